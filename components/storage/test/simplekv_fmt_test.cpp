// The key-value file layout as pure functions: header area, CRC, slot rule, records, values and the
// conversion of the plain layouts, checked against bytes worked out by hand.
#include "simplekv_fmt.h"

#include "pal_system.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> new_area()
{
    std::vector<uint8_t> a(KV_HD_SIZE_DEF);
    kvf_hd_create(a.data(), KV_HD_SIZE_DEF);
    return a;
}

void commit(std::vector<uint8_t> &a)
{
    KV_HD(a.data())->wr_count++;
    KV_HD(a.data())->crc32 = kvf_hd_crc(a.data());
}

} // namespace

TEST(KvFmt, Crc32IsTheIeeeCrc)
{
    EXPECT_EQ(kv_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(kv_crc32("", 0), 0u);
}

TEST(KvFmt, NewHeaderAreaBytes)
{
    std::vector<uint8_t> a = new_area();
    commit(a); // the one header write of a new store
    const uint8_t want[28] = {0x84, 0xA8, 0xCC, 0xD2, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x70,
                              0x00, 0x00, 0xAA, 0x55, 0xAA, 0x55, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(a.data(), want, 28), 0);
    for (size_t i = 28; i < a.size(); i++)
        ASSERT_EQ(a[i], 0) << i;
    EXPECT_EQ(kvf_hd_check_v2(a.data(), KV_HD_SIZE_DEF), KVF_OK);
}

TEST(KvFmt, HeaderSizeRule)
{
    struct {
        uint32_t req;
        int ret;
        uint32_t size;
    } cases[] = {{0, 0, 28700}, {139, -1, 0}, {140, 0, 144}, {143, 0, 144}, {2048, 0, 2052}, {28700, 0, 28704}};
    for (auto &c : cases) {
        uint32_t size = 0;
        EXPECT_EQ(kvf_hd_size_for(c.req, &size), c.ret) << c.req;
        if (c.ret == 0) {
            EXPECT_EQ(size, c.size) << c.req;
        }
    }
}

TEST(KvFmt, HeaderCheckRejectsEachFault)
{
    std::vector<uint8_t> a = new_area();
    commit(a);
    EXPECT_EQ(kvf_hd_check(a.data(), KV_HD_SIZE_DEF), KVF_OK);
    std::vector<uint8_t> b = a;
    KV_HD(b.data())->magic ^= 1;
    EXPECT_EQ(kvf_hd_check(b.data(), KV_HD_SIZE_DEF), KVF_ERR_MAGIC);
    b = a;
    KV_HD(b.data())->mag_rec_cnt = 513;
    EXPECT_EQ(kvf_hd_check(b.data(), KV_HD_SIZE_DEF), KVF_ERR_CNT);
    b = a;
    KV_HD(b.data())->mag_rec_max = 100000; // a count the area cannot hold is refused too
    KV_HD(b.data())->mag_rec_cnt = 600;
    EXPECT_EQ(kvf_hd_check(b.data(), KV_HD_SIZE_DEF), KVF_ERR_CNT);
    b = a;
    b[100] ^= 0xFF; // beyond the records in use: not covered
    EXPECT_EQ(kvf_hd_check(b.data(), KV_HD_SIZE_DEF), KVF_OK);
    b[10] ^= 0xFF;
    EXPECT_EQ(kvf_hd_check(b.data(), KV_HD_SIZE_DEF), KVF_ERR_CRC);
}

TEST(KvFmt, SlotAndCipherSizes)
{
    EXPECT_EQ(kvf_cipher_len(16), 32u);
    EXPECT_EQ(kvf_slot_size(32), 100u); // a 16-byte value's first slot
    EXPECT_EQ(kvf_cipher_len(1), 16u);
    EXPECT_EQ(kvf_cipher_len(15), 16u);
    EXPECT_EQ(kvf_cipher_len(KV_VALUE_MAX), 65520u);
    for (uint32_t n = 1; n < 300; n++)
        EXPECT_GE(kvf_slot_size(n), n + 65) << n;
}

TEST(KvFmt, EncryptDecryptAndPaddingChecks)
{
    uint8_t *c = nullptr, *p = nullptr;
    uint32_t clen = 0, plen = 0;
    ASSERT_EQ(kvf_encrypt(kKey, (const uint8_t *)"0123456789abcdef", 16, &c, &clen), 0);
    EXPECT_EQ(clen, 32u);
    ASSERT_EQ(kvf_decrypt(kKey, c, clen, &p, &plen), 0);
    EXPECT_EQ(plen, 16u);
    EXPECT_EQ(memcmp(p, "0123456789abcdef", 16), 0);
    EXPECT_EQ(p[16], 16); // padding bytes stay behind the value, then a zero byte
    EXPECT_EQ(p[32], 0);
    pal_free(p);
    pal_free(c);
    EXPECT_EQ(kvf_encrypt(kKey, (const uint8_t *)"", 0, &c, &clen), -2);
    EXPECT_EQ(kvf_decrypt(kKey, (const uint8_t *)"x", 1, &p, &plen), -1);
    EXPECT_EQ(kvf_decrypt(kKey, (const uint8_t *)"x", 0, &p, &plen), -1);
}

TEST(KvFmt, DecryptChecksTheWholePadding)
{
    // ECB encrypts each block alone: the first 32 bytes of the ciphertext of a 32-byte text are a
    // stored value whose last plain block is any 16 bytes the test chooses.
    struct {
        const char *last; // the last plain block, 16 bytes
        int ret;
        uint32_t len;
    } cases[] = {
        {"fifteen bytes..\x01", 0, 31},
        {"thirteen byte\x03\x03\x03", 0, 29},
        {"\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10", 0, 16},
        {"thirteen byte\x03\x02\x03", -2, 0}, // the last byte alone would pass
        {"fifteen bytes..\x00", -2, 0},
        {"fifteen bytes..\x11", -2, 0},
    };
    for (auto &c : cases) {
        uint8_t plain[32];
        memcpy(plain, "first block, 16.", 16);
        memcpy(plain + 16, c.last, 16);
        uint8_t *ct = nullptr, *p = nullptr;
        uint32_t clen = 0, plen = 0;
        ASSERT_EQ(kvf_encrypt(kKey, plain, 32, &ct, &clen), 0);
        EXPECT_EQ(kvf_decrypt(kKey, ct, 32, &p, &plen), c.ret) << c.last;
        EXPECT_EQ(kvf_check_padding(kKey, ct, 32), c.ret) << c.last;
        if (c.ret == 0) {
            EXPECT_EQ(plen, c.len);
            pal_free(p);
        } else {
            EXPECT_EQ(p, nullptr);
        }
        pal_free(ct);
    }
}

TEST(KvFmt, OneFlippedBitOfTheHeaderAreaIsMended)
{
    std::vector<uint8_t> a = new_area();
    for (uint32_t i = 0; i < 40; i++) {
        MAG_REC_S *r = KV_REC(a.data(), i);
        r->valid = 1;
        snprintf(r->key, sizeof(r->key), "key%u", (unsigned)i);
        r->size = 100;
        r->start = KV_HD_SIZE_DEF + 100 * i;
        r->datalen = 32;
        r->crc32 = 0x9E3779B9u * (i + 1);
    }
    KV_HD(a.data())->mag_rec_cnt = 40;
    commit(a);
    const size_t covered = 28 + 56 * 40;
    // The stored CRC, wr_count, magic, the count (up, down, past the table), a key, the last byte.
    for (size_t bit : {3ul, 8 * 8 + 1ul, 16 * 8ul, 24 * 8ul, 24 * 8 + 5ul, 24 * 8 + 9ul, 100 * 8 + 7ul,
                       (covered - 1) * 8 + 7}) {
        std::vector<uint8_t> b = a;
        b[bit / 8] ^= (uint8_t)(1u << (bit % 8));
        uint32_t off = 0;
        ASSERT_EQ(kvf_hd_repair_bit(b.data(), KV_HD_SIZE_DEF, &off), 0) << bit;
        EXPECT_TRUE(b == a) << bit;
    }
    std::vector<uint8_t> b = a;
    b[100] ^= 1;
    b[2000] ^= 4;
    uint32_t off = 0;
    EXPECT_EQ(kvf_hd_repair_bit(b.data(), KV_HD_SIZE_DEF, &off), -1); // two bits are not one
    EXPECT_EQ(b[100], a[100] ^ 1);
    EXPECT_EQ(b[2000], a[2000] ^ 4);
}

TEST(KvFmt, JournalEntryCarriesTheChangedSectors)
{
    std::vector<uint8_t> a = new_area();
    commit(a);
    std::vector<uint8_t> b = a;
    uint32_t dirty[KV_DIRTY_WORDS] = {};
    KV_REC(b.data(), 100)->valid = 1; // bytes 5628 to 5683: sectors 10 and 11
    kvf_mark_rec(dirty, 100);
    KV_HD(b.data())->mag_rec_cnt = 101;
    commit(b);
    uint8_t *e = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kvf_jnl_build(b.data(), dirty, &e, &n), 0);
    EXPECT_EQ(n, 12u + (8 + 512) + (8 + 1024) + 4);
    std::vector<uint8_t> c = a;
    ASSERT_EQ(kvf_jnl_apply(c.data(), e, n + 7), 0); // stale bytes behind the entry do not count
    EXPECT_TRUE(c == b);
    for (uint32_t cut : {0u, 11u, 600u, n - 1}) {
        c = a;
        EXPECT_EQ(kvf_jnl_apply(c.data(), e, cut), -1) << cut;
        EXPECT_TRUE(c == a) << cut;
    }
    e[700] ^= 1;
    c = a;
    EXPECT_EQ(kvf_jnl_apply(c.data(), e, n), -1);
    EXPECT_TRUE(c == a);
    pal_free(e);
}

TEST(KvFmt, JournalHeaderRoundTripsAndRefusesDamage)
{
    uint8_t h[KV_JLOG_HDR_LEN];
    kvf_jlog_hdr(h, 0x0102030405060708ull);
    uint64_t seq = 0;
    ASSERT_EQ(kvf_jlog_hdr_check(h, sizeof(h), &seq), 0);
    EXPECT_EQ(seq, 0x0102030405060708ull);
    EXPECT_EQ(kvf_jlog_hdr_check(h, sizeof(h) - 1, &seq), -1);
    for (size_t i = 0; i < sizeof(h); i++) {
        uint8_t b[KV_JLOG_HDR_LEN];
        memcpy(b, h, sizeof(b));
        b[i] ^= 0x20;
        EXPECT_EQ(kvf_jlog_hdr_check(b, sizeof(b), &seq), -1) << i;
    }
    // The earlier form's first bytes are not a header of the current one.
    uint8_t old[KV_JLOG_HDR_LEN] = {0x4B, 0x4A, 0x4E, 0x4C};
    EXPECT_EQ(kvf_jlog_hdr_check(old, sizeof(old), &seq), -1);
}

// An entry of a change in a new slot: its pieces written over the file before the change give the
// file after it, the slot zero behind the value.
TEST(KvFmt, JournalEntryOfAChangeRebuildsTheFile)
{
    std::vector<uint8_t> before = new_area();
    commit(before);
    before.resize(KV_HD_SIZE_DEF + 300, 0xEE); // stale bytes where the new slot goes
    std::vector<uint8_t> a(before.begin(), before.begin() + KV_HD_SIZE_DEF);
    kvf_place_s pl;
    ASSERT_EQ(kvf_place(a.data(), "k", 32, 1, &pl), 0);
    const std::vector<uint8_t> value(32, 0x5A);
    kvf_place_apply(a.data(), &pl, "k", 32, kv_crc32(value.data(), 32));
    commit(a);
    uint32_t dirty[KV_DIRTY_WORDS] = {};
    kvf_mark_rec(dirty, (uint32_t)pl.target);
    kvf_value_piece_s v = {pl.start, pl.size, value.data(), 32};
    uint8_t *e = nullptr;
    uint32_t n = 0, vpos = 0;
    ASSERT_EQ(kvf_jlog_entry_build(7, &v, a.data(), dirty, &e, &n, &vpos), 0);
    EXPECT_EQ(n, KV_JLOG_ENTRY_BASE + (KV_JLOG_PIECE_BASE + 100) + (KV_JLOG_PIECE_BASE + 512));
    EXPECT_EQ(memcmp(e + vpos, value.data(), 32), 0);
    std::vector<uint8_t> stale(e, e + n);
    stale.resize(n + 40, 0x11); // what follows an entry is not part of it
    uint32_t len = 0;
    ASSERT_EQ(kvf_jlog_entry_check(stale.data(), (uint32_t)stale.size(), 7, &len), 0);
    EXPECT_EQ(len, n);
    std::vector<uint8_t> file = before;
    uint32_t it = 0, off = 0, plen = 0;
    const uint8_t *bytes = nullptr;
    int pieces = 0;
    while (kvf_jlog_piece_next(e, &it, &off, &plen, &bytes)) {
        if (file.size() < off + plen)
            file.resize(off + plen);
        memcpy(&file[off], bytes, plen);
        pieces++;
    }
    EXPECT_EQ(pieces, 2);
    std::vector<uint8_t> want = a;
    want.insert(want.end(), value.begin(), value.end());
    want.resize(KV_HD_SIZE_DEF + 100, 0);
    want.resize(KV_HD_SIZE_DEF + 300, 0xEE);
    EXPECT_TRUE(file == want);
    EXPECT_EQ(kvf_jlog_entry_check(e, n, 8, &len), -1); // not the next in the sequence
    for (uint32_t cut : {0u, 23u, 100u, n - 1})
        EXPECT_EQ(kvf_jlog_entry_check(e, cut, 7, &len), -1) << cut;
    for (uint32_t bit : {0u, 8u * 30u, 8u * (n - 1)}) {
        std::vector<uint8_t> b(e, e + n);
        b[bit / 8] ^= (uint8_t)(1u << (bit % 8));
        EXPECT_EQ(kvf_jlog_entry_check(b.data(), n, 7, &len), -1) << bit;
    }
    pal_free(e);
}

// Entries whose CRC matches but whose pieces do not fit the file are refused as a whole.
TEST(KvFmt, JournalEntryPiecesMustFitTheirArea)
{
    struct {
        const char *what;
        uint32_t off, len;
        int ok;
    } cases[] = {
        {"header piece", 0, 512, 0},
        {"last header byte", KV_HD_SIZE_DEF - 1, 1, 0},
        {"across the end of the header area", KV_HD_SIZE_DEF - 4, 8, -1},
        {"value piece", KV_HD_SIZE_DEF, 100, 0},
        {"longer than any slot", KV_HD_SIZE_DEF, KV_JLOG_PIECE_MAX + 4, -1},
        {"past what a file offset holds", 0x7FFFFFF0u, 32, -1},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> e(KV_JLOG_ENTRY_BASE + KV_JLOG_PIECE_BASE + c.len, 0);
        uint32_t w[5] = {KV_JLOG_ENTRY_MAGIC, (uint32_t)e.size(), 3, 0, 1};
        memcpy(&e[0], w, 20);
        memcpy(&e[20], &c.off, 4);
        memcpy(&e[24], &c.len, 4);
        uint32_t crc = kv_crc32(e.data(), (uint32_t)e.size() - 4);
        memcpy(&e[e.size() - 4], &crc, 4);
        uint32_t len = 0;
        EXPECT_EQ(kvf_jlog_entry_check(e.data(), (uint32_t)e.size(), 3, &len), c.ok) << c.what;
    }
}

TEST(KvFmt, EnckeyPermutationRoundTrips)
{
    uint8_t enc[16], dec[16];
    kvf_enckey_encode(kKey, enc);
    EXPECT_NE(memcmp(enc, kKey, 16), 0);
    kvf_enckey_decode(enc, dec);
    EXPECT_EQ(memcmp(dec, kKey, 16), 0);
    EXPECT_EQ(enc[0], kKey[5]);
    EXPECT_EQ(enc[1], kKey[12]);
}

TEST(KvFmt, PlacementNeverTargetsALiveSlot)
{
    std::vector<uint8_t> a = new_area();
    kvf_place_s pl;
    ASSERT_EQ(kvf_place(a.data(), "alpha", 32, 0, &pl), 0);
    EXPECT_TRUE(pl.appended);
    EXPECT_EQ(pl.start, 28700u);
    EXPECT_EQ(pl.size, 100u);
    kvf_place_apply(a.data(), &pl, "alpha", 32, 1);
    // Rewriting the same key with a value that would fit: a new slot, the old record freed.
    ASSERT_EQ(kvf_place(a.data(), "alpha", 32, 0, &pl), 0);
    EXPECT_EQ(pl.superseded, 0);
    EXPECT_EQ(pl.target, 1);
    EXPECT_EQ(pl.start, 28800u);
    kvf_place_apply(a.data(), &pl, "alpha", 32, 2);
    EXPECT_EQ(KV_REC(a.data(), 0)->valid, 0u);
    // The next rewrite takes the freed slot; with in_place the live slot itself.
    ASSERT_EQ(kvf_place(a.data(), "alpha", 48, 0, &pl), 0);
    EXPECT_EQ(pl.target, 0);
    ASSERT_EQ(kvf_place(a.data(), "alpha", 48, 1, &pl), 0);
    EXPECT_EQ(pl.target, 1);
    // Undo puts everything back.
    std::vector<uint8_t> before = a;
    ASSERT_EQ(kvf_place(a.data(), "beta", 16, 0, &pl), 0);
    kvf_place_apply(a.data(), &pl, "beta", 16, 3);
    kvf_place_undo(a.data(), &pl);
    EXPECT_EQ(a, before);
}

TEST(KvFmt, FindExactAndFuzzy)
{
    std::vector<uint8_t> a = new_area();
    const char *keys[] = {"ddi-1", "other", "DDI-2", "ddi-3"};
    for (const char *k : keys) {
        kvf_place_s pl;
        ASSERT_EQ(kvf_place(a.data(), k, 16, 0, &pl), 0);
        kvf_place_apply(a.data(), &pl, k, 16, 0);
    }
    EXPECT_EQ(kvf_find(a.data(), "other", 0, 0), 1);
    EXPECT_EQ(kvf_find(a.data(), "ddi-2", 0, 0), -1); // exact keys keep their case
    EXPECT_EQ(kvf_find(a.data(), "ddi-", 1, 0), 0);
    EXPECT_EQ(kvf_find(a.data(), "ddi-", 1, 1), 0);
    EXPECT_EQ(kvf_find(a.data(), "ddi-", 1, 2), 2);
    EXPECT_EQ(kvf_find(a.data(), "ddi-", 1, 3), 3);
    EXPECT_EQ(kvf_find(a.data(), "ddi-", 1, 4), -1);
}

TEST(KvFmt, TableFullGives100)
{
    std::vector<uint8_t> a = new_area();
    for (int i = 0; i < 512; i++) {
        char k[16];
        snprintf(k, sizeof(k), "k%d", i);
        kvf_place_s pl;
        ASSERT_EQ(kvf_place(a.data(), k, 16, 0, &pl), 0);
        kvf_place_apply(a.data(), &pl, k, 16, 0);
    }
    kvf_place_s pl;
    EXPECT_EQ(kvf_place(a.data(), "one-more", 16, 0, &pl), -100);
    EXPECT_EQ(kvf_place(a.data(), "k3", 16, 0, &pl), -100); // no free record to move to
}

// A version-1 image of one live and one freed value, built by hand.
static std::vector<uint8_t> v1_image(uint32_t version, uint32_t hd_size)
{
    std::vector<uint8_t> img(hd_size + 2 * kvf_slot_size(15), 0);
    DATA_HD_S *hd = KV_HD(img.data());
    hd->version = version;
    hd->data_hd_size = hd_size;
    hd->magic = KV_HD_MAGIC;
    hd->mag_rec_max = (hd_size - 28) / 56;
    hd->mag_rec_cnt = 2;
    const char *vals[] = {"plain value one", "old freed value"};
    uint32_t pos = hd_size;
    for (int i = 0; i < 2; i++) {
        MAG_REC_S *r = KV_REC(img.data(), i);
        r->valid = i == 0 ? 1 : 0;
        snprintf(r->key, sizeof(r->key), "key%d", i);
        r->size = kvf_slot_size(15);
        r->start = pos;
        r->datalen = 15;
        r->crc32 = kv_crc32(vals[i], 15);
        memcpy(img.data() + pos, vals[i], 15);
        pos += r->size;
    }
    hd->crc32 = kvf_hd_crc(img.data());
    return img;
}

static void expect_converted(const std::vector<uint8_t> &old)
{
    uint8_t *img = nullptr;
    size_t len = 0;
    ASSERT_EQ(kvf_convert_image(old.data(), old.size(), kKey, &img, &len), 0);
    EXPECT_EQ(kvf_hd_check_v2(img, KV_HD_SIZE_DEF), KVF_OK);
    EXPECT_EQ(kvf_check_values(img, img, len), 0);
    const MAG_REC_S *r0 = KV_REC(img, 0);
    const MAG_REC_S *r1 = KV_REC(img, 1);
    EXPECT_EQ(r0->start, 28700u); // kept its own slot, now behind the wider header area
    EXPECT_EQ(r0->datalen, 16u);
    uint8_t *p = nullptr;
    uint32_t plen = 0;
    ASSERT_EQ(kvf_decrypt(kKey, img + r0->start, r0->datalen, &p, &plen), 0);
    EXPECT_EQ(std::string((char *)p, plen), "plain value one");
    pal_free(p);
    for (uint32_t i = 0; i < r1->size; i++)
        ASSERT_EQ(img[r1->start + i], 'X') << i; // the freed slot no longer holds its plain value
    pal_free(img);
}

TEST(KvFmt, ConvertsVersion1)
{
    expect_converted(v1_image(1, KV_HD_SIZE_DEF));
}

TEST(KvFmt, ConvertsVersion0WithItsSlotsMoved)
{
    expect_converted(v1_image(0, KV_HD_SIZE_V0));
}

TEST(KvFmt, ConversionRefusesDamagedImages)
{
    std::vector<uint8_t> v1 = v1_image(1, KV_HD_SIZE_DEF);
    uint8_t *img = nullptr;
    size_t len = 0;
    std::vector<uint8_t> bad = v1;
    bad[5000] ^= 1; // a record in use: header CRC
    bad[8] ^= 1;
    EXPECT_EQ(kvf_convert_image(bad.data(), bad.size(), kKey, &img, &len), -10);
    bad = v1;
    bad[28700] ^= 1; // the live value
    EXPECT_EQ(kvf_convert_image(bad.data(), bad.size(), kKey, &img, &len), -9);
    std::vector<uint8_t> v0 = v1_image(0, KV_HD_SIZE_V0);
    v0.resize(1000); // header area longer than the file
    EXPECT_EQ(kvf_convert_image(v0.data(), v0.size(), kKey, &img, &len), -7);
    EXPECT_EQ(kvf_convert_image(v0.data(), 10, kKey, &img, &len), -7);
    EXPECT_EQ(img, nullptr);
}
