// The Zigbee service in the installer's engineering mode: its operations handed to the engineering
// service.
#include "kora_zigbee_api.h"

#include "kora_engr_api.h"
#include "kora_engr_zigbee.h"
#include "kora_z3_core.h"
#include "pal_log.h"
#include "subdev_bind.h"
#include "subdev_engr.h"

#include <atomic>

namespace {

std::atomic<int> s_engr_zigbee{0};

bool channel_ok(int ch) { return ch >= 11 && ch <= 26; }

} // namespace

int kora_engr_zigbee_set_channel(int channel)
{
    PR_NOTICE("channel:%d", channel);
    if (!channel_ok(channel)) {
        PR_ERR("channel:%d error", channel);
        return -2;
    }
    // A new network: the devices of the old one cannot follow, so they are deleted first.
    int r = gw_subdev_del_all_local();
    if (r != 0)
        PR_ERR("gw_subdev_del_all_local err: %d", r);
    return kora_z3_create_network_chan(channel);
}

int kora_engr_zigbee_get_channel(void)
{
    uint8_t ch = 0;
    kora_z3_get_channel(&ch);
    if (!channel_ok(ch)) {
        PR_ERR("channel:%d error", ch);
        return -2;
    }
    return ch;
}

int kora_engr_zigbee_sce_panel_set(const char *dev_id, const void *sce, uint32_t num)
{
    PR_NOTICE("gw_sce_panel_cb handle");
    int r = gw_adapter_sce_panel_set(dev_id, sce, num, 0);
    if (r != 0)
        PR_ERR("gw_adapter_sce_panel_set err:%d", r);
    return r;
}

namespace {

// The engineering service calls its Zigbee table in its own forms; these hand each call to the
// Zigbee service's operation.
int engr_upgrade_by_id(const char *dev_id, int, int) { return kora_zigbee_upgrade_notify((void *)dev_id); }

// A device's image from the installer's tool: the Zigbee upgrade fetches it through the
// sub-device download, which engineering mode serves over the LAN. Its refusal is the tool's
// answer, so the code comes back (the cloud notice's form logs it and answers 0).
int engr_upgrade_by_rec(const char *dev_id, const ug_info *fw) { return kora_z3_dev_upgrade(dev_id, fw); }

int engr_get_channel(int *channel)
{
    if (!channel)
        return -2;
    int ch = kora_engr_zigbee_get_channel();
    if (ch < 0)
        return ch;
    *channel = ch;
    return 0;
}

int engr_sce_panel_set(const char *dev_id, const ENGR_SCE_BIND_S *binds, uint32_t num)
{
    return kora_engr_zigbee_sce_panel_set(dev_id, binds, num);
}

const ENGR_ZIG_CBS_S k_engr_zig_cbs = {engr_upgrade_by_id, engr_upgrade_by_rec, kora_engr_zigbee_set_channel,
                                       engr_get_channel, engr_sce_panel_set};

} // namespace

int kora_engr_zigbee_enable(void)
{
    // The scene panels' composite scenes stay with the Zigbee core; the engineering command that
    // binds them reaches them through this slot.
    kora_engineer_reg_composite_sce_cb(kora_engineer_composite_sce_set);
    if (!gw_mgr_get_engr_mode()) {
        PR_NOTICE("want to set kora zigbee, but this is not in engineer mode");
        return 0; // nothing to enable outside engineering mode
    }
    PR_NOTICE("set kora zigbee enable in engineer mode");
    if (kora_engineer_reg_zig_cb(&k_engr_zig_cbs) != 0)
        return -2;
    s_engr_zigbee = 1;
    return 0;
}

int kora_engr_zigbee_is_enabled(void) { return s_engr_zigbee; }
