// Our ASH + EZSP host layer against the simulated NCP over a pty: start-up, commands under the
// simulator's faults, recovery after ERROR or an unasked reset, a lost NCP, traces, and the hold
// on callbacks (nRdy) that keeps the callback queue from overflowing.
#include "framework/af-main-host.h"
#include "framework/ash-codec.h"
#include "framework/ash-serial-fd.h"
#include "framework/ezsp-frames.h"
#include "framework/ezsp-host.h"

#include "ncp_sim_process.h"
#include "pal_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_errors{0};
std::atomic<int> g_last_error{0};
void count_error(void *, uint8_t status)
{
    g_errors++;
    g_last_error = status;
}

// A clock running `g_speed` times faster than the real one, for the ACK time-outs of a lost NCP,
// and `g_ahead` ms ahead of it, moved on by a test.
std::atomic<int> g_speed{1};
std::atomic<uint64_t> g_ahead{0};
uint64_t fast_clock()
{
    using namespace std::chrono;
    static const auto t0 = steady_clock::now();
    return 1000000 + g_ahead + (uint64_t)duration_cast<milliseconds>(steady_clock::now() - t0).count() * g_speed;
}

// Everything the host writes to the line, for the ACK frames' bytes.
std::mutex g_line_mu;
std::vector<uint8_t> g_written;
ash_serial_ops g_line_ops;
int record_write(void *ctx, const uint8_t *data, size_t len)
{
    {
        std::lock_guard<std::mutex> l(g_line_mu);
        g_written.insert(g_written.end(), data, data + len);
    }
    return g_line_ops.write(ctx, data, len);
}

// The host's ACK and NAK frames on the line so far, oldest first.
std::vector<ash_frame> written_acks()
{
    std::lock_guard<std::mutex> l(g_line_mu);
    std::vector<ash_frame> out;
    ash_deframer d;
    ash_deframer_reset(&d);
    for (uint8_t b : g_written) {
        size_t len = 0;
        ash_frame f;
        if (ash_deframer_push(&d, b, &len)) {
            ASH_FRAME_TYPE_E t = ash_parse(d.buf, len, &f);
            if (t == ASH_FRAME_ACK || t == ASH_FRAME_NAK)
                out.push_back(f);
        }
    }
    return out;
}

std::mutex g_log_mu;
std::string g_log;
void capture(const char *text)
{
    std::lock_guard<std::mutex> l(g_log_mu);
    g_log += text;
}

class EzspOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("ezsp_test", capture);
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &ops), 0);
        g_line_ops = ops;
        ops.write = record_write;
        {
            std::lock_guard<std::mutex> l(g_line_mu);
            g_written.clear();
        }
        ezsp_host_init(&h, &ops, count_error, nullptr);
        g_errors = 0;
        g_speed = 1;
        g_ahead = 0;
        ash_set_clock(fast_clock);
    }
    void TearDown() override
    {
        ezsp_host_destroy(&h);
        ash_serial_fd_close(&line);
        ash_set_clock(nullptr);
        pal_log_remove_output("ezsp_test");
    }
    void start()
    {
        uint8_t protocol = 0, stack = 0;
        uint16_t ver = 0;
        ASSERT_EQ(ezsp_host_start(&h, 7, &protocol, &stack, &ver), EZSP_SUCCESS);
        EXPECT_EQ(protocol, 7);
        EXPECT_EQ(stack, 2);
        EXPECT_EQ(ver, 0x6640);
    }
    // echo with a payload naming i; the answer must be that payload.
    int echo(int i)
    {
        std::string p = "command " + std::to_string(i);
        uint8_t params[64], rsp[64];
        int n = ezsp_encode_command(EZSP_ECHO, params, sizeof(params), (int)p.size(), p.data());
        size_t rn = 0;
        int st = ezsp_command(&h, EZSP_ECHO, params, (size_t)n, rsp, sizeof(rsp), &rn);
        if (st == EZSP_SUCCESS && (rn != (size_t)n || memcmp(rsp, params, rn) != 0))
            return -1;
        return st;
    }

    int queued()
    {
        ezsp_lock(&h);
        int n = h.q_count;
        ezsp_unlock(&h);
        return n;
    }
    // Reads the line (no dispatch) until cond holds or 10 s pass on the host's clock.
    template <typename F> bool tick_until(F cond)
    {
        uint64_t end = ash_now_ms() + 10000;
        while (!cond()) {
            if (ash_now_ms() > end || ezsp_host_tick(&h) != EZSP_SUCCESS)
                return cond();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // A callback the simulator queues: customFrameHandler carrying i.
    std::string inject(int i)
    {
        char cmd[32];
        snprintf(cmd, sizeof(cmd), "inject 0x%02x 01%02x", EZSP_CUSTOM_FRAME_HANDLER, i & 0xFF);
        return cmd;
    }

    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops ops{};
    ezsp_host h;
};

TEST_F(EzspOnSim, StartsWithVersionSevenAndTheMeshStack)
{
    start();
    EXPECT_EQ(sim.count("rx RST"), 1);
    EXPECT_EQ(sim.count("ezsp version desired 7"), 1);
    uint8_t eui[8];
    size_t n = 0;
    ASSERT_EQ(ezsp_command(&h, EZSP_GET_EUI64, nullptr, 0, eui, sizeof(eui), &n), EZSP_SUCCESS);
    ASSERT_EQ(n, 8u);
    const uint8_t want[8] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x4b, 0x12, 0x00}; // LSB first
    EXPECT_EQ(memcmp(eui, want, 8), 0);
    EXPECT_EQ(g_errors, 0);
}

TEST_F(EzspOnSim, CommandsCompleteOnceAndInOrderUnderFaults)
{
    const char *faults[] = {"bad_crc 1", "nak 1", "lost_ack 1", "bytewise on", "loss 20"};
    start();
    int sent = 0;
    for (const char *fault : faults) {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(sim.command(fault));
        for (int i = 0; i < 6; i++, sent++)
            ASSERT_EQ(echo(sent), EZSP_SUCCESS) << "command " << sent;
        if (std::string(fault) == "bytewise on")
            sim.command("bytewise off");
        if (std::string(fault) == "loss 20")
            sim.command("loss 0");
        // each command reached the NCP's EZSP layer exactly once
        EXPECT_EQ(sim.count("ezsp cmd echo"), sent);
    }
    EXPECT_GT(h.ash.count.tx_retx, 0u);
    EXPECT_EQ(g_errors, 0);
}

TEST_F(EzspOnSim, ErrorOrUnaskedResetIsOneLossThenARestart)
{
    const char *faults[] = {"error 0x51", "reset"};
    start();
    int rst = 1;
    for (const char *fault : faults) {
        SCOPED_TRACE(fault);
        g_errors = 0;
        ASSERT_TRUE(sim.command(fault));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the frame is on the line
        EXPECT_NE(echo(1), EZSP_SUCCESS);
        EXPECT_EQ(echo(2), EZSP_NOT_CONNECTED);
        EXPECT_EQ(ezsp_host_tick(&h), EZSP_NOT_CONNECTED);
        EXPECT_EQ(g_errors, 1);
        start();
        EXPECT_EQ(sim.count("rx RST"), ++rst);
        EXPECT_EQ(echo(3), EZSP_SUCCESS);
    }
}

TEST_F(EzspOnSim, LostNcpReturnsEveryPendingCommandOnceAndRecovers)
{
    start();
    g_speed = 20; // the four ACK time-outs pass in well under a second
    ASSERT_TRUE(sim.command("silent"));
    std::atomic<int> a{-2}, b{-2};
    std::thread ta([&] { a = echo(10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread tb([&] { b = echo(11); }); // waits on the command lock
    ta.join();
    tb.join();
    EXPECT_EQ(a, EZSP_ASH_ERROR_TIMEOUTS);
    EXPECT_EQ(b, EZSP_NOT_CONNECTED);
    EXPECT_EQ(g_errors, 1);
    EXPECT_EQ(g_last_error, EZSP_ASH_ERROR_TIMEOUTS);
    g_speed = 1;
    start();
    EXPECT_EQ(sim.count("rx RST"), 2);
    std::atomic<int> ok{0};
    std::thread t1([&] { ok += echo(12) == EZSP_SUCCESS; });
    std::thread t2([&] { ok += echo(13) == EZSP_SUCCESS; });
    t1.join();
    t2.join();
    EXPECT_EQ(ok, 2);
}

TEST_F(EzspOnSim, KeyCarryingFramesAreNotTraced)
{
    start();
    {
        std::lock_guard<std::mutex> l(g_log_mu);
        g_log.clear();
    }
    const uint8_t eui[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t key[16];
    memset(key, 0xA7, sizeof(key));
    uint8_t params[32], rsp[8];
    int n = ezsp_encode_command(EZSP_ADD_TRANSIENT_LINK_KEY, params, sizeof(params), eui, key);
    ASSERT_EQ(n, 24);
    size_t rn;
    ezsp_command(&h, EZSP_ADD_TRANSIENT_LINK_KEY, params, (size_t)n, rsp, sizeof(rsp), &rn);
    std::lock_guard<std::mutex> l(g_log_mu);
    EXPECT_NE(g_log.find("addTransientLinkKey(0xaf)"), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("a7 a7"), std::string::npos);
    EXPECT_EQ(g_log.find("a7a7"), std::string::npos);
    for (const std::string &line : sim.log())
        EXPECT_EQ(line.find("a7a7"), std::string::npos) << line;
}

// The queue's thresholds in the bytes of the host's ACKs: nRdy from the callback that leaves fewer
// than EZSP_CALLBACK_RESERVE slots free, again every ASH_T_NRDY_REFRESH ms while it lasts, and an ACK
// without it as soon as a dispatch leaves that many free.
TEST_F(EzspOnSim, AcksCarryNotReadyWhileTheCallbackQueueIsNearlyFull)
{
    start();
    const int full = EZSP_CALLBACK_QUEUE - EZSP_CALLBACK_RESERVE + 1; // the first count that holds
    for (int i = 1; i <= full; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sim.command(inject(i)));
        ASSERT_TRUE(tick_until([&] { return queued() == i; }));
        std::vector<ash_frame> acks = written_acks();
        ASSERT_FALSE(acks.empty());
        EXPECT_EQ(acks.back().type, ASH_FRAME_ACK);
        EXPECT_EQ(acks.back().nrdy != 0, i >= full) << "control 0x" << std::hex << (int)acks.back().control;
    }
    EXPECT_TRUE(tick_until([&] { return sim.count("callbacks held (nRdy)") == 1; }));
    ASSERT_TRUE(sim.command(inject(full + 1))); // held by the NCP

    // The hold is refreshed once its period has passed, with the same ackNum and no DATA between.
    size_t before = written_acks().size();
    g_ahead += ASH_T_NRDY_REFRESH;
    ASSERT_EQ(ezsp_host_tick(&h), EZSP_SUCCESS);
    std::vector<ash_frame> acks = written_acks();
    ASSERT_EQ(acks.size(), before + 1);
    EXPECT_EQ(acks.back().control, ASH_CONTROL_ACK | ASH_NRDY_BIT | acks[before - 1].ack_num);

    // Dispatched one by one: the ACK without nRdy goes out when the queue has room again, at once.
    struct Seen {
        int queued;
        size_t acks;
        bool nrdy;
    };
    struct Watch {
        ezsp_host *h;
        std::vector<Seen> seen;
    } watch{&h, {}};
    int run = ezsp_host_dispatch(&h, [](void *arg, const ezsp_frame *) {
        Watch *w = (Watch *)arg;
        std::vector<ash_frame> a = written_acks();
        w->seen.push_back({w->h->q_count, a.size(), a.back().nrdy != 0});
    }, &watch);
    ASSERT_EQ(run, full);
    for (const Seen &s : watch.seen) {
        SCOPED_TRACE(s.queued);
        bool room = EZSP_CALLBACK_QUEUE - s.queued >= EZSP_CALLBACK_RESERVE;
        EXPECT_EQ(s.acks, before + 1 + (room ? 1 : 0)) << "one ACK, when the queue had room again";
        EXPECT_EQ(s.nrdy, !room);
    }
    EXPECT_TRUE(tick_until([&] { return queued() == 1; })) << "the held callback comes after the ACK";
    EXPECT_EQ(sim.count("callbacks resumed (nRdy clear)"), 1);
    EXPECT_EQ(h.callbacks_dropped, 0u);
}

// Three times as many callbacks as the queue holds, sent within the NCP's window of five while the
// host dispatches none: the host holds the NCP off beyond its one-second hold, then takes every
// callback in order as it dispatches. None is dropped.
TEST_F(EzspOnSim, BurstBeyondTheQueueIsHeldOffAndDeliveredWhole)
{
    start();
    const int n = 3 * EZSP_CALLBACK_QUEUE;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            ezsp_host_tick(&h);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(sim.command(inject(i)));
    // Held for three refresh periods (longer than the NCP's own hold) with nothing dispatched.
    uint64_t held_at = 0;
    uint64_t end = ash_now_ms() + 10000;
    while (ash_now_ms() < end && (!held_at || ash_now_ms() - held_at < 3 * ASH_T_NRDY_REFRESH)) {
        if (!held_at && sim.count("callbacks held (nRdy)") > 0)
            held_at = ash_now_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    reader.join();
    ASSERT_NE(held_at, 0u) << "the NCP was never held off";
    int held = queued();
    EXPECT_GT(held, EZSP_CALLBACK_QUEUE - EZSP_CALLBACK_RESERVE);
    EXPECT_LE(held, EZSP_CALLBACK_QUEUE);
    EXPECT_EQ(sim.count("callbacks resumed"), 0) << "the refreshed nRdy kept the NCP waiting";

    std::vector<int> got;
    auto take = [](void *arg, const ezsp_frame *f) {
        if (f->id == EZSP_CUSTOM_FRAME_HANDLER && f->len == 2)
            ((std::vector<int> *)arg)->push_back(f->params[1]);
    };
    EXPECT_TRUE(tick_until([&] {
        ezsp_host_dispatch(&h, take, &got);
        return (int)got.size() >= n;
    }));
    ASSERT_EQ((int)got.size(), n);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(got[i], i);
    EXPECT_EQ(h.callbacks_dropped, 0u);
    EXPECT_EQ(sim.count("callbacks resumed (1 s without nRdy)"), 0);
    EXPECT_GT(sim.count("callbacks resumed (nRdy clear)"), 0);
    EXPECT_EQ(g_errors, 0);
}

} // namespace
