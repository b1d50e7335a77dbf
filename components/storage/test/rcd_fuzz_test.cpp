// Fuzz loops under fixed seeds: arbitrary and mutated bytes as record database files (and their
// backups), and arbitrary bytes as advertising data. Nothing may crash or leak; every open either
// fails with a code or gives a database that takes further operations.
#include "rcd_test_util.h"

#include "bt_adv_walk.h"

#include <random>

using namespace rdbt;

namespace {

class RcdFuzz : public RcdFixture {
protected:
    // A valid file with keyed, unkeyed and retired records, made by the code itself.
    std::string make_valid(const std::string &db, std::mt19937 &rng, int enc)
    {
        EXPECT_EQ(0, open(db, 8192, 1, enc));
        int n = (int)(rng() % 70);
        for (int i = 0; i < n; i++) {
            std::string v(1 + rng() % 40, (char)('a' + i % 26));
            if (rng() % 3)
                put(db, "k" + std::to_string(rng() % 30), v);
            else
                append(db, v);
            if (rng() % 5 == 0)
                rcd_entry_kv_delete(db.c_str(), ("k" + std::to_string(rng() % 30)).c_str());
        }
        rcd_db_close(db.c_str());
        return slurp(file(db));
    }
    // Keeps a forged header's CRC right so that the loader goes on to the table and the values.
    static void fix_crc(std::string &s)
    {
        if (s.size() < 64)
            return;
        uint64_t cnt = u32_at(s, 28);
        uint64_t end = 64 + 52 * cnt;
        if (end > s.size())
            return;
        uint32_t c = rcd_crc32(s.data() + 4, (uint32_t)(end - 4));
        memcpy(&s[0], &c, 4);
    }
    static std::string mutate(std::string s, std::mt19937 &rng)
    {
        switch (rng() % 6) {
        case 0: // random bytes, random length
            s.assign(rng() % 4000, '\0');
            for (char &c : s)
                c = (char)rng();
            break;
        case 1: // flipped bytes
            for (int i = 0, n = 1 + rng() % 8; i < n && !s.empty(); i++)
                s[rng() % s.size()] ^= (char)(1 + rng() % 255);
            break;
        case 2: // cut
            s.resize(rng() % (s.size() + 1));
            break;
        default: { // forged header or entry fields with a matching CRC
            static const size_t hdr_fields[] = {16, 20, 24, 28};
            size_t off;
            if (rng() % 2 || s.size() < 64 + 52)
                off = hdr_fields[rng() % 4];
            else
                off = 64 + 52 * (rng() % 64) + 4 * (rng() % 3); // crc, offset or len
            uint32_t v = rng() % 3 == 0 ? rng() : (rng() % 2 ? rng() % 200 : 0xFFFFFFFFu - rng() % 4);
            if (off + 4 <= s.size())
                memcpy(&s[off], &v, 4);
            if (rng() % 4 && s.size() > 64 + 52)
                s[64 + 52 * (rng() % 2) + 44] = (char)(rng() % 3); // valid flag
            fix_crc(s);
            break;
        }
        }
        return s;
    }
    void exercise(const std::string &db, std::mt19937 &rng)
    {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        char *k = nullptr;
        walk(db);
        for (int i = 0; i < 30; i++) {
            switch (rng() % 8) {
            case 0: put(db, "k" + std::to_string(rng() % 30), std::string(1 + rng() % 300, 'x')); break;
            case 1: append(db, std::string(1 + rng() % 100, 'y')); break;
            case 2: rcd_entry_kv_delete(db.c_str(), ("k" + std::to_string(rng() % 30)).c_str()); break;
            case 3: rcd_entry_delete(db.c_str()); break;
            case 4: rcd_entry_lseek(db.c_str(), (int)(rng() % 7) - 3, (uint8_t)(rng() % 4)); break;
            case 5:
                if (rcd_entry_read_next_with_key(db.c_str(), &k, &d, &n) == 0) {
                    pal_free(k);
                    pal_free(d);
                }
                break;
            case 6: get(db, "k" + std::to_string(rng() % 30)); break;
            default:
                with(db, [](udb *h) {
                    udb_merge_job_run(h);
                    udb_backup_job_run(h);
                });
            }
        }
        rcd_db_close(db.c_str());
    }
};

TEST_F(RcdFuzz, ArbitraryAndMutatedFiles)
{
    for (uint32_t seed = 1; seed <= 60; seed++) {
        std::mt19937 rng(seed);
        std::string db = "fz" + std::to_string(seed);
        int enc = (int)(seed % 2);
        std::string good = make_valid(db, rng, enc);
        fx::write_file(file(db), mutate(good, rng));
        if (rng() % 2)
            fx::write_file(bak(db), mutate(good, rng));
        else
            unlink(bak(db).c_str());
        int r = open(db, 8192, (int)(rng() % 3 ? 1 : 0), enc);
        ASSERT_EQ(0, r) << "seed " << seed;
        exercise(db, rng);
        // What the code leaves behind opens again.
        ASSERT_EQ(0, open(db, 8192, 1, enc)) << "seed " << seed;
        walk(db);
        rcd_db_drop(db.c_str());
    }
}

int count_cb(const uint8_t *data, uint8_t len, const uint8_t *, uint8_t)
{
    volatile uint8_t sum = 0;
    for (uint8_t i = 0; i < len; i++)
        sum += data[i];
    return 1;
}

TEST(AdvFuzz, ArbitraryAdvertisingData)
{
    bt_adv_set_scan_data_cb(count_cb);
    for (uint32_t seed = 1; seed <= 20000; seed++) {
        std::mt19937 rng(seed);
        uint32_t len = rng() % 256;
        // Exactly len bytes on the heap, so that any read beyond them is caught.
        std::vector<uint8_t> buf(len ? len : 1);
        for (uint32_t i = 0; i < len; i++) {
            uint32_t pick = rng() % 8;
            buf[i] = pick == 0 ? 0x09 : pick == 1 ? 0x16 : pick == 2 ? 0xFF : pick == 3 ? (uint8_t)(rng() % 32) : (uint8_t)rng();
        }
        BT_ADV_REPORT_S r = {{1, 2, 3, 4, 5, 6}, buf.data(), (uint8_t)len};
        char name[8];
        bt_adv_get_name(&r, name, sizeof(name));
        bt_adv_report_parse(&r);
        std::string want(rng() % 20, 'a');
        bt_adv_name_match(buf.data(), (uint16_t)len, want.c_str());
    }
    bt_adv_set_scan_data_cb(nullptr);
    bt_adv_reset();
}

} // namespace
