// Registries through which operations on devices reach the service that owns the device's
// protocol type (1 Bluetooth LE, 3 Zigbee, 10..19 the application's own kinds): the protocol
// manager (one 16-slot callback set per type), the DP manager (up to five callback sets for
// commands addressed to the gateway itself) and the dispatch registries keyed by device type.
#pragma once

#include <stdint.h>

// Parsed commands of the data-point engine.
typedef struct recv_obj_dp_cmd recv_obj_dp_cmd;
typedef struct recv_raw_dp_cmd recv_raw_dp_cmd;
typedef struct recv_dp_query recv_dp_query;

#define GW_DEV_TP_BLE 1
#define GW_DEV_TP_ZIGBEE 3
#define GW_DEV_TP_USER_MIN 10
#define GW_DEV_TP_USER_MAX 19
#define GW_DISPATCH_TP_MAX 19

typedef int (*GW_PERMIT_JOIN_CB)(uint8_t tp, int permit, int timeout);
typedef void (*GW_DEV_REMOVE_CB)(const char *dev_id, int type);
typedef void (*GW_DEV_RESET_CB)(const char *dev_id, int type);
typedef int (*GW_DEV_BIND_RESULT_CB)(const char *dev_id, int result);
typedef int (*GW_OBJ_DP_CMD_CB)(const recv_obj_dp_cmd *cmd);
typedef int (*GW_RAW_DP_CMD_CB)(const recv_raw_dp_cmd *cmd);
typedef int (*GW_DP_QUERY_CB)(const recv_dp_query *query);
typedef int (*GW_DEV_ID_CB)(const char *dev_id);
typedef int (*GW_DEV_UPGRADE_CB)(const char *dev_id, const void *fw);
typedef int (*GW_DEV_WAKEUP_CB)(const char *dev_id, int seconds);
typedef int (*GW_GROUP_ACTION_CB)(int action, const char *dev_id, const char *grp_id);
typedef int (*GW_SCENE_ACTION_CB)(int action, const char *dev_id, const char *grp_id, const char *sce_id);
typedef int (*GW_BLE_DATA_CB)(const char *data);
typedef void (*GW_DEV_ONLINE_CB)(const char *dev_id, const void *online);
typedef void (*GW_BIND_DETAIL_CB)(const char *dev_id, const char *second_id, int result);

// The callback set of one device protocol type, in slot order.
typedef struct {
    GW_PERMIT_JOIN_CB permit_join;   // 0
    GW_DEV_REMOVE_CB dev_remove;     // 1
    GW_DEV_RESET_CB dev_reset;       // 2
    GW_DEV_BIND_RESULT_CB dev_bind;  // 3
    GW_OBJ_DP_CMD_CB obj_dp_cmd;     // 4
    GW_RAW_DP_CMD_CB raw_dp_cmd;     // 5
    GW_DP_QUERY_CB dp_query;         // 6
    GW_DEV_ID_CB dev_hb_query;       // 7
    GW_DEV_UPGRADE_CB dev_upgrade;   // 8
    GW_DEV_WAKEUP_CB dev_wakeup;     // 9
    GW_GROUP_ACTION_CB group_action; // 10
    GW_SCENE_ACTION_CB scene_action; // 11
    GW_DEV_ID_CB slot12;             // 12
    GW_DEV_ID_CB mesh_cache_remove;  // 13
    GW_BLE_DATA_CB ble_cloud_data;   // 14
    GW_DEV_ONLINE_CB dev_online;     // 15
} gw_protocol_dev_cbs;

// The gateway infrastructure table handed to the gateway base.
typedef struct {
    GW_PERMIT_JOIN_CB permit_join;       // 0
    GW_DEV_REMOVE_CB dev_remove;         // 1
    GW_GROUP_ACTION_CB group_action;     // 2
    GW_SCENE_ACTION_CB scene_action;     // 3
    GW_DEV_BIND_RESULT_CB dev_bind;      // 4
    GW_DEV_ID_CB topo_update;            // 5 the mesh topology notice, instead of "topo.updt.ntf"
    GW_DEV_ID_CB mesh_cache_remove;      // 6
    GW_DEV_WAKEUP_CB dev_wakeup;         // 7
    GW_BLE_DATA_CB ble_cloud_data;       // 8
    GW_BIND_DETAIL_CB bind_detail;       // 9
} gw_infra_cbs;

// One DP-manager entry.
typedef struct {
    GW_OBJ_DP_CMD_CB obj;
    GW_RAW_DP_CMD_CB raw;
    GW_DP_QUERY_CB query;
} gw_dp_mgr_cbs;

// Gateway-manager registry set, in slot order.
typedef struct {
    GW_PERMIT_JOIN_CB permit_join;       // 0
    GW_DEV_REMOVE_CB dev_remove;         // 1
    GW_GROUP_ACTION_CB group_action;     // 2
    GW_SCENE_ACTION_CB scene_action;     // 3
    GW_DEV_BIND_RESULT_CB dev_bind;      // 4
    GW_DEV_ID_CB dev_hb_query;           // 5
    GW_DEV_UPGRADE_CB dev_upgrade;       // 6
    GW_DEV_RESET_CB dev_reset;           // 7
    GW_DEV_WAKEUP_CB dev_wakeup;         // 8
    GW_DEV_ONLINE_CB dev_online;         // 9
    GW_DEV_ID_CB slot12;                 // 10
    GW_DEV_ID_CB mesh_cache_remove;      // 11
    GW_BLE_DATA_CB ble_cloud_data;       // 12
    GW_BIND_DETAIL_CB bind_detail;       // 13
} gw_mgr_dev_cbs;

#define GW_DP_MGR_MAX 5

int kora_gw_dp_mgr_reg_cbs(const gw_dp_mgr_cbs *cbs);
const gw_dp_mgr_cbs *kora_gw_dp_mgr_get(uint32_t *cnt);

int kora_gw_protocol_mgr_reg(const gw_protocol_dev_cbs *cbs, uint8_t tp);
int kora_subdev_zigbee_type_reg(const gw_protocol_dev_cbs *cbs);
int kora_subdev_ble_type_reg(const gw_protocol_dev_cbs *cbs);
int kora_gw_protocol_reg_user_dev(const gw_protocol_dev_cbs *cbs, uint8_t tp);
typedef int (*GW_PROTOCOL_FILTER_CB)(uint8_t tp); // 1 accepts the type
int kora_gw_protocol_reg_default_dev(const gw_protocol_dev_cbs *cbs, GW_PROTOCOL_FILTER_CB filter);
// The set registered for the type (or the default set when it accepts the type); null when none.
const gw_protocol_dev_cbs *kora_gw_protocol_mgr_find(uint8_t tp);
// Calls fn for every registered set in registration order, then for the default set.
void kora_gw_protocol_mgr_walk(void (*fn)(const gw_protocol_dev_cbs *cbs, uint8_t tp, void *arg), void *arg);

int kora_iot_dispatch_reg_dp_cb(uint32_t sub_tp, uint8_t tp, const gw_dp_mgr_cbs *cbs);
int kora_iot_dispatch_reg_gw_mgr_cb(uint8_t tp, const gw_mgr_dev_cbs *cbs);
// The first node of the type (search order: first registered, then the newest to the oldest).
const gw_dp_mgr_cbs *kora_iot_dispatch_find_dp_cb(uint8_t tp, uint32_t *sub_tp);
const gw_mgr_dev_cbs *kora_iot_dispatch_find_gw_mgr_cb(uint8_t tp);
// Walk every node in search order.
void kora_iot_dispatch_walk_dp_cb(void (*fn)(const gw_dp_mgr_cbs *cbs, uint32_t sub_tp, uint8_t tp, void *arg),
                                  void *arg);
void kora_iot_dispatch_walk_gw_mgr_cb(void (*fn)(const gw_mgr_dev_cbs *cbs, uint8_t tp, void *arg), void *arg);

// Gateway pre-init: prepares the gateway manager and hands the table to the gateway base.
int kora_iot_gw_pre_init(const gw_infra_cbs *cbs);
// The gateway base's copy of the table.
gw_infra_cbs *kora_iot_get_infra_cbs(void);
