// Host side of the host link: dispatch, one command per pass, the peer check, flow control,
// network recovery, the daily save and the join-record send.
#include "kora_gw_host_priv.h"
#include "uni_time.h"
#include "zb_host_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace zbh;

namespace {

std::vector<uint32_t> s_zcl_lens;
void zcl_handle(const uint8_t *, uint32_t len) { s_zcl_lens.push_back(len); }

class LinkTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        s_zcl_lens.clear();
        KORA_GW_HOST_PART_OPS_S p{};
        p.zcl_cmd_handle = zcl_handle;
        kora_gw_host_set_part_ops(&p);
        // The version report goes out on the first pass; later passes answer only commands.
        memcpy(fake().ncp_ver, "1.0.8", 6);
        host_msg m;
        poll();
        ASSERT_TRUE(gw->recv(&m, 500));
        ASSERT_EQ(m.id, (uint32_t)HOST_MSG_COO_VER);
    }
};

} // namespace

TEST_F(LinkTest, DispatchComparesTheWholeId)
{
    gw->send(0x00010005);
    poll();
    EXPECT_TRUE(s_zcl_lens.empty());
    EXPECT_EQ(log_count("host not support this cmd[0x10005]"), 1);

    gw->send(HOST_MSG_ZCL_SEND, nullptr, 0, 4 + 64 + 3);
    poll();
    ASSERT_EQ(s_zcl_lens.size(), 1u);
    EXPECT_EQ(s_zcl_lens[0], 67u) << "the payload length, without the id";
}

TEST_F(LinkTest, OneCommandPerPass)
{
    for (int i = 0; i < 3; i++)
        gw->send(HOST_MSG_COMM_CHECK);
    host_msg expect = make_msg(HOST_MSG_NCP_VER, "1.0.8", 6);
    for (int i = 0; i < 3; i++) {
        poll();
        host_msg m;
        ASSERT_TRUE(gw->recv(&m, 500)) << "pass " << i;
        EXPECT_TRUE(same_bytes(m, expect));
        EXPECT_FALSE(gw->recv(&m, 20)) << "one answer per pass";
    }
}

TEST_F(LinkTest, MessagesAreSentFromTheHostPort)
{
    gw->send(HOST_MSG_COMM_CHECK);
    poll();
    host_msg m;
    uint16_t from = 0;
    ASSERT_TRUE(gw->recv(&m, 500, &from));
    EXPECT_EQ(from, g_host_port);
}

TEST_F(LinkTest, PeerCheckDropsOtherSenders)
{
    Peer other;                            // another port on 127.0.0.1
    Peer other_addr(gw->port(), 0x7F000002u); // the gateway's port on another loopback address
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other_addr.ok());
    other.send(HOST_MSG_ZCL_SEND);
    poll();
    other_addr.send(HOST_MSG_ZCL_SEND);
    poll();
    EXPECT_TRUE(s_zcl_lens.empty());
    EXPECT_EQ(log_count("dropped"), 2);
    // The tool-only ids are refused from the gateway port while no debug setting names a tool.
    gw->send(HOST_MSG_COO_UPDATE_DEBUG);
    poll();
    EXPECT_EQ(fake().calls[ZBH_SLOT(start_ota_ncp)], 0);
    EXPECT_EQ(kora_gw_host_get_tool_port(), 0);
    host_msg m;
    EXPECT_FALSE(aux->recv(&m, 50));
}

TEST_F(LinkTest, NoSecondSocketTakesTheHostPort)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_host_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_NE(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
    close(fd);
}

// A host whose port another program holds (another master in this network namespace): no receive
// socket, and the error names the port and why.
TEST_F(LinkTest, AHostPortTakenIsNamed)
{
    Peer holder;
    ASSERT_TRUE(holder.ok());
    kora_gw_host_set_ports_for_test(holder.port(), gw->port(), aux->port());
    log_clear();
    kora_gw_host_proc_init();
    EXPECT_LT(kora_gw_host_globals()->recv_sock, 0);
    EXPECT_EQ(log_count("host link: cannot bind UDP 127.0.0.1:" + std::to_string(holder.port()) +
                        " (Address already in use)"),
              1)
        << log_all();
}

TEST_F(LinkTest, CongestionSkips150PassesThenOneCommandPerPass)
{
    struct Case {
        int status;
        bool pauses;
    } cases[] = {{0x18, true}, {0x22, true}, {0xA1, true}, {0x00, false}, {0x66, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        log_clear();
        kora_gw_host_note_send_status(c.status);
        gw->send(HOST_MSG_COMM_CHECK);
        gw->send(HOST_MSG_COMM_CHECK);
        host_msg m;
        if (c.pauses) {
            poll(150);
            EXPECT_FALSE(gw->recv(&m, 20)) << "nothing received during the pause";
            kora_gw_host_note_send_status(0x18); // a new congestion does not restart the count
            EXPECT_EQ(log_count("Waring:Over flow control start."), 1);
        }
        poll();
        EXPECT_TRUE(gw->recv(&m, 500));
        EXPECT_FALSE(gw->recv(&m, 20));
        poll();
        EXPECT_TRUE(gw->recv(&m, 500));
        EXPECT_EQ(log_count("Waring:Over flow control end."), c.pauses ? 1 : 0);
        EXPECT_EQ(kora_gw_host_globals()->flow_ctrl, 0);
    }
}

TEST_F(LinkTest, NetworkDownRestoresFromTheBackupWithoutReceiving)
{
    kora_gw_host_note_send_status(0x91);
    gw->send(HOST_MSG_COMM_CHECK);
    poll();
    host_msg m;
    EXPECT_FALSE(gw->recv(&m, 20));
    EXPECT_EQ(fake().calls[ZBH_SLOT(restore_ncp_info)], 1);
    poll();
    EXPECT_TRUE(gw->recv(&m, 500));
}

TEST_F(LinkTest, RecoveryLeavesRestoresLeavesRestores)
{
    gw->send(HOST_MSG_FAULT_REPLACE);
    poll();
    FakeState &f = fake();
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    ASSERT_EQ(f.leave_n, 1);
    EXPECT_EQ(f.leave_keep[0], 1);
    EXPECT_EQ(g->recovery_stage, 2);
    // The stack reports the network down: restore.
    kora_gw_host_set_net_status(Z3_NET_DOWN);
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(restore_ncp_info)], 1);
    EXPECT_EQ(g->recovery_stage, 1);
    // Up again: a second leave.
    kora_gw_host_set_net_status(Z3_NET_UP);
    poll();
    ASSERT_EQ(f.leave_n, 2);
    EXPECT_EQ(f.leave_keep[1], 1);
    EXPECT_EQ(g->recovery_stage, 0);
    // Down again: the second restore; then nothing more.
    kora_gw_host_set_net_status(Z3_NET_DOWN);
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(restore_ncp_info)], 2);
    kora_gw_host_set_net_status(Z3_NET_UP);
    poll(3);
    EXPECT_EQ(f.leave_n, 2);
    EXPECT_EQ(f.calls[ZBH_SLOT(restore_ncp_info)], 2);
    // Order of the stack calls: leave, restore, leave, restore.
    std::vector<int> seq;
    for (int i = 0; i < f.order_n; i++)
        if (f.order[i] == ZBH_SLOT(leave_network) || f.order[i] == ZBH_SLOT(restore_ncp_info))
            seq.push_back(f.order[i]);
    std::vector<int> want = {ZBH_SLOT(leave_network), ZBH_SLOT(restore_ncp_info), ZBH_SLOT(leave_network),
                             ZBH_SLOT(restore_ncp_info)};
    EXPECT_EQ(seq, want);
}

TEST_F(LinkTest, DailySaveOnTheDrivenClock)
{
    // The stamp was taken by the first pass; an all-zero coordinator EUI-64 without write support
    // still saves.
    memcpy(fake().info.node_eui_str, "0000000000000000", 17);
    host_msg m;
    advance_s(86400);
    poll();
    EXPECT_EQ(fake().save_n, 0);
    EXPECT_FALSE(gw->recv(&m, 20));
    advance_s(1);
    poll();
    ASSERT_EQ(fake().save_n, 1);
    EXPECT_EQ(fake().save_kinds[0], 1);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_NETWORK_SAVED)));
    EXPECT_EQ(log_count("NCP not support mac write."), 1);
    EXPECT_EQ(fake().leave_n, 0);
    // Then every 86400 s; with write support a zero EUI-64 also starts a recovery.
    kora_gw_host_globals()->mac_write_supported = 1;
    advance_s(86400);
    poll();
    EXPECT_EQ(fake().save_n, 1);
    advance_s(1);
    poll();
    EXPECT_EQ(fake().save_n, 2);
    EXPECT_EQ(fake().leave_n, 1);
    EXPECT_EQ(log_count("NCP is 0, need recovery."), 1);
}

TEST_F(LinkTest, JoinRecordSendIsGatedByItsBindState)
{
    std::vector<uint8_t> rec(Z3_JOIN_REC_LEN, 0x11);
    uint32_t state = 2;
    memcpy(&rec[Z3_JOIN_REC_BIND_STATE_OFS], &state, 4);
    EXPECT_EQ(kora_gw_host_dev_bind_send(rec.data(), 1), 0);
    host_msg m;
    EXPECT_FALSE(gw->recv(&m, 20));

    state = 0;
    memcpy(&rec[Z3_JOIN_REC_BIND_STATE_OFS], &state, 4);
    rec[Z3_JOIN_REC_RETRY_OFS] = 5;
    std::vector<uint8_t> sent = rec;
    sent[Z3_JOIN_REC_BIND_STATE_OFS] = 1; // the state is 1 while the record goes out
    EXPECT_EQ(kora_gw_host_dev_bind_send(rec.data(), 1), 0);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_DEV_BIND, sent.data(), sent.size())));
    memcpy(&state, &rec[Z3_JOIN_REC_BIND_STATE_OFS], 4);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(rec[Z3_JOIN_REC_RETRY_OFS], 0);
    uint32_t stamp = 0, now = 0;
    memcpy(&stamp, &rec[Z3_JOIN_REC_TIME_OFS], 4);
    uni_get_system_time(&now, nullptr);
    EXPECT_EQ(stamp, now);

    // A failed send leaves the state at 1, so that the supervisor can count it.
    state = 0;
    memcpy(&rec[Z3_JOIN_REC_BIND_STATE_OFS], &state, 4);
    kora_gw_host_link_close();
    EXPECT_EQ(kora_gw_host_dev_bind_send(rec.data(), 0), -1);
    memcpy(&state, &rec[Z3_JOIN_REC_BIND_STATE_OFS], 4);
    EXPECT_EQ(state, 1u);
}

TEST_F(LinkTest, SpecialTaskRunsOnePerPass)
{
    static std::vector<uint16_t> joined;
    joined.clear();
    KORA_GW_HOST_PART_OPS_S p{};
    p.new_device_join = [](uint16_t node, const uint8_t *, uint8_t) {
        joined.push_back(node);
        return 0;
    };
    kora_gw_host_set_part_ops(&p);
    uint8_t eui[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    spc_task_msg_push(eui, 0x1234, 1);
    spc_task_msg_push(eui, 0x5678, 1);
    poll();
    EXPECT_EQ(joined, std::vector<uint16_t>({0x1234}));
    poll();
    EXPECT_EQ(joined, std::vector<uint16_t>({0x1234, 0x5678}));
    EXPECT_EQ(log_count("spc_task free 0x1234"), 1);
}

TEST_F(LinkTest, CoreHooksRunEachPassAndEmptySlotsDoNothing)
{
    static int sup = 0, cleared = 0;
    sup = cleared = 0;
    KORA_GW_HOST_CORE_HOOKS_S h{};
    h.join_supervisor = [] { return ++sup; };
    h.join_table_clear = [] { cleared++; };
    kora_gw_host_set_core_hooks(&h);
    poll(3);
    EXPECT_EQ(sup, 3);
    kora_gw_host_proc_init();
    EXPECT_EQ(cleared, 1);
    kora_gw_host_set_core_hooks(nullptr);
    poll(2);
    EXPECT_EQ(sup, 3);
}

namespace {

// A host started before the gateway side: the gateway port has no socket until the test binds it.
class EarlyLinkTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        kora_gw_host_link_close();
        late_port = (uint16_t)fx::free_udp_port();
        kora_gw_host_set_ports_for_test(g_host_port, late_port, aux->port());
        kora_gw_host_proc_init();
        ASSERT_GE(kora_gw_host_globals()->recv_sock, 0);
        log_clear();
    }
    void TearDown() override
    {
        delete late;
        HostTest::TearDown();
    }
    // A ZCL report of device ab..<n> carrying n in its data.
    static void report(uint16_t n) { report_of(n, n); }
    // A ZCL report of device ab..<dev> carrying n in its data.
    static void report_of(uint16_t dev, uint16_t n)
    {
        z3_zcl_msg rec;
        memset(&rec, 0, sizeof(rec));
        rec.eui64[0] = (uint8_t)dev;
        rec.eui64[1] = (uint8_t)(dev >> 8);
        rec.eui64[7] = 0xAB;
        rec.profile_id = 0x0104;
        rec.cluster_id = 0x0500;
        uint8_t data[2] = {(uint8_t)n, (uint8_t)(n >> 8)};
        ASSERT_EQ(kora_gw_host_zcl_report_send(&rec, data, sizeof(data), 0x00), 0);
    }
    static int report_no(const host_msg &m) { return m.payload[Z3_ZCL_MSG_WIRE_LEN] | m.payload[Z3_ZCL_MSG_WIRE_LEN + 1] << 8; }
    // Polls and takes what arrives, pass by pass (at most passes polls).
    std::vector<host_msg> poll_take(int passes)
    {
        std::vector<host_msg> got;
        host_msg m;
        for (int i = 0; i < passes; i++) {
            poll();
            while (late->recv(&m, 20))
                got.push_back(m);
        }
        return got;
    }
    // The gateway side starts listening and is heard: the last kept of the sent reports reach it,
    // in order, and nothing stays held.
    void gateway_side_comes_and_takes_the_last(int kept, int sent)
    {
        late = new Peer(late_port);
        ASSERT_TRUE(late->ok());
        ASSERT_GT(late->send(HOST_MSG_COMM_CHECK), 0);
        std::vector<host_msg> got = poll_take(kept / 16 + 4);
        std::vector<int> reports, want;
        for (const host_msg &m : got)
            if (m.id == HOST_MSG_ZCL_REPORT)
                reports.push_back(report_no(m));
        for (int n = sent - kept; n < sent; n++)
            want.push_back(n);
        EXPECT_EQ(reports, want);
        EXPECT_EQ(kora_gw_host_link_held_num(), 0u);
    }
    uint16_t late_port = 0;
    Peer *late = nullptr;
};

} // namespace

TEST_F(EarlyLinkTest, ReportsBeforeTheGatewaySideListensReachItOnceInOrder)
{
    memcpy(fake().ncp_ver, "1.0.8", 6); // the comm check is answered with it
    for (uint16_t n = 1; n <= 3; n++)
        report(n);
    poll(3);
    EXPECT_EQ(kora_gw_host_link_held_num(), 4u) << "the three reports and the coordinator version";
    late = new Peer(late_port);
    ASSERT_TRUE(late->ok());
    host_msg m;
    poll(3);
    EXPECT_FALSE(late->recv(&m, 20)) << "held until the gateway side is heard from";

    ASSERT_GT(late->send(HOST_MSG_COMM_CHECK), 0);
    std::vector<host_msg> got = poll_take(3);
    std::vector<int> reports;
    size_t ver_at = got.size(), last_report = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i].id == HOST_MSG_ZCL_REPORT) {
            reports.push_back(report_no(got[i]));
            last_report = i;
        } else if (got[i].id == HOST_MSG_NCP_VER && ver_at == got.size()) {
            ver_at = i;
        }
    }
    EXPECT_EQ(reports, (std::vector<int>{1, 2, 3}));
    ASSERT_LT(ver_at, got.size()) << "the comm check is answered";
    EXPECT_GT(ver_at, last_report) << "the answer comes behind the held reports";
    EXPECT_EQ(kora_gw_host_link_held_num(), 0u);
    EXPECT_EQ(log_count("dropped"), 0);

    // Heard: a later report goes out at once.
    report(4);
    ASSERT_TRUE(late->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_ZCL_REPORT);
    EXPECT_EQ(report_no(m), 4);
}

TEST_F(EarlyLinkTest, PastTheBoundTheOldestAreDroppedWithAWarning)
{
    // No NCP version: the host itself holds nothing but the reports.
    const int kept = 256, sent = kept + 2;
    for (int n = 0; n < sent; n++)
        report((uint16_t)n);
    EXPECT_EQ(kora_gw_host_link_held_num(), (size_t)kept);
    EXPECT_EQ(log_count("dropped"), 2);
    EXPECT_EQ(log_count("message 0x1004 of dev ab00000000000000 to the gateway side dropped"), 1);
    EXPECT_EQ(log_count("message 0x1004 of dev ab00000000000001 to the gateway side dropped"), 1);

    gateway_side_comes_and_takes_the_last(kept, sent);
}

// Drops come in bursts of one device: its first drop writes a line, the rest are counted, and the
// count is written once the device was quiet for a few seconds (at the next pass), or when the
// held messages have gone out, or when the hold is reset.
TEST_F(EarlyLinkTest, ABurstOfDropsOfOneDeviceWritesItsLineAndItsCount)
{
    const std::string dev7 = "of dev ab00000000000007 to the gateway side dropped";
    for (int n = 0; n < 256 + 1000; n++)
        report_of(7, (uint16_t)n);
    EXPECT_EQ(kora_gw_host_link_held_num(), 256u);
    EXPECT_EQ(log_count("dropped"), 1) << log_all();
    EXPECT_EQ(log_count("message 0x1004 " + dev7 + ": too many held before the gateway side was heard "
                        "(further drops of dev ab00000000000007 are counted)"), 1);
    advance_s(4);
    poll(2);
    EXPECT_EQ(log_count("dropped"), 1) << "quiet for too short a time";
    advance_s(1);
    poll();
    EXPECT_EQ(log_count("dropped"), 2);
    EXPECT_EQ(log_count("host link: 999 more messages " + dev7 + ": too many held before the gateway side was "
                        "heard"),
              1)
        << log_all();

    // A new burst after the quiet: a line again, and its count when the host starts the link anew.
    for (int n = 0; n < 10; n++)
        report_of(7, (uint16_t)n);
    EXPECT_EQ(log_count("message 0x1004 " + dev7), 2);
    kora_gw_host_proc_init();
    EXPECT_EQ(log_count("host link: 9 more messages " + dev7), 1);
    EXPECT_EQ(log_count("dropped"), 4);
}

TEST_F(EarlyLinkTest, TwoDevicesDroppedInTurnGetLinesOfTheirOwnCountedAtTheDrain)
{
    const int kept = 256, sent = kept + 1000;
    for (int n = 0; n < sent; n++)
        report_of((uint16_t)(n % 2 ? 9 : 8), (uint16_t)n);
    EXPECT_EQ(log_count("dropped"), 2);
    EXPECT_EQ(log_count("message 0x1004 of dev ab00000000000008 to the gateway side dropped"), 1);
    EXPECT_EQ(log_count("message 0x1004 of dev ab00000000000009 to the gateway side dropped"), 1);

    gateway_side_comes_and_takes_the_last(kept, sent);
    // Drained with no quiet time passed: both counts now.
    EXPECT_EQ(log_count("host link: 499 more messages of dev ab00000000000008 to the gateway side dropped"), 1);
    EXPECT_EQ(log_count("host link: 499 more messages of dev ab00000000000009 to the gateway side dropped"), 1);
    EXPECT_EQ(log_count("dropped"), 4) << log_all();
}
