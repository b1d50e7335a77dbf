// The provisioner's hold of the gateway's mesh identity (it keeps the application key for the
// keys it adds to new nodes and hands the identity to the mesh stack), its fan-out of the mesh
// stack's events to up to 4 handlers, its callbacks and its event loop.
#pragma once

#include "pal_ble_mesh.h"
#include "uni_utilities.h"

// The stack's result.
int pal_mesh_prov_set_local_info(mesh_local_info info);
// The application key kept by the last successful set: 0, -6 none yet, -2 null out.
int pal_mesh_prov_app_key_get(uint8_t key[16]);

#define PAL_MESH_PROV_HANDLER_MAX 4

// Appended in registration order: 0, -24 when 4 are registered, -2 null.
int pal_mesh_prov_event_handler_add(PAL_MESH_EVENT_CB handler);
// Every registered handler, in order.
void pal_mesh_prov_event_dispatch(const pal_mesh_event *evt);
// The adapter as provisioner with the fan-out as its callback (its failure is logged, not
// returned) and the event queue: 0 or the queue's creation code.
int pal_mesh_prov_init(void);

typedef struct {
    int32_t result;
    mesh_node_info node;
    uint8_t compo[256];
    uint8_t compo_len;
} mesh_prov_report;
typedef struct {
    void (*result)(mesh_prov_report report);
    void (*invite_retry)(const uint8_t uuid[16]);
} pal_mesh_prov_callbacks;
// -2 for null; else each callback given is kept: 0.
int pal_mesh_prov_cb_register(const pal_mesh_prov_callbacks *cbs);
pal_mesh_prov_callbacks pal_mesh_prov_cb_get(void);
// One event of the queue (returns at once when it is empty): 1 when one was handled.
int pal_mesh_prov_event_loop(void);
// Events waiting in the queue.
uint32_t pal_mesh_prov_event_count(void);
// The wait of the thread "provision" between its steps: until an event is posted or
// pal_mesh_prov_event_wake is called, at most timeout_ms, never before not_before_ms unless stop
// answers non-zero.
void pal_mesh_prov_event_wait(uint64_t not_before_ms, uint32_t timeout_ms, int (*stop)(void));
void pal_mesh_prov_event_wake(void);

// The result callback alone replaced (a null one included); the invite-retry hook stays. 0.
int pal_mesh_prov_result_cb_set(void (*result)(mesh_prov_report report));

// ---- the workflow: one device from invitation to a configured node ----

// Event types of the provisioner's queue, in the order a device passes them.
enum {
    MESH_PROV_IDLE = 1,
    MESH_PROV_INVITE = 2,
    MESH_PROV_INVITE_DONE = 3,
    MESH_PROV_INVITE_AGAIN = 4,
    MESH_PROV_COMPO_GET = 5,
    MESH_PROV_COMPO_RECV = 6,
    MESH_PROV_COMPO_GET_AGAIN = 7,
    MESH_PROV_APPKEY_ADD = 8,
    MESH_PROV_APPKEY_ADDED = 9,
    MESH_PROV_APPKEY_ADD_AGAIN = 10,
    MESH_PROV_BIND_ALL = 11,
    MESH_PROV_MODEL_BOUND = 12,
    MESH_PROV_BIND_CONTINUE = 13,
    MESH_PROV_NET_TX_SET = 14,
    MESH_PROV_NET_TX_DONE = 15,
    MESH_PROV_NET_TX_SET_AGAIN = 16,
    MESH_PROV_FAIL = 17,
    MESH_PROV_SUCCESS = 18,
};

// Error codes of a failed device.
#define MESH_PROV_ERR_BUSY (-0x7001)
#define MESH_PROV_ERR_BIND (-0x701F)
#define MESH_PROV_ERR_NET_TX (-0x7020)
#define MESH_PROV_ERR_INVITE (-0x7025)
#define MESH_PROV_ERR_COMPO (-0x7026)
#define MESH_PROV_ERR_APPKEY (-0x7028)

// One queued event. gen ties an event of the retry timer to the stage that armed it.
typedef struct {
    int32_t type;
    mesh_node_info node; // events from received messages carry only the source address
    uint8_t data[256];   // Composition Data parameters
    uint8_t data_len;
    uint16_t elem_addr; // Model App Status
    uint32_t model_id;
    int32_t err; // what the stage reports when its retries run out
    uint32_t gen;
} pal_mesh_prov_event;

// -0x7001 while a device is being provisioned; else the invitation is queued: 0, or the post's
// code (-24 queue full), in which case the device is not taken.
int pal_mesh_prov_invite(pal_mesh_invite dev);
// 0 or -24 when the queue is full.
int pal_mesh_prov_event_post(const pal_mesh_prov_event *evt);
// The provisioner's handler of the stack's events (provisioning results and configuration status).
void pal_mesh_prov_on_stack_event(const pal_mesh_event *evt);
void pal_mesh_prov_queue_release(LOCK_MSG_QUEUE_S *q);
int pal_mesh_prov_stage_get(void);
int pal_mesh_prov_busy(void);

// One slot of the active-model table.
typedef struct {
    uint8_t used;
    uint8_t bound;
    uint16_t elem_addr;
    uint16_t app_key_idx;
    uint32_t model_id; // SIG: the 16-bit id; vendor: company low, model number high
} pal_mesh_prov_active_model;
#define PAL_MESH_PROV_ACTIVE_MAX 6
#define PAL_MESH_VENDOR_MODEL_SRV 0x000407D0u
#define PAL_MESH_VENDOR_MODEL_CLI 0x000507D0u

// The client model that pairs with a server model the gateway binds, or -1.
int pal_mesh_prov_model_filter(uint32_t model, uint16_t pk_type, uint16_t uddd_ext);
// The composition (page byte first) parsed into the active-model table for the node: 0, -1 an
// element header cut short (or no composition header), -2 SIG models cut short, -3 vendor models.
int pal_mesh_prov_compo_parse(const mesh_node_info *node, const uint8_t *compo, uint32_t len);
// A copy of the active-model table.
void pal_mesh_prov_active_models(pal_mesh_prov_active_model out[PAL_MESH_PROV_ACTIVE_MAX]);

// The opcode of an access message as SIG Mesh writes it (0xC9 0xD0 0x07 gives 0xC9D007). The
// caller supplies the 1, 2 or 3 bytes the first byte announces.
uint32_t pal_mesh_prov_opcode_get(const uint8_t *p);
// Lower-case hex of at most the first 68 bytes, in one of 4 buffers of the calling thread taken
// in turn (valid until the fourth call after it). Never for keys.
const char *pal_mesh_prov_hex_str(const uint8_t *p, uint32_t len);

// Singly linked lists whose nodes start with their link.
void mesh_list_node_remove(void **head, void *node);
void mesh_list_node_append(void *head, void *node);

// Tests: the workflow back at idle with its queue emptied (handlers and callbacks kept).
void pal_mesh_prov_idle_reset(void);
// Tests: handlers and callbacks forgotten too.
void pal_mesh_prov_reset(void);
