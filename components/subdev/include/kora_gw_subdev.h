// Second sub-device manager: its own list of the bound devices with a slow, time-out driven
// heartbeat on the thread "dev_hb", the fake-online check and the fake-offline report. Every
// offline decision goes through the registry's online update, so only the registry reports.
// Also the entry points that drive both heartbeat supervisions at once.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

typedef int (*QX_HB_QUERY_CB)(const char *dev_id);
typedef void (*QX_HB_FAKE_OFF_CB)(uint8_t type, const char *dev_id); // dev_id null for a batch kind

// Node types.
#define QX_SUBDEV_TP_ZIGBEE 1
#define QX_SUBDEV_TP_BLE 2
#define QX_SUBDEV_TP_MESH 3
#define QX_SUBDEV_TP_BEACON 4
#define QX_SUBDEV_TP_BEACON2 5
#define QX_SUBDEV_TP_OTHER 255

#define QX_HB_THREAD_NAME "dev_hb"
#define QX_POOL_THREAD_NAME "gw_subdev_mod"

typedef struct {
    uint8_t online;
    uint32_t last_ol_time;
    uint8_t wait_ack;
    uint32_t query_cnt;
    uint32_t resend_lmt;
    int32_t hb_timeout_time;
    uint32_t en_query;
    uint32_t en_fake_online;
    uint32_t en_fake_offline;
    uint32_t chk_time;
    uint8_t chk_armed;
} qx_subdev_hb_data;

int qx_gw_subdev_init(void);
// Stops the thread and timers and forgets the nodes (process shutdown and tests).
void qx_gw_subdev_deinit(void);
int qx_gw_subdev_hb_config_init(QX_HB_QUERY_CB query, QX_HB_FAKE_OFF_CB fake_off, uint32_t interval_ms,
                                int32_t send_times, int32_t timeout_s);
int qx_gw_subdev_hb_param_set(int32_t send_times, int32_t timeout_s);
int qx_gw_subdev_hb_stop_set(int stop);
int qx_gw_subdev_hb_online_set(const char *id, int online);
int qx_gw_subdev_hb_fresh(const char *id);
int qx_gw_subdev_hb_fake_set(const char *id, int32_t timeout_s, uint32_t fake_online, uint32_t fake_offline,
                             uint32_t en_query);
int qx_gw_subdev_hb_fake_ol_check(const char *id);
// A copy of the device's record: 0, -6 unknown, -2 null arguments.
int qx_gw_subdev_hb_data_get(const char *id, qx_subdev_hb_data *out);
int qx_gw_subdev_node_num(void);
uint8_t qx_gw_subdev_type_of(uint8_t tp, uint8_t sub_tp);
// The current settings.
void qx_gw_subdev_hb_param_get(int32_t *send_times, int32_t *timeout_s, int32_t *debug_log);
// Cloud commands (protocol 55 by reqType).
int qx_gw_subdev_on_off_cmd(cJSON *root);
int qx_gw_subdev_refresh_cmd(cJSON *root);
int qx_gw_subdev_hb_parm_cmd(cJSON *root);

// Both supervisions at once.
int kora_gw_subdev_init(void);
int kora_gw_subdev_hb_init(QX_HB_QUERY_CB query, QX_HB_FAKE_OFF_CB fake_off, uint32_t interval_ms, int32_t send_times,
                           int32_t timeout_s);
#define kora_gw_subdev_hb_start kora_gw_subdev_hb_init
int kora_gw_subdev_set_hb_status(int stop);
int kora_gw_subdev_fresh_dev_hb(const char *id);
int kora_gw_subdev_dev_online_update(const char *id, int online, int report);
int kora_gw_subdev_hb_param_set(int32_t send_times, int32_t timeout_s);
int kora_gw_subdev_fake_set(const char *id, int32_t timeout_s, uint32_t fake_online, uint32_t fake_offline,
                            uint32_t en_query);
#define kora_gw_subdev_fake_online_set kora_gw_subdev_fake_set
int kora_gw_subdev_fake_ol_check(const char *id);
