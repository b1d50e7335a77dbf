// Master election and the master's node table. Every piece of state below is read and written on
// the "lan_dev" pool thread only (the tick and the four posted messages); other threads post.
#include "lan_cluster_master_core.h"

#include "base_event.h"
#include "lan_cluster_ka.h"
#include "lan_cluster_master_confirm.h"
#include "lan_cluster_multi_home.h"
#include "lan_master_dyn_enable.h"
#include "lan_cluster_node_search.h"
#include "lan_dev_module_base.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define STATUS_DUMP_TICKS 720

namespace {

struct node_ent {
    uint8_t join_cnt;
    uint8_t st;
};

// One list per node state; new members at the head.
struct node_table {
    std::map<std::string, node_ent> map;
    std::deque<std::string> lists[5];
    uint16_t node_cnt = 0;
    uint16_t report_num = 0;
    uint8_t report_pending = 0;
};

struct election {
    lan_cluster_node own;
    uint8_t st = LAN_CLS_MASTER_WAIT;
    uint8_t suspended = 0;
    uint8_t send_cnt = 0;
    lan_cluster_node cand;
    uint8_t cand_cnt = 0;
    lan_cluster_node master;
    uint32_t cfm_seq = 0;
    std::atomic<uint32_t> last_cfm{0};
    node_table *table = nullptr;
    uint32_t tick_cnt = 0;
};

election *s_el = nullptr;
std::atomic<int> s_suspend_req{0};
std::atomic<LAN_CLS_CFM_BCAST> s_bcast{nullptr};
std::atomic<LAN_CLS_MASTER_HEARD_CB> s_heard_cb{nullptr};
GW_TM_MSG_S *s_tick = nullptr;
uint16_t s_msg_cfm = 0, s_msg_node = 0, s_msg_ack = 0, s_msg_suspend = 0;

// The master this gateway followed last since it held the role itself, and when a confirmation
// of it was last heard (monotonic ms): what a claim of the role after a failover starts from. Read
// from other threads, so under its own mutex.
std::mutex s_pred_mu;
lan_cluster_node s_pred;
uint64_t s_pred_heard_ms = 0;

void pred_follow(const lan_cluster_node &m)
{
    std::lock_guard<std::mutex> l(s_pred_mu);
    s_pred = m;
    s_pred_heard_ms = uni_time_get_uptime_ms();
}

void pred_heard(const char *id)
{
    std::lock_guard<std::mutex> l(s_pred_mu);
    if (s_pred.id[0] && !strcmp(s_pred.id, id))
        s_pred_heard_ms = uni_time_get_uptime_ms();
}

void pred_clear(void)
{
    std::lock_guard<std::mutex> l(s_pred_mu);
    memset(&s_pred, 0, sizeof(s_pred));
    s_pred_heard_ms = 0;
}

uint32_t now_sec(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

bool has(const lan_cluster_node &n) { return n.id[0] != 0; }
void clear(lan_cluster_node &n) { memset(&n, 0, sizeof(n)); }
bool bigger(const lan_cluster_node &a, const lan_cluster_node &b) { return lan_cluster_node_is_bigger(&a, &b) == 1; }

void report_node(const char *id, int reported)
{
    PR_DEBUG("node [%s]report. st[%u]\n", id, (unsigned)reported);
    lan_cluster_node_info_node_report(id, reported);
}

void list_remove(node_table *t, uint8_t st, const std::string &id)
{
    auto &l = t->lists[st];
    l.erase(std::remove(l.begin(), l.end(), id), l.end());
}

void move_to(node_table *t, const std::string &id, node_ent &e, uint8_t st)
{
    list_remove(t, e.st, id);
    e.st = st;
    t->lists[st].push_front(id);
}

void set_state(uint8_t st)
{
    election *e = s_el;
    PR_NOTICE("cluster change status from %d to %d \n", e->st, st);
    if (e->st == LAN_CLS_MASTER_OK && st != LAN_CLS_MASTER_OK)
        pred_clear(); // a later claim follows no one this gateway followed before its own term
    e->st = st;
    if (st == LAN_CLS_NORMAL && !e->suspended)
        pred_follow(e->master);
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_node rec;
    clear(rec);
    if (!e->suspended && st == LAN_CLS_MASTER_OK) {
        role = LAN_CLUSTER_ROLE_MASTER;
        rec = e->own;
    } else if (!e->suspended && st == LAN_CLS_NORMAL) {
        role = LAN_CLUSTER_ROLE_NORMAL;
        rec = e->master;
    }
    PR_DEBUG("cluster change status cb new out st %d master [%s] ip[%x]\n", role, rec.id, rec.ip);
    lan_cluster_base_set_state(role, &rec);
}

void free_table(void)
{
    if (!s_el->table)
        return;
    PR_DEBUG("__free_cls_node_list inited[%d] \n", 1);
    delete s_el->table;
    s_el->table = nullptr;
}

void on_node_join(const lan_cluster_node &n);

void join_walk(const rpc_node_info *info, int valid, void *)
{
    if (!valid)
        return;
    lan_cluster_node n;
    clear(n);
    memcpy(n.id, info->id, sizeof(n.id));
    n.ip = info->address;
    n.lan_seq = info->lan_seq;
    n.cap = info->lan_cap;
    on_node_join(n);
}

void restart(bool with_table)
{
    election *e = s_el;
    e->send_cnt = 0;
    clear(e->cand);
    e->cand_cnt = 0;
    clear(e->master);
    set_state(LAN_CLS_MASTER_WAIT);
    if (with_table) {
        if (!e->table) {
            e->table = new (std::nothrow) node_table();
            if (!e->table) {
                PR_ERR("hashmap_new error");
                return;
            }
            PR_DEBUG("__init_cls_node_list inited[%d] \n", 0);
        }
        int before = e->table->node_cnt;
        lan_rpc_node_foreach(join_walk, nullptr);
        if (e->table->node_cnt == before)
            PR_DEBUG("no node in lan now");
    } else {
        free_table();
    }
}

int send_confirm(void)
{
    election *e = s_el;
    lan_cluster_search_rec rec;
    memset(&rec, 0, sizeof(rec));
    rec.node = e->own;
    rec.ka_seq = e->cfm_seq;
    rec.lan_ablilty = LAN_CLUSTER_ABILITY;
    char text[LAN_CLUSTER_JSON_MAX];
    lan_cluster_node_to_json(&rec, text);
    LAN_CLS_CFM_BCAST bc = s_bcast.load();
    int rc = bc ? bc(text) : lan_cluster_master_confirm_broadcast(text);
    if (rc != 0)
        PR_ERR("__send_master_confirm_msg error %d", rc);
    return rc;
}

void for_joining(void (*fn)(node_ent &))
{
    node_table *t = s_el->table;
    if (!t)
        return;
    for (const std::string &id : t->lists[LAN_CLS_NODE_JOINING])
        fn(t->map[id]);
}

void node_report(void)
{
    node_table *t = s_el->table;
    if (!t)
        return;
    std::vector<std::string> ids;
    for (const std::string &id : t->lists[LAN_CLS_NODE_NORMAL])
        ids.push_back(id);
    for (const std::string &id : t->lists[LAN_CLS_NODE_JOINED])
        ids.push_back(id);
    if (t->node_cnt == 0)
        PR_DEBUG("no node. only master. also report \n");
    typedef char slot[LAN_CLUSTER_ID_LEN + 1];
    slot *slots = nullptr;
    if (!ids.empty() && !(slots = (slot *)pal_calloc(ids.size(), sizeof(slot)))) {
        PR_ERR("Malloc [%d] error", (int)(ids.size() * sizeof(slot)));
        return;
    }
    for (size_t i = 0; i < ids.size(); i++)
        snprintf(slots[i], sizeof(slots[i]), "%s", ids[i].c_str());
    PR_DEBUG("node report. total num[%u] report num[%u]\n", (unsigned)t->node_cnt, (unsigned)ids.size());
    lan_cluster_node_info_change(slots, (int)ids.size());
    pal_free(slots);
    t->report_num = (uint16_t)ids.size();
}

void status_dump(void)
{
    election *e = s_el;
    PR_NOTICE("cluster status [%d] suspend [%d]", e->st, e->suspended);
    if (e->st == LAN_CLS_NORMAL) {
        PR_NOTICE("I am normal node. master is[%s] [%x] [%u] [%d]", e->master.id, e->master.ip, e->master.cap,
                  (int)e->master.lan_seq);
    } else if (e->st == LAN_CLS_MASTER_OK && e->table) {
        PR_NOTICE("I am master. node info cnt[%d] ", (int)e->table->map.size());
        static const char *const heads[] = {"normal: ", "\njoined: ", "\njoining: ", "\nleave: ", "\nforbidden: "};
        for (int i = 0; i < 5; i++) {
            PR_DEBUG_RAW("%s", heads[i]);
            for (const std::string &id : e->table->lists[i])
                PR_DEBUG_RAW("%s ", id.c_str());
        }
        PR_DEBUG_RAW("\n ");
    }
}

void tick_master_ok(void)
{
    election *e = s_el;
    lan_rpc_node_timeout_check();
    if (has(e->cand) && now_sec() - e->last_cfm.load() < LAN_CLS_SILENCE_S)
        return; // a bigger gateway speaks: this one keeps quiet
    clear(e->cand);
    e->cand_cnt = 0;
    e->cfm_seq++;
    if (send_confirm() != 0)
        return;
    lan_cluster_ka_master_set_self(&e->own, e->cfm_seq);
    node_table *t = e->table;
    if (!t)
        return;
    for (const std::string &id : t->lists[LAN_CLS_NODE_NORMAL])
        lan_cluster_ka_master_check_node(id.c_str());
    bool promoted = false;
    std::vector<std::string> joining(t->lists[LAN_CLS_NODE_JOINING].begin(), t->lists[LAN_CLS_NODE_JOINING].end());
    for (const std::string &id : joining) {
        node_ent &n = t->map[id];
        // Master-wait ticks may have raised the count already: six or more promotes.
        if (++n.join_cnt >= LAN_CLS_PROMOTE_TICKS) {
            n.join_cnt = 0;
            move_to(t, id, n, LAN_CLS_NODE_JOINED);
            report_node(id.c_str(), 1);
            PR_NOTICE("node [%s] joined \n", id.c_str());
            promoted = true;
        }
    }
    if (!t->lists[LAN_CLS_NODE_JOINING].empty()) {
        t->report_pending = 1;
    } else if (promoted) {
        node_report();
        t->report_pending = 0;
    } else if (t->report_pending && --t->report_pending == 0) {
        node_report();
    }
}

// A confirmation of a bigger gateway: t := now, and one more of the candidate's in a row (or a new
// candidate). The candidate's count.
uint8_t count_candidate(const lan_cluster_node &s)
{
    election *e = s_el;
    e->last_cfm = now_sec();
    if (has(e->cand) && !strcmp(e->cand.id, s.id)) {
        e->cand_cnt++;
    } else {
        e->cand = s;
        e->cand_cnt = 1;
    }
    return e->cand_cnt;
}

void confirm_in_normal(const lan_cluster_node &s)
{
    election *e = s_el;
    if (!strcmp(s.id, e->master.id)) {
        if (s.lan_seq != e->master.lan_seq) {
            PR_NOTICE("master seqno change from [%d] to [%d]", (int)e->master.lan_seq, (int)s.lan_seq);
            restart(true);
        } else if (s.ip != e->master.ip) {
            PR_NOTICE("master ip change from [%x] to [%x]", e->master.ip, s.ip);
            e->master.ip = s.ip;
            set_state(LAN_CLS_NORMAL);
        } else {
            e->last_cfm = now_sec();
            e->cand_cnt = 0; // the candidate needs six in a row without the master in between
        }
        return;
    }
    if (!bigger(s, e->own))
        return;
    if (count_candidate(s) >= LAN_CLS_PROMOTE_TICKS) {
        PR_NOTICE("cluster master change from [%s] to [%s] \n", e->master.id, s.id);
        clear(e->cand);
        e->cand_cnt = 0;
        e->master = s;
        set_state(LAN_CLS_NORMAL);
    }
}

void on_node_join(const lan_cluster_node &n)
{
    node_table *t = s_el->table;
    if (!t)
        return;
    auto it = t->map.find(n.id);
    if (it != t->map.end()) {
        it->second.join_cnt = 0;
        move_to(t, n.id, it->second, LAN_CLS_NODE_JOINING);
        report_node(n.id, 0);
        PR_NOTICE("node [%s] rejoin \n", n.id);
        return;
    }
    if (!lan_cluster_cap_is_member(n.cap))
        return;
    if (bigger(n, s_el->own)) {
        PR_NOTICE("node %s %x is bigger. so omit", n.id, n.ip);
        return;
    }
    node_ent &e = t->map[n.id];
    e.join_cnt = 0;
    e.st = LAN_CLS_NODE_JOINING;
    t->lists[LAN_CLS_NODE_JOINING].push_front(n.id);
    report_node(n.id, 0);
    t->node_cnt++;
    PR_NOTICE("node [%s] ip[%x] [%u] [%u]join. hash map len=%d \n", n.id, n.ip, (unsigned)n.lan_seq, n.cap,
              (int)t->map.size());
}

void on_node_leave(const lan_cluster_node &n)
{
    node_table *t = s_el->table;
    auto it = t->map.find(n.id);
    if (it == t->map.end()) {
        PR_WARN("node [%s] leave, but never join \n", n.id);
        return;
    }
    move_to(t, n.id, it->second, LAN_CLS_NODE_LEAVE);
    report_node(n.id, 2);
    PR_NOTICE("node [%s] ip[%x] leave \n", n.id, n.ip);
    t->report_pending = 1;
}

void on_node_fast_rejoin(const lan_cluster_node &n)
{
    node_table *t = s_el->table;
    auto it = t->map.find(n.id);
    if (it == t->map.end()) {
        PR_WARN("node [%s] fast rejoin, but never join \n", n.id);
        on_node_join(n);
        return;
    }
    if (it->second.st == LAN_CLS_NODE_FORBIDDEN) {
        PR_NOTICE("node [%s] ip[%x] forbidden. so not handle\n", n.id, n.ip);
        return;
    }
    report_node(n.id, 3);
    it->second.join_cnt = 0;
    move_to(t, n.id, it->second, LAN_CLS_NODE_JOINING);
    report_node(n.id, 0);
    PR_NOTICE("node [%s] ip[%x] fast rejoin \n", n.id, n.ip);
}

// Pool-thread message handlers: each frees the posted copy.
void msg_confirm(GW_UNI_MSG_S *m)
{
    struct cfm {
        lan_cluster_node n;
        uint32_t ka;
    } *c = (cfm *)m->data;
    lan_cluster_master_on_confirm(&c->n, c->ka);
    pal_free(m->data);
}

struct node_msg {
    int type;
    lan_cluster_node n;
};

void msg_node(GW_UNI_MSG_S *m)
{
    node_msg *c = (node_msg *)m->data;
    lan_cluster_master_node_change(c->type, &c->n);
    pal_free(m->data);
}

void msg_ack(GW_UNI_MSG_S *m)
{
    lan_cluster_master_on_ack((const lan_cluster_ack_node *)m->data, (int)(m->len / sizeof(lan_cluster_ack_node)));
    memset(m->data, 0, m->len);
    pal_free(m->data);
}

void msg_suspend(GW_UNI_MSG_S *m)
{
    lan_cluster_master_on_suspend(*(int *)m->data);
    pal_free(m->data);
}

void on_tick(GW_TM_MSG_S *) { lan_cluster_master_tick(); }

// The master confirm service's receive callback (listen thread).
void on_confirm_text(uint32_t sender, const char *text)
{
    lan_cluster_search_rec rec;
    memset(&rec, 0, sizeof(rec));
    if (lan_cluster_node_from_json(text, &rec) != 0) {
        PR_WARN("parse master confirm mag error");
        return;
    }
    rec.node.ip = sender;
    election *e = s_el;
    if (!e || !strcmp(rec.node.id, e->own.id))
        return;
    lan_cluster_ka_set_seq(rec.ka_seq);
    LAN_CLS_MASTER_HEARD_CB heard = s_heard_cb.load();
    if (heard)
        heard(rec.node.id);
    struct {
        lan_cluster_node n;
        uint32_t ka;
    } c = {rec.node, rec.ka_seq};
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    if (thr)
        gw_thread_pool_post_msg_malloc(thr, s_msg_cfm, &c, sizeof(c));
}

int on_seq_event(void *data)
{
    if (!data) {
        PR_ERR("param is NULL");
        return -2;
    }
    cJSON *j = (cJSON *)data;
    cJSON *seq = cJSON_GetObjectItemCaseSensitive(j, "lan_seq");
    if (!cJSON_IsNumber(seq)) {
        PR_ERR("data format error");
        return -9;
    }
    if (s_el)
        s_el->own.lan_seq = (uint32_t)seq->valuedouble;
    return 0;
}

} // namespace

void lan_cluster_master_tick(void)
{
    election *e = s_el;
    if (!e)
        return;
    if (++e->tick_cnt % STATUS_DUMP_TICKS == 0)
        status_dump();
    if (e->suspended)
        return;
    switch (e->st) {
    case LAN_CLS_MASTER_WAIT:
        lan_rpc_node_timeout_check();
        if (send_confirm() != 0)
            return;
        for_joining([](node_ent &n) { n.join_cnt++; });
        if (++e->send_cnt >= LAN_CLS_PROMOTE_TICKS) {
            e->send_cnt = 0;
            clear(e->cand);
            e->cand_cnt = 0;
            clear(e->master);
            if (e->table)
                e->table->report_pending = 1;
            set_state(LAN_CLS_MASTER_OK);
        }
        break;
    case LAN_CLS_MASTER_OK:
        tick_master_ok();
        break;
    case LAN_CLS_NORMAL_WAIT:
        if (now_sec() - e->last_cfm.load() >= LAN_CLS_SILENCE_S)
            restart(true);
        break;
    case LAN_CLS_NORMAL:
        if (now_sec() - e->last_cfm.load() >= LAN_CLS_SILENCE_S)
            restart(true);
        else
            lan_cluster_ka_schedule(e->master.ip, pal_system_get_random(5));
        break;
    }
}

void lan_cluster_master_on_confirm(const lan_cluster_node *sp, uint32_t ka_seq)
{
    (void)ka_seq;
    election *e = s_el;
    if (!e || !sp || e->suspended)
        return;
    const lan_cluster_node &s = *sp;
    static const char *const logs[] = {"recv master confirm in master wait. [%s][%x][%d][%d]",
                                       "recv master confirm in master ok. [%s][%x][%d][%d]",
                                       "recv master confirm in normal wait. [%s][%x][%d][%d]",
                                       "recv master confirm in normal. [%s][%x][%d][%d]"};
    PR_DEBUG(logs[e->st & 3], s.id, s.ip, s.cap, (int)s.lan_seq);
    pred_heard(s.id);
    switch (e->st) {
    case LAN_CLS_MASTER_WAIT:
        e->send_cnt = 0;
        for_joining([](node_ent &n) { n.join_cnt = 0; });
        if (bigger(s, e->own)) {
            free_table();
            e->last_cfm = now_sec();
            e->cand = s;
            e->cand_cnt = 1;
            set_state(LAN_CLS_NORMAL_WAIT);
        }
        break;
    case LAN_CLS_MASTER_OK:
        for_joining([](node_ent &n) { n.join_cnt = 0; });
        if (!bigger(s, e->own))
            break;
        if (count_candidate(s) >= LAN_CLS_PROMOTE_TICKS) {
            e->send_cnt = 0;
            free_table();
            clear(e->cand);
            e->cand_cnt = 0;
            e->master = s;
            set_state(LAN_CLS_NORMAL);
        }
        break;
    case LAN_CLS_NORMAL_WAIT:
        if (!bigger(s, e->own))
            break;
        if (count_candidate(s) >= LAN_CLS_PROMOTE_TICKS) {
            clear(e->cand);
            e->cand_cnt = 0;
            e->master = s;
            set_state(LAN_CLS_NORMAL);
        }
        break;
    case LAN_CLS_NORMAL:
        confirm_in_normal(s);
        break;
    }
}

void lan_cluster_master_node_change(int type, const lan_cluster_node *n)
{
    election *e = s_el;
    if (!e || !n || e->suspended || !e->table || !strcmp(n->id, e->own.id))
        return;
    if (e->st != LAN_CLS_MASTER_WAIT && e->st != LAN_CLS_MASTER_OK)
        return;
    if (type == LAN_RPC_NODE_ADD)
        on_node_join(*n);
    else if (type == LAN_RPC_NODE_EXPIRED)
        on_node_leave(*n);
    else if (type == LAN_RPC_NODE_SEQ_CHANGE)
        on_node_fast_rejoin(*n);
}

void lan_cluster_master_on_ack(const lan_cluster_ack_node *list, int num)
{
    election *e = s_el;
    if (!e || e->suspended || e->st != LAN_CLS_MASTER_OK || !e->table)
        return;
    node_table *t = e->table;
    PR_DEBUG("__on_node_ack num[%d]. hash map len=%d \n", num, (int)t->map.size());
    for (int i = 0; list && i < num; i++) {
        const char *id = list[i].id;
        if (!strcmp(id, e->own.id))
            continue;
        auto it = t->map.find(id);
        if (it == t->map.end()) {
            PR_WARN("node [%s] ack, but never join \n", id);
            continue;
        }
        if (list[i].ok) {
            if (it->second.st == LAN_CLS_NODE_JOINED) {
                move_to(t, id, it->second, LAN_CLS_NODE_NORMAL);
                PR_NOTICE("node [%s] acked \n", id);
            } else {
                PR_NOTICE("node [%s] ack, but status[%d] \n", id, it->second.st);
            }
        } else {
            move_to(t, id, it->second, LAN_CLS_NODE_FORBIDDEN);
            report_node(id, 4);
            PR_NOTICE("node [%s] not allow join \n", id);
        }
    }
}

void lan_cluster_master_on_suspend(int flag)
{
    election *e = s_el;
    if (!e)
        return;
    PR_NOTICE("cls suspend chgn %d to %d", e->suspended, flag);
    if (flag == e->suspended)
        return;
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    if (flag) {
        e->suspended = 1;
        int v = 1;
        qx_publish_event("gw.lan.cls.sp", &v);
        if (thr && s_tick)
            gw_thread_pool_stop_tm_msg(thr, s_tick);
        restart(false);
    } else {
        e->suspended = 0;
        int v = 0;
        qx_publish_event("gw.lan.cls.sp", &v);
        restart(true);
        if (thr && s_tick)
            gw_thread_pool_start_tm_msg(thr, s_tick, LAN_CLS_TICK_MS, TIMER_CYCLE);
    }
}

int lan_cluster_master_core_init(const lan_cluster_node *own)
{
    if (s_el)
        return 0;
    if (!own)
        return -2;
    if (own->cap < LAN_CLUSTER_MASTER_CAP) {
        PR_WARN("cluster cap=%u, not allow to be a master", own->cap);
        return -4;
    }
    election *e = new (std::nothrow) election();
    if (!e)
        return -3;
    e->own = *own;
    clear(e->cand);
    clear(e->master);
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    int rc = 0;
    if (thr) {
        GW_MSG_HANDLER hs[4] = {msg_confirm, msg_node, msg_ack, msg_suspend};
        uint16_t *ids[4] = {&s_msg_cfm, &s_msg_node, &s_msg_ack, &s_msg_suspend};
        for (int i = 0; i < 4 && rc == 0; i++) {
            rc = gw_thread_pool_reg_msgcb(thr, hs[i], ids[i]);
            if (rc != 0) {
                PR_ERR("gw_thread_pool_reg_msgcb error %d", rc);
                for (int k = 0; k < i; k++)
                    gw_thread_pool_unreg_msgcb(thr, *ids[k]);
            }
        }
        if (rc == 0 && (rc = gw_thread_pool_cr_tm_msg_hand(thr, on_tick, nullptr, &s_tick)) != 0) {
            PR_ERR("gw_thread_pool_cr_tm_msg_hand error %d", rc);
            for (int k = 0; k < 4; k++)
                gw_thread_pool_unreg_msgcb(thr, *ids[k]);
        }
    }
    if (rc != 0) {
        PR_ERR("lan_cluster_init error %d", rc);
        delete e;
        return rc;
    }
    s_el = e;
    lan_rpc_params p = {1, lan_cluster_master_on_node_event, lan_cluster_base_get_rpc_info};
    if ((rc = lan_rpc_init(&p)) != 0) {
        PR_ERR("lan_rpc_init error %d", rc);
        return rc;
    }
    if ((rc = lan_cluster_master_confirm_init()) != 0)
        return rc;
    lan_cluster_master_confirm_reg_recv_cb(on_confirm_text);
    restart(true);
    if (thr && s_tick && (rc = gw_thread_pool_start_tm_msg(thr, s_tick, LAN_CLS_TICK_MS, TIMER_CYCLE)) != 0) {
        PR_ERR("gw_thread_pool_start_tm_msg error %d", rc);
        return rc;
    }
    qx_subscribe_event("gw.lkg.nd.ch", "lan cls", on_seq_event, SUBSCRIBE_TYPE_NORMAL);
    return 0;
}

void lan_cluster_master_reg_heard_cb(LAN_CLS_MASTER_HEARD_CB cb)
{
    s_heard_cb = cb;
}

int lan_cluster_init(const lan_cluster_node *own)
{
    int rc = lan_cluster_master_core_init(own);
    if (rc != 0) {
        PR_ERR("lan_cluster_master_core_init error %d", rc);
        return rc;
    }
    lan_master_dyn_enable_reg_suspend_cb(lan_cluster_master_suspend);
    lan_cluster_multi_home_reg_suspend_cb(lan_cluster_master_suspend);
    rc = lan_cluster_node_info_init(own->id);
    if (rc != 0)
        PR_ERR("lan_cluster_node_info_init error %d", rc);
    return rc;
}

int lan_cluster_master_get_self(lan_cluster_node *out)
{
    if (!s_el || !out) {
        PR_ERR("param in invalid");
        return -2;
    }
    *out = s_el->own;
    return 0;
}

void lan_cluster_master_suspend(int flag)
{
    if (s_suspend_req.exchange(flag) == flag)
        return;
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    if (thr)
        gw_thread_pool_post_msg_malloc(thr, s_msg_suspend, &flag, sizeof(flag));
}

void lan_cluster_master_get_alive_time(uint32_t *sec)
{
    if (!sec)
        return;
    election *e = s_el;
    *sec = 0;
    if (!e)
        return;
    if (e->st == LAN_CLS_MASTER_OK)
        *sec = lan_cluster_node_info_get_num() > 0 ? now_sec() : 0;
    else
        *sec = e->last_cfm.load();
}

void lan_cluster_master_on_node_event(int event, const rpc_node_info *info)
{
    // With the LAN RPC's mutex held: only post.
    election *e = s_el;
    if (!e || !info || s_suspend_req.load() || !strcmp(info->id, e->own.id))
        return;
    node_msg m;
    memset(&m, 0, sizeof(m));
    m.type = event;
    memcpy(m.n.id, info->id, sizeof(m.n.id));
    m.n.ip = info->address;
    m.n.lan_seq = info->lan_seq;
    m.n.cap = info->lan_cap;
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    int rc = thr ? gw_thread_pool_post_msg_malloc(thr, s_msg_node, &m, sizeof(m)) : -2;
    if (rc != 0)
        PR_ERR("gw_thread_pool_post_msg_malloc error %d", rc);
}

int lan_cluster_master_post_ack(const lan_cluster_ack_node *list, int num)
{
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    if (!list || num <= 0 || !thr)
        return -2;
    return gw_thread_pool_post_msg_malloc(thr, s_msg_ack, list, (uint32_t)(sizeof(*list) * (size_t)num));
}

void lan_cluster_master_status_get(lan_cluster_master_status *st)
{
    memset(st, 0, sizeof(*st));
    election *e = s_el;
    if (!e)
        return;
    st->state = e->st;
    st->suspended = e->suspended;
    st->send_cnt = e->send_cnt;
    st->cand_cnt = e->cand_cnt;
    st->cfm_seq = e->cfm_seq;
    st->master = e->master;
    st->cand = e->cand;
}

int lan_cluster_master_node_state(const char *id)
{
    election *e = s_el;
    if (!e || !e->table || !id)
        return -1;
    auto it = e->table->map.find(id);
    return it == e->table->map.end() ? -1 : it->second.st;
}

void lan_cluster_master_set_broadcast(LAN_CLS_CFM_BCAST fn)
{
    s_bcast = fn;
}

int lan_cluster_master_pred_get(lan_cluster_node *pred, uint64_t *heard_ms)
{
    if (!pred || !heard_ms)
        return -2;
    std::lock_guard<std::mutex> l(s_pred_mu);
    if (!s_pred.id[0])
        return -6;
    *pred = s_pred;
    *heard_ms = s_pred_heard_ms;
    return 0;
}

void lan_cluster_master_core_reset(void)
{
    pred_clear();
    election *e = s_el;
    if (!e)
        return;
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    if (thr && s_tick) {
        gw_thread_pool_stop_tm_msg(thr, s_tick);
        gw_thread_pool_release_tm_msg(thr, s_tick);
        s_tick = nullptr;
        for (uint16_t id : {s_msg_cfm, s_msg_node, s_msg_ack, s_msg_suspend})
            gw_thread_pool_unreg_msgcb(thr, id);
    }
    qx_unsubscribe_event("gw.lkg.nd.ch", "lan cls", on_seq_event);
    s_suspend_req = 0; // a new start asks anew
    s_el = nullptr;
    delete e->table;
    delete e;
    s_suspend_req = 0;
}
