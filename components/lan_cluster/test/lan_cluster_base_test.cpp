// The cluster base: role and master with the state hooks, the node lookups over the LAN RPC's
// table, and the simple message queue's refusals before it has services.
#include "lan_cluster_base.h"
#include "lan_cluster_node.h"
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

std::vector<std::string> g_calls;
void hook_a(uint8_t role, const lan_cluster_master_node *m)
{
    g_calls.push_back("a" + std::to_string(role) + m->gw_id);
}
void hook_b(uint8_t role, const lan_cluster_master_node *m)
{
    g_calls.push_back("b" + std::to_string(role) + m->gw_id);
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
    void TearDown() override
    {
        lan_simple_mq_deinit();
        lan_cluster_lan_stop();
        lan_cluster_base_reset();
        uni_time_set_ms_clock(nullptr);
    }
};

TEST_F(LanClusterBase, RoleChangesReachEveryHookInOrderWithTheMaster)
{
    ASSERT_EQ(0, lan_cluster_base_state_cb_register(hook_a));
    ASSERT_EQ(0, lan_cluster_base_state_cb_register(hook_b));
    EXPECT_EQ(-2, lan_cluster_base_state_cb_register(nullptr));
    lan_cluster_master_node m;
    memset(&m, 0, sizeof(m));
    strcpy(m.gw_id, "gwM");
    ASSERT_EQ(0, lan_cluster_base_state_set(LAN_CLUSTER_ROLE_NORMAL, &m));
    EXPECT_EQ((std::vector<std::string>{"a2gwM", "b2gwM"}), g_calls);
    EXPECT_EQ(7000u, lan_cluster_base_last_change_time());
    uint8_t role = 9;
    lan_cluster_master_node got;
    ASSERT_EQ(0, lan_cluster_base_master_get(&role, &got));
    EXPECT_EQ(2, role);
    EXPECT_STREQ("gwM", got.gw_id);
    EXPECT_EQ(-2, lan_cluster_base_master_get(nullptr, &got));
    EXPECT_EQ(-2, lan_cluster_base_state_set(3, &m));
    g_now += 5000;
    ASSERT_EQ(0, lan_cluster_base_state_set(LAN_CLUSTER_ROLE_NONE, nullptr));
    EXPECT_EQ(7005u, lan_cluster_base_last_change_time());
    lan_cluster_base_master_get(&role, &got);
    EXPECT_EQ(0, role);
    EXPECT_EQ(0, got.gw_id[0]); // no master: all zero
    // 32 hooks at most.
    for (int i = 2; i < LAN_CLUSTER_STATE_CB_MAX; i++)
        ASSERT_EQ(0, lan_cluster_base_state_cb_register(hook_a));
    EXPECT_EQ(-1, lan_cluster_base_state_cb_register(hook_b));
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

TEST_F(LanClusterBase, NodesAreTheLanRpcTable)
{
    uint32_t cap = 0;
    EXPECT_EQ(-6, lan_dev_base_node_cap_get("gwN", &cap)); // before the start
    EXPECT_EQ(-1, lan_cluster_node_info_is_known("gwN"));
    uint8_t key[16] = {9, 9, 9};
    lan_cluster_lan_cfg bad{"", key, 0, 0x7F000001, 100};
    EXPECT_EQ(-2, lan_cluster_lan_start(&bad));
    lan_cluster_lan_cfg nokey{"gwS", nullptr, 0, 0x7F000001, 100};
    EXPECT_EQ(-2, lan_cluster_lan_start(&nokey));
    int rc = -1;
    for (uint16_t p = 52608; p < 52708 && rc != 0; p++) {
        lan_cluster_lan_cfg cfg{"gwS", key, p, 0x7F000001, 100};
        rc = lan_cluster_lan_start(&cfg);
    }
    ASSERT_EQ(0, rc);
    lan_rpc_node_info n;
    memset(&n, 0, sizeof(n));
    strcpy(n.gw_id, "gwN");
    n.lan_cap = 3;
    ASSERT_EQ(0, lan_rpc_node_update(&n));
    EXPECT_EQ(0, lan_cluster_node_info_is_known("gwN"));
    EXPECT_EQ(-1, lan_cluster_node_info_is_known("GWN"));
    EXPECT_EQ(-1, lan_cluster_node_info_is_known(LAN_RPC_MASTER_ID));
    EXPECT_EQ(-2, lan_cluster_node_info_is_known(nullptr));
    ASSERT_EQ(0, lan_dev_base_node_cap_get("gwN", &cap));
    EXPECT_EQ(3u, cap);
    EXPECT_EQ(-6, lan_dev_base_node_cap_get(LAN_RPC_MASTER_ID, &cap));
    EXPECT_EQ(-2, lan_dev_base_node_cap_get(nullptr, &cap));
}

std::mutex g_mu;
std::condition_variable g_cv;
std::string g_got;
int got_cb(const char *sender, uint32_t, const char *text, void *)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_got = std::string(sender) + "|" + text;
    g_cv.notify_all();
    return 0;
}

// The serve thread handles a node's datagram without the test polling.
TEST_F(LanClusterBase, ServeThreadHandlesDatagrams)
{
    const uint8_t key[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(-2, lan_cluster_lan_serve_start()); // before the LAN start
    uint16_t port = 0;
    for (uint16_t p = 53608; p < 53708 && !port; p++) {
        lan_cluster_lan_cfg cfg{"gwS", key, p, 0x7F000001, 1000};
        if (lan_cluster_lan_start(&cfg) == 0)
            port = p;
    }
    ASSERT_NE(0, port);
    int fd = kora_hal_net_socket_create(1);
    uint16_t peer_port = 0;
    for (uint16_t p = port + 1; p < port + 100 && !peer_port; p++)
        if (pal_net_bind_addr(fd, 0x7F000001, p) == 0)
            peer_port = p;
    lan_rpc_node_info n;
    memset(&n, 0, sizeof(n));
    strcpy(n.gw_id, "gwN");
    n.ip = 0x7F000001;
    ASSERT_EQ(0, lan_rpc_node_update(&n));
    ASSERT_EQ(0, lan_rpc_node_port_set("gwN", peer_port));
    ASSERT_EQ(0, lan_rpc_node_key_set("gwN", key));
    ASSERT_EQ(0, lan_rpc_method_register("m", got_cb, nullptr));
    ASSERT_EQ(0, lan_cluster_lan_serve_start());
    ASSERT_EQ(0, lan_cluster_lan_serve_start());
    const char body[] = "\0\0\0\1m\0hi";
    uint8_t *f = nullptr;
    int len = lan_rpc_frame_build(1, (const uint8_t *)body, sizeof(body), key, &f);
    ASSERT_EQ(len, pal_net_send_to(fd, f, (uint32_t)len, 0x7F000001, port));
    pal_free(f);
    {
        std::unique_lock<std::mutex> l(g_mu);
        g_cv.wait_for(l, std::chrono::seconds(10), [] { return !g_got.empty(); });
        EXPECT_EQ("gwN|hi", g_got);
    }
    lan_cluster_lan_serve_stop();
    lan_rpc_method_unregister("m");
    pal_net_close(fd);
}

TEST_F(LanClusterBase, SimpleMqRefusals)
{
    lan_simple_mq_send_svc s;
    memset(&s, 0, sizeof(s));
    strcpy(s.name, "T");
    s.target = LAN_SIMPLE_MQ_TARGET_MASTER;
    void *h = nullptr;
    EXPECT_EQ(-2, lan_simple_mq_add_send_service(&s, &h)); // before init
    ASSERT_EQ(0, lan_simple_mq_init());
    s.target = 3;
    EXPECT_EQ(-2, lan_simple_mq_add_send_service(&s, &h));
    s.target = LAN_SIMPLE_MQ_TARGET_MASTER;
    ASSERT_EQ(0, lan_simple_mq_add_send_service(&s, &h));
    EXPECT_EQ(-2, lan_simple_mq_send(nullptr, "x", "t", nullptr));
    EXPECT_EQ(-2, lan_simple_mq_send(h, "", nullptr, nullptr));
    EXPECT_EQ(-6, lan_simple_mq_send(h, "", "t", nullptr)); // no master known
    lan_simple_mq_recv_svc r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, "T");
    EXPECT_EQ(-2, lan_simple_mq_add_recv_service(&r)); // no handler
    EXPECT_EQ(0, lan_simple_mq_pending());
}

} // namespace
