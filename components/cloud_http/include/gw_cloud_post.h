// One sender for the cloud API calls of the gateway services (gateway calls, reports, upgrades,
// schemas). By default it is the signed, encrypted request form; a replacement sender (a test
// double, a recorder) sees every request with its API name, version, ids and exact JSON text.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

typedef enum {
    GW_CLOUD_GW = 0,      // the gateway's own id, normal base URL, secret key (iot_httpc_gw_common_post)
    GW_CLOUD_INPLACE = 1, // the same through the in-place form (iot_httpc_common_post_inplace)
    GW_CLOUD_URL = 2,     // the base URL, key and ids given in the request
} gw_cloud_form;

typedef struct {
    gw_cloud_form form;
    const char *base_url; // GW_CLOUD_URL
    const char *api;
    const char *ver;      // null: the API has no version
    const char *uuid;     // GW_CLOUD_URL: the uuid of the query, or null
    const char *key;      // GW_CLOUD_URL
    const char *dev_id;   // GW_CLOUD_URL: the devId of the query, or null
    const char *body;     // the JSON object text, or null for none
} gw_cloud_req;

// 0 with the answer's "result" in *result when result is given (the caller frees it), or the
// request's error.
typedef int (*GW_CLOUD_SENDER)(const gw_cloud_req *req, cJSON **result);

// Null restores the request form.
void gw_cloud_set_sender(GW_CLOUD_SENDER sender);
int gw_cloud_post(const gw_cloud_req *req, cJSON **result);
// Shorthand of the GW_CLOUD_GW form.
int gw_cloud_gw_post(const char *api, const char *ver, const char *body, cJSON **result);
