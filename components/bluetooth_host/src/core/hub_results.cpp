// The callbacks the command objects share: start tests, the single-command cycle of indication
// objects (the NCP message to the host side, its response from the vIndList, the command's result
// handler), the finish callbacks, the result handlers that log and fill the report record, and the
// generators of commands 12, 17, 24 and 36.
#include "core/data_hub.h"

#include "core/mesh_gw_dispatcher.h"
#include "utility/mesh_gw_util.h"

#include <string.h>

#define LOG_INFO MESH_GW_LOG_INFO
#define LOG_DUMP MESH_GW_LOG_DUMP

using namespace hub_local;

namespace {

constexpr uint32_t NO_HANDLE = 0xFFFFFFFFu;

// ---- indication objects ----

void ind_start(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    if (o->pending->cmd_id != CMDOBJ_NO_CMD)
        fsm_flag_set(&q1(o)->flag_b);
}

void clear_start(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    fsm_flag_clear(&q1(o)->flag_b);
}

void ind_finish_common(CmdObj *o)
{
    if (!(o->rep.cmd_id == CMDOBJ_NO_CMD && o->rep.evt_id == HUB_EVT_STATUS))
        cmdObj_report_flush(&o->rep);
    o->pending->cmd_id = CMDOBJ_NO_CMD;
    o->pending->param = nullptr;
    fsm_flag_clear(&q1(o)->flag_a);
    o->inCtrl = 0;
}

void ind_finish(void *, void *arg)
{
    ind_finish_common(obj_of(arg));
}

// The generator's own copy of the request goes with the command (the host side is done with it).
void ind_finish_free(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    // A reset while the request is with the host side: the block stays its.
    if (!(mesh_obj_resetting() && o->pending->cmd_id == CMDOBJ_NO_CMD))
        mesh_gw_free(o->pending->param);
    o->pending->param = nullptr;
    ind_finish_common(o);
}

void ind_cycle(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    hub_state *h = hub_state_get();
    if (o->pending->cmd_id != CMDOBJ_NO_CMD) {
        hub_ncp_msg m;
        hub_ncp_msg_copy(&m, o->pending);
        if (hub_send_ncp(&m) == 0) {
            o->since_ms = hub_now_ms() + hub_ncp_timeout_ms(m.cmd_id);
            o->pending->cmd_id = CMDOBJ_NO_CMD;
        }
        return;
    }
    hub_vmsg *e = vmsg_find(h->pool.ind, o->pending->seq);
    hub_result_fn fn = o->rspId != HUB_EVT_STATUS ? hub_result_handler(o->rspId) : nullptr;
    if (!e) {
        if (hub_now_ms() < o->since_ms)
            return;
        // No answer within the time its action can take: the command failed. The host side may
        // still read the request: it is not freed here.
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "[data_hub]: Cmd [%d] timed out\r\n", o->cmdId);
        if (fn)
            fn(&o->rep, nullptr, o->rspId, 0, o->dest, o->agentHandle);
        else
            cmdobj_report_set(&o->rep, o->cmdId, HUB_EVT_STATUS, HUB_ST_FAIL, nullptr, o->rep.handle);
        o->pending->param = nullptr;
        fsm_flag_set(&q1(o)->flag_a);
        return;
    }
    if (fn)
        fn(&o->rep, e->data, o->rspId, e->ok, o->dest, o->agentHandle);
    vmsg_free(e);
    fsm_flag_set(&q1(o)->flag_a);
}

// Table printouts: printed at the first poll, done at the next.
void print_start(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    uint32_t id = o->pending->cmd_id & 0xFF;
    if (id == 46 || id == 47)
        fsm_flag_set(&q1(o)->flag_b);
}

void print_run(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    if (o->user) {
        o->user = 0;
        fsm_flag_set(&q1(o)->flag_a);
        return;
    }
    if (o->cmdId == 46)
        mesh_lib_dump_nodes();
    else
        mesh_lib_dump_groups();
    o->user = 1;
    o->pending->cmd_id = CMDOBJ_NO_CMD;
}

// ---- compound objects ----

void clear_sent(void *, void *arg)
{
    fsm_flag_clear(&q1(obj_of(arg))->flag_a);
}

void clear_next(void *, void *arg)
{
    if (arg)
        fsm_flag_clear(&q2(obj_of(arg))->flag_b);
}

// ---- result handlers ----


void report(cmdobj_report *rep, uint8_t cmd, uint8_t evt, uint8_t st, void *data, uint32_t handle)
{
    cmdobj_report_set(rep, cmd, evt, st, data, handle);
}

// The plain handlers: the command's name, its id and whether the report carries the handle.
struct Plain {
    uint8_t rsp, cmd;
    const char *name;
    bool handle;
};
constexpr Plain k_plain[] = {
    {0x36, 5, "add_appkey", true},       {0x3B, 10, "set_trans_params", false}, {0x44, 16, "set_node_hb_pub", false},
    {0x45, 17, "set_gw_hb_sub", false},  {0x48, 20, "gw_send", true},           {0x49, 21, "gw_client_get", true},
    {0x58, 32, "set_ttl", false},        {0x59, 33, "set_beacon", false},       {0x60, 40, "gw_send_vendor_model", true},
    {0x67, 44, "set_print_level", false},
};

const Plain *plain_of(uint8_t rsp)
{
    for (const Plain &p : k_plain)
        if (p.rsp == rsp)
            return &p;
    return nullptr;
}

void on_plain(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t, uint32_t handle)
{
    const Plain *p = plain_of(rsp);
    if (!p)
        return;
    mesh_gw_debug_printf(LOG_INFO, ok ? "[data_hub]: Cmd %s succeeded!\r\n" : "[data_hub]: Cmd %s failed!\r\n", p->name);
    report(rep, p->cmd, rsp, ok ? HUB_ST_OK : HUB_ST_FAIL, nullptr, p->handle ? handle : NO_HANDLE);
}

void on_gateway_init(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t, uint32_t)
{
    static mesh_nwk_info info;
    mesh_nwk_info_read(&info);
    if (ok) {
        mesh_gw_debug_printf(LOG_INFO,
                             "[data_hub]: Cmd gateway_init success:\r\n            Gw addr: 0x%2.2X\r\n            NetId: 0x%2.2X\r\n",
                             info.addr, info.netkey_index);
        report(rep, 0, rsp, HUB_ST_OK, &info, NO_HANDLE);
    } else {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd gateway_init failed!\r\n");
        report(rep, 0, rsp, HUB_ST_FAIL, nullptr, NO_HANDLE);
    }
    mesh_nwk_save();
}

void on_scan(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t, uint32_t)
{
    // The payload is gone once its relay returned: the report carries none.
    report(rep, rsp == 0x32 ? 2 : 3, rsp, ok ? HUB_ST_OK : HUB_ST_FAIL, nullptr, NO_HANDLE);
}

void on_create_app_key(cmdobj_report *rep, void *, uint8_t, uint8_t ok, uint16_t, uint32_t)
{
    hub_state *h = hub_state_get();
    if (ok) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd create_app_key succeeded!\r\n");
        report(rep, 7, 56, HUB_ST_OK, &h->params.create_app_key, NO_HANDLE);
    } else {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd create_app_key failed!\r\n");
        report(rep, 7, 56, HUB_ST_FAIL, nullptr, NO_HANDLE);
    }
}

void on_add_device(cmdobj_report *rep, void *payload, uint8_t rsp, uint8_t ok, uint16_t, uint32_t handle)
{
    mesh_node_rec *rec = (mesh_node_rec *)payload;
    if (ok && rec) {
        if (mesh_dt_node_insert(rec) == MESH_ST_OK)
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd add_idx succeeded!\r\n");
        else
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd add_idx failed to insert table due to device existence!\r\n");
        report(rep, 11, rsp, HUB_ST_OK, rec, handle);
    } else {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd add_idx failed!\r\n");
        report(rep, 11, rsp, HUB_ST_FAIL, nullptr, handle);
        mesh_gw_free(rec);
    }
}

void on_gw_hb_report(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t, uint32_t)
{
    mesh_gw_debug_printf(LOG_INFO, ok ? "[data_hub]: Cmd get_gw_hb_report succeeded!\r\n"
                                      : "[data_hub]: Cmd get_gw_hb_report failed!\r\n");
    report(rep, 18, rsp, ok ? HUB_ST_OK : HUB_ST_FAIL, ok ? hub_relay_buf_hb() : nullptr, NO_HANDLE);
}

// set_friend and set_relay: the node table keeps the feature the call set.
void on_set_feature(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t, uint32_t)
{
    hub_state *h = hub_state_get();
    const bool fr = rsp == 0x4B;
    const char *name = fr ? "set_friend" : "set_relay";
    if (ok) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s succeeded!\r\n", name);
        if (fr)
            mesh_dt_friend_flag_set(h->params.set_friend.addr, h->params.set_friend.value);
        else
            mesh_dt_relay_flag_set(h->params.relay.addr, h->params.relay.value);
    } else {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s failed!\r\n", name);
    }
    report(rep, fr ? 22 : 24, rsp, ok ? HUB_ST_OK : HUB_ST_FAIL, nullptr, NO_HANDLE);
}

void on_get_state(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t, uint32_t)
{
    hub_state *h = hub_state_get();
    uint8_t *st = hub_relay_buf_state(rsp);
    const bool fr = rsp == 0x4C;
    const char *name = fr ? "get_friend" : rsp == 0x4E ? "get_relay" : "get_online_status";
    uint8_t cmd = fr ? 23 : rsp == 0x4E ? 25 : 26;
    if (!ok) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s failed!\r\n", name);
        report(rep, cmd, rsp, HUB_ST_FAIL, nullptr, NO_HANDLE);
        return;
    }
    if (cmd == 23 || cmd == 25) {
        uint16_t addr = fr ? h->params.get_friend_addr : h->params.get_relay_addr;
        if (fr)
            mesh_dt_friend_flag_set(addr, st[1]);
        else
            mesh_dt_relay_flag_set(addr, st[1]);
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s succeeded!\r\n", name);
        mesh_gw_debug_printf(LOG_INFO, fr ? "[data_hub]: Recv'd friend for device 0x%04x is %d\r\n"
                                          : "[data_hub]: Recv'd relay for device 0x%04x is %d\r\n",
                             addr, st[1]);
    } else {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s succeeded!\r\n", name);
    }
    report(rep, cmd, rsp, HUB_ST_OK, st, NO_HANDLE);
}

void on_reset_node(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t dest, uint32_t handle)
{
    if (ok) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd reset_node succeeded!\r\n");
        mesh_dt_node_remove(dest);
    } else {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd reset_node failed!\r\n");
    }
    report(rep, 27, rsp, ok ? HUB_ST_OK : HUB_ST_FAIL, nullptr, handle);
}

void on_set_device(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t, uint32_t)
{
    hub_state *h = hub_state_get();
    bool in = ok && mesh_dt_node_insert(&h->device) == MESH_ST_OK;
    mesh_gw_debug_printf(LOG_INFO, in ? "[data_hub]: Cmd set_device succeeded!\r\n" : "[data_hub]: Cmd set_device failed!\r\n");
    report(rep, 28, rsp, in ? HUB_ST_OK : HUB_ST_FAIL, nullptr, NO_HANDLE);
}

void on_query_dev(cmdobj_report *rep, void *, uint8_t, uint8_t ok, uint16_t, uint32_t)
{
    hub_state *h = hub_state_get();
    mesh_gw_debug_printf(LOG_INFO, ok ? "[data_hub]: Cmd query_dev_meta succeeded!\r\n"
                                      : "[data_hub]: Cmd query_dev_meta failed!\r\n");
    report(rep, 59, 106, ok ? HUB_ST_OK : HUB_ST_FAIL, ok ? &h->device : nullptr, NO_HANDLE);
}

void on_del_dev_db(cmdobj_report *rep, void *, uint8_t, uint8_t ok, uint16_t, uint32_t)
{
    hub_state *h = hub_state_get();
    if (ok) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd del_dev_local_db succeeded!\r\n");
        mesh_dt_node_remove(h->device.addr);
    } else {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd del_dev_local_db failed!\r\n");
    }
    report(rep, 61, 109, ok ? HUB_ST_OK : HUB_ST_FAIL, nullptr, NO_HANDLE);
}

void on_bt_address(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t, uint32_t)
{
    mesh_gw_debug_printf(LOG_INFO, ok ? "[data_hub]: Cmd get_bt_address succeeded!\r\n"
                                      : "[data_hub]: Cmd get_bt_address failed!\r\n");
    report(rep, 45, rsp, ok ? HUB_ST_OK : HUB_ST_FAIL, ok ? hub_relay_buf_bt_addr() : nullptr, NO_HANDLE);
}

void on_bgapi_enable(cmdobj_report *rep, void *, uint8_t rsp, uint8_t ok, uint16_t, uint32_t)
{
    if (hub_state_get()->params.bgapi_enable == 0)
        mesh_gw_set_api_exclusive(0);
    mesh_gw_debug_printf(LOG_INFO, ok ? "[data_hub]: Cmd bgapi_enable succeeded!\r\n"
                                      : "[data_hub]: Cmd bgapi_enable failed!\r\n");
    report(rep, 42, rsp, ok ? HUB_ST_OK : HUB_ST_FAIL, nullptr, NO_HANDLE);
}

struct Handler {
    uint8_t rsp;
    hub_result_fn fn;
};
constexpr Handler k_handlers[] = {
    {0x30, on_gateway_init}, {0x32, on_scan},       {0x34, on_scan},         {0x36, on_plain},
    {0x38, on_create_app_key}, {0x3B, on_plain},    {0x3C, on_add_device},   {0x44, on_plain},
    {0x45, on_plain},        {0x46, on_gw_hb_report}, {0x48, on_plain},      {0x49, on_plain},
    {0x4B, on_set_feature},   {0x4C, on_get_state},  {0x4D, on_set_feature},    {0x4E, on_get_state},
    {0x4F, on_get_state},    {0x50, on_reset_node}, {0x51, on_set_device},   {0x52, on_query_dev},
    {0x53, on_del_dev_db},   {0x58, on_plain},      {0x59, on_plain},        {0x60, on_plain},
    {0x63, on_bt_address},   {0x65, on_bgapi_enable}, {0x67, on_plain},
};

hub_result_fn s_table[HUB_RSP_LAST - 0x2F + 2];

} // namespace

const prb_state_fn hub_ind_cbs[4] = {ind_start, clear_start, ind_cycle, ind_finish};
const prb_state_fn hub_ind_cbs_free[4] = {ind_start, clear_start, ind_cycle, ind_finish_free};
const prb_state_fn hub_print_cbs[4] = {print_start, clear_start, print_run, ind_finish};

void hub_ind_run(CmdObj *obj)
{
    run_qos_1_fsm(q1(obj), obj);
}

void hub_com_run(CmdObj *obj)
{
    run_qos_2_fsm(q2(obj), obj);
}

void hub_com_cbs_fill(const hub_com_steps *s, prb_state_fn out[8])
{
    out[0] = s ? s->start : nullptr;
    out[1] = clear_start;
    out[2] = nullptr;
    out[3] = s ? s->finish : nullptr;
    out[4] = s ? s->send : nullptr;
    out[5] = clear_sent;
    out[6] = s ? s->result : nullptr;
    out[7] = clear_next;
}

void hub_result_table_enter(uint8_t rsp_id)
{
    if (rsp_id < 0x2F || rsp_id > HUB_RSP_LAST + 1)
        return;
    for (const Handler &h : k_handlers)
        if (h.rsp == rsp_id)
            s_table[rsp_id - 0x2F] = h.fn;
}

hub_result_fn hub_result_handler(uint8_t rsp_id)
{
    if (rsp_id < 0x2F || rsp_id > HUB_RSP_LAST + 1)
        return nullptr;
    return s_table[rsp_id - 0x2F];
}

void hub_ncp_msg_copy(hub_ncp_msg *dst, const hub_ncp_msg *pending)
{
    dst->param = pending->param;
    dst->cmd_id = pending->cmd_id & 0xFF;
    dst->seq = pending->seq;
}

void cmdobj_report_set(cmdobj_report *rep, uint8_t cmd_id, uint8_t evt_id, uint8_t status, void *data, uint32_t handle)
{
    rep->filled = 1;
    rep->cmd_id = cmd_id;
    rep->evt_id = evt_id;
    rep->status = status;
    rep->data = data;
    rep->handle = handle;
}

void cmdObj_report_flush(cmdobj_report *rep)
{
    mesh_gw_report(rep->cmd_id, rep->evt_id, rep->status, rep->handle, rep->data);
    uint32_t handle = rep->handle;
    *rep = cmdobj_report{};
    rep->cmd_id = CMDOBJ_NO_CMD;
    rep->evt_id = HUB_EVT_STATUS;
    rep->handle = handle;
}

void mesh_dt_friend_flag_set(uint16_t addr, uint8_t value)
{
    if (mesh_dt_node_flag_set(addr, 1, value))
        mesh_dt_save();
}

void mesh_dt_relay_flag_set(uint16_t addr, uint8_t value)
{
    if (mesh_dt_node_flag_set(addr, 0, value))
        mesh_dt_save();
}

uint32_t hub_ncp_timeout_ms(uint32_t ncp)
{
    // Eleven attempts of each step of the command's action, and a margin for the host side's
    // queue: the configuration requests wait 10 s a step, the key refresh and heartbeat
    // publication 100 s, the multi-step machines (gateway start, restore, add device) several.
    constexpr uint32_t ATTEMPTS = 11, MARGIN = 10000;
    switch (ncp) {
    case 12:
    case 16:
        return ATTEMPTS * (500 + 100000) + MARGIN;
    case 0:
    case 1:
    case 11:
        return 4 * ATTEMPTS * (500 + 10000) + 20000 + MARGIN;
    default:
        return ATTEMPTS * (500 + 10000) + MARGIN;
    }
}
