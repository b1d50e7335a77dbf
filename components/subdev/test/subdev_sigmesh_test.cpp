// Mesh network data against a stand-in of the cloud API sender and the real stores: the network
// created by the cloud and kept in "gw_si", its retries, node batches without addresses in use,
// device keys and the bind result report.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "nw_status_fixture.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_mgr.h"
#include "subdev_sigmesh.h"

#include <mutex>

using namespace sdt;

namespace {

const char *kNet = "{\"netKey\":\"00112233445566778899aabbccddeeff\",\"appKey\":\"ffeeddccbbaa99887766554433221100\","
                   "\"nodeId\":\"7f01\"}";

std::mutex s_mu;
std::vector<std::string> s_events;

int ev_sig_bind(void *d)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_events.push_back(*(const char **)d);
    return 0;
}

class Sigmesh : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        static bool subscribed = false;
        if (!subscribed) {
            qx_subscribe_event(SUBDEV_EVT_SIG_BLE_BIND, "sigmesh test", ev_sig_bind, SUBSCRIBE_TYPE_NORMAL);
            subscribed = true;
        }
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_events.clear();
        }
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
    void add_node(const std::string &id)
    {
        subdev_dev_if r = rec(id);
        subdev_node *n = nullptr;
        ASSERT_EQ(0, subdev_core_create_node(&r, &n));
    }
};

TEST_F(Sigmesh, CloudCreatesTheNetworkAndItIsKeptInTheStore)
{
    EXPECT_EQ(1, subdev_sigmesh_need_create());
    subdev_sigmesh_net_info info = {};
    EXPECT_EQ(-1, subdev_sigmesh_get_net_info(&info));
    EXPECT_EQ(-2, subdev_sigmesh_get_net_info(nullptr));
    CloudDouble::get().answer("kora.device.sig.mesh.create", 0, kNet);
    EXPECT_EQ(0u, subdev_sigmesh_create_run());
    EXPECT_EQ(0, subdev_sigmesh_need_create());
    ASSERT_EQ(0, subdev_sigmesh_get_net_info(&info));
    EXPECT_STREQ("00112233445566778899aabbccddeeff", info.net_key);
    EXPECT_STREQ("ffeeddccbbaa99887766554433221100", info.app_key);
    EXPECT_EQ(0x7f01, info.node_id);
    auto calls = CloudDouble::get().calls("kora.device.sig.mesh.create");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("1.0", calls[0].ver);
    EXPECT_NE("<none>", kv(SUBDEV_KV_GW_SIGMESH));

    // After a restart the stored record is loaded and no creation is needed.
    gw_subdev_deinit();
    restart_stores();
    ASSERT_EQ(0, gw_subdev_init());
    EXPECT_EQ(0, subdev_sigmesh_need_create());
    subdev_sigmesh_net_info again = {};
    ASSERT_EQ(0, subdev_sigmesh_get_net_info(&again));
    EXPECT_EQ(0, memcmp(&info, &again, sizeof info));

    // A gateway reset stores an empty record: the next start needs creation again.
    EXPECT_EQ(0, subdev_sigmesh_clear());
    EXPECT_EQ(-1, subdev_sigmesh_get_net_info(&again));
    gw_subdev_deinit();
    ASSERT_EQ(0, gw_subdev_init());
    EXPECT_EQ(1, subdev_sigmesh_need_create());
}

TEST_F(Sigmesh, FailedCreationRetriesThenGivesUp)
{
    CloudDouble::get().answer("kora.device.sig.mesh.create", 0,
                              "{\"netKey\":\"00112233445566778899aabbccddeeff\",\"nodeId\":\"1\"}");
    EXPECT_EQ(-1, subdev_sigmesh_create_net());
    EXPECT_EQ(1, subdev_sigmesh_need_create());
    EXPECT_EQ(5000u, subdev_sigmesh_create_run());
    EXPECT_EQ(5000u, subdev_sigmesh_create_run());
    for (uint32_t n = 3; n < 20; n++) {
        uint32_t ms = subdev_sigmesh_create_run();
        EXPECT_EQ(0u, (ms - 5000) % (n * 1000)) << n;
        EXPECT_LE(ms, 9 * n * 1000 + 5000) << n;
    }
    EXPECT_EQ(0u, subdev_sigmesh_create_run()); // the 20th: no further try
    EXPECT_EQ(1, subdev_sigmesh_need_create());
    subdev_sigmesh_net_info info = {};
    EXPECT_EQ(-1, subdev_sigmesh_get_net_info(&info));
    // The counter starts over: the next failure waits 5000 ms again.
    EXPECT_EQ(5000u, subdev_sigmesh_create_run());

    // Codes that no retry can mend stop at once.
    for (int code : {-4372, -4378}) {
        CloudDouble::get().answer("kora.device.sig.mesh.create", code);
        EXPECT_EQ(0u, subdev_sigmesh_create_run()) << code;
    }
    kora_iot_get_gw_actv()->cloud_cap = 0;
    size_t before = CloudDouble::get().calls("kora.device.sig.mesh.create").size();
    EXPECT_EQ(-4, subdev_sigmesh_create_net());
    EXPECT_EQ(before, CloudDouble::get().calls("kora.device.sig.mesh.create").size());
}

TEST_F(Sigmesh, NodeBatchSkipsAddressesInUse)
{
    add_node("0101");
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, "[257,258,259]");
    subdev_sigmesh_nodes out = {};
    ASSERT_EQ(0, subdev_sigmesh_alloc_nodes(2, &out));
    ASSERT_EQ(1, out.cnt);
    EXPECT_EQ(0x0102, out.nodes[0]);
    auto calls = CloudDouble::get().calls("kora.device.sig.mesh.node.alloc.batch");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("{\"num\":2}", calls[0].body);

    EXPECT_EQ(-2, subdev_sigmesh_alloc_nodes(0, &out));
    EXPECT_EQ(-2, subdev_sigmesh_alloc_nodes(2, nullptr));
    EXPECT_EQ(1u, CloudDouble::get().calls("kora.device.sig.mesh.node.alloc.batch").size());
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, "[]");
    EXPECT_EQ(-9, subdev_sigmesh_alloc_nodes(2, &out));
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", -5);
    EXPECT_EQ(-1, subdev_sigmesh_alloc_nodes(2, &out));
}

TEST_F(Sigmesh, DeviceKeysAreStoredInItsRecord)
{
    add_node("meshdev01");
    CloudDouble::get().answer("vesta.keys.get.create", 0,
                              "{\"secKey\":\"0123456789abcdef0123456789abcdef\",\"localKey\":\"fedcba9876543210fedcba9876543210\","
                              "\"sign\":\"a1b2c3d4\"}");
    subdev_sigmesh_dev_keys k = {};
    ASSERT_EQ(0, subdev_sigmesh_get_dev_keys("meshdev01", &k));
    EXPECT_STREQ("a1b2c3d4", k.sign);
    EXPECT_EQ("{\"nodeId\":\"meshdev01\"}", CloudDouble::get().calls("vesta.keys.get.create")[0].body);
    subdev_dev_if *r = nullptr;
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_find_node("meshdev01", &n));
    r = &n->rec;
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", r->sm_sec_key);
    EXPECT_STREQ("fedcba9876543210fedcba9876543210", r->sm_dev_key);
    EXPECT_NE(std::string::npos, stored(SUBDEV_TBL_DDI, "meshdev01").find("fedcba9876543210fedcba9876543210"));

    CloudDouble::get().answer("vesta.keys.get.create", 0, "{\"secKey\":\"x\",\"localKey\":1,\"sign\":\"s\"}");
    EXPECT_EQ(-8, subdev_sigmesh_get_dev_keys("meshdev01", &k));
    CloudDouble::get().answer("vesta.keys.get.create", 0,
                              "{\"secKey\":\"x\",\"localKey\":\"y\",\"sign\":\"s\"}");
    EXPECT_NE(0, subdev_sigmesh_get_dev_keys("nosuchdev", &k));
}

TEST_F(Sigmesh, BindResultReports)
{
    add_node("meshok01");
    add_node("meshbad01");
    CloudDouble::get().answer("kora.device.sub.add.result", 0);
    ASSERT_EQ(0, subdev_sigmesh_rept_bind_stat("meshok01", 1));
    ASSERT_EQ(0, subdev_sigmesh_rept_bind_stat_v2("meshok01", 2, "ext\"1"));
    ASSERT_EQ(0, subdev_sigmesh_rept_bind_stat("meshbad01", 0));
    auto calls = CloudDouble::get().calls("kora.device.sub.add.result");
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("1.0", calls[0].ver);
    EXPECT_EQ("{\"successNodes\":[\"meshok01\"]}", calls[0].body);
    EXPECT_EQ("1.1", calls[1].ver);
    EXPECT_EQ("{\"failNodes\":[\"meshok01\"],\"options\":{\"bizExt\":\"ext\\\"1\"}}", calls[1].body);
    EXPECT_EQ("{\"failNodes\":[\"meshbad01\"]}", calls[2].body);
    subdev_node *n = nullptr;
    EXPECT_NE(0, subdev_core_find_node("meshbad01", &n)); // removed locally
    {
        std::lock_guard<std::mutex> g(s_mu);
        EXPECT_EQ(2u, s_events.size());
    }
    CloudDouble::get().answer("kora.device.sub.add.result", -3);
    EXPECT_EQ(-1, subdev_sigmesh_rept_bind_stat("meshok01", 1));
    EXPECT_EQ(0, subdev_sigmesh_rept_bind_stat("unknown01", 1)); // only the list sync is asked for
    EXPECT_EQ(-2, subdev_sigmesh_rept_bind_stat(nullptr, 1));
}

TEST_F(Sigmesh, AuthKeySourceAndBindStatus)
{
    CloudDouble::get().answer("vesta.ble.auth.key.get", 0,
                              "{\"encryptedAuthKey\":\"0123456789abcdef0123456789abcdef\",\"random\":\"r\"}");
    subdev_sigmesh_auth_key a = {};
    ASSERT_EQ(0, subdev_sigmesh_get_auth_key_v2(nullptr, "DC:23:4D:00:11:22", &a));
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", a.auth_key);
    EXPECT_EQ("{\"mac\":\"DC:23:4D:00:11:22\"}", CloudDouble::get().calls("vesta.ble.auth.key.get")[0].body);
    EXPECT_EQ(-2, subdev_sigmesh_get_auth_key_v2(nullptr, nullptr, &a));
    EXPECT_EQ(-1, subdev_sigmesh_get_auth_key("u1", &a)); // no answer set: the call fails

    CloudDouble::get().answer("kora.device.sig.mesh.source.id.alloc", 0, "32770");
    uint16_t src = 0;
    ASSERT_EQ(0, subdev_sigmesh_get_source_node(&src));
    EXPECT_EQ(0x8002, src);

    int bound = -1;
    CloudDouble::get().answer("kora.device.bind.status.get", 0, "{\"status\":true}");
    ASSERT_EQ(0, subdev_sigmesh_get_bind_stat("u1", "enc", &bound));
    EXPECT_EQ(1, bound);
    EXPECT_EQ("{\"uuid\":\"u1\",\"encryptedValue\":\"enc\"}", CloudDouble::get().calls("kora.device.bind.status.get")[0].body);
    CloudDouble::get().answer("kora.device.bind.status.get", 0, "{\"status\":\"true\"}");
    ASSERT_EQ(0, subdev_sigmesh_get_bind_stat("u1", "enc", &bound));
    EXPECT_EQ(0, bound);
}

} // namespace
