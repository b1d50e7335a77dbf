// Fast provisioning: batches of mesh devices brought into the gateway's network through the
// vendor fast-provisioning frames, as one state machine stepped every 200 ms by the mesh manager.
#pragma once

#include <stdint.h>

#include "kora_mesh_fp_keys.h" // the fast-provisioning network's keys
#include "mesh_hal_adapter.h"

enum {
    FP_IDLE = 0,
    FP_DATA_REFRESH = 1,
    FP_BATCH_INIT = 2,
    FP_GET_MAC = 3,
    FP_WAIT_MAC = 4,
    FP_ADDR_DISTRIBUTE = 5,
    FP_ADDR_SET = 6,
    FP_LOCAL_FIND = 7,
    FP_SET_DATA = 8,
    FP_WAIT_DATA = 9,
    FP_CONFIRM_SEND = 10,
    FP_WAIT_CONFIRM = 11,
    FP_CONFIRM_CHECK = 12,
    FP_COMPLETE = 13,
    FP_DEVICE_JOIN = 14,
    FP_STOP = 15,
};

typedef void (*KORA_FP_DONE_CB)(int state);

#define FP_NODE_MAX 16

// One device of the batch.
typedef struct {
    uint8_t is_FK;
    uint8_t acked;          // answered the address-set frame for its new address
    uint8_t handled;        // the join pass dealt with it
    uint8_t publish_failed; // its publication address could not be given: not joined
    uint8_t confirm;        // 0 no, 1 confirmed, 0xFE resumed
    uint8_t kept;           // bound or resumed
    uint8_t resume;         // sent the resume command
    uint8_t mac[6];
    char pid[17];
    uint16_t pk_type;  // MAC answer bytes 6-7, little-endian
    uint16_t cur_addr; // its address on the fast-provisioning network
    uint16_t unicast;  // given in this batch; 0 until given
    uint16_t version;  // short form: bytes 11-12
    uint16_t uddd_ext; // short form: bytes 13-14, little-endian
    uint16_t old_addr; // resume only
    uint8_t long_form;
    char version_text[9];
} fp_node;

// Started (done kept whatever the state); from FP_IDLE the machine begins its first batch.
int kora_fast_provision_start(KORA_FP_DONE_CB done);
// The next step ends the machine; the one after runs its end (done(1)).
int kora_fast_provision_stop(void);
// One step (thread "mesh_mgr", every 200 ms).
void kora_fast_provision_run(void);
int kora_fast_provision_init(void);
// 1 when the state is not FP_IDLE.
int kora_fast_provision_is_busy(void);
// 1 when nothing runs and no state switch is armed: the manager's passes have nothing to step.
int kora_fast_provision_idle(void);
int kora_fast_provision_state_get(void);

// A device's vendor frame of this model (opcodes 0xC0-0xC7), also from non-sub-devices.
void fp_vendor_msg_handle(uint16_t src, const mesh_model_msg *msg);

// Tests: back to FP_IDLE, stopped, no callback; the batch's table copied out (its count).
void kora_fast_provision_reset(void);
int kora_fast_provision_nodes_get(fp_node out[FP_NODE_MAX]);
