// Wired link service: the Ethernet port as network link type 1 of the link manager, its up/down
// reports, and the wired network status for the application (0 down, 1 up, 2 cloud reachable).
#pragma once

#include <stdint.h>

typedef void (*WIRED_NW_STAT_CB)(int status);

// Registers the wired link: 0, -4 when a type-1 link exists, -24 when the link table is full.
int kora_svc_wired_init(void);
// Keeps the status callback (a later one replaces it) and follows "mqtt.con"/"mqtt.disc"; 0.
int kora_svc_wired_reg_stat_cb(WIRED_NW_STAT_CB cb);
// Forgets both status callbacks and the last status passed on, and stops following the cloud
// session (a process that starts again, tests); the link stays registered.
void kora_svc_wired_deinit(void);
// The application's wired-status callback; it hears each status once when it changes (the first
// one always). -2 without a callback. The interval is not used.
int kora_iot_reg_wired_nw_stat_cb(WIRED_NW_STAT_CB cb, uint32_t interval);
