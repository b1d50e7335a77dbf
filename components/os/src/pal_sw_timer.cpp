// Software timers: one "sys_timer" thread runs every timer of the gateway layer.
#include "pal_sw_timer.h"

#include "os_init_lock.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "qx_list.h"
#include "uni_time.h"

#include <atomic>
#include <string.h>

namespace {

typedef struct {
    QX_LIST_HEAD link; // active list (sorted by due time) or standby list
    P_TIMER_FUNC func;
    void *arg;
    uint64_t due_ms;
    uint64_t period_ms;
    uint32_t running; // 1 while on the active list
    TIMER_ID id;
    uint32_t type;
    bool wrapper; // arg is a record {timer id, wrapped callback, ...}
} SW_TIMER_S;

typedef struct {
    QX_LIST_HEAD active;
    QX_LIST_HEAD standby;
    MUTEX_HANDLE mutex;
    uint16_t timer_num;
    uint16_t running_num;
    std::atomic<int> started;
    THREAD_HANDLE thread;
    SEM_HANDLE wake;
    P_TIMER_FUNC volatile running_cb; // read without the lock by the diagnostics
    SW_TIMER_S *running_rec;          // the record whose callback runs now (under the mutex)
    uint32_t done_waiters;            // deleters waiting for running_rec's callback to return
    SEM_HANDLE done;
} SW_TIMER_MGR_S;

SW_TIMER_MGR_S s_mgr = {};
thread_local bool s_on_timer_thread = false;

MUTEX_HANDLE init_lock()
{
    static MUTEX_HANDLE lock = os_init_lock_new();
    return lock;
}

uint64_t now_ms() { return uni_time_get_uptime_ms(); }

SW_TIMER_S *rec_of(QX_LIST_HEAD *l)
{
    return qx_list_entry(l, SW_TIMER_S, link);
}

// Unlinks t and puts it on the active list before the first timer that is due no earlier.
void sorted_insert(SW_TIMER_S *t)
{
    qx_list_del_init(&t->link);
    QX_LIST_HEAD *pos = s_mgr.active.next;
    while (pos != &s_mgr.active && rec_of(pos)->due_ms < t->due_ms) {
        pos = pos->next;
    }
    qx_list_insert_between(&t->link, pos->prev, pos);
}

void wake_thread()
{
    kora_hal_semaphore_post(s_mgr.wake);
}

// Runs every due timer; returns the milliseconds until the next one (forever when none is armed).
uint32_t process_due()
{
    for (;;) {
        uint64_t now = now_ms();
        pal_mutex_lock(s_mgr.mutex);
        if (qx_list_empty(&s_mgr.active)) {
            pal_mutex_unlock(s_mgr.mutex);
            return PAL_SEM_WAIT_FOREVER;
        }
        SW_TIMER_S *t = rec_of(s_mgr.active.next);
        if (t->due_ms > now) {
            uint64_t wait = t->due_ms - now;
            pal_mutex_unlock(s_mgr.mutex);
            return wait >= PAL_SEM_WAIT_FOREVER ? PAL_SEM_WAIT_FOREVER - 1 : (uint32_t)wait;
        }
        P_TIMER_FUNC func = t->func;
        TIMER_ID id = t->id;
        void *arg = t->arg;
        if (t->type == TIMER_ONCE) {
            t->running = 0;
            s_mgr.running_num--;
            qx_list_del_init(&t->link);
            qx_list_add_tail(&t->link, &s_mgr.standby);
        } else {
            t->due_ms = now + t->period_ms;
            sorted_insert(t);
        }
        s_mgr.running_rec = t;
        s_mgr.running_cb = func;
        pal_mutex_unlock(s_mgr.mutex);

        if (func != nullptr) {
            func(id, arg);
        }

        pal_mutex_lock(s_mgr.mutex);
        s_mgr.running_cb = nullptr;
        s_mgr.running_rec = nullptr;
        uint32_t waiters = s_mgr.done_waiters;
        s_mgr.done_waiters = 0;
        pal_mutex_unlock(s_mgr.mutex);
        while (waiters-- > 0) {
            kora_hal_semaphore_post(s_mgr.done);
        }
    }
}

void timer_thread(void *arg)
{
    (void)arg;
    s_on_timer_thread = true;
    uint32_t wait = PAL_SEM_WAIT_FOREVER;
    while (pal_thread_get_state(s_mgr.thread) == THREAD_STATE_RUNNING) {
        // A failed or early wake-up only makes the loop look at the list again.
        kora_hal_semaphore_wait(s_mgr.wake, wait);
        wait = process_due();
    }
}

void dump_list(QX_LIST_HEAD *head)
{
    for (QX_LIST_HEAD *l = head->next; l != head; l = l->next) {
        SW_TIMER_S *t = rec_of(l);
        const void *cb = (const void *)t->func;
        // The wrappers (delayed work, timer messages) begin with their timer: show what they wrap.
        // Other timers' arguments may be anything (a number, a record without a timer) and are
        // never read.
        if (t->wrapper && t->arg != nullptr && *(void *const *)t->arg == t->id) {
            cb = ((void *const *)t->arg)[1];
        }
        PR_NOTICE("%08x %d %d %p", (unsigned)(uintptr_t)t->id, (int)t->type, (int)t->period_ms, cb);
    }
}

} // namespace

int pal_sw_timer_init(void)
{
    if (s_mgr.started) {
        return 0;
    }
    pal_mutex_lock(init_lock());
    int ret = 0;
    if (!s_mgr.started) {
        if (s_mgr.mutex == nullptr) {
            pal_mutex_create_init(&s_mgr.mutex);
            kora_hal_semaphore_create_init(&s_mgr.wake, 0, 2);
            kora_hal_semaphore_create_init(&s_mgr.done, 0, 0xFFFF);
            qx_list_init(&s_mgr.active);
            qx_list_init(&s_mgr.standby);
        }
        THREAD_CFG_T cfg = {SYS_TIMER_STACK_SIZE, SYS_TIMER_PRIORITY, SYS_TIMER_THREAD_NAME};
        ret = pal_thread_create_and_start(&s_mgr.thread, nullptr, nullptr, timer_thread, nullptr, &cfg);
        if (ret == 0) {
            s_mgr.started = 1;
        }
    }
    pal_mutex_unlock(init_lock());
    return ret;
}

namespace {

int create(P_TIMER_FUNC func, void *arg, bool wrapper, TIMER_ID *timer_id)
{
    if (func == nullptr || timer_id == nullptr) {
        return -2;
    }
    if (!s_mgr.started) {
        // Users start the service first; a forgotten start must not leave a timer that never fires.
        int ret = pal_sw_timer_init();
        if (ret != 0) {
            return ret;
        }
    }
    SW_TIMER_S *t = (SW_TIMER_S *)pal_calloc(1, sizeof(SW_TIMER_S));
    if (t == nullptr) {
        return -3;
    }
    t->func = func;
    t->arg = arg;
    t->id = t;
    t->wrapper = wrapper;
    qx_list_init(&t->link);
    pal_mutex_lock(s_mgr.mutex);
    s_mgr.timer_num++;
    qx_list_add_tail(&t->link, &s_mgr.standby);
    pal_mutex_unlock(s_mgr.mutex);
    *timer_id = t;
    return 0;
}

} // namespace

int pal_sw_timer_create(P_TIMER_FUNC func, void *arg, TIMER_ID *timer_id)
{
    return create(func, arg, false, timer_id);
}

int pal_sw_timer_create_wrapper(P_TIMER_FUNC func, void *record, TIMER_ID *timer_id)
{
    return create(func, record, true, timer_id);
}

int sys_start_timer(TIMER_ID timer_id, uint32_t period_ms, uint32_t type)
{
    if (timer_id == nullptr) {
        return -2;
    }
    SW_TIMER_S *t = (SW_TIMER_S *)timer_id;
    uint64_t now = now_ms();
    pal_mutex_lock(s_mgr.mutex);
    if (!t->running) {
        t->running = 1;
        s_mgr.running_num++;
    }
    if (period_ms != 0) {
        t->period_ms = period_ms;
    }
    t->type = type;
    t->due_ms = now + t->period_ms;
    sorted_insert(t);
    // The thread sleeps until the first due timer: only a new first one shortens that sleep, or a
    // first one already due (on a clock a test moved on, the thread still sleeps in real time).
    SW_TIMER_S *head = rec_of(s_mgr.active.next);
    bool wake = head == t || head->due_ms <= now;
    pal_mutex_unlock(s_mgr.mutex);
    if (wake) {
        wake_thread();
    }
    return 0;
}

int pal_sw_timer_stop(TIMER_ID timer_id)
{
    if (timer_id == nullptr) {
        return -2;
    }
    SW_TIMER_S *t = (SW_TIMER_S *)timer_id;
    pal_mutex_lock(s_mgr.mutex);
    if (t->running) {
        t->running = 0;
        s_mgr.running_num--;
        qx_list_del_init(&t->link);
        qx_list_add_tail(&t->link, &s_mgr.standby);
    }
    pal_mutex_unlock(s_mgr.mutex);
    // No wake-up: a sleep meant for a timer that no longer runs only ends in a look at the list.
    return 0;
}

int pal_sw_timer_delete(TIMER_ID timer_id)
{
    if (timer_id == nullptr) {
        return -2;
    }
    SW_TIMER_S *t = (SW_TIMER_S *)timer_id;
    pal_mutex_lock(s_mgr.mutex);
    qx_list_del_init(&t->link);
    s_mgr.timer_num--;
    if (t->running) {
        t->running = 0;
        s_mgr.running_num--;
    }
    // A firing in flight still uses the timer's argument: let it return before the record goes.
    // On the timer thread itself the running callback is the caller, which may delete its timer.
    while (s_mgr.running_rec == t && !s_on_timer_thread) {
        s_mgr.done_waiters++;
        pal_mutex_unlock(s_mgr.mutex);
        kora_hal_semaphore_wait(s_mgr.done, PAL_SEM_WAIT_FOREVER);
        pal_mutex_lock(s_mgr.mutex);
    }
    // The callback may have started its timer again meanwhile: it leaves that list too.
    qx_list_del_init(&t->link);
    if (t->running) {
        t->running = 0;
        s_mgr.running_num--;
    }
    pal_mutex_unlock(s_mgr.mutex);
    pal_free(t);
    return 0;
}

int pal_sw_timer_is_running(TIMER_ID timer_id)
{
    if (timer_id == nullptr) {
        return -2;
    }
    pal_mutex_lock(s_mgr.mutex);
    int running = ((SW_TIMER_S *)timer_id)->running ? 1 : 0;
    pal_mutex_unlock(s_mgr.mutex);
    return running;
}

int pal_sw_timer_get_remain(TIMER_ID timer_id, uint32_t *remain_ms)
{
    if (timer_id == nullptr || remain_ms == nullptr) {
        return -2;
    }
    SW_TIMER_S *t = (SW_TIMER_S *)timer_id;
    uint64_t now = now_ms();
    int ret = 0;
    pal_mutex_lock(s_mgr.mutex);
    if (t->running) {
        *remain_ms = t->due_ms > now ? (uint32_t)(t->due_ms - now) : 0;
    } else {
        ret = (int)(uint32_t)t->period_ms;
    }
    pal_mutex_unlock(s_mgr.mutex);
    return ret;
}

int pal_sw_timer_trigger(TIMER_ID timer_id)
{
    if (timer_id == nullptr) {
        return -2;
    }
    SW_TIMER_S *t = (SW_TIMER_S *)timer_id;
    pal_mutex_lock(s_mgr.mutex);
    t->due_ms = 0;
    if (t->running) {
        qx_list_del_init(&t->link);
        qx_list_add(&t->link, &s_mgr.active);
    }
    pal_mutex_unlock(s_mgr.mutex);
    wake_thread();
    return 0;
}

int pal_sw_timer_get_num(void)
{
    P_TIMER_FUNC cb = s_mgr.running_cb;
    if (cb != nullptr) {
        PR_NOTICE("last_cb %p", (void *)cb);
    }
    return s_mgr.running_num;
}

void pal_sw_timer_dump(void)
{
    PR_NOTICE("---------timer queue dump begin---------");
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    if (sec >= 30) {
        PR_NOTICE("current time:%ld %ld %ld", (long)sec, (long)ms, (long)((uint64_t)sec * 1000u + ms));
        pal_mutex_lock(s_mgr.mutex);
        PR_NOTICE("running timers count:%d", s_mgr.running_num);
        dump_list(&s_mgr.active);
        PR_NOTICE("standby timers count:%d", s_mgr.timer_num - s_mgr.running_num);
        dump_list(&s_mgr.standby);
        pal_mutex_unlock(s_mgr.mutex);
    }
    PR_NOTICE("---------timer queue dump end---------");
}
