// User-registered Zigbee devices: the policy, the descriptor handed to the join slot (from a join
// record sent by the Python fake host), the report record, the leave, the list kept in the real
// key-value store across a restart, and joins, leaves and look-ups on three threads at once.
#include "subdev_test_util.h"

#include "zb_fake_host.h"

#include "kora_gw_z3_user.h"
#include "kora_z3_dev_join.h"
#include "kora_z3_permit.h"
#include "zb_link_peer.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace sdt;

namespace {

std::mutex g_mu;
std::vector<z3_user_dev_info> g_joined;
std::vector<std::string> g_left;
std::vector<z3_user_dev_report> g_reports;
std::vector<uint8_t> g_report_data;
std::atomic<int> g_notified{0};

void on_join(const z3_user_dev_info *i)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_joined.push_back(*i);
}
void on_leave(const char *id)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_left.push_back(id);
}
void on_report(const z3_user_dev_report *r)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reports.push_back(*r);
    g_report_data.assign(r->msg, r->msg + r->msg_len);
}
const z3_user_dev_cbs kCbs = {on_join, on_leave, on_report, [] { g_notified++; }, nullptr};

template <class F> bool wait_until(F cond, int limit_ms = 8000)
{
    for (int i = 0; i < limit_ms / 5; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

std::string stored()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(Z3_USER_DEV_KEY, &d, &n) != 0)
        return "<none>";
    std::string s((const char *)d, n);
    wd_common_free(d);
    return s;
}

z3_dev_join_info join_rec(const char *id, const char *manu = "um", const char *model = "u1")
{
    z3_dev_join_info r;
    memset(&r, 0, sizeof r);
    snprintf(r.EuiStr, sizeof r.EuiStr, "%s", id);
    snprintf(r.manuName, sizeof r.manuName, "%s", manu);
    snprintf(r.modeId, sizeof r.modeId, "%s", model);
    r.ucEndNum = 1;
    r.endpoint[0] = 1;
    r.profileId[0] = 0x0104;
    return r;
}

class User : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        kora_z3_user_dev_deinit();
        ASSERT_EQ(0, kora_z3_user_dev_load());
        std::lock_guard<std::mutex> g(g_mu);
        g_joined.clear();
        g_left.clear();
        g_reports.clear();
    }
    void TearDown() override
    {
        kora_z3_user_dev_deinit();
        StoreFixture::TearDown();
    }
};

TEST_F(User, PolicyRegistration)
{
    EXPECT_EQ(-2, kora_z3_user_dev_register(nullptr, nullptr));
    z3_user_dev_policy empty = {nullptr, 0};
    EXPECT_EQ(-2, kora_z3_user_dev_register(&empty, &kCbs));
    z3_user_dev_policy_entry e[] = {{"um", "u1"}, {"um", "u2"}};
    z3_user_dev_policy p = {e, 2};
    ASSERT_EQ(0, kora_z3_user_dev_register(&p, &kCbs));
    // A second policy is ignored.
    z3_user_dev_policy_entry other[] = {{"xx", "x1"}};
    z3_user_dev_policy p2 = {other, 1};
    EXPECT_EQ(0, kora_z3_user_dev_register(&p2, &kCbs));
    struct {
        const char *manu, *model;
        int want;
    } cases[] = {{"um", "u1", 1}, {"um", "u2", 1}, {"um", "u3", 0}, {"UM", "u1", 0}, {"xx", "x1", 0}, {nullptr, "u1", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.want, kora_z3_user_dev_match(c.manu, c.model)) << (c.manu ? c.manu : "null") << " " << c.model;
    // Without a policy every device is a user device.
    ASSERT_EQ(0, kora_z3_user_dev_register(nullptr, &kCbs));
    EXPECT_EQ(1, kora_z3_user_dev_match("any", "thing"));
}

TEST_F(User, TheListIsStoredAndSurvivesARestart)
{
    EXPECT_EQ("[]", stored().substr(0, 2));
    EXPECT_EQ(1, kora_z3_user_dev_none());
    ASSERT_EQ(0, kora_z3_user_dev_add("00124b0000000001"));
    ASSERT_EQ(0, kora_z3_user_dev_add("00124b0000000002"));
    EXPECT_EQ(std::string("[\"00124b0000000001\",\"00124b0000000002\"]") + '\0', stored());
    // Adding a listed id or deleting an unlisted one stores nothing.
    ASSERT_EQ(0, wd_common_write(Z3_USER_DEV_KEY, (const uint8_t *)"marker", 7));
    EXPECT_EQ(0, kora_z3_user_dev_add("00124b0000000001"));
    EXPECT_EQ(0, kora_z3_user_dev_del("00124b00000000ff"));
    EXPECT_EQ(std::string("marker") + '\0', stored());
    ASSERT_EQ(0, kora_z3_user_dev_del("00124b0000000001"));
    EXPECT_EQ(std::string("[\"00124b0000000002\"]") + '\0', stored());
    EXPECT_EQ(0, kora_z3_user_dev_none());
    restart_stores();
    kora_z3_user_dev_deinit();
    EXPECT_EQ(0, kora_z3_user_dev_find("00124b0000000002")); // nothing loaded
    EXPECT_EQ(-1, kora_z3_user_dev_add("00124b0000000003"));
    // A join whose id cannot be listed is not handed to the application.
    ASSERT_EQ(0, kora_z3_user_dev_register(nullptr, &kCbs));
    z3_dev_join_info j = join_rec("00124b0000000003");
    EXPECT_EQ(-1, kora_z3_user_dev_join(&j));
    EXPECT_TRUE(g_joined.empty());
    ASSERT_EQ(0, kora_z3_user_dev_load());
    EXPECT_EQ(1, kora_z3_user_dev_find("00124b0000000002"));
    EXPECT_EQ(0, kora_z3_user_dev_find("00124b0000000001"));
    EXPECT_EQ(0, kora_z3_user_dev_find(nullptr));
    EXPECT_EQ(-2, kora_z3_user_dev_add(nullptr));
    EXPECT_EQ(-2, kora_z3_user_dev_del(nullptr));
    // The local data clear deletes the stored list; the text in memory stays.
    ASSERT_EQ(0, kora_z3_user_dev_clear());
    EXPECT_EQ("<none>", stored());
    EXPECT_EQ(1, kora_z3_user_dev_none());
    EXPECT_EQ(1, kora_z3_user_dev_find("00124b0000000002"));
    // A stored text that is not a list makes every change fail without a crash.
    ASSERT_EQ(0, wd_common_write(Z3_USER_DEV_KEY, (const uint8_t *)"{x", 3));
    ASSERT_EQ(0, kora_z3_user_dev_load());
    EXPECT_EQ(0, kora_z3_user_dev_find("00124b0000000002"));
    EXPECT_EQ(-8, kora_z3_user_dev_add("00124b0000000002"));
}

TEST_F(User, ReportRecordOfAZclFrame)
{
    ASSERT_EQ(0, kora_z3_user_dev_register(nullptr, &kCbs));
    uint8_t data[3] = {0x00, 0x00, 0x10};
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    const uint8_t eui[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    memcpy(m.eui64, eui, 8);
    m.node_id = 0x1234;
    m.profile_id = 0x0104;
    m.cluster_id = 0x0006;
    m.group_id = 0x4001;
    m.src_endpoint = 2;
    m.dst_endpoint = 1;
    m.cmd_type = 2;
    m.cmd_id = 0x0A;
    m.addr_mode = 1;
    m.manufacturer_code = 0x1002;
    m.no_aps_retry = 0x0101;
    m.data = data;
    m.data_len = sizeof data;
    ASSERT_EQ(0, kora_z3_user_dev_report(&m));
    ASSERT_EQ(1u, g_reports.size());
    const z3_user_dev_report &r = g_reports[0];
    EXPECT_STREQ("0807060504030201", r.dev_id);
    EXPECT_EQ(0x1234, r.node_id);
    EXPECT_EQ(0x0006, r.cluster_id);
    EXPECT_EQ(0x4001, r.group_id);
    EXPECT_EQ(1, r.cmd_type); // cluster-specific
    EXPECT_EQ(0x0A, r.cmd_id);
    EXPECT_EQ(1, r.addr_mode);
    EXPECT_EQ(0x1002, r.manufacturer_code);
    EXPECT_EQ(0x01, r.no_retry);
    EXPECT_EQ(3, r.msg_len);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 3), g_report_data);
    EXPECT_EQ(-2, kora_z3_user_dev_report(nullptr));
    m.data = nullptr;
    EXPECT_EQ(-2, kora_z3_user_dev_report(&m));
    EXPECT_EQ(0, kora_z3_user_dev_notify());
    EXPECT_EQ(1, g_notified.load());
}

TEST_F(User, JoinOfTwelveEndpointsViaTheHostAndItsLeave)
{
    ZbFakeHost host;
    ASSERT_TRUE(host.start());
    uint16_t gw = zbl::start_link(host.port());
    ASSERT_NE(0, gw);
    ASSERT_TRUE(host.peer(gw));
    ASSERT_EQ(0, kora_z3_dev_join_msg_init());
    kora_z3_permit_reset();
    z3_user_dev_policy_entry e[] = {{"um", "u12"}};
    z3_user_dev_policy p = {e, 1};
    ASSERT_EQ(0, kora_z3_user_dev_register(&p, &kCbs));
    // Twelve endpoints; endpoint 0 has 12 clusters, endpoint 1 has 3.
    std::string eps;
    for (int i = 0; i < 12; i++) {
        std::string cl = i == 0 ? "6,8,768,1,2,3,4,5,7,9,10,11" : i == 1 ? "6,0,8" : "6";
        eps += (i ? "," : "") + std::string("[") + std::to_string(i + 1) + ",260," + std::to_string(0x0100 + i) + ",[" +
               cl + "]]";
    }
    ASSERT_TRUE(host.command("join 0x1001 {\"eui\":\"00124b0000000c12\",\"node\":4660,\"manu\":\"um\",\"model\":\"u12\","
                             "\"app_ver\":69,\"power\":1,\"rejoin\":1,\"retry\":0,\"eps\":[" + eps + "]}"));
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(g_mu);
        return !g_joined.empty();
    }));
    z3_user_dev_info i = g_joined[0];
    EXPECT_STREQ("00124b0000000c12", i.dev_id);
    EXPECT_EQ(10, i.ep_num);
    EXPECT_EQ(10, i.cluster_num);
    EXPECT_EQ(0x1234, i.node_id);
    EXPECT_STREQ("um", i.manu_name);
    EXPECT_STREQ("u12", i.model_id);
    EXPECT_EQ(1, i.rejoin);
    EXPECT_EQ(1, i.power_source);
    EXPECT_EQ(69, i.app_ver);
    EXPECT_EQ(10, i.endpoint[9]);
    EXPECT_EQ(0x0109, i.dev_id_ep[9]);
    EXPECT_EQ(0x0104, i.profile_id[9]);
    const uint16_t first[10] = {6, 8, 768, 1, 2, 3, 4, 5, 7, 9};
    EXPECT_EQ(0, memcmp(first, i.cluster_id[0], sizeof first));
    const uint16_t second[10] = {6, 8}; // the empty slot is skipped
    EXPECT_EQ(0, memcmp(second, i.cluster_id[1], sizeof second));
    EXPECT_EQ(1, kora_z3_user_dev_find("00124b0000000c12"));
    // Its leave goes to the leave slot and out of the list.
    ASSERT_TRUE(host.command("leave 00124b0000000c12"));
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(g_mu);
        return !g_left.empty();
    }));
    EXPECT_EQ("00124b0000000c12", g_left[0]);
    EXPECT_EQ(0, kora_z3_user_dev_find("00124b0000000c12"));
    EXPECT_EQ(std::string("[]") + '\0', stored());
}

TEST_F(User, JoinsLeavesAndLookUpsOnThreeThreads)
{
    ASSERT_EQ(0, kora_z3_user_dev_register(nullptr, &kCbs));
    const int n = 60;
    auto id = [](int k) {
        char b[32];
        snprintf(b, sizeof b, "00124b00000%05d", k);
        return std::string(b);
    };
    std::atomic<bool> stop{false};
    std::thread joins([&] {
        for (int k = 0; k < n; k++) {
            z3_dev_join_info r = join_rec(id(k).c_str());
            kora_z3_user_dev_join(&r);
        }
    });
    std::thread leaves([&] {
        for (int k = 0; k < n; k += 2) {
            while (!kora_z3_user_dev_find(id(k).c_str()))
                std::this_thread::yield();
            kora_z3_user_dev_leave(id(k).c_str());
        }
    });
    std::atomic<int> looks{0};
    std::thread finds([&] {
        while (!stop) {
            for (int k = 0; k < n; k++)
                kora_z3_user_dev_find(id(k).c_str());
            looks++;
        }
    });
    joins.join();
    leaves.join();
    stop = true;
    finds.join();
    EXPECT_GT(looks.load(), 0);
    for (int k = 0; k < n; k++)
        EXPECT_EQ(k % 2, kora_z3_user_dev_find(id(k).c_str())) << k;
    // The stored list agrees with memory.
    restart_stores();
    ASSERT_EQ(0, kora_z3_user_dev_load());
    for (int k = 0; k < n; k++)
        EXPECT_EQ(k % 2, kora_z3_user_dev_find(id(k).c_str())) << k;
    EXPECT_EQ((size_t)n, g_joined.size());
    EXPECT_EQ((size_t)n / 2, g_left.size());
}

} // namespace
