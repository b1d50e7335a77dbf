// Multi-home cluster information: for every gateway heard on the LAN, whether it belongs to this
// gateway's home, learned from the cloud ("kora.device.lan.node.sync" 2.0), kept across restarts
// ("dev_cls_info"), and handed to the cluster's filters. The same answer carries the home's local
// keys for the key store.
#pragma once

#include <stdint.h>

#define LAN_HOME_ST_UNKNOWN 0
#define LAN_HOME_ST_SAME 1
#define LAN_HOME_ST_NOT_SAME 2
#define LAN_HOME_ITEM "dev_cls_info"
#define LAN_HOME_SAVE_MAX 64
#define LAN_HOME_BATCH 50
#define LAN_HOME_SYNC_API "kora.device.lan.node.sync"
#define LAN_HOME_SYNC_VER "2.0"

typedef struct {
    uint8_t st;
    uint32_t cap;       // 1: the node supports multi-home
    uint32_t last_seen; // monotonic seconds; 0: not heard since this start
} lan_home_node_info;

typedef void (*LAN_HOME_ST_CB)(const char *id, uint8_t old_st, uint8_t new_st);

// Starts the common state once: the stored records loaded, the slow sync armed. 0, -3 no
// memory, -1 without a pool thread, or the failing step's code.
int lan_cluster_multi_home_common_init(void);
// The node was heard now with its capability bit and lan seq: 0; -4 before init; -2 null id.
int lan_cluster_multi_home_update_node(const char *id, uint32_t cap, uint32_t seq);
// 0; -6 no record; -4 before init; -2 null arguments.
int lan_cluster_multi_home_get_node(const char *id, lan_home_node_info *out);
// Sets a node's home state (hooks told and a save armed on a change): 0; -6 no record; -4 before
// init; -2 null id.
int lan_cluster_multi_home_set_st(const char *id, uint8_t st);
// (Re)starts the sync with the cloud after that many seconds: 0; -4 before init.
int lan_cluster_multi_home_delay_sync(uint32_t seconds);
// At most 4 hooks: 0; -1 full; -2 null or before init.
int lan_cluster_multi_home_reg_st_cb(LAN_HOME_ST_CB cb);

// The steps the timers run, callable directly (tests and the device base): one synchronisation
// with the cloud on the calling thread (0, or the first failed request's code); the save of the
// records; the processing of one cloud answer (the key store's result, -9 for a malformed one).
int lan_cluster_multi_home_sync_now(void);
int lan_cluster_multi_home_save_now(void);
int lan_cluster_multi_home_answer_proc(const struct cJSON *result);
// Forgets the records and the start (tests); nothing stored is touched.
void lan_cluster_multi_home_common_deinit(void);

// ---- the master side: the largest gateway on the LAN, whatever its home ----

#define LAN_HOME_MST_LAN_MAX 0     // this gateway is the largest on the LAN
#define LAN_HOME_MST_LAN_NOT_MAX 1 // another one is larger; no reason to stand aside
#define LAN_HOME_MST_ADAPT_OLD 2   // the largest is of another home and old gateways are near: suspended
#define LAN_HOME_NEAR_S 30         // a gateway heard within 30 s counts as present
#define LAN_HOME_CHECK_MS 60000

// A node as the cluster's search, keep-alive and master confirm messages carry it.
typedef struct {
    char id[26];
    uint32_t ip;
    uint32_t lan_seq;
    uint16_t lan_cap;
    uint32_t lan_ablilty;
} lan_home_node_msg;

// The election's suspend operation (1 suspend, 0 resume; acts only on a change).
typedef void (*LAN_HOME_SUSPEND_CB)(int suspend);
void lan_cluster_multi_home_reg_suspend_cb(LAN_HOME_SUSPEND_CB cb);

// Starts the master side once (and the common part): this gateway the largest, the 60 s check
// armed, "gw.lanmst.enable" followed. 0 or the failing step's code.
int lan_cluster_multi_home_master_init(void);
// Filters of the node search and keep-alive messages, and of the master confirmations: 0 lets
// the message go on to the cluster, non-zero consumes it (another home's, unknown yet, or own).
int __search_filter_cb(const lan_home_node_msg *node);
int __master_confirm_filter_cb(const lan_home_node_msg *node);
// The check the 60 s timer runs; the home master state it leaves.
int __tmm_check_st_run(void);
int lan_cluster_multi_home_master_state(void);
// The id of the largest node known (into 26 bytes): 0, or -4 before init.
int lan_cluster_multi_home_max_node(char *id);
void lan_cluster_multi_home_master_deinit(void);
