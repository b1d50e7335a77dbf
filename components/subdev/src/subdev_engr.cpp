// The engineering Zigbee service switch: only the gateway in engineering mode enables it.
#include "subdev_engr.h"

#include "gw_mgr.h"
#include "pal_log.h"

#include <atomic>

namespace {
std::atomic<int> s_engr_zigbee{0};
}

int kora_engr_zigbee_enable(void)
{
    if (!gw_mgr_get_engr_mode()) {
        PR_DEBUG("not in engineering mode");
        return 0; // nothing to enable outside engineering mode
    }
    s_engr_zigbee = 1;
    return 0;
}

int kora_engr_zigbee_is_enabled(void)
{
    return s_engr_zigbee;
}
