// Gateway fault replacement without a network: the stored states at start, the backup timer's
// occasions and retries, the restore notices, the MAC and self-recovery commands, the final
// report, the Zigbee handler's checks and files, the record dump and "dev_inf_extra".
#include "fault_replace_test_util.h"

#include "base_event.h"
#include "fault_replace_archive.h"
#include "fault_replace_http.h"
#include "fault_replace_priv.h"
#include "kora_gw_replace.h"
#include "mqc_app.h"
#include "uf_file.h"

namespace {

using namespace frt;

// Every test gets an emptied store, reset cloud and gateway fakes and an empty log, with the
// module itself not started; a test calls start() once it has put its stored state in place. Time
// moves only when a test calls advance() or pump_until(), so a timer of seven days costs nothing.
class FaultReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The module is ended before the store and the fakes are wiped, so no job of an earlier
        // test can write into the state prepared here.
        fault_replace_deinit();
        ASSERT_EQ(0, wd_common_format());
        Cloud::reset();
        Ext::reset();
        Log::clear();
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
    void TearDown() override { fault_replace_deinit(); }

    // The adapter with its Zigbee handler, as the panel's start-up makes it.
    static int start()
    {
        // The enable call makes the control block, and the Zigbee init then registers its handler
        // there, so the order matters. "1.0.0" is the lowest coordinator version that a restore
        // accepts; CoordinatorVersionCheck relies on it.
        kora_gw_fault_replace_enable();
        return kora_gw_replacement_zigbee_init("1.0.0");
    }
    // True when the backup timer fires within (ms - 1, ms].
    static bool backup_fires_at(uint64_t ms)
    {
        // The log is emptied first so that an earlier firing can't be counted. For ms = 900000 the
        // clock goes to 899999, the short real sleep gives a wrongly early job time to log, and
        // only the last millisecond may bring the line.
        Log::clear();
        advance(ms - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (Log::has("start config back up11."))
            return false;
        advance(1);
        return wait_for([] { return Log::has("start config back up11."); }, 1000);
    }
};

// The second start is recognised by the work path: the pointer, not the text, is compared, so a
// newly allocated control block would show up as a different address.
TEST_F(FaultReplace, InitRefusesMissingSlotsAndRunsOnce)
{
    gw_flt_rpl_cbs none = {};
    EXPECT_EQ(-2, fault_replace_init(nullptr));
    EXPECT_EQ(-2, fault_replace_init(&none));
    EXPECT_TRUE(Log::has("gw_flt_rpl_cbs->gw_flt_rpl_back_cb null"));
    ASSERT_EQ(0, start());
    const char *path = fault_replace_work_path_get();
    EXPECT_EQ(0, start()); // a second registration adds a handler, the block stays
    EXPECT_EQ(path, fault_replace_work_path_get());
}

// Start-up settles what the last run left behind. A stored 2 falls back to 0, 3 stays and puts the
// gateway into restore, and 4 and 5 become 1. The first backup comes after 15 minutes (900000 ms)
// when no backup was ever made or 1 was stored, otherwise after 7 days (604800000 ms). Rows 4 and
// 5 keep the 7 days although the state has become 1, because the decision follows the state found
// at start.
TEST_F(FaultReplace, StartStates)
{
    struct Case {
        int stored;       // -1: no key
        bool backed_up;   // flt_rpl_bakup_flag present
        int stat_after;
        uint8_t ext_after;
        uint64_t first_backup_ms;
    } cases[] = {
        {-1, false, 0, GW_EXT_STAT_NORMAL, 900000},
        {0, true, 0, GW_EXT_STAT_NORMAL, 604800000},
        {0, false, 0, GW_EXT_STAT_NORMAL, 900000},
        {1, true, 1, GW_EXT_STAT_NORMAL, 900000},
        {2, true, 0, GW_EXT_STAT_NORMAL, 604800000},
        {3, true, 3, GW_EXT_STAT_RESTORE, 604800000},
        {4, true, 1, GW_EXT_STAT_NORMAL, 604800000},
        {5, true, 1, GW_EXT_STAT_NORMAL, 604800000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        // Each row is a start of its own, so the loop repeats the part of SetUp that matters:
        // module ended, store emptied, gateway state normal. Otherwise the flag and state of the
        // previous row would leak into the next one.
        fault_replace_deinit();
        ASSERT_EQ(0, wd_common_format());
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        if (c.stored >= 0)
            put_stat(FAULT_REPLACE_STAT_KEY, c.stored);
        if (c.backed_up) {
            uint8_t one[4] = {1, 0, 0, 0};
            ASSERT_EQ(0, wd_common_write(FAULT_REPLACE_BAKUP_FLAG_KEY, one, 4));
        }
        Cloud::answer("kora.device.transfer.gw.inited", "err:-1"); // no report gets through here
        ASSERT_EQ(0, start());
        EXPECT_EQ(c.stat_after, stat_of(FAULT_REPLACE_STAT_KEY));
        EXPECT_EQ(c.ext_after, get_gw_ext_stat());
        EXPECT_EQ(1, fault_replace_backup_timer_is_running());
        set_gw_ext_stat(GW_EXT_STAT_UPGRADE); // the firing only re-arms: nothing runs
        EXPECT_TRUE(backup_fires_at(c.first_backup_ms));
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
}

// These gates answer from the store and the gateway state alone, so the test never starts the
// module. Only 2 and 3 count as a restore under way; 4 and 5 are finished outcomes, and a missing
// key reads as no restore.
TEST_F(FaultReplace, RestoringGateAndUpgradeGate)
{
    struct {
        int stored;
        int restoring;
    } cases[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 0}};
    for (auto &c : cases) {
        ASSERT_EQ(0, wd_common_format());
        if (c.stored >= 0)
            put_stat(FAULT_REPLACE_STAT_KEY, c.stored);
        EXPECT_EQ(c.restoring, fault_replace_is_restoring()) << c.stored;
    }
    for (uint8_t st : {GW_EXT_STAT_BACKUP, GW_EXT_STAT_RESTORE}) {
        set_gw_ext_stat(st);
        EXPECT_EQ(0, fault_replace_upgrade_allowed());
    }
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    EXPECT_EQ(1, fault_replace_upgrade_allowed());
    EXPECT_EQ(0, fault_replace_last_stat_is_set());
    put_stat(FAULT_REPLACE_LAST_STAT_KEY, 1);
    EXPECT_EQ(1, fault_replace_last_stat_is_set());
}

TEST_F(FaultReplace, PathAndTarType)
{
    EXPECT_EQ(-1, fault_replace_tar_type_set(1)); // no block yet
    EXPECT_EQ(-2, fault_replace_set_path(nullptr));
    // The longest path accepted has 223 characters, which with the terminator fills 224 bytes; one
    // more is refused with -2.
    EXPECT_EQ(0, fault_replace_set_path(std::string(223, 'p').c_str()));
    EXPECT_EQ(-2, fault_replace_set_path(std::string(224, 'p').c_str()));
    // The path is held outside the control block: it can be set before the start, and it outlives
    // a deinit. A test that changes it has to put "/tmp" back for those that follow.
    EXPECT_EQ(0, fault_replace_set_path("/tmp"));
    ASSERT_EQ(0, start());
    EXPECT_STREQ("/tmp", fault_replace_work_path_get());
    EXPECT_EQ(0, fault_replace_tar_type_set(1));
    EXPECT_EQ(-1, fault_replace_tar_type_set(2));
    EXPECT_EQ(0, fault_replace_tar_type_set(0));
}

// The delay is given in seconds and holds from 900 to 604800, both included. A value outside is
// not moved to the nearer end but replaced by 15 minutes: 604801 gives 900000 ms, not 7 days, and
// so does (uint32_t)-1.
TEST_F(FaultReplace, BackupDelayBounds)
{
    uint8_t one[4] = {1, 0, 0, 0};
    ASSERT_EQ(0, wd_common_write(FAULT_REPLACE_BAKUP_FLAG_KEY, one, 4));
    ASSERT_EQ(0, start());
    struct {
        uint32_t seconds;
        uint64_t ms;
    } cases[] = {{899, 900000}, {900, 900000}, {604800, 604800000}, {604801, 900000}, {(uint32_t)-1, 900000},
                 {3600, 3600000}};
    set_gw_ext_stat(GW_EXT_STAT_UPGRADE); // firings only re-arm
    for (auto &c : cases) {
        // Put back to 0 in each round, so that the 1 read below was written by this very call and
        // not by the one before.
        put_stat(FAULT_REPLACE_STAT_KEY, 0);
        ASSERT_EQ(0, fault_replace_backup_delay_start(c.seconds));
        EXPECT_EQ(1, stat_of(FAULT_REPLACE_STAT_KEY)); // a backup is now wanted
        EXPECT_TRUE(backup_fires_at(c.ms)) << c.seconds;
    }
    // A restore under way refuses every arming occasion.
    for (int st : {2, 3}) {
        put_stat(FAULT_REPLACE_STAT_KEY, st);
        EXPECT_EQ(-1, fault_replace_backup_delay_start(1000));
        EXPECT_EQ(-1, fault_replace_backup_timer_start());
    }
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
}

TEST_F(FaultReplace, ChangeEventsArmOnlyWhenAllowed)
{
    uint8_t one[4] = {1, 0, 0, 0};
    // With the backup flag stored, the timer armed at start lies 7 days ahead. A firing 900000 ms
    // after an event can then come only from that event, and the silence after "dev.bind" during
    // stage 3 proves that nothing was armed.
    ASSERT_EQ(0, wd_common_write(FAULT_REPLACE_BAKUP_FLAG_KEY, one, 4));
    ASSERT_EQ(0, start());
    set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
    put_stat(FAULT_REPLACE_STAT_KEY, 3);
    qx_publish_event("dev.bind", (void *)"00124b0000000001");
    EXPECT_EQ(3, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_FALSE(backup_fires_at(900000));
    put_stat(FAULT_REPLACE_STAT_KEY, 0);
    qx_publish_event("grp.sce.sto", nullptr);
    EXPECT_EQ(1, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_TRUE(backup_fires_at(900000));
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
}

// A gateway without sub-devices has nothing to save, so the job stops before it asks the cloud for
// an upload path. The stored state ends at 0, which means no backup is wanted.
TEST_F(FaultReplace, BackupWithoutDevicesNeverUploads)
{
    ASSERT_EQ(0, start());
    // Protocol 55 as the cloud link dispatches it.
    cJSON *cmd = cJSON_Parse(
        "{\"protocol\":55,\"t\":1,\"data\":{\"reqType\":\"fault_replace_backup\",\"data\":{\"delay\":1}}}");
    ASSERT_EQ(0, mqc_app_ext_proto_dispatch(cmd));
    cJSON_Delete(cmd);
    advance(1000);
    ASSERT_TRUE(wait_for([] { return Log::has("gateway not have device, skip back up process"); }));
    EXPECT_EQ(0, stat_of(FAULT_REPLACE_STAT_KEY));
    // The log line is written while the job is still ending, so the return to normal is waited for
    // rather than read once.
    EXPECT_TRUE(wait_for([] { return get_gw_ext_stat() == GW_EXT_STAT_NORMAL; }));
    EXPECT_TRUE(Cloud::of("kora.device.oss.upload.filepath.get").empty());
}

// The first try comes after the default delay of 30 s. Tries 2 to 4 follow 300000 ms after the
// failure before them, tries 5 and 6 after 900000 ms, so the short gap is used three times and the
// long one from then on.
TEST_F(FaultReplace, FailedUploadsRetryFiveMinutesThreeTimesThenFifteen)
{
    Ext::add_dev("00124b0000000001", 0x100);
    Cloud::answer("kora.device.oss.upload.filepath.get", "err:-1");
    ASSERT_EQ(0, start());
    fr_backup_cmd_cb(nullptr); // refused: no data
    cJSON *cmd = cJSON_Parse("{\"reqType\":\"fault_replace_backup\"}");
    ASSERT_EQ(0, fr_backup_cmd_cb(cmd)); // default 30 s
    cJSON_Delete(cmd);
    auto tries = [] { return Cloud::of("kora.device.oss.upload.filepath.get").size(); };
    advance(30000);
    // The request is counted while the job still runs. Waiting for g_fr_backup_running to drop as
    // well keeps the clock still until the failed job has ended, so that the next gap is measured
    // from a known point.
    ASSERT_TRUE(wait_for([&] { return tries() == 1 && !g_fr_backup_running; }));
    for (uint64_t gap : {300000, 300000, 300000, 900000, 900000}) {
        size_t n = tries();
        advance(gap - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(n, tries());
        advance(1);
        ASSERT_TRUE(wait_for([&] { return tries() == n + 1 && !g_fr_backup_running; })) << gap;
    }
    EXPECT_EQ(0, stat_of(FAULT_REPLACE_STAT_KEY)); // a retry leaves the stored state alone
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
}

// The transfer report body the cloud receives.
std::string inited_body(int status, const char *inner)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "transferStatus", status);
    // The inner object goes in as a string, so its quotes come out escaped: status 3 with
    // {"success":true} gives {"transferStatus":3,"message":"{\"success\":true}"}. Bodies are
    // compared as text, which makes the order of the members count.
    cJSON_AddStringToObject(o, "message", inner);
    char *t = cJSON_PrintUnformatted(o);
    std::string s = t;
    cJSON_free(t);
    cJSON_Delete(o);
    return s;
}

// The gateway state is looked at before the message: either upgrade gives code 3 and a running
// backup code 1, both returning -1. After that a notice must fit the stored stage, or it gives -9
// with code 8: initNotify is refused at 2 and restoreNotify at 3, as are a missing and an unknown
// message. Every refusal sends one report and sets both states back to normal.
TEST_F(FaultReplace, RefusedRestoreNotices)
{
    ASSERT_EQ(0, start());
    struct {
        uint8_t ext;
        int stored;
        const char *data;
        int result;
        int errcode;
    } cases[] = {
        {GW_EXT_STAT_UPGRADE, 0, "{\"message\":\"restoreNotify\"}", -1, 3},
        {GW_EXT_STAT_SUBDEV_UPGRADE, 0, "{\"message\":\"restoreNotify\"}", -1, 3},
        {GW_EXT_STAT_BACKUP, 0, "{\"message\":\"restoreNotify\"}", -1, 1},
        {GW_EXT_STAT_NORMAL, 2, "{\"message\":\"initNotify\"}", -9, 8},
        {GW_EXT_STAT_NORMAL, 3, "{\"message\":\"restoreNotify\"}", -9, 8},
        {GW_EXT_STAT_NORMAL, 0, "{}", -9, 8},
        {GW_EXT_STAT_NORMAL, 0, "{\"message\":\"hello\"}", -9, 8},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.data);
        Cloud::reset();
        set_gw_ext_stat(c.ext);
        put_stat(FAULT_REPLACE_STAT_KEY, c.stored);
        cJSON *d = cJSON_Parse(c.data);
        EXPECT_EQ(c.result, fr_restore_cmd_cb(d));
        cJSON_Delete(d);
        EXPECT_EQ(0, stat_of(FAULT_REPLACE_STAT_KEY));
        EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
        auto sent = Cloud::of("kora.device.transfer.gw.inited");
        ASSERT_EQ(1u, sent.size());
        std::string inner = "{\"success\":false,\"errorCode\":" + std::to_string(c.errcode) + "}";
        EXPECT_EQ(inited_body(3, inner.c_str()), sent[0].body);
    }
    EXPECT_EQ(0, Ext::syncs().load());
}

// Stored state and gateway state are set by hand to what the first reboot of a restore leaves. The
// notice only starts the sync of the sub-devices; stage 2 waits for the event that ends it, whose
// payload points to an int, 0 for success.
TEST_F(FaultReplace, InitNoticeStartsTheSyncAndItsEndLeadsToStageTwoAndReboot)
{
    ASSERT_EQ(0, start());
    put_stat(FAULT_REPLACE_STAT_KEY, 3);
    set_gw_ext_stat(GW_EXT_STAT_RESTORE);
    cJSON *d = cJSON_Parse("{\"reqType\":\"gwCfgRestore\",\"message\":\"initNotify\"}");
    EXPECT_EQ(0, fr_restore_cmd_cb(d));
    cJSON_Delete(d);
    EXPECT_EQ(1, Ext::syncs().load());
    int ok = 0;
    qx_publish_event(FAULT_REPLACE_EVT_SYNC_DONE, &ok);
    advance(200);
    ASSERT_TRUE(pump_until([] { return Ext::reboots().load() == 1; }));
    EXPECT_EQ(FAULT_REPLACE_STAT_DONE, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_EQ(1, Ext::host_notices().load()); // the Zigbee stage 2 told the host

    // A failed sync ends as a failed stage 2: the client's stage 2 does not run.
    Ext::reboots() = 0;
    // Both halves share one run of the module, so the counters are cleared by hand. Otherwise the
    // first half's reboot would satisfy the wait below at once.
    Ext::host_notices() = 0;
    int bad = 1;
    qx_publish_event(FAULT_REPLACE_EVT_SYNC_DONE, &bad);
    advance(200);
    ASSERT_TRUE(pump_until([] { return Ext::reboots().load() == 1; }));
    EXPECT_EQ(FAULT_REPLACE_STAT_DONE_FAILED, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_EQ(0, Ext::host_notices().load());
}

// The stored outcome decides the report: 4 is a success, 5 a failure with errorCode 4. The ncpMac
// member is left out altogether when no address is stored, as in the last row, where the format
// has emptied the store.
TEST_F(FaultReplace, FinalReportCarriesTheStoredMacOrNone)
{
    struct {
        int stored;
        const char *mac;
        const char *inner;
    } cases[] = {
        {4, "00124b00aabbccdd", "{\"ncpMac\":\"00124b00aabbccdd\",\"success\":true}"},
        {5, "00124b00aabbccdd", "{\"ncpMac\":\"00124b00aabbccdd\",\"success\":false,\"errorCode\":4}"},
        {4, nullptr, "{\"success\":true}"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.inner);
        fault_replace_deinit();
        ASSERT_EQ(0, wd_common_format());
        Cloud::reset();
        put_stat(FAULT_REPLACE_STAT_KEY, c.stored);
        put_stat(FAULT_REPLACE_LAST_STAT_KEY, 1);
        if (c.mac) {
            ASSERT_EQ(0, kora_gw_flt_rpl_ncp_mac_set(c.mac));
        }
        ASSERT_EQ(0, start());
        EXPECT_EQ(1, stat_of(FAULT_REPLACE_STAT_KEY));
        advance(500);
        ASSERT_TRUE(wait_for([] { return !Cloud::of("kora.device.transfer.gw.inited").empty(); }));
        EXPECT_EQ(inited_body(2, c.inner), Cloud::of("kora.device.transfer.gw.inited")[0].body);
        // A delivered report clears the last-state key only after a successful replacement; after
        // a failed one the key stays at 1.
        int last = c.stored == 4 ? 0 : 1;
        EXPECT_TRUE(wait_for([&] { return stat_of(FAULT_REPLACE_LAST_STAT_KEY) == last; }));
    }
}

// The tries fall at 500, 5500, 10500, 15500 and 20500 ms after the start. Each count is awaited
// before the clock moves again, so that a try can't be passed over. The last-state key remains 1,
// because no report was accepted.
TEST_F(FaultReplace, FinalReportGivesUpAfterFiveTries)
{
    put_stat(FAULT_REPLACE_STAT_KEY, 4);
    put_stat(FAULT_REPLACE_LAST_STAT_KEY, 1);
    Cloud::answer("kora.device.transfer.gw.inited", "err:-2");
    ASSERT_EQ(0, start());
    advance(500);
    auto n = [] { return Cloud::of("kora.device.transfer.gw.inited").size(); };
    ASSERT_TRUE(wait_for([&] { return n() == 1; }));
    for (size_t i = 2; i <= 5; i++) {
        advance(5000);
        ASSERT_TRUE(wait_for([&] { return n() == i; })) << i;
    }
    ASSERT_TRUE(wait_for([] { return Log::has("http_service_config_restore_done_notify max time."); }));
    advance(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(5u, n());
    EXPECT_EQ(1, stat_of(FAULT_REPLACE_LAST_STAT_KEY));
}

// Stands in for the coordinator's address. It is shared by all tests of the process and not reset
// by SetUp, so a test that sends a new address must choose one that differs from whatever is held
// here.
std::string g_mac = "00124B0001020304";
std::vector<std::string> g_set;
// Hands out a pointer into g_mac, not a copy, so the text behind it changes with the next mac_set.
// An empty address is passed on as null.
void mac_get(char **m) { *m = g_mac.empty() ? nullptr : &g_mac[0]; }
void mac_set(const char *m)
{
    g_set.push_back(m);
    g_mac = m;
}

TEST_F(FaultReplace, ReplaceMacCommand)
{
    ASSERT_EQ(0, start());
    cJSON *d = cJSON_Parse("{\"id\":5,\"message\":\"00124B0001020305\"}");
    FAULT_REPLACE_NCP_MAC_GET_CB g0;
    FAULT_REPLACE_NCP_MAC_SET_CB s0;
    fault_replace_ncp_mac_cbs_get(&g0, &s0);
    // The case without callbacks can be checked only while no pair is registered, hence the
    // condition. The command then fails without a report.
    if (!g0) {
        EXPECT_EQ(-1, fr_replace_mac_cmd_cb(d));
        EXPECT_TRUE(Cloud::of("kora.device.transfer.replace.mac.result.report").empty());
    }
    cJSON_Delete(d);
    fault_replace_ncp_mac_cbs_register(mac_get, mac_set);
    struct {
        const char *data;
        const char *reason;
    } refused[] = {
        {"{\"id\":5,\"message\":\"00124B000102030\"}", "Input parm is invalid."},
        {"{\"id\":5,\"message\":\"00124B00010203040\"}", "Input parm is invalid."},
        {"{\"id\":5,\"message\":\"00124B0001020304\"}", "Replace MAC is same."},
    };
    // The first two addresses have 15 and 17 digits where 16 are needed; the third equals g_mac
    // exactly. Each is reported with result 0 and a null previous address, and none may reach
    // mac_set, which g_set shows after the loop.
    for (auto &c : refused) {
        Cloud::reset();
        cJSON *x = cJSON_Parse(c.data);
        fr_replace_mac_cmd_cb(x);
        cJSON_Delete(x);
        auto r = Cloud::of("kora.device.transfer.replace.mac.result.report");
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(std::string("{\"id\":5,\"result\":0,\"beforeReplaceMac\":null,\"resultReason\":\"") + c.reason +
                      "\"}",
                  r[0].body);
    }
    EXPECT_TRUE(g_set.empty());
    EXPECT_EQ(-2, http_replace_mac_result_report(5, nullptr, nullptr));

    // Only the letter case differs: a new MAC; checked 8 s later, reported, then the reboot.
    Cloud::reset();
    cJSON *x = cJSON_Parse("{\"id\":6,\"message\":\"00124b0001020304\"}");
    EXPECT_EQ(0, fr_replace_mac_cmd_cb(x));
    cJSON_Delete(x);
    // The address is set at once, within the command; only the check and its report wait for the 8
    // s.
    ASSERT_EQ(1u, g_set.size());
    advance(7999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Cloud::of("kora.device.transfer.replace.mac.result.report").empty());
    advance(1);
    ASSERT_TRUE(pump_until([] { return Ext::reboots().load() == 1; }));
    auto r = Cloud::of("kora.device.transfer.replace.mac.result.report");
    ASSERT_EQ(1u, r.size());
    // The old address is reported although mac_set has overwritten g_mac by now. As mac_get gives
    // only a pointer into g_mac, the module has to copy the text before it sets the new one.
    EXPECT_EQ("{\"id\":6,\"result\":1,\"beforeReplaceMac\":\"00124B0001020304\",\"resultReason\":\"success\"}",
              r[0].body);
}

TEST_F(FaultReplace, DeinitEndsTheJobsItStarted)
{
    // A stage-2 worker between its cloud notices (a 5 s wait on the clock, which nobody moves),
    // and a MAC check delayed by 8 s: the deinit waits for the one and drops the other.
    ASSERT_TRUE(fx::write_file(at("/data/dev_inf_extra"), "{\"version\":2,\"devlist\":[]}"));
    put_stat(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_STAGE2);
    Cloud::answer("kora.device.transfer.gw.inited", "err:-2");
    ASSERT_EQ(0, start());
    fault_replace_ncp_mac_cbs_register(mac_get, mac_set);
    cJSON *x = cJSON_Parse("{\"id\":7,\"message\":\"00124B00010203FF\"}");
    EXPECT_EQ(0, fr_replace_mac_cmd_cb(x));
    cJSON_Delete(x);
    advance(1000); // the stage-2 timer
    auto notices = [] { return Cloud::of("kora.device.transfer.gw.inited").size(); };
    // The first notice shows that the worker has got as far as its retry. The clock then stands
    // still, so a deinit that returns must have ended the wait itself; one that waited for the
    // time to pass would hang here.
    ASSERT_TRUE(wait_for([&] { return notices() == 1; }));
    fault_replace_deinit();
    EXPECT_EQ(nullptr, fr_cntl());
    // The worker ended without a second notice, and left the stage to resume at the next start.
    EXPECT_EQ(1u, notices());
    EXPECT_EQ(FAULT_REPLACE_STAT_STAGE2, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_EQ(GW_EXT_STAT_RESTORE, get_gw_ext_stat());
    // The dropped MAC check never runs, not even after a new start.
    put_stat(FAULT_REPLACE_STAT_KEY, FAULT_REPLACE_STAT_NORMAL);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    ASSERT_EQ(0, start());
    // The check was due 8000 ms after its command, and 1000 ms had passed before the deinit.
    // Another 9000 ms goes well past that moment, so a timer that had survived would have fired.
    advance(9000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Cloud::of("kora.device.transfer.replace.mac.result.report").empty());
    EXPECT_EQ(0, Ext::reboots().load());
    EXPECT_FALSE(Log::has("replace zigbee mac ending"));
}

// Resident memory: its peak since the last reset, and a reset of the peak to what is resident now.
long vm_kib(const char *field)
{
    std::string status = fx::slurp("/proc/self/status");
    size_t at = status.find(field);
    // The figure follows the name and one separator: from "VmRSS:", a tab and "  5120 kB", atol
    // skips the blanks and returns 5120. The unit is KiB; -1 means that the field is absent.
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field) + 1);
}
bool reset_peak_rss()
{
    FILE *f = fopen("/proc/self/clear_refs", "w");
    bool ok = f && fputs("5", f) >= 0;
    // The text may leave the stdio buffer only in fclose, so a refused write can show up there and
    // its result has to count. With fclose placed before ok, the file is closed even when fputs
    // has failed.
    return f && fclose(f) == 0 && ok;
}

TEST_F(FaultReplace, StreamedRestoreMemoryDoesNotGrowWithTheObject)
{
    ASSERT_EQ(0, fault_replace_set_path("/work"));
    ASSERT_EQ(0, start());
    gw_flt_rpl_cntl *c = fr_cntl();
    const char *key = "0123456789abcdef";
    ASSERT_TRUE(fx::write_file(at("/data/bk/zigbee_net_valid_flag"), "1"));
    ASSERT_TRUE(fx::write_file(at("/data/bk/zigbeeNetInfo.txt"), NET_INFO("4D2A")));
    std::map<size_t, long> growth;
    for (size_t n : {(size_t)64 << 10, (size_t)3 << 20}) {
        SCOPED_TRACE(n);
        // A backup with two device tables of n bytes of noise each (deflate gains nothing on
        // them): an object of about 2n bytes, made as a backup makes it.
        std::string noise(n, '\0');
        // The generator below would stay at 0 for ever if it began there; the size is never 0, and
        // using it as the seed gives the same noise on every run.
        uint32_t seed = (uint32_t)n;
        for (char &ch : noise) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            ch = (char)seed;
        }
        ASSERT_TRUE(fx::write_file(at("/data/devices.txt"), noise));
        ASSERT_TRUE(fx::write_file(at("/data/devices1.txt"), noise));
        kora_fr_del_tar_file();
        for (const char *f : {"devices.txt", "devices1.txt"})
            ASSERT_EQ(0, kora_fr_tar_add_file(f, "/data"));
        for (const char *f : {"zigbee_net_valid_flag", "zigbeeNetInfo.txt"})
            ASSERT_EQ(0, kora_fr_tar_add_file(f, "/data/bk"));
        ASSERT_EQ(0, kora_fr_tar_finish());
        ASSERT_EQ(0, kora_fr_gzip_tar_file());
        std::string gz = fx::slurp(at("/work/gw_fr.tar.gz"));
        // Room for the 128-byte header, the compressed archive and up to 16 bytes of padding. The
        // cipher always pads, so 1000 bytes become 1008 and 1008 become 1024; the resize below
        // cuts off what was not used.
        std::string object(128 + gz.size() + 16, '\0');
        memcpy(&object[0], "\x55\xaa\xaa\x55\x01\x00\x00\x01\x00", 9);
        uint32_t en = 0;
        ASSERT_EQ(0, fr_backup_encrypt(key, (const uint8_t *)gz.data(), (uint32_t)gz.size(),
                                       (uint8_t *)&object[128], &en));
        object.resize(128 + en);
        ASSERT_TRUE(fx::write_file(at("/work/gw_fr_download"), object));
        // The archives made above have to go, so that the tar measured later is the one the
        // restore writes. The encrypted object stays, as the decryption reads it next.
        fault_replace_temp_files_clear();
        gw_flt_rpl_restore_info *ri = (gw_flt_rpl_restore_info *)pal_calloc(1, sizeof *ri);
        snprintf(ri->dl_path, sizeof ri->dl_path, "/work/gw_fr_download");
        ri->key = (char *)pal_calloc(1, 17);
        memcpy(ri->key, key, 16);
        c->restore = ri;
        // Swapping with an empty string gives the buffer back, whereas clear() would keep its
        // capacity. Megabytes still resident from the preparation would raise the base and could
        // hide growth during the restore.
        std::string().swap(noise), std::string().swap(gz), std::string().swap(object);

        // Decrypted, inflated and checked: what the restore holds is its pieces, not the object.
        ASSERT_TRUE(reset_peak_rss()) << "no /proc/self/clear_refs";
        long base = vm_kib("VmRSS:");
        ASSERT_EQ(0, fr_restore_decrypt_download(c));
        uint16_t ver = 0;
        ASSERT_EQ(0, fr_restore_unpack(c, &ver));
        growth[n] = vm_kib("VmHWM:") - base;
        EXPECT_EQ(1, ver);
        EXPECT_GT((long)ufgetsize("/work/gw_fr.tar"), 2 * (long)n); // both tables came out whole
        fr_restore_info_free(c);
        fault_replace_temp_files_clear();
    }
    // An object of 6 MiB held whole (twice, as before) would add 12 MiB; the pieces take a few
    // hundred KiB (the bounds leave room for a huge page or two of the allocator).
    RecordProperty("peak_growth_kib_6mib", (int)growth[(size_t)3 << 20]);
    // The object of 6 MiB is 6144 KiB, so holding it whole even once would break the limit of
    // 4096. The second check compares the two sizes, which takes out whatever a restore needs
    // regardless of size.
    EXPECT_LT(growth[(size_t)3 << 20], 4096) << "KiB, for an object of 6 MiB";
    EXPECT_LT(growth[(size_t)3 << 20] - growth[(size_t)64 << 10], 4096) << "KiB more for 6 MiB than for 128 KiB";
    fault_replace_deinit();
    ASSERT_EQ(0, fault_replace_set_path("/tmp"));
}

// The refusal is reported with the command's id and also drops the pending backup: the stored 1
// becomes 0 and the gateway returns to normal. A command lacking its id and key is turned down
// with -2.
TEST_F(FaultReplace, SelfRecoveryRefusedWhileABackupRuns)
{
    ASSERT_EQ(0, start());
    set_gw_ext_stat(GW_EXT_STAT_BACKUP);
    put_stat(FAULT_REPLACE_STAT_KEY, 1);
    cJSON *d = cJSON_Parse("{\"id\":9,\"url\":\"https://x/y\",\"encryption\":{\"key\":\"k\"}}");
    EXPECT_EQ(-1, fr_self_recovery_cmd_cb(d));
    cJSON_Delete(d);
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
    EXPECT_EQ(0, stat_of(FAULT_REPLACE_STAT_KEY));
    auto r = Cloud::of("kora.device.recover.status.report");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("{\"id\":9,\"result\":0,\"resultReason\":\"Current status is not allowed\"}", r[0].body);
    cJSON *n = cJSON_Parse("{\"url\":\"u\"}");
    EXPECT_EQ(-2, fr_self_recovery_cmd_cb(n));
    cJSON_Delete(n);
}

TEST_F(FaultReplace, SelfRestoreThatCannotDownloadEndsReported)
{
    ASSERT_EQ(0, start());
    // The command's id is kept in the store, which lets an outcome that is known only after a
    // reboot still be reported under it.
    put_stat("flt_self_rc_id", 31);
    set_gw_ext_stat(GW_EXT_STAT_RESTORE);
    fault_replace_self_restore_proc(fr_cntl());
    EXPECT_TRUE(Log::has("fr_backup_file_download failed."));
    auto r = Cloud::of("kora.device.recover.status.report");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("{\"id\":31,\"result\":0,\"resultReason\":\"Local restore failed.\"}", r[0].body);
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
    EXPECT_EQ(0, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_EQ(0, Ext::syncs().load());
}

TEST_F(FaultReplace, BackupCipher)
{
    const char *key = "0123456789abcdefIGNORED";
    uint8_t in[16], out[48], back[48];
    for (int i = 0; i < 16; i++)
        in[i] = (uint8_t)i;
    uint32_t n = 0, m = 0;
    ASSERT_EQ(0, fr_backup_encrypt(key, in, 16, out, &n));
    EXPECT_EQ(32u, n); // a full block of padding
    ASSERT_EQ(0, fr_backup_decrypt(key, out, n, back, &m));
    EXPECT_EQ(16u, m);
    EXPECT_EQ(0, memcmp(in, back, 16));
    EXPECT_NE(0, fr_backup_decrypt(key, out, 31, back, &m));
    // A block whose last byte decrypts to 0 or above 16 is no padding.
    uint8_t zero_pad[16] = {0};
    for (uint8_t last : {0, 17, 255}) {
        uint8_t blk[16];
        memcpy(blk, zero_pad, 16);
        blk[15] = last;
        uint32_t k = 0;
        uint8_t enc[48];
        ASSERT_EQ(0, fr_backup_encrypt(key, blk, 16, enc, &k));
        // Encrypting 16 bytes yields 32, the second block being padding. Decrypting the first
        // block alone makes blk the final block, so its last byte is taken as the padding length,
        // and 0, 17 and 255 must all fail.
        EXPECT_NE(0, fr_backup_decrypt(key, enc, 16, back, &m)) << (int)last; // first block only
    }
    EXPECT_EQ(-2, fault_replace_cipher_iv_set("short"));
}

TEST_F(FaultReplace, CoordinatorVersionCheck)
{
    ASSERT_EQ(0, start());
    struct {
        const char *ver;
        int rt, code;
    } cases[] = {{"1.0.0", 0, 0}, {"1.0.1", 0, 0}, {"2.0.0", 0, 0}, {"0.9.9", -1, 2},
                 {"1.0", -1, 2},  {"", -1, 1},     {"1.1.0", 0, 0}};
    for (auto &c : cases) {
        Ext::coo_ver() = c.ver;
        // Primed with a value no check returns, so that the 0 expected after a success has really
        // been written. Code 2 stands for a version that is too old or incomplete, such as "1.0";
        // code 1 for none at all.
        int code = -7;
        EXPECT_EQ(c.rt, kora_gw_fr_ncp_ver_check(&code)) << c.ver;
        EXPECT_EQ(c.code, code) << c.ver;
    }
}

// The file holds the address with its bytes reversed: 04 03 02 01 00 4b 12 00 is read as
// 00124b0001020304. A file without the line is no error and gives an empty address, while 15
// digits give -1.
TEST_F(FaultReplace, Eui64OfTheNetworkFile)
{
    struct {
        const char *text;
        int rt;
        const char *mac;
    } cases[] = {
        {"PANID: 1234\nEUI64: 04030201004b1200\r\nchannel: 11\n", 0, "00124b0001020304"},
        {"EUI: 04030201004b1200\n", 0, "00124b0001020304"},
        {"PANID: 1234\n", 0, ""},
        {"EUI64: 04030201004b120\n", -1, ""},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(fx::write_file(at("/data/bk/zigbeeNetInfo.txt"), c.text));
        char mac[33] = "x";
        EXPECT_EQ(c.rt, kora_gw_fr_eui64_read(mac)) << c.text;
        if (c.rt == 0) {
            EXPECT_STREQ(c.mac, mac);
        }
    }
}

TEST_F(FaultReplace, RecordDumpRoundTrip)
{
    ASSERT_EQ(0, rcd_db_create("rt_dump", 512));
    ASSERT_EQ(0, rcd_entry_kv_write("rt_dump", "00124b0000000001", (const uint8_t *)"{\"a\":1}", 7));
    ASSERT_EQ(0, rcd_entry_kv_write("rt_dump", "00124b0000000002", (const uint8_t *)"{\"b\":22}", 8));
    ASSERT_EQ(0, kora_gw_fr_rcd_dump("/data/bin/", "rt_dump"));
    std::string f = fx::slurp(at("/data/bin/rt_dumpFile"));
    // After a 4-byte head each record holds its length L, the key length, the key, the value
    // length and the value. The two records take 35 and 36 bytes, so the file has 75. L leaves
    // itself out: 16 + 7 + 8 = 31, or 0x1f, the 8 being the two inner length words.
    ASSERT_EQ(4u + (4 + 4 + 16 + 4 + 7) + (4 + 4 + 16 + 4 + 8), f.size());
    EXPECT_EQ(std::string("\x00\x02\x00\x00", 4), f.substr(0, 4));
    EXPECT_EQ(std::string("\x1f\x00\x00\x00\x10\x00\x00\x00", 8), f.substr(4, 8)); // L = 16 + 7 + 8

    // Reloaded into a fresh database of that name; a trailing record that claims more than the
    // file holds is left out.
    rcd_db_drop("rt_dump");
    std::string bad = f + std::string("\xff\xff\x00\x00", 4) + "xx";
    ASSERT_TRUE(fx::write_file(at("/data/bin/rt_dumpFile"), bad));
    // The database name is the file name without its "File" ending, and the reload creates the
    // database, which was dropped above. The broken tail claims 65535 bytes with 2 left; it is
    // skipped without failing the reload.
    ASSERT_EQ(0, kora_gw_fr_rcd_reload("/data/bin/", "rt_dumpFile"));
    uint8_t *d = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, rcd_entry_kv_read("rt_dump", "00124b0000000002", &d, &n));
    EXPECT_EQ("{\"b\":22}", std::string((const char *)d, n));
    pal_free(d);
    uint32_t num = 0;
    ASSERT_EQ(0, rcd_entry_num_get("rt_dump", &num));
    EXPECT_EQ(2u, num);
    rcd_db_drop("rt_dump");
    // An empty database writes no dump.
    ASSERT_EQ(0, rcd_db_create("rt_empty", 64));
    ufdelete(at("/data/bin/rt_emptyFile").c_str());
    ASSERT_EQ(0, kora_gw_fr_rcd_dump("/data/bin/", "rt_empty"));
    EXPECT_NE(0, access(at("/data/bin/rt_emptyFile").c_str(), F_OK));
    rcd_db_drop("rt_empty");
}

TEST_F(FaultReplace, DevInfExtraWrittenAndLoaded)
{
    Ext::add_dev("00124b0000000001", 0x900);
    Ext::add_dev("00124b0000000002", 0x100, "2.0.0");
    // The length is given because the key contains a zero byte, at which a plain C string would
    // end.
    Ext::keys()["00124b0000000001"] = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\x11\x22\x33\x44\x55\x66\xff", 16);
    ASSERT_EQ(0, __create_file_dev_inf_extra());
    std::string f = fx::slurp(at("/data/dev_inf_extra"));
    ASSERT_FALSE(f.empty());
    // The terminator is written to the file as well, so it is cut off before the text is compared.
    EXPECT_EQ('\0', f.back());
    EXPECT_EQ(std::string("{\"version\":2,\"devlist\":[{\"id\":\"00124b0000000001\",\"tp\":3,\"uddd\":2304,"
                          "\"uddd2\":7,\"lock_key\":\"0123456789ABCDEF00112233445566FF\",\"sw_ver\":\"1.2.3\"},"
                          "{\"id\":\"00124b0000000002\",\"tp\":3,\"uddd\":256,\"uddd2\":7,\"lock_key\":\"\","
                          "\"sw_ver\":\"2.0.0\"}]}"),
              f.substr(0, f.size() - 1));
    struct stat st;
    ASSERT_EQ(0, stat(at("/data/dev_inf_extra").c_str(), &st));
    // Only the owner may read the file, since it carries the lock keys in plain hex.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    ASSERT_EQ(0, __kora_gw_flt_rpl_dev_inf_load());
    gw_flt_rpl_dev_inf *cur = nullptr, *d;
    std::vector<std::string> order;
    // The cursor starts at null and the traversal returns null at the end. Devices come out in the
    // reverse of their order in the file, so the second one is first.
    while ((d = kora_gw_flt_rpl_dev_traversal(&cur)) != nullptr)
        order.push_back(std::string(d->id) + "/" + d->lock_key + "/" + d->sw_ver);
    EXPECT_EQ((std::vector<std::string>{"00124b0000000002//2.0.0",
                                        "00124b0000000001/0123456789ABCDEF00112233445566FF/1.2.3"}),
              order);

    struct {
        const char *text;
        int rt;
        size_t devs;
    } cases[] = {
        {"{\"version\":1,\"devlist\":[{\"id\":\"a\",\"tp\":3,\"uddd\":1,\"uddd2\":2,\"lock_key\":\"\"}]}", 0, 1},
        {"{\"version\":2,\"devlist\":[{\"id\":\"a\",\"tp\":3,\"uddd\":1,\"uddd2\":2,\"lock_key\":\"\"},"
         "{\"id\":\"b\",\"tp\":3,\"uddd\":1,\"lock_key\":\"\"}]}",
         -1, 0},
        {"not json", 0, 0},
        {"{\"version\":2}", -1, 0},
        {"", -1, 0},
    };
    // Each load replaces the list of the one before. A missing sw_ver is accepted, but a single
    // device without uddd2 rejects the whole list, the good entry included. Text that isn't JSON
    // loads as no devices with 0, whereas an empty file gives -1.
    for (auto &c : cases) {
        ASSERT_TRUE(fx::write_file(at("/data/dev_inf_extra"), c.text));
        EXPECT_EQ(c.rt, __kora_gw_flt_rpl_dev_inf_load()) << c.text;
        size_t n = 0;
        cur = nullptr;
        while (kora_gw_flt_rpl_dev_traversal(&cur))
            n++;
        EXPECT_EQ(c.devs, n) << c.text;
    }
    // No sub-device: an empty file and -952.
    Ext::reset();
    EXPECT_EQ(-952, __create_file_dev_inf_extra());
    EXPECT_EQ(0, (int)fx::slurp(at("/data/dev_inf_extra")).size());
}

TEST_F(FaultReplace, HandlerTableHoldsFive)
{
    static int calls = 0;
    gw_replacement_handler h = {};
    h.backup = [](uint16_t *) {
        calls++;
        return 1;
    };
    // Only the block is made here, without the Zigbee handler that start() would add, so all five
    // places are free. The same handler may fill them all, as duplicates are not refused; the
    // backup callback runs each one and adds up their results, 5 times 1.
    kora_gw_fault_replace_enable();
    EXPECT_EQ(-2, kora_gw_fault_replace_handler_register(nullptr));
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(0, kora_gw_fault_replace_handler_register(&h));
    EXPECT_EQ(-1, kora_gw_fault_replace_handler_register(&h));
    uint16_t v = 0;
    EXPECT_EQ(5, fr_cntl()->cbs.gw_flt_rpl_back_cb(&v));
    EXPECT_EQ(5, calls);
}

TEST_F(FaultReplace, ArchiveOperations)
{
    ASSERT_EQ(0, fault_replace_set_path("/work"));
    ASSERT_EQ(0, start());
    EXPECT_EQ(0, kora_fr_del_gz_file()); // nothing there: fine
    EXPECT_EQ(0, kora_fr_del_tar_file());
    EXPECT_EQ(-1, kora_fr_tar_add_file(nullptr, "/data"));
    EXPECT_EQ(-25, kora_fr_tar_add_file("absent.txt", "/data"));
    ASSERT_TRUE(fx::write_file(at("/data/a.txt"), "alpha"));
    ASSERT_EQ(0, kora_fr_tar_add_file("a.txt", "/data"));
    ASSERT_EQ(0, kora_fr_tar_finish());
    ASSERT_EQ(0, kora_fr_gzip_tar_file());
    // With the tar gone, the one unpacked below can only have come out of the compressed file. The
    // archive must also be finished before it is compressed.
    ASSERT_EQ(0, kora_fr_del_tar_file());
    ASSERT_EQ(0, kora_fr_ungzip_tar_file());
    ASSERT_EQ(0, kora_fr_untar_file("a.txt", "/data/bin"));
    EXPECT_EQ("alpha", fx::slurp(at("/data/bin/a.txt")));
    EXPECT_NE(0, kora_fr_untar_file("b.txt", "/data/bin"));
    fault_replace_temp_files_clear();
    EXPECT_NE(0, access(at("/work/gw_fr.tar").c_str(), F_OK));
    EXPECT_NE(0, access(at("/work/gw_fr.tar.gz").c_str(), F_OK));
    // The transfer pair checks its arguments before anything is sent.
    uint8_t head[128] = {0};
    EXPECT_EQ(-2, fr_backup_file_upload("/data/a.txt", head, 127));
    EXPECT_EQ(-2, fr_backup_file_upload(nullptr, head, 128));
    EXPECT_EQ(-2, fr_backup_file_download(nullptr, nullptr));
    fault_replace_deinit();
    ASSERT_EQ(0, fault_replace_set_path("/tmp"));
}

} // namespace

// Registering in an initialiser puts the environment in place before the tests run, with no main()
// needed here. GoogleTest owns the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new frt::Env);
