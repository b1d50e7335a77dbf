// The multi-step actions of the NCP command table: gateway start (erase the NCP's store, boot it,
// start the provisioner with a network from key record 0), power-up (boot and provisioner start
// of an NCP in service) and reset node (Config Node Reset, then the NCP's database entry). One
// BGAPI step per state; a machine moves on when its step is done.
#include "core/mesh_ncp_machines.h"
#include "core/cmd_host.h"

#include "core/api_impl.h"
#include "core/bgapi_evt.h"
#include "utility/mesh_gw_nodes.h"
#include "utility/mesh_gw_timer.h"
#include "utility/mesh_gw_util.h"
#include "mesh_gw_uart.h"

#include <string.h>

namespace {

// The gateway's own address when the start record is absent or carries 0xFFFF in its address
// field.
constexpr uint16_t DEFAULT_ADDR = 0x2001;

// The IV update machine runs once a network is in service.
bool s_iv_armed;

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
    // Only the step's state is reset here, and START makes mesh_ncp_run_step set the step record
    // up again with the new state's functions and times. Other step fields, such as the retry
    // count, keep their value, so a state that needs a different count has to write it itself
    // after or before this call.
    c->step.state = _B_BGAPI_START;
    c->state = state;
}

void key_recs_reset(void)
{
    // Each record ends with slot 0xFFFF and the count at 0. Callers that need a usable record 0
    // fill it afterwards, so this has to run before key_rec_default or a key copy, not after.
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

// Value 1 is left out here and in the other state enums below, because a context state of 1 means
// that the action has finished. A new state must not take that value, or mesh_ncp_action_settle
// would stop there and report the action as ended.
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
    // Filled only after the node has confirmed its reset; until then the address alone identifies
    // the node.
    uint8_t uuid[16];
    uint16_t addr;
    uint8_t netkey_index;
    uint8_t reserved;
    bgapi_node_in req;
} reset_area;
// The command table's row for this action reserves 24 bytes of private area, so a field added here
// needs a larger number there too.
static_assert(sizeof(reset_area) <= 24, "reset node's private area");

// The NCP's database entry of a UUID (the pair's input, 16 bytes): the delete reads it from a
// node record.
void send_ddb_delete_uuid(bgapi_step *s)
{
    // The step's argument is pointed at a record on this stack for the one call and put back
    // before returning. Without the restore the step would keep a dangling pointer for its later
    // passes.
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

// Runs an action repeatedly within one event, so that a chain of states that need no new input is
// passed at once. It ends on a non-zero result, on state 1, when a pass changes neither the
// action's state nor the step's, or after MESH_NCP_SETTLE_PASSES passes. A return of 0 with a
// state other than 1 means that the action waits for a later event or timer.
int mesh_ncp_action_settle(mesh_ncp_action_fn action, mesh_ncp_action_ctx *c)
{
    for (int pass = 0; pass < MESH_NCP_SETTLE_PASSES; pass++) {
        // Both values are compared because some states follow themselves: uploading the next chunk
        // or adding the next node keeps the action's state and shows its progress only in the
        // step's.
        uint32_t state = c->state, step = c->step.state;
        int rc = action(c);
        if (rc != 0 || c->state == 1)
            return rc;
        if (c->state == state && c->step.state == step)
            break;
        // The event and the fired timer belong to the first pass alone. If they stayed, the state
        // entered next could take the same event as the answer to a command it has not sent yet.
        c->evt = nullptr;
        c->fired_timer_id = MESH_GW_TIMER_NONE;
    }
    return 0;
}

// An emptied record carries slot 0xFFFF, which sets it apart from the default record 0 of
// key_rec_default, whose slot is 0. A null record is ignored.
void mesh_ncp_key_rec_reset(mesh_ncp_key_rec *rec)
{
    if (!rec)
        return;
    *rec = mesh_ncp_key_rec{};
    rec->slot = 0xFFFF;
}

// Takes one BGAPI step per state: erase, reset and boot, then provisioner start. The start record
// is read only in the first state, which moves its values to the shared network state and key
// record 0; from the boot on, the pair's input is that network state. Any non-zero result clears
// the initialised field of the result block.
int mesh_ncp_act_init(mesh_ncp_action_ctx *c)
{
    mesh_ncp_net_state *st = mesh_ncp_net_state_get();
    int rc = 0;
    switch (c->state) {
    case INIT_START: {
        trace("_A_INIT_START!\r\n", c->state);
        key_recs_reset();
        const mesh_gw_init_rec *in = (const mesh_gw_init_rec *)c->arg.in;
        // Without a start record the index is 0, the address 0x2001 and key record 0 the default
        // one. A record with address 0x0005 and key length 0 keeps 0x0005 but also gets the
        // default key record.
        st->iv_index = in ? in->first : 0;
        st->addr = in && in->addr != 0xFFFF ? in->addr : DEFAULT_ADDR;
        if (in && in->key_len) {
            mesh_ncp_key_rec *k = mesh_ncp_key_rec_get(0);
            // The length is cut to the size of the key field, so the copy below stays inside the
            // source array whatever length the record claims.
            k->len = in->key_len < sizeof in->key ? in->key_len : (uint8_t)sizeof in->key;
            memcpy(k->key, in->key, k->len);
        } else {
            key_rec_default();
        }
        // The state moves on and falls through, so the erase step is already set up in the call
        // that read the input.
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
            // The network state becomes the input of the provisioner start. The retry count is
            // cleared because next() leaves it alone, and the boot step ran with
            // bgapi_start_no_retry; the provisioner step is to begin with its own count.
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
                // Address and key index are taken from the shared state once the provisioner is
                // up. The result block is optional, hence the null check here and in nwk_status.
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
        // The count was set to 0 in the first state, so a completed start leaves it at 1, for key
        // record 0.
        st->key_rec_count++;
        // From now on mesh_ncp_iv_tick runs its machine; before a network is in service each tick
        // returns at once.
        s_iv_armed = true;
        break;
    default:
        break;
    }
    if (rc != 0)
        nwk_status(c, 0);
    return rc;
}

// Restarts an NCP without erasing its store: boot, provisioner start, then a fresh set of key
// records. The restore action runs it too, but in a nested context and only up to the PU_KEYS
// state, so work added in or after that state is not done during a restore.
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
            // PU_FAILED has no case of its own: a further call would fall to the default branch
            // and return 0 without doing anything. The failure is therefore reported by this
            // call's result of 1, which the restore passes on.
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
        // All records are emptied first and record 0 then becomes the default one, so afterwards
        // record 0 has slot 0 and the rest 0xFFFF.
        key_recs_reset();
        key_rec_default();
        next(c, PU_END);
        break;
    case PU_END:
        trace("_A_POWER_UP_END!\r\n", c->state);
        c->state = 1;
        s_iv_armed = true;
        break;
    default:
        break;
    }
    return rc;
}

// The node is looked up in the node table, reset over the mesh, and then deleted from the NCP's
// database by UUID. What later states need is copied to the private area, because the pair's input
// is replaced from state to state and must point to memory that outlives a single call.
int mesh_ncp_act_reset_node(mesh_ncp_action_ctx *c)
{
    reset_area *a = (reset_area *)c->priv;
    int rc = 0;
    mesh_dt_node n;
    switch (c->state) {
    case RN_START: {
        trace("_A_RESET_NODE_START!\r\n", c->state);
        const uint16_t *addr = (const uint16_t *)c->arg.in;
        // A missing area, a missing address or a node outside the table fails with 1 before
        // anything is sent.
        if (!a || !addr || !mesh_dt_node_find(*addr, &n)) {
            c->state = RN_END;
            return 1;
        }
        a->addr = n.addr;
        a->netkey_index = n.netkey_index;
        // The request lives in the private area and not on the stack, since the step keeps reading
        // it through the pair on later calls, after the 500 ms send delay.
        a->req = bgapi_node_in{n.netkey_index, n.addr};
        c->arg = {&a->req, nullptr};
        next(c, RN_RESET);
        break;
    }
    case RN_RESET:
        trace("_A_RESET_NODE_RESET!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_node_reset, bgapi_wait_reset_status, 500, 10000, c);
        if (rc == 0 && done(c)) {
            // The table is read again because time has passed since the request: a node that left
            // it meanwhile has no UUID to delete by, and the action fails with 1.
            if (!mesh_dt_node_find(a->addr, &n)) {
                c->state = RN_END;
                return 1;
            }
            memcpy(a->uuid, n.uuid, sizeof a->uuid);
            // The step is wiped completely between the two commands. Its timer and request handle
            // then need -1 written by hand, because that is the value for none and a zeroed record
            // would hold 0.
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
    // Each response carries its own heap copy, so the caller may pass a local variable. Once
    // queued, the copy belongs to the receiver; it is freed here only when the queue did not take
    // it. The function returns false for a failed allocation alone, so a full queue loses the
    // report but does not stop the upgrade.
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
    // Clearing the handle makes a second call harmless, and a null record is accepted as well.
    if (rec && rec->file) {
        mesh_gw_fclose(rec->file);
        rec->file = nullptr;
    }
}

int dfu_fail(mesh_ncp_dfu_rec *rec, int rc)
{
    // Ends the upgrade for every failure after the file was opened: the end response with status
    // 0, the file closed, and the caller's own code handed back.
    mesh_ncp_dfu_post_end(0);
    dfu_close(rec);
    return rc;
}

uint32_t chunk_of(uint32_t remaining)
{
    // The last chunk is shorter when the size is not a multiple of the maximum: with 100 bytes
    // left and a larger maximum, the result is 100.
    return remaining < MESH_DFU_CHUNK_MAX ? remaining : MESH_DFU_CHUNK_MAX;
}

} // namespace

int mesh_ncp_dfu_read_chunk(mesh_ncp_dfu_rec *rec, uint32_t n)
{
    // A short read counts as a failure, so a file smaller than the size given in the record ends
    // the upgrade and is not padded. The chunk length is changed only after a full read.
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

// Reboots the NCP into its upgrade mode, then sends the file chunk by chunk and finishes.
// DFU_UPLOAD relies on a chunk being loaded before it is entered: the reboot state reads the first
// one and each upload pass reads the next. Progress and end go out as separate responses while the
// action still runs.
int mesh_ncp_act_dfu(mesh_ncp_action_ctx *c)
{
    mesh_ncp_dfu_rec *rec = (mesh_ncp_dfu_rec *)c->arg.in;
    mesh_ncp_dfu_area *a = (mesh_ncp_dfu_area *)c->priv;
    int rc = 0;
    switch (c->state) {
    case DFU_START: {
        trace("_A_DFU_START!\r\n", c->state);
        // The checks run from left to right, so the path is read only from an existing record and
        // the file is opened last. A failure here has no file to close, and so posts the end
        // response itself without dfu_fail.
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
        // The reboot step can complete and still report a non-zero boot result; that is turned
        // into failure 1 so that both cases share the exit below.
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
        // The step reads its input through c->arg on every pass, not just the first, so the swap
        // is made and undone around each run. Leaving the image in place would make the next call
        // take it for the upgrade record.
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
        // The progress value is what was left before this chunk. With a maximum chunk of M bytes,
        // a file of 2M + 1 bytes reports 2M + 1, M + 1 and 1, and never 0; completion is told by
        // the end response.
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
        // The state follows itself with a fresh step, which sends the chunk just read.
        next(c, DFU_UPLOAD);
        break;
    }
    case DFU_END:
        trace("_A_DFU_END!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_dfu_finish, nullptr, 50, 0, c);
        if (rc != 0)
            return dfu_fail(rec, rc);
        if (done(c)) {
            // Success is posted only after the finish command is done, and the file stays open
            // until then so that a failure can go through dfu_fail.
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

namespace {

enum { RS_START = 0, RS_ERASE = 2, RS_ERASE_BOOT = 3, RS_NETWORK = 4, RS_ADD_DDBS = 5, RS_REBOOT = 6, RS_END = 7 };

void nested_free(mesh_ncp_action_ctx *c)
{
    if (c->nested) {
        // The nested step may still have a timer running, so it is released before the context
        // that holds its id is freed. The call does nothing without a nested context, which lets
        // failure paths use it freely.
        bgapi_step_timer_release(&c->nested->step);
        mesh_gw_free(c->nested);
        c->nested = nullptr;
    }
}

// The power-up run inside the restore: a zeroed context of its own.
int nested_prepare(mesh_ncp_action_ctx *c)
{
    nested_free(c);
    c->nested = (mesh_ncp_action_ctx *)mesh_gw_malloc(sizeof(mesh_ncp_action_ctx));
    if (!c->nested) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "state restore malloc failure\r\n");
        return 2;
    }
    *c->nested = mesh_ncp_action_ctx{};
    // The ids are set to their value for none because a zeroed context would hold 0, which reads
    // as an id.
    c->nested->step.timer_id = MESH_GW_TIMER_NONE;
    c->nested->step.req_handle = -1;
    c->nested->fired_timer_id = MESH_GW_TIMER_NONE;
    next(c, RS_REBOOT);
    return 0;
}

// The power-up as the restore runs it: it stops where the provisioner is up, before its key state.
int power_up_to_keys(mesh_ncp_action_ctx *c)
{
    // Returning 0 without a change makes mesh_ncp_action_settle stop at PU_KEYS. Running that
    // state would empty the key records, which the restore has to keep.
    return c->state == PU_KEYS ? 0 : mesh_ncp_act_power_up(c);
}

} // namespace

// Erases the NCP's store, boots it, restores the network, adds the nodes to its database one at a
// time and ends with a nested power-up. The restore record stays in c->input for the whole run,
// since the pair's input is moved to the record and then along the nodes. A failure in any state
// frees the nested context.
int mesh_ncp_act_restore(mesh_ncp_action_ctx *c)
{
    mesh_ncp_net_state *st = mesh_ncp_net_state_get();
    const mesh_ncp_restore_rec *rec = (const mesh_ncp_restore_rec *)c->input;
    int rc = 0;
    switch (c->state) {
    case RS_START:
        trace("_A_RESTORE_START!\r\n", c->state);
        if (!c->arg.in)
            return 1;
        // The record read at the top of the function comes from this field, so it is null in the
        // first state and set from the next call on. The later states depend on it.
        c->input = c->arg.in;
        st->iv_index = 0;
        st->addr = 0;
        key_recs_reset();
        next(c, RS_ERASE);
        c->step.retry = BGAPI_STEP_RETRY_MAX; // the erase is not retried
        break;
    case RS_ERASE:
        trace("_A_RESTORE_ERASE!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_ps_erase_all, bgapi_wait_timer, 20, 3000, c);
        if (rc == 0 && done(c))
            next(c, RS_ERASE_BOOT);
        break;
    case RS_ERASE_BOOT:
        trace("_A_RESOTRE_ERASE_BOOT!\r\n", c->state);
        rc = mesh_ncp_run_step(bgapi_start_no_retry, bgapi_send_system_reset, bgapi_wait_system_boot, 50, 2000, c);
        if (rc == 0 && done(c)) {
            c->arg = {(void *)rec, nullptr};
            next(c, RS_NETWORK);
        }
        break;
    case RS_NETWORK:
        trace("_A_RESTORE_NETWORK!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_prov_restore, nullptr, 500, 0, c);
        if (rc == 0 && done(c)) {
            // A record without nodes skips the database state and goes directly to the reboot;
            // entering it with an empty list would read nodes[0].
            if (rec->nodes && rec->node_count) {
                c->arg = {(void *)&rec->nodes[0], nullptr};
                c->counter = 0;
                next(c, RS_ADD_DDBS);
            } else {
                rc = nested_prepare(c);
            }
        }
        break;
    case RS_ADD_DDBS:
        trace("_A_RESTORE_ADD_DDBS!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_ddb_add, nullptr, 50, 0, c);
        if (rc == 0 && done(c)) {
            // The counter is the index of the node just added. With three nodes the adds run at 0,
            // 1 and 2; after the third it becomes 3 and the power-up is prepared.
            if (++c->counter >= rec->node_count) {
                rc = nested_prepare(c);
            } else {
                c->arg = {(void *)&rec->nodes[c->counter], nullptr};
                next(c, RS_ADD_DDBS);
            }
        }
        break;
    case RS_REBOOT:
        trace("_A_RESTORE_REBOOT!\r\n", c->state);
        // The nested action sees only the event and timer copied here. Settling clears them in the
        // nested context after its first pass, not in this one.
        c->nested->evt = c->evt;
        c->nested->fired_timer_id = c->fired_timer_id;
        rc = mesh_ncp_action_settle(power_up_to_keys, c->nested);
        // The provisioner is up once the power-up reaches its key state: its key records stay as
        // the restore left them.
        if (rc == 0 && c->nested->state == PU_KEYS) {
            nested_free(c);
            next(c, RS_END);
        }
        break;
    case RS_END:
        trace("_A_RESTORE_END!\r\n", c->state);
        if (c->result)
            result_of(c)[0] = 1;
        c->state = 1;
        // Armed here because the nested power-up stops before the state in which it would do this
        // itself.
        s_iv_armed = true;
        break;
    default:
        break;
    }
    if (rc != 0)
        nested_free(c);
    return rc;
}

namespace {

enum { AD_START = 0, AD_START_SCAN = 2, AD_WAIT_BEACON = 3, AD_STOP_SCAN = 4, AD_GAP = 5, AD_PROV = 6, AD_DCD = 7,
       AD_END = 8 };

// Delay in ms before the scan start and stop commands of an add. It is shared by all runs: each
// start adds 50 and each end, good or bad, sets it back to 10, so an ordinary add uses 60 for both
// commands.
uint16_t s_scan_delay = 10;

void beacon_timer_release(mesh_ncp_add_area *a)
{
    mesh_gw_timer_release(&a->beacon_timer);
}

int add_fail(mesh_ncp_action_ctx *c, mesh_ncp_add_area *a, int rc)
{
    // The status byte lies after the node record in the result. The area may be null, when the
    // action was called without one.
    if (c->result)
        result_of(c)[sizeof(mesh_node_rec)] = 0;
    s_scan_delay = 10;
    if (a)
        beacon_timer_release(a);
    nested_free(c);
    return rc;
}

// The composition request names the node by its key index and address; the wait parses the page
// into the node record, the pair's input.
void send_dcd_get_of_node(bgapi_step *s)
{
    // The request is built on the stack for this call only, and the pair is put back afterwards
    // because bgapi_wait_dcd needs the node record as its input. Without a node the send gets a
    // null input.
    bgapi_step_arg *pair = s->arg;
    const mesh_node_rec *n = pair ? (const mesh_node_rec *)pair->in : nullptr;
    bgapi_node_in req = {n ? n->netkey_index : (uint16_t)0, n ? n->addr : (uint16_t)0};
    bgapi_step_arg one = {n ? &req : nullptr, nullptr};
    s->arg = &one;
    bgapi_send_dcd_get(s);
    s->arg = pair;
}

} // namespace

uint16_t mesh_ncp_add_scan_delay(void)
{
    return s_scan_delay;
}

// Scans until the wanted device's beacon is heard, stops the scan, connects over GATT first for
// bearer 1, provisions, and reads the composition data. The private area holds three records: what
// was asked for (prov), what was heard (found) and the resulting node, and the pair points to
// whichever the current state works on.
int mesh_ncp_act_add(mesh_ncp_action_ctx *c)
{
    mesh_ncp_add_area *a = (mesh_ncp_add_area *)c->priv;
    if (!a)
        return add_fail(c, nullptr, 1);
    int rc = 0;
    switch (c->state) {
    case AD_START: {
        trace("_A_ADD_START!\r\n", c->state);
        const mesh_gw_add_device_blk *in = (const mesh_gw_add_device_blk *)c->arg.in;
        if (!in)
            return add_fail(c, a, 1);
        a->found = bgapi_prov_rec{};
        a->prov = bgapi_prov_rec{};
        a->prov.uuid_len = in->uuid_len < 16 ? in->uuid_len : 16;
        memcpy(a->prov.uuid, in->uuid, sizeof a->prov.uuid);
        a->prov.oob_len = in->oob_len < 16 ? in->oob_len : 16;
        memcpy(a->prov.oob, in->oob, sizeof a->prov.oob);
        memcpy(a->prov.bd_addr, in->mac, sizeof a->prov.bd_addr);
        a->prov.bearer = in->bearer;
        a->prov.net_id = (uint8_t)mesh_ncp_key_rec_get(0)->slot;
        // Address, element count and attention come from the request only in its extended form;
        // otherwise they stay 0 from the clearing above.
        if (in->ext) {
            a->prov.addr = in->unicast;
            a->prov.elem_count = in->elem_count;
            a->prov.attention = in->attention;
        }
        a->node = mesh_node_rec{};
        a->beacon_timer = MESH_GW_TIMER_NONE;
        next(c, AD_START_SCAN);
        s_scan_delay = (uint16_t)(s_scan_delay + 50);
    }
        [[fallthrough]];
    case AD_START_SCAN:
        trace("_A_ADD_START_SCAN!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_scan_start, nullptr, s_scan_delay, 0, c);
        if (rc == 0 && done(c)) {
            c->arg = {&a->found, nullptr};
            // This one timer limits the whole search to 20 seconds, however many beacons of other
            // devices arrive in that time.
            mesh_gw_timer_restart_once(&a->beacon_timer, 20000, mesh_gw_timer_fired);
            next(c, AD_WAIT_BEACON);
        }
        break;
    case AD_WAIT_BEACON:
        trace("_A_ADD_WAIT_BEACON!\r\n", c->state);
        // The beacon step has not ended when the search time runs out, so its own timer is
        // released before the step is reused. The found record is emptied, and the scan still has
        // to be stopped before the action can go on or fail.
        if (c->fired_timer_id != MESH_GW_TIMER_NONE && c->fired_timer_id == a->beacon_timer) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "cannot find matched unprovisioned beacon\r\n");
            a->found = bgapi_prov_rec{};
            beacon_timer_release(a);
            bgapi_step_timer_release(&c->step);
            next(c, AD_STOP_SCAN);
            break;
        }
        // The step's own limit of 30 seconds is set anew for each beacon that does not match, so
        // it cannot bound the search; the 20-second timer does that.
        rc = mesh_ncp_run_step(nullptr, nullptr, bgapi_wait_unprov_beacon, 50, 30000, c);
        if (rc == 0 && done(c)) {
            uint8_t n = a->found.uuid_len;
            // UUID and bearer must both match, so the right device heard on the other bearer is
            // passed over. After a mismatch the record is emptied and the step put back to START,
            // which makes the next pass wait for another beacon.
            if (memcmp(a->found.uuid, a->prov.uuid, n) == 0 && a->found.bearer == a->prov.bearer) {
                next(c, AD_STOP_SCAN);
            } else {
                a->found = bgapi_prov_rec{};
                c->step.state = _B_BGAPI_START;
            }
        }
        break;
    case AD_STOP_SCAN:
        trace("_A_ADD_STOP_SCAN!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_scan_stop, nullptr, s_scan_delay, 0, c);
        if (rc == 0 && done(c)) {
            // After a search that timed out, the found record is all zero. A request for bearer 1
            // then fails here with 1, while for bearer 0 the values agree and provisioning goes
            // ahead with the requested UUID.
            if (a->prov.bearer == 1 && a->found.bearer == 1) {
                beacon_timer_release(a);
                // The address type is known only from the beacon and is needed for the connection
                // that follows.
                a->prov.addr_type = a->found.addr_type;
                c->arg = {&a->prov, nullptr};
                next(c, AD_GAP);
            } else if (a->prov.bearer == 0 && a->found.bearer == 0) {
                beacon_timer_release(a);
                c->arg = {&a->prov, nullptr};
                next(c, AD_PROV);
            } else {
                a->found = bgapi_prov_rec{};
                return add_fail(c, a, 1);
            }
        }
        break;
    case AD_GAP:
        trace("_A_ADD_GAP_CONENCT!\r\n", c->state);
        rc = mesh_ncp_run_step(bgapi_start_gap_reconnect, bgapi_send_gap_connect, bgapi_wait_gap_opened, 500, 10000, c);
        if (rc == 0 && done(c))
            next(c, AD_PROV);
        break;
    case AD_PROV:
        trace("_A_ADD_PROV!\r\n", c->state);
        rc = mesh_ncp_run_step(bgapi_start_ddb_lookup, bgapi_send_provision, bgapi_wait_provisioned, 20, 5000, c);
        if (rc == 1 && a->prov.bearer == 1)
            bgapi_gap_close(a->prov.conn); // a retried command starts from a clean link
        if (rc == 0 && done(c)) {
            mesh_node_rec &n = a->node;
            n.addr = a->prov.addr;
            n.netkey_index = mesh_ncp_key_rec_get(0)->slot;
            memcpy(n.bd_addr, a->prov.bd_addr, sizeof n.bd_addr);
            // The UUID heard in the beacon is preferred; the requested one stands in when no
            // beacon was found.
            const bgapi_prov_rec &u = a->found.uuid_len ? a->found : a->prov;
            n.uuid_len = u.uuid_len;
            memcpy(n.uuid, u.uuid, sizeof n.uuid);
            mesh_gw_debug_printf(MESH_GW_LOG_INFO, "oob_capabilities: %x\r\n", a->found.oob_caps);
            // Address and key index have to be in the node record by now: send_dcd_get_of_node
            // builds its request from them, and the wait adds the composition data to the same
            // record.
            c->arg = {&a->node, nullptr};
            next(c, AD_DCD);
        }
        break;
    case AD_DCD:
        trace("_A_ADD_GET_DCD!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, send_dcd_get_of_node, bgapi_wait_dcd, 500, 5000, c);
        if (rc == 0 && done(c))
            next(c, AD_END);
        break;
    case AD_END:
        trace("_A_ADD_END!\r\n", c->state);
        if (c->result) {
            // mesh_ncp_run_step writes its status to byte 0 of the result after each step. Copying
            // the node record last overwrites that byte, and the add's own status goes behind the
            // record.
            memcpy(c->result, &a->node, sizeof a->node);
            result_of(c)[sizeof(mesh_node_rec)] = 1;
        }
        c->state = 1;
        s_scan_delay = 10;
        break;
    default:
        break;
    }
    if (rc != 0)
        return add_fail(c, a, rc);
    return rc;
}

namespace {

enum { IV_START = 0, IV_IDLE = 2, IV_CHECK = 3, IV_START_BEACON = 4, IV_START_UPDATE = 5, IV_UPDATE_WAIT = 6,
       IV_STOP_UPDATE = 7, IV_BEACON_WAIT = 8, IV_STOP_BEACON = 9 };

mesh_ncp_action_ctx s_iv;
// Static because the step reads the flag through the pair on later passes.
uint8_t s_iv_flag;
int32_t s_iv_timer = MESH_GW_TIMER_NONE;
uint32_t s_iv_seq;
bool s_iv_req; // the pair's input is a local configuration request of the machine's own

void iv_timer_release(void)
{
    mesh_gw_timer_release(&s_iv_timer);
}

void iv_req_free(mesh_ncp_action_ctx *c)
{
    // The pair's input may also be the address of s_iv_flag, which must not be freed; only the
    // flag set by iv_beacon_req marks it as a heap block.
    if (s_iv_req) {
        mesh_gw_free(c->arg.in);
        s_iv_req = false;
    }
    c->arg = {nullptr, nullptr};
}

bool iv_fired(const mesh_ncp_action_ctx *c)
{
    // The first test is needed because a pass without a fired timer carries the value for none,
    // which would equal an unset timer handle.
    return s_iv_timer != MESH_GW_TIMER_NONE && c->fired_timer_id == s_iv_timer;
}

int iv_beacon_req(mesh_ncp_action_ctx *c, uint8_t v)
{
    if (mesh_ncp_local_cfg_req(&c->arg, MESH_CFG_STATE_BEACON, &v) != 0)
        return 2;
    s_iv_req = true;
    return 0;
}

void iv_post_nwk(void)
{
    mesh_ncp_net_state *st = mesh_ncp_net_state_get();
    mesh_nwk_info *p = (mesh_nwk_info *)mesh_gw_malloc(sizeof(mesh_nwk_info));
    if (!p) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "powerUpSend malloc failure\r\n");
        // The fault's payload: one byte 0.
        uint8_t *z = (uint8_t *)mesh_gw_malloc(1);
        if (z)
            *z = 0;
        hub_ncp_msg fault = {z, MESH_RSP_SYSTEM_FAULT, 0};
        if (!mesh_ncp_post_rsp(&fault))
            mesh_gw_free(z);
        return;
    }
    *p = mesh_nwk_info{};
    // The block is a snapshot with its own memory, which passes to the receiver once queued and is
    // freed here when it is not.
    p->iv_index = st->iv_index;
    p->addr = st->addr;
    // The network the gateway start created: key record 0's.
    p->netkey_index = mesh_ncp_key_rec_get(0)->slot;
    p->initialised = 1;
    hub_ncp_msg m = {p, MESH_RSP_NWK_UPDATE, 0};
    if (!mesh_ncp_post_rsp(&m))
        mesh_gw_free(p);
}

} // namespace

// Checks the NCP's sequence number about every 10 seconds. Above the limit it turns the beacon on,
// starts an IV update, ends it 10 seconds later, and after another 60 seconds turns the beacon
// off, posts the network information and starts over. It never reaches state 1, so it keeps
// running for as long as it is armed.
int mesh_ncp_act_iv(mesh_ncp_action_ctx *c)
{
    int rc = 0;
    switch (c->state) {
    case IV_START: {
        trace("_A_IV_START!\r\n", c->state);
        uint32_t h = 0;
        iv_timer_release();
        // A repeating timer, since IV_CHECK returns to IV_IDLE without registering a new one.
        if (mesh_gw_timer_register(10000, 1, &h, mesh_gw_timer_fired) != 0) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "timer register failure\r\n");
            return 1;
        }
        s_iv_timer = (int32_t)h;
        mesh_gw_timer_start(h);
        next(c, IV_IDLE);
        break;
    }
    case IV_IDLE:
        trace("_A_IV_IDLE!\r\n", c->state);
        if (iv_fired(c)) {
            c->arg = {nullptr, &s_iv_seq};
            next(c, IV_CHECK);
        }
        break;
    case IV_CHECK:
        trace("_A_IV_CHECK_SEQ_NUM!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_seq_get, nullptr, 50, 0, c);
        // A failed read is not an error of the machine: the result becomes 0 and the number is
        // read again at the next firing. A result of 2 is passed on, and the tick then tears the
        // machine down.
        if (rc == 1) {
            next(c, IV_IDLE);
            return 0;
        }
        if (rc == 0 && done(c)) {
            // The comparison is strict: a number equal to the limit starts no update.
            if (s_iv_seq > MESH_NCP_IV_SEQ_LIMIT) {
                mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "get seq num: 0x%8.8X\r\n", (unsigned)s_iv_seq);
                if (iv_beacon_req(c, 1) == 0) {
                    // The same handle serves the one-shot waits of the later states, so the
                    // repeating timer ends here; IV_START registers it again after the update.
                    iv_timer_release();
                    next(c, IV_START_BEACON);
                } else {
                    next(c, IV_IDLE);
                }
            } else {
                next(c, IV_IDLE);
            }
        }
        break;
    case IV_START_BEACON:
        trace("_A_IV_START_BEACON!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_local_config_set, nullptr, 50, 0, c);
        if (rc == 0 && done(c)) {
            // The request has to be freed before the pair is pointed at the flag, as this call
            // frees the pair's input and clears the pair.
            iv_req_free(c);
            s_iv_flag = 1;
            c->arg = {&s_iv_flag, nullptr};
            next(c, IV_START_UPDATE);
        }
        break;
    case IV_START_UPDATE:
        trace("_A_IV_START_UPDATE!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_iv_update_set, nullptr, 50, 0, c);
        if (rc == 0 && done(c)) {
            mesh_gw_timer_restart_once(&s_iv_timer, 10000, mesh_gw_timer_fired);
            if (s_iv_timer == MESH_GW_TIMER_NONE)
                mesh_gw_debug_printf(MESH_GW_LOG_ERR, "timer register failure\r\n");
            else
                next(c, IV_UPDATE_WAIT);
        }
        break;
    case IV_UPDATE_WAIT:
        trace("_A_IV_UPDATE_WAIT!\r\n", c->state);
        if (iv_fired(c)) {
            s_iv_flag = 0;
            c->arg = {&s_iv_flag, nullptr};
            iv_timer_release();
            next(c, IV_STOP_UPDATE);
        }
        break;
    case IV_STOP_UPDATE:
        trace("_A_IV_STOP_UPDATE!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_iv_update_set, nullptr, 50, 0, c);
        if (rc == 0 && done(c)) {
            mesh_gw_timer_restart_once(&s_iv_timer, 60000, mesh_gw_timer_fired);
            next(c, IV_BEACON_WAIT);
        }
        break;
    case IV_BEACON_WAIT:
        trace("_A_IV_BEACON_WAIT!\r\n", c->state);
        if (iv_fired(c)) {
            iv_timer_release();
            next(c, iv_beacon_req(c, 0) == 0 ? IV_STOP_BEACON : IV_START);
        }
        break;
    case IV_STOP_BEACON:
        trace("_A_IV_STOP_BEACON!\r\n", c->state);
        rc = mesh_ncp_run_step(nullptr, bgapi_send_local_config_set, nullptr, 50, 0, c);
        if (rc == 0 && done(c)) {
            iv_post_nwk();
            iv_req_free(c);
            next(c, IV_START);
        }
        break;
    default:
        break;
    }
    return rc;
}

void mesh_ncp_iv_tick(const bglib_msg *evt, int32_t fired)
{
    // An unarmed machine keeps its state and misses the event; nothing is stored for later.
    if (!s_iv_armed)
        return;
    s_iv.evt = evt;
    s_iv.fired_timer_id = fired;
    // Settling lets one tick pass several states, for example from IV_START, which registers the
    // timer, to IV_IDLE, where it then waits.
    if (mesh_ncp_action_settle(mesh_ncp_act_iv, &s_iv) != 0) {
        // A failed or faulted step: the periodic check starts again.
        bgapi_step_timer_release(&s_iv.step);
        iv_req_free(&s_iv);
        iv_timer_release();
        next(&s_iv, IV_START);
    }
}

void mesh_ncp_iv_arm(void)
{
    s_iv_armed = true;
    cmd_host_wake(); // its start runs in the host task's next pass
}

void mesh_ncp_iv_reset(void)
{
    // Timers and the request block are released while the context still holds their ids and
    // pointer; clearing it first would lose them.
    bgapi_step_timer_release(&s_iv.step);
    iv_req_free(&s_iv);
    iv_timer_release();
    s_iv = mesh_ncp_action_ctx{};
    s_iv.step.timer_id = MESH_GW_TIMER_NONE;
    s_iv.step.req_handle = -1;
    s_iv.fired_timer_id = MESH_GW_TIMER_NONE;
    s_iv_flag = 0;
    s_iv_seq = 0;
    s_iv_armed = false;
}

uint32_t mesh_ncp_iv_state(void)
{
    return s_iv.state;
}
