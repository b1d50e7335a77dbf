// The Zigbee service with its host on the simulated NCP: the start in thread mode registers the
// type-3 callback set once the host answered; the cloud's channel request moves the NCP's network
// and keeps the channel; scene action 2 recalls the scene by broadcast; the gateway reset of type 4
// deletes every device at the network and resets the network; lights joining at once are bound and
// configured within the NCP's APS unicast slots.
#include "zigbee_sim_fixture.h"

#include "kora_gw_base_event.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_z3_com_pro.h"

namespace {

using namespace zsim;

class ZigbeeMgrOnSim : public ::testing::Test {
protected:
    static inline fx::TempRoot *root = nullptr;
    static inline SimNcp *sim = nullptr;
    static inline int start_rc = 1000;
    static inline uintptr_t tid = 0;

    static void SetUpTestSuite()
    {
        root = prepare_root();
        sim = new SimNcp();
        ASSERT_TRUE(sim->start(root->at("/dev/ttyS1")));
        g_answer_wait_ms = 5000;
        zb_host_cfg c = thread_mode_cfg();
        start_rc = kora_zigbee_srv_init(&c, &tid);
    }
    static void TearDownTestSuite()
    {
        kora_gw_host_stop_for_test();
        delete sim;
        sim = nullptr;
    }
    void SetUp() override { ASSERT_EQ(0, start_rc) << "the service did not start"; }

    static std::string req(int ch)
    {
        return "{\"reqType\":\"set_zig_channel\",\"tId\":\"t1\",\"channel\":" + std::to_string(ch) + "}";
    }
    static std::string ans(int ch, int code)
    {
        return "{\"reqType\":\"set_zig_channel\",\"tId\":\"t1\",\"channel\":" + std::to_string(ch) +
               ",\"retCode\":" + std::to_string(code) + "}";
    }
    // The cloud's request for channel ch: its answers and the NCP's formations since.
    void set_channel(int ch, int code)
    {
        sdt::LogCapture log;
        size_t formed = sim->count("formNetwork pan");
        EXPECT_EQ(0, call_json(__mqc_set_zig_channel_req_cb, req(ch)));
        EXPECT_EQ(std::vector<std::string>{ans(ch, code)}, answers(log));
        if (code != 0)
            return;
        // The answer may come before the NCP formed when the network was on ch already.
        ASSERT_TRUE(sim->wait_count("formNetwork pan", formed));
        std::vector<std::string> f = sim->lines("formNetwork pan");
        EXPECT_NE(std::string::npos, f.back().find(" channel " + std::to_string(ch) + " ")) << f.back();
        int stored = 0;
        EXPECT_EQ(0, kora_zigbee_read_zig_channel(&stored));
        EXPECT_EQ(ch, stored);
    }
};

TEST_F(ZigbeeMgrOnSim, ThreadModeStartRegistersTypeThree)
{
    EXPECT_NE(0u, tid);
    EXPECT_EQ(1, kora_z3_get_msg_init_end());
    EXPECT_TRUE(errnos().empty());
    // The host spoke to the NCP and had its version for the handshake.
    EXPECT_GE(sim->count("rx RST"), 1u);
    const gw_protocol_dev_cbs *cbs = kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE);
    ASSERT_NE(nullptr, cbs);
    EXPECT_NE(nullptr, cbs->permit_join);
    EXPECT_NE(nullptr, cbs->scene_action);
    EXPECT_NE(nullptr, cbs->dev_online);
    EXPECT_EQ(nullptr, cbs->slot12);
}

TEST_F(ZigbeeMgrOnSim, ChannelRequestMovesTheNcpAndKeepsTheChannel)
{
    // Away from the NCP's first channel and back: each answered 0 once the NCP runs on it.
    for (int ch : {20, 15}) {
        SCOPED_TRACE(ch);
        set_channel(ch, 0);
    }
    // With a device listed: refused, the NCP untouched.
    ASSERT_TRUE(fx::subdev_add_local(3, "00124b00e0000009"));
    size_t formed = sim->count("formNetwork pan");
    set_channel(25, 1);
    EXPECT_EQ(formed, sim->count("formNetwork pan"));
    subdev_core_del_node("00124b00e0000009");
    int stored = 0;
    EXPECT_EQ(0, kora_zigbee_read_zig_channel(&stored));
    EXPECT_EQ(15, stored);
}

TEST_F(ZigbeeMgrOnSim, SceneActionTwoRecallsTheSceneByBroadcast)
{
    const gw_protocol_dev_cbs *cbs = kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE);
    ASSERT_NE(nullptr, cbs);
    size_t before = sim->count("broadcast to 0xffff");
    EXPECT_EQ(0, cbs->scene_action(2, "FFFFFFFFFFFFFFFF", "1", "2"));
    ASSERT_TRUE(sim->wait_count("broadcast to 0xffff", before));
    std::string l = sim->lines("broadcast to 0xffff").back();
    // Recall Scene (cluster-specific 0x05 of Scenes) for group 1, scene 2.
    EXPECT_NE(std::string::npos, l.find("cluster 0x0005")) << l;
    size_t m = l.find(" msg ");
    ASSERT_NE(std::string::npos, m) << l;
    std::string zcl = l.substr(m + 5);
    ASSERT_GE(zcl.size(), 17u) << zcl;
    EXPECT_EQ(1, (std::stoi(zcl.substr(0, 2), nullptr, 16) & 3)) << zcl; // cluster-specific
    EXPECT_EQ("05 01 00 02", zcl.substr(6)) << zcl;
}

TEST_F(ZigbeeMgrOnSim, ResetTypeFourDeletesEveryDeviceAndResetsTheNetwork)
{
    // A network the devices join through the gateway's permit.
    set_channel(16, 0);
    const gw_protocol_dev_cbs *cbs = kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE);
    ASSERT_NE(nullptr, cbs);
    size_t permits = sim->count("permit joining");
    EXPECT_EQ(1, cbs->permit_join(0, 1, 120));
    ASSERT_TRUE(sim->wait_count("permit joining", permits));
    const char *devs[][2] = {{"light", "00158d0000000001"}, {"plug", "00158d0000000003"}};
    {
        sdt::LogCapture joins;
        for (auto &d : devs) {
            ASSERT_EQ("ok", sim->cmd(std::string("zoo join ") + d[0]));
            ASSERT_TRUE(fx::subdev_add_local(3, d[1]));
        }
        // Both interviewed: in the host's device table, their join records at the gateway side.
        for (auto &d : devs)
            ASSERT_TRUE(wait_until([&] {
                std::string all = joins.all();
                for (size_t p = all.find("zb_gateway_dev_join"); p != std::string::npos;
                     p = all.find("zb_gateway_dev_join", p + 1))
                    if (all.find("devId:", p) != std::string::npos &&
                        all.find(std::string("devId:") + d[1], p) == all.find("devId:", p))
                        return true;
                return false;
            }, 20000)) << d[0];
    }
    sdt::LogCapture log;
    size_t cleared = sim->count("clearBindingTable");
    int tp = 4;
    EXPECT_EQ(0, gw_event_publish(GW_EVT_RESET_STAT, &tp));
    // Each device was told to leave the network, then the host's tables and the NCP's bindings
    // were emptied.
    for (auto &d : devs) {
        SCOPED_TRACE(d[0]);
        EXPECT_TRUE(log.has(std::string("delete:") + d[1] + "."));
        EXPECT_TRUE(sim->wait_count(std::string("zoo ") + d[0] + " left", 0));
    }
    EXPECT_TRUE(sim->wait_count("clearBindingTable", cleared));
    EXPECT_TRUE(wait_until([&] { return log.has("Clear all dev table end."); }, 5000));
    EXPECT_TRUE(log.has("gateway delete all devices end."));
    int stored = 0;
    EXPECT_NE(0, kora_zigbee_read_zig_channel(&stored));
    for (auto &d : devs)
        subdev_core_del_node(d[1]);
}

// The clusters of the ZDO Bind requests and of the Configure Reporting commands a zoo device got.
void binds_and_reports(const SimNcp &sim, const std::string &dev, std::vector<std::string> *binds,
                       std::vector<std::string> *reports)
{
    binds->clear();
    reports->clear();
    std::string out = sim.cmd("zoo frames " + dev); // "profile cluster src/dst hex", one a line
    if (out.compare(0, 5, "error") == 0)
        return;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string f = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        size_t sp = f.rfind(' ');
        if (sp == std::string::npos)
            continue;
        std::string frame = f.substr(sp + 1);
        // Bind_req: sequence, source EUI-64, source endpoint, then the cluster; ZCL: fc, sequence, command.
        if (f.compare(0, 13, "0x0000 0x0021") == 0 && frame.size() >= 24)
            binds->push_back(frame.substr(22, 2) + frame.substr(20, 2));
        else if (f.compare(0, 6, "0x0104") == 0 && frame.size() >= 6 && frame.compare(4, 2, "06") == 0)
            reports->push_back(f.substr(9, 4));
    }
}

TEST_F(ZigbeeMgrOnSim, LightsJoiningAtOnceAreBoundAndConfiguredWithinTheNcpsUnicastSlots)
{
    set_channel(16, 0);
    const gw_protocol_dev_cbs *cbs = kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE);
    ASSERT_NE(nullptr, cbs);
    EXPECT_EQ(1, cbs->permit_join(0, 1, 120));
    // The devices' APS acknowledgements take 0.3 s: four colour lights binding four clusters each
    // would hold more retried unicasts than the NCP's ten.
    ASSERT_EQ("ok", sim->cmd("aps_ack_delay 0.3"));
    sdt::LogCapture log;
    ASSERT_TRUE(wait_until([&] { return sim->cmd("zoo join color --count 4") == "ok"; }, 10000))
        << "the network did not open for joining";
    const std::vector<std::string> want_binds = {"0000", "0006", "0008", "0300"}, want_reports = {"0006", "0300"};
    for (int k = 1; k <= 4; k++) {
        std::string dev = "color-00" + std::to_string(k);
        SCOPED_TRACE(dev);
        std::vector<std::string> binds, reports;
        EXPECT_TRUE(wait_until([&] {
            binds_and_reports(*sim, dev, &binds, &reports);
            return reports.size() >= want_reports.size();
        }, 60000));
        EXPECT_EQ(want_binds, binds);
        EXPECT_EQ(want_reports, reports);
    }
    EXPECT_EQ(0u, sim->count("refused 0x72")) << "the host kept within the NCP's slots";
    EXPECT_TRUE(log.has("the stack's message limit is reached, the send waits.")) << "the slots were all taken";
    ASSERT_EQ("ok", sim->cmd("aps_ack_delay 0.01"));
}

} // namespace
