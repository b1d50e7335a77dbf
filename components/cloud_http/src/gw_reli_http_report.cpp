// Reliable report queue: nodes in a list under one mutex, run by a timer message on the
// "reli_http" pool thread; the send itself runs on the asynchronous task executor.
#include "gw_reli_http_report.h"

#include "gw_async_task.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"

namespace {

#define RELI_PREFER_TRY_MAX 2

struct rpt_node {
    rpt_node *next;
    GW_RELI_SEND_CB send;
    GW_RELI_FREE_CB free_cb;
    void *data;
    uint32_t max_try;
    uint32_t try_cnt;
    uint32_t busy;
};

struct reli_queue {
    GW_THREAD_POOL_HDL_S *thrd;
    GW_TM_MSG_S *tm;
    MUTEX_HANDLE mutex;
    rpt_node *head;
};

reli_queue *s_q;
const GW_THREAD_POOL_REQ_S s_req = {"reli_http"};

void restart(uint32_t ms)
{
    if (gw_thread_pool_start_tm_msg(s_q->thrd, s_q->tm, ms, 0) != 0)
        PR_ERR("gw_thread_pool_start_tm_msg inited fail");
}

// Under the mutex.
rpt_node *choose(void)
{
    if (!s_q->head) {
        PR_DEBUG("no msg to rpt");
        return nullptr;
    }
    rpt_node *idle = nullptr;
    for (rpt_node *n = s_q->head; n; n = n->next) {
        if (n->busy)
            continue;
        if (n->try_cnt <= RELI_PREFER_TRY_MAX)
            return n;
        if (!idle)
            idle = n;
    }
    if (!idle)
        PR_DEBUG("all msg is doing, just wait");
    return idle;
}

void unlink(rpt_node *node)
{
    rpt_node **pp = &s_q->head;
    while (*pp && *pp != node)
        pp = &(*pp)->next;
    if (*pp)
        *pp = node->next;
    node->next = nullptr;
}

void append(rpt_node *node)
{
    rpt_node **pp = &s_q->head;
    while (*pp)
        pp = &(*pp)->next;
    node->next = nullptr;
    *pp = node;
}

// Outside the mutex: a free function may queue a report of its own.
void release(rpt_node *node)
{
    if (node->free_cb)
        node->free_cb(node->data);
    pal_free(node);
}

void send_step(void *)
{
    if (!mqc_get_conn_stat()) {
        restart(GW_RELI_OFFLINE_MS);
        return;
    }
    pal_mutex_lock(s_q->mutex);
    rpt_node *n = choose();
    if (!n) {
        pal_mutex_unlock(s_q->mutex);
        return;
    }
    n->busy = 1;
    pal_mutex_unlock(s_q->mutex);

    int ret = n->send(n->data, n->try_cnt);

    rpt_node *dropped = nullptr;
    pal_mutex_lock(s_q->mutex);
    n->busy = 0;
    if (ret == 0) {
        unlink(n);
        dropped = n;
        restart(GW_RELI_OK_MS);
    } else {
        n->try_cnt++;
        uint32_t cnt = n->try_cnt;
        if (n->try_cnt < n->max_try) {
            unlink(n);
            append(n);
            PR_ERR("Rpt try err:%d %p %p. cur_try_cnt %d", ret, (void *)n->send, n->data, (int)n->try_cnt);
        } else {
            PR_ERR("Rpt not try. err:%d %p %p. cur_try_cnt %d", ret, (void *)n->send, n->data, (int)n->try_cnt);
            unlink(n);
            dropped = n;
        }
        restart(cnt > 3 ? GW_RELI_FAIL_LONG_MS : GW_RELI_FAIL_MS);
    }
    pal_mutex_unlock(s_q->mutex);
    if (dropped)
        release(dropped);
}

void queue_run(GW_TM_MSG_S *)
{
    if (!mqc_get_conn_stat()) {
        restart(GW_RELI_OFFLINE_MS);
        return;
    }
    pal_mutex_lock(s_q->mutex);
    if (choose()) {
        int ret = gw_async_task_exe(send_step, nullptr);
        if (ret != 0)
            PR_ERR("gw_async_task_exe err:%d", ret);
    }
    pal_mutex_unlock(s_q->mutex);
}

} // namespace

int gw_reli_http_report_init(void)
{
    if (s_q)
        return 0;
    reli_queue *q = (reli_queue *)pal_calloc(1, sizeof(*q));
    if (!q) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    int ret = pal_mutex_create_init(&q->mutex);
    if (ret != 0) {
        PR_ERR("mutex inited fail");
        pal_free(q);
        return ret;
    }
    ret = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &q->thrd);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_get fail:%d", ret);
        pal_mutex_release(q->mutex);
        pal_free(q);
        return ret;
    }
    ret = gw_thread_pool_cr_tm_msg_hand(q->thrd, queue_run, nullptr, &q->tm);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_cr_tm_msg_hand err:%d", ret);
        pal_mutex_release(q->mutex);
        pal_free(q);
        return ret;
    }
    s_q = q;
    return 0;
}

int gw_reli_http_report_data(GW_RELI_SEND_CB send, GW_RELI_FREE_CB free_cb, void *data, uint32_t max_try)
{
    if (!s_q) {
        PR_ERR("mod is not init.");
        return -2;
    }
    if (!send) {
        PR_ERR("param is invalid.");
        return -2;
    }
    rpt_node *n = (rpt_node *)pal_calloc(1, sizeof(*n));
    if (!n) {
        PR_ERR("Malloc Fail");
        PR_ERR("__add_msg_node error %d", -3);
        return -3;
    }
    n->send = send;
    n->free_cb = free_cb;
    n->data = data;
    n->max_try = max_try;
    PR_DEBUG("gw_reli_http_report_data %p %p", (void *)send, data);
    pal_mutex_lock(s_q->mutex);
    append(n);
    restart(GW_RELI_ADD_MS);
    pal_mutex_unlock(s_q->mutex);
    return 0;
}

uint32_t gw_reli_http_report_count(void)
{
    if (!s_q)
        return 0;
    uint32_t c = 0;
    pal_mutex_lock(s_q->mutex);
    for (rpt_node *n = s_q->head; n; n = n->next)
        c++;
    pal_mutex_unlock(s_q->mutex);
    return c;
}
