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
