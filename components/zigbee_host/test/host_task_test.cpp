// Periodic tasks of the host on the driven clock: formation, RF test, packet buffers, the raised
// power window and the coordinator version report.
#include "kora_gw_host_priv.h"
#include "uni_time.h"
#include "zb_host_fixture.h"

#include <string.h>

using namespace zbh;

namespace {

class TaskTest : public HostTest {
public:
    void create(uint32_t is_auto, uint16_t pan, int8_t power, uint8_t channel)
    {
        z3_create_params c{};
        c.isAuto = is_auto;
        c.centralizedNetwork = 1;
        c.panId = pan;
        c.radioTxPower = power;
        c.channel = channel;
        c.cca_grade = 2;
        gw->send(HOST_MSG_CREATE_NETWORK, &c, sizeof(c));
        poll();
    }
};

} // namespace

TEST_F(TaskTest, CreateWhileJoinedLeavesFirstThenFormsAndReports)
{
    static int cca_calls = 0;
    static uint16_t cca_manu = 0;
    cca_calls = 0;
    KORA_GW_HOST_PART_OPS_S p{};
    p.set_ncp_cca_level_manu = [](uint8_t level, uint16_t manu) {
        cca_calls++;
        cca_manu = manu;
        return (int)level;
    };
    kora_gw_host_set_part_ops(&p);
    FakeState &f = fake();
    f.network_status = 2; // joined
    f.info.manufacturer_id = 0x1002;
    f.info.node_id = 0;
    create(0, 0x2345, 6, 15);
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    EXPECT_EQ(g->form_req, 1);
    poll(); // joined: leave without keeping the table
    ASSERT_EQ(f.leave_n, 1);
    EXPECT_EQ(f.leave_keep[0], 0);
    EXPECT_EQ(g->net_status, Z3_NET_LEFT);
    EXPECT_EQ(f.calls[ZBH_SLOT(create_network)], 0);
    poll(2); // left (4): nothing until the stack reports the network down
    EXPECT_EQ(f.calls[ZBH_SLOT(create_network)], 0);
    f.network_status = 0;
    kora_gw_host_set_net_status(Z3_NET_DOWN);
    f.create_status = 0x70; // a failed formation is tried again on the next pass
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(create_network)], 1);
    EXPECT_EQ(g->net_status, Z3_NET_DOWN);
    f.create_status = 0;
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(create_network)], 2);
    EXPECT_EQ(f.cn_centralized, 1);
    EXPECT_EQ(f.cn_pan, 0x2345);
    EXPECT_EQ(f.cn_power, 6);
    EXPECT_EQ(f.cn_channel, 15);
    EXPECT_EQ(g->net_status, Z3_NET_FORMING);
    gw->drain();
    kora_gw_host_set_net_status(Z3_NET_UP);
    poll();
    EXPECT_EQ(g->form_req, 0);
    host_msg m;
    ASSERT_TRUE(gw->recv(&m, 500));
    z3_net_info want = f.info;
    want.net_status = 3;
    EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_NETWORK_INFO, &want, sizeof(want))));
    ASSERT_EQ(f.save_n, 1);
    EXPECT_EQ(f.save_kinds[0], 0);
    EXPECT_EQ(f.radio_powers[f.radio_n - 1], 6);
    EXPECT_EQ(cca_calls, 1);
    EXPECT_EQ(cca_manu, 0x1002);
    poll(3);
    EXPECT_EQ(f.save_n, 1);
}

TEST_F(TaskTest, AutoFormationAndItsCheckedParameters)
{
    FakeState &f = fake();
    create(1, 0, 0, 0);
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(auto_create_network)], 1);
    EXPECT_EQ(f.calls[ZBH_SLOT(create_network)], 0);
    // A wanted channel outside 11..26 is refused by the entry check on every pass.
    create(0, 0x1234, 5, 27);
    poll(2);
    EXPECT_EQ(f.calls[ZBH_SLOT(create_network)], 0);
    EXPECT_EQ(log_count(" Error: Net work form error.status = 0xfe."), 2);
}

TEST_F(TaskTest, RfTestSendsEveryTenthPassAndReportsTheResult)
{
    FakeState &f = fake();
    f.rf_result = 0x0203;
    z3_rf_test_info rf{};
    rf.type = 1;
    rf.numPackets = 2;
    rf.length = 3;
    gw->send(HOST_MSG_RF_TEST, &rf, sizeof(rf));
    poll(); // the command; the task runs before receiving
    poll(9);
    EXPECT_EQ(f.rf_packs, 0);
    poll();
    EXPECT_EQ(f.rf_packs, 1);
    poll(10);
    EXPECT_EQ(f.rf_packs, 2);
    host_msg m;
    EXPECT_FALSE(gw->recv(&m, 20));
    poll();
    ASSERT_TRUE(gw->recv(&m, 500));
    uint8_t r[2] = {0x03, 0x02};
    EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_RF_TEST_RESULT, r, 2)));
    EXPECT_EQ(kora_gw_host_globals()->rf_test_running, 0u);
    // 0xFFFF: a packet every tenth pass, never a result.
    rf.numPackets = 0xFFFF;
    gw->send(HOST_MSG_RF_TEST, &rf, sizeof(rf));
    poll(301);
    EXPECT_EQ(f.rf_packs, 2 + 30);
    EXPECT_FALSE(gw->recv(&m, 20));
    EXPECT_EQ(kora_gw_host_globals()->rfInfo.numPackets, 0xFFFF);
}

TEST_F(TaskTest, PacketBuffersCheckedEvery150s)
{
    FakeState &f = fake();
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(get_packet_buffer_free_count)], 1) << "the first pass checks";
    advance_s(150);
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(get_packet_buffer_free_count)], 1);
    f.packet_free = 9;
    advance_s(1);
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(get_packet_buffer_free_count)], 2);
    EXPECT_EQ(log_count(" Packet free num: 9."), 2) << "debug line and warning, nothing else";
    EXPECT_EQ(f.calls[ZBH_SLOT(leave_network)] + f.calls[ZBH_SLOT(restore_ncp_info)], 0);
}

TEST_F(TaskTest, PowerWindow19Then13AndTheKeptPowerAfterAnNcpReset)
{
    FakeState &f = fake();
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    int8_t pw = 15;
    gw->send(HOST_MSG_SET_RADIO_POWER, &pw, 1);
    poll();
    ASSERT_EQ(g->tx_power, 15);
    f.radio_n = 0;
    g->tx_power_window = 1;
    g->tx_power_window_start = uni_time_get_posix();
    poll(3);
    ASSERT_EQ(f.radio_n, 1);
    EXPECT_EQ(f.radio_powers[0], 19);
    advance_s(60);
    poll();
    EXPECT_EQ(f.radio_n, 1);
    advance_s(1);
    poll();
    ASSERT_EQ(f.radio_n, 2);
    EXPECT_EQ(f.radio_powers[1], 13) << "the window ends at 13 dBm, not the kept 15";
    EXPECT_EQ(g->tx_power_window, 0);
    // After an NCP reset the kept power goes back when the NCP reports another one.
    f.info.radio_tx_power = 13;
    g->ncp_resetandinit_flag = 1;
    poll();
    ASSERT_EQ(f.radio_n, 3);
    EXPECT_EQ(f.radio_powers[2], 15);
    EXPECT_EQ(g->ncp_resetandinit_flag, 0);
    f.info.radio_tx_power = 15;
    g->ncp_resetandinit_flag = 1;
    poll();
    EXPECT_EQ(f.radio_n, 3);
}

TEST_F(TaskTest, VersionReportedOnceEveryTwoSecondsUntilSent)
{
    FakeState &f = fake();
    poll(5);
    EXPECT_EQ(f.calls[ZBH_SLOT(get_ncp_ver)], 1) << "at most one attempt in 2 s";
    advance_s(1);
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(get_ncp_ver)], 1);
    advance_s(1);
    poll();
    EXPECT_EQ(f.calls[ZBH_SLOT(get_ncp_ver)], 2);
    host_msg m;
    EXPECT_FALSE(gw->recv(&m, 20)) << "an empty version is never sent";
    memcpy(f.ncp_ver, "6.10.3.0 b1", 12);
    advance_s(2);
    poll();
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_COO_VER, f.ncp_ver, 14)));
    advance_s(10);
    poll(3);
    EXPECT_FALSE(gw->recv(&m, 20));
}
