// The Bluetooth gateway's entry and public operations: init and start, the operations the device
// service and the cloud call for a Bluetooth sub-device of any kind (each forwarded to the adapter
// of the device's BT type), heartbeat set-up, enable, gateway status, remote controller removal,
// the application callbacks, the job runner and the middle event task.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "kora_gw_bt_comm.h"
#include "smart_frame.h"

typedef struct {
    uint32_t enable_hb;     // non-zero: heartbeat set-up of every bound Bluetooth sub-device at start
    uint8_t ble_scan_to_tm; // the device list's scan time-out, s
} kora_gw_bt_start_rec;

int kora_gw_bt_init(uint32_t mode);
int kora_gw_bt_start(const kora_gw_bt_start_rec *rec);

// Heartbeat strategy: 0 gateway heartbeat module and registry, 1 registry only.
int kora_gw_bt_hb_strategy_set(int32_t v);
int32_t kora_gw_bt_hb_strategy_get(void);

// Application callbacks (either may be absent).
typedef void (*BT_RAW_MONITOR_CB)(int kind, const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
typedef void (*BT_BIND_NOTIFY_CB)(int kind, const char *id, int result);
typedef struct {
    BT_RAW_MONITOR_CB raw_monitor;
    BT_BIND_NOTIFY_CB bind_notify;
} bt_app_cbs;
void kora_gw_bt_app_cbs_set(BT_RAW_MONITOR_CB raw_monitor, BT_BIND_NOTIFY_CB bind_notify);
bt_app_cbs kora_gw_bt_app_cbs_get(void);

struct ble_dev_node;
typedef struct {
    void (*dev_notice)(const struct ble_dev_node *dev);
    void (*state_notice)(const void *dev, uint16_t code, int32_t value, const void *data, int flag);
    void (*frame_notice)(const char *mac_or_id, uint8_t cmd, const uint8_t *data, uint16_t len);
} bt_base_cbs;
void kora_gw_bt_base_cbs_set(const bt_base_cbs *cbs);
bt_base_cbs kora_gw_bt_base_cbs_get(void);

// The normal pool thread "gw_bt_mod" and a temporary-pool handle.
int kora_gw_bt_base_init(void);
void *kora_gw_bt_base_pool_get(void);
int kora_gw_bt_base_temp_run(void (*op)(void *arg), void *arg);
// Jobs: pre(data) at once, then run(data) and release(data) on a temporary-pool thread.
typedef struct {
    void (*pre)(void *data);
    void (*run)(void *data);
    void (*release)(void *data);
} kora_gw_bt_job;
int kora_gw_bt_temp_pool_init(void);
int kora_gw_bt_temp_pool_run(const kora_gw_bt_job *job, void *data);

// Forwarding operations: -6 (or nothing) without an adapter or operation.
int kora_gw_bt_obj_dp_send(recv_obj_dp_cmd *cmd);
int kora_gw_bt_raw_dp_send(recv_raw_dp_cmd *cmd);
int kora_gw_bt_dp_query(const recv_dp_query *q, uint32_t cnt);
int kora_gw_bt_dev_delete(const char *id, int type);
int kora_gw_bt_group_action(int action, const char *id, const char *grp_id);
int kora_gw_bt_bind_result_notify(const char *id, int result);
int kora_gw_bt_dev_reset(const char *id, int type);
int kora_gw_bt_conn_notify(const char *text);
int kora_gw_bt_hb_query(const char *id);
int kora_gw_bt_topo_update_notify(const char *id);
int kora_gw_bt_cache_del_notify(const char *id);
int kora_gw_bt_dev_ping(const char *id);
int kora_gw_bt_lqi_query(const char *id);

// The event data of "bt.bind.res", "stat.bleDrag" and "devOta.confirm".
typedef struct {
    const char *id;
    int result;
} bt_bind_res_evt;
typedef struct {
    int kind; // 0 topology update, 1 cache deleted
    const char *id;
} bt_drag_evt;
typedef struct {
    const char *id;
    int value;
} bt_ota_confirm_evt;

// 0 on the LAN alone with permit 1 (nothing opened), else 1 once handed to the BLE side.
int kora_gw_bt_permit_join(int kind, int permit, uint32_t timeout_s);
int kora_gw_bt_ota_confirm_notify(const char *id, int value);
int kora_gw_bt_gw_stat_notify(int stat);
int kora_gw_bt_gw_stat_get(void);
int kora_gw_bt_conn_timeout_set(uint8_t sec);
int kora_gw_bt_enable_set(int enable);
int kora_gw_bt_enable_get(void);
int kora_gw_bt_hb_status_set(int type, int stat);
int kora_gw_bt_dev_hb_set(const char *id);
int kora_gw_bt_all_dev_hb_set(void);

// "fittingsDeviceRemove" (the "data" object of the cloud's message).
int kora_gw_bt_rc_remove_cb(cJSON *data);

// Log sequences "bt_lqi" and "bt_dev".
void kora_gw_bt_lqi_report(const char *id, int8_t lqi);
void kora_gw_bt_dev_log_report(const uint8_t *dev_mac6, uint8_t kind, int32_t code, int32_t result);

// Middle event task "gw_bt_mid_event": kind 0 BLE report, 1 mesh report; the task owns data once
// posted (pal_malloc'ed). -1 for null data, another kind or a length over 65535.
#define GW_MID_EVT_BLE 0
#define GW_MID_EVT_MESH 1
int gw_mid_event_task_init(void);
int gw_mid_event_post(int kind, void *data, uint32_t len);
// A BLE report posted to the middle event task: the MAC, the command, the device frame's sequence
// number and its data follow.
typedef struct {
    uint8_t mac[6];
    uint16_t cmd;
    uint32_t len;
    uint32_t sn;
    uint8_t data[];
} gw_mid_ble_report;

// Tests: the strategy, status, callbacks and handles forgotten.
void kora_gw_bt_api_reset(void);
