// Sub-device topology: placeholder nodes for ids the cloud adds, their details fetched in batches
// and handed to the type modules, removals passed on to them.
#include "subdev_com_topo.h"

#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_http.h"
#include "subdev_limit.h"
#include "subdev_sigmesh.h"
#include "subdev_sto_rcd.h"
#include "thread_pool.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

#define API_DETAIL_BATCH "kora.device.sub.detail.batch.get"
#define API_MATTER_DETAIL "vesta.matter.info.detail.get"
#define API_SCHEMA "kora.device.schema.get"
#define API_ADD_RESULT "kora.device.sub.add.result"

struct topo_set {
    uint8_t tp;
    subdev_com_topo_cbs cbs;
    topo_set *next;
};

struct topo_path {
    GW_TM_MSG_S *tm = nullptr;
    std::atomic<int> changed{0};
    std::atomic<uint32_t> types{0};
};

struct topo_state {
    std::atomic<int> inited{0};
    std::mutex cb_mu;
    topo_set *head = nullptr;
    std::mutex fail_mu;
    std::vector<std::string> fail;
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    uint16_t msg_id = 0xFFFF;
    topo_path path[2]; // 0 batch, 1 Matter
};
topo_state s_t;

// The first set of that type, or null.
const topo_set *find_set(uint8_t tp)
{
    std::lock_guard<std::mutex> g(s_t.cb_mu);
    for (const topo_set *s = s_t.head; s; s = s->next)
        if (s->tp == tp)
            return s;
    return nullptr;
}

int call_sync_to_local(uint8_t tp, const char *cid, const char *schema, const cJSON *elem)
{
    const topo_set *s = find_set(tp);
    if (!s || !s->cbs.sync_to_local_cb) {
        PR_ERR("Not Found sync_to_local_cb:%d.", tp);
        return -6;
    }
    return s->cbs.sync_to_local_cb(cid, schema, elem);
}

int call_cache_del(uint8_t tp, const char *id)
{
    const topo_set *s = find_set(tp);
    if (!s || !s->cbs.cache_del_cb) {
        PR_ERR("Not Found cache_del_cb:%d.", tp);
        return -6;
    }
    return s->cbs.cache_del_cb(id, tp);
}

int call_notify(uint8_t tp, const char *id, const int *attr, int mode)
{
    const topo_set *s = find_set(tp);
    if (!s || !s->cbs.topo_notify_cb) {
        PR_ERR("Not Found topo_notify_cb:%d.", tp);
        return -6;
    }
    return s->cbs.topo_notify_cb(id, attr, mode);
}

void group_sync(uint32_t set)
{
    PR_DEBUG("bizProtocol set:%0x.", set);
    for (uint32_t k = 1; k < 32; k++) {
        if (!(set & (1u << k)))
            continue;
        const topo_set *s = find_set((uint8_t)k);
        if (!s || !s->cbs.group_sync_cb) {
            PR_ERR("Not Found group_sync_cb:%d.", k);
            continue;
        }
        s->cbs.group_sync_cb(&s->cbs);
    }
}

subdev_topo_data *topo_of(const char *id, int *err)
{
    subdev_node *n = nullptr;
    int r = subdev_core_find_node(id, &n);
    if (r != 0) {
        PR_ERR("device id:%s not found.", id);
        *err = -6;
        return nullptr;
    }
    subdev_topo_data *d = (subdev_topo_data *)n->ext[SUBDEV_EXT_TOPO];
    if (!d) {
        PR_ERR("device id:%s subdev_sig not found.", id);
        *err = -6;
    }
    return d;
}

uintptr_t topo_create(subdev_dev_if *rec)
{
    (void)rec;
    return (uintptr_t)pal_calloc(1, sizeof(subdev_topo_data));
}

void topo_free(const char *id, uintptr_t data)
{
    (void)id;
    pal_free((void *)data);
}

void placeholder(const char *id, uint8_t auto_val)
{
    subdev_node *n = nullptr;
    if (subdev_core_find_node(id, &n) == 0) {
        PR_NOTICE(" dev:%s already exist", id);
        return;
    }
    subdev_dev_if r;
    memset(&r, 0, sizeof r);
    snprintf(r.id, sizeof r.id, "%.25s", id);
    r.tp = SUBDEV_TOPO_PLACEHOLDER_TP;
    int e = subdev_core_create_node(&r, &n);
    if (e != 0) {
        PR_ERR("subdev_core_create_node %s %d", id, e);
        return;
    }
    subdev_topo_data *d = topo_of(r.id, &e);
    if (!d) {
        PR_ERR("get %s ext data error:%d.", id, e);
        return;
    }
    d->auto_val = auto_val;
    d->topo_flag = 1;
}

int start_path(int matter, uint32_t ms)
{
    if (!s_t.thr || !s_t.path[matter].tm)
        return -1;
    return gw_thread_pool_start_tm_msg(s_t.thr, s_t.path[matter].tm, ms, 0);
}

int topo_del(const cJSON *data)
{
    if (!data) {
        PR_ERR("json parse err");
        return -8;
    }
    const cJSON *ids = cJSON_GetObjectItem(data, "nodeIds");
    if (!cJSON_IsArray(ids) || cJSON_GetArraySize(ids) == 0) {
        PR_ERR("arr null");
        return -9;
    }
    uint32_t set = 0;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, ids) {
        if (!cJSON_IsString(it))
            continue;
        subdev_node *n = nullptr;
        if (subdev_core_find_bind_node_nocase(it->valuestring, &n) != 0) {
            PR_NOTICE("no found dev:%s", it->valuestring);
            continue;
        }
        std::string id = n->rec.id;
        PR_NOTICE("dev %s is under local", id.c_str());
        uint8_t tp = n->rec.tp == 1 ? SUBDEV_TOPO_TP_MESH : SUBDEV_TOPO_TP_MATTER;
        call_cache_del(tp, id.c_str());
        set |= 1u << tp;
        int r = gw_subdev_unbind(id.c_str());
        if (r != 0)
            PR_ERR("unbind dev err:%d", r);
    }
    group_sync(set);
    return 0;
}

int topo_add(const cJSON *root, const cJSON *data)
{
    if (!data) {
        PR_ERR("json parse err");
        return -8;
    }
    const cJSON *ids = cJSON_GetObjectItem(data, "nodeIds");
    if (!cJSON_IsArray(ids) || cJSON_GetArraySize(ids) == 0) {
        PR_ERR("arr null");
        return -9;
    }
    const cJSON *biz = cJSON_GetObjectItem(data, "bizExt");
    const cJSON *au = cJSON_GetObjectItem(root, "auto");
    bool has_auto = cJSON_IsNumber(au);
    int mode = has_auto ? 1 : 2;
    uint8_t auto_val = has_auto ? (uint8_t)au->valueint : 0;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, ids) {
        if (!cJSON_IsString(it))
            continue;
        const char *id = it->valuestring;
        if (subdev_limit_is_cnt_over_max() == 1) {
            uint32_t b = 0, c = 0;
            subdev_core_get_node_num(&b, &c);
            PR_NOTICE("sub-devive cnt over max, cur:%d, not permit add device %s.", (int)(b + c), id);
            subdev_com_topo_fail_node_add(id, (uint32_t)strlen(id));
            continue;
        }
        subdev_node *n = nullptr;
        if (subdev_core_find_node(id, &n) == 0) {
            uint8_t tp = n->rec.tp;
            PR_NOTICE("dev_id:%s,dev_tp:%d.", id, tp);
            if (tp == 1) {
                call_notify(SUBDEV_TOPO_TP_MESH, id, nullptr, mode);
                continue;
            }
            subdev_core_del_node(id);
            placeholder(id, auto_val);
        } else {
            placeholder(id, auto_val);
            PR_NOTICE("Matter dev:%s sync local.", id);
        }
        if (biz) {
            std::vector<subdev_com_topo_cbs> sets;
            {
                std::lock_guard<std::mutex> g(s_t.cb_mu);
                for (const topo_set *s = s_t.head; s; s = s->next)
                    sets.push_back(s->cbs);
            }
            for (const subdev_com_topo_cbs &c : sets)
                if (c.biz_ext_cb)
                    c.biz_ext_cb(id, biz);
        }
    }
    start_path(has_auto ? 1 : 0, 1000);
    return 0;
}

void topo_msg_cb(GW_UNI_MSG_S *msg)
{
    subdev_com_topo_handle((const char *)msg->data);
    pal_free(msg->data);
}

int report_fail_list(void)
{
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> g(s_t.fail_mu);
        ids.swap(s_t.fail);
    }
    if (ids.empty())
        return 0;
    cJSON *body = cJSON_CreateObject();
    cJSON *arr = body ? cJSON_AddArrayToObject(body, "failNodes") : nullptr;
    if (!arr) {
        cJSON_Delete(body);
        return -7;
    }
    for (const std::string &id : ids)
        cJSON_AddItemToArray(arr, cJSON_CreateString(id.c_str()));
    char *t = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    if (!t)
        return -7;
    int r = subdev_http_post(API_ADD_RESULT, "1.0", t, nullptr);
    cJSON_free(t);
    return r;
}

bool cloud_ready(void) { return get_gw_nw_status() == GW_NW_STAT_CLOUD && get_gw_active_stat() == 2; }

void bump_try(const std::vector<std::string> &ids)
{
    for (const std::string &id : ids) {
        int e = 0;
        subdev_topo_data *d = topo_of(id.c_str(), &e);
        if (d && d->try_cnt < SUBDEV_TOPO_TRY_MAX)
            d->try_cnt++;
    }
}

// The schema text of s_id: from the store, else from the cloud (then stored by the bind).
std::string schema_of(const char *s_id)
{
    char *text = nullptr;
    if (subdev_sto_schema_read(s_id, &text) == 0 && text) {
        std::string s = text;
        pal_free(text);
        return s;
    }
    PR_NOTICE("schema_id %s not exist,need to get.", s_id);
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "schemaId", s_id);
    char *t = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    cJSON *res = nullptr;
    int r = t ? subdev_http_post(API_SCHEMA, "1.0", t, &res) : -3;
    cJSON_free(t);
    std::string s;
    cJSON *sch = res ? cJSON_GetObjectItem(res, "schema") : nullptr;
    if (r == 0 && cJSON_IsString(sch))
        s = sch->valuestring;
    else
        PR_ERR("velm schema_id %s get fail.", s_id);
    cJSON_Delete(res);
    return s;
}

void pass_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    subdev_com_topo_sync_run((int)(uintptr_t)arg);
}

void batch_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    subdev_base_temp_run(pass_job, (void *)(uintptr_t)0);
}

void matter_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    subdev_base_temp_run(pass_job, (void *)(uintptr_t)1);
}

} // namespace

int subdev_com_topo_init(void)
{
    if (s_t.inited)
        return 0;
    s_t.thr = subdev_base_get_thread();
    if (!s_t.thr)
        return -1;
    int r = gw_thread_pool_reg_msgcb(s_t.thr, topo_msg_cb, &s_t.msg_id);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_t.thr, batch_tm_cb, nullptr, &s_t.path[0].tm);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_t.thr, matter_tm_cb, nullptr, &s_t.path[1].tm);
    if (r == 0) {
        subdev_ext_func f = {topo_create, topo_free};
        r = subdev_core_reg_extend_data_func(SUBDEV_EXT_TOPO, &f);
    }
    if (r != 0) {
        subdev_com_topo_deinit();
        return r;
    }
    s_t.inited = 1;
    return 0;
}

void subdev_com_topo_deinit(void)
{
    for (topo_path &p : s_t.path) {
        if (p.tm && s_t.thr)
            gw_thread_pool_release_tm_msg(s_t.thr, p.tm);
        p.tm = nullptr;
        p.changed = 0;
        p.types = 0;
    }
    if (s_t.thr && s_t.msg_id != 0xFFFF)
        gw_thread_pool_unreg_msgcb(s_t.thr, s_t.msg_id);
    s_t.msg_id = 0xFFFF;
    s_t.thr = nullptr;
    {
        std::lock_guard<std::mutex> g(s_t.cb_mu);
        while (s_t.head) {
            topo_set *n = s_t.head->next;
            delete s_t.head;
            s_t.head = n;
        }
    }
    {
        std::lock_guard<std::mutex> g(s_t.fail_mu);
        s_t.fail.clear();
    }
    s_t.inited = 0;
}

int com_topo_upd(const char *text, uint32_t len)
{
    if (!text || !s_t.thr)
        return -2;
    char *copy = (char *)pal_malloc(len + 1);
    if (!copy)
        return -3;
    memcpy(copy, text, len);
    copy[len] = 0;
    int r = gw_thread_pool_post_msg(s_t.thr, s_t.msg_id, copy, len + 1);
    if (r != 0)
        pal_free(copy);
    return r;
}

void subdev_com_topo_handle(const char *text)
{
    cJSON *root = text ? cJSON_Parse(text) : nullptr;
    if (!root) {
        PR_ERR("parse data fail:%s", text ? text : "");
        return;
    }
    const cJSON *type = cJSON_GetObjectItem(root, "type");
    if (!cJSON_IsString(type)) {
        PR_ERR("type null");
        cJSON_Delete(root);
        return;
    }
    const cJSON *data = cJSON_GetObjectItem(root, "data");
    const cJSON *reason = data ? cJSON_GetObjectItem(data, "reason") : nullptr;
    if (cJSON_IsNumber(reason)) {
        PR_NOTICE("reason value is: %d.", reason->valueint);
        if (reason->valueint == 0) {
            gw_subdev_sync_dev_list(5000);
            PR_NOTICE("__gw_com_topo_audo_sync success.");
            cJSON_Delete(root);
            return;
        }
    }
    if (strcmp(type->valuestring, "del") == 0)
        topo_del(data);
    else if (strcmp(type->valuestring, "add") == 0)
        topo_add(root, data);
    cJSON_Delete(root);
}

int subdev_com_topo_reg_cbs(uint8_t tp, const subdev_com_topo_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("dp cb is null");
        return -2;
    }
    if (tp >= SUBDEV_TOPO_TP_MAX) {
        PR_ERR("invalid tp, tp: %d, limited to [0, %d]", tp, SUBDEV_TOPO_TP_MAX);
        return -2;
    }
    if (find_set(tp)) {
        PR_ERR("com mgr cb is existed, tp: %d", tp);
        return -1;
    }
    topo_set *s = new (std::nothrow) topo_set{tp, *cbs, nullptr};
    if (!s)
        return -3;
    std::lock_guard<std::mutex> g(s_t.cb_mu);
    if (!s_t.head) {
        s_t.head = s;
    } else {
        s->next = s_t.head->next;
        s_t.head->next = s;
    }
    return 0;
}

int subdev_com_topo_sync_start(void) { return start_path(0, 1000); }

int subdev_com_topo_fail_node_add(const char *id, uint32_t len)
{
    if (!id) {
        PR_ERR("invaild user_data.");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_t.fail_mu);
    s_t.fail.emplace_back(id, strnlen(id, len));
    return 0;
}

uint32_t subdev_com_topo_fail_node_num(void)
{
    std::lock_guard<std::mutex> g(s_t.fail_mu);
    return (uint32_t)s_t.fail.size();
}

int subdev_com_topo_bind_result(const char *cid, int result)
{
    subdev_node *n = nullptr;
    if (!cid || subdev_core_find_node(cid, &n) != 0) {
        PR_ERR("device cid:%s NOT found", cid ? cid : "");
    } else {
        if (result == 0) {
            int u = gw_subdev_unbind(cid);
            if (u != 0)
                PR_ERR("unbind_device_inner err:%d", u);
        }
        int r = rept_dev_sig_ble_bind_stat(cid, result, nullptr);
        if (r != 0) {
            PR_ERR("rept_dev_sig_ble_bind_stat err:%d.", r);
            return -1;
        }
    }
    gw_subdev_sync_dev_list(60000);
    return 0;
}

int subdev_com_topo_get_data(const char *dev_id, subdev_topo_data *out)
{
    if (!dev_id || !out)
        return -2;
    int e = 0;
    subdev_topo_data *d = topo_of(dev_id, &e);
    if (!d)
        return e;
    *out = *d;
    return 0;
}

#define TOPO_ACCESS(id, d, what)                                                                   \
    if (!(id)) {                                                                                   \
        PR_ERR("invaild params");                                                                  \
        return -2;                                                                                 \
    }                                                                                              \
    int e_ = 0;                                                                                    \
    subdev_topo_data *d = topo_of(id, &e_);                                                        \
    if (!d) {                                                                                      \
        PR_ERR("get %s " what " error:%d.", id, e_);                                               \
        return e_;                                                                                 \
    }

int subdev_com_topo_relation_inc(const char *dev_id)
{
    TOPO_ACCESS(dev_id, d, "relation times");
    d->relation_cnt++;
    return 0;
}

int subdev_com_topo_relation_get(const char *dev_id, uint8_t *cnt)
{
    if (!cnt)
        return -2;
    TOPO_ACCESS(dev_id, d, "relation times");
    *cnt = d->relation_cnt;
    return 0;
}

int subdev_com_topo_auto_get(const char *dev_id, uint8_t *val)
{
    if (!val)
        return -2;
    TOPO_ACCESS(dev_id, d, "topo flag");
    *val = d->auto_val;
    return 0;
}

int subdev_com_topo_flag_get(const char *dev_id, int32_t *flag)
{
    if (!flag)
        return -2;
    TOPO_ACCESS(dev_id, d, "topo flag");
    *flag = d->topo_flag;
    return 0;
}

int subdev_com_topo_flag_set(const char *dev_id, int32_t flag)
{
    TOPO_ACCESS(dev_id, d, "topo flag");
    d->topo_flag = flag;
    return 0;
}

uint32_t subdev_com_topo_sync_run(int matter)
{
    matter = matter ? 1 : 0;
    topo_path &p = s_t.path[matter];
    uint32_t delay = 1000;
    if (!cloud_ready()) {
        start_path(matter, delay);
        return delay;
    }
    std::vector<std::string> ids;
    subdev_node *cur = nullptr;
    while (ids.size() < SUBDEV_TOPO_BATCH) {
        subdev_node *n = subdev_core_iter_unbind_node(&cur);
        if (!n)
            break;
        ids.emplace_back(n->rec.id);
    }
    if (ids.empty()) {
        if (!matter)
            report_fail_list();
        if (p.changed) {
            p.changed = 0;
            group_sync(p.types.exchange(0));
        }
        return 0;
    }
    std::vector<std::string> pending;
    cJSON *arr = cJSON_CreateArray();
    for (const std::string &id : ids) {
        int e = 0;
        subdev_topo_data *d = topo_of(id.c_str(), &e);
        if (d && d->try_cnt >= SUBDEV_TOPO_TRY_MAX) {
            PR_NOTICE("dev_if.id:%s,try 3 times,return.", id.c_str());
            gw_subdev_unbind(id.c_str());
            continue;
        }
        cJSON_AddItemToArray(arr, cJSON_CreateString(id.c_str()));
        pending.push_back(id);
    }
    char *list = cJSON_PrintUnformatted(arr);
    if (pending.empty()) {
        PR_NOTICE("unbind nodes:%s", list ? list : "");
        cJSON_free(list);
        cJSON_Delete(arr);
        start_path(matter, delay);
        return delay;
    }
    cJSON *body = cJSON_CreateObject();
    if (matter) {
        cJSON_AddItemToObject(body, "nodeIds", arr);
    } else {
        cJSON_AddStringToObject(body, "nodes", list ? list : "[]");
        cJSON_AddBoolToObject(body, "ignoreSchema", 0);
        cJSON_Delete(arr);
    }
    cJSON_free(list);
    char *t = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    cJSON *res = nullptr;
    int r = t ? subdev_http_post(matter ? API_MATTER_DETAIL : API_DETAIL_BATCH, "1.0", t, &res) : -3;
    cJSON_free(t);
    if (r != 0 || !cJSON_IsArray(res) || cJSON_GetArraySize(res) == 0) {
        bump_try(pending);
        cJSON_Delete(res);
        start_path(matter, delay);
        return delay;
    }
    PR_NOTICE("cloud return dev_num:%d", cJSON_GetArraySize(res));
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, res) {
        const cJSON *nid = cJSON_GetObjectItem(el, "nodeId");
        const cJSON *sid = cJSON_GetObjectItem(el, "schemaId");
        const cJSON *cid = cJSON_GetObjectItem(el, "cid");
        if (!cJSON_IsString(nid) || !cJSON_IsString(sid) || !cJSON_IsString(cid)) {
            PR_ERR("para null");
            continue;
        }
        const cJSON *at = cJSON_GetObjectItem(el, "attribute");
        int tp = cJSON_IsNumber(at) ? at->valueint : (matter ? SUBDEV_TOPO_TP_MATTER : SUBDEV_TOPO_TP_MESH);
        std::string schema = schema_of(sid->valuestring);
        if (schema.empty())
            continue;
        if (tp < 0 || tp > 255 || call_sync_to_local((uint8_t)tp, cid->valuestring, schema.c_str(), el) != 0)
            continue;
        if (tp < 32)
            p.types |= 1u << tp;
        if (matter) {
            const cJSON *ra = cJSON_GetObjectItem(el, "resetAttribute");
            int attr = cJSON_IsNumber(ra) ? ra->valueint : 0;
            call_notify((uint8_t)tp, cid->valuestring, cJSON_IsNumber(ra) ? &attr : nullptr, 1);
        } else {
            call_notify((uint8_t)tp, cid->valuestring, nullptr, 2);
        }
        delay = 200;
        p.changed = 1;
        for (size_t i = 0; i < pending.size(); i++)
            if (pending[i] == cid->valuestring) {
                pending.erase(pending.begin() + (long)i);
                break;
            }
    }
    cJSON_Delete(res);
    if (!pending.empty()) {
        PR_NOTICE("del dev_num_fact:%d", (int)pending.size());
        bump_try(pending);
    }
    start_path(matter, delay);
    return delay;
}

char *subdev_schema_text_get(const char *s_id)
{
    if (!s_id)
        return nullptr;
    std::string s = schema_of(s_id);
    if (s.empty())
        return nullptr;
    char *t = (char *)pal_malloc(s.size() + 1);
    if (t)
        memcpy(t, s.c_str(), s.size() + 1);
    return t;
}
