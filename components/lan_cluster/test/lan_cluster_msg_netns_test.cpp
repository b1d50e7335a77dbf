// Reliable LAN messaging, the LAN simple MQ and the LAN DP reports on the real LAN RPC, on the
// driven clock. This
// process is the master at 127.0.0.1; the peer "echo" is this same gateway (its frames come back
// from 127.0.0.1:6608 under the echo key and are answered), "mute" sits at an address where
// nothing listens, and "ghost" is a messaging peer the LAN RPC does not know (calls cannot go out).
#include "lan_dev_base.h"
#include "lan_dp_report.h"
#include "lan_key_exch.h"
#include "lan_msg_reliable_trans.h"
#include "lan_simple_mq.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "lan_dp_report_check_master.h"
#include "kora_svc_lan.h"
#include "lan_cluster_base.h"
#include "lan_cluster_clock_util.h"
#include "lan_cluster_master_core.h"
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
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

const uint8_t KEY[16] = {0x6b, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const lan_msg_reli_cfg CFG = {16, 5, 10, 5, 256};

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        sched_test::LogCapture::get();
        uni_time_init();
        uni_time_set_ms_clock(lcu::clock_ms);
        ASSERT_EQ(0, gw_thread_pool_init());
        ASSERT_EQ(0, qx_event_init());
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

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
    std::mutex mu;
    std::vector<std::string> sent; // "data@seq"
    std::vector<std::string> results; // "status:data"
    std::vector<std::string> freed;
    std::vector<int> failed_tries;
    std::vector<std::string> failed_data;
    std::map<uintptr_t, std::string> life; // per message arg: "r<status>" and "f", in the order they came
    template <class T> std::vector<T> get(std::vector<T> &v)
    {
        std::lock_guard<std::mutex> l(mu);
        return v;
    }
    std::map<uintptr_t, std::string> get_life()
    {
        std::lock_guard<std::mutex> l(mu);
        return life;
    }
    size_t n_sent()
    {
        std::lock_guard<std::mutex> l(mu);
        return sent.size();
    }
} *g_seen;

int to_jrpc(void *data, uint32_t seq, void *, jrpc_msg *req)
{
    {
        std::lock_guard<std::mutex> l(g_seen->mu);
        g_seen->sent.push_back(std::string((const char *)data) + "@" + std::to_string(seq));
    }
    int rc = jrpc_create_request(req, "T", 1);
    return rc ? rc : jrpc_write_string(req, 0, "param", (const char *)data);
}
void merge3(lan_msg_merge_rec *rec, void *)
{
    std::string s;
    for (int i = 0; i < rec->cnt; i++)
        s += std::string(i ? "+" : "") + (const char *)rec->data[i];
    char *p = (char *)pal_malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    rec->merged = p;
}
void result(int st, const char *, void *data, void *arg)
{
    std::lock_guard<std::mutex> l(g_seen->mu);
    g_seen->results.push_back(std::to_string(st) + ":" + (const char *)data);
    if (arg)
        g_seen->life[(uintptr_t)arg] += "r" + std::to_string(st);
}
void free_cb(void *data, void *arg)
{
    {
        std::lock_guard<std::mutex> l(g_seen->mu);
        g_seen->freed.push_back((const char *)data);
        if (arg)
            g_seen->life[(uintptr_t)arg] += "f";
    }
    pal_free(data);
}
void try_failed(uint8_t tries, const char *, void *data)
{
    std::lock_guard<std::mutex> l(g_seen->mu);
    g_seen->failed_tries.push_back(tries);
    g_seen->failed_data.push_back((const char *)data);
}

char *text(const std::string &s)
{
    char *p = (char *)pal_malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void answer_t(jrpc_msg *, void *, jrpc_msg *answer)
{
    jrpc_create_response(answer, 0);
}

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
        kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link("127.0.0.1"));
        lan_rpc_params p = {1, nullptr, lan_cluster_base_get_rpc_info};
        ASSERT_EQ(0, lan_rpc_init(&p));
        ASSERT_GE(lan_rpc_fd_get(), 0);
        lan_rpc_node_timeout_set(1000000);
        ASSERT_EQ(0, lan_rpc_session_key_set(KEY));
        lan_cluster_base_lan_cap_set(1000);
        set_role(LAN_CLUSTER_ROLE_MASTER);
        add_rpc_node("echo", 0x7F000001);
        add_rpc_node("mute", 0x7F000009);
        ASSERT_EQ(0, kora_rpc_method_register("T", answer_t, nullptr));
        ASSERT_EQ(0, lan_msg_reli_trans_init(&CFG));
        lan_msg_type_desc d = {to_jrpc, nullptr, nullptr, nullptr, result, free_cb, try_failed};
        ASSERT_EQ(0, lan_msg_reli_trans_add_type(&d, &type_));
        d.merge = merge3;
        ASSERT_EQ(0, lan_msg_reli_trans_add_type(&d, &merging_));
        for (const char *id : {"echo", "mute", "ghost"})
            ASSERT_EQ(0, lan_msg_add_peer_node(id));
    }
    void TearDown() override
    {
        lan_msg_reli_trans_deinit();
        lan_simple_mq_deinit();
        lan_dp_report_check_master_deinit();
        lan_cluster_node_info_reset();
        get_gw_cntl()->gw_if.abi = 0;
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
    // Waits until the n-th try has gone out and the sender's round that made it has ended: its LAN
    // RPC call (with its time-out, from the clock as it stands) or its retry timer is set by then.
    // The sender holds the module mutex for the round, as does every call of the module.
    void wait_sent(size_t n)
    {
        ASSERT_TRUE(wait_for([n] { return g_seen->n_sent() >= n; })) << n;
        uint32_t seq = 0;
        (void)lan_msg_get_recv_seq("mute", &seq); // only for its lock
    }
    size_t n_failed() { return g_seen->get(g_seen->failed_tries).size(); }
    // Tries of the message whose data is t; sent_count counts one "data@seq" entry.
    size_t n_sent_of(const std::string &t)
    {
        size_t n = 0;
        for (const std::string &e : g_seen->get(g_seen->sent))
            n += e.compare(0, t.size() + 1, t + "@") == 0;
        return n;
    }
    int sent_count(const std::string &e)
    {
        std::vector<std::string> v = g_seen->get(g_seen->sent);
        return (int)std::count(v.begin(), v.end(), e);
    }
    lan_msg_reli_type *type_ = nullptr;
    lan_msg_reli_type *merging_ = nullptr;
};

TEST_F(Reli, AMutePeerGetsFiveTriesWithGrowingTimeOutsThenResultMinus20)
{
    lan_msg_reli_cfg other = {1, 2, 1, 1, 4};
    EXPECT_EQ(0, lan_msg_reli_trans_init(&other)); // changes nothing
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("m1"), nullptr));
    const int timeouts[] = {1, 1, 2, 3, 4};
    for (int k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        wait_sent((size_t)k + 1);
        if (timeouts[k] > 1) {
            lcu::advance((uint64_t)(timeouts[k] - 1) * 1000);
            EXPECT_EQ((size_t)k, n_failed()); // not yet
        }
        lcu::advance(1000);
        ASSERT_TRUE(wait_for([&] { return n_failed() == (size_t)k + 1; }));
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), g_seen->get(g_seen->failed_tries));
    EXPECT_EQ((std::vector<std::string>{"m1@1", "m1@1", "m1@1", "m1@1", "m1@1"}), g_seen->get(g_seen->sent));
    EXPECT_EQ((std::vector<std::string>{"-20:m1"}), g_seen->get(g_seen->results));
    EXPECT_TRUE(logged("discard msg to id [mute] method T seq 1")); // the peer, then what was dropped
    // The send sequence moved on.
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("m2"), nullptr));
    wait_sent(6);
    EXPECT_EQ("m2@2", g_seen->get(g_seen->sent).back());
}

TEST_F(Reli, ACallThatCannotGoOutIsRetriedEverySecondThenGivenUpWithResultMinus20)
{
    ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text("g1"), nullptr));
    for (size_t k = 1; k <= 5; k++) {
        wait_sent(k);
        lcu::advance(1000);
    }
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->freed).size() == 1; }));
    EXPECT_EQ((std::vector<std::string>{"-20:g1"}), g_seen->get(g_seen->results));
    EXPECT_EQ(5u, g_seen->n_sent());
    ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text("g2"), nullptr));
    wait_sent(6);
    EXPECT_EQ("g2@2", g_seen->get(g_seen->sent).back());
    // Refusals: the data stays with the caller.
    char own[] = "x";
    EXPECT_EQ(-1, lan_msg_reli_send(type_, "nobody", own, nullptr));
    EXPECT_EQ(-2, lan_msg_reli_send(type_, "", own, nullptr));
    EXPECT_EQ(-2, lan_msg_reli_send(nullptr, "ghost", own, nullptr));
    uint32_t bogus[16] = {0x11111111};
    EXPECT_EQ(-2, lan_msg_reli_send((lan_msg_reli_type *)bogus, "ghost", own, nullptr));
}

TEST_F(Reli, The257thMessageDropsThe128Newest)
{
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text(std::to_string(i)), nullptr));
    ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text("256"), nullptr));
    std::vector<std::string> want;
    for (int i = 128; i < 256; i++)
        want.push_back(std::to_string(i));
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
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"a+b+c@1", "d@2"}), g_seen->get(g_seen->sent));
    // Each merged message has its own result, then its free; the merged text is a plain block.
    EXPECT_EQ((std::vector<std::string>{"0:a", "0:b", "0:c", "0:d"}), g_seen->get(g_seen->results));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), g_seen->get(g_seen->freed));
    EXPECT_TRUE(logged("merge msg cnt:3."));
}

// Whatever ends a message, its sender hears it once, by the arg it gave: one result, then one
// free, for a plain send, a merged one, a fast discard, a message given up, one dropped from a
// hold and one whose peer is removed; nothing is left behind.
TEST_F(Reli, EveryMessageEndsWithOneResultThenOneFreeOnEveryPath)
{
    auto arg = [](int k) { return (void *)(uintptr_t)k; };
    // Plain and merged, answered: 1..4 ("a+b+c", then "d").
    for (int k = 1; k <= 4; k++)
        ASSERT_EQ(0, lan_msg_reli_send(merging_, "echo", text("m" + std::to_string(k)), arg(k)));
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->freed).size() == 4; }));
    // Given up: 10 to mute, its five tries time out.
    size_t sent = g_seen->n_sent(), failed = n_failed();
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("gu"), arg(10)));
    const int timeouts[] = {1, 1, 2, 3, 4};
    for (size_t k = 0; k < 5; k++) {
        wait_sent(sent + k + 1);
        lcu::advance((uint64_t)timeouts[k] * 1000);
        ASSERT_TRUE(wait_for([&] { return n_failed() == failed + k + 1; }));
    }
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->freed).size() == 5; }));
    // Fast discard: 100..356 to ghost (calls cannot go out, so they stay queued); the 257th drops
    // the 128 newest; then the peer's removal ends the 129 left.
    for (int k = 100; k < 357; k++)
        ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text("x"), arg(k)));
    ASSERT_EQ(0, lan_msg_del_peer_node("ghost"));
    // A hold: 400 for a gateway not a peer yet, dropped when this gateway is master no more.
    ASSERT_EQ(0, lan_msg_reli_send_or_wait(type_, "later", text("w"), arg(400)));
    ASSERT_EQ(0, lan_msg_drop_waiting("master no more"));

    std::map<uintptr_t, std::string> want;
    for (int k = 1; k <= 4; k++)
        want[(uintptr_t)k] = "r0f";
    want[10] = "r-20f";
    for (int k = 100; k < 357; k++)
        want[(uintptr_t)k] = "r-21f";
    want[400] = "r-20f";
    std::map<uintptr_t, std::string> got = g_seen->get_life();
    EXPECT_EQ(want.size(), got.size());
    for (const auto &w : want)
        EXPECT_EQ(w.second, got[w.first]) << "message " << w.first;
}

TEST_F(Reli, AnAnswerAfterThePeerWasRemovedAndAddedAgainIsIgnored)
{
    // An acknowledged message moves echo's send sequence; removal and re-adding keep it and
    // reset the receive sequence.
    ASSERT_EQ(0, lan_msg_reli_send(type_, "echo", text("e1"), nullptr));
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == 1; }));
    ASSERT_EQ(0, lan_msg_set_recv_seq("echo", 7));
    ASSERT_EQ(0, lan_msg_del_peer_node("echo"));
    uint32_t seq = 9;
    EXPECT_EQ(-1, lan_msg_get_recv_seq("echo", &seq));
    ASSERT_EQ(0, lan_msg_add_peer_node("echo"));
    ASSERT_EQ(0, lan_msg_get_recv_seq("echo", &seq));
    EXPECT_EQ(0u, seq);
    ASSERT_EQ(0, lan_msg_reli_send(type_, "echo", text("e2"), nullptr));
    wait_sent(2);
    EXPECT_EQ("e2@2", g_seen->get(g_seen->sent).back());
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == 2; })); // no call of echo left

    // mute's first message is in flight when mute is removed and added again.
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("old"), nullptr));
    wait_sent(3);
    ASSERT_EQ(0, lan_msg_del_peer_node("mute"));
    ASSERT_EQ(0, lan_msg_add_peer_node("mute"));
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("new"), nullptr));
    wait_sent(4);
    EXPECT_EQ("old", g_seen->get(g_seen->freed).back()); // released with its peer
    // One call expires per tick, the newest first among those due: new's first try, then its
    // second (due with old, and newer), then old, whose time-out counts for nothing.
    lcu::advance(1000);
    ASSERT_TRUE(wait_for([this] { return n_failed() == 1; }));
    wait_sent(5);
    lcu::advance(1000);
    ASSERT_TRUE(wait_for([this] { return n_failed() == 2; }));
    wait_sent(6);
    EXPECT_FALSE(logged("__send_async_cb peer id not match"));
    lcu::advance(1000);
    ASSERT_TRUE(wait_for([] { return logged("__send_async_cb peer id not match"); }));
    EXPECT_EQ((std::vector<int>{1, 2}), g_seen->get(g_seen->failed_tries));
    EXPECT_EQ((std::vector<std::string>{"new", "new"}), g_seen->get(g_seen->failed_data));
    std::vector<std::string> sent = g_seen->get(g_seen->sent);
    ASSERT_EQ(6u, sent.size());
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
    lan_msg_com_err_cb_register(err_c); // replaces the second
    ASSERT_EQ(0, lan_msg_del_peer_node("echo"));
    ASSERT_EQ(0, lan_msg_del_peer_node("ghost"));
    errs();
    lcu::advance(4499000); // before the first check
    EXPECT_TRUE(errs().empty());
    ASSERT_EQ(0, lan_msg_add_peer_node("heard"));
    lcu::advance(1200000); // the first check falls in here
    ASSERT_TRUE(wait_for([] { return logged("node mute com timeout"); }));
    EXPECT_EQ((std::vector<std::string>{"a:mute-1", "c:mute-1"}), errs());
    lcu::advance(5700000); // the next check: both quiet now, mute again
    ASSERT_TRUE(wait_for([] { return logged("node heard com timeout"); }));
    std::vector<std::string> v = errs();
    std::sort(v.begin(), v.end());
    EXPECT_EQ((std::vector<std::string>{"a:heard-1", "a:mute-1", "c:heard-1", "c:mute-1"}), v);
}

// A peer that stops answering is reported to the hooks when its first message is given up (the
// master then runs the key exchange with it again), once until it answers again.
TEST_F(Reli, APeerWhoseMessageIsGivenUpIsReportedOnceAtOnce)
{
    lan_msg_com_err_cb_register(err_a);
    errs();
    const int timeouts[] = {1, 1, 2, 3, 4};
    for (int m = 0; m < 2; m++) {
        SCOPED_TRACE(m);
        size_t sent = g_seen->n_sent(), failed = n_failed();
        ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("m" + std::to_string(m)), nullptr));
        for (int k = 0; k < 5; k++) {
            wait_sent(sent + (size_t)k + 1);
            lcu::advance((uint64_t)timeouts[k] * 1000);
            ASSERT_TRUE(wait_for([&] { return n_failed() == failed + (size_t)k + 1; }));
        }
        ASSERT_TRUE(wait_for([&] { return g_seen->get(g_seen->results).size() == (size_t)m + 1; }));
        if (m == 0) { // the hooks are called once the module's mutex is released, after the result
            ASSERT_TRUE(wait_for([] {
                std::lock_guard<std::mutex> l(g_err_mu);
                return !g_err.empty();
            }));
        }
        EXPECT_EQ(m == 0 ? std::vector<std::string>{"a:mute-1"} : std::vector<std::string>{}, errs());
    }
}

// ---- messages to a node the master has not keyed yet ----

// Held, nothing goes to the node, also as the clock runs; at the end of an exchange, well or not,
// each goes once, in order. The master's glue holds a node it admits (no key yet), one that comes
// back, and a node while an exchange with it runs; it releases it when the exchange ends: under
// the session key, or under the local key both ends fall back to.
TEST_F(Reli, MessagesToANodeNotKeyedYetWaitAndGoOnceWhenItIsKeyed)
{
    struct Step {
        const char *what;
        std::function<void()> act;
        int held;     // after the step
        size_t sent;  // messages sent so far (once each)
    };
    auto kx = [](uint8_t kind, int err) {
        return [=] { lan_dev_base_node_kx_result_cb("echo", kind, err, KEY, 0); };
    };
    auto node = [](int st) { return [=] { lan_dev_base_node_change_cb("echo", st); }; };
    auto send = [this](const char *t) { return [=] { ASSERT_EQ(0, lan_msg_reli_send(type_, "echo", text(t), nullptr)); }; };
    const Step steps[] = {
        {"admitted: no key yet", node(0), 1, 0},
        {"h1 queued", send("h1"), 1, 0},
        {"h2 queued", send("h2"), 1, 0},
        {"joined, the clock runs", [] { lan_dev_base_node_change_cb("echo", 1); lcu::advance(5000); }, 1, 0},
        {"the cloud's key: an exchange starts", kx(LAN_KEY_EXCH_KIND_INIT, 0), 1, 0},
        {"it fails: both on the local key", kx(LAN_KEY_EXCH_KIND_DONE, LAN_KEY_EXCH_ERR_FRAME), 0, 2},
        {"back with another sequence number", node(3), 1, 2},
        {"joining again", node(0), 1, 2},
        {"h3 queued, the clock runs", [&] { send("h3")(); lcu::advance(30000); }, 1, 2},
        {"the fresh exchange ends well", kx(LAN_KEY_EXCH_KIND_DONE, 0), 0, 3},
        {"another exchange (the node stopped answering)", kx(LAN_KEY_EXCH_KIND_INIT, 0), 1, 3},
        {"h4 queued", [&] { send("h4")(); lcu::advance(5000); }, 1, 3},
        {"it ends well", kx(LAN_KEY_EXCH_KIND_DONE, 0), 0, 4},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        st.act();
        EXPECT_EQ(st.held, lan_msg_peer_node_is_held("echo"));
        ASSERT_TRUE(wait_for([&] { return g_seen->get(g_seen->results).size() == st.sent; }));
        EXPECT_EQ(st.sent, g_seen->n_sent());
    }
    EXPECT_EQ((std::vector<std::string>{"h1@1", "h2@2", "h3@3", "h4@4"}), g_seen->get(g_seen->sent));
    EXPECT_EQ((std::vector<std::string>{"0:h1", "0:h2", "0:h3", "0:h4"}), g_seen->get(g_seen->results));
}

// A held node keeps at most 32 messages: the 33rd drops the oldest, visibly. None waits more than
// 120 s from its queueing or the hold, whichever came later: then it is dropped too. Each drop
// reports the given-up result and a warning naming the node and the message's method.
// Waits until q1..q32, the messages held after the first one dropped, are given up, in order.
void expect_the_rest_given_up()
{
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == LAN_MSG_HOLD_MAX + 1; }));
    std::vector<std::string> res = g_seen->get(g_seen->results);
    for (int i = 1; i <= LAN_MSG_HOLD_MAX; i++)
        EXPECT_EQ("-20:q" + std::to_string(i), res[(size_t)i]);
}

TEST_F(Reli, AHeldNodeKeepsThirtyTwoMessagesEachForAtMostTwoMinutes)
{
    ASSERT_EQ(0, lan_msg_peer_node_hold("echo", 1));
    lcu::advance(60000); // held longer than the messages are queued
    for (int i = 0; i < LAN_MSG_HOLD_MAX + 1; i++)
        ASSERT_EQ(0, lan_msg_reli_send(type_, "echo", text("q" + std::to_string(i)), nullptr));
    EXPECT_EQ((std::vector<std::string>{"-20:q0"}), g_seen->get(g_seen->results));
    EXPECT_TRUE(logged("msg T to id [echo] dropped, too many held: held 0 s"));
    lcu::advance((LAN_MSG_HOLD_S - 1) * 1000);
    EXPECT_EQ(1u, g_seen->get(g_seen->results).size());
    lcu::advance(1000);
    expect_the_rest_given_up();
    EXPECT_TRUE(logged("msg T to id [echo] dropped, its wait ran out: held 120 s"));
    EXPECT_EQ((size_t)LAN_MSG_HOLD_MAX + 1, g_seen->get(g_seen->freed).size());
    // Keyed, the next message goes as any other.
    ASSERT_EQ(0, lan_msg_peer_node_hold("echo", 0));
    ASSERT_EQ(0, lan_msg_reli_send(type_, "echo", text("r1"), nullptr));
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == LAN_MSG_HOLD_MAX + 2; }));
    EXPECT_EQ("0:r1", g_seen->get(g_seen->results).back());
    EXPECT_EQ(-1, lan_msg_peer_node_hold("nobody", 1));
    // A node removed (it left) takes its queue with it, said in a warning.
    ASSERT_EQ(0, lan_msg_peer_node_hold("echo", 1));
    ASSERT_EQ(0, lan_msg_reli_send(type_, "echo", text("gone"), nullptr));
    ASSERT_EQ(0, lan_msg_del_peer_node("echo"));
    EXPECT_TRUE(logged("peer [echo] removed: 1 msg to it dropped"));
    EXPECT_EQ("gone", g_seen->get(g_seen->freed).back());
}

// ---- a node whose exchanges failed and that does not answer ----

// The ends of key exchanges with a node, as the initiator reports them to the master's glue.
void kx_end(const char *id, int err)
{
    lan_dev_base_node_kx_result_cb(id, LAN_KEY_EXCH_KIND_INIT, 0, KEY, 0);
    lan_dev_base_node_kx_result_cb(id, LAN_KEY_EXCH_KIND_DONE, err, KEY, 0);
}

const int TRY_TIMEOUTS[] = {1, 1, 2, 3, 4};

// A message whose five tries fail is given up, unless the node's hold has been released by failed
// exchanges only since its add or its return (a member just started that does not follow this
// master yet refuses its exchanges and takes nothing from it): then it goes back to the hold,
// without a result.
TEST_F(Reli, AMessageToANodeKeyedOnlyByFailedExchangesGoesBackToItsHoldWhenItsTriesFail)
{
    auto node = [](int st) { lan_dev_base_node_change_cb("mute", st); };
    auto failed = [] { kx_end("mute", LAN_KEY_EXCH_ERR_FRAME); };
    auto well = [] { kx_end("mute", 0); };
    struct Case {
        const char *what;
        std::function<void()> before;
        bool back;
    } cases[] = {
        {"a member's master: never held", [] {}, false},
        {"admitted, its exchange failed", [&] { node(0); failed(); }, true},
        {"admitted, two exchanges failed", [&] { node(0); failed(); failed(); }, true},
        {"its exchange ended well", [&] { node(0); well(); }, false},
        {"well, then one failed", [&] { node(0); well(); failed(); }, false},
        {"well, then back started again and failed", [&] { node(0); well(); node(3); failed(); }, true},
        {"failed, then back and well", [&] { node(0); failed(); node(3); well(); }, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, lan_msg_del_peer_node("mute"));
        ASSERT_EQ(0, lan_msg_add_peer_node("mute"));
        sched_test::LogCapture::get().clear();
        c.before();
        size_t sent = g_seen->n_sent(), results = g_seen->get(g_seen->results).size(), failed_n = n_failed();
        std::string m = "m" + std::to_string(n++);
        ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text(m), nullptr));
        for (size_t k = 0; k < 5; k++) {
            wait_sent(sent + k + 1);
            lcu::advance((uint64_t)TRY_TIMEOUTS[k] * 1000);
            ASSERT_TRUE(wait_for([&] { return n_failed() == failed_n + k + 1; }));
        }
        if (c.back) {
            ASSERT_TRUE(wait_for([] { return logged("msg to id [mute] method T seq"); }));
            EXPECT_TRUE(logged("held again: no key exchange with the node has ended well"));
            EXPECT_EQ(1, lan_msg_peer_node_is_held("mute"));
            lcu::advance(30000);
            EXPECT_EQ(sent + 5, g_seen->n_sent()); // nothing more goes while held
            EXPECT_EQ(results, g_seen->get(g_seen->results).size());
        } else {
            ASSERT_TRUE(wait_for([&] { return g_seen->get(g_seen->results).size() == results + 1; }));
            EXPECT_EQ("-20:" + m, g_seen->get(g_seen->results).back());
            EXPECT_TRUE(logged("discard msg to id [mute] method T"));
            EXPECT_EQ(0, lan_msg_peer_node_is_held("mute"));
        }
    }
}

// Back in the hold, the message has another round of five tries when the next exchange ends (well
// or not), under its sequence number, its try count going on (the LAN linkage's cloud fallback at
// the second try runs once); the hooks hear once that the node does not answer. It waits at most
// 120 s from its queueing: a node that never answers has it dropped there, visibly, and the send
// sequence moves on. A call that cannot go out at all goes back the same way.
TEST_F(Reli, AMessageBackInTheHoldGoesAtTheNextExchangeEndAndIsDroppedTwoMinutesAfterItsQueueing)
{
    lan_msg_com_err_cb_register(err_a);
    errs();
    lan_dev_base_node_change_cb("mute", 0);
    kx_end("mute", LAN_KEY_EXCH_ERR_FRAME);
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("m1"), nullptr));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        for (size_t k = 0; k < 5; k++) {
            wait_sent((size_t)round * 5 + k + 1);
            lcu::advance((uint64_t)TRY_TIMEOUTS[k] * 1000);
            ASSERT_TRUE(wait_for([&] { return n_failed() == (size_t)round * 5 + k + 1; }));
        }
        ASSERT_TRUE(wait_for([] { return logged("msg to id [mute] method T seq 1 held again"); }));
        if (round == 0) { // the hooks are called once the module's mutex is released
            ASSERT_TRUE(wait_for([] {
                std::lock_guard<std::mutex> l(g_err_mu);
                return !g_err.empty();
            }));
        }
        EXPECT_EQ(round == 0 ? std::vector<std::string>{"a:mute-1"} : std::vector<std::string>{}, errs());
        EXPECT_EQ(1, lan_msg_peer_node_is_held("mute"));
        if (round == 0) {
            lcu::advance(60000);
            EXPECT_EQ(5u, g_seen->n_sent());
            kx_end("mute", LAN_KEY_EXCH_ERR_TIMEOUT); // the next exchange fails too: it goes again
        }
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), g_seen->get(g_seen->failed_tries));
    EXPECT_EQ(std::vector<std::string>(10, "m1@1"), g_seen->get(g_seen->sent));
    EXPECT_TRUE(g_seen->get(g_seen->results).empty());
    lcu::advance(37000); // 119 s since its queueing: 11 s, 60 s, 11 s of tries, then this
    EXPECT_TRUE(g_seen->get(g_seen->results).empty());
    lcu::advance(1000);
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == 1; }));
    EXPECT_EQ("-20:m1", g_seen->get(g_seen->results)[0]);
    EXPECT_TRUE(logged("msg T to id [mute] dropped, its wait ran out: held 120 s"));
    EXPECT_EQ((std::vector<std::string>{"m1"}), g_seen->get(g_seen->freed));
    ASSERT_EQ(0, lan_msg_reli_send(type_, "mute", text("m2"), nullptr));
    kx_end("mute", 0);
    ASSERT_TRUE(wait_for([this] { return n_sent_of("m2") == 1; }));
    EXPECT_EQ(1, sent_count("m2@2"));

    // ghost: the LAN RPC cannot send to it; tried every second, back in the hold after the fifth.
    lan_dev_base_node_change_cb("ghost", 0);
    kx_end("ghost", LAN_KEY_EXCH_ERR_FRAME);
    ASSERT_EQ(0, lan_msg_reli_send(type_, "ghost", text("g1"), nullptr));
    for (size_t k = 1; k <= 5; k++) {
        ASSERT_TRUE(wait_for([&] { return n_sent_of("g1") == k; })) << k;
        wait_sent(0); // the round that sent it has ended
        lcu::advance(1000);
    }
    ASSERT_TRUE(wait_for([] { return logged("msg to id [ghost] method T seq 1 held again"); }));
    EXPECT_EQ(1, lan_msg_peer_node_is_held("ghost"));
    lcu::advance(5000);
    EXPECT_EQ(5u, n_sent_of("g1"));
    kx_end("ghost", LAN_KEY_EXCH_ERR_FRAME);
    ASSERT_TRUE(wait_for([this] { return n_sent_of("g1") == 6; }));
    EXPECT_EQ(6, sent_count("g1@1"));
    EXPECT_EQ((std::vector<std::string>{"m1"}), g_seen->get(g_seen->freed));
}

// A try in flight when an exchange with the node ends well went under the key before: the message
// goes again at once under the new one, with its sequence number, and the old try's time-out counts
// for nothing (the message still has five tries in all). After a failed exchange (both ends on the
// local key, as the try was) that try is waited for.
TEST_F(Reli, ATryInFlightAsAnExchangeEndsWellGoesAgainAtOnce)
{
    add_rpc_node("mute2", 0x7F00000A); // nothing listens there either
    ASSERT_EQ(0, lan_msg_add_peer_node("mute2"));
    struct Row {
        const char *name;
        const char *peer;
        int err;
        const char *msg;
        size_t tries; // of the message once the exchange ended, the clock standing still
    } rows[] = {{"ended well", "mute", 0, "f0", 2}, {"failed", "mute2", LAN_KEY_EXCH_ERR_FRAME, "f1", 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(0, lan_msg_reli_send(type_, row.peer, text(row.msg), nullptr));
        ASSERT_TRUE(wait_for([&] { return n_sent_of(row.msg) == 1; }));
        wait_sent(0);
        kx_end(row.peer, row.err);
        wait_for([&] { return n_sent_of(row.msg) == row.tries; }, 1000);
        pal_system_sleep(200); // no further try comes
        EXPECT_EQ(row.tries, n_sent_of(row.msg));
        EXPECT_EQ((int)row.tries, sent_count(std::string(row.msg) + "@1"));
    }
    EXPECT_TRUE(logged("msg to id [mute] in flight as its exchange ended well: sent again under the new key"));
    // The first message's tries run out: five in all, given up once; the abandoned try's time-out
    // comes with the second and is not taken.
    for (int k = 0; k < 12 && g_seen->get(g_seen->results).empty(); k++) {
        lcu::advance(1000);
        wait_for([&] { return !g_seen->get(g_seen->results).empty(); }, 200);
    }
    EXPECT_EQ((std::vector<std::string>{"-20:f0"}), g_seen->get(g_seen->results));
    EXPECT_EQ(5u, n_sent_of("f0"));
    EXPECT_TRUE(logged("__send_async_cb peer id not match"));
}

// ---- the simple MQ ----

std::vector<std::string> g_handled;
std::mutex g_handled_mu;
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
std::string call(const char *method, int seq, bool with_seq = true, const char *param = "hi")
{
    jrpc_msg req = {};
    jrpc_create_request(&req, method, 1);
    jrpc_write_string(&req, 0, "param", param);
    if (with_seq)
        jrpc_write_int(&req, 0, "seq", seq);
    struct Ans {
        std::mutex mu;
        std::string s;
    };
    static Ans ans;
    {
        std::lock_guard<std::mutex> l(ans.mu);
        ans.s.clear();
    }
    int rc = lan_rpc_call_async("echo", &req,
                                [](jrpc_msg *a, void *) {
                                    int v = -99;
                                    std::lock_guard<std::mutex> l(ans.mu);
                                    ans.s = a && jrpc_read_int(a, 1, "param", &v) == 0 ? std::to_string(v) : "none";
                                },
                                nullptr, 3);
    jrpc_free(&req);
    if (rc != 0)
        return "call " + std::to_string(rc);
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

    char keep[] = "t";
    EXPECT_EQ(-2, lan_simple_mq_send(nullptr, "x", keep, nullptr));
    EXPECT_EQ(-2, lan_simple_mq_send(h, "x", nullptr, nullptr));
    set_role(LAN_CLUSTER_ROLE_NONE);
    EXPECT_EQ(-2, lan_simple_mq_send(h, "x", keep, nullptr)); // no master known
    set_role(LAN_CLUSTER_ROLE_NORMAL);
    EXPECT_EQ(-1, lan_simple_mq_send(h, "x", keep, nullptr)); // the master is no peer yet
    ASSERT_EQ(0, lan_msg_add_peer_node("gwM"));
    ASSERT_EQ(0, lan_simple_mq_send(h, "somebody", text("up1"), nullptr));
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == 1; }));
    EXPECT_EQ("0:up1", g_seen->get(g_seen->results)[0]);
    // It reached this gateway as a member: answered, not handled.
    EXPECT_TRUE(handled().empty());
    EXPECT_TRUE(logged("recv rpc name=[S_UP] param=[up1] seq[1] ip[7f000001] st[2]"));
}

// The master-to-node service "S_DOWN" (its texts reach this gateway as echo, which as the master
// answers and omits them).
void *down_service()
{
    EXPECT_EQ(0, lan_simple_mq_init());
    lan_mq_send_service s;
    memset(&s, 0, sizeof(s));
    strcpy(s.name, "S_DOWN");
    s.result = result;
    s.free_cb = free_cb;
    s.direction = LAN_MQ_MASTER_TO_NODE;
    void *h = nullptr;
    EXPECT_EQ(0, lan_simple_mq_add_send_service(&s, &h));
    lan_mq_recv_service r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, "S_DOWN");
    r.mode = LAN_MQ_MASTER_TO_NODE;
    r.handler = handler;
    EXPECT_EQ(0, lan_simple_mq_add_recv_service(&r));
    return h;
}

// On the master a text for a gateway that is no messaging peer yet is taken and waits; the gateway
// joins (a peer, held: no key yet) and is keyed: the texts go in order, each once. On a member, or
// to the master's own id, the send keeps its error and the text stays with the caller.
TEST_F(Reli, AMasterToNodeTextForAGatewayNotYetAPeerWaitsUntilItJoinsAndIsKeyed)
{
    void *h = down_service();
    ASSERT_EQ(0, lan_msg_del_peer_node("echo"));
    ASSERT_EQ(0, lan_simple_mq_send(h, "echo", text("w1"), nullptr));
    lcu::advance(60000);
    ASSERT_EQ(0, lan_simple_mq_send(h, "echo", text("w2"), nullptr));
    EXPECT_EQ(0, lan_msg_peer_node_is_known("echo"));
    EXPECT_EQ(1, lan_msg_peer_node_is_held("echo"));
    EXPECT_TRUE(logged("msg to id [echo] waits until it is a peer and keyed, 2 waiting"));
    lan_dev_base_node_change_cb("echo", 0); // joins this master: a peer, with no key yet
    EXPECT_EQ(1, lan_msg_peer_node_is_known("echo"));
    EXPECT_EQ(1, lan_msg_peer_node_is_held("echo"));
    lcu::advance(5000);
    EXPECT_TRUE(g_seen->get(g_seen->results).empty());
    lan_dev_base_node_kx_result_cb("echo", LAN_KEY_EXCH_KIND_INIT, 0, KEY, 0);
    lan_dev_base_node_kx_result_cb("echo", LAN_KEY_EXCH_KIND_DONE, 0, KEY, 0);
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"0:w1", "0:w2"}), g_seen->get(g_seen->results));
    EXPECT_TRUE(logged("recv rpc name=[S_DOWN] param=[w1]"));
    EXPECT_TRUE(logged("recv rpc name=[S_DOWN] param=[w2]"));
    pal_system_sleep(300);
    EXPECT_EQ(2u, g_seen->get(g_seen->results).size()); // once each

    char keep[] = "k";
    set_role(LAN_CLUSTER_ROLE_NORMAL);
    EXPECT_EQ(-1, lan_simple_mq_send(h, "gwother", keep, nullptr));
    set_role(LAN_CLUSTER_ROLE_MASTER);
    EXPECT_EQ(-1, lan_simple_mq_send(h, "gwM", keep, nullptr)); // this master itself
    EXPECT_EQ(0, lan_msg_peer_node_is_held("gwother"));
    EXPECT_EQ(0, lan_msg_peer_node_is_held("gwM"));
    EXPECT_EQ(2u, g_seen->get(g_seen->freed).size());
}

// What waits for a gateway keeps the hold's bounds: the 33rd text drops the oldest, none waits
// more than 120 s from its queueing (also once the gateway is a peer), each drop with the given-up
// result and a warning naming the gateway and the method. A gateway that never joins is forgotten
// with its last text; leaving the master role drops what waits.
TEST_F(Reli, TextsWaitingForAGatewayKeepTheHoldsBoundsAndEndWithTheMasterRole)
{
    void *h = down_service();
    for (int i = 0; i < LAN_MSG_HOLD_MAX + 1; i++)
        ASSERT_EQ(0, lan_simple_mq_send(h, "gwnew", text("q" + std::to_string(i)), nullptr));
    EXPECT_EQ((std::vector<std::string>{"-20:q0"}), g_seen->get(g_seen->results));
    EXPECT_TRUE(logged("msg S_DOWN to id [gwnew] dropped, too many held: held 0 s"));
    lcu::advance(100000);
    ASSERT_EQ(0, lan_simple_mq_send(h, "gwnever", text("f1"), nullptr));
    ASSERT_EQ(0, lan_msg_add_peer_node("gwnew")); // a peer now, its texts held
    EXPECT_EQ(1, lan_msg_peer_node_is_held("gwnew"));
    lcu::advance((LAN_MSG_HOLD_S - 101) * 1000);
    EXPECT_EQ(1u, g_seen->get(g_seen->results).size());
    lcu::advance(1000);
    expect_the_rest_given_up();
    EXPECT_TRUE(logged("msg S_DOWN to id [gwnew] dropped, its wait ran out: held 120 s"));
    EXPECT_EQ(1, lan_msg_peer_node_is_held("gwnever"));
    lcu::advance(100000);
    ASSERT_TRUE(wait_for([] { return g_seen->get(g_seen->results).size() == LAN_MSG_HOLD_MAX + 2; }));
    EXPECT_EQ("-20:f1", g_seen->get(g_seen->results).back());
    EXPECT_TRUE(logged("id [gwnever] did not become a peer: its wait is over"));
    EXPECT_EQ(0, lan_msg_peer_node_is_held("gwnever"));

    ASSERT_EQ(0, lan_simple_mq_send(h, "gwlate", text("x1"), nullptr));
    ASSERT_EQ(0, lan_simple_mq_send(h, "gwlate", text("x2"), nullptr));
    lan_dev_base_master_state_cb(LAN_CLUSTER_ROLE_NONE, nullptr);
    std::vector<std::string> res = g_seen->get(g_seen->results);
    EXPECT_EQ((std::vector<std::string>{"-20:x1", "-20:x2"}), std::vector<std::string>(res.end() - 2, res.end()));
    EXPECT_EQ(2, sched_test::LogCapture::get().count("dropped, this gateway is master no more"));
    EXPECT_EQ(0, lan_msg_peer_node_is_held("gwlate"));
    EXPECT_EQ((size_t)LAN_MSG_HOLD_MAX + 4, g_seen->get(g_seen->freed).size());
}

// ---- LAN DP reports ----

std::string ids(int from, int to)
{
    std::string s;
    for (int i = from; i < to; i++) {
        char b[16];
        snprintf(b, sizeof(b), "d%02d", i);
        s += std::string(s.empty() ? "" : ",") + b;
    }
    return s;
}

class DpReport : public Reli {
protected:
    void SetUp() override
    {
        Reli::SetUp();
        get_gw_cntl()->gw_if.abi = 1;
        ASSERT_EQ(0, lan_simple_mq_init());
        ASSERT_EQ(0, lan_dp_report_cntl_base_init());
        ASSERT_EQ(0, lan_dp_report_cntl_master_init());
        ASSERT_EQ(0, lan_dev_dp_report_mod_init());
        ASSERT_EQ(0, lan_dev_dp_report_mod_init()); // once
        ASSERT_EQ(0, lan_msg_add_peer_node("gwM"));
    }
    static std::string chunk(int total, int start, int num, const std::string &list)
    {
        return ", \"total\":" + std::to_string(total) + ",  \"start\":" + std::to_string(start) +
               ",  \"num\":" + std::to_string(num) + ", \"id_list\": \"" + list + "\"}]";
    }
};

// The master (this gateway) holds 40 sub-devices of echo; echo asks; the list goes out as three
// chunks, each acknowledged, and the node is synced.
TEST_F(DpReport, TheMasterSendsFortyIdsAsThreeChunks)
{
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(0, lan_dp_report_add_subdev("echo", ids(i, i + 1).c_str()));
    EXPECT_EQ("0", call("LAN_SYNC_DP_RPT_REQ", 1, true, "{}"));
    EXPECT_TRUE(logged("lan dp report sync:echo"));
    lcu::advance(1000); // the prompt sweep
    ASSERT_TRUE(wait_for([] { return logged("sync echo. OK"); }, 6000));
    // As they reached echo (this gateway, which as the master does not take them).
    EXPECT_TRUE(logged("param=[{\"sync_seq\":"));
    EXPECT_TRUE(logged(chunk(40, 0, 16, ids(0, 16))));
    EXPECT_TRUE(logged(chunk(40, 16, 16, ids(16, 32))));
    EXPECT_TRUE(logged(chunk(40, 32, 8, ids(32, 40))));
    EXPECT_TRUE(logged("sync echo. 2 in 3 contiue. "));
}

// A master role lost stops the gateway's sync: asking again does not restart it, a report of the
// gateway joined does (picked up by the minute's sweep).
TEST_F(DpReport, AStoppedGatewayIsSyncedAgainOnlyWhenItRejoins)
{
    ASSERT_EQ(0, lan_dp_report_add_subdev("echo", "d00"));
    EXPECT_EQ("0", call("LAN_SYNC_DP_RPT_REQ", 1, true, "{}"));
    lcu::advance(1000);
    ASSERT_TRUE(wait_for([] { return logged("sync echo. OK"); }));
    set_role(LAN_CLUSTER_ROLE_NORMAL);
    set_role(LAN_CLUSTER_ROLE_MASTER);
    EXPECT_EQ("0", call("LAN_SYNC_DP_RPT_REQ", 2, true, "{}"));
    EXPECT_TRUE(logged("echo need sync, st:4 "));
    lcu::advance(1000);
    pal_system_sleep(300);
    EXPECT_EQ(1, sched_test::LogCapture::get().count("start sync:echo"));
    lan_cluster_node_info_node_report("echo", 1);
    lcu::advance(58000); // the minute's sweep
    ASSERT_TRUE(wait_for([] { return sched_test::LogCapture::get().count("sync echo. OK") == 2; }));
    EXPECT_EQ(2, sched_test::LogCapture::get().count("start sync:echo"));
}

// Chunks that cannot go out (the gateway is no messaging peer now: they wait for it) leave the
// sync running until packets x 10 + 20 s (50 s for three), found by the minute's sweep, which
// starts it again.
TEST_F(DpReport, AStuckSyncTimesOutAfterFiftySecondsForThreeChunks)
{
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(0, lan_dp_report_add_subdev("echo", ids(i, i + 1).c_str()));
    EXPECT_EQ("0", call("LAN_SYNC_DP_RPT_REQ", 1, true, "{}"));
    ASSERT_EQ(0, lan_msg_del_peer_node("echo"));
    lcu::advance(1000);
    ASSERT_TRUE(wait_for([] { return logged("msg to id [echo] waits until it is a peer"); }));
    EXPECT_FALSE(logged("timeout,"));
    lcu::advance(59000); // the cyclic sweep, 60 s after its start
    ASSERT_TRUE(wait_for([] { return logged("start sync:echo timeout,59 50 retry"); }));
}

TEST_F(DpReport, AMemberStoresTheChunksInItsReportCheck)
{
    set_role(LAN_CLUSTER_ROLE_NORMAL);
    // Before a list: everything reports.
    EXPECT_EQ(1, lan_dp_report_subdev_need_report("zz"));
    struct Case {
        const char *text;
        const char *report;    // ids reported
        const char *no_report; // ids not reported
    } cases[] = {
        {"{\"sync_seq\":100, \"total\":40,  \"start\":0,  \"num\":16, \"id_list\": \"d00,d15\"}", "d00,d15", "d20"},
        {"{\"sync_seq\":100, \"total\":40,  \"start\":16,  \"num\":16, \"id_list\": \"d16,d31\"}", "d00,d31", "d39"},
        // start 16 again while 32 is expected: the sync fails, everything reports again
        {"{\"sync_seq\":100, \"total\":40,  \"start\":16,  \"num\":16, \"id_list\": \"d16\"}", "d39,zz", ""},
        // a new sequence must start at 0
        {"{\"sync_seq\":101, \"total\":40,  \"start\":16,  \"num\":16, \"id_list\": \"d16\"}", "zz", ""},
        {"{\"sync_seq\":102, \"total\":3,  \"start\":0,  \"num\":3, \"id_list\": \"d01,,d0123456789012345678901234\"}",
         "d01,d00", "zz,d0123456789012345678901234"},
        // an empty list: nothing reports
        {"{\"sync_seq\":103, \"total\":0,  \"start\":0,  \"num\":0, \"id_list\": \"\"}", "", "d00,d01,zz"},
    };
    int seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ("0", call("LAN_SYNC_DP_RPT", ++seq, true, c.text));
        for (const char *list : {c.report, c.no_report}) {
            std::string l = list;
            for (size_t p = 0; !l.empty() && p != std::string::npos;) {
                size_t e = l.find(',', p);
                std::string id = l.substr(p, e == std::string::npos ? e : e - p);
                EXPECT_EQ(list == c.report ? 1 : 0, lan_dp_report_subdev_need_report(id.c_str())) << id;
                p = e == std::string::npos ? e : e + 1;
            }
        }
    }
    EXPECT_TRUE(logged("recv idx 32. should=16"));
    EXPECT_TRUE(logged("recv idx 16. should=0"));
    EXPECT_TRUE(logged("subdev_len :0. Max is 25. omit"));
    EXPECT_TRUE(logged("subdev_len :26. Max is 25. omit"));
    // Not JSON, or without its members: refused.
    EXPECT_EQ("-8", call("LAN_SYNC_DP_RPT", ++seq, true, "no"));
    EXPECT_EQ("-2", call("LAN_SYNC_DP_RPT", ++seq, true, "{\"sync_seq\":1}"));
    // A gateway whose ability value is 0 reports everything.
    get_gw_cntl()->gw_if.abi = 0;
    EXPECT_EQ(1, lan_dp_report_subdev_need_report("zz"));
}

TEST_F(DpReport, AMemberAsksForItsListOnceNormal)
{
    set_role(LAN_CLUSTER_ROLE_NORMAL);
    lcu::advance(59000);
    pal_system_sleep(200);
    EXPECT_FALSE(logged("param=[{}]"));
    lcu::advance(31000); // 60-89 s after becoming normal
    ASSERT_TRUE(wait_for([] { return logged("recv rpc name=[LAN_SYNC_DP_RPT_REQ] param=[{}] seq[1]"); }));
    // Unsynced, it asks again 80-109 s later.
    lcu::advance(110000);
    ASSERT_TRUE(wait_for([] { return logged("recv rpc name=[LAN_SYNC_DP_RPT_REQ] param=[{}] seq[2]"); }));
}

// A member that follows another master than the one whose list it holds: the old list counts as
// none (every sub-device reports), the new master is asked at once (it is keyed here: no device
// base), and its list, under a sequence number the old master had used too, replaces the old one.
// Back with the old master, the new master's list counts as none in turn.
TEST_F(DpReport, AMemberFollowingAnotherMasterReportsEverythingUntilThatMastersListHasCome)
{
    auto follow = [](const char *id) {
        lan_cluster_node n;
        memset(&n, 0, sizeof(n));
        snprintf(n.id, sizeof(n.id), "%s", id);
        n.ip = 0x7F000001;
        n.cap = 1000;
        lan_msg_add_peer_node(id); // a member's messaging peer is its master (the device base's part)
        ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &n));
    };
    auto reported = [](std::initializer_list<const char *> ids) {
        std::string r;
        for (const char *id : ids)
            r += std::to_string(lan_dp_report_subdev_need_report(id));
        return r;
    };
    ASSERT_NO_FATAL_FAILURE(follow("gwM"));
    int seq = 0;
    EXPECT_EQ("0", call("LAN_SYNC_DP_RPT", ++seq, true,
                        "{\"sync_seq\":100, \"total\":1,  \"start\":0,  \"num\":1, \"id_list\": \"d00\"}"));
    EXPECT_EQ("100", reported({"d00", "d01", "d05"}));
    pal_system_sleep(200);
    EXPECT_FALSE(logged("recv rpc name=[LAN_SYNC_DP_RPT_REQ]")) << "no ask at once for the first master";

    ASSERT_NO_FATAL_FAILURE(follow("gwN"));
    EXPECT_EQ("111", reported({"d00", "d01", "d05"})) << "the old list is none for gwN";
    ASSERT_TRUE(wait_for([] { return logged("recv rpc name=[LAN_SYNC_DP_RPT_REQ] param=[{}]"); }))
        << "asked at once, the clock not moving";
    EXPECT_EQ("0", call("LAN_SYNC_DP_RPT", ++seq, true,
                        "{\"sync_seq\":100, \"total\":2,  \"start\":0,  \"num\":1, \"id_list\": \"d05\"}"));
    EXPECT_EQ("001", reported({"d00", "d01", "d05"})) << "gwN's list, the first chunk";
    EXPECT_EQ("0", call("LAN_SYNC_DP_RPT", ++seq, true,
                        "{\"sync_seq\":100, \"total\":2,  \"start\":1,  \"num\":1, \"id_list\": \"d06\"}"));
    EXPECT_EQ("0011", reported({"d00", "d01", "d05", "d06"}));
    EXPECT_FALSE(logged("recv idx"));

    ASSERT_NO_FATAL_FAILURE(follow("gwM"));
    EXPECT_EQ("1111", reported({"d00", "d01", "d05", "d06"})) << "gwN's list is none for gwM";
}

TEST_F(DpReport, DpQueriesGoFromTheMasterAndAreAnswered)
{
    const uint8_t dps[] = {1, 2, 3};
    EXPECT_EQ(-2, lan_dev_dp_query("echo", "00\"11", dps, 3));
    EXPECT_EQ(-2, lan_dev_dp_query("echo", "0011", dps, 0));
    ASSERT_EQ(0, lan_dev_dp_query("echo", "0011", dps, 3));
    ASSERT_TRUE(wait_for([] {
        return logged("recv rpc name=[LAN_DP_REPORT_REQ] param=[{\"cid\":\"0011\", \"dps\":[1,2,3]}]");
    }));
    // On a member the query sends nothing; a request from the master is answered, here with the
    // empty answer (the device has no valued DP).
    set_role(LAN_CLUSTER_ROLE_NORMAL);
    sched_test::LogCapture::get().clear();
    EXPECT_EQ(0, lan_dev_dp_query("gwM", "0011", dps, 3));
    EXPECT_EQ("0", call("LAN_DP_REPORT_REQ", 1, true, "{\"cid\":\"0011\", \"dps\":[1,2,3]}"));
    ASSERT_TRUE(wait_for([] { return logged("recv rpc name=[LAN_DP_REPORT_RSP] param=[{\"dps\":{},\"cid\":\"0011\"}]"); }));
    EXPECT_FALSE(logged("name=[LAN_DP_REPORT_REQ] param=[{\"cid\":\"0011\", \"dps\":[1,2,3]}] seq[2]"));
    EXPECT_EQ("-8", call("LAN_DP_REPORT_REQ", 2, true, "[1]"));
    EXPECT_EQ("-9", call("LAN_DP_REPORT_REQ", 3, true, "{\"cid\":\"0011\", \"dps\":[\"1\"]}"));
    EXPECT_EQ("-9", call("LAN_DP_REPORT_REQ", 4, true, "{\"dps\":[1]}"));
}

std::mutex g_push_mu;
std::vector<std::string> g_pushes;
int push_dp(const char *gw, const char *dev, uint8_t dp)
{
    std::lock_guard<std::mutex> l(g_push_mu);
    g_pushes.push_back(std::string(gw) + "/" + dev + "/" + std::to_string(dp));
    return 0;
}
DEV_CNTL_N_S *g_dev = nullptr;

// The member answers from the DP engine: the empty answer queues the asked DPs for the cloud sync;
// one valued DP brings every valued object DP of the device.
TEST_F(DpReport, AMemberAnswersFromItsDevicesValues)
{
    const char schema[] = R"([{"id":1,"type":"obj","mode":"rw","property":{"type":"bool"}},)"
                          R"({"id":2,"type":"obj","mode":"rw","property":{"type":"bool"}},)"
                          R"({"id":3,"type":"obj","mode":"rw","property":{"type":"bool"}}])";
    ASSERT_EQ(0, gw_create_dev_cntl("0011", schema, &g_dev));
    GW_CNTL_S *c = get_gw_cntl();
    int32_t inited = c->inited;
    GET_SUBDEV_CNTL_CB saved = c->get_subdev_cntl;
    c->inited = 1;
    c->get_subdev_cntl = [](const char *id) { return strcmp(id, "0011") ? nullptr : g_dev; };
    lan_dp_report_upper_cbs up = {push_dp};
    lan_dp_report_upper_cbs_register(&up);
    set_role(LAN_CLUSTER_ROLE_NORMAL);

    EXPECT_EQ("0", call("LAN_DP_REPORT_REQ", 1, true, "{\"cid\":\"0011\", \"dps\":[1,2,3]}"));
    EXPECT_TRUE(wait_for([] { return logged("param=[{\"dps\":{},\"cid\":\"0011\"}]"); }));
    {
        std::lock_guard<std::mutex> l(g_push_mu);
        EXPECT_EQ((std::vector<std::string>{"/0011/1", "/0011/2", "/0011/3"}), g_pushes);
        g_pushes.clear();
    }
    g_dev->dp[0].prop.dp_bool = 1;
    g_dev->dp[0].pv_stat = 3;
    g_dev->dp[2].prop.dp_bool = 0;
    g_dev->dp[2].pv_stat = 1;
    EXPECT_EQ("0", call("LAN_DP_REPORT_REQ", 2, true, "{\"cid\":\"0011\", \"dps\":[1]}"));
    EXPECT_TRUE(wait_for([] { return logged("param=[{\"dps\":{\"1\":true,\"3\":false},\"cid\":\"0011\"}]"); }));
    {
        std::lock_guard<std::mutex> l(g_push_mu);
        EXPECT_TRUE(g_pushes.empty());
    }
    lan_dp_report_upper_cbs_register(nullptr);
    c->get_subdev_cntl = saved;
    c->inited = inited;
    gw_free_dev_cntl(g_dev);
    g_dev = nullptr;
}

} // namespace
