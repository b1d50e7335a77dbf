// The host task's loop between its passes, run by the test on a clock that stands still unless the
// test moves it, against the simulated NCP: a command another thread queues and a packet of the
// NCP each end an idle wait at once; a burst goes one command per pass and a pending mesh
// configuration request holds it exactly its two seconds; the beacon timer and a core timer due
// while the loop waits fire at their due time, not before; a lost line ends the wait and is tried
// again on its back-off, and an NCP back after an outage is reopened within 2 s of its return,
// outage after outage.
#include "ble_sim_process.h"

#include "core/cmd_host.h"
#include "core/cmd_host_priv.h"
#include "utility/mesh_gw_timer.h"
#include "mesh_gw_uart.h"

#include "bglib.h"
#include "kora_ble_host_hooks.h"
#include "kora_base_utilities.h"
#include "kora_ble_host.h"
#include "kora_ble_mid.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_wake.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> s_now{5000000};
uint64_t standing_clock() { return s_now.load(); }

std::mutex s_mu;
std::vector<std::string> s_lines;
std::vector<uint32_t> s_events; // the events handed to the BLE port
void log_out(const char *t)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_lines.push_back(t);
}
int log_count(const std::string &text)
{
    std::lock_guard<std::mutex> g(s_mu);
    int n = 0;
    for (const std::string &l : s_lines)
        n += l.find(text) != std::string::npos;
    return n;
}
void ble_event(const bglib_msg *evt)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_events.push_back(BGLIB_HDR_KEY(evt->header));
}
size_t event_count(uint32_t key)
{
    std::lock_guard<std::mutex> g(s_mu);
    size_t n = 0;
    for (uint32_t k : s_events)
        n += k == key;
    return n;
}

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        uni_time_set_ms_clock(standing_clock);
        ASSERT_EQ(kora_base_utilities_init(), 0);
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("host_loop_test", log_out);
        ASSERT_EQ(pal_sw_timer_init(), 0);
        KORA_BLE_HOST_HOOKS_S hooks = {};
        hooks.app_path = [](int which) -> const char * {
            if (which == KORA_BLE_HOST_PATH_STORAGE)
                return "/customer/st/";
            return which == KORA_BLE_HOST_PATH_CACHE ? "/customer/cache/" : nullptr;
        };
        kora_ble_host_set_hooks(&hooks);
        ASSERT_EQ(mesh_gw_timer_init(), 0);
    }
};
::testing::Environment *const s_env = ::testing::AddGlobalTestEnvironment(new Env);

const uint32_t ADV_STOP = BGLIB_HDR_KEY(BGLIB_HDR(BGLIB_TYPE_CMD, 0, 0x03, 0x15));

class HostLoop : public ::testing::Test {
protected:
    fx::TempRoot root{false};
    BleSimProcess sim;

    void SetUp() override
    {
        ASSERT_EQ(fx::sh("mkdir -p " + root.at("/customer/st") + " " + root.at("/dev")), 0);
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_lines.clear();
            s_events.clear();
        }
        bglib_reset();
        kora_ble_host_link_reset();
        cmd_host_state_reset();
        CMD_HOST_BLE_OPS_S ops = {};
        ops.dwn_dispatch = kora_ble_mid_dwn_dispatch;
        ops.dwn_idle_ms = kora_ble_mid_dwn_idle_ms;
        ops.ble_event = ble_event;
        cmd_host_ble_ops_register(&ops);
        ASSERT_TRUE(sim.start(root.at("/dev/ttyS2")));
        ASSERT_EQ(mesh_gw_link_init("/dev/ttyS2"), 0);
        cmd_host_loop_begin();
        boot();
    }
    // The NCP's start-up, pass by pass, to the command state: every wait is ended by the NCP's
    // next packet.
    static void boot()
    {
        for (int i = 0; i < 1000 && !cmd_host_state_is_get_cmd(); i++)
            if (!cmd_host_loop_pass()) {
                ASSERT_EQ(wait(), 1) << "start-up stalled in state " << cmd_host_state_get();
            }
        ASSERT_EQ(cmd_host_state_is_get_cmd(), 1);
        settle();
    }
    void TearDown() override
    {
        mesh_gw_uart_rx_stop();
        sim.stop();
        for (kora_ble_mid_msg *m = nullptr; kora_ble_ez_queue_pop(&m) == 0 && m; m = nullptr)
            kora_ble_mid_dwn_finish(m, 0, nullptr, 0);
        cmd_host_cfg_req_pending_clear(0);
        cmd_host_ble_ops_register(nullptr);
        cmd_host_state_reset();
        bglib_reset();
    }

    // Passes until one has nothing to do, then the wake-ups of what they took are cleared: the
    // next wait ends only for what comes after.
    static void settle()
    {
        while (cmd_host_loop_pass()) {
        }
        pal_wake_wait(cmd_host_wake_obj(), 0, nullptr, 0);
    }
    // One wait of the loop on a thread of its own, as "host_task" waits.
    static std::future<int> wait_async()
    {
        return std::async(std::launch::async, [] { return cmd_host_loop_wait(); });
    }
    // Its result, or -1 (and the wait ended) when it did not end within 10 s.
    static int result(std::future<int> &f)
    {
        if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            return f.get();
        cmd_host_wake();
        f.get();
        return -1;
    }
    static int wait()
    {
        auto f = wait_async();
        return result(f);
    }
    // The commands of a class and id the NCP has read.
    size_t received(uint32_t key)
    {
        size_t n = 0;
        for (const std::string &r : sim.received()) {
            unsigned b[4] = {0, 0, 0, 0};
            if (sscanf(r.c_str(), "%x %x %x %x", &b[0], &b[1], &b[2], &b[3]) == 4 &&
                BGLIB_HDR_KEY(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24) == key)
                n++;
        }
        return n;
    }
    static uint32_t queued()
    {
        uint32_t n = 0;
        kora_ble_ez_queue_count(&n);
        return n;
    }
};

} // namespace

TEST_F(HostLoop, AnIdleLoopTakesACommandOrAPacketAtOnce)
{
    EXPECT_EQ(cmd_host_loop_timeout_ms(), (uint32_t)10000) << "idle: the first beacon is what is due next";
    uint64_t before = s_now.load();
    auto w = wait_async();
    std::thread([] { kora_ble_mid_dwn_post_async(BLE_CMD_ADV_STOP, nullptr, nullptr); }).join();
    EXPECT_EQ(result(w), 1) << "the queued command ended the wait, not its time-out";
    EXPECT_EQ(cmd_host_loop_pass(), 1);
    EXPECT_TRUE(fx::wait_for([&] { return received(ADV_STOP) == 1; }, 5000));
    settle();

    // An event of the NCP: the receive task's packet ends the wait, the pass hands it on.
    w = wait_async();
    ASSERT_TRUE(sim.command("event 0A 03 01 15 00 01 01 00"));
    EXPECT_EQ(result(w), 1) << "the packet ended the wait";
    EXPECT_EQ(cmd_host_loop_pass(), 1);
    EXPECT_EQ(event_count(BGLIB_EVT_ID(0x0A, 0x03)), 1u);
    EXPECT_EQ(s_now.load(), before) << "the clock did not move";
}

TEST_F(HostLoop, ABurstGoesOnePerPassAndAPendingRequestHoldsItTwoSeconds)
{
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(kora_ble_mid_dwn_post_async(BLE_CMD_ADV_STOP, nullptr, nullptr), 0);
    }
    for (uint32_t left = 5; left > 0; left--) {
        ASSERT_EQ(queued(), left);
        EXPECT_EQ(cmd_host_loop_timeout_ms(), 0u) << "commands wait: the next pass follows at once";
        EXPECT_EQ(cmd_host_loop_pass(), 1);
        EXPECT_EQ(queued(), left - 1) << "one command a pass";
    }
    EXPECT_EQ(received(ADV_STOP), 5u);
    EXPECT_EQ(cmd_host_loop_timeout_ms(), (uint32_t)10000);

    // A mesh configuration request waits for its answer: the queue is held until the second
    // after the next one begins, and the loop's wait ends exactly then.
    cmd_host_cfg_req_pending_set();
    ASSERT_EQ(kora_ble_mid_dwn_post_async(BLE_CMD_ADV_STOP, nullptr, nullptr), 0);
    uint64_t open = (uni_time_get_posix_ms() / 1000 + 2) * 1000;
    EXPECT_EQ(cmd_host_loop_pass(), 0);
    EXPECT_EQ(queued(), 1u);
    // The clock walked on to a millisecond before the hold ends, one wait's time-out at a time.
    for (;;) {
        uint64_t p = uni_time_get_posix_ms(), left = open - p;
        ASSERT_EQ(cmd_host_loop_timeout_ms(), (uint32_t)(left < 1000 ? left : 1000));
        if (left <= 1)
            break;
        s_now += left - 1 < 1000 ? left - 1 : 1000;
        EXPECT_EQ(cmd_host_loop_pass(), 0);
        EXPECT_EQ(queued(), 1u) << "held";
    }
    EXPECT_EQ(uni_time_get_posix_ms(), open - 1);
    s_now += 1;
    EXPECT_EQ(cmd_host_loop_timeout_ms(), 0u);
    EXPECT_EQ(cmd_host_loop_pass(), 1);
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(fx::wait_for([&] { return received(ADV_STOP) == 6; }, 5000));
}

TEST_F(HostLoop, TimersDueWhileIdleFireOnTime)
{
    const uint32_t BEACON = BGLIB_HDR_KEY(BGLIB_HDR(BGLIB_TYPE_CMD, 0, 0x22, 0x09));
    uint32_t t = cmd_host_loop_timeout_ms();
    ASSERT_EQ(t, (uint32_t)10000);
    // The clock moved on to a millisecond before the beacon: the woken loop sends nothing yet.
    auto w = wait_async();
    s_now += t - 1;
    cmd_host_wake();
    EXPECT_EQ(result(w), 1);
    EXPECT_EQ(cmd_host_loop_pass(), 0);
    EXPECT_EQ(cmd_host_loop_timeout_ms(), 1u);
    s_now += 1;
    EXPECT_EQ(cmd_host_loop_timeout_ms(), 0u);
    cmd_host_loop_pass();
    EXPECT_TRUE(fx::wait_for([&] { return received(BEACON) == 1; }, 5000));
    t = cmd_host_loop_timeout_ms();
    EXPECT_GE(t, 10000u) << "the next beacon in 10 to 15 s";
    EXPECT_LT(t, 15000u);

    // A core timer (a step machine's) fires on the timer thread: its callback ends the wait.
    int32_t h = MESH_GW_TIMER_NONE;
    w = wait_async();
    mesh_gw_timer_restart_once(&h, 200, mesh_gw_timer_fired);
    s_now += 200;
    mesh_gw_timer_wake();
    EXPECT_EQ(result(w), 1) << "the fired timer ended the wait";
    EXPECT_EQ(cmd_host_loop_pass(), 1) << "the pass took the fired timer";
    mesh_gw_timer_release(&h);
}

TEST_F(HostLoop, ALostLineEndsTheWaitAndIsTriedAgainOnItsBackOff)
{
    auto w = wait_async();
    sim.stop();
    EXPECT_EQ(result(w), 1) << "the receive task's loss ended the wait";
    ASSERT_TRUE(mesh_gw_uart_line_lost());
    const std::string tried = "NCP serial line /dev/ttyS2 not there";
    EXPECT_EQ(cmd_host_loop_pass(), 0);
    EXPECT_EQ(log_count(tried), 1) << "the first try at once";
    EXPECT_EQ(cmd_host_state_is_get_cmd(), 0);
    for (uint32_t step : {1000u, 2000u, 2000u, 2000u}) {
        EXPECT_EQ(cmd_host_loop_timeout_ms(), step) << "nothing before the next try";
        int before = log_count(tried);
        s_now += step - 1;
        EXPECT_EQ(cmd_host_loop_pass(), 0);
        EXPECT_EQ(log_count(tried), before);
        s_now += 1;
        EXPECT_EQ(cmd_host_loop_timeout_ms(), 0u);
        EXPECT_EQ(cmd_host_loop_pass(), 0);
        EXPECT_EQ(log_count(tried), before + 1);
    }
}

// The NCP's process dies (its line's link left behind, as after a crash) and a new one comes up on
// the same path some seconds later, three times: soon after the first return (well within the
// 30 s after which a new fault would start its back-off afresh), then once more after a longer
// outage. Each time the line is open again within 2 s of the new NCP's return and the host brings
// it to its command state; the tries while it is closed log no warning of their own, one a minute
// names their count.
TEST_F(HostLoop, ALineBackAfterAnOutageIsOpenedWithinTwoSecondsOutageAfterOutage)
{
    const std::string tried = "NCP serial line /dev/ttyS2 not there";
    const std::string warned = "NCP serial line /dev/ttyS2 still closed";
    struct Outage {
        uint32_t closed_ms; // from the loss to the new NCP's pty
        uint32_t then_ms;   // in the command state before the next loss
        int warnings;       // "still closed" lines over the outage
    };
    for (const Outage &o : {Outage{15000, 5000, 0}, Outage{22000, 3000, 0}, Outage{65000, 0, 1}}) {
        SCOPED_TRACE("outage of " + std::to_string(o.closed_ms) + " ms");
        int tries0 = log_count(tried), warned0 = log_count(warned);
        auto w = wait_async();
        sim.kill_hard();
        ASSERT_EQ(result(w), 1) << "the receive task's loss ended the wait";
        ASSERT_TRUE(mesh_gw_uart_line_lost());
        // The outage on the loop's own time-outs, a pass each: never more than 2 s between tries.
        uint64_t end = s_now + o.closed_ms;
        for (int i = 0; i < 1000 && s_now < end; i++) {
            uint32_t t = cmd_host_loop_timeout_ms();
            EXPECT_LE(t, 2000u);
            s_now += std::min<uint64_t>(t, end - s_now);
            EXPECT_EQ(cmd_host_loop_pass(), 0);
        }
        ASSERT_EQ(s_now, end);
        ASSERT_TRUE(mesh_gw_uart_line_lost());
        EXPECT_EQ(cmd_host_state_is_get_cmd(), 0);
        EXPECT_GE(log_count(tried) - tries0, (int)(o.closed_ms / 2000));
        EXPECT_EQ(log_count(warned) - warned0, o.warnings);

        // The new NCP: its line is open within 2 s, and the host starts it as at its own start.
        ASSERT_TRUE(sim.start(root.at("/dev/ttyS2")));
        uint64_t back = s_now;
        for (int i = 0; i < 10 && mesh_gw_uart_line_lost(); i++) {
            s_now += cmd_host_loop_timeout_ms();
            cmd_host_loop_pass();
        }
        ASSERT_FALSE(mesh_gw_uart_line_lost());
        EXPECT_LE(s_now - back, 2000u) << "opened again within 2 s of its return";
        boot();
        s_now += o.then_ms;
        settle();
    }
    if (log_count(warned) > 0) {
        std::lock_guard<std::mutex> g(s_mu);
        for (const std::string &l : s_lines)
            if (l.find("still closed") != std::string::npos) {
                EXPECT_NE(l.find("attempts to open it"), std::string::npos) << l;
            }
    }
}
