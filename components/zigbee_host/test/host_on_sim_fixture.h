// The host's framework started on the simulated NCP over its serial line, with the network up
// (state 2) and the log capture emptied: the base of the tests of the host's operations on it.
#pragma once

#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"

#include "ncp_sim_process.h"
#include "zb_host_fixture.h"

#include <gtest/gtest.h>

class HostOnSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &ops), 0);
        af_main_host_hooks hooks{};
        hooks.callbacks = af_command_callbacks;
        ASSERT_EQ(af_main_host_init(&ops, &hooks), 0);
        ASSERT_EQ(af_ncp_start(nullptr), 0);
        ASSERT_TRUE(sim.command("network 2"));
        kora_af_main_loop_pass(); // the NCP is ready after an ordinary pass
        zbh::log_clear();
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ash_serial_fd_close(&line);
    }
    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops ops{};
};
