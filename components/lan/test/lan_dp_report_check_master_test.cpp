// The DP-report check map refuses additions while it has not started, as it is in a build
// without the LAN gateway cluster.
#include "lan_dp_report_check_master.h"

#include <gtest/gtest.h>

TEST(LanDpReportCheckMaster, AdditionsAreRefusedBeforeTheStart)
{
    EXPECT_EQ(-2, lan_dp_report_add_subdev("gw0000000002", "sub0000000001"));
    EXPECT_EQ(-2, lan_dp_report_add_subdev(nullptr, "sub0000000001"));
    EXPECT_EQ(-2, lan_dp_report_add_subdev("gw0000000002", nullptr));
}
