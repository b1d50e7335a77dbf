// The engineering Zigbee service switch: only the gateway in engineering mode enables it, and then
// registers the gateway layer's built-in Zigbee table with the engineering API.
#include "subdev_engr.h"

#include "gw_mgr.h"
#include "kora_engr_api.h"
#include "kora_gw_base_event.h"
#include "pal_log.h"

#include <atomic>

namespace {

std::atomic<int> s_engr_zigbee{0};
std::atomic<int> s_channel{0};

int zig_upgrade_by_id(const char *dev_id, int, int)
{
    if (!dev_id)
        return -2;
    return gw_event_publish(GW_EVT_CTL_UPGRADE, (void *)dev_id);
}

int zig_upgrade_by_rec(const void *rec)
{
    return rec ? gw_event_publish(GW_EVT_CTL_UPGRADE, (void *)rec) : -2;
}

int zig_set_channel(int channel)
{
    if (channel < 11 || channel > 26) {
        PR_ERR("channel:%d error", channel);
        return -2;
    }
    s_channel = channel;
    return 0;
}

int zig_get_channel(int *channel)
{
    if (!channel)
        return -2;
    *channel = s_channel;
    return 0;
}

int zig_set_scene_panel(const char *data)
{
    return data ? 0 : -2;
}

const ENGR_ZIG_CBS_S k_zig_cbs = {zig_upgrade_by_id, zig_upgrade_by_rec, zig_set_channel, zig_get_channel,
                                  zig_set_scene_panel};

} // namespace

int kora_engr_zigbee_enable(void)
{
    if (!gw_mgr_get_engr_mode()) {
        PR_DEBUG("not in engineering mode");
        return 0; // nothing to enable outside engineering mode
    }
    s_engr_zigbee = 1;
    return kora_engineer_reg_zig_cb(&k_zig_cbs);
}

int kora_engr_zigbee_is_enabled(void)
{
    return s_engr_zigbee;
}
