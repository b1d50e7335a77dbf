// The Bluetooth module's base: its pool handles, the application and base callbacks, the
// heartbeat strategy and the job runner on the temporary pool.
#include <atomic>
#include <mutex>
#include <string.h>

#include "kora_gw_bt_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool_temp.h"

static std::mutex s_mu; // the callback records and the handles
static bt_app_cbs s_app;
static bt_base_cbs s_base;
static GW_THREAD_POOL_HDL_S *s_pool;
static GW_THREAD_POOL_TEMP_HDL_S *s_temp;
static GW_THREAD_POOL_TEMP_HDL_S *s_job_temp;
static std::atomic<int32_t> s_hb_strategy;

int kora_gw_bt_hb_strategy_set(int32_t v)
{
    if (s_hb_strategy != v)
        s_hb_strategy = v;
    return 0;
}

int32_t kora_gw_bt_hb_strategy_get(void) { return s_hb_strategy; }

void kora_gw_bt_app_cbs_set(BT_RAW_MONITOR_CB raw_monitor, BT_BIND_NOTIFY_CB bind_notify)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_app.raw_monitor = raw_monitor;
    s_app.bind_notify = bind_notify;
}

bt_app_cbs kora_gw_bt_app_cbs_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_app;
}

void kora_gw_bt_base_cbs_set(const bt_base_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (cbs)
        s_base = *cbs;
    else
        memset(&s_base, 0, sizeof(s_base));
}

bt_base_cbs kora_gw_bt_base_cbs_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_base;
}

int kora_gw_bt_base_init(void)
{
    static const GW_THREAD_POOL_REQ_S req = {"gw_bt_mod"};
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_pool && s_temp) // taken once for the process
            return 0;
    }
    GW_THREAD_POOL_HDL_S *pool = nullptr;
    int rt = gw_thread_pool_get(2, &req, &pool);
    if (rt != 0) {
        PR_ERR("gw_thread_pool_get fail:%d", rt);
        return rt;
    }
    GW_THREAD_POOL_TEMP_HDL_S *temp = nullptr;
    rt = gw_thread_pool_temp_get(&temp);
    if (rt != 0) {
        PR_ERR("gw_thread_pool_temp_get fail");
        return rt;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_pool = pool;
    s_temp = temp;
    return 0;
}

void *kora_gw_bt_base_pool_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_pool;
}

typedef struct {
    void (*op)(void *);
    void *arg;
} base_run;

static void base_run_entry(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    base_run r = *(base_run *)arg;
    pal_free(arg);
    r.op(r.arg);
}

int kora_gw_bt_base_temp_run(void (*op)(void *arg), void *arg)
{
    GW_THREAD_POOL_TEMP_HDL_S *temp;
    {
        std::lock_guard<std::mutex> g(s_mu);
        temp = s_temp;
    }
    if (!op)
        return -2;
    if (!temp)
        return -1;
    base_run *r = (base_run *)pal_malloc(sizeof(*r));
    if (!r)
        return -3;
    r->op = op;
    r->arg = arg;
    int rt = gw_thread_pool_temp_add(temp, base_run_entry, r);
    if (rt != 0)
        pal_free(r);
    return rt;
}

int kora_gw_bt_temp_pool_init(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_job_temp) // taken once for the process
            return 0;
    }
    GW_THREAD_POOL_TEMP_HDL_S *temp = nullptr;
    int rt = gw_thread_pool_temp_get(&temp);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_job_temp = temp;
    return 0;
}

typedef struct {
    kora_gw_bt_job job;
    void *data;
} queued_job;

static void job_entry(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    queued_job *j = (queued_job *)arg;
    if (j->job.run)
        j->job.run(j->data);
    if (j->job.release)
        j->job.release(j->data);
    pal_free(j);
}

int kora_gw_bt_temp_pool_run(const kora_gw_bt_job *job, void *data)
{
    if (!job || !data)
        return -2;
    GW_THREAD_POOL_TEMP_HDL_S *temp;
    {
        std::lock_guard<std::mutex> g(s_mu);
        temp = s_job_temp;
    }
    if (!temp)
        return -1;
    queued_job *j = (queued_job *)pal_malloc(sizeof(*j));
    if (!j)
        return -3;
    j->job = *job;
    j->data = data;
    if (job->pre)
        job->pre(data);
    int rt = gw_thread_pool_temp_add(temp, job_entry, j);
    if (rt != 0)
        pal_free(j);
    return rt;
}

void kora_gw_bt_api_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(&s_app, 0, sizeof(s_app));
    memset(&s_base, 0, sizeof(s_base));
    s_hb_strategy = 0;
}
