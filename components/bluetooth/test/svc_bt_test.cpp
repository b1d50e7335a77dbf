// The gateway's BLE service against the phone peer tools/ble_phone (Python with
// python3-cryptography and python3-crccheck, sharing no code with the gateway): envelope keys of
// every mode, the body fill, the fixed-key helpers and the frame CRC, each checked against the
// peer's own derivation; frames sealed and opened by the peer, the device-information and pairing
// answers, the sequence and pairing gates.
#include "ble_adv_svc.h"
#include "driven_clock.h"
#include "ble_dp_cmd.h"
#include "ble_frame.h"
#include "ble_key.h"
#include "ble_monitor.h"
#include "ble_mtp.h"
#include "ble_netcfg.h"
#include "ble_svc_ctrl.h"
#include "ble_svc_state.h"
#include "kora_bt_gw_svc.h"
#include "kora_bt_link.h"
#include "kora_ble_mid.h"
#include "kora_wifi_link.h"
#include "kora_wifi_netcfg_cbs.h"
#include "gw_cntl.h"
#include "base_event.h"
#include "pal_workq_service.h"
#include "uni_time.h"
#include "kora_svc_netmgr_linkage.h"
#include "mesh_gw_uart.h"
#include "mqc_ng.h"
#include "smart_frame.h"
#include "pal_sw_timer.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string hex(const uint8_t *p, uint32_t n)
{
    std::string s;
    char b[3];
    for (uint32_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((uint8_t)strtoul(s.substr(i, 2).c_str(), nullptr, 16));
    return v;
}

// One line of the peer's answer.
std::string peer(const std::string &args, const char *script = "ble_keys.py")
{
    const char *py = getenv("PANEL_PYTHON");
    const char *src = getenv("PANEL_SOURCE_DIR");
    std::string cmd =
        std::string(py ? py : "/usr/bin/python3") + " " + (src ? src : ".") + "/tools/ble_phone/" + script + " " + args;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[8192] = {0};
    if (p && !fgets(buf, sizeof buf, p))
        buf[0] = 0;
    EXPECT_EQ(0, p ? pclose(p) : -1) << cmd;
    return std::string(buf, strcspn(buf, "\n"));
}

const char AUTH[] = "authkey0123456789abcdef012345678";
const uint8_t LOGIN[6] = {'a', '1', 'b', '2', 'c', '3'};
const uint8_t PAIR[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const uint8_t ZERO6[6] = {0};
const uint8_t SRAND[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};

struct Keys {
    uint8_t pair[6] = {0};
    uint8_t user[6] = {0};
    ble_key_src src{(const uint8_t *)AUTH, user, LOGIN, pair};
    Keys(bool with_pair)
    {
        if (with_pair)
            memcpy(pair, PAIR, 6);
    }
};

std::string peer_env(uint8_t mode, const uint8_t *srand, const uint8_t *pair, const uint8_t *iv,
                     const std::vector<uint8_t> &body)
{
    return peer("env " + std::to_string(mode) + " " + AUTH + " " + hex(srand, 16) + " " + hex(pair, 6) + " " +
                hex(LOGIN, 6) + " " + hex(iv, 16) + " " + hex(body.data(), (uint32_t)body.size()));
}

struct ModeCase {
    uint8_t mode;
    bool pair;
    uint32_t body_len;
    int enc_rc; // the gateway's encrypt result; 0 means it must match the peer's envelope
};

class ModeTable : public ::testing::TestWithParam<ModeCase> {};

// Each mode's envelope as the gateway seals it equals the peer's, and the peer's envelope opens to
// the same body on the gateway (a mode-1 envelope first makes its IV the srand, as the peer knows).
TEST_P(ModeTable, SealAndOpenAgainstPeer)
{
    const ModeCase c = GetParam();
    Keys k(c.pair);
    uint8_t iv[16];
    for (int i = 0; i < 16; i++)
        iv[i] = (uint8_t)(0x30 + i * 7 + c.mode);
    std::vector<uint8_t> body(c.body_len);
    for (uint32_t i = 0; i < c.body_len; i++)
        body[i] = (uint8_t)(i * 13 + 1);

    ble_srand_set(SRAND);
    uint8_t work[64] = {0}, ct[64] = {0};
    memcpy(work, body.data(), body.size());
    uint32_t out_len = 0;
    ASSERT_EQ(c.enc_rc, ble_frame_encrypt(&k.src, c.mode, iv, work, c.body_len, &out_len, ct));
    std::string want = peer_env(c.mode, SRAND, k.pair, iv, body);
    if (c.enc_rc != 0) {
        if (c.mode <= 5) {
            EXPECT_EQ("refused", want);
        }
        uint8_t env[64] = {c.mode};
        uint8_t plain[64];
        EXPECT_EQ(c.enc_rc, ble_frame_decrypt(&k.src, env, 49, &out_len, plain));
        return;
    }
    uint32_t padded = (c.body_len + 15) / 16 * 16;
    ASSERT_EQ(padded, out_len);
    std::vector<uint8_t> env = {c.mode};
    env.insert(env.end(), iv, iv + 16);
    env.insert(env.end(), ct, ct + out_len);
    EXPECT_EQ(want, hex(env.data(), (uint32_t)env.size()));
    // The fill: n bytes of value n, none for a whole block.
    for (uint32_t i = c.body_len; i < padded; i++)
        EXPECT_EQ(padded - c.body_len, work[i]);

    std::vector<uint8_t> from_peer = unhex(peer_env(c.mode, c.mode == 1 ? iv : SRAND, k.pair, iv, body));
    uint8_t plain[64] = {0};
    ASSERT_EQ(0, ble_frame_decrypt(&k.src, from_peer.data(), (uint32_t)from_peer.size(), &out_len, plain));
    ASSERT_EQ(padded, out_len);
    EXPECT_EQ(0, memcmp(plain, body.data(), body.size()));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTable,
                         ::testing::Values(ModeCase{1, false, 20, 0}, ModeCase{1, true, 14, 0},
                                           ModeCase{1, false, 32, 0}, ModeCase{2, true, 20, 0},
                                           ModeCase{4, false, 14, 0}, ModeCase{4, true, 1, 0},
                                           ModeCase{5, true, 32, 0}, ModeCase{2, false, 20, 4},
                                           ModeCase{5, false, 20, 4}, ModeCase{3, true, 20, 4},
                                           ModeCase{3, false, 20, 4}, ModeCase{6, true, 20, 2},
                                           ModeCase{0xFF, true, 20, 2}));

// The keys themselves, against the peer: K1 follows srand, the MD5 keys their material.
TEST(BleKey, KeysOfEveryModeMatchThePeer)
{
    Keys k(true);
    ble_srand_set(SRAND);
    for (uint8_t mode : {1, 2, 4, 5}) {
        uint8_t key[16];
        ASSERT_EQ(1, ble_key_generate(&k.src, mode, key)) << (int)mode;
        EXPECT_EQ(peer("key " + std::to_string(mode) + " " + AUTH + " " + hex(SRAND, 16) + " " + hex(PAIR, 6) +
                       " " + hex(LOGIN, 6)),
                  hex(key, 16))
            << (int)mode;
    }
    uint8_t key[16];
    EXPECT_EQ(1, ble_key_generate(&k.src, 0, key));
    EXPECT_EQ(0, ble_key_generate(&k.src, 3, key));
    memcpy(k.user, PAIR, 6); // nothing sets the user rand in this system; with one, mode 3 works
    EXPECT_EQ(1, ble_key_generate(&k.src, 3, key));
    EXPECT_EQ(0, ble_key_generate(&k.src, 6, key));
}

// Two mode-1 messages with different IVs are opened with two different K1; the gateway's own
// mode-1 message uses the K1 of the last received IV, not of its own.
TEST(BleKey, ModeOneIvBecomesSrand)
{
    Keys k(false);
    uint8_t k_a[16], k_b[16], iv_a[16], iv_b[16];
    memset(iv_a, 0x5A, 16);
    memset(iv_b, 0xA5, 16);
    std::vector<uint8_t> body(16, 0x42);
    for (const uint8_t *iv : {iv_a, iv_b}) {
        std::vector<uint8_t> env = unhex(peer_env(1, iv, ZERO6, iv, body));
        uint8_t plain[32];
        uint32_t n = 0;
        ASSERT_EQ(0, ble_frame_decrypt(&k.src, env.data(), (uint32_t)env.size(), &n, plain));
        EXPECT_EQ(0, memcmp(plain, body.data(), 16));
        uint8_t srand[16];
        ble_srand_get(srand);
        EXPECT_EQ(0, memcmp(srand, iv, 16));
        ASSERT_EQ(1, ble_key_generate(&k.src, 1, iv == iv_a ? k_a : k_b));
    }
    EXPECT_NE(0, memcmp(k_a, k_b, 16));

    uint8_t own_iv[16], work[32], ct[32];
    memset(own_iv, 0x77, 16);
    memcpy(work, body.data(), 16);
    uint32_t n = 0;
    ASSERT_EQ(0, ble_frame_encrypt(&k.src, 1, own_iv, work, 16, &n, ct));
    std::vector<uint8_t> env = {1};
    env.insert(env.end(), own_iv, own_iv + 16);
    env.insert(env.end(), ct, ct + n);
    EXPECT_EQ(peer_env(1, iv_b, ZERO6, own_iv, body), hex(env.data(), (uint32_t)env.size()));
}

// Envelopes too short to carry a message, a mode-0 one included; a ciphertext that is not whole
// blocks fails the cipher.
TEST(BleKey, ShortAndBrokenEnvelopes)
{
    Keys k(true);
    uint8_t env[40] = {0}, plain[40];
    uint32_t n = 99;
    for (uint32_t len : {0u, 1u, 15u, 16u})
        EXPECT_EQ(1, ble_frame_decrypt(&k.src, env, len, &n, plain)) << len;
    EXPECT_EQ(99u, n);
    memset(env + 1, 'p', 16);
    ASSERT_EQ(0, ble_frame_decrypt(&k.src, env, 17, &n, plain));
    EXPECT_EQ(16u, n);
    EXPECT_EQ(0, memcmp(plain, env + 1, 16));
    env[0] = 4;
    EXPECT_EQ(3, ble_frame_decrypt(&k.src, env, 17, &n, plain)); // IV only, no ciphertext
    EXPECT_EQ(3, ble_frame_decrypt(&k.src, env, 17 + 15, &n, plain));
    EXPECT_EQ(0, ble_frame_decrypt(&k.src, env, 17 + 16, &n, plain));
}

// The device-information proof, the MD5-keyed block ciphers and the hex-text ECB, against the peer.
TEST(BleKey, FixedKeyHelpersMatchThePeer)
{
    ble_srand_set(SRAND);
    uint8_t proof[16];
    ASSERT_EQ(1, ble_regist_key_make(proof, (const uint8_t *)AUTH));
    EXPECT_EQ(peer(std::string("regist ") + AUTH + " " + hex(SRAND, 16)), hex(proof, 16));

    uint8_t block[32], out[32];
    for (int i = 0; i < 32; i++)
        block[i] = (uint8_t)(i * 3);
    const char id[] = "qx0123456789abcd";
    ASSERT_EQ(1, ble_dev_id_key_encrypt(id, 16, block, 32, out));
    EXPECT_EQ(peer("md5cbc " + hex((const uint8_t *)id, 16) + " " + hex(block, 32)), hex(out, 32));
    ASSERT_EQ(1, ble_md5_key_encrypt(PAIR, 6, block, 16, out));
    EXPECT_EQ(peer("md5cbc " + hex(PAIR, 6) + " " + hex(block, 16)), hex(out, 16));
    EXPECT_EQ(0, ble_md5_key_encrypt(PAIR, 3, block, 16, out));
    EXPECT_EQ(0, ble_md5_key_encrypt(PAIR, 6, block, 15, out));
    char long_id[70];
    memset(long_id, 'x', sizeof long_id);
    EXPECT_EQ(0, ble_dev_id_key_encrypt(long_id, 65, block, 16, out));

    uint8_t key[16], ecb[256];
    memcpy(key, SRAND, 16);
    ASSERT_EQ(0, ble_hex_ecb_encrypt(key, block, 16, ecb));
    EXPECT_EQ(48, ecb[0]); // 32 hex characters, the 0 and 15 bytes of value 15
    EXPECT_EQ(peer("hexecb " + hex(key, 16) + " " + hex(block, 16)), hex(ecb, 49));
    uint8_t many[128] = {0};
    EXPECT_EQ(2, ble_hex_ecb_encrypt(key, many, 120, ecb)); // 241 bytes pad to 256
    ASSERT_EQ(0, ble_hex_ecb_encrypt(key, many, 119, ecb));
    EXPECT_EQ(240, ecb[0]);

    char text[9];
    const uint8_t b[4] = {0x00, 0xAB, 0x0F, 0xF0};
    ble_hex_encode(b, 4, text);
    EXPECT_STREQ("00ab0ff0", text);
}

TEST(BleKey, FillTable)
{
    struct {
        uint32_t len, padded;
        uint8_t fill;
    } cases[] = {{14, 16, 2}, {1, 16, 15}, {15, 16, 1}, {16, 16, 0}, {32, 32, 0}, {17, 32, 15}};
    for (auto c : cases) {
        uint8_t buf[48];
        memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(c.padded, ble_pad16(buf, c.len)) << c.len;
        for (uint32_t i = c.len; i < c.padded; i++)
            EXPECT_EQ(c.fill, buf[i]) << c.len;
        EXPECT_EQ(0xEE, buf[c.padded]);
    }
}

// The frame CRC is CRC-16/MODBUS; the peer's crccheck has its check value 0x4B37 for "123456789".
TEST(BleFrameCrc, ModbusAgainstPeer)
{
    const char check[] = "123456789";
    EXPECT_EQ(0x4B37, ncp_crc16_modbus((const uint8_t *)check, 9));
    EXPECT_EQ("4b37", peer("crc " + hex((const uint8_t *)check, 9)));
    uint8_t frame[40];
    for (int i = 0; i < 40; i++)
        frame[i] = (uint8_t)(0xF0 ^ (i * 29));
    char want[8];
    snprintf(want, sizeof want, "%04x", ncp_crc16_modbus(frame, 40));
    EXPECT_EQ(want, peer("crc " + hex(frame, 40)));
}

// --- frames ---

const char DEV_ID[] = "qx0123456789abcd";
int g_disconnects = 0;
int g_monitor_stops = 0;
int g_netstat_forces = 0;

class Frames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ble_conf_param *c = ble_conf_get();
        memcpy(c->dev_id, DEV_ID, 16);
        memcpy(c->auth_key, AUTH, 32);
        memcpy(c->login_key, LOGIN, 6);
        memset(c->user_rand, 0, 6);
        c->bound_flag.store(0);
        c->conn_stat.store(BLE_CONN_UNBOUND_CONN);
        c->ops = ble_svc_ops{};
        c->ops.disconnect = [] { g_disconnects++; };
        c->ops.conn_monitor_stop = [] { g_monitor_stops++; };
        c->ops.netstat_force = [] { g_netstat_forces++; };
        g_disconnects = g_monitor_stops = g_netstat_forces = 0;
        ble_sn_reset();
        ble_pair_rand_clear();
        ble_srand_set(SRAND);
    }
    void TearDown() override { free(cmd_.data); }

    // The peer's envelope of one frame; mode 1 makes its IV the srand, as the gateway will.
    static std::vector<uint8_t> seal(uint8_t mode, uint32_t sn, uint16_t cmd, const std::vector<uint8_t> &data,
                                     uint8_t iv_seed = 0x40)
    {
        uint8_t iv[16], srand[16];
        for (int i = 0; i < 16; i++)
            iv[i] = (uint8_t)(iv_seed + i);
        ble_srand_get(srand);
        const uint8_t *s = mode == 1 ? iv : srand;
        return unhex(peer(std::to_string(mode) + " " + AUTH + " " + hex(s, 16) + " " +
                              hex(ble_conf_get()->pair_rand, 6) + " " + hex(LOGIN, 6) + " " + hex(iv, 16) + " " +
                              std::to_string(sn) + " 0 " + std::to_string(cmd) + " " +
                              hex(data.data(), (uint32_t)data.size()),
                          "ble_frame.py seal"));
    }
    // The peer's reading of a packaged message: "mode sn ack cmd data".
    static std::string open(const ble_pkg *p)
    {
        uint8_t srand[16];
        ble_srand_get(srand);
        return peer(std::string(AUTH) + " " + hex(srand, 16) + " " + hex(ble_conf_get()->pair_rand, 6) + " " +
                        hex(LOGIN, 6) + " " + hex(p->data, p->len),
                    "ble_frame.py open");
    }
    int check(const std::vector<uint8_t> &env, uint8_t version = 3)
    {
        free(cmd_.data);
        cmd_ = ble_cmd{};
        return ble_frame_check(&cmd_, env.data(), (uint32_t)env.size(), version);
    }
    ble_cmd cmd_{};
};

// The device-information request in mode 1: 84 bytes with the version marks, the bound flag, a fresh
// pair rand, the proof over the request's own IV, the capability word and the closing 1; the answer
// goes back in the request's mode with the request's sn as ack, and the peer reads it.
TEST_F(Frames, DeviceInformationAnswer)
{
    ASSERT_EQ(0, check(seal(1, 7, BLE_CMD_DEV_INFO, {})));
    EXPECT_EQ(7u, cmd_.sn);
    EXPECT_EQ(BLE_CMD_DEV_INFO, cmd_.cmd);
    EXPECT_EQ(1, cmd_.mode);
    ble_cmd ans{};
    ASSERT_EQ(0, ble_cmd_default_handle(&cmd_, &ans));
    ASSERT_EQ(BLE_DEV_INFO_LEN, ans.len);
    const uint8_t *d = ans.data;
    EXPECT_EQ(0, memcmp(d + 2, "\x03\x03\x05", 3));
    EXPECT_EQ(0, d[5]);
    EXPECT_EQ(1, ble_conf_get()->pair_rand_valid.load());
    EXPECT_EQ(0, memcmp(d + 6, ble_conf_get()->pair_rand, 6));
    EXPECT_NE(0, memcmp(d + 6, ZERO6, 6));
    uint8_t srand[16];
    ble_srand_get(srand);
    EXPECT_EQ(peer(std::string("regist ") + AUTH + " " + hex(srand, 16)), hex(d + 14, 16));
    EXPECT_EQ(0x00, d[52]);
    EXPECT_EQ(0x0C, d[53]);
    EXPECT_EQ(1, d[83]);
    for (int i : {30, 51, 54, 77, 82})
        EXPECT_EQ(0, d[i]) << i;

    ble_pkg *p = nullptr;
    ASSERT_EQ(0, ble_data_pkg(&ans, &p));
    EXPECT_EQ("1 1 7 0 " + hex(d, 84), open(p));
    free(p);
    std::string first = hex(d + 6, 6);
    free(ans.data);

    // A second request draws a new pair rand; the wired link up sets the capability bit.
    static netmgr_link wired = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr,
                                nullptr,           nullptr,                  nullptr};
    if (!netmgr_linkage_get(NETMGR_LINK_WIRED)) {
        ASSERT_EQ(0, netmgr_linkage_register(&wired));
    }
    ASSERT_EQ(0, netmgr_linkage_set_status(&wired, 1));
    ble_conf_get()->bound_flag.store(1);
    ASSERT_EQ(0, check(seal(1, 8, BLE_CMD_DEV_INFO, {}, 0x90)));
    ASSERT_EQ(0, ble_cmd_default_handle(&cmd_, &ans));
    EXPECT_NE(first, hex(ans.data + 6, 6));
    EXPECT_EQ(1, ans.data[5]);
    EXPECT_EQ(0x02, ans.data[52]);
    EXPECT_EQ(0x0C, ans.data[53]);
    free(ans.data);
    netmgr_linkage_set_status(&wired, 0);
}

// PAIR_REQ: the right id pairs (00, state 3), a bound gateway answers 02, a wrong or short id 01 and
// the phone is to be dropped, once the answer is out (the receive entry queues the drop behind it).
TEST_F(Frames, PairRequest)
{
    struct {
        const char *id;
        uint8_t bound;
        uint8_t result;
        int state;
        int disconnects;
    } cases[] = {
        {DEV_ID, 0, 0, BLE_CONN_READY, 0},
        {DEV_ID, 1, 2, BLE_CONN_UNBOUND_CONN, 0},
        {"qx0123456789abce", 0, 1, BLE_CONN_UNBOUND_CONN, 1},
        {"qx0123456789abc", 0, 1, BLE_CONN_UNBOUND_CONN, 1},
    };
    for (auto &c : cases) {
        SetUp();
        ble_conf_get()->bound_flag.store(c.bound);
        std::vector<uint8_t> id(c.id, c.id + strlen(c.id));
        ASSERT_EQ(0, check(seal(4, 1, BLE_CMD_PAIR_REQ, id))) << c.id;
        ble_cmd ans{};
        ASSERT_EQ(0, ble_cmd_default_handle(&cmd_, &ans));
        ASSERT_EQ(1, ans.len);
        EXPECT_EQ(c.result, ans.data[0]) << c.id;
        EXPECT_EQ(c.state, ble_conf_get()->conn_stat.load()) << c.id;
        EXPECT_EQ(0, g_disconnects) << c.id;
        EXPECT_EQ(c.disconnects == 1, ble_drop_take_due()) << c.id;
        EXPECT_FALSE(ble_drop_take_due()) << c.id;
        EXPECT_EQ(c.result == 1 ? 0 : 1, g_netstat_forces) << c.id;
        EXPECT_EQ(c.result == 1 ? 0 : 1, g_monitor_stops) << c.id;
        free(ans.data);
    }
}

// The gates of a received frame: a repeated sn drops the phone, an unpaired phone gets only the
// pre-pairing commands through, a bound gateway refuses plain frames, old versions are refused.
TEST_F(Frames, SequenceAndPairingGates)
{
    ASSERT_EQ(0, check(seal(4, 5, BLE_CMD_NETCFG, {'{', '}'})));
    EXPECT_EQ(2, cmd_.len);
    EXPECT_EQ(-2, check(seal(4, 6, BLE_CMD_FRM_CMD_SEND, {1, 1, 1, 1})));
    EXPECT_EQ(0, g_disconnects);
    EXPECT_EQ(-2, check(seal(4, 6, BLE_CMD_NETCFG, {})));
    EXPECT_EQ(1, g_disconnects);
    ble_conf_get()->conn_stat.store(BLE_CONN_READY);
    ASSERT_EQ(0, check(seal(4, 8, BLE_CMD_FRM_CMD_SEND, {1, 1, 1, 1})));
    EXPECT_EQ(nullptr, (check(seal(4, 9, BLE_CMD_DP_QUERY, {})), cmd_.data));
    for (uint16_t c : {BLE_CMD_DEV_INFO, BLE_CMD_PRE_PAIR_4, BLE_CMD_PRE_PAIR_12}) {
        ble_conf_get()->conn_stat.store(BLE_CONN_UNBOUND_CONN);
        EXPECT_EQ(0, check(seal(0, 20 + c, c, {1, 2, 3}))) << c;
    }
    EXPECT_EQ(-2, check(seal(0, 100, BLE_CMD_DEV_INFO, {1, 2, 3}), 1));
    ble_conf_get()->bound_flag.store(1);
    EXPECT_EQ(-2, check(seal(0, 101, BLE_CMD_DEV_INFO, {1, 2, 3})));
    EXPECT_EQ(0, check(seal(4, 102, BLE_CMD_DEV_INFO, {1, 2, 3})));
}

// Broken frames: a plain frame of fewer than 2 data bytes is too short an envelope; a length field
// past the decrypted bytes is refused before the CRC; 1011 data bytes are refused; a bad CRC.
TEST_F(Frames, MalformedFrames)
{
    EXPECT_EQ(-2, check(seal(0, 1, BLE_CMD_DEV_INFO, {1})));
    std::vector<uint8_t> ok = seal(0, 2, BLE_CMD_DEV_INFO, {1, 2});
    ASSERT_EQ(17u, ok.size());
    EXPECT_EQ(0, check(ok));
    std::vector<uint8_t> bad = seal(0, 3, BLE_CMD_DEV_INFO, {1, 2, 3});
    bad[16] ^= 1; // CRC
    EXPECT_EQ(-2, check(bad));
    for (uint16_t n : {4, 40, 1011}) {
        std::vector<uint8_t> e = seal(0, 10 + n, BLE_CMD_DEV_INFO, {1, 2, 3});
        e[11] = (uint8_t)(n >> 8);
        e[12] = (uint8_t)n;
        EXPECT_EQ(-2, check(e)) << n;
    }
    std::vector<uint8_t> big(1025, 0);
    EXPECT_EQ(-2, check(big));
    std::vector<uint8_t> body(1010, 0x5A);
    std::vector<uint8_t> full = seal(0, 2000, BLE_CMD_NETCFG, body);
    EXPECT_EQ(1025u, full.size()); // 1010 data bytes fit a plain frame, not an envelope
    EXPECT_EQ(-2, check(full));
    EXPECT_EQ(0, g_disconnects);
}

// Packaging: the tx sn counts from 1 per connection, every mode the peer opens, too long a body and
// an unknown mode are refused, and a disconnected phone clears the pair rand.
TEST_F(Frames, Packaging)
{
    ble_conf_get()->conn_stat.store(BLE_CONN_READY);
    ble_cmd ans{};
    ble_cmd req{3, BLE_CMD_DEV_INFO, 0, nullptr, 4};
    ASSERT_EQ(0, kora_ble_handle_dev_infor_req(&req, &ans));
    free(ans.data);
    std::vector<uint8_t> data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    for (uint8_t mode = 0; mode <= 5; mode++) {
        ble_cmd c{11, BLE_CMD_DP_REPORT, 5, data.data(), mode};
        ble_pkg *p = nullptr;
        if (mode == 3) { // its key never exists; the sn it took stays used
            EXPECT_EQ(-1, ble_data_pkg(&c, &p));
            continue;
        }
        ASSERT_EQ(0, ble_data_pkg(&c, &p)) << (int)mode;
        EXPECT_EQ(mode ? 17u + 32u : 1u + 19u, p->len);
        EXPECT_EQ(std::to_string(mode) + " " + std::to_string(mode + 1) + " 11 32769 deadbeef01",
                  open(p));
        free(p);
    }
    ble_cmd c{0, BLE_CMD_DP_REPORT, 0, nullptr, 6};
    ble_pkg *p = nullptr;
    EXPECT_EQ(-2, ble_data_pkg(&c, &p));
    std::vector<uint8_t> big(1024 - 1 - 14 + 1, 1);
    c = ble_cmd{0, BLE_CMD_DP_REPORT, 979, big.data(), 1}; // 993 bytes fill to 1008, + 17 > 1024
    EXPECT_EQ(-1, ble_data_pkg(&c, &p));
    c.len = 978;
    ASSERT_EQ(0, ble_data_pkg(&c, &p));
    EXPECT_EQ(17u + 992u, p->len);
    free(p);
    c.mode = 0;
    c.len = 1024 - 1 - 14;
    ASSERT_EQ(0, ble_data_pkg(&c, &p));
    EXPECT_EQ(1024u, p->len);
    free(p);
    c.len++;
    EXPECT_EQ(-1, ble_data_pkg(&c, &p));

    ble_conf_get()->conn_stat.store(BLE_CONN_BOUND_IDLE);
    EXPECT_EQ(-2, ble_data_pkg(&c, &p));
    EXPECT_EQ(0, ble_conf_get()->pair_rand_valid.load());
    EXPECT_EQ(0, memcmp(ble_conf_get()->pair_rand, ZERO6, 6));
}

// Messages packaged in several threads at once take distinct sns.
TEST_F(Frames, TxSnIsTakenOnce)
{
    ble_conf_get()->conn_stat.store(BLE_CONN_READY);
    const int per = 200, threads = 4;
    std::vector<uint32_t> sns[threads];
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&sns, t] {
            for (int i = 0; i < per; i++) {
                ble_cmd c{0, BLE_CMD_DP_REPORT, 0, nullptr, 0};
                ble_pkg *p = nullptr;
                ASSERT_EQ(0, ble_data_pkg(&c, &p));
                sns[t].push_back((uint32_t)p->data[1] << 24 | p->data[2] << 16 | p->data[3] << 8 | p->data[4]);
                free(p);
            }
        });
    for (auto &t : ts)
        t.join();
    std::set<uint32_t> all;
    for (auto &v : sns)
        all.insert(v.begin(), v.end());
    EXPECT_EQ((size_t)(per * threads), all.size());
    EXPECT_EQ(1u, *all.begin());
    EXPECT_EQ((uint32_t)(per * threads), *all.rbegin());
}

// --- transfer ---

std::vector<std::string> peer_lines(const std::string &args, bool must_succeed = true)
{
    const char *py = getenv("PANEL_PYTHON");
    const char *src = getenv("PANEL_SOURCE_DIR");
    std::string cmd =
        std::string(py ? py : "/usr/bin/python3") + " " + (src ? src : ".") + "/tools/ble_phone/ble_mtp.py " + args;
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    static char buf[8192];
    while (p && fgets(buf, sizeof buf, p))
        lines.emplace_back(buf, strcspn(buf, "\n"));
    int rc = p ? pclose(p) : -1;
    if (must_succeed) {
        EXPECT_EQ(0, rc) << cmd;
    }
    return lines;
}

std::vector<std::vector<uint8_t>> g_sent;
int collect(const uint8_t *d, uint8_t n)
{
    g_sent.emplace_back(d, d + n);
    return 0;
}

std::vector<uint8_t> pattern(uint32_t n)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 7 + 3);
    return v;
}

int unpack(const std::vector<uint8_t> &s) { return ble_data_unpack(s.data(), (uint32_t)s.size()); }

// A 1024-byte message in 20-byte sub-packages: 55 of them (00 80 08 and the version byte with 16
// bytes, then 19 bytes each, then the last byte); the peer reassembles it.
TEST(BleMtp, SendsA1024ByteMessageThePeerReassembles)
{
    std::vector<uint8_t> msg = pattern(1024);
    ble_pkg *p = (ble_pkg *)malloc(sizeof(ble_pkg) + msg.size());
    p->len = (uint32_t)msg.size();
    memcpy(p->data, msg.data(), msg.size());
    g_sent.clear();
    ble_mtp_set_send(collect);
    ASSERT_EQ(0, ble_send_data_to_app(p));
    free(p);
    ASSERT_EQ(55u, g_sent.size());
    EXPECT_EQ(0x00, g_sent[0][0]);
    EXPECT_EQ(0x80, g_sent[0][1]);
    EXPECT_EQ(0x08, g_sent[0][2]);
    EXPECT_EQ(3, g_sent[0][3] >> 4);
    EXPECT_EQ(20u, g_sent[0].size());
    for (size_t i = 1; i < 54; i++) {
        EXPECT_EQ(20u, g_sent[i].size()) << i;
        EXPECT_EQ(i, g_sent[i][0]) << i;
    }
    EXPECT_EQ(2u, g_sent[54].size());
    std::string args = "join";
    for (auto &s : g_sent)
        args += " " + hex(s.data(), (uint32_t)s.size());
    std::vector<std::string> got = peer_lines(args);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("3 " + std::to_string(g_sent[0][3] & 0x0F) + " " + hex(msg.data(), 1024), got[0]);

    // And back: the peer's sub-packages reassemble on the gateway.
    std::vector<std::string> subs = peer_lines("split 20 3 5 " + hex(msg.data(), 1024));
    ASSERT_EQ(55u, subs.size());
    for (size_t i = 0; i < subs.size(); i++)
        ASSERT_EQ(i + 1 < subs.size() ? MTP_CONTINUE : 0, unpack(unhex(subs[i]))) << i;
    EXPECT_EQ(1024u, ble_rx_buf_get()->total);
    EXPECT_EQ(0, memcmp(ble_rx_buf_get()->data, msg.data(), 1024));
    EXPECT_EQ(3, ble_mtp_ctx_version(ble_rx_ctx_get()));
    EXPECT_EQ(5, ble_mtp_ctx_seq(ble_rx_ctx_get()));

    // Numbers from 128 on take two bytes.
    ble_mtp_ctx *c = ble_mtp_ctx_create();
    std::vector<uint8_t> big(3000, 1);
    int r;
    while ((r = ble_mtp_pkg_encode(c, 3, big.data(), 3000)) == MTP_CONTINUE && c->number < 128)
        ;
    ASSERT_EQ(MTP_CONTINUE, ble_mtp_pkg_encode(c, 3, big.data(), 3000));
    EXPECT_EQ(0x80, c->buf[0]);
    EXPECT_EQ(0x01, c->buf[1]);
    ble_mtp_ctx_free(c);
}

// The frame sequence counts 0..15 once, then stays 0.
TEST(BleMtp, FrameSequenceStopsAtFifteen)
{
    std::vector<int> seqs;
    uint8_t b = 1;
    for (int i = 0; i < 40; i++) {
        ble_mtp_ctx *c = ble_mtp_ctx_create();
        ASSERT_EQ(0, ble_mtp_pkg_encode(c, 3, &b, 1));
        seqs.push_back(c->buf[2] & 0x0F);
        ble_mtp_ctx_free(c);
    }
    size_t i = 0;
    while (i + 1 < seqs.size() && seqs[i + 1] == seqs[i] + 1)
        i++;
    EXPECT_EQ(15, seqs[i]);
    for (size_t k = i + 1; k < seqs.size(); k++)
        EXPECT_EQ(0, seqs[k]) << k;
}

// Reassembly cases: 300 is AC 02; a repeated number changes nothing; a skipped one is refused and
// clears the buffer; total 0 completes at once; a sub-package shorter than its header or longer
// than the buffer is refused; past 1024 bytes the message is refused until a new first part.
TEST(BleMtp, ReassemblyCases)
{
    std::vector<uint8_t> msg = pattern(300);
    std::vector<std::string> subs = peer_lines("split 20 3 1 " + hex(msg.data(), 300));
    ASSERT_GE(subs.size(), 4u);
    EXPECT_EQ("00ac0231", subs[0].substr(0, 8));
    EXPECT_EQ(MTP_CONTINUE, unpack(unhex(subs[0])));
    EXPECT_EQ(MTP_CONTINUE, unpack(unhex(subs[1])));
    EXPECT_EQ(MTP_CONTINUE, unpack(unhex(subs[1])));
    EXPECT_EQ(16u + 19u, ble_rx_buf_get()->total);
    for (size_t i = 2; i < subs.size(); i++)
        EXPECT_EQ(i + 1 < subs.size() ? MTP_CONTINUE : 0, unpack(unhex(subs[i])));
    EXPECT_EQ(300u, ble_rx_buf_get()->total);
    EXPECT_EQ(0, memcmp(ble_rx_buf_get()->data, msg.data(), 300));

    EXPECT_EQ(MTP_CONTINUE, unpack(unhex(subs[0])));
    EXPECT_EQ(MTP_CONTINUE, unpack(unhex(subs[1])));
    EXPECT_EQ(MTP_SEQ_ERR, unpack(unhex(subs[3])));
    EXPECT_EQ(0u, ble_rx_buf_get()->total);
    EXPECT_EQ(MTP_SEQ_ERR, unpack(unhex(subs[2]))); // no message in progress any more

    EXPECT_EQ(0, unpack({0x00, 0x00, 0x30}));
    EXPECT_EQ(0u, ble_rx_buf_get()->total);

    EXPECT_EQ(MTP_CONTINUE, unpack(unhex(subs[0])));
    EXPECT_EQ(MTP_INVALID_PARAM, unpack({0x81}));          // the number runs past the write
    EXPECT_EQ(0u, ble_rx_buf_get()->total);
    EXPECT_EQ(MTP_INVALID_PARAM, unpack({0x00, 0xAC}));    // the total runs past the write
    EXPECT_EQ(MTP_INVALID_PARAM, unpack({0x00, 0xAC, 0x02})); // no version byte
    EXPECT_EQ(MTP_TOO_LARGE, unpack({0x00, 0x80, 0x80, 0x80, 0x80, 0x01, 0x30}));
    std::vector<uint8_t> wide = {0x00, 0xAC, 0x02, 0x31};
    wide.resize(4 + 30, 0x55); // a write longer than the 20-byte sub-package size
    EXPECT_EQ(MTP_INVALID_PARAM, unpack(wide));
    EXPECT_EQ(0u, ble_rx_buf_get()->total);

    std::vector<uint8_t> huge = pattern(1100);
    std::vector<std::string> hs = peer_lines("split 20 3 1 " + hex(huge.data(), 1100));
    size_t i = 0;
    for (; i < hs.size(); i++) {
        int r = unpack(unhex(hs[i]));
        if (r != MTP_CONTINUE) {
            EXPECT_EQ(MTP_INVALID_PARAM, r);
            break;
        }
    }
    EXPECT_EQ(54u, i); // 16 + 53 * 19 = 1023: the 55th part crosses 1024
    EXPECT_EQ(MTP_INVALID_PARAM, unpack(unhex(hs[i + 1])));
    EXPECT_EQ(MTP_CONTINUE, unpack(unhex(subs[0])));
    EXPECT_EQ(16u, ble_rx_buf_get()->total);
}

// Key-length-value lists.
TEST(BleKlv, ParseBuildAndRefuse)
{
    const uint8_t in[] = {0x01, 0x01, 0x01, 0x01, 0x02, 0x02, 0x04, 0x00, 0x00, 0x00, 0x05};
    ble_klv_node *l = nullptr;
    ASSERT_EQ(0, data_2_klvlist(in, sizeof in, &l));
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(2, l->id);
    EXPECT_EQ(BLE_DP_VALUE, l->type);
    EXPECT_EQ("00000005", hex(l->data, l->len));
    ASSERT_NE(nullptr, l->next);
    EXPECT_EQ(1, l->next->id);
    EXPECT_EQ("01", hex(l->next->data, l->next->len));
    EXPECT_EQ(nullptr, l->next->next);
    ble_klv_list_free(l);

    struct {
        std::vector<uint8_t> in;
        int rc;
    } bad[] = {{{0x01, 0x01, 0x05, 0xAA}, -1}, {{0x01, 0x01}, -1}, {{}, -1},
               {{0x01, 0x01, 0x01, 0x01, 0x02}, -1}, {{0x01, 0x01, 0x01, 0x01, 0x02, 0x02}, -1}};
    for (auto &b : bad) {
        l = nullptr;
        uint8_t dummy = 0;
        EXPECT_EQ(b.rc, data_2_klvlist(b.in.empty() ? &dummy : b.in.data(), (uint32_t)b.in.size(), &l));
        EXPECT_EQ(nullptr, l);
    }
    EXPECT_EQ(-2, data_2_klvlist(nullptr, 3, &l));

    uint32_t e300 = 300, e5 = 5, e70k = 70000, t = 1, v = 0x01020304;
    l = ble_klv_node_add(nullptr, 1, BLE_DP_BOOL, &t, 4);
    l = ble_klv_node_add(l, 2, BLE_DP_ENUM, &e300, 4);
    l = ble_klv_node_add(l, 3, BLE_DP_ENUM, &e5, 4);
    l = ble_klv_node_add(l, 4, BLE_DP_ENUM, &e70k, 4);
    l = ble_klv_node_add(l, 5, BLE_DP_VALUE, &v, 4);
    l = ble_klv_node_add(l, 6, BLE_DP_STR, "hi", 2);
    ASSERT_NE(nullptr, l);
    uint8_t *out = nullptr;
    uint32_t n = 0;
    const uint8_t when[4] = {0x5F, 0x00, 0x00, 0x01};
    uint32_t tv;
    memcpy(&tv, when, 4);
    ASSERT_EQ(0, ble_klv_list_to_data(l, &out, &n, &tv));
    EXPECT_EQ("015f000001"
              "060302" "6869"
              "05020401020304"
              "04040400011170"
              "03040105"
              "020402012c" // an enum of 300: 01 2C, length 2
              "01010101",
              hex(out, n));
    free(out);
    EXPECT_EQ(nullptr, ble_klv_node_add(l, 7, BLE_DP_VALUE, &v, 3)); // frees the list
    EXPECT_EQ(nullptr, ble_klv_node_add(nullptr, 7, 10, &v, 4));
    EXPECT_EQ(nullptr, ble_klv_node_add(nullptr, 7, BLE_DP_RAW, nullptr, 4));
    EXPECT_EQ(-2, ble_klv_list_to_data(nullptr, &out, &n, nullptr));
}

// A whole write path: the peer's sealed request cut into sub-packages; a protocol version of 1 is
// refused once complete.
TEST_F(Frames, RequestOverSubPackages)
{
    std::vector<uint8_t> env = seal(1, 3, BLE_CMD_DEV_INFO, {});
    for (int version : {3, 1}) {
        std::vector<std::string> subs =
            peer_lines("split 20 " + std::to_string(version) + " 2 " + hex(env.data(), (uint32_t)env.size()));
        ASSERT_EQ(2u, subs.size()); // 33 bytes: 17, then 16
        for (size_t i = 0; i + 1 < subs.size(); i++) {
            std::vector<uint8_t> s = unhex(subs[i]);
            EXPECT_EQ(MTP_CONTINUE, qx_ble_rx_proc(&cmd_, s.data(), (uint32_t)s.size()));
        }
        std::vector<uint8_t> last = unhex(subs.back());
        free(cmd_.data);
        cmd_ = ble_cmd{};
        if (version == 3) {
            ASSERT_EQ(0, qx_ble_rx_proc(&cmd_, last.data(), (uint32_t)last.size()));
            EXPECT_EQ(3u, cmd_.sn);
            EXPECT_EQ(BLE_CMD_DEV_INFO, cmd_.cmd);
        } else {
            EXPECT_EQ(-2, qx_ble_rx_proc(&cmd_, last.data(), (uint32_t)last.size()));
        }
    }
}

// --- advertising ---

// Runs text2pcap (link type 251, Bluetooth LE link layer) and tshark over one advertising PDU and
// answers the fields named, tab-separated.
std::string tshark_fields(uint8_t pdu_type, const uint8_t *payload, uint32_t len, const std::string &fields)
{
    char dir[] = "/tmp/ble_adv_XXXXXX";
    if (!mkdtemp(dir))
        return "no temp dir";
    std::string txt = std::string(dir) + "/p.txt", pcap = std::string(dir) + "/p.pcap";
    std::vector<uint8_t> pdu = {0xD6, 0xBE, 0x89, 0x8E, pdu_type, (uint8_t)(6 + len), 1, 2, 3, 4, 5, 6};
    pdu.insert(pdu.end(), payload, payload + len);
    pdu.insert(pdu.end(), {0, 0, 0}); // CRC, not checked
    FILE *f = fopen(txt.c_str(), "w");
    fprintf(f, "0000");
    for (uint8_t b : pdu)
        fprintf(f, " %02x", b);
    fprintf(f, "\n");
    fclose(f);
    std::string cmd = "text2pcap -q -l 251 " + txt + " " + pcap + " >/dev/null 2>&1 && tshark -r " + pcap +
                      " -T fields" + fields + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[1024] = {0};
    if (p && !fgets(buf, sizeof buf, p))
        buf[0] = 0;
    if (p)
        pclose(p);
    unlink(txt.c_str());
    unlink(pcap.c_str());
    rmdir(dir);
    return std::string(buf, strcspn(buf, "\n"));
}

const char UUID20[] = "qx12ab34cd56ef78gh9Z";
const char PID[] = "pk0123456789abcd";

// Unbound and bound payloads as the peer and tshark read them: flags, UUID 0xA201, service data
// with the product id (bound: the hex-ECB form), the name, company 0x07D0, status flags, the packed
// device id encrypted under MD5 of the advertised product-id bytes.
TEST(BleAdv, PayloadsReadByPeerAndTshark)
{
    if (system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark and text2pcap (Debian's tshark package) are needed";
    ble_conf_param *c = ble_conf_get();
    ASSERT_EQ(0, ble_product_id_set(1, (const uint8_t *)PID, 16, UUID20, (const uint8_t *)AUTH));
    EXPECT_EQ(20, c->uuid_len);
    EXPECT_EQ(peer(std::string("devid ") + UUID20), hex(c->dev_id, 16));
    char back[21] = {0};
    ble_dev_id_unpack(c->dev_id, back);
    EXPECT_STREQ(UUID20, back);
    memcpy(c->login_key, LOGIN, 6);
    memset(c->name, 0, sizeof c->name);
    c->user_cfg_set.store(1);
    c->keep_adv.store(1);
    for (uint8_t bound : {0, 1}) {
        c->bound_flag.store(bound);
        ASSERT_EQ(0, ble_adv_data_build());
        ASSERT_EQ(28, c->adv_len);
        ASSERT_EQ(30, c->rsp_len);
        EXPECT_EQ("0201060302" "01a2" "1416" "01a2" "01", hex(c->adv, 12));
        std::string shown = hex(c->adv + 12, 16);
        if (!bound) {
            EXPECT_EQ(hex((const uint8_t *)PID, 16), shown);
        } else {
            uint8_t key[16];
            memcpy(key, LOGIN, 6);
            memcpy(key + 6, c->dev_id, 10);
            EXPECT_EQ(peer("hexecb " + hex(key, 16) + " " + hex(c->dev_id, 16)).substr(2, 32), shown);
        }
        EXPECT_EQ(peer("md5cbc " + shown + " " + hex(c->dev_id, 16)), hex(c->rsp + 14, 16));
        EXPECT_EQ(std::string("03095158") + "19ffd007" + (bound ? "83" : "03") + "0303000c00", hex(c->rsp, 14));

        std::string adv = tshark_fields(0x00, c->adv, c->adv_len,
                                        " -e btcommon.eir_ad.entry.flags.le_general_discoverable_mode"
                                        " -e btcommon.eir_ad.entry.uuid_16");
        EXPECT_EQ("0x01\t0xa201,0xa201", adv);
        std::string rsp = tshark_fields(0x04, c->rsp, c->rsp_len,
                                        " -e btcommon.eir_ad.entry.device_name -e btcommon.eir_ad.entry.company_id");
        EXPECT_EQ("QX\t0x07d0", rsp);
    }
    c->bound_flag.store(0);
    c->user_cfg_set.store(0);
    ASSERT_EQ(0, ble_product_id_set(0, nullptr, 0, "0123456789abcdef", (const uint8_t *)AUTH));
    EXPECT_EQ(16, c->uuid_len);
    EXPECT_EQ(0, memcmp(c->dev_id, "0123456789abcdef", 16));
    snprintf(c->name, sizeof c->name, "Ab");
    ASSERT_EQ(0, ble_adv_data_build());
    EXPECT_EQ(12, c->adv_len);
    EXPECT_EQ(4, c->adv[7]);
    EXPECT_EQ("Ab", std::string((const char *)c->rsp + 2, 2));
    EXPECT_EQ(0, c->rsp[10]);
    EXPECT_EQ(0x01, c->rsp[8]); // no cloud, not bound, no keep-advertising
    EXPECT_EQ(peer("md5cbc - " + hex(c->dev_id, 16)), hex(c->rsp + 14, 16));
    EXPECT_EQ(-2, ble_product_id_set(0, (const uint8_t *)PID, 17, UUID20, (const uint8_t *)AUTH));
    EXPECT_EQ(-2, ble_adv_name_set("abcdef"));
    EXPECT_EQ(-2, ble_adv_name_set(nullptr));
    EXPECT_EQ(0, ble_adv_name_set("ab"));
    EXPECT_STREQ("ab", ble_adv_name_get());
}

// --- the whole receive and send path over the work queues ---

std::mutex g_sent_mu;
std::vector<std::vector<uint8_t>> g_air; // sub-packages the gateway notified
std::vector<ble_cmd> g_handled;          // commands the registered handler saw (data not kept)
int air(const uint8_t *d, uint8_t n)
{
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_air.emplace_back(d, d + n);
    return 0;
}
void handler(const ble_cmd *c)
{
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_handled.push_back(ble_cmd{c->sn, c->cmd, c->len, nullptr, c->mode});
}

// The messages on the air so far, each as its sub-packages joined by the peer and opened.
std::vector<std::string> messages_on_air()
{
    std::vector<std::vector<std::vector<uint8_t>>> msgs;
    {
        std::lock_guard<std::mutex> g(g_sent_mu);
        for (auto &s : g_air) {
            if (s[0] == 0)
                msgs.emplace_back();
            if (!msgs.empty())
                msgs.back().push_back(s);
        }
    }
    // The peer's readings, kept: a test asks again for the messages it has seen (the keys of the
    // reading are part of what is asked).
    static std::map<std::string, std::string> seen;
    std::vector<std::string> out;
    for (auto &m : msgs) {
        std::string args = "join";
        for (auto &s : m)
            args += " " + hex(s.data(), (uint32_t)s.size());
        uint8_t srand[16];
        ble_srand_get(srand);
        std::string keys = std::string(AUTH) + " " + hex(srand, 16) + " " + hex(ble_conf_get()->pair_rand, 6) + " " +
                           hex(LOGIN, 6) + " ";
        auto it = seen.find(keys + args);
        if (it != seen.end()) {
            out.push_back(it->second);
            continue;
        }
        std::vector<std::string> j = peer_lines(args + " 2>/dev/null", false);
        if (j.size() != 1)
            return out; // still arriving
        std::string env = j[0].substr(j[0].rfind(' ') + 1);
        std::string opened = peer(keys + env, "ble_frame.py open");
        seen[keys + args] = opened;
        out.push_back(opened);
    }
    return out;
}

// Waits (up to 5 s) for n complete messages on the air.
std::vector<std::string> wait_messages(size_t n)
{
    // Wait for n first sub-packages and a quiet air (sub-packages leave 20 ms apart), then ask the
    // peer once.
    size_t last = 0;
    int quiet = 0;
    for (int i = 0; i < 250 && quiet < 4; i++) {
        usleep(20000);
        std::lock_guard<std::mutex> g(g_sent_mu);
        size_t firsts = 0;
        for (auto &s : g_air)
            firsts += s[0] == 0;
        quiet = firsts >= n && g_air.size() == last ? quiet + 1 : 0;
        last = g_air.size();
    }
    return messages_on_air();
}

void write_from_phone(const std::vector<uint8_t> &env)
{
    for (auto &s : peer_lines("split 20 3 1 " + hex(env.data(), (uint32_t)env.size()))) {
        std::vector<uint8_t> b = unhex(s);
        ble_rev_package(b.data(), (uint32_t)b.size());
    }
}

class Service : public Frames {
protected:
    void SetUp() override
    {
        Frames::SetUp();
        ASSERT_EQ(0, pal_workq_init());
        ble_mtp_set_send(air);
        // What an earlier test still had on its way out lands before the clear: the send queue
        // empty and the air quiet for longer than the gap between two sub-packages.
        size_t last = (size_t)-1;
        for (int i = 0, quiet = 0; i < 100 && quiet < 3; i++) {
            usleep(20000);
            std::lock_guard<std::mutex> g(g_sent_mu);
            bool idle = pal_workq_get_num(WORKQ_HIGHTPRI) == 0 && g_air.size() == last;
            quiet = idle ? quiet + 1 : 0;
            last = g_air.size();
        }
        std::lock_guard<std::mutex> g(g_sent_mu);
        g_air.clear();
        g_handled.clear();
    }
};

// Device information, then PAIR_REQ (answer 00 and, activated without a cloud, the time query in
// mode 5), then a data-point command; each command reaches the handler once. Before pairing a
// data-point command gets nothing.
TEST_F(Service, PhoneSessionOverTheAir)
{
    ble_cmd_handler *h = nullptr;
    ASSERT_EQ(0, kora_bt_sdk_handler_register(&h, handler));
    set_gw_active_stat(2);

    write_from_phone(seal(0, 1, BLE_CMD_FRM_CMD_SEND, {1, 1, 1, 1}));
    write_from_phone(seal(1, 2, BLE_CMD_DEV_INFO, {}));
    std::vector<std::string> m = wait_messages(1);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(0u, m[0].find("1 1 2 0 "));
    EXPECT_EQ(8u + 168u, m[0].size());

    std::vector<uint8_t> id(DEV_ID, DEV_ID + 16);
    write_from_phone(seal(5, 3, BLE_CMD_PAIR_REQ, id));
    m = wait_messages(3);
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ("5 2 3 1 00", m[1]);
    EXPECT_EQ("5 3 0 32785 -", m[2]); // 0x8011, no data
    EXPECT_EQ(BLE_CONN_READY, ble_conf_get()->conn_stat.load());

    write_from_phone(seal(4, 4, BLE_CMD_FRM_CMD_SEND, {1, 1, 1, 1}));
    for (int i = 0; i < 250; i++) {
        {
            std::lock_guard<std::mutex> g(g_sent_mu);
            if (g_handled.size() >= 3)
                break;
        }
        usleep(20000);
    }
    {
        std::lock_guard<std::mutex> g(g_sent_mu);
        ASSERT_EQ(3u, g_handled.size());
        EXPECT_EQ(BLE_CMD_DEV_INFO, g_handled[0].cmd);
        EXPECT_EQ(BLE_CMD_PAIR_REQ, g_handled[1].cmd);
        EXPECT_EQ(BLE_CMD_FRM_CMD_SEND, g_handled[2].cmd);
        EXPECT_EQ(4, g_handled[2].len);
    }
    EXPECT_EQ(3u, messages_on_air().size());

    // Not connected: nothing is sent, and 0 is the answer.
    ble_conf_get()->conn_stat.store(BLE_CONN_BOUND_IDLE);
    ble_cmd c{0, BLE_CMD_NET_STATUS, 0, nullptr, 0};
    EXPECT_EQ(0, kora_ble_sdk_send(&c));
    set_gw_active_stat(0);
    kora_bt_sdk_handler_unregister(h);
}

// A wrong id answers 01 and then drops the phone (the answer is on the air before the drop); ten
// handlers fit, the eleventh is refused.
TEST_F(Service, WrongIdAndHandlerSlots)
{
    write_from_phone(seal(4, 1, BLE_CMD_PAIR_REQ, std::vector<uint8_t>(16, 'z')));
    std::vector<std::string> m = wait_messages(1);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ("4 1 1 1 01", m[0]);
    EXPECT_EQ(1, g_disconnects);

    std::vector<ble_cmd_handler *> hs;
    for (int i = 0; i < BLE_HANDLER_SLOTS; i++) {
        ble_cmd_handler *h = nullptr;
        ASSERT_EQ(0, kora_bt_sdk_handler_register(&h, handler));
        hs.push_back(h);
    }
    ble_cmd_handler *extra = nullptr;
    EXPECT_EQ(-22, kora_bt_sdk_handler_register(&extra, handler));
    ASSERT_NE(nullptr, extra);
    free(extra);
    for (auto *h : hs)
        kora_bt_sdk_handler_unregister(h);
}

// --- time, unbind and reset ---

int g_nw = 0;
int nw_status() { return g_nw; }

std::vector<uint8_t> time_answer(const char *digits, uint16_t zone)
{
    std::vector<uint8_t> d(digits, digits + strlen(digits));
    d.push_back((uint8_t)(zone >> 8));
    d.push_back((uint8_t)zone);
    return d;
}

// The app's time answer: rounding at 500 ms, the zone in hundredths of an hour, ignored while the
// cloud is connected, when already right, and when malformed.
TEST(BleTime, SetTimeTable)
{
    GW_LINK_OPS_S ops{};
    ops.get_nw_status = nw_status;
    gw_cntl_reg_link_ops(&ops);
    struct {
        const char *digits;
        uint16_t zone;
        int nw;
        uint32_t want_posix; // 0: unchanged
        int want_zone;
    } cases[] = {
        {"1700000000499", 0x0320, 0, 1700000000, 28800},
        {"1700000100500", 0xFCE0, 1, 1700000101, -28800},
        {"1700000900000", 0x0000, 2, 0, -28800},  // the cloud gives the time
        {"1700000101000", 0x0320, 0, 0, -28800},  // already right (synced, within 5 s)
        {"0000000000000", 0x0320, 0, 0, -28800},
        {"17000009x0000", 0x0320, 0, 0, -28800},
        {"1700000300000", 0x0032, 0, 1700000300, 1800},
    };
    for (auto &c : cases) {
        g_nw = c.nw;
        uint32_t before = uni_time_get_posix();
        std::vector<uint8_t> d = time_answer(c.digits, c.zone);
        ble_cmd cmd{9, BLE_CMD_TIME, (uint16_t)d.size(), d.data(), 4};
        bt_cmd_handle(&cmd);
        uint32_t now = uni_time_get_posix();
        if (c.want_posix) {
            EXPECT_LE(c.want_posix, now) << c.digits;
            EXPECT_GE(c.want_posix + 1, now) << c.digits;
        } else {
            EXPECT_LE(before, now) << c.digits;
            EXPECT_GE(before + 1, now) << c.digits;
        }
        int zone = 0;
        uni_get_time_zone_seconds(&zone);
        EXPECT_EQ(c.want_zone, zone) << c.digits;
    }
    std::vector<uint8_t> d = time_answer("1700000000499", 0x0320);
    d.pop_back();
    bt_set_time(d.data(), (uint32_t)d.size());
    int zone = 0;
    uni_get_time_zone_seconds(&zone);
    EXPECT_EQ(1800, zone);
    g_nw = 0;
    gw_cntl_reg_link_ops(nullptr);
}

int g_unactive = 0, g_reset = 0;
int unactive(const uint8_t req[8])
{
    EXPECT_EQ(1, req[0]);
    return ++g_unactive;
}
int do_reset(const uint8_t req[8])
{
    EXPECT_EQ(1, req[0]);
    return ++g_reset;
}

// Unbind and reset answer 00 and run their action; exception unbind acts only on an activated
// gateway and while its switch is on.
TEST_F(Service, UnbindResetAndExceptionUnbind)
{
    ble_conf_get()->conn_stat.store(BLE_CONN_READY);
    bt_unbind_cb_set(unactive, do_reset);
    set_gw_active_stat(0);
    struct {
        uint16_t cmd;
        uint8_t active;
        int unactive, reset;
    } cases[] = {{BLE_CMD_UNBIND, 0, 1, 0},      {BLE_CMD_RESET, 0, 0, 1},   {BLE_CMD_EXPT_UNBIND, 0, 0, 0},
                 {BLE_CMD_EXPT_UNBIND, 2, 1, 0}, {BLE_CMD_EXPT_UNBIND, 4, 1, 0}, {BLE_CMD_PASSTHROUGH, 2, 0, 0}};
    uint32_t sn = 50, sent = 0;
    for (auto &c : cases) {
        g_unactive = g_reset = 0;
        set_gw_active_stat(c.active);
        uint8_t data[3] = {1, 2, 3};
        ble_cmd cmd{sn, c.cmd, 3, data, 4};
        bt_cmd_handle(&cmd);
        EXPECT_EQ(c.unactive, g_unactive) << c.cmd;
        EXPECT_EQ(c.reset, g_reset) << c.cmd;
        if (c.cmd != BLE_CMD_PASSTHROUGH) {
            sent++;
            std::vector<std::string> m = wait_messages(sent);
            ASSERT_EQ(sent, m.size());
            EXPECT_EQ("4 " + std::to_string(sent) + " " + std::to_string(sn) + " " + std::to_string(c.cmd) + " 00",
                      m.back());
        }
        sn++;
    }
    bt_expt_unbind_disable();
    g_unactive = 0;
    ble_cmd cmd{sn, BLE_CMD_EXPT_UNBIND, 0, nullptr, 4};
    bt_cmd_handle(&cmd);
    EXPECT_EQ(0, g_unactive);
    set_gw_active_stat(0);
    bt_unbind_cb_set(nullptr, nullptr);
}

} // namespace

namespace {
std::vector<int> g_stat_seen;
void stat_seen(int s) { g_stat_seen.push_back(s); }
void no_handler(const ble_cmd *) {}
} // namespace

// Connection state, its callback on changes only, the bound flag and login-key checks.
TEST(BleSvcCtrl, ControlWordsAndConnectionState)
{
    ble_conf_param *c = ble_conf_get();
    c->conn_stat.store(BLE_CONN_NONE);
    g_stat_seen.clear();
    ble_conn_stat_cb_register(stat_seen);
    ble_conn_stat_set(BLE_CONN_READY);
    ble_conn_stat_set(BLE_CONN_READY);
    ble_conn_stat_set(BLE_CONN_BOUND_IDLE);
    EXPECT_EQ((std::vector<int>{BLE_CONN_READY, BLE_CONN_BOUND_IDLE}), g_stat_seen);
    EXPECT_EQ(0, kora_ble_is_connected());
    ble_conn_stat_set(BLE_CONN_READY);
    EXPECT_EQ(1, kora_ble_is_connected());

    EXPECT_EQ(-2, ble_bound_set(2));
    EXPECT_EQ(-2, ble_login_key_bound_set("abcdef", 3));
    EXPECT_EQ(-2, ble_login_key_set(LOGIN, 5));
    ASSERT_EQ(0, ble_login_key_bound_set("zyxwvuTAIL", 0));
    EXPECT_EQ(0, memcmp("zyxwvu", ble_login_key_get(), 6));
    EXPECT_EQ(0, ble_bound_get());
    ASSERT_EQ(0, ble_login_key_set(LOGIN, 6));
    EXPECT_EQ(0, memcmp(LOGIN, ble_login_key_get(), 6));

    // Port events: connection state by the bound flag, the pair rand dropped on disconnection.
    ble_port_event(1, 1, nullptr);
    EXPECT_EQ(BLE_CONN_UNBOUND_CONN, ble_conn_stat_get());
    c->pair_rand_valid.store(1);
    ble_port_event(1, 0, nullptr);
    EXPECT_EQ(BLE_CONN_UNBOUND_IDLE, ble_conn_stat_get());
    EXPECT_EQ(0, c->pair_rand_valid.load());
    c->bound_flag.store(1);
    ble_port_event(1, 1, nullptr);
    EXPECT_EQ(BLE_CONN_READY, ble_conn_stat_get());
    ble_port_event(1, 0, nullptr);
    EXPECT_EQ(BLE_CONN_BOUND_IDLE, ble_conn_stat_get());
    ble_conn_stat_cb_register(nullptr);
    memcpy(c->login_key, LOGIN, 6);
}

// A failed start clears the started mark: the next start tries again rather than answering -21.
TEST(BleSvcCtrl, FailedStartIsRetriedAndSecondStartAnswersStarted)
{
    ble_sdk_param p = {"qxgw0123456789abcdef", AUTH};
    // The start takes three slots (its command, data-point and activation handlers): with two
    // free it fails at the third and gives the two back.
    ble_cmd_handler *fill[BLE_HANDLER_SLOTS] = {};
    for (int i = 0; i < BLE_HANDLER_SLOTS - 2; i++)
        ASSERT_EQ(0, kora_bt_sdk_handler_register(&fill[i], no_handler));
    EXPECT_EQ(-22, kora_bt_sdk_init(&p));
    ASSERT_EQ(0, kora_bt_sdk_handler_register(&fill[BLE_HANDLER_SLOTS - 2], no_handler));
    ASSERT_EQ(0, kora_bt_sdk_handler_register(&fill[BLE_HANDLER_SLOTS - 1], no_handler));
    for (int i = 0; i < 3; i++) {
        kora_bt_sdk_handler_unregister(fill[i]);
        fill[i] = nullptr;
    }
    EXPECT_EQ(0, kora_bt_sdk_init(&p));
    ble_conf_get()->bound_flag.store(0);
    EXPECT_EQ(BLE_ERR_STARTED, kora_bt_sdk_init(&p));
    EXPECT_EQ(1, ble_conf_get()->bound_flag.load()); // rebuilt on every call
    EXPECT_STREQ("QX", ble_conf_get()->name);
    kora_bt_sdk_close();
    EXPECT_EQ(0, kora_bt_sdk_init(&p));
    kora_bt_sdk_close();
    for (auto *h : fill)
        kora_bt_sdk_handler_unregister(h);
    memcpy(ble_conf_get()->auth_key, AUTH, 32);
    memcpy(ble_conf_get()->login_key, LOGIN, 6);
}

// Start-up attribute 0 starts nothing; the Wi-Fi idle step's BLE-disable slot closes the service.
TEST(BleSvcCtrl, StartupAttributeAndWifiIdleDisable)
{
    ble_sdk_param p = {"qxgw0123456789abcdef", AUTH};
    kora_ble_startup_attr_set(0);
    EXPECT_EQ(0, kora_bt_link_open(2));
    EXPECT_EQ(0, kora_bt_sdk_init(&p)); // nothing was started
    kora_bt_sdk_close();
    kora_ble_startup_attr_set(0xFF);

    kora_bt_link_init();
    EXPECT_EQ(1, kora_ble_service_enabled());
    kora_wifi_netcfg_cbs_ble_disable();
    EXPECT_EQ(0, kora_ble_service_enabled());
    ble_conf_get()->conn_stat.store(BLE_CONN_READY);
    EXPECT_EQ(0, kora_ble_is_connected());
    EXPECT_EQ(0, kora_bt_sdk_init(&p)); // closed: does nothing
    kora_ble_service_enable_set(1);
    memcpy(ble_conf_get()->auth_key, AUTH, 32);
    memcpy(ble_conf_get()->login_key, LOGIN, 6);
}

// --- advertising policy and monitors, on the driven clock ---

namespace {

void driven_clock_install() { driven_clock::install(); }
void advance(uint32_t ms) { driven_clock::advance(ms, 1000); }

std::mutex g_port_mu;
std::vector<std::string> g_port; // what the service asked of the port
void port_rec(const char *what)
{
    std::lock_guard<std::mutex> g(g_port_mu);
    g_port.push_back(what);
}
std::vector<std::string> port_calls()
{
    std::lock_guard<std::mutex> g(g_port_mu);
    std::vector<std::string> v;
    v.swap(g_port);
    return v;
}

// The port calls made once the high-priority queue has run what is queued (the drop of a phone
// follows the sends queued before it).
std::vector<std::string> port_calls_queued()
{
    for (int i = 0; i < 200; i++) {
        {
            std::lock_guard<std::mutex> g(g_port_mu);
            if (!g_port.empty())
                break;
        }
        usleep(10000);
    }
    return port_calls();
}

int sent_to_cloud(const uint8_t *, uint32_t, const char *, uint8_t, uint32_t) { return 0; }
netmgr_link g_wired = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, nullptr};
// The cloud session stand-in counts as connected while set and the active (wired) link is up.
void cloud(bool up) { mqc_custom_pub_set_sender(up ? sent_to_cloud : nullptr); }

class Policy : public Service {
protected:
    void SetUp() override
    {
        Service::SetUp();
        driven_clock_install();
        ble_conf_param *c = ble_conf_get();
        c->ops.disconnect = [] { port_rec("disconnect"); };
        c->ops.adv_start = [] { port_rec("adv_start"); return 0; };
        c->ops.adv_stop = [] { port_rec("adv_stop"); return 0; };
        c->ops.conn_monitor_stop = ble_conn_monitor_stop;
        c->ops.netstat_force = ble_netstat_force_set;
        if (!netmgr_linkage_get(NETMGR_LINK_WIRED)) {
            ASSERT_EQ(0, netmgr_linkage_register(&g_wired));
        }
        netmgr_linkage_set_status(netmgr_linkage_get(NETMGR_LINK_WIRED), 1);
        // After the link table's set-up, which registers the link manager's own operations.
        GW_LINK_OPS_S ops{};
        ops.get_nw_status = nw_status;
        gw_cntl_reg_link_ops(&ops);
        g_nw = 0;
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        ble_adv_allowed_set(1);
        ble_adv_follow_cloud_set(1);
        ble_user_cfg cfg{};
        ble_user_cfg_set(&cfg);
        ASSERT_EQ(0, ble_monitor_start());
        advance(BLE_MONITOR_PERIOD_MS); // the wired link's first sight, the status of the last test
        port_calls();
        wait_messages(0);
        std::lock_guard<std::mutex> g(g_sent_mu);
        g_air.clear();
    }
    void TearDown() override
    {
        ble_monitor_stop();
        cloud(false);
        gw_cntl_reg_link_ops(nullptr);
        Service::TearDown();
    }
};

// Cloud up: the paired phone is dropped at the first tick that also finds the gateway's network
// status at cloud connected (behind that status, which it hears first) and advertising stays off
// after its disconnection; cloud down: advertising starts again at the next tick.
TEST_F(Policy, CloudUpStopsAdvertisingAndDropsThePhone)
{
    ASSERT_EQ(0u, netmgr_linkage_is_up(0) ? 0u : 1u) << "the wired link is the active link";
    ble_conf_get()->conn_stat.store(BLE_CONN_READY);
    g_nw = 1;
    advance(BLE_MONITOR_PERIOD_MS);
    ASSERT_EQ(1u, wait_messages(1).size());
    // The MQTT session is up, the status word not yet: the phone stays, told nothing new.
    cloud(true);
    ASSERT_EQ(1, mqc_get_conn_stat());
    advance(BLE_MONITOR_PERIOD_MS);
    EXPECT_TRUE(port_calls().empty());
    EXPECT_EQ(1u, wait_messages(1).size());
    g_nw = 2;
    advance(BLE_MONITOR_PERIOD_MS - 1);
    EXPECT_TRUE(port_calls().empty());
    advance(1);
    EXPECT_EQ(std::vector<std::string>{"disconnect"}, port_calls_queued());
    std::vector<std::string> m = wait_messages(2);
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ(" 30 02", m[1].substr(m[1].size() - 6)); // 0x001E: cloud connected, before the drop
    ble_port_event(1, 0, nullptr); // the port reports the disconnection
    advance(BLE_MONITOR_PERIOD_MS);
    EXPECT_TRUE(port_calls().empty());

    cloud(false);
    advance(BLE_MONITOR_PERIOD_MS);
    EXPECT_EQ(std::vector<std::string>{"adv_start"}, port_calls());
    advance(BLE_MONITOR_PERIOD_MS);
    EXPECT_TRUE(port_calls().empty());

    // Not connected when the cloud comes: advertising is stopped instead.
    cloud(true);
    advance(BLE_MONITOR_PERIOD_MS);
    EXPECT_EQ(std::vector<std::string>{"adv_stop"}, port_calls());
    ble_port_event(1, 0, nullptr);
    EXPECT_TRUE(port_calls().empty()); // the start rule keeps it off while the cloud is up
}

// Keep advertising: the cloud changes nothing, and a disconnection restarts advertising even while
// the cloud is up. Follow cloud 0 keeps it on too; advertising allowed 0 stops it and reports
// nothing.
TEST_F(Policy, KeepAdvertisingAndPolicyWords)
{
    ble_user_cfg cfg{0, 1, 0, nullptr, nullptr};
    ble_user_cfg_set(&cfg);
    EXPECT_EQ(1, ble_user_cfg_keep_adv());
    cloud(true);
    advance(2 * BLE_MONITOR_PERIOD_MS);
    EXPECT_TRUE(port_calls().empty());
    ble_port_event(1, 0, nullptr);
    EXPECT_EQ(std::vector<std::string>{"adv_start"}, port_calls());

    cfg.keep_adv = 0;
    ble_user_cfg_set(&cfg);
    ble_adv_follow_cloud_set(0);
    advance(BLE_MONITOR_PERIOD_MS);
    EXPECT_TRUE(port_calls().empty());

    ble_adv_allowed_set(0);
    cloud(false);
    ble_conf_get()->conn_stat.store(BLE_CONN_UNBOUND_CONN);
    g_nw = 1;
    advance(BLE_MONITOR_PERIOD_MS);
    EXPECT_EQ(std::vector<std::string>{"adv_stop"}, port_calls());
    advance(BLE_MONITOR_PERIOD_MS);
    EXPECT_TRUE(port_calls().empty());
    std::vector<std::string> m = wait_messages(0);
    EXPECT_TRUE(m.empty()) << m[0]; // no status report
}

// A change of the network status reaches the connected phone as 0x001E within one tick; after a
// PAIR_REQ the next tick sends it again unchanged (forced, whatever the Wi-Fi mode).
TEST_F(Policy, NetworkStatusReports)
{
    ble_conf_get()->conn_stat.store(BLE_CONN_READY);
    g_nw = 1;
    advance(BLE_MONITOR_PERIOD_MS);
    std::vector<std::string> m = wait_messages(1);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ("1 1 0 30 01", m[0]); // mode 1 on a gateway not activated
    advance(BLE_MONITOR_PERIOD_MS);
    EXPECT_EQ(1u, wait_messages(1).size());

    // PAIR_REQ on a bound gateway (answer 02) forces the next report.
    ble_conf_get()->bound_flag.store(1);
    std::vector<uint8_t> id(DEV_ID, DEV_ID + 16);
    write_from_phone(seal(4, 1, BLE_CMD_PAIR_REQ, id));
    ASSERT_EQ(2u, wait_messages(2).size());
    advance(BLE_MONITOR_PERIOD_MS);
    m = wait_messages(3);
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ("4 2 1 1 02", m[1]);
    EXPECT_EQ("1 3 0 30 01", m[2]);
    ble_conf_get()->bound_flag.store(0);
    g_nw = 0;
}

// A phone that does not pair is dropped 30 s after it connected; one that pairs stays.
TEST_F(Policy, UnpairedPhoneIsDroppedAtThirtySeconds)
{
    ASSERT_EQ(0, ble_conn_monitor_create());
    ble_conf_get()->bound_flag.store(0);
    ble_port_event(1, 1, nullptr);
    advance(BLE_CONN_MONITOR_MS - 1);
    EXPECT_TRUE(port_calls().empty());
    advance(1);
    EXPECT_EQ(std::vector<std::string>{"disconnect"}, port_calls());
    ble_port_event(1, 0, nullptr);
    port_calls();

    ble_port_event(1, 1, nullptr);
    std::vector<uint8_t> id(DEV_ID, DEV_ID + 16);
    write_from_phone(seal(4, 1, BLE_CMD_PAIR_REQ, id));
    std::vector<std::string> m = wait_messages(1);
    ASSERT_EQ(1u, m.size()) << m[1];
    EXPECT_EQ(BLE_CONN_READY, ble_conf_get()->conn_stat.load());
    advance(BLE_CONN_MONITOR_MS);
    EXPECT_TRUE(port_calls().empty());
    ble_port_event(1, 0, nullptr);
    port_calls();

    // A phone that leaves before its 30 s: nothing is dropped later.
    ble_port_event(1, 1, nullptr);
    advance(BLE_CONN_MONITOR_MS / 2);
    ble_port_event(1, 0, nullptr);
    EXPECT_EQ(std::vector<std::string>{"adv_start"}, port_calls()); // the cloud is down
    advance(BLE_CONN_MONITOR_MS);
    EXPECT_TRUE(port_calls().empty());
}

} // namespace

// --- network configuration and activation ---

namespace {

std::mutex g_ev_mu;
std::vector<std::string> g_events; // "name text" of the events seen
void ev_rec(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_ev_mu);
    g_events.push_back(s);
}
std::vector<std::string> events()
{
    std::lock_guard<std::mutex> g(g_ev_mu);
    std::vector<std::string> v;
    v.swap(g_events);
    return v;
}
int on_netcfg_data(void *d)
{
    char *t = cJSON_PrintUnformatted((const cJSON *)d);
    ev_rec(std::string("netcfg.data ") + t);
    free(t);
    return 0;
}
int on_bt_link(void *d)
{
    char *t = cJSON_PrintUnformatted((const cJSON *)d);
    ev_rec(std::string("bt_link ") + t);
    free(t);
    return 0;
}
int on_link_activate(void *d)
{
    auto *ev = (netmgr_link_activate_evt *)d;
    ev_rec("link.activate " + std::to_string(ev->stage) + " " + std::to_string(ev->type) + " " +
           (ev->data ? hex((const uint8_t *)ev->data, ev->len) : "-"));
    pal_free(ev->data);
    return 0;
}

class Netcfg : public Service {
protected:
    void SetUp() override
    {
        Service::SetUp();
        static bool subscribed = false;
        if (!subscribed) {
            qx_subscribe_event("netcfg.data", "t_nc", on_netcfg_data, SUBSCRIBE_TYPE_NORMAL);
            qx_subscribe_event("bt_link", "t_bl", on_bt_link, SUBSCRIBE_TYPE_NORMAL);
            qx_subscribe_event(EVENT_LINK_ACTIVATE, "t_la", on_link_activate, SUBSCRIBE_TYPE_NORMAL);
            subscribed = true;
        }
        if (!netmgr_linkage_get(NETMGR_LINK_BT))
            kora_bt_link_init();
        ble_conf_get()->conn_stat.store(BLE_CONN_READY);
        set_gw_active_stat(0);
        events();
    }
    void TearDown() override
    {
        set_gw_active_stat(0);
        Service::TearDown();
    }
    static void handle(void (*h)(const ble_cmd *), uint32_t sn, uint16_t cmd, const std::string &data)
    {
        ble_cmd c{sn, cmd, (uint16_t)data.size(), (uint8_t *)data.data(), 4};
        h(&c);
    }
};

// 0x0021 over the air from an unpaired phone while BLE network configuration runs: answered 00,
// published with "linkage": 3; invalid JSON gets no answer; "netcfg.error" 4 sends 0x0022 00 04.
// Starting clears the bound flag for the advertisement, stopping restores it; the outcome of the
// activation that stopped it still reaches the phone, once, also after a new start.
TEST_F(Netcfg, NetworkConfigurationAndErrors)
{
    ble_conf_get()->bound_flag.store(1);
    ASSERT_EQ(0, bt_netcfg_start());
    EXPECT_EQ(0, ble_bound_get());
    ble_conf_get()->conn_stat.store(BLE_CONN_UNBOUND_CONN);
    std::string js = "{\"ssid\":\"home\",\"pwd\":\"pw12345678\",\"token\":\"AYtok123\"}";
    write_from_phone(seal(1, 1, BLE_CMD_NETCFG, std::vector<uint8_t>(js.begin(), js.end())));
    std::vector<std::string> m = wait_messages(1);
    ASSERT_EQ(1u, m.size()) << m.back();
    EXPECT_EQ("1 1 1 33 00", m[0]);
    EXPECT_EQ(std::vector<std::string>{
                  "netcfg.data {\"ssid\":\"home\",\"pwd\":\"pw12345678\",\"token\":\"AYtok123\",\"linkage\":3}"},
              events());

    write_from_phone(seal(1, 2, BLE_CMD_NETCFG, {'{', '"', 's'}));
    write_from_phone(seal(1, 3, BLE_CMD_NETCFG, {}));
    EXPECT_EQ(1u, wait_messages(1).size());
    EXPECT_TRUE(events().empty());

    qx_publish_event("netcfg.error", (void *)(intptr_t)4);
    m = wait_messages(2);
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ("1 2 0 34 0004", m[1]);

    bt_netcfg_stop();
    EXPECT_EQ(1, ble_bound_get());
    qx_publish_event("netcfg.error", (void *)(intptr_t)9); // the activation succeeded
    m = wait_messages(3);
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ("1 3 0 34 0009", m[2]);
    ASSERT_EQ(0, bt_netcfg_start());
    qx_publish_event("netcfg.error", (void *)(intptr_t)5);
    m = wait_messages(4);
    ASSERT_EQ(4u, m.size());
    EXPECT_EQ("1 4 0 34 0005", m[3]);
    bt_netcfg_stop();
    ble_conf_get()->bound_flag.store(0);
}

// 0x001A: the activation information as the table lays it out, then the link manager's stage-255
// request; an activated gateway without keep advertising gives no answer.
TEST_F(Netcfg, ActivationInformation)
{
    GW_BASE_IF_S base{};
    snprintf(base.uuid, sizeof base.uuid, "qxgw0123456789abcdef");
    set_gw_base_if(&base);
    GW_DESC_IF_S di{};
    snprintf(di.pv, sizeof di.pv, "2.3");
    snprintf(di.bv, sizeof di.bv, "1.0");
    snprintf(di.swv, sizeof di.swv, "1.2.3");
    snprintf(di.pid, sizeof di.pid, "pk0123456789abcd");
    snprintf(di.firmware_key, sizeof di.firmware_key, "fk0123456789abcd");
    snprintf(di.id, sizeof di.id, "gwid0123456789abcdefgh");
    di.attr_num = 2;
    di.attr[0].tp = 3;
    snprintf(di.attr[0].ver, sizeof di.attr[0].ver, "7.7.7");
    di.attr[1].tp = 9;
    snprintf(di.attr[1].ver, sizeof di.attr[1].ver, "4.5.6");
    set_gw_desc_if(&di);
    ASSERT_EQ(0, kora_devos_set_udf_info("{\"a\":1}"));
    handle(bt_active_cmd_handle, 40, BLE_CMD_ACT_INFO, "");
    std::vector<std::string> m = wait_messages(1);
    ASSERT_EQ(1u, m.size());
    // mode 1, sn 1, ack 40, 0x001A, 91 + 20 + 9 bytes
    std::string want = "00" "0203" "00000047" "0100" "010203" "010005" "010000" "040506" "09" "01" "00" "00" "01"
                       "0102" + std::string(12, '?') + hex((const uint8_t *)"pk0123456789abcd", 16) +
                       hex((const uint8_t *)"fk0123456789abcd", 16) +
                       hex((const uint8_t *)"gwid0123456789abcdefgh", 22) + "14" +
                       hex((const uint8_t *)"qxgw0123456789abcdef", 20) + "09" +
                       hex((const uint8_t *)"{\\\"a\\\":1}", 9) + "00"; // the text as kept, quotes escaped
    ASSERT_EQ(0u, m[0].find("1 1 40 26 "));
    std::string got = m[0].substr(10);
    ASSERT_EQ(2u * 120u, got.size());
    got.replace(56, 12, std::string(12, '?')); // the MAC of this machine's link
    EXPECT_EQ(want, got);
    EXPECT_EQ(std::vector<std::string>{"link.activate 255 1 -"}, events());

    set_gw_active_stat(2);
    handle(bt_active_cmd_handle, 41, BLE_CMD_ACT_INFO, "");
    EXPECT_EQ(1u, wait_messages(1).size());
    EXPECT_TRUE(events().empty());
    kora_devos_set_udf_info(nullptr);
}

std::string part(uint8_t first, const std::vector<uint8_t> &head, const std::vector<uint8_t> &payload)
{
    std::string s(1, (char)first);
    s.append(head.begin(), head.end());
    s.append(payload.begin(), payload.end());
    return s;
}

// 0x001B: 300 bytes in three parts answer statuses 1, 1, 0 with the offsets, and the link manager
// gets the 300 bytes once; a total of 0, one above the limit, a part without a first part and one
// passing the total answer status 2.
TEST_F(Netcfg, ActivationResultInParts)
{
    driven_clock_install();
    ASSERT_EQ(0, bt_active_init());
    std::vector<uint8_t> res = pattern(300);
    std::vector<uint8_t> p0(res.begin(), res.begin() + 100), p1(res.begin() + 100, res.begin() + 200),
        p2(res.begin() + 200, res.end());
    handle(bt_active_cmd_handle, 1, BLE_CMD_ACT_RESULT, part(0, {0xAC, 0x02, 0x55}, p0));
    handle(bt_active_cmd_handle, 2, BLE_CMD_ACT_RESULT, part(1, {}, p1));
    EXPECT_TRUE(events().empty());
    handle(bt_active_cmd_handle, 3, BLE_CMD_ACT_RESULT, part(2, {}, p2));
    std::vector<std::string> m = wait_messages(3);
    ASSERT_EQ(3u, m.size());
    // status, part u16, taken u16, received u32, total u32, little-endian
    EXPECT_EQ("1 1 1 27 01" "0000" "6400" "64000000" "2c010000", m[0]);
    EXPECT_EQ("1 2 2 27 01" "0100" "6400" "c8000000" "2c010000", m[1]);
    EXPECT_EQ("1 3 3 27 00" "0200" "6400" "2c010000" "2c010000", m[2]);
    EXPECT_EQ(std::vector<std::string>{"link.activate 0 1 " + hex(res.data(), 300)}, events());
    // 3 s after the whole result, a gateway activated over BLE asks the phone for the time.
    set_gw_active_stat(4);
    advance(BLE_ACT_ACK_TIMER_MS - 1);
    EXPECT_EQ(3u, wait_messages(3).size());
    advance(1);
    m = wait_messages(4);
    ASSERT_EQ(4u, m.size());
    EXPECT_EQ("4 4 0 32785 -", m[3]);
    set_gw_active_stat(0);

    bt_active_result_max_set(8192);
    handle(bt_active_cmd_handle, 4, BLE_CMD_ACT_RESULT, part(0, {0x00, 0x55}, {1, 2}));
    handle(bt_active_cmd_handle, 5, BLE_CMD_ACT_RESULT, part(0, {0x81, 0x40, 0x55}, {1, 2}));  // 8193
    handle(bt_active_cmd_handle, 6, BLE_CMD_ACT_RESULT, part(1, {}, {1, 2}));                  // no first part
    handle(bt_active_cmd_handle, 7, BLE_CMD_ACT_RESULT, part(0, {0x80, 0x40, 0x55}, {1, 2}));  // 8192
    handle(bt_active_cmd_handle, 8, BLE_CMD_ACT_RESULT, part(0, {0x03, 0x55}, {1, 2, 3, 4})); // passes
    m = wait_messages(9);
    ASSERT_EQ(9u, m.size());
    EXPECT_EQ("1 5 4 27 02" "0000" "0000" "00000000" "00000000", m[4]);
    EXPECT_EQ("1 6 5 27 02" "0000" "0000" "00000000" "00000000", m[5]);
    EXPECT_EQ("1 7 6 27 02" "0100" "0000" "00000000" "00000000", m[6]);
    EXPECT_EQ("1 8 7 27 01" "0000" "0200" "02000000" "00200000", m[7]);
    EXPECT_EQ("1 9 8 27 02" "0000" "0000" "00000000" "00000000", m[8]);
    EXPECT_TRUE(events().empty());
    bt_active_result_max_set(BLE_ACT_RESULT_MAX_DEFAULT);
    bt_active_uninit();
}

// 0x001C: ignored (answer 00) unless activated over BLE or activated with keep advertising; with
// state 2 the settings go to the Wi-Fi link as "bt_link", with state 4 as an activation and
// "netcfg.data"; a missing field or no JSON answers 01.
TEST_F(Netcfg, WifiSettingsWhileActivated)
{
    std::string js = "{\"ssid\":\"home\",\"pwd\":\"pw\",\"region\":\"EU\",\"env\":\"pro\"}";
    handle(bt_active_cmd_handle, 1, BLE_CMD_ACT_WIFI, js);
    set_gw_active_stat(2);
    handle(bt_active_cmd_handle, 2, BLE_CMD_ACT_WIFI, js);
    std::vector<std::string> m = wait_messages(2);
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ("4 1 1 28 00", m[0]);
    EXPECT_EQ("4 2 2 28 00", m[1]);
    EXPECT_TRUE(events().empty());

    ble_user_cfg cfg{0, 1, 0, nullptr, nullptr};
    ble_user_cfg_set(&cfg);
    handle(bt_active_cmd_handle, 3, BLE_CMD_ACT_WIFI, js);
    EXPECT_EQ(std::vector<std::string>{"bt_link " + js}, events());
    set_gw_active_stat(4);
    handle(bt_active_cmd_handle, 4, BLE_CMD_ACT_WIFI, js);
    EXPECT_EQ((std::vector<std::string>{"link.activate 0 1 -",
                                        "netcfg.data " + js.substr(0, js.size() - 1) + ",\"linkage\":3}"}),
              events());
    handle(bt_active_cmd_handle, 5, BLE_CMD_ACT_WIFI, "{\"ssid\":\"home\",\"region\":\"EU\"}");
    handle(bt_active_cmd_handle, 6, BLE_CMD_ACT_WIFI, "not json");
    m = wait_messages(6);
    ASSERT_EQ(6u, m.size());
    EXPECT_EQ("4 3 3 28 00", m[2]);
    EXPECT_EQ("4 4 4 28 00", m[3]);
    EXPECT_EQ("4 5 5 28 01", m[4]);
    EXPECT_EQ("4 6 6 28 01", m[5]);
    EXPECT_TRUE(events().empty());
    cfg.keep_adv = 0;
    ble_user_cfg_set(&cfg);
}

} // namespace

// --- the gateway's data points over BLE ---

namespace {

std::mutex g_cmd_mu;
std::vector<std::string> g_engine; // "source: id=value ..." of the commands the engine delivered
void obj_cmd(const void *p)
{
    auto *c = (const recv_obj_dp_cmd *)p;
    std::string s = std::to_string(c->cmd_tp) + ":";
    for (uint32_t i = 0; i < c->dps_cnt; i++) {
        const obj_dp_data &d = c->dps[i];
        s += " " + std::to_string(d.dpid) + "=";
        if (d.type == PROP_STR)
            s += d.value.dp_str ? d.value.dp_str : "";
        else
            s += std::to_string(d.value.dp_value);
    }
    std::lock_guard<std::mutex> g(g_cmd_mu);
    g_engine.push_back(s);
}
std::vector<std::string> engine_cmds(size_t n)
{
    for (int i = 0; i < 250; i++) {
        {
            std::lock_guard<std::mutex> g(g_cmd_mu);
            if (g_engine.size() >= n)
                break;
        }
        usleep(20000);
    }
    std::lock_guard<std::mutex> g(g_cmd_mu);
    std::vector<std::string> v;
    v.swap(g_engine);
    return v;
}

const char SCHEMA[] = R"([{"id":1,"type":"obj","mode":"rw","property":{"type":"bool"}},)"
                      R"({"id":2,"type":"obj","mode":"rw","property":{"type":"value","min":-100,"max":100,"step":1,"scale":0}},)"
                      R"({"id":3,"type":"obj","mode":"rw","property":{"type":"enum","range":["low","mid","high"]}},)"
                      R"({"id":4,"type":"obj","mode":"rw","property":{"type":"string","maxlen":32}},)"
                      R"({"id":6,"type":"obj","mode":"wr","property":{"type":"bitmap","maxlen":8}},)"
                      R"({"id":7,"type":"raw","mode":"rw"}])";

class Dp : public Service {
protected:
    void SetUp() override
    {
        Service::SetUp();
        static DEV_CNTL_N_S *dev = nullptr;
        if (!dev) {
            ASSERT_EQ(0, smart_frame_init());
            GW_DESC_IF_S di = *kora_iot_get_gw_if();
            snprintf(di.id, sizeof di.id, "gwdp0123456789");
            set_gw_desc_if(&di);
            ASSERT_EQ(0, gw_create_dev_cntl("gwdp0123456789", SCHEMA, &dev));
            set_gw_dev_cntl(dev);
        }
        GW_ENTITY_CBS_S cbs{};
        cbs.dev_obj_dp_cb = obj_cmd;
        kora_devos_set_gw_cbs(&cbs);
        // The gateway's records loaded and configured: its DP record is in use.
        wsm_ = *kora_iot_get_gw_wsm();
        GW_WORK_STAT_MAG_S w = wsm_;
        w.stat = 1;
        set_gw_wsm(&w);
        set_gw_inited(1);
        ble_conf_get()->conn_stat.store(BLE_CONN_READY);
        engine_cmds(0);
    }
    void TearDown() override
    {
        kora_devos_set_gw_cbs(nullptr);
        set_gw_inited(0);
        set_gw_wsm(&wsm_);
        Service::TearDown();
    }
    GW_WORK_STAT_MAG_S wsm_{};
    static void cmd(uint32_t sn, uint16_t code, const std::vector<uint8_t> &data)
    {
        ble_cmd c{sn, code, (uint16_t)data.size(), (uint8_t *)data.data(), 4};
        bt_dp_cmd_handle(&c);
    }
};

// 0x0002 from the paired phone over the air: answered 00, the list (reversed) reaches the engine as
// source 5; 0x0027 answers its 5-byte prefix and 00; nodes that do not fit their type are dropped.
TEST_F(Dp, CommandsReachTheEngineWithSourceFive)
{
    ble_cmd_handler *h = nullptr;
    ASSERT_EQ(0, kora_bt_sdk_handler_register(&h, bt_dp_cmd_handle));
    write_from_phone(seal(4, 1, BLE_CMD_FRM_CMD_SEND, {1, 1, 1, 1, 2, 2, 4, 0, 0, 0, 5}));
    std::vector<std::string> m = wait_messages(1);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ("4 1 1 2 00", m[0]);
    EXPECT_EQ(std::vector<std::string>{"5: 2=5 1=1"}, engine_cmds(1));
    kora_bt_sdk_handler_unregister(h);

    cmd(2, BLE_CMD_DP_CMD_PREFIX, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 2, 2, 4, 0xFF, 0xFF, 0xFF, 0xFE});
    m = wait_messages(2);
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ("4 2 2 39 a1a2a3a4a500", m[1]);
    EXPECT_EQ(std::vector<std::string>{"5: 2=-2"}, engine_cmds(1));

    // enum index 2 of three, a string; then an enum past its options, a value of 3 bytes, a bool
    // without data: dropped, the rest goes on.
    cmd(3, BLE_CMD_FRM_CMD_SEND, {3, 4, 1, 2, 4, 3, 3, 'a', 'b', 'c'});
    cmd(4, BLE_CMD_FRM_CMD_SEND, {3, 4, 1, 3, 2, 2, 3, 0, 0, 1, 1, 1, 0, 6, 5, 4, 0, 0, 0, 9});
    cmd(5, BLE_CMD_FRM_CMD_SEND, {1, 1, 5, 0xAA}); // malformed: nothing goes to the engine
    m = wait_messages(5);
    EXPECT_EQ(5u, m.size());
    std::vector<std::string> e = engine_cmds(2);
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ("5: 4=abc 3=2", e[0]);
    EXPECT_EQ("5: 6=9", e[1]);
}

// 0x0003: answered 00, then one 0x8001 with every DP that has a value (no raw DP, nothing without a
// value), the user configuration's query callback after it.
int g_user_queries = 0;
TEST_F(Dp, QueryAnswersTheCurrentValues)
{
    DEV_CNTL_N_S *dev = get_gw_dev_cntl();
    ASSERT_NE(nullptr, dev);
    pal_mutex_lock(dev->mutex);
    for (uint8_t i = 0; i < dev->dp_num; i++) {
        DP_CNTL_S *dp = &dev->dp[i];
        dp->pv_stat = dp->dp_desc.id == 4 ? 0 : 3;
        if (dp->dp_desc.id == 1)
            dp->prop.dp_bool = 1;
        if (dp->dp_desc.id == 2)
            dp->prop.prop_value.value = -7;
        if (dp->dp_desc.id == 3)
            dp->prop.prop_enum.value = 1;
        if (dp->dp_desc.id == 6)
            dp->prop.prop_bitmap.value = 0x0102;
    }
    pal_mutex_unlock(dev->mutex);
    ble_user_cfg cfg{0, 0, 0, [] { g_user_queries++; }, nullptr};
    ble_user_cfg_set(&cfg);
    cmd(9, BLE_CMD_DP_QUERY, {});
    std::vector<std::string> m = wait_messages(2);
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ("4 1 9 3 00", m[0]);
    // 6 (mode "wr") and 4 (no value yet) are skipped, as is the raw 7.
    EXPECT_EQ("4 2 0 32769 03040101" "020204fffffff9" "01010101", m[1]);
    EXPECT_EQ(1, g_user_queries);
    cfg.dp_query_cb = nullptr;
    ble_user_cfg_set(&cfg);
}

// Reports: objects with their time prefix when time-stamped reports are on, raw data, and the
// refusals; then a report of the engine while BLE is its only channel reaches the phone.
TEST_F(Dp, ReportsToThePhone)
{
    obj_dp_data d[3] = {};
    d[0].dpid = 1, d[0].type = PROP_BOOL, d[0].value.dp_bool = 1, d[0].time_stamp = 0x65000001;
    d[1].dpid = 4, d[1].type = PROP_STR, d[1].value.dp_str = (char *)"hi";
    d[2].dpid = 5, d[2].type = PROP_STRUCT;
    obj_dp_rept o{};
    o.dps = d;
    o.dps_cnt = 3;
    EXPECT_EQ(0, bt_dp_report(DP_REPT_OBJ, &o));
    ble_user_cfg cfg{0, 0, 1, nullptr, [](const char *t) { return (uint32_t)strtoul(t, nullptr, 10); }};
    ble_user_cfg_set(&cfg);
    EXPECT_EQ(0, bt_dp_report(DP_REPT_OBJ, &o));
    uint8_t raw[3] = {9, 8, 7};
    raw_dp_rept r{};
    r.dpid = 7, r.data = raw, r.len = 3, r.time_str = "1700000000";
    EXPECT_EQ(0, bt_dp_report(DP_REPT_RAW, &r));
    std::vector<std::string> m = wait_messages(3);
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ("4 1 0 32769 0403026869" "01010101", m[0]);
    EXPECT_EQ("4 2 0 32769 0165000001" "0403026869" "01010101", m[1]);
    EXPECT_EQ("4 3 0 32769 016553f100" "0700" "03090807", m[2]);

    EXPECT_EQ(-2, bt_dp_report(DP_REPT_OBJ, nullptr));
    EXPECT_EQ(-2, bt_dp_report(9, &o));
    o.dps_cnt = 0;
    EXPECT_EQ(-2, bt_dp_report(DP_REPT_OBJ, &o)); // no node
    std::vector<uint8_t> big(996, 1);
    EXPECT_EQ(-2, __dp_data_report_data(big.data(), 996));
    EXPECT_EQ(-2, __dp_data_report_data(big.data(), 995)); // past one mode-4 envelope
    EXPECT_EQ(0, __dp_data_report_data(big.data(), 978));
    EXPECT_EQ(-2, bt_passthrough_report(big.data(), 996));
    EXPECT_EQ(-2, bt_passthrough_report(big.data(), 0));
    ASSERT_EQ(4u, wait_messages(4).size());
    cfg.ts_report = 0;
    cfg.rept_time_cb = nullptr;
    ble_user_cfg_set(&cfg);

    // Through the engine: activated, no cloud and no LAN, a paired phone.
    sf_link_ops saved = *sf_get_link_ops();
    sf_link_ops ops = saved;
    ops.get_conn_stat = nullptr;
    ops.ble_is_connected = kora_ble_is_connected;
    ops.ble_dp_report = bt_dp_report;
    sf_set_link_ops(&ops);
    GW_WORK_STAT_MAG_S act = *kora_iot_get_gw_wsm();
    act.stat = 2;
    set_gw_wsm(&act);
    d[0].value.dp_bool = 0;
    o.dps = d;
    o.dps_cnt = 1;
    o.dev_id = nullptr;
    EXPECT_EQ(0, qx_dp_report(DP_REPT_OBJ, &o));
    m = wait_messages(5);
    ASSERT_EQ(5u, m.size());
    EXPECT_EQ("4 5 0 32769 01010100", m[4]);
    sf_set_link_ops(&saved);
}

} // namespace

// --- the BT link's open and its events ---

namespace {

int g_devos_state = 1;
int devos_state() { return g_devos_state; }
std::vector<std::string> g_resets;
int devos_unactive(const kora_bt_reset_req *r)
{
    g_resets.push_back("unactive " + std::to_string(r->flag) + " " + std::to_string(r->word));
    return 0;
}
int devos_unregister(const kora_bt_reset_req *r)
{
    g_resets.push_back("unregister " + std::to_string(r->flag) + " " + std::to_string(r->word));
    return 0;
}

// This binary has no NCP host task: the port's commands stay queued. Waits for the queued payload
// refreshes and releases what they posted.
void ncp_queue_drain()
{
    usleep(100000);
    kora_ble_mid_msg *m = nullptr;
    while (kora_ble_ez_queue_pop(&m) == 0 && m) {
        if (m->release)
            m->release(m->cmd, m->params);
        pal_free(m);
        m = nullptr;
    }
}

// The link's open on a configured gateway: the service starts with BLE network configuration (the
// advertisement then shows it unbound) unless the device OS waits for activation; a stage-0
// activation ends the configuration, a later stage with start-up attribute 1 closes the service;
// attribute 1 on an activated gateway starts nothing; "activate.post" binds with the local key.
TEST_F(Netcfg, LinkOpenAndItsEvents)
{
    GW_BASE_IF_S base{};
    snprintf(base.uuid, sizeof base.uuid, "qxgw0123456789abcdef");
    snprintf(base.authkey, sizeof base.authkey, "%s", AUTH);
    set_gw_base_if(&base);
    GW_WORK_STAT_MAG_S saved = *kora_iot_get_gw_wsm();
    GW_WORK_STAT_MAG_S w = saved;
    w.nc_tp = 1;
    set_gw_wsm(&w);
    kora_bt_gw_svc_set_devos(devos_state, devos_unactive, devos_unregister);
    kora_ble_startup_attr_set(0xFF);

    ASSERT_EQ(0, kora_bt_link_open(2));
    ble_sdk_param p = {base.uuid, base.authkey};
    EXPECT_EQ(BLE_ERR_STARTED, kora_bt_sdk_init(&p)); // running; the call rebuilt the bound flag
    // The phone's unbind and reset reach the device OS through its slots, as peer requests.
    g_resets.clear();
    for (uint16_t code : {BLE_CMD_UNBIND, BLE_CMD_RESET}) {
        ble_cmd c{1, code, 0, nullptr, 4};
        bt_cmd_handle(&c);
    }
    EXPECT_EQ((std::vector<std::string>{"unactive 1 0", "unregister 1 0"}), g_resets);
    ble_conf_get()->bound_flag.store(0);
    netmgr_link_activate_evt ev{};
    qx_publish_event(EVENT_LINK_ACTIVATE, &ev); // stage 0: the configuration ends
    EXPECT_EQ(1, ble_bound_get());              // the flag saved at its start
    kora_bt_sdk_close();

    // Waiting for activation: no network configuration, the bound flag stays.
    g_devos_state = 2;
    ASSERT_EQ(0, kora_bt_link_open(0));
    EXPECT_EQ(1, ble_bound_get());
    kora_ble_startup_attr_set(1);
    ev.stage = 255;
    qx_publish_event(EVENT_LINK_ACTIVATE, &ev);
    EXPECT_EQ(0, kora_bt_sdk_init(&p)); // it was closed: this starts it again
    kora_bt_sdk_close();

    set_gw_active_stat(2);
    ASSERT_EQ(0, kora_bt_link_open(2));
    EXPECT_EQ(0, kora_bt_sdk_init(&p)); // nothing had started
    kora_bt_sdk_close();
    kora_ble_startup_attr_set(0xFF);

    GW_ACTV_IF_S ai{};
    snprintf(ai.lckey, sizeof ai.lckey, "lk0123456789abcd");
    set_gw_actv_if(&ai);
    ble_conf_get()->bound_flag.store(0);
    qx_publish_event("activate.post", nullptr);
    EXPECT_EQ(1, ble_bound_get());
    EXPECT_EQ(0, memcmp("lk0123", ble_login_key_get(), 6));

    kora_bt_gw_svc_set_devos(nullptr, nullptr, nullptr);
    set_gw_wsm(&saved);
    ncp_queue_drain();
    memcpy(ble_conf_get()->auth_key, AUTH, 32);
    memcpy(ble_conf_get()->login_key, LOGIN, 6);
    g_devos_state = 1;
}

} // namespace

namespace {

// 0x0021 through to the Wi-Fi link: the token goes to the link manager as the Wi-Fi link's
// activation and the Bluetooth finish records the network in the working state (nc_tp 9). A token
// too short for a pairing text changes nothing: no activation request (which would close the BLE
// configuration), and the phone hears a failed activation (0x0022 with 8).
TEST_F(Netcfg, ConfigurationReachesTheWifiLink)
{
    static bool linked = false;
    if (!linked) {
        kora_wifi_link_init(0, 0);
        qx_subscribe_event("netcfg.data", "t_wifi", kora_wifi_link_netcfg_data_cb, SUBSCRIBE_TYPE_NORMAL);
        linked = true;
    }
    ASSERT_EQ(0, bt_netcfg_start());
    GW_WORK_STAT_MAG_S saved = *kora_iot_get_gw_wsm();
    handle(bt_netcfg_cmd_handle, 6, BLE_CMD_NETCFG, "{\"ssid\":\"home\",\"pwd\":\"pw12345678\",\"token\":\"AYtok123\"}");
    std::vector<std::string> m = wait_messages(2);
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ("1 1 6 33 00", m[0]);
    EXPECT_EQ("1 2 0 34 0008", m[1]);
    std::vector<std::string> e = events();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ(0u, e[0].find("netcfg.data "));
    EXPECT_STREQ(saved.ssid, kora_iot_get_gw_wsm()->ssid);
    EXPECT_EQ(saved.nc_tp, kora_iot_get_gw_wsm()->nc_tp);

    std::string js = "{\"ssid\":\"home\",\"pwd\":\"pw12345678\",\"token\":\"AYtok12345pro\"}";
    handle(bt_netcfg_cmd_handle, 7, BLE_CMD_NETCFG, js);
    m = wait_messages(3);
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ("1 3 7 33 00", m[2]);
    e = events();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(0u, e[0].find("netcfg.data "));
    std::string token(17, 0);
    memcpy(&token[0], "AYtok12345pro", 13);
    EXPECT_EQ("link.activate 0 0 " + hex((const uint8_t *)token.data(), 17), e[1]);
    EXPECT_STREQ("home", kora_iot_get_gw_wsm()->ssid);
    EXPECT_EQ(9, kora_iot_get_gw_wsm()->nc_tp);
    usleep(100000); // the finish's queued stop of the other methods
    set_gw_wsm(&saved);
    bt_netcfg_stop();
}

} // namespace

namespace {

std::atomic<int> g_gate{0};
void gate_work(void *)
{
    while (!g_gate.load())
        usleep(1000);
}

// A stop drops the hand-offs still queued: their commands reach no handler and are freed.
TEST_F(Service, StopDropsQueuedHandOffs)
{
    ble_cmd_handler *h = nullptr;
    ASSERT_EQ(0, kora_bt_sdk_handler_register(&h, handler));
    g_gate = 0;
    ASSERT_EQ(0, pal_workq_schedule(WORKQ_SYSTEM, gate_work, nullptr)); // holds the system queue
    write_from_phone(seal(4, 1, BLE_CMD_PRE_PAIR_4, {1, 2, 3}));
    write_from_phone(seal(4, 2, BLE_CMD_PRE_PAIR_12, {4}));
    ble_handoff_cancel_all();
    g_gate = 1;
    write_from_phone(seal(4, 3, BLE_CMD_PRE_PAIR_4, {5}));
    for (int i = 0; i < 250; i++) {
        {
            std::lock_guard<std::mutex> g(g_sent_mu);
            if (!g_handled.empty())
                break;
        }
        usleep(20000);
    }
    {
        std::lock_guard<std::mutex> g(g_sent_mu);
        ASSERT_EQ(1u, g_handled.size());
        EXPECT_EQ(3u, g_handled[0].sn);
    }
    kora_bt_sdk_handler_unregister(h);
}

} // namespace

namespace {

uint32_t queued()
{
    uint32_t n = 0;
    kora_ble_ez_queue_count(&n);
    return n;
}

void drain()
{
    kora_ble_mid_msg *m;
    while (kora_ble_ez_queue_pop(&m) == 0)
        kora_ble_mid_dwn_finish(m, 0, nullptr, 0);
}

} // namespace

// The product without a Bluetooth NCP: nothing drains the command queue, so the advertising
// commands the monitor and the cloud's comings and goings post over an hour of the driven clock
// stop at the queue's 1000; a refused post frees its message (the leak check at exit), a
// command that waits for its answer is refused at once instead of blocking.
TEST_F(Policy, WithoutAnNcpTheQueuedPostsStopAtTheLimitOverAnHour)
{
    ble_conf_param *c = ble_conf_get();
    c->ops.adv_start = kora_hal_bt_adv_start;
    c->ops.adv_stop = kora_hal_bt_adv_stop;
    drain();
    uint32_t most = 0;
    for (uint32_t t = 0; t < 3600 * 1000; t += BLE_MONITOR_PERIOD_MS) {
        if (t % (10 * BLE_MONITOR_PERIOD_MS) == 0)
            cloud((t / (10 * BLE_MONITOR_PERIOD_MS)) % 2 == 0); // the cloud comes and goes
        advance(BLE_MONITOR_PERIOD_MS);
        kora_hal_bt_adv_stop();
        kora_hal_bt_adv_start();
        most = std::max(most, queued());
    }
    EXPECT_EQ((uint32_t)KORA_BLE_QUEUE_LIMIT, most);
    EXPECT_EQ((uint32_t)KORA_BLE_QUEUE_LIMIT, queued());
    uint8_t out[8];
    EXPECT_EQ(KORA_BLE_MID_ERR_NOT_READY, kora_ble_mid_dwn_post_sync(1, nullptr, out, sizeof out));
    cloud(false);
    wait_messages(0);
    drain();
    EXPECT_EQ(0u, queued());
}
