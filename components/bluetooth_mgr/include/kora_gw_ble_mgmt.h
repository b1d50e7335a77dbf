// BLE sub-device management of the Bluetooth gateway: the device list, the owner's side of the
// BLE central's links (pre-bind keys, link status, versions, handles, keys), the BLE switches and
// the start that hands the central its callbacks and services.
#pragma once

#include <stdint.h>

#include "ble_master_owner.h"
#include "ble_master_scan.h"
#include "kora_bt_gw_svc.h"
#include "kora_gw_ble_join.h"

#define KORA_BLE_DEV_MAX 100

// Connection states of a device entry.
enum {
    BLE_CONN_UNCONNECT = 0,
    BLE_CONN_WAITING = 1,
    BLE_CONN_CONNECTING = 2,
    BLE_CONN_CONNECTED = 3,
    BLE_CONN_DISCONNING = 4,
    BLE_CONN_NONE = 5, // keep the state, refresh stat_time
};

// One device the gateway knows. Callers always work on copies; single fields go back through the
// setters below.
typedef struct ble_dev_node {
    char id[26];              // device id text (a scanned device: its advertised uuid)
    uint16_t handles[8];      // GATT handle table; all 0xFFFF while not learnt
    int32_t conn_stat;
    int32_t known;            // connected once, or loaded from the bound sub-devices
    ble_master_scan_info si;  // the device's scan record and keys, handed to the central at connect
    uint8_t low_power;
    uint8_t bt_cap[3];        // Bluetooth capability from the link report
    uint32_t fw_ver;          // firmware version from the link report
    int32_t presence;         // 0 absent, 1 seen by advertising, 2 connected
    uint32_t stat_time;       // s of the last connection-state change
    uint32_t scan_time;       // s of the last advertisement
    int8_t rssi;
    uint32_t rssi_cnt;        // RSSI samples taken
    int8_t rssi_ring[5];      // the last five samples: sample n in slot n mod 5
    int32_t conn_fail;        // 1 after a failed connection attempt (retry pending)
    uint8_t retry;            // retries since the last failure; 2 stops retrying
    uint8_t reserved[4];      // written back with conn_fail and retry
    uint8_t discovered;       // seen by a scan since the last scan time-out
    int32_t upgrade;          // marked for a firmware upgrade
    uint32_t counter;         // incremented by BLE sub-device management
    uint8_t key_ready;        // the authentication key has been fetched
    uint8_t long_conn;        // a long-connection device (bit 13 of its record's uddd2)
    uint32_t online_rpt_time; // s of a roaming device's last online report
    int32_t sw_ver;
    uint8_t ver[3];
    int32_t mesh_node;
    int32_t handle_class;     // 1: the handle table is of class 2 (proxy link)
    int32_t keep_seen;
    uint8_t secure_auth_key[16];
    uint8_t key_word[4];      // stored with the login key (the cloud's sign)
    uint32_t seq_num;         // last accepted broadcast frame counter, 0xFFFFFFFF none yet
    uint8_t roaming;
    struct ble_dev_node *next;
} ble_dev_node;

// Operations of the dispatcher kora_ble_dev_op on the entry of an id.
enum {
    BLE_DEV_OP_GET = 0,
    BLE_DEV_OP_SET = 1,
    BLE_DEV_OP_DEL = 2,
    BLE_DEV_OP_SCAN_SEEN = 32,
    BLE_DEV_OP_SCAN_INFO = 33,
    BLE_DEV_OP_STAT = 34,
    BLE_DEV_OP_FAIL = 35,
    BLE_DEV_OP_COUNTER = 36,
    BLE_DEV_OP_SEQ = 37,
    BLE_DEV_OP_ONLINE_RPT = 38,
    BLE_DEV_OP_SECURE_KEY = 39,
};

// Per-state counts of one pass over the list.
typedef struct {
    uint8_t connected, connecting, unbound_no_key, disconnecting, waiting, short_conn, bound_connecting, total;
} ble_dev_count_s;

// The event data of "ble.conn.st".
typedef struct {
    const struct ble_dev_node *dev;
    int32_t stat;
} ble_conn_st_evt;

// The BLE side's stack: the connection manager and scan parameters set up, then the abstraction
// layer's BLE init with this module's event handler (mode: its role word).
int kora_gw_ble_init(uint32_t mode);
// One complete sighting (advertisement and scan response joined) from the advertising cache:
// data points of a listed device passed on, then the scan path, then a link request when due.
void kora_gw_ble_adv_proc(uint8_t addr_type, const uint8_t mac[6], int8_t rssi, const uint8_t *data, uint8_t len);
// A device's connect key and IV (from the cloud's authentication key and random) and, for the
// secure procedure, its second connect key (null keeps it), kept with its entry.
int kora_ble_dev_conn_keys_set(const char *id, const uint8_t key[16], const uint8_t iv[16], const uint8_t *key11);

// Start-up: the list (max_count simultaneous links, scan time-out 5..180 s), then the central.
int kora_ble_dev_mgmt_init(uint8_t max_count, uint8_t scan_to_tm);
int kora_gw_ble_start(uint8_t max_link, uint8_t scan_to_tm);
int kora_gw_ble_conn_timeout_set(uint8_t sec);
// Tests: every entry, switch and queued job dropped; the central's tables cleared.
void kora_gw_ble_reset(void);

// Device list. Lookups copy the whole entry out: 0, -2 null argument, -6 absent.
const char *kora_ble_conn_stat_name(int32_t st);
int kora_ble_list_add(ble_dev_node *dev); // the list owns dev from then on, also on failure
int kora_ble_dev_get_by_id(const char *id, ble_dev_node *out);
int kora_ble_dev_node_get_by_mac(const uint8_t mac[6], ble_dev_node *out);
int kora_ble_dev_del_by_id(const char *id);
int kora_ble_dev_count_all(void);
int kora_ble_conn_update_stat(const char *id, int32_t st);
int kora_ble_dev_seq_num_set(const char *id, uint32_t n);
int kora_ble_dev_seq_num_get(const char *id, uint32_t *n);
// The dispatcher: buf is the caller's entry (in or out); -2 null id or buf (op 2 needs none), -6
// absent, -2 unknown op.
int kora_ble_dev_op(int op, const char *id, ble_dev_node *buf);
// The whole id (up to 25 characters) of the MAC's entry into out (26 bytes): 0, -2, -6.
int kora_ble_dev_id_get_by_mac(const uint8_t mac[6], char *out);
int kora_ble_dev_count(ble_dev_count_s *out);
int kora_ble_dev_conn_busy(void);
// Presence 0 absent, 1 advertising, 2 connected; the online value reported for the id.
int kora_ble_dev_presence_set_by_mac(const uint8_t mac[6], int32_t presence, int online);
int kora_ble_dev_scan_online(const ble_dev_node *copy);
int kora_ble_dev_handle_reset(const char *id);
int kora_ble_discover_update_stat(const char *id, uint8_t v);
int kora_ble_dev_retry_stop(const char *id);
int kora_ble_dev_counter_inc(const char *id);
int kora_ble_dev_list_disconn_mark(const char *id);
// A bound sub-device record into the list (roaming: followed by scanning only).
int kora_ble_dev_list_add_from_ddi(const kora_bt_subdev_info *rec, int roaming);
int kora_ble_dev_seq_num_is_new(const char *id, uint32_t n);
int kora_ble_dev_keep_seen_set(const char *id, int32_t v);
int kora_ble_dev_handle_set_by_mac(const uint8_t mac[6], const uint16_t handles[8], int32_t class2);
int kora_ble_dev_version_set_by_mac(const uint8_t mac[6], int32_t sw_ver, const uint8_t ver[3]);
int kora_ble_dev_link_info_set_by_mac(const uint8_t mac[6], const char pid[8], const uint8_t bt_cap[3],
                                      uint32_t fw_ver, const uint8_t mcu_ver[3]);
int kora_ble_dev_secure_key_set_by_mac(const uint8_t mac[6], const uint8_t key[16]);
// The cloud's keys of a device waiting to be bound: key and key2 texts of 16 characters (without
// key2 only the first 6 of key count), the 4-byte key word, the device id; handed to the central.
int kora_ble_dev_login_key_set(const char *id, const char *key, const char *key2, const uint8_t word[4],
                               const char *v_id);
// A device seen by the scan path: a new entry, or the scan record of a known one renewed with its
// stored keys kept. 0, -1 list full, -3 memory.
int kora_ble_dev_scan_update(const ble_master_scan_info *si, int8_t rssi);
// An unbound device found while joining is permitted: its entry with the cloud's authentication
// key, then a link request. 0, -1 too many unbound devices, -3, or the key fetch's code.
int kora_ble_dev_add_from_scan(const ble_master_scan_info *si);
// The bound BLE sub-devices (type 1, sub-type 1 or 4) into the list, once.
int kora_ble_dev_list_load(void);

// Switches read by the central and the scan path.
int kora_gw_ble_secure_add_evt_cb(void *data); // "gw.add.subdev": the cloud's add command (cJSON root)
int kora_gw_ble_safe_v2_flag(void);
void kora_gw_ble_scan_debug_set(uint8_t enable, const char *mac_text);
int kora_gw_ble_scan_debug_get(void);
// The beacon key held in memory only (tests and the engineering tools); null: not loaded.
void kora_gw_ble_beacon_key_set(const uint8_t key[16]);

// The owner's queue thread: fn(arg) runs there in posting order. 0, or -3 when memory is short.
int kora_gw_ble_queue_post(void (*fn)(void *arg), void *arg);
// Tests: no thread; kora_gw_ble_queue_drain runs what is queued (and what that queues) in the
// caller's thread and returns the number of jobs run.
void kora_gw_ble_queue_manual(int on);
int kora_gw_ble_queue_drain(void);

// The owner's callbacks given to the central (slots 0 to 8).
int kora_gw_ble_prebind_req_cb(const uint8_t mac[6], const uint8_t *info);
void kora_gw_ble_cmd_recv_cb(const uint8_t mac[6], uint16_t cmd, uint32_t seq, uint32_t ack, const uint8_t *data,
                             uint32_t len);
void kora_gw_ble_status_report_cb(const uint8_t mac[6], uint32_t code, uint32_t param, const void *info);
void kora_gw_ble_adv_dp_report(const ble_gw_dev_entry *entry, const uint8_t *dp, uint8_t len, uint8_t ext);
void kora_ble_dev_line_off(uint32_t ability);
void kora_gw_ble_version_update_cb(const uint8_t mac[6], uint32_t version, const uint8_t mcu[3]);
void kora_gw_ble_category_update_cb(const uint8_t mac[6], uint16_t category, uint16_t ext);
void kora_gw_ble_handle_set_cb(const uint8_t mac[6], const uint16_t handles[8], uint32_t link_kind);
void kora_gw_ble_link_key_cb(const uint8_t mac[6], const uint8_t key[16]);

// What the application above takes from the BLE side: commands received on a link and data points
// of advertisements (the entry's device id).
typedef struct {
    void (*cmd_recv)(const char *id, uint16_t cmd, uint32_t seq, const uint8_t *data, uint32_t len);
    void (*adv_dp)(const char *id, const uint8_t *dp, uint8_t len, uint8_t ext);
} kora_gw_ble_app_cbs;
void kora_gw_ble_app_cbs_set(const kora_gw_ble_app_cbs *cbs);
