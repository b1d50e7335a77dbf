// BLE abstraction layer: the single BLE interface of the gateway's Bluetooth logic. Each operation
// checks and reshapes its arguments and calls one port operation; the port's GAP and GATT event
// records come back as one event record, pal_ble_event, for the one upper callback. The layer keeps
// the gateway's GATT service (peripheral role) and runs the whole discovery chain of the one
// central connection in progress before it reports that connection usable.
#pragma once

#include "kora_ble_host.h"
#include "pal_ble_types.h"

#include <stdint.h>

// Result codes.
#define BLE_ERR_HANDLE_MISMATCH (-28672)
#define BLE_ERR_INIT_FAILED (-28678)
#define BLE_ERR_CONNECT_FAILED (-28680)
#define BLE_ERR_SVC_DISCOVERY (-28686)
#define BLE_ERR_CHAR_DISCOVERY (-28688)
#define BLE_ERR_NO_NOTIFY_HANDLE (-28689)
#define BLE_ERR_NO_WRITE_HANDLE (-28691)
#define BLE_ERR_NO_READ_HANDLE (-28692)

#define PAL_BLE_MTU_MIN 23
#define PAL_BLE_MTU_MAX 247
#define PAL_BLE_DISCONNECT_REASON 0x13

// Event types.
#define PAL_BLE_EVT_STACK_INIT 1
#define PAL_BLE_EVT_PERIPHERAL_CONNECTED 4
#define PAL_BLE_EVT_CENTRAL_DISCOVERED 5
#define PAL_BLE_EVT_DISCONNECTED 6
#define PAL_BLE_EVT_ADV_REPORT 7
#define PAL_BLE_EVT_CONN_PARAM_UPDATE 10
#define PAL_BLE_EVT_MTU_EXCHANGED 13
#define PAL_BLE_EVT_CHAR_STATUS 14
#define PAL_BLE_EVT_WRITE_RECEIVED 15
#define PAL_BLE_EVT_NOTIFY_RECEIVED 16
#define PAL_BLE_EVT_CENTRAL_CONNECTED 20

// Service flags of a peer.
#define PAL_BLE_SVC_1910 0x01
#define PAL_BLE_SVC_FD50 0x02
#define PAL_BLE_SVC_1912 0x04
#define PAL_BLE_SVC_180A 0x08
#define PAL_BLE_SVC_1828 0x10

typedef struct {
    uint16_t uuid;
    uint16_t start_handle;
    uint16_t end_handle;
} pal_ble_peer_svc;

typedef struct {
    uint16_t conn_handle;
    uint16_t write_handle;
    uint16_t notify_handle;
    uint16_t read_handle;
    uint16_t cccd_handle;
    uint16_t h_2b12;
    uint16_t h_2add;
    uint16_t h_2a26;
    uint16_t spare;
    uint8_t svc_flags;
    uint8_t skip_discovery;
    uint8_t svc_count;
    pal_ble_peer_svc services[KORA_BLE_DISC_MAX];
    uint8_t addr_type;
    uint8_t addr[6]; // most significant first
    uint8_t spare2;
} pal_ble_peer;

typedef struct {
    uint32_t type;
    union {
        uint8_t status; // 1, 2, 3
        struct {
            uint16_t conn_handle;
            uint16_t char_handles[3];
        } periph; // 4
        pal_ble_peer peer; // 5, 20
        struct {
            uint16_t conn_handle;
            uint8_t reason;
        } disc; // 6
        struct {
            uint8_t addr_type;
            uint8_t addr[6];
            uint32_t adv_type;
            int8_t rssi;
            uint8_t *data;
            uint8_t data_len;
        } adv; // 7
        struct {
            uint16_t conn_handle;
            uint16_t params[4];
        } conn_param; // 10
        struct {
            uint16_t conn_handle;
            uint16_t mtu;
        } mtu; // 13
        struct {
            uint16_t conn_handle;
            uint16_t char_handle;
            uint32_t status;
        } char_status; // 14
        struct {
            uint16_t conn_handle;
            uint16_t char_handle;
            uint16_t data_len;
            uint8_t *data;
        } data; // 15, 16, 17
        struct {
            uint16_t conn_handle;
            uint16_t word;
            uint8_t byte;
        } notice; // 9, 11, 12, 18, 19
    };
    int32_t result;
} pal_ble_event;

typedef void (*pal_ble_event_cb)(const pal_ble_event *event);

typedef struct {
    uint16_t interval_min;
    uint16_t interval_max;
    uint32_t adv_type;
    kora_ble_addr_rec direct_addr;
} pal_ble_adv_params;

typedef struct {
    uint16_t len;
    uint8_t *data;
} pal_ble_data;

typedef struct {
    uint32_t scan_type; // 0 active
    uint16_t interval;
    uint16_t window;
    uint16_t timeout;
    uint16_t filter_duplicates;
} pal_ble_scan_params;

// Connection parameters: interval min and max, latency, supervision time-out, connect time-out.
typedef kora_ble_conn_rec pal_ble_conn_params;

// Full scan parameters.
typedef struct {
    uint8_t extended;
    uint32_t scan_type; // 0 active
    uint8_t filter_duplicates;
    uint16_t interval;
    uint16_t window;
    uint16_t timeout;
    uint8_t channel_map;
} pal_ble_scan_params_ext;

// Takes the role's port and the callback of the translated events (null keeps the one given before).
int pal_ble_bt_init(uint32_t role, pal_ble_event_cb cb);
// The NCP host's GAP and GATT event records (the events table's BLE receivers, set at start):
// translated into pal_ble events for the callback of pal_ble_bt_init; none given yet: dropped.
void pal_ble_port_gap_event(const void *port_event);
void pal_ble_port_gatt_event(const void *port_event);
int pal_ble_address_set(const kora_ble_addr_rec *addr);
int pal_ble_address_get(kora_ble_addr_rec *addr);
int pal_ble_scan_start_ext(const pal_ble_scan_params_ext *params);
int pal_ble_scan_stop_ext(void);
int pal_ble_tx_power_set(uint8_t role, int32_t power);
int pal_ble_conn_param_update(pal_ble_peer peer, const pal_ble_conn_params *params);
int pal_ble_server_read_value_set(const pal_ble_data *data);
// The Bluetooth stack reset of the abstraction layer: hands the type to the mesh port's stack
// reset (type 0 is not supported by the NCP host, which only logs it); 0.
int pal_ble_stack_reset(uint8_t type);
// The radio level of a role: the host port of this system ignores it; 0.
int pal_ble_gap_level_set(uint8_t role, int32_t level);
// The Bluetooth HAL ABI number (6 with the host port of this system): 0, -2 for a null pointer.
#define PAL_BLE_HAL_ABI 6
int pal_ble_hal_abi_get(int *abi);
// A command record of the mesh provisioner adapter's command control: the command and its value.
typedef struct {
    uint16_t cmd;
    uint16_t value;
} pal_ble_mesh_cmd;
// The mesh provisioner adapter's command control: the mesh port answers -4 (not supported), so the
// answer stays empty (its length 0).
int pal_ble_mesh_command_control(pal_ble_mesh_cmd cmd, uint8_t *answer, uint32_t *len);
// The platform's vendor command: not supported here (-4).
int pal_ble_vendor_command_control(uint16_t opcode, const uint8_t *data, uint16_t len);
// Eight reserved operations over the port's reserved entries (which do nothing): the first takes a
// pointer, the second a pointer and three records (22, 8 and 8 bytes, each copied when given),
// three take a pointer, three nothing.
int pal_ble_reserved_1(void *p);
int pal_ble_reserved_2(void *p, const void *rec22, const void *rec8a, const void *rec8b);
int pal_ble_reserved_3(void *p);
int pal_ble_reserved_4(void *p);
int pal_ble_reserved_5(void *p);
int pal_ble_reserved_6(void);
int pal_ble_reserved_7(void);
int pal_ble_reserved_8(void);
int pal_ble_bt_deinit(void);
int pal_ble_adv_start(const pal_ble_adv_params *params);
int pal_ble_adv_stop(void);
int pal_ble_adv_data_set(const pal_ble_data *adv, const pal_ble_data *rsp);
int pal_ble_adv_data_update(const pal_ble_data *adv, const pal_ble_data *rsp);
int pal_ble_scan_start(const pal_ble_scan_params *params);
int pal_ble_scan_stop(void);
int pal_ble_link_count_get(uint16_t *out);
int pal_ble_rssi_get(pal_ble_peer peer);
int pal_ble_central_connect(pal_ble_peer peer, const pal_ble_conn_params *params);
int pal_ble_disconnect(pal_ble_peer peer);
int pal_ble_server_notify(const pal_ble_data *data);
int pal_ble_client_write(pal_ble_peer peer, const pal_ble_data *data);
int pal_ble_client_read(pal_ble_peer peer);
int pal_ble_gatt_op(uint16_t conn, uint16_t chr, const pal_ble_data *data, int kind);
int pal_ble_server_exchange_mtu_reply(pal_ble_peer peer, uint16_t mtu);
int pal_ble_client_exchange_mtu_request(pal_ble_peer peer, uint16_t mtu);

// UUID reduction to 16 bits (0xFFFF for a 32-bit or unknown kind).
uint16_t pal_ble_uuid16(const kora_ble_uuid *uuid);
// The gateway's service table (null before pal_ble_bt_init with the peripheral role).
pal_ble_service_table *pal_ble_service_table_get(void);
// The central record: tests.
const pal_ble_peer *pal_ble_central_get(void);
