// The BLE side's start-up switches, the BT join window, the BLE join permit, the scan
// parameters, the manager loop and the stack events.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "pal_ble.h"

// Join-process states of the BT join window.
enum {
    BT_JOIN_RP_START = 0,
    BT_JOIN_RP_STOP = 1,
    BT_JOIN_RP_RUNNING = 2,
    BT_JOIN_FP_START = 3,
    BT_JOIN_FP_STOP = 4,
    BT_JOIN_FP_RUNNING = 5,
    BT_JOIN_BC_START = 6,
    BT_JOIN_BC_STOP = 7,
    BT_JOIN_BC_RUNNING = 8,
    BT_JOIN_BE_START = 9,
    BT_JOIN_BE_STOP = 10,
    BT_JOIN_BE_RUNNING = 11,
    BT_JOIN_CYCLE = 12,
};
const char *kora_gw_ble_join_stat_name(int32_t st);

int __kora_ble_conn_mgr_init(void);
int kora_ble_bt_set_enable(int enable);
int kora_ble_bt_enable_get(void);
void kora_gw_ble_remote_stat_set(int v);
int kora_gw_ble_remote_enable_get(void);
void kora_gw_ble_join_mode_set(int32_t mode);
int32_t kora_gw_ble_join_mode_get(void);

// Scan parameter records (index 0: 30/30, 1: 512/32).
void kora_gw_ble_scan_param_init(void);
int kora_gw_ble_scan_start(void);
int kora_gw_ble_scan_type_set(uint8_t idx);
uint8_t kora_gw_ble_scan_type_get(void);

// BLE join permit (always 1), its stop, its state and whether its window is still open.
int kora_gw_ble_permit_join(int permit, uint32_t timeout_s);
void kora_gw_ble_permit_stop(void);
int kora_gw_ble_permit_get(void);
int kora_gw_ble_permit_open(void);

// BT join window.
int kora_gw_ble_bt_dev_join(int permit, uint32_t timeout_s);
void kora_gw_ble_join_permit_set(int permit, uint32_t timeout_s); // caller holds the window
void kora_gw_ble_join_apply(int permit);
void kora_gw_ble_join_permit_get(int32_t *permit, uint32_t *timeout_s, uint32_t *start_time);
int32_t kora_gw_ble_join_stat_get(void);
void kora_gw_ble_join_stat_set(int32_t stat);
void kora_gw_ble_join_stat_switch(int32_t stat);
uint8_t kora_gw_ble_fp_fail_cnt_get(void);
uint8_t kora_gw_ble_rp_fail_cnt_get(void);
void kora_gw_ble_fp_fail_cnt_reset(void);
void kora_gw_ble_rp_fail_cnt_reset(void);
void kora_gw_ble_join_step(void);

// One pass of the manager loop: the pause that follows (20 ms, 1000 while disabled).
int kora_gw_ble_mgr_step(void);
// How long "ble_mgr" waits after a pass (never less than the 20 ms pause; a signal ends a longer
// wait): 20 while a pass has work every pass (the join window or BLE join permit open, queued
// commands, a waiting device, beacon joining or received frames to handle), else until the first
// second in which a pass has something due, PAL_WAKE_FOREVER when nothing is (or BLE is off).
uint32_t kora_gw_ble_mgr_wait_ms(void);
// Signals "ble_mgr" (from any other thread; its own passes need none): a change that may give a
// pass work before the due time it last reckoned.
void kora_gw_ble_mgr_wake(void);
int kora_gw_ble_mgr_thread_start(void);
// Tests: no "ble_mgr" thread; the test runs kora_gw_ble_mgr_step itself.
void kora_gw_ble_mgr_manual(int on);

typedef int (*KORA_GW_TEST_BEACON_CB)(int8_t rssi);
void kora_gw_ble_test_beacon_start(int mode, KORA_GW_TEST_BEACON_CB cb, const char *name);
int kora_gw_ble_test_beacon_mode_get(void);
int kora_gw_ble_test_beacon_take(const char *name, KORA_GW_TEST_BEACON_CB *cb);
int kora_gw_ble_scan_debug_cb(cJSON *root);

// Stack events and the scan path.
void kora_gw_ble_stack_event_cb(const pal_ble_event *ev);
int kora_gw_ble_test_beacon_proc(const pal_ble_event *ev);
void kora_gw_ble_adv_report_proc(const pal_ble_event *ev);

// The periodic passes of the other BLE modules (least forms until they stand; the advertising
// cache's are in kora_gw_ble_adv.h) and the device list's join permit.
int kora_ble_cmd_mgmt_start(void);
int kora_ble_roam_start(void);
int kora_gw_weather_service_init(void);
void kora_ble_conn_sched_proc(void);
void kora_ble_scan_timeout_proc(void);
void kora_ble_tx_proc(void);
struct ble_dev_node;
// A link request for a listed device (the connection scheduler's): 0 or its code.
int kora_ble_dev_link_req(const struct ble_dev_node *dev, int type);
int kora_ble_dev_join_permit_set(int permit);
int kora_ble_dev_join_permit_get(void);

// Tests: the windows, permits and modes back to their start values.
void kora_gw_ble_join_reset(void);
