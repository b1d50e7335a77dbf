// FastLZ streams: round trips of level 1, hand-built level-1 and level-2 streams read as the
// format says, refused streams, and a fuzz loop over mutated and random streams.
#include "kora_fastlz.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes compress(const bytes &in)
{
    // The buffer has the full bound, so a return of 0 here can't come from lack of room; it would
    // leave an empty vector, which the round trips assert against.
    bytes out(KORA_FASTLZ_BOUND(in.size()));
    out.resize(kora_fastlz_compress(in.data(), in.size(), out.data(), out.size()));
    return out;
}

// The decompressed bytes; empty with ok false when the stream is refused.
bytes decompress(const bytes &in, size_t cap, bool *ok = nullptr)
{
    // The spare byte keeps the vector non-empty when cap is 0, as in the one-byte round trip that
    // is one short of room. The decoder is still told only cap.
    bytes out(cap + 1);
    int n = kora_fastlz_decompress(in.data(), in.size(), out.data(), cap);
    if (ok)
        *ok = n >= 0;
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

TEST(FastLz, RoundTrips)
{
    std::mt19937 rng(7);
    bytes rnd(2048), rep, samples;
    for (auto &b : rnd)
        b = (uint8_t)rng();
    for (int i = 0; i < 3000; i++)
        rep.push_back("abcabcabd"[i % 9]);
    for (int i = 0; i < 400; i++) { // IR time codes: a few durations, 16-bit little-endian
        // Even entries are 560 (bytes 0x30, 0x02); odd ones are 1690 (0x9A, 0x06) about one time
        // in three.
        uint16_t d = i % 2 ? (rng() % 3 ? 560 : 1690) : 560;
        samples.push_back(d & 255);
        samples.push_back(d >> 8);
    }
    struct Case {
        const char *name;
        bytes in;
        // True demands less than half the input size; false makes no claim about size.
        bool shrinks;
    } cases[] = {
        {"1 byte", {0x42}, false},
        {"2048 random bytes", rnd, false},
        {"repetitive", rep, true},
        {"one byte repeated", bytes(1000, 0xAA), true},
        {"IR samples", samples, true},
        {"a match at the far distance", [] {
             bytes v(8300);
             for (size_t i = 0; i < v.size(); i++)
                 v[i] = (uint8_t)(i * 7 + i / 251);
             // The last 100 bytes repeat those from index 8 on, so an equal run lies exactly 8192
             // back.
             for (size_t i = 8200; i < v.size(); i++)
                 v[i] = v[i - 8192];
             return v;
         }(), false},
    };
    for (const auto &c : cases) {
        bytes z = compress(c.in);
        ASSERT_FALSE(z.empty()) << c.name;
        EXPECT_LE(z.size(), KORA_FASTLZ_BOUND(c.in.size())) << c.name;
        // The top three bits of the first byte hold the level minus one: 0 is level 1, 0x20 is
        // level 2.
        EXPECT_EQ(0, z[0] >> 5) << c.name << ": level 1";
        if (c.shrinks) {
            EXPECT_LT(z.size(), c.in.size() / 2) << c.name;
        }
        EXPECT_EQ(c.in, decompress(z, c.in.size())) << c.name;
        bool ok = true;
        // Output that doesn't fit must be refused as a whole, not cut to the room given.
        decompress(z, c.in.size() - 1, &ok);
        EXPECT_FALSE(ok) << c.name << ": one byte short of room";
    }
    bytes small(4);
    EXPECT_EQ(0u, kora_fastlz_compress(rnd.data(), 100, small.data(), small.size())) << "no room";
    EXPECT_EQ(0u, kora_fastlz_compress(rnd.data(), 0, small.data(), small.size()));
}

TEST(FastLz, HandBuiltStreams)
{
    struct Case {
        const char *name;
        // A control byte below 0x20 copies that many plus one literals. Otherwise its top three
        // bits give the match length minus two and its low five the high part of the distance
        // minus one: 0x40, 0x01 is 4 bytes from 2 back. Top bits of 7 mean 9 plus the length byte
        // that follows. The first byte is always a literal run, since its top bits hold the level.
        bytes in;
        bytes want; // empty: refused
    } cases[] = {
        {"level 1: literals", {0x02, 'a', 'b', 'c'}, {'a', 'b', 'c'}},
        {"level 1: match of 3 at distance 1", {0x00, 'x', 0x20, 0x00}, {'x', 'x', 'x', 'x'}},
        {"level 1: match of 4 at distance 2", {0x01, 'a', 'b', 0x40, 0x01}, {'a', 'b', 'a', 'b', 'a', 'b'}},
        {"level 1: long match, 9 + 1", {0x00, 'z', 0xE0, 0x01, 0x00}, bytes(11, 'z')},
        {"level 2: literals", {0x20 | 0x01, 'p', 'q'}, {'p', 'q'}},
        {"level 2: chained length 9 + 255 + 1", {0x20, 'k', 0xE0, 0xFF, 0x01, 0x00}, bytes(1 + 265, 'k')},
        {"level 2: match then literal", {0x21, 'a', 'b', 0x20, 0x01, 0x00, 'c'}, {'a', 'b', 'a', 'b', 'a', 'c'}},
        {"level 3 and above", {0x40, 'a'}, {}},
        {"a cut literal run", {0x05, 'a', 'b'}, {}},
        {"a match before the start", {0x00, 'a', 0x20, 0x01}, {}},
        {"a cut match", {0x00, 'a', 0x20}, {}},
        {"a cut long length", {0x00, 'a', 0xE0}, {}},
        {"level 2: a cut far distance", {0x20, 'a', 0x3F, 0xFF, 0x00}, {}},
        {"level 2: a far distance before the start", {0x20, 'a', 0x3F, 0xFF, 0x00, 0x00}, {}},
        {"level 2: a cut length chain", {0x20, 'a', 0xE0, 0xFF}, {}},
    };
    for (const auto &c : cases) {
        bool ok = false;
        // The room far exceeds the longest expected output, 266 bytes, so a refusal comes from the
        // stream itself.
        bytes got = decompress(c.in, 4096, &ok);
        EXPECT_EQ(!c.want.empty(), ok) << c.name;
        EXPECT_EQ(c.want, got) << c.name;
    }
    // Level 2's far distance: 8192 + the 16-bit field back.
    bytes far = {0x20 | 31};
    bytes want;
    for (int i = 0; i < 32; i++) {
        far.push_back((uint8_t)i);
        want.push_back((uint8_t)i);
    }
    // With the first 32 bytes this makes 8256 of output, enough for a match reaching 8197 back.
    for (int r = 0; r < 8192 / 32 + 1; r++) { // 8224 bytes of literals
        far.push_back(31);
        for (int i = 0; i < 32; i++) {
            far.push_back((uint8_t)(r + i * 3));
            want.push_back((uint8_t)(r + i * 3));
        }
    }
    for (uint8_t b : {0x3F, 0xFF, 0x00, 0x05}) // length 3 from 8192 + 5 back
        far.push_back(b);
    // The source starts at index 8256 - 8197 = 59 and yields 81, 84, 87. The vector grows with
    // each push, so the fixed offset moves along.
    for (int i = 0; i < 3; i++)
        want.push_back(want[want.size() - 8197]);
    EXPECT_EQ(want, decompress(far, 16384));
}

TEST(FastLz, FuzzedStreamsNeverOverrun)
{
    std::mt19937 rng(11);
    bytes src(1500);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)("IR.blaster"[i % 10] + (rng() % 8 == 0));
    const bytes z = compress(src);
    int refused = 0, taken = 0;
    for (int round = 0; round < 20000; round++) {
        bytes s;
        // Odd rounds damage up to four bytes of a valid stream and cut it at a random length, to
        // get deep into the decoder; even rounds are pure noise.
        if (round % 2) {
            s = z;
            for (int k = 0, n = 1 + (int)(rng() % 4); k < n; k++)
                s[rng() % s.size()] = (uint8_t)rng();
            s.resize(1 + rng() % s.size());
        } else {
            s.resize(1 + rng() % 64);
            for (auto &b : s)
                b = (uint8_t)rng();
        }
        size_t cap = 1 + rng() % 2048;
        // Exactly cap bytes, without the helper's spare one, so that a memory checker can notice a
        // write just past the end.
        bytes out(cap);
        int n = kora_fastlz_decompress(s.data(), s.size(), out.data(), cap);
        // A refusal is negative and passes here too; only the reported length is checked.
        ASSERT_LE(n, (int)cap);
        (n < 0 ? refused : taken)++;
    }
    // Both outcomes must occur, or the loop would have exercised only one side of the decoder.
    EXPECT_GT(refused, 0);
    EXPECT_GT(taken, 0);
}

} // namespace
