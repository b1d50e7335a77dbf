// Long permit join on the driven clock: devices wait for their link-key outcome or 20 s after their
// last announce; the check thread hands due ones to the host loop's special-task queue and ends
// with an empty map. Also the NCP link-busy flag. Race check: configure a build folder with
// -DPANEL_TSAN=ON and run this binary there.
#include "framework/call-command-handler.h"
#include "framework/device-table-discovery.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"
#include "pal_zigbee_host_slabs/slabs_host_long_permit_join.h"
#include "gw_ez_map.h"
#include "zb_host_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace zbh;

namespace {

struct Admitted {
    uint8_t eui64[8];
    uint16_t node_id;
};
std::vector<Admitted> s_admitted;

void admit(const uint8_t eui64[8], uint16_t node_id)
{
    Admitted a;
    memcpy(a.eui64, eui64, 8);
    a.node_id = node_id;
    s_admitted.push_back(a);
}
int whitelisted(const uint8_t *) { return 1; }

// Waits (real time) for an event of another thread.
bool wait_for(const std::function<bool()> &done, int ms = 3000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

class LongPermitJoin : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_EQ(slabs_host_LPJ_init(), 0);
        KORA_GW_HOST_PART_OPS_S p{};
        pal_zg_slabs_part_ops_fill(&p);
        kora_gw_host_set_part_ops(&p);
        dt_discovery_hooks h{};
        h.new_device = admit;
        h.whitelist = whitelisted; // the handed-over device is admitted while the network is closed
        dt_discovery_set_hooks(&h);
        s_admitted.clear();
    }
    void TearDown() override
    {
        // Nothing may stay behind for the next test: the thread ends with the map.
        advance_s(LPJ_WAIT_S);
        slabs_host_LPJ_clock_moved();
        EXPECT_TRUE(wait_for([] { return !slabs_host_LPJ_task_running(); }));
        poll(8);
        dt_discovery_set_hooks(nullptr);
        HostTest::TearDown();
    }
    // Moves the driven clock and waits until the thread has logged what it does next.
    void advance_and_see(uint32_t s, const std::string &line)
    {
        advance_s(s);
        slabs_host_LPJ_clock_moved();
        EXPECT_TRUE(wait_for([&] { return log_count(line) > 0; })) << line;
    }
    // Runs host loop passes until n devices were admitted.
    bool admitted(size_t n)
    {
        return wait_for([&] {
            poll();
            return s_admitted.size() >= n;
        });
    }
    const uint8_t eui_a[8] = {0x01, 0xCC, 0xBB, 0xAA, 0x00, 0x4B, 0x12, 0x00};
    const uint8_t eui_b[8] = {0x02, 0xCC, 0xBB, 0xAA, 0x00, 0x4B, 0x12, 0x00};
};

TEST_F(LongPermitJoin, ReAnnounceRestartsTheTwentySeconds)
{
    ASSERT_EQ(slabs_host_LPJ_announce_add(0x3A01, eui_a, 0xC8), 0);
    EXPECT_TRUE(slabs_host_LPJ_task_running());
    advance_s(15);
    ASSERT_EQ(slabs_host_LPJ_announce_add(0x3A02, eui_a, 0xB0), 0);
    EXPECT_EQ(log_count("long permit join announce add to map success already exist change node.00124b00aabbcc01"), 1);
    EXPECT_EQ(slabs_host_LPJ_count(), 1);
    EXPECT_TRUE(slabs_host_LPJ_node_announced(0x3A02));
    EXPECT_FALSE(slabs_host_LPJ_node_announced(0x3A01));

    advance_and_see(5, "long permit join check task need sleep 15 s."); // 20 s after the first
    poll(3);
    EXPECT_TRUE(s_admitted.empty());
    advance_and_see(14, "long permit join check task need sleep 1 s.");
    poll(3);
    EXPECT_TRUE(s_admitted.empty());
    advance_s(1); // 20 s after the second announce
    slabs_host_LPJ_clock_moved();
    ASSERT_TRUE(admitted(1));
    EXPECT_EQ(s_admitted[0].node_id, 0x3A02);
    EXPECT_EQ(memcmp(s_admitted[0].eui64, eui_a, 8), 0);
    EXPECT_EQ(log_count("LPJ node time out 00124b00aabbcc01"), 1);
    EXPECT_TRUE(wait_for([] { return !slabs_host_LPJ_task_running(); }));
    EXPECT_EQ(log_count("long permit join check_task stop."), 1);
    EXPECT_EQ(slabs_host_LPJ_count(), 0);
}

TEST_F(LongPermitJoin, LinkKeyOutcomes)
{
    const uint8_t all_ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const struct {
        const char *what;
        const uint8_t *eui;
        uint8_t status;
        int rc;
        size_t admitted; // handed over at once
        int left;        // entries left of the one announced
    } cases[] = {
        {"verification success", eui_a, 0x34, 0, 1, 0},
        {"verification failure", eui_a, 0x33, 0, 0, 0},
        {"verification time-out", eui_a, 0x32, 0, 0, 0},
        {"other status", eui_a, 0x03, 0, 0, 1},
        {"EUI-64 not waiting", eui_b, 0x34, GW_EZ_ERR_NOT_FOUND, 0, 1},
        {"all 0xFF", all_ff, 0x34, -1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s_admitted.clear();
        ASSERT_EQ(slabs_host_LPJ_announce_add(0x3A01, eui_a, 0xC8), 0);
        advance_s(5);
        EXPECT_EQ(slabs_host_LPJ_tc_link_key_status(c.eui, c.status), c.rc);
        EXPECT_EQ(s_admitted.size(), c.admitted); // on the host thread, without a loop pass
        EXPECT_EQ(slabs_host_LPJ_count(), c.left);
        if (c.left == 0) {
            EXPECT_TRUE(wait_for([] { return !slabs_host_LPJ_task_running(); }));
        }
        slabs_host_LPJ_remove(eui_a);
        EXPECT_TRUE(wait_for([] { return !slabs_host_LPJ_task_running(); }));
        poll(3);
        EXPECT_EQ(s_admitted.size(), c.admitted) << "nothing more is handed over";
    }
}

TEST_F(LongPermitJoin, OldestEntryAndTwoDevices)
{
    ASSERT_EQ(slabs_host_LPJ_announce_add(0x3A01, eui_a, 0xC8), 0);
    advance_s(3);
    ASSERT_EQ(slabs_host_LPJ_announce_add(0x3A02, eui_b, 0xC9), 0);
    lpj_entry e;
    ASSERT_EQ(slabs_host_LPJ_get_oldest_node(&e), 0);
    EXPECT_EQ(e.node_id, 0x3A01);
    advance_s(17);
    slabs_host_LPJ_clock_moved();
    ASSERT_TRUE(admitted(1));
    EXPECT_EQ(s_admitted[0].node_id, 0x3A01);
    EXPECT_TRUE(wait_for([] { return log_count("long permit join check task need sleep 3 s.") > 0; }));
    EXPECT_TRUE(slabs_host_LPJ_task_running());
    advance_s(3);
    slabs_host_LPJ_clock_moved();
    ASSERT_TRUE(admitted(2));
    EXPECT_EQ(s_admitted[1].node_id, 0x3A02);
    EXPECT_TRUE(wait_for([] { return !slabs_host_LPJ_task_running(); }));
}

// Announces while the thread ends: every entry still finds a thread and is handed over once.
TEST_F(LongPermitJoin, AnnouncesRacingTheThreadsEnd)
{
    const int rounds = 200;
    for (int i = 0; i < rounds; i++) {
        uint8_t eui[8];
        memcpy(eui, eui_a, 8);
        eui[1] = (uint8_t)i;
        eui[2] = (uint8_t)(i >> 8);
        ASSERT_EQ(slabs_host_LPJ_announce_add((uint16_t)(0x1000 + i), eui, 0xC8), 0);
        if (i % 2 == 0)
            slabs_host_LPJ_tc_link_key_status(eui, 0x33); // empties the map: the thread ends
    }
    EXPECT_EQ(slabs_host_LPJ_count(), rounds / 2);
    EXPECT_TRUE(slabs_host_LPJ_task_running());
    advance_s(LPJ_WAIT_S);
    slabs_host_LPJ_clock_moved();
    ASSERT_TRUE(wait_for([&] {
        poll();
        return s_admitted.size() >= (size_t)rounds / 2 && !slabs_host_LPJ_task_running();
    }, 10000));
    poll(5);
    EXPECT_EQ(s_admitted.size(), (size_t)rounds / 2);
    EXPECT_EQ(slabs_host_LPJ_count(), 0);
}

// The host's own wiring: an announce during a long permit join goes to the map, the NCP's
// key-establishment callback hands the device over.
TEST_F(LongPermitJoin, AnnounceAndKeyCallbackThroughTheHostsHooks)
{
    KORA_HOST_API_OPS_S o = fake_ops();
    o.set_network_status = nullptr; // the layer's own kept status
    kora_host_api_set_ops_for_test(&o);
    dt_discovery_hooks h{};
    pal_zg_slabs_discovery_hooks_fill(&h);
    EXPECT_TRUE(h.long_permit_join && h.long_permit_busy);
    h.new_device = admit;
    dt_discovery_set_hooks(&h);
    pal_zigbee_host_set_network_status(0, 2);
    NewDeviceJoinHandler(0x3A01, eui_a, 0xC8);
    EXPECT_EQ(slabs_host_LPJ_count(), 1);
    EXPECT_TRUE(s_admitted.empty());

    ezsp_frame f{};
    f.id = 0x9B;
    memcpy(f.params, eui_a, 8);
    f.params[8] = 0x34;
    f.len = 9;
    pal_zigbee_host_set_network_status(0, 1);
    af_key_establishment_handler(&f);
    ASSERT_EQ(s_admitted.size(), 1u);
    EXPECT_EQ(s_admitted[0].node_id, 0x3A01);
    EXPECT_EQ(slabs_host_LPJ_count(), 0);
    pal_zigbee_host_set_network_status(0, 0);
}

TEST(NcpLinkBusy, ASetToTheSameValueTakesNoWriteLock)
{
    slabs_host_set_ncp_busy(0);
    uint32_t w = slabs_host_ncp_busy_writes();
    slabs_host_set_ncp_busy(0);
    EXPECT_EQ(slabs_host_ncp_busy_writes(), w);
    slabs_host_set_ncp_busy(1);
    EXPECT_EQ(slabs_host_get_ncp_busy(), 1);
    slabs_host_set_ncp_busy(1);
    EXPECT_EQ(slabs_host_ncp_busy_writes(), w + 1);
    slabs_host_set_ncp_busy(0);
}

} // namespace
