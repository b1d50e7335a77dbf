// Message module over "wq_highpri".
#include "com_mmod.h"

#include "os_init_lock.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"

#include <string.h>

namespace {

#define CMMOD_TABLE_STEP 5

// One posted message; begins like GW_UNI_MSG_S, which is what the callbacks see.
typedef struct {
    GW_UNI_MSG_S msg;
    bool copied; // data is a copy made by a "malloc" post
    uint32_t gen; // the registration of msg_id it was posted to
} CMMOD_MSG_S;

typedef struct {
    GW_MSG_HANDLER *table;
    uint16_t capacity;
    uint16_t registered;
    MUTEX_HANDLE mutex;
    WORKQUEUE_HANDLE queue;
    GW_MSG_HANDLER volatile running_cb;
    // Under the mutex: the id whose callback runs now and releasers waiting for it.
    uint16_t running_id;
    uint32_t running_waiters;
    SEM_HANDLE running_done;
} CMMOD_S;

CMMOD_S s_mod = {nullptr, 0, 0, nullptr, nullptr, nullptr, GW_MSG_ID_INVALID, 0, nullptr};
// Under the mutex: each id's registration count. A freed id is soon given out again, so a message
// posted to an earlier registration, already taken off the queue when its id was unregistered, must
// not reach the new callback with the old data.
uint32_t *s_gens = nullptr;
thread_local bool s_in_callback = false;

MUTEX_HANDLE init_lock()
{
    static MUTEX_HANDLE lock = os_init_lock_new();
    return lock;
}

bool started()
{
    return __atomic_load_n(&s_mod.queue, __ATOMIC_ACQUIRE) != nullptr;
}

void free_msg(CMMOD_MSG_S *m)
{
    if (m->copied) {
        pal_free(m->msg.data);
    }
    pal_free(m);
}

void msg_runner(void *data);

// A cancelled message is freed unrun.
void msg_drop(void *data)
{
    free_msg((CMMOD_MSG_S *)data);
}

void msg_runner(void *data)
{
    CMMOD_MSG_S *m = (CMMOD_MSG_S *)data;
    pal_mutex_lock(s_mod.mutex);
    GW_MSG_HANDLER cb = m->msg.msg_id < s_mod.capacity && s_gens[m->msg.msg_id] == m->gen
                            ? s_mod.table[m->msg.msg_id]
                            : nullptr;
    if (cb != nullptr) {
        s_mod.running_id = m->msg.msg_id;
    }
    pal_mutex_unlock(s_mod.mutex);
    if (cb == nullptr) {
        PR_NOTICE("msg_cb is null %d", m->msg.msg_id);
        free_msg(m); // nobody takes over a copy any more
        return;
    }
    s_mod.running_cb = cb;
    s_in_callback = true;
    cb(&m->msg);
    s_in_callback = false;
    s_mod.running_cb = nullptr;
    pal_mutex_lock(s_mod.mutex);
    s_mod.running_id = GW_MSG_ID_INVALID;
    uint32_t waiters = s_mod.running_waiters;
    s_mod.running_waiters = 0;
    pal_mutex_unlock(s_mod.mutex);
    while (waiters-- > 0) {
        kora_hal_semaphore_post(s_mod.running_done);
    }
    pal_free(m); // the data (or its copy) belongs to the callback
}

int cancel_item(WORKQ_ITEM_S *item, void *arg)
{
    uint16_t id = *(const uint16_t *)arg;
    if (item->cb == msg_runner && ((CMMOD_MSG_S *)item->data)->msg.msg_id == id) {
        item->cb = msg_drop;
        PR_DEBUG("cancel msgID:%d", id);
    }
    return 1;
}

int post(uint16_t msg_id, const void *data, uint32_t len, bool copy, bool head)
{
    if (!started()) {
        PR_NOTICE("cb is null %d", msg_id);
        return -2;
    }
    pal_mutex_lock(s_mod.mutex);
    bool known = msg_id < s_mod.capacity && s_mod.table[msg_id] != nullptr;
    uint32_t gen = known ? s_gens[msg_id] : 0;
    pal_mutex_unlock(s_mod.mutex);
    if (!known) {
        PR_NOTICE("cb is null %d", msg_id);
        return -2;
    }
    void *payload = (void *)data;
    if (copy) {
        payload = pal_malloc(len == 0 ? 1 : len);
        if (payload == nullptr) {
            PR_ERR("malloc failed");
            return -3;
        }
        if (data != nullptr && len > 0) {
            memcpy(payload, data, len);
        }
    }
    CMMOD_MSG_S *m = (CMMOD_MSG_S *)pal_malloc(sizeof(CMMOD_MSG_S));
    if (m == nullptr) {
        PR_ERR("malloc failed");
        if (copy) {
            pal_free(payload);
        }
        return -3;
    }
    m->msg.msg_id = msg_id;
    m->msg.data = payload;
    m->msg.len = len;
    m->copied = copy;
    m->gen = gen;
    int ret = head ? pal_workqueue_schedule_instant(s_mod.queue, msg_runner, m)
                   : pal_workqueue_schedule(s_mod.queue, msg_runner, m);
    if (ret != 0) {
        free_msg(m);
    }
    return ret;
}

void tm_msg_fire(TIMER_ID timer, void *arg)
{
    (void)timer;
    CMMOD_TM_MSG_S *tm = (CMMOD_TM_MSG_S *)arg;
    cmmod_post_msg(tm->msg_id, tm, 4);
}

void tm_msg_runner(GW_UNI_MSG_S *msg)
{
    CMMOD_TM_MSG_S *tm = (CMMOD_TM_MSG_S *)msg->data;
    if (tm == nullptr) {
        PR_ERR("param invalid");
        return;
    }
    pal_mutex_lock(s_mod.mutex);
    bool known = tm->msg_id < s_mod.capacity && s_mod.table[tm->msg_id] != nullptr;
    pal_mutex_unlock(s_mod.mutex);
    if (!known || tm->cb == nullptr) {
        PR_NOTICE("cb is null %d", tm->msg_id);
        return;
    }
    s_mod.running_cb = (GW_MSG_HANDLER)(void *)tm->cb;
    tm->cb(tm);
    s_mod.running_cb = nullptr;
}

} // namespace

int cmmod_init(void)
{
    if (started()) {
        return 0;
    }
    pal_mutex_lock(init_lock());
    int ret = 0;
    if (!started()) {
        s_mod.table = (GW_MSG_HANDLER *)pal_calloc(CMMOD_TABLE_STEP, sizeof(GW_MSG_HANDLER));
        s_gens = (uint32_t *)pal_calloc(CMMOD_TABLE_STEP, sizeof(uint32_t));
        ret = s_mod.table == nullptr || s_gens == nullptr ? -3 : pal_mutex_create_init(&s_mod.mutex);
        if (ret == 0) {
            ret = kora_hal_semaphore_create_init(&s_mod.running_done, 0, 0xFFFF);
        }
        if (ret == 0) {
            ret = pal_workq_init();
        }
        if (ret == 0) {
            s_mod.capacity = CMMOD_TABLE_STEP;
            __atomic_store_n(&s_mod.queue, pal_workq_get_handle(WORKQ_HIGHTPRI), __ATOMIC_RELEASE);
        } else {
            if (s_mod.running_done != nullptr) {
                pal_semaphore_release(s_mod.running_done);
                s_mod.running_done = nullptr;
            }
            if (s_mod.mutex != nullptr) {
                pal_mutex_release(s_mod.mutex);
                s_mod.mutex = nullptr;
            }
            pal_free(s_mod.table);
            s_mod.table = nullptr;
            pal_free(s_gens);
            s_gens = nullptr;
        }
    }
    pal_mutex_unlock(init_lock());
    return ret;
}

int cmmod_reg_msgcb(GW_MSG_HANDLER cb, uint16_t *msg_id)
{
    if (cb == nullptr || msg_id == nullptr) {
        return -2;
    }
    int ret = cmmod_init();
    if (ret != 0) {
        return ret;
    }
    pal_mutex_lock(s_mod.mutex);
    if (s_mod.registered >= s_mod.capacity) {
        uint16_t cap = (uint16_t)(s_mod.capacity + CMMOD_TABLE_STEP);
        GW_MSG_HANDLER *table = (GW_MSG_HANDLER *)pal_calloc(cap, sizeof(GW_MSG_HANDLER));
        uint32_t *gens = (uint32_t *)pal_calloc(cap, sizeof(uint32_t));
        if (table == nullptr || gens == nullptr) {
            PR_ERR("pal_calloc failed");
            pal_free(table);
            pal_free(gens);
            pal_mutex_unlock(s_mod.mutex);
            return -3;
        }
        memcpy(table, s_mod.table, s_mod.capacity * sizeof(GW_MSG_HANDLER));
        memcpy(gens, s_gens, s_mod.capacity * sizeof(uint32_t));
        pal_free(s_mod.table);
        pal_free(s_gens);
        s_mod.table = table;
        s_gens = gens;
        s_mod.capacity = cap;
    }
    uint16_t id = 0;
    while (s_mod.table[id] != nullptr) {
        id++;
    }
    s_mod.table[id] = cb;
    s_gens[id]++;
    s_mod.registered++;
    pal_mutex_unlock(s_mod.mutex);
    *msg_id = id;
    PR_DEBUG("reg msgID:%d", id);
    return 0;
}

int cmmod_unreg_msgcb(uint16_t msg_id)
{
    if (!started()) {
        return -2;
    }
    PR_DEBUG("unreg msgID:%d", msg_id);
    pal_mutex_lock(s_mod.mutex);
    if (msg_id >= s_mod.capacity) {
        pal_mutex_unlock(s_mod.mutex);
        return -2;
    }
    pal_workqueue_traverse(s_mod.queue, cancel_item, &msg_id);
    if (s_mod.table[msg_id] != nullptr) {
        s_mod.table[msg_id] = nullptr;
        s_mod.registered--;
    }
    pal_mutex_unlock(s_mod.mutex);
    return 0;
}

int cmmod_post_msg(uint16_t msg_id, void *data, uint32_t len)
{
    return post(msg_id, data, len, false, false);
}

int cmmod_post_msg_malloc(uint16_t msg_id, const void *data, uint32_t len)
{
    return post(msg_id, data, len, true, false);
}

int cmmod_post_instancy_msg(uint16_t msg_id, void *data, uint32_t len)
{
    return post(msg_id, data, len, false, true);
}

int cmmod_post_instancy_msg_malloc(uint16_t msg_id, const void *data, uint32_t len)
{
    return post(msg_id, data, len, true, true);
}

int cmmod_cr_tm_msg_hand(CMMOD_TM_CB cb, void *data, CMMOD_TM_MSG_S **tm_msg)
{
    if (cb == nullptr || tm_msg == nullptr) {
        return -2;
    }
    uint16_t id = GW_MSG_ID_INVALID;
    int ret = cmmod_reg_msgcb(tm_msg_runner, &id);
    if (ret != 0) {
        return ret;
    }
    CMMOD_TM_MSG_S *tm = (CMMOD_TM_MSG_S *)pal_calloc(1, sizeof(CMMOD_TM_MSG_S));
    if (tm == nullptr) {
        cmmod_unreg_msgcb(id);
        return -3;
    }
    tm->cb = cb;
    tm->msg_id = id;
    tm->data = data;
    ret = pal_sw_timer_create_wrapper(tm_msg_fire, tm, &tm->timer);
    if (ret != 0) {
        cmmod_unreg_msgcb(id);
        pal_free(tm);
        return ret;
    }
    *tm_msg = tm;
    PR_DEBUG("create msg:%p----cb:%p data:%p msgID:%d", (void *)tm, (void *)cb, data, id);
    return 0;
}

int cmmod_start_tm_msg(CMMOD_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type)
{
    return tm_msg == nullptr ? -2 : sys_start_timer(tm_msg->timer, ms, type);
}

int cmmod_stop_tm_msg(CMMOD_TM_MSG_S *tm_msg)
{
    return tm_msg == nullptr ? -2 : pal_sw_timer_stop(tm_msg->timer);
}

int cmmod_release_tm_msg(CMMOD_TM_MSG_S *tm_msg)
{
    if (tm_msg == nullptr || !started()) {
        return -2;
    }
    pal_mutex_lock(s_mod.mutex);
    bool known = tm_msg->msg_id < s_mod.capacity;
    pal_mutex_unlock(s_mod.mutex);
    if (!known) {
        return -2;
    }
    PR_DEBUG("release msg:%p----cb:%p data:%p msgID:%d", (void *)tm_msg, (void *)tm_msg->cb, tm_msg->data,
             tm_msg->msg_id);
    pal_sw_timer_delete(tm_msg->timer); // waits for a firing in flight
    cmmod_unreg_msgcb(tm_msg->msg_id);  // cancels the firings that wait
    pal_mutex_lock(s_mod.mutex);
    while (s_mod.running_id == tm_msg->msg_id && !s_in_callback) {
        s_mod.running_waiters++;
        pal_mutex_unlock(s_mod.mutex);
        kora_hal_semaphore_wait(s_mod.running_done, PAL_SEM_WAIT_FOREVER);
        pal_mutex_lock(s_mod.mutex);
    }
    pal_mutex_unlock(s_mod.mutex);
    pal_free(tm_msg);
    return 0;
}

int cmmod_dump(void)
{
    GW_MSG_HANDLER cb = s_mod.running_cb;
    if (cb != nullptr) {
        PR_NOTICE("last_cb %p", (void *)cb);
    }
    return pal_workqueue_get_num(s_mod.queue);
}
