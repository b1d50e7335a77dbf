// Second sub-device manager and its heartbeat.
#include "kora_gw_subdev.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "subdev_core.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"
#include "thread_pool.h"
#include "thread_pool_temp.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

#define FAKE_OFF_MAX 15
#define CYCLE_MS 180000u

struct qx_node {
    std::string id;
    uint8_t type;
    qx_subdev_hb_data hb;
};

struct qx_state {
    std::atomic<int> ready{0};
    std::atomic<int> configured{0};
    std::atomic<int> stop{0};
    QX_HB_QUERY_CB query = nullptr;
    QX_HB_FAKE_OFF_CB fake_off = nullptr;
    std::atomic<int32_t> send_times{2};
    std::atomic<int32_t> timeout{28800};
    std::atomic<int32_t> debug_log{0};
    std::mutex mu; // nodes and their records, the pending query
    std::map<std::string, std::shared_ptr<qx_node>> nodes;
    int pending = 0;
    std::string pending_id;
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    GW_THREAD_POOL_TEMP_HDL_S *temp = nullptr;
    GW_TM_MSG_S *cycle_tm = nullptr;
    GW_TM_MSG_S *fake_ol_tm = nullptr;
    std::mutex fq_mu;
    std::vector<std::pair<std::string, uint32_t>> fake_ol_q;
    std::atomic<int> fake_off_running{0};
    uint32_t fake_off_last = 0;
    bool fake_off_started = false;
    std::string fake_off_remembered;
    // thread
    THREAD_HANDLE th = nullptr;
    std::atomic<int> running{0};
    std::atomic<int> quit{0};
    PAL_WAKE_S *wake = nullptr;    // ends the thread's sleep at a quit request
    PAL_WAKE_S *fo_wake = nullptr; // the fake-offline job's own wait
};

qx_state q;
GW_THREAD_POOL_REQ_S s_req = {QX_POOL_THREAD_NAME};

uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

int quit_asked(void) { return q.quit.load(); }

// Waits on the gateway's monotonic clock (a driven clock is followed); a quit request signalled on
// w ends it early.
void sleep_on(PAL_WAKE_S *w, uint32_t ms)
{
    if (q.quit || ms == 0)
        return;
    pal_wake_sleep_ms(w, ms, quit_asked);
}

void qx_sleep_ms(uint32_t ms) { sleep_on(q.wake, ms); }

std::shared_ptr<qx_node> node_get(const char *id)
{
    std::lock_guard<std::mutex> g(q.mu);
    auto it = q.nodes.find(id);
    return it == q.nodes.end() ? nullptr : it->second;
}

void node_create(const char *id, uint8_t type)
{
    std::lock_guard<std::mutex> g(q.mu);
    if (q.nodes.count(id)) {
        PR_DEBUG("node:%s already exist.", id);
        return;
    }
    PR_DEBUG("create node:%s", id);
    auto n = std::make_shared<qx_node>();
    n->id = id;
    n->type = type;
    memset(&n->hb, 0, sizeof n->hb);
    n->hb.online = 1;
    n->hb.resend_lmt = 2;
    n->hb.hb_timeout_time = -1;
    q.nodes[id] = n;
}

void pause_while_stopped(const char *what)
{
    uint32_t cnt = 0;
    while (!q.quit && (kora_iot_get_gw_wsm()->stat < 2 || q.stop == 1)) {
        if (cnt++ % 10 == 0)
            PR_NOTICE("%s", what);
        qx_sleep_ms(3000);
    }
}

std::vector<std::string> query_ids(void)
{
    std::vector<std::string> ids;
    std::lock_guard<std::mutex> g(q.mu);
    for (auto &e : q.nodes)
        if (e.second->hb.en_query)
            ids.push_back(e.first);
    return ids;
}

uint32_t spacing(uint32_t n, uint32_t lmt)
{
    if (lmt == 0)
        lmt = 1;
    int32_t to = q.timeout;
    return (uint32_t)(to > 0 ? to : 0) / lmt / (n ? n : 1);
}

void start_tm(GW_TM_MSG_S *tm, uint32_t ms)
{
    if (tm && q.thr)
        gw_thread_pool_start_tm_msg(q.thr, tm, ms, TIMER_ONCE);
}

void miss_step(void)
{
    std::string id;
    {
        std::lock_guard<std::mutex> g(q.mu);
        if (!q.pending)
            return;
        id = q.pending_id;
        q.pending = 0;
    }
    auto n = node_get(id.c_str());
    if (!n) {
        PR_ERR("node %s not exist.", id.c_str());
        return;
    }
    bool send = false, arm = false;
    {
        std::lock_guard<std::mutex> g(q.mu);
        if (n->hb.query_cnt < n->hb.resend_lmt) {
            n->hb.query_cnt++;
            n->hb.wait_ack = 0;
            send = true;
        }
        if (n->hb.query_cnt == n->hb.resend_lmt && !n->hb.chk_armed) {
            n->hb.chk_armed = 1;
            n->hb.chk_time = now_s();
            arm = true;
        }
    }
    if (send && q.query)
        q.query(id.c_str());
    if (arm)
        start_tm(q.cycle_tm, 3000);
}

void hb_thread(void *)
{
    PR_NOTICE("subdev hb process");
    while (!q.quit && !q.ready)
        qx_sleep_ms(3000);
    PR_NOTICE("start subdev hb process cycle.");
    start_tm(q.cycle_tm, CYCLE_MS);
    while (!q.quit) {
        pause_while_stopped("subdev heart query stop");
        std::vector<std::string> ids = query_ids();
        if (ids.empty()) {
            qx_sleep_ms(5000);
            continue;
        }
        uint32_t n = (uint32_t)ids.size();
        for (const std::string &id : ids) {
            if (q.quit)
                break;
            pause_while_stopped("subdev heart query stop");
            auto node = node_get(id.c_str());
            if (!node) {
                PR_ERR("node not exist.");
                continue;
            }
            bool send = false;
            uint32_t sp = 0;
            {
                std::lock_guard<std::mutex> g(q.mu);
                qx_subdev_hb_data &h = node->hb;
                h.resend_lmt = n <= 2 ? 5 : (uint32_t)q.send_times.load();
                sp = spacing(n, h.resend_lmt);
                uint32_t now = now_s();
                if (h.last_ol_time >= now || (now - h.last_ol_time < sp && now - h.last_ol_time <= 59)) {
                    PR_DEBUG("online update in query interval, do not query:%s,%d,%d,%d.", id.c_str(), (int)now,
                             (int)h.last_ol_time, (int)sp);
                } else {
                    if (!h.wait_ack && h.query_cnt < h.resend_lmt) {
                        h.wait_ack = 1;
                        q.pending = 1;
                        q.pending_id = id;
                    }
                    send = true;
                }
            }
            if (send && q.query)
                q.query(id.c_str());
            uint32_t waited = 0;
            do {
                uint32_t cnt = (uint32_t)query_ids().size();
                if (cnt == 0)
                    break;
                sp = spacing(cnt, cnt <= 2 ? 5 : (uint32_t)q.send_times.load());
                if (q.debug_log)
                    PR_NOTICE("hb_query_num:%d,query_interval:%d,hb_query_time_conut:%d", (int)cnt, (int)sp,
                              (int)waited);
                qx_sleep_ms(5000);
                miss_step();
                waited += 5;
            } while (!q.quit && waited < sp);
            qx_sleep_ms(10 + uni_random_range(3000));
        }
    }
    q.running = 0;
}

void offline_update(const std::string &id) { kora_iot_dev_online_update(id.c_str(), 0, 0); }

void cycle_cb(GW_TM_MSG_S *)
{
    std::vector<std::shared_ptr<qx_node>> all;
    {
        std::lock_guard<std::mutex> g(q.mu);
        for (auto &e : q.nodes)
            all.push_back(e.second);
    }
    uint32_t now = now_s();
    for (auto &n : all) {
        bool off = false;
        {
            std::lock_guard<std::mutex> g(q.mu);
            qx_subdev_hb_data &h = n->hb;
            if (q.debug_log)
                PR_NOTICE("device %s,type:%d,cur_time:%d,last_ol_time:%d,hb_timeout_time:%d.", n->id.c_str(),
                          n->type, (int)now, (int)h.last_ol_time, (int)h.hb_timeout_time);
            if (h.online) {
                if (h.en_query == 1 && h.query_cnt >= h.resend_lmt && now - h.chk_time > 2) {
                    PR_NOTICE("device %s offline,type:%d.", n->id.c_str(), n->type);
                    off = true;
                } else if (h.en_query == 0 && h.last_ol_time != 0 &&
                           now - h.last_ol_time > (uint32_t)h.hb_timeout_time) {
                    PR_NOTICE("no query device %s offline,type:%d.", n->id.c_str(), n->type);
                    off = true;
                }
                if (off)
                    h.online = 0;
            }
        }
        if (off)
            offline_update(n->id);
    }
    start_tm(q.cycle_tm, CYCLE_MS);
}

void fake_ol_cb(GW_TM_MSG_S *)
{
    std::vector<std::pair<std::string, uint32_t>> batch;
    {
        std::lock_guard<std::mutex> g(q.fq_mu);
        if (q.fake_ol_q.empty()) {
            PR_DEBUG("gw_ez_list_get_num rt:%d,node_num:%d.", 0, 0);
            return;
        }
        batch.swap(q.fake_ol_q);
    }
    PR_NOTICE("fake_ol check node_num:%d.", (int)batch.size());
    for (auto &e : batch) {
        auto n = node_get(e.first.c_str());
        if (!n)
            continue;
        bool off = false;
        {
            std::lock_guard<std::mutex> g(q.mu);
            if (n->hb.online && n->hb.last_ol_time + 5 <= e.second) {
                PR_NOTICE("fake online check: force offline.");
                n->hb.online = 0;
                off = true;
            }
        }
        if (off)
            offline_update(n->id);
    }
    std::lock_guard<std::mutex> g(q.fq_mu);
    if (!q.fake_ol_q.empty()) {
        PR_NOTICE("node_num:%d, still exist check node, restart timer.", (int)q.fake_ol_q.size());
        start_tm(q.fake_ol_tm, 3000);
    }
}

struct fake_counts {
    uint32_t all = 0, off = 0, mesh = 0, beacon = 0, beacon2 = 0;
    std::vector<std::pair<std::string, uint8_t>> list;
};

fake_counts fake_count(void)
{
    fake_counts c;
    std::lock_guard<std::mutex> g(q.mu);
    for (auto &e : q.nodes) {
        if (!e.second->hb.en_fake_offline)
            continue;
        c.all++;
        if (e.second->hb.online)
            continue;
        c.off++;
        uint8_t t = e.second->type;
        c.mesh += t == QX_SUBDEV_TP_MESH;
        c.beacon += t == QX_SUBDEV_TP_BEACON;
        c.beacon2 += t == QX_SUBDEV_TP_BEACON2;
        c.list.push_back({e.first, t});
    }
    return c;
}

void fake_off_job(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    fake_counts c = fake_count();
    if (c.off)
        PR_NOTICE("#1 all_nodes_num:%d, off_nodes_num:%d,off_mesh_num:%d,off_beacon_num:%d,off_beacon_v2_num:%d",
                  (int)c.all, (int)c.off, (int)c.mesh, (int)c.beacon, (int)c.beacon2);
    if (c.off > FAKE_OFF_MAX || 2 * c.off > c.all) {
        if (q.fake_off) {
            if (c.mesh)
                q.fake_off(QX_SUBDEV_TP_MESH, nullptr);
            if (c.beacon)
                q.fake_off(QX_SUBDEV_TP_BEACON, nullptr);
            if (c.beacon2)
                q.fake_off(QX_SUBDEV_TP_BEACON2, nullptr);
        }
        sleep_on(q.fo_wake, 1000);
        c = fake_count();
        PR_NOTICE("#2 all_nodes_num:%d, off_nodes_num:%d", (int)c.all, (int)c.off);
    }
    if (c.off) {
        auto &l = c.list;
        if (!q.fake_off_remembered.empty()) {
            PR_NOTICE("search record node:%s", q.fake_off_remembered.c_str());
            auto it = std::find_if(l.begin(), l.end(), [](const std::pair<std::string, uint8_t> &e) {
                return e.first == q.fake_off_remembered;
            });
            if (it != l.end()) {
                PR_NOTICE("find record node.");
                std::rotate(l.begin(), it, l.end());
            }
            q.fake_off_remembered.clear();
        }
        int n = 0;
        for (auto &e : l) {
            if (n == FAKE_OFF_MAX) {
                q.fake_off_remembered = e.first;
                break;
            }
            PR_NOTICE("fake_offl_dev_id:%s", e.first.c_str());
            if (q.fake_off)
                q.fake_off(e.second, e.first.c_str());
            n++;
        }
        PR_NOTICE("#1 query_num:%d", n);
    }
    q.fake_off_running = 0;
}

int fake_off_start(void)
{
    if (q.fake_off_running) {
        PR_NOTICE("Aready fake offline checking,return.");
        return 0;
    }
    uint32_t now = now_s();
    if (q.fake_off_started && now - q.fake_off_last <= 2) {
        PR_NOTICE("Aready fake offline checking too frequent,return.");
        return 0;
    }
    q.fake_off_started = true;
    q.fake_off_last = now;
    q.fake_off_running = 1;
    if (!q.temp || gw_thread_pool_temp_run_now(q.temp, fake_off_job, nullptr) != 0) {
        q.fake_off_running = 0;
        return -1;
    }
    return 0;
}

int ev_refresh(void *) { return fake_off_start(); }

int ev_bind(void *data)
{
    subdev_dev_if *r = data ? *(subdev_dev_if **)data : nullptr;
    if (!r)
        return -2;
    subdev_dev_if *cur = kora_iot_get_dev_if(r->id);
    if (!cur)
        return -6;
    node_create(cur->id, qx_gw_subdev_type_of(cur->tp, cur->sub_tp));
    return 0;
}

int ev_unbind(void *data)
{
    const char *id = data ? *(const char **)data : nullptr;
    if (!id)
        return -2;
    std::lock_guard<std::mutex> g(q.mu);
    if (q.nodes.erase(id))
        PR_DEBUG("del node:%s", id);
    else
        PR_DEBUG("Not find node :%s", id);
    return 0;
}

int load_cb(subdev_dev_if *rec, uintptr_t)
{
    if (rec && rec->bind == 1) {
        PR_DEBUG("devId:%s", rec->id);
        node_create(rec->id, qx_gw_subdev_type_of(rec->tp, rec->sub_tp));
    }
    return 0;
}

bool number(cJSON *o, const char *k, int32_t *v)
{
    cJSON *x = cJSON_GetObjectItemCaseSensitive(o, k);
    if (!cJSON_IsNumber(x))
        return false;
    *v = (int32_t)x->valuedouble;
    return true;
}

int need_config(void)
{
    if (!q.configured) {
        PR_ERR("qx_gw_subdev_hb_config_init need init");
        return -1;
    }
    return 0;
}

} // namespace

uint8_t qx_gw_subdev_type_of(uint8_t tp, uint8_t sub_tp)
{
    if (tp == 3)
        return QX_SUBDEV_TP_ZIGBEE;
    if (tp == 1) {
        switch (sub_tp) {
        case 0: return QX_SUBDEV_TP_MESH;
        case 1: return QX_SUBDEV_TP_BLE;
        case 2: return QX_SUBDEV_TP_BEACON;
        case 3: return QX_SUBDEV_TP_BEACON2;
        default: break;
        }
    }
    return QX_SUBDEV_TP_OTHER;
}

int qx_gw_subdev_init(void)
{
    if (q.ready) {
        PR_NOTICE("qx_gw_subdev_init already done.");
        return 0;
    }
    int r = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &q.thr);
    if (r != 0) {
        PR_ERR("gw_thread_pool_get fail:%d", r);
        return r;
    }
    if (!q.temp && (r = gw_thread_pool_temp_get(&q.temp)) != 0) {
        PR_ERR("gw_thread_pool_temp_get fail:%d", r);
        return r;
    }
    if (!q.cycle_tm && (r = gw_thread_pool_cr_tm_msg_hand(q.thr, cycle_cb, nullptr, &q.cycle_tm)) != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    if (!q.fake_ol_tm && (r = gw_thread_pool_cr_tm_msg_hand(q.thr, fake_ol_cb, nullptr, &q.fake_ol_tm)) != 0) {
        gw_thread_pool_release_tm_msg(q.thr, q.cycle_tm);
        q.cycle_tm = nullptr;
        PR_ERR("ret:%d", r);
        return r;
    }
    if (!q.wake)
        q.wake = pal_wake_make();
    if (!q.fo_wake)
        q.fo_wake = pal_wake_make();
    static bool subscribed = false;
    if (!subscribed) {
        qx_subscribe_event("dev.refresh", "dev_hb", ev_refresh, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(SUBDEV_EVT_BIND, "subdev_bind", ev_bind, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(SUBDEV_EVT_UNBIND, "subdev_unbind", ev_unbind, SUBSCRIBE_TYPE_NORMAL);
        const struct {
            const char *name;
            MQC_EXT_PROTO_CB cb;
        } cmds[] = {{"subdev_on_off", qx_gw_subdev_on_off_cmd},
                    {"subdevRefresh", qx_gw_subdev_refresh_cmd},
                    {"subdevHbQueryParm", qx_gw_subdev_hb_parm_cmd}};
        for (auto &c : cmds)
            if ((r = mqc_app_reg_ext_proto(c.name, c.cb)) != 0)
                PR_ERR("ret:%d", r);
        subscribed = true;
    }
    q.send_times = 2;
    q.timeout = 28800;
    PR_NOTICE("load_binded_nodes start.");
    subdev_sto_if_read_all(load_cb, 0);
    PR_NOTICE("load_binded_nodes end.");
    q.ready = 1;
    return 0;
}

void qx_gw_subdev_deinit(void)
{
    q.quit = 1;
    pal_wake_signal(q.wake);
    for (int i = 0; i < 2000 && q.running; i++)
        pal_system_sleep(5);
    if (q.thr) {
        if (q.cycle_tm)
            gw_thread_pool_release_tm_msg(q.thr, q.cycle_tm);
        if (q.fake_ol_tm)
            gw_thread_pool_release_tm_msg(q.thr, q.fake_ol_tm);
    }
    q.cycle_tm = q.fake_ol_tm = nullptr;
    {
        std::lock_guard<std::mutex> g(q.mu);
        q.nodes.clear();
        q.pending = 0;
    }
    {
        std::lock_guard<std::mutex> g(q.fq_mu);
        q.fake_ol_q.clear();
    }
    q.ready = 0;
    q.configured = 0;
    q.stop = 0;
    q.query = nullptr;
    q.fake_off = nullptr;
    q.fake_off_started = false;
    q.fake_off_remembered.clear();
    q.quit = 0;
}

int qx_gw_subdev_hb_config_init(QX_HB_QUERY_CB query, QX_HB_FAKE_OFF_CB fake_off, uint32_t interval_ms,
                                int32_t send_times, int32_t timeout_s)
{
    (void)interval_ms;
    q.query = query;
    q.fake_off = fake_off;
    if (send_times > 0)
        q.send_times = send_times;
    q.timeout = timeout_s;
    q.configured = 1;
    q.stop = 0;
    if (q.running)
        return 0;
    THREAD_CFG_T cfg = {4096, 3, QX_HB_THREAD_NAME};
    q.running = 1;
    int r = pal_thread_create_and_start(&q.th, nullptr, nullptr, hb_thread, nullptr, &cfg);
    if (r != 0) {
        q.running = 0;
        PR_ERR("start thread fail:%d", r);
    }
    return 0;
}

int qx_gw_subdev_hb_param_set(int32_t send_times, int32_t timeout_s)
{
    if (need_config())
        return -1;
    if (send_times <= 0) {
        PR_ERR("hb_send_times %d refused", send_times);
        return -2;
    }
    q.send_times = send_times;
    q.timeout = timeout_s;
    return 0;
}

void qx_gw_subdev_hb_param_get(int32_t *send_times, int32_t *timeout_s, int32_t *debug_log)
{
    if (send_times)
        *send_times = q.send_times;
    if (timeout_s)
        *timeout_s = q.timeout;
    if (debug_log)
        *debug_log = q.debug_log;
}

int qx_gw_subdev_hb_stop_set(int stop)
{
    if (need_config())
        return -1;
    PR_NOTICE("qx_gw_subdev hb stop:%d.", stop);
    q.stop = stop;
    return 0;
}

int qx_gw_subdev_hb_online_set(const char *id, int online)
{
    if (need_config())
        return -1;
    if (!id) {
        PR_ERR("param is NULL ");
        return -2;
    }
    auto n = node_get(id);
    if (!n) {
        PR_ERR("node %s not exist ", id);
        return -6;
    }
    std::lock_guard<std::mutex> g(q.mu);
    if (online) {
        n->hb.online = 1;
        n->hb.query_cnt = 0;
        n->hb.wait_ack = 0;
        n->hb.last_ol_time = now_s();
        n->hb.chk_armed = 0;
        if (q.pending && q.pending_id == id)
            q.pending = 0;
    } else {
        n->hb.online = 0;
    }
    return 0;
}

int qx_gw_subdev_hb_fresh(const char *id) { return qx_gw_subdev_hb_online_set(id, 1); }

int qx_gw_subdev_hb_fake_set(const char *id, int32_t timeout_s, uint32_t fake_online, uint32_t fake_offline,
                             uint32_t en_query)
{
    if (need_config())
        return -1;
    if (!id)
        return -2;
    auto n = node_get(id);
    if (!n) {
        PR_ERR("node %s not exist ", id);
        return -6;
    }
    bool fake = false;
    {
        std::lock_guard<std::mutex> g(q.mu);
        n->hb.hb_timeout_time = timeout_s;
        n->hb.resend_lmt = (uint32_t)q.send_times.load();
        n->hb.en_fake_online = fake_online;
        n->hb.en_fake_offline = fake_offline;
        n->hb.en_query = en_query;
        if (fake_online == 1 || fake_offline == 1) {
            n->hb.last_ol_time = now_s();
            n->hb.online = 1;
            fake = true;
        }
    }
    if (fake)
        kora_iot_dev_online_update(id, 1, 0);
    return 0;
}

int qx_gw_subdev_hb_fake_ol_check(const char *id)
{
    if (need_config())
        return -1;
    auto n = id ? node_get(id) : nullptr;
    if (!n) {
        PR_ERR("not found.");
        return -6;
    }
    {
        std::lock_guard<std::mutex> g(q.mu);
        if (!n->hb.en_fake_online)
            return 0;
    }
    std::lock_guard<std::mutex> g(q.fq_mu);
    for (auto &e : q.fake_ol_q)
        if (e.first == id) {
            PR_DEBUG("exist.");
            return 0;
        }
    PR_DEBUG("fake_ol_check:%s", id);
    q.fake_ol_q.push_back({id, now_s()});
    start_tm(q.fake_ol_tm, 3000);
    return 0;
}

int qx_gw_subdev_hb_data_get(const char *id, qx_subdev_hb_data *out)
{
    if (!id || !out)
        return -2;
    auto n = node_get(id);
    if (!n)
        return -6;
    std::lock_guard<std::mutex> g(q.mu);
    *out = n->hb;
    return 0;
}

int qx_gw_subdev_node_num(void)
{
    std::lock_guard<std::mutex> g(q.mu);
    return (int)q.nodes.size();
}

int qx_gw_subdev_on_off_cmd(cJSON *root)
{
    if (!root) {
        PR_ERR("param is invalid.");
        return -2;
    }
    cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    if (!data)
        return 0;
    const char *keys[2] = {"online", "offline"};
    for (int k = 0; k < 2; k++) {
        int on = k == 0;
        cJSON *e = nullptr;
        cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(data, keys[k]))
        {
            if (!cJSON_IsString(e))
                continue;
            if (!strcmp(e->valuestring, "all")) {
                std::vector<std::string> ble;
                subdev_node *cur = nullptr;
                while (subdev_node *n = subdev_core_iter_bind_node(&cur))
                    if (n->rec.tp == 1)
                        ble.push_back(n->rec.id);
                for (auto &id : ble) {
                    qx_gw_subdev_hb_online_set(id.c_str(), on);
                    kora_iot_dev_online_update(id.c_str(), on, 1);
                }
                return 0;
            }
            qx_gw_subdev_hb_online_set(e->valuestring, on);
            kora_iot_dev_online_update(e->valuestring, on, 1);
        }
    }
    return 0;
}

int qx_gw_subdev_refresh_cmd(cJSON *root)
{
    (void)root;
    return fake_off_start();
}

int qx_gw_subdev_hb_parm_cmd(cJSON *root)
{
    cJSON *data = root ? cJSON_GetObjectItemCaseSensitive(root, "data") : nullptr;
    int32_t v = 0;
    if (number(data, "hb_send_times", &v)) {
        if (v > 0)
            q.send_times = v;
        else
            PR_ERR("hb_send_times %d refused", v);
    }
    if (number(data, "hb_timeout_time", &v))
        q.timeout = v;
    if (number(data, "hb_debug_log", &v))
        q.debug_log = v;
    PR_NOTICE("max_resend_times:%d,max_timeout_time:%d,hb_debug_log:%d", (int)q.send_times.load(),
              (int)q.timeout.load(), (int)q.debug_log.load());
    return 0;
}

int kora_gw_subdev_init(void) { return qx_gw_subdev_init(); }

int kora_gw_subdev_hb_init(QX_HB_QUERY_CB query, QX_HB_FAKE_OFF_CB fake_off, uint32_t interval_ms, int32_t send_times,
                           int32_t timeout_s)
{
    return kora_iot_sys_mag_hb_init(query, 1000) +
           qx_gw_subdev_hb_config_init(query, fake_off, interval_ms, send_times, timeout_s);
}

int kora_gw_subdev_set_hb_status(int stop) { return qx_gw_subdev_hb_stop_set(stop) + kora_iot_set_hb_status(stop); }

int kora_gw_subdev_fresh_dev_hb(const char *id) { return qx_gw_subdev_hb_fresh(id) + kora_iot_fresh_dev_hb(id); }

int kora_gw_subdev_dev_online_update(const char *id, int online, int report)
{
    return qx_gw_subdev_hb_online_set(id, online) + kora_iot_dev_online_update(id, online, report);
}

int kora_gw_subdev_hb_param_set(int32_t send_times, int32_t timeout_s)
{
    return qx_gw_subdev_hb_param_set(send_times, timeout_s);
}

int kora_gw_subdev_fake_set(const char *id, int32_t timeout_s, uint32_t fake_online, uint32_t fake_offline,
                            uint32_t en_query)
{
    PR_NOTICE("dev_id:%s,en_fake_online:%d,en_fake_offline:%d, en_query:%d", id ? id : "", (int)fake_online,
              (int)fake_offline, (int)en_query);
    return qx_gw_subdev_hb_fake_set(id, timeout_s, fake_online, fake_offline, en_query);
}

int kora_gw_subdev_fake_ol_check(const char *id)
{
    int online = 0;
    int rt = id ? kora_iot_get_dev_online_stat(id, &online) : -2;
    if (rt != 0 || !online) {
        PR_NOTICE("rt:%d, status:%d, do not check.", rt, online);
        return rt;
    }
    return qx_gw_subdev_hb_fake_ol_check(id);
}
