#include <mutex>
#include <string.h>

#include "ble_master_cbs.h"

static std::mutex s_lock;
static ble_master_cbs s_cbs;

void ble_master_cbs_install(const ble_master_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_lock);
    if (cbs)
        s_cbs = *cbs;
    else
        memset(&s_cbs, 0, sizeof(s_cbs));
}

ble_master_cbs ble_master_cbs_get(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_cbs;
}
