// The mesh object table: the static command objects built in their fixed order with their
// commands' callbacks and entered in the generator table, the hub's poll and reset passes over
// all objects, and the constructors of the dynamic objects with their limit of parallel requests.
#include "core/data_hub.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint8_t MARKER = CMDOBJ_NO_CMD;
constexpr uint8_t LIMIT = CMDOBJ_DYNAMIC_LIMIT;

struct Table {
    hub_gen_row *gen;
    hub_vmsg_pool *pool;
    mesh_gw_api_params *params;
    hub_state *state;
    CmdObj **statics;
    cmdobj_dyn_list *dynamics;
} s_t;

// The static objects, in the order they are built: kind (1 indication, 2 compound), command id,
// response id, entered in the generator table.
struct StaticRow {
    uint8_t kind, cmd, rsp;
    bool row;
};
constexpr StaticRow k_static[] = {
    {1, 0, 48, true},    {2, 66, 0, true},   {1, 2, 50, true},   {1, 3, 52, true},   {1, 46, 105, true},
    {1, 47, 105, true},  {2, 48, 0, true},   {1, 28, 81, true},  {1, 10, 59, true},  {1, 32, 88, true},
    {1, 33, 89, true},   {1, 45, 99, true},  {1, 24, 77, true},  {1, 22, 75, true},  {1, 25, 78, true},
    {1, 23, 76, true},   {1, 26, 79, true},  {1, 7, 56, true},   {2, 55, 0, true},   {2, 56, 0, true},
    {2, 57, 0, true},    {2, 58, 0, true},   {1, 42, 101, true}, {1, 30, 83, true},  {1, 29, 82, true},
    {1, 16, 68, true},   {1, 17, 69, true},  {1, 18, 70, true},  {1, 44, 103, false}, {2, 53, 0, true},
    {2, 54, 0, true},    {2, 63, 0, true},   {2, 64, 0, true},
};
static_assert(sizeof k_static / sizeof k_static[0] == CMDOBJ_STATIC_MAX, "the static list exactly");

union StaticObj {
    IndCmdObj ind;
    ComCmdObj com;
};
StaticObj s_objs[CMDOBJ_STATIC_MAX];

void com_run(CmdObj *o)
{
    hub_com_run(o);
}

void ind_run(CmdObj *o)
{
    hub_ind_run(o);
}

// A dynamic constructor: the limit, the object, its list node; the command's table row loses its
// object.
int dyn_create(const char *what, uint16_t dest, uint32_t handle, uint8_t cmd, uint8_t rsp, bool compound,
               const prb_state_fn *ind_cbs, CmdObj **out)
{
    if (cmdObj_conflict(dest, cmd, LIMIT)) {
        mesh_gw_debug_printf(MESH_GW_LOG_DUMP,
                             "[data_hub]: Maximum parallelism reaches when commissioning %s obj.\r\n", what);
        return 2;
    }
    CmdObj *head = nullptr;
    if (compound) {
        ComCmdObj *o = (ComCmdObj *)mesh_gw_malloc(sizeof(ComCmdObj));
        if (!o)
            return 8;
        prb_state_fn cbs[8];
        hub_com_cbs_fill(hub_com_steps_of(cmd), cbs);
        comCmdObj_dCtor(dest, handle, o, 0, cmd, MARKER, HUB_EVT_STATUS, cbs, com_run);
        head = &o->head;
    } else {
        IndCmdObj *o = (IndCmdObj *)mesh_gw_malloc(sizeof(IndCmdObj));
        if (!o)
            return 8;
        indCmdObj_dCtor(dest, handle, o, 0, cmd, rsp, MARKER, HUB_EVT_STATUS, ind_cbs, ind_run);
        hub_result_table_enter(rsp);
        head = &o->head;
    }
    head->rep.handle = handle;
    if (s_t.gen)
        s_t.gen[cmd].obj = nullptr;
    if (insert_dynamic_cmdObj_list(head) != 0) {
        mesh_gw_free(head);
        return 8;
    }
    if (out)
        *out = head;
    return 0;
}

} // namespace

void mesh_obj_table_build(hub_gen_row *table, hub_vmsg_pool *pool, mesh_gw_api_params *params, hub_state *state)
{
    if (!table || !pool || !params || !state) {
        printf("assertion failed: %s, %d\r\n",
               "components/bluetooth_host/src/silabs_xg21_ncp_linux/ble-mesh-gw-v1.2-ga/src/core/mesh_obj", 5389);
        fflush(stdout);
        exit(-1);
    }
    s_t = Table{table, pool, params, state, nullptr, nullptr};
    for (int i = 0; i < HUB_CMD_IDS; i++)
        table[i] = hub_gen_row{nullptr, nullptr};
    cmdObj_registry_reset();
    for (size_t i = 0; i < CMDOBJ_STATIC_MAX; i++) {
        const StaticRow &r = k_static[i];
        CmdObj *head;
        if (r.kind == 1) {
            const prb_state_fn *cbs = r.cmd == 46 || r.cmd == 47 ? hub_print_cbs : hub_ind_cbs;
            indCmdObj_sCtor(&s_objs[i].ind, 0, r.cmd, r.rsp, MARKER, HUB_EVT_STATUS, cbs, ind_run);
            if (r.cmd != 46 && r.cmd != 47)
                hub_result_table_enter(r.rsp);
            head = &s_objs[i].ind.head;
        } else {
            prb_state_fn cbs[8];
            hub_com_cbs_fill(hub_com_steps_of(r.cmd), cbs);
            comCmdObj_sCtor(&s_objs[i].com, 0, r.cmd, MARKER, HUB_EVT_STATUS, cbs, com_run);
            head = &s_objs[i].com.head;
        }
        head->rep.handle = 0xFFFFFFFFu;
        if (r.row)
            table[r.cmd].obj = head;
    }
    s_t.statics = get_static_cmdObj_list();
    s_t.dynamics = get_dynamic_cmdObj_list();
}

void mesh_obj_table_forget(void)
{
    s_t = Table{};
}

void mesh_obj_poll_all(void)
{
    if (!s_t.statics || !s_t.dynamics)
        return;
    for (int i = 0; i < CMDOBJ_STATIC_MAX && s_t.statics[i]; i++)
        if (s_t.statics[i]->run)
            s_t.statics[i]->run(s_t.statics[i]);
    mesh_gw_list_node *n = s_t.dynamics->head ? s_t.dynamics->head->next : nullptr;
    while (n) {
        mesh_gw_list_node *next = n->next;
        CmdObj *o = (CmdObj *)n->data;
        if (o && o->inCtrl) {
            if (o->run)
                o->run(o);
        } else {
            if (o && !(o->rep.cmd_id == CMDOBJ_NO_CMD && o->rep.evt_id == HUB_EVT_STATUS))
                cmdObj_report_flush(&o->rep);
            remove_dynamic_cmdObj(n);
        }
        n = next;
    }
}

static bool s_resetting;

bool mesh_obj_resetting(void)
{
    return s_resetting;
}

void mesh_obj_reset_all(void)
{
    mesh_obj_reset_pass(true);
}

void mesh_obj_reset_pass(bool keep_sent)
{
    if (!s_t.statics || !s_t.dynamics)
        return;
    s_resetting = keep_sent;
    for (int i = 0; i < CMDOBJ_STATIC_MAX && s_t.statics[i]; i++) {
        CmdObj *o = s_t.statics[i];
        if (o->is_idle && !o->is_idle(o) && o->finish)
            o->finish(o);
    }
    mesh_gw_list_node *n = s_t.dynamics->head ? s_t.dynamics->head->next : nullptr;
    while (n) {
        mesh_gw_list_node *next = n->next;
        CmdObj *o = (CmdObj *)n->data;
        // Leaving without its chain's end: the object's working context goes with it.
        if (o && o->inCtrl && o->finish)
            o->finish(o);
        remove_dynamic_cmdObj(n);
        n = next;
    }
    s_resetting = false;
}

// Every dynamic indication command carries a block its generator made: its finish frees it.
int mesh_obj_device_add_create(uint16_t, uint32_t handle)
{
    // Only the count of running additions limits a device addition.
    return dyn_create("device_add", CMDOBJ_DEST_NONE, handle, 11, 60, false, hub_ind_cbs_free, nullptr);
}

int mesh_obj_reset_node_create(uint16_t dest, uint32_t handle)
{
    return dyn_create("reset_node", dest, handle, 27, 80, false, hub_ind_cbs_free, nullptr);
}

int mesh_obj_add_appkey_create(uint16_t dest, uint32_t handle, CmdObj **out)
{
    return dyn_create("add_appkey", dest, handle, 5, 54, false, hub_ind_cbs_free, out);
}

int mesh_obj_gw_send_create(uint16_t dest, uint32_t handle, CmdObj **out)
{
    return dyn_create("gw_send", dest, handle, 20, 72, false, hub_ind_cbs_free, out);
}

int mesh_obj_gw_client_get_create(uint16_t dest, uint32_t handle, CmdObj **out)
{
    return dyn_create("gw_client_get", dest, handle, 21, 73, false, hub_ind_cbs_free, out);
}

int mesh_obj_gw_send_vendor_model_create(uint16_t dest, uint32_t handle, CmdObj **out)
{
    return dyn_create("gw_send_vendor_model", dest, handle, 40, 96, false, hub_ind_cbs_free, out);
}

int mesh_obj_join_group_create(uint16_t dest, uint32_t handle, CmdObj **out)
{
    return dyn_create("join_group", dest, handle, 49, HUB_EVT_STATUS, true, nullptr, out);
}

int mesh_obj_del_dev_from_group_create(uint16_t dest, uint32_t handle, CmdObj **out)
{
    return dyn_create("del_dev_from_group", dest, handle, 52, HUB_EVT_STATUS, true, nullptr, out);
}
