// Public API of the gateway layer: the API pre-handle table, the text helpers of the internal API,
// the country code, the version banner, the cloud-URL test and the per-host CA store that the TLS
// client asks for hosts outside the gateway cloud, and the thin forwarders to the gateway records
// and the key-value store (the stored-record entries are the identity library's, kora_iot_wd_api.h).
#pragma once

#include "gw_cntl.h"
#include "kora_iot_wd_api.h"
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
