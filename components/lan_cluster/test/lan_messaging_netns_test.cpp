// Cluster messaging between three gateways of one home, a < b < c with equal capability, each a
// process running the LAN device base's start in a network namespace of its own on the harness's
// bridge (tools/lan_peer/cluster_netns.py). The local cloud on the bridge admits them: the master's
// node report, the keys it answers and the key exchanges give every key. One cluster start serves
// every case: c becomes master; a publishes on "LAN_SECURITY" and b hears it
// while a does not (omit own); the master's center holds both subscribers; the push text is read
// byte for byte on b; b's datagram replayed from b's address is answered {"param":0} and reaches
// no handler; with the master stopped for 5 s, b's queued publications are
// tried again and arrive in order once it runs again.
// A second home of two, a < b, where another process holds a's key-exchange port: b's text for a,
// sent before a has joined it, reaches a under a's local key, and a's text reaches b.
#include "cluster_cloud_util.h"
#include "cluster_gateways_util.h"

#include "gateway_identity_fixture.h"
#include "gw_base.h"
#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_ws_db_kv.h"
#include "lan_cluster_base.h"
#include "lan_cluster_node.h"
#include "lan_dev_base.h"
#include "lan_dev_module_base.h"
#include "lan_key_exch.h"
#include "lan_link_fixture.h"
#include "lan_pub_sub_mq.h"
#include "lan_pub_sub_mq_center.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "nw_status_fixture.h"

#include "base_event.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

using cgw::say;

const char *const kEnv = "LAN_MESSAGING_GW";
const char *const kFilter = "LanMessagingGateway.Role";
const char *const kTopic = "LAN_SECURITY";

// ---- The gateway process ----

// The simple MQ's receive lines (service, text and sequence) go to the test.
void log_out(const char *text)
{
    if (strstr(text, "recv rpc name=") || strstr(text, "already handled") || strstr(text, "KORA E") ||
        strstr(text, "KORA W")) {
        std::string t(text);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
            t.pop_back();
        say("log " + t);
    }
}

int sec_recv(void *data, void *)
{
    say(std::string("recv ") + (const char *)data);
    return 0;
}
int sec_serialize(void *data, char **out)
{
    size_t n = strlen((const char *)data) + 1;
    *out = (char *)pal_malloc(n);
    memcpy(*out, data, n);
    return 0;
}
int sec_unserialize(const char *text, void **data)
{
    return sec_serialize((void *)text, (char **)data);
}

// The master's key for a node, written to a file of the test's (never to a line of the log), so
// that the test's peer can open a captured frame of that node.
void write_node_key(const std::string &id, const std::string &path)
{
    rpc_node_info info;
    memset(&info, 0, sizeof(info));
    if (lan_rpc_node_info_get(id.c_str(), &info) != 1)
        return;
    std::string h;
    char b[3];
    for (uint8_t k : info.key) {
        snprintf(b, sizeof(b), "%02x", k);
        h += b;
    }
    memset(&info, 0, sizeof(info));
    fx::write_file(path, h);
    say("key written");
}

[[noreturn]] void gateway(const char *name, const char *ip)
{
    const std::string id = ccu::member_base(name, ip, LOG_LEVEL_INFO, log_out);
    if (lan_dev_base_module_init(id.c_str()) != 0)
        _exit(4);
    lan_pub_sub_svc_desc d;
    memset(&d, 0, sizeof(d));
    snprintf(d.name, sizeof(d.name), "%s", kTopic);
    d.recv = sec_recv;
    d.omit_own = 1;
    d.serialize = sec_serialize;
    d.unserialize = sec_unserialize;
    void *h = nullptr;
    if (lan_pub_sub_mq_svc_add(&d, &h) != 0)
        _exit(5);
    say("up");
    std::string last_subers;
    bool kx_said = false;
    for (;;) {
        pal_system_sleep(200);
        uint8_t role = 0;
        lan_cluster_node master;
        lan_cluster_base_master_get(&role, &master);
        if (role == LAN_CLUSTER_ROLE_MASTER) {
            char subers[128] = "";
            lan_pub_sub_mq_center_subers(kTopic, subers, sizeof(subers));
            if (last_subers != subers)
                say(std::string("subers ") + subers);
            last_subers = subers;
        } else if (role == LAN_CLUSTER_ROLE_NORMAL && lan_dev_base_kx_ok() && !kx_said) {
            say("kx ok");
            kx_said = true;
        }
        for (std::string c = cgw::next_command(); !c.empty(); c = cgw::next_command()) {
            if (c.rfind("pub ", 0) == 0) {
                std::string text = c.substr(4);
                say("published " + std::to_string(lan_pub_sub_mq_svc_publish(h, (void *)text.c_str())));
            } else if (c.rfind("key ", 0) == 0) {
                size_t sp = c.find(' ', 4);
                write_node_key(c.substr(4, sp - 4), c.substr(sp + 1));
            }
        }
    }
}

} // namespace

// The gateway process: this binary with the variable set and only this case selected.
TEST(LanMessagingGateway, Role)
{
    CGW_GATEWAY_CASE(kEnv, gateway);
}

namespace {

// ---- The test's side ----

// The text between "param=[" and "] seq[" of a receive line.
std::string param_of(const std::string &line)
{
    size_t s = line.find("param=[");
    size_t e = line.rfind("] seq[");
    return s == std::string::npos || e == std::string::npos ? "" : line.substr(s + 7, e - s - 7);
}

TEST(LanMessaging, PublishPushReplayAndRetriesAcrossAStoppedMaster)
{
    FX_REQUIRE_NETNS();
    ccu::Cluster cl;
    ASSERT_NO_FATAL_FAILURE(cl.start("10.78.1", {"a", "b", "c"}, {{"H", {"a", "b", "c"}}}, kEnv, kFilter));
    const std::string A = cl.home.id("a"), B = cl.home.id("b"), C = cl.home.id("c");
    cgw::Gateway &a = cl.gw("a"), &b = cl.gw("b"), &c = cl.gw("c");

    ASSERT_TRUE(cgw::wait_for([&] { return c.last("role ") == "role 1 " + C && a.last("role ") == "role 2 " + C &&
                                           b.last("role ") == "role 2 " + C; }, 90))
        << a.last("role ") << " | " << b.last("role ") << " | " << c.last("role ");
    // The cloud admits both members and the master exchanges keys with each.
    ASSERT_TRUE(cgw::wait_for([&] { return a.saw("kx ok") && b.saw("kx ok"); }, 90));
    // The members' subscriptions reach the center.
    EXPECT_TRUE(cgw::wait_for([&] {
        std::string s = c.last("subers ");
        return s == "subers " + B + "," + A + ",local" || s == "subers " + A + "," + B + ",local";
    }, 60)) << c.last("subers ");

    // a publishes: b hears it, a does not; the push reaches b byte for byte.
    const std::string alarm = "{\"type\":1, \"alarm\":1, \"delay\":0}";
    a.send("pub " + alarm);
    ASSERT_TRUE(cgw::wait_for([&] { return b.saw("recv {\"type\":1,\"alarm\":1,\"delay\":0}"); }, 10));
    EXPECT_TRUE(c.saw("recv {\"type\":1,\"alarm\":1,\"delay\":0}"));
    std::vector<std::string> pushes = b.all("log ");
    std::string push;
    for (auto &l : pushes)
        if (l.find("name=[LAN_PUSH]") != std::string::npos)
            push = param_of(l);
    EXPECT_EQ("{\"topic\":\"LAN_SECURITY\",\"content\":{\"type\":1,\"alarm\":1,\"delay\":0},\"src_id\":\"" + A + "\"}", push);
    pal_system_sleep(1500);
    EXPECT_TRUE(a.all("recv ").empty()) << "a omits its own publication";

    // b publishes; its datagram, captured at c's port of the bridge and replayed from b's
    // address, is answered {"param":0} and reaches no handler.
    c.forget();
    a.forget();
    std::string captured;
    std::thread cap([&] { captured = cgw::sh_out(cgw::harness() + " capture " + cl.hub.pid + " hc 6608 6"); });
    pal_system_sleep(1000); // the capture is reading
    b.send("pub {\"n\":0}");
    EXPECT_TRUE(cgw::wait_for([&] { return a.saw("recv {\"n\":0}"); }, 10));
    cap.join();
    std::string frame_hex;
    for (size_t pos = 0; pos < captured.size() && frame_hex.empty();) {
        size_t e = captured.find('\n', pos);
        std::string line = captured.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? captured.size() : e + 1;
        size_t h = line.find("\"hex\": \"");
        h = h == std::string::npos ? h : h + 8; // the first hex digit
        // A request (type byte 0 at offset 9) from b.
        if (line.find("\"src\": \"10.78.1.11\"") != std::string::npos && h != std::string::npos &&
            line.compare(h + 18, 2, "00") == 0)
            frame_hex = line.substr(h, line.find('"', h) - h);
    }
    ASSERT_FALSE(frame_hex.empty()) << captured;
    fx::TempDir keys;
    c.send("key " + B + " " + keys / "b.key");
    ASSERT_TRUE(cgw::wait_for([&] { return c.saw("key written"); }, 5));
    std::string b_key;
    ASSERT_TRUE(fx::read_file(keys / "b.key", &b_key));
    std::string cmd = "nsenter -t " + std::to_string(b.pid) + " -n " + fx::python() + " " + fx::source_dir() +
                      "/tools/lan_peer/rpc_peer.py replay --bind 10.78.1.11:0 --to 10.78.1.12:6608 --key " +
                      b_key + " --hex " + frame_hex + " --timeout 3 2>&1";
    std::string answer = cgw::sh_out(cmd);
    EXPECT_NE(std::string::npos, answer.find("\"method\": \"LAN_PUBLISH\"")) << answer;
    EXPECT_NE(std::string::npos, answer.find("\"result\": {\"param\": 0}")) << answer;
    EXPECT_TRUE(c.saw("msg from normal node already handled"));
    pal_system_sleep(1500);
    EXPECT_EQ(1u, a.all("recv ").size());

    // The master stops for 5 s: b's publications wait, are tried again and arrive in order.
    a.forget();
    kill(c.pid, SIGSTOP);
    for (int i = 1; i <= 3; i++)
        b.send("pub {\"n\":" + std::to_string(i) + "}");
    pal_system_sleep(5000);
    kill(c.pid, SIGCONT);
    ASSERT_TRUE(cgw::wait_for([&] { return a.all("recv ").size() >= 3; }, 20)) << a.all("recv ").size();
    std::vector<std::string> got = a.all("recv ");
    EXPECT_EQ((std::vector<std::string>{"recv {\"n\":1}", "recv {\"n\":2}", "recv {\"n\":3}"}), got);
}

} // namespace

// ---- A member whose key-exchange port another process holds ----

namespace {

const char *const kKxEnv = "LAN_MESSAGING_KX_GW";
const char *const kKxFilter = "LanMessagingGateway.PortTaken";

void kx_log(const char *text)
{
    static const char *const keep[] = {"key exch error", "exch finish", "__setup_tcp_serv_socket",
                                       "no key exchange responder", "waits until it is a peer", "keyed:",
                                       "recv rpc name=[T_"};
    for (const char *k : keep)
        if (strstr(text, k)) {
            std::string t(text);
            while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
                t.pop_back();
            say("log " + t);
            return;
        }
}

int got(const char *peer, const char *text, void *user)
{
    say(std::string("got ") + (const char *)user + " " + peer + " " + text);
    return 0;
}

char *heap_text(const std::string &s)
{
    char *p = (char *)pal_malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Each gateway has the services "T_DOWN" (master to node) and "T_UP" (node to master); the test's
// "down ID TEXT" and "up TEXT" send on them. Gateway a starts with its port 6682 held by another
// process.
[[noreturn]] void port_taken_gateway(const char *name, const char *ip)
{
    const std::string id = ccu::member_base(name, ip, LOG_LEVEL_INFO, kx_log);
    cgw::PortHolder holder;
    if (!strcmp(name, "a") && !holder.start(LAN_KEY_EXCH_PORT))
        _exit(6);
    if (lan_dev_base_module_init(id.c_str()) != 0)
        _exit(4);
    void *h[2] = {nullptr, nullptr};
    const char *names[2] = {"T_DOWN", "T_UP"};
    const uint8_t dirs[2] = {LAN_MQ_MASTER_TO_NODE, LAN_MQ_NODE_TO_MASTER};
    for (int i = 0; i < 2; i++) {
        lan_mq_send_service s;
        memset(&s, 0, sizeof(s));
        snprintf(s.name, sizeof(s.name), "%s", names[i]);
        s.direction = dirs[i];
        lan_mq_recv_service r;
        memset(&r, 0, sizeof(r));
        snprintf(r.name, sizeof(r.name), "%s", names[i]);
        r.mode = dirs[i];
        r.handler = got;
        r.user = (void *)names[i];
        if (lan_simple_mq_add_send_service(&s, &h[i]) != 0 || lan_simple_mq_add_recv_service(&r) != 0)
            _exit(5);
    }
    say("up");
    for (;;) {
        pal_system_sleep(100);
        for (std::string c = cgw::next_command(); !c.empty(); c = cgw::next_command()) {
            bool down = c.rfind("down ", 0) == 0;
            if (!down && c.rfind("up ", 0) != 0)
                continue;
            std::string rest = c.substr(down ? 5 : 3), to;
            if (down) {
                to = rest.substr(0, rest.find(' '));
                rest = rest.substr(to.size() + 1);
            }
            char *t = heap_text(rest);
            int rc = lan_simple_mq_send(h[down ? 0 : 1], to.c_str(), t, nullptr);
            if (rc != 0)
                pal_free(t);
            say(std::string(down ? "down" : "up") + " sent " + std::to_string(rc));
        }
    }
}

} // namespace

TEST(LanMessagingGateway, PortTaken)
{
    CGW_GATEWAY_CASE(kKxEnv, port_taken_gateway);
}

namespace {

// The member's responder cannot listen, so every exchange the master runs with it fails and both
// ends use the member's local key: the master's text, sent as soon as it is master (before the
// member has joined it), waits for the member, is held while the exchange line runs and goes once
// it has ended, well within 90 s; the member's own text reaches the master. The master's line is
// bounded: at most two lines of four attempts (the first, and the one the member's keep-alive
// starts over), each logged once, however many texts wait.
TEST(LanMessaging, AMemberWhoseKeyExchangePortIsTakenGetsTheMastersTextUnderItsLocalKey)
{
    FX_REQUIRE_NETNS();
    ccu::Cluster cl;
    ASSERT_NO_FATAL_FAILURE(cl.start("10.78.6", {"a", "b"}, {{"H", {"a", "b"}}}, kKxEnv, kKxFilter));
    const std::string A = cl.home.id("a"), B = cl.home.id("b");
    cgw::Gateway &a = cl.gw("a"), &b = cl.gw("b");
    ASSERT_TRUE(cgw::wait_for([&] { return b.last("role ") == "role 1 " + B; }, 90)) << b.last("role ");
    EXPECT_TRUE(a.saw("no key exchange responder"));
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 1; i <= 3; i++)
        b.send("down " + A + " hello" + std::to_string(i));
    ASSERT_TRUE(cgw::wait_for([&] { return b.all("down sent 0").size() == 3; }, 10)) << b.last("down sent");
    ASSERT_TRUE(cgw::wait_for([&] { return a.saw("got T_DOWN " + B + " hello3"); }, 90));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_LT(took, 90.0);
    fprintf(stderr, "the master's texts reached the member %.1f s after they were sent\n", took);
    EXPECT_EQ((std::vector<std::string>{"got T_DOWN " + B + " hello1", "got T_DOWN " + B + " hello2",
                                        "got T_DOWN " + B + " hello3"}),
              a.all("got T_DOWN"));
    EXPECT_TRUE(b.saw("exch finish ret:-14")) << "refused: the member's port is not listening";

    a.send("up report1");
    ASSERT_TRUE(cgw::wait_for([&] { return b.saw("got T_UP " + A + " report1"); }, 20));
    // The line ends (given up after its fourth attempt); the member's keep-alives go on.
    ASSERT_TRUE(cgw::wait_for([&] { return b.saw("exch finish ret:-14 old_st:1 new_st:6"); }, 90));
    pal_system_sleep(15000);
    size_t errors = 0;
    for (const std::string &l : b.all("log "))
        errors += l.find("key exch error") != std::string::npos;
    EXPECT_GE(errors, 4u);
    EXPECT_LE(errors, 8u);
    EXPECT_EQ(1u, a.all("got T_DOWN " + B + " hello1").size()) << "once";
}

} // namespace
