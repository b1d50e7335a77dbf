// Two actions of the mesh-gateway core's command table: command 43 finishes at once, command 44
// sets the print-level mask of the core's debug print.
#include "bluetooth_host/core/mesh_gw_action.h"

#include "bluetooth_host/core/cmd_host.h"

int mesh_gw_action_noop(mesh_gw_action_ctx *ctx)
{
    ctx->state = 1;
    return 0;
}

int mesh_gw_action_set_print_level(mesh_gw_action_ctx *ctx)
{
    mesh_gw_debug_mask_set(((const uint8_t *)ctx->arg)[0]);
    ctx->state = 1;
    if (ctx->result)
        *(uint8_t *)ctx->result = 1;
    return 0;
}

const mesh_gw_cmd_action mesh_gw_cmd_action_table[] = {
    {mesh_gw_action_noop, 0, 0, 43, 84},
    {mesh_gw_action_set_print_level, 0, 1, 44, 103},
};
const uint32_t mesh_gw_cmd_action_num = sizeof mesh_gw_cmd_action_table / sizeof mesh_gw_cmd_action_table[0];
