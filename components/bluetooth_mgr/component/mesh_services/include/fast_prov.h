// Fast provisioning: batches of mesh devices brought into the gateway's network through the
// vendor fast-provisioning frames, as one state machine stepped every 200 ms by the mesh manager.
#pragma once

#include <stdint.h>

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

// Started (done kept whatever the state); from FP_IDLE the machine begins its first batch.
int kora_fast_provision_start(KORA_FP_DONE_CB done);
// The next step ends the machine; the one after runs its end (done(1)).
int kora_fast_provision_stop(void);
// One step (thread "mesh_mgr", every 200 ms).
void kora_fast_provision_run(void);
int kora_fast_provision_init(void);
// 1 when the state is not FP_IDLE.
int kora_fast_provision_is_busy(void);
int kora_fast_provision_state_get(void);

// Tests: back to FP_IDLE, stopped, no callback.
void kora_fast_provision_reset(void);
