// Public sub-device API of the heartbeat, online-report extension and mesh operations: the missing
// outputs, and each forwarder once on its working path against the real modules and a recording
// stand-in of the cloud sender (the forwarder and its module give the same result and the same
// cloud call); the table that gives the SDK start its sub-device side.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "gw_cntl.h"
#include "gw_ez_set.h"
#include "kora_gw_subdev.h"
#include "kora_iot_sdk_api.h"
#include "nw_status_fixture.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"

#include <functional>

using namespace sdt;

namespace {

const char *kNet = "{\"netKey\":\"00112233445566778899aabbccddeeff\",\"appKey\":\"ffeeddccbbaa99887766554433221100\","
                   "\"nodeId\":\"7f01\"}";

class SubdevPublicApi : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        kora_iot_get_gw_actv()->cloud_cap = 0x8000;
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
    }
    void TearDown() override
    {
        gw_subdev_deinit();
        subdev_http_set_gw_post(nullptr);
        kora_iot_get_gw_actv()->cloud_cap = 0;
        StoreFixture::TearDown();
    }
};

TEST_F(SubdevPublicApi, AMissingOutputIsRefused)
{
    struct {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"get net info", [] { return kora_iot_sigmesh_get_net_info(nullptr); }},
        {"read net info", [] { return kora_iot_sigmesh_read_net_info(nullptr); }},
        {"alloc nodes", [] { return kora_iot_sigmesh_alloc_nodes(2, nullptr); }},
        {"source node", [] { return kora_iot_sigmesh_get_source_node(nullptr); }},
        {"auth key", [] { return kora_iot_sigmesh_get_auth_key("u1", nullptr); }},
        {"auth key v2", [] { return kora_iot_sigmesh_get_auth_key_v2("u1", "aabbccddeeff", nullptr); }},
        {"dev keys", [] { return kora_iot_sigmesh_get_dev_keys("d1", nullptr); }},
        {"bind stat", [] { return kora_iot_sigmesh_get_bind_stat("u1", "x", nullptr); }},
        {"ext list add", [] { return kora_iot_subdev_ol_ext_list_add("d1", nullptr); }},
        {"ext data reg", [] { return kora_iot_subdev_ol_ext_data_reg("x", 1, nullptr); }},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.call(), -2) << c.name;
    EXPECT_TRUE(CloudDouble::get().calls().empty());
}

TEST_F(SubdevPublicApi, TheMeshForwardersGiveTheirModulesResultsAndCloudCalls)
{
    CloudDouble::get().answer("kora.device.sig.mesh.create", 0, kNet);
    EXPECT_EQ(0u, subdev_sigmesh_create_run());
    subdev_sigmesh_net_info a = {}, b = {};
    ASSERT_EQ(kora_iot_sigmesh_get_net_info(&a), 0);
    ASSERT_EQ(subdev_sigmesh_get_net_info(&b), 0);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(a.node_id, 0x7f01);
    memset(&a, 0, sizeof a);
    EXPECT_EQ(kora_iot_sigmesh_read_net_info(&a), subdev_sigmesh_read_net_info(&b));
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    subdev_sigmesh_net_info other = b;
    other.node_id = 0x7f02;
    ASSERT_EQ(kora_iot_sigmesh_set_net_info(&other), 0);
    ASSERT_EQ(subdev_sigmesh_get_net_info(&a), 0);
    EXPECT_EQ(a.node_id, 0x7f02);
    uint16_t src1 = 0, src2 = 0;
    EXPECT_EQ(kora_iot_sigmesh_get_source_node(&src1), subdev_sigmesh_get_source_node(&src2));

    // Each cloud-backed call once through the forwarder and once directly: the same result and
    // the same request.
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc", 0, "{\"nodeIds\":[\"0010\",\"0011\"]}");
    struct {
        const char *name;
        std::function<int()> fwd, mod;
    } cases[] = {
        {"auth key", [] { subdev_sigmesh_auth_key k = {}; return kora_iot_sigmesh_get_auth_key("u1", &k); },
         [] { subdev_sigmesh_auth_key k = {}; return subdev_sigmesh_get_auth_key("u1", &k); }},
        {"auth key v2", [] { subdev_sigmesh_auth_key k = {}; return kora_iot_sigmesh_get_auth_key_v2("u1", "aabbccddeeff", &k); },
         [] { subdev_sigmesh_auth_key k = {}; return subdev_sigmesh_get_auth_key_v2("u1", "aabbccddeeff", &k); }},
        {"dev keys", [] { subdev_sigmesh_dev_keys k = {}; return kora_iot_sigmesh_get_dev_keys("d1", &k); },
         [] { subdev_sigmesh_dev_keys k = {}; return subdev_sigmesh_get_dev_keys("d1", &k); }},
        {"bind stat", [] { int s = 0; return kora_iot_sigmesh_get_bind_stat("u1", "enc", &s); },
         [] { int s = 0; return subdev_sigmesh_get_bind_stat("u1", "enc", &s); }},
        {"rept bind", [] { return kora_iot_sigmesh_rept_bind_stat("d1", 1); },
         [] { return subdev_sigmesh_rept_bind_stat("d1", 1); }},
        {"rept bind v2", [] { return kora_iot_sigmesh_rept_bind_stat_v2("d1", 0, "{}"); },
         [] { return subdev_sigmesh_rept_bind_stat_v2("d1", 0, "{}"); }},
        {"alloc", [] { subdev_sigmesh_nodes n = {}; return kora_iot_sigmesh_alloc_nodes(2, &n); },
         [] { subdev_sigmesh_nodes n = {}; return subdev_sigmesh_alloc_nodes(2, &n); }},
    };
    for (auto &c : cases) {
        CloudDouble::get().reset();
        CloudDouble::get().answer("kora.device.sig.mesh.node.alloc", 0, "{\"nodeIds\":[\"0010\",\"0011\"]}");
        int rf = c.fwd();
        auto fwd_calls = CloudDouble::get().calls();
        CloudDouble::get().reset();
        CloudDouble::get().answer("kora.device.sig.mesh.node.alloc", 0, "{\"nodeIds\":[\"0010\",\"0011\"]}");
        int rm = c.mod();
        auto mod_calls = CloudDouble::get().calls();
        EXPECT_EQ(rf, rm) << c.name;
        ASSERT_EQ(fwd_calls.size(), mod_calls.size()) << c.name;
        for (size_t i = 0; i < fwd_calls.size(); i++) {
            EXPECT_EQ(fwd_calls[i].api, mod_calls[i].api) << c.name;
            EXPECT_EQ(fwd_calls[i].body, mod_calls[i].body) << c.name;
        }
    }
}

TEST_F(SubdevPublicApi, TheHeartbeatAndOnlineExtensionForwarders)
{
    ASSERT_EQ(kora_iot_set_dev_query_interval(3, 45000), 0);
    EXPECT_EQ(gw_subdev_get_query_interval(3), 45000u);
    EXPECT_EQ(kora_iot_set_dev_hb("nobody", 120, 2), gw_subdev_set_dev_hb("nobody", 120, 2));
    SUBDEV_OL_EXT_SET set = kora_iot_subdev_ol_ext_list_create();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(kora_iot_subdev_ol_ext_list_add("d1", set), 0);
    EXPECT_EQ(gw_ez_set_find(set, "d1"), 0);
    SUBDEV_OL_EXT_FILL_CB fill = [](SUBDEV_OL_EXT_SET *) {};
    EXPECT_EQ(kora_iot_subdev_ol_ext_data_reg("pubApiExt", 1, fill), 0);
    EXPECT_EQ(kora_iot_subdev_ol_ext_data_reg("pubApiExt", 1, fill), -1); // one provider per name
    gw_ez_set_destroy(set);
}

TEST_F(SubdevPublicApi, TheSdkStartReachesTheSubdeviceSideThroughItsTable)
{
    kora_iot_set_subdev_ops(nullptr);
    EXPECT_EQ(kora_iot_set_subdev_hb_cfg(2, 60), -4);
    kora_iot_subdev_api_init();
    // The heartbeat supervision of the Zigbee side is not configured in this process.
    EXPECT_EQ(kora_iot_set_subdev_hb_cfg(2, 60), -1);
    EXPECT_EQ(kora_iot_set_subdev_hb_cfg(2, 60), qx_gw_subdev_hb_param_set(2, 60));
}

} // namespace
