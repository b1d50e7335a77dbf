// Fills the Bluetooth gateway's mesh entry table with the mesh services' operations (rapid
// provisioning's slots included), and the mesh services' group-OTA operations with the sub-device
// group upgrade's.
#include "gw_mgr_mesh_ops.h"

#include "kora_gw_bt_mesh_ops.h"
#include "kora_gw_mesh_mgmt.h"
#include "kora_subdev_grpota.h"
#include "online_state.h"
#include "rapid_prov.h"

// The join start hands a context, the join stop none.
static int rapid_prov_slot_start(void *ctx, int) { return rapid_prov_start(ctx != nullptr, 0); }

void gw_mgr_mesh_ops_install(void)
{
    kora_gw_mesh_bt_ops_install();
    kora_gw_bt_mesh_ops o;
    kora_gw_bt_mesh_ops_get(&o);
    o.rapid_prov_adv_proc = rapid_prov_rx;
    o.rapid_prov_start = rapid_prov_slot_start;
    o.rapid_prov_vendor_msg_send = mesh_set_dev_proxy_timed;
    kora_gw_bt_mesh_ops_set(&o);
    kora_gw_mesh_grpota_ops ops = {grpota_state_get, grpota_dev_version_report};
    kora_gw_mesh_grpota_ops_set(&ops);
}
