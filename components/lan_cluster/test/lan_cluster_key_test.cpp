// The cluster's trust material: the local-key store with its 60 s write-behind on the driven
// clock, and the protocol versions beside it.
#include "lan_dev_base_local_key.h"

#include "gw_kv_db.h"
#include "kora_ws_db_kv.h"
#include "kv_storge.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "test_fixtures.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::atomic<uint64_t> g_ms{1000000};
uint64_t clock_ms() { return g_ms.load(); }

fx::TempRoot *g_root;

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_root = new fx::TempRoot();
        mkdir(g_root->at("/data").c_str(), 0755);
        static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(0, kvs_init("/data/", key, 16));
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, gw_kv_db_init());
        uni_time_init();
        uni_time_set_ms_clock(clock_ms);
        ASSERT_EQ(0, gw_thread_pool_init());
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::string stored()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (gw_cm_kv_s_read(LAN_CLUSTER_LK_ITEM, &d, &n) != 0 || !d)
        return "-";
    std::string s((const char *)d, n);
    pal_free(d);
    return s;
}

lan_cluster_lk_node node(const std::string &id, const std::string &key)
{
    lan_cluster_lk_node n = {};
    snprintf(n.id, sizeof n.id, "%s", id.c_str());
    snprintf(n.local_key, sizeof n.local_key, "%s", key.c_str());
    n.ok = 1;
    return n;
}

// Moves the driven clock, wakes the timer thread (it sleeps for the time it had computed) and
// gives the pool thread time to run what fell due.
void advance(uint64_t ms)
{
    static TIMER_ID waker = nullptr;
    if (!waker)
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker));
    g_ms += ms;
    sys_start_timer(waker, 1, TIMER_ONCE);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

class LocalKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        lan_cluster_local_key_deinit();
        gw_cm_kv_s_delete(LAN_CLUSTER_LK_ITEM);
        ASSERT_EQ(0, lan_cluster_local_key_init());
    }
};

TEST_F(LocalKeys, AChangeIsWrittenSixtySecondsAfterTheLastOneAndSurvivesARestart)
{
    ASSERT_EQ(0, wd_common_write("cls_local_key", (const uint8_t *)"x", 2));
    lan_cluster_local_key_deinit();
    ASSERT_EQ(0, lan_cluster_local_key_init());
    uint8_t *d = nullptr;
    uint32_t n = 0;
    EXPECT_NE(0, wd_common_read("cls_local_key", &d, &n)); // the legacy item goes at start
    pal_free(d);

    lan_cluster_lk_node a = node("gwa", "aaaaaaaaaaaaaaaa");
    ASSERT_EQ(0, lan_cluster_save_local_key(&a, 1));
    advance(59000);
    EXPECT_EQ("-", stored());
    lan_cluster_lk_node b = node("gwb", "bbbbbbbbbbbbbbbb");
    ASSERT_EQ(0, lan_cluster_save_local_key(&b, 1)); // restarts the 60 s
    advance(59000);
    EXPECT_EQ("-", stored());
    advance(1500);
    EXPECT_EQ(std::string("{\"gwa\":\"aaaaaaaaaaaaaaaa\",\"gwb\":\"bbbbbbbbbbbbbbbb\"}") + '\0', stored());

    // The same key again is no change: nothing is written.
    gw_cm_kv_s_delete(LAN_CLUSTER_LK_ITEM);
    ASSERT_EQ(0, lan_cluster_save_local_key(&a, 1));
    advance(61000);
    EXPECT_EQ("-", stored());
    // A new key replaces the old one.
    a = node("gwa", "cccccccccccccccc");
    ASSERT_EQ(0, lan_cluster_save_local_key(&a, 1));
    advance(61000);
    EXPECT_NE(std::string::npos, stored().find("\"gwa\":\"cccccccccccccccc\""));

    // A restart loads the table; a second init keeps it.
    lan_cluster_local_key_deinit();
    ASSERT_EQ(0, lan_cluster_local_key_init());
    ASSERT_EQ(0, lan_cluster_local_key_init());
    char key[17] = "";
    ASSERT_EQ(0, lan_cluster_get_node_local_key("gwb", key));
    EXPECT_STREQ("bbbbbbbbbbbbbbbb", key);
    char pv[11] = "";
    EXPECT_EQ(-6, lan_cluster_get_node_pv("gwb", pv)); // versions do not survive a restart
}

TEST_F(LocalKeys, ReadsAndTheirRefusals)
{
    char key[17] = "", buf[8] = "", pv[11] = "";
    EXPECT_EQ(-6, lan_cluster_get_node_local_key("gwx", key));
    EXPECT_EQ(-2, lan_cluster_get_node_local_key(nullptr, key));
    EXPECT_EQ(-8, lan_cluster_get_local_key("gwx", buf, sizeof buf));
    uint32_t cnt = 7;
    lan_cluster_lk_node *all = nullptr;
    EXPECT_EQ(-2, lan_cluster_get_all_local_key(&cnt, &all));
    EXPECT_EQ(nullptr, all);
    EXPECT_EQ(-2, lan_cluster_save_local_key(nullptr, 1));

    lan_cluster_lk_node v[2] = {node("gw1", "1111111111111111"), node("gw2", "2222222222222222")};
    ASSERT_EQ(0, lan_cluster_save_local_key(v, 2));
    ASSERT_EQ(0, lan_cluster_get_local_key("gw1", buf, sizeof buf));
    EXPECT_STREQ("1111111", buf); // cut to the buffer
    ASSERT_EQ(0, lan_cluster_get_all_local_key(&cnt, &all));
    ASSERT_EQ(2u, cnt);
    EXPECT_STREQ("gw1", all[0].id);
    EXPECT_STREQ("2222222222222222", all[1].local_key);
    EXPECT_EQ(1u, all[1].ok);
    pal_free(all);

    // A version is kept to 10 characters; a key without one fails the pair read.
    ASSERT_EQ(0, lan_cluster_set_node_pv("gw1", "2.3.456789XYZ"));
    ASSERT_EQ(0, lan_cluster_get_node_pv("gw1", pv));
    EXPECT_STREQ("2.3.456789", pv);
    EXPECT_EQ(-6, lan_cluster_get_node_pv("gw2", pv));
    EXPECT_EQ(-2, lan_cluster_set_node_pv(nullptr, "2.3"));
}

TEST_F(LocalKeys, MoreThanSixtyFourAreDroppedAtTheNextStore)
{
    for (int i = 0; i < 65; i++) {
        lan_cluster_lk_node n = node("gw" + std::to_string(i), "kkkkkkkkkkkkkkkk");
        ASSERT_EQ(0, lan_cluster_save_local_key(&n, 1));
    }
    lan_cluster_lk_node last = node("gwlast", "llllllllllllllll");
    ASSERT_EQ(0, lan_cluster_save_local_key(&last, 1));
    uint32_t cnt = 0;
    lan_cluster_lk_node *all = nullptr;
    ASSERT_EQ(0, lan_cluster_get_all_local_key(&cnt, &all));
    EXPECT_EQ(1u, cnt);
    EXPECT_STREQ("gwlast", all[0].id);
    pal_free(all);
}

TEST_F(LocalKeys, CollectorTakesSavedKeysOrTheHooksWithinItsCapacity)
{
    lan_cluster_lk_node v[2] = {node("gw1", "1111111111111111"), node("gw2", "2222222222222222")};
    ASSERT_EQ(0, lan_cluster_save_local_key(v, 2));
    lan_cluster_lk_node out[2] = {};
    lan_cluster_lk_collector c = {out, 0, 2};
    EXPECT_EQ(0, __load_node_local_key_cb(&c, "gwnone")); // no key: skipped
    EXPECT_EQ(0u, c.cnt);
    lan_cluster_local_key_hook_set([](const char *id, char key[17]) {
        if (!strcmp(id, "gwhook"))
            strcpy(key, "hhhhhhhhhhhhhhhh");
    });
    EXPECT_EQ(0, __load_node_local_key_cb(&c, "gwhook"));
    EXPECT_EQ(0, __load_node_local_key_cb(&c, "gw1"));
    EXPECT_EQ(0, __load_node_local_key_cb(&c, "gw2")); // full: not added, no failure
    lan_cluster_local_key_hook_set(nullptr);
    ASSERT_EQ(2u, c.cnt);
    EXPECT_STREQ("gwhook", out[0].id);
    EXPECT_STREQ("hhhhhhhhhhhhhhhh", out[0].local_key);
    EXPECT_STREQ("1111111111111111", out[1].local_key);
}

TEST_F(LocalKeys, AStoredTextThatIsNotAnObjectLeavesTheStoreUnstarted)
{
    lan_cluster_local_key_deinit();
    ASSERT_EQ(0, gw_cm_kv_s_write(LAN_CLUSTER_LK_ITEM, (const uint8_t *)"[1]", 4));
    EXPECT_EQ(-8, lan_cluster_local_key_init());
    lan_cluster_lk_node a = node("gwa", "aaaaaaaaaaaaaaaa");
    EXPECT_EQ(0, lan_cluster_save_local_key(&a, 1)); // nothing to store into
    char key[17];
    EXPECT_EQ(-6, lan_cluster_get_node_local_key("gwa", key));
}

} // namespace
