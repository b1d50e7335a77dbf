// Groups and scenes, scene switches and panels against the Python fake host, which answers Groups and Scenes frames with their
// responses as device reports; a stand-in of the clusters' answer handler ends the waits. Notify
// time-outs run on the driven clock.
#include "kora_z3_grp_scene.h"

#include "z3_core_fixture.h"

#include "async_notify.h"
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "kora_z3_dp_layout.h"
#include "kora_z3_dp_report.h"
#include "kora_z3_sce_switch.h"
#include "pal_sw_timer.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zcf;

std::atomic<uint64_t> g_now{7000000};
uint64_t now_clock() { return g_now.load(); }
TIMER_ID g_waker = nullptr;
void advance(uint64_t ms)
{
    g_now += ms;
    pal_sw_timer_trigger(g_waker);
}

// Never destroyed: the device layer may still read these records while the process exits.
std::map<std::string, DEV_CNTL_N_S *> &g_cntl = *new std::map<std::string, DEV_CNTL_N_S *>;
DEV_CNTL_N_S *cntl_of(const char *id)
{
    auto it = g_cntl.find(id);
    return it == g_cntl.end() ? nullptr : it->second;
}

void add_dev(const char *id, uint32_t uddd, std::vector<int> dps)
{
    if (!kora_iot_get_dev_if(id)) {
        ASSERT_TRUE(fx::subdev_add_local(3, id));
    }
    kora_iot_get_dev_if(id)->uddd = uddd;
    std::string schema = "[";
    for (size_t i = 0; i < dps.size(); i++)
        schema += std::string(i ? "," : "") + "{\"id\":" + std::to_string(dps[i]) +
                  ",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}";
    schema += "]";
    DEV_CNTL_N_S *c = nullptr;
    ASSERT_EQ(0, gw_create_dev_cntl(id, schema.c_str(), &c));
    g_cntl[id] = c;
}

std::string id_of(const uint8_t *eui)
{
    char id[17];
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", eui[7 - i]);
    return id;
}

// The answer handler's stand-in: Groups and Scenes responses end the wait of their kind.
std::mutex g_ans_mu;
std::vector<std::string> g_answers; // "<device> <cluster> <accepted>"
void answer_slot(const uint8_t *p, uint32_t len)
{
    z3_zcl_msg rec;
    memcpy(&rec, p, Z3_ZCL_MSG_WIRE_LEN);
    if (len <= Z3_ZCL_MSG_WIRE_LEN || (rec.cluster_id != 4 && rec.cluster_id != 5))
        return;
    uint8_t status = p[Z3_ZCL_MSG_WIRE_LEN];
    int kind = rec.cluster_id == 4 ? Z3_SYN_GRP : kora_z3_grp_sce_waiting(Z3_SYN_PANEL) ? Z3_SYN_PANEL : Z3_SYN_SCE;
    int r = kora_z3_grp_sce_answer(kind, id_of(rec.eui64).c_str(),
                                   kora_z3_grp_sce_status_result(rec.cluster_id, rec.cmd_id, status));
    std::lock_guard<std::mutex> g(g_ans_mu);
    g_answers.push_back(id_of(rec.eui64) + " " + std::to_string(rec.cluster_id) + " " + std::to_string(r));
}

// A ZCL frame the host got: device, cluster, command, endpoints, address mode, data in hex.
struct Frame {
    std::string dev;
    uint16_t cluster, group;
    uint8_t cmd, src_ep, dst_ep, addr_mode, cmd_type;
    uint32_t broadcast;
    std::string data;
};

class GroupsScenes : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker));
        set_gw_inited(1);
        kora_devos_set_dp_adapter_cb(cntl_of);
        ASSERT_EQ(0, kora_z3_sce_init());
        ASSERT_EQ(0, kora_z3_sce_cache_timer_init());
        kora_z3_msg_set_handler(HOST_MSG_ZCL_REPORT, answer_slot);
    }
    void SetUp() override
    {
        CoreFixture::SetUp();
        ASSERT_TRUE(host->command("zcl_answer 4 0"));
        ASSERT_TRUE(host->command("zcl_answer 5 0"));
        ASSERT_TRUE(host->command("zcl_silent -"));
        kora_z3_sce_list_clear();
        std::lock_guard<std::mutex> g(g_ans_mu);
        g_answers.clear();
    }
    // The next ZCL frame the host got (empty dev when none came in time).
    Frame frame(int ms = 2000)
    {
        for (std::vector<uint8_t> d = host->recv(ms); !d.empty(); d = host->recv(ms)) {
            uint32_t id = d[0] | d[1] << 8 | d[2] << 16 | (uint32_t)d[3] << 24;
            if (id != HOST_MSG_ZCL_SEND)
                continue;
            z3_zcl_msg r;
            memcpy(&r, d.data() + 4, Z3_ZCL_MSG_WIRE_LEN);
            std::vector<uint8_t> data(d.begin() + 4 + 64, d.begin() + 4 + 64 + r.data_len);
            return {id_of(r.eui64), r.cluster_id, r.group_id, r.cmd_id, r.src_endpoint, r.dst_endpoint,
                    r.addr_mode, r.cmd_type, r.broadcast, zb_hex(data)};
        }
        return {};
    }
    std::vector<Frame> frames(int first_ms = 1000)
    {
        std::vector<Frame> v;
        for (Frame f = frame(first_ms); !f.dev.empty(); f = frame(200))
            v.push_back(f);
        return v;
    }
};

const char *kDev = "00124b00000a0001";

TEST_F(GroupsScenes, CommandPayloads)
{
    const uint16_t g2[2] = {10010, 10011};
    const std::string n125(125, 'n'), n126(126, 'n');
    struct Case {
        const char *name;
        int rc;
        std::function<int()> call;
        std::string data; // frame data when sent
        uint8_t cmd;
    } cases[] = {
        {"add group without a name", 0, [&] { return kora_z3_grp_set(kDev, 0x00, g2, 1, nullptr, 3); }, "1a270100", 0},
        {"add group named", 0, [&] { return kora_z3_grp_set(kDev, 0x00, g2, 1, "ab", 3); }, "1a27026162", 0},
        {"view group", 0, [&] { return kora_z3_grp_set(kDev, 0x01, g2, 1, nullptr, 3); }, "1a27", 1},
        {"membership", 0, [&] { return kora_z3_grp_set(kDev, 0x02, g2, 2, nullptr, 3); }, "021a271b27", 2},
        {"remove group", 0, [&] { return kora_z3_grp_set(kDev, 0x03, g2, 1, nullptr, 3); }, "1a27", 3},
        {"remove all groups", 0, [&] { return kora_z3_grp_set(kDev, 0x04, nullptr, 0, nullptr, 3); }, "", 4},
        {"add if identifying", 0, [&] { return kora_z3_grp_set(kDev, 0x05, g2, 1, "x", 3); }, "1a270178", 5},
        {"a name filling the payload", 0, [&] { return kora_z3_grp_set(kDev, 0x00, g2, 1, n125.c_str(), 3); },
         "1a277d" + zb_hex(std::vector<uint8_t>(n125.begin(), n125.end())), 0},
        {"a name past the payload", -1, [&] { return kora_z3_grp_set(kDev, 0x00, g2, 1, n126.c_str(), 3); }, "", 0},
        {"identifying without a name", -1, [&] { return kora_z3_grp_set(kDev, 0x05, g2, 1, nullptr, 3); }, "", 0},
        {"unknown group command", -4, [&] { return kora_z3_grp_set(kDev, 0x06, g2, 1, nullptr, 3); }, "", 0},
        {"a bad device id", -1, [&] { return kora_z3_grp_set("00124b00000a00zz", 0x00, g2, 1, nullptr, 3); }, "", 0},
        {"add scene", 0, [&] {
             const uint8_t ext[2] = {1, 2};
             return kora_z3_sce_set(kDev, 0x00, 10010, 3, 5, "x", ext, 2, 3);
         }, "1a27030500017801" "02", 0},
        {"add scene without a name", 0, [&] { return kora_z3_sce_set(kDev, 0x40, 10010, 3, 0, nullptr, nullptr, 0, 3); },
         "1a2703000000", 0x40},
        {"remove all scenes", 0, [&] { return kora_z3_sce_set(kDev, 0x03, 10010, 3, 0, nullptr, nullptr, 0, 3); }, "1a27", 3},
        {"store scene", 0, [&] { return kora_z3_sce_set(kDev, 0x04, 10010, 3, 0, nullptr, nullptr, 0, 3); }, "1a2703", 4},
        {"scene name and extension past the payload", -1, [&] {
             return kora_z3_sce_set(kDev, 0x00, 10010, 3, 0, n125.c_str(), (const uint8_t *)"ab", 2, 3);
         }, "", 0},
        {"unknown scene command", -4, [&] { return kora_z3_sce_set(kDev, 0x07, 10010, 3, 0, nullptr, nullptr, 0, 3); }, "", 0},
    };
    ASSERT_TRUE(host->command("zcl_answer 4 -"));
    ASSERT_TRUE(host->command("zcl_answer 5 -"));
    add_dev(kDev, 0x0200, {1}); // frames over 66 bytes go only to known devices
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, c.call()) << c.name;
        Frame f = frame(c.rc == 0 ? 2000 : 100);
        if (c.rc != 0) {
            EXPECT_TRUE(f.dev.empty()) << c.name << ": nothing is sent";
            continue;
        }
        EXPECT_EQ(kDev, f.dev) << c.name;
        EXPECT_EQ(c.data, f.data) << c.name;
        EXPECT_EQ(c.cmd, f.cmd) << c.name;
        EXPECT_EQ(2, f.cmd_type) << c.name;
        EXPECT_EQ(1, f.src_ep) << c.name;
        EXPECT_EQ(3, f.dst_ep) << c.name;
    }
    // The group field of Add and Remove Group, a broadcast without a device, the recall.
    ASSERT_EQ(0, kora_z3_grp_set(kDev, 0x03, g2 + 1, 1, nullptr, 2));
    Frame f = frame();
    EXPECT_EQ(10011, f.group);
    EXPECT_EQ(4, f.cluster);
    ASSERT_EQ(0, kora_z3_grp_set(nullptr, 0x04, nullptr, 0, nullptr, 255));
    f = frame();
    EXPECT_EQ(1u, f.broadcast);
    ASSERT_EQ(0, kora_z3_sce_recall("10010", "3"));
    f = frame();
    EXPECT_EQ("ffffffffffffffff", f.dev);
    EXPECT_EQ(5, f.cluster);
    EXPECT_EQ(5, f.cmd);
    EXPECT_EQ(255, f.dst_ep);
    EXPECT_EQ(2, f.addr_mode);
    EXPECT_EQ("1a2703", f.data);
    EXPECT_EQ(-1, kora_z3_sce_recall("10010", "256"));
    EXPECT_EQ(-1, kora_z3_sce_recall("x", "3"));
}

TEST_F(GroupsScenes, CloudGroupAddAwaitsEachEndpoint)
{
    add_dev("00124b00000b0003", 0x32A, {1, 2, 3});
    add_dev("00124b00000b0004", 0x32A | 1u << 20, {1, 2, 3}); // private-cluster DPs
    EXPECT_EQ(0, kora_z3_dev_grp_add("00124b00000b0003", "10010"));
    std::vector<Frame> fs = frames();
    ASSERT_EQ(3u, fs.size());
    const char *want[3] = {"1a270100", "1b270100", "1c270100"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(want[i], fs[i].data);
        EXPECT_EQ(i + 1, fs[i].dst_ep);
        EXPECT_EQ(0, fs[i].cmd);
    }
    {
        std::lock_guard<std::mutex> g(g_ans_mu);
        EXPECT_EQ(3u, g_answers.size());
    }
    EXPECT_EQ(0, kora_z3_dev_grp_add("00124b00000b0004", "10010"));
    fs = frames();
    ASSERT_EQ(1u, fs.size());
    EXPECT_EQ("1a270100", fs[0].data);
    EXPECT_EQ(1, fs[0].dst_ep);
    // A failing status is the request's result: 0x89 insufficient space gives 1; a duplicate 0x8A
    // counts as success.
    ASSERT_TRUE(host->command("zcl_answer 4 0x89"));
    EXPECT_EQ(1, kora_z3_dev_grp_add("00124b00000b0004", "10020"));
    ASSERT_TRUE(host->command("zcl_answer 4 0x8a"));
    EXPECT_EQ(0, kora_z3_dev_grp_add("00124b00000b0004", "10020"));
    frames();
    // An answer when no wait runs, or from another device, is dropped.
    EXPECT_EQ(-1, kora_z3_grp_sce_answer(Z3_SYN_GRP, "00124b00000b0004", 0));
}

TEST_F(GroupsScenes, SilentDeviceTimesOutOnTheDrivenClock)
{
    add_dev("00124b00000c0001", 0x328, {1});
    ASSERT_TRUE(host->command("zcl_silent 00124b00000c0001"));
    std::atomic<int> rc{1000};
    std::thread t([&rc] { rc = kora_z3_dev_grp_add("00124b00000c0001", "10030"); });
    Frame f = frame();
    EXPECT_EQ("2e270100", f.data);
    EXPECT_EQ(1, kora_z3_grp_sce_waiting(Z3_SYN_GRP));
    advance(Z3_GRP_WAIT_MS - 1);
    EXPECT_EQ(1000, rc.load());
    advance(1);
    EXPECT_TRUE(wait_until([&rc] { return rc.load() != 1000; }, 5000));
    t.join();
    EXPECT_EQ(Z3_WAIT_TIMEOUT, rc.load());
    EXPECT_EQ(0, kora_z3_grp_sce_waiting(Z3_SYN_GRP)); // the flags are cleared
}

TEST_F(GroupsScenes, TwoThreadsEachGetTheirOwnResult)
{
    add_dev("00124b00000d0001", 0x328, {1});
    add_dev("00124b00000d0002", 0x328, {1});
    ASSERT_TRUE(host->command("zcl_silent 00124b00000d0002"));
    std::atomic<int> a{1000}, b{1000};
    std::thread ta([&a] { a = kora_z3_dev_grp_add("00124b00000d0001", "10040"); });
    std::thread tb([&b] { b = kora_z3_dev_grp_add("00124b00000d0002", "10050"); });
    // Whichever goes first, the silent device's wait ends when the clock moves past its time-out.
    for (int i = 0; i < 2; i++) {
        Frame f = frame();
        ASSERT_FALSE(f.dev.empty()) << i;
        if (f.dev == "00124b00000d0002")
            advance(Z3_GRP_WAIT_MS);
    }
    ta.join();
    tb.join();
    EXPECT_EQ(0, a.load());
    EXPECT_EQ(Z3_WAIT_TIMEOUT, b.load());
}

TEST_F(GroupsScenes, SceneGroupAndSceneAddFollowTheCache)
{
    const char *dev = "00124b00000e0001";
    add_dev(dev, 0x32B, {1, 2, 3, 4});
    // No node: -6, nothing sent.
    EXPECT_EQ(-6, kora_z3_dev_sce_grp_add(dev, "23"));
    EXPECT_EQ(-6, gw_adapter_sce_add(dev, "23", "3"));
    EXPECT_TRUE(frames(200).empty());
    // Nine endpoints: the first eight distinct ones are kept.
    const uint8_t eps[10] = {2, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(0, __update_sce_list(dev, 10, eps));
    ASSERT_EQ(0, __update_sce_list(dev, 1, eps + 1));
    uint8_t got[Z3_SCE_EP_MAX];
    uint32_t cnt = 0;
    ASSERT_EQ(0, kora_z3_sce_cache_eps(dev, got, &cnt));
    EXPECT_EQ((std::vector<uint8_t>{2, 3, 4, 5, 6, 7, 8, 9}), std::vector<uint8_t>(got, got + cnt));
    EXPECT_EQ(-2, __update_sce_list(nullptr, 1, eps));
    // Two endpoints recorded: the scene group and the scene go to both; the node lives until the
    // scene add.
    kora_z3_sce_list_clear();
    ASSERT_EQ(0, __update_sce_list(dev, 2, eps + 1));
    EXPECT_EQ(0, kora_z3_dev_sce_grp_add(dev, "23"));
    std::vector<Frame> fs = frames();
    ASSERT_EQ(2u, fs.size());
    EXPECT_EQ("17000100", fs[0].data);
    EXPECT_EQ(2, fs[0].dst_ep);
    EXPECT_EQ(3, fs[1].dst_ep);
    EXPECT_EQ(1u, kora_z3_sce_cache_num());
    EXPECT_EQ(0, gw_adapter_sce_add(dev, "23", "3"));
    fs = frames();
    ASSERT_EQ(2u, fs.size());
    for (const Frame &f : fs) {
        EXPECT_EQ(5, f.cluster);
        EXPECT_EQ(4, f.cmd); // Store Scene
        EXPECT_EQ("170003", f.data);
    }
    EXPECT_EQ(0u, kora_z3_sce_cache_num());
    // The cache is cleared 30 s after its last update.
    ASSERT_EQ(0, __update_sce_list(dev, 1, eps));
    advance(Z3_SCE_CACHE_MS);
    EXPECT_TRUE(wait_until([] { return kora_z3_sce_cache_num() == 0; }, 5000));
    // A scene delete and a scene-group delete go to endpoint 255 and are awaited.
    EXPECT_EQ(0, gw_adapter_sce_del(dev, "23", "3"));
    EXPECT_EQ(0, kora_z3_dev_sce_grp_del(dev, "23"));
    fs = frames();
    ASSERT_EQ(2u, fs.size());
    EXPECT_EQ("170003", fs[0].data);
    EXPECT_EQ(2, fs[0].cmd);
    EXPECT_EQ(255, fs[0].dst_ep);
    EXPECT_EQ("1700", fs[1].data);
    EXPECT_EQ(3, fs[1].cmd);
    EXPECT_EQ(255, fs[1].dst_ep);
}

// The private-cluster DP entry builder's stand-in: dpid, type, length (big-endian), value.
int entry(uint8_t dpid, uint8_t type, const uint8_t *val, uint32_t len, uint8_t *out, uint32_t cap)
{
    if (len + 4 > cap)
        return -1;
    out[0] = dpid;
    out[1] = type;
    out[2] = (uint8_t)(len >> 8);
    out[3] = (uint8_t)len;
    memcpy(out + 4, val, len);
    return (int)len + 4;
}

TEST_F(GroupsScenes, PrivateDeviceSceneCarriesItsStoredDps)
{
    const char *dev = "00124b00000f0001";
    add_dev(dev, 0x0200 | 1u << 20, {1});
    z3_grp_scene_ops ops = {};
    ops.dp_entry_build = entry;
    kora_z3_grp_scene_set_ops(&ops);
    const uint8_t ep1 = 1;
    ASSERT_EQ(0, __update_sce_list(dev, 1, &ep1));
    alignas(recv_obj_dp_cmd) uint8_t ob[sizeof(recv_obj_dp_cmd) + 2 * sizeof(obj_dp_data)] = {};
    recv_obj_dp_cmd *o = (recv_obj_dp_cmd *)ob;
    o->dps_cnt = 2;
    o->dps[0].dpid = 1;
    o->dps[0].type = PROP_BOOL;
    o->dps[0].value.dp_bool = 1;
    o->dps[1].dpid = 2;
    o->dps[1].type = PROP_VALUE;
    o->dps[1].value.dp_value = 300;
    ASSERT_EQ(0, kora_z3_sce_dp_save(dev, 1, o));
    o->dps[0].value.dp_bool = 0; // a later value of the same DP replaces the stored one
    o->dps_cnt = 1;
    ASSERT_EQ(0, kora_z3_sce_dp_save(dev, 1, o));
    EXPECT_EQ(0, gw_adapter_sce_add(dev, "23", "3"));
    std::vector<Frame> fs = frames();
    ASSERT_EQ(1u, fs.size());
    EXPECT_EQ(0, fs[0].cmd); // Add Scene with the DP entries as its extension
    EXPECT_EQ("170003000000" "020100040000012c" "0100000100", fs[0].data);
    // A stored raw DP that does not fit the 128-byte payload: -1, nothing sent.
    ASSERT_EQ(0, __update_sce_list(dev, 1, &ep1));
    alignas(recv_raw_dp_cmd) uint8_t rb[sizeof(recv_raw_dp_cmd) + 130] = {};
    recv_raw_dp_cmd *r = (recv_raw_dp_cmd *)rb;
    r->dpid = 9;
    r->len = 130;
    ASSERT_EQ(0, kora_z3_sce_dp_save(dev, 0, r));
    EXPECT_EQ(-1, gw_adapter_sce_add(dev, "23", "4"));
    EXPECT_TRUE(frames(200).empty());
    // Wrapped (a standard reliable device's endpoint 1), the same data falls back to Store Scene.
    const char *rel = "00124b00000f0002";
    add_dev(rel, 0x0200 | 1u << 21 | 1u << 27 | 1u << 30, {1});
    ASSERT_EQ(0, __update_sce_list(rel, 1, &ep1));
    ASSERT_EQ(0, kora_z3_sce_dp_save(rel, 0, r));
    EXPECT_EQ(0, gw_adapter_sce_add(rel, "23", "5"));
    fs = frames();
    ASSERT_EQ(1u, fs.size());
    EXPECT_EQ(4, fs[0].cmd);
    EXPECT_EQ("170005", fs[0].data);
    // A small raw DP is wrapped as an extension field set of cluster 0xEF00.
    r->len = 2;
    r->data[0] = 0xAB;
    r->data[1] = 0xCD;
    ASSERT_EQ(0, __update_sce_list(rel, 1, &ep1));
    ASSERT_EQ(0, kora_z3_sce_dp_save(rel, 0, r));
    EXPECT_EQ(0, gw_adapter_sce_add(rel, "23", "6"));
    fs = frames();
    ASSERT_EQ(1u, fs.size());
    EXPECT_EQ(0, fs[0].cmd);
    EXPECT_EQ("1700060000" "00" "00ef06" "09000002abcd", fs[0].data);
    kora_z3_grp_scene_set_ops(nullptr);
}

// ---- Scene switches and panels ----

TEST_F(GroupsScenes, ButtonBindDp)
{
    const uint32_t e000 = 1u << 27;
    alignas(recv_raw_dp_cmd) uint8_t rb[sizeof(recv_raw_dp_cmd) + 130] = {};
    recv_raw_dp_cmd *r = (recv_raw_dp_cmd *)rb;
    struct Case {
        const char *name;
        uint32_t uddd2;
        int kind;
        uint8_t dpid;
        uint32_t len;
        int rc;
    } cases[] = {
        {"DP 15", e000, 0, 15, 2, 0},
        {"128 bytes", e000, 0, 15, 128, 0},
        {"129 bytes", e000, 0, 15, 129, -1},
        {"another DP", e000, 0, 16, 2, -4},
        {"an object DP", e000, 1, 15, 2, -4},
        {"no 0xE000 cluster", 0, 0, 15, 2, -4},
    };
    add_dev("00124b0000100001", 0x0200, {1});
    for (const Case &c : cases) {
        r->dpid = c.dpid;
        r->len = c.len;
        for (uint32_t i = 0; i < c.len; i++)
            r->data[i] = (uint8_t)(i + 1);
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        const uint8_t eui[8] = {0x01, 0x00, 0x10, 0x00, 0x00, 0x4b, 0x12, 0x00};
        memcpy(m.eui64, eui, 8);
        m.src_endpoint = 1;
        EXPECT_EQ(c.rc, kora_z3_scene_btn_bind_send(c.uddd2, c.kind, r, &m)) << c.name;
        Frame f = frame(c.rc == 0 ? 2000 : 100);
        if (c.rc != 0) {
            EXPECT_TRUE(f.dev.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(0xE000, f.cluster) << c.name;
        EXPECT_EQ(0xE1, f.cmd) << c.name;
        EXPECT_EQ(2, f.cmd_type) << c.name;
        EXPECT_EQ(1, f.dst_ep) << c.name;
        EXPECT_EQ(zb_hex(std::vector<uint8_t>(r->data, r->data + c.len)), f.data) << c.name;
    }
}

std::vector<std::string> g_btn_reports;

TEST_F(GroupsScenes, ButtonBindAnswerBecomesRawDp15)
{
    const char *sw = "00124b0000100002";
    add_dev(sw, 0x0200, {1});
    kora_iot_get_dev_if(sw)->uddd2 = 1u << 27;
    add_dev("00124b0000100003", 0x0200, {1}); // without the 0xE000 cluster
    z3_dp_report_hooks h = {};
    h.lc_raw_dp_report = [](const char *id, uint8_t dpid, const void *d, int len) {
        g_btn_reports.push_back(std::string(id) + " " + std::to_string(dpid) + " " +
                                zb_hex(std::vector<uint8_t>((const uint8_t *)d, (const uint8_t *)d + len)));
    };
    kora_z3_dp_report_set_hooks(&h);
    // Report Attributes of 0xE000: attribute 0x0001, uint8.
    const uint8_t ok[] = {0x01, 0x00, 0x20, 0x01}, fail[] = {0x01, 0x00, 0x20, 0x02}, other[] = {0x02, 0x00, 0x20, 0x01};
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        const uint8_t *payload;
        std::string report; // empty: not handled (-4)
    } cases[] = {
        {"bound", sw, 0xE000, ok, "00124b0000100002 15 00"},
        {"not bound", sw, 0xE000, fail, "00124b0000100002 15 01"},
        {"no attribute 0x0001", sw, 0xE000, other, ""},
        {"another cluster", sw, 0x0006, ok, ""},
        {"a device without 0xE000", "00124b0000100003", 0xE000, ok, ""},
    };
    for (const Case &c : cases) {
        g_btn_reports.clear();
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        m.cluster_id = c.cluster;
        m.cmd_type = 1;
        m.cmd_id = 0x0A;
        int rc = kora_z3_scene_btn_bind_report(&m, c.dev, 4, c.payload);
        if (c.report.empty()) {
            EXPECT_EQ(-4, rc) << c.name;
            EXPECT_TRUE(g_btn_reports.empty()) << c.name;
        } else {
            EXPECT_NE(-4, rc) << c.name;
            EXPECT_EQ(std::vector<std::string>{c.report}, g_btn_reports) << c.name;
        }
    }
    EXPECT_EQ(-4, kora_z3_scene_btn_bind_report(nullptr, sw, 4, ok));
    kora_z3_dp_report_set_hooks(nullptr);
}

std::vector<std::string> g_composite;
int g_composite_fail_at = -1;

TEST_F(GroupsScenes, CompositeItems)
{
    ENGR_SCE_BIND_S it = {};
    it.btn_id = 2;
    snprintf(it.gid, sizeof it.gid, "10010");
    snprintf(it.sid, sizeof it.sid, "3");
    snprintf(it.rule_name, sizeof it.rule_name, "rule123");
    uint8_t v[Z3_COMPOSITE_VAL_LEN];
    ASSERT_EQ(0, kora_z3_composite_sce_value(&it, v));
    EXPECT_EQ("00000002" "0000271a" "00000003" "72756c6531", zb_hex(std::vector<uint8_t>(v, v + 17)));
    snprintf(it.rule_name, sizeof it.rule_name, "ab");
    ASSERT_EQ(0, kora_z3_composite_sce_value(&it, v));
    EXPECT_EQ("6162000000", zb_hex(std::vector<uint8_t>(v + 12, v + 17))); // zero-padded
    snprintf(it.gid, sizeof it.gid, "g1");
    EXPECT_EQ(-1, kora_z3_composite_sce_value(&it, v));

    // Three items to the switch's codec; a failing second one stops the third.
    add_dev("00124b0000110001", 0x0200, {1});
    z3_sce_switch_ops ops = {};
    ops.composite_dp_send = [](uint32_t, const recv_raw_dp_cmd *c, int kind, z3_zcl_msg *m) {
        g_composite.push_back(std::to_string(c->dpid) + " " + std::to_string(kind) + " " +
                              std::to_string(m->profile_id) + " " + zb_hex(std::vector<uint8_t>(c->data, c->data + 4)));
        return (int)g_composite.size() - 1 == g_composite_fail_at ? -1 : 0;
    };
    kora_z3_sce_switch_set_ops(&ops);
    ENGR_SCE_BIND_S items[3] = {};
    for (int i = 0; i < 3; i++) {
        items[i].btn_id = i + 1;
        snprintf(items[i].gid, sizeof items[i].gid, "10010");
        snprintf(items[i].sid, sizeof items[i].sid, "%d", i);
    }
    EXPECT_EQ(0, kora_z3_composite_sce_send("00124b0000110001", items, 3, 24));
    EXPECT_EQ((std::vector<std::string>{"24 0 260 00000001", "24 0 260 00000002", "24 0 260 00000003"}), g_composite);
    g_composite.clear();
    g_composite_fail_at = 1;
    EXPECT_EQ(-1, kora_z3_composite_sce_send("00124b0000110001", items, 3, 24));
    EXPECT_EQ(2u, g_composite.size());
    EXPECT_EQ(-1, kora_z3_composite_sce_send("00124b00001100ff", items, 3, 24)); // unknown device
    kora_z3_sce_switch_set_ops(nullptr);
    EXPECT_EQ(-1, kora_z3_composite_sce_send("00124b0000110001", items, 3, 24)); // no codec
}

std::string locals(int n, const std::string &extra = "")
{
    std::string s = "{\"nodeId\":\"00124b0000120001\"" + extra + ",\"locals\":[";
    for (int i = 0; i < n; i++)
        s += std::string(i ? "," : "") + "{\"localId\":\"" + std::to_string(1000 + i) + "\",\"order\":" +
             std::to_string(i) + "}";
    return s + "]}";
}

TEST_F(GroupsScenes, GroupRelation)
{
    struct Case {
        const char *name;
        std::string json;
        int rc;
        uint32_t len;
    } cases[] = {
        {"one local", locals(1), 0, 4},
        {"20 locals fit", locals(20), 0, 61},
        {"21 locals do not", locals(21), -2, 0},
        {"no locals", "{}", -8, 0},
        {"empty locals", "{\"locals\":[]}", -8, 0},
        {"a local without order", "{\"locals\":[{\"localId\":\"5\"}]}", -8, 0},
        {"a local id that is no number", "{\"locals\":[{\"localId\":\"x5\",\"order\":1}]}", -8, 0},
        {"a local that is no object", "{\"locals\":[3]}", -8, 0},
    };
    for (const Case &c : cases) {
        cJSON *o = cJSON_Parse(c.json.c_str());
        ASSERT_NE(nullptr, o) << c.name;
        uint8_t buf[Z3_GRP_RELATION_MAX] = {0};
        uint32_t len = 0;
        EXPECT_EQ(c.rc, remote_dimmable_scene_get_group_relation(o, buf, sizeof buf, &len)) << c.name;
        EXPECT_EQ(c.len, len) << c.name;
        cJSON_Delete(o);
    }
    EXPECT_EQ(-2, remote_dimmable_scene_get_group_relation(nullptr, nullptr, 64, nullptr));
    // The cloud's push: only a 16-digit node id sends the relation as Groups command 0xF0.
    struct Push {
        std::string node;
        int rc;
    } pushes[] = {{"\"00124b000012000\"", -8}, {"\"00124b00001200011\"", -8}, {"12", -8},
                  {"\"00124b000012000z\"", -8}, {"\"00124b0000120001\"", 0}};
    for (const Push &p : pushes) {
        std::string j = "{\"nodeId\":" + p.node + ",\"locals\":[{\"localId\":\"10010\",\"order\":2}]}";
        cJSON *o = cJSON_Parse(j.c_str());
        EXPECT_EQ(p.rc, kora_z3_local_group_relation_cb(o)) << p.node;
        cJSON_Delete(o);
        Frame f = frame(p.rc == 0 ? 2000 : 100);
        if (p.rc != 0) {
            EXPECT_TRUE(f.dev.empty()) << p.node;
            continue;
        }
        EXPECT_EQ("00124b0000120001", f.dev);
        EXPECT_EQ(4, f.cluster);
        EXPECT_EQ(0xF0, f.cmd);
        EXPECT_EQ(1, f.dst_ep);
        EXPECT_EQ("011a2702", f.data);
    }
}

TEST_F(GroupsScenes, PanelStopsAtASilentButton)
{
    const char *dev = "00124b0000130001";
    add_dev(dev, 0x0200, {1});
    ASSERT_TRUE(host->command(std::string("zcl_silent ") + dev + " 2"));
    ENGR_SCE_BIND_S items[3] = {};
    for (int i = 0; i < 3; i++) {
        items[i].btn_id = i + 1;
        snprintf(items[i].gid, sizeof items[i].gid, "23");
        snprintf(items[i].sid, sizeof items[i].sid, "%d", i + 1);
        snprintf(items[i].rule_name, sizeof items[i].rule_name, "s%d", i + 1);
    }
    std::atomic<int> rc{1000};
    std::thread t([&] { rc = kora_z3_sce_panel_bind(dev, items, 3); });
    Frame f1 = frame();
    EXPECT_EQ(1, f1.dst_ep);
    EXPECT_EQ("170001000002" "7331", f1.data); // Add Scene, group 23, scene 1, the name "s1"
    Frame f2 = frame();
    EXPECT_EQ(2, f2.dst_ep);
    advance(Z3_PANEL_WAIT_MS);
    EXPECT_TRUE(wait_until([&rc] { return rc.load() != 1000; }, 5000));
    t.join();
    EXPECT_EQ(Z3_WAIT_TIMEOUT, rc.load());
    EXPECT_TRUE(frame(200).dev.empty()); // the third button is not tried
    // A panel of bit 4 carries the button in a 2-byte extension to endpoint 1.
    const char *p4 = "00124b0000130002";
    add_dev(p4, 0x0200 | 1u << 4, {1});
    EXPECT_EQ(0, kora_z3_sce_panel_bind(p4, items + 2, 1));
    Frame f = frame();
    EXPECT_EQ(1, f.dst_ep);
    EXPECT_EQ("170003000002733303" "00", f.data);
    EXPECT_EQ(-1, kora_z3_sce_panel_bind("00124b00001300ff", items, 1));
}

} // namespace
