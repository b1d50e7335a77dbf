// Sub-devices named by an HMI id, and the posting operations of the message task.
#include "cloud.h"

#include "kora_iot_sdk_api.h"
#include "pal_system.h"
#include "quarn_log.h"
#include "scene_linkage.h"
#include "smart_frame.h"
#include "stTask.h"
#include "subdev_sdk_api.h"

#include <ctype.h>
#include <stdio.h>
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

int cloud_subdev_dp_map(int tp, const char *item, int hmi_dpid, int value, int *dpid, uint8_t *type, int *out)
{
    if (!item || !dpid || !type || !out)
        return -2;
    int flag = value != 0 ? 1 : 0;
    bool onoff = strcmp(item, "com_onoff") == 0, level = strcmp(item, "com_level") == 0;
    switch (tp) {
    case 1:
    case 2:
    case 3:
    case 7:
        *dpid = 1, *type = PROP_BOOL, *out = flag;
        return 0;
    case 4:
        *dpid = hmi_dpid, *type = PROP_BOOL, *out = flag;
        return 0;
    case 5:
        if (onoff) {
            *dpid = hmi_dpid == 2 ? 104 : hmi_dpid, *type = PROP_BOOL, *out = flag;
            return 0;
        }
        if (level) {
            *dpid = hmi_dpid == 1 ? 2 : hmi_dpid == 2 ? 105 : hmi_dpid, *type = PROP_VALUE, *out = value;
            return 0;
        }
        return -1;
    case 6:
        if (onoff) {
            *dpid = 1, *type = PROP_BOOL, *out = flag;
            return 0;
        }
        if (level || strcmp(item, "com_color_temp") == 0) {
            *dpid = level ? 3 : 4, *type = PROP_VALUE, *out = value;
            return 0;
        }
        return -1;
    default:
        return -1;
    }
}

int pro_set_subDev(Cloud *cloud, const char *hmi_id, int tp, const cJSON *item)
{
    const cJSON *it = item ? item->child : nullptr;
    if (!hmi_id || !it || !it->string) {
        QUARN_LOG_E("invalid param");
        return -2;
    }
    int value = cJSON_IsBool(it) ? cJSON_IsTrue(it) : cJSON_IsNumber(it) ? it->valueint : 0;
    int dpid = 0, out = 0;
    uint8_t type = PROP_BOOL;
    if (tp == 8) {
        dpid = strstr(hmi_id, "percent_control_") ? 104 : 2, type = PROP_VALUE, out = value;
    } else if (cloud_subdev_dp_map(tp, it->string, cloud_dpid_from_hmiID(hmi_id), value, &dpid, &type, &out) != 0) {
        QUARN_LOG_W("no dp for [%s] of device type %d", it->string, tp);
        return -2;
    }
    if (dpid < 1 || dpid > 255) {
        QUARN_LOG_W("no dp for [%s] of device type %d", it->string, tp);
        return -2;
    }
    // The id is copied at once: the registry's record may go while the command is built.
    char cid[sizeof(subdev_dev_if::id)];
    subdev_dev_if *dev = get_nid_by_hmiID(cloud, hmi_id);
    if (!dev) {
        // Without a device id the command would address the gateway's own DPs.
        QUARN_LOG_W("no bound device for hmi id [%s], command dropped", hmi_id);
        return -6;
    }
    snprintf(cid, sizeof cid, "%s", dev->id);
    recv_obj_dp_cmd *cmd = static_cast<recv_obj_dp_cmd *>(pal_malloc(sizeof(recv_obj_dp_cmd) + sizeof(obj_dp_data)));
    if (!cmd) {
        QUARN_LOG_E("Malloc error");
        return -3;
    }
    memset(cmd, 0, sizeof(recv_obj_dp_cmd) + sizeof(obj_dp_data));
    cmd->cid = cid;
    cmd->dps_cnt = 1;
    cmd->dps[0].dpid = (uint8_t)dpid;
    cmd->dps[0].type = type;
    if (type == PROP_BOOL)
        cmd->dps[0].value.dp_bool = out;
    else
        cmd->dps[0].value.dp_value = out;
    int rt = kora_iot_send_obj_cmd_local(cmd, 1);
    pal_free(cmd);
    return rt;
}

int pro_triggle_scene_2ty(Cloud *, const char *scene_id)
{
    QUARN_LOG_W("ctrl scene");
    if (!scene_id)
        return -2;
    all_rule_info all;
    int rt = scene_linkage_rule_info_get_all(0, &all);
    if (rt != 0)
        return rt;
    rt = -6;
    for (uint32_t i = 0; i < all.rule_num; i++) {
        const rule_info_item *r = all.items[i];
        QUARN_LOG_W("all_rule_info.rule_num[%s] , rule_info->rule_id[%s]", r->rule_name, r->rule_id);
        if (strcmp(r->rule_id, scene_id) == 0) {
            // The run is posted to the scene thread; its failures go to the execution log.
            scene_linkage_scene_exe_by_id(r->rule_id);
            rt = 0;
            break;
        }
    }
    scene_linkage_rule_info_free(&all);
    return rt;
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

namespace app {

// ---- Diagnostic helpers (not called by the start-up) ----

void test_subdev_list()
{
    subdev_node *cursor = nullptr;
    while (subdev_dev_if *dev = kora_iot_dev_traversal(&cursor))
        QUARN_LOG_W("id: %s, vid:%s, type: %d", dev->id, dev->v_id, dev->tp);
}

void test_subdev_info()
{
    subdev_dev_if *dev = nullptr;
    subdev_node *cursor = nullptr;
    while ((dev = kora_iot_dev_traversal(&cursor)) != nullptr && strcmp(dev->id, CLOUD_TEST_SUBDEV_ID) != 0) {
    }
    if (!dev) {
        QUARN_LOG_E("dev is not found");
        return;
    }
    QUARN_LOG_W("id: %s, virt_id: %s, type: %d, pid: %s, version: %s", dev->id, dev->v_id, dev->tp, dev->pk,
                dev->sw_ver);
    // The same device found again under its virtual id.
    cursor = nullptr;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cursor))
        if (dev->v_id[0] && strcmp(d->v_id, dev->v_id) == 0) {
            QUARN_LOG_W("cid: %s", d->id);
            break;
        }
}

int test_subdev_ctrl()
{
    const size_t n = 3;
    const size_t size = sizeof(recv_obj_dp_cmd) + n * sizeof(obj_dp_data);
    recv_obj_dp_cmd *cmd = static_cast<recv_obj_dp_cmd *>(pal_malloc(size));
    if (!cmd) {
        QUARN_LOG_E("Malloc error");
        return -3;
    }
    memset(cmd, 0, size);
    char cid[] = CLOUD_TEST_SUBDEV_ID;
    cmd->cid = cid;
    cmd->dps_cnt = n;
    for (size_t i = 0; i < n; i++) {
        cmd->dps[i].dpid = (uint8_t)(i + 1);
        cmd->dps[i].type = PROP_BOOL;
        cmd->dps[i].value.dp_bool = 1;
    }
    int rt = kora_iot_send_obj_cmd_local(cmd, 1);
    pal_free(cmd);
    return rt;
}

} // namespace app
