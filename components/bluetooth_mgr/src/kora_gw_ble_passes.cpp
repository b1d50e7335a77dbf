// Least forms of the BLE modules that the start brings up and the manager loop drives (connection
// scheduler, transmit queue, advertising cache passes, roaming, weather) until they stand: each
// start succeeds, each pass does nothing; a link request connects at once; the device list's join
// permit is kept.
#include <atomic>
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "pal_log.h"

static std::atomic<int> s_dev_join_permit;
static std::atomic<int> s_conn_mgr_inited;

int __kora_ble_conn_mgr_init(void)
{
    s_conn_mgr_inited = 1;
    return 0;
}

int kora_ble_cmd_mgmt_start(void) { return 0; }
int kora_ble_adv_init(void) { return 0; }

void kora_ble_conn_sched_proc(void) {}
void kora_ble_scan_timeout_proc(void) {}
void kora_ble_tx_proc(void) {}
void kora_ble_adv_age_proc(void) {}
void kora_ble_adv_add_from_cache(void) {}
void kora_ble_adv_scan_reopen(void) {}
void kora_ble_adv_join_cnt_clear(void) {}

static int all_ffff(const uint16_t h[8])
{
    for (int i = 0; i < 8; i++)
        if (h[i] != 0xFFFF)
            return 0;
    return 1;
}

static int zero16(const uint8_t *k)
{
    static const uint8_t z[16] = {0};
    return memcmp(k, z, 16) == 0;
}

// A listed device that is neither connected nor connecting, not roaming, and bound or with its
// connect key known is handed to the central; nothing else is done.
int kora_ble_dev_link_req(const struct ble_dev_node *dev, int)
{
    if (!dev)
        return -2;
    bool keys = dev->si.bond || !zero16(dev->si.conn_key);
    if (dev->conn_stat != BLE_CONN_UNCONNECT || !keys || dev->roaming || kora_ble_master_dev_exist(dev->si.mac) == 1)
        return 0;
    kora_ble_conn_update_stat(dev->id, BLE_CONN_CONNECTING);
    int r = kora_ble_master_dev_add(dev->si.mac, &dev->si, (uint32_t)dev->mesh_node,
                                    all_ffff(dev->handles) ? nullptr : dev->handles);
    if (r != 0) {
        PR_ERR(MAC_FMT "ret:%d", MAC_ARGS(dev->si.mac), r);
        kora_ble_conn_update_stat(dev->id, BLE_CONN_UNCONNECT);
    }
    return r;
}

void kora_ble_dev_join_permit_set(int permit) { s_dev_join_permit = permit ? 1 : 0; }
int kora_ble_dev_join_permit_get(void) { return s_dev_join_permit; }
