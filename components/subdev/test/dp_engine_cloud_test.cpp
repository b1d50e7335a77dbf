// The data-point engine against the local cloud (tools/cloud): a command from the cloud's agent
// reaches the Zigbee callback set typed, a report arrives at the agent as protocol 4 and the
// broker's PUBACK confirms it, and a change made while the broker is down is synced after the
// reconnect.
#include "smart_frame.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "kora_iot_dispatch.h"
#include "kora_svc_netmgr_linkage.h"
#include "mqc_app.h"
#include "../../cloud_link/test/agent_cloud_util.h"
#include "../../cloud_link/test/mqtt_test_util.h"
#include "pal_port.h"
#include "subdev_local_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

const std::string UUID = "koradpe0123456789ab", AUTHKEY = "AkEyDpe0123456789abcdefghijklmno";
const char *SUB = "sub0000000001";
// Three DPs only: an id such as 77 is unknown to the device, which the first test relies on.
const char *kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}},
 {"id":3,"mode":"rw","property":{"type":"string","maxlen":64}}])";

struct Cloud : clt::AgentCloud {
    bool start() { return AgentCloud::start(UUID, AUTHKEY); }
    // Bodies ("data" objects) of the gateway's protocol-4 publishes, oldest first.
    std::vector<std::string> reports() const
    {
        // Each record is owned by this loop and deleted in it. The body is itself JSON text held
        // in a string, so it is parsed a second time.
        std::vector<std::string> out;
        for (cJSON *r : records_in()) {
            if (field(r, "protocol") == "4") {
                cJSON *body = cJSON_Parse(field(r, "body").c_str());
                // cJSON passes null through: a body that does not parse or has no "data" prints as
                // null and is left out.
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

// Guards g_cmds, which the command callback fills while a test polls it.
std::mutex g_mu;
std::vector<std::string> g_cmds;
DEV_CNTL_N_S *g_sub;

// Flattens a command to text such as "sub0000000001 2=42 3=hi"; values other than strings are
// printed through the integer member.
int zb_obj(const recv_obj_dp_cmd *c)
{
    std::string s = std::string(c->cid ? c->cid : "-");
    for (uint32_t i = 0; i < c->dps_cnt; i++) {
        const obj_dp_data &d = c->dps[i];
        s += " " + std::to_string(d.dpid) + "=" +
             (d.type == PROP_STR ? std::string(d.value.dp_str) : std::to_string(d.value.dp_value));
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_cmds.push_back(s);
    return 0;
}
// The adapter knows one sub-device and answers null for other ids.
DEV_CNTL_N_S *subdev(const char *id) { return !strcmp(id, SUB) ? g_sub : nullptr; }
void for_each(int (*cb)(DEV_CNTL_N_S *, void *), void *arg) { cb(g_sub, arg); }
// Fixed answers for the engine's device hooks: the one sub-device is always online and bound.
int online(DEV_CNTL_N_S *) { return 1; }
uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
int bound(const char *) { return 1; }

// Answers only the IP query, with the loopback address; the 16 bytes hold a dotted IPv4 text with
// its end. Other properties give -1.
int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "127.0.0.1");
    return 0;
}
// A wired link that exists only in this table, so the network manager can report a connection
// without real hardware.
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

// Counts MQTT connections, so a test can tell a new connection from the one it began with.
std::atomic<int> g_con{0};
int on_con(void *) { return g_con++, 0; }

// The cloud, the gateway and its MQTT client are shared by the whole suite. Reports pile up across
// tests, so each test counts from the number it finds at its start.
class DpCloud : public ::testing::Test {
protected:
    static Cloud *cloud;
    static fx::TempRoot *root;
    static mqt::ClockPump *pump;
    static void SetUpTestSuite()
    {
        mqt::init_services();
        root = new fx::TempRoot();
        cloud = new Cloud();
        if (!cloud->start())
            return;
        cloud->activate_gateway(*root);
        set_gw_inited(1);
        DEV_CNTL_N_S *own = nullptr;
        ASSERT_EQ(gw_create_dev_cntl(cloud->dev_id.c_str(), kSchema, &own), 0);
        set_gw_dev_cntl(own);
        ASSERT_EQ(gw_create_dev_cntl(SUB, kSchema, &g_sub), 0);
        strcpy(g_sub->id, SUB);
        kora_devos_set_dp_adapter_cb(subdev);
        // Starts from a copy of the current callbacks and replaces one, so the others stay in
        // force.
        GW_ENTITY_CBS_S cbs = *kora_iot_get_gw_cbs();
        cbs.dev_obj_dp_cb = kora_iot_dispatch_obj_dp_cmd;
        kora_devos_set_gw_cbs(&cbs);
        ASSERT_TRUE(fx::subdev_add_local(GW_DEV_TP_ZIGBEE, SUB));
        gw_protocol_dev_cbs zb = {};
        zb.obj_dp_cmd = zb_obj;
        ASSERT_EQ(kora_subdev_zigbee_type_reg(&zb), 0);
        netmgr_linkage_register(&g_lo);
        netmgr_linkage_init(nullptr);
        // The link is up before the MQTT client is initialised.
        netmgr_linkage_set_status(&g_lo, 1);
        qx_subscribe_event(EVENT_MQTT_CONNECTED, "t.con", on_con, SUBSCRIBE_TYPE_NORMAL);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, smart_frame_init());
        sf_dev_ops ops = {for_each, online, interval, bound};
        ASSERT_EQ(0, sf_reg_dev_ops(&ops));
        pump = new mqt::ClockPump(3);
    }
    static void TearDownTestSuite()
    {
        // The line may already be in the log, so the wait is for one more than the count taken
        // before quitting. The pump is deleted only afterwards, so the clock keeps moving while
        // the loop winds down.
        int before = mqt::Log::count("quit mqtt while loop.");
        mqc_app_quit();
        mqt::wait_until([&] { return mqt::Log::count("quit mqtt while loop.") > before; }, 15000);
        delete pump;
        if (cloud)
            cloud->stop();
        delete cloud;
        delete root;
    }
    // Fails fast without a cloud, then allows 20 seconds for both the broker connection and the
    // network state, since a report needs the channel to be open.
    void SetUp() override
    {
        ASSERT_TRUE(cloud && cloud->ok) << "the local cloud did not start";
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(mqt::wait_until([] { return mqc_get_conn_stat() == 1 && netmgr_get_net_stat() == 2; }, 20000));
    }
    // Returns the last count even on a timeout, so the caller's equality check catches too many
    // reports as well as too few.
    size_t wait_reports(size_t n, int ms = 10000)
    {
        size_t got = 0;
        mqt::wait_until([&] { return (got = cloud->reports().size()) >= n; }, ms);
        return got;
    }
};
Cloud *DpCloud::cloud;
fx::TempRoot *DpCloud::root;
mqt::ClockPump *DpCloud::pump;

TEST_F(DpCloud, AgentCommandReachesTheZigbeeSetTyped)
{
    // The single quotes carry the JSON through the shell unchanged.
    ASSERT_EQ(0, fx::sh(cloud->cmd(std::string("send 5 '{\"devId\":\"") + SUB +
                                   "\",\"dps\":{\"2\":42,\"3\":\"hi\",\"77\":1}}' >/dev/null")));
    ASSERT_TRUE(mqt::wait_until([] {
        std::lock_guard<std::mutex> g(g_mu);
        return !g_cmds.empty();
    }));
    std::lock_guard<std::mutex> g(g_mu);
    // DP 77 is missing because the schema does not have it; 2 arrives as a number and 3 as a
    // string.
    EXPECT_EQ(g_cmds[0], std::string(SUB) + " 2=42 3=hi");
}

TEST_F(DpCloud, ReportArrivesAsProtocolFourAndThePubackConfirmsIt)
{
    size_t before = cloud->reports().size();
    obj_dp_data d = {};
    d.dpid = 2;
    d.type = PROP_VALUE;
    d.value.dp_value = 17;
    obj_dp_rept r = {SUB, &d, 1, 0, 0, 0, 0};
    ASSERT_EQ(0, qx_dp_report(DP_REPT_OBJ, &r));
    ASSERT_EQ(wait_reports(before + 1), before + 1);
    // The index of the old count is the first new report.
    EXPECT_EQ(cloud->reports()[before], std::string("{\"dps\":{\"2\":17},\"cid\":\"") + SUB + "\"}");
    DP_CNTL_S *dp = get_dev_dp_cntl(SUB, 2);
    // The PUBACK arrives some time after the publish, so the confirmed state 3 has to be waited
    // for.
    EXPECT_TRUE(mqt::wait_until([&] { return dp->pv_stat == 3; }));
}

TEST_F(DpCloud, ChangeWhileTheBrokerIsDownIsSyncedAfterTheReconnect)
{
    int con = g_con.load();
    // The trailing & runs the restart in the background, so the test can act while the broker is
    // down.
    ASSERT_EQ(0, fx::sh(cloud->cmd("broker-restart --down 3") + " >/dev/null &"));
    ASSERT_TRUE(mqt::wait_until([] { return mqc_get_conn_stat() == 0; }, 20000));
    // Counted after the connection is lost, so earlier reports do not count as the sync.
    size_t before = cloud->reports().size();
    obj_dp_data d = {};
    d.dpid = 2;
    d.type = PROP_VALUE;
    d.value.dp_value = 88;
    obj_dp_rept r = {SUB, &d, 1, 0, 0, 0, 0};
    // The report is refused, yet the value is kept with state 1, and that is what the later sync
    // picks up.
    EXPECT_EQ(SF_NO_CHANNEL, qx_dp_report(DP_REPT_OBJ, &r));
    EXPECT_EQ(get_dev_dp_cntl(SUB, 2)->pv_stat, 1);
    // The gateway's clock stands still until the cloud's agent is back, so the agent sees the sync.
    delete pump;
    // Null in the meantime, so the suite's tear-down can still delete it if the next assertion
    // ends the test.
    pump = nullptr;
    // Waits for the agent to drop off first; otherwise its online state from before the restart
    // could satisfy the next line. The result is ignored because it may already be back.
    cloud->agent_online(false, 10000);
    ASSERT_TRUE(cloud->agent_online());
    pump = new mqt::ClockPump(3);
    ASSERT_TRUE(mqt::wait_until([&] { return g_con.load() > con; }, 60000));
    ASSERT_EQ(wait_reports(before + 1, 20000), before + 1);
    std::string t = cloud->reports()[before];
    // Searches for the parts instead of comparing the whole text, as a sync may carry other DPs
    // too.
    EXPECT_NE(t.find("\"2\":88"), std::string::npos) << t;
    EXPECT_NE(t.find("\"type\":\"sync\""), std::string::npos) << t;
    EXPECT_TRUE(mqt::wait_until([&] { return get_dev_dp_cntl(SUB, 2)->pv_stat == 3; }));
}

} // namespace
