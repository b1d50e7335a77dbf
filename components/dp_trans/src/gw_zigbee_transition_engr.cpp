// The Zigbee transition's engineering requests on the LAN (a translation file sent by the installer's
// tool, the engine version, product-id pairs) and the refresh of a device's file on a schema change.
// Files and pairs from the tool carry no cloud HMAC: they are taken only in engineering mode.
#include "gw_zigbee_transition.h"

#include "dp_eng_pid_table.h"
#include "gw_engr_app.h"
#include "gw_matter_engine.h"
#include "gw_matter_trans_file_mana.h"
#include "kora_engr_api.h"
#include "kora_lan_engr.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#define ENGR_REQ_FILE "engr_lua_dev_file_download"
#define ENGR_REQ_ABILITY "engr_get_lua_ability"
#define ENGR_REQ_PID_TABLE "engr_trd_pid_table"
#define ENGR_ABILITY_BUF 128

namespace {

// The request's tree and its "data" with a "reqType": 0, -8 not JSON, -1 a member missing.
int request_open(const char *text, cJSON **root, const cJSON **data, const char **req)
{
    *root = text ? cJSON_Parse(text) : nullptr;
    if (!*root) {
        PR_ERR("lua_file json init fail.");
        return -8;
    }
    *data = cJSON_GetObjectItemCaseSensitive(*root, "data");
    if (!cJSON_IsObject(*data)) {
        PR_ERR("Get data from json failed.");
        return -1;
    }
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(*data, "reqType");
    if (!cJSON_IsString(r) || !r->valuestring) {
        PR_ERR("Get reqType from json failed.");
        return -1;
    }
    *req = r->valuestring;
    return 0;
}

bool engr_only(const char *what)
{
    if (gw_mgr_get_engr_mode() == 1)
        return true;
    PR_ERR("dp_engine %s refused: not in engineering mode", what);
    return false;
}

int lua_file_handler(const char *text)
{
    cJSON *root = nullptr;
    const cJSON *data = nullptr;
    const char *req = nullptr;
    int r = request_open(text, &root, &data, &req);
    if (r != 0) {
        cJSON_Delete(root);
        return r;
    }
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(data, "fileName");
    const cJSON *size = cJSON_GetObjectItemCaseSensitive(data, "fileSize");
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(data, "luaFileData");
    char *kp = nullptr, *ver = nullptr;
    if (!cJSON_IsString(name) || !name->valuestring) {
        PR_ERR("Get fileName from json failed.");
        r = -1;
    } else if (!cJSON_IsNumber(size)) {
        PR_ERR("Get fileSize from json failed.");
        r = -1;
    } else {
        PR_NOTICE("engr_mode get trans info: reqType[%s] file_name[%s] file_size[%d].", req, name->valuestring,
                  size->valueint);
        if (!cJSON_IsString(body) || !body->valuestring) {
            PR_ERR("Get luaFileData from json failed.");
            r = -1;
        } else if (!engr_only("engineering file")) {
            r = -1;
        } else if (gw_matter_trans_file_name_check(name->valuestring, &kp, &ver, TRANS_FILE_PRO_ZIGBEE) != 0) {
            PR_ERR("file name format error, %s, %d.", name->valuestring, TRANS_FILE_PRO_ZIGBEE);
            r = -1;
        } else {
            uint32_t n = (uint32_t)strlen(body->valuestring);
            PR_NOTICE("engr_mode get trans_file real_file_size:%d", (int)n);
            kora_matter_trans_file_storage(name->valuestring, (const uint8_t *)body->valuestring, n);
            gw_matter_trans_file_add(name->valuestring, TRANS_FILE_PRO_ZIGBEE);
        }
    }
    pal_free(kp);
    pal_free(ver);
    cJSON_Delete(root);
    return r;
}

int get_lua_enginer_ver_handler(const char *text)
{
    cJSON *root = nullptr;
    const cJSON *data = nullptr;
    const char *req = nullptr;
    int r = request_open(text, &root, &data, &req);
    if (r == 0 && strcmp(req, ENGR_REQ_ABILITY) != 0) {
        PR_ERR("request lua_eng_ver fail, reqType error, %s.", req);
        r = -1;
    }
    if (r == 0) {
        char out[ENGR_ABILITY_BUF];
        snprintf(out, sizeof out, "{\"data\":{\"reqType\":\"engr_lua_ability\",\"engineVer\":\"%s\"}}",
                 DP_ENGINE_VERSION);
        r = gw_engr_app_ext_data_report(out);
        if (r != 0)
            PR_ERR("Report lua enginer version fail, %d", r);
    }
    cJSON_Delete(root);
    return r;
}

int trd_pid_table_handler(const char *text)
{
    PR_NOTICE("hello download pid_table");
    cJSON *root = nullptr;
    const cJSON *data = nullptr;
    const char *req = nullptr;
    int r = request_open(text, &root, &data, &req);
    if (r != 0) {
        cJSON_Delete(root);
        return r;
    }
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(data, "pidTable");
    if (!cJSON_IsArray(t)) {
        PR_ERR("pid_table format error.");
        cJSON_Delete(root);
        return -1;
    }
    if (!engr_only("engineering pid table")) {
        cJSON_Delete(root);
        return -1;
    }
    int n = cJSON_GetArraySize(t);
    PR_NOTICE("pid_table num:%d.", n);
    for (int i = 0; i < n; i++) {
        const cJSON *e = cJSON_GetArrayItem(t, i);
        if (!e) {
            PR_ERR("qx_cJSON_GetArrayItem error.");
            break;
        }
        const cJSON *k = cJSON_GetObjectItemCaseSensitive(e, "pidKey");
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(e, "pid");
        if (!cJSON_IsString(k) || !k->valuestring) {
            PR_ERR("Get pid_key from json failed.");
            break;
        }
        if (!cJSON_IsString(p) || !p->valuestring) {
            PR_ERR("Get pid from json failed.");
            break;
        }
        PR_NOTICE("%s:%s", k->valuestring, p->valuestring);
        dp_eng_pid_table_add(k->valuestring, p->valuestring);
    }
    cJSON_Delete(root);
    return 0;
}

void sub_device_pid_upgrade_cb(const char *dev_id)
{
    PR_DEBUG("__sub_device_pid_upgrade_callback");
    char key[DP_ENGINE_FILE_KEY_LEN], name[64] = {0};
    int found = 0;
    if (dp_engine_file_key_get(dev_id, TRANS_FILE_PRO_ZIGBEE, sizeof key, key, &found) != 0) {
        PR_NOTICE("dp_engine local trans_file not exist, %s", key);
        gw_matter_trans_file_cloud_get(dev_id, nullptr, name, sizeof name, TRANS_FILE_PRO_ZIGBEE);
        return;
    }
    char ver[TRANS_FILE_VER_LEN] = {0};
    if (gw_matter_trans_file_ver_get(key, ver) != 0) {
        PR_ERR("dp_engine upgrade file_key:%s fail.", key);
        return;
    }
    gw_matter_trans_file_cloud_get(dev_id, ver, name, sizeof name, TRANS_FILE_PRO_ZIGBEE);
}

} // namespace

int gw_zigbee_transition_lan_api_reg(void)
{
    int r = kora_iot_engr_reg_extra_lan(ENGR_REQ_FILE, lua_file_handler);
    if (r != 0) {
        PR_ERR("register lua_file_handler fail, %d.", r);
        return r;
    }
    r = kora_iot_engr_reg_extra_lan(ENGR_REQ_ABILITY, get_lua_enginer_ver_handler);
    if (r != 0) {
        PR_ERR("register get_lua_enginer_ver_handler fail, %d.", r);
        return r;
    }
    r = kora_iot_engr_reg_extra_lan(ENGR_REQ_PID_TABLE, trd_pid_table_handler);
    if (r != 0) {
        PR_ERR("register trd_pid_table_handler fail, %d.", r);
        return r;
    }
    PR_NOTICE("register lan ext api success.");
    return 0;
}

int gw_zigbee_transition_engr_reg(void)
{
    engr_gw_process_cb_register(gw_zigbee_transition_engr_process_cb);
    gw_zigbee_transition_lan_api_reg();
    kora_iot_reg_subdev_schema_upd_cb(sub_device_pid_upgrade_cb);
    return 0;
}
