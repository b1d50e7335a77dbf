// The Zigbee service's engineering start outside engineering mode: nothing is enabled and the
// answer is 0.
#include "kora_engr_api.h"
#include "subdev_engr.h"

#include <gtest/gtest.h>

TEST(EngrZigbee, EnabledOnlyInEngineeringModeAndZeroOutsideIt)
{
    ASSERT_EQ(0, gw_mgr_get_engr_mode());
    EXPECT_EQ(0, kora_engr_zigbee_enable());
    EXPECT_EQ(0, kora_engr_zigbee_is_enabled());
}
