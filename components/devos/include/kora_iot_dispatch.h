// Entry points through which the gateway layer's operations on sub-devices reach the service
// that owns the device's protocol type: first the gateway-manager registry, then the protocol
// manager; data-point commands for the gateway itself go to the DP manager's entries.
#pragma once

#include "kora_gw_protocol_mgr.h"

// The sub-device layer's part of the dispatch, filled by the sub-device registry when it starts
// (subdev_core_init). Until then every device is unknown (its commands reach no protocol slot) and
// the heartbeat supervision cannot start.
typedef int (*KORA_DISPATCH_HB_QUERY_CB)(const char *dev_id);
typedef void (*KORA_DISPATCH_FAKE_OFF_CB)(uint8_t kind, const char *dev_id);
typedef struct {
    // The protocol type of a known device (the gateway's own id included), or -1.
    int (*dev_tp)(const char *dev_id);
    // Starts both sub-device heartbeat supervisions (kora_gw_subdev_hb_init).
    int (*hb_init)(KORA_DISPATCH_HB_QUERY_CB query, KORA_DISPATCH_FAKE_OFF_CB fake_off, uint32_t interval_ms,
                   int32_t send_times, int32_t timeout_s);
} kora_iot_dispatch_subdev_cbs;
// Keeps a copy of the table (null empties it).
void kora_iot_dispatch_reg_subdev_cbs(const kora_iot_dispatch_subdev_cbs *cbs);

// Gateway entity table slots 3, 4, 5 (the records are the data-point engine's).
void kora_iot_dispatch_obj_dp_cmd(const void *cmd);
void kora_iot_dispatch_raw_dp_cmd(const void *cmd);
void kora_iot_dispatch_dp_query(const void *query);
int kora_iot_dispatch_dev_upgrade(const char *dev_id, const void *fw);
void kora_iot_dispatch_dev_reset(const char *dev_id, int type);

// Infrastructure table entries.
int kora_iot_dispatch_permit_join(uint8_t tp, int permit, int timeout);
void kora_iot_dispatch_dev_remove(const char *dev_id, int type);
int kora_iot_dispatch_group_action(int action, const char *dev_id, const char *grp_id);
int kora_iot_dispatch_scene_action(int action, const char *dev_id, const char *grp_id, const char *sce_id);
int kora_iot_dispatch_dev_bind(const char *dev_id, int result);
int kora_iot_dispatch_mesh_cache_remove(const char *dev_id);
int kora_iot_dispatch_dev_wakeup(const char *dev_id, int seconds);
int kora_iot_dispatch_ble_cloud_data(const char *data);
void kora_iot_dispatch_bind_detail(const char *dev_id, const char *second_id, int result);
int kora_iot_dispatch_hb_query(const char *dev_id);
// The first call starts both sub-device heartbeat supervisions with the heartbeat-query and the
// offline-notice entries (3000, resend count 2, time-out 28800 s); later calls do nothing. 0; -1
// (nothing started) while the sub-device registry has not filled its slot.
int kora_iot_dispatch_hb_init(void);
void kora_iot_dispatch_offline_notice(uint8_t kind, const char *dev_id);
void kora_iot_dispatch_online_notice(const char *dev_id, const void *online);
int kora_iot_dispatch_slot12(const char *dev_id);

// The default infrastructure table.
const gw_infra_cbs *kora_iot_dispatch_infra_cbs(void);

// Data of "dev.fake.off" and "dev.online".
typedef struct {
    const char *dev_id;
    uint8_t kind;
} gw_fake_off_msg;
typedef struct {
    const char *dev_id;
    const void *online;
} gw_dev_online_msg;
