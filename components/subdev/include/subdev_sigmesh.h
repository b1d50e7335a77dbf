// Mesh network data of the gateway: the network and application keys and the gateway's own node
// address (created once by the cloud, stored as "gw_si"), node addresses for new devices in
// batches, the source address, device authentication keys and device keys, bind status and the
// bind result report of mesh/BLE devices. Only the cloud, the record store and the node table are
// touched here; the radio layers call these through the public sub-device API.
#pragma once

#include "subdev_sto_rcd.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define SUBDEV_EVT_SIG_BLE_BIND "sig.ble.bind" // const char * (the device id)
#define SUBDEV_EVT_TOPO_UPDATE "topo.updt.ntf"  // subdev_sigmesh_topo_notice *

// The topology-update notice of a mesh device: the id and its cached "bizExt" text (may be null).
// Both belong to the publisher for the publication only; subscribers copy what they keep.
typedef struct {
    const char *dev_id;
    const char *biz_ext;
} subdev_sigmesh_topo_notice;

#define SUBDEV_SIGMESH_NODE_MAX 64
typedef struct {
    int cnt;
    uint16_t nodes[SUBDEV_SIGMESH_NODE_MAX];
} subdev_sigmesh_nodes;

typedef struct {
    char auth_key[33];
    char rand[33];
} subdev_sigmesh_auth_key;

typedef struct {
    char sec_key[33];
    char local_key[33];
    char sign[9];
} subdev_sigmesh_dev_keys;

int subdev_sigmesh_set_net_info(const subdev_sigmesh_net_info *info);
int subdev_sigmesh_get_net_info(subdev_sigmesh_net_info *info);
int subdev_sigmesh_read_net_info(subdev_sigmesh_net_info *info);
// count addresses at most (SUBDEV_SIGMESH_NODE_MAX), without those already in use.
int subdev_sigmesh_alloc_nodes(int count, subdev_sigmesh_nodes *out);
int subdev_sigmesh_get_source_node(uint16_t *node);
int subdev_sigmesh_get_auth_key(const char *uuid, subdev_sigmesh_auth_key *out);
int subdev_sigmesh_get_auth_key_v2(const char *uuid, const char *mac, subdev_sigmesh_auth_key *out);
int subdev_sigmesh_get_dev_keys(const char *dev_id, subdev_sigmesh_dev_keys *out);
int subdev_sigmesh_get_bind_stat(const char *uuid, const char *encrypted, int *bound);
int subdev_sigmesh_rept_bind_stat(const char *dev_id, int success);
int subdev_sigmesh_rept_bind_stat_v2(const char *dev_id, int success, const char *ext);

// "kora.device.sub.add.result" 1.1: the id under "successNodes" for result 1, else "failNodes";
// ext (optional) as "options"."bizExt".
int rept_dev_sig_ble_bind_stat(const char *dev_id, int result, const char *ext);

int subdev_sigmesh_init(void);
void subdev_sigmesh_deinit(void);
int subdev_sigmesh_active(void);
int subdev_sigmesh_reset(void);
int subdev_sigmesh_clear(void);

// One network creation: 0, -4 without the mesh capability, -1 on an incomplete answer, or the
// cloud's / the store's error.
int subdev_sigmesh_create_net(void);
// One creation as the retry timer runs it; the delay in ms of the next try (0: none).
uint32_t subdev_sigmesh_create_run(void);
int subdev_sigmesh_need_create(void);

// Mesh devices in the topology service (type 2) and in the cloud list sync.
// An unbound mesh node (tp 1, sigmesh_sync 1) for a device the cloud knows; 0 when it exists.
int subdev_sigmesh_create_node(const char *dev_id);
// The "ability" of a mesh device's cloud details into its record: the ability, the sub-type by its
// bits (a low-power device is marked offline until it reports) and a beacon node's address. 1 when
// the details hold an ability, else 0 and the record is unchanged.
int subdev_sigmesh_apply_ability(subdev_dev_if *r, const char *cid, const cJSON *detail);
// The list callbacks: the cloud's {"node","type","mesh"} list, and the election variant's
// {"nodeId","status","type"} list (-2 for a null list).
void subdev_sigmesh_list_cb(const cJSON *list);
int subdev_sigmesh_election_list_cb(const cJSON *list);
// The cached "bizExt" text of a device (a new text, pal_free), or null.
char *subdev_sigmesh_topo_cache_get(const char *dev_id);
