// Sub-devices named by an HMI id, and the posting operations of the message task.
#include "cloud.h"

#include "quarn_log.h"
#include "stTask.h"
#include "subdev_sdk_api.h"

#include <ctype.h>
#include <string.h>

namespace app {

int cloud_dpid_from_hmiID(const char *hmi_id)
{
    if (!hmi_id || strlen(hmi_id) <= CLOUD_HMI_ID_PREFIX_LEN)
        return 0;
    long v = 0;
    for (const char *p = hmi_id + CLOUD_HMI_ID_PREFIX_LEN + 1; *p; p++) {
        if (!isdigit((unsigned char)*p))
            continue;
        // A DP id is a byte; longer digit runs cannot name one and must not overflow.
        if (v > 100000)
            return 0;
        v = v * 10 + (*p - '0');
    }
    return (int)v;
}

subdev_dev_if *get_nid_by_hmiID(Cloud *, const char *hmi_id)
{
    if (!hmi_id)
        return nullptr;
    subdev_node *cursor = nullptr;
    subdev_dev_if *dev;
    while ((dev = kora_iot_dev_traversal(&cursor)) != nullptr) {
        // An empty virtual id would occur in every text: it names no device.
        if (dev->v_id[0] && strstr(hmi_id, dev->v_id)) {
            QUARN_LOG_W("find the dev [%s]", dev->v_id);
            return dev;
        }
    }
    return nullptr;
}

int IsProDev(Cloud *cloud, const char *hmi_id)
{
    return get_nid_by_hmiID(cloud, hmi_id) ? 1 : 0;
}

namespace {

void post_named(cJSON *m)
{
    if (m)
        stTask_post_msg(CLOUD_TASK_NAME, m, 0);
    cJSON_Delete(m);
}

cJSON *named(const char *name)
{
    cJSON *m = cJSON_CreateObject();
    if (m)
        cJSON_AddStringToObject(m, "name", name);
    return m;
}

} // namespace

void cloud_post_items(const char *name, cJSON *payload)
{
    cJSON *m = named(name ? name : "");
    if (!m) {
        cJSON_Delete(payload);
        return;
    }
    cJSON_AddNumberToObject(m, "seq", 111);
    cJSON_AddStringToObject(m, "appid", "xxx");
    cJSON *arr = cJSON_AddArrayToObject(m, "items_dat");
    if (arr && payload)
        cJSON_AddItemToArray(arr, payload);
    else
        cJSON_Delete(payload);
    post_named(m);
}

void cloud_post_gw_reboot()
{
    post_named(named("gw_reboot_cb"));
}

void cloud_post_gw_reset()
{
    post_named(named("gw_reset_cb"));
}

void cloud_post_save_ssid(const char *ssid)
{
    cJSON *m = named("cloud_save_ssid");
    if (m)
        cJSON_AddStringToObject(m, "ssid", ssid ? ssid : "");
    post_named(m);
}

int cloud_post_online_status(bool online)
{
    cJSON *m = named("gw_online_status_changed");
    if (m)
        cJSON_AddBoolToObject(m, "online", online);
    post_named(m);
    return 0;
}

} // namespace app
