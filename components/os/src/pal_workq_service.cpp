// The system work queues "wq_system" and "wq_highpri".
#include "pal_workq_service.h"

#include "os_init_lock.h"
#include "pal_log.h"
#include "pal_system.h"

#include <atomic>

namespace {

std::atomic<WORKQUEUE_HANDLE> s_queues[WORKQ_MAX];

MUTEX_HANDLE init_lock()
{
    static MUTEX_HANDLE lock = os_init_lock_new();
    return lock;
}

} // namespace

int pal_workq_init(void)
{
    if (s_queues[WORKQ_SYSTEM].load() != nullptr) {
        return 0;
    }
    pal_mutex_lock(init_lock());
    int ret = 0;
    if (s_queues[WORKQ_SYSTEM].load() == nullptr) {
        static const THREAD_CFG_T system_cfg = {5120, 3, "wq_system"};
        static const THREAD_CFG_T highpri_cfg = {4096, 4, "wq_highpri"};
        WORKQUEUE_HANDLE system = nullptr, highpri = nullptr;
        ret = pal_workqueue_create(WORKQ_SYSTEM_DEPTH, &system_cfg, &system);
        if (ret == 0) {
            ret = pal_workqueue_create(WORKQ_HIGHPRI_DEPTH, &highpri_cfg, &highpri);
        }
        if (ret != 0) {
            PR_ERR("ret:%d", ret);
            if (system != nullptr) {
                pal_workqueue_release(system);
            }
        } else {
            s_queues[WORKQ_HIGHTPRI] = highpri;
            s_queues[WORKQ_SYSTEM] = system; // published last: it marks the service as started
        }
    }
    pal_mutex_unlock(init_lock());
    return ret;
}

WORKQUEUE_HANDLE pal_workq_get_handle(int id)
{
    return (id < 0 || id >= WORKQ_MAX) ? nullptr : s_queues[id].load();
}

int pal_workq_schedule(int id, WORKQ_FUNC cb, void *data)
{
    int ret = pal_workqueue_schedule(pal_workq_get_handle(id), cb, data);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
    }
    return ret;
}

int pal_workq_schedule_instant(int id, WORKQ_FUNC cb, void *data)
{
    int ret = pal_workqueue_schedule_instant(pal_workq_get_handle(id), cb, data);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
    }
    return ret;
}

int pal_workq_cancel(int id, WORKQ_FUNC cb, void *data)
{
    return pal_workqueue_cancel(pal_workq_get_handle(id), cb, data);
}

int pal_workq_get_num(int id)
{
    return pal_workqueue_get_num(pal_workq_get_handle(id));
}

namespace {

int dump_item(WORKQ_ITEM_S *item, void *arg)
{
    (void)arg;
    PR_NOTICE("cb:%p", (void *)item->cb);
    return 1;
}

} // namespace

void pal_workq_dump(int id)
{
    WORKQUEUE_HANDLE q = pal_workq_get_handle(id);
    PR_NOTICE("---------workq-%d dump begin---------", id);
    pal_workqueue_traverse(q, dump_item, nullptr);
    pal_thread_diagnose(pal_workqueue_get_thread(q), 0);
    PR_NOTICE("---------workq-%d dump end---------", id);
}

int pal_workq_init_delayed(int id, WORKQ_FUNC cb, void *data, DELAYED_WORK_HANDLE *work)
{
    return pal_workqueue_init_delayed(pal_workq_get_handle(id), cb, data, work);
}

int pal_workq_start_delayed(DELAYED_WORK_HANDLE work, uint32_t ms, uint32_t type)
{
    int ret = pal_workqueue_start_delayed(work, ms, type);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
    }
    return ret;
}

int pal_workq_stop_delayed(DELAYED_WORK_HANDLE work)
{
    return pal_workqueue_stop_delayed(work);
}

int pal_workq_cancel_delayed(DELAYED_WORK_HANDLE work)
{
    return pal_workqueue_cancel_delayed(work);
}
