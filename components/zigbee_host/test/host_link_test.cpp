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
