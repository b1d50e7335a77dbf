// The election, the master's node table and its keep-alive tracking, and the topology's search
// timing, stepped on a driven clock: the handlers of the "lan_dev" pool thread are called in turn
// by the test (no pool thread runs), the confirmations are captured.
#include "lan_cluster_base.h"
#include "lan_cluster_ka.h"
#include "lan_cluster_master_core.h"
#include "lan_cluster_node.h"
#include "lan_cluster_node_search.h"
#include "lan_dev_base_local_key.h"
#include "lan_dev_base_topo.h"
#include "lan_net_svr.h"
#include "lan_rpc.h"
#include "lan_cluster_master_confirm.h"
#include "nw_status_fixture.h"
#include "base_event.h"
#include "lan_dev_module_base.h"
#include "lan_frame.h"
#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "lan_link_fixture.h"
#include "gateway_identity_fixture.h"
#include "pal_network.h"
#include "pal_sw_timer.h"
#include "gw_kv_db.h"
#include "kora_ws_db_kv.h"
#include "rcd_db.h"
#include "thread_pool.h"

#include "pal_log.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<uint64_t> g_now{9000000};
uint64_t fake_clock() { return g_now.load(); }

std::vector<std::string> g_cfms;
int capture(const char *text)
{
    g_cfms.push_back(text);
    return 0;
}

std::vector<std::string> g_roles;
void on_role(uint8_t role, const lan_cluster_node *n) { g_roles.push_back(std::to_string(role) + n->id); }

std::vector<std::string> g_reports;
void on_node(const char *id, int st) { g_reports.push_back(std::string(id) + ":" + std::to_string(st)); }
std::vector<std::string> g_lists;
void on_list(const char (*list)[LAN_CLUSTER_ID_LEN + 1], int num)
{
    std::string s;
    for (int i = 0; i < num; i++)
        s += (i ? "," : "") + std::string(list[i]);
    g_lists.push_back(s);
}

lan_cluster_node rec(const char *id, uint16_t cap, uint32_t seq = 0, uint32_t ip = 0x0A4D0005)
{
    lan_cluster_node n;
    memset(&n, 0, sizeof(n));
    snprintf(n.id, sizeof(n.id), "%s", id);
    n.cap = cap;
    n.lan_seq = seq;
    n.ip = ip;
    return n;
}

class Election : public ::testing::Test {
protected:
    void SetUp() override
    {
        FX_REQUIRE_NETNS();
        kora_hal_log_init();
        uni_time_set_ms_clock(fake_clock);
        ASSERT_EQ(0, lan_net_svr_init());
        g_cfms.clear();
        g_roles.clear();
        g_reports.clear();
        g_lists.clear();
        lan_cluster_master_set_broadcast(capture);
        lan_cluster_base_reg_state_cb(on_role);
        lan_cluster_node_info_reg_node_cb(on_node);
        lan_cluster_node_info_reg_list_cb(on_list);
        lan_cluster_node own = rec("b", 5035, 7, 0);
        ASSERT_EQ(0, lan_cluster_init(&own));
    }
    void TearDown() override
    {
        lan_cluster_master_core_reset();
        lan_rpc_deinit();
        lan_cluster_base_reset();
        lan_cluster_node_info_reset();
        lan_cluster_master_set_broadcast(nullptr);
        uni_time_set_ms_clock(nullptr);
    }
    void tick(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            g_now += 5000;
            lan_cluster_master_tick();
        }
    }
    uint8_t state()
    {
        lan_cluster_master_status st;
        lan_cluster_master_status_get(&st);
        return st.state;
    }
    uint8_t role()
    {
        uint8_t r = 9;
        lan_cluster_base_master_get(&r, nullptr);
        return r;
    }
    void confirm(const lan_cluster_node &n) { lan_cluster_master_on_confirm(&n, 0); }
};

TEST(ElectionInit, BelowMasterCapabilityDoesNotStart)
{
    lan_cluster_node own = rec("low", 999, 0, 0);
    EXPECT_EQ(-4, lan_cluster_init(&own));
    lan_cluster_node none;
    EXPECT_EQ(-2, lan_cluster_master_get_self(&none));
}

// The transitions, one row a step: the event, then the state and role it leaves.
TEST_F(Election, TransitionsTable)
{
    const lan_cluster_node c = rec("c", 5035, 3), d = rec("d", 5035, 1, 0x0A4D0006), a = rec("a", 5035);
    enum Ev { TICK, CFM, WAIT, SUSPEND, RESUME };
    struct Row {
        const char *what;
        Ev ev;
        lan_cluster_node n;
        int times;
        uint8_t state, role;
    } rows[] = {
        {"five master-wait ticks", TICK, {}, 5, LAN_CLS_MASTER_WAIT, 0},
        {"a smaller gateway resets the count", CFM, a, 1, LAN_CLS_MASTER_WAIT, 0},
        {"five more", TICK, {}, 5, LAN_CLS_MASTER_WAIT, 0},
        {"the sixth: master", TICK, {}, 1, LAN_CLS_MASTER_OK, 1},
        {"a bigger one heard", CFM, c, 1, LAN_CLS_MASTER_OK, 1},
        {"quiet while it speaks", TICK, {}, 1, LAN_CLS_MASTER_OK, 1},
        {"four more of it", CFM, c, 4, LAN_CLS_MASTER_OK, 1},
        {"its sixth in a row", CFM, c, 1, LAN_CLS_NORMAL, 2},
        {"normal sends keep-alives", TICK, {}, 2, LAN_CLS_NORMAL, 2},
        {"master confirms", CFM, c, 1, LAN_CLS_NORMAL, 2},
        {"a bigger one five times", CFM, d, 5, LAN_CLS_NORMAL, 2},
        {"the master in between", CFM, c, 1, LAN_CLS_NORMAL, 2},
        {"five again: still c", CFM, d, 5, LAN_CLS_NORMAL, 2},
        {"the sixth in a row: d", CFM, d, 1, LAN_CLS_NORMAL, 2},
        {"40 s of silence", WAIT, {}, 40, LAN_CLS_MASTER_WAIT, 0},
        {"d again", CFM, d, 1, LAN_CLS_NORMAL_WAIT, 0},
        {"six of d", CFM, d, 5, LAN_CLS_NORMAL, 2},
        {"d's seq changes", CFM, rec("d", 5035, 11, 0x0A4D0006), 1, LAN_CLS_MASTER_WAIT, 0},
        {"suspend", SUSPEND, {}, 1, LAN_CLS_MASTER_WAIT, 0},
        {"suspended ticks do nothing", TICK, {}, 8, LAN_CLS_MASTER_WAIT, 0},
        {"confirmations too", CFM, d, 6, LAN_CLS_MASTER_WAIT, 0},
        {"resume", RESUME, {}, 1, LAN_CLS_MASTER_WAIT, 0},
        {"six ticks", TICK, {}, 6, LAN_CLS_MASTER_OK, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (int i = 0; i < r.times; i++) {
            switch (r.ev) {
            case TICK:
                tick();
                break;
            case CFM:
                g_now += 1000;
                confirm(r.n);
                break;
            case WAIT:
                g_now += 1000;
                if (i == r.times - 1)
                    lan_cluster_master_tick();
                break;
            case SUSPEND:
                lan_cluster_master_on_suspend(1);
                break;
            case RESUME:
                lan_cluster_master_on_suspend(0);
                break;
            }
        }
        EXPECT_EQ(r.state, state());
        EXPECT_EQ(r.role, role());
    }
    lan_cluster_node m;
    uint8_t rl = 0;
    lan_cluster_base_master_get(&rl, &m);
    EXPECT_STREQ("b", m.id) << "the master's record is its own";
}

// What a claim of the role starts from: the master this gateway followed last and when it last
// heard a confirmation of it (the monotonic clock), kept through the silence and the master wait
// into the claim, and forgotten when this gateway's own term ends.
TEST_F(Election, AClaimKnowsTheMasterItFollowedAndWhenItWasLastHeard)
{
    const lan_cluster_node c = rec("c", 5035, 3), d = rec("d", 5035, 1, 0x0A4D0006);
    lan_cluster_node p;
    uint64_t heard = 0;
    EXPECT_EQ(-2, lan_cluster_master_pred_get(nullptr, &heard));
    EXPECT_EQ(-6, lan_cluster_master_pred_get(&p, &heard)) << "none followed since the start";
    auto pred = [&](const char *id, uint64_t at) {
        ASSERT_EQ(0, lan_cluster_master_pred_get(&p, &heard));
        EXPECT_STREQ(id, p.id);
        EXPECT_EQ(at, heard);
    };
    for (int i = 0; i < 6; i++) {
        g_now += 1000;
        confirm(c);
    }
    ASSERT_EQ(LAN_CLS_NORMAL, state());
    pred("c", uni_time_get_uptime_ms());
    tick(2);
    g_now += 1000;
    confirm(c);
    const uint64_t last = uni_time_get_uptime_ms();
    pred("c", last);
    // A bigger gateway's confirmations are not the master's.
    g_now += 1000;
    confirm(d);
    pred("c", last);
    // 40 s of silence, master wait, six ticks: master. The claim still knows c.
    g_now += 40000;
    lan_cluster_master_tick();
    ASSERT_EQ(LAN_CLS_MASTER_WAIT, state());
    tick(6);
    ASSERT_EQ(LAN_CLS_MASTER_OK, state());
    pred("c", last);
    // Its term ends at d's sixth confirmation: it follows d.
    for (int i = 0; i < 6; i++) {
        g_now += 1000;
        confirm(d);
    }
    ASSERT_EQ(LAN_CLS_NORMAL, state());
    pred("d", uni_time_get_uptime_ms());
    // Master again after d's silence, then suspended: a later claim follows no one.
    g_now += 40000;
    lan_cluster_master_tick();
    tick(6);
    ASSERT_EQ(LAN_CLS_MASTER_OK, state());
    lan_cluster_master_on_suspend(1);
    EXPECT_EQ(-6, lan_cluster_master_pred_get(&p, &heard));
    lan_cluster_master_on_suspend(0);
    tick(6);
    ASSERT_EQ(LAN_CLS_MASTER_OK, state());
    EXPECT_EQ(-6, lan_cluster_master_pred_get(&p, &heard));
}

// What the master says: ka_seq stays at 0 in master wait and counts up on every master tick.
TEST_F(Election, ConfirmationTexts)
{
    tick(6);
    ASSERT_EQ(6u, g_cfms.size());
    EXPECT_EQ(R"({"id":"b","cap":5035,"seq":7,"ka_seq":0,"lan_ablilty":3})", g_cfms[0]);
    tick(2);
    ASSERT_EQ(8u, g_cfms.size());
    EXPECT_EQ(R"({"id":"b","cap":5035,"seq":7,"ka_seq":2,"lan_ablilty":3})", g_cfms[7]);
    EXPECT_EQ((std::vector<std::string>{"0", "1b"}), g_roles) << "restart at init, then master";
}

// A node heard through the LAN RPC joins, is joined at the sixth master tick (master-wait ticks
// count), is reported, and leaves.
TEST_F(Election, NodesJoinAndLeave)
{
    lan_cluster_node a = rec("a", 5035), big = rec("z", 5035), low = rec("l", 99);
    lan_cluster_master_node_change(LAN_RPC_NODE_ADD, &a);
    lan_cluster_master_node_change(LAN_RPC_NODE_ADD, &big); // bigger than this gateway: omitted
    lan_cluster_master_node_change(LAN_RPC_NODE_ADD, &low);
    EXPECT_EQ(LAN_CLS_NODE_JOINING, lan_cluster_master_node_state("a"));
    EXPECT_EQ(-1, lan_cluster_master_node_state("z"));
    EXPECT_EQ(-1, lan_cluster_master_node_state("l"));
    tick(6); // master wait: the join count reaches 6 already
    EXPECT_EQ(LAN_CLS_MASTER_OK, state());
    EXPECT_EQ(LAN_CLS_NODE_JOINING, lan_cluster_master_node_state("a"));
    tick(); // promoted at the first master tick
    EXPECT_EQ(LAN_CLS_NODE_JOINED, lan_cluster_master_node_state("a"));
    EXPECT_EQ((std::vector<std::string>{"a:0", "a:1"}), g_reports);
    ASSERT_EQ(1u, g_lists.size());
    EXPECT_EQ("a", g_lists[0]);
    EXPECT_EQ(0, lan_cluster_node_info_is_known("a"));
    EXPECT_EQ(-1, lan_cluster_node_info_is_known("z"));
    // Acknowledged: normal, no report; refused: forbidden, reported 4; a forbidden node's fast
    // rejoin changes nothing.
    lan_cluster_ack_node acks[2] = {};
    strcpy(acks[0].id, "a");
    acks[0].ok = 1;
    lan_cluster_master_on_ack(acks, 1);
    EXPECT_EQ(LAN_CLS_NODE_NORMAL, lan_cluster_master_node_state("a"));
    lan_cluster_node x = rec("ax", 5035);
    lan_cluster_master_node_change(LAN_RPC_NODE_ADD, &x);
    strcpy(acks[0].id, "ax");
    acks[0].ok = 0;
    lan_cluster_master_on_ack(acks, 1);
    EXPECT_EQ(LAN_CLS_NODE_FORBIDDEN, lan_cluster_master_node_state("ax"));
    x.lan_seq = 5;
    lan_cluster_master_node_change(LAN_RPC_NODE_SEQ_CHANGE, &x);
    EXPECT_EQ(LAN_CLS_NODE_FORBIDDEN, lan_cluster_master_node_state("ax"));
    // A fast rejoin of a normal node: reported 3, then joining again.
    g_reports.clear();
    a.lan_seq = 17;
    lan_cluster_master_node_change(LAN_RPC_NODE_SEQ_CHANGE, &a);
    EXPECT_EQ((std::vector<std::string>{"a:3", "a:0"}), g_reports);
    EXPECT_EQ(LAN_CLS_NODE_JOINING, lan_cluster_master_node_state("a"));
    g_lists.clear();
    lan_cluster_master_node_change(LAN_RPC_NODE_EXPIRED, &a);
    EXPECT_EQ(LAN_CLS_NODE_LEAVE, lan_cluster_master_node_state("a"));
    tick();
    ASSERT_EQ(1u, g_lists.size());
    EXPECT_EQ("", g_lists[0]) << "leaving and forbidden nodes are not members";
    EXPECT_EQ(0, lan_cluster_node_info_get_num());
}

std::mutex g_sent_mu;
std::vector<std::pair<uint32_t, uint64_t>> g_sent; // address, real ms
int record_send(const char *, uint32_t addr)
{
    std::lock_guard<std::mutex> l(g_sent_mu);
    g_sent.push_back({addr, pal_system_get_millisecond()});
    return 0;
}

// The master confirms a node whose keep-alive lags: ka_seq 8 needs nothing at sequence 10, at 11
// one confirmation; twenty lagging nodes pause after the 8th and the 16th.
TEST_F(Election, LaggingNodesAreConfirmedOneByOne)
{
    ASSERT_EQ(0, lan_cluster_ka_master_init());
    lan_cluster_ka_master_set_sender(record_send);
    rpc_node_info n;
    memset(&n, 0, sizeof(n));
    strcpy(n.id, "n");
    n.address = 0x0A4D0009;
    ASSERT_EQ(0, lan_rpc_node_update(&n));
    lan_cluster_node own = rec("b", 5035, 7, 0);
    lan_cluster_ka_master_on_recv("n", 8);
    lan_cluster_ka_master_set_self(&own, 10);
    lan_cluster_ka_master_check_node("n");
    lan_cluster_ka_master_check_node("unknown");
    lan_cluster_ka_master_delay_send();
    EXPECT_TRUE(g_sent.empty());
    lan_cluster_ka_master_set_self(&own, 11);
    lan_cluster_ka_master_check_node("n");
    lan_cluster_ka_master_delay_send();
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(0x0A4D0009u, g_sent[0].first);
    g_sent.clear();

    for (int i = 0; i < 20; i++) {
        std::string id = "m" + std::to_string(i);
        memset(&n, 0, sizeof(n));
        snprintf(n.id, sizeof(n.id), "%s", id.c_str());
        n.address = 0x0A4E0000 + (uint32_t)i;
        ASSERT_EQ(0, lan_rpc_node_update(&n));
        lan_cluster_ka_master_on_recv(id.c_str(), 1);
        lan_cluster_ka_master_check_node(id.c_str());
    }
    lan_cluster_ka_master_delay_send();
    ASSERT_TRUE(sched_test::wait_until([] {
        std::lock_guard<std::mutex> l(g_sent_mu);
        return g_sent.size() >= 20;
    }, 5000));
    std::lock_guard<std::mutex> l(g_sent_mu);
    for (size_t i = 1; i < g_sent.size(); i++) {
        uint64_t gap = g_sent[i].second - g_sent[i - 1].second;
        if (i == 8 || i == 16)
            EXPECT_GE(gap, 90u) << i;
        else
            EXPECT_LT(gap, 90u) << i;
    }
    lan_cluster_ka_master_set_sender(nullptr);
}

// The topology's start also starts the cluster key store, whose stored nodes are the first saved
// ones. Its search timer: the first search 10 to 19 s after start, then every 30 to 59 s, 1 s after
// becoming master, 10 s after a node report; a normal gateway does not search.
TEST_F(Election, SearchTiming)
{
    static fx::TempRoot *root = new fx::TempRoot();
    mkdir(root->at("/data").c_str(), 0755);
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/data"));
    ASSERT_EQ(0, gw_kv_db_init());
    ASSERT_EQ(0, gw_thread_pool_init());
    const char *stored = "{\"s1\":\"s1s1s1s1s1s1s1s1\"}";
    ASSERT_EQ(0, gw_cm_kv_s_write(LAN_CLUSTER_LK_ITEM, (const uint8_t *)stored, (uint32_t)strlen(stored) + 1));
    ASSERT_EQ(0, lan_dev_base_topo_module_init());
    EXPECT_EQ(0, lan_dev_base_topo_is_saved("s1"));
    char key[17];
    EXPECT_EQ(0, lan_cluster_get_node_local_key("s1", key));
    uint32_t d = lan_dev_base_topo_search_delay_ms();
    EXPECT_GE(d, 10000u);
    EXPECT_LE(d, 19000u);
    EXPECT_EQ(1, lan_dev_base_topo_search_tick());
    d = lan_dev_base_topo_search_delay_ms();
    EXPECT_GE(d, 30000u);
    EXPECT_LE(d, 59000u);
    tick(6); // master
    EXPECT_EQ(1000u, lan_dev_base_topo_search_delay_ms());
    lan_cluster_node a = rec("a", 5035);
    lan_cluster_master_node_change(LAN_RPC_NODE_ADD, &a);
    EXPECT_EQ(10000u, lan_dev_base_topo_search_delay_ms());
    EXPECT_EQ(0, lan_dev_base_topo_is_saved("a")) << "a node reported 0 is saved";

    // The change callback gets the member list, with the other list added.
    static std::vector<std::string> changes;
    changes.clear();
    lan_dev_base_topo_reg_change_cb([](const char (*ids)[26], int num) {
        std::string s;
        for (int i = 0; i < num; i++)
            s += (i ? "," : "") + std::string(ids[i]);
        changes.push_back(s);
    });
    tick(6); // "a" joined at the sixth master tick: the member list is reported
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ("a", changes[0]);
    const char other[2][26] = {"t1", "a"};
    lan_dev_base_topo_set_other_list(other, 2);
    EXPECT_EQ("a,t1", changes.back());
    int in_udp = 0, in_other = 0;
    ASSERT_EQ(0, lan_dev_base_topo_get_node_link("t1", &in_udp, &in_other));
    EXPECT_EQ(0, in_udp);
    EXPECT_EQ(1, in_other);
    EXPECT_EQ(1, lan_dev_base_topo_is_other_only("t1"));
    EXPECT_EQ(0, lan_dev_base_topo_is_other_only("a"));
    EXPECT_EQ(-2, lan_dev_base_topo_get_node_link(nullptr, &in_udp, &in_other));
    lan_dev_base_topo_set_other_list(nullptr, 0);
    lan_dev_base_topo_reg_change_cb(nullptr);

    lan_cluster_node m = rec("z", 9000);
    lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &m);
    EXPECT_EQ(0, lan_dev_base_topo_search_tick()) << "a normal gateway stops searching";
}


// A normal gateway's keep-alive reaches the master's port 6667 as a frame-key-2 frame of the
// exact text, with the ka_seq of the last confirmation; nothing goes while the base is disabled.
TEST_F(Election, KeepAliveToTheMaster)
{
    kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link());
    fx::GatewayIdentity ident;
    ident.dev_id = "b";
    ident.lpv = "3.5";
    fx::set_gateway_identity(ident);
    ASSERT_EQ(0, pal_sw_timer_init());
    int fd = kora_hal_net_socket_create(1);
    pal_net_set_reuse(fd); // the search service of an earlier case holds 0.0.0.0:6667
    ASSERT_EQ(0, pal_net_bind_addr(fd, 0x7F000002, LAN_CLUSTER_KA_PORT));
    ASSERT_EQ(0, lan_cluster_ka_init());
    lan_cluster_node own = rec("b", 5035, 12, 0);
    lan_cluster_ka_set_node(&own);
    lan_cluster_ka_set_seq(41);
    lan_dev_base_set_enable(0);
    EXPECT_EQ(0, lan_cluster_ka_schedule(0x7F000002, 0));
    EXPECT_EQ(0, pal_net_wait_readable(fd, 300)) << "disabled: nothing sent";
    lan_dev_base_set_enable(1);
    for (int i = 0; i < 2; i++) { // twice: the sender must come back for the next one
        EXPECT_EQ(0, lan_cluster_ka_schedule(0x7F000002, 0));
        g_now += 1000;
        ASSERT_EQ(1, pal_net_wait_readable(fd, 3000)) << i;
        uint8_t buf[512];
        uint32_t a = 0;
        uint16_t p = 0;
        int n = kora_hal_net_recvfrom(fd, buf, sizeof(buf), &a, &p);
        ASSERT_GT(n, 0);
        uint8_t *text = nullptr;
        uint32_t len = 0;
        LAN_FRAME_RELEASE_CB release = nullptr;
        ASSERT_EQ(0, gw_qx_lan_frame_unpack(buf, (uint32_t)n, &text, &len, &release));
        EXPECT_STREQ("{\"gwId\":\"b\", \"active\":2, \"lan_cap\":5035, \"lan_seq\":12, \"ka_seq\":41,\"version\":\"3.5\", "
                     "\"lan_ablilty\":3}",
                     (const char *)text);
        release(text);
    }
    pal_net_close(fd);
    kora_svc_lan_cfg_set(LAN_CFG_LINK, nullptr);
}

std::vector<std::string> g_cfm_seen;
void cfm_seen(uint32_t sender, const char *text) { g_cfm_seen.push_back(std::to_string(sender & 0xFF) + "|" + text); }

// The confirm service: a frame is read only while the listen server is enabled, of 720 bad ones
// the first is logged; sends need a network link, and a link event makes the next send open a new
// socket. The search service logs its unpack failures the same way.
TEST_F(Election, ConfirmServiceReadsAndSends)
{
    sched_test::LogCapture &log = sched_test::LogCapture::get();
    log.clear();
    kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link("127.0.0.1"));
    fx::set_nw_status(1);
    lan_cluster_master_confirm_reg_recv_cb(cfm_seen);
    const char text[] = "{\"id\":\"c\",\"cap\":5035,\"seq\":0,\"ka_seq\":3,\"lan_ablilty\":3}";
    uint8_t *frame = nullptr;
    uint32_t flen = 0;
    ASSERT_EQ(0, lan_encrpt_frame_key2((const uint8_t *)text, sizeof(text), &frame, &flen));
    g_cfm_seen.clear();
    lan_cluster_master_confirm_on_datagram(0x0A000007, frame, flen);
    qx_publish_event("lan.disable", nullptr);
    lan_cluster_master_confirm_on_datagram(0x0A000008, frame, flen);
    EXPECT_EQ(0, lan_cluster_master_confirm_broadcast(text)) << "disabled: nothing sent, no error";
    qx_publish_event("lan.enable", nullptr);
    EXPECT_EQ((std::vector<std::string>{std::string("7|") + text}), g_cfm_seen);
    pal_free(frame);
    uint8_t junk[40];
    memset(junk, 0x5a, sizeof(junk));
    for (int i = 0; i < 720; i++) {
        lan_cluster_master_confirm_on_datagram(0x0A000009, junk, sizeof(junk));
        lan_cluster_udp_search_on_datagram(0x0A000009, junk, sizeof(junk), 0);
    }
    EXPECT_EQ(1, log.count("lan_decrpt_frame_key2 error"));
    EXPECT_EQ(1, log.count("parse br msg error"));

    int fd = kora_hal_net_socket_create(1);
    pal_net_set_reuse(fd);
    ASSERT_EQ(0, pal_net_bind_addr(fd, 0x7F000002, LAN_MST_CFM_PORT));
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0, lan_cluster_master_confirm_send(text, 0x7F000002)) << i;
        ASSERT_EQ(1, pal_net_wait_readable(fd, 2000));
        uint8_t buf[512];
        uint32_t a = 0;
        uint16_t p = 0;
        int n = kora_hal_net_recvfrom(fd, buf, sizeof(buf), &a, &p);
        uint8_t *plain = nullptr;
        uint32_t plen = 0;
        ASSERT_EQ(0, lan_decrpt_frame_key2(buf, (uint32_t)n, &plain, &plen));
        EXPECT_STREQ(text, (const char *)plain);
        pal_free(plain);
        if (i == 0)
            qx_publish_event("link.switch", nullptr);
    }
    EXPECT_EQ(2, log.count("Create UDP Socket To send master confirm")) << "a new socket after the link event";
    fx::set_nw_status(0);
    EXPECT_EQ(-2, lan_cluster_master_confirm_broadcast(text));
    EXPECT_EQ(-2, lan_cluster_master_confirm_send(text, 0x7F000002));
    fx::set_nw_status(1);
    pal_net_close(fd);
    kora_svc_lan_cfg_set(LAN_CFG_LINK, nullptr);
}

} // namespace
