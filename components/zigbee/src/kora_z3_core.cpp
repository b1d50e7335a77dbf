// Zigbee gateway core services used by the Zigbee service API.
#include "kora_z3_core.h"
#include "kora_z3_grpfile.h"

#include "kora_z3_app.h"
#include "kora_gw_host.h"
#include "pal_log.h"
#include "z3_ncp_uart.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_mu;
z3_host_cfg s_cfg;
bool s_started = false;
std::atomic<int> s_ota{0};
std::atomic<int> s_channel{11};
std::atomic<int> s_power{13};
char s_ver[11];
bool s_ver_known = false;
Z3_NCP_UPGRADE_CB s_ncp_ug_cb = nullptr;
z3_rcp_cfg s_rcp = {};
bool s_rcp_set = false;
Z3_ERRNO_CB s_errno_cb = nullptr;
z3_mgr_ops s_mgr_ops = {};
zigbee_nw_state s_nw = {};
z3_lua_mgr_ops s_lua = {};

char *dup_text(const char *t)
{
    if (!t)
        return nullptr;
    size_t n = strlen(t) + 1;
    char *c = (char *)malloc(n);
    if (c)
        memcpy(c, t, n);
    return c;
}

// Dotted version texts compared number by number ("1.0.10" is above "1.0.9").
int ver_cmp(const char *a, const char *b)
{
    while (*a || *b) {
        unsigned long x = strtoul(a, (char **)&a, 10), y = strtoul(b, (char **)&b, 10);
        if (x != y)
            return x < y ? -1 : 1;
        if (*a == '.')
            a++;
        if (*b == '.')
            b++;
        if ((*a && (*a < '0' || *a > '9')) || (*b && (*b < '0' || *b > '9')))
            return strcmp(a, b);
    }
    return 0;
}

} // namespace

int kora_zigbee_srv_create_host_cfg(z3_host_cfg *cfg, const char *dev_name, int cts, int thread_mode)
{
    if (!cfg || !dev_name)
        return -2;
    memset(cfg, 0, sizeof *cfg);
    strncpy(cfg->dev_name, dev_name, sizeof cfg->dev_name - 1);
    cfg->cts = cts;
    cfg->thread_mode = thread_mode;
    cfg->dev_txt_sta = 1;
    return 0;
}

int kora_zigbee_srv_init(const z3_host_cfg *cfg, uintptr_t *tid)
{
    if (!cfg)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    s_cfg = *cfg;
    s_started = true;
    if (tid)
        *tid = 0;
    return 0;
}

const z3_host_cfg *kora_zigbee_srv_get_host_cfg(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_started ? &s_cfg : nullptr;
}

int kora_z3_set_tx_power(int power)
{
    if (power < -70 || power > 20)
        return -1;
    int8_t p = (int8_t)power;
    int r = kora_z3_host_msg_send(HOST_MSG_SET_RADIO_POWER, &p, 1);
    if (r == 0)
        s_power = power;
    return r;
}

int kora_z3_set_ncp_mac(const char *mac)
{
    if (!mac || strlen(mac) != 16)
        return -2;
    return kora_z3_host_msg_send(HOST_MSG_SET_NCP_MAC, mac, 16);
}

int kora_z3_dev_delete(const char *dev_id, int flag)
{
    (void)flag;
    return dev_id ? 0 : -2;
}

int kora_z3_dev_ota_is_running(void) { return s_ota.load(); }

int kora_z3_dev_upgrade_notify(const char *dev_id, uint32_t size)
{
    (void)size;
    if (!dev_id)
        return -2;
    s_ota = 1;
    return 0;
}

void kora_z3_dev_ota_done(void) { s_ota = 0; }

int kora_z3_get_channel(void) { return s_channel.load(); }

int kora_z3_change_channel(int channel)
{
    if (channel < 11 || channel > 26)
        return -2;
    s_channel = channel;
    return 0;
}

int kora_z3_getZigbeeVer(char *ver)
{
    if (!ver)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_ver_known)
        return -1;
    memcpy(ver, s_ver, sizeof s_ver);
    return 0;
}

void kora_z3_set_zigbee_ver(const char *ver)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_ver_known = ver != nullptr;
        memset(s_ver, 0, sizeof s_ver);
        if (ver)
            strncpy(s_ver, ver, sizeof s_ver - 1);
    }
    if (ver)
        kora_z3_ncp_ready(ver);
}

int kora_z3_ncp_upgrade_start(Z3_NCP_UPGRADE_CB cb)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_ncp_ug_cb = cb;
    return 0;
}

void kora_z3_ncp_upgrade_result(int result)
{
    Z3_NCP_UPGRADE_CB cb;
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_ncp_ug_cb;
    }
    if (cb)
        cb(result);
}

int kora_z3_network_scan(uint32_t channel_mask, Z3_SCAN_CB cb)
{
    const uint32_t valid = 0x07FFF800; // channels 11..26
    if (!cb || channel_mask == 0 || (channel_mask & ~valid))
        return -2;
    return 0;
}

int kora_z3_RfTestStart(Z3_RF_TEST_CB cb, int mode, int channel, int npacket, int flag, const void *data, int power)
{
    (void)mode, (void)npacket, (void)flag, (void)data, (void)power;
    if (!cb || channel < 11 || channel > 26)
        return -2;
    return 0;
}

int kora_z3_create_network_chan(int channel)
{
    if (channel < 11 || channel > 26)
        return -2;
    s_channel = channel;
    s_power = 13;
    std::lock_guard<std::mutex> g(s_mu);
    s_nw.channel = (uint8_t)channel;
    s_nw.net_up = 1;
    return 0;
}

int kora_z3_dev_bind_inform(const char *dev_id) { return dev_id ? 0 : -2; }

int kora_z3_dev_list_bcast(const char (*ids)[26], uint32_t count)
{
    if (!ids || count < 1 || count > 8)
        return -2;
    return 0;
}

int kora_z3_dev_query(const char *dev_id) { return dev_id ? 0 : -2; }

int kora_z3_dev_upgrade(const char *dev_id, const void *fw)
{
    if (!dev_id || !fw)
        return -2;
    int idle = 0;
    return s_ota.compare_exchange_strong(idle, 1) ? 0 : -1;
}

int gw_adapter_sce_panel_set(const char *dev_id, const void *sce, uint32_t num, int flag)
{
    (void)flag;
    if (!dev_id || (!sce && num))
        return -1;
    return 0;
}

int kora_zigbee_srv_set_rcp_cfg(const z3_rcp_cfg *cfg)
{
    if (!cfg)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    free(s_rcp.phy_port);
    free(s_rcp.ota_force_flag);
    free(s_rcp.ota_force_file);
    s_rcp.enable = cfg->enable;
    s_rcp.phy_port = dup_text(cfg->phy_port);
    s_rcp.ota_force_flag = dup_text(cfg->ota_force_flag);
    s_rcp.ota_force_file = dup_text(cfg->ota_force_file);
    s_rcp_set = true;
    return 0;
}

const z3_rcp_cfg *kora_zigbee_srv_get_rcp_cfg(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_rcp_set ? &s_rcp : nullptr;
}

int kora_zigbee_mgr_ncp_ver_check(const char *ver, const char *min_ver)
{
    if (!ver || !min_ver || ver_cmp(ver, min_ver) < 0)
        return -1;
    return 0;
}

int kora_zigbee_mgr_reg_errno_cb(Z3_ERRNO_CB cb)
{
    if (!cb)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    s_errno_cb = cb;
    return 0;
}

int kora_zigbee_mgr_reg_ops(const z3_mgr_ops *ops)
{
    if (!ops)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    s_mgr_ops = *ops;
    return 0;
}

zigbee_nw_state *kora_z3_get_nw_state(void)
{
    s_nw.channel = (uint8_t)s_channel.load();
    return &s_nw;
}

int kora_z3_local_data_clear(void)
{
    kora_z3_grp_file_remove();
    z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    if (l->local_data_clear)
        l->local_data_clear();
    return 0;
}

int kora_z3_check_and_get_uart_speed(const char *dev_name, uint32_t *speed)
{
    if (!dev_name || !speed) {
        PR_ERR("Invalid param");
        return -1;
    }
    if (kora_gw_host_is_started()) {
        PR_ERR("kora_zb_host_main has call, can not check.");
        return -1;
    }
    return ezsp_io_probe_speed(dev_name, speed);
}


int kora_reliable_mcu_ota_start(const char *dev_id, const z3_mcu_ota_req *req, int flag, const char *path, void *arg)
{
    (void)flag, (void)arg;
    if (!dev_id || !req || !path)
        return -2;
    int idle = 0;
    return s_ota.compare_exchange_strong(idle, 1) ? 0 : -1;
}

z3_lua_mgr_ops *kora_z3_lua_mgr_get_ops(void) { return &s_lua; }
