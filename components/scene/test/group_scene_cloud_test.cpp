// Group and scene commands through the local cloud's broker and agent: protocol 202 answered on
// 203, 204 with DPs staged by scene-type commands answered on 205, 206 recalling the scene on the
// device layer; the group relation fetched from the cloud's API and reconciled with the table;
// the group-scene component started as the gateway manager starts it.
#include "group_scene_cmd.h"

#include "cloud_gateway_fixture.h"
#include "local_cloud_fixture.h"
#include "dev_cntl.h"
#include "dns_cache.h"
#include "group_scene.h"
#include "group_scene_relation.h"
#include "scene_linkage_svc.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "pal_port.h"
#include "pal_system.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "rcd_db.h"
#include "smart_frame.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Runs the gateway's group and scene handling against a local cloud: a test sends a protocol
// message or sets the group lists, and the gateway works on its own threads. Tests then wait for
// the answer the cloud received, the device-layer calls recorded in g_calls, or the text of the
// group table. The suite is set up once, and the connection, the device records and the table live
// on from test to test; just the recorded calls are cleared before each one. Time is simulated: a
// pump thread advances g_clock, and waits based on the gateway's clock need it running.
const std::string UUID = "uuidgrpscene0001", AUTHKEY = "AuthKeyGrpScene0123456789abcdefg";

// Atomic because the pump thread advances it while other threads read it.
std::atomic<uint64_t> g_clock{5000000};
uint64_t read_clock() { return g_clock.load(); }

struct Cloud : fx::LocalCloud {
    bool start() { return LocalCloud::start(UUID, AUTHKEY); }
    // API requests of this name the cloud received.
    int api_calls(const std::string &name)
    {
        // The record is read afresh on each call, so the count covers the whole run; tests compare
        // it with a count taken earlier. The name is searched with and without a space after the
        // colon, since JSON writers differ in that.
        std::string text;
        fx::read_file(dir / "record.jsonl", &text);
        int n = 0;
        for (size_t at = text.find("\"api\": \"" + name + "\""); at != std::string::npos;
             at = text.find("\"api\": \"" + name + "\"", at + 1))
            n++;
        for (size_t at = text.find("\"api\":\"" + name + "\""); at != std::string::npos;
             at = text.find("\"api\":\"" + name + "\"", at + 1))
            n++;
        return n;
    }
};

// The link answers just the query for its IP, with the loopback address, which is where the local
// cloud is reached; other properties are refused.
int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, sizeof((PAL_IP_INFO_S *)out)->ip, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

// Guards g_calls and g_app_cmds, which gateway callbacks fill while the test thread reads them.
std::mutex g_mu;

// DP commands handed to the application: "cid dtt".
std::vector<std::string> g_app_cmds;
void app_obj_cmd(const void *c)
{
    const recv_obj_dp_cmd *cmd = (const recv_obj_dp_cmd *)c;
    std::lock_guard<std::mutex> g(g_mu);
    g_app_cmds.push_back(std::string(cmd->cid ? cmd->cid : "-") + " " + std::to_string(cmd->dtt_tp));
}

// Devices the gateway knows (DP records), and their sub-device types.
std::map<std::string, DEV_CNTL_N_S *> g_devs;
// Kept apart from g_devs so that a device can have a type and yet no DP record, a case the
// Bluetooth test needs.
std::map<std::string, uint8_t> g_types;
DEV_CNTL_N_S *lookup(const char *id)
{
    auto it = g_devs.find(id);
    return it == g_devs.end() ? nullptr : it->second;
}
int dev_tp(const char *id, uint8_t *tp)
{
    auto it = g_types.find(id);
    if (it == g_types.end())
        return -6;
    *tp = it->second;
    return 0;
}
// May be called again for the same id: the type is overwritten, but the record is created once and
// stays until the suite ends. The record has a single writable bool DP, number 1.
void known(const std::string &id, uint8_t tp)
{
    DEV_CNTL_N_S *d = nullptr;
    g_types[id] = tp;
    if (g_devs.count(id))
        return;
    if (gw_create_dev_cntl(id.c_str(), "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]", &d) == 0)
        g_devs[id] = d;
}

// A non-zero return from the callback ends the walk, which lets a search stop at its match.
void for_each(int (*cb)(DEV_CNTL_N_S *, void *), void *arg)
{
    for (auto &d : g_devs)
        if (cb(d.second, arg))
            break;
}
int online(DEV_CNTL_N_S *) { return 1; }
uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
int bound(const char *id) { return g_devs.count(id) ? 1 : 0; }

std::string table()
{
    char *t = group_scene_serve_list_dup();
    std::string s = t ? t : "<none>";
    // The list is a copy that belongs to the caller, so it is released once the string holds its
    // text.
    pal_free(t);
    return s;
}

using fx::wait_for;

std::vector<std::string> g_calls;
// Takes g_mu itself, and a std::mutex cannot be locked twice by one thread, so callers must not
// hold it.
bool called(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    for (auto &c : g_calls)
        if (c == s)
            return true;
    return false;
}
int grp_cb(int action, const char *dev, const char *gid)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back("grp " + std::to_string(action) + " " + dev + " " + gid);
    // One device always reports 2, which makes it visible that results are returned for each
    // device and in the order of the cids.
    return std::string(dev) == "000d6f00000000bb" ? 2 : 0;
}
int sce_cb(int action, const char *dev, const char *gid, const char *sid)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back("sce " + std::to_string(action) + " " + dev + " " + gid + " " + sid);
    // Action 2 is the recall of a scene and returns 1; the other actions return 0.
    return action == 2 ? 1 : 0;
}

class GrpSceCloud : public ::testing::Test {
protected:
    static Cloud *cloud;
    static fx::TempRoot *root;
    static std::thread *pump;
    static std::atomic<bool> pump_on;
    static TIMER_ID waker;

    static void SetUpTestSuite()
    {
        // The order matters here: clock and timers first, then the cloud, whose ids, keys and
        // ports the activation needs, then the database, the link and the connection, and the
        // group-scene component last, when its callbacks are in place.
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_NOTICE);
        uni_time_set_ms_clock(read_clock);
        pal_sw_timer_init();
        // The timer's callback does nothing; the pump needs a timer it can trigger after each step
        // of the clock.
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker);
        pal_workq_init();
        init_dns_cache();
        uni_random_init();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        root = new fx::TempRoot(false);
        cloud = new Cloud();
        ASSERT_TRUE(cloud->start());
        fx::activate_on_cloud(*root, {cloud->ca(), cloud->port_tls(), cloud->port_plain(), cloud->dev_id, cloud->sec_key,
                                      cloud->local_key, Cloud::field(cloud->rt, "base_url")},
                              {"api.local-cloud.test"});
        mkdir(root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        netmgr_linkage_register(&g_lo);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&g_lo, 1);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, smart_frame_init());
        sf_dev_ops ops = {for_each, online, interval, bound};
        ASSERT_EQ(0, sf_reg_dev_ops(&ops));
        // The callback table is copied, changed in one field and written back, so the other
        // callbacks stay as they were.
        GW_ENTITY_CBS_S ecbs = *kora_iot_get_gw_cbs();
        ecbs.dev_obj_dp_cb = app_obj_cmd;
        *kora_iot_get_gw_cbs() = ecbs;
        pump_on = true;
        pump = new std::thread([] {
            while (pump_on) {
                // Each step adds 20 ms of gateway time for at least 2 ms of real time, so the
                // gateway's clock runs up to ten times as fast as the wall clock.
                g_clock += 20;
                pal_sw_timer_trigger(waker);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Started after the pump, so that timeouts and retries during the connect see time moving.
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(wait_for([] { return mqc_get_conn_stat() == 1; }));
        gw_infra_cbs cbs = {};
        cbs.group_action = grp_cb;
        cbs.scene_action = sce_cb;
        gw_base_reg_infra_cbs(&cbs);
        set_gw_inited(1);
        get_gw_cntl()->get_subdev_cntl = lookup;
        scene_linkage_subdev_svc svc = {};
        svc.gw_subdev_get_dev_tp = dev_tp;
        scene_linkage_subdev_svc_set(&svc);
        ASSERT_EQ(0, group_scene_init("/data"));
    }
    static void TearDownTestSuite()
    {
        // The pump keeps running until the connection is down, because the disconnect may wait on
        // the simulated clock as well.
        mqc_app_quit();
        wait_for([] { return mqc_get_conn_stat() == 0; }, 5000);
        pump_on = false;
        if (pump)
            pump->join();
        // The thread is joined before this, since destroying a std::thread that is still joinable
        // terminates the process.
        delete pump;
        delete cloud;
        // The lookup is taken out before the records are freed, so it can no longer hand out a
        // pointer to a freed record.
        get_gw_cntl()->get_subdev_cntl = nullptr;
        for (auto &d : g_devs)
            gw_free_dev_cntl(d.second);
        g_devs.clear();
        // The database lies under the temporary root, so it is closed before the root is deleted.
        ws_db_uninit();
        delete root;
    }
    void SetUp() override
    {
        // A failed ASSERT in the suite's setup may leave no usable cloud, and this stops each test
        // before it dereferences one.
        ASSERT_TRUE(cloud && !cloud->dev_id.empty());
        std::lock_guard<std::mutex> g(g_mu);
        g_calls.clear();
    }
};

// Static storage starts out as zero, so the pointers are null if the setup breaks off early, and
// the teardown can delete them or test for them.
Cloud *GrpSceCloud::cloud;
fx::TempRoot *GrpSceCloud::root;
std::thread *GrpSceCloud::pump;
std::atomic<bool> GrpSceCloud::pump_on;
TIMER_ID GrpSceCloud::waker;

TEST_F(GrpSceCloud, GroupCommandIsAnsweredOn203)
{
    ASSERT_EQ(0, cloud->send("202 '{\"action\":0,\"cids\":[\"000d6f00000000aa\",\"000d6f00000000bb\"],\"gid\":\"3\"}'"));
    ASSERT_TRUE(wait_for([&] { return !cloud->data_of(203).empty(); }));
    // The rets follow the order of the cids: 0 for the first device, 2 for the one that grp_cb
    // fails.
    EXPECT_EQ("{\"action\":0,\"cids\":[\"000d6f00000000aa\",\"000d6f00000000bb\"],\"rets\":[0,2],\"gid\":\"3\"}",
              cloud->data_of(203)[0]);
    EXPECT_TRUE(called("grp 0 000d6f00000000bb 3"));
    char id[26] = {0};
    // Group 3 with scene 0 is the plain group membership, and its first entry is the device that
    // succeeded.
    EXPECT_EQ(0, group_scene_serve_dev_get_by_index(3, 0, 0, id));
    EXPECT_STREQ("000d6f00000000aa", id);
}

TEST_F(GrpSceCloud, SceneStoreIsAnsweredOn205AndTheSceneIsRecalled)
{
    // The DP command of the scene's value comes first, as a scene-type command.
    cJSON *dp = cJSON_Parse("{\"devId\":\"000d6f00000000aa\",\"dps\":{\"1\":true},\"ctype\":3}");
    ASSERT_EQ(0, group_scene_cmd_scene_dp(1, dp));
    cJSON_Delete(dp);
    ASSERT_EQ(0, cloud->send("204 '{\"action\":0,\"cids\":[\"000d6f00000000aa\"],\"sid\":\"2\",\"gid\":\"3\"}'"));
    ASSERT_TRUE(wait_for([&] { return !cloud->data_of(205).empty(); }));
    EXPECT_EQ("{\"action\":0,\"cids\":[\"000d6f00000000aa\"],\"rets\":[0],\"sid\":\"2\",\"gid\":\"3\"}",
              cloud->data_of(205)[0]);
    EXPECT_TRUE(called("sce 0 000d6f00000000aa 3 2"));
    ASSERT_EQ(0, cloud->send("206 '{\"gid\":\"3\",\"sid\":\"2\"}'"));
    // The recall is observed on the device layer and not through an answer message; the scene
    // stored just before supplies the device.
    ASSERT_TRUE(wait_for([] { return called("sce 2 000d6f00000000aa 3 2"); }));
    // The execution left the query of the scene's devices on the command list.
    EXPECT_GE(group_scene_serve_cmd_num(), 1u);
}

TEST_F(GrpSceCloud, SceneCommandWithAHundredCharacterGroupIdIsRefused)
{
    // Earlier tests have left answers on 205, so just what is added to this count belongs to the
    // test.
    size_t answered = cloud->data_of(205).size();
    const std::string gid(100, '3');
    ASSERT_EQ(0, cloud->send("204 '{\"action\":1,\"cids\":[\"000d6f00000000aa\"],\"sid\":\"2\",\"gid\":\"" + gid + "\"}'"));
    // A good command after it is answered; the refused one reached no device and got no answer.
    ASSERT_EQ(0, cloud->send("204 '{\"action\":1,\"cids\":[\"000d6f00000000dd\"],\"sid\":\"2\",\"gid\":\"4\"}'"));
    ASSERT_TRUE(wait_for([&] { return cloud->data_of(205).size() > answered; }));
    auto got = cloud->data_of(205);
    // An answer to the refused command as well would make this answered + 2.
    ASSERT_EQ(answered + 1, got.size());
    EXPECT_EQ("{\"action\":1,\"cids\":[\"000d6f00000000dd\"],\"rets\":[0],\"sid\":\"2\",\"gid\":\"4\"}", got.back());
    std::lock_guard<std::mutex> g(g_mu);
    // SetUp cleared the list, so this is everything the device layer saw: one call through the
    // group callback, and none for the long group id.
    EXPECT_EQ(std::vector<std::string>{"grp 1 000d6f00000000dd 4"}, g_calls);
}

TEST_F(GrpSceCloud, SceneTypeDpCommandFromTheCloudIsStoredWithTheScene)
{
    known("000d6f00000000cc", 3);
    ASSERT_EQ(0, cloud->send("5 '{\"devId\":\"000d6f00000000cc\",\"dps\":{\"1\":true},\"ctype\":3}'"));
    // The 204 must not overtake the DP command whose value it is to store, so the test waits until
    // the application has received that command.
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(g_mu);
        return !g_app_cmds.empty();
    }));
    size_t before = cloud->data_of(205).size();
    ASSERT_EQ(0, cloud->send("204 '{\"action\":0,\"cids\":[\"000d6f00000000cc\"],\"sid\":\"6\",\"gid\":\"4\"}'"));
    ASSERT_TRUE(wait_for([&] { return cloud->data_of(205).size() > before; }));
    EXPECT_EQ("{\"action\":0,\"cids\":[\"000d6f00000000cc\"],\"rets\":[0],\"sid\":\"6\",\"gid\":\"4\"}",
              cloud->data_of(205)[before]);
    uint16_t g = 0, s = 0;
    // The device can have several entries, such as its group and its scene, and their order is not
    // assumed. Up to four are read, stopping at group 4 with scene 6; a failed read before that
    // ends the test.
    for (uint32_t n = 0; n < 4 && !(g == 4 && s == 6); n++)
        ASSERT_EQ(0, group_scene_serve_grp_sce_get_by_dev(&g, &s, n, "000d6f00000000cc"));
    EXPECT_EQ(4, g);
    EXPECT_EQ(6, s);
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ("000d6f00000000cc 3", g_app_cmds[0]);
}

// The table holds only these entries (the commands' entries go first).
void reset_table(const std::vector<std::pair<const char *, const char *>> &members)
{
    // These are the groups used by the tests here. A test that uses another number has to add it,
    // or its entries stay in the table and spoil the later comparisons.
    for (uint16_t g : {3, 4, 5, 7, 9})
        group_scene_serve_grp_del(g);
    // Members are stored in the given order, which the expected tables and the check of a group's
    // first device depend on.
    for (auto &m : members)
        ASSERT_EQ(0, group_add_store(m.first, GRP_SCE_MODE_DEC, m.second));
}

TEST_F(GrpSceCloud, BluetoothGroupsAreRebuiltFromTheCloudsLists)
{
    known("ble000000000000a", 1);
    known("ble000000000000b", 1);
    known("zb00000000000001", 3);
    g_types["ble000000000000c"] = 1; // bound but not known to the DP layer: never added
    reset_table({{"7", "ble000000000000a"}, {"9", "zb00000000000001"}, {"9", "ble000000000000b"}});
    // The outer key is the relation type, 8 for Bluetooth here and 0 for Zigbee below, and inside
    // it each group id leads to its devices. The entry "x":1 is no device list and must not
    // disturb the others.
    ASSERT_TRUE(cloud->set("{\"group_relations\":{\"8\":{\"7\":[\"ble000000000000a\",\"ble000000000000b\","
                           "\"ble000000000000c\"],\"9\":[\"zb00000000000001\",\"ble000000000000b\"],\"x\":1}}}"));
    ASSERT_EQ(0, group_scene_serve_relation_fetch(GRP_REL_TYPE_BLE));
    // Group 7 differed: its Bluetooth device left and the cloud's known devices came in; group 9
    // was the same.
    EXPECT_EQ("[{\"grp\":9,\"sce\":0,\"dev_list\":[{\"dev\":\"zb00000000000001\",\"dpid\":[0]},"
              "{\"dev\":\"ble000000000000b\",\"dpid\":[0]}]},"
              "{\"grp\":7,\"sce\":0,\"dev_list\":[{\"dev\":\"ble000000000000a\",\"dpid\":[0]},"
              "{\"dev\":\"ble000000000000b\",\"dpid\":[0]}]}]",
              table());
    // No Bluetooth relation at all: every Bluetooth device leaves every group.
    ASSERT_TRUE(cloud->set("{\"group_relations\":null}"));
    ASSERT_TRUE(cloud->set("{\"group_relations\":{\"0\":{}}}"));
    ASSERT_EQ(0, group_scene_serve_relation_fetch(GRP_REL_TYPE_BLE));
    // Group 7 had just Bluetooth devices and is gone, while group 9 keeps its Zigbee device.
    EXPECT_EQ("[{\"grp\":9,\"sce\":0,\"dev_list\":[{\"dev\":\"zb00000000000001\",\"dpid\":[0]}]}]", table());
}

TEST_F(GrpSceCloud, ZigbeeDevicesTheCloudNoLongerListsLeaveTheirGroup)
{
    known("zb0000000000000a", 3);
    known("zb0000000000000b", 3);
    known("zb0000000000000c", 3);
    known("ble00000000000z1", 1);
    // The order within group 5 matters: the Bluetooth device has to be stored first for the sync
    // to meet it first.
    reset_table({{"4", "zb0000000000000a"}, {"4", "zb0000000000000b"}, {"5", "ble00000000000z1"},
                 {"5", "zb0000000000000c"}});
    {
        // The inner scope releases the lock before the fetch, whose callbacks take it too.
        // Clearing the list leaves just the fetch's own calls to check.
        std::lock_guard<std::mutex> g(g_mu);
        g_calls.clear();
    }
    // Group 5 starts with a Bluetooth device: its sync stops there; group 3 is not in the table;
    // listed devices the table lacks are not added.
    ASSERT_TRUE(cloud->set("{\"group_relations\":null}"));
    ASSERT_TRUE(cloud->set("{\"group_relations\":{\"0\":{\"4\":[\"zb0000000000000a\",\"zb000000000000new\"],"
                           "\"5\":[\"zbother\"],\"3\":[\"zb0000000000000a\"],\"6\":[]}}}"));
    ASSERT_EQ(0, group_scene_serve_relation_fetch(GRP_REL_TYPE_ZIGBEE));
    // Group 4 holds devices a and b in the table, while the cloud lists a and one unknown device:
    // b is removed with action 1, and the unknown one is not added.
    EXPECT_TRUE(called("grp 1 zb0000000000000b 4"));
    EXPECT_FALSE(called("grp 1 zb0000000000000c 5"));
    EXPECT_EQ("[{\"grp\":4,\"sce\":0,\"dev_list\":[{\"dev\":\"zb0000000000000a\",\"dpid\":[0]}]},"
              "{\"grp\":5,\"sce\":0,\"dev_list\":[{\"dev\":\"ble00000000000z1\",\"dpid\":[0]},"
              "{\"dev\":\"zb0000000000000c\",\"dpid\":[0]}]}]",
              table());
}

TEST_F(GrpSceCloud, FailedFetchIsTriedThreeTimesThenWaitsForTheNextTrigger)
{
    // GRP_REL_API is joined to the neighbouring literals at compile time, so it has to remain a
    // string literal macro.
    ASSERT_TRUE(cloud->set("{\"faults\":{\"api\":\"" GRP_REL_API "\",\"error\":\"SYSTEM_ERROR\"}}"));
    int before = cloud->api_calls(GRP_REL_API);
    EXPECT_NE(0, group_scene_serve_relation_fetch(GRP_REL_TYPE_ZIGBEE));
    // The three requests include the first one made by the call above. Retries can arrive after it
    // has returned, so the test waits for the count; the exact number is checked further down.
    ASSERT_TRUE(wait_for([&] { return cloud->api_calls(GRP_REL_API) >= before + 3; }));
    // Five seconds more of the gateway's clock bring no fourth try.
    uint64_t t = read_clock();
    // 5000 ms are 250 steps of the pump, about half a second or more of real time.
    ASSERT_TRUE(wait_for([&] { return read_clock() > t + 5000; }));
    EXPECT_EQ(before + 3, cloud->api_calls(GRP_REL_API));
    // The next trigger starts again from the first try.
    ASSERT_TRUE(cloud->set("{\"faults\":null,\"group_relations\":null}"));
    EXPECT_EQ(0, group_scene_serve_relation_fetch(GRP_REL_TYPE_ZIGBEE));
    // One more request and no further ones: with the fault gone the first try succeeds.
    EXPECT_EQ(before + 4, cloud->api_calls(GRP_REL_API));
}

} // namespace
