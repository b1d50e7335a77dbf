// Work queue: one thread serving a bounded ring of work items.
#include "pal_workqueue.h"

#include "pal_log.h"
#include "pal_system.h"

#include <atomic>
#include <new>

struct pal_workqueue_s {
    MUTEX_HANDLE lock;   // guards the ring
    WORKQ_ITEM_S *ring;  // depth slots; items are copied in by value
    uint16_t depth;
    uint16_t head;       // index of the first waiting item
    uint16_t count;      // waiting items
    THREAD_HANDLE thread;
    SEM_HANDLE sem;      // one post per added item
    WORKQ_FUNC volatile running_cb;
    volatile uint32_t watchdog;
    std::atomic<int> loop_done; // set by the thread as the last thing it does with this record
};

// Delayed work: the timer comes first so the timer dump shows the wrapped callback.
struct pal_delayed_work_s {
    TIMER_ID timer;
    WORKQ_FUNC cb;
    void *data;
    WORKQUEUE_HANDLE queue;
};

namespace {

thread_local WORKQUEUE_HANDLE s_current_queue = nullptr;

int ring_put(WORKQUEUE_HANDLE q, WORKQ_FUNC cb, void *data, bool at_head)
{
    int ret = pal_mutex_lock(q->lock);
    if (ret != 0) {
        return ret;
    }
    if (q->count >= q->depth) {
        pal_mutex_unlock(q->lock);
        return WORKQ_ERR_FULL;
    }
    uint16_t slot;
    if (at_head) {
        q->head = (uint16_t)((q->head + q->depth - 1) % q->depth);
        slot = q->head;
    } else {
        slot = (uint16_t)((q->head + q->count) % q->depth);
    }
    q->ring[slot].cb = cb;
    q->ring[slot].data = data;
    q->count++;
    pal_mutex_unlock(q->lock);
    return 0;
}

bool ring_take(WORKQUEUE_HANDLE q, WORKQ_ITEM_S *item)
{
    pal_mutex_lock(q->lock);
    bool ok = q->count > 0;
    if (ok) {
        *item = q->ring[q->head];
        q->head = (uint16_t)((q->head + 1) % q->depth);
        q->count--;
    }
    pal_mutex_unlock(q->lock);
    return ok;
}

bool running(WORKQUEUE_HANDLE q)
{
    return pal_thread_get_state(q->thread) == THREAD_STATE_RUNNING;
}

void queue_loop(void *arg)
{
    WORKQUEUE_HANDLE q = (WORKQUEUE_HANDLE)arg;
    s_current_queue = q;
    while (running(q)) {
        q->watchdog = 0;
        if (kora_hal_semaphore_wait(q->sem, PAL_SEM_WAIT_FOREVER) != 0) {
            pal_system_sleep(10);
            continue;
        }
        if (!running(q)) {
            break; // released: waiting items are dropped
        }
        WORKQ_ITEM_S item;
        if (!ring_take(q, &item)) {
            pal_system_sleep(10);
            continue;
        }
        if (item.cb != nullptr) {
            q->running_cb = item.cb;
            item.cb(item.data);
            q->running_cb = nullptr;
        }
    }
    s_current_queue = nullptr;
    q->loop_done.store(1, std::memory_order_release);
}

int cancel_item(WORKQ_ITEM_S *item, void *arg)
{
    const WORKQ_ITEM_S *match = (const WORKQ_ITEM_S *)arg;
    if ((match->cb == nullptr || match->cb == item->cb) && (match->data == nullptr || match->data == item->data)) {
        item->cb = nullptr;
    }
    return 1;
}

void delayed_fire(TIMER_ID timer, void *arg)
{
    (void)timer;
    DELAYED_WORK_HANDLE w = (DELAYED_WORK_HANDLE)arg;
    int ret = pal_workqueue_schedule(w->queue, w->cb, w->data);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
    }
}

void free_queue(WORKQUEUE_HANDLE q)
{
    if (q->sem != nullptr) {
        pal_semaphore_release(q->sem);
    }
    if (q->lock != nullptr) {
        pal_mutex_release(q->lock);
    }
    pal_free(q->ring);
    q->~pal_workqueue_s();
    pal_free(q);
}

} // namespace

int pal_workqueue_create(uint16_t depth, const THREAD_CFG_T *cfg, WORKQUEUE_HANDLE *queue)
{
    if (depth == 0 || cfg == nullptr || queue == nullptr) {
        return -2;
    }
    void *mem = pal_calloc(1, sizeof(pal_workqueue_s));
    if (mem == nullptr) {
        return -3;
    }
    WORKQUEUE_HANDLE q = new (mem) pal_workqueue_s();
    q->depth = depth;
    q->ring = (WORKQ_ITEM_S *)pal_calloc(depth, sizeof(WORKQ_ITEM_S));
    int ret = q->ring == nullptr ? -3 : pal_mutex_create_init(&q->lock);
    if (ret == 0) {
        ret = kora_hal_semaphore_create_init(&q->sem, 0, depth);
    }
    if (ret == 0) {
        ret = pal_thread_create_and_start(&q->thread, nullptr, nullptr, queue_loop, q, cfg);
    }
    if (ret != 0) {
        free_queue(q);
        return ret;
    }
    *queue = q;
    return 0;
}

int pal_workqueue_schedule(WORKQUEUE_HANDLE queue, WORKQ_FUNC cb, void *data)
{
    if (queue == nullptr || cb == nullptr) {
        return -2;
    }
    int ret = ring_put(queue, cb, data, false);
    return ret != 0 ? ret : kora_hal_semaphore_post(queue->sem);
}

int pal_workqueue_schedule_instant(WORKQUEUE_HANDLE queue, WORKQ_FUNC cb, void *data)
{
    if (queue == nullptr || cb == nullptr) {
        return -2;
    }
    int ret = ring_put(queue, cb, data, true);
    return ret != 0 ? ret : kora_hal_semaphore_post(queue->sem);
}

int pal_workqueue_cancel(WORKQUEUE_HANDLE queue, WORKQ_FUNC cb, void *data)
{
    if (queue == nullptr || (cb == nullptr && data == nullptr)) {
        return -2;
    }
    WORKQ_ITEM_S match = {cb, data};
    return pal_workqueue_traverse(queue, cancel_item, &match);
}

int pal_workqueue_traverse(WORKQUEUE_HANDLE queue, WORKQ_TRAVERSE_CB func, void *arg)
{
    if (queue == nullptr || func == nullptr) {
        return -2;
    }
    pal_mutex_lock(queue->lock);
    for (uint16_t i = 0; i < queue->count; i++) {
        if (func(&queue->ring[(queue->head + i) % queue->depth], arg) == 0) {
            break;
        }
    }
    pal_mutex_unlock(queue->lock);
    return 0;
}

uint16_t pal_workqueue_get_num(WORKQUEUE_HANDLE queue)
{
    if (queue == nullptr) {
        return 0xFFFE;
    }
    WORKQ_FUNC cb = queue->running_cb;
    if (cb != nullptr) {
        PR_NOTICE("%p:last_cb %p", (void *)queue->thread, (void *)cb);
    }
    pal_mutex_lock(queue->lock);
    uint16_t n = queue->count;
    pal_mutex_unlock(queue->lock);
    return n;
}

int pal_workqueue_check_blocked(WORKQUEUE_HANDLE queue)
{
    if (queue == nullptr) {
        return 0;
    }
    pal_mutex_lock(queue->lock);
    uint16_t n = queue->count;
    pal_mutex_unlock(queue->lock);
    if (queue->watchdog && n > 0) {
        return 1;
    }
    queue->watchdog = 1;
    return 0;
}

THREAD_HANDLE pal_workqueue_get_thread(WORKQUEUE_HANDLE queue)
{
    return queue == nullptr ? nullptr : queue->thread;
}

int pal_workqueue_release(WORKQUEUE_HANDLE queue)
{
    if (queue == nullptr || s_current_queue == queue) {
        return -2;
    }
    int ret;
    // A thread whose body has not started yet cannot take the request: let it start.
    while ((ret = pal_thread_delete(queue->thread)) == -1) {
        pal_system_sleep(1);
    }
    if (ret != 0) {
        return ret;
    }
    kora_hal_semaphore_post(queue->sem);
    // The thread record may be freed as soon as the thread finishes, so the loop's own flag (not
    // the thread state) tells when the record is no longer used.
    for (uint32_t polls = 1; !queue->loop_done.load(std::memory_order_acquire); polls++) {
        pal_system_sleep(10);
        if (polls % 500 == 0) {
            PR_NOTICE("%p still running", (void *)queue->thread);
        }
    }
    free_queue(queue);
    return 0;
}

int pal_workqueue_init_delayed(WORKQUEUE_HANDLE queue, WORKQ_FUNC cb, void *data, DELAYED_WORK_HANDLE *work)
{
    if (queue == nullptr || work == nullptr) {
        return -2;
    }
    DELAYED_WORK_HANDLE w = (DELAYED_WORK_HANDLE)pal_calloc(1, sizeof(pal_delayed_work_s));
    if (w == nullptr) {
        return -3;
    }
    w->cb = cb;
    w->data = data;
    w->queue = queue;
    if (pal_sw_timer_create_wrapper(delayed_fire, w, &w->timer) != 0) {
        pal_free(w);
        return -1;
    }
    *work = w;
    return 0;
}

int pal_workqueue_start_delayed(DELAYED_WORK_HANDLE work, uint32_t ms, uint32_t type)
{
    return work == nullptr ? -2 : sys_start_timer(work->timer, ms, type);
}

int pal_workqueue_stop_delayed(DELAYED_WORK_HANDLE work)
{
    return work == nullptr ? -2 : pal_sw_timer_stop(work->timer);
}

int pal_workqueue_cancel_delayed(DELAYED_WORK_HANDLE work)
{
    if (work == nullptr) {
        return -2;
    }
    // The deletion waits for a firing in flight, so no run is added after the cancel below.
    pal_sw_timer_delete(work->timer);
    pal_workqueue_cancel(work->queue, work->cb, work->data);
    pal_free(work);
    return 0;
}
