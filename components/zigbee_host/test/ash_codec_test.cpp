// ASH and EZSP codecs: the published vectors, CRCs recomputed by Debian's python3-crccheck, and
// what the parsers do with frames that are not frames.
#include "framework/ash-codec.h"
#include "framework/ezsp-frames.h"
#include "framework/ezsp-protocol.h"

#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <set>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Reads two digits at a time and skips spaces; a single digit left at the end is ignored.
std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        if (s[i] == ' ') {
            // Together with the loop's step of 2 this moves on by one character. In "c0 38" the
            // space at index 2 sets i to 1, and the step then brings it to 3, the start of "38".
            // At index 0 the unsigned value wraps around and the step brings it to 1.
            i--;
            continue;
        }
        v.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    }
    return v;
}

std::string to_hex(const uint8_t *b, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof(t), "%02x", b[i]);
        s += t;
    }
    return s;
}

// Unstuffs one wire frame through the deframer.
std::vector<uint8_t> deframe(const std::vector<uint8_t> &wire)
{
    // Returns the first complete frame only, without its closing flag and with the CRC still
    // attached. An empty vector means the bytes held no frame.
    ash_deframer d;
    ash_deframer_reset(&d);
    size_t len = 0;
    for (uint8_t b : wire)
        if (ash_deframer_push(&d, b, &len))
            return std::vector<uint8_t>(d.buf, d.buf + len);
    return {};
}

// RAW rows give the control byte and send the body as it is. DATA rows give frame and ack numbers
// and go through ash_build_data(), which also randomises the body.
enum Kind { RAW, DATA };
struct Vector {
    const char *what;
    Kind kind;
    uint8_t control, frm, ack; // DATA: frame and ack numbers
    const char *body;          // RAW: data field; DATA: the EZSP frame
    const char *wire;
};

// The DATA rows marked as not randomised are built as RAW, with the control byte written out: 0x25
// holds frame number 2 in its upper half and ack number 5 in its lower half. In the version v4 row
// the same numbers and body appear in randomised form.
const Vector k_vectors[] = {
    {"RST", RAW, 0xC0, 0, 0, "", "c038bc7e"},
    {"ACK(1)", RAW, 0x81, 0, 0, "", "8160597e"},
    {"ACK(6)", RAW, 0x8E, 0, 0, "", "8e91b67e"},
    {"ACK(0) nRdy", RAW, 0x88, 0, 0, "", "88f1707e"},
    {"NAK(6)", RAW, 0xA6, 0, 0, "", "a634dc7e"},
    {"NAK(5)", RAW, 0xAD, 0, 0, "", "ad85b77e"},
    {"NAK(0), stuffed CRC", RAW, 0xA0, 0, 0, "", "a0547d3a7e"},
    {"RSTACK power-on", RAW, 0xC1, 0, 0, "0202", "c102029b7b7e"},
    {"RSTACK software", RAW, 0xC1, 0, 0, "020b", "c1020b0a527e"},
    {"ERROR 0x51", RAW, 0xC2, 0, 0, "0251", "c20251a8bd7e"},
    {"DATA(2,5) not randomised, stuffed CRC", RAW, 0x25, 0, 0, "00000002", "25000000027d3aad7e"},
    {"DATA(5,3) not randomised, stuffed 0x11", RAW, 0x53, 0, 0, "00800002021130", "5300800002027d313063167e"},
    {"DATA(2,5) version v4", DATA, 0, 2, 5, "00000002", "254221a856a6097e"},
    {"DATA(0,0) version v7", DATA, 0, 0, 0, "00000007", "004221a853dd4f7e"},
    {"DATA(0,1) version v7 reply", DATA, 0, 0, 1, "00800007024066", "0142a1a8532855d4fc107e"},
};

// Checks each vector in both directions, building the wire bytes and parsing them back, and
// collects the CRCs so that an independent implementation can confirm them in one run.
TEST(AshCodec, VectorsBuildAndParse)
{
    std::string crc_lines;
    for (const Vector &v : k_vectors) {
        SCOPED_TRACE(v.what);
        std::vector<uint8_t> body = hex(v.body), wire = hex(v.wire);
        uint8_t out[ASH_MAX_WIRE_LEN];
        size_t n = v.kind == RAW ? ash_build_raw(v.control, body.data(), body.size(), out)
                                 : ash_build_data(v.frm, v.ack, false, body.data(), body.size(), out);
        EXPECT_EQ(to_hex(out, n), v.wire);
        std::vector<uint8_t> raw = deframe(wire);
        // The smallest frame is a control byte and two CRC bytes. This must stop the test on
        // failure, because the size() - 2 further down would wrap around on a shorter frame.
        ASSERT_GE(raw.size(), 3u);
        ash_frame f;
        EXPECT_NE(ash_parse(raw.data(), raw.size(), &f), ASH_FRAME_NONE);
        if (v.kind == DATA) {
            EXPECT_EQ(f.type, ASH_FRAME_DATA);
            EXPECT_EQ(f.frm_num, v.frm);
            EXPECT_EQ(f.ack_num, v.ack);
            EXPECT_EQ(to_hex(f.data, f.data_len), v.body);
        }
        // control + data as sent, and the CRC our codec put on the wire
        crc_lines += to_hex(raw.data(), raw.size() - 2) + " " + to_hex(raw.data() + raw.size() - 2, 2) + "\n";
    }
    // The same CRCs recomputed by Debian's python3-crccheck.
    fx::TempDir dir;
    // Each line holds the unstuffed frame bytes and their CRC in hex. The script counts the lines
    // where its own result differs, so "0" means that all agree.
    ASSERT_TRUE(fx::write_file(dir / "crc.txt", crc_lines));
    std::string out;
    std::string cmd = fx::python() +
                      " -c \"import sys\nfrom crccheck.crc import Crc16CcittFalse as C\nbad=0\n"
                      "for l in open(sys.argv[1]):\n b,c=l.split()\n"
                      " bad+=C.calc(bytes.fromhex(b))!=int(c,16)\nprint(bad)\" " + (dir / "crc.txt");
    ASSERT_EQ(fx::sh(cmd, &out), 0) << "python3-crccheck missing? " << out;
    EXPECT_EQ(out, "0\n");
    // 0x29B1 is the well-known check value of this CRC for the text "123456789".
    EXPECT_EQ(ash_crc16((const uint8_t *)"123456789", 9), 0x29B1);
}

TEST(AshCodec, RandomisationAndStuffing)
{
    // Randomising is an XOR with a fixed sequence, so a block of zeros comes out as the sequence
    // itself. It can be checked against the vectors: the body 00000002 turns into 4221a856,
    // because its last byte is 0x54 XOR 0x02.
    uint8_t z[16] = {};
    ash_randomize(z, sizeof(z));
    EXPECT_EQ(to_hex(z, 16), "4221a8542a15b259944a25aa5592499c");
    // The first six values have a meaning on the line and are sent as 0x7D followed by the byte
    // XOR 0x20, so 0x11 becomes 7d31. That makes 13 bytes with the unchanged 0xFF, which fit in
    // the 16 of out.
    const uint8_t reserved[] = {0x7E, 0x7D, 0x11, 0x13, 0x18, 0x1A, 0xFF};
    uint8_t out[16];
    size_t n = ash_stuff(reserved, sizeof(reserved), out);
    EXPECT_EQ(to_hex(out, n), "7d5e7d5d7d317d337d387d3aff"); // the wake byte is never stuffed
    // DATA control 0x11 (frame 1, ack 1) goes out escaped.
    const uint8_t ezsp[] = {0x01, 0x00, 0x00};
    n = ash_build_data(1, 1, false, ezsp, sizeof(ezsp), out);
    EXPECT_EQ(to_hex(out, 2), "7d31");
}

// control + data with its CRC appended (unstuffed).
std::vector<uint8_t> with_crc(const std::string &h)
{
    std::vector<uint8_t> v = hex(h);
    uint16_t crc = ash_crc16(v.data(), v.size());
    // The CRC goes on the line with its high byte first.
    v.push_back((uint8_t)(crc >> 8));
    v.push_back((uint8_t)crc);
    return v;
}

TEST(AshCodec, NotFrames)
{
    // Rows made with with_crc() carry a correct CRC, so a refusal can only come from the length or
    // the control byte. The bad CRC row differs from the valid RST below it in its last bit alone.
    // A reserved bit, in contrast, does not stop a NAK from being recognised.
    const struct {
        const char *what;
        std::vector<uint8_t> raw;
        ASH_FRAME_TYPE_E type;
    } cases[] = {
        {"two bytes", hex("c038"), ASH_FRAME_NONE},
        {"bad CRC", hex("c038bd"), ASH_FRAME_NONE},
        {"ACK with data", with_crc("8100"), ASH_FRAME_NONE},
        {"RST with data", with_crc("c000"), ASH_FRAME_NONE},
        {"RSTACK of one byte", with_crc("c102"), ASH_FRAME_NONE},
        {"DATA of two EZSP bytes", with_crc("250000"), ASH_FRAME_NONE},
        {"unused control 0xC3", with_crc("c3"), ASH_FRAME_NONE},
        {"RST", hex("c038bc"), ASH_FRAME_RST},
        {"NAK, reserved bit set", with_crc("b5"), ASH_FRAME_NAK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ash_frame f;
        EXPECT_EQ(ash_parse(c.raw.data(), c.raw.size(), &f), c.type);
    }
}

TEST(AshCodec, DeframerNoise)
{
    struct Case {
        const char *what, *wire, *frames;
    };
    // In the first row 0x1A throws away the two bytes before it and the frame starts afresh. In
    // the second 0x18 spoils everything up to the next flag, so only the frame after that flag is
    // delivered. An escape directly before a flag yields no frame at all.
    const Case cases[] = {
        {"cancel drops what came before", "2a2a1ac038bc7e", "c038bc;"},
        {"substitute drops up to the flag", "c0187ec038bc7e", "c038bc;"},
        {"wake bytes and empty frames", "ff7e7ec038bc7e", "c038bc;"},
        {"xon/xoff ignored", "c0113813bc7e", "c038bc;"},
        {"0xFF inside a frame is data", "01ff7e", "01ff;"},
        {"escape before the flag", "c07d7e", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a freshly reset deframer, so a half-read frame or a pending escape does
        // not leak into the next one.
        ash_deframer d;
        ash_deframer_reset(&d);
        std::string got;
        size_t len = 0;
        for (uint8_t b : hex(c.wire))
            if (ash_deframer_push(&d, b, &len))
                got += to_hex(d.buf, len) + ";";
        // Each frame is followed by a semicolon, so the comparison also shows how many frames came
        // out and where one ended.
        EXPECT_EQ(got, c.frames);
    }
}

TEST(EzspFrames, TableAndLayouts)
{
    std::set<int> ids, secret;
    // The counter is an int because a uint8_t could never reach 256 and the loop would not end.
    for (int id = 0; id < 256; id++) {
        const ezsp_frame_info *f = ezsp_frame_find((uint8_t)id);
        if (!f)
            continue;
        EXPECT_TRUE(ids.insert(id).second);
        // Collects the frames marked as secret, so that adding or losing a mark in the table fails
        // the comparison with the exact set below.
        if (f->secret)
            secret.insert(id);
        // An entry counts as a callback exactly when it has no command layout. The two ids named
        // here are exceptions: they have no command either, yet are not callbacks.
        EXPECT_EQ(f->callback, f->command == nullptr && id != EZSP_NO_CALLBACKS && id != EZSP_INVALID_COMMAND)
            << f->name;
    }
    // getRandomNumber (0x49) too: its numbers become the network and link keys.
    EXPECT_EQ(secret, (std::set<int>{0x49, 0x68, 0x6A, 0x6D, 0x6F, 0xAF}));

    // Encoder and decoder read the same layout: a sendUnicast round trip.
    uint8_t aps[11] = {0x04, 0x01, 0x06, 0x00, 1, 1, 0x40, 0x01, 0, 0, 7};
    const uint8_t msg[] = {0x11, 0x22, 0x33};
    uint8_t out[64];
    int n = ezsp_encode_command(EZSP_SEND_UNICAST, out, sizeof(out), 0u, 0x1234u, aps, 5u, 3, msg);
    // One byte of type, two of destination, eleven of APS frame, one of tag, one of length and
    // three of message make 19.
    ASSERT_EQ(n, 1 + 2 + 11 + 1 + 1 + 3);
    // type starts at 9 because the expected value is 0: a decoder that wrote nothing would
    // otherwise go unnoticed.
    uint8_t type = 9, tag = 0, len = 0, got_aps[11], got_msg[255];
    uint16_t dest = 0;
    EXPECT_EQ(ezsp_unpack("bh11sbl", out, (size_t)n, &type, &dest, got_aps, &tag, &len, got_msg), n);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(dest, 0x1234);
    EXPECT_EQ(memcmp(got_aps, aps, 11), 0);
    EXPECT_EQ(tag, 5);
    EXPECT_EQ(len, 3);
    // Short input is refused, never read past.
    uint8_t p;
    uint16_t v;
    // This response is a status byte and a two-byte value, so two bytes are one too few. The
    // encoder below is likewise one byte short of room for an id and a two-byte value, and 0xEE
    // has no entry in the table. All three give -1.
    EXPECT_EQ(ezsp_decode_response(EZSP_GET_CONFIGURATION_VALUE, out, 2, &p, &v), -1);
    EXPECT_EQ(ezsp_encode_command(EZSP_SET_CONFIGURATION_VALUE, out, 2, 0x01u, 250u), -1);
    EXPECT_EQ(ezsp_encode_command(0xEE, out, sizeof(out)), -1);
}

} // namespace

namespace {

TEST(AshCodec, DataFrameSizes)
{
    // More than UG101's 128 bytes: up to 220 EZSP bytes go through; 221 are refused on both sides.
    const struct {
        size_t len;
        bool ok;
    } cases[] = {{2, false}, {3, true}, {128, true}, {129, true}, {220, true}, {221, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // The extra byte lets the refused 221-byte case point at real memory.
        uint8_t ezsp[ASH_MAX_EZSP_LEN + 1];
        for (size_t i = 0; i < sizeof(ezsp); i++)
            ezsp[i] = (uint8_t)(i * 7 + 0x7B); // passes every reserved byte value
        // Room for the worst case, in which every byte before the closing flag is escaped and
        // takes two. The single byte at the end is for the flag.
        uint8_t wire[2 * (ASH_MAX_EZSP_LEN + 4) + 1];
        size_t n = ash_build_data(3, 4, true, ezsp, c.len, wire);
        // A length that is not allowed is reported as a wire length of 0, and such a case ends
        // here because there is nothing to parse.
        EXPECT_EQ(n > 0, c.ok);
        if (!c.ok)
            continue;
        std::vector<uint8_t> raw = deframe(std::vector<uint8_t>(wire, wire + n));
        ash_frame f;
        ASSERT_EQ(ash_parse(raw.data(), raw.size(), &f), ASH_FRAME_DATA);
        EXPECT_EQ(f.frm_num, 3);
        EXPECT_EQ(f.ack_num, 4);
        EXPECT_EQ(f.retx, 1);
        ASSERT_EQ(f.data_len, c.len);
        EXPECT_EQ(memcmp(f.data, ezsp, c.len), 0);
    }
    // A received DATA field of 221 bytes is not a frame either.
    uint8_t raw[1 + 221 + 2] = {0x00};
    // The control byte 0x00 marks a DATA frame and the CRC over the 222 bytes is correct, which
    // leaves the length of the data field as the only reason to refuse it.
    uint16_t crc = ash_crc16(raw, 222);
    raw[222] = (uint8_t)(crc >> 8);
    raw[223] = (uint8_t)crc;
    ash_frame f;
    EXPECT_EQ(ash_parse(raw, sizeof(raw), &f), ASH_FRAME_NONE);
}

} // namespace
