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

// Reads hex digits two at a time and skips spaces that stand between pairs, so "01 05" gives the
// bytes 1 and 5, and digits run together work as well. The loop needs a full pair, so a single
// digit left at the end is dropped. A pair that does not begin with a hex digit makes std::stoul
// throw, which fails the test.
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

// Runs the compressor on hex text and gives its output back as hex text. A negative return value
// skips the printing loop, so a refused input comes back as an empty string, which is what the
// error cases expect.
std::string zip(const std::string &in, uint32_t limit, int *ret)
{
    // One byte more than the limit is allocated and all are set to 0xAA. The compressor is told
    // only the limit, so the extra byte shows a write past it.
    std::vector<uint8_t> b = hx(in), out(limit + 1, 0xAA);
    *ret = zip_MixLight_SceneStr(b.data(), (uint32_t)b.size(), out.data(), limit);
    std::string s;
    // Holds the longest piece exactly: a space, two digits and the terminator.
    char t[4];
    for (int i = 0; i < *ret; i++) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", out[i]);
        s += t;
    }
    EXPECT_EQ(0xAA, out[limit]); // nothing past the limit
    return s;
}

// Each value is two bytes, high byte first. In the first case 03 E8 (1000) and 01 F4 (500) leave
// as 64 (100) and 32 (50), divided by ten. In the second case 01 68 (360) is divided too and
// becomes 24 (36). Contents that break the format give -22, while input or limits too short to
// start on give -1. The output limit case repeats the first input, which needs 8 bytes, with room
// for 6: it must be refused, not cut short.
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

// Looks up one light's record and returns its body. The lookup hands over a buffer that the caller
// must release with pal_free, so the text is copied out first. On failure nothing is freed, and
// the empty string has to be read together with ret.
std::string record(const char *dev, int *ret)
{
    uint8_t *rec = nullptr;
    *ret = ceilinglight_get_mixlight(dev, &rec);
    if (*ret != 0)
        return "";
    // The record starts with its length in two bytes, low byte first: "second" is stored behind 06
    // 00, and the body begins at offset 2.
    uint32_t n = (uint32_t)(rec[0] | rec[1] << 8);
    std::string s((const char *)rec + 2, n);
    pal_free(rec);
    return s;
}

// The two saves for the first light differ in length, so a stale length or leftover tail of
// "first" would show. The failures have separate codes: -2 for a lookup without a device, -6 for a
// light with no record, -1 for a save without a device.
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
    // The two records differ in both length and letter, so a lookup that mixed the length of one
    // with the bytes of the other would equal neither.
    const std::string a(40, 'a'), b(7, 'b');
    // Saved before the threads start, so the reader finds a record from its first pass and any
    // nonzero result counts as an error.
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
    // Both threads use locals of this test by reference, so they must end before the count is read
    // and the locals go away.
    writer.join();
    reader.join();
    EXPECT_EQ(0, bad.load()); // every lookup saw one whole record
}

// Light scene texts: packed bytes and back. Units of mode 2 set their bit of the header byte;
// unpacking checks each field's range.
TEST(LightScene, PackAndUnpack)
{
    kora_hal_log_init();
    // A unit is 26 hex digits, 13 bytes, and packs into 8. In u1 the mode 03 is split: its upper
    // bit goes to the header byte, its lower bit to the top of 8A. 0168 becomes the top bit of 8B
    // plus 68. The four 03e8 values put their upper two bits together in FF and leave E8 each.
    const std::string u1 = "0a0b03016803e803e803e803e8", u2 = "64000200000000000100020003";
    struct Case {
        const char *name;
        std::string text;
        int ret;
        const char *packed;
    } cases[] = {
        {"one unit of mode 3", "01" + u1, 0, "01 01 8A 8B 68 FF E8 E8 E8 E8"},
        {"mode 2 and small values", "7f" + u2, 0, "7F 01 64 00 00 00 00 01 02 03"},
        {"27 characters", "01" + u1.substr(0, 25), -1, ""},
        {"two units less one character", "01" + u1 + u2.substr(0, 25), -1, ""},
    };
    for (const Case &c : cases) {
        uint8_t out[80] = {0};
        uint32_t n = 0;
        EXPECT_EQ(c.ret, __zip_DimmableLight_SceneStr(c.text.c_str(), out, &n)) << c.name;
        if (c.ret != 0)
            continue;
        std::vector<uint8_t> want = hx(c.packed);
        EXPECT_EQ(want, std::vector<uint8_t>(out, out + n)) << c.name;
        char text[256] = {0};
        EXPECT_EQ(0, kora_z3_light_scene_unzip(out, n, text)) << c.name;
        EXPECT_EQ(c.text, text) << c.name;
    }
    // Eight units (210 characters): units 1 and 7 of mode 2, the others of mode 1; 212 refused.
    const std::string mode1 = "00000100000000000000000000";
    // The text is 2 + 8 * 26 = 210 digits and packs to 2 + 8 * 8 = 66 bytes. Units 1 and 7 set
    // bits 1 and 7 of the header byte, giving 0x82. With one bit per unit, eight units fill that
    // byte.
    std::string eight = "05";
    for (int i = 0; i < 8; i++)
        eight += i == 1 || i == 7 ? u2 : mode1;
    uint8_t out[80] = {0};
    uint32_t n = 0;
    ASSERT_EQ(0, __zip_DimmableLight_SceneStr(eight.c_str(), out, &n));
    EXPECT_EQ(66u, n);
    EXPECT_EQ(0x82, out[1]);
    EXPECT_EQ(0x80, out[2]); // mode bit 0 of unit 0
    char text[256] = {0};
    ASSERT_EQ(0, kora_z3_light_scene_unzip(out, n, text));
    EXPECT_EQ(eight, text);
    EXPECT_EQ(-1, __zip_DimmableLight_SceneStr((eight + "00").c_str(), out, &n));
    // Out-of-range fields and lengths when unpacking.
    struct Bad {
        const char *name;
        const char *bytes;
    } bad[] = {
        {"D = 361", "01 00 00 80 69 00 00 00 00 00"},
        {"A = 101", "01 00 65 00 00 00 00 00 00 00"},
        {"E = 1001", "01 00 00 00 00 C0 E9 00 00 00"},
        {"9 bytes", "01 00 00 00 00 00 00 00 00"},
        {"11 bytes", "01 00 00 00 00 00 00 00 00 00 00"},
    };
    // The fields are split over bytes: 80 69 is 0x169 = 361, and C0 E9 is 0x3E9 = 1001, each one
    // above its range. The last two entries have valid fields but are not 2 + 8 * n bytes long.
    for (const Bad &b : bad) {
        std::vector<uint8_t> v = hx(b.bytes);
        char t[256] = {0};
        EXPECT_EQ(-1, kora_z3_light_scene_unzip(v.data(), (uint32_t)v.size(), t)) << b.name;
    }
    EXPECT_EQ(-1, __zip_DimmableLight_SceneStr(nullptr, out, &n));
}

// The packed form is a head of 2 bytes and up to ten groups of 5, so ten groups make 52 bytes and
// a head alone is valid. The refused texts cover a short head, a digit missing, a digit too many
// and, at a correct length, characters that are not hex.
TEST(LightScene, SingleColour)
{
    kora_hal_log_init();
    uint8_t out[64] = {0};
    uint32_t n = 0;
    ASSERT_EQ(0, SingleColorSceneStr("01020300b403e8", out, &n));
    EXPECT_EQ(hx("01 02 03 00 B4 03 E8"), std::vector<uint8_t>(out, out + n));
    ASSERT_EQ(0, SingleColorSceneStr("0102", out, &n));
    EXPECT_EQ(2u, n);
    std::string ten = "0102";
    for (int i = 0; i < 10; i++)
        ten += "0a00b403e8";
    ASSERT_EQ(0, SingleColorSceneStr(ten.c_str(), out, &n));
    EXPECT_EQ(52u, n);
    char text[128] = {0};
    ASSERT_EQ(0, kora_z3_single_color_scene_unzip(out, n, text));
    EXPECT_EQ(ten, text);
    for (const char *t : {"010", "01020300b403e", "01020300b403e8x", "0102zz00b403e8"})
        EXPECT_EQ(-1, SingleColorSceneStr(t, out, &n)) << t;
    EXPECT_EQ(-1, SingleColorSceneStr((ten + "0a00b403e8").c_str(), out, &n)); // 11 groups
    // 6 and 8 bytes do not end on a group. 57 does, but it would be eleven groups.
    for (uint32_t cnt : {6u, 8u, 57u})
        EXPECT_EQ(-1, kora_z3_single_color_scene_unzip(out, cnt, text)) << cnt;
}

} // namespace
