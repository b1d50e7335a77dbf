// BLE host over the Bluetooth NCP: the kit's user-message requests, NCP maintenance (version,
// resets, firmware update and its image files), the probe, the hard reset and the two start-up
// sequences run after the NCP's boot events. Every command takes the BGAPI mutex, sends through the
// BGLib transport and returns the response's result (BGLIB_RESULT_NO_RESPONSE when none came).
#pragma once

#include "bglib.h"

#include <stddef.h>
#include <stdint.h>

#define KORA_BLE_VERSION_LEN 16

// User messages (class 0xFF command 0x00): the request's first byte.
#define BLE_USER_VERSION 0xA0
#define BLE_USER_RESET 0xA2
#define BLE_USER_ADV_FILTER 0xA3
#define BLE_USER_RSSI_FILTER 0xA4
#define BLE_USER_BROADCAST_FILTER 0xA5
#define BLE_USER_NCP_RESET_SET 0xA6

// The NCP image files below the configured folders.
#define BLE_NCP_IMAGE_NEW "ble-ota-files/BleNcpUpgrade.gbl"
#define BLE_NCP_IMAGE_BAK "ble-ota-files/BleNcpUpgradeBak.gbl"
#define BLE_NCP_IMAGE_DIR "ble-ota-files"
// An image is sent only when non-empty, at most this long and starting with the GBL header tag.
#define BLE_NCP_IMAGE_MAX (1024 * 1024)
#define BLE_NCP_GBL_TAG 0x03A617EBu

// One BGAPI command under the mutex: header from class, id and payload length; returns the
// result. The response stays in bglib_rsp_buf() until the next command.
uint16_t kora_ble_host_cmd(uint8_t cls, uint8_t id, const void *payload, uint32_t len);

int kora_ble_host_user_msg_send(uint8_t len, const uint8_t *data, uint8_t *reply, uint8_t *reply_len);
void kora_ble_host_reset(uint8_t type);
int kora_ble_host_broadcast_filter_enable(uint8_t value);
int kora_ble_host_adv_filter_set(uint8_t value);
int kora_ble_host_rssi_filter_set(uint8_t value);
int kora_ble_host_ncp_reset_set(uint8_t value);

// Reads the version into ver (at least KORA_BLE_VERSION_LEN bytes) and keeps it: 0, or -1.
int kora_ble_host_ncp_version_read(char *ver);
int kora_ble_host_ncp_version_copy(char *buf, size_t size);
int kora_ble_host_version_newer(const char *a, const char *b);
void kora_ble_host_ncp_update(const char *new_ver);

int kora_ble_host_ncp_image_upload(int which);
int kora_ble_host_ncp_image_backup(void);
int kora_ble_host_ncp_upgrade_file_remove(int which);
int kora_ble_host_ncp_backup_exists(void);
int kora_ble_host_reboot_request(void);

int kora_ble_host_ncp_probe(const char *dev);
int kora_ble_host_port_init(const char *dev);
int kora_ble_host_event_enable(void);
void bglib_ncp_hard_reset(void);
uint16_t bglib_soft_timer_start(void);

int kora_gecko_cmd_init_app_boot(void);
int kora_gecko_cmd_init_mesh_prov(void);
int bglib_seq_iv_read(uint32_t *remaining);

// TX power by the gateway's country code ("US": 190, else 180).
uint16_t kora_ble_host_region_tx_power_set(void);
uint16_t kora_ble_host_region_adv_tx_power_set(void);

// A heap command message of the caller's, sent under the mutex and freed.
void bglib_msg_send_wait(bglib_msg *msg);
void bglib_msg_send_nowait(bglib_msg *msg);

// Back to the state of process start: tests.
void kora_ble_host_link_reset(void);
// Clears the started flag of kora_ble_host_port_init: tests.
void kora_ble_host_port_reset(void);

// ---- BLE operations over the NCP (advertising, scanning, connections, GATT) ----
// The command blocks the port posts (native layouts: they never leave the process).
typedef struct {
    uint8_t adv_type; // 1 connectable (only while not activated), 4 non-connectable
    uint8_t direct_addr[7];
    uint16_t interval_min;
    uint16_t interval_max;
    uint8_t channel_map;
} kora_ble_adv_block;
typedef struct {
    uint16_t len;
    uint8_t *data;
} kora_ble_data_rec;
typedef struct {
    kora_ble_data_rec adv;
    kora_ble_data_rec rsp;
} kora_ble_adv_data_block;
typedef struct {
    uint8_t addr_type; // 1 random
    uint8_t addr[6];   // most significant first
} kora_ble_addr_rec;
typedef struct {
    uint8_t extended;
    uint8_t active;
    uint8_t filter_dup;
    uint16_t interval;
    uint16_t window;
    uint16_t timeout;
    uint8_t channel_map;
} kora_ble_scan_rec;
typedef struct {
    uint16_t interval_min;
    uint16_t interval_max;
    uint16_t latency;
    uint16_t supervision_timeout;
    uint16_t conn_timeout;
} kora_ble_conn_rec;
typedef struct {
    kora_ble_addr_rec addr;
    kora_ble_scan_rec scan;
    kora_ble_conn_rec conn;
} kora_ble_connect_block;
typedef struct {
    uint16_t handle;
    uint16_t start; // characteristic for notify and write
    uint16_t end;
    uint16_t len;
    const uint8_t *data;
} kora_ble_gatt_block;

#define KORA_BLE_CONN_MAX 20
#define KORA_BLE_CONN_ALL 254
#define KORA_BLE_CONNECT_TIMEOUT_MS 10000
// The result the response buffer reads when a too-long payload was not sent.
#define BLE_RESULT_NOT_SENT_TOO_LONG 0x018A
#define BLE_SCAN_HOST 0x01
#define BLE_SCAN_MESH 0x02

int kora_ble_host_adv_rsp_set(const kora_ble_data_rec *adv, const kora_ble_data_rec *rsp);
int kora_ble_host_adv_start(const kora_ble_adv_block *blk);
int kora_ble_host_adv_stop(void);
int kora_ble_host_adv_reset(const kora_ble_adv_block *blk);
uint16_t kora_ble_host_adv_data_cmd(uint8_t set, uint8_t packet, uint32_t len, const uint8_t *data);
uint16_t kora_ble_host_adv_timing_cmd(uint8_t set, uint32_t min, uint32_t max, uint16_t duration);
uint16_t kora_ble_host_adv_start_cmd(uint8_t set, uint8_t connectable);
uint16_t kora_ble_host_adv_stop_cmd(uint8_t set);

int kora_ble_host_scan_start(void);
int kora_ble_host_scan_stop(void);
int kora_ble_host_scan_control(uint8_t which, int on);
int kora_ble_host_test_scan_start(void);
int kora_ble_host_test_scan_stop(void);
uint16_t kora_ble_host_discovery_end_cmd(void);
uint16_t kora_ble_host_discovery_start_cmd(void);
uint16_t kora_ble_host_adv_event_filter_cmd(uint16_t mask);
int kora_ble_host_scan_refresh(void);

int kora_ble_host_connect(const kora_ble_addr_rec *addr, const kora_ble_scan_rec *scan, const kora_ble_conn_rec *conn);
void kora_ble_host_connect_timeout_cb(void);
int kora_ble_host_disconnect(uint16_t handle, uint8_t reason);
int kora_ble_host_conn_handle_add(uint8_t handle);
int kora_ble_host_conn_handle_close(uint8_t handle);
int kora_ble_host_conn_handle_exists(uint8_t handle);
int kora_ble_host_conn_mtu_get(uint8_t handle, uint16_t *mtu);
int kora_ble_host_mtu_update(uint8_t handle, uint16_t mtu);
int kora_ble_host_mtu_event_post(uint8_t handle, uint16_t mtu);
uint16_t kora_ble_host_conn_close_cmd(uint8_t conn);
int kora_ble_host_adv_conn_close(void);
void kora_ble_host_mac_reverse(uint8_t *mac);
// The pending connection handle (0xFF none) and the connect failure counter: tests.
uint8_t kora_ble_host_pending_handle(void);
uint8_t kora_ble_host_connect_failures(void);

int kora_ble_host_service_discovery(uint16_t handle);
int kora_ble_host_char_discovery(uint16_t handle, uint16_t start, uint16_t end);
int kora_ble_host_desc_discovery(uint16_t handle, uint16_t start, uint16_t end);
int kora_ble_host_value_notify(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len);
int kora_ble_host_write_no_rsp(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len);
int kora_ble_host_rssi_get(uint16_t handle);
// Back to the state of process start (table, pending handle, counter): tests.
void kora_ble_host_ops_reset(void);
