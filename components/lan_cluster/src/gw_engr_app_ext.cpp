// The engineering LAN extension: the request-type table of command 34, the cluster's command 64,
// and the reports of both to the engineering LAN clients.
#include "gw_engr_app.h"

#include "app_agent_engr.h"
#include "gw_cntl.h"
#include "lan_cluster_base.h"
#include "lan_cluster_upper_cbs.h"
#include "pal_log.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <mutex>
#include <string.h>

namespace {

struct ext_slot {
    char name[GW_ENGR_APP_EXT_NAME_MAX + 1];
    GW_ENGR_APP_EXT_CB cb;
};

std::mutex s_mu;
ext_slot s_tab[GW_ENGR_APP_EXT_MAX];
int s_num;
std::atomic<GW_ENGR_APP_SEND_CB> s_send{nullptr};
std::atomic<GW_ENGR_LAN_JOIN_CB> s_join{nullptr};

#define STATE_QUERY "eng_lan_cluster_get_state"
#define STATE_QUERY_CMP 18 // the request name is compared on its first 18 characters

int report(uint32_t frame, const char *text)
{
    if (!text)
        return -2;
    GW_ENGR_APP_SEND_CB cb = s_send.load();
    uint32_t len = (uint32_t)strlen(text);
    return cb ? cb(frame, text, len) : engr_lan_data_report_cb(frame, 0, text, len);
}

int ext34(const char *text, const char **err) { return engr_lan_ext_cmd34_handle(text, err); }
int ext64(const char *text, const char **err) { return engr_lan_ext_cmd64_handle(text, err); }

int state_query(const char **err)
{
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    if (lan_cluster_base_master_get(&role, nullptr) != 0) {
        *err = "lan get state error";
        return -1;
    }
    const char *text = nullptr;
    if (role == LAN_CLUSTER_ROLE_MASTER)
        text = "{\"reqType\":\"eng_lan_cluster_state_report\",\"data\":{\"state\":\"master\"}}";
    else if (role == LAN_CLUSTER_ROLE_NORMAL)
        text = "{\"reqType\":\"eng_lan_cluster_state_report\",\"data\":{\"state\":\"normal\"}}";
    if (!text) {
        *err = "lan get state invalid";
        return -1;
    }
    if (engr_sdk_lan_ext_cmd_report(text) != 0) {
        *err = "lan ext cmd report failed";
        return -1;
    }
    return 0;
}

} // namespace

int engr_sdk_lan_ext_cmd_init(void)
{
    // A second start of engineering mode finds the agent running: its two entries are replaced,
    // not added again.
    engr_lan_pro_cntl_unregister_cb(FRM_LAN_EXT_STREAM_ENGR);
    engr_lan_pro_cntl_unregister_cb(FRM_LAN_EXTRA_PROTOCOL_ENGR);
    int r = engr_lan_pro_cntl_register_cb(FRM_LAN_EXT_STREAM_ENGR, ext64);
    if (r != 0)
        PR_ERR("engr_lan_pro_cntl_register_cb FRM_LAN_EXT_STREAM_ENGR fail:%d", r);
    r = engr_lan_pro_cntl_register_cb(FRM_LAN_EXTRA_PROTOCOL_ENGR, ext34);
    if (r != 0)
        PR_ERR("engr_lan_pro_cntl_register_cb FRM_LAN_EXTRA_PROTOCOL_ENGR fail:%d", r);
    return r;
}

int kora_iot_engr_reg_extra_lan(const char *name, GW_ENGR_APP_EXT_CB handler)
{
    if (!name || !*name || !handler)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    if (s_num >= GW_ENGR_APP_EXT_MAX) {
        PR_ERR("cannot register cbs. reach max %d", GW_ENGR_APP_EXT_MAX);
        return -2;
    }
    memset(&s_tab[s_num], 0, sizeof s_tab[s_num]);
    strncpy(s_tab[s_num].name, name, GW_ENGR_APP_EXT_NAME_MAX);
    s_tab[s_num].cb = handler;
    s_num++;
    PR_DEBUG("req_type:%s handler-cnt:%d", name, s_num);
    return 0;
}

GW_ENGR_APP_EXT_CB gw_engr_app_ext_reqtype_find(const char *name)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> g(s_mu);
    for (int i = 0; i < s_num; i++)
        if (strncmp(s_tab[i].name, name, GW_ENGR_APP_EXT_NAME_MAX + 1) == 0)
            return s_tab[i].cb;
    return nullptr;
}

int gw_engr_app_ext_data_report(const char *text)
{
    PR_DEBUG("data:%s", text ? text : "");
    return report(FRM_LAN_EXTRA_PROTOCOL_ENGR, text);
}

int engr_sdk_lan_ext_cmd_report(const char *text)
{
    PR_DEBUG("engr_sdk_lan_ext_cmd_report data:%s", text ? text : "");
    return report(FRM_LAN_EXT_STREAM_ENGR, text);
}

int engr_lan_ext_cmd34_handle(const char *text, const char **err)
{
    const char *dummy = nullptr;
    if (!err)
        err = &dummy;
    *err = nullptr;
    PR_DEBUG("Rev FRM_LAN_EXT_STREAM_ENGR CMD %s", text ? text : "");
    cJSON *t = text ? cJSON_Parse(text) : nullptr;
    if (!t) {
        PR_ERR("Json err");
        *err = "data format error";
        return -8;
    }
    cJSON *data = cJSON_GetObjectItem(t, "data");
    cJSON *rt = data ? cJSON_GetObjectItem(data, "reqType") : nullptr;
    int r = 0;
    if (!data) {
        *err = "json data error";
        r = -8;
    } else if (!cJSON_IsString(rt) || !rt->valuestring[0]) {
        *err = "json reqType error";
        r = -8;
    } else {
        GW_ENGR_APP_EXT_CB cb = gw_engr_app_ext_reqtype_find(rt->valuestring);
        if (!cb) {
            PR_ERR("reqType is not register:%s", rt->valuestring);
            *err = "reqType is not register";
            r = -4;
        } else if ((r = cb(text)) != 0) {
            PR_ERR("engr lan ext cmd return failed:%s", rt->valuestring);
            *err = "engr lan ext cmd return failed";
        }
    }
    cJSON_Delete(t);
    return r;
}

int engr_lan_ext_cmd64_handle(const char *text, const char **err)
{
    const char *dummy = nullptr;
    if (!err)
        err = &dummy;
    *err = nullptr;
    PR_DEBUG("Rev FRM_LAN_EXT_STREAM_ENGR CMD %s", text ? text : "");
    cJSON *t = text ? cJSON_Parse(text) : nullptr;
    if (!t) {
        *err = "data format error";
        return -8;
    }
    cJSON *rt = cJSON_GetObjectItem(t, "reqType");
    cJSON *data = cJSON_GetObjectItem(t, "data");
    int r;
    GW_ENGR_LAN_JOIN_CB join = s_join.load();
    if (!cJSON_IsString(rt) || !rt->valuestring[0]) {
        *err = "json data error";
        r = -8;
    } else if (!strcmp(rt->valuestring, "eng_lan_join") && join && get_gw_cntl()->gw_wsm.stat == 2) {
        // Admissions change which gateways the cluster trusts: only a tool that talks under the
        // gateway's local key may hand them over.
        join(data);
        r = 0;
    } else if (!strcmp(rt->valuestring, "eng_add_lan_scene")) {
        lan_cluster_upper_cbs up = lan_cluster_upper_cbs_get();
        r = up.linkage_sync_check ? up.linkage_sync_check(1, data, err) : LAN_CLUSTER_UPPER_NOT_READY;
    } else if (!strncmp(rt->valuestring, STATE_QUERY, STATE_QUERY_CMP)) {
        r = state_query(err);
    } else {
        PR_ERR("reqType is not support:%s", rt->valuestring);
        *err = "reqType is not support";
        r = -4;
    }
    cJSON_Delete(t);
    return r;
}

void gw_engr_app_set_clients_sender(GW_ENGR_APP_SEND_CB cb) { s_send = cb; }

void gw_engr_app_set_lan_join(GW_ENGR_LAN_JOIN_CB cb) { s_join = cb; }
