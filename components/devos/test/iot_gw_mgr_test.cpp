// The gateway manager's entries before the gateway manager filled them: the pre-init answers 0 and
// the entity table is installed as the application gave it, its upgrade checks unchanged.
#include "kora_iot_gw_mgr.h"

#include <gtest/gtest.h>

namespace {

int app_gw_check(const void *) { return 7; }
int app_dev_check(const char *, const void *) { return 8; }

TEST(IotGwMgr, EmptyTableLeavesTheEntityTableAsGiven)
{
    EXPECT_EQ(kora_iot_gw_mgr_pre_init(), 0);
    GW_ENTITY_CBS_S cbs = {};
    cbs.gw_ug_ext_cb = app_gw_check;
    cbs.dev_ug_ext_cb = app_dev_check;
    kora_iot_gw_mgr_entity_init(&cbs);
    EXPECT_EQ(get_gw_cntl()->cbs.gw_ug_ext_cb, &app_gw_check);
    EXPECT_EQ(get_gw_cntl()->cbs.dev_ug_ext_cb, &app_dev_check);
    kora_iot_gw_mgr_entity_init(nullptr); // nothing
    EXPECT_EQ(get_gw_cntl()->cbs.gw_ug_ext_cb, &app_gw_check);
}

} // namespace
