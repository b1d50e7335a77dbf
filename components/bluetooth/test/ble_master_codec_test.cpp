// The central's V4 codec and its encryption, checked against byte vectors and a kit device written
// in Python (tools of Debian: python3-crccheck for CRC-16/MODBUS, python3-cryptography for AES).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qx_blep.h"
#include "ble_peer_util.h"

namespace {

using namespace blepeer;

// Checks the codec from its smallest parts up to whole encrypted exchanges. Frames built by
// frame_of are cut into packets by split, fed to the receive functions and compared with the
// original bytes. Where agreement between the codec's two directions would prove too little,
// peer() hands the same bytes to an independent device for its CRC, decryption or layout. Assembly
// state lives in a qx_blep_rx_buf and a qx_blep_subpkg that must stay paired for the length of a
// stream. The frame counter is shared by the whole process, which ties its test to the front.
Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    // Steps of 7 wrap modulo 256 and repeat only after 256 bytes, so a lost or swapped chunk shows
    // up in the comparisons. Seed 3 starts 3, 10, 17.
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(seed + i * 7);
    return b;
}

Bytes frame_of(uint32_t seq, uint16_t cmd, const Bytes &data)
{
    uint8_t h[12];
    qx_blep_head_set(h, seq, 0, cmd, (uint16_t)data.size());
    // Twelve header bytes and two CRC bytes surround the data, so 130 data bytes give a 144-byte
    // frame.
    Bytes f(data.size() + 14);
    // Goes in as the capacity of the output and comes back as the length written.
    uint32_t n = (uint32_t)f.size();
    EXPECT_EQ(0, qx_blep_pack_data(h, f.data(), &n, data.data(), (uint32_t)data.size()));
    EXPECT_EQ(f.size(), n);
    return f;
}

// Splits a frame into sub-packets as the send path does.
std::vector<Bytes> split(const Bytes &frame, uint16_t pkt_size, uint8_t *frame_no = nullptr)
{
    // The encoder keeps its position in st, so one zeroed state must serve all packets of a frame.
    // It answers 3 while more packets follow and 0 with the last.
    qx_blep_subpkg st{};
    std::vector<Bytes> pkts;
    int r;
    do {
        r = qx_blep_subpkg_encode(&st, QX_BLEP_TX_VERSION, frame.data(), (uint32_t)frame.size(), pkt_size);
        EXPECT_TRUE(r == 0 || r == 3) << r;
        // The expectation above only records a failure; without this exit an error code would
        // still be taken for a packet.
        if (r != 0 && r != 3)
            break;
        pkts.emplace_back(st.pkt, st.pkt + st.pkt_len);
    } while (r == 3);
    if (frame_no)
        *frame_no = st.frame_no;
    return pkts;
}

// Must stay the first test of the file: the frame counter belongs to the process.
TEST(BlepCodec, FrameNumbersCountTo15ThenStayZero)
{
    // Twenty draws are more than the sixteen distinct numbers, so the sample has to reach the part
    // where the counter stays at zero.
    std::vector<uint8_t> seen;
    for (int i = 0; i < 20; i++)
        seen.push_back(qx_blep_frame_seq_next());
    // Wherever the process's counter stands, what follows is a run of 0..15, 0, 0, ...
    std::vector<uint8_t> ideal;
    for (int i = 0; i < 16; i++)
        ideal.push_back((uint8_t)i);
    // Trailing zeros let the sample match at a later offset, should some numbers have been drawn
    // already.
    ideal.resize(60, 0);
    bool found = false;
    for (size_t s = 0; s + seen.size() <= ideal.size() && !found; s++)
        found = std::equal(seen.begin(), seen.end(), ideal.begin() + s);
    EXPECT_TRUE(found);
    EXPECT_EQ(0, seen.back()); // the seventeenth and later frames
    EXPECT_EQ(0, qx_blep_frame_seq_next());
}

TEST(BlepCodec, VariableLengthCounters)
{
    // Seven bits per byte, lowest group first, with the top bit set while more follow. For 300 the
    // low group is 0x2C, sent as 0xAC, and 300 >> 7 leaves 0x02.
    struct {
        uint32_t v;
        const char *hex;
    } rows[] = {{0, "00"},         {127, "7f"},        {128, "8001"},         {300, "ac02"},
                {16383, "ff7f"},   {16384, "808001"},  {0x1FFFFF, "ffff7f"},  {0x200000, "80808001"},
                {0x0FFFFFFF, "ffffff7f"}};
    for (auto &r : rows) {
        uint8_t b[4];
        uint8_t n = qx_blep_varint_put(b, r.v);
        EXPECT_EQ(r.hex, hex(b, n)) << r.v;
    }
    uint8_t b[4];
    // Four groups carry 28 bits, so 0x10000000 is the first value that does not fit; the length 0
    // reports it.
    EXPECT_EQ(0, qx_blep_varint_put(b, 0x10000000));
}

TEST(BlepCodec, HeaderAndCrcMatchTheDevice)
{
    NEED_PEER();
    Bytes f = frame_of(7, 0x0015, pattern(130));
    ASSERT_EQ(144u, f.size());
    // Fields are high byte first: sequence 00000007, acknowledgement 00000000, command 0015 and
    // length 0082, which is 130.
    EXPECT_EQ("000000070000000000150082", hex(f.data(), 12));
    std::vector<std::string> req;
    // From an empty frame up to one of 1250 bytes (1236 + 14), so the CRC is compared at short,
    // odd and long lengths.
    std::vector<size_t> lens = {0, 1, 2, 130, 242, 1236};
    for (size_t n : lens)
        req.push_back("crc " + hex(frame_of(0x01020304, 0xABCD, pattern(n, (uint8_t)n))));
    req.push_back("crc " + hex(f));
    auto ans = peer(req);
    ASSERT_EQ(req.size(), ans.size());
    for (auto &a : ans)
        EXPECT_EQ("ok", a);

    uint32_t seq, ack;
    uint16_t cmd, len;
    ASSERT_EQ(0, qx_blep_head_get(f.data(), &seq, &ack, &cmd, &len));
    EXPECT_EQ(7u, seq);
    EXPECT_EQ(0x15, cmd);
    EXPECT_EQ(130, len);
    EXPECT_EQ(-1, qx_blep_head_set(nullptr, 1, 2, 3, 4));
}

// The plain frame with its 0x03 in front of the data, one byte after the caller's first; its CRC
// checked by the device.
TEST(BlepCodec, PackPlainPutsItsFrameAfterTheCallersByte)
{
    NEED_PEER();
    uint8_t h[12];
    qx_blep_head_set(h, 9, 0, 0x0021, 4);
    std::vector<std::string> req;
    // 127 is the largest data length this call takes; 128 is refused further down although the
    // buffer would hold it.
    for (size_t n : {0, 3, 127}) {
        Bytes data = pattern(n);
        uint8_t out[160];
        // A marker in the byte that belongs to the caller; it must survive the packing.
        out[0] = 0xEE;
        uint32_t count = sizeof out;
        ASSERT_EQ(0, qx_blep_pack_plain(h, data.data(), (uint32_t)n, out, &count)) << n;
        EXPECT_EQ(n + 16, count) << n; // header, 0x03, data, CRC, and the caller's byte
        EXPECT_EQ(0xEE, out[0]);
        EXPECT_EQ(hex(h, 12) + "03" + hex(data), hex(out + 1, 13 + n)) << n;
        req.push_back("crc " + hex(out + 1, count - 1));
    }
    auto ans = peer(req);
    ASSERT_EQ(req.size(), ans.size());
    for (const std::string &a : ans)
        EXPECT_EQ("ok", a);
    Bytes big = pattern(128);
    uint8_t out[160];
    uint32_t count = sizeof out;
    EXPECT_EQ(-1, qx_blep_pack_plain(h, big.data(), 128, out, &count));
    count = 1 + 14 + 2; // room for 0x03 and one data byte, not two
    EXPECT_EQ(-1, qx_blep_pack_plain(h, big.data(), 2, out, &count));
    // Eighteen bytes is the exact need for two data bytes: the caller's one, 12 of header, the
    // 0x03, the data and 2 of CRC.
    count = 1 + 14 + 3;
    EXPECT_EQ(0, qx_blep_pack_plain(h, big.data(), 2, out, &count));
    EXPECT_EQ(18u, count);
}

TEST(BlepCodec, FrameDecodeChecksCrcAndLengths)
{
    Bytes data = pattern(30);
    Bytes f = frame_of(9, 0x0002, data);
    qx_blep_head h{};
    uint8_t out[64];
    // Capacity in, length out. It is set again before each call because the previous one may have
    // changed it.
    uint32_t n = sizeof(out);
    ASSERT_EQ(0, qx_blep_frame_decode(&h, out, &n, f.data(), (uint32_t)f.size()));
    EXPECT_EQ(30u, n);
    EXPECT_EQ(hex(data), hex(out, n));
    n = sizeof(out);
    // This variant puts the two command bytes, high byte first, in front of the data, which is why
    // 30 bytes come back as 32.
    ASSERT_EQ(0, qx_blep_frame_decode_cmd(&h, out, &n, f.data(), (uint32_t)f.size()));
    EXPECT_EQ(32u, n);
    EXPECT_EQ("0002" + hex(data), hex(out, n));

    Bytes bad = f;
    // Byte 20 lies inside the data, which starts at 12, so only the CRC can notice the change.
    bad[20] ^= 1;
    n = sizeof(out);
    // The CRC message goes to standard output and its text is part of the check; capturing covers
    // both decode calls.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, qx_blep_frame_decode(&h, out, &n, bad.data(), (uint32_t)bad.size()));
    n = sizeof(out);
    EXPECT_EQ(-1, qx_blep_frame_decode_cmd(&h, out, &n, bad.data(), (uint32_t)bad.size()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("crc16 error... cal("));

    n = 29; // capacity below the data
    EXPECT_EQ(-1, qx_blep_frame_decode(&h, out, &n, f.data(), (uint32_t)f.size()));
    n = 31; // command variant: 2 + 30 bytes needed
    EXPECT_EQ(-1, qx_blep_frame_decode_cmd(&h, out, &n, f.data(), (uint32_t)f.size()));
    n = sizeof(out);
    // Thirteen bytes is one less than an empty frame of header and CRC.
    EXPECT_EQ(-1, qx_blep_frame_decode(&h, out, &n, f.data(), 13));
    // A header that claims more data than the frame holds (CRC made to match).
    uint8_t hd[12];
    // The length field says 40, but the frame built from this header below is only 14 bytes. Its
    // CRC is right, so the length check alone has to refuse it.
    qx_blep_head_set(hd, 1, 0, 1, 40);
    Bytes body(hd, hd + 12);
    Bytes four = pattern(4);
    body.insert(body.end(), four.begin(), four.end());
    uint32_t fl = 64;
    uint8_t tmp[64];
    qx_blep_pack_data(body.data(), tmp, &fl, nullptr, 0); // header only + CRC
    n = sizeof(out);
    EXPECT_EQ(-1, qx_blep_frame_decode(&h, out, &n, tmp, fl));

    uint32_t cap = 20;
    uint8_t dst[64];
    EXPECT_EQ(-1, qx_blep_pack_data(hd, dst, &cap, data.data(), 7)); // 7 + 14 > 20
}

TEST(BlepCodec, Split300BytesAtPacketSize20)
{
    // Raw bytes serve as the frame here, since splitting and joining do not look at header or CRC.
    Bytes f = pattern(300, 3);
    uint8_t fn = 0;
    auto pkts = split(f, 20, &fn);
    ASSERT_EQ(16u, pkts.size());
    // Packet number 0, then the total length 300 as AC 02, then the version 2 in the high nibble
    // with the frame number in the low one.
    EXPECT_EQ(hex(Bytes{0x00, 0xAC, 0x02, (uint8_t)(0x20 | (fn & 0x0F))}), hex(pkts[0].data(), 4));
    EXPECT_EQ(20u, pkts[0].size());
    // Packet 0 has four header bytes and so carries 16 frame bytes; later packets have only their
    // number in front and carry 19.
    Bytes joined(pkts[0].begin() + 4, pkts[0].end());
    for (size_t i = 1; i < pkts.size(); i++) {
        EXPECT_EQ(i, pkts[i][0]);
        EXPECT_EQ(i + 1 < pkts.size() ? 20u : 19u, pkts[i].size()) << i; // 16 + 14 * 19 + 18 = 300
        joined.insert(joined.end(), pkts[i].begin() + 1, pkts[i].end());
    }
    EXPECT_EQ(hex(f), hex(joined));

    qx_blep_rx_buf buf{};
    qx_blep_subpkg rx{};
    // The receiver answers 2 while it still waits and 0 exactly at the last packet.
    for (size_t i = 0; i < pkts.size(); i++)
        EXPECT_EQ(i + 1 < pkts.size() ? 2 : 0,
                  qx_blep_data_unpack(&buf, &rx, pkts[i].data(), (uint8_t)pkts[i].size())) << i;
    EXPECT_EQ(hex(f), hex(buf.data, buf.len));
    EXPECT_EQ(QX_BLEP_TX_VERSION, rx.version);
}

TEST(BlepCodec, EncoderEdges)
{
    // 17 frame bytes fill packet 0 exactly (3 header bytes): one packet, result 0 at once.
    Bytes f = pattern(17);
    qx_blep_subpkg st{};
    EXPECT_EQ(0, qx_blep_subpkg_encode(&st, 2, f.data(), 17, 20));
    EXPECT_EQ(20, st.pkt_len);
    EXPECT_EQ(3, st.progress);
    EXPECT_EQ(1, qx_blep_subpkg_encode(nullptr, 2, f.data(), 17, 20));
    // A total length that needs a fifth counter byte gives 2, unlike the plain argument errors,
    // which give 1.
    qx_blep_subpkg big{};
    EXPECT_EQ(2, qx_blep_subpkg_encode(&big, 2, f.data(), 0x10000000, 20)); // checked before any read
    // 244 bytes per packet at most, whatever the caller asks.
    Bytes l = pattern(1000);
    auto pkts = split(l, 517);
    for (auto &p : pkts)
        EXPECT_LE(p.size(), 244u);
    EXPECT_EQ(244u, pkts[0].size());
    // A packet size that leaves no room for frame bytes is refused, not wrapped.
    qx_blep_subpkg tiny{};
    EXPECT_EQ(1, qx_blep_subpkg_encode(&tiny, 2, l.data(), 1000, 3));
}

// Runs the receiver through damaged streams. Each block starts with its own zeroed buffer and
// state, so that one fault cannot hide another.
TEST(BlepCodec, DecoderFaults)
{
    Bytes f = pattern(100, 9);
    auto pkts = split(f, 20); // 17 + 19 * 5 > 100: 6 packets
    ASSERT_EQ(6u, pkts.size());
    auto feed = [](qx_blep_rx_buf &b, qx_blep_subpkg &s, const Bytes &p) {
        return qx_blep_data_unpack(&b, &s, p.data(), (uint8_t)p.size());
    };
    {   // a repeated packet is ignored
        qx_blep_rx_buf b{};
        qx_blep_subpkg s{};
        EXPECT_EQ(2, feed(b, s, pkts[0]));
        EXPECT_EQ(2, feed(b, s, pkts[1]));
        // Kept to show that the repeat adds nothing; appending it twice would lengthen the buffer
        // by 19 bytes.
        uint32_t len = b.len;
        EXPECT_EQ(2, feed(b, s, pkts[1]));
        EXPECT_EQ(len, b.len);
        for (size_t i = 2; i < 6; i++)
            feed(b, s, pkts[i]);
        EXPECT_EQ(hex(f), hex(b.data, b.len));
    }
    {   // a skipped number clears the buffer
        qx_blep_rx_buf b{};
        qx_blep_subpkg s{};
        feed(b, s, pkts[0]);
        // Packet 2 arrives where 1 is due. The bytes already collected are useless without the
        // missing part, so the length goes to 0.
        EXPECT_EQ(1, feed(b, s, pkts[2]));
        EXPECT_EQ(0u, b.len);
    }
    {   // packet 0 in the middle restarts assembly
        // A 40-byte frame takes three packets (17 + 19 + 4). Its packet 0 must throw away the two
        // packets already held from the first frame.
        Bytes g = pattern(40, 77);
        auto other = split(g, 20);
        qx_blep_rx_buf b{};
        qx_blep_subpkg s{};
        feed(b, s, pkts[0]);
        feed(b, s, pkts[1]);
        int r = 0;
        for (auto &p : other)
            r = feed(b, s, p);
        EXPECT_EQ(0, r);
        EXPECT_EQ(hex(g), hex(b.data, b.len));
    }
    {   // stray later packets, short and oversized packets
        struct {
            const char *hex;
            int result;
        } rows[] = {
            {"", 1},                 // nothing
            {"80", 1},               // packet number cut short
            {"00", 1},               // no total length
            {"0005", 1},             // no version byte
            {"00ff", 1},             // total length cut short
            {"8080808001", 1},       // packet number past 4 bytes: range error, buffer cleared
            {"00808080800120", 1},   // total length past 4 bytes
            {"01aabbcc", 1},         // packet 1 before any packet 0
        };
        for (auto &r : rows) {
            Bytes p = unhex(r.hex);
            qx_blep_rx_buf b{};
            // A non-zero length beforehand proves that the fault clears the buffer, rather than
            // the buffer having been empty all along.
            b.len = 5;
            qx_blep_subpkg s{};
            // Copy into an exact-size heap block so that a read past the packet is caught.
            uint8_t *exact = new uint8_t[p.size() + 1];
            std::copy(p.begin(), p.end(), exact);
            EXPECT_EQ(r.result, qx_blep_data_unpack(&b, &s, p.empty() ? exact : exact, (uint8_t)p.size()))
                << r.hex;
            EXPECT_EQ(0u, b.len) << r.hex;
            delete[] exact;
        }
        qx_blep_subpkg s{};
        // One byte above the 244-byte packet limit.
        uint8_t huge[245] = {0};
        EXPECT_EQ(1, qx_blep_subpkg_decode(&s, huge, 245));
        // The bare decoder reports a number past its range as 2; in the table above the same bytes
        // give 1, because the unpack call folds both faults into one result.
        EXPECT_EQ(2, qx_blep_subpkg_decode(&s, unhex("8080808001").data(), 5));
        EXPECT_EQ(1, qx_blep_subpkg_decode(nullptr, huge, 2));
    }
    {   // after a complete frame, a further packet number is out of order, not a second frame
        Bytes g = pattern(10);
        auto one = split(g, 20);
        qx_blep_rx_buf b{};
        qx_blep_subpkg s{};
        EXPECT_EQ(0, feed(b, s, one[0]));
        EXPECT_EQ(1, feed(b, s, unhex("01aa")));
    }
}

// A frame too large for the buffer is never reported as complete, and the state must recover by
// itself when a new frame begins.
TEST(BlepCodec, OverlongFrameKeepsWaitingUntilTheNextPacketZero)
{
    Bytes f = pattern(2000);
    auto pkts = split(f, 244);
    qx_blep_rx_buf b{};
    qx_blep_subpkg s{};
    for (auto &p : pkts)
        EXPECT_EQ(2, qx_blep_data_unpack(&b, &s, p.data(), (uint8_t)p.size()));
    // The stored length stays within the buffer even though 2000 bytes were announced and sent.
    EXPECT_LE(b.len, (uint32_t)QX_BLEP_RX_MAX);
    Bytes g = pattern(30);
    int r = 0;
    // The 30-byte frame fits one packet, and its number 0 resets what the overlong frame left
    // behind.
    for (auto &p : split(g, 244))
        r = qx_blep_data_unpack(&b, &s, p.data(), (uint8_t)p.size());
    EXPECT_EQ(0, r);
    EXPECT_EQ(hex(g), hex(b.data, b.len));
}

// The transport may join several packets in one notification, so the receiver cuts at the agreed
// packet size and carries its state from call to call.
TEST(BlepCodec, NotificationIsCutIntoPacketSizePieces)
{
    // Three 20-byte packets that arrive as one 60-byte notification, and as 20 + 40.
    Bytes f = pattern(55, 5);
    auto pkts = split(f, 20);
    ASSERT_EQ(3u, pkts.size());
    Bytes all;
    for (auto &p : pkts)
        all.insert(all.end(), p.begin(), p.end());
    ASSERT_EQ(60u, all.size()); // 17 + 19 + 19 frame bytes
    qx_blep_rx_buf b{};
    qx_blep_subpkg s{};
    EXPECT_EQ(0, qx_blep_rx_split(&b, &s, all.data(), (uint32_t)all.size(), 20));
    EXPECT_EQ(hex(f), hex(b.data, b.len));
    EXPECT_EQ(-1, qx_blep_rx_split(&b, &s, all.data(), 0, 20));
    qx_blep_rx_buf b2{};
    qx_blep_subpkg s2{};
    // The first 20 bytes are packet 0 alone, so the answer is 2; the same buffer and state then
    // take the other two packets.
    EXPECT_EQ(2, qx_blep_rx_split(&b2, &s2, all.data(), 20, 20));
    EXPECT_EQ(0, qx_blep_rx_split(&b2, &s2, all.data() + 20, 40, 20));
    EXPECT_EQ(hex(f), hex(b2.data, b2.len));
}

TEST(BlepCodec, PacketSizeAfterMtu)
{
    // The usable size is the MTU less 3 bytes, at least 20 and at most 244: 100 gives 97, 517
    // gives 244 and 10 gives 20. Without mesh, version 3 stays at 20 whatever the MTU; with mesh
    // it follows the MTU.
    struct {
        uint32_t mesh;
        uint8_t ver;
        uint16_t mtu;
        uint16_t size;
    } rows[] = {{0, 3, 23, 20},   {0, 3, 517, 20}, {0, 4, 517, 244}, {0, 4, 100, 97}, {1, 3, 100, 97},
                {0, 5, 247, 244}, {0, 4, 23, 20},  {0, 4, 10, 20},   {1, 0, 2, 20}};
    for (auto &r : rows)
        EXPECT_EQ(r.size, qx_blep_pkt_size(r.mesh, r.ver, r.mtu)) << r.mesh << " " << (int)r.ver << " " << r.mtu;
}

// --- encryption ------------------------------------------------------------------------------------

ble_node_sec sample_sec(uint8_t lk16, uint16_t proto)
{
    // Each key gets its own byte pattern, so a mode that mixes in the wrong one derives a
    // different key and the device cannot open the frame.
    ble_node_sec s{};
    for (int i = 0; i < 32; i++)
        s.info_key[i] = (uint8_t)(0x40 + i);
    memcpy(s.uuid, "uuid0123456789ab", 16);
    memcpy(s.login_key, "LoginKey16bytes!", 16);
    memcpy(s.virt_id, "vdevo1234567890abcdefg", 22);
    s.login_key_16 = lk16;
    s.proto_ver = proto;
    for (int i = 0; i < 16; i++) {
        s.conn_iv[i] = (uint8_t)(0xA0 + i);
        s.conn_key[i] = (uint8_t)(0x10 + i);
        s.sec_key[i] = (uint8_t)('a' + i);
        s.secret_key_11[i] = (uint8_t)(0xC0 ^ i);
        s.session_key[i] = (uint8_t)(0x55 + i);
    }
    // Not all zero, because the modes that depend on the device random refuse a zero one.
    const uint8_t r[6] = {1, 2, 3, 4, 5, 6};
    memcpy(s.dev_rand, r, 6);
    memcpy(s.sign4, "sgn4", 4);
    return s;
}

std::string sec_words(const ble_node_sec &s)
{
    // The word order is part of the request understood by the device; the two numbers go in
    // decimal and the rest as hex.
    return hex(s.conn_key, 16) + " " + hex(s.conn_iv, 16) + " " + hex(s.info_key, 32) + " " + hex(s.dev_rand, 6) +
           " " + hex(s.login_key, 16) + " " + std::to_string(s.login_key_16) + " " + std::to_string(s.proto_ver) +
           " " + hex(s.sec_key, 16) + " " + hex(s.secret_key_11, 16);
}

bool in_alphabet(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!isalnum(p[i]))
            return false;
    return true;
}

TEST(BlepCrypt, KeyModesOpenAtTheDevice)
{
    NEED_PEER();
    // Modes 4, 5 and 14 appear with both settings of login_key_16 and mode 2 with two protocol
    // versions, since these fields enter the request beside the mode.
    struct {
        uint8_t mode;
        uint8_t lk16;
        uint16_t proto;
    } rows[] = {{1, 0, 0x0303},  {2, 0, 0x0302}, {2, 0, 0x0303}, {4, 0, 0x0303}, {4, 1, 0x0303},
                {5, 0, 0x0303},  {5, 1, 0x0303}, {11, 0, 0x0303}, {12, 0, 0x0303}, {14, 1, 0x0303},
                {15, 1, 0x0303}, {14, 0, 0x0303}};
    std::vector<std::string> req;
    std::vector<Bytes> plains;
    for (auto &r : rows) {
        ble_node_sec s = sample_sec(r.lk16, r.proto);
        // Length and content vary with the mode, so the padding differs and an answer cannot match
        // the wrong row.
        Bytes data = pattern(20 + r.mode, r.mode);
        uint8_t h[12];
        qx_blep_head_set(h, 100 + r.mode, 0, 0x0001, (uint16_t)data.size());
        uint8_t out[300];
        // Unlike the plain packing calls, this one is given 0 and only returns the length here.
        uint32_t n = 0;
        ASSERT_EQ(0, qx_blep_pack_encrypt(h, data.data(), (uint32_t)data.size(), out, &n, r.mode, &s)) << (int)r.mode;
        EXPECT_EQ(out[0], r.mode);
        // These four modes send the connection's IV in the clear after the mode byte; the others
        // draw 16 fresh letters and digits for every frame.
        bool conn_iv = r.mode == 1 || r.mode == 4 || r.mode == 11 || r.mode == 14;
        if (conn_iv)
            EXPECT_EQ(hex(s.conn_iv, 16), hex(out + 1, 16));
        else
            EXPECT_TRUE(in_alphabet(out + 1, 16));
        req.push_back("open " + std::to_string(r.mode) + " " + sec_words(s) + " " + hex(out, n));
        // The expected plaintext is a complete frame with the same sequence, command and data,
        // since encryption wraps the header and CRC too.
        plains.push_back(frame_of(100 + r.mode, 0x0001, data));
        // The answer comes back under the same derived key.
        qx_blep_rx_buf b{};
        b.len = n;
        memcpy(b.data, out, n);
        qx_blep_head hd{};
        uint8_t back[300];
        uint32_t bl = sizeof(back);
        // Packing leaves the derived key in s.gen_key, and the answer is opened with it. The call
        // therefore has to follow qx_blep_pack_encrypt on the same record.
        ASSERT_EQ(0, qx_blep_unpack_cmd(&hd, &b, back, &bl, s.gen_key));
        EXPECT_EQ(hex(data), hex(back, bl));
    }
    auto ans = peer(req);
    ASSERT_EQ(req.size(), ans.size());
    for (size_t i = 0; i < ans.size(); i++)
        EXPECT_EQ(hex(plains[i]), ans[i]) << "mode " << (int)rows[i].mode;
}

TEST(BlepCrypt, RefusedModes)
{
    ble_node_sec s = sample_sec(1, 0x0303);
    uint8_t h[12], out[300];
    uint32_t n;
    qx_blep_head_set(h, 1, 0, 0, 0);
    for (uint8_t m : {3, 6, 7, 8, 9, 10, 13, 16, 255})
        EXPECT_EQ(-1, qx_blep_gen_key(m, &s)) << (int)m;
    // Mode 0 is neither a success nor a refusal: its result is 1, while the unusable modes give
    // -1.
    EXPECT_EQ(1, qx_blep_gen_key(0, &s));
    ble_node_sec z = sample_sec(1, 0x0303);
    // Modes 2, 5, 12 and 15 need the device random and must fail without it; 1, 4, 11 and 14 still
    // work.
    memset(z.dev_rand, 0, 6);
    for (uint8_t m : {2, 5, 12, 15})
        EXPECT_EQ(-1, qx_blep_pack_encrypt(h, nullptr, 0, out, &n, m, &z)) << (int)m;
    for (uint8_t m : {1, 4, 11, 14})
        EXPECT_EQ(0, qx_blep_pack_encrypt(h, nullptr, 0, out, &n, m, &z)) << (int)m;
}

TEST(BlepCrypt, PackingLimitsAndPad)
{
    ble_node_sec s = sample_sec(1, 0x0303);
    uint8_t h[12], out[300];
    uint32_t n = 0;
    // With 14 bytes of header and CRC, 242 data bytes make 256 bytes of plaintext. Mode byte and
    // IV add 17, giving 273; one more data byte passes the 256-byte limit.
    Bytes d = pattern(243);
    qx_blep_head_set(h, 1, 0, 2, 242);
    ASSERT_EQ(0, qx_blep_pack_encrypt(h, d.data(), 242, out, &n, 4, &s));
    EXPECT_EQ(273u, n); // 256 bytes, no pad block
    qx_blep_head_set(h, 1, 0, 2, 243);
    EXPECT_EQ(-1, qx_blep_pack_encrypt(h, d.data(), 243, out, &n, 4, &s));
    qx_blep_head_set(h, 1, 0, 2, 2);
    // Two data bytes make exactly one 16-byte block, so 1 + 16 + 16 = 33.
    ASSERT_EQ(0, qx_blep_pack_encrypt(h, d.data(), 2, out, &n, 5, &s));
    EXPECT_EQ(33u, n);

    uint8_t p[32] = {0};
    // A length that is already a multiple of 16 gets no extra block, unlike PKCS#7. At 13 the
    // three missing bytes each hold the value 3.
    EXPECT_EQ(16, qx_blep_pad16(p, 16));
    EXPECT_EQ(16, qx_blep_pad16(p, 13));
    EXPECT_EQ(3, p[13]);
    EXPECT_EQ(3, p[15]);

    // Session frames: 2002 data bytes fit a 2048-byte output, 2003 do not.
    Bytes big = pattern(2003);
    Bytes o(2048);
    uint32_t ol = 2048;
    qx_blep_head_set(h, 1, 0, 2, 2002);
    EXPECT_EQ(0, qx_blep_pack_session(h, big.data(), 2002, o.data(), &ol, s.session_key, 1));
    EXPECT_EQ(2033u, ol);
    // The last argument of 1 selects mode 15 for this session frame.
    EXPECT_EQ(15, o[0]);
    ol = 2048;
    qx_blep_head_set(h, 1, 0, 2, 2003);
    EXPECT_EQ(-1, qx_blep_pack_session(h, big.data(), 2003, o.data(), &ol, s.session_key, 0));
}

TEST(BlepCrypt, SessionFramesFromTheDevice)
{
    NEED_PEER();
    ble_node_sec s = sample_sec(1, 0x0303);
    Bytes data = pattern(300, 4);
    Bytes f = frame_of(5, 0x8006, data);
    Bytes bad_len = frame_of(5, 0x8006, pattern(4));
    // Byte 10 is the high half of the length, so 0x0004 turns into 0x0704, which is 1796. The CRC
    // no longer fits either, yet the result expected below is that of the length check.
    bad_len[10] = 0x07; // claims 0x07xx data bytes, beyond 1250
    std::string key = hex(s.session_key, 16);
    // The IV is fixed, so the device's output depends only on key, mode and frame.
    auto ans = peer({"seal " + key + " 30313233343536373839616263646566 5 " + hex(f),
                     "seal " + key + " 30313233343536373839616263646566 15 " + hex(bad_len)});
    ASSERT_EQ(2u, ans.size());
    // Through the link's receive path: 244-byte packets, reassembly, decryption.
    Bytes enc = unhex(ans[0]);
    qx_blep_rx_buf b{};
    qx_blep_subpkg st{};
    int r = 0;
    for (auto &p : split(enc, 244))
        r = qx_blep_rx_split(&b, &st, p.data(), (uint32_t)p.size(), 244);
    ASSERT_EQ(0, r);
    qx_blep_head h{};
    uint8_t out[1250];
    uint32_t n = sizeof(out);
    ASSERT_EQ(0, qx_blep_unpack(&h, &b, out, &n, s.session_key));
    // The two command bytes come in front of the 300 data bytes.
    EXPECT_EQ(302u, n);
    EXPECT_EQ("8006" + hex(data), hex(out, n));
    EXPECT_EQ(5u, h.seq);
    // A wrong key fails the CRC; no key at all is refused.
    uint8_t wrong[16] = {0};
    n = sizeof(out);
    EXPECT_NE(0, qx_blep_unpack(&h, &b, out, &n, wrong));
    n = sizeof(out);
    EXPECT_EQ(-1, qx_blep_unpack(&h, &b, out, &n, nullptr));
    // A header claiming more than 1250 bytes.
    Bytes e2 = unhex(ans[1]);
    // Filled directly instead of through packets, since only decryption and the length check
    // matter here.
    qx_blep_rx_buf b2{};
    b2.len = (uint32_t)e2.size();
    memcpy(b2.data, e2.data(), e2.size());
    n = sizeof(out);
    EXPECT_EQ(-3, qx_blep_unpack(&h, &b2, out, &n, s.session_key));
    n = sizeof(out);
    EXPECT_EQ(-1, qx_blep_unpack_cmd(&h, &b2, out, &n, s.session_key));
    // Mode 0: the plain frame follows the mode byte.
    Bytes pf = frame_of(6, 0x0000, pattern(8));
    qx_blep_rx_buf b3{};
    // The zero mode byte says that no encryption follows, so the call succeeds with a null key; in
    // the session frame above a null key was refused.
    b3.data[0] = 0;
    memcpy(b3.data + 1, pf.data(), pf.size());
    b3.len = (uint32_t)pf.size() + 1;
    n = sizeof(out);
    EXPECT_EQ(0, qx_blep_unpack_cmd(&h, &b3, out, &n, nullptr));
    EXPECT_EQ(8u, n);
    // Too short for mode and IV.
    qx_blep_rx_buf b4{};
    b4.data[0] = 5;
    // A mode byte and an IV take 17 bytes, so 16 cannot hold both.
    b4.len = 16;
    n = sizeof(out);
    EXPECT_EQ(-1, qx_blep_unpack_cmd(&h, &b4, out, &n, s.session_key));
    // One byte above the 1250 that the call accepts. It answers -2 here, separate from the -1 for
    // a short or keyless message.
    b4.len = 1251;
    EXPECT_EQ(-2, qx_blep_unpack(&h, &b4, out, &n, s.session_key));
}

TEST(BlepCrypt, PairingLayouts)
{
    NEED_PEER();
    ble_node_sec s = sample_sec(1, 0x0303);
    uint8_t bk[16];
    for (int i = 0; i < 16; i++)
        bk[i] = (uint8_t)(0xB0 + i);
    const uint8_t *u = (const uint8_t *)s.uuid;
    std::string base = hex(u, 16) + " " + hex(s.login_key, 16) + " " + hex(s.virt_id, 22) + " ";
    std::string sec = hex(s.sec_key, 16) + " " + hex(s.sign4, 4);
    // The beacon key adds 16 bytes to a layout with room for it: 45 becomes 61, and 82 becomes 98.
    // Without one, the same layout is packed with a null pointer.
    struct Row {
        const char *layout;
        bool beacon;
        uint32_t len;
    } rows[] = {{"basic", false, 44}, {"bk", false, 45},     {"bk", true, 61},
                {"sec", false, 80},   {"sec_bk", false, 82}, {"sec_bk", true, 98}};
    std::vector<std::string> req;
    std::vector<std::string> ours;
    for (auto &r : rows) {
        // Sized for the longest layout, the 98 bytes with secKey and beacon key.
        uint8_t buf[98];
        uint32_t n = 0;
        const uint8_t *b = r.beacon ? bk : nullptr;
        std::string l = r.layout;
        if (l == "basic")
            qx_blep_pair_pack(buf, &n, u, s.login_key, s.virt_id);
        else if (l == "bk")
            qx_blep_pair_pack_bk(buf, &n, u, s.login_key, s.virt_id, b);
        else if (l == "sec")
            qx_blep_pair_pack_sec(buf, &n, u, s.login_key, s.virt_id, s.sec_key, s.sign4);
        else
            qx_blep_pair_pack_sec_bk(buf, &n, u, s.login_key, s.virt_id, b, s.sec_key, s.sign4);
        EXPECT_EQ(r.len, n) << l;
        ours.push_back(hex(buf, n));
        bool has_sec = l == "sec" || l == "sec_bk";
        // Absent fields are sent as a dash, so the request keeps the same number of words for each
        // layout.
        req.push_back("pair " + l + " " + base + (r.beacon ? hex(bk, 16) : "-") + " " +
                      (has_sec ? sec : std::string("- -")));
    }
    auto ans = peer(req);
    ASSERT_EQ(req.size(), ans.size());
    for (size_t i = 0; i < ans.size(); i++)
        EXPECT_EQ(ans[i], ours[i]) << rows[i].layout << " " << rows[i].len;
}

TEST(BlepCrypt, RandomIvsAreDistinctAndInTheAlphabet)
{
    std::set<std::string> seen;
    // A repeat among 1000 strings of 16 characters would point to a poor or reseeded generator
    // rather than to chance.
    for (int i = 0; i < 1000; i++) {
        uint8_t iv[16];
        qx_blep_rand_str(iv, 16);
        ASSERT_TRUE(in_alphabet(iv, 16));
        seen.insert(std::string((char *)iv, 16));
    }
    EXPECT_EQ(1000u, seen.size());
}

TEST(BlepCrypt, AdvertisingHelpers)
{
    uint8_t key[16] = {0};
    uint8_t in[16];
    for (int i = 0; i < 16; i++)
        in[i] = (uint8_t)i;
    uint8_t out[300];
    // The input is first turned into hex text: 16 bytes become 32 characters and a zero, 33 in
    // all, padded to 48. The first output byte holds that length and the ciphertext follows.
    ASSERT_EQ(1, qx_blep_hex_ecb_enc(key, in, 16, out));
    EXPECT_EQ(48, out[0]); // 32 hex characters and the zero, padded
    uint8_t many[128] = {0};
    EXPECT_EQ(-1, qx_blep_hex_ecb_enc(key, many, 128, out));
    EXPECT_EQ(-1, qx_blep_hex_ecb_enc(key, many, 127, out)); // 255 text bytes pad to 256
    // The largest input used here that succeeds: 2 * 119 + 1 = 239 pads to 240, which still fits
    // the one-byte length. At 127 the padded 256 would not.
    ASSERT_EQ(1, qx_blep_hex_ecb_enc(key, many, 119, out));
    EXPECT_EQ(240, out[0]);
    char text[33];
    qx_blep_hex_lower(in, 16, text);
    EXPECT_STREQ("000102030405060708090a0b0c0d0e0f", text);
    uint8_t c[16], p[16];
    // The third argument is a byte count and has to be a multiple of 16; the 15 below is refused.
    EXPECT_EQ(1, qx_blep_aes_cbc_enc(in, in, 16, c));
    EXPECT_EQ(1, qx_blep_aes_cbc_dec(in, c, 16, p));
    EXPECT_EQ(hex(in, 16), hex(p, 16));
    EXPECT_EQ(-1, qx_blep_aes_cbc_enc(in, in, 15, c));
}

// The hex-text CBC decryption and the random's CBC-MAC, against the device's AES.
TEST(BlepCrypt, HexCbcDecryptionAndRandomMac)
{
    NEED_PEER();
    Bytes key = pattern(16, 3), block = pattern(32, 5);
    std::vector<std::string> req;
    std::vector<Bytes> got;
    // The lengths cover one block (3 and 15 text bytes), three blocks (33) and the upper end (239,
    // padded to 240).
    for (size_t n : {1, 7, 16, 119}) {
        Bytes in = pattern(n, (uint8_t)n);
        uint8_t out[300];
        ASSERT_EQ(1, qx_blep_hex_cbc_dec(key.data(), in.data(), (uint32_t)n, out)) << n;
        EXPECT_EQ((2 * n + 1 + 15) / 16 * 16, out[0]) << n;
        // The first byte is the length, so the result proper starts at out + 1.
        got.emplace_back(out + 1, out + 1 + out[0]);
        req.push_back("hexcbc " + hex(key) + " " + hex(in));
    }
    uint8_t rnd[16], mac[16];
    ASSERT_EQ(0, qx_blep_rand_mac(block.data(), rnd, mac));
    for (uint8_t c : rnd)
        EXPECT_TRUE(isalnum(c)) << (int)c;
    // The random comes from the call itself, so the device is given it and repeats the CBC-MAC
    // over the same input.
    req.push_back("cbcmac " + hex(block) + " " + hex(rnd, 16));
    auto ans = peer(req);
    ASSERT_EQ(req.size(), ans.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(ans[i], hex(got[i])) << i;
    // The MAC request was queued last, after the four hex cases, so its answer is the final one.
    EXPECT_EQ(ans.back(), hex(mac, 16));
    uint8_t rnd2[16], mac2[16];
    ASSERT_EQ(0, qx_blep_rand_mac(block.data(), rnd2, mac2));
    EXPECT_NE(hex(rnd, 16), hex(rnd2, 16)); // a new random each time
    uint8_t many[128] = {0}, out[300];
    EXPECT_EQ(-1, qx_blep_hex_cbc_dec(key.data(), many, 128, out));
    EXPECT_EQ(-1, qx_blep_hex_cbc_dec(key.data(), many, 127, out));
    EXPECT_EQ(-1, qx_blep_rand_mac(nullptr, rnd, mac));
}

} // namespace
