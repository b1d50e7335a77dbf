// The main road against the simulated NCP and a UDP gateway peer: an incomingMessageHandler becomes
// one exact 0x1004, the coordinator answers with Default Responses, and a 0x0005 On reaches the NCP
// as sendUnicast (read back by the simulator's own ZCL decoder). The duplicate filter as a table.
#include "zb_host_fixture.h"

#include "framework/af-event.h"
#include "framework/af-main-host.h"
#include "framework/af-send.h"
#include "framework/ash-serial-fd.h"
#include "framework/ash-host.h"
#include "framework/call-command-handler.h"
#include "framework/device-table-discovery.h"
#include "framework/device-table.h"
#include "framework/zcl-core.h"
#include "framework/callback-stub.h"
#include "ncp_sim_process.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"
#include "kora_gw_host_whitelist.h"
#include "pkl_root.h"
#include "z3_nwk_info_file.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace zbh;

namespace {

// Repeats step until cond holds, for at most ten seconds of wall time: a bound for a loaded
// machine, never a speed check (each main-loop pass ends early when the NCP sends).
template <class Cond, class Step> bool until(Cond cond, Step step, int limit_ms = 10000)
{
    // The steady clock is not moved by changes of the system time, so the limit holds even if the
    // date is set meanwhile.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // The condition is tested before the deadline, so a last step that fulfils it still counts,
    // and a condition already true returns without running step.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        step();
    }
    return true;
}

// Least significant byte first; read from the end it gives the text form 00124b0012345678 used
// throughout.
const uint8_t k_eui[8] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00};

// Stands in for the join table: it knows node 0x1A2B and answers -1 for others, so a test can use
// another node as one that cannot be resolved.
int join_dev_id(uint16_t node, char *out, size_t cap)
{
    if (node != 0x1A2B)
        return -1;
    snprintf(out, cap, "%s", "00124b0012345678");
    return 0;
}

// Lower-case hex without separators, the form in which the simulator's inject command takes its
// bytes.
std::string hexs(const std::vector<uint8_t> &v)
{
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02x", x);
        s += b;
    }
    return s;
}

// incomingMessageHandler parameters: unicast from 0x1A2B, endpoints 1/1, LQI 0xC8, RSSI -40.
std::string incoming(uint16_t cluster, const std::vector<uint8_t> &zcl, uint16_t profile = 0x0104)
{
    // Two-byte values go low byte first: cluster 0xEF00 becomes 00 EF, node 0x1A2B becomes 2B 1A.
    // The RSSI byte 0xD8 is 216 - 256 = -40. The length is a single byte, so zcl may hold at most
    // 255 bytes.
    std::vector<uint8_t> p = {0x00,
                              (uint8_t)profile, (uint8_t)(profile >> 8),
                              (uint8_t)cluster, (uint8_t)(cluster >> 8),
                              0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10,
                              0xC8, 0xD8, 0x2B, 0x1A, 0xFF, 0xFF, (uint8_t)zcl.size()};
    p.insert(p.end(), zcl.begin(), zcl.end());
    return "inject 0x45 " + hexs(p);
}

class RoadOnSim : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // Starts from the fake table and lets the fill put its operations over it; entries the
        // fill leaves alone stay fakes.
        KORA_HOST_API_OPS_S o = fake_ops();
        pal_zg_slabs_ops_fill(&o);
        kora_host_api_set_ops_for_test(&o);
        fake().find_node = 0x1A2B;
        KORA_GW_HOST_CORE_HOOKS_S h{};
        h.join_table_dev_id = join_dev_id;
        kora_gw_host_set_core_hooks(&h);
        // The callback stub, the device table and the failure table are shared by the whole
        // process, so what an earlier test left in them is cleared before the framework starts.
        af_callback_stub_reset();
        kora_dt_import(nullptr, 0);
        af_send_fail_table_clear();
        // The simulator must run first, because its pseudo-terminal is the serial line opened
        // next.
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &io), 0);
        af_main_host_hooks hooks{};
        hooks.callbacks = af_command_callbacks;
        ASSERT_EQ(af_main_host_init(&io, &hooks), 0);
        ASSERT_EQ(af_ncp_start(nullptr), 0);
        // The NCP becomes ready during ordinary passes; five are the limit, and the loop ends as
        // soon as the flag is set.
        for (int i = 0; i < 5 && !af_main_host_state_get()->ncp_ready; i++)
            kora_af_main_loop_pass();
        ASSERT_TRUE(af_main_host_state_get()->ncp_ready);
        // Messages sent to the gateway during start-up are thrown away, so the first one a test
        // receives is its own.
        gw->drain();
    }
    void TearDown() override
    {
        // The framework goes down before the line is closed, since it was started on io, which
        // works through that line.
        af_main_host_deinit();
        ash_serial_fd_close(&line);
        kora_gw_host_set_core_hooks(nullptr);
        HostTest::TearDown();
    }
    // Framework passes until the gateway peer gets a message.
    bool pass_until_msg(host_msg *m, int passes = 100)
    {
        // Each round runs one pass and then waits up to 20 ms for the peer, so the default 100
        // rounds allow at least two seconds of waiting before giving up.
        for (int i = 0; i < passes; i++) {
            kora_af_main_loop_pass();
            if (gw->recv(m, 20))
                return true;
        }
        return false;
    }
    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops io{};
};

TEST_F(RoadOnSim, ReportBecomesOneExact0x1004)
{
    // Frame control 0x18, sequence 0x2A, command 0x0A, then attribute 0x0000 of type 0x10 with
    // value 1. Bit 0x10 of the frame control disables Default Responses, which the sendUnicast
    // count below relies on.
    ASSERT_TRUE(sim.command(incoming(0x0006, {0x18, 0x2A, 0x0A, 0x00, 0x00, 0x10, 0x01})));
    host_msg m;
    ASSERT_TRUE(pass_until_msg(&m));
    // A 64-byte head followed by the four data bytes. Since the whole message is compared, bytes
    // left at 0 here are expected to be 0 on the wire too.
    uint8_t p[68] = {0};
    memcpy(p, k_eui, 8);
    p[8] = 0x2B, p[9] = 0x1A;   // node
    p[10] = 0x04, p[11] = 0x01; // profile
    p[12] = 0x06;               // cluster
    p[16] = 4;                  // data_len
    p[20] = 1, p[21] = 1;       // endpoints
    p[22] = 1;                  // cmd_type
    p[23] = 0x0A;               // cmd_id
    p[25] = 0x2A;               // zcl_seq
    p[28] = 0xC8;               // LQI
    p[56] = 1;                  // trace_seq
    p[64] = 0x00, p[65] = 0x00, p[66] = 0x10, p[67] = 0x01;
    host_msg want = make_msg(HOST_MSG_ZCL_REPORT, p, sizeof(p));
    // Comparing complete messages also catches a wrong id, a wrong length or stray bytes in the
    // unnamed places.
    EXPECT_TRUE(same_bytes(m, want));
    EXPECT_EQ(sim.count("sendUnicast type"), 0) << "the report disabled Default Responses";
    EXPECT_EQ(log_count("ZB_UP_HOST | P:1 | zb_host_app_rcv | ERR:0 | [ devId:00124b0012345678 nodeId:0x1a2b, seqNum:1 ]"),
              1);
}

// Whether an answer goes out depends on bit 0x10 of the frame control: Toggle with 0x01 is
// answered, with 0x11 it is not. All four frames still go up to the gateway.
TEST_F(RoadOnSim, CoordinatorAnswersWithDefaultResponses)
{
    const struct {
        const char *what;
        uint16_t cluster;
        std::vector<uint8_t> zcl;
        // An answer repeats the sequence number and names the command: 01 10 02 is answered by 18
        // 10 0b 02 00, command 02 with status 00. Its direction bit is the reverse of the
        // request's, so the 0x09 frame gets 0x10.
        const char *answer; // sendUnicast line, or null for none
        const char *decoded; // the simulator's reading of it
    } cases[] = {
        {"Toggle", 0x0006, {0x01, 0x10, 0x02},
         "sendUnicast type 0 dest 0x1a2b profile 0x0104 cluster 0x0006 ep 1/1 options 0x0040 group 0x0000 msg 18 10 0b 02 00",
         "zcl global to-client no-default-rsp seq 16 cmd 0x0b payload 02 00"},
        {"Toggle without Default Responses", 0x0006, {0x11, 0x11, 0x02}, nullptr, nullptr},
        {"0xEF00 data, bit set", 0xEF00, {0x19, 0x12, 0x02, 0x00, 0x01}, nullptr, nullptr},
        {"0xEF00 data, bit clear", 0xEF00, {0x09, 0x13, 0x02, 0x00, 0x01},
         "sendUnicast type 0 dest 0x1a2b profile 0x0104 cluster 0xef00 ep 1/1 options 0x0040 group 0x0000 msg 10 13 0b 02 00",
         "zcl global to-server no-default-rsp seq 19 cmd 0x0b payload 02 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The simulator's log grows over the whole test, so each row compares with the count
        // before its own frame.
        int before = sim.count("sendUnicast type");
        ASSERT_TRUE(sim.command(incoming(c.cluster, c.zcl)));
        host_msg m;
        ASSERT_TRUE(pass_until_msg(&m)) << "every one of them also goes up as 0x1004";
        EXPECT_EQ(m.id, (uint32_t)HOST_MSG_ZCL_REPORT);
        EXPECT_EQ(m.payload[22], 2) << "cluster-specific";
        if (c.answer) {
            EXPECT_EQ(sim.count("sendUnicast type"), before + 1);
            // One match in the whole log is enough to expect, since the two answers differ in
            // their sequence numbers, 10 and 13.
            EXPECT_EQ(sim.count(c.answer), 1);
            EXPECT_EQ(sim.count(c.decoded), 1);
        } else {
            EXPECT_EQ(sim.count("sendUnicast type"), before);
        }
    }
    // Starts at 0xAA, so a 0 shows that the attribute was really read. Had the coordinator carried
    // out the Toggle itself, the value would have changed.
    uint8_t on = 0xAA;
    EXPECT_EQ(emberAfReadServerAttribute(1, 0x0006, 0x0000, &on, 1), 0);
    EXPECT_EQ(on, 0) << "the coordinator's own On/Off is unchanged";
}

// The device as the interview leaves it in the device table: node 0x1A2B, endpoint 1, On/Off.
void table_with_device(void) { device_table_onoff(0x1A2B, k_eui); }

TEST_F(RoadOnSim, NoBuffersAtTheNcpPausesTheLink)
{
    table_with_device();
    // From here the simulator refuses each sendUnicast with 0x18, the status the host must take as
    // a sign to hold back.
    ASSERT_TRUE(sim.command("unicast_reply 0x18"));
    z3_zcl_msg r;
    // Fields not named below stay 0, including the manufacturer code and the wish for a Default
    // Response.
    memset(&r, 0, sizeof(r));
    memcpy(r.eui64, k_eui, 8);
    r.cluster_id = 0x0006;
    r.dst_endpoint = 1;
    r.cmd_type = 2;
    r.cmd_id = 0x01;
    kora_gw_host_globals()->flow_ctrl = 0;
    // The handler reports 0 although the NCP refused the frame; the refusal shows in flow_ctrl and
    // in the simulator's log.
    EXPECT_EQ(kora_gw_host_zcl_cmd_handle((const uint8_t *)&r, Z3_ZCL_MSG_WIRE_LEN), 0);
    EXPECT_EQ(sim.count("sendUnicast refused 0x18"), 1);
    EXPECT_EQ(kora_gw_host_globals()->flow_ctrl, 1) << "the host link pauses its receiving";
    ASSERT_TRUE(sim.command("unicast_reply 0"));
}

// A network-down status empties the device table unless a fault replacement is under way. That
// flag spares the table once: it reads false after both rows, including the one that set it.
TEST_F(RoadOnSim, NetworkDownClearsTheDeviceTableUnlessReplacing)
{
    const struct {
        const char *what;
        bool fault_replace;
        uint16_t left;
        int net_status;
    } cases[] = {
        {"fault replacement keeps the table", true, 1, Z3_NET_DOWN},
        {"network down clears it", false, 0, Z3_NET_DOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        table_with_device();
        kora_dt_fault_replace_set(c.fault_replace);
        ASSERT_TRUE(sim.command("network 0"));
        // Injects a stack status of 0x91, the value the host turns into Z3_NET_DOWN.
        ASSERT_TRUE(sim.command("inject 0x19 91"));
        until([&] { return kora_gw_host_get_net_status() == c.net_status; },
              [&] {
                  kora_af_main_loop_pass();
                  // Waits up to 5 ms for bytes from the NCP, so the loop does not spin. The
                  // leading colons pick the system call, not the test helper poll().
                  struct pollfd pf = {line.fd, POLLIN, 0};
                  ::poll(&pf, 1, 5);
              });
        EXPECT_EQ(kora_gw_host_get_net_status(), c.net_status);
        EXPECT_EQ(kora_dt_count(), c.left);
        EXPECT_FALSE(kora_dt_fault_replace_get());
        // Without this the next row would find the status already down, until() would return at
        // once and no pass would run.
        kora_gw_host_set_net_status(Z3_NET_UP);
    }
    kora_dt_import(nullptr, 0);
}

TEST_F(RoadOnSim, DeleteSendsTheLeaveAndForgetsTheDevice)
{
    table_with_device();
    // The request is 22 bytes with the 16-digit id first; the zero that follows ends the text.
    uint8_t req[22] = {0};
    memcpy(req, "00124b0012345678", 16);
    EXPECT_EQ(pal_zigbee_host_delete_device(0, (const PAL_ZG_DEL_DEV_S *)req), 0);
    // The payload is a sequence byte, the EUI-64 with its lowest byte first, and a flags byte of
    // 0.
    EXPECT_EQ(sim.count("sendUnicast type 0 dest 0x1a2b profile 0x0000 cluster 0x0034 ep 0/0 options 0x0040 group 0x0000 "
                        "msg 00 78 56 34 12 00 4b 12 00 00"),
              1);
    EXPECT_EQ(kora_dt_count(), 0u);
    // 0xFFFF is the answer for a device that has no entry any more.
    EXPECT_EQ(pal_zigbee_host_find_node_id(0, "00124b0012345678", 0xFF), 0xFFFF);
}

// Keeps the order of all hook calls in one list, since the sequence of mode changes, waits and the
// notification is what the test is about.
struct GpSeen {
    std::vector<std::string> steps;
    z3_slabs_gp_notification n;
};
// Global because the hooks are plain function pointers and their lambdas cannot capture a local.
GpSeen g_gp;

TEST_F(RoadOnSim, GreenPowerDeviceLeavesByDecommissioning)
{
    z3_slabs_gp_sink_hooks h{};
    h.commissioning_mode = [](uint8_t options, uint16_t a, uint16_t b, uint8_t ep) {
        g_gp.steps.push_back("mode " + std::to_string(options) + " " + std::to_string(a) + " " + std::to_string(b) +
                             " " + std::to_string(ep));
    };
    h.notification = [](const z3_slabs_gp_notification *n) {
        g_gp.steps.push_back("notification");
        g_gp.n = *n;
    };
    z3_slabs_set_gp_sink_hooks(&h);
    // Replaces the real wait: the duration is recorded and the test clock moved on by it, so the
    // sequence runs without delay.
    z3_slabs_set_sleep_for_test([](uint32_t ms) {
        g_gp.steps.push_back("wait " + std::to_string(ms));
        advance_ms(ms);
    });
    table_with_device();
    // An id whose upper eight digits are 0 is taken as a source id, with options 0x54D0. Any other
    // is an IEEE address with 0x54D2; the last row has just a 1 in the upper half, and its source
    // id must still be 0.
    const struct {
        const char *id;
        uint16_t options;
        uint32_t source_id;
        const uint8_t *ieee;
    } cases[] = {
        {"0000000012345678", 0x54D0, 0x12345678, nullptr},
        {"00124b0012345678", 0x54D2, 0, k_eui},
        {"0000000100000000", 0x54D2, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        g_gp = GpSeen();
        uint8_t req[22] = {0};
        memcpy(req, c.id, 16);
        // Profile 0xA1E0, low byte first; the same id without it was deleted by a ZDO leave in the
        // test above.
        req[20] = 0xE0, req[21] = 0xA1;
        int leaves = sim.count("cluster 0x0034");
        EXPECT_EQ(pal_zigbee_host_delete_device(0, (const PAL_ZG_DEL_DEV_S *)req), 0);
        // The sink enters commissioning mode before the notification and leaves it after the
        // second wait, so the decommissioning command arrives while the mode is open.
        const std::vector<std::string> want = {"mode 9 0 0 1", "wait 100", "notification", "wait 200", "mode 0 0 0 1"};
        EXPECT_EQ(g_gp.steps, want);
        EXPECT_EQ(g_gp.n.options, c.options);
        EXPECT_EQ(g_gp.n.source_id, c.source_id);
        if (c.ieee) {
            EXPECT_EQ(0, memcmp(g_gp.n.ieee, c.ieee, 8));
        }
        EXPECT_EQ(g_gp.n.endpoint, 0xFF);
        EXPECT_EQ(g_gp.n.frame_counter, 0xFFFFFFFFu);
        EXPECT_EQ(g_gp.n.command_id, 0xE1);
        EXPECT_EQ(g_gp.n.proxy_short, 0);
        EXPECT_EQ(g_gp.n.distance, 0xFF);
        EXPECT_EQ(sim.count("cluster 0x0034"), leaves) << "no ZDO leave";
    }
    // The second row used the id of the device in the table, and its entry is still there: this
    // path leaves the device table alone.
    EXPECT_EQ(kora_dt_count(), 1u) << "nothing else is done";
    // The sink's commissioning through the host op.
    g_gp = GpSeen();
    // Opening and closing through the host operation uses the same two mode calls, without a wait
    // or a notification.
    EXPECT_EQ(pal_zigbee_host_permit_join_gp(0, 1), 0);
    EXPECT_EQ(pal_zigbee_host_permit_join_gp(0, 0), 0);
    EXPECT_EQ(g_gp.steps, (std::vector<std::string>{"mode 9 0 0 1", "mode 0 0 0 1"}));
    // Both hooks outlive the test; left in place they would record, and skip the waits, in later
    // tests.
    z3_slabs_set_gp_sink_hooks(nullptr);
    z3_slabs_set_sleep_for_test(nullptr);
}

TEST_F(RoadOnSim, FullDeviceTableSendsAnUnknownDeviceALeave)
{
    ASSERT_NE(pal_zg_slabs_framework_init(), nullptr);
    std::vector<PAL_ZG_DEVICE_TABLE_S> full(PAL_ZG_DT_SIZE);
    // Fills every entry with a distinct node id from 0x2000 up and a distinct EUI-64, so neither a
    // free entry nor a match for the announcing device remains.
    for (int i = 0; i < PAL_ZG_DT_SIZE; i++) {
        // All bytes 0xFF first, so the fields not set below, such as the cluster list, hold the
        // 0xFFFF of an unused cluster.
        memset(&full[i], 0xFF, sizeof(full[i]));
        full[i].node_id = (uint16_t)(0x2000 + i);
        full[i].endpoint = 1;
        memset(full[i].eui64, 0, 8);
        // The index is split over two bytes to keep the addresses distinct beyond 255 entries; the
        // 0x77 at the end keeps them all different from k_eui, which ends in 0x00.
        full[i].eui64[0] = (uint8_t)i, full[i].eui64[1] = (uint8_t)(i >> 8), full[i].eui64[7] = 0x77;
        full[i].state = DT_STATE_JOINED;
    }
    kora_dt_import(full.data(), PAL_ZG_DT_SIZE);
    // Sequence number, node id, EUI-64 and capability byte: 1 + 2 + 8 + 1 = 12 bytes.
    const uint8_t ann[] = {0x01, 0x2B, 0x1A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00, 0x8E};
    ZDOMessageReceived(0x1A2B, ZDO_DEVICE_ANNOUNCE, ann, sizeof(ann), 0xC8);
    EXPECT_EQ(log_count("Dev table is full, will del nodeid:1a2b."), 1);
    EXPECT_EQ(sim.count("sendUnicast type 0 dest 0x1a2b profile 0x0000 cluster 0x0034 ep 0/0 options 0x0000 group 0x0000 "
                        "msg 00 78 56 34 12 00 4b 12 00 00"),
              1);
    // The device is turned away before it gets into the discovery queue, since its endpoints could
    // not be stored.
    EXPECT_EQ(dt_queue_count(), 0) << "not interviewed";
    dt_discovery_init();
    kora_dt_import(nullptr, 0);
}

// incomingMessageHandler parameters of a ZDO answer from sender.
std::string zdo_incoming(uint16_t cluster, uint16_t sender, const std::vector<uint8_t> &msg)
{
    // The same 19-byte head as in incoming(), with profile 0 and both endpoints 0, which mark a
    // ZDO message.
    std::vector<uint8_t> p = {0x00, 0x00, 0x00, (uint8_t)cluster, (uint8_t)(cluster >> 8), 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x01, 0xC8, 0xD8, (uint8_t)sender, (uint8_t)(sender >> 8), 0xFF, 0xFF,
                              (uint8_t)msg.size()};
    p.insert(p.end(), msg.begin(), msg.end());
    return "inject 0x45 " + hexs(p);
}

// A Mgmt_Lqi_rsp page of one neighbour record (node id at 16, LQI at 21).
std::vector<uint8_t> one_neighbour_page(uint8_t total, uint8_t start, uint16_t node, uint8_t lqi)
{
    // Sequence, status 0, total number of neighbours, start index and the count in this page; one
    // 22-byte record follows, which makes 27 bytes.
    std::vector<uint8_t> m = {0x05, 0x00, total, start, 1};
    std::vector<uint8_t> r(22, 0);
    r[16] = (uint8_t)node, r[17] = (uint8_t)(node >> 8);
    r[21] = lqi;
    m.insert(m.end(), r.begin(), r.end());
    return m;
}

std::vector<std::vector<uint8_t>> g_incoming_euis;
// Copies the eight bytes out at each call, so the test compares its own values after the record
// has gone.
int slot4_eui(z3_zcl_msg *rec)
{
    g_incoming_euis.emplace_back(rec->eui64, rec->eui64 + 8);
    return 0;
}

TEST_F(RoadOnSim, FramesOfAJoinedDeviceCarryItsEui64FromTheDeviceTable)
{
    // After the interview the join entry is gone: a report is resolved by the device table alone.
    ASSERT_NE(pal_zg_slabs_framework_init(), nullptr);
    table_with_device();
    // Works on a copy of the registered table and replaces slot 4 alone, so the other slots keep
    // their callbacks.
    ZG_HOST_REPORT_CBS_S r = *pal_zigbee_host_get_report_cbs();
    r.slot[4] = (ZG_HOST_CB_FN)slot4_eui;
    pal_zigbee_host_set_report_cbs(0, &r);
    g_incoming_euis.clear();
    const uint8_t rpt[] = {0x18, 0x07, 0x0A, 0x00, 0x00, 0x10, 0x01};
    zcl_frame f;
    ASSERT_EQ(zcl_frame_parse(rpt, sizeof(rpt), &f), 0);
    zcl_incoming known{0, 0x1A2B, 0x0104, 0x0006, 1, 1, rpt, sizeof(rpt)};
    zcl_incoming unknown{0, 0x4444, 0x0104, 0x0006, 1, 1, rpt, sizeof(rpt)};
    // Calls the framework's callback directly with a parsed frame, so the lookup of the EUI-64 is
    // tested without the serial line.
    emberAfPreCommandReceivedCallback(&known, &f, 0xC8);
    emberAfPreCommandReceivedCallback(&unknown, &f, 0xC8);
    ASSERT_EQ(g_incoming_euis.size(), 2u);
    EXPECT_EQ(g_incoming_euis[0], std::vector<uint8_t>(k_eui, k_eui + 8));
    EXPECT_EQ(g_incoming_euis[1], std::vector<uint8_t>(8, 0)) << "a node the table lacks stays unresolved";
    r.slot[4] = nullptr;
    pal_zigbee_host_set_report_cbs(0, &r);
    af_callback_stub_set_hooks(nullptr);
    kora_dt_import(nullptr, 0);
    dt_discovery_init();
}

TEST_F(RoadOnSim, NeighbourTableWalkReportsTheRouteLinks)
{
    ASSERT_NE(pal_zg_slabs_framework_init(), nullptr);
    table_with_device();
    KORA_GW_HOST_PART_OPS_S ops{};
    // The route test answers 0 for the pair 0x1A2B and 0x3333 and -6 for any other, so just this
    // link counts as part of a route.
    ops.route_next_hop = [](uint16_t a, uint16_t b) { return a == 0x1A2B && b == 0x3333 ? 0 : -6; };
    kora_gw_host_set_part_ops(&ops);
    // Leaves out the message bytes, so it matches each page request; the start index is read from
    // the end of the line further down.
    const char *req = "dest 0x3333 profile 0x0000 cluster 0x0031 ep 0/0 options 0x0040";
    EXPECT_EQ(pal_zigbee_host_send_lqi_table_request(0, 0x3333, 0), 0);
    EXPECT_EQ(sim.count(req), 1);
    // Page 1 of 2: the link 0x1A2B heard by 0x3333 goes up; the second page is asked for.
    ASSERT_TRUE(sim.command(zdo_incoming(0x8031, 0x3333, one_neighbour_page(2, 0, 0x1A2B, 0xC8))));
    host_msg m;
    ASSERT_TRUE(pass_until_msg(&m));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_LQI_RPT);
    EXPECT_STREQ((const char *)m.payload, "00124b0012345678");
    // The dBm value is derived from the LQI in whole numbers: 200 * 91 / 255 = 71, and 71 - 81 =
    // -10.
    EXPECT_EQ((int8_t)m.payload[32], (int8_t)(0xC8 * 91 / 255 - 81));
    EXPECT_EQ(m.payload[33], 0xC8);
    EXPECT_EQ(m.payload[36] | (m.payload[37] << 8), 0x3333);
    std::vector<std::string> asked;
    // The last three characters of a logged request are a space and the start index. Page 1 began
    // at 0 with one of two records, so the next request must ask from 1.
    for (const std::string &l : sim.log())
        if (l.find(req) != std::string::npos)
            asked.push_back(l.substr(l.size() - 3));
    EXPECT_EQ(asked, (std::vector<std::string>{" 00", " 01"})) << "start indexes 0, then 1";
    // Page 2: a neighbour the device table lacks is not reported; the walk ends.
    ASSERT_TRUE(sim.command(zdo_incoming(0x8031, 0x3333, one_neighbour_page(2, 1, 0x4444, 0x40))));
    EXPECT_FALSE(pass_until_msg(&m, 20));
    // Start 1 plus one record reaches the total of 2, so no third request may follow.
    EXPECT_EQ(sim.count(req), 2);
    EXPECT_EQ(log_count(">>>LQI>>>LqiTblRequest done ======== 0x3333 ============"), 1);
    kora_gw_host_set_part_ops(nullptr);
    dt_discovery_init();
}

TEST_F(RoadOnSim, SafeModeDeleteAsksTheDeviceThroughBasic)
{
    // The mode is the host API's kept value, set through its own slot.
    KORA_HOST_API_OPS_S o = fake_ops();
    pal_zg_slabs_ops_fill(&o);
    // With the operations table removed the call below reaches the host API's own store; the table
    // goes back right after it for the delete itself.
    kora_host_api_set_ops_for_test(nullptr);
    ASSERT_EQ(pal_zigbee_host_set_subdev_safemode(0, 1), 0);
    kora_host_api_set_ops_for_test(&o);
    table_with_device();
    uint8_t req[22] = {0};
    memcpy(req, "00124b0012345678", 16);
    EXPECT_EQ(pal_zigbee_host_delete_device(0, (const PAL_ZG_DEL_DEV_S *)req), 0);
    EXPECT_EQ(sim.count("cluster 0x0034"), 0) << "no ZDO leave in safe mode";
    // The request travels as an ordinary ZCL frame to the Basic cluster of endpoint 1, where a
    // normal delete uses profile 0 and endpoint 0.
    EXPECT_EQ(sim.count("sendUnicast type 0 dest 0x1a2b profile 0x0104 cluster 0x0000 ep 1/1 options 0x1040"), 1);
    EXPECT_EQ(sim.count(" e1 78 56 34 12 00 4b 12 00 00"), 1) << "command 0xE1 with the EUI-64 and a 0 byte";
    EXPECT_EQ(kora_dt_count(), 0u) << "its entries go as with a leave";
    // The mode outlives the test, so it is set back to 0 by the same detour around the operations
    // table.
    kora_host_api_set_ops_for_test(nullptr);
    pal_zigbee_host_set_subdev_safemode(0, 0);
    kora_host_api_set_ops_for_test(&o);
}

TEST_F(RoadOnSim, OnReachesTheNcpAsSendUnicast)
{
    table_with_device();
    EXPECT_EQ(pal_zigbee_host_find_node_id(0, "00124b0012345678", 1), 0x1A2B);
    // Endpoint 2 has no entry in the table, so the known id alone is not enough for a match.
    EXPECT_EQ(pal_zigbee_host_find_node_id(0, "00124b0012345678", 2), 0xFFFF);
    const struct {
        const char *what;
        uint8_t want_dr;
        uint16_t mfg;
        // The prefix starts with the frame control: 0x11 is cluster-specific without a Default
        // Response, 0x01 asks for one, and 0x15 adds the manufacturer bit, followed by code 0x1002
        // as 02 10.
        const char *msg_prefix, *zcl_kind;
    } cases[] = {
        {"On", 0, 0, "msg 11 ", "zcl cluster to-server no-default-rsp seq "},
        {"On, Default Response wanted", 1, 0, "msg 01 ", "zcl cluster to-server default-rsp seq "},
        {"On, manufacturer 0x1002", 0, 0x1002, "msg 15 02 10 ", "zcl cluster to-server no-default-rsp seq "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        z3_zcl_msg r;
        memset(&r, 0, sizeof(r));
        memcpy(r.eui64, k_eui, 8);
        r.cluster_id = 0x0006;
        r.dst_endpoint = 1;
        r.cmd_type = 2;
        r.cmd_id = 0x01;
        r.want_default_rsp = c.want_dr;
        r.manufacturer_code = c.mfg;
        int before = sim.count("sendUnicast type 0 dest 0x1a2b profile 0x0104 cluster 0x0006 ep 1/1 options 0x1040 "
                               "group 0x0000 ");
        // Sent from the gateway peer's side, so the command takes the whole way through the host's
        // socket; poll() below lets the host receive it.
        ASSERT_GT(gw->send(HOST_MSG_ZCL_SEND, &r, Z3_ZCL_MSG_WIRE_LEN), 0);
        until([&] {
            return sim.count("sendUnicast type 0 dest 0x1a2b profile 0x0104 cluster 0x0006 ep 1/1 "
                             "options 0x1040 group 0x0000 ") != before;
        },
              [&] { poll(); });
        std::string line;
        // Keeps the last match, which belongs to this row, as the log still holds the lines of the
        // earlier ones.
        for (const std::string &l : sim.log())
            if (l.find("sendUnicast type 0 dest 0x1a2b") != std::string::npos)
                line = l;
        ASSERT_NE(line.find("profile 0x0104 cluster 0x0006 ep 1/1 options 0x1040 group 0x0000 "), std::string::npos)
            << line;
        std::string msg = line.substr(line.find("msg "));
        EXPECT_EQ(msg.rfind(c.msg_prefix, 0), 0u) << msg;
        // The five characters are two digits of sequence number, a space and "01": for "msg 11 "
        // the line ends as in "msg 11 2a 01".
        EXPECT_EQ(msg.size(), strlen(c.msg_prefix) + 5) << "then the sequence number and command 01: " << msg;
        EXPECT_EQ(msg.substr(msg.size() - 3), " 01");
        std::string zcl;
        for (const std::string &l : sim.log())
            if (l.rfind("zcl cluster to-server", 0) != std::string::npos)
                zcl = l;
        EXPECT_EQ(zcl.rfind(c.zcl_kind, 0), 0u) << zcl;
        // A dash stands for an empty payload: On carries no data. The manufacturer code appears in
        // the decoded line only when the row has one.
        EXPECT_NE(zcl.find(c.mfg ? "cmd 0x01 mfg 0x1002 payload -" : "cmd 0x01 payload -"), std::string::npos) << zcl;
    }
}

// One unicast whose messageSent the framework processes; the failure count after it.
uint32_t sent_and_processed(uint16_t cluster)
{
    ember_aps_frame aps{0x0104, cluster, 1, 1, 0x0040, 0, 0};
    const uint8_t zcl[] = {0x11, 0x01, 0x01};
    // A result of 0 means the NCP took the message; whether it was delivered arrives later as
    // messageSent, which the loop below waits for.
    int st = af_send(EMBER_OUTGOING_DIRECT, 0x1A2B, &aps, 0, zcl, sizeof(zcl), 0);
    EXPECT_EQ(st, 0);
    // One text is logged for status 0x66 and the other for success, so a change of the sum shows
    // the outcome was processed, whichever it was.
    int before_logs = log_count("tx 66, Nodeid:0x1a2b") + log_count("SUCCESS: tx 0.");
    until([&] { return log_count("tx 66, Nodeid:0x1a2b") + log_count("SUCCESS: tx 0.") != before_logs; },
          [] { kora_af_main_loop_pass(); });
    return af_send_fail_get()->count;
}

TEST_F(RoadOnSim, FailedSendsResetTheNcpAfter240Seconds)
{
    af_send_fail_reset();
    // The start-up may already have sent resets, so later checks compare with this count.
    int rst = sim.count("rx RST");
    ASSERT_TRUE(sim.command("unicast_status 0x66"));
    // The failure at 10 s goes to cluster 0 and leaves the count at 1. The one at 239 s raises it
    // to 4 but lies one second short of the limit, so the number of failures alone does not cause
    // a reset.
    const struct {
        const char *what;
        uint32_t at_s; // seconds after the run's first failure
        uint16_t cluster;
        uint32_t count;
        bool reset;
    } run1[] = {
        {"first", 0, 0x0006, 1, false},
        {"cluster 0 does not count", 10, 0x0000, 1, false},
        {"second", 80, 0x0006, 2, false},
        {"third", 160, 0x0006, 3, false},
        {"fourth within 239 s", 239, 0x0006, 4, false},
    };
    uint32_t t = 0;
    for (const auto &c : run1) {
        SCOPED_TRACE(c.what);
        // at_s counts from the first failure, so the clock moves by the difference: 0, 10, 70, 80
        // and 79 seconds.
        advance_s(c.at_s - t);
        t = c.at_s;
        EXPECT_EQ(sent_and_processed(c.cluster), c.count);
    }
    // A reset request would be carried out in a pass, so one more is run before checking that none
    // was made.
    kora_af_main_loop_pass();
    EXPECT_EQ(sim.count("rx RST"), rst) << "nothing reset";
    ASSERT_TRUE(sim.command("unicast_status 0"));
    // The success sets the count to 0, so the next failure starts a new run with its own 240
    // seconds.
    EXPECT_EQ(sent_and_processed(0x0006), 0u) << "a success ends the run";
    ASSERT_TRUE(sim.command("unicast_status 0x66"));
    for (uint32_t at : {0u, 80u, 160u}) {
        // One second separates this run from the success; the next two failures follow at 80 s and
        // 160 s after its first.
        advance_s(at ? 80 : 1);
        sent_and_processed(0x0006);
    }
    advance_s(80); // 240 s after the first of the run
    EXPECT_EQ(sent_and_processed(0x0006), 0u) << "the count restarts with the reset request";
    // The request and the reset are separate steps: the RST goes out in a later pass of the main
    // loop.
    until([&] { return sim.count("rx RST") != rst; }, [] { kora_af_main_loop_pass(); });
    EXPECT_EQ(sim.count("rx RST"), rst + 1);
    EXPECT_EQ(log_count("Will reset ncp."), 1);
}

// A clock for the framework's timers, moved by the tests themselves. It is never set back, so a
// second test that uses it continues at a later time.
uint64_t g_road_ms = 9000000;
uint64_t road_clock() { return g_road_ms; }

TEST_F(RoadOnSim, JoinAndAnnounceAreInterviewedAndKept)
{
    pkl_root_set(""); // the folders below are real ones, as on the board (no root)
    char tmpl[] = "/tmp/zbrd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ZG_HOST_PATH_S paths{};
    paths.storage_dir = dir.c_str();
    paths.backup_dir = dir.c_str();
    ASSERT_EQ(kora_gw_host_set_path(&paths), 0);
    // Forgets which of the device files was in use, so this test starts like a host that has never
    // saved.
    kora_gw_host_dev_file_reset();
    // Registers the three device table callbacks and nothing else; they make the interview's
    // result land in the temporary folder.
    PAL_ZG_HOST_OPERATE_CBS_S op{};
    op.device_table_save = kora_gw_host_device_table_save_cb;
    op.device_table_load = kora_gw_host_device_table_load_cb;
    op.device_table_free = kora_gw_host_device_table_free_cb;
    ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &op), 0);
    kora_dt_load(); // as at host start: the format check, nothing to load yet
    EXPECT_EQ(kora_dt_count(), 0u);
    dt_discovery_init();
    dt_discovery_hooks dh{};
    dh.new_device = [](const uint8_t *eui, uint16_t node) { // the fast join starts the standard procedure
        // 16 hex digits and the terminating zero.
        char t[17];
        kora_gw_host_eui_text(eui, t);
        emAfDeviceTableDiscoveryStart(node, t);
    };
    dt_discovery_set_hooks(&dh);
    af_event_set_clock(road_clock);

    // Tells the simulator what the device will answer: endpoint 1, profile 0x0104, device id
    // 0x0100, clusters 0x0000 and 0x0006, then 0x0019 in a list of its own.
    ASSERT_TRUE(sim.command("device 0x1a2b 1:0x0104:0x0100:0x0000,0x0006:0x0019"));
    // Trust-centre join, status 1 (unsecured join), then the announce (ZDO 0x0013).
    ASSERT_TRUE(sim.command("inject 0x24 2b1a" + hexs(std::vector<uint8_t>(k_eui, k_eui + 8)) + "01000000"));
    // The 12 is the length of the announce: one sequence byte, two of node id, eight of EUI-64 and
    // one capability byte, the last two parts appended below.
    std::vector<uint8_t> ann = {0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                0xC8, 0xD8, 0x2B, 0x1A, 0xFF, 0xFF, 12, 0x01, 0x2B, 0x1A};
    ann.insert(ann.end(), k_eui, k_eui + 8);
    ann.push_back(0x8E);
    ASSERT_TRUE(sim.command("inject 0x45 " + hexs(ann)));
    std::string devices;
    // At most 400 rounds, which are 20 seconds on the framework's clock at 50 ms each; the loop
    // ends as soon as the table file has content.
    for (int i = 0; i < 400; i++) {
        kora_af_main_loop_pass();
        g_road_ms += 50;
        struct pollfd pf = {line.fd, POLLIN, 0};
        ::poll(&pf, 1, 5); // waits for the NCP's bytes, not for a time
        if (fx::read_file(dir + "/devices1.txt", &devices) && !devices.empty())
            break;
    }
    af_event_set_clock(nullptr);
    EXPECT_EQ(sim.count("zdo Active_EP_req"), 1);
    EXPECT_EQ(sim.count("nwk 0x1a2b"), 2);
    EXPECT_EQ(sim.count("zdo Simple_Desc_req"), 1);
    EXPECT_GE(sim.count("options 0x1000 group 0x0000 msg"), 1) << "Simple_Desc_req with address discovery";
    std::string rest;
    // The entry has 20 cluster places. Three are used by 0, 6 and 19, so 17 are written as ffff.
    for (int i = 0; i < 17; i++)
        rest += "ffff ";
    // Node id, endpoint, device id, the EUI-64 bytes without leading zeros, the clusters, and a 2
    // that counts 0x0000 and 0x0006 but not 0x0019. The ffffffff line closes the file.
    EXPECT_EQ(devices, "1a2b 1 100 78 56 34 12 0 4b 12 0 0 6 19 " + rest + "2 \r\nffffffff\r\n");
    std::string flag;
    fx::read_file(dir + "/devflag.ini", &flag);
    EXPECT_EQ(flag, "1");
    // After a restart the table comes back from the file the flag names.
    kora_dt_import(nullptr, 0);
    // The order follows a start: forget the file in use, read the flag that names it, then load
    // the table from that file.
    kora_gw_host_dev_file_reset();
    kora_gw_host_dev_file_flag_load();
    kora_dt_load();
    uint16_t idx = kora_dt_index_from_eui64_endpoint(k_eui, 1);
    ASSERT_NE(idx, DT_NULL_INDEX);
    EXPECT_EQ(emberAfDeviceTableGetNodeIdFromIndex(idx), 0x1A2B);
    // The third place holds 0x0019, so the second cluster list follows directly on the two
    // clusters of the first.
    EXPECT_EQ(emberAfDeviceTableFindDeviceTableEntry(idx)->cluster_ids[2], 0x0019);
    dt_discovery_set_hooks(nullptr);
    dt_discovery_init();
    PAL_ZG_HOST_OPERATE_CBS_S none{};
    pal_zigbee_host_host_operate_cbs_reg(0, &none);
    kora_dt_import(nullptr, 0);
    fx::sh("rm -rf '" + dir + "'");
}

// Every regular file below dir, as paths relative to it.
std::vector<std::string> files_below(const std::string &dir)
{
    std::string out;
    // Running find inside the folder makes each path start with "./", which the loop cuts off:
    // "./pc/x" becomes "pc/x".
    fx::sh("cd '" + dir + "' && find . -type f | sort", &out);
    std::vector<std::string> v;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        // A line of two characters or fewer has nothing left after the "./" and is skipped.
        if (end > at + 2)
            v.push_back(out.substr(at + 2, end - at - 2));
        at = end + 1;
    }
    return v;
}

// The host as the PC run has it: its folders by their board paths, with a root folder in front.
// Joining, the network record and the IAS zones write their files in the root only; after a restart
// of the host the device table comes back from them and a command reaches the device's endpoint.
TEST_F(RoadOnSim, UnderARootFolderTheFilesStayInItAndTheTableSurvivesARestart)
{
    fx::TempRoot root(true);
    // Taken before the host runs, so files the root folder was created with are not counted as
    // written by the host.
    const std::vector<std::string> before = files_below(root.path());
    ZG_HOST_PATH_S paths{};
    paths.bin_dir = "/customer/bin/";
    paths.storage_dir = "/customer/kora/";
    paths.tmp_dir = "/tmp/kora_cache/";
    paths.backup_dir = "/customer/kora_bak/";
    // Created by the test under the root, for the storage and backup files to go into.
    for (const char *d : {"/customer/kora", "/customer/kora_bak"})
        mkdir(root.at(d).c_str(), 0755);
    kora_gw_host_dev_file_reset();
    kora_gw_host_operate_reset_for_test();
    ASSERT_EQ(kora_gw_host_operate_init(&paths), 0);
    // The root is put in front when a file is opened and not stored in the path, so the configured
    // paths look the same as without a root.
    EXPECT_STREQ(kora_gw_host_get_path()->devices1_path, "/customer/kora/devices1.txt") << "the stored path is the board's";
    kora_dt_load();
    EXPECT_EQ(kora_dt_count(), 0u);
    dt_discovery_init();
    dt_discovery_hooks dh{};
    dh.new_device = [](const uint8_t *eui, uint16_t node) {
        char t[17];
        kora_gw_host_eui_text(eui, t);
        emAfDeviceTableDiscoveryStart(node, t);
    };
    dt_discovery_set_hooks(&dh);
    af_event_set_clock(road_clock);
    ASSERT_TRUE(sim.command("device 0x1a2b 1:0x0104:0x0100:0x0000,0x0006:0x0019"));
    ASSERT_TRUE(sim.command("inject 0x24 2b1a" + hexs(std::vector<uint8_t>(k_eui, k_eui + 8)) + "01000000"));
    std::vector<uint8_t> ann = {0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                0xC8, 0xD8, 0x2B, 0x1A, 0xFF, 0xFF, 12, 0x01, 0x2B, 0x1A};
    ann.insert(ann.end(), k_eui, k_eui + 8);
    ann.push_back(0x8E);
    ASSERT_TRUE(sim.command("inject 0x45 " + hexs(ann)));
    // The real location of the file, root included; the loop below reads it directly.
    const std::string table = root.at("/customer/kora/devices1.txt");
    std::string devices;
    for (int i = 0; i < 400 && devices.empty(); i++) {
        kora_af_main_loop_pass();
        g_road_ms += 50;
        struct pollfd pf = {line.fd, POLLIN, 0};
        ::poll(&pf, 1, 5); // waits for the NCP's bytes, not for a time
        fx::read_file(table, &devices);
    }
    af_event_set_clock(nullptr);
    dt_discovery_set_hooks(nullptr);
    dt_discovery_init();
    // Just the start of the line is compared; the test above checks the complete text.
    ASSERT_EQ(devices.rfind("1a2b 1 100 78 56 34 12 0 4b 12 0 0 6 ", 0), 0u) << devices;
    PAL_ZG_NWK_DATA_S rec;
    // The same non-zero byte everywhere, so a field lost on the way to the file and back would not
    // come back equal.
    memset(&rec, 0x5A, sizeof(rec));
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&rec), 0);
    PAL_ZG_IAS_TABLE_S zone{};
    zone.zone_id = 1;
    zone.endpoint = 1;
    zone.zone_type = 0x0015;
    memcpy(zone.eui64, k_eui, 8);
    ASSERT_EQ(kora_gw_host_iaszone_table_save_cb(&zone, 1), 0);

    // Written in the root's storage and backup folders, nowhere else; nothing at the board paths.
    std::vector<std::string> written;
    // Keeps what is new since the first listing and leaves out the files under pc/.
    for (const std::string &f : files_below(root.path()))
        if (std::find(before.begin(), before.end(), f) == before.end() && f.rfind("pc/", 0) != 0)
            written.push_back(f);
    // The network record, its selector and its storage key go to the backup folder, the device
    // table and the zones to the storage folder. The full list is compared, so an unexpected extra
    // file fails the test.
    const std::vector<std::string> want = {"customer/kora/dev_version_flag_file",
                                           "customer/kora/devflag.ini",
                                           "customer/kora/devices1.txt",
                                           "customer/kora/iaszone.txt",
                                           "customer/kora_bak/" Z3_NWK_INFO_KEY_FILE,
                                           "customer/kora_bak/zigbeeNetInfo.txt",
                                           "customer/kora_bak/zigbee_net_valid_flag"};
    std::vector<std::string> want_sorted = want;
    std::sort(want_sorted.begin(), want_sorted.end());
    EXPECT_EQ(written, want_sorted);
    // Uses the paths without the root on purpose: a writer that bypassed the root would have left
    // its file there.
    for (const char *p : {"/customer/kora/devices1.txt", "/customer/kora_bak/zigbeeNetInfo.txt"})
        EXPECT_NE(access(p, F_OK), 0) << p;

    // The host restarts: its table empty, the framework and the NCP started again.
    kora_dt_import(nullptr, 0);
    kora_gw_host_dev_file_reset();
    kora_gw_host_operate_reset_for_test();
    // The old line is shut down in the order of TearDown and reopened in the order of SetUp, while
    // the simulator keeps running; this is a restart of the host alone.
    af_main_host_deinit();
    ash_serial_fd_close(&line);
    ASSERT_EQ(kora_gw_host_operate_init(&paths), 0);
    ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &io), 0);
    af_main_host_hooks hooks{};
    hooks.callbacks = af_command_callbacks;
    ASSERT_EQ(af_main_host_init(&io, &hooks), 0);
    ASSERT_EQ(af_ncp_start(nullptr), 0);
    for (int i = 0; i < 5 && !af_main_host_state_get()->ncp_ready; i++)
        kora_af_main_loop_pass();
    ASSERT_TRUE(af_main_host_state_get()->ncp_ready);
    kora_dt_load();
    ASSERT_EQ(kora_dt_count(), 1u);
    EXPECT_EQ(pal_zigbee_host_find_node_id(0, "00124b0012345678", 1), 0x1A2B);
    PAL_ZG_NWK_DATA_S *back = nullptr;
    // The record must decode again after the restart, so the storage key has to be read back from
    // its file in the backup folder.
    ASSERT_EQ(kora_gw_host_nwk_info_restore_cb(&back), 0);
    EXPECT_EQ(back->pan_id, rec.pan_id);
    EXPECT_EQ(back->radio_channel, rec.radio_channel);
    EXPECT_EQ(memcmp(back->ext_pan_id, rec.ext_pan_id, 8), 0);
    EXPECT_EQ(memcmp(back->network_key, rec.network_key, 16), 0) << "the network key comes back";
    kora_gw_host_nwk_info_free_cb(back);
    PAL_ZG_IAS_TABLE_S *zones = nullptr;
    // The load returns the number of zones, here the one saved above; the array goes back through
    // its own free callback.
    EXPECT_EQ(kora_gw_host_iaszone_table_load_cb(&zones), 1);
    kora_gw_host_iaszone_table_free_cb(zones);

    gw->drain();
    z3_zcl_msg r;
    memset(&r, 0, sizeof(r));
    memcpy(r.eui64, k_eui, 8);
    r.cluster_id = 0x0006;
    r.dst_endpoint = 1;
    r.cmd_type = 2;
    r.cmd_id = 0x01;
    const char *sent = "sendUnicast type 0 dest 0x1a2b profile 0x0104 cluster 0x0006 ep 1/1 ";
    // The log still holds what was sent before the restart, so the On is recognised by a change of
    // this count.
    int sends = sim.count(sent);
    ASSERT_GT(gw->send(HOST_MSG_ZCL_SEND, &r, Z3_ZCL_MSG_WIRE_LEN), 0);
    EXPECT_TRUE(until([&] { return sim.count(sent) != sends; }, [&] { poll(); })) << "the On reaches endpoint 1";
    PAL_ZG_HOST_OPERATE_CBS_S none{};
    pal_zigbee_host_host_operate_cbs_reg(0, &none);
    kora_dt_import(nullptr, 0);
}

TEST_F(RoadOnSim, TrackingRefreshesAndRepeatsTheLeave)
{
    table_with_device();
    // Set to 0, so any other value after the report proves that the contact time was stored.
    emberAfDeviceTableFindDeviceTableEntry(0)->last_msg_time = 0;
    ASSERT_TRUE(sim.command(incoming(0x0006, {0x18, 0x30, 0x0A, 0x00, 0x00, 0x10, 0x01})));
    host_msg m;
    ASSERT_TRUE(pass_until_msg(&m));
    EXPECT_NE(emberAfDeviceTableFindDeviceTableEntry(0)->last_msg_time, 0u) << "last contact stored";
    EXPECT_EQ(sim.count("cluster 0x0034"), 0);
    // A device that was sent a leave gets it again at its next message.
    emberAfPluginDeviceTableSendLeave(0);
    EXPECT_EQ(emberAfDeviceTableFindDeviceTableEntry(0)->state, DT_STATE_LEAVE_SENT);
    EXPECT_EQ(sim.count("cluster 0x0034 ep 0/0 options 0x1140"), 1);
    // The sequence number differs from the first report's, since a repeat of 0x30 would be dropped
    // as a duplicate and never reach the peer.
    ASSERT_TRUE(sim.command(incoming(0x0006, {0x18, 0x31, 0x0A, 0x00, 0x00, 0x10, 0x01})));
    ASSERT_TRUE(pass_until_msg(&m));
    EXPECT_EQ(sim.count("cluster 0x0034 ep 0/0 options 0x1140"), 2);
}

TEST_F(RoadOnSim, FailedSendsStartAnAddressDiscoveryAtMostEvery180Seconds)
{
    table_with_device();
    // Both failure records are emptied: the run that leads to an NCP reset and the table that
    // limits discoveries by node.
    af_send_fail_reset();
    af_send_fail_table_clear();
    ASSERT_TRUE(sim.command("unicast_status 0x66"));
    // The waits add up to 0, 60, 179 and 181 seconds after the first failure. The third is still
    // inside the 180 seconds and the fourth is past them, so a second broadcast follows.
    const struct {
        uint32_t advance_s;
        int discoveries;
    } steps[] = {{0, 1}, {60, 1}, {119, 1}, {2, 2}};
    for (const auto &st : steps) {
        SCOPED_TRACE(st.advance_s);
        advance_s(st.advance_s);
        sent_and_processed(0x0006);
        EXPECT_EQ(sim.count("broadcast to 0xfffd"), st.discoveries);
    }
    EXPECT_EQ(log_count("Send FindNodeId: 0x1a2b."), 2);
    // Four failures of one node share a single entry.
    EXPECT_EQ(af_send_fail_table_count(), 1u);
    ASSERT_TRUE(sim.command("unicast_status 0"));
    af_send_fail_table_clear();
    kora_dt_import(nullptr, 0);
}

class UplinkFilter : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // The filter's memory is shared by the process; an entry left by an earlier test would
        // make a first report look like a repeat.
        kora_gw_host_zcl_dup_clear();
    }
    // A report of cluster from endpoint ep with seq through slot 4; true when 0x1004 reached the peer.
    bool report(uint16_t cluster, uint8_t seq, uint8_t ep = 1, uint8_t cmd_type = 1, uint8_t cmd_id = 0x0A)
    {
        // Static, because the record carries a pointer to these bytes and not a copy.
        static uint8_t data[4] = {0x00, 0x00, 0x10, 0x01};
        z3_zcl_msg r;
        memset(&r, 0, sizeof(r));
        memcpy(r.eui64, k_eui, 8);
        r.node_id = 0x1A2B;
        r.profile_id = 0x0104;
        r.cluster_id = cluster;
        r.src_endpoint = ep;
        r.dst_endpoint = 1;
        r.cmd_type = cmd_type;
        r.cmd_id = cmd_id;
        r.zcl_seq = seq;
        r.data_len = 4;
        r.data = data;
        // Removes what earlier calls left in the socket, so the answer received below belongs to
        // this report.
        gw->drain();
        kora_gw_host_incoming_zcl_cb(&r);
        host_msg m;
        // False covers both no message within 200 ms and a message with another id.
        return gw->recv(&m, 200) && m.id == HOST_MSG_ZCL_REPORT;
    }
};

TEST_F(UplinkFilter, RepeatsWithinSevenSecondsAreDropped)
{
    // Clock steps are relative. The repeat at 7 s is dropped and the one at 8 s passes, so a
    // dropped repeat does not restart the time. After 101, number 53 is 48 behind and dropped,
    // while 52 is 49 behind, passes and becomes the new last. After 250, number 3 is 9 ahead
    // modulo 256.
    const struct {
        const char *what;
        uint32_t advance_s;
        uint16_t cluster;
        uint8_t seq, ep;
        bool sent;
    } steps[] = {
        {"first report", 0, 0x0006, 100, 1, true},
        {"repeat at once", 0, 0x0006, 100, 1, false},
        {"repeat at 7 s", 7, 0x0006, 100, 1, false},
        {"repeat at 8 s", 1, 0x0006, 100, 1, true},
        {"next number", 0, 0x0006, 101, 1, true},
        {"48 behind", 0, 0x0006, 53, 1, false},
        {"49 behind", 0, 0x0006, 52, 1, true},
        {"49 behind is the new last", 0, 0x0006, 52, 1, false},
        {"other endpoint", 0, 0x0006, 52, 2, true},
        {"other cluster", 0, 0x0008, 52, 1, true},
        {"unfiltered cluster", 0, 0x0702, 52, 1, true},
        {"unfiltered cluster again", 0, 0x0702, 52, 1, true},
        {"wrap: 250 then 3", 0, 0x0300, 250, 1, true},
        {"wrap: 3 is newer", 0, 0x0300, 3, 1, true},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        advance_s(s.advance_s);
        EXPECT_EQ(report(s.cluster, s.seq, s.ep), s.sent);
    }
    // Four rows expect no message: the two early repeats, the one 48 behind and the second 52.
    // Each must leave its own log line.
    EXPECT_EQ(log_count("zb_host_app_rcv | ERR:-12801 |"), 4);
    // Answers are never filtered: a Configure Reporting Response repeats freely.
    EXPECT_TRUE(report(0x0006, 9, 1, 1, 0x07));
    EXPECT_TRUE(report(0x0006, 9, 1, 1, 0x07));
}

TEST_F(UplinkFilter, FramesThatStayOnTheHost)
{
    EXPECT_FALSE(report(0x000A, 1)) << "Time cluster";
    EXPECT_FALSE(report(0x0006, 2, 1, 1, 0x0B)) << "Default Response";
    // Node 0 is never forwarded.
    z3_zcl_msg r;
    // node_id stays 0 from this, which is the case being tested.
    memset(&r, 0, sizeof(r));
    memcpy(r.eui64, k_eui, 8);
    r.cluster_id = 0x0006;
    r.cmd_type = 1;
    r.cmd_id = 0x0A;
    // Dropping the frame is not an error for the caller: the result is 0, and the reason shows in
    // the log code alone.
    EXPECT_EQ(kora_gw_host_incoming_zcl_cb(&r), 0);
    host_msg m;
    EXPECT_FALSE(gw->recv(&m, 100));
    EXPECT_EQ(log_count("zb_host_app_rcv | ERR:-12800 |"), 1);
    // Too long: 1136 data bytes are dropped, 1135 sent.
    static uint8_t big[1136];
    r.node_id = 0x1A2B;
    // A cluster the duplicate filter ignores, so the two calls with the same sequence number are
    // judged by their length.
    r.cluster_id = 0x0702;
    r.data = big;
    r.data_len = 1136;
    EXPECT_EQ(kora_gw_host_incoming_zcl_cb(&r), -2);
    EXPECT_EQ(log_count("zb_host_app_rcv | ERR:-12803 |"), 1);
    r.data_len = 1135;
    EXPECT_EQ(kora_gw_host_incoming_zcl_cb(&r), 0);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_ZCL_REPORT);
}

TEST_F(UplinkFilter, BasicAttributesTheHostHandles)
{
    const struct {
        const char *what;
        // Attribute id low byte first, type, value. The diagnostic string has 10 bytes, two
        // entries of a four-byte time and a one-byte code: time 16 with code 7, time 0 with code
        // 9.
        std::vector<uint8_t> payload;
        // Some attributes are turned into messages of their own and others also go up as a report;
        // the list gives exactly what is expected, in that order.
        std::vector<uint32_t> ids; // messages in order
    } cases[] = {
        {"diagnostic record", {0xDF, 0xFF, 0x42, 0x0A, 0x10, 0, 0, 0, 7, 0, 0, 0, 0, 9}, {HOST_MSG_CODE_REPORT}},
        {"reset result", {0xFE, 0xFF, 0x20, 0x01}, {HOST_MSG_RESET_RESULT}},
        {"SDK version, then up", {0xE3, 0xFF, 0x42, 0x03, '1', '.', '2'}, {HOST_MSG_DEV_SDK_VER, HOST_MSG_ZCL_REPORT}},
        {"MCU version and heartbeat", {0xE6, 0xFF, 0x20, 0x21, 0x01, 0x00, 0x20, 0x40},
         {HOST_MSG_MCU_VER, HOST_MSG_DEV_ONLINE}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A writable copy, since the record's data pointer is not const and the table is.
        std::vector<uint8_t> data = c.payload;
        z3_zcl_msg r;
        memset(&r, 0, sizeof(r));
        memcpy(r.eui64, k_eui, 8);
        r.node_id = 0x1A2B;
        r.cmd_type = 1;
        r.cmd_id = 0x0A;
        r.data = data.data();
        r.data_len = (uint16_t)data.size();
        gw->drain();
        kora_gw_host_incoming_zcl_cb(&r);
        for (uint32_t id : c.ids) {
            host_msg m;
            ASSERT_TRUE(gw->recv(&m, 500));
            EXPECT_EQ(m.id, id);
            if (id == HOST_MSG_CODE_REPORT) {
                uint32_t count, size, t0, code0, t1;
                memcpy(&count, m.payload + 36, 4);
                memcpy(&size, m.payload + 40, 4);
                memcpy(&t0, m.payload + 44, 4);
                memcpy(&code0, m.payload + 48, 4);
                memcpy(&t1, m.payload + 52, 4);
                EXPECT_STREQ((const char *)m.payload, "00124b0012345678");
                EXPECT_EQ(count, 2u);
                EXPECT_EQ(size, 8u);
                // Device times count from the start of 2000; adding 946684800 seconds turns them
                // into Unix time. A time of 0 means none and must stay 0, not become that date.
                EXPECT_EQ(t0, 16u + 946684800u);
                EXPECT_EQ(code0, 7u);
                EXPECT_EQ(t1, 0u) << "no time: 0";
            }
        }
        host_msg extra;
        // Nothing may follow the listed messages, so an attribute the host handled by itself is
        // not sent up a second time.
        EXPECT_FALSE(gw->recv(&extra, 50));
    }
}

TEST_F(UplinkFilter, BasicHeartbeatBecomesOnlineRefresh)
{
    // Attribute 0x0001 of type 0x20 with the value 0x45, which returns below at byte 24 of the
    // online message.
    static uint8_t hb[] = {0x01, 0x00, 0x20, 0x45};
    // Attribute 0x0004, a one-character string, is an ordinary Basic report and must take the
    // normal way up.
    static uint8_t other[] = {0x04, 0x00, 0x42, 0x01, 'x'};
    z3_zcl_msg r;
    memset(&r, 0, sizeof(r));
    memcpy(r.eui64, k_eui, 8);
    r.node_id = 0x1A2B;
    r.cmd_type = 1;
    r.cmd_id = 0x0A;
    r.lqi = 0x99;
    r.data = hb;
    r.data_len = sizeof(hb);
    gw->drain();
    EXPECT_EQ(kora_gw_host_incoming_zcl_cb(&r), 0);
    host_msg m;
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_DEV_ONLINE);
    EXPECT_EQ(0, memcmp(m.payload, k_eui, 8));
    EXPECT_EQ(m.payload[23], 0xFF);
    EXPECT_EQ(m.payload[24], 0x45);
    EXPECT_EQ(m.payload[28], 0x99);
    r.data = other;
    r.data_len = sizeof(other);
    EXPECT_EQ(kora_gw_host_incoming_zcl_cb(&r), 0);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_ZCL_REPORT) << "a Basic report without the version goes up";
}

} // namespace

namespace {

// Needs no simulator or serial line: these tests call the callbacks and discovery hooks directly
// and watch the gateway peer.
class ReportSlots : public HostTest {};

TEST_F(ReportSlots, EventsBecomeMessages)
{
    const ZG_HOST_REPORT_CBS_S *cbs = pal_zigbee_host_get_report_cbs();
    host_msg m;
    gw->drain();
    // Stack status.
    EXPECT_EQ(kora_gw_host_stack_status_cb(0x90), 0);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_ALL_DEV_REREAD);
    EXPECT_EQ(m.payload[0], 0x90);
    EXPECT_EQ(kora_gw_host_get_net_status(), Z3_NET_UP);
    kora_gw_host_stack_status_cb(0x91);
    EXPECT_EQ(kora_gw_host_get_net_status(), Z3_NET_DOWN);
    // Network down changes the stored status but sends nothing to the gateway, unlike network up
    // above.
    EXPECT_FALSE(gw->recv(&m, 50));
    // Rejoin through the discovery's hook: power boost, rejoin table, 0x1026.
    dt_discovery_hooks dh{};
    // The stub fills in the hooks the discovery would call, so calling dh.rejoin takes the same
    // path as a real rejoin.
    af_callback_stub_discovery_hooks_fill(&dh);
    ASSERT_NE(cbs->slot[11], nullptr);
    dh.rejoin(k_eui);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_DEV_REJOIN);
    EXPECT_EQ(0, memcmp(m.payload, k_eui, 8));
    EXPECT_EQ(kora_gw_host_rejoin_find("00124b0012345678"), 1);
    EXPECT_EQ(kora_gw_host_globals()->tx_power_window, 1);
    // Emptied because the rejoin table outlives the test.
    kora_gw_host_rejoin_clear();
    // A forced power keeps the window shut.
    kora_gw_host_globals()->tx_power_window = 0;
    // A non-zero value here takes precedence: the boost is called and must leave the window at 0.
    kora_gw_host_globals()->force_tx_power = 10;
    kora_gw_host_tx_power_boost_cb();
    EXPECT_EQ(kora_gw_host_globals()->tx_power_window, 0);
    kora_gw_host_globals()->force_tx_power = 0;
    // Identify and leave sent.
    kora_gw_host_identify_cb(60);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_IDENTIFY);
    EXPECT_EQ(m.payload[0], 60);
    EXPECT_EQ(kora_gw_host_leave_sent_cb(k_eui, 0), 0);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_DEL_RESULT);
    const uint8_t zero[8] = {0};
    // An all-zero EUI-64 names no device, so the call fails and no delete result is sent.
    EXPECT_EQ(kora_gw_host_leave_sent_cb(zero, 0), -1);
    EXPECT_FALSE(gw->recv(&m, 50));
    // A known device seen again: 0x1013 with the LQI.
    table_with_device();
    dh.fresh(k_eui, 1, 0x77);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_DEV_ONLINE_POWER);
    EXPECT_EQ(m.payload[28], 0x77);
    kora_dt_import(nullptr, 0);
    // The table was emptied just before, so the same call that gave a message above now finds no
    // entry.
    dh.fresh(k_eui, 1, 0x77);
    EXPECT_FALSE(gw->recv(&m, 50)) << "an unknown device is not refreshed";
}

TEST_F(ReportSlots, EmptySlotsDoNothing)
{
    // With each slot null, the callers have to test the slot before calling it; a missing test
    // would crash here.
    ZG_HOST_REPORT_CBS_S none;
    memset(&none, 0, sizeof(none));
    pal_zigbee_host_set_report_cbs(0, &none);
    const uint8_t zcl[] = {0x18, 0x01, 0x0A, 0x00, 0x00, 0x10, 0x01};
    zcl_incoming in{0, 0x1A2B, 0x0104, 0x0006, 1, 1, zcl, sizeof(zcl)};
    zcl_frame f;
    ASSERT_EQ(zcl_frame_parse(zcl, sizeof(zcl), &f), 0);
    // False leaves the frame to the framework's further handling even when nobody takes the
    // report.
    EXPECT_FALSE(emberAfPreCommandReceivedCallback(&in, &f, 0xC8));
    dt_discovery_hooks dh{};
    af_callback_stub_discovery_hooks_fill(&dh);
    table_with_device();
    dh.fresh(k_eui, 1, 0);
    dh.rejoin(k_eui);
    const uint8_t custom[12] = {0};
    ezspCustomFrameHandler(sizeof(custom), custom);
    af_message_sent_handle(0, 0x1A2B, nullptr, 0x66);
    host_msg m;
    EXPECT_FALSE(gw->recv(&m, 50));
    kora_dt_import(nullptr, 0);
}

} // namespace

namespace {

int g_fast_joins;
// Does what a registered join handler does: turns the address into text and starts the standard
// procedure, which queues the device.
int fast_join(const uint8_t *eui, uint16_t node)
{
    g_fast_joins++;
    char t[17];
    kora_gw_host_eui_text(eui, t);
    return pal_zigbee_host_dev_join_standard_procedure(0, node, t);
}

std::vector<uint8_t> g_slot0_rec;
std::vector<uint8_t> g_slot3_eps;
int slot0_rec(const uint8_t *rec)
{
    // Copies the 56 bytes of the record, whose layout is spelled out in the test that follows.
    g_slot0_rec.assign(rec, rec + 56);
    return 0;
}
int slot3_rec(const uint8_t *, uint8_t count, const uint8_t *eps)
{
    g_slot3_eps.assign(eps, eps + count);
    return 0;
}

TEST_F(ReportSlots, DiscoveredEndpointsAndDescriptorsReachTheirSlots)
{
    dt_discovery_hooks dh{};
    af_callback_stub_discovery_hooks_fill(&dh);
    ASSERT_TRUE(dh.active_ep && dh.endpoint_done);
    const uint8_t eps[] = {1, 2};
    table_with_device();
    uint16_t idx = kora_dt_index_from_eui64_endpoint(k_eui, 1);
    ASSERT_NE(idx, DT_NULL_INDEX);
    // The hooks are first called with the slots empty, then again once they are filled, so both
    // branches run in one test.
    dh.active_ep(k_eui, 0x1A2B, 2, eps); // empty slots: nothing happens
    dh.endpoint_done(k_eui, 0x0104, idx);
    ZG_HOST_REPORT_CBS_S r = *pal_zigbee_host_get_report_cbs();
    r.slot[0] = (ZG_HOST_CB_FN)slot0_rec;
    r.slot[3] = (ZG_HOST_CB_FN)slot3_rec;
    pal_zigbee_host_set_report_cbs(0, &r);
    dh.active_ep(k_eui, 0x1A2B, 2, eps);
    EXPECT_EQ(g_slot3_eps, (std::vector<uint8_t>{1, 2}));
    dh.endpoint_done(k_eui, 0x0104, idx);
    // {EUI-64, node id, endpoint, listed clusters, profile, device id, 20 clusters with unused slots 0}
    std::vector<uint8_t> want(k_eui, k_eui + 8);
    const uint8_t head[] = {0x2B, 0x1A, 0x01, 0x02, 0x04, 0x01, 0x00, 0x01, 0x00, 0x00, 0x06, 0x00};
    want.insert(want.end(), head, head + sizeof(head));
    // The size is 16 bytes of head and 20 clusters of two bytes each: 16 + 40 = 56. Clusters the
    // table holds as unused must appear here as 0.
    want.resize(56, 0);
    EXPECT_EQ(g_slot0_rec, want);
    r.slot[0] = r.slot[3] = nullptr;
    pal_zigbee_host_set_report_cbs(0, &r);
    kora_dt_import(nullptr, 0);
}

std::vector<uint16_t> g_slot2_clusters;
int slot2_rec(z3_zcl_msg *, uint16_t cluster, const uint8_t *, uint16_t)
{
    g_slot2_clusters.push_back(cluster);
    return 0;
}

// Slot 2 takes global Read Attributes Responses, command 0x01, of the five clusters marked true.
// The same command on cluster 0x0006, a report on 0x0500 or a cluster-specific command on 0x0B04
// must not get there.
TEST_F(ReportSlots, ReadAnswersOfTheProbedClustersReachSlot2)
{
    ZG_HOST_REPORT_CBS_S r = *pal_zigbee_host_get_report_cbs();
    r.slot[2] = (ZG_HOST_CB_FN)slot2_rec;
    pal_zigbee_host_set_report_cbs(0, &r);
    struct {
        uint16_t cluster;
        uint8_t fc, cmd;
        bool slot2;
    } cases[] = {
        {0x0000, 0x18, 0x01, true},  {0x0102, 0x18, 0x01, true}, {0x0406, 0x18, 0x01, true},
        {0x0500, 0x18, 0x01, true},  {0x0B04, 0x18, 0x01, true}, {0x0006, 0x18, 0x01, false},
        {0x0500, 0x18, 0x0A, false}, {0x0B04, 0x19, 0x01, false}, // a report; a cluster command
    };
    for (const auto &c : cases) {
        g_slot2_clusters.clear();
        const uint8_t zcl[] = {c.fc, 0x01, c.cmd, 0x00, 0x00, 0x00, 0x20, 0x01};
        zcl_incoming in{0, 0x1A2B, 0x0104, c.cluster, 1, 1, zcl, sizeof(zcl)};
        zcl_frame f;
        ASSERT_EQ(zcl_frame_parse(zcl, sizeof(zcl), &f), 0);
        // The frame is never marked as consumed, whether slot 2 took it or not.
        EXPECT_FALSE(emberAfPreCommandReceivedCallback(&in, &f, 0xC8));
        EXPECT_EQ(c.slot2 ? std::vector<uint16_t>{c.cluster} : std::vector<uint16_t>{}, g_slot2_clusters)
            << std::hex << c.cluster << " " << (int)c.cmd;
    }
    r.slot[2] = nullptr;
    pal_zigbee_host_set_report_cbs(0, &r);
}

std::vector<uint8_t> g_slot4_types;
int slot4_rec(z3_zcl_msg *rec)
{
    g_slot4_types.push_back(rec->cmd_type);
    return 0;
}

TEST_F(ReportSlots, RexLockFramesArriveAsCommandType3)
{
    ZG_HOST_REPORT_CBS_S r = *pal_zigbee_host_get_report_cbs();
    r.slot[4] = (ZG_HOST_CB_FN)slot4_rec;
    pal_zigbee_host_set_report_cbs(0, &r);
    table_with_device();
    // Type 3 needs both the cluster 0x0FA0 and the cluster-specific bit in the frame control. With
    // 0x18 that cluster gives type 1, and the same 0x09 on cluster 0x0006 gives type 2.
    struct {
        uint16_t cluster;
        uint8_t fc, cmd_type;
    } cases[] = {
        {0x0FA0, 0x09, 3}, // the rex lock cluster, cluster-specific
        {0x0FA0, 0x18, 1}, // its global commands stay global
        {0x0006, 0x09, 2},
    };
    for (const auto &c : cases) {
        g_slot4_types.clear();
        const uint8_t zcl[] = {c.fc, 0x01, 0x00, 0x01, 0x11, 0x04, 0x00};
        zcl_incoming in{0, 0x1A2B, 0x0104, c.cluster, 1, 1, zcl, sizeof(zcl)};
        zcl_frame f;
        ASSERT_EQ(zcl_frame_parse(zcl, sizeof(zcl), &f), 0);
        EXPECT_FALSE(emberAfPreCommandReceivedCallback(&in, &f, 0xC8));
        EXPECT_EQ(std::vector<uint8_t>{c.cmd_type}, g_slot4_types) << std::hex << c.cluster << " " << (int)c.fc;
    }
    r.slot[4] = nullptr;
    pal_zigbee_host_set_report_cbs(0, &r);
    kora_dt_import(nullptr, 0);
}

TEST_F(ReportSlots, FrameworkInitAndTheAdmissionOfUnknownDevices)
{
    KORA_HOST_API_OPS_S o = fake_ops();
    pal_zg_slabs_ops_fill(&o);
    kora_host_api_set_ops_for_test(&o);
    const af_callback_entry *cbs = pal_zg_slabs_framework_init();
    ASSERT_NE(cbs, nullptr);
    // Starts at 0, so the 3 can only come from the attribute read.
    uint8_t v = 0;
    EXPECT_EQ(emberAfReadServerAttribute(1, 0x0000, 0x0000, &v, 1), 0);
    EXPECT_EQ(v, 3) << "ZCL version set at start";
    const uint8_t ann[] = {0x01, 0x2B, 0x1A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00, 0x8E};
    ZDOMessageReceived(0x1A2B, ZDO_DEVICE_ANNOUNCE, ann, sizeof(ann), 0xC8);
    EXPECT_EQ(dt_queue_count(), 0) << "no join handling registered";
    EXPECT_EQ(log_count("new device 0x1a2b: join handling not ready"), 1);
    ZG_HOST_REPORT_CBS_S r = *pal_zigbee_host_get_report_cbs();
    r.slot[13] = (ZG_HOST_CB_FN)fast_join;
    pal_zigbee_host_set_report_cbs(0, &r);
    // The very same announce is accepted now that slot 13 is filled, so the earlier refusal left
    // nothing behind that blocks the device.
    ZDOMessageReceived(0x1A2B, ZDO_DEVICE_ANNOUNCE, ann, sizeof(ann), 0xC8);
    EXPECT_EQ(g_fast_joins, 1);
    ASSERT_EQ(dt_queue_count(), 1);
    EXPECT_EQ(dt_queue_at(0)->node_id, 0x1A2B);
    // Empties the queue, as the device would otherwise still wait for its interview in the next
    // test.
    dt_discovery_init();
}

} // namespace

namespace {

// What the core's interview hooks were handed.
struct CoreSeen {
    // One list for all hooks, so the tests can check the order of calls and that no unexpected one
    // was made.
    std::vector<std::string> calls;
    uint8_t rec56[56];
    uint8_t ep_count;
    uint8_t bind_byte, bind_status;
    bool removed_flag;
    std::string restart_id;
    uint16_t restart_node;
    // Not a record but an input: the closed_join_keep hook returns it, so a test chooses the
    // answer.
    int keep;
};
CoreSeen g_core;

// Each hook notes its name and the arguments of interest in g_core and returns 0 for success. The
// lambdas cannot capture, which is why they write to a global.
KORA_GW_HOST_CORE_HOOKS_S recording_core_hooks(void)
{
    KORA_GW_HOST_CORE_HOOKS_S h{};
    h.join_table_dev_id = join_dev_id;
    h.join_new_device = [](const uint8_t *r) {
        memcpy(g_core.rec56, r, 56);
        g_core.calls.push_back("new_device");
        return 0;
    };
    h.join_read_attr_rsp = [](z3_zcl_msg *rec, uint16_t cluster, const uint8_t *, uint16_t len) {
        // The last number is the lowest byte of the EUI-64, 0x78 = 120 for the test device; it
        // shows whether the record was resolved before the call.
        g_core.calls.push_back("read_attr " + std::to_string(cluster) + " " + std::to_string(len) + " " +
                               std::to_string(rec->eui64[0]));
        return 0;
    };
    h.join_active_ep_rsp = [](const uint8_t *, uint8_t count, const uint8_t *) {
        g_core.ep_count = count;
        g_core.calls.push_back("active_ep");
        return 0;
    };
    h.join_bind_rsp = [](const uint8_t *, uint8_t b, uint8_t st) {
        g_core.bind_byte = b;
        g_core.bind_status = st;
        g_core.calls.push_back("bind");
        return 0;
    };
    h.join_device_removed = [](const uint8_t *, bool flag) {
        g_core.removed_flag = flag;
        g_core.calls.push_back("removed");
        return 0;
    };
    h.fast_join = [](const uint8_t *, uint16_t) {
        g_core.calls.push_back("fast_join");
        return 0;
    };
    h.join_restart = [](const char *id, uint16_t node) {
        g_core.restart_id = id;
        g_core.restart_node = node;
        g_core.calls.push_back("restart");
        return 0;
    };
    h.closed_join_keep = [] { return g_core.keep; };
    return h;
}

std::vector<std::vector<uint8_t>> g_del_reqs;
std::vector<std::string> g_del_data;

class InterviewSlots : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // Assigning a fresh value clears what the previous test recorded, including the keep
        // answer.
        g_core = CoreSeen();
        g_del_reqs.clear();
        g_del_data.clear();
        KORA_HOST_API_OPS_S o = fake_ops();
        o.delete_device = [](const PAL_ZG_DEL_DEV_S *r) {
            // Copies the 22 bytes of the request, so they can be checked after the call has
            // returned.
            g_del_reqs.emplace_back((const uint8_t *)r, (const uint8_t *)r + 22);
            return 0;
        };
        o.delete_device_data = [](const char *id) {
            g_del_data.push_back(id);
            return 0;
        };
        kora_host_api_set_ops_for_test(&o);
        dt_discovery_init();
        // The hooks under test are kept in dh as well as registered, so a test can call one
        // directly without running a discovery.
        af_callback_stub_discovery_hooks_fill(&dh);
        dt_discovery_set_hooks(&dh);
        table_with_device();
    }
    void TearDown() override
    {
        // The hooks are taken out first, then the discovery state is cleared, so no event of the
        // clean-up can reach them.
        dt_discovery_set_hooks(nullptr);
        dt_discovery_init();
        kora_dt_import(nullptr, 0);
        HostTest::TearDown();
    }
    dt_discovery_hooks dh{};
};

// Without core hooks the callbacks must answer KORA_GW_HOST_NOT_READY instead of calling through a
// null pointer. The active-endpoint callback, given no endpoints, answers 0 all the same.
TEST_F(InterviewSlots, EmptyCoreHooksAreNotReady)
{
    const uint8_t rec[56] = {0};
    EXPECT_EQ(kora_gw_host_new_device_cb(rec), KORA_GW_HOST_NOT_READY);
    EXPECT_EQ(kora_gw_host_device_left_cb(k_eui, 1), KORA_GW_HOST_NOT_READY);
    EXPECT_EQ(kora_gw_host_bind_rsp_cb(k_eui, 1, 0), KORA_GW_HOST_NOT_READY);
    EXPECT_EQ(kora_gw_host_fast_join_cb(k_eui, 0x1A2B), KORA_GW_HOST_NOT_READY);
    EXPECT_EQ(kora_gw_host_double_fast_join(k_eui, 0x1A2B), KORA_GW_HOST_NOT_READY);
    EXPECT_EQ(kora_gw_host_active_ep_rsp_cb(k_eui, 0, nullptr), 0);
    z3_zcl_msg r{};
    memcpy(r.eui64, k_eui, 8);
    r.node_id = 0x1A2B;
    EXPECT_EQ(kora_gw_host_read_attr_rsp_cb(&r, 0, nullptr, 0), KORA_GW_HOST_NOT_READY);
    // Without the closed-network hook the device is not kept: an ordinary gateway removes it.
    EXPECT_EQ(kora_gw_host_addr_rsp_cb(k_eui, 0x1A2B), 0);
    EXPECT_EQ(g_del_reqs.size(), 1u);
}

TEST_F(InterviewSlots, DiscoveryEventsReachTheInterview)
{
    KORA_GW_HOST_CORE_HOOKS_S h = recording_core_hooks();
    kora_gw_host_set_core_hooks(&h);
    // An interviewed endpoint: the 56-byte record of the table entry, unused clusters 0 and the
    // count of the listed ones at byte 11.
    dh.endpoint_done(k_eui, 0x0104, 0);
    ASSERT_EQ(g_core.calls, std::vector<std::string>{"new_device"});
    uint8_t want[56] = {0};
    memcpy(want, k_eui, 8);
    want[8] = 0x2B, want[9] = 0x1A;
    want[10] = 1;
    want[11] = 2;
    want[12] = 0x04, want[13] = 0x01;
    want[14] = 0x00, want[15] = 0x01;
    want[16] = 0x00, want[17] = 0x00; // Basic
    want[18] = 0x06, want[19] = 0x00; // On/Off
    EXPECT_EQ(0, memcmp(g_core.rec56, want, 56));
    const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Index 0 is a valid entry but belongs to k_eui. The address has to match as well, so no
    // record is built for the wrong device.
    dh.endpoint_done(other, 0x0104, 0);
    EXPECT_EQ(g_core.calls.size(), 1u) << "a device the table lacks";
    EXPECT_EQ(log_count("Error: table is null."), 1);
    // Active endpoints, ZDO bind response, Configure Reporting Response (cluster's low byte).
    const uint8_t eps[2] = {1, 2};
    dh.active_ep(k_eui, 0x1A2B, 2, eps);
    EXPECT_EQ(g_core.ep_count, 2);
    dh.bind_rsp(k_eui, 0x33, 0x00);
    EXPECT_EQ(g_core.bind_byte, 0x33);
    // Command 0x07 with status 0x8C. Sent on cluster 0x0406 it reaches the bind hook as byte 0x06,
    // while the ZDO answer above passed its byte 0x33 through unchanged.
    const uint8_t crr[] = {0x18, 0x07, 0x07, 0x8C};
    zcl_incoming in{0, 0x1A2B, 0x0104, 0x0406, 1, 1, crr, sizeof(crr)};
    zcl_frame f;
    ASSERT_EQ(zcl_frame_parse(crr, sizeof(crr), &f), 0);
    af_callback_stub_hooks sh{};
    // Gives the stub an address for any node, so the frame is not dropped as unresolved; the hook
    // is removed right after the call.
    sh.eui64_of_node = [](uint16_t, uint8_t *eui) {
        memcpy(eui, k_eui, 8);
        return 0;
    };
    af_callback_stub_set_hooks(&sh);
    emberAfPreCommandReceivedCallback(&in, &f, 0xC8);
    af_callback_stub_set_hooks(nullptr);
    EXPECT_EQ(g_core.bind_byte, 0x06);
    EXPECT_EQ(g_core.bind_status, 0x8C);
    // A Read Attributes Response: to the interview once resolved from the join table.
    z3_zcl_msg r{};
    // The EUI-64 is left 0; the node id is enough for join_dev_id to find it, which the 120 in the
    // recorded call confirms.
    r.node_id = 0x1A2B;
    const uint8_t pl[3] = {0x04, 0x00, 0x00};
    EXPECT_EQ(kora_gw_host_read_attr_rsp_cb(&r, 0x0000, pl, 3), 0);
    z3_zcl_msg unknown{};
    unknown.node_id = 0x4444;
    EXPECT_EQ(kora_gw_host_read_attr_rsp_cb(&unknown, 0x0000, pl, 3), 0) << "unresolved: not passed on";
    // The device left (trust centre: flag 0): its duplicate-filter entry goes, no trace line.
    z3_zcl_msg on{};
    memcpy(on.eui64, k_eui, 8);
    on.cluster_id = 0x0006;
    on.src_endpoint = 1;
    on.cmd_type = 2;
    // Makes the filter remember the device, so the deletion further down has something to remove.
    kora_gw_host_zcl_dup_filter("00124b0012345678", &on);
    dh.device_left(k_eui, 0);
    EXPECT_FALSE(g_core.removed_flag);
    // A result of -1 means there is no such entry: the device_left hook has removed it already.
    EXPECT_EQ(kora_gw_host_zcl_dup_delete("00124b0012345678"), -1) << "already deleted";
    EXPECT_EQ(log_count("zb_host_app_del_dev"), 0);
    EXPECT_EQ(kora_gw_host_device_left_cb(k_eui, 1), 0);
    EXPECT_TRUE(g_core.removed_flag);
    EXPECT_EQ(log_count("SUB_DEV | ZB_DEL_HOST | P:3 | zb_host_app_del_dev | ERR:0 | [ devId:00124b0012345678 ]"), 1);
    // One read_attr is listed although two were made: the record of node 0x4444 could not be
    // resolved and did not reach the hook.
    const std::vector<std::string> want_calls = {"new_device", "active_ep", "bind", "bind", "read_attr 0 3 120",
                                                 "removed", "removed"};
    EXPECT_EQ(g_core.calls, want_calls);
    kora_gw_host_set_core_hooks(nullptr);
}

TEST_F(InterviewSlots, AnnouncesOfKnownAndUnknownDevices)
{
    KORA_GW_HOST_CORE_HOOKS_S h = recording_core_hooks();
    kora_gw_host_set_core_hooks(&h);
    // A known device joining again with its join flag set: forgotten and interviewed again.
    kora_dt_table()[0].join_flag = 1;
    kora_gw_host_globals()->permit_join_state = 1;
    ZG_HOST_REPORT_CBS_S r = *pal_zigbee_host_get_report_cbs();
    ASSERT_NE(r.slot[17], nullptr);
    // The new node id 0x2222 replaces the stored 0x1A2B: the device's data is deleted and the
    // interview restarted at the new address.
    EXPECT_EQ(dh.join_double(k_eui, 0x2222), 1);
    EXPECT_EQ(g_del_data, std::vector<std::string>{"00124b0012345678"});
    EXPECT_EQ(g_core.restart_id, "00124b0012345678");
    EXPECT_EQ(g_core.restart_node, 0x2222);
    EXPECT_EQ(kora_gw_host_double_fast_join(k_eui, 0), -1) << "node id 0";
    const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(dh.join_double(other, 0x2222), -1) << "not in the device table";
    // Unknown devices on a closed network, as a table.
    kora_gw_host_whitelist_add("0807060504030201", 1);
    // Each row but the last has one reason to spare the device: open network, whitelist entry,
    // node id 0 or the core's wish to keep it. The last row has none of them and gives one delete
    // request.
    const struct {
        const char *what;
        int permit_state, keep;
        const uint8_t *eui;
        uint16_t node;
        bool removed;
    } cases[] = {
        {"network open", 1, 0, k_eui, 0x1A2B, false},
        {"whitelisted", 0, 0, other, 0x5555, false},
        {"node 0", 0, 0, k_eui, 0x0000, false},
        {"device mode keeps it", 0, 1, k_eui, 0x1A2B, false},
        {"removed", 0, 0, k_eui, 0x1A2B, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_del_reqs.clear();
        kora_gw_host_globals()->permit_join_state = c.permit_state;
        g_core.keep = c.keep;
        dh.closed_network(c.eui, c.node);
        ASSERT_EQ(g_del_reqs.size(), c.removed ? 1u : 0u);
        if (c.removed) {
            const std::vector<uint8_t> &q = g_del_reqs[0];
            // Read as a C string, which also checks that a zero follows the 16 digits at byte 16.
            EXPECT_EQ(std::string((const char *)q.data()), "00124b0012345678");
            EXPECT_EQ(q[17], 1) << "no APS retries";
            EXPECT_EQ(q[18] | (q[19] << 8), 0x1A2B);
            EXPECT_EQ(q[20] | (q[21] << 8), 0) << "profile 0";
        }
    }
    kora_gw_host_globals()->permit_join_state = 0;
    // The whitelist test and the fast join of an unknown device.
    EXPECT_EQ(dh.whitelist(other), 1);
    EXPECT_EQ(dh.whitelist(k_eui), 0);
    EXPECT_EQ(kora_gw_host_fast_join_cb(other, 0x5555), 0);
    EXPECT_EQ(g_core.calls.back(), "fast_join");
    EXPECT_EQ(kora_gw_host_gpd_leave_cb(nullptr, 0, nullptr), 0);
    EXPECT_EQ(log_count("Green power leave"), 1);
    advance_s(2); // the entry expires: the list is as before
    EXPECT_EQ(kora_gw_host_whitelist_check("0807060504030201"), 0);
    kora_gw_host_set_core_hooks(nullptr);
}

TEST_F(InterviewSlots, LinkQualityOnlyForTheCollectedRoute)
{
    // Static, because the route test is a lambda without captures and can reach it only that way.
    static bool s_on_chain;
    KORA_GW_HOST_PART_OPS_S ops{};
    ops.route_next_hop = [](uint16_t a, uint16_t b) { return s_on_chain && a == 0x1A2B && b == 0x3333 ? 0 : -6; };
    kora_gw_host_set_part_ops(&ops);
    host_msg m;
    gw->drain();
    s_on_chain = true;
    dh.lqi(0x1A2B, 0xC8, -10, 0x3333);
    ASSERT_TRUE(gw->recv(&m, 500));
    // The id text has 32 bytes of room, then one byte of signal strength, one of LQI and the two
    // node ids, low byte first: 32 + 1 + 1 + 2 + 2 = 38.
    uint8_t want[38] = {0};
    memcpy(want, "00124b0012345678", 16);
    want[32] = (uint8_t)-10;
    want[33] = 0xC8;
    want[34] = 0x2B, want[35] = 0x1A;
    want[36] = 0x33, want[37] = 0x33;
    EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_LQI_RPT, want, sizeof(want))));
    // Four reasons to stay silent, each in its own row; the first uses the pair that was reported
    // above and closes the route test instead.
    const struct {
        const char *what;
        bool chain;
        uint16_t node, forwarder;
    } silent[] = {
        {"not on the chain", false, 0x1A2B, 0x3333},
        {"forwarder does not follow", true, 0x1A2B, 0x4444},
        {"coordinator", true, 0x0000, 0x3333},
        {"node without an EUI-64", true, 0x7777, 0x3333},
    };
    for (const auto &c : silent) {
        SCOPED_TRACE(c.what);
        s_on_chain = c.chain;
        dh.lqi(c.node, 0x50, -60, c.forwarder);
        EXPECT_FALSE(gw->recv(&m, 50));
    }
    // Called directly without an EUI-64 it is taken from the host API.
    s_on_chain = true;
    // No node id equals -1, so the fake now refuses the EUI-64 of no node.
    fake().eui_fail_node = -1;
    EXPECT_EQ(lqi_get(nullptr, 0x1A2B, -10, 0xC8, 0x3333), 0);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_LQI_RPT);
    kora_gw_host_set_part_ops(nullptr);
    // The call still returns 0: without a route test the link counts as not collected, which is no
    // failure.
    EXPECT_EQ(lqi_get(k_eui, 0x1A2B, -10, 0xC8, 0x3333), 0);
    EXPECT_FALSE(gw->recv(&m, 50)) << "no route test registered";
}

TEST_F(ReportSlots, TimeServerClock)
{
    af_time_server_reset();
    host_msg m;
    gw->drain();
    // With no time known the clock returns 0 and asks the gateway for it by a message.
    EXPECT_EQ(emberAfGetCurrentTimeCallback(), 0u) << "no time received yet";
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_TIME_REQ);
    kora_gw_host_globals()->uni_time = 1000000;
    // Each call moves the clock on by one second, including the one that takes over the received
    // time: 1000000 + 1.
    EXPECT_EQ(emberAfGetCurrentTimeCallback(), 1000001u);
    EXPECT_EQ(kora_gw_host_globals()->uni_time, 0u) << "handed out once";
    EXPECT_EQ(emberAfGetCurrentTimeCallback(), 1000002u);
    EXPECT_FALSE(gw->recv(&m, 50)) << "no request while the clock runs";
    // The two calls above and these 3598 make 3600, after which the clock accepts a new time from
    // uni_time.
    for (int i = 0; i < 3598; i++)
        emberAfGetCurrentTimeCallback();
    kora_gw_host_globals()->uni_time = 2000000;
    EXPECT_EQ(emberAfGetCurrentTimeCallback(), 2000001u) << "set again after 3600 calls";
    EXPECT_EQ(af_time_server_local_time(2000001), 2000001u) << "no local time: the UTC time";
    af_time_server_reset();
}

} // namespace

namespace {

TEST_F(ReportSlots, GreenPowerAdmission)
{
    // Eight bytes of address, lowest first, then the byte that marks an IEEE address with 2 or a
    // source id with 0, then endpoint 242.
    uint8_t ieee[10] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00, 2, 242};
    uint8_t srcid[10] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 242};
    // A leading 16 for the bytes that follow: eight of name, one 0x21, six of model and the check
    // byte, 8 + 1 + 6 + 1 = 16.
    uint8_t good[17] = {16, 'K', 'O', 'R', 'A', 'G', 'P', 'D', '1', 0x21, 'M', 'O', 'D', 'E', 'L', '1', 0x8C};
    uint8_t good_src[17];
    memcpy(good_src, good, 17);
    // Same data but another check byte, because the check takes in the device's address as well.
    good_src[16] = 0x48;
    uint8_t bad_check[17];
    memcpy(bad_check, good, 17);
    bad_check[16] = 0x8D;
    uint8_t short_name[17];
    memcpy(short_name, good, 17);
    // A zero at index 6 ends the name after five characters, indices 1 to 5.
    short_name[6] = 0;
    uint8_t not16[17];
    memcpy(not16, good, 17);
    not16[0] = 15;
    KORA_GW_HOST_GPD_CHECK_S cfg = {1, 0xFFFF, 0x1021, 0x5A};
    const struct {
        const char *what;
        bool configured;
        const uint8_t *addr, *mfg;
        int rc;
        const char *id;
    } cases[] = {
        {"settings unset: refused", false, ieee, good, -1, nullptr},
        {"IEEE address admitted", true, ieee, good, 0, "00124b0012345678"},
        {"source id admitted", true, srcid, good_src, 0, "0000000011223344"},
        {"check byte wrong", true, ieee, bad_check, -1, nullptr},
        {"name shorter than 8", true, ieee, short_name, -1, nullptr},
        {"data not starting with 16", true, ieee, not16, -1, nullptr},
        {"no data", true, ieee, nullptr, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A null pointer takes the settings away; without them even correct data must be refused.
        kora_gw_host_gpd_check_set(c.configured ? &cfg : nullptr);
        int deletes = fake().calls[ZBH_SLOT(delete_device)];
        gw->drain();
        EXPECT_EQ(kora_gw_host_gpd_join_cb(c.addr, 0x02, c.mfg), c.rc);
        host_msg m;
        if (c.rc == 0) {
            ASSERT_TRUE(gw->recv(&m, 500));
            EXPECT_EQ(m.id, (uint32_t)HOST_MSG_DEV_BIND);
            EXPECT_STREQ((const char *)m.payload, c.id);
            EXPECT_EQ(m.payload[34] | (m.payload[35] << 8), 0xA1E0);
            EXPECT_EQ(m.payload[74], 0x02);
            EXPECT_EQ(m.payload[114], 242);
            EXPECT_EQ(m.payload[155], 1);
            EXPECT_EQ(m.payload[156], 0x21);
            // Nine bytes for eight characters, so the terminating zero is checked too; the model
            // below is compared the same way.
            EXPECT_EQ(0, memcmp(m.payload + 969, "KORAGPD1", 9));
            EXPECT_EQ(m.payload[968], 0x21);
            EXPECT_EQ(0, memcmp(m.payload + 1002, "MODEL1", 7));
            EXPECT_EQ(m.payload[1062] | (m.payload[1063] << 8), 0xFFFF);
            EXPECT_EQ(fake().calls[ZBH_SLOT(delete_device)], deletes);
        } else {
            EXPECT_FALSE(gw->recv(&m, 50));
            // A refused device is already paired with the sink, so exactly one delete must follow
            // each refusal.
            EXPECT_EQ(fake().calls[ZBH_SLOT(delete_device)], deletes + 1) << "removed from the sink";
        }
    }
    EXPECT_EQ(kora_gw_host_gpd_join_cb(nullptr, 0, good), -2);
    // The settings file: all three values, else the check stays unset.
    fx::TempRoot root(true);
    // The first row holds the values of cfg in decimal. The others lack one value, exceed 16 bits
    // with 65536, give a string instead of a number, or are not JSON.
    const struct {
        const char *json;
        int rc;
    } files[] = {
        {"{\"gpd_check\": {\"crc_init\": 65535, \"crc_poly\": 4129, \"check_xor\": 90}}", 0},
        {"{\"gpd_check\": {\"crc_init\": 65535, \"crc_poly\": 4129}}", -1},
        {"{\"gpd_check\": {\"crc_init\": 65536, \"crc_poly\": 4129, \"check_xor\": 90}}", -1},
        {"{\"gpd_check\": {\"crc_init\": \"1\", \"crc_poly\": 4129, \"check_xor\": 90}}", -1},
        {"not json", -1},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.json);
        ASSERT_TRUE(fx::write_file(pkl_path_s(ZB_HOST_DEBUG_CFG_FILE), f.json));
        EXPECT_EQ(kora_gw_host_gpd_check_load(ZB_HOST_DEBUG_CFG_FILE), f.rc);
        // The join answers as the load did. The second row follows a good one, so a failed load
        // must also drop the settings loaded before, not keep using them.
        EXPECT_EQ(kora_gw_host_gpd_join_cb(ieee, 0x02, good), f.rc);
    }
    kora_gw_host_gpd_check_set(nullptr);
}

} // namespace
