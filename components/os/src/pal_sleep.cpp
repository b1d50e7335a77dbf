// CPU low power: allowed once by the set-up, then counted disables.
#include "pal_sleep.h"
#include "pal_wifi_priv.h"

#include <atomic>

#include "pal_log.h"
#include "pal_system.h"

namespace {

// Stays 0 until the set-up runs with a nonzero mode; until then enable and disable both return -1
// and count nothing.
std::atomic<int> s_allowed{0};
std::atomic<int> s_setup_cnt{0};
uint32_t s_disable_cnt = 0; // guarded by the module mutex

int module_mutex(MUTEX_HANDLE *out)
{
    // The initialiser runs once, so a failed creation is remembered and later calls get the error
    // too.
    static MUTEX_HANDLE m = [] {
        MUTEX_HANDLE h = nullptr;
        return pal_mutex_create_init(&h) == 0 ? h : nullptr;
    }();
    if (m == nullptr) {
        PR_ERR("create mutex fail");
        return PAL_ERR_MUTEX_INIT;
    }
    *out = m;
    return 0;
}

} // namespace

void pal_cpu_lp_mode_setup(int mode)
{
    // fetch_add returns the old count, so only the first caller sees 0 and goes on; the mode of
    // later calls is ignored.
    int cnt = s_setup_cnt.fetch_add(1);
    PR_DEBUG("cpu_set_lp_mode_cnt:%d", cnt);
    if (cnt > 0)
        return;
    if (mode != 0)
        pal_cpu_set_lp_mode(true, 0);
    PR_DEBUG("set cpu lp mode:%d", mode);
    s_allowed = mode;
}

int pal_cpu_get_lp_mode(void)
{
    return s_allowed.load();
}

int cpu_lp_enable(void)
{
    if (!s_allowed.load()) {
        PR_DEBUG("can not enable, lowpower disabled");
        return -1;
    }
    MUTEX_HANDLE m;
    int ret = module_mutex(&m);
    if (ret != 0)
        return ret;
    pal_mutex_lock(m);
    // Takes back one disable, stopping at 0 so the unsigned count cannot wrap. After two disables,
    // the first enable leaves 1 and only the second turns low power on.
    if (s_disable_cnt > 0)
        s_disable_cnt--;
    PR_DEBUG("<pal_cpu_lp> disable_cnt:%u", s_disable_cnt);
    if (s_disable_cnt == 0)
        ret = pal_cpu_set_lp_mode(true, 0);
    pal_mutex_unlock(m);
    if (ret != 0)
        PR_ERR("cpu_lp_enable: set cpu lp mode fail(%d)", ret);
    return ret;
}

int kora_cpu_lp_disable(void)
{
    if (!s_allowed.load()) {
        PR_DEBUG("need not disable, cpu has been disabled");
        return -1;
    }
    MUTEX_HANDLE m;
    int ret = module_mutex(&m);
    if (ret != 0)
        return ret;
    pal_mutex_lock(m);
    // Only the step from 0 to 1 switches low power off; nested disables just raise the count.
    if (s_disable_cnt++ == 0)
        ret = pal_cpu_set_lp_mode(false, 0);
    PR_DEBUG("<pal_cpu_lp>  disable_cnt:%u", s_disable_cnt);
    pal_mutex_unlock(m);
    if (ret != 0)
        PR_ERR("kora_cpu_lp_disable: set cpu lp mode fail(%d)", ret);
    return ret;
}

uint32_t pal_cpu_lp_disable_cnt(void)
{
    MUTEX_HANDLE m;
    // A result of 0 can also mean that the mutex could not be made.
    if (module_mutex(&m) != 0)
        return 0;
    pal_mutex_lock(m);
    uint32_t n = s_disable_cnt;
    pal_mutex_unlock(m);
    return n;
}
