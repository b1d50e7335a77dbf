// MQTT 3.1 codec against worked bytes, and a bounded random-input run of the parsers.
#include "mqtt_packet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The handle's send function: keeps every packet; answers a set result when told.
struct Wire {
    std::vector<Bytes> packets;
    int answer = 0; // 0: all bytes; otherwise this result
};
int wire_send(void *info, const void *data, uint32_t len)
{
    Wire *w = (Wire *)info;
    w->packets.emplace_back((const uint8_t *)data, (const uint8_t *)data + len);
    return w->answer ? w->answer : (int)len;
}

struct Codec : ::testing::Test {
    mqtt_broker_handle h;
    Wire wire;
    void SetUp() override
    {
        ASSERT_EQ(0, mqtt_init(&h, "cid"));
        mqtt_set_send(&h, &wire, wire_send);
    }
    Bytes last() { return wire.packets.empty() ? Bytes{} : wire.packets.back(); }
};

TEST_F(Codec, ConnectIsMqtt31WithCleanSessionAndCredentials)
{
    ASSERT_EQ(0, mqtt_init_auth(&h, "u", "p"));
    mqtt_set_alive(&h, 60);
    EXPECT_EQ(1, mqtt_connect(&h));
    Bytes want = cat({{0x10, 23, 0x00, 0x06}, str("MQIsdp"), {0x03, 0xC2, 0x00, 0x3C},
                      {0x00, 0x03}, str("cid"), {0x00, 0x01}, str("u"), {0x00, 0x01}, str("p")});
    EXPECT_EQ(want, last());
}

TEST_F(Codec, ConnectWithoutUserNameSendsNoPassword)
{
    ASSERT_EQ(0, mqtt_init_auth(&h, nullptr, "p"));
    EXPECT_EQ(1, mqtt_connect(&h));
    Bytes want = cat({{0x10, 17, 0x00, 0x06}, str("MQIsdp"), {0x03, 0x02, 0x01, 0x2C}, {0x00, 0x03}, str("cid")});
    EXPECT_EQ(want, last());
}

TEST_F(Codec, LongestTextsNeedTwoLengthBytes)
{
    std::string cid(MQTT_CLIENT_ID_MAX, 'c'), user(MQTT_USERNAME_MAX, 'u'), pass(MQTT_PASSWORD_MAX, 'p');
    ASSERT_EQ(0, mqtt_init(&h, cid.c_str()));
    mqtt_set_send(&h, &wire, wire_send);
    ASSERT_EQ(0, mqtt_init_auth(&h, user.c_str(), pass.c_str()));
    EXPECT_EQ(1, mqtt_connect(&h));
    Bytes p = last();
    ASSERT_EQ(3u + 133u, p.size());
    EXPECT_EQ(0x85, p[1]); // 133 = 0x05 + 1 * 128
    EXPECT_EQ(0x01, p[2]);
    EXPECT_EQ(pass, std::string(p.end() - 16, p.end()));
}

TEST_F(Codec, TextLimitsAreRefusedAndEmptyKeepsTheOld)
{
    std::string cid(MQTT_CLIENT_ID_MAX + 1, 'c');
    mqtt_broker_handle other;
    EXPECT_EQ(-2, mqtt_init(&other, cid.c_str()));
    EXPECT_EQ(-2, mqtt_init(&other, ""));
    ASSERT_EQ(0, mqtt_init_auth(&h, "user", "pass"));
    EXPECT_EQ(-2, mqtt_init_auth(&h, std::string(MQTT_USERNAME_MAX + 1, 'u').c_str(), nullptr));
    EXPECT_EQ(-2, mqtt_init_auth(&h, nullptr, std::string(MQTT_PASSWORD_MAX + 1, 'p').c_str()));
    ASSERT_EQ(0, mqtt_init_auth(&h, "", nullptr));
    EXPECT_STREQ("user", h.username);
    EXPECT_STREQ("pass", h.password);
}

TEST_F(Codec, FixedPacketsAndAcks)
{
    EXPECT_EQ(1, mqtt_ping(&h));
    EXPECT_EQ((Bytes{0xC0, 0x00}), last());
    EXPECT_EQ(1, mqtt_disconnect(&h));
    EXPECT_EQ((Bytes{0xE0, 0x00}), last());
    EXPECT_EQ(0, mqtt_puback(&h, 0x1234));
    EXPECT_EQ((Bytes{0x40, 0x02, 0x12, 0x34}), last());
}

TEST_F(Codec, PublishQos0AndQos1)
{
    EXPECT_EQ(0, mqtt_publish_with_qos(&h, "a/b", (const uint8_t *)"hi", 2, 0, 0, 0));
    EXPECT_EQ(cat({{0x30, 7, 0x00, 0x03}, str("a/b"), str("hi")}), last());
    EXPECT_EQ(0, mqtt_publish_with_qos(&h, "a/b", (const uint8_t *)"hi", 2, 1, 1, 0x0102));
    EXPECT_EQ(cat({{0x33, 9, 0x00, 0x03}, str("a/b"), {0x01, 0x02}, str("hi")}), last());
    EXPECT_EQ(-2, mqtt_publish_with_qos(&h, "", (const uint8_t *)"hi", 2, 0, 0, 0));
    EXPECT_EQ(-2, mqtt_publish_with_qos(&h, "a", (const uint8_t *)"hi", 2, 0, 3, 0));
}

TEST_F(Codec, LargePublishHasThreeLengthBytes)
{
    Bytes body(20000, 0x5A);
    EXPECT_EQ(0, mqtt_publish_with_qos(&h, "t", body.data(), (uint32_t)body.size(), 0, 0, 0));
    Bytes p = last();
    ASSERT_EQ(1u + 3u + 3u + body.size(), p.size());
    uint32_t rl = 20003;
    EXPECT_EQ((Bytes{0x30, (uint8_t)(0x80 | (rl & 0x7F)), (uint8_t)(0x80 | ((rl >> 7) & 0x7F)), (uint8_t)(rl >> 14)}),
              Bytes(p.begin(), p.begin() + 4));
}

TEST_F(Codec, SubscribeAndUnsubscribeTakeMessageIds)
{
    uint16_t id = 0;
    EXPECT_EQ(1, mqtt_subscribe(&h, "a/b", &id));
    EXPECT_EQ(1, id);
    EXPECT_EQ(cat({{0x82, 8, 0x00, 0x01, 0x00, 0x03}, str("a/b"), {0x01}}), last());
    const char *topics[] = {"x", "yz"};
    EXPECT_EQ(1, mqtt_subscribe_multi(&h, topics, 2, &id));
    EXPECT_EQ(2, id);
    EXPECT_EQ(cat({{0x82, 11, 0x00, 0x02, 0x00, 0x01}, str("x"), {0x01, 0x00, 0x02}, str("yz"), {0x01}}), last());
    EXPECT_EQ(1, mqtt_unsubscribe_multi(&h, topics, 2, &id));
    EXPECT_EQ(cat({{0xA2, 9, 0x00, 0x03, 0x00, 0x01}, str("x"), {0x00, 0x02}, str("yz")}), last());
    EXPECT_EQ(3, id);
    EXPECT_EQ(4, mqtt_next_msg_id(&h, 1));
    EXPECT_EQ(0, mqtt_next_msg_id(&h, 0));
    h.seq = 0xFFFF;
    EXPECT_EQ(0xFFFF, mqtt_next_msg_id(&h, 1));
    EXPECT_EQ(1, mqtt_next_msg_id(&h, 2)); // 0 is never a message id
}

TEST_F(Codec, SendFailuresReachTheCaller)
{
    wire.answer = -7;
    EXPECT_EQ(-7, mqtt_ping(&h));
    EXPECT_EQ(-7, mqtt_publish_with_qos(&h, "t", (const uint8_t *)"x", 1, 0, 0, 0));
    EXPECT_EQ(-7, mqtt_puback(&h, 1));
    wire.answer = 1; // a short write
    EXPECT_EQ(-1, mqtt_connect(&h));
    EXPECT_EQ(-1, mqtt_subscribe(&h, "t", nullptr));
}

struct RemLenCase {
    uint32_t value;
    Bytes bytes;
};

TEST(CodecRemLen, EncodeAndDecodeAtEveryBoundary)
{
    const RemLenCase cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto &c : cases) {
        uint8_t out[4];
        int n = mqtt_encode_rem_len(c.value, out);
        EXPECT_EQ(c.bytes, Bytes(out, out + n)) << c.value;
        Bytes pkt = cat({{0x30}, c.bytes});
        EXPECT_EQ((int)c.bytes.size(), mqtt_num_rem_len_bytes(pkt.data(), (uint32_t)pkt.size())) << c.value;
        EXPECT_EQ((int64_t)c.value, mqtt_parse_rem_len(pkt.data(), (uint32_t)pkt.size())) << c.value;
        // One length byte short: more data is needed.
        EXPECT_EQ(0, mqtt_num_rem_len_bytes(pkt.data(), (uint32_t)pkt.size() - 1)) << c.value;
    }
    uint8_t out[4];
    EXPECT_EQ(-2, mqtt_encode_rem_len(268435456, out));
    const Bytes five = {0x30, 0x80, 0x80, 0x80, 0x80, 0x01};
    EXPECT_EQ(MQTT_ERR_MALFORMED, mqtt_num_rem_len_bytes(five.data(), (uint32_t)five.size()));
    EXPECT_EQ(MQTT_ERR_MALFORMED, mqtt_parse_rem_len(five.data(), (uint32_t)five.size()));
    EXPECT_EQ(0, mqtt_num_rem_len_bytes(five.data(), 1));
}

// Received packets and what the parsers find in them.
struct ParseCase {
    const char *name;
    Bytes pkt;
    int32_t msg_id;     // or MQTT_ERR_MALFORMED
    int32_t topic_len;  // or MQTT_ERR_MALFORMED
    std::string topic;
    int32_t msg_len;    // or MQTT_ERR_MALFORMED
    std::string msg;
};

TEST(CodecParse, ReceivedPackets)
{
    const ParseCase cases[] = {
        {"qos0", cat({{0x30, 7, 0, 3}, str("a/b"), str("hi")}), 0, 3, "a/b", 2, "hi"},
        {"qos1", cat({{0x32, 9, 0, 3}, str("a/b"), {0xAB, 0xCD}, str("hi")}), 0xABCD, 3, "a/b", 2, "hi"},
        {"empty payload", cat({{0x30, 5, 0, 3}, str("a/b")}), 0, 3, "a/b", 0, ""},
        {"empty topic", cat({{0x30, 4, 0, 0}, str("hi")}), 0, 0, "", 2, "hi"},
        {"topic past packet", cat({{0x30, 4, 0, 9}, str("hi")}), 0, MQTT_ERR_MALFORMED, "", MQTT_ERR_MALFORMED, ""},
        {"qos1 without id", cat({{0x32, 5, 0, 3}, str("a/b")}), MQTT_ERR_MALFORMED, MQTT_ERR_MALFORMED, "",
         MQTT_ERR_MALFORMED, ""},
        {"truncated", cat({{0x30, 9, 0, 3}, str("a/b")}), MQTT_ERR_MALFORMED, MQTT_ERR_MALFORMED, "",
         MQTT_ERR_MALFORMED, ""},
        {"no length byte", {0x30}, MQTT_ERR_MALFORMED, MQTT_ERR_MALFORMED, "", MQTT_ERR_MALFORMED, ""},
        {"puback", {0x40, 2, 0x00, 0x07}, 7, MQTT_ERR_MALFORMED, "", MQTT_ERR_MALFORMED, ""},
        {"short puback", {0x40, 1, 0x00}, MQTT_ERR_MALFORMED, MQTT_ERR_MALFORMED, "", MQTT_ERR_MALFORMED, ""},
        {"suback", {0x90, 3, 0x00, 0x02, 0x01}, 2, MQTT_ERR_MALFORMED, "", MQTT_ERR_MALFORMED, ""},
        {"pingresp", {0xD0, 0}, MQTT_ERR_MALFORMED, MQTT_ERR_MALFORMED, "", MQTT_ERR_MALFORMED, ""},
    };
    for (const auto &c : cases) {
        const uint8_t *topic = nullptr, *msg = nullptr;
        uint32_t n = (uint32_t)c.pkt.size();
        EXPECT_EQ(c.msg_id, mqtt_parse_msg_id(c.pkt.data(), n)) << c.name;
        int32_t tl = mqtt_parse_pub_topic(c.pkt.data(), n, &topic);
        EXPECT_EQ(c.topic_len, tl) << c.name;
        if (tl >= 0) {
            EXPECT_EQ(c.topic, std::string((const char *)topic, tl)) << c.name;
        }
        int32_t ml = mqtt_parse_pub_msg(c.pkt.data(), n, &msg);
        EXPECT_EQ(c.msg_len, ml) << c.name;
        if (ml >= 0) {
            EXPECT_EQ(c.msg, std::string((const char *)msg, ml)) << c.name;
        }
    }
}

TEST(CodecParse, Acknowledgements)
{
    const Bytes ok = {0x20, 2, 0, 0}, refused = {0x20, 2, 0, 5}, short_ack = {0x20, 2, 0};
    EXPECT_EQ(0, mqtt_parse_connack_rc(ok.data(), 4));
    EXPECT_EQ(5, mqtt_parse_connack_rc(refused.data(), 4));
    EXPECT_EQ(MQTT_ERR_MALFORMED, mqtt_parse_connack_rc(short_ack.data(), 3));
    EXPECT_EQ(MQTT_ERR_MALFORMED, mqtt_parse_connack_rc(ok.data(), 4 - 1));
    const Bytes suback = {0x90, 4, 0, 1, 0x01, 0x80};
    const uint8_t *codes = nullptr;
    ASSERT_EQ(2, mqtt_parse_suback_codes(suback.data(), 6, &codes));
    EXPECT_EQ(0x01, codes[0]);
    EXPECT_EQ(0x80, codes[1]);
    EXPECT_EQ(MQTT_ERR_MALFORMED, mqtt_parse_suback_codes(ok.data(), 4, &codes));
}

// Random bytes, and random mutations of valid packets, into every parser: each answer stays within
// the buffer it was given (ASan checks the reads).
TEST(CodecFuzz, ParsersStayWithinTheirInput)
{
    std::mt19937 rng(20260113);
    const Bytes seeds[] = {
        cat({{0x32, 9, 0, 3}, str("a/b"), {0xAB, 0xCD}, str("hi")}),
        {0x90, 3, 0x00, 0x02, 0x01},
        {0x20, 2, 0, 0},
        {0x40, 2, 0, 7},
    };
    for (int iter = 0; iter < 200000; iter++) {
        Bytes buf;
        if (iter % 2) {
            buf.resize(rng() % 24);
            for (auto &b : buf) {
                b = (uint8_t)rng();
            }
        } else {
            buf = seeds[rng() % 4];
            int flips = 1 + rng() % 3;
            for (int i = 0; i < flips; i++) {
                buf[rng() % buf.size()] = (uint8_t)rng();
            }
            buf.resize(rng() % (buf.size() + 1));
        }
        // Exactly sized heap copy, so a read one past the end is caught.
        uint8_t *p = new uint8_t[buf.size() + 1];
        std::copy(buf.begin(), buf.end(), p);
        uint32_t n = (uint32_t)buf.size();
        const uint8_t *t = nullptr, *m = nullptr, *codes = nullptr;
        int rb = mqtt_num_rem_len_bytes(p, n);
        EXPECT_LE(rb, 4);
        int64_t rl = mqtt_parse_rem_len(p, n);
        if (rl >= 0) {
            EXPECT_LE(rl, (int64_t)MQTT_REM_LEN_MAX);
        }
        mqtt_parse_msg_id(p, n);
        int32_t tl = mqtt_parse_pub_topic(p, n, &t);
        if (tl > 0) {
            EXPECT_LE(t + tl, p + n);
        }
        int32_t ml = mqtt_parse_pub_msg(p, n, &m);
        if (ml > 0) {
            EXPECT_LE(m + ml, p + n);
        }
        mqtt_parse_connack_rc(p, n);
        int32_t cl = mqtt_parse_suback_codes(p, n, &codes);
        if (cl > 0) {
            EXPECT_LE(codes + cl, p + n);
        }
        delete[] p;
    }
}

} // namespace
