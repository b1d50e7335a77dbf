// One-shot notifications over a software timer.
#include "async_notify.h"

#include "pal_log.h"

namespace {

// Claims the pending notification of the current registration: true exactly once per registration.
bool claim(NOTIFY_HANDLE hdl)
{
    pal_mutex_lock(hdl->lock);
    bool armed = hdl->armed != 0;
    hdl->armed = 0;
    pal_mutex_unlock(hdl->lock);
    return armed;
}

void notify_timeout(TIMER_ID timer, void *arg)
{
    (void)timer;
    NOTIFY_HANDLE hdl = (NOTIFY_HANDLE)arg;
    if (hdl->cb == nullptr) {
        PR_WARN("func null");
        return;
    }
    if (claim(hdl)) {
        hdl->cb(NOTIFY_TIMEOUT, hdl->user_data);
    }
}

int notify(NOTIFY_HANDLE hdl, int result)
{
    if (hdl == nullptr) {
        return -2;
    }
    int ret = pal_sw_timer_stop(hdl->timer);
    if (ret != 0) {
        PR_DEBUG("Stop tm err");
        return ret;
    }
    if (hdl->cb == nullptr) {
        PR_WARN("func null");
        return -1;
    }
    if (claim(hdl)) {
        hdl->cb(result, hdl->user_data);
    }
    return 0;
}

} // namespace

int create_notify_handle(NOTIFY_HANDLE *hdl)
{
    if (hdl == nullptr) {
        return -2;
    }
    NOTIFY_HANDLE h = (NOTIFY_HANDLE)pal_calloc(1, sizeof(NOTIFY_HANDLE_S));
    if (h == nullptr) {
        PR_DEBUG("Malloc err");
        return -3;
    }
    int ret = pal_mutex_create_init(&h->lock);
    if (ret != 0) {
        pal_free(h);
        return ret;
    }
    ret = pal_sw_timer_create(notify_timeout, h, &h->timer);
    if (ret != 0) {
        PR_DEBUG("Add tm err");
        pal_mutex_release(h->lock);
        pal_free(h);
        return ret;
    }
    *hdl = h;
    return 0;
}

int register_notify_handle(NOTIFY_HANDLE hdl, NOTIFY_CB cb, void *user_data, uint32_t timeout_ms)
{
    if (hdl == nullptr || cb == nullptr) {
        return -2;
    }
    pal_mutex_lock(hdl->lock);
    hdl->cb = cb;
    hdl->user_data = user_data;
    hdl->timeout_ms = timeout_ms;
    hdl->armed = 1;
    pal_mutex_unlock(hdl->lock);
    int ret = sys_start_timer(hdl->timer, timeout_ms, TIMER_ONCE);
    if (ret != 0) {
        PR_ERR("Start tm err");
    }
    return ret;
}

int notify_handle_finish(NOTIFY_HANDLE hdl)
{
    return notify(hdl, NOTIFY_FINISH);
}

int notify_handle_error(NOTIFY_HANDLE hdl)
{
    return notify(hdl, NOTIFY_ERROR);
}

int release_notify_handle(NOTIFY_HANDLE *hdl)
{
    if (hdl == nullptr || *hdl == nullptr) {
        return -2;
    }
    // The deletion waits for a time-out callback in flight, which still uses the handle.
    int ret = pal_sw_timer_delete((*hdl)->timer);
    if (ret != 0) {
        return ret;
    }
    pal_mutex_release((*hdl)->lock);
    pal_free(*hdl);
    *hdl = nullptr;
    return 0;
}
