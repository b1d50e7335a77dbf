// The key exchange against the Python peer (tools/lan_peer/key_exch_peer.py) on TCP 6682, in a
// network namespace of the test's own: this gateway's responder with the peer initiating, and a
// session of the initiating role against the peer's responder.
#include "lan_cluster_base.h"
#include "lan_dev_base.h"
#include "lan_dev_base_topo.h"
#include "lan_key_exch.h"
#include "lan_msg_reliable_trans.h"
#include "lan_net_svr.h"
#include "lan_rpc.h"

#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "test_fixtures.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

const char *const kKey = "0123456789abcdef";
const char *const kIp = "10.77.0.2";

struct Result {
    uint8_t kind;
    int err;
    std::string key;
    uint32_t ip;
};
std::mutex g_mu;
std::vector<Result> g_results;

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += std::string(1, d[p[i] >> 4]) + d[p[i] & 15];
    return s;
}

void on_result(const char *peer, uint8_t kind, int err, const uint8_t *key, uint32_t ip)
{
    EXPECT_STREQ("", peer);
    std::lock_guard<std::mutex> g(g_mu);
    g_results.push_back({kind, err, hex(key, 16), ip});
}

std::vector<Result> results()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_results;
}

std::string peer() { return fx::python() + " " + fx::source_dir() + "/tools/lan_peer/key_exch_peer.py"; }

cJSON *run_json(const std::string &cmd)
{
    std::string out;
    EXPECT_EQ(0, fx::sh(cmd + " 2>&1", &out)) << out;
    cJSON *j = cJSON_Parse(out.c_str());
    EXPECT_NE(nullptr, j) << out;
    return j;
}

int num(cJSON *j, const char *k)
{
    cJSON *v = cJSON_GetObjectItem(j, k);
    return cJSON_IsNumber(v) ? v->valueint : -1;
}

void master_at(const char *ip)
{
    lan_cluster_node m = {};
    strcpy(m.id, "gwmaster0001");
    m.ip = ntohl(inet_addr(ip));
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &m));
}

// ---- the initiator (the master's side) against the peer's responders ----

std::atomic<uint64_t> g_ms{5000000};
uint64_t clock_ms() { return g_ms.load(); }

struct PeerResult {
    std::string id;
    uint8_t kind;
    int err;
    std::string key;
};
std::vector<PeerResult> g_peer_results;

void on_peer_result(const char *id, uint8_t kind, int err, const uint8_t *key, uint32_t)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_peer_results.push_back({id, kind, err, hex(key, 16)});
}

std::vector<PeerResult> peer_results(const std::string &id)
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<PeerResult> v;
    for (auto &r : g_peer_results)
        if (r.id == id)
            v.push_back(r);
    return v;
}

// A peer process whose output the test reads line by line.
struct Proc {
    pid_t pid = -1;
    FILE *out = nullptr;
    bool start(const std::string &cmd)
    {
        int fd[2];
        if (pipe(fd) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(fd[1], 1);
            close(fd[0]);
            execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), (char *)nullptr);
            _exit(127);
        }
        close(fd[1]);
        out = fdopen(fd[0], "r");
        return out != nullptr;
    }
    std::string line()
    {
        char b[2048];
        return out && fgets(b, sizeof b, out) ? std::string(b) : std::string();
    }
    ~Proc()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out)
            fclose(out);
    }
};

void node_at(const char *id, const std::string &ip)
{
    rpc_node_info n = {};
    n.address = ntohl(inet_addr(ip.c_str()));
    snprintf(n.id, sizeof n.id, "%s", id);
    ASSERT_EQ(0, lan_rpc_node_update(&n));
}

// Wakes the timer thread after the clock moved, and lets the initiator's loop see it.
void advance_s(uint32_t s)
{
    g_ms += (uint64_t)s * 1000;
}

class KeyExchangeInitiator : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!fx::in_netns())
            return;
        pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 2048, nullptr);
        uni_time_init();
        uni_time_set_ms_clock(clock_ms);
        lan_rpc_params p = {1, nullptr, lan_cluster_base_get_rpc_info};
        ASSERT_EQ(0, lan_rpc_init(&p));
        lan_rpc_node_timeout_set(100000000);
        ASSERT_EQ(0, lan_key_exch_nodeA_init());
        ASSERT_EQ(0, lan_key_exch_nodeA_init()); // once
        std::string out;
        for (int i = 11; i <= 19; i++)
            ASSERT_EQ(0, fx::sh("ip addr add 10.77.0." + std::to_string(i) + "/24 dev eth0 2>&1", &out)) << out;
    }
    static void TearDownTestSuite()
    {
        if (!fx::in_netns())
            return;
        lan_key_exch_nodeA_del_all_peer_node();
        std::string out;
        for (int i = 11; i <= 19; i++)
            fx::sh("ip addr del 10.77.0." + std::to_string(i) + "/24 dev eth0 2>&1", &out);
        uni_time_set_ms_clock(nullptr);
    }
    void SetUp() override { FX_REQUIRE_NETNS(); }
};

TEST_F(KeyExchangeInitiator, ExchangesWithThePeerOnceForOneKey)
{
    Proc r;
    ASSERT_TRUE(r.start(peer() + " respond " + kKey + " --host 10.77.0.11"));
    ASSERT_EQ(0u, r.line().rfind("LISTENING", 0));
    node_at("gwpeer11", "10.77.0.11");
    ASSERT_EQ(0, lan_key_exch_add_peer_node("gwpeer11", (const uint8_t *)kKey, on_peer_result));
    ASSERT_EQ(0, lan_key_exch_add_peer_node("gwpeer11", (const uint8_t *)kKey, on_peer_result)); // same key
    cJSON *j = cJSON_Parse(r.line().c_str());
    ASSERT_NE(nullptr, j);
    ASSERT_TRUE(fx::wait_for([] { return peer_results("gwpeer11").size() >= 2; }, 5000));
    std::vector<PeerResult> v = peer_results("gwpeer11");
    ASSERT_EQ(2u, v.size()); // kind 0 once, then the result
    EXPECT_EQ(LAN_KEY_EXCH_KIND_INIT, v[0].kind);
    EXPECT_EQ(hex((const uint8_t *)kKey, 16), v[0].key);
    EXPECT_EQ(LAN_KEY_EXCH_KIND_DONE, v[1].kind);
    EXPECT_EQ(0, v[1].err);
    EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "key")), v[1].key);
    EXPECT_EQ(0, lan_key_exch_nodeA_peer_is_done("gwpeer11"));
    cJSON_Delete(j);
    EXPECT_EQ(0, lan_key_exch_nodeA_del_peer_node("gwpeer11"));
}

TEST_F(KeyExchangeInitiator, APeerWithoutAnAddressFailsOnceAndIsDropped)
{
    ASSERT_EQ(0, lan_key_exch_add_peer_node("gwnowhere", (const uint8_t *)kKey, on_peer_result));
    ASSERT_TRUE(fx::wait_for([] { return peer_results("gwnowhere").size() >= 2; }, 5000));
    ASSERT_TRUE(fx::wait_for([] { return lan_key_exch_nodeA_peer_state("gwnowhere") == -2; }, 5000));
    std::vector<PeerResult> v = peer_results("gwnowhere");
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(LAN_KEY_EXCH_ERR_ADDR, v[1].err);
    EXPECT_EQ(-2, lan_key_exch_nodeA_retry_peer("gwnowhere"));
}

TEST_F(KeyExchangeInitiator, EightAtOnceAndASilentPeerTimesOutOnTheDrivenClock)
{
    Proc p[9];
    for (int i = 0; i < 9; i++) {
        ASSERT_TRUE(p[i].start(peer() + " silent --host 10.77.0." + std::to_string(11 + i)));
        ASSERT_EQ(0u, p[i].line().rfind("LISTENING", 0));
        std::string id = "gwsilent" + std::to_string(i);
        node_at(id.c_str(), "10.77.0." + std::to_string(11 + i));
    }
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(0, lan_key_exch_add_peer_node(("gwsilent" + std::to_string(i)).c_str(), (const uint8_t *)kKey,
                                                on_peer_result));
    auto count = [](int st) {
        int n = 0;
        for (int i = 0; i < 9; i++)
            n += lan_key_exch_nodeA_peer_state(("gwsilent" + std::to_string(i)).c_str()) == st;
        return n;
    };
    ASSERT_TRUE(fx::wait_for([&] { return count(LAN_KEY_EXCH_PEER_EXCHANGING) == 8; }, 5000));
    EXPECT_EQ(1, count(LAN_KEY_EXCH_PEER_NEW)); // the ninth waits
    for (int i = 0; i < 9; i++) {
        std::string id = "gwsilent" + std::to_string(i);
        if (lan_key_exch_nodeA_peer_state(id.c_str()) == LAN_KEY_EXCH_PEER_EXCHANGING) {
            EXPECT_EQ(0, lan_key_exch_nodeA_retry_peer(id.c_str())); // exchanging: nothing to do
            break;
        }
    }
    advance_s(31);
    ASSERT_TRUE(fx::wait_for([&] { return count(LAN_KEY_EXCH_PEER_RETRY) == 8; }, 8000));
    for (int i = 0; i < 9; i++) {
        std::vector<PeerResult> v = peer_results("gwsilent" + std::to_string(i));
        if (v.size() == 2) {
            EXPECT_EQ(LAN_KEY_EXCH_ERR_TIMEOUT, v[1].err);
            EXPECT_EQ(hex((const uint8_t *)kKey, 16), v[1].key); // the local key stays in use
        }
    }
    // A slot is free: the ninth connects.
    ASSERT_TRUE(fx::wait_for([&] { return count(LAN_KEY_EXCH_PEER_EXCHANGING) >= 1; }, 8000));
    EXPECT_EQ(0, lan_key_exch_nodeA_del_all_peer_node());
    ASSERT_TRUE(fx::wait_for([&] { return count(-2) == 9; }, 8000));
}

// A peer that refuses the connection fails four times (the first try and three retries, each
// retry reported with the local key first) and then rests until retried from outside. A retry
// request of a waiting peer, or any delete, wakes the loop for one more preparation pass.
TEST_F(KeyExchangeInitiator, ARefusingPeerIsRetriedThreeTimesThenRests)
{
    node_at("gwrefuse", "10.77.0.18"); // an address of this namespace where nothing listens
    ASSERT_EQ(0, lan_key_exch_add_peer_node("gwrefuse", (const uint8_t *)kKey, on_peer_result));
    for (int i = 0; i < 400 && lan_key_exch_nodeA_peer_state("gwrefuse") != LAN_KEY_EXCH_PEER_GIVEN_UP; i++) {
        int st = lan_key_exch_nodeA_peer_state("gwrefuse");
        if (st == LAN_KEY_EXCH_PEER_RETRY)
            EXPECT_EQ(0, lan_key_exch_nodeA_retry_peer("gwrefuse")); // waiting: only wakes the loop
        else if (st == LAN_KEY_EXCH_PEER_NEW)
            lan_key_exch_nodeA_del_peer_node("gwnobody"); // wakes the loop for the next pass
        pal_system_sleep(20);
    }
    ASSERT_EQ(LAN_KEY_EXCH_PEER_GIVEN_UP, lan_key_exch_nodeA_peer_state("gwrefuse"));
    std::string kinds;
    int fails = 0;
    for (auto &r : peer_results("gwrefuse")) {
        kinds += std::to_string(r.kind);
        fails += r.kind == LAN_KEY_EXCH_KIND_DONE && r.err != 0;
    }
    EXPECT_EQ("02020202", kinds);
    EXPECT_EQ(4, fails);
    // From outside it starts over.
    EXPECT_EQ(0, lan_key_exch_nodeA_retry_peer("gwrefuse"));
    EXPECT_EQ(0, lan_key_exch_nodeA_del_peer_node("gwrefuse"));
}

// A member's port 6682 while the member refuses exchanges (it has no master yet): every connection
// is read and closed unanswered.
struct Refuser {
    int fd = -1;
    std::atomic<int> stop{0}, refused{0};
    std::thread th;
    bool start(const char *ip)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(LAN_KEY_EXCH_PORT);
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0)
            return false;
        th = std::thread([this] {
            while (!stop.load()) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                pollfd q = {c, POLLIN, 0};
                char buf[128];
                if (poll(&q, 1, 2000) > 0)
                    (void)!recv(c, buf, sizeof buf, 0);
                refused++;
                close(c);
            }
        });
        return true;
    }
    void end()
    {
        stop = 1;
        if (th.joinable())
            th.join();
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    ~Refuser() { end(); }
};

// A keep-alive or presence text of the member, as the topology's search receiver takes it.
std::string heard_text(const char *id, int ka_seq)
{
    return std::string("{\"gwId\":\"") + id + "\", \"active\":2, \"lan_cap\":5035, \"lan_seq\":11, \"ka_seq\":" +
           std::to_string(ka_seq) + ",\"version\":\"3.5\", \"lan_ablilty\":3}";
}

std::string kinds_of(const std::string &id)
{
    std::string k;
    for (auto &r : peer_results(id))
        k += std::to_string(r.kind) + (r.kind == LAN_KEY_EXCH_KIND_DONE ? (r.err ? "-" : "+") : "");
    return k;
}

// A member just started refuses the master's exchange (it has no master yet): the master counts
// each refusal failed, never done. The member's first keep-alive (it follows this master now)
// brings a pending retry forward, and starts a line that was given up over; a presence broadcast
// (no ka_seq) does neither, and a keep-alive after the exchange ended starts nothing.
TEST_F(KeyExchangeInitiator, ARefusedExchangeRunsAgainAtTheMembersFirstKeepAlive)
{
    const char *id = "gwrestart";
    const uint32_t ip = ntohl(inet_addr("10.77.0.13"));
    lan_cluster_node self = {};
    strcpy(self.id, "gwmaster0001");
    self.cap = 5035;
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    Refuser ref;
    ASSERT_TRUE(ref.start("10.77.0.13"));
    node_at(id, "10.77.0.13");
    ASSERT_EQ(0, lan_key_exch_add_peer_node(id, (const uint8_t *)kKey, on_peer_result));
    ASSERT_TRUE(fx::wait_for([&] { return lan_key_exch_nodeA_peer_state(id) == LAN_KEY_EXCH_PEER_RETRY; }, 5000));
    EXPECT_EQ("02-", kinds_of(id)); // refused: failed, with the local key
    EXPECT_NE(0, lan_key_exch_nodeA_peer_is_done(id));

    // A presence broadcast says nothing of whom the member follows; its keep-alive does. The
    // pending retry then starts at once (its local key reported first), not after its delay.
    std::string presence = heard_text(id, 0), ka = heard_text(id, 7);
    lan_dev_base_topo_search_recv(ip, presence.c_str());
    EXPECT_EQ("02-", kinds_of(id));
    lan_dev_base_topo_search_recv(ip, ka.c_str());
    EXPECT_EQ("02-0", kinds_of(id));
    ASSERT_TRUE(fx::wait_for([&] { return kinds_of(id) == "02-02-"; }, 5000)) << kinds_of(id);
    EXPECT_EQ(2, ref.refused.load());

    // Still refused: the retries run out (passes are woken, as above) and the line rests.
    for (int i = 0; i < 400 && lan_key_exch_nodeA_peer_state(id) != LAN_KEY_EXCH_PEER_GIVEN_UP; i++) {
        if (lan_key_exch_nodeA_peer_state(id) == LAN_KEY_EXCH_PEER_RETRY)
            lan_key_exch_nodeA_retry_peer(id); // waiting: only wakes the loop
        pal_system_sleep(20);
    }
    ASSERT_EQ(LAN_KEY_EXCH_PEER_GIVEN_UP, lan_key_exch_nodeA_peer_state(id));
    EXPECT_EQ("02-02-02-02-", kinds_of(id));
    EXPECT_EQ(4, ref.refused.load());

    // The member follows this master now and answers: its keep-alive starts the line over, and the
    // exchange ends with the key both hold.
    ref.end();
    Proc r;
    ASSERT_TRUE(r.start(peer() + " respond " + kKey + " --host 10.77.0.13"));
    ASSERT_EQ(0u, r.line().rfind("LISTENING", 0));
    lan_dev_base_topo_search_recv(ip, presence.c_str());
    EXPECT_EQ(LAN_KEY_EXCH_PEER_GIVEN_UP, lan_key_exch_nodeA_peer_state(id));
    lan_dev_base_topo_search_recv(ip, ka.c_str());
    cJSON *j = cJSON_Parse(r.line().c_str());
    ASSERT_NE(nullptr, j);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(j, "ok")));
    ASSERT_TRUE(fx::wait_for([&] { return lan_key_exch_nodeA_peer_is_done(id) == 0; }, 5000));
    std::vector<PeerResult> v = peer_results(id);
    EXPECT_EQ("02-02-02-02-02+", kinds_of(id));
    EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "key")), v.back().key);
    cJSON_Delete(j);
    // Keyed: later keep-alives start nothing.
    lan_dev_base_topo_search_recv(ip, ka.c_str());
    EXPECT_EQ(0, lan_key_exch_nodeA_peer_is_done(id));
    EXPECT_EQ(v.size(), peer_results(id).size());
    EXPECT_EQ(0, lan_key_exch_nodeA_del_peer_node(id));
    lan_cluster_base_reset();
}

// The master's glue as the peer's result callback (the device base's), each report recorded with
// whether reliable messaging then holds the node's messages ('h') or lets them go ('r').
std::map<std::string, std::string> g_holds;
void on_glue_result(const char *id, uint8_t kind, int err, const uint8_t *key, uint32_t ip)
{
    lan_dev_base_node_kx_result_cb(id, kind, err, key, ip);
    on_peer_result(id, kind, err, key, ip);
    char h = lan_msg_peer_node_is_held(id) ? 'h' : 'r';
    std::lock_guard<std::mutex> g(g_mu);
    g_holds[id] += h;
}
std::string holds_of(const std::string &id)
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_holds[id];
}

// Wakes the initiator's loop (a pass each time) until done() holds or 8 s have passed.
bool passes_until(const char *id, const std::function<bool()> &done)
{
    for (int i = 0; i < 400 && !done(); i++) {
        int st = lan_key_exch_nodeA_peer_state(id);
        if (st == LAN_KEY_EXCH_PEER_RETRY)
            lan_key_exch_nodeA_retry_peer(id); // waiting: only wakes the loop
        else if (st == LAN_KEY_EXCH_PEER_NEW)
            lan_key_exch_nodeA_del_peer_node("gwnobody"); // wakes the loop
        pal_system_sleep(20);
    }
    return done();
}

// A member that starts again (it comes back with another sequence number) gets a fresh line at
// once, its retries from 0, whatever became of the line before: a retry pending on its last try, a
// line given up after the member's keep-alive had already started it over once, or an exchange
// still under way with the member's previous run. Messages to the member are held during each
// attempt and go once it has ended, well or not (under the local key after a failure).
TEST_F(KeyExchangeInitiator, AMemberStartedAgainGetsAFreshLineAtOnce)
{
    ASSERT_EQ(0, gw_thread_pool_init());
    const lan_msg_reli_cfg cfg = {16, 5, 10, 5, 256};
    ASSERT_EQ(0, lan_msg_reli_trans_init(&cfg));
    lan_cluster_node self = {};
    strcpy(self.id, "gwmaster0001");
    self.cap = 5035;
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    const char *id = "gwagain";
    const uint32_t ip = ntohl(inet_addr("10.77.0.16"));
    const std::string ka = heard_text(id, 9);
    node_at(id, "10.77.0.16"); // nothing listens there yet: every attempt is refused
    lan_dev_base_node_change_cb(id, 0); // joining: no key yet
    EXPECT_EQ(1, lan_msg_peer_node_is_held(id));
    ASSERT_EQ(0, lan_key_exch_add_peer_node(id, (const uint8_t *)kKey, on_glue_result)); // the cloud's key
    auto at = [&](const std::string &kinds, int st) {
        return [&, kinds, st] { return kinds_of(id) == kinds && lan_key_exch_nodeA_peer_state(id) == st; };
    };
    ASSERT_TRUE(passes_until(id, at("02-02-02-", LAN_KEY_EXCH_PEER_RETRY))) << kinds_of(id);
    EXPECT_EQ("hrhrhr", holds_of(id)) << "held during each attempt";

    // It starts again while its last retry waits: four attempts more, the last one ending the line.
    lan_dev_base_node_change_cb(id, 3);
    lan_dev_base_node_change_cb(id, 0);
    EXPECT_EQ(0u, kinds_of(id).rfind("02-02-02-0", 0)) << "at once: " << kinds_of(id);
    ASSERT_TRUE(passes_until(id, at("02-02-02-02-02-02-02-", LAN_KEY_EXCH_PEER_GIVEN_UP))) << kinds_of(id);
    EXPECT_EQ("hrhrhr" "hrhrhrhr", holds_of(id));
    // Its keep-alive starts the line over once; given up again, the next one starts nothing.
    lan_dev_base_topo_search_recv(ip, ka.c_str());
    ASSERT_TRUE(passes_until(id, at("02-02-02-02-02-02-02-02-02-02-02-", LAN_KEY_EXCH_PEER_GIVEN_UP)))
        << kinds_of(id);
    lan_dev_base_topo_search_recv(ip, ka.c_str());
    pal_system_sleep(200);
    EXPECT_EQ(LAN_KEY_EXCH_PEER_GIVEN_UP, lan_key_exch_nodeA_peer_state(id));
    EXPECT_EQ(0, lan_msg_peer_node_is_held(id));

    // It starts again, now answering: keyed at once, its messages let go.
    Proc r;
    ASSERT_TRUE(r.start(peer() + " respond " + kKey + " --host 10.77.0.16"));
    ASSERT_EQ(0u, r.line().rfind("LISTENING", 0));
    const size_t before = peer_results(id).size();
    lan_dev_base_node_change_cb(id, 3);
    ASSERT_TRUE(fx::wait_for([&] { return lan_key_exch_nodeA_peer_is_done(id) == 0; }, 5000));
    std::vector<PeerResult> v = peer_results(id);
    ASSERT_EQ(before + 2, v.size());
    EXPECT_EQ(0, v.back().err);
    EXPECT_EQ('r', holds_of(id).back());
    EXPECT_EQ(0, lan_msg_peer_node_is_held(id));
    cJSON *j = cJSON_Parse(r.line().c_str());
    ASSERT_NE(nullptr, j);
    EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "key")), v.back().key);
    cJSON_Delete(j);

    // An exchange under way with the member's previous run is closed unreported; the fresh one
    // connects at once and times out on its own.
    const char *stuck = "gwstuck";
    Proc s;
    ASSERT_TRUE(s.start(peer() + " silent --host 10.77.0.17"));
    ASSERT_EQ(0u, s.line().rfind("LISTENING", 0));
    node_at(stuck, "10.77.0.17");
    lan_dev_base_node_change_cb(stuck, 0);
    ASSERT_EQ(0, lan_key_exch_add_peer_node(stuck, (const uint8_t *)kKey, on_glue_result));
    EXPECT_EQ("ACCEPTED\n", s.line());
    ASSERT_TRUE(fx::wait_for([&] { return lan_key_exch_nodeA_peer_state(stuck) == LAN_KEY_EXCH_PEER_EXCHANGING; }, 5000));
    lan_dev_base_node_change_cb(stuck, 3);
    EXPECT_EQ("ACCEPTED\n", s.line());
    ASSERT_TRUE(fx::wait_for([&] { return lan_key_exch_nodeA_peer_state(stuck) == LAN_KEY_EXCH_PEER_EXCHANGING; }, 5000));
    EXPECT_EQ("00", kinds_of(stuck));
    advance_s(31);
    ASSERT_TRUE(fx::wait_for([&] { return kinds_of(stuck) == "002-"; }, 8000)) << kinds_of(stuck);
    EXPECT_EQ(LAN_KEY_EXCH_ERR_TIMEOUT, peer_results(stuck).back().err);
    EXPECT_EQ("hhr", holds_of(stuck));

    EXPECT_EQ(0, lan_key_exch_nodeA_del_peer_node(id));
    EXPECT_EQ(0, lan_key_exch_nodeA_del_peer_node(stuck));
    lan_msg_reli_trans_deinit();
    lan_cluster_base_reset();
}

class KeyExchangeNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!fx::in_netns())
            return;
        pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 2048, nullptr);
        uni_time_init();
        ASSERT_EQ(0, lan_net_svr_init());
        ASSERT_EQ(0, lan_key_exch_nodeB_init(on_result, (const uint8_t *)kKey));
        ASSERT_TRUE(lan_key_exch_nodeB_listening());
    }
    void SetUp() override
    {
        FX_REQUIRE_NETNS();
        std::lock_guard<std::mutex> g(g_mu);
        g_results.clear();
    }
};

TEST_F(KeyExchangeNetns, PeerInitiatesAndBothHoldTheSameKey)
{
    master_at(kIp); // the peer connects from this namespace's own address
    cJSON *j = run_json(peer() + " initiate " + kIp + " " + kKey);
    ASSERT_NE(nullptr, j);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(j, "ok")));
    EXPECT_EQ(62, num(j, "sent3"));
    EXPECT_EQ(94, cJSON_GetArrayItem(cJSON_GetObjectItem(j, "sizes"), 0)->valueint);
    EXPECT_EQ(82, num(j, "len4"));
    EXPECT_EQ(78, num(j, "sent5"));
    std::string key = cJSON_GetStringValue(cJSON_GetObjectItem(j, "key"));
    ASSERT_TRUE(fx::wait_for([] { return !results().empty() && results().back().kind == 2; }, 5000));
    std::vector<Result> r = results();
    EXPECT_EQ(LAN_KEY_EXCH_KIND_DOING, r.front().kind);
    EXPECT_EQ(0, r.back().err);
    EXPECT_EQ(key, r.back().key);
    EXPECT_EQ(ntohl(inet_addr(kIp)), r.back().ip);
    cJSON_Delete(j);
}

TEST_F(KeyExchangeNetns, AWrongProofAndASplitFrameFail)
{
    master_at(kIp);
    cJSON *j = run_json(peer() + " initiate " + kIp + " " + kKey + " --wrong-proof");
    ASSERT_NE(nullptr, j);
    EXPECT_EQ(47, num(j, "after5"));
    EXPECT_EQ(35, num(j, "after5_len_field"));
    ASSERT_TRUE(fx::wait_for([] { return !results().empty() && results().back().kind == 2; }, 5000));
    EXPECT_EQ(-1, results().back().err);
    EXPECT_EQ(hex((const uint8_t *)kKey, 16), results().back().key); // the local key stays in use
    cJSON_Delete(j);

    {
        std::lock_guard<std::mutex> g(g_mu);
        g_results.clear();
    }
    j = run_json(peer() + " initiate " + kIp + " " + kKey + " --split");
    ASSERT_TRUE(fx::wait_for([] { return !results().empty() && results().back().kind == 2; }, 5000));
    EXPECT_EQ(LAN_KEY_EXCH_ERR_FRAME, results().back().err);
    cJSON_Delete(j);
}

// An exchange from a peer that is not this gateway's master (no master yet, as after a start, or
// another one) is refused before it starts: randA gets no answer, the initiator counts it failed,
// nothing changes here. Once the peer is the master its exchange is taken.
TEST_F(KeyExchangeNetns, AnExchangeFromAnotherPeerThanTheMasterIsRefused)
{
    lan_cluster_base_reset();
    for (const char *master : {"", "10.77.0.50"}) {
        SCOPED_TRACE(master[0] ? master : "no master");
        if (master[0])
            master_at(master);
        cJSON *j = run_json(peer() + " initiate " + kIp + " " + kKey);
        ASSERT_NE(nullptr, j);
        EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(j, "ok")));
        EXPECT_EQ(0, cJSON_GetArrayItem(cJSON_GetObjectItem(j, "sizes"), 0)->valueint); // closed unanswered
        cJSON_Delete(j);
    }
    pal_system_sleep(200);
    EXPECT_TRUE(results().empty());

    master_at(kIp);
    cJSON *j = run_json(peer() + " initiate " + kIp + " " + kKey);
    ASSERT_NE(nullptr, j);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(j, "ok")));
    ASSERT_TRUE(fx::wait_for([] { return !results().empty() && results().back().kind == 2; }, 5000));
    EXPECT_EQ(0, results().back().err);
    EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "key")), results().back().key);
    cJSON_Delete(j);
    lan_cluster_base_reset();
}

// The initiating role's session against the peer's responder.
TEST_F(KeyExchangeNetns, SessionInitiatesAgainstThePeer)
{
    for (bool wrong : {false, true}) {
        SCOPED_TRACE(wrong ? "wrong proof" : "good");
        std::string cmd = peer() + " respond " + kKey + " --port 6690" + (wrong ? " --wrong-proof" : "");
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        char line[1024] = "";
        ASSERT_NE(nullptr, fgets(line, sizeof line, p));
        ASSERT_EQ(0, strncmp(line, "LISTENING", 9));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(6690);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(0, connect(fd, (sockaddr *)&a, sizeof a));
        lan_key_exch_session *s = nullptr;
        ASSERT_EQ(0, lan_key_exch_session_alloc(LAN_KEY_EXCH_ROLE_A, fd, (const uint8_t *)kKey, &s));
        ASSERT_EQ(0, lan_key_exch_send_randA_msg(s));
        ASSERT_EQ(0, lan_key_exch_on_data_recv(s)); // type 4 in, type 5 out
        int last = lan_key_exch_on_data_recv(s);    // the close, or the one-byte frame
        ASSERT_NE(nullptr, fgets(line, sizeof line, p));
        pclose(p);
        cJSON *j = cJSON_Parse(line);
        ASSERT_NE(nullptr, j) << line;
        EXPECT_EQ(62, cJSON_GetArrayItem(cJSON_GetObjectItem(j, "sizes"), 0)->valueint);
        EXPECT_EQ(78, cJSON_GetArrayItem(cJSON_GetObjectItem(j, "sizes"), 1)->valueint);
        EXPECT_EQ(50, num(j, "len3"));
        EXPECT_EQ(66, num(j, "len5"));
        EXPECT_EQ(94, num(j, "sent4"));
        uint8_t key[16];
        if (!wrong) {
            EXPECT_EQ(0, last);
            ASSERT_EQ(0, lan_key_exch_get_session_key(s, key));
            EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "key")), hex(key, 16));
        } else {
            EXPECT_EQ(LAN_KEY_EXCH_ERR_FRAME, last);
            EXPECT_EQ(-1, lan_key_exch_get_session_key(s, key));
        }
        cJSON_Delete(j);
        lan_key_exch_session_free(s);
        close(fd);
    }
}

} // namespace
