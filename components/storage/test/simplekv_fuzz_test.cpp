// Arbitrary bytes as a data file (and as a backup and a journal): the store opens or recovers,
// and every operation afterwards returns a code, never crashes (run under the sanitizers).
#include "kv_test_util.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// A valid-looking header area whose records are random but whose CRCs match, so that the store
// gets past its checks and works on a table it never wrote.
std::string forged_file(std::mt19937 &rng)
{
    std::string s(KV_HD_SIZE_DEF + rng() % 4000, '\0');
    for (size_t i = KV_HD_SIZE_DEF; i < s.size(); i++)
        s[i] = (char)rng();
    uint8_t *a = (uint8_t *)&s[0];
    DATA_HD_S *hd = KV_HD(a);
    hd->version = 2;
    hd->data_hd_size = KV_HD_SIZE_DEF;
    hd->magic = KV_HD_MAGIC;
    hd->mag_rec_max = KV_REC_MAX_DEF;
    hd->mag_rec_cnt = rng() % 40;
    for (uint32_t i = 0; i < hd->mag_rec_cnt; i++) {
        MAG_REC_S *r = KV_REC(a, i);
        r->valid = rng() % 3;
        for (size_t k = 0; k < sizeof(r->key); k++)
            r->key[k] = (rng() % 4 == 0) ? 0 : (char)('a' + rng() % 3);
        r->size = rng() % 3 == 0 ? rng() : rng() % 300;
        r->start = rng() % 3 == 0 ? rng() : (uint32_t)(KV_HD_SIZE_DEF + rng() % 4000);
        r->datalen = (uint16_t)(rng() % 3 == 0 ? rng() : rng() % 200);
        if ((uint64_t)r->start + r->datalen <= s.size())
            r->crc32 = kv_crc32(a + r->start, r->datalen);
    }
    hd->crc32 = kvf_hd_crc(a);
    return s;
}

// A journal of the current form whose entries pass their CRC and carry the right sequence numbers
// but hold random pieces (within the data file's first 64 KiB), followed by random bytes.
std::string forged_journal(std::mt19937 &rng)
{
    uint64_t seq = rng() % 5;
    uint8_t h[KV_JLOG_HDR_LEN];
    kvf_jlog_hdr(h, seq);
    std::string j((const char *)h, sizeof(h));
    for (int k = (int)(rng() % 6); k > 0; k--) {
        std::string e(20, '\0');
        uint32_t count = rng() % 4;
        for (uint32_t p = 0; p < count; p++) {
            uint32_t off = rng() % 65536, len = rng() % 600;
            e.append((const char *)&off, 4);
            e.append((const char *)&len, 4);
            for (uint32_t i = 0; i < len; i++)
                e += (char)rng();
        }
        uint32_t w[2] = {KV_JLOG_ENTRY_MAGIC, (uint32_t)e.size() + 4};
        memcpy(&e[0], w, 8);
        memcpy(&e[8], &seq, 8);
        memcpy(&e[16], &count, 4);
        uint32_t crc = kv_crc32(e.data(), (uint32_t)e.size());
        e.append((const char *)&crc, 4);
        j += e;
        seq++;
    }
    for (int i = (int)(rng() % 300); i > 0; i--)
        j += (char)rng();
    return j;
}

std::string random_bytes(std::mt19937 &rng, size_t max)
{
    std::string s(rng() % max, '\0');
    for (char &c : s)
        c = (char)rng();
    return s;
}

void exercise(std::mt19937 &rng)
{
    static const char *keys[] = {"a", "ab", "b", "aaa", "k", "cab"};
    for (int i = 0; i < 12; i++) {
        const char *k = keys[rng() % 6];
        switch (rng() % 7) {
        case 0: case 1:
            kvt::put(k, std::string(1 + rng() % 300, 'v'));
            break;
        case 2:
            kvt::get(k);
            break;
        case 3: {
            uint32_t idx = rng() % 4;
            uint8_t *v = nullptr;
            uint32_t len = 0;
            if (simplekv_fuzzy_read("a", &idx, &v, &len) == 0)
                simplekv_free(v);
            break;
        }
        case 4:
            simplekv_delete(k);
            break;
        case 5:
            simplekv_rebuild();
            break;
        case 6:
            simplekv_fuzzy_delete("b");
            break;
        }
    }
}

} // namespace

TEST(KvFuzz, ArbitraryFilesNeverCrashTheStore)
{
    for (uint32_t seed = 1; seed <= 300; seed++) {
        std::mt19937 rng(seed);
        kvt::StoreDir d;
        ASSERT_EQ(d.open(), 0); // a key file
        simplekv_close();
        std::string data;
        switch (seed % 4) {
        case 0: data = random_bytes(rng, 40000); break;
        case 1: data = forged_file(rng); break;
        case 2: {
            // A real file with some of its bytes changed.
            ASSERT_EQ(d.open(), 0);
            for (int i = 0; i < 5; i++)
                kvt::put("k" + std::to_string(i), std::string(20 + i * 30, 'x'));
            simplekv_close();
            data = kvt::slurp(d.data());
            for (int i = 0; i < 1 + (int)(rng() % 8); i++)
                data[rng() % data.size()] ^= (char)(1 + rng() % 255);
            break;
        }
        case 3: {
            // A plain layout with a forged table: the conversion works on it.
            data = forged_file(rng);
            KV_HD(&data[0])->version = rng() % 2;
            if (rng() % 2)
                KV_HD(&data[0])->data_hd_size = KV_HD_SIZE_V0;
            KV_HD(&data[0])->crc32 = kvf_hd_crc((uint8_t *)&data[0]);
            break;
        }
        }
        fx::write_file(d.data(), data);
        if (rng() % 2)
            fx::write_file(d.bak(), seed % 3 ? forged_file(rng) : random_bytes(rng, 30000));
        switch (rng() % 4) {
        case 0: // a header area, as the earlier form of the journal held
            fx::write_file(d.file(KV_JNL_FILE), forged_file(rng).substr(0, KV_HD_SIZE_DEF));
            break;
        case 1: // the current form: a sound header, then entries of random pieces with good CRCs,
                // then random bytes
            fx::write_file(d.file(KV_JNL_FILE), forged_journal(rng));
            break;
        default:
            break;
        }
        SCOPED_TRACE(seed);
        ASSERT_EQ(d.open(), 0);
        exercise(rng);
        simplekv_close();
        // Whatever it made of the file, it opens again and still works.
        ASSERT_EQ(d.open(), 0);
        EXPECT_EQ(kvt::put("after", "fuzz"), 0);
        EXPECT_EQ(kvt::get("after"), "fuzz");
        simplekv_close();
    }
}
