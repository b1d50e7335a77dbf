// LAN gateway cluster base: role, master and state hooks; the LAN RPC start with the cluster's
// master lookup.
#include "lan_cluster_base.h"

#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "uni_time.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_mu;
uint8_t s_role = LAN_CLUSTER_ROLE_NONE;
lan_cluster_master_node s_master;
uint32_t s_change_time = 0;
uint16_t s_lan_cap = 0;
int s_mqtt_online = 0;
LAN_CLUSTER_STATE_CB s_cbs[LAN_CLUSTER_STATE_CB_MAX];
int s_cb_num = 0;

int find_master(char *gw_id, uint32_t *ip, uint16_t *port)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_master.gw_id[0])
        return -1;
    memcpy(gw_id, s_master.gw_id, sizeof(s_master.gw_id));
    *ip = s_master.ip;
    *port = s_master.port;
    return 0;
}

void node_change(int event, const lan_rpc_node_info *info)
{
    // Runs under the LAN RPC's table lock: only note it.
    PR_DEBUG("lan node %s event %d seq %u cap %u", info->gw_id, event, info->lan_seq, info->lan_cap);
}

} // namespace

int lan_cluster_lan_start(const lan_cluster_lan_cfg *cfg)
{
    if (!cfg || !cfg->gw_id || !cfg->gw_id[0] || strlen(cfg->gw_id) > LAN_RPC_GWID_LEN || !cfg->key) {
        PR_ERR("param is invalid ");
        return -2;
    }
    lan_rpc_init_param p;
    memset(&p, 0, sizeof(p));
    p.enable = 1;
    p.node_change_cb = node_change;
    p.find_master_cb = find_master;
    p.port = cfg->port;
    p.bind_ip = cfg->bind_ip;
    int rc = lan_rpc_init(&p);
    if (rc != 0)
        return rc;
    lan_cluster_base_lan_cap_set(cfg->lan_cap);
    return lan_rpc_self_set(cfg->gw_id, cfg->key);
}

namespace {
std::atomic<int> s_serve_run{0};
THREAD_HANDLE s_serve_thread = nullptr;
SEM_HANDLE s_serve_done = nullptr;

void serve_loop(void *)
{
    while (s_serve_run.load()) {
        lan_rpc_poll(200);
        lan_simple_mq_tick();
        lan_rpc_node_timeout_check();
    }
    kora_hal_semaphore_post(s_serve_done);
}
} // namespace

int lan_cluster_lan_serve_start(void)
{
    if (!lan_rpc_ctx_get())
        return -2;
    if (s_serve_run.load())
        return 0;
    if (!s_serve_done && kora_hal_semaphore_create_init(&s_serve_done, 0, 1) != 0)
        return -3;
    s_serve_run = 1;
    THREAD_CFG_T cfg = {4096, 3, "lan_rpc_serve"};
    int rc = pal_thread_create_and_start(&s_serve_thread, nullptr, nullptr, serve_loop, nullptr, &cfg);
    if (rc != 0) {
        s_serve_run = 0;
        PR_ERR("lan rpc serve thread create fail:%d", rc);
    }
    return rc;
}

void lan_cluster_lan_serve_stop(void)
{
    if (!s_serve_run.exchange(0))
        return;
    kora_hal_semaphore_wait(s_serve_done, PAL_SEM_WAIT_FOREVER);
    pal_thread_delete(s_serve_thread);
    s_serve_thread = nullptr;
}

void lan_cluster_lan_stop(void)
{
    lan_cluster_lan_serve_stop();
    lan_rpc_deinit();
}

int lan_cluster_base_master_get(uint8_t *role, lan_cluster_master_node *master)
{
    if (!role)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    *role = s_role;
    if (master)
        *master = s_master;
    return 0;
}

int lan_cluster_base_state_set(uint8_t role, const lan_cluster_master_node *master)
{
    if (role > LAN_CLUSTER_ROLE_NORMAL)
        return -2;
    LAN_CLUSTER_STATE_CB cbs[LAN_CLUSTER_STATE_CB_MAX];
    int n;
    lan_cluster_master_node m;
    {
        std::lock_guard<std::mutex> l(s_mu);
        s_role = role;
        if (master) {
            s_master = *master;
            s_master.gw_id[sizeof(s_master.gw_id) - 1] = 0;
        } else {
            memset(&s_master, 0, sizeof(s_master));
        }
        uni_get_system_time(&s_change_time, nullptr);
        n = s_cb_num;
        memcpy(cbs, s_cbs, sizeof(cbs));
        m = s_master;
    }
    PR_DEBUG("cluster role -> %u master [%s]", role, m.gw_id);
    for (int i = 0; i < n; i++)
        cbs[i](role, &m);
    return 0;
}

int lan_cluster_base_state_cb_register(LAN_CLUSTER_STATE_CB cb)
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

uint32_t lan_cluster_base_last_change_time(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    return s_change_time;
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
}

int lan_cluster_master_node_report_get(void)
{
    return s_mqtt_online;
}

int lan_dev_base_node_cap_get(const char *gw_id, uint32_t *cap)
{
    if (!gw_id || !cap)
        return -2;
    lan_rpc_node n;
    if (!strcmp(gw_id, LAN_RPC_MASTER_ID) || lan_rpc_node_get(gw_id, &n) != 0)
        return -6;
    *cap = n.lan_cap;
    memset(n.key, 0, sizeof(n.key));
    return 0;
}

int lan_dp_report_check_dev(const char *dev_id)
{
    (void)dev_id;
    return 1;
}

void lan_cluster_base_reset(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    s_role = LAN_CLUSTER_ROLE_NONE;
    memset(&s_master, 0, sizeof(s_master));
    s_change_time = 0;
    s_lan_cap = 0;
    s_mqtt_online = 0;
    s_cb_num = 0;
}
