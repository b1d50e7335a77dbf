// Gateway wrappers of the cloud API calls of cloud object storage: each builds a short JSON body,
// makes the signed request under its fixed API name and version and hands the answer's result
// object (cJSON, the caller frees it) back. The variants without an id use the gateway's own.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define CLOUD_HTTPC_ORDER_ERR (-2002)

int cloud_httpc_ipc_storage_config_get(const char *gw_id, const char *json, cJSON **result);
int cloud_httpc_storage_config_get_v1(const char *gw_id, int with_video, cJSON **result);
int cloud_httpc_common_storage_config_get(const char *gw_id, cJSON **result);
int cloud_httpc_media_storage_config_get(const char *gw_id, int kind, cJSON **result);
int cloud_httpc_ai_storage_config_get(const char *gw_id, cJSON **result);
int cloud_httpc_common_storage_config_get_by_size(int size, cJSON **result);
int cloud_httpc_unify_token_get(const char *gw_id, cJSON **result);
int cloud_httpc_restriction_config_get(const char *gw_id, cJSON **result);
int cloud_httpc_file_upload_complete(const char *gw_id, uint32_t time, const char *file_type, const char *extend,
                                     const char *bucket, const char *file);
int cloud_httpc_sub_storage_secret_get(const char *gw_id, const char *node_id, cJSON **result);
int cloud_httpc_sub_storage_config_get(const char *gw_id, const char *node_ids, int kind, cJSON **result);
int cloud_httpc_sub_unify_config_get(const char *node_id, cJSON **result);
int cloud_httpc_api_post(const char *api, const char *ver, const char *json, cJSON **result);

// The own-id variants.
int cloud_httpc_gw_storage_config_get_v1(cJSON **result);
int cloud_httpc_gw_common_storage_config_get(cJSON **result);
int cloud_httpc_gw_media_storage_config_get(int kind, cJSON **result);
int cloud_httpc_gw_unify_token_get(cJSON **result);
int cloud_httpc_gw_restriction_config_get(cJSON **result);

// Device logs to the cloud ("kora.device.log.report"): the 5120-byte line buffer and its mutex.
int gw_cloud_log_init(void);
// One line: kind 1 "ipc_log" with a "[MM-DD hh:mm:ss KORA][file:line] " prefix, 2 "kora_p2p_log",
// other kinds no type. The request's result; -2 before gw_cloud_log_init; -4376 when nothing was
// formatted; -1 when the message does not fit with the room the request needs.
int gw_cloud_log_report(const char *file, int line, int unused, uint8_t kind, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// -2002 for the storage-order errors (any case), else the common mapping of cloud error codes.
int cloud_httpc_storage_err_map(const char *code);
// Maps other cloud error codes; set by the cloud HTTP layer (null: -1 for every code).
void cloud_httpc_set_errcode_map(int (*map)(const char *code));

// The signed request the wrappers send through: the device OS's device post
// (kora_devos_dev_post), which the device OS registers at its start. 0 with the answer's result
// as text in *result (pal_free). Without one every wrapper call answers -1.
typedef int (*CLOUD_HTTPC_DEV_POST_CB)(const char *api, const char *ver, const char *dev_id, const char *body,
                                       char **result);
void cloud_httpc_reg_dev_post(CLOUD_HTTPC_DEV_POST_CB cb);
