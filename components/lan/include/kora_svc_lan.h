// LAN control service: the entry the network links start it through, and its settings.
#pragma once

#include <stdint.h>

// Starts the LAN control service once; 0 (also when it runs already) or a negative code.
int kora_svc_lan_init(void);
// 1 once started.
int kora_svc_lan_is_started(void);

// Options of kora_svc_lan_cfg_set.
#define LAN_CFG_CLIENT_NUM 3 // value: uint32_t *, the client limit (before the start only)
#define LAN_CFG_BUF_SIZE 5   // value: uint32_t *, the buffer size (before the start only)
#define LAN_CFG_CLOSED_CB 6  // value: KORA_SVC_LAN_CLOSED_CB, adds a LAN-closed hook
#define LAN_CLOSED_CB_MAX 3
// A LAN-closed hook: non-zero lets the service close the LAN, 0 keeps it open.
typedef int (*KORA_SVC_LAN_CLOSED_CB)(void);

// Sets a LAN service option: 0; -2 for a bad option or value; -1 for a limit after the start or
// a fourth hook.
int kora_svc_lan_cfg_set(int option, const void *value);
// The settings kept (client limit, buffer size, number of hooks and the index-th hook or null).
uint32_t kora_svc_lan_client_num_get(void);
uint32_t kora_svc_lan_buf_size_get(void);
int kora_svc_lan_closed_cb_num(void);
KORA_SVC_LAN_CLOSED_CB kora_svc_lan_closed_cb_get(int index);
// Forgets the start and the settings (tests).
void kora_svc_lan_deinit(void);
