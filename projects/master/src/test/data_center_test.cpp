// Data centre item model: item sets, typed writes, equality, lookups, callbacks and DP ids.
#include <string.h>

#include <atomic>
#include <thread>

#include "data_center_test_util.h"

using app::Data_center;
using dct::Board;
using dct::boolean;
using dct::Change;
using dct::js;
using dct::member_names;
using dct::num;
using dct::str;

namespace {

// Device type "1" yields the "sys" and "switch" tables. Several names are checked by position
// because the member order is part of the expected result: 39 names with lswitch_name_1 at index
// 36 leave just indexes 36 to 38 for the last group.
TEST(DataCenterItems, SwitchPanelHasSysAndSwitchTables)
{
    Board b("1");
    Data_center dc(dct::kIot);
    EXPECT_EQ(dc.read_localDevtp(), 1);
    cJSON *sys = dc.dbRam_readTable("sys");
    cJSON *sw = dc.dbRam_readTable("switch");
    ASSERT_NE(sys, nullptr);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(dc.dbRam_readTable("havc"), nullptr);
    EXPECT_EQ(dc.dbRam_readTable("cfg"), nullptr);

    std::vector<std::string> sys_names = member_names(sys);
    ASSERT_EQ(sys_names.size(), 39u);
    EXPECT_EQ(sys_names.front(), "ui_theme");
    EXPECT_EQ(sys_names[18], "set_addr_select"); // end of the left column
    EXPECT_EQ(sys_names[19], "set_lan");         // the right column follows
    EXPECT_EQ(sys_names[35], "is_binded");
    EXPECT_EQ(sys_names[36], "lswitch_name_1");
    EXPECT_EQ(member_names(sw), (std::vector<std::string>{"lswitch_3", "lswitch_1", "lswitch_2", "countdown_1",
                                                          "countdown_2", "countdown_3"}));

    // Every item is {"cur", "dft", "general3in1"}, in this order.
    EXPECT_EQ(js(cJSON_GetObjectItem(sys, "set_addr_select"), false),
              R"({"cur":" ","dft":" ","general3in1":null})");
    // cJSON_GetObjectItem returns a pointer into the parent tree, so js() is told not to release
    // it. Deleting a member that is still linked would leave the parent with a dangling child.
    EXPECT_EQ(js(cJSON_GetObjectItem(sys, "lswitch_name_2"), false),
              R"({"cur":"开关2","dft":"开关2","general3in1":null})");
    EXPECT_EQ(js(cJSON_GetObjectItem(sw, "countdown_1"), false),
              R"({"cur":0,"dft":0,"general3in1":{"rp_cng":false,"rp_per":0,"owner":false}})");
    EXPECT_EQ(js(dc.dbRam_readGeneral3in1("switch", "lswitch_1")), R"({"rp_cng":true,"rp_per":0,"owner":true})");
    // The text "null" is a printed JSON null: the item exists and its general3in1 holds no object.
    // A C null pointer would come out of js() as "<null>" instead.
    EXPECT_EQ(js(dc.dbRam_readGeneral3in1("sys", "set_vol")), "null");
}

TEST(DataCenterItems, HvacPanelHasHavcTableWithClassDefaults)
{
    Board b("2");
    Data_center dc(dct::kIot);
    EXPECT_EQ(dc.dbRam_readTable("switch"), nullptr);
    // The label items sit in "sys" but depend on the device type: type "1" has lswitch_name_1
    // there, type "2" does not.
    EXPECT_EQ(dc.dbRam_readItem("sys", "lswitch_name_1"), nullptr);
    cJSON *havc = dc.dbRam_readTable("havc");
    ASSERT_NE(havc, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(havc), 61);
    EXPECT_EQ(js(dc.dbRam_readItem("havc", "ver_master")), "\"1.0.4\"");
    EXPECT_EQ(js(dc.dbRam_readItem("havc", "485_double")), "\"/dev/ttyS3&/dev/ttyS1\"");
    // js() deletes what it prints here, so the read must hand over a value of the caller's own and
    // not a pointer into the live table.
    EXPECT_EQ(js(dc.dbRam_readGeneral3in1("havc", "temp_set")), R"({"rp_cng":true,"rp_per":5000,"owner":true})");
    EXPECT_EQ(js(dc.dbRam_readItem("havc", "Heart_deviceProtect")), "true");
    EXPECT_EQ(member_names(havc).back(), "set_ac_addr");
}

struct DevtpCase {
    const char *content; // nullptr: no file
    int devtp;
    bool has_switch;
};

// The fixture holds no state; it exists to give TEST_P its parameter type. Each case builds its
// own Board, so one device-type file cannot influence the next case.
class DataCenterDevtp : public ::testing::TestWithParam<DevtpCase> {};

TEST_P(DataCenterDevtp, DeviceTypeFileChoosesItems)
{
    const DevtpCase &c = GetParam();
    // A std::string must not be built from a null pointer, so null content is turned into the
    // empty string, which Board takes as the request to remove the device-type file.
    Board b(c.content ? c.content : "");
    Data_center dc(dct::kIot);
    EXPECT_EQ(dc.read_localDevtp(), c.devtp);
    EXPECT_EQ(dc.dbRam_readTable("switch") != nullptr, c.has_switch);
    EXPECT_NE(dc.dbRam_readTable("sys"), nullptr); // "sys" in every case
    // Type 2 is the one value that brings "havc"; its contents are checked in
    // HvacPanelHasHavcTableWithClassDefaults, so here the absence is asserted for the other types.
    if (c.devtp != 2) {
        EXPECT_EQ(dc.dbRam_readTable("havc"), nullptr);
    }
}

// In the accepted cases the last blank-separated word decides: "type 2" gives 2 and "2 1" gives 1,
// while "1x" is no number and gives -1. "1234567890" would still fit a 32-bit int, so its -1 comes
// from a limit other than overflow; the eight digits of "00000001" pass.
INSTANTIATE_TEST_SUITE_P(
    Files, DataCenterDevtp,
    ::testing::Values(DevtpCase{"1", 1, true}, DevtpCase{"1\n", 1, true}, DevtpCase{"type 2\n", 2, false},
                      DevtpCase{"  3  ", 3, false}, DevtpCase{"2 1", 1, true}, DevtpCase{nullptr, -1, false},
                      DevtpCase{"", -1, false}, DevtpCase{"abc", -1, false}, DevtpCase{"1x", -1, false},
                      DevtpCase{"1234567890", -1, false}, DevtpCase{"00000001", 1, true},
                      DevtpCase{"99999999999", -1, false}));

// The digit sits behind 100000 blanks. A reader that took in the whole file would return 1, so the
// expected -1 shows that reading stops before it gets there.
TEST(DataCenterItems, DeviceTypeFileIsReadWithABound)
{
    Board b("");
    std::string big(100000, ' ');
    big += "1";
    fx::write_file(b.root.at("/appconfigs/dev.cfg"), big);
    EXPECT_EQ(Data_center::z8_get_local_devtp("/appconfigs/dev.cfg"), -1);
    Data_center::z8_set_local_devtp("/appconfigs/dev.cfg", 2);
    std::string text;
    ASSERT_TRUE(fx::read_file(b.root.at("/appconfigs/dev.cfg"), &text));
    // The comparison covers the whole file, so it also proves that the setter replaced the 100001
    // old bytes and did not just overwrite the first two.
    EXPECT_EQ(text, "2\n");
    EXPECT_EQ(Data_center::z8_get_local_devtp("/appconfigs/dev.cfg"), 2);
}

TEST(DataCenterItems, CfgInstanceAndForeignPath)
{
    Board b("1");
    // The database path passed to the constructor chooses the item set: with kCfg there is a "cfg"
    // table and no "sys", although the board has a valid device type.
    Data_center cfg(dct::kCfg);
    cJSON *t = cfg.dbRam_readTable("cfg");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(t), 13);
    EXPECT_EQ(member_names(t).front(), "workmode");
    EXPECT_EQ(member_names(t).back(), "engr_version");
    EXPECT_EQ(js(cfg.dbRam_readItem("cfg", "engr_ip")), "\"192.168.33.44\"");
    EXPECT_EQ(js(cfg.dbRam_readItem("cfg", "engr_port")), "3341");
    EXPECT_EQ(cfg.dbRam_readTable("sys"), nullptr);

    // Any other path registers nothing; the rooted form of a known path is not the logical path.
    Data_center other("/customer/hausgear/other.db");
    EXPECT_EQ(other.dbRam_readTable("sys"), nullptr);
    EXPECT_EQ(other.dbRam_readTable("cfg"), nullptr);
}

// ---- typed writes ----

struct WriteCase {
    const char *name;
    const char *table;
    const char *item;
    // A function rather than a ready value, because the parameters are built once and copied
    // around by gtest, while each write needs a fresh cJSON tree. Lambdas without captures convert
    // to this pointer type.
    cJSON *(*make)();
    // What the write returns. An equal value counts as success, so true does not imply that
    // anything changed; the callback field tells those cases apart.
    bool result;
    // Null where the table or item does not exist, since there is no value to read back then.
    const char *cur_after; // printed "cur" after the write
    bool callback;
};

class DataCenterWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DataCenterWrite, TypedWrite)
{
    const WriteCase &c = GetParam();
    Board b("1");
    Data_center dc(dct::kIot);
    std::vector<Change> seen;
    // Both tables record into the same vector, so the final count also catches a callback that
    // fires for the wrong table. The recorder keeps a bare pointer to the vector, which must
    // therefore outlive the writes.
    dc.reg_dataActiveCb("sys", dct::recorder(&seen));
    dc.reg_dataActiveCb("switch", dct::recorder(&seen));
    // The test keeps no pointer to the value from make() and does not free it, neither for
    // accepted nor for refused writes.
    EXPECT_EQ(dc.z8_dbRam_writeItem(c.table, c.item, c.make(), DAS_UI, true), c.result);
    if (c.cur_after) {
        EXPECT_EQ(js(dc.dbRam_readItem(c.table, c.item)), c.cur_after);
    }
    EXPECT_EQ(seen.size(), c.callback ? 1u : 0u);
}

// gtest needs parameter names that are unique and free of blanks and punctuation, which is why the
// name fields are written as single words.
std::string write_case_name(const ::testing::TestParamInfo<WriteCase> &i) { return i.param.name; }

// Three groups: real changes, equal values that succeed silently, and refusals that leave "cur" as
// it was. Numbers compare by their integer part: cJSON turns 80.7 into valueint 80, which equals
// the stored 80, so no callback runs. Types are not converted, so the number 0 is refused for a
// bool item and the string "90" for a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataCenterWrite,
    ::testing::Values(
        WriteCase{"BoolChanged", "switch", "lswitch_1", [] { return boolean(true); }, true, "true", true},
        WriteCase{"NumberChanged", "sys", "set_vol", [] { return num(55); }, true, "55", true},
        WriteCase{"StringChanged", "sys", "setProv", [] { return str("吉林"); }, true, "\"吉林\"", true},
        WriteCase{"FalseOverTrue", "sys", "wifi_onoff", [] { return boolean(false); }, true, "false", true},
        WriteCase{"EqualBool", "switch", "lswitch_2", [] { return boolean(false); }, true, "false", false},
        WriteCase{"EqualNumberByInteger", "sys", "set_vol", [] { return num(80.7); }, true, "80", false},
        WriteCase{"EqualString", "sys", "weather", [] { return str("22"); }, true, "\"22\"", false},
        WriteCase{"NumberToString", "sys", "setProv", [] { return num(1); }, false, "\"\"", false},
        WriteCase{"StringToNumber", "sys", "set_vol", [] { return str("90"); }, false, "80", false},
        WriteCase{"StringToBool", "sys", "asr_en", [] { return str("false"); }, false, "true", false},
        WriteCase{"NumberToBool", "sys", "asr_en", [] { return num(0); }, false, "true", false},
        WriteCase{"BoolToNumber", "sys", "ui_theme", [] { return boolean(true); }, false, "0", false},
        WriteCase{"NullValue", "sys", "ui_theme", [] { return cJSON_CreateNull(); }, false, "0", false},
        WriteCase{"ArrayValue", "sys", "shotcut1", [] { return cJSON_CreateArray(); }, false, "\"\"", false},
        WriteCase{"ObjectValue", "sys", "shotcut1", [] { return cJSON_CreateObject(); }, false, "\"\"", false},
        WriteCase{"MissingValue", "sys", "ui_theme", []() -> cJSON * { return nullptr; }, false, "0", false},
        WriteCase{"UnknownItem", "sys", "no_such_item", [] { return num(1); }, false, nullptr, false},
        WriteCase{"UnknownTable", "havc", "temp_set", [] { return num(1); }, false, nullptr, false},
        WriteCase{"ItemOfOtherTable", "switch", "set_vol", [] { return num(1); }, false, nullptr, false}),
    write_case_name);

// Small moves of temp_current are swallowed. From 400, both 409 and 391 differ by 9 and change
// nothing, while 410 differs by 10 and is taken. The next comparison is against 410: 401 is 9 away
// and ignored, 400 is 10 away and taken. A swallowed write still returns true.
TEST(DataCenterWrite, TempCurrentToleratesNine)
{
    Board b("2");
    Data_center dc(dct::kIot);
    std::vector<Change> seen;
    dc.reg_dataActiveCb("havc", dct::recorder(&seen));
    struct {
        const char *item;
        double v;
        bool changed;
    } steps[] = {
        {"temp_current", 409, false}, {"temp_current", 391, false}, {"temp_current", 410, true},
        {"temp_current", 401, false}, {"temp_current", 400, true},  {"temp_set", 26, true},
        {"humidity", 31, true},
    };
    size_t calls = 0;
    for (auto &s : steps) {
        EXPECT_TRUE(dc.z8_dbRam_writeItem("havc", s.item, num(s.v), DAS_CLOUD)) << s.item << " " << s.v;
        // The bool adds 0 or 1, so calls is the running total expected so far. Comparing after
        // each step names the step that went wrong, not just a wrong sum at the end.
        calls += s.changed;
        EXPECT_EQ(seen.size(), calls) << s.item << " " << s.v;
    }
    EXPECT_EQ(js(dc.dbRam_readItem("havc", "temp_current")), "400");
}

TEST(DataCenterWrite, NamesMatchInAnyCase)
{
    Board b("2");
    Data_center dc(dct::kIot);
    std::vector<Change> seen;
    dc.reg_dataActiveCb("havc", dct::recorder(&seen));
    // The fifth argument is left to its default, and the SQL check at the end of the test still
    // finds the value in the database, so storing is what happens unless a caller declines it.
    EXPECT_TRUE(dc.z8_dbRam_writeItem("havc", "TEMP_SET", num(27), DAS_UI));
    EXPECT_EQ(js(dc.dbRam_readItem("HAVC", "Temp_Set")), "27");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].item, "TEMP_SET"); // the writer's spelling reaches the callback

    // The table name must match the callback map exactly for the callback to run.
    EXPECT_TRUE(dc.z8_dbRam_writeItem("Havc", "temp_set", num(28), DAS_UI));
    EXPECT_EQ(js(dc.dbRam_readItem("havc", "temp_set")), "28");
    EXPECT_EQ(seen.size(), 1u);

    // The stored column is the registered one.
    dct::Sql sql(b.db());
    // The SQL connection is separate from the one used by dc, so it sees what has been committed
    // to the file and not what dc holds in memory.
    EXPECT_EQ(sql.one("SELECT temp_set FROM havc"), "28");
}

// ---- callbacks ----

TEST(DataCenterCallbacks, ChangeCarriesValuesAndSource)
{
    Board b("1");
    Data_center dc(dct::kIot);
    std::vector<Change> seen, second;
    dc.reg_dataActiveCb("switch", dct::recorder(&seen));
    dc.reg_dataActiveCb("switch", dct::recorder(&second)); // the first one stays

    struct {
        const char *item;
        bool v;
        DataActiveSrc_E src;
    } writes[] = {{"lswitch_1", true, DAS_UI}, {"lswitch_1", false, DAS_CLOUD}, {"lswitch_3", true, DAS_LOCAL},
                  {"lswitch_2", true, (DataActiveSrc_E)3}};
    // Each write differs from the value before it, which is why four callbacks are expected.
    // lswitch_1 goes false, true, false, so its second record must carry "true" as the old value.
    for (auto &w : writes)
        EXPECT_TRUE(dc.z8_dbRam_writeItem("switch", w.item, boolean(w.v), w.src));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(seen[0].item, "lswitch_1");
    EXPECT_EQ(seen[0].new_value, "true");
    EXPECT_EQ(seen[0].old_value, "false");
    EXPECT_EQ(seen[0].source, DAS_UI);
    EXPECT_EQ(seen[1].new_value, "false");
    EXPECT_EQ(seen[1].old_value, "true");
    EXPECT_EQ(seen[1].source, DAS_CLOUD);
    EXPECT_EQ(seen[2].source, DAS_LOCAL);
    // The source is handed through as a plain number; the callback gets 3 just as the writer gave
    // it.
    EXPECT_EQ(seen[3].source, 3);
}

// With the last argument false the new value reaches memory and the callback, but not the
// database, and the call returns false. A false result therefore does not prove that a write was
// refused.
TEST(DataCenterCallbacks, UnstoredChangeReportsFalseButIsApplied)
{
    Board b("1");
    Data_center dc(dct::kIot);
    std::vector<Change> seen;
    dc.reg_dataActiveCb("sys", dct::recorder(&seen));
    EXPECT_FALSE(dc.z8_dbRam_writeItem("sys", "set_lum", num(500), DAS_UI, false));
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_lum")), "500");
    EXPECT_EQ(seen.size(), 1u);
    dct::Sql sql(b.db());
    EXPECT_EQ(sql.one("SELECT set_lum FROM sys"), "800"); // not stored
}

// A callback may read and write the instance that called it. If the callback ran under a lock that
// cannot be taken twice by one thread, this test would hang.
TEST(DataCenterCallbacks, CallbackMayUseTheInstance)
{
    Board b("1");
    Data_center dc(dct::kIot);
    int calls = 0;
    dc.reg_dataActiveCb("switch", [&](const char *item, cJSON *, cJSON *, DataActiveSrc_E) {
        calls++;
        cJSON *v = dc.dbRam_readItem("switch", item); // still the old value while the callback runs
        EXPECT_EQ(js(v), "false");
        // The condition ends the nesting: the write to lswitch_1 triggers one to lswitch_2, whose
        // own callback writes nothing, which makes two calls. The inner write finishes before the
        // outer value is applied.
        if (strcmp(item, "lswitch_1") == 0)
            dc.z8_dbRam_writeItem("switch", "lswitch_2", boolean(true), DAS_LOCAL);
    });
    EXPECT_TRUE(dc.z8_dbRam_writeItem("switch", "lswitch_1", boolean(true), DAS_UI));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(js(dc.dbRam_readItem("switch", "lswitch_2")), "true");
}

TEST(DataCenterCallbacks, ReAnnouncement)
{
    Board b("1");
    Data_center dc(dct::kIot);
    std::vector<Change> sw, sys;
    dc.reg_dataActiveCb("switch", dct::recorder(&sw));
    dc.reg_dataActiveCb("sys", dct::recorder(&sys));
    dc.dbRam_activeCbFromOnlySrc(DAS_ONLY_2UI);
    // Re-announcing calls back once per item, so the counts equal the table sizes, 6 and 39. The
    // old value arrives as a null pointer because nothing has changed.
    ASSERT_EQ(sw.size(), 6u);
    EXPECT_EQ(sys.size(), 39u);
    EXPECT_EQ(sw[0].item, "lswitch_3");
    EXPECT_EQ(sw[0].old_value, "<null>");
    EXPECT_EQ(sw[0].source, DAS_ONLY_2UI);

    sw.clear();
    // The lookup ignores case, and the callback receives the registered spelling. That differs
    // from a write, where the writer's spelling is passed on.
    dc.dbRam_activeCbOfItem(DAS_CLOUD, "switch", "LSWITCH_2");
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].item, "lswitch_2");
    EXPECT_EQ(sw[0].source, DAS_CLOUD);
    // An unknown item and an unknown table are both ignored without a callback, so the count stays
    // at 1.
    dc.dbRam_activeCbOfItem(DAS_CLOUD, "switch", "nope");
    dc.dbRam_activeCbOfItem(DAS_CLOUD, "havc", "temp_set");
    EXPECT_EQ(sw.size(), 1u);
}

// Each of the four threads writes an item of its own 200 times, and each write differs from the
// one before, so exactly 4 * 200 = 800 callbacks are due. A lost or doubled change would alter
// that number.
TEST(DataCenterCallbacks, WritersOfSeveralThreads)
{
    Board b("1");
    Data_center dc(dct::kIot);
    std::atomic<int> calls{0};
    dc.reg_dataActiveCb("switch", [&](const char *, cJSON *, cJSON *, DataActiveSrc_E) { calls++; });
    const char *items[] = {"countdown_1", "countdown_2", "countdown_3", "lswitch_1"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 1; i <= 200; i++) {
                // The counters run from 1 to 200 over a start value of 0. The switch gets i % 2,
                // so it turns true at i = 1, alternates, and ends false at i = 200.
                cJSON *v = t == 3 ? cJSON_CreateBool(i % 2) : cJSON_CreateNumber(i);
                dc.z8_dbRam_writeItem("switch", items[t], v, DAS_LOCAL, false);
                // Reads the item that the neighbouring thread is writing, so reads and writes of
                // one item overlap. The result is deleted here, which requires it to be a copy.
                cJSON_Delete(dc.dbRam_readItem("switch", items[(t + 1) % 4]));
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(calls.load(), 800);
    EXPECT_EQ(js(dc.dbRam_readItem("switch", "countdown_2")), "200");
    EXPECT_EQ(js(dc.dbRam_readItem("switch", "lswitch_1")), "false");
}

TEST(DataCenterCallbacksDeathTest, ReAnnouncementNeedsAOneTargetSource)
{
    Board b("1");
    // The instance is built inside the block because the block runs in a child process: an open
    // SQLite connection must not be carried across a fork. The last argument must match what the
    // child prints to stderr.
    EXPECT_DEATH(
        {
            Data_center dc(dct::kIot);
            dc.dbRam_activeCbFromOnlySrc(DAS_UI);
        },
        "DAS_ONLY_2CLOUD");
}

// ---- registration ----

TEST(DataCenterRegistry, FirstRegistrationWins)
{
    Board b("1");
    Data_center dc(dct::kIot);
    // The name differs from the registered one in case alone and still counts as a duplicate, so
    // the default of 80 survives.
    dc.z8_dbRam_regItem("sys", "SET_VOL", num(1), app::PROP_VALUE, -1);
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_vol")), "80");
    // A repeated registration with reporting fields leaves the value at 80 but does set
    // general3in1, which was JSON null for set_vol before this call.
    dc.z8_dbRam_regItem("sys", "set_vol", num(2), true, 7, false, app::PROP_VALUE, -1);
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_vol")), "80");
    EXPECT_EQ(js(dc.dbRam_readGeneral3in1("sys", "set_vol")), R"({"rp_cng":true,"rp_per":7,"owner":false})");
}

TEST(DataCenterRegistry, DpIdMap)
{
    Board b("1");
    Data_center dc(dct::kIot);
    // Built after dc on purpose: the id map is reached through static functions and shared by the
    // instances, so this constructor could have wiped it.
    Data_center cfg(dct::kCfg); // adds nothing, clears nothing
    EXPECT_STREQ(Data_center::get_localDev_nm_by_dpid(16), "lswitch_1");
    EXPECT_STREQ(Data_center::get_localDev_nm_by_dpid(3), "lswitch_3");
    EXPECT_STREQ(Data_center::get_localDev_nm_by_dpid(103), "countdown_3");
    EXPECT_EQ(Data_center::get_localDev_nm_by_dpid(18), nullptr);
    EXPECT_EQ(Data_center::get_localDev_dpid_by_nm("lswitch_2"), 17);
    EXPECT_EQ(Data_center::get_localDev_dpid_by_nm("LSWITCH_2"), -1); // exact names
    // set_vol is a registered item, but it has no DP id, and so gives the same -1 as an unknown
    // name.
    EXPECT_EQ(Data_center::get_localDev_dpid_by_nm("set_vol"), -1);
    EXPECT_EQ(Data_center::get_localDev_dpid_by_nm(nullptr), -1);
}

TEST(DataCenterRegistry, HvacDpIds)
{
    Board b("2");
    Data_center dc(dct::kIot);
    EXPECT_STREQ(Data_center::get_localDev_nm_by_dpid(101), "temp_set");
    // The map outlives an instance, so entries of a switch panel built earlier in the same process
    // could still be there; building a type "2" instance has to replace them.
    EXPECT_EQ(Data_center::get_localDev_nm_by_dpid(16), nullptr); // the switch map is gone
    EXPECT_EQ(Data_center::get_localDev_dpid_by_nm("ver_master"), -1);
}

// Reading with the wrong type ends the process instead of returning a default: set_vol holds the
// number 80, and the bool read stops on its type check.
TEST(DataCenterRegistryDeathTest, BoolReadOfANumberStops)
{
    Board b("1");
    EXPECT_DEATH(
        {
            Data_center dc(dct::kIot);
            dc.quarn_dbRam_read_bool("sys", "set_vol");
        },
        "cJSON_IsBool");
}

} // namespace
