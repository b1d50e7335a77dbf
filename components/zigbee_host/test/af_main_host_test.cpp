// Host main against the simulated NCP: the EZSP error handler's counting, the loop pass's
// re-initialisation after an NCP fault, callback dispatch by id.
#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/ezsp-frames.h"

#include "ncp_sim_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

int g_hard_resets = 0;
int g_stack_status = 0;
void hard_reset() { g_hard_resets++; }
void on_stack_status(const ezsp_frame *f) { g_stack_status = f->len ? f->params[0] : -1; }

const af_callback_entry k_callbacks[] = {
    {EZSP_STACK_STATUS_HANDLER, on_stack_status},
    {0, nullptr},
};

class AfMainOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &ops), 0);
        af_main_host_hooks hooks = {};
        hooks.hard_reset_req = hard_reset;
        hooks.callbacks = k_callbacks;
        ASSERT_EQ(af_main_host_init(&ops, &hooks), 0);
        g_hard_resets = 0;
        g_stack_status = 0;
        ASSERT_EQ(af_ncp_start(nullptr), 0);
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ash_serial_fd_close(&line);
    }
    int nop()
    {
        size_t n;
        uint8_t r[4];
        return ezsp_command(af_ezsp(), EZSP_NOP, nullptr, 0, r, sizeof(r), &n);
    }
    // Runs passes until cond or about two seconds.
    template <typename F> bool passes_until(F cond)
    {
        for (int i = 0; i < 200 && !cond(); i++) {
            kora_af_main_loop_pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }

    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops ops{};
};

TEST_F(AfMainOnSim, InvalidFrameIdsTenToleratedTheEleventhReinitialises)
{
    ASSERT_TRUE(sim.command("invalid 11"));
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(nop(), EZSP_ERROR_INVALID_FRAME_ID);
    EXPECT_FALSE(af_main_host_state_get()->ncp_reset);
    EXPECT_EQ(g_hard_resets, 0);
    ASSERT_EQ(nop(), EZSP_ERROR_INVALID_FRAME_ID);
    EXPECT_TRUE(af_main_host_state_get()->ncp_reset);
    EXPECT_EQ(g_hard_resets, 1);
    kora_af_main_loop_pass();
    EXPECT_EQ(af_main_host_state_get()->reinit_count, 1u);
    EXPECT_EQ(sim.count("rx RST"), 2);
    EXPECT_EQ(nop(), EZSP_SUCCESS);
}

TEST_F(AfMainOnSim, StatusIgnoredOrImmediate)
{
    const struct {
        uint8_t status;
        int resets;
    } cases[] = {{0x45, 0}, {0x45, 0}, {0x51, 1}, {0x21, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        g_hard_resets = 0;
        ezspErrorHandler(c.status);
        EXPECT_EQ(g_hard_resets, c.resets);
        EXPECT_EQ(af_main_host_state_get()->ncp_reset, c.resets == 1);
        if (c.resets)
            kora_af_main_loop_pass();
    }
}

TEST_F(AfMainOnSim, NcpFaultWhileIdleIsOneReinitialisation)
{
    const char *faults[] = {"error 0x51", "reset"};
    for (const char *fault : faults) {
        SCOPED_TRACE(fault);
        g_hard_resets = 0;
        uint32_t before = af_main_host_state_get()->reinit_count;
        int rst = sim.count("rx RST");
        ASSERT_TRUE(passes_until([] { return af_main_host_state_get()->ncp_ready; }));
        ASSERT_TRUE(sim.command(fault));
        ASSERT_TRUE(passes_until([&] { return af_main_host_state_get()->reinit_count > before; }));
        for (int i = 0; i < 5; i++)
            kora_af_main_loop_pass();
        EXPECT_EQ(af_main_host_state_get()->reinit_count, before + 1);
        EXPECT_EQ(g_hard_resets, 1);
        EXPECT_EQ(sim.count("rx RST"), rst + 1);
        EXPECT_EQ(nop(), EZSP_SUCCESS);
        EXPECT_TRUE(af_main_host_state_get()->ncp_ready);
    }
}

TEST_F(AfMainOnSim, CallbacksGoToTheirHandlerAndTheCacheFollows)
{
    uint8_t p[2], r[4];
    size_t n;
    int len = ezsp_encode_command(EZSP_NETWORK_INIT, p, sizeof(p), 0x0003u);
    ASSERT_EQ(ezsp_command(af_ezsp(), EZSP_NETWORK_INIT, p, (size_t)len, r, sizeof(r), &n), EZSP_SUCCESS);
    EXPECT_EQ(r[0], 0x93) << "a blank NCP holds no network";
    // formNetwork: extended PAN id, PAN id 0x1A62, power 3, channel 15, the rest 0 and all channels.
    const uint8_t form[20] = {0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0xdd, 0x62, 0x1A,
                              3,    15,   0,    0,    0,    0,    0x00, 0xF8, 0xFF, 0x07};
    ASSERT_EQ(ezsp_command(af_ezsp(), EZSP_FORM_NETWORK, form, sizeof(form), r, sizeof(r), &n), EZSP_SUCCESS);
    EXPECT_EQ(r[0], EMBER_SUCCESS);
    ASSERT_TRUE(passes_until([] { return g_stack_status != 0; }));
    EXPECT_EQ(g_stack_status, 0x90);
    EXPECT_EQ(af_main_host_state_get()->network_state, 2);
    EXPECT_EQ(af_main_host_state_get()->pan_id, 0x1A62);
    EXPECT_EQ(af_main_host_state_get()->channel, 15);
    EXPECT_EQ(af_main_host_state_get()->node_id, 0x0000);
    EXPECT_EQ(sim.count("network init 0x0003"), 1);
}

} // namespace
