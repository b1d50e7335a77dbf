// Event bus.
//
// Lock order: an event's mutex may be held while the bus mutex is taken (a subscriber publishing
// another event), never the reverse.
#include "base_event.h"

#include <string.h>

#include <atomic>

#include "kora_base_utilities.h"
#include "os_init_lock.h"
#include "qx_event_hook.h"
#include "pal_log.h"
#include "pal_system.h"

struct base_event {
    MUTEX_HANDLE mutex;
    char name[EVENT_NAME_MAX_LEN + 1];
    QX_LIST_HEAD node; // the bus's event list
    QX_LIST_HEAD subs;
    EVENT_SUBSCRIBE_CB running;
};

namespace {

struct event_bus {
    std::atomic<int> started;
    MUTEX_HANDLE mutex;
    int count;
    QX_LIST_HEAD events;
    QX_LIST_HEAD pending;
};

event_bus s_bus;

MUTEX_HANDLE init_lock() {
    static MUTEX_HANDLE lock = os_init_lock_new();
    return lock;
}

BASE_EVENT_S *event_find_locked(const char *name) {
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &s_bus.events) {
        BASE_EVENT_S *e = qx_list_entry(p, BASE_EVENT_S, node);
        if (strcmp(e->name, name) == 0) return e;
    }
    return nullptr;
}

void sub_insert(BASE_EVENT_S *e, EVENT_SUBSCRIBE_S *s) {
    if (s->type == SUBSCRIBE_TYPE_EMERGENCY)
        qx_list_add(&s->node, &e->subs);
    else
        qx_list_add_tail(&s->node, &e->subs);
}

// Called with the bus mutex held and the name checked.
BASE_EVENT_S *event_create_locked(const char *name) {
    BASE_EVENT_S *e = (BASE_EVENT_S *)pal_calloc(1, sizeof(*e));
    if (!e) {
        PR_ERR("%s null", "event");
        return nullptr;
    }
    strncpy(e->name, name, EVENT_NAME_MAX_LEN);
    qx_list_init(&e->subs);
    if (pal_mutex_create_init(&e->mutex) != 0) {
        pal_free(e);
        PR_ERR("%s null", "event");
        return nullptr;
    }
    QX_LIST_HEAD *p, *n;
    qx_list_for_each_safe(p, n, &s_bus.pending) {
        EVENT_SUBSCRIBE_S *s = qx_list_entry(p, EVENT_SUBSCRIBE_S, node);
        if (strcmp(s->name, name) == 0) {
            qx_list_del(&s->node);
            sub_insert(e, s);
        }
    }
    qx_list_add_tail(&e->node, &s_bus.events);
    s_bus.count++;
    return e;
}

int event_dispatch(BASE_EVENT_S *e, void *data) {
    int ret = 0;
    QX_LIST_HEAD *p, *n;
    qx_list_for_each_safe(p, n, &e->subs) {
        EVENT_SUBSCRIBE_S *s = qx_list_entry(p, EVENT_SUBSCRIBE_S, node);
        if (s->cb) {
            e->running = s->cb;
            ret = s->cb(data);
            if (ret != 0) PR_ERR("ret:%d", ret);
            e->running = nullptr;
        }
        if (s->type == SUBSCRIBE_TYPE_ONETIME) {
            qx_list_del(&s->node);
            pal_free(s);
        }
    }
    return ret;
}

EVENT_SUBSCRIBE_S *sub_find(QX_LIST_HEAD *list, const EVENT_SUBSCRIBE_S *key, bool match_name) {
    QX_LIST_HEAD *p;
    qx_list_for_each(p, list) {
        EVENT_SUBSCRIBE_S *s = qx_list_entry(p, EVENT_SUBSCRIBE_S, node);
        if (s->cb == key->cb && strcmp(s->desc, key->desc) == 0 && (!match_name || strcmp(s->name, key->name) == 0))
            return s;
    }
    return nullptr;
}

EVENT_SUBSCRIBE_S *sub_dup(const EVENT_SUBSCRIBE_S *rec) {
    EVENT_SUBSCRIBE_S *s = (EVENT_SUBSCRIBE_S *)pal_malloc(sizeof(*s));
    if (!s) {
        PR_ERR("%s null", "new_entry");
        return nullptr;
    }
    *s = *rec;
    qx_list_init(&s->node);
    return s;
}

int check_args(const char *name, const char *desc) {
    if (!qx_event_desc_valid(desc)) return OPRT_BASE_EVENT_INVALID_EVENT_DESC;
    if (!qx_event_name_valid(name)) return OPRT_BASE_EVENT_INVALID_EVENT_NAME;
    return 0;
}

void make_record(EVENT_SUBSCRIBE_S *rec, const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb, uint8_t type) {
    memset(rec, 0, sizeof(*rec));
    strncpy(rec->name, name, EVENT_NAME_MAX_LEN);
    strncpy(rec->desc, desc, EVENT_DESC_MAX_LEN);
    rec->type = type;
    rec->cb = cb;
}

} // namespace

int qx_event_init(void) {
    if (s_bus.started) return 0;
    // The first publish or subscribe may come from several threads at once: the bus starts once.
    MUTEX_HANDLE lock = init_lock();
    pal_mutex_lock(lock);
    if (s_bus.started) {
        pal_mutex_unlock(lock);
        return 0;
    }
    qx_event_init_hook();
    kora_base_utilities_init();
    qx_list_init(&s_bus.events);
    qx_list_init(&s_bus.pending);
    if (pal_mutex_create_init(&s_bus.mutex) != 0) {
        pal_mutex_unlock(lock);
        return -1;
    }
    s_bus.count = 0;
    pal_mutex_lock(s_bus.mutex);
    event_create_locked(EVENT_DEV_REBOOT_REQ);
    event_create_locked(EVENT_DEV_REBOOT_ACK);
    pal_mutex_unlock(s_bus.mutex);
    s_bus.started = 1;
    pal_mutex_unlock(lock);
    return 0;
}

int qx_publish_event(const char *name, void *data) {
    qx_event_init();
    if (!qx_event_name_valid(name)) return OPRT_BASE_EVENT_INVALID_EVENT_NAME;
    pal_mutex_lock(s_bus.mutex);
    BASE_EVENT_S *e = event_find_locked(name);
    if (!e) e = event_create_locked(name);
    pal_mutex_unlock(s_bus.mutex);
    if (!e) {
        PR_ERR("%s null", "event");
        return -3;
    }
    pal_mutex_lock(e->mutex);
    int ret = event_dispatch(e, data);
    pal_mutex_unlock(e->mutex);
    if (ret != 0) PR_ERR("ret:%d", ret);
    return ret;
}

int qx_subscribe_event(const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb, uint8_t type) {
    qx_event_init();
    int ret = check_args(name, desc);
    if (ret != 0) return ret;
    EVENT_SUBSCRIBE_S rec;
    make_record(&rec, name, desc, cb, type);

    pal_mutex_lock(s_bus.mutex);
    BASE_EVENT_S *e = event_find_locked(name);
    if (!e) {
        if (!sub_find(&s_bus.pending, &rec, true)) {
            EVENT_SUBSCRIBE_S *s = sub_dup(&rec);
            if (s)
                qx_list_add_tail(&s->node, &s_bus.pending);
            else
                ret = -3;
        }
        pal_mutex_unlock(s_bus.mutex);
    } else {
        pal_mutex_unlock(s_bus.mutex);
        pal_mutex_lock(e->mutex);
        if (!sub_find(&e->subs, &rec, false)) {
            EVENT_SUBSCRIBE_S *s = sub_dup(&rec);
            if (s)
                sub_insert(e, s);
            else
                ret = -3;
        }
        pal_mutex_unlock(e->mutex);
    }
    if (ret != 0) PR_ERR("ret:%d", ret);
    return ret;
}

int qx_unsubscribe_event(const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb) {
    qx_event_init();
    int ret = check_args(name, desc);
    if (ret != 0) return ret;
    EVENT_SUBSCRIBE_S rec;
    make_record(&rec, name, desc, cb, SUBSCRIBE_TYPE_NORMAL);

    pal_mutex_lock(s_bus.mutex);
    BASE_EVENT_S *e = event_find_locked(name);
    if (!e) {
        EVENT_SUBSCRIBE_S *s = sub_find(&s_bus.pending, &rec, true);
        if (s) {
            qx_list_del(&s->node);
            pal_free(s);
        }
        pal_mutex_unlock(s_bus.mutex);
        return 0;
    }
    pal_mutex_unlock(s_bus.mutex);
    pal_mutex_lock(e->mutex);
    EVENT_SUBSCRIBE_S *s = sub_find(&e->subs, &rec, false);
    if (s) {
        qx_list_del(&s->node);
        pal_free(s);
    }
    pal_mutex_unlock(e->mutex);
    return 0;
}

int qx_event_dump(void) {
    qx_event_init();
    pal_mutex_lock(s_bus.mutex);
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &s_bus.events) {
        BASE_EVENT_S *e = qx_list_entry(p, BASE_EVENT_S, node);
        if (e->running) PR_NOTICE("last_cb %p", (void *)e->running);
    }
    pal_mutex_unlock(s_bus.mutex);
    return 0;
}

int qx_event_count(void) {
    qx_event_init();
    pal_mutex_lock(s_bus.mutex);
    int n = s_bus.count;
    pal_mutex_unlock(s_bus.mutex);
    return n;
}
