/*
 * Keeps one process-wide table of mutex operations and forwards create, lock, unlock and release
 * to it. The init call installs a private copy of the caller's table by swapping an atomic
 * pointer. The four wrappers load that pointer, call the matching entry and pass its result on.
 * They return -1 while no table is installed or the entry is null.
 */
#include "kora_matter_mutex.h"

#include "pal_log.h"

#include <atomic>

// Set during the engine start, before any other engine operation runs.
static std::atomic<matter_mutex_intf *> s_intf{nullptr};

int matter_mutex_intf_init(const matter_mutex_intf *intf)
{
    matter_mutex_intf *copy = (matter_mutex_intf *)pal_malloc(sizeof(*copy));
    if (copy == nullptr) {
        PR_ERR("Malloc fail");
        return -1;
    }
    // A null intf installs a table of null entries, so the wrappers answer -1 until a later init.
    if (intf != nullptr) {
        *copy = *intf;
    } else {
        *copy = matter_mutex_intf{};
    }
    // exchange hands back the table of an earlier init, so a repeated init does not leak it.
    pal_free(s_intf.exchange(copy));
    return 0;
}

int matter_mutex_create(MUTEX_HANDLE *mutex)
{
    matter_mutex_intf *t = s_intf.load();
    if (t == nullptr || t->create == nullptr) {
        return -1;
    }
    return t->create(mutex);
}

int matter_mutex_lock(MUTEX_HANDLE mutex)
{
    matter_mutex_intf *t = s_intf.load();
    if (t == nullptr || t->lock == nullptr) {
        return -1;
    }
    return t->lock(mutex);
}

int matter_mutex_unlock(MUTEX_HANDLE mutex)
{
    matter_mutex_intf *t = s_intf.load();
    if (t == nullptr || t->unlock == nullptr) {
        return -1;
    }
    return t->unlock(mutex);
}

int matter_mutex_release(MUTEX_HANDLE mutex)
{
    matter_mutex_intf *t = s_intf.load();
    if (t == nullptr || t->release == nullptr) {
        return -1;
    }
    return t->release(mutex);
}
