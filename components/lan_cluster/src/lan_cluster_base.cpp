// LAN gateway cluster base: role, master record and state hooks; the LAN RPC's master query.
#include "lan_cluster_base.h"
#include "lan_master_node_report.h"

#include "pal_log.h"
#include "uni_time.h"

#include <string.h>

#include <mutex>

namespace {

std::mutex s_mu;
uint8_t s_role = LAN_CLUSTER_ROLE_NONE;
lan_cluster_node s_node;
uint32_t s_change_time = 0;
uint16_t s_lan_cap = 0;
int s_mqtt_online = 0;
LAN_CLUSTER_STATE_CB s_cbs[LAN_CLUSTER_STATE_CB_MAX];
int s_cb_num = 0;

} // namespace

int lan_cluster_base_master_get(uint8_t *role, lan_cluster_node *master)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (role)
        *role = s_role;
    if (master)
        *master = s_node;
    return 0;
}

void lan_cluster_base_get_change_time(uint32_t *sec)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (sec)
        *sec = s_change_time;
}

int lan_cluster_base_get_rpc_info(lan_rpc_master_info *info)
{
    if (!info)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    memset(info, 0, sizeof(*info));
    info->is_master = s_role == LAN_CLUSTER_ROLE_MASTER;
    if (s_role != LAN_CLUSTER_ROLE_NONE || s_node.ip) {
        info->master_known = 1;
        info->address = s_node.ip;
        memcpy(info->id, s_node.id, LAN_RPC_ID_LEN);
    }
    return 0;
}

int lan_cluster_base_set_state(uint8_t role, const lan_cluster_node *node)
{
    if (role > LAN_CLUSTER_ROLE_NORMAL)
        return -2;
    LAN_CLUSTER_STATE_CB cbs[LAN_CLUSTER_STATE_CB_MAX];
    int n;
    lan_cluster_node rec;
    {
        std::lock_guard<std::mutex> l(s_mu);
        s_role = role;
        if (node && role != LAN_CLUSTER_ROLE_NONE) {
            s_node = *node;
            s_node.id[LAN_CLUSTER_ID_LEN] = 0;
        } else {
            memset(&s_node, 0, sizeof(s_node));
        }
        uni_get_system_time(&s_change_time, nullptr);
        n = s_cb_num;
        memcpy(cbs, s_cbs, sizeof(cbs));
        rec = s_node;
    }
    for (int i = 0; i < n; i++)
        cbs[i](role, &rec);
    return 0;
}

int lan_cluster_base_reg_state_cb(LAN_CLUSTER_STATE_CB cb)
{
    if (!cb)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    if (s_cb_num >= LAN_CLUSTER_STATE_CB_MAX) {
        PR_ERR("state cb num is full");
        return -1;
    }
    s_cbs[s_cb_num++] = cb;
    return 0;
}

int lan_cluster_base_can_be_master(void)
{
    return s_lan_cap >= LAN_CLUSTER_MASTER_CAP;
}

void lan_cluster_base_lan_cap_set(uint16_t lan_cap)
{
    s_lan_cap = lan_cap;
}

uint16_t lan_cluster_base_lan_cap_get(void)
{
    return s_lan_cap;
}

void lan_cluster_master_node_report(int online)
{
    s_mqtt_online = online ? 1 : 0;
    // A master reports its node set again once the cloud link is back.
    lan_master_node_report_on_mqtt_online(online);
}

int lan_cluster_master_node_report_get(void)
{
    return s_mqtt_online;
}

void lan_cluster_base_reset(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    s_role = LAN_CLUSTER_ROLE_NONE;
    memset(&s_node, 0, sizeof(s_node));
    s_change_time = 0;
    s_lan_cap = 0;
    s_mqtt_online = 0;
    s_cb_num = 0;
}
