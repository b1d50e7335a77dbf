// Services of the gateway core that the DP codecs call: descriptor tests, the DP report path, the
// DP-endpoint layout, the group send, the scene-endpoint list and the private and standard-reliable
// routes. The forms here are the least ones the codecs need; each says what it leaves out.
#pragma once

#include "kora_z3_dp_layout.h"
#include "kora_z3_dp_report.h"
#include "kora_z3_grp_scene.h"

#include "smart_frame.h"
#include "subdev_sdk_api.h"
#include "z3_host_msg.h"

#include <stdint.h>

int kora_z3_uddd_is_std_dev(uint32_t uddd);          // bit 21
int kora_z3_uddd_is_private_dp(uint32_t uddd);       // bit 20
int kora_z3_uddd_is_std_reliable(uint32_t uddd);     // bits 21, 27 and 30
int kora_z3_uddd2_ep_bcast(uint32_t uddd2);          // bit 30
int kora_z3_uddd2_scene_e000_support(uint32_t uddd2); // bit 27
int kora_z3_dp_is_private_range(uint32_t uddd, uint8_t dpid);
// XM model test: the model table is not held here; 0 unless a test set a model uddd.
int kora_z3_uddd_is_xm_model(uint32_t uddd);
void kora_z3_xm_model_set_for_test(uint32_t uddd);

// The application's DP hook: sees each object report before the DP service.
typedef void (*Z3_DP_REPORT_HOOK)(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, uint8_t kind);
typedef void (*Z3_RAW_REPORT_HOOK)(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len);
typedef void (*Z3_STAT_REPORT_HOOK)(const char *dev_id, const obj_dp_data *dp);
typedef struct {
    Z3_DP_REPORT_HOOK dp;
    Z3_RAW_REPORT_HOOK raw;
    Z3_STAT_REPORT_HOOK stat;
} z3_app_report_hooks;
void kora_z3_app_report_hooks_set(const z3_app_report_hooks *h); // null clears

z3_app_report_hooks kora_z3_app_report_hooks_get(void);

// Statistics DP with its own time.
int kora_z3_dev_dp_stat_report(const char *dev_id, const obj_dp_data *dp);

// Sends msg for the DP: its endpoint from the layout; a group frame goes to the group of that
// endpoint (group index from the Lua layout, 0 without one).
int kora_z3_zcl_send_by_dp_group(uint8_t dpid, z3_zcl_msg *msg);
// Puts the codecs into the uplink entry's codec slot.
void kora_z3_svc_init(void);

// The device's recorded scene endpoints (count returned; 0 without a cache node).
uint32_t kora_z3_sce_list_get(const char *dev_id, uint8_t *eps);

// Private-cluster and standard-reliable frames are the core's: without them these give -4.
int kora_z3_std_reliable_dp_send(uint32_t uddd, z3_zcl_msg *msg, const void *dp, uint8_t kind);
int kora_z3_sce_obj_dp_save(const char *dev_id, const obj_dp_data *dp);
int kora_z3_sce_raw_dp_save(const char *dev_id, const recv_raw_dp_cmd *cmd);
int kora_z3_std_dp15_data_down(uint32_t uddd2, uint8_t kind, void **cmd, uint8_t *buf, z3_zcl_msg *msg);
// Debug dump of at most 128 bytes under the label.
void kora_encrypt_hex_dump(const uint8_t *data, uint32_t len, const char *label);
// Groups and Scenes responses of the devices (kora_z3_grp_sce.cpp): 0, -1 without a pending
// operation for the device, -4 for an unsupported cluster or command.
int kora_z3_grp_sce_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload, int flag);
