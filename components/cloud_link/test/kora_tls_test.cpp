// TLS client against openssl s_server on loopback, with a test CA made at run time: the two
// certificate suites, verification failures and their event, the PSK suite and its server hint
// check, session resumption, the handshake time limit and the stored CA list.
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_link_test_util.h"
#include "dns_cache.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "pal_system.h"
#include "pal_wake.h"
#include "tcp_transporter.h"
#include "tls_transporter.h"
#include "uni_time.h"

namespace {

const char HOST[] = "gw-test.local";
const char PSK[] = "0123456789abcdef0123456789abcdef"; // 32 characters: PSK and identity
const char PREFIX[] = "QxHintPrefix-21chars!";         // 21 characters
const char TAIL[] = "0011223344556677";                // 16 characters
const char AP_PSK[] = "135790";                        // SoftAP PSK: 6 digits

std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) h += std::string(1, d[c >> 4]) + d[c & 15];
    return h;
}

// The clock the gateway layer reads: the real one plus an offset that only grows.
std::atomic<uint64_t> g_clock_offset{0};
uint64_t test_clock() { return pal_system_get_millisecond() + g_clock_offset.load(); }

struct Event {
    int event;
    std::string key;
};
std::vector<Event> g_events;
void on_event(int event, const char *key, const char *key2) {
    g_events.push_back({event, key ? key : ""});
    EXPECT_STREQ(key, key2);
}

// Further names of the test server, for the session cache's capacity.
const int CACHE_HOSTS = KORA_TLS_SESSION_CACHE_SLOTS + 1;
std::string cache_host(int i) { return "h" + std::to_string(i) + ".gw-test.local"; }
std::vector<std::string> gw_names() {
    std::vector<std::string> n = {std::string("DNS:") + HOST};
    for (int i = 0; i < CACHE_HOSTS; i++) n.push_back("DNS:" + cache_host(i));
    return n;
}

struct Pki {
    fx::TempDir dir;
    fx::TestCA ca, foreign;
    std::string gw_crt, gw_key, other_crt, other_key, foreign_crt, foreign_key;
    bool make() {
        fx::TempDir *d = &dir;
        mkdir((*d / "foreign").c_str(), 0755);
        return ca.create(d->path()) && foreign.create(*d / "foreign", "Foreign CA") &&
               ca.issue("gw", HOST, gw_names(), &gw_crt, &gw_key) &&
               ca.issue("other", "other-host.local", {"DNS:other-host.local"}, &other_crt, &other_key) &&
               foreign.issue("fgw", HOST, {std::string("DNS:") + HOST}, &foreign_crt, &foreign_key);
    }
};

class KoraTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        uni_time_set_ms_clock(test_clock);
        pki = new Pki;
        ASSERT_TRUE(pki->make());
        root = new fx::TempRoot(false);
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(on_event));
    }
    static void TearDownTestSuite() {
        delete root;
        delete pki;
    }
    void SetUp() override {
        ASSERT_TRUE(clt::write_cloud_cfg(*root, settings(pki->ca.ca_cert())));
        g_events.clear();
        kora_tls_session_clear(HOST); // every test starts with a free session cache
    }
    static std::string settings(const std::string &root_ca) {
        return std::string("{\"tls_root_ca\":\"") + root_ca + "\",\"tls_builtin_psk\":\"" + PSK +
               "\",\"tls_ap_psk\":\"" + AP_PSK + "\",\"tls_hint_prefix\":\"" + PREFIX + "\",\"dns_static\":{\"" + HOST + "\":\"127.0.0.1\"" + cache_names() + "}}";
    }
    static std::string cache_names() {
        std::string s;
        for (int i = 0; i < CACHE_HOSTS; i++) s += ",\"" + cache_host(i) + "\":\"127.0.0.1\"";
        return s;
    }
    static std::vector<std::string> cert_server(const std::string &crt, const std::string &key,
                                                const char *cipher = "ECDHE-RSA-AES128-SHA256") {
        return {"-cert", crt, "-key", key, "-cipher", cipher, "-www"};
    }
    static std::vector<std::string> psk_server(const std::string &hint) {
        std::vector<std::string> a = {"-nocert", "-psk", hex(PSK), "-psk_identity", PSK,
                                      "-cipher", "PSK-AES128-CBC-SHA256", "-www"};
        if (!hint.empty()) {
            a.push_back("-psk_hint");
            a.push_back(hint);
        }
        return a;
    }
    // One page from the -www server over a TLS transporter; the connect's result.
    static int get_page(int port, std::string *page, const char *host = HOST) {
        kora_transporter_t t = kora_transporter_create(KORA_TRANS_TYPE_TLS);
        int ret = kora_transporter_connect(t, host, port, 10000);
        if (ret == 0) {
            const char req[] = "GET / HTTP/1.0\r\n\r\n";
            EXPECT_EQ((int)strlen(req), kora_transporter_write(t, (const uint8_t *)req, (int)strlen(req), 5000));
            uint8_t buf[2048];
            int n;
            while ((n = kora_transporter_read(t, buf, sizeof buf, 5000)) > 0) page->append((char *)buf, (size_t)n);
        }
        kora_transporter_close(t);
        kora_transporter_destroy(t);
        return ret;
    }
    static Pki *pki;
    static fx::TempRoot *root;
    clt::LogCapture log;
};
Pki *KoraTls::pki;
fx::TempRoot *KoraTls::root;

// The caller's network context of a direct kora_tls_connect: a TCP transporter, optionally
// delivering one byte per receive and taking at most max_send bytes per send.
struct Link {
    kora_transporter_t tcp = tcp_transporter_create();
    size_t max_recv = 0, max_send = 0;
    int sends = 0;
    ~Link() {
        kora_transporter_close(tcp);
        kora_transporter_destroy(tcp);
    }
    static int send(void *ctx, const unsigned char *b, size_t n) {
        Link *l = (Link *)ctx;
        l->sends++;
        if (l->max_send && n > l->max_send) n = l->max_send;
        return kora_transporter_write(l->tcp, b, (int)n, 5000);
    }
    static int recv(void *ctx, unsigned char *b, size_t n) {
        Link *l = (Link *)ctx;
        if (l->max_recv && n > l->max_recv) n = l->max_recv;
        return kora_transporter_read(l->tcp, b, (int)n, 5000);
    }
    // Connects and runs the handshake; over the socket, or (socket_io false) through the callbacks.
    int tls(kora_tls_session **s, int port, bool socket_io = true, const char *host = HOST) {
        int ret = kora_transporter_connect(tcp, "127.0.0.1", port, 0);
        if (ret != 0) return ret;
        int fd = -1;
        kora_transporter_ctrl(tcp, KORA_TRANS_CMD_GET_FD, &fd);
        return kora_tls_connect(s, host, port, 1, this, send, recv, socket_io ? fd : -1, 10);
    }
};

TEST_F(KoraTls, BothCertificateSuitesConnect) {
    for (const char *cipher : {"ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA256"}) {
        SCOPED_TRACE(cipher);
        clt::SServer srv;
        ASSERT_TRUE(srv.start(cert_server(pki->gw_crt, pki->gw_key, cipher)));
        std::string page;
        ASSERT_EQ(0, get_page(srv.port(), &page));
        EXPECT_NE(std::string::npos, page.find(std::string("Cipher is ") + cipher)) << page;
        EXPECT_NE(std::string::npos, page.find("TLSv1.2"));
    }
    EXPECT_TRUE(g_events.empty());
}

TEST_F(KoraTls, SecondConnectToTheHostResumesTheSession) {
    clt::SServer srv;
    ASSERT_TRUE(srv.start(cert_server(pki->gw_crt, pki->gw_key)));
    std::string first, second;
    ASSERT_EQ(0, get_page(srv.port(), &first));
    ASSERT_EQ(0, get_page(srv.port(), &second));
    EXPECT_NE(std::string::npos, first.find("New, TLSv1.2"));
    EXPECT_NE(std::string::npos, second.find("Reused, TLSv1.2")) << second;
}

// Eight hosts hold the eight slots: a ninth host's session is not kept, the eight stay.
TEST_F(KoraTls, SessionCacheKeepsEightHostsWithoutEviction) {
    clt::SServer srv;
    ASSERT_TRUE(srv.start(cert_server(pki->gw_crt, pki->gw_key)));
    std::string page;
    for (int i = 0; i < CACHE_HOSTS; i++) {
        page.clear();
        ASSERT_EQ(0, get_page(srv.port(), &page, cache_host(i).c_str()));
        EXPECT_NE(std::string::npos, page.find("New, ")) << cache_host(i);
    }
    for (int i : {0, KORA_TLS_SESSION_CACHE_SLOTS - 1, KORA_TLS_SESSION_CACHE_SLOTS}) {
        page.clear();
        ASSERT_EQ(0, get_page(srv.port(), &page, cache_host(i).c_str()));
        const char *want = i < KORA_TLS_SESSION_CACHE_SLOTS ? "Reused, " : "New, ";
        EXPECT_NE(std::string::npos, page.find(want)) << cache_host(i);
    }
    for (int i = 0; i < CACHE_HOSTS; i++) kora_tls_session_clear(cache_host(i).c_str());
}

TEST_F(KoraTls, UntrustedServerFailsAndAsksForNewCertificates) {
    struct Case {
        const char *what;
        std::string crt, key;
    };
    const Case cases[] = {
        {"certificate of a foreign CA", pki->foreign_crt, pki->foreign_key},
        {"certificate for another host name", pki->other_crt, pki->other_key},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clt::SServer srv;
        ASSERT_TRUE(srv.start(cert_server(c.crt, c.key)));
        g_events.clear();
        Link link;
        kora_tls_session *s = nullptr;
        EXPECT_EQ(KORA_TLS_ERR_CERT_VERIFY_FAILED, link.tls(&s, srv.port()));
        ASSERT_NE(nullptr, s); // the caller releases a failed session
        EXPECT_EQ(0, kora_tls_disconnect(s));
        ASSERT_EQ(1u, g_events.size());
        EXPECT_EQ(KORA_TLS_EVENT_NEED_CERTS, g_events[0].event);
        EXPECT_EQ(std::string(HOST) + ":" + std::to_string(srv.port()), g_events[0].key);
        // Through the TLS transporter the failure is -1 and the transporter is closed again.
        std::string page;
        EXPECT_EQ(-1, get_page(srv.port(), &page));
        EXPECT_EQ(2u, g_events.size());
    }
}

TEST_F(KoraTls, PskSuiteConnectsForOneConnectWhenTheHintHasThePrefix) {
    clt::SServer srv;
    ASSERT_TRUE(srv.start(psk_server(std::string(PREFIX) + TAIL)));
    kora_tls_set_cert_loaded(0);
    std::string page;
    ASSERT_EQ(0, get_page(srv.port(), &page));
    EXPECT_NE(std::string::npos, page.find("Cipher is PSK-AES128-CBC-SHA256")) << page;
    // The flag was taken by that connect: the next one offers the certificate suites again,
    // which this server does not share.
    page.clear();
    EXPECT_EQ(-1, get_page(srv.port(), &page));
    // No secret of the handshake reaches the log.
    std::string all = log.all();
    EXPECT_EQ(std::string::npos, all.find(PSK));
    EXPECT_EQ(std::string::npos, all.find(hex(PSK)));
    EXPECT_EQ(std::string::npos, all.find(PREFIX));
}

TEST_F(KoraTls, ServerHintIsRefusedUnlessItIsThePrefixAndSixteenBytes) {
    struct Case {
        const char *what;
        std::string hint;
    };
    const Case cases[] = {
        {"37 bytes, another prefix", std::string("QxHintPrefix-21chars?") + TAIL},
        {"36 bytes with the prefix", std::string(PREFIX) + "001122334455667"},
        {"38 bytes with the prefix", std::string(PREFIX) + TAIL + "8"},
        {"no hint", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clt::SServer srv;
        ASSERT_TRUE(srv.start(psk_server(c.hint)));
        kora_tls_set_cert_loaded(0);
        Link link;
        kora_tls_session *s = nullptr;
        EXPECT_EQ(KORA_TLS_ERR_BAD_INPUT_DATA, link.tls(&s, srv.port()));
        kora_tls_disconnect(s);
    }
    EXPECT_TRUE(log.contains("server psk identity hint"));
}

// The hint check reads the records as the library receives them, here one byte at a time.
TEST_F(KoraTls, HintCheckHoldsWhenRecordsArriveByteByByte) {
    for (bool good : {true, false}) {
        SCOPED_TRACE(good ? "prefixed hint" : "foreign hint");
        clt::SServer srv;
        ASSERT_TRUE(srv.start(psk_server(good ? std::string(PREFIX) + TAIL : std::string(37, 'z'))));
        kora_tls_set_cert_loaded(0);
        Link link;
        link.max_recv = 1;
        kora_tls_session *s = nullptr;
        EXPECT_EQ(good ? 0 : KORA_TLS_ERR_BAD_INPUT_DATA, link.tls(&s, srv.port(), false));
        kora_tls_disconnect(s);
    }
}

TEST_F(KoraTls, WriteSendsEveryByteOverALinkThatTakesLittle) {
    clt::SServer srv;
    ASSERT_TRUE(srv.start(cert_server(pki->gw_crt, pki->gw_key)));
    Link link;
    kora_tls_session *s = nullptr;
    ASSERT_EQ(0, link.tls(&s, srv.port()));
    link.max_send = 1000;
    link.sends = 0;
    std::string req = "GET / HTTP/1.0\r\nX-Fill: " + std::string(10000 - 28, 'a') + "\r\n\r\n";
    ASSERT_EQ(10000u, req.size());
    EXPECT_EQ(10000, kora_tls_write(s, (const uint8_t *)req.data(), (uint32_t)req.size()));
    EXPECT_GE(link.sends, 10);
    EXPECT_EQ(-2, kora_tls_write(s, (const uint8_t *)"x", 0));
    EXPECT_EQ(0, kora_tls_disconnect(s));
    EXPECT_EQ(-2, kora_tls_disconnect(nullptr));
}

TEST_F(KoraTls, ReadTimeOutOfTheTransporterComesThroughUnchanged) {
    clt::SServer srv;
    ASSERT_TRUE(srv.start(cert_server(pki->gw_crt, pki->gw_key)));
    kora_transporter_t t = kora_transporter_create(KORA_TRANS_TYPE_TLS);
    ASSERT_EQ(0, kora_transporter_connect(t, HOST, srv.port(), 10000));
    uint8_t buf[64];
    EXPECT_EQ(TCP_TRANS_ERR_TIMEOUT, kora_transporter_read(t, buf, sizeof buf, 100)); // no request sent
    EXPECT_EQ(0, kora_transporter_close(t));
    EXPECT_EQ(0, kora_transporter_close(t));
    EXPECT_TRUE(log.contains("tls transporter already closed"));
    kora_transporter_destroy(t);
}

// A relay from the client to a server that, while holding, keeps the server's bytes until the test
// hands them on.
class HoldRelay {
public:
    explicit HoldRelay(int server_port) : server_port_(server_port), th_([this] { run(); }) {}
    ~HoldRelay() {
        stop_ = true;
        th_.join();
        if (cfd_ >= 0) close(cfd_);
        if (sfd_ >= 0) close(sfd_);
    }
    int port() const { return lst_.port(); }
    void hold() {
        std::lock_guard<std::mutex> g(mu_);
        holding_ = true;
    }
    size_t held() {
        std::lock_guard<std::mutex> g(mu_);
        return held_.size();
    }
    std::string held_bytes(size_t n) {
        std::lock_guard<std::mutex> g(mu_);
        return held_.substr(0, n);
    }
    // Hands n held bytes on; with n beyond them, all, and the relay stops holding (the server's
    // end of the stream follows the bytes).
    void release(size_t n) {
        std::lock_guard<std::mutex> g(mu_);
        bool all = n >= held_.size();
        if (all) n = held_.size();
        EXPECT_EQ((ssize_t)n, send(cfd_, held_.data(), n, MSG_NOSIGNAL));
        held_.erase(0, n);
        if (all) {
            holding_ = false;
            if (server_done_) shutdown(cfd_, SHUT_WR);
        }
    }

private:
    void run() {
        cfd_ = lst_.accept_one();
        sfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)server_port_);
        if (cfd_ < 0 || connect(sfd_, (sockaddr *)&a, sizeof a) != 0) return;
        char buf[4096];
        while (!stop_) {
            pollfd p[2] = {{cfd_, POLLIN, 0}, {sfd_, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) continue;
            if (p[0].revents) {
                ssize_t n = read(cfd_, buf, sizeof buf);
                if (n <= 0) return;
                send(sfd_, buf, (size_t)n, MSG_NOSIGNAL);
            }
            if (p[1].revents) {
                ssize_t n = read(sfd_, buf, sizeof buf);
                std::lock_guard<std::mutex> g(mu_);
                if (n <= 0) {
                    server_done_ = true;
                    if (!holding_) shutdown(cfd_, SHUT_WR);
                    return;
                }
                if (holding_) held_.append(buf, (size_t)n);
                else send(cfd_, buf, (size_t)n, MSG_NOSIGNAL);
            }
        }
    }
    clt::Listener lst_;
    int server_port_;
    std::atomic<int> cfd_{-1};
    int sfd_ = -1;
    std::mutex mu_;
    bool holding_ = false, server_done_ = false;
    std::string held_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// Bytes that arrived at the descriptor and were not yet received.
int unread(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// A wake-up's signal while the library waits for the rest of a record (half of it already
// taken from the socket), and while it holds decrypted bytes not yet handed out: the read ends
// with the time-out result, and the page still comes whole and in order (a lost or moved byte
// would fail the record's MAC).
TEST_F(KoraTls, WakeUpInsideARecordLosesNoByte) {
    clt::SServer srv;
    ASSERT_TRUE(srv.start(cert_server(pki->gw_crt, pki->gw_key)));
    HoldRelay relay(srv.port());
    PAL_WAKE_S *w = pal_wake_make();
    ASSERT_NE(nullptr, w);
    kora_transporter_t t = kora_transporter_create(KORA_TRANS_TYPE_TLS);
    ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_WAKE, w)); // forwarded to the inner TCP
    ASSERT_EQ(0, kora_transporter_connect(t, HOST, relay.port(), 10000));
    int fd = -1;
    ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_GET_FD, &fd));
    relay.hold();
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ((int)strlen(req), kora_transporter_write(t, (const uint8_t *)req, (int)strlen(req), 5000));
    ASSERT_TRUE(fx::wait_for([&] { return relay.held() >= 5; }));
    std::string hdr = relay.held_bytes(5);
    ASSERT_EQ(23, hdr[0]); // application data
    size_t rec = 5 + (((size_t)(uint8_t)hdr[3] << 8) | (uint8_t)hdr[4]);
    ASSERT_TRUE(fx::wait_for([&] { return relay.held() >= rec; }));

    uint8_t buf[4096];
    auto read_forever = [&](int len) { return kora_transporter_read(t, buf, len, KORA_TRANS_WAIT_FOREVER); };
    relay.release(rec / 2);
    ASSERT_TRUE(fx::wait_for([&] { return unread(fd) == (int)(rec / 2); }));
    auto waiting = std::async(std::launch::async, read_forever, (int)sizeof buf);
    ASSERT_TRUE(fx::wait_for([&] { return unread(fd) == 0; })); // the half is with the library
    pal_wake_signal(w);
    EXPECT_EQ(TCP_TRANS_ERR_TIMEOUT, waiting.get());

    relay.release(SIZE_MAX);
    ASSERT_EQ(16, read_forever(16));
    std::string page((char *)buf, 16);
    pal_wake_signal(w); // the rest of the record is decrypted already: the next read hands it out
    int n = read_forever((int)sizeof buf);
    EXPECT_GT(n, 0);
    int timeouts = 0;
    for (; n > 0 || (n == TCP_TRANS_ERR_TIMEOUT && ++timeouts < 3); n = read_forever((int)sizeof buf))
        if (n > 0) page.append((char *)buf, (size_t)n);
    EXPECT_EQ(0u, page.find("HTTP/1.0 200 ok\r\n")) << page;
    EXPECT_NE(std::string::npos, page.find("</BODY></HTML>")) << page;
    EXPECT_LE(timeouts, 1); // at most the signal left over
    kora_transporter_close(t);
    kora_transporter_destroy(t);
    pal_wake_release(w);
}

// A peer that never completes: want-read until 18 whole seconds of the gateway's clock passed.
TEST_F(KoraTls, HandshakeGivesUpAfterEighteenSeconds) {
    struct Stall {
        int recvs = 0;
        static int send(void *, const unsigned char *, size_t n) { return (int)n; }
        static int recv(void *ctx, unsigned char *, size_t) {
            ((Stall *)ctx)->recvs++;
            g_clock_offset += 1000;
            return KORA_TLS_ERR_WANT_READ;
        }
    } stall;
    kora_tls_session *s = nullptr;
    EXPECT_EQ(KORA_TLS_ERR_WANT_READ, kora_tls_connect(&s, HOST, 8883, 1, &stall, Stall::send, Stall::recv, -1, 10));
    // Whole seconds of the clock: the start may lie anywhere inside its second.
    EXPECT_GE(stall.recvs, KORA_TLS_HANDSHAKE_LIMIT_S - 1);
    EXPECT_LE(stall.recvs, KORA_TLS_HANDSHAKE_LIMIT_S + 1);
    EXPECT_TRUE(log.contains("mbedtls_ssl_handshake returned 6900"));
    kora_tls_disconnect(s);
}

TEST_F(KoraTls, CertificatesStoredInTheKeyValueStoreAreTrusted) {
    mkdir(root->at("/data").c_str(), 0755);
    mkdir(root->at("/data/kv").c_str(), 0755);
    ASSERT_EQ(0, ws_db_init("/data/kv/", nullptr));
    std::string b64;
    ASSERT_EQ(0, fx::sh("openssl x509 -in '" + pki->ca.ca_cert() + "' -outform DER | openssl base64 -A", &b64));
    // The built-in anchor is a foreign CA: only the stored one covers the server.
    ASSERT_TRUE(clt::write_cloud_cfg(*root, settings(pki->foreign.ca_cert())));
    clt::SServer srv;
    ASSERT_TRUE(srv.start(cert_server(pki->gw_crt, pki->gw_key)));
    std::string page;
    EXPECT_EQ(-1, get_page(srv.port(), &page));

    ASSERT_EQ(0, wd_common_write("tls_ca_cnt", (const uint8_t *)"1", 2));
    ASSERT_EQ(0, wd_common_write("tls_ca0", (const uint8_t *)b64.c_str(), (uint32_t)b64.size() + 1));
    ASSERT_EQ(0, kora_tls_load_local_ca());
    EXPECT_TRUE(log.contains("Parse DER tls_ca0"));
    EXPECT_EQ(0, get_page(srv.port(), &page));

    // A count that names a missing entry: nothing is loaded. (A new server: a session of the
    // old one would be resumed without a certificate.)
    ASSERT_EQ(0, wd_common_write("tls_ca_cnt", (const uint8_t *)"2", 2));
    EXPECT_NE(0, kora_tls_load_local_ca());
    EXPECT_TRUE(log.contains("read tls_ca1 fail."));
    clt::SServer srv2;
    ASSERT_TRUE(srv2.start(cert_server(pki->gw_crt, pki->gw_key)));
    EXPECT_EQ(-1, get_page(srv2.port(), &page));

    // A corrupt stored certificate is passed over unless it is the last one parsed.
    ASSERT_EQ(0, wd_common_write("tls_ca_cnt", (const uint8_t *)"3", 2));
    const std::string junk = "bm90IGEgY2VydGlmaWNhdGU="; // "not a certificate"
    for (const auto &order : {std::vector<std::string>{b64, junk, b64}, std::vector<std::string>{b64, b64, junk}}) {
        for (int i = 0; i < 3; i++) {
            std::string key = "tls_ca" + std::to_string(i);
            ASSERT_EQ(0, wd_common_write(key.c_str(), (const uint8_t *)order[i].c_str(), (uint32_t)order[i].size() + 1));
        }
        ASSERT_EQ(0, kora_tls_load_local_ca());
        clt::SServer fresh;
        ASSERT_TRUE(fresh.start(cert_server(pki->gw_crt, pki->gw_key)));
        page.clear();
        bool last_good = order[2] == b64;
        EXPECT_EQ(last_good ? 0 : -1, get_page(fresh.port(), &page)) << (last_good ? "second corrupt" : "third corrupt");
    }
    EXPECT_TRUE(log.contains("cert <1> parse fail."));

    ASSERT_EQ(0, wd_common_delete("tls_ca_cnt"));
    EXPECT_EQ(0, kora_tls_load_local_ca());
    EXPECT_TRUE(log.contains("load tls_ca_cnt fail. no ca in local db"));
    ws_db_uninit();
}

// A custom CA of the TLS layer replaces every other trust anchor.
TEST_F(KoraTls, CustomCaReplacesTheOtherTrustAnchors) {
    ASSERT_TRUE(clt::write_cloud_cfg(*root, settings(pki->foreign.ca_cert())));
    clt::SServer srv;
    ASSERT_TRUE(srv.start(cert_server(pki->gw_crt, pki->gw_key)));
    std::string pem, page;
    ASSERT_TRUE(fx::read_file(pki->ca.ca_cert(), &pem));
    ASSERT_EQ(0, kora_tls_set_custom_ca(pem.c_str(), (uint32_t)pem.size() + 1));
    EXPECT_EQ(0, get_page(srv.port(), &page));
    EXPECT_TRUE(log.contains("load custom cert."));
    ASSERT_EQ(0, kora_tls_set_custom_ca(nullptr, 0));
    clt::SServer srv2; // a fresh server: no session to resume
    ASSERT_TRUE(srv2.start(cert_server(pki->gw_crt, pki->gw_key)));
    EXPECT_EQ(-1, get_page(srv2.port(), &page));
}

TEST_F(KoraTls, OnlyRequiredVerificationIsAccepted) {
    EXPECT_EQ(-2, kora_tls_set_verify_mode(KORA_TLS_VERIFY_NONE));
    EXPECT_EQ(-2, kora_tls_set_verify_mode(KORA_TLS_VERIFY_OPTIONAL));
    EXPECT_EQ(0, kora_tls_set_verify_mode(KORA_TLS_VERIFY_REQUIRED));
    kora_tls_session *s = nullptr;
    EXPECT_EQ(-2, kora_tls_connect(nullptr, HOST, 1, 1, &s, Link::send, Link::recv, -1, 1));
    EXPECT_EQ(-1, kora_tls_connect(&s, HOST, 1, 1, nullptr, Link::send, Link::recv, -1, 1));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(-2, kora_tls_psk_connect_fd(&s, -1, 10, 0));
    EXPECT_EQ(nullptr, s);
    EXPECT_TRUE(log.contains("socket_fd is -1"));
}

// SoftAP provisioning: ECDHE-PSK with the configured PSK and the identity "psk_identity".
TEST_F(KoraTls, SoftApPskConnectionReadsUntilCloseNotify) {
    clt::SServer srv;
    ASSERT_TRUE(srv.start({"-nocert", "-psk", hex(AP_PSK), "-psk_identity", "psk_identity", "-cipher",
                           "ECDHE-PSK-AES128-CBC-SHA256", "-www"}));
    Link link;
    ASSERT_EQ(0, kora_transporter_connect(link.tcp, "127.0.0.1", srv.port(), 0));
    int fd = -1;
    kora_transporter_ctrl(link.tcp, KORA_TRANS_CMD_GET_FD, &fd);
    kora_tls_session *s = nullptr;
    ASSERT_EQ(0, kora_tls_psk_connect_fd(&s, fd, 10, 0));
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ((int)strlen(req), kora_tls_write_ap(s, (const uint8_t *)req, (uint32_t)strlen(req)));
    std::string page;
    uint8_t buf[1024];
    int n;
    while ((n = kora_tls_read_ap(s, buf, sizeof buf)) > 0) page.append((char *)buf, (size_t)n);
    EXPECT_EQ(0, n); // the server's close-notify
    EXPECT_NE(std::string::npos, page.find("ECDHE-PSK-AES128-CBC-SHA256")) << page;
    EXPECT_EQ(0, kora_tls_disconnect_ap(s));
    EXPECT_EQ(std::string::npos, log.all().find(AP_PSK));

    // Without a PSK calculator the computed-PSK variant fails and leaves nothing in out.
    kora_tls_session *none = nullptr;
    EXPECT_EQ(-1, kora_tls_psk_connect_fd(&none, fd, 10, 1));
    EXPECT_EQ(nullptr, none);
    EXPECT_TRUE(log.contains("psk cacl error"));
}

// The port 7001 key: 37 bytes, longer than the 32 Debian's mbedTLS takes through its setter.
const char AP_UUID[] = "qx0123456789abcd";
int computed_psk(uint8_t *psk, uint32_t size) {
    if (size < 37) return -1;
    for (uint32_t i = 0; i < 37; i++) psk[i] = (uint8_t)(0xA0 + i);
    return 0;
}
std::string computed_psk_hex() {
    uint8_t k[40];
    computed_psk(k, sizeof k);
    return hex(std::string((const char *)k, 37));
}

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

// The stepped SoftAP handshake with the computed key on a non-blocking socket, as the port 7001
// server drives it. The phone's server (openssl s_server, which refuses any other identity) sees
// TLS 1.2, ECDHE-PSK-AES128-CBC-SHA256, the identity uuid, encrypt-then-MAC and the extended
// master secret; its identity hint is ignored. It picks x25519 from the groups offered, or
// P-521 (the largest shared secret beside the 37-byte key) when it takes only that. A server with
// another key fails the handshake and nothing is kept.
TEST_F(KoraTls, SoftApComputedKeyStepsThroughTheHandshake) {
    kora_tls_reg_constant(AP_UUID, "authkey", "pskkey");
    kora_tls_set_ap_psk_calc_cb(computed_psk);
    struct Case {
        std::string key;
        const char *groups; // the server's only group, or null for its defaults
        const char *curve;  // the group it picks; null: the handshake fails
    };
    const Case cases[] = {{computed_psk_hex(), nullptr, "ecdh_x25519"},
                          {computed_psk_hex(), "P-521", "secp521r1"},
                          {std::string(74, '5'), nullptr, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.curve ? c.curve : "other key");
        std::vector<std::string> args = {"-nocert", "-psk", c.key, "-psk_identity", AP_UUID, "-psk_hint",
                                         "phone-hint", "-cipher", "ECDHE-PSK-AES128-CBC-SHA256", "-www", "-trace"};
        if (c.groups) args.insert(args.end(), {"-groups", c.groups});
        clt::SServer srv;
        ASSERT_TRUE(srv.start(args));
        Link link;
        ASSERT_EQ(0, kora_transporter_connect(link.tcp, "127.0.0.1", srv.port(), 0));
        int fd = -1;
        kora_transporter_ctrl(link.tcp, KORA_TRANS_CMD_GET_FD, &fd);
        kora_tls_session *s = nullptr;
        int ret = kora_tls_psk_handshake_start(&s, fd, 10, 1);
        int turns = 0;
        while (ret > 0) {
            struct pollfd p = {fd, (short)(ret == KORA_TLS_HS_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ASSERT_EQ(1, poll(&p, 1, 10000));
            ret = kora_tls_psk_handshake_step(&s);
            turns++;
        }
        if (!c.curve) {
            EXPECT_GT(0, ret);
            EXPECT_EQ(nullptr, s);
            continue;
        }
        ASSERT_EQ(0, ret);
        EXPECT_GT(turns, 0); // the server's flights came while the socket did not block
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ((int)strlen(req), kora_tls_write_ap(s, (const uint8_t *)req, (uint32_t)strlen(req)));
        std::string page;
        uint8_t buf[1024];
        int n;
        while ((n = kora_tls_read_ap(s, buf, sizeof buf)) > 0) page.append((char *)buf, (size_t)n);
        EXPECT_EQ(0, n);
        EXPECT_EQ(0, kora_tls_disconnect_ap(s));
        for (const char *want : {"Protocol  : TLSv1.2", "Cipher    : ECDHE-PSK-AES128-CBC-SHA256",
                                 "PSK identity: qx0123456789abcd", "Extended master secret: yes"})
            EXPECT_NE(std::string::npos, page.find(want)) << want << "\n" << page;
        std::string trace = srv.output();
        EXPECT_NE(std::string::npos, trace.find(std::string("named_curve: ") + c.curve)) << trace;
        EXPECT_EQ(2u, count_of(trace, "encrypt_then_mac(22)")) << trace; // offered and taken
    }
    EXPECT_EQ(std::string::npos, log.all().find(computed_psk_hex()));
    kora_tls_set_ap_psk_calc_cb(nullptr);
    kora_tls_reg_constant(nullptr, nullptr, nullptr);
}

TEST(KoraTlsErr, LibraryCodesGetTheNumbersOfVersionThree) {
    struct Case {
        int v2, v3;
    };
    const Case cases[] = {
        {-0x7300, -0x6600},      // unknown cipher: 3 has no such code; -0x7300 is its decode error
        {-0x7B00, -0x7300},      // bad ServerKeyExchange -> decode error
        {-0x7980, -0x7300},      // bad ServerHello -> decode error
        {-0x6980, -0x6E00},      // no usable suite -> handshake failure
        {-0x6900, -0x6900},      // want-read
        {-0x6880, -0x6880},      // want-write
        {-0x7000, -0x7000},      // crypto in progress
        {-0x7880, -0x7880},      // close-notify
        {-0x7100, -0x7100},      // bad input data
        {-0x2700, -0x2700},      // X.509 verification
        {-23, -23},              // the transporter's time-out
        {-100, -100},            // the socket callback's time-out
        {1234, 1234},            // byte counts
    };
    for (const Case &c : cases) EXPECT_EQ(c.v3, kora_tls_err(c.v2)) << std::hex << -c.v2;
}

} // namespace
