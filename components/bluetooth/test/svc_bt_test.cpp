// The gateway's BLE service against the phone peer tools/ble_phone (Python with
// python3-cryptography and python3-crccheck, sharing no code with the gateway): envelope keys of
// every mode, the body fill, the fixed-key helpers and the frame CRC, each checked against the
// peer's own derivation.
#include "ble_key.h"
#include "mesh_gw_uart.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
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
std::string peer(const std::string &args)
{
    const char *py = getenv("PANEL_PYTHON");
    const char *src = getenv("PANEL_SOURCE_DIR");
    std::string cmd =
        std::string(py ? py : "/usr/bin/python3") + " " + (src ? src : ".") + "/tools/ble_phone/ble_keys.py " + args;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[2048] = {0};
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

} // namespace
