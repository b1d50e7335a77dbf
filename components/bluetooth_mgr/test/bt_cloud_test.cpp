// The Bluetooth gateway's cloud calls and its beacon identity against the local cloud
// (tools/cloud), with the reliable report queue on the driven clock and the real key-value store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "../../cloud_http/test/http_test_util.h"
#include "../../dp_trans/test/dp_trans_cloud.h"
#include "gw_async_task.h"
#include "gw_reli_http_report.h"
#include "kora_gw_base_event.h"
#include "kora_gw_bt_http.h"
#include "kora_ws_db_kv.h"
#include "nw_status_fixture.h"
#include "pal_system.h"
#include "thread_pool.h"

namespace {

// Every test that serves a good key serves this one and compares the loaded bytes, the stored text
// and the log with it. Its first byte is 0x00 and its last 0xFF, so a decode that is shifted or
// reversed shows up in the checks of k[0] and k[15].
const char *kKey = "00112233445566778899AABBCCDDEEFF";

fx::TempRoot *g_root;
htt::LocalCloud *g_cloud;

class Env : public ::testing::Environment {
public:
    // The steps build on each other: the data directory is made before the store is opened on it,
    // and the cloud is started on the same temporary root. An ASSERT that fails leaves SetUp at
    // once, and gtest then runs none of the tests.
    void SetUp() override
    {
        htt::LogCapture::install();
        htt::Clock::install();
        g_root = new fx::TempRoot(false);
        ASSERT_EQ(0, mkdir(g_root->at("/data").c_str(), 0755));
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        g_cloud = dpt::start_cloud(*g_root, "uuidbtgwcloud001", "AuthKeyBtGwCloudTest0123456789ab");
        ASSERT_NE(nullptr, g_cloud);
        // Status 2 is the online state here: with 1 the identity is not asked for at start, with 2
        // it is (see IdentityAskedForWhenStartedOnline).
        fx::set_nw_status(2);
        ASSERT_EQ(0, gw_async_task_init());
        ASSERT_EQ(0, gw_reli_http_report_init());
    }
    void TearDown() override
    {
        // The cloud was started on the root, so it goes first. Deleting a null pointer does
        // nothing, which covers a SetUp that stopped early.
        delete g_cloud;
        delete g_root;
    }
};
// Runs during static initialisation, before the tests start. gtest takes ownership of the Env, so
// nothing here deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Moves the driven clock in 100 ms steps until f holds (the report queue's passes fall due).
template <typename F> bool step_until(F f, int steps = 3000)
{
    // The default 3000 steps are 300 s of driven time but only about 6 s of real time when f never
    // holds.
    for (int i = 0; i < steps; i++) {
        if (f())
            return true;
        htt::Clock::advance(100);
        // Real time for the worker threads: moving the driven clock makes work due, but the
        // threads still have to run to do it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The last advance may have made f true, so it is asked once more.
    return f();
}

std::string kv(const char *key)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(key, &d, &n) != 0)
        return "<none>";
    std::string s((const char *)d, n);
    // A successful read hands the buffer to the caller, so it is freed once the copy is made.
    pal_free(d);
    return s;
}

bool key_loaded()
{
    uint8_t b[16];
    return kora_gw_bt_beacon_key_copy(b, 16) == 0;
}

bool node_loaded()
{
    uint16_t n = 0;
    return gw_beacon_nodeid_get(&n) == 0;
}

class BtCloud : public testing::Test {
protected:
    void SetUp() override
    {
        // The queue is emptied before the identity is cleared: a request left by an earlier test
        // could otherwise bring a key or node id back after the clear. The log is cleared last, so
        // messages from this cleanup don't satisfy a later check.
        ASSERT_TRUE(step_until([] { return gw_reli_http_report_count() == 0; }));
        gw_beacon_key_clear();
        gw_beacon_nodeid_clear();
        htt::LogCapture::clear();
    }
    // Calls the "stat.net" handler directly with 1 and drives the clock until the queue is empty.
    // An empty queue says only that nothing is pending, so callers still check whether the key and
    // the node id arrived.
    void fetch_both()
    {
        int one = 1;
        ASSERT_EQ(0, gw_beacon_stat_net_cb(&one));
        ASSERT_TRUE(step_until([] { return gw_reli_http_report_count() == 0; }));
    }
};

TEST_F(BtCloud, IdentityFetchedStoredAndBackAfterRestart)
{
    // 4660 is 0x1234, a value whose two bytes differ, so the byte order in the store can be
    // checked below.
    ASSERT_TRUE(g_cloud->set(std::string(R"({"btgw":{"app_key":{"appKey":")") + kKey +
                             R"("},"node_id":4660}})"));
    fetch_both();
    ASSERT_TRUE(key_loaded());
    ASSERT_TRUE(node_loaded());
    // The store keeps the key as JSON text: 32 digits, two quotes and a closing zero. The zero is
    // added as a counted string because a plain literal would end before it.
    EXPECT_EQ(std::string("\"") + kKey + "\"" + std::string(1, '\0'), kv("gw_beaconV2key")); // 35 bytes
    EXPECT_EQ(std::string("\x34\x12", 2), kv("gw_beaconNode"));
    // A restart: the identity comes back from the store.
    gw_beacon_info_reset();
    // The reset drops only the copy in memory; the store keeps its records, from which the init
    // below loads the identity.
    EXPECT_FALSE(key_loaded());
    EXPECT_EQ(0, __gw_init_beacon_info());
    uint8_t k[16];
    ASSERT_EQ(0, kora_gw_bt_beacon_key_copy(k, 16));
    EXPECT_EQ(0x00, k[0]);
    EXPECT_EQ(0xFF, k[15]);
    EXPECT_EQ(-2, kora_gw_bt_beacon_key_copy(k, 15)); // short buffer, even when loaded
    uint16_t node = 0;
    ASSERT_EQ(0, gw_beacon_nodeid_get(&node));
    EXPECT_EQ(0x1234, node);
    // The key is never logged, in either case.
    std::string log = htt::LogCapture::all();
    EXPECT_EQ(std::string::npos, log.find(kKey));
    EXPECT_EQ(std::string::npos, log.find("00112233445566778899aabbccddeeff"));
    // The gateway's activation dropping to 0 clears both, in memory and in the store.
    uint8_t zero = 0;
    // The checks follow without a wait, so they rely on the subscriber having cleared memory and
    // store by the time the publish returns.
    gw_event_publish("stat.active", &zero);
    EXPECT_FALSE(key_loaded());
    EXPECT_FALSE(node_loaded());
    EXPECT_EQ("<none>", kv("gw_beaconV2key"));
    EXPECT_EQ("<none>", kv("gw_beaconNode"));
}

// Started once the cloud session is up (as the product starts the Bluetooth gateway), the
// identity missing from the store is asked for at once; before it, the "stat.net" asks.
TEST_F(BtCloud, IdentityAskedForWhenStartedOnline)
{
    ASSERT_TRUE(g_cloud->set(std::string(R"({"btgw":{"app_key":{"appKey":")") + kKey +
                             R"("},"node_id":4660}})"));
    gw_beacon_info_reset();
    fx::set_nw_status(1);
    __gw_init_beacon_info();
    EXPECT_EQ(0u, gw_reli_http_report_count());
    fx::set_nw_status(2);
    __gw_init_beacon_info();
    ASSERT_TRUE(step_until([] { return key_loaded() && node_loaded(); }));
    uint16_t node = 0;
    ASSERT_EQ(0, gw_beacon_nodeid_get(&node));
    EXPECT_EQ(0x1234, node);
}

TEST_F(BtCloud, WrongKeyLengthOrTypeRefused)
{
    // The key has 30 digits instead of 32, and the node id is a text instead of a number, so both
    // answers are refused in one round.
    ASSERT_TRUE(g_cloud->set(R"({"btgw":{"app_key":{"appKey":"00112233445566778899AABBCCDDEE"},"node_id":"12"}})"));
    fetch_both();
    EXPECT_FALSE(key_loaded());
    EXPECT_TRUE(htt::LogCapture::contains("gw beaconkey length err:, should be 32"));
    EXPECT_EQ("<none>", kv("gw_beaconV2key"));
    EXPECT_FALSE(node_loaded()); // a text is not a node id
    EXPECT_TRUE(htt::LogCapture::contains("kora.device.beacon.mesh.source.id.alloc result cjson err!"));
    // A key of the right length but not hex is refused too; no "appKey" at all is bad data.
    ASSERT_TRUE(g_cloud->set(R"({"btgw":{"app_key":{"appKey":"0011223344556677889XAABBCCDDEEFF"}}})"));
    // The X is the 20th of 32 characters, so the length check passes and the refusal has to come
    // from the digits.
    ASSERT_EQ(0, gw_get_beacon_key_async());
    ASSERT_TRUE(step_until([] { return gw_reli_http_report_count() == 0; }));
    EXPECT_FALSE(key_loaded());
    EXPECT_EQ("<none>", kv("gw_beaconV2key"));
}

TEST_F(BtCloud, NodeNotReadWithoutKey)
{
    const uint8_t node[2] = {0x01, 0x02};
    ASSERT_EQ(0, wd_common_write("gw_beaconNode", node, 2));
    gw_beacon_info_reset();
    // The init fails on the missing key and leaves the node id unset, although two valid bytes for
    // it are in the store.
    EXPECT_NE(0, __gw_init_beacon_info());
    EXPECT_FALSE(node_loaded());
}

TEST_F(BtCloud, GroupRelations)
{
    std::string ids33, ids2 = R"(["8001","8a02"])";
    for (int i = 0; i < 33; i++)
        ids33 += std::string(i ? "," : "") + "\"" + std::to_string(8000 + i) + "\"";
    ASSERT_TRUE(g_cloud->set(R"({"btgw":{"groups":{"n33":[)" + ids33 + R"(],"n2":)" + ids2 + R"(,"n0":[]}}})"));
    // Element 0 holds the count and the ids follow from element 1, hence the extra place.
    uint16_t list[1 + BT_GROUP_LIST_MAX];
    list[0] = 0;
    EXPECT_EQ(0, gw_local_group_relation_get("n2", list));
    ASSERT_EQ(2, list[0]);
    EXPECT_EQ(0x8001, list[1]);
    EXPECT_EQ(0x8a02, list[2]);
    list[0] = 0;
    // 33 ids are refused as a whole with -1, not cut down to what fits.
    EXPECT_EQ(-1, gw_local_group_relation_get("n33", list));
    list[0] = 0;
    EXPECT_EQ(0, gw_local_group_relation_get("n0", list));
    EXPECT_EQ(0, list[0]);
    // From here the answer itself is replaced: first localIds is a text instead of an array, then
    // the whole result is an array without that member.
    ASSERT_TRUE(g_cloud->set(R"({"api":{"kora.device.sub.local.group.relation.get":{"localIds":"8001"}}})"));
    list[0] = 0;
    EXPECT_EQ(-1, gw_local_group_relation_get("n2", list));
    ASSERT_TRUE(g_cloud->set(R"({"api":{"kora.device.sub.local.group.relation.get":[1]}})"));
    EXPECT_EQ(-1, gw_local_group_relation_get("n2", list));
    EXPECT_TRUE(htt::LogCapture::contains("can not find localIds."));
    // The cloud is shared by all tests of this file, so the replaced answer is taken back at the
    // end.
    ASSERT_TRUE(g_cloud->set(R"({"api":{"kora.device.sub.local.group.relation.get":null}})"));
}

// Atomic because the callbacks can run on another thread than the test. No uint16_t id equals -1,
// so that value means no id has come yet.
std::atomic<int> g_local_id{-1};
std::atomic<int> g_released{0};

TEST_F(BtCloud, LocalIdsAndRelationSaves)
{
    uint16_t a = 0;
    ASSERT_EQ(0, gw_mesh_local_id_alloc(&a));
    EXPECT_GE(a, 0x8000);
    ASSERT_EQ(0, gw_mesh_local_id_alloc_async([](uint16_t id, void *) { g_local_id = id; },
                                              nullptr, [](void *) { g_released++; }));
    // The wait is for the release callback, and the id is read after it, so the id has to be
    // delivered before the release.
    ASSERT_TRUE(step_until([] { return g_released.load() == 1; }));
    // Ids are handed out in sequence: after 0x8000 the asynchronous call gets 0x8001.
    EXPECT_EQ(a + 1, g_local_id.load());
    EXPECT_EQ(0, gw_ir_local_id_relation_save("8005", "irnode1"));
    EXPECT_EQ(0, gw_mesh_master_update(R"({"meshId":"m1","master":1})", nullptr));
    // The test owns this tree. rel and mm point into it, so it is deleted only after the last
    // check.
    cJSON *s = g_cloud->state();
    cJSON *dev = nullptr;
    dev = cJSON_GetObjectItem(s, "devices") ? cJSON_GetObjectItem(s, "devices")->child : nullptr;
    ASSERT_NE(nullptr, dev);
    cJSON *rel = cJSON_GetObjectItem(cJSON_GetObjectItem(dev, "ir_relations"), "irnode1");
    ASSERT_TRUE(cJSON_IsString(rel));
    EXPECT_STREQ("8005", rel->valuestring);
    cJSON *mm = cJSON_GetObjectItem(cJSON_GetObjectItem(dev, "mesh_master"), "meshId");
    ASSERT_TRUE(cJSON_IsString(mm));
    cJSON_Delete(s);
}

} // namespace
