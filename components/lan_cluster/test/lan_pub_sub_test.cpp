// LAN publish/subscribe on one gateway: the texts byte for byte, the client's role hook and check
// schedule, and the center on the master (local and remote subscribers, filters, device lists,
// the publications held for the gateways that subscribe again after a change of master, the loss
// of the master role), with the named services of the LAN library on top.
#include "lan_pub_sub_mq.h"
#include "lan_pub_sub_mq_center.h"
#include "lan_cluster_clock_util.h"

#include "base_event.h"
#include "base_resource_ref.h"
#include "gw_cntl.h"
#include "lan_cluster_base.h"
#include "lan_dev_base_topo.h"
#include "lan_dev_module_base.h"
#include "lan_msg_reliable_trans.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

const char *const OWN = "gwM";

struct Env : public ::testing::Environment {
    void SetUp() override
    {
        sched_test::LogCapture::get();
        uni_time_init();
        uni_time_set_ms_clock(lcu::clock_ms);
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, gw_thread_pool_init());
        ASSERT_EQ(0, base_resource_ref_init());
        ASSERT_EQ(0, lan_dev_module_base_init());
        // The LAN RPC holds the services' methods; with no LAN link it opens no socket.
        qx_event_init();
        lan_rpc_params p = {1, nullptr, lan_cluster_base_get_rpc_info};
        ASSERT_EQ(0, lan_rpc_init(&p));
        snprintf(get_gw_cntl()->gw_if.id, sizeof(get_gw_cntl()->gw_if.id), "%s", OWN);
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::vector<std::string> g_got; // "tag|content"
int got_a(const char *content, void *)
{
    g_got.push_back(std::string("a|") + content);
    return 0;
}
int got_b(const char *content, void *)
{
    g_got.push_back(std::string("b|") + content);
    return 0;
}

lan_sub_svc_desc sub_desc(const char *topic, LAN_PUB_SUB_CB cb, uint32_t omit, const char *param = nullptr,
                          LAN_PUB_SUB_FILTER filter = nullptr)
{
    lan_sub_svc_desc d;
    memset(&d, 0, sizeof(d));
    snprintf(d.topic, sizeof(d.topic), "%s", topic);
    d.cb = cb;
    d.omit_own = omit;
    d.param = param;
    d.filter = filter;
    return d;
}

lan_cluster_node rec(const char *id, uint32_t ip, uint16_t cap)
{
    lan_cluster_node n;
    memset(&n, 0, sizeof(n));
    snprintf(n.id, sizeof(n.id), "%s", id);
    n.ip = ip;
    n.cap = cap;
    return n;
}

std::string subers(const char *topic)
{
    char buf[256];
    return lan_pub_sub_mq_center_subers(topic, buf, sizeof(buf)) == 0 ? buf : "-";
}

class PubSub : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_got.clear();
        // Reliable messaging with the master gwZ and the members gwB and gwC as peers; nothing
        // answers here, so what is queued stays queued for the test's short life.
        lan_msg_reli_cfg cfg = {16, 5, 10, 5, 256};
        ASSERT_EQ(0, lan_msg_reli_trans_init(&cfg));
        for (const char *p : {"gwZ", "gwB", "gwC"})
            ASSERT_EQ(0, lan_msg_add_peer_node(p));
        ASSERT_EQ(0, lan_simple_mq_init());
        sched_test::LogCapture::get().clear();
        ASSERT_EQ(0, lan_pub_sub_mq_init());
        ASSERT_EQ(0, lan_pub_sub_mq_init());
        ASSERT_EQ(0, lan_pub_sub_mq_center_init());
        ASSERT_EQ(0, lan_pub_sub_mq_center_init());
    }
    void TearDown() override
    {
        lan_simple_mq_deinit(); // first: the queues refer to the entries
        lan_pub_sub_mq_center_deinit();
        lan_pub_sub_mq_deinit();
        lan_cluster_base_reset();
    }
    void become_master()
    {
        lan_cluster_node self = rec(OWN, 0, 5035);
        ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    }
    void become_normal()
    {
        lan_cluster_node m = rec("gwZ", 0x0A000009, 5035);
        ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &m));
    }
    // Messages queued for the peer since the last clear: the first of a queue posts the sender.
    static int queued_to(const char *peer)
    {
        return sched_test::LogCapture::get().count(std::string("lan_msg_reli_send. kora_hal_semaphore_post. id[") + peer + "]");
    }
    static bool send_failed() { return sched_test::LogCapture::get().contains("lan_simple_mq_send error"); }
    void *publisher(const char *topic)
    {
        void *h = nullptr;
        EXPECT_EQ(0, lan_pub_sub_mq_add_publish_service(topic, &h));
        return h;
    }
};

} // namespace

TEST(PubSubText, EncodersWriteTheExactBytesAndReadersReprintTheContent)
{
    char buf[256];
    ASSERT_EQ(0, lan_pub_sub_mq_sub_msgToJson("LAN_SECURITY", "p1", buf, sizeof(buf)));
    EXPECT_STREQ("{\"topic\":\"LAN_SECURITY\", \"param\":\"p1\"}", buf);
    ASSERT_EQ(0, lan_pub_sub_mq_sub_msgToJson("LAN_SECURITY", "", buf, sizeof(buf)));
    EXPECT_STREQ("{\"topic\":\"LAN_SECURITY\", \"param\":\"\"}", buf);
    ASSERT_EQ(0, lan_pub_sub_mq_sub_msgToJson("LAN_SECURITY", nullptr, buf, sizeof(buf)));
    EXPECT_STREQ("{\"topic\":\"LAN_SECURITY\" }", buf);
    // A param is written as a JSON string, whatever it holds.
    ASSERT_EQ(0, lan_pub_sub_mq_sub_msgToJson("T", "a\"b", buf, lan_pub_sub_sub_text_size("T", "a\"b")));
    EXPECT_STREQ("{\"topic\":\"T\", \"param\":\"a\\\"b\"}", buf);
    const char *c = "{\"type\":1, \"alarm\":1, \"delay\":0}";
    ASSERT_EQ(0, lan_pub_sub_mq_pub_msgToJson("LAN_SECURITY", c, buf, lan_pub_sub_pub_text_size("LAN_SECURITY", c)));
    EXPECT_STREQ("{\"topic\":\"LAN_SECURITY\",\"content\":{\"type\":1, \"alarm\":1, \"delay\":0}}", buf);
    ASSERT_EQ(0, lan_pub_sub_mq_push_msgToJson("LAN_SECURITY", c, "a", buf, sizeof(buf)));
    EXPECT_STREQ("{\"topic\":\"LAN_SECURITY\",\"content\":{\"type\":1, \"alarm\":1, \"delay\":0},\"src_id\":\"a\"}", buf);
    EXPECT_EQ(-1, lan_pub_sub_mq_push_msgToJson("LAN_SECURITY", c, "a", buf, 40));
    EXPECT_EQ(-2, lan_pub_sub_mq_pub_msgToJson(nullptr, c, buf, sizeof(buf)));

    struct Case {
        const char *text;
        int rc;
        const char *content; // re-printed
    } pushes[] = {
        {"{\"topic\":\"T\",\"content\":{\"a\": 1 ,\"b\":[1, 2]},\"src_id\":\"gwB\"}", 0, "{\"a\":1,\"b\":[1,2]}"},
        {"{\"topic\":\"T\",\"content\":{},\"src_id\":\"\"}", 0, "{}"},
        {"{\"topic\":\"T\",\"content\":\"{}\",\"src_id\":\"gwB\"}", -9, nullptr},
        {"{\"topic\":\"T\",\"content\":{}}", -9, nullptr},
        {"{\"topic\":1,\"content\":{},\"src_id\":\"gwB\"}", -9, nullptr},
        {"{\"topic\":\"T\\\"x\",\"content\":{},\"src_id\":\"gwB\"}", -9, nullptr},
        {"{\"topic\":\"T\",\"content\":{},\"src_id\":\"gw\\\"B\"}", -9, nullptr},
        {"{\"topic\":\"0123456789012345678901234567890123\",\"content\":{},\"src_id\":\"gwB\"}", -9, nullptr},
    };
    for (const Case &k : pushes) {
        SCOPED_TRACE(k.text);
        cJSON *root = cJSON_Parse(k.text);
        ASSERT_NE(nullptr, root);
        const char *topic = nullptr, *src = nullptr;
        char *content = nullptr;
        EXPECT_EQ(k.rc, lan_pub_sub_mq_push_msgFromJson(root, &topic, &content, &src));
        if (k.rc == 0) {
            EXPECT_STREQ("T", topic);
            EXPECT_STREQ(k.content, content);
        }
        pal_free(content);
        cJSON_Delete(root);
    }
    cJSON *root = cJSON_Parse("{\"topic\":\"T\"}");
    const char *topic = nullptr, *param = "x";
    ASSERT_EQ(0, lan_pub_sub_mq_sub_msgFromJson(root, &topic, &param));
    EXPECT_EQ(nullptr, param);
    cJSON_Delete(root);
    root = cJSON_Parse("{\"topic\":\"T\",\"param\":3}");
    EXPECT_EQ(-9, lan_pub_sub_mq_sub_msgFromJson(root, &topic, &param));
    cJSON_Delete(root);
    EXPECT_EQ(-2, lan_pub_sub_mq_sub_msgFromJson(nullptr, &topic, &param));
}

TEST_F(PubSub, WithoutAClusterAPublicationIsDroppedAndTheApiChecksItsArguments)
{
    void *h = publisher("LAN_SECURITY");
    lan_sub_svc_desc d = sub_desc("LAN_SECURITY", got_a, 0);
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&d));
    EXPECT_EQ(0, lan_pub_sub_mq_publish(h, "{\"a\":1}"));
    EXPECT_TRUE(g_got.empty());
    EXPECT_EQ(-2, lan_pub_sub_mq_publish(h, "not json"));
    EXPECT_EQ(-2, lan_pub_sub_mq_publish(h, "[1]"));
    lan_sub_svc_desc bad = sub_desc("", got_a, 0);
    EXPECT_EQ(-2, lan_pub_sub_mq_add_subscribe_service(&bad));
    bad = sub_desc("T\"", got_a, 0);
    EXPECT_EQ(-2, lan_pub_sub_mq_add_subscribe_service(&bad));
    bad = sub_desc("T", nullptr, 0);
    EXPECT_EQ(-2, lan_pub_sub_mq_add_subscribe_service(&bad));
    EXPECT_EQ(-2, lan_pub_sub_mq_add_subscribe_service(nullptr));
    LAN_PUB_SUB_FILTER f;
    EXPECT_EQ(-6, lan_pub_sub_mq_filter_get("OTHER", &f));
    EXPECT_EQ(0, lan_pub_sub_mq_filter_get("LAN_SECURITY", &f));
    lan_pub_sub_mq_deinit();
    EXPECT_EQ(-2, lan_pub_sub_mq_add_subscribe_service(&d));
    EXPECT_EQ(-2, lan_pub_sub_mq_publish(h, "{}"));
}

TEST_F(PubSub, OnTheMasterPublicationsReachTheLocalSubscriptionsThroughTheCenter)
{
    become_master();
    lan_sub_svc_desc keep = sub_desc("LAN_SECURITY", got_a, 0);
    lan_sub_svc_desc omit = sub_desc("OMIT", got_a, 1);
    lan_sub_svc_desc lower = sub_desc("lan_security", got_b, 0);
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&keep));
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&omit));
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&lower));
    EXPECT_EQ(LAN_SUB_ST_OK, lan_pub_sub_mq_sub_state("LAN_SECURITY"));
    EXPECT_EQ("local", subers("LAN_SECURITY"));
    void *h = publisher("LAN_SECURITY");
    ASSERT_EQ(0, lan_pub_sub_mq_publish(h, "{\"type\":1, \"alarm\":1, \"delay\":0}"));
    ASSERT_EQ(std::vector<std::string>{"a|{\"type\":1,\"alarm\":1,\"delay\":0}"}, g_got);
    // This gateway's own publication reaches an entry without the omit-own flag only.
    g_got.clear();
    ASSERT_EQ(0, lan_pub_sub_mq_publish(publisher("OMIT"), "{}"));
    EXPECT_TRUE(g_got.empty());
    ASSERT_EQ(0, lan_pub_sub_mq_local_push("{\"topic\":\"OMIT\",\"content\":{},\"src_id\":\"gwB\"}"));
    EXPECT_EQ(1u, g_got.size());
    // A topic without subscribers: -6, nothing sent.
    EXPECT_EQ(-6, lan_pub_sub_mq_publish(publisher("NOBODY"), "{}"));
    // A push for a topic with two entries goes to the newest only.
    g_got.clear();
    lan_sub_svc_desc second = sub_desc("LAN_SECURITY", got_b, 0);
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&second));
    EXPECT_EQ("local", subers("LAN_SECURITY"));
    ASSERT_EQ(0, lan_pub_sub_mq_publish(h, "{}"));
    EXPECT_EQ(std::vector<std::string>{"b|{}"}, g_got);
}

TEST_F(PubSub, TheCenterKeepsOneSubscriberAGatewayAndPushesEveryPublication)
{
    become_master();
    lan_sub_svc_desc mine = sub_desc("T", got_a, 0);
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&mine));
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwB", "{\"topic\":\"T\", \"param\":\"p1\"}", nullptr));
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwC", "{\"topic\":\"T\" }", nullptr));
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwB", "{\"topic\":\"T\", \"param\":\"p2\"}", nullptr));
    EXPECT_EQ("gwC,gwB,local", subers("T"));
    EXPECT_EQ(-8, lan_pub_sub_mq_center_sub_handler("gwB", "{", nullptr));
    EXPECT_EQ(-9, lan_pub_sub_mq_center_sub_handler("gwB", "{\"param\":\"x\"}", nullptr));
    EXPECT_EQ(-2, lan_pub_sub_mq_center_sub_handler("gw\"B", "{\"topic\":\"T\" }", nullptr));
    // A remote publication: pushed to every subscriber, the local one with the sender as src_id.
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_pub_sub_mq_center_pub_handler("gwB", "{\"topic\":\"T\",\"content\":{\"x\": 1}}", nullptr));
    EXPECT_EQ(std::vector<std::string>{"a|{\"x\":1}"}, g_got);
    EXPECT_EQ(1, queued_to("gwB"));
    EXPECT_EQ(1, queued_to("gwC"));
    EXPECT_FALSE(send_failed());
    EXPECT_EQ(-6, lan_pub_sub_mq_center_pub_handler("gwB", "{\"topic\":\"t\",\"content\":{}}", nullptr));
    EXPECT_EQ(-9, lan_pub_sub_mq_center_pub_handler("gwB", "{\"topic\":\"T\",\"content\":\"x\"}", nullptr));
    // Losing the master role empties the center; becoming master again starts from nothing.
    become_normal();
    EXPECT_EQ("-", subers("T"));
    become_master();
    EXPECT_EQ("local", subers("T"));
}

// A new master's members subscribe again only once they follow it: what was published before
// reaches each of them when it subscribes, for five minutes, the last sixteen at most.
TEST_F(PubSub, ANewMasterHoldsItsFirstPublicationsForTheGatewaysThatSubscribeAgain)
{
    become_master();
    lan_sub_svc_desc mine = sub_desc("T", got_a, 0);
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&mine));
    void *h = publisher("T");
    ASSERT_EQ(0, lan_pub_sub_mq_publish(h, "{\"mode\":1}"));
    ASSERT_EQ(0, lan_pub_sub_mq_center_pub_handler("gwC", "{\"topic\":\"T\",\"content\":{\"mode\":2}}", nullptr));
    ASSERT_EQ(0, lan_pub_sub_mq_publish(h, "{\"mode\":3}"));
    EXPECT_EQ(-6, lan_pub_sub_mq_publish(publisher("U"), "{\"u\":1}")); // no subscriber yet: -6 as before
    EXPECT_EQ(3u, g_got.size());
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwB", "{\"topic\":\"T\" }", nullptr));
    auto &log = sched_test::LogCapture::get();
    EXPECT_EQ(2, log.count("replay topic:T from gwM to gwB"));
    EXPECT_EQ(1, log.count("replay topic:T from gwC to gwB"));
    EXPECT_EQ(1, queued_to("gwB"));
    EXPECT_FALSE(send_failed());
    // gwC published after the first: it gets only what came after its own.
    log.clear();
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwC", "{\"topic\":\"T\" }", nullptr));
    EXPECT_EQ(1, log.count("replay topic:T from gwM to gwC"));
    EXPECT_FALSE(log.contains("from gwC to gwC"));
    // Subscribing again is no new subscriber; a topic nobody subscribed to is held too.
    log.clear();
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwB", "{\"topic\":\"T\", \"param\":\"p\"}", nullptr));
    EXPECT_FALSE(log.contains("replay topic"));
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwB", "{\"topic\":\"U\" }", nullptr));
    EXPECT_EQ(1, log.count("replay topic:U from gwM to gwB"));
    // Sixteen at most, the oldest go first.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(0, lan_pub_sub_mq_publish(h, ("{\"n\":" + std::to_string(i) + "}").c_str()));
    log.clear();
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwZ", "{\"topic\":\"T\" }", nullptr));
    EXPECT_EQ(16, log.count("replay topic:T from gwM to gwZ"));
    // Five minutes after becoming master nothing is held any more.
    lcu::advance(LAN_CENTER_HOLD_MS);
    ASSERT_EQ(0, lan_pub_sub_mq_publish(h, "{\"late\":1}"));
    log.clear();
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwY", "{\"topic\":\"T\" }", nullptr));
    EXPECT_FALSE(log.contains("replay topic"));
    // A master again after another one: it holds its own first publications, none of the old.
    become_normal();
    become_master();
    ASSERT_EQ(0, lan_pub_sub_mq_publish(h, "{\"again\":1}"));
    log.clear();
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwB", "{\"topic\":\"T\" }", nullptr));
    EXPECT_EQ(1, log.count("replay topic:T from gwM to gwB")); // {"again":1}
}

namespace {
// Keeps the push from subscribers whose param is "no".namespace {
// Keeps the push from subscribers whose param is "no".
int filter_no(const char *, const char *param)
{
    return param && !strcmp(param, "no");
}
} // namespace

TEST_F(PubSub, TheMastersFilterKeepsPushesFromMatchingSubscribers)
{
    become_master();
    lan_sub_svc_desc mine = sub_desc("F", got_a, 0, "no", filter_no);
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&mine));
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwB", "{\"topic\":\"F\", \"param\":\"no\"}", nullptr));
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwC", "{\"topic\":\"F\", \"param\":\"yes\"}", nullptr));
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_pub_sub_mq_publish(publisher("F"), "{}"));
    EXPECT_TRUE(g_got.empty()); // the master's own subscriber is filtered the same way
    EXPECT_EQ(0, queued_to("gwB"));
    EXPECT_EQ(1, queued_to("gwC"));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("omit node: gwB"));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("omit node: local"));
}

TEST_F(PubSub, DeviceListsNameTheBestMemberAndAreAnnouncedAfterChanges)
{
    become_master();
    lan_sub_svc_desc mine = sub_desc("D", got_a, 0);
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&mine));
    const char *ask = "{\"topic\":\"D\", \"param\":\"_meta_need_dev_list\"}";
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwB", ask, nullptr));
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwC", ask, nullptr));
    char members[128], owner[26];
    ASSERT_EQ(0, lan_pub_sub_mq_center_dev_list("D", members, sizeof(members), owner));
    EXPECT_STREQ("gwC,gwB", members);
    EXPECT_STREQ("gwC", owner); // equal capability: the id that sorts last
    sched_test::LogCapture::get().clear();
    lan_pub_sub_mq_center_sync();
    EXPECT_TRUE(sched_test::LogCapture::get().contains(
        "push topic:[D] [{\"meta\":{\"topic_dev_list\":\"gwC,gwB\", \"topic_owner\":\"gwC\"}}]"));
    ASSERT_EQ(1u, g_got.size()); // the local subscriber reads the content re-printed
    EXPECT_EQ("a|{\"meta\":{\"topic_dev_list\":\"gwC,gwB\",\"topic_owner\":\"gwC\"}}", g_got[0]);
    // Announced once per change.
    g_got.clear();
    lan_pub_sub_mq_center_sync();
    EXPECT_TRUE(g_got.empty());
    // The owner leaves: the best remaining member owns the list.
    lan_pub_sub_mq_center_node_cb("gwC", 1); // not a leave
    lan_pub_sub_mq_center_node_cb("gwC", 2);
    ASSERT_EQ(0, lan_pub_sub_mq_center_dev_list("D", members, sizeof(members), owner));
    EXPECT_STREQ("gwB", members);
    EXPECT_STREQ("gwB", owner);
    lan_pub_sub_mq_center_node_cb("gwB", 2);
    ASSERT_EQ(0, lan_pub_sub_mq_center_dev_list("D", members, sizeof(members), owner));
    EXPECT_STREQ("", owner);
    lan_pub_sub_mq_center_sync();
    ASSERT_EQ(1u, g_got.size());
    EXPECT_EQ("a|{\"meta\":{\"topic_dev_list\":\"\",\"topic_owner\":\"\"}}", g_got[0]);
    // The master itself asks: its own id (capability of this gateway) takes the list.
    ASSERT_EQ(0, lan_pub_sub_mq_sub_param_set("D", "_meta_need_dev_list"));
    ASSERT_EQ(0, lan_pub_sub_mq_center_dev_list("D", members, sizeof(members), owner));
    EXPECT_STREQ(OWN, members);
    EXPECT_STREQ(OWN, owner);
}

TEST_F(PubSub, ANormalGatewayResendsUnconfirmedSubscriptionsOnItsSchedule)
{
    lan_sub_svc_desc d = sub_desc("T", got_a, 0, "");
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&d));
    uint16_t undo = 0, pass = 0;
    uint32_t delay = 0;
    lan_pub_sub_mq_status(&undo, &pass, &delay);
    EXPECT_EQ(1, undo);
    EXPECT_EQ(3000u, delay);
    // The check does nothing while the role is not normal.
    lan_pub_sub_mq_check();
    lan_pub_sub_mq_status(&undo, &pass, &delay);
    EXPECT_EQ(0, pass);
    become_normal();
    lan_pub_sub_mq_status(&undo, &pass, &delay);
    EXPECT_GE(delay, 10000u);
    EXPECT_LE(delay, 19000u);
    uint32_t want[] = {30000, 40000, 50000, 60000, 70000, 3600000, 3600000};
    for (uint32_t w : want) {
        lan_pub_sub_mq_check();
        lan_pub_sub_mq_status(&undo, &pass, &delay);
        EXPECT_EQ(w, delay);
        EXPECT_EQ(1, undo);
        EXPECT_EQ(LAN_SUB_ST_SENT, lan_pub_sub_mq_sub_state("T"));
    }
    EXPECT_EQ(1, queued_to("gwZ")); // to the master; the later ones queue behind the first
    EXPECT_FALSE(send_failed());
    // Becoming master hands every subscription to the center once.
    become_master();
    EXPECT_EQ("local", subers("T"));
    EXPECT_EQ(LAN_SUB_ST_OK, lan_pub_sub_mq_sub_state("T"));
    sched_test::LogCapture::get().clear();
    become_master();
    EXPECT_FALSE(sched_test::LogCapture::get().contains("add topic[T]"));
}

TEST_F(PubSub, APushFromTheMasterReachesTheEntryUnlessItIsOwnAndOmitted)
{
    become_normal();
    lan_sub_svc_desc d = sub_desc("T", got_a, 1);
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&d));
    EXPECT_EQ(0, lan_pub_sub_mq_push_handler("gwZ", "{\"topic\":\"T\",\"content\":{\"k\":2},\"src_id\":\"gwZ\"}", nullptr));
    EXPECT_EQ(0, lan_pub_sub_mq_push_handler("gwZ", "{\"topic\":\"T\",\"content\":{\"k\":3},\"src_id\":\"gwM\"}", nullptr));
    EXPECT_EQ(0, lan_pub_sub_mq_push_handler("gwZ", "{\"topic\":\"U\",\"content\":{},\"src_id\":\"gwZ\"}", nullptr));
    EXPECT_EQ(-8, lan_pub_sub_mq_push_handler("gwZ", "x", nullptr));
    EXPECT_EQ(-9, lan_pub_sub_mq_push_handler("gwZ", "{\"topic\":\"T\"}", nullptr));
    EXPECT_EQ(std::vector<std::string>{"a|{\"k\":2}"}, g_got);
    // A publication goes to the master on "LAN_PUBLISH".
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_pub_sub_mq_publish(publisher("T"), "{}"));
    EXPECT_EQ(1, queued_to("gwZ"));
}

TEST_F(PubSub, TheDeviceListIsAnnouncedTenSecondsAfterTheLastChange)
{
    become_master();
    lan_sub_svc_desc mine = sub_desc("D", got_a, 0);
    ASSERT_EQ(0, lan_pub_sub_mq_add_subscribe_service(&mine));
    const char *ask = "{\"topic\":\"D\", \"param\":\"_meta_need_dev_list\"}";
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwB", ask, nullptr));
    lcu::advance(6000);
    ASSERT_EQ(0, lan_pub_sub_mq_center_sub_handler("gwC", ask, nullptr)); // a burst: one announcement
    lcu::advance(9800);
    EXPECT_TRUE(g_got.empty());
    lcu::advance(300);
    ASSERT_TRUE(sched_test::wait_until([] { return g_got.size() == 1; }, 3000));
    EXPECT_EQ("a|{\"meta\":{\"topic_dev_list\":\"gwC,gwB\",\"topic_owner\":\"gwC\"}}", g_got[0]);
    lcu::advance(20000);
    EXPECT_EQ(1u, g_got.size());
}
