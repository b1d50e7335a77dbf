// Our ASH + EZSP host layer against the simulated NCP over a pty: start-up, commands under the
// simulator's faults, recovery after ERROR or an unasked reset, a lost NCP, and traces.
#include "framework/af-main-host.h"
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

namespace {

std::atomic<int> g_errors{0};
std::atomic<int> g_last_error{0};
void count_error(void *, uint8_t status)
{
    g_errors++;
    g_last_error = status;
}

// A clock running `g_speed` times faster than the real one, for the ACK time-outs of a lost NCP.
std::atomic<int> g_speed{1};
uint64_t fast_clock()
{
    using namespace std::chrono;
    static const auto t0 = steady_clock::now();
    return 1000000 + (uint64_t)duration_cast<milliseconds>(steady_clock::now() - t0).count() * g_speed;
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
        ezsp_host_init(&h, &ops, count_error, nullptr);
        g_errors = 0;
        g_speed = 1;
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

} // namespace
