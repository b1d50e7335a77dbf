// The cluster's local keys: the master's table of the other gateways' local keys, learned from
// the cloud, stored in the encrypted common database ("cls_lck_key_a", written 60 s after the
// last change), and beside it the nodes' protocol versions, in memory only.
#pragma once

#include <stdint.h>

#define LAN_CLUSTER_LK_ID_LEN 25
#define LAN_CLUSTER_LK_KEY_LEN 16
#define LAN_CLUSTER_PV_LEN 10
#define LAN_CLUSTER_LK_MAX 64
#define LAN_CLUSTER_LK_ITEM "cls_lck_key_a"
#define LAN_CLUSTER_LK_SAVE_MS 60000

typedef struct {
    char id[LAN_CLUSTER_LK_ID_LEN + 1];
    char local_key[LAN_CLUSTER_LK_KEY_LEN + 1];
    uint32_t ok; // 1: the key is valid and the node accepted; 0: refused, no key
} lan_cluster_lk_node;

// The node report's collector of saved keys: an array of cap records of which cnt are filled.
typedef struct {
    lan_cluster_lk_node *nodes;
    uint32_t cnt;
    uint32_t cap;
} lan_cluster_lk_collector;

// 1 for a gateway id as the LAN carries it: 1 to 25 letters, digits, '_' or '-' (anything else
// could change the texts the id is written into).
int lan_cluster_id_valid(const char *id);

// Starts the store once (0 at once later): the stored table loaded, -8 when it is not a JSON
// object, -1 without its pool thread, or the read's or mutex's error.
int lan_cluster_local_key_init(void);
// Stores the records' keys (every record given): 0 (also before init); -2 for null or none.
int lan_cluster_save_local_key(const lan_cluster_lk_node *nodes, uint32_t cnt);
// A new array (pal_free) of every stored key, ok 1: 0; -2 when none is stored.
int lan_cluster_get_all_local_key(uint32_t *cnt, lan_cluster_lk_node **nodes);
// The node's key, exactly 16 characters, into 17 bytes: 0; -6 none; -2 null arguments.
int lan_cluster_get_node_local_key(const char *id, char *key);
// The node's key text into a buffer of size bytes (cut, terminated): 0; -8 none; -2 null.
int lan_cluster_get_local_key(const char *id, char *buf, uint32_t size);
// The node's protocol version (at most 10 characters): 0; -2 null; -3 no memory.
int lan_cluster_set_node_pv(const char *id, const char *pv);
// Into 11 bytes: 0; -6 none; -2 null arguments.
int lan_cluster_get_node_pv(const char *id, char *pv);
// The node report's per-node step (collector, id): adds the node's saved key (or the one the
// hook gives) while there is room. 0.
typedef void (*LAN_CLUSTER_LK_HOOK)(const char *id, char key[LAN_CLUSTER_LK_KEY_LEN + 1]);
void lan_cluster_local_key_hook_set(LAN_CLUSTER_LK_HOOK hook);
int __load_node_local_key_cb(void *collector, const char *id);
// Forgets both tables and the start (tests); nothing stored is touched.
void lan_cluster_local_key_deinit(void);
