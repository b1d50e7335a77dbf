// The translation engine's stores and tables: the translation-file store over a real record database
// and storage directory, the bridge device-type rules (as the Zigbee core's join handling reaches
// them through its table), the sub-device translation table, and the product id table with its cloud
// lookup against the local cloud.
#include "dp_trans_util.h"
#include "dp_trans_cloud.h"

#include "dp_eng_pid_table.h"
#include "dp_eng_rcd_key.h"
#include "gw_async_task.h"
#include "gw_cntl.h"
#include "gw_matter_check_task.h"
#include "gw_matter_engine.h"
#include "gw_matter_trans_file_download.h"
#include "gw_reli_http_report.h"
#include "kora_gw_base_event.h"
#include "nw_status_fixture.h"
#include "gw_matter_trans_file_mana.h"
#include "kora_matter_eng_inf.h"
#include "kora_matter_file_map.h"
#include "gw_sub_dev_table.h"
#include "gw_zigbee_bridge.h"
#include "kora_z3_bridge_rules.h"
#include "pkl_root.h"
#include "rcd_db.h"
#include "rdb_image.h"
#include "sto_cut.h"
#include "subdev_core.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

using dpt::LogCapture;

namespace {

// Made by Env before the first test and deleted after the last one. The tests use logical paths
// such as /data/trans and turn them into host paths with at() when they look at the disk
// themselves.
fx::TempRoot *g_root;
// Null until cloud_up() is first called. The tests that use it share one instance, so its answers
// and its list of requests carry over from test to test; for that reason they compare call counts
// with an earlier count or empty the old answer first.
htt::LocalCloud *g_cloud;

// Setup shared by the whole binary. The record databases, the engine and the sub-device core are
// initialised once here, so a test that needs an empty store or table has to empty it itself.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        htt::Clock::install(); // before any timer thread: the queue's and the check's timers run on it
        LogCapture::start();
        g_root = new fx::TempRoot(false);
        // The directory has to be there before rcd_db_init, which places the record databases
        // under /data.
        mkdir(g_root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, kora_matter_eng_init(&dpt::os_mutexes()));
        ASSERT_EQ(0, subdev_core_init());
    }
    void TearDown() override
    {
        // The cloud was started on *g_root and the databases keep their files there, so both end
        // before the folder is deleted. If no test asked for the cloud, g_cloud is null and the
        // delete does nothing.
        delete g_cloud;
        rcd_db_close_all();
        delete g_root;
    }
};
// googletest takes ownership of the Env and deletes it. The variable exists so that the
// registration runs during static initialisation, before the tests are started.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Builds a zeroed join record with the given endpoints and model. ucEndNum is both the write index
// and the resulting count: {1, 2, 3, 242} fills slots 0 to 3 and leaves it at 4. The list must fit
// the record's 20 slots.
z3_dev_join_info join_of(std::initializer_list<uint8_t> eps, const char *model = "")
{
    z3_dev_join_info j;
    memset(&j, 0, sizeof j);
    snprintf(j.EuiStr, sizeof j.EuiStr, "00124b0001020304");
    for (uint8_t e : eps)
        j.endpoint[j.ucEndNum++] = e;
    snprintf(j.modeId, sizeof j.modeId, "%s", model);
    return j;
}

// Hands back the type alone. The return code is dropped, so tests that expect -1 call
// gw_zigbee_bridge_type_of themselves. The unlikely start value stays if the callee writes
// nothing, which then shows in the comparison.
int bridge_type(uint32_t uddd, uint32_t uddd2)
{
    int t = -12345;
    gw_zigbee_bridge_type_of(uddd, uddd2, &t);
    return t;
}

// ---- bridge device-type rules ----

TEST(BridgeRules, BridgeTypeTable)
{
    // For 1065 the codes 1 to 8 count up from 1056 (3 gives 1058, 8 gives 1063), and from 9 on the
    // kind itself comes back. 1065 and 1795 have no type for code 0: -1, with the kind still
    // written to the output. 0x00aa0429 has 1065 (0x0429) in its low 16 bits and follows that
    // rule, while 0x10212, whose low half is 530, comes back unchanged.
    struct Case {
        uint32_t uddd, uddd2;
        int type, rc;
    } cases[] = {
        {1065, 0, 1065, -1},   {1065, 1, 1056, 0},    {1065, 3, 1058, 0},    {1065, 8, 1063, 0},
        {1065, 9, 1065, 0},    {1065, 15, 1065, 0},   {1795, 0, 1795, -1},   {1795, 1, 2032, 0},
        {1795, 2, 2033, 0},    {1795, 3, 2032, 0},    {530, 0, 752, 0},      {530, 5, 753, 0},
        {2197, 0, 2047, 0},    {2197, 15, 2062, 0},   {2821, 0, 3056, 0},    {2822, 2, 3058, 0},
        {2823, 3, 3059, 0},    {2823, 4, 3060, 0},    {0x10212, 0, 0x10212, 0}, {0x00aa0429, 2, 1057, 0},
        {0x1234, 7, 0x1234, 0},
    };
    for (const Case &c : cases) {
        int t = 0;
        EXPECT_EQ(c.rc, gw_zigbee_bridge_type_of(c.uddd, c.uddd2, &t)) << c.uddd << "/" << c.uddd2;
        EXPECT_EQ(c.type, t) << c.uddd << "/" << c.uddd2;
    }
    // The device form reads kind and code from the record: 1065 with code 6 gives 1061. A null
    // device is a missing argument and answers -2, apart from the -1 of a kind without a type for
    // its code.
    subdev_dev_if dev;
    memset(&dev, 0, sizeof dev);
    dev.uddd = 1065;
    dev.uddd2 = 6;
    int t = 0;
    EXPECT_EQ(0, gw_zigbee_bridge_type_get(&dev, &t));
    EXPECT_EQ(1061, t);
    EXPECT_EQ(-2, gw_zigbee_bridge_type_get(nullptr, &t));
}

TEST(BridgeRules, SubTypeRuleCountsApplicationEndpointsOnce)
{
    // 242 is the Zigbee Green Power endpoint and no application endpoint, so four endpoints count
    // as 3, and code 3 of 1065 is type 1058.
    z3_dev_join_info socket3 = join_of({1, 2, 3, 242});
    uint32_t w = 0;
    ASSERT_EQ(0, gw_zigbee_bridge_uddd2_set_by_uddd(&socket3, 1065, &w));
    EXPECT_EQ(3u, w);
    EXPECT_EQ(1058, bridge_type(1065, w));
    // The description read applies it again: the code stands.
    ASSERT_EQ(0, gw_zigbee_bridge_uddd2_set_by_uddd(&socket3, 1065, &w));
    EXPECT_EQ(3u, w);

    // With the Green Power endpoint alone the count is 0. Setting it still succeeds; it is the
    // later type lookup that answers -1, because 1065 has no type for code 0.
    z3_dev_join_info gp_only = join_of({242});
    w = 0;
    EXPECT_EQ(0, gw_zigbee_bridge_uddd2_set_by_uddd(&gp_only, 1065, &w));
    EXPECT_EQ(0u, w);
    int t = 0;
    EXPECT_EQ(-1, gw_zigbee_bridge_type_of(1065, w, &t));

    // Nine endpoints go past the last code with a type of its own (8, type 1063), so the lookup
    // gives the kind itself, 1065.
    z3_dev_join_info nine = join_of({1, 2, 3, 4, 5, 6, 7, 8, 9});
    w = 0;
    ASSERT_EQ(0, gw_zigbee_bridge_uddd2_set_by_uddd(&nine, 1065, &w));
    EXPECT_EQ(1065, bridge_type(1065, w));

    // Cover switches: one, two, three buttons.
    const int covers[] = {2032, 2033, 2032};
    for (uint8_t n = 1; n <= 3; n++) {
        // Starts without endpoints and appends 1 to n. Three buttons lead to the same type as one,
        // 2032, so the expected list is not a rising sequence.
        z3_dev_join_info j = join_of({});
        for (uint8_t e = 1; e <= n; e++)
            j.endpoint[j.ucEndNum++] = e;
        w = 0;
        ASSERT_EQ(0, gw_zigbee_bridge_uddd2_set_by_uddd(&j, 1795, &w));
        EXPECT_EQ(covers[n - 1], bridge_type(1795, w)) << (int)n;
    }
    // The other high bits of the word stay; other kinds are refused unchanged.
    w = 1u << 30;
    // 0x01000429 carries 1065 in its low 16 bits, so the endpoint rule applies. Bit 30 was set
    // before the call and has to survive it: 0x40000000 becomes 0x40000003.
    ASSERT_EQ(0, gw_zigbee_bridge_uddd2_set_by_uddd(&socket3, 0x01000429, &w));
    EXPECT_EQ((1u << 30) | 3u, w);
    w = 0;
    // Neither kind takes its code from the endpoints. 2822 gets it from the model name, as
    // LightCodeByModel shows, so an endpoint count written here would select a wrong light type.
    EXPECT_EQ(-1, gw_zigbee_bridge_uddd2_set_by_uddd(&socket3, 0x10212, &w));
    EXPECT_EQ(-1, gw_zigbee_bridge_uddd2_set_by_uddd(&socket3, 2822, &w));
    EXPECT_EQ(0u, w);
    subdev_dev_if dev;
    memset(&dev, 0, sizeof dev);
    dev.uddd = 2197;
    // The kind comes from dev.uddd here, but the code is written to the word passed in, not read
    // back from the device record.
    ASSERT_EQ(0, gw_zigbee_bridge_uddd2_set(&socket3, &dev, &w));
    EXPECT_EQ(3u, w);
    EXPECT_TRUE(LogCapture::has("dp_engine set scene selector fh6 uddd2type 3 0x0003"));
    // An endpoint count past the record's 20 slots reads only the slots.
    z3_dev_join_info many = join_of({});
    // 200 is ten times the number of slots. The resulting word is not compared; what counts is
    // that the call ends normally with 0 and does not take the record's count as its loop bound.
    many.ucEndNum = 200;
    w = 0;
    EXPECT_EQ(0, gw_zigbee_bridge_uddd2_set_by_uddd(&many, 530, &w));
}

TEST(BridgeRules, LightCodeByModel)
{
    // The model is matched by a case-sensitive prefix: VK0502-X and VK0505abc count, vk0503 does
    // not. The final digits 1 to 5 give the codes 0 to 4. A model without a match gives 0, the
    // same code as VK0501, and the call still returns 0, so the return value does not tell the two
    // apart.
    struct Case {
        const char *model;
        uint32_t code;
    } cases[] = {{"VK0501", 0}, {"VK0502-X", 1}, {"VK0503", 2}, {"VK0504", 3}, {"VK0505abc", 4},
                 {"VK0506", 0}, {"VK050", 0},   {"vk0503", 0}, {"", 0}};
    for (const Case &c : cases) {
        z3_dev_join_info j = join_of({1}, c.model);
        uint32_t w = 1u << 30;
        EXPECT_EQ(0, gw_zigbee_bridge_light_type_set(&j, &w));
        EXPECT_EQ((1u << 30) | c.code, w) << c.model;
    }
    // Carries the code on to the type: VK0503 gives code 2, and 2822 with code 2 is 3058. Bit 30
    // is set in the word to show that the lookup is not disturbed by it.
    z3_dev_join_info j = join_of({1}, "VK0503");
    uint32_t w = 1u << 30;
    gw_zigbee_bridge_light_type_set(&j, &w);
    EXPECT_EQ(3058, bridge_type(2822, w));
}

TEST(BridgeRules, ZigbeeCoreTableEmptyAndFilled)
{
    z3_dev_join_info j = join_of({1, 2, 3}, "VK0503");
    uint32_t w = 0;
    // With no rules set, the light and file-bind calls answer 0 and the endpoint rule answers -1,
    // and none of them touches the word. Setting null first makes this hold whatever ran earlier
    // in the process.
    kora_z3_bridge_rules_set(nullptr);
    EXPECT_EQ(0, kora_z3_bridge_light_type_set(&j, &w));
    EXPECT_EQ(-1, kora_z3_bridge_uddd2_set_by_uddd(&j, 1065, &w));
    EXPECT_EQ(0, kora_z3_bridge_dev_file_bind("00124b0001020304"));
    EXPECT_EQ(0u, w);
    // The braces zero the whole table, so entries not assigned here are null. Only the two rules
    // this test calls are filled in.
    kora_z3_bridge_rule_ops ops = {};
    ops.light_type_set = gw_zigbee_bridge_light_type_set;
    ops.uddd2_set_by_uddd = gw_zigbee_bridge_uddd2_set_by_uddd;
    kora_z3_bridge_rules_set(&ops);
    EXPECT_EQ(0, kora_z3_bridge_light_type_set(&j, &w));
    EXPECT_EQ(2u, w);
    w = 0;
    EXPECT_EQ(0, kora_z3_bridge_uddd2_set_by_uddd(&j, 1065, &w));
    EXPECT_EQ(3u, w);
    // The rules are process-wide, so they are taken out again and do not stay in force for later
    // tests.
    kora_z3_bridge_rules_set(nullptr);
}

// ---- sub-device translation table ----

zg_dev_table_record zg(const std::string &id, const std::string &file)
{
    zg_dev_table_record r;
    memset(&r, 0, sizeof r);
    snprintf(r.id, sizeof r.id, "%s", id.c_str());
    snprintf(r.lua_file_name, sizeof r.lua_file_name, "%s", file.c_str());
    return r;
}

// Counts the records in the database, while gw_sub_dev_table_count counts the map in memory. The
// tests compare the two to see entries that reached only one of them.
uint32_t stored_records()
{
    uint32_t n = 0;
    EXPECT_EQ(0, rcd_entry_num_get(GW_SUB_ZG_TABLE_NAME, &n));
    return n;
}

TEST(SubDevTable, AddFindChangeDeleteReloadDestroy)
{
    uint32_t n = 0;
    LogCapture::clear();
    // Without init there is no map, so even counting fails with -1. The output is not meant to be
    // used in that case.
    EXPECT_EQ(-1, gw_sub_dev_table_count(&n));
    EXPECT_TRUE(LogCapture::has("Zigbee table have not create!!!"));

    ASSERT_EQ(0, gw_sub_dev_table_init(50));
    // Long values on purpose: an id of 32 characters and a file name of 119 have to come back from
    // the map uncut.
    const std::string id32(32, 'a');
    const std::string file119(119, 'f');
    zg_dev_table_record a = zg("00124b0001020304", "pk1_s1_1.0.Z");
    zg_dev_table_record a2 = zg("00124b0001020304", "pk2_s2_1.0.Z");
    zg_dev_table_record b = zg(id32, file119);
    zg_dev_table_record c = zg("00124b00aaaaaaaa", "1058_s_2.json");
    // Add completes the caller's record: zg() leaves the version empty, and after the call it
    // holds 1.0, taken from the file name pk1_s1_1.0.Z.
    ASSERT_EQ(0, gw_sub_dev_table_add(&a));
    EXPECT_STREQ("1.0", a.version);
    ASSERT_EQ(0, gw_sub_dev_table_add(&a2)); // same id: replaced
    ASSERT_EQ(0, gw_sub_dev_table_add(&b));
    ASSERT_EQ(0, gw_sub_dev_table_add(&c));
    // Four adds, two of them for the same id, leave three entries in the map. One of the three is
    // refused by the record table, so the stored count is 2.
    ASSERT_EQ(0, gw_sub_dev_table_count(&n));
    EXPECT_EQ(3u, n);
    // Record keys hold 31 characters: a 32-character id lives in the map only.
    EXPECT_TRUE(LogCapture::has("Zigbee sub device add to db fail," + id32));
    EXPECT_EQ(2u, stored_records());
    zg_dev_table_record *held = nullptr;
    ASSERT_EQ(0, gw_sub_dev_table_find(a.id, &held));
    EXPECT_STREQ("pk2_s2_1.0.Z", held->lua_file_name);
    ASSERT_EQ(0, gw_sub_dev_table_find(id32.c_str(), &held));
    EXPECT_EQ(file119, held->lua_file_name);
    EXPECT_EQ(-1, gw_sub_dev_table_find("nothere", &held));
    EXPECT_TRUE(LogCapture::has("Find zigbee table by id fail, id:nothere ret:-1."));

    // Change: in memory and in the record table.
    ASSERT_EQ(0, gw_sub_dev_table_find(c.id, &held));
    zg_dev_table_record c2 = zg(c.id, "1061_s_2.json");
    snprintf(c2.version, sizeof c2.version, "1.0");
    // Change works through the pointer that find handed out, so the new name can be read from held
    // without another find. The table print further down has to show the same name.
    ASSERT_EQ(0, gw_sub_dev_table_change(held, &c2));
    EXPECT_STREQ("1061_s_2.json", held->lua_file_name);

    // Delete of an id not held: the map's not-found, the record table untouched.
    EXPECT_NE(0, gw_sub_dev_table_delete("nothere"));
    EXPECT_EQ(2u, stored_records());
    gw_sub_dev_table_delete(id32.c_str()); // the map's entry goes; the record table never had it
    EXPECT_EQ(-1, gw_sub_dev_table_find(id32.c_str(), &held));
    EXPECT_EQ(2u, stored_records());

    // Walk order: newest first; a non-zero result stops it.
    std::vector<std::string> ids;
    // A lambda without captures converts to a plain function pointer, so the vector travels
    // through the user pointer. The 32-character id was deleted above, which leaves the entry
    // added last, c, followed by a.
    gw_sub_dev_table_foreach(
        [](void *u, const char *id, zg_dev_table_record *) {
            ((std::vector<std::string> *)u)->push_back(id);
            return 0;
        },
        &ids);
    EXPECT_EQ((std::vector<std::string>{c.id, a.id}), ids);
    // The callback's value becomes the result of the walk, so a caller can stop early and learn
    // why.
    EXPECT_EQ(7, gw_sub_dev_table_foreach([](void *, const char *, zg_dev_table_record *) { return 7; }, nullptr));

    // A restart: destroy the map alone (the handles go) and load it again from the record table.
    // (destroy also drops the files, so the restart is made by closing and re-running init's reload.)
    gw_sub_dev_table_print();
    EXPECT_TRUE(LogCapture::has("id:00124b00aaaaaaaa   lua_file_name:1061_s_2.json"));

    // Destroy brings the table back to the state before init: count and find answer -1 as at the
    // top of the test, and the record table no longer exists. Pointers from find must not be used
    // after this.
    ASSERT_EQ(0, gw_sub_dev_table_destroy());
    EXPECT_EQ(-1, gw_sub_dev_table_count(&n));
    EXPECT_EQ(-1, gw_sub_dev_table_find(a.id, &held));
    int exist = 1;
    ASSERT_EQ(0, rcd_db_is_exist(GW_SUB_ZG_TABLE_NAME, &exist));
    EXPECT_EQ(0, exist);
    // Init after destroy makes the record table again and starts empty.
    ASSERT_EQ(0, gw_sub_dev_table_init(50));
    ASSERT_EQ(0, gw_sub_dev_table_count(&n));
    EXPECT_EQ(0u, n);
    ASSERT_EQ(0, gw_sub_dev_table_destroy());
}

TEST(SubDevTable, ReloadsStoredRecords)
{
    // Three records written as an earlier run left them.
    ASSERT_EQ(0, rcd_db_create(GW_SUB_ZG_TABLE_NAME, 160 * 10));
    // The records are written straight to the database under the device id as key, without the
    // table's own add, so that only init's reload can bring them into the map.
    for (const char *id : {"00124b0000000001", "00124b0000000002", "00124b0000000003"}) {
        zg_dev_table_record r = zg(id, std::string("pk_") + id + "_1.0.Z");
        snprintf(r.version, sizeof r.version, "1.0");
        ASSERT_EQ(0, rcd_entry_kv_write(GW_SUB_ZG_TABLE_NAME, id, (const uint8_t *)&r, sizeof r));
    }
    // Closed so that init has to open the table itself, as it would after a restart.
    rcd_db_close(GW_SUB_ZG_TABLE_NAME);
    LogCapture::clear();
    ASSERT_EQ(0, gw_sub_dev_table_init(10));
    uint32_t n = 0;
    ASSERT_EQ(0, gw_sub_dev_table_count(&n));
    EXPECT_EQ(3u, n);
    // A reload writes its start line once, so the raw count of that line is the number of log
    // outputs being captured. Three records must then give three lines for each output: with two
    // outputs, 6.
    const int copies = LogCapture::raw_count("Zigbee sub device map reload from rcd start."); // one per log output
    ASSERT_GE(copies, 1);
    EXPECT_EQ(3 * copies, LogCapture::raw_count("Reload dev to map: key:"));
    zg_dev_table_record *held = nullptr;
    ASSERT_EQ(0, gw_sub_dev_table_find("00124b0000000002", &held));
    EXPECT_STREQ("pk_00124b0000000002_1.0.Z", held->lua_file_name);
    ASSERT_EQ(0, gw_sub_dev_table_destroy());
}

// ---- product id table ----

TEST(PidTable, RecordKeyAndLocalEntries)
{
    char rk[32];
    // The key has 31 hex digits, the longest a record key can be, where a whole MD5 in hex has 32.
    ASSERT_EQ(0, dp_eng_pid_rcd_key("SimTrans_tr-dimmer", rk));
    EXPECT_STREQ("8D77C59C0078B21DDD60F085C8A12BA", rk);

    ASSERT_EQ(0, dp_eng_pid_table_init(100));
    ASSERT_EQ(0, dp_eng_pid_table_add("Manu_ModelA", "pidmodela0000001"));
    ASSERT_EQ(0, dp_eng_pid_table_add("Manu_ModelB", "pidb"));
    char out[17] = {0};
    // Manufacturer and model are joined with an underscore, so this lookup finds the entry added
    // above as Manu_ModelB.
    ASSERT_EQ(0, dp_eng_pid_get_by_manu_model("Manu", "ModelB", out, sizeof out));
    EXPECT_STREQ("pidb", out);
    ASSERT_EQ(0, dp_eng_pid_get_by_key("Manu_ModelA", out, sizeof out));
    EXPECT_STREQ("pidmodela0000001", out);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, dp_eng_pid_rcd_key("Manu_ModelA", rk));
    // The read allocates the record and the caller frees it with pal_free. Its 82 bytes are a key
    // field of 65 and a pid field of 17, which is why the pid text is read at offset 65.
    ASSERT_EQ(0, rcd_entry_kv_read(DP_ENG_PID_TABLE_NAME, rk, &data, &len));
    EXPECT_EQ(82u, len);
    EXPECT_STREQ("Manu_ModelA", (const char *)data);
    EXPECT_STREQ("pidmodela0000001", (const char *)data + 65);
    pal_free(data);

    // Keys of 64 characters or more, missing arguments.
    std::string manu(40, 'm'), model(23, 'x');
    EXPECT_EQ(-1, dp_eng_pid_get_by_manu_model(manu.c_str(), model.c_str(), out, sizeof out));
    EXPECT_TRUE(LogCapture::has("Get pid but key buffer is too short, ret:64."));
    EXPECT_EQ(-2, dp_eng_pid_get_by_manu_model(nullptr, "x", out, sizeof out));

    // Remove: a key never stored is 0 with its line; a stored one goes.
    LogCapture::clear();
    // Removing is idempotent for the caller: an absent key gives 0 as well, and only the log tells
    // the difference.
    EXPECT_EQ(0, dp_eng_pid_table_remove("Never_Stored"));
    EXPECT_TRUE(LogCapture::has("remove pid from pid_table fail, key not exist.key:Never_Stored."));
    EXPECT_EQ(0, dp_eng_pid_table_remove("Manu_ModelB"));
    uint32_t n = 0;
    ASSERT_EQ(0, rcd_entry_num_get(DP_ENG_PID_TABLE_NAME, &n));
    EXPECT_EQ(1u, n);
    // The table holds the entry count given at start.
    for (int i = 0; i < 99; i++) {
        // Manu_ModelA is still stored, so these 99 entries bring the table to exactly 100, the
        // number given to init, and each of them has to be accepted.
        std::string k = "M_" + std::to_string(i);
        ASSERT_EQ(0, dp_eng_pid_table_save(k.c_str(), "p")) << i;
    }
    ASSERT_EQ(0, dp_eng_pid_get_by_key("M_98", out, sizeof out));
    EXPECT_STREQ("p", out);
    ASSERT_EQ(0, dp_eng_pid_table_clear());
    ASSERT_EQ(0, rcd_entry_num_get(DP_ENG_PID_TABLE_NAME, &n));
    EXPECT_EQ(0u, n);
}

TEST(PidTable, OldTableCarriedOver)
{
    // Leaves only the table under the old name, as a device has it before its first start with the
    // new one. Its entries are written without a record key, so init cannot simply copy the keys
    // over.
    rcd_db_drop(DP_ENG_PID_TABLE_NAME);
    ASSERT_EQ(0, rcd_db_create(DP_ENG_PID_TABLE_V1_NAME, 1700));
    for (int i = 0; i < 3; i++) {
        dp_eng_pid_entry e;
        memset(&e, 0, sizeof e);
        snprintf(e.pid_key, sizeof e.pid_key, "Old_%d", i);
        snprintf(e.pid, sizeof e.pid, "oldpid%d", i % 10);
        ASSERT_EQ(0, rcd_entry_write(DP_ENG_PID_TABLE_V1_NAME, (const uint8_t *)&e, sizeof e));
    }
    rcd_db_close(DP_ENG_PID_TABLE_V1_NAME);
    // Init moves the entries under their hashed keys and then drops the old table, so the next
    // start has nothing left to carry over.
    ASSERT_EQ(0, dp_eng_pid_table_init(100));
    int exist = 1;
    ASSERT_EQ(0, rcd_db_is_exist(DP_ENG_PID_TABLE_V1_NAME, &exist));
    EXPECT_EQ(0, exist);
    uint32_t n = 0;
    ASSERT_EQ(0, rcd_entry_num_get(DP_ENG_PID_TABLE_NAME, &n));
    EXPECT_EQ(3u, n);
    char out[17];
    ASSERT_EQ(0, dp_eng_pid_get_by_key("Old_2", out, sizeof out));
    EXPECT_STREQ("oldpid2", out);
    // Looks directly under the hashed key, which shows where the carried entry sits and not just
    // that a lookup by its text succeeds.
    char rk[32];
    dp_eng_pid_rcd_key("Old_1", rk);
    int held = 0;
    ASSERT_EQ(0, rcd_entry_kv_is_exist(DP_ENG_PID_TABLE_NAME, rk, &held));
    EXPECT_EQ(1, held);
    ASSERT_EQ(0, dp_eng_pid_table_clear());
}

// The number of calls of an API the local cloud saw, and the body of the last one (without "t").
int api_calls(htt::LocalCloud &cloud, const char *name, std::string *last_body = nullptr)
{
    std::vector<std::string> v = dpt::api_bodies(cloud, name);
    if (last_body)
        *last_body = v.empty() ? "" : v.back();
    return (int)v.size();
}

// The local cloud, started once for the binary with this gateway registered and the gateway
// pointed at it (g_cloud).
htt::LocalCloud *cloud_up()
{
    // A failed start leaves g_cloud null, so the next caller tries again. Callers check the result
    // for null before they use it.
    if (!g_cloud)
        g_cloud = dpt::start_cloud(*g_root, "uuidpidtable0001", "AuthKeyPidTableTest0123456789abc");
    return g_cloud;
}

TEST(PidTable, CloudLookupOnceThenLocal)
{
    htt::LocalCloud *cp = cloud_up();
    ASSERT_NE(nullptr, cp);
    htt::LocalCloud &cloud = *cp;
    ASSERT_EQ(0, dp_eng_pid_table_init(100));
    const char *api = DP_ENG_PID_API;

    // This answer is set for the API as a whole, not for one key, so the quoted key further down
    // receives the same product id.
    ASSERT_TRUE(cloud.set(R"({"api":{"kora.device.manufacturer.pid.get":{"productId":"simtransdimmer01"}}})"));
    char out[17] = {0};
    ASSERT_EQ(0, dp_eng_pid_get_by_manu_model("SimTrans", "tr-dimmer", out, sizeof out));
    EXPECT_STREQ("simtransdimmer01", out);
    // The second lookup has to come from the table: the request count checked next is still 1.
    ASSERT_EQ(0, dp_eng_pid_get_by_manu_model("SimTrans", "tr-dimmer", out, sizeof out));
    std::string body;
    EXPECT_EQ(1, api_calls(cloud, api, &body));
    EXPECT_EQ(R"({"key":"SimTrans_tr-dimmer"})", body);
    int held = 0;
    ASSERT_EQ(0, rcd_entry_kv_is_exist(DP_ENG_PID_TABLE_NAME, "8D77C59C0078B21DDD60F085C8A12BA", &held));
    EXPECT_EQ(1, held);

    // A key text with quotes reaches the cloud as JSON.
    ASSERT_EQ(0, dp_eng_pid_get_by_key("Q\"uote_M\\x", out, sizeof out));
    EXPECT_EQ(2, api_calls(cloud, api, &body));
    EXPECT_EQ(R"({"key":"Q\"uote_M\\x"})", body);

    // Answers the table cannot keep: 17 characters, no productId, not a text; a failed call.
    struct Bad {
        const char *answer, *line;
    } bad[] = {
        {R"({"productId":"abcdefghijklmnopq"})", "Never spc"},
        {R"({"other":"x"})", "Get productId from http json failed."},
        {R"({"productId":17})", "Get productId from http json failed."},
        {R"({"success":false,"errorCode":"SYSTEM_ERROR","errorMsg":"x"})", "Http get pid fail, ret:"},
    };
    // Two requests have gone out so far, one for the dimmer and one for the quoted key. Each
    // refused answer adds exactly one, and since nothing is stored, the same key reaches the cloud
    // again in the next round.
    int calls = 2;
    for (const Bad &b : bad) {
        // Setting null clears the previous answer. With a merge alone, the productId of one case
        // would stay next to the members of the following one, and the case without a productId
        // would not test that.
        ASSERT_TRUE(cloud.set(R"({"api":{"kora.device.manufacturer.pid.get":null}})")); // set merges
        ASSERT_TRUE(cloud.set(std::string(R"({"api":{"kora.device.manufacturer.pid.get":)") + b.answer + "}}"));
        LogCapture::clear();
        memset(out, 0, sizeof out);
        EXPECT_EQ(-1, dp_eng_pid_get_by_key("Bad_Answer", out, sizeof out)) << b.answer;
        EXPECT_TRUE(LogCapture::has(b.line)) << b.answer;
        EXPECT_EQ(++calls, api_calls(cloud, api)) << b.answer;
        // Starts at 1, so the check below passes only if the call really writes 0.
        held = 1;
        char rk[32];
        dp_eng_pid_rcd_key("Bad_Answer", rk);
        rcd_entry_kv_is_exist(DP_ENG_PID_TABLE_NAME, rk, &held);
        EXPECT_EQ(0, held) << b.answer;
    }
    // A 16-character answer into a short buffer is cut to the buffer.
    ASSERT_TRUE(cloud.set(R"({"api":{"kora.device.manufacturer.pid.get":null}})"));
    ASSERT_TRUE(cloud.set(R"({"api":{"kora.device.manufacturer.pid.get":{"productId":"sixteencharsxxxx"}}})"));
    // Five bytes hold four characters and the terminator, hence "sixt". The cut concerns only this
    // caller's copy: the next lookup, with a full-size buffer, gives all 16 characters.
    char small[5];
    ASSERT_EQ(0, dp_eng_pid_get_by_key("Short_Buf", small, sizeof small));
    EXPECT_STREQ("sixt", small);
    ASSERT_EQ(0, dp_eng_pid_get_by_key("Short_Buf", out, sizeof out));
    EXPECT_STREQ("sixteencharsxxxx", out);
    ASSERT_EQ(0, dp_eng_pid_table_clear());
}

// ---- translation-file store ----

std::string hexs(const std::string &h)
{
    // Reads two digits at a time. An odd last digit is dropped, and a pair that does not start
    // with a hex digit makes std::stoul throw, so this is for the fixed texts of these tests.
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex_of(const std::string &bytes)
{
    static const char *hx = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up give valid indexes: 0xfe becomes
    // "fe", where a negative char would index before the digit table.
    for (unsigned char c : bytes)
        out += std::string(1, hx[c >> 4]) + hx[c & 15];
    return out;
}

bool is_file(const std::string &logical)
{
    // True for a regular file only; a missing path and a directory both give false.
    struct stat st;
    return stat(g_root->at(logical).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

trans_file_node node_of(const char *key)
{
    // Zeroed before the call, so that comparing its texts works on defined bytes. A failed lookup
    // is recorded with its key but does not stop the test.
    trans_file_node n;
    memset(&n, 0, sizeof n);
    EXPECT_EQ(0, gw_matter_trans_file_node_get(key, &n)) << key;
    return n;
}

// Gives each test an empty store limited to 10 files, and the smallest fixture as file content in
// text.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_dp_eng_file_clear();
        // Dropped before init, because init reloads the files its records name; otherwise files
        // recorded by an earlier test would be back in the map and in the totals.
        rcd_db_drop(TRANS_FILE_NODE_RCD_NAME);
        ASSERT_EQ(0, gw_matter_trans_file_init("/data/trans", 10));
        ASSERT_EQ(0, gw_matter_trans_file_clean());
        text = dpt::fixture("min.json");
    }
    void TearDown() override { kora_dp_eng_file_clear(); }
    // Writes just the file into the store's directory. The record, the map entry and the totals
    // come with gw_matter_trans_file_add or update, which is why the tests call store() first.
    int store(const char *name, const std::string &data)
    {
        return kora_matter_trans_file_storage(name, (const uint8_t *)data.data(), (uint32_t)data.size());
    }
    std::string text;
};

TEST(StoreNames, SplitTable)
{
    // A name is split into key part, version and extension, and the extension has to match the
    // type: .json for 2, .Z for 3. A_B_1.0.2.json with type 2 gives A_B and 1.0.2. X_Y.json lacks
    // the version, and a leading dot, a slash, a space or a trailing line break is refused, so a
    // name can never lead out of the directory.
    struct Case {
        const char *name;
        int pro;
        const char *key_part, *ver; // null: refused
    } cases[] = {
        {"X_Y_1.0.json", 2, "X_Y", "1.0"},
        {"X_Y_1.0.json", 3, nullptr, nullptr},
        {"X_Y_1.0.Z", 3, "X_Y", "1.0"},
        {"A_B_1.0.2.json", 2, "A_B", "1.0.2"},
        {"pk01_sid-9_1.0.Z", 3, "pk01_sid-9", "1.0"},
        {"X_Y.json", 2, nullptr, nullptr},
        {"X_Y_1.0.js", 2, nullptr, nullptr},
        {"X_Y_1.0.json", 5, nullptr, nullptr},
        {"X_Y_.json", 2, nullptr, nullptr},
        {"_Y_1.json", 2, nullptr, nullptr},
        {"X__1.json", 2, nullptr, nullptr},
        {"X_Y_1", 2, nullptr, nullptr},
        {"../x_y_1.json", 2, nullptr, nullptr},
        {"../../x_y_1.json", 2, nullptr, nullptr},
        {".x_y_1.json", 2, nullptr, nullptr},
        {"x_y_1..json", 2, nullptr, nullptr},
        {"x/y_z_1.json", 2, nullptr, nullptr},
        {"x_y_1 2.json", 2, nullptr, nullptr},
        {"x_y_1.0.json\n", 2, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // Reset for each case, because after a refusal the key part has to be null still. On
        // success both texts belong to the caller, who frees them at the end of the round.
        char *kp = nullptr, *ver = nullptr;
        int r = gw_matter_trans_file_name_check(c.name, &kp, &ver, c.pro);
        if (c.key_part) {
            ASSERT_EQ(0, r) << c.name;
            EXPECT_STREQ(c.key_part, kp) << c.name;
            EXPECT_STREQ(c.ver, ver) << c.name;
        } else {
            EXPECT_EQ(-1, r) << c.name << " " << c.pro;
            EXPECT_EQ(nullptr, kp);
        }
        pal_free(kp);
        pal_free(ver);
    }
    std::string longest = "a_b_" + std::string(54, '1') + ".json"; // 63 characters
    // 4 + 55 + 5 = 64 characters, where the name above has 4 + 54 + 5 = 63.
    std::string too_long = "a_b_" + std::string(55, '1') + ".json";
    char *kp = nullptr, *ver = nullptr;
    EXPECT_EQ(-1, gw_matter_trans_file_name_check(too_long.c_str(), &kp, &ver, 2));
    // A version of 54 characters does not fit the record's 16.
    EXPECT_EQ(-1, gw_matter_trans_file_name_check(longest.c_str(), &kp, &ver, 2));
    EXPECT_EQ(-2, gw_matter_trans_file_name_check(nullptr, &kp, &ver, 2));
}

TEST(StoreInit, DirectoryAndLimits)
{
    EXPECT_EQ(-1, gw_matter_trans_file_init(nullptr, 10));
    EXPECT_TRUE(LogCapture::has("Liunx can not set sto_path == NULL."));
    // An ordinary file stands where the directory should be. Init must refuse it and not replace
    // it or write next to it.
    ASSERT_TRUE(fx::write_file(g_root->at("/data/plainfile"), "x"));
    EXPECT_EQ(-1, gw_matter_trans_file_init("/data/plainfile", 10));
    EXPECT_TRUE(LogCapture::has("Default trans_file storage dir '/data/plainfile' is not a directory!"));
    // Dropped so that the maximum length read below comes from a table made by this init, with its
    // limit of 10 files.
    rcd_db_drop(TRANS_FILE_NODE_RCD_NAME);
    ASSERT_EQ(0, gw_matter_trans_file_init("/data/trans2", 10));
    struct stat st;
    ASSERT_EQ(0, stat(g_root->at("/data/trans2").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    uint32_t max = 0;
    ASSERT_EQ(0, rcd_db_max_len_get(TRANS_FILE_NODE_RCD_NAME, &max));
    EXPECT_EQ(4100u, max);
    EXPECT_EQ(10, gw_matter_trans_file_num_limit_get());
    // A result of 1 means that one more file fits. With a limit of 1 and nothing counted it does;
    // after one num_add the count has reached the limit and the answer is 0, until the reset.
    gw_matter_trans_file_num_limit_set(1);
    EXPECT_EQ(1, gw_matter_trans_file_num_check());
    gw_matter_trans_file_num_add();
    EXPECT_EQ(0, gw_matter_trans_file_num_check());
    gw_matter_trans_file_num_reset();
    EXPECT_EQ(1, gw_matter_trans_file_flash_check(1u << 30)); // no flash limit
    // The new total has to stay below the limit: with nothing stored, 999 of 1000 bytes fit and
    // 1000 do not. Setting 0 afterwards takes the limit off again for the tests that follow.
    dp_engine_file_flash_limit_set(1000);
    EXPECT_EQ(1, gw_matter_trans_file_flash_check(999));
    EXPECT_EQ(0, gw_matter_trans_file_flash_check(1000));
    dp_engine_file_flash_limit_set(0);
}

TEST_F(Store, AddReloadUpdateRemove)
{
    const char *name = "pkproduct0000001_subid00000000001_1.0.Z"; // file key of 35 characters
    // The key is the name with version and extension replaced by the type: ..._1.0.Z with type 3
    // ends in _3. Versions of one product therefore share a key, which is what lets an update find
    // its predecessor.
    const char *key = "pkproduct0000001_subid00000000001_3";
    ASSERT_EQ(0, store(name, text));
    ASSERT_EQ(0, gw_matter_trans_file_add(name, 3));
    EXPECT_EQ(1, gw_matter_trans_file_exist("pkproduct0000001", "subid00000000001", 3));
    EXPECT_EQ(0, gw_matter_trans_file_exist("pkproduct0000001", "subid00000000001", 2));
    EXPECT_EQ(1, gw_matter_trans_file_num_get());
    EXPECT_EQ((int)text.size(), gw_matter_trans_file_flash_get());
    trans_file_node n = node_of(key);
    EXPECT_EQ(3, n.pro_type);
    EXPECT_STREQ(name, n.name);
    EXPECT_STREQ(key, n.key);
    EXPECT_STREQ("1.0", n.Fver);
    // The engine version kept with the file; the same value goes out as engineVersion in the
    // request to the cloud.
    EXPECT_STREQ("0.0.12", n.Ever);
    char ver[16] = {0};
    ASSERT_EQ(0, gw_matter_trans_file_ver_get(key, ver));
    EXPECT_STREQ("1.0", ver);
    EXPECT_NE(0, gw_matter_trans_file_ver_get("nope_nope_3", ver));

    // A restart: the map is empty, the records reload the file unasked.
    kora_dp_eng_file_clear();
    ASSERT_EQ(0, gw_matter_trans_file_init("/data/trans", 10));
    EXPECT_EQ(1, kora_dp_eng_file_exist(key));
    EXPECT_EQ(1, gw_matter_trans_file_num_get());

    // A newer file replaces it: one record, the old file gone, the count kept.
    std::string bigger = text + "\n\n";
    const char *name2 = "pkproduct0000001_subid00000000001_1.1.Z";
    ASSERT_EQ(0, store(name2, bigger));
    // Both names lead to the same key, so 1.1 takes the place of 1.0. The byte total has to become
    // the new file's size, two more than before, and not the sum of both.
    ASSERT_EQ(0, gw_matter_trans_file_update(name2, 3));
    EXPECT_FALSE(is_file(std::string("/data/trans/") + name));
    EXPECT_TRUE(is_file(std::string("/data/trans/") + name2));
    EXPECT_STREQ(name2, node_of(key).name);
    EXPECT_EQ(1, gw_matter_trans_file_num_get());
    EXPECT_EQ((int)bigger.size(), gw_matter_trans_file_flash_get());
    uint32_t num = 0;
    ASSERT_EQ(0, rcd_entry_num_get(TRANS_FILE_NODE_RCD_NAME, &num));
    EXPECT_EQ(1u, num);
    // An update must leave nothing in the map under the key with _b appended.
    EXPECT_EQ(0, kora_dp_eng_file_exist("pkproduct0000001_subid00000000001_3_b"));

    // An update of a key without record adds.
    ASSERT_EQ(0, store("X_Y_1.0.json", text));
    ASSERT_EQ(0, gw_matter_trans_file_update("X_Y_1.0.json", 2));
    EXPECT_EQ(2, gw_matter_trans_file_num_get());

    // Removal takes the file, the map entry, the count and the bytes together. X_Y is still
    // stored, so the totals fall to one file and its size. A second removal finds no record and
    // gives a non-zero result.
    ASSERT_EQ(0, gw_matter_trans_file_remove(key));
    EXPECT_FALSE(is_file(std::string("/data/trans/") + name2));
    EXPECT_EQ(0, kora_dp_eng_file_exist(key));
    EXPECT_EQ(1, gw_matter_trans_file_num_get());
    EXPECT_EQ((int)text.size(), gw_matter_trans_file_flash_get());
    EXPECT_NE(0, gw_matter_trans_file_remove(key));

    // Names that would leave the directory are refused before anything is written.
    EXPECT_EQ(-1, store("../../x_y_1.json", text));
    EXPECT_EQ(-1, gw_matter_trans_file_add("../x_y_1.json", 2));
    EXPECT_FALSE(is_file("/x_y_1.json"));
    EXPECT_FALSE(is_file("/data/x_y_1.json"));
}

// A power cut right after the store answered: the record databases copied as the disk holds them
// (the storage layer's power-cut model) hold the new file's record, then the updated one, and a
// translated device's table record, each whole.
TEST_F(Store, RecordsAreOnTheDiskWhenTheStoreAnswers)
{
    static int n = 0;
    auto cut = [&](const char *table) {
        // Each copy gets a folder of its own through the counter, so an earlier image is never
        // read by mistake. The records are then taken from the copied file, without asking the
        // open database.
        std::string image = g_root->path() + "/cut_tables" + std::to_string(++n);
        EXPECT_EQ(0, sto_cut_copy_dir(pkl_path_s(rcd_file_get_path()).c_str(), image.c_str()));
        return fx::rdb_image_records(image + "/" + table + ".rdb");
    };
    // A record that is missing or has another size gives a zeroed node, so a partly written record
    // fails the text comparisons and is never copied in.
    auto node_in = [](const std::map<std::string, std::string> &recs, const char *key) {
        trans_file_node n;
        memset(&n, 0, sizeof n);
        auto it = recs.find(key);
        if (it != recs.end() && it->second.size() == sizeof n)
            memcpy(&n, it->second.data(), sizeof n);
        return n;
    };
    ASSERT_EQ(0, store("A_B_1.0.json", text));
    ASSERT_EQ(0, store("A_B_1.1.json", text));
    // Switched on only after both files are written, so the copies test the record writes of add,
    // update and the device table. It is switched off as soon as the last copy is taken, since it
    // would otherwise act on later tests.
    sto_cut_model(1);
    ASSERT_EQ(0, gw_matter_trans_file_add("A_B_1.0.json", 2));
    trans_file_node added = node_in(cut(TRANS_FILE_NODE_RCD_NAME), "A_B_2");
    EXPECT_STREQ("A_B_1.0.json", added.name);
    EXPECT_STREQ("1.0", added.Fver);
    ASSERT_EQ(0, gw_matter_trans_file_update("A_B_1.1.json", 2));
    trans_file_node updated = node_in(cut(TRANS_FILE_NODE_RCD_NAME), "A_B_2");
    EXPECT_STREQ("A_B_1.1.json", updated.name);
    EXPECT_STREQ("1.1", updated.Fver);

    ASSERT_EQ(0, gw_sub_dev_table_init(10));
    zg_dev_table_record rec = zg("00124b00cccccccc", "A_B_1.1.json");
    ASSERT_EQ(0, gw_sub_dev_table_add(&rec));
    auto table = cut(GW_SUB_ZG_TABLE_NAME);
    sto_cut_model(0);
    ASSERT_EQ(1u, table.count("00124b00cccccccc"));
    ASSERT_EQ(sizeof rec, table["00124b00cccccccc"].size());
    // Add fills in the version in the caller's record, so rec and the stored bytes have to agree
    // over the whole structure, not just in the name.
    EXPECT_EQ(0, memcmp(&rec, table["00124b00cccccccc"].data(), sizeof rec));
    ASSERT_EQ(0, gw_sub_dev_table_destroy());
}

TEST_F(Store, ReloadDropsRecordsOfLostFiles)
{
    ASSERT_EQ(0, store("A_B_1.0.json", text));
    ASSERT_EQ(0, store("C_D_2.0.json", text));
    ASSERT_EQ(0, gw_matter_trans_file_add("A_B_1.0.json", 2));
    ASSERT_EQ(0, gw_matter_trans_file_add("C_D_2.0.json", 2));
    // A record whose name is no plain file name (an older store's) is dropped, never opened.
    trans_file_node bad;
    // Written straight into the table, since gw_matter_trans_file_add refuses a name like this
    // one.
    memset(&bad, 0, sizeof bad);
    bad.pro_type = 2;
    snprintf(bad.name, sizeof bad.name, "../../x_y_1.json");
    snprintf(bad.key, sizeof bad.key, "x_y_2");
    ASSERT_EQ(0, rcd_entry_kv_write(TRANS_FILE_NODE_RCD_NAME, "x_y_2", (const uint8_t *)&bad, sizeof bad));
    // The files go while their records stay. After the next init none of the three records has a
    // file that can be opened, so all are dropped and both totals are 0.
    ASSERT_EQ(0, unlink(g_root->at("/data/trans/A_B_1.0.json").c_str()));
    ASSERT_EQ(0, unlink(g_root->at("/data/trans/C_D_2.0.json").c_str()));
    kora_dp_eng_file_clear();
    ASSERT_EQ(0, gw_matter_trans_file_init("/data/trans", 10));
    uint32_t num = 9;
    ASSERT_EQ(0, rcd_entry_num_get(TRANS_FILE_NODE_RCD_NAME, &num));
    EXPECT_EQ(0u, num);
    EXPECT_EQ(0, gw_matter_trans_file_num_get());
    EXPECT_EQ(0, gw_matter_trans_file_flash_get());
    EXPECT_TRUE(LogCapture::has("dp_engine local_file not exist, del from rcd. A_B_2"));
}

TEST_F(Store, GlobalReloadLoadsTheDefaultBridgeFile)
{
    ASSERT_EQ(0, gw_matter_trans_file_global_reload());
    EXPECT_TRUE(LogCapture::has("global_file_reload number:2"));
    // The placeholder is no translation file; the default bridge file loads with its description.
    EXPECT_EQ(0, kora_dp_eng_file_exist("file_key"));
    ASSERT_EQ(1, kora_dp_eng_file_exist("kora_pid_sdkFile_2"));
    mt_des *des = nullptr;
    // The description is handed to the caller, who gives it back with kora_dp_eng_mt_des_free. The
    // counts are asserted before anything is indexed, because the arrays are only as long as those
    // counts say.
    ASSERT_EQ(0, kora_dp_eng_get_z3_des("kora_pid_sdkFile_2", &des));
    ASSERT_NE(nullptr, des);
    ASSERT_EQ(1, des->ep_num);
    EXPECT_EQ(1, des->eps[0].EPID);
    EXPECT_EQ(10, des->eps[0].MTDevID); // door lock
    ASSERT_GE(des->eps[0].cluster_num, 1);
    EXPECT_EQ(0x0101u, des->eps[0].clusters[0].CID);
    EXPECT_NE(nullptr, strstr(des->basic, "BLE"));
    kora_dp_eng_mt_des_free(des);

    // A file recorded under the default's key keeps the built-in one out.
    kora_dp_eng_file_clear();
    // The node has a type and a key but names no file. The record's key alone is enough to keep
    // the built-in file from loading.
    trans_file_node n;
    memset(&n, 0, sizeof n);
    n.pro_type = 2;
    snprintf(n.key, sizeof n.key, "kora_pid_sdkFile_2");
    char rk[DP_ENG_RCD_KEY_LEN + 1];
    // The record key is asked from the engine, so the record lands where the reload looks for it,
    // however the key is formed.
    ASSERT_EQ(0, dp_eng_rcd_key_of(n.key, rk));
    ASSERT_EQ(0, rcd_entry_kv_write(TRANS_FILE_NODE_RCD_NAME, rk, (const uint8_t *)&n, sizeof n));
    ASSERT_EQ(0, gw_matter_trans_file_global_reload());
    EXPECT_EQ(0, kora_dp_eng_file_exist("kora_pid_sdkFile_2"));
}

TEST_F(Store, DecodeAesCbcPkcs7)
{
    // SP 800-38A F.2.1 (AES-128-CBC): its ciphertext decrypted under the engine's fixed IV gives
    // the vector's plaintext with the first block changed by IV xor IV'; a fifth block (computed
    // with python3-cryptography) carries a full block of PKCS#7 padding.
    std::string key = hexs("2b7e151628aed2a6abf7158809cf4f3c");
    // 80 bytes, five blocks. The fifth decrypts to sixteen bytes of value 16, which are removed as
    // padding, so 64 bytes of plaintext are left to be written.
    std::string ct = hexs("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b"
                          "7116e69e222295163ff1caa1681fac09120eca307586e1a78cb82807230e1321d3fae00d18cc2012");
    std::string pt = hexs("3aad8b9b6135abe9b6424d560dca7b11ae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411"
                          "e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // The key goes in as its 16 raw bytes, not as hex text.
    ASSERT_EQ(0, kora_matter_trans_file_decode_storage("E_F_1.0.Z", (const uint8_t *)ct.data(), (uint32_t)ct.size(),
                                                       key.c_str()));
    std::string got;
    ASSERT_TRUE(fx::read_file(g_root->at("/data/trans/E_F_1.0.Z"), &got));
    EXPECT_EQ(pt, got);

    // 31 bytes; a last byte of 17; of 0; pad bytes that disagree: refused, nothing written.
    EXPECT_EQ(-1, kora_matter_trans_file_decode_storage("G_H_1.0.Z", (const uint8_t *)ct.data(), 31, key.c_str()));
    // Encrypts in a python3 subprocess and adds no padding, so each case can carry its own last
    // bytes, wrong ones included. The text must therefore be a whole number of 16-byte blocks. An
    // empty result means that the command failed.
    auto encrypt_cbc = [&](const std::string &plain) {
        std::string cmd = "python3 -c \"import sys;from cryptography.hazmat.primitives.ciphers import Cipher,"
                          "algorithms,modes;e=Cipher(algorithms.AES(bytes.fromhex('2b7e151628aed2a6abf7158809cf4f3c')),"
                          "modes.CBC(b'Qm7zKp2xWv9LrTb4')).encryptor();sys.stdout.write((e.update(bytes.fromhex('";
        cmd += hex_of(plain) + "'))+e.finalize()).hex())\"";
        std::string out;
        if (fx::sh(cmd, &out) != 0)
            return std::string();
        return hexs(out);
    };
    // The last byte n has to lie between 1 and 16, and the last n bytes all have to be n. Fifteen
    // letters and 01 lose one byte; 0x11 is 17, more than a block; 02 03 03 claims three bytes but
    // the first of them differs, so it is refused, while 03 03 03 passes.
    struct Pad {
        std::string plain;
        int rc;
    } pads[] = {
        {std::string(15, 'a') + "\x01", 0},
        {std::string(31, 'a') + "\x11", -1},
        {std::string(31, 'a') + std::string(1, '\0'), -1},
        {std::string(13, 'a') + "\x02\x03\x03", -1},
        {std::string(13, 'a') + "\x03\x03\x03", 0},
    };
    for (const Pad &p : pads) {
        std::string c = encrypt_cbc(p.plain);
        if (c.empty())
            GTEST_SKIP() << "python3-cryptography is not installed";
        // A refused case has to leave no file, so the one written by an accepted case is removed
        // first; otherwise the check after the call would find it.
        unlink(g_root->at("/data/trans/G_H_1.0.Z").c_str());
        EXPECT_EQ(p.rc, kora_matter_trans_file_decode_storage("G_H_1.0.Z", (const uint8_t *)c.data(),
                                                              (uint32_t)c.size(), key.c_str()));
        EXPECT_EQ(p.rc == 0, is_file("/data/trans/G_H_1.0.Z"));
    }
}

TEST_F(Store, DirectoryImportRecordsWithoutLoading)
{
    mkdir(g_root->at("/data/imp").c_str(), 0755);
    mkdir(g_root->at("/data/imp/sub").c_str(), 0755);
    // Both I_J files lead to the key I_J_2, so one record remains, that of version 1.2 from the
    // subfolder. bad.json does not split into key and version and the last name starts with a dot,
    // so neither gets a record.
    ASSERT_TRUE(fx::write_file(g_root->at("/data/imp/I_J_1.0.json"), text));
    ASSERT_TRUE(fx::write_file(g_root->at("/data/imp/sub/I_J_1.2.json"), text));
    ASSERT_TRUE(fx::write_file(g_root->at("/data/imp/bad.json"), text));
    ASSERT_TRUE(fx::write_file(g_root->at("/data/imp/.K_L_1.json"), text));
    // The directory has to be given with its trailing slash; without it the import is refused.
    EXPECT_EQ(-1, gw_matter_trans_file_dir_import("/data/imp"));
    ASSERT_EQ(0, gw_matter_trans_file_dir_import("/data/imp/"));
    trans_file_node n = node_of("I_J_2");
    EXPECT_STREQ("1.2", n.Fver);
    uint32_t num = 0;
    ASSERT_EQ(0, rcd_entry_num_get(TRANS_FILE_NODE_RCD_NAME, &num));
    EXPECT_EQ(1u, num);
    // The import writes records only: the file is not in the map and the count of loaded files
    // stays 0.
    EXPECT_EQ(0, kora_dp_eng_file_exist("I_J_2"));
    EXPECT_EQ(0, gw_matter_trans_file_num_get());
}

// ---- download and bind against the local cloud ----

subdev_dev_if *zigbee_dev(const char *id, const char *pk, const char *sid)
{
    // Creates a bound device in the sub-device core and returns the entry found there, or null if
    // it could not be made. The node stays registered after the test unless subdev_core_del_node
    // is called, and a later check of all files then includes it.
    subdev_dev_if r;
    memset(&r, 0, sizeof r);
    snprintf(r.id, sizeof r.id, "%s", id);
    snprintf(r.pk, sizeof r.pk, "%s", pk);
    snprintf(r.s_id, sizeof r.s_id, "%s", sid);
    snprintf(r.sw_ver, sizeof r.sw_ver, "1.0.0");
    r.tp = 3;
    r.bind = 1;
    subdev_node *n = nullptr;
    if (subdev_core_create_bind_node(&r, nullptr, &n) != 0)
        return nullptr;
    return kora_iot_get_dev_if(id);
}

TEST(Download, BindStoresTheFileAndRemembersFailures)
{
    htt::LocalCloud *cp = cloud_up();
    ASSERT_NE(nullptr, cp);
    htt::LocalCloud &cloud = *cp;
    kora_dp_eng_file_clear();
    rcd_db_drop(TRANS_FILE_NODE_RCD_NAME);
    ASSERT_EQ(0, gw_matter_trans_file_init("/data/dl", 10));
    ASSERT_EQ(0, gw_matter_trans_file_clean());
    // Failed products are remembered for a while. One left over from an earlier test could hold
    // back a request that this test counts.
    dp_engine_fail_key_reset();
    const char *id = "00124b0000aa0001", *id2 = "00124b0000aa0002";
    ASSERT_NE(nullptr, zigbee_dev(id, "pktrans000000001", "sid0000000000001"));
    ASSERT_NE(nullptr, zigbee_dev(id2, "pktrans000000002", "sid0000000000002"));
    const std::string name = "pktrans000000001_sid0000000000001_1.0.Z";
    const std::string key = "pktrans000000001_sid0000000000001_3";
    std::string text = dpt::fixture("min.json");
    // The cloud's state has two parts: files gives the bytes of a file by name, and dp_files tells
    // which file and version a device gets. id2 has no entry there, which is the case of a product
    // without a file at the end.
    cJSON *st = cJSON_CreateObject();
    cJSON *files = cJSON_AddObjectToObject(st, "files");
    std::string hex = hex_of(text);
    cJSON_AddItemToObject(cJSON_AddObjectToObject(files, name.c_str()), "hex", cJSON_CreateString(hex.c_str()));
    cJSON *dpf = cJSON_AddObjectToObject(st, "dp_files");
    cJSON *e = cJSON_AddObjectToObject(dpf, id);
    cJSON_AddStringToObject(e, "file", name.c_str());
    cJSON_AddStringToObject(e, "version", "1.0");
    ASSERT_TRUE(cloud.set(dpt::print(st)));
    cJSON_Delete(st);

    ASSERT_EQ(0, dp_engine_dev_file_bind(id, 3));
    std::string body;
    EXPECT_EQ(1, api_calls(cloud, DP_ENGINE_FILE_API, &body));
    // options is a JSON text inside the JSON body, hence the escaped quotes. No version is sent,
    // as nothing is stored yet. The tlsMode of 4 asked for here is what the answer is compared
    // with in the bad cases below.
    EXPECT_EQ(R"({"nodeId":"00124b0000aa0001","type":3,"engineVersion":"0.0.12","options":"{\"tlsMode\":4}"})",
              body);
    trans_file_node n = node_of(key.c_str());
    EXPECT_EQ(3, n.pro_type);
    EXPECT_EQ(name, n.name);
    EXPECT_STREQ("1.0", n.Fver);
    EXPECT_STREQ("0.0.12", n.Ever);
    EXPECT_TRUE(is_file("/data/dl/" + name));
    EXPECT_EQ(1, kora_dp_eng_file_exist(key.c_str()));
    // A restart reloads it unasked; a rebind asks nothing.
    kora_dp_eng_file_clear();
    ASSERT_EQ(0, gw_matter_trans_file_init("/data/dl", 10));
    EXPECT_EQ(1, kora_dp_eng_file_exist(key.c_str()));
    // The product's file is already in the map, so the bind ends with 0 and the request count
    // stays at 1.
    ASSERT_EQ(0, dp_engine_dev_file_bind(id, 3));
    EXPECT_EQ(1, api_calls(cloud, DP_ENGINE_FILE_API));
    // A new device of a product already stored: the local check skips the download (2).
    char got[64];
    EXPECT_EQ(2, gw_matter_trans_file_get(id, nullptr, got, sizeof got, 0, nullptr, 3));
    EXPECT_EQ(name, got);

    // Answers that store nothing, by the entry's replaced members.
    struct Bad {
        // Each row spoils one member of an otherwise good answer. -1 stands for an answer that is
        // incomplete, malformed or does not match the file, 1 for a cloud that sees no need for an
        // upgrade, and 2 for a file name that fails the format check. In none of them may a file
        // or a count be left behind.
        const char *members; // merged into the entry
        int rc;
        const char *line;
    } bad[] = {
        {R"({"hmac":"0000000000000000000000000000000000000000000000000000000000000000"})", -1, "file hmac check fail"},
        {R"({"drop":["hmac"]})", -1, "Get hmac from http json failed."},
        {R"({"hmac":"abc"})", -1, "Get hmac from http json failed."},
        {R"({"size":"317"})", -1, "Get size from http json failed."},
        {R"({"size":0})", -1, "Get size from http json failed."},
        {R"({"size":2000000})", -1, "Get size from http json failed."},
        {R"({"size":318})", -1, "Download file fail"},
        {R"({"name":"pktrans000000001_sid0000000000001_1.0.0.0.0.0.0.0.0.0.Z"})", -1,
         "Get file_info success but out buffer is too short."},
        {R"({"drop":["url"]})", -1, "Get url from http json failed."},
        {R"({"tlsMode":2})", -1, "The tleMode returned is incorrect.2 != 4"},
        {R"({"needUpgrade":false})", 1, nullptr},
        {R"({"name":"../../x_y_1.0.Z"})", 2, "dp_engine check trans_file format fail, ../../x_y_1.0.Z"},
    };
    // The stored file has to go first: as just seen, the local check would otherwise answer 2
    // without asking the cloud, and none of the bad answers would be read.
    ASSERT_EQ(0, gw_matter_trans_file_remove(key.c_str()));
    for (const Bad &b : bad) {
        std::string set = std::string(R"({"dp_files":{")") + id + R"(":)" + b.members + "}}";
        ASSERT_TRUE(cloud.set(set)) << b.members;
        LogCapture::clear();
        EXPECT_EQ(b.rc, gw_matter_trans_file_get(id, nullptr, got, sizeof got, 0, nullptr, 3)) << b.members;
        if (b.line) {
            EXPECT_TRUE(LogCapture::has(b.line)) << b.members;
        }
        EXPECT_FALSE(is_file("/data/dl/" + name)) << b.members;
        EXPECT_FALSE(is_file("/x_y_1.0.Z")) << b.members;
        EXPECT_EQ(0, gw_matter_trans_file_num_get()) << b.members;
        // Back to the entry as it was.
        std::string undo = std::string(R"({"dp_files":{")") + id + R"(":null}})";
        // The entry is deleted before it is written again, because a merge alone would keep the
        // spoiled member for the next case.
        ASSERT_TRUE(cloud.set(undo));
        std::string redo = std::string(R"({"dp_files":{")") + id + R"(":{"file":")" + name + R"(","version":"1.0"}}})";
        ASSERT_TRUE(cloud.set(redo));
    }

    // No file for the product: -952; the key is failed for 300 s (no request), then asked again.
    int calls = api_calls(cloud, DP_ENGINE_FILE_API);
    EXPECT_EQ(DP_ENGINE_FILE_NOT_EXIST, dp_engine_dev_file_bind(id2, 3));
    EXPECT_EQ(calls + 1, api_calls(cloud, DP_ENGINE_FILE_API));
    EXPECT_EQ(0, dp_engine_dev_file_bind(id2, 3)); // nothing asked, nothing more to do
    EXPECT_EQ(calls + 1, api_calls(cloud, DP_ENGINE_FILE_API));
    EXPECT_TRUE(LogCapture::has("dp_engine not request pktrans000000002_sid0000000000002_3"));
    // Sets the time forward by 301 s, just past the 300 s for which the product counts as failed,
    // so the next bind asks the cloud again.
    uni_time_set(uni_time_get_posix() + 301, UNI_TIME_SRC_TM);
    EXPECT_EQ(DP_ENGINE_FILE_NOT_EXIST, dp_engine_dev_file_bind(id2, 3));
    EXPECT_EQ(calls + 2, api_calls(cloud, DP_ENGINE_FILE_API));
    ASSERT_EQ(0, gw_matter_trans_file_clean());
    kora_dp_eng_file_clear();
    subdev_core_del_node(id);
    subdev_core_del_node(id2);
}

TEST(Download, CheckAndRemoval)
{
    htt::LocalCloud *cp = cloud_up();
    ASSERT_NE(nullptr, cp);
    htt::LocalCloud &cloud = *cp;
    kora_dp_eng_file_clear();
    rcd_db_drop(TRANS_FILE_NODE_RCD_NAME);
    ASSERT_EQ(0, gw_matter_trans_file_init("/data/chk", 10));
    ASSERT_EQ(0, gw_matter_trans_file_clean());
    dp_engine_fail_key_reset();
    // Two devices of one product, one of another.
    const char *a1 = "00124b0000bb0001", *a2 = "00124b0000bb0002", *b1 = "00124b0000bb0003";
    ASSERT_NE(nullptr, zigbee_dev(a1, "pkcheck000000001", "sidcheck00000001"));
    ASSERT_NE(nullptr, zigbee_dev(a2, "pkcheck000000001", "sidcheck00000001"));
    ASSERT_NE(nullptr, zigbee_dev(b1, "pkcheck000000002", "sidcheck00000002"));
    const std::string name = "pkcheck000000001_sidcheck00000001_1.0.Z";
    const std::string key = "pkcheck000000001_sidcheck00000001_3";
    // The product's description names its pid key, whose entry goes with the last device's file.
    std::string text = dpt::fixture("min.json");
    // Inserted before the last brace, so it becomes one more member of the outermost object. Basic
    // is a JSON text within the JSON, which is why its quotes are escaped.
    text.insert(text.rfind('}'), R"(,"MTDes":{"Basic":"[{\"vid\":1},{\"pidKey\":[{\"str\":\"CheckManu_CheckModel\"}]}]"})");
    ASSERT_EQ(0, dp_eng_pid_table_init(100));
    ASSERT_EQ(0, dp_eng_pid_table_add("CheckManu_CheckModel", "pidcheck00000001"));
    std::string hex = hex_of(text);
    std::string set = R"({"files":{")" + name + R"(":{"hex":")" + hex + R"("}},"dp_files":{")" + a1 + R"(":{"file":")" +
                      name + R"(","version":"1.0"},")" + a2 + R"(":{"file":")" + name + R"(","version":"1.0"}}})";
    ASSERT_TRUE(cloud.set(set));
    ASSERT_EQ(0, dp_engine_dev_file_bind(a1, 3));
    EXPECT_EQ(1, kora_dp_eng_file_exist(key.c_str()));

    // One check: one request per product, the stored one with its version (the cloud: same version,
    // no upgrade), the other without.
    int before = api_calls(cloud, DP_ENGINE_FILE_API);
    ASSERT_EQ(0, gw_matter_check_all_file(3, 3));
    std::string body;
    int after = api_calls(cloud, DP_ENGINE_FILE_API, &body);
    // Three devices but two products: a1 and a2 share one file key and so one request.
    EXPECT_EQ(before + 2, after);
    EXPECT_TRUE(LogCapture::has("dp_engine check task all device_type:3 get_file_type:3 num : 2"));
    EXPECT_TRUE(LogCapture::has("dp_engine trans_file cloud return need not upgrade."));
    EXPECT_TRUE(LogCapture::has("dp_engine local trans_file not exist, pkcheck000000002_sidcheck00000002_3"));

    // Removal: the file stays while another device of the product is bound.
    char pid_rk[32];
    ASSERT_EQ(0, dp_eng_pid_rcd_key("CheckManu_CheckModel", pid_rk));
    int pid_kept = 0;
    // a2 still uses the file, so removing a1 must leave both the file and the product id entry.
    ASSERT_EQ(0, kora_dp_eng_del_device(a1, 3));
    EXPECT_EQ(1, kora_dp_eng_file_exist(key.c_str()));
    ASSERT_EQ(0, rcd_entry_kv_is_exist(DP_ENG_PID_TABLE_NAME, pid_rk, &pid_kept));
    EXPECT_EQ(1, pid_kept);
    // a1 has to leave the device core before a2 is removed, since a product's file stays as long
    // as another of its devices is registered.
    ASSERT_EQ(0, subdev_core_del_node(a1));
    ASSERT_EQ(0, kora_dp_eng_del_device(a2, 3));
    EXPECT_EQ(0, kora_dp_eng_file_exist(key.c_str()));
    int r = rcd_entry_kv_is_exist(DP_ENG_PID_TABLE_NAME, pid_rk, &pid_kept);
    // Two results mean that the entry is gone: the code -6, or 0 with the flag cleared. The flag
    // is only looked at when r is 0.
    EXPECT_TRUE(r == -6 || (r == 0 && pid_kept == 0)) << r;
    EXPECT_TRUE(LogCapture::has("dp_engine remove pid: CheckManu_CheckModel"));
    EXPECT_FALSE(is_file("/data/chk/" + name));
    EXPECT_EQ(0, gw_matter_trans_file_num_get());
}

// ---- background retries and the check task, on the driven clock ----

// A product of one device whose entry the cloud answers, with the store emptied (key, file name).
struct RetryEnv {
    htt::LocalCloud *cloud = nullptr;
    std::string name, key;
    // Extra members are put after the version, so entry(kZeroHmac) is a complete entry with one
    // wrong value, and entry() without an argument is the good one.
    std::string entry(const std::string &members = "") const
    {
        std::string e = R"({"file":")" + name + R"(","version":"1.0")";
        if (!members.empty())
            e += "," + members;
        return e + "}";
    }
    // Deletes the old entry and then sets the new one, because the cloud merges what it is given.
    // Without the first step the wrong hmac would survive a later good entry, and the retry could
    // not succeed. If the first call fails, the second is not made.
    bool answer(const char *id, const std::string &entry_json) const
    {
        return cloud->set(std::string(R"({"dp_files":{")") + id + R"(":null}})") &&
               cloud->set(std::string(R"({"dp_files":{")") + id + R"(":)" + entry_json + "}}");
    }
};

RetryEnv retry_env(const char *id, const char *pk, const char *sid, const char *dir)
{
    RetryEnv r;
    r.cloud = cloud_up();
    // Returns with a null cloud and nothing else prepared, so the tests check cloud before using
    // the rest.
    if (!r.cloud)
        return r;
    kora_dp_eng_file_clear();
    rcd_db_drop(TRANS_FILE_NODE_RCD_NAME);
    EXPECT_EQ(0, gw_matter_trans_file_init(dir, 10));
    EXPECT_EQ(0, gw_matter_trans_file_clean());
    dp_engine_fail_key_reset();
    EXPECT_NE(nullptr, zigbee_dev(id, pk, sid));
    r.name = std::string(pk) + "_" + sid + "_1.0.Z";
    r.key = std::string(pk) + "_" + sid + "_3";
    // Only the file's bytes are given to the cloud here. The device has no entry until the test
    // calls answer(), so each test decides what the first request gets.
    std::string set = R"({"files":{")" + r.name + R"(":{"hex":")" + hex_of(dpt::fixture("min.json")) + R"("}}})";
    EXPECT_TRUE(r.cloud->set(set));
    // The queue sends while the cloud link is up.
    EXPECT_EQ(0, gw_async_task_init());
    EXPECT_EQ(0, gw_reli_http_report_init());
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    return r;
}

// As long as a full digest, 64 hex digits, so it gets past the field check that refuses "abc" and
// fails only when it is compared with the file.
const char *kZeroHmac = R"("hmac":"0000000000000000000000000000000000000000000000000000000000000000")";

// Moves the driven clock by ms once the queue has settled from its last try (its mutex is free
// again, so the next pause is armed), then waits until `lines` log lines hold text.
bool step_until(uint64_t ms, const std::string &text, int lines)
{
    // Called for the lock it takes; the number it returns is not needed here.
    gw_reli_http_report_count();
    htt::Clock::advance(ms);
    return fx::wait_for([&] { return LogCapture::count(text) >= lines; });
}

// Global so that a lambda without captures can reach it, and atomic because the callback may run
// on another thread than the test.
std::atomic<int> g_download_cbs{0};

TEST(Retry, WrongHmacIsTriedFiveTimesOnTheQueuesPauses)
{
    const char *id = "00124b0000cc0001";
    RetryEnv env = retry_env(id, "pkretry000000001", "sidretry00000001", "/data/retry");
    ASSERT_NE(nullptr, env.cloud);
    ASSERT_TRUE(env.answer(id, env.entry(kZeroHmac)));
    LogCapture::clear();
    int calls = api_calls(*env.cloud, DP_ENGINE_FILE_API);
    char name[64];
    // The first try is made directly by this call. It fails and leaves one record in the queue,
    // which carries out the five retries.
    EXPECT_EQ(-1, gw_matter_trans_file_cloud_get(id, nullptr, name, sizeof name, 3));
    EXPECT_TRUE(LogCapture::has("Matter_dp_trans_file download fail, start download again."));
    EXPECT_EQ(1u, gw_reli_http_report_count());
    // Each try waits its pause of the driven clock, not one millisecond less: 100 ms after queuing,
    // 10 s after each of the first three failures, 60 s after the fourth.
    const uint64_t pauses[] = {100, 10000, 10000, 10000, 60000};
    const std::string tried = "dp_engine Retry download: nodeId[00124b0000cc0001] version[NULL] pro_type[3]. retry cnt[";
    for (int i = 0; i < 5; i++) {
        gw_reli_http_report_count();
        // Stops one millisecond short of the pause. The clock then stands still, and the short
        // wait that follows just gives the queue time to make a try it should not make yet; the
        // last millisecond must then trigger it.
        htt::Clock::advance(pauses[i] - 1);
        EXPECT_FALSE(fx::wait_for([&] { return LogCapture::count(tried) > i; }, 300)) << "try " << i << " came early";
        ASSERT_TRUE(step_until(1, tried + std::to_string(i) + "]", 1)) << "try " << i;
        // The queue's own line of the failure, written as it arms the next pause.
        const char *queue_line = i < 4 ? "Rpt try err:-1" : "Rpt not try. err:-1";
        // The first four failures write the same line, so after try 2 three of them are expected;
        // the last failure writes another text, once. Waiting for it matters: if the clock moved
        // before the next pause was armed, that pause would start too late.
        const int queue_lines = i < 4 ? i + 1 : 1;
        ASSERT_TRUE(fx::wait_for([&] { return LogCapture::count(queue_line) >= queue_lines; })) << "try " << i;
    }
    // Six in all: the direct try and the five from the queue. The number of requests to the cloud
    // rises by the same six.
    EXPECT_EQ(6, LogCapture::count("file hmac check fail"));
    // The fifth failure ends the retries: the record is freed, nothing is stored.
    ASSERT_TRUE(fx::wait_for([] { return gw_reli_http_report_count() == 0; }));
    // Ten minutes are ten times the longest pause, so a sixth retry would show in the counts
    // below.
    htt::Clock::advance(600000);
    EXPECT_TRUE(fx::wait_for([] { return gw_reli_http_report_count() == 0; }, 200));
    EXPECT_EQ(5, LogCapture::count(tried));
    EXPECT_EQ(calls + 6, api_calls(*env.cloud, DP_ENGINE_FILE_API));
    EXPECT_EQ(5, LogCapture::count("Retry download fail, 00124b0000cc0001 ret:-1."));
    EXPECT_EQ(0, gw_matter_trans_file_num_get());
    EXPECT_FALSE(is_file("/data/retry/" + env.name));
    EXPECT_EQ(0, kora_dp_eng_file_exist(env.key.c_str()));
    subdev_core_del_node(id);
}

TEST(Retry, ASuccessfulTryStoresTheFileAndEndsTheRetries)
{
    const char *id = "00124b0000cc0002";
    RetryEnv env = retry_env(id, "pkretry000000002", "sidretry00000002", "/data/retry2");
    ASSERT_NE(nullptr, env.cloud);
    dp_engine_bridge_cb cbs = {};
    // Counts only this test's device, so a download for another one would not change the result.
    cbs.download_cb = [](const HTTP_GET_FILE_PARAM_T *rec) {
        if (rec && strcmp(rec->nodeId, "00124b0000cc0002") == 0)
            g_download_cbs++;
    };
    ASSERT_EQ(0, dp_engine_bridge_cb_reg(&cbs));
    // "file_exists" false: -952 and no retry queued.
    ASSERT_TRUE(env.cloud->set(R"({"dp_files":{"00124b0000cc0002":null}})"));
    char name[64];
    // A product without a file is a final answer and not a failed download, so no retry is queued.
    EXPECT_EQ(DP_ENGINE_FILE_NOT_EXIST, gw_matter_trans_file_cloud_get(id, nullptr, name, sizeof name, 3));
    EXPECT_EQ(0u, gw_reli_http_report_count());
    // A wrong hmac queues a retry; the cloud mends its answer before the first try.
    ASSERT_TRUE(env.answer(id, env.entry(kZeroHmac)));
    LogCapture::clear();
    EXPECT_EQ(-1, gw_matter_trans_file_cloud_get(id, nullptr, name, sizeof name, 3));
    ASSERT_TRUE(env.answer(id, env.entry()));
    // 100 ms is the queue's pause before its first retry. By then the cloud has the good entry, so
    // that retry stores the file.
    ASSERT_TRUE(step_until(100, "File download success, retry success.", 1));
    ASSERT_TRUE(fx::wait_for([] { return gw_reli_http_report_count() == 0; }));
    EXPECT_EQ(1, kora_dp_eng_file_exist(env.key.c_str()));
    EXPECT_TRUE(is_file("/data/retry2/" + env.name));
    trans_file_node n = node_of(env.key.c_str());
    EXPECT_EQ(env.name, n.name);
    EXPECT_STREQ("1.0", n.Fver);
    // Called once: the failed direct try did not report a download, the successful retry did.
    EXPECT_EQ(1, g_download_cbs.load());
    // No further try.
    htt::Clock::advance(120000);
    EXPECT_FALSE(fx::wait_for([] { return LogCapture::count("retry cnt[1]") > 0; }, 200));
    // An empty set replaces the callback, so downloads of later tests no longer reach it.
    dp_engine_bridge_cb none = {};
    ASSERT_EQ(0, dp_engine_bridge_cb_reg(&none));
    ASSERT_EQ(0, gw_matter_trans_file_clean());
    kora_dp_eng_file_clear();
    subdev_core_del_node(id);
}

std::atomic<int> g_checks{0};
int on_check(void *data)
{
    // Counts only events whose data points to the value 0, so an event with another value would
    // leave the waits below unfulfilled.
    if (data && *(int *)data == 0)
        g_checks++;
    return 0;
}

TEST(CheckTask, RunsOnTheTemporaryPoolEveryTwelveHours)
{
    const char *id = "00124b0000dd0001";
    RetryEnv env = retry_env(id, "pkchecktask00001", "sidchecktask0001", "/data/chktask");
    ASSERT_NE(nullptr, env.cloud);
    ASSERT_TRUE(env.answer(id, env.entry()));
    ASSERT_EQ(0, gw_event_subscribe(DP_ENGINE_CHECK_EVENT, "dpt_check", on_check, SUBSCRIBE_TYPE_NORMAL));
    ASSERT_EQ(0, gw_matter_check_task_init(1, 0));
    // An inactive gateway checks nothing and tells nobody.
    set_gw_active_stat(1);
    LogCapture::clear();
    // The call returns before the check has run, so the test waits for the check's own log line
    // before it looks at the counter.
    ASSERT_EQ(0, gw_matter_check_task_start_once());
    ASSERT_TRUE(
        fx::wait_for([] { return LogCapture::has("Gateway not active, so don't check all dp_engine file version!!!"); }));
    EXPECT_TRUE(LogCapture::has("dp_engine check tast create finish."));
    EXPECT_EQ(0, g_checks.load());
    EXPECT_EQ(0, kora_dp_eng_file_exist(env.key.c_str()));

    // Active: the check fetches the product's missing file on a pool thread, then tells.
    set_gw_active_stat(2);
    ASSERT_EQ(0, gw_matter_check_task_start_once());
    ASSERT_TRUE(fx::wait_for([] { return g_checks.load() == 1; }));
    EXPECT_EQ(1, kora_dp_eng_file_exist(env.key.c_str()));
    EXPECT_TRUE(LogCapture::has("dp_engine local trans_file not exist, pkchecktask00001_sidchecktask0001_3"));

    // The timer (started with the task, from then on): nothing one millisecond before 12 hours,
    // one check at 12 hours, which asks for the stored file with its version (the cloud has no
    // newer one).
    std::vector<std::string> asked = dpt::api_bodies(*env.cloud, DP_ENGINE_FILE_API, id);
    // Filtered by this device's id, since devices that earlier tests left registered may be
    // checked as well. The one request so far has no version, because no file was stored when it
    // was sent.
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(std::string::npos, asked[0].find("\"version\"")) << asked[0];
    // The period is 43200000 ms. The checks started by hand did not move the driven clock, so the
    // timer still has its whole period ahead.
    htt::Clock::advance(DP_ENGINE_CHECK_PERIOD_MS - 1);
    EXPECT_FALSE(fx::wait_for([] { return g_checks.load() > 1; }, 300));
    htt::Clock::advance(1);
    ASSERT_TRUE(fx::wait_for([] { return g_checks.load() == 2; }));
    asked = dpt::api_bodies(*env.cloud, DP_ENGINE_FILE_API, id);
    ASSERT_EQ(2u, asked.size());
    EXPECT_NE(std::string::npos, asked[1].find(R"("version":"1.0")")) << asked[1];
    EXPECT_TRUE(LogCapture::has("dp_engine trans_file cloud return need not upgrade."));
    // And again 12 hours later.
    htt::Clock::advance(DP_ENGINE_CHECK_PERIOD_MS);
    ASSERT_TRUE(fx::wait_for([] { return g_checks.load() == 3; }));
    gw_event_unsubscribe(DP_ENGINE_CHECK_EVENT, "dpt_check", on_check);
    ASSERT_EQ(0, gw_matter_trans_file_clean());
    kora_dp_eng_file_clear();
    subdev_core_del_node(id);
}

TEST(EngineStart, DescriptionPidKey)
{
    struct Case {
        const char *basic;
        int rc;
        const char *key;
    } cases[] = {
        {R"([{"pidKey":[{"str":"A_B"}]}])", 0, "A_B"},
        {R"([{"x":1},{"pidKey":[{"str":"A_B"},{"str":"C_D"}]}])", 0, "C_D"}, // the last one holds
        {R"([{"pidKey":[{"n":1}]}])", -1, nullptr},                         // none found
        {R"([])", -1, nullptr},
        {R"({"pidKey":[{"str":"A_B"}]})", -1, nullptr}, // not an array
        {R"([1])", -1, nullptr},
        {R"([{"pidKey":["A_B"]}])", -1, nullptr},
        {"[", -1, nullptr},
    };
    for (const Case &c : cases) {
        mt_des des;
        memset(&des, 0, sizeof des);
        std::string basic = c.basic;
        // des.basic is a pointer to writable characters, so the literal is copied into a string
        // that lends its buffer. The string has to live as long as des is used.
        des.basic = &basic[0];
        char out[8] = {0};
        EXPECT_EQ(c.rc, dp_engine_des_pid_key_get(&des, out, sizeof out)) << c.basic;
        if (c.key) {
            EXPECT_STREQ(c.key, out) << c.basic;
        }
    }
    mt_des none;
    memset(&none, 0, sizeof none);
    char out[8];
    // -2 stands for a missing argument, and a description without its basic text counts as one; -1
    // is kept for a text in which no key can be found.
    EXPECT_EQ(-2, dp_engine_des_pid_key_get(&none, out, sizeof out));
    EXPECT_EQ(-2, dp_engine_des_pid_key_get(nullptr, out, sizeof out));
}

// The description's log, field by field in its order.
TEST(EngineStart, DescriptionPrint)
{
    // The description is built from locals that point to one another. Nothing here is allocated,
    // so it must not be given to kora_dp_eng_mt_des_free.
    mt_des_attr attrs[2] = {};
    attrs[0].AID = 0, attrs[1].AID = 0x4003;
    // An entry holds the type first and then the length, while the log prints them the other way
    // round: {0x20, 1} appears as length 1, then type 32.
    mt_des_fmt_entry fmt[2] = {{0x20, 1}, {0x21, 2}};
    mt_des_cmd in[1] = {{0x40, 2, fmt}}, out[1] = {{0x07, 0, nullptr}};
    // Filled by position: cluster 6, type 1, feature map 4, two attributes, one incoming command
    // and one outgoing. The log shows decimal numbers, so 0x4003 is expected as 16387 and the
    // device type 0x010A as 266.
    mt_des_cluster cl = {0x0006, 1, 4, 2, attrs, 1, in, 1, out};
    mt_des_ep ep = {1, 0x010A, 1, &cl};
    mt_des des;
    memset(&des, 0, sizeof des);
    std::string basic = R"([{"pidKey":[{"str":"A_B"}]}])";
    des.basic = &basic[0];
    des.ep_num = 1;
    des.eps = &ep;
    LogCapture::clear();
    ASSERT_EQ(0, dp_engine_des_print(&des));
    const char *const want[] = {
        "basic info          :[{\"pidKey\"", "  ep_cnt         :1", "  epID          :1", "  matterDev     :266",
        "  ClusterCnt    :1", "      ClusterID     :6", "      ClusterType   :1", "      FeatureMap    :4",
        "      AttributeCnt:2", "          AttrID: 0", "          AttrID: 16387", "      in_cmd_cnt:1",
        "          in_cmds: 64", "          param_fmt: 2", "          param_fmt_len: 1", "          param_fmt_type: 32",
        "          param_fmt_len: 2", "          param_fmt_type: 33", "      out_cmd_cnt:1", "          out_cmds: 7",
        "          param_fmt: 0"};
    std::vector<std::string> lines;
    {
        // Other threads may still be logging, so the lines are copied under the capture's lock.
        // The inner block releases it before the search.
        std::lock_guard<std::mutex> g(LogCapture::mu());
        lines = LogCapture::lines();
    }
    size_t at = 0;
    for (const char *w : want) {
        // at only moves forward, so a line that was printed too early is not found any more. This
        // checks the order together with the presence of the lines.
        while (at < lines.size() && lines[at].find(w) == std::string::npos)
            at++;
        ASSERT_LT(at, lines.size()) << "no line \"" << w << "\" in its place";
    }
    EXPECT_EQ(-2, dp_engine_des_print(nullptr));
}

TEST(EngineStart, StartsOnceInTheBackground)
{
    // A limit of 0 files is a wrong argument, -2, and does not count as a start: the proper call
    // below still succeeds.
    EXPECT_EQ(-2, dp_engine_start("/data/eng", 0, 1, 0));
    EXPECT_EQ(-1, dp_engine_user_func_reg(std::string(64, 'f').c_str(), [](const char *, uint8_t *, void *, void *) {
                  return 0;
              }));
    kora_dp_eng_file_clear();
    rcd_db_drop(TRANS_FILE_NODE_RCD_NAME);
    // Closed so that the start has to open the product id table itself, without relying on what
    // earlier tests left open.
    rcd_db_close(DP_ENG_PID_TABLE_NAME);
    ASSERT_EQ(0, dp_engine_start("/data/eng", 10, 1, 0));
    // The start returns before the engine is ready. The status is polled every 10 ms, at most 500
    // times, so the wait ends after about 5 s.
    for (int i = 0; i < 500 && dp_engine_status_get() != 1; i++)
        usleep(10000);
    EXPECT_EQ(1, dp_engine_status_get());
    struct stat st;
    EXPECT_EQ(0, stat(g_root->at("/data/eng").c_str(), &st));
    EXPECT_TRUE(LogCapture::has("dp_engine check task timer start [43200000]. enable_zigbee:1 enable_matter:0."));
    // A second start is refused with -1 even with the same arguments, because the engine is
    // already running.
    EXPECT_EQ(-1, dp_engine_start("/data/eng", 10, 1, 0));
}

} // namespace
