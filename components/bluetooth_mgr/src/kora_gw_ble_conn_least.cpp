// Least form of the connection scheduler's operations that the adapter and the link status call,
// until it stands: failures recorded on the entry, disconnects and lists handed to the central.
#include <atomic>
#include <string.h>

#include "ble_master.h"
#include "kora_gw_ble_priv.h"
#include "pal_log.h"

static std::atomic<int> s_hold;

int kora_ble_dev_conn_fail_report(const ble_dev_node *dev, int32_t state)
{
    if (!dev)
        return -2;
    kora_ble_conn_update_stat(dev->id, state);
    ble_dev_node b = *dev;
    b.conn_fail = 1;
    return kora_ble_dev_op(BLE_DEV_OP_FAIL, dev->id, &b);
}

int kora_ble_dev_disconnect(const ble_dev_node *dev)
{
    if (!dev) {
        PR_ERR("%s null", "p_dev");
        return -2;
    }
    return kora_ble_master_dev_disconnect(dev->si.mac, nullptr, nullptr);
}

static int each(int count, char **ids, int (*fn)(const ble_dev_node *))
{
    if (count < 0 || (count && !ids))
        return -2;
    for (int i = 0; i < count; i++) {
        ble_dev_node d;
        if (ids[i] && kora_ble_dev_get_by_id(ids[i], &d) == 0)
            fn(&d);
    }
    return 0;
}

static int link_req(const ble_dev_node *d) { return kora_ble_dev_link_req(d, 0); }

int kora_ble_dev_batch_connect(int count, char **ids) { return each(count, ids, link_req); }
int kora_ble_dev_batch_disconnect(int count, char **ids) { return each(count, ids, kora_ble_dev_disconnect); }

int kora_ble_conn_hold_set(int mode)
{
    if (mode == 1)
        s_hold = 1;
    return 0;
}
