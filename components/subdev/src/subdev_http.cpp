// Sub-device cloud calls: request bodies built as JSON trees and sent through the gateway's API
// sender for the gateway's own id.
#include "subdev_http.h"

#include "iot_httpc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<SUBDEV_GW_POST_CB> s_post{iot_httpc_gw_common_post};

int post(const char *api, const char *ver, const char *json, cJSON **result)
{
    if (result)
        *result = nullptr;
    SUBDEV_GW_POST_CB p = s_post.load();
    if (!p)
        return SUBDEV_HTTP_ERR_NO_SENDER;
    cJSON *answer = nullptr;
    int r = p(api, ver, json, nullptr, &answer);
    if (result)
        *result = answer;
    else
        cJSON_Delete(answer);
    return r;
}

// Prints the tree, frees it and sends the text.
int post_tree(const char *api, const char *ver, cJSON *body, cJSON **result)
{
    if (result)
        *result = nullptr;
    if (!body) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    char *text = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    if (!text) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    int r = post(api, ver, text, result);
    cJSON_free(text);
    return r;
}

cJSON *one_member(const char *name, const char *value)
{
    cJSON *o = cJSON_CreateObject();
    if (o && !cJSON_AddStringToObject(o, name, value)) {
        cJSON_Delete(o);
        return nullptr;
    }
    return o;
}

bool add_modules(cJSON *root, const subdev_attr *attr, uint32_t num)
{
    if (num == 0)
        return true;
    cJSON *arr = cJSON_AddArrayToObject(root, "modules");
    if (!arr)
        return false;
    for (uint32_t i = 0; i < num && i < SUBDEV_ATTR_MAX; i++) {
        cJSON *m = cJSON_CreateObject();
        if (!m)
            return false;
        cJSON_AddItemToArray(arr, m);
        if (!cJSON_AddNumberToObject(m, "otaChannel", attr[i].tp) || !cJSON_AddStringToObject(m, "softVer", attr[i].ver))
            return false;
    }
    return true;
}

// A tree printed into a text member (the "options" the cloud takes as a JSON text).
bool add_printed(cJSON *root, const char *name, cJSON *tree)
{
    if (!tree)
        return false;
    char *t = cJSON_PrintUnformatted(tree);
    cJSON_Delete(tree);
    if (!t)
        return false;
    bool ok = cJSON_AddStringToObject(root, name, t) != nullptr;
    cJSON_free(t);
    return ok;
}

bool supports_election(const subdev_dev_if *rec)
{
    if (!gw_subdev_get_election_switch())
        return false;
    for (uint32_t i = 0; i < rec->attr_num && i < SUBDEV_ATTR_MAX; i++)
        if (rec->attr[i].tp == 0)
            return true;
    return false;
}

char *print_free(cJSON *root, bool ok)
{
    char *t = ok && root ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    if (!t)
        return nullptr;
    char *out = (char *)pal_malloc(strlen(t) + 1);
    if (out)
        memcpy(out, t, strlen(t) + 1);
    cJSON_free(t);
    return out;
}

int post_text(const char *api, const char *ver, char *body, cJSON **result)
{
    if (result)
        *result = nullptr;
    if (!body) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    int r = post(api, ver, body, result);
    pal_free(body);
    return r;
}

#define NEED(arg, name)                                                                            \
    do {                                                                                           \
        if (!(arg)) {                                                                              \
            PR_ERR("%s is null", name);                                                            \
            return -2;                                                                             \
        }                                                                                          \
    } while (0)

} // namespace

int subdev_http_post(const char *api, const char *ver, const char *json, cJSON **result)
{
    return post(api, ver, json, result);
}

void subdev_http_set_gw_post(SUBDEV_GW_POST_CB p) { s_post = p; }

char *http_gw_dev_bind_body(const subdev_dev_if *rec)
{
    if (!rec)
        return nullptr;
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return nullptr;
    bool ok = cJSON_AddStringToObject(root, "nodeId", rec->id) && cJSON_AddStringToObject(root, "productKey", rec->pk) &&
              cJSON_AddStringToObject(root, "softVer", rec->sw_ver) && cJSON_AddNumberToObject(root, "type", rec->tp) &&
              cJSON_AddTrueToObject(root, "online") && cJSON_AddNumberToObject(root, "devAttribute", rec->dev_attr);
    SUBDEV_SKILL_PARAM_CB skill = subdev_base_get_skill_param_cb();
    if (ok && skill) {
        char *text = nullptr;
        skill(rec->id, &text);
        if (text) {
            ok = cJSON_AddStringToObject(root, "skillParam", text) != nullptr;
            pal_free(text);
        }
    }
    if (ok && rec->fk[0])
        ok = cJSON_AddStringToObject(root, "productKeyStr", rec->fk) != nullptr;
    const char *uuid = subdev_base_get_uuid_from_id() == 1 ? rec->id : rec->uuid;
    if (ok && uuid[0])
        ok = cJSON_AddStringToObject(root, "uuid", uuid) != nullptr;
    if (ok && subdev_base_get_cad_ver())
        ok = cJSON_AddStringToObject(root, "cadVer", "1.0.5") != nullptr;
    if (ok) {
        cJSON *opt = cJSON_CreateObject();
        ok = opt && cJSON_AddNumberToObject(opt, "otaChannel", rec->ota_ch_zero == 1 ? 0 : rec->tp);
        if (ok && rec->oem == 1)
            ok = cJSON_AddTrueToObject(opt, "isFK") != nullptr;
        SUBDEV_BIND_OPTIONS_CB ext = subdev_base_get_bind_options_cb();
        if (ok && ext)
            ext(rec->id, opt);
        if (ok)
            ok = add_printed(root, "options", opt);
        else
            cJSON_Delete(opt);
    }
    if (ok)
        ok = add_modules(root, rec->attr, rec->attr_num);
    return print_free(root, ok);
}

int http_gw_dev_bind(const subdev_dev_if *rec, cJSON **result)
{
    NEED(rec, "dev_if");
    NEED(result, "result");
    return post_text(SUBDEV_API_BIND, "4.6", http_gw_dev_bind_body(rec), result);
}

char *http_ble_mesh_join_body(const subdev_dev_if *rec, const char *type, const char *beacon_ver)
{
    if (!rec || !type)
        return nullptr;
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return nullptr;
    bool ok = cJSON_AddStringToObject(root, "nodeId", rec->id) && cJSON_AddStringToObject(root, "productKey", rec->pk) &&
              cJSON_AddStringToObject(root, "uuid", rec->uuid) && cJSON_AddStringToObject(root, "ver", rec->sw_ver) &&
              cJSON_AddStringToObject(root, "mac", rec->sm_mac) && cJSON_AddStringToObject(root, "type", type) &&
              cJSON_AddTrueToObject(root, "isOnline");
    if (ok && rec->fk[0])
        ok = cJSON_AddStringToObject(root, "productKeyStr", rec->fk) != nullptr;
    if (ok && rec->sm_dev_key[0])
        ok = cJSON_AddStringToObject(root, "deviceKey", rec->sm_dev_key) != nullptr;
    if (ok) {
        bool elect = supports_election(rec);
        const subdev_bt_ext *e = &rec->bt_ext;
        char hex[16];
        cJSON *opt = cJSON_CreateObject();
        ok = opt && cJSON_AddNumberToObject(opt, "otaChannel", elect ? 0 : 1);
        if (ok && e->pre_activated == 1)
            ok = cJSON_AddNumberToObject(opt, "isPreActived", 1) != nullptr;
        if (ok && e->srand[0])
            ok = cJSON_AddStringToObject(opt, "srand", e->srand) != nullptr;
        if (ok && beacon_ver)
            ok = cJSON_AddStringToObject(opt, "beaconVer", beacon_ver) != nullptr;
        if (ok && e->beacon_ext[0])
            ok = cJSON_AddStringToObject(opt, "beaconExt", e->beacon_ext) != nullptr;
        if (ok && rec->oem == 1)
            ok = cJSON_AddTrueToObject(opt, "isFK") != nullptr;
        if (ok && rec->uddd) {
            snprintf(hex, sizeof hex, "%04x", rec->uddd);
            ok = cJSON_AddStringToObject(opt, "meshCategory", hex) != nullptr;
        }
        if (ok && rec->uddd2) {
            snprintf(hex, sizeof hex, "%04x", rec->uddd2);
            ok = cJSON_AddStringToObject(opt, "meshCategoryExt", hex) != nullptr;
        }
        if (ok && elect)
            ok = cJSON_AddTrueToObject(opt, "supportElection") != nullptr;
        if (ok && e->pub_addr) {
            cJSON *sld = cJSON_AddObjectToObject(opt, "serviceLayerData");
            snprintf(hex, sizeof hex, "%04x", e->pub_addr);
            ok = sld && cJSON_AddStringToObject(sld, "pubAddress", hex);
        }
        if (ok)
            ok = add_printed(root, "options", opt);
        else
            cJSON_Delete(opt);
    }
    if (ok)
        ok = add_modules(root, rec->attr, rec->attr_num);
    return print_free(root, ok);
}

int http_ble_mesh_join(const subdev_dev_if *rec, const char *type, const char *beacon_ver, cJSON **result)
{
    NEED(rec, "dev_if");
    NEED(type, "type");
    NEED(result, "result");
    return post_text(SUBDEV_API_MESH_JOIN, "2.0", http_ble_mesh_join_body(rec, type, beacon_ver), result);
}

int http_device_unbind_v41(const char *node_id)
{
    NEED(node_id, "node_id");
    return post_tree(SUBDEV_API_UNBIND, "4.1", one_member("nodeId", node_id), nullptr);
}

int http_device_reset_v10(const char *node_id)
{
    NEED(node_id, "node_id");
    return post_tree(SUBDEV_API_RESET, "1.0", one_member("nodeId", node_id), nullptr);
}

int http_sub_dev_list_v30(cJSON **result)
{
    NEED(result, "result");
    return post(SUBDEV_API_LIST, "3.0", nullptr, result);
}

int http_sub_dev_list_v20(cJSON **result)
{
    NEED(result, "result");
    return post(SUBDEV_API_LIST, "2.0", nullptr, result);
}

int http_dev_versions_update_v41(const char *sub_id, const char *sw_ver, uint8_t main_channel,
                                 const subdev_attr *attr, uint32_t attr_num, uint32_t dev_attr)
{
    NEED(sub_id, "sub_id");
    NEED(sw_ver, "sw_ver");
    if (attr_num > SUBDEV_ATTR_MAX || (attr_num && !attr))
        return -2;
    cJSON *root = one_member("subId", sub_id);
    cJSON *arr = root ? cJSON_AddArrayToObject(root, "versions") : nullptr;
    bool ok = arr != nullptr;
    for (uint32_t i = 0; ok && i < attr_num; i++) {
        cJSON *m = cJSON_CreateObject();
        ok = m && cJSON_AddItemToArray(arr, m) && cJSON_AddNumberToObject(m, "otaChannel", attr[i].tp) &&
             cJSON_AddStringToObject(m, "softVer", attr[i].ver);
    }
    if (ok) {
        cJSON *m = cJSON_CreateObject();
        ok = m && cJSON_AddItemToArray(arr, m) && cJSON_AddNumberToObject(m, "otaChannel", main_channel) &&
             cJSON_AddStringToObject(m, "softVer", sw_ver) && cJSON_AddNumberToObject(m, "devAttribute", dev_attr);
    }
    if (!ok) {
        cJSON_Delete(root);
        PR_ERR("Malloc Fail");
        return -3;
    }
    return post_tree(SUBDEV_API_VERSIONS, "4.1", root, nullptr);
}

int http_bind_authorize_get(const char *res_id, const char *res_type, const char *encrypted_data, cJSON **result)
{
    NEED(res_id, "resId");
    NEED(res_type, "resType");
    NEED(encrypted_data, "encryptedData");
    NEED(result, "result");
    cJSON *root = cJSON_CreateObject();
    cJSON *opt = nullptr;
    bool ok = root && cJSON_AddStringToObject(root, "resId", res_id) && cJSON_AddStringToObject(root, "resType", res_type) &&
              (opt = cJSON_AddObjectToObject(root, "options")) && cJSON_AddStringToObject(opt, "encryptedData", encrypted_data);
    if (!ok) {
        cJSON_Delete(root);
        PR_ERR("Malloc Fail");
        return -3;
    }
    return post_tree(SUBDEV_API_AUTHORIZE, "1.0", root, result);
}

int http_validate_dev_list_get(const char *data, cJSON **result)
{
    NEED(data, "data");
    NEED(result, "result");
    return post(SUBDEV_API_VALIDATE_LIST, "1.0", data, result);
}

int http_cache_mark_publish(const char *dev_id)
{
    NEED(dev_id, "devid");
    return post_tree(SUBDEV_API_CACHE_MARK, "1.0", one_member("devId", dev_id), nullptr);
}

int http_cache_dp_publish(const char *gw_id, const char *dev_id)
{
    NEED(gw_id, "devid");
    NEED(dev_id, "dev_id");
    cJSON *root = one_member("gwId", gw_id);
    if (root && !cJSON_AddStringToObject(root, "devId", dev_id)) {
        cJSON_Delete(root);
        root = nullptr;
    }
    cJSON *answer = nullptr;
    int r = post_tree(SUBDEV_API_CACHE_DP, "1.0", root, &answer);
    if (r == 0 && answer) {
        PR_WARN("velm %s Error", SUBDEV_API_CACHE_DP);
        r = -1;
    }
    cJSON_Delete(answer);
    return r;
}

int http_sub_info_fetch(const char *node_ids, cJSON **result)
{
    NEED(node_ids, "node_ids");
    NEED(result, "result");
    return post_tree(SUBDEV_API_INFO_FETCH, "1.0", one_member("nodeId", node_ids), result);
}

int http_subdev_meta_save(const char *body)
{
    if (!body)
        return -2;
    return post(SUBDEV_API_META_SAVE, "1.0", body, nullptr);
}

int http_shadow_properties_get(const char *body, cJSON **result)
{
    if (!body)
        return -2;
    return post(SUBDEV_API_SHADOW_GET, "1.0", body, result);
}
