#include "pal_zg_slabs_hold.h"

#include "pal_log.h"
#include "uni_burst.h"
#include "uni_time.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <vector>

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

// Oldest entries failed for room, one burst per node (key: the node id in hex): a line at the
// burst's start, one with the count of the rest at its end (under s_mu).
uni_burst_log s_drops(Z3_HOLD_DROP_QUIET_S);

hold_entry *at(int i) { return &s_q[(s_head + i) % Z3_HOLD_SLOTS]; }

uint32_t now_s(void) { return (uint32_t)(uni_time_get_uptime_ms() / 1000); }

// Bursts quiet for long enough, or every one with all (under s_mu): taken for drop_ends.
std::vector<uni_burst_end> drops_ended(bool all)
{
    return s_drops.open() ? s_drops.ended(now_s(), all) : std::vector<uni_burst_end>();
}

// The count lines of ended bursts (outside the lock).
void drop_ends(const std::vector<uni_burst_end> &ended)
{
    for (const uni_burst_end &e : ended)
        PR_WARN("held sends full: %u more to node 0x%s failed", e.count, e.key.c_str());
}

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
    bool full = false, first = false;
    std::vector<uni_burst_end> ended;
    pthread_mutex_lock(&s_mu);
    if (s_count == Z3_HOLD_SLOTS) {
        pop(&dropped);
        full = true;
        char key[8];
        snprintf(key, sizeof(key), "%04x", dropped.msg.rec.node_id);
        first = s_drops.note(key, now_s(), &ended);
    } else {
        ended = drops_ended(false);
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
    drop_ends(ended);
    if (full) {
        if (first)
            PR_WARN("held sends full: the oldest, to node 0x%04x, fails (further drops to node 0x%04x are counted)",
                    dropped.msg.rec.node_id, dropped.msg.rec.node_id);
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
    // Every pass runs the queue: bursts quiet for long enough end here, and all of them once it
    // is empty.
    pthread_mutex_lock(&s_mu);
    std::vector<uni_burst_end> ended = drops_ended(s_count == 0);
    pthread_mutex_unlock(&s_mu);
    drop_ends(ended);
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
    std::vector<uni_burst_end> ended = drops_ended(true);
    pthread_mutex_unlock(&s_mu);
    drop_ends(ended);
}
