#include "rpl_jobs.h"

#include "pal_system.h"

namespace {

struct rpl_job {
    rpl_jobs *set;
    GW_THREAD_TEMP_CB job;
    void *arg;
    void (*drop)(void *arg);
    unsigned gen;
};

// The set whose job the calling thread is running.
thread_local const rpl_jobs *t_own = nullptr;

void job_entry(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *p)
{
    rpl_job *j = (rpl_job *)p;
    rpl_jobs *s = j->set;
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (j->gen != s->gen) {
            if (j->drop)
                j->drop(j->arg);
            pal_free(j);
            return;
        }
        s->running++;
    }
    const rpl_jobs *outer = t_own;
    t_own = s;
    j->job(hdl, j->arg);
    t_own = outer;
    pal_free(j);
    std::lock_guard<std::mutex> g(s->mu);
    s->running--;
    s->cv.notify_all();
}

} // namespace

void rpl_jobs_open(rpl_jobs *s) { s->stopping = false; }

int rpl_jobs_add(rpl_jobs *s, GW_THREAD_POOL_TEMP_HDL_S *pool, GW_THREAD_TEMP_CB job, void *arg, uint32_t delay_s,
                 void (*drop)(void *arg))
{
    if (!pool || !job)
        return -1;
    rpl_job *j = (rpl_job *)pal_malloc(sizeof *j);
    if (!j)
        return -3;
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->stopping) {
            pal_free(j);
            return -1;
        }
        *j = {s, job, arg, drop, s->gen};
    }
    int rt = delay_s ? gw_thread_pool_temp_add_delay(pool, job_entry, j, delay_s)
                     : gw_thread_pool_temp_add(pool, job_entry, j);
    if (rt != 0)
        pal_free(j);
    return rt;
}

void rpl_jobs_stop(rpl_jobs *s)
{
    std::unique_lock<std::mutex> g(s->mu);
    s->stopping = true;
    s->gen++;
    int own = t_own == s ? 1 : 0;
    s->cv.wait(g, [s, own] { return s->running <= own; });
}
