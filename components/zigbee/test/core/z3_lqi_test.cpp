// The link-quality module against the Python fake host: the all-devices query from the cloud's
// "qryLQI" request through the host's route-table packages to one protocol-65 answer per online
// node (the answers as logged before the publish), the package checks and the request checks.
#include "z3_core_fixture.h"
#include "z3_lqi_test_util.h"

#include "gw_cntl.h"
#include "kora_iot_sdk_api.h"
#include "kora_z3_lqi.h"
#include "kora_z3_nwk_report.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "pal_sw_timer.h"

#include <set>

namespace {

using namespace zcf;

class Lqi : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        sdt::drive_clock();
        CoreFixture::SetUpTestSuite();
        ASSERT_EQ(0, gw_subdev_init());
        ASSERT_EQ(0, gw_subdev_sys_mag_hb_init([](const char *) { return 0; }, 1000));
        set_hb_stat(1);
        GW_WORK_STAT_MAG_S wsm = *kora_iot_get_gw_wsm();
        wsm.stat = 2; // activated: the host may be asked for routes
        set_gw_wsm(&wsm);
        ASSERT_EQ(0, kora_z3_nwk_report_init());
        ASSERT_EQ(0, kora_z3_lqi_init());
    }
};

TEST_F(Lqi, PackagesThatDoNotAddUpAreRefused)
{
    uint8_t list[Z3_LQI_PKG_BYTES] = {};
    EXPECT_EQ(-2, kora_z3_lqi_route_nodes_set(0, 1, 1, 1, nullptr));
    EXPECT_EQ(-2, kora_z3_lqi_route_nodes_set(2, 2, 1, 1, list));
    EXPECT_EQ(-2, kora_z3_lqi_route_nodes_set(0, 1, 101, 101, list));
    EXPECT_EQ(-3, kora_z3_lqi_route_nodes_set(1, 2, 50, 100, list)); // no first package
    EXPECT_EQ(0, kora_z3_lqi_route_nodes_set(0, 2, 60, 100, list));
    EXPECT_EQ(-1, kora_z3_lqi_route_nodes_set(1, 2, 50, 100, list));
    EXPECT_EQ(Z3_LQI_STAT_END, kora_z3_lqi_all_stat());
    EXPECT_EQ(-1, kora_z3_lqi_route_nodes_set(1, 2, 30, 100, list)); // 90 of 100 at the end
    EXPECT_EQ(Z3_LQI_STAT_END, kora_z3_lqi_all_stat());
}

TEST_F(Lqi, RequestChecks)
{
    struct Case {
        const char *req;
        int rc;
        bool host_asked;
    } cases[] = {
        {"{\"z3_lqi_all\":0,\"seq\":\"s\"}", -2, false},
        {"{\"z3_lqi_all\":1}", -8, false},
        {"{\"z3_lqi_all\":1,\"seq\":5}", -8, false},
        {"{\"thread_lqi\":{}}", -8, false},
        {"{\"z3_lqi\":[{\"x\":1}]}", -9, false},
        {"{\"z3_lqi\":[{\"id\":\"00124b00c00000ff\"}]}", 0, false}, // unknown: skipped
    };
    for (const Case &c : cases) {
        host->drain();
        cJSON *j = cJSON_Parse(c.req);
        EXPECT_EQ(c.rc, kora_z3_lqi_mq64_handle(j)) << c.req;
        cJSON_Delete(j);
        EXPECT_EQ(c.host_asked, !received(nullptr, 200).empty()) << c.req;
    }
    gw_lqi_qry_msg m = {1, nullptr, nullptr};
    EXPECT_EQ(-2, __z3_lqi_qry_evt_cb(&m));
    EXPECT_EQ(-2, __z3_lqi_qry_evt_cb(nullptr));
}

size_t count(sdt::LogCapture &log, const std::string &text)
{
    std::string all = log.all();
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1))
        n++;
    return n;
}

// Moves the driven clock and wakes the timer thread so that what fell due runs now.
void advance_wake(uint32_t sec)
{
    static TIMER_ID waker = [] {
        TIMER_ID t = nullptr;
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &t);
        return t;
    }();
    sdt::advance_s(sec);
    pal_sw_timer_trigger(waker);
}

TEST_F(Lqi, NamedQueryReportsTheLastDeviceWithItsHops)
{
    // A's report walks to B; B's next hop is not a registered device.
    const char *a = "00124b00c1000001", *b = "00124b00c1000002";
    for (const char *id : {a, b}) {
        ASSERT_TRUE(fx::subdev_add_local(3, id));
        kora_iot_get_dev_if(id)->uddd = 0x0200;
    }
    snprintf(kora_iot_get_dev_if(a)->fnode_dev_id, 26, "%s", b);
    snprintf(kora_iot_get_dev_if(b)->fnode_dev_id, 26, "%s", "00124b00c10000ff");
    std::string req = std::string("{\"z3_lqi\":[{\"id\":\"") + b + "\"},{\"id\":\"" + a + "\"}]}";
    {
        sdt::LogCapture log;
        host->drain();
        cJSON *j = cJSON_Parse(req.c_str());
        ASSERT_EQ(0, kora_z3_lqi_mq64_handle(j));
        cJSON_Delete(j);
        // Both are asked for their route; the caches of mains devices are cleared.
        EXPECT_EQ((std::vector<uint32_t>{HOST_MSG_ROUTE_TABLE, HOST_MSG_ROUTE_TABLE}), received());
        EXPECT_EQ(0, kora_iot_get_dev_if(a)->lqi);
        // The host's reports fill the caches; the timer reports only A, the last one asked.
        kora_iot_get_dev_if(a)->lqi = 40;
        kora_iot_get_dev_if(b)->lqi = 50;
        advance_wake(1);
        ASSERT_TRUE(wait_until([&] { return log.has("zigbee_LQI_rpt_end"); }, 3000));
        EXPECT_EQ(1u, count(log, "zigbee_LQI_rpt_end"));
        // A's walk went through B to B's hop.
        EXPECT_EQ(1u, count(log, "!!ERROR!!:Failed to find dev:00124b00c10000ff"));
    }
    // A device without a value is tried five times, one second apart.
    {
        sdt::LogCapture log;
        cJSON *j = cJSON_Parse((std::string("{\"z3_lqi\":[{\"id\":\"") + a + "\"}]}").c_str());
        ASSERT_EQ(0, kora_z3_lqi_mq64_handle(j));
        cJSON_Delete(j);
        for (size_t i = 1; i <= 5; i++) {
            advance_wake(1);
            ASSERT_TRUE(wait_until([&] { return count(log, "can not get lqi, dev:") == i; }, 3000)) << i;
            // The clock moves on once the next try is armed (else it would be armed a second late).
            if (i < 5) {
                ASSERT_TRUE(wait_until([&] { return kora_z3_lqi_single_retries() == i; }, 3000)) << i;
            }
        }
        ASSERT_TRUE(wait_until([&] { return log.has("Out of retry cnt:4."); }, 3000));
        advance_wake(1);
        EXPECT_FALSE(wait_until([&] { return count(log, "can not get lqi, dev:") > 5; }, 200));
    }
    for (const char *id : {a, b})
        subdev_core_del_node(id);
}

TEST_F(Lqi, AllDevicesQueryOf300NodesAnswersEachOnlineNodeOnce)
{
    const int total = 300;
    std::set<std::string> want;
    for (int i = 0; i < total; i++) {
        // Every seventh node of the route table is not a registered device: done without an
        // answer. The others count as online (the supervision has not judged them yet).
        std::string id = node(i);
        if (i % 7 == 3)
            continue;
        ASSERT_TRUE(fx::subdev_add_local(3, id.c_str()));
        kora_iot_get_dev_if(id.c_str())->uddd = 0x0200;
        want.insert(id);
        g_nodes.push_back(id);
    }
    kora_z3_msg_set_pause_for_test(lqi_pause);
    // The refresh request of all nodes (0x20F3 kind 2) fills every cache.
    g_lqi_fill = true;
    sdt::LogCapture log;
    host->drain();
    take_pauses();
    cJSON *req = cJSON_Parse("{\"reqType\":\"qryLQI\",\"z3_lqi\":[],\"z3_lqi_all\":1,"
                             "\"seq\":\"0123456789abcdefghijklmnopqrstu\"}");
    ASSERT_EQ(0, kora_iot_qry_lqi_req(req));
    cJSON_Delete(req);
    std::vector<uint32_t> ids = received();
    ASSERT_EQ(std::vector<uint32_t>{HOST_MSG_ROUTE_TABLE_EUI64}, ids);
    for (int p = 0; p < 3; p++)
        ASSERT_TRUE(host->send(HOST_MSG_ROUTE_TABLE_EUI64_RPT, package(3, p, 100 * p, 100, total)));
    ASSERT_TRUE(wait_until([&] { return log.has("ALL subdev lqi end of query."); }, 60000));
    // One answer per online node, with the sequence text cut to 19 characters.
    std::multiset<std::string> got;
    std::string all = log.all();
    const std::string key = "lqi mq65 rept:";
    for (size_t p = all.find(key); p != std::string::npos; p = all.find(key, p + 1)) {
        cJSON *a = cJSON_Parse(all.substr(p + key.size(), all.find_first_of("\r\n", p) - p - key.size()).c_str());
        ASSERT_NE(nullptr, a);
        EXPECT_STREQ("0123456789abcdefghi", cJSON_GetObjectItem(a, "seq")->valuestring);
        EXPECT_STREQ("qryLQI", cJSON_GetObjectItem(a, "reqType")->valuestring);
        cJSON *n = cJSON_GetArrayItem(cJSON_GetObjectItem(a, "z3_lqi"), 0);
        got.insert(cJSON_GetObjectItem(n, "nodeid")->valuestring);
        EXPECT_EQ(77, cJSON_GetObjectItem(n, "lqi")->valueint);
        cJSON_Delete(a);
    }
    EXPECT_EQ(want.size(), got.size());
    EXPECT_EQ(std::multiset<std::string>(want.begin(), want.end()), got);
    // The wait before the answers: 15 s for 100 nodes and more.
    std::vector<uint32_t> p = take_pauses();
    EXPECT_GE(std::count(p.begin(), p.end(), 1000u), 16);
    EXPECT_EQ((long)want.size(), std::count(p.begin(), p.end(), 600u));
    EXPECT_EQ(Z3_LQI_STAT_END, kora_z3_lqi_all_stat());
    kora_z3_msg_set_pause_for_test(hook);
    for (const std::string &id : g_nodes)
        subdev_core_del_node(id.c_str());
}

} // namespace
