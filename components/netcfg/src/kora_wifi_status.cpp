// Wi-Fi status module.
#include "kora_wifi_status.h"

#include "pal_log.h"

#include <mutex>

namespace {

std::mutex s_mu;
WIFI_NW_STAT_CB s_cb = nullptr;
WIFI_NW_STAT_CB s_notify_cb = nullptr;
bool s_known = false;
uint8_t s_status = 0;

} // namespace

int kora_wifi_status_cb_register(WIFI_NW_STAT_CB cb, WIFI_NW_STAT_CB notify_cb)
{
    bool report = false;
    uint8_t st = 0;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (notify_cb)
            s_notify_cb = notify_cb;
        if (cb) {
            s_cb = cb;
            report = s_known;
            st = s_status;
        }
    }
    // Called outside the lock: the callback may ask for the status again.
    if (report) {
        PR_DEBUG("report wifi netstat[%d] to callback  -->>", st);
        cb(st);
    }
    return 0;
}

void kora_wifi_status_set(uint8_t status)
{
    WIFI_NW_STAT_CB cb, notify_cb;
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_known = true;
        s_status = status;
        cb = s_cb;
        notify_cb = s_notify_cb;
    }
    if (cb)
        cb(status);
    if (notify_cb)
        notify_cb(status);
}

int kora_wifi_status_get(uint8_t *status)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_known)
        return 0;
    if (status)
        *status = s_status;
    return 1;
}

void kora_wifi_status_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_cb = nullptr;
    s_notify_cb = nullptr;
    s_known = false;
    s_status = 0;
}
