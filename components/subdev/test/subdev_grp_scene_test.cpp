// Group-scene entries of the sub-device API over the group-scene service, and the application's
// "sub.grpadd" callback.
#include "subdev_test_util.h"

#include "group_scene_serve.h"
#include "group_scene_store.h"
#include "kora_gw_base_event.h"
#include "subdev_grp_scene.h"

using namespace sdt;

namespace {

std::vector<std::string> flags(uint16_t grp)
{
    uint32_t n = 99;
    char **f = kora_iot_get_group_flag_list(grp, &n);
    std::vector<std::string> v;
    for (uint32_t i = 0; i < n; i++)
        v.push_back(f[i]);
    kora_iot_free_group_flag_list(f, n);
    return v;
}

std::vector<std::string> devs(uint16_t grp, uint8_t sce)
{
    std::vector<std::string> v;
    char id[26];
    for (uint32_t i = 0; kora_iot_get_one_dev_by_group_scene(grp, sce, i, id) == 0; i++)
        v.push_back(id);
    return v;
}

std::vector<std::pair<uint16_t, uint16_t>> pairs(const char *dev, uint32_t max = 8)
{
    uint16_t g[8], s[8];
    int n = kora_iot_get_dev_group_scene(g, s, max, dev);
    std::vector<std::pair<uint16_t, uint16_t>> v;
    for (int i = 0; i < n; i++)
        v.push_back({g[i], s[i]});
    return v;
}

class GrpScene : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        group_scene_serve_reset();
    }
};

TEST_F(GrpScene, DevicesOfAGroupSceneByIndex)
{
    EXPECT_EQ(0, kora_iot_group_scene_cmd_add("devA", 0x4001, 1));
    EXPECT_EQ(0, kora_iot_group_scene_cmd_add("devB", 0x4001, 1));
    EXPECT_EQ(0, kora_iot_group_scene_cmd_add("devA", 0x4001, 1)); // once per device
    EXPECT_EQ(0, kora_iot_group_scene_cmd_add("devA", 0x4002, 7));
    EXPECT_EQ(-2, kora_iot_group_scene_cmd_add(nullptr, 0x4001, 1));
    EXPECT_EQ((std::vector<std::string>{"devA", "devB"}), devs(0x4001, 1));
    char id[26];
    EXPECT_EQ(-6, kora_iot_get_one_dev_by_group_scene(0x4001, 2, 0, id));
    EXPECT_EQ(-6, kora_iot_get_one_dev_by_group_scene(0x4001, 1, 2, id));
    EXPECT_EQ(-2, kora_iot_get_one_dev_by_group_scene(0x4001, 1, 0, nullptr));
    // A 25-character id, the longest, comes back whole.
    std::string longest(25, 'x');
    EXPECT_EQ(0, kora_iot_group_scene_cmd_add(longest.c_str(), 0x4003, 0));
    EXPECT_EQ((std::vector<std::string>{longest}), devs(0x4003, 0));
}

TEST_F(GrpScene, GroupScenePairsOfADeviceUpToTheCount)
{
    kora_iot_group_scene_cmd_add("devA", 0x4001, 1);
    kora_iot_group_scene_cmd_add("devA", 0x4001, 2);
    kora_iot_group_scene_cmd_add("devA", 0x4002, 9);
    kora_iot_group_scene_cmd_add("devB", 0x4003, 1);
    EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{0x4001, 1}, {0x4001, 2}, {0x4002, 9}}), pairs("devA"));
    EXPECT_EQ(2u, pairs("devA", 2).size());
    EXPECT_TRUE(pairs("devC").empty());
    uint16_t g[1], s[1];
    EXPECT_EQ(-2, kora_iot_get_dev_group_scene(nullptr, s, 1, "devA"));
    EXPECT_EQ(-2, kora_iot_get_dev_group_scene(g, s, 1, nullptr));
    // The sub-device delete takes the device out of every entry.
    EXPECT_EQ(0, group_scene_del_store_by_dev("devA"));
    EXPECT_TRUE(pairs("devA").empty());
    EXPECT_EQ((std::vector<std::string>{"devB"}), devs(0x4003, 1));
}

TEST_F(GrpScene, FlagsWithoutDuplicatesAndGroupDelete)
{
    EXPECT_TRUE(flags(0x4001).empty());
    EXPECT_EQ(0, kora_iot_group_flag_add(0x4001, "panel"));
    EXPECT_EQ(0, kora_iot_group_flag_add(0x4001, "light"));
    EXPECT_EQ(0, kora_iot_group_flag_add(0x4001, "panel"));
    EXPECT_EQ(0, kora_iot_group_flag_add(0x4002, "other"));
    EXPECT_EQ(-2, kora_iot_group_flag_add(0x4001, nullptr));
    EXPECT_EQ(-2, kora_iot_group_flag_add(0x4001, ""));
    EXPECT_EQ((std::vector<std::string>{"panel", "light"}), flags(0x4001));
    EXPECT_EQ(nullptr, kora_iot_get_group_flag_list(0x4001, nullptr));
    kora_iot_free_group_flag_list(nullptr, 3);

    kora_iot_group_scene_cmd_add("devA", 0x4001, 1);
    kora_iot_group_scene_cmd_add("devA", 0x4002, 1);
    EXPECT_EQ(0, kora_iot_group_del(0x4001));
    EXPECT_TRUE(flags(0x4001).empty());
    EXPECT_TRUE(devs(0x4001, 1).empty());
    EXPECT_EQ((std::vector<std::string>{"other"}), flags(0x4002));
    EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{0x4002, 1}}), pairs("devA"));
}

std::vector<std::string> g_grp_add;
void grp_add_cb(const char *a, const char *b) { g_grp_add.push_back(std::string(a ? a : "-") + "|" + (b ? b : "-")); }
void grp_add_cb2(const char *a, const char *) { g_grp_add.push_back(std::string("second ") + a); }

TEST_F(GrpScene, GroupAddEventReachesTheRegisteredCallback)
{
    subdev_grp_add_msg m = {"00124b0001020304", "{\"grp\":16385}"};
    gw_event_publish(GW_EVT_SUB_GRP_ADD, &m); // no callback yet: nothing is called
    ASSERT_EQ(0, kora_iot_reg_subdev_grp_add_cb(grp_add_cb));
    ASSERT_EQ(0, gw_event_publish(GW_EVT_SUB_GRP_ADD, &m));
    ASSERT_EQ(0, gw_event_publish(GW_EVT_SUB_GRP_ADD, nullptr)); // no data: not called
    EXPECT_EQ((std::vector<std::string>{"00124b0001020304|{\"grp\":16385}"}), g_grp_add);
    // A second registration replaces the callback without a second subscription.
    g_grp_add.clear();
    ASSERT_EQ(0, kora_iot_reg_subdev_grp_add_cb(grp_add_cb2));
    ASSERT_EQ(0, gw_event_publish(GW_EVT_SUB_GRP_ADD, &m));
    EXPECT_EQ((std::vector<std::string>{"second 00124b0001020304"}), g_grp_add);
}

} // namespace
