// Data-point report helpers of the Zigbee codecs, the invalid-device list, the network-ready flag.
#include "kora_z3_dp_report.h"

#include "kora_z3_core.h"
#include "kora_z3_msg.h"
#include "kora_z3_svc.h"

#include "kora_iot_com_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "upload_notification.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_mu;
z3_dp_report_hooks s_hooks = {};
std::atomic<uint32_t> s_first_dp{0};

z3_dp_report_hooks hooks()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_hooks;
}

} // namespace

void kora_z3_dp_report_set_hooks(const z3_dp_report_hooks *h)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (h)
        s_hooks = *h;
    else
        memset(&s_hooks, 0, sizeof s_hooks);
}

void kora_z3_first_dp_report_set(uint32_t flag) { s_first_dp = flag; }
uint32_t kora_z3_first_dp_report_get(void) { return s_first_dp.load(); }

int kora_z3_dev_dp_report(const char *dev_id, const obj_dp_data *dps, int count, int kind)
{
    if (!dev_id || !dps || count <= 0)
        return -2;
    z3_app_report_hooks app = kora_z3_app_report_hooks_get();
    if (app.dp)
        app.dp(dev_id, dps, (uint32_t)count, (uint8_t)kind);
    z3_dp_report_hooks h = hooks();
    if (h.bridge_dp_report)
        h.bridge_dp_report(dev_id, dps, count);
    if (h.lc_dp_report)
        h.lc_dp_report(dev_id, dps, count);
    bool first = s_first_dp.exchange(0) != 0;
    if (first && h.filter_link_active && h.filter_link_active(dev_id)) {
        PR_NOTICE("%s filter link first dp report.", dev_id);
        return dev_report_dp_json_async_force(dev_id, dps, (uint32_t)count);
    }
    if (kind == 1)
        return dev_report_dp_json_async_tp2(dev_id, dps, (uint32_t)count);
    if (kind == 2)
        return dev_report_dp_json_async_force(dev_id, dps, (uint32_t)count);
    return dev_report_dp_json_async(dev_id, dps, (uint32_t)count);
}

int kora_z3_dev_dp_report_sync(const char *dev_id, uint8_t dpid, const void *data, int len, int timeout)
{
    if (!dev_id || (!data && len) || len < 0)
        return -2;
    z3_app_report_hooks app = kora_z3_app_report_hooks_get();
    if (app.raw)
        app.raw(dev_id, dpid, (const uint8_t *)data, (uint32_t)len);
    z3_dp_report_hooks h = hooks();
    if (h.lc_raw_dp_report)
        h.lc_raw_dp_report(dev_id, dpid, data, len);
    return dev_report_dp_raw_sync(dev_id, dpid, (const uint8_t *)data, (uint32_t)len, (uint32_t)timeout, 1);
}

int invalid_dev_list_init(z3_invalid_dev **head)
{
    if (!head)
        return -2;
    z3_invalid_dev *h = (z3_invalid_dev *)pal_calloc(1, sizeof *h);
    if (!h) {
        PR_ERR("Malloc failed");
        return -1;
    }
    *head = h;
    return 0;
}

int invalid_dev_list_add(z3_invalid_dev *head, const char *dev_id)
{
    if (!head || !dev_id)
        return -2;
    z3_invalid_dev *n = (z3_invalid_dev *)pal_calloc(1, sizeof *n);
    if (!n) {
        PR_ERR("Malloc failed");
        return -3;
    }
    strncpy(n->dev_id, dev_id, sizeof n->dev_id - 1);
    n->next = head->next;
    head->next = n;
    return 0;
}

int invalid_dev_list_clear(z3_invalid_dev *head)
{
    if (!head)
        return -2;
    while (head->next) {
        z3_invalid_dev *n = head->next;
        head->next = n->next;
        kora_z3_dev_del(n->dev_id, 0);
        pal_free(n);
    }
    return 0;
}
