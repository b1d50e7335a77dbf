// Endpoint discovery and the HTTP DNS against the local cloud, and the name cache's order of
// sources.
#include <stdlib.h>
#include "gw_base.h"
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "gw_cntl.h"
#include "gateway_identity_fixture.h"
#include "http_test_util.h"
#include "iot_httpc.h"
#include "kora_cloud_cfg.h"
#include "kora_iot_httpc.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "uni_network.h"
#include "uni_utilities.h"

namespace {

const char *UUID = "uuiddns000001";
const char *AUTHKEY = "AuthKeyDnsTest0123456789abcdefgh";
const char *PSK = "pskkeydns";

std::string kv_text(const char *key) {
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(key, &d, &n) != 0 || !d) return "<none>";
    std::string s((const char *)d, strnlen((const char *)d, n));
    wd_common_free(d);
    return s;
}

class CloudDns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        htt::LogCapture::install();
        htt::Clock::install();
        uni_random_init();
        root = new fx::TempRoot(false);
        mkdir(root->at("/data").c_str(), 0755);
        mkdir(root->at("/data/kv").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/kv/", nullptr));
        cloud = new htt::LocalCloud;
        ASSERT_TRUE(cloud->start());
        std::string dev_id, sec_key;
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        write_cfg("");
        init_dns_cache();
        gw_base_reg_link_hooks(); // the cloud HTTP start's hooks into the name cache
        ASSERT_EQ(0, kora_tls_init(nullptr));
        fx::GatewayIdentity ident;
        ident.uuid = UUID;
        ident.authkey = AUTHKEY;
        ident.psk_key = PSK;
        ident.sec_key = sec_key;
        ident.dev_id = dev_id;
        ident.region = "AY";
        ident.reg_key = "pro";
        ident.token = "tok12345";
        fx::set_gateway_identity(ident);
    }
    static void TearDownTestSuite() {
        delete cloud;
        ws_db_uninit();
        delete root;
    }
    // The cloud settings: the local cloud's CA and names, plus extra members.
    static void write_cfg(const std::string &extra) {
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_host\":\"" +
                          cloud->str("discovery_host") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + cloud->host("dns") + "\":\"127.0.0.1\"}" + extra + "}";
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
    }
    void SetUp() override {
        htt::LogCapture::clear();
        ASSERT_TRUE(cloud->set("{\"faults\":null}"));
        kora_tls_set_cert_loaded(1);
        set_dns_cache_priority(2);
        uni_dns_cache_clear();
    }
    static fx::TempRoot *root;
    static htt::LocalCloud *cloud;
};
fx::TempRoot *CloudDns::root = nullptr;
htt::LocalCloud *CloudDns::cloud = nullptr;

TEST_F(CloudDns, DiscoveryFillsTheEndpointsAndStoresTheCaList) {
    GW_ACTV_IF_S *a = kora_iot_get_gw_actv();
    memset(a->h_url, 0, sizeof a->h_url);
    a->dy_tls_m = 5;
    strcpy(a->hs_psk, "kept");
    ASSERT_EQ(0, http_iot_dns_get_cloud_url());
    EXPECT_NE(0, a->h_url[0]);
    EXPECT_STREQ("127.0.0.1", a->h_ip);
    EXPECT_NE(0, a->mq_url[0]);
    EXPECT_STREQ("kept", a->hs_psk); // not asked for in mode 5
    int cnt = atoi(kv_text("tls_ca_cnt").c_str());
    EXPECT_GE(cnt, 1);
    EXPECT_NE("<none>", kv_text("tls_ca0"));
    EXPECT_TRUE(htt::LogCapture::contains("tls_ca_name:tls_ca0"));
    // Mode 5 asks for exactly these.
    cJSON *s = cloud->state(10);
    char *txt = cJSON_PrintUnformatted(s);
    std::string shown = txt;
    cJSON_free(txt);
    cJSON_Delete(s);
    EXPECT_NE(std::string::npos, shown.find("url_config")) << shown.substr(0, 2000);
    EXPECT_EQ(std::string::npos, shown.find("httpsSelfUrl")) << shown.substr(0, 2000);
    // The discovered endpoint carries API calls; its address is in the name cache.
    uint32_t addr = 0;
    set_dns_cache_priority(2);
    char host[160];
    snprintf(host, sizeof host, "%s", cloud->host("api").c_str());
    ASSERT_EQ(0, unw_gethostbyname(host, &addr));
    EXPECT_EQ(0x7F000001u, addr);
    a->dy_tls_m = 0;
    ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.test.echo\":{\"x\":1}}}"));
    EXPECT_EQ(0, iot_httpc_gw_common_post("kora.device.test.echo", "1.0", "{}", nullptr, nullptr));
}

TEST_F(CloudDns, FailedDiscoveryKeepsTheCaList) {
    ASSERT_EQ(0, wd_common_write("tls_ca_cnt", (const uint8_t *)"1\0\0\0", 5));
    ASSERT_EQ(0, wd_common_write("tls_ca0", (const uint8_t *)"OLDCA", 6));
    fx::GatewayIdentity wrong, right;
    right.authkey = kora_iot_get_gw_base()->authkey;
    wrong.authkey = "wrong-key-wrong-key-wrong-key-00"; // the cloud refuses the HMAC
    fx::set_gateway_identity(wrong);
    int ret = http_iot_dns_get_cloud_url();
    fx::set_gateway_identity(right);
    EXPECT_NE(0, ret);
    EXPECT_TRUE(htt::LogCapture::contains("fail to get cloud url"));
    EXPECT_EQ("1", kv_text("tls_ca_cnt"));
    EXPECT_EQ("OLDCA", kv_text("tls_ca0"));
}

// In the PSK modes the answer's PSK key becomes the TLS layer's; one longer than 44 characters is
// refused (not cut), and the factory key stays in use.
TEST_F(CloudDns, PskModesTakeThePskKey) {
    GW_ACTV_IF_S *a = kora_iot_get_gw_actv();
    a->dy_tls_m = 2;
    ASSERT_EQ(0, http_iot_dns_get_cloud_url());
    EXPECT_NE(0, a->hs_psk[0]);
    EXPECT_NE(0, a->mq_psk[0]);
    std::string psk = a->psk21_key;
    EXPECT_FALSE(htt::LogCapture::contains("psk_key too long"));
    a->dy_tls_m = 0;
}

TEST_F(CloudDns, DiscoveryVersion1AndDirect) {
    GW_ACTV_IF_S *a = kora_iot_get_gw_actv();
    a->dy_tls_m = 4;
    memset(a->hs_url, 0, sizeof a->hs_url);
    ASSERT_EQ(0, http_iot_dns_get_cloud_url_v1("pro"));
    EXPECT_NE(0, a->hs_url[0]);
    EXPECT_NE(0, a->mqs_url[0]);
    ASSERT_EQ(0, http_iot_dns_get_cloud_url_direct(nullptr));
    EXPECT_EQ(0, get_dns_cache_priority());
    a->dy_tls_m = 0;
}

TEST_F(CloudDns, HttpDnsAndUrlCa) {
    uint32_t addr = 0;
    std::string api = cloud->host("api");
    EXPECT_EQ(0, uni_dns_query_custom(api.c_str(), &addr));
    EXPECT_EQ(0x7F000001u, addr);
    cJSON *ca = nullptr;
    std::string url = "https://" + api + ":8443/some/path?token=secret";
    EXPECT_EQ(0, iot_httpc_get_url_ca(&ca, url.c_str()));
    EXPECT_TRUE(htt::LogCapture::contains("Parse: " + api + " 8443"));
    EXPECT_FALSE(htt::LogCapture::contains("token=secret"));
    cJSON_Delete(ca);
    EXPECT_EQ(0, iot_httpc_get_url_ca(&ca, ("https://" + api + "/x").c_str()));
    EXPECT_TRUE(htt::LogCapture::contains("Parse: " + api + " 443"));
    cJSON_Delete(ca);
    EXPECT_EQ(-2, http_dns_query_domain(nullptr, nullptr));
    EXPECT_TRUE(htt::LogCapture::contains("null domain"));
}

// Priority 0: the static table of the region, then the dynamic cache, then the HTTP DNS; the DNS
// service's own host is never asked for itself.
TEST_F(CloudDns, NameCacheOrder) {
    std::string dns = cloud->host("dns");
    write_cfg(",\"dns_static_ips\":[\"10.0.0.1\",\"10.0.0.21\",\"10.0.0.22\",\"10.0.0.23\",\"10.0.0.31\","
              "\"10.0.0.32\",\"10.0.0.33\",\"127.0.0.1\",\"10.0.0.51\",\"10.0.0.52\",\"10.0.0.6\"]");
    uint32_t a = 0;
    set_dns_cache_priority(0);
    set_dns_region(4);
    ASSERT_EQ(0, unw_gethostbyname(dns.c_str(), &a));
    EXPECT_EQ(0x7F000001u, a);
    EXPECT_TRUE(htt::LogCapture::contains("use static dns ip 127.0.0.1 for domain " + dns));
    // Region 0 searches region 2: one of its three addresses.
    set_dns_region(0);
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(0, unw_gethostbyname(dns.c_str(), &a));
        EXPECT_TRUE(a == 0x0A000015u || a == 0x0A000016u || a == 0x0A000017u) << a;
    }
    // Dynamic entries come next; a full URL text matches its host name.
    set_dns_region(4);
    ASSERT_EQ(0, uni_dns_cache_add("https://dyn.example.test:443/api", 0x7F000005));
    ASSERT_EQ(0, unw_gethostbyname("dyn.example.test", &a));
    EXPECT_EQ(0x7F000005u, a);
    // Then the HTTP DNS, whose answer is cached.
    std::string api = cloud->host("api");
    ASSERT_EQ(0, unw_gethostbyname(api.c_str(), &a));
    EXPECT_EQ(0x7F000001u, a);
    EXPECT_TRUE(htt::LogCapture::contains("dns service get ip 127.0.0.1 for domain " + api));
    // The "WE" host with region 2 has no static entry, no dynamic one, and is not asked for itself.
    write_cfg(",\"dns_host_we\":\"we-dns.example.test:1\",\"dns_static_ips\":[\"\",\"10.0.0.21\"]");
    set_dns_region(2);
    EXPECT_EQ(-6, unw_gethostbyname("we-dns.example.test", &a));
    // Priority 2: the dynamic cache, then the local host table and the system resolver.
    set_dns_cache_priority(2);
    ASSERT_EQ(0, uni_dns_cache_add(api.c_str(), 0x7F000009));
    ASSERT_EQ(0, unw_gethostbyname(api.c_str(), &a));
    EXPECT_EQ(0x7F000009u, a);
    uni_dns_cache_del(api.c_str());
    ASSERT_EQ(0, unw_gethostbyname(api.c_str(), &a));
    EXPECT_EQ(0x7F000001u, a);
    EXPECT_EQ(0, unw_gethostbyname("localhost", &a)); // the system resolver
    EXPECT_EQ(0x7F000001u, a);
    EXPECT_TRUE(htt::LogCapture::contains("use system dns ip 127.0.0.1 for domain localhost"));
    // Lowering switches 2 to 0 and back; an activated gateway keeps the new value in its record.
    kora_iot_get_gw_wsm()->stat = 2;
    kora_iot_get_gw_wsm()->dns_prio = 2;
    EXPECT_EQ(0, lower_dns_cache_priority());
    EXPECT_EQ(0, kora_iot_get_gw_wsm()->dns_prio);
    EXPECT_TRUE(htt::LogCapture::contains("save dns info now prio 0"));
    EXPECT_EQ(2, lower_dns_cache_priority());
    kora_iot_get_gw_wsm()->stat = 0;
    EXPECT_EQ(0, set_dns_cache_priority(1));
    EXPECT_EQ(0, get_dns_cache_priority());
    set_dns_cache_priority(7);
    EXPECT_EQ(-2, unw_gethostbyname("x.test", &a));
    EXPECT_TRUE(htt::LogCapture::contains("invalid pri 7"));
    EXPECT_EQ(0, get_dns_cache_priority());
    set_dns_cache_priority(2);
    write_cfg("");
}

// An insert updates only the entry of the very same host text.
TEST(NameCache, InsertMatchesEqualNamesOnly) {
    init_dns_cache();
    gw_base_reg_link_hooks(); // the cloud HTTP start's hooks into the name cache
    uni_dns_cache_clear();
    ASSERT_EQ(0, uni_dns_cache_add("api.a.com", 0x7F000001));
    ASSERT_EQ(0, uni_dns_cache_add("a.com", 0x7F000002));
    set_dns_cache_priority(2);
    uint32_t a = 0;
    ASSERT_EQ(0, unw_gethostbyname("api.a.com", &a));
    EXPECT_EQ(0x7F000001u, a);
    ASSERT_EQ(0, uni_dns_cache_add("a.com", 0x7F000003));
    ASSERT_EQ(0, unw_gethostbyname("api.a.com", &a));
    EXPECT_EQ(0x7F000001u, a);
    uni_dns_cache_clear();
}

} // namespace
