// Beacon devices: frames (golden vectors of the simulated NCP's independent model), replay
// protection, receive, the join state machine, services and groups, on the driven clock with the
// advertising payloads recorded at the mesh table's beacon send.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../cloud_http/test/http_test_util.h"
#include "bt_test_util.h"
#include "kora_gw_beacon.h"
#include "kora_gw_beacon_priv.h"
#include "kora_gw_beacon_protocol.h"
#include "kora_gw_beacon_rpl.h"
#include "kora_gw_bt_http.h"
#include "gw_async_task.h"
#include "gw_cloud_post.h"
#include "gw_reli_http_report.h"
#include "kora_gw_bt_mesh_ops.h"
#include "gw_cntl.h"
#include "kora_gw_base_event.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_iot_dispatch.h"
#include "kora_ws_db_kv.h"
#include "nw_status_fixture.h"
#include "subdev_local_fixture.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "pal_system.h"
#include "test_fixtures.h"

namespace {

using btt::hexs;

const uint8_t kGw[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const uint8_t *kK1 = (const uint8_t *)"0123456789abcdef";
const uint16_t kNode = 0x1234;

fx::TempRoot *g_root;

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        htt::LogCapture::install();
        htt::Clock::install();
        g_root = new fx::TempRoot(false);
        ASSERT_EQ(0, mkdir(g_root->at("/data").c_str(), 0755));
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, subdev_base_init());
        ASSERT_EQ(0, subdev_hb_ol_init());
        ASSERT_EQ(0, subdev_bind_init());
        ASSERT_EQ(0, gw_async_task_init());
        ASSERT_EQ(0, gw_reli_http_report_init());
    }
    void TearDown() override { delete g_root; }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

struct Adv {
    std::string hex;
    uint8_t count;
    uint8_t steps;
    std::vector<uint8_t> b;
};
std::mutex g_mu;
std::vector<Adv> g_adv;
std::vector<uint32_t> g_sleeps;
// What a device on the air does with a payload it hears (called in the sender's thread).
std::function<void(const Adv &)> g_on_send;

int rec_send(const kora_gw_bt_adv_req *r)
{
    Adv a{hexs(r->data, r->len), r->count, r->intv_steps, std::vector<uint8_t>(r->data, r->data + r->len)};
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_adv.push_back(a);
    }
    if (g_on_send)
        g_on_send(a);
    return 0;
}

// A pause advances the driven clock by its length.
void rec_sleep(uint32_t ms)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_sleeps.push_back(ms);
    }
    htt::Clock::advance(ms);
}

std::vector<Adv> advs()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_adv;
}

void clear_rec()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_adv.clear();
    g_sleeps.clear();
}

uint32_t slept()
{
    std::lock_guard<std::mutex> g(g_mu);
    uint32_t t = 0;
    for (uint32_t s : g_sleeps)
        t += s;
    return t;
}

// The gateway's beacon identity as the store holds it after an activation.
void identity(uint16_t node)
{
    char text[40];
    snprintf(text, sizeof text, "\"%s\"", hexs(kGw, 16).c_str());
    ASSERT_EQ(0, wd_common_write("gw_beaconV2key", (const uint8_t *)text, (uint32_t)strlen(text) + 1));
    uint8_t nb[2] = {(uint8_t)node, (uint8_t)(node >> 8)};
    ASSERT_EQ(0, wd_common_write("gw_beaconNode", nb, 2));
    gw_beacon_info_reset();
    ASSERT_EQ(0, __gw_init_beacon_info());
    uint16_t n = 0;
    ASSERT_EQ(0, gw_beacon_nodeid_get(&n));
    ASSERT_EQ(node, n);
}

class BeaconBase : public testing::Test {
protected:
    void SetUp() override
    {
        kora_gw_bt_mesh_ops o;
        memset(&o, 0, sizeof o);
        o.beacon_send = rec_send;
        kora_gw_bt_mesh_ops_set(&o);
        kora_gw_beacon_sleep_set(rec_sleep);
        kora_gw_beacon_reset();
        wd_common_delete("beacon_rpl_sn");
        identity(kNode);
        clear_rec();
    }
    void TearDown() override
    {
        kora_gw_beacon_reset();
        kora_gw_beacon_sleep_set(nullptr);
        kora_gw_bt_mesh_ops_set(nullptr);
    }
};

// ---- Codecs ----

TEST(BeaconCodec, Crc8AndXxteaMatchTheIndependentModel)
{
    EXPECT_EQ(0xF4, kora_gw_beacon_crc8((const uint8_t *)"123456789", 9)); // CRC-8/SMBUS check
    uint8_t blk[16], key[16];
    for (int i = 0; i < 16; i++)
        blk[i] = (uint8_t)i, key[i] = (uint8_t)(16 + i);
    kora_gw_beacon_xxtea_encrypt(blk, key);
    EXPECT_EQ("F57FC62A919DE98408E49140A63A5BB4", hexs(blk, 16));
    kora_gw_beacon_xxtea_decrypt(blk, key);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(i, blk[i]);
}

class BeaconFrames : public BeaconBase {
protected:
    void SetUp() override
    {
        BeaconBase::SetUp();
        ASSERT_EQ(0, ble_beacon_rpl_init());
    }
};

TEST_F(BeaconFrames, V2BoolToNodeGolden)
{
    const uint8_t dp[3] = {0x01, 0x11, 0x01};
    ASSERT_EQ(0, kora_gw_beacon_v2_send_frame(0x0102, 6, dp, 3, kK1, kGw));
    auto a = advs();
    ASSERT_EQ(1u, a.size());
    // 02 01 06 1B 03 0B, src, dst, sn 100 (a fresh store starts at 100), 06, body CRC 0x33.
    EXPECT_EQ("0201061B03"
              "0B1234010200640633EB04E79232110D1BAA38C3D167947DD0E9",
              a[0].hex);
    EXPECT_EQ(11, a[0].count); // 300 ms / 25 ms - 1
    EXPECT_EQ(1, a[0].steps);
    // The next frame takes the next number.
    ASSERT_EQ(0, kora_gw_beacon_v2_send_frame(0x0102, 6, dp, 3, kK1, kGw));
    EXPECT_EQ("0065", advs()[1].hex.substr(10 + 10, 4));
}

TEST_F(BeaconFrames, V1CommandGolden)
{
    const uint8_t tgt[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const uint8_t dp[4] = {1, 1, 1, 1};
    ASSERT_EQ(0, kora_gw_beacon_v1_send_frame(tgt, 7, dp, 4, kK1, 5));
    auto a = advs();
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ("020106" "0909" + hexs((const uint8_t *)"ESIzRFVm", 8) + "1107" "6EFE6A992E1E509969D10C3A1C1306E9", a[0].hex);
    EXPECT_EQ(11, a[0].count);
    EXPECT_EQ(300u, slept());
    // Decrypted: command 7, address CRC 0xD1, sn 5, the payload, the CRC, more 0.
    uint8_t p[16];
    memcpy(p, a[0].b.data() + 15, 16);
    kora_gw_beacon_xxtea_decrypt(p, kK1);
    EXPECT_EQ("07D1000005010101010000000000B200", hexs(p, 16));
}

TEST_F(BeaconFrames, V2BodyCutAndFrameTypes)
{
    uint8_t pl[17];
    for (int i = 0; i < 17; i++)
        pl[i] = (uint8_t)(0xA0 + i);
    ASSERT_EQ(0, kora_gw_beacon_v2_send_frame(0xFF12, 5, pl, 17, kK1, kGw));
    ASSERT_EQ(0, kora_gw_beacon_v2_send_frame(0xFEFF, 5, pl, 2, kK1, kGw));
    auto a = advs();
    ASSERT_EQ(2u, a.size());
    EXPECT_EQ(0x13, a[0].b[5]); // type 2, flags 3
    EXPECT_EQ(0x0B, a[1].b[5]); // type 1
    uint8_t f[26];
    memcpy(f, a[0].b.data() + 5, 26);
    f[0] &= 0xF8;
    // The frame CRC covers the header with flags 0 and the unmasked ciphertext.
    for (int i = 0; i < 16; i++)
        f[9 + i] ^= kGw[i];
    EXPECT_EQ(f[25], kora_gw_beacon_crc8(f, 25));
    ASSERT_EQ(0, kora_gw_beacon_v2_frame_decrypt(f, kK1));
    EXPECT_EQ(hexs(pl, 16), hexs(f + 9, 16)); // 17 bytes cut to 16
    memcpy(f, a[1].b.data() + 5, 26);
    for (int i = 0; i < 16; i++)
        f[9 + i] ^= kGw[i];
    ASSERT_EQ(0, kora_gw_beacon_v2_frame_decrypt(f, kK1));
    EXPECT_EQ("A0A1000000000000000000000000000000", hexs(f + 8 + 1, 16) + "00");
    EXPECT_EQ(-2, kora_gw_beacon_v2_send_frame(1, 5, nullptr, 1, kK1, kGw));
    EXPECT_EQ(-2, kora_gw_beacon_v2_send_frame(1, 5, pl, 1, nullptr, kGw));
}

TEST_F(BeaconFrames, V2WithoutNodeIdRefused)
{
    wd_common_delete("gw_beaconNode");
    gw_beacon_info_reset();
    ble_beacon_rpl_reset();
    ASSERT_EQ(0, ble_beacon_rpl_init());
    const uint8_t dp[3] = {1, 0x11, 1};
    EXPECT_EQ(-1, kora_gw_beacon_v2_send_frame(1, 6, dp, 3, kK1, kGw));
    EXPECT_TRUE(advs().empty());
}

TEST_F(BeaconFrames, PairMessageLayout)
{
    const uint8_t mac[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    EXPECT_EQ(-2, kora_gw_beacon_pair_msg_send(mac + 2, 0x0042, kK1, kGw, 15));
    ASSERT_EQ(0, kora_gw_beacon_pair_msg_send(mac + 2, 0x0042, kK1, kGw, 16));
    auto a = advs();
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(19, a[0].count); // 25 ms over 500 ms
    const uint8_t *f = a[0].b.data() + 5;
    EXPECT_EQ("90A3A4A5A6000042", hexs(f, 8));
    EXPECT_EQ(kora_gw_beacon_crc8(kGw, 16), f[8]);
    uint8_t k[16];
    memcpy(k, f + 9, 16);
    kora_gw_beacon_xxtea_decrypt(k, kK1);
    EXPECT_EQ(hexs(kGw, 16), hexs(k, 16));
    EXPECT_EQ(kora_gw_beacon_crc8(f, 25), f[25]);
}

// v1 packet split and repeat rules.
TEST_F(BeaconFrames, V1PacketsAndRepeats)
{
    const uint8_t dev[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t grp[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07};
    const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t pl[18];
    for (int i = 0; i < 18; i++)
        pl[i] = (uint8_t)(i + 1);
    struct {
        const uint8_t *tgt;
        uint8_t cmd;
        uint32_t len;
        int packs, count, passes;
        uint32_t delay;
    } rows[] = {
        {dev, 7, 9, 1, 11, 1, 300},  {dev, 7, 10, 2, 0, 12, 25}, {dev, 7, 17, 2, 0, 12, 25},
        {grp, 7, 4, 1, 19, 1, 500},  {dev, 8, 2, 1, 19, 1, 500}, {all, 3, 1, 1, 3, 1, 100},
        {dev, 2, 16, 2, 0, 8, 25},   {dev, 7, 0, 0, 11, 1, 300},
    };
    for (auto &r : rows) {
        beacon_v1_msg m;
        uint8_t ping = 2;
        ASSERT_EQ(0, kora_gw_beacon_v1_build(r.tgt, r.cmd, r.cmd == 3 ? &ping : pl, r.len, kK1, 0x10, &m)) << r.len;
        EXPECT_EQ(r.packs, m.packs) << (int)r.cmd << "/" << r.len;
        EXPECT_EQ(r.count, m.count) << (int)r.cmd << "/" << r.len;
        EXPECT_EQ(r.passes, m.passes) << (int)r.cmd << "/" << r.len;
        EXPECT_EQ(r.delay, m.delay_ms) << (int)r.cmd << "/" << r.len;
        if (r.packs == 2) {
            uint8_t p0[16], p1[16];
            memcpy(p0, m.adv[0] + 15, 16);
            memcpy(p1, m.adv[1] + 15, 16);
            kora_gw_beacon_xxtea_decrypt(p0, kK1);
            kora_gw_beacon_xxtea_decrypt(p1, kK1);
            EXPECT_EQ(1, p0[15]);
            EXPECT_EQ(0, p1[15]);
            EXPECT_EQ(0x10, p0[4]);
            EXPECT_EQ(0x11, p1[4]); // the message's number plus the packet's index
            EXPECT_EQ(hexs(pl, 9), hexs(p0 + 5, 9));
            EXPECT_EQ(kora_gw_beacon_crc8(pl, r.len), p1[13]);
            EXPECT_EQ(kora_gw_beacon_crc8(p1 + 1, 13), p1[14]);
        }
    }
    beacon_v1_msg m;
    EXPECT_EQ(-2, kora_gw_beacon_v1_build(dev, 7, pl, 18, kK1, 0, &m));
    // The key: 8 passes of both packets, 25 ms after each.
    clear_rec();
    ASSERT_EQ(0, kora_gw_beacon_v1_send_frame(dev, 2, kGw, 16, kK1, 0));
    EXPECT_EQ(16u, advs().size());
    EXPECT_EQ(16u * 25, slept());
    clear_rec();
    ASSERT_EQ(0, kora_gw_beacon_v1_send_frame(dev, 7, pl, 0, kK1, 0));
    EXPECT_TRUE(advs().empty());
}

// ---- Replay protection ----

class BeaconRpl : public BeaconBase {};

uint16_t stored_sn()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read("beacon_rpl_sn", &d, &n) != 0 || n != 2) {
        pal_free(d);
        return 0xFFFF;
    }
    uint16_t v = (uint16_t)(d[0] | d[1] << 8);
    pal_free(d);
    return v;
}

TEST_F(BeaconRpl, OwnNumbersNeverRepeatAcrossRestarts)
{
    uint8_t b[2] = {(uint8_t)65500, (uint8_t)(65500 >> 8)};
    ASSERT_EQ(0, wd_common_write("beacon_rpl_sn", b, 2));
    ASSERT_EQ(0, ble_beacon_rpl_init());
    uint16_t node = 0, sn = 0;
    ASSERT_EQ(0, ble_beacon_src_sn_get(&node, &sn, 0));
    EXPECT_EQ(kNode, node);
    EXPECT_EQ(64, sn); // 65600 in 16 bits
    EXPECT_EQ(64, stored_sn());
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(0, ble_beacon_src_sn_get(&node, &sn, 1));
        ASSERT_EQ(64 + i, sn); // the number before the increment
    }
    EXPECT_EQ(164, stored_sn()); // stored after 100 advances
    ble_beacon_rpl_reset();
    ASSERT_EQ(0, ble_beacon_rpl_init());
    ASSERT_EQ(0, ble_beacon_src_sn_get(&node, &sn, 0));
    EXPECT_EQ(264, sn);
    // A re-activated gateway's new node id is taken.
    identity(0x0777);
    ASSERT_EQ(0, ble_beacon_src_sn_get(&node, &sn, 0));
    EXPECT_EQ(0x0777, node);
    ble_beacon_rpl_sn_clear();
    EXPECT_EQ(0xFFFF, stored_sn());
}

TEST_F(BeaconRpl, Decisions)
{
    EXPECT_EQ(0, ble_beacon_rpl_check(1, 1)); // before init
    ASSERT_EQ(0, ble_beacon_rpl_init());
    struct {
        uint16_t last, sn;
        int ok;
    } rows[] = {{100, 100, 0}, {100, 101, 1}, {100, 99, 0}, {60000, 20000, 1}, {60000, 30000, 0},
                {35534, 1, 0},  {35535, 0, 1}, {60000, 60001, 1}};
    uint16_t src = 0x100;
    for (auto &r : rows) {
        src++;
        ASSERT_EQ(1, ble_beacon_rpl_check(src, r.last));
        EXPECT_EQ(r.ok, ble_beacon_rpl_check(src, r.sn)) << r.last << " " << r.sn;
    }
}

TEST_F(BeaconRpl, TheLeastRecentlySeenSourceIsEvicted)
{
    ASSERT_EQ(0, ble_beacon_rpl_init());
    for (uint16_t s = 1; s <= 200; s++)
        ASSERT_EQ(1, ble_beacon_rpl_check(s, 500));
    EXPECT_EQ(0, ble_beacon_rpl_check(200, 500)); // known, equal number
    EXPECT_EQ(1, ble_beacon_rpl_check(0x3000, 1)); // the 201st source evicts source 1
    EXPECT_EQ(1, ble_beacon_rpl_check(1, 3));      // forgotten: accepted whatever its number
    EXPECT_EQ(0, ble_beacon_rpl_check(3, 400));    // still known
}

TEST_F(BeaconRpl, DebugFilterRejectsUnknownNodes)
{
    ASSERT_EQ(0, ble_beacon_rpl_init());
    EXPECT_EQ(0, beacon_debug_mac_filter_set(1, "ffffffffffff"));
    const uint8_t any[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(beacon_debug_mac_filter_match(any));
    EXPECT_EQ(0, ble_beacon_rpl_check(0x4444, 10)); // no beacon device has the node id
    beacon_debug_mac_filter_set(1, "010203040506");
    EXPECT_TRUE(beacon_debug_mac_filter_match(any));
    const uint8_t other[6] = {1, 2, 3, 4, 5, 7};
    EXPECT_FALSE(beacon_debug_mac_filter_match(other));
    beacon_debug_mac_filter_set(0, nullptr);
    EXPECT_FALSE(beacon_debug_mac_filter_match(any));
    EXPECT_EQ(1, ble_beacon_rpl_check(0x4444, 10));
    EXPECT_EQ(-1, ble_beacon_rpl_debug_query(0, "0102"));
    EXPECT_EQ(0, ble_beacon_rpl_debug_query(1, nullptr));
}

// ---- Receive ----

struct Rep {
    std::string id;
    int dpid, type;
    std::string text;
    int64_t value;
};
std::vector<Rep> g_reps;

int obj_rep(const char *id, const obj_dp_data *dp, uint32_t)
{
    std::lock_guard<std::mutex> g(g_mu);
    Rep r{id, dp->dpid, dp->type, dp->type == 2 && dp->value.dp_str ? dp->value.dp_str : "", 0};
    r.value = dp->type == 0 ? dp->value.dp_bool : dp->type == 1 ? dp->value.dp_value : dp->type == 3 ? dp->value.dp_enum
              : dp->type == 4                                                       ? dp->value.dp_bitmap
                                                                                    : 0;
    g_reps.push_back(r);
    return 0;
}

int raw_rep(const char *id, uint8_t dpid, const uint8_t *d, uint32_t len, uint32_t, uint32_t)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reps.push_back(Rep{id, dpid, -1, hexs(d, len), 0});
    return 0;
}

std::vector<Rep> reps()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_reps;
}

// A bound beacon record (sub_tp 2 v1, 3 v2).
bool add_beacon(const char *id, uint8_t sub_tp, const char *key, uint16_t bc_addr = 0, const char *flag = "00",
                const char *srand = "")
{
    static bool ready = fx::subdev_add_local(9, "fx_store_open");
    if (!ready)
        return false;
    subdev_dev_if r;
    memset(&r, 0, sizeof r);
    snprintf(r.id, sizeof r.id, "%s", id);
    r.tp = 1;
    r.sub_tp = sub_tp;
    snprintf(r.sm_dev_key, sizeof r.sm_dev_key, "%s", key);
    snprintf(r.bt_ext.flag, sizeof r.bt_ext.flag, "%s", flag);
    snprintf(r.bt_ext.kind, sizeof r.bt_ext.kind, "%s", "0102");
    snprintf(r.bt_ext.srand, sizeof r.bt_ext.srand, "%s", srand);
    r.bc_addr = bc_addr;
    subdev_node *n = nullptr;
    return subdev_core_create_bind_node(&r, nullptr, &n) == 0;
}

// A device's v2 element: encrypted and masked with the gateway key.
std::vector<uint8_t> v2_elem(uint16_t src, uint16_t dst, uint16_t sn, uint8_t sub, const std::vector<uint8_t> &body,
                             uint8_t type = 1)
{
    uint8_t f[26] = {0};
    f[0] = (uint8_t)(type << 3);
    f[1] = (uint8_t)(src >> 8), f[2] = (uint8_t)src, f[3] = (uint8_t)(dst >> 8), f[4] = (uint8_t)dst;
    f[5] = (uint8_t)(sn >> 8), f[6] = (uint8_t)sn, f[7] = sub;
    memcpy(f + 9, body.data(), body.size() < 16 ? body.size() : 16);
    f[8] = kora_gw_beacon_crc8(f + 9, 16);
    kora_gw_beacon_xxtea_encrypt(f + 9, kGw);
    f[25] = kora_gw_beacon_crc8(f, 25);
    for (int i = 0; i < 16; i++)
        f[9 + i] ^= kGw[i];
    f[0] |= 3;
    std::vector<uint8_t> e = {27, 0x03};
    e.insert(e.end(), f, f + 26);
    return e;
}

// A device's v1 manufacturer element with its block encrypted with its local key.
std::vector<uint8_t> v1_elem(const uint8_t mac[6], uint8_t fc, uint32_t sn1, const std::vector<uint8_t> &params,
                             const uint8_t *key)
{
    uint8_t b[16] = {0};
    b[3] = (uint8_t)sn1;
    memcpy(b + 4, params.data(), params.size() < 10 ? params.size() : 10);
    b[14] = kora_gw_beacon_crc8(b, 14);
    kora_gw_beacon_xxtea_encrypt(b, key);
    std::vector<uint8_t> e = {30, 0xFF, 0x07, 0xD0, fc};
    e.insert(e.end(), mac, mac + 6);
    e.push_back((uint8_t)(sn1 >> 24)), e.push_back((uint8_t)(sn1 >> 16)), e.push_back((uint8_t)(sn1 >> 8));
    e.push_back((uint8_t)sn1);
    e.insert(e.end(), b, b + 16);
    return e;
}

int v2_in(const std::vector<uint8_t> &e) { return kora_gw_beacon_adv_v2_recv(e.data(), (uint8_t)e.size(), -50); }
int v1_in(const std::vector<uint8_t> &e) { return kora_gw_beacon_adv_v1_recv(e.data(), (uint8_t)e.size(), -50); }

const char *kV2Id = "a1b2c3d4e5f6";
const uint8_t kV2Mac[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
const uint16_t kV2Addr = 0x0042;
const char *kV1Id = "112233445566";
const uint8_t kV1Mac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const char *kKey1 = "0123456789abcdef";

class BeaconRx : public BeaconBase {
protected:
    void SetUp() override
    {
        BeaconBase::SetUp();
        kora_gw_bt_adapter_reset();
        set_gw_active_stat(2);
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_reps.clear();
        }
        kora_gw_beacon_report_set(obj_rep, raw_rep);
        ASSERT_TRUE(add_beacon(kV2Id, 3, kKey1, kV2Addr, "00", "DEADBEEF")); // joined by a pair_req()
        ASSERT_TRUE(add_beacon(kV1Id, 2, kKey1));
        ASSERT_EQ(0, kora_beacon_dev_mgmt_start());
        kora_gw_beacon_join_step(); // caches the gateway key
        uint32_t st = 0;
        ASSERT_EQ(0, kora_gw_beacon_dev_stat_get(kV2Id, &st)); // loaded from its record
        EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, st);
        clear_rec();
    }
    void TearDown() override
    {
        kora_gw_beacon_report_set(nullptr, nullptr);
        BeaconBase::TearDown();
    }
};

TEST_F(BeaconRx, ElementLengthsAndDestinations)
{
    std::vector<uint8_t> ok = v2_elem(kV2Addr, kNode, 1, 7, {1, 0x11, 1});
    for (uint8_t len : {27, 29})
        EXPECT_EQ(-2, kora_gw_beacon_adv_v2_recv(ok.data(), len, -50)) << (int)len;
    std::vector<uint8_t> v1 = v1_elem(kV1Mac, 5, 1, {1, 1, 1, 1}, (const uint8_t *)kKey1);
    EXPECT_EQ(-2, kora_gw_beacon_adv_v1_recv(v1.data(), 30, -50));
    EXPECT_EQ(0, v2_in(v2_elem(kV2Addr, 0x8002, 2, 7, {1, 0x11, 1})));
    EXPECT_EQ(-4, v2_in(v2_elem(kV2Addr, 0x4321, 3, 7, {1, 0x11, 1}))); // another gateway's id
    EXPECT_EQ(-6, v2_in(v2_elem(0x0999, kNode, 3, 7, {1, 0x11, 1})));  // not a known node
    std::vector<uint8_t> bad = v2_elem(kV2Addr, kNode, 4, 7, {1, 0x11, 1});
    bad[2 + 8] ^= 1;
    EXPECT_EQ(-19, v2_in(bad));
    kora_gw_beacon_rx_process();
    auto r = reps();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(kV2Id, r[0].id);
    EXPECT_EQ(1, r[0].dpid);
    EXPECT_EQ(0, r[0].type);
    EXPECT_EQ(1, r[0].value);
    // Not activated: nothing is taken.
    set_gw_active_stat(0);
    EXPECT_EQ(-23, v2_in(ok));
}

TEST_F(BeaconRx, V2ReplayAndDataPointForms)
{
    struct {
        std::vector<uint8_t> body;
        int type;
        std::string text;
        int64_t value;
    } rows[] = {
        {{2, 0x32, 'a', 'b'}, 2, "ab", 0},
        {{3, 0x24, 0, 0, 1, 0x2C}, 1, "", 300},
        {{4, 0x41, 2}, 3, "", 2},
        {{5, 0x52, 0x01, 0x02}, 4, "", 0x102},
        {{6, 0x03, 0xAA, 0xBB, 0xCC}, -1, "AABBCC", 0},
    };
    uint16_t sn = 10;
    for (auto &r : rows)
        ASSERT_EQ(0, v2_in(v2_elem(kV2Addr, kNode, sn++, 7, r.body)));
    // Refused forms: a value of length 3, a length nibble of 15, a type code of 6.
    for (auto b : {std::vector<uint8_t>{7, 0x23, 1, 2, 3}, std::vector<uint8_t>{8, 0x3F}, std::vector<uint8_t>{9, 0x61, 1}})
        ASSERT_EQ(0, v2_in(v2_elem(kV2Addr, kNode, sn++, 7, b)));
    ASSERT_EQ(0, v2_in(v2_elem(kV2Addr, kNode, 12, 7, {1, 0x11, 1}))); // an old number: dropped
    kora_gw_beacon_rx_process();
    auto got = reps();
    ASSERT_EQ(5u, got.size());
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(rows[i].type, got[i].type) << i;
        EXPECT_EQ(rows[i].text, got[i].text) << i;
        if (rows[i].type >= 0) {
            EXPECT_EQ(rows[i].value, got[i].value) << i;
        }
    }
}

TEST_F(BeaconRx, V1DuplicatesBlacklistAndCacheOverflow)
{
    auto e = v1_elem(kV1Mac, 5, 7, {1, 1, 1, 1}, (const uint8_t *)kKey1);
    EXPECT_EQ(0, v1_in(e));
    EXPECT_EQ(0, v1_in(e)); // a repeat of the same sn1
    kora_gw_beacon_rx_process();
    EXPECT_EQ(1u, reps().size());
    ASSERT_EQ(1u, advs().size()); // the added device's ping, sent once the cache is released
    EXPECT_EQ(3, advs()[0].count);
    uint32_t st = 0;
    ASSERT_EQ(0, kora_gw_beacon_dev_stat_get(kV1Id, &st)); // added from its record on the first frame
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, st);
    // A lower sn1 is dropped but lowers the stored one.
    EXPECT_EQ(0, v1_in(v1_elem(kV1Mac, 5, 3, {1, 1, 1, 0}, (const uint8_t *)kKey1)));
    EXPECT_EQ(0, v1_in(v1_elem(kV1Mac, 5, 4, {1, 1, 1, 0}, (const uint8_t *)kKey1)));
    kora_gw_beacon_rx_process();
    ASSERT_EQ(2u, reps().size());
    EXPECT_EQ(0, reps()[1].value);
    // A v1 DP longer than 7 bytes is refused.
    EXPECT_EQ(0, v1_in(v1_elem(kV1Mac, 6, 9, {2, 0, 8, 1, 2, 3, 4, 5, 6, 7}, (const uint8_t *)kKey1)));
    kora_gw_beacon_rx_process();
    EXPECT_EQ(2u, reps().size());

    // An unbound device is blacklisted for an hour.
    const uint8_t stranger[6] = {0x99, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, v1_in(v1_elem(stranger, 5, 1, {1, 1, 1, 1}, (const uint8_t *)kKey1)));
    kora_gw_beacon_rx_process();
    EXPECT_EQ(2u, reps().size());
    uint32_t n = kora_gw_beacon_rx_dev_num();
    htt::Clock::advance(3599 * 1000);
    EXPECT_EQ(0, v1_in(v1_elem(stranger, 5, 2, {1, 1, 1, 1}, (const uint8_t *)kKey1))); // restamps only
    htt::Clock::advance(3599 * 1000);
    kora_gw_beacon_rx_process();
    EXPECT_EQ(n, kora_gw_beacon_rx_dev_num());
    htt::Clock::advance(1000);
    kora_gw_beacon_rx_process();
    EXPECT_EQ(n - 1, kora_gw_beacon_rx_dev_num()); // forgotten an hour after its last frame

    // The 121st device clears the whole cache first.
    kora_gw_beacon_rx_reset();
    for (int i = 0; i < 120; i++) {
        uint8_t m[6] = {0x77, 0, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
        ASSERT_EQ(0, v1_in(v1_elem(m, 5, 1, {1, 1, 1, 1}, (const uint8_t *)kKey1)));
    }
    EXPECT_EQ(120u, kora_gw_beacon_rx_dev_num());
    const uint8_t last[6] = {0x78, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, v1_in(v1_elem(last, 5, 1, {1, 1, 1, 1}, (const uint8_t *)kKey1)));
    EXPECT_EQ(1u, kora_gw_beacon_rx_dev_num());
}

// ---- Services ----

TEST_F(BeaconRx, ServicesDataPointsPingsAndFakeOff)
{
    kora_gw_beacon_rx_process();
    // The v1 device from its record (a ping with the clock's number, CHECK_SN), then a join step.
    ASSERT_EQ(0, kora_gw_beacon_add_device(kV1Id, nullptr, 0));
    kora_gw_beacon_join_step();
    uint32_t st = 0;
    ASSERT_EQ(0, kora_gw_beacon_dev_stat_get(kV1Id, &st));
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, st);
    clear_rec();
    // Three bools take about 1.95 s: 300 ms after each packet, then 350 ms.
    const bt_adapter *a1 = nullptr;
    kora_gw_bt_adapter_enable_set(1);
    a1 = kora_gw_bt_adapter_get(BT_TYPE_BEACON);
    ASSERT_NE(nullptr, a1);
    size_t sz = sizeof(recv_obj_dp_cmd) + 3 * sizeof(obj_dp_data);
    recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)calloc(1, sz);
    c->cid = (char *)kV1Id;
    c->dps_cnt = 3;
    for (int i = 0; i < 3; i++)
        c->dps[i].dpid = (uint8_t)(1 + i), c->dps[i].type = 0, c->dps[i].value.dp_bool = 1;
    ASSERT_EQ(0, a1->dp_send(0, c));
    EXPECT_EQ(3u, advs().size());
    EXPECT_EQ(1950u, slept());
    // v2: a five-character string goes as type 0x35.
    clear_rec();
    const bt_adapter *a2 = kora_gw_bt_adapter_get(BT_TYPE_BEACON_V2);
    ASSERT_NE(nullptr, a2);
    c->cid = (char *)kV2Id;
    c->dps_cnt = 1;
    c->dps[0].type = 2;
    c->dps[0].value.dp_str = (char *)"abcde";
    ASSERT_EQ(0, a2->dp_send(0, c));
    ASSERT_EQ(1u, advs().size());
    uint8_t f[26];
    memcpy(f, advs()[0].b.data() + 5, 26);
    for (int i = 0; i < 16; i++)
        f[9 + i] ^= kGw[i];
    ASSERT_EQ(0, kora_gw_beacon_v2_frame_decrypt(f, (const uint8_t *)kKey1));
    EXPECT_EQ("0135616263646500", hexs(f + 9, 8));
    EXPECT_EQ(6, f[7]);
    // Over 14 characters: the first 14 with type 0x3E.
    clear_rec();
    c->dps[0].value.dp_str = (char *)"0123456789abcdefgh";
    ASSERT_EQ(0, a2->dp_send(0, c));
    memcpy(f, advs()[0].b.data() + 5, 26);
    for (int i = 0; i < 16; i++)
        f[9 + i] ^= kGw[i];
    ASSERT_EQ(0, kora_gw_beacon_v2_frame_decrypt(f, (const uint8_t *)kKey1));
    EXPECT_EQ(0x3E, f[10]);
    free(c);
    // A v1 encoding over 17 bytes is refused.
    uint8_t big[18] = {0};
    EXPECT_EQ(-2, kora_gw_beacon_send(kV1Id, 1792, big, 18));

    // A ping never answered goes out three times, about 1 s apart.
    clear_rec();
    ASSERT_EQ(0, kora_gw_beacon_ping(kV2Id, 1));
    ASSERT_EQ(0, kora_gw_beacon_ping(kV2Id, 1)); // one outstanding: dropped
    for (int i = 0; i < 5; i++) {
        htt::Clock::advance(1000);
        kora_gw_beacon_join_step();
    }
    EXPECT_EQ(3u, advs().size());
    // Answered after the third send: "bt.ping.rsp".
    htt::LogCapture::clear();
    EXPECT_EQ(0, kora_gw_beacon_ping_resp(kV2Id));
    EXPECT_FALSE(htt::LogCapture::contains("PING RESP:"));

    // "dev.fake.off" kind 5 without an id reaches every v2 device at 0xFFFF.
    clear_rec();
    gw_fake_off_msg m = {nullptr, 5};
    kora_gw_bt_hb_strategy_set(0);
    gw_event_publish(GW_EVT_DEV_FAKE_OFF, &m);
    ASSERT_EQ(1u, advs().size());
    EXPECT_EQ("13", advs()[0].hex.substr(10, 2));
    EXPECT_EQ("FFFF", advs()[0].hex.substr(10 + 6, 4));
}

// ---- Join ----

std::vector<uint8_t> pair_req(const uint8_t mac[6], uint8_t flags_low = 3)
{
    uint8_t f[26] = {0x88, 0xDE, 0xAD, 0xBE, 0xEF};
    memcpy(f + 5, mac, 6);
    memcpy(f + 11, "pid00001", 8);
    f[19] = 0x12;
    f[20] = 0x00;
    f[21] = 0x01, f[22] = 0x02, f[23] = 0x03, f[24] = 0x04;
    f[25] = kora_gw_beacon_crc8(f, 25);
    f[0] |= flags_low; // the CRC is computed with the two low bits clear
    std::vector<uint8_t> e = {27, 0x03};
    e.insert(e.end(), f, f + 26);
    return e;
}

// The request's frame CRC again after a change (computed with the header's two low bits clear).
void recrc(std::vector<uint8_t> *e)
{
    uint8_t f[26];
    memcpy(f, e->data() + 2, 26);
    f[0] &= 0xFC;
    (*e)[2 + 25] = kora_gw_beacon_crc8(f, 25);
}

uint32_t stat_of(const char *id)
{
    uint32_t st = 0xFF;
    kora_gw_beacon_dev_stat_get(id, &st);
    return st;
}

class BeaconJoin : public BeaconRx {
protected:
    void SetUp() override
    {
        BeaconRx::SetUp();
        fx::set_nw_status(2);
        kora_gw_beacon_join_permit(1, 60);
        clear_rec();
        htt::LogCapture::clear();
    }
};

TEST_F(BeaconJoin, V2RequestPairMessageResultBind)
{
    const uint8_t mac[6] = {0xB0, 0, 0, 0, 0, 1};
    const char *id = "b00000000001";
    ASSERT_EQ(0, v2_in(pair_req(mac)));
    EXPECT_EQ((uint32_t)BEACON_RECV_PAIR_MSG, stat_of(id));
    std::vector<uint8_t> bad = pair_req(mac);
    bad[2 + 25] ^= 1;
    EXPECT_EQ(-19, v2_in(bad));
    EXPECT_TRUE(htt::LogCapture::contains("crc error! calc:"));
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_REQ_DECODE_PAIR_MSG, stat_of(id));
    kora_gw_beacon_lock();
    beacon_dev_node *d = kora_gw_beacon_dev_get(id);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("DEADBEEF", d->auth_key.beacon_srand);
    EXPECT_STREQ("01020304", d->auth_key.encrypted_data);
    EXPECT_STREQ("1.2", d->auth_key.version);
    kora_gw_beacon_unlock();
    kora_gw_beacon_prebind_cb(id, "fedcba9876543210", "0043", "uuid-b1");
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_WAIT_PAIR_UPLOAD, stat_of(id));
    ASSERT_EQ(1u, advs().size());
    EXPECT_EQ("9000000001000043", advs()[0].hex.substr(10, 16)); // type 18 to node 0x0043
    EXPECT_EQ(19, advs()[0].count);
    htt::Clock::advance(2000);
    kora_gw_beacon_join_step();
    EXPECT_EQ(2u, advs().size()); // resent once at 2 s
    EXPECT_EQ((uint32_t)BEACON_WAIT_PAIR_UPLOAD, stat_of(id));
    // The provisioning result (type 19, from the new node).
    ASSERT_EQ(0, v2_in(v2_elem(0x0043, kNode, 1, 0, {0xC1, 0xC2, 0xC3, 0xC4}, 19)));
    EXPECT_EQ((uint32_t)BEACON_DECODE_PAIR_MSG_OK, stat_of(id));
    kora_gw_beacon_lock();
    EXPECT_STREQ("c1c2c3c4", kora_gw_beacon_dev_get(id)->join_info);
    kora_gw_beacon_unlock();
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_REQ_JOIN, stat_of(id));
    EXPECT_EQ(0, kora_gw_beacon_v2_bind_result(id, 0));
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    char key[17] = {0};
    EXPECT_EQ(0, kora_gw_beacon_get_dev_key_by_addr(0x0043, key, sizeof key));
    EXPECT_STREQ("fedcba9876543210", key);
    EXPECT_FALSE(htt::LogCapture::contains("fedcba9876543210")); // no key in the log
}

TEST_F(BeaconJoin, V2WithoutResultGetsTheUnbindControl)
{
    const uint8_t mac[6] = {0xB0, 0, 0, 0, 0, 2};
    const char *id = "b00000000002";
    ASSERT_EQ(0, v2_in(pair_req(mac)));
    kora_gw_beacon_join_step();
    kora_gw_beacon_prebind_cb(id, "fedcba9876543210", "0044", "uuid-b2");
    kora_gw_beacon_join_step();
    htt::Clock::advance(2000);
    kora_gw_beacon_join_step();
    htt::Clock::advance(1000);
    kora_gw_beacon_join_step();
    EXPECT_NE((uint32_t)BEACON_WAIT_PAIR_UPLOAD, stat_of(id));
    auto a = advs();
    ASSERT_EQ(3u, a.size());
    uint8_t f[26];
    memcpy(f, a[2].b.data() + 5, 26);
    EXPECT_EQ(0x0B, f[0]);
    EXPECT_EQ(0x00, f[3]);
    EXPECT_EQ(0x44, f[4]);
    EXPECT_EQ(1, f[7]); // control sub-command
    for (int i = 0; i < 16; i++)
        f[9 + i] ^= kGw[i];
    ASSERT_EQ(0, kora_gw_beacon_v2_frame_decrypt(f, (const uint8_t *)"fedcba9876543210"));
    EXPECT_EQ(2, f[9]);
}

TEST_F(BeaconJoin, AFourthDeviceIsIgnoredWhileThreeJoin)
{
    for (uint8_t i = 1; i <= 4; i++) {
        const uint8_t mac[6] = {0xC0, 0, 0, 0, 0, i};
        ASSERT_EQ(0, v2_in(pair_req(mac)));
    }
    EXPECT_EQ(0xFFu, stat_of("c00000000004"));
    EXPECT_EQ((uint32_t)BEACON_RECV_PAIR_MSG, stat_of("c00000000003"));
    // Without the window nothing is admitted.
    kora_gw_beacon_join_permit(0, 0);
    htt::Clock::advance(5000);
    kora_gw_beacon_join_step();
    const uint8_t late[6] = {0xC0, 0, 0, 0, 0, 9};
    EXPECT_EQ(-23, v2_in(pair_req(late)));
}

// The v1 device's pairing packets (type 1, index in sn1's low byte).
void v1_pair(const uint8_t mac[6])
{
    for (uint32_t i = 0; i < 3; i++) {
        std::vector<uint8_t> e = v1_elem(mac, 1, 0x100 + i, {(uint8_t)i}, (const uint8_t *)kKey1);
        ASSERT_EQ(0, v1_in(e));
    }
}

void v1_answer(const uint8_t mac[6], uint32_t sn1, uint8_t param0)
{
    ASSERT_EQ(0, v1_in(v1_elem(mac, 4, sn1, {param0}, (const uint8_t *)kKey1)));
    kora_gw_beacon_join_step(); // the answer is processed after the entries' pass
    kora_gw_beacon_join_step();
}

TEST_F(BeaconJoin, V1PacketsKeyExchangeAndTimeouts)
{
    const uint8_t mac[6] = {0xD0, 0, 0, 0, 0, 1};
    const char *id = "d00000000001";
    std::vector<uint8_t> e = v1_elem(mac, 1, 3, {0}, (const uint8_t *)kKey1);
    EXPECT_EQ(-2, v1_in(e)); // index 3
    v1_pair(mac);
    EXPECT_EQ((uint32_t)BEACON_RECV_PAIR_MSG, stat_of(id));
    kora_gw_beacon_lock();
    beacon_dev_node *d = kora_gw_beacon_dev_get(id);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(190u, strlen(d->auth_key.encrypted_data));
    EXPECT_EQ(std::string("[\\\"07D001"), std::string(d->auth_key.encrypted_data, 9));
    kora_gw_beacon_unlock();
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_REQ_DECODE_PAIR_MSG, stat_of(id));
    // The cloud's authorisation data arrives.
    kora_gw_beacon_lock();
    d = kora_gw_beacon_dev_get(id);
    snprintf(d->auth_key.beacon_srand, sizeof d->auth_key.beacon_srand, "%s", "0011223344");
    snprintf(d->auth_key.product_id, sizeof d->auth_key.product_id, "%s", "pidv1abc");
    snprintf(d->auth_key.version, sizeof d->auth_key.version, "%s", "1.0");
    kora_gw_beacon_unlock();
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_DECODE_PAIR_MSG_OK, stat_of(id));
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_REQ_JOIN, stat_of(id));
    // Bound: the record's key is the device's key.
    subdev_dev_if *rec = kora_iot_get_dev_if(id);
    ASSERT_NE(nullptr, rec);
    snprintf(rec->sm_dev_key, sizeof rec->sm_dev_key, "%s", kKey1);
    snprintf(rec->bt_ext.flag, sizeof rec->bt_ext.flag, "%s", "00");
    EXPECT_EQ(0, kora_gw_beacon_v1_bind_result(id, 0));
    EXPECT_EQ((uint32_t)BEACON_JOIN, stat_of(id));
    clear_rec();
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_SEND_BEACON_KEY, stat_of(id));
    EXPECT_EQ(16u, advs().size()); // the key: two packets, 8 passes
    // No answer: the key once more about 3 s later, then JOIN_FAIL.
    htt::Clock::advance(3000);
    kora_gw_beacon_join_step();
    kora_gw_beacon_join_step();
    EXPECT_EQ(32u, advs().size());
    htt::LogCapture::clear();
    htt::Clock::advance(3000);
    kora_gw_beacon_join_step();
    uint32_t st = stat_of(id);
    EXPECT_TRUE(st == BEACON_JOIN_FAIL || st == 0xFFu) << st; // failed (and purged once the window closes)
    EXPECT_TRUE(htt::LogCapture::contains("BEACON_KEY_RESP timeout, retry:1"));
}

// The cloud's authorisation data, the bind and its notification after the pairing packets: the
// key goes.
void v1_paired_to_key_sent(const char *id)
{
    kora_gw_beacon_join_step();
    kora_gw_beacon_lock();
    snprintf(kora_gw_beacon_dev_get(id)->auth_key.beacon_srand, 21, "%s", "0011223344");
    snprintf(kora_gw_beacon_dev_get(id)->auth_key.product_id, 17, "%s", "pidv1abc");
    snprintf(kora_gw_beacon_dev_get(id)->auth_key.version, 11, "%s", "1.0");
    kora_gw_beacon_unlock();
    kora_gw_beacon_join_step();
    kora_gw_beacon_join_step();
    subdev_dev_if *rec = kora_iot_get_dev_if(id);
    ASSERT_NE(nullptr, rec);
    snprintf(rec->sm_dev_key, sizeof rec->sm_dev_key, "%s", kKey1);
    EXPECT_EQ(0, kora_gw_beacon_v1_bind_result(id, 0));
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_SEND_BEACON_KEY, stat_of(id));
}

// Pairing packets, the cloud's authorisation data, the bind and its notification: the key goes.
void v1_to_key_sent(const uint8_t mac[6], const char *id)
{
    v1_pair(mac);
    v1_paired_to_key_sent(id);
}

// A joined device's new pairing after its packets: the cloud's authorisation data, then the key
// exchange before any bind; answered (from sn1), it is bound, and confirmed on the notification.
void v1_repaired(const uint8_t mac[6], const char *id, uint32_t sn1)
{
    kora_gw_beacon_join_step();
    kora_gw_beacon_lock();
    snprintf(kora_gw_beacon_dev_get(id)->auth_key.beacon_srand, 21, "%s", "0A0B0C0D");
    snprintf(kora_gw_beacon_dev_get(id)->auth_key.product_id, 17, "%s", "pidv1abc");
    snprintf(kora_gw_beacon_dev_get(id)->auth_key.version, 11, "%s", "1.0");
    kora_gw_beacon_unlock();
    htt::LogCapture::clear();
    for (int i = 0; i < 3; i++) // decoded, the key exchange, the key sent
        kora_gw_beacon_join_step();
    ASSERT_EQ((uint32_t)BEACON_SEND_BEACON_KEY, stat_of(id));
    v1_answer(mac, sn1, 3);
    v1_answer(mac, sn1 + 1, 1);
    ASSERT_EQ((uint32_t)BEACON_REQ_JOIN, stat_of(id));
    EXPECT_TRUE(htt::LogCapture::contains("so rebind")); // bound only now
    subdev_dev_if *rec = kora_iot_get_dev_if(id);
    ASSERT_NE(nullptr, rec);
    snprintf(rec->sm_dev_key, sizeof rec->sm_dev_key, "%s", kKey1);
    EXPECT_EQ(0, kora_gw_beacon_v1_bind_result(id, 0));
    EXPECT_EQ((uint32_t)BEACON_JOIN_NOTIFY_RESP, stat_of(id));
    kora_gw_beacon_join_step();
    ASSERT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    EXPECT_FALSE(htt::LogCapture::contains("joined entry kept"));
}

TEST_F(BeaconJoin, V1AnswersToJoinSuccess)
{
    const uint8_t mac[6] = {0xD0, 0, 0, 0, 0, 2};
    const char *id = "d00000000002";
    v1_to_key_sent(mac, id);
    v1_answer(mac, 0x200, 3); // beacon key response, then the join notify goes
    EXPECT_EQ((uint32_t)BEACON_JOIN_NOTIFY, stat_of(id));
    v1_answer(mac, 0x201, 1); // join notify response, then the confirm
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    // Closing the window keeps a joined device.
    kora_gw_beacon_join_permit(0, 0);
    htt::Clock::advance(6000);
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
}

// The three packets of one pairing of a v1 device: sn1 from base (its low byte the index), the
// blocks alike for one pairing random whatever the base (v1_pair's pairing is random 0 at 0x100).
std::vector<std::vector<uint8_t>> v1_pairing(const uint8_t mac[6], uint32_t base, uint8_t rnd)
{
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t i = 0; i < 3; i++)
        out.push_back(v1_elem(mac, 1, base + i, {(uint8_t)i, rnd}, (const uint8_t *)kKey1));
    return out;
}

// A joined v1 device's pairing sent again (three times, as a user repeats an unheard request) and
// an earlier packet replayed as it was leave it joined: no entry removed, nothing sent, no cloud
// call. A pairing it never sent (a reset device's new random) pairs it anew once its three packets
// are there, and once joined again copies of both pairings leave it joined.
TEST_F(BeaconJoin, V1CopiesOfAJoinedDevicesPairingKeepItPaired)
{
    const uint8_t mac[6] = {0xD0, 0, 0, 0, 0, 4};
    const char *id = "d00000000004";
    auto joined = [&](uint32_t sn) {
        v1_answer(mac, sn, 3);
        v1_answer(mac, sn + 1, 1);
        ASSERT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    };
    auto kept = [&](const std::vector<std::vector<uint8_t>> &packets, const char *what) {
        clear_rec();
        htt::LogCapture::clear();
        for (const std::vector<uint8_t> &e : packets) {
            ASSERT_EQ(0, v1_in(e)) << what;
            kora_gw_beacon_join_step();
            EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id)) << what;
        }
        EXPECT_TRUE(advs().empty()) << what;
        EXPECT_FALSE(htt::LogCapture::contains("del dev_num")) << what;
        char key[17] = {0};
        EXPECT_EQ(0, kora_gw_beacon_get_dev_key(id, key, sizeof key)) << what;
        EXPECT_STREQ(kKey1, key) << what;
    };
    v1_to_key_sent(mac, id);
    ASSERT_NO_FATAL_FAILURE(joined(0x200));
    for (uint32_t base : {0x300u, 0x400u, 0x500u})
        ASSERT_NO_FATAL_FAILURE(kept(v1_pairing(mac, base, 0), "the pairing again"));
    ASSERT_NO_FATAL_FAILURE(kept({v1_pairing(mac, 0x100, 0)[2]}, "a replayed packet"));

    // A new random: the device stays joined while its packets come, pairs anew with the third and
    // joins again.
    htt::LogCapture::clear();
    std::vector<std::vector<uint8_t>> fresh = v1_pairing(mac, 0x600, 9);
    ASSERT_EQ(0, v1_in(fresh[0]));
    ASSERT_EQ(0, v1_in(fresh[1]));
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    EXPECT_FALSE(htt::LogCapture::contains("joined device pairs anew"));
    ASSERT_EQ(0, v1_in(fresh[2]));
    EXPECT_TRUE(htt::LogCapture::contains("joined device pairs anew"));
    EXPECT_EQ((uint32_t)BEACON_RECV_PAIR_MSG, stat_of(id));
    ASSERT_NO_FATAL_FAILURE(v1_repaired(mac, id, 0x700));
    ASSERT_NO_FATAL_FAILURE(kept(v1_pairing(mac, 0x800, 9), "the new pairing again"));
    ASSERT_NO_FATAL_FAILURE(kept(v1_pairing(mac, 0x100, 0), "the pairing before it"));
}

TEST_F(BeaconJoin, ThePurgeUnbindsAHalfJoinedV1Device)
{
    const uint8_t mac[6] = {0xD0, 0, 0, 0, 0, 3};
    const char *id = "d00000000003";
    v1_to_key_sent(mac, id);
    htt::LogCapture::clear();
    kora_gw_beacon_join_permit(0, 0);
    htt::Clock::advance(5000);
    kora_gw_beacon_join_step();
    EXPECT_EQ(0xFFu, stat_of(id));
    EXPECT_TRUE(htt::LogCapture::contains("join fail del it"));
    EXPECT_TRUE(htt::LogCapture::contains("gw_beacon_dev_unbind_async id:d00000000003"));
}

// ---- Groups ----

// The v2 device's decrypted control payload of a heard frame, or empty.
std::vector<uint8_t> v2_heard(const Adv &a)
{
    uint8_t f[26];
    memcpy(f, a.b.data() + 5, 26);
    for (int i = 0; i < 16; i++)
        f[9 + i] ^= kGw[i];
    if (kora_gw_beacon_v2_frame_decrypt(f, (const uint8_t *)kKey1) != 0 || f[7] != 1)
        return {};
    return std::vector<uint8_t>(f + 9, f + 25);
}

std::string g_cloud_groups; // "localIds" of the relation answer
int group_cloud(const gw_cloud_req *req, cJSON **result)
{
    if (strcmp(req->api, "kora.device.sub.local.group.relation.get") != 0)
        return -1;
    if (result)
        *result = cJSON_Parse(("{\"localIds\":" + g_cloud_groups + "}").c_str());
    return 0;
}

class BeaconGroup : public BeaconRx {
protected:
    std::vector<std::vector<uint8_t>> heard;
    void TearDown() override
    {
        g_on_send = nullptr;
        gw_cloud_set_sender(nullptr);
        BeaconRx::TearDown();
    }
    // The device answers each membership command with list(command).
    void device(std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> list)
    {
        g_on_send = [this, list](const Adv &a) {
            std::vector<uint8_t> p = v2_heard(a);
            if (p.empty())
                return;
            heard.push_back(p);
            std::vector<uint8_t> l = list(p);
            if (l.empty())
                return;
            l.resize(15);
            kora_gw_beacon_rx_lock();
            kora_gw_beacon_group_answer(1, kV2Id, 163, l.data(), 15);
            kora_gw_beacon_rx_unlock();
        };
    }
};

TEST_F(BeaconGroup, AddRemoveAndTheirAnswers)
{
    EXPECT_EQ(3, beacon_group_sync_mgr(0, 1, kV2Id, 0xFF));
    EXPECT_EQ(3, beacon_group_sync_mgr(0, 1, nullptr, 1));
    device([](const std::vector<uint8_t> &p) { return std::vector<uint8_t>{3, p[1], 9}; });
    EXPECT_EQ(0, beacon_group_sync_mgr(0, 1, kV2Id, 0x21));
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ(0xA1, heard[0][0]);
    EXPECT_EQ(0x21, heard[0][1]);
    EXPECT_EQ(3, kora_gw_beacon_v2_group_action(1, kV2Id, "FF21")); // still listed after a remove
    device([](const std::vector<uint8_t> &) { return std::vector<uint8_t>{3, 4, 5}; });
    EXPECT_EQ(5, beacon_group_sync_mgr(0, 1, kV2Id, 0x21)); // not full, not listed
    EXPECT_EQ(0, beacon_group_sync_mgr(1, 1, kV2Id, 0x21));
    EXPECT_EQ(-2, kora_gw_beacon_v2_group_action(0, kV2Id, nullptr));
}

TEST_F(BeaconGroup, AFullListIsRepairedAgainstTheCloud)
{
    // Eight other groups; the cloud knows six of them: 0x11 and 0x12 are stale.
    g_cloud_groups = "[\"0013\",\"0014\",\"0015\",\"0016\",\"0017\",\"0018\"]";
    gw_cloud_set_sender(group_cloud);
    std::vector<uint8_t> list = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    device([&list](const std::vector<uint8_t> &p) {
        if (p[0] == 0xA2) {
            list.erase(std::remove(list.begin(), list.end(), p[1]), list.end());
            return std::vector<uint8_t>{}; // removals are not answered
        }
        if (list.size() < 8)
            list.push_back(p[1]);
        return list;
    });
    EXPECT_EQ(0, beacon_group_sync_mgr(0, 1, kV2Id, 0x30));
    ASSERT_EQ(4u, heard.size()); // add, two removals, add
    EXPECT_EQ(0xA2, heard[1][0]);
    EXPECT_EQ(0x11, heard[1][1]);
    EXPECT_EQ(0x12, heard[2][1]);
    EXPECT_EQ(0xA1, heard[3][0]);
    // Every listed group known to the cloud: nothing to remove, 1.
    g_cloud_groups = "[\"0011\",\"0012\",\"0013\",\"0014\",\"0015\",\"0016\",\"0017\",\"0018\"]";
    list = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    device([&list](const std::vector<uint8_t> &) { return list; });
    EXPECT_EQ(1, beacon_group_sync_mgr(0, 1, kV2Id, 0x30));
}

TEST_F(BeaconGroup, NoAnswerFiveCommandsAbout15s)
{
    device([](const std::vector<uint8_t> &) { return std::vector<uint8_t>{}; });
    uint64_t t0 = uni_time_get_uptime_ms();
    EXPECT_EQ(2, beacon_group_sync_mgr(0, 1, kV2Id, 0x21));
    uint64_t t = uni_time_get_uptime_ms() - t0;
    EXPECT_EQ(5u, heard.size());
    EXPECT_GE(t, 14000u);
    EXPECT_LE(t, 16500u);
}

// ---- Cloud calls ----

struct Call {
    std::string api, ver, body;
};
std::vector<Call> g_calls;
std::map<std::string, std::string> g_answers; // API -> "result" JSON; absent: the call fails with -1
std::map<std::string, int> g_codes;           // API -> error code instead of an answer
int rec_cloud(const gw_cloud_req *req, cJSON **result)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_calls.push_back({req->api, req->ver ? req->ver : "", req->body ? req->body : ""});
    }
    auto c = g_codes.find(req->api);
    if (c != g_codes.end())
        return c->second;
    auto a = g_answers.find(req->api);
    if (a == g_answers.end())
        return -1;
    if (result)
        *result = cJSON_Parse(a->second.c_str());
    return 0;
}

std::vector<Call> calls()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_calls;
}

// Moves the driven clock until f holds (the report queue's passes fall due).
template <typename F> bool step_until(F f, int steps = 2000)
{
    for (int i = 0; i < steps; i++) {
        if (f())
            return true;
        htt::Clock::advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

class BeaconCloud : public BeaconJoin {
protected:
    void SetUp() override
    {
        BeaconJoin::SetUp();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_calls.clear();
        }
        g_answers.clear();
        g_codes.clear();
        gw_cloud_set_sender(rec_cloud);
    }
    void TearDown() override
    {
        step_until([] { return gw_reli_http_report_count() == 0; });
        gw_cloud_set_sender(nullptr);
        BeaconJoin::TearDown();
    }
};

TEST_F(BeaconCloud, PrebindBodyEscapedAndItsAnswer)
{
    g_answers["kora.device.blu.preactive"] = "{\"localKey\":\"fedcba9876543210\",\"beaconNodeId\":\"0051\",\"uuid\":\"u1\"}";
    const uint8_t mac[6] = {0xE0, 0, 0, 0, 0, 1};
    const char *id = "e00000000001";
    ASSERT_EQ(0, v2_in(pair_req(mac)));
    kora_gw_beacon_join_step();
    ASSERT_TRUE(step_until([] { return !calls().empty(); }));
    EXPECT_EQ("{\"mac\":\"e00000000001\",\"pid\":\"pid00001\",\"type\":1,\"protocolOpt\":\"{\\\"sv\\\":\\\"1.2\\\","
              "\\\"flag\\\":\\\"00\\\",\\\"srand\\\":\\\"DEADBEEF\\\",\\\"srandEncrypted\\\":\\\"01020304\\\","
              "\\\"beaconVer\\\":\\\"2\\\"}\"}",
              calls()[0].body);
    ASSERT_TRUE(step_until([&] {
        char k[17] = {0};
        return kora_gw_beacon_get_dev_key(id, k, sizeof k) == 0;
    }));
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_WAIT_PAIR_UPLOAD, stat_of(id));
    uint16_t addr = 0;
    ASSERT_EQ(0, kora_gw_beacon_get_addr_by_mac(mac, &addr));
    EXPECT_EQ(0x51, addr);
    // A product id from the air that is not printable ASCII is refused before an entry is made.
    const uint8_t mac2[6] = {0xE0, 0, 0, 0, 0, 2};
    std::vector<uint8_t> e = pair_req(mac2);
    e[2 + 11] = '"';
    recrc(&e);
    EXPECT_EQ(-2, v2_in(e));
    EXPECT_EQ(0xFFu, stat_of("e00000000002"));
}

// A request with another random (and its encrypted random), as a device draws it for each pairing.
std::vector<uint8_t> pair_req_rand(const uint8_t mac[6], uint32_t rnd)
{
    std::vector<uint8_t> e = pair_req(mac);
    for (int i = 0; i < 4; i++)
        e[2 + 1 + i] = (uint8_t)(rnd >> (24 - 8 * i)), e[2 + 21 + i] = (uint8_t)(rnd >> (8 * i));
    recrc(&e);
    return e;
}

size_t calls_of(const std::string &api)
{
    size_t n = 0;
    for (const Call &c : calls())
        n += c.api == api;
    return n;
}

// The pair messages (type 18) advertised since the last clear, by node address.
int pair_msgs_to(uint16_t node)
{
    int n = 0;
    for (const Adv &a : advs())
        n += a.b.size() == 31 && a.b[5] == 0x90 && (a.b[11] << 8 | a.b[12]) == node;
    return n;
}

// Whether a unicast frame (type 1) to a node with the sub-command and first body byte, under the
// key, is among the advertised ones (sub-command 1 with 02: the unbind control).
bool unicast_sent(uint16_t node, const char *key, uint8_t sub, uint8_t body0)
{
    for (const Adv &a : advs()) {
        if (a.b.size() != 31 || a.b[5] != 0x0B || (a.b[8] << 8 | a.b[9]) != node || a.b[12] != sub)
            continue;
        uint8_t f[26];
        memcpy(f, a.b.data() + 5, 26);
        for (int i = 0; i < 16; i++)
            f[9 + i] ^= kGw[i];
        if (kora_gw_beacon_v2_frame_decrypt(f, (const uint8_t *)key) == 0 && f[9] == body0)
            return true;
    }
    return false;
}

std::string srand_of(const char *id)
{
    kora_gw_beacon_lock();
    beacon_dev_node *d = kora_gw_beacon_dev_get(id);
    std::string s = d ? d->auth_key.beacon_srand : "";
    kora_gw_beacon_unlock();
    return s;
}

class BeaconRepair : public BeaconCloud {
protected:
    const uint8_t mac[6] = {0xE2, 0, 0, 0, 0, 1};
    const char *id = "e20000000001";
    static constexpr uint16_t kNode2 = 0x0061;
    void SetUp() override
    {
        BeaconCloud::SetUp();
        g_answers["kora.device.blu.preactive"] =
            "{\"localKey\":\"fedcba9876543210\",\"beaconNodeId\":\"0061\",\"uuid\":\"u2\"}";
    }
    // A request in the open window (its pairing activity keeps the window open).
    int request(const std::vector<uint8_t> &e)
    {
        kora_gw_beacon_join_permit(1, 60);
        return v2_in(e);
    }
    // The device takes the pair message and answers with its provisioning result (answer false:
    // it stays silent), then the bind and its notification.
    void pairs(const std::vector<uint8_t> &e, bool answer = true)
    {
        ASSERT_EQ(0, request(e));
        kora_gw_beacon_join_step();
        ASSERT_TRUE(step_until([&] {
            kora_gw_beacon_join_step();
            return stat_of(id) == BEACON_WAIT_PAIR_UPLOAD;
        }));
        if (!answer)
            return;
        ASSERT_EQ(0, v2_in(v2_elem(kNode2, kNode, 1, 0, {0xC1, 0xC2, 0xC3, 0xC4}, 19)));
        kora_gw_beacon_join_step();
        ASSERT_EQ((uint32_t)BEACON_REQ_JOIN, stat_of(id));
        ASSERT_EQ(0, kora_gw_beacon_v2_bind_result(id, 0));
        ASSERT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    }
    // Copies of a request that the device joined with: answered with the pair message once per
    // 2 s, the entry untouched, no cloud call.
    void answered_as_paired(const std::vector<uint8_t> &e)
    {
        size_t before = calls().size();
        clear_rec();
        htt::Clock::advance(2000); // after any earlier answer
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(0, request(e));
            kora_gw_beacon_join_step();
        }
        EXPECT_EQ(1, pair_msgs_to(kNode2));
        htt::Clock::advance(2000);
        ASSERT_EQ(0, request(e));
        kora_gw_beacon_join_step();
        EXPECT_EQ(2, pair_msgs_to(kNode2));
        EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
        EXPECT_EQ(before, calls().size());
        char key[17] = {0};
        EXPECT_EQ(0, kora_gw_beacon_get_dev_key_by_addr(kNode2, key, sizeof key));
    }
};

// A joined device's request again, from the device or a recording: it stays paired and is answered
// with its pair message. Reset, it pairs anew with a new random; afterwards its requests from
// before the reset are copies too.
TEST_F(BeaconRepair, CopiesOfAJoinedDevicesRequestsKeepItPaired)
{
    const std::vector<uint8_t> first = pair_req_rand(mac, 0x11111111), second = pair_req_rand(mac, 0x22222222);
    ASSERT_NO_FATAL_FAILURE(pairs(first));
    EXPECT_EQ(1u, calls_of("kora.device.blu.preactive"));
    ASSERT_NO_FATAL_FAILURE(answered_as_paired(first));
    // Its header's two low bits are not covered by the CRC: the same request.
    std::vector<uint8_t> low = first;
    low[2] ^= 3;
    ASSERT_NO_FATAL_FAILURE(answered_as_paired(low));

    // Reset: a new random; the joined entry serves until the new pairing is through.
    ASSERT_NO_FATAL_FAILURE(pairs(second));
    EXPECT_EQ(2u, calls_of("kora.device.blu.preactive"));
    EXPECT_EQ("22222222", srand_of(id));
    ASSERT_NO_FATAL_FAILURE(answered_as_paired(second));
    ASSERT_NO_FATAL_FAILURE(answered_as_paired(first)); // older than its join
    EXPECT_EQ(2u, kora_gw_beacon_dev_num()); // beside the bound record of kV2Id
}

// A request with a random the device never sent (a forgery the cloud refuses), or a genuine old one
// of a device that stays paired and never answers the pair message: the new pairing fails and the
// joined entry comes back, without the unbind control that would make the device forget.
TEST_F(BeaconRepair, AFailedNewPairingLeavesTheJoinedDevicePaired)
{
    ASSERT_NO_FATAL_FAILURE(pairs(pair_req_rand(mac, 0x11111111)));
    // Refused by the cloud: both prebind tries fail.
    g_codes["kora.device.blu.preactive"] = -1;
    ASSERT_EQ(0, request(pair_req_rand(mac, 0x33333333)));
    EXPECT_EQ((uint32_t)BEACON_RECV_PAIR_MSG, stat_of(id));
    // Meanwhile a command still reaches the device under the key it is paired with.
    clear_rec();
    const uint8_t dp[3] = {1, 0x11, 1};
    ASSERT_EQ(0, kora_gw_beacon_v2_send(id, 6, dp, 3));
    EXPECT_TRUE(unicast_sent(kNode2, "fedcba9876543210", 6, 1));
    kora_gw_beacon_join_step();
    ASSERT_TRUE(step_until([&] { return stat_of(id) == BEACON_JOIN_SUCCESS; }));
    EXPECT_EQ("11111111", srand_of(id));
    EXPECT_TRUE(htt::LogCapture::contains("joined entry kept"));
    // Accepted by the cloud, the device silent: the pair message twice, then the joined entry back.
    g_codes.clear();
    clear_rec();
    ASSERT_NO_FATAL_FAILURE(pairs(pair_req_rand(mac, 0x44444444), false));
    for (int i = 0; i < 4 && stat_of(id) != BEACON_JOIN_SUCCESS; i++) {
        htt::Clock::advance(1000);
        kora_gw_beacon_join_step();
    }
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    EXPECT_EQ(2, pair_msgs_to(kNode2));
    EXPECT_FALSE(unicast_sent(kNode2, "fedcba9876543210", 1, 2));
    EXPECT_EQ("11111111", srand_of(id));
    char key[17] = {0};
    EXPECT_EQ(0, kora_gw_beacon_get_dev_key_by_addr(kNode2, key, sizeof key));
    EXPECT_STREQ("fedcba9876543210", key);
    // A failed bind of the new pairing also gives the joined entry back.
    ASSERT_NO_FATAL_FAILURE(pairs(pair_req_rand(mac, 0x55555555), false));
    ASSERT_EQ(0, v2_in(v2_elem(kNode2, kNode, 2, 0, {0xC1, 0xC2, 0xC3, 0xC4}, 19)));
    kora_gw_beacon_join_step();
    ASSERT_EQ(0, kora_gw_beacon_v2_bind_result(id, -1));
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    EXPECT_EQ("11111111", srand_of(id));
}

// Cut and bit-flipped copies of the request of a joined device (restored from its record) and of
// one that is pairing: each is dropped by the frame checks, or is the request itself (the two
// header bits the CRC leaves out); no entry is made, no cloud call, the pairing goes through once.
TEST_F(BeaconRepair, CorruptCopiesOfARequestAreDroppedBeforeTheCloud)
{
    const std::vector<uint8_t> joined = pair_req(kV2Mac), pairing = pair_req_rand(mac, 0x11111111);
    ASSERT_EQ(0, request(pairing));
    kora_gw_beacon_join_step();
    for (const std::vector<uint8_t> &req : {joined, pairing}) {
        std::vector<std::vector<uint8_t>> bad;
        for (size_t n : {req.size() - 1, req.size() + 1}) { // cut, or one byte more
            std::vector<uint8_t> e = req;
            e.resize(n, 0);
            e[0] = (uint8_t)(n - 1);
            bad.push_back(e);
        }
        for (size_t byte = 0; byte < 26; byte++)
            for (int bit = 0; bit < 8; bit++) {
                if (byte == 0 && bit < 2)
                    continue;
                std::vector<uint8_t> e = req;
                e[2 + byte] ^= (uint8_t)(1 << bit);
                bad.push_back(e);
            }
        std::vector<uint8_t> e = req; // a control character in the product id, the CRC made good
        e[2 + 14] = 0x07;
        recrc(&e);
        bad.push_back(e);
        for (size_t i = 0; i < bad.size(); i++) {
            kora_gw_beacon_join_permit(1, 60);
            EXPECT_NE(0, v2_in(bad[i])) << i;
        }
    }
    EXPECT_EQ(2u, kora_gw_beacon_dev_num());
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(kV2Id));
    EXPECT_EQ("DEADBEEF", srand_of(kV2Id));
    ASSERT_TRUE(step_until([&] { return stat_of(id) == BEACON_REQ_DECODE_PAIR_MSG && srand_of(id) == "11111111" &&
                                        calls_of("kora.device.blu.preactive") == 1; }));
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_WAIT_PAIR_UPLOAD, stat_of(id));
    EXPECT_EQ(1u, calls().size());
}

// A joined v1 device that a new pairing is tried for (packets it never sent: copies with a byte
// changed, or a reset device's), on the cloud's answers.
class BeaconV1Repair : public BeaconCloud {
protected:
    const uint8_t mac[6] = {0xE3, 0, 0, 0, 0, 1};
    const char *id = "e30000000001";
    void SetUp() override
    {
        BeaconCloud::SetUp();
        v1_to_key_sent(mac, id);
        v1_answer(mac, 0x200, 3);
        v1_answer(mac, 0x201, 1);
        ASSERT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
        // The authorisation call goes to a cloud that is not there (the tests fill its answer in).
        ASSERT_TRUE(step_until([] { return gw_reli_http_report_count() == 0; }));
        clear_rec();
        htt::LogCapture::clear();
    }
    uint32_t sn()
    {
        kora_gw_beacon_lock();
        uint32_t n = kora_gw_beacon_dev_get(id)->sn;
        kora_gw_beacon_unlock();
        return n;
    }
    // The three packets of a pairing with random rnd, heard in the open window: the device pairs
    // anew, and the step asks the cloud.
    void pairs_anew(uint8_t rnd)
    {
        kora_gw_beacon_join_permit(1, 60);
        for (const std::vector<uint8_t> &e : v1_pairing(mac, 0x1000u * rnd, rnd))
            ASSERT_EQ(0, v1_in(e));
        ASSERT_EQ((uint32_t)BEACON_RECV_PAIR_MSG, stat_of(id));
        kora_gw_beacon_join_step();
        ASSERT_EQ((uint32_t)BEACON_REQ_DECODE_PAIR_MSG, stat_of(id));
    }
    // The cloud's authorisation data of the new pairing: the key goes, the device not bound again.
    void decoded()
    {
        kora_gw_beacon_lock();
        beacon_dev_node *d = kora_gw_beacon_dev_get(id);
        snprintf(d->auth_key.beacon_srand, sizeof d->auth_key.beacon_srand, "%s", "0A0B0C0D");
        snprintf(d->auth_key.product_id, sizeof d->auth_key.product_id, "%s", "pidv1abc");
        snprintf(d->auth_key.version, sizeof d->auth_key.version, "%s", "1.0");
        kora_gw_beacon_unlock();
        for (int i = 0; i < 3; i++) // decoded, the key exchange, the key sent
            kora_gw_beacon_join_step();
        ASSERT_EQ((uint32_t)BEACON_SEND_BEACON_KEY, stat_of(id));
    }
    // The device takes the key and the join notify: the bind goes out (REQ_JOIN), the record made
    // anew with the key the cloud's answer gives.
    void keyed()
    {
        ASSERT_NO_FATAL_FAILURE(decoded());
        v1_answer(mac, 0x8000, 3);
        v1_answer(mac, 0x8001, 1);
        ASSERT_EQ((uint32_t)BEACON_REQ_JOIN, stat_of(id));
        subdev_dev_if *rec = kora_iot_get_dev_if(id);
        ASSERT_NE(nullptr, rec);
        snprintf(rec->sm_dev_key, sizeof rec->sm_dev_key, "%s", kKey1);
    }
};

// Whatever ends the new pairing, the joined entry comes back: the device stays joined with its
// key, its record and its binding (no unbind), and its numbers go on from the commands sent to it
// while it paired (the key exchange's from 0 are not its own).
TEST_F(BeaconV1Repair, AFailedNewPairingLeavesTheJoinedDevicePaired)
{
    struct Row {
        const char *what;
        std::function<void()> ends;
    } const rows[] = {
        {"the authorisation call fails twice", [this] {
             ASSERT_TRUE(step_until([&] {
                 kora_gw_beacon_join_step();
                 return htt::LogCapture::count("get_auth_key fail, rt=") == 2 && stat_of(id) != BEACON_REQ_DECODE_PAIR_MSG;
             }));
         }},
        {"the key exchange unanswered", [this] {
             ASSERT_NO_FATAL_FAILURE(decoded());
             for (int i = 0; i < 3; i++) {
                 htt::Clock::advance(3000);
                 kora_gw_beacon_join_step();
             }
             EXPECT_TRUE(htt::LogCapture::contains("BEACON_KEY_RESP timeout, retry:1"));
             EXPECT_FALSE(htt::LogCapture::contains("so rebind"));
         }},
        {"the join notify unanswered", [this] {
             ASSERT_NO_FATAL_FAILURE(decoded());
             v1_answer(mac, 0x8000, 3);
             ASSERT_EQ((uint32_t)BEACON_JOIN_NOTIFY, stat_of(id));
             htt::Clock::advance(3000);
             kora_gw_beacon_join_step();
             EXPECT_TRUE(htt::LogCapture::contains("JOIN_NOTIFY_RESP timeout"));
             EXPECT_FALSE(htt::LogCapture::contains("so rebind"));
         }},
        {"the bind fails", [this] {
             ASSERT_NO_FATAL_FAILURE(keyed());
             EXPECT_EQ(0, kora_gw_beacon_v1_bind_result(id, -1));
         }},
        {"no bind notification", [this] {
             ASSERT_NO_FATAL_FAILURE(keyed());
             htt::Clock::advance(6000);
             kora_gw_beacon_join_step();
         }},
        {"the window closed while the cloud is asked again", [this] {
             ASSERT_TRUE(step_until([&] {
                 kora_gw_beacon_join_step();
                 return htt::LogCapture::count("get_auth_key fail, rt=") == 1;
             }));
             kora_gw_beacon_join_permit(0, 0);
             htt::Clock::advance(5000); // before the second try, 10 s after the first
             kora_gw_beacon_join_step();
             EXPECT_TRUE(htt::LogCapture::contains("new pairing not finished"));
         }},
    };
    uint8_t rnd = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        htt::LogCapture::clear();
        uint32_t before = sn();
        ASSERT_NO_FATAL_FAILURE(pairs_anew(rnd++));
        // A command meanwhile goes to the device under its key, numbered on from its own.
        clear_rec();
        const uint8_t dp[4] = {1, 1, 1, 1};
        ASSERT_EQ(0, kora_gw_beacon_send(id, 0x0700, dp, 4));
        ASSERT_FALSE(advs().empty());
        EXPECT_EQ(before + 1, sn());
        ASSERT_NO_FATAL_FAILURE(r.ends());
        EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
        EXPECT_TRUE(htt::LogCapture::contains("joined entry kept"));
        EXPECT_EQ(before + 1, sn());
        char key[17] = {0};
        EXPECT_EQ(0, kora_gw_beacon_get_dev_key(id, key, sizeof key));
        EXPECT_STREQ(kKey1, key);
        ASSERT_NE(nullptr, kora_iot_get_dev_if(id));
        // The window closes: the entry stays, nothing is unbound.
        kora_gw_beacon_join_permit(0, 0);
        htt::Clock::advance(5000);
        kora_gw_beacon_join_step();
        kora_gw_beacon_join_step();
        EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
        EXPECT_FALSE(htt::LogCapture::contains("join fail del it"));
        EXPECT_FALSE(htt::LogCapture::contains(std::string("gw_beacon_dev_unbind_async id:") + id));
        ASSERT_TRUE(step_until([] { return gw_reli_http_report_count() == 0; }));
        EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id)) << "after the cloud calls' late answers";
    }
}

// A joined device's packets are held for one pairing of one window: those of another pairing
// (another sn1) or of a window that closed make no set with later ones.
TEST_F(BeaconV1Repair, HeldPacketsMakeNoSetAcrossPairingsOrWindows)
{
    std::vector<std::vector<uint8_t>> a = v1_pairing(mac, 0x3000, 7), b = v1_pairing(mac, 0x4000, 7);
    kora_gw_beacon_join_permit(1, 60);
    ASSERT_EQ(0, v1_in(a[0]));
    ASSERT_EQ(0, v1_in(a[1]));
    ASSERT_EQ(0, v1_in(b[2])); // the same blocks as a's third, another pairing's number
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    // The window closes and opens again: b's third is gone.
    kora_gw_beacon_join_permit(0, 0);
    htt::Clock::advance(5000);
    kora_gw_beacon_join_step();
    kora_gw_beacon_join_permit(1, 60);
    ASSERT_EQ(0, v1_in(b[0]));
    ASSERT_EQ(0, v1_in(b[1]));
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    EXPECT_FALSE(htt::LogCapture::contains("joined device pairs anew"));
    EXPECT_TRUE(calls().empty());
    // The whole pairing in one window pairs it anew.
    ASSERT_EQ(0, v1_in(b[2]));
    EXPECT_EQ((uint32_t)BEACON_RECV_PAIR_MSG, stat_of(id));
}

// Pairing traffic of the other generation with a joined device's MAC is no pairing of it: v1
// packets naming the v2 device and a v2 request naming the v1 device leave both joined.
TEST_F(BeaconV1Repair, PairingTrafficOfTheOtherGenerationLeavesJoinedDevicesAsTheyAre)
{
    kora_gw_beacon_join_permit(1, 60);
    for (const std::vector<uint8_t> &e : v1_pairing(kV2Mac, 0x100, 0))
        EXPECT_EQ(0, v1_in(e));
    EXPECT_EQ(0, v2_in(pair_req(mac)));
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(kV2Id));
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(id));
    char key[17] = {0};
    EXPECT_EQ(0, kora_gw_beacon_get_dev_key_by_addr(kV2Addr, key, sizeof key));
    EXPECT_EQ(0, kora_gw_beacon_get_dev_key(id, key, sizeof key));
    EXPECT_FALSE(htt::LogCapture::contains("del dev_num"));
    EXPECT_FALSE(htt::LogCapture::contains("Post Data"));
}

TEST_F(BeaconCloud, AuthFailsTwiceThenJoinFail)
{
    // The authorisation call goes to the cloud, which is not there: both tries fail.
    const uint8_t mac[6] = {0xE1, 0, 0, 0, 0, 1};
    const char *id = "e10000000001";
    v1_pair(mac);
    kora_gw_beacon_join_step();
    ASSERT_TRUE(step_until([] { return htt::LogCapture::count("get_auth_key fail, rt=") == 1; }));
    EXPECT_EQ((uint32_t)BEACON_REQ_DECODE_PAIR_MSG, stat_of(id)); // not after the first failure
    ASSERT_TRUE(step_until([] { return htt::LogCapture::count("get_auth_key fail, rt=") == 2; }));
    uint32_t st = stat_of(id);
    EXPECT_TRUE(st == BEACON_JOIN_FAIL || st == 0xFFu) << st; // failed, or already purged
}

TEST_F(BeaconCloud, ControllerPairingAnswersAndUnbind)
{
    ASSERT_EQ(0, kora_gw_beacon_add_device(kV1Id, nullptr, 0));
    kora_gw_beacon_join_step();
    clear_rec();
    const uint8_t pl[9] = {1, 2, 3, 4, 5, 6, 7, 0xAB, 0xCD};
    gw_beacon_controller_pair_report(kV1Id, pl, 8); // 8 bytes: ignored
    g_codes["kora.device.fittings.active.check"] = -1;
    gw_beacon_controller_pair_check(kV1Id, pl, 9);
    ASSERT_TRUE(step_until([] { return !advs().empty(); }));
    ASSERT_EQ(1u, calls().size());
    EXPECT_EQ("kora.device.fittings.active.check", calls()[0].api);
    EXPECT_EQ("2.0", calls()[0].ver);
    EXPECT_EQ("{\"nodeId\":\"112233445566\", \"type\":4,\"relation\":{\"mac\":\"010203040506\",\"s1\":\"abcd\",\"group\":7}}",
              calls()[0].body);
    // The answer: command 3 with 7, 0 (the call failed), the MAC, the group.
    uint8_t p[16];
    memcpy(p, advs()[0].b.data() + 15, 16);
    kora_gw_beacon_xxtea_decrypt(p, (const uint8_t *)kKey1);
    EXPECT_EQ("03", hexs(p, 1));
    EXPECT_EQ("070001020304050607", hexs(p + 5, 9));
    // A result in -2318..-2048: no answer.
    clear_rec();
    g_codes["kora.device.fittings.active.report"] = -2100;
    gw_beacon_controller_pair_report(kV1Id, pl, 9);
    ASSERT_TRUE(step_until([] { return calls().size() == 2; }));
    step_until([] { return gw_reli_http_report_count() == 0; });
    EXPECT_TRUE(advs().empty());
    // The unbind of a device whose entry is gone deletes nothing else.
    EXPECT_EQ(-2, gw_beacon_dev_unbind_async(nullptr));
    kora_gw_beacon_dev_remove(kV1Id);
    EXPECT_EQ(0, gw_beacon_dev_unbind_async(kV1Id));
    ASSERT_TRUE(step_until([] { return gw_reli_http_report_count() == 0; }));
    EXPECT_FALSE(htt::LogCapture::contains("unbind, delete beacon_mgr data"));
}

// ---- Link quality and debug pre-activation ----

std::atomic<size_t> g_answered;
// The v2 device answers every ping heard so far, then the pause passes.
void lqi_sleep(uint32_t ms)
{
    size_t n = advs().size();
    while (g_answered < n) {
        g_answered++;
        kora_gw_beacon_ping_resp(kV2Id);
    }
    htt::Clock::advance(ms);
}

TEST_F(BeaconRx, LinkQualityTenOrZero)
{
    ASSERT_EQ(0, kora_gw_bt_base_init());
    kora_gw_bt_temp_pool_init();
    for (bool answer : {true, false}) {
        htt::LogCapture::clear();
        clear_rec();
        g_answered = 0;
        kora_gw_beacon_sleep_set(answer ? lqi_sleep : rec_sleep);
        uint64_t t0 = uni_time_get_uptime_ms();
        ASSERT_EQ(0, kora_gw_beacon_lqi_query(kV2Id, 1));
        ASSERT_TRUE(htt::LogCapture::wait_for("pack_rsp_num:"));
        EXPECT_TRUE(htt::LogCapture::contains(answer ? "pack_rsp_num:10" : "pack_rsp_num:0")) << answer;
        EXPECT_EQ(10u, advs().size());
        EXPECT_GE(uni_time_get_uptime_ms() - t0, 6000u);
        ASSERT_TRUE(htt::LogCapture::wait_for("bt dev:a1b2c3d4e5f6 lqi report."));
    }
    kora_gw_beacon_sleep_set(rec_sleep);
    EXPECT_EQ(-2, kora_gw_beacon_lqi_query("", 1));
}

TEST_F(BeaconRx, TopologyChangeOfANewV1Device)
{
    clear_rec();
    kora_gw_bt_adapter_enable_set(1);
    const bt_adapter *a1 = kora_gw_bt_adapter_get(BT_TYPE_BEACON);
    ASSERT_NE(nullptr, a1);
    kora_gw_beacon_dev_remove(kV1Id);
    kora_gw_bt_hb_strategy_set(1); // online states through the registry's heartbeat service
    int r = a1->change_notify(kV1Id, 1);
    kora_gw_bt_hb_strategy_set(0);
    ASSERT_EQ(0, r);
    // A ping with the clock's number, then the join confirm; CHECK_SN until the next step.
    ASSERT_EQ(2u, advs().size());
    EXPECT_EQ((uint32_t)BEACON_CHECK_SN, stat_of(kV1Id));
    kora_gw_beacon_join_step();
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of(kV1Id));
    auto a = advs();
    ASSERT_EQ(3u, a.size());
    uint8_t p[16];
    memcpy(p, a[2].b.data() + 15, 16);
    kora_gw_beacon_xxtea_decrypt(p, (const uint8_t *)kKey1);
    EXPECT_EQ(3, p[0]);
    EXPECT_EQ(0, p[5]); // the second confirm
    EXPECT_EQ(0, a1->change_notify(kV1Id, 2));
    EXPECT_EQ(0xFFu, stat_of(kV1Id));
    // Status 2 clears the stored number.
    uint8_t b[2] = {1, 0};
    ASSERT_EQ(0, wd_common_write("beacon_rpl_sn", b, 2));
    EXPECT_EQ(0, a1->gw_stat(2));
    EXPECT_EQ(0xFFFF, stored_sn());
    EXPECT_EQ(5, a1->gw_stat(5));
}

TEST_F(BeaconCloud, DebugPreActivationAndBind)
{
    // The test device from appconfigs/ble_ncp.json.
    ASSERT_TRUE(mkdir(g_root->at("/appconfigs").c_str(), 0755) == 0 || errno == EEXIST);
    FILE *f = fopen(g_root->at("/appconfigs/ble_ncp.json").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("{\"beacon_debug_mac\":\"dc0000000abc\",\"beacon_debug_pid\":\"dbgpid01\"}", f);
    fclose(f);
    g_answers["kora.device.blu.preactive"] = "{\"localKey\":\"fedcba9876543210\",\"beaconNodeId\":\"0061\",\"uuid\":\"udbg\"}";
    cJSON *m = cJSON_Parse("{\"data\":{\"api\":\"kora.device.blu.preactive\",\"srand\":\"AABBCCDD\"}}");
    EXPECT_EQ(0, kora_gw_beacon_debug_msg(m)); // no enc_srand: nothing happens
    cJSON_Delete(m);
    EXPECT_EQ(0xFFu, stat_of("dc0000000abc"));
    m = cJSON_Parse("{\"data\":{\"api\":\"kora.device.blu.preactive\",\"srand\":\"AABBCCDD\",\"enc_srand\":\"11223344\"}}");
    EXPECT_EQ(0, kora_gw_beacon_debug_msg(m));
    EXPECT_EQ(0, kora_gw_beacon_debug_msg(m)); // twice: the first text is freed first
    cJSON_Delete(m);
    EXPECT_EQ((uint32_t)BEACON_JOIN_SUCCESS, stat_of("dc0000000abc"));
    ASSERT_TRUE(step_until([] { return calls().size() >= 2; }));
    EXPECT_NE(std::string::npos, calls()[0].body.find("\"mac\":\"dc0000000abc\",\"pid\":\"dbgpid01\""));
    EXPECT_NE(std::string::npos, calls()[0].body.find("srandEncrypted\\\":\\\"11223344"));
    char key[17] = {0};
    EXPECT_EQ(-12558, kora_gw_beacon_get_dev_key("dc0000000abc", key, sizeof key)); // the key is not kept
    m = cJSON_Parse("{\"data\":{\"api\":\"kora.device.ble.mesh.join\"}}");
    EXPECT_EQ(0, kora_gw_beacon_debug_msg(m));
    cJSON_Delete(m);
    EXPECT_EQ(1, kora_iot_is_subdev_exist("dc0000000abc"));
    unlink(g_root->at("/appconfigs/ble_ncp.json").c_str());
}

// ---- The gateway's payloads read by tshark's LE dissector ----

// The LE link layer CRC in air order (polynomial 0x100065B, bits least significant first).
void crc24(const std::vector<uint8_t> &pdu, uint8_t out[3])
{
    uint32_t crc = 0x555555;
    for (uint8_t b : pdu)
        for (int i = 0; i < 8; i++) {
            uint32_t bit = ((b >> i) & 1) ^ ((crc >> 23) & 1);
            crc = (crc << 1) & 0xFFFFFF;
            if (bit)
                crc ^= 0x00065B;
        }
    uint32_t r = 0;
    for (int i = 0; i < 24; i++)
        r |= ((crc >> i) & 1) << (23 - i);
    out[0] = (uint8_t)r, out[1] = (uint8_t)(r >> 8), out[2] = (uint8_t)(r >> 16);
}

// One text2pcap line of link type 251: access address, ADV_NONCONN_IND, an address, the data, CRC.
std::string pcap_line(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> pdu = {0x42, (uint8_t)(6 + data.size()), 1, 2, 3, 4, 5, 6};
    pdu.insert(pdu.end(), data.begin(), data.end());
    std::vector<uint8_t> pkt = {0xD6, 0xBE, 0x89, 0x8E};
    pkt.insert(pkt.end(), pdu.begin(), pdu.end());
    uint8_t c[3];
    crc24(pdu, c);
    pkt.insert(pkt.end(), c, c + 3);
    std::string l = "0000";
    char b[4];
    for (uint8_t x : pkt)
        snprintf(b, sizeof b, " %02x", x), l += b;
    return l + "\n";
}

TEST_F(BeaconFrames, TsharkReadsTheGatewaysPayloads)
{
    if (system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark or text2pcap is not installed";
    const uint8_t dp[3] = {1, 0x11, 1};
    ASSERT_EQ(0, kora_gw_beacon_v2_send_frame(0x0102, 6, dp, 3, kK1, kGw));
    const uint8_t tgt[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_EQ(0, kora_gw_beacon_v1_send_frame(tgt, 7, dp, 3, kK1, 5));
    std::string txt = g_root->at("/air.txt"), pcap = g_root->at("/air.pcap"), out = g_root->at("/air.out");
    FILE *f = fopen(txt.c_str(), "w");
    ASSERT_NE(nullptr, f);
    for (const Adv &a : advs())
        fputs(pcap_line(a.b).c_str(), f);
    fclose(f);
    std::string cmd = "text2pcap -q -l 251 " + txt + " " + pcap + " && tshark -r " + pcap +
                      " -T fields -E separator='|' -e btcommon.eir_ad.entry.type -e btcommon.eir_ad.entry.uuid_16"
                      " -e btcommon.eir_ad.entry.device_name -e btcommon.eir_ad.entry.custom_uuid_128"
                      " -e btcommon.eir_ad.entry.flags.le_general_discoverable_mode > " + out + " 2>/dev/null";
    ASSERT_EQ(0, system(cmd.c_str()));
    std::vector<std::vector<std::string>> rows;
    FILE *in = fopen(out.c_str(), "r");
    ASSERT_NE(nullptr, in);
    char line[1024];
    while (fgets(line, sizeof line, in)) {
        std::vector<std::string> cols;
        std::string l(line), cur;
        for (char ch : l) {
            if (ch == '|' || ch == '\n')
                cols.push_back(cur), cur.clear();
            else
                cur += ch;
        }
        rows.push_back(cols);
    }
    fclose(in);
    ASSERT_EQ(2u, rows.size());
    ASSERT_GE(rows[0].size(), 5u);
    EXPECT_EQ("0x01,0x03", rows[0][0]); // flags, then a complete list of 16-bit UUIDs
    EXPECT_EQ(13u, (size_t)std::count(rows[0][1].begin(), rows[0][1].end(), ',') + 1);
    EXPECT_TRUE(rows[0][4] == "1" || rows[0][4] == "0x01") << rows[0][4]; // flags 0x06: LE general discoverable
    ASSERT_GE(rows[1].size(), 4u);
    EXPECT_EQ("0x01,0x09,0x07", rows[1][0]); // flags, the name, one 128-bit UUID
    EXPECT_EQ("ESIzRFVm", rows[1][2]);
    std::string u = rows[1][3];
    u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
    EXPECT_EQ(32u, u.size());
}

} // namespace
