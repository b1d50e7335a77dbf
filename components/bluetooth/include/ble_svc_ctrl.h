// Life of the gateway's BLE service: control words, start and stop with the gateway's identity,
// the port start and its events, the connection state, the bound flag and the login key.
#pragma once

#include "pal_log.h"

#include <stdint.h>

typedef struct {
    const char *uuid;
    const char *auth_key;
} ble_sdk_param;

#define BLE_ERR_STARTED (-21)

int qx_bt_init_env(void);
// 0; -21 when already started; a port or registration error (the started mark is then cleared).
int kora_bt_sdk_init(const ble_sdk_param *param);
void kora_bt_sdk_close(void);
void kora_bt_sdk_localkey_update(const char *key);
int ble_sdk_reinit(uint32_t role);
// The BT link's start operation.
int kora_bt_link_open(uint32_t mode);

void kora_ble_service_enable_set(int enable);
int kora_ble_service_enabled(void);
void kora_ble_startup_attr_set(uint8_t attr);
uint8_t kora_ble_startup_attr_get(void);
void kora_ble_dump_set(int on);
int kora_ble_dump_get(void);
// The service's hex dumps (envelopes and advertising payloads only), while the dump switch is on.
#define BLE_SVC_DUMP(title, data, len)                                                                  \
    do {                                                                                                \
        if (kora_ble_dump_get())                                                                        \
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, title, 16, data, len);                                         \
    } while (0)

void ble_conn_stat_set(int stat);
int ble_conn_stat_get(void);
int kora_ble_is_connected(void);
void ble_conn_stat_cb_register(void (*cb)(int stat));

int ble_bound_set(int bound);
int ble_login_key_bound_set(const char *key, int bound);
int ble_login_key_set(const uint8_t *key, uint32_t len);
int ble_bound_get(void);
const uint8_t *ble_login_key_get(void);
const uint8_t *ble_dev_id_get(void);
const uint8_t *ble_auth_key_get(void);

// The port's event callback (tests drive it directly).
void ble_port_event(uint16_t conn_handle, uint32_t kind, void *data);
