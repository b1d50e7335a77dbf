// What the mesh side knows and asks of its nodes' state: heartbeat queries and refreshes, the
// fake-offline query, the staggered query of offline devices after a power-on report, the LQI
// estimate and the node attribute list (group-OTA support and version).
#pragma once

#include <stdint.h>

#include "gw_uni_msg_queue.h"

// Slot 10: an attribute query for a device with uddd_ext bit 11, else the on/off query.
int kora_gw_mesh_hb_query(const char *id);
// A heartbeat of the device to the registry (strategy 1) or the gateway's extension (0).
int kora_gw_mesh_hb_refresh(const char *id);
void mesh_online_hb_refresh(uint16_t addr);

// Generic OnOff Get to the node, queued with priority 2; 0xFFFF (fake offline): to all nodes with
// priority 3.
void mesh_online_query(uint16_t addr);
void mesh_fake_offline_query(uint16_t addr);
// Vendor attribute query, blocking until it has left the queue.
void mesh_attr_vendor_query(uint16_t addr);

// Slot 14: 10 heartbeat queries in a burst on a temporary thread, answers counted for 4 s, the
// count (at most 10) reported as the device's LQI. One query at a time.
int kora_gw_mesh_lqi_query(const char *id);
void kora_gw_mesh_lqi_rsp_count(const char *id);
#define MESH_LQI_PACKS 10
#define MESH_LQI_WINDOW_MS 4000

// 0, -3 when a new entry cannot be allocated.
int kora_gw_mesh_node_attr_refresh(uint16_t addr, uint32_t grp_ota, uint16_t version);
int kora_gw_mesh_node_attr_delete(uint16_t addr);
// 0 and the entry's values, -6 none.
int kora_gw_mesh_node_attr_get(uint16_t addr, uint32_t *grp_ota, uint16_t *version);
int kora_gw_mesh_grp_ota_support_report(uint16_t addr);

// Group OTA of sub-devices as the mesh side reaches it (filled from above at start): the state
// word (0 when empty) and the version update of a device taking part.
typedef struct {
    int (*state_get)(void);
    int (*dev_version_update)(const char *id, const char *ver);
} kora_gw_mesh_grpota_ops;
void kora_gw_mesh_grpota_ops_set(const kora_gw_mesh_grpota_ops *ops);

// Power-on: every offline mesh device queried, the first 1 s after the start, each later one
// 2 s after a query (100 ms after a device that came online meanwhile). At most once in 5 s.
int kora_gw_mesh_pwron_query_start(void);
// The first and the current (IV index, sequence number) pairs uploaded as a debug log.
int kora_gw_mesh_seq_iv_report(void);
void kora_gw_mesh_pwron_query_step(GW_TM_MSG_S *tm);
#define MESH_PWRON_FIRST_MS 1000
#define MESH_PWRON_QUERY_MS 2000
#define MESH_PWRON_SKIP_MS 100

// The manager's part: the power-on list and its timer message on the pool, the LQI record and
// the attribute list under the manager mutex. 0 or the failing step's code.
int kora_gw_mesh_state_init(void *pool, void *mutex);
// The power-on timer message (tests read its remaining time).
GW_TM_MSG_S *kora_gw_mesh_pwron_tm_get(void);
