// The master's node report: a node set from the topology, reported 10 to 19 s after it changed,
// retried three times 10 s apart, then acknowledged from the stored keys.
#include "lan_master_node_report.h"

#include "base_event.h"
#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "gw_engr_app.h"
#include "lan_cluster_base.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"
#include "thread_pool_temp.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <string.h>
#include <string>
#include <vector>

namespace {


struct report_mag {
    int inited;
    MUTEX_HANDLE mutex;
    GW_THREAD_POOL_HDL_S *thr_hdl;
    GW_TM_MSG_S *tmm_report;
    GW_THREAD_POOL_TEMP_HDL_S *temp;
    std::atomic<uint8_t> cur_state;
    GW_EZ_SET_ID set_node_info;
    GW_EZ_SET_ID set_node_info_doing;
    uint32_t retry;
    std::atomic<int> suspend_report;
    std::atomic<int> online;
    std::atomic<LAN_NODE_ACK_CB> ack_cb;
};
report_mag s_report_mag;
std::atomic<LAN_CLUSTER_LK_HOOK> s_lk_cb{nullptr};

void start_timer(uint32_t ms)
{
    int r = s_report_mag.tmm_report ? gw_thread_pool_start_tm_msg(s_report_mag.thr_hdl, s_report_mag.tmm_report, ms, 0)
                                    : -1;
    if (r != 0)
        PR_ERR("gw_thread_pool_start_tm_msg error %d", r);
}

bool id_ok(const char *id) { return lan_cluster_id_valid(id) != 0; }

int collect_id(void *user, const char *text)
{
    ((std::vector<std::string> *)user)->push_back(text);
    return 0;
}

int node_ack(const cJSON *ack)
{
    const cJSON *succ = cJSON_GetObjectItem(ack, "success");
    const cJSON *map = cJSON_GetObjectItem(ack, "keyMap");
    if (!succ || !map) {
        PR_ERR("__node_ack data format error, no item");
        return -9;
    }
    if (!cJSON_IsArray(succ) || !cJSON_IsObject(map)) {
        PR_ERR("__node_ack data format error. item format is invalid");
        return -9;
    }
    const cJSON *fail = cJSON_GetObjectItem(ack, "fail");
    int ns = cJSON_GetArraySize(succ), nf = cJSON_IsArray(fail) ? cJSON_GetArraySize(fail) : 0;
    std::vector<lan_cluster_lk_node> v((size_t)(ns + nf));
    uint32_t n = 0;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, succ)
    {
        if (!cJSON_IsString(it) || !id_ok(it->valuestring))
            continue;
        lan_cluster_lk_node &r = v[n++];
        snprintf(r.id, sizeof r.id, "%s", it->valuestring);
        const cJSON *k = cJSON_GetObjectItemCaseSensitive(map, it->valuestring);
        if (cJSON_IsString(k))
            snprintf(r.local_key, sizeof r.local_key, "%s", k->valuestring);
        r.ok = 1;
    }
    uint32_t accepted = n;
    if (nf)
        cJSON_ArrayForEach(it, fail)
        {
            if (!cJSON_IsString(it) || !id_ok(it->valuestring))
                continue;
            lan_cluster_lk_node &r = v[n++];
            snprintf(r.id, sizeof r.id, "%s", it->valuestring);
            r.ok = 0;
        }
    if (accepted) {
        int r = lan_cluster_save_local_key(v.data(), accepted);
        if (r != 0)
            PR_ERR("lan_cluster_save_local_key error %d", r);
    }
    LAN_NODE_ACK_CB cb = s_report_mag.ack_cb.load();
    if (cb)
        cb(v.data(), n, accepted);
    for (auto &r : v)
        memset(r.local_key, 0, sizeof r.local_key);
    return 0;
}

int ack_from_stored_keys(void)
{
    std::vector<std::string> ids;
    pal_mutex_lock(s_report_mag.mutex);
    if (s_report_mag.set_node_info_doing)
        gw_ez_set_foreach(s_report_mag.set_node_info_doing, collect_id, &ids);
    pal_mutex_unlock(s_report_mag.mutex);
    if (ids.empty()) {
        PR_DEBUG("no node doing");
        return 0;
    }
    std::vector<lan_cluster_lk_node> v(ids.size());
    lan_cluster_lk_collector c = {v.data(), 0, (uint32_t)v.size()};
    for (const std::string &id : ids)
        __load_node_local_key_cb(&c, id.c_str());
    LAN_NODE_ACK_CB cb = s_report_mag.ack_cb.load();
    if (c.cnt && cb)
        cb(v.data(), c.cnt, c.cnt);
    for (auto &r : v)
        memset(r.local_key, 0, sizeof r.local_key);
    return 0;
}

void retry_step(int code)
{
    if (s_report_mag.retry < LAN_NODE_REPORT_RETRY_MAX) {
        PR_INFO("report or ack error %d. try again", code);
        start_timer(10000);
        s_report_mag.retry++;
        return;
    }
    PR_ERR("report or ack error %d. not try", code);
    int r = ack_from_stored_keys();
    if (r != 0)
        PR_ERR("__try_load_lan_cluster_local_key error %d", r);
}

int report_job(void)
{
    pal_mutex_lock(s_report_mag.mutex);
    if (s_report_mag.set_node_info) {
        if (s_report_mag.set_node_info_doing)
            gw_ez_set_destroy(s_report_mag.set_node_info_doing);
        s_report_mag.set_node_info_doing = s_report_mag.set_node_info;
        s_report_mag.set_node_info = nullptr;
    }
    GW_EZ_SET_ID doing = nullptr;
    if (s_report_mag.set_node_info_doing)
        gw_ez_set_copy(s_report_mag.set_node_info_doing, &doing);
    pal_mutex_unlock(s_report_mag.mutex);
    if (!doing) {
        PR_ERR("s_report_mag.set_node_info_doing is NULL.");
        return -6;
    }
    int r = 0;
    char *req = nullptr;
    cJSON *result = nullptr;
    if (!mqc_get_conn_stat()) {
        PR_ERR("mqtt is not conn.");
        r = -5;
    } else if ((r = lan_master_node_report_request(doing, get_gw_dev_id(), &req)) != 0) {
        PR_ERR("Malloc err.");
    } else if ((r = http_gw_lan_node_report(req, (uint32_t)strlen(req), &result)) != 0) {
        PR_ERR("call %s return %d", "http_gw_lan_node_report(devIds_json_str, len_cap, &result_json)", r);
    } else if (!result) {
        PR_ERR("http_gw_lan_node_report result_json is empty.");
        r = -9;
    } else if ((r = node_ack(result)) != 0) {
        PR_ERR("call %s return %d", "__node_ack(result_json)", r);
    }
    pal_free(req);
    cJSON_Delete(result);
    gw_ez_set_destroy(doing);
    if (r == 0)
        s_report_mag.suspend_report = 0;
    return r;
}

int run_and_retry(void)
{
    int r = report_job();
    if (r != 0)
        retry_step(r);
    return r;
}

void job(GW_THREAD_POOL_TEMP_HDL_S *, void *) { run_and_retry(); }

void tmm_proc_report(GW_TM_MSG_S *)
{
    if (s_report_mag.cur_state == LAN_CLUSTER_ROLE_MASTER || s_report_mag.suspend_report) {
        if (s_report_mag.temp)
            gw_thread_pool_temp_add(s_report_mag.temp, job, nullptr);
    } else {
        PR_DEBUG("s_report_mag.cur_state %d.", s_report_mag.cur_state.load());
    }
}

void on_state(uint8_t role, const lan_cluster_node *) { s_report_mag.cur_state = role; }

int on_suspend(void *data)
{
    int v = data ? *(const int *)data : 0;
    PR_DEBUG("lan cls suspend %d  my st %d", v, s_report_mag.cur_state.load());
    if (v && s_report_mag.cur_state == LAN_CLUSTER_ROLE_MASTER) {
        s_report_mag.suspend_report = 1;
        GW_EZ_SET_ID empty = nullptr;
        if (gw_ez_set_create(&empty) == 0) {
            lan_node_change(empty);
            gw_ez_set_destroy(empty);
        }
    }
    return 0;
}

int lan_join(const cJSON *data) { return report_node_ack(data); }

} // namespace

int lan_master_node_report_init(void)
{
    if (s_report_mag.inited)
        return 0;
    int r = s_report_mag.mutex ? 0 : pal_mutex_create_init(&s_report_mag.mutex);
    if (r != 0) {
        PR_ERR("call %s return %d", "kora_hal_mutex_create_init(&s_report_mag.mutex)", r);
        PR_ERR("call %s return %d", "__node_report_init()", r);
        return r;
    }
    static const GW_THREAD_POOL_REQ_S req = {"lan_dev"};
    if (!s_report_mag.thr_hdl)
        r = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &s_report_mag.thr_hdl);
    if (r == 0 && !s_report_mag.tmm_report)
        r = gw_thread_pool_cr_tm_msg_hand(s_report_mag.thr_hdl, tmm_proc_report, nullptr, &s_report_mag.tmm_report);
    if (r != 0) {
        PR_ERR("call %s return %d",
               "gw_thread_pool_cr_tm_msg_hand(s_report_mag.thr_hdl, __tmm_proc_report,NULL,&s_report_mag.tmm_report)",
               r);
        PR_ERR("call %s return %d", "__node_report_init()", r);
        return r;
    }
    if (!s_report_mag.temp && gw_thread_pool_temp_get(&s_report_mag.temp) != 0)
        return -1;
    lan_cluster_base_reg_state_cb(on_state);
    static bool subscribed = false;
    if (!subscribed) {
        subscribed = true;
        qx_subscribe_event("gw.lan.cls.sp", "lan m", on_suspend, SUBSCRIBE_TYPE_NORMAL);
    }
    gw_engr_app_set_lan_join(lan_join);
    s_report_mag.inited = 1;
    return 0;
}

void lan_master_node_report_reg_ack_cb(LAN_NODE_ACK_CB cb) { s_report_mag.ack_cb = cb; }

void lan_node_change(GW_EZ_SET_ID set)
{
    if (!s_report_mag.inited || !set)
        return;
    uint32_t num = 0;
    gw_ez_set_get_num(set, &num);
    PR_DEBUG("lan_node_change list num %u", num);
    GW_EZ_SET_ID copy = nullptr;
    if (gw_ez_set_copy(set, &copy) != 0)
        return;
    pal_mutex_lock(s_report_mag.mutex);
    if (s_report_mag.set_node_info)
        gw_ez_set_destroy(s_report_mag.set_node_info);
    s_report_mag.set_node_info = copy;
    s_report_mag.retry = 0;
    pal_mutex_unlock(s_report_mag.mutex);
    start_timer(10000 + 1000 * uni_random_range(10));
}

int report_node_ack(const cJSON *ack)
{
    if (!ack) {
        PR_ERR("report_node_ack, param is null");
        return -2;
    }
    PR_INFO("report_node_ack");
    return node_ack(ack);
}

void lan_master_node_report_on_mqtt_online(int online)
{
    PR_DEBUG("lan_scene_linkage_on_mqtt_online %d", online);
    if (online && !s_report_mag.online &&
        (s_report_mag.cur_state == LAN_CLUSTER_ROLE_MASTER || s_report_mag.suspend_report))
        start_timer(20000 + 1000 * uni_random_range(20));
    s_report_mag.online = online ? 1 : 0;
}

void reg_get_localkey_cb(LAN_CLUSTER_LK_HOOK cb)
{
    PR_DEBUG("reg_get_localkey_cb %p", (void *)cb);
    s_lk_cb = cb;
    lan_cluster_local_key_hook_set(cb);
}

int http_gw_lan_node_report(const char *json, uint32_t len, cJSON **result)
{
    if (!json || !len || !result)
        return -2;
    return gw_cloud_gw_post(LAN_NODE_REPORT_API, LAN_NODE_REPORT_VER, json, result);
}

int lan_master_node_report_request(GW_EZ_SET_ID set, const char *own_id, char **out)
{
    if (!set || !out)
        return -2;
    std::vector<std::string> ids;
    gw_ez_set_foreach(set, collect_id, &ids);
    std::string t = "{\"devIds\": [";
    size_t n = 0;
    for (const std::string &id : ids) {
        if ((own_id && id == own_id) || !id_ok(id.c_str()))
            continue;
        t += std::string(n++ ? "," : "") + "\"" + id + "\"";
    }
    t += "]}";
    PR_DEBUG("node report node_num %u.", (unsigned)n);
    char *s = (char *)pal_malloc(t.size() + 1);
    if (!s)
        return -3;
    memcpy(s, t.c_str(), t.size() + 1);
    *out = s;
    return 0;
}

int lan_master_node_report_run(void) { return run_and_retry(); }

void lan_master_node_report_deinit(void)
{
    if (!s_report_mag.inited)
        return;
    gw_thread_pool_stop_tm_msg(s_report_mag.thr_hdl, s_report_mag.tmm_report);
    pal_mutex_lock(s_report_mag.mutex);
    if (s_report_mag.set_node_info)
        gw_ez_set_destroy(s_report_mag.set_node_info);
    if (s_report_mag.set_node_info_doing)
        gw_ez_set_destroy(s_report_mag.set_node_info_doing);
    s_report_mag.set_node_info = s_report_mag.set_node_info_doing = nullptr;
    s_report_mag.retry = 0;
    s_report_mag.suspend_report = 0;
    s_report_mag.cur_state = 0;
    s_report_mag.online = 0;
    s_report_mag.inited = 0;
    pal_mutex_unlock(s_report_mag.mutex);
    gw_engr_app_set_lan_join(nullptr);
}
