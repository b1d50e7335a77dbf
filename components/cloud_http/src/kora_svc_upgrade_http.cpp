// Cloud calls of the firmware upgrade service.
#include "kora_svc_upgrade.h"

#include "gw_cloud_post.h"
#include "pal_log.h"

namespace {

int post_obj(const char *api, const char *ver, cJSON *obj, cJSON **result)
{
    char *body = obj ? cJSON_PrintUnformatted(obj) : nullptr;
    cJSON_Delete(obj);
    if (!body) {
        PR_ERR("json err");
        return -3;
    }
    int ret = gw_cloud_gw_post(api, ver, body, result);
    cJSON_free(body);
    return ret;
}

} // namespace

int kora_svc_upgrade_http_info_get(const char *dev_id, uint8_t tp, cJSON **result)
{
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddNumberToObject(o, "type", tp);
        if (dev_id && *dev_id)
            cJSON_AddStringToObject(o, "subId", dev_id);
    }
    return post_obj("kora.device.upgrade.get", "4.4", o, result);
}

int kora_svc_upgrade_http_silent_get(const char *dev_id, cJSON **result)
{
    cJSON *o = cJSON_CreateObject();
    if (o) {
        if (dev_id && *dev_id)
            cJSON_AddStringToObject(o, "subId", dev_id);
        else
            cJSON_AddNullToObject(o, "subId");
    }
    return post_obj("kora.device.upgrade.silent.get", "4.4", o, result);
}

int kora_svc_upgrade_http_status_update(const char *dev_id, uint8_t tp, uint8_t status)
{
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddNumberToObject(o, "upgradeStatus", status);
        cJSON_AddNumberToObject(o, "type", tp);
        if (dev_id && *dev_id)
            cJSON_AddStringToObject(o, "subId", dev_id);
    }
    return post_obj("kora.device.upgrade.status.update", "4.1", o, nullptr);
}
