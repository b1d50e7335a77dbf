// The receivers of the vendor-model adapter filled at mesh start: fast-provisioning answers, group
// subscription status and lists, relay status, fittings requests.
#include "fast_prov.h"
#include "group_manage.h"
#include "kora_gw_mesh_mgmt.h"
#include "mesh_hal_adapter.h"
#include "mesh_proxy_active_device.h"
#include "rapid_prov.h"

#include <string.h>

void kora_gw_mesh_rx_handlers_install(void)
{
    mesh_hal_rx_handlers h;
    memset(&h, 0, sizeof(h));
    h.group_sub_status = group_sub_status_recv;
    h.group_sub_list = group_sub_list_recv;
    h.fittings_answer = mesh_fittings_active_recv;
    h.relay_status = mesh_relay_status_recv;
    h.fp_vendor_msg = fp_vendor_msg_handle;
    mesh_hal_rx_handlers_set(&h);
}
