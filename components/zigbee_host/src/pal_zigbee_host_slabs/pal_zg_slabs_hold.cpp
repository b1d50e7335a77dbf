#include "pal_zg_slabs_hold.h"

#include "pal_log.h"

#include <pthread.h>
#include <string.h>

namespace {

typedef struct {
    PAL_ZG_ZCL_SEND_S msg; // data points at frame
    uint8_t frame[255];
    uint64_t deadline;
} hold_entry;

// A ring in arrival order. Sends are made on the host loop thread; the lock keeps a send from
// another thread from racing the drain.
pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;
hold_entry s_q[Z3_HOLD_SLOTS];
int s_head = 0, s_count = 0;

hold_entry *at(int i) { return &s_q[(s_head + i) % Z3_HOLD_SLOTS]; }

// Takes the oldest entry out of the queue into e (under the lock).
void pop(hold_entry *e)
{
    *e = s_q[s_head];
    e->msg.rec.data = e->frame;
    s_head = (s_head + 1) % Z3_HOLD_SLOTS;
    s_count--;
}

} // namespace

int z3_hold_put(const PAL_ZG_ZCL_SEND_S *msg, uint64_t deadline, z3_hold_fail_fn fail)
{
    if (!msg || !msg->rec.data || msg->rec.data_len == 0)
        return -1;
    hold_entry dropped;
    bool full = false;
    pthread_mutex_lock(&s_mu);
    if (s_count == Z3_HOLD_SLOTS) {
        pop(&dropped);
        full = true;
    }
    hold_entry *e = at(s_count);
    e->msg = *msg;
    uint16_t len = msg->rec.data_len > sizeof(e->frame) ? (uint16_t)sizeof(e->frame) : msg->rec.data_len;
    memcpy(e->frame, msg->rec.data, len);
    e->msg.rec.data_len = len;
    e->msg.rec.data = e->frame;
    e->deadline = deadline;
    s_count++;
    int n = s_count;
    pthread_mutex_unlock(&s_mu);
    if (full) {
        PR_WARN("held sends full: the oldest, to node 0x%04x, fails", dropped.msg.rec.node_id);
        if (fail)
            fail(&dropped.msg);
    }
    PR_DEBUG("send to node 0x%04x cluster 0x%04x held until it may go out (%d held)", msg->rec.node_id,
             msg->rec.cluster_id, n);
    return 0;
}

int z3_hold_run(bool may_send, uint64_t now, z3_hold_send_fn send, z3_hold_fail_fn fail)
{
    // Only the entries held before this run: a send held again (its link lost meanwhile) waits
    // for the next run.
    pthread_mutex_lock(&s_mu);
    int left = s_count;
    pthread_mutex_unlock(&s_mu);
    int done = 0;
    for (; left > 0; left--) {
        hold_entry e;
        pthread_mutex_lock(&s_mu);
        bool take = s_count > 0 && (may_send || now >= s_q[s_head].deadline);
        if (take)
            pop(&e);
        pthread_mutex_unlock(&s_mu);
        if (!take)
            break;
        done++;
        if (may_send && now < e.deadline) {
            if (send)
                send(&e.msg, e.deadline);
        } else {
            PR_WARN("held send to node 0x%04x cluster 0x%04x not sent within %u ms", e.msg.rec.node_id,
                    e.msg.rec.cluster_id, Z3_HOLD_DEADLINE_MS);
            if (fail)
                fail(&e.msg);
        }
    }
    return done;
}

int z3_hold_count(void)
{
    pthread_mutex_lock(&s_mu);
    int n = s_count;
    pthread_mutex_unlock(&s_mu);
    return n;
}

void z3_hold_clear(void)
{
    pthread_mutex_lock(&s_mu);
    s_head = s_count = 0;
    pthread_mutex_unlock(&s_mu);
}
