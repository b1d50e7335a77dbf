// The panel's Zigbee switch against the local cloud (tools/cloud), in-process: a ZCL report that
// the Zigbee core hands to the panel's hooks arrives at the cloud's agent as its DP, and a boolean
// DP command of the agent becomes the On/Off frame that the Zigbee core is asked to send.
#include "user_zigbee.h"
#include "cloud.h"

#include "../../../../../../components/cloud_link/test/agent_cloud_util.h"
#include "../../../../../../components/cloud_link/test/mqtt_test_util.h"

#include "dev_cntl.h"
#include "gw_cntl.h"
#include "kora_iot_dispatch.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_z3_app.h"
#include "kora_z3_core.h"
#include "mqc_app.h"
#include "pal_port.h"
#include "smart_frame.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "zb_link_peer.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

const std::string UUID = "korazbsw0123456789a", AUTHKEY = "AkEyZbsw0123456789abcdefghijklmno";
const char *SW = "00124b0001a2b3c4"; // EUI-64 00:12:4b:00:01:a2:b3:c4
const char *kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"bool"}},{"id":3,"mode":"rw","property":{"type":"bool"}},
 {"id":7,"mode":"rw","property":{"type":"bool"}}])";

struct Cloud : clt::AgentCloud {
    // "data" objects of the gateway's protocol-4 publishes, oldest first.
    std::vector<std::string> reports() const
    {
        std::vector<std::string> out;
        for (cJSON *r : records_in()) {
            if (field(r, "protocol") == "4") {
                cJSON *body = cJSON_Parse(field(r, "body").c_str());
                char *d = cJSON_PrintUnformatted(cJSON_GetObjectItem(body, "data"));
                if (d)
                    out.push_back(d);
                cJSON_free(d);
                cJSON_Delete(body);
            }
            cJSON_Delete(r);
        }
        return out;
    }
};

// What the Zigbee core was asked to send: the message and its payload bytes.
struct Sent {
    z3_zcl_msg m;
    std::vector<uint8_t> payload;
};
std::mutex g_mu;
std::vector<Sent> g_sent;
// A socket in the Zigbee host's place on the host link.
zbl::HostPeer *g_host;
// Takes the frames that reached the host so far (callers hold g_mu).
void pull()
{
    host_msg m;
    while (g_host && g_host->recv(&m, 0) > 0) {
        if (m.id != HOST_MSG_ZCL_SEND)
            continue;
        Sent x;
        memset(&x.m, 0, sizeof x.m);
        memcpy(&x.m, m.payload, Z3_ZCL_MSG_WIRE_LEN);
        x.payload.assign(m.payload + Z3_ZCL_MSG_WIRE_LEN, m.payload + Z3_ZCL_MSG_WIRE_LEN + x.m.data_len);
        g_sent.push_back(x);
    }
}
std::vector<Sent> sent()
{
    std::lock_guard<std::mutex> g(g_mu);
    pull();
    return g_sent;
}
void clear_sent()
{
    std::lock_guard<std::mutex> g(g_mu);
    pull();
    g_sent.clear();
}

DEV_CNTL_N_S *g_sw;
DEV_CNTL_N_S *subdev(const char *id) { return !strcmp(id, SW) ? g_sw : nullptr; }
void for_each(int (*cb)(DEV_CNTL_N_S *, void *), void *arg) { cb(g_sw, arg); }
int online(DEV_CNTL_N_S *) { return 1; }
uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
int bound(const char *id) { return !strcmp(id, SW); }

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

// A ZCL message from the switch as the host link delivers it to the Zigbee core.
z3_zcl_msg from_switch(uint8_t ep, uint8_t cmd_type, uint8_t cmd_id, uint16_t cluster, const uint8_t *data,
                       uint16_t len)
{
    z3_zcl_msg m = {};
    const uint8_t eui[8] = {0xc4, 0xb3, 0xa2, 0x01, 0x00, 0x4b, 0x12, 0x00};
    memcpy(m.eui64, eui, 8);
    m.node_id = 0x5a3c;
    m.profile_id = 0x0104;
    m.cluster_id = cluster;
    m.src_endpoint = ep;
    m.dst_endpoint = 1;
    m.cmd_type = cmd_type;
    m.cmd_id = cmd_id;
    m.data = (uint8_t *)data;
    m.data_len = len;
    return m;
}

class ZigbeeSwitchCloud : public ::testing::Test {
protected:
    static Cloud *cloud;
    static fx::TempRoot *root;
    static mqt::ClockPump *pump;
    static void SetUpTestSuite()
    {
        mqt::init_services();
        root = new fx::TempRoot();
        cloud = new Cloud();
        if (!cloud->start(UUID, AUTHKEY))
            return;
        cloud->activate_gateway(*root);
        set_gw_inited(1);
        DEV_CNTL_N_S *own = nullptr;
        ASSERT_EQ(gw_create_dev_cntl(cloud->dev_id.c_str(), kSchema, &own), 0);
        set_gw_dev_cntl(own);
        ASSERT_EQ(gw_create_dev_cntl(SW, kSchema, &g_sw), 0);
        strcpy(g_sw->id, SW);
        kora_devos_set_dp_adapter_cb(subdev);
        GW_ENTITY_CBS_S cbs = *kora_iot_get_gw_cbs();
        cbs.dev_obj_dp_cb = kora_iot_dispatch_obj_dp_cmd;
        kora_devos_set_gw_cbs(&cbs);
        // The switch as binding leaves it: a user device of type 10 with the switch's type word.
        ASSERT_TRUE(fx::subdev_add_local(USER_ZB_DEV_TP, SW));
        kora_iot_get_dev_if(SW)->uddd = USER_ZB_UDDD;
        ASSERT_EQ(0, kora_z3_user_dev_load()); // the list of user devices, as the Zigbee start-up loads it
        ASSERT_EQ(0, app::user_zigbee_custom_init());
        g_host = new zbl::HostPeer();
        ASSERT_NE(0, zbl::start_link(g_host->port()));
        netmgr_linkage_register(&g_lo);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&g_lo, 1);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, smart_frame_init());
        sf_dev_ops ops = {for_each, online, interval, bound};
        ASSERT_EQ(0, sf_reg_dev_ops(&ops));
        pump = new mqt::ClockPump(3);
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(mqt::wait_until([] { return mqc_get_conn_stat() == 1 && netmgr_get_net_stat() == 2; }, 20000));
    }
    static void TearDownTestSuite()
    {
        int before = mqt::Log::count("quit mqtt while loop.");
        mqc_app_quit();
        mqt::wait_until([&] { return mqt::Log::count("quit mqtt while loop.") > before; }, 15000);
        delete pump;
        if (cloud)
            cloud->stop();
        delete cloud;
        delete root;
    }
    void SetUp() override { ASSERT_TRUE(cloud && cloud->ok) << "the local cloud did not start"; }
};
Cloud *ZigbeeSwitchCloud::cloud;
fx::TempRoot *ZigbeeSwitchCloud::root;
mqt::ClockPump *ZigbeeSwitchCloud::pump;

TEST_F(ZigbeeSwitchCloud, AReportOfEndpointThreeOnArrivesAsDpThreeTrue)
{
    size_t before = cloud->reports().size();
    // Report Attributes: OnOff (0x0000), boolean (0x10), 1.
    const uint8_t report[] = {0x00, 0x00, 0x10, 0x01};
    z3_zcl_msg m = from_switch(3, 1, ZCL_CMD_REPORT_ATTR, ZCL_CLUSTER_ON_OFF, report, sizeof report);
    ASSERT_EQ(0, kora_z3_user_dev_report(&m));
    // Found among the reports that came after (the engine's DP sync may publish too).
    auto arrives = [&](const std::string &want) {
        return mqt::wait_until([&] {
            std::vector<std::string> got = cloud->reports();
            return std::find(got.begin() + (long)std::min(before, got.size()), got.end(), want) != got.end();
        });
    };
    EXPECT_TRUE(arrives(std::string("{\"dps\":{\"3\":true},\"cid\":\"") + SW + "\"}"));

    // A read response whose first record failed, a short report and a cluster-specific command
    // report nothing; a report on cluster 0 only refreshes the heartbeat.
    const uint8_t failed[] = {0x00, 0x00, 0x86};
    const uint8_t shrt[] = {0x00, 0x00, 0x10};
    z3_zcl_msg bad[] = {
        from_switch(2, 1, ZCL_CMD_READ_ATTR_RSP, ZCL_CLUSTER_ON_OFF, failed, sizeof failed),
        from_switch(2, 1, ZCL_CMD_REPORT_ATTR, ZCL_CLUSTER_ON_OFF, shrt, sizeof shrt),
        from_switch(2, 2, 0x01, ZCL_CLUSTER_ON_OFF, nullptr, 0),
        from_switch(2, 1, ZCL_CMD_REPORT_ATTR, 0x0000, report, sizeof report),
    };
    for (const z3_zcl_msg &b : bad)
        ASSERT_EQ(0, kora_z3_user_dev_report(&b));
    // Then endpoint 1 off, read back: it arrives, and none of the frames above left a report of
    // endpoint 2.
    const uint8_t rsp_off[] = {0x00, 0x00, 0x00, 0x10, 0x00};
    z3_zcl_msg off = from_switch(1, 1, ZCL_CMD_READ_ATTR_RSP, ZCL_CLUSTER_ON_OFF, rsp_off, sizeof rsp_off);
    ASSERT_EQ(0, kora_z3_user_dev_report(&off));
    EXPECT_TRUE(arrives(std::string("{\"dps\":{\"1\":false},\"cid\":\"") + SW + "\"}"));
    for (const std::string &r : cloud->reports())
        EXPECT_EQ(r.find("\"2\":"), std::string::npos) << r;
}

// The switch answers a command with its report, as the real one does; until then the engine
// resends the command.
void switch_reports(uint8_t ep, bool on)
{
    const uint8_t report[] = {0x00, 0x00, 0x10, (uint8_t)(on ? 1 : 0)};
    z3_zcl_msg m = from_switch(ep, 1, ZCL_CMD_REPORT_ATTR, ZCL_CLUSTER_ON_OFF, report, sizeof report);
    kora_z3_user_dev_report(&m);
}

TEST_F(ZigbeeSwitchCloud, ABooleanCommandBecomesTheOnOffFrameOfItsEndpoint)
{
    clear_sent();
    ASSERT_EQ(0, fx::sh(cloud->cmd(std::string("send 5 '{\"devId\":\"") + SW +
                                   "\",\"dps\":{\"2\":true,\"7\":true}}' >/dev/null")));
    ASSERT_TRUE(mqt::wait_until([] { return !sent().empty(); }));
    switch_reports(2, true);
    std::vector<Sent> s = sent();
    ASSERT_FALSE(s.empty());
    // DP 7 has no endpoint: every frame is DP 2's (a resend before the report is the same frame).
    const uint8_t eui[8] = {0xc4, 0xb3, 0xa2, 0x01, 0x00, 0x4b, 0x12, 0x00};
    for (const Sent &x : s) {
        const z3_zcl_msg &m = x.m;
        EXPECT_EQ(0, memcmp(m.eui64, eui, 8));
        EXPECT_EQ(m.profile_id, 0x0104);
        EXPECT_EQ(m.cluster_id, 0x0006);
        EXPECT_EQ(m.src_endpoint, 1);
        EXPECT_EQ(m.dst_endpoint, 2);
        EXPECT_EQ(m.cmd_type, 2);  // cluster-specific, in the core's numbering
        EXPECT_EQ(m.cmd_id, 0x01); // On
        EXPECT_EQ(m.group_id, 0);
        EXPECT_EQ(m.addr_mode, 0);
        EXPECT_EQ(m.data_len, 0);
        EXPECT_TRUE(x.payload.empty());
    }

    clear_sent();
    ASSERT_EQ(0, fx::sh(cloud->cmd(std::string("send 5 '{\"devId\":\"") + SW +
                                   "\",\"dps\":{\"3\":false}}' >/dev/null")));
    ASSERT_TRUE(mqt::wait_until([] {
        for (const Sent &x : sent())
            if (x.m.dst_endpoint == 3)
                return true;
        return false;
    }));
    switch_reports(3, false);
    for (const Sent &x : sent())
        if (x.m.dst_endpoint == 3) {
            EXPECT_EQ(x.m.cmd_id, 0x00); // Off
            EXPECT_EQ(x.m.cmd_type, 2);
        }
}

TEST_F(ZigbeeSwitchCloud, TheStateQueryAsksEveryEndpointForItsOnOffAttributes)
{
    clear_sent();
    EXPECT_EQ(0, app::__z3_dev_get_status(SW));
    std::vector<Sent> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].m.cmd_type, 1); // profile-wide
    EXPECT_EQ(s[0].m.cmd_id, 0x00); // Read Attributes
    EXPECT_EQ(s[0].m.cluster_id, 0x0006);
    EXPECT_EQ(s[0].m.src_endpoint, 1);
    EXPECT_EQ(s[0].m.dst_endpoint, 0xFF);
    EXPECT_EQ(s[0].payload,
              (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x40, 0x02, 0x40, 0x01, 0x80, 0x02, 0x80, 0x00, 0x50}));
    // Unknown devices and the gateway's own id are not asked.
    clear_sent();
    EXPECT_EQ(-1, app::__z3_dev_get_status("00124b00ffffffff"));
    EXPECT_EQ(-1, app::__z3_dev_get_status(""));
    EXPECT_EQ(-1, app::__z3_dev_get_status(cloud->dev_id.c_str()));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ZigbeeSwitchCloud, AJoiningSwitchIsBoundByItsModelIdOnly)
{
    struct {
        const char *id, *model;
        uint8_t ver;
        const char *line;
    } cases[] = {
        {"00124b0000000a01", "vk0001-3ch", 0x45,
         "bind device type:10 uddd:0x00000100 uddd2:0x00000000 pid:" USER_ZB_PID ". devid:00124b0000000a01 ver:1.0.5"},
        {"00124b0000000a02", "VK0001", 0xFF,
         "bind device type:10 uddd:0x00000100 uddd2:0x00000000 pid:" USER_ZB_PID ". devid:00124b0000000a02 ver:3.3.15"},
        {"00124b0000000a03", "VK0002-1ch", 0x45, "devid:00124b0000000a03"},
        {"00124b0000000a04", "VK00", 0x45, "devid:00124b0000000a04"},
    };
    for (const auto &c : cases) {
        z3_dev_join_info r = {};
        snprintf(r.EuiStr, sizeof r.EuiStr, "%s", c.id);
        snprintf(r.manuName, sizeof r.manuName, "example-manuname");
        snprintf(r.modeId, sizeof r.modeId, "%s", c.model);
        r.appVer = c.ver;
        int before = mqt::Log::count(c.line);
        ASSERT_EQ(0, kora_z3_user_dev_join(&r));
        bool supported = strncasecmp(c.model, "VK0001", 6) == 0;
        EXPECT_EQ(mqt::Log::count(c.line), before + (supported ? 1 : 0)) << c.model;
        EXPECT_EQ(1, kora_z3_user_dev_find(c.id));
    }
}

} // namespace

namespace {

TEST_F(ZigbeeSwitchCloud, AReadyNcpHasEverySwitchAskedForItsState)
{
    clear_sent();
    EXPECT_EQ(0, kora_z3_ncp_ready("7.4.3"));
    // The queries run on the system work queue.
    ASSERT_TRUE(mqt::wait_until([] {
        for (const Sent &s : sent())
            if (s.m.cmd_id == ZCL_CMD_READ_ATTR && s.m.eui64[0] == 0xc4)
                return true;
        return false;
    }));
    for (const Sent &s : sent())
        EXPECT_EQ(s.m.cmd_id, ZCL_CMD_READ_ATTR);
}

} // namespace

namespace {

TEST_F(ZigbeeSwitchCloud, APanelItemChangeForTheSwitchBecomesItsOnOffFrame)
{
    // The switch's virtual id inside the HMI id names it; the digits after the prefix name the DP.
    snprintf(kora_iot_get_dev_if(SW)->v_id, sizeof kora_iot_get_dev_if(SW)->v_id, "vswabc");
    const char *hmi = "lightpanel_vswabc_xxxxxep1";
    clear_sent();
    cJSON *item = cJSON_Parse("{\"com_onoff\":true}");
    EXPECT_EQ(0, app::pro_set_subDev(nullptr, hmi, 4, item));
    cJSON_Delete(item);
    ASSERT_TRUE(mqt::wait_until([] {
        for (const Sent &x : sent())
            if (x.m.dst_endpoint == 1)
                return true;
        return false;
    }));
    switch_reports(1, true);
    for (const Sent &x : sent()) {
        EXPECT_EQ(x.m.dst_endpoint, 1);
        EXPECT_EQ(x.m.cmd_type, 2);
        EXPECT_EQ(x.m.cmd_id, 0x01);
    }
    // An HMI id that names no bound device sends nothing.
    clear_sent();
    item = cJSON_Parse("{\"com_onoff\":false}");
    EXPECT_EQ(-6, app::pro_set_subDev(nullptr, "lightpanel_vnobody_xxxxep1", 4, item));
    cJSON_Delete(item);
    mqt::wait_until([] { return !sent().empty(); }, 200);
    EXPECT_TRUE(sent().empty());
}

} // namespace
