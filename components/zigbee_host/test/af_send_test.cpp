// The send routine against the simulated NCP: the command by message type, the source route set
// first, and what a failed route, an unsent type, an overlong payload and a lost link return.
#include "framework/af-event.h"
#include "framework/af-main-host.h"
#include "framework/af-send.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"

#include "ncp_sim_process.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

int g_relays = 0; // relays of the known route to 0x1234 (0: none known)
// Gives relays 0x2000, 0x2001 and so on for the single destination 0x1234. On false the two
// outputs are left unwritten, so a caller may use them only after true.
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
        // No hooks are passed, so this fixture does not dispatch the NCP's callbacks to the host's
        // command handlers. The test that needs them starts the host a second time.
        ASSERT_EQ(af_main_host_init(&ops, nullptr), 0);
        ASSERT_EQ(af_ncp_start(nullptr), 0);
        af_send_set_source_route_lookup(route_lookup);
    }
    void TearDown() override
    {
        // The lookup is a global setting of the send code, so it is removed for tests that expect
        // no route.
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
    // Status 0x00 means the NCP took the message. The two 0x02 rows are types this routine does
    // not send. With ten relays the NCP refuses the route, its 0xA9 is returned, and the unicast
    // that would have followed is not sent.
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
        // The frame is built anew for each case because a send writes the sequence number into it.
        // It starts at 0, so a non-zero value afterwards must come from this send.
        ember_aps_frame aps = {0x0104, 0x0006, 1, 1, 0x0140, 0x0007, 0};
        const uint8_t zcl[] = {0x01, 0x10, 0x01};
        // The simulator's log is shared by all the cases, so the check compares counts before and
        // after. "unicast to 0x1234" is already there from the second case when the third one must
        // not add another.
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

// This clock stands still unless the test moves it, so the one-minute expiry can be checked
// exactly and without waiting.
std::atomic<uint64_t> g_clock{5000000};
uint64_t test_clock() { return g_clock.load(); }

TEST_F(AfSendOnSim, RetriedUnicastsInFlightStayWithinTheNcpsCount)
{
    ASSERT_TRUE(sim.command("aps_ack_delay 1000")); // the NCP reports no message sent until told
    af_event_set_clock(test_clock);
    // The slots are kept in global state, so leftovers from an earlier test are dropped before the
    // limit is set.
    af_send_unicast_reset();
    af_send_set_unicast_limit(4);
    const uint8_t zcl[] = {0x01, 0x10, 0x01};
    ember_aps_frame retried = {0x0104, 0x0006, 1, 1, EMBER_APS_OPTION_RETRY, 0, 0};
    std::vector<uint8_t> seqs;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(af_send(EMBER_OUTGOING_DIRECT, 0x4321, &retried, 1, zcl, sizeof(zcl), 0), 0x00) << i;
        // The sequence numbers identify the messages later, when their completion is reported.
        seqs.push_back(retried.sequence);
    }
    EXPECT_EQ(af_send_unicast_in_flight(), 4);
    // All four slots are taken at this point. Both kinds of unicast that ask for APS retries are
    // held back with 0x72. The unicast without retries and the broadcast still go out, because
    // neither takes a slot, even though the broadcast has the retry option set.
    const struct {
        const char *what;
        uint8_t type;
        uint16_t options;
        uint8_t status;
    } cases[] = {
        {"one more retried unicast: held by the host", EMBER_OUTGOING_DIRECT, EMBER_APS_OPTION_RETRY, 0x72},
        {"via the binding table, retried", EMBER_OUTGOING_VIA_BINDING, EMBER_APS_OPTION_RETRY, 0x72},
        {"a unicast without APS retries", EMBER_OUTGOING_DIRECT, 0x0000, 0x00},
        {"a broadcast", EMBER_OUTGOING_BROADCAST, EMBER_APS_OPTION_RETRY, 0x00},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int sent = sim.count("sendUnicast type") + sim.count("broadcast to");
        ember_aps_frame aps = {0x0104, 0x0006, 1, 1, c.options, 0, 0};
        uint16_t dest = c.type == EMBER_OUTGOING_BROADCAST ? 0xFFFD : 0x4321;
        EXPECT_EQ(af_send(c.type, dest, &aps, 1, zcl, sizeof(zcl), 0), c.status);
        // The counts show where the decision was made: a send answered with 0x72 here never
        // reached the NCP, while an accepted one added exactly one line.
        EXPECT_EQ(sim.count("sendUnicast type") + sim.count("broadcast to"), sent + (c.status == 0 ? 1 : 0));
    }
    EXPECT_EQ(sim.count("refused 0x72"), 0) << "the NCP never had to refuse";
    // The messageSentHandler of the third frees its slot; one of another sequence frees the oldest.
    ember_aps_frame done = retried;
    // The count goes from 4 to 3 by the matching sequence, stays at 3 for a report without the
    // retry option, and falls to 2 when the number is unknown and the oldest slot is given up.
    done.sequence = seqs[2];
    af_send_unicast_done(EMBER_OUTGOING_DIRECT, &done);
    EXPECT_EQ(af_send_unicast_in_flight(), 3);
    done.options = 0;
    af_send_unicast_done(EMBER_OUTGOING_DIRECT, &done);
    EXPECT_EQ(af_send_unicast_in_flight(), 3) << "a unicast without retries held no slot";
    done.options = EMBER_APS_OPTION_RETRY;
    // The cast lets the sum wrap within a byte, as the sequence numbers themselves do.
    done.sequence = (uint8_t)(seqs[3] + 100);
    af_send_unicast_done(EMBER_OUTGOING_DIRECT, &done);
    EXPECT_EQ(af_send_unicast_in_flight(), 2);
    EXPECT_EQ(af_send(EMBER_OUTGOING_DIRECT, 0x4321, &retried, 1, zcl, sizeof(zcl), 0), 0x00);
    // A refusal of the NCP's own gives the slot back.
    ASSERT_TRUE(sim.command("unicast_reply 0x72"));
    // The slot is taken before the NCP answers, so its refusal has to return it: the count was 3
    // after the previous send and is 3 again here.
    EXPECT_EQ(af_send(EMBER_OUTGOING_DIRECT, 0x4321, &retried, 1, zcl, sizeof(zcl), 0), 0x72);
    EXPECT_EQ(af_send_unicast_in_flight(), 3);
    ASSERT_TRUE(sim.command("unicast_reply 0"));
    // A message without its messageSentHandler for a minute no longer counts.
    EXPECT_EQ(af_send(EMBER_OUTGOING_DIRECT, 0x4321, &retried, 1, zcl, sizeof(zcl), 0), 0x00);
    EXPECT_EQ(af_send(EMBER_OUTGOING_DIRECT, 0x4321, &retried, 1, zcl, sizeof(zcl), 0), 0x72);
    // The fourth slot was filled just above and a further send was held. Once the clock passes the
    // expiry time, all four old entries lapse together, so the next send is accepted and is the
    // only one counted.
    g_clock += AF_APS_IN_FLIGHT_EXPIRE_MS;
    EXPECT_EQ(af_send(EMBER_OUTGOING_DIRECT, 0x4321, &retried, 1, zcl, sizeof(zcl), 0), 0x00);
    EXPECT_EQ(af_send_unicast_in_flight(), 1);
    af_send_unicast_reset();
    EXPECT_EQ(af_send_unicast_in_flight(), 0);
    af_event_set_clock(nullptr);
    // The limit is global as well and goes back to its default for later tests.
    af_send_set_unicast_limit(AF_APS_UNICAST_DEFAULT);
}

TEST_F(AfSendOnSim, MessageSentHandlersOfTheNcpFreeTheSlots)
{
    // SetUp started the host without callbacks. It is started again with them, since otherwise no
    // messageSentHandler would reach the send code and the three slots would stay taken.
    af_main_host_deinit();
    af_main_host_hooks hooks{};
    hooks.callbacks = af_command_callbacks;
    ASSERT_EQ(af_main_host_init(&ops, &hooks), 0);
    ASSERT_EQ(af_ncp_start(nullptr), 0);
    af_send_unicast_reset();
    af_send_set_unicast_limit(3);
    const uint8_t zcl[] = {0x01, 0x10, 0x01};
    ember_aps_frame retried = {0x0104, 0x0006, 1, 1, EMBER_APS_OPTION_RETRY, 0, 0};
    // Twelve retried unicasts through a limit of three: each refusal waits for the NCP's
    // messageSentHandlers, which the main loop's passes dispatch.
    int sent = 0, refused = 0;
    // Each round sends once, runs one pass of the main loop and sleeps 1 ms, so 10000 rounds bound
    // the wait. A refused send is simply tried again in the next round.
    for (int pass = 0; pass < 10000 && sent < 12; pass++) { // at most 10 s on a loaded machine
        uint8_t st = af_send(EMBER_OUTGOING_DIRECT, 0x4321, &retried, 1, zcl, sizeof(zcl), 0);
        ASSERT_TRUE(st == 0x00 || st == 0x72) << (int)st;
        if (st == 0x00)
            sent++;
        else
            refused++;
        ASSERT_LE(af_send_unicast_in_flight(), 3);
        kora_af_main_loop_pass();
        usleep(1000);
    }
    EXPECT_EQ(sent, 12);
    // At least one refusal proves that the limit was really reached. Without it the test would
    // pass even if nothing were being counted.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(sim.count("refused 0x72"), 0);
    af_send_set_unicast_limit(AF_APS_UNICAST_DEFAULT);
}

TEST_F(AfSendOnSim, TooLongAndLinkDown)
{
    ember_aps_frame aps = {0x0104, 0x0006, 1, 1, 0x0140, 0, 0};
    uint8_t big[255];
    memset(big, 0x33, sizeof(big));
    // 220 bytes of payload come with 16 bytes of sendUnicast parameters (1 + 2 + 11 + 1 + 1),
    // which together are more than the 220 EZSP bytes a DATA frame can carry. The message is
    // refused before anything is sent.
    EXPECT_EQ(af_send(EMBER_OUTGOING_DIRECT, 0x4321, &aps, 1, big, 220, 0), 0x74);
    EXPECT_EQ(sim.count("unicast to"), 0);
    ASSERT_TRUE(sim.command("error 0x51"));
    const uint8_t zcl[] = {0x01, 0x10, 0x01};
    uint8_t first = af_send(EMBER_OUTGOING_DIRECT, 0x4321, &aps, 1, zcl, sizeof(zcl), 0);
    // A send may still succeed before the host has read the ERROR frame, so it is repeated up to
    // 20 times until the lost link shows as 0xFF.
    for (int i = 0; i < 20 && first != 0xFF; i++) // the ERROR may still be on its way
        first = af_send(EMBER_OUTGOING_DIRECT, 0x4321, &aps, 1, zcl, sizeof(zcl), 0);
    EXPECT_EQ(first, 0xFF);
    // Once the link is down, a broadcast gets the same 0xFF as a unicast.
    EXPECT_EQ(af_send(EMBER_OUTGOING_BROADCAST, 0xFFFC, &aps, 1, zcl, sizeof(zcl), 0), 0xFF);
    EXPECT_TRUE(af_main_host_state_get()->ncp_reset);
}

} // namespace
