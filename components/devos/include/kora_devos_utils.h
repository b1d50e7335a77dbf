// Device OS utilities: the table through which the device OS reaches the services that start after
// it (network links, the cloud MQTT session, cloud timers, the upgrade service, the LAN, the cloud
// HTTP calls). The integrator fills it at start-up; an empty slot answers -4 (not supported), except
// the network status, which falls back to the gateway's own network status.
#pragma once

#include <stdint.h>

#define OPRT_NOT_SUPPORTED (-4)

typedef struct {
    // Network link manager.
    int (*net_stat)(void);                    // 0 no link, above 0 a link is up
    int (*link_is_up)(uint32_t linkage);      // 1 when that link is up
    int (*linkage_init)(int arg);
    int (*linkage_switch)(void);
    int (*linkage_reset)(int type);
    // Cloud MQTT session.
    int (*mqc_start)(void);
    int (*mqc_disconnect)(void);
    int (*mqc_quit)(void);
    int (*mqc_reg_proto)(int proto, int (*handler)(void *root));
    int (*mqc_reg_ext)(const char *req_type, int (*handler)(void *root)); // a protocol-22 extension
    int (*mqc_pro23_report)(const char *text, int qos);
    // Services started with the activated gateway.
    int (*timer_task_init)(int count);
    void (*timer_task_clear)(void);
    int (*upgrade_init)(void); // the upgrade service, with the gateway callback table behind it
    int (*upgrade_active)(void);
    int (*online_log_active)(int arg);
    int (*lan_close_all)(void);
    int (*schema_ug_cmd)(const char *cid);
    // Signed cloud API request: api name, version, JSON body; *result (pal_free) the answer's
    // "result" text, when result is not null.
    int (*api_post)(const char *api, const char *ver, const char *body, char **result);
    // The same for a given device id.
    int (*dev_post)(const char *api, const char *ver, const char *dev_id, const char *body, char **result);
    // Cloud HTTP calls.
    int (*dns_get_cloud_url)(void);
    int (*active_info_get)(char **answer);
    int (*dm_wifi_enable)(void);
    // The gateway's reset told to the cloud (iot_httpc_gw_reset): 0 a reset to factory
    // ({"resetFactory":true}), 1 an unbind that keeps the sub-devices.
    int (*gw_reset)(int unbind_only);
    int (*versions_update)(void);
    int (*dynamic_cfg_get)(uint32_t mask, char **answer);
    int (*dynamic_cfg_ack)(const char *tz_ack, const char *rate_ack, const char *ability_ack);
    int (*pskkey_get)(char **answer);
    int (*online_debug_log)(void);
    int (*token_create)(void);
    // The activation call with the pairing token: *answer (pal_free) the answer's "result" text.
    int (*gw_active)(char **answer);
} KORA_DEVOS_EXT_OPS_S;

// Replaces the table (null empties it).
void kora_devos_set_ext_ops(const KORA_DEVOS_EXT_OPS_S *ops);
const KORA_DEVOS_EXT_OPS_S *kora_devos_ext_ops(void);

// Calls of the table, each -4 for an empty slot.
int kora_devos_net_stat(void);
int kora_devos_link_is_up(uint32_t linkage);
int kora_devos_call_linkage_init(int arg);
int kora_devos_call_linkage_switch(void);
int kora_devos_call_linkage_reset(int type);
int kora_devos_api_post(const char *api, const char *ver, const char *body, char **result);
int kora_devos_dev_post(const char *api, const char *ver, const char *dev_id, const char *body, char **result);
// Fills the cloud HTTP layer's tables with the device OS's calls: the device post of the cloud
// API wrappers and the resets the status check asks for. Run at the start (kora_iot_com_init).
void kora_devos_reg_cloud_cbs(void);

// Event data that carries an integer in the pointer.
#define DEVOS_EVT_INT(v) ((void *)(intptr_t)(v))
#define DEVOS_EVT_VAL(p) ((int)(intptr_t)(p))
