// ZCL attribute parsers over hand-written Report Attributes and Read Attributes Response payloads:
// lookups, splits, bounds at the payload's end, strings, the helpers; and a bounded fuzz loop over
// the parsers and the query-kind scan.
#include "kora_z3_attr.h"
#include "kora_z3_codec.h"
#include "pal_system.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Spaces may stand only between byte pairs, and the digits go out in written order, so ids and
// numbers in the tables are little-endian: "0100 21 3412" is attribute 0x0001, type 0x21, value
// 0x1234. An odd last digit is dropped, and text that is not hex makes std::stoul throw.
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

std::string tohex(const uint8_t *p, size_t n)
{
    std::string s;
    // Four chars hold the longest piece exactly: a space, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// A report record is id, type, value. A read response record is id, status, then type and value
// only when the status is 0, so a failed one takes three bytes. In "0500 86 0000 00 20 07" the
// lookup has to step over 05 00 86 to find attribute 0x0000 with value 07.
TEST(AttrParser, LookupTable)
{
    struct Case {
        const char *name;
        uint8_t cmd;
        const char *payload;
        uint16_t attr;
        // The limit the parser is told, not the size of the real buffer, which has 64 bytes. The
        // string declaring 0x28 = 40 bytes would fit the buffer but must still be refused against
        // 32.
        int32_t dst_size;
        int want;
        const char *value; // copied bytes when want is 0
    } cases[] = {
        {"report: second record skipped past a uint8", 0x0A, "0000 20 01 0100 21 3412", 0x0001, 32, 0, "34 12"},
        {"report: first record", 0x0A, "0000 20 01 0100 21 3412", 0x0000, 32, 0, "01"},
        {"read response: status-0 record, type at +3", 0x01, "0000 00 10 01", 0x0000, 32, 0, "01"},
        {"read response: failed record skipped", 0x01, "0500 86 0000 00 20 07", 0x0000, 32, 0, "07"},
        {"read response: only an unsupported record", 0x01, "0000 86", 0x0000, 32, -1, nullptr},
        {"char string copied without prefix or terminator", 0x0A, "0500 42 05 48454c4c4f", 0x0005, 32, 0,
         "48 45 4C 4C 4F"},
        {"empty char string is an error", 0x0A, "0500 42 00", 0x0005, 32, -1, nullptr},
        {"no-data type found gives length 0", 0x0A, "0700 00", 0x0007, 32, 0, ""},
        {"array handled as a short string", 0x0A, "0900 48 02 aabb", 0x0009, 32, 0, "AA BB"},
        {"long char string", 0x0A, "0400 44 0300 616263", 0x0004, 32, 0, "61 62 63"},
        {"value larger than the destination", 0x0A,
         "0500 42 28 00000000000000000000000000000000000000000000000000000000000000000000000000000000", 0x0005, 32,
         -1, nullptr},
        {"attribute absent", 0x0A, "0000 20 01", 0x0001, 32, -1, nullptr},
        {"stray byte after complete records", 0x0A, "0000 20 01 ff", 0x0001, 32, -1, nullptr},
        {"two stray bytes", 0x0A, "0000 20 01 ffff", 0x0001, 32, -1, nullptr},
        {"uint16 cut by the payload's end", 0x0A, "0000 21 01", 0x0000, 32, -1, nullptr},
        {"string length past the payload's end", 0x0A, "0000 42 05 4142", 0x0000, 32, -1, nullptr},
        {"type byte missing in a read response", 0x01, "0000 00", 0x0000, 32, -1, nullptr},
        {"unsupported type (structure)", 0x0A, "0000 4c 0100", 0x0000, 32, -1, nullptr},
        {"security key", 0x0A, "0000 f1 000102030405060708090a0b0c0d0e0f", 0x0000, 32, 0,
         "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        {"command 0x0B refused", 0x0B, "0000 20 01", 0x0000, 32, -1, nullptr},
        {"command 0x07 refused", 0x07, "0000 20 01", 0x0000, 32, -1, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> p = hx(c.payload);
        uint8_t dst[64];
        int32_t n = -7;
        int r = kora_z3_GetAttributerVal(p.data(), (uint16_t)p.size(), c.attr, dst, c.dst_size, &n, c.cmd);
        EXPECT_EQ(c.want, r) << c.name;
        // Both conditions are needed: failing rows carry a null value, from which no std::string
        // may be built, and the destination and length mean something only after a successful
        // lookup.
        if (c.want == 0 && r == 0) {
            EXPECT_EQ(std::string(c.value), tohex(dst, (size_t)n)) << c.name;
        }
    }
}

// The lookup copies and the split only points, and they differ on long strings. The destination
// has 200 bytes, so the refusal of 129 does not come from its size. The split returns the same
// string with its value pointer at offset 4, behind id, type and length byte, so the payload must
// outlive the items.
TEST(AttrParser, StringOf129BytesFailsTheLookupButNotTheSplit)
{
    std::vector<uint8_t> p = {0x00, 0x00, 0x42, 129};
    p.resize(4 + 129, 'x');
    uint8_t dst[200];
    int32_t n = 0;
    EXPECT_EQ(-1, kora_z3_GetAttributerVal(p.data(), (uint16_t)p.size(), 0, dst, sizeof dst, &n, 0x0A));
    z3_attr_item items[4];
    int32_t cnt = 0;
    ASSERT_EQ(0, kora_z3_GetAttributerList(p.data(), (uint16_t)p.size(), 0x0A, items, 4, &cnt));
    ASSERT_EQ(1, cnt);
    EXPECT_EQ(129, items[0].len);
    EXPECT_EQ(p.data() + 4, items[0].val);
}

// One malformed record fails the whole split, even when good records came before it. Failed
// records are skipped, but a payload with nothing else gives -1. A full array is no error: with
// room for two, the third record is dropped and the result is still 0.
TEST(AttrParser, SplitTable)
{
    struct Case {
        const char *name;
        uint8_t cmd;
        const char *payload;
        int cap;
        int want;
        std::vector<std::pair<uint16_t, std::string>> items;
    } cases[] = {
        {"report of three", 0x0A, "0000 10 01 0500 42 03 616263 0b05 29 e803", 20, 0,
         {{0x0000, "01"}, {0x0005, "61 62 63"}, {0x050B, "E8 03"}}},
        {"read response skips failures", 0x01, "0000 86 0100 00 20 05 fefe 86", 20, 0, {{0x0001, "05"}}},
        {"every record failed", 0x01, "0000 86 0100 86", 20, -1, {}},
        {"full array stops the split", 0x0A, "0000 20 01 0100 20 02 0200 20 03", 2, 0, {{0, "01"}, {1, "02"}}},
        {"string past the end", 0x0A, "0000 20 01 0500 42 04 616263", 20, -1, {}},
        {"stray bytes at the end", 0x0A, "0000 20 01 00", 20, -1, {}},
        {"type byte outside the payload", 0x01, "0000 00", 20, -1, {}},
        {"unsupported command", 0x00, "0000 20 01", 20, -1, {}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> p = hx(c.payload);
        z3_attr_item items[20];
        // No real count is negative, so finding -5 again after a failure proves the parser left
        // the caller's variable alone.
        int32_t cnt = -5;
        int r = kora_z3_GetAttributerList(p.data(), (uint16_t)p.size(), c.cmd, items, c.cap, &cnt);
        EXPECT_EQ(c.want, r) << c.name;
        if (r != 0) {
            EXPECT_EQ(-5, cnt) << c.name << ": the count is not written on failure";
            continue;
        }
        // This has to stop the test on a mismatch, because the loop below indexes the parsed items
        // by the expected count.
        ASSERT_EQ(c.items.size(), (size_t)cnt) << c.name;
        for (size_t i = 0; i < c.items.size(); i++) {
            EXPECT_EQ(c.items[i].first, items[i].attr_id) << c.name;
            EXPECT_EQ(c.items[i].second, tohex(items[i].val, items[i].len)) << c.name;
        }
        // The find helper returns a pointer into the caller's array, not a copy. Each successful
        // row has at least one item, so cnt - 1 and back() are valid here.
        EXPECT_EQ(&items[cnt - 1], kora_z3_attr_list_find(items, cnt, c.items.back().first)) << c.name;
    }
}

// The first decoder knows how many bytes remain and returns prefix plus data, or -1 if they do not
// fit. The second has no such bound: for "036162" it reports 1 + 3 = 4 consumed bytes where the
// first, given 3, returns -1.
TEST(AttrParser, DecoderKindsAndLengths)
{
    struct Case {
        uint8_t tp;
        const char *bytes;
        int32_t remain;
        int32_t len;   // attributer_analysis_function2
        uint8_t kind;  // attributer_analysis_function
        int32_t consumed;
    } cases[] = {
        {0x20, "07", 1, 1, 1, 1},        {0x21, "0102", 2, 2, 2, 2},         {0x22, "010203", 3, 3, 3, 3},
        {0x23, "01020304", 4, 4, 4, 4},  {0x25, "010203040506", 6, 6, 6, 6}, {0xF0, "0102030405060708", 8, 8, 8, 8},
        {0x42, "026162", 3, 3, 10, 3},   {0x44, "02006162", 4, 4, 11, 4},    {0x42, "036162", 3, -1, 10, 4},
        {0x21, "01", 1, -1, 2, 2},       {0x50, "00", 1, -1, 254, -9},       {0x00, "", 0, 0, 77, -9},
        {0x48, "026162", 3, 3, 10, 3},   {0x4C, "00", 1, -1, 254, -9},       {0xFF, "00", 1, -1, 254, -9},
        {0xF1, "000102030405060708090A0B0C0D0E0F", 16, 16, 9, 16},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> b = hx(c.bytes);
        // The second decoder reads as far as the type or the length prefix says, so the zero
        // padding keeps the deliberately short rows inside the buffer.
        b.resize(32, 0);
        uint8_t pre = 9;
        EXPECT_EQ(c.len, attributer_analysis_function2(b.data(), c.remain, c.tp, &pre)) << (int)c.tp;
        uint8_t dst[128];
        int32_t consumed = -9;
        // Start values that show what was written: type 0x00 leaves both 77 and -9 in place, while
        // an unsupported type sets the kind to 254 but leaves the consumed count.
        uint8_t kind = 77;
        attributer_analysis_function(b.data(), c.tp, dst, &consumed, &kind);
        EXPECT_EQ(c.kind, kind) << (int)c.tp;
        EXPECT_EQ(c.consumed, consumed) << (int)c.tp;
    }
}

// The gateway core's view of the data-type table: strings and arrays are one kind.
TEST(AttrParser, TypeSizes)
{
    const struct {
        uint8_t tp;
        // Zero is a valid size (type 0x00 carries no value) and differs from -1, which marks types
        // with no size here, such as 0x4C.
        int size;
    } cases[] = {{0x00, 0},  {0x10, 1},  {0x3A, 8},  {0xF1, 16}, {0x41, Z3_ATTR_SIZE_STR}, {0x43, Z3_ATTR_SIZE_STR},
                 {0x48, Z3_ATTR_SIZE_STR}, {0x4C, -1}, {0x50, -1}, {0xFF, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.size, kora_z3_attr_type_size(c.tp)) << (int)c.tp;
}

TEST(AttrParser, TextAndListHelpers)
{
    EXPECT_EQ(1, kora_z3_str_equal(nullptr, nullptr));
    EXPECT_EQ(0, kora_z3_str_equal(nullptr, ""));
    EXPECT_EQ(1, kora_z3_str_equal("_QXZB", "_QXZB"));
    EXPECT_EQ(0, kora_z3_str_equal("_QXZB", "_QXZ"));
    const uint16_t l[3] = {0x0006, 0x0008, 0x0300};
    EXPECT_EQ(0, kora_z3_u16_list_contains(l, 0, 0x0006));
    EXPECT_EQ(1, kora_z3_u16_list_contains(l, 3, 0x0300));
    // The count bounds the search, not the array: 0x0300 is the third entry, so a count of 2 must
    // miss it.
    EXPECT_EQ(0, kora_z3_u16_list_contains(l, 2, 0x0300));
    char *out = nullptr;
    kora_z3_str_escape_quotes("a\"b\"", &out);
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ("a\\\"b\\\"", out);
    pal_free(out);
    // Each quote becomes two characters, so 63 quotes give 126, while 64 are refused. The pointer
    // still holds the address freed above, so reading null proves that the helper clears it on
    // refusal.
    kora_z3_str_escape_quotes(std::string(64, '"').c_str(), &out);
    EXPECT_EQ(nullptr, out);
    kora_z3_str_escape_quotes(std::string(63, '"').c_str(), &out);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(126u, strlen(out));
    pal_free(out);
}

// Random and mutated payloads: the parsers and the query-kind scan stay inside the buffer (each
// payload sits in a buffer of exactly its size, so the sanitizers see any read past it).
TEST(AttrParser, FuzzStaysInsideThePayload)
{
    // The fixed seed makes every run draw the same payloads, so a failing round can be repeated.
    std::mt19937 gen(40);
    const std::vector<uint8_t> seeds[] = {hx("0000 00 10 01 fefe 86"), hx("0500 42 05 48454c4c4f 0100 21 3412"),
                                          hx("0400 44 0300 616263 0900 48 02 aabb")};
    for (int it = 0; it < 20000; it++) {
        std::vector<uint8_t> p;
        if (it % 2) {
            // Odd rounds damage a well-formed payload to get deeper than pure noise would. Index
            // and command both follow it % 3: the first seed, in read response form, is parsed as
            // 0x01, the two report seeds as 0x0A.
            p = seeds[it % 3];
            int flips = 1 + (int)(gen() % 4);
            for (int f = 0; f < flips && !p.empty(); f++)
                p[gen() % p.size()] = (uint8_t)gen();
            // The new length runs from 0 to two bytes more than the seed, so records are cut at
            // any point or followed by stray zeros.
            p.resize(gen() % (p.size() + 3));
        } else {
            p.resize(gen() % 40);
            for (uint8_t &b : p)
                b = (uint8_t)gen();
        }
        // The vector may keep spare capacity after shrinking, where a read past the end could go
        // unnoticed. A separate heap block ends where the payload ends.
        uint8_t *buf = new uint8_t[p.size() ? p.size() : 1];
        if (!p.empty())
            memcpy(buf, p.data(), p.size());
        uint8_t cmd = it % 3 ? 0x0A : 0x01;
        uint8_t dst[64];
        int32_t n = 0;
        kora_z3_GetAttributerVal(buf, (uint16_t)p.size(), (uint16_t)(gen() % 8), dst, sizeof dst, &n, cmd);
        z3_attr_item items[20];
        int32_t cnt = 0;
        if (kora_z3_GetAttributerList(buf, (uint16_t)p.size(), cmd, items, 20, &cnt) == 0)
            for (int32_t i = 0; i < cnt; i++) {
                ASSERT_GE(items[i].val, buf);
                // Equality is allowed, since a value may end on the payload's last byte.
                ASSERT_LE(items[i].val + items[i].len, buf + p.size());
            }
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        m.cmd_id = cmd;
        m.data_len = (uint16_t)p.size();
        kora_z3_zcl_query_type_get(&m, buf, (uint16_t)p.size());
        EXPECT_LE(m.read_mode, 2u);
        delete[] buf;
    }
}

} // namespace
