// Optional hook tables of the Zigbee core: the local-control wrappers over the application's table
// of local Zigbee callbacks, the homekit bridge table, the Lua manager's product-id operator and
// data-report hook, and the send entry of a Matter bridge. Every caller checks table and slot and
// goes on without the hook.
#pragma once

#include "kora_z3_core.h"
#include "smart_frame.h"
#include "pal_sw_timer.h"
#include "z3_host_msg.h"

#include <stdint.h>

// ---- Local-control wrappers: each calls its slot when set and gives 0 ----
int kora_z3_lc_dev_join(const char *dev_id, const char *pid, const char *ver);
int kora_z3_lc_dev_leave(const char *dev_id);
int kora_z3_lc_dev_offline(const char *dev_id);
int kora_z3_lc_dev_online_ver(const char *dev_id, const char *ver);
int kora_z3_lc_dev_online(const char *dev_id);
int kora_z3_lc_dev_upgrade_status(const char *dev_id, int status);
int kora_z3_lc_dev_upgrade_progress(const char *dev_id, uint32_t offset, uint32_t value);
int kora_z3_lc_dp_report(const char *dev_id, const obj_dp_data *dps, uint32_t cnt);
int kora_z3_lc_raw_dp_report(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len);

// ---- Homekit bridge table (the registrant owns it; the manager keeps the pointer) ----
typedef struct z3_homekit_ops {
    void (*dp_report)(const char *dev_id, const obj_dp_data *dps, uint32_t cnt);              // 0
    void (*dev_bind)(int proto, int arg, uint32_t uddd, const char *dev_id, const char *name, const char *manu,
                     const char *model, const char *dev_id2, const char *ver, uint8_t b967,
                     const char *pid);                                                         // 1
    void (*dev_del)(const char *dev_id);                                                       // 2
    void (*dev_alive)(const char *dev_id);                                                     // 3
    void (*dev_ver)(const char *dev_id, const char *ver, const char *dev_id2);                 // 4
    int (*hb_timeout_get)(const struct z3_homekit_ops *ops);                                   // 5 (optional)
    void (*status_query)(const char *dev_id);                                                  // 6
    int (*identify)(const char *dev_id, uint32_t seconds);                                     // 7 kit
    int (*status_read)(const char *dev_id, uint32_t uddd);                                     // 8 kit
    TIMER_ID (*timer_get)(void);                                                               // 9 kit
    int (*data_down)(const char *dev_id, void **cmd, uint8_t kind);                            // 10 kit
} z3_homekit_ops;
// 0 with slots 7 to 10 written into the table; -2 for an absent pointer, table or required slot.
int kora_z3_homekit_mgr_set_ops(z3_homekit_ops **ops);
z3_homekit_ops *kora_z3_homekit_mgr_get_ops(void);
// The status timer of the network-state record (null while the status query runs no timer).
TIMER_ID kora_z3_homekit_timer_get(void);
void kora_z3_homekit_mgr_reset(void); // tests

// ---- Lua manager ----
// Copies the 14-slot table: 0, or -2 when it or any slot is absent (the table in force is kept).
int kora_z3_lua_mgr_set_lua_operature(const z3_lua_mgr_ops *ops);
// Product id of a device no built-in rule identifies: 0 with out (size 17) written, or an error.
typedef int (*Z3_PID_OPERATURE)(const char *manu, const char *model, char *out, uint32_t size);
int kora_z3_lua_mgr_set_pid_operature(const Z3_PID_OPERATURE *fn);
Z3_PID_OPERATURE kora_z3_lua_mgr_get_pid_operature(void);
// Sees each received message before its normal handling.
typedef void (*Z3_DATA_REPORT_HOOK)(const z3_zcl_msg *msg);
int kora_z3_report_hook_set(const Z3_DATA_REPORT_HOOK *fn);
Z3_DATA_REPORT_HOOK kora_z3_report_hook_get(void);

// ---- Matter bridge ----
// The frame through kora_z3_zcl_send; -1 for an absent message.
int kora_z3_bridge_send_zcl(z3_zcl_msg *msg);
