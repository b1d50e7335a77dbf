// Command objects of the mesh gateway core's data hub: each gateway command is carried by one,
// holding its command and response ids, the NCP message it has pending and the QoS machine that
// delivers it. Static objects (one per command that runs once at a time) sit in a fixed list of 33;
// dynamic ones (commands that run for several devices at once) are made per request, tagged with
// its handle and destination, and kept in a linked list until they finish. Also the intrusive
// list, hash and set helpers of the hub. Only the hub task changes the lists; the availability
// tests read them from the caller's thread.
#pragma once

#include "core/prb_fsm.h"
#include "utility/mesh_gw_util.h"

#include <stdint.h>

#define CMDOBJ_STATIC_MAX 33
#define CMDOBJ_NO_CMD 67    // the pending message's command id when nothing is pending
#define CMDOBJ_EVT_STATUS 113 // the report's event id: command status
#define CMDOBJ_DYNAMIC_LIMIT 5
#define CMDOBJ_DEST_NONE 0xFFFF

// The message between the data hub and the host side: parameters, NCP command id, hub sequence.
typedef struct {
    void *param;
    uint32_t cmd_id;
    uint32_t seq;
} hub_ncp_msg;

// What the object reports when it leaves control: command id 67 with event id 113 is nothing.
typedef struct {
    uint8_t status;
    uint8_t cmd_id;
    uint8_t evt_id;
    uint8_t filled;
    void *data;
    uint32_t handle; // -1 for static commands, the request's agentHandle for dynamic ones
} cmdobj_report;

struct CmdObj;
typedef void (*cmdobj_op)(struct CmdObj *obj);
typedef bool (*cmdobj_idle_fn)(const struct CmdObj *obj);

typedef struct CmdObj {
    cmdobj_op run;           // polled by the hub on every loop
    cmdobj_op finish;        // resets the object after completion
    cmdobj_idle_fn is_idle;  // true when the object can take a new request
    hub_ncp_msg *pending;    // the object's own pending message
    cmdobj_report *report;   // the object's own report
    uint32_t user;           // free word of the command's code
    void *fsm;               // the object's own QoS context
    uint8_t cmdId;
    uint8_t rspId;           // compound objects: the event id
    uint8_t inCtrl;          // dynamic objects: 1 while they hold a request
    uint16_t dest;           // dynamic objects: the request's destination
    uint32_t agentHandle;    // dynamic objects: the request's handle
    void *self;              // dynamic objects: the block to free
    hub_ncp_msg msg;
    cmdobj_report rep;
    uint64_t since_ms;       // when the pending message went to the host side
    void *ctx;               // the command's working context (group commands)
    uint8_t phase;           // compound objects: the step of their chain
} CmdObj;

// An indication object (one command, QoS 1) and a compound object (a command and its chain of
// sub-commands, QoS 2).
typedef struct {
    CmdObj head;
    qos1Fsm fsm;
} IndCmdObj;
typedef struct {
    CmdObj head;
    qos2Fsm fsm;
} ComCmdObj;

// Constructors. The callbacks go to the QoS context in the order given (on_run and on_exit of
// state 0, then 1, ...); the fourth is the finish callback of the first stage. The static ones
// enter the object into the static list; a full list ends the process.
void indCmdObj_sCtor(IndCmdObj *obj, uint32_t user, uint8_t cmdId, uint8_t rspId, uint8_t marker, uint8_t evt_id,
                     const prb_state_fn cbs[4], cmdobj_op run);
void comCmdObj_sCtor(ComCmdObj *obj, uint32_t user, uint8_t cmdId, uint8_t marker, uint8_t evt_id,
                     const prb_state_fn cbs[8], cmdobj_op run);
void indCmdObj_dCtor(uint16_t dest, uint32_t agentHandle, IndCmdObj *obj, uint32_t user, uint8_t cmdId, uint8_t rspId,
                     uint8_t marker, uint8_t evt_id, const prb_state_fn cbs[4], cmdobj_op run);
void comCmdObj_dCtor(uint16_t dest, uint32_t agentHandle, ComCmdObj *obj, uint32_t user, uint8_t cmdId,
                     uint8_t marker, uint8_t evt_id, const prb_state_fn cbs[8], cmdobj_op run);

bool IndCmdObj_is_obj_idle(const CmdObj *obj);
bool ComCmdObj_is_obj_idle(const CmdObj *obj);
void cmdObj_finish_ind(CmdObj *obj);
void cmdObj_finish_com(CmdObj *obj);
void fsm_flag_set(uint8_t *flag);
void fsm_flag_clear(uint8_t *flag);
void qos_base_ctx_init(prbFsm *base);

// Registry.
typedef struct {
    uint8_t count;
    mesh_gw_list_node *head; // nodes {object, next}; created on first use
} cmdobj_dyn_list;
CmdObj **get_static_cmdObj_list(void);
cmdobj_dyn_list *get_dynamic_cmdObj_list(void);
// 0, or 1 when the static list is full.
int insert_static_cmdObj_list(CmdObj *obj);
// 0, or 1 when no node can be had.
int insert_dynamic_cmdObj_list(CmdObj *obj);
// Finishes an object that went idle while it held a request, unlinks and frees it: 0, or 1.
int remove_dynamic_cmdObj(mesh_gw_list_node *node);
void cmdObj_free(CmdObj *obj);
void print_dynamic_cmdObj_list(void);
CmdObj *cmdObj_find(uint8_t cmdId, uint32_t agentHandle);
int cmdObj_set_user(uint8_t cmdId, uint32_t value);
// 1 when a new dynamic request must be refused: one of the same kind runs for the same
// destination, or limit of its kind run already.
int cmdObj_conflict(uint16_t dest, uint8_t cmdId, uint8_t limit);
int mesh_gw_any_cmd_busy(void);
int mesh_gw_cmd_available(uint8_t cmdId);
// Test access: both lists empty (dynamic objects freed).
void cmdObj_registry_reset(void);

// Intrusive lists of the hub: nodes begin with their two links.
typedef struct hub_list_node {
    struct hub_list_node *next;
    struct hub_list_node *prev;
} hub_list_node;
typedef struct {
    hub_list_node *head;
    hub_list_node *tail;
    uint8_t count;
} hub_list;
void hub_list_append(hub_list *l, hub_list_node *n);
hub_list_node *hub_list_pop(hub_list *l);
hub_list_node *hub_list_unlink(hub_list *l, hub_list_node *n);
hub_list_node *hub_list_next(const hub_list *l, const hub_list_node *n);

// Hash of 2^bits buckets; the node's key follows its links.
typedef struct {
    hub_list_node link;
    uint32_t key;
} hub_hash_node;
typedef struct {
    hub_list *buckets;
    uint8_t bits;
} hub_hash;
uint32_t hub_hash_bucket(uint32_t key, uint8_t bits);
// 0, or 1 when the key is there already.
int hub_hash_insert(hub_hash *h, hub_hash_node *n);
hub_hash_node *hub_hash_find(const hub_hash *h, uint32_t key);
hub_hash_node *hub_hash_remove(hub_hash *h, uint32_t key);

// A small set of 32-bit values.
typedef struct {
    uint32_t *items;
    uint8_t capacity;
    uint8_t count;
} hub_set;
// 0, or 1 when full or present.
int hub_set_add(hub_set *s, uint32_t v);
// 0, or 1 when absent; later items move down one place.
int hub_set_remove(hub_set *s, uint32_t v);
// 0 when present, 1 when absent.
int hub_set_contains(const hub_set *s, uint32_t v);
