// The data hub task: the command dispatch between the gateway API and the host side, the
// response intake with its relays, the Vmsg pool and the hub's sequence numbers.
#include "core/data_hub.h"
#include "core/cmd_host.h"

#include "core/mesh_gw_dispatcher.h"
#include "core/mesh_ncp_cmd.h"
#include "utility/mesh_gw_timer.h"
#include "utility/mesh_gw_util.h"

#include <atomic>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define LOG_INFO MESH_GW_LOG_INFO
#define LOG_ERR MESH_GW_LOG_ERR
#define LOG_DUMP MESH_GW_LOG_DUMP
#define LOG_TRACE MESH_GW_LOG_TRACE

namespace {

constexpr uint16_t NO_QUEUE = 0xFFFF;
constexpr uint32_t LOOP_SLEEP_MS = 20;
constexpr uint32_t FIRST_SLEEP_MS = 1000;

hub_state s_hub;
pthread_t s_thread;
std::atomic<bool> s_running{false}, s_stop{false};

void vmsg_list_clear(hub_vmsg *l)
{
    for (int i = 0; i < HUB_VMSG_LIST; i++)
        l[i] = hub_vmsg{nullptr, HUB_RSP_FREE, 0, 0};
}

// Drops the two type bits, so that 0x4000000A and 10 name the same number. vmsg_purge needs this
// to test a range; vmsg_find compares whole words instead.
uint32_t seq_number(uint32_t seq)
{
    return seq & HUB_SEQ_MASK;
}

// Runs the set-up once and then one pass about every 20 ms. s_stop is looked at between passes, so
// a stop waits for the pass and the sleep in progress, which is up to a second right after the
// start.
void *hub_main(void *)
{
    mesh_gw_hub_setup(nullptr);
    // The host side reports the power-up now that the hub knows whether it started the gateway.
    mesh_ncp_stage_power_up_auto(1);
    usleep(FIRST_SLEEP_MS * 1000);
    while (!s_stop) {
        mesh_gw_hub_pass();
        usleep(LOOP_SLEEP_MS * 1000);
    }
    return nullptr;
}

const mesh_gw_task_obj *s_host;

} // namespace

hub_state *hub_state_get(void)
{
    return &s_hub;
}

// The returned word is the base of a block of count + 1 numbers that the caller may use as base +
// k. With seq 10, count 3 and HUB_SEQ_SUB it returns 0x4000000A, the block is 10 to 13 and the
// next caller gets 14. The counter restarts at 0 once it would reach HUB_SEQ_MASK.
uint32_t hub_seq_reserve(uint32_t count, uint32_t type)
{
    uint32_t out = (s_hub.seq & HUB_SEQ_MASK) | type;
    uint32_t next = s_hub.seq + count + 1;
    s_hub.seq = next >= HUB_SEQ_MASK ? 0 : next;
    return out;
}

uint32_t hub_seq_next(void)
{
    return hub_seq_reserve(0, 0);
}

// Hands out 0 to 254 in turn: after 254 comes 0, so 255 is left out.
uint8_t hub_tid_next(void)
{
    uint8_t t = s_hub.tid;
    s_hub.tid = t >= 254 ? 0 : (uint8_t)(t + 1);
    return t;
}

int hub_send_ncp(const hub_ncp_msg *msg)
{
    if (!msg || msg->cmd_id > HUB_NCP_CMD_MAX || s_hub.cmd_q == NO_QUEUE)
        return 1;
    // A refused message gives 1 without a wake-up; a chain's send step then leaves its sent flag
    // down and tries again.
    if (!mesh_gw_mq_send(s_hub.cmd_q, msg))
        return 1;
    cmd_host_wake(); // the host task takes it at its next pass
    mesh_gw_debug_printf(LOG_TRACE, "[data_hub]: Cmd [Id:%d], msg seq#-%u, msg type %d\r\n", (int)msg->cmd_id,
                         (unsigned)seq_number(msg->seq), (int)(msg->seq >> 30));
    return 0;
}

// Files the response in the first free entry, also when ok is 0, because the waiting object has to
// learn of the failure too. Just a good response has its len bytes copied to dst, which must have
// room for them. The entry keeps rsp->param as a bare pointer that vmsg_free does not release.
int vmsg_put(hub_vmsg *list, const void *src, void *dst, const hub_ncp_msg *rsp, uint8_t ok, uint32_t len)
{
    for (int i = 0; i < HUB_VMSG_LIST; i++) {
        hub_vmsg &e = list[i];
        if (e.rsp_id != HUB_RSP_FREE)
            continue;
        e = hub_vmsg{rsp->param, rsp->cmd_id, rsp->seq, ok};
        if (ok && src && dst)
            memcpy(dst, src, len);
        return 0;
    }
    // The waiting object will not see this response: its own time-out ends it.
    mesh_gw_debug_printf(LOG_ERR, "[data_hub]: Vmsg pool is full! RspId [%u] dropped\r\n", (unsigned)rsp->cmd_id);
    return 1;
}

// Drops stale responses with numbers from base to base + count, both included, so that a new or
// finished chain leaves none behind. Base 0x4000000A with count 3 clears 10 to 13. The vIndList is
// counted for the log but not changed.
void vmsg_purge(hub_vmsg_pool *pool, uint32_t base, uint32_t count)
{
    uint32_t b = seq_number(base);
    for (hub_vmsg &e : pool->cmd) {
        uint32_t n = seq_number(e.seq);
        if (e.rsp_id != HUB_RSP_FREE && n >= b && n <= b + count)
            vmsg_free(&e);
    }
    int ind = 0, cmd = 0;
    for (const hub_vmsg &e : pool->ind)
        ind += e.rsp_id != HUB_RSP_FREE;
    for (const hub_vmsg &e : pool->cmd)
        cmd += e.rsp_id != HUB_RSP_FREE;
    mesh_gw_debug_printf(LOG_DUMP, "[data_hub]: vIndList msgCnt: %d, vCmdList msgCnt: %d\r\n", ind, cmd);
}

hub_vmsg *vmsg_find(hub_vmsg *list, uint32_t seq)
{
    for (int i = 0; i < HUB_VMSG_LIST; i++)
        if (list[i].rsp_id != HUB_RSP_FREE && list[i].seq == seq)
            return &list[i];
    return nullptr;
}

void vmsg_free(hub_vmsg *e)
{
    if (e)
        *e = hub_vmsg{nullptr, HUB_RSP_FREE, 0, 0};
}

// Looks once and does not wait: 4 means no answer yet, and the caller comes back at a later poll.
// A found entry is freed here, so the same answer cannot be taken twice.
int vmsg_take(uint32_t seq)
{
    hub_vmsg *e = vmsg_find(s_hub.pool.cmd, seq);
    if (!e)
        return 4;
    int rc = e->ok ? 0 : 2;
    vmsg_free(e);
    return rc;
}

void mesh_gw_hub_init(void)
{
    s_hub.params = mesh_gw_api_params{};
    s_hub.device = mesh_node_rec{};
    // Set again after the reset of params, which cleared the pointer.
    s_hub.params.device = &s_hub.device;
    vmsg_list_clear(s_hub.pool.ind);
    vmsg_list_clear(s_hub.pool.cmd);
    mesh_gw_vm_track_clear();
    s_hub.params.pub = mesh_gw_pub_params{0, 3, 0, 64, 0};
    hub_generators_enter(s_hub.gen);
    hub_relays_enter(s_hub.relay);
}

void mesh_gw_hub_dispatch(mesh_gw_cmd_msg *msg)
{
    if (!msg)
        return;
    mesh_gw_api_msg_taken(msg);
    if (msg->cmdId < HUB_CMD_IDS) {
        hub_gen_row &row = s_hub.gen[msg->cmdId];
        hub_ncp_msg out = {nullptr, CMDOBJ_NO_CMD, 0};
        if (row.obj) {
            // An object still at work on the same command keeps its pending message; the new
            // command is answered with busy and its generator does not run.
            if (row.obj->is_idle && !row.obj->is_idle(row.obj)) {
                mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Same command [%d] is being executing. Retry later.\r\n",
                                     msg->cmdId);
                mesh_gw_report(msg->cmdId, HUB_EVT_STATUS, HUB_ST_BUSY, 0xFFFFFFFFu, nullptr);
            } else if (row.gen && row.gen(msg, &out) == 0) {
                *row.obj->pending = out;
                // The low byte becomes the command id and the upper bits stay. The start tests of
                // the chains compare just that byte with the object's cmdId.
                row.obj->pending->cmd_id = (row.obj->pending->cmd_id & ~0xFFu) | msg->cmdId;
            }
        } else {
            // A row with a generator but no object belongs to a command whose generator makes the
            // object itself, so the lookup by command id and handle can come only after the
            // generator has run.
            int rc = row.gen ? row.gen(msg, &out) : 1;
            if (row.gen) {
                CmdObj *o = cmdObj_find(msg->cmdId, msg->agentHandle);
                if (!o) {
                    mesh_gw_debug_printf(LOG_DUMP,
                                         "[data_hub]: Failed to find dynamic obj: commandId-[%d], agentHandle-[0x%08x]\r\n",
                                         msg->cmdId, (unsigned)msg->agentHandle);
                } else if (rc == 0) {
                    *o->pending = out;
                    o->pending->cmd_id = (o->pending->cmd_id & ~0xFFu) | msg->cmdId;
                }
            }
        }
    }
    // Freed on every path, refused commands included, so a generator must copy what its chain
    // needs later, as group_start does with the model filter.
    mesh_gw_free(msg->dyn);
    msg->dyn = nullptr;
}

void mesh_gw_hub_setup(const mesh_gw_task_obj *host)
{
    // hub_main passes null and keeps the task object that mesh_gw_hub_start stored.
    if (host)
        s_host = host;
    s_hub.cmd_q = s_host ? s_host->cmd_q : NO_QUEUE;
    s_hub.rsp_q = s_host ? s_host->rsp_q : NO_QUEUE;
    s_hub.reg = mesh_gw_task_obj_registry();
    mesh_obj_table_build(s_hub.gen, &s_hub.pool, &s_hub.params, &s_hub);
    mesh_gw_hub_init();
    mesh_gw_api_set_params_area(&s_hub.params);
    mesh_dt_open();
    // Asked before the network file is opened, so the answer tells about the state before this
    // start.
    bool had_network = mesh_nwk_exists();
    mesh_nwk_open();
    if (!had_network) {
        s_hub.started = 1;
        mesh_gw_init_params &p = s_hub.params.gateway_init;
        p = mesh_gw_init_params{};
        p.addr = MESH_GW_DEFAULT_ADDR;
        mesh_gw_cmd_msg m = {0, 0, nullptr, nullptr, 0};
        mesh_gw_hub_dispatch(&m);
    } else if (mesh_nwk_dfu_pending_get()) {
        s_hub.started = 1;
        const char *path = mesh_nwk_dfu_file_path();
        FILE *f = path && *path ? fopen(path, "rb") : nullptr;
        if (f) {
            fclose(f);
            mesh_gw_dfu_params &d = s_hub.params.dfu;
            d = mesh_gw_dfu_params{};
            snprintf(d.path, sizeof d.path, "%s", path);
            d.v[0] = mesh_nwk_dfu_file_arg();
            mesh_gw_cmd_msg m = {MESH_GW_NO_DEST, 0, nullptr, &s_hub.params, 36};
            mesh_gw_hub_dispatch(&m);
        } else {
            mesh_gw_debug_printf(LOG_ERR, "[data_hub]: Invalid gbl file has been detected!\r\n");
            s_hub.dfu = hub_dfu_result{0, 1, {0, 0}, 0};
            mesh_nwk_dfu_pending_set(0);
        }
    }
}

void mesh_gw_hub_pass(void)
{
    mesh_obj_poll_all();
    hub_ncp_msg rsp;
    // One response per pass. The relay slot is the id less 47: id 50 uses slot 3, and ids outside
    // 47 to 104 have no relay, so their payload is freed below.
    if (s_hub.rsp_q != NO_QUEUE && mesh_gw_mq_get(s_hub.rsp_q, &rsp, 0)) {
        hub_relay relay = rsp.cmd_id >= HUB_RSP_FIRST && rsp.cmd_id <= HUB_RSP_LAST
                              ? s_hub.relay[rsp.cmd_id - HUB_RSP_FIRST]
                              : nullptr;
        if (relay) {
            int rc = relay(&rsp);
            if (rc == 1) {
                mesh_gw_debug_printf(LOG_ERR, "[data_hub]: RspId [%d] data corruption!\r\n", (int)rsp.cmd_id);
                mesh_gw_report(HUB_EVT_NONE, (uint8_t)rsp.cmd_id, HUB_ST_FAIL, 0xFFFFFFFFu, nullptr);
            } else if (rc == 0) {
                mesh_gw_free(rsp.param);
            }
        } else {
            // No relay takes it: the payload of a response is the hub's to free.
            mesh_gw_free(rsp.param);
        }
    }
    for (int i = 0; s_hub.reg && i < 2; i++) {
        mesh_gw_task_obj *o = s_hub.reg->slot[i];
        if (!o || !o->enable_1)
            continue;
        mesh_gw_cmd_msg m;
        if (!mesh_gw_mq_get(o->cmd_q, &m, 0))
            continue;
        if (m.cmdId <= 66) {
            mesh_gw_hub_dispatch(&m);
        } else {
            mesh_gw_api_msg_taken(&m);
            mesh_gw_free(m.dyn);
        }
    }
}

int mesh_gw_hub_start(const mesh_gw_task_obj *host)
{
    if (s_running || !host)
        return -1;
    s_host = host;
    // Cleared before the thread exists, since hub_main reads it as soon as its set-up is done.
    s_stop = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The board's 4096-byte stack is too small for this machine's (and the sanitizer's) frames.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    int rt = pthread_create(&s_thread, &attr, hub_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rt != 0)
        return -1;
    pthread_setname_np(s_thread, "hub_task");
    s_running = true;
    return 0;
}

void mesh_gw_hub_stop(void)
{
    if (!s_running)
        return;
    s_stop = true;
    pthread_join(s_thread, nullptr);
    s_running = false;
}

uint64_t hub_now_ms(void)
{
    uint32_t sec = 0, ms = 0;
    mesh_gw_time_now(&sec, &ms);
    return (uint64_t)sec * 1000u + ms;
}

void mesh_gw_hub_reset(void)
{
    mesh_gw_hub_stop();
    // As in a fresh process: what the host side has not taken is dropped, then every block freed.
    for (hub_ncp_msg m; s_hub.cmd_q != NO_QUEUE && mesh_gw_mq_get(s_hub.cmd_q, &m, 0);) {
    }
    mesh_obj_reset_pass(false);
    mesh_obj_table_forget();
    cmdObj_registry_reset();
    s_hub = hub_state{};
    // A zeroed state would hold queue id 0, which does not count as no queue.
    s_hub.cmd_q = s_hub.rsp_q = NO_QUEUE;
    s_host = nullptr;
    mesh_ncp_stage_power_up_auto(0);
}
