// Three gateways of one home, a < b < c with equal capability and no cloud, each a process in a
// network namespace of its own, joined by veth pairs to a bridge in a hub namespace
// (tools/lan_peer/cluster_netns.py). The election runs in real time: c becomes master, a and b
// follow it; c's confirmations and a's keep-alives are read on the wire by the harness's sniffer;
// when c dies b takes over, and when c comes back it takes the role back. With keys set, b's call to
// its master is answered.
#include "cluster_gateways_util.h"
#include "gateway_identity_fixture.h"
#include "json_rpc.h"
#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "lan_link_fixture.h"
#include "lan_cluster_base.h"
#include "lan_cluster_ka.h"
#include "lan_cluster_master_core.h"
#include "lan_dev_base_topo.h"
#include "lan_dev_module_base.h"
#include "lan_net_svr.h"
#include "lan_rpc.h"
#include "nw_status_fixture.h"

#include "base_event.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "test_fixtures.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint8_t kKey[16] = {'c', 'l', 'u', 's', 't', 'e', 'r', '-', 't', 'e', 's', 't', '-', 'k', 'e', 'y'};

// ---- The gateway process ----


using cgw::say;

void on_role(uint8_t role, const lan_cluster_node *n)
{
    say("role " + std::to_string(role) + " " + (n->id[0] ? n->id : "-"));
}

void ping(jrpc_msg *, void *, jrpc_msg *answer)
{
    jrpc_create_response(answer, 0);
    jrpc_write_string(answer, 1, "from", lan_dev_base_get_enable() ? fx::lan_link_ip().c_str() : "");
}

void pinged(jrpc_msg *answer, void *)
{
    const char *from = nullptr;
    if (answer && jrpc_read_string(answer, 1, "from", &from) == 0)
        say(std::string("ping answered by ") + from);
}

void key_walk(const rpc_node_info *info, int, void *)
{
    lan_rpc_node_key_set(info->id, kKey); // admitted, as a key exchange would leave it
}

[[noreturn]] void gateway(const char *id, const char *ip)
{
    cgw::gateway_base(id, ip, LOG_LEVEL_NOTICE, nullptr, cgw::open_store);
    lan_cluster_base_lan_cap_set(5035);
    lan_cluster_base_reg_state_cb(on_role);
    lan_cluster_node own;
    memset(&own, 0, sizeof(own));
    snprintf(own.id, sizeof(own.id), "%s", id);
    own.cap = 5035;
    if (lan_net_svr_init() != 0 || lan_dev_module_base_init() != 0 || lan_cluster_ka_init() != 0 ||
        lan_cluster_ka_master_init() != 0)
        _exit(3);
    lan_cluster_ka_set_node(&own);
    if (lan_cluster_init(&own) != 0 || lan_dev_base_topo_module_init() != 0)
        _exit(4);
    lan_rpc_session_key_set(kKey);
    kora_rpc_method_register("ping", ping, nullptr);
    say("up");
    for (;;) {
        pal_system_sleep(1000);
        lan_rpc_node_foreach(key_walk, nullptr);
        uint8_t role = 0;
        lan_cluster_base_master_get(&role, nullptr);
        if (role == LAN_CLUSTER_ROLE_NORMAL) {
            jrpc_msg req = {};
            jrpc_create_request(&req, "ping", 1);
            lan_rpc_call_async("master", &req, pinged, nullptr, 3);
            jrpc_free(&req);
        }
    }
}

// The gateway process is this binary run with LAN_CLUSTER_GW set and only this case selected:
// the modules start once every static object of the program exists.
TEST(LanClusterGateway, Role)
{
    const char *v = getenv("LAN_CLUSTER_GW");
    if (!v)
        GTEST_SKIP() << "runs as one of the test's gateway processes";
    std::string s(v);
    size_t c = s.find(',');
    gateway(s.substr(0, c).c_str(), s.substr(c + 1).c_str());
}

// ---- The test's side ----

using cgw::wait_for;

TEST(LanCluster, ThreeGatewaysElectFailOverAndTakeBack)
{
    FX_REQUIRE_NETNS();
    cgw::Hub hub;
    ASSERT_FALSE(hub.pid.empty());
    cgw::Gateway a, b, c;
    a.id = "a", a.ip = "10.78.0.10";
    b.id = "b", b.ip = "10.78.0.11";
    c.id = "c", c.ip = "10.78.0.12";
    for (cgw::Gateway *g : {&a, &b, &c})
        g->start(hub.pid, "LAN_CLUSTER_GW", "LanClusterGateway.Role");

    // c is master, a and b normal under it.
    EXPECT_TRUE(wait_for([&] { return c.last("role ") == "role 1 c" && a.last("role ") == "role 2 c" && b.last("role ") == "role 2 c"; }, 90))
        << a.last("role ") << " | " << b.last("role ") << " | " << c.last("role ");

    // On the wire at c's port of the bridge: c's confirmations every 5 s, a's keep-alives to c
    // following c's sequence. a sends one keep-alive a tick at a random second of it, so two of
    // them can be nine seconds apart, and the first one seen may precede the first confirmation
    // seen: the sniffer reads until two confirmations and a keep-alive following one have passed.
    // The text with its ka_seq read out, and the exact text expected with that number.
    auto ka_of = [](const std::string &t) {
        size_t k = t.find("\"ka_seq\":");
        return k == std::string::npos ? -1L : strtol(t.c_str() + k + 9, nullptr, 10);
    };
    auto cfm_text = [](long k) {
        return "{\"id\":\"c\",\"cap\":5035,\"seq\":0,\"ka_seq\":" + std::to_string(k) + ",\"lan_ablilty\":3}";
    };
    auto ka_text = [](long k) {
        return "{\"gwId\":\"a\", \"active\":2, \"lan_cap\":5035, \"lan_seq\":0, \"ka_seq\":" + std::to_string(k) +
               ",\"version\":\"3.5\", \"lan_ablilty\":3}";
    };
    // The sniffer's "text" member, unquoted.
    auto text_of = [](const std::string &line) {
        std::string text = line.substr(line.find("\"text\": \"") + 9);
        text = text.substr(0, text.rfind('"'));
        std::string unq;
        for (size_t i = 0; i < text.size(); i++)
            if (!(text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"'))
                unq += text[i];
        return unq;
    };
    std::vector<long> cfm_seq;
    long last_cfm = -1;
    int kas = 0, kas_following = 0;
    std::string sniffed = cgw::sniff_until(hub.pid, "hc", 60, [&](const std::string &line) {
        if (line.find("\"port\": 6681") != std::string::npos && line.find("\"src\": \"10.78.0.12\"") != std::string::npos) {
            std::string unq = text_of(line);
            EXPECT_EQ(cfm_text(ka_of(unq)), unq);
            cfm_seq.push_back(ka_of(unq));
            last_cfm = cfm_seq.back();
        } else if (line.find("\"port\": 6667") != std::string::npos && line.find("\"src\": \"10.78.0.10\"") != std::string::npos &&
                   line.find("\"dst\": \"10.78.0.12\"") != std::string::npos) {
            std::string unq = text_of(line);
            EXPECT_EQ(ka_text(ka_of(unq)), unq);
            kas++;
            long k = ka_of(unq);
            kas_following += last_cfm >= 0 && k <= last_cfm && k + 2 >= last_cfm;
        }
        return cfm_seq.size() >= 2 && kas_following >= 1;
    });
    EXPECT_GE(cfm_seq.size(), 2u) << sniffed;
    for (size_t i = 1; i < cfm_seq.size(); i++)
        EXPECT_EQ(cfm_seq[i - 1] + 1, cfm_seq[i]) << "one confirmation every tick";
    EXPECT_GE(kas, 1) << sniffed;
    EXPECT_GE(kas_following, 1) << sniffed;

    // With keys set, the normal gateways' calls reach their master.
    EXPECT_TRUE(wait_for([&] { return b.saw("ping answered by 10.78.0.12"); }, 20));

    // c dies: b takes over and a follows it.
    c.kill_hard();
    EXPECT_TRUE(wait_for([&] { return b.last("role ") == "role 1 b" && a.last("role ") == "role 2 b"; }, 90))
        << a.last("role ") << " | " << b.last("role ");

    // c comes back and takes the role back; b is normal after six of its confirmations.
    cgw::Gateway c2;
    c2.id = "c", c2.ip = "10.78.0.12";
    c2.start(hub.pid, "LAN_CLUSTER_GW", "LanClusterGateway.Role");
    b.forget();
    EXPECT_TRUE(wait_for([&] { return c2.last("role ") == "role 1 c" && b.last("role ") == "role 2 c" && a.last("role ") == "role 2 c"; }, 90))
        << a.last("role ") << " | " << b.last("role ") << " | " << c2.last("role ");
    EXPECT_TRUE(wait_for([&] { return b.saw("ping answered by 10.78.0.12"); }, 20));
}

// Whether the process still runs (neither gone nor only waiting to be reaped).
bool alive(pid_t pid)
{
    std::string stat;
    if (!fx::read_file("/proc/" + std::to_string(pid) + "/stat", &stat))
        return false;
    size_t e = stat.rfind(") ");
    return e != std::string::npos && e + 2 < stat.size() && stat[e + 2] != 'Z';
}

// The hub's process ends with the test that made it, even a killed one: here a child of this test
// that makes a hub, tells its pid and is killed.
TEST(LanCluster, TheHubEndsWithAKilledTest)
{
    FX_REQUIRE_NETNS();
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t t = fork();
    ASSERT_GE(t, 0);
    if (t == 0) {
        close(p[0]);
        cgw::Hub hub;
        std::string l = hub.pid + "\n";
        if (write(p[1], l.data(), l.size()) != (ssize_t)l.size())
            _exit(1);
        pause();
        _exit(0);
    }
    close(p[1]);
    std::string line;
    char buf[32];
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = read(p[0], buf, sizeof(buf))) > 0)
        line.append(buf, (size_t)n);
    close(p[0]);
    const pid_t hub = (pid_t)atol(line.c_str());
    ASSERT_GT(hub, 0) << line;
    EXPECT_TRUE(alive(hub));
    kill(t, SIGKILL);
    waitpid(t, nullptr, 0);
    EXPECT_TRUE(wait_for([&] { return !alive(hub); }, 5));
    if (alive(hub))
        kill(hub, SIGKILL);
}

} // namespace
