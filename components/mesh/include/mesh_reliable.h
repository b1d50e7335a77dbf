// The mesh side's reliable send queue: every background mesh message goes through it, one at a
// time with a pause after each (250 ms unless the item says otherwise). Items that wait for an
// answer are resent until a response offered to the queue matches them or their sends run out.
#pragma once

#include <stdint.h>

#include "kora_gw_reliable_trans.h"
#include "mesh_dp.h"
#include "mesh_hal_adapter.h"

#define MESH_RELIABLE_QUEUE_MAX 2048
#define MESH_RELIABLE_PAUSE_MS 250

// Every response offered to the queue starts with its kind word; each match callback tests it
// first, so an item never takes another kind's record for its own.
enum {
    MESH_RSP_SEQ_ACK = 0,   // mesh_rsp_seq_ack: a sequenced write acknowledged (vendor 0xCB)
    MESH_RSP_DP_REPORT = 1, // mesh_rsp_dp_report: a device reported one DP
    MESH_RSP_GROUP = 3,     // mesh_rsp_msg: a group subscription answer
    MESH_RSP_VENDOR = 4,    // mesh_rsp_msg: a vendor status (0xCD)
    MESH_RSP_RELAY = 5,     // mesh_rsp_msg: a Config Relay Status
};

typedef struct {
    uint32_t kind;
    uint16_t src;
    const mesh_model_msg *msg;
} mesh_rsp_msg;

typedef struct {
    uint32_t kind;
    uint16_t node; // the device's primary address
    uint8_t dp_id;
} mesh_rsp_dp_report;

// Filled by the item that takes it: found, and the written DP (raw and string bytes in a new
// zero-terminated copy that the offerer frees with pal_free).
typedef struct {
    uint32_t kind;
    int found;
    uint16_t src;
    const mesh_model_msg *msg;
    mesh_dp_item dp;
} mesh_rsp_seq_ack;

// The queue's creation result; once, at mesh start.
int mesh_reliable_queue_create(void);
// Null before creation.
reliable_trans_queue *mesh_reliable_queue_get(void);

// One send of msg (copied; null sends an empty record) with key (16 bytes, copied; null gives 16
// zero bytes) on path 0 (configuration) or 1 (model), queued with the given priority and a
// 250 ms pause. Without memory for the item the message goes out at once and 0 is returned; -1
// for another path (nothing sent); otherwise the queue's add result (-2 before creation).
int mesh_reliable_send_async(uint16_t dst, uint16_t addr, const mesh_model_msg *msg, const uint8_t *key,
                             uint16_t pk_type, uint32_t priority, uint8_t path);
// The same, returning only once the message has left the queue (it is queued with priority 9).
int mesh_reliable_send_sync(uint16_t dst, uint16_t addr, const mesh_model_msg *msg, const uint8_t *key,
                            uint16_t pk_type, uint32_t priority, uint8_t path);
// A request as every mesh sender fills it; match, response and delete-by-item stay for the caller.
reliable_trans_item mesh_reliable_req(uint32_t priority, void *user, void (*free)(void *user), void (*send)(void *user),
                                      uint32_t resend_interval, int32_t sends, uint16_t pause_ms);
// Adds it to the mesh queue; before the queue exists the item is released (free(user)) and -2
// returned. Otherwise the queue's add result.
int mesh_reliable_add(const reliable_trans_item *req);

// Vendor 0xC9 {0x86, 0x02, local id high, low} to the node at once, unqueued.
void mesh_local_id_set_send(uint16_t node, uint16_t local_id);
// The same as a blocking request of the queue (priority 9, 2 sends 1 s apart) that a vendor
// status {0x86, x, 0} from the node answers: 1 answered, 0 not (or no queue). Never from the
// queue's sender thread.
int mesh_local_id_set_sync(uint16_t node, uint16_t local_id);

// A received message offered to the queued items as a vendor status (kind 4).
int kora_gw_mesh_reliable_rsp_offer(uint16_t src, const mesh_model_msg *msg);

// Tests: use this queue (a manual one, see reliable_trans_manual) instead of the created one.
void mesh_reliable_queue_use(reliable_trans_queue *q);
