/*
 * Schedules callbacks on the system work queue, keeping its handle in an atomic.
 */
#include "pal_heart_workq.h"

#include "pal_workq_service.h"

#include <atomic>

namespace {

std::atomic<WORKQUEUE_HANDLE> s_heart_queue{nullptr};

} // namespace

int pal_heart_workq_init(void)
{
    int ret = pal_workq_init();
    if (ret == 0) {
        s_heart_queue.store(pal_workq_get_handle(WORKQ_SYSTEM));
    }
    return ret;
}

int pal_heart_workq_add(WORKQ_FUNC cb, void *data)
{
    WORKQUEUE_HANDLE q = s_heart_queue.load();
    // Covers an add before init; a null lookup leaves the cache null, so the next add looks again.
    if (q == nullptr) {
        q = pal_workq_get_handle(WORKQ_SYSTEM);
        s_heart_queue.store(q);
    }
    return pal_workqueue_schedule(q, cb, data);
}
