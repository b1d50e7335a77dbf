// Asynchronous task executor: a queue of task nodes run on four handles of the temporary thread
// pool, driven by a message and a retry timer on the "async_task" pool thread.
#include "gw_async_task.h"

#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"
#include "thread_pool_temp.h"

namespace {

#define SLOT_NONE GW_ASYNC_TASK_THREADS

struct task_node {
    task_node *next;
    GW_ASYNC_TASK_CB cb;
    void *arg;
    uint8_t slot;
};

struct worker_slot {
    GW_THREAD_POOL_TEMP_HDL_S *hdl;
    task_node *node;
};

struct async_exec {
    GW_THREAD_POOL_HDL_S *thrd;
    GW_TM_MSG_S *tm;
    uint16_t msg_id;
    MUTEX_HANDLE mutex;
    worker_slot slots[GW_ASYNC_TASK_THREADS];
    task_node *head;
    task_node *tail;
};

async_exec *s_exec;

void queue_push_back(task_node *n)
{
    n->next = nullptr;
    if (s_exec->tail)
        s_exec->tail->next = n;
    else
        s_exec->head = n;
    s_exec->tail = n;
}

void queue_push_front(task_node *n)
{
    n->next = s_exec->head;
    s_exec->head = n;
    if (!s_exec->tail)
        s_exec->tail = n;
}

task_node *queue_pop_front(void)
{
    task_node *n = s_exec->head;
    if (n) {
        s_exec->head = n->next;
        if (!s_exec->head)
            s_exec->tail = nullptr;
        n->next = nullptr;
    }
    return n;
}

void post_run(void)
{
    int ret = gw_thread_pool_post_msg(s_exec->thrd, s_exec->msg_id, nullptr, 0);
    if (ret != 0)
        PR_ERR("gw_thread_pool_post_msg error %d", ret);
}

void task_runner(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    task_node *n = (task_node *)arg;
    if (!n || !n->cb || n->slot >= SLOT_NONE) {
        PR_ERR("msg_node is NULL or invalid");
        return;
    }
    PR_DEBUG("call cb %p %p, idx %d", (void *)n->cb, n->arg, n->slot);
    n->cb(n->arg);
    pal_mutex_lock(s_exec->mutex);
    s_exec->slots[n->slot].node = nullptr;
    pal_free(n);
    pal_mutex_unlock(s_exec->mutex);
    post_run();
}

void queue_run(void)
{
    pal_mutex_lock(s_exec->mutex);
    if (!s_exec->head) {
        PR_DEBUG("no msg to rpt");
        pal_mutex_unlock(s_exec->mutex);
        return;
    }
    while (s_exec->head) {
        task_node *n = s_exec->head;
        int idx = -1;
        for (int i = 0; i < GW_ASYNC_TASK_THREADS; i++)
            if (!s_exec->slots[i].node) {
                idx = i;
                break;
            }
        if (idx < 0) {
            PR_DEBUG("node %p %p no idle thr, should wait", (void *)n->cb, n->arg);
            gw_thread_pool_start_tm_msg(s_exec->thrd, s_exec->tm, GW_ASYNC_TASK_RETRY_MS, 0);
            break;
        }
        queue_pop_front();
        s_exec->slots[idx].node = n;
        n->slot = (uint8_t)idx;
        PR_DEBUG("node %p %p use thr %d", (void *)n->cb, n->arg, idx);
        int ret = gw_thread_pool_temp_add(s_exec->slots[idx].hdl, task_runner, n);
        if (ret != 0) {
            PR_ERR("gw_thread_pool_temp_add err %d", ret);
            gw_thread_pool_start_tm_msg(s_exec->thrd, s_exec->tm, GW_ASYNC_TASK_RETRY_MS, 0);
            s_exec->slots[idx].node = nullptr;
            n->slot = SLOT_NONE;
            queue_push_front(n);
            break;
        }
    }
    pal_mutex_unlock(s_exec->mutex);
}

void on_msg(GW_UNI_MSG_S *)
{
    queue_run();
}

void on_timer(GW_TM_MSG_S *)
{
    queue_run();
}

const GW_THREAD_POOL_REQ_S s_req = {"async_task"};

} // namespace

int gw_async_task_init(void)
{
    if (s_exec)
        return 0;
    async_exec *e = (async_exec *)pal_calloc(1, sizeof(*e));
    if (!e) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    int ret = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &e->thrd);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_get fail:%d", ret);
        goto fail;
    }
    ret = gw_thread_pool_cr_tm_msg_hand(e->thrd, on_timer, e, &e->tm);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_cr_tm_msg_hand err:%d", ret);
        goto fail;
    }
    ret = gw_thread_pool_reg_msgcb(e->thrd, on_msg, &e->msg_id);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_reg_msgcb err:%d", ret);
        goto fail;
    }
    for (int i = 0; i < GW_ASYNC_TASK_THREADS; i++) {
        ret = gw_thread_pool_temp_get(&e->slots[i].hdl);
        if (ret != 0) {
            PR_ERR("gw_thread_pool_temp_get fail");
            goto fail;
        }
    }
    ret = pal_mutex_create_init(&e->mutex);
    if (ret != 0) {
        PR_ERR("mutex inited fail");
        goto fail;
    }
    s_exec = e;
    return 0;
fail:
    if (e->tm)
        gw_thread_pool_release_tm_msg(e->thrd, e->tm);
    if (e->msg_id)
        gw_thread_pool_unreg_msgcb(e->thrd, e->msg_id);
    pal_free(e);
    return ret;
}

int gw_async_task_exe(GW_ASYNC_TASK_CB cb, void *arg)
{
    if (!s_exec) {
        PR_ERR("mod is not init.");
        return -2;
    }
    if (!cb) {
        PR_ERR("param is invalid.");
        return -2;
    }
    task_node *n = (task_node *)pal_calloc(1, sizeof(*n));
    if (!n) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    n->cb = cb;
    n->arg = arg;
    n->slot = SLOT_NONE;
    PR_DEBUG("gw_async_task_exe %p %p", (void *)cb, arg);
    pal_mutex_lock(s_exec->mutex);
    queue_push_back(n);
    pal_mutex_unlock(s_exec->mutex);
    post_run();
    return 0;
}
