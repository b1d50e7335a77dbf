// The LAN RPC stack: the frame base's frame, checks, pairing of answers and time-outs on a driven
// clock, the JSON-RPC messages with their Base64 members, and the listen server.
#include "base_event.h"
#include "json_rpc.h"
#include "lan_net_svr.h"
#include "pal_network.h"
#include "lan_crypto.h"
#include "rpc_base.h"
#include "svc_rpc.h"

#include "sched_test_util.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Driven clock in milliseconds. It is atomic because service threads may read it while a test
// advances it. No test sets it back, so each test must work from relative time and not from the
// starting value.
std::atomic<uint64_t> g_now{100000};
uint64_t fake_clock() { return g_now.load(); }

// The first key signs the good frames in the base tests. The second differs from it, so a frame
// built under one must fail the HMAC check under the other.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kOther[16] = {9};

// One outgoing frame, copied in full, so a test can compare it byte by byte after the send has
// returned.
struct Sent {
    std::string peer;
    std::vector<uint8_t> frame;
};

// One handler call. Answers and time-outs fill user and leave seq 0, while requests and
// notifications fill seq and leave user 0. A time-out has an empty peer and body.
struct Seen {
    std::string what; // "req", "notify", "answer", "timeout"
    std::string peer;
    std::string body;
    uintptr_t user;
    uint16_t seq;
};

// What the callbacks saw. The mutex guards both lists, since a time-out may be reported while the
// test thread is polling.
struct Fixture {
    std::mutex mu;
    std::vector<Sent> sent;
    std::vector<Seen> seen;
    // What on_send returns. A test changes it to play a failing or odd transport; the frame is
    // recorded in either case.
    int send_result = 0;
};
// on_answer needs this global because its user argument carries the tag of the single call, not
// the fixture as in the other callbacks. SetUp points it at the fixture of the running test.
Fixture *g_fx;

int on_send(const char *peer, const uint8_t *frame, uint32_t len, void *user)
{
    Fixture *fx = (Fixture *)user;
    std::lock_guard<std::mutex> l(fx->mu);
    fx->sent.push_back({peer, std::vector<uint8_t>(frame, frame + len)});
    return fx->send_result;
}

// The handlers return 7, 8 and 9 for request, notification and answer. rpc_base_recv hands that
// value back, so its result alone tells a test which handler ran.
int on_request(const char *peer, const uint8_t *body, uint32_t len, void *user, uint16_t seq)
{
    Fixture *fx = (Fixture *)user;
    std::lock_guard<std::mutex> l(fx->mu);
    fx->seen.push_back({"req", peer, std::string((const char *)body, len), 0, seq});
    return 7;
}

int on_notify(const char *peer, const uint8_t *body, uint32_t len, void *user, uint16_t seq)
{
    Fixture *fx = (Fixture *)user;
    std::lock_guard<std::mutex> l(fx->mu);
    fx->seen.push_back({"notify", peer, std::string((const char *)body, len), 0, seq});
    return 8;
}

int on_answer(const char *peer, const uint8_t *body, uint32_t len, void *user, const uint8_t *key)
{
    (void)key;
    std::lock_guard<std::mutex> l(g_fx->mu);
    // A null peer marks a time-out. Body and length are not touched on this path, since there is
    // no answer to read.
    if (peer == nullptr) {
        g_fx->seen.push_back({"timeout", "", "", (uintptr_t)user, 0});
    } else {
        g_fx->seen.push_back({"answer", peer, std::string((const char *)body, len), (uintptr_t)user, 0});
    }
    return 9;
}

// A frame as a peer builds it.
std::vector<uint8_t> make_frame(uint16_t seq, uint8_t type, const std::string &body, const uint8_t *key)
{
    // The 64 bytes beyond the body are 30 of header, 32 of HMAC and 2 of sum. Zero filling also
    // sets the version in byte 2 and the unused header bytes 10 to 29.
    std::vector<uint8_t> f(body.size() + 64, 0);
    f[0] = 0x55;
    f[1] = 0xAA;
    // The length field counts from byte 7 to the end of the body: 23 header bytes plus the body.
    // For "body" it holds 27, and the whole frame is 27 + 41 = 68 bytes.
    lan_put_be32(&f[3], 23 + (uint32_t)body.size());
    f[7] = seq >> 8;
    f[8] = seq & 0xFF;
    f[9] = type;
    memcpy(&f[30], body.data(), body.size());
    // Sum and HMAC both cover header and body, and neither covers the other. A changed HMAC byte
    // therefore leaves the sum correct, which lets a test reach the HMAC check.
    size_t covered = 30 + body.size();
    uint32_t sum = 0;
    for (size_t i = 0; i < covered; i++) {
        sum += f[i];
    }
    if (key) {
        lan_hmac_sha256(key, 16, f.data(), covered, &f[covered]);
    }
    // Just the low 16 bits of the sum are kept, high byte first.
    f[covered + 32] = (sum >> 8) & 0xFF;
    f[covered + 33] = sum & 0xFF;
    return f;
}

// Recomputes the sum after a test has changed the frame, leaving the HMAC as it was. The frame
// must still end in the 34 bytes of HMAC and sum, because the covered length is worked out from
// its size.
void fix_sum(std::vector<uint8_t> &f)
{
    size_t covered = f.size() - 34;
    uint32_t sum = 0;
    for (size_t i = 0; i < covered; i++) {
        sum += f[i];
    }
    f[covered + 32] = (sum >> 8) & 0xFF;
    f[covered + 33] = sum & 0xFF;
}

// Fixture around one rpc_base context whose transport and handlers are the recorders above, so
// frames are fed in by hand and no socket is involved.
class RpcBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        sched_test::LogCapture::get().clear();
        pal_log_set_level(LOG_LEVEL_TRACE);
        // The clock is swapped before the context starts, so no call can be stamped with real
        // time; TearDown puts the real clock back after the context has gone.
        uni_time_set_ms_clock(fake_clock);
        g_fx = &fx_;
        rpc_base_ops ops{on_send, on_request, on_notify, &fx_};
        ASSERT_EQ(0, rpc_base_init(&base_, &ops));
    }
    void TearDown() override
    {
        rpc_base_deinit(&base_);
        uni_time_set_ms_clock(nullptr);
    }
    // The message points into body_, which the next msg() call overwrites. Send a message before
    // building another with a different body, or the first will carry the wrong bytes.
    rpc_base_msg msg(const char *peer, const std::string &body, const uint8_t *key, uint16_t timeout = 5,
                     uintptr_t user = 0)
    {
        body_ = body;
        return rpc_base_msg{(const uint8_t *)body_.data(), (uint32_t)body_.size(), timeout, on_answer, peer,
                            (void *)user, key};
    }
    size_t seen_count()
    {
        std::lock_guard<std::mutex> l(fx_.mu);
        return fx_.seen.size();
    }
    // One second passes and the time-out timer comes due.
    void tick()
    {
        // Time must move before the timer fires, otherwise the handler would judge due times by
        // the old second.
        g_now += 1000;
        pal_sw_timer_trigger(base_.timer);
    }
    Fixture fx_;
    rpc_base_ctx base_;
    std::string body_;
};

// Whole frames are compared, so header, HMAC and sum are all pinned. The reply carries the
// sequence it is given, 0x1234, and uses up none of the context's own: the notifications around it
// get 1 and 2.
TEST_F(RpcBase, SentFrameLayoutAndSequence)
{
    rpc_base_msg m = msg("10.0.0.2:6608", "abc", kKey);
    ASSERT_EQ(0, rpc_base_notify(&base_, &m));
    ASSERT_EQ(0, rpc_base_reply(&base_, &m, 0x1234));
    ASSERT_EQ(0, rpc_base_notify(&base_, &m));
    ASSERT_EQ(3u, fx_.sent.size());
    EXPECT_EQ(make_frame(1, RPC_TYPE_NOTIFY, "abc", kKey), fx_.sent[0].frame);
    EXPECT_EQ(make_frame(0x1234, RPC_TYPE_ANSWER, "abc", kKey), fx_.sent[1].frame);
    EXPECT_EQ(make_frame(2, RPC_TYPE_NOTIFY, "abc", kKey), fx_.sent[2].frame);
    EXPECT_EQ("10.0.0.2:6608", fx_.sent[0].peer);
    // The sequence wraps from 65535 to 0.
    base_.seq = 0xFFFF;
    ASSERT_EQ(0, rpc_base_notify(&base_, &m));
    EXPECT_EQ(0, fx_.sent[3].frame[7]);
    EXPECT_EQ(0, fx_.sent[3].frame[8]);
}

// The smallest valid frame. With no body the length field is 23, which is the 0x17 in the expected
// header, and the total is the 64 byte minimum.
TEST_F(RpcBase, EmptyBodyFrameAccepted)
{
    std::vector<uint8_t> f = make_frame(0x0102, RPC_TYPE_REQUEST, "", kKey);
    ASSERT_EQ(64u, f.size());
    const uint8_t head[] = {0x55, 0xAA, 0, 0, 0, 0, 0x17, 0x01, 0x02, 0};
    EXPECT_EQ(0, memcmp(head, f.data(), sizeof(head)));
    EXPECT_EQ(7, rpc_base_recv(&base_, "10.0.0.2:6608", f.data(), (uint32_t)f.size(), kKey));
    ASSERT_EQ(1u, fx_.seen.size());
    EXPECT_EQ("req", fx_.seen[0].what);
    EXPECT_EQ("", fx_.seen[0].body);
    EXPECT_EQ(0x0102, fx_.seen[0].seq);
}

// One way of spoiling a good notification. The expected value is what rpc_base_recv returns, where
// 8 means that on_notify was reached. The mangle function is a plain pointer, so its lambdas
// cannot capture.
struct RecvCase {
    const char *name;
    void (*mangle)(std::vector<uint8_t> &f);
    int expect;
    const char *log; // null: no refusal line
};

// The unspoiled frame is 68 bytes: body at 30 to 33, HMAC at 34 to 65, sum in the last two.
// "short" is one byte under the minimum. The huge length is a wrap-around case: 0xFFFFFFFF plus 41
// in 32 bits would come out as 40.
const RecvCase kRecvCases[] = {
    {"good", [](std::vector<uint8_t> &) {}, 8, nullptr},
    {"short", [](std::vector<uint8_t> &f) { f.resize(63); }, -1, "rpc frame data too samll"},
    {"magic", [](std::vector<uint8_t> &f) { f[1] = 0xAB; }, -1, "rpc frame error magic 55ab"},
    {"version", [](std::vector<uint8_t> &f) { f[2] = 1; }, -1, "rpc frame error version 1"},
    {"type 5 ignored", [](std::vector<uint8_t> &f) { f = make_frame(3, RPC_TYPE_IGNORED, "body", kKey); }, 0, nullptr},
    // Type 6 is refused before its (also wrong) length is looked at.
    {"type 6", [](std::vector<uint8_t> &f) { f[9] = 6; f.push_back(0); }, -1, "rpc frame error command 6"},
    {"length", [](std::vector<uint8_t> &f) { f.push_back(0); }, -1, "rpc frame error length 68, frame length 69"},
    {"huge length field", [](std::vector<uint8_t> &f) { f[3] = 0xFF; f[4] = 0xFF; f[5] = 0xFF; f[6] = 0xFF; }, -1,
     "rpc frame error length"},
    {"sum", [](std::vector<uint8_t> &f) { f.back() ^= 1; }, -1, "rpc frame error hash"},
    // A changed body with its sum made good again still fails the HMAC.
    {"body", [](std::vector<uint8_t> &f) { f[30] ^= 0x20; fix_sum(f); }, -1, "hmac check error recv:"},
    {"hmac", [](std::vector<uint8_t> &f) { f[34] ^= 1; }, -1, "hmac check error recv:"},
};

TEST_F(RpcBase, ReceiveChecksTable)
{
    for (const RecvCase &c : kRecvCases) {
        SCOPED_TRACE(c.name);
        sched_test::LogCapture::get().clear();
        fx_.seen.clear();
        std::vector<uint8_t> f = make_frame(3, RPC_TYPE_NOTIFY, "body", kKey);
        c.mangle(f);
        EXPECT_EQ(c.expect, rpc_base_recv(&base_, "10.0.0.2:6608", f.data(), (uint32_t)f.size(), kKey));
        // An ignored frame returns 0 and a refused one -1, and neither may reach a handler.
        EXPECT_EQ(c.expect == 8 ? 1u : 0u, fx_.seen.size());
        if (c.log) {
            EXPECT_TRUE(sched_test::LogCapture::get().contains(c.log));
        }
        // Pins the order of the checks: a bad sum must end the work before the HMAC is computed,
        // so no HMAC line may appear.
        if (std::string(c.name) == "sum") {
            EXPECT_FALSE(sched_test::LogCapture::get().contains("hmac check"));
        }
    }
    std::vector<uint8_t> f = make_frame(3, RPC_TYPE_NOTIFY, "body", kKey);
    // Null arguments give -2, apart from the -1 of a frame that was looked at and refused.
    EXPECT_EQ(-2, rpc_base_recv(&base_, nullptr, f.data(), (uint32_t)f.size(), kKey));
    EXPECT_EQ(-2, rpc_base_recv(&base_, "x", nullptr, 0, kKey));
    // Without a key no HMAC is checked; under another key the frame is refused.
    EXPECT_EQ(8, rpc_base_recv(&base_, "10.0.0.2:6608", f.data(), (uint32_t)f.size(), nullptr));
    EXPECT_EQ(-1, rpc_base_recv(&base_, "10.0.0.2:6608", f.data(), (uint32_t)f.size(), kOther));
}

// A call is found by peer text, port included, together with its sequence. Either one alone would
// not do here, since both calls carry sequence 1.
TEST_F(RpcBase, AnswersPairByPeerAndSequence)
{
    // Two calls to two peers with the same sequence, under two keys.
    rpc_base_msg a = msg("10.0.0.2:6608", "qa", kKey, 5, 1);
    ASSERT_EQ(0, rpc_base_call(&base_, &a));
    // Rewinding the counter makes the second call take sequence 1 as well, so the peer is what
    // tells the two apart.
    base_.seq = 0;
    rpc_base_msg b = msg("10.0.0.3:6608", "qb", kOther, 5, 2);
    ASSERT_EQ(0, rpc_base_call(&base_, &b));
    ASSERT_EQ(2, rpc_base_pending_count(&base_));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("add async msg sequence 1"));

    // The answer is checked with the call's key, not the one passed in.
    std::vector<uint8_t> ans_b = make_frame(1, RPC_TYPE_ANSWER, "rb", kOther);
    EXPECT_EQ(9, rpc_base_recv(&base_, "10.0.0.3:6608", ans_b.data(), (uint32_t)ans_b.size(), kKey));
    // A forged answer leaves its call pending; the genuine one then completes it.
    std::vector<uint8_t> forged = make_frame(1, RPC_TYPE_ANSWER, "ra", kOther);
    // The frame is valid under the key passed in, yet the pending call holds the other key, and
    // that one decides. The call must survive, or a bad answer could cancel a good one.
    EXPECT_EQ(-1, rpc_base_recv(&base_, "10.0.0.2:6608", forged.data(), (uint32_t)forged.size(), kOther));
    EXPECT_EQ(1, rpc_base_pending_count(&base_));
    std::vector<uint8_t> ans_a = make_frame(1, RPC_TYPE_ANSWER, "ra", kKey);
    // Same host and sequence but port 6609, so no call matches and -6 comes back although the
    // frame itself is sound.
    EXPECT_EQ(-6, rpc_base_recv(&base_, "10.0.0.2:6609", ans_a.data(), (uint32_t)ans_a.size(), kKey));
    // Passing no key does not weaken the check, because the key stored with the call is used for
    // answers.
    EXPECT_EQ(9, rpc_base_recv(&base_, "10.0.0.2:6608", ans_a.data(), (uint32_t)ans_a.size(), nullptr));
    EXPECT_EQ(0, rpc_base_pending_count(&base_));
    ASSERT_EQ(2u, fx_.seen.size());
    EXPECT_EQ("rb", fx_.seen[0].body);
    EXPECT_EQ(2u, fx_.seen[0].user);
    EXPECT_EQ("ra", fx_.seen[1].body);
    EXPECT_EQ(1u, fx_.seen[1].user);
    // Answered once: a repeat finds no call; an unknown sequence neither.
    EXPECT_EQ(-6, rpc_base_recv(&base_, "10.0.0.2:6608", ans_a.data(), (uint32_t)ans_a.size(), kKey));
    std::vector<uint8_t> unknown = make_frame(77, RPC_TYPE_ANSWER, "", kKey);
    EXPECT_EQ(-6, rpc_base_recv(&base_, "10.0.0.2:6608", unknown.data(), (uint32_t)unknown.size(), kKey));
}

// A call is registered along with its send, so a failed send has to take it out again. The tests
// separate the two forms: a result of 1 keeps a call but drops a pipe.
TEST_F(RpcBase, FailedSendsDropTheirCalls)
{
    fx_.send_result = -5;
    rpc_base_msg m = msg("10.0.0.2:6608", "q", kKey);
    EXPECT_EQ(-5, rpc_base_call(&base_, &m));
    EXPECT_EQ(0, rpc_base_pending_count(&base_));
    // A pipe keeps its call only when the send returns 0.
    fx_.send_result = 1;
    EXPECT_EQ(1, rpc_base_pipe(&base_, &m));
    EXPECT_EQ(0, rpc_base_pending_count(&base_));
    EXPECT_EQ(1, rpc_base_call(&base_, &m));
    EXPECT_EQ(1, rpc_base_pending_count(&base_));
    // With time-out 0 a pipe is sent and expects no answer. The count stays at 1, which is the
    // call kept two steps earlier, so nothing was registered for this send.
    m.timeout = 0;
    fx_.send_result = 0;
    EXPECT_EQ(0, rpc_base_pipe(&base_, &m));
    EXPECT_EQ(1, rpc_base_pending_count(&base_));
    EXPECT_EQ(RPC_TYPE_PIPE, fx_.sent.back().frame[9]);
}

// Three calls with a 2 second limit. After the first tick 1 second has gone and none is due; after
// the jump of 5 seconds all are, yet each tick may expire just one.
TEST_F(RpcBase, OverdueCallsExpireOnePerTick)
{
    for (uintptr_t u = 1; u <= 3; u++) {
        rpc_base_msg m = msg("10.0.0.2:6608", "q", kKey, 2, u);
        ASSERT_EQ(0, rpc_base_call(&base_, &m));
    }
    tick(); // 1 s: not yet due
    g_now += 5000; // all three overdue
    for (size_t n = 1; n <= 3; n++) {
        tick();
        // The report may come from another thread, hence the wait. The count is read straight
        // afterwards, so a call must already be off the pending list by the time its time-out is
        // visible here.
        ASSERT_TRUE(sched_test::wait_until([&] { return seen_count() >= n; }));
        EXPECT_EQ(3 - n, (size_t)rpc_base_pending_count(&base_));
    }
    for (const Seen &s : fx_.seen) {
        EXPECT_EQ("timeout", s.what);
    }
    EXPECT_EQ(3u, fx_.seen.size());
    EXPECT_TRUE(sched_test::LogCapture::get().contains("aync msg sequence 1 timeout"));
    // An answer after its call expired finds nothing.
    std::vector<uint8_t> late = make_frame(1, RPC_TYPE_ANSWER, "", kKey);
    EXPECT_EQ(-6, rpc_base_recv(&base_, "10.0.0.2:6608", late.data(), (uint32_t)late.size(), kKey));
}

// JSON-RPC.

struct ParseCase {
    const char *text;
    int expect;
    int kind;
    const char *log;
};

// The members decide the kind: method with id is a request, method without id a notification,
// result with id a response, error with id, code and message an error. The version member is
// spelled "json_rpc" here, so the standard "jsonrpc" is refused. "[1,2]" is valid JSON and thus an
// invalid request, while "abc" is a parse error.
const ParseCase kParseCases[] = {
    {R"({"json_rpc":"2.0","id":5,"method":"x"})", 0, JRPC_KIND_REQUEST, nullptr},
    {R"({"jsonrpc":"2.0","id":5,"method":"x"})", JRPC_INVALID_REQUEST, 0, "jrpc cannot find"},
    {R"({"json_rpc":"1.0","id":5,"method":"x"})", JRPC_INVALID_REQUEST, 0, "jrpc version is not 2.0"},
    {R"({"json_rpc":"2.0","method":"x"})", 0, JRPC_KIND_NOTIFY, nullptr},
    {R"({"json_rpc":"2.0","id":5})", JRPC_INVALID_REQUEST, 0, "jrpc request parse failed"},
    {R"({"json_rpc":"2.0","id":5,"result":{}})", 0, JRPC_KIND_RESPONSE, nullptr},
    {R"({"json_rpc":"2.0","id":5,"result":{},"params":{}})", JRPC_INVALID_REQUEST, 0, "jrpc response parse failed"},
    {R"({"json_rpc":"2.0","id":5,"error":{"code":-1,"message":"m"}})", 0, JRPC_KIND_ERROR, nullptr},
    {R"({"json_rpc":"2.0","id":5,"error":{"code":-1}})", JRPC_INVALID_REQUEST, 0,
     "jrpc error response miss err_code or err_msg"},
    {R"({"json_rpc":"2.0","error":{"code":-1,"message":"m"}})", JRPC_INVALID_REQUEST, 0,
     "jrpc error response parse failed"},
    {R"({"json_rpc":"2.0"})", JRPC_INVALID_REQUEST, 0, nullptr},
    {"abc", JRPC_PARSE_ERROR, 0, nullptr},
    {"", JRPC_PARSE_ERROR, 0, nullptr},
    {"[1,2]", JRPC_INVALID_REQUEST, 0, "jrpc cannot find"},
};

TEST(JsonRpc, ParseTable)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.text);
        sched_test::LogCapture::get().clear();
        jrpc_msg m;
        EXPECT_EQ(c.expect, jrpc_parse(&m, c.text));
        if (c.expect == 0) {
            EXPECT_EQ(c.kind, m.kind);
        } else {
            // A failed parse leaves no tree behind, and the jrpc_free below must cope with that,
            // since it runs for both outcomes.
            EXPECT_EQ(nullptr, m.root);
        }
        if (c.log) {
            EXPECT_TRUE(sched_test::LogCapture::get().contains(c.log));
        }
        jrpc_free(&m);
    }
}

// Copies the printed text into a string and releases the cJSON buffer. A message that cannot be
// printed gives an empty string, which then fails the comparison.
std::string print(const jrpc_msg &m)
{
    char *t = jrpc_print(&m);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

// Exact texts are compared, so member order and the lack of white space are part of what is fixed.
TEST(JsonRpc, BuildExactTexts)
{
    jrpc_msg m;
    ASSERT_EQ(0, jrpc_create_request(&m, "kora_rpc_subscribe", 12));
    ASSERT_EQ(0, jrpc_write_int(&m, JRPC_PARAMS, "cmd", 0));
    ASSERT_EQ(0, jrpc_write_string(&m, JRPC_PARAMS, "func", "f"));
    EXPECT_EQ(R"({"json_rpc":"2.0","id":12,"method":"kora_rpc_subscribe","params":{"cmd":0,"func":"f"}})", print(m));
    // Into "result" of a request: refused, the message unchanged.
    EXPECT_EQ(-7, jrpc_write_int(&m, JRPC_RESULT, "x", 1));
    EXPECT_EQ(-7, jrpc_write_string(&m, 2, "x", "y"));
    EXPECT_EQ(R"({"json_rpc":"2.0","id":12,"method":"kora_rpc_subscribe","params":{"cmd":0,"func":"f"}})", print(m));
    jrpc_free(&m);

    ASSERT_EQ(0, jrpc_create_response(&m, 3));
    EXPECT_EQ(R"({"json_rpc":"2.0","id":3,"result":{}})", print(m));
    EXPECT_EQ(-7, jrpc_write_int(&m, JRPC_PARAMS, "code", 0));
    ASSERT_EQ(0, jrpc_write_int(&m, JRPC_RESULT, "code", -2));
    EXPECT_EQ(R"({"json_rpc":"2.0","id":3,"result":{"code":-2}})", print(m));
    jrpc_free(&m);

    // A notification built this way has no params object, so even a write to params is refused
    // with -7.
    ASSERT_EQ(0, jrpc_create_notify(&m, "n"));
    EXPECT_EQ(R"({"json_rpc":"2.0","method":"n"})", print(m));
    EXPECT_EQ(-7, jrpc_write_int(&m, JRPC_PARAMS, "x", 1));
    jrpc_free(&m);

    // The error answer to a text that is no JSON carries id 1.
    ASSERT_EQ(JRPC_PARSE_ERROR, jrpc_parse(&m, "abc"));
    ASSERT_EQ(0, jrpc_create_parse_error(&m));
    EXPECT_EQ(R"({"json_rpc":"2.0","id":1,"error":{"code":-32700,"message":"Parse error"}})", print(m));
    jrpc_free(&m);
    ASSERT_EQ(0, jrpc_create_method_not_found(&m));
    EXPECT_EQ(R"({"json_rpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})", print(m));
    jrpc_free(&m);
    ASSERT_EQ(0, jrpc_create_invalid_request(&m));
    EXPECT_EQ(R"({"json_rpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})", print(m));
    jrpc_free(&m);
}

// The strings returned are never freed by the test: they belong to the message and must not be
// used after jrpc_free.
TEST(JsonRpc, ReadMembers)
{
    jrpc_msg m;
    ASSERT_EQ(0, jrpc_parse(&m, R"({"json_rpc":"2.0","id":1,"method":"m","params":{"a":4,"s":"t"}})"));
    const char *method = nullptr;
    const char *s = nullptr;
    int v = 0;
    EXPECT_EQ(0, jrpc_read_method(&m, &method));
    EXPECT_STREQ("m", method);
    EXPECT_EQ(0, jrpc_read_int(&m, JRPC_PARAMS, "a", &v));
    EXPECT_EQ(4, v);
    EXPECT_EQ(0, jrpc_read_string(&m, JRPC_PARAMS, "s", &s));
    EXPECT_STREQ("t", s);
    EXPECT_EQ(-9, jrpc_read_int(&m, JRPC_PARAMS, "b", &v));
    // A missing section gives the same -9 as a missing member; the log line is what tells them
    // apart.
    EXPECT_EQ(-9, jrpc_read_int(&m, JRPC_RESULT, "a", &v));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("jrpc read result node failed"));
    // Asking a message of the wrong kind returns -2: a request has no error to read, and below an
    // error has no method.
    EXPECT_EQ(-2, jrpc_read_error(&m, &v, &s));
    jrpc_free(&m);

    ASSERT_EQ(0, jrpc_parse(&m, R"({"json_rpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"));
    EXPECT_EQ(0, jrpc_read_error(&m, &v, &s));
    EXPECT_EQ(-32601, v);
    EXPECT_STREQ("Method not found", s);
    EXPECT_EQ(-2, jrpc_read_method(&m, &method));
    jrpc_free(&m);
}

// The six vectors run through inputs of 1 to 6 bytes, so each padding length (two, one and none)
// occurs twice.
TEST(JsonRpc, Base64Members)
{
    // RFC 4648's vectors, written and read back.
    const char *vectors[][2] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto &v : vectors) {
        SCOPED_TRACE(v[0]);
        jrpc_msg m;
        ASSERT_EQ(0, jrpc_create_response(&m, 1));
        ASSERT_EQ(0, jrpc_write_binary(&m, JRPC_RESULT, "d", (const uint8_t *)v[0], (uint16_t)strlen(v[0])));
        const char *text = nullptr;
        ASSERT_EQ(0, jrpc_read_string(&m, JRPC_RESULT, "d", &text));
        EXPECT_STREQ(v[1], text);
        const uint8_t *bytes = nullptr;
        uint16_t len = 0;
        ASSERT_EQ(0, jrpc_read_binary(&m, JRPC_RESULT, "d", &bytes, &len));
        EXPECT_EQ(std::string(v[0]), std::string((const char *)bytes, len));
        // A zero byte follows the data, outside the reported length, so decoded text can be used
        // as a C string. For "f" the length is 1 and bytes[1] is 0.
        EXPECT_EQ(0, bytes[len]);
        jrpc_free(&m);
    }
    jrpc_msg m;
    // "AA==" is a single zero byte, which shows that the length and not a terminator gives the
    // size. "AAEC" is 0, 1, 2. "A" and "AAE" are not multiples of four, and "A===" has the right
    // length but just 6 bits of data, too few for one byte.
    ASSERT_EQ(0, jrpc_parse(&m, R"({"json_rpc":"2.0","id":1,"result":{"one":"AA==","short":"A","bad":"A===",)"
                                R"("three":"AAEC","odd":"AAE"}})"));
    const uint8_t *bytes = nullptr;
    uint16_t len = 0;
    ASSERT_EQ(0, jrpc_read_binary(&m, JRPC_RESULT, "one", &bytes, &len));
    EXPECT_EQ(1, len);
    EXPECT_EQ(0, bytes[0]);
    const uint8_t *three = nullptr;
    ASSERT_EQ(0, jrpc_read_binary(&m, JRPC_RESULT, "three", &three, &len));
    EXPECT_EQ(3, len);
    EXPECT_EQ(2, three[2]);
    EXPECT_EQ(0, bytes[0]); // the earlier read's bytes live on until the message is freed
    EXPECT_EQ(-1, jrpc_read_binary(&m, JRPC_RESULT, "short", &bytes, &len));
    EXPECT_EQ(-1, jrpc_read_binary(&m, JRPC_RESULT, "bad", &bytes, &len));
    EXPECT_EQ(-1, jrpc_read_binary(&m, JRPC_RESULT, "odd", &bytes, &len));
    // An absent member is -9, distinct from the -1 of a member that is present but does not
    // decode.
    EXPECT_EQ(-9, jrpc_read_binary(&m, JRPC_RESULT, "none", &bytes, &len));
    jrpc_free(&m);
}

// Listen server.

struct Listener {
    int fds[3] = {-1, -1, -1};
    int num = 1;
    std::atomic<int> reads{0};
    std::atomic<int> errors{0};
    std::atomic<int> enables{0};
    std::atomic<int> disables{0};
};
Listener g_listen[8];

template <int I> int get_fds(int fds[LAN_LISTEN_FD_MAX], int *num)
{
    fds[0] = g_listen[I].fds[0];
    fds[1] = g_listen[I].fds[1];
    *num = g_listen[I].num;
    return 0;
}
template <int I> int on_read(PAL_FDS_T *set, int *handled)
{
    *handled = 0;
    for (int k = 0; k < 2; k++) {
        int fd = g_listen[I].fds[k];
        if (fd >= 0 && pal_net_fd_isset(fd, set)) {
            uint8_t buf[64];
            // The datagram must be taken off the socket. Left there, the socket would stay
            // readable and reads would climb past the exact 1 that the tests wait for.
            kora_hal_net_recv(fd, buf, sizeof(buf));
            g_listen[I].reads++;
            (*handled)++;
        }
    }
    return 0;
}
template <int I> int on_error(PAL_FDS_T *set, int *handled)
{
    (void)set;
    *handled = 0;
    g_listen[I].errors++;
    return 0;
}
template <int I> void on_enable() { g_listen[I].enables++; }
template <int I> void on_disable() { g_listen[I].disables++; }

template <int I> lan_listen_serv serv()
{
    // Positional initialisation with the disable hook ahead of the enable hook. Both have the same
    // signature, so swapping them would compile without a word.
    return lan_listen_serv{get_fds<I>, on_read<I>, on_error<I>, on_disable<I>, on_enable<I>};
}

// Sockets here are bound to port 0, which lets the system pick a free port; this asks which one it
// chose, in host byte order.
uint16_t bound_port(int fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    return ntohs(sa.sin_port);
}

TEST(ListenServer, RegistrySocketsAndEnableState)
{
    sched_test::LogCapture::get().clear();
    qx_event_init();
    ASSERT_EQ(0, lan_net_svr_init());
    // A second start must succeed without effect, since more than one user may ask for it.
    ASSERT_EQ(0, lan_net_svr_init());
    EXPECT_EQ(-2, lan_listen_server_rsg(nullptr));
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, __setup_udp_server_socket(0, &g_listen[i].fds[0]));
    }
    ASSERT_EQ(0, __setup_udp_server_socket(0, &g_listen[1].fds[1]));
    g_listen[1].num = 3; // more than the two a record may report
    lan_listen_serv all[8] = {serv<0>(), serv<1>(), serv<2>(), serv<3>(), serv<4>(), serv<5>(), serv<6>(), serv<7>()};
    // Eight records fill the registry, so the ninth attempt below fails. None is removed again, so
    // they stay registered when the test ends.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(0, lan_listen_server_rsg(&all[i]));
    }
    EXPECT_EQ(-1, lan_listen_server_rsg(&all[0]));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("listen_serv num is full"));

    int tx = kora_hal_net_socket_create(1);
    ASSERT_GE(tx, 0);
    auto send_to = [&](int fd) { pal_net_send_to(tx, "x", 1, 0x7F000001, bound_port(fd)); };
    send_to(g_listen[0].fds[0]);
    // This goes to the second descriptor of the record that claims three, so both real sockets
    // must be served despite the excessive count.
    send_to(g_listen[1].fds[1]);
    ASSERT_TRUE(sched_test::wait_until([] { return g_listen[0].reads == 1 && g_listen[1].reads == 1; }));
    EXPECT_EQ(0, g_listen[2].reads.load());
    EXPECT_GE(g_listen[7].errors.load(), 1); // every record's error handler runs after activity
    EXPECT_TRUE(sched_test::LogCapture::get().contains("listen fd num 3"));

    // The first enable (the flag starts set) runs no hook; a disable and an enable run each once.
    EXPECT_EQ(1, lan_net_svr_is_enabled());
    qx_publish_event("lan.enable", nullptr);
    EXPECT_EQ(0, g_listen[0].enables.load());
    // Hooks run on a change of state, not on each event: two disables in a row count once. The
    // counters are read right after publishing, so the hooks must have run before qx_publish_event
    // returns.
    qx_publish_event("lan.disable", nullptr);
    qx_publish_event("lan.disable", nullptr);
    EXPECT_EQ(0, lan_net_svr_is_enabled());
    qx_publish_event("lan.enable", nullptr);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(1, g_listen[i].disables.load());
        EXPECT_EQ(1, g_listen[i].enables.load());
    }
    // Served again after the enable.
    send_to(g_listen[2].fds[0]);
    ASSERT_TRUE(sched_test::wait_until([] { return g_listen[2].reads == 1; }));
    pal_net_close(tx);
}

TEST(ListenServer, SocketHelpers)
{
    // No link: the cluster's sending socket cannot be made.
    int fd = -1;
    EXPECT_EQ(-5, lan_net_svr_udp_socket_create(&fd));
    // On failure the output is left alone, so the caller still sees the -1 it started with.
    EXPECT_EQ(-1, fd);
    char ip[16];
    EXPECT_EQ(-5, lan_net_svr_link_ip_get(ip));
    // Two servers may share a port (address reuse); a port taken without reuse refuses the bind.
    int a = -1, b = -1;
    ASSERT_EQ(0, __setup_udp_server_socket(0, &a));
    EXPECT_EQ(0, __setup_udp_server_socket(bound_port(a), &b));
    // This socket is made without the reuse option that the setup helper applies, so it blocks the
    // helper from sharing its port.
    int plain = kora_hal_net_socket_create(1);
    ASSERT_EQ(0, pal_net_bind_addr(plain, 0, 0));
    int c = -1;
    EXPECT_EQ(-1, __setup_udp_server_socket(bound_port(plain), &c));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("kora_hal_net_bind"));
    uint32_t peer = 0;
    // A UDP server socket that was never connected has no peer address to report.
    EXPECT_EQ(-1, lan_net_svr_peer_ip_get(a, &peer));
    pal_net_close(a);
    pal_net_close(b);
    pal_net_close(plain);
}

// RPC service: two endpoints on loopback, each with its receive loop.

// A toy cipher (XOR with the key) shows which key each body travels under.
int xor_crypt(uint8_t **data, uint32_t *len, const uint8_t *key, int op)
{
    if (op == SVC_RPC_CRYPT_FREE) {
        pal_free(*data);
        return 0;
    }
    // The result is a new buffer and the input stays with its owner; the caller releases the
    // result with pal_free or the free operation. One spare byte keeps the allocation above zero
    // for an empty body.
    uint8_t *out = (uint8_t *)pal_malloc(*len + 1);
    for (uint32_t i = 0; i < *len; i++) {
        out[i] = (*data)[i] ^ key[i % 16] ^ 0x5A;
    }
    *data = out;
    return 0;
}

// A service with the thread that feeds it. Nothing else reads the socket, so without the thread
// neither requests nor answers would arrive.
struct Endpoint {
    svc_rpc_ctx svc;
    std::thread rx;
    std::atomic<bool> stop{false};
    uint16_t port = 0;
    void start(const char *name, const uint8_t *key)
    {
        ASSERT_EQ(0, kora_rpc_init(&svc, name, "127.0.0.1:0"));
        svc_rpc_buf_size_set(&svc, 0, 4096);
        // Cipher and buffer are set before the thread starts, so no frame can be handled without
        // them.
        ASSERT_EQ(0, svc_rpc_crypt_set(&svc, xor_crypt, key));
        port = bound_port(svc.fd);
        rx = std::thread([this] {
            while (!stop) {
                // The 20 ms limit bounds how long finish() waits, as the stop flag is looked at
                // once per round.
                if (pal_net_wait_readable(svc.fd, 20) <= 0)
                    continue;
                uint32_t addr = 0;
                uint16_t p = 0;
                // The datagram lands in the service's own buffer, and svc_rpc_recv_frame is given
                // just its length. One thread per endpoint must do this, or two datagrams would
                // share that buffer.
                int n = kora_hal_net_recvfrom(svc.fd, svc.buf, svc.buf_size, &addr, &p);
                if (n > 0)
                    svc_rpc_recv_frame(&svc, addr, p, (uint32_t)n);
            }
        });
    }
    void finish()
    {
        // The thread uses the descriptor and the buffer, so it has to be joined before the service
        // is taken down. The joinable check covers a start that failed before the thread existed.
        stop = true;
        if (rx.joinable())
            rx.join();
        kora_rpc_deinit(&svc);
    }
};

const uint8_t kServerKey[16] = {0x11, 0x22, 0x33};

// Answers v + 1, so 42 for the 41 sent by call(). The answer's id is 1 even though call() uses 9:
// answers are paired by frame sequence, not by the JSON id.
void echo_method(jrpc_msg *req, void *user, jrpc_msg *answer)
{
    (void)user;
    int v = 0;
    jrpc_read_int(req, JRPC_PARAMS, "v", &v);
    jrpc_create_response(answer, 1);
    jrpc_write_int(answer, JRPC_RESULT, "v", v + 1);
}
// Leaves the answer unbuilt, so nothing is sent back and the caller runs into its time-out.
void silent_method(jrpc_msg *, void *, jrpc_msg *) {}
// Serves as the rival handler for a repeated declaration. It answers nothing, so had it replaced
// the echo handler, the later call would time out.
void other_method(jrpc_msg *, void *, jrpc_msg *) {}

// Client and server know each other by name, address and key. The addresses can be written only
// after both have started, because the system picks the ports.
class RpcService : public ::testing::Test {
protected:
    void SetUp() override
    {
        sched_test::LogCapture::get().clear();
        uni_time_set_ms_clock(fake_clock);
        server_.start("srv", kServerKey);
        client_.start("cli", kKey);
        ASSERT_EQ(0, svc_rpc_method_declare(&server_.svc, "echo", echo_method, nullptr));
        ASSERT_EQ(0, svc_rpc_method_declare(&server_.svc, "silent", silent_method, nullptr));
        char addr[RPC_PEER_ADDR_MAX];
        snprintf(addr, sizeof addr, "127.0.0.1:%d", server_.port);
        ASSERT_EQ(0, rpc_node_add(&client_.svc, rpc_node_create("srv", addr, kServerKey)));
        snprintf(addr, sizeof addr, "127.0.0.1:%d", client_.port);
        ASSERT_EQ(0, rpc_node_add(&server_.svc, rpc_node_create("cli", addr, kKey)));
    }
    void TearDown() override
    {
        // Both receive loops stop before the clock is restored, so no pending call sees time jump
        // from the driven value to the real one.
        client_.finish();
        server_.finish();
        uni_time_set_ms_clock(nullptr);
    }
    // The driven clock runs on while fn blocks, one second per timer tick.
    template <class F> int with_clock(F fn)
    {
        std::atomic<bool> done{false};
        std::thread clock([&] {
            while (!done) {
                g_now += 1000;
                pal_sw_timer_trigger(client_.svc.base.timer);
                sched_test::sleep_ms(2);
            }
        });
        int ret = fn();
        done = true;
        // The thread holds references to locals of this function, so it must be joined before
        // returning.
        clock.join();
        return ret;
    }
    int call(const char *method, jrpc_msg *answer, uint16_t timeout = 3)
    {
        jrpc_msg req;
        jrpc_create_request(&req, method, 9);
        jrpc_write_int(&req, JRPC_PARAMS, "v", 41);
        int ret = with_clock([&] { return svc_rpc_call_sync(&client_.svc, "srv", &req, answer, timeout); });
        jrpc_free(&req);
        return ret;
    }
    Endpoint server_;
    Endpoint client_;
};

TEST_F(RpcService, SyncCalls)
{
    EXPECT_EQ(-1, svc_rpc_method_declare(&server_.svc, "echo", other_method, nullptr));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("kora rpc declare repeat -> echo"));
    jrpc_msg answer = {};
    ASSERT_EQ(0, call("echo", &answer));
    int v = 0;
    EXPECT_EQ(0, jrpc_read_int(&answer, JRPC_RESULT, "v", &v));
    EXPECT_EQ(42, v); // the first handler kept
    jrpc_free(&answer);
    // An undeclared method: "Method not found", an error response.
    EXPECT_EQ(-11, call("nope", &answer));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("rpc recv system error -> code -32601, message Method not found"));
    // A handler that answers nothing: the call times out.
    EXPECT_EQ(-10, call("silent", &answer));
    // Unknown node: at once, nothing sent.
    jrpc_msg req;
    jrpc_create_request(&req, "echo", 1);
    // Called without the driven clock: if it waited for an answer, nothing would ever time it out
    // and the test would hang.
    EXPECT_EQ(-1, svc_rpc_call_sync(&client_.svc, "ghost", &req, &answer, 3));
    EXPECT_EQ(0, rpc_base_pending_count(&client_.svc.base));
    // Under a key the server does not hold, the request is dropped unanswered.
    uint8_t wrong[16] = {7};
    // The client now signs and encrypts with a key the server rejects. The server sends no
    // refusal, so the client sees an ordinary time-out.
    ASSERT_EQ(0, rpc_node_key_set(&client_.svc, "srv", wrong));
    EXPECT_EQ(-1, rpc_node_key_set(&client_.svc, "ghost", wrong));
    EXPECT_EQ(-10, with_clock([&] { return svc_rpc_call_sync(&client_.svc, "srv", &req, &answer, 2); }));
    jrpc_free(&req);
}

struct RawAnswer {
    std::mutex mu;
    std::string text;
    bool done = false;
};

// Receives the still encrypted body, below the JSON layer, and decodes it with the key stored for
// the call. The pointer and length are copied first because xor_crypt replaces the pointer. On a
// time-out done is set with an empty text, so the wait ends and the comparison fails.
int raw_answer(const char *peer, const uint8_t *body, uint32_t len, void *user, const uint8_t *key)
{
    RawAnswer *a = (RawAnswer *)user;
    std::lock_guard<std::mutex> l(a->mu);
    if (peer != nullptr) {
        uint8_t *d = (uint8_t *)body;
        uint32_t n = len;
        xor_crypt(&d, &n, key, SVC_RPC_DECRYPT);
        a->text.assign((const char *)d, n);
        pal_free(d);
    }
    a->done = true;
    return 0;
}

// Sends raw bodies through rpc_base_call, because the service calls take built messages and could
// not carry text such as "abc". The answers have id 1 even where the request had 4. A response
// sent as a request counts as an unknown method.
TEST_F(RpcService, MalformedRequestsGetStandardErrors)
{
    struct {
        const char *body;
        const char *answer;
    } cases[] = {
        {"abc", R"({"json_rpc":"2.0","id":1,"error":{"code":-32700,"message":"Parse error"}})"},
        {R"({"id":4,"method":"echo"})", R"({"json_rpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {R"({"json_rpc":"2.0","id":4,"result":{}})",
         R"({"json_rpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
    };
    char peer[RPC_PEER_ADDR_MAX];
    snprintf(peer, sizeof peer, "127.0.0.1:%d", server_.port);
    for (auto &c : cases) {
        SCOPED_TRACE(c.body);
        RawAnswer a;
        uint8_t *enc = (uint8_t *)c.body;
        uint32_t n = (uint32_t)strlen(c.body);
        xor_crypt(&enc, &n, kServerKey, SVC_RPC_ENCRYPT);
        rpc_base_msg m = {enc, n, 3, raw_answer, peer, &a, kServerKey};
        ASSERT_EQ(0, rpc_base_call(&client_.svc.base, &m));
        // xor_crypt has replaced the literal's pointer by an allocated buffer. It can go as soon
        // as the call returns, as the message has been framed by then.
        pal_free(enc);
        // The callback writes into a, so the wait must finish before a leaves scope.
        ASSERT_TRUE(sched_test::wait_until([&] {
            std::lock_guard<std::mutex> l(a.mu);
            return a.done;
        }));
        EXPECT_EQ(c.answer, a.text);
    }
}

std::atomic<int> g_async_ok{0}, g_async_none{0};
// A null answer stands for a time-out.
void async_done(jrpc_msg *answer, void *user)
{
    (void)user;
    (answer ? g_async_ok : g_async_none)++;
}

TEST_F(RpcService, AsyncCallsAndSubscriptions)
{
    g_async_ok = 0;
    g_async_none = 0;
    jrpc_msg req;
    jrpc_create_request(&req, "echo", 1);
    // Time stands still here, so this call cannot expire before its answer arrives.
    ASSERT_EQ(0, svc_rpc_call_async(&client_.svc, "srv", &req, async_done, nullptr, 3));
    ASSERT_TRUE(sched_test::wait_until([] { return g_async_ok == 1; }));
    jrpc_free(&req);
    jrpc_create_request(&req, "silent", 1);
    ASSERT_EQ(0, svc_rpc_call_async(&client_.svc, "srv", &req, async_done, nullptr, 2));
    // A refused call must not run its callback as well; the exact count of 1 further down would
    // otherwise be 2.
    EXPECT_EQ(-1, svc_rpc_call_async(&client_.svc, "ghost", &req, async_done, nullptr, 2));
    with_clock([] { return sched_test::wait_until([] { return g_async_none == 1; }) ? 0 : -1; });
    EXPECT_EQ(1, g_async_none.load());
    EXPECT_EQ(1, g_async_ok.load());
    jrpc_free(&req);

    // cmd 2 is no command: {"code":-2}.
    jrpc_msg sub;
    jrpc_create_request(&sub, "kora_rpc_subscribe", 1);
    jrpc_write_string(&sub, JRPC_PARAMS, "id", "cli");
    jrpc_write_string(&sub, JRPC_PARAMS, "func", "f");
    jrpc_write_int(&sub, JRPC_PARAMS, "cmd", 2);
    jrpc_msg answer = {};
    // Transport and command results are separate: the call succeeds with 0, and the refusal is in
    // the answer's code member.
    ASSERT_EQ(0, with_clock([&] { return svc_rpc_call_sync(&client_.svc, "srv", &sub, &answer, 3); }));
    int code = 0;
    EXPECT_EQ(0, jrpc_read_int(&answer, JRPC_RESULT, "code", &code));
    EXPECT_EQ(-2, code);
    jrpc_free(&answer);
    jrpc_free(&sub);

    // The user pointer is the counter itself, so pubs must live as long as the subscription.
    auto on_pub = [](jrpc_msg *, void *user, jrpc_msg *) { (*(std::atomic<int> *)user)++; };
    std::atomic<int> pubs{0};
    ASSERT_EQ(0, with_clock([&] { return svc_rpc_subscribe(&client_.svc, "srv", "f", on_pub, &pubs); }));
    // Runs without the driven clock because a repeated subscription is turned down locally, with
    // no message to wait for.
    EXPECT_EQ(-1, svc_rpc_subscribe(&client_.svc, "srv", "f", on_pub, &pubs));
    ASSERT_NE(nullptr, server_.svc.subscribers);
    jrpc_msg note;
    jrpc_create_notify(&note, "f");
    EXPECT_EQ(0, svc_rpc_publish(&server_.svc, "f", &note));
    ASSERT_TRUE(sched_test::wait_until([&] { return pubs == 1; }));
    // Unsubscribing tells the publisher (cmd 1) and drops the local entry.
    EXPECT_EQ(0, with_clock([&] { return svc_rpc_unsubscribe(&client_.svc, "srv", "f"); }));
    EXPECT_EQ(nullptr, server_.svc.subscribers);
    EXPECT_EQ(nullptr, client_.svc.subscriptions);
    EXPECT_EQ(-1, svc_rpc_unsubscribe(&client_.svc, "srv", "f"));

    // A notification from an address in no node record is dropped.
    rpc_node *n = rpc_node_find_by_id(&server_.svc, "cli");
    // Removing a node unlinks it without freeing it, so the caller frees it afterwards. It is
    // looked up first because the id leads nowhere once it is gone.
    rpc_node_del(&server_.svc, n);
    pal_free(n);
    // The sender still gets 0: the frame went out, and the drop on the other side shows only in
    // the server's log.
    EXPECT_EQ(0, svc_rpc_notify(&client_.svc, "srv", &note));
    ASSERT_TRUE(sched_test::wait_until([] { return sched_test::LogCapture::get().contains("node addr not found"); }));
    EXPECT_EQ(-2, svc_rpc_notify(&client_.svc, "ghost", &note));
    jrpc_free(&note);
}

TEST(RpcNode, AddressTexts)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    EXPECT_EQ(0, rpc_node_addr_parse("192.168.1.20:6608", &addr, &port));
    // The address is in host order with the first part in the top byte: 192, 168, 1, 20 are C0,
    // A8, 01, 14.
    EXPECT_EQ(0xC0A80114u, addr);
    EXPECT_EQ(6608, port);
    char text[RPC_PEER_ADDR_MAX];
    rpc_node_addr_text(0xFFFFFFFE, 65535, text);
    EXPECT_STREQ("255.255.255.254:65535", text);
    // In order: no port, an empty port, three address parts, a port above 65535, a trailing letter
    // and an empty text. Each must be refused whole instead of being read up to the fault.
    for (const char *bad : {"192.168.1.20", "192.168.1.20:", "1.2.3:5", "1.2.3.4:70000", "1.2.3.4:6x", ""}) {
        EXPECT_EQ(-1, rpc_node_addr_parse(bad, &addr, &port)) << bad;
    }
    svc_rpc_ctx svc;
    // An address without a port is refused at start with -2, so there is no service to take down
    // afterwards.
    EXPECT_EQ(-2, kora_rpc_init(&svc, "n", "0.0.0.0"));
}

} // namespace
