// Services of the layers above Bluetooth that its NCP host and its BLE service use: gateway events,
// the bound sub-device records, the device-OS state and the gateway's unactivation and reset. Those
// layers stand above gw_bluetooth, so the gateway manager (events) and the device OS (sub-devices,
// state, resets) fill this table once at start; an empty slot answers "not found" (-6), a walk
// walks nothing, and an empty device-OS slot answers "not ready" (-4).
#pragma once

#include <stdint.h>

// What the mesh host reads of a sub-device record.
typedef struct {
    char id[26];          // device id text
    uint8_t tp;           // 1 with sub_tp 0: a Bluetooth mesh device
    uint8_t sub_tp;
    char sm_dev_key[33];  // mesh device key, 32 hex digits (a BLE device's login key)
    char sm_sec_key[33];  // a BLE device's cloud secKey, when it has one
    char sm_mac[33];      // a BLE device's MAC text, 12 upper-case hex digits first
    char v_id[26];        // a BLE device's virtual id, which its pairing carries
} kora_bt_subdev_info;

// Walk callback: 0 to go on, non-zero ends the walk with that code.
typedef int (*kora_bt_subdev_walk_cb)(const kora_bt_subdev_info *dev, void *arg);
typedef int (*kora_bt_event_cb)(void *data);

// A BLE device's keys from the cloud (kora_iot_sigmesh_get_dev_keys), as texts.
typedef struct {
    char sec_key[33];   // "secKey"
    char local_key[33]; // "localKey"
    char sign[65];      // "sign"
} kora_bt_dev_keys;

// The gateway reset request of the device OS (GW_RESET_S): a flag byte, then a word.
typedef struct {
    uint8_t flag; // 1: the request comes from the peer (the cloud or the phone)
    uint32_t word;
} kora_bt_reset_req;

typedef struct {
    // gw_event_publish and gw_event_subscribe (kind 0).
    int (*event_publish)(const char *name, void *data);
    int (*event_subscribe)(const char *name, const char *desc, kora_bt_event_cb cb, uint8_t type);
    // kora_iot_get_dev_if: the record of the id into *out; 0, or -6 when none.
    int (*subdev_get)(const char *id, kora_bt_subdev_info *out);
    // kora_iot_dev_traversal_cb over the bound sub-devices: 0, or the walk's or callback's code.
    int (*subdev_walk)(kora_bt_subdev_walk_cb cb, void *arg);
    // kora_iot_is_subdev_exist: 1 when a sub-device of the id exists, else 0.
    int (*subdev_exists)(const char *id);
    // kora_iot_sigmesh_get_dev_keys: the cloud keys of the device uuid; 0 or the call's code.
    int (*dev_keys_get)(const char *uuid, kora_bt_dev_keys *out);
    // kora_iot_set_hb_status: stop (1) or resume (0) the heartbeat queries of all sub-devices.
    int (*subdev_hb_status_set)(int stop);
    // kora_svc_devos_get_state: the device-OS state 0 to 4 (2 waiting for activation).
    int (*devos_get_state)(void);
    // gw_unactive and gw_unregister: queue the gateway's unactivation or reset; 0 or their code.
    int (*gw_unactive)(const kora_bt_reset_req *req);
    int (*gw_unregister)(const kora_bt_reset_req *req);
} kora_bt_gw_svc;

#define KORA_BT_SVC_NONE (-6)
#define KORA_BT_SVC_NOT_READY (-4) // an empty device-OS slot

// Copies the slots given; a null slot (or a null table) keeps that slot empty.
void kora_bt_gw_svc_set(const kora_bt_gw_svc *svc);
// The sub-device part only (the gateway manager) and the event part only (the device OS).
void kora_bt_gw_svc_set_subdev(int (*get)(const char *, kora_bt_subdev_info *),
                               int (*walk)(kora_bt_subdev_walk_cb, void *), int (*exists)(const char *));
// The heartbeat switch only (the gateway manager, owner of the sub-device layer).
void kora_bt_gw_svc_set_hb_status(int (*set)(int stop));
void kora_bt_gw_svc_set_events(int (*publish)(const char *, void *),
                               int (*subscribe)(const char *, const char *, kora_bt_event_cb, uint8_t));

// The calls through the table.
int kora_bt_svc_event_publish(const char *name, void *data);
int kora_bt_svc_event_subscribe(const char *name, const char *desc, kora_bt_event_cb cb, uint8_t type);
int kora_bt_svc_subdev_get(const char *id, kora_bt_subdev_info *out);
int kora_bt_svc_subdev_walk(kora_bt_subdev_walk_cb cb, void *arg);
int kora_bt_svc_subdev_exists(const char *id);
// The cloud-keys slot alone (the gateway manager).
void kora_bt_gw_svc_set_dev_keys(int (*get)(const char *, kora_bt_dev_keys *));
int kora_bt_svc_dev_keys_get(const char *uuid, kora_bt_dev_keys *out);
int kora_bt_svc_subdev_hb_status_set(int stop);
// The device-OS part only (the device OS, before it opens the Bluetooth link).
void kora_bt_gw_svc_set_devos(int (*get_state)(void), int (*unactive)(const kora_bt_reset_req *),
                              int (*unregister)(const kora_bt_reset_req *));
int kora_bt_svc_devos_get_state(void);
int kora_bt_svc_gw_unactive(const kora_bt_reset_req *req);
int kora_bt_svc_gw_unregister(const kora_bt_reset_req *req);
