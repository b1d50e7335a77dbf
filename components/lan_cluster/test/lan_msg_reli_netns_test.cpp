// Reliable LAN messaging and the LAN simple MQ on the real LAN RPC, on the driven clock. This
// process is the master at 127.0.0.1; the peer "echo" is this same gateway (its frames come back
// from 127.0.0.1:6608 under the echo key and are answered), "mute" sits at an address where
// nothing listens, and "ghost" is a messaging peer the LAN RPC does not know (calls cannot go out).
#include "lan_msg_reliable_trans.h"
#include "lan_simple_mq.h"

#include "base_event.h"
#include "kora_svc_lan.h"
#include "lan_cluster_base.h"
#include "lan_cluster_clock_util.h"
#include "lan_link_fixture.h"
#include "lan_rpc.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The same bytes are the session key and the key of each node that add_rpc_node enters, so both
// ends of the loopback hold equal keys.
const uint8_t KEY[16] = {0x6b, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The tests count on two limits set here: five tries for a message, and 256 messages waiting for a
// peer before the fast discard starts.
const lan_msg_reli_cfg CFG = {16, 5, 10, 5, 256};

// Process-wide set-up that runs once before the first test; the per-test state belongs to the Reli
// fixture.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        sched_test::LogCapture::get();
        uni_time_init();
        // Installed before the pool and the events start, so that time-outs follow lcu::advance
        // and not the wall clock.
        uni_time_set_ms_clock(lcu::clock_ms);
        ASSERT_EQ(0, gw_thread_pool_init());
        ASSERT_EQ(0, qx_event_init());
    }
};
// The initializer of this variable registers the environment before the tests run. Google Test
// takes ownership of the object, so nothing here deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Polls in real time, since the driven clock stands still while other threads work: the default
// 4000 gives up to 400 sleeps of 10. The predicate is evaluated once more at the end, even after a
// success, so it must not consume what it looks at.
bool wait_for(const std::function<bool()> &pred, int ms = 4000)
{
    for (int i = 0; i < ms / 10 && !pred(); i++)
        pal_system_sleep(10);
    return pred();
}

bool logged(const std::string &s)
{
    return sched_test::LogCapture::get().contains(s);
}

// What the message type's functions saw; written on the sender and LAN RPC threads.
struct Seen {
    // Guards the vectors below. It is not recursive, so get() and n_sent() must not be called by
    // code that already holds it.
    std::mutex mu;
    std::vector<std::string> sent; // "data@seq"
    std::vector<std::string> results; // "status:data"
    std::vector<std::string> freed;
    std::vector<int> failed_tries;
    std::vector<std::string> failed_data;
    // Returns a copy made under the lock, so a test can compare it while other threads go on
    // appending. The argument has to be a vector of this same object.
    template <class T> std::vector<T> get(std::vector<T> &v)
    {
        std::lock_guard<std::mutex> l(mu);
        return v;
    }
    size_t n_sent()
    {
        std::lock_guard<std::mutex> l(mu);
        return sent.size();
    }
} *g_seen;

// Runs once for each try, also when the call cannot go out afterwards, so the length of sent is
// the number of tries and a retry shows up as the same text with the same sequence number.
int to_jrpc(void *data, uint32_t seq, void *, jrpc_msg *req)
{
    {
        std::lock_guard<std::mutex> l(g_seen->mu);
        g_seen->sent.push_back(std::string((const char *)data) + "@" + std::to_string(seq));
    }
    // "T" is the method the fixture registers with answer_t; a failure of either step is returned
    // as the code of this function.
    int rc = jrpc_create_request(req, "T", 1);
    return rc ? rc : jrpc_write_string(req, 0, "param", (const char *)data);
}
// Joins the parts in queue order: a, b and c become "a+b+c". The new block is handed over in
// rec->merged, and the parts themselves are left alone.
void merge3(lan_msg_merge_rec *rec, void *)
{
    std::string s;
    for (int i = 0; i < rec->cnt; i++)
        s += std::string(i ? "+" : "") + (const char *)rec->data[i];
    char *p = (char *)pal_malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    rec->merged = p;
}
// Serves both the reliable message types and the send service of the simple MQ. An answered
// message is recorded as "0:d", one given up after its last time-out as "-20:m1".
void result(int st, const char *, void *data, void *)
{
    std::lock_guard<std::mutex> l(g_seen->mu);
    g_seen->results.push_back(std::to_string(st) + ":" + (const char *)data);
}
// The text is copied into the record before the block is released; the other order would read
// freed memory.
void free_cb(void *data, void *)
{
    {
        std::lock_guard<std::mutex> l(g_seen->mu);
        g_seen->freed.push_back((const char *)data);
    }
    pal_free(data);
}
// The count starts at 1 for the first failed try. Both vectors grow under one lock, so equal
// indexes describe the same failure.
void try_failed(uint8_t tries, const char *, void *data)
{
    std::lock_guard<std::mutex> l(g_seen->mu);
    g_seen->failed_tries.push_back(tries);
    g_seen->failed_data.push_back((const char *)data);
}

// Makes a heap block that free_cb can release. An accepted send takes it over; a refused one
// leaves it with the caller, which is why the refusal checks pass stack arrays instead.
char *text(const std::string &s)
{
    char *p = (char *)pal_malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// A bare response is enough to acknowledge a message: the echo tests then see status 0.
void answer_t(jrpc_msg *, void *, jrpc_msg *answer)
{
    jrpc_create_response(answer, 0);
}

// The address is the number with the first octet on top, 0x7F000001 for 127.0.0.1. The node is
// entered before its key is set by id. A failed ASSERT leaves only this helper, not the SetUp that
// called it.
void add_rpc_node(const char *id, uint32_t ip)
{
    rpc_node_info n;
    memset(&n, 0, sizeof(n));
    n.address = ip;
    n.lan_cap = 100;
    strcpy(n.id, id);
    ASSERT_EQ(0, lan_rpc_node_update(&n));
    ASSERT_EQ(0, lan_rpc_node_key_set(id, KEY));
}

class Reli : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen = new Seen;
        sched_test::LogCapture::get().clear();
        // The link has to be known before lan_rpc_init, which opens the socket on it; the
        // descriptor check below confirms that it did.
        kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link("127.0.0.1"));
        lan_rpc_params p = {1, nullptr, lan_cluster_base_get_rpc_info};
        ASSERT_EQ(0, lan_rpc_init(&p));
        ASSERT_GE(lan_rpc_fd_get(), 0);
        // Kept large because the tests drive the clock far ahead, up to 11399 s in one of them,
        // and the nodes should not age out meanwhile.
        lan_rpc_node_timeout_set(1000000);
        ASSERT_EQ(0, lan_rpc_session_key_set(KEY));
        lan_cluster_base_lan_cap_set(1000);
        set_role(LAN_CLUSTER_ROLE_MASTER);
        add_rpc_node("echo", 0x7F000001);
        add_rpc_node("mute", 0x7F000009);
        ASSERT_EQ(0, kora_rpc_method_register("T", answer_t, nullptr));
        ASSERT_EQ(0, lan_msg_reli_trans_init(&CFG));
        lan_msg_type_desc d = {to_jrpc, nullptr, nullptr, nullptr, result, free_cb, try_failed};
        // Registered while the descriptor's merge function is still null, so messages of type_ go
        // out one by one; merging_ differs only in having merge3.
        ASSERT_EQ(0, lan_msg_reli_trans_add_type(&d, &type_));
        d.merge = merge3;
        ASSERT_EQ(0, lan_msg_reli_trans_add_type(&d, &merging_));
        for (const char *id : {"echo", "mute", "ghost"})
            ASSERT_EQ(0, lan_msg_add_peer_node(id));
    }
    // Messaging and the RPC stop before the message types are freed. g_seen goes last, because the
    // callbacks write through it for as long as messages are being sent or released.
    void TearDown() override
    {
        lan_msg_reli_trans_deinit();
        lan_simple_mq_deinit();
        lan_rpc_deinit();
        lan_msg_reli_trans_free_type(type_);
        lan_msg_reli_trans_free_type(merging_);
        lan_cluster_base_reset();
        delete g_seen;
    }
    void set_role(uint8_t role)
    {
        lan_cluster_node n;
        memset(&n, 0, sizeof(n));
        strcpy(n.id, "gwM");
        n.ip = role == LAN_CLUSTER_ROLE_NORMAL ? 0x7F000001 : 0;
        n.cap = 1000;
        ASSERT_EQ(0, lan_cluster_base_set_state(role, &n));
    }
    // Waits until the n-th try has gone out.
    void wait_sent(size_t n) { ASSERT_TRUE(wait_for([n] { return g_seen->n_sent() >= n; })) << n; }
    size_t n_failed() { return g_seen->get(g_seen->failed_tries).size(); }
    lan_msg_reli_type *type_ = nullptr;
    lan_msg_reli_type *merging_ = nullptr;
};

TEST_F(Reli, AMutePeerGetsFiveTriesWithGrowingTimeOutsThenResultMinus20)
{
    lan_msg_reli_cfg other = {1, 2, 1, 1, 4};
    EXPECT_EQ(0, lan_msg_reli_trans_init(&other)); // changes nothing
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("m1"), nullptr));
    // Seconds until each try times out, 11 in all. For k = 3 the clock moves 2 s and the count
    // must still be 3; one more second makes it 4.
    const int timeouts[] = {1, 1, 2, 3, 4};
    for (int k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        // The try has to be under way before the clock moves, otherwise the advance would be spent
        // before its time-out starts to run.
        wait_sent((size_t)k + 1);
        if (timeouts[k] > 1) {
            lcu::advance((uint64_t)(timeouts[k] - 1) * 1000);
            EXPECT_EQ((size_t)k, n_failed()); // not yet
        }
        lcu::advance(1000);
        ASSERT_TRUE(wait_for([&] { return n_failed() == (size_t)k + 1; }));
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), g_seen->get(g_seen->failed_tries));
    // A retry keeps its sequence number, which is what lets a receiver recognise a repeat.
    EXPECT_EQ((std::vector<std::string>{"m1@1", "m1@1", "m1@1", "m1@1", "m1@1"}), g_seen->get(g_seen->sent));
    EXPECT_EQ((std::vector<std::string>{"-20:m1"}), g_seen->get(g_seen->results));
    EXPECT_TRUE(logged("discard msg to id [mute]"));
    // The send sequence moved on.
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("m2"), nullptr));
    wait_sent(6);
    EXPECT_EQ("m2@2", g_seen->get(g_seen->sent).back());
}

TEST_F(Reli, ACallThatCannotGoOutIsRetriedEverySecondAndDroppedWithoutResult)
{
    ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text("g1"), nullptr));
    // No call is started, so there is no time-out to wait for: the tries are simply one second
    // apart, and after the fifth the message is released.
    for (size_t k = 1; k <= 5; k++) {
        wait_sent(k);
        lcu::advance(1000);
    }
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->freed).size() == 1; }));
    // With such a peer the free function is the only sign that a message is gone; code that waits
    // for its result would wait for ever.
    EXPECT_TRUE(g_seen->get(g_seen->results).empty());
    EXPECT_EQ(5u, g_seen->n_sent());
    ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text("g2"), nullptr));
    wait_sent(6);
    EXPECT_EQ("g2@2", g_seen->get(g_seen->sent).back());
    // Refusals: the data stays with the caller.
    char own[] = "x";
    // The buffer is on the stack, so a refusal that released it would break the test. An unknown
    // peer gives -1, an unusable argument -2.
    EXPECT_EQ(-1, lan_msg_reli_send(type_, "nobody", own, nullptr));
    EXPECT_EQ(-2, lan_msg_reli_send(type_, "", own, nullptr));
    EXPECT_EQ(-2, lan_msg_reli_send(nullptr, "ghost", own, nullptr));
    // A non-null pointer that add_type never returned is refused as well; the array leaves room
    // for reading the leading fields of a type.
    uint32_t bogus[16] = {0x11111111};
    EXPECT_EQ(-2, lan_msg_reli_send((lan_msg_reli_type *)bogus, "ghost", own, nullptr));
}

TEST_F(Reli, The257thMessageDropsThe128Newest)
{
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text(std::to_string(i)), nullptr));
    // The clock has not moved, so message 0 is still waiting for its retry and all 256 are queued
    // when this one arrives.
    ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text("256"), nullptr));
    std::vector<std::string> want;
    // The newer half, 128 to 255, goes in ascending order. Messages 0 to 127 stay and 256 is added
    // behind them, which makes 129.
    for (int i = 128; i < 256; i++)
        want.push_back(std::to_string(i));
    // Compared without waiting: the discard is complete by the time the send returns.
    EXPECT_EQ(want, g_seen->get(g_seen->freed));
    EXPECT_TRUE(logged("msg to peer ghost num 256. start fast discard msg"));
    ASSERT_EQ(0, lan_msg_del_peer_node("ghost"));
    EXPECT_EQ(128u + 129u, g_seen->get(g_seen->freed).size()); // 129 were left
    EXPECT_EQ("256", g_seen->get(g_seen->freed).back());
}

TEST_F(Reli, FourMergeableMessagesGoOutAsOneOfThreeThenTheFourth)
{
    for (const char *t : {"a", "b", "c", "d"})
        ASSERT_EQ(0, lan_msg_reli_send(merging_, "echo", text(t), nullptr));
    // Results count calls, not messages: a, b and c share sequence 1 and one result, d has its
    // own. Each of the four original blocks is still released separately.
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"a+b+c@1", "d@2"}), g_seen->get(g_seen->sent));
    EXPECT_EQ((std::vector<std::string>{"0:a+b+c", "0:d"}), g_seen->get(g_seen->results));
    // The merged parts go through the free function; the merged text is a plain block.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), g_seen->get(g_seen->freed));
    EXPECT_TRUE(logged("merge msg cnt:3."));
}

TEST_F(Reli, AnAnswerAfterThePeerWasRemovedAndAddedAgainIsIgnored)
{
    // An acknowledged message moves echo's send sequence; removal and re-adding keep it and
    // reset the receive sequence.
    ASSERT_EQ(0, lan_msg_reli_send(type_, "echo", text("e1"), nullptr));
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == 1; }));
    ASSERT_EQ(0, lan_msg_set_recv_seq("echo", 7));
    ASSERT_EQ(0, lan_msg_del_peer_node("echo"));
    // Starts at a value that is neither 7 nor 0, so the later check proves that the call really
    // wrote the reset sequence.
    uint32_t seq = 9;
    EXPECT_EQ(-1, lan_msg_get_recv_seq("echo", &seq));
    ASSERT_EQ(0, lan_msg_add_peer_node("echo"));
    ASSERT_EQ(0, lan_msg_get_recv_seq("echo", &seq));
    EXPECT_EQ(0u, seq);
    ASSERT_EQ(0, lan_msg_reli_send(type_, "echo", text("e2"), nullptr));
    wait_sent(2);
    EXPECT_EQ("e2@2", g_seen->get(g_seen->sent).back());

    // mute's first message is in flight when mute is removed and added again.
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("old"), nullptr));
    wait_sent(3);
    ASSERT_EQ(0, lan_msg_del_peer_node("mute"));
    ASSERT_EQ(0, lan_msg_add_peer_node("mute"));
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("new"), nullptr));
    wait_sent(4);
    EXPECT_EQ("old", g_seen->get(g_seen->freed).back()); // released with its peer
    // Both calls time out (one per tick, in either order): only the new one counts.
    lcu::advance(1000);
    // Either call may time out first, so one sign of the two is enough after the first second;
    // both are required after the next.
    ASSERT_TRUE(wait_for([this] { return n_failed() >= 1 || logged("__send_async_cb peer id not match"); }));
    lcu::advance(1000);
    ASSERT_TRUE(wait_for([] { return logged("__send_async_cb peer id not match"); }));
    ASSERT_TRUE(wait_for([this] { return n_failed() >= 1; }));
    // A time-out that belongs to the removed peer must not be charged as a failed try to the
    // message of its successor.
    for (const std::string &d : g_seen->get(g_seen->failed_data))
        EXPECT_EQ("new", d);
    wait_sent(5);
    std::vector<std::string> sent = g_seen->get(g_seen->sent);
    // Indexes 0 to 2 hold e1, e2 and old. Since old was never acknowledged, the sequence did not
    // move and new starts at 1 too, unlike e2 after the acknowledged e1.
    for (size_t i = 3; i < sent.size(); i++)
        EXPECT_EQ("new@1", sent[i]); // the new peer's queue went on
}

std::vector<std::string> g_err;
std::mutex g_err_mu;
void err_a(const char *id, int e)
{
    std::lock_guard<std::mutex> l(g_err_mu);
    g_err.push_back(std::string("a:") + id + std::to_string(e));
}
void err_b(const char *id, int e)
{
    std::lock_guard<std::mutex> l(g_err_mu);
    g_err.push_back(std::string("b:") + id + std::to_string(e));
}
void err_c(const char *id, int e)
{
    std::lock_guard<std::mutex> l(g_err_mu);
    g_err.push_back(std::string("c:") + id + std::to_string(e));
}
// Hands over the reports and empties the list, so each call sees only what came since the one
// before.
std::vector<std::string> errs()
{
    std::lock_guard<std::mutex> l(g_err_mu);
    std::vector<std::string> v = g_err;
    g_err.clear();
    return v;
}

TEST_F(Reli, APeerQuietForMoreThan3900sIsReportedToBothHooksAtEveryCheck)
{
    lan_msg_com_err_cb_register(err_a);
    lan_msg_com_err_cb_register(err_b);
    // There are two places for hooks: the first registration stays, and a further one takes the
    // place of the second, so err_b is never expected below.
    lan_msg_com_err_cb_register(err_c); // replaces the second
    // Only mute is left to grow quiet; echo and ghost would otherwise be reported along with it.
    ASSERT_EQ(0, lan_msg_del_peer_node("echo"));
    ASSERT_EQ(0, lan_msg_del_peer_node("ghost"));
    errs();
    // At 4499 s mute is past the 3900 s limit, but nothing is reported until a check runs. The
    // next step ends at 5699 s, when heard is at most 1200 s old and still within the limit. The
    // last one ends at 11399 s, far enough for both to be over it.
    lcu::advance(4499000); // before the first check
    EXPECT_TRUE(errs().empty());
    ASSERT_EQ(0, lan_msg_add_peer_node("heard"));
    lcu::advance(1200000); // the first check falls in here
    ASSERT_TRUE(wait_for([] { return logged("node mute com timeout"); }));
    EXPECT_EQ((std::vector<std::string>{"a:mute-1", "c:mute-1"}), errs());
    lcu::advance(5700000); // the next check: both quiet now, mute again
    ASSERT_TRUE(wait_for([] { return logged("node heard com timeout"); }));
    std::vector<std::string> v = errs();
    // Sorted because the order in which a check visits the peers is not part of what is tested.
    std::sort(v.begin(), v.end());
    EXPECT_EQ((std::vector<std::string>{"a:heard-1", "a:mute-1", "c:heard-1", "c:mute-1"}), v);
}

// ---- the simple MQ ----

std::vector<std::string> g_handled;
std::mutex g_handled_mu;
// The registered user value doubles as the return code: 7 for S_UP in the first MQ test, so an
// answer of "7" proves that the handler ran. With a null user the code is 0, and only g_handled
// tells a handled message from an omitted one.
int handler(const char *peer, const char *t, void *user)
{
    std::lock_guard<std::mutex> l(g_handled_mu);
    g_handled.push_back(std::string(peer) + "|" + t);
    return (int)(intptr_t)user;
}
std::vector<std::string> handled()
{
    std::lock_guard<std::mutex> l(g_handled_mu);
    std::vector<std::string> v = g_handled;
    g_handled.clear();
    return v;
}

// A raw request to this gateway (over the LAN RPC to echo, or to the master on a member): the
// answer's "param", or a text naming what went wrong.
std::string call(const char *method, int seq, bool with_seq = true)
{
    jrpc_msg req = {};
    jrpc_create_request(&req, method, 1);
    jrpc_write_string(&req, 0, "param", "hi");
    if (with_seq)
        jrpc_write_int(&req, 0, "seq", seq);
    struct Ans {
        std::mutex mu;
        std::string s;
    };
    // Static because the callback is a plain function pointer without captures, and because an
    // answer may arrive after this function has stopped waiting.
    static Ans ans;
    {
        std::lock_guard<std::mutex> l(ans.mu);
        ans.s.clear();
    }
    // The id is "echo" in both roles, as the frames return to this gateway anyway; on a member
    // they are taken as coming from the master, hence "gwM|hi" below.
    int rc = lan_rpc_call_async("echo", &req,
                                [](jrpc_msg *a, void *) {
                                    int v = -99;
                                    std::lock_guard<std::mutex> l(ans.mu);
                                    // An empty string means that no answer has come yet, so a
                                    // missing or unreadable answer is stored as "none" to end the
                                    // wait.
                                    ans.s = a && jrpc_read_int(a, 1, "param", &v) == 0 ? std::to_string(v) : "none";
                                },
                                nullptr, 3);
    jrpc_free(&req);
    if (rc != 0)
        return "call " + std::to_string(rc);
    // The outcome of the wait is not checked: without an answer in time the function returns an
    // empty string, which matches no expected value.
    wait_for([] {
        std::lock_guard<std::mutex> l(ans.mu);
        return !ans.s.empty();
    });
    std::lock_guard<std::mutex> l(ans.mu);
    return ans.s;
}

TEST_F(Reli, SimpleMqTakesEachSeqOnceFromTheRightSideOfTheCluster)
{
    ASSERT_EQ(0, lan_simple_mq_init());
    lan_mq_recv_service r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, "S_UP");
    r.mode = LAN_MQ_NODE_TO_MASTER;
    r.handler = handler;
    r.user = (void *)(intptr_t)7;
    ASSERT_EQ(0, lan_simple_mq_add_recv_service(&r));
    EXPECT_EQ(-1, lan_simple_mq_add_recv_service(&r)); // declared already
    strcpy(r.name, "S_DOWN");
    r.mode = LAN_MQ_MASTER_TO_NODE;
    r.user = nullptr;
    ASSERT_EQ(0, lan_simple_mq_add_recv_service(&r));
    r.handler = nullptr;
    EXPECT_EQ(-2, lan_simple_mq_add_recv_service(&r));

    // The cases build on each other and must stay in this order. S_UP 1 is taken, 1 and 0 are then
    // too old, and 2 is taken again. S_DOWN 1 still counts as new afterwards, since gwM has a
    // receive sequence of its own.
    struct Case {
        uint8_t role;
        const char *method;
        int seq;
        const char *answer;
        const char *handled; // "" for none
    } cases[] = {
        {LAN_CLUSTER_ROLE_MASTER, "S_UP", 1, "7", "echo|hi"},  // the handler's code comes back
        {LAN_CLUSTER_ROLE_MASTER, "S_UP", 1, "0", ""},         // a repeat
        {LAN_CLUSTER_ROLE_MASTER, "S_UP", 0, "0", ""},         // older
        {LAN_CLUSTER_ROLE_MASTER, "S_UP", 2, "7", "echo|hi"},
        {LAN_CLUSTER_ROLE_MASTER, "S_DOWN", 3, "0", ""},       // not taken on the master
        {LAN_CLUSTER_ROLE_NORMAL, "S_DOWN", 1, "0", "gwM|hi"}, // from the master
        {LAN_CLUSTER_ROLE_NORMAL, "S_DOWN", 1, "0", ""},       // a repeat
        {LAN_CLUSTER_ROLE_NORMAL, "S_UP", 5, "0", ""},         // not taken on a member
    };
    ASSERT_EQ(0, lan_msg_add_peer_node("gwM"));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.seq) + " role " + std::to_string(c.role));
        set_role(c.role);
        EXPECT_EQ(c.answer, call(c.method, c.seq));
        std::vector<std::string> h = handled();
        // The handler runs before its code is sent back, so no further wait is needed once the
        // answer is in.
        EXPECT_EQ(c.handled[0] ? std::vector<std::string>{c.handled} : std::vector<std::string>{}, h);
    }
    EXPECT_TRUE(logged("msg from normal node already handled. seq_cur[2] ") ||
                logged("msg from normal node already handled. seq_cur[1] "));
    EXPECT_TRUE(logged("msg from master already handled. seq_cur[1] "));
    EXPECT_TRUE(logged("recv rpc but omit"));
    // Without "seq", or from a node that is not a messaging peer: refused, still answered.
    set_role(LAN_CLUSTER_ROLE_MASTER);
    EXPECT_EQ("-9", call("S_UP", 0, false));
    ASSERT_EQ(0, lan_msg_del_peer_node("echo"));
    // Sequence 9 is newer than the 2 taken before, so the refusal can only come from the missing
    // peer and not from the repeat check.
    EXPECT_EQ("-1", call("S_UP", 9));
    EXPECT_TRUE(handled().empty());
    EXPECT_TRUE(logged("id [echo] not found"));
}

TEST_F(Reli, SimpleMqSendsNodeToMasterTextsToTheMasterWhateverIdIsGiven)
{
    lan_mq_send_service s;
    memset(&s, 0, sizeof(s));
    strcpy(s.name, "S_UP");
    s.result = result;
    s.direction = LAN_MQ_NODE_TO_MASTER;
    void *h = nullptr;
    EXPECT_EQ(-2, lan_simple_mq_add_send_service(&s, &h)); // before init
    ASSERT_EQ(0, lan_simple_mq_init());
    ASSERT_EQ(0, lan_simple_mq_add_send_service(&s, &h));
    lan_mq_recv_service r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, "S_UP");
    r.mode = LAN_MQ_NODE_TO_MASTER;
    r.handler = handler;
    ASSERT_EQ(0, lan_simple_mq_add_recv_service(&r));

    // Used for the refused sends alone; the accepted one gets a heap block from text().
    char keep[] = "t";
    EXPECT_EQ(-2, lan_simple_mq_send(nullptr, "x", keep, nullptr));
    EXPECT_EQ(-2, lan_simple_mq_send(h, "x", nullptr, nullptr));
    set_role(LAN_CLUSTER_ROLE_NONE);
    EXPECT_EQ(-2, lan_simple_mq_send(h, "x", keep, nullptr)); // no master known
    set_role(LAN_CLUSTER_ROLE_NORMAL);
    // The master is known now, so the code changes from -2 to -1: its id is looked up among the
    // messaging peers and not found.
    EXPECT_EQ(-1, lan_simple_mq_send(h, "x", keep, nullptr)); // the master is no peer yet
    ASSERT_EQ(0, lan_msg_add_peer_node("gwM"));
    ASSERT_EQ(0, lan_simple_mq_send(h, "somebody", text("up1"), nullptr));
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == 1; }));
    // Status 0 says that the other side answered, not that a handler took the text: here the
    // receiver is a member and omits it.
    EXPECT_EQ("0:up1", g_seen->get(g_seen->results)[0]);
    // It reached this gateway as a member: answered, not handled.
    EXPECT_TRUE(handled().empty());
    EXPECT_TRUE(logged("recv rpc name=[S_UP] param=[up1] seq[1] ip[7f000001] st[2]"));
}

} // namespace
