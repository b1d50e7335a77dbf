// The provisioner's hold of the gateway's mesh identity: it keeps the application key (for the
// keys it adds to new nodes) and hands the identity to the mesh stack.
#pragma once

#include "pal_ble_mesh.h"

// The stack's result.
int pal_mesh_prov_set_local_info(mesh_local_info info);
// The application key kept by the last successful set: 0, -6 none yet, -2 null out.
int pal_mesh_prov_app_key_get(uint8_t key[16]);
