// Engineering API outside engineering mode: the registration keeps nothing but subscribes the
// events, the flag files and what the events do with them, the upload check's removal of the
// engineering folder, the stored state, the storage path and the entity init's argument checks.
#include "engr_test_util.h"

using namespace devos_test;
using namespace engr_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

class EngrNormal : public EngrFixture {
protected:
    void SetUp() override
    {
        EngrFixture::SetUp();
        static bool once = [] {
            config();
            return true;
        }();
        (void)once;
        ASSERT_EQ(kora_engr_mode_get(), 0);
        ASSERT_EQ(kora_user_iot_engineer_register("pid1234", &k_infra, &k_zig), 0);
    }
};

TEST_F(EngrNormal, RegistrationKeepsNothingAndStartsTheNormalService)
{
    EXPECT_EQ(Log::get().count("__engineer_cb_register not in engineer mode"), 1);
    EXPECT_EQ(gw_engr_cbs_get(), nullptr);
    EXPECT_EQ(gw_engineer_svc_started(), 1);
    EXPECT_EQ(gw_engr_app_ext_reqtype_find("engineer_abi"), nullptr);
    EXPECT_EQ(gw_engr_app_ext_reqtype_find("bind_panel_scene"), nullptr);
    // Null tables are no error outside engineering mode.
    EXPECT_EQ(kora_user_iot_engineer_register("pid1234", nullptr, nullptr), 0);
    // The upgrade state is an engineering-mode event only.
    EXPECT_EQ(publish_int(GW_EVT_UPGRADE_STAT, 1), 0);
    EXPECT_TRUE(take_frames().empty());
}

TEST_F(EngrNormal, FlagFilesAreMadeEmptyAndRemoved)
{
    EXPECT_EQ(kora_iot_is_engineer_dev(), 0);
    EXPECT_EQ(kora_iot_is_normal_dev(), 0);
    kora_iot_set_engineer_dev_flag(1);
    kora_iot_set_normal_dev_flag(1);
    kora_iot_set_normal_dev_flag(1); // already there: left as it is
    EXPECT_EQ(kora_iot_is_engineer_dev(), 1);
    EXPECT_EQ(kora_iot_is_normal_dev(), 1);
    std::string text = "x";
    ASSERT_TRUE(fx::read_file(root_.at("/data/backup/engineer_dev_flag.ini"), &text));
    EXPECT_EQ(text, "");
    kora_iot_set_engineer_dev_flag(0);
    kora_iot_set_engineer_dev_flag(0);
    EXPECT_EQ(kora_iot_is_engineer_dev(), 0);
    EXPECT_EQ(kora_iot_is_normal_dev(), 1);
    EXPECT_EQ(Log::get().count("/data/backup/engineer_dev_flag.ini is not exist"), 2);
}

TEST_F(EngrNormal, ActivationInNormalOperationCleansTheEngineeringFlag)
{
    kora_iot_set_engineer_dev_flag(1);
    uint8_t st = 2;
    gw_event_publish(GW_EVT_ACTIVE_STAT, &st);
    EXPECT_TRUE(exists("/data/backup/engineer_dev_flag.ini"));
    st = 1;
    gw_event_publish(GW_EVT_ACTIVE_STAT, &st);
    EXPECT_FALSE(exists("/data/backup/engineer_dev_flag.ini"));
    EXPECT_EQ(Log::get().count("normal active, clean engr flag"), 1);
    kora_iot_set_engineer_dev_flag(1);
    st = 3;
    gw_event_publish(GW_EVT_ACTIVE_STAT, &st);
    EXPECT_FALSE(exists("/data/backup/engineer_dev_flag.ini"));
}

// A factory reset (types 0, 3, 4) removes the engineering folder and both flags; type 2 nothing.
TEST_F(EngrNormal, FactoryResetRemovesTheEngineeringFolderAndBothFlags)
{
    for (int32_t type : {2, 1, 0, 3, 4}) {
        SCOPED_TRACE(type);
        mkdir(root_.at("/data/engineer").c_str(), 0755);
        ASSERT_TRUE(fx::write_file(root_.at("/data/engineer/app.config"), "{}"));
        kora_iot_set_engineer_dev_flag(1);
        kora_iot_set_normal_dev_flag(1);
        publish_int(GW_EVT_RESET_STAT, type);
        bool removed = type == 0 || type == 3 || type == 4;
        EXPECT_EQ(exists("/data/engineer"), !removed);
        EXPECT_EQ(exists("/data/backup/engineer_dev_flag.ini"), !removed);
        EXPECT_EQ(exists("/data/backup/normal_dev_flag.ini"), !removed);
        EXPECT_TRUE(exists("/data/backup"));
    }
}

// A folder name that looks like shell text removes that folder only.
TEST_F(EngrNormal, FolderRemovalTakesThePathAsAPath)
{
    ASSERT_EQ(mkdir(root_.at("/data/keep").c_str(), 0755), 0);
    ASSERT_TRUE(fx::write_file(root_.at("/data/keep/x"), "1"));
    ASSERT_EQ(mkdir(root_.at("/data/engineer/* ; rm -rf ..").c_str(), 0755), 0);
    publish_int(GW_EVT_RESET_STAT, 0);
    EXPECT_FALSE(exists("/data/engineer"));
    EXPECT_TRUE(exists("/data/keep/x"));
}

// A sub-device operation in normal operation marks the normal flag and runs the upload check;
// once the engineering configuration is uploaded its folder and flag go.
TEST_F(EngrNormal, SubDeviceOperationRunsTheUploadCheckThatRemovesTheFolder)
{
    gw_sub_opt_msg m = {"zdev1", 0};
    kora_iot_set_engineer_dev_flag(1);
    ASSERT_EQ(wd_common_write(ENGR_STAT_KEY, (const uint8_t *)"1", 1), 0);
    gw_event_publish(GW_EVT_SUB_OPT, &m);
    EXPECT_TRUE(exists("/data/backup/normal_dev_flag.ini"));
    EXPECT_EQ(uploads().load(), 0); // nothing waits for upload
    EXPECT_TRUE(exists("/data/engineer/cloud.config"));

    ASSERT_EQ(wd_common_write(ENGR_STAT_KEY, (const uint8_t *)"2", 1), 0);
    gw_event_publish(GW_EVT_INIT_STAT, nullptr);
    EXPECT_EQ(uploads().load(), 1);
    EXPECT_STREQ(stored(ENGR_STAT_KEY).c_str(), "3"); // stored with its terminating zero
    EXPECT_FALSE(exists("/data/engineer"));
    EXPECT_FALSE(exists("/data/backup/engineer_dev_flag.ini"));
    EXPECT_TRUE(exists("/data/backup/normal_dev_flag.ini"));
}

TEST_F(EngrNormal, StateAndStoragePath)
{
    int flag = 7;
    Log::get().clear(); // the normal start logged its own read of the item
    EXPECT_NE(kora_engr_get_stat(&flag), 0);
    EXPECT_EQ(Log::get().count("wd_common_read err:"), 1);
    for (auto c : {std::make_pair("1", 1), std::make_pair("2", 0), std::make_pair("3", 0), std::make_pair("11", 0)}) {
        ASSERT_EQ(wd_common_write(ENGR_STAT_KEY, (const uint8_t *)c.first, (uint32_t)strlen(c.first)), 0);
        ASSERT_EQ(kora_engr_get_stat(&flag), 0);
        EXPECT_EQ(flag, c.second) << c.first;
    }
    char buf[ENGR_STORAGE_PATH_LEN];
    EXPECT_EQ(kora_iot_get_storage_path(nullptr), -2);
    ASSERT_EQ(kora_iot_get_storage_path(buf), 0);
    EXPECT_STREQ(buf, "/data/");
}

TEST_F(EngrNormal, BuiltInZigbeeTable)
{
    ENGR_ZIG_CBS_S out = {};
    // Registered by the Zigbee service only in engineering mode.
    EXPECT_EQ(kora_engineer_get_kora_zig_cbs(&out), -4);
    EXPECT_EQ(kora_engineer_get_kora_zigbee_used(), 0);
    EXPECT_EQ(kora_engineer_reg_zig_cb(nullptr), -2);
    EXPECT_EQ(kora_engineer_reg_zig_cb(&k_zig), 0);
    EXPECT_EQ(kora_engineer_get_kora_zigbee_used(), 1);
    ASSERT_EQ(kora_engineer_get_kora_zig_cbs(&out), 0);
    EXPECT_EQ(out.upgrade_by_id, k_zig.upgrade_by_id);
    EXPECT_EQ(out.set_scene_panel, k_zig.set_scene_panel);
}

TEST_F(EngrNormal, EntityInitRefusesBadArgumentsWithoutInitialising)
{
    Events::get().watch(EVENT_DEV_INIT);
    GW_ENTITY_CBS_S cbs = {};
    EXPECT_EQ(kora_engr_gw_entity_init(3, &cbs, "k", "pid1234", "1.2.4", nullptr, 0), -2);
    EXPECT_EQ(Log::get().count("kora_engr_gw_entity_init failed net_mode:3"), 1);
    EXPECT_EQ(kora_engr_gw_entity_init(1, nullptr, "k", "pid1234", "1.2.4", nullptr, 0), -2);
    EXPECT_EQ(kora_engr_gw_entity_init(1, &cbs, "k", nullptr, "1.2.4", nullptr, 0), -2);
    EXPECT_EQ(kora_engr_gw_entity_init(1, &cbs, "k", "pid1234", nullptr, nullptr, 0), -2);
    EXPECT_EQ(kora_iot_engr_entity_init(2, nullptr, "1.2.4", nullptr, 0), -2);
    drain();
    EXPECT_EQ(Events::get().count(EVENT_DEV_INIT), 0);
}

} // namespace
