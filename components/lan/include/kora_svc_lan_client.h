// Connected LAN clients of the LAN control service and the frame sent to all of them.
#pragma once

#include <stdint.h>

#define LAN_ERR_NO_CLIENT (-5378)
#define LAN_CLIENT_MAX 16

// A client's send of one frame (frame type, flag, data, length): 0, or non-zero when its socket
// failed (the client is then marked faulty and skipped).
typedef int (*KORA_SVC_LAN_CLIENT_SEND_CB)(void *ctx, uint32_t fr_type, uint32_t flag, const uint8_t *data,
                                           uint32_t len);

// Adds a connected client: its slot (0 or more), -2 for a null send, -1 when every slot is taken.
int kora_svc_lan_client_add(KORA_SVC_LAN_CLIENT_SEND_CB send, void *ctx);
// Drops a client by its slot.
void kora_svc_lan_client_remove(int slot);
// Sends the frame to every connected client whose socket is not faulty: 0, or -5378 when no
// client is connected.
int kora_svc_lan_send_to_all(uint32_t fr_type, uint32_t flag, const uint8_t *data, uint32_t len);
