// Scene switches and scene panels: the button-bind DP of switches on the private cluster 0xE000,
// the engineering-mode bindings of composite switches and scene panels, and the group relation
// of remote dimmable switches (Groups cluster command 0xF0).
#pragma once

#include "kora_engr_api.h"
#include "smart_frame.h"
#include "z3_host_msg.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define Z3_CLUSTER_SCENE_SWITCH 0xE000
#define Z3_BTN_BIND_DP 15
#define Z3_BTN_BIND_MAX 128      // raw bytes of one button-bind command
#define Z3_COMPOSITE_VAL_LEN 17  // button, group, scene (32-bit big-endian each), 5 name bytes
#define Z3_GRP_RELATION_MAX 64   // relation payload: count, then 3 bytes per local id
#define Z3_PANEL_WAIT_MS 10000
#define Z3_GRP_RELATION_API "kora.device.remote.local.relation.get"
#define Z3_GRP_RELATION_REQ "localGroupRelation"

// A raw DP of a device with the 0xE000 scene cluster (uddd2 bit 27): DP 15 goes as command 0xE1
// to endpoint 1 (0 sent, -1 a failed send or more than 128 bytes); anything else -4 (not here).
int kora_z3_scene_btn_bind_send(uint32_t uddd2, int kind, const recv_raw_dp_cmd *cmd, z3_zcl_msg *msg);

// A device's answer on 0xE000 (uddd2 bit 27): attribute 0x0001 = 1 reports raw DP 15 as 0 (bound),
// any other value as 1. The report's result; -4 for another device, cluster or a missing value.
int kora_z3_scene_btn_bind_report(const z3_zcl_msg *msg, const char *dev_id, uint16_t len, const uint8_t *payload);

// The 17-byte value of one composite binding item; -1 for a group or scene id that is no number.
int kora_z3_composite_sce_value(const ENGR_SCE_BIND_S *item, uint8_t out[Z3_COMPOSITE_VAL_LEN]);
// Each item as raw DP dp_id through the composite switch's downlink codec; the first failure
// stops the rest (-1). -1 for an unknown device or without a codec.
int kora_z3_composite_sce_send(const char *dev_id, const ENGR_SCE_BIND_S *items, int num, int dp_id);

// One awaited Add Scene per panel button (10 s each); 0, or the first failing step's result
// (later buttons are not tried).
int kora_z3_sce_panel_bind(const char *dev_id, const ENGR_SCE_BIND_S *items, uint32_t num);

// The relation payload from {"locals":[{"localId":"<decimal>","order":n},..]}: len grows by
// 1 + 3 * count. 0, -2 (null argument, no room), -8 (a missing or bad member).
int remote_dimmable_scene_get_group_relation(const cJSON *obj, uint8_t *buf, uint32_t size, uint32_t *len);
// "localGroupRelation" from the cloud: {"nodeId":"<16 hex digits>","locals":[..]}.
int kora_z3_local_group_relation_cb(cJSON *req);
int kora_z3_local_group_relation_reg(void);
// A remote dimmable switch asks for its relation: the fetch runs on the temporary pool; 0 when
// queued, -1 when it could not be.
int remote_dimmable_scene_group_retry(const char *dev_id);
// The fetch itself (the pool job's work): the send's result, -1 on a failed fetch, -8 on a bad
// answer.
int remote_dimmable_scene_group_fetch(const char *dev_id);

typedef struct {
    // The composite scene switch's downlink codec: addresses and sends one raw DP command.
    int (*composite_dp_send)(uint32_t uddd, const recv_raw_dp_cmd *cmd, int kind, z3_zcl_msg *msg);
} z3_sce_switch_ops;
void kora_z3_sce_switch_set_ops(const z3_sce_switch_ops *ops); // null empties the table
