// Gateway MQTT frame codec: the four cloud versions with another gateway's key, checked against
// frames of an independent implementation, and the "2.0" JSON form.
#include <cjson/cJSON.h>
#include <mbedtls/cipher.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "gw_mq_frame.h"
#include "envelope_test_util.h"

using namespace envelope_test;

namespace {

// The receiving gateway's key; the gateway's own local key is another one.
constexpr const char *PEER_KEY = LOCAL_KEY;

// Made with Python's cryptography, zlib and hashlib at t = 1700000000:
// "2.2", seq 9, D {"devId":"abc","dps":{"1":true}}, extra "x":1.
const char *PY_V22 = "322e32d48fc417000000090000000032a00750fd9d177e8036b64beee4a3d280d8ec1cdb6e2ac831883039ed6f4dc3"
                     "367c6e46b71f7156570e518195278bc709eaa6d8a0b675ae0a645dae7488c7be8a058e192e0ed3c06460365b3cc2b590";
// "2.1", seq 9, D {"dps":{"1":true}}.
const char *PY_V21 = "2.1a74ae1c3ac2b9460MqAHUP2dF36ANrZL7uSj0oDY7BzbbirIMYgwOe1vTcO765rrWnZ/KwtkZAE6i/lAEjHZfEFXH3m8Om1"
                     "EbZmmCA==";
// "2.0", protocol 403, gwId "gw123", D {"sceneId":"s1"}; the signature holds "protocol=4".
const char *PY_V20 = "{\"data\":\"FAAA83FF3FFA6C209FD62ACEC11615EC377222E061A924C591CD9C27EA163ED4\",\"gwId\":\"gw123\","
                     "\"protocol\":403,\"pv\":\"2.0\",\"sign\":\"c5938207ab06ac0e62ac66042c70ca59\",\"t\":1700000000}";

struct packed {
    uint8_t *p = nullptr;
    int32_t len = 0;
    ~packed() { pal_free(p); }
    std::string text() const { return std::string((const char *)p, len); }
};

class GwMqFrame : public Envelope {
protected:
    void SetUp() override {
        Envelope::SetUp();
        fx::GatewayIdentity own;
        own.local_key = "ownkeyownkeyownk";
        fx::set_gateway_identity(own);
    }
};

int unpack(const char *ver, const std::vector<uint8_t> &f, std::string *text = nullptr, const char *key = PEER_KEY) {
    char *out = reinterpret_cast<char *>(0x1);
    int ret = gw_mq_frame_unpack(DP_CMD_MQ, ver, f.data(), (int32_t)f.size(), key, &out);
    if (ret == 0) {
        if (text) *text = out;
        pal_free(out);
    } else {
        EXPECT_EQ(nullptr, out);
    }
    return ret;
}

TEST_F(GwMqFrame, V23WithExtraMembers) {
    packed f;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.3", "{\"dps\":{\"1\":true}}", "\"x\":1", 5, 33, nullptr, PEER_KEY, &f.p,
                                  &f.len));
    EXPECT_EQ("322e33" "00000021" "00000001" "00", to_hex(f.p, 12));
    std::vector<uint8_t> b(f.p, f.p + f.len);
    std::string a, c;
    mqc_set_time_check(1);
    ASSERT_EQ(0, unpack("2.3", b, &a));
    EXPECT_EQ("{\"protocol\":5,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}},\"x\":1}", a);
    // No replay check here: the same frame reads twice, and the ring did not see it.
    ASSERT_EQ(0, unpack("2.3", b, &c));
    EXPECT_EQ(a, c);
    EXPECT_EQ(0, mqc_seq_check(1, 33));
    // Not readable with the gateway's own key.
    char *out = nullptr;
    EXPECT_EQ(MBEDTLS_ERR_CIPHER_AUTH_FAILED, parse_data_with_cmd(DP_CMD_MQ, f.p, f.len, &out));
    // An empty extra text adds nothing.
    packed g;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.3", "{}", "", 5, 1, nullptr, PEER_KEY, &g.p, &g.len));
    ASSERT_EQ(0, unpack("2.3", std::vector<uint8_t>(g.p, g.p + g.len), &a));
    EXPECT_EQ("{\"protocol\":5,\"t\":1700000000,\"data\":{}}", a);
}

TEST_F(GwMqFrame, V22MatchesAnIndependentCodec) {
    packed f;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.2", "{\"devId\":\"abc\",\"dps\":{\"1\":true}}", "\"x\":1", 5, 9, nullptr,
                                  PEER_KEY, &f.p, &f.len));
    EXPECT_EQ(PY_V22, to_hex(f.p, f.len));
    EXPECT_EQ("00000000", to_hex(f.p + 11, 4)); // source 0
    uint32_t crc = (uint32_t)crc32(0L, f.p + 7, f.len - 7);
    EXPECT_EQ(crc, (uint32_t)f.p[3] << 24 | f.p[4] << 16 | f.p[5] << 8 | f.p[6]);
    std::string text;
    ASSERT_EQ(0, unpack("2.2", from_hex(PY_V22), &text));
    EXPECT_EQ("{\"protocol\":5,\"t\":1700000000,\"data\":{\"devId\":\"abc\",\"dps\":{\"1\":true}},\"x\":1}", text);
    std::vector<uint8_t> bad = from_hex(PY_V22);
    bad[20] ^= 4;
    EXPECT_EQ(-768, unpack("2.2", bad));
}

TEST_F(GwMqFrame, V21MatchesAnIndependentCodec) {
    packed f;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.1", "{\"dps\":{\"1\":true}}", nullptr, 5, 9, nullptr, PEER_KEY, &f.p,
                                  &f.len));
    EXPECT_EQ(PY_V21, f.text());
    packed e;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.1", "{}", "\"x\":1", 5, 9, nullptr, PEER_KEY, &e.p, &e.len));
    std::string text;
    ASSERT_EQ(0, unpack("2.1", std::vector<uint8_t>(e.p, e.p + e.len), &text));
    const std::string body = "{\"protocol\":5,\"t\":1700000000,\"data\":{},\"s\":9,\"x\":1}";
    EXPECT_EQ(body, text.substr(0, body.size()));
    EXPECT_EQ(-1, unpack("2.1", std::vector<uint8_t>(e.p, e.p + e.len), nullptr, "ownkeyownkeyownk"));
}

TEST_F(GwMqFrame, V20MatchesAnIndependentCodec) {
    packed f;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.0", "{\"sceneId\":\"s1\"}", nullptr, 403, 1, "gw123", PEER_KEY, &f.p,
                                  &f.len));
    EXPECT_EQ(PY_V20, f.text());
    std::string text;
    ASSERT_EQ(0, unpack("2.0", bytes_of(PY_V20), &text));
    EXPECT_EQ("{\"data\":{\"sceneId\":\"s1\"},\"gwId\":\"gw123\",\"protocol\":403,"
              "\"sign\":\"c5938207ab06ac0e62ac66042c70ca59\",\"t\":1700000000}",
              text);
}

TEST_F(GwMqFrame, V20SignatureUsesTheFirstDigitOfTheProtocol) {
    // 206 and 2 sign the same protocol text "2": a frame re-labelled from 206 to 2 still verifies.
    packed f;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.0", "{\"gid\":1,\"sid\":2}", nullptr, 206, 1, "gw1", PEER_KEY, &f.p,
                                  &f.len));
    std::string t = f.text();
    size_t at = t.find("\"protocol\":206");
    ASSERT_NE(std::string::npos, at);
    t.replace(at, 14, "\"protocol\":2");
    std::string text;
    ASSERT_EQ(0, unpack("2.0", bytes_of(t), &text));
    EXPECT_NE(std::string::npos, text.find("\"protocol\":2,"));
    t.replace(at, 12, "\"protocol\":5");
    EXPECT_EQ(-1, unpack("2.0", bytes_of(t)));
}

TEST_F(GwMqFrame, V20Refusals) {
    const std::string good = PY_V20;
    auto changed = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        size_t at = t.find(from);
        EXPECT_NE(std::string::npos, at) << from;
        t.replace(at, from.size(), to);
        return t;
    };
    const struct {
        const char *what;
        std::string text;
        int code;
    } cases[] = {
        {"sign one character", changed("c5938207", "d5938207"), -1},
        {"sign missing", changed(",\"sign\":\"c5938207ab06ac0e62ac66042c70ca59\"", ""), -1},
        {"gwId", changed("gw123", "gw124"), -1},
        {"gwId missing", changed("\"gwId\":\"gw123\",", ""), -1},
        {"t", changed("1700000000", "1700000001"), -1},
        {"t of another type", changed("1700000000", "\"1700000000\""), -1},
        {"data", changed("FAAA83FF", "FAAA83FE"), -1},
        {"data lower case still signs differently", changed("FAAA83FF", "faaa83ff"), -1},
        {"data not whole blocks", changed("FAAA83FF", "FAAA83"), -2},
        {"data missing", changed("\"data\":\"FAAA83FF3FFA6C209FD62ACEC11615EC377222E061A924C591CD9C27EA163ED4\",", ""),
         -6},
        {"data not a text", changed("\"FAAA83FF3FFA6C209FD62ACEC11615EC377222E061A924C591CD9C27EA163ED4\"", "12"), -6},
        {"not JSON", "{\"data\":", -6},
        {"JSON but not an object", "[1]", -6},
    };
    for (const auto &c : cases) EXPECT_EQ(c.code, unpack("2.0", bytes_of(c.text))) << c.what;
    char *out = nullptr;
    EXPECT_EQ(-6, gw_mq_frame_unpack(DP_CMD_MQ, "2.0", (const uint8_t *)"{}", 0, PEER_KEY, &out));
    EXPECT_EQ(-1, unpack("2.0", bytes_of(good), nullptr, "fedcba9876543210"));
}

TEST_F(GwMqFrame, V20PlaintextWithoutBrace) {
    packed f;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.0", "no brace", nullptr, 5, 1, "gw1", PEER_KEY, &f.p, &f.len));
    EXPECT_EQ(-1, unpack("2.0", std::vector<uint8_t>(f.p, f.p + f.len)));
    // Text after the last brace is cut.
    packed g;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.0", "[{\"a\":1}] x", nullptr, 5, 1, "gw1", PEER_KEY, &g.p, &g.len));
    std::string text;
    ASSERT_EQ(0, unpack("2.0", std::vector<uint8_t>(g.p, g.p + g.len), &text));
    EXPECT_EQ(0u, text.find("{\"data\":[{\"a\":1},\"gwId\":\"gw1\""));
}

TEST_F(GwMqFrame, V20LongIdAndKeyAreCut) {
    const std::string id(40, 'g');
    packed f;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.0", "{}", nullptr, 5, 1, id.c_str(), "0123456789abcdefEXTRA", &f.p,
                                  &f.len));
    std::string t = f.text();
    EXPECT_NE(std::string::npos, t.find("\"gwId\":\"" + std::string(25, 'g') + "\""));
    EXPECT_EQ(0, unpack("2.0", bytes_of(t), nullptr, PEER_KEY));
    // A gateway id with JSON quoting characters stays one text member.
    packed q;
    ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, "2.0", "{}", nullptr, 5, 1, "a\"b\\c", PEER_KEY, &q.p, &q.len));
    cJSON *root = cJSON_ParseWithLength((const char *)q.p, q.len);
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ("a\"b\\c", cJSON_GetObjectItem(root, "gwId")->valuestring);
    cJSON_Delete(root);
    std::string text;
    ASSERT_EQ(0, unpack("2.0", std::vector<uint8_t>(q.p, q.p + q.len), &text));
    root = cJSON_Parse(text.c_str());
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ("a\"b\\c", cJSON_GetObjectItem(root, "gwId")->valuestring);
    cJSON_Delete(root);
}

TEST_F(GwMqFrame, Refusals) {
    packed f;
    const struct {
        const char *what;
        uint8_t target;
        const char *ver;
        const char *data;
        const char *gw_id;
        const char *key;
        int code;
    } cases[] = {
        {"LAN version", DP_CMD_MQ, "3.5", "{}", "g", PEER_KEY, -1},
        {"unknown version", DP_CMD_MQ, "2.4", "{}", "g", PEER_KEY, -1},
        {"LAN target", DP_CMD_LAN, "2.3", "{}", "g", PEER_KEY, -1},
        {"other target", 2, "2.3", "{}", "g", PEER_KEY, -1},
        {"no data", DP_CMD_MQ, "2.3", nullptr, "g", PEER_KEY, -2},
        {"no key", DP_CMD_MQ, "2.3", "{}", "g", nullptr, -2},
        {"no version", DP_CMD_MQ, nullptr, "{}", "g", PEER_KEY, -2},
        {"2.0 without gateway id", DP_CMD_MQ, "2.0", "{}", nullptr, PEER_KEY, -2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.code, gw_mq_frame_pack(c.target, c.ver, c.data, nullptr, 5, 1, c.gw_id, c.key, &f.p, &f.len))
            << c.what;
        EXPECT_EQ(nullptr, f.p) << c.what;
    }
    EXPECT_EQ(-2, gw_mq_frame_pack(DP_CMD_MQ, "2.3", "{}", nullptr, 5, 1, nullptr, PEER_KEY, nullptr, &f.len));
    std::vector<uint8_t> v = from_hex(PY_V22);
    char *out = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(-1, gw_mq_frame_unpack(DP_CMD_LAN, "2.2", v.data(), (int32_t)v.size(), PEER_KEY, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(-1, gw_mq_frame_unpack(DP_CMD_MQ, "3.5", v.data(), (int32_t)v.size(), PEER_KEY, &out));
    EXPECT_EQ(-2, gw_mq_frame_unpack(DP_CMD_MQ, "2.2", nullptr, 10, PEER_KEY, &out));
    EXPECT_EQ(-2, gw_mq_frame_unpack(DP_CMD_MQ, "2.2", v.data(), (int32_t)v.size(), nullptr, &out));
    // Frames too short for their header.
    for (const char *ver : {"2.1", "2.2", "2.3"}) {
        for (int32_t n : {0, 2, 3, 11, 14, 18}) {
            std::vector<uint8_t> s(v.begin(), v.begin() + n);
            EXPECT_NE(0, unpack(ver, s)) << ver << " " << n;
        }
    }
}

TEST_F(GwMqFrame, HexConversion) {
    const struct {
        const char *hex;
        std::vector<uint8_t> bin;
    } cases[] = {
        {"", {}}, {"00", {0x00}}, {"0aFf", {0x0A, 0xFF}}, {"abc", {0xAB, 0xC0}}, {"DEADbeef", {0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const auto &c : cases) {
        uint8_t *bin = nullptr;
        uint32_t len = 99;
        ASSERT_EQ(0, gw_mq_frame_hex_to_bin(c.hex, &bin, &len)) << c.hex;
        EXPECT_EQ(c.bin, std::vector<uint8_t>(bin, bin + len)) << c.hex;
        pal_free(bin);
    }
    const uint8_t b[] = {0x00, 0x7F, 0xA5, 0xFF};
    char *hex = gw_mq_frame_bin_to_hex(b, sizeof b);
    EXPECT_STREQ("007FA5FF", hex);
    pal_free(hex);
    hex = gw_mq_frame_bin_to_hex(b, 0);
    EXPECT_STREQ("", hex);
    pal_free(hex);
    uint8_t *bin = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(-2, gw_mq_frame_hex_to_bin(nullptr, &bin, &len));
}

TEST_F(GwMqFrame, NoKeyOrBodyInTheLog) {
    const char *secret = "{\"token\":\"SECRET-TOKEN-0042\"}";
    for (const char *ver : {"2.0", "2.1", "2.2", "2.3"}) {
        packed f;
        ASSERT_EQ(0, gw_mq_frame_pack(DP_CMD_MQ, ver, secret, "\"pw\":\"SECRET-TOKEN-0043\"", 5, 1, "gw1", PEER_KEY,
                                      &f.p, &f.len));
        std::vector<uint8_t> b(f.p, f.p + f.len);
        ASSERT_EQ(0, unpack(ver, b));
        unpack(ver, b, nullptr, "fedcba9876543210");
    }
    std::string t = PY_V20;
    t.replace(t.find("c5938207"), 8, "00000000");
    unpack("2.0", bytes_of(t)); // the right signature is not logged
    for (const std::string &l : log_snapshot()) {
        EXPECT_EQ(std::string::npos, l.find("SECRET-TOKEN")) << l;
        EXPECT_EQ(std::string::npos, l.find(PEER_KEY)) << l;
        EXPECT_EQ(std::string::npos, l.find("c5938207")) << l;
    }
}

} // namespace
