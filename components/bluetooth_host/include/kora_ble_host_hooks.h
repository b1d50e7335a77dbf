// The NCP host's way up into the layers above it, in two tables that the Bluetooth layer sets at
// start, both in kora_bt_host_hooks_register: the hooks (the host's calls into the mesh host, the
// gateway's events, sub-device table and identity) and the events (the receivers of its BLE and
// mesh event records and the mesh host's command handlers). An empty hook answers "not ready":
// KORA_BLE_HOST_NOT_READY for the int slots, 0 / null / 0xFF (no count) as noted, and does nothing
// for the void ones; an empty event receiver drops the event.
#pragma once

#include "kora_ble_mid.h"

#include <stdint.h>

#define KORA_BLE_HOST_NOT_READY (-4)

// The folders of the gateway's application configuration (slot app_path).
enum {
    KORA_BLE_HOST_PATH_CACHE = 0,
    KORA_BLE_HOST_PATH_BACKUP = 1,
    KORA_BLE_HOST_PATH_STORAGE = 2,
};

typedef struct {
    // ---- The mesh host ----
    int (*mesh_init)(void);                   // its files, event subscriptions and command handlers
    void (*mesh_stack_reset_notify)(void);    // the NCP's stack was reset
    void (*mesh_local_key_reset)(void);       // re-apply the stored mesh information
    int (*mesh_save_iv_seq)(void);            // mesh_seq.bin: 0, -1, -27
    void (*mesh_restore_iv_seq)(void);
    void (*mesh_iv_index_update)(void);
    void (*mesh_network_count_set)(uint8_t count); // networks the NCP reported at its mesh start
    uint8_t (*mesh_network_count)(void);           // empty: 0xFF (none reported)
    int (*mesh_start_scan)(void);
    int (*mesh_stop_scan)(void);
    int (*mesh_scan_state_get)(void); // empty: 0 (off)
    // Provisioning and configuration events of the NCP's mesh stack.
    int (*mesh_prov_beacon)(const uint8_t mac[6], const uint8_t *uuid, uint8_t uuid_len, uint16_t oob_info,
                            uint32_t uri_hash);
    void (*mesh_prov_provisioned)(const uint8_t *uuid, uint8_t uuid_len, uint16_t addr);
    void (*mesh_prov_dcd_data)(const uint8_t *data, uint16_t len, uint8_t page, uint32_t handle);
    void (*mesh_prov_dcd_end)(uint32_t handle);
    void (*mesh_prov_appkey_status)(uint32_t handle);
    void (*mesh_prov_bind_status)(uint32_t handle, uint16_t result);
    void (*mesh_prov_nettx_status)(uint32_t handle, uint16_t result);
    void (*mesh_sub_status)(uint32_t handle, uint16_t result);
    void (*mesh_sub_list)(uint32_t handle, const uint8_t *addrs, uint16_t len);
    void (*mesh_sub_list_end)(uint32_t handle, uint16_t result);
    void (*mesh_node_add)(const uint8_t *uuid, uint16_t addr, uint8_t elem_num);
    void (*mesh_status_report)(uint16_t server, uint16_t model, uint32_t remaining, const uint8_t *state,
                               uint16_t len);
    void (*mesh_vendor_report)(uint16_t src, uint8_t opcode, const uint8_t *payload, uint16_t len);
    // The replay-protection list.
    int (*rpl_init)(void);
    void (*rpl_timer_start)(uint32_t a, uint32_t b);
    // ---- The gateway ----
    int (*event_publish)(const char *name, void *data);
    int (*event_subscribe)(const char *name, const char *desc, int (*cb)(void *data), uint8_t type);
    int (*subdev_hb_status_set)(int stop); // stop (1) or resume (0) the sub-devices' heartbeat queries
    uint8_t (*gw_work_stat)(void);         // the gateway's work state; empty: 0
    const char *(*country_code)(void);     // empty: null (no country)
    const char *(*region)(void);           // empty: null
    const char *(*app_path)(int which);    // KORA_BLE_HOST_PATH_*; empty: null (no folder)
} KORA_BLE_HOST_HOOKS_S;

// Copies the table (null empties it).
void kora_ble_host_set_hooks(const KORA_BLE_HOST_HOOKS_S *hooks);

// One handler of a middle-layer command outside the host's own rows.
typedef struct {
    uint16_t cmd;
    kora_ble_mid_handler handler;
} KORA_BLE_HOST_CMD_ROW_S;

typedef struct {
    // The BLE port's GAP and GATT event records (kora_ble_port_gap_evt, kora_ble_port_gatt_evt),
    // on the "ble_mod" thread once the port kept its handles; the record is released after the call.
    void (*ble_gap_event)(const void *port_event);
    void (*ble_gatt_event)(const void *port_event);
    // The mesh stack's event records (KORA_BLE_MESH_EVENT_S) on "ble_mod", released after the call.
    void (*mesh_event)(void *event);
    // The handlers of the mesh host's commands (0x2001-0x200E), run on the NCP host task; the rows
    // outlive the table. A command with no row is finished with 0 ("unknown cmd").
    const KORA_BLE_HOST_CMD_ROW_S *mesh_cmds;
    uint16_t mesh_cmd_count;
} KORA_BLE_HOST_EVENTS_S;

// Copies the table (null empties it).
void kora_ble_host_set_events(const KORA_BLE_HOST_EVENTS_S *events);
