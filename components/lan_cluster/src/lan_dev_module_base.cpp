// Cluster module base: the shared pool thread and the enable flag.
#include "lan_dev_module_base.h"

#include "pal_log.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex s_mu;
GW_THREAD_POOL_HDL_S *s_thread = nullptr;
GW_THREAD_POOL_TEMP_HDL_S *s_temp = nullptr;
std::atomic<int> s_enable{0};
const GW_THREAD_POOL_REQ_S kReq = {"lan_dev"};
} // namespace

int lan_dev_module_base_init(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_thread)
        return 0;
    int rc = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &kReq, &s_thread);
    if (rc != 0) {
        PR_ERR("gw_thread_pool_get fail:%d", rc);
        s_thread = nullptr;
        return rc;
    }
    rc = gw_thread_pool_temp_get(&s_temp);
    if (rc != 0) {
        PR_ERR("gw_thread_pool_temp_get fail");
        s_thread = nullptr;
        s_temp = nullptr;
        return rc;
    }
    s_enable = 1;
    return 0;
}

GW_THREAD_POOL_HDL_S *lan_dev_module_get_thread(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    return s_thread;
}

int lan_dev_module_temp_run(GW_THREAD_TEMP_CB cb, void *arg)
{
    GW_THREAD_POOL_TEMP_HDL_S *t;
    {
        std::lock_guard<std::mutex> l(s_mu);
        t = s_temp;
    }
    if (!t || !cb)
        return -2;
    return gw_thread_pool_temp_add(t, cb, arg);
}

int lan_dev_base_get_enable(void)
{
    return s_enable.load();
}

void lan_dev_base_set_enable(int flag)
{
    if (s_enable.exchange(flag) != flag)
        PR_INFO("lan_dev_base_set_enable %d", flag);
}
