// The host loop's wait: the pace of the gateway's commands under a burst (on the driven clock), a
// message or a task of another thread handled at once by an idle loop, and the wait's end at the
// next framework event.
#include "framework/af-event.h"
#include "framework/af-loop-wake.h"
#include "kora_gw_host_priv.h"
#include "uni_time.h"
#include "zb_host_fixture.h"

#include <string.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace zbh;

namespace {

class HostLoop : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        memcpy(fake().ncp_ver, "6.10.3.0b123", 13);
        // The start's tasks run once (the coordinator's version goes out, the packet buffers are
        // checked); after them nothing is due for a long time.
        kora_gw_host_loop_pass();
        gw->drain();
    }

    // Answers to the comm check at the gateway peer now (the handler sends before the pass ends).
    int answers()
    {
        int n = 0;
        host_msg m;
        while (gw->recv(&m, 0))
            if (m.id == HOST_MSG_NCP_VER)
                n++;
        return n;
    }

    // Runs one wait of the loop on a thread of its own; the future gives its result.
    std::future<int> wait_async()
    {
        return std::async(std::launch::async, [] { return kora_gw_host_loop_wait(); });
    }

    // The wait's result, or -1 (and the wait ended) when it did not end within 10 s.
    int result(std::future<int> &f)
    {
        if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            return f.get();
        af_loop_wake();
        f.get();
        return -1;
    }
};

} // namespace

TEST_F(HostLoop, BurstOfTwentyCommandsIsPacedOnePerPassTenMillisecondsApart)
{
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(gw->send(HOST_MSG_COMM_CHECK), (int)HOST_MSG_LEN);
    std::vector<uint64_t> taken;
    int passes = 0, empty_passes = 0;
    while (taken.size() < 20 && passes < 200) {
        int took = kora_gw_host_loop_pass();
        int n = answers();
        ASSERT_LE(n, 1) << "at most one command a pass (pass " << passes << ")";
        ASSERT_EQ(n, took);
        if (took) {
            taken.push_back(uni_time_get_uptime_ms());
            // The rest of the burst waits: the wait does not watch the socket, it ends when the
            // pace allows the next command.
            bool watch = true;
            uint32_t t = kora_gw_host_loop_timeout_ms(&watch);
            if (taken.size() < 20) {
                EXPECT_FALSE(watch);
                EXPECT_EQ(t, (uint32_t)KORA_GW_HOST_PASS_MS);
            }
        } else {
            empty_passes++;
        }
        passes++;
        advance_ms(3);
    }
    ASSERT_EQ(taken.size(), 20u) << "every command is taken";
    for (size_t i = 1; i < taken.size(); i++)
        EXPECT_GE(taken[i] - taken[i - 1], (uint64_t)KORA_GW_HOST_PASS_MS) << "between commands " << i - 1
                                                                            << " and " << i;
    EXPECT_GT(empty_passes, 0) << "passes in between take none";
}

TEST_F(HostLoop, CommandsOneAfterAnotherAreEachTakenAtTheirFirstPass)
{
    // A command arriving after the pace's 10 ms is taken by the pass its arrival wakes.
    for (int i = 0; i < 5; i++) {
        advance_ms(KORA_GW_HOST_PASS_MS);
        ASSERT_EQ(gw->send(HOST_MSG_COMM_CHECK), (int)HOST_MSG_LEN);
        EXPECT_EQ(kora_gw_host_loop_pass(), 1);
        EXPECT_EQ(answers(), 1);
    }
}

TEST_F(HostLoop, IdleLoopHandlesAMessageAtOnceWithTheClockStanding)
{
    bool watch = false;
    uint32_t t = kora_gw_host_loop_timeout_ms(&watch);
    EXPECT_TRUE(watch);
    EXPECT_GT(t, 60000u) << "idle: nothing due before the next packet-buffer check";
    uint64_t before = uni_time_get_uptime_ms();
    auto w = wait_async();
    ASSERT_EQ(gw->send(HOST_MSG_COMM_CHECK), (int)HOST_MSG_LEN);
    EXPECT_EQ(result(w), 1) << "the message ended the wait, not its time-out";
    EXPECT_EQ(kora_gw_host_loop_pass(), 1);
    EXPECT_EQ(answers(), 1);
    EXPECT_EQ(uni_time_get_uptime_ms(), before) << "the driven clock did not move";
}

TEST_F(HostLoop, TaskQueuedByAnotherThreadEndsTheWait)
{
    static int joined;
    joined = 0;
    KORA_GW_HOST_PART_OPS_S ops{};
    ops.new_device_join = [](uint16_t, const uint8_t *, uint8_t) { return ++joined; };
    kora_gw_host_set_part_ops(&ops);
    auto w = wait_async();
    uint8_t eui[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::thread([&] { spc_task_msg_push(eui, 0x1234, 1); }).join(); // as the long permit-join thread does
    EXPECT_EQ(result(w), 1);
    kora_gw_host_loop_pass();
    EXPECT_EQ(joined, 1);
    kora_gw_host_set_part_ops(nullptr);
}

namespace {

std::atomic<uint64_t> s_event_ms{5000};
uint64_t event_clock() { return s_event_ms.load(); }
EmberEventControl s_ctl;
int s_ran;
void on_event() { s_ran++; }
const EmberEventData k_events[] = {{&s_ctl, on_event}, {nullptr, nullptr}};

} // namespace

TEST_F(HostLoop, WaitEndsWhenTheNextFrameworkEventIsDue)
{
    af_event_set_clock(event_clock);
    ASSERT_GE(emberTaskInit(k_events), 0);
    s_ran = 0;
    emberEventControlSetDelayMS(&s_ctl, 250);
    EXPECT_EQ(kora_gw_host_loop_timeout_ms(nullptr), 250u);
    s_event_ms += 100;
    EXPECT_EQ(kora_gw_host_loop_timeout_ms(nullptr), 150u);
    s_event_ms += 150;
    EXPECT_EQ(kora_gw_host_loop_timeout_ms(nullptr), 0u) << "due: the next pass comes at once";
    EXPECT_EQ(af_run_events(), 1);
    EXPECT_EQ(s_ran, 1);
    EXPECT_GT(kora_gw_host_loop_timeout_ms(nullptr), 60000u) << "run and not armed again";

    // An event armed on another thread while the loop waits ends the wait.
    auto w = wait_async();
    std::thread([] { emberEventControlSetActive(&s_ctl); }).join();
    EXPECT_EQ(result(w), 1);
    EXPECT_EQ(af_run_events(), 1);
    EXPECT_EQ(s_ran, 2);
    af_event_reset();
    af_event_set_clock(nullptr);
}

TEST_F(HostLoop, TaskThatCountsPassesKeepsTheTenMillisecondPass)
{
    // Flow control pauses receiving for 150 passes: the passes keep their period, and a waiting
    // command does not end them early.
    kora_gw_host_globals()->flow_ctrl = 1;
    EXPECT_TRUE(kora_gw_host_msg_counting());
    ASSERT_EQ(gw->send(HOST_MSG_COMM_CHECK), (int)HOST_MSG_LEN);
    EXPECT_EQ(kora_gw_host_loop_wait(), 0);
    EXPECT_EQ(kora_gw_host_loop_pass(), 0) << "receiving is paused";
    kora_gw_host_globals()->flow_ctrl = 0;
    EXPECT_FALSE(kora_gw_host_msg_counting());
}
