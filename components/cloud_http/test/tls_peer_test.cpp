// Against a TLS peer whose answers the test writes: a TLS transporter's own CA serves only its own
// connects; the transporter registry; endpoint discovery and HTTP DNS answers with missing, broken
// or refused members.
#include <stdlib.h>
#include "gw_base.h"
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "gw_cntl.h"
#include "gateway_identity_fixture.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"
#include "kora_iot_httpc.h"
#include "kora_tls.h"
#include "kora_transporter.h"
#include "kora_ws_db_kv.h"
#include "uni_network.h"
#include "uni_utilities.h"

namespace {

const char *HOST = "dns-peer.test";

class TlsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        htt::LogCapture::install();
        uni_random_init();
        root = new fx::TempRoot(false);
        pki = new fx::TempDir;
        mkdir((pki->path() + "/ca").c_str(), 0755);
        mkdir((pki->path() + "/foreign").c_str(), 0755);
        ASSERT_TRUE(ca.create(pki->path() + "/ca", "Peer CA"));
        ASSERT_TRUE(foreign.create(pki->path() + "/foreign", "Foreign CA"));
        ASSERT_TRUE(ca.issue("peer", HOST, {std::string("DNS:") + HOST}, &crt, &key));
        answer_file = pki->path() + "/answer.json";
        ASSERT_TRUE(fx::write_file(answer_file, "{}"));
        peer = new htt::HttpPeer;
        ASSERT_TRUE(peer->start({"--tls", crt, key, "--answer", answer_file}));
        mkdir(root->at("/data").c_str(), 0755);
        mkdir(root->at("/data/kv").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/kv/", nullptr));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        init_dns_cache();
        gw_base_reg_link_hooks(); // the cloud HTTP start's hooks into the name cache
        ASSERT_EQ(0, kora_tls_init(nullptr));
        fx::GatewayIdentity ident;
        ident.uuid = "uuidpeer";
        ident.authkey = "authkeypeer";
        ident.psk_key = "pskpeer";
        fx::set_gateway_identity(ident);
    }
    static void TearDownTestSuite() {
        delete peer;
        ws_db_uninit();
        delete pki;
        delete root;
    }
    static void write_cfg(const std::string &root_ca) {
        std::string cfg = "{\"tls_root_ca\":\"" + root_ca + "\",\"dns_host\":\"" + HOST + ":" +
                          std::to_string(peer->port()) + "\",\"dns_static\":{\"" + HOST + "\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
    }
    void SetUp() override {
        htt::LogCapture::clear();
        kora_tls_set_cert_loaded(1);
        kora_tls_session_clear(HOST);
    }
    static fx::TempRoot *root;
    static fx::TempDir *pki;
    static fx::TestCA ca, foreign;
    static std::string crt, key, answer_file;
    static htt::HttpPeer *peer;
};
fx::TempRoot *TlsPeer::root = nullptr;
fx::TempDir *TlsPeer::pki = nullptr;
fx::TestCA TlsPeer::ca, TlsPeer::foreign;
std::string TlsPeer::crt, TlsPeer::key, TlsPeer::answer_file;
htt::HttpPeer *TlsPeer::peer = nullptr;

// GET /cl/3 over a connected transporter.
std::string get_over(kora_transporter_t t) {
    const char req[] = "GET /cl/3 HTTP/1.1\r\nHost: x\r\n\r\n";
    if (kora_transporter_write(t, (const uint8_t *)req, (int)strlen(req), 2000) != (int)strlen(req)) return "";
    std::string got;
    uint8_t buf[256];
    while (got.find("abc") == std::string::npos) {
        int n = kora_transporter_read(t, buf, sizeof buf, 2000);
        if (n <= 0) break;
        got.append((char *)buf, (size_t)n);
    }
    return got;
}

TEST_F(TlsPeer, OwnCaServesOnlyItsTransporter) {
    write_cfg(foreign.ca_cert()); // the built-in trust does not know the peer
    std::string pem;
    ASSERT_TRUE(fx::read_file(ca.ca_cert(), &pem));
    kora_transporter_t own = kora_transporter_create(KORA_TRANS_TYPE_TLS);
    ASSERT_EQ(0, kora_transporter_ctrl(own, KORA_TRANS_CMD_SET_CA, (void *)pem.c_str()));
    ASSERT_EQ(0, kora_transporter_connect(own, HOST, peer->port(), 5000));
    EXPECT_NE(std::string::npos, get_over(own).find("abc"));
    EXPECT_EQ(1, htt::LogCapture::count("load custom cert."));
    kora_transporter_close(own);
    kora_tls_session_clear(HOST);
    // Another transporter made after it trusts the built-in set only.
    kora_transporter_t other = kora_transporter_create(KORA_TRANS_TYPE_TLS);
    EXPECT_EQ(-1, kora_transporter_connect(other, HOST, peer->port(), 5000));
    EXPECT_EQ(1, htt::LogCapture::count("load custom cert."));
    EXPECT_TRUE(htt::LogCapture::contains("tls transporter connect err:"));
    kora_transporter_close(other);
    EXPECT_TRUE(htt::LogCapture::contains("tls transporter already closed"));
    kora_tls_session_clear(HOST);
    // The first one connects again with its own CA.
    ASSERT_EQ(0, kora_transporter_connect(own, HOST, peer->port(), 5000));
    EXPECT_EQ(2, htt::LogCapture::count("load custom cert."));
    int fd = -1;
    EXPECT_EQ(0, kora_transporter_ctrl(own, KORA_TRANS_CMD_GET_FD, &fd));
    EXPECT_GE(fd, 0);
    kora_transporter_close(own);

    // The registry holds two named transporters.
    kora_transport_array *arr = kora_transport_array_create();
    ASSERT_NE(nullptr, arr);
    EXPECT_TRUE(htt::LogCapture::contains("p_trans array:0x"));
    kora_transporter_t tcp = kora_transporter_create(KORA_TRANS_TYPE_TCP);
    kora_transporter_t third = kora_transporter_create(KORA_TRANS_TYPE_TCP);
    EXPECT_EQ(0, kora_transport_array_add(arr, own, "tls"));
    EXPECT_EQ(0, kora_transport_array_add(arr, tcp, "tcp"));
    EXPECT_EQ(-22, kora_transport_array_add(arr, third, "more"));
    EXPECT_EQ(own, kora_transport_array_find(arr, "tls"));
    EXPECT_STREQ("tcp", kora_transport_array_find(arr, "tcp")->name);
    EXPECT_EQ(nullptr, kora_transport_array_find(arr, "more"));
    kora_transport_array_destroy(arr); // destroys own and tcp
    kora_transporter_destroy(third);
    kora_transporter_destroy(other);
}

// Discovery answers the peer gives, with the outcome and what the record holds after.
TEST_F(TlsPeer, DiscoveryAnswers) {
    write_cfg(ca.ca_cert());
    const std::string ok_pair = "\"httpUrl\":{\"addr\":\"https://api.peer.test/api\",\"ips\":[\"127.0.0.9\"]},"
                                "\"mqttUrl\":{\"addr\":\"mq.peer.test\",\"ips\":[\"127.0.0.9\"]}";
    const std::string psk_pair = ",\"httpsPSKUrl\":{\"addr\":\"psk.peer.test\",\"ips\":[\"1.2.3.4\"]},"
                                 "\"mqttsPSKUrl\":{\"addr\":\"mqpsk.peer.test\",\"ips\":[\"1.2.3.4\"]}";
    const std::string key44(44, 'k'), key45(45, 'k');
    struct Case {
        uint8_t mode;
        std::string answer;
        int ret;
        const char *log;
        const char *psk21;
    } cases[] = {
        {0, "{\"mqttUrl\":{\"addr\":\"m\",\"ips\":[\"1.1.1.1\"]}}", -2, "httpUrl/mqttUrl null", ""},
        {0, "{\"httpUrl\":{\"addr\":\"h\",\"ips\":\"1.1.1.1\"},\"mqttUrl\":{\"addr\":\"m\",\"ips\":[\"1.1.1.1\"]}}", -2,
         "parse url config fail", ""},
        {0, "{" + ok_pair + ",\"aispeech\":{\"addr\":7}}", -2, "parse url config fail for aispeech", ""},
        {0, "{" + ok_pair + ",\"ghostUrl\":{\"ips\":[]}}", -2, "parse url config fail for ghostUrl", ""},
        {3, "{" + ok_pair + psk_pair + "}", 0, "httpsSelfUrl/mqttsSelfUrl null", ""},
        {6, "{" + ok_pair + ",\"httpsVerifyUrl\":{\"addr\":1},\"mqttsVerifyUrl\":{}}", -2,
         "parse url config fail for httpsVerifyUrl or mqttsVerifyUrl", ""},
        {2, "{" + ok_pair + "}", 0, "httpsPSKUrl/mqttsPSKUrl null", ""}, // missing only logs
        {2, "{" + ok_pair + psk_pair + ",\"psk_key\":\"" + key44 + "\"}", 0, "mq_psk_url: set",
         key44.c_str()},
        {2, "{" + ok_pair + psk_pair + ",\"psk_key\":\"" + key45 + "\"}", 0, "psk_key too long: 45", ""},
        {0, "{\"errcode\":\"bad sign\"}", -4364, "fail to get cloud url -4364", ""},
        {0, "not json", -8, "json parse fail. Rev:8 bytes", ""},
    };
    GW_ACTV_IF_S *a = kora_iot_get_gw_actv();
    for (const Case &c : cases) {
        htt::LogCapture::clear();
        ASSERT_TRUE(fx::write_file(answer_file, c.answer));
        a->dy_tls_m = c.mode;
        strcpy(a->psk21_key, "previous");
        EXPECT_EQ(c.ret, http_iot_dns_get_cloud_url()) << c.answer;
        EXPECT_TRUE(htt::LogCapture::contains(c.log)) << c.answer;
        if (c.ret == 0 && c.mode == 2) {
            EXPECT_STREQ(c.psk21, a->psk21_key) << c.answer;
        }
    }
    // A success without "caArr" leaves no stored CA list.
    ASSERT_EQ(0, wd_common_write("tls_ca_cnt", (const uint8_t *)"1\0\0\0", 5));
    ASSERT_TRUE(fx::write_file(answer_file, "{" + ok_pair + "}"));
    a->dy_tls_m = 5;
    ASSERT_EQ(0, http_iot_dns_get_cloud_url());
    int exist = 1;
    EXPECT_EQ(0, wd_common_exist("tls_ca_cnt", &exist));
    EXPECT_EQ(0, exist);
    EXPECT_STREQ("https://api.peer.test/api", a->h_url);
    EXPECT_STREQ("127.0.0.9", a->h_ip);
    // The endpoints seeded the name cache.
    uint32_t addr = 0;
    set_dns_cache_priority(2);
    ASSERT_EQ(0, unw_gethostbyname("api.peer.test", &addr));
    EXPECT_EQ(0x7F000009u, addr);
    a->dy_tls_m = 0;
    a->psk21_key[0] = 0;
}

TEST_F(TlsPeer, CustomDnsAnswers) {
    write_cfg(ca.ca_cert());
    struct {
        const char *answer;
        int ret;
        const char *log;
    } cases[] = {
        {"{\"x.test\":{\"Ips\":[\"10.9.8.7\"]}}", 0, "get ip 10.9.8.7"},
        {"{\"x.test\":{}}", -1, "no json obj for ips"},
        {"{\"y.test\":{}}", -1, "no json obj for x.test"},
        {"{\"x.test\":{\"Ips\":[]}}", -1, "no ip return from dns server."},
        {"{\"errcode\":1}", -4364, "custom dns fail.x.test"},
    };
    for (const auto &c : cases) {
        htt::LogCapture::clear();
        ASSERT_TRUE(fx::write_file(answer_file, c.answer));
        uint32_t addr = 0;
        EXPECT_EQ(c.ret, uni_dns_query_custom("x.test", &addr)) << c.answer;
        EXPECT_TRUE(htt::LogCapture::contains(c.log)) << c.answer;
        if (c.ret == 0) {
            EXPECT_EQ(0x0A090807u, addr);
        }
    }
}

} // namespace
