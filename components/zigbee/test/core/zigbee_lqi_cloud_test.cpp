// The cloud's "qryLQI" for all devices through the local cloud's broker, against the Python fake
// host: 300 nodes of the route table in three packages, one protocol-65 answer per online node in
// the cloud's record.
#include "z3_cloud_fixture.h"
#include "z3_lqi_test_util.h"

#include "kora_iot_sdk_api.h"
#include "kora_z3_nwk_report.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "rcd_db.h"
#include "gw_cntl.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"

#include <set>

namespace {

using namespace zcf;

const std::string UUID = "uuidzigbeelqi001", AUTHKEY = "AuthKeyZigbeeLqi00123456789abcde";

class LqiCloud : public CloudCoreFixture {
protected:
    static void SetUpTestSuite()
    {
        start_cloud(UUID, AUTHKEY);
        if (HasFatalFailure())
            return;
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
