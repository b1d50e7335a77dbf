// The cluster base: role and master with the state hooks and the LAN RPC's master query; the node
// records' readers and order; the topology's heard map; the simple message queue's refusals.
#include "lan_cluster_base.h"
#include "lan_cluster_node.h"
#include "lan_cluster_node_search.h"
#include "lan_dev_base_topo.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"

#include "uni_time.h"

#include <gtest/gtest.h>

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pal_network.h"
#include "pal_system.h"

namespace {

// Calls the cluster base, the record readers, the topology's heard map and the message queue
// directly with fixed inputs and checks the codes and records they give back. The LanClusterBase
// tests run on a clock moved by hand and reset the modules' state afterwards; their hooks append
// to g_calls, which shows who was called, in what order and with what. The LanClusterRecords tests
// have no fixture, so the topology one clears its map itself. Steps within a test often build on
// the state the earlier ones left.
std::vector<std::string> g_calls;
// std::to_string takes the uint8_t role as a number, so role 2 with master gwM is recorded as
// "a2gwM"; the leading letter tells this hook from hook_b.
void hook_a(uint8_t role, const lan_cluster_node *m)
{
    g_calls.push_back("a" + std::to_string(role) + m->id);
}
void hook_b(uint8_t role, const lan_cluster_node *m)
{
    g_calls.push_back("b" + std::to_string(role) + m->id);
}

uint64_t g_now = 0;
uint64_t fake_clock()
{
    return g_now;
}

class LanClusterBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 7000000;
        uni_time_set_ms_clock(fake_clock);
        g_calls.clear();
    }
    // Hooks and role outlive a test object, so without the base reset a hook table filled by one
    // test would refuse the registrations of the next. The queue is torn down here even after a
    // test that never started it.
    void TearDown() override
    {
        lan_simple_mq_deinit();
        lan_cluster_base_reset();
        uni_time_set_ms_clock(nullptr);
    }
};

TEST_F(LanClusterBase, RoleChangesReachEveryHookInOrderWithTheMaster)
{
    ASSERT_EQ(0, lan_cluster_base_reg_state_cb(hook_a));
    ASSERT_EQ(0, lan_cluster_base_reg_state_cb(hook_b));
    // A null hook is refused without using up a slot: the loop below still fits
    // LAN_CLUSTER_STATE_CB_MAX - 2 more.
    EXPECT_EQ(-2, lan_cluster_base_reg_state_cb(nullptr));
    lan_cluster_node m;
    memset(&m, 0, sizeof(m));
    strcpy(m.id, "gwM");
    m.ip = 0x0A000005;
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &m));
    EXPECT_EQ((std::vector<std::string>{"a2gwM", "b2gwM"}), g_calls);
    uint32_t t = 0;
    lan_cluster_base_get_change_time(&t);
    // The clock counts milliseconds, the change time seconds: 7000000 ms reads as 7000, and the
    // 5000 ms added further down make it 7005.
    EXPECT_EQ(7000u, t);
    uint8_t role = 9;
    lan_cluster_node got;
    ASSERT_EQ(0, lan_cluster_base_master_get(&role, &got));
    EXPECT_EQ(2, role);
    EXPECT_STREQ("gwM", got.id);
    EXPECT_EQ(0, lan_cluster_base_master_get(nullptr, &got));
    // Role 3 is out of range, and the refused call leaves the state alone: the query below still
    // finds gwM.
    EXPECT_EQ(-2, lan_cluster_base_set_state(3, &m));
    // The LAN RPC's master query, by role.
    lan_rpc_master_info mi;
    ASSERT_EQ(0, lan_cluster_base_get_rpc_info(&mi));
    EXPECT_EQ(0, mi.is_master);
    EXPECT_EQ(1, mi.master_known);
    EXPECT_EQ(0x0A000005u, mi.address);
    EXPECT_STREQ("gwM", mi.id);
    strcpy(m.id, "gwSelf");
    m.ip = 0;
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &m));
    ASSERT_EQ(0, lan_cluster_base_get_rpc_info(&mi));
    EXPECT_EQ(1, mi.is_master);
    EXPECT_EQ(1, mi.master_known);
    EXPECT_STREQ("gwSelf", mi.id);
    g_now += 5000;
    // m still holds gwSelf here, so the empty id read back below shows that role 0 does not keep
    // the record it is given.
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NONE, &m));
    lan_cluster_base_get_change_time(&t);
    EXPECT_EQ(7005u, t);
    lan_cluster_base_master_get(&role, &got);
    EXPECT_EQ(0, role);
    EXPECT_EQ(0, got.id[0]) << "role 0: an all-zero record";
    ASSERT_EQ(0, lan_cluster_base_get_rpc_info(&mi));
    EXPECT_EQ(0, mi.is_master);
    EXPECT_EQ(0, mi.master_known);
    EXPECT_EQ(-2, lan_cluster_base_get_rpc_info(nullptr));
    // 32 hooks at most.
    for (int i = 2; i < LAN_CLUSTER_STATE_CB_MAX; i++)
        ASSERT_EQ(0, lan_cluster_base_reg_state_cb(hook_a));
    // By now hook_a fills many slots, as the same hook may be registered repeatedly. A full table
    // answers -1, a bad argument -2.
    EXPECT_EQ(-1, lan_cluster_base_reg_state_cb(hook_b));
    // Master capability from the LAN capability.
    struct {
        uint16_t cap;
        int can;
    } caps[] = {{0, 0}, {999, 0}, {1000, 1}, {2000, 1}};
    for (auto &c : caps) {
        lan_cluster_base_lan_cap_set(c.cap);
        EXPECT_EQ(c.can, lan_cluster_base_can_be_master()) << c.cap;
    }
}

// The keep-alive and presence reader, the confirmation's node record and the gateway order.
TEST(LanClusterRecords, ReadersTable)
{
    // The rows sit on the limits: active 1 passes and 0 fails, cap 100 passes and 99 fails, an id
    // of 25 characters passes and one of 26 fails. Absent sequence and ability fields read as 0,
    // and text that is not JSON gives -2 instead of -1.
    struct {
        const char *text;
        int rc;
        const char *id;
        uint32_t seq, cap, ka, ab;
    } cases[] = {
        {R"({"gwId":"a", "active":2, "lan_cap":5035, "lan_seq":7, "ka_seq":9,"version":"3.5", "lan_ablilty":3})", 0, "a",
         7, 5035, 9, 3},
        {R"({"gwId":"b","active":1,"lan_cap":100})", 0, "b", 0, 100, 0, 0},
        {R"({"gwId":"b","active":0,"lan_cap":5035})", -1, "", 0, 0, 0, 0},
        {R"({"active":2,"lan_cap":5035})", -1, "", 0, 0, 0, 0},
        {R"({"gwId":"b","active":2,"lan_cap":99})", -1, "", 0, 0, 0, 0},
        {R"({"gwId":"a b","active":2,"lan_cap":5035})", -1, "", 0, 0, 0, 0},
        {R"({"gwId":"abcdefghijklmnopqrstuvwxyz","active":2,"lan_cap":5035})", -1, "", 0, 0, 0, 0},
        {R"({"gwId":"abcdefghijklmnopqrstuvwxy","active":2,"lan_cap":5035})", 0, "abcdefghijklmnopqrstuvwxy", 0, 5035, 0, 0},
        {R"({"gwId":"","active":2,"lan_cap":5035})", -1, "", 0, 0, 0, 0},
        {"abc", -2, "", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Left uninitialised on purpose of the check: the zeros expected for absent fields have to
        // be written by the parser.
        lan_cluster_search_rec r;
        ASSERT_EQ(c.rc, lan_cluster_search_data_parse(c.text, &r)) << c.text;
        if (c.rc)
            continue;
        EXPECT_STREQ(c.id, r.node.id);
        EXPECT_EQ(c.seq, r.node.lan_seq);
        EXPECT_EQ(c.cap, r.node.cap);
        EXPECT_EQ(c.ka, r.ka_seq);
        EXPECT_EQ(c.ab, r.lan_ablilty);
        // The text carries no address, so the parser leaves 0 for the caller to fill in.
        EXPECT_EQ(0u, r.node.ip);
    }
    lan_cluster_search_rec r;
    memset(&r, 0, sizeof(r));
    strcpy(r.node.id, "c");
    r.node.cap = 5035;
    r.node.lan_seq = 12;
    r.ka_seq = 44;
    r.lan_ablilty = 3;
    // The writer is given no length, so the buffer must have this full size.
    char buf[LAN_CLUSTER_JSON_MAX];
    lan_cluster_node_to_json(&r, buf);
    EXPECT_STREQ(R"({"id":"c","cap":5035,"seq":12,"ka_seq":44,"lan_ablilty":3})", buf);
    lan_cluster_search_rec back;
    back.node.ip = 0x0A000003;
    ASSERT_EQ(0, lan_cluster_node_from_json(buf, &back));
    EXPECT_EQ(0x0A000003u, back.node.ip) << "the sender's address is left as it was";
    EXPECT_STREQ("c", back.node.id);
    EXPECT_EQ(12u, back.node.lan_seq);
    EXPECT_EQ(44u, back.ka_seq);
    // -8 means the text does not parse, -9 that it parses but does not make a valid record.
    EXPECT_EQ(-8, lan_cluster_node_from_json("{", &back));
    EXPECT_EQ(-9, lan_cluster_node_from_json(R"({"id":"c"})", &back));
    EXPECT_EQ(-9, lan_cluster_node_from_json(R"({"id":"c;rm","cap":1})", &back));
    EXPECT_EQ(-2, lan_cluster_node_from_json(nullptr, &back));

    // Zeroing the rest leaves id and cap as the only differences between the nodes compared.
    auto n = [](const char *id, uint16_t cap) {
        lan_cluster_node x;
        memset(&x, 0, sizeof(x));
        strcpy(x.id, id);
        x.cap = cap;
        return x;
    };
    lan_cluster_node a = n("a", 2000), b = n("b", 2000), low = n("z", 1000), hi = n("a", 1001);
    // Capability decides first and the id only breaks a tie: b beats a at 2000 each, yet z at 1000
    // loses to a at 1001.
    EXPECT_EQ(1, lan_cluster_node_is_bigger(&b, &a));
    EXPECT_EQ(0, lan_cluster_node_is_bigger(&a, &b));
    EXPECT_EQ(0, lan_cluster_node_is_bigger(&a, &a)) << "equal ids are not bigger";
    EXPECT_EQ(0, lan_cluster_node_is_bigger(&low, &hi));
    EXPECT_EQ(1, lan_cluster_node_is_bigger(&hi, &low));
    EXPECT_EQ(0, lan_cluster_node_is_bigger(nullptr, &a));
    EXPECT_EQ(1, lan_cluster_cap_is_member(100));
    EXPECT_EQ(0, lan_cluster_cap_is_member(99));
}

// What the search service hears enters the topology's map; 99 or less, refused texts and this
// gateway's own id do not.
TEST(LanClusterRecords, TopologyHearsSearchRecords)
{
    lan_dev_base_topo_reset();
    lan_dev_base_topo_search_recv(0x0A000002, R"({"gwId":"gwA","active":2,"lan_cap":5035,"lan_ablilty":3})");
    lan_dev_base_topo_search_recv(0x0A000003, R"({"gwId":"gwB","active":2,"lan_cap":99,"lan_ablilty":3})");
    lan_dev_base_topo_search_recv(0x0A000004, R"({"gwId":"gw C","active":2,"lan_cap":5035})");
    lan_dev_base_topo_search_recv(0x0A000004, nullptr);
    uint32_t ab = 0;
    uint16_t cap = 0;
    EXPECT_EQ(0, lan_dev_base_topo_get_ability("gwA", &ab));
    EXPECT_EQ(3u, ab);
    EXPECT_EQ(0, lan_dev_base_topo_get_cap("gwA", &cap));
    EXPECT_EQ(5035, cap);
    EXPECT_EQ(1, lan_dev_base_topo_is_heard("gwA"));
    EXPECT_EQ(0, lan_dev_base_topo_is_heard("gwB"));
    EXPECT_EQ(-6, lan_dev_base_topo_get_ability("gwB", &ab));
    EXPECT_EQ(-2, lan_dev_base_topo_get_ability(nullptr, &ab));
    // Heard and saved are separate: gwA is in the map but not stored. The answers also differ in
    // kind, since is_heard gives 1 for yes while is_saved gives a negative code for no.
    EXPECT_EQ(-6, lan_dev_base_topo_is_saved("gwA"));
    EXPECT_EQ(-2, lan_dev_base_topo_is_saved(nullptr));
    lan_dev_base_topo_reset();
}

TEST_F(LanClusterBase, SimpleMqRefusals)
{
    lan_mq_send_service s;
    memset(&s, 0, sizeof(s));
    strcpy(s.name, "T");
    s.direction = LAN_MQ_NODE_TO_MASTER;
    void *h = nullptr;
    // Every refusal in this test is the same -2, so the code cannot tell the causes apart. The
    // service is therefore valid but for one thing at a time, and is repaired before the next
    // step.
    EXPECT_EQ(-2, lan_simple_mq_add_send_service(&s, &h)); // before init
    ASSERT_EQ(0, lan_simple_mq_init());
    s.direction = 3;
    EXPECT_EQ(-2, lan_simple_mq_add_send_service(&s, &h));
    s.direction = LAN_MQ_NODE_TO_MASTER;
    s.name[0] = 0;
    EXPECT_EQ(-2, lan_simple_mq_add_send_service(&s, &h));
    strcpy(s.name, "T");
    ASSERT_EQ(0, lan_simple_mq_add_send_service(&s, &h));
    char t[] = "t";
    EXPECT_EQ(-2, lan_simple_mq_send(nullptr, "x", t, nullptr));
    EXPECT_EQ(-2, lan_simple_mq_send(h, "", nullptr, nullptr));
    // The service sends from node to master, so even with a valid handle it needs a master, and
    // this test has set no role.
    EXPECT_EQ(-2, lan_simple_mq_send(h, "", t, nullptr)); // no master known
    lan_mq_recv_service r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, "T");
    r.mode = LAN_MQ_MASTER_TO_NODE;
    EXPECT_EQ(-2, lan_simple_mq_add_recv_service(&r)); // no handler
}

} // namespace
