// Gateway manager state read by other modules.
#include "gw_mgr.h"

#include <atomic>

namespace {

// Engineering (installer) mode; set by the gateway manager's engineering service.
std::atomic<int> s_engr_mode{0};

} // namespace

int gw_mgr_get_engr_mode(void)
{
    return s_engr_mode.load();
}

int gw_mgr_pre_init(void)
{
    // The manager's conversions, subscriptions and base services join as their modules land.
    return 0;
}
