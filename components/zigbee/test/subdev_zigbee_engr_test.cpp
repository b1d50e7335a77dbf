// The Zigbee service in engineering mode: its five operations reach the engineering service in
// order, and a channel change forms a new network only after every sub-device was deleted.
#include "subdev_test_util.h"

#include "subdev_local_fixture.h"

#include "kora_engr_api.h"
#include "kora_z3_core.h"
#include "kora_zigbee_api.h"
#include "subdev_engr.h"
#include "subdev_sdk_api.h"

using namespace sdt;

namespace {

TEST(ZigbeeEngr, OperationsAreRegisteredInEngineeringMode)
{
    kora_hal_log_init();
    ENGR_ZIG_CBS_S ops = {};
    ASSERT_EQ(-4, kora_engineer_get_kora_zig_cbs(&ops));
    ASSERT_EQ(0, gw_mgr_set_engr_mode());
    ASSERT_EQ(0, kora_engr_zigbee_enable());
    EXPECT_EQ(1, kora_engr_zigbee_is_enabled());
    ASSERT_EQ(0, kora_engineer_get_kora_zig_cbs(&ops));
    EXPECT_EQ(&kora_engr_zigbee_set_channel, ops.set_channel);
    ASSERT_TRUE(ops.upgrade_by_id && ops.upgrade_by_rec && ops.get_channel && ops.set_scene_panel);
    EXPECT_EQ(0, ops.set_channel(20));
    int ch = 0;
    EXPECT_EQ(0, ops.get_channel(&ch));
    EXPECT_EQ(20, ch);
    EXPECT_EQ(-2, ops.get_channel(nullptr));
}

TEST(ZigbeeEngr, ChannelChangeDeletesTheDevicesAndFormsANewNetwork)
{
    kora_hal_log_init();
    ASSERT_TRUE(fx::subdev_add_local(3, "00124b00e0000001"));
    ASSERT_TRUE(fx::subdev_add_local(3, "00124b00e0000002"));
    for (int bad : {0, 10, 27}) {
        EXPECT_EQ(-2, kora_engr_zigbee_set_channel(bad)) << bad;
        EXPECT_NE(nullptr, kora_iot_get_dev_if("00124b00e0000001")) << bad; // nothing deleted
    }
    ASSERT_EQ(0, kora_engr_zigbee_set_channel(25));
    EXPECT_EQ(nullptr, kora_iot_get_dev_if("00124b00e0000001"));
    EXPECT_EQ(nullptr, kora_iot_get_dev_if("00124b00e0000002"));
    uint8_t ch = 0;
    EXPECT_EQ(0, kora_z3_get_channel(&ch));
    EXPECT_EQ(25, ch);
    EXPECT_EQ(1, kora_zigbee_get_nw_info()->net_up);
    EXPECT_EQ(25, kora_engr_zigbee_get_channel());
    ASSERT_EQ(0, kora_engr_zigbee_set_channel(11));
    EXPECT_EQ(11, kora_engr_zigbee_get_channel());
}

TEST(ZigbeeEngr, ScenePanelSettingGoesToTheZigbeeCore)
{
    kora_hal_log_init();
    // The panel's awaited Add Scene per button is the Zigbee core's (its own tests); here the
    // request reaches it: an unknown panel is refused, a known one with no buttons is done.
    ENGR_SCE_BIND_S sce[2] = {};
    EXPECT_EQ(-1, kora_engr_zigbee_sce_panel_set("00124b00e0000003", sce, 2));
    ASSERT_TRUE(fx::subdev_add_local(3, "00124b00e0000003"));
    EXPECT_EQ(0, kora_engr_zigbee_sce_panel_set("00124b00e0000003", sce, 0));
    EXPECT_EQ(-1, kora_engr_zigbee_sce_panel_set(nullptr, sce, 2));
}

} // namespace
