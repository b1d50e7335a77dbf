// The DP-report check map: refusals before the start, growth of a gateway's list, the change hook
// only for gateways that asked, and the chunks of a list; the named pub/sub services' checks.
#include "lan_dp_report_check_master.h"
#include "lan_pub_sub_mq_api.h"

#include "pal_system.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_changed;
void on_change(const char *gw)
{
    g_changed.push_back(gw);
}

struct Chunk {
    uint32_t total, start, num;
    std::string ids;
};
std::vector<Chunk> g_chunks;
int collect(uint32_t total, uint32_t start, uint32_t num, const char *ids, void *)
{
    g_chunks.push_back({total, start, num, ids});
    return 0;
}

int g_other_only = 0;
int other_only(const char *)
{
    return g_other_only;
}

class CheckMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, lan_dp_report_check_master_init());
        ASSERT_EQ(0, lan_dp_report_check_master_init());
        lan_dp_report_check_master_change_cb_set(on_change);
        g_changed.clear();
        g_chunks.clear();
        g_other_only = 0;
        lan_pub_sub_cluster_cbs c = {};
        c.topo_is_other_only = other_only;
        lan_pub_sub_cluster_cbs_register(&c);
    }
    void TearDown() override
    {
        lan_dp_report_check_master_deinit();
        lan_pub_sub_cluster_cbs_register(nullptr);
    }
};

} // namespace

TEST(LanDpReportCheckMaster, AdditionsAreRefusedBeforeTheStart)
{
    EXPECT_EQ(-2, lan_dp_report_add_subdev("gw0000000002", "sub0000000001"));
    EXPECT_EQ(-2, lan_dp_report_add_subdev(nullptr, "sub0000000001"));
    EXPECT_EQ(-2, lan_dp_report_add_subdev("gw0000000002", nullptr));
    EXPECT_EQ(-2, lan_dp_report_check_master_set_sync("gw0000000002"));
    EXPECT_EQ(-2, lan_dp_report_subdev_list_foreach("gw0000000002", collect, nullptr, 16));
}

TEST_F(CheckMap, AGatewayThatHasNotAskedNeverCallsTheHookThenEveryNewDeviceDoes)
{
    EXPECT_EQ(-23, lan_dp_report_subdev_list_foreach("gwB", collect, nullptr, 16));
    ASSERT_EQ(0, lan_dp_report_add_subdev("gwB", "d1"));
    ASSERT_EQ(0, lan_dp_report_add_subdev("gwB", "d2"));
    EXPECT_TRUE(g_changed.empty());
    EXPECT_EQ(-2, lan_dp_report_subdev_list_foreach("gwB", collect, nullptr, 16));
    ASSERT_EQ(0, lan_dp_report_check_master_set_sync("gwB"));
    ASSERT_EQ(0, lan_dp_report_add_subdev("gwB", "d2")); // known: no change
    EXPECT_TRUE(g_changed.empty());
    ASSERT_EQ(0, lan_dp_report_add_subdev("gwB", "d3"));
    ASSERT_EQ(std::vector<std::string>{"gwB"}, g_changed);
    ASSERT_EQ(0, lan_dp_report_subdev_list_foreach("gwB", collect, nullptr, 16));
    ASSERT_EQ(1u, g_chunks.size());
    EXPECT_EQ("d1,d2,d3", g_chunks[0].ids);
    EXPECT_EQ(3u, g_chunks[0].total);
    // A gateway that asked with no devices gets one empty call.
    ASSERT_EQ(0, lan_dp_report_check_master_set_sync("gwC"));
    g_chunks.clear();
    ASSERT_EQ(0, lan_dp_report_subdev_list_foreach("gwC", collect, nullptr, 16));
    ASSERT_EQ(1u, g_chunks.size());
    EXPECT_EQ(0u, g_chunks[0].total);
    EXPECT_EQ("", g_chunks[0].ids);
    EXPECT_EQ(-2, lan_dp_report_subdev_list_foreach("gwC", collect, nullptr, 0));
}

TEST_F(CheckMap, FortyDevicesGoInChunksOfSixteenWithoutATrailingComma)
{
    ASSERT_EQ(0, lan_dp_report_check_master_set_sync("gwB"));
    std::string want[3];
    for (int i = 0; i < 40; i++) {
        char id[32];
        snprintf(id, sizeof(id), "sub%022d", i); // 25 characters
        ASSERT_EQ(0, lan_dp_report_add_subdev("gwB", id));
        std::string &w = want[i / 16];
        w += (w.empty() ? "" : ",") + std::string(id);
    }
    EXPECT_EQ(40u, g_changed.size());
    ASSERT_EQ(0, lan_dp_report_subdev_list_foreach("gwB", collect, nullptr, 16));
    ASSERT_EQ(3u, g_chunks.size());
    uint32_t starts[3] = {0, 16, 32}, nums[3] = {16, 16, 8};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(40u, g_chunks[i].total);
        EXPECT_EQ(starts[i], g_chunks[i].start);
        EXPECT_EQ(nums[i], g_chunks[i].num);
        EXPECT_EQ(want[i], g_chunks[i].ids);
    }
    // Ids are cut to 25 characters; a cut id equal to a known one is that one.
    std::string longer = std::string("sub") + std::string(21, '0') + "0" + "XYZ";
    g_changed.clear();
    ASSERT_EQ(0, lan_dp_report_add_subdev("gwB", longer.c_str()));
    EXPECT_TRUE(g_changed.empty());
}

TEST_F(CheckMap, RefusedIdsAndGatewaysKnownOnlyFromTheOtherList)
{
    struct Case {
        const char *gw, *sub;
        int rc;
    } cases[] = {
        {"gw\"B", "d1", -2}, {"", "d1", -2}, {"gwB", "", -2}, {"gwB", "a,b", -2}, {"gwB", "a\"b", -2},
        {"gwB", "a\\b", -2}, {"gwB", "a\nb", -2}, {"gwB", "d-1_x", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, lan_dp_report_add_subdev(c.gw, c.sub)) << c.gw << " " << c.sub;
    g_other_only = 1;
    ASSERT_EQ(0, lan_dp_report_add_subdev("gwO", "d1"));
    EXPECT_EQ(-23, lan_dp_report_subdev_list_foreach("gwO", collect, nullptr, 16));
}

namespace {
int g_recv = 0;
int recv_fn(void *, void *)
{
    g_recv++;
    return -5;
}
int ser_fn(void *, char **out)
{
    *out = (char *)pal_malloc(3);
    strcpy(*out, "{}");
    return 0;
}
int unser_fn(const char *, void **data)
{
    *data = pal_malloc(8);
    return 0;
}
lan_sub_svc_desc g_sub;
int add_sub(const lan_sub_svc_desc *d)
{
    g_sub = *d;
    return 0;
}
int add_pub(const char *, void **h)
{
    *h = (void *)&g_sub;
    return 0;
}
int g_published = 0;
int publish(void *, const char *)
{
    g_published++;
    return 0;
}
} // namespace

TEST(LanPubSubSvc, TheHandleIsCheckedAndAFailingReceiverDoesNotFailThePush)
{
    lan_pub_sub_svc_desc d = {};
    strcpy(d.name, "LAN_SECURITY");
    d.recv = recv_fn;
    d.serialize = ser_fn;
    d.unserialize = unser_fn;
    d.omit_own = 1;
    void *h = nullptr;
    EXPECT_EQ(LAN_PUB_SUB_NOT_READY, lan_pub_sub_mq_svc_add(&d, &h));
    lan_pub_sub_cluster_cbs c = {};
    c.add_subscribe = add_sub;
    c.add_publish = add_pub;
    c.publish = publish;
    lan_pub_sub_cluster_cbs_register(&c);
    EXPECT_EQ(-2, lan_pub_sub_mq_svc_add(nullptr, &h));
    lan_pub_sub_svc_desc half = d;
    half.unserialize = nullptr;
    EXPECT_EQ(-2, lan_pub_sub_mq_svc_add(&half, &h));
    ASSERT_EQ(0, lan_pub_sub_mq_svc_add(&d, &h));
    EXPECT_STREQ("LAN_SECURITY", g_sub.topic);
    EXPECT_EQ(1u, g_sub.omit_own);
    // The push adapter: the receiver's -5 is only logged, the data is freed (the sanitizer checks).
    EXPECT_EQ(0, g_sub.cb("{\"type\":1}", g_sub.arg));
    EXPECT_EQ(1, g_recv);
    EXPECT_EQ(-2, g_sub.cb("{}", nullptr));
    ASSERT_EQ(0, lan_pub_sub_mq_svc_publish(h, nullptr));
    EXPECT_EQ(1, g_published);
    // A block whose magic is not 0x11223344 is refused before anything is called.
    uint32_t fake[16] = {0x11223345u};
    EXPECT_EQ(-2, lan_pub_sub_mq_svc_publish(fake, nullptr));
    EXPECT_EQ(-2, g_sub.cb("{}", fake));
    EXPECT_EQ(1, g_published);
    EXPECT_EQ(1, g_recv);
    lan_pub_sub_cluster_cbs_register(nullptr);
    lan_pub_sub_mq_svc_clear();
}
