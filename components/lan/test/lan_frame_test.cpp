// LAN frames and their keys: the 3.5 and 3.x layouts byte for byte, the readers' refusals, and
// public vectors for the primitives (CRC-32, HMAC-SHA256, AES-128-ECB, AES-128-GCM).
#include "gw_cntl.h"
#include "kora_app_config.h"
#include "lan_crypto.h"
#include "lan_frame.h"
#include "lan_net_svr_key.h"
#include "pal_log.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md5.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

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

std::vector<uint8_t> unhex(const char *h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        v.push_back((uint8_t)std::stoi(std::string(h + i, 2), nullptr, 16));
    return v;
}

std::mutex g_log_mu;
std::vector<std::string> g_log;
void record_line(const char *text)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.push_back(text);
}
int count_log(const char *needle)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    int n = 0;
    for (auto &l : g_log)
        n += l.find(needle) != std::string::npos;
    return n;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> frame35(const std::string &payload, uint32_t seq = 7, uint32_t cmd = 8)
{
    lpv35_frame f = {seq, cmd, (uint8_t *)payload.data(), (uint32_t)payload.size()};
    std::vector<uint8_t> out(lpv35_frame_buffer_size(&f));
    uint32_t n = 0;
    EXPECT_EQ(0, lpv35_frame_serialize(kKey, 16, &f, out.data(), &n));
    EXPECT_EQ(out.size(), n);
    return out;
}

class LanFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        pal_log_create_manage_and_init(LOG_LEVEL_TRACE, 1024, nullptr);
        pal_log_set_level(LOG_LEVEL_TRACE);
        pal_log_add_output("lan_frame_test", record_line);
        std::lock_guard<std::mutex> g(g_log_mu);
        g_log.clear();
    }
    void TearDown() override { pal_log_remove_output("lan_frame_test"); }
};

TEST_F(LanFrame, FrameKeyIsTheDigestOfTheDefaultSeedOrTheSetting)
{
    ASSERT_EQ(0, lan_net_svr_key_init());
    std::string k1 = hex(lan_net_svr_key_get(), 16);
    ASSERT_EQ(0, lan_net_svr_key_init());
    EXPECT_EQ(k1, hex(lan_net_svr_key_get(), 16));
    uint8_t want[16];
    ASSERT_EQ(0, mbedtls_md5_ret((const uint8_t *)"kora_lan_net_svr", 16, want));
    EXPECT_EQ(hex(want, 16), k1);
    ASSERT_EQ(0, lan_app_key3_init());
    ASSERT_EQ(0, mbedtls_md5_ret((const uint8_t *)"kora_lan_app_key", 16, want));
    EXPECT_EQ(hex(want, 16), hex(lan_app_key3_get(), 16));

    cJSON *cfg = cJSON_Parse("{\"lan_net_svr_seed\":\"00112233445566778899aabbccddeeff\","
                             "\"lan_app_key_seed\":\"ffeeddccbbaa99887766554433221100\"}");
    ASSERT_EQ(0, kora_set_config(cfg));
    cJSON_Delete(cfg);
    ASSERT_EQ(0, lan_net_svr_key_init());
    ASSERT_EQ(0, lan_app_key3_init());
    std::vector<uint8_t> seed = unhex("00112233445566778899aabbccddeeff");
    ASSERT_EQ(0, mbedtls_md5_ret(seed.data(), 16, want));
    EXPECT_EQ(hex(want, 16), hex(lan_net_svr_key_get(), 16));
    seed = unhex("ffeeddccbbaa99887766554433221100");
    ASSERT_EQ(0, mbedtls_md5_ret(seed.data(), 16, want));
    EXPECT_EQ(hex(want, 16), hex(lan_app_key3_get(), 16));
    // Neither seed nor key reached a log line.
    EXPECT_EQ(0, count_log("00112233"));
    EXPECT_EQ(0, count_log(hex(want, 4).c_str()));
    cfg = cJSON_Parse("{}");
    kora_set_config(cfg);
    cJSON_Delete(cfg);
    lan_net_svr_key_init();
    lan_app_key3_init();
}

TEST_F(LanFrame, EmptyFrameIsFiftyBytesAndParsesToAnEmptyText)
{
    std::vector<uint8_t> f = frame35("");
    ASSERT_EQ(50u, f.size());
    EXPECT_EQ("00006699" "0000" "00000007" "00000008" "0000001c", hex(f.data(), 18));
    EXPECT_EQ("00009966", hex(f.data() + 46, 4));
    lpv35_frame out = {};
    ASSERT_EQ(0, lpv35_frame_parse(kKey, 16, f.data(), (uint32_t)f.size(), &out));
    EXPECT_EQ(0u, out.data_len);
    ASSERT_NE(nullptr, out.data);
    EXPECT_EQ(0, out.data[0]);
    EXPECT_EQ(7u, out.seq);
    EXPECT_EQ(8u, out.cmd);
    pal_free(out.data);
}

TEST_F(LanFrame, LayoutMatchesAnIndependentGcm)
{
    std::string payload = "{\"dps\":{\"1\":true}}";
    std::vector<uint8_t> f = frame35(payload, 0x01020304, 13);
    ASSERT_EQ(payload.size() + 50, f.size());
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    ASSERT_EQ(0, mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, kKey, 128));
    std::vector<uint8_t> plain(payload.size());
    ASSERT_EQ(0, mbedtls_gcm_auth_decrypt(&g, payload.size(), f.data() + 18, 12, f.data() + 4, 14,
                                          f.data() + 30 + payload.size(), 16, f.data() + 30, plain.data()));
    mbedtls_gcm_free(&g);
    EXPECT_EQ(payload, std::string(plain.begin(), plain.end()));
}

TEST_F(LanFrame, EveryHeaderByteIsAuthenticated)
{
    std::vector<uint8_t> f = frame35("hello");
    for (int off = 4; off < 18; off++) {
        if (off >= 14 && off < 18)
            continue; // len: refused as a length error before the tag
        std::vector<uint8_t> g = f;
        g[off] ^= 0x01;
        lpv35_frame out = {};
        EXPECT_NE(0, lpv35_frame_parse(kKey, 16, g.data(), (uint32_t)g.size(), &out)) << off;
        EXPECT_EQ(nullptr, out.data);
    }
}

TEST_F(LanFrame, ReservedBytesAreAcceptedWhenTheTagCoversThem)
{
    std::vector<uint8_t> f = frame35("abc");
    f[4] = 0xAB;
    f[5] = 0xCD;
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    ASSERT_EQ(0, mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, kKey, 128));
    ASSERT_EQ(0, mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, 3, f.data() + 18, 12, f.data() + 4, 14,
                                           (const uint8_t *)"abc", f.data() + 30, 16, f.data() + 33));
    mbedtls_gcm_free(&g);
    lpv35_frame out = {};
    ASSERT_EQ(0, lpv35_frame_parse(kKey, 16, f.data(), (uint32_t)f.size(), &out));
    EXPECT_EQ("abc", std::string((char *)out.data));
    pal_free(out.data);
}

TEST_F(LanFrame, ReadersRefuseBadLengthsAndEnds)
{
    std::vector<uint8_t> f = frame35("0123456789");
    struct {
        const char *what;
        std::vector<uint8_t> bytes;
        int want;
    } cases[] = {
        {"one more byte", {}, -1},
        {"one less byte", {}, -1},
        {"wrong tail", f, -912},
        {"len below 28", f, -1},
        {"len wraps", f, -1},
        {"short datagram", {0x00, 0x00, 0x66, 0x99, 0x00, 0x00, 0x99, 0x66}, -1},
        {"three bytes", {0x00, 0x00, 0x66}, -912},
    };
    cases[0].bytes = f;
    cases[0].bytes.insert(cases[0].bytes.end() - 4, 0x00);
    cases[1].bytes = f;
    cases[1].bytes.erase(cases[1].bytes.end() - 5);
    cases[2].bytes.back() = 0x67;
    // len 20 with the byte count adjusted: the ciphertext length would be negative.
    cases[3].bytes.resize(42);
    memcpy(cases[3].bytes.data() + 14, "\x00\x00\x00\x14", 4);
    memcpy(cases[3].bytes.data() + 38, "\x00\x00\x99\x66", 4);
    // len + 22 wraps to the byte count in 32 bits.
    memcpy(cases[4].bytes.data() + 14, "\xff\xff\xff\xea", 4);
    for (auto &c : cases) {
        lpv35_frame out = {};
        out.data = (uint8_t *)&out; // cleared on failure
        EXPECT_EQ(c.want, lpv35_frame_parse(kKey, 16, c.bytes.data(), (uint32_t)c.bytes.size(), &out)) << c.what;
        EXPECT_EQ(nullptr, out.data) << c.what;
        lpv35_ret_frame r = {};
        EXPECT_EQ(c.want, gw_qx_lan_frame_unpack35(kKey, c.bytes.data(), (uint32_t)c.bytes.size(), &r)) << c.what;
    }
    lpv35_frame out = {};
    EXPECT_EQ(-2, lpv35_frame_parse(kKey, 16, f.data(), 0, &out));
    EXPECT_EQ(-2, lpv35_frame_parse(kKey, 15, f.data(), (uint32_t)f.size(), &out));
    EXPECT_EQ(-2, lpv35_frame_parse(nullptr, 16, f.data(), (uint32_t)f.size(), &out));
}

TEST_F(LanFrame, NoncesAreFreshAndBelow255)
{
    std::vector<uint8_t> a = frame35("same"), b = frame35("same");
    EXPECT_NE(hex(a.data() + 18, 12), hex(b.data() + 18, 12));
    EXPECT_NE(hex(a.data() + 30, 4), hex(b.data() + 30, 4));
    for (int i = 0; i < 200; i++) {
        std::vector<uint8_t> f = frame35("");
        for (int k = 18; k < 30; k++)
            ASSERT_LT(f[k], 255);
    }
}

TEST_F(LanFrame, ReturnCodeLeadsTheCodecModulesPlaintext)
{
    lan_net_svr_key_init();
    std::string p("\x00\x00\x00\x2a{\"a\":1}", 11);
    lpv35_frame in = {3, 19, (uint8_t *)p.data(), (uint32_t)p.size()};
    std::vector<uint8_t> f(lpv35_frame_buffer_size(&in));
    uint32_t n = 0;
    ASSERT_EQ(0, gw_qx_lan_frame_serialize35(lan_net_svr_key_get(), 16, &in, f.data(), &n));
    lpv35_ret_frame r = {};
    ASSERT_EQ(0, gw_qx_lan_frame_unpack35(lan_net_svr_key_get(), f.data(), n, &r));
    EXPECT_EQ(42u, r.ret);
    EXPECT_EQ(11u, r.data_len);
    pal_free(r.data);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    LAN_FRAME_RELEASE_CB rel = nullptr;
    ASSERT_EQ(0, gw_qx_lan_frame_unpack(f.data(), n, &data, &len, &rel));
    EXPECT_EQ("{\"a\":1}", std::string((char *)data, len));
    rel(data);
    uint32_t cmd = 0;
    EXPECT_EQ(0, gw_qx_lan_frame_get_cmd(f.data(), n, &cmd));
    EXPECT_EQ(19u, cmd);
    EXPECT_EQ(1, gw_qx_lan_frame_is_v35(f.data()));
    EXPECT_EQ(0, gw_qx_lan_frame_is_v35(nullptr));

    // A plaintext under four bytes has no return code.
    lpv35_frame shortf = {3, 19, (uint8_t *)"ab", 2};
    ASSERT_EQ(0, gw_qx_lan_frame_serialize35(lan_net_svr_key_get(), 16, &shortf, f.data(), &n));
    EXPECT_EQ(-2, gw_qx_lan_frame_unpack35(lan_net_svr_key_get(), f.data(), n, &r));
    EXPECT_EQ(-2, gw_qx_lan_frame_unpack(f.data(), n, &data, &len, &rel));
}

TEST_F(LanFrame, ParseJsonCutsAfterTheLastBrace)
{
    lan_net_svr_key_init();
    uint8_t *f = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, lpv35_frame_build((const uint8_t *)"{\"a\":1}xyz", 10, &f, &n, lan_net_svr_key_get(), 1));
    char *text = nullptr;
    EXPECT_EQ(10, lpv35_frame_parse_json(f, n, nullptr, &text));
    EXPECT_STREQ("{\"a\":1}", text);
    pal_free(text);
    pal_free(f);
    ASSERT_EQ(0, lpv35_frame_build((const uint8_t *)"no brace", 8, &f, &n, kKey, 1));
    EXPECT_EQ(-1, lpv35_frame_parse_json(f, n, kKey, &text));
    EXPECT_NE(-1, lpv35_frame_parse_json(f, n, nullptr, &text)); // wrong key: the tag fails
    pal_free(f);
}

struct V3Case {
    const char *pv;
    uint32_t encrypt;
    uint32_t payload_len;
    uint32_t total;
};

TEST_F(LanFrame, PackByVersionGivesTheThreeLayouts)
{
    const V3Case cases[] = {
        {"3.3", 0, 5, 5 + 24}, {"3.3", 1, 5, 16 + 24}, {"3.3", 1, 16, 32 + 24},
        {"3.4", 1, 5, 16 + 52}, {"3.5", 1, 5, 5 + 50}, {"3.5", 0, 0, 50},
    };
    for (const V3Case &c : cases) {
        lan_frame_pack_param p = {9, 12, (const uint8_t *)"hello world 1234567", c.payload_len, c.encrypt, kKey, c.pv};
        uint8_t *f = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(0, gw_qx_lan_frame_pack(&p, &f, &n)) << c.pv;
        EXPECT_EQ(c.total, n) << c.pv << " " << c.payload_len;
        if (c.pv[2] != '5') {
            EXPECT_EQ("000055aa" "00000009" "0000000c", hex(f, 12));
            EXPECT_EQ(n - 16, lan_get_be32(f + 12));
            EXPECT_EQ("0000aa55", hex(f + n - 4, 4));
            if (c.pv[2] == '3')
                EXPECT_EQ(lan_crc32(f, n - 8), lan_get_be32(f + n - 8));
            else {
                uint8_t mac[32];
                lan_hmac_sha256(kKey, 16, f, n - 36, mac);
                EXPECT_EQ(hex(mac, 32), hex(f + n - 36, 32));
            }
        }
        pal_free(f);
    }
    lan_frame_pack_param bad = {0, 0, nullptr, 0, 0, kKey, "3.6"};
    uint8_t *f = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(-4, gw_qx_lan_frame_pack(&bad, &f, &n));
    bad.pv = "3.5";
    bad.enc_key = nullptr;
    EXPECT_EQ(-2, gw_qx_lan_frame_pack(&bad, &f, &n));
    EXPECT_EQ(-2, gw_qx_lan_frame_pack(nullptr, &f, &n));
    EXPECT_EQ(1, count_log("pv 3.6 not support"));
}

TEST_F(LanFrame, KeyTwoFramesOfTheListenServerRoundTripWithTheirPadding)
{
    uint8_t *f = nullptr, *d = nullptr;
    uint32_t n = 0, dn = 0;
    ASSERT_EQ(0, lan_encrpt_frame_key2((const uint8_t *)"hello", 5, &f, &n));
    ASSERT_EQ(16u + 28u, n);
    EXPECT_EQ("000055aa" "00000000" "00000013" "0000001c" "00000000", hex(f, 20));
    EXPECT_EQ(lan_crc32(f, n - 8), lan_get_be32(f + n - 8));
    ASSERT_EQ(0, lan_decrpt_frame_key2(f, n, &d, &dn));
    EXPECT_EQ(16u, dn);
    EXPECT_EQ(0, memcmp(d, "hello", 5));
    for (int i = 5; i < 16; i++)
        EXPECT_EQ(11, d[i]);
    EXPECT_EQ(0, d[16]);
    pal_free(d);
    // A wrong CRC is not checked.
    f[n - 8] ^= 0xFF;
    LAN_FRAME_RELEASE_CB rel = nullptr;
    ASSERT_EQ(0, gw_qx_lan_frame_unpack(f, n, &d, &dn, &rel));
    rel(d);
    // A frame longer than what came, or declaring more than 512 bytes, is refused without decrypting.
    EXPECT_EQ(-2, lan_decrpt_frame_key2(f, n - 1, &d, &dn));
    std::vector<uint8_t> huge(600, 0);
    memcpy(huge.data(), "\x00\x00\x55\xaa", 4);
    lan_put_be32(huge.data() + 12, 513 - 16);
    memcpy(huge.data() + 509, "\x00\x00\xaa\x55", 4);
    EXPECT_EQ(-2, lan_decrpt_frame_key2(huge.data(), (uint32_t)huge.size(), &d, &dn));
    pal_free(f);
}

TEST_F(LanFrame, OnlyTheFirstAndEvery720thReadFailureIsLogged)
{
    const uint8_t junk[20] = {0x01, 0x02, 0x03, 0x04};
    uint8_t *d = nullptr;
    uint32_t dn = 0;
    // The counter lives as long as the process: fail until a failure is logged, which is then the
    // first of a run of 1441.
    int before = count_log("recv frame first2byte");
    for (int i = 0; i < 720 && count_log("recv frame first2byte") == before; i++)
        EXPECT_EQ(-2, lan_decrpt_frame_key2(junk, sizeof junk, &d, &dn));
    ASSERT_EQ(before + 1, count_log("recv frame first2byte"));
    for (int i = 1; i < 1441; i++)
        EXPECT_EQ(-2, lan_decrpt_frame_key2(junk, sizeof junk, &d, &dn));
    EXPECT_EQ(before + 3, count_log("recv frame first2byte"));
}

TEST_F(LanFrame, KeepAliveFrameFollowsTheLanProtocolVersion)
{
    lan_net_svr_key_init();
    struct {
        const char *lpv;
        uint32_t cmd;
        int v35;
    } cases[] = {{"3.3", 19, 0}, {"3.4", 35, 0}, {"3.5", 19, 1}};
    for (auto &c : cases) {
        strcpy(get_gw_cntl()->gw_if.lpv, c.lpv);
        uint8_t *f = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(0, gw_qx_lan_frame_key2_pack((const uint8_t *)"{}", 2, &f, &n)) << c.lpv;
        uint32_t cmd = 0;
        ASSERT_EQ(0, gw_qx_lan_frame_get_cmd(f, n, &cmd));
        EXPECT_EQ(c.cmd, cmd) << c.lpv;
        EXPECT_EQ(c.v35, gw_qx_lan_frame_is_v35(f));
        if (c.v35) {
            lpv35_ret_frame r = {};
            ASSERT_EQ(0, gw_qx_lan_frame_unpack35(lan_net_svr_key_get(), f, n, &r));
            EXPECT_EQ(std::string("\0\0\0\0{}", 6), std::string((char *)r.data, r.data_len));
            pal_free(r.data);
        } else {
            EXPECT_EQ(2u + 14u + 28u, n); // ret layout with the CRC, also for "3.4"
        }
        pal_free(f);
    }
    strcpy(get_gw_cntl()->gw_if.lpv, "9.9");
    uint8_t *f = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(-4, gw_qx_lan_frame_key2_pack((const uint8_t *)"{}", 2, &f, &n));
    get_gw_cntl()->gw_if.lpv[0] = 0;
    ASSERT_EQ(0, gw_pack_pv35_search_msg("{\"k\":1}", &f, &n));
    lpv35_ret_frame r = {};
    ASSERT_EQ(0, gw_qx_lan_frame_unpack35(lan_net_svr_key_get(), f, n, &r));
    EXPECT_EQ(1u, r.seq);
    EXPECT_EQ(37u, r.cmd);
    EXPECT_EQ(8u, r.data_len); // the terminating zero travels
    pal_free(r.data);
    pal_free(f);
}

TEST(LanCryptoVectors, PublicVectors)
{
    // CRC-32 check value.
    EXPECT_EQ(0xCBF43926u, lan_crc32((const uint8_t *)"123456789", 9));
    // RFC 4231 test case 2.
    uint8_t mac[32];
    ASSERT_EQ(0, lan_hmac_sha256((const uint8_t *)"Jefe", 4, (const uint8_t *)"what do ya want for nothing?", 28, mac));
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", hex(mac, 32));
    // RFC 4231 test cases 6 and 7: a 131-byte key, longer than the block, is hashed first.
    std::vector<uint8_t> long_key(131, 0xaa);
    const char *tc6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    ASSERT_EQ(0, lan_hmac_sha256(long_key.data(), 131, (const uint8_t *)tc6, strlen(tc6), mac));
    EXPECT_EQ("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", hex(mac, 32));
    const char *tc7 = "This is a test using a larger than block-size key and a larger than block-size data. The key "
                      "needs to be hashed before being used by the HMAC algorithm.";
    ASSERT_EQ(0, lan_hmac_sha256(long_key.data(), 131, (const uint8_t *)tc7, strlen(tc7), mac));
    EXPECT_EQ("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", hex(mac, 32));
    // SP 800-38A F.1.1 ECB-AES128, first block (the padding block follows it).
    std::vector<uint8_t> k = unhex("2b7e151628aed2a6abf7158809cf4f3c"), pt = unhex("6bc1bee22e409f96e93d7e117393172a");
    uint8_t ct[32], back[32];
    ASSERT_EQ(0, lan_ecb_encrypt(k.data(), pt.data(), 16, ct));
    EXPECT_EQ("3ad77bb40d7a3660a89ecaf32466ef97", hex(ct, 16));
    ASSERT_EQ(0, lan_ecb_decrypt(k.data(), ct, 32, back));
    EXPECT_EQ(hex(pt.data(), 16), hex(back, 16));
    EXPECT_EQ(16, back[16]);
    EXPECT_EQ(-2, lan_ecb_decrypt(k.data(), ct, 15, back));
    // GCM test case 2 of McGrew and Viega: zero key, zero IV, one zero block.
    uint8_t zk[16] = {0}, iv[12] = {0}, zp[16] = {0}, out[16], tag[16];
    ASSERT_EQ(0, lan_gcm_encrypt(zk, 16, iv, nullptr, 0, zp, 16, out, tag));
    EXPECT_EQ("0388dace60b6a392f328c2b971b2fe78", hex(out, 16));
    EXPECT_EQ("ab6e47d42cec13bdf53a67b21257bddf", hex(tag, 16));
    uint32_t on = 0;
    ASSERT_EQ(0, gw_qx_lan_frame_gcm_encrypt(zk, iv, zp, 16, out, &on));
    EXPECT_EQ(16u, on);
    EXPECT_EQ("0388dace60b6a392f328c2b971b2fe78", hex(out, 16));
}

} // namespace
