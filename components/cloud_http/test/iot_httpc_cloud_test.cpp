// The cloud API request against the local cloud (an independent implementation of the cloud side):
// the cloud checks the query signature and decrypts the body; its signed, encrypted answers are
// checked and decrypted here; its faults give their codes.
#include <string.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cloud_operation.h"
#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "http_test_util.h"
#include "iot_httpc.h"
#include "kora_cloud_cfg.h"
#include "kora_iot_httpc.h"
#include "kora_tls.h"
#include "pal_workq_service.h"
#include "uni_utilities.h"

namespace {

const char *UUID = "uuidhttpc0001";
const char *AUTHKEY = "AuthKeyHttpcTest0123456789abcdef";
const char *PSK = "pskkeyhttpc";

std::atomic<int> g_status_checks{0};
void status_check() { ++g_status_checks; }

class CloudApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        htt::LogCapture::install();
        htt::Clock::install();
        uni_random_init();
        pal_workq_init();
        root = new fx::TempRoot(false);
        cloud = new htt::LocalCloud;
        ASSERT_TRUE(cloud->start());
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + cloud->host("dns") + "\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        fx::GatewayIdentity ident;
        ident.api_url = cloud->str("base_url");
        ident.sec_key = sec_key;
        ident.dev_id = dev_id;
        ident.tls_mode = 0;
        fx::set_gateway_identity(ident);
        iot_httpc_set_gw_status_check(status_check);
    }
    static void TearDownTestSuite() {
        delete cloud;
        delete root;
    }
    void SetUp() override {
        htt::LogCapture::clear();
        ASSERT_TRUE(cloud->set("{\"faults\":null}"));
    }
    static cJSON *record_body(cJSON *rec) {
        cJSON *b = cJSON_GetObjectItem(rec, "body");
        return cJSON_IsString(b) ? cJSON_Parse(b->valuestring) : cJSON_Duplicate(b, 1);
    }
    static fx::TempRoot *root;
    static htt::LocalCloud *cloud;
    static std::string dev_id, sec_key;
};
fx::TempRoot *CloudApi::root = nullptr;
htt::LocalCloud *CloudApi::cloud = nullptr;
std::string CloudApi::dev_id, CloudApi::sec_key;

TEST_F(CloudApi, GatewayPostIsCheckedByTheCloudAndAnswered) {
    ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.test.echo\":{\"x\":1,\"s\":\"v\"}}}"));
    cJSON *res = nullptr;
    ASSERT_EQ(0, iot_httpc_gw_common_post("kora.device.test.echo", "1.0", "{\"a\":1}", nullptr, &res));
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(1, cJSON_GetObjectItem(res, "x")->valueint);
    cJSON_Delete(res);
    cJSON *rec = cloud->last_api_record();
    ASSERT_NE(nullptr, rec);
    char *txt = cJSON_PrintUnformatted(rec);
    std::string shown = txt;
    cJSON_free(txt);
    EXPECT_NE(std::string::npos, shown.find("\"check\":\"ok\"")) << shown;
    cJSON *body = record_body(rec);
    ASSERT_NE(nullptr, body) << shown;
    EXPECT_EQ(1, cJSON_GetObjectItem(body, "a")->valueint);
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(body, "t"))) << shown;
    cJSON_Delete(body);
    cJSON_Delete(rec);
    // The body and the query's secrets never reach the log.
    EXPECT_FALSE(htt::LogCapture::contains("sign="));
    EXPECT_FALSE(htt::LogCapture::contains("{\"a\":1"));
    EXPECT_TRUE(htt::LogCapture::contains("Post Data: kora.device.test.echo"));
}

// Without a JSON text, and with an empty object, the cloud decrypts exactly {"t":T}.
TEST_F(CloudApi, BodiesWithOnlyTheTime) {
    ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.test.echo\":{\"x\":2}}}"));
    for (const char *json : {(const char *)nullptr, "{}", "{ }"}) {
        ASSERT_EQ(0, iot_httpc_gw_common_post("kora.device.test.echo", "1.0", json, nullptr, nullptr));
        cJSON *rec = cloud->last_api_record();
        ASSERT_NE(nullptr, rec);
        cJSON *body = record_body(rec);
        ASSERT_NE(nullptr, body) << (json ? json : "null");
        EXPECT_EQ(1, cJSON_GetArraySize(body));
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(body, "t")));
        cJSON_Delete(body);
        cJSON_Delete(rec);
    }
    // The caller's buffer must leave room for the time: 20 bytes are enough, 19 are not.
    char buf[64];
    strcpy(buf, "{\"k\":\"0123456789abcdefghijklmnopqrstu\"}"); // 39 characters
    EXPECT_EQ(IOT_HTTPC_ERR_LEFT_SIZE,
              iot_httpc_common_post_inplace("kora.device.test.echo", "1.0", dev_id.c_str(), buf, 39 + 19, nullptr));
    EXPECT_TRUE(htt::LogCapture::contains("left size too small.58 39"));
    EXPECT_EQ(0, iot_httpc_common_post_inplace("kora.device.test.echo", "1.0", dev_id.c_str(), buf, 39 + 20, nullptr));
}

TEST_F(CloudApi, TamperedAnswerSign) {
    ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.test.echo\":{\"x\":3}},\"faults\":{\"bad_sign\":true}}"));
    cJSON *sentinel = cJSON_CreateObject();
    cJSON *res = sentinel;
    EXPECT_EQ(IOT_HTTPC_ERR_SIGN, iot_httpc_gw_common_post("kora.device.test.echo", "1.0", "{}", nullptr, &res));
    EXPECT_EQ(sentinel, res);
    EXPECT_TRUE(htt::LogCapture::contains("sign is not right"));
    EXPECT_FALSE(htt::LogCapture::contains("mbedtls_cipher_auth_decrypt_wrapper")); // never decrypted
    cJSON_Delete(sentinel);
}

TEST_F(CloudApi, UnencryptedAnswerQueuesTheStatusCheck) {
    ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.test.echo\":{\"x\":4}},\"faults\":{\"plain\":true}}"));
    int before = g_status_checks;
    EXPECT_EQ(IOT_HTTPC_ERR_NOT_ENCRYPTED, iot_httpc_gw_common_post("kora.device.test.echo", "1.0", "{}", nullptr, nullptr));
    EXPECT_TRUE(htt::LogCapture::contains("response has e:false,by pass decode"));
    for (int i = 0; i < 500 && g_status_checks == before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(before + 1, g_status_checks.load());
    // Not for the information sync itself.
    EXPECT_EQ(IOT_HTTPC_ERR_NOT_ENCRYPTED, iot_httpc_gw_common_post("kora.device.info.sync", "1.0", "{}", nullptr, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(before + 1, g_status_checks.load());
}

// The gateway's table calls name the device in the query ("devId"): the cloud accepts each, and an
// unencrypted answer to one of them queues the gateway status check like any other call.
TEST_F(CloudApi, TableCallsGoInTheDeviceIdForm) {
    struct {
        const char *api;
        std::function<int()> call;
    } cases[] = {
        {"kora.device.dynamic.config.get", [] {
             cJSON *r = nullptr;
             int rt = dynamic_cfg_get(DYN_CFG_TIMEZONE, &r);
             cJSON_Delete(r);
             return rt;
         }},
        {"kora.device.dynamic.config.ack", [] { return dynamic_cfg_ack("tz-1", nullptr, nullptr); }},
        {"kora.device.info.sync", [] {
             cJSON *r = nullptr;
             int rt = iot_httpc_info_sync(&r);
             cJSON_Delete(r);
             return rt;
         }},
        {"kora.device.property.save", [] { return iot_httpc_property_save("{\"k\":1}"); }},
        {"velm.online.debug.log", [] { return iot_httpc_online_debug_log(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.api);
        EXPECT_EQ(0, c.call());
        cJSON *rec = cloud->last_api_record();
        ASSERT_NE(nullptr, rec);
        cJSON *params = cJSON_GetObjectItem(rec, "params");
        cJSON *check = cJSON_GetObjectItem(rec, "check");
        EXPECT_STREQ(c.api, cJSON_GetStringValue(cJSON_GetObjectItem(params, "a")));
        EXPECT_STREQ(dev_id.c_str(), cJSON_GetStringValue(cJSON_GetObjectItem(params, "devId")));
        EXPECT_EQ(nullptr, cJSON_GetObjectItem(params, "gwId"));
        EXPECT_STREQ("ok", cJSON_GetStringValue(check));
        cJSON_Delete(rec);
    }
    ASSERT_TRUE(cloud->set("{\"faults\":{\"plain\":true,\"api\":\"kora.device.dynamic.config.get\"}}"));
    int before = g_status_checks;
    cJSON *r = nullptr;
    EXPECT_EQ(IOT_HTTPC_ERR_NOT_ENCRYPTED, dynamic_cfg_get(DYN_CFG_TIMEZONE, &r));
    for (int i = 0; i < 500 && g_status_checks == before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(before + 1, g_status_checks.load());
}

// The cloud's error texts map to their codes.
TEST_F(CloudApi, ErrorCodeTable) {
    struct {
        const char *text;
        int code;
    } cases[] = {
        {"DEV_ID_ILLEGAL", -4368},
        {"DEVICE_HAS_RESET_FACTORY", -4367},
        {"GATEWAY_NOT_EXISTS", -4365},
        {"expire", -4366},
        {"ORDER_EXPIRED", -4369},
        {"order_expired", -4369},
        {"REMOTE_API_RUN_UNKNOW_FAILED", -4375},
        {"DEVICE_REMOVED", -4373},
        {"CAMERA_STORAGE_ORDER_NOT_EXISTED", -4369},
        {"API_OR_API_VERSION_WRONG", -4372},
        {"DEVICE_ALREADY_BIND", -4374},
        {"signature error", -4371},
        {"NOT_EXISTS", -4370},
        {"DEVICE_IS_SUB_NODE_OR_IN_ELECTION", -2016},
        {"NON_FILE_MATCHED", -952},
        {"WORK_NO_ALREADY_EXIST", -4378},
        {"DEVICE_IS_NOT_WRONG", -4378},
        {"SOMETHING_ELSE", -4378},
    };
    ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.test.echo\":{\"x\":5}}}"));
    for (const auto &c : cases) {
        ASSERT_TRUE(cloud->set(std::string("{\"faults\":{\"error\":\"") + c.text + "\"}}"));
        EXPECT_EQ(c.code, iot_httpc_gw_common_post("kora.device.test.echo", "1.0", "{}", nullptr, nullptr)) << c.text;
    }
    EXPECT_EQ(-4378, iot_httpc_errcode_to_ret(nullptr));
}

// Kept session: two requests share one connection; after the keep time a new one is opened.
TEST_F(CloudApi, PersistentSessionReuseAndExpiry) {
    ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.test.echo\":{\"x\":6}}}"));
    int before = cloud->api_connections("https");
    kora_tls_set_cert_loaded(1);
    ASSERT_EQ(0, iot_httpc_api_post_persist("kora.device.test.echo", "1.0", nullptr, dev_id.c_str(), "{}", nullptr, nullptr));
    ASSERT_EQ(0, iot_httpc_api_post_persist("kora.device.test.echo", "1.0", nullptr, dev_id.c_str(), "{\"b\":2}", nullptr, nullptr));
    EXPECT_EQ(before + 1, cloud->api_connections("https"));
    std::string tag = "https://" + cloud->host("api") + ":" + std::to_string(cloud->port("https"));
    EXPECT_EQ(1, htt::LogCapture::count("NEW HTTP Session " + tag + "."));
    htt::Clock::advance(5001);
    ASSERT_TRUE(htt::LogCapture::wait_for("HTTP Session " + tag + " timeout."));
    ASSERT_EQ(0, iot_httpc_api_post_persist("kora.device.test.echo", "1.0", nullptr, dev_id.c_str(), "{}", nullptr, nullptr));
    EXPECT_EQ(before + 2, cloud->api_connections("https"));
    EXPECT_EQ(2, htt::LogCapture::count("NEW HTTP Session " + tag + "."));
    htt::Clock::advance(5001);
    ASSERT_TRUE(htt::LogCapture::wait_for("HTTP Session " + tag + " timeout."));
    // The one-shot senders open one connection per request.
    ASSERT_EQ(0, iot_httpc_gw_common_post("kora.device.test.echo", "1.0", "{}", nullptr, nullptr));
    ASSERT_EQ(0, iot_httpc_gw_common_post("kora.device.test.echo", "1.0", "{}", nullptr, nullptr));
    EXPECT_EQ(before + 4, cloud->api_connections("https"));
}

// Base URL by TLS mode.
TEST_F(CloudApi, BaseUrlByTlsMode) {
    GW_ACTV_IF_S saved = *kora_iot_get_gw_actv();
    GW_ACTV_IF_S ai = saved;
    strcpy(ai.h_url, "H");
    strcpy(ai.hs_url, "HS");
    strcpy(ai.hs_psk, "PSK");
    const struct {
        uint8_t mode;
        const char *base, *active;
    } cases[] = {{0, "H", "H"}, {1, "H", "H"}, {7, "H", "H"}, {2, "PSK", "PSK"}, {3, "PSK", "HS"},
                 {4, "HS", "HS"}, {5, "HS", "HS"}, {6, "HS", "HS"}};
    for (const auto &c : cases) {
        ai.dy_tls_m = c.mode;
        set_gw_actv_if(&ai);
        EXPECT_STREQ(c.base, iot_httpc_get_base_url()) << (int)c.mode;
        EXPECT_STREQ(c.active, iot_httpc_get_active_url()) << (int)c.mode;
    }
    ai.dy_tls_m = 4;
    ai.hs_url[0] = 0;
    set_gw_actv_if(&ai);
    EXPECT_STREQ("", iot_httpc_get_base_url());
    EXPECT_TRUE(htt::LogCapture::contains("url null"));
    EXPECT_EQ(HTTP_INF_ERR_OPEN, iot_httpc_gw_common_post("kora.device.test.echo", "1.0", "{}", nullptr, nullptr));
    set_gw_actv_if(&saved);
}

} // namespace
