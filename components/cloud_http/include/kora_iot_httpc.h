// Cloud API request: every cloud HTTP API call travels as a POST whose query names the API, its
// version and the device and carries an MD5 signature, with the JSON request encrypted
// (AES-128-GCM, hexadecimal "data=" body); the answer's "result" is signed and encrypted too.
// Also the plain-JSON answer reader of the endpoint and DNS services, and endpoint discovery.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "http_inf.h"

// Error numbers.
#define IOT_HTTPC_ERR_NOT_JSON (-8)
#define IOT_HTTPC_ERR_MISSING (-9)
#define IOT_HTTPC_ERR_NON_FILE_MATCHED (-952)
#define IOT_HTTPC_ERR_SUB_NODE_OR_ELECTION (-2016)
#define IOT_HTTPC_ERR_ENCRYPT (-2059)
#define IOT_HTTPC_ERR_URL_CREATE (-2060)
#define IOT_HTTPC_ERR_NOT_ENCRYPTED (-4352)
#define IOT_HTTPC_ERR_SET_URL (-4353)
#define IOT_HTTPC_ERR_SIGN_URL (-4354)
#define IOT_HTTPC_ERR_LEFT_SIZE (-4355)
#define IOT_HTTPC_ERR_BODY_READ (-4362)
#define IOT_HTTPC_ERR_BODY_SHORT (-4363)
#define IOT_HTTPC_ERR_SIGN (-4364)
#define IOT_HTTPC_ERR_GATEWAY_NOT_EXISTS (-4365)
#define IOT_HTTPC_ERR_EXPIRE (-4366)
#define IOT_HTTPC_ERR_RESET_FACTORY (-4367)
#define IOT_HTTPC_ERR_DEV_ID_ILLEGAL (-4368)
#define IOT_HTTPC_ERR_ORDER (-4369)
#define IOT_HTTPC_ERR_NOT_EXISTS (-4370)
#define IOT_HTTPC_ERR_SIGNATURE (-4371)
#define IOT_HTTPC_ERR_API_VERSION (-4372)
#define IOT_HTTPC_ERR_DEVICE_REMOVED (-4373)
#define IOT_HTTPC_ERR_ALREADY_BIND (-4374)
#define IOT_HTTPC_ERR_REMOTE_UNKNOWN (-4375)
#define IOT_HTTPC_ERR_OTHER (-4378)
#define IOT_HTTPC_ERR_BODY_LARGE (-4380) // an answer longer than the answer bound, refused unread

// Room a caller's JSON buffer needs beyond its text for the time member.
#define IOT_HTTPC_TIME_ROOM 20

// Senders. json is the request object in a caller buffer of buf_size bytes (or null); *result
// receives the answer's "result" tree (the caller frees it), or stays untouched on failure.
int iot_httpc_dev_api_post(const char *base_url, const char *api, const char *ver, const char *uuid,
                           const char *key, const char *dev_id, char *json, uint32_t buf_size, const char *other,
                           cJSON **result, bool persistent);
int iot_httpc_gw_api_post(const char *base_url, const char *api, const char *ver, const char *uuid,
                          const char *key, const char *gw_id, char *json, uint32_t buf_size, const char *other,
                          cJSON **result);
int iot_httpc_api_post_inplace(const char *api, const char *ver, const char *uuid, const char *dev_id, char *json,
                               uint32_t buf_size, const char *other, cJSON **result);
int iot_httpc_api_post(const char *api, const char *ver, const char *uuid, const char *dev_id, const char *json,
                       const char *other, cJSON **result);
int iot_httpc_api_post_persist(const char *api, const char *ver, const char *uuid, const char *dev_id,
                               const char *json, const char *other, cJSON **result);
int iot_httpc_url_api_post(const char *base_url, const char *api, const char *ver, const char *uuid,
                           const char *key, const char *dev_id, char *json, uint32_t buf_size, const char *other,
                           cJSON **result);
int iot_httpc_url_api_post_ex(const char *base_url, const char *api, const char *ver, const char *uuid,
                              const char *key, const char *dev_id, char *json, uint32_t buf_size,
                              const char *other, cJSON **result, bool persistent);

// Base URL by the activation record's TLS mode; a text of the record, or "" ("url null").
const char *iot_httpc_get_base_url(void);
const char *iot_httpc_get_active_url(void);

// Parts of the request form.
int iot_httpc_url_sign(http_url_h *url, const char *key);
int iot_httpc_data_encrypt(const uint8_t *data, uint32_t len, const char *key, char **out);
int iot_httpc_data_encrypt_ecb(const uint8_t *data, uint32_t len, const char *key, char **out);

// Answer handlers (response callbacks of the request layer: caller buffer = key, hook pointer =
// API name, context = result location).
int iot_httpc_resp_decode(http_inf_session *resp);
int iot_httpc_resp_parse(http_inf_session *resp);
int iot_httpc_resp_sign_check(http_inf_session *resp, cJSON *answer, const char *key, cJSON **decoded);
int iot_httpc_read_body(http_inf_session *resp, char **out);
int iot_httpc_read_chunked(http_inf_session *resp, char **out);
int iot_httpc_read_sized(http_inf_session *resp, char **out);
int iot_httpc_errcode_to_ret(const char *errcode);

// Settings.
void iot_httpc_set_envtag(const char *tag);
void iot_httpc_set_time_sync(const void *on);
typedef int (*iot_httpc_log_filter)(const char *api);
void iot_httpc_set_log_filter(iot_httpc_log_filter cb);
void iot_httpc_set_seq_mute(int flag);
int iot_httpc_get_seq_mute(void);
// The longest API answer body read into memory (default IOT_HTTPC_ANSWER_MAX_DEF; 0 restores the
// default). A longer one (announced, or read so far when chunked) is refused with
// IOT_HTTPC_ERR_BODY_LARGE before its memory is taken. File downloads stream to their callback
// and are not bounded by it.
#define IOT_HTTPC_ANSWER_MAX_DEF (1024u * 1024u)
void iot_httpc_set_answer_max(uint32_t bytes);
uint32_t iot_httpc_get_answer_max(void);
// The HTTP settings file (read at start when it exists): "answer_max" (bytes, 4096 to 64 MiB) and
// "request_deadline_s" (the whole-request deadline of http_inf_set_request_deadline_ms, 1 to
// 600 s). A member out of range is logged and the default kept.
#define IOT_HTTPC_SETTINGS_FILE "/appconfigs/http.json"
void iot_httpc_load_settings(const char *path);

// The gateway status check queued on the system work queue after an unencrypted answer; the
// gateway's cloud calls register it (null: nothing is queued).
typedef void (*iot_httpc_status_check_fn)(void);
void iot_httpc_set_gw_status_check(iot_httpc_status_check_fn fn);

// ---- Endpoints and HTTP DNS ----

// The DNS service hosts' settings, KORA_CFG_DNS_HOST and KORA_CFG_DNS_HOST_WE: uni_network.h.

int http_iot_dns_get_cloud_url(void);
int http_iot_dns_get_cloud_url_v1(const char *env);
int http_iot_dns_get_cloud_url_direct(const char *env);
int iot_httpc_cache_cloud_dns(void);
int iot_httpc_set_dns_region(void);
// The DNS service host for the gateway's region into out: 0, -6 not configured.
int iot_httpc_get_dns_host(char *out, uint32_t size);
int iot_httpc_url_config_item_add(cJSON *config, const char *key, bool need_ca);
int iot_httpc_url_config_item_parse(const cJSON *item, char *ip, char *url);

typedef struct {
    const char *host;
    uint16_t port;
    bool need_ca;
    bool need_ip;
} http_dns_host_entry;

int http_dns_query_domain(const char *domain, cJSON **result);
int http_dns_query_host(const http_dns_host_entry *entries, uint32_t cnt, cJSON **result);
int iot_httpc_get_url_ca(cJSON **ca, const char *url);
