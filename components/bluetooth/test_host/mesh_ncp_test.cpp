// The NCP host task and the mesh host against the simulated NCP with its mesh node: the start-up
// sequences, mesh information, provisioning and configuration, the replay-protection list on the
// driven clock, a full device database, mesh_seq.bin across the 0xA2 reset, and the reset ladder
// of a hung NCP. A stand-in middle layer runs the core's requests on the host task.
#include "ble_sim_process.h"

#include "mesh_host/kora_ble_host_rpl.h"
#include "kora_ble_mesh_host.h"
#include "kora_ble_mesh_port.h"
#include "core/bgapi_evt.h"
#include "core/bgapi_step.h"
#include "core/cmd_host_priv.h"
#include "core/api_impl.h"
#include "core/data_hub.h"
#include "core/mesh_gw_dispatcher.h"
#include "core/cmd_host.h"
#include "core/mesh_ncp_cmd.h"
#include "core/mesh_ncp_machines.h"
#include "utility/mesh_gw_nodes.h"
#include "utility/mesh_gw_timer.h"
#include "mesh_gw_uart.h"

#include "bglib.h"
#include "kora_app_config.h"
#include "kora_base_utilities.h"
#include "kora_ble_host.h"
#include "kora_bt_gw_svc.h"
#include "kora_bt_host_hooks.h"
#include "pkl_host_ble.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pkl_root.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// The gateway layer's clock runs 20 times real time: the 5 s watchdog takes 250 ms.
uint64_t real_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
std::atomic<uint64_t> s_base{0};
std::atomic<uint64_t> s_ahead{0}; // moved ahead by the tests that jump over a wait
uint64_t fast_clock() { return 1000000 + s_ahead.load() + (real_ms() - s_base.load()) * 20; }

std::mutex s_log_mu;
std::vector<std::string> s_lines;
void log_out(const char *t)
{
    std::lock_guard<std::mutex> g(s_log_mu);
    s_lines.push_back(t);
}
int log_count(const std::string &text)
{
    std::lock_guard<std::mutex> g(s_log_mu);
    int n = 0;
    for (const std::string &l : s_lines)
        n += l.find(text) != std::string::npos;
    return n;
}
// Where the first log line with text stands; -1 when there is none.
int log_index(const std::string &text)
{
    std::lock_guard<std::mutex> g(s_log_mu);
    for (size_t i = 0; i < s_lines.size(); i++)
        if (s_lines[i].find(text) != std::string::npos)
            return (int)i;
    return -1;
}

// ---- stand-in middle layer: requests run on the host task, mesh events are kept ----

std::mutex s_mid_mu;
std::deque<std::function<void()>> s_queue;
std::vector<KORA_BLE_MESH_EVENT_S *> s_events;
std::vector<std::pair<CMD_HOST_MID_RELEASE_CB, void *>> s_releases;

int mid_dispatch(int *processed)
{
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> g(s_mid_mu);
        if (s_queue.empty())
            return -6;
        fn = std::move(s_queue.front());
        s_queue.pop_front();
    }
    fn();
    *processed = 1;
    return 0;
}

int mid_post_async(uint16_t cmd, const void *params, CMD_HOST_DWN_RELEASE_CB release)
{
    auto block = std::make_shared<std::vector<uint8_t>>((const uint8_t *)params, (const uint8_t *)params + 52);
    std::lock_guard<std::mutex> g(s_mid_mu);
    s_queue.push_back([cmd, block, release] {
        if (cmd == 0x2009) {
            KORA_BLE_RPL_PARAM_S p;
            memcpy(&p, block->data(), sizeof p);
            kora_ble_host_rpl_send(p.type, p.buf, p.len);
        }
        if (release)
            release(cmd, block->data());
    });
    cmd_host_wake(); // as the middle layer's queue does
    return 0;
}

int mid_up_mesh(CMD_HOST_MID_RELEASE_CB release, void *record)
{
    std::lock_guard<std::mutex> g(s_mid_mu);
    s_events.push_back((KORA_BLE_MESH_EVENT_S *)record);
    s_releases.push_back({release, record});
    return 0;
}

// Runs fn on the host task and waits for its result.
int on_host(std::function<int()> fn)
{
    auto done = std::make_shared<std::atomic<int>>(0);
    auto rt = std::make_shared<std::atomic<int>>(0);
    {
        std::lock_guard<std::mutex> g(s_mid_mu);
        s_queue.push_back([fn, done, rt] {
            *rt = fn();
            *done = 1;
        });
    }
    cmd_host_wake();
    fx::wait_for([&] { return done->load() == 1; }, 20000);
    return *rt;
}

size_t event_count()
{
    std::lock_guard<std::mutex> g(s_mid_mu);
    return s_events.size();
}

KORA_BLE_MESH_EVENT_S *event_at(size_t i)
{
    std::lock_guard<std::mutex> g(s_mid_mu);
    return i < s_events.size() ? s_events[i] : nullptr;
}

// ---- the gateway's sub-devices ----

std::mutex s_dev_mu;
std::map<std::string, kora_bt_subdev_info> s_devs;

void add_dev(const std::string &id)
{
    kora_bt_subdev_info d = {};
    snprintf(d.id, sizeof d.id, "%s", id.c_str());
    d.tp = 1;
    std::lock_guard<std::mutex> g(s_dev_mu);
    s_devs[id] = d;
}

int dev_get(const char *id, kora_bt_subdev_info *out)
{
    std::lock_guard<std::mutex> g(s_dev_mu);
    auto it = s_devs.find(id);
    if (it == s_devs.end())
        return -6;
    *out = it->second;
    return 0;
}

int dev_walk(kora_bt_subdev_walk_cb cb, void *arg)
{
    std::vector<kora_bt_subdev_info> all;
    {
        std::lock_guard<std::mutex> g(s_dev_mu);
        for (auto &kv : s_devs)
            all.push_back(kv.second);
    }
    for (auto &d : all)
        if (int rt = cb(&d, arg))
            return rt;
    return 0;
}

int dev_exists(const char *id)
{
    std::lock_guard<std::mutex> g(s_dev_mu);
    return s_devs.count(id) ? 1 : 0;
}

int s_hard_resets = 0;

// The software-timer thread sleeps in real time until its next due time; a zero-time timer wakes it
// to look at the driven clock again.
TIMER_ID s_waker = nullptr;
bool wait_driven(const std::function<bool()> &cond, int ms)
{
    return fx::wait_for(
        [&] {
            sys_start_timer(s_waker, 0, TIMER_ONCE);
            return cond();
        },
        ms);
}

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        s_base = real_ms();
        uni_time_set_ms_clock(fast_clock);
        ASSERT_EQ(kora_base_utilities_init(), 0);
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("mesh_ncp_test", log_out);
        ASSERT_EQ(pal_sw_timer_init(), 0);
        ASSERT_EQ(gw_thread_pool_init(), 0);
        ASSERT_EQ(pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &s_waker), 0);
        cJSON *doc = cJSON_Parse("{\"storage_path\":\"/customer/st/\",\"cache_path\":\"/customer/cache/\"}");
        ASSERT_EQ(kora_set_config(doc), 0);
        cJSON_Delete(doc);
        kora_bt_gw_svc_set_subdev(dev_get, dev_walk, dev_exists);
        kora_bt_host_hooks_register();
        CMD_HOST_BLE_OPS_S ops = {};
        ops.dwn_dispatch = mid_dispatch;
        ops.dwn_post_async = mid_post_async;
        ops.up_mesh_post = mid_up_mesh;
        cmd_host_ble_ops_register(&ops);
        cmd_host_hard_reset_cb_register([]() { s_hard_resets++; });
    }
};
::testing::Environment *const s_env = ::testing::AddGlobalTestEnvironment(new Env);

std::string pair_of(const std::string &rx)
{
    // "20 LL CC II ..." -> "CC/II"
    return rx.size() >= 11 ? rx.substr(6, 2) + "/" + rx.substr(9, 2) : rx;
}

// The simulator logs a line with text within ms.
bool sim_logs(const BleSimProcess &sim, const std::string &text, int ms)
{
    return fx::wait_for(
        [&] {
            for (auto &l : sim.log())
                if (l.find(text) != std::string::npos)
                    return true;
            return false;
        },
        ms);
}

class MeshNcp : public ::testing::Test {
protected:
    fx::TempRoot root{false};
    BleSimProcess sim;

    void SetUp() override
    {
        ASSERT_EQ(fx::sh("mkdir -p " + root.at("/customer/st") + " " + root.at("/dev")), 0);
        {
            std::lock_guard<std::mutex> g(s_log_mu);
            s_lines.clear();
        }
        {
            std::lock_guard<std::mutex> g(s_dev_mu);
            s_devs.clear();
        }
        s_hard_resets = 0;
        bglib_reset();
        kora_ble_host_link_reset();
        cmd_host_state_reset();
        CMD_HOST_BLE_OPS_S ops = {};
        ops.dwn_dispatch = mid_dispatch;
        ops.dwn_post_async = mid_post_async;
        ops.up_mesh_post = mid_up_mesh;
        cmd_host_ble_ops_register(&ops);
        cmd_host_hard_reset_cb_register([]() { s_hard_resets++; });
        kora_ble_mesh_host_state_reset();
        kora_ble_mesh_host_prov_state_reset();
        kora_ble_mesh_node_table_reset();
        kora_ble_host_rpl_backoff_set(0);
    }
    void TearDown() override
    {
        cmd_host_stop();
        sim.stop();
        std::lock_guard<std::mutex> g(s_mid_mu);
        s_queue.clear();
        for (auto &r : s_releases)
            r.first(0, r.second);
        s_releases.clear();
        s_events.clear();
    }
    void start_host(const std::string &version = "")
    {
        ASSERT_TRUE(sim.start(root.at("/dev/ttyS2"), version));
        ASSERT_EQ(mesh_gw_core_start("/dev/ttyS2"), 0);
        ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    }
    // The product's start on the simulator: the real middle layer and BLE operations, not the
    // stand-ins (the port's start gives the host task its own once the stand-ins are gone).
    void start_product()
    {
        cmd_host_ble_ops_register(nullptr);
        kora_ble_host_port_reset();
        ASSERT_TRUE(sim.start(root.at("/dev/ttyS2")));
        ASSERT_EQ(kora_ble_silabs_port_init("/dev/ttyS2"), 0);
    }
    bool sim_logged(const std::string &text, int ms = 10000) { return sim_logs(sim, text, ms); }
    int sim_count(const std::string &text)
    {
        int n = 0;
        for (auto &l : sim.log())
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> pairs()
    {
        std::vector<std::string> v;
        for (auto &r : sim.received())
            v.push_back(pair_of(r));
        return v;
    }
};

// The classes and ids in order, as a subsequence of what the host sent.
bool in_order(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    size_t i = 0;
    for (auto &g : got)
        if (i < want.size() && g == want[i])
            i++;
    return i == want.size();
}

TEST_F(MeshNcp, StartUpRunsBothSequencesThenTakesCommands)
{
    start_host();
    EXPECT_STREQ(cmd_host_ncp_version_get(), "3.21.8");
    auto p = pairs();
    EXPECT_TRUE(in_order(p, {"FF/00", "01/01", "01/0A", "03/1B", "FF/00", "FF/00", "15/00", "03/16", "03/17",
                             "03/03", "03/18", "14/08", "22/01", "1E/04", "1E/10", "19/04", "14/0F", "14/0D",
                             "15/19", "01/03"}));
    for (auto &r : sim.received()) {
        if (pair_of(r) == "19/04") {
            EXPECT_EQ(r.substr(12, 23), "00 00 D0 07 05 00 01 13");
        }
    }
    EXPECT_EQ(kora_ble_mesh_host_network_count(), 0);
    // After the provisioner's start-up: the remaining-sequence check, then the IV test mode and
    // recovery, then the command state.
    int check = log_index("check mesh remaining seq"), iv = log_index("iv update into test mode!"),
        cmd = log_index("cur cmd host stat: GET_CMD");
    EXPECT_GE(check, 0);
    EXPECT_LT(check, iv);
    EXPECT_LT(iv, cmd);
}

TEST_F(MeshNcp, MeshInformationProvisioningAndConfiguration)
{
    start_host();
    ASSERT_TRUE(sim.command("mesh device 00112233445566778899aabbccddeeff aa:bb:cc:dd:ee:01"));
    KORA_BLE_MESH_INFO_S info = {0x0001, {1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(on_host([&] { return kora_ble_mesh_host_set_meshinfo(&info); }), 0);
    EXPECT_TRUE(sim_logged("mesh create network"));
    EXPECT_TRUE(sim_logged("mesh create appkey"));
    EXPECT_TRUE(sim_logged("mesh ttl 8"));
    // The device's beacon reaches the core as a type 4 record with its MAC most significant first.
    ASSERT_TRUE(sim.command("mesh beacon 00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(fx::wait_for([] { return event_count() >= 1; }, 10000));
    EXPECT_EQ(event_at(0)->type, 4u);
    EXPECT_EQ(event_at(0)->body.beacon.mac[0], 0xAA);
    EXPECT_EQ(event_at(0)->body.beacon.mac[5], 0x01);
    KORA_BLE_MESH_INVITE_S inv = {};
    memcpy(inv.uuid, event_at(0)->body.beacon.uuid, 16);
    inv.addr = 0x0102;
    EXPECT_EQ(on_host([&] { return kora_ble_mesh_host_prov_invite(&inv); }), 0);
    ASSERT_TRUE(fx::wait_for([] { return event_count() >= 2; }, 10000));
    EXPECT_EQ(event_at(1)->type, 6u);
    EXPECT_EQ(event_at(1)->body.prov.addr, 0x0102);
    EXPECT_EQ(event_at(1)->body.prov.dev_key[0], 0xD0);

    KORA_BLE_MESH_DEV_S dev = {};
    dev.addr = 0x0102;
    std::vector<uint8_t> none, bind = {0x02, 0x01, 0, 0, 0x00, 0x10, 0, 0}, tx = {0x2A};
    auto send = [&](uint32_t op, std::vector<uint8_t> &data) {
        KORA_BLE_MESH_MSG_S m = {op, 0, 0, (uint16_t)data.size(), data.data()};
        return on_host([&] { return kora_ble_mesh_host_config_msg_send(&dev, &m); });
    };
    struct {
        uint32_t op;
        std::vector<uint8_t> *data;
        uint32_t status_op;
        std::vector<uint8_t> status;
    } steps[] = {
        {0x8008, &none, 0x02, {0, 0xD0, 0x07, 0x01, 0x00, 0x02, 0x00, 0x05, 0x00}},
        {0x0000, &none, 0x8003, {0, 0, 0, 0}},
        {0x803D, &bind, 0x803E, {0, 0x02, 0x01, 0, 0, 0x00, 0x10, 0, 0}},
        {0x8024, &tx, 0x8025, {0x2A}},
    };
    size_t n = 2;
    for (auto &s : steps) {
        EXPECT_EQ(send(s.op, *s.data), 0) << std::hex << s.op;
        n++;
        ASSERT_TRUE(fx::wait_for([&] { return event_count() >= n; }, 10000)) << std::hex << s.op;
        auto *e = event_at(n - 1);
        EXPECT_EQ(e->type, 7u);
        EXPECT_EQ(e->body.msg.opcode, s.status_op);
        EXPECT_EQ(e->body.msg.src_addr, 0x0102);
        EXPECT_EQ(std::vector<uint8_t>(e->body.msg.data, e->body.msg.data + e->body.msg.data_len), s.status);
    }
    // A model message and the device's status come back as a type 8 record.
    std::vector<uint8_t> onoff = {1, 7};
    KORA_BLE_MESH_MSG_S m = {0x8202, 0, 0, 2, onoff.data()};
    EXPECT_EQ(on_host([&] { return kora_ble_mesh_host_model_msg_send(&dev, &m); }), 0);
    EXPECT_TRUE(sim_logged("mesh generic set 1001 0102 tid 7 trans 0 delay 0 flags 1 type 00 01"));
    ASSERT_TRUE(fx::wait_for([&] { return event_count() >= n + 1; }, 10000));
    EXPECT_EQ(event_at(n)->body.msg.opcode, 0x8204u);
    EXPECT_EQ(std::vector<uint8_t>(event_at(n)->body.msg.data, event_at(n)->body.msg.data + 3),
              std::vector<uint8_t>({1, 1, 0}));
}

TEST_F(MeshNcp, ReplayListSyncsAndBacksOffOnTheDrivenClock)
{
    add_dev("0102");
    add_dev("1a2b");
    ASSERT_TRUE(sim.start(root.at("/dev/ttyS2")));
    ASSERT_TRUE(sim.command("mesh rpl refuse 1"));
    ASSERT_EQ(mesh_gw_core_start("/dev/ttyS2"), 0);
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    // 3 s after the mesh start: clear, then the add the NCP refuses; 30 s later the retry.
    EXPECT_TRUE(sim_logged("mesh rpl refuse 2"));
    EXPECT_TRUE(fx::wait_for([] { return log_count("backoff_intv:30") == 1; }, 10000));
    EXPECT_TRUE(wait_driven([&] { return sim_count("mesh rpl add 2 took 2") == 1; }, 20000));
    EXPECT_EQ(sim_count("mesh rpl clear"), 2);
    bool found = false;
    for (auto &r : sim.received())
        found |= r.find("FF 00 07 A7 00 02 01 02 1A 2B") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_TRUE(fx::wait_for([] { return kora_ble_host_rpl_last_arm_ms() == 3600000u; }, 10000));
}

TEST_F(MeshNcp, AFullDatabaseSweepsOnlyUnknownAddresses)
{
    start_host();
    add_dev("0010");
    ASSERT_TRUE(sim.command("mesh capacity 2"));
    uint8_t key[16] = {7};
    on_host([&] {
        kora_ble_mesh_host_ddb_add(nullptr, key, 0x0010);
        kora_ble_mesh_host_ddb_add(nullptr, key, 0x0011);
        kora_ble_mesh_host_ddb_add(nullptr, key, 0x0012); // full: 0011 names no sub-device
        return 0;
    });
    EXPECT_TRUE(sim_logged("mesh ddb full 0012"));
    EXPECT_TRUE(sim_logged("mesh ddb delete 0011"));
    EXPECT_EQ(sim_count("mesh ddb delete 0010"), 0);
    EXPECT_TRUE(sim_logged("mesh clear rpl 0011"));
    EXPECT_EQ(kora_ble_mesh_node_exists(0x0012), 1);
    EXPECT_EQ(kora_ble_mesh_node_exists(0x0011), 0);
}

TEST_F(MeshNcp, SequenceSurvivesTheStackReset)
{
    start_host();
    KORA_BLE_MESH_INFO_S info = {0x0001, {1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(on_host([&] { return kora_ble_mesh_host_set_meshinfo(&info); }), 0);
    EXPECT_TRUE(sim_logged("mesh create network"));
    // The third rung in a row: IV index and sequence saved, then the 0xA2 reset.
    gs_host_work_mgr.soft_reset_count = 2;
    cmd_host_ncp_reset_request(1);
    EXPECT_TRUE(sim_logged("mesh stack reset"));
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1 && gs_host_work_mgr.soft_reset_count == 0; },
                             20000));
    // The NCP came back empty: its mesh start re-applies the saved mesh information, which creates
    // the network and restores the saved sequence + 128; the file is gone then.
    EXPECT_TRUE(sim_logged("mesh set seq 383"));
    EXPECT_EQ(sim_count("mesh create network"), 2);
    EXPECT_TRUE(log_count("save seq:255, iv:16 in file /customer/st/mesh_seq.bin") == 1);
    EXPECT_NE(access(root.at("/customer/st/mesh_seq.bin").c_str(), F_OK), 0);
    EXPECT_EQ(sim_count("mesh stack reset"), 1);
}

// The NCP's process killed and a new one started on the same link: the host finds its line gone
// (once), tries to open it again on its back-off, which runs on the gateway clock (moved ahead here,
// no test waits for it), and once the new NCP is there resets and starts it; the NCP kept its
// network, which is re-keyed, not created again, and the host takes commands again.
TEST_F(MeshNcp, ALostLineIsOpenedAgainAndTheNcpStartedAgain)
{
    fx::TempDir state;
    ASSERT_TRUE(sim.start(root.at("/dev/ttyS2"), "", state.path()));
    ASSERT_EQ(mesh_gw_core_start("/dev/ttyS2"), 0);
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    KORA_BLE_MESH_INFO_S info = {0x0001, {1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(on_host([&] { return kora_ble_mesh_host_set_meshinfo(&info); }), 0);
    EXPECT_TRUE(sim_logged("mesh create network"));
    {
        std::lock_guard<std::mutex> g(s_log_mu);
        s_lines.clear();
    }

    sim.kill_hard();
    ASSERT_TRUE(fx::wait_for([] { return log_count("NCP serial line /dev/ttyS2 lost") == 1; }, 10000));
    EXPECT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 0; }, 10000));
    // A command of another thread meanwhile gets no answer, and no log line per write.
    EXPECT_EQ(kora_ble_host_cmd(0x22, 0x09, nullptr, 0), BGLIB_RESULT_NO_RESPONSE);
    // The device is gone: the tries find nothing to open, and no watchdog climbs the ladder.
    s_ahead += 20000;
    EXPECT_TRUE(fx::wait_for([] { return log_count("NCP serial line /dev/ttyS2 not there") >= 2; }, 10000));
    EXPECT_EQ(gs_host_work_mgr.watchdog_due_ms, 0u);
    EXPECT_EQ(log_count("Reset ncp"), 0);

    BleSimProcess again;
    ASSERT_TRUE(again.start(root.at("/dev/ttyS2"), "", state.path()));
    s_ahead += 31000; // past the longest step of the back-off
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    EXPECT_EQ(log_count("NCP serial line /dev/ttyS2 lost"), 1);
    EXPECT_EQ(log_count("NCP serial line /dev/ttyS2 open again"), 1);
    EXPECT_EQ(log_count("still closed"), 0) << "within a minute";
    EXPECT_EQ(log_count("pkl_uart_init port"), 0) << "no open is tried while the device is not there";
    EXPECT_EQ(log_count("Failed to write to serial port") + log_count("uart handle err."), 0);
    // The new NCP is reset and started; its mesh start re-keys the network it kept.
    auto got = again.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(pair_of(got[0]), "01/01");
    EXPECT_TRUE(sim_logs(again, "update local key 0", 10000));
    EXPECT_EQ(again.count("mesh create network"), 0);
    EXPECT_EQ(kora_ble_mesh_host_network_count(), 1);
    EXPECT_EQ(on_host([] { return kora_ble_mesh_host_set_ttl(8); }), 0);
    EXPECT_TRUE(sim_logs(again, "mesh ttl 8", 10000));
    cmd_host_stop();
    again.stop();
}

TEST_F(MeshNcp, AHungNcpClimbsTheLadderOnce)
{
    start_host();
    ASSERT_TRUE(sim.command("mesh noboot on"));
    cmd_host_ncp_reset_request(1);
    ASSERT_TRUE(fx::wait_for([] { return log_count("Do not ncp reset again.") >= 1; }, 30000));
    EXPECT_EQ(log_count("ncp soft reset"), 2);
    EXPECT_EQ(s_hard_resets, 1);
    EXPECT_EQ(sim_count("mesh stack reset"), 1);
    EXPECT_EQ(sim_count("mesh boot withheld"), 4); // two soft resets, the 0xA2 reset, its soft reset
    usleep(400 * 1000);                            // more than a watchdog period: nothing more
    EXPECT_EQ(log_count("Do not ncp reset again."), 1);
    EXPECT_EQ(cmd_host_state_get(), (uint32_t)BLE_START);
    EXPECT_EQ(gs_host_work_mgr.watchdog_due_ms, 0u); // no stage watchdog is left running
}

} // namespace

namespace {

// What the core's mesh callback saw (the record is released when the callback returns).
struct Seen {
    uint32_t type;
    uint32_t opcode;
    uint16_t addr;
    std::vector<uint8_t> data;
};
std::mutex s_seen_mu;
std::vector<Seen> s_seen;

int core_cb(KORA_BLE_MESH_EVENT_S *e, uint32_t, uint32_t)
{
    Seen s = {e->type, 0, 0, {}};
    if (e->type == 6) {
        s.addr = e->body.prov.addr;
    } else if (e->type == 7 || e->type == 8) {
        s.opcode = e->body.msg.opcode;
        s.addr = e->body.msg.src_addr;
        s.data.assign(e->body.msg.data, e->body.msg.data + e->body.msg.data_len);
    }
    std::lock_guard<std::mutex> g(s_seen_mu);
    s_seen.push_back(s);
    return 0;
}

size_t seen_count()
{
    std::lock_guard<std::mutex> g(s_seen_mu);
    return s_seen.size();
}

Seen seen_at(size_t i)
{
    std::lock_guard<std::mutex> g(s_seen_mu);
    return s_seen.at(i);
}

TEST_F(MeshNcp, TheCoreThroughThePortAndTheMiddleLayer)
{
    start_product();
    ASSERT_EQ(pkl_ble_mesh_init(0x100), 0);
    ASSERT_EQ(pkl_ble_mesh_callback_register(core_cb), 0);
    ASSERT_EQ(pkl_ble_mesh_callback_register(nullptr), 0); // keeps core_cb
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));

    KORA_BLE_MESH_INFO_S info = {0x0001, {1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(pkl_ble_mesh_local_info_set(info), 0);
    EXPECT_TRUE(sim_logged("mesh create network"));
    uint32_t seq = 0, iv = 0;
    EXPECT_EQ(pkl_ble_mesh_iv_seq_get(&seq, &iv), 0);
    EXPECT_EQ(seq, 0xFFu);
    EXPECT_EQ(iv, 0x10u);
    size_t before = sim.received().size();
    EXPECT_EQ(pkl_ble_mesh_dev_config_sync(0x0102, nullptr), 0);
    EXPECT_EQ(pkl_ble_mesh_local_get_nid(), -4);
    EXPECT_EQ(sim.received().size(), before);

    ASSERT_TRUE(sim.command("mesh device 00112233445566778899aabbccddeeff aa:bb:cc:dd:ee:01"));
    KORA_BLE_MESH_INVITE_S inv = {};
    const uint8_t uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    memcpy(inv.uuid, uuid, 16);
    inv.addr = 0x0102;
    EXPECT_EQ(pkl_ble_mesh_prov_invite(inv), 0);
    ASSERT_TRUE(fx::wait_for([] { return seen_count() >= 1; }, 10000));
    EXPECT_EQ(seen_at(0).type, 6u);
    EXPECT_EQ(seen_at(0).addr, 0x0102);

    KORA_BLE_MESH_DEV_S dev = {};
    dev.addr = 0x0102;
    KORA_BLE_MESH_MSG_S dcd = {0x8008, 0, 0, 0, nullptr};
    EXPECT_EQ(pkl_ble_mesh_config_msg_send(dev, &dcd), 0);
    ASSERT_TRUE(fx::wait_for([] { return seen_count() >= 2; }, 10000));
    EXPECT_EQ(seen_at(1).type, 7u);
    EXPECT_EQ(seen_at(1).opcode, 0x02u);
    EXPECT_EQ(seen_at(1).data.size(), 9u);

    // A repeated model message goes out between the two network transmit settings.
    uint8_t onoff[2] = {1, 9};
    KORA_BLE_MESH_MSG_S set = {0x8202, 1, 0, 2, onoff};
    EXPECT_EQ(pkl_ble_mesh_model_msg_send(dev, &set), 0);
    ASSERT_TRUE(fx::wait_for([] { return seen_count() >= 3; }, 10000));
    EXPECT_EQ(seen_at(2).type, 8u);
    EXPECT_EQ(seen_at(2).opcode, 0x8204u);
    std::vector<std::string> mesh_lines;
    for (auto &l : sim.log())
        if (l.rfind("mesh nettx", 0) == 0 || l.rfind("mesh generic set", 0) == 0)
            mesh_lines.push_back(l.substr(0, 16));
    ASSERT_GE(mesh_lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(mesh_lines.end() - 3, mesh_lines.end()),
              std::vector<std::string>({"mesh nettx 7 2", "mesh generic set", "mesh nettx 5 1"}));
}

} // namespace

namespace {

TEST_F(MeshNcp, UpdateSavesTheSequenceThenFlashesInChunks)
{
    start_host("3.21.1"); // a readable version clears old images: the new one comes after
    ASSERT_EQ(fx::sh("mkdir -p " + root.at("/customer/cache/ble-ota-files")), 0);
    std::string image("\xEB\x17\xA6\x03", 4);
    image.resize(300, '\x5A');
    ASSERT_TRUE(fx::write_file(root.at("/customer/cache/ble-ota-files/BleNcpUpgrade.gbl"), image));
    KORA_BLE_MESH_INFO_S info = {0x0001, {1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(on_host([&] { return kora_ble_mesh_host_set_meshinfo(&info); }), 0);
    ASSERT_TRUE(sim.command("version 3.21.2"));
    on_host([] {
        kora_ble_host_ncp_update("3.21.2");
        return 0;
    });
    EXPECT_TRUE(sim_logged("dfu image 300 bytes", 20000));
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    std::vector<std::string> seen;
    for (auto &l : sim.log())
        if (l.rfind("mesh stack reset", 0) == 0 || l.rfind("dfu ", 0) == 0)
            seen.push_back(l);
    EXPECT_EQ(seen, std::vector<std::string>({"mesh stack reset", "dfu chunk 128", "dfu chunk 128", "dfu chunk 44",
                                              "dfu image 300 bytes"}));
    EXPECT_EQ(log_count("save seq:255, iv:16"), 1);
    EXPECT_NE(access(root.at("/customer/cache/ble-ota-files/BleNcpUpgrade.gbl").c_str(), F_OK), 0);
    EXPECT_NE(access(root.at("/customer/st/ble-ota-files/BleNcpUpgradeBak.gbl").c_str(), F_OK), 0);
    EXPECT_EQ(log_count("ble ncp upload is finish!"), 1);
}

} // namespace

namespace {

struct PortEvt {
    bool gatt;
    uint32_t kind;
    uint16_t conn;
    uint32_t a; // role (4), reason (5), adv kind (7); count (3, 4); CCC handle (5); characteristic (7, 8)
    std::vector<uint8_t> bytes; // peer address (4), advertising data (7), value (7, 8), entry handles (3, 4)
};
std::mutex s_port_mu;
std::vector<PortEvt> s_port;

void gap_cb(void *p)
{
    auto *e = (kora_ble_port_gap_evt *)p;
    PortEvt v = {false, e->kind, e->conn_handle, 0, {}};
    if (e->kind == KORA_BLE_GAP_CONNECTED) {
        v.a = e->conn.role;
        v.bytes.assign(e->conn.peer_addr, e->conn.peer_addr + 6);
    } else if (e->kind == KORA_BLE_GAP_DISCONNECTED) {
        v.a = e->conn.reason;
        v.bytes.push_back(e->conn.role);
    } else if (e->kind == KORA_BLE_GAP_ADV_REPORT) {
        v.a = e->adv.adv_type;
        v.bytes.assign(e->adv.data, e->adv.data + e->adv.data_len);
    }
    std::lock_guard<std::mutex> g(s_port_mu);
    s_port.push_back(v);
}

void gatt_cb(void *p)
{
    auto *e = (kora_ble_port_gatt_evt *)p;
    PortEvt v = {true, e->kind, e->conn_handle, 0, {}};
    if (e->kind == KORA_BLE_GATT_SERVICES || e->kind == KORA_BLE_GATT_CHARS) {
        v.a = e->disc.count;
        for (int i = 0; i < e->disc.count; i++) {
            v.bytes.push_back((uint8_t)e->disc.entries[i].start_handle);
            v.bytes.push_back(e->disc.entries[i].uuid.value[0]);
            v.bytes.push_back(e->disc.entries[i].uuid.value[1]);
        }
    } else if (e->kind == KORA_BLE_GATT_DESC) {
        v.a = e->desc_handle;
    } else if (e->kind == KORA_BLE_GATT_WRITE || e->kind == KORA_BLE_GATT_VALUE) {
        v.a = e->data.char_handle;
        v.bytes.assign(e->data.data, e->data.data + e->data.data_len);
    }
    std::lock_guard<std::mutex> g(s_port_mu);
    s_port.push_back(v);
}

bool port_wait(bool gatt, uint32_t kind, PortEvt *out)
{
    return fx::wait_for(
        [&] {
            std::lock_guard<std::mutex> g(s_port_mu);
            for (auto &e : s_port)
                if (e.gatt == gatt && e.kind == kind) {
                    *out = e;
                    return true;
                }
            return false;
        },
        10000);
}

TEST_F(MeshNcp, NcpEventsReachTheBlePortAsItsRecords)
{
    start_product();
    kora_ble_mid_up_gap_cb_register(gap_cb);
    kora_ble_mid_up_gatt_cb_register(gatt_cb);
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));

    // A scan response without the kit's data is dropped; one with it and an advertisement pass.
    ASSERT_TRUE(sim.command("scan aa:bb:cc:dd:ee:02 4 -40 020106"));
    ASSERT_TRUE(sim.command("scan aa:bb:cc:dd:ee:03 4 -41 02010605FFD0070102"));
    ASSERT_TRUE(sim.command("scan aa:bb:cc:dd:ee:04 0 -42 020106"));
    PortEvt e;
    ASSERT_TRUE(port_wait(false, KORA_BLE_GAP_ADV_REPORT, &e));
    EXPECT_EQ(e.a, 1u);
    EXPECT_EQ(e.bytes, std::vector<uint8_t>({0x02, 0x01, 0x06, 0x05, 0xFF, 0xD0, 0x07, 0x01, 0x02}));
    ASSERT_TRUE(fx::wait_for([] {
        std::lock_guard<std::mutex> g(s_port_mu);
        return s_port.size() >= 2;
    }, 10000));
    {
        std::lock_guard<std::mutex> g(s_port_mu);
        EXPECT_EQ(s_port.size(), 2u);
        EXPECT_EQ(s_port[1].a, 0u);
    }

    // The gateway as central: role 2 with the peer's address, then its GATT discovery.
    ASSERT_TRUE(sim.command("connect aa:bb:cc:dd:ee:05 1"));
    ASSERT_TRUE(port_wait(false, KORA_BLE_GAP_CONNECTED, &e));
    EXPECT_EQ(e.a, (uint32_t)KORA_BLE_ROLE_CENTRAL);
    EXPECT_EQ(e.bytes, std::vector<uint8_t>({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x05}));
    kora_ble_host_service_discovery(1);
    ASSERT_TRUE(port_wait(true, KORA_BLE_GATT_SERVICES, &e));
    EXPECT_EQ(e.a, 1u);
    EXPECT_EQ(e.bytes, std::vector<uint8_t>({0x10, 0x10, 0x19}));
    kora_ble_host_char_discovery(1, 0x10, 0x18);
    ASSERT_TRUE(port_wait(true, KORA_BLE_GATT_CHARS, &e));
    EXPECT_EQ(e.bytes, std::vector<uint8_t>({0x12, 0x11, 0x2B, 0x15, 0x10, 0x2B}));
    kora_ble_host_desc_discovery(1, 0x15, 0x18);
    ASSERT_TRUE(port_wait(true, KORA_BLE_GATT_DESC, &e));
    EXPECT_EQ(e.a, 0x16u);
    ASSERT_TRUE(sim.command("peer write 0102"));
    ASSERT_TRUE(port_wait(true, KORA_BLE_GATT_WRITE, &e));
    EXPECT_EQ(e.a, 0xFFFFu);
    EXPECT_EQ(e.bytes, std::vector<uint8_t>({1, 2}));
    EXPECT_EQ(cmd_host_is_slave_mode(), 0);
    // The NCP restarts under the central link: once its mesh stack is up again, one close of
    // connection 0xFFFE tells the BLE layers that every central link is gone.
    ASSERT_TRUE(sim.command("boot"));
    ASSERT_TRUE(port_wait(false, KORA_BLE_GAP_DISCONNECTED, &e));
    EXPECT_EQ(e.conn, 0xFFFE);
    EXPECT_EQ(e.a, 0x0C07u);
    std::lock_guard<std::mutex> g(s_port_mu);
    s_port.clear();
}

} // namespace

namespace {

// Non-connectable advertisements the mesh users got.
std::mutex s_adv_mu;
std::vector<cmd_host_mesh_adv_msg> s_mesh_adv;
std::vector<std::vector<uint8_t>> s_mesh_adv_data;
void mesh_cb(void *p)
{
    auto *m = (cmd_host_mesh_adv_msg *)p;
    if (m->type != CMD_HOST_MESH_MSG_ADV)
        return;
    std::lock_guard<std::mutex> g(s_adv_mu);
    s_mesh_adv.push_back(*m);
    s_mesh_adv_data.emplace_back(m->data, m->data + m->data_len);
}

// The translation of the NCP's events as one table: each event as the simulator sends it and the
// record the BLE port gets (or none, for the dropped ones); the records must come in this order
// and nothing else.
TEST_F(MeshNcp, EventTranslationTable)
{
    start_product();
    kora_ble_mid_up_gap_cb_register(gap_cb);
    kora_ble_mid_up_gatt_cb_register(gatt_cb);
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    {
        std::lock_guard<std::mutex> g(s_port_mu);
        s_port.clear();
    }
    cmd_host_gatt_discovery_reset(); // no discovery left over from an earlier test
    {
        // The mesh records to the test's receiver in place of the mesh port.
        KORA_BLE_HOST_HOOKS_S h;
        KORA_BLE_HOST_EVENTS_S ev;
        kora_bt_host_hooks_fill(&h, &ev);
        ev.mesh_event = mesh_cb;
        kora_ble_host_set_events(&ev);
    }
    // Reports are traced while the switch file is there (the data too only with the second).
    ASSERT_EQ(fx::sh("mkdir -p " + root.at("/tmp") + " && touch " + root.at("/tmp/debug_ble_uart_switch")), 0);
    using B = std::vector<uint8_t>;
    const uint32_t ADV = KORA_BLE_GAP_ADV_REPORT;
    struct Row {
        const char *what, *event; // "CLS ID payload" in hex
        bool posted;
        PortEvt want;
    } const rows[] = {
        // scan report: rssi, packet type, address, address type, bonding, data
        {"connectable advertisement", "03 00 D8 00 060504030201 00 FF 03 020106", true, {false, ADV, 0, 0, B{2, 1, 6}}},
        {"scan response with the kit's data", "03 00 D8 04 060504030201 01 FF 09 02010605FFD0070102", true,
         {false, ADV, 0, 1, B{2, 1, 6, 5, 0xFF, 0xD0, 0x07, 1, 2}}},
        {"scan response without it", "03 00 D8 04 060504030201 00 FF 03 020106", false, {}},
        {"scannable advertisement", "03 00 D8 02 060504030201 00 FF 03 020106", false, {}},
        {"directed advertisement", "03 00 D8 01 060504030201 00 FF 03 020106", false, {}},
        {"non-connectable advertisement (the mesh users' and the scan path's)", "03 00 C4 03 060504030201 00 FF 04 03020106",
         true, {false, ADV, 0, 3, B{3, 2, 1, 6}}},
        {"structures ending in a zero length", "03 00 D8 00 060504030201 00 FF 07 020106 00 0303", true,
         {false, ADV, 0, 0, B{2, 1, 6}}},
        {"a structure past the data", "03 00 D8 00 060504030201 00 FF 04 020106 09", false, {}},
        {"empty data", "03 00 D8 00 060504030201 00 FF 00", false, {}},
        {"all-zero address", "03 00 D8 00 000000000000 00 FF 03 020106", false, {}},
        {"address type 2", "03 00 D8 00 060504030201 02 FF 03 020106", false, {}},
        // characteristic value: connection, characteristic, ATT opcode, offset, value
        {"characteristic value", "09 04 01 1500 1B 0000 02 0A0B", true, {true, KORA_BLE_GATT_VALUE, 1, 0x15, B{0x0A, 0x0B}}},
        // write request to the local server: connection, characteristic, ATT opcode, offset, value
        {"write request", "0A 02 01 1200 12 0000 03 010203", true, {true, KORA_BLE_GATT_WRITE, 1, 0xFFFF, B{1, 2, 3}}},
        {"empty write request", "0A 02 01 1200 12 0000 00", true, {true, KORA_BLE_GATT_WRITE, 1, 0xFFFF, B{}}},
        // characteristic status: connection, characteristic, flags, status
        {"characteristic status", "0A 03 01 1500 01 0100", true, {true, KORA_BLE_GATT_CHAR_STATUS, 1, 0, B{}}},
        // procedure completed outside a discovery: connection, result
        {"procedure completed", "09 06 01 0000 0000", true, {true, 0, 1, 0, B{}}},
        // connection closed: reason, connection (no link was opened: role 2)
        {"connection closed", "08 01 1302 03", true,
         {false, KORA_BLE_GAP_DISCONNECTED, 3, 0x0213, B{(uint8_t)KORA_BLE_ROLE_CENTRAL}}},
        {"advertising time-out", "03 01 00", false, {}},
        {"user message to the host", "FF 00 01 00", false, {}},
    };
    size_t want = 0;
    for (const Row &r : rows) {
        ASSERT_TRUE(sim.command(std::string("event ") + r.event)) << r.what;
        want += r.posted;
    }
    ASSERT_TRUE(sim.command("event 1F 05 00")); // no handling: only its id in the log
    // A last record marks the end: every row has been translated once it is there.
    ASSERT_TRUE(sim.command("event 0A 03 07 1500 01 0100"));
    ASSERT_TRUE(fx::wait_for([&] {
        std::lock_guard<std::mutex> g(s_port_mu);
        return !s_port.empty() && s_port.back().conn == 7;
    }, 10000));
    std::lock_guard<std::mutex> g(s_port_mu);
    ASSERT_EQ(s_port.size(), want + 1);
    size_t i = 0;
    for (const Row &r : rows) {
        if (!r.posted)
            continue;
        const PortEvt &got = s_port[i++];
        EXPECT_EQ(got.gatt, r.want.gatt) << r.what;
        EXPECT_EQ(got.kind, r.want.kind) << r.what;
        EXPECT_EQ(got.conn, r.want.conn) << r.what;
        EXPECT_EQ(got.a, r.want.a) << r.what;
        EXPECT_EQ(got.bytes, r.want.bytes) << r.what;
    }
    s_port.clear();
    EXPECT_EQ(log_count("gecko_evt_gatt_characteristic_value_id"), 1);
    EXPECT_EQ(log_count("gecko_evt_gatt_server_user_write_request_id"), 2);
    EXPECT_EQ(log_count("unknown evt:51f00a0"), 1);
    EXPECT_EQ(log_count("unknown evt:10300a0"), 0); // the advertising time-out is taken quietly
    EXPECT_EQ(log_count("MAC: 01:02:03:04:05:06 packet_type[04] address_type[01] len[9]"), 1);
    EXPECT_EQ(log_count("ble_data"), 0);
    // The non-connectable advertisement reached the mesh users whole, its address as received.
    ASSERT_TRUE(fx::wait_for([] {
        std::lock_guard<std::mutex> g(s_adv_mu);
        return !s_mesh_adv.empty();
    }, 10000));
    std::lock_guard<std::mutex> ga(s_adv_mu);
    ASSERT_EQ(s_mesh_adv.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(s_mesh_adv[0].addr, s_mesh_adv[0].addr + 6), (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(s_mesh_adv[0].rssi, -60);
    EXPECT_EQ(s_mesh_adv_data[0], (std::vector<uint8_t>{3, 2, 1, 6}));
    s_mesh_adv.clear();
    s_mesh_adv_data.clear();
}

// The mesh events as the mesh host's records (the host task's stand-in middle layer keeps them).
TEST_F(MeshNcp, MeshEventTranslationTable)
{
    start_host();
    size_t before = event_count();
    struct Row {
        const char *what, *event;
        uint32_t type;
        uint16_t src;
        uint32_t opcode;
        std::vector<uint8_t> data;
    } const rows[] = {
        // vendor model receive: element, vendor, model, source, destination, virtual address index,
        // application key index, non-relayed, opcode, final, payload
        {"vendor message", "19 00 0000 D007 0500 2200 0100 00 0000 00 05 01 03 AABBCC", KORA_BLE_MESH_EVT_MODEL_MSG,
         0x0022, 0xC5D007, {0xAA, 0xBB, 0xCC}},
        // generic client server status: model, element, client, server, remaining, flags, type,
        // parameters (the on/off state twice, then the remaining time's low byte)
        {"generic status", "1E 00 0110 0000 0100 3300 05000000 0000 00 01 01", KORA_BLE_MESH_EVT_MODEL_MSG, 0x0033,
         0x8204, {1, 1, 5}},
    };
    for (const Row &r : rows) {
        ASSERT_TRUE(sim.command(std::string("event ") + r.event)) << r.what;
    }
    // unprovisioned beacon: OOB information, URI hash, bearer, address, address type, UUID
    ASSERT_TRUE(sim.command("event 15 03 0800 04030201 00 A6A5A4A3A2A1 00 10 0102030405060708090A0B0C0D0E0F10"));
    ASSERT_TRUE(fx::wait_for([&] { return event_count() >= before + 3; }, 10000));
    for (size_t i = 0; i < 2; i++) {
        const Row &r = rows[i];
        KORA_BLE_MESH_EVENT_S *e = event_at(before + i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, r.type) << r.what;
        EXPECT_EQ(e->body.msg.src_addr, r.src) << r.what;
        EXPECT_EQ(e->body.msg.opcode, r.opcode) << r.what;
        EXPECT_EQ(std::vector<uint8_t>(e->body.msg.data, e->body.msg.data + e->body.msg.data_len), r.data) << r.what;
    }
    KORA_BLE_MESH_EVENT_S *b = event_at(before + 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, (uint32_t)KORA_BLE_MESH_EVT_UNPROV_BEACON);
    EXPECT_EQ(std::vector<uint8_t>(b->body.beacon.mac, b->body.beacon.mac + 6),
              (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    EXPECT_EQ(b->body.beacon.uuid[15], 0x10);
    EXPECT_EQ(b->body.beacon.oob_info, 8);
    EXPECT_EQ(b->body.beacon.uri_hash, 0x01020304u);
    // A device-database entry reaches the node table.
    ASSERT_TRUE(sim.command("event 15 09 00112233445566778899aabbccddeeff 4400 02"));
    EXPECT_TRUE(fx::wait_for([] { return kora_ble_mesh_node_exists(0x0044) == 1; }, 10000));
}

// The beacon timer: the first beacon 10 s after the mesh start, none once stopped; out of the
// command state its expiry only restarts it.
TEST_F(MeshNcp, BeaconsGoOnlyInTheCommandState)
{
    auto beacons = [&] {
        int n = 0;
        for (auto &p : pairs())
            n += p == "22/09";
        return n;
    };
    start_host();
    EXPECT_TRUE(fx::wait_for([&] { return beacons() >= 1; }, 10000));
    // The timer's two fields, read as the host loop reads them.
    auto timer = [] {
        std::lock_guard<std::mutex> g(gs_host_work_mgr.beacon_mu);
        return std::make_pair(gs_host_work_mgr.beacon_due_ms, gs_host_work_mgr.beacon_due);
    };
    cmd_host_mesh_beacon_ctrl(1);
    EXPECT_EQ(timer(), std::make_pair(uint64_t{0}, uint8_t{0}));
    cmd_host_stop();
    sim.stop();

    cmd_host_state_reset();
    ASSERT_TRUE(sim.start(root.at("/dev/ttyS2")));
    ASSERT_TRUE(sim.command("mesh noboot on"));
    ASSERT_EQ(mesh_gw_core_start("/dev/ttyS2"), 0);
    ASSERT_TRUE(sim_logged("mesh boot withheld"));
    int before = beacons(); // the simulator's log goes on from its first run
    cmd_host_beacon_timer_cb();
    EXPECT_TRUE(fx::wait_for([&] { return timer().second == 0 && timer().first != 0; }, 10000));
    EXPECT_EQ(beacons(), before);
}

TEST_F(MeshNcp, EventsBeforeTheFirstBootAreDropped)
{
    ASSERT_TRUE(sim.start(root.at("/dev/ttyS2")));
    ASSERT_TRUE(sim.command("mesh noboot on"));
    ASSERT_EQ(mesh_gw_core_start("/dev/ttyS2"), 0);
    ASSERT_TRUE(sim_logged("mesh boot withheld"));
    // A device-database entry before any boot: not taken into the node table.
    ASSERT_TRUE(sim.command("event 15 09 00112233445566778899aabbccddeeff 3412 08"));
    ASSERT_TRUE(fx::wait_for([] { return log_count("before boot, drop") == 1; }, 10000));
    EXPECT_EQ(kora_ble_mesh_node_count(), 0u);
    ASSERT_TRUE(sim.command("mesh noboot off"));
    ASSERT_TRUE(sim.command("boot"));
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    ASSERT_TRUE(sim.command("event 15 09 00112233445566778899aabbccddeeff 3412 08"));
    EXPECT_TRUE(fx::wait_for([] { return kora_ble_mesh_node_exists(0x1234) == 1; }, 10000));
}

} // namespace

namespace {

TEST_F(MeshNcp, FewSequenceNumbersLeftStartAnIvUpdate)
{
    ASSERT_TRUE(sim.start(root.at("/dev/ttyS2")));
    ASSERT_TRUE(sim.command("mesh seq 0xFFFF00")); // 255 left
    ASSERT_EQ(mesh_gw_core_start("/dev/ttyS2"), 0);
    ASSERT_TRUE(sim_logged("mesh ivupdate 17"));
    ASSERT_TRUE(fx::wait_for([] { return log_count("Reset ncp, soft reset count:0") == 1; }, 20000));
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    std::vector<std::string> want = {"0C/00", "22/1E", "22/05", "14/0E", "0C/00", "22/08", "0C/00", "01/01"};
    EXPECT_TRUE(in_order(pairs(), want));
    std::vector<std::string> timers;
    for (auto &l : sim.log())
        if (l.rfind("mesh soft timer", 0) == 0)
            timers.push_back(l);
    EXPECT_EQ(timers, std::vector<std::string>({"mesh soft timer 51 229376", "mesh soft timer 52 131072",
                                                "mesh soft timer 4E 131072"}));
    EXPECT_EQ(log_count("remaining seq[0x00FF],request ivupdate!"), 1);
}

} // namespace

namespace {

TEST_F(MeshNcp, AnUnreadableVersionWithABackupFlashesTheBackup)
{
    ASSERT_EQ(fx::sh("mkdir -p " + root.at("/customer/st/ble-ota-files")), 0);
    std::string image("\xEB\x17\xA6\x03", 4);
    image.resize(200, '\x33');
    ASSERT_TRUE(fx::write_file(root.at("/customer/st/ble-ota-files/BleNcpUpgradeBak.gbl"), image));
    ASSERT_TRUE(sim.start(root.at("/dev/ttyS2")));
    ASSERT_TRUE(sim.command("fault result 0x0181 1 FF 00")); // the version read fails once
    ASSERT_EQ(mesh_gw_core_start("/dev/ttyS2"), 0);
    EXPECT_TRUE(sim_logged("dfu image 200 bytes", 20000));
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    EXPECT_EQ(log_count("ncp need update"), 1);
    EXPECT_EQ(sim_count("dfu chunk 128"), 1);
    EXPECT_EQ(sim_count("dfu chunk 72"), 1);
    EXPECT_NE(access(root.at("/customer/st/ble-ota-files/BleNcpUpgradeBak.gbl").c_str(), F_OK), 0);
    // The version is read again right after the host enters its command state.
    EXPECT_TRUE(fx::wait_for([] { return strcmp(cmd_host_ncp_version_get(), "3.21.8") == 0; }, 20000));
}

} // namespace

namespace {

// The remaining-sequence check at the mesh start: fewer than 65536 left requests the IV update
// (the NCP's soft timer 0x51 for 7 s); 65536 left, or a read that failed, requests nothing.
TEST_F(MeshNcp, RemainingSequenceBoundaryAndAFailedRead)
{
    struct {
        const char *name;
        const char *seq;
        const char *fault;
        int requests;
    } const cases[] = {
        {"65535 left", "mesh seq 0xFF0000", nullptr, 1},
        {"65536 left", "mesh seq 0xFEFFFF", nullptr, 0},
        {"read failed", "mesh seq 0xFFFF00", "fault result 0x0181 2 14 0F", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(s_log_mu);
            s_lines.clear();
        }
        BleSimProcess ncp; // a fresh simulator and log per case
        ASSERT_TRUE(ncp.start(root.at("/dev/ttyS2")));
        ASSERT_TRUE(ncp.command(c.seq));
        if (c.fault) {
            ASSERT_TRUE(ncp.command(c.fault));
        }
        ASSERT_EQ(mesh_gw_core_start("/dev/ttyS2"), 0);
        // The check reads the remaining count and the IV state, then the version is read again.
        auto sent = [&] {
            std::vector<std::string> v;
            for (auto &r : ncp.received())
                v.push_back(pair_of(r));
            return v;
        };
        ASSERT_TRUE(fx::wait_for([&] { return in_order(sent(), {"15/00", "14/0F", "14/0D", "FF/00"}); }, 20000));
        EXPECT_EQ(log_count("request ivupdate!"), c.requests);
        // The BLE host's own read at the mesh start fails first, then the check's.
        EXPECT_EQ(log_count("get seq_remaining error"), c.fault ? 2 : 0);
        int timers = 0;
        for (auto &r : ncp.received())
            timers += pair_of(r) == "0C/00" && r.find("00 80 03 00 51 01") != std::string::npos;
        EXPECT_EQ(timers, c.requests);
        cmd_host_stop();
        ncp.stop();
        cmd_host_state_reset();
    }
}

} // namespace

namespace {

// The central link flag follows the gateway's central connections: after the one central link
// closed, a peripheral link is reported as one, and each close carries its link's role.
TEST_F(MeshNcp, LinkRolesFollowTheOpenConnections)
{
    start_product();
    kora_ble_mid_up_gap_cb_register(gap_cb);
    ASSERT_TRUE(fx::wait_for([] { return cmd_host_state_is_get_cmd() == 1; }, 20000));
    auto next = [](uint32_t kind, PortEvt *out) {
        bool ok = port_wait(false, kind, out);
        std::lock_guard<std::mutex> g(s_port_mu);
        s_port.clear();
        return ok;
    };
    PortEvt e;
    ASSERT_TRUE(sim.command("connect aa:bb:cc:dd:ee:05 1"));
    ASSERT_TRUE(next(KORA_BLE_GAP_CONNECTED, &e));
    EXPECT_EQ(e.a, (uint32_t)KORA_BLE_ROLE_CENTRAL);
    ASSERT_TRUE(sim.command("event 08 01 1302 01")); // closed: reason 0x0213, connection 1
    ASSERT_TRUE(next(KORA_BLE_GAP_DISCONNECTED, &e));
    EXPECT_EQ(e.a, 0x0213u);
    EXPECT_EQ(e.bytes, std::vector<uint8_t>({(uint8_t)KORA_BLE_ROLE_CENTRAL}));

    ASSERT_TRUE(sim.command("connect aa:bb:cc:dd:ee:06 0"));
    ASSERT_TRUE(next(KORA_BLE_GAP_CONNECTED, &e));
    EXPECT_EQ(e.a, (uint32_t)KORA_BLE_ROLE_PERIPHERAL);
    EXPECT_EQ(cmd_host_is_slave_mode(), 1);
    ASSERT_TRUE(sim.command("event 08 01 1302 01"));
    ASSERT_TRUE(next(KORA_BLE_GAP_DISCONNECTED, &e));
    EXPECT_EQ(e.bytes, std::vector<uint8_t>({(uint8_t)KORA_BLE_ROLE_PERIPHERAL}));
    EXPECT_EQ(cmd_host_is_slave_mode(), 0);
    // No central link is left: a restarted NCP reports no close of 0xFFFE.
    ASSERT_TRUE(sim.command("boot"));
    ASSERT_TRUE(fx::wait_for([] { return log_count("Reset ncp") == 0 && cmd_host_state_is_get_cmd() == 1 &&
                                          log_count("prov_initialized_id-keys") == 2; }, 20000));
    std::lock_guard<std::mutex> g(s_port_mu);
    for (auto &p : s_port) {
        EXPECT_NE(p.conn, 0xFFFE);
    }
    s_port.clear();
}

// ---- BGAPI steps on the simulator, the test playing the host side's action machine ----

class StepsOnSim : public ::testing::Test {
protected:
    fx::TempRoot root{false};
    BleSimProcess sim;
    bgapi_step step{};
    bgapi_step_arg arg{};
    // Events that came while a step ran, turned into the data hub's responses.
    std::vector<std::pair<uint32_t, void *>> rsps;

    void SetUp() override
    {
        ASSERT_EQ(fx::sh("mkdir -p " + root.at("/dev")), 0);
        bglib_reset();
        ASSERT_TRUE(sim.start(root.at("/dev/ttyS2")));
        ASSERT_EQ(mesh_gw_link_init("/dev/ttyS2"), 0);
        mesh_gw_link_bglib_hooks();
        // The timer module runs for the process, as the core's start leaves it (1: already running).
        mesh_gw_timer_init();
        while (mesh_gw_timer_evt_take() != MESH_GW_TIMER_NONE) {
        }
        mesh_gw_nodes_reset();
        mesh_dt_heard_purge();
        mesh_evt_reassembly_reset();
        bgapi_scan_ref_reset();
    }
    void TearDown() override
    {
        bgapi_step_timer_release(&step);
        for (auto &r : rsps)
            if (r.first == MESH_RSP_VENDOR_MSG || r.first == MESH_RSP_GENERIC_STATUS ||
                r.first == MESH_RSP_GENERIC_REQUEST)
                mesh_gw_free(r.second);
        mesh_evt_reassembly_reset();
        mesh_gw_uart_rx_stop();
        bglib_reset();
        mesh_gw_nodes_reset();
        sim.stop();
    }
    int pass(const bglib_msg *evt, int32_t fired, bgapi_step_fn start, bgapi_step_fn send, bgapi_step_fn wait,
             uint32_t delay, uint32_t timeout)
    {
        if (step.state == _B_BGAPI_START)
            bgapi_step_init(start, send, wait, delay, timeout, &arg, fired, evt, &step);
        step.evt = evt;
        step.fired_timer_id = fired;
        return bgapi_step_run(&step);
    }
    // Runs one step with every event of the line and every expiry of its timer until it is done,
    // gives up or faults (or 20 s pass); other events go to the hub's translation.
    int drive(bgapi_step_fn start, bgapi_step_fn send, bgapi_step_fn wait, uint32_t delay, uint32_t timeout)
    {
        step = bgapi_step{};
        int rc = pass(nullptr, -1, start, send, wait, delay, timeout);
        uint64_t end = real_ms() + 20000;
        while (rc == 0 && step.state != _B_BGAPI_DONE && real_ms() < end) {
            if (step.state == _B_BGAPI_START || step.state == _B_BGAPI_END || step.state == _B_BGAPI_RETRY) {
                rc = pass(nullptr, -1, start, send, wait, delay, timeout);
                continue;
            }
            mesh_gw_timer_wake(); // the gateway clock runs faster than the timer thread sleeps
            for (int32_t h; rc == 0 && (h = mesh_gw_timer_evt_take()) != MESH_GW_TIMER_NONE;)
                rc = pass(nullptr, h, start, send, wait, delay, timeout);
            if (const bglib_msg *e = rc == 0 ? bglib_event_wait(2) : nullptr) {
                bglib_msg copy = *e;
                hub(&copy);
                rc = pass(&copy, -1, start, send, wait, delay, timeout);
            }
        }
        return rc;
    }
    void hub(const bglib_msg *e)
    {
        void *rec = nullptr;
        uint32_t id = mesh_evt_to_hub_rsp(e, &rec);
        if (id != MESH_RSP_NONE)
            rsps.push_back({id, rec});
    }
    // Events for the hub only, for ms of real time.
    void listen(int ms)
    {
        uint64_t end = real_ms() + (uint64_t)ms;
        while (real_ms() < end)
            if (const bglib_msg *e = bglib_event_wait(5)) {
                bglib_msg copy = *e;
                hub(&copy);
            }
    }
    bool sim_has(const std::string &text) { return sim_logs(sim, text, 2000); }
    // Events of class/id ("27 19") the simulator sent.
    int sim_events(const std::string &key)
    {
        int n = 0;
        for (auto &l : sim.log())
            n += l.rfind("tx A0 ", 0) == 0 && l.size() >= 14 && l.substr(9, 5) == key;
        return n;
    }
    template <class F> static std::string stdout_of(F f)
    {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(StepsOnSim, ElevenFailedAttemptsThenTheStepGivesUp)
{
    bgapi_node_in in{0, 0x0010};
    arg = {&in, nullptr};
    ASSERT_TRUE(sim.command("fault result 0x0181 20 27 2D"));
    std::string out = stdout_of([&] {
        EXPECT_EQ(drive(nullptr, bgapi_send_node_reset, bgapi_wait_reset_status, 500, 10000), 1);
    });
    EXPECT_EQ(step.state, (uint32_t)_B_BGAPI_RETRY);
    EXPECT_EQ(step.timer_id, MESH_GW_TIMER_NONE);
    int sent = 0;
    for (auto &r : sim.received())
        sent += pair_of(r) == "27/2D";
    EXPECT_EQ(sent, 11);
    EXPECT_NE(out.find("BGAPI failure, max retries reached\r\n"), std::string::npos);
    EXPECT_NE(out.find("reset node call failed with result 0x181\r\n"), std::string::npos);
}

TEST_F(StepsOnSim, AStatusForAnotherHandleWaitsForTheTimeout)
{
    ASSERT_TRUE(sim.command("mesh node 0010"));
    ASSERT_TRUE(sim.command("mesh skew 1"));
    bgapi_appkey_in in{0, 0x0010, 0};
    arg = {&in, nullptr};
    uint64_t t0 = uni_time_get_uptime_ms();
    std::string out = stdout_of([&] {
        EXPECT_EQ(drive(nullptr, bgapi_send_appkey_add, bgapi_wait_appkey_status, 500, 10000), 0);
    });
    EXPECT_EQ(step.state, (uint32_t)_B_BGAPI_DONE);
    EXPECT_EQ(step.retry, 1);
    EXPECT_GE(uni_time_get_uptime_ms() - t0, 10500u); // the first attempt waited out its time-out
    EXPECT_NE(out.find("operation timeout!, will retry\r\n"), std::string::npos);
    EXPECT_TRUE(mesh_dt_heard_check(0x0010));
}

TEST_F(StepsOnSim, SubscriptionListSplitFivePlusOne)
{
    ASSERT_TRUE(sim.command("mesh node 0010"));
    for (uint16_t g : {0xC000, 0xC002, 0xC004}) {
        bgapi_model_in in{0, 0x0010, 0x0010, 0xFFFF, 0x1000, g, 0};
        arg = {&in, nullptr};
        stdout_of([&] { EXPECT_EQ(drive(nullptr, bgapi_send_model_sub_add, bgapi_wait_sub_status, 500, 10000), 0); });
        EXPECT_EQ(step.state, (uint32_t)_B_BGAPI_DONE);
    }
    ASSERT_TRUE(sim.command("mesh piece 5"));
    bgapi_model_in in{0, 0x0010, 0x0010, 0xFFFF, 0x1000, 0, 0};
    bgapi_sub_list_out got{};
    arg = {&in, &got};
    stdout_of([&] { EXPECT_EQ(drive(nullptr, bgapi_send_sub_list_get, bgapi_wait_sub_list, 50, 5000), 0); });
    EXPECT_EQ(step.state, (uint32_t)_B_BGAPI_DONE);
    ASSERT_EQ(got.count, 3);
    EXPECT_EQ(got.addrs[0], 0xC000);
    EXPECT_EQ(got.addrs[1], 0xC002);
    EXPECT_EQ(got.addrs[2], 0xC004);
    EXPECT_EQ(sim_events("27 0C"), 2);
}

TEST_F(StepsOnSim, CompositionInTwoEventsIsOnePage)
{
    ASSERT_TRUE(sim.command("mesh node 0010"));
    // Page 0 of a one-element light: company 0x07D0, product 1, version 2, SIG models 0x0000,
    // 0x0002, 0x1000 and the vendor model 0x07D0/0x0004; 24 bytes in events of 13 and 11.
    ASSERT_TRUE(sim.command("mesh dcd D007 0100 0200 0800 0300 0000 03 01 0000 0200 0010 D007 0400"));
    ASSERT_TRUE(sim.command("mesh piece 13"));
    static mesh_node_rec node;
    node = mesh_node_rec{};
    bgapi_node_in in{0, 0x0010};
    arg = {&in, nullptr};
    // The request's input is the node's address; the wait's the node record, as the add-device
    // action hands them over.
    stdout_of([&] {
        step = bgapi_step{};
        bgapi_step_arg req{&in, nullptr}, rec{&node, nullptr};
        arg = req;
        int rc = pass(nullptr, -1, nullptr, bgapi_send_dcd_get, bgapi_wait_dcd, 500, 5000);
        uint64_t end = real_ms() + 20000;
        while (rc == 0 && step.state != _B_BGAPI_DONE && real_ms() < end) {
            mesh_gw_timer_wake();
            for (int32_t h; (h = mesh_gw_timer_evt_take()) != MESH_GW_TIMER_NONE;)
                rc = pass(nullptr, h, nullptr, bgapi_send_dcd_get, bgapi_wait_dcd, 500, 5000);
            if (step.state == _B_BGAPI_WAIT)
                arg = rec;
            if (step.state == _B_BGAPI_END)
                rc = pass(nullptr, -1, nullptr, bgapi_send_dcd_get, bgapi_wait_dcd, 500, 5000);
            else if (const bglib_msg *e = bglib_event_wait(2)) {
                bglib_msg copy = *e;
                rc = pass(&copy, -1, nullptr, bgapi_send_dcd_get, bgapi_wait_dcd, 500, 5000);
            }
        }
        EXPECT_EQ(rc, 0);
    });
    EXPECT_EQ(step.state, (uint32_t)_B_BGAPI_DONE);
    EXPECT_EQ(sim_events("27 19"), 2);
    EXPECT_EQ(node.company_id, 0x07D0);
    EXPECT_EQ(node.product_id, 1);
    ASSERT_EQ(node.elem_count, 1);
    EXPECT_EQ(node.elem[0].sig_count, 3);
    EXPECT_EQ(node.elem[0].sig_ids[2], 0x1000);
    ASSERT_EQ(node.elem[0].vnd_count, 1);
    EXPECT_EQ(node.elem[0].vnd[0].model_id, 0x0004);
}

TEST_F(StepsOnSim, AVendorMessageInThreePiecesIsOneResponse)
{
    ASSERT_TRUE(sim.command("mesh piece 16"));
    std::string hex;
    for (int i = 0; i < 37; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02X", 0x40 + i);
        hex += b;
    }
    // From the node's second element (node 0x0020, element index 1).
    ASSERT_TRUE(sim.command("mesh vendor 0020 C5 " + hex + " 1"));
    listen(300);
    ASSERT_EQ(rsps.size(), 1u);
    EXPECT_EQ(rsps[0].first, (uint32_t)MESH_RSP_VENDOR_MSG);
    const mesh_vendor_msg *m = (const mesh_vendor_msg *)rsps[0].second;
    EXPECT_EQ(m->len, 37);
    EXPECT_EQ(m->payload[0], 0x40);
    EXPECT_EQ(m->payload[36], 0x40 + 36);
    EXPECT_EQ(m->addr, 0x0021);
    EXPECT_EQ(m->index, 1);
    EXPECT_EQ(m->opcode, 0xC5);
    EXPECT_EQ(mesh_evt_reassembly_count(), 0u);
    EXPECT_TRUE(mesh_dt_heard_check(0x0020));
}

// The gateway node's own operations and the provisioner's: each row one step on the simulator and
// the simulator's note of what it did.
TEST_F(StepsOnSim, OperationsOfTheGatewayNodeAndTheProvisioner)
{
    static mesh_node_rec node;
    node = mesh_node_rec{};
    node.addr = 0x0030;
    node.elem_count = 1;
    node.uuid_len = 16;
    for (int i = 0; i < 16; i++) {
        node.uuid[i] = (uint8_t)(0x60 + i);
        node.dev_key[i] = (uint8_t)(0xD0 + i);
    }
    bgapi_key_refresh_in kr{};
    kr.netkey_index = 0;
    kr.appkey_count = 2;
    kr.appkeys[0] = 0;
    kr.appkeys[1] = 1;
    bgapi_model_pub_in pub{0, 0x2001, 0x2001, 0xFFFF, 0x1001, 0xC000, 0, 0, 5, 0x0200, 2, 50};
    bgapi_local_cfg_in cfg{};
    cfg.state_id = 0x8009;
    cfg.len = 1;
    cfg.value[0] = 1;
    bgapi_local_cfg_in read{}, read_out{};
    read.state_id = 0x8009;
    uint8_t on = 1, off = 0;
    bgapi_coex_in coex{0x0000000F, 0x00000003};
    const uint8_t user[] = {1, 0xA0};
    uint8_t user_out[17] = {0};
    struct Row {
        const char *name;
        bgapi_step_fn send, wait;
        void *in, *out;
        uint32_t timeout;
        const char *sim_note;
    } rows[] = {
        {"ddb add", bgapi_send_ddb_add, nullptr, &node, nullptr, 0, "mesh ddb add 0030"},
        {"key refresh", bgapi_send_key_refresh_start, bgapi_wait_key_refresh, &kr, nullptr, 100000,
         "mesh key refresh 0 appkeys 2 0 1"},
        {"local pub", bgapi_send_local_pub_set, nullptr, &pub, nullptr, 0,
         "mesh local pub FFFF/1001 to C000 key 0 ttl 5 period 0 retrans 2 cred 0"},
        {"local cfg", bgapi_send_local_config_set, nullptr, &cfg, nullptr, 0, "mesh local config 8009 net 0 01"},
        {"local cfg get", bgapi_send_local_config_get, nullptr, &read, &read_out, 0, "rx 20 04 22 19"},
        {"iv on", bgapi_send_iv_update_set, nullptr, &on, nullptr, 0, "mesh iv update 1"},
        {"iv off", bgapi_send_iv_update_set, nullptr, &off, nullptr, 0, "mesh iv update 0"},
        {"coex", bgapi_send_coex_options, nullptr, &coex, nullptr, 0, "mesh coex 0000000F 00000003"},
        {"user", bgapi_send_user_message, nullptr, (void *)user, user_out, 0, "rx 20 02 FF 00 01 A0"},
    };
    mesh_ncp_net_state_get()->iv_index = 0;
    std::string out = stdout_of([&] {
        for (auto &r : rows) {
            arg = {r.in, r.out};
            EXPECT_EQ(drive(nullptr, r.send, r.wait, 50, r.timeout), 0) << r.name;
            EXPECT_EQ(step.state, (uint32_t)_B_BGAPI_DONE) << r.name;
            EXPECT_TRUE(sim_has(r.sim_note)) << r.name;
        }
        // The device database gives the node back by its UUID.
        static mesh_node_rec back;
        back = mesh_node_rec{};
        back.uuid_len = 16;
        memcpy(back.uuid, node.uuid, 16);
        arg = {&back, nullptr};
        EXPECT_EQ(drive(nullptr, bgapi_send_ddb_get, nullptr, 500, 0), 0);
        EXPECT_EQ(back.addr, 0x0030);
        EXPECT_EQ(memcmp(back.dev_key, node.dev_key, 16), 0);
    });
    EXPECT_EQ(read.len, 1);
    EXPECT_EQ(read_out.value[0], 1);
    EXPECT_EQ(mesh_ncp_net_state_get()->iv_index, 0x11u); // the update moved the IV index on
    EXPECT_EQ(user_out[0], 4);                             // the version answer: A0 and three numbers
    EXPECT_EQ(user_out[1], 0xA0);
    // The device key went to the NCP and came back, and never to the log.
    EXPECT_EQ(out.find("D0 D1"), std::string::npos);
    EXPECT_EQ(out.find("d0d1"), std::string::npos);
    EXPECT_EQ(out.find("D0D1"), std::string::npos);
}


// The host-side command stage on the simulator: the hub's messages in, responses out.
class StageOnSim : public StepsOnSim {
protected:
    struct Rsp {
        uint32_t id, seq;
        std::vector<uint8_t> data;
    };
    uint16_t cmd_q = 0, rsp_q = 0;
    std::vector<Rsp> got;

    void SetUp() override
    {
        StepsOnSim::SetUp();
        ASSERT_EQ(mesh_gw_mq_create(20, sizeof(hub_ncp_msg), &cmd_q), 1);
        ASSERT_EQ(mesh_gw_mq_create(20, sizeof(hub_ncp_msg), &rsp_q), 1);
        mesh_ncp_stage_init(cmd_q, rsp_q);
        mesh_ncp_net_state_get()->addr = 0x2001;
        ASSERT_EQ(fx::sh("mkdir -p " + root.at("/mesh")), 0);
        mesh_gw_files_dir_set(root.at("/mesh").c_str());
        open_table();
    }
    static void open_table() { ASSERT_EQ(mesh_dt_open(), 0); }
    void TearDown() override
    {
        collect();
        mesh_ncp_stage_power_up_auto(0);
        mesh_ncp_iv_reset();
        mesh_ncp_stage_init(0xFFFF, 0xFFFF);
        mesh_ncp_scan_reset();
        mesh_gw_mq_destroy(cmd_q);
        mesh_gw_mq_destroy(rsp_q);
        StepsOnSim::TearDown();
        mesh_gw_files_dir_set(nullptr);
    }
    void post(uint32_t cmd, void *param, uint32_t seq)
    {
        hub_ncp_msg m = {param, cmd, seq};
        ASSERT_EQ(mesh_gw_mq_send(cmd_q, &m), 1);
    }
    // Size of a response's record as the hub reads it; the stage's results and the scan list are
    // the hub's to free, so are the event records of the translation that it says so of.
    static size_t size_of(uint32_t id, bool *owned)
    {
        *owned = true;
        if (id == MESH_RSP_SCAN_LIST)
            return MESH_SCAN_LIST_SIZE;
        if (id == MESH_RSP_DFU_STARTED || id == MESH_RSP_DFU_END)
            return 1;
        if (id == MESH_RSP_DFU_PROGRESS)
            return 4;
        if (id == MESH_RSP_POWER_UP)
            return sizeof(mesh_ncp_power_up_rsp);
        if (id == 0x65)
            return 1;
        if (id == MESH_RSP_NWK_UPDATE)
            return sizeof(mesh_nwk_info);
        for (const mesh_ncp_cmd_row *r = mesh_ncp_cmd_table; r->action; r++)
            if (r->rsp_id == id)
                return r->result_size;
        *owned = id == MESH_RSP_VENDOR_MSG || id == MESH_RSP_GENERIC_STATUS || id == MESH_RSP_GENERIC_REQUEST;
        return 0;
    }
    void collect()
    {
        hub_ncp_msg m;
        while (mesh_gw_mq_get(rsp_q, &m, 0)) {
            bool owned = false;
            size_t n = size_of(m.cmd_id, &owned);
            Rsp r{m.cmd_id, m.seq, {}};
            if (m.param && n)
                r.data.assign((uint8_t *)m.param, (uint8_t *)m.param + n);
            if (owned)
                mesh_gw_free(m.param);
            got.push_back(r);
        }
    }
    // Runs the stage with the line's events and the core timers until done() or ms of real time.
    bool pump(const std::function<bool()> &done, int ms = 10000)
    {
        uint64_t end = real_ms() + (uint64_t)ms;
        while (real_ms() < end) {
            mesh_gw_timer_wake();
            const bglib_msg *e = bglib_event_wait(2);
            bglib_msg copy;
            if (e)
                copy = *e;
            mesh_ncp_stage_poll(e ? &copy : nullptr, 1);
            collect();
            if (done())
                return true;
        }
        return done();
    }
    const Rsp *rsp_of(uint32_t id, uint32_t seq) const
    {
        for (auto &r : got)
            if (r.id == id && r.seq == seq)
                return &r;
        return nullptr;
    }
    // The response of one command: posted, pumped until it comes.
    Rsp run_cmd(uint32_t cmd, void *param, uint32_t seq, uint32_t rsp_id)
    {
        post(cmd, param, seq);
        EXPECT_TRUE(pump([&] { return rsp_of(rsp_id, seq) != nullptr; })) << "cmd " << cmd;
        const Rsp *r = rsp_of(rsp_id, seq);
        return r ? *r : Rsp{0, 0, {}};
    }
    size_t sent_count() const { return sim.received().size(); }
};

TEST(NcpCmdTable, RowsByCommandId)
{
    struct Row {
        uint32_t cmd, priv, result, rsp;
    } rows[] = {
        {0, 0, 12, 0x30}, {1, 0, 1, 0x31}, {2, 0, 1, 0x32},  {3, 0, 1, 0x34},  {4, 0, 1, 0x35},  {5, 0, 1, 0x36},  {6, 0, 1, 0x37},
        {7, 0, 1, 0x38},  {8, 0, 1, 0x39},  {9, 0, 1, 0x3A},  {10, 0, 1, 0x3B},
        {11, (uint32_t)sizeof(mesh_ncp_add_area), (uint32_t)MESH_NCP_ADD_RESULT_SIZE, 0x3C}, {12, 0, 1, 0x40},
        {13, 0, 1, 0x41}, {14, 0, 1, 0x42}, {15, 0, 1, 0x43}, {16, 0, 1, 0x44}, {17, 0, 1, 0x45},
        {18, 0, 6, 0x46}, {19, 0, 1, 0x47}, {20, 0, 1, 0x48}, {21, 0, 1, 0x49}, {24, 0, 1, 0x4D},
        {25, 0, 2, 0x4E}, {22, 0, 1, 0x4B}, {23, 0, 2, 0x4C}, {26, 0, 2, 0x4F}, {27, 24, 1, 0x50}, {28, 0, 1, 0x51},
        {29, 0, 1, 0x52}, {30, 0, 1, 0x53}, {34, 0, 1, 0x55}, {35, 0, 18, 0x56}, {37, 0, 1, 0x5D},
        {38, 0, 1, 0x5E}, {39, 0, 1, 0x5F}, {40, 0, 1, 0x60}, {43, 0, 0, 0x54}, {44, 0, 1, 0x67},
        {41, 0, 20, 0x62}, {32, 0, 1, 0x58}, {33, 0, 1, 0x59}, {45, 0, 7, 0x63},
    };
    size_t i = 0;
    for (const mesh_ncp_cmd_row *r = mesh_ncp_cmd_table; r->action; r++, i++) {
        ASSERT_LT(i, sizeof rows / sizeof rows[0]);
        EXPECT_EQ(r->cmd_id, rows[i].cmd) << i;
        EXPECT_EQ(r->priv_size, rows[i].priv) << i;
        EXPECT_EQ(r->result_size, rows[i].result) << i;
        EXPECT_EQ(r->rsp_id, rows[i].rsp) << i;
        EXPECT_EQ(mesh_ncp_cmd_row_find(r->cmd_id), r);
    }
    EXPECT_EQ(i, sizeof rows / sizeof rows[0]);
    for (uint32_t none : {31u, 36u, 42u, 46u}) {
        EXPECT_EQ(mesh_ncp_cmd_row_find(none), nullptr) << none;
    }
}

TEST_F(StageOnSim, TtlOfTheGatewayIsItsLocalConfigurationAndNeedsNoAnswer)
{
    static bgapi_node_value_in in{0, 0x2001, 5, 0, 0};
    Rsp r = run_cmd(32, &in, 7, 0x58);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0], 1);
    EXPECT_TRUE(sim_has("local config 800C net 0 05"));
    EXPECT_FALSE(mesh_ncp_stage_busy());
    // The gateway's secure network beacon likewise.
    static bgapi_node_value_in beacon{0, 0x2001, 1, 0, 0};
    r = run_cmd(33, &beacon, 8, 0x59);
    EXPECT_EQ(r.data, std::vector<uint8_t>{1});
    EXPECT_TRUE(sim_has("local config 8009 net 0 01"));
}

TEST_F(StageOnSim, NopAndPrintLevelAndACommandWithoutRow)
{
    Rsp r = run_cmd(43, nullptr, 3, 0x54);
    EXPECT_TRUE(r.data.empty());
    uint8_t mask = 7;
    r = run_cmd(44, &mask, 4, 0x67);
    EXPECT_EQ(r.data, std::vector<uint8_t>{1});
    std::string out = stdout_of([&] {
        post(31, nullptr, 5);
        post(43, nullptr, 6);
        EXPECT_TRUE(pump([&] { return rsp_of(0x54, 6) != nullptr; }));
    });
    EXPECT_NE(out.find("ncp cmd 31 has no action"), std::string::npos);
    for (auto &g : got)
        EXPECT_NE(g.seq, 5u); // no answer to a command without a row
    // The BGAPI enable of the chains has no row either, but is answered at once.
    EXPECT_EQ(run_cmd(42, nullptr, 7, 0x65).data, std::vector<uint8_t>{1});
}

TEST_F(StageOnSim, ScanListGathersNewBeaconsAndIsPostedEveryPeriod)
{
    char uuid[40];
    for (int i = 0; i < 21; i++) {
        snprintf(uuid, sizeof uuid, "00112233445566778899aabbccdd%04x", i);
        ASSERT_TRUE(sim.command(std::string("mesh device ") + uuid + " 11:22:33:44:55:" + (i < 10 ? "0" : "") +
                                std::to_string(i)));
    }
    uint8_t period = 60; // 3 s of real time
    Rsp r = run_cmd(2, &period, 11, 0x32);
    EXPECT_EQ(r.data, std::vector<uint8_t>{1});
    ASSERT_NE(mesh_ncp_scan_list(), nullptr);
    ASSERT_NE(mesh_ncp_scan_timer(), MESH_GW_TIMER_NONE);
    std::string out = stdout_of([&] {
        for (int i = 0; i < 21; i++) {
            snprintf(uuid, sizeof uuid, "00112233445566778899aabbccdd%04x", i);
            ASSERT_TRUE(sim.command(std::string("mesh beacon ") + uuid));
            if (i == 3) { // the same device again
                ASSERT_TRUE(sim.command(std::string("mesh beacon ") + uuid));
            }
        }
        EXPECT_TRUE(pump([&] { return mesh_ncp_scan_list()->count == 20; }, 5000));
        pump([] { return false; }, 100);
    });
    EXPECT_EQ(mesh_ncp_scan_list()->count, 20);
    EXPECT_EQ(rsp_of(0x33, 0), nullptr); // all within one period
    size_t full = 0;
    for (size_t at = 0; (at = out.find("scan list full!", at)) != std::string::npos; at++)
        full++;
    EXPECT_EQ(full, 1u);
    // The period's report: the list as it stood, then empty for the next period.
    ASSERT_TRUE(pump([&] { return rsp_of(0x33, 0) != nullptr; }, 10000));
    const Rsp *list = rsp_of(0x33, 0);
    ASSERT_EQ(list->data.size(), (size_t)MESH_SCAN_LIST_SIZE);
    EXPECT_EQ(list->data[0], 20);
    const uint8_t *rec = list->data.data() + 1;
    const size_t len_at = offsetof(mesh_unprov_beacon_rec, uuid_len), uuid_at = offsetof(mesh_unprov_beacon_rec, uuid);
    EXPECT_EQ(rec[len_at], 16);
    EXPECT_EQ(rec[uuid_at], 0x00); // the first device's UUID, its first and last bytes
    EXPECT_EQ(rec[uuid_at + 15], 0x00);
    EXPECT_EQ(rec[32 + uuid_at + 15], 0x01); // the second's
    EXPECT_EQ(rec[19 * 32 + uuid_at + 15], 19); // the twentieth device; the fourth's repeat took no entry
    EXPECT_EQ(mesh_ncp_scan_list()->count, 0);
    got.clear();
    ASSERT_TRUE(pump([&] { return rsp_of(0x33, 0) != nullptr; }, 10000));
    EXPECT_EQ(rsp_of(0x33, 0)->data[0], 0);
    r = run_cmd(3, nullptr, 12, 0x34);
    EXPECT_EQ(r.data, std::vector<uint8_t>{1});
    EXPECT_EQ(mesh_ncp_scan_list(), nullptr);
    EXPECT_EQ(mesh_ncp_scan_timer(), MESH_GW_TIMER_NONE);
    EXPECT_TRUE(sim_has("scan stop"));
}

TEST_F(StageOnSim, OnlineStatusFriendAndRelayOfNodes)
{
    static mesh_node_rec node;
    node = mesh_node_rec{};
    node.addr = 0x0040;
    node.elem_count = 1;
    node.uuid_len = 16;
    ASSERT_TRUE(mesh_dt_node_add(&node));
    ASSERT_TRUE(sim.command("mesh node 0040"));
    // Heard lately: online without a command.
    mesh_dt_heard_mark(0x0040);
    size_t before = sent_count();
    static bgapi_node_in probe{0, 0x0040};
    Rsp r = run_cmd(26, &probe, 21, 0x4F);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(sent_count(), before);
    // Not heard: its relay state is asked for; an answer means online.
    mesh_gw_nodes_reset();
    mesh_dt_heard_purge();
    open_table();
    ASSERT_TRUE(mesh_dt_node_add(&node));
    r = run_cmd(26, &probe, 22, 0x4F);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 1}));
    EXPECT_TRUE(sim_has("config 13 to 0040"));
    // Relay set, then read back; friend set and read back.
    static bgapi_node_value_in relay{0, 0x0040, 1, 2, 20};
    EXPECT_EQ(run_cmd(24, &relay, 23, 0x4D).data, std::vector<uint8_t>{1});
    static uint16_t target = 0x0040;
    EXPECT_EQ(run_cmd(25, &target, 24, 0x4E).data, (std::vector<uint8_t>{1, 1}));
    static mesh_ncp_friend_in fr{0x0040, 1};
    EXPECT_EQ(run_cmd(22, &fr, 25, 0x4B).data, std::vector<uint8_t>{1});
    EXPECT_EQ(run_cmd(23, &target, 26, 0x4C).data, (std::vector<uint8_t>{1, 1}));
    // The gateway's own friend state is its local configuration.
    static mesh_ncp_friend_in own{0x2001, 0};
    EXPECT_EQ(run_cmd(22, &own, 27, 0x4B).data, std::vector<uint8_t>{1});
    EXPECT_TRUE(sim_has("local config 800F net 0 00"));
    // A node the table does not hold: status 0 at once, nothing sent.
    static uint16_t stranger = 0x0050;
    before = sent_count();
    std::string out = stdout_of([&] {
        EXPECT_EQ(run_cmd(23, &stranger, 28, 0x4C).data, (std::vector<uint8_t>{0, 0}));
        EXPECT_EQ(run_cmd(25, &stranger, 29, 0x4E).data, (std::vector<uint8_t>{0, 0}));
    });
    EXPECT_NE(out.find("device not found!"), std::string::npos);
    EXPECT_EQ(sent_count(), before);
}

TEST_F(StageOnSim, PublishByModelKindAndUnsolicitedResponses)
{
    static const uint8_t onoff[] = {1};
    static bgapi_generic_in client{0x1001, 0, 0xC000, 0, 1, 0, 0, 0, 0, 0, 1, onoff};
    EXPECT_EQ(run_cmd(19, &client, 31, 0x47).data, std::vector<uint8_t>{1});
    EXPECT_TRUE(sim_has("generic client publish 1001"));
    static bgapi_generic_in server{0x1300, 0, 0xC000, 0, 1, 0, 0, 0, 0, 0, 1, onoff};
    EXPECT_EQ(run_cmd(19, &server, 33, 0x47).data, std::vector<uint8_t>{1});
    EXPECT_TRUE(sim_has("generic server publish 1300"));
    // A vendor model is not published this way: status 0, no command.
    size_t before = sent_count();
    static bgapi_generic_in vendor{0x07D0, 0, 0xC000, 0, 1, 0, 0, 0, 0, 0, 1, onoff};
    EXPECT_EQ(run_cmd(19, &vendor, 32, 0x47).data, std::vector<uint8_t>{0});
    EXPECT_EQ(sent_count(), before);
    // A device's vendor message comes up unasked, with sequence word 0.
    ASSERT_TRUE(sim.command("mesh vendor 0040 11 0a0b0c"));
    EXPECT_TRUE(pump([&] { return rsp_of(MESH_RSP_VENDOR_MSG, 0) != nullptr; }, 5000));
}

TEST_F(StageOnSim, AddressAndUserMessageResults)
{
    Rsp r = run_cmd(45, nullptr, 41, 0x63);
    ASSERT_EQ(r.data.size(), 7u);
    EXPECT_EQ(r.data[0], 1);
    static const uint8_t user[] = {1, 0xA0};
    r = run_cmd(35, (void *)user, 42, 0x56);
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[0], 1);
    EXPECT_EQ(r.data[1], 4); // the kit's version answer: A0 and three numbers
    EXPECT_EQ(r.data[2], 0xA0);
    static mesh_node_rec rec;
    rec = mesh_node_rec{};
    rec.uuid_len = 16;
    memset(rec.uuid, 0x61, 16);
    rec.addr = 0x0060;
    EXPECT_EQ(run_cmd(28, &rec, 43, 0x51).data, std::vector<uint8_t>{1});
    EXPECT_TRUE(sim_has("mesh ddb add 0060"));
    EXPECT_EQ(run_cmd(30, &rec, 44, 0x53).data, std::vector<uint8_t>{1});
}


TEST_F(StageOnSim, GatewayStartErasesBootsAndStartsTheProvisioner)
{
    // Without an input: the defaults, key record 0 the default record.
    std::string out = stdout_of([&] {
        Rsp r = run_cmd(0, nullptr, 51, 0x30);
        ASSERT_EQ(r.data.size(), sizeof(mesh_nwk_info));
        mesh_nwk_info info;
        memcpy(&info, r.data.data(), sizeof info);
        EXPECT_EQ(info.addr, 0x2001);
        EXPECT_EQ(info.initialised, 1);
        EXPECT_EQ(info.netkey_index, mesh_ncp_key_rec_get(0)->slot);
    });
    EXPECT_TRUE(sim_has("ps erase all"));
    EXPECT_TRUE(sim_has("create network"));
    EXPECT_EQ(mesh_ncp_net_state_get()->addr, 0x2001);
    EXPECT_EQ(mesh_ncp_net_state_get()->key_rec_count, 1);
    EXPECT_EQ(mesh_ncp_key_rec_get(1)->slot, 0xFFFF);
    // Address 0xFFFF is the default; the given key is kept and never shown (the IV index is the
    // one the provisioner reports).
    static mesh_gw_init_rec in{0x12, 0xFFFF, 16, {0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
                                                   0xB0, 0xB1, 0xB2, 0xB3, 0xB4}};
    out = stdout_of([&] {
        Rsp r = run_cmd(0, &in, 52, 0x30);
        ASSERT_EQ(r.data.size(), sizeof(mesh_nwk_info));
        EXPECT_EQ(r.data[8], 1);
        EXPECT_EQ(r.data[4] | r.data[5] << 8, 0x2001);
    });
    EXPECT_EQ(mesh_ncp_key_rec_get(0)->len, 16);
    EXPECT_EQ(mesh_ncp_key_rec_get(0)->key[0], 0xA5);
    EXPECT_EQ(out.find("A5 A6"), std::string::npos);
    EXPECT_EQ(out.find("a5a6"), std::string::npos);
}

TEST_F(StageOnSim, ResetNodeResetsThenDeletesTheDatabaseEntry)
{
    static mesh_node_rec node;
    node = mesh_node_rec{};
    node.addr = 0x0040;
    node.elem_count = 1;
    node.uuid_len = 16;
    for (int i = 0; i < 16; i++)
        node.uuid[i] = (uint8_t)(0x70 + i);
    ASSERT_TRUE(mesh_dt_node_add(&node));
    ASSERT_TRUE(sim.command("mesh node 0040"));
    EXPECT_EQ(run_cmd(28, &node, 60, 0x51).data, std::vector<uint8_t>{1}); // into the NCP's database
    static uint16_t addr = 0x0040;
    EXPECT_EQ(run_cmd(27, &addr, 61, 0x50).data, std::vector<uint8_t>{1});
    EXPECT_TRUE(sim_has("reset node 0040"));
    EXPECT_TRUE(sim_has("ddb delete 0040"));
    // A node the table does not hold: status 0 without a command.
    static uint16_t stranger = 0x0050;
    size_t before = sent_count();
    EXPECT_EQ(run_cmd(27, &stranger, 62, 0x50).data, std::vector<uint8_t>{0});
    EXPECT_EQ(sent_count(), before);
}

TEST_F(StageOnSim, PowerUpBootsAndStartsTheProvisionerWithTheDefaultKey)
{
    mesh_ncp_action_ctx c{};
    c.fired_timer_id = MESH_GW_TIMER_NONE;
    int rc = 0;
    uint64_t end = real_ms() + 10000;
    while (rc == 0 && c.state != 1 && real_ms() < end) {
        mesh_gw_timer_wake();
        for (int32_t h; rc == 0 && (h = mesh_gw_timer_evt_take()) != MESH_GW_TIMER_NONE;) {
            c.evt = nullptr;
            c.fired_timer_id = h;
            rc = mesh_ncp_act_power_up(&c);
        }
        const bglib_msg *e = bglib_event_wait(2);
        bglib_msg copy;
        if (e)
            copy = *e;
        c.evt = e ? &copy : nullptr;
        c.fired_timer_id = MESH_GW_TIMER_NONE;
        if (rc == 0)
            rc = mesh_ncp_act_power_up(&c);
    }
    bgapi_step_timer_release(&c.step);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.state, 1u);
    EXPECT_EQ(mesh_ncp_key_rec_get(0)->slot, 0);
    EXPECT_EQ(mesh_ncp_key_rec_get(0)->len, 0);
    EXPECT_EQ(mesh_ncp_key_rec_get(1)->slot, 0xFFFF);
    EXPECT_EQ(mesh_ncp_net_state_get()->key_rec_count, 0);
}


TEST_F(StageOnSim, UpgradeGoesInChunksOf1024WithProgressAndEnd)
{
    struct Case {
        uint32_t size;
        std::vector<uint32_t> progress;
    } cases[] = {{2500, {2500, 1476, 452}}, {600, {600}}};
    uint32_t seq = 70;
    for (auto &k : cases) {
        std::string path = root.at("/img.gbl");
        std::string body(k.size, '\0');
        for (uint32_t i = 0; i < k.size; i++)
            body[i] = (char)(i * 7);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
        static mesh_ncp_dfu_rec rec;
        rec = mesh_ncp_dfu_rec{};
        rec.path = path.c_str();
        rec.size = k.size;
        got.clear();
        post(36, &rec, ++seq);
        ASSERT_TRUE(pump([&] { return rsp_of(MESH_RSP_DFU_END, seq) != nullptr; }, 15000)) << k.size;
        std::vector<uint32_t> progress;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().id, (uint32_t)MESH_RSP_DFU_STARTED);
        for (auto &g : got) {
            EXPECT_EQ(g.seq, seq);
            if (g.id == MESH_RSP_DFU_PROGRESS) {
                uint32_t v = 0;
                ASSERT_EQ(g.data.size(), 4u);
                memcpy(&v, g.data.data(), 4);
                progress.push_back(v);
            }
        }
        EXPECT_EQ(progress, k.progress);
        EXPECT_EQ(rsp_of(MESH_RSP_DFU_END, seq)->data, std::vector<uint8_t>{1});
        EXPECT_EQ(rec.file, nullptr);
        EXPECT_TRUE(sim_has("dfu image " + std::to_string(k.size) + " bytes"));
        EXPECT_FALSE(mesh_ncp_stage_busy());
    }
    // An image that is not there: finished with status 0 at once.
    static mesh_ncp_dfu_rec missing;
    missing = mesh_ncp_dfu_rec{};
    missing.path = "/nonexistent/img.gbl";
    missing.size = 10;
    got.clear();
    post(36, &missing, 90);
    ASSERT_TRUE(pump([&] { return rsp_of(MESH_RSP_DFU_END, 90) != nullptr; }, 5000));
    EXPECT_EQ(rsp_of(MESH_RSP_DFU_END, 90)->data, std::vector<uint8_t>{0});
    EXPECT_EQ(rsp_of(MESH_RSP_DFU_STARTED, 90), nullptr);
}


TEST_F(StageOnSim, ConfigurationGoesLocalForTheGatewayAndToTheClientForANode)
{
    ASSERT_TRUE(sim.command("mesh node 0040"));
    static bgapi_model_in own{0, 0x2001, 0x2001, 0xFFFF, 0x1001, 0xC001, 0};
    static bgapi_model_in node{0, 0x0040, 0x0040, 0xFFFF, 0x1000, 0xC001, 0};
    struct Row {
        uint32_t cmd, rsp;
        bgapi_model_in *in;
        const char *sent; // class/id of the command at the simulator
    } rows[] = {
        {13, 0x41, &own, "22/0C"},
        {13, 0x41, &node, "27/0E"},
        {8, 0x39, &own, "22/0A"},
    };
    uint32_t seq = 100;
    for (auto &r : rows) {
        size_t before = sent_count();
        EXPECT_EQ(run_cmd(r.cmd, r.in, ++seq, r.rsp).data, std::vector<uint8_t>{1}) << r.cmd << " " << r.sent;
        auto rx = sim.received();
        ASSERT_GT(rx.size(), before);
        EXPECT_EQ(pair_of(rx[before]), r.sent) << r.cmd;
    }
}

} // namespace

namespace {

// Runs the stage until the response comes, calling each(stage of the simulator's log) on the way.
const char *k_light_dcd = "mesh dcd D007 0100 0200 0800 0300 0000 03 01 0000 0200 0010 D007 0400";

} // namespace

TEST_F(StageOnSim, RestoreErasesBootsRestoresTheNetworkAndPutsTheNodesBack)
{
    static const bgapi_key netkey = {{0x31, 0x32}, 0, 0};
    static mesh_node_rec nodes[2];
    for (int i = 0; i < 2; i++) {
        nodes[i] = mesh_node_rec{};
        nodes[i].addr = (uint16_t)(0x0050 + 8 * i);
        nodes[i].uuid_len = 16;
        memset(nodes[i].uuid, 0x40 + i, 16);
    }
    static mesh_ncp_restore_rec rec;
    rec = mesh_ncp_restore_rec{};
    rec.prov = bgapi_prov_restore_in{0x2001, 0x33, &netkey, 1, nullptr, 0};
    rec.nodes = nodes;
    rec.node_count = 2;
    ASSERT_TRUE(sim.command("mesh networks 1"));
    std::string out = stdout_of([&] { EXPECT_EQ(run_cmd(1, &rec, 21, 0x31).data, std::vector<uint8_t>{1}); });
    EXPECT_TRUE(sim_has("ps erase all"));
    EXPECT_TRUE(sim_has("initialize network 2001"));
    EXPECT_TRUE(sim_has("add local key 0 0 net 0"));
    EXPECT_TRUE(sim_has("ddb add 0050"));
    EXPECT_TRUE(sim_has("ddb add 0058"));
    // The power-up inside it: the provisioner started again, the key records as the restore left them.
    size_t last_add = out.rfind("class 15 id 18"), reset = out.rfind("uart tx[5]:20 01 01 01 00");
    ASSERT_NE(last_add, std::string::npos);
    ASSERT_NE(reset, std::string::npos);
    EXPECT_GT(reset, last_add);
    EXPECT_GT(out.rfind("uart tx[4]:20 00 15 00"), reset);
    EXPECT_EQ(mesh_ncp_net_state_get()->addr, 0x2001);
    EXPECT_EQ(mesh_ncp_key_rec_get(0)->slot, 0xFFFF);
    EXPECT_FALSE(mesh_ncp_stage_busy());
    // No nodes: from the network straight to the power-up.
    size_t adds = 0;
    for (auto &l : sim.log())
        adds += l.find("ddb add") != std::string::npos;
    rec.node_count = 0;
    out = stdout_of([&] { EXPECT_EQ(run_cmd(1, &rec, 22, 0x31).data, std::vector<uint8_t>{1}); });
    size_t adds_after = 0;
    for (auto &l : sim.log())
        adds_after += l.find("ddb add") != std::string::npos;
    EXPECT_EQ(adds_after, adds);
    EXPECT_EQ(out.find("class 15 id 18"), std::string::npos);
}

TEST_F(StageOnSim, AddDeviceFindsItsBeaconProvisionsAndReadsTheComposition)
{
    const char *uuid = "a1a2a3a4a5a6a7a8a9aaabacadaeaf10";
    ASSERT_TRUE(sim.command(std::string("mesh device ") + uuid + " 11:22:33:44:55:66"));
    ASSERT_TRUE(sim.command(k_light_dcd));
    ASSERT_TRUE(sim.command("mesh device b1b2b3b4b5b6b7b8b9babbbcbdbebf10 11:22:33:44:55:77"));
    static mesh_gw_add_device_blk blk;
    blk = mesh_gw_add_device_blk{};
    blk.uuid_len = 16;
    for (int i = 0; i < 16; i++)
        blk.uuid[i] = (uint8_t)(i == 15 ? 0x10 : 0xA1 + i);
    memcpy(blk.mac, "\x66\x55\x44\x33\x22\x11", 6);
    post(11, &blk, 31);
    bool beaconed = false;
    std::string out = stdout_of([&] {
        EXPECT_TRUE(pump([&] {
            if (!beaconed && mesh_ncp_add_scan_delay() == 60 && sim_logs(sim, "scan start", 0)) {
                beaconed = true;
                // Another device's beacon first: heard, not taken.
                EXPECT_TRUE(sim.command("mesh beacon b1b2b3b4b5b6b7b8b9babbbcbdbebf10"));
                EXPECT_TRUE(sim.command(std::string("mesh beacon ") + uuid));
            }
            return rsp_of(0x3C, 31) != nullptr;
        }, 15000));
    });
    const Rsp *r = rsp_of(0x3C, 31);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->data.size(), MESH_NCP_ADD_RESULT_SIZE);
    EXPECT_EQ(r->data[sizeof(mesh_node_rec)], 1);
    mesh_node_rec node;
    memcpy(&node, r->data.data(), sizeof node);
    EXPECT_EQ(node.addr, 0x0100);
    EXPECT_EQ(node.uuid_len, 16);
    EXPECT_EQ(memcmp(node.uuid, blk.uuid, 16), 0);
    EXPECT_EQ(memcmp(node.bd_addr, blk.mac, 6), 0);
    EXPECT_EQ(node.company_id, 0x07D0);
    EXPECT_EQ(node.elem_count, 1);
    EXPECT_TRUE(sim_has("provision 0100"));
    EXPECT_TRUE(sim_has("scan stop"));
    EXPECT_EQ(out.find("cannot find matched unprovisioned beacon"), std::string::npos);
    EXPECT_NE(out.find("oob_capabilities: 0"), std::string::npos);
    EXPECT_EQ(mesh_ncp_add_scan_delay(), 10);
    // A GATT device whose beacon comes for advertising: after 20 s without a match the stop-scan
    // state fails it.
    blk.bearer = 1;
    beaconed = false;
    post(11, &blk, 32);
    out = stdout_of([&] {
        EXPECT_TRUE(pump([&] {
            if (!beaconed && mesh_ncp_add_scan_delay() == 60) {
                beaconed = true;
                EXPECT_TRUE(sim.command(std::string("mesh beacon ") + uuid));
            }
            return rsp_of(0x3C, 32) != nullptr;
        }, 15000));
    });
    r = rsp_of(0x3C, 32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->data[sizeof(mesh_node_rec)], 0);
    EXPECT_NE(out.find("cannot find matched unprovisioned beacon"), std::string::npos);
    EXPECT_EQ(mesh_ncp_add_scan_delay(), 10);
    EXPECT_FALSE(mesh_ncp_stage_busy());
}

TEST_F(StageOnSim, ASequenceNumberAboveTheLimitRunsAnIvUpdate)
{
    mesh_ncp_iv_arm();
    // Below the limit: checked every 10 s, nothing more.
    ASSERT_TRUE(sim.command("mesh seq 0xFE0000"));
    pump([] { return false; }, 1200);
    EXPECT_EQ(mesh_ncp_iv_state(), 2u);
    EXPECT_FALSE(sim_logs(sim, "iv update", 0));
    ASSERT_TRUE(sim.command("mesh seq 0xFE0001"));
    ASSERT_TRUE(pump([&] { return rsp_of(MESH_RSP_NWK_UPDATE, 0) != nullptr; }, 12000));
    std::vector<std::string> seen;
    for (auto &l : sim.log())
        for (const char *k : {"local config 8009 net 0 01", "iv update 1", "iv update 0", "local config 8009 net 0 00"})
            if (l.find(k) != std::string::npos)
                seen.push_back(k);
    EXPECT_EQ(seen, (std::vector<std::string>{"local config 8009 net 0 01", "iv update 1", "iv update 0",
                                              "local config 8009 net 0 00"}));
    mesh_nwk_info info;
    const Rsp *r = rsp_of(MESH_RSP_NWK_UPDATE, 0);
    ASSERT_EQ(r->data.size(), sizeof info);
    memcpy(&info, r->data.data(), sizeof info);
    EXPECT_EQ(info.initialised, 1);
    EXPECT_EQ(info.iv_index, mesh_ncp_net_state_get()->iv_index);
    EXPECT_EQ(info.netkey_index, mesh_ncp_key_rec_get(0)->slot);
    // Back to the periodic check.
    EXPECT_LE(mesh_ncp_iv_state(), 3u);
}

TEST_F(StageOnSim, ThePowerUpForTheHubIsReportedUnasked)
{
    mesh_ncp_stage_power_up_auto(1);
    static uint8_t level = 7;
    post(44, &level, 5); // waits behind the power-up
    ASSERT_TRUE(pump([&] { return rsp_of(0x67, 5) != nullptr; }));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().id, (uint32_t)MESH_RSP_POWER_UP);
    EXPECT_EQ(got.front().seq, 0u);
    size_t power_ups = 0;
    for (auto &g : got)
        power_ups += g.id == MESH_RSP_POWER_UP;
    EXPECT_EQ(power_ups, 1u);
    mesh_ncp_power_up_rsp pu;
    ASSERT_EQ(got.front().data.size(), sizeof pu);
    memcpy(&pu, got.front().data.data(), sizeof pu);
    EXPECT_EQ(pu.status, 1);
    EXPECT_EQ(pu.nwk.initialised, 1);
    EXPECT_EQ(pu.nwk.addr, mesh_ncp_net_state_get()->addr);
    EXPECT_EQ(pu.info.major, 3); // the simulator's boot event (version 3.21.8)
    EXPECT_EQ(mesh_ncp_key_rec_get(0)->slot, 0);
}

namespace {

struct HubCall {
    uint32_t slot;
    uint8_t status;
    int32_t value;
    std::vector<uint8_t> data;
};
std::mutex s_hub_mu;
std::vector<HubCall> s_hub_calls;
void hub_record(uint32_t slot, uint8_t status, int32_t value, void *data)
{
    std::lock_guard<std::mutex> g(s_hub_mu);
    HubCall c{slot, status, value, {}};
    if (data && slot == 45)
        c.data.assign((uint8_t *)data, (uint8_t *)data + sizeof(mesh_ncp_power_up_info));
    if (data && slot == 43)
        c.data.assign((uint8_t *)data, (uint8_t *)data + MESH_SCAN_LIST_SIZE);
    s_hub_calls.push_back(c);
}

class HubOnSim : public MeshNcp {
protected:
    void SetUp() override
    {
        MeshNcp::SetUp();
        ASSERT_EQ(fx::sh("mkdir -p " + root.at("/mesh")), 0);
        mesh_gw_nodes_reset();
        mesh_gw_files_dir_set(root.at("/mesh").c_str());
        std::lock_guard<std::mutex> g(s_hub_mu);
        s_hub_calls.clear();
    }
    void TearDown() override
    {
        mesh_gw_hub_reset();
        mesh_ncp_iv_reset();
        MeshNcp::TearDown();
        mesh_gw_dispatcher_reset();
        mesh_gw_nodes_reset();
        mesh_gw_files_dir_set(nullptr);
    }
    void start_hub()
    {
        start_host();
        mesh_gw_dispatcher_reset();
        mesh_gw_dispatcher_queue_set(mesh_gw_hub_obj());
        for (uint32_t i = 0; i < MESH_GW_CB_SLOTS; i++) {
            ASSERT_EQ(mesh_gw_app_cb_register(i, hub_record), 0);
        }
        ASSERT_EQ(mesh_gw_hub_start(mesh_gw_core_link()), 0);
    }
    // The dispatcher's passes run here until slot n has been called (count times).
    bool slot_called(uint32_t n, HubCall *out = nullptr, int ms = 15000, size_t count = 1)
    {
        return wait_driven(
            [&] {
                mesh_gw_timer_wake(); // the core's timers on the driven clock
                while (mesh_gw_dispatcher_pass()) {
                }
                std::lock_guard<std::mutex> g(s_hub_mu);
                size_t seen = 0;
                for (auto &c : s_hub_calls)
                    if (c.slot == n && ++seen == count) {
                        if (out)
                            *out = c;
                        return true;
                    }
                return false;
            },
            ms);
    }
};

TEST_F(HubOnSim, TheGatewayStartsAndItsCommandsRunOnTheSimulator)
{
    start_hub();
    // No network file: the gateway start with the defaults.
    HubCall c;
    ASSERT_TRUE(slot_called(9, &c, 20000));
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(sim_logged("ps erase all"));
    EXPECT_TRUE(sim_logged("create network"));
    ASSERT_TRUE(slot_called(45, &c));
    ASSERT_EQ(c.data.size(), sizeof(mesh_ncp_power_up_info));
    EXPECT_EQ(((const mesh_ncp_power_up_info *)c.data.data())->major, 3);
    mesh_nwk_info info;
    mesh_nwk_info_read(&info);
    EXPECT_EQ(info.addr, 0x2001);
    // The gateway's own TTL: its local configuration.
    ASSERT_EQ(mesh_gw_set_ttl(5, 0x2001), MESH_GW_OK);
    ASSERT_TRUE(slot_called(37, &c));
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(sim_logged("ttl 5"));
    // Scanning: the list every period.
    const std::string uuid = "c1c2c3c4c5c6c7c8c9cacbcccdcecf10";
    ASSERT_TRUE(sim.command("mesh device " + uuid + " 21:22:23:24:25:26"));
    ASSERT_TRUE(sim.command("mesh dcd D007 0100 0200 0800 0300 0000 03 01 0000 0200 0010 D007 0400"));
    ASSERT_EQ(mesh_gw_scan_start(20), MESH_GW_OK); // 20 s: 1 s of real time
    ASSERT_TRUE(slot_called(11, &c));
    EXPECT_EQ(c.status, 0);
    ASSERT_TRUE(sim.command("mesh beacon " + uuid));
    bool listed = wait_driven(
        [&] {
            mesh_gw_timer_wake();
            while (mesh_gw_dispatcher_pass()) {
            }
            std::lock_guard<std::mutex> g(s_hub_mu);
            for (auto &h : s_hub_calls)
                if (h.slot == 43 && h.status == 0 && !h.data.empty() && h.data[0] == 1)
                    return true;
            return false;
        },
        10000);
    EXPECT_TRUE(listed);
    // A device cannot be added while scanning; the stop makes provisioning ready.
    uint8_t rec[17] = {16};
    ASSERT_EQ(mesh_gw_hex_to_bytes(uuid.c_str(), rec + 1, 16, 32), 0);
    const uint8_t mac[6] = {0x26, 0x25, 0x24, 0x23, 0x22, 0x21};
    EXPECT_EQ(mesh_gw_add_device(rec, mac, nullptr, 0).status, MESH_GW_FULL);
    ASSERT_EQ(mesh_gw_scan_stop(), MESH_GW_OK);
    ASSERT_TRUE(slot_called(12, &c));
    mesh_gw_dyn_rt added = mesh_gw_add_device(rec, mac, nullptr, 0);
    ASSERT_EQ(added.status, MESH_GW_OK);
    ASSERT_TRUE(slot_called(14, &c, 30000));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.value, added.agentHandle);
    ASSERT_EQ(mesh_dt_node_count(), 1u);
    mesh_node_rec node{};
    ASSERT_TRUE(mesh_dt_node_at(0, &node));
    EXPECT_EQ(node.addr, 0x0100);
    EXPECT_EQ(node.company_id, 0x07D0);
    EXPECT_TRUE(sim_logged("provision 0100"));
    // ".dt" holds it: a fresh table from the file has it too.
    mesh_gw_nodes_reset();
    mesh_gw_files_dir_set(root.at("/mesh").c_str());
    ASSERT_EQ(mesh_dt_open(), 0);
    mesh_nwk_open();
    EXPECT_TRUE(mesh_dt_node_find(0x0100, nullptr));
    // A group with a new application key: created, then bound to the gateway's six models.
    uint8_t key[20] = {0};
    for (int i = 1; i <= 16; i++)
        key[i] = (uint8_t)(0x40 + i);
    size_t before = sim.received().size();
    ASSERT_EQ(mesh_gw_form_group_appkey("light", 1, key), MESH_GW_OK);
    ASSERT_TRUE(slot_called(16, &c, 15000, 2)); // the key's progress, then the end
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(sim_logged("create appkey"));
    mesh_group_rec grp;
    ASSERT_EQ(mesh_nwk_group_find("light", &grp), MESH_ST_OK);
    EXPECT_EQ(grp.appkey_index, 0);
    auto count_of = [&](const std::string &pair, size_t from) {
        auto rx = sim.received();
        int n = 0;
        for (size_t i = from; i < rx.size(); i++)
            n += pair_of(rx[i]) == pair;
        return n;
    };
    EXPECT_EQ(count_of("22/0A", before), 6);
    // The one-element light joins: key, bindings, then publications and subscriptions.
    before = sim.received().size();
    mesh_gw_dyn_rt joined = mesh_gw_join_group(0x0100, "light", nullptr);
    ASSERT_EQ(joined.status, MESH_GW_OK);
    bool ended = wait_driven(
        [&] {
            mesh_gw_timer_wake();
            while (mesh_gw_dispatcher_pass()) {
            }
            std::lock_guard<std::mutex> g(s_hub_mu);
            for (auto &h : s_hub_calls)
                if (h.slot == 19 && h.status != HUB_ST_PROGRESS)
                    return true;
            return false;
        },
        20000);
    ASSERT_TRUE(ended);
    std::vector<uint8_t> statuses;
    {
        std::lock_guard<std::mutex> g(s_hub_mu);
        for (auto &h : s_hub_calls)
            if (h.slot == 19) {
                statuses.push_back(h.status);
                EXPECT_EQ(h.value, joined.agentHandle);
            }
    }
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.back(), 0);
    for (size_t i = 0; i + 1 < statuses.size(); i++) {
        EXPECT_EQ(statuses[i], HUB_ST_PROGRESS);
    }
    std::vector<std::string> order;
    {
        auto rx = sim.received();
        for (size_t i = before; i < rx.size(); i++) {
            std::string pr = pair_of(rx[i]);
            if (pr.rfind("27/", 0) == 0 && (order.empty() || order.back() != pr))
                order.push_back(pr);
        }
    }
    // add appkey, binds (the SIG server and the vendor model), then publication before subscription.
    EXPECT_TRUE(in_order(order, {"27/05", "27/08", "27/0C", "27/0E"})) << ::testing::PrintToString(order);
    EXPECT_EQ(count_of("27/08", before), 2);
    char want[64];
    snprintf(want, sizeof want, "pub set 0100 model 1000 to %04X", grp.ctrl_addr + 1);
    EXPECT_TRUE(sim_logged(want));
    // The group's on/off: the gateway's client publishes to the control address.
    ASSERT_EQ(mesh_gw_ctrl_on_off("light", 1), MESH_GW_OK);
    ASSERT_TRUE(slot_called(20, &c, 15000, 2));
    EXPECT_EQ(c.status, 0);
    snprintf(want, sizeof want, "local pub FFFF/1001 to %04X", grp.ctrl_addr);
    EXPECT_TRUE(sim_logged(want));
    EXPECT_TRUE(sim_logged("generic client publish 1001"));
    // Out of the group again: its subscriptions deleted, the models unbound, the key removed.
    before = sim.received().size();
    mesh_gw_dyn_rt left = mesh_gw_del_dev_from_group(0x0100, "light", nullptr);
    ASSERT_EQ(left.status, MESH_GW_OK);
    ended = wait_driven(
        [&] {
            mesh_gw_timer_wake();
            while (mesh_gw_dispatcher_pass()) {
            }
            std::lock_guard<std::mutex> g(s_hub_mu);
            for (auto &h : s_hub_calls)
                if (h.slot == 17 && h.status != HUB_ST_PROGRESS)
                    return true;
            return false;
        },
        20000);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(slot_called(17, &c, 1000));
    {
        std::lock_guard<std::mutex> g(s_hub_mu);
        EXPECT_EQ(s_hub_calls.back().slot == 17 ? s_hub_calls.back().status : 0, 0);
    }
    EXPECT_GE(count_of("27/15", before), 1);
    EXPECT_EQ(count_of("27/10", before), 2);
    EXPECT_GE(count_of("27/09", before), 1);
    EXPECT_EQ(count_of("27/06", before), 1);
    // Reset node: Config Node Reset, the database entry and the node gone.
    mesh_gw_dyn_rt reset = mesh_gw_reset_node(0x0100);
    ASSERT_EQ(reset.status, MESH_GW_OK);
    ASSERT_TRUE(slot_called(15, &c));
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(sim_logged("reset node 0100"));
    EXPECT_TRUE(sim_logged("ddb delete 0100"));
    EXPECT_FALSE(mesh_dt_node_find(0x0100, nullptr));
}

} // namespace
