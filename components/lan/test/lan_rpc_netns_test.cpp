// The LAN RPC service on UDP 6608 in a network namespace of the test's own: the node table's upkeep
// on a driven clock, the body cipher, and the trust rule against the Python RPC peer
// (tools/lan_peer/rpc_peer.py, a second implementation of the frame and the JSON-RPC dialect).
#include "lan_rpc.h"

#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "lan_link_fixture.h"
#include "pal_log.h"
#include "pal_system.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

const uint8_t kNodeKey[16] = {0x6e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kSessionKey[16] = {0x73, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
const uint8_t kZero[16] = {0};

std::atomic<uint64_t> g_now{5000000};
uint64_t fake_clock() { return g_now.load(); }

std::string hex(const uint8_t *k)
{
    char b[33];
    for (int i = 0; i < 16; i++)
        snprintf(b + 2 * i, 3, "%02x", k[i]);
    return b;
}

// The gateway's LAN link: an address on lo.

// The master this gateway sees.
std::mutex g_mu;
lan_rpc_master_info g_master;
int master_query(lan_rpc_master_info *mi)
{
    std::lock_guard<std::mutex> l(g_mu);
    *mi = g_master;
    return 0;
}
void set_master(uint8_t is_master, uint32_t addr, const char *id)
{
    std::lock_guard<std::mutex> l(g_mu);
    memset(&g_master, 0, sizeof(g_master));
    g_master.is_master = is_master;
    g_master.master_known = 1;
    g_master.address = addr;
    snprintf(g_master.id, sizeof(g_master.id), "%s", id);
}

std::vector<std::string> g_events;
void node_event(int ev, const rpc_node_info *info)
{
    g_events.push_back(std::to_string(ev) + ":" + info->id + ":" + std::to_string(info->lan_seq));
}

rpc_node_info node(const char *id, uint32_t addr, uint32_t seq, const uint8_t *key = kZero)
{
    rpc_node_info n;
    memset(&n, 0, sizeof(n));
    snprintf(n.id, sizeof(n.id), "%s", id);
    n.address = addr;
    n.lan_seq = seq;
    n.lan_cap = 5035;
    memcpy(n.key, key, 16);
    return n;
}

// One line of the peer's output.
std::string peer(const std::string &args)
{
    const char *py = getenv("PANEL_PYTHON");
    const char *src = getenv("PANEL_SOURCE_DIR");
    std::string cmd = std::string(py && *py ? py : "python3") + " " + (src ? src : ".") +
                      "/tools/lan_peer/rpc_peer.py " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[1024];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    if (p)
        pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string call(const char *from, const uint8_t *key, const std::string &method, const std::string &params = "",
                 const char *to = "127.0.0.1:6608")
{
    std::string a = std::string("call --bind ") + from + " --to " + to + " --key " + hex(key) +
                    " --method " + method + " --timeout 1";
    if (!params.empty())
        a += " --params '" + params + "'";
    return peer(a);
}

void echo(jrpc_msg *req, void *, jrpc_msg *answer)
{
    int v = 0;
    jrpc_read_int(req, 0, "v", &v);
    jrpc_create_response(answer, 9);
    jrpc_write_int(answer, 1, "v", v + 1);
}

class LanRpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        g_events.clear();
        fx::lan_link_ip() = "127.0.0.1";
        kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link());
        lan_rpc_node_timeout_set(20);
        set_master(1, 0, "gwSelf");
    }
    void TearDown() override
    {
        lan_rpc_deinit();
        uni_time_set_ms_clock(nullptr);
        kora_svc_lan_cfg_set(LAN_CFG_LINK, nullptr);
    }
    void start(uint8_t check = 1)
    {
        lan_rpc_params p = {check, node_event, master_query};
        ASSERT_EQ(0, lan_rpc_init(&p));
        ASSERT_EQ(0, lan_rpc_init(&p)); // once
    }
};

TEST(LanRpcCrypt, PaddingAndRefusals)
{
    const uint8_t key[16] = {1};
    for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 31u}) {
        std::string text(n, 'x');
        uint8_t *data = (uint8_t *)text.data();
        uint32_t len = n;
        ASSERT_EQ(0, lan_rpc_crypt_cb(&data, &len, key, 0)) << n;
        EXPECT_EQ((n / 16 + 1) * 16, len) << n;
        uint8_t *plain = data;
        uint32_t plen = len;
        ASSERT_EQ(0, lan_rpc_crypt_cb(&plain, &plen, key, 1));
        EXPECT_EQ(text, std::string((const char *)plain, n));
        EXPECT_EQ(len - n, plain[len - 1]) << "padding kept";
        EXPECT_EQ(0, plain[len]) << "NUL behind it";
        lan_rpc_crypt_cb(&plain, &plen, nullptr, 2);
        lan_rpc_crypt_cb(&data, &len, nullptr, 2);
    }
    uint8_t raw[17] = {0};
    uint8_t *p = raw;
    uint32_t len = 17;
    EXPECT_EQ(-1, lan_rpc_crypt_cb(&p, &len, key, 1)) << "not a multiple of 16";
    len = 0;
    EXPECT_EQ(-1, lan_rpc_crypt_cb(&p, &len, key, 1));
    len = 16;
    EXPECT_EQ(-1, lan_rpc_crypt_cb(&p, &len, key, 5));
}

TEST_F(LanRpc, NodeTableUpkeepOnTheDrivenClock)
{
    FX_REQUIRE_NETNS();
    uni_time_set_ms_clock(fake_clock);
    start();
    rpc_node_info a = node("gwA", 0x7F000002, 10, kNodeKey);
    EXPECT_EQ(0, lan_rpc_node_update(&a));
    rpc_node_info a2 = node("gwA", 0x7F000009, 10); // same seq, new address, no key
    EXPECT_EQ(0, lan_rpc_node_update(&a2));
    a2.lan_seq = 20;
    EXPECT_EQ(0, lan_rpc_node_update(&a2));
    EXPECT_EQ(0, lan_rpc_node_update(&a2)); // reported once while it stays
    rpc_node_info got;
    ASSERT_EQ(1, lan_rpc_node_info_get("gwA", &got));
    EXPECT_EQ(0x7F000009u, got.address);
    EXPECT_EQ(0, memcmp(got.key, kNodeKey, 16)) << "a known node keeps its key";
    EXPECT_EQ((std::vector<std::string>{"0:gwA:10", "2:gwA:20"}), g_events);

    // Ids that cannot be a node's.
    for (const char *bad : {"", LAN_RPC_MASTER_ID}) {
        rpc_node_info b = node(bad, 0x7F000003, 1);
        EXPECT_EQ(-2, lan_rpc_node_update(&b)) << bad;
    }
    EXPECT_EQ(-2, lan_rpc_node_update(nullptr));
    EXPECT_EQ(0, lan_rpc_node_info_get(LAN_RPC_MASTER_ID, &got)) << "the reserved node is not a node";
    EXPECT_EQ(-1, lan_rpc_node_key_set("gwNone", kNodeKey));
    EXPECT_EQ(-1, lan_rpc_node_key_set(LAN_RPC_MASTER_ID, kNodeKey));

    // The time-out applies to expiries computed after it is set.
    lan_rpc_node_timeout_set(5);
    rpc_node_info b = node("gwB", 0x7F000003, 1);
    EXPECT_EQ(0, lan_rpc_node_update(&b)); // expires at +5 s, gwA at +20 s
    int seen = 0;
    lan_rpc_node_foreach([](const rpc_node_info *, int valid, void *u) { *(int *)u += valid; }, &seen);
    EXPECT_EQ(2, seen) << "the reserved node is never walked";
    EXPECT_EQ(1, lan_rpc_node_find_by_ip(0x7F000003, &got));
    EXPECT_STREQ("gwB", got.id);
    uint32_t ip = 0;
    EXPECT_EQ(1, lan_rpc_node_ip_get("gwA", &ip));
    EXPECT_EQ(0x7F000009u, ip);

    g_events.clear();
    g_now += 5000;
    lan_rpc_node_timeout_check(); // not earlier than now: kept
    EXPECT_TRUE(g_events.empty());
    g_now += 1000;
    lan_rpc_node_refresh("gwA"); // now + 5 s
    lan_rpc_node_timeout_check();
    EXPECT_EQ((std::vector<std::string>{"1:gwB:1"}), g_events);
    g_now += 6000;
    lan_rpc_node_timeout_check();
    EXPECT_EQ((std::vector<std::string>{"1:gwB:1", "1:gwA:20"}), g_events);
    g_now += 3600000;
    lan_rpc_node_timeout_check();
    EXPECT_EQ(2u, g_events.size()) << "the reserved master node never expires";
}

TEST_F(LanRpc, LinkEventsRebindOnlyForANewAddress)
{
    FX_REQUIRE_NETNS();
    start();
    int fd = lan_rpc_fd_get();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, lan_rpc_event_lan_link(nullptr));
    EXPECT_EQ(fd, lan_rpc_fd_get()) << "same address: nothing changes";
    fx::lan_link_ip() = "0.0.0.0";
    EXPECT_EQ(-6, lan_rpc_event_lan_link(nullptr));
    EXPECT_EQ(fd, lan_rpc_fd_get());
    fx::lan_link_ip() = "10.77.0.2";
    EXPECT_EQ(0, lan_rpc_event_lan_link(nullptr));
    EXPECT_GE(lan_rpc_fd_get(), 0);
    lan_rpc_close();
    EXPECT_EQ(-1, lan_rpc_fd_get());
    fx::lan_link_ip() = "127.0.0.1";
    EXPECT_EQ(0, lan_rpc_event_lan_link(nullptr)) << "closed: no rebinding";
    EXPECT_EQ(-1, lan_rpc_fd_get());
}

// The receive thread sleeps on its socket with no time-out: a datagram is answered at once on the
// frozen driven clock, a rebinding moves the wait to the new socket, and a stop ends the thread
// although nothing arrives.
TEST_F(LanRpc, ReceiveWaitsOnItsSocketAndFollowsARebinding)
{
    FX_REQUIRE_NETNS();
    uni_time_set_ms_clock(fake_clock);
    start();
    ASSERT_EQ(0, kora_rpc_method_register("echo", echo, nullptr));
    rpc_node_info b = node("gwB", 0x7F000002, 1, kNodeKey);
    rpc_node_info d = node("gwD", 0x0A4D0002, 1, kNodeKey); // calls from the namespace's own address
    ASSERT_EQ(0, lan_rpc_node_update(&b));
    ASSERT_EQ(0, lan_rpc_node_update(&d));
    const char *one = R"({"answer": {"json_rpc": "2.0", "id": 9, "result": {"v": 2}}})";
    EXPECT_EQ(one, call("127.0.0.2:6608", kNodeKey, "echo", R"({"v":1})"));
    fx::lan_link_ip() = "10.77.0.2";
    ASSERT_EQ(0, lan_rpc_event_lan_link(nullptr));
    EXPECT_EQ(one, call("10.77.0.2:40001", kNodeKey, "echo", R"({"v":1})", "10.77.0.2:6608"))
        << "the thread waits on the new socket";
    EXPECT_EQ(R"({"answer": null})", call("127.0.0.2:6608", kNodeKey, "echo", R"({"v":1})"))
        << "the old socket is closed";
    lan_rpc_close();
    lan_rpc_deinit(); // returns: the stop ends the wait
    EXPECT_EQ(-1, lan_rpc_fd_get());
}

// The master answers a keyed node under its key, also from another port, and drops a node that
// has no key yet; the subscription method and unknown methods answer as declared.
TEST_F(LanRpc, MasterTrustAgainstThePeer)
{
    FX_REQUIRE_NETNS();
    start();
    ASSERT_EQ(0, kora_rpc_method_register("echo", echo, nullptr));
    EXPECT_EQ(-1, kora_rpc_method_register("echo", echo, nullptr));
    rpc_node_info b = node("gwB", 0x7F000002, 1);
    rpc_node_info c = node("gwC", 0x7F000003, 1);
    ASSERT_EQ(0, lan_rpc_node_update(&b));
    ASSERT_EQ(0, lan_rpc_node_update(&c));
    ASSERT_EQ(0, lan_rpc_node_key_set("gwB", kNodeKey));

    EXPECT_EQ(R"({"answer": {"json_rpc": "2.0", "id": 1, "result": {"code": 0}}})",
              call("127.0.0.2:6608", kNodeKey, "kora_rpc_subscribe", R"({"id":"gwB","func":"f","cmd":0})"));
    EXPECT_EQ(R"({"answer": {"json_rpc": "2.0", "id": 1, "result": {"code": -2}}})",
              call("127.0.0.2:6608", kNodeKey, "kora_rpc_subscribe", R"({"id":"gwB","func":"f","cmd":2})"));
    EXPECT_EQ(R"({"answer": {"json_rpc": "2.0", "id": 1, "error": {"code": -32601, "message": "Method not found"}}})",
              call("127.0.0.2:6608", kNodeKey, "nosuch"));
    EXPECT_EQ(R"({"answer": {"json_rpc": "2.0", "id": 9, "result": {"v": 42}}})",
              call("127.0.0.2:40001", kNodeKey, "echo", R"({"v":41})"))
        << "looked up by address and port 6608, answered to the sender's port";
    uint32_t last = 0;
    EXPECT_EQ(0, lan_rpc_last_peer_ip_get(&last));
    EXPECT_EQ(0x7F000002u, last);
    EXPECT_EQ(R"({"answer": null})", call("127.0.0.3:6608", kZero, "echo", R"({"v":1})"))
        << "a node without a key is not listened to";
    EXPECT_EQ(R"({"answer": null})", call("127.0.0.3:6608", kNodeKey, "echo", R"({"v":1})"));
    EXPECT_EQ(R"({"answer": null})", call("127.0.0.4:6608", kNodeKey, "echo", R"({"v":1})")) << "unknown address";
    EXPECT_EQ(R"({"answer": null})", call("127.0.0.2:6608", kSessionKey, "echo", R"({"v":1})")) << "wrong key";

    // The master sends nothing to a node without a key.
    jrpc_msg req = {};
    ASSERT_EQ(0, jrpc_create_request(&req, "echo", 3));
    EXPECT_EQ(-1, lan_rpc_call_async("gwC", &req, [](jrpc_msg *, void *) {}, nullptr, 2));
    EXPECT_EQ(-1, lan_rpc_call_async("gwNone", &req, [](jrpc_msg *, void *) {}, nullptr, 2));
    jrpc_free(&req);
}

std::mutex g_ans_mu;
std::vector<std::string> g_answers;
void answer_cb(jrpc_msg *answer, void *)
{
    char *t = answer ? jrpc_print(answer) : nullptr;
    std::lock_guard<std::mutex> l(g_ans_mu);
    g_answers.push_back(t ? t : "(none)");
    if (t)
        pal_free(t);
}

// A normal gateway hears only its master, under the session key, and calls only the master.
TEST_F(LanRpc, NormalGatewayHearsAndCallsOnlyItsMaster)
{
    FX_REQUIRE_NETNS();
    set_master(0, 0x7F000004, "gwM");
    start();
    ASSERT_EQ(0, kora_rpc_method_register("echo", echo, nullptr));
    rpc_node_info b = node("gwB", 0x7F000002, 1, kSessionKey);
    ASSERT_EQ(0, lan_rpc_node_update(&b));

    // No session key yet: nothing is sent.
    ASSERT_EQ(0, lan_rpc_session_key_set(kZero));
    jrpc_msg req = {};
    ASSERT_EQ(0, jrpc_create_request(&req, "ping", 4));
    EXPECT_EQ(-1, lan_rpc_call_async("gwB", &req, answer_cb, nullptr, 2));
    EXPECT_EQ(R"({"answer": null})", call("127.0.0.4:6608", kZero, "echo", R"({"v":1})"));
    ASSERT_EQ(0, lan_rpc_session_key_set(kSessionKey));

    EXPECT_EQ(R"({"answer": null})", call("127.0.0.2:6608", kSessionKey, "echo", R"({"v":1})"))
        << "a known node that is not the master";
    EXPECT_EQ(R"({"answer": {"json_rpc": "2.0", "id": 9, "result": {"v": 8}}})",
              call("127.0.0.4:5000", kSessionKey, "echo", R"({"v":7})"));
    EXPECT_EQ(R"({"answer": null})", call("127.0.0.4:6608", kNodeKey, "echo", R"({"v":1})")) << "wrong key";

    // A call to any id goes to the master, which the peer plays.
    FILE *srv = popen((std::string(getenv("PANEL_PYTHON") ? getenv("PANEL_PYTHON") : "python3") + " " +
                       getenv("PANEL_SOURCE_DIR") + "/tools/lan_peer/rpc_peer.py serve --bind 127.0.0.4:6608 --key " +
                       hex(kSessionKey) + " --count 1 --timeout 5")
                          .c_str(),
                      "r");
    ASSERT_NE(nullptr, srv);
    char line[1024] = {0};
    ASSERT_NE(nullptr, fgets(line, sizeof(line), srv)); // ready
    g_answers.clear();
    EXPECT_EQ(0, lan_rpc_call_async("gwB", &req, answer_cb, nullptr, 3));
    ASSERT_NE(nullptr, fgets(line, sizeof(line), srv));
    EXPECT_STREQ("{\"request\": {\"json_rpc\": \"2.0\", \"id\": 4, \"method\": \"ping\"}}\n", line);
    pclose(srv);
    for (int i = 0; i < 100; i++) {
        {
            std::lock_guard<std::mutex> l(g_ans_mu);
            if (!g_answers.empty())
                break;
        }
        pal_system_sleep(20);
    }
    std::lock_guard<std::mutex> l(g_ans_mu);
    EXPECT_EQ((std::vector<std::string>{R"({"json_rpc":"2.0","id":4,"result":{"code":0,"method":"ping"}})"}),
              g_answers);
    jrpc_free(&req);
}

} // namespace
