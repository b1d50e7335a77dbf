// Replay-protection list of the NCP: kept in step with the bound Bluetooth mesh sub-devices
// (NCP firmware 3.21.8 and later) through the user message 0xA7.
#pragma once

#include "mesh_host/kora_ble_mesh_glue.h"

#include <stdint.h>

#define KORA_BLE_RPL_FULL 0
#define KORA_BLE_RPL_BIND 1
#define KORA_BLE_RPL_UNBIND 2

#define KORA_BLE_RPL_SUB_ADD 0
#define KORA_BLE_RPL_SUB_DELETE 1
#define KORA_BLE_RPL_SUB_CLEAR 2

#define KORA_BLE_RPL_CMD 0xA7
#define KORA_BLE_RPL_CHUNK_ADDRS 100
#define KORA_BLE_RPL_MIN_VER "3.21.8"

// Parameters of middle-layer command 0x2009.
typedef struct {
    uint32_t type; // KORA_BLE_RPL_FULL, _BIND, _UNBIND
    uint32_t len;  // bytes in buf
    uint8_t *buf;  // 16-bit addresses, most significant byte first
} KORA_BLE_RPL_PARAM_S;

int kora_ble_host_rpl_init(void);
void kora_ble_host_rpl_timer_start(uint32_t a, uint32_t b);
int kora_ble_host_rpl_bind_cb(void *data);
int kora_ble_host_rpl_unbind_cb(void *data);
int kora_ble_host_rpl_send(uint32_t type, const uint8_t *buf, uint32_t len);
// out_status: 0 accepted, 1 refused, 2 count mismatch (left alone on -1).
int kora_ble_host_rpl_cmd(uint8_t sub, const uint8_t *addrs, uint8_t count, uint8_t *out_status);
int kora_ble_host_rpl_collect(const KORA_BLE_MESH_SUBDEV_S *dev, void *user);
void kora_ble_host_rpl_release(uint32_t cmd, void *param);
uint32_t kora_ble_host_rpl_backoff_next(void);
int kora_ble_host_rpl_ver_ok(const char *version);
// The full sync the timer runs (also callable directly).
void kora_ble_host_rpl_sync_run(void);

// Test access: the delay of the last arming in ms (0 when none), and the back-off in seconds.
uint32_t kora_ble_host_rpl_last_arm_ms(void);
uint32_t kora_ble_host_rpl_backoff_get(void);
void kora_ble_host_rpl_backoff_set(uint32_t s);
