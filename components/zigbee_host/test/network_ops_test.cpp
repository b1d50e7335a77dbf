// The host API's network operations against the simulated NCP: the network state, leaving, forming
// with given and with its own parameters, the network information record, and the refusals while
// the NCP is not up.
#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"
#include "framework/device-table.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_network.h"

#include "host_on_sim_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// First in this binary: the NCP was never started; nothing reaches it.
TEST(NetworkNcpDown, EveryOperationAnswers255)
{
    ASSERT_FALSE(af_main_host_state_get()->ncp_ready);
    z3_net_info info;
    EXPECT_EQ(z3_slabs_get_network_status(), 255);
    EXPECT_EQ(z3_slabs_leave_network(1), 255);
    EXPECT_EQ(z3_slabs_create_network(1, 0x1234, 3, 15), 255);
    EXPECT_EQ(z3_slabs_auto_create_network(), 255);
    EXPECT_EQ(z3_slabs_get_network_info(&info), 255);
}

class NetworkOnSim : public HostOnSimTest {
protected:
    void TearDown() override
    {
        kora_dt_fault_replace_set(false);
        HostOnSimTest::TearDown();
    }
};

TEST_F(NetworkOnSim, LeavesFormsAndReportsTheNetwork)
{
    EXPECT_EQ(z3_slabs_get_network_status(), 2);
    // Leaving with the keep flag: the device table survives the next network-down.
    EXPECT_EQ(z3_slabs_leave_network(1), 0);
    EXPECT_TRUE(kora_dt_fault_replace_get());
    EXPECT_EQ(sim.count("ezsp cmd leaveNetwork"), 1);
    EXPECT_EQ(z3_slabs_get_network_status(), 0);
    EXPECT_EQ(z3_slabs_leave_network(0), 0x70) << "not on a network";

    // Forming with given parameters, then the record of what the NCP holds.
    // Channels outside 11-26 are refused before the NCP is asked.
    EXPECT_EQ(z3_slabs_create_network(1, 0x4321, 5, 10), 0x02);
    EXPECT_EQ(z3_slabs_create_network(1, 0x4321, 5, 27), 0x02);
    EXPECT_EQ(sim.count("formNetwork"), 0);
    EXPECT_EQ(z3_slabs_create_network(1, 0x4321, 5, 25), 0);
    EXPECT_EQ(sim.count("formNetwork pan 0x4321"), 1);
    EXPECT_EQ(sim.count("channel 25 power 5"), 1);
    EXPECT_EQ(sim.count("gpSinkTableClearAll"), 1);
    EXPECT_EQ(sim.count("clearBindingTable"), 1);
    z3_net_info info;
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(z3_slabs_get_network_info(&info), 0);
    EXPECT_STREQ(info.node_eui_str, "00124b0001020304");
    EXPECT_EQ(info.node_id, 0x0000);
    EXPECT_EQ(info.pan_id, 0x4321);
    EXPECT_EQ(info.channel, 25);
    EXPECT_EQ(info.net_status, 2u);
    EXPECT_EQ(info.radio_tx_power, 5);
    EXPECT_STREQ(info.ver, "1.0.8");
    EXPECT_EQ(info.manufacturer_id, 0x1002);
    EXPECT_EQ(strlen(info.ext_pan_id), 16u);
    // The key is in the record, never in the log.
    uint8_t none[16];
    memset(none, 0xFF, sizeof(none));
    EXPECT_NE(memcmp(info.network_key, none, 16), 0);
    EXPECT_EQ(zbh::log_count("nodeEuiStr = 00124b0001020304."), 1);
    EXPECT_EQ(zbh::log_count("Get radion info: page [0] chan [25] pwr [5]."), 1);

    // Its own choice: centralized, a valid PAN id, one of the preferred channels.
    EXPECT_EQ(z3_slabs_leave_network(0), 0);
    EXPECT_EQ(z3_slabs_auto_create_network(), 0);
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(z3_slabs_get_network_info(&info), 0);
    EXPECT_NE(info.pan_id, 0x0000);
    EXPECT_NE(info.pan_id, 0xFFFF);
    EXPECT_TRUE(info.channel == 11 || info.channel == 15 || info.channel == 20 || info.channel == 25) << info.channel;
    EXPECT_EQ(info.radio_tx_power, 3);
}

} // namespace
