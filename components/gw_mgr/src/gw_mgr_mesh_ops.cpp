// Fills the Bluetooth gateway's mesh entry table with the mesh services' operations, and the mesh
// services' group-OTA operations with the sub-device group upgrade's.
#include "gw_mgr_mesh_ops.h"

#include "kora_gw_mesh_mgmt.h"
#include "kora_subdev_grpota.h"
#include "online_state.h"

void gw_mgr_mesh_ops_install(void)
{
    kora_gw_mesh_bt_ops_install();
    kora_gw_mesh_grpota_ops ops = {grpota_state_get, grpota_dev_version_report};
    kora_gw_mesh_grpota_ops_set(&ops);
}
