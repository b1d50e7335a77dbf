// The built master with the simulated NCP's zoo and the local cloud, all in the test's own network
// namespace: a local rule "the door opens -> the light goes on" put at the cloud reaches the
// gateway by its change notice and one detail request, is stored and taken over; with the cloud
// stopped and the master restarted it runs from storage; back online, a full comparison finds the
// stored copy current.
#include "zigbee_scene_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace {

using mt::k_door;
using mt::k_light;
using mt::text_of;
using mt::wait_for;

const char k_rule_id[] = "rl0door2light";

class ZigbeeScene : public mt::ZigbeeSceneFixture {
protected:
    ZigbeeScene() : ZigbeeSceneFixture("pctest0000000000sc01", "ScAuthKey0123456789abcdefABCDEF0") {}

    // The master's stored rules of its own linkage type (record database "linkage_0").
    std::string stored_rules() const
    {
        std::string path;
        fx::sh("find '" + root.path() + "' -name linkage_0.rdb 2>/dev/null | head -n 1", &path);
        while (!path.empty() && path.back() == '\n')
            path.pop_back();
        std::string text;
        if (!path.empty())
            fx::read_file(path, &text);
        return text;
    }
};

TEST_F(ZigbeeScene, ADoorRuleFromTheCloudIsTakenOverAndRunsFromStorageWhileTheCloudIsDown)
{
    bring_up_zigbee();
    ASSERT_FALSE(HasFatalFailure());
    name_door_standard();
    const mt::ZooDevice devs[] = {k_light, k_door};
    join_and_settle(devs, 2);
    ASSERT_FALSE(HasFatalFailure());
    auto open = door_open_dp();
    ASSERT_FALSE(open.first.empty());

    // The rule as the app makes it: any condition (the door's DP as it reports an opening), one
    // DP command to the light.
    std::string rule = std::string("{\"id\":\"") + k_rule_id +
                       "\",\"name\":\"door opens, light on\",\"matchType\":1,\"conditions\":[{\"condType\":1,"
                       "\"entityType\":1,\"trigger\":0,\"entityId\":\"" +
                       k_door.eui + "\",\"nodeId\":\"\",\"expr\":[[\"$dp" + open.first + "\",\"==\"," + open.second +
                       "]]}],\"actions\":[{\"actionExecutor\":\"dpIssue\",\"entityId\":\"" + k_light.eui +
                       "\",\"nodeId\":\"\",\"executorProperty\":{\"1\":true}}]}";
    cJSON *put = cloud.run("rule put '" + rule + "'");
    ASSERT_NE(put, nullptr);
    // The change notice the cloud sent: protocol 49, noticeType 2 for the rule.
    std::string notice = text_of(cJSON_GetObjectItem(put, "notice"), "body");
    cJSON_Delete(put);
    EXPECT_NE(notice.find("\"protocol\":49"), std::string::npos) << notice;
    EXPECT_NE(notice.find("\"noticeType\":2"), std::string::npos) << notice;
    ASSERT_TRUE(wait_for([&] {
        cJSON *t = linkage_reports("takeover_single");
        bool got = cJSON_GetArraySize(t) > 0;
        cJSON_Delete(t);
        return got;
    }, 20000)) << "no takeover of the rule";

    // One detail request, for the one rule.
    auto details = api_bodies("kora.device.linkage.rule.detail");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(text_of(details[0], "devId"), dev_id);
    EXPECT_EQ(cJSON_GetObjectItem(details[0], "linkageType")->valueint, 1);
    char *ids = cJSON_PrintUnformatted(cJSON_GetObjectItem(details[0], "ruleIds"));
    EXPECT_EQ(std::string(ids), std::string("[\"") + k_rule_id + "\"]");
    cJSON_free(ids);
    for (cJSON *b : details)
        cJSON_Delete(b);
    // Taken over: {"devId","linkageType":1,"result":{"ruleId","gmtModified","success":true,"code":"200"}}
    // with the cloud's own gmtModified of the rule.
    cJSON *st = cloud.run("state");
    cJSON *cloud_rule = cJSON_GetObjectItem(
        cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), uuid.c_str()), "linkage_rules"),
            "1"),
        k_rule_id);
    ASSERT_NE(cloud_rule, nullptr);
    double modified = cJSON_GetObjectItem(cloud_rule, "gmtModified")->valuedouble;
    char *stored_at_cloud = cJSON_PrintUnformatted(cloud_rule);
    std::string cloud_copy = stored_at_cloud;
    cJSON_free(stored_at_cloud);
    cJSON_Delete(st);
    cJSON *takeovers = linkage_reports("takeover_single");
    ASSERT_EQ(cJSON_GetArraySize(takeovers), 1);
    cJSON *tk = cJSON_GetArrayItem(takeovers, 0);
    EXPECT_EQ(text_of(tk, "devId"), dev_id);
    EXPECT_EQ(cJSON_GetObjectItem(tk, "linkageType")->valueint, 1);
    cJSON *res = cJSON_GetObjectItem(tk, "result");
    EXPECT_EQ(text_of(res, "ruleId"), k_rule_id);
    EXPECT_EQ(cJSON_GetObjectItem(res, "gmtModified")->valuedouble, modified);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(res, "success")));
    EXPECT_EQ(text_of(res, "code"), "200");
    cJSON_Delete(takeovers);
    // Stored in the record database of the type.
    EXPECT_TRUE(wait_for([&] { return stored_rules().find(k_rule_id) != std::string::npos; }, 5000));

    // Online, the door's opening switches the light on.
    size_t before = frames(k_light.name).size();
    EXPECT_TRUE(set_door(true));
    EXPECT_TRUE(wait_for([&] { return got_on(k_light, before); }, 15000)) << "the rule did not run online";
    EXPECT_TRUE(set_door(false));

    // The cloud stopped (its ports kept for its return), the master restarted: the rule loads
    // from storage and runs on the door's report while the cloud is down.
    std::string ports = cloud.same_ports();
    ASSERT_FALSE(ports.empty());
    cloud.stop();
    restart_master();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_for([&] { return count_in_log("ruleID:" + std::string(k_rule_id)) >= 1 ||
                                      count_in_log("parse ruleID:" + std::string(k_rule_id)) >= 1; },
                         30000));
    EXPECT_EQ(count_log_lines("parse ruleID:" + std::string(k_rule_id), "err"), 0u);
    before = frames(k_light.name).size();
    // The door may need a moment before the restarted host takes its reports; it is opened
    // again until the rule runs.
    EXPECT_TRUE(wait_for([&] {
        set_door(false);
        set_door(true);
        return wait_for([&] { return got_on(k_light, before); }, 3000);
    }, 30000)) << "the stored rule did not run with the cloud down";

    // The cloud back on its ports: a full comparison (asked for by a notice of kind 6) finds the
    // stored copy current and asks for no detail.
    ASSERT_TRUE(cloud.start(ports));
    ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "online"); }, 60000)) << read("/tmp/kora.log").size();
    size_t lists = api_count("kora.device.linkage.rule.list");
    size_t over = count_in_log("Thank God,  scene_linkage_update_from_server rule_type:0 over");
    size_t no_need = count_in_log(" No Need Update Or Add");
    cJSON_Delete(cloud.run("rule --notice 6 put '" + cloud_copy + "'"));
    EXPECT_TRUE(wait_for([&] { return api_count("kora.device.linkage.rule.list") > lists; }, 20000));
    EXPECT_TRUE(wait_for([&] {
        return count_in_log("Thank God,  scene_linkage_update_from_server rule_type:0 over") > over;
    }, 20000));
    EXPECT_GT(count_in_log(" No Need Update Or Add"), no_need);
    EXPECT_EQ(api_count("kora.device.linkage.rule.detail"), 1u) << "the stored copy was fetched again";
    EXPECT_NE(stored_rules().find(k_rule_id), std::string::npos);
}

} // namespace
