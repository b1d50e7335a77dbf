// Zigbee gateway core services used by the Zigbee service API.
#include "kora_z3_core.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<Z3_ZCL_SENDER> s_sender{nullptr};
std::mutex s_mu;
z3_host_cfg s_cfg;
bool s_started = false;
std::atomic<int> s_ota{0};
std::atomic<int> s_channel{11};
std::atomic<int> s_power{13};

} // namespace

void kora_z3_set_zcl_sender(Z3_ZCL_SENDER s) { s_sender = s; }

int kora_z3_zcl_send(const z3_zcl_msg *msg)
{
    if (!msg)
        return -2;
    Z3_ZCL_SENDER s = s_sender.load();
    return s ? s(msg) : -1;
}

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
    s_power = power;
    return 0;
}

int kora_z3_set_ncp_mac(const char *mac) { return mac && strlen(mac) == 16 ? 0 : -2; }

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
