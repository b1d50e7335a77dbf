// Group upgrade at unit level: protocol 15 and 73 commands, the texts of protocols 16 and 74, and
// the group's end waiting for the members' version reports, with a queue the test runs by hand.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "gw_cntl.h"
#include "subdev_bind.h"
#include "subdev_group_upgrade.h"
#include "subdev_mgr.h"

#include <string>
#include <utility>
#include <vector>

using namespace sdt;

namespace {

struct Job {
    int (*send)(void *, uint32_t);
    void (*free_cb)(void *);
    void *data;
};
std::vector<Job> s_jobs;
std::vector<std::pair<int, std::string>> s_pub;
std::vector<std::string> s_req;
int s_notices = 0;

int pub(int32_t p, const char *t)
{
    s_pub.emplace_back(p, t);
    return 0;
}
int q(int (*send)(void *, uint32_t), void (*free_cb)(void *), void *data, uint32_t)
{
    s_jobs.push_back({send, free_cb, data});
    return 0;
}
void run_jobs()
{
    std::vector<Job> jobs;
    jobs.swap(s_jobs);
    for (Job &j : jobs) {
        j.send(j.data, 1);
        j.free_cb(j.data);
    }
}
void req_cb(const gw_subdev_grp_upgd_req *r)
{
    std::string s = std::to_string(r->action) + " " + std::to_string(r->gid) + " " + std::to_string(r->type);
    for (uint32_t i = 0; i < r->count; i++)
        s += std::string(" ") + r->ids[i];
    s_req.push_back(s);
}
void upgd_cb(const gw_subdev_grp_upgd_notice *) { s_notices++; }

class Group : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        ASSERT_EQ(0, gw_subdev_init());
        s_jobs.clear();
        s_pub.clear();
        s_req.clear();
        s_notices = 0;
        subdev_group_upgrade_set_io(pub, q);
        ASSERT_EQ(-2, gw_subdev_group_upgrade_init(req_cb, nullptr));
        ASSERT_EQ(0, gw_subdev_group_upgrade_init(req_cb, upgd_cb));
    }
    void TearDown() override
    {
        run_jobs();
        gw_subdev_group_upgrade_deinit();
        subdev_group_upgrade_set_io(nullptr, nullptr);
        gw_subdev_deinit();
        subdev_http_set_gw_post(nullptr);
        StoreFixture::TearDown();
    }
    int cmd(int (*h)(cJSON *), const char *text)
    {
        cJSON *m = cJSON_Parse(text);
        int r = h(m);
        cJSON_Delete(m);
        return r;
    }
};

TEST_F(Group, Commands)
{
    EXPECT_EQ(0, cmd(subdev_group_upgrade_cmd15_filter, "{\"data\":{\"gid\":7,\"firmwareType\":3}}"));
    EXPECT_EQ(1u, s_jobs.size());
    EXPECT_EQ(-9, cmd(subdev_group_upgrade_cmd15_filter, "{\"data\":{\"gid\":\"7\",\"firmwareType\":3}}"));
    EXPECT_EQ(-2, cmd(subdev_group_upgrade_cmd15_filter, "{}"));
    EXPECT_EQ(1u, s_jobs.size());
    CloudDouble::get().answer("kora.device.upgrade.group.get", -5);
    run_jobs();
    EXPECT_EQ(0, s_notices);
    EXPECT_NE(std::string::npos,
              CloudDouble::get().calls("kora.device.upgrade.group.get")[0].body.find("\"gid\":7,\"type\":3"));

    EXPECT_EQ(-9, cmd(subdev_group_upgrade_cmd73, "{\"data\":{\"action\":1,\"type\":3,\"gid\":7,\"cids\":[]}}"));
    EXPECT_EQ(-9, cmd(subdev_group_upgrade_cmd73, "{\"data\":{\"action\":2,\"type\":3,\"gid\":7}}"));
    EXPECT_EQ(-9, cmd(subdev_group_upgrade_cmd73, "{\"data\":{\"action\":1,\"type\":\"3\",\"gid\":7}}"));
    EXPECT_TRUE(s_req.empty());
    EXPECT_EQ(0, cmd(subdev_group_upgrade_cmd73, "{\"data\":{\"action\":1,\"type\":3,\"gid\":7,\"cids\":[\"d1\",\"d2\"]}}"));
    EXPECT_EQ(0, cmd(subdev_group_upgrade_cmd73, "{\"data\":{\"action\":0,\"type\":3,\"gid\":7}}"));
    EXPECT_EQ((std::vector<std::string>{"1 7 3 d1 d2", "0 7 3"}), s_req);
}

TEST_F(Group, Texts)
{
    gw_subdev_grp_upgd_add_ret none = {3, 7, 0, 0, nullptr};
    EXPECT_EQ(0, gw_subdev_grp_upgd_add_ret_rept(&none));
    gw_subdev_grp_upgd_dev_ret two[2] = {{"d1", 0}, {"d\"2", -1}};
    gw_subdev_grp_upgd_add_ret some = {3, 7, 1, 2, two};
    EXPECT_EQ(0, gw_subdev_grp_upgd_add_ret_rept(&some));
    EXPECT_EQ(0, gw_subdev_grp_upgd_progress_rept(40, 7, 3));
    ASSERT_EQ(3u, s_pub.size());
    EXPECT_EQ(74, s_pub[0].first);
    EXPECT_EQ("{\"gid\":7,\"type\":3,\"rets\":{\"gret\":0, \"devret\":[]}}", s_pub[0].second);
    EXPECT_EQ("{\"gid\":7,\"type\":3,\"rets\":{\"gret\":1, \"devret\":[{\"cid\":\"d1\",\"ret\":0},{\"cid\":\"d\\\"2\",\"ret\":-1}]}}",
              s_pub[1].second);
    EXPECT_EQ(16, s_pub[2].first);
    EXPECT_EQ("{\"gid\":7, \"firmwareType\":3, \"progress\":40}", s_pub[2].second);
}

TEST_F(Group, EndWaitsForTheLastVersionReport)
{
    CloudDouble::get().answer("kora.device.upgrade.group.versions.update", 0);
    for (const char *id : {"m1", "m2", "m3"})
        EXPECT_EQ(0, gw_subdev_grp_upgd_dev_ver_update(7, 3, id, "2.0.0", nullptr, 0));
    Job last = s_jobs.back();
    s_jobs.pop_back();
    run_jobs(); // two tried
    EXPECT_EQ(0, gw_subdev_grp_upgd_over(7, 3));
    EXPECT_TRUE(s_pub.empty()); // one report still queued
    last.send(last.data, 1);
    last.free_cb(last.data);
    ASSERT_EQ(1u, s_pub.size());
    EXPECT_EQ("{\"gid\":7, \"firmwareType\":3, \"status\":0}", s_pub[0].second);
    EXPECT_EQ(3u, CloudDouble::get().calls("kora.device.upgrade.group.versions.update").size());

    // A member of another group empties the pending set of the previous one.
    EXPECT_EQ(0, gw_subdev_grp_upgd_dev_ver_update(8, 3, "n1", "2.0.0", nullptr, 0));
    EXPECT_EQ(0, gw_subdev_grp_upgd_dev_ver_update(9, 3, "p1", "2.0.0", nullptr, 0));
    EXPECT_EQ(0, gw_subdev_grp_upgd_over(9, 3));
    EXPECT_EQ(1u, s_pub.size());
    run_jobs(); // n1's try belongs to no current group; p1's ends group 9
    ASSERT_EQ(2u, s_pub.size());
    EXPECT_EQ("{\"gid\":9, \"firmwareType\":3, \"status\":0}", s_pub[1].second);
}

} // namespace
