// Gateway SDK start and entity initialisation: the application's callback tables, the enable step,
// the entity init that starts the device OS, the start step, and the capability fragments the
// activation request carries.
#pragma once

#include "gw_cntl.h"
#include "home_security.h"
#include "cloud_operation.h"
#include "kora_iot_ncp_ver.h"
#include "smart_frame.h"

#include <stdint.h>

typedef struct {
    void (*gw_reset_cb)(int type);
    void (*gw_reboot_cb)(void);
    void (*gw_upgrade_cb)(const void *fw);
    void (*gw_active_stat_cb)(uint8_t status);
    void (*gw_active_url_cb)(const char *url);
    void (*gw_app_log_path_cb)(char *buf, int size);
} gw_app_cbs;

typedef void (*GW_NET_STAT_CB)(int state);

typedef struct {
    uint8_t tp; // 1 Zigbee, 2 Bluetooth, 255 overall
    uint32_t cnt;
} gw_sub_max;

int kora_iot_reg_gw_app_cbs(const gw_app_cbs *cbs);
// Gives the cloud operations the application's log path callback (the cloud's log query asks it). 0.
int kora_iot_set_app_log_path_cb(void (*cb)(char *buf, int size));
int kora_iot_reg_gw_net_cbs(GW_NET_STAT_CB net, GW_NET_STAT_CB wired, GW_NET_STAT_CB wifi);
int kora_iot_gw_enable(int enable);
int kora_iot_sdk_wired_wifi_init(uint8_t mode, uint8_t wifi_method, uint8_t wifi_start_mode, const char *product_id,
                                 const char *sw_ver, const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num);
// The engineering gateway entity with the same entity table (kora_engr_gw_entity_init, no
// firmware key): its result.
int kora_iot_engr_entity_init(uint8_t net_mode, const char *product_id, const char *sw_ver,
                              const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num);
int kora_iot_sdk_start(void);

int kora_gw_dev_protocol_attr_set(uint32_t bits);
int kora_iot_set_sub_maximum(const gw_sub_max *entries, uint32_t cnt);
// The activation fragment of the capabilities (pal_free), null when there is none.
char *kora_iot_capability_fragment(void);

int kora_iot_get_active_stat(uint8_t *stat);
int kora_iot_get_nw_stat(uint8_t *stat);
int kora_iot_gw_api_post(const char *api, const char *ver, const char *json, char **result);
int kora_iot_reg_mqc_handler(int proto, int (*handler)(void *root));
int kora_iot_set_ext_stat(uint8_t stat);
int kora_iot_kv_write(const char *key, const uint8_t *data, uint32_t len);
int kora_iot_kv_read(const char *key, uint8_t **data, uint32_t *len);
int kora_iot_kv_delete(const char *key);

// A local object command (recv_obj_dp_cmd). as_json 0: to the dispatch in the caller's thread;
// otherwise as the JSON command {"cid","dps"} through the DP engine with the LAN source. 0, -2 for a
// null command, -7 without memory, or the engine's code.
struct recv_obj_dp_cmd;
int kora_iot_send_obj_cmd_local(const struct recv_obj_dp_cmd *cmd, int as_json);

// ---- Entity inits, local commands, DP report callbacks, admission and the remaining operations ----

// The gateway variants of the entity init: -2 when the product id, the firmware version or the
// table is missing, else 0 or the first failing step's code.
int kora_iot_wired_wifi_entity_init(uint8_t mode, uint8_t wifi_method, uint8_t wifi_start_mode,
                                    const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *sw_ver,
                                    const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num);
int kora_iot_wired_entity_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *sw_ver,
                               const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num);
int kora_iot_wifi_entity_init(uint8_t wifi_method, uint8_t wifi_start_mode, const GW_ENTITY_CBS_S *cbs,
                              const char *firmware_key, const char *product_id, const char *sw_ver,
                              const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num);

// A local raw command, to the dispatch in the caller's thread. 0, -2 for none.
int kora_iot_send_raw_cmd_local(const recv_raw_dp_cmd *cmd);

// The application's report callbacks: told of every object and raw DP report of the DP engine.
typedef struct {
    void (*obj_rept)(const char *dev_id, const obj_dp_data *dps, uint32_t cnt);
    void (*raw_rept)(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len);
} gw_dp_report_cbs;
#define GW_DP_REPORT_CBS_MAX 3
// 0; -2 none; -22 three sets registered; or the DP engine's registration code.
int kora_iot_reg_dp_report_cb(const gw_dp_report_cbs *cbs);

// Device admission (the dispatch's permit join), and the callback told of every admission change
// ("stat.permit").
int kora_iot_permit_join(uint8_t tp, int permit, int timeout);
typedef void (*GW_PERMIT_STAT_CB)(uint8_t tp, int permit, int timeout);
int kora_iot_reg_permit_stat_cb(GW_PERMIT_STAT_CB cb);

int kora_iot_set_gw_abi(uint8_t abi);
// The ability byte the gateway entity starts with (and the device OS checks the stored record
// against): the product's when it set one, else 0. Every entity init and the normal start after
// an engineering period take this one value.
uint8_t kora_iot_gw_entity_abi(void);
// A ranged download verified with the gateway's secret key (total 0: the whole file); hmac_out
// receives the file's HMAC. -1 without the gateway control block.
int kora_iot_download_file(const char *url, uint32_t total, IOT_HTTPC_DL_HANDLER cb, void *user, uint32_t buf_size,
                           uint8_t hmac_out[32]);
int kora_iot_set_country_code_api(const char *code);
int kora_iot_set_mqc_link_switch(int on);
// The sub-device heartbeat parameters (send times, time-out s); -1 before that supervision runs.
int kora_iot_set_subdev_hb_cfg(int32_t mode, int32_t timeout_s);

// What the start needs of the sub-device layer above this one; the sub-device layer fills it
// (kora_iot_subdev_api_init) before kora_iot_gw_enable. Empty slots are skipped (-4 for the
// heartbeat setter).
typedef void (*KORA_IOT_SUBDEV_OL_CB)(const char *dev_id, int online);
typedef struct {
    int (*subdev_init)(void);                                    // the Zigbee and Bluetooth side
    int (*ol_notify_reg)(int enable, KORA_IOT_SUBDEV_OL_CB cb);  // online/offline notices
    int (*hb_param_set)(int32_t send_times, int32_t timeout_s); // heartbeat parameters
} kora_iot_subdev_ops;
void kora_iot_set_subdev_ops(const kora_iot_subdev_ops *ops);

// The "gwNetStat" and "qryLQI" handlers of the cloud's protocol-64 requests (registered by the start).
int kora_iot_gw_net_stat_req(cJSON *data);
int kora_iot_qry_lqi_req(cJSON *data);
// Reports the capability metas ("protocolAttr", "subMaximum") and appends the activation fragment.
// -1 when there is nothing to report, -3 without memory, else 0.
int kora_iot_capability_report(void);

// Data of "stat.lqi-qry": the radio (0 Zigbee, 1 Bluetooth, 2 Thread), the request, its LQI item.
typedef struct {
    int32_t type;
    cJSON *req;
    cJSON *item;
} gw_lqi_qry_msg;

// The home-security state that gates device adds: mode, alarm status, arming countdown running.
// 0, or -2 for a null record.
int kora_iot_home_secruity_get_alarm_info(home_security_alarm_info *info);
