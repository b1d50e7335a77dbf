// Heartbeat supervision, online state and online reports of the bound sub-devices.
#include "subdev_hb_ol.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "gw_ez_set.h"
#include "gw_kv_db.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_sw_timer.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "subdev_base.h"
#include "subdev_core.h"
#include "subdev_limit.h"
#include "subdev_mgr.h"
#include "thread_pool.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

namespace {

enum { TM_CHG, TM_REPT, TM_LAN_REPT, TM_LAN_QUERY, TM_STO, TM_NUM };

#define REPT_MAX_IDS 15
#define HB_ID_LEN 26

struct ext_provider {
    std::string name;
    uint32_t kind;
    SUBDEV_OL_EXT_FILL_CB fill;
};

struct hb_state {
    int inited = 0;
    std::atomic<int> ready{0};
    std::atomic<int> stop{0};
    SUBDEV_HB_SEND_CB send_cb = nullptr;
    uint32_t min_interval = 0;
    std::atomic<uint32_t> interval{10000};
    std::atomic<int> state_valid{0};
    MUTEX_HANDLE mutex = nullptr;
    GW_TM_MSG_S *tm[TM_NUM] = {};
    std::mutex tm_mu; // the timer handles against their release: a callback may start another timer
    uint32_t pend_off = 0;
    uint32_t pend_off_time = 0;
    std::mutex tp_mu;
    std::vector<std::pair<uint8_t, uint32_t>> tp_interval; // newest first
    uint32_t start_delay = 30;
    uint32_t last_num = UINT32_MAX;
    // thread
    THREAD_HANDLE thread = nullptr;
    std::atomic<int> quit{0};
    std::atomic<int> running{0};
    PAL_WAKE_S *wake = nullptr; // ends a sleep of the thread at a quit request
    // reports
    std::atomic<int> notify_en{0};
    SUBDEV_OL_NOTIFY_CB notify_cb = nullptr;
    std::mutex ext_mu;
    std::vector<ext_provider> ext; // newest first
    std::mutex engr_mu;
    int engr_set = 0;
    subdev_hb_ol_engr_cb engr = {};
    std::atomic<uint32_t> rept_seq{0};
    std::atomic<int> in_flight{0};
    GW_EZ_SET_ID lp_off = nullptr; // guarded by mutex
};

hb_state s;

uint32_t now_s(void)
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

uint64_t now_ms(void)
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return (uint64_t)sec * 1000 + ms;
}

int quit_asked(void) { return s.quit; }

// Waits on the gateway's monotonic clock (a driven clock is followed); a quit request ends the wait
// early.
void hb_sleep_ms(uint32_t ms)
{
    ms += pal_hold_take(); // the hold of the query just sent and this pause are one sleep
    if (s.quit || ms == 0)
        return;
    pal_wake_sleep_ms(s.wake, ms, quit_asked);
}

void lock(void) { pal_mutex_lock(s.mutex); }
void unlock(void) { pal_mutex_unlock(s.mutex); }

subdev_hb_data *rec_of(subdev_node *n) { return n ? (subdev_hb_data *)n->ext[SUBDEV_EXT_HB] : nullptr; }

void start_tm(int i, uint32_t ms)
{
    std::lock_guard<std::mutex> g(s.tm_mu);
    if (s.tm[i])
        gw_thread_pool_start_tm_msg(subdev_base_get_thread(), s.tm[i], ms, TIMER_ONCE);
}

void stop_tm(int i)
{
    std::lock_guard<std::mutex> g(s.tm_mu);
    if (s.tm[i])
        gw_thread_pool_stop_tm_msg(subdev_base_get_thread(), s.tm[i]);
}

int find(const char *id, subdev_hb_data **d)
{
    subdev_node *n = nullptr;
    int r = subdev_core_find_node(id, &n);
    if (r != 0) {
        PR_ERR("node %s not exist ", id);
        return r;
    }
    *d = rec_of(n);
    if (!*d) {
        PR_ERR("node %s data err ", id);
        return -2;
    }
    return 0;
}

uintptr_t hb_data_create(subdev_dev_if *rec)
{
    (void)rec;
    subdev_hb_data *d = (subdev_hb_data *)pal_calloc(1, sizeof(subdev_hb_data));
    if (!d) {
        PR_ERR("malloc fail");
        return 0;
    }
    d->online = 1;
    d->hb_timeout = -1;
    d->retry_cnt = 2;
    return (uintptr_t)d;
}

void hb_data_free(const char *id, uintptr_t data)
{
    (void)id;
    pal_free((void *)data);
}

// Marks a change of the online value for reporting.
void stat_chg(subdev_hb_data *d, uint8_t online)
{
    bool counts = false;
    lock();
    if (d->rept_stat == 0 || d->online != online) {
        d->online = online;
        d->rept_stat = 0;
        counts = true;
    }
    unlock();
    if (counts && !s.in_flight) {
        start_tm(TM_CHG, 300);
        stop_tm(TM_REPT);
    }
}

void lp_store_later(void) { start_tm(TM_STO, 20000); }

// --- thread ------------------------------------------------------------------------------------

uint32_t tp_interval_get(uint8_t tp)
{
    std::lock_guard<std::mutex> g(s.tp_mu);
    for (auto &e : s.tp_interval)
        if (e.first == tp)
            return e.second;
    return s.min_interval;
}

void calc_interval(void)
{
    uint32_t n = 0;
    uint32_t now = now_s();
    subdev_node *cur = nullptr;
    while (subdev_node *node = subdev_core_iter_bind_node(&cur)) {
        subdev_hb_data *d = rec_of(node);
        if (!d)
            continue;
        lock();
        int32_t to = d->hb_timeout;
        bool lp_off = false;
        if (to != -1 && d->low_power == 1) {
            lp_off = d->online && now - d->alive_time >= (uint32_t)to;
        } else if (to != -1) {
            n++;
        }
        unlock();
        if (lp_off)
            stat_chg(d, 0);
    }
    uint32_t iv = n <= 9 ? 10000 / (n + 1) : 1000;
    if (iv < s.min_interval)
        iv = s.min_interval;
    s.interval = iv;
    if (n != s.last_num) {
        PR_NOTICE("Heartbeat: interval:%u, min_interval:%u, num:%u.", iv, s.min_interval, n);
        s.last_num = n;
    }
}

void query_dev(const char *id)
{
    if (!id) {
        PR_ERR("Para null");
        return;
    }
    uint32_t t = (uint32_t)now_ms();
    if (t - get_gw_last_cmd_ms() < s.min_interval)
        hb_sleep_ms(1000); // five steps of 200 ms, the clock not read again
    s.send_cb(id);
    set_gw_last_cmd_ms(t);
}

uint32_t backoff_next(uint32_t cnt, uint32_t now)
{
    if (cnt <= 5)
        return now + 60 + uni_random_range(30);
    if (cnt <= 8)
        return now + 180 + uni_random_range(30);
    if (cnt <= 14)
        return now + 1800 + 60 * uni_random_range(10) + uni_random_range(30);
    return now + 3600 + 60 * uni_random_range(10) + uni_random_range(30);
}

void offline_dev_load(void);

void initial_states(void)
{
    offline_dev_load();
    subdev_node *cur = nullptr;
    while (subdev_node *node = subdev_core_iter_bind_node(&cur)) {
        subdev_hb_data *d = rec_of(node);
        if (!d)
            continue;
        uint8_t target = 1;
        lock();
        d->rept_stat = 0;
        if (node->rec.tp == 1 && node->rec.sub_tp == 1)
            target = 0;
        if (s.lp_off && gw_ez_set_find(s.lp_off, node->rec.id) == 0)
            target = 0;
        unlock();
        stat_chg(d, target);
        if (node->rec.tp == 1 && node->rec.sub_tp == 4) {
            lock();
            d->rept_stat = 3;
            unlock();
        }
    }
}

void hb_thread(void *arg)
{
    (void)arg;
    pal_hold_fold(true); // a query's hold joins the pause after it
    s.state_valid = 0;
    while (!s.quit && !gw_subdev_mgr_is_inited())
        hb_sleep_ms(3000);
    PR_NOTICE("start hb process...");
    initial_states();
    hb_sleep_ms(s.start_delay * 1000);
    s.state_valid = 1;
    if (!s.send_cb) {
        PR_ERR("hb_send_cb null");
        s.running = 0;
        return;
    }
    PR_NOTICE("start heartbeat qeury process...");
    uint32_t last_calc = 0;
    bool calc_done = false;
    uint32_t tp_iv = 0;
    uint32_t pause_cnt = 0;
    while (!s.quit) {
        uint32_t walk_start = now_s();
        bool examined = false;
        subdev_node *cur = nullptr;
        for (;;) {
            if (s.quit)
                break;
            while (!s.quit && (kora_iot_get_gw_wsm()->stat < 2 || s.stop == 1)) {
                if (pause_cnt++ % 10 == 0)
                    PR_NOTICE("heart query stop");
                hb_sleep_ms(3000);
            }
            uint32_t now = now_s();
            if (!calc_done || now - last_calc > 5) {
                calc_interval();
                last_calc = now;
                calc_done = true;
            }
            if (s.pend_off > 0 && now - s.pend_off_time > 2) {
                start_tm(TM_CHG, 300);
                stop_tm(TM_REPT);
                s.pend_off--;
                s.pend_off_time = s.pend_off > 0 ? now : 0;
            }
            subdev_node *node = subdev_core_iter_bind_node(&cur);
            if (!node)
                break;
            subdev_hb_data *d = rec_of(node);
            if (!d)
                continue;
            char id[HB_ID_LEN] = {0};
            memcpy(id, node->rec.id, HB_ID_LEN - 1);
            uint8_t tp = node->rec.tp;
            bool heard = false, query = false, log_q = false;
            lock();
            if (d->hb_timeout == -1 || d->low_power == 1) {
                unlock();
                continue;
            }
            if (d->alive_time >= walk_start && d->alive_time != 0) {
                heard = true;
            } else {
                d->miss_cnt++;
                if (d->miss_cnt >= d->retry_cnt && d->online) {
                    if (s.pend_off == 0)
                        s.pend_off_time = now;
                    s.pend_off++;
                }
                if (d->miss_cnt == d->retry_cnt)
                    d->miss_time = now;
                if (d->online) {
                    query = true;
                } else if (d->backoff_cnt <= 2) {
                    query = true;
                    d->backoff_cnt++;
                } else if (d->next_query_time < now) {
                    query = true;
                    d->backoff_cnt++;
                    d->next_query_time = backoff_next(d->backoff_cnt, now);
                }
                log_q = !d->online || d->miss_cnt >= d->retry_cnt;
            }
            unlock();
            if (heard) {
                tp_iv = tp_interval_get(tp);
            } else {
                if (query) {
                    query_dev(id);
                    tp_iv = tp_interval_get(tp);
                    if (log_q)
                        PR_NOTICE("Heartbeat query dev:%s.", id);
                }
                examined = true;
            }
            uint32_t iv = s.interval;
            hb_sleep_ms(iv > tp_iv ? iv : tp_iv);
        }
        uint32_t bind = 0, created = 0;
        subdev_core_get_node_num(&bind, &created);
        if (bind == 0 || !examined)
            hb_sleep_ms(5000);
    }
    s.running = 0;
}

// --- reports -----------------------------------------------------------------------------------

// Adds the arrays of the extension providers to obj.
void ext_fill(cJSON *obj, cJSON *on, cJSON *off)
{
    std::unique_lock<std::mutex> g(s.ext_mu);
    for (size_t i = 0; i < s.ext.size(); i++) {
        ext_provider p = s.ext[i];
        g.unlock();
        GW_EZ_SET_ID set = nullptr;
        p.fill(&set);
        g.lock();
        uint32_t num = 0;
        if (!set)
            continue;
        if (gw_ez_set_get_num(set, &num) == 0 && num > 0) {
            cJSON *arr = cJSON_CreateArray();
            if (p.kind == 0) {
                gw_ez_set_foreach(
                    set,
                    [](void *u, const char *t) {
                        cJSON_AddItemToArray((cJSON *)u, cJSON_CreateString(t));
                        return 0;
                    },
                    arr);
            } else if (p.kind == 1 || p.kind == 2) {
                cJSON *src = p.kind == 1 ? on : off;
                cJSON *e = nullptr;
                cJSON_ArrayForEach(e, src) if (cJSON_IsString(e) && gw_ez_set_find(set, e->valuestring) == 0)
                    cJSON_AddItemToArray(arr, cJSON_CreateString(e->valuestring));
            }
            if (p.kind <= 2)
                cJSON_AddItemToObject(obj, p.name.c_str(), arr);
            else
                cJSON_Delete(arr);
        }
        gw_ez_set_destroy(set);
    }
}

std::string join(GW_EZ_SET_ID set)
{
    std::string out;
    gw_ez_set_foreach(
        set,
        [](void *u, const char *t) {
            std::string *o = (std::string *)u;
            if (!o->empty())
                *o += ' ';
            *o += t;
            return 0;
        },
        &out);
    return out;
}

void chg_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    uint32_t now = now_s();
    GW_EZ_SET_ID sets[2] = {nullptr, nullptr}; // online, offline
    SUBDEV_OL_NOTIFY_CB cb = s.notify_cb;
    bool notify = s.notify_en && cb;
    if (notify && (gw_ez_set_create(&sets[0]) != 0 || gw_ez_set_create(&sets[1]) != 0)) {
        gw_ez_set_destroy(sets[0]);
        sets[0] = nullptr;
        notify = false;
    }
    bool lp_chg = false, chg = false;
    subdev_node *cur = nullptr;
    while (subdev_node *node = subdev_core_iter_bind_node(&cur)) {
        subdev_hb_data *d = rec_of(node);
        if (!d)
            continue;
        lock();
        if (d->online && d->miss_cnt >= d->retry_cnt && now - d->miss_time > 2) {
            d->online = 0;
            d->rept_stat = 0;
        }
        if (d->rept_stat == 0) {
            d->rept_stat = 1;
            if (notify)
                gw_ez_set_put(sets[d->online ? 0 : 1], node->rec.id);
            if (d->low_power == 1 && s.lp_off) {
                if (d->online)
                    gw_ez_set_remove(s.lp_off, node->rec.id);
                else
                    gw_ez_set_put(s.lp_off, node->rec.id);
                lp_chg = true;
            }
            chg = true;
        }
        unlock();
    }
    if (lp_chg)
        lp_store_later();
    if (chg)
        qx_publish_event(SUBDEV_EVT_ONLINE, sets);
    if (notify) {
        uint32_t n = 0;
        std::string on = join(sets[0]), off = join(sets[1]);
        if (gw_ez_set_get_num(sets[0], &n) == 0 && n)
            PR_NOTICE("online num %u dev %s ", n, on.c_str());
        if (gw_ez_set_get_num(sets[1], &n) == 0 && n)
            PR_NOTICE("offline num %u dev %s ", n, off.c_str());
        std::vector<std::string> ids[2];
        for (int k = 0; k < 2; k++)
            gw_ez_set_foreach(
                sets[k],
                [](void *u, const char *t) {
                    ((std::vector<std::string> *)u)->push_back(t);
                    return 0;
                },
                &ids[k]);
        for (int k = 0; k < 2; k++)
            for (auto &i : ids[k])
                cb(i.c_str(), k == 0 ? 1 : 0);
        gw_ez_set_destroy(sets[0]);
        gw_ez_set_destroy(sets[1]);
    }
    start_tm(TM_REPT, 1000);
}

void mq_rept_cb(int result, void *prv)
{
    subdev_hb_ol_rept_cb(result, (uint32_t)(uintptr_t)prv);
}

void rept_tm_cb(GW_TM_MSG_S *tm)
{
    subdev_hb_ol_engr_cb engr = {};
    {
        std::lock_guard<std::mutex> g(s.engr_mu);
        if (s.engr_set)
            engr = s.engr;
    }
    if (engr.rept_gate) {
        if (!engr.rept_gate(tm))
            return;
    } else if (get_gw_nw_status() < GW_NW_STAT_CLOUD) {
        PR_NOTICE("NetWork Unavailable:%d", get_gw_nw_status());
        start_tm(TM_REPT, 10000);
        return;
    }
    uint32_t seq = ++s.rept_seq;
    cJSON *root = cJSON_CreateObject();
    cJSON *on = cJSON_AddArrayToObject(root, "online");
    cJSON *off = cJSON_AddArrayToObject(root, "offline");
    if (!root || !on || !off) {
        cJSON_Delete(root);
        return;
    }
    uint32_t now = now_s();
    int n_on = 0, n_off = 0;
    subdev_node *cur = nullptr;
    while (n_on < REPT_MAX_IDS && n_off < REPT_MAX_IDS) {
        subdev_node *node = subdev_core_iter_bind_node(&cur);
        if (!node)
            break;
        subdev_hb_data *d = rec_of(node);
        if (!d)
            continue;
        lock();
        if (d->rept_stat == 1 || d->rept_stat == 2) {
            if (d->online) {
                cJSON_AddItemToArray(on, cJSON_CreateString(node->rec.id));
                n_on++;
            } else {
                cJSON_AddItemToArray(off, cJSON_CreateString(node->rec.id));
                n_off++;
                d->next_query_time = now + 10 * uni_random_range(10);
                d->backoff_cnt = 0;
            }
            d->rept_stat = 2;
            d->rept_seq = seq;
            if (d->low_power == 1 && s.lp_off) {
                if (d->online)
                    gw_ez_set_remove(s.lp_off, node->rec.id);
                else
                    gw_ez_set_put(s.lp_off, node->rec.id);
            }
        }
        unlock();
    }
    if (n_on == 0 && n_off == 0) {
        s.in_flight = 0;
        cJSON_Delete(root);
        return;
    }
    s.in_flight = 1;
    ext_fill(root, on, off);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) {
        PR_ERR("report_json Print Unformatted error");
        start_tm(TM_REPT, 1000);
        return;
    }
    PR_NOTICE("%s", text);
    if (engr.rept_send) {
        engr.rept_send(text);
        cJSON_free(text);
        subdev_hb_ol_rept_cb(0, seq);
        return;
    }
    PR_NOTICE("mq sync cloud seq:%u", seq);
    int r = mqc_prot_data_rept(SUBDEV_OL_REPT_PROTO, text, 1, 10, mq_rept_cb, (void *)(uintptr_t)seq);
    cJSON_free(text);
    if (r != 0) {
        PR_ERR("mqc_prot_data_rept_seq err:%d", r);
        start_tm(TM_REPT, 1000);
    }
}

void offline_dev_sto(void)
{
    lock();
    uint32_t n = 0;
    char *text = nullptr;
    int r = -1;
    if (s.lp_off && gw_ez_set_get_num(s.lp_off, &n) == 0 && n > 0) {
        r = gw_ez_set_save(s.lp_off, ',', &text);
        if (r != 0)
            PR_ERR("gw_ez_set_save, %d", r);
    }
    unlock();
    if (n == 0) {
        PR_NOTICE("no offline lp dev");
        gw_cm_kv_delete(SUBDEV_LP_OFF_KEY);
        return;
    }
    if (r != 0 || !text)
        return;
    PR_NOTICE("__offline_dev_sto: %s", text);
    gw_cm_kv_write(SUBDEV_LP_OFF_KEY, (const uint8_t *)text, (uint32_t)strlen(text) + 1);
    pal_free(text);
}

void offline_dev_load(void)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (gw_cm_kv_read(SUBDEV_LP_OFF_KEY, &data, &len) != 0 || !data) {
        PR_NOTICE("gw_kv_db_read %s, maybe not exist", SUBDEV_LP_OFF_KEY);
        return;
    }
    std::string text((const char *)data, strnlen((const char *)data, len));
    pal_free(data);
    PR_NOTICE("__offline_dev_load: %s", text.c_str());
    lock();
    if (s.lp_off)
        gw_ez_set_load(s.lp_off, ',', text.c_str());
    unlock();
}

void sto_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    offline_dev_sto();
}

void lan_tm_cb(GW_TM_MSG_S *tm) { (void)tm; }

int ops_online_set(const char *id, int online) { return gw_subdev_online_stat_set(id, online); }
int ops_stage_set(const char *id, int stage) { return gw_subdev_rept_stat_set(id, stage); }
int ops_online_get(const char *id, int *online) { return gw_subdev_get_online_stat(id, online); }

void release_tms(void)
{
    // Each handle leaves the table before it is released (outside the lock: the release waits for
    // a running callback, which may start a timer), so no callback starts a freed one.
    for (int i = 0; i < TM_NUM; i++) {
        GW_TM_MSG_S *tm = nullptr;
        {
            std::lock_guard<std::mutex> g(s.tm_mu);
            std::swap(tm, s.tm[i]);
        }
        if (tm)
            gw_thread_pool_release_tm_msg(subdev_base_get_thread(), tm);
    }
}

} // namespace

int subdev_hb_ol_init(void)
{
    if (s.inited)
        return 0;
    GW_TM_MSG_CB cbs[TM_NUM] = {chg_tm_cb, rept_tm_cb, lan_tm_cb, lan_tm_cb, sto_tm_cb};
    for (int i = 0; i < TM_NUM; i++) {
        int r = gw_thread_pool_cr_tm_msg_hand(subdev_base_get_thread(), cbs[i], nullptr, &s.tm[i]);
        if (r != 0) {
            PR_ERR("cr_tm_msg_hand fail:%d %d", i, r);
            release_tms();
            return r;
        }
    }
    int r = pal_mutex_create_init(&s.mutex);
    if (r != 0) {
        PR_ERR("mutex init fail:%d", r);
        release_tms();
        return r;
    }
    r = gw_ez_set_create(&s.lp_off);
    if (r != 0) {
        PR_ERR("gw_ez_set_create fail:%d", r);
        PR_ERR("__init_offline_dev init fail:%d", r);
        release_tms();
        return r;
    }
    if (!s.wake)
        s.wake = pal_wake_make();
    subdev_ext_func f = {hb_data_create, hb_data_free};
    r = subdev_core_reg_extend_data_func(SUBDEV_EXT_HB, &f);
    if (r != 0)
        return r;
    static const subdev_hb_ops ops = {ops_online_set, ops_stage_set, gw_subdev_alive_time_set, ops_online_get,
                                      gw_subdev_online_stat_update};
    subdev_base_reg_hb_ops(&ops);
    s.state_valid = 1;
    s.inited = 1;
    return 0;
}

void subdev_hb_ol_deinit(void)
{
    if (!s.inited)
        return;
    s.quit = 1;
    pal_wake_signal(s.wake);
    for (int i = 0; i < 2000 && s.running; i++)
        pal_system_sleep(5); // the thread leaves at its next clock check
    subdev_base_reg_hb_ops(nullptr);
    release_tms();
    pal_mutex_release(s.mutex);
    s.mutex = nullptr;
    gw_ez_set_destroy(s.lp_off);
    s.lp_off = nullptr;
    {
        std::lock_guard<std::mutex> g(s.ext_mu);
        s.ext.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.tp_mu);
        s.tp_interval.clear();
    }
    std::lock_guard<std::mutex> g(s.engr_mu);
    s.engr_set = 0;
    s.engr = {};
    s.inited = 0;
    s.ready = 0;
    s.stop = 0;
    s.send_cb = nullptr;
    s.thread = nullptr;
    s.quit = 0;
    s.in_flight = 0;
    s.notify_en = 0;
    s.notify_cb = nullptr;
    s.pend_off = 0;
    s.last_num = UINT32_MAX;
    s.start_delay = 30;
}

int gw_subdev_sys_mag_hb_init(SUBDEV_HB_SEND_CB cb, uint32_t min_interval_ms)
{
    s.send_cb = cb;
    s.min_interval = min_interval_ms;
    s.ready = 1;
    s.stop = 0;
    if (s.running)
        return 0;
    THREAD_CFG_T cfg = {4096, 3, SUBDEV_HB_THREAD_NAME};
    s.running = 1;
    int r = pal_thread_create_and_start(&s.thread, nullptr, nullptr, hb_thread, nullptr, &cfg);
    if (r != 0) {
        s.running = 0;
        PR_ERR("start thread fail:%d", r);
    }
    return 0;
}

int set_hb_stat(int stop)
{
    if (!s.ready)
        return -1;
    s.stop = stop;
    PR_NOTICE("set_hb_stat:%d.", stop);
    return 0;
}

void subdev_hb_ol_set_start_delay(uint32_t sec) { s.start_delay = sec; }

uint32_t subdev_hb_ol_get_interval(void) { return s.interval; }

int gw_subdev_set_dev_hb_cfg(const char *id, int32_t hb_timeout, uint32_t retry_cnt, int32_t low_power)
{
    // -1 (0xFFFFFFFF): a heartbeat that never expires (the device is not supervised).
    if (!id || (hb_timeout != -1 && hb_timeout < SUBDEV_HB_MIN_TIMEOUT)) {
        PR_ERR("dev_id null or hb_timeout[%d] must >%d", hb_timeout, SUBDEV_HB_MIN_TIMEOUT);
        return -2;
    }
    PR_NOTICE("set_dev_hb cfg %s %ul %u %d", id, hb_timeout, retry_cnt, low_power);
    subdev_hb_data *d = nullptr;
    int r = find(id, &d);
    if (r != 0)
        return r;
    lock();
    d->low_power = low_power;
    unlock();
    if (!s.ready) {
        PR_ERR("gw_subdev_sys_mag_hb_init need init");
        return -1;
    }
    lock();
    d->hb_timeout = hb_timeout;
    d->retry_cnt = retry_cnt ? retry_cnt : 2;
    unlock();
    return 0;
}

int gw_subdev_set_dev_hb(const char *id, int32_t hb_timeout, uint32_t retry_cnt)
{
    // -1 (0xFFFFFFFF): a heartbeat that never expires (the device is not supervised).
    if (!id || (hb_timeout != -1 && hb_timeout < SUBDEV_HB_MIN_TIMEOUT)) {
        PR_ERR("dev_id null or hb_timeout[%d] must >%d", hb_timeout, SUBDEV_HB_MIN_TIMEOUT);
        return -2;
    }
    if (!s.ready) {
        PR_ERR("gw_subdev_sys_mag_hb_init need init");
        return -1;
    }
    PR_NOTICE("set_dev_hb to %s %ul %u ", id, hb_timeout, retry_cnt);
    subdev_hb_data *d = nullptr;
    int r = find(id, &d);
    if (r != 0)
        return r;
    lock();
    d->hb_timeout = hb_timeout;
    d->retry_cnt = retry_cnt ? retry_cnt : 2;
    unlock();
    return 0;
}

int gw_subdev_fresh_dev_hb(const char *id)
{
    if (!s.ready) {
        PR_ERR("gw_subdev_sys_mag_hb_init need init");
        return -1;
    }
    if (!id)
        return -2;
    subdev_hb_data *d = nullptr;
    int r = find(id, &d);
    if (r != 0)
        return r;
    lock();
    if (!d->online) {
        d->online = 1;
        d->rept_stat = 0;
    }
    if (s.send_cb) {
        d->alive_time = now_s();
        if (d->hb_timeout != -1 && d->hb_timeout != 0) {
            d->miss_cnt = 0;
            d->next_query_time = 0;
            d->backoff_cnt = 0;
        }
    }
    uint8_t rs = d->rept_stat, ol = d->online;
    unlock();
    if (rs == 0)
        stat_chg(d, ol);
    return 0;
}

int gw_subdev_online_stat_update(const char *id, int online, int force)
{
    if (!id)
        return -2;
    subdev_hb_data *d = nullptr;
    int r = find(id, &d);
    if (r != 0)
        return r;
    if (force == 1) {
        lock();
        d->rept_stat = 0;
        if (online) {
            d->miss_cnt = 0;
            d->next_query_time = 0;
            d->backoff_cnt = 0;
        }
        unlock();
    }
    stat_chg(d, online ? 1 : 0);
    return 0;
}

int gw_subdev_online_stat_set(const char *id, int online)
{
    if (!id)
        return -2;
    subdev_hb_data *d = nullptr;
    int r = find(id, &d);
    if (r != 0)
        return r;
    bool lp = false;
    lock();
    d->online = online ? 1 : 0;
    if (online && s.lp_off && gw_ez_set_find(s.lp_off, id) == 0) {
        gw_ez_set_remove(s.lp_off, id);
        lp = true;
    }
    unlock();
    if (lp)
        lp_store_later();
    return 0;
}

namespace {

// Runs fn on the device's record under the module lock: 0, or the look-up's code.
template <typename F> int with_dev(const char *id, F fn)
{
    subdev_hb_data *d = nullptr;
    int r = find(id, &d);
    if (r != 0)
        return r;
    lock();
    fn(d);
    unlock();
    return 0;
}

} // namespace

int gw_subdev_rept_stat_set(const char *id, int stat)
{
    if (!id || stat < 0 || stat > 3)
        return -2;
    return with_dev(id, [&](subdev_hb_data *d) { d->rept_stat = (uint8_t)stat; });
}

int gw_subdev_alive_time_set(const char *id, uint32_t sec)
{
    if (!id)
        return -2;
    return with_dev(id, [&](subdev_hb_data *d) { d->alive_time = sec; });
}

int subdev_hb_ol_stat_get(const char *id, uint8_t *online)
{
    if (!id || !online)
        return -2;
    subdev_node *n = nullptr;
    int r = subdev_core_find_node(id, &n);
    if (r != 0)
        return r;
    subdev_hb_data *d = rec_of(n);
    if (!d)
        return -2;
    if (!s.state_valid) {
        *online = 1;
        return 0;
    }
    lock();
    *online = d->online;
    unlock();
    return 0;
}

int gw_subdev_get_online_stat(const char *id, int *online)
{
    if (!id || !online)
        return -2;
    uint8_t o = 0;
    int r = subdev_hb_ol_stat_get(id, &o);
    *online = r == 0 && o ? 1 : 0;
    return r;
}

int gw_subdev_get_online_dev_list(char **online, uint32_t *on_num, char **offline, uint32_t *off_num)
{
    if (!online || !on_num || !offline || !off_num) {
        PR_ERR("gw_subdev_get_online_dev_list param error");
        return -1;
    }
    *online = *offline = nullptr;
    *on_num = *off_num = 0;
    uint32_t cnt = subdev_limit_get_dev_cnt();
    if (cnt == 0)
        return 0;
    char *on = (char *)pal_calloc(cnt, HB_ID_LEN);
    if (!on) {
        PR_ERR("malloc online_dev_list buffer fails");
        return -1;
    }
    char *off = (char *)pal_calloc(cnt, HB_ID_LEN);
    if (!off) {
        PR_ERR("malloc offline_dev_list buffer fails");
        pal_free(on);
        return -1;
    }
    uint32_t a = 0, b = 0;
    subdev_node *cur = nullptr;
    while (subdev_node *node = subdev_core_iter_bind_node(&cur)) {
        uint8_t o = 0;
        if (subdev_hb_ol_stat_get(node->rec.id, &o) != 0)
            continue;
        if (o) {
            if (a >= cnt) {
                PR_ERR("real online dev num is more than want get");
                continue;
            }
            memcpy(on + a++ * HB_ID_LEN, node->rec.id, HB_ID_LEN - 1);
        } else {
            if (b >= cnt) {
                PR_ERR("real offline dev num is more than want get");
                continue;
            }
            memcpy(off + b++ * HB_ID_LEN, node->rec.id, HB_ID_LEN - 1);
        }
    }
    *online = on;
    *offline = off;
    *on_num = a;
    *off_num = b;
    return 0;
}

int gw_subdev_set_query_interval(uint8_t tp, uint32_t ms)
{
    if (ms < 1000 || ms > 60000) {
        PR_ERR("query interval limit 1000 ~ 60000 ms");
        return -2;
    }
    PR_NOTICE("update tp:%d query interval to %d ms.", tp, (int)ms);
    std::lock_guard<std::mutex> g(s.tp_mu);
    for (auto &e : s.tp_interval)
        if (e.first == tp) {
            e.second = ms;
            return 0;
        }
    s.tp_interval.insert(s.tp_interval.begin(), {tp, ms});
    return 0;
}

uint32_t gw_subdev_get_query_interval(uint8_t tp) { return tp_interval_get(tp); }

int gw_subdev_hb_data_get(const char *id, subdev_hb_data **copy)
{
    if (!id || !copy)
        return -2;
    subdev_hb_data *d = nullptr;
    int r = find(id, &d);
    if (r != 0)
        return r;
    subdev_hb_data *c = (subdev_hb_data *)pal_malloc(sizeof *c);
    if (!c) {
        PR_ERR("Malloc err.");
        return -3;
    }
    lock();
    *c = *d;
    unlock();
    *copy = c;
    return 0;
}

int gw_subdev_hb_data_set(const char *id, const subdev_hb_data *data)
{
    if (!id || !data)
        return -2;
    return with_dev(id, [&](subdev_hb_data *d) { *d = *data; });
}

int subdev_hb_ol_reg_notify_cb(int enable, SUBDEV_OL_NOTIFY_CB cb)
{
    if (enable == 1) {
        if (!cb) {
            PR_ERR("notify_sned_cb is null");
            return -2;
        }
        s.notify_cb = cb;
        s.notify_en = 1;
        return 0;
    }
    s.notify_en = 0;
    s.notify_cb = nullptr;
    return 0;
}

int subdev_hb_ol_ext_data_reg(const char *name, uint32_t kind, SUBDEV_OL_EXT_FILL_CB fill)
{
    if (!name || !fill || kind > 3)
        return -2;
    std::lock_guard<std::mutex> g(s.ext_mu);
    for (auto &e : s.ext)
        if (e.name == name)
            return -1;
    s.ext.insert(s.ext.begin(), ext_provider{name, kind, fill});
    return 0;
}

SUBDEV_OL_EXT_SET subdev_hb_ol_ext_set_create(void)
{
    GW_EZ_SET_ID set = nullptr;
    gw_ez_set_create(&set);
    return set;
}

int subdev_hb_ol_ext_set_add(const char *id, SUBDEV_OL_EXT_SET set)
{
    if (!id || !set)
        return -2;
    return gw_ez_set_put(set, id);
}

int subdev_hb_ol_reg_engr_cb(const subdev_hb_ol_engr_cb *cbs)
{
    if (!cbs || !cbs->rept_gate || !cbs->rept_send)
        return -2;
    std::lock_guard<std::mutex> g(s.engr_mu);
    s.engr = *cbs;
    s.engr_set = 1;
    return 0;
}

void subdev_hb_ol_rept_cb(int result, uint32_t seq)
{
    PR_NOTICE("mq sync cloud seq:%u ret:%d ", seq, result);
    if (result != 0) {
        start_tm(TM_REPT, 1000);
        return;
    }
    subdev_node *cur = nullptr;
    while (subdev_node *node = subdev_core_iter_bind_node(&cur)) {
        subdev_hb_data *d = rec_of(node);
        if (!d)
            continue;
        lock();
        if (d->rept_stat == 2 && d->rept_seq == seq)
            d->rept_stat = 3;
        unlock();
    }
    start_tm(TM_CHG, 1000);
}

int kora_iot_sys_mag_hb_init(SUBDEV_HB_SEND_CB cb, uint32_t min_interval_ms)
{
    return gw_subdev_sys_mag_hb_init(cb, min_interval_ms);
}
int kora_iot_set_hb_status(int stop) { return set_hb_stat(stop); }
int kora_iot_set_dev_hb_cfg(const char *id, int32_t hb_timeout, uint32_t retry_cnt, int32_t low_power)
{
    return gw_subdev_set_dev_hb_cfg(id, hb_timeout, retry_cnt, low_power);
}
int kora_iot_fresh_dev_hb(const char *id) { return gw_subdev_fresh_dev_hb(id); }
int kora_iot_dev_online_update(const char *id, int online, int force)
{
    int r = gw_subdev_alive_time_set(id, online ? now_s() : 0);
    if (r != 0)
        return r;
    return gw_subdev_online_stat_update(id, online, force);
}
int kora_iot_get_dev_online_stat(const char *id, int *online) { return gw_subdev_get_online_stat(id, online); }
int kora_iot_reg_subdev_ol_notify_cb(int enable, SUBDEV_OL_NOTIFY_CB cb)
{
    return subdev_hb_ol_reg_notify_cb(enable, cb);
}

int kora_iot_set_dev_query_interval(uint8_t tp, uint32_t ms)
{
    return gw_subdev_set_query_interval(tp, ms);
}
int kora_iot_set_dev_hb(const char *id, int32_t hb_timeout, uint32_t retry_cnt)
{
    return gw_subdev_set_dev_hb(id, hb_timeout, retry_cnt);
}
SUBDEV_OL_EXT_SET kora_iot_subdev_ol_ext_list_create(void)
{
    return subdev_hb_ol_ext_set_create();
}
int kora_iot_subdev_ol_ext_list_add(const char *id, SUBDEV_OL_EXT_SET set)
{
    return subdev_hb_ol_ext_set_add(id, set);
}
int kora_iot_subdev_ol_ext_data_reg(const char *name, uint32_t kind, SUBDEV_OL_EXT_FILL_CB fill)
{
    return subdev_hb_ol_ext_data_reg(name, kind, fill);
}
