// Matter devices: local bind of topology placeholders, relation confirmation with the cloud.
#include "subdev_matter.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_com_topo.h"
#include "subdev_core.h"
#include "subdev_http.h"
#include "subdev_sto_rcd.h"
#include "thread_pool.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

#define API_RELATION "vesta.device.relation.update.for.matter"
#define API_NONE_GW_LIST "vesta.matter.none.gateway.node.list"
#define RELATION_TRY_MAX 3
#define SCHEMA_WAIT_TRIES 10
#define SCHEMA_WAIT_MS 200

struct matter_state {
    std::atomic<int> inited{0};
    std::mutex mu;
    std::map<std::string, uint32_t> attr; // reset attribute per device id
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    GW_TM_MSG_S *tm = nullptr;
};
matter_state s_mt;

template <size_t N> void take(char (&dst)[N], const cJSON *obj, const char *name, size_t max)
{
    const cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v))
        return;
    memset(dst, 0, N);
    size_t cap = max < N - 1 ? max : N - 1;
    memcpy(dst, v->valuestring, strnlen(v->valuestring, cap));
}

void publish_relabind(const char *id, int bind_type, int attr)
{
    subdev_matter_relabind_evt ev = {id, bind_type, attr};
    PR_NOTICE("qx_publish_event MATTER_RELABIND_EVENT");
    int r = qx_publish_event(MATTER_RELABIND_EVENT, &ev);
    if (r != 0)
        PR_ERR("qx_publish_event MATTER_RELABIND_EVENT Error, %d", r);
}

int start_tm(uint32_t ms)
{
    if (!s_mt.thr || !s_mt.tm)
        return -1;
    return gw_thread_pool_start_tm_msg(s_mt.thr, s_mt.tm, ms, 0);
}

int sync_to_local(const char *cid, const char *schema, const cJSON *elem)
{
    subdev_node *n = nullptr;
    if (!cid || !schema || subdev_core_find_node(cid, &n) != 0) {
        PR_ERR("device id:%s not found.", cid ? cid : "");
        return -6;
    }
    subdev_dev_if *r = &n->rec;
    r->bind = 1;
    r->tp = SUBDEV_MATTER_TP;
    const subdev_hb_ops *hb = subdev_base_get_hb_ops();
    if (hb && hb->online_set)
        hb->online_set(cid, 1);
    take(r->s_id, elem, "schemaId", 16);
    const cJSON *ab = cJSON_GetObjectItem(elem, "ability");
    if (cJSON_IsNumber(ab))
        r->abi = (uint32_t)ab->valuedouble;
    else
        PR_NOTICE("not find ability!");
    const cJSON *vid = cJSON_GetObjectItem(elem, "devId");
    if (cJSON_IsString(vid)) {
        take(r->v_id, elem, "devId", 25);
        PR_NOTICE("virt_id:%s.", r->v_id);
    } else {
        PR_NOTICE("devId not exist.");
    }
    take(r->pk, elem, "pid", 16);
    const cJSON *ota = cJSON_GetObjectItem(elem, "otaChannel");
    if (cJSON_IsNumber(ota)) {
        r->tp = (uint8_t)ota->valueint;
        PR_NOTICE("otaChannel:%d.", ota->valueint);
    }
    PR_NOTICE("schema_id: %s.", r->s_id);
    PR_NOTICE("cid: %s.", cid);
    PR_NOTICE("ability: 0x%x.", r->abi);
    PR_NOTICE("product_key:%s.", r->pk);
    int e = gw_bind_device_with_schema(n, schema);
    if (e != 0) {
        PR_ERR("bind dev err:%d", e);
        r->bind = 0;
        return e;
    }
    // The schema is stored by the bind; a store that lags is waited for a little.
    for (int i = 0; i < SCHEMA_WAIT_TRIES; i++) {
        char *t = nullptr;
        e = subdev_sto_schema_read(r->s_id, &t);
        pal_free(t);
        if (e == 0)
            return 0;
        pal_system_sleep(SCHEMA_WAIT_MS);
    }
    return e;
}

int cache_del(const char *dev_id, int tp)
{
    (void)tp;
    subdev_matter_unbind_evt ev = {dev_id};
    PR_NOTICE("qx_publish_event MATTER_TPUNBIND_EVENT");
    qx_publish_event(MATTER_TPUNBIND_EVENT, &ev);
    return 0;
}

int topo_notify(const char *dev_id, const int *reset_attr, int mode)
{
    if (mode == 1) {
        {
            std::lock_guard<std::mutex> g(s_mt.mu);
            s_mt.attr[dev_id] = reset_attr ? (uint32_t)*reset_attr : 0;
        }
        start_tm(5000);
    } else if (mode == 2) {
        subdev_com_topo_flag_set(dev_id, 0);
        publish_relabind(dev_id, 3, reset_attr ? *reset_attr : 0);
    } else {
        PR_ERR("unknow type:%d", mode);
    }
    return 0;
}

void relation_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    subdev_matter_relation_run();
}

void relation_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    subdev_base_temp_run(relation_job, nullptr);
}

void count_try(const std::string &id)
{
    uint8_t c = 0;
    if (subdev_com_topo_relation_get(id.c_str(), &c) == 0 && c <= 2)
        subdev_com_topo_relation_inc(id.c_str());
}

uint32_t restart(uint32_t ms)
{
    start_tm(ms);
    return ms;
}

} // namespace

int subdev_matter_init(void)
{
    if (s_mt.inited)
        return 0;
    subdev_com_topo_cbs cbs = {nullptr, sync_to_local, cache_del, topo_notify, nullptr};
    subdev_com_topo_reg_cbs(SUBDEV_TOPO_TP_MATTER, &cbs);
    s_mt.thr = subdev_base_get_thread();
    if (!s_mt.thr)
        return -1;
    int r = gw_thread_pool_cr_tm_msg_hand(s_mt.thr, relation_tm_cb, nullptr, &s_mt.tm);
    if (r != 0)
        return r;
    s_mt.inited = 1;
    return 0;
}

void subdev_matter_deinit(void)
{
    if (s_mt.thr && s_mt.tm)
        gw_thread_pool_release_tm_msg(s_mt.thr, s_mt.tm);
    s_mt.tm = nullptr;
    s_mt.thr = nullptr;
    std::lock_guard<std::mutex> g(s_mt.mu);
    s_mt.attr.clear();
    s_mt.inited = 0;
}

int subdev_matter_add_devs(const cJSON *obj, int auto_val)
{
    if (!obj) {
        PR_ERR("invaild params");
        return -2;
    }
    int r = subdev_matter_init();
    if (r != 0) {
        PR_ERR("subdev matter init failed:%d.", r);
        return r;
    }
    const cJSON *ids = cJSON_GetObjectItem(obj, "nodeIds");
    if (!ids) {
        PR_ERR("json parse err");
        return -9;
    }
    if (!cJSON_IsArray(ids) || cJSON_GetArraySize(ids) == 0) {
        PR_ERR("arr null");
        return -9;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return 0;
    cJSON *data = nullptr;
    cJSON *arr = nullptr;
    if (!cJSON_AddStringToObject(root, "type", "add") || !cJSON_AddNumberToObject(root, "auto", auto_val & 0xff) ||
        !(data = cJSON_AddObjectToObject(root, "data"))) {
        PR_ERR("json create err");
        cJSON_Delete(root);
        return -7;
    }
    arr = cJSON_Duplicate(ids, 1);
    if (!arr || !cJSON_AddItemToObject(data, "nodeIds", arr)) {
        PR_ERR("array create err");
        cJSON_Delete(arr);
        cJSON_Delete(root);
        return -7;
    }
    char *t = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!t)
        return -7;
    PR_NOTICE("json str:%s.", t);
    r = com_topo_upd(t, (uint32_t)strlen(t));
    cJSON_free(t);
    return r;
}

int subdev_matter_get_node_list(const char *node_ids, cJSON **result)
{
    if (!node_ids || !result)
        return -2;
    cJSON *ids = cJSON_Parse(node_ids);
    cJSON *body = cJSON_CreateObject();
    if (!ids || !body || !cJSON_AddItemToObject(body, "nodeIds", ids)) {
        cJSON_Delete(ids);
        cJSON_Delete(body);
        return -2;
    }
    char *t = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    if (!t)
        return -3;
    int r = subdev_http_post(API_NONE_GW_LIST, "1.0", t, result);
    cJSON_free(t);
    return r;
}

int subdev_matter_bind_result(const char *dev_id, int result) { return subdev_com_topo_bind_result(dev_id, result); }

uint32_t subdev_matter_relation_run(void)
{
    if (!(get_gw_nw_status() == GW_NW_STAT_CLOUD && get_gw_active_stat() == 2))
        return restart(1000);
    std::vector<std::string> ids;
    subdev_node *cur = nullptr;
    while (ids.size() < 10) {
        subdev_node *n = subdev_core_iter_bind_node(&cur);
        if (!n)
            break;
        int32_t f = 0;
        if (subdev_com_topo_flag_get(n->rec.id, &f) != 0 || f != 0)
            ids.emplace_back(n->rec.id);
    }
    if (ids.empty()) {
        PR_NOTICE("dev_nums is zero,stop");
        return 0;
    }
    std::vector<std::string> sent;
    cJSON *arr = cJSON_CreateArray();
    for (const std::string &id : ids) {
        uint8_t cnt = 0, av = 0;
        if (subdev_com_topo_relation_get(id.c_str(), &cnt) != 0 || subdev_com_topo_auto_get(id.c_str(), &av) != 0)
            continue;
        if (cnt >= RELATION_TRY_MAX) {
            PR_NOTICE("dev_if.id:%s,try 3 times,return.", id.c_str());
            int u = gw_subdev_unbind(id.c_str());
            if (u != 0)
                PR_ERR("gw_subdev_unbind err:%d", u);
            continue;
        }
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "nodeId", id.c_str());
        cJSON_AddNumberToObject(o, "bindType", av);
        cJSON_AddItemToArray(arr, o);
        sent.push_back(id);
    }
    if (sent.empty()) {
        cJSON_Delete(arr);
        PR_NOTICE("dev_num_fact is zero.");
        return restart(5000);
    }
    cJSON *body = cJSON_CreateObject();
    cJSON_AddItemToObject(body, "nodes", arr);
    char *t = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    PR_NOTICE("dev_num_fact:%d, relation nodes:%s", (int)sent.size(), t ? t : "");
    cJSON *res = nullptr;
    int r = t ? subdev_http_post(API_RELATION, "1.0", t, &res) : -3;
    cJSON_free(t);
    if (r != 0 || !res) {
        cJSON_Delete(res);
        count_try(sent.front());
        return restart(5000);
    }
    const cJSON *ok = cJSON_GetObjectItem(res, "success");
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, ok) {
        if (!cJSON_IsString(it))
            continue;
        const char *id = it->valuestring;
        PR_NOTICE("success:%s.", id);
        uint8_t av = 0;
        int e = subdev_com_topo_auto_get(id, &av);
        if (e != 0)
            PR_ERR("%s type get error:%d.", id, e);
        subdev_node *n = nullptr;
        if (subdev_core_find_node(id, &n) == 0) {
            subdev_com_topo_flag_set(id, 0);
            uint32_t attr = 0;
            {
                std::lock_guard<std::mutex> g(s_mt.mu);
                auto a = s_mt.attr.find(id);
                if (a != s_mt.attr.end())
                    attr = a->second;
            }
            publish_relabind(id, av, (int)attr);
        }
        for (size_t i = 0; i < sent.size(); i++)
            if (sent[i] == id) {
                sent.erase(sent.begin() + (long)i);
                break;
            }
        std::lock_guard<std::mutex> g(s_mt.mu);
        s_mt.attr.erase(id);
    }
    cJSON_Delete(res);
    if (!sent.empty()) {
        PR_NOTICE("del dev_num_fact:%d", (int)sent.size());
        for (const std::string &id : sent)
            count_try(id);
    }
    return restart(5000);
}
