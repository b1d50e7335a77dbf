// Mix-light scenes: the compressor of raw DP 36 and the per-light store, with concurrent saves and
// lookups of one record (run under the sanitizers).
#include "kora_z3_mixlight.h"

#include "pal_log.h"
#include "pal_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> hx(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return v;
}

std::string zip(const std::string &in, uint32_t limit, int *ret)
{
    std::vector<uint8_t> b = hx(in), out(limit + 1, 0xAA);
    *ret = zip_MixLight_SceneStr(b.data(), (uint32_t)b.size(), out.data(), limit);
    std::string s;
    char t[4];
    for (int i = 0; i < *ret; i++) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", out[i]);
        s += t;
    }
    EXPECT_EQ(0xAA, out[limit]); // nothing past the limit
    return s;
}

TEST(MixLight, Compress)
{
    kora_hal_log_init();
    struct Case {
        const char *name;
        const char *in;
        uint32_t limit;
        int ret;
        const char *out;
    } cases[] = {
        {"one unit of three values, empty second section", "01 05 01 01 03 04 00 01 01 68 03 E8 01 F4 00 00", 64, 8,
         "01 05 63 42 FF 64 32 00"},
        {"two values: all divided by ten", "01 05 00 01 02 7E 00 03 01 68 03 E8 00 00", 64, 7, "01 05 42 FF 24 64 00"},
        {"empty first section, second of one value", "01 05 00 00 01 01 01 02 00 00 00 64", 64, 6, "01 05 00 23 01 0A"},
        {"second section's count beyond the input", "01 05 01 01 01 02 00 00 00 64", 64, 5, "01 05 23 01 0A"},
        {"16 units", "01 05 01 10 01 02 00 00 00 64", 64, -22, ""},
        {"no values per unit", "01 05 01 01 00 02 00 00", 64, -22, ""},
        {"six values per unit", "01 05 01 01 06 02 00 00", 64, -22, ""},
        {"unit past the input", "01 05 01 02 01 02 00 00 00 64 02 00", 64, -22, ""},
        {"output limit", "01 05 01 01 03 04 00 01 01 68 03 E8 01 F4 00 00", 6, -22, ""},
        {"input of 3 bytes", "01 05 01", 64, -1, ""},
        {"limit of 2", "01 05 00 00", 2, -1, ""},
    };
    for (const Case &c : cases) {
        int r = 0;
        std::string s = zip(c.in, c.limit, &r);
        EXPECT_EQ(c.ret, r) << c.name;
        EXPECT_EQ(c.out, s) << c.name;
    }
    EXPECT_EQ(-1, zip_MixLight_SceneStr(nullptr, 4, (uint8_t *)"", 8));
}

std::string record(const char *dev, int *ret)
{
    uint8_t *rec = nullptr;
    *ret = ceilinglight_get_mixlight(dev, &rec);
    if (*ret != 0)
        return "";
    uint32_t n = (uint32_t)(rec[0] | rec[1] << 8);
    std::string s((const char *)rec + 2, n);
    pal_free(rec);
    return s;
}

TEST(MixLight, StoreKeepsTheLastRecordPerLight)
{
    kora_hal_log_init();
    uint8_t *rec = nullptr;
    EXPECT_EQ(-2, ceilinglight_get_mixlight(nullptr, &rec));
    ASSERT_EQ(0, kora_z3_ceilinglight_save_mixlight("a1b2c3d4e5f60701", (const uint8_t *)"first", 5));
    ASSERT_EQ(0, kora_z3_ceilinglight_save_mixlight("a1b2c3d4e5f60701", (const uint8_t *)"second", 6));
    ASSERT_EQ(0, kora_z3_ceilinglight_save_mixlight("a1b2c3d4e5f60702", (const uint8_t *)"other", 5));
    int r = 0;
    EXPECT_EQ("second", record("a1b2c3d4e5f60701", &r));
    EXPECT_EQ(0, r);
    EXPECT_EQ("other", record("a1b2c3d4e5f60702", &r));
    EXPECT_EQ("", record("a1b2c3d4e5f60703", &r));
    EXPECT_EQ(-6, r);
    EXPECT_EQ(-1, kora_z3_ceilinglight_save_mixlight(nullptr, (const uint8_t *)"x", 1));
}

TEST(MixLight, ConcurrentSavesAndLookupsOfOneRecord)
{
    kora_hal_log_init();
    const char *dev = "a1b2c3d4e5f60710";
    const std::string a(40, 'a'), b(7, 'b');
    ASSERT_EQ(0, kora_z3_ceilinglight_save_mixlight(dev, (const uint8_t *)a.data(), (uint32_t)a.size()));
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; i < 3000; i++) {
            const std::string &s = i % 2 ? a : b;
            kora_z3_ceilinglight_save_mixlight(dev, (const uint8_t *)s.data(), (uint32_t)s.size());
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 3000; i++) {
            int r = 0;
            std::string s = record(dev, &r);
            if (r != 0 || (s != a && s != b))
                bad++;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(0, bad.load()); // every lookup saw one whole record
}

} // namespace
