// Zigbee gateway core: groups and scenes of Zigbee devices (Groups cluster 0x0004, Scenes cluster
// 0x0005). Group ids above 9999 are cloud groups: each grouped endpoint of the device joins
// base + its group index (kora_z3_dp_layout.h). Group ids of 9999 or less are scene groups: the
// endpoints that the preceding scene-type DP commands addressed join them, recorded a moment
// earlier in the scene-device cache kept here.
//
// Awaited requests share one wait record and one notify handle; one lock serialises them, so
// concurrent callers each get their own result. The answer handlers of the Groups and Scenes
// clusters end a wait with kora_z3_grp_sce_answer.
#pragma once

#include "pal_system.h"
#include "smart_frame.h"

#include <stdint.h>

#define Z3_CLUSTER_GROUPS 0x0004
#define Z3_CLUSTER_SCENES 0x0005
#define Z3_GRP_SCE_PAYLOAD_MAX 128
#define Z3_CLOUD_GRP_MIN 10000 // group ids from here on are cloud groups
#define Z3_GRP_WAIT_MS 10000   // awaited cloud-group command
#define Z3_SCE_WAIT_MS 4000    // awaited scene-group or scene command
#define Z3_SCE_CACHE_MS 30000  // the scene-device cache is cleared this long after its last update
#define Z3_SCE_EP_MAX 8
#define Z3_SCE_FRAME_MAX 1132

// Wait results: 0 success, 2 time-out; failing answers give 1 (0x89 insufficient space),
// 3 (0x87 invalid value, scene adds and stores) or 5 (any other failing status).
#define Z3_WAIT_OK 0
#define Z3_WAIT_NO_SPACE 1
#define Z3_WAIT_TIMEOUT 2
#define Z3_WAIT_INVALID 3
#define Z3_WAIT_FAILED 5

// What the wait is for: a Groups answer, a Scenes answer, a scene panel's Add Scene answer.
#define Z3_SYN_GRP 0
#define Z3_SYN_SCE 1
#define Z3_SYN_PANEL 2

typedef struct {
    int result;
    SEM_HANDLE sem; // exists only during one request
} kora_z3_sce_wait;

// ---- Requests of the Zigbee service ----

int kora_z3_dev_grp_add(const char *dev_id, const char *gid);     // group id above 9999
int kora_z3_dev_sce_grp_add(const char *dev_id, const char *gid); // group id 9999 or less
int kora_z3_dev_grp_del(const char *dev_id, const char *gid);
int kora_z3_dev_sce_grp_del(const char *dev_id, const char *gid);
int gw_adapter_sce_add(const char *dev_id, const char *gid, const char *sid);
int gw_adapter_sce_del(const char *dev_id, const char *gid, const char *sid);
// Recall Scene to every device on endpoint 255 (broadcast).
int kora_z3_sce_recall(const char *gid, const char *sid);

// ---- Command builders: 0 sent, -1 a bad argument, a payload past 128 bytes or a failed send,
// -4 an unsupported command ----

// dev_id null: the frame goes as a broadcast.
int kora_z3_grp_set(const char *dev_id, uint8_t cmd, const uint16_t *gids, uint32_t cnt, const char *name,
                    uint8_t ep);
int kora_z3_sce_set(const char *dev_id, uint8_t cmd, uint16_t gid, uint8_t sid, uint16_t trans_time,
                    const char *name, const uint8_t *ext, uint8_t ext_len, uint8_t ep);

// ---- Adapters (no wait) ----

int __gw_adapter_grp_add(const char *dev_id, const char *gid, uint8_t ep);
int __gw_adapter_grp_del(const char *dev_id, const char *gid, uint8_t ep);
int __gw_adapter_sce_add(const char *dev_id, const char *gid, const char *sid, uint8_t ep);
int __gw_adapter_sce_del(const char *dev_id, const char *gid, const char *sid, uint8_t ep);
// Removes the device from every group: its tokens in the group file, then Remove All Groups.
int __gw_adapter_all_grp_del(const char *dev_id);

// One awaited group command for group base + index on the endpoint: the wait result, or the
// semaphore's, the notify handle's or the send's code.
int gw_adapter_grp_add(const char *dev_id, const char *base_gid, int32_t index, uint8_t ep);
int gw_adapter_grp_del(const char *dev_id, const char *base_gid, int32_t index, uint8_t ep);

// ---- Waits ----

// The notify handle's callback: type NOTIFY_FINISH / NOTIFY_ERROR / NOTIFY_TIMEOUT.
void kora_z3_sce_notify_cb(int type, void *user);
// An answer of the kind (Z3_SYN_*) from the device with its wait result: 0 when it ended the
// wait, -1 when no such wait runs (the answer is dropped).
int kora_z3_grp_sce_answer(int kind, const char *dev_id, int result);
// The wait result of a Groups (cluster 0x0004) or Scenes (0x0005) answer's status byte.
int kora_z3_grp_sce_status_result(uint16_t cluster, uint8_t cmd, uint8_t status);
// 1 while a wait of the kind runs.
int kora_z3_grp_sce_waiting(int kind);
// Runs fn under the lock of the awaited requests (the scene panels' binding shares it).
int kora_z3_grp_sce_serialised(int (*fn)(void *arg), void *arg);
kora_z3_sce_wait *kora_z3_get_sce_wait(void);
// An awaited request of another module: begin takes the requests' lock and creates the wait's
// semaphore (its code on failure, the lock released); each await arms the notify handle for ms,
// marks the wait of the kind for the device and sends; 0 with *result once the wait ended, or the
// arming's, the send's or the semaphore's code (the mark cleared); end releases both.
int kora_z3_grp_sce_req_begin(void);
int kora_z3_grp_sce_await(int kind, const char *dev_id, uint32_t ms, int (*send)(void *arg), void *arg,
                          int *result);
void kora_z3_grp_sce_req_end(void);

// ---- Scene-device cache ----

// Records the endpoints a scene-type DP command addressed: 0, -2 for a null id, -3 without memory.
int __update_sce_list(const char *dev_id, uint32_t cnt, const uint8_t *eps);
// Stores the DPs of a scene-type command of a private-cluster device: kind 1 a recv_obj_dp_cmd,
// any other a recv_raw_dp_cmd. 0, -3 without memory (raw commands).
int kora_z3_sce_dp_save(const char *dev_id, int kind, const void *cmd);
// Removes the device's node (its id compared ignoring case).
void kora_z3_sce_dev_del(const char *dev_id);
// Clears the whole cache (the cache timer's callback).
void kora_z3_sce_list_clear(void);
// Nodes in the cache; the recorded endpoints of a device (-1 without a node).
uint32_t kora_z3_sce_cache_num(void);
int kora_z3_sce_cache_eps(const char *dev_id, uint8_t eps[Z3_SCE_EP_MAX], uint32_t *cnt);
// The stored DPs of the device as private-cluster DP entries, then Add Scene (wrapped as an
// extension field set of cluster 0xEF00 when wrap is 1) to endpoint 1.
int kora_z3_sce_dp_scene_add(const char *dev_id, uint16_t gid, uint8_t sid, int wrap);
// Creates the cache timer (the network-ready services call it).
int kora_z3_sce_cache_timer_init(void);

// ---- Services of other modules, filled once at start; an empty slot does nothing ----

typedef struct {
    // Group-file tokens: every one of the device (flag: the device is cleaned up whole) / one.
    int (*grp_file_dev_del)(const char *dev_id, int flag);
    int (*grp_file_del)(const char *dev_id, const char *gid);
    // One private-cluster DP entry into out (cap bytes): the bytes written, below 0 on failure.
    int (*dp_entry_build)(uint8_t dpid, uint8_t type, const uint8_t *val, uint32_t len, uint8_t *out,
                          uint32_t cap);
} z3_grp_scene_ops;
void kora_z3_grp_scene_set_ops(const z3_grp_scene_ops *ops); // null empties the table
