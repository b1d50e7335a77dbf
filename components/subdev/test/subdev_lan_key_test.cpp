// The LAN frame key: the MD5 digest of the seed, the same on every call, the seed taken from the
// application setting when it is 32 hex digits.
#include "kora_app_config.h"
#include "lan_net_svr_key.h"

#include <gtest/gtest.h>
#include <mbedtls/md5.h>
#include <string.h>

#include <string>

namespace {

std::string hex(const uint8_t *b, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

TEST(LanKey, DefaultSeedIsHashedTheSameEveryTime)
{
    ASSERT_EQ(0, lan_net_svr_key_init());
    std::string k1 = hex(lan_net_svr_key_get(), 16);
    ASSERT_EQ(0, lan_net_svr_key_init());
    EXPECT_EQ(k1, hex(lan_net_svr_key_get(), 16));
    uint8_t want[16];
    ASSERT_EQ(0, mbedtls_md5_ret((const uint8_t *)"kora_lan_net_svr", 16, want));
    EXPECT_EQ(hex(want, 16), k1);
}

TEST(LanKey, SettingReplacesTheSeed)
{
    cJSON *cfg = cJSON_Parse("{\"lan_net_svr_seed\":\"00112233445566778899aabbccddeeff\"}");
    ASSERT_EQ(0, kora_set_config(cfg));
    cJSON_Delete(cfg);
    ASSERT_EQ(0, lan_net_svr_key_init());
    const uint8_t seed[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    uint8_t want[16];
    ASSERT_EQ(0, mbedtls_md5_ret(seed, 16, want));
    EXPECT_EQ(hex(want, 16), hex(lan_net_svr_key_get(), 16));
}

} // namespace
