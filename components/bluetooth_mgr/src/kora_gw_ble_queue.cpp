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

static std::mutex s_mu;
static std::condition_variable s_cv;
static std::deque<queue_job> s_jobs;
static THREAD_HANDLE s_thread;
static bool s_manual;

static void queue_task(void *)
{
    for (;;) {
        queue_job j;
        {
            std::unique_lock<std::mutex> g(s_mu);
            s_cv.wait(g, [] { return !s_jobs.empty(); });
            j = s_jobs.front();
            s_jobs.pop_front();
        }
        j.fn(j.arg);
    }
}

int kora_gw_ble_queue_post(void (*fn)(void *arg), void *arg)
{
    if (!fn)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_manual && !s_thread) {
        THREAD_CFG_T cfg = {6144, 4, "ble_mgr_q"};
        int r = pal_thread_create_and_start(&s_thread, nullptr, nullptr, queue_task, nullptr, &cfg);
        if (r != 0) {
            PR_ERR("ret:%d", r);
            return r;
        }
    }
    try {
        s_jobs.push_back({fn, arg});
    } catch (...) {
        return -3;
    }
    s_cv.notify_one();
    return 0;
}

void kora_gw_ble_queue_manual(int on)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_manual = on != 0;
}

int kora_gw_ble_queue_drain(void)
{
    int n = 0;
    for (;;) {
        queue_job j;
        {
            std::lock_guard<std::mutex> g(s_mu);
            if (s_jobs.empty())
                return n;
            j = s_jobs.front();
            s_jobs.pop_front();
        }
        j.fn(j.arg);
        n++;
    }
}

void kora_gw_ble_queue_reset(void) { kora_gw_ble_queue_drain(); }
