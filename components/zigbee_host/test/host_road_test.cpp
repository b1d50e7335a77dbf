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
#include "pkl_root.h"

#include <poll.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

using namespace zbh;

namespace {

// Repeats step until cond holds, for at most ten seconds of wall time: a bound for a loaded
// machine, never a speed check (each main-loop pass ends early when the NCP sends).
template <class Cond, class Step> bool until(Cond cond, Step step, int limit_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        step();
    }
    return true;
}

const uint8_t k_eui[8] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00};

int join_dev_id(uint16_t node, char *out, size_t cap)
{
    if (node != 0x1A2B)
        return -1;
    snprintf(out, cap, "%s", "00124b0012345678");
    return 0;
}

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
        KORA_HOST_API_OPS_S o = fake_ops();
        pal_zg_slabs_ops_fill(&o);
        kora_host_api_set_ops_for_test(&o);
        fake().find_node = 0x1A2B;
        KORA_GW_HOST_CORE_HOOKS_S h{};
        h.join_table_dev_id = join_dev_id;
        kora_gw_host_set_core_hooks(&h);
        af_callback_stub_reset();
        kora_dt_import(nullptr, 0);
        af_send_fail_table_clear();
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &io), 0);
        af_main_host_hooks hooks{};
        hooks.callbacks = af_command_callbacks;
        ASSERT_EQ(af_main_host_init(&io, &hooks), 0);
        ASSERT_EQ(af_ncp_start(nullptr), 0);
        for (int i = 0; i < 5 && !af_main_host_state_get()->ncp_ready; i++)
            kora_af_main_loop_pass();
        ASSERT_TRUE(af_main_host_state_get()->ncp_ready);
        gw->drain();
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ash_serial_fd_close(&line);
        kora_gw_host_set_core_hooks(nullptr);
        HostTest::TearDown();
    }
    // Framework passes until the gateway peer gets a message.
    bool pass_until_msg(host_msg *m, int passes = 100)
    {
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
    ASSERT_TRUE(sim.command(incoming(0x0006, {0x18, 0x2A, 0x0A, 0x00, 0x00, 0x10, 0x01})));
    host_msg m;
    ASSERT_TRUE(pass_until_msg(&m));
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
    EXPECT_TRUE(same_bytes(m, want));
    EXPECT_EQ(sim.count("sendUnicast type"), 0) << "the report disabled Default Responses";
    EXPECT_EQ(log_count("ZB_UP_HOST | P:1 | zb_host_app_rcv | ERR:0 | [ devId:00124b0012345678 nodeId:0x1a2b, seqNum:1 ]"),
              1);
}

TEST_F(RoadOnSim, CoordinatorAnswersWithDefaultResponses)
{
    const struct {
        const char *what;
        uint16_t cluster;
        std::vector<uint8_t> zcl;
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
        int before = sim.count("sendUnicast type");
        ASSERT_TRUE(sim.command(incoming(c.cluster, c.zcl)));
        host_msg m;
        ASSERT_TRUE(pass_until_msg(&m)) << "every one of them also goes up as 0x1004";
        EXPECT_EQ(m.id, (uint32_t)HOST_MSG_ZCL_REPORT);
        EXPECT_EQ(m.payload[22], 2) << "cluster-specific";
        if (c.answer) {
            EXPECT_EQ(sim.count("sendUnicast type"), before + 1);
            EXPECT_EQ(sim.count(c.answer), 1);
            EXPECT_EQ(sim.count(c.decoded), 1);
        } else {
            EXPECT_EQ(sim.count("sendUnicast type"), before);
        }
    }
    uint8_t on = 0xAA;
    EXPECT_EQ(emberAfReadServerAttribute(1, 0x0006, 0x0000, &on, 1), 0);
    EXPECT_EQ(on, 0) << "the coordinator's own On/Off is unchanged";
}

// The device as the interview leaves it in the device table: node 0x1A2B, endpoint 1, On/Off.
void table_with_device(void)
{
    PAL_ZG_DEVICE_TABLE_S e;
    memset(&e, 0xFF, sizeof(e));
    e.node_id = 0x1A2B;
    e.endpoint = 1;
    e.device_id = 0x0100;
    memcpy(e.eui64, k_eui, 8);
    e.cluster_ids[0] = 0x0000;
    e.cluster_ids[1] = 0x0006;
    e.cluster_out_start = 2;
    e.state = DT_STATE_JOINED;
    e.join_flag = 0;
    kora_dt_import(&e, 1);
}

TEST_F(RoadOnSim, NoBuffersAtTheNcpPausesTheLink)
{
    table_with_device();
    ASSERT_TRUE(sim.command("unicast_reply 0x18"));
    z3_zcl_msg r;
    memset(&r, 0, sizeof(r));
    memcpy(r.eui64, k_eui, 8);
    r.cluster_id = 0x0006;
    r.dst_endpoint = 1;
    r.cmd_type = 2;
    r.cmd_id = 0x01;
    kora_gw_host_globals()->flow_ctrl = 0;
    EXPECT_EQ(kora_gw_host_zcl_cmd_handle((const uint8_t *)&r, Z3_ZCL_MSG_WIRE_LEN), 0);
    EXPECT_EQ(sim.count("sendUnicast refused 0x18"), 1);
    EXPECT_EQ(kora_gw_host_globals()->flow_ctrl, 1) << "the host link pauses its receiving";
    ASSERT_TRUE(sim.command("unicast_reply 0"));
}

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
        ASSERT_TRUE(sim.command("inject 0x19 91"));
        until([&] { return kora_gw_host_get_net_status() == c.net_status; },
              [&] {
                  kora_af_main_loop_pass();
                  struct pollfd pf = {line.fd, POLLIN, 0};
                  ::poll(&pf, 1, 5);
              });
        EXPECT_EQ(kora_gw_host_get_net_status(), c.net_status);
        EXPECT_EQ(kora_dt_count(), c.left);
        EXPECT_FALSE(kora_dt_fault_replace_get());
        kora_gw_host_set_net_status(Z3_NET_UP);
    }
    kora_dt_import(nullptr, 0);
}

TEST_F(RoadOnSim, DeleteSendsTheLeaveAndForgetsTheDevice)
{
    table_with_device();
    uint8_t req[22] = {0};
    memcpy(req, "00124b0012345678", 16);
    EXPECT_EQ(pal_zigbee_host_delete_device(0, (const PAL_ZG_DEL_DEV_S *)req), 0);
    EXPECT_EQ(sim.count("sendUnicast type 0 dest 0x1a2b profile 0x0000 cluster 0x0034 ep 0/0 options 0x0040 group 0x0000 "
                        "msg 00 78 56 34 12 00 4b 12 00 00"),
              1);
    EXPECT_EQ(kora_dt_count(), 0u);
    EXPECT_EQ(pal_zigbee_host_find_node_id(0, "00124b0012345678", 0xFF), 0xFFFF);
}

TEST_F(RoadOnSim, OnReachesTheNcpAsSendUnicast)
{
    table_with_device();
    EXPECT_EQ(pal_zigbee_host_find_node_id(0, "00124b0012345678", 1), 0x1A2B);
    EXPECT_EQ(pal_zigbee_host_find_node_id(0, "00124b0012345678", 2), 0xFFFF);
    const struct {
        const char *what;
        uint8_t want_dr;
        uint16_t mfg;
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
        ASSERT_GT(gw->send(HOST_MSG_ZCL_SEND, &r, Z3_ZCL_MSG_WIRE_LEN), 0);
        until([&] {
            return sim.count("sendUnicast type 0 dest 0x1a2b profile 0x0104 cluster 0x0006 ep 1/1 "
                             "options 0x1040 group 0x0000 ") != before;
        },
              [&] { poll(); });
        std::string line;
        for (const std::string &l : sim.log())
            if (l.find("sendUnicast type 0 dest 0x1a2b") != std::string::npos)
                line = l;
        ASSERT_NE(line.find("profile 0x0104 cluster 0x0006 ep 1/1 options 0x1040 group 0x0000 "), std::string::npos)
            << line;
        std::string msg = line.substr(line.find("msg "));
        EXPECT_EQ(msg.rfind(c.msg_prefix, 0), 0u) << msg;
        EXPECT_EQ(msg.size(), strlen(c.msg_prefix) + 5) << "then the sequence number and command 01: " << msg;
        EXPECT_EQ(msg.substr(msg.size() - 3), " 01");
        std::string zcl;
        for (const std::string &l : sim.log())
            if (l.rfind("zcl cluster to-server", 0) != std::string::npos)
                zcl = l;
        EXPECT_EQ(zcl.rfind(c.zcl_kind, 0), 0u) << zcl;
        EXPECT_NE(zcl.find(c.mfg ? "cmd 0x01 mfg 0x1002 payload -" : "cmd 0x01 payload -"), std::string::npos) << zcl;
    }
}

// One unicast whose messageSent the framework processes; the failure count after it.
uint32_t sent_and_processed(uint16_t cluster)
{
    ember_aps_frame aps{0x0104, cluster, 1, 1, 0x0040, 0, 0};
    const uint8_t zcl[] = {0x11, 0x01, 0x01};
    int st = af_send(EMBER_OUTGOING_DIRECT, 0x1A2B, &aps, 0, zcl, sizeof(zcl), 0);
    EXPECT_EQ(st, 0);
    int before_logs = log_count("tx 66, Nodeid:0x1a2b") + log_count("SUCCESS: tx 0.");
    until([&] { return log_count("tx 66, Nodeid:0x1a2b") + log_count("SUCCESS: tx 0.") != before_logs; },
          [] { kora_af_main_loop_pass(); });
    return af_send_fail_get()->count;
}

TEST_F(RoadOnSim, FailedSendsResetTheNcpAfter240Seconds)
{
    af_send_fail_reset();
    int rst = sim.count("rx RST");
    ASSERT_TRUE(sim.command("unicast_status 0x66"));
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
        advance_s(c.at_s - t);
        t = c.at_s;
        EXPECT_EQ(sent_and_processed(c.cluster), c.count);
    }
    kora_af_main_loop_pass();
    EXPECT_EQ(sim.count("rx RST"), rst) << "nothing reset";
    ASSERT_TRUE(sim.command("unicast_status 0"));
    EXPECT_EQ(sent_and_processed(0x0006), 0u) << "a success ends the run";
    ASSERT_TRUE(sim.command("unicast_status 0x66"));
    for (uint32_t at : {0u, 80u, 160u}) {
        advance_s(at ? 80 : 1);
        sent_and_processed(0x0006);
    }
    advance_s(80); // 240 s after the first of the run
    EXPECT_EQ(sent_and_processed(0x0006), 0u) << "the count restarts with the reset request";
    until([&] { return sim.count("rx RST") != rst; }, [] { kora_af_main_loop_pass(); });
    EXPECT_EQ(sim.count("rx RST"), rst + 1);
    EXPECT_EQ(log_count("Will reset ncp."), 1);
}

uint64_t g_road_ms = 9000000;
uint64_t road_clock() { return g_road_ms; }

TEST_F(RoadOnSim, JoinAndAnnounceAreInterviewedAndKept)
{
    char tmpl[] = "/tmp/zbrd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ZG_HOST_PATH_S paths{};
    paths.storage_dir = dir.c_str();
    paths.backup_dir = dir.c_str();
    ASSERT_EQ(kora_gw_host_set_path(&paths), 0);
    kora_gw_host_dev_file_reset();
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
        char t[17];
        kora_gw_host_eui_text(eui, t);
        emAfDeviceTableDiscoveryStart(node, t);
    };
    dt_discovery_set_hooks(&dh);
    af_event_set_clock(road_clock);

    ASSERT_TRUE(sim.command("device 0x1a2b 1:0x0104:0x0100:0x0000,0x0006:0x0019"));
    // Trust-centre join, status 1 (unsecured join), then the announce (ZDO 0x0013).
    ASSERT_TRUE(sim.command("inject 0x24 2b1a" + hexs(std::vector<uint8_t>(k_eui, k_eui + 8)) + "01000000"));
    std::vector<uint8_t> ann = {0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                0xC8, 0xD8, 0x2B, 0x1A, 0xFF, 0xFF, 12, 0x01, 0x2B, 0x1A};
    ann.insert(ann.end(), k_eui, k_eui + 8);
    ann.push_back(0x8E);
    ASSERT_TRUE(sim.command("inject 0x45 " + hexs(ann)));
    std::string devices;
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
    for (int i = 0; i < 17; i++)
        rest += "ffff ";
    EXPECT_EQ(devices, "1a2b 1 100 78 56 34 12 0 4b 12 0 0 6 19 " + rest + "2 \r\nffffffff\r\n");
    std::string flag;
    fx::read_file(dir + "/devflag.ini", &flag);
    EXPECT_EQ(flag, "1");
    // After a restart the table comes back from the file the flag names.
    kora_dt_import(nullptr, 0);
    kora_gw_host_dev_file_reset();
    kora_gw_host_dev_file_flag_load();
    kora_dt_load();
    uint16_t idx = kora_dt_index_from_eui64_endpoint(k_eui, 1);
    ASSERT_NE(idx, DT_NULL_INDEX);
    EXPECT_EQ(emberAfDeviceTableGetNodeIdFromIndex(idx), 0x1A2B);
    EXPECT_EQ(emberAfDeviceTableFindDeviceTableEntry(idx)->cluster_ids[2], 0x0019);
    dt_discovery_set_hooks(nullptr);
    dt_discovery_init();
    PAL_ZG_HOST_OPERATE_CBS_S none{};
    pal_zigbee_host_host_operate_cbs_reg(0, &none);
    kora_dt_import(nullptr, 0);
    fx::sh("rm -rf '" + dir + "'");
}

TEST_F(RoadOnSim, TrackingRefreshesAndRepeatsTheLeave)
{
    table_with_device();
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
    ASSERT_TRUE(sim.command(incoming(0x0006, {0x18, 0x31, 0x0A, 0x00, 0x00, 0x10, 0x01})));
    ASSERT_TRUE(pass_until_msg(&m));
    EXPECT_EQ(sim.count("cluster 0x0034 ep 0/0 options 0x1140"), 2);
}

TEST_F(RoadOnSim, FailedSendsStartAnAddressDiscoveryAtMostEvery180Seconds)
{
    table_with_device();
    af_send_fail_reset();
    af_send_fail_table_clear();
    ASSERT_TRUE(sim.command("unicast_status 0x66"));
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
        kora_gw_host_zcl_dup_clear();
    }
    // A report of cluster from endpoint ep with seq through slot 4; true when 0x1004 reached the peer.
    bool report(uint16_t cluster, uint8_t seq, uint8_t ep = 1, uint8_t cmd_type = 1, uint8_t cmd_id = 0x0A)
    {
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
        gw->drain();
        kora_gw_host_incoming_zcl_cb(&r);
        host_msg m;
        return gw->recv(&m, 200) && m.id == HOST_MSG_ZCL_REPORT;
    }
};

TEST_F(UplinkFilter, RepeatsWithinSevenSecondsAreDropped)
{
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
    memset(&r, 0, sizeof(r));
    memcpy(r.eui64, k_eui, 8);
    r.cluster_id = 0x0006;
    r.cmd_type = 1;
    r.cmd_id = 0x0A;
    EXPECT_EQ(kora_gw_host_incoming_zcl_cb(&r), 0);
    host_msg m;
    EXPECT_FALSE(gw->recv(&m, 100));
    EXPECT_EQ(log_count("zb_host_app_rcv | ERR:-12800 |"), 1);
    // Too long: 1136 data bytes are dropped, 1135 sent.
    static uint8_t big[1136];
    r.node_id = 0x1A2B;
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
        std::vector<uint8_t> payload;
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
                EXPECT_EQ(t0, 16u + 946684800u);
                EXPECT_EQ(code0, 7u);
                EXPECT_EQ(t1, 0u) << "no time: 0";
            }
        }
        host_msg extra;
        EXPECT_FALSE(gw->recv(&extra, 50));
    }
}

TEST_F(UplinkFilter, BasicHeartbeatBecomesOnlineRefresh)
{
    static uint8_t hb[] = {0x01, 0x00, 0x20, 0x45};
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
    EXPECT_FALSE(gw->recv(&m, 50));
    // Rejoin through the discovery's hook: power boost, rejoin table, 0x1026.
    dt_discovery_hooks dh{};
    af_callback_stub_discovery_hooks_fill(&dh);
    ASSERT_NE(cbs->slot[11], nullptr);
    dh.rejoin(k_eui);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_DEV_REJOIN);
    EXPECT_EQ(0, memcmp(m.payload, k_eui, 8));
    EXPECT_EQ(kora_gw_host_rejoin_find("00124b0012345678"), 1);
    EXPECT_EQ(kora_gw_host_globals()->tx_power_window, 1);
    kora_gw_host_rejoin_clear();
    // A forced power keeps the window shut.
    kora_gw_host_globals()->tx_power_window = 0;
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
    EXPECT_EQ(kora_gw_host_leave_sent_cb(zero, 0), -1);
    EXPECT_FALSE(gw->recv(&m, 50));
    // A known device seen again: 0x1013 with the LQI.
    table_with_device();
    dh.fresh(k_eui, 1, 0x77);
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_DEV_ONLINE_POWER);
    EXPECT_EQ(m.payload[28], 0x77);
    kora_dt_import(nullptr, 0);
    dh.fresh(k_eui, 1, 0x77);
    EXPECT_FALSE(gw->recv(&m, 50)) << "an unknown device is not refreshed";
}

TEST_F(ReportSlots, EmptySlotsDoNothing)
{
    ZG_HOST_REPORT_CBS_S none;
    memset(&none, 0, sizeof(none));
    pal_zigbee_host_set_report_cbs(0, &none);
    const uint8_t zcl[] = {0x18, 0x01, 0x0A, 0x00, 0x00, 0x10, 0x01};
    zcl_incoming in{0, 0x1A2B, 0x0104, 0x0006, 1, 1, zcl, sizeof(zcl)};
    zcl_frame f;
    ASSERT_EQ(zcl_frame_parse(zcl, sizeof(zcl), &f), 0);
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
    dh.active_ep(k_eui, 0x1A2B, 2, eps); // empty slots: nothing happens
    dh.endpoint_done(k_eui, 0x0104, idx);
    ZG_HOST_REPORT_CBS_S r = *pal_zigbee_host_get_report_cbs();
    r.slot[0] = (ZG_HOST_CB_FN)slot0_rec;
    r.slot[3] = (ZG_HOST_CB_FN)slot3_rec;
    pal_zigbee_host_set_report_cbs(0, &r);
    dh.active_ep(k_eui, 0x1A2B, 2, eps);
    EXPECT_EQ(g_slot3_eps, (std::vector<uint8_t>{1, 2}));
    dh.endpoint_done(k_eui, 0x0104, idx);
    // {EUI-64, node id, endpoint, pad, profile, device id, 20 clusters with unused slots 0}
    std::vector<uint8_t> want(k_eui, k_eui + 8);
    const uint8_t head[] = {0x2B, 0x1A, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01, 0x00, 0x00, 0x06, 0x00};
    want.insert(want.end(), head, head + sizeof(head));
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
        EXPECT_FALSE(emberAfPreCommandReceivedCallback(&in, &f, 0xC8));
        EXPECT_EQ(c.slot2 ? std::vector<uint16_t>{c.cluster} : std::vector<uint16_t>{}, g_slot2_clusters)
            << std::hex << c.cluster << " " << (int)c.cmd;
    }
    r.slot[2] = nullptr;
    pal_zigbee_host_set_report_cbs(0, &r);
}

TEST_F(ReportSlots, FrameworkInitAndTheAdmissionOfUnknownDevices)
{
    KORA_HOST_API_OPS_S o = fake_ops();
    pal_zg_slabs_ops_fill(&o);
    kora_host_api_set_ops_for_test(&o);
    const af_callback_entry *cbs = pal_zg_slabs_framework_init();
    ASSERT_NE(cbs, nullptr);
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
    ZDOMessageReceived(0x1A2B, ZDO_DEVICE_ANNOUNCE, ann, sizeof(ann), 0xC8);
    EXPECT_EQ(g_fast_joins, 1);
    ASSERT_EQ(dt_queue_count(), 1);
    EXPECT_EQ(dt_queue_at(0)->node_id, 0x1A2B);
    dt_discovery_init();
}

} // namespace

namespace {

TEST_F(ReportSlots, TimeServerClock)
{
    af_time_server_reset();
    host_msg m;
    gw->drain();
    EXPECT_EQ(emberAfGetCurrentTimeCallback(), 0u) << "no time received yet";
    ASSERT_TRUE(gw->recv(&m, 500));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_TIME_REQ);
    kora_gw_host_globals()->uni_time = 1000000;
    EXPECT_EQ(emberAfGetCurrentTimeCallback(), 1000001u);
    EXPECT_EQ(kora_gw_host_globals()->uni_time, 0u) << "handed out once";
    EXPECT_EQ(emberAfGetCurrentTimeCallback(), 1000002u);
    EXPECT_FALSE(gw->recv(&m, 50)) << "no request while the clock runs";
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
    uint8_t ieee[10] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00, 2, 242};
    uint8_t srcid[10] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 242};
    uint8_t good[17] = {16, 'K', 'O', 'R', 'A', 'G', 'P', 'D', '1', 0x21, 'M', 'O', 'D', 'E', 'L', '1', 0x8C};
    uint8_t good_src[17];
    memcpy(good_src, good, 17);
    good_src[16] = 0x48;
    uint8_t bad_check[17];
    memcpy(bad_check, good, 17);
    bad_check[16] = 0x8D;
    uint8_t short_name[17];
    memcpy(short_name, good, 17);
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
            EXPECT_EQ(0, memcmp(m.payload + 969, "KORAGPD1", 9));
            EXPECT_EQ(m.payload[968], 0x21);
            EXPECT_EQ(0, memcmp(m.payload + 1002, "MODEL1", 7));
            EXPECT_EQ(m.payload[1062] | (m.payload[1063] << 8), 0xFFFF);
            EXPECT_EQ(fake().calls[ZBH_SLOT(delete_device)], deletes);
        } else {
            EXPECT_FALSE(gw->recv(&m, 50));
            EXPECT_EQ(fake().calls[ZBH_SLOT(delete_device)], deletes + 1) << "removed from the sink";
        }
    }
    EXPECT_EQ(kora_gw_host_gpd_join_cb(nullptr, 0, good), -2);
    // The settings file: all three values, else the check stays unset.
    fx::TempRoot root(true);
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
        EXPECT_EQ(kora_gw_host_gpd_join_cb(ieee, 0x02, good), f.rc);
    }
    kora_gw_host_gpd_check_set(nullptr);
}

} // namespace
