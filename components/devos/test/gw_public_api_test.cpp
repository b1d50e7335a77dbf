// Public API: argument checks and forwarded results of the forwarders, the text helpers, the
// country code, and the per-host CA store with certificates made at test time.
#include "kora_iot_com_api.h"

#include "kora_ws_db_kv.h"
#include "pal_system.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

namespace {

class PublicApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(root_.at("/data").c_str(), 0755), 0);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
    }
    void TearDown() override { ws_db_uninit(); }
    fx::TempRoot root_{false};
};

// The stored-record entries are tested with the identity library (kora_iot_wd_api_test.cpp).
TEST_F(PublicApi, ForwardersCheckTheirArgumentsAndReturnTheForwardedResult)
{
    struct {
        const char *name;
        std::function<int()> call;
        int rt;
    } cases[] = {
        {"region null", [&] { return kora_iot_get_region_timezone(nullptr); }, -2},
        {"token null", [&] { return kora_iot_user_token_bind(nullptr); }, -2},
        {"udf null", [&] { return kora_iot_set_udf_info(nullptr); }, -2},
        {"log level 6", [&] { return kora_iot_set_log_level(6); }, -2},
        {"pre-handle null", [&] { return kora_iot_api_pre_handle_register(nullptr); }, -2},
        {"country null", [&] { return kora_iot_set_country_code(nullptr); }, -2},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.call(), c.rt) << c.name;
}

TEST_F(PublicApi, RegionAndTimeZoneGoSideBySide)
{
    snprintf(kora_iot_get_gw_wsm()->region, 3, "EU");
    snprintf(kora_iot_get_gw_actv()->time_z, 11, "+01:00");
    char out[14];
    memset(out, 'x', sizeof out);
    ASSERT_EQ(kora_iot_get_region_timezone(out), 0);
    EXPECT_STREQ(out, "EU");
    EXPECT_STREQ(out + 3, "+01:00");
}

TEST_F(PublicApi, QuoteEscapeAndStringEquality)
{
    char *e = kora_iot_json_quote_escape("\"a\":\"b\\\"c\"");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "\\\"a\\\":\\\"b\\\"c\\\"");
    pal_free(e);
    EXPECT_EQ(kora_iot_json_quote_escape(nullptr), nullptr);
    EXPECT_EQ(iot_str_equal(nullptr, nullptr), 1);
    EXPECT_EQ(iot_str_equal("a", nullptr), 0);
    EXPECT_EQ(iot_str_equal("ab", "ab"), 1);
    EXPECT_EQ(iot_str_equal("ab", "abc"), 0);
}

TEST_F(PublicApi, CountryCode)
{
    EXPECT_EQ(kora_iot_set_country_code(""), -2);
    EXPECT_EQ(kora_iot_set_country_code("ABCDEFGH"), -2);
    ASSERT_EQ(kora_iot_set_country_code("DE"), 0);
    EXPECT_STREQ(kora_iot_get_country_code(), "DE");
    ASSERT_EQ(kora_iot_set_country_code("DE"), 0);
    ASSERT_EQ(kora_iot_set_country_code("ABCDEFG"), 0);
    EXPECT_STREQ(kora_iot_get_country_code(), "ABCDEFG");
}

TEST_F(PublicApi, BannerLines)
{
    std::string b = kora_iot_get_sdk_banner();
    EXPECT_EQ(b.rfind("< KoraOS V:3.11.2 BS:40.00_PT:2.3_LAN:3.5_CAD:1.0.5_CD:1.0.0 >\r\n< BUILD AT:", 0), 0u);
    EXPECT_NE(b.find(" FOR koraos-gw-integrated AT ssd201 >\r\nIOT DEFS < WIFI_GW:1 "), std::string::npos);
    EXPECT_EQ(b.substr(b.size() - 2), "\r\n");
}

// Per-host certificates: Base64 DER texts the cloud would hand out, by key.
std::map<std::string, std::string> g_ca_by_key;
int g_ca_fetches;
int fake_ca_get(const char *key, char **b64)
{
    g_ca_fetches++;
    auto it = g_ca_by_key.find(key);
    if (it == g_ca_by_key.end())
        return -6;
    *b64 = (char *)pal_malloc(it->second.size() + 1);
    memcpy(*b64, it->second.c_str(), it->second.size() + 1);
    return 0;
}

std::string der_b64(const std::string &pem)
{
    std::string out;
    EXPECT_EQ(fx::sh("openssl x509 -in " + pem + " -outform DER | base64 -w0", &out), 0);
    return out;
}

TEST_F(PublicApi, ThirdPartyCertificatesServeTheirExactHostAndPort)
{
    fx::TempDir dir;
    fx::TestCA a, b;
    ASSERT_EQ(mkdir((dir.path() + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir.path() + "/b").c_str(), 0755), 0);
    ASSERT_TRUE(a.create(dir.path() + "/a", "CA A"));
    ASSERT_TRUE(b.create(dir.path() + "/b", "CA B"));
    g_ca_by_key = {{"api.other.example", der_b64(a.ca_cert())},
                   {"api.other.example:8443", der_b64(b.ca_cert())},
                   {"cdn.other.example", der_b64(a.ca_cert())}};
    kora_iot_set_url_ca_getter(fake_ca_get);
    g_ca_fetches = 0;

    struct {
        const char *key;
        int rt;
        const char *issuer_cn; // of the loaded certificate; null when none
    } cases[] = {
        {"api.other.example", 0, "CA A"},
        {"api.other.example:8443", 0, "CA B"},
        {"api.other", -6, nullptr},            // a prefix of a stored host is another host
        {"api.other.example.evil", -6, nullptr}, // a stored host as prefix is not enough
        {"cdn.other.example", 0, "CA A"},
        {"api.other.example", 0, "CA A"},     // from the store, no fetch
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        mbedtls_x509_crt chain;
        mbedtls_x509_crt_init(&chain);
        EXPECT_EQ(kora_iot_tls_third_ca_cb(&chain, c.key), c.rt);
        if (c.issuer_cn) {
            char name[128];
            ASSERT_GT(mbedtls_x509_dn_gets(name, sizeof name, &chain.subject), 0);
            EXPECT_NE(std::string(name).find(c.issuer_cn), std::string::npos) << name;
        } else {
            EXPECT_EQ(chain.raw.len, 0u);
        }
        mbedtls_x509_crt_free(&chain);
    }
    EXPECT_EQ(g_ca_fetches, 5);
    int nodes = 0, certs = 0;
    kora_iot_third_ca_count(&nodes, &certs);
    EXPECT_EQ(nodes, 3);
    EXPECT_EQ(certs, 2); // CA A is shared by two hosts
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    EXPECT_EQ(kora_iot_tls_third_ca_cb(nullptr, "x"), -2);
    EXPECT_EQ(kora_iot_tls_third_ca_cb(&chain, nullptr), -2);
    mbedtls_x509_crt_free(&chain);
    kora_iot_set_url_ca_getter(nullptr);
}

} // namespace
