// Start of the BLE host on the NCP's serial line, and its upward event reports.
#include "ble_host_core_calls.h"
#include "kora_ble_host.h"
#include "kora_ble_mid.h"
#include "pal_log.h"

#include <atomic>

namespace {
std::atomic<bool> s_port_ready{false};
} // namespace

int kora_ble_host_port_init(const char *dev)
{
    PR_INFO("ble host port init.");
    if (s_port_ready.load()) {
        PR_ERR("port init is already init!");
        return -1;
    }
    mesh_gw_core_start(dev);
    int rc = kora_ble_up_mid_init();
    if (rc != 0)
        PR_ERR("kora_bt_up_mid_init is error.");
    s_port_ready = true;
    return rc;
}

namespace {
int event_dev_add(void *data)
{
    if (!data)
        return -2;
    PR_INFO("__event_dev_add permit:%d", *(int *)data);
    return 0;
}
} // namespace

int kora_ble_host_event_enable(void)
{
    cmd_host_event_report_enable(0);
    return kora_ble_host_hook_event_subscribe("stat.permit", "kora_ble_host", event_dev_add, 0);
}

void kora_ble_host_port_reset(void)
{
    s_port_ready = false;
}
