// The gateway's own cloud API calls in the signed, encrypted request form: activation and its
// token, reset, activation information, versions, dynamic configuration, cloud timers, switches,
// PSK key, construction and property data, custom configuration, location, metadata, QR code
// information, domain certificates, storage secrets and the gateway status check; the file
// download with range resume and its HMAC; the raw HTTP exchanges of the gateway API.
//
// Every call returns 0 or the request's negative error (-2 bad arguments, -3 no memory). A result
// location receives the answer's "result" tree, which the caller frees (cJSON_Delete).
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "http_inf.h"

#define IOT_HTTPC_SDK_FULL_VER "koraos-gw-integrated_3.11.2_ssd201_eth-wifi-ble-gw-devrpl_0.0.8"
#define IOT_HTTPC_CAD_VER "1.0.5"
#define IOT_HTTPC_CD_VER "1.0.0"
#define IOT_HTTPC_ATTR_BITS 0x47

// Dynamic configuration kinds.
#define DYN_CFG_TIMEZONE 0x1
#define DYN_CFG_RATE_RULE 0x2
#define DYN_CFG_SENIOR_ABILITY 0x4

// Gateway status from "kora.device.info.sync".
#define GW_CLOUD_STAT_ENABLE 0
#define GW_CLOUD_STAT_RESET 1
#define GW_CLOUD_STAT_RESET_FACTORY 2

int gw_active(cJSON **result);
int token_create(void);
int iot_httpc_token_create(cJSON **result);
int iot_httpc_active_info_get(cJSON **result);
int iot_httpc_cloud_info_get(const char *json, cJSON **result);
int gw_pskkey_get(cJSON **result);
int iot_httpc_qrcode_info_get(const char *uuid, const char *app_id, cJSON **result);
int iot_httpc_gw_preactive(const char *wss_token, const char *gw_endpoint);
int iot_httpc_gw_reset(int kind);
int iot_httpc_dev_reset(const char *base_url, const char *dev_id, const char *key);
int iot_httpc_versions_update(void);
int dynamic_cfg_get(uint32_t type_bits, cJSON **result);
int dynamic_cfg_ack(const char *tz_ack_id, const char *rate_ack_id, const char *senior_ack_id);
int iot_httpc_timer_count_get(int last_fetch_time, cJSON **result);
int iot_httpc_timer_get(int offset, int limit, cJSON **result);
int iot_httpc_dm_wifi_enable(void);
int iot_httpc_info_sync(cJSON **result);
int iot_httpc_delete_status_get(const char *base_url, const char *dev_id, const char *key, cJSON **result);
int iot_httpc_online_debug_log(void);
int iot_httpc_construction_config_upload(const char *json);
int iot_httpc_property_save(const char *json);
int iot_httpc_custom_config_get(int biz_type, cJSON **result);
int iot_httpc_location_info_get(cJSON **result);
// -2 not an object, -7 when it cannot be printed.
int iot_httpc_meta_save(const cJSON *obj);
// The result printed as a new text (pal_free); any failure -7.
int iot_httpc_beacon_key_fetch(char **out);
int iot_httpc_domain_cert_get(cJSON **result, const char *domain);
int iot_httpc_ipc_storage_secret_get(cJSON **result);

// Texts the activation and the version report send (new texts, pal_free), exposed for checks.
char *iot_httpc_active_modules(void);
char *iot_httpc_active_options(void);
char *iot_httpc_versions_json(void);

// The status check: 0 or -1 from the status query, or the result of queueing the unregistration
// or unactivation.
int iot_httpc_gw_status_check(void);
// The device OS's reset that the status check asks for (gw_unregister: back to factory,
// gw_unactive: unbind; remote 1 when the cloud asked), registered by the device OS at its start.
// An empty slot resets nothing and answers -1.
typedef struct {
    int (*gw_unregister)(int remote);
    int (*gw_unactive)(int remote);
} iot_httpc_gw_reset_ops;
void iot_httpc_reg_gw_reset_ops(const iot_httpc_gw_reset_ops *ops);
// The same in the form of the request layer's hook (iot_httpc_set_gw_status_check), which the
// device OS start-up sets so that an unencrypted answer queues the check.
void iot_httpc_gw_status_check_hook(void);

// File download. The handler consumes a prefix of buf and reports the bytes it left in *left;
// those come again at the start of the buffer. With a full buffer it must consume at least one.
// A handler that answers IOT_HTTPC_DL_REFUSED refuses the file: the download ends with that code
// and is not tried again (any other error is retried like a broken transfer).
typedef int (*IOT_HTTPC_DL_HANDLER)(void *user, uint32_t total, uint32_t handed, uint8_t *buf, uint32_t len,
                                    uint32_t *left);
#define IOT_HTTPC_DL_REFUSED (-4381)
#define IOT_HTTPC_DL_RETRY_MS 5000
#define IOT_HTTPC_DL_WINDOW_S 180
// total 0 asks for the whole file without a range. hmac_out receives
// HMAC-SHA256(key, the 64 upper-case hex digits of the file's SHA-256).
int iot_httpc_download_file(const char *url, uint32_t buf_size, IOT_HTTPC_DL_HANDLER handler, void *user,
                            uint32_t total, const uint8_t *hmac_key, uint32_t key_len, uint8_t hmac_out[32]);
int iot_httpc_file_download(const char *url, uint32_t buf_size, IOT_HTTPC_DL_HANDLER handler, void *user,
                            uint32_t total, const uint8_t *hmac_key, uint32_t key_len, uint8_t hmac_out[32]);
// The same with the activation secret as the HMAC key.
int iot_httpc_gw_download_file(const char *url, uint32_t buf_size, IOT_HTTPC_DL_HANDLER handler, void *user,
                               uint32_t total, uint8_t hmac_out[32]);

// Whole-file download into one buffer of 102400 bytes, two tries 5 s apart.
#define IOT_HTTPC_WHOLE_MAX 102400
typedef int (*IOT_HTTPC_WHOLE_HANDLER)(void *user, uint8_t *buf, uint32_t len);
int iot_httpc_download_whole(const char *url, IOT_HTTPC_WHOLE_HANDLER handler, void *user);
int iot_httpc_gw_download_whole(const char *url, IOT_HTTPC_WHOLE_HANDLER handler, void *user);

// Raw HTTP exchanges; the handle is freed by iot_httpc_session_free.
int httpc_raw_post(const char *url, uint32_t total_len, http_inf_session **out);
int httpc_raw_get(const char *url, http_inf_session **out, uint32_t offset, uint32_t len, http_header_hook hook,
                  void *hook_user);
int httpc_raw_put(const char *url, uint32_t content_len, http_inf_session **out);
int iot_httpc_resp_header_get(http_inf_session *ex, uint32_t *status, uint32_t *chunked, uint32_t *content_len);
int iot_httpc_resp_read(http_inf_session *ex, uint8_t *buf, uint32_t len);
int iot_httpc_req_write(http_inf_session *ex, const uint8_t *data, uint32_t len, int chunk);
int iot_httpc_session_free(http_inf_session *ex);

// Waits ms on the gateway's monotonic clock (the software timers' clock).
void iot_httpc_clock_sleep(uint32_t ms);
