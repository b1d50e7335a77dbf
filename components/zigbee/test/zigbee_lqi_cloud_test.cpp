// The cloud's "qryLQI" for all devices through the local cloud's broker, against the Python fake
// host: 300 nodes of the route table in three packages, one protocol-65 answer per online node in
// the cloud's record.
#include "z3_core_fixture.h"

#include "cloud_gateway_fixture.h"
#include "dns_cache.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "kora_iot_sdk_api.h"
#include "kora_z3_lqi.h"
#include "kora_z3_nwk_report.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "local_cloud_fixture.h"
#include "mqc_app.h"
#include "nw_status_fixture.h"
#include "pal_port.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "rcd_db.h"
#include "gw_cntl.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"
#include "uni_utilities.h"

#include <set>

namespace {

using namespace zcf;

std::string node(int i)
{
    char id[17];
    snprintf(id, sizeof id, "00124b00c%07x", i);
    return id;
}

// The EUI-64 of a node, least significant byte first.
void eui(int i, uint8_t *out)
{
    std::string id = node(i);
    for (int k = 0; k < 8; k++)
        out[7 - k] = (uint8_t)std::stoul(id.substr(2 * k, 2), nullptr, 16);
}

// One 0x20F4 package: page count, index, nodes in it, nodes in the table (its low byte), EUI-64s.
std::vector<uint8_t> package(int pages, int index, int first, int cnt, int total)
{
    std::vector<uint8_t> p = {(uint8_t)pages, (uint8_t)index, (uint8_t)cnt, (uint8_t)total};
    for (int i = 0; i < cnt; i++) {
        uint8_t e[8];
        eui(first + i, e);
        p.insert(p.end(), e, e + 8);
    }
    return p;
}

// While set, the first pause of the refresh wait stands for the host's link-quality reports:
// every online node's cache gets 77.
std::atomic<bool> g_lqi_fill{false};
std::vector<std::string> g_nodes;
void lqi_pause(uint32_t ms)
{
    hook(ms);
    if (ms != 1000 || !g_lqi_fill || kora_z3_lqi_all_stat() != Z3_LQI_STAT_CYCLE)
        return;
    g_lqi_fill = false;
    for (const std::string &id : g_nodes) {
        int on = 0;
        if (kora_iot_get_dev_online_stat(id.c_str(), &on) == 0 && on)
            kora_iot_get_dev_if(id.c_str())->lqi = 77;
    }
}


const std::string UUID = "uuidzigbeelqi001", AUTHKEY = "AuthKeyZigbeeLqi00123456789abcde";

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, sizeof((PAL_IP_INFO_S *)out)->ip, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

bool wait_for(const std::function<bool()> &f, int ms = 20000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

class LqiCloud : public CoreFixture {
protected:
    static inline fx::LocalCloud *cloud = nullptr;

    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        pal_sw_timer_init();
        pal_workq_init();
        init_dns_cache();
        uni_random_init();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        cloud = new fx::LocalCloud();
        ASSERT_TRUE(cloud->start(UUID, AUTHKEY));
        fx::activate_on_cloud(*root, {cloud->ca(), cloud->port_tls(), cloud->port_plain(), cloud->dev_id,
                                      cloud->sec_key, cloud->local_key, ""});
        netmgr_linkage_register(&g_lo);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&g_lo, 1);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(wait_for([] { return mqc_get_conn_stat() == 1; }));
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        ASSERT_EQ(0, gw_subdev_init());
        ASSERT_EQ(0, gw_subdev_sys_mag_hb_init([](const char *) { return 0; }, 1000));
        set_hb_stat(1);
        GW_WORK_STAT_MAG_S wsm = *kora_iot_get_gw_wsm();
        wsm.stat = 2; // activated: the host may be asked for routes
        set_gw_wsm(&wsm);
        ASSERT_EQ(0, kora_z3_nwk_report_init());
        ASSERT_EQ(0, kora_z3_lqi_init());
        ASSERT_EQ(0, mqc_app_reg_ext_proto("qryLQI", kora_iot_qry_lqi_req));
    }
    static void TearDownTestSuite()
    {
        mqc_app_quit();
        wait_for([] { return mqc_get_conn_stat() == 0; }, 5000);
        delete cloud;
        cloud = nullptr;
        CoreFixture::TearDownTestSuite();
    }
};

TEST_F(LqiCloud, AllDevicesQueryOf300NodesReachesTheCloudOncePerOnlineNode)
{
    const int total = 300;
    std::multiset<std::string> want;
    for (int i = 0; i < total; i++) {
        // Every seventh node of the route table is not a registered device: no answer for it.
        std::string id = node(i);
        if (i % 7 == 3)
            continue;
        ASSERT_TRUE(fx::subdev_add_local(3, id.c_str()));
        kora_iot_get_dev_if(id.c_str())->uddd = 0x0200;
        want.insert(id);
        g_nodes.push_back(id);
    }
    kora_z3_msg_set_pause_for_test(lqi_pause);
    g_lqi_fill = true;
    host->drain();
    size_t before = cloud->data_of(MQC_PRO_EXT_APP_ANSWER).size();
    ASSERT_EQ(0, cloud->send("64 '{\"reqType\":\"qryLQI\",\"z3_lqi\":[],\"z3_lqi_all\":1,"
                             "\"seq\":\"0123456789abcdefghijklmnopqrstu\"}'"));
    std::vector<uint32_t> ids;
    ASSERT_TRUE(wait_for([&] {
        std::vector<uint32_t> r = received(nullptr, 100);
        ids.insert(ids.end(), r.begin(), r.end());
        return !ids.empty();
    }));
    ASSERT_EQ(std::vector<uint32_t>{HOST_MSG_ROUTE_TABLE_EUI64}, ids);
    for (int p = 0; p < 3; p++)
        ASSERT_TRUE(host->send(HOST_MSG_ROUTE_TABLE_EUI64_RPT, package(3, p, 100 * p, 100, total)));
    ASSERT_TRUE(wait_for([&] { return kora_z3_lqi_all_stat() == Z3_LQI_STAT_END; }, 120000));
    std::multiset<std::string> got;
    ASSERT_TRUE(wait_for([&] { return cloud->data_of(MQC_PRO_EXT_APP_ANSWER).size() >= before + want.size(); }, 60000));
    std::vector<std::string> all = cloud->data_of(MQC_PRO_EXT_APP_ANSWER);
    for (size_t k = before; k < all.size(); k++) {
        cJSON *a = cJSON_Parse(all[k].c_str());
        ASSERT_NE(nullptr, a) << all[k];
        EXPECT_STREQ("qryLQI", cJSON_GetObjectItem(a, "reqType")->valuestring);
        EXPECT_STREQ("0123456789abcdefghi", cJSON_GetObjectItem(a, "seq")->valuestring);
        cJSON *n = cJSON_GetArrayItem(cJSON_GetObjectItem(a, "z3_lqi"), 0);
        got.insert(cJSON_GetObjectItem(n, "nodeid")->valuestring);
        EXPECT_EQ(77, cJSON_GetObjectItem(n, "lqi")->valueint);
        cJSON_Delete(a);
    }
    EXPECT_EQ(want, got) << "each online node once";
    kora_z3_msg_set_pause_for_test(hook);
    for (const std::string &id : g_nodes)
        subdev_core_del_node(id.c_str());
}

} // namespace
