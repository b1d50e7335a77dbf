// The mesh manager's identity and addresses: the gateway's own mesh identity (source address from
// the cloud kept under "mesh_source", keys from the registry) and unicast addresses for new nodes
// out of batches of 20 that the cloud grants.
#pragma once

#include <stdint.h>

#include "pal_ble_mesh.h"

#define KORA_MESH_SOURCE_KEY "mesh_source"
#define KORA_MESH_NODE_BATCH 20
#define KORA_MESH_ERR_NO_NET (-916)

// -2 on a null out; the registry's code before the mesh network exists; the fetch's code.
int kora_gw_mesh_local_info_get(mesh_local_info *out);
// The source address from the cloud (a second, temporary one asked and dropped), stored as "%u"
// with its NUL under "mesh_source".
int kora_gw_mesh_source_node_fetch(uint16_t *out);
// Next free unicast address: -2 null out, -916 no cloud, -9 a refill that kept no address.
int kora_gw_mesh_node_addr_alloc(uint16_t *out);
int kora_gw_mesh_node_batch_refill(void);
// State 2 (gateway reset) forgets the source address.
void kora_gw_mesh_gw_stat_notify(int state);
// 1 when the hex id is the gateway's own source address.
int kora_gw_mesh_is_local_addr(const char *id);

// Hands the identity to the provisioner; on success the network counts as configured for the
// rest of the run.
int kora_gw_mesh_info_set(void);
// One pass of the manager thread's configuration retry: nothing once configured; else at once on
// the first pass and then at least 15 s (POSIX seconds) after the previous attempt.
void kora_gw_mesh_net_config_try(void);
int kora_gw_mesh_net_configured(void);

// Before a freshly provisioned device is bound: the bound mesh sub-device with that MAC (hex
// text, any case) is unbound. Always 0.
int kora_gw_mesh_dev_unbind_by_mac(const char *mac);
