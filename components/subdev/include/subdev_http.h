// Sub-device cloud calls: one builder per cloud API that the sub-device modules use. Every call is
// sent for the gateway's own device id through the gateway's API sender; a sub-device is named
// only inside the JSON body. Bodies are built as JSON trees (texts escaped), so every id, key and
// version text arrives as given, whatever its length or characters. Nothing here retries.
#pragma once

#include "subdev_core.h"

#include <cjson/cJSON.h>
#include <stdint.h>

// The gateway's API sender: (API name, version, JSON text or null, other text or null, out answer
// "result" tree owned by the caller) -> 0 or the cloud API request's error.
typedef int (*SUBDEV_GW_POST_CB)(const char *api, const char *ver, const char *json, const char *other,
                                 cJSON **result);
// Replaces the sender (iot_httpc_gw_common_post until then; null: none, calls then answer
// SUBDEV_HTTP_ERR_NO_SENDER).
void subdev_http_set_gw_post(SUBDEV_GW_POST_CB post);
#define SUBDEV_HTTP_ERR_NO_SENDER (-2001)
// Sends one request through the installed sender (json may be null); the answer tree, when asked
// for, is the caller's to free.
int subdev_http_post(const char *api, const char *ver, const char *json, cJSON **result);

// The typed list mode and the bind's own answer reading use these names.
#define SUBDEV_API_BIND "kora.device.sub.bind"
#define SUBDEV_API_UNBIND "kora.device.sub.unbind"
#define SUBDEV_API_RESET "kora.device.sub.reset"
#define SUBDEV_API_LIST "kora.device.sub.list"
#define SUBDEV_API_META_SAVE "kora.device.meta.sub.save"
#define SUBDEV_API_SHADOW_GET "vesta.shadow.properties.get"
#define SUBDEV_API_VERSIONS "kora.device.versions.update"
#define SUBDEV_API_MESH_JOIN "kora.device.ble.mesh.join"
#define SUBDEV_API_AUTHORIZE "kora.device.bind.authorize.get"
#define SUBDEV_API_VALIDATE_LIST "kora.device.validate.sub.list"
#define SUBDEV_API_CACHE_MARK "kora.device.cache.mark.publish"
#define SUBDEV_API_CACHE_DP "kora.device.cache.dp.publish"
#define SUBDEV_API_INFO_FETCH "kora.device.sub.info.fetch"

// kora.device.sub.bind 4.6 with the record (online true).
int http_gw_dev_bind(const subdev_dev_if *rec, cJSON **result);
// kora.device.ble.mesh.join 2.0: type "sig", "ble" or "beacon"; beacon_ver "2" or null.
int http_ble_mesh_join(const subdev_dev_if *rec, const char *type, const char *beacon_ver, cJSON **result);
int http_device_unbind_v41(const char *node_id);
int http_device_reset_v10(const char *node_id);
// kora.device.sub.list 3.0 (typed) or 2.0.
int http_sub_dev_list_v30(cJSON **result);
int http_sub_dev_list_v20(cJSON **result);
// kora.device.versions.update 4.1: the attributes, then the main entry with devAttribute.
int http_dev_versions_update_v41(const char *sub_id, const char *sw_ver, uint8_t main_channel,
                                 const subdev_attr *attr, uint32_t attr_num, uint32_t dev_attr);
int http_bind_authorize_get(const char *res_id, const char *res_type, const char *encrypted_data, cJSON **result);
// kora.device.validate.sub.list 1.0 with the caller's {"nodeIds": ...} text.
int http_validate_dev_list_get(const char *data, cJSON **result);
int http_cache_mark_publish(const char *dev_id);
// Any answer tree of a successful call is an error (-1).
int http_cache_dp_publish(const char *gw_id, const char *dev_id);
// kora.device.sub.info.fetch 1.0 with a comma-separated id list as "nodeId".
int http_sub_info_fetch(const char *node_ids, cJSON **result);

// The body text each builder sends (a new text freed with pal_free), for the callers that queue
// a request and for checking the form: null when an argument is missing or memory runs out.
char *http_gw_dev_bind_body(const subdev_dev_if *rec);
char *http_ble_mesh_join_body(const subdev_dev_if *rec, const char *type, const char *beacon_ver);
// "kora.device.meta.sub.save" 1.0 with the body.
int http_subdev_meta_save(const char *body);
// "vesta.shadow.properties.get" 1.0 with the body; the answer's "result" tree in *result.
int http_shadow_properties_get(const char *body, cJSON **result);
