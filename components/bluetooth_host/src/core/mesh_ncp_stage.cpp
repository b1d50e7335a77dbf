// The host-side command stage on "host_task": one command at a time is taken off the host link's
// command queue, its row's action runs with every NCP event and fired core timer until it ends,
// and its result goes back to the hub on the response queue with the command's sequence word.
#include "core/mesh_ncp_cmd.h"
#include "core/mesh_ncp_machines.h"
#include "core/cmd_host.h"

#include "utility/mesh_gw_timer.h"
#include "utility/mesh_gw_util.h"

#include <atomic>
#include <string.h>

namespace {

constexpr uint16_t NO_QUEUE = 0xFFFF;

// NCP command 36, the firmware upgrade: no row of the table, it answers with its own responses.
constexpr uint32_t CMD_NCP_DFU = 36;
const mesh_ncp_cmd_row k_dfu_row = {mesh_ncp_act_dfu, sizeof(mesh_ncp_dfu_area), 0, CMD_NCP_DFU, 0};

// NCP command 42 (BGAPI enable): the chains that send BGAPI commands of their own bracket them with
// it; the host side has nothing to change and answers at once.
constexpr uint32_t CMD_BGAPI_ENABLE = 42;
int act_bgapi_enable(mesh_ncp_action_ctx *c)
{
    if (c->result)
        ((uint8_t *)c->result)[0] = 1;
    c->state = 1;
    return 0;
}
const mesh_ncp_cmd_row k_enable_row = {act_bgapi_enable, 0, 1, CMD_BGAPI_ENABLE, 0x65};

// The power-up that brings the NCP into service: no command of the hub, its result goes up unasked.
constexpr uint32_t CMD_POWER_UP = 0xFF;
int act_power_up_rsp(mesh_ncp_action_ctx *c)
{
    mesh_ncp_power_up_rsp *r = (mesh_ncp_power_up_rsp *)c->priv;
    if (c->state == MESH_NCP_PU_BOOT)
        c->arg.out = &r->info;
    int rc = mesh_ncp_act_power_up(c);
    if (rc == 0 && c->state == 1) {
        mesh_ncp_net_state *st = mesh_ncp_net_state_get();
        r->nwk = mesh_nwk_info{};
        r->nwk.iv_index = st->iv_index;
        r->nwk.addr = st->addr;
        r->nwk.netkey_index = mesh_ncp_key_rec_get(0)->slot;
        r->nwk.initialised = 1;
        r->status = 1;
    }
    return rc;
}
const mesh_ncp_cmd_row k_power_up_row = {act_power_up_rsp, sizeof(mesh_ncp_power_up_rsp), 0, CMD_POWER_UP,
                                         MESH_RSP_POWER_UP};
std::atomic<int> s_pu_auto{0}, s_pu_due{0};

uint16_t s_cmd_q = NO_QUEUE, s_rsp_q = NO_QUEUE;
const mesh_ncp_cmd_row *s_row;
hub_ncp_msg s_msg;
mesh_ncp_action_ctx s_ctx;

// An action run inside the command's (the restore's power-up) goes with it.
void nested_release(void)
{
    if (s_ctx.nested) {
        bgapi_step_timer_release(&s_ctx.nested->step);
        mesh_gw_free(s_ctx.nested);
        s_ctx.nested = nullptr;
    }
}

void release(void)
{
    nested_release();
    bgapi_step_timer_release(&s_ctx.step);
    mesh_gw_free(s_ctx.priv);
    mesh_gw_free(s_ctx.result);
    s_ctx = mesh_ncp_action_ctx{};
    s_row = nullptr;
}

// The action is over: its result (status 0 when it failed) to the hub, which frees it.
void finish(void)
{
    nested_release();
    bgapi_step_timer_release(&s_ctx.step);
    if (s_row == &k_power_up_row) {
        hub_ncp_msg pu = {s_ctx.priv, MESH_RSP_POWER_UP, 0};
        if (!mesh_ncp_post_rsp(&pu))
            mesh_gw_free(s_ctx.priv);
        s_ctx.priv = nullptr;
    } else if (s_row == &k_dfu_row && s_ctx.state == 1 && s_pu_auto) {
        s_pu_due = 1; // the NCP rebooted into the new image
    }
    mesh_gw_free(s_ctx.priv);
    hub_ncp_msg rsp = {s_ctx.result, s_row->rsp_id, s_msg.seq};
    if (s_row == &k_power_up_row || !s_row->rsp_id || !mesh_ncp_post_rsp(&rsp))
        mesh_gw_free(s_ctx.result);
    s_ctx = mesh_ncp_action_ctx{};
    s_row = nullptr;
}

// One call of the action, then more without input while its state or its step's still moves.
void run(const bglib_msg *evt, int32_t fired)
{
    if (!s_row)
        return;
    s_ctx.evt = evt;
    s_ctx.fired_timer_id = fired;
    int rc = mesh_ncp_action_settle(s_row->action, &s_ctx);
    if (rc != 0)
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "ncp cmd %u failed (%d)\r\n", s_row->cmd_id, rc);
    if (rc != 0 || s_ctx.state == 1)
        finish();
}

void start(const mesh_ncp_cmd_row *row, const hub_ncp_msg &m);

// The next message: a row's context with its areas, or (no row) nothing to answer.
void take(void)
{
    hub_ncp_msg m;
    if (s_cmd_q == NO_QUEUE || !mesh_gw_mq_get(s_cmd_q, &m, 0))
        return;
    const mesh_ncp_cmd_row *row = m.cmd_id == CMD_NCP_DFU       ? &k_dfu_row
                                  : m.cmd_id == CMD_BGAPI_ENABLE ? &k_enable_row
                                                                 : mesh_ncp_cmd_row_find(m.cmd_id);
    if (!row) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "ncp cmd %u has no action\r\n", m.cmd_id);
        return;
    }
    start(row, m);
}

void start(const mesh_ncp_cmd_row *row, const hub_ncp_msg &m)
{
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
    } else if (!work) {
        mesh_ncp_iv_tick(nullptr, MESH_GW_TIMER_NONE); // its start needs no input
    }
    if (!s_row && take_new && s_pu_due.exchange(0)) {
        start(&k_power_up_row, hub_ncp_msg{nullptr, CMD_POWER_UP, 0});
        work = 1;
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

int mesh_ncp_stage_ready(int take_new)
{
    if (s_row || !take_new)
        return 0;
    uint16_t q = s_cmd_q;
    return s_pu_due.load() || (q != NO_QUEUE && mesh_gw_mq_count(q)) ? 1 : 0;
}

void mesh_ncp_stage_power_up_auto(int on)
{
    s_pu_auto = on ? 1 : 0;
    s_pu_due = on ? 1 : 0;
    cmd_host_wake(); // set by the data hub's thread
}

uint32_t mesh_ncp_stage_seq(void)
{
    return s_row ? s_msg.seq : 0;
}

int mesh_ncp_stage_busy(void)
{
    return s_row != nullptr;
}
