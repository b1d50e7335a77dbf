// Between the provisioner's files: the stage table, its retry timer and its configuration sends.
#pragma once

#include "pal_mesh_prov.h"

// The stage table run on one fetched event (thread "provision").
void pal_mesh_prov_stage_handle(pal_mesh_prov_event *evt);
// The workflow's timer created and the stage back at idle: 0 or the timer's code.
int pal_mesh_prov_workflow_setup(void);
void pal_mesh_prov_workflow_reset(void);
// The busy mark dropped (an invitation that was never queued).
void pal_mesh_prov_busy_clear(void);
int pal_mesh_prov_busy_take(void);

// Configuration messages to the node (device key); the adapter's result.
int pal_mesh_prov_compo_get_send(const mesh_node_info *node);
int pal_mesh_prov_appkey_add_send(const mesh_node_info *node);
int pal_mesh_prov_model_bind_send(const mesh_node_info *node, uint16_t elem, uint32_t model);
int pal_mesh_prov_net_tx_send(const mesh_node_info *node);
// Each used unbound model bound in slot order until the adapter takes one: the sends tried.
int pal_mesh_prov_bind_next(void);
// Every used entry of that element and model marked bound: the used entries still unbound.
int pal_mesh_prov_active_model_bound(uint16_t elem, uint32_t model);
void pal_mesh_prov_active_clear(void);
