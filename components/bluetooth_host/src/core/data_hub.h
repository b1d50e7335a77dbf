// The data hub of the mesh gateway core ("hub_task"): takes the gateway API's command messages,
// prepares each with the generator of its command id, hands the prepared NCP message to the
// command object of that command, polls every command object, and takes the host side's
// responses, which its relays file in the Vmsg pool for the waiting objects or report to the
// application through the dispatcher. Everything here runs on the hub's thread; the queues are
// locked by the queue module.
#pragma once

#include "core/api_impl.h"
#include "core/bgapi_evt.h"
#include "utility/cmd_obj.h"
#include "utility/mesh_gw_nodes.h"

#include <stdint.h>

#define HUB_CMD_IDS 67
#define HUB_RSP_FIRST 47
#define HUB_RSP_LAST 104
#define HUB_RSP_FREE 105  // a free Vmsg entry
#define HUB_EVT_STATUS 113 // the event id of a command status
#define HUB_EVT_NONE 67    // the command id of an unsolicited event
#define HUB_NCP_CMD_MAX 45

// Report statuses.
#define HUB_ST_OK 0
#define HUB_ST_PROGRESS 1
#define HUB_ST_FAIL 2
#define HUB_ST_NOTHING 4
#define HUB_ST_NOT_FOUND 6
#define HUB_ST_EXISTS 7
#define HUB_ST_NO_MEM 8
#define HUB_ST_BUSY 9

// Sequence words: bits 0-29 the number, bits 30-31 the type (1: a sub-command of a chain).
#define HUB_SEQ_MASK 0x3FFFFFFFu
#define HUB_SEQ_SUB (1u << 30)

// The Vmsg pool: entries 0-4 the vIndList (responses to single commands), 5-9 the vCmdList
// (responses of sub-commands).
#define HUB_VMSG_LIST 5
typedef struct {
    void *data;
    uint32_t rsp_id; // HUB_RSP_FREE: free
    uint32_t seq;
    uint8_t ok;
} hub_vmsg;
typedef struct {
    hub_vmsg ind[HUB_VMSG_LIST];
    hub_vmsg cmd[HUB_VMSG_LIST];
} hub_vmsg_pool;

// Generator: 0 when the command was prepared (out holds the parameter pointer and the sequence
// word), non-zero when it was refused (and reported).
typedef int (*hub_generator)(mesh_gw_cmd_msg *msg, hub_ncp_msg *out);
typedef struct {
    hub_generator gen;
    CmdObj *obj;
} hub_gen_row;
// Relay: 0 the hub frees the payload, 1 the payload is corrupt, 5 the relay kept or released it.
typedef int (*hub_relay)(const hub_ncp_msg *rsp);
#define HUB_RELAY_KEPT 5

// The upgrade result record of the relays.
typedef struct {
    uint8_t start_status;
    uint8_t finish_status;
    uint8_t reserved[2];
    uint32_t value;
} hub_dfu_result;

typedef struct {
    uint16_t cmd_q, rsp_q; // the host link's
    mesh_gw_task_obj_reg *reg;
    hub_gen_row gen[HUB_CMD_IDS];
    hub_relay relay[HUB_RSP_LAST - HUB_RSP_FIRST + 1];
    hub_vmsg_pool pool;
    mesh_gw_api_params params;
    mesh_node_rec device;
    uint8_t started;
    uint8_t report_pending;
    mesh_ncp_power_up_info powerup;
    hub_dfu_result dfu;
    uint32_t seq;   // the next sequence number
    uint8_t tid;    // transaction numbers 0..254
    uint8_t coex_running;
    uint8_t bgapi_enable; // the chains' enable byte
} hub_state;

hub_state *hub_state_get(void);

// Starts "hub_task" over the host link's task object (its command and response queues) and asks
// the host side for the power-up result: 0, or -1.
int mesh_gw_hub_start(const mesh_gw_task_obj *host);
// The loop's set-up (object table, state reset, parameter area to the API, node table and network
// file loaded, gateway start or a resumed upgrade dispatched) and one pass of it (objects polled,
// one response, one command per enabled task object). The thread runs these; so do tests.
void mesh_gw_hub_setup(const mesh_gw_task_obj *host);
void mesh_gw_hub_pass(void);
// Stops the thread (test access).
void mesh_gw_hub_stop(void);

void mesh_gw_hub_init(void);
void mesh_gw_hub_dispatch(mesh_gw_cmd_msg *msg);
// 0 sent to the host side, 1 not (null, a command id above 45, a full queue).
int hub_send_ncp(const hub_ncp_msg *msg);
// The next sequence word of the given type (the counter advances by count + 1).
uint32_t hub_seq_reserve(uint32_t count, uint32_t type);
uint32_t hub_seq_next(void);
uint8_t hub_tid_next(void);

// Vmsg pool: a response filed (0), or 1 when its list is full (logged with its RspId).
int vmsg_put(hub_vmsg *list, const void *src, void *dst, const hub_ncp_msg *rsp, uint8_t ok, uint32_t len);
void vmsg_purge(hub_vmsg_pool *pool, uint32_t base, uint32_t count);
// The used entry of a list with that sequence word, or null.
hub_vmsg *vmsg_find(hub_vmsg *list, uint32_t seq);
void vmsg_free(hub_vmsg *e);
// A vCmdList entry with that sequence word taken: 0 ok, 2 failed, 4 none.
int vmsg_take(uint32_t seq);

// Command objects (mesh object table).
void mesh_obj_table_build(hub_gen_row *table, hub_vmsg_pool *pool, mesh_gw_api_params *params, hub_state *state);
void mesh_obj_poll_all(void);
void mesh_obj_reset_all(void);
// True while the reset pass finishes objects: a request already with the host side may still be
// read there, so its block is left to the host side (not freed).
bool mesh_obj_resetting(void);
// The reset pass; with keep_sent false the blocks of requests sent to the host side are freed too
// (the test access reset, once the host side's queue was emptied).
void mesh_obj_reset_pass(bool keep_sent);
void mesh_obj_table_forget(void); // test access
int mesh_obj_device_add_create(uint16_t dest, uint32_t handle);
int mesh_obj_reset_node_create(uint16_t dest, uint32_t handle);
int mesh_obj_add_appkey_create(uint16_t dest, uint32_t handle, CmdObj **out);
int mesh_obj_gw_send_create(uint16_t dest, uint32_t handle, CmdObj **out);
int mesh_obj_gw_client_get_create(uint16_t dest, uint32_t handle, CmdObj **out);
int mesh_obj_gw_send_vendor_model_create(uint16_t dest, uint32_t handle, CmdObj **out);
int mesh_obj_join_group_create(uint16_t dest, uint32_t handle, CmdObj **out);
int mesh_obj_del_dev_from_group_create(uint16_t dest, uint32_t handle, CmdObj **out);

// Command results: the handler of a response id fills the object's report record.
typedef void (*hub_result_fn)(cmdobj_report *rep, void *payload, uint8_t rsp_id, uint8_t ok, uint16_t dest,
                              uint32_t handle);
hub_result_fn hub_result_handler(uint8_t rsp_id);
void hub_result_table_enter(uint8_t rsp_id);
void hub_ncp_msg_copy(hub_ncp_msg *dst, const hub_ncp_msg *pending);
void cmdObj_report_flush(cmdobj_report *rep);
void cmdobj_report_set(cmdobj_report *rep, uint8_t cmd_id, uint8_t evt_id, uint8_t status, void *data,
                       uint32_t handle);
void mesh_dt_friend_flag_set(uint16_t addr, uint8_t value);
void mesh_dt_relay_flag_set(uint16_t addr, uint8_t value);

// The shared callbacks of the objects (state callbacks of their QoS machines).
extern const prb_state_fn hub_ind_cbs[4];
extern const prb_state_fn hub_ind_cbs_free[4]; // the finish frees the pending data block
extern const prb_state_fn hub_print_cbs[4];    // the table printouts (46, 47)
void hub_ind_run(CmdObj *obj);
void hub_com_run(CmdObj *obj);
// The callbacks of a compound command (start test, finish, send step, result step).
typedef struct {
    prb_state_fn start, finish, send, result;
} hub_com_steps;
const hub_com_steps *hub_com_steps_of(uint8_t cmd_id);
void hub_com_cbs_fill(const hub_com_steps *s, prb_state_fn out[8]);

// The time an object waits for its response before it gives up with status 2: longer than the
// eleven attempts of every step of the NCP command's action.
uint32_t hub_ncp_timeout_ms(uint32_t ncp_cmd_id);
uint64_t hub_now_ms(void);

// Generators and relays of the commands.
void hub_generators_enter(hub_gen_row *table);
void hub_relays_enter(hub_relay *relay);
// The device check of an address (the gateway's own passes unless node_only): true, or false after
// the report (cmdId, 113, 6, handle).
bool hub_device_check(uint8_t cmd_id, uint16_t addr, bool node_only, uint32_t handle);

// The relays' result buffers: the heartbeat report (6 bytes), the friend, relay and online states
// (2 bytes, by their response id), the Bluetooth address (7 bytes).
uint8_t *hub_relay_buf_hb(void);
uint8_t *hub_relay_buf_state(uint8_t rsp_id);
uint8_t *hub_relay_buf_bt_addr(void);
// The last 20-byte result (a model's subscription list).
const uint8_t *hub_relay_buf_result20(void);
// The last generic message record (32 bytes); filled once one came.
const uint8_t *hub_relay_buf_generic(bool *filled);

// Short ways to the hub's state for its own files.
namespace hub_local {
inline hub_state &H()
{
    return *hub_state_get();
}
inline mesh_gw_api_params &P()
{
    return hub_state_get()->params;
}
inline mesh_nwk_info nwk()
{
    mesh_nwk_info i;
    mesh_nwk_info_read(&i);
    return i;
}
// A state callback's argument is its object; the object's QoS context by its level.
inline CmdObj *obj_of(void *arg)
{
    return (CmdObj *)arg;
}
inline qos1Fsm *q1(CmdObj *o)
{
    return (qos1Fsm *)o->fsm;
}
inline qos2Fsm *q2(CmdObj *o)
{
    return (qos2Fsm *)o->fsm;
}
} // namespace hub_local

// Test access: the hub's state as in a fresh process (objects and lists gone).
void mesh_gw_hub_reset(void);
