// The host-side command stage on "host_task": one command at a time is taken off the host link's
// command queue, its row's action runs with every NCP event and fired core timer until it ends,
// and its result goes back to the hub on the response queue with the command's sequence word.
#include "bluetooth_host/core/mesh_ncp_cmd.h"
#include "bluetooth_host/core/mesh_ncp_machines.h"

#include "bluetooth_host/utility/mesh_gw_timer.h"
#include "bluetooth_host/utility/mesh_gw_util.h"

#include <string.h>

namespace {

constexpr uint16_t NO_QUEUE = 0xFFFF;
// Passes without new input while an action still moves (a step from start to send, end to done).
constexpr int SETTLE_PASSES = 16;

// NCP command 36, the firmware upgrade: no row of the table, it answers with its own responses.
constexpr uint32_t CMD_NCP_DFU = 36;
const mesh_ncp_cmd_row k_dfu_row = {mesh_ncp_act_dfu, sizeof(mesh_ncp_dfu_area), 0, CMD_NCP_DFU, 0};

uint16_t s_cmd_q = NO_QUEUE, s_rsp_q = NO_QUEUE;
const mesh_ncp_cmd_row *s_row;
hub_ncp_msg s_msg;
mesh_ncp_action_ctx s_ctx;

void release(void)
{
    bgapi_step_timer_release(&s_ctx.step);
    mesh_gw_free(s_ctx.priv);
    mesh_gw_free(s_ctx.result);
    s_ctx = mesh_ncp_action_ctx{};
    s_row = nullptr;
}

// The action is over: its result (status 0 when it failed) to the hub, which frees it.
void finish(void)
{
    bgapi_step_timer_release(&s_ctx.step);
    mesh_gw_free(s_ctx.priv);
    hub_ncp_msg rsp = {s_ctx.result, s_row->rsp_id, s_msg.seq};
    if (!s_row->rsp_id || !mesh_ncp_post_rsp(&rsp))
        mesh_gw_free(s_ctx.result);
    s_ctx = mesh_ncp_action_ctx{};
    s_row = nullptr;
}

// One call of the action, then more without input while its state or its step's still moves.
void run(const bglib_msg *evt, int32_t fired)
{
    s_ctx.evt = evt;
    s_ctx.fired_timer_id = fired;
    for (int pass = 0; s_row && pass < SETTLE_PASSES; pass++) {
        uint32_t state = s_ctx.state, step = s_ctx.step.state;
        int rc = s_row->action(&s_ctx);
        if (rc != 0) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "ncp cmd %u failed (%d)\r\n", s_row->cmd_id, rc);
            finish();
            return;
        }
        if (s_ctx.state == 1) {
            finish();
            return;
        }
        if (s_ctx.state == state && s_ctx.step.state == step)
            break;
        s_ctx.evt = nullptr;
        s_ctx.fired_timer_id = MESH_GW_TIMER_NONE;
    }
}

// The next message: a row's context with its areas, or (no row) nothing to answer.
void take(void)
{
    hub_ncp_msg m;
    if (s_cmd_q == NO_QUEUE || !mesh_gw_mq_get(s_cmd_q, &m, 0))
        return;
    const mesh_ncp_cmd_row *row = m.cmd_id == CMD_NCP_DFU ? &k_dfu_row : mesh_ncp_cmd_row_find(m.cmd_id);
    if (!row) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "ncp cmd %u has no action\r\n", m.cmd_id);
        return;
    }
    s_ctx = mesh_ncp_action_ctx{};
    s_ctx.fired_timer_id = MESH_GW_TIMER_NONE;
    s_ctx.step.timer_id = MESH_GW_TIMER_NONE;
    s_ctx.step.req_handle = -1;
    s_ctx.priv = row->priv_size ? mesh_gw_malloc(row->priv_size) : nullptr;
    s_ctx.result = row->result_size ? mesh_gw_malloc(row->result_size) : nullptr;
    if ((row->priv_size && !s_ctx.priv) || (row->result_size && !s_ctx.result)) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "ncp cmd malloc failure\r\n");
        mesh_gw_free(s_ctx.priv);
        mesh_gw_free(s_ctx.result);
        s_ctx = mesh_ncp_action_ctx{};
        hub_ncp_msg fault = {nullptr, MESH_RSP_SYSTEM_FAULT, m.seq};
        mesh_ncp_post_rsp(&fault);
        return;
    }
    if (s_ctx.priv)
        memset(s_ctx.priv, 0, row->priv_size);
    if (s_ctx.result)
        memset(s_ctx.result, 0, row->result_size);
    s_ctx.arg = {m.param, nullptr};
    s_row = row;
    s_msg = m;
    run(nullptr, MESH_GW_TIMER_NONE);
}

} // namespace

int mesh_ncp_post_rsp(const hub_ncp_msg *msg)
{
    if (s_rsp_q != NO_QUEUE && mesh_gw_mq_send(s_rsp_q, msg))
        return 1;
    mesh_gw_debug_printf(MESH_GW_LOG_ERR, "failed to send Response\r\n");
    return 0;
}

void mesh_ncp_stage_init(uint16_t cmd_q, uint16_t rsp_q)
{
    if (s_row)
        release();
    s_cmd_q = cmd_q;
    s_rsp_q = rsp_q;
}

int mesh_ncp_stage_poll(const bglib_msg *evt, int take_new)
{
    int work = 0;
    // Fired timers, in the order they fired: the event tick's (the scan report) first, then the
    // action's, so that a timer the action registers under a handle just freed is not taken for
    // the expiry of the old one.
    for (int32_t h; (h = mesh_gw_timer_evt_take()) != MESH_GW_TIMER_NONE;) {
        work = 1;
        mesh_ncp_event_tick(nullptr, h);
        if (s_row)
            run(nullptr, h);
    }
    if (evt) {
        work = 1;
        if (s_row)
            run(evt, MESH_GW_TIMER_NONE);
        mesh_ncp_event_tick(evt, MESH_GW_TIMER_NONE);
    }
    if (!s_row && take_new) {
        uint16_t q = s_cmd_q;
        if (q != NO_QUEUE && mesh_gw_mq_count(q)) {
            take();
            work = 1;
        }
    }
    return work;
}

uint32_t mesh_ncp_stage_seq(void)
{
    return s_row ? s_msg.seq : 0;
}

int mesh_ncp_stage_busy(void)
{
    return s_row != nullptr;
}
