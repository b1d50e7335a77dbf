// Firmware upgrade service without the cloud: answer parsing (diff images, URL by TLS mode,
// pre-checks, missing fields), the command road and its filter, the start's running mark, the
// progress percentages, and the file download's edges against a raw HTTP peer.
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include "cloud_operation.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "gw_svc_test_util.h"
#include "kora_svc_upgrade.h"
#include "pal_workq_service.h"

namespace {

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        htt::LogCapture::install();
        htt::Clock::install();
        pal_workq_init();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::atomic<int> g_pre_result{1};
int gw_pre(const ug_info *) { return g_pre_result; }

struct ParseCase {
    const char *name;
    const char *answer;
    uint8_t kind;
    uint8_t tls_mode;
    int ret;
    const char *url;
    uint32_t size;
    uint32_t diff;
};

TEST(UpgradeParse, Answers) {
    kora_svc_upgrade_init(nullptr, nullptr, gw_pre, nullptr);
    const ParseCase cases[] = {
        {"full", "{\"url\":\"http://a/f\",\"size\":\"1234\",\"hmac\":\"h\",\"version\":\"1.0.1\",\"md5\":\"m\"}", 0, 0,
         0, "http://a/f", 1234, 0},
        {"diff all four",
         "{\"url\":\"http://a/f\",\"size\":\"1234\",\"hmac\":\"h\",\"version\":\"1\",\"diffUrl\":\"http://a/d\","
         "\"diffSize\":\"99\",\"diffHmac\":\"dh\",\"diffMd5\":\"dm\"}",
         0, 0, 0, "http://a/d", 99, 1},
        {"diff partial", "{\"url\":\"http://a/f\",\"size\":\"1234\",\"hmac\":\"h\",\"version\":\"1\",\"diffUrl\":\"x\"}",
         0, 0, 0, "http://a/f", 1234, 0},
        {"mode 6 verify url",
         "{\"url\":\"http://a/f\",\"httpsVerifyUrl\":\"https://v/f\",\"size\":\"5\",\"hmac\":\"h\",\"version\":\"1\"}", 0,
         6, 0, "https://v/f", 5, 0},
        {"mode 6 without", "{\"url\":\"http://a/f\",\"size\":\"5\",\"hmac\":\"h\",\"version\":\"1\"}", 0, 6, 0,
         "http://a/f", 5, 0},
        {"mode 2 psk url", "{\"url\":\"u\",\"pskUrl\":\"p\",\"size\":\"5\",\"hmac\":\"h\",\"version\":\"1\"}", 0, 2, 0, "p",
         5, 0},
        {"no hmac", "{\"url\":\"u\",\"size\":\"5\",\"version\":\"1\"}", 0, 0, UG_ERR_INCOMPLETE, "", 0, 0},
        {"size as number", "{\"url\":\"u\",\"size\":5,\"hmac\":\"h\",\"version\":\"1\"}", 0, 0, UG_ERR_INCOMPLETE, "", 0, 0},
        {"silent without type", "{\"url\":\"u\",\"size\":\"5\",\"hmac\":\"h\",\"version\":\"1\"}", 1, 0, UG_ERR_INCOMPLETE,
         "", 0, 0},
        {"silent with type", "{\"url\":\"u\",\"size\":\"5\",\"hmac\":\"h\",\"version\":\"1\",\"type\":9}", 1, 0, 0, "u", 5,
         0},
    };
    for (const ParseCase &c : cases) {
        fx::GatewayIdentity ident;
        ident.tls_mode = c.tls_mode;
        fx::set_gateway_identity(ident);
        cJSON *a = cJSON_Parse(c.answer);
        ASSERT_NE(nullptr, a) << c.name;
        ug_info info = {};
        EXPECT_EQ(c.ret, kora_svc_upgrade_parse_info(a, c.kind, &info)) << c.name;
        if (c.ret == 0) {
            EXPECT_STREQ(c.url, info.url) << c.name;
            EXPECT_EQ(c.size, info.file_size) << c.name;
            EXPECT_EQ(c.diff, info.diff) << c.name;
            EXPECT_EQ(c.kind, info.kind) << c.name;
        }
        cJSON_Delete(a);
    }
    fx::GatewayIdentity plain;
    plain.tls_mode = 0;
    fx::set_gateway_identity(plain);
    g_pre_result = 0;
    cJSON *a = cJSON_Parse(cases[0].answer);
    ug_info info = {};
    EXPECT_EQ(UG_ERR_PRECHECK, kora_svc_upgrade_parse_info(a, 0, &info));
    EXPECT_EQ(-2, kora_svc_upgrade_parse_info(nullptr, 0, &info));
    EXPECT_EQ(-2, kora_svc_upgrade_parse_info(a, 0, nullptr));
    cJSON_Delete(a);
    g_pre_result = 1;
}

std::atomic<int> g_filtered{0};
int keep_all(cJSON *) { return g_filtered++, 0; }

TEST(UpgradeCommand, FilterSubDeviceAndBusyStates) {
    gst::Recorder::install([](const gst::Call &, cJSON **) { return -1; }); // the fetch fails
    kora_svc_upgrade_init(nullptr, nullptr, nullptr, nullptr);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    cJSON *no_data = cJSON_Parse("{\"protocol\":15}");
    cJSON *no_type = cJSON_Parse("{\"data\":{\"cid\":\"x\"}}");
    cJSON *sub = cJSON_Parse("{\"data\":{\"cid\":\"sub0001\",\"firmwareType\":3}}");
    EXPECT_EQ(-2, kora_svc_upgrade_mqc_cb(no_data));
    EXPECT_EQ(-9, kora_svc_upgrade_mqc_cb(no_type));
    // A filter that keeps the command: nothing else happens, not even the busy test.
    kora_svc_upgrade_reg_cmd_filter(keep_all);
    set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
    htt::LogCapture::clear();
    EXPECT_EQ(0, kora_svc_upgrade_mqc_cb(sub));
    EXPECT_EQ(1, g_filtered.load());
    EXPECT_FALSE(htt::LogCapture::contains("In upgrade skip"));
    kora_svc_upgrade_reg_cmd_filter(nullptr);
    EXPECT_EQ(0, kora_svc_upgrade_mqc_cb(sub));
    EXPECT_TRUE(htt::LogCapture::contains("In upgrade skip"));
    // For a sub-device: ext_stat 4, then the failed fetch sends status 4 and returns to 2.
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    gst::Recorder::clear();
    htt::LogCapture::clear();
    EXPECT_EQ(0, kora_svc_upgrade_mqc_cb(sub));
    // The failing fetch may already have put it back: the passage through 4 is in the log.
    EXPECT_TRUE(htt::LogCapture::contains("set gw ext_stat:4"));
    ASSERT_TRUE(gst::wait_until([] { return get_gw_ext_stat() == GW_EXT_STAT_NORMAL; }));
    ASSERT_TRUE(gst::wait_until([] { return gst::Recorder::count("kora.device.upgrade.status.update") == 1; }));
    auto calls = gst::Recorder::take();
    EXPECT_EQ("{\"type\":3,\"subId\":\"sub0001\"}", calls[0].body);
    EXPECT_EQ("kora.device.upgrade.get", calls[0].api);
    EXPECT_EQ("4.4", calls[0].ver);
    EXPECT_EQ("{\"upgradeStatus\":4,\"type\":3,\"subId\":\"sub0001\"}", calls[1].body);
    EXPECT_EQ("4.1", calls[1].ver);
    cJSON_Delete(no_data);
    cJSON_Delete(no_type);
    cJSON_Delete(sub);
    gst::Recorder::uninstall();
}

// A callback that fails returns the gateway to idle.
int failing_gw_cb(const ug_info *) { return -5; }
int answer_upgrade(const gst::Call &c, cJSON **res) {
    if (c.api == "kora.device.upgrade.get" && res)
        *res = cJSON_Parse("{\"url\":\"http://127.0.0.1:9/f\",\"size\":\"10\",\"hmac\":\"h\",\"version\":\"1\"}");
    return 0;
}

TEST(UpgradeCommand, FailingCallbackReturnsToIdle) {
    gst::Recorder::install(answer_upgrade);
    kora_svc_upgrade_init(failing_gw_cb, nullptr, nullptr, nullptr);
    kora_svc_upgrade_reg_pre_ug_cb(nullptr);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    cJSON *gw = cJSON_Parse("{\"data\":{\"firmwareType\":1}}");
    EXPECT_EQ(0, kora_svc_upgrade_mqc_cb(gw));
    cJSON_Delete(gw);
    ASSERT_TRUE(gst::wait_until([] { return htt::LogCapture::contains("ret:-5"); }));
    EXPECT_TRUE(gst::wait_until([] { return get_gw_ext_stat() == GW_EXT_STAT_NORMAL; }));
    gst::Recorder::uninstall();
}

// ---- Download edges against the raw HTTP peer ----

std::string peer_file() {
    std::string f(20000, 0);
    for (int i = 0; i < 20000; i++) f[i] = (char)((i * 7 + 3) % 251);
    return f;
}

std::string part_hmac(const std::string &data, const char *key) {
    uint8_t d[32], h[32];
    mbedtls_sha256_ret((const uint8_t *)data.data(), data.size(), d, 0);
    char hx[65];
    for (int i = 0; i < 32; i++) snprintf(hx + 2 * i, 3, "%02X", d[i]);
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), (const uint8_t *)key, strlen(key),
                    (const uint8_t *)hx, 64, h);
    return std::string((const char *)h, 32);
}

struct Sink {
    std::string data;
    bool bad_offset = false;
    uint32_t keep = 0; // bytes left unconsumed per call
    bool stuck = false;
    size_t refuse_after = 0; // answer IOT_HTTPC_DL_REFUSED once this many bytes came (0: never)
};
int sink_cb(void *user, uint32_t, uint32_t handed, uint8_t *buf, uint32_t len, uint32_t *left) {
    Sink *s = (Sink *)user;
    if (handed != s->data.size()) s->bad_offset = true;
    if (s->refuse_after && s->data.size() + len > s->refuse_after) return IOT_HTTPC_DL_REFUSED;
    if (s->stuck) {
        *left = len;
        return 0;
    }
    uint32_t k = len > s->keep ? s->keep : 0;
    s->data.append((const char *)buf, len - k);
    *left = k;
    return 0;
}

class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer = new htt::HttpPeer;
        ASSERT_TRUE(peer->start());
    }
    static void TearDownTestSuite() { delete peer; }
    static htt::HttpPeer *peer;
};
htt::HttpPeer *Download::peer = nullptr;

TEST_F(Download, WholeRangedAndUnconsumedBytes) {
    const std::string f = peer_file();
    const char *key = "hmackey0123456789";
    struct {
        const char *path;
        uint32_t total, keep;
    } cases[] = {{"/file", 20000, 0}, {"/file", 0, 0}, {"/file", 20000, 300}, {"/file?plain=1", 20000, 7}};
    for (auto &c : cases) {
        Sink s;
        s.keep = c.keep;
        uint8_t mac[32];
        ASSERT_EQ(0, iot_httpc_download_file(peer->url(c.path).c_str(), 4096, sink_cb, &s, c.total,
                                             (const uint8_t *)key, strlen(key), mac))
            << c.path << " " << c.total;
        // What stays unconsumed at the very end is the handler's; the rest is the file in order.
        EXPECT_EQ(f.substr(0, s.data.size()), s.data);
        EXPECT_GE(s.data.size(), f.size() - c.keep);
        EXPECT_FALSE(s.bad_offset);
        if (c.keep == 0) {
            EXPECT_EQ(part_hmac(f, key), std::string((const char *)mac, 32)) << c.path;
        }
    }
}

TEST_F(Download, HandlerThatTakesNothingOfAFullBufferIsAnError) {
    Sink s;
    s.stuck = true;
    uint8_t mac[32];
    std::atomic<bool> done{false};
    int ret = 0;
    std::thread t([&] {
        ret = iot_httpc_download_file(peer->url("/file").c_str(), 1024, sink_cb, &s, 20000,
                                      (const uint8_t *)"k", 1, mac);
        done = true;
    });
    // Each failed try waits 5 s on the driven clock; the window closes after 180 s.
    while (!done) {
        htt::Clock::advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.join();
    EXPECT_NE(0, ret);
    EXPECT_TRUE(htt::LogCapture::contains("data handle err:-1"));
}

TEST_F(Download, RefusedFileEndsTheDownloadWithoutRetry) {
    for (uint32_t total : {0u, 20000u}) {
        Sink s;
        s.refuse_after = 5000;
        uint8_t mac[32];
        htt::LogCapture::clear();
        // No clock is driven: a retry would wait on it for ever.
        EXPECT_EQ(IOT_HTTPC_DL_REFUSED, iot_httpc_download_file(peer->url("/file").c_str(), 1024, sink_cb, &s, total,
                                                                (const uint8_t *)"k", 1, mac))
            << total;
        EXPECT_LE(s.data.size(), s.refuse_after);
        EXPECT_EQ(1, htt::LogCapture::count("try:")) << total;
    }
}

TEST_F(Download, ShortBodiesRetriedWithinTheWindowThenFail) {
    Sink s;
    uint8_t mac[32];
    std::atomic<bool> done{false};
    int ret = 0;
    htt::LogCapture::clear();
    uint32_t start = 0;
    uni_get_system_time(&start, nullptr);
    std::thread t([&] {
        ret = iot_httpc_download_file(peer->url("/early_cl").c_str(), 1024, sink_cb, &s, 0,
                                      (const uint8_t *)"k", 1, mac);
        done = true;
    });
    while (!done) {
        htt::Clock::advance(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.join();
    uint32_t end = 0;
    uni_get_system_time(&end, nullptr);
    EXPECT_EQ(-4363, ret);
    EXPECT_GE(end - start, (uint32_t)IOT_HTTPC_DL_WINDOW_S);
    // Total 0: every try asks for the whole file again, never a range.
    EXPECT_FALSE(htt::LogCapture::contains("Get File In Range Mode"));
    EXPECT_GE(htt::LogCapture::count("try:"), 30);
}

} // namespace
