// The multi-step actions of the NCP command table: gateway start (erase the NCP's store, boot it,
// start the provisioner with a network from key record 0), power-up (boot and provisioner start
// of an NCP in service) and reset node (Config Node Reset, then the NCP's database entry). One
// BGAPI step per state; a machine moves on when its step is done.
#include "bluetooth_host/core/mesh_ncp_machines.h"

#include "bluetooth_host/core/api_impl.h"
#include "bluetooth_host/core/bgapi_evt.h"
#include "bluetooth_host/utility/mesh_gw_nodes.h"
#include "bluetooth_host/utility/mesh_gw_util.h"
#include "mesh_gw_uart.h"

#include <string.h>

namespace {

constexpr uint16_t DEFAULT_ADDR = 0x2001;

void trace(const char *name, uint32_t state)
{
    mesh_gw_state_trace(MESH_GW_LOG_TRACE, name, state);
}

bool done(const mesh_ncp_action_ctx *c)
{
    return c->step.state == _B_BGAPI_DONE;
}

// The next state with a fresh step.
void next(mesh_ncp_action_ctx *c, uint32_t state)
{
    c->step.state = _B_BGAPI_START;
    c->state = state;
}

void key_recs_reset(void)
{
    for (uint8_t i = 0; i < MESH_NCP_KEY_REC_NUM; i++)
        mesh_ncp_key_rec_reset(mesh_ncp_key_rec_get(i));
    mesh_ncp_net_state_get()->key_rec_count = 0;
}

// Key record 0 as the default record (slot 0, no key).
void key_rec_default(void)
{
    *mesh_ncp_key_rec_get(0) = mesh_ncp_key_rec{};
}

uint8_t *result_of(mesh_ncp_action_ctx *c)
{
    return (uint8_t *)c->result;
}

enum { INIT_START = 0, INIT_RESET = 2, INIT_BOOT = 3, INIT_PROV = 4, INIT_END = 5 };
enum { PU_START = 0, PU_BOOT = 2, PU_FAILED = 3, PU_INIT = 4, PU_KEYS = 5, PU_END = 6 };
enum { RN_START = 0, RN_RESET = 2, RN_DDB = 3, RN_END = 4 };

// The gateway start's result: the network information block.
mesh_nwk_info *nwk_of(mesh_ncp_action_ctx *c)
{
    return (mesh_nwk_info *)c->result;
}

void nwk_status(mesh_ncp_action_ctx *c, uint8_t st)
{
    if (c->result)
        nwk_of(c)->initialised = st;
}

// The reset-node work area: the node's UUID, address and network key index, with the request
// of the reset (network key index, address).
typedef struct {
    uint8_t uuid[16];
    uint16_t addr;
    uint8_t netkey_index;
    uint8_t reserved;
    bgapi_node_in req;
} reset_area;
static_assert(sizeof(reset_area) <= 24, "reset node's private area");

// The NCP's database entry of a UUID (the pair's input, 16 bytes): the delete reads it from a
// node record.
void send_ddb_delete_uuid(bgapi_step *s)
{
    bgapi_step_arg *pair = s->arg;
    mesh_node_rec rec{};
    rec.uuid_len = 16;
    if (pair && pair->in)
        memcpy(rec.uuid, pair->in, 16);
    bgapi_step_arg one = {&rec, nullptr};
    s->arg = &one;
    bgapi_send_ddb_delete(s);
    s->arg = pair;
}

} // namespace

void mesh_ncp_key_rec_reset(mesh_ncp_key_rec *rec)
{
    if (!rec)
        return;
    *rec = mesh_ncp_key_rec{};
    rec->slot = 0xFFFF;
}

int mesh_ncp_act_init(mesh_ncp_action_ctx *c)
{
    mesh_ncp_net_state *st = mesh_ncp_net_state_get();
    int rc = 0;
    switch (c->state) {
    case INIT_START: {
        trace("_A_INIT_START!\r\n", c->state);
        key_recs_reset();
        const mesh_gw_init_rec *in = (const mesh_gw_init_rec *)c->arg.in;
        st->iv_index = in ? in->first : 0;
        st->addr = in && in->addr != 0xFFFF ? in->addr : DEFAULT_ADDR;
        if (in && in->key_len) {
            mesh_ncp_key_rec *k = mesh_ncp_key_rec_get(0);
            k->len = in->key_len < sizeof in->key ? in->key_len : (uint8_t)sizeof in->key;
            memcpy(k->key, in->key, k->len);
        } else {
            key_rec_default();
        }
        next(c, INIT_RESET);
    }
        [[fallthrough]];
    case INIT_RESET:
        trace("_A_INIT_RESET!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_ps_erase_all, bgapi_wait_timer, 20, 3000, c);
        if (rc == 0 && done(c)) {
            mesh_gw_link_mode_set();
            next(c, INIT_BOOT);
        }
        break;
    case INIT_BOOT:
        trace("_A_INIT_BOOT!\r\n", c->state);
        rc = mesh_ncp_run_step(bgapi_start_no_retry, bgapi_send_system_reset, bgapi_wait_system_boot, 50, 2000, c);
        if (rc == 0 && done(c)) {
            c->arg = {st, nullptr};
            c->step.retry = 0;
            next(c, INIT_PROV);
        }
        break;
    case INIT_PROV:
        trace("_A_INIT_PROV_INIT!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_prov_init, bgapi_wait_prov_initialized, 200, 5000, c);
        if (rc == 0 && done(c)) {
            if (c->result) {
                nwk_of(c)->addr = st->addr;
                nwk_of(c)->netkey_index = mesh_ncp_key_rec_get(0)->slot;
            }
            nwk_status(c, 1);
            next(c, INIT_END);
        }
        break;
    case INIT_END:
        trace("_A_INIT_END!\r\n", c->state);
        c->state = 1;
        st->key_rec_count++;
        break;
    default:
        break;
    }
    if (rc != 0)
        nwk_status(c, 0);
    return rc;
}

int mesh_ncp_act_power_up(mesh_ncp_action_ctx *c)
{
    int rc = 0;
    switch (c->state) {
    case PU_START:
        trace("_A_POWER_UP_START!\r\n", c->state);
        mesh_gw_link_mode_set();
        c->arg = {nullptr, nullptr};
        next(c, PU_BOOT);
        break;
    case PU_BOOT:
        trace("_A_POWER_UP_BOOT!\r\n", c->state);
        rc = mesh_ncp_run_step(bgapi_start_no_retry, bgapi_send_system_reset, bgapi_wait_system_boot, 50, 5000, c);
        if (rc == 0 && done(c)) {
            c->arg = {mesh_ncp_net_state_get(), nullptr};
            c->step.retry = 0;
            next(c, PU_INIT);
        } else if (rc == 1) {
            c->arg = {nullptr, nullptr};
            c->state = PU_FAILED;
        }
        return rc;
    case PU_INIT:
        trace("_A_POWER_UP_INIT!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_prov_init, bgapi_wait_prov_initialized, 200, 5000, c);
        if (rc == 0 && done(c))
            next(c, PU_KEYS);
        break;
    case PU_KEYS:
        trace("_A_POWER_UP_KEYS!\r\n", c->state);
        key_recs_reset();
        key_rec_default();
        next(c, PU_END);
        break;
    case PU_END:
        trace("_A_POWER_UP_END!\r\n", c->state);
        c->state = 1;
        break;
    default:
        break;
    }
    return rc;
}

int mesh_ncp_act_reset_node(mesh_ncp_action_ctx *c)
{
    reset_area *a = (reset_area *)c->priv;
    int rc = 0;
    mesh_dt_node n;
    switch (c->state) {
    case RN_START: {
        trace("_A_RESET_NODE_START!\r\n", c->state);
        const uint16_t *addr = (const uint16_t *)c->arg.in;
        if (!a || !addr || !mesh_dt_node_find(*addr, &n)) {
            c->state = RN_END;
            return 1;
        }
        a->addr = n.addr;
        a->netkey_index = n.netkey_index;
        a->req = bgapi_node_in{n.netkey_index, n.addr};
        c->arg = {&a->req, nullptr};
        next(c, RN_RESET);
        break;
    }
    case RN_RESET:
        trace("_A_RESET_NODE_RESET!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_node_reset, bgapi_wait_reset_status, 500, 10000, c);
        if (rc == 0 && done(c)) {
            if (!mesh_dt_node_find(a->addr, &n)) {
                c->state = RN_END;
                return 1;
            }
            memcpy(a->uuid, n.uuid, sizeof a->uuid);
            c->step = bgapi_step{};
            c->step.timer_id = -1;
            c->step.req_handle = -1;
            c->arg = {a->uuid, nullptr};
            next(c, RN_DDB);
        }
        break;
    case RN_DDB:
        trace("_A_RESET_NODE_DDB!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, send_ddb_delete_uuid, nullptr, 50, 0, c);
        if (rc == 0 && done(c)) {
            if (c->result)
                result_of(c)[0] = 1;
            next(c, RN_END);
        }
        break;
    case RN_END:
        trace("_A_RESET_NODE_END!\r\n", c->state);
        c->state = 1;
        break;
    default:
        break;
    }
    return rc;
}

namespace {

enum { DFU_START = 0, DFU_REBOOT = 2, DFU_UPLOAD = 3, DFU_END = 4 };

// A response of the upgrade with a payload of its own; out of memory: the system fault instead.
bool dfu_post(uint32_t id, const void *data, size_t n)
{
    void *p = mesh_gw_malloc(n);
    if (!p) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "dfu malloc failure\r\n");
        hub_ncp_msg fault = {nullptr, MESH_RSP_SYSTEM_FAULT, mesh_ncp_stage_seq()};
        mesh_ncp_post_rsp(&fault);
        return false;
    }
    memcpy(p, data, n);
    hub_ncp_msg m = {p, id, mesh_ncp_stage_seq()};
    if (!mesh_ncp_post_rsp(&m))
        mesh_gw_free(p);
    return true;
}

void dfu_close(mesh_ncp_dfu_rec *rec)
{
    if (rec && rec->file) {
        mesh_gw_fclose(rec->file);
        rec->file = nullptr;
    }
}

int dfu_fail(mesh_ncp_dfu_rec *rec, int rc)
{
    mesh_ncp_dfu_post_end(0);
    dfu_close(rec);
    return rc;
}

uint32_t chunk_of(uint32_t remaining)
{
    return remaining < MESH_DFU_CHUNK_MAX ? remaining : MESH_DFU_CHUNK_MAX;
}

} // namespace

int mesh_ncp_dfu_read_chunk(mesh_ncp_dfu_rec *rec, uint32_t n)
{
    if (rec && rec->file && n <= MESH_DFU_CHUNK_MAX && mesh_gw_fread(rec->chunk, 1, n, rec->file) == n) {
        rec->chunk_len = n;
        return 1;
    }
    mesh_gw_debug_printf(MESH_GW_LOG_ERR, "DFU read file error!\r\n");
    return 0;
}

void mesh_ncp_dfu_post_end(uint8_t status)
{
    dfu_post(MESH_RSP_DFU_END, &status, 1);
}

int mesh_ncp_act_dfu(mesh_ncp_action_ctx *c)
{
    mesh_ncp_dfu_rec *rec = (mesh_ncp_dfu_rec *)c->arg.in;
    mesh_ncp_dfu_area *a = (mesh_ncp_dfu_area *)c->priv;
    int rc = 0;
    switch (c->state) {
    case DFU_START: {
        trace("_A_DFU_START!\r\n", c->state);
        if (!rec || !a || !rec->path || !(rec->file = mesh_gw_fopen(rec->path, "rb"))) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "cannot open DFU file!\r\n");
            mesh_ncp_dfu_post_end(0);
            return 1;
        }
        mesh_gw_link_mode_clear();
        next(c, DFU_REBOOT);
        const uint8_t started = 1;
        if (!dfu_post(MESH_RSP_DFU_STARTED, &started, 1))
            return dfu_fail(rec, 2);
        // The pair keeps the record as its input; the boot result is the output.
        c->arg.out = &a->boot_result;
        break;
    }
    case DFU_REBOOT:
        trace("_A_DFU_REBOOT!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_dfu_enter, bgapi_wait_dfu_boot, 50, 5000, c);
        if (rc == 0 && done(c) && a->boot_result != 0)
            rc = 1;
        if (rc != 0) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "DFU reboot error!\r\n");
            return dfu_fail(rec, rc);
        }
        if (done(c)) {
            a->remaining = rec->size;
            if (!mesh_ncp_dfu_read_chunk(rec, chunk_of(rec->size))) {
                mesh_gw_debug_printf(MESH_GW_LOG_ERR, "DFU upload error!\r\n");
                return dfu_fail(rec, 1);
            }
            next(c, DFU_UPLOAD);
        }
        break;
    case DFU_UPLOAD: {
        trace("_A_DFU_UPLOAD!\r\n", c->state);
        // The step reads the chunk through the area's image record; the pair's input stays the
        // upgrade record for the other states.
        a->image = bgapi_image_in{rec->chunk, rec->chunk_len};
        bgapi_step_arg keep = c->arg;
        c->arg = {&a->image, nullptr};
        rc = mesh_ncp_run_step(nullptr, bgapi_send_dfu_upload, nullptr, 50, 0, c);
        c->arg = keep;
        if (rc != 0) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "DFU upload error!\r\n");
            return dfu_fail(rec, rc);
        }
        if (!done(c))
            break;
        uint32_t before = a->remaining;
        if (!dfu_post(MESH_RSP_DFU_PROGRESS, &before, sizeof before)) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "DFU upload error!\r\n");
            return dfu_fail(rec, 1);
        }
        a->remaining -= rec->chunk_len;
        if (a->remaining == 0) {
            mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "DFU completed!\r\n");
            next(c, DFU_END);
            break;
        }
        if (!mesh_ncp_dfu_read_chunk(rec, chunk_of(a->remaining))) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "DFU upload error!\r\n");
            return dfu_fail(rec, 1);
        }
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "DFU: bytes remaining: %d\r\n", (int)a->remaining);
        next(c, DFU_UPLOAD);
        break;
    }
    case DFU_END:
        trace("_A_DFU_END!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_dfu_finish, nullptr, 50, 0, c);
        if (rc != 0)
            return dfu_fail(rec, rc);
        if (done(c)) {
            mesh_ncp_dfu_post_end(1);
            dfu_close(rec);
            c->state = 1;
        }
        break;
    default:
        break;
    }
    return rc;
}
