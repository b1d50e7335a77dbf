// The provisioner's hold of the gateway's mesh identity (it keeps the application key for the
// keys it adds to new nodes and hands the identity to the mesh stack), its fan-out of the mesh
// stack's events to up to 4 handlers, its callbacks and its event loop.
#pragma once

#include "pal_ble_mesh.h"

// The stack's result.
int pal_mesh_prov_set_local_info(mesh_local_info info);
// The application key kept by the last successful set: 0, -6 none yet, -2 null out.
int pal_mesh_prov_app_key_get(uint8_t key[16]);

#define PAL_MESH_PROV_HANDLER_MAX 4

// Appended in registration order: 0, -24 when 4 are registered, -2 null.
int pal_mesh_prov_event_handler_add(PAL_MESH_EVENT_CB handler);
// Every registered handler, in order.
void pal_mesh_prov_event_dispatch(const pal_mesh_event *evt);
// The adapter as provisioner with the fan-out as its callback (its failure is logged, not
// returned) and the event queue: 0 or the queue's creation code.
int pal_mesh_prov_init(void);

typedef struct {
    int32_t result;
    mesh_node_info node;
    uint8_t compo[256];
    uint8_t compo_len;
} mesh_prov_report;
typedef struct {
    void (*result)(mesh_prov_report report);
    void (*invite_retry)(const uint8_t uuid[16]);
} pal_mesh_prov_callbacks;
// -2 for null; else each callback given is kept: 0.
int pal_mesh_prov_cb_register(const pal_mesh_prov_callbacks *cbs);
pal_mesh_prov_callbacks pal_mesh_prov_cb_get(void);
// One event of the queue (returns at once when it is empty).
void pal_mesh_prov_event_loop(void);

// Tests: handlers and callbacks forgotten.
void pal_mesh_prov_reset(void);
