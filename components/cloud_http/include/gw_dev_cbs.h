// The callback types of operations on devices and the tables made of them: the gateway base
// keeps the infrastructure table, the protocol, DP and gateway-manager registries above it keep
// the others.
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
