// DP synchronisation with the cloud shadow and the LAN.
#include "gw_dp_sync.h"

#include "dev_cntl.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "gw_reli_http_report.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "smart_frame.h"
#include "subdev_http.h"
#include "thread_pool.h"
#include "thread_pool_temp.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Keeps two lists of data points whose values are wanted and gets them from the cloud shadow, the
// devices or other gateways on the LAN. gw_dp_sync_push_dp files a request under the device itself
// or under a gateway and device pair, then starts timers. The shadow timer asks the cloud first; a
// later timer queries the devices the cloud left unanswered, one every two seconds. The LAN timer
// sends queries through the registered operations until lan_dp_query_rsp removes the entry or its
// tries run out. The timer callbacks, the report queue and the public calls share one state
// object, whose mutex guards both lists.
struct gw_dp_sync_lan_node_s {
    char gw_id[26];
    char dev_id[26];
    uint8_t tries;
    uint8_t dp_cnt;
    uint8_t dps[GW_DP_SYNC_DP_MAX];
    uint32_t last;
};

namespace {

#define SHADOW_MAX_IDS 8
#define LAN_PICK_MAX 8
#define LAN_TRY_MAX 5

// A pending device of the shadow path. It leaves the map when a shadow answer names it; queried
// marks that pro_sync has picked it, so one entry gets at most one device query.
struct gw_node {
    uint8_t queried;
    std::vector<uint8_t> dps;
};

// The mutex is not recursive, so the callbacks that may come back into this module (device query,
// LAN query, DP report) are called after it is released.
struct dp_sync_state {
    int inited = 0;
    std::mutex mu;
    std::map<std::string, gw_node> nodes;
    std::list<gw_dp_sync_lan_node> lan;
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    GW_TM_MSG_S *shadow_tm = nullptr, *query_tm = nullptr, *lan_tm = nullptr;
    GW_THREAD_POOL_TEMP_HDL_S *temp = nullptr;
    gw_dp_sync_lan_ops ops = {};
    GW_DP_SYNC_COND_CB cond = nullptr;
};

dp_sync_state s;
GW_THREAD_POOL_REQ_S s_req = {GW_DP_SYNC_THREAD_NAME};

uint32_t now_s(void)
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

// A null timer is ignored, which makes this harmless before the timers exist and after deinit has
// cleared them.
void start(GW_TM_MSG_S *tm, uint32_t ms)
{
    if (tm)
        gw_thread_pool_start_tm_msg(s.thr, tm, ms, TIMER_ONCE);
}

// Keeps the list free of duplicates and at most GW_DP_SYNC_DP_MAX long. The fixed arrays that the
// lists are copied into rely on that bound. A DP beyond it is dropped with a warning.
void add_dp(std::vector<uint8_t> &dps, uint8_t dp, const char *dev_id)
{
    for (uint8_t d : dps)
        if (d == dp)
            return;
    if (dps.size() >= GW_DP_SYNC_DP_MAX) {
        PR_WARN("dev_id %s dp is too many", dev_id);
        return;
    }
    dps.push_back(dp);
}

// Reports one shadow value of the device as a local DP report.
void shadow_dp_report(const char *dev_id, uint8_t dp_id, cJSON *v)
{
    DP_CNTL_S *dp = sf_get_dp_cntl(dev_id, dp_id);
    // Only object DPs whose pv_stat is still 0 take the shadow value; for others the answer is
    // ignored.
    if (!dp || dp->dp_desc.type != T_OBJ || dp->pv_stat != 0)
        return;
    obj_dp_data d;
    memset(&d, 0, sizeof d);
    d.dpid = dp_id;
    d.type = dp->dp_desc.prop_tp;
    uint8_t pt = dp->dp_desc.prop_tp;
    if (pt == PROP_BOOL && cJSON_IsBool(v)) {
        d.value.dp_bool = cJSON_IsTrue(v) ? 1 : 0;
    } else if (pt == PROP_VALUE && cJSON_IsNumber(v)) {
        d.value.dp_value = (int32_t)v->valuedouble;
    } else if (pt == PROP_BITMAP && cJSON_IsNumber(v)) {
        d.value.dp_bitmap = (uint32_t)v->valuedouble;
    } else if (pt == PROP_STR && cJSON_IsString(v)) {
        // Points into the parsed answer, which shadow_fetch deletes only after shadow_apply has
        // returned.
        d.value.dp_str = v->valuestring;
    } else if (pt == PROP_ENUM && cJSON_IsString(v)) {
        // The shadow carries an enum as text while the report needs its index: with the range low,
        // mid, high the text "mid" becomes 1. A text outside the range is not reported.
        int idx = -1;
        for (int i = 0; i < dp->prop.prop_enum.cnt; i++)
            if (dp->prop.prop_enum.pp_enum[i] && !strcmp(dp->prop.prop_enum.pp_enum[i], v->valuestring))
                idx = i;
        if (idx < 0) {
            PR_ERR("dp enum value[%s] invalid", v->valuestring);
            return;
        }
        d.value.dp_enum = (uint32_t)idx;
    } else {
        PR_ERR("dp prop_tp [%d] js_dp_vaue->type [%d] invalid", pt, v ? v->type : -1);
        return;
    }
    PR_NOTICE("dp query rpt dev %s dp %d", dev_id, dp_id);
    obj_dp_rept r = {};
    r.dev_id = dev_id;
    r.dps = &d;
    r.dps_cnt = 1;
    r.force_send = 1;
    qx_dp_report(DP_REPT_OBJ, &r);
}

// Matches each answered node with its pending entry and reports only the DPs that were asked for.
// A malformed property list ends the whole pass, so the nodes after it stay pending for a later
// request.
int shadow_apply(cJSON *ans)
{
    if (!cJSON_IsArray(ans)) {
        PR_ERR("velm_dp_query js type error");
        return -9;
    }
    const char *own = gw_base_gw_id_cache();
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, ans)
    {
        cJSON *nid = cJSON_GetObjectItemCaseSensitive(e, "nodeId");
        char id[26] = {0};
        // An entry without a nodeId text counts as the gateway itself. The zeroed buffer keeps the
        // id terminated when it is cut at 25 characters.
        strncpy(id, cJSON_IsString(nid) ? nid->valuestring : own, 25);
        cJSON *prop = cJSON_GetObjectItemCaseSensitive(e, "property");
        if (!cJSON_IsArray(prop)) {
            PR_ERR("qx_cJSON_Parse field error");
            break;
        }
        std::vector<uint8_t> dps;
        {
            std::lock_guard<std::mutex> g(s.mu);
            auto it = s.nodes.find(id);
            if (it == s.nodes.end())
                continue;
            // The DP list is copied and the entry erased under the lock, then reported without it.
            // A DP pushed meanwhile opens a new entry. The entry goes even if the answer lacks
            // some of its DPs.
            dps = it->second.dps;
            s.nodes.erase(it);
        }
        for (uint8_t dp : dps) {
            cJSON *p = nullptr;
            cJSON_ArrayForEach(p, prop)
            {
                cJSON *dpid = cJSON_GetObjectItemCaseSensitive(p, "dpId");
                if (!cJSON_IsNumber(dpid)) {
                    PR_ERR("qx_cJSON_Parse field dpId error");
                    break;
                }
                if (dpid->valueint == dp) {
                    shadow_dp_report(id, dp, cJSON_GetObjectItemCaseSensitive(p, "value"));
                    break;
                }
            }
        }
    }
    return 0;
}

// Runs from the report queue and sends one shadow request. When the gateway itself is pending, the
// request is for it alone; otherwise it names up to SHADOW_MAX_IDS devices. A non-zero result goes
// back to the queue.
int shadow_fetch(void *, uint32_t)
{
    const char *own = gw_base_gw_id_cache();
    // Pushes the device query out to 20 s from now, giving the cloud's answer time to remove
    // entries first.
    start(s.query_tm, 20000);
    std::string ids;
    bool own_shadow = false;
    int n = 0;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (*own && s.nodes.count(own)) {
            own_shadow = true;
        } else {
            for (auto &e : s.nodes) {
                if (n == SHADOW_MAX_IDS)
                    break;
                // The comma goes before every id but the first, giving "a,b,c" for three devices.
                if (n++)
                    ids += ",";
                ids += e.first;
            }
        }
    }
    if (!own_shadow) {
        PR_NOTICE("velm_dp_query num %d ", n);
        if (n == 0)
            return 0;
    }
    cJSON *b = cJSON_CreateObject();
    cJSON_AddStringToObject(b, "nodeIds", own_shadow ? "" : ids.c_str());
    char *body = cJSON_PrintUnformatted(b);
    cJSON_Delete(b);
    if (!body) {
        PR_ERR("Malloc err.");
        return -3;
    }
    cJSON *ans = nullptr;
    int r = http_shadow_properties_get(body, &ans);
    cJSON_free(body);
    if (r != 0) {
        PR_ERR("__http_linkage_dp_sync %d", r);
        cJSON_Delete(ans);
        return r;
    }
    shadow_apply(ans);
    cJSON_Delete(ans);
    std::lock_guard<std::mutex> g(s.mu);
    // Entries beyond this batch, or left unanswered, are fetched 2 s later. With 20 devices
    // pending and all answered, three requests cover 8, 8 and 4.
    if (!s.nodes.empty())
        start(s.shadow_tm, 2000);
    return 0;
}

void shadow_tm_cb(GW_TM_MSG_S *)
{
    // The HTTP request is left to the report queue instead of running in the timer callback. The
    // state is static, so no free function is passed.
    gw_reli_http_report_data(shadow_fetch, nullptr, &s, 3);
    start(s.query_tm, 20000);
}

void pace_cb(TIMER_ID, void *sem) { kora_hal_semaphore_post((SEM_HANDLE)sem); }

// Two seconds on the monotonic clock between device queries.
void pace_2s(void)
{
    static SEM_HANDLE sem = nullptr;
    static TIMER_ID tm = nullptr;
    if (!sem && kora_hal_semaphore_create_init(&sem, 0, 1) != 0)
        return;
    if (!tm && pal_sw_timer_create(pace_cb, sem, &tm) != 0)
        return;
    // Drains a post left from an earlier round, which would otherwise end the next wait at once.
    while (kora_hal_semaphore_wait(sem, 0) == 0) {
    }
    if (sys_start_timer(tm, 2000, TIMER_ONCE) == 0)
        kora_hal_semaphore_wait(sem, PAL_SEM_WAIT_FOREVER);
}

// Asks the devices directly, one per round. The search starts afresh each time because the map may
// change while the lock is released; the loop ends when no entry is left unqueried.
void pro_sync(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    for (;;) {
        std::string id;
        std::vector<uint8_t> dps;
        {
            std::lock_guard<std::mutex> g(s.mu);
            for (auto &e : s.nodes)
                if (!e.second.queried) {
                    e.second.queried = 1;
                    id = e.first;
                    dps = e.second.dps;
                    break;
                }
        }
        if (id.empty())
            return;
        // The DP query record: a zero byte, the device id, the count, the DP ids.
        struct {
            uint8_t kind;
            const char *dev_id;
            uint32_t cnt;
            uint8_t dps[GW_DP_SYNC_DP_MAX];
        } q = {0, id.c_str(), (uint32_t)dps.size(), {}};
        memcpy(q.dps, dps.data(), dps.size());
        PR_NOTICE("query cid:%s", id.c_str());
        // The record and the id text live only for this round, so the callback has to copy what it
        // keeps.
        if (kora_iot_get_gw_cbs()->dev_dp_query_cb)
            kora_iot_get_gw_cbs()->dev_dp_query_cb(&q);
        pace_2s();
    }
}

void query_tm_cb(GW_TM_MSG_S *)
{
    uint32_t init = gw_base_get_init_time(), now = now_s();
    // No device query goes out in the first 120 s after the init time. With init at 1000 and now
    // at 1050, d is 70 and the timer is set to 71 s; the extra second covers the rounding to whole
    // seconds.
    if (now < init + 120) {
        uint32_t d = init + 120 - now;
        PR_NOTICE("wait for init delay subdev_pro_sync, delay %lu s", (unsigned long)d);
        start(s.query_tm, (d + 1) * 1000);
        return;
    }
    bool need = false;
    {
        std::lock_guard<std::mutex> g(s.mu);
        for (auto &e : s.nodes)
            need |= !e.second.queried;
    }
    if (!need) {
        PR_DEBUG("NOT need subdev_pro_sync");
        return;
    }
    PR_NOTICE("need subdev_pro_sync");
    if (s.temp)
        gw_thread_pool_temp_run_now(s.temp, pro_sync, nullptr);
}

// Picks up to LAN_PICK_MAX entries under the lock, queries them after releasing it, and chooses
// its own next delay.
void lan_tm_cb(GW_TM_MSG_S *)
{
    uint32_t now = now_s();
    std::vector<gw_dp_sync_lan_node> picked;
    int wait = 0, deny = 0;
    size_t total = 0;
    {
        std::lock_guard<std::mutex> g(s.mu);
        for (auto it = s.lan.begin(); it != s.lan.end() && picked.size() < LAN_PICK_MAX;) {
            // allow runs with the mutex held, so it must not call functions of this module that
            // lock it. A denied entry uses up no try.
            if (!s.ops.allow || !s.ops.allow(&*it, it->gw_id)) {
                deny++;
                ++it;
                continue;
            }
            // Zero in last means never queried. An entry queried at second 100 still waits at 127
            // and is due again at 128.
            if (it->last && now - it->last <= 27) {
                wait++;
                ++it;
                continue;
            }
            it->last = now;
            // Five queries are sent at most; when the entry comes due a sixth time it is dropped
            // instead.
            if (++it->tries > LAN_TRY_MAX) {
                PR_NOTICE("TRY_MAX del sync node %s", it->dev_id);
                it = s.lan.erase(it);
                continue;
            }
            picked.push_back(*it);
            ++it;
        }
        total = s.lan.size();
    }
    if (!picked.empty())
        PR_NOTICE("lan sync cnt %d wait cnt %d no allow cnt %d", (int)picked.size(), wait, deny);
    // Works on copies, so a response that arrives during the query can take the lock and remove
    // the entry.
    for (auto &n : picked)
        if (s.ops.query)
            s.ops.query(n.gw_id, n.dev_id, n.dps, n.dp_cnt);
    // With nothing left the timer is not started again; the next push starts it.
    if (total == 0)
        return;
    // If every remaining entry is waiting or denied, a quick pass would find nothing to do, so the
    // delay is 30 s. Two waiting and one denied out of three give that case; any query sent gives
    // 2 s.
    if (picked.empty() && (size_t)(wait + deny) >= total) {
        PR_NOTICE("long delay. total cnt %d sync cnt %d wait cnt %d no allow cnt %d", (int)total, 0, wait, deny);
        start(s.lan_tm, 30000);
    } else {
        start(s.lan_tm, 2000);
    }
}

} // namespace

// Can be called repeatedly; the push and registration functions call it themselves. After a
// failure inited stays 0 and the next call tries again.
int gw_dp_sync_init(void)
{
    if (s.inited)
        return 0;
    int r = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &s.thr);
    if (r != 0)
        return r;
    if ((r = gw_thread_pool_cr_tm_msg_hand(s.thr, shadow_tm_cb, nullptr, &s.shadow_tm)) != 0 ||
        (r = gw_thread_pool_cr_tm_msg_hand(s.thr, query_tm_cb, nullptr, &s.query_tm)) != 0 ||
        (r = gw_thread_pool_cr_tm_msg_hand(s.thr, lan_tm_cb, nullptr, &s.lan_tm)) != 0)
        return r;
    // The result is not checked because query_tm_cb tests the handle and starts no device query
    // without it.
    if (!s.temp)
        gw_thread_pool_temp_get(&s.temp);
    s.inited = 1;
    return 0;
}

// Drops all pending requests and the registered callbacks, so those must be registered again after
// a new init. The thread and temporary pool handles are kept.
void gw_dp_sync_deinit(void)
{
    if (!s.inited)
        return;
    for (GW_TM_MSG_S **t : {&s.shadow_tm, &s.query_tm, &s.lan_tm})
        if (*t) {
            gw_thread_pool_release_tm_msg(s.thr, *t);
            *t = nullptr;
        }
    std::lock_guard<std::mutex> g(s.mu);
    s.nodes.clear();
    s.lan.clear();
    s.ops = {};
    s.cond = nullptr;
    s.inited = 0;
}

// A missing or empty gateway id, or this gateway's own, selects the shadow path; any other id
// selects the LAN path. Returns -2 without a device id or when init fails, else the result of
// starting the timer.
int gw_dp_sync_push_dp(const char *gw_id, const char *dev_id, uint8_t dp_id)
{
    if (!dev_id || gw_dp_sync_init() != 0)
        return -2;
    if (!gw_id || !*gw_id || gw_base_is_gw_id(gw_id)) {
        {
            std::lock_guard<std::mutex> g(s.mu);
            add_dp(s.nodes[dev_id].dps, dp_id, dev_id);
        }
        start(s.shadow_tm, 2000);
        // Ten times the shadow delay, so the cloud is asked before the device.
        return gw_thread_pool_start_tm_msg(s.thr, s.query_tm, 20000, TIMER_ONCE);
    }
    {
        std::lock_guard<std::mutex> g(s.mu);
        gw_dp_sync_lan_node *n = nullptr;
        for (auto &e : s.lan)
            if (!strncmp(e.gw_id, gw_id, 25) && !strncmp(e.dev_id, dev_id, 25))
                n = &e;
        if (!n) {
            gw_dp_sync_lan_node z;
            // Zeroing terminates both ids after the 25-character copies and leaves last at 0,
            // which makes the entry due on the first pass.
            memset(&z, 0, sizeof z);
            strncpy(z.gw_id, gw_id, 25);
            strncpy(z.dev_id, dev_id, 25);
            s.lan.push_front(z);
            n = &s.lan.front();
        }
        // Goes through a vector to share add_dp's duplicate and size checks; the result therefore
        // fits back into the fixed array.
        std::vector<uint8_t> dps(n->dps, n->dps + n->dp_cnt);
        add_dp(dps, dp_id, dev_id);
        n->dp_cnt = (uint8_t)dps.size();
        memcpy(n->dps, dps.data(), dps.size());
    }
    return gw_thread_pool_start_tm_msg(s.thr, s.lan_tm, 2000, TIMER_ONCE);
}

int gw_dp_sync_lan_ops_reg(const gw_dp_sync_lan_ops *ops)
{
    gw_dp_sync_init();
    if (!ops || !ops->query || !ops->reg || !ops->allow) {
        PR_ERR("Param is null.");
        return -2;
    }
    {
        std::lock_guard<std::mutex> g(s.mu);
        s.ops = *ops;
    }
    // Called after the operations are stored and the lock released, since a response handed in
    // from here on locks the mutex itself.
    return ops->reg(lan_dp_query_rsp);
}

int gw_dp_sync_cond_cb_reg(GW_DP_SYNC_COND_CB cb)
{
    gw_dp_sync_init();
    if (!cb) {
        PR_ERR("Param is null.");
        return -2;
    }
    s.cond = cb;
    return 0;
}

// Takes a LAN answer of the form {"cid": id, "dps": {...}} and closes the matching request. Text
// without both fields changes nothing.
void lan_dp_query_rsp(const char *gw_id, const char *text)
{
    if (!gw_id || !text) {
        PR_ERR("param is NULL");
        return;
    }
    PR_NOTICE("lan_dp_query_rsp %s %s", gw_id, text);
    cJSON *root = cJSON_Parse(text);
    if (!cJSON_IsObject(root)) {
        PR_ERR("qx_cJSON_Parse error");
        cJSON_Delete(root);
        return;
    }
    cJSON *cid = cJSON_GetObjectItemCaseSensitive(root, "cid");
    cJSON *dps = cJSON_GetObjectItemCaseSensitive(root, "dps");
    if (!cJSON_IsString(cid) || !cJSON_IsObject(dps)) {
        PR_ERR("qx_cJSON_Parse field error");
        cJSON_Delete(root);
        return;
    }
    {
        std::lock_guard<std::mutex> g(s.mu);
        // The request is closed even when dps is empty; only the condition callback below needs at
        // least one value.
        s.lan.remove_if([&](const gw_dp_sync_lan_node &n) {
            return !strncmp(n.gw_id, gw_id, 25) && !strncmp(n.dev_id, cid->valuestring, 25);
        });
    }
    if (s.cond && dps->child)
        s.cond(gw_id, text);
    cJSON_Delete(root);
}

uint32_t gw_dp_sync_node_num(void)
{
    std::lock_guard<std::mutex> g(s.mu);
    return (uint32_t)s.nodes.size();
}

uint32_t gw_dp_sync_lan_node_num(void)
{
    std::lock_guard<std::mutex> g(s.mu);
    return (uint32_t)s.lan.size();
}

// Returns the number of pending DPs, 0 for an unknown or null device. dps may be null to get the
// count alone; otherwise it needs room for GW_DP_SYNC_DP_MAX bytes.
uint32_t gw_dp_sync_node_dps(const char *dev_id, uint8_t *dps)
{
    std::lock_guard<std::mutex> g(s.mu);
    auto it = dev_id ? s.nodes.find(dev_id) : s.nodes.end();
    if (it == s.nodes.end())
        return 0;
    if (dps)
        memcpy(dps, it->second.dps.data(), it->second.dps.size());
    return (uint32_t)it->second.dps.size();
}
