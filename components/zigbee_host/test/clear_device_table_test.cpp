// The network's factory reset on the host side against the simulated NCP: the device table and
// the NCP's binding table emptied through the stack slot the host's 0x11 handler calls.
#include "framework/device-table.h"
#include "pal_zigbee_host.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"

#include "host_on_sim_fixture.h"

#include <gtest/gtest.h>

namespace {

using ClearTableOnSim = HostOnSimTest;

TEST_F(ClearTableOnSim, FactoryResetEmptiesTheDeviceAndBindingTables)
{
    const char *devs[] = {"00158d0000000001", "00158d0000000003"};
    const uint8_t eui[][8] = {{0x01, 0, 0, 0, 0, 0x8d, 0x15, 0x00}, {0x03, 0, 0, 0, 0, 0x8d, 0x15, 0x00}};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0, z3_slabs_device_table_force_update((uint16_t)(0x1001 + 2 * i), devs[i]));
        ASSERT_EQ(0x1001 + 2 * i, kora_dt_node_id_from_eui64(eui[i]));
    }
    int before = sim.count("clearBindingTable");
    // The slot is filled: the wrapper reaches it (no "invalid ... reg").
    EXPECT_EQ(0, pal_zigbee_host_clear_device_table(0));
    EXPECT_EQ(0, zbh::log_count("invalid kora_host_api_clear_device_table reg"));
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(0xFFFF, kora_dt_node_id_from_eui64(eui[i])) << devs[i];
    EXPECT_EQ(before + 1, sim.count("clearBindingTable"));
    EXPECT_EQ(1, zbh::log_count("Clear all dev table end."));
}

} // namespace
