// The send routine against the simulated NCP: the command by message type, the source route set
// first, and what a failed route, an unsent type, an overlong payload and a lost link return.
#include "framework/af-main-host.h"
#include "framework/af-send.h"
#include "framework/ash-serial-fd.h"

#include "ncp_sim_process.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

int g_relays = 0; // relays of the known route to 0x1234 (0: none known)
bool route_lookup(uint16_t destination, uint16_t *relays, uint8_t *count)
{
    if (destination != 0x1234 || g_relays == 0)
        return false;
    for (int i = 0; i < g_relays; i++)
        relays[i] = (uint16_t)(0x2000 + i);
    *count = (uint8_t)g_relays;
    return true;
}

class AfSendOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &ops), 0);
        ASSERT_EQ(af_main_host_init(&ops, nullptr), 0);
        ASSERT_EQ(af_ncp_start(nullptr), 0);
        af_send_set_source_route_lookup(route_lookup);
    }
    void TearDown() override
    {
        af_send_set_source_route_lookup(nullptr);
        af_main_host_deinit();
        ash_serial_fd_close(&line);
    }
    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops ops{};
};

TEST_F(AfSendOnSim, CommandByMessageType)
{
    const struct {
        const char *what;
        uint8_t type;
        uint16_t dest;
        int relays;
        uint8_t status;
        const char *logged;     // in the simulator's log after the send, or null
        const char *not_logged; // never in it, or null
    } cases[] = {
        {"direct, no route known", EMBER_OUTGOING_DIRECT, 0x4321, 0, 0x00, "unicast to 0x4321", nullptr},
        {"direct, route set first", EMBER_OUTGOING_DIRECT, 0x1234, 2, 0x00, "source route to 0x1234 via 0x2000 0x2001", nullptr},
        {"direct, route refused", EMBER_OUTGOING_DIRECT, 0x1234, 10, 0xA9, "source route to 0x1234 refused", "unicast to 0x1234"},
        {"via binding", EMBER_OUTGOING_VIA_BINDING, 3, 0, 0x00, "unicast to 0x0003", nullptr},
        {"multicast", EMBER_OUTGOING_MULTICAST, 0, 0, 0x00, "multicast to group 0x0007", nullptr},
        {"broadcast", EMBER_OUTGOING_BROADCAST, 0xFFFD, 0, 0x00, "broadcast to 0xfffd", nullptr},
        {"multicast with alias", EMBER_OUTGOING_MULTICAST_WITH_ALIAS, 0, 0, 0x02, nullptr, nullptr},
        {"unknown type", 9, 0, 0, 0x02, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_relays = c.relays;
        ember_aps_frame aps = {0x0104, 0x0006, 1, 1, 0x0140, 0x0007, 0};
        const uint8_t zcl[] = {0x01, 0x10, 0x01};
        int logged = c.logged ? sim.count(c.logged) : 0;
        int not_logged = c.not_logged ? sim.count(c.not_logged) : 0;
        EXPECT_EQ(af_send(c.type, c.dest, &aps, 1, zcl, sizeof(zcl), 0), c.status);
        if (c.logged) {
            EXPECT_EQ(sim.count(c.logged), logged + 1);
        }
        if (c.not_logged) {
            EXPECT_EQ(sim.count(c.not_logged), not_logged);
        }
        if (c.status == 0x00) {
            EXPECT_NE(aps.sequence, 0); // the APS sequence the NCP gave
        }
    }
}

TEST_F(AfSendOnSim, TooLongAndLinkDown)
{
    ember_aps_frame aps = {0x0104, 0x0006, 1, 1, 0x0140, 0, 0};
    uint8_t big[255];
    memset(big, 0x33, sizeof(big));
    EXPECT_EQ(af_send(EMBER_OUTGOING_DIRECT, 0x4321, &aps, 1, big, 220, 0), 0x74);
    EXPECT_EQ(sim.count("unicast to"), 0);
    ASSERT_TRUE(sim.command("error 0x51"));
    const uint8_t zcl[] = {0x01, 0x10, 0x01};
    uint8_t first = af_send(EMBER_OUTGOING_DIRECT, 0x4321, &aps, 1, zcl, sizeof(zcl), 0);
    for (int i = 0; i < 20 && first != 0xFF; i++) // the ERROR may still be on its way
        first = af_send(EMBER_OUTGOING_DIRECT, 0x4321, &aps, 1, zcl, sizeof(zcl), 0);
    EXPECT_EQ(first, 0xFF);
    EXPECT_EQ(af_send(EMBER_OUTGOING_BROADCAST, 0xFFFC, &aps, 1, zcl, sizeof(zcl), 0), 0xFF);
    EXPECT_TRUE(af_main_host_state_get()->ncp_reset);
}

} // namespace
