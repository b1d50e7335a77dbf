// Least form of the transmit queue until it stands: a command to a connected device goes out at
// once (its completion called after a good send), anything else is refused; nothing is queued.
#include <string.h>

#include "ble_master.h"
#include "kora_gw_ble_priv.h"
#include "pal_log.h"

int kora_ble_cmd_send(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len, KORA_BLE_TX_DONE_CB done_cb,
                      void *done_arg)
{
    if (!id) {
        PR_ERR("%s null", "id");
        return -2;
    }
    ble_dev_node d;
    int r = kora_ble_dev_get_by_id(id, &d);
    if (r != 0) {
        PR_ERR("get dev: %s error: %d", id, r);
        return r;
    }
    if (d.conn_stat != BLE_CONN_CONNECTED)
        return -1;
    r = kora_ble_master_data_send(d.si.mac, 0, cmd, data, len, nullptr) < 0 ? -1 : 0;
    memset(&d, 0, sizeof(d));
    if (r == 0 && done_cb)
        done_cb(0, done_arg);
    return r;
}

int kora_ble_tx_ack_send(const char *id, const uint8_t mac[6], uint32_t ack_sn, uint16_t cmd, const uint8_t *data,
                         uint32_t len)
{
    (void)mac;
    ble_dev_node d;
    int r = kora_ble_dev_get_by_id(id, &d);
    if (r != 0) {
        PR_ERR("get dev: %s error: %d", id ? id : "", r);
        return r;
    }
    r = kora_ble_master_data_send(d.si.mac, ack_sn, cmd, data, len, nullptr) < 0 ? -1 : 0;
    memset(&d, 0, sizeof(d));
    return r;
}

int kora_ble_tx_pack_clean(const char *id) { return id ? 0 : -2; }
