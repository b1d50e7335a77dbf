// Beacon devices: frames (golden vectors of the simulated NCP's independent model), replay
// protection, receive, the join state machine, services and groups, on the driven clock with the
// advertising payloads recorded at the mesh table's beacon send.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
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
#include "kora_gw_bt_mesh_ops.h"
#include "kora_ws_db_kv.h"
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

int rec_send(const kora_gw_bt_adv_req *r)
{
    std::lock_guard<std::mutex> g(g_mu);
    Adv a{hexs(r->data, r->len), r->count, r->intv_steps, std::vector<uint8_t>(r->data, r->data + r->len)};
    g_adv.push_back(a);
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

} // namespace
