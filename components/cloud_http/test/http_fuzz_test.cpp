// Bounded fuzz loops under the sanitizers: random and mutated HTTP answers from a loopback peer, and
// random, mutated and validly signed cloud answers fed to the answer readers. Nothing may crash or
// leak; every outcome is a code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md5.h>

#include "dns_cache.h"
#include "http_inf.h"
#include "http_test_util.h"
#include "kora_iot_httpc.h"

namespace {

const char *KEY = "0123456789abcdef";

std::string random_bytes(std::mt19937 &rng, size_t max) {
    // Both ends are included, so an empty string can come out.
    std::uniform_int_distribution<size_t> len(0, max);
    std::string s(len(rng), '\0');
    for (char &c : s) c = (char)(rng() & 0xFF);
    return s;
}

std::string mutate(std::mt19937 &rng, std::string s) {
    int n = 1 + (int)(rng() % 4);
    // Stops early once the text is empty, since the modulo below would divide by zero.
    for (int i = 0; i < n && !s.empty(); i++) {
        size_t at = rng() % s.size();
        switch (rng() % 3) {
        case 0: s[at] = (char)(rng() & 0xFF); break;
        // Asks for 1 to 8 bytes; std::string cuts the count at its end.
        case 1: s.erase(at, 1 + rng() % 8); break;
        // One of eight characters that have a meaning in JSON or in HTTP lines.
        default: s.insert(at, 1, "0{}\":,\r\n"[rng() % 8]); break;
        }
    }
    return s;
}

// HTTP answers the loopback peer may send.
std::string http_answer(std::mt19937 &rng) {
    // Whole answers with a length, in chunks, partial and ended by the close, then two with huge
    // sizes: a length beyond 32 bits and a chunk size of sixteen f digits.
    static const char *heads[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
        "HTTP/1.1 206 Partial\r\nAccept-Ranges: bytes\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.0 200 OK\r\n\r\nuntil close",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
    };
    switch (rng() % 3) {
    case 0: return random_bytes(rng, 600);
    case 1: return mutate(rng, heads[rng() % 6]);
    // A proper answer with up to 200 stray bytes after it.
    default: return std::string(heads[rng() % 6]) + random_bytes(rng, 200);
    }
}

struct Peer {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread th;
    uint32_t seed;
    void start(uint32_t s) {
        seed = s;
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the system picks a free one, and getsockname reads back
        // which.
        bind(fd, (sockaddr *)&a, sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        listen(fd, 16);
        th = std::thread([this] {
            // The thread has its own generator, so the sequence of answers depends only on the
            // seed.
            std::mt19937 rng(seed);
            while (!stop) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) break;
                std::string req;
                char buf[1024];
                // Takes in the request head before answering: closing a socket with unread input
                // can reset the connection and lose the answer.
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, (size_t)n);
                }
                std::string ans = http_answer(rng);
                (void)!send(c, ans.data(), ans.size(), MSG_NOSIGNAL);
                // The close marks the end of an answer without a length and cuts short one that
                // promises more than it sends.
                close(c);
            }
        });
    }
    ~Peer() {
        // The flag is set first, then shutdown wakes a blocked accept, whose error ends the loop;
        // only then can join return.
        stop = true;
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (th.joinable()) th.join();
    }
};

int drain(http_inf_session *r) {
    uint8_t buf[256];
    // A bound of 10000 reads of 256 bytes, about 2.5 MB, so that an answer without an end can't
    // hang the test.
    for (int i = 0; i < 10000; i++) {
        int n = r->read(r->conn, buf, sizeof buf);
        if (n <= 0) return n;
    }
    return -1;
}

int read_whole(http_inf_session *r) {
    // Starts as null so that the free below has a defined value when the reader fails early.
    char *text = nullptr;
    int ret = iot_httpc_read_body(r, &text);
    pal_free(text);
    return ret;
}

TEST(HttpFuzz, RandomHttpAnswers) {
    htt::LogCapture::install();
    pal_log_set_level(LOG_LEVEL_ERR);
    init_dns_cache();
    http_inf_set_recv_wait(1);
    Peer peer;
    peer.start(1234);
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/f";
    for (int i = 0; i < 300; i++) {
        // Odd rounds read piece by piece and even ones read the body whole, so both ways see the
        // odd answers.
        int ret = http_inf_get(url.c_str(), (i & 1) ? drain : read_whole, nullptr, nullptr, nullptr);
        // Both readers end with 0 or a negative code; a positive value would be a byte count
        // passed on as a result.
        EXPECT_LE(ret, 0);
    }
    http_inf_set_recv_wait(5);
    pal_log_set_level(LOG_LEVEL_TRACE);
}

// ---- Cloud answers from memory ----

struct Mem {
    std::string data;
    size_t pos = 0;
    int fail_at = -1; // a read error at this offset
};

int mem_read(http_conn *conn, uint8_t *buf, uint32_t len) {
    Mem *m = (Mem *)conn;
    // Checked before the copy, so a read that starts below the offset may run past it. With 100
    // bytes, fail_at 10 and room for 256, the first read returns 100 and the second fails.
    if (m->fail_at >= 0 && m->pos >= (size_t)m->fail_at) return -1;
    // At the end of the data this is 0, which the reader sees as the end of the stream.
    size_t n = std::min<size_t>(len, m->data.size() - m->pos);
    memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return (int)n;
}

// A validly signed, encrypted answer around plain.
std::string signed_answer(const std::string &plain, long long t) {
    uint8_t blob[4096];
    // The blob is a 12-byte nonce, the ciphertext and a 16-byte tag, 28 bytes more than plain, so
    // plain may have at most 4068 bytes.
    memcpy(blob, "abcdef012345", 12);
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, (const uint8_t *)KEY, 128);
    mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, plain.size(), blob, 12, nullptr, 0,
                              (const uint8_t *)plain.data(), blob + 12, 16, blob + 12 + plain.size());
    mbedtls_gcm_free(&g);
    uint8_t b64[8192];
    size_t olen = 0;
    mbedtls_base64_encode(b64, sizeof b64, &olen, blob, plain.size() + 28);
    std::string result((char *)b64, olen);
    // The signed text joins the result, the time and the key with "||", and has to match what the
    // reader under test rebuilds.
    std::string text = "result=" + result + "||t=" + std::to_string(t) + "||" + KEY;
    uint8_t d[16];
    mbedtls_md5_ret((const uint8_t *)text.data(), text.size(), d);
    char sign[17];
    // The signature is the middle 8 of the 16 digest bytes, d[4] to d[11], as 16 hex digits.
    for (int i = 0; i < 8; i++) snprintf(sign + 2 * i, 3, "%02x", d[4 + i]);
    return "{\"result\":\"" + result + "\",\"t\":" + std::to_string(t) + ",\"sign\":\"" + sign + "\"}";
}

TEST(CloudAnswerFuzz, RandomMutatedAndSignedAnswers) {
    htt::LogCapture::install();
    pal_log_set_level(LOG_LEVEL_ERR);
    iot_httpc_set_time_sync(nullptr); // the answers' times must not move this process's clock
    std::mt19937 rng(99);
    const char *plains[] = {"{\"success\":true,\"result\":{\"a\":1},\"t\":1}", "{\"success\":false,\"errorCode\":\"EXPIRE\"}",
                            "{\"success\":false}", "[1,2]", "not json", "{\"success\":true}", ""};
    int decoded = 0;
    for (int i = 0; i < 3000; i++) {
        Mem m;
        switch (i % 4) {
        case 0: m.data = random_bytes(rng, 400); break;
        case 1: m.data = mutate(rng, signed_answer(plains[rng() % 7], 1700000000)); break;
        // Mutated before signing, so the signature holds and the damaged text gets through to the
        // JSON reader. The case above mutates afterwards, which mostly ends at the earlier checks.
        case 2: m.data = signed_answer(mutate(rng, plains[rng() % 7]), (long long)(rng() % 4000000000u)); break;
        default: m.data = mutate(rng, "{\"e\":false,\"errcode\":\"x\",\"result\":\"AAAA\",\"t\":1,\"sign\":\"\"}"); break;
        }
        // About one round in ten fails mid-read. The offset can equal the size, which turns the
        // end of the data into an error.
        if (rng() % 10 == 0) m.fail_at = (int)(rng() % (m.data.size() + 1));
        http_inf_session r;
        memset(&r, 0, sizeof r);
        r.conn = (http_conn *)&m;
        r.read = mem_read;
        r.chunked = rng() & 1;
        // The true length, one that promises 5 bytes too many, and an unrelated one from 0 to 63.
        uint32_t lens[] = {(uint32_t)m.data.size(), (uint32_t)m.data.size() + 5, (uint32_t)(rng() % 64)};
        r.content_length = lens[rng() % 3];
        cJSON *res = nullptr;
        r.ctx = &res;
        r.caller_buf = (void *)KEY;
        r.hook_user = (void *)"kora.fuzz";
        // The reader changes after every 8 rounds while the kind of answer repeats every 4, so
        // both readers get all four kinds.
        int ret = (i & 8) ? iot_httpc_resp_parse(&r) : iot_httpc_resp_decode(&r);
        if (ret == 0 && res) decoded++;
        // Deleted whatever ret says, so a tree left behind by a failed read is not leaked; null is
        // accepted.
        cJSON_Delete(res);
    }
    EXPECT_GT(decoded, 0); // the loop reached the success path too
    iot_httpc_set_time_sync((void *)1);
    pal_log_set_level(LOG_LEVEL_TRACE);
}

} // namespace
