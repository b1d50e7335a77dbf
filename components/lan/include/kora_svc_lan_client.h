// Frames to the LAN control service's clients, and local receivers that take the same frames
// (an in-process tool or a test sees what every client is sent).
#pragma once

#include <stdint.h>

#define LAN_ERR_NO_CLIENT (-5378)
#define LAN_CLIENT_MAX 16

// A local receiver of one frame (command, return code, data, length): 0, or non-zero when it
// failed (it is then marked faulty and skipped).
typedef int (*KORA_SVC_LAN_CLIENT_SEND_CB)(void *ctx, uint32_t fr_type, uint32_t flag, const uint8_t *data,
                                           uint32_t len);

// Adds a local receiver: its slot (0 or more), -2 for a null send, -1 when every slot is taken.
int kora_svc_lan_client_add(KORA_SVC_LAN_CLIENT_SEND_CB send, void *ctx);
// Drops a local receiver by its slot.
void kora_svc_lan_client_remove(int slot);
// Sends the frame (command, return code, data) to every session in use and not faulty, keyed or
// not, and to the local receivers: 0, or -5378 when there is none ("lan no client").
int kora_svc_lan_send_to_all(uint32_t fr_type, uint32_t flag, const uint8_t *data, uint32_t len);
// The frame to the local receivers only: how many there are.
int kora_svc_lan_client_send_extra(uint32_t fr_type, uint32_t flag, const uint8_t *data, uint32_t len);
