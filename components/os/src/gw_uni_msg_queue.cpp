// Message queues with their serving loop, timer messages and the module layer.
#include "gw_uni_msg_queue.h"

#include "base_event.h"
#include "os_init_lock.h"
#include "pal_log.h"
#include "pal_system.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string.h>

namespace {

// Run states of the serving loop.
enum { RUN_ENDED = -1, RUN_STOP = 0, RUN_ACTIVE = 1, RUN_NOT_STARTED = 2 };

} // namespace

struct gw_uni_msg_queue_s {
    QX_LIST_HEAD msgs;     // serving order
    uint16_t waiting;      // nodes in the list, the one being handled included
    MUTEX_HANDLE mutex;    // list, counts, table, handling id
    SEM_HANDLE sem;        // one post per message
    GW_MSG_HANDLER *table; // slot i: handler of msg id i
    uint16_t capacity;
    uint16_t registered;
    std::atomic<int> run_state;
    GW_MSG_HANDLER volatile running_handler;

    // Under the mutex: the id whose handler runs now, and releasers waiting for it to return.
    uint16_t handling_id;
    uint32_t handling_waiters;
    SEM_HANDLE handling_done;

    // Under the lifetime gate (below).
    uint32_t callers;     // calls in progress
    bool closed;          // being freed: new calls are refused
    SEM_HANDLE drained;   // posted when the last caller leaves a closed queue
    bool served_by_thread; // a module thread will serve (or serves) the queue
    bool free_on_exit;     // freed from its own handler: the loop frees it when it ends
};

namespace {

thread_local GW_UNI_MSG_QUEUE_HANDLE s_serving = nullptr;

// Guards a timer record's timer between its start or stop and its release: a callback running on
// the queue's thread may start its timer again while another thread releases the record.
std::mutex s_tm_timer_mu;

// One process-wide gate guards the lifetime of every queue: a call holds its queue open from
// entry to exit, and freeing closes the queue and waits until every call has left.
MUTEX_HANDLE gate()
{
    static MUTEX_HANDLE lock = os_init_lock_new();
    return lock;
}

// Takes the queue held at *slot for one call; null when there is none or it is being freed.
GW_UNI_MSG_QUEUE_HANDLE gate_enter(GW_UNI_MSG_QUEUE_HANDLE const *slot)
{
    pal_mutex_lock(gate());
    GW_UNI_MSG_QUEUE_HANDLE q = *slot;
    if (q != nullptr && q->closed) {
        q = nullptr;
    }
    if (q != nullptr) {
        q->callers++;
    }
    pal_mutex_unlock(gate());
    return q;
}

void gate_leave(GW_UNI_MSG_QUEUE_HANDLE q)
{
    pal_mutex_lock(gate());
    if (--q->callers == 0 && q->closed) {
        kora_hal_semaphore_post(q->drained);
    }
    pal_mutex_unlock(gate());
}

// Closes the queue (optionally clearing the holder's slot) and waits until every call has left.
void gate_close(GW_UNI_MSG_QUEUE_HANDLE q, GW_UNI_MSG_QUEUE_HANDLE *slot)
{
    pal_mutex_lock(gate());
    q->closed = true;
    if (slot != nullptr) {
        *slot = nullptr;
    }
    uint32_t callers = q->callers;
    pal_mutex_unlock(gate());
    if (callers > 0) {
        kora_hal_semaphore_wait(q->drained, PAL_SEM_WAIT_FOREVER);
        // The last caller posts under the gate: passing the gate once more means it is gone.
        pal_mutex_lock(gate());
        pal_mutex_unlock(gate());
    }
}

GW_MSG_HANDLER lookup(GW_UNI_MSG_QUEUE_HANDLE q, uint16_t id)
{
    if (id == GW_MSG_ID_INVALID || id >= q->capacity) {
        return nullptr;
    }
    return q->table[id];
}

int post_node(GW_UNI_MSG_QUEUE_HANDLE q, uint16_t id, void *data, uint32_t len, bool head)
{
    GW_UNI_MSG_NODE_S *node = (GW_UNI_MSG_NODE_S *)pal_malloc(sizeof(GW_UNI_MSG_NODE_S));
    if (node == nullptr) {
        return -3;
    }
    int ret = pal_mutex_lock(q->mutex);
    if (ret != 0) {
        pal_free(node);
        return ret;
    }
    if (q->waiting >= GW_MSG_QUEUE_LIMIT) {
        pal_mutex_unlock(q->mutex);
        pal_free(node);
        return OPRT_MSG_QUEUE_FULL;
    }
    node->msg.msg_id = id;
    node->msg.data = data;
    node->msg.len = len;
    if (head) {
        qx_list_add(&node->link, &q->msgs);
    } else {
        qx_list_add_tail(&node->link, &q->msgs);
    }
    q->waiting++;
    pal_mutex_unlock(q->mutex);
    return kora_hal_semaphore_post(q->sem);
}

int post(GW_UNI_MSG_QUEUE_HANDLE const *slot, uint16_t id, void *data, uint32_t len, bool head)
{
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(slot);
    if (q == nullptr) {
        return -2;
    }
    int ret = post_node(q, id, data, len, head);
    gate_leave(q);
    if (ret == OPRT_MSG_QUEUE_FULL) {
        PR_ERR("msg queue out of limit[%d], msgID: %hu", GW_MSG_QUEUE_LIMIT, id);
        qx_publish_event(EVENT_MSG_QUEUE_LIMIT, nullptr);
    }
    return ret;
}

int post_copy(GW_UNI_MSG_QUEUE_HANDLE const *slot, uint16_t id, const void *data, uint32_t len, bool head)
{
    void *copy = pal_calloc(1, len == 0 ? 1 : len);
    if (copy == nullptr) {
        return -3;
    }
    if (data != nullptr && len > 0) {
        memcpy(copy, data, len);
    }
    int ret = post(slot, id, copy, len, head);
    if (ret != 0) {
        pal_free(copy);
    }
    return ret;
}

int reg_handler(GW_UNI_MSG_QUEUE_HANDLE q, GW_MSG_HANDLER handler, uint16_t *msg_id)
{
    pal_mutex_lock(q->mutex);
    if (q->registered >= q->capacity) {
        uint16_t cap = (uint16_t)(q->capacity + 4);
        GW_MSG_HANDLER *table = (GW_MSG_HANDLER *)pal_calloc(cap, sizeof(GW_MSG_HANDLER));
        if (table == nullptr) {
            pal_mutex_unlock(q->mutex);
            return -3;
        }
        if (q->table != nullptr) {
            memcpy(table, q->table, q->capacity * sizeof(GW_MSG_HANDLER));
        }
        pal_free(q->table);
        q->table = table;
        q->capacity = cap;
    }
    uint16_t id = 0;
    while (q->table[id] != nullptr) {
        id++;
    }
    q->table[id] = handler;
    q->registered++;
    pal_mutex_unlock(q->mutex);
    *msg_id = id;
    return 0;
}

void unreg_locked(GW_UNI_MSG_QUEUE_HANDLE q, uint16_t msg_id)
{
    if (q->table[msg_id] != nullptr) {
        q->table[msg_id] = nullptr;
        q->registered--;
    }
}

void invalidate_locked(GW_UNI_MSG_QUEUE_HANDLE q, uint16_t msg_id)
{
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &q->msgs)
    {
        GW_UNI_MSG_NODE_S *node = qx_list_entry(pos, GW_UNI_MSG_NODE_S, link);
        if (node->msg.msg_id == msg_id) {
            node->msg.msg_id = GW_MSG_ID_INVALID;
            PR_DEBUG("invalid msgid!");
        }
    }
}

void destroy(GW_UNI_MSG_QUEUE_HANDLE q)
{
    while (!qx_list_empty(&q->msgs)) {
        QX_LIST_HEAD *l = q->msgs.next;
        qx_list_del(l);
        pal_free(qx_list_entry(l, GW_UNI_MSG_NODE_S, link));
    }
    if (q->mutex != nullptr) {
        pal_mutex_release(q->mutex);
    }
    if (q->sem != nullptr) {
        pal_semaphore_release(q->sem);
    }
    if (q->handling_done != nullptr) {
        pal_semaphore_release(q->handling_done);
    }
    if (q->drained != nullptr) {
        pal_semaphore_release(q->drained);
    }
    pal_free(q->table);
    q->~gw_uni_msg_queue_s();
    pal_free(q);
}

// Wakes the loop with a message that has no handler, ahead of everything that waits.
void post_wakeup(GW_UNI_MSG_QUEUE_HANDLE q)
{
    pal_mutex_lock(q->mutex);
    uint16_t id = (uint16_t)(q->capacity + 1);
    pal_mutex_unlock(q->mutex);
    if (post_node(q, id, nullptr, 0, true) != 0) {
        kora_hal_semaphore_post(q->sem); // full: the loop still has to wake up
    }
}

void tm_msg_fire(TIMER_ID timer, void *arg)
{
    (void)timer;
    GW_TM_MSG_S *tm = (GW_TM_MSG_S *)arg;
    post(&tm->queue, tm->msg_id, tm, 4, false);
}

void tm_msg_dispatch(GW_UNI_MSG_S *msg)
{
    GW_TM_MSG_S *tm = (GW_TM_MSG_S *)msg->data;
    if (tm == nullptr || tm->queue == nullptr) {
        return;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = tm->queue;
    pal_mutex_lock(q->mutex);
    bool known = tm->msg_id < q->capacity;
    pal_mutex_unlock(q->mutex);
    if (known && tm->cb != nullptr) {
        q->running_handler = (GW_MSG_HANDLER)(void *)tm->cb;
        tm->cb(tm);
        q->running_handler = nullptr;
    }
}

void module_entry(void *arg)
{
    gw_uni_msg_queue_serve((GW_UNI_MSG_QUEUE_HANDLE)arg);
}

} // namespace

int gw_uni_msg_queue_create(GW_UNI_MSG_QUEUE_HANDLE *queue)
{
    if (queue == nullptr) {
        PR_ERR("para err");
        return -2;
    }
    void *mem = pal_calloc(1, sizeof(gw_uni_msg_queue_s));
    if (mem == nullptr) {
        PR_ERR("malloc err:%d", (int)sizeof(gw_uni_msg_queue_s));
        return -3;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = new (mem) gw_uni_msg_queue_s();
    qx_list_init(&q->msgs);
    q->run_state.store(RUN_NOT_STARTED);
    q->handling_id = GW_MSG_ID_INVALID;
    if (pal_mutex_create_init(&q->mutex) != 0) {
        PR_ERR("cre_mutex err");
        q->mutex = nullptr;
        destroy(q);
        return -3;
    }
    int ret = kora_hal_semaphore_create_init(&q->sem, 0, GW_MSG_QUEUE_LIMIT);
    if (ret == 0) {
        ret = kora_hal_semaphore_create_init(&q->handling_done, 0, 0xFFFF);
    }
    if (ret == 0) {
        ret = kora_hal_semaphore_create_init(&q->drained, 0, 1);
    }
    if (ret != 0) {
        PR_ERR("cre_sem err");
        destroy(q);
        return ret;
    }
    *queue = q;
    return 0;
}

int gw_uni_msg_queue_post(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id, void *data, uint32_t len)
{
    return post(&queue, msg_id, data, len, false);
}

int gw_uni_msg_queue_post_head(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id, void *data, uint32_t len)
{
    return post(&queue, msg_id, data, len, true);
}

int gw_uni_msg_queue_reg_handler(GW_UNI_MSG_QUEUE_HANDLE queue, GW_MSG_HANDLER handler, uint16_t *msg_id)
{
    if (handler == nullptr || msg_id == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&queue);
    if (q == nullptr) {
        return -2;
    }
    int ret = reg_handler(q, handler, msg_id);
    gate_leave(q);
    return ret;
}

int gw_uni_msg_queue_unreg_handler(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id)
{
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&queue);
    if (q == nullptr) {
        return -2;
    }
    int ret = 0;
    pal_mutex_lock(q->mutex);
    if (msg_id >= q->capacity) {
        ret = -2;
    } else {
        unreg_locked(q, msg_id);
    }
    pal_mutex_unlock(q->mutex);
    gate_leave(q);
    return ret;
}

void gw_uni_msg_queue_invalidate_id(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id)
{
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&queue);
    if (q == nullptr) {
        return;
    }
    pal_mutex_lock(q->mutex);
    invalidate_locked(q, msg_id);
    pal_mutex_unlock(q->mutex);
    gate_leave(q);
}

int gw_uni_msg_queue_find_by_id(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id, GW_UNI_MSG_NODE_S **node)
{
    if (node == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&queue);
    if (q == nullptr) {
        return -2;
    }
    int ret = OPRT_MSG_NOT_FOUND;
    pal_mutex_lock(q->mutex);
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &q->msgs)
    {
        GW_UNI_MSG_NODE_S *n = qx_list_entry(pos, GW_UNI_MSG_NODE_S, link);
        if (n->msg.msg_id == msg_id) {
            *node = n;
            ret = 0;
            break;
        }
    }
    pal_mutex_unlock(q->mutex);
    gate_leave(q);
    return ret;
}

int gw_uni_msg_queue_count_by_id(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id, uint32_t *count)
{
    if (count == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&queue);
    if (q == nullptr) {
        return -2;
    }
    uint32_t n = 0;
    pal_mutex_lock(q->mutex);
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &q->msgs)
    {
        if (qx_list_entry(pos, GW_UNI_MSG_NODE_S, link)->msg.msg_id == msg_id) {
            n++;
        }
    }
    pal_mutex_unlock(q->mutex);
    gate_leave(q);
    *count = n;
    return 0;
}

int gw_uni_msg_queue_peek(GW_UNI_MSG_QUEUE_HANDLE queue, GW_UNI_MSG_NODE_S **node)
{
    if (node == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&queue);
    if (q == nullptr) {
        return -2;
    }
    int ret = OPRT_MSG_QUEUE_EMPTY;
    pal_mutex_lock(q->mutex);
    if (!qx_list_empty(&q->msgs)) {
        *node = qx_list_entry(q->msgs.next, GW_UNI_MSG_NODE_S, link);
        ret = 0;
    }
    pal_mutex_unlock(q->mutex);
    gate_leave(q);
    return ret;
}

int gw_uni_msg_queue_get_num(GW_UNI_MSG_QUEUE_HANDLE queue, uint32_t *count)
{
    if (count == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&queue);
    if (q == nullptr) {
        return -2;
    }
    pal_mutex_lock(q->mutex);
    *count = q->waiting;
    pal_mutex_unlock(q->mutex);
    GW_MSG_HANDLER running = q->running_handler;
    if (running != nullptr) {
        PR_NOTICE("last_cb:%p", (void *)running);
    }
    gate_leave(q);
    return 0;
}

GW_MSG_HANDLER gw_uni_msg_queue_get_running_cb(GW_UNI_MSG_QUEUE_HANDLE queue)
{
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&queue);
    if (q == nullptr) {
        return nullptr;
    }
    GW_MSG_HANDLER running = q->running_handler;
    gate_leave(q);
    return running;
}

void gw_uni_msg_queue_serve(GW_UNI_MSG_QUEUE_HANDLE queue)
{
    if (queue == nullptr) {
        return;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = queue;
    int expected = RUN_NOT_STARTED;
    if (!q->run_state.compare_exchange_strong(expected, RUN_ACTIVE) && expected != RUN_STOP) {
        return; // served by another thread already
    }
    GW_UNI_MSG_QUEUE_HANDLE outer = s_serving;
    s_serving = q;
    while (q->run_state.load() != RUN_STOP) {
        if (kora_hal_semaphore_wait(q->sem, PAL_SEM_WAIT_FOREVER) != 0) {
            pal_system_sleep(10); // a failing wait must not spin
            continue;
        }
        pal_mutex_lock(q->mutex);
        if (qx_list_empty(&q->msgs)) {
            pal_mutex_unlock(q->mutex);
            continue;
        }
        // The node stays in the list (and counted) while its handler runs.
        GW_UNI_MSG_NODE_S *node = qx_list_entry(q->msgs.next, GW_UNI_MSG_NODE_S, link);
        GW_MSG_HANDLER handler = lookup(q, node->msg.msg_id);
        if (handler != nullptr) {
            q->handling_id = node->msg.msg_id;
        }
        pal_mutex_unlock(q->mutex);

        if (handler != nullptr) {
            q->running_handler = handler;
            handler(&node->msg);
            q->running_handler = nullptr;
        }

        pal_mutex_lock(q->mutex);
        qx_list_del(&node->link);
        q->waiting--;
        q->handling_id = GW_MSG_ID_INVALID;
        uint32_t waiters = q->handling_waiters;
        q->handling_waiters = 0;
        pal_mutex_unlock(q->mutex);
        while (waiters-- > 0) {
            kora_hal_semaphore_post(q->handling_done);
        }
        pal_free(node);
    }
    s_serving = outer;
    if (q->free_on_exit) {
        gate_close(q, nullptr);
        destroy(q);
        return;
    }
    q->run_state.store(RUN_ENDED); // the loop's last touch of the queue
}

int gw_uni_msg_queue_free(GW_UNI_MSG_QUEUE_HANDLE queue)
{
    if (queue == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = queue;
    if (s_serving == q) {
        // Freed from one of its own handlers: the loop ends after it and frees the queue.
        q->free_on_exit = true;
        q->run_state.store(RUN_STOP);
        return 0;
    }
    gate_close(q, nullptr);
    int before = q->run_state.exchange(RUN_STOP);
    if (before == RUN_ACTIVE || q->served_by_thread) {
        post_wakeup(q);
        // The running handler may still use the queue's locks: wait for the loop, however long.
        for (uint32_t polls = 1; q->run_state.load() != RUN_ENDED; polls++) {
            pal_system_sleep(10);
            if (polls % 500 == 0) {
                PR_NOTICE("msg queue %p still running %p", (void *)q, (void *)q->running_handler);
            }
        }
    }
    int ret = pal_mutex_release(q->mutex);
    q->mutex = nullptr;
    int sem_ret = pal_semaphore_release(q->sem);
    q->sem = nullptr;
    destroy(q);
    return ret != 0 ? ret : sem_ret;
}

int gw_uni_msg_queue_cr_tm_msg(GW_UNI_MSG_QUEUE_HANDLE queue, void *data, GW_TM_MSG_CB cb, GW_TM_MSG_S **tm_msg)
{
    if (queue == nullptr || cb == nullptr || tm_msg == nullptr) {
        return -2;
    }
    uint16_t id = GW_MSG_ID_INVALID;
    int ret = gw_uni_msg_queue_reg_handler(queue, tm_msg_dispatch, &id);
    if (ret != 0) {
        return ret;
    }
    GW_TM_MSG_S *tm = (GW_TM_MSG_S *)pal_calloc(1, sizeof(GW_TM_MSG_S));
    if (tm == nullptr) {
        gw_uni_msg_queue_unreg_handler(queue, id);
        return -3;
    }
    tm->queue = queue;
    tm->cb = cb;
    tm->msg_id = id;
    tm->data = data;
    ret = pal_sw_timer_create_wrapper(tm_msg_fire, tm, &tm->timer);
    if (ret != 0) {
        pal_free(tm);
        gw_uni_msg_queue_unreg_handler(queue, id);
        return ret;
    }
    *tm_msg = tm;
    return 0;
}

int gw_uni_msg_queue_start_tm_msg(GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type)
{
    if (tm_msg == nullptr)
        return -2;
    std::lock_guard<std::mutex> lock(s_tm_timer_mu);
    return tm_msg->timer == nullptr ? -2 : sys_start_timer(tm_msg->timer, ms, type); // null: released
}

int gw_uni_msg_queue_stop_tm_msg(GW_TM_MSG_S *tm_msg)
{
    if (tm_msg == nullptr)
        return -2;
    std::lock_guard<std::mutex> lock(s_tm_timer_mu);
    return tm_msg->timer == nullptr ? -2 : pal_sw_timer_stop(tm_msg->timer);
}

int gw_uni_msg_queue_release_tm_msg(GW_TM_MSG_S *tm_msg)
{
    if (tm_msg == nullptr) {
        return -2;
    }
    // After the deletion no firing is in flight, so nothing posts this record any more; a callback
    // still running finds no timer to start.
    {
        std::lock_guard<std::mutex> lock(s_tm_timer_mu);
        pal_sw_timer_delete(tm_msg->timer);
        tm_msg->timer = nullptr;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&tm_msg->queue);
    if (q != nullptr) {
        pal_mutex_lock(q->mutex);
        invalidate_locked(q, tm_msg->msg_id);
        if (tm_msg->msg_id < q->capacity) {
            unreg_locked(q, tm_msg->msg_id);
        }
        // Its callback may be running on the queue's thread: let it return first.
        while (q->handling_id == tm_msg->msg_id && s_serving != q) {
            q->handling_waiters++;
            pal_mutex_unlock(q->mutex);
            kora_hal_semaphore_wait(q->handling_done, PAL_SEM_WAIT_FOREVER);
            pal_mutex_lock(q->mutex);
        }
        pal_mutex_unlock(q->mutex);
        gate_leave(q);
    }
    pal_free(tm_msg);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Module layer.

int CreateModuleAndStart(MODULE_HANDLE *module, THREAD_ENTER_CB enter, THREAD_EXIT_CB exit, const THREAD_CFG_T *cfg)
{
    if (module == nullptr) {
        return -2;
    }
    *module = nullptr;
    MODULE_HANDLE m = (MODULE_HANDLE)pal_calloc(1, sizeof(GW_MODULE_S));
    if (m == nullptr) {
        return -3;
    }
    int ret = pal_sw_timer_init();
    if (ret == 0) {
        ret = gw_uni_msg_queue_create(&m->queue);
    }
    if (ret != 0) {
        pal_free(m);
        return ret;
    }
    m->queue->served_by_thread = true;
    ret = pal_thread_create_and_start(&m->thread, enter, exit, module_entry, m->queue, cfg);
    if (ret != 0) {
        m->queue->served_by_thread = false;
        gw_uni_msg_queue_free(m->queue);
        pal_free(m);
        return ret;
    }
    *module = m;
    return 0;
}

int ModuleRegisterMsgCb(MODULE_HANDLE module, GW_MSG_HANDLER handler, uint16_t *msg_id)
{
    if (msg_id != nullptr) {
        *msg_id = GW_MSG_ID_INVALID;
    }
    if (module == nullptr) {
        return -2;
    }
    if (handler == nullptr || msg_id == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&module->queue);
    if (q == nullptr) {
        return -2;
    }
    int ret = reg_handler(q, handler, msg_id);
    gate_leave(q);
    return ret;
}

int ModuleUnregisterMsgCb(MODULE_HANDLE module, uint16_t msg_id)
{
    if (module == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&module->queue);
    if (q == nullptr) {
        return -2;
    }
    int ret = gw_uni_msg_queue_unreg_handler(q, msg_id);
    gate_leave(q);
    return ret;
}

int ModulePostMessage(MODULE_HANDLE module, uint16_t msg_id, void *data, uint32_t len)
{
    return module == nullptr ? -2 : post(&module->queue, msg_id, data, len, false);
}

int ModulePostMessageMalloc(MODULE_HANDLE module, uint16_t msg_id, const void *data, uint32_t len)
{
    return module == nullptr ? -2 : post_copy(&module->queue, msg_id, data, len, false);
}

int ModulePostInstancyMessage(MODULE_HANDLE module, uint16_t msg_id, void *data, uint32_t len)
{
    return module == nullptr ? -2 : post(&module->queue, msg_id, data, len, true);
}

int ModulePostInstancyMessageMalloc(MODULE_HANDLE module, uint16_t msg_id, const void *data, uint32_t len)
{
    return module == nullptr ? -2 : post_copy(&module->queue, msg_id, data, len, true);
}

int ModuleGetMsgNum(MODULE_HANDLE module, uint32_t *count)
{
    if (module == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&module->queue);
    if (q == nullptr) {
        return -2;
    }
    int ret = gw_uni_msg_queue_get_num(q, count);
    gate_leave(q);
    return ret;
}

GW_MSG_HANDLER ModuleGetRunningCb(MODULE_HANDLE module)
{
    if (module == nullptr) {
        return nullptr;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&module->queue);
    if (q == nullptr) {
        return nullptr;
    }
    GW_MSG_HANDLER running = q->running_handler;
    gate_leave(q);
    return running;
}

int ModuleCreateTmMsg(MODULE_HANDLE module, void *data, GW_TM_MSG_CB cb, GW_TM_MSG_S **tm_msg)
{
    if (module == nullptr) {
        return -2;
    }
    GW_UNI_MSG_QUEUE_HANDLE q = gate_enter(&module->queue);
    if (q == nullptr) {
        return -2;
    }
    int ret = gw_uni_msg_queue_cr_tm_msg(q, data, cb, tm_msg);
    gate_leave(q);
    return ret;
}

int ModuleStartTmMsg(GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type)
{
    return gw_uni_msg_queue_start_tm_msg(tm_msg, ms, type);
}

int ModuleStopTmMsg(GW_TM_MSG_S *tm_msg)
{
    return gw_uni_msg_queue_stop_tm_msg(tm_msg);
}

int ModuleReleaseTmMsg(GW_TM_MSG_S *tm_msg)
{
    gw_uni_msg_queue_release_tm_msg(tm_msg);
    return 0;
}

int ReleaseModule(MODULE_HANDLE module)
{
    if (module == nullptr) {
        return -2;
    }
    pal_mutex_lock(gate());
    GW_UNI_MSG_QUEUE_HANDLE q = module->queue;
    pal_mutex_unlock(gate());
    if (q == nullptr) {
        return -2;
    }
    // Clearing the module's slot under the gate makes later calls on the module answer -2.
    if (s_serving != q) {
        gate_close(q, &module->queue);
    } else {
        pal_mutex_lock(gate());
        module->queue = nullptr;
        pal_mutex_unlock(gate());
    }
    int ret = gw_uni_msg_queue_free(q);
    THREAD_HANDLE thread = module->thread;
    module->thread = nullptr;
    int del = pal_thread_delete(thread);
    return ret != 0 ? ret : del;
}
