// Offline execution control over the real key-value store on the driven clock: the detection
// period, the stop at the end of the allowance or at the deadline, restarts from the stored items,
// the older record database, the cloud command's members and the gateway reset.
#include "scene_linkage_offline_exe_cntl.h"

#include "base_event.h"
#include "gw_kv_db.h"
#include "mqc_app.h"
#include "rcd_db.h"
#include "pkl_root.h"
#include "scene_pool_test_util.h"
#include "sto_cut.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

// The five stored items that together hold one allowance. The fixture deletes them before each
// test and the reset test checks each of them, so an item added to the control has to be added
// here too, or it would leak from one test into the next.
const char *kKeys[] = {SL_EOC_KEY_IS_ENABLE, SL_EOC_KEY_IS_STOP, SL_EOC_KEY_OFF_DURA, SL_EOC_KEY_CUR_DURA,
                       SL_EOC_KEY_DEADLINE};

// Set once in Env::SetUp, before the first test runs, so a static initialiser must not use it.
fx::TempRoot *g_root;

// Brings up the storage and the clock once for the whole binary. The tests share this one store
// and one clock, so they delete the items and read the current time instead of counting on a fixed
// start.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        mqt::init_services();
        g_root = new fx::TempRoot();
        // The database directory has to exist under the temporary root before rcd_db_init is given
        // the path.
        mkdir(g_root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, gw_kv_db_init());
        ASSERT_EQ(0, gw_thread_pool_init());
        // A fixed start makes the deadline sums predictable: with an allowance of 4000000000 s the
        // sum is 5700000000, which no longer fits in 32 bits.
        ASSERT_EQ(0, uni_time_set(1700000000, UNI_TIME_SRC_SYNC));
    }
};
// Registered during static initialisation, so that it is in place before the tests start.
// GoogleTest owns the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// The stored text of an item ("-" when absent).
std::string kv(const char *key)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (gw_cm_kv_s_read(key, &data, &len) != 0 || !data)
        return "-";
    // Built with the length, not as a C string, so the stored terminating zero stays in the
    // result. Expected values therefore go through z(): a stored "600" reads back as four bytes.
    std::string s((const char *)data, len);
    pal_free(data);
    return s;
}

// Writes the terminating zero along with the text, the form the control's own items have, so that
// z() matches both.
void kv_put(const char *key, const std::string &text)
{
    ASSERT_EQ(0, gw_cm_kv_s_write(key, (const uint8_t *)text.c_str(), (uint32_t)text.size() + 1));
}

std::string z(const std::string &s) { return s + std::string(1, '\0'); }

// Reads the state in memory, not the stored items; kv() shows the other side. The struct starts
// zeroed, so a field the getter leaves alone reads 0.
scene_linkage_eoc_param param(uint32_t *period = nullptr)
{
    scene_linkage_eoc_param p = {};
    scene_linkage_offline_exe_cntl_param_get(&p, period);
    return p;
}

// The detection period in seconds now armed; 0 means that no timer runs.
uint32_t period()
{
    uint32_t s = 0;
    param(&s);
    return s;
}

// Each test starts with an empty set of items and a freshly started control. A test that prepares
// stored items itself has to deinit first and start the control again, because init is where they
// are loaded.
class OfflineCntl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The items go before init, otherwise the control would resume the allowance the previous
        // test left.
        for (const char *k : kKeys)
            gw_cm_kv_s_delete(k);
        ASSERT_EQ(0, scene_linkage_offline_exe_cntl_init());
    }
    void TearDown() override { scene_linkage_offline_exe_cntl_deinit(); }
    // A restart of the process: the store is read back from its files.
    void restart()
    {
        // The control is shut down before its store is closed under it, and started only after the
        // store is open again. What the test sees afterwards can then come only from the items.
        scene_linkage_offline_exe_cntl_deinit();
        rcd_db_close(GW_CM_KV_S);
        RCD_DB_OPT_S opt = {1, 1};
        ASSERT_EQ(0, rcd_db_create_ext(GW_CM_KV_S, GW_KV_DB_MAX_LEN, &opt));
        ASSERT_EQ(0, scene_linkage_offline_exe_cntl_init());
    }
    // Wraps the members in a protocol 64 message and sends it through the real dispatcher, so the
    // handler's registration is tested as well. The tree stays owned here and is deleted after the
    // call; the result is the handler's return code.
    static int dispatch(const std::string &data)
    {
        cJSON *root = cJSON_Parse(("{\"protocol\":64,\"t\":1,\"data\":" + data + "}").c_str());
        int r = mqc_app_ext_proto_dispatch(root);
        cJSON_Delete(root);
        return r;
    }
};

TEST_F(OfflineCntl, EnablingStoresTheAllowanceAndPicksThePeriodFromWhatIsLeft)
{
    struct {
        // Each pair sits on one side of a limit. Below 7200 s the period is the whole allowance,
        // so one tick ends it; from 7200 s it is one hour, from 86400 s four hours and from 604800
        // s six hours.
        uint32_t sec, period;
    } cases[] = {{600, 600},       {7199, 7199},     {7200, 3600},     {86399, 3600},
                 {86400, 14400},   {604799, 14400},  {604800, 21600},  {4000000000u, 21600}};
    for (auto &c : cases) {
        // Taken before the call, because the deadline is counted from the moment of enabling. The
        // driven clock stands still in between, so the comparison can be exact.
        uint32_t now = uni_time_get_posix();
        ASSERT_EQ(0, scene_linkage_offline_exe_cntl_enable_with_tm(c.sec));
        scene_linkage_eoc_param p = param();
        EXPECT_EQ(c.period, period()) << c.sec;
        EXPECT_EQ(1u, p.is_enable);
        EXPECT_EQ(0u, p.is_stop);
        EXPECT_EQ(c.sec, p.offline_dura);
        EXPECT_EQ(0u, p.cur_dura);
        // The deadline saturates instead of wrapping. For 4000000000 s it is 0xFFFFFFFF; a wrapped
        // sum would lie in the past and stop linkage at the first tick.
        EXPECT_EQ((uint64_t)now + c.sec > 0xFFFFFFFFull ? 0xFFFFFFFFu : now + c.sec, p.deadline_s) << c.sec;
        EXPECT_EQ(z("1"), kv(SL_EOC_KEY_IS_ENABLE));
        EXPECT_EQ(z("0"), kv(SL_EOC_KEY_IS_STOP));
        EXPECT_EQ(z(std::to_string(c.sec)), kv(SL_EOC_KEY_OFF_DURA));
        EXPECT_EQ(z("0"), kv(SL_EOC_KEY_CUR_DURA));
        EXPECT_EQ(z(std::to_string(p.deadline_s)), kv(SL_EOC_KEY_DEADLINE));
        EXPECT_EQ(0, scene_linkage_offline_exe_cntl_is_stopped());
    }
}

TEST_F(OfflineCntl, OneShotAllowanceStopsLinkageAtItsEndAndDisablingLetsItRunAgain)
{
    ASSERT_EQ(0, scene_linkage_offline_exe_cntl_enable_with_tm(600));
    spt::advance_settle(599000 - 1);
    EXPECT_EQ(0, scene_linkage_offline_exe_cntl_is_stopped());
    // The count is stored at a tick, not continuously: shortly before the only tick of a 600 s
    // allowance it still reads 0.
    EXPECT_EQ(z("0"), kv(SL_EOC_KEY_CUR_DURA));
    spt::advance_settle(1000);
    EXPECT_EQ(1, scene_linkage_offline_exe_cntl_is_stopped());
    EXPECT_EQ(z("600"), kv(SL_EOC_KEY_CUR_DURA));
    EXPECT_EQ(z("1"), kv(SL_EOC_KEY_IS_STOP));
    EXPECT_EQ(0u, period()); // nothing armed while stopped
    // Nothing more is counted once stopped.
    spt::advance_settle(600000);
    EXPECT_EQ(z("600"), kv(SL_EOC_KEY_CUR_DURA));

    ASSERT_EQ(0, scene_linkage_offline_exe_cntl_disable());
    EXPECT_EQ(0, scene_linkage_offline_exe_cntl_is_stopped());
    EXPECT_EQ(z("0"), kv(SL_EOC_KEY_IS_ENABLE));
    // Enabling again counts a fresh allowance.
    ASSERT_EQ(0, scene_linkage_offline_exe_cntl_enable_with_tm(100));
    EXPECT_EQ(0, scene_linkage_offline_exe_cntl_is_stopped());
    spt::advance_settle(100000);
    EXPECT_EQ(1, scene_linkage_offline_exe_cntl_is_stopped());
}

TEST_F(OfflineCntl, CyclicDetectionStopsAtTheFirstTickPastTheAllowance)
{
    ASSERT_EQ(0, scene_linkage_offline_exe_cntl_enable_with_tm(10000));
    EXPECT_EQ(3600u, period());
    spt::advance_settle(3600000);
    EXPECT_EQ(z("3600"), kv(SL_EOC_KEY_CUR_DURA));
    spt::advance_settle(3600000);
    EXPECT_EQ(z("7200"), kv(SL_EOC_KEY_CUR_DURA));
    EXPECT_EQ(0, scene_linkage_offline_exe_cntl_is_stopped());
    spt::advance_settle(3600000);
    // The count grows by whole periods, so it may pass the allowance: 7200 is below 10000 and lets
    // linkage run, the next tick makes 10800 and stops it. The stop comes up to one period late.
    EXPECT_EQ(z("10800"), kv(SL_EOC_KEY_CUR_DURA));
    EXPECT_EQ(1, scene_linkage_offline_exe_cntl_is_stopped());
}

TEST_F(OfflineCntl, DeadlineStopsLinkageBeforeTheAllowanceIsCounted)
{
    ASSERT_EQ(0, scene_linkage_offline_exe_cntl_enable_with_tm(10000));
    // The wall clock is set forward (the monotonic count is not).
    ASSERT_EQ(0, uni_time_set(uni_time_get_posix() + 20000, UNI_TIME_SRC_SYNC));
    spt::advance_settle(3600000);
    EXPECT_EQ(z("3600"), kv(SL_EOC_KEY_CUR_DURA));
    EXPECT_EQ(1, scene_linkage_offline_exe_cntl_is_stopped());
    EXPECT_GE(mqt::Log::count("Reach Deadline Time , Stop Linkage"), 1);
}

TEST_F(OfflineCntl, RestartResumesCountingFromTheStoredCountWithTheSameDeadline)
{
    ASSERT_EQ(0, scene_linkage_offline_exe_cntl_enable_with_tm(10000));
    uint32_t deadline = param().deadline_s;
    spt::advance_settle(3600000);
    restart();
    scene_linkage_eoc_param p = param();
    EXPECT_EQ(3600u, p.cur_dura);
    EXPECT_EQ(deadline, p.deadline_s);
    // 10000 - 3600 = 6400 is below the 7200 s limit, so the period is chosen from the remainder,
    // not from the full allowance, which would give 3600.
    EXPECT_EQ(6400u, period()); // what is left, on a one-shot timer
    spt::advance_settle(6399000);
    EXPECT_EQ(0, scene_linkage_offline_exe_cntl_is_stopped());
    spt::advance_settle(1000);
    EXPECT_EQ(1, scene_linkage_offline_exe_cntl_is_stopped());
    EXPECT_EQ(z("10000"), kv(SL_EOC_KEY_CUR_DURA));
}

TEST_F(OfflineCntl, StartFromStoredItems)
{
    struct {
        // The texts as stored; a null enable means that no item is written at all. A stopped value
        // of -1 leaves the state right after the start unchecked, and only the one after the
        // settle counts.
        const char *enable, *stop, *off, *cur;
        int stopped;
        uint32_t period;
        int stopped_after_tick;
    } cases[] = {
        {"1", "1", "600", "600", 1, 0, 1},  // stopped stays stopped
        {"0", "1", "600", "600", 0, 0, 0},  // switched off: runs, nothing armed
        {"1", "0", "600", "200", 0, 400, 1},
        {"1", "0", "600", "700", -1, 0, 1}, // counted past the allowance: stops at once
        {"1", "0", "600", "abc", 0, 600, 1}, // an unreadable count reads 0
        {"1", "0", "0", "0", 0, 0, 0},      // no allowance: nothing to count
        {nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
    };
    for (auto &c : cases) {
        // The control started by SetUp, or by the previous row, is shut down before the items
        // change, so that it cannot write over them.
        scene_linkage_offline_exe_cntl_deinit();
        for (const char *k : kKeys)
            gw_cm_kv_s_delete(k);
        if (c.enable) {
            kv_put(SL_EOC_KEY_IS_ENABLE, c.enable);
            kv_put(SL_EOC_KEY_IS_STOP, c.stop);
            kv_put(SL_EOC_KEY_OFF_DURA, c.off);
            kv_put(SL_EOC_KEY_CUR_DURA, c.cur);
            // Far enough ahead that the deadline never ends a row; only the count can.
            kv_put(SL_EOC_KEY_DEADLINE, std::to_string(uni_time_get_posix() + 100000));
        }
        restart();
        std::string what = std::string(c.enable ? c.enable : "-") + "/" + (c.cur ? c.cur : "-");
        if (c.stopped >= 0) {
            EXPECT_EQ(c.stopped, scene_linkage_offline_exe_cntl_is_stopped()) << what;
        }
        EXPECT_EQ(c.period, period()) << what;
        // Advances exactly one armed period: with 200 of 600 s counted, 400 s are left and the
        // stop comes after them. With a period of 0 this only lets pending work finish.
        spt::advance_settle((uint64_t)c.period * 1000);
        EXPECT_EQ(c.stopped_after_tick, scene_linkage_offline_exe_cntl_is_stopped()) << what;
    }
}

TEST_F(OfflineCntl, OlderDatabaseIsMovedIntoTheItems)
{
    // The older database is looked for at init, so the running control has to go first. It is
    // written and closed here before the control starts again.
    scene_linkage_offline_exe_cntl_deinit();
    ASSERT_EQ(0, rcd_db_create(SL_EOC_OLD_DB, 16384));
    for (auto kv2 : {std::make_pair("is_enable", "1"), std::make_pair("is_stop", "0"),
                     std::make_pair("offline_dura", "900"), std::make_pair("cur_dura", "300")})
        ASSERT_EQ(0, rcd_entry_kv_write(SL_EOC_OLD_DB, kv2.first, (const uint8_t *)kv2.second,
                                        (uint32_t)strlen(kv2.second) + 1));
    rcd_db_close(SL_EOC_OLD_DB);
    mqt::Log::clear();
    ASSERT_EQ(0, scene_linkage_offline_exe_cntl_init());
    EXPECT_EQ(1, mqt::Log::count("compatible old db success"));
    EXPECT_EQ(2, mqt::Log::count("deadline_s not exist")); // not in the old database, then not loaded
    int exist = 1;
    ASSERT_EQ(0, rcd_db_is_exist(SL_EOC_OLD_DB, &exist));
    EXPECT_EQ(0, exist);
    EXPECT_EQ(z("1"), kv(SL_EOC_KEY_IS_ENABLE));
    EXPECT_EQ(z("900"), kv(SL_EOC_KEY_OFF_DURA));
    EXPECT_EQ(z("300"), kv(SL_EOC_KEY_CUR_DURA));
    EXPECT_EQ("-", kv(SL_EOC_KEY_DEADLINE));
    // 900 - 300: the count of the older database is carried over too, not just its allowance.
    EXPECT_EQ(600u, period());
    // A deadline of 0 has passed: the first tick stops linkage.
    spt::advance_settle(600000);
    EXPECT_EQ(1, scene_linkage_offline_exe_cntl_is_stopped());
    // The log is not cleared here, so the restart is checked by the difference: one more message
    // shows that the move is not tried a second time.
    int none = mqt::Log::count(" no old db");
    restart();
    EXPECT_EQ(none + 1, mqt::Log::count(" no old db"));
    EXPECT_EQ(1, scene_linkage_offline_exe_cntl_is_stopped());
}

TEST_F(OfflineCntl, CloudCommandMembersAreChecked)
{
    struct {
        const char *data;
        int ret;
        // The state after the row. The rows build on each other: a refused command must leave the
        // state alone, so the numeric isEnable, refused after a successful enabling, still expects
        // 1. The last row shows that member names match in any letter case.
        int enabled;
    } cases[] = {
        {R"({"reqType":"linkageOfflineCntlSet","isEnable":"yes"})", -8, 0},
        {R"({"reqType":"linkageOfflineCntlSet"})", -8, 0},
        {R"({"reqType":"linkageOfflineCntlSet","isEnable":true})", -8, 0},
        {R"({"reqType":"linkageOfflineCntlSet","isEnable":true,"secFromNow":"600"})", -8, 0},
        {R"({"reqType":"linkageOfflineCntlSet","isEnable":true,"secFromNow":-5})", -8, 0},
        {R"({"reqType":"linkageOfflineCntlSet","isEnable":true,"secFromNow":600})", 0, 1},
        {R"({"reqType":"linkageOfflineCntlSet","isEnable":1,"secFromNow":600})", -8, 1},
        {R"({"reqType":"linkageOfflineCntlSet","isEnable":false})", 0, 0},
        {R"({"reqType":"linkageOfflineCntlSet","ISENABLE":true,"SecFromNow":120})", 0, 1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.ret, dispatch(c.data)) << c.data;
        EXPECT_EQ((uint32_t)c.enabled, param().is_enable) << c.data;
    }
    EXPECT_EQ(120u, param().offline_dura);
}

// A power cut right after the command was answered (its echo goes out before the handler returns):
// the database copied as the disk held it then, put in place of the live one and opened again,
// holds the allowance the cloud set, and so does it after the command that switches it off.
TEST_F(OfflineCntl, TheCommandsItemsAreOnTheDiskWhenItIsAnswered)
{
    const std::string dir = pkl_path_s(rcd_file_get_path());
    const std::string file = std::string(GW_CM_KV_S) + ".rdb";
    // Returns nothing, as the ASSERT macros inside require. They leave only the lambda, so the
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test as well.
    auto cut_and_restart = [&](const std::string &image) {
        // The copy comes first: deinit or close could still write to the disk and hide an item
        // that was missing when the command was answered.
        ASSERT_EQ(0, sto_cut_copy_dir(dir.c_str(), image.c_str()));
        sto_cut_model(0);
        scene_linkage_offline_exe_cntl_deinit();
        rcd_db_close(GW_CM_KV_S);
        std::string out;
        // The _bak file is removed as well, so that the store is opened from the copied image
        // alone. The directory and the file name are joined without a separator, so dir has to end
        // in one.
        ASSERT_EQ(0, fx::sh("cp " + image + "/" + file + " " + dir + file + " && rm -f " + dir + file + "_bak", &out))
            << out;
        RCD_DB_OPT_S opt = {1, 1};
        ASSERT_EQ(0, rcd_db_create_ext(GW_CM_KV_S, GW_KV_DB_MAX_LEN, &opt));
        ASSERT_EQ(0, scene_linkage_offline_exe_cntl_init());
    };
    sto_cut_model(1);
    ASSERT_EQ(0, dispatch(R"({"reqType":"linkageOfflineCntlSet","isEnable":true,"secFromNow":900})"));
    ASSERT_NO_FATAL_FAILURE(cut_and_restart(g_root->path() + "/cut_on"));
    EXPECT_EQ(z("1"), kv(SL_EOC_KEY_IS_ENABLE));
    EXPECT_EQ(z("900"), kv(SL_EOC_KEY_OFF_DURA));
    EXPECT_EQ(1u, param().is_enable);
    EXPECT_EQ(900u, param().offline_dura);

    sto_cut_model(1);
    ASSERT_EQ(0, dispatch(R"({"reqType":"linkageOfflineCntlSet","isEnable":false})"));
    ASSERT_NO_FATAL_FAILURE(cut_and_restart(g_root->path() + "/cut_off"));
    EXPECT_EQ(z("0"), kv(SL_EOC_KEY_IS_ENABLE));
    EXPECT_EQ(0u, param().is_enable);
}

TEST_F(OfflineCntl, GatewayResetRemovesTheItemsUnlessThePairingIsKept)
{
    // Types 5 and 2 keep the items, the other four remove them. Enabling in each round writes all
    // five again, so a removal in one round cannot pass for one in the next. The last type is a
    // removing one, which the check after the restart relies on.
    for (int type : {5, 2, 0, 1, 3, 4}) {
        ASSERT_EQ(0, scene_linkage_offline_exe_cntl_enable_with_tm(600));
        // The reset type travels as the pointer value itself, not as an address to read from.
        qx_publish_event("dev.reset", (void *)(intptr_t)type);
        for (const char *k : kKeys)
            EXPECT_EQ(type == 2 || type == 5, kv(k) != "-") << type << " " << k;
        // The state in memory stays until the restart.
        EXPECT_EQ(1u, param().is_enable);
    }
    restart();
    EXPECT_EQ(0u, param().is_enable);
}

} // namespace
