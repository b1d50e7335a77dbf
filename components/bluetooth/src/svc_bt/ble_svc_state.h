// State of the gateway's BLE service shared by its layers: identity and key material, the
// connection state, the sequence counters and the pair rand. One process-wide record.
#pragma once

#include "ble_key.h"
#include "kora_hal_bt.h"

#include <atomic>
#include <stdint.h>

// Connection states.
enum {
    BLE_CONN_UNBOUND_IDLE = 0,  // not bound, not connected
    BLE_CONN_UNBOUND_CONN = 1,  // not bound, connected, not yet paired
    BLE_CONN_BOUND_IDLE = 2,    // bound, not connected
    BLE_CONN_READY = 3,         // connected and usable (bound, or paired by PAIR_REQ)
    BLE_CONN_NONE = 4,          // no connection seen since start
};

// Hooks to the parts of the service around the frame layer (port, monitors); an empty one does
// nothing.
typedef struct {
    void (*disconnect)(void);         // drop the connected phone
    void (*conn_monitor_stop)(void);  // the 30-second pairing monitor
    void (*netstat_force)(void);      // the next monitor tick sends the network status
    int (*net_stat)(void);            // 0 no link up, 1 link up without cloud, 2 cloud connected
    int (*active_stat)(void);         // the gateway's activation state
    // The port's advertising: start, stop, and stop-set-start with new payloads.
    int (*adv_start)(void);
    int (*adv_stop)(void);
    int (*adv_update)(const kora_hal_bt_data *adv, const kora_hal_bt_data *rsp);
} ble_svc_ops;

typedef struct {
    uint8_t dev_id[16];
    uint8_t auth_key[BLE_AUTH_KEY_LEN];
    uint8_t login_key[BLE_RAND_LEN];
    uint8_t user_rand[BLE_RAND_LEN]; // nothing sets it; stays zero
    uint8_t pair_rand[BLE_RAND_LEN];
    std::atomic<uint8_t> pair_rand_valid;
    std::atomic<uint8_t> bound_flag;
    std::atomic<int> conn_stat;
    std::atomic<uint32_t> tx_sn;
    std::atomic<uint32_t> last_rx_sn;
    uint32_t ver_a, ver_b; // version words; nothing sets them
    uint8_t ext_field[22]; // the 22-byte field of the device-information answer; nothing sets it
    // Advertised identity and the two payloads.
    char name[16];
    uint32_t pid_type;
    uint8_t pid_len;
    uint8_t pid[16];
    uint8_t uuid_len; // 20 when the device id packs a 20-character uuid, else 16
    uint8_t adv[31];
    uint8_t adv_len;
    uint8_t rsp[31];
    uint8_t rsp_len;
    // The user configuration of the advertising policy: set, its keep-advertising and
    // time-stamped-reports bytes.
    std::atomic<uint8_t> user_cfg_set;
    std::atomic<uint8_t> keep_adv;
    std::atomic<uint8_t> ts_report;
    // Set once the service has started its port the first time.
    std::atomic<int> conf_inited;
    ble_svc_ops ops;
} ble_conf_param;

ble_conf_param *ble_conf_get(void);
ble_key_src ble_conf_key_src(void);

void ble_sn_reset(void);
void ble_pair_rand_clear(void);
