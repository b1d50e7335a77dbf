// The compound commands of the data hub: their generators and the send and result steps of their
// chains of NCP sub-commands.
#include "bluetooth_host/core/data_hub.h"

#include "bluetooth_host/core/mesh_gw_dispatcher.h"

namespace {

// A compound command whose chain this build does not carry: refused with status 2.
int refuse(mesh_gw_cmd_msg *m)
{
    mesh_gw_report(m->cmdId, HUB_EVT_STATUS, HUB_ST_FAIL, m->params ? 0xFFFFFFFFu : m->agentHandle, nullptr);
    return 1;
}

} // namespace

int hub_gen_coex(mesh_gw_cmd_msg *m, hub_ncp_msg *)
{
    return refuse(m);
}

int hub_gen_import(mesh_gw_cmd_msg *m, hub_ncp_msg *)
{
    return refuse(m);
}

int hub_gen_form_group(mesh_gw_cmd_msg *m, hub_ncp_msg *)
{
    return refuse(m);
}

int hub_gen_join_group(mesh_gw_cmd_msg *m, hub_ncp_msg *)
{
    return refuse(m);
}

int hub_gen_del_from_group(mesh_gw_cmd_msg *m, hub_ncp_msg *)
{
    return refuse(m);
}

int hub_gen_ctrl(mesh_gw_cmd_msg *m, hub_ncp_msg *)
{
    return refuse(m);
}

int hub_gen_vm(mesh_gw_cmd_msg *m, hub_ncp_msg *)
{
    return refuse(m);
}

const hub_com_steps *hub_com_steps_of(uint8_t)
{
    return nullptr;
}
