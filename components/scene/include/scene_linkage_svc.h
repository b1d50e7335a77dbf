// Services of the sub-device layer that scene linkage uses. The sub-device layer stands above the
// scene engine, so the gateway manager fills this table once at start; an empty slot answers as
// the service would for an unknown device or an unset value.
#pragma once

#include <stdint.h>

// Called with the answering gateway's id and {"cid":...,"dps":{...}} of a DP-sync answer.
typedef void (*scene_linkage_dp_sync_cb)(const char *gw_id, const char *dps_json);

typedef struct {
    uint32_t (*subdev_limit_get_max_cnt)(void); // maximum number of sub-devices, 0 when unset
    // 1 when a sub-device record of the id exists (kora_iot_get_dev_if), else 0.
    int (*dev_is_bound)(const char *dev_id);
    // gw_subdev_get_online_stat: 0 with *online 1/0, or a negative code.
    int (*dev_online_get)(const char *dev_id, int *online);
    // The DP synchronisation: start, a request for one DP, and the answer callback.
    int (*dp_sync_init)(void);
    int (*dp_sync_push_dp)(const char *gw_id, const char *dev_id, uint8_t dp_id);
    int (*dp_sync_cond_cb_reg)(scene_linkage_dp_sync_cb cb);
    int (*gw_subdev_get_dev_tp)(const char *dev_id, uint8_t *tp); // sub-device type of a bound device
} scene_linkage_subdev_svc;

// Not-found code of the empty slots; the type lookup answers "not ready".
#define SCENE_LINKAGE_SVC_NONE (-6)
#define SCENE_SVC_NOT_READY (-5)

// Copies the table (null empties it). 0.
int scene_linkage_subdev_svc_set(const scene_linkage_subdev_svc *svc);
// The maximum sub-device count: 0 while the slot is empty.
uint32_t scene_linkage_svc_subdev_max_cnt(void);
// 0 while the slot is empty.
int scene_linkage_svc_dev_is_bound(const char *dev_id);
// SCENE_LINKAGE_SVC_NONE while the slot is empty.
int scene_linkage_svc_dev_online_get(const char *dev_id, int *online);
int scene_linkage_svc_dp_sync_init(void);
int scene_linkage_svc_dp_sync_push_dp(const char *gw_id, const char *dev_id, uint8_t dp_id);
int scene_linkage_svc_dp_sync_cond_cb_reg(scene_linkage_dp_sync_cb cb);
// The sub-device type of a bound device into *tp (0 first): 0; -2 null argument; the service's
// code; SCENE_SVC_NOT_READY while the slot is empty.
int scene_linkage_svc_subdev_get_dev_tp(const char *dev_id, uint8_t *tp);
