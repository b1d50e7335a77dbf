// QoS state machines that drive the delivery of the core's command objects. Stage 1 alternates
// between idle (state 0) and busy (state 1); a QoS 2 context has a second stage that alternates
// between states 2 and 3 while stage 1 is busy. The commands' callbacks set and clear the flags;
// the machines only read them. Run on the data hub's thread only.
#pragma once

#include <stdint.h>

#define QoS_1 1
#define QoS_2 2

struct prb_state;
typedef void (*prb_state_fn)(void *ctx, void *arg);

typedef struct prb_state {
    uint32_t id; // 0, 1, 2 or 3
    prb_state_fn on_run;
    prb_state_fn on_exit;
} prb_state;

typedef struct {
    uint32_t qos;
    prb_state *cur; // stage 1
} prbFsm;

typedef struct {
    prbFsm super;
    prb_state s0;
    prb_state s1;
    uint8_t flag_a;
    uint8_t flag_b;
    uint8_t flag_c;
} qos1Fsm;

typedef struct {
    qos1Fsm super;
    prb_state *cur2; // stage 2
    prb_state s2;
    prb_state s3;
    uint8_t flag_a;
    uint8_t flag_b;
    uint8_t flag_c;
} qos2Fsm;

// A fresh context: the callbacks in the order on_run, on_exit of state 0, 1 (and 2, 3), every flag
// 0, stage 1 at state 0 and stage 2 at state 2.
void qos1_fsm_init(qos1Fsm *f, const prb_state_fn cbs[4]);
void qos2_fsm_init(qos2Fsm *f, const prb_state_fn cbs[8]);

// One step; a context of the wrong level or a state outside its machine aborts the process.
void run_qos_1_fsm(qos1Fsm *ctx, void *arg);
void run_qos_2_fsm(qos2Fsm *ctx, void *arg);
