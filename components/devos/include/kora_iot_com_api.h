// Public API of the gateway layer: the API pre-handle table, the text helpers of the internal API,
// the country code, the version banner, the cloud-URL test and the per-host CA store that the TLS
// client asks for hosts outside the gateway cloud, and the thin forwarders to the gateway records
// and the key-value store (the stored-record entries are the identity library's, kora_iot_wd_api.h).
#pragma once

#include "gw_cntl.h"
#include "cloud_operation.h"
#include "kora_iot_wd_api.h"
#include "kora_svc_upgrade.h"
#include "mqc_app.h"
#include "kora_ws_db_kv.h"
#include "smart_frame.h"

#include <stdint.h>

struct mbedtls_x509_crt;

#define IOT_API_PRE_HANDLE_SLOTS 22
typedef void (*IOT_API_HOOK)(void); // each slot is cast to its operation's hook form
typedef struct {
    IOT_API_HOOK slot[IOT_API_PRE_HANDLE_SLOTS];
} iot_api_pre_handle_cbs;

int kora_iot_api_pre_handle_register(const iot_api_pre_handle_cbs *cbs);
const iot_api_pre_handle_cbs *kora_iot_api_pre_handle_get(void);

const char *kora_iot_get_sdk_banner(void);
int kora_iot_set_country_code(const char *code);
char *kora_iot_json_quote_escape(const char *text); // pal_free
int iot_str_equal(const char *a, const char *b);

// 1 when url (a host, "host:port" or a URL) belongs to the gateway cloud.
int kora_iot_is_cloud_url(const char *url);
// The TLS client's per-host trust anchors. key: "host" for port 443, else "host:port"; a stored
// certificate serves exactly the key it was fetched for.
int kora_iot_tls_third_ca_cb(struct mbedtls_x509_crt *chain, const char *key);
void kora_iot_tls_event_cb(int event, const char *key, const char *key2);
// Creates the certificate refresh work item on "wq_highpri" (once): while there is no link it
// tries again every second, then it fetches the cloud's endpoint URLs anew on "wq_system". 0 or
// the work queue's code.
int kora_iot_ca_refresh_init(void);
// Starts the refresh item after ms milliseconds; -1 before kora_iot_ca_refresh_init.
int kora_iot_ca_refresh_start(uint32_t ms);
// Fetches the CA of key from the cloud (Base64 text, pal_free); set by the cloud HTTP layer.
typedef int (*KORA_IOT_URL_CA_GET)(const char *key, char **b64);
void kora_iot_set_url_ca_getter(KORA_IOT_URL_CA_GET fn);
// Number of stored per-host certificates and nodes (diagnostics).
void kora_iot_third_ca_count(int *nodes, int *certs);

// Gateway information and settings.
char *kora_iot_get_gw_id(void);
uint8_t kora_iot_get_gw_active_stat(void);
int kora_iot_get_region_timezone(char out[14]);
int kora_iot_set_ext_param(void *param);
int kora_iot_set_udf_info(const char *udf);
int kora_iot_set_rst_log_report(void *on);
int kora_iot_gw_version_update(void);
int kora_iot_user_token_bind(const char *token);
int kora_iot_set_log_level(int level);

// Data-point reports of a device (null id: the gateway) through the DP engine's report entry.
// The engine's result.
int dev_report_dp_json_async(const char *dev_id, const obj_dp_data *dps, uint32_t cnt);

// The DP control array of a device (its count and, in schema order, one record per schema DP);
// null for an unknown device or one without data points.
DEV_CNTL_N_S *kora_iot_get_dev_dp_list(const char *dev_id);

// ---- Public API operations: data points, MQTT helpers, media, uploads, settings, raw HTTP ----
// Every operation forwards to the module named beside it and returns its result; the operations
// with a pre-handle slot call the registered hook of that slot first (below).

// Slots of the pre-handle table. Each hook takes the arguments of its operation followed by the
// handled flag, which the caller has set to 1: a hook that leaves it non-zero has taken the call
// and its result is the operation's; one that clears it lets the operation take its normal path.
enum {
    IOT_PRE_UPGRADE_GW = 0,
    IOT_PRE_REFUSE_UPGRADE = 1,
    IOT_PRE_UPGRADE_DETECT_RESET = 2,
    IOT_PRE_RESERVED_3 = 3,
    IOT_PRE_UPGD_PROGRESS_REPT = 4,
    IOT_PRE_UPGD_STATUS_REPT = 5,
    IOT_PRE_GET_WAKEUP_DATA = 6,
    IOT_PRE_GET_HEARTBEAT_DATA = 7,
    IOT_PRE_MQC_GET_KEEPALIVE = 8,
    IOT_PRE_MQC_UNSUB_WAKEUP = 9,
    IOT_PRE_MQC_SUBSCRIBE = 10,
    IOT_PRE_MQC_GET_SOCKET_FD = 11,
    IOT_PRE_SEND_CUSTOM_MQTT_MSG = 12,
    IOT_PRE_MQC_TOPIC_PUB = 13,
    IOT_PRE_MEDIA_DATA_SEND = 14,
    IOT_PRE_MEDIA_DATA_REPT = 15,
    IOT_PRE_MEDIA_DATA_REPT_V2 = 16,
    IOT_PRE_GET_CUSTOM_CFG = 17,
    IOT_PRE_GET_LOCATION_INFO = 18,
    IOT_PRE_CUSTOM_PUB_SYNC = 19,
    IOT_PRE_CUSTOM_PUB_ASYNC = 20,
    IOT_PRE_DP_GET_FROM_CLOUD = 21,
};

typedef int (*IOT_PRE_UPGRADE_GW_CB)(const ug_info *fw, UG_DATA_CB data_cb, UG_FINISH_CB notify_cb, void *pri_data,
                                     uint32_t report, uint32_t buf_size, int *handled);
typedef int (*IOT_PRE_REFUSE_UPGRADE_CB)(const ug_info *fw, const char *dev_id, int *handled);
typedef int (*IOT_PRE_UPGRADE_DETECT_RESET_CB)(uint32_t delay_ms, int *handled);
typedef int (*IOT_PRE_UPGD_PROGRESS_REPT_CB)(uint32_t percent, const char *dev_id, uint8_t tp, uint32_t remain_s,
                                             int *handled);
typedef int (*IOT_PRE_UPGD_STATUS_REPT_CB)(const char *dev_id, uint8_t tp, uint8_t status, int *handled);
typedef int (*IOT_PRE_PACKET_DATA_CB)(uint8_t *buf, uint32_t *len, int *handled); // slots 6 and 7
typedef int (*IOT_PRE_NO_ARG_CB)(int *handled);                                    // slots 8, 9 and 11
typedef int (*IOT_PRE_MQC_SUBSCRIBE_CB)(const char *topic, int *handled);
typedef int (*IOT_PRE_SEND_CUSTOM_MQTT_MSG_CB)(int32_t proto, const char *data, int *handled);
typedef int (*IOT_PRE_MQC_TOPIC_PUB_CB)(const char *topic, int32_t proto, const char *data, int *handled);
typedef int (*IOT_PRE_MEDIA_DATA_SEND_CB)(uint16_t id, uint32_t value, const uint8_t *data, uint16_t len,
                                          int *handled);
typedef int (*IOT_PRE_MEDIA_DATA_REPT_CB)(const dt_body *body, uint32_t timeout_s, int *handled);
typedef int (*IOT_PRE_MEDIA_DATA_REPT_V2_CB)(const dt_body_v2 *body, uint32_t timeout_s, int *handled);
typedef int (*IOT_PRE_GET_CUSTOM_CFG_CB)(int type, char **cfg, int *handled);
typedef int (*IOT_PRE_GET_LOCATION_INFO_CB)(char *out, int *handled);
typedef int (*IOT_PRE_CUSTOM_PUB_CB)(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos,
                                     uint32_t timeout_s, int *handled); // slots 19 and 20
typedef int (*IOT_PRE_DP_GET_FROM_CLOUD_CB)(const uint8_t *dpid, uint32_t cnt, recv_obj_dp_cmd **obj,
                                            recv_raw_dp_cmd **raw, int *handled);

// Data-point records of a device (null id: the gateway): the record, or its property part.
DP_CNTL_S *kora_iot_get_dp_cntl(const char *dev_id, uint8_t dpid);
DP_PROP_VALUE_U *kora_iot_get_dp_prop(const char *dev_id, uint8_t dpid);
int kora_iot_reg_dp_rept_cb(const sf_dp_rept_cbs *cbs);
int kora_iot_reg_dp_cmd_cb(int (*cb)(uint16_t dpid, const cJSON *value));
// The gateway's current DP values from the cloud (count 0: all); the records are freed with
// sf_free_obj_dp_cmd and pal_free.
int kora_iot_dp_get_from_cloud(const uint8_t *dpid, uint32_t cnt, recv_obj_dp_cmd **obj, recv_raw_dp_cmd **raw);

// Report options: the fields of the DP engine's report request from the force-send word on.
typedef struct {
    uint32_t force_send; // 1: sent even unchanged
    uint8_t form;        // 0 none, 1 "query", 2 "sync"
    uint8_t add_seq;
    uint32_t seq;
} dp_rept_obj_opt;
// Raw and state reports: time-out (s) and the retransmit (raw) or keep-on-failure (state) flag.
typedef struct {
    uint32_t timeout;
    uint32_t flag;
    uint8_t add_seq;
    uint32_t seq;
} dp_rept_sync_opt;

int dev_report_dp_json_async_opt(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, const dp_rept_obj_opt *opt);
int dev_report_dp_json_async_ext(const char *dev_id, const obj_dp_data *dps, uint32_t cnt);
int dev_report_dp_json_async_force(const char *dev_id, const obj_dp_data *dps, uint32_t cnt);
int dev_report_dp_json_async_ext_force(const char *dev_id, const obj_dp_data *dps, uint32_t cnt);
int dev_report_dp_json_async_tp2(const char *dev_id, const obj_dp_data *dps, uint32_t cnt);
int dev_report_dp_json_async_ext_tp2(const char *dev_id, const obj_dp_data *dps, uint32_t cnt);
// Synchronous raw report (time-out 5 s, retransmit 1 without options); time_str is the extra
// option: the report's time text, or null.
int dev_report_dp_raw_sync_opt(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len,
                               const dp_rept_sync_opt *opt, const char *time_str);
// Reports of a device with the time of its own frame: kind is the report form (0 none, 1 "query",
// 2 "sync"), flag 1 sends the DPs even unchanged; a time of 0 keeps the records' own stamps.
typedef struct {
    uint8_t kind;
    uint8_t flag;
    uint32_t time; // s
} dp_rept_time_opt;
int dev_report_dp_json_async_with_opt(const char *dev_id, const obj_dp_data *dps, uint32_t cnt,
                                      const dp_rept_time_opt *opt);
// The raw form: time-out (s), retransmit flag and the frame's time (0: none); extra is unused (0).
typedef struct {
    uint32_t timeout;
    uint8_t flag;
    uint32_t time; // s
} dp_rept_raw_time_opt;
int dev_report_dp_raw_sync_with_opt(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len,
                                    const dp_rept_raw_time_opt *opt, uint32_t extra);
// Synchronous state report (time-out 5 s, keep-on-failure 1 without options).
int dev_report_dp_stat_sync_opt(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, const dp_rept_sync_opt *opt);
// options: the keep-on-failure flag.
int dev_report_dp_stat_sync_extend(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, uint32_t timeout_s,
                                   uint32_t options);

// MQTT helpers.
int kora_iot_reg_mqc_protocol(int32_t proto, MQ_PRO_HANDLE_CB handler);
int kora_iot_mqc_prot_data_rept(int32_t proto, const char *data, uint8_t qos, uint32_t timeout_s,
                                MQ_PUB_ASYNC_IFM_CB cb, void *prv);
int kora_iot_mqc_disconnect(void);
int kora_iot_mqc_restart(void);
int kora_iot_get_wakeup_data(uint8_t *buf, uint32_t *len);
int kora_iot_get_heartbeat_data(uint8_t *buf, uint32_t *len);
int kora_iot_mqc_get_keepalive(void);
int kora_iot_mqc_unsub_wakeup(void);
int kora_iot_mqc_subscribe(const char *topic);
int kora_iot_mqc_get_socket_fd(void);
int kora_iot_send_custom_mqtt_msg(int32_t proto, const char *data);
int kora_iot_mqc_topic_pub(const char *topic, int32_t proto, const char *data);
#define IOT_MEDIA_DATA_MAX 16384
int kora_iot_media_data_send(uint16_t id, uint32_t value, const uint8_t *data, uint16_t len);
int kora_iot_media_data_rept(const dt_body *body, uint32_t timeout_s);
int kora_iot_media_data_rept_v2(const dt_body_v2 *body, uint32_t timeout_s);
int kora_iot_custom_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s);
int kora_iot_custom_pub_async(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s);

// Map uploads to the cloud's object store.
int kora_iot_map_upload_buffer(int map_id, const uint8_t *buf, uint32_t len, const char *cloud_name, uint8_t map_type);
int kora_iot_map_upload_file(int map_id, const char *local_file, const char *cloud_name, uint8_t map_type);
int kora_iot_map_upload_history(int map_id, const uint8_t *buf, uint32_t len, const char *extend);
int kora_iot_map_upload_extend(int map_id, const uint8_t *buf, uint32_t len, const char *cloud_name,
                               const char *extend);

// Settings and cloud information.
int kora_iot_get_custom_cfg(int type, char **cfg); // *cfg freed with kora_iot_free_custom_cfg
int kora_iot_free_custom_cfg(char *cfg);
#define IOT_LOCATION_INFO_LEN 25
int kora_iot_get_location_info(char *out); // country code (bytes 0-8), IP address (bytes 9-24)
int kora_iot_set_upgrade_cmd_allow(int value);
int kora_iot_set_log_ms(int on);
int kora_iot_set_tls_mode(int mode);
int kora_iot_tls_load_ca(struct mbedtls_x509_crt *chain, const uint8_t *data, uint32_t len);

// Raw HTTP exchanges; the session is freed with kora_iot_httpc_session_free.
int kora_iot_httpc_raw_post(const char *url, uint32_t total_len, http_inf_session **out);
int kora_iot_httpc_raw_get(const char *url, http_inf_session **out, uint32_t offset, uint32_t total_len);
int kora_iot_httpc_raw_put(const char *url, uint32_t total_len, http_inf_session **out);
int kora_iot_httpc_resp_header_get(http_inf_session *s, uint32_t *status, uint32_t *content_len, uint32_t *chunked);
int kora_iot_httpc_resp_read(http_inf_session *s, uint8_t *buf, uint32_t size);
int kora_iot_httpc_req_write(http_inf_session *s, const uint8_t *data, uint32_t len, int chunk);
int kora_iot_httpc_session_free(http_inf_session *s);
int kora_iot_put_cloud_config(const char *cfg);
