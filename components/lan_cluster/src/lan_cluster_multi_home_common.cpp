// The home state of the gateways heard on the LAN, under one mutex: a map of records, their sync
// with the cloud on temporary pool threads, their save 60 s after the last change, and the hooks.
#include "lan_cluster_multi_home.h"

#include "base_event.h"
#include "gw_cloud_post.h"
#include "gw_ez_map.h"
#include "gw_kv_db.h"
#include "lan_cluster_base.h"
#include "lan_dev_base_local_key.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"
#include "thread_pool_temp.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>

#include <set>
#include <string.h>
#include <string>
#include <vector>

namespace {

#define ST_CB_MAX 4
#define SAVE_MS 60000

struct home_rec {
    uint8_t st;
    uint32_t cap;
    uint32_t last_seen;
    uint32_t seq;
    uint32_t up;
};

struct home_common {
    GW_EZ_MAP_ID map;
    GW_THREAD_POOL_TEMP_HDL_S *temp;
    GW_THREAD_POOL_HDL_S *thr;
    GW_TM_MSG_S *tm_sync, *tm_slow, *tm_save;
    LAN_HOME_ST_CB cbs[ST_CB_MAX];
    int cb_num;
    MUTEX_HANDLE mu;
    uint32_t err_cnt;
};
home_common *s_h;

const char *st_name(uint8_t st)
{
    switch (st) {
    case LAN_HOME_ST_UNKNOWN:
        return "unknow";
    case LAN_HOME_ST_SAME:
        return "SAME";
    case LAN_HOME_ST_NOT_SAME:
        return "NOT SAME";
    default:
        return "error";
    }
}

uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

void start_once(GW_TM_MSG_S *tm, uint64_t ms)
{
    if (tm)
        gw_thread_pool_start_tm_msg(s_h->thr, tm, (uint32_t)ms, 0);
}

uint32_t rnd(uint32_t n) { return uni_random_range(n); }

home_rec *find(const char *id)
{
    void *v = nullptr;
    return gw_ez_map_get(s_h->map, id, &v) == 0 ? (home_rec *)v : nullptr;
}

// Mutex held.
void upsert(const char *id, uint32_t cap, uint8_t st, uint32_t last_seen, uint32_t seq)
{
    home_rec *r = find(id);
    if (!r) {
        r = (home_rec *)pal_malloc(sizeof(home_rec));
        if (!r)
            return;
        *r = home_rec{st, cap, last_seen, seq, 1};
        if (gw_ez_map_put(s_h->map, id, r) != 0) {
            pal_free(r);
            return;
        }
        PR_DEBUG("add dev %s. home cap %u. home st %d %s", id, cap, st, st_name(st));
        if (st == LAN_HOME_ST_UNKNOWN)
            start_once(s_h->tm_sync, (10 + rnd(10)) * 1000ull);
        return;
    }
    if (last_seen)
        r->last_seen = last_seen;
    if (r->cap != cap) {
        PR_DEBUG("dev %s cap chgn %u to %u", id, r->cap, cap);
        r->cap = cap;
    }
    if (r->seq == seq)
        return;
    PR_DEBUG("dev %s [%s] lan seq chgn %u to %u. up %u", id, st_name(r->st), r->seq, seq, r->up);
    r->seq = seq;
    if (r->up)
        return;
    r->up = 1;
    // A gateway that comes back with a new sequence number may have changed homes (a replacement
    // takes a faulty gateway's place in its home): asked within a minute whatever its state, so a
    // gateway that joined the home reaches the election within the election's own bounds.
    start_once(s_h->tm_sync, (30 + rnd(30)) * 1000ull);
}

void st_change(const char *id, uint8_t old_st, uint8_t new_st)
{
    PR_NOTICE("dev %s home st  %s -->> %s", id, st_name(old_st), st_name(new_st));
    LAN_HOME_ST_CB cbs[ST_CB_MAX];
    int n;
    pal_mutex_lock(s_h->mu);
    n = s_h->cb_num;
    memcpy(cbs, s_h->cbs, sizeof cbs);
    pal_mutex_unlock(s_h->mu);
    for (int i = 0; i < n; i++)
        cbs[i](id, old_st, new_st);
    start_once(s_h->tm_save, SAVE_MS);
}

struct walk_ids {
    std::vector<std::string> ids;
    uint32_t up;
};

int collect(void *user, const char *key, void *value)
{
    walk_ids *w = (walk_ids *)user;
    w->ids.push_back(key);
    w->up += ((home_rec *)value)->up ? 1 : 0;
    return 0;
}

// The request body of ids [from, to): {"devIds":["a","b"]}, ids as they are (checked LAN ids).
std::string body_of(const std::vector<std::string> &ids, size_t from, size_t to)
{
    std::string b = "{\"devIds\":[";
    for (size_t i = from; i < to; i++)
        b += std::string(i > from ? "," : "") + "\"" + ids[i] + "\"";
    return b + "]}";
}

bool id_ok(const char *id) { return lan_cluster_id_valid(id) != 0; }

void sync_job(GW_THREAD_POOL_TEMP_HDL_S *, void *) { lan_cluster_multi_home_sync_now(); }

void run_sync(void)
{
    if (s_h->temp)
        gw_thread_pool_temp_add(s_h->temp, sync_job, nullptr);
}

int up_count(void)
{
    walk_ids w = {{}, 0};
    pal_mutex_lock(s_h->mu);
    gw_ez_map_foreach(s_h->map, collect, &w);
    pal_mutex_unlock(s_h->mu);
    return (int)w.up;
}

void tmm_sync(GW_TM_MSG_S *)
{
    int up = up_count();
    if (up > 0) {
        PR_DEBUG("try sync cloud need %d", up);
        run_sync();
    }
}

void tmm_slow(GW_TM_MSG_S *)
{
    PR_DEBUG("try sync cloud slow");
    run_sync();
    start_once(s_h->tm_slow, (720 + rnd(720)) * 60000ull);
}

void tmm_save(GW_TM_MSG_S *) { lan_cluster_multi_home_save_now(); }

int on_mqtt_connected(void *)
{
    if (!s_h || up_count() == 0)
        return 0;
    uint32_t d = 30 + rnd(30);
    PR_DEBUG("delay %u to sync dev cls info", d);
    start_once(s_h->tm_sync, d * 1000ull);
    return 0;
}

int save_keys(const cJSON *result)
{
    const cJSON *succ = cJSON_GetObjectItem(result, "success");
    const cJSON *nodes = cJSON_GetObjectItem(result, "nodes");
    if (!succ || !nodes) {
        PR_ERR("__node_ack data format error, no item");
        return -9;
    }
    if (!cJSON_IsArray(succ) || !cJSON_IsArray(nodes)) {
        PR_ERR("__node_ack data format error. item format is invalid");
        return -9;
    }
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, nodes)
    {
        const cJSON *id = cJSON_GetObjectItem(it, "devId");
        const cJSON *cad = cJSON_GetObjectItem(it, "cadVersion");
        const cJSON *lk = cJSON_GetObjectItem(it, "localKey");
        if (!cJSON_IsString(id) || !cJSON_IsString(cad) || !cJSON_IsString(lk)) {
            PR_ERR("node data item invalid");
            continue;
        }
        lan_cluster_lk_node n = {};
        snprintf(n.id, sizeof n.id, "%s", id->valuestring);
        snprintf(n.local_key, sizeof n.local_key, "%s", lk->valuestring);
        n.ok = 1;
        lan_cluster_save_local_key(&n, 1);
        memset(n.local_key, 0, sizeof n.local_key);
        const cJSON *pv = cJSON_GetObjectItem(it, "pv");
        if (cJSON_IsString(pv))
            lan_cluster_set_node_pv(id->valuestring, pv->valuestring);
    }
    return 0;
}

std::set<std::string> strings_of(const cJSON *arr)
{
    std::set<std::string> s;
    const cJSON *it = nullptr;
    if (cJSON_IsArray(arr))
        cJSON_ArrayForEach(it, arr) if (cJSON_IsString(it)) s.insert(it->valuestring);
    return s;
}

void apply_states(const std::set<std::string> &ids, uint8_t st)
{
    for (const std::string &id : ids) {
        pal_mutex_lock(s_h->mu);
        home_rec *r = find(id.c_str());
        uint8_t old = r ? r->st : 0;
        if (r)
            r->up = 0;
        pal_mutex_unlock(s_h->mu);
        if (!r || old == st)
            continue;
        st_change(id.c_str(), old, st);
        pal_mutex_lock(s_h->mu);
        if ((r = find(id.c_str())))
            r->st = st;
        pal_mutex_unlock(s_h->mu);
    }
}

int load(void)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (gw_cm_kv_s_read(LAN_HOME_ITEM, &d, &n) != 0 || !d) {
        PR_DEBUG("gw_kv_db_read %s, maybe not exist", LAN_HOME_ITEM);
        return 0;
    }
    cJSON *arr = cJSON_ParseWithLength((const char *)d, n);
    pal_free(d);
    if (!cJSON_IsArray(arr)) {
        cJSON_Delete(arr);
        return -8;
    }
    const cJSON *it = nullptr;
    pal_mutex_lock(s_h->mu);
    cJSON_ArrayForEach(it, arr)
    {
        const cJSON *id = cJSON_GetObjectItem(it, "id"), *st = cJSON_GetObjectItem(it, "st"),
                    *cap = cJSON_GetObjectItem(it, "cap"), *seq = cJSON_GetObjectItem(it, "seq");
        if (!cJSON_IsString(id) || !cJSON_IsNumber(st) || !cJSON_IsNumber(cap) || !cJSON_IsNumber(seq) ||
            !id_ok(id->valuestring)) {
            PR_ERR("node data item invalid");
            continue;
        }
        upsert(id->valuestring, (uint32_t)cap->valueint, (uint8_t)st->valueint, 0, (uint32_t)seq->valuedouble);
    }
    pal_mutex_unlock(s_h->mu);
    cJSON_Delete(arr);
    return 0;
}

} // namespace

int lan_cluster_multi_home_common_init(void)
{
    if (s_h)
        return 0;
    home_common *h = (home_common *)pal_malloc(sizeof(home_common));
    if (!h) {
        PR_ERR("Malloc err.");
        return -3;
    }
    memset(h, 0, sizeof *h);
    GW_EZ_MAP_PARAM_S p = {pal_free, 0};
    static const GW_THREAD_POOL_REQ_S req = {"lan_dev"};
    int r = gw_ez_map_create(&p, &h->map);
    if (r == 0)
        r = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &h->thr) == 0 ? 0 : -1;
    // The pool's handles are never given back: one serves every start.
    static GW_THREAD_POOL_TEMP_HDL_S *temp = nullptr;
    if (r == 0 && !temp)
        r = gw_thread_pool_temp_get(&temp) == 0 ? 0 : -1;
    h->temp = temp;
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(h->thr, tmm_sync, nullptr, &h->tm_sync);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(h->thr, tmm_slow, nullptr, &h->tm_slow);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(h->thr, tmm_save, nullptr, &h->tm_save);
    if (r == 0)
        r = pal_mutex_create_init(&h->mu);
    if (r != 0) {
        if (h->map)
            gw_ez_map_destroy(h->map);
        pal_free(h);
        return r;
    }
    s_h = h;
    load();
    start_once(h->tm_slow, (720 + rnd(720)) * 60000ull);
    static bool subscribed = false;
    if (!subscribed) {
        subscribed = true;
        qx_subscribe_event("mqtt.con", "mhome", on_mqtt_connected, SUBSCRIBE_TYPE_NORMAL);
    }
    return 0;
}

int lan_cluster_multi_home_update_node(const char *id, uint32_t cap, uint32_t seq)
{
    if (!s_h) {
        PR_DEBUG("not init or not support");
        return -4;
    }
    if (!id)
        return -2;
    if (!id_ok(id))
        return -2;
    pal_mutex_lock(s_h->mu);
    upsert(id, cap, LAN_HOME_ST_UNKNOWN, now_s(), seq);
    pal_mutex_unlock(s_h->mu);
    return 0;
}

int lan_cluster_multi_home_get_node(const char *id, lan_home_node_info *out)
{
    if (!s_h)
        return -4;
    if (!id || !out) {
        PR_ERR("%s null", !id ? "dev_id" : "nd_home_info");
        return -2;
    }
    pal_mutex_lock(s_h->mu);
    home_rec *r = find(id);
    if (r)
        *out = lan_home_node_info{r->st, r->cap, r->last_seen};
    pal_mutex_unlock(s_h->mu);
    return r ? 0 : -6;
}

int lan_cluster_multi_home_set_st(const char *id, uint8_t st)
{
    if (!s_h)
        return -4;
    if (!id)
        return -2;
    pal_mutex_lock(s_h->mu);
    home_rec *r = find(id);
    uint8_t old = r ? r->st : 0;
    if (r)
        r->st = st;
    pal_mutex_unlock(s_h->mu);
    if (!r)
        return -6;
    if (old != st)
        st_change(id, old, st);
    return 0;
}

int lan_cluster_multi_home_delay_sync(uint32_t seconds)
{
    if (!s_h)
        return -4;
    PR_DEBUG("delay %u sync home by api", seconds);
    start_once(s_h->tm_sync, seconds * 1000ull);
    return 0;
}

int lan_cluster_multi_home_reg_st_cb(LAN_HOME_ST_CB cb)
{
    if (!cb || !s_h) {
        PR_ERR("param is NULL or not init");
        return -2;
    }
    pal_mutex_lock(s_h->mu);
    int r = 0;
    if (s_h->cb_num >= ST_CB_MAX) {
        PR_ERR("cb num is over");
        r = -1;
    } else {
        s_h->cbs[s_h->cb_num++] = cb;
    }
    pal_mutex_unlock(s_h->mu);
    return r;
}

int lan_cluster_multi_home_sync_now(void)
{
    if (!s_h)
        return -4;
    if (!mqc_get_conn_stat()) {
        PR_DEBUG("mq not conn");
        s_h->err_cnt = 0;
        return 0;
    }
    walk_ids w = {{}, 0};
    pal_mutex_lock(s_h->mu);
    gw_ez_map_foreach(s_h->map, collect, &w);
    pal_mutex_unlock(s_h->mu);
    if (w.ids.empty()) {
        PR_DEBUG("no node");
        return 0;
    }
    // Requests of at most 50 ids each, one after another; a failure stops the rest.
    for (size_t from = 0; from < w.ids.size(); from += LAN_HOME_BATCH) {
        size_t to = from + LAN_HOME_BATCH < w.ids.size() ? from + LAN_HOME_BATCH : w.ids.size();
        std::string body = body_of(w.ids, from, to);
        cJSON *result = nullptr;
        int r = gw_cloud_gw_post(LAN_HOME_SYNC_API, LAN_HOME_SYNC_VER, body.c_str(), &result);
        if (r != 0 || !result) {
            cJSON_Delete(result);
            s_h->err_cnt++;
            PR_ERR("__http_gw_lan_info_get err %d %u", r, s_h->err_cnt);
            if (s_h->err_cnt <= 2)
                start_once(s_h->tm_sync, s_h->err_cnt * 3000ull);
            return r != 0 ? r : -1;
        }
        lan_cluster_multi_home_answer_proc(result);
        cJSON_Delete(result);
        s_h->err_cnt = 0;
    }
    return 0;
}

int lan_cluster_multi_home_answer_proc(const cJSON *result)
{
    if (!s_h || !result)
        return -2;
    std::set<std::string> succ = strings_of(cJSON_GetObjectItem(result, "success"));
    std::set<std::string> fail = strings_of(cJSON_GetObjectItem(result, "fail"));
    int r = 0;
    if (lan_cluster_base_can_be_master())
        r = save_keys(result);
    apply_states(succ, LAN_HOME_ST_SAME);
    apply_states(fail, LAN_HOME_ST_NOT_SAME);
    return r;
}

namespace {
struct save_walk {
    cJSON *arr;
    int n;
    bool crowded;
};
int save_one(void *user, const char *key, void *value)
{
    save_walk *w = (save_walk *)user;
    const home_rec *r = (const home_rec *)value;
    if (w->n >= LAN_HOME_SAVE_MAX || r->st == LAN_HOME_ST_UNKNOWN)
        return 0;
    if (w->crowded && (r->st == LAN_HOME_ST_NOT_SAME || r->last_seen == 0))
        return 0;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "id", key);
    cJSON_AddNumberToObject(o, "st", r->st);
    cJSON_AddNumberToObject(o, "cap", r->cap);
    cJSON_AddNumberToObject(o, "seq", r->seq);
    cJSON_AddItemToArray(w->arr, o);
    w->n++;
    return 0;
}
} // namespace

int lan_cluster_multi_home_save_now(void)
{
    if (!s_h)
        return -4;
    save_walk w = {cJSON_CreateArray(), 0, false};
    if (!w.arr)
        return -7;
    pal_mutex_lock(s_h->mu);
    uint32_t num = 0;
    gw_ez_map_get_num(s_h->map, &num);
    if (num > LAN_HOME_SAVE_MAX) {
        PR_INFO("lan node home cache num %u", num);
        w.crowded = true;
    }
    gw_ez_map_foreach(s_h->map, save_one, &w);
    pal_mutex_unlock(s_h->mu);
    char *text = cJSON_PrintUnformatted(w.arr);
    cJSON_Delete(w.arr);
    if (!text)
        return -7;
    int r = gw_cm_kv_s_write(LAN_HOME_ITEM, (const uint8_t *)text, (uint32_t)strlen(text) + 1);
    if (r != 0)
        PR_ERR("gw_kv_db_sec_write err. key:%s ret:%d", LAN_HOME_ITEM, r);
    cJSON_free(text);
    return r;
}

void lan_cluster_multi_home_common_deinit(void)
{
    home_common *h = s_h;
    if (!h)
        return;
    s_h = nullptr;
    gw_thread_pool_release_tm_msg(h->thr, h->tm_sync);
    gw_thread_pool_release_tm_msg(h->thr, h->tm_slow);
    gw_thread_pool_release_tm_msg(h->thr, h->tm_save);
    gw_ez_map_destroy(h->map);
    pal_mutex_release(h->mu);
    pal_free(h);
}
