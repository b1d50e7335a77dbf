// The master's keep-alive tracking: the ka_seq each node last echoed, and unicast confirmations to
// the nodes that fell behind.
#include "lan_cluster_ka.h"

#include "lan_cluster_master_confirm.h"
#include "lan_cluster_node_search.h"
#include "lan_dev_module_base.h"
#include "lan_net_svr.h"
#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool_temp.h"
#include "uni_time.h"

#include <string.h>

#include <atomic>
#include <new>
#include <map>
#include <mutex>
#include <set>
#include <string>

#define KA_DELAY_BATCH 8

namespace {

struct ka_ent {
    uint32_t send_cnt;
    uint32_t ka_seq;
    uint32_t ka_time;
};

std::mutex s_mu;
int s_inited = 0;
std::map<std::string, ka_ent> s_nodes;
std::set<std::string> s_to_confirm;
lan_cluster_node s_own;
uint32_t s_cfm_seq = 0;
GW_TM_MSG_S *s_tm = nullptr;
std::atomic<LAN_CLUSTER_CFM_SEND> s_send{nullptr};

uint32_t now_sec(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

void on_tm(GW_TM_MSG_S *) { lan_cluster_ka_master_delay_send(); }

struct batch {
    std::set<std::string> ids;
    char text[LAN_CLUSTER_JSON_MAX];
};

void send_batch(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    batch *b = (batch *)arg;
    LAN_CLUSTER_CFM_SEND send = s_send.load();
    if (!send)
        send = lan_cluster_master_confirm_send;
    int n = 0;
    for (const std::string &id : b->ids) {
        uint32_t ip = 0;
        if (lan_rpc_node_ip_get(id.c_str(), &ip))
            send(b->text, ip);
        if (++n % KA_DELAY_BATCH == 0)
            pal_system_sleep(100);
    }
    delete b;
}

} // namespace

int lan_cluster_ka_master_init(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_inited)
        return 0;
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    if (thr) {
        int rc = gw_thread_pool_cr_tm_msg_hand(thr, on_tm, nullptr, &s_tm);
        if (rc != 0) {
            PR_ERR("gw_thread_pool_cr_tm_msg_hand error %d", rc);
            return rc;
        }
    }
    s_inited = 1;
    return 0;
}

int lan_cluster_ka_master_on_recv(const char *id, uint32_t ka_seq)
{
    if (!id)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    ka_ent &e = s_nodes[id];
    e.ka_time = now_sec();
    if (ka_seq > 0)
        e.ka_seq = ka_seq;
    return 0;
}

void lan_cluster_ka_master_set_self(const lan_cluster_node *own, uint32_t cfm_seq)
{
    if (!own)
        return;
    std::lock_guard<std::mutex> l(s_mu);
    s_own = *own;
    s_cfm_seq = cfm_seq;
}

int lan_cluster_ka_master_check_node(const char *id)
{
    if (!id)
        return -2;
    if (!lan_net_svr_is_enabled())
        return 0;
    bool added = false;
    {
        std::lock_guard<std::mutex> l(s_mu);
        auto it = s_nodes.find(id);
        if (it == s_nodes.end())
            return 0;
        ka_ent &e = it->second;
        // Two confirmations of slack: a keep-alive answers the confirmation before the last.
        if (e.ka_seq + 2 >= s_cfm_seq && e.ka_seq <= s_cfm_seq)
            return 0;
        if (e.send_cnt % 1440 >= 1 && e.send_cnt % 1440 <= 4)
            PR_DEBUG("node %s send cnt %d. seq %d, cur seq %d, ka time %u, cur_time %u", id, (int)e.send_cnt,
                     (int)e.ka_seq, (int)s_cfm_seq, e.ka_time, now_sec());
        e.send_cnt++;
        s_to_confirm.insert(id);
        added = true;
    }
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    if (added && thr && s_tm)
        gw_thread_pool_start_tm_msg(thr, s_tm, 1000, TIMER_ONCE);
    return 0;
}

void lan_cluster_ka_master_delay_send(void)
{
    batch *b = new (std::nothrow) batch();
    if (!b)
        return;
    {
        std::lock_guard<std::mutex> l(s_mu);
        b->ids.swap(s_to_confirm);
        lan_cluster_search_rec rec;
        memset(&rec, 0, sizeof(rec));
        rec.node = s_own;
        rec.ka_seq = s_cfm_seq;
        rec.lan_ablilty = LAN_CLUSTER_ABILITY;
        lan_cluster_node_to_json(&rec, b->text);
    }
    if (b->ids.empty()) {
        PR_DEBUG("no delay send node");
        delete b;
        return;
    }
    if (b->ids.size() <= KA_DELAY_BATCH) {
        send_batch(nullptr, b);
        return;
    }
    // Many nodes: the pauses would hold the pool thread, so a temporary pool thread sends them.
    static GW_THREAD_POOL_TEMP_HDL_S *tmp = nullptr; // taken once, kept
    if ((!tmp && gw_thread_pool_temp_get(&tmp) != 0) || gw_thread_pool_temp_add(tmp, send_batch, b) != 0)
        send_batch(nullptr, b);
}

void lan_cluster_ka_master_set_sender(LAN_CLUSTER_CFM_SEND send)
{
    s_send = send;
}
