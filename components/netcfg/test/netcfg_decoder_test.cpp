// The two sniffed smart-config decoders: the EZ multicast symbols and the broadcast length coding,
// fed from hand-made cases and from the phone-side encoder tools/sniffer_phone (Python, written
// from the encodings alone), over clean, lossy and noisy streams.
#include "ez_mc.h"
#include "netcfg_cfg.h"
#include "netcfg_test_util.h"
#include "sched_test_util.h"
#include "tlink_bc.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <zlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using sched_test::LogCapture;

namespace {

struct Seen {
    int locks = 0;
    uint8_t lock_chan = 0;
    int lock_mode = -1;
    int finishes = 0;
    netcfg_result res = {};
    uint32_t type = 0;
} g;

void lock_cb(int mode, const uint8_t *, const uint8_t *, uint8_t ch)
{
    g.locks++;
    g.lock_mode = mode;
    g.lock_chan = ch;
}
int finish_cb(netcfg_result *r, uint32_t type)
{
    g.finishes++;
    g.res = *r;
    g.type = type;
    return 0;
}

const uint8_t SA[6] = {0x10, 1, 2, 3, 4, 5};
const uint8_t AP[6] = {0x20, 1, 2, 3, 4, 5};

std::vector<std::string> run_peer(const std::string &args)
{
    return netcfg_test::run_tool("sniffer_phone/sniffer_phone.py", args);
}

// ---- EZ multicast ----

struct Sym {
    uint8_t d3, d4, d5;
};

int feed(const Sym &s, uint8_t ch = 6, const uint8_t *bssid = AP)
{
    uint8_t da[6] = {0x01, 0x00, 0x5E, s.d3, s.d4, s.d5};
    return ez_mc_parse(da, SA, bssid, 100, ch);
}

std::vector<Sym> header()
{
    return {{0x78, 'X', 'Q'}, {0x79, 'T', 'S'}, {0x7A, '1', '0'}};
}

// A field's symbols with its CRC over crc_data (the plain text).
std::vector<Sym> field(uint8_t code, const std::string &data, const std::string &crc_data)
{
    uint32_t crc = (uint32_t)crc32(0L, (const Bytef *)crc_data.data(), (uInt)crc_data.size());
    std::vector<Sym> v = {{(uint8_t)code, (uint8_t)data.size(), 0},
                          {(uint8_t)(code | 1), (uint8_t)(crc >> 8), (uint8_t)crc},
                          {(uint8_t)(code | 2), (uint8_t)(crc >> 24), (uint8_t)(crc >> 16)}};
    for (size_t i = 0; i < data.size(); i += 2)
        v.push_back({(uint8_t)(code | (3 + i / 2)), (uint8_t)(i + 1 < data.size() ? data[i + 1] : 0),
                     (uint8_t)data[i]});
    return v;
}

std::string encrypt(const std::string &pw, size_t n)
{
    std::string plain = pw + std::string(n - pw.size(), '\0'), out(n, '\0');
    uint8_t iv[16] = {0};
    mbedtls_aes_context a;
    mbedtls_aes_init(&a);
    mbedtls_aes_setkey_enc(&a, (const unsigned char *)NETCFG_EZ_KEY_DEF, 128);
    mbedtls_aes_crypt_cbc(&a, MBEDTLS_AES_ENCRYPT, n, iv, (const uint8_t *)plain.data(), (uint8_t *)&out[0]);
    mbedtls_aes_free(&a);
    return out;
}

class Ez : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::get();
        g = Seen();
        ASSERT_EQ(0, ez_mc_init(lock_cb, finish_cb, 0x10001));
    }
    void TearDown() override { ez_mc_free(); }
    void feed_all(const std::vector<Sym> &v)
    {
        for (auto &s : v)
            feed(s);
    }
};

TEST_F(Ez, HeaderInAnyOrderAndWrongTagCharacters)
{
    EXPECT_EQ(-2, ez_mc_parse(nullptr, SA, AP, 1, 6));
    EXPECT_EQ(-2, feed({0x78, 'X', 'Q'}, 15));
    EXPECT_EQ(EZ_PROGRESS, feed({0x78, 'Q', 'X'})); // swapped: bit 0 stays clear
    EXPECT_EQ(EZ_PROGRESS, feed({0x7A, '1', '0'}));
    EXPECT_EQ(EZ_PROGRESS, feed({0x79, 'T', 'S'}));
    EXPECT_EQ(0, g.locks);
    EXPECT_EQ(0, feed({0x78, 'X', 'Q'}));
    EXPECT_EQ(1, g.locks);
    EXPECT_EQ(0, g.lock_mode);
}

TEST_F(Ez, FourEqualBssidsLockBeforeTheHeaderCompletes)
{
    feed({0x78, 'X', 'Q'}, 3);
    feed({0x40, 1, 0}, 3);
    feed({0x41, 1, 0}, 11);
    feed({0x00, 1, 0}, 11);
    EXPECT_EQ(0, g.locks);
    feed({0x21, 1, 0}, 11); // the fourth equal BSSID
    EXPECT_EQ(1, g.locks);
    EXPECT_EQ(11, g.lock_chan); // channel 11 counted 3, channel 3 counted 2
    feed({0x79, 'T', 'S'}, 11);
    EXPECT_EQ(0, feed({0x7A, '1', '0'}, 11));
    EXPECT_EQ(1, g.locks); // locks once
}

TEST_F(Ez, FieldsCompleteAndDeliverOnTheNextFrameOnce)
{
    struct Case {
        std::string ssid, pw, tok;
        size_t ct_len;
    } cases[] = {
        {"home5", "", "tok0123456789abc", 0},   // 5-byte name: indices 0..5; no password
        {"net", "sixteen-chars-pw", "T1", 16},  // a full block, no padding
        {"a", "pw", "tok", 16},
        {std::string(32, 'n'), std::string(40, 'p'), std::string(16, 't'), 48},
    };
    for (auto &c : cases) {
        g = Seen();
        ASSERT_EQ(0, ez_mc_init(lock_cb, finish_cb, 0x10010));
        feed_all(header());
        std::vector<Sym> v = field(0x40, c.ssid, c.ssid);
        auto pw = c.ct_len ? field(0x00, encrypt(c.pw, c.ct_len), c.pw) : field(0x00, "", "");
        auto tk = field(0x20, c.tok, c.tok);
        v.insert(v.end(), pw.begin(), pw.end());
        v.insert(v.end(), tk.begin(), tk.end());
        int last = -9;
        for (auto &s : v)
            last = feed(s);
        EXPECT_EQ(0, last) << c.ssid;
        EXPECT_EQ(0, g.finishes); // delivered only on the next frame
        feed({0x11, 0, 0});
        feed({0x11, 0, 0});
        ASSERT_EQ(1, g.finishes) << c.ssid;
        EXPECT_EQ(c.ssid, g.res.ssid);
        EXPECT_EQ(c.ssid.size(), g.res.ssid_len);
        EXPECT_EQ(c.pw, g.res.passwd);
        EXPECT_EQ(c.pw.size(), g.res.passwd_len);
        EXPECT_EQ(c.tok, g.res.token);
        EXPECT_EQ(0x10010u, g.type);
    }
}

TEST_F(Ez, BadCiphertextAndOversizedFieldsNeverComplete)
{
    feed_all(header());
    auto v = field(0x40, "home", "home");
    auto pw = field(0x00, std::string(20, 'c'), "pw"); // not a multiple of 16
    auto tk = field(0x20, "tok", "tok");
    v.insert(v.end(), pw.begin(), pw.end());
    v.insert(v.end(), tk.begin(), tk.end());
    LogCapture::get().clear();
    for (auto &s : v)
        EXPECT_NE(0, feed(s));
    EXPECT_TRUE(LogCapture::get().contains("EZ Passwd AES Fail"));
    // A length past the field and an index past it are dropped, never written.
    ASSERT_EQ(0, ez_mc_init(lock_cb, finish_cb, 0x10001));
    feed_all(header());
    EXPECT_EQ(-1, feed({0x40, 33, 0}));
    EXPECT_EQ(-1, feed({0x20 | 31, 'x', 'y'})); // token byte 56: past 16
    EXPECT_EQ(-1, feed({0x00 | 31, 'x', 'y'}));
}

std::vector<Sym> peer_ez(const std::string &ssid, const std::string &pw, const std::string &tok)
{
    std::vector<Sym> v;
    for (auto &l : run_peer("ez '" + ssid + "' '" + pw + "' '" + tok + "' " + NETCFG_EZ_KEY_DEF)) {
        unsigned a, b, c;
        if (sscanf(l.c_str(), "%x %x %x", &a, &b, &c) == 3)
            v.push_back({(uint8_t)a, (uint8_t)b, (uint8_t)c});
    }
    return v;
}

TEST_F(Ez, PhoneStreamsCleanLossyAndNoisy)
{
    auto stream = peer_ez("HomeNet-5G", "correct horse", "AbCdEfGh12345678");
    ASSERT_GT(stream.size(), 20u);
    for (int mode = 0; mode < 3; mode++) {
        g = Seen();
        ASSERT_EQ(0, ez_mc_init(lock_cb, finish_cb, 0x10001));
        const uint8_t other[6] = {0x30, 9, 9, 9, 9, 9};
        // The app repeats its stream: a lossy line drops every third symbol of the first rounds.
        for (int round = 0; round < 4 && g.finishes == 0; round++) {
            for (size_t i = 0; i < stream.size(); i++) {
                if (mode == 1 && round < 2 && (i + round) % 3 == 0)
                    continue;
                if (mode == 2 && i % 4 == 0)
                    feed({(uint8_t)(0x60 | (i % 24)), 0xEE, 0xEE}, 6, other); // foreign multicast
                feed(stream[i]);
            }
        }
        ASSERT_EQ(1, g.finishes) << "mode " << mode;
        EXPECT_STREQ("HomeNet-5G", g.res.ssid);
        EXPECT_STREQ("correct horse", g.res.passwd);
        EXPECT_STREQ("AbCdEfGh12345678", g.res.token);
        EXPECT_EQ(1, g.locks);
    }
}

// ---- broadcast length coding ----

class Len : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::get();
        LogCapture::get().clear();
        g = Seen();
        ASSERT_EQ(0, tlk_bc_init(lock_cb, finish_cb, 0x10001));
    }
    void TearDown() override { tlk_bc_free(); }
    int len(uint16_t n, uint8_t dir = 0) { return tlk_bc_parse(SA, AP, n, 6, dir); }
    int val(uint16_t v) { return len((uint16_t)(v + 100)); }
    void start(uint16_t base = 100)
    {
        for (int r = 0; r < 2; r++)
            for (uint16_t d : {1, 3, 6, 10})
                len((uint16_t)(base + d));
    }
    void group(uint8_t g_, const uint8_t d[4])
    {
        uint8_t b[5] = {g_, d[0], d[1], d[2], d[3]};
        val((uint16_t)(0x80 | (tlk_crc8(b, 5) & 0x7F)));
        val((uint16_t)(0x80 | g_));
        for (int i = 0; i < 4; i++)
            val((uint16_t)(0x100 | d[i]));
    }
    void total(uint8_t l)
    {
        uint8_t c = tlk_crc8(&l, 1);
        for (uint16_t v : {(uint16_t)(0x10 | (l >> 4)), (uint16_t)(0x20 | (l & 15)), (uint16_t)(0x30 | (c >> 4)),
                           (uint16_t)(0x40 | (c & 15))})
            val(v);
    }
    // A repeats the total length: the group's first half then reads as that same length group.
    void crc_group(uint8_t k, uint8_t a)
    {
        uint8_t c = tlk_crc8(&a, 1);
        for (uint16_t v : {(uint16_t)(0x10 | (a >> 4)), (uint16_t)(0x20 | (a & 15)), (uint16_t)(0x30 | (c >> 4)),
                           (uint16_t)(0x40 | (c & 15)), (uint16_t)(0x50 | (k >> 4)), (uint16_t)(0x60 | (k & 15))})
            val(v);
    }
    void payload(const std::vector<uint8_t> &p)
    {
        std::vector<uint8_t> q = p;
        q.resize((p.size() + 3) / 4 * 4);
        for (size_t i = 0; i < q.size(); i += 4)
            group((uint8_t)(i / 4), &q[i]);
    }
};

std::vector<uint8_t> make_payload(const std::string &pw, const std::string &tok, const std::string &ssid)
{
    std::vector<uint8_t> p = {(uint8_t)pw.size()};
    p.insert(p.end(), pw.begin(), pw.end());
    p.push_back((uint8_t)tok.size());
    p.insert(p.end(), tok.begin(), tok.end());
    p.insert(p.end(), ssid.begin(), ssid.end());
    return p;
}

TEST_F(Len, Crc8IsMaximDow)
{
    EXPECT_EQ(0xA1, tlk_crc8((const uint8_t *)"123456789", 9));
    auto out = run_peer("crc8 00ff1234abcd2a");
    ASSERT_EQ(1u, out.size());
    const uint8_t b[] = {0x00, 0xFF, 0x12, 0x34, 0xAB, 0xCD, 0x2A};
    char hex[4];
    snprintf(hex, sizeof hex, "%02x", tlk_crc8(b, sizeof b));
    EXPECT_EQ(hex, out[0]);
}

TEST_F(Len, StartPatternBases)
{
    EXPECT_EQ(-2, tlk_bc_parse(SA, AP, 101, 0, 0));
    for (uint16_t d : {201, 203, 206, 210, 201, 203, 206, 210})
        len(d);
    EXPECT_EQ(0, g.locks); // a base of 200 is ignored
    start(100);
    EXPECT_EQ(1, g.locks);
    EXPECT_EQ(1, g.lock_mode);
    EXPECT_EQ(-1, val(0x90)); // phase 1: values are read above base 100
    ASSERT_EQ(0, tlk_bc_init(lock_cb, finish_cb, 0x10001));
    for (uint16_t d : {101, 103, 106, 110, 105, 107, 110, 114})
        len(d);
    EXPECT_TRUE(LogCapture::get().contains("Capture Not Equal i:0 100-104"));
}

TEST_F(Len, TotalLengthGroup)
{
    start();
    total(0x2A);
    EXPECT_TRUE(LogCapture::get().contains("t_len check ok.Need Seq:11 Flag:7ff"));
    ASSERT_EQ(0, tlk_bc_init(lock_cb, finish_cb, 0x10001));
    start();
    total(115); // past the payload buffer: dropped
    EXPECT_FALSE(LogCapture::get().contains("Need Seq:29"));
}

TEST_F(Len, PayloadsWithAndWithoutCrcGroups)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> crcs; // CRC group values sent before the data
        bool corrupt_crc;           // the payload's CRC matches none
        bool delivered;
    };
    auto p = make_payload("pw1", "tk", "abc"); // L = 10, P = 3, T = 2: a 3-byte name
    uint8_t k = tlk_crc8(p.data(), (uint32_t)p.size());
    Case cases[] = {
        {"no crc group: unchecked", {}, false, true},
        {"agreed crc", {k, k}, false, true},
        {"candidates k, x only", {k, (uint8_t)(k ^ 0x33)}, false, true},
        {"candidates x, k only", {(uint8_t)(k ^ 0x33), k}, false, false},
        {"agreed wrong crc", {(uint8_t)(k ^ 1), (uint8_t)(k ^ 1)}, false, false},
    };
    for (auto &c : cases) {
        g = Seen();
        ASSERT_EQ(0, tlk_bc_init(lock_cb, finish_cb, 0x10001));
        start();
        for (uint8_t x : c.crcs)
            crc_group(x, (uint8_t)p.size());
        total((uint8_t)p.size());
        payload(p);
        val(0x150); // the next frame delivers
        EXPECT_EQ(c.delivered ? 1 : 0, g.finishes) << c.what;
        if (c.delivered) {
            EXPECT_STREQ("abc", g.res.ssid);
            EXPECT_EQ(3, g.res.ssid_len);
            EXPECT_STREQ("pw1", g.res.passwd);
            EXPECT_STREQ("tk", g.res.token);
        }
    }
}

TEST_F(Len, BadLengthsAndStrayGroupsRestartCollection)
{
    auto p = make_payload("pw1", "tk", "abc");
    std::vector<uint8_t> bad = p;
    bad[0] = 70; // a password length over 64
    start();
    total((uint8_t)p.size());
    payload(bad);
    EXPECT_EQ(0, g.finishes);
    payload(p); // collected again from scratch
    val(0x150);
    EXPECT_EQ(1, g.finishes);
    // A group index past the expected ones clears what was received.
    g = Seen();
    ASSERT_EQ(0, tlk_bc_init(lock_cb, finish_cb, 0x10001));
    start();
    total(44);
    const uint8_t d[4] = {1, 2, 3, 4};
    group(12, d);
    group(40, d); // past the buffer: dropped
    EXPECT_EQ(0, g.finishes);
}

TEST_F(Len, LengthReportsKeepToTheLockedTypeAndRssi)
{
    auto p = make_payload("pw", "tok", "net");
    auto rep = [&](uint16_t n, int8_t rssi, uint32_t type = 1) { return mimo_tlk_bc_parse(rssi, type, 0, n, 6); };
    EXPECT_EQ(-2, rep(101, -40, 4));
    for (int r = 0; r < 2; r++)
        for (uint16_t d : {101, 103, 106, 110})
            rep(d, -40);
    EXPECT_EQ(1, g.locks);
    EXPECT_TRUE(LogCapture::get().contains("[mimo lock] type:1 rssi:-40 chan:6"));
    uint8_t l = (uint8_t)p.size(), c = tlk_crc8(&l, 1);
    for (uint16_t v : {(uint16_t)(0x10 | (l >> 4)), (uint16_t)(0x20 | (l & 15)), (uint16_t)(0x30 | (c >> 4)),
                       (uint16_t)(0x40 | (c & 15))})
        rep((uint16_t)(v + 100), -40);
    std::vector<uint8_t> q = p;
    q.resize((p.size() + 3) / 4 * 4);
    for (size_t i = 0; i < q.size(); i += 4) {
        uint8_t b[5] = {(uint8_t)(i / 4), q[i], q[i + 1], q[i + 2], q[i + 3]};
        uint16_t vals[6] = {(uint16_t)(0x80 | (tlk_crc8(b, 5) & 0x7F)), (uint16_t)(0x80 | b[0]),
                            (uint16_t)(0x100 | q[i]), (uint16_t)(0x100 | q[i + 1]), (uint16_t)(0x100 | q[i + 2]),
                            (uint16_t)(0x100 | q[i + 3])};
        for (uint16_t v : vals) {
            EXPECT_EQ(-1, rep((uint16_t)(v + 100), -56)); // 16 below the average: ignored
            EXPECT_EQ(-1, rep((uint16_t)(v + 100), -40, 2)); // another report type: ignored
            rep((uint16_t)(v + 100), -26);
        }
    }
    rep(150, -40);
    ASSERT_EQ(1, g.finishes);
    EXPECT_STREQ("net", g.res.ssid);
}

TEST_F(Len, PhoneStreamsBothDirectionsWithLoss)
{
    auto lines = run_peer("len 'Home WiFi' 's3cret-pass' 'TK0123456789abcd' 100");
    std::vector<uint16_t> to_ds;
    for (auto &l : lines)
        to_ds.push_back((uint16_t)atoi(l.c_str()));
    ASSERT_GT(to_ds.size(), 20u);
    for (int mode = 0; mode < 2; mode++) {
        g = Seen();
        ASSERT_EQ(0, tlk_bc_init(lock_cb, finish_cb, 0x10001));
        unsigned seed = 7;
        // The lossy line drops a fifth of the frames of each direction at random; the from-DS
        // copies carry another overhead (+24) and are decoded on their own base.
        auto lost = [&] { return mode == 1 && rand_r(&seed) % 5 == 0; };
        for (int round = 0; round < 12 && g.finishes == 0; round++) {
            for (size_t i = 0; i < to_ds.size(); i++) {
                if (mode == 1 && !lost())
                    len((uint16_t)(to_ds[i] + 24), 1);
                if (!lost())
                    len(to_ds[i], 0);
                if ((i + round) % 7 == 0)
                    len(812, 0); // a foreign broadcast of another length range
            }
        }
        ASSERT_EQ(1, g.finishes) << "mode " << mode;
        EXPECT_STREQ("Home WiFi", g.res.ssid);
        EXPECT_STREQ("s3cret-pass", g.res.passwd);
        EXPECT_STREQ("TK0123456789abcd", g.res.token);
    }
}

} // namespace
