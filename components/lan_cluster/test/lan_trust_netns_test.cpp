// The LAN device base on a driven clock, in a network namespace of its own: the cluster sequence
// number kept across starts, the master role switched off and on, a start without a local key,
// and a normal gateway whose key exchange with its master never succeeds.
#include "lan_dev_base.h"
#include "lan_cluster_clock_util.h"

#include "base_event.h"
#include "kora_svc_lan.h"
#include "kora_ws_db_kv.h"
#include "lan_cluster_base.h"
#include "lan_cluster_master_core.h"
#include "lan_cluster_node.h"
#include "lan_dev_module_base.h"
#include "lan_key_exch.h"
#include "lan_master_dyn_enable.h"
#include "lan_net_svr.h"
#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "test_fixtures.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {


std::mutex g_mu;
std::vector<std::string> g_adv; // "cap/seq" of every advertisement
int on_adv(void *data)
{
    cJSON *j = (cJSON *)data;
    std::lock_guard<std::mutex> l(g_mu);
    g_adv.push_back(std::to_string((int)cJSON_GetObjectItem(j, "lan_cap")->valuedouble) + "/" +
                    std::to_string((int)cJSON_GetObjectItem(j, "lan_seq")->valuedouble));
    return 0;
}
std::vector<std::string> adv()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_adv;
}

std::string stored_seq()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(LAN_DEV_BASE_SEQ_ITEM, &d, &n) != 0 || !d)
        return "-";
    std::string s((const char *)d, strnlen((const char *)d, n));
    pal_free(d);
    return s;
}

void advance(uint64_t ms) { lcu::advance(ms, 60); }

fx::TempRoot *g_root;

class DevBase : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!fx::in_netns())
            return;
        kora_hal_log_init();
        g_root = new fx::TempRoot();
        mkdir(g_root->at("/data").c_str(), 0755);
        mkdir(g_root->at("/data/kv").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/kv/", nullptr));
        uni_time_init();
        uni_time_set_ms_clock(lcu::clock_ms);
        ASSERT_EQ(0, gw_thread_pool_init());
        ASSERT_EQ(0, qx_event_init());
        qx_subscribe_event("gw.lkg.nd.ch", "test", on_adv, SUBSCRIBE_TYPE_NORMAL);
    }
    void SetUp() override
    {
        FX_REQUIRE_NETNS();
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_adv.clear();
        }
    }
    void TearDown() override { stop(); }
    static void stop()
    {
        lan_dev_base_reset();
        lan_cluster_master_core_reset();
        lan_rpc_deinit();
        lan_cluster_base_reset();
        lan_cluster_node_info_reset();
    }
    static lan_cluster_node own()
    {
        lan_cluster_node n = {};
        lan_dev_base_get_node(&n);
        return n;
    }
};

TEST_F(DevBase, SequenceNumberIsKeptAcrossStartsAndBumpedByTen)
{
    wd_common_delete(LAN_DEV_BASE_SEQ_ITEM);
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(0u, own().lan_seq);
    EXPECT_EQ("1", stored_seq());
    EXPECT_EQ(5035, own().cap);
    EXPECT_EQ(std::vector<std::string>{"5035/0"}, adv());
    EXPECT_EQ(0, lan_dev_base_init("gwbase0001")); // once
    EXPECT_EQ(0, lan_dev_base_is_known("gwbase0001"));
    EXPECT_EQ(-6, lan_dev_base_is_known("other"));
    stop();

    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(1u, own().lan_seq);
    EXPECT_EQ("2", stored_seq());
    stop();

    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"250", 4));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(250u, own().lan_seq);
    EXPECT_EQ("251", stored_seq());
    lan_dev_base_bump_seq();
    EXPECT_EQ(4u, own().lan_seq);
    stop();

    // A text that is no number counts as 0; 255 stored wraps to "0".
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"x", 2));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(0u, own().lan_seq);
    stop();
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"255", 4));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(255u, own().lan_seq);
    EXPECT_EQ("0", stored_seq());
}

TEST_F(DevBase, MasterRoleOffAdvertisesCapNinetyNineAndOnAgainTenMore)
{
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"20", 3));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    int off = 0, on = 1;
    qx_publish_event(LAN_MASTER_ENABLE_EVENT, &off);
    EXPECT_EQ(LAN_DEV_BASE_CAP_DISABLED, own().cap);
    EXPECT_EQ(0, lan_dev_base_get_enable());
    EXPECT_EQ(0, lan_dev_base_can_be_master());
    qx_publish_event(LAN_MASTER_ENABLE_EVENT, &off); // already in force: nothing advertised
    qx_publish_event(LAN_MASTER_ENABLE_EVENT, &on);
    EXPECT_EQ(5035, own().cap);
    EXPECT_EQ(1, lan_dev_base_can_be_master());
    EXPECT_EQ((std::vector<std::string>{"5035/20", "99/20", "5035/30"}), adv());
}

TEST_F(DevBase, NoLocalKeyStartsWithoutTheResponder)
{
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    EXPECT_EQ(0, lan_key_exch_nodeB_listening());
    EXPECT_EQ(0, lan_dev_base_cluster_is_alive()); // no role yet
}

TEST_F(DevBase, AMemberWithoutKeyExchangeBumpsAfterSixtyThenEightyToOneSixtyThenHourly)
{
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    lan_cluster_node master = {};
    snprintf(master.id, sizeof(master.id), "gwmaster");
    master.ip = 0x0A000002;
    master.cap = 5035;
    lan_dev_base_state_cb(LAN_CLUSTER_ROLE_NORMAL, &master);
    const uint32_t steps_s[] = {60, 80, 100, 120, 140, 160, 3600, 3600};
    uint32_t seq = 0;
    for (uint32_t s : steps_s) {
        advance((uint64_t)(s - 1) * 1000);
        EXPECT_EQ(seq, own().lan_seq) << "early at step " << s;
        advance(1000);
        seq = (seq + 10) % 256;
        EXPECT_EQ(seq, own().lan_seq) << "step " << s;
    }
    // A successful exchange stops the checks.
    static const uint8_t key[16] = {1};
    lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_DONE, 0, key, master.ip);
    EXPECT_EQ(1, lan_dev_base_kx_ok());
    advance(3600 * 1000);
    EXPECT_EQ(seq, own().lan_seq);
    // A failed one from another address bumps at once.
    lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_DONE, -1, key, 0x0A000009);
    EXPECT_EQ(0, lan_dev_base_kx_ok());
    EXPECT_EQ((seq + 10) % 256, own().lan_seq);
}

TEST_F(DevBase, AnExchangeWithAnotherAddressThanTheMastersIsDroppedAtTheAddressCheck)
{
    ASSERT_EQ(0, wd_common_write(LAN_DEV_BASE_SEQ_ITEM, (const uint8_t *)"0", 2));
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    lan_cluster_node master = {};
    snprintf(master.id, sizeof(master.id), "gwmaster");
    master.ip = 0x0A000002;
    master.cap = 5035;
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &master));
    static const uint8_t key[16] = {2};
    lan_dev_base_kx_result_cb("", LAN_KEY_EXCH_KIND_DONE, 0, key, 0x0A000007);
    ASSERT_EQ(1, lan_dev_base_kx_ok());
    advance(299 * 1000);
    EXPECT_EQ(1, lan_dev_base_kx_ok());
    EXPECT_EQ(0u, own().lan_seq);
    advance(1000);
    EXPECT_EQ(0, lan_dev_base_kx_ok());
    EXPECT_EQ(10u, own().lan_seq);
}

TEST_F(DevBase, AMasterIsAliveWithMembersAndNeverWithACheckTimeOfZero)
{
    ASSERT_EQ(0, lan_dev_base_init("gwbase0001"));
    lan_cluster_node self = own();
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    EXPECT_EQ(0, lan_dev_base_cluster_is_alive());
    const char list[1][LAN_CLUSTER_ID_LEN + 1] = {"gwmember"};
    lan_cluster_node_info_change(list, 1);
    EXPECT_EQ(1, lan_dev_base_cluster_is_alive());
    lan_dev_base_set_check_alive_time(0);
    EXPECT_EQ(0, lan_dev_base_cluster_is_alive());
    lan_dev_base_set_check_alive_time(60);
    lan_cluster_node_info_change(nullptr, 0);
}

} // namespace
