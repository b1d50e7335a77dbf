// The LAN device base: the own node record, the cluster's start order, the key-exchange
// supervision of a normal gateway and the master's glue between election, node report and key
// exchange.
#include "lan_dev_base.h"

#include "base_event.h"
#include "base_resource_ref.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "gw_ez_set.h"
#include "kora_svc_lan.h"
#include "kora_ws_db_kv.h"
#include "lan_cluster_ka.h"
#include "lan_cluster_master_core.h"
#include "lan_cluster_multi_home.h"
#include "lan_cluster_node.h"
#include "lan_cluster_upper_cbs.h"
#include "lan_dev_base_topo.h"
#include "lan_dev_module_base.h"
#include "lan_dp_report.h"
#include "lan_dp_report_priv.h"
#include "lan_key_exch.h"
#include "lan_master_dyn_enable.h"
#include "lan_master_node_report.h"
#include "lan_msg_reliable_trans.h"
#include "lan_net_svr.h"
#include "lan_pub_sub_mq.h"
#include "lan_pub_sub_mq_center.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "uni_burst.h"
#include "uni_time.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#define KX_CHECK_FIRST_MS 60000u
#define KX_CHECK_STEP_MS 20000u
#define KX_CHECK_HOURLY_MS 3600000u
#define KX_CHECK_STEPS 5
#define KX_IP_CHECK_MS 300000u
#define KX_FRESH_S 20u
// After a failed exchange from the master's address the local key is taken beside the session key
// for at most one exchange's time-outs.
#define KX_ALSO_MAX_MS (LAN_KEY_EXCH_TIMEOUT_S * 1000u)
#define KX_BIND_RETRY_MS 10000u // the responder's port, taken at the start, tried again
#define KX_BIND_QUIET_S 30u     // a burst of tries ends 30 s after the last

namespace {

struct base_mag {
    lan_cluster_node node; // address stays 0 in the own record
    TIMER_ID kx_timer;
    TIMER_ID ip_timer;
    uint16_t retry;
    uint32_t kx_ip;
    uint32_t kx_time;
    std::atomic<int> kx_ok{0};
    uint32_t last_ip_checked;
    // The LAN RPC holds the session key of the last successful exchange, with the master at kx_ip.
    std::atomic<int> kx_key_in_force{0};
    // The master whose key for this gateway is the LAN RPC's session key (agreed with it, or the
    // local key both fell back to after its failed exchange); 0 while none is known to be.
    std::atomic<uint32_t> keyed_ip{0};
    // The master run keyed_ip was set for: its id and sequence number (under s_mu).
    char keyed_id[LAN_CLUSTER_ID_LEN + 1];
    uint32_t keyed_seq;
    // The local key is taken beside the session key until an exchange asked for ends, or the timer.
    TIMER_ID also_timer;
    std::atomic<int> also_open{0};
    // The responder's port was taken at the start: tried again until it holds.
    TIMER_ID bind_timer;
    uint8_t bind_key[LAN_KEY_EXCH_KEY_LEN]; // the local key for the responder, until it listens
    uint32_t bind_tries;
    uni_burst_log bind_log{KX_BIND_QUIET_S};
};

std::recursive_mutex s_mu; // the sequence number is bumped and advertised as one step
base_mag *s_mag = nullptr;
std::atomic<int> s_done{0};
uint16_t s_cap_param = 5035;
uint32_t s_alive_time = 60;
uint32_t s_cc_level = 200;
uint8_t s_master_last_role = LAN_CLUSTER_ROLE_NONE;
bool s_subscribed = false;
std::atomic<LAN_DEV_BASE_KEYED_CB> s_keyed_cb{nullptr};

uint32_t now_sec(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

void start_timer(TIMER_ID t, uint32_t ms)
{
    if (!t)
        return;
    int r = sys_start_timer(t, ms, TIMER_ONCE);
    if (r != 0)
        PR_ERR("sys_start_timer error %d", r);
}

// The key-exchange checks from their first step again.
void checks_restart(base_mag *m)
{
    if (m->kx_timer) {
        pal_sw_timer_stop(m->kx_timer);
        start_timer(m->kx_timer, KX_CHECK_FIRST_MS);
    }
}

uint32_t try_load_seq(void)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    uint32_t v = 0;
    if (wd_common_read(LAN_DEV_BASE_SEQ_ITEM, &d, &n) == 0 && d) {
        std::string t((const char *)d, strnlen((const char *)d, n));
        v = (uint32_t)strtoul(t.c_str(), nullptr, 10);
    }
    pal_free(d);
    char buf[16];
    snprintf(buf, sizeof(buf), "%d", (int)((v + 1) % 256));
    int r = wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)buf, (uint32_t)strlen(buf) + 1);
    if (r != 0)
        PR_ERR("write wd_common_write err. key:%s ret:%d", LAN_DEV_BASE_SEQ_ITEM, r);
    return v;
}

void notify_locked(void)
{
    int one = 1;
    kora_svc_lan_cfg_set(LAN_CFG_BCAST_WHEN_FULL, &one);
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return;
    cJSON_AddNumberToObject(o, "lan_cap", s_mag->node.cap);
    cJSON_AddNumberToObject(o, "lan_seq", s_mag->node.lan_seq);
    cJSON_AddNumberToObject(o, "lan_ablilty", LAN_DEV_BASE_ABILITY);
    lan_cluster_base_lan_cap_set(s_mag->node.cap);
    qx_publish_event("gw.lkg.nd.ch", o);
    kora_svc_lan_cfg_set(LAN_CFG_BCAST_ADD, o);
    cJSON_Delete(o);
    lan_cluster_ka_set_node(&s_mag->node);
}

uint8_t cur_role(lan_cluster_node *master)
{
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_node m = {};
    lan_cluster_base_master_get(&role, &m);
    if (master)
        *master = m;
    return role;
}

// The master's key for this gateway is now the session key: the DP report sync, and the hook when
// one is registered.
void notify_keyed(void)
{
    if (!lan_dev_base_master_keyed())
        return;
    lan_dp_report_sync_on_keyed();
    LAN_DEV_BASE_KEYED_CB cb = s_keyed_cb.load();
    if (cb)
        cb();
}

// keyed_ip is set for this master run.
void set_keyed(base_mag *m, const lan_cluster_node &master)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    m->keyed_ip = master.ip;
    snprintf(m->keyed_id, sizeof(m->keyed_id), "%s", master.id);
    m->keyed_seq = master.lan_seq;
}

// Whether this gateway was keyed with this run of the master (the same id, address and sequence
// number: a master started again comes with another one).
bool keyed_with(base_mag *m, const lan_cluster_node &master)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    return master.ip && m->keyed_ip == master.ip && !strcmp(m->keyed_id, master.id) && m->keyed_seq == master.lan_seq;
}

// The changed sequence number in a keep-alive sent now: the master runs the exchange again at once.
void ask_exchange(uint32_t master_ip, const char *why)
{
    PR_NOTICE("ask the master for a key exchange: %s", why);
    lan_dev_base_bump_seq();
    lan_cluster_ka_schedule(master_ip, 0);
}

// The local key is taken no more beside the session key; when it became the session key meanwhile
// (a frame from the master's address under it), the agreed key is in force again.
void also_end_cb(TIMER_ID, void *)
{
    base_mag *m = s_mag;
    if (!m || !m->also_open.exchange(0))
        return;
    int back = lan_rpc_session_key_also_end();
    PR_WARN("no key exchange ended in %u s: the local key is taken no more%s", LAN_KEY_EXCH_TIMEOUT_S,
            back == 1 ? ", the agreed key is in force again" : "");
}

void also_close(base_mag *m)
{
    if (m->also_open.exchange(0) && m->also_timer)
        pal_sw_timer_stop(m->also_timer);
}

int on_master_enable(void *data)
{
    if (!data)
        return -2;
    int v = *(const int *)data ? 1 : 0;
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (!s_mag || v == lan_dev_base_get_enable())
        return 0;
    lan_dev_base_set_enable(v);
    PR_NOTICE("lan cls master enable %d ", v);
    if (v) {
        s_mag->node.cap = s_cap_param;
        lan_dev_base_bump_seq();
    } else {
        s_mag->node.cap = LAN_DEV_BASE_CAP_DISABLED;
        notify_locked();
    }
    return 0;
}

// ---- a normal gateway: the key exchange with its master ----

void kx_check_cb(TIMER_ID, void *)
{
    base_mag *m = s_mag;
    // Without a responder no exchange can answer the master's: a bump would only make it admit
    // this gateway again and run another line that fails. Both ends stay on the local key.
    if (!m || m->kx_ok || !lan_key_exch_nodeB_listening())
        return;
    m->retry++;
    lan_dev_base_bump_seq();
    uint32_t t = m->retry > KX_CHECK_STEPS ? KX_CHECK_HOURLY_MS : KX_CHECK_FIRST_MS + KX_CHECK_STEP_MS * m->retry;
    PR_DEBUG("check key exch again, cnt:%d time:%d", m->retry, (int)t);
    start_timer(m->kx_timer, t);
}

void ip_check_cb(TIMER_ID, void *)
{
    base_mag *m = s_mag;
    lan_cluster_node master = {};
    if (!m || cur_role(&master) != LAN_CLUSTER_ROLE_NORMAL || !m->kx_ok)
        return;
    uint32_t ip = m->kx_ip;
    if (ip == m->last_ip_checked) {
        PR_DEBUG("s_last_peer_ip_check(%x) is same, Do not check again", ip);
    } else if (ip != master.ip) {
        PR_WARN("key exch ip is invalid, key exch ip(%x) master ip(%x)", ip, master.ip);
        m->kx_ok = 0;
        m->retry = 0;
        lan_dev_base_bump_seq();
    }
    m->last_ip_checked = ip;
}

// The responder's port was taken at the start: tried again every 10 s, one log line a burst. Once
// it holds, the master (holding the local key for this gateway after its failed exchanges, as this
// gateway does) is asked for an exchange at once, and the checks ask again as after a follow.
void bind_retry_cb(TIMER_ID, void *)
{
    base_mag *m = s_mag;
    if (!m || lan_key_exch_nodeB_listening())
        return;
    m->bind_tries++;
    int r = lan_key_exch_nodeB_retry(lan_dev_base_kx_result_cb, m->bind_key);
    uint32_t now = now_sec();
    if (r != 1) {
        if (m->bind_log.note("6682", now, nullptr))
            PR_WARN("port %d still taken: the key exchange responder tries again every %u s (%d)", LAN_KEY_EXCH_PORT,
                    KX_BIND_RETRY_MS / 1000, r);
        start_timer(m->bind_timer, KX_BIND_RETRY_MS);
        return;
    }
    memset(m->bind_key, 0, sizeof(m->bind_key));
    m->bind_log.ended(now, true);
    PR_NOTICE("key exchange responder listening on port %d after %u tries", LAN_KEY_EXCH_PORT, m->bind_tries);
    m->bind_tries = 0;
    lan_cluster_node master = {};
    if (cur_role(&master) != LAN_CLUSTER_ROLE_NORMAL || !master.ip)
        return; // the next follow starts the checks
    set_keyed(m, master); // the local key, on both ends, until the exchange starts
    m->retry = 0;
    checks_restart(m);
    ask_exchange(master.ip, "its key exchange responder listens now");
    notify_keyed();
}

// ---- the master ----

void master_com_err_cb(const char *id, int)
{
    if (!id || cur_role(nullptr) != LAN_CLUSTER_ROLE_MASTER)
        return;
    PR_WARN("check normal node com err, id:%s", id);
    lan_key_exch_nodeA_retry_peer(id);
}

} // namespace

void lan_dev_base_master_state_cb(uint8_t role, const lan_cluster_node *)
{
    if (role == LAN_CLUSTER_ROLE_MASTER) {
        int r = lan_key_exch_nodeA_init();
        if (r != 0)
            PR_ERR("lan_key_exch_nodeA_init error:%d", r);
    } else {
        if (s_master_last_role == LAN_CLUSTER_ROLE_MASTER)
            lan_key_exch_nodeA_del_all_peer_node();
        // Messages kept for gateways that had not joined this master: no one will send them now.
        lan_msg_drop_waiting("this gateway is master no more");
    }
    s_master_last_role = role;
}

// Messages to a node wait while it has no key yet (admitted, the cloud's answer not in) and while
// an exchange with it runs: meanwhile the node may hold another key than the one this master
// would send them under. Once the exchange ends they go: under the session key, or under the
// local key both ends fall back to when it failed.
void lan_dev_base_node_change_cb(const char *id, int st)
{
    if (!id)
        return;
    PR_DEBUG("__lan_node_change_single_cb node %s st:%d", id, st);
    if (st == 2) {
        lan_msg_del_peer_node(id);
        lan_key_exch_nodeA_del_peer_node(id);
    } else if (st == 3) {
        // Back with another sequence number (started again, or asking for an exchange): a fresh
        // line at once, whatever became of the one before; what is queued for it still goes once
        // its exchange has ended. Without a line yet, the cloud's answer starts one.
        if (lan_msg_peer_node_rejoin(id) != 0)
            lan_msg_add_peer_node(id);
        lan_msg_peer_node_hold(id, 1);
        lan_key_exch_nodeA_restart_peer(id);
    } else if (st == 0 || st == 1) {
        lan_msg_add_peer_node(id);
        lan_msg_peer_node_hold(id, 1);
        int kx = lan_key_exch_nodeA_peer_state(id);
        if (kx == LAN_KEY_EXCH_PEER_DONE || kx == LAN_KEY_EXCH_PEER_RETRY || kx == LAN_KEY_EXCH_PEER_GIVEN_UP)
            lan_msg_peer_node_keyed(id, kx == LAN_KEY_EXCH_PEER_DONE); // no exchange runs: the last one's key
    }
}

void lan_dev_base_node_kx_result_cb(const char *peer_id, uint8_t kind, int err, const uint8_t *key, uint32_t)
{
    if (!peer_id || !key)
        return;
    if (kind == LAN_KEY_EXCH_KIND_INIT || (kind == LAN_KEY_EXCH_KIND_DONE && err == 0)) {
        lan_rpc_node_key_set(peer_id, key);
    } else if (kind == LAN_KEY_EXCH_KIND_DONE) {
        PR_ERR("key exch error:%d. so use init key\n", err);
        lan_rpc_node_key_set(peer_id, key);
    }
    // The node numbers its messages to this gateway from 1 again under the new key.
    lan_msg_set_recv_seq(peer_id, 0);
    // Held while an exchange runs (at most its 30 s); once it ended, well or not, the messages go
    // under the key just set. A retry that starts holds them again. After failed exchanges only,
    // a message the node does not answer goes back to the hold for the next one.
    if (kind == LAN_KEY_EXCH_KIND_INIT)
        lan_msg_peer_node_hold(peer_id, 1);
    else if (kind == LAN_KEY_EXCH_KIND_DONE)
        lan_msg_peer_node_keyed(peer_id, err == 0);
}

namespace {

void node_ack_cb(const lan_cluster_lk_node *nodes, uint32_t total, uint32_t)
{
    if (!nodes || !total)
        return;
    std::vector<lan_cluster_ack_node> acks(total);
    for (uint32_t i = 0; i < total; i++) {
        lan_cluster_multi_home_set_st(nodes[i].id, nodes[i].ok ? LAN_HOME_ST_SAME : LAN_HOME_ST_NOT_SAME);
        snprintf(acks[i].id, sizeof(acks[i].id), "%s", nodes[i].id);
        memcpy(acks[i].key, nodes[i].local_key, sizeof(acks[i].key));
        acks[i].ok = nodes[i].ok ? 1 : 0;
    }
    lan_cluster_master_post_ack(acks.data(), (int)total);
    memset(acks.data(), 0, acks.size() * sizeof(lan_cluster_ack_node));
    const char *own = lan_dev_module_get_my_id();
    for (uint32_t i = 0; i < total; i++) {
        if (!nodes[i].ok || !strcmp(nodes[i].id, own) || lan_dev_base_topo_is_other_only(nodes[i].id))
            continue;
        if (strlen(nodes[i].local_key) != LAN_KEY_EXCH_KEY_LEN)
            continue; // a key of another length cannot key the exchange
        lan_key_exch_add_peer_node(nodes[i].id, (const uint8_t *)nodes[i].local_key,
                                   lan_dev_base_node_kx_result_cb);
    }
}

// The topology's node set goes to the node report.
void topo_change_cb(const char (*ids)[26], int num)
{
    GW_EZ_SET_ID set = nullptr;
    if (gw_ez_set_create(&set) != 0)
        return;
    for (int i = 0; ids && i < num; i++)
        gw_ez_set_put(set, ids[i]);
    lan_node_change(set);
    gw_ez_set_destroy(set);
}

int report_master_cap(void)
{
    lan_cluster_upper_cbs up = lan_cluster_upper_cbs_get();
    if (!up.props_report_async)
        return 0;
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return -3;
    cJSON_AddNumberToObject(o, "lan_master_cap", s_cap_param);
    return up.props_report_async(o);
}

int init_mag(const char *dev_id)
{
    base_mag *m = new (std::nothrow) base_mag();
    if (!m) {
        PR_ERR("Malloc %d error", (int)sizeof(base_mag));
        return -3;
    }
    m->node.cap = s_cap_param;
    snprintf(m->node.id, sizeof(m->node.id), "%.25s", dev_id);
    m->node.lan_seq = try_load_seq() % 256;
    s_mag = m;
    return 0;
}

#define STEP(call, text)                                                                                              \
    do {                                                                                                             \
        int _r = (call);                                                                                             \
        if (_r != 0) {                                                                                               \
            PR_ERR(text, _r);                                                                                        \
            return _r;                                                                                               \
        }                                                                                                            \
    } while (0)

#define MSTEP(call)                                                                                                   \
    do {                                                                                                             \
        int _r = (call);                                                                                             \
        if (_r != 0) {                                                                                               \
            PR_ERR("call %s return %d", #call, _r);                                                                  \
            return _r;                                                                                               \
        }                                                                                                            \
    } while (0)

} // namespace

int lan_dev_base_init(const char *dev_id)
{
    if (!dev_id || !dev_id[0]) {
        PR_ERR("param is invalid ");
        return -2;
    }
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (s_mag)
        return 0;
    STEP(lan_dev_module_base_init(), "lan_dev_module_base_init error:%d");
    STEP(lan_net_svr_init(), "lan_net_svr_init error:%d");
    STEP(base_resource_ref_init(), "base_resource_ref_init error:%d");
    STEP(init_mag(dev_id), "__init_lan_dev_base_mag error:%d");
    int r = lan_cluster_init(&s_mag->node);
    if (r != 0) {
        PR_ERR("lan_cluster_init error:%d", r);
        return r;
    }
    lan_cluster_base_reg_state_cb(lan_dev_base_state_cb);
    lan_cluster_upper_cbs up = lan_cluster_upper_cbs_get();
    if (up.linkage_node_timeout_get) {
        int t = up.linkage_node_timeout_get();
        if (t > 0)
            lan_rpc_node_timeout_set((uint32_t)t);
    }
    STEP(lan_cluster_ka_init(), "lan_cluster_ka_init error:%d");
    notify_locked();
    lan_msg_reli_cfg rc_cfg = {(uint16_t)(s_mag->node.cap >= LAN_CLUSTER_MASTER_CAP ? 16 : 1), 5, 10, 5, 256};
    STEP(lan_msg_reli_trans_init(&rc_cfg), "lan_msg_reli_trans_init error:%d");
    lan_msg_com_err_cb_register(lan_dev_base_normal_com_err_cb);
    // Read as the 16 characters of the gateway's local key with their NUL.
    char lckey[17] = {0};
    bool bind_retry = false;
    wd_field_desc f = {"lckey", WD_FT_STRING, lckey, sizeof(lckey)};
    r = wd_fields_read("gw_ai", &f, 1);
    if (r != 0 || strlen(lckey) != LAN_KEY_EXCH_KEY_LEN) {
        PR_ERR("read localkey  fails %d", r);
    } else {
        r = lan_key_exch_nodeB_init(lan_dev_base_kx_result_cb, (const uint8_t *)lckey);
        // Without a responder (its port taken) no exchange will come until the port is free: the
        // LAN RPC's session key is the local key, as the master's for this gateway is after its
        // exchanges fail. The bind is tried again.
        if (r == 0 && !lan_key_exch_nodeB_listening()) {
            PR_WARN("no key exchange responder: the local key is the session key");
            lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_INIT, 0, (const uint8_t *)lckey, 0);
            memcpy(s_mag->bind_key, lckey, LAN_KEY_EXCH_KEY_LEN);
            bind_retry = true;
        }
        memset(lckey, 0, sizeof(lckey));
        if (r != 0) {
            PR_ERR("lan_key_exch_nodeB_init error:%d", r);
            return r;
        }
    }
    STEP(sys_add_timer(kx_check_cb, nullptr, &s_mag->kx_timer), "sys_add_timer error %d");
    STEP(sys_add_timer(ip_check_cb, nullptr, &s_mag->ip_timer), "sys_add_timer error %d");
    STEP(sys_add_timer(also_end_cb, nullptr, &s_mag->also_timer), "sys_add_timer error %d");
    STEP(sys_add_timer(bind_retry_cb, nullptr, &s_mag->bind_timer), "sys_add_timer error %d");
    if (bind_retry)
        start_timer(s_mag->bind_timer, KX_BIND_RETRY_MS);
    STEP(lan_simple_mq_init(), "lan_simple_mq_init error %d");
    STEP(lan_pub_sub_mq_init(), "lan_pub_sub_mq_init error %d");
    STEP(lan_dp_report_cntl_base_init(), "lan_dp_report_cntl_base_init error %d");
    if (!s_subscribed) {
        s_subscribed = true;
        qx_subscribe_event(LAN_MASTER_ENABLE_EVENT, "lan m", on_master_enable, SUBSCRIBE_TYPE_NORMAL);
    }
    return 0;
}

int lan_dev_base_module_init(const char *gw_id)
{
    if (s_done)
        return 0;
    MSTEP(lan_dev_base_init(gw_id));
    MSTEP(lan_dev_base_topo_module_init());
    lan_dev_base_topo_reg_change_cb(topo_change_cb);
    MSTEP(lan_master_node_report_init());
    lan_master_node_report_reg_ack_cb(node_ack_cb);
    lan_cluster_node_info_reg_node_cb(lan_dev_base_node_change_cb);
    lan_cluster_base_reg_state_cb(lan_dev_base_master_state_cb);
    MSTEP(lan_cluster_ka_master_init());
    MSTEP(lan_pub_sub_mq_center_init());
    MSTEP(lan_dp_report_cntl_master_init());
    MSTEP(lan_dev_dp_report_mod_init());
    if (gw_base_get_param(GW_BASE_PARAM_LAN_MULTI_GW))
        MSTEP(lan_cluster_multi_home_master_init());
    lan_msg_com_err_cb_register(master_com_err_cb);
    report_master_cap();
    MSTEP(lan_master_dyn_enable_module_init());
    s_done = 1;
    return 0;
}

int lan_dev_base_module_is_inited(void)
{
    return s_done.load();
}

void lan_dev_base_module_deinit(void)
{
    s_done = 0;
}

int lan_dev_base_is_known(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("param is invalid ");
        return -2;
    }
    std::lock_guard<std::recursive_mutex> l(s_mu);
    return s_mag && !strcmp(s_mag->node.id, dev_id) ? 0 : -6;
}

const char *lan_dev_module_get_my_id(void)
{
    base_mag *m = s_mag;
    if (m)
        return m->node.id;
    // Before the base record: the gateway's id from its description record, once it has one.
    static char s_own[LAN_CLUSTER_ID_LEN + 1];
    static std::once_flag s_once;
    const char *id = get_gw_cntl()->gw_if.id;
    if (!id[0])
        return "";
    std::call_once(s_once, [id] { snprintf(s_own, sizeof(s_own), "%.25s", id); });
    return s_own;
}

uint16_t lan_dev_base_get_cap(void)
{
    return s_cap_param;
}

void lan_dev_base_set_cap(uint16_t x)
{
    s_cap_param = (uint16_t)(x + 35);
    PR_DEBUG("lan_dev_base_set_cap %d, add %d", x, 35);
}

int lan_dev_base_can_be_master(void)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    return (s_mag ? s_mag->node.cap : s_cap_param) >= LAN_CLUSTER_MASTER_CAP ? 1 : 0;
}

void lan_dev_base_set_check_alive_time(uint32_t seconds)
{
    PR_DEBUG("set_check_alive_time %u", seconds);
    s_alive_time = seconds;
}

void lan_dev_base_set_cc_level(uint32_t level)
{
    PR_DEBUG("lan_dev_base_set_cc_level %u to %u", s_cc_level, level);
    s_cc_level = level;
}

uint32_t lan_dev_base_cc_level_value(void)
{
    switch (s_cc_level) {
    case 400:
        return 10000;
    case 300:
        return 9500;
    case 100:
        return 7500;
    default:
        return 9000;
    }
}

int lan_dev_base_get_node(lan_cluster_node *out)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (!s_mag || !out)
        return -2;
    *out = s_mag->node;
    return 0;
}

void lan_dev_base_bump_seq(void)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (!s_mag)
        return;
    s_mag->node.lan_seq = (s_mag->node.lan_seq + 10) % 256;
    notify_locked();
}

int lan_dev_base_cluster_is_alive(void)
{
    if (!s_mag || s_alive_time == 0)
        return 0;
    uint8_t role = cur_role(nullptr);
    if (role == LAN_CLUSTER_ROLE_MASTER)
        return lan_cluster_node_info_get_num() > 0 ? 1 : 0;
    if (role == LAN_CLUSTER_ROLE_NORMAL) {
        uint32_t last = 0;
        lan_cluster_master_get_alive_time(&last);
        return last && now_sec() - last < s_alive_time ? 1 : 0;
    }
    return 0;
}

void lan_dev_base_state_cb(uint8_t role, const lan_cluster_node *node)
{
    base_mag *m = s_mag;
    if (!m)
        return;
    if (role != LAN_CLUSTER_ROLE_NORMAL) {
        // Without a master to follow the checks have no one to ask for an exchange: one left
        // running would bump the sequence number later, and the next master, hearing it from a node
        // it is admitting, would take it for a fast rejoin and admit that node again from the start.
        if (m->kx_timer)
            pal_sw_timer_stop(m->kx_timer);
        return;
    }
    if (!node)
        return;
    // A member's only messaging peer is its master.
    lan_msg_del_all_peer_node();
    lan_msg_add_peer_node(node->id);
    if (m->kx_ok && m->kx_ip == node->ip && now_sec() - m->kx_time < KX_FRESH_S) {
        PR_DEBUG("key exch is ok before join in cluster");
        notify_keyed();
        return;
    }
    // The master this gateway was keyed with, the same run of it, back after the line between them
    // was lost: it still holds the key of that exchange, or has dropped this gateway meanwhile.
    bool back = lan_key_exch_nodeB_listening() && keyed_with(m, *node);
    m->kx_ok = 0;
    // This master (a new one, or one started again) holds its own key for this gateway until the
    // next exchange.
    m->keyed_ip = 0;
    checks_restart(m);
    if (back) {
        // Either way an exchange now, not at the first check: a master just elected or started
        // again would be admitting this gateway, and a bump would start that over; this one is not.
        ask_exchange(node->ip, "its master is back");
        return;
    }
    // The first keep-alive at once: it tells the master that this gateway follows it now, and a
    // master whose exchange this gateway refused before (it had no master yet) runs it again then.
    lan_cluster_ka_schedule(node->ip, 0);
}

// Reliable messaging reports the master silent: the changed sequence number makes the master run
// the key exchange with this gateway again. Not before an exchange with this master ended: until
// then it cannot check this gateway's calls (a master just elected or started again admits this
// gateway first, and a bump would make it start that over); the key-exchange checks ask then.
void lan_dev_base_normal_com_err_cb(const char *id, int)
{
    if (cur_role(nullptr) != LAN_CLUSTER_ROLE_NORMAL)
        return;
    if (!lan_dev_base_master_keyed()) {
        PR_DEBUG("master %s not keyed yet, no bump", id ? id : "");
        return;
    }
    PR_WARN("check master node com err, id:%s", id ? id : "");
    lan_dev_base_bump_seq();
}

void lan_dev_base_kx_result_cb(const char *, uint8_t kind, int err, const uint8_t *key, uint32_t peer_ip)
{
    base_mag *m = s_mag;
    if (!m || !key)
        return;
    m->kx_ok = 0;
    lan_cluster_node cur = {};
    bool from_master = cur_role(&cur) == LAN_CLUSTER_ROLE_NORMAL && peer_ip && peer_ip == cur.ip;
    if (kind == LAN_KEY_EXCH_KIND_DONE && err == 0) {
        PR_NOTICE("key exch success \n");
        lan_rpc_session_key_set(key);
        also_close(m);
        m->kx_key_in_force = 1;
        if (from_master) {
            set_keyed(m, cur);
        } else {
            std::lock_guard<std::recursive_mutex> l(s_mu);
            m->keyed_ip = peer_ip;
            m->keyed_id[0] = 0;
        }
        m->kx_ip = peer_ip;
        m->kx_time = now_sec();
        m->kx_ok = 1;
        m->retry = 0;
        if (m->kx_timer)
            pal_sw_timer_stop(m->kx_timer);
        start_timer(m->ip_timer, KX_IP_CHECK_MS);
        lan_cluster_node master = {};
        cur_role(&master);
        if (master.id[0])
            lan_cluster_multi_home_set_st(master.id, LAN_HOME_ST_SAME);
    } else if (kind == LAN_KEY_EXCH_KIND_DONE && m->kx_key_in_force && peer_ip == m->kx_ip && !m->also_open) {
        // One failed exchange (a stray frame from the master's address is enough) must not break
        // the key the master and this gateway share: it stays. The master may have failed one of
        // its own and moved to the local key: that key is accepted beside the session key, and a
        // fresh exchange is asked for at once; the local key is taken until that exchange ends, at
        // most its time-outs. The master's message numbering stays as well: clearing it would let
        // a recorded message of the master under that key be taken again.
        PR_ERR("key exch error:%d. keep the session key\n", err);
        lan_rpc_session_key_also(key);
        m->kx_ok = 1;
        m->also_open = 1;
        start_timer(m->also_timer, KX_ALSO_MAX_MS);
        if (from_master) {
            set_keyed(m, cur); // the master's own failure: it takes the local key beside this one
            ask_exchange(cur.ip, "an exchange from its address failed");
        }
        notify_keyed();
        return;
    } else if (kind == LAN_KEY_EXCH_KIND_DONE) {
        if (m->also_open) {
            // The exchange asked for failed as well: both ends take the local key, and the checks
            // ask for the next exchange.
            also_close(m);
            m->retry = 0;
            checks_restart(m);
        }
        PR_ERR("key exch error:%d. so use init key\n", err);
        lan_rpc_session_key_set(key);
        m->kx_key_in_force = 0;
        // Both ends of a failed exchange with the master fall back to this gateway's local key;
        // after one with anyone else the master still holds the key it had.
        if (from_master)
            set_keyed(m, cur);
        else
            m->keyed_ip = 0;
        if (peer_ip != m->kx_ip) {
            m->kx_ip = peer_ip;
            PR_DEBUG("lan_linkage_set_seqno notify master\n");
            lan_dev_base_bump_seq();
        }
    } else if (kind == LAN_KEY_EXCH_KIND_INIT) {
        lan_rpc_session_key_set(key);
        m->kx_key_in_force = 0;
        m->keyed_ip = 0;
    } else {
        // An exchange with the master under way: the master fell back to the local key when it
        // started it, and takes the new key once it ends.
        if (from_master)
            m->keyed_ip = 0;
        if (m->kx_key_in_force)
            return; // it changes no key yet: the master's numbering stays
    }
    lan_cluster_node master = {};
    cur_role(&master);
    if (master.id[0])
        lan_msg_peer_node_clear_com_stat(master.id);
    if (kind == LAN_KEY_EXCH_KIND_DONE)
        notify_keyed();
}

int lan_dev_base_kx_ok(void)
{
    base_mag *m = s_mag;
    return m && m->kx_ok ? 1 : 0;
}

int lan_dev_base_master_keyed(void)
{
    base_mag *m = s_mag;
    // Without the base, or without a responder, no exchange will change the key: nothing to wait for.
    if (!m || !lan_key_exch_nodeB_listening())
        return 1;
    lan_cluster_node master = {};
    if (cur_role(&master) != LAN_CLUSTER_ROLE_NORMAL)
        return 0;
    uint32_t ip = m->keyed_ip.load();
    return ip && ip == master.ip ? 1 : 0;
}

void lan_dev_base_reg_keyed_cb(LAN_DEV_BASE_KEYED_CB cb)
{
    s_keyed_cb = cb;
}

void lan_dev_base_reset(void)
{
    std::lock_guard<std::recursive_mutex> l(s_mu);
    if (s_mag) {
        if (s_mag->kx_timer)
            pal_sw_timer_delete(s_mag->kx_timer);
        if (s_mag->ip_timer)
            pal_sw_timer_delete(s_mag->ip_timer);
        if (s_mag->also_timer)
            pal_sw_timer_delete(s_mag->also_timer);
        if (s_mag->bind_timer)
            pal_sw_timer_delete(s_mag->bind_timer);
        memset(s_mag->bind_key, 0, sizeof(s_mag->bind_key));
        delete s_mag;
        s_mag = nullptr;
    }
    s_done = 0;
    s_master_last_role = LAN_CLUSTER_ROLE_NONE;
    s_keyed_cb = nullptr;
    lan_msg_reli_trans_deinit();
}
