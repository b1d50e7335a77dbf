// Engineering API in engineering mode: the callback registration with the built-in or custom
// Zigbee table, the ten-slot table and its upgrade dispatcher, the engineering LAN commands, the
// events in engineering mode, the storage path and the engineering entity init.
#include "engr_test_util.h"

#include "kora_engr_api.h"
#include "kora_engr_zigbee.h"
#include "kora_z3_sce_switch.h"
#include "subdev_local_fixture.h"
#include "subdev_engr.h"

using namespace devos_test;
using namespace engr_test;

namespace {

// Registration has to happen before the tests are run, so it is done as a static initialiser; the
// variable is there to hold the call. GoogleTest takes ownership of the environment.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Shared fixture for all tests here. Engineering mode is set once and then stays on for the whole
// process, so no test in this program can rely on normal mode after the first SetUp().
class EngrMode : public EngrFixture {
protected:
    void SetUp() override
    {
        EngrFixture::SetUp();
        // The static makes the lambda run for the first test alone. config() comes before the mode
        // is set, and both come after the base SetUp().
        static bool once = [] {
            config();
            kora_engr_mode_set();
            return true;
        }();
        (void)once;
        ASSERT_EQ(kora_engr_mode_get(), 1);
    }
    // Runs the LAN command's handler directly and returns its answer. Exactly one frame is
    // expected; with another count the text is "frames:N", so a comparison with the wanted JSON
    // fails and shows how many came.
    std::string lan(const char *req, const std::string &text)
    {
        GW_ENGR_APP_EXT_CB cb = gw_engr_app_ext_reqtype_find(req);
        EXPECT_NE(cb, nullptr) << req;
        if (!cb)
            return "";
        // The handler's return code is kept apart from the "ret" in its answer, because the two
        // differ: a request may answer 1 while the handler returns -8.
        last_rt_ = cb(text.c_str());
        std::vector<std::string> f = take_frames();
        return f.size() == 1 ? f[0] : "frames:" + std::to_string(f.size());
    }
    int last_rt_ = 0;
};

// Runs first: the Zigbee service has not registered its table yet.
TEST_F(EngrMode, CustomZigbeeTableIsNeededUntilTheBuiltInOneIsRegistered)
{
    // With no table from the Zigbee service and none from the caller, there is nothing to fill the
    // Zigbee slots, so the registration must fail.
    EXPECT_EQ(kora_user_iot_engineer_register("pid1234", &k_infra, nullptr), -1);
    EXPECT_EQ(Log::get().count("kora_user_iot_engineer_register eng_zig_cbs is NULL"), 1);
    EXPECT_EQ(Log::get().count("__engineer_cb_register failed , -1"), 1);
    EXPECT_EQ(kora_user_iot_engineer_register("pid1234", nullptr, &k_zig), -1);
    EXPECT_EQ(Log::get().count("eng_infra_cbs is NULL"), 1);

    ASSERT_EQ(kora_user_iot_engineer_register("pid1234", &k_infra, &k_zig), 0);
    EXPECT_EQ(Log::get().count("gateway use custom zigbee in engineer mode"), 2); // with the refusal above
    EXPECT_EQ(gw_engineer_svc_started(), 2);
    const GW_ENGR_CBS_S *t = gw_engr_cbs_get();
    ASSERT_NE(t, nullptr);
    // These slots hold the caller's own functions, so plain pointer comparison is enough. The
    // gateway upgrade slot is different: a dispatcher sits there, which is why it is tested below
    // by calling it.
    EXPECT_EQ(t->dev_lan_ug, k_zig.upgrade_by_rec);
    EXPECT_EQ(t->zig_set_channel, k_zig.set_channel);
    EXPECT_EQ(t->zig_get_channel, k_zig.get_channel);
    EXPECT_EQ(t->local_log_path, k_infra.local_log_path_cb);
    EXPECT_EQ(t->cfg_sync, k_infra.cfg_sync_cb);
    EXPECT_EQ(t->finished, k_infra.finished_cb);
    EXPECT_EQ(t->scene_panel, k_zig.set_scene_panel);
    EXPECT_EQ(t->cfg_remove, k_infra.cfg_remove_cb);
    EXPECT_EQ(t->word, (void *)&g_word);

    // The LAN upgrades: the gateway's record to the application's gateway handler, a device's
    // id and record to the Zigbee table's upgrade.
    ASSERT_NE(t->gw_lan_ug, nullptr);
    EXPECT_EQ(t->gw_lan_ug(nullptr), -2);
    ug_info fw = {};
    snprintf(fw.sw_ver, sizeof fw.sw_ver, "2.0.1");
    // The 5 and 6 are the return values of the two handlers, passed through unchanged to the LAN
    // side. The call log then shows that type, version and device id arrived as well.
    EXPECT_EQ(t->gw_lan_ug(&fw), 5);
    fw.tp = 3;
    EXPECT_EQ(t->dev_lan_ug("zdev0001", &fw), 6);
    EXPECT_EQ(calls(), (std::vector<std::string>{"gw:0:2.0.1", "zig:zdev0001:3:2.0.1"}));

    // The Zigbee service's own table, once registered, is taken even when a custom one is given.
    ASSERT_EQ(kora_engr_zigbee_enable(), 0);
    EXPECT_EQ(kora_engineer_get_kora_zigbee_used(), 1);
    // The table itself must be given, but its entries may be null; here every one is.
    const ENGR_INFRA_CBS_S no_gw_upgrade = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The same null Zigbee argument that was refused at the start is accepted now, since the
    // built-in table has been registered in between.
    ASSERT_EQ(kora_user_iot_engineer_register("pid1234", &no_gw_upgrade, nullptr), 0);
    EXPECT_EQ(Log::get().count("gateway use kora zigbee in engineer mode"), 1);
    t = gw_engr_cbs_get();
    EXPECT_NE(t->zig_set_channel, k_zig.set_channel);
    // Channel 27 lies just above the 2.4 GHz IEEE 802.15.4 range of 11 to 26. It is refused before
    // 15 is set, so the value read back comes from the accepted call.
    EXPECT_EQ(t->zig_set_channel(27), -2);
    EXPECT_EQ(Log::get().count("channel:27 error"), 1);
    EXPECT_EQ(t->zig_set_channel(15), 0);
    int ch = 0;
    EXPECT_EQ(t->zig_get_channel(&ch), 0);
    EXPECT_EQ(ch, 15);
    // No gateway handler: nothing to start, 0.
    fw.tp = 0;
    EXPECT_EQ(t->gw_lan_ug(&fw), 0);
    // The built-in scene-panel slot is the Zigbee core's binding: a panel it does not know fails.
    ENGR_SCE_BIND_S b = {1, "1", "2", "r"};
    EXPECT_EQ(t->scene_panel("00124b00000000ee", &b, 1), -1);
}

TEST_F(EngrMode, EngineerAbilityAndUpgradeStateGoToTheEngineeringClients)
{
    ASSERT_EQ(kora_user_iot_engineer_register("pid1234", &k_infra, &k_zig), 0);
    // Clients receive this text as it stands, so the spelling of the keys is part of the
    // interface.
    EXPECT_EQ(lan("engineer_abi", "{}"),
              "{\"data\":{\"reqType\":\"engineer_abi\",\"enable_muti_scene\":true,\"enable_muti_gateway\":true}}");
    EXPECT_EQ(publish_int(GW_EVT_UPGRADE_STAT, 1), 0);
    std::vector<std::string> f = take_frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], "{\"data\":{\"reqType\":\"engr_gw_upgrade_status\",\"updateStatus\":1}}");
    // A state of 2 is turned down with -2 and a log line, and the engineering clients get no frame
    // for it.
    EXPECT_EQ(publish_int(GW_EVT_UPGRADE_STAT, 2), -2);
    EXPECT_EQ(Log::get().count("__gw_engr_upgrade_stat_report error 2"), 1);
    EXPECT_TRUE(take_frames().empty());
}

TEST_F(EngrMode, BindPanelSceneChecksItsDataAndSetsTheCompositeScenes)
{
    // The Zigbee service's engineering start gives the command the Zigbee core's scene store.
    ASSERT_EQ(kora_engr_zigbee_enable(), 0);
    ASSERT_EQ(kora_user_iot_engineer_register("pid1234", &k_infra, &k_zig), 0);
    // Builds n well-formed bindings with buttons counted from 1. The group and scene ids are not
    // numbers ("g0", "s0"), which does not matter for the cases refused earlier on.
    auto binds = [](int n) {
        std::string s = "[";
        for (int i = 0; i < n; i++)
            s += std::string(i ? "," : "") + "{\"btnId\":" + std::to_string(i + 1) + ",\"gid\":\"g" + std::to_string(i) +
                 "\",\"sid\":\"s" + std::to_string(i) + "\",\"ruleName\":\"r" + std::to_string(i) + "\"}";
        return s + "]";
    };
    auto ret = [](int r) { return "{\"data\":{\"reqType\":\"bind_panel_scene\",\"ret\":" + std::to_string(r) + "}}"; };
    // Here ret is the code in the answer and rt the handler's return. Answer 1 stands for data
    // that is missing, unreadable or too long, such as the 40-character gid; 2 for a bad number of
    // bindings, where 0 and 10 fail and 9 passes further down; 3 for data that was well formed but
    // could not be applied, as with dp_id 0.
    struct Case {
        std::string text;
        int ret, rt;
    } cases[] = {
        {"not json", 1, -8},
        {"{}", 1, -8},
        {"{\"data\":{\"dp_id\":1,\"binds\":" + binds(1) + "}}", 1, -8},
        {"{\"data\":{\"cid\":\"panel1\",\"binds\":" + binds(1) + "}}", 1, -8},
        {"{\"data\":{\"cid\":\"panel1\",\"dp_id\":1}}", 1, -8},
        {"{\"data\":{\"cid\":\"panel1\",\"dp_id\":1,\"binds\":[{\"btnId\":1,\"gid\":\"g\",\"sid\":\"s\"}]}}", 1, -8},
        {"{\"data\":{\"cid\":\"panel1\",\"dp_id\":1,\"binds\":[{\"btnId\":1,\"gid\":\"" + std::string(40, 'g') +
             "\",\"sid\":\"s\",\"ruleName\":\"r\"}]}}",
         1, -8},
        {"{\"data\":{\"cid\":\"panel1\",\"dp_id\":1,\"binds\":[]}}", 2, -8},
        {"{\"data\":{\"cid\":\"panel1\",\"dp_id\":1,\"binds\":" + binds(10) + "}}", 2, -8},
        {"{\"data\":{\"cid\":\"panel1\",\"dp_id\":0,\"binds\":" + binds(2) + "}}", 3, -2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lan("bind_panel_scene", c.text), ret(c.ret)) << c.text;
        EXPECT_EQ(last_rt_, c.rt) << c.text;
    }
    // After all these refusals nothing may be stored for the panel. Null output pointers ask for
    // the count alone.
    EXPECT_EQ(kora_engineer_composite_sce_get("panel1", nullptr, nullptr), 0);

    // A switch the gateway does not know, and one without its codec: refused, nothing kept.
    EXPECT_EQ(lan("bind_panel_scene", "{\"data\":{\"cid\":\"panel1\",\"dp_id\":24,\"binds\":" + binds(9) + "}}"), ret(3));
    EXPECT_EQ(last_rt_, -1);
    const char *sw = "00124b0000150001";
    ASSERT_TRUE(fx::subdev_add_local(3, sw));
    // Like binds(), but with decimal ids, "10000" and up for groups and "0" and up for scenes, as
    // used for the request that succeeds.
    auto numeric = [](int n) {
        std::string s = "[";
        for (int i = 0; i < n; i++)
            s += std::string(i ? "," : "") + "{\"btnId\":" + std::to_string(i + 1) + ",\"gid\":\"1000" +
                 std::to_string(i) + "\",\"sid\":\"" + std::to_string(i) + "\",\"ruleName\":\"r" + std::to_string(i) +
                 "\"}";
        return s + "]";
    };
    const std::string req = std::string("{\"data\":{\"cid\":\"") + sw + "\",\"dp_id\":24,\"binds\":" + numeric(9) + "}}";
    // The switch is known now, but no codec operations are set, so the same answer 3 comes back
    // and the store stays empty.
    EXPECT_EQ(lan("bind_panel_scene", req), ret(3));
    EXPECT_EQ(kora_engineer_composite_sce_get(sw, nullptr, nullptr), 0);
    // With the switch's codec every button goes as raw DP 24, then the binding is kept.
    static std::vector<std::string> s_sent;
    // A static keeps its content when the test is repeated in one process.
    s_sent.clear();
    z3_sce_switch_ops ops = {};
    ops.composite_dp_send = [](uint32_t, const recv_raw_dp_cmd *c, int kind, z3_zcl_msg *) {
        // Records DP, kind and the fourth data byte, which is the button number: the last of the
        // nine entries reads "24 0 9".
        s_sent.push_back(std::to_string(c->dpid) + " " + std::to_string(kind) + " " + std::to_string(c->data[3]));
        return 0;
    };
    kora_z3_sce_switch_set_ops(&ops);
    EXPECT_EQ(lan("bind_panel_scene", req), ret(0));
    EXPECT_EQ(last_rt_, 0);
    ASSERT_EQ(s_sent.size(), 9u);
    EXPECT_EQ(s_sent[8], "24 0 9");
    ENGR_SCE_BIND_S got[ENGR_SCE_BIND_MAX];
    int dp = 0;
    ASSERT_EQ(kora_engineer_composite_sce_get(sw, got, &dp), 9);
    EXPECT_EQ(dp, 24);
    EXPECT_EQ(got[8].btn_id, 9);
    EXPECT_STREQ(got[8].gid, "10008");
    EXPECT_STREQ(got[8].sid, "8");
    EXPECT_STREQ(got[8].rule_name, "r8");
    // The operations live in a local variable, so they are taken out before it goes out of scope.
    kora_z3_sce_switch_set_ops(nullptr);
}

// Counterpart of the normal-mode event handling: here a sub-device change marks the engineering
// flag file and not the normal one, the init event starts no upload, and neither activation nor
// reset removes the engineering files.
TEST_F(EngrMode, EventsInEngineeringModeKeepTheEngineeringState)
{
    ASSERT_EQ(kora_user_iot_engineer_register("pid1234", &k_infra, &k_zig), 0);
    ASSERT_EQ(wd_common_write(ENGR_STAT_KEY, (const uint8_t *)"2", 1), 0);
    gw_sub_opt_msg m = {"zdev1", 0};
    gw_event_publish(GW_EVT_SUB_OPT, &m);
    EXPECT_TRUE(exists("/data/backup/engineer_dev_flag.ini"));
    EXPECT_FALSE(exists("/data/backup/normal_dev_flag.ini"));
    gw_event_publish(GW_EVT_INIT_STAT, nullptr);
    EXPECT_EQ(uploads().load(), 0);
    uint8_t st = 1;
    gw_event_publish(GW_EVT_ACTIVE_STAT, &st);
    publish_int(GW_EVT_RESET_STAT, 0);
    EXPECT_TRUE(exists("/data/backup/engineer_dev_flag.ini"));
    EXPECT_TRUE(exists("/data/engineer/cloud.config"));
}

TEST_F(EngrMode, StoragePathIsTheEngineeringFolder)
{
    // The folder is removed first, so its presence at the end shows that asking for the path
    // creates it.
    ASSERT_EQ(fx::sh("rm -rf '" + root_.at("/data/engineer") + "'"), 0);
    char buf[ENGR_STORAGE_PATH_LEN];
    ASSERT_EQ(kora_iot_get_storage_path(buf), 0);
    // The double slash is part of the exact string returned; POSIX path lookup treats it as one.
    // The string carries no test root, which is why the stat() below goes through root_.at().
    EXPECT_STREQ(buf, "/data//engineer/");
    struct stat st;
    ASSERT_EQ(stat(root_.at("/data/engineer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(EngrMode, WifiEntityInitStartsTheDeviceOsWithTheFirmwareKey)
{
    // The watch has to be in place before the init call, or the event it publishes would be
    // missed.
    Events::get().watch(EVENT_DEV_INIT);
    GW_ENTITY_CBS_S cbs = {};
    ASSERT_EQ(kora_engr_gw_entity_init(1, &cbs, "engrKey", "pid1234", "1.2.4", nullptr, 0), 0);
    drain();
    EXPECT_EQ(Events::get().count(EVENT_DEV_INIT), 1);
    // The init arguments must end up in the gateway's control block, which is read here directly.
    EXPECT_STREQ(get_gw_cntl()->gw_if.pid, "pid1234");
    EXPECT_STREQ(get_gw_cntl()->gw_if.firmware_key, "engrKey");
}

} // namespace
