// Cluster topology: the gateways heard by the node search, the member list the master reported,
// the saved-node set (seeded from the stored cluster keys, grown by node reports), and the node
// search timer. Its start also starts the cluster key store.
#include "lan_dev_base_topo.h"

#include "gw_cntl.h"
#include "lan_cluster_base.h"
#include "lan_cluster_ka.h"
#include "lan_cluster_master_core.h"
#include "lan_cluster_node_search.h"
#include "lan_dev_base_local_key.h"
#include "lan_dev_module_base.h"
#include "lan_key_exch.h"
#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

struct heard {
    uint32_t lan_ablilty;
    uint16_t cap;
};

std::mutex s_mu;
std::map<std::string, heard> s_heard;
std::set<std::string> s_udp, s_other, s_saved;
std::atomic<LAN_TOPO_CHANGE_CB> s_change_cb{nullptr};
int s_inited = 0;
GW_TM_MSG_S *s_tm = nullptr;
std::atomic<uint32_t> s_delay{0};

void start_search(uint32_t ms)
{
    s_delay = ms;
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    if (thr && s_tm)
        gw_thread_pool_start_tm_msg(thr, s_tm, ms, TIMER_ONCE);
}

void on_tm(GW_TM_MSG_S *) { lan_dev_base_topo_search_tick(); }

std::string joined(const std::set<std::string> &s)
{
    std::string out;
    for (const std::string &id : s)
        out += (out.empty() ? "" : ",") + id;
    return out;
}

// Logs the two sets and hands the union to the change callback.
void publish(std::set<std::string> udp, std::set<std::string> other)
{
    std::set<std::string> all = udp;
    all.insert(other.begin(), other.end());
    if (!udp.empty())
        PR_DEBUG("udp node list:%s", joined(udp).c_str());
    if (!other.empty())
        PR_DEBUG("tcp node list:%s", joined(other).c_str());
    LAN_TOPO_CHANGE_CB cb = s_change_cb.load();
    if (!cb)
        return;
    std::vector<std::string> v(all.begin(), all.end());
    typedef char slot[26];
    slot *ids = v.empty() ? nullptr : (slot *)pal_calloc(v.size(), sizeof(slot));
    if (!v.empty() && !ids)
        return;
    for (size_t i = 0; i < v.size(); i++)
        snprintf(ids[i], sizeof(slot), "%s", v[i].c_str());
    cb(ids, (int)v.size());
    pal_free(ids);
}

void on_member_list(const char (*list)[LAN_CLUSTER_ID_LEN + 1], int num)
{
    PR_DEBUG("new udp node list  num %u", (unsigned)num);
    std::set<std::string> udp;
    for (int i = 0; list && i < num; i++)
        udp.insert(list[i]);
    std::set<std::string> other;
    {
        std::lock_guard<std::mutex> l(s_mu);
        s_udp = udp;
        other = s_other;
    }
    publish(udp, other);
}

void on_role(uint8_t role, const lan_cluster_node *)
{
    if (role == LAN_CLUSTER_ROLE_MASTER)
        start_search(1000);
}

void on_node(const char *id, int state)
{
    start_search(10000);
    if (id && (state == 0 || state == 3)) {
        std::lock_guard<std::mutex> l(s_mu);
        s_saved.insert(id);
    }
}

} // namespace

void lan_dev_base_topo_search_recv(uint32_t sender, const char *text)
{
    lan_cluster_search_rec rec;
    if (!text || lan_cluster_search_data_parse(text, &rec) != 0)
        return;
    const char *own = get_gw_dev_id();
    if ((own && !strcmp(rec.node.id, own)) || rec.node.cap <= 99)
        return;
    rpc_node_info info;
    memset(&info, 0, sizeof(info));
    info.address = sender;
    info.lan_seq = rec.node.lan_seq;
    info.lan_cap = rec.node.cap;
    memcpy(info.id, rec.node.id, sizeof(info.id));
    lan_rpc_node_update(&info); // no key: the node is heard, not admitted
    lan_cluster_ka_master_on_recv(rec.node.id, rec.ka_seq);
    // A keep-alive (its ka_seq echoes a confirmation; presence broadcasts carry none) comes only
    // from a node that follows this master: an exchange with it that failed runs again now.
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_base_master_get(&role, nullptr);
    if (rec.ka_seq > 0 && role == LAN_CLUSTER_ROLE_MASTER)
        lan_key_exch_nodeA_retry_failed(rec.node.id);
    std::lock_guard<std::mutex> l(s_mu);
    s_heard[rec.node.id] = heard{rec.lan_ablilty, rec.node.cap};
}

int lan_dev_base_topo_module_init(void)
{
    if (s_inited)
        return 0;
    int rc = lan_cluster_local_key_init();
    if (rc != 0) {
        PR_ERR("call %s return %d", "lan_cluster_local_key_init()", rc);
        return rc;
    }
    uint32_t saved_num = 0;
    lan_cluster_lk_node *saved = nullptr;
    if (lan_cluster_get_all_local_key(&saved_num, &saved) == 0 && saved) {
        std::lock_guard<std::mutex> l(s_mu);
        for (uint32_t i = 0; i < saved_num; i++)
            if (saved[i].id[0])
                s_saved.insert(saved[i].id);
        memset(saved, 0, saved_num * sizeof(*saved));
        pal_free(saved);
    } else {
        PR_DEBUG("no node saved");
    }
    GW_THREAD_POOL_HDL_S *thr = lan_dev_module_get_thread();
    if (thr && (rc = gw_thread_pool_cr_tm_msg_hand(thr, on_tm, nullptr, &s_tm)) != 0) {
        PR_ERR("call %s return %d",
               "gw_thread_pool_cr_tm_msg_hand(s_lan_dev_topo.thr_hdl, __tmm_send_search,NULL,&s_lan_dev_topo.tmm_search_lan_node)",
               rc);
        return rc;
    }
    lan_cluster_node_info_reg_list_cb(on_member_list);
    if ((rc = lan_cluster_udp_search_init()) != 0) {
        PR_ERR("call %s return %d", "lan_cluster_udp_search_init()", rc);
        return rc;
    }
    lan_cluster_udp_search_reg_recv_cb(lan_dev_base_topo_search_recv);
    start_search(10000 + 1000 * pal_system_get_random(10));
    lan_cluster_base_reg_state_cb(on_role);
    lan_cluster_node_info_reg_node_cb(on_node);
    s_inited = 1;
    return 0;
}

int lan_dev_base_topo_search_tick(void)
{
    start_search(30000 + 1000 * pal_system_get_random(30));
    uint8_t role = 0;
    lan_cluster_base_master_get(&role, nullptr);
    if (role == LAN_CLUSTER_ROLE_NORMAL) {
        lan_cluster_udp_search_close();
        return 0;
    }
    lan_cluster_udp_search_send();
    return 1;
}

uint32_t lan_dev_base_topo_search_delay_ms(void)
{
    return s_delay.load();
}

void lan_dev_base_topo_reg_change_cb(LAN_TOPO_CHANGE_CB cb)
{
    s_change_cb = cb;
}

void lan_dev_base_topo_set_other_list(const char (*ids)[26], int num)
{
    PR_DEBUG("new other node list num %u", (unsigned)num);
    std::set<std::string> other;
    for (int i = 0; ids && i < num; i++)
        other.insert(ids[i]);
    std::set<std::string> udp;
    {
        std::lock_guard<std::mutex> l(s_mu);
        s_other = other;
        udp = s_udp;
    }
    publish(udp, other);
}

int lan_dev_base_topo_get_node_link(const char *gw_id, int *in_udp, int *in_other)
{
    if (!gw_id || !in_udp || !in_other) {
        PR_ERR("Invalid Param");
        return -2;
    }
    const char *own = get_gw_dev_id();
    if (own && !strcmp(gw_id, own)) {
        *in_udp = *in_other = 1;
        return 0;
    }
    std::lock_guard<std::mutex> l(s_mu);
    *in_udp = s_udp.count(gw_id) ? 1 : 0;
    *in_other = s_other.count(gw_id) && !s_heard.count(gw_id) ? 1 : 0;
    return 0;
}

int lan_dev_base_topo_is_other_only(const char *gw_id)
{
    int u = 0, o = 0;
    return lan_dev_base_topo_get_node_link(gw_id, &u, &o) == 0 && !u && o ? 1 : 0;
}

int lan_dev_base_topo_is_heard(const char *gw_id)
{
    if (!gw_id)
        return 0;
    std::lock_guard<std::mutex> l(s_mu);
    return s_heard.count(gw_id) ? 1 : 0;
}

int lan_dev_base_topo_is_saved(const char *gw_id)
{
    if (!gw_id) {
        PR_ERR("param is invalid ");
        return -2;
    }
    std::lock_guard<std::mutex> l(s_mu);
    return s_saved.count(gw_id) ? 0 : -6;
}

int lan_dev_base_topo_get_ability(const char *gw_id, uint32_t *ability)
{
    if (!gw_id || !ability) {
        PR_ERR("param is invalid ");
        return -2;
    }
    std::lock_guard<std::mutex> l(s_mu);
    auto it = s_heard.find(gw_id);
    if (it == s_heard.end())
        return -6;
    *ability = it->second.lan_ablilty;
    return 0;
}

int lan_dev_base_topo_get_cap(const char *gw_id, uint16_t *cap)
{
    if (!gw_id || !cap) {
        PR_ERR("param is invalid ");
        return -2;
    }
    const char *own = get_gw_dev_id();
    if (own && own[0] && !strcmp(gw_id, own)) {
        *cap = lan_cluster_base_lan_cap_get();
        return 0;
    }
    std::lock_guard<std::mutex> l(s_mu);
    auto it = s_heard.find(gw_id);
    if (it == s_heard.end())
        return -6;
    *cap = it->second.cap;
    return 0;
}

void lan_dev_base_topo_reset(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    s_heard.clear();
    s_udp.clear();
    s_other.clear();
    s_saved.clear();
}
