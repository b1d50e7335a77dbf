// Kept sessions of an https host named without a port, in a network namespace of its own so that
// the TLS peer can listen on 443: the session keeps the port the URL implies (80) while the
// connection uses 443; the keep time runs on the driven clock.
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "http_inf.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "uni_network.h"
#include "uni_utilities.h"

namespace {

const char *HOST = "session-peer.test";

struct Got {
    std::string body;
};

int collect(http_inf_session *r) {
    Got *g = (Got *)r->ctx;
    uint8_t buf[256];
    for (int n; (n = r->read(r->conn, buf, sizeof buf)) > 0;) g->body.append((char *)buf, (size_t)n);
    return 0;
}

int run(const std::string &url, Got *g) {
    http_inf_req r;
    memset(&r, 0, sizeof r);
    r.method = HTTP_METHOD_GET;
    r.version = 1;
    r.url = url.c_str();
    return http_inf_run_req_session(&r, url.c_str(), 0x03, collect, nullptr, g);
}

TEST(HttpSessionNetns, HttpsWithoutPortKeepsPort80InItsSession) {
    FX_REQUIRE_NETNS();
    htt::LogCapture::install();
    htt::Clock::install();
    uni_random_init();
    fx::TempRoot root(false);
    fx::TempDir pki;
    fx::TestCA ca;
    std::string crt, key;
    ASSERT_TRUE(ca.create(pki.path(), "Session CA"));
    ASSERT_TRUE(ca.issue("peer", HOST, {std::string("DNS:") + HOST}, &crt, &key));
    htt::HttpPeer peer;
    ASSERT_TRUE(peer.start({"--tls", crt, key, "--port", "443"}));
    mkdir(root.at("/appconfigs").c_str(), 0755);
    ASSERT_TRUE(fx::write_file(root.at(KORA_CLOUD_CFG_FILE), "{\"tls_root_ca\":\"" + ca.ca_cert() +
                                                                "\",\"dns_static\":{\"" + HOST + "\":\"127.0.0.1\"}}"));
    kora_cloud_cfg_reset();
    init_dns_cache();
    ASSERT_EQ(0, kora_tls_init(nullptr));
    kora_tls_set_cert_loaded(1);

    std::string base = std::string("https://") + HOST;
    std::string tag = base + ":80";
    Got a, b, c;
    ASSERT_EQ(0, run(base + "/cl/4", &a));
    ASSERT_EQ(0, run(base + "/chunked/5", &b));
    EXPECT_EQ("abcd", a.body);
    EXPECT_EQ("abcde", b.body);
    EXPECT_EQ(1, htt::LogCapture::count("NEW HTTP Session " + tag + "."));
    EXPECT_EQ(1, http_inf_session_count());
    htt::Clock::advance(5001);
    ASSERT_TRUE(htt::LogCapture::wait_for("HTTP Session " + tag + " timeout."));
    ASSERT_EQ(0, run(base + "/cl/4", &c));
    EXPECT_EQ(2, htt::LogCapture::count("NEW HTTP Session " + tag + "."));

    // An answer ended by the close served its callback but took the connection with it.
    Got d;
    EXPECT_EQ(HTTP_INF_ERR_SESSION_GONE, run(base + "/until_close", &d));
    EXPECT_EQ("all of it", d.body);
    EXPECT_EQ(0, http_inf_session_count());
    // A URL without a scheme is refused before any connection.
    Got e;
    EXPECT_EQ(-1, run(std::string(HOST) + "/cl/1", &e));
    EXPECT_EQ(0, http_inf_session_count());
}

} // namespace
