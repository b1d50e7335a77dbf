// The sub-device replacement job engine on a driven clock with recording radio callbacks, and the
// Zigbee side's files: the local backup and its roll-back, the device-table extract and append,
// the new device's information file, the group-scene entries and the coordinator version check.
// Reports go to a gateway without a cloud: their bodies appear in the failed report's log line.
#include "base_event.h"
#include "dev_replace.h"
#include "dev_replace_test_util.h"
#include "dev_replace_http.h"
#include "dev_replace_tar_adpt.h"
#include "gw_cntl.h"
#include "gw_rpl_ext_cbs.h"
#include "kora_app_config.h"
#include "kora_gw_host.h"
#include "kora_ws_db_kv.h"
#include "kora_zigbee_replace.h"
#include "pal_sw_timer.h"
#include "sched_test_util.h"
#include "test_fixtures.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using drt::job;
using drt::stat_get;
using drt::stat_put;

using sched_test::LogCapture;

std::atomic<uint64_t> g_clock{1000000};
uint64_t read_clock() { return g_clock.load(); }
std::atomic<int> g_nw{0};
int nw_status() { return g_nw.load(); }
std::atomic<int> g_exits{0};
void on_exit() { g_exits++; }

std::mutex g_mu;
std::vector<std::string> g_calls;
void call(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(s);
}
std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_calls;
}

int g_final_rt = 0;
int g_final_reboot = 0;
// When set, the final handling blocks on it (g_final_in counts the entries).
std::atomic<sched_test::Gate *> g_final_gate{nullptr};
std::atomic<int> g_final_in{0};
int back_cb(uint16_t *v, uint8_t *up, uint16_t *)
{
    call("back");
    *v = 1;
    *up = 0;
    return 0;
}
int local_cb(const char *mac, cJSON *msg, int bind, int radio)
{
    char *t = msg ? cJSON_PrintUnformatted(msg) : nullptr;
    call(std::string("local ") + mac + " " + (t ? t : "-") + " " + std::to_string(bind) + " " + std::to_string(radio));
    cJSON_free(t);
    return 0;
}
int final_cb(int success, uint8_t state, int *reboot, int radio)
{
    call("final " + std::to_string(success) + " " + std::to_string(state) + " " + std::to_string(radio));
    if (reboot)
        *reboot = g_final_reboot;
    g_final_in++;
    if (sched_test::Gate *gate = g_final_gate.load())
        gate->wait();
    return g_final_rt;
}
int pull_cb(void) { return 0; }
int pre_cb(const char *, uint16_t *, uint8_t *) { return 0; }
int done_cb(void) { return 0; }
std::atomic<int> g_stage2{0};
int stage2_cb(void)
{
    g_stage2++;
    return 0;
}
int pull_dev_cb(void) { return 0; }

gw_dev_rpl_cbs fake_cbs()
{
    return {back_cb, local_cb, final_cb, pull_cb, pre_cb, done_cb, stage2_cb, pull_dev_cb, "/cache/", "/bk/"};
}

class DevReplace : public ::testing::Test {
protected:
    static TIMER_ID waker;
    static void SetUpTestSuite()
    {
        LogCapture::get();
        uni_time_set_ms_clock(read_clock);
        pal_sw_timer_init();
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker);
        gw_thread_pool_init();
        GW_LINK_OPS_S ops = {};
        ops.get_nw_status = nw_status;
        gw_cntl_reg_link_ops(&ops);
        cJSON *cfg = cJSON_Parse(R"({"storage_path":"/data/","backup_path":"/bk/","cache_path":"/cache/"})");
        kora_set_config(cfg);
        cJSON_Delete(cfg);
        dev_replace_exit_fn_set(on_exit);
        kora_zb_rpl_sleep_fn_set([](uint32_t) {});
    }
    void SetUp() override
    {
        for (const char *d : {"/data", "/bk", "/cache"})
            mkdir(root.at(d).c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        g_nw = 2;
        g_exits = 0;
        g_final_rt = 0;
        g_final_reboot = 0;
        std::lock_guard<std::mutex> g(g_mu);
        g_calls.clear();
    }
    void TearDown() override
    {
        dev_replace_deinit();
        ws_db_uninit();
    }
    void step(uint64_t ms)
    {
        g_clock += ms;
        pal_sw_timer_trigger(waker);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    bool run_until(const std::function<bool()> &pred, uint64_t max_ms, uint64_t step_ms = 100)
    {
        for (uint64_t t = 0; t <= max_ms; t += step_ms) {
            if (pred())
                return true;
            step(step_ms);
        }
        return pred();
    }
    static std::string report(int id, const char *event, int result)
    {
        return "{\"jobId\":\"" + std::to_string(id) + "\",\"event\":\"" + event + "\",\"eventResult\":\"" +
               std::to_string(result) + "\"}";
    }
    bool reported(const std::string &body, uint64_t max_ms = 3000)
    {
        return run_until([&] { return LogCapture::get().contains("data:" + body); }, max_ms);
    }
    fx::TempRoot root{false};
};
TIMER_ID DevReplace::waker;

TEST_F(DevReplace, InitRefusesASetWithoutARequiredCallback)
{
    struct {
        const char *slot;
        void (*clear)(gw_dev_rpl_cbs *);
    } cases[] = {
        {"gw_dev_rpl_back_cb", [](gw_dev_rpl_cbs *c) { c->gw_dev_rpl_back_cb = nullptr; }},
        {"gw_dev_rpl_local_info_handle_cb", [](gw_dev_rpl_cbs *c) { c->gw_dev_rpl_local_info_handle_cb = nullptr; }},
        {"gw_dev_rpl_pull_start_cb", [](gw_dev_rpl_cbs *c) { c->gw_dev_rpl_pull_start_cb = nullptr; }},
        {"gw_dev_rpl_subdev_info_report_pre_cb",
         [](gw_dev_rpl_cbs *c) { c->gw_dev_rpl_subdev_info_report_pre_cb = nullptr; }},
        {"gw_dev_rpl_subdev_info_report_done_cb",
         [](gw_dev_rpl_cbs *c) { c->gw_dev_rpl_subdev_info_report_done_cb = nullptr; }},
        {"gw_dev_rpl_pull_dev_start_cb", [](gw_dev_rpl_cbs *c) { c->gw_dev_rpl_pull_dev_start_cb = nullptr; }},
        {"gw_dev_rpl_restore_stage2_cb", [](gw_dev_rpl_cbs *c) { c->gw_dev_rpl_restore_stage2_cb = nullptr; }},
    };
    EXPECT_EQ(-2, dev_replace_init(nullptr));
    for (auto &c : cases) {
        gw_dev_rpl_cbs cbs = fake_cbs();
        c.clear(&cbs);
        EXPECT_EQ(-2, dev_replace_init(&cbs)) << c.slot;
        EXPECT_TRUE(LogCapture::get().contains(std::string("gw_dev_rpl_cbs->") + c.slot + " null")) << c.slot;
        EXPECT_EQ(nullptr, dev_replace_ctx_get());
    }
    // The final callback is optional; a second init is a no-op.
    gw_dev_rpl_cbs cbs = fake_cbs();
    cbs.gw_dev_rpl_final_handle_cb = nullptr;
    ASSERT_EQ(0, dev_replace_init(&cbs));
    EXPECT_EQ(0, dev_replace_init(&cbs));
    EXPECT_EQ(0, stat_get()); // "stat not found ,set normal."
}

TEST_F(DevReplace, SameGatewayJobRunsItsStepsAndReports)
{
    gw_dev_rpl_cbs cbs = fake_cbs();
    ASSERT_EQ(0, dev_replace_init(&cbs));
    // Save local data: state 1, the local backup, the groups carried over with bind flag 0.
    ASSERT_EQ(0, job(R"({"reqType":"zigbee_same_gateway","event":"d_zigbee_same_gateway_save_local_data","jobId":7,)"
                     R"("gwId":"gwB","newSubDevMac":"00124b0001020304","message":{"action":0,"groupIds":"1,2"}})"));
    // A second message while the first is handled is dropped.
    EXPECT_EQ(0, job(R"({"reqType":"zigbee_same_gateway","event":"x","jobId":8})"));
    EXPECT_TRUE(LogCapture::get().contains("start_flag is true"));
    ASSERT_TRUE(reported(report(7, "d_zigbee_same_gateway_save_local_data", 0)));
    EXPECT_EQ((std::vector<std::string>{"back", "local 00124b0001020304 {\"action\":0,\"groupIds\":\"1,2\"} 0 1"}),
              calls());
    EXPECT_EQ(1, stat_get());
    EXPECT_EQ(1, dev_replace_state_get());

    // A smaller job id: 2, nothing changes; an unknown event: 3; a missing member: 3.
    ASSERT_TRUE(run_until([] { return job(R"({"reqType":"zigbee_same_gateway","event":"d_zigbee_same_gateway_save_plumera_data","jobId":6})") == 0; }, 200));
    ASSERT_TRUE(reported(report(6, "d_zigbee_same_gateway_save_plumera_data", 2)));
    ASSERT_EQ(0, job(R"({"reqType":"zigbee_same_gateway","event":"d_unknown","jobId":7})"));
    ASSERT_TRUE(reported(report(7, "d_unknown", 3)));
    EXPECT_EQ(-8, job(R"({"reqType":"zigbee_same_gateway","jobId":7})"));
    EXPECT_TRUE(LogCapture::get().contains("data:" + report(7, "", 3)));
    EXPECT_EQ(1, stat_get());

    // The failure ends the job: the final handling with failure, state 0, the restart it asks for.
    g_final_reboot = 1;
    ASSERT_EQ(0, job(R"({"reqType":"zigbee_same_gateway","event":"d_zigbee_same_gateway_transfer_fail","jobId":7})"));
    ASSERT_TRUE(run_until([] { return g_exits.load() == 1; }, 3000));
    EXPECT_EQ("final 0 1 1", calls().back());
    EXPECT_EQ(0, stat_get());
    EXPECT_FALSE(LogCapture::get().contains("data:" + report(7, "d_zigbee_same_gateway_transfer_fail", 0)));
}

TEST_F(DevReplace, ANewerJobRollsTheRunningOneBack)
{
    stat_put(DEV_RPL_STAT_A);
    drt::jobid_put(4);
    gw_dev_rpl_cbs cbs = fake_cbs();
    ASSERT_EQ(0, dev_replace_init(&cbs));
    ASSERT_EQ(0, job(R"({"reqType":"mesh_same_gateway","event":"d_mesh_same_gateway_save_plumera_data","jobId":9})"));
    ASSERT_TRUE(reported(report(9, "d_mesh_same_gateway_save_plumera_data", 0)));
    EXPECT_EQ("final 0 1 0", calls().front());
    EXPECT_EQ(0, stat_get());
    uint8_t *d = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, wd_common_read(DEV_RPL_JOBID_KEY, &d, &n));
    EXPECT_EQ(9, *(int *)d);
    wd_common_free(d);
}

TEST_F(DevReplace, OfflineReportIsTriedFiveTimesTenSecondsApart)
{
    gw_dev_rpl_cbs cbs = fake_cbs();
    ASSERT_EQ(0, dev_replace_init(&cbs));
    g_nw = 0;
    int before = LogCapture::get().count("network is invaild.try again.");
    ASSERT_EQ(0, job(R"({"reqType":"zigbee_same_gateway","event":"d_zigbee_same_gateway_save_plumera_data","jobId":3})"));
    // The job starts 1 s after it was queued and makes its first try at the pool's own pace: the
    // clock waits for that try (moving on could bring the second, 10 s later, first under load).
    step(1100);
    bool first = false;
    for (int i = 0; i < 5000 && !first; i++) {
        first = LogCapture::get().count("network is invaild.try again.") == before + 1;
        if (!first)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(first);
    uint64_t t0 = read_clock();
    ASSERT_TRUE(run_until([&] { return LogCapture::get().contains("report of job 3 given up"); }, 60000));
    EXPECT_EQ(before + 1 + DEV_RPL_REPORT_RETRIES, LogCapture::get().count("network is invaild.try again."));
    EXPECT_GE(read_clock() - t0, 5u * DEV_RPL_REPORT_RETRY_MS - 200);
    EXPECT_LE(read_clock() - t0, 5u * DEV_RPL_REPORT_RETRY_MS + 500);
    // Back online: the next report goes at once, with its negative result sent as 1.
    g_nw = 2;
    EXPECT_NE(0, dev_replace_event_report(3, "e", -5));
    EXPECT_TRUE(LogCapture::get().contains("data:" + report(3, "e", 1)));
}

TEST_F(DevReplace, StageTwoAfterARestartAndTheJobTimer)
{
    // Restarted in state 3: clone stage 2 once the cloud is reachable, retried every 3 s until then.
    // Its report fails here (no cloud): the state stays 3 and the process goes on.
    stat_put(DEV_RPL_STAT_B_PRE);
    drt::jobid_put(11);
    g_nw = 0;
    gw_dev_rpl_cbs cbs = fake_cbs();
    ASSERT_EQ(0, dev_replace_init(&cbs));
    EXPECT_EQ(0, dev_replace_zigbee_net_allow());
    run_until([] { return false; }, 5000);
    EXPECT_EQ(0, g_stage2.load());
    g_nw = 2;
    ASSERT_TRUE(run_until([] { return g_stage2.load() == 1; }, 4000));
    EXPECT_TRUE(reported(report(11, "d_zigbee_diff_gateway_save_gw_config", 0)));
    EXPECT_EQ(0, g_exits.load());
    EXPECT_EQ(DEV_RPL_STAT_B_PRE, stat_get());
    dev_replace_deinit();
    stat_put(DEV_RPL_STAT_WAIT_TRANS_B);

    // State 4: the job timer never ends the job.
    ASSERT_EQ(0, dev_replace_init(&cbs));
    run_until([] { return false; }, DEV_RPL_JOB_TIMEOUT_MS + 1000, 1000);
    EXPECT_TRUE(LogCapture::get().contains("gw B wait device join."));
    EXPECT_EQ(DEV_RPL_STAT_WAIT_TRANS_B, stat_get());
    dev_replace_deinit();

    // State 1: it ends the job after 240 s with the final handling.
    stat_put(DEV_RPL_STAT_A);
    ASSERT_EQ(0, dev_replace_init(&cbs));
    run_until([] { return false; }, DEV_RPL_JOB_TIMEOUT_MS - 2000, 1000);
    EXPECT_EQ(DEV_RPL_STAT_A, stat_get());
    ASSERT_TRUE(run_until([&] { return stat_get() == 0; }, 3000));
    EXPECT_EQ("final 0 1 0", calls().back());
}

TEST_F(DevReplace, DeinitWaitsForARunningJobAndMayComeFromOne)
{
    // The job timer's end held in the final handling while another thread stops the module: the
    // stop returns only once the job has returned (it still writes the state into the context).
    stat_put(DEV_RPL_STAT_A);
    gw_dev_rpl_cbs cbs = fake_cbs();
    ASSERT_EQ(0, dev_replace_init(&cbs));
    {
        sched_test::Gate gate;
        g_final_gate = &gate;
        g_final_in = 0;
        step(DEV_RPL_JOB_TIMEOUT_MS + 100);
        ASSERT_TRUE(sched_test::wait_until([] { return g_final_in.load() == 1; }));
        std::atomic<bool> opened{false}, stopped{false};
        bool stopped_after_open = false;
        std::thread t([&] {
            dev_replace_deinit();
            stopped_after_open = opened.load();
            stopped = true;
        });
        // The stop waits for the job: this bound only lets a stop that does not wait show itself.
        sched_test::wait_until([&] { return stopped.load(); }, 200);
        opened = true;
        gate.open();
        t.join();
        g_final_gate = nullptr;
        EXPECT_TRUE(stopped_after_open);
        EXPECT_EQ(0, stat_get());
        EXPECT_EQ(nullptr, dev_replace_ctx_get());
    }

    // The job ends the process, and the stop comes from inside it: it does not wait for itself.
    stat_put(DEV_RPL_STAT_A);
    g_final_reboot = 1;
    dev_replace_exit_fn_set([] {
        dev_replace_deinit();
        g_exits++;
    });
    ASSERT_EQ(0, dev_replace_init(&cbs));
    step(DEV_RPL_JOB_TIMEOUT_MS + 100);
    EXPECT_TRUE(sched_test::wait_until([] { return g_exits.load() == 1; }));
    dev_replace_exit_fn_set(on_exit);
    EXPECT_EQ(nullptr, dev_replace_ctx_get());
    EXPECT_EQ("final 0 1 0", calls().back());
}

TEST_F(DevReplace, DeviceEventsOfAMoveAcrossGateways)
{
    stat_put(DEV_RPL_STAT_WAIT_TRANS_B);
    drt::jobid_put(21);
    gw_dev_rpl_cbs cbs = fake_cbs();
    ASSERT_EQ(0, dev_replace_init(&cbs));
    // report_sub_device_config outside state 4 is 8; here it moves to 5 (the push fails: no cloud).
    ASSERT_EQ(0, job(R"({"reqType":"zigbee_diff_gateway","event":"d_zigbee_diff_gateway_report_sub_device_config",)"
                     R"("jobId":21,"newSubDevMac":"00124b00aabbccdd","newSubDevDevId":"vdev1"})"));
    ASSERT_TRUE(reported(report(21, "d_zigbee_diff_gateway_report_sub_device_config", 0)));
    EXPECT_EQ(DEV_RPL_STAT_B, stat_get());
    EXPECT_EQ(1, dev_replace_is_gw_b());
    // Release the device: recorded, unbound through the registry's slot.
    std::string unbound;
    static std::string *s_unbound = &unbound;
    gw_rpl_dev_rpl_ext_cbs ext = {};
    ext.subdev_unbind = [](const char *d) {
        *s_unbound = d;
        return 0;
    };
    gw_rpl_ext_dev_rpl_cbs_register(&ext);
    ASSERT_TRUE(run_until([] { return job(R"({"reqType":"zigbee_diff_gateway","event":"d_zigbee_diff_gateway_save_local_data","jobId":21,"newSubDevMac":"00124b00aabbccdd"})") == 0; }, 300));
    ASSERT_TRUE(run_until([&] { return !unbound.empty(); }, 3000));
    EXPECT_EQ("00124b00aabbccdd", unbound);
    EXPECT_EQ(1, dev_replace_dev_in_rpl("00124b00aabbccdd"));
    EXPECT_EQ(0, dev_replace_dev_in_rpl("00124b00aabbccde"));
    // Another device's unbind only logs; this one's reports the step. (The registry publishes the
    // address of the id's pointer.)
    const char *other = "00124b00aabbccde", *self = "00124b00aabbccdd";
    qx_publish_event("dev.unbind", &other);
    EXPECT_TRUE(LogCapture::get().contains("compare no correct."));
    qx_publish_event("dev.unbind", &self);
    EXPECT_TRUE(LogCapture::get().contains("data:" + report(21, "d_zigbee_diff_gateway_save_local_data", 0)));
    gw_rpl_ext_dev_rpl_cbs_register(nullptr);
    // A reset ends the move.
    qx_publish_event("dev.reset", nullptr);
    EXPECT_EQ(0, stat_get());
    EXPECT_EQ("final 0 5 1", calls().back());
}

TEST_F(DevReplace, AbilityReportBacksOffWhileItFails)
{
    // The meta report is not up in this test: every try fails, the waits double up to 300 s.
    gw_dev_rpl_cbs cbs = fake_cbs();
    const char *line = "Enter device replace ability report callback.";
    int base = LogCapture::get().count(line);
    ASSERT_EQ(0, dev_replace_init(&cbs));
    std::vector<uint64_t> at;
    for (int i = 1; i <= 10; i++) {
        ASSERT_TRUE(run_until([&] { return LogCapture::get().count(line) >= base + i; }, 400000, 1000)) << i;
        at.push_back(read_clock());
    }
    for (size_t i = 1; i < at.size(); i++) {
        uint64_t want = std::min<uint64_t>(1000ull << i, 300000);
        EXPECT_GE(at[i] - at[i - 1], want) << i;
        EXPECT_LE(at[i] - at[i - 1], want + 1100) << i;
    }
}

// ---- the Zigbee side's files ---------------------------------------------------------------------

class ZbReplace : public DevReplace {
protected:
    void put(const std::string &p, const std::string &d) { ASSERT_TRUE(fx::write_file(root.at(p), d)); }
    std::string get(const std::string &p) { return fx::slurp(root.at(p)); }
};

const char *const HOME_FILES[] = {"/data/devflag.ini", "/data/devices.txt", "/data/devices1.txt", "/data/iaszone.txt",
                                  "/bk/zigbee_net_valid_flag", "/bk/zigbeeNetInfo.txt", "/bk/zigbeeNetInfo_bak.txt",
                                  "/bk/grp_sce_flag_file", "/bk/grp_sce_save_file", "/bk/grp_sce_save_bak_file"};

TEST_F(ZbReplace, LocalBackupAndItsRollBack)
{
    dev_rpl_file_set_paths_set("/cache/", "/bk/");
    for (const char *f : HOME_FILES)
        put(f, std::string("old ") + f);
    uint16_t v = 0;
    uint8_t up = 9;
    ASSERT_EQ(0, kora_zb_rpl_back_cb(&v, &up, &v));
    ASSERT_EQ(0, dev_rpl_archive_finish());
    EXPECT_EQ(1, v);
    EXPECT_EQ(0, up);
    EXPECT_EQ("devflag.ini\ndevices.txt\ndevices1.txt\niaszone.txt\nzigbee_net_valid_flag\nzigbeeNetInfo.txt\n"
              "zigbeeNetInfo_bak.txt\ngrp_sce_flag_file\ngrp_sce_save_file\ngrp_sce_save_bak_file\n",
              [&] {
                  std::string out;
                  fx::sh("tar -tf '" + root.at("/bk/backup.tar") + "'", &out);
                  return out;
              }());
    EXPECT_NE(0, access(root.at("/cache/gw_rf_dir").c_str(), F_OK));
    // A successful move on gateway A restores nothing; a failure (or gateway B's end) puts the
    // files back byte for byte and asks for a restart.
    for (const char *f : HOME_FILES)
        put(f, "changed");
    int reboot = 5;
    ASSERT_EQ(0, kora_zb_rpl_final_handle_cb(1, DEV_RPL_STAT_A, &reboot, 1));
    EXPECT_EQ(0, reboot);
    EXPECT_EQ("changed", get("/data/devices.txt"));
    ASSERT_EQ(0, kora_zb_rpl_final_handle_cb(0, DEV_RPL_STAT_A, &reboot, 1));
    EXPECT_EQ(1, reboot);
    for (const char *f : HOME_FILES)
        EXPECT_EQ(std::string("old ") + f, get(f)) << f;
    // The end of a move on gateway B (state 5), success or not, puts B's own files back too.
    for (const char *f : HOME_FILES)
        put(f, "borrowed");
    reboot = 0;
    ASSERT_EQ(0, kora_zb_rpl_final_handle_cb(1, DEV_RPL_STAT_B, &reboot, 1));
    EXPECT_EQ(1, reboot);
    EXPECT_EQ("old /bk/zigbeeNetInfo.txt", get("/bk/zigbeeNetInfo.txt"));
    // In state 0 nothing is done.
    put("/data/devices.txt", "changed");
    ASSERT_EQ(0, kora_zb_rpl_final_handle_cb(0, DEV_RPL_STAT_NORMAL, &reboot, 1));
    EXPECT_EQ(0, reboot);
    EXPECT_EQ("changed", get("/data/devices.txt"));
    // Without the archive nothing is restored and no restart asked for.
    ASSERT_EQ(0, unlink(root.at("/bk/backup.tar").c_str()));
    put("/data/devices.txt", "changed");
    ASSERT_EQ(0, kora_zb_rpl_final_handle_cb(0, DEV_RPL_STAT_A, &reboot, 1));
    EXPECT_EQ(0, reboot);
    EXPECT_EQ("changed", get("/data/devices.txt"));
}

TEST_F(ZbReplace, NewDeviceInformationFromBToA)
{
    // Gateway B's device table (11 cluster ids a line) holds two endpoints of the device and another.
    kora_gw_host_dev_file_reset();
    ZG_HOST_PATH_S hp = {};
    hp.storage_dir = "/data/";
    hp.backup_dir = "/bk/";
    ASSERT_EQ(0, kora_gw_host_set_path(&hp));
    auto line = [](const char *head, const char *eui, std::vector<const char *> cl, int last) {
        std::string l = std::string(head) + " " + eui + " ";
        for (size_t i = 0; i < 11; i++)
            l += std::string(i < cl.size() ? cl[i] : "ffff") + " ";
        return l + std::to_string(last) + " ";
    };
    std::string line1 = line("1a2b 1 100", "4 3 2 1 0 4b 12 0", {"0", "6", "8", "300"}, 0);
    std::string line2 = line("1a2b 2 100", "4 3 2 1 0 4b 12 0", {"0", "6"}, 1);
    std::string other = line("3c4d 1 51", "9 9 9 9 0 4b 12 0", {}, 0);
    std::string table = line1 + other + line2 + "\r\nffffffff\r\n";
    ASSERT_EQ(kora_gw_host_dev_file_cur_get(), std::string(kora_gw_host_dev_file_main_get()));
    ASSERT_TRUE(fx::write_file(root.at(kora_gw_host_dev_file_main_get()), table));
    kora_zb_rpl_dev_info rec = {};
    EXPECT_EQ(-6, kora_zb_rpl_dev_table_extract("00124b0001020305", &rec));
    ASSERT_EQ(0, kora_zb_rpl_dev_table_extract("00124b0001020304", &rec));
    EXPECT_EQ(2, rec.ep_cnt);
    EXPECT_STREQ("00124b0001020304", rec.dev_id);
    rec.uddd = 0x12345678;
    rec.uddd2 = 0x9;
    rec.oem = 1;
    snprintf(rec.sw_ver, sizeof rec.sw_ver, "1.0.3");
    snprintf(rec.pid, sizeof rec.pid, "abcdefgh12345678");
    ASSERT_EQ(0, kora_zb_rpl_info_file_write("/cache/new_dev_inf_extra", &rec));
    EXPECT_EQ(nullptr, rec.eps);
    std::string text = get("/cache/new_dev_inf_extra");
    // The file keeps 20 cluster ids a line; the appends write the host's 11 again.
    EXPECT_EQ(0u, text.find("2 1a2b 2 100 4 3 2 1 0 4b 12 0 0 6 ffff")) << text;
    EXPECT_NE(std::string::npos, text.find("12345678 9 1.0.3 1 abcdefgh12345678 \r\nffffffff\r\n")) << text;

    // Gateway A reads it back in the table's order and appends the lines over the trailer.
    kora_zb_rpl_dev_info back = {};
    ASSERT_EQ(0, kora_zb_rpl_info_file_read("/cache/new_dev_inf_extra", &back));
    EXPECT_EQ(2, back.ep_cnt);
    EXPECT_EQ(0x12345678u, back.uddd);
    EXPECT_STREQ("abcdefgh12345678", back.pid);
    ASSERT_TRUE(fx::write_file(root.at("/data/a.txt"), other + "\r\nffffffff\r\n"));
    ASSERT_EQ(0, kora_zb_rpl_dev_table_append("/data/a.txt", &back, 1));
    EXPECT_EQ(nullptr, back.eps);
    EXPECT_EQ(other + line1 + line2 + "\r\nffffffff\r\n", get("/data/a.txt"));
    // A file whose trailer is missing is appended to as it stands.
    ASSERT_EQ(0, kora_zb_rpl_info_file_read("/cache/new_dev_inf_extra", &back));
    ASSERT_TRUE(fx::write_file(root.at("/data/b.txt"), other));
    ASSERT_EQ(0, kora_zb_rpl_dev_table_append("/data/b.txt", &back, 1));
    EXPECT_EQ(other + line1 + line2 + "\r\nffffffff\r\n", get("/data/b.txt"));
    EXPECT_EQ(-25, kora_zb_rpl_dev_table_append("/data/absent.txt", &back, 1));
}

TEST_F(ZbReplace, GroupScenesOfTheNewDevice)
{
    const std::string before = R"([{"grp":1,"sce":0,"dev_list":[{"dev":"old","dpid":[0]}]},{"grp":2,"sce":0,"dev_list":[]}])";
    put("/bk/grp_sce_save_file", before);
    put("/bk/grp_sce_save_bak_file", R"([{"grp":3,"sce":0,"dev_list":[]}])");
    std::vector<std::string> grp;
    static std::vector<std::string> *s_grp = &grp;
    gw_rpl_dev_rpl_ext_cbs ext = {};
    ext.grp_add = [](const char *d, const char *g) {
        s_grp->push_back(std::string("add ") + d + " " + g);
        return 0;
    };
    ext.grp_index_add = [](const char *d, const char *g) {
        s_grp->push_back(std::string("index add ") + d + " " + g);
        return 0;
    };
    gw_rpl_ext_dev_rpl_cbs_register(&ext);
    cJSON *msg = cJSON_Parse(R"({"action":0,"groupIds":"1,2,10000"})");
    EXPECT_EQ(-6, __kora_gw_user_dev_rpl_local_info_save_cb("new", msg, 0, 1));
    EXPECT_EQ((std::vector<std::string>{"add new 1", "add new 2", "index add new 10000"}), grp);
    EXPECT_EQ(R"([{"grp":1,"sce":0,"dev_list":[{"dev":"old","dpid":[0]},{"dev":"new","dpid":[0]}]},)"
              R"({"grp":2,"sce":0,"dev_list":[{"dev":"new","dpid":[0]}]}])",
              get("/bk/grp_sce_save_file"));
    // The other file lacks groups 1 and 2 (left as it was; one file is enough) and 10000 is in
    // neither: that group fails the call.
    EXPECT_EQ(R"([{"grp":3,"sce":0,"dev_list":[]}])", get("/bk/grp_sce_save_bak_file"));
    cJSON_Delete(msg);
    // The same device again: no second element or dpid.
    EXPECT_EQ(0, kora_zb_rpl_grp_sce_file_add("/bk/grp_sce_save_file", "new", 1, 0, 0));
    EXPECT_NE(std::string::npos, get("/bk/grp_sce_save_file").find(R"({"dev":"new","dpid":[0]}]},{"grp":2)"));
    EXPECT_EQ(-2, kora_zb_rpl_grp_action(2, "new", "1", 1));
    EXPECT_EQ(-1, kora_zb_rpl_grp_action(0, "new", "1", 5));
    msg = cJSON_Parse(R"({"action":0})");
    EXPECT_EQ(-8, __kora_gw_user_dev_rpl_local_info_save_cb("new", msg, 0, 1));
    cJSON_Delete(msg);
    EXPECT_EQ(0, __kora_gw_user_dev_rpl_local_info_save_cb("new", nullptr, 0, 1));
    gw_rpl_ext_dev_rpl_cbs_register(nullptr);
}

std::string g_ver;
int ver_get(char *v)
{
    if (g_ver.empty())
        return -1;
    snprintf(v, 11, "%s", g_ver.c_str());
    return 0;
}

TEST_F(ZbReplace, CoordinatorVersionCheck)
{
    gw_rpl_ext_cbs ext = {};
    ext.zigbee_ver_get = ver_get;
    gw_rpl_ext_cbs_register(&ext);
    struct {
        const char *min, *cur;
        int rt;
    } cases[] = {
        {"", "1.0", -1},      {"", "", -1},          {"", "1.2.3", 0},     {"1.2.3", "1.2.3", 0},
        {"1.2.3", "1.2.2", -1}, {"1.2.3", "1.3.0", 0}, {"1.2.3", "0.9.9", -1}, {"1.2.3", "2.0.0.7", 0},
    };
    for (auto &c : cases) {
        // The minimum is read once at init; set it through the init's parsing.
        gw_dev_rpl_cbs none = {};
        (void)none;
        ASSERT_NE(-2, kora_zigbee_replace_init(c.min));
        dev_replace_deinit();
        g_ver = c.cur;
        EXPECT_EQ(c.rt, kora_zb_rpl_ncp_ver_check()) << c.min << " / " << c.cur;
    }
    EXPECT_EQ(-2, kora_zigbee_replace_init(nullptr));
    gw_rpl_ext_cbs_register(nullptr);
}

// Clone stage 2 tells the Zigbee host to re-form its network once the host's link is up: tried each
// second while it answers "not ready", and the stage fails when the link never comes up.
std::atomic<int> g_notice_tries{0};
int g_notice_ready_at = 0; // the try that goes out; 0: none
int notice(void) { return ++g_notice_tries == g_notice_ready_at ? 0 : GW_RPL_EXT_NOT_READY; }

TEST_F(ZbReplace, ReformNoticeWaitsForTheHostLink)
{
    gw_rpl_ext_cbs ext = {};
    ext.fault_replace_notify = notice;
    gw_rpl_ext_cbs_register(&ext);
    struct {
        int ready_at, rt, tries;
    } cases[] = {{1, 0, 1}, {3, 0, 3}, {60, 0, 60}, {0, -1, 60}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.ready_at);
        g_notice_tries = 0;
        g_notice_ready_at = c.ready_at;
        EXPECT_EQ(c.rt, kora_zb_rpl_restore_stage2_cb());
        EXPECT_EQ(c.tries, g_notice_tries.load());
    }
    EXPECT_TRUE(LogCapture::get().contains("zigbee host not told to re-form its network:-4"));
    gw_rpl_ext_cbs_register(nullptr);
}

} // namespace

namespace {

// An older gateway's archive: a gzip-compressed tar, unpacked flat into the staging folder.
TEST_F(ZbReplace, LegacyArchiveUnpacksBaseNamesOnlyAndRefusesEscapes)
{
    ASSERT_EQ(0, dev_rpl_file_set_paths_set("/cache/", "/bk/"));
    ASSERT_EQ(0, dev_rpl_file_set_select(1));
    const std::string gz = root.at("/cache/gw_fr.tar.gz");
    auto make = [&](const std::string &members) {
        std::string py = "import io,sys,tarfile\nt=tarfile.open(sys.argv[1],'w:gz')\n"
                         "for n in sys.argv[2].split(','):\n"
                         "  i=tarfile.TarInfo(n)\n"
                         "  if n.endswith('/'): i.type=tarfile.DIRTYPE; t.addfile(i); continue\n"
                         "  d=('data of '+n).encode(); i.size=len(d); t.addfile(i,io.BytesIO(d))\n"
                         "t.close()\n";
        ASSERT_TRUE(fx::write_file(root.at("/cache/mk.py"), py));
        ASSERT_EQ(0, fx::sh(fx::python() + " '" + root.at("/cache/mk.py") + "' '" + gz + "' '" + members + "'"));
    };
    make("./,./iaszone.txt,sub/zigbeeNetInfo.txt");
    ASSERT_EQ(0, dev_rpl_archive_legacy_unpack());
    EXPECT_EQ("data of ./iaszone.txt", get("/cache/gw_rf_dir/iaszone.txt"));
    EXPECT_EQ("data of sub/zigbeeNetInfo.txt", get("/cache/gw_rf_dir/zigbeeNetInfo.txt"));
    EXPECT_NE(0, access(root.at("/cache/gw_rf_dir/sub").c_str(), F_OK));
    for (const char *bad : {"../x", "/abs", "a/../../y"}) {
        make(std::string("ok.txt,") + bad);
        EXPECT_EQ(-1, dev_rpl_archive_legacy_unpack()) << bad;
        EXPECT_NE(0, access(root.at("/x").c_str(), F_OK));
        EXPECT_NE(0, access(root.at("/abs").c_str(), F_OK));
        EXPECT_NE(0, access(root.at("/y").c_str(), F_OK));
    }
    // Not a gzip stream at all.
    ASSERT_TRUE(fx::write_file(gz, "plain bytes, no archive"));
    EXPECT_EQ(-1, dev_rpl_archive_legacy_unpack());
    dev_rpl_file_set_select(0);
}

} // namespace
