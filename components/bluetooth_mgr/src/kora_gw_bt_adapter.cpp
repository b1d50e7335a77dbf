// The adapter registry: one record of operations per BT type, registered by each side at its
// start and found by the public Bluetooth operations. Records are never removed or changed, so a
// pointer to a registered record stays valid.
#include <atomic>
#include <mutex>
#include <string.h>

#include "kora_gw_bt_comm.h"
#include "pal_log.h"
#include "subdev_sdk_api.h"

static std::mutex s_mu;
static bt_adapter s_tbl[BT_ADAPTER_MAX];
static std::atomic<uint8_t> s_cnt;
static std::atomic<int> s_enable;

int kora_gw_bt_adapter_register(const bt_adapter *a)
{
    if (!a) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    uint8_t n = s_cnt;
    if (n >= BT_ADAPTER_MAX) {
        PR_ERR("cannot register cbs. reach max %d", n);
        return -2;
    }
    s_tbl[n] = *a;
    s_cnt = (uint8_t)(n + 1); // published after the copy: readers see whole records only
    PR_DEBUG("bt type: %d count: %d", (int)a->bt_type, n + 1);
    return 0;
}

const bt_adapter *kora_gw_bt_adapter_get(int32_t bt_type)
{
    if (!s_enable) {
        PR_INFO("kora bt adapter disable!");
        return nullptr;
    }
    uint8_t n = s_cnt;
    for (uint8_t i = 0; i < n; i++)
        if (s_tbl[i].bt_type == bt_type)
            return &s_tbl[i];
    PR_TRACE("not found bt type: %d info", (int)bt_type);
    return nullptr;
}

const bt_adapter *kora_gw_bt_adapter_table_get(uint8_t *count)
{
    if (count)
        *count = s_cnt;
    return s_tbl;
}

void kora_gw_bt_adapter_enable_set(int enable) { s_enable = enable; }
int kora_gw_bt_adapter_enable_get(void) { return s_enable; }

int32_t kora_gw_bt_type_of(uint8_t tp, uint8_t sub_tp)
{
    static const int32_t by_sub[] = {BT_TYPE_MESH, BT_TYPE_BLE, BT_TYPE_BEACON, BT_TYPE_BEACON_V2, BT_TYPE_ROAM};
    if (tp != 1 || sub_tp >= sizeof(by_sub) / sizeof(by_sub[0]))
        return BT_TYPE_NONE;
    return by_sub[sub_tp];
}

int32_t kora_gw_bt_dev_type_get(const char *dev_id)
{
    if (!dev_id)
        return BT_TYPE_NONE;
    subdev_dev_if *d = kora_iot_get_dev_if(dev_id);
    if (!d) {
        PR_ERR("not found dev:%s", dev_id);
        return BT_TYPE_NONE;
    }
    uint8_t tp = d->tp, sub_tp = d->sub_tp;
    PR_TRACE("id: %s tp:%d sub_tp: %d", dev_id, tp, sub_tp);
    int32_t t = kora_gw_bt_type_of(tp, sub_tp);
    if (tp == 1 && t == BT_TYPE_NONE)
        PR_WARN("id: %s, not support sub_tp: %d", dev_id, sub_tp);
    return t;
}

void kora_gw_bt_adapter_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(s_tbl, 0, sizeof(s_tbl));
    s_cnt = 0;
    s_enable = 0;
    gs_bt_config z = {0, 0};
    kora_gw_bt_config_set(&z);
}
