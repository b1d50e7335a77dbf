// The BLE central: per-device link nodes with their security records, the operations the owner
// calls, and the requests the link state machine sends itself.
#pragma once

#include <stdint.h>

#include "ble_master_cbs.h"
#include "ble_master_scan.h"
#include "ble_master_sec.h"
#include "kora_bt_gw_svc.h"
#include "pal_ble.h"
#include "qx_blep.h"

#define BLE_MASTER_EVT_SESSION_NEW 0x1000
#define BLE_MASTER_EVT_DISCONNECTED 0x1002
#define BLE_MASTER_EVT_CONNECTED 0x1004
#define BLE_MASTER_EVT_SESSION_OPEN 0x1006
#define BLE_MASTER_EVT_CONN_FAILED 0x100B

#define BLE_MASTER_ERR_ADVC_ENC (-12549)
#define BLE_MASTER_ERR_LOGIN_KEY (-12550)
#define BLE_MASTER_ERR_PAIR (-12551)
#define BLE_MASTER_ERR_TIMEOUT (-12552)
#define BLE_MASTER_ERR_SEND (-12553)

#define BLE_MASTER_NO_HANDLE 0xFFFFFFFFu
#define BLE_MASTER_REQ_BUF 256

typedef enum {
    BLE_LINK_INIT,
    BLE_LINK_START,
    BLE_LINK_WAIT_CONNECT,
    BLE_LINK_GET_INFO,
    BLE_LINK_WAIT_GET_INFO,
    BLE_LINK_GET_LOGIN_KEY,
    BLE_LINK_BIND_WAIT,
    BLE_LINK_PAIR,
    BLE_LINK_WAIT_PAIR,
    BLE_LINK_SESSION_OPEN,
    BLE_LINK_MESH_FW_VER,
    BLE_LINK_WAIT_CLOSE,
    BLE_LINK_MESH_VER_WAIT,
    BLE_LINK_CONN_WAIT_COMM,
} ble_master_link_state;

typedef struct ble_link_node {
    ble_node_sec *sec;
    qx_blep_rx_buf *rx_buf;
    uint8_t *rx_plain;
    qx_blep_subpkg rx_pkt;
    uint32_t rx_plain_len;
    uint32_t tx_seq;
    uint8_t bound;
    uint8_t mac[6];
    uint32_t addr_type;
    uint32_t conn_handle;
    uint16_t char_handles[8];
    uint8_t ble_ver;
    uint32_t link_kind;
    uint8_t advc_enc;
    uint32_t advc_enc_stat;
    uint32_t advc_job;       // token of the handshake's cloud call under way, 0 when none
    uint8_t en_beacon_key;
    uint32_t stat;
    uint64_t stat_time;      // ms on the gateway layer's monotonic clock
    uint32_t mtu_wait_since; // s on the same clock; 0 while not waiting
    uint16_t mtu_size;
    uint32_t mesh_node;
    uint8_t local_disc;
    uint8_t safe_enc;
    uint8_t safe_enc_use;
    struct ble_link_node *link;
} ble_link_node;

typedef void (*ble_master_disc_done)(void *ctx, int result);

int kora_ble_master_start(const ble_master_cbs *p_cbs);
int kora_ble_master_max_link_set(uint8_t n);
int kora_ble_master_conn_timeout_set(uint8_t sec);
int kora_ble_master_dev_add(const uint8_t mac[6], const ble_master_scan_info *si, uint32_t mesh_node,
                            const uint16_t handles[8]);
int kora_ble_master_login_key_set(const uint8_t mac[6], const uint8_t login_key[16], const uint8_t *second_key,
                                  const uint8_t *sign4, const char *id);
int kora_ble_master_dev_disconnect(const uint8_t mac[6], void *ctx, ble_master_disc_done done);
int kora_ble_master_dev_del(const uint8_t mac[6]);
int kora_ble_master_node_get(const uint8_t mac[6], ble_link_node **out);
int kora_ble_master_node_get_by_handle(uint16_t handle, ble_link_node **out);
int kora_ble_master_node_copy(const uint8_t mac[6], ble_link_node *out);
int kora_ble_master_node_copy_by_handle(uint16_t handle, ble_link_node *out);
int kora_ble_master_mac_get_by_handle(uint16_t handle, uint8_t mac[6]);
int kora_ble_master_dev_exist(const uint8_t mac[6]);
int kora_ble_master_connecting(void);
int kora_ble_master_wait_connect(void);
int kora_ble_master_dev_info_get(const uint8_t mac[6], ble_master_scan_info *out);
const char *kora_ble_master_stat_str(uint32_t stat);
void kora_ble_master_cloud_stat_set(int32_t up);
int kora_ble_master_mtu_set(uint16_t conn_handle, uint16_t mtu);
// Fetches the device's cloud keys (secKey, localKey, sign) into its security record.
int kora_ble_master_sec_key_get(ble_link_node *node);
// 1 when any of the 16 key bytes is set (a random key may well begin with a zero byte), else 0.
int ble_master_key16_set(const uint8_t *k);

// Link services: a proxy value to a device reached through a proxy link; every link dropped at
// once (the adapter lost all connections); the bound sub-device record of a MAC (0 or -6).
int kora_ble_master_proxy_set(const uint8_t mac[6], uint16_t value);
void kora_ble_master_clear_all(uint16_t reason);
int kora_ble_master_bound_dev_find(const uint8_t mac[6], kora_bt_subdev_info *out);

// Radio events from the owner: type 0 connect result, 1 disconnection, 3 service discovery.
int kora_ble_master_gatt_event_handle(const pal_ble_peer *ev, uint32_t type, int32_t result, uint16_t cause);
int kora_ble_master_read_rsp_handle(uint16_t conn_handle, uint16_t char_handle, const uint8_t *value, uint32_t len);

// Device record of a session event (20 bytes).
typedef struct {
    uint8_t pid[8];
    uint8_t extra_ver[3];
    uint8_t zero1;
    uint32_t soft_ver;
    uint8_t mcu_ver[3];
    uint8_t zero2;
} ble_master_dev_evt_info;

// A notification: its connection and characteristic handles.
typedef struct {
    uint16_t conn_handle;
    uint16_t char_handle;
} ble_master_rx_evt;

typedef void (*ble_master_send_hook)(void *ctx, const uint8_t mac[6], uint16_t cmd, uint32_t seq);

int kora_ble_send_data(const ble_link_node *node, const uint8_t *frame, int32_t len, uint16_t pkt_size);
int kora_ble_master_data_send(const uint8_t mac[6], uint32_t ack, uint16_t cmd, const uint8_t *data, uint32_t len,
                              void *ctx);
void kora_ble_master_send_hook_set(ble_master_send_hook hook);
int kora_master_dev_info_set(const uint8_t mac[6]);
int kora_ble_master_rx_handle(const ble_master_rx_evt *evt, const uint8_t *data, uint32_t len);

// Inside the central.
void ble_master_lock(void);
void ble_master_unlock(void);
void ble_master_stat_set(ble_link_node *node, uint32_t stat); // caller holds the lock
int ble_master_info_req_build(ble_link_node *node, uint8_t *buf, uint32_t len);
int ble_master_pair_req_build(ble_link_node *node, uint8_t *buf, uint32_t len);
int ble_master_disconn_req(const ble_link_node *copy);
ble_link_node *ble_master_head(void);      // caller holds the lock
uint8_t ble_master_conn_timeout_get(void); // caller holds the lock

// The worker "ble_master": connect starter, state processor and once-a-second time-out sweep,
// passes at least 15 ms apart. The thread is made once; ble_master_task_cycle is one round of the
// three steps. Between rounds it waits: ble_master_task_idle_ms gives the milliseconds until the
// next round has something to do (BLE_MASTER_IDLE_NONE: only a link's change ends the wait), and
// ble_master_task_wake ends the wait (every state change calls it; a test that moves the clock
// calls it too).
#define BLE_MASTER_IDLE_NONE 0xFFFFFFFFu
int ble_master_task_start(void);
void ble_master_task(void *arg);
void ble_master_task_cycle(void);
uint32_t ble_master_task_idle_ms(void);
void ble_master_task_wake(void);
// One wait of the worker: 1 when the wake-up ended it (or nothing was to wait for), 0 at its
// time-out.
int ble_master_task_wait(void);
void ble_master_conn_fail(const ble_link_node *copy, int code);
int ble_master_fw_rev_read(const ble_link_node *copy);
int ble_master_stat_expired(const ble_link_node *node, uint32_t ms);
// One step of the advanced-encryption handshake into buf (in: its size, out: the message length).
int kora_ble_master_advc_enc_proc(ble_link_node *node, uint8_t *buf, uint32_t *len);
// Tests: no worker thread; they run ble_master_task_cycle themselves.
void ble_master_task_manual(int on);

// Tests: drop every node without events and forget the limits.
void ble_master_reset(void);
int32_t ble_master_cloud_stat_get(void);
