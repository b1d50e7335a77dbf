// Data centre settings accessors and the answers of the UI link's read requests.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "data_center_test_util.h"

using app::Data_center;
using dct::Board;
using dct::Change;
using dct::js;
using dct::Sql;

namespace {

// Shorthand for cJSON_Parse: null on invalid text, otherwise a tree that the caller must release.
cJSON *parse(const char *text) { return cJSON_Parse(text); }

// The readers take an item name without its table and match it regardless of case, as SET_VOL
// shows. Each returns a plain C++ value.
TEST(DataCenterSys, GenericReaders)
{
    Board b("1");
    Data_center dc(dct::kIot);
    EXPECT_EQ(dc.read_num_item(std::string("set_lum")), 800);
    EXPECT_EQ(dc.read_num_item(std::string("SET_VOL")), 80);
    EXPECT_TRUE(dc.read_bool_item("is_1st_startup"));
    EXPECT_FALSE(dc.read_bool_item(std::string("is_binded")));
    // read_str_item returns a heap copy that belongs to the caller, so each result is freed before
    // the pointer is used again.
    char *s = dc.read_str_item("set_addr_coor");
    EXPECT_STREQ(s, "42.771030+129.425750");
    free(s);
    s = dc.read_str_item(std::string("lswitch_name_1"));
    EXPECT_STREQ(s, "开关1");
    free(s);
    // Outside the int range a number reads saturated.
    EXPECT_TRUE(dc.z8_dbRam_writeItem("sys", "weather_temp", cJSON_CreateNumber(1e12), DAS_CLOUD, false) == false);
    // The write above passes false as its last argument and returns false, yet memory takes the
    // value. 1e12 is larger than an int can hold, so INT_MAX is read instead of a wrapped number.
    EXPECT_EQ(dc.read_num_item(std::string("weather_temp")), INT_MAX);
}

// An item, the reader of the wrong type to use on it, and the text expected from the check that
// stops the process.
struct BadRead {
    const char *name;
    int reader; // 0 number, 1 bool, 2 string
    // Matched as a regular expression against what the dying process writes to stderr.
    const char *assertion;
};

class DataCenterSysDeathTest : public ::testing::TestWithParam<BadRead> {};

// Asking for an item through a reader of another type is treated as a programming error and ends
// the process instead of returning a made-up value.
TEST_P(DataCenterSysDeathTest, ReaderOfAnotherTypeStops)
{
    const BadRead &c = GetParam();
    Board b("1");
    // The block runs in a child process, so the instance it creates and the abort do not touch the
    // test program itself.
    EXPECT_DEATH(
        {
            Data_center dc(dct::kIot);
            if (c.reader == 0)
                dc.read_num_item(std::string(c.name));
            else if (c.reader == 1)
                dc.read_bool_item(c.name);
            else
                free(dc.read_str_item(c.name));
        },
        c.assertion);
}

// One mismatch for each reader, plus an unknown name. An unknown item yields a null node, which
// cJSON_IsNumber also rejects, so it stops at the same check as a wrong type.
INSTANTIATE_TEST_SUITE_P(Items, DataCenterSysDeathTest,
                         ::testing::Values(BadRead{"setProv", 0, "cJSON_IsNumber"}, BadRead{"set_vol", 1, "cJSON_IsBool"},
                                           BadRead{"asr_en", 2, "cJSON_IsString"},
                                           BadRead{"no_such_item", 0, "cJSON_IsNumber"}));

// Each named setter is checked in three places: the callback with its source tag, the matching
// getter, and the file.
TEST(DataCenterSys, NamedSettingsRoundTrip)
{
    Board b("1");
    Data_center dc(dct::kIot);
    std::vector<Change> seen;
    dc.reg_dataActiveCb("sys", dct::recorder(&seen));

    EXPECT_TRUE(dc.write_sysArea("延吉", DAS_UI));
    EXPECT_TRUE(dc.write_sysProv("吉林", DAS_CLOUD));
    EXPECT_TRUE(dc.write_sysScrLumIsAuto(false, DAS_UI));
    EXPECT_TRUE(dc.write_sysStandyLumIsAuto(false, DAS_LOCAL));
    EXPECT_TRUE(dc.write_sysScrOffIsEn(false, DAS_UI));
    EXPECT_TRUE(dc.write_sysPwdIsEn(true, DAS_UI));
    EXPECT_TRUE(dc.write_sysPwdIsEn(true, DAS_UI)); // equal: no callback
    // Seven writes but six changes, since the repeated setPwdIsEn is equal to the current value.
    // The entries are in call order, so seen[1] is the province and seen[3] the standby setting.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].item, "setArea");
    EXPECT_EQ(seen[1].source, DAS_CLOUD);
    EXPECT_EQ(seen[3].source, DAS_LOCAL);

    std::string area, prov;
    // Each flag starts as the opposite of the expected result, so a getter that leaves its
    // argument untouched is caught.
    bool lum = true, standby = true, scr_off = true, pwd = false;
    dc.read_sysArea(area);
    dc.read_sysProv(prov);
    dc.read_sysScrLumIsAuto(lum);
    dc.read_sysStandyLumIsAuto(standby);
    dc.read_sysScrOffIsEn(scr_off);
    dc.read_sysPwdIsEn(pwd);
    EXPECT_EQ(area, "延吉");
    EXPECT_EQ(prov, "吉林");
    EXPECT_FALSE(lum);
    EXPECT_FALSE(standby);
    EXPECT_FALSE(scr_off);
    EXPECT_TRUE(pwd);

    Sql sql(b.db());
    EXPECT_EQ(sql.one("SELECT setArea, setProv, setScrLumIsAuto, setPwdIsEn FROM sys"), "延吉|吉林|0|1");
}

// write_sysStr takes no source argument and reports its change as DAS_CLOUD. It writes text items
// only: "12" is not converted for the number item set_vol. Refused calls, including one with a
// null name, reach no callback.
TEST(DataCenterSys, WriteSysStrTagsTheCloud)
{
    Board b("1");
    Data_center dc(dct::kIot);
    std::vector<Change> seen;
    dc.reg_dataActiveCb("sys", dct::recorder(&seen));
    EXPECT_TRUE(dc.write_sysStr("qr_code4bind", "https://bind.example/abc"));
    EXPECT_FALSE(dc.write_sysStr("set_vol", "12"));   // a number item
    EXPECT_FALSE(dc.write_sysStr("not_an_item", "x")); // unknown
    EXPECT_FALSE(dc.write_sysStr(nullptr, "x"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].source, DAS_CLOUD);
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "qr_code4bind")), "\"https://bind.example/abc\"");
}

// The first board is confined to a block, so it is gone before the second is set up. Board "2" has
// the "havc" table and board "1" does not.
TEST(DataCenterSys, HavcSetTemp)
{
    {
        Board b("2");
        Data_center dc(dct::kIot);
        EXPECT_TRUE(dc.write_havcSetTemp(22, DAS_UI));
        EXPECT_EQ(js(dc.dbRam_readItem("havc", "temp_set")), "22");
    }
    Board b("1");
    Data_center sw(dct::kIot);
    EXPECT_FALSE(sw.write_havcSetTemp(22, DAS_UI)); // no "havc" table: refused, the process goes on
}

// Each flag starts as false and must turn true after its write, so a getter bound to the wrong
// item would show up in the first or the second half.
TEST(DataCenterSys, CfgFlags)
{
    Board b("1");
    Data_center cfg(dct::kCfg);
    EXPECT_FALSE(cfg.read_cfgWorkmode());
    EXPECT_FALSE(cfg.read_cfgEngrFinished());
    EXPECT_FALSE(cfg.read_cfgOpenNetwork());
    EXPECT_FALSE(cfg.read_cfgSwitchMode());
    EXPECT_FALSE(cfg.read_cfgNormalMode());
    EXPECT_FALSE(cfg.read_cfgEngMode());
    for (const char *n : {"workmode", "isEngrFinished", "open_network_fg", "switch_mode", "normal_mode_fg",
                          "eng_mode_fg", "ota_download_flag"})
        EXPECT_TRUE(cfg.z8_dbRam_writeItem("cfg", n, cJSON_CreateTrue(), DAS_LOCAL)) << n;
    EXPECT_TRUE(cfg.read_cfgWorkmode());
    EXPECT_TRUE(cfg.read_cfgEngrFinished());
    EXPECT_TRUE(cfg.read_cfgOpenNetwork());
    EXPECT_TRUE(cfg.read_cfgSwitchMode());
    EXPECT_TRUE(cfg.read_cfgNormalMode());
    EXPECT_TRUE(cfg.read_cfgEngMode());
    // The name is matched regardless of case. ota_reboot_flag below was not written in the loop
    // and must still be false.
    EXPECT_TRUE(cfg.read_cfgBool("OTA_download_flag"));
    EXPECT_FALSE(cfg.read_cfgBool("ota_reboot_flag"));
}

// Clearing empties the four history columns in the file and leaves memory as it is, so the old
// text is still read until the next start.
TEST(DataCenterSys, ClearShortcutHistoryChangesOnlyTheFile)
{
    Board b("1");
    Data_center dc(dct::kIot);
    for (const char *n : {"set_shotcut_his1_s", "set_shotcut_his1_d", "set_shotcut_his2_s", "set_shotcut_his2_d",
                          "shotcut1"})
        EXPECT_TRUE(dc.z8_dbRam_writeItem("sys", n, cJSON_CreateString("scene"), DAS_UI));
    dc.db_clearShortcutHistory();
    Sql sql(b.db());
    // shotcut1 was filled with the same text and serves as the control: four empty columns, then
    // "scene" untouched.
    EXPECT_EQ(sql.one("SELECT set_shotcut_his1_s, set_shotcut_his1_d, set_shotcut_his2_s, set_shotcut_his2_d, "
                      "shotcut1 FROM sys"),
              "||||scene");
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_shotcut_his2_d")), "\"scene\"");
    Data_center again(dct::kIot);
    EXPECT_EQ(js(again.dbRam_readItem("sys", "set_shotcut_his2_d")), "\"\"");
}

// ---- answers ----

TEST(DataCenterAnswers, HavcAttrs)
{
    {
    Board b("2");
    Data_center dc(dct::kIot);
    cJSON *a = dc.read_havcAttrs();
    ASSERT_NE(a, nullptr);
    std::vector<std::string> names = dct::member_names(a);
    // An ASSERT, as the names are indexed below. The two fixed members come first, which leaves 61
    // that exist only on the board with the "havc" table.
    ASSERT_EQ(names.size(), 63u);
    EXPECT_EQ(names[0], "__uh_scene_mode_cfg");
    EXPECT_EQ(names[1], "__uh_set_temp_limit");
    EXPECT_EQ(names[2], "ver_master");
    EXPECT_EQ(names.back(), "set_ac_addr");
    // The false argument keeps js from releasing the node, which belongs to a and goes with it in
    // cJSON_Delete below.
    EXPECT_EQ(js(cJSON_GetObjectItem(a, "__uh_scene_mode_cfg"), false), "15");
    EXPECT_EQ(js(cJSON_GetObjectItem(a, "__uh_set_temp_limit"), false), "[500,3500]");
    EXPECT_EQ(js(cJSON_GetObjectItem(a, "temp_set"), false), "25");
    cJSON_Delete(a);
    }
    Board b("1");
    Data_center sw(dct::kIot);
    // Without the "havc" table the answer is still an object, reduced to the two fixed members.
    EXPECT_EQ(js(sw.read_havcAttrs()), R"({"__uh_scene_mode_cfg":15,"__uh_set_temp_limit":[500,3500]})");
}

TEST(DataCenterAnswers, FixedAnswers)
{
    Board b("1");
    Data_center dc(dct::kIot);
    EXPECT_EQ(js(dc.read_testItems()), R"({"test_items_mask":2047,"auth_items_desc":"123"})");
    EXPECT_EQ(dc.read_weather(), nullptr);
}

// The arrays follow the item numbers, so switching on lswitch_2 alone gives [false,true,false]. A
// board without switches answers with an empty array, not null.
TEST(DataCenterAnswers, LightsAndShortcuts)
{
    {
        Board b("1");
        Data_center dc(dct::kIot);
        EXPECT_TRUE(dc.z8_dbRam_writeItem("switch", "lswitch_2", cJSON_CreateTrue(), DAS_UI));
        EXPECT_TRUE(dc.z8_dbRam_writeItem("sys", "shotcut2", cJSON_CreateString("s2"), DAS_UI));
        EXPECT_EQ(js(dc.read_lightOnoff()), "[false,true,false]");
        EXPECT_EQ(js(dc.read_lightNames()), R"(["开关1","开关2","开关3"])");
        EXPECT_EQ(js(dc.read_shortcuts()), R"(["","s2"])");
    }
    Board b2("2");
    Data_center havc(dct::kIot);
    EXPECT_EQ(js(havc.read_lightOnoff()), "[]");
    EXPECT_EQ(js(havc.read_lightNames()), "[]");
}

// The serial number file ends in a newline that must not appear in the answer. Member order is
// checked as well, and for cid just the length of 11.
TEST(DataCenterAnswers, SysInfo)
{
    Board b("1");
    ASSERT_TRUE(fx::write_file(b.root.at("/appconfigs/sn"), "QX2024000123\n"));
    Data_center dc(dct::kIot);
    cJSON *info = dc.read_sysInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(dct::member_names(info), (std::vector<std::string>{"ver_app_new", "product_name", "sn", "ver_sys",
                                                                 "ver_gw", "ver_zb", "ver_app", "cid"}));
    EXPECT_STREQ(cJSON_GetObjectItem(info, "product_name")->valuestring, "Quarn智慧中控屏");
    EXPECT_STREQ(cJSON_GetObjectItem(info, "sn")->valuestring, "QX2024000123");
    EXPECT_STREQ(cJSON_GetObjectItem(info, "ver_app")->valuestring, "1.2.4");
    EXPECT_EQ(strlen(cJSON_GetObjectItem(info, "cid")->valuestring), 11u);
    cJSON_Delete(info);
}

// Both fields are JSON text: the reported states as input, and the expected answer, where "<null>"
// stands for no answer at all.
struct EpCase {
    const char *states;
    const char *answer;
};

class DataCenterLightEp : public ::testing::TestWithParam<EpCase> {};

// With lswitch_3 switched on, the stored states are [false,false,true]. The reported array is
// compared with them by position, and the first boolean that differs is returned with its reported
// value.
TEST_P(DataCenterLightEp, FirstDifferingEndpoint)
{
    Board b("1");
    Data_center dc(dct::kIot);
    EXPECT_TRUE(dc.z8_dbRam_writeItem("switch", "lswitch_3", cJSON_CreateTrue(), DAS_UI));
    cJSON *states = parse(GetParam().states);
    EXPECT_EQ(js(dc.z8_get_light_ep_actived(states)), GetParam().answer);
    cJSON_Delete(states);
}

// In ["x",true] the first entry is not a boolean and is passed over, so the second one is
// returned. The number 1 does not count as true either. In [false,false,false] the difference is
// at the third place, giving lswitch_3 as false. An empty array or an object gives no answer.
INSTANTIATE_TEST_SUITE_P(States, DataCenterLightEp,
                         ::testing::Values(EpCase{"[true,false,false]", R"({"lswitch_1":true})"},
                                           EpCase{R"(["x",true])", R"({"lswitch_2":true})"},
                                           EpCase{"[false,false,true]", "<null>"},
                                           EpCase{"[false,false,false]", R"({"lswitch_3":false})"},
                                           EpCase{"[null,1,{}]", "<null>"},
                                           EpCase{"[false,false,true,true]", "<null>"}, // no lswitch_4
                                           EpCase{"[]", "<null>"}, EpCase{R"({"a":true})", "<null>"}));

// The state is up for "1" and down for "0", an empty file, text that is not a number, and a
// missing file.
TEST(DataCenterSys, CarrierState)
{
    Board b("1");
    const std::string carrier = b.root.at("/sys/class/net/eth0/carrier");
    struct {
        const char *content;
        bool up;
    } cases[] = {{"1\n", true}, {"0\n", false}, {"", false}, {"up", false}, {nullptr, false}};
    for (auto &c : cases) {
        // Removes the previous case's file first, so that the null case really runs without one.
        unlink(carrier.c_str());
        if (c.content) {
            ASSERT_TRUE(fx::write_file(carrier, c.content));
        }
        EXPECT_EQ(Data_center::get_carrier_stat(), c.up) << (c.content ? c.content : "(missing)");
    }
}

// spex_sync writes spex.json relative to the working directory, so the test moves into a temporary
// one to keep the file away from the place it was started in.
TEST(DataCenterSys, SpexSyncWritesTheDocument)
{
    Board b("1");
    fx::TempDir cwd;
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    {
        Data_center dc(dct::kIot);
        // Old content that has to disappear: without a document the file is emptied and not left
        // as it was.
        ASSERT_TRUE(fx::write_file(cwd / "spex.json", "stale"));
        dc.spex_sync();
        std::string text = "?";
        EXPECT_TRUE(fx::read_file(cwd / "spex.json", &text));
        EXPECT_EQ(text, ""); // no document: emptied

        // The tree is handed to the instance through its public field, and the test does not free
        // it.
        dc.spex_root = parse(R"({"asr_auth_xunfei":"[\"p\",\"a\"]"})");
        dc.spex_sync();
        EXPECT_TRUE(fx::read_file(cwd / "spex.json", &text));
        // Parsed and printed again before comparing, so spacing in the written file does not
        // matter.
        EXPECT_EQ(js(parse(text.c_str())), R"({"asr_auth_xunfei":"[\"p\",\"a\"]"})");
    }
    // Goes back before the temporary directory is removed at the end of the test, so later tests
    // in this process do not run in a deleted directory.
    ASSERT_EQ(chdir(old), 0);
}

} // namespace
