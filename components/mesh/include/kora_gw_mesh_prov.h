// Mesh joining: the join permit and its window, fast provisioning or the unprovisioned-beacon
// scan, the standard provisioning of one beaconing device at a time, and the provisioner's result
// turned into a bound sub-device (remote controllers and devices that need one get a cloud local
// id first).
#pragma once

#include <stdint.h>

#include "pal_ble_mesh.h"
#include "pal_mesh_prov.h"
#include "subdev_sdk_api.h"

// The beacon of an unprovisioned device (the data of a type-4 stack event).
typedef struct {
    uint8_t mac[6];
    uint8_t uuid[16];
    uint16_t oob_info;
    uint32_t uri_hash;
    uint8_t rsv;
} mesh_unprov_beacon;

// Always 1.
int kora_gw_mesh_permit_join(int permit, int timeout_s);
// The scan's result, or 0.
int kora_gw_mesh_join_scan_set(int permit, int timeout_s);
// One pass of the manager thread: the window's end, then a step of fast provisioning.
void kora_gw_mesh_join_timeout_check(void);
void kora_gw_mesh_unprov_beacon_handle(const mesh_unprov_beacon *beacon);
// The standard-provisioning busy flag after its 50 s expiry.
int kora_gw_mesh_std_prov_busy(void);
void kora_gw_mesh_prov_result_handle(mesh_prov_report report);
// The provisioner's result callback form.
void kora_gw_mesh_prov_result_cb(mesh_prov_report report);
// The registry's result (0 bound); a failure removes the node and reports result 2.
int kora_gw_mesh_dev_bind(const qx_iot_subdev_info *info);
void kora_gw_mesh_local_id_result(uint16_t local_id, void *bind_copy);
void kora_gw_mesh_bind_ctx_free(void *bind_copy);
void kora_gw_mesh_fast_prov_stat_cb(int state);

// The join state for tests: permit, fast provisioning running, standard provisioning busy.
void kora_gw_mesh_join_state_get(int *permit, int *fast, int *busy);
void kora_gw_mesh_join_reset(void);
