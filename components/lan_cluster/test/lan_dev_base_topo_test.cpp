// The topology's queries before any gateway has been heard or saved: what the scene engine and the
// LAN control rely on when no cluster runs.
#include "lan_dev_base_topo.h"

#include <gtest/gtest.h>

TEST(LanDevBaseTopo, NothingHeardOrSavedWithoutTheCluster)
{
    uint32_t ability = 77;
    EXPECT_EQ(-6, lan_dev_base_topo_is_saved("gw0000000002"));
    EXPECT_EQ(-6, lan_dev_base_topo_get_ability("gw0000000002", &ability));
    EXPECT_EQ(77u, ability); // untouched when not heard
    EXPECT_EQ(-2, lan_dev_base_topo_is_saved(nullptr));
    EXPECT_EQ(-2, lan_dev_base_topo_get_ability(nullptr, &ability));
    EXPECT_EQ(-2, lan_dev_base_topo_get_ability("gw0000000002", nullptr));
}
