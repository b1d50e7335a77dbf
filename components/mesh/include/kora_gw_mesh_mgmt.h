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
// Milliseconds to the next configuration attempt (0 due, PAL_WAKE_FOREVER once configured).
uint32_t kora_gw_mesh_net_config_wait_ms(void);

// Before a freshly provisioned device is bound: the bound mesh sub-device with that MAC (hex
// text, any case) is unbound. Always 0.
int kora_gw_mesh_dev_unbind_by_mac(const char *mac);

// ---- life and adapter slots ----

struct recv_dp_query;

// The provisioner's fan-out gets the manager's event handler first, then the provisioner is set
// up and its thread "provision" started. The mode is only logged.
int kora_gw_mesh_init(uint32_t mode);
// The mesh adapter (BT type 2) registered, "dev.fake.off" subscribed (heartbeat strategy 0), the
// device lists, the manager state and the reliable queue made, the thread "mesh_mgr" started.
// A second start does nothing.
int kora_gw_mesh_start(void);
int __kora_mesh_mgr_init(void);
int kora_gw_mesh_mgr_inited(void);
// One pass of the manager thread "mesh_mgr" (at most every 200 ms).
void kora_gw_mesh_mgr_pass(void);
// How long the manager waits after a pass (an input may end the wait, never before 200 ms): 200
// while the join permit is on or fast provisioning runs (their steps are looked at every pass),
// until the next network configuration attempt while unconfigured, else PAL_WAKE_FOREVER.
uint32_t kora_gw_mesh_mgr_wait_ms(void);
// Signals the manager thread: a join permit or fast provisioning started.
void kora_gw_mesh_mgr_wake(void);
// The stack's events as the provisioner fans them out.
void kora_gw_mesh_prov_event_cb(const pal_mesh_event *evt);

int kora_gw_mesh_type_enabled(void);
// Type 1 (a list synchronisation) keeps the node; else Config Node Reset, then the stack forgets it.
void kora_gw_mesh_dev_delete(const char *id, int type);
void kora_gw_mesh_dev_reset(const char *id);
// Non-zero: removed, unbound, reported 2; 0: attributes refreshed, reported 1, a local id kept
// while it was added saved in the cloud.
void kora_gw_mesh_bind_notify(const char *id, int result);
// The application's bind notice (BT kind 0).
void kora_gw_mesh_app_bind_notify(const char *id, int result);
// 1 topology update, 2 cache deleted.
void kora_gw_mesh_topo_notify(const char *id, int change);
// kind 0 object DPs, 1 raw DP.
void kora_gw_mesh_dp_send(int kind, void *cmd);
void kora_gw_mesh_dp_query(const struct recv_dp_query *q, uint8_t flag);
int kora_gw_mesh_fake_off_cb(void *data);

// The Bluetooth gateway core's entry table for the mesh side, filled with the manager's
// operations (once, at start, by the layer above).
void kora_gw_mesh_bt_ops_install(void);

// The vendor-model adapter's receivers of the mesh services (once, at start).
void kora_gw_mesh_rx_handlers_install(void);

// Tests: the start and init create no threads; kora_gw_mesh_mgr_pass stands in for them.
void kora_gw_mesh_threads_manual(int on);
int kora_gw_mesh_threads_manual_get(void);
// The threads "provision" and "mesh_mgr" started (when absent), and stopped: each ends after its
// current pass and is waited for.
int kora_gw_mesh_threads_start(void);
void kora_gw_mesh_threads_stop(void);
