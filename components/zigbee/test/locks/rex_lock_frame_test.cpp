// Rex lock line frames: the base key of a known network, the frame counter's air byte, the
// sequence counter, requests plain and encrypted (read back with the key), the session-key
// constant as a setting.
#include "rex_lock_encrypt.h"

#include "pal_log.h"
#include "test_fixtures.h"
#include "zb_fake_host.h"

#include <gtest/gtest.h>

namespace {

const char *kLock = "00124b0012345678";

TEST(RexFrames, BaseKeyOfAKnownNetwork)
{
    uint8_t nwk[16];
    for (int i = 0; i < 16; i++)
        nwk[i] = (uint8_t)(0x11 * i);
    uint8_t key[16];
    ASSERT_EQ(0, rex_encrypt_gen_base_key(0x1A2B, nwk, kLock, key));
    // MD5 of 32 42 31 41 88 99 AA BB CC DD EE FF 35 36 37 38.
    EXPECT_EQ("b128ee7c61e8c8a0961f4612291b62a6", zb_hex(std::vector<uint8_t>(key, key + 16)));
    EXPECT_EQ(-2, rex_encrypt_gen_base_key(0x1A2B, nwk, "567", key));
}

TEST(RexFrames, CountersWrap)
{
    struct C {
        uint8_t counter, air;
    } cs[] = {{126, 126}, {127, 0}, {128, 1}, {254, 0}, {255, 1}, {0, 0}, {1, 1}};
    for (const C &c : cs)
        EXPECT_EQ(c.air, rex_encrypt_frame_byte(c.counter)) << (int)c.counter;
    uint8_t a = rex_encrypt_frame_counter_next(), b = rex_encrypt_frame_counter_next();
    EXPECT_EQ((uint8_t)(a + 1), b);
    EXPECT_EQ(2, rex_encrypt_next_seq()); // the first number issued
    uint16_t last = 2;
    for (int i = 0; i < 70000; i++) {
        uint16_t s = rex_encrypt_next_seq();
        ASSERT_NE(0, s);
        ASSERT_EQ(last == 65000 ? 1 : last + 1, s);
        last = s;
    }
}

TEST(RexFrames, RequestsPlainAndEncrypted)
{
    uint8_t out[REX_REQUEST_MAX];
    const uint8_t dp[3] = {0xAA, 0xBB, 0xCC};
    int n = rex_encrypt_get_request(2, REX_REQ_CMD, 121, 0, dp, 3, nullptr, 0x0102, 1700000000, out);
    ASSERT_EQ(16, n);
    EXPECT_EQ("02030d" "79000310" "0102" "6553f100" "aabbcc", zb_hex(std::vector<uint8_t>(out, out + n)));
    // The base-key request: 11 05 20, 32 bytes under the upper-case address.
    uint8_t base[16];
    for (int i = 0; i < 16; i++)
        base[i] = (uint8_t)(0xF0 + i);
    n = rex_encrypt_base_key_request(kLock, base, 0x0012, 1700000000, out);
    ASSERT_EQ(35, n);
    EXPECT_EQ("110520", zb_hex(std::vector<uint8_t>(out, out + 3)));
    uint8_t plain[32];
    const uint8_t *upper = (const uint8_t *)"00124B0012345678";
    int m = rex_encrypt_decode(out + 3, 32, upper, plain);
    ASSERT_EQ(26, m);
    EXPECT_EQ("56001010" "0012" "6553f100" "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
              zb_hex(std::vector<uint8_t>(plain, plain + m)));
    EXPECT_EQ(-1, rex_encrypt_decode(out + 3, 32, base, plain)); // another key: padding fails
    std::vector<uint8_t> big(129, 1);
    EXPECT_EQ(-2, rex_encrypt_get_request(17, 3, 1, 0, big.data(), 129, base, 1, 1, out));
    EXPECT_EQ(-2, rex_encrypt_get_request(17, 3, 1, 0, big.data(), 4, nullptr, 1, 1, out));
    // 128 data bytes: the encrypted payload of 144 bytes fits its length byte.
    EXPECT_EQ(147, rex_encrypt_get_request(17, 3, 1, 0, big.data(), 128, base, 1, 1, out));
    EXPECT_EQ(144, out[2]);
}

TEST(RexFrames, SessionConstantIsASetting)
{
    fx::TempRoot root;
    const uint8_t ra[4] = {1, 2, 3, 4}, rb[4] = {5, 6, 7, 8};
    uint8_t key[16];
    EXPECT_EQ(-1, rex_encrypt_settings_load(REX_SETTINGS_FILE));
    EXPECT_EQ(-1, rex_encrypt_session_key(ra, rb, key));
    ASSERT_TRUE(fx::write_file(root.at(REX_SETTINGS_FILE), "{\"rex_session_const\":\"short\"}"));
    EXPECT_EQ(-1, rex_encrypt_settings_load(REX_SETTINGS_FILE));
    ASSERT_TRUE(fx::write_file(root.at(REX_SETTINGS_FILE), "{\"rex_session_const\":\"ABCDEFGH\"}"));
    ASSERT_EQ(0, rex_encrypt_settings_load(REX_SETTINGS_FILE));
    ASSERT_EQ(0, rex_encrypt_session_key(ra, rb, key));
    EXPECT_EQ("0102030405060708" "4142434445464748", zb_hex(std::vector<uint8_t>(key, key + 16)));
}

} // namespace
