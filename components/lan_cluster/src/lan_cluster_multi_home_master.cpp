// The master side of the multi-home information: the gateways heard without multi-home support,
// the largest gateway on the LAN, and the election suspended while the largest one is of another
// home and old gateways are near. Lock order: this module's mutex, then the common one.
#include "lan_cluster_multi_home.h"
#include "lan_cluster_master_confirm.h"
#include "lan_cluster_node_search.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "gw_ez_set.h"
#include "lan_cluster_base.h"
#include "lan_dev_base_local_key.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Both filters compare lan_cap with this bound: a node at 99 is passed on by the search filter,
// which returns 0, but dropped by the confirmation filter, which returns 1.
#define MEMBER_CAP_MIN 100

// The mutex mu guards no_cap and max with its two times. The handles outlive a deinit, so a later
// init finds and reuses them; inited alone tells whether the filters and the timer may work.
struct home_mst {
    int inited;
    // Ids of gateways whose search message had bit 0 of lan_ablilty clear. An id leaves the set
    // when the sweep finds no recent record of it.
    GW_EZ_SET_ID no_cap;
    GW_THREAD_POOL_HDL_S *thr_hdl;
    GW_TM_MSG_S *tmm_calc_st;
    MUTEX_HANDLE mu;
    lan_home_node_msg max;
    // Seconds at which max was last confirmed. Only update_max renews it for another gateway, so
    // search messages alone do not keep a largest node in place.
    uint32_t max_seen;
    uint32_t max_changed;
    int state;
};
home_mst s_home_mst;
// Kept outside s_home_mst and atomic, so it can be registered before the init and swapped while a
// check runs.
std::atomic<LAN_HOME_SUSPEND_CB> s_suspend{nullptr};

const char *mst_name(int st)
{
    switch (st) {
    case LAN_HOME_MST_LAN_MAX:
        return "LAN_MAX";
    case LAN_HOME_MST_LAN_NOT_MAX:
        return "LAN_NOT_MAX";
    case LAN_HOME_MST_ADAPT_OLD:
        return "ADAPT_OLD";
    default:
        return "unknow";
    }
}

uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

// Built anew on each call, so a changed own capability counts from the next comparison. Address,
// sequence number and lan_ablilty stay 0.
lan_home_node_msg self_node(void)
{
    lan_home_node_msg n = {};
    snprintf(n.id, sizeof n.id, "%s", get_gw_dev_id());
    n.lan_cap = lan_cluster_base_lan_cap_get();
    return n;
}

bool is_self(const char *id) { return !strcmp(id, get_gw_dev_id()); }

// Higher capability first, then the larger id.
bool bigger(const lan_home_node_msg &a, const lan_home_node_msg &b)
{
    if (a.lan_cap != b.lan_cap)
        return a.lan_cap > b.lan_cap;
    // The comparison is strict: two nodes with equal capability and id are neither bigger than the
    // other. With equal capability "b1" wins over "a9".
    return strcmp(a.id, b.id) > 0;
}

// Mutex held.
void update_max(const lan_home_node_msg &n)
{
    uint32_t now = now_s();
    home_mst &m = s_home_mst;
    // The largest node heard again only renews its time; max_changed keeps the moment it took the
    // place.
    if (!strcmp(n.id, m.max.id)) {
        m.max_seen = now;
        return;
    }
    // A bigger node takes the place at once, without waiting for the present one to fall silent.
    if (bigger(n, m.max)) {
        PR_DEBUG("cur max node chgn %s to %s ", m.max.id, n.id);
        m.max = n;
        m.max_seen = m.max_changed = now;
        return;
    }
    // The own node never ages. Another one keeps its place against smaller senders until it has
    // been silent for more than LAN_HOME_NEAR_S seconds.
    if (is_self(m.max.id) || now - m.max_seen <= LAN_HOME_NEAR_S)
        return;
    lan_home_node_msg self = self_node();
    // The silent node is replaced by the larger of the sender and this gateway: with a sender of
    // capability 200 and an own one of 300, this gateway becomes the largest.
    m.max = bigger(n, self) ? n : self;
    m.max_seen = m.max_changed = now;
}

// A node without a record counts as unknown. The filters let only LAN_HOME_ST_SAME through, so an
// unknown home is held back like a different one.
uint8_t home_st(const char *id)
{
    lan_home_node_info i = {};
    return lan_cluster_multi_home_get_node(id, &i) == 0 ? i.st : LAN_HOME_ST_UNKNOWN;
}

// Only bit 0 of lan_ablilty is handed on: 3 gives 1, 2 gives 0. On a nonzero result both filters
// drop the message.
int heard(const lan_home_node_msg *node)
{
    return lan_cluster_multi_home_update_node(node->id, node->lan_ablilty & 1, node->lan_seq);
}

// Collects the ids to remove, so that the set is not changed while gw_ez_set_foreach walks it.
struct sweep_ctx {
    std::vector<std::string> gone;
    uint32_t now;
};

int sweep_one(void *user, const char *id)
{
    sweep_ctx *c = (sweep_ctx *)user;
    lan_home_node_info i = {};
    if (lan_cluster_multi_home_get_node(id, &i) != 0 || c->now - i.last_seen > LAN_HOME_NEAR_S)
        c->gone.push_back(id);
    return 0;
}

void tmm_check_st(GW_TM_MSG_S *) { __tmm_check_st_run(); }

// Without data the value counts as 0 and the periodic check stops. Before the init there is no
// timer to act on, so the event is ignored.
int on_master_enable(void *data)
{
    int v = data ? *(const int *)data : 0;
    PR_INFO("lan cls master enable %d ", v);
    if (!s_home_mst.inited)
        return 0;
    if (v)
        gw_thread_pool_start_tm_msg(s_home_mst.thr_hdl, s_home_mst.tmm_calc_st, LAN_HOME_CHECK_MS, 1);
    else
        gw_thread_pool_stop_tm_msg(s_home_mst.thr_hdl, s_home_mst.tmm_calc_st);
    return 0;
}

// The search's and the confirmations' texts as node messages for the filters; a text that is
// no node record is left to the cluster's own checks.
bool text_node(const char *text, uint32_t sender, bool confirm, lan_home_node_msg *out)
{
    lan_cluster_search_rec rec = {};
    // A confirmation is read only as a node record. A search text is tried as a search answer
    // first and as a node record second, since both kinds can arrive through the search.
    int r = confirm ? lan_cluster_node_from_json(text, &rec) : lan_cluster_search_data_parse(text, &rec);
    if (r != 0 && !confirm)
        r = lan_cluster_node_from_json(text, &rec);
    if (r != 0)
        return false;
    memset(out, 0, sizeof(*out));
    snprintf(out->id, sizeof(out->id), "%s", rec.node.id);
    // The address comes from the datagram's sender, not from the text.
    out->ip = sender;
    out->lan_seq = rec.node.lan_seq;
    out->lan_cap = rec.node.cap;
    out->lan_ablilty = rec.lan_ablilty;
    return true;
}

// Returns 0 to let the text go on to the receive callback and nonzero to drop it.
int search_text_filter(uint32_t sender, const char *text)
{
    lan_home_node_msg n;
    return text_node(text, sender, false, &n) ? __search_filter_cb(&n) : 0;
}

int confirm_text_filter(uint32_t sender, const char *text)
{
    lan_home_node_msg n;
    return text_node(text, sender, true, &n) ? __master_confirm_filter_cb(&n) : 0;
}

} // namespace

void lan_cluster_multi_home_reg_suspend_cb(LAN_HOME_SUSPEND_CB cb) { s_suspend = cb; }

// Each resource is created only while its handle is empty, so a call after a failed one goes on
// with what is still missing.
int lan_cluster_multi_home_master_init(void)
{
    home_mst &m = s_home_mst;
    if (m.inited)
        return 0;
    static const GW_THREAD_POOL_REQ_S req = {"lan_dev"};
    int r = m.no_cap ? 0 : gw_ez_set_create(&m.no_cap);
    if (r == 0 && !m.thr_hdl)
        r = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &m.thr_hdl);
    if (r == 0 && !m.tmm_calc_st)
        r = gw_thread_pool_cr_tm_msg_hand(m.thr_hdl, tmm_check_st, nullptr, &m.tmm_calc_st);
    if (r == 0 && !m.mu)
        r = pal_mutex_create_init(&m.mu);
    if (r != 0) {
        PR_ERR("call %s return %d", "__init_multi_home_mst()", r);
        return r;
    }
    m.max = self_node();
    m.max_seen = m.max_changed = now_s();
    m.state = LAN_HOME_MST_LAN_MAX;
    gw_thread_pool_start_tm_msg(m.thr_hdl, m.tmm_calc_st, LAN_HOME_CHECK_MS, 1);
    r = lan_cluster_multi_home_common_init();
    if (r != 0) {
        PR_ERR("call %s return %d", "lan_cluster_multi_home_common_init()", r);
        return r;
    }
    // Static, so an init after a deinit does not subscribe the same handler a second time.
    static bool subscribed = false;
    if (!subscribed) {
        subscribed = true;
        qx_subscribe_event("gw.lanmst.enable", "lan m", on_master_enable, SUBSCRIBE_TYPE_NORMAL);
    }
    lan_cluster_udp_search_reg_filter_cb(search_text_filter);
    lan_cluster_master_confirm_reg_filter_cb(confirm_text_filter);
    // Set last: a timer run before this returns -4, and the filters return before they touch the
    // set or the mutex.
    m.inited = 1;
    return 0;
}

// The node is recorded through heard() before its home is judged, so even a message that is
// dropped updates what is known of its sender.
int __search_filter_cb(const lan_home_node_msg *node)
{
    // Messages the search does not take as a member's are left to its own handling.
    if (!node || !node->id[0] || node->lan_cap < MEMBER_CAP_MIN || !s_home_mst.inited)
        return 0;
    if (is_self(node->id))
        return 1;
    if (heard(node) != 0)
        return 1;
    if (!(node->lan_ablilty & 1)) {
        pal_mutex_lock(s_home_mst.mu);
        // A nonzero result means the id is not in the set yet, so a gateway heard again is neither
        // logged nor put twice.
        if (gw_ez_set_find(s_home_mst.no_cap, node->id) != 0) {
            PR_DEBUG("add no cap dev %s ", node->id);
            gw_ez_set_put(s_home_mst.no_cap, node->id);
        }
        pal_mutex_unlock(s_home_mst.mu);
    }
    return home_st(node->id) == LAN_HOME_ST_SAME ? 0 : 1;
}

// Unlike the search filter, this one drops what it cannot use, and it alone feeds update_max. That
// happens before the home test, so a gateway of another home can become the largest, which the
// ADAPT_OLD state depends on.
int __master_confirm_filter_cb(const lan_home_node_msg *node)
{
    if (!node || !node->id[0] || !s_home_mst.inited)
        return 1;
    if (is_self(node->id) || node->lan_cap < MEMBER_CAP_MIN)
        return 1;
    if (heard(node) != 0)
        return 1;
    pal_mutex_lock(s_home_mst.mu);
    update_max(*node);
    pal_mutex_unlock(s_home_mst.mu);
    return home_st(node->id) == LAN_HOME_ST_SAME ? 0 : 1;
}

int __tmm_check_st_run(void)
{
    home_mst &m = s_home_mst;
    if (!m.inited)
        return -4;
    sweep_ctx c = {{}, now_s()};
    pal_mutex_lock(m.mu);
    gw_ez_set_foreach(m.no_cap, sweep_one, &c);
    for (const std::string &id : c.gone) {
        PR_DEBUG("remove no cap dev %s ", id.c_str());
        gw_ez_set_remove(m.no_cap, id.c_str());
    }
    // Lets a silent largest node go even when no confirmation arrives that would make update_max
    // do it.
    if (!is_self(m.max.id) && c.now - m.max_seen > LAN_HOME_NEAR_S) {
        PR_DEBUG("max node %s leave", m.max.id);
        m.max = self_node();
        m.max_seen = m.max_changed = c.now;
    }
    // Taken as a copy so that home_st and the suspend callback run without this mutex held.
    lan_home_node_msg max = m.max;
    uint32_t no_cap = 0;
    gw_ez_set_get_num(m.no_cap, &no_cap);
    pal_mutex_unlock(m.mu);
    int st;
    // Being the largest wins whatever old gateways are near. With another node as largest and two
    // old gateways, a different home gives ADAPT_OLD; with no old gateway, or a home still
    // unknown, it is LAN_NOT_MAX.
    if (is_self(max.id))
        st = LAN_HOME_MST_LAN_MAX;
    else if (no_cap && home_st(max.id) == LAN_HOME_ST_NOT_SAME)
        st = LAN_HOME_MST_ADAPT_OLD;
    else
        st = LAN_HOME_MST_LAN_NOT_MAX;
    // Loaded once, so the pointer tested is the one called. The callback runs on each check and
    // not only on a change, so it has to accept the same value repeatedly.
    LAN_HOME_SUSPEND_CB cb = s_suspend.load();
    if (cb)
        cb(st == LAN_HOME_MST_ADAPT_OLD ? 1 : 0);
    if (st != m.state)
        PR_INFO("home mst chgn %d %s to %d %s", m.state, mst_name(m.state), st, mst_name(st));
    m.state = st;
    return st;
}

int lan_cluster_multi_home_master_state(void) { return s_home_mst.state; }

// The buffer must hold the whole id array of lan_home_node_msg, as the array is copied at full
// size. On -4 it is left untouched.
int lan_cluster_multi_home_max_node(char *id)
{
    if (!s_home_mst.inited)
        return -4;
    pal_mutex_lock(s_home_mst.mu);
    memcpy(id, s_home_mst.max.id, sizeof s_home_mst.max.id);
    pal_mutex_unlock(s_home_mst.mu);
    return 0;
}

// Only the timer is stopped and the set emptied. The filters stay registered and return early
// while inited is 0.
void lan_cluster_multi_home_master_deinit(void)
{
    home_mst &m = s_home_mst;
    if (!m.inited)
        return;
    gw_thread_pool_stop_tm_msg(m.thr_hdl, m.tmm_calc_st);
    pal_mutex_lock(m.mu);
    gw_ez_set_clear(m.no_cap);
    m.inited = 0;
    pal_mutex_unlock(m.mu);
}
