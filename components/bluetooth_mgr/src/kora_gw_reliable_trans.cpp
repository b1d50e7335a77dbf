// Reliable send queue: a priority-ordered list of copies of the callers' requests under the list
// lock, and a sender thread that examines only the head in each pass under the list lock and the
// send lock (always taken in that order). A synchronous add takes both, so it never lands in the
// middle of a pass or of the pause after a send. Between passes without a send the thread waits
// on the queue's wake-up event, which every add signals, up to the first due item.
#include <atomic>
#include <stdio.h>
#include <string.h>

#include "gw_ez_list.h"
#include "kora_gw_reliable_trans.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "uni_time.h"

struct reliable_trans_queue {
    GW_EZ_LIST_ID list;
    MUTEX_HANDLE list_lock;
    MUTEX_HANDLE send_lock;
    int32_t max_cnt;
    THREAD_HANDLE thread;
    PAL_WAKE_S *wake; // signalled by every add
};

typedef struct {
    reliable_trans_item req;
    uint32_t next_send; // s of the monotonic clock; 0 at insertion: due at once
    SEM_HANDLE done;    // synchronous adds only
} queued_item;

static std::atomic<int> s_manual;

static uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

// Release step: the user data through the caller's free, the copy, then the waiting caller woken.
static void item_release(void *elem)
{
    queued_item *it = (queued_item *)elem;
    if (!it)
        return;
    SEM_HANDLE done = it->done;
    if (it->req.free)
        it->req.free(it->req.user);
    PR_DEBUG("free item[%p]", elem);
    pal_free(it);
    if (done)
        kora_hal_semaphore_post(done);
}

// Before the first queued item of lower priority: highest first, equals first in, first out.
static int item_before(void *new_elem, void *elem)
{
    return ((queued_item *)elem)->req.priority < ((queued_item *)new_elem)->req.priority;
}

// One pass over the head; both locks held. The pause the sender then sleeps (the idle look's
// when nothing was sent).
static uint32_t pass_locked(reliable_trans_queue *q, bool *sent)
{
    *sent = false;
    void *e = nullptr;
    if (gw_ez_list_pop_begin(q->list, &e) != 0 || !e)
        return RELIABLE_TRANS_IDLE_MS;
    queued_item *it = (queued_item *)e;
    uint32_t now = now_s();
    if (it->next_send > now) {
        gw_ez_list_insert_sort(q->list, it);
        return RELIABLE_TRANS_IDLE_MS;
    }
    if (it->req.resend_times <= 0) {
        item_release(it);
        return RELIABLE_TRANS_IDLE_MS;
    }
    PR_DEBUG("reliable_trans_send:%p, remain times:%d", (void *)it, (int)it->req.resend_times);
    int st = RELIABLE_TRANS_SENT;
    if (it->req.try_send)
        st = it->req.try_send(it->req.user);
    else if (it->req.send)
        it->req.send(it->req.user);
    if (st == RELIABLE_TRANS_HELD) {
        it->next_send = now + RELIABLE_TRANS_HOLD_S;
        if (gw_ez_list_insert_sort(q->list, it) != 0)
            item_release(it);
        return RELIABLE_TRANS_IDLE_MS;
    }
    if (st != RELIABLE_TRANS_SENT) {
        item_release(it);
        return RELIABLE_TRANS_IDLE_MS;
    }
    it->next_send = now + it->req.resend_interval;
    it->req.resend_times--;
    uint32_t pause = it->req.pause_ms ? it->req.pause_ms : RELIABLE_TRANS_PAUSE_MS;
    if (!it->req.match)
        item_release(it);
    else if (gw_ez_list_insert_sort(q->list, it) != 0)
        item_release(it);
    *sent = true;
    return pause;
}

typedef struct {
    uint32_t top;     // the head's priority
    uint32_t first_s; // earliest next send among the items of that priority
} due_walk;

static int due_visit(void *user, void *elem, int *)
{
    due_walk *w = (due_walk *)user;
    const queued_item *it = (const queued_item *)elem;
    if (it->req.priority != w->top)
        return 1; // sorted: the rest has lower priority and waits for all of these
    if (it->next_send < w->first_s)
        w->first_s = it->next_send;
    return 0;
}

// How long the sender waits after a pass that sent nothing (list lock held). Only the head's
// priority can be sent; its items take turns at the head, one look per idle pause, once one of
// them is due. Until then nothing needs a pass before the first of them is due, or before an add.
static uint32_t idle_wait_locked(reliable_trans_queue *q)
{
    void *e = nullptr;
    if (gw_ez_list_get_begin(q->list, &e) != 0 || !e)
        return PAL_WAKE_FOREVER;
    due_walk w = {((const queued_item *)e)->req.priority, UINT32_MAX};
    gw_ez_list_foreach(q->list, due_visit, &w);
    uint32_t wait = pal_wake_ms_until((uint64_t)w.first_s * 1000u);
    return wait == 0 ? RELIABLE_TRANS_IDLE_MS : wait;
}

// One pass of the sender thread. After a send it sleeps the item's pause with the send lock held
// (a synchronous add waits for it); after a pass without one it waits on the queue's wake-up
// event, without the locks, for as long as nothing can be due.
static void sender_pass(reliable_trans_queue *q)
{
    pal_mutex_lock(q->list_lock);
    pal_mutex_lock(q->send_lock);
    bool sent = false;
    uint32_t pause = pass_locked(q, &sent);
    uint32_t wait = sent ? 0 : idle_wait_locked(q);
    pal_mutex_unlock(q->list_lock);
    if (sent)
        pal_clock_sleep_ms(pause);
    pal_mutex_unlock(q->send_lock);
    if (!sent)
        pal_wake_wait(q->wake, wait, nullptr, 0);
}

uint32_t reliable_trans_pass(reliable_trans_queue *q)
{
    if (!q)
        return RELIABLE_TRANS_IDLE_MS;
    pal_mutex_lock(q->list_lock);
    pal_mutex_lock(q->send_lock);
    bool sent = false;
    uint32_t pause = pass_locked(q, &sent);
    pal_mutex_unlock(q->list_lock);
    pal_mutex_unlock(q->send_lock);
    return pause;
}

uint32_t reliable_trans_wait_ms(reliable_trans_queue *q)
{
    if (!q)
        return PAL_WAKE_FOREVER;
    pal_mutex_lock(q->list_lock);
    uint32_t wait = idle_wait_locked(q);
    pal_mutex_unlock(q->list_lock);
    return wait;
}

static void sender_task(void *arg)
{
    reliable_trans_queue *q = (reliable_trans_queue *)arg;
    for (;;)
        sender_pass(q);
}

void reliable_trans_manual(int on) { s_manual = on; }

int reliable_trans_queue_create(int32_t max_cnt, reliable_trans_queue **out)
{
    if (!out)
        return -2;
    GW_EZ_LIST_PARAM_S p = {item_release, item_before};
    GW_EZ_LIST_ID list = nullptr;
    int r = gw_ez_list_create(&p, &list);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    reliable_trans_queue *q = (reliable_trans_queue *)pal_malloc(sizeof(*q));
    if (!q) {
        PR_ERR("Malloc err.");
        gw_ez_list_destroy(list);
        return -3;
    }
    memset(q, 0, sizeof(*q));
    q->list = list;
    q->max_cnt = max_cnt;
    r = pal_mutex_create_init(&q->list_lock);
    if (r == 0)
        r = pal_mutex_create_init(&q->send_lock);
    if (r == 0)
        r = pal_wake_create(&q->wake);
    if (r == 0 && !s_manual) {
        char name[13];
        snprintf(name, sizeof(name), "bt_rlbt_id%02X", (unsigned)((uintptr_t)q & 0xFF));
        THREAD_CFG_T cfg = {4096, 4, name};
        r = pal_thread_create_and_start(&q->thread, nullptr, nullptr, sender_task, q, &cfg);
    }
    if (r != 0) {
        PR_ERR("ret:%d", r);
        pal_wake_release(q->wake);
        if (q->send_lock)
            pal_mutex_release(q->send_lock);
        if (q->list_lock)
            pal_mutex_release(q->list_lock);
        gw_ez_list_destroy(list);
        pal_free(q);
        return r;
    }
    *out = q;
    return 0;
}

// Add, with sync: the send lock is held too and the copy gets a completion semaphore.
static int add_common(reliable_trans_queue *q, const reliable_trans_item *req, int sync)
{
    if (!q || !req)
        return -2;
    pal_mutex_lock(q->list_lock);
    if (sync)
        pal_mutex_lock(q->send_lock);
    int r = 0;
    SEM_HANDLE done = nullptr;
    queued_item *it = (queued_item *)pal_malloc(sizeof(*it));
    if (!it) {
        PR_ERR("Malloc err.");
        r = -3;
    } else {
        memset(it, 0, sizeof(*it));
        it->req = *req;
        if (sync) {
            r = kora_hal_semaphore_create_init(&done, 0, 1);
            if (r == 0)
                it->done = done;
        }
    }
    uint32_t num = 0;
    if (r == 0 && (r = gw_ez_list_get_num(q->list, &num)) == 0 && (int64_t)num > (int64_t)q->max_cnt) {
        PR_ERR("reliable_trans_queue full! clear!");
        gw_ez_list_clear(q->list);
    }
    if (r == 0) {
        if (sync) {
            it->req.priority = RELIABLE_TRANS_SYNC_PRIORITY;
            PR_DEBUG("reliable_trans_add to queue sync[%p], item:%p, priority:%d, resend_times:%d, "
                     "resend_interval:%d",
                     (void *)q, (void *)it, (int)it->req.priority, (int)it->req.resend_times,
                     (int)it->req.resend_interval);
        } else {
            PR_DEBUG("reliable_trans_add to queue[%p], item:%p, priority:%d, resend_times:%d, resend_interval:%d, "
                     "sleep_time:%d",
                     (void *)q, (void *)it, (int)it->req.priority, (int)it->req.resend_times,
                     (int)it->req.resend_interval, (int)it->req.pause_ms);
        }
        r = gw_ez_list_insert_sort(q->list, it);
    }
    if (r != 0) {
        if (r != -3)
            PR_ERR("ret:%d", r);
        if (req->try_send) // the command still goes out once
            req->try_send(req->user);
        else if (req->send)
            req->send(req->user);
        if (sync)
            pal_mutex_unlock(q->send_lock);
        pal_mutex_unlock(q->list_lock);
        if (it) {
            it->done = nullptr;
            item_release(it);
        } else if (req->free) {
            req->free(req->user);
        }
        if (done)
            pal_semaphore_release(done);
        return r;
    }
    if (sync)
        pal_mutex_unlock(q->send_lock);
    pal_mutex_unlock(q->list_lock);
    pal_wake_signal(q->wake);
    if (!sync)
        return 0;
    r = kora_hal_semaphore_wait(done, PAL_SEM_WAIT_FOREVER);
    pal_semaphore_release(done);
    return r;
}

int reliable_trans_add(reliable_trans_queue *q, const reliable_trans_item *req) { return add_common(q, req, 0); }

int reliable_trans_add_sync(reliable_trans_queue *q, const reliable_trans_item *req)
{
    return add_common(q, req, 1);
}

typedef struct {
    void *arg;
    int by; // 0 response, 1 key, 2 item
} visit_arg;

static int visit(void *user, void *elem, int *remove)
{
    visit_arg *v = (visit_arg *)user;
    queued_item *it = (queued_item *)elem;
    bool hit = false;
    if (v->by == 0)
        hit = it->req.match && it->req.match(it->req.user, v->arg) &&
              (!it->req.response || it->req.response(it->req.user, v->arg));
    else if (v->by == 1)
        hit = it->req.key_match && it->req.key_match(it->req.user, v->arg);
    else
        hit = it->req.item_match && it->req.item_match(&it->req, v->arg);
    if (!hit)
        return 0;
    if (v->by != 0)
        PR_DEBUG("reliable_trans_delete node[%p]", elem);
    *remove = 1; // the node goes after this visit; the element is ours now
    item_release(it);
    return v->by == 0 ? 1 : 0; // one answer completes one item; deletes take every match
}

static int walk(reliable_trans_queue *q, void *arg, int by)
{
    if (!q || !arg)
        return -2;
    visit_arg v = {arg, by};
    pal_mutex_lock(q->list_lock);
    gw_ez_list_foreach(q->list, visit, &v);
    pal_mutex_unlock(q->list_lock);
    return 0;
}

int reliable_trans_rsp_handle(reliable_trans_queue *q, void *msg) { return walk(q, msg, 0); }
int reliable_trans_del_by_key(reliable_trans_queue *q, void *key) { return walk(q, key, 1); }
int reliable_trans_del_by_item(reliable_trans_queue *q, void *arg) { return walk(q, arg, 2); }

uint32_t reliable_trans_count(reliable_trans_queue *q)
{
    if (!q)
        return 0;
    uint32_t n = 0;
    pal_mutex_lock(q->list_lock);
    gw_ez_list_get_num(q->list, &n);
    pal_mutex_unlock(q->list_lock);
    return n;
}

int reliable_trans_queue_free(reliable_trans_queue *q)
{
    if (!q || q->thread)
        return -2;
    gw_ez_list_destroy(q->list);
    pal_wake_release(q->wake);
    pal_mutex_release(q->send_lock);
    pal_mutex_release(q->list_lock);
    pal_free(q);
    return 0;
}
