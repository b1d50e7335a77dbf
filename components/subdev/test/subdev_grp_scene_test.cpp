// Group-scene entries of the sub-device API over the group-scene service, and the application's
// "sub.grpadd" callback.
#include "subdev_test_util.h"

#include "group_scene_serve.h"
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

std::vector<std::string> devs(uint16_t grp, uint16_t sce)
{
    std::vector<std::string> v;
    char id[26];
    for (uint32_t i = 0; kora_iot_get_one_dev_by_group_scene(grp, sce, i, id) == 0; i++)
        v.push_back(id);
    return v;
}

// Every (group, scene) pair holding the device, by the n-th look-up until one leaves the outputs.
std::vector<std::pair<uint16_t, uint16_t>> pairs(const char *dev)
{
    std::vector<std::pair<uint16_t, uint16_t>> v;
    for (uint32_t n = 0; n < 16; n++) {
        uint16_t g = 0, s = 0;
        if (kora_iot_get_dev_group_scene(&g, &s, n, dev) != 0 || g == 0)
            break;
        v.push_back({g, s});
    }
    return v;
}

// Stores the scene (group, scene) on the device with the DPs staged by scene-type DP commands.
void store_scene(const char *dev, uint16_t grp, uint16_t sce, std::vector<uint8_t> dps = {1})
{
    for (uint8_t dp : dps)
        ASSERT_EQ(0, group_scene_serve_query_dp_add(dev, dp));
    ASSERT_EQ(0, scene_add_store(std::to_string(grp).c_str(), std::to_string(sce).c_str(), dev));
}

class GrpScene : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        group_scene_serve_deinit();
        group_scene_serve_thread_enable(0);
        ASSERT_EQ(0, group_scene_core_init(dir_.path().c_str()));
    }
    void TearDown() override { group_scene_serve_deinit(); }
    fx::TempDir dir_;
};

TEST_F(GrpScene, DevicesOfAGroupSceneByIndex)
{
    store_scene("devA", 16385, 1);
    store_scene("devB", 16385, 1);
    store_scene("devA", 16385, 1, {2}); // once per device: the DP joins its element
    store_scene("devA", 16386, 7);
    EXPECT_EQ((std::vector<std::string>{"devA", "devB"}), devs(16385, 1));
    char id[26] = {0};
    EXPECT_EQ(-6, kora_iot_get_one_dev_by_group_scene(16385, 2, 0, id));
    EXPECT_EQ(-1, kora_iot_get_one_dev_by_group_scene(16385, 1, 2, id));
    EXPECT_EQ(-2, kora_iot_get_one_dev_by_group_scene(16385, 1, 0, nullptr));
    // A 25-character id, the longest, comes back whole; a longer one is refused.
    std::string longest(25, 'x');
    EXPECT_EQ(0, group_add_store("16387", 0, longest.c_str()));
    EXPECT_EQ((std::vector<std::string>{longest}), devs(16387, 0));
    EXPECT_EQ(-2, group_add_store("16387", 0, (longest + "y").c_str()));
    // The query command of a scene the device recalled by itself is queued, not stored.
    EXPECT_EQ(0, kora_iot_group_scene_cmd_add("16385", 1, "devA", 0));
    EXPECT_EQ(-2, kora_iot_group_scene_cmd_add(nullptr, 1, "devA", 0));
    EXPECT_EQ(1u, group_scene_serve_cmd_num());
}

TEST_F(GrpScene, GroupScenePairsOfADeviceByIndex)
{
    store_scene("devA", 16385, 1);
    store_scene("devA", 16385, 2);
    store_scene("devA", 16386, 9);
    store_scene("devB", 16387, 1);
    EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{16385, 1}, {16385, 2}, {16386, 9}}), pairs("devA"));
    EXPECT_TRUE(pairs("devC").empty());
    uint16_t g = 0, s = 0;
    EXPECT_EQ(-2, kora_iot_get_dev_group_scene(nullptr, &s, 0, "devA"));
    EXPECT_EQ(-2, kora_iot_get_dev_group_scene(&g, &s, 0, nullptr));
    // The sub-device delete takes the device out of every entry.
    EXPECT_EQ(0, group_scene_serve_dev_del("devA"));
    EXPECT_TRUE(pairs("devA").empty());
    EXPECT_EQ((std::vector<std::string>{"devB"}), devs(16387, 1));
}

TEST_F(GrpScene, FlagsWithoutDuplicatesAndGroupDelete)
{
    EXPECT_TRUE(flags(16385).empty());
    ASSERT_EQ(0, group_add_store("16385", 0, "devA"));
    ASSERT_EQ(0, group_add_store("16386", 0, "devA"));
    EXPECT_EQ(0, kora_iot_group_flag_add(16385, "panel"));
    EXPECT_EQ(0, kora_iot_group_flag_add(16385, "light"));
    EXPECT_EQ(0, kora_iot_group_flag_add(16385, "panel"));
    EXPECT_EQ(0, kora_iot_group_flag_add(16386, "other"));
    EXPECT_EQ(-2, kora_iot_group_flag_add(16385, nullptr));
    EXPECT_EQ(-2, kora_iot_group_flag_add(0, "zero"));
    EXPECT_EQ((std::vector<std::string>{"panel", "light"}), flags(16385));
    EXPECT_EQ(nullptr, kora_iot_get_group_flag_list(16385, nullptr));
    kora_iot_free_group_flag_list(nullptr, 3);

    store_scene("devA", 16385, 1);
    store_scene("devA", 16386, 1);
    EXPECT_EQ(0, kora_iot_group_del(16385));
    EXPECT_TRUE(flags(16385).empty());
    EXPECT_TRUE(devs(16385, 1).empty());
    EXPECT_EQ((std::vector<std::string>{"other"}), flags(16386));
    EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{16386, 0}, {16386, 1}}), pairs("devA"));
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
