// Threads of the gateway layer over the system port table, with the delete manager that frees the
// records of finished threads.
#include "pal_thread.h"

#include "pal_system.h"
#include "pal_log.h"

#include <pthread.h>
#include <string.h>

// Starts threads through the port table and keeps a heap record for each one, whose address is the
// caller's handle. The state goes from EMPTY to RUNNING when the body is about to call the entry
// function, to STOP when pal_thread_delete moves the record to the delete list, and to DELETE when
// the body has finished. Stopping is cooperative: the entry function has to return by itself, and
// the body then waits for the stop request. Records in DELETE are freed by a sweep that thread
// bodies run at their start and end.
#define SYS_PORT g_pkl_system_port

// Circular list with a separate head node, so inserting and removing need no null checks.
struct pal_list_node {
    pal_list_node *next;
    pal_list_node *prev;
};

struct pal_thread_s {
    PAL_PORT_THREAD_HANDLE port;
    uint32_t state;
    THREAD_FUNC_T entry;
    void *arg;
    uint32_t stack_size;
    THREAD_ENTER_CB enter;
    THREAD_EXIT_CB exit;
    // Holds 15 characters and the terminating zero; longer names are cut.
    char name[16];
    pal_list_node link; // on the thread list, then on the delete list
};

namespace {

// The delete manager: the list of threads to free and the mutex that guards both lists and every
// state word.
struct thread_del_mgr {
    pal_list_node del_list;
    MUTEX_HANDLE mutex;
};

// Null until the first create succeeds in setting it up; the sweep, delete and dump test it before
// they lock.
thread_del_mgr *s_del_mgr;
pal_list_node s_thread_list;
uint32_t s_total_stack;
// Statically initialised, so it can guard the set-up of the manager before the manager's own mutex
// exists.
pthread_mutex_t s_mgr_once = PTHREAD_MUTEX_INITIALIZER;
// A finished body waits here for its stop request (signalled after each state change to stop).
pthread_mutex_t s_stop_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_stop_cv = PTHREAD_COND_INITIALIZER;

void list_init(pal_list_node *head)
{
    head->next = head->prev = head;
}

void list_add_tail(pal_list_node *node, pal_list_node *head)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

void list_del(pal_list_node *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // Pointing the node at itself makes a second list_del on it harmless.
    node->next = node->prev = node;
}

// Valid only for a node embedded in a record, so loops must stop at the list head before calling
// it.
pal_thread_s *rec_of(pal_list_node *node)
{
    return (pal_thread_s *)((char *)node - offsetof(pal_thread_s, link));
}

void mgr_lock(void)
{
    pal_mutex_lock(s_del_mgr->mutex);
}

void mgr_unlock(void)
{
    pal_mutex_unlock(s_del_mgr->mutex);
}

// Repeated or concurrent calls set up one manager. After a failure s_del_mgr is still null, so the
// next create tries again.
int del_mgr_init(void)
{
    pthread_mutex_lock(&s_mgr_once);
    int rc = 0;
    if (!s_del_mgr) {
        PR_TRACE("Init Thread Del Mgr");
        thread_del_mgr *mgr = (thread_del_mgr *)pal_malloc(sizeof(*mgr));
        if (!mgr) {
            PR_ERR("malloc fail");
            rc = PAL_ERR_MALLOC;
        } else {
            memset(mgr, 0, sizeof(*mgr));
            rc = pal_mutex_create_init(&mgr->mutex);
            if (rc != 0) {
                PR_ERR("Create Mutex err");
                pal_free(mgr);
            } else {
                list_init(&mgr->del_list);
                list_init(&s_thread_list);
                // Published last, because other functions test this pointer without s_mgr_once and
                // then use the mutex and lists.
                s_del_mgr = mgr;
            }
        }
    }
    pthread_mutex_unlock(&s_mgr_once);
    return rc;
}

void release_port(PAL_PORT_THREAD_HANDLE port)
{
    if (SYS_PORT.thread_release)
        SYS_PORT.thread_release(port);
}

// Frees every finished thread on the delete list. The calling thread's own record, when finished,
// is freed last, after the mutex is released.
void del_list_sweep(void)
{
    if (!s_del_mgr)
        return;
    pal_thread_s *self_rec = nullptr;
    mgr_lock();
    pal_list_node *head = &s_del_mgr->del_list;
    // The next node is read before the loop body runs, since the body may free the record that
    // holds n.
    for (pal_list_node *n = head->next, *next = n->next; n != head; n = next, next = n->next) {
        pal_thread_s *rec = rec_of(n);
        PR_DEBUG("del list not empty...deleting %p, next %p", (void *)rec, (void *)next);
        // A thread in STOP is already on this list, but its body still uses the record; a later
        // sweep takes it.
        if (rec->state != THREAD_STATE_DELETE) {
            PR_DEBUG("Thread:%s is still running..", rec->name);
            continue;
        }
        // If the port cannot tell, the record counts as another thread's and is freed inside the
        // loop.
        bool is_self = false;
        if (SYS_PORT.thread_is_self && SYS_PORT.thread_is_self(rec->port, &is_self) != 0)
            is_self = false;
        PR_DEBUG("Final Free Thread:%s, is_self:%d", rec->name, is_self);
        list_del(n);
        if (is_self) {
            PR_DEBUG("delay to delete thread self");
            self_rec = rec;
        } else {
            PR_DEBUG("delete thread not self");
            // Copied out because the record is freed before the port handle is released.
            PAL_PORT_THREAD_HANDLE port = rec->port;
            pal_free(rec);
            PR_DEBUG("real delete thread:0x%p", (void *)rec);
            release_port(port);
        }
    }
    mgr_unlock();
    // Done without the mutex: if the port's release ends the calling thread, a mutex still held
    // would block all other users of the lists.
    if (self_rec) {
        PAL_PORT_THREAD_HANDLE port = self_rec->port;
        pal_free(self_rec);
        PR_DEBUG("finally delete thread self");
        release_port(port);
    }
}

uint32_t state_of(pal_thread_s *rec)
{
    mgr_lock();
    uint32_t s = rec->state;
    mgr_unlock();
    return s;
}

void thread_body(void *arg)
{
    pal_thread_s *rec = (pal_thread_s *)arg;
    del_list_sweep();
    if (SYS_PORT.thread_set_self_name)
        SYS_PORT.thread_set_self_name(rec->name);
    if (rec->enter) {
        PR_DEBUG("enter Thread:%s func call", rec->name);
        rec->enter();
    }
    PR_DEBUG("Thread:%s Exec Start. Set to Running Stat", rec->name);
    mgr_lock();
    // Cannot overwrite a stop request, because pal_thread_delete refuses a thread that is still
    // EMPTY.
    rec->state = THREAD_STATE_RUNNING;
    mgr_unlock();
    rec->entry(rec->arg);

    // The record stays until somebody requests the stop.
    pthread_mutex_lock(&s_stop_mu);
    // The state is checked with s_stop_mu held, and the broadcast needs that mutex too, so a stop
    // request arriving between the check and the wait is not missed.
    while (state_of(rec) != THREAD_STATE_STOP)
        pthread_cond_wait(&s_stop_cv, &s_stop_mu);
    pthread_mutex_unlock(&s_stop_mu);

    if (rec->exit) {
        PR_DEBUG("exit Thread:%s func call", rec->name);
        rec->exit();
    }
    PR_DEBUG("Thread:%s Exec Finish. Set to Del Stat", rec->name);
    mgr_lock();
    rec->state = THREAD_STATE_DELETE; // from here on the record may be freed by any sweep
    mgr_unlock();
    del_list_sweep();
}

} // namespace

int pal_thread_create_and_start(THREAD_HANDLE *thread, THREAD_ENTER_CB enter, THREAD_EXIT_CB exit,
                                THREAD_FUNC_T entry, void *arg, const THREAD_CFG_T *cfg)
{
    // Comes before the parameter check, so even a call rejected for a null argument may set up the
    // manager.
    if (!s_del_mgr) {
        int rc = del_mgr_init();
        if (rc != 0)
            return rc;
    }
    if (!thread || !entry || !cfg) {
        PR_ERR("Para null");
        return PAL_ERR_INVALID_PARM;
    }
    pal_thread_s *rec = (pal_thread_s *)pal_malloc(sizeof(*rec));
    if (!rec) {
        PR_ERR("Malloc err");
        return PAL_ERR_MALLOC;
    }
    memset(rec, 0, sizeof(*rec));
    rec->state = THREAD_STATE_EMPTY;
    rec->entry = entry;
    rec->arg = arg;
    rec->enter = enter;
    rec->exit = exit;
    // The memset above supplies the final zero: "gateway_main_loop" is stored as
    // "gateway_main_lo".
    if (cfg->name)
        strncpy(rec->name, cfg->name, sizeof(rec->name) - 1);
    rec->stack_size = cfg->stack_size;
    *thread = rec;

    mgr_lock();
    list_add_tail(&rec->link, &s_thread_list);
    mgr_unlock();

    // The handle and the list entry are set before this call because the new thread may run before
    // it returns; timer_thread, for one, looks up its own state through its handle.
    int rc = SYS_PORT.thread_create ? SYS_PORT.thread_create(&rec->port, rec->name, cfg->stack_size,
                                                             cfg->priority, thread_body, rec)
                                    : PAL_ERR_NOT_SUPPORTED;
    // Undoes the listing and clears the handle. The port's own code appears only in the log.
    if (rc != 0) {
        PR_ERR("Create Thrd Fail:%d", rc);
        mgr_lock();
        list_del(&rec->link);
        mgr_unlock();
        pal_free(rec);
        *thread = nullptr;
        return PAL_ERR_THRD_CREATE;
    }
    mgr_lock();
    s_total_stack += cfg->stack_size;
    uint32_t total = s_total_stack;
    mgr_unlock();
    // Reads cfg and not rec, which a stop request and a sweep may have freed by now.
    PR_INFO("thread_create name:%s,stackDepth:%d,totalstackDepth:%d,priority:%d", cfg->name ? cfg->name : "",
              (int)cfg->stack_size, (int)total, (int)cfg->priority);
    return 0;
}

int pal_thread_get_state(THREAD_HANDLE thread)
{
    if (!thread) {
        PR_ERR("Para null");
        return -1;
    }
    return (int)state_of(thread);
}

// Requests the stop and returns without waiting for the thread to end. The result is -1 while the
// state is EMPTY, so a caller has to retry once the body is running.
int pal_thread_delete(THREAD_HANDLE thread)
{
    if (!thread) {
        PR_ERR("Para null");
        return PAL_ERR_INVALID_PARM;
    }
    if (!s_del_mgr)
        return -1;
    PR_DEBUG("Del Thrd:%s", thread->name);
    mgr_lock();
    int rc = 0;
    if (thread->state == THREAD_STATE_EMPTY) {
        rc = -1; // its body has not started yet
    } else if (thread->state == THREAD_STATE_RUNNING) {
        list_del(&thread->link);
        thread->state = THREAD_STATE_STOP;
        list_add_tail(&thread->link, &s_del_mgr->del_list);
    }
    // A second request for a thread still stopping changes nothing; once the thread has finished,
    // its record may be freed at any moment, so only a caller who knows it still lives may repeat.
    mgr_unlock();
    // Taken only after the manager mutex is released, since the waiting body locks the two in the
    // opposite order.
    pthread_mutex_lock(&s_stop_mu);
    // All finished bodies share one condition, so each must wake and check its own state.
    pthread_cond_broadcast(&s_stop_cv);
    pthread_mutex_unlock(&s_stop_mu);
    return rc;
}

int pal_thread_is_self(THREAD_HANDLE thread, bool *is_self)
{
    if (!thread || !is_self)
        return PAL_ERR_INVALID_PARM;
    if (!SYS_PORT.thread_is_self)
        return PAL_ERR_NOT_SUPPORTED;
    bool self = false;
    int rc = SYS_PORT.thread_is_self(thread->port, &self);
    // The caller's variable is left untouched when the port reports an error.
    if (rc == 0)
        *is_self = self;
    return rc;
}

int pal_thread_diagnose(THREAD_HANDLE thread, int value)
{
    if (!thread)
        return PAL_ERR_INVALID_PARM;
    if (!SYS_PORT.thread_diagnose)
        return PAL_ERR_NOT_SUPPORTED;
    return SYS_PORT.thread_diagnose(thread->port, value);
}

// Lists threads without a stop request; holding the mutex keeps their records from being moved or
// freed during the walk.
void pal_thread_dump_stack(void)
{
    if (!s_del_mgr)
        return;
    mgr_lock();
    for (pal_list_node *n = s_thread_list.next; n != &s_thread_list; n = n->next) {
        pal_thread_s *rec = rec_of(n);
        uint32_t free_bytes = 0;
        int rc = SYS_PORT.thread_get_watermark ? SYS_PORT.thread_get_watermark(rec->port, &free_bytes)
                                               : PAL_ERR_NOT_SUPPORTED;
        // The first failing query ends the whole dump, so a port without the entry prints no
        // thread lines.
        if (rc != 0)
            break;
        PR_DEBUG("thread[%-16s] stack[%5d] free[%5d]", rec->name, (int)rec->stack_size, (int)free_bytes);
    }
    mgr_unlock();
}
