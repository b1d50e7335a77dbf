// QoS state machines of the core's command objects.
#include "core/prb_fsm.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// The check stays in release builds: a corrupt context must not run on.
#define PRB_ASSERT(cond)                                                                             \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", __FILE__, __LINE__, #cond);          \
            abort();                                                                                 \
        }                                                                                            \
    } while (0)

void run(prb_state *s, void *ctx, void *arg)
{
    if (s->on_run)
        s->on_run(ctx, arg);
}

void leave(prb_state *s, void *ctx, void *arg)
{
    if (s->on_exit)
        s->on_exit(ctx, arg);
}

} // namespace

void qos1_fsm_init(qos1Fsm *f, const prb_state_fn cbs[4])
{
    *f = qos1Fsm{};
    f->super.qos = QoS_1;
    f->s0 = prb_state{0, cbs ? cbs[0] : nullptr, cbs ? cbs[1] : nullptr};
    f->s1 = prb_state{1, cbs ? cbs[2] : nullptr, cbs ? cbs[3] : nullptr};
    f->super.cur = &f->s0;
}

void qos2_fsm_init(qos2Fsm *f, const prb_state_fn cbs[8])
{
    *f = qos2Fsm{};
    qos1_fsm_init(&f->super, cbs);
    f->super.super.qos = QoS_2;
    f->s2 = prb_state{2, cbs ? cbs[4] : nullptr, cbs ? cbs[5] : nullptr};
    f->s3 = prb_state{3, cbs ? cbs[6] : nullptr, cbs ? cbs[7] : nullptr};
    f->cur2 = &f->s2;
}

void run_qos_1_fsm(qos1Fsm *qos1Fsm, void *arg)
{
    PRB_ASSERT(qos1Fsm->super.qos == QoS_1);
    prb_state *old = qos1Fsm->super.cur;
    run(old, qos1Fsm, arg);
    prb_state *next = old;
    if (old->id == 0)
        next = qos1Fsm->flag_b == 1 ? &qos1Fsm->s1 : &qos1Fsm->s0;
    else if (old->id == 1)
        next = (qos1Fsm->flag_a == 1 || qos1Fsm->flag_c == 1) ? &qos1Fsm->s0 : &qos1Fsm->s1;
    qos1Fsm->super.cur = next;
    if (next != old)
        leave(old, qos1Fsm, arg);
}

void run_qos_2_fsm(qos2Fsm *qos2Fsm, void *arg)
{
    PRB_ASSERT(qos2Fsm->super.super.qos == QoS_2);
    ::qos1Fsm *q1 = &qos2Fsm->super;
    prb_state *old1 = q1->super.cur;
    prb_state *old2 = qos2Fsm->cur2;
    run(old1, qos2Fsm, arg);
    prb_state *next1 = old1;
    if (old1->id == 0) {
        next1 = q1->flag_b == 1 ? &q1->s1 : &q1->s0;
    } else if (old1->id == 1) {
        bool done = qos2Fsm->flag_a == 1 || qos2Fsm->flag_c == 1 || q1->flag_c == 1;
        next1 = done ? &q1->s0 : &q1->s1;
        if (!done) {
            run(old2, qos2Fsm, arg);
            prb_state *next2;
            if (old2->id == 2)
                next2 = q1->flag_a == 1 ? &qos2Fsm->s3 : &qos2Fsm->s2;
            else if (old2->id == 3)
                next2 = qos2Fsm->flag_b == 1 ? &qos2Fsm->s2 : &qos2Fsm->s3;
            else
                PRB_ASSERT(0);
            qos2Fsm->cur2 = next2;
            if (next2 != old2)
                leave(old2, qos2Fsm, arg);
        }
    } else {
        PRB_ASSERT(0);
    }
    q1->super.cur = next1;
    if (next1 != old1) {
        leave(old1, qos2Fsm, arg);
        if (old1->on_exit)
            qos2Fsm->cur2 = &qos2Fsm->s2;
    }
}
