// HTTP request layer against a raw HTTP peer on loopback: request heads byte for byte, chunked
// request bodies, sized, chunked, broken and malformed answers, ranges, kept sessions with their
// expiry on the driven clock, raw exchanges, the URL object and the session manager.
#include "http_inf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator interface (GCC ships the library, not the header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

#include "dns_cache.h"
#include "http_manager.h"
#include "http_test_util.h"
#include "kora_iot_httpc.h"

namespace {

struct Got {
    int status = 0;
    uint32_t length = 0;
    uint32_t chunked = 0;
    std::string body;
    int read_ret = 0;
};

// Reads the whole content into the Got of the context.
int collect(http_inf_session *r) {
    Got *g = (Got *)r->ctx;
    g->status = (int)r->status;
    g->length = r->content_length;
    g->chunked = r->chunked;
    uint8_t buf[700];
    for (;;) {
        int n = r->read(r->conn, buf, sizeof buf);
        if (n <= 0) {
            g->read_ret = n;
            break;
        }
        g->body.append((const char *)buf, (size_t)n);
    }
    return 0;
}

int fail_cb(http_inf_session *) { return -77; }

// The body as the cloud answer reader takes it.
int read_with_body_reader(http_inf_session *r) {
    char *text = nullptr;
    int ret = iot_httpc_read_body(r, &text);
    if (ret == 0) {
        ((Got *)r->ctx)->body = text;
        pal_free(text);
    }
    return ret;
}

class HttpInf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        htt::LogCapture::install();
        htt::Clock::install();
        init_dns_cache();
        peer = new htt::HttpPeer;
        ASSERT_TRUE(peer->start());
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override { htt::LogCapture::clear(); }
    static int conns() {
        Got g;
        http_inf_get(peer->url("/stats").c_str(), collect, &g, nullptr, nullptr);
        cJSON *j = cJSON_Parse(g.body.c_str());
        int n = j ? cJSON_GetObjectItem(j, "conns")->valueint : -1;
        cJSON_Delete(j);
        return n;
    }
    static htt::HttpPeer *peer;
};
htt::HttpPeer *HttpInf::peer = nullptr;

void add_two(http_conn *c, void *) {
    http_add_header(c, "X-One", "1");
    http_add_header(c, "X-Two", "2");
}

TEST_F(HttpInf, RequestHeadInOrder) {
    Got g;
    std::string url = peer->url("/echo?a=1&b=2");
    const char body[] = "data=ABCDEF";
    ASSERT_EQ(0, http_inf_post(url.c_str(), collect, (const uint8_t *)body, (uint32_t)strlen(body), add_two, nullptr,
                               nullptr, &g, 0x23, 0));
    std::string want = "POST /echo?a=1&b=2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer->port()) +
                       "\r\nUser-Agent: KORA_IOT_SDK\r\nConnection: keep-alive\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n"
                       "X-One: 1\r\nX-Two: 2\r\n\r\ndata=ABCDEF";
    EXPECT_EQ(want, g.body);
    EXPECT_EQ(200, g.status);

    // JSON wins over the form type; close; a range; a GET has no length.
    http_inf_req r;
    memset(&r, 0, sizeof r);
    r.method = HTTP_METHOD_GET;
    r.url = url.c_str();
    r.version = 0;
    r.range_start = 10;
    r.range_len = 5;
    Got g2;
    ASSERT_EQ(0, http_inf_exec(&r, url.c_str(), 0x75, collect, nullptr, &g2, nullptr));
    want = "GET /echo?a=1&b=2 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer->port()) +
           "\r\nUser-Agent: KORA_IOT_SDK\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Range: bytes=10-14\r\n\r\n";
    EXPECT_EQ(want, g2.body);
}

TEST_F(HttpInf, ChunkedRequestBodyInPiecesOfAtMost4096) {
    std::string body(10000, 'x');
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)('A' + i % 23);
    Got g;
    ASSERT_EQ(0, http_inf_post(peer->url("/echo").c_str(), collect, (const uint8_t *)body.data(),
                               (uint32_t)body.size(), nullptr, nullptr, nullptr, &g, 0x09, 0));
    size_t at = g.body.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, at);
    EXPECT_NE(std::string::npos, g.body.find("Transfer-Encoding: chunked\r\n"));
    EXPECT_EQ(std::string::npos, g.body.find("Content-Length"));
    std::string wire = g.body.substr(at + 4);
    EXPECT_EQ("1000\r\n" + body.substr(0, 4096) + "\r\n1000\r\n" + body.substr(4096, 4096) + "\r\n710\r\n" +
                  body.substr(8192) + "\r\n0\r\n\r\n",
              wire);
}

TEST_F(HttpInf, RefusedBeforeAnythingIsSent) {
    int before = conns();
    Got g;
    const uint8_t b[] = "x";
    // keep-alive and close together
    EXPECT_EQ(HTTP_INF_ERR_PREPARE,
              http_inf_post(peer->url("/echo").c_str(), collect, b, 1, nullptr, nullptr, nullptr, &g, 0x06, 0));
    // a PUT without length and without chunks
    EXPECT_EQ(HTTP_INF_ERR_PREPARE, http_inf_put_simple(peer->url("/echo").c_str(), collect, b, 0, nullptr, nullptr, &g));
    EXPECT_TRUE(htt::LogCapture::contains("HTTPC: content len is 0"));
    EXPECT_EQ(before, conns()) << "a refused request sends nothing";
    EXPECT_EQ(-2, http_inf_get(nullptr, collect, &g, nullptr, nullptr));
    EXPECT_EQ(-2, http_inf_get(peer->url("/").c_str(), nullptr, &g, nullptr, nullptr));
    // No listener: the open fails.
    int port = fx::free_tcp_port();
    EXPECT_EQ(HTTP_INF_ERR_OPEN, http_inf_get(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), collect,
                                              &g, nullptr, nullptr));
    EXPECT_TRUE(htt::LogCapture::contains("Open session failed: http://127.0.0.1:"));
    EXPECT_EQ(HTTP_INF_ERR_OPEN, http_inf_get(("http://127.0.0.1:" + std::to_string(port) + "/f?token=SECRET").c_str(),
                                              collect, &g, nullptr, nullptr));
    EXPECT_FALSE(htt::LogCapture::contains("SECRET"));
    EXPECT_EQ(HTTP_INF_ERR_OPEN, http_inf_get("no-scheme/path", collect, &g, nullptr, nullptr));
}

// Sized, chunked, early-closed, malformed and missing answers.
TEST_F(HttpInf, AnswerForms) {
    struct Case {
        const char *path;
        http_inf_resp_cb cb;
        int ret;
        size_t len;
    } cases[] = {
        {"/cl/5000", collect, 0, 5000},
        {"/chunked/5000", collect, 0, 5000},
        {"/cl/0", collect, 0, 0},
        {"/cl/5000", read_with_body_reader, 0, 5000},
        {"/chunked/40000", read_with_body_reader, 0, 40000},
        {"/early_cl", read_with_body_reader, IOT_HTTPC_ERR_BODY_SHORT, 0},
        {"/early_chunked", read_with_body_reader, IOT_HTTPC_ERR_BODY_READ, 0},
        {"/malformed", collect, HTTP_INF_ERR_RESP_HEAD, 0},
        {"/nohead", collect, HTTP_INF_ERR_RESP_HEAD, 0},
    };
    for (const Case &c : cases) {
        Got g;
        EXPECT_EQ(c.ret, http_inf_get(peer->url(c.path).c_str(), c.cb, &g, nullptr, nullptr)) << c.path;
        if (c.ret == 0) {
            std::string want;
            for (size_t i = 0; i < c.len; i++) want += (char)('a' + i % 26);
            EXPECT_EQ(want, g.body) << c.path;
        }
    }
    // The sized reader sees a short body; the plain content read ends at 0, the chunked one fails.
    Got g;
    EXPECT_EQ(0, http_inf_get(peer->url("/early_cl").c_str(), collect, &g, nullptr, nullptr));
    EXPECT_EQ(100u, g.length);
    EXPECT_EQ("abcdefghij", g.body);
    EXPECT_EQ(0, g.read_ret);
    Got g2;
    EXPECT_EQ(0, http_inf_get(peer->url("/early_chunked").c_str(), collect, &g2, nullptr, nullptr));
    EXPECT_EQ(1u, g2.chunked);
    EXPECT_GT(0, g2.read_ret);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer freed blocks wait in its quarantine and count as resident: the heap's
// live bytes and the largest single block show instead what the code took.
std::atomic<size_t> g_largest_block{0};
void on_malloc(const volatile void *, size_t size) {
    size_t seen = g_largest_block.load();
    while (size > seen && !g_largest_block.compare_exchange_weak(seen, size)) {
    }
}
struct MemoryWatch {
    size_t live_before;
    MemoryWatch() : live_before(__sanitizer_get_current_allocated_bytes()) {
        static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, nullptr) != 0;
        (void)installed;
        g_largest_block = 0;
    }
    long growth_kb() const { return ((long)__sanitizer_get_current_allocated_bytes() - (long)live_before) / 1024; }
    bool has_peak() const { return true; }
    long peak_kb() const { return (long)(g_largest_block.load() / 1024); }
};
#else
// Resident memory of the process in kB: now (VmRSS) or its peak (VmHWM).
long status_kb(const char *field) {
    FILE *f = fopen("/proc/self/status", "re");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') kb = atol(line + n + 1);
    fclose(f);
    return kb;
}

// Clears the peak so that VmHWM shows what follows; false where the kernel does not allow it.
bool reset_peak() {
    FILE *f = fopen("/proc/self/clear_refs", "we");
    if (!f) return false;
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

struct MemoryWatch {
    long before = status_kb("VmRSS");
    bool peak = reset_peak();
    long growth_kb() const { return status_kb("VmRSS") - before; }
    bool has_peak() const { return peak; }
    long peak_kb() const { return status_kb("VmHWM") - before; }
};
#endif

TEST_F(HttpInf, AnAnswerAboveTheBoundIsRefusedBeforeItsMemoryIsTaken) {
    ASSERT_EQ(IOT_HTTPC_ANSWER_MAX_DEF, iot_httpc_get_answer_max());
    // Warm up the allocator and the connection path with one answer inside the bound.
    Got warm;
    ASSERT_EQ(0, http_inf_get(peer->url("/chunked/40000").c_str(), read_with_body_reader, &warm, nullptr, nullptr));
    MemoryWatch mem;
    struct Case {
        const char *path;
        const char *log;
    } cases[] = {
        {"/big_chunked/52428800", "answer refused: longer than 1048576 bytes"},
        {"/big_cl/3000000000", "answer refused: Content-Length 3000000000 above 1048576 bytes"},
    };
    for (int round = 0; round < 3; round++)
        for (const Case &c : cases) {
            htt::LogCapture::clear();
            Got g;
            EXPECT_EQ(IOT_HTTPC_ERR_BODY_LARGE,
                      http_inf_get(peer->url(c.path).c_str(), read_with_body_reader, &g, nullptr, nullptr))
                << c.path;
            EXPECT_TRUE(htt::LogCapture::contains(c.log)) << htt::LogCapture::all();
            EXPECT_FALSE(htt::LogCapture::contains("Malloc Buffer Size:-"));
        }
    EXPECT_LT(mem.growth_kb(), 2048) << "kB kept after the refused answers";
    // The peak shows that no answer's memory was taken beyond the bound (the last doubling of the
    // buffer holds 1.5 MiB for a moment).
    if (mem.has_peak()) {
        EXPECT_LT(mem.peak_kb(), 4096) << "kB at the peak";
    }
    // An answer of exactly the bound is read whole; the connection path is fine afterwards.
    iot_httpc_set_answer_max(40000);
    Got edge;
    EXPECT_EQ(0, http_inf_get(peer->url("/chunked/40000").c_str(), read_with_body_reader, &edge, nullptr, nullptr));
    EXPECT_EQ(40000u, edge.body.size());
    EXPECT_EQ(0, http_inf_get(peer->url("/cl/40000").c_str(), read_with_body_reader, &edge, nullptr, nullptr));
    Got over;
    EXPECT_EQ(IOT_HTTPC_ERR_BODY_LARGE,
              http_inf_get(peer->url("/chunked/40001").c_str(), read_with_body_reader, &over, nullptr, nullptr));
    EXPECT_EQ(IOT_HTTPC_ERR_BODY_LARGE,
              http_inf_get(peer->url("/cl/40001").c_str(), read_with_body_reader, &over, nullptr, nullptr));
    iot_httpc_set_answer_max(0);
    EXPECT_EQ(IOT_HTTPC_ANSWER_MAX_DEF, iot_httpc_get_answer_max());
}

// A peer that trickles its answer: the request ends at the deadline on the driven clock (the
// peer's own pace is real time) and the next request is answered.
TEST_F(HttpInf, ARequestEndsAtItsDeadline) {
    ASSERT_EQ(HTTP_REQUEST_DEADLINE_MS_DEF, http_inf_get_request_deadline_ms());
    struct Case {
        const char *path;
        int ret;
    } cases[] = {
        {"/trickle_head/20", HTTP_INF_ERR_RESP_HEAD},
        {"/trickle/20", IOT_HTTPC_ERR_BODY_READ},
    };
    for (const Case &c : cases) {
        std::atomic<bool> done{false};
        int ret = 1;
        Got g;
        std::thread t([&] {
            ret = http_inf_get(peer->url(c.path).c_str(), read_with_body_reader, &g, nullptr, nullptr);
            done = true;
        });
        // The clock runs 100 times faster than real time; the test's own wait is bounded.
        for (int i = 0; i < 1000 && !done; i++) {
            htt::Clock::advance(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        t.join();
        EXPECT_EQ(c.ret, ret) << c.path;
        EXPECT_TRUE(htt::LogCapture::contains("request deadline of 30000 ms passed")) << c.path;
        Got next;
        EXPECT_EQ(0, http_inf_get(peer->url("/cl/10").c_str(), read_with_body_reader, &next, nullptr, nullptr));
        EXPECT_EQ("abcdefghij", next.body);
    }
    // A file download streams to its callback and has no deadline: the same trickle arrives whole.
    std::atomic<bool> done{false};
    int ret = 1;
    Got g;
    std::thread t([&] {
        ret = http_inf_get_file(peer->url("/trickle/5").c_str(), collect, &g, 0, 0, 0);
        done = true;
    });
    for (int i = 0; i < 1000 && !done; i++) {
        htt::Clock::advance(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.join();
    EXPECT_EQ(0, ret);
    EXPECT_EQ(100u, g.body.size());
}

TEST_F(HttpInf, RangedGet) {
    const uint32_t total = 20000;
    auto file_byte = [](uint32_t i) { return (char)((i * 7 + 3) % 251); };
    Got g;
    ASSERT_EQ(0, http_inf_get_file(peer->url("/file").c_str(), collect, &g, 1000, 333, 0));
    ASSERT_EQ(333u, g.body.size());
    for (uint32_t i = 0; i < 333; i++) ASSERT_EQ(file_byte(1000 + i), g.body[i]);
    EXPECT_EQ(206, g.status);
    EXPECT_TRUE(htt::LogCapture::contains("Get File In Range Mode [1000 333]"));
    Got whole;
    ASSERT_EQ(0, http_inf_get_file(peer->url("/file").c_str(), collect, &whole, 0, 0, 0));
    EXPECT_EQ(total, whole.body.size());
    Got plain;
    EXPECT_EQ(0, http_inf_get_file(peer->url("/file?plain=1").c_str(), collect, &plain, 5, 5, 0));
    Got g3;
    EXPECT_EQ(HTTP_INF_ERR_RANGE, http_inf_get_file(peer->url("/file?ar=none").c_str(), collect, &g3, 5, 5, 0));
    EXPECT_TRUE(htt::LogCapture::contains("Server Maybe Not support download in range. 5 206 none"));
    EXPECT_EQ(HTTP_INF_ERR_RANGE, http_inf_get_file(peer->url("/file?empty=1").c_str(), collect, &g3, 5, 5, 0));

    // The raw form: the caller reads the answer itself.
    http_inf_session ex;
    memset(&ex, 0, sizeof ex);
    ASSERT_EQ(0, http_inf_get_raw(peer->url("/file").c_str(), &ex, 19990, 100, nullptr, nullptr));
    ASSERT_EQ(0, http_inf_raw_get_resp(&ex));
    EXPECT_EQ(206u, ex.status);
    EXPECT_EQ(10u, ex.content_length);
    uint8_t buf[64];
    EXPECT_EQ(10, http_inf_raw_read(&ex, buf, sizeof buf));
    EXPECT_EQ(file_byte(19995), (char)buf[5]);
    EXPECT_EQ(0, http_inf_raw_read(&ex, buf, sizeof buf));
    EXPECT_EQ(-1, http_inf_raw_read(&ex, buf, 0));
    EXPECT_EQ(0, http_inf_raw_close(&ex));
}

TEST_F(HttpInf, RawPostStreamsChunks) {
    http_inf_session ex;
    memset(&ex, 0, sizeof ex);
    ASSERT_EQ(-2, http_inf_post_raw(peer->url("/echo").c_str(), &ex, 0, 0x13)); // not raw
    ASSERT_EQ(0, http_inf_post_raw(peer->url("/echo").c_str(), &ex, 0, 0x93));
    EXPECT_EQ(5, http_inf_raw_write(&ex, (const uint8_t *)"hello", 5, 1));
    EXPECT_EQ(0, http_inf_raw_write(&ex, nullptr, 0, 1));
    EXPECT_EQ(-2, http_inf_raw_write(&ex, nullptr, 3, 1));
    ASSERT_EQ(0, http_inf_raw_get_resp(&ex));
    std::string got;
    uint8_t buf[512];
    for (int n; (n = http_inf_raw_read(&ex, buf, sizeof buf)) > 0;) got.append((char *)buf, (size_t)n);
    EXPECT_NE(std::string::npos, got.find("Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
    EXPECT_EQ(0, http_inf_raw_close(&ex));
    EXPECT_EQ(-2, http_inf_raw_close(nullptr));
    EXPECT_EQ(-2, http_inf_raw_get_resp(nullptr));
}

// Kept sessions: reuse, expiry on the driven clock with its log line, and the ways a session ends.
TEST_F(HttpInf, SessionReuseAndExpiry) {
    int base = conns();
    Got a, b, c;
    http_inf_req r;
    auto get = [&](const std::string &path, Got *g, http_inf_resp_cb cb = collect) {
        memset(&r, 0, sizeof r);
        r.method = HTTP_METHOD_GET;
        r.version = 1;
        std::string url = peer->url(path);
        r.url = url.c_str();
        return http_inf_run_req_session(&r, url.c_str(), 0x03, cb, nullptr, g);
    };
    std::string tag = "http://127.0.0.1:" + std::to_string(peer->port());
    ASSERT_EQ(0, get("/cl/10", &a));
    htt::Clock::advance(4000);
    ASSERT_EQ(0, get("/chunked/10", &b)); // restarts the keep time
    EXPECT_EQ(base + 1, conns());
    EXPECT_EQ(1, htt::LogCapture::count("NEW HTTP Session " + tag + "."));
    EXPECT_EQ(1, http_inf_session_count());
    htt::Clock::advance(4999);
    ASSERT_TRUE(htt::LogCapture::wait_for("never", 50) == false);
    EXPECT_EQ(1, http_inf_session_count());
    htt::Clock::advance(2);
    ASSERT_TRUE(htt::LogCapture::wait_for("HTTP Session " + tag + " timeout."));
    EXPECT_EQ(0, http_inf_session_count());
    ASSERT_EQ(0, get("/cl/10", &c));
    EXPECT_EQ(base + 2, conns());
    EXPECT_EQ(2, htt::LogCapture::count("NEW HTTP Session " + tag + "."));

    // A failing callback drops the session.
    EXPECT_EQ(-77, get("/cl/10", &c, fail_cb));
    EXPECT_EQ(0, http_inf_session_count());
    // An answer that closes the connection served its request; the session is gone after it.
    Got closed;
    EXPECT_EQ(0, get("/close", &closed));
    EXPECT_EQ("ok", closed.body);
    EXPECT_EQ(0, http_inf_session_count());
    // A server that closed a kept connection meanwhile: the next request fails and is not
    // repeated; the one after opens a new connection.
    ASSERT_EQ(0, get("/idle_close", &c));
    EXPECT_EQ(1, http_inf_session_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(800)); // the peer's own close
    int ret = get("/cl/3", &c);
    EXPECT_TRUE(ret == HTTP_INF_ERR_PREPARE || ret == HTTP_INF_ERR_SEND) << ret;
    EXPECT_EQ(0, http_inf_session_count());
    htt::LogCapture::clear();
    ASSERT_EQ(0, get("/cl/3", &c));
    EXPECT_TRUE(htt::LogCapture::contains("NEW HTTP Session " + tag + "."));
    htt::Clock::advance(6000);
    ASSERT_TRUE(htt::LogCapture::wait_for("HTTP Session " + tag + " timeout."));
}

// The expiry pass never waits on a request that holds the session table: other software timers
// keep their schedule while a slow request runs.
TEST_F(HttpInf, ExpiryNeverStallsTheTimerThread) {
    http_inf_req r;
    memset(&r, 0, sizeof r);
    r.method = HTTP_METHOD_GET;
    r.version = 1;
    Got g;
    std::string u1 = peer->url("/cl/1");
    r.url = u1.c_str();
    ASSERT_EQ(0, http_inf_run_req_session(&r, u1.c_str(), 0x03, collect, nullptr, &g));
    std::atomic<bool> done{false};
    std::thread slow([&] {
        http_inf_req r2;
        memset(&r2, 0, sizeof r2);
        r2.method = HTTP_METHOD_GET;
        r2.version = 1;
        std::string u2 = peer->url("/slow/1500");
        r2.url = u2.c_str();
        Got g2;
        http_inf_run_req_session(&r2, u2.c_str(), 0x03, collect, nullptr, &g2);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the slow request holds the table
    std::atomic<int> fired{0};
    TIMER_ID other = nullptr;
    ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *arg) { ++*(std::atomic<int> *)arg; }, &fired, &other));
    htt::Clock::advance(5001); // the expiry pass is due and finds the table busy
    ASSERT_EQ(0, sys_start_timer(other, 10, TIMER_ONCE));
    htt::Clock::advance(20);
    for (int i = 0; i < 100 && fired == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, fired.load());
    EXPECT_FALSE(done.load()) << "the other timer fired while the request was still running";
    slow.join();
    pal_sw_timer_delete(other);
    // Once free, a later pass ends the expired sessions.
    htt::Clock::advance(6000);
    for (int i = 0; i < 200 && http_inf_session_count() != 0; i++) {
        htt::Clock::advance(300);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(0, http_inf_session_count());
}

TEST(HttpUrl, ParametersAndLimits) {
    http_url_h *h = create_http_url_h(64, 2);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, http_url_h_set_base(h, "https://h/p?"));
    EXPECT_EQ(0, http_url_h_add_param(h, "a", "1"));
    EXPECT_EQ(0, http_url_h_add_param(h, "bb", "22"));
    EXPECT_EQ(0, memcmp(h->buf, "https://h/p?a=1\0bb=22\0", 22));
    EXPECT_EQ(HTTP_URL_ERR_TABLE_FULL, http_url_h_add_param(h, "c", "3"));
    EXPECT_EQ(-2, http_url_h_add_param(h, nullptr, "3"));
    del_http_url_h(h);

    h = create_http_url_h(16, 4);
    EXPECT_EQ(0, http_url_h_set_base(h, "http://host/a/long/base")); // cut to 15 characters
    EXPECT_STREQ("http://host/a/l", h->buf);
    EXPECT_EQ(HTTP_URL_ERR_FULL, http_url_h_add_param(h, "k", "v"));
    del_http_url_h(h);
    h = create_http_url_h(0, 1);
    EXPECT_EQ(1024, h->size);
    del_http_url_h(h);
    EXPECT_EQ(nullptr, create_http_url_h(65535, 10)); // would wrap the 16-bit size
}

TEST_F(HttpInf, SessionManager) {
    http_manager *m = http_manager_get();
    ASSERT_EQ(1, m->inited);
    std::string url = peer->url("/dir/echo");
    http_mgr_session *s1 = m->ops.session_create(url.c_str(), 7);
    ASSERT_NE(nullptr, s1);
    EXPECT_EQ(s1, m->ops.session_create(peer->url("/dir/other?sig=SECRET").c_str(), 8)); // idle, same base
    EXPECT_FALSE(htt::LogCapture::contains("SECRET")); // a signed URL's query stays out of the log
    http_inf_req r;
    memset(&r, 0, sizeof r);
    r.method = HTTP_METHOD_POST;
    r.version = 1;
    std::string echo = peer->url("/echo");
    r.url = echo.c_str();
    r.body = (const uint8_t *)"abc";
    r.body_len = 3;
    http_resp_head head;
    EXPECT_EQ(-6, m->ops.receive(s1, &head));
    ASSERT_EQ(0, m->ops.send(s1, &r, 0x01));
    EXPECT_EQ(-6, m->ops.send(s1, &r, 0x01));
    http_mgr_session *s2 = m->ops.session_create(url.c_str(), 9); // s1 has a request outstanding
    ASSERT_NE(nullptr, s2);
    EXPECT_NE(s1, s2);
    ASSERT_EQ(0, m->ops.receive(s1, &head));
    EXPECT_EQ(200u, head.status);
    uint8_t *body = nullptr;
    ASSERT_EQ(0, m->ops.read_content(s1, &head, &body));
    EXPECT_NE(nullptr, strstr((char *)body, "\r\n\r\nabc"));
    pal_free(body);
    EXPECT_EQ(0, m->ops.session_destory(s1));
    EXPECT_EQ(-6, m->ops.session_destory(nullptr));
    EXPECT_EQ(0, m->ops.session_destory(s2));

    // Sixteen sessions at most.
    std::vector<http_mgr_session *> all;
    for (int i = 0; i < HTTP_MGR_SESSION_MAX; i++) {
        http_mgr_session *s = m->ops.session_create(peer->url("/s" + std::to_string(i) + "/x").c_str(), 0);
        ASSERT_NE(nullptr, s);
        all.push_back(s);
    }
    EXPECT_EQ(nullptr, m->ops.session_create(peer->url("/s99/x").c_str(), 0));
    EXPECT_TRUE(htt::LogCapture::contains("exceed maximum session num"));
    EXPECT_EQ(all[3], http_session_find(("http://127.0.0.1:" + std::to_string(peer->port()) + "/s3").c_str()));
    for (http_mgr_session *s : all) EXPECT_EQ(0, m->ops.session_destory(s));

    // A body shorter than its length.
    http_mgr_session *s3 = m->ops.session_create(peer->url("/x/early_cl").c_str(), 0);
    ASSERT_NE(nullptr, s3);
    std::string eu = peer->url("/early_cl");
    r.url = eu.c_str();
    r.method = HTTP_METHOD_GET;
    ASSERT_EQ(0, m->ops.send(s3, &r, 0));
    ASSERT_EQ(0, m->ops.receive(s3, &head));
    EXPECT_EQ(-16, m->ops.read_content(s3, &head, &body));
    EXPECT_EQ(0, m->ops.session_destory(s3));
}

} // namespace

// The settings file: members in range are taken, the others keep their defaults.
TEST(HttpSettings, TheFileSetsTheAnswerBoundAndTheDeadline) {
    htt::LogCapture::install();
    fx::TempRoot root(false);
    mkdir(root.at("/appconfigs").c_str(), 0755);
    std::string path = root.at(IOT_HTTPC_SETTINGS_FILE);
    struct Case {
        const char *text;
        uint32_t answer_max, deadline_ms;
        const char *log;
    } cases[] = {
        {"{\"answer_max\": 65536, \"request_deadline_s\": 12}", 65536, 12000, nullptr},
        {"{\"answer_max\": 100, \"request_deadline_s\": 0}", IOT_HTTPC_ANSWER_MAX_DEF, HTTP_REQUEST_DEADLINE_MS_DEF,
         "answer_max out of range"},
        {"{\"answer_max\": \"big\", \"request_deadline_s\": 601}", IOT_HTTPC_ANSWER_MAX_DEF,
         HTTP_REQUEST_DEADLINE_MS_DEF, "request_deadline_s out of range"},
        {"not json", IOT_HTTPC_ANSWER_MAX_DEF, HTTP_REQUEST_DEADLINE_MS_DEF, "not JSON, defaults kept"},
        {"{}", IOT_HTTPC_ANSWER_MAX_DEF, HTTP_REQUEST_DEADLINE_MS_DEF, nullptr},
    };
    for (const Case &c : cases) {
        iot_httpc_set_answer_max(0);
        http_inf_set_request_deadline_ms(0);
        htt::LogCapture::clear();
        fx::write_file(path, c.text);
        iot_httpc_load_settings(IOT_HTTPC_SETTINGS_FILE);
        EXPECT_EQ(c.answer_max, iot_httpc_get_answer_max()) << c.text;
        EXPECT_EQ(c.deadline_ms, http_inf_get_request_deadline_ms()) << c.text;
        if (c.log) {
            EXPECT_TRUE(htt::LogCapture::contains(c.log)) << c.text;
        }
    }
    // No file: nothing changes.
    iot_httpc_set_answer_max(0);
    http_inf_set_request_deadline_ms(0);
    iot_httpc_load_settings("/appconfigs/none.json");
    EXPECT_EQ(IOT_HTTPC_ANSWER_MAX_DEF, iot_httpc_get_answer_max());
    EXPECT_EQ(HTTP_REQUEST_DEADLINE_MS_DEF, http_inf_get_request_deadline_ms());
}
