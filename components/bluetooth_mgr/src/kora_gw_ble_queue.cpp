// The owner's queue thread "ble_mgr_q": cloud calls of the BLE side (pre-bind keys, the central's
// certificate steps) run here one at a time, off the central's thread and its locks.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "kora_gw_ble_priv.h"
#include "pal_log.h"
#include "pal_thread.h"

typedef struct {
    void (*fn)(void *);
    void *arg;
} queue_job;

// The queue lives as long as its thread, which never ends: it is never destroyed, so no exit
// handler waits on a condition that the thread still waits on.
struct job_queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<queue_job> jobs;
};
static job_queue &q(void)
{
    static job_queue *s = new job_queue;
    return *s;
}
static THREAD_HANDLE s_thread;
static bool s_manual;

static void queue_task(void *)
{
    for (;;) {
        queue_job j;
        {
            std::unique_lock<std::mutex> g(q().mu);
            q().cv.wait(g, [] { return !q().jobs.empty(); });
            j = q().jobs.front();
            q().jobs.pop_front();
        }
        j.fn(j.arg);
    }
}

int kora_gw_ble_queue_post(void (*fn)(void *arg), void *arg)
{
    if (!fn)
        return -2;
    std::lock_guard<std::mutex> g(q().mu);
    if (!s_manual && !s_thread) {
        THREAD_CFG_T cfg = {6144, 4, "ble_mgr_q"};
        int r = pal_thread_create_and_start(&s_thread, nullptr, nullptr, queue_task, nullptr, &cfg);
        if (r != 0) {
            PR_ERR("ret:%d", r);
            return r;
        }
    }
    try {
        q().jobs.push_back({fn, arg});
    } catch (...) {
        return -3;
    }
    q().cv.notify_one();
    return 0;
}

void kora_gw_ble_queue_manual(int on)
{
    std::lock_guard<std::mutex> g(q().mu);
    s_manual = on != 0;
}

int kora_gw_ble_queue_drain(void)
{
    int n = 0;
    for (;;) {
        queue_job j;
        {
            std::lock_guard<std::mutex> g(q().mu);
            if (q().jobs.empty())
                return n;
            j = q().jobs.front();
            q().jobs.pop_front();
        }
        j.fn(j.arg);
        n++;
    }
}

void kora_gw_ble_queue_reset(void) { kora_gw_ble_queue_drain(); }
