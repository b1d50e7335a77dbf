// Gateway fault replacement: the device records a restored backup left ("dev_inf_extra"), walked by
// the sub-device restore; the stored replacement state; the upgrade refusal during a backup or
// restore.
#pragma once

#include <stdint.h>

typedef struct {
    char id[26];
    uint8_t tp;
    uint32_t uddd;
    uint32_t uddd2;
    char sw_ver[11];
} fault_replace_dev_inf;

// Replaces the restored device list with a copy of num records (null/0: no list restored).
int fault_replace_dev_inf_set(const fault_replace_dev_inf *devs, uint32_t num);
// (iterator cell, null at the start) -> the next restored record, null at the end or when no list
// was restored.
const fault_replace_dev_inf *fault_replace_dev_inf_traversal(void **iter);

// The stored fault-replacement state (key "flt_rpl_stat", a decimal text): 0 normal; 2 and 3 a
// restore is under way.
#define FAULT_REPLACE_STAT_KEY "flt_rpl_stat"
#define FAULT_REPLACE_STAT_NORMAL 0

// 1 when gateway fault replacement is enabled (kora_gw_fault_zigbee_enable), else 0.
int fault_replace_is_enabled(void);
// 1 when the stored state is 2 or 3, else 0.
int fault_replace_is_restoring(void);
// Stores the state 0. 0 or the store's error.
int fault_replace_stat_clear(void);
// 0 with "Gateway stat is %d, not upgrade." while the gateway's extended state is backup (8) or
// restore (9), else 1.
int fault_replace_upgrade_allowed(void);
// The stored state, 0 when none is stored.
int fault_replace_stat_get(void);
// Starts (or restarts) the 7-day configuration backup timer: 0, or -1 when fault replacement is not
// enabled. The backup the timer leads to is not in this build: its firing is only logged.
#define FAULT_REPLACE_BACKUP_PERIOD_MS (7u * 24 * 3600 * 1000)
int fault_replace_backup_timer_start(void);
// 1 while the backup timer is armed (tests).
int fault_replace_backup_timer_is_running(void);

// The coordinator MAC callbacks of the Zigbee service: get hands out the MAC text through its
// pointer, set takes a new MAC text. Kept only when both are given.
typedef void (*FAULT_REPLACE_NCP_MAC_GET_CB)(char **mac);
typedef void (*FAULT_REPLACE_NCP_MAC_SET_CB)(const char *mac);
void fault_replace_ncp_mac_cbs_register(FAULT_REPLACE_NCP_MAC_GET_CB get, FAULT_REPLACE_NCP_MAC_SET_CB set);
// The kept callbacks (either may be null before a registration).
void fault_replace_ncp_mac_cbs_get(FAULT_REPLACE_NCP_MAC_GET_CB *get, FAULT_REPLACE_NCP_MAC_SET_CB *set);
