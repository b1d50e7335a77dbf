// The jobs a replacement module runs on a temporary pool, ended with the module: each is counted
// while it runs and carries the generation of the module's start it was queued for. The stop moves
// the generation on (jobs still queued or delayed are dropped when their turn comes, handed to
// their drop function), refuses new ones, and waits until the running ones have returned, all but
// the caller's own when a job stops its module.
#pragma once

#include "thread_pool_temp.h"

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

struct rpl_jobs {
    std::mutex mu;
    std::condition_variable cv;
    unsigned gen = 1;
    int running = 0;
    std::atomic<bool> stopping{false};
};

// Opens the set to new jobs (a module's start).
void rpl_jobs_open(rpl_jobs *s);
// Runs job(arg) on pool (after delay_s seconds when not 0): 0, the pool's error, -3 without
// memory, or -1 once the set stopped. A job dropped before it ran is handed to drop (when given)
// instead, to release its argument.
int rpl_jobs_add(rpl_jobs *s, GW_THREAD_POOL_TEMP_HDL_S *pool, GW_THREAD_TEMP_CB job, void *arg, uint32_t delay_s,
                 void (*drop)(void *arg));
// Ends the set's jobs: no new ones, the queued ones dropped, the running ones waited for (not the
// caller's own).
void rpl_jobs_stop(rpl_jobs *s);
