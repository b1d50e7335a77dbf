// Picture encryption: the head's layout, ciphertext that openssl's own AES-128-CBC decrypts, the
// size limit, fresh IVs, and the storage secret fetched once per slot (a bad one is not kept).
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "encrypt_pic.h"
#include "gw_svc_test_util.h"
#include "pal_system.h"
#include "test_fixtures.h"
#include "uni_utilities.h"

namespace {

// Two lowercase digits per byte, high half first, as openssl's -K and -iv take them: "k3" gives
// "6b33". The loop variable is unsigned so that bytes from 0x80 up don't become negative indexes.
std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// The top byte is cast before its shift, because a byte of 0x80 or more moved 24 places would
// overflow int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

std::string pic(uint32_t n) {
    std::string s(n, 0);
    for (uint32_t i = 0; i < n; i++) s[i] = (char)(i * 37 + 11);
    return s;
}

// Read again at each fetch, so a test can change the secret between two calls.
std::string g_secret;
int secret_answer(const gst::Call &, cJSON **result) {
    *result = cJSON_Parse(("{\"encryptKey\":\"" + g_secret + "\"}").c_str());
    return 0;
}

class EncryptPic : public ::testing::Test {
protected:
    // Runs once for the suite, so whatever the module keeps carries over from one test to the
    // next.
    static void SetUpTestSuite() {
        htt::LogCapture::install();
        uni_random_init();
        encrypt_pic_init();
    }
};

TEST_F(EncryptPic, OpensslDecryptsAndTheHeadHasItsLayout) {
    const char *key = "k3y-of-16-chars!";
    fx::TempDir d;
    // The sizes straddle a cipher block (15, 16, 17) and end at the largest accepted one: 307200 -
    // 16 - 64 - 1 = 307119.
    for (uint32_t n : {1u, 15u, 16u, 17u, 4096u, 307119u}) {
        std::string p = pic(n);
        uint8_t *out = nullptr;
        uint32_t out_len = 0;
        ASSERT_EQ(0, encrypt_pic_encode((const uint8_t *)p.data(), n, &out, &out_len, key)) << n;
        // Padding adds at least one byte, so a full last block gains a whole extra one: 15 bytes
        // give 64 + 16 = 80, 16 bytes give 64 + 32 = 96.
        EXPECT_EQ(64 + (n / 16 + 1) * 16, out_len) << n;
        EXPECT_EQ(1u, le32(out));
        EXPECT_EQ(n, le32(out + 20));
        // strchr also matches the terminating zero of its string, so a zero byte has to be ruled
        // out separately.
        for (int i = 4; i < 20; i++) EXPECT_TRUE(strchr("0123456789abcdef", out[i]) && out[i]) << i;
        for (int i = 24; i < 64; i++) EXPECT_EQ(0, out[i]) << i;
        ASSERT_TRUE(fx::write_file(d / "c.bin", std::string((const char *)out + 64, out_len - 64)));
        // The IV is the 16 characters as they stand in the head, not the 8 bytes they would spell,
        // hence hex() on them for openssl.
        const std::string iv((const char *)out + 4, 16);
        ASSERT_EQ(0, fx::sh("openssl enc -d -aes-128-cbc -K " + hex(key) + " -iv " + hex(iv) + " -in " + d / "c.bin" +
                            " -out " + d / "p.bin"))
            << n;
        std::string back;
        ASSERT_TRUE(fx::read_file(d / "p.bin", &back));
        EXPECT_TRUE(back == p) << n;
        // And the gateway's own decoder gives the picture back.
        std::string mine(out_len, 0);
        uint32_t plain = 0;
        ASSERT_EQ(0, encrypt_pic_decode(out, out_len, (uint8_t *)&mine[0], &plain, key));
        EXPECT_EQ(n, plain);
        EXPECT_TRUE(mine.substr(0, plain) == p);
        pal_free(out);
    }
    // A shorter key is followed by zero bytes.
    std::string p = pic(100);
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    ASSERT_EQ(0, encrypt_pic_encode((const uint8_t *)p.data(), 100, &out, &out_len, "short"));
    ASSERT_TRUE(fx::write_file(d / "c.bin", std::string((const char *)out + 64, out_len - 64)));
    // 5 characters and 11 zero bytes make up the 16 that AES-128 needs.
    ASSERT_EQ(0, fx::sh("openssl enc -d -aes-128-cbc -K " + hex(std::string("short") + std::string(11, '\0')) +
                        " -iv " + hex(std::string((const char *)out + 4, 16)) + " -in " + d / "c.bin" + " -out " +
                        d / "p.bin"));
    std::string back;
    fx::read_file(d / "p.bin", &back);
    EXPECT_TRUE(back == p);
    pal_free(out);
}

TEST_F(EncryptPic, LimitsAndFreshIvs) {
    std::string big = pic(307120);
    uint8_t *out = nullptr, *out2 = nullptr;
    uint32_t len = 0, len2 = 0;
    // The first refused size, one above the largest that the layout test encodes.
    EXPECT_EQ(-2, encrypt_pic_encode((const uint8_t *)big.data(), 307120, &out, &len, "k"));
    EXPECT_TRUE(htt::LogCapture::contains("invalid size >= 307200-16-head size"));
    EXPECT_EQ(-2, encrypt_pic_encode((const uint8_t *)big.data(), 0, &out, &len, "k"));
    EXPECT_EQ(-2, encrypt_pic_encode_node(nullptr, 16, (const uint8_t *)big.data(), 10, &out, &len, "k"));
    ASSERT_EQ(0, encrypt_pic_encode((const uint8_t *)big.data(), 1000, &out, &len, "k"));
    ASSERT_EQ(0, encrypt_pic_encode((const uint8_t *)big.data(), 1000, &out2, &len2, "k"));
    // Key and picture are the same in both calls, so a different first cipher block can come only
    // from the different IV.
    EXPECT_NE(0, memcmp(out + 4, out2 + 4, 16));
    EXPECT_NE(0, memcmp(out + 64, out2 + 64, 16));
    pal_free(out);
    pal_free(out2);
    // One byte more than the IV, zeroed, so that strspn below finds an end.
    char iv[17] = {0};
    EXPECT_EQ(-2, cloud_generate_random_iv(iv, 15));
    EXPECT_EQ(0, encrypt_pic_gen_iv(iv, 16));
    EXPECT_EQ(16u, strspn(iv, "0123456789abcdef"));
}

TEST_F(EncryptPic, CloudSecretIsFetchedOncePerSlot) {
    char k[17];
    EXPECT_EQ(-1, encrypt_pic_get_cloud_key(k, sizeof k));
    // 16 characters need a 17th byte for the terminator.
    EXPECT_EQ(-2, encrypt_pic_get_cloud_key(k, 16));
    gst::Recorder::install(secret_answer);
    std::string p = pic(50);
    uint8_t *out = nullptr;
    uint32_t len = 0;
    // A caller's key makes no cloud call.
    ASSERT_EQ(0, encrypt_pic_encode((const uint8_t *)p.data(), 50, &out, &len, "given"));
    pal_free(out);
    EXPECT_EQ(0u, gst::Recorder::count());
    // A secret of 17 characters is refused and not kept: the next call fetches again.
    g_secret = std::string(17, 's');
    // A null key selects the cloud secret.
    EXPECT_EQ(-9, encrypt_pic_encode((const uint8_t *)p.data(), 50, &out, &len, nullptr));
    EXPECT_EQ(-1, encrypt_pic_get_cloud_key(k, sizeof k));
    g_secret = "cloudsecret01234";
    ASSERT_EQ(0, encrypt_pic_encode((const uint8_t *)p.data(), 50, &out, &len, nullptr));
    pal_free(out);
    ASSERT_EQ(0, encrypt_pic_encode((const uint8_t *)p.data(), 50, &out, &len, nullptr));
    // One fetch for the refused secret and one for the good one; the encode just before used the
    // kept copy.
    EXPECT_EQ(2u, gst::Recorder::count("kora.device.ipc.storage.secret.get"));
    ASSERT_EQ(0, encrypt_pic_get_cloud_key(k, sizeof k));
    EXPECT_STREQ("cloudsecret01234", k);
    std::string back(len, 0);
    uint32_t plain = 0;
    // Decoding with a null key uses the same kept secret.
    ASSERT_EQ(0, encrypt_pic_decode(out, len, (uint8_t *)&back[0], &plain, nullptr));
    EXPECT_TRUE(back.substr(0, plain) == p);
    pal_free(out);
    // Neither the key nor its MD5 reaches the log.
    char md5[33];
    encrypt_pic_md5_hex("cloudsecret01234", md5);
    EXPECT_FALSE(htt::LogCapture::contains("cloudsecret01234"));
    EXPECT_FALSE(htt::LogCapture::contains(md5));
    gst::Recorder::uninstall();
}

} // namespace
