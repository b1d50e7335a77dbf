// Frame codec of the log-server protocol: the panel's frames byte for byte, and reassembly of the
// server's frames however the stream is cut.
#include "quarn_log_client.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(LogFrame, HeartbeatBytes)
{
    uint8_t f[16];
    ASSERT_EQ(16, quarn_frame_heart(f, sizeof(f), 1, 4));
    EXPECT_EQ("00000021000000080000000100000004", hex(f, 16));
    EXPECT_EQ(-1, quarn_frame_heart(f, 15, 1, 4));
}

TEST(LogFrame, LoginIs91BytesWithA17CharacterMac)
{
    uint8_t f[200];
    int n = quarn_frame_login(f, sizeof(f), "3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e", "7b1d0c4e6f2a4d8e9a3b5c7e1f0d2a4c",
                              "02:00:00:AA:BB:01");
    ASSERT_EQ(91, n);
    EXPECT_EQ("0000002000000053", hex(f, 8));
    EXPECT_EQ("3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e|7b1d0c4e6f2a4d8e9a3b5c7e1f0d2a4c|02:00:00:AA:BB:01",
              std::string((const char *)f + 8, 83));
    EXPECT_EQ(-1, quarn_frame_login(f, 90, "3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e", "7b1d0c4e6f2a4d8e9a3b5c7e1f0d2a4c",
                                    "02:00:00:AA:BB:01"));
}

TEST(LogFrame, LogDataFrame)
{
    std::vector<uint8_t> f(QUARN_LOG_FRAME_MAX);
    std::vector<uint8_t> data(QUARN_LOG_CHUNK, 'x');
    int n = quarn_frame_log_data(f.data(), f.size(), "02:00:00:AA:BB:01", data.data(), data.size());
    ASSERT_EQ(8 + 18 + 40960, n);
    EXPECT_EQ("00000022", hex(f.data(), 4));
    EXPECT_EQ(18u + 40960u, quarn_frame_get_u32(f.data() + 4));
    EXPECT_EQ("02:00:00:AA:BB:01|x", std::string((const char *)f.data() + 8, 19));

    // Data already in place behind the prefix (as the upload thread reads it) stays intact.
    memcpy(f.data() + 8 + 18, "abc", 3);
    ASSERT_EQ(8 + 18 + 3, quarn_frame_log_data(f.data(), f.size(), "02:00:00:AA:BB:01", f.data() + 26, 3));
    EXPECT_EQ("02:00:00:AA:BB:01|abc", std::string((const char *)f.data() + 8, 21));

    // Empty data, more than one chunk, or too small a buffer are refused.
    EXPECT_EQ(-1, quarn_frame_log_data(f.data(), f.size(), "m", data.data(), 0));
    data.push_back('y');
    EXPECT_EQ(-1, quarn_frame_log_data(f.data(), f.size(), "m", data.data(), data.size()));
    EXPECT_EQ(-1, quarn_frame_log_data(f.data(), 10, "m", data.data(), 5));
}

struct Collected {
    std::vector<std::string> frames;
};

void collect(const uint8_t *frame, size_t len, void *ctx)
{
    static_cast<Collected *>(ctx)->frames.emplace_back((const char *)frame, len);
}

std::string frame(uint32_t cmd, const std::string &body)
{
    std::string f(8, '\0');
    quarn_frame_put_head((uint8_t *)&f[0], cmd, (uint32_t)body.size());
    return f + body;
}

TEST(LogFrame, ReassemblyAcrossEveryCut)
{
    // Three frames: a reply, a 4-byte value and one without a body.
    std::string stream = frame(35, "Register successfully!") + frame(36, std::string("\0\0\0\1", 4)) + frame(38, "");
    for (size_t cut1 = 0; cut1 <= stream.size(); cut1++) {
        for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 7) {
            quarn_frame_rx rx;
            quarn_frame_rx_reset(&rx);
            Collected c;
            const uint8_t *p = (const uint8_t *)stream.data();
            ASSERT_EQ(0, quarn_frame_rx_feed(&rx, p, cut1, collect, &c));
            ASSERT_EQ(0, quarn_frame_rx_feed(&rx, p + cut1, cut2 - cut1, collect, &c));
            ASSERT_EQ(0, quarn_frame_rx_feed(&rx, p + cut2, stream.size() - cut2, collect, &c));
            ASSERT_EQ(3u, c.frames.size()) << cut1 << "/" << cut2;
            EXPECT_EQ(frame(35, "Register successfully!"), c.frames[0]);
            EXPECT_EQ(frame(38, ""), c.frames[2]);
            EXPECT_EQ(0u, rx.used);
        }
    }
}

TEST(LogFrame, ByteByByteAndPartialHeaderWaits)
{
    std::string f = frame(37, std::string("\0\0\0\2", 4));
    quarn_frame_rx rx;
    quarn_frame_rx_reset(&rx);
    Collected c;
    for (size_t i = 0; i < f.size(); i++) {
        ASSERT_EQ(0, quarn_frame_rx_feed(&rx, (const uint8_t *)&f[i], 1, collect, &c));
        EXPECT_EQ(i + 1 == f.size() ? 1u : 0u, c.frames.size()) << i;
    }
    // Five bytes of a header yield nothing and are kept.
    ASSERT_EQ(0, quarn_frame_rx_feed(&rx, (const uint8_t *)f.data(), 5, collect, &c));
    EXPECT_EQ(5u, rx.used);
    EXPECT_EQ(1u, c.frames.size());
}

TEST(LogFrame, DeclaredLengthsBeyondTheLimitAreRefused)
{
    struct Case {
        uint32_t body;
        int result;
    } cases[] = {{QUARN_SERVER_BODY_MAX, 0}, {QUARN_SERVER_BODY_MAX + 1, -1}, {0x7FFFFFFF, -1}, {0xFFFFFFFF, -1}};
    for (const Case &k : cases) {
        uint8_t head[8];
        quarn_frame_put_head(head, 35, k.body);
        quarn_frame_rx rx;
        quarn_frame_rx_reset(&rx);
        Collected c;
        EXPECT_EQ(k.result, quarn_frame_rx_feed(&rx, head, 8, collect, &c)) << k.body;
        EXPECT_TRUE(c.frames.empty());
        if (k.result == 0) {
            std::string body(k.body, 'a');
            EXPECT_EQ(0, quarn_frame_rx_feed(&rx, (const uint8_t *)body.data(), body.size(), collect, &c));
            EXPECT_EQ(1u, c.frames.size());
        } else {
            EXPECT_EQ(0u, rx.used);
        }
    }
}

TEST(LogSettings, DefaultsAndSetters)
{
    quarn_client_settings_reset();
    quarn_client_settings s;
    quarn_client_settings_get(&s);
    EXPECT_EQ(12341, s.log_port);
    EXPECT_STREQ("3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e", s.product_key);
    EXPECT_STREQ("7b1d0c4e6f2a4d8e9a3b5c7e1f0d2a4c", s.product_secret);
    EXPECT_STREQ("5f3e2d1c0b9a48765e4d3c2b1a0f9e8d", s.app_id);
    EXPECT_STREQ("a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5", s.auth_token);
    EXPECT_STREQ("", s.ca_file);
    EXPECT_NE('\0', s.log_host[0]);
    EXPECT_NE('\0', s.reg_host[0]);

    EXPECT_EQ(0, quarn_set_log_server("127.0.0.1", 4000));
    EXPECT_EQ(-1, quarn_set_log_server("127.0.0.1", 0));
    EXPECT_EQ(-1, quarn_set_log_server("127.0.0.1", 65536));
    EXPECT_EQ(-1, quarn_set_log_server("", 4000));
    EXPECT_EQ(-1, quarn_set_log_server(nullptr, 4000));
    EXPECT_EQ(-1, quarn_set_log_server(std::string(128, 'h').c_str(), 4000));
    EXPECT_EQ(-1, quarn_set_product_credentials(std::string(65, 'k').c_str(), "s"));
    EXPECT_EQ(0, quarn_set_ca_file("/x/ca.pem"));
    quarn_client_settings_get(&s);
    EXPECT_STREQ("127.0.0.1", s.log_host);
    EXPECT_EQ(4000, s.log_port);
    EXPECT_STREQ("3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e", s.product_key);
    EXPECT_STREQ("/x/ca.pem", s.ca_file);
    quarn_client_settings_reset();
}

TEST(LogSettings, SettingsFileOfTheOutsideAddresses)
{
    quarn_client_settings_reset();
    fx::TempRoot root(false);
    ASSERT_EQ(0, mkdir(root.at("/appconfigs").c_str(), 0755));
    quarn_client_settings def;
    quarn_client_settings_get(&def);
    EXPECT_EQ(0, quarn_client_settings_load(QUARN_SERVER_SETTINGS_FILE)); // no file: the defaults stay
    quarn_client_settings s;
    quarn_client_settings_get(&s);
    EXPECT_STREQ(def.log_host, s.log_host);

    const std::string file = root.at(QUARN_SERVER_SETTINGS_FILE);
    ASSERT_TRUE(fx::write_file(file, "{\"log_host\": \"127.0.0.1\", \"register_host\": \"127.0.0.1\"}"));
    EXPECT_EQ(0, quarn_client_settings_load(QUARN_SERVER_SETTINGS_FILE));
    quarn_client_settings_get(&s);
    EXPECT_STREQ("127.0.0.1", s.log_host);
    EXPECT_EQ(12341, s.log_port);
    EXPECT_STREQ("127.0.0.1", s.reg_host);
    EXPECT_EQ(443, s.reg_port);
    EXPECT_STREQ(def.product_key, s.product_key);

    // A file with one bad value changes nothing.
    for (const char *bad : {"{\"log_host\": \"::1\", \"log_port\": 0}", "{\"log_port\": 12.5}",
                            "{\"register_port\": \"443\"}", "{\"log_host\": \"\"}", "[1]", "not json", ""}) {
        ASSERT_TRUE(fx::write_file(file, bad));
        EXPECT_EQ(-1, quarn_client_settings_load(QUARN_SERVER_SETTINGS_FILE)) << bad;
        quarn_client_settings_get(&s);
        EXPECT_STREQ("127.0.0.1", s.log_host) << bad;
        EXPECT_EQ(12341, s.log_port) << bad;
    }
    ASSERT_TRUE(fx::write_file(file, "{\"log_port\": 4000, \"register_port\": 8443}"));
    EXPECT_EQ(0, quarn_client_settings_load(QUARN_SERVER_SETTINGS_FILE));
    quarn_client_settings_get(&s);
    EXPECT_EQ(4000, s.log_port);
    EXPECT_EQ(8443, s.reg_port);
    quarn_client_settings_reset();
}

} // namespace
