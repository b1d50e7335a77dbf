// Cloud HTTP API senders of the gateway API: the signed, encrypted request form of every API name
// (kora_iot_httpc.h), sent with the activation secret to the base URL of the gateway's TLS mode.
// Each switches the TLS layer to its certificate path first.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "kora_iot_httpc.h"

// Sends API `api` of version `ver` for the device `dev_id` with the JSON object text in the
// caller's buffer `json` of `buf_size` bytes (at least 20 more than its text; the request time is
// written into it), or without a body for null. 0 with the answer's "result" tree in *result (the
// caller frees it with cJSON_Delete; result may be null), or the request's error.
int iot_httpc_common_post_inplace(const char *api, const char *ver, const char *dev_id, char *json,
                                  uint32_t buf_size, cJSON **result);
// The same with the JSON text copied first; uuid and other are optional query values.
int iot_httpc_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id,
                          const char *json, const char *other, cJSON **result);
// The same for the gateway's own device id, without uuid.
int iot_httpc_gw_common_post(const char *api, const char *ver, const char *json, const char *other,
                             cJSON **result);

// The same two senders answering the "result" as JSON text in *result (pal_malloc'ed, the caller
// frees it with pal_free; null when the answer had none), for callers that keep text.
int iot_httpc_common_post_text(const char *api, const char *ver, const char *uuid, const char *dev_id,
                               const char *json, char **result);
int iot_httpc_gw_common_post_text(const char *api, const char *ver, const char *json, char **result);
