// The Bluetooth gateway core over the BLE side: helpers before any start, the public operations
// through five recording adapters, heartbeat set-up, remote controller removal, the BT join
// window on the driven clock and the stack events with their advertising walks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../cloud_http/test/http_test_util.h"
#include "base_event.h"
#include "ble_master.h"
#include "bt_test_util.h"
#include "core_standin.h"
#include "iot_httpc.h"
#include "subdev_http.h"
#include "kora_gw_beacon.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_scan_path.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_mesh_ops.h"
#include "nw_status_fixture.h"
#include "pal_system.h"
#include "uni_time.h"

namespace {

// Drives the Bluetooth gateway core through its public calls and checks what comes out: recorded
// adapter, mesh and beacon calls, log lines and state getters. The recording hooks append strings
// to one locked list, which a test clears and then compares in order. Time is this millisecond
// counter, which moves only when a test adds to it, while the join manager is stepped by hand. The
// suite on the unstarted core is defined first because the fixture of the later tests initialises
// the BLE side for the rest of the process.
std::atomic<uint64_t> g_ms{1000000000000ull};
uint64_t clock_ms() { return g_ms.load(); }
// The cast comes before the multiplication: in 32 bits, s * 1000 would wrap from 4294968 seconds
// on.
void advance_s(uint32_t s) { g_ms += (uint64_t)s * 1000; }

std::mutex g_mu;
std::vector<std::string> g_calls;
// The remote controller test polls the list while sends are still arriving, so writers and readers
// take the same lock.
void rec(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(s);
}
// Returns a copy made under the lock, so a test can compare it while the list goes on growing.
std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_calls;
}
void clear_calls()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.clear();
}

using btt::hexs;

// A recording adapter per BT type: "<type>:<operation>:<id>".
template <int T> struct Rec {
    // A null id becomes an empty last part, since appending a null pointer to a std::string is
    // undefined. Rec<2> with "del" and "00a1" gives "2:del:00a1".
    static std::string p(const char *op, const char *id) { return std::to_string(T) + ":" + op + ":" + (id ? id : ""); }
    // kind decides which struct cmd is read as: zero means an object command, anything else a raw
    // one. A wrong kind would read cid from the wrong layout.
    static int dp_send(int kind, void *cmd)
    {
        rec(p(kind ? "raw" : "obj", kind ? ((recv_raw_dp_cmd *)cmd)->cid : ((recv_obj_dp_cmd *)cmd)->cid));
        return 0;
    }
    static int dev_del(const char *id, int) { rec(p("del", id)); return 0; }
    // The result is made part of the operation name, so -3 for ble1 reads "1:bind-3:ble1". The
    // temporary string lives until the full expression ends, so its c_str() is still valid inside
    // p.
    static int bind_res(const char *id, int r) { rec(p(("bind" + std::to_string(r)).c_str(), id)); return 0; }
    static int dev_reset(const char *id, int) { rec(p("reset", id)); return 0; }
    // Returns 7 where the other operations return 0, so a test can tell that the adapter's own
    // result reached the caller.
    static int ping(const char *id) { rec(p("ping", id)); return 7; }
    static int gw_stat(int st) { rec(p("stat", std::to_string(st).c_str())); return 0; }
    static int rc_del(const bt_rc_record *r, const uint8_t mac[6], uint8_t grp)
    {
        rec(p("rc", r->dev_id) + ":" + hexs(mac, 6) + ":" + std::to_string(grp));
        return 0;
    }
    // The operations are plain function pointers with no context argument, so the BT type is a
    // template parameter: each T yields its own set of functions that know which adapter was
    // called.
    static bt_adapter make()
    {
        bt_adapter a;
        // Operations not assigned below stay null. The LQI query on ble1 depends on that to get -6
        // in the forwarding test.
        memset(&a, 0, sizeof a);
        a.bt_type = T;
        a.dp_send = dp_send;
        a.dev_del = dev_del;
        a.bind_res = bind_res;
        a.dev_reset = dev_reset;
        a.ping = ping;
        a.gw_stat = gw_stat;
        a.rc_del = rc_del;
        return a;
    }
};

// The node address is written in decimal, so device 00a1 shows up as 161, which is 0xA1. The last
// two numbers are the priority and the send kind.
int mesh_vendor(uint16_t node, uint16_t, const kora_gw_bt_mesh_vendor_msg *m, const uint8_t *, uint16_t, uint8_t prio,
                uint8_t kind)
{
    rec("mesh:" + std::to_string(node) + ":" + hexs(m->opcode, 3) + ":" + hexs(m->data, m->len) + ":" +
        std::to_string(prio) + ":" + std::to_string(kind));
    return 0;
}
int mesh_rapid(const uint8_t *u, uint8_t len, int8_t) { rec("rapid:" + hexs(u, len)); return 0; }
int mesh_permit(int permit, uint32_t t) { rec("meshpermit:" + std::to_string(permit) + ":" + std::to_string(t)); return 0; }
int beacon_sender(const char *id, const uint8_t *cmd, uint8_t len)
{
    rec(std::string("beacon:") + id + ":" + hexs(cmd, len));
    return 0;
}

std::atomic<int> g_bind_evt{0};
// Counts just the failure the bind test sends, so an event for another device or result leaves the
// counter alone. The id is checked for null before a std::string is built from it.
int on_bind_res(void *d)
{
    bt_bind_res_evt *e = (bt_bind_res_evt *)d;
    if (e && e->id && std::string(e->id) == "ble1" && e->result == -3)
        g_bind_evt++;
    return 0;
}

// Before anything is started the helpers that other layers call answer, and nothing crashes.
TEST(BtUnstarted, HelpersAnswer)
{
    uint8_t k[16];
    EXPECT_EQ(-6, gw_beacon_key_get(k, 16));
    static const kora_gw_bt_job job = {nullptr, [](void *) {}, nullptr};
    int x = 0;
    EXPECT_EQ(-1, kora_gw_bt_temp_pool_run(&job, &x));
    EXPECT_EQ(nullptr, kora_gw_bt_adapter_get(1));
    EXPECT_EQ(0, kora_gw_ble_join_stat_get());
    // Setting the stop state from outside raises the failure count, even before any start. The
    // reset that follows keeps this from leaking into the later tests.
    kora_gw_ble_join_stat_set(BT_JOIN_FP_STOP);
    EXPECT_EQ(1, kora_gw_ble_fp_fail_cnt_get());
    kora_gw_ble_join_reset();
    EXPECT_EQ(0, kora_ble_dev_seq_check((const uint8_t *)"\1\2\3\4\5\6", 1));
    EXPECT_EQ(0, kora_gw_ble_safe_v2_get());
    // Kind 0 is refused with -6 for want of a running task, while kind 2 gets -1, so the arguments
    // are judged first. Both posts pass the address of a local variable, so a refused post must
    // not free its payload.
    EXPECT_EQ(-6, gw_mid_event_post(0, &x, 4));
    EXPECT_EQ(-1, gw_mid_event_post(2, &x, 4));
    EXPECT_EQ(0, kora_gw_bt_mesh_busy_get());
    // An unknown id gives 6, which lies outside the adapter types 1 to 5 that the fixture
    // registers.
    EXPECT_EQ(6, kora_gw_bt_dev_type_get("nobody"));
    pal_ble_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = PAL_BLE_EVT_ADV_REPORT;
    kora_gw_ble_stack_event_cb(&ev); // not started: dropped
    kora_gw_ble_stack_event_cb(nullptr);
}

// Devices and the BLE initialisation last for the whole suite, while SetUp renews the clock, the
// adapters and the hooks before each test. Whatever SetUp does not renew, such as the network
// status, a test has to put back itself.
class BtGw : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        htt::LogCapture::install();
        // The third argument decides which adapter serves the device: 1 leads to type 1, 0 to type
        // 2, 2 to type 3, 3 to type 4 and 4 to type 5. The second is 0 for zb1, which the core
        // does not treat as Bluetooth. The closing 1 of blelp marks it as low power.
        ASSERT_TRUE(btt::add_dev("ble1", 1, 1, "DC234D000001", "", 0));
        ASSERT_TRUE(btt::add_dev("blelp", 1, 1, "DC234D000002", "", 1));
        ASSERT_TRUE(btt::add_dev("00a1", 1, 0, "DC234D000003"));
        ASSERT_TRUE(btt::add_dev("bcA0", 1, 2, "", "a0"));
        ASSERT_TRUE(btt::add_dev("bc20", 1, 2, "", "20"));
        ASSERT_TRUE(btt::add_dev("bc00", 1, 2, "", "00"));
        ASSERT_TRUE(btt::add_dev("bc2", 1, 3));
        ASSERT_TRUE(btt::add_dev("roam1", 1, 4));
        ASSERT_TRUE(btt::add_dev("zb1", 0, 0));
        g_get_cmd = 0; // no NCP host: the stack init is refused, the BLE side is enabled all the same
        kora_gw_ble_init(0x02);
        ASSERT_EQ(1, kora_ble_bt_enable_get());
    }
    void SetUp() override
    {
        // The driven clock goes in before uni_time_init, so that the time service starts on it and
        // not on real time.
        uni_time_set_ms_clock(clock_ms);
        uni_time_init();
        uni_time_set(1700000000, UNI_TIME_SRC_TM);
        g_get_cmd = 0;
        ble_master_reset();
        // In manual mode the test does the stepping, through kora_gw_ble_mgr_step, so a state
        // cannot move on between two checks.
        ble_master_task_manual(1);
        kora_gw_ble_queue_manual(1);
        kora_gw_ble_mgr_manual(1);
        kora_gw_bt_adapter_reset();
        gs_bt_config c = {0, 0x0D};
        kora_gw_bt_config_set(&c);
        kora_gw_bt_mesh_ops_set(nullptr);
        kora_gw_bt_mesh_ops o;
        memset(&o, 0, sizeof o);
        o.vendor_msg_send_async = mesh_vendor;
        o.rapid_prov_adv_proc = mesh_rapid;
        o.permit_join = mesh_permit;
        kora_gw_bt_mesh_ops_set(&o);
        kora_gw_beacon_cmd_sender_set(beacon_sender);
        kora_gw_bt_start_rec r = {0, 30};
        ASSERT_EQ(0, kora_gw_bt_start(&r));
        bt_adapter a1 = Rec<1>::make(), a2 = Rec<2>::make(), a3 = Rec<3>::make(), a4 = Rec<4>::make(),
                   a5 = Rec<5>::make();
        // The BLE side registered its own type-1 record first; start afresh with the recorders.
        // The beacon side is left unstarted: its window closing the beacon phase early when no
        // beacon pairs is the beacon tests' matter.
        kora_gw_beacon_reset();
        kora_gw_bt_adapter_reset();
        kora_gw_bt_config_set(&c);
        for (bt_adapter *a : {&a1, &a2, &a3, &a4, &a5})
            ASSERT_EQ(0, kora_gw_bt_adapter_register(a));
        // Forwarding needs this switch: while the adapters are disabled a ping gives -6, whatever
        // is registered.
        kora_gw_bt_adapter_enable_set(1);
        // Cleared last, so that nothing recorded during the set-up counts in a test's exact
        // comparison.
        clear_calls();
        htt::LogCapture::clear();
    }
    void TearDown() override
    {
        kora_gw_ble_reset();
        ble_master_reset();
        kora_gw_bt_mesh_ops_set(nullptr);
        kora_gw_beacon_cmd_sender_set(nullptr);
        kora_gw_bt_hb_strategy_set(0);
        uni_time_set_ms_clock(nullptr);
    }
};

TEST_F(BtGw, ForwardingThroughFiveAdapters)
{
    // One device for each adapter, in the order of types 1 to 5, so the recorded list shows both
    // the routing and the order.
    const char *ids[] = {"ble1", "00a1", "bc00", "bc2", "roam1"};
    for (const char *id : ids)
        kora_gw_bt_dev_delete(id, 0);
    EXPECT_EQ((std::vector<std::string>{"1:del:ble1", "2:del:00a1", "3:del:bc00", "4:del:bc2", "5:del:roam1"}),
              calls());
    EXPECT_EQ(7, kora_gw_bt_dev_ping("ble1"));
    EXPECT_EQ(-6, kora_gw_bt_lqi_query("ble1")); // no such operation
    EXPECT_EQ(-6, kora_gw_bt_dev_delete("zb1", 0)); // not a Bluetooth device
    // Reset type 1 calls nothing at all.
    clear_calls();
    EXPECT_EQ(0, kora_gw_bt_dev_reset("ble1", 1));
    EXPECT_TRUE(calls().empty());
    kora_gw_bt_dev_reset("ble1", 2);
    EXPECT_EQ(std::vector<std::string>{"1:reset:ble1"}, calls());
    // Every registered adapter hears the gateway status, also while disabled.
    clear_calls();
    kora_gw_bt_adapter_enable_set(0);
    EXPECT_EQ(-6, kora_gw_bt_dev_ping("ble1"));
    kora_gw_bt_gw_stat_notify(4);
    EXPECT_EQ(5u, calls().size());
    EXPECT_EQ(4, kora_gw_bt_gw_stat_get());
    // Null commands.
    EXPECT_EQ(-2, kora_gw_bt_obj_dp_send(nullptr));
    EXPECT_EQ(-2, kora_gw_bt_ota_confirm_notify("ble1", 0));
    EXPECT_EQ(0, kora_gw_bt_ota_confirm_notify("ble1", 1));
}

TEST_F(BtGw, BindFailureReachesAdapterAndEventButNoHeartbeat)
{
    qx_subscribe_event("bt.bind.res", "bt_gw_test", on_bind_res, 0);
    g_bind_evt = 0;
    // One result goes two ways: the device's adapter gets it, and subscribers of the event get the
    // same id and code. The heartbeat is set up for result 0 but not for -3.
    kora_gw_bt_bind_result_notify("ble1", -3);
    EXPECT_EQ(std::vector<std::string>{"1:bind-3:ble1"}, calls());
    EXPECT_EQ(1, g_bind_evt.load());
    EXPECT_FALSE(htt::LogCapture::contains("start set hb"));
    kora_gw_bt_bind_result_notify("ble1", 0);
    EXPECT_TRUE(htt::LogCapture::contains("start set hb, dev: ble1"));
    qx_unsubscribe_event("bt.bind.res", "bt_gw_test", on_bind_res);
}

TEST_F(BtGw, HeartbeatByKind)
{
    // The three type 3 beacons differ in the fifth add_dev argument: "a0" gives 120 and low power,
    // "20" gives 43200 and low power, "00" gives 120 without low power. ble1 gets 4294967295, the
    // largest unsigned 32-bit value.
    kora_gw_bt_hb_strategy_set(1);
    const struct {
        const char *id;
        // Searched for in the log as it stands, spelling included, so rewording the message in the
        // core means changing it here too.
        const char *line;
    } cases[] = {
        {"bcA0", "init set dev: bcA0 type: 3 hb_timeout_time: 120, is_lowpoer: 1"},
        {"bc20", "init set dev: bc20 type: 3 hb_timeout_time: 43200, is_lowpoer: 1"},
        {"bc00", "init set dev: bc00 type: 3 hb_timeout_time: 120, is_lowpoer: 0"},
        {"bc2", "init set dev: bc2 type: 4 hb_timeout_time: 120, is_lowpoer: 0"},
        {"ble1", "init set dev: ble1 type: 1 hb_timeout_time: 4294967295, is_lowpoer: 1"},
        {"blelp", "Set low power dev: blelp type: 1 hb_timeout_time: 43200, is_lowpoer: 1"},
        {"00a1", "init set dev: 00a1 type: 2 hb_timeout_time: 300, is_lowpoer: 0"},
    };
    for (auto &c : cases) {
        // Without this, a line logged for an earlier device would still be there to be found.
        htt::LogCapture::clear();
        kora_gw_bt_dev_hb_set(c.id);
        EXPECT_TRUE(htt::LogCapture::contains(c.line)) << c.id;
    }
    EXPECT_EQ(-6, kora_gw_bt_dev_hb_set("zb1"));
    // Strategy 0: a beacon that is not low power gets the fake-online settings.
    kora_gw_bt_hb_strategy_set(0);
    htt::LogCapture::clear();
    kora_gw_bt_dev_hb_set("bc00");
    EXPECT_TRUE(htt::LogCapture::contains("dev_id:bc00,en_fake_online:1,en_fake_offline:1, en_query:1"));
}

TEST_F(BtGw, RemoteControllerRemoval)
{
    // Each group is paired with the MAC at the same index, so two groups with one MAC give -7. Two
    // empty lists give -7 as well, while a missing field, one of the wrong type or an unknown node
    // gives -6.
    const char *two_groups_one_mac = R"({"nodeId":"bc00","groups":[1,2],"mac":["112233445566"]})";
    cJSON *j = cJSON_Parse(two_groups_one_mac);
    EXPECT_EQ(-7, kora_gw_bt_rc_remove_cb(j));
    cJSON_Delete(j);
    const struct {
        const char *text;
        int rc;
    } bad[] = {{R"({"groups":[1],"mac":["112233445566"]})", -6},
               {R"({"nodeId":"bc00","groups":3,"mac":["112233445566"]})", -6},
               {R"({"nodeId":"bc00","groups":[],"mac":[]})", -7},
               {R"({"nodeId":"bc00","groups":[1],"mac":"x"})", -6},
               {R"({"nodeId":"gone","groups":[1],"mac":["112233445566"]})", -6},
               {R"({"nodeId":"zb1","groups":[1],"mac":["112233445566"]})", 0}};
    for (auto &b : bad) {
        cJSON *o = cJSON_Parse(b.text);
        EXPECT_EQ(b.rc, kora_gw_bt_rc_remove_cb(o)) << b.text;
        cJSON_Delete(o);
    }
    EXPECT_EQ(-6, kora_gw_bt_rc_remove_cb(nullptr));
    // Sends two groups with three MACs. Surplus MACs are accepted: the call returns 0 and
    // 000000000001 appears in none of the expected lists. want is the number of records to wait
    // for, since they arrive after the callback has returned.
    auto run = [](const char *id, size_t want) {
        std::string t = std::string(R"({"nodeId":")") + id +
                        R"(","groups":[1,2],"mac":["112233445566","AABBCCDDEEFF","000000000001"]})";
        cJSON *o = cJSON_Parse(t.c_str());
        EXPECT_EQ(0, kora_gw_bt_rc_remove_cb(o));
        cJSON_Delete(o);
        // Ends early once enough records are in. Otherwise it gives up after 2000 turns of at
        // least 2 ms, and the comparison then shows what is missing.
        for (int i = 0; i < 2000 && calls().size() < want; i++) {
            g_ms += 100; // the 500 ms between the two sends run on the gateway's clock
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return calls();
    };
    // Each command is 08 01, the six MAC bytes and the group, and goes out twice. Two pairs sent
    // twice make the four records: group 1 with the first MAC, then group 2 with the second.
    EXPECT_EQ((std::vector<std::string>{"beacon:bc00:0801112233445566" "01", "beacon:bc00:080111223344556601",
                                        "beacon:bc00:0801AABBCCDDEEFF02", "beacon:bc00:0801AABBCCDDEEFF02"}),
              run("bc00", 4));
    // The mesh device gets the same bytes as the beacon with 91 in front, again twice for each
    // pair.
    clear_calls();
    // On the model path (send kind 1), as every vendor-model message of the mesh side.
    EXPECT_EQ((std::vector<std::string>{"mesh:161:CAD007:91080111223344556601:2:1", "mesh:161:CAD007:91080111223344556601:2:1",
                                        "mesh:161:CAD007:910801AABBCCDDEEFF02:2:1", "mesh:161:CAD007:910801AABBCCDDEEFF02:2:1"}),
              run("00a1", 4));
    clear_calls();
    // A BLE device goes through its adapter, which takes MAC and group as separate arguments and
    // is called once per pair, so two records are awaited here and not four.
    EXPECT_EQ((std::vector<std::string>{"1:rc:ble1:112233445566:1", "1:rc:ble1:AABBCCDDEEFF:2"}), run("ble1", 2));
}

TEST_F(BtGw, PermitJoinNeedsTheCloud)
{
    fx::set_nw_status(1);
    EXPECT_EQ(0, kora_gw_bt_permit_join(0, 1, 120));
    // Starts at -1, a value the getter should not give, so that the 0 checked below must have been
    // written by it.
    int32_t permit = -1;
    kora_gw_ble_join_permit_get(&permit, nullptr, nullptr);
    EXPECT_EQ(0, permit);
    EXPECT_EQ(1, kora_gw_bt_permit_join(0, 0, 0)); // closing is always forwarded
    fx::set_nw_status(2);
    EXPECT_EQ(1, kora_gw_bt_permit_join(0, 1, 120));
    kora_gw_ble_join_permit_get(&permit, nullptr, nullptr);
    EXPECT_EQ(1, permit);
    // The status is shared by the whole process and SetUp does not set it, so it is put back here.
    fx::set_nw_status(0);
}

// Steps the manager, then moves the clock, then reads the state, keeping only changes. The state
// before the first step is not in the list, and time added in the last turn is first seen by the
// next step.
std::vector<int32_t> walk(int steps, uint32_t secs_each = 0)
{
    std::vector<int32_t> seen;
    for (int i = 0; i < steps; i++) {
        kora_gw_ble_mgr_step();
        advance_s(secs_each);
        int32_t st = kora_gw_ble_join_stat_get();
        if (seen.empty() || seen.back() != st)
            seen.push_back(st);
    }
    return seen;
}

TEST_F(BtGw, JoinWindowPhases)
{
    kora_gw_ble_bt_dev_join(1, 300);
    EXPECT_EQ(BT_JOIN_FP_START, kora_gw_ble_join_stat_get());
    // No mesh configured: fast provisioning is skipped, the beacon phase opens.
    EXPECT_EQ((std::vector<int32_t>{BT_JOIN_FP_STOP, BT_JOIN_BC_START, BT_JOIN_BC_RUNNING}), walk(3));
    EXPECT_EQ(1, kora_gw_beacon_join_permit_get());
    EXPECT_EQ(0u, kora_gw_ble_fp_fail_cnt_get()); // the step's own move counts nothing
    // 29 s is one short of the phase's 30 s. The single second added afterwards reaches the limit
    // exactly, and that is enough to end the phase.
    advance_s(29);
    walk(1);
    EXPECT_EQ(BT_JOIN_BC_RUNNING, kora_gw_ble_join_stat_get());
    advance_s(1);
    // The BLE phase runs until the advertising cache finds no candidate: here at once.
    EXPECT_EQ((std::vector<int32_t>{BT_JOIN_BC_STOP, BT_JOIN_BE_START, BT_JOIN_BE_STOP}), walk(3));
    EXPECT_EQ(0, kora_gw_beacon_join_permit_get());
    EXPECT_EQ(1, kora_gw_ble_permit_get());
    // The advertising cache ends the BLE phase: the beacon phase comes back.
    kora_gw_ble_join_stat_set(BT_JOIN_BE_STOP);
    EXPECT_EQ((std::vector<int32_t>{BT_JOIN_BC_START, BT_JOIN_BC_RUNNING}), walk(2));
    // Beacon activity restarts the phase's 30 s.
    advance_s(20);
    kora_gw_ble_join_stat_set(BT_JOIN_BC_RUNNING);
    // The phase has now been open for 40 s, but only 20 s have passed since the restart, so it
    // must still be running.
    advance_s(20);
    walk(1);
    EXPECT_EQ(BT_JOIN_BC_RUNNING, kora_gw_ble_join_stat_get());
    // Closing closes every path and puts the window back to fp_start.
    kora_gw_ble_join_stat_set(BT_JOIN_FP_STOP);
    kora_gw_ble_join_stat_set(BT_JOIN_FP_STOP);
    EXPECT_EQ(1u, kora_gw_ble_fp_fail_cnt_get()); // twice in a row counts once
    kora_gw_ble_bt_dev_join(0, 0);
    EXPECT_EQ(BT_JOIN_FP_START, kora_gw_ble_join_stat_get());
    EXPECT_EQ(0u, kora_gw_ble_fp_fail_cnt_get());
    EXPECT_EQ(0, kora_gw_beacon_join_permit_get());
    EXPECT_EQ(0, kora_gw_ble_permit_get());
    // With the window closed, stepping leaves the state alone, and three equal readings fold into
    // one entry.
    EXPECT_EQ(std::vector<int32_t>{BT_JOIN_FP_START}, walk(3));
}

TEST_F(BtGw, JoinModesAndTimeOut)
{
    // The mode picks where the window begins: 1 goes straight to the BLE phase, 6 to the beacon
    // phase, and 0 begins with fast provisioning.
    kora_gw_ble_join_mode_set(1);
    kora_gw_ble_bt_dev_join(1, 100);
    EXPECT_EQ((std::vector<int32_t>{BT_JOIN_BE_START, BT_JOIN_BE_STOP}), walk(2)); // an empty cache ends it
    kora_gw_ble_join_mode_set(6);
    kora_gw_ble_bt_dev_join(1, 100);
    EXPECT_EQ((std::vector<int32_t>{BT_JOIN_BC_START, BT_JOIN_BC_RUNNING}), walk(2));
    // Mesh configured, mode 0: the mesh join opens for the remaining time.
    kora_gw_ble_join_mode_set(0);
    // Differs from the fixture's 0x0D in bit 0x02 alone, and with it set the fast provisioning
    // phase runs instead of being skipped.
    gs_bt_config c = {0, 0x0F};
    kora_gw_bt_config_set(&c);
    kora_gw_ble_bt_dev_join(1, 100);
    // Ten of the 100 seconds pass before the first step, so the mesh side is given 90.
    advance_s(10);
    clear_calls();
    walk(1);
    EXPECT_EQ(BT_JOIN_FP_RUNNING, kora_gw_ble_join_stat_get());
    EXPECT_EQ(std::vector<std::string>{"meshpermit:1:90"}, calls());
    // The wall clock stepping back, or forward (the first time sync), neither closes the window
    // nor restarts it: it closes when its time is up on the manager's clock.
    auto open_until = [](uint32_t wall, uint32_t left_s) {
        uni_time_set(wall, UNI_TIME_SRC_SYNC);
        walk(1);
        int32_t permit = 0;
        kora_gw_ble_join_permit_get(&permit, nullptr, nullptr);
        EXPECT_EQ(1, permit) << wall;
        advance_s(left_s);
        walk(1);
        kora_gw_ble_join_permit_get(&permit, nullptr, nullptr);
        EXPECT_EQ(0, permit) << wall;
    };
    // The wall clock falls 100 million seconds behind the time set in SetUp. Ten seconds of the
    // window are already spent, so 90 more close it; the forward case below starts a new window
    // and needs the full 100.
    open_until(1600000000, 90);
    EXPECT_EQ(-2, kora_gw_ble_scan_type_set(2));
    EXPECT_EQ(0, kora_gw_ble_scan_type_set(0)); // in use already: nothing started
    kora_gw_ble_bt_dev_join(1, 100);
    walk(1);
    open_until(1900000000, 100);
}

// The event points into the caller's vector, which must outlive it and must not be resized. The
// non-const reference keeps a temporary from being passed. The length is cut to 8 bits, so data
// must stay within 255 bytes.
pal_ble_event adv(uint32_t kind, std::vector<uint8_t> &data)
{
    pal_ble_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = PAL_BLE_EVT_ADV_REPORT;
    ev.adv.adv_type = kind;
    ev.adv.rssi = -50;
    memcpy(ev.adv.addr, "\x11\x22\x33\x44\x55\x66", 6);
    ev.adv.data = data.data();
    ev.adv.data_len = (uint8_t)data.size();
    return ev;
}

TEST_F(BtGw, AdvertisingWalks)
{
    // Each structure is a length byte, a type byte and a payload, with the length counting the
    // type. 05 03 AA BB CC DD is thus a list of two 16-bit UUIDs, and it is recorded with its
    // length byte.
    std::vector<uint8_t> d = {0x02, 0x01, 0x06, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0xDD};
    // The counter keeps adding up across events, so the checks compare against this starting
    // value.
    uint32_t v2 = kora_gw_beacon_adv_seen(1);
    pal_ble_event ev = adv(3, d);
    kora_gw_ble_stack_event_cb(&ev);
    EXPECT_EQ(std::vector<std::string>{"rapid:0503AABBCCDD"}, calls());
    EXPECT_EQ(v2 + 1, kora_gw_beacon_adv_seen(1)); // mode 0: the beacon walk sees the list too
    kora_gw_ble_join_mode_set(1);
    kora_gw_ble_stack_event_cb(&ev);
    EXPECT_EQ(v2 + 1, kora_gw_beacon_adv_seen(1));
    kora_gw_ble_join_mode_set(0);
    // A length byte of 0 or 1 ends the walk.
    clear_calls();
    // A walk that merely stepped over a 0 would land on valid Flags followed by a UUID list and
    // record a call, so the empty list shows that it stopped.
    for (uint8_t l : {0, 1}) {
        std::vector<uint8_t> e = {l, 0x02, 0x01, 0x06, 0x03, 0x03, 0xAA, 0xBB};
        pal_ble_event x = adv(3, e);
        kora_gw_ble_stack_event_cb(&x);
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(v2 + 1, kora_gw_beacon_adv_seen(1));
    // Rapid provisioning takes a 16-bit UUID list only right after Flags 0x06, and only whole.
    const struct {
        // In the fourth row, length 5 promises five more bytes but three are left, so nothing is
        // reported. In the third, another structure between Flags and list breaks the pair. The
        // last row holds two good pairs and reports both.
        std::vector<uint8_t> data;
        std::vector<std::string> want;
    } rapid[] = {
        {{0x02, 0x01, 0x06, 0x03, 0x03, 0xAA, 0xBB}, {"rapid:0303AABB"}},
        {{0x02, 0x01, 0x05, 0x03, 0x03, 0xAA, 0xBB}, {}},
        {{0x02, 0x01, 0x06, 0x02, 0xFF, 0x01, 0x03, 0x03, 0xAA, 0xBB}, {}},
        {{0x02, 0x01, 0x06, 0x05, 0x03, 0xAA, 0xBB}, {}},
        {{0x03, 0x03, 0xAA, 0xBB, 0x02, 0x01, 0x06}, {}},
        {{0x02, 0x01, 0x06, 0x03, 0x03, 0xAA, 0xBB, 0x02, 0x01, 0x06, 0x03, 0x03, 0xCC, 0xDD},
         {"rapid:0303AABB", "rapid:0303CCDD"}},
    };
    for (const auto &c : rapid) {
        clear_calls();
        std::vector<uint8_t> e = c.data;
        pal_ble_event x = adv(3, e);
        kora_gw_ble_stack_event_cb(&x);
        EXPECT_EQ(c.want, calls()) << hexs(c.data.data(), (uint32_t)c.data.size());
    }
    // Random data of every length and kind is never read past its end (the sanitizer watches).
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; i++) {
        std::vector<uint8_t> r(rng() % 40);
        // About a quarter of the bytes are forced into 0 to 3, so that very short lengths and the
        // Flags and UUID types turn up often.
        for (auto &b : r)
            b = (uint8_t)(rng() % 4 == 0 ? rng() % 4 : rng());
        std::vector<uint8_t> heap(r); // exactly sized
        pal_ble_event x = adv(rng() % 5, heap);
        x.adv.data = heap.empty() ? nullptr : heap.data();
        kora_gw_ble_stack_event_cb(&x);
    }
}

std::atomic<int> g_tb{0};
int on_tb(int8_t rssi)
{
    g_tb = rssi;
    return 5;
}

TEST_F(BtGw, TestBeaconMeasuredOnce)
{
    // Type 09 carries the name: length 5 is the type byte plus the four letters of "kora".
    std::vector<uint8_t> d = {0x02, 0x01, 0x06, 0x05, 0x09, 'k', 'o', 'r', 'a'};
    kora_gw_ble_test_beacon_start(1, on_tb, "kora");
    pal_ble_event ev = adv(0, d);
    kora_gw_ble_stack_event_cb(&ev);
    EXPECT_EQ(-50, g_tb.load());
    EXPECT_EQ(0, kora_gw_ble_test_beacon_mode_get());
    // The first match has disarmed the measurement, so the same event again must leave this zero
    // untouched.
    g_tb = 0;
    kora_gw_ble_stack_event_cb(&ev);
    EXPECT_EQ(0, g_tb.load());
    // Another name does not disarm it.
    kora_gw_ble_test_beacon_start(1, nullptr, "other");
    kora_gw_ble_stack_event_cb(&ev);
    EXPECT_EQ(1, kora_gw_ble_test_beacon_mode_get());
}

std::atomic<int> g_raw{0};
// The report carries only a MAC, so receiving "uuid-mid" here shows that the id was looked up from
// the earlier sighting. Anything unexpected is not counted, and the wait then runs out.
void on_raw(int kind, const char *id, uint16_t cmd, const uint8_t *, uint32_t len)
{
    if (kind == 1 && std::string(id) == "uuid-mid" && cmd == 0x8001 && len == 3)
        g_raw++;
}

TEST_F(BtGw, MidEventTaskDeliversBleReports)
{
    ASSERT_EQ(0, gw_mid_event_task_init());
    EXPECT_EQ(-1, gw_mid_event_post(0, nullptr, 4));
    int x = 0;
    EXPECT_EQ(-1, gw_mid_event_post(1, &x, 0x10000)); // refused, not cut to 16 bits
    ble_master_scan_info si;
    memset(&si, 0, sizeof si);
    memcpy(si.mac, "\x0a\x0b\x0c\x0d\x0e\x0f", 6);
    strcpy((char *)si.uuid, "uuid-mid");
    ASSERT_EQ(0, kora_ble_dev_scan_update(&si, -40));
    kora_gw_bt_app_cbs_set(on_raw, nullptr);
    g_raw = 0;
    // Sized for the header plus the three data bytes behind it. After the accepted post the test
    // neither touches nor frees the block, which now belongs to the receiving side.
    gw_mid_ble_report *r = (gw_mid_ble_report *)pal_malloc(sizeof(gw_mid_ble_report) + 3);
    memcpy(r->mac, si.mac, 6);
    r->cmd = 0x8001;
    r->sn = 1;
    r->len = 3;
    memcpy(r->data, "\x01\x02\x03", 3);
    ASSERT_EQ(0, gw_mid_event_post(GW_MID_EVT_BLE, r, sizeof(gw_mid_ble_report) + 3));
    for (int i = 0; i < 5000 && g_raw.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, g_raw.load());
    kora_gw_bt_app_cbs_set(nullptr, nullptr);
}

// The cloud's answer to the authentication key of a device waiting to be bound.
std::atomic<int> g_auth_calls{0};
int auth_sender(const char *api, const char *, const char *, const char *, cJSON **result)
{
    if (strcmp(api, "kora.device.ble.auth.key.get") != 0)
        return -15;
    g_auth_calls++;
    if (result)
        *result = cJSON_Parse(R"({"encryptedAuthKey":"00112233445566778899AABBCCDDEEFF",)"
                              R"("random":"FFEEDDCCBBAA99887766554433221100"})");
    return 0;
}

// Every sighting has the same MAC, so a test that wants a second device must change the bytes
// afterwards.
ble_master_scan_info sighting(const char *uuid, uint8_t bond, uint8_t low_power)
{
    ble_master_scan_info si;
    memset(&si, 0, sizeof si);
    memcpy(si.mac, "\x21\x22\x23\x24\x25\x26", 6);
    snprintf((char *)si.uuid, sizeof si.uuid, "%s", uuid);
    si.bond = bond;
    si.mf_bit2 = low_power;
    return si;
}

TEST_F(BtGw, ScanPath)
{
    // An unbound sighting while BLE joining is not permitted changes nothing.
    int before = kora_ble_dev_count_all();
    // The same sighting is offered three times: without a permit, with a permit but no key, and
    // with both. The first and the last return 0, so only the device count tells whether it was
    // admitted.
    ble_master_scan_info si = sighting("newdev0001", 0, 0);
    EXPECT_EQ(0, kora_gw_ble_scan_req_proc(&si, -30));
    EXPECT_EQ(before, kora_ble_dev_count_all());
    kora_gw_ble_permit_join(1, 60);
    EXPECT_NE(0, kora_gw_ble_scan_req_proc(&si, -30)); // no key from the cloud: not admitted
    EXPECT_EQ(before, kora_ble_dev_count_all());
    subdev_http_set_gw_post(auth_sender);
    EXPECT_EQ(0, kora_gw_ble_scan_req_proc(&si, -30));
    EXPECT_EQ(before + 1, kora_ble_dev_count_all());
    EXPECT_EQ(1, g_auth_calls.load());
    ble_dev_node d;
    ASSERT_EQ(0, kora_ble_dev_get_by_id("newdev0001", &d));
    EXPECT_EQ(1, d.key_ready);
    EXPECT_EQ("00112233445566778899AABBCCDDEEFF", hexs(d.si.conn_key, 16));
    EXPECT_EQ("FFEEDDCCBBAA99887766554433221100", hexs(d.si.conn_iv, 16));
    // At most four unbound devices without a key wait at a time.
    for (int i = 0; i < 5; i++) {
        // These go straight into the list with key_ready zeroed, past the check for waiting
        // devices. That makes five without a key, and the next add from a scan is refused.
        // newdev0001 has its key and does not count.
        ble_master_scan_info x = sighting(("unkeyed" + std::to_string(i)).c_str(), 0, 0);
        x.mac[5] = (uint8_t)(0x80 + i);
        ble_dev_node *n = (ble_dev_node *)pal_malloc(sizeof(ble_dev_node));
        memset(n, 0, sizeof *n);
        n->si = x;
        snprintf(n->id, sizeof n->id, "unkeyed%d", i);
        ASSERT_EQ(0, kora_ble_list_add(n));
    }
    ble_master_scan_info more = sighting("newdev0003", 0, 0);
    more.mac[5] = 0x99;
    EXPECT_EQ(-1, kora_ble_dev_add_from_scan(&more));
    subdev_http_set_gw_post(iot_httpc_gw_common_post);
    // Taken again because the five devices above have raised the count.
    before = kora_ble_dev_count_all();
    // The window of the permit has ended: no more admissions.
    advance_s(60);
    // A new id and a new MAC, so that the sighting cannot be taken for the device already
    // admitted.
    ble_master_scan_info other = sighting("newdev0002", 0, 0);
    memcpy(other.mac, "\x31\x32\x33\x34\x35\x36", 6);
    EXPECT_EQ(0, kora_gw_ble_scan_req_proc(&other, -30));
    EXPECT_EQ(before, kora_ble_dev_count_all());
    si.ext_flag = 1;
    EXPECT_EQ(-4, kora_gw_ble_scan_req_proc(&si, -30));
    EXPECT_EQ(-2, kora_gw_ble_scan_req_proc(nullptr, 0));
    // A low-power device is configured once.
    ble_master_scan_info lp = sighting("blelp", 1, 1);
    EXPECT_EQ(0, kora_gw_ble_lowpower_topo_set(&lp)); // its record says low power already
    EXPECT_FALSE(htt::LogCapture::contains("Topo to gw"));
    ble_master_scan_info b1 = sighting("ble1", 1, 1);
    kora_gw_ble_lowpower_topo_set(&b1); // not yet: its heartbeat is set to the long time-out
    EXPECT_TRUE(htt::LogCapture::contains("Topo to gw, set low power dev: ble1"));
    // Bound or unknown: no local reset.
    int flag = 0;
    EXPECT_EQ(0, kora_gw_ble_local_reset_check(&b1, &flag));
    ble_master_scan_info gone = sighting("nobody", 0, 0);
    EXPECT_EQ(-6, kora_gw_ble_local_reset_check(&gone, &flag));
    EXPECT_EQ(0, flag);
    kora_gw_ble_scan_info_proc(nullptr);
}

TEST_F(BtGw, ScanDebugRequest)
{
    // The rows run in order and build on each other: an "unchanged" row expects 1 only because an
    // earlier row switched debugging on. Reordering them changes what they prove.
    const struct {
        const char *text;
        int on;
    } cases[] = {
        {R"({"data":{"scan_enable":1,"mac":"112233445566"}})", 1},
        {R"({"data":{"scan_enable":1,"mac":"1122334455"}})", 1},  // a MAC of another length: unchanged
        {R"({"data":{"scan_enable":1}})", 1},                     // no MAC: unchanged
        {R"({"other":1})", 1},                                    // no "data": unchanged
        {R"({"data":{"scan_enable":"1","mac":"112233445566"}})", 0}, // not the number 1: cleared
        {R"({"data":{"scan_enable":1,"mac":"AABBCCDDEEFF"}})", 1},
        {R"({"data":{"scan_enable":2}})", 0},
    };
    const uint8_t first[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    for (auto &c : cases) {
        cJSON *j = cJSON_Parse(c.text);
        EXPECT_EQ(0, kora_gw_ble_scan_debug_cb(j));
        cJSON_Delete(j);
        EXPECT_EQ(c.on, kora_gw_ble_scan_debug_get()) << c.text;
    }
    // The last row left debugging off, so it is switched on again before matching. The twelve hex
    // digits must become the six bytes of first, in the same order.
    cJSON *j = cJSON_Parse(R"({"data":{"scan_enable":1,"mac":"112233445566"}})");
    kora_gw_ble_scan_debug_cb(j);
    cJSON_Delete(j);
    EXPECT_EQ(1, kora_gw_ble_scan_debug_match(first));
}

} // namespace
