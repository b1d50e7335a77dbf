// The Bluetooth gateway's cloud calls for itself and its mesh side, and the gateway's beacon
// identity (a 16-byte key and a 16-bit node id fetched from the cloud, kept in the key-value store
// and loaded at the BLE start).
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#define BT_GROUP_LIST_MAX 32

// A new mesh local id in the background (at most 3 tries): result(local id, user) on success;
// release(user) once at the end in every case (at once when nothing could be queued). 0, -3, or
// the queue's error.
typedef void (*GW_MESH_LOCAL_ID_CB)(uint16_t local_id, void *user);
int gw_mesh_local_id_alloc_async(GW_MESH_LOCAL_ID_CB result, void *user, void (*release)(void *user));
// The same call in the caller's thread, up to 3 times: 0 or -1.
int gw_mesh_local_id_alloc(uint16_t *local_id);
// The local group ids of a node: list[0] the count (the caller sets 0), then up to 32 ids.
// 0, -3, -1 bad answer, or the call's error.
int gw_local_group_relation_get(const char *node_id, uint16_t *list);
int gw_ir_local_id_relation_save(const char *local_id, const char *node_id);
// The answer's result belongs to the caller.
int gw_blu_preactive(const char *json, cJSON **result);
int gw_mesh_master_update(const char *json, cJSON **result);

// Loads the identity from the store and subscribes to "stat.active" and "stat.net".
int __gw_init_beacon_info(void);
int gw_get_beacon_key_async(void);
int __gw_get_beacon_nodeid_async(void);
// The key into buf (at least 16 bytes): 0, -2 short buffer, -6 not loaded. Also what the BLE
// central's gw_beacon_key_get answers once the BLE side has started.
int kora_gw_bt_beacon_key_copy(uint8_t *buf, uint32_t len);
int gw_beacon_nodeid_get(uint16_t *node_id);
void gw_beacon_key_clear(void);
void gw_beacon_nodeid_clear(void);

// The event handlers (also called by tests with their data).
int gw_beacon_stat_active_cb(void *data);
int gw_beacon_stat_net_cb(void *data);
// Tests: the identity forgotten in memory (the store keeps it), as after a restart.
void gw_beacon_info_reset(void);
