// Gateway SDK start and entity initialisation: the application's callback tables, the enable step,
// the entity init that starts the device OS, the start step, and the capability fragments the
// activation request carries.
#pragma once

#include "gw_cntl.h"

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
