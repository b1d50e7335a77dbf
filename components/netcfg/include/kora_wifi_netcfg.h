// Network-configuration finish and activation: starts the methods the pending configuration type
// asks for, takes the first result of any method, turns it into the live credentials and a new
// nc_tp, hands the pairing token to activation, stops the other methods and the reset timers, and
// reacts to the activation events.
#pragma once

#include "netcfg_module.h"

#include <stdint.h>

int kora_wifi_netcfg_init(uint8_t flag);
int kora_wifi_netcfg_methods_start(void);
// The finish callbacks handed to the methods. A result whose token cannot be a pairing text is
// refused with -2 before anything changes: the activation it asks for would be refused as well,
// after the finish had stopped every method for it. The method goes on serving.
int __ap_nw_cfg_proc(netcfg_result *res, uint32_t type);
int kora_wifi_netcfg_finish_cb(netcfg_result *res, uint32_t type);
int kora_wifi_netcfg_user_finish_cb(netcfg_result *res, uint32_t type);
// The Bluetooth finish (also for "netcfg.data"); it does not look at the current type.
int kora_wifi_netcfg_finish(uint32_t type, netcfg_result *res);
// -2 for nc_tp 0..2 or 10 or a null result.
int __gw_nw_cfg_fin_proc(uint8_t nc_tp, const netcfg_result *res);
int kora_wifi_netcfg_stop_all(void);
void kora_wifi_netcfg_idle(void);
int kora_wifi_netcfg_is_pending(void);
int kora_wifi_netcfg_mode_get(uint8_t *mode);
void kora_wifi_netcfg_log_fail(uint8_t code);
int kora_wifi_netcfg_user_direct(const char *ssid, const char *passwd, const char *token);
// 1 when the first len bytes of token can be a pairing text (region and token); else logs the
// refusal (never the token) and gives 0.
int kora_wifi_netcfg_token_ok(const char *token, uint32_t len);
// The "netcfg.error" code of a failed activation, also given for a refused pairing token.
#define KORA_NETCFG_ERR_ACTIVATE 8
// The type of the first accepted finish (0 before).
uint32_t kora_wifi_netcfg_cur_type(void);

// Singly linked lists whose nodes begin with their next pointer.
void kora_wifi_slist_remove(void **head, void *node);
void kora_wifi_slist_push(void **head, void *node);

// Back to the start state (a process that starts again, tests).
void kora_wifi_netcfg_deinit(void);
