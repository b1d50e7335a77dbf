// LAN RPC node upkeep on a hand-driven monotonic clock, and the authenticated datagrams between
// this gateway and real UDP peers on loopback.
#include "lan_pub_sub_mq.h"
#include "lan_rpc.h"

#include "pal_network.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock()
{
    return g_now.load();
}

struct Event {
    int event;
    std::string id;
    uint32_t lan_seq;
    uint32_t ip;
    // What the table held while the callback ran.
    uint32_t node_ip;
    uint32_t node_seq;
    uint32_t node_expiry;
};
std::vector<Event> g_events;

void on_change(int event, const lan_rpc_node_info *info)
{
    Event e{event, info->gw_id, info->lan_seq, info->ip, 0, 0, 0};
    // The table lock is held here; the node list's own mutex is free, so the record can be read.
    lan_rpc_node *n = rpc_node_find_by_id(lan_rpc_ctx_get(), info->gw_id);
    if (n) {
        e.node_ip = n->ip;
        e.node_seq = n->lan_seq;
        e.node_expiry = n->expiry;
    }
    g_events.push_back(e);
}

char g_master_id[32];
uint16_t g_master_port;
int find_master(char *gw_id, uint32_t *ip, uint16_t *port)
{
    if (!g_master_id[0])
        return -1;
    strcpy(gw_id, g_master_id);
    *ip = 0x7F000001;
    *port = g_master_port;
    return 0;
}

uint32_t now_sec()
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

const uint8_t kNodeKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSessionKey[16] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                                 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};
const uint8_t kSelfKey[16] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,
                              0x39, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};

lan_rpc_node_info info(const char *id, uint32_t ip, uint32_t seq, uint16_t cap)
{
    lan_rpc_node_info i;
    memset(&i, 0, sizeof(i));
    i.ip = ip;
    i.lan_seq = seq;
    i.lan_cap = cap;
    strcpy(i.gw_id, id);
    return i;
}

class LanRpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000000;
        uni_time_set_ms_clock(fake_clock);
        g_events.clear();
        g_master_id[0] = 0;
        lan_rpc_init_param p{1, on_change, find_master, 0, 0x7F000001};
        p.port = 0; // 6608 may be taken: bind a free port below instead
        for (uint16_t port = 46608; port < 46708; port++) {
            p.port = port;
            if (lan_rpc_init(&p) == 0)
                break;
        }
        ASSERT_NE(nullptr, lan_rpc_ctx_get());
        lan_rpc_node_timeout_set(LAN_RPC_TIMEOUT_DEFAULT);
    }
    void TearDown() override
    {
        lan_pub_sub_mq_clear();
        lan_rpc_deinit();
        uni_time_set_ms_clock(nullptr);
    }
    void advance_sec(uint32_t s) { g_now += s * 1000ull; }
};

TEST_F(LanRpc, OperationsBeforeTheStartTouchNothing)
{
    lan_rpc_deinit();
    lan_rpc_node_info i = info("gwA", 1, 1, 100);
    EXPECT_EQ(-2, lan_rpc_node_update(&i));
    lan_rpc_node_refresh("gwA");
    EXPECT_EQ(-2, lan_rpc_node_key_set("gwA", kNodeKey));
    lan_rpc_node_timeout_check();
    EXPECT_EQ(-2, lan_rpc_send("gwA", "m", 1, "x"));
    EXPECT_TRUE(g_events.empty());
    lan_rpc_init_param bad{0, on_change, find_master, 0, 0};
    EXPECT_EQ(-2, lan_rpc_init(&bad));
    EXPECT_EQ(-2, lan_rpc_init(nullptr));
}

// One walk through a node's life: each step an update, refresh, key set, clock move or time-out
// check, with the events it must raise and the record it must leave.
TEST_F(LanRpc, NodeUpkeepTable)
{
    enum Op { UPDATE, REFRESH, KEY, ADVANCE, CHECK };
    struct Step {
        Op op;
        const char *id;
        uint32_t ip, seq;
        uint16_t cap;
        uint32_t arg; // seconds for ADVANCE
        std::vector<std::pair<int, std::string>> events;
        bool present;
        uint32_t want_ip, want_seq;
        uint16_t want_cap;
        uint32_t expiry_from_now; // expected expiry - now (when present)
    };
    const uint32_t T = LAN_RPC_TIMEOUT_DEFAULT;
    // clang-format off
    std::vector<Step> steps = {
        // A new node: event 0, port 6608, the info's cap and (zero) key.
        {UPDATE, "gwA", 0x0A000002, 7, 100, 0, {{0, "gwA"}}, true, 0x0A000002, 7, 100, T},
        // Same lan_seq, new address and cap: the address and expiry move, the cap stays, no event.
        {ADVANCE, "", 0, 0, 0, 5, {}, true, 0x0A000002, 7, 100, T - 5},
        {UPDATE, "gwA", 0x0A000003, 7, 999, 0, {}, true, 0x0A000003, 7, 100, T},
        // A new lan_seq: event 2 once; the same update again raises nothing.
        {UPDATE, "gwA", 0x0A000003, 8, 100, 0, {{2, "gwA"}}, true, 0x0A000003, 8, 100, T},
        {UPDATE, "gwA", 0x0A000003, 8, 100, 0, {}, true, 0x0A000003, 8, 100, T},
        // A key set, then an update with a zero key: the key stays (checked below).
        {KEY, "gwA", 0, 0, 0, 0, {}, true, 0x0A000003, 8, 100, T},
        {UPDATE, "gwA", 0x0A000003, 8, 100, 0, {}, true, 0x0A000003, 8, 100, T},
        // A refresh of an unknown id adds nothing; a refresh of a known one moves its expiry.
        {REFRESH, "gwB", 0, 0, 0, 0, {}, true, 0x0A000003, 8, 100, T},
        {ADVANCE, "", 0, 0, 0, T, {}, true, 0x0A000003, 8, 100, 0},
        {CHECK, "", 0, 0, 0, 0, {}, true, 0x0A000003, 8, 100, 0}, // expiry == now: kept
        {REFRESH, "gwA", 0, 0, 0, 0, {}, true, 0x0A000003, 8, 100, T},
        // Silent for longer than the time-out: dropped by the next check with event 1.
        {ADVANCE, "", 0, 0, 0, T + 1, {}, true, 0x0A000003, 8, 100, (uint32_t)-1},
        {CHECK, "", 0, 0, 0, 0, {{1, "gwA"}}, false, 0, 0, 0, 0},
        // It comes back as a new node.
        {UPDATE, "gwA", 0x0A000004, 9, 120, 0, {{0, "gwA"}}, true, 0x0A000004, 9, 120, T},
    };
    // clang-format on
    for (size_t k = 0; k < steps.size(); k++) {
        const Step &s = steps[k];
        SCOPED_TRACE("step " + std::to_string(k));
        g_events.clear();
        lan_rpc_node_info i = info(s.id, s.ip, s.seq, s.cap);
        switch (s.op) {
        case UPDATE: ASSERT_EQ(0, lan_rpc_node_update(&i)); break;
        case REFRESH: lan_rpc_node_refresh(s.id); break;
        case KEY: ASSERT_EQ(0, lan_rpc_node_key_set(s.id, kNodeKey)); break;
        case ADVANCE: advance_sec(s.arg); break;
        case CHECK: lan_rpc_node_timeout_check(); break;
        }
        ASSERT_EQ(s.events.size(), g_events.size());
        for (size_t e = 0; e < s.events.size(); e++) {
            EXPECT_EQ(s.events[e].first, g_events[e].event);
            EXPECT_EQ(s.events[e].second, g_events[e].id);
        }
        lan_rpc_node n;
        ASSERT_EQ(s.present ? 0 : -1, lan_rpc_node_get("gwA", &n));
        EXPECT_EQ(-1, lan_rpc_node_get("gwB", &n));
        if (!s.present)
            continue;
        lan_rpc_node_get("gwA", &n);
        EXPECT_EQ(s.want_ip, n.ip);
        EXPECT_EQ(s.want_seq, n.lan_seq);
        EXPECT_EQ(s.want_cap, n.lan_cap);
        EXPECT_EQ(LAN_RPC_PORT, n.port);
        EXPECT_EQ(s.expiry_from_now, n.expiry - now_sec());
        EXPECT_EQ(k >= 5 && k < 12, memcmp(n.key, kNodeKey, 16) == 0); // a returning node starts keyless
    }
}

TEST_F(LanRpc, SeqChangeEventSeesNewAddressAndExpiryButOldSeq)
{
    lan_rpc_node_info i = info("gwA", 0x0A000002, 1, 100);
    ASSERT_EQ(0, lan_rpc_node_update(&i));
    advance_sec(3);
    g_events.clear();
    i = info("gwA", 0x0A000009, 2, 100);
    ASSERT_EQ(0, lan_rpc_node_update(&i));
    ASSERT_EQ(1u, g_events.size());
    EXPECT_EQ(2, g_events[0].event);
    EXPECT_EQ(2u, g_events[0].lan_seq);
    EXPECT_EQ(0x0A000009u, g_events[0].node_ip);
    EXPECT_EQ(1u, g_events[0].node_seq);
    EXPECT_EQ(now_sec() + LAN_RPC_TIMEOUT_DEFAULT, g_events[0].node_expiry);
}

TEST_F(LanRpc, MasterNodeStaysAndTimeoutSettingApplies)
{
    lan_rpc_node_timeout_set(180);
    lan_rpc_node_info i = info("gwA", 1, 1, 100);
    ASSERT_EQ(0, lan_rpc_node_update(&i));
    advance_sec(100000);
    lan_rpc_node_timeout_check();
    lan_rpc_node n;
    EXPECT_EQ(0, lan_rpc_node_get(LAN_RPC_MASTER_ID, &n));
    EXPECT_EQ(LAN_RPC_PORT, n.port);
    EXPECT_EQ(-1, lan_rpc_node_get("gwA", &n));
    EXPECT_EQ(-2, lan_rpc_node_update(nullptr));
    EXPECT_EQ(-1, lan_rpc_node_key_set("nobody", kNodeKey));
    // A long id is cut to 25 characters and still terminated.
    lan_rpc_node_info l = info("", 1, 1, 1);
    memset(l.gw_id, 'x', sizeof(l.gw_id)); // no terminator at all
    ASSERT_EQ(0, lan_rpc_node_update(&l));
    EXPECT_EQ(0, lan_rpc_node_get(std::string(25, 'x').c_str(), &n));
}

// A real UDP peer on loopback that speaks the frame format with a key of its choosing.
class Peer {
public:
    Peer()
    {
        fd_ = kora_hal_net_socket_create(1);
        for (port_ = 47608; port_ < 47708; port_++)
            if (pal_net_bind_addr(fd_, 0x7F000001, port_) == 0)
                break;
    }
    ~Peer() { pal_net_close(fd_); }
    uint16_t port() const { return port_; }
    void send(const char *method, uint32_t seq, const std::string &text, const uint8_t *key, bool flip = false)
    {
        std::vector<uint8_t> body(4);
        body[0] = (uint8_t)(seq >> 24);
        body[1] = (uint8_t)(seq >> 16);
        body[2] = (uint8_t)(seq >> 8);
        body[3] = (uint8_t)seq;
        body.insert(body.end(), method, method + strlen(method) + 1);
        body.insert(body.end(), text.begin(), text.end());
        body.push_back(0);
        uint8_t *f = nullptr;
        int len = lan_rpc_frame_build(1, body.data(), (uint32_t)body.size(), key, &f);
        ASSERT_GT(len, 0);
        if (flip)
            f[LAN_RPC_FRAME_HEAD + 5] ^= 1; // body changed, sum mended below
        if (flip) {
            uint32_t covered = (uint32_t)len - LAN_RPC_HMAC_LEN - 2, s = 0;
            for (uint32_t k = 0; k < covered; k++)
                s += f[k];
            f[len - 2] = (uint8_t)(s >> 8);
            f[len - 1] = (uint8_t)s;
        }
        ASSERT_EQ(len, pal_net_send_to(fd_, f, (uint32_t)len, 0x7F000001, lan_rpc_local_port()));
        pal_free(f);
    }
    // One received frame checked under key: its body text, or "" when none arrived or it failed.
    std::string recv(const uint8_t *key, std::string *method = nullptr)
    {
        if (pal_net_wait_readable(fd_, 2000) <= 0)
            return "";
        uint8_t buf[4096];
        uint32_t ip;
        uint16_t port;
        int len = kora_hal_net_recvfrom(fd_, buf, sizeof(buf), &ip, &port);
        uint32_t blen = 0;
        if (len <= 0 || lan_rpc_frame_check(buf, (uint32_t)len, key, &blen) != 0)
            return "";
        const char *m = (const char *)buf + LAN_RPC_FRAME_HEAD + 4;
        if (method)
            *method = m;
        return m + strlen(m) + 1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

std::vector<std::string> g_recv;
int record_cb(const char *sender, uint32_t seq, const char *text, void *)
{
    g_recv.push_back(std::string(sender) + "|" + std::to_string(seq) + "|" + text);
    return 0;
}

// This gateway is the master: a node's frames are checked with that node's key.
TEST_F(LanRpc, MasterAcceptsOnlyKnownNodesWithTheirKey)
{
    Peer node;
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_rpc_self_set("gwM", kSelfKey));
    ASSERT_EQ(0, lan_rpc_session_key_set(kSessionKey));
    strcpy(g_master_id, "gwM");
    g_master_port = lan_rpc_local_port();
    ASSERT_EQ(0, lan_rpc_method_register("m1", record_cb, nullptr));
    g_recv.clear();

    // Unknown sender address: dropped whatever its HMAC.
    node.send("m1", 1, "hello", kNodeKey);
    EXPECT_EQ(-1, lan_rpc_poll(2000));
    lan_rpc_node_info i = info("gwN", 0x7F000001, 1, 100);
    ASSERT_EQ(0, lan_rpc_node_update(&i));
    ASSERT_EQ(0, lan_rpc_node_port_set("gwN", node.port()));
    // Known node, but no key set yet (the keep-alive path brings an all-zero key): dropped.
    node.send("m1", 2, "hello", nullptr);
    EXPECT_EQ(-1, lan_rpc_poll(2000));
    ASSERT_EQ(0, lan_rpc_node_key_set("gwN", kNodeKey));
    struct Case {
        const char *name;
        const uint8_t *key;
        bool flip;
        int want;
    } cases[] = {
        {"wrong key", kSessionKey, false, -1},
        {"no hmac", nullptr, false, -1},
        {"body altered, sum mended", kNodeKey, true, -1},
        {"node key", kNodeKey, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        node.send("m1", 3, "hello", c.key, c.flip);
        EXPECT_EQ(c.want, lan_rpc_poll(2000));
    }
    ASSERT_EQ(1u, g_recv.size());
    EXPECT_EQ("gwN|3|hello", g_recv[0]);
    // The master answers with the session key.
    ASSERT_EQ(0, lan_rpc_send("gwN", "m2", 9, "{\"a\":1}"));
    std::string method;
    EXPECT_EQ("{\"a\":1}", node.recv(kSessionKey, &method));
    EXPECT_EQ("m2", method);
    // No key reaches the log.
    char hex[8];
    snprintf(hex, sizeof(hex), "%02x %02x", kNodeKey[0], kNodeKey[1]);
    EXPECT_FALSE(sched_test::LogCapture::get().contains(hex));
}

// This gateway is a node: the master's frames are checked with the session key, and its own frames
// to the master carry its own key.
TEST_F(LanRpc, NodeAcceptsTheMasterOnlyWithTheSessionKey)
{
    Peer master;
    ASSERT_EQ(0, lan_rpc_self_set("gwN", kSelfKey));
    strcpy(g_master_id, "gwM");
    g_master_port = master.port();
    ASSERT_EQ(0, lan_rpc_method_register("m1", record_cb, nullptr));
    g_recv.clear();
    // No session key yet: refused; nothing to send to the master without the own key either.
    master.send("m1", 1, "x", kSessionKey);
    EXPECT_EQ(-1, lan_rpc_poll(2000));
    ASSERT_EQ(0, lan_rpc_session_key_set(kSessionKey));
    master.send("m1", 2, "x", kSelfKey);
    EXPECT_EQ(-1, lan_rpc_poll(2000));
    master.send("m1", 3, "y", kSessionKey);
    EXPECT_EQ(1, lan_rpc_poll(2000));
    ASSERT_EQ(1u, g_recv.size());
    EXPECT_EQ("gwM|3|y", g_recv[0]);
    ASSERT_EQ(0, lan_rpc_send("gwM", "up", 4, "z"));
    EXPECT_EQ("z", master.recv(kSelfKey));
    EXPECT_EQ(-6, lan_rpc_send("gwX", "up", 5, "z"));
    // A frame with no method handler is refused; nothing arrives: 0.
    master.send("nobody", 4, "x", kSessionKey);
    EXPECT_EQ(-1, lan_rpc_poll(2000));
    EXPECT_EQ(0, lan_rpc_poll(0));
}

TEST(LanRpcFrame, FormChecks)
{
    const uint8_t body[] = "abc";
    uint8_t *f = nullptr;
    int len = lan_rpc_frame_build(7, body, 3, kNodeKey, &f);
    ASSERT_EQ(67, len);
    uint32_t blen = 0;
    EXPECT_EQ(0, lan_rpc_frame_check(f, (uint32_t)len, kNodeKey, &blen));
    EXPECT_EQ(3u, blen);
    struct Case {
        const char *name;
        int offset;
        uint8_t value;
        int cut;
    } cases[] = {
        {"magic", 0, 0x56, 0}, {"version", 2, 1, 0}, {"type 6", 9, 6, 0},
        {"sum", len - 1, 0, 0}, {"short", -1, 0, 10}, {"length", -1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> g(f, f + len);
        if (c.offset >= 0)
            g[c.offset] = c.value == g[c.offset] ? c.value + 1 : c.value;
        EXPECT_EQ(-1, lan_rpc_frame_check(g.data(), (uint32_t)(len - (c.cut ? (c.cut == 10 ? len - 10 : 1) : 0)),
                                          kNodeKey, &blen));
    }
    pal_free(f);
    // An empty body is accepted.
    ASSERT_EQ(64, lan_rpc_frame_build(1, nullptr, 0, kNodeKey, &f));
    EXPECT_EQ(0, lan_rpc_frame_check(f, 64, kNodeKey, &blen));
    EXPECT_EQ(0u, blen);
    pal_free(f);
}

} // namespace
