// The cluster's engineering side: the engineering LAN extension's two request handlers and its
// request-type table.
#include "gw_engr_app.h"
#include "lan_cluster_base.h"
#include "lan_cluster_upper_cbs.h"

#include "gw_cntl.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Holds what the module under test sends, one string per frame in the form "64 {...}". It is
// shared by the tests, so it is cleared before a step that counts frames or reads by index.
std::vector<std::string> g_sent;
// Stands in for the client sender. The text is copied by its length, so a wrong length, such as
// one that counts the terminating zero, would show up in the string comparisons.
int capture(uint32_t frame, const char *text, uint32_t len)
{
    g_sent.push_back(std::to_string(frame) + " " + std::string(text, len));
    return 0;
}

int g_answer;
std::string g_seen;
// Keeps the text it was given and returns whatever g_answer holds, so a case can choose the
// handler's result and see whether it comes back unchanged.
int handler(const char *text)
{
    g_seen = text;
    return g_answer;
}

TEST(EngrLanExt, Command34RoutesByTheRequestTypeInsideData)
{
    ASSERT_EQ(0, kora_iot_engr_reg_extra_lan("t_ok", handler));
    struct Case {
        const char *text;
        int answer, want;
        const char *err;
    } cases[] = {
        {"not json", 0, -8, "data format error"},
        {"{\"reqType\":\"t_ok\"}", 0, -8, "json data error"},
        {"{\"data\":{}}", 0, -8, "json reqType error"},
        {"{\"data\":{\"reqType\":\"\"}}", 0, -8, "json reqType error"},
        {"{\"data\":{\"reqType\":7}}", 0, -8, "json reqType error"},
        {"{\"data\":{\"reqType\":\"t_none\"}}", 0, -4, "reqType is not register"},
        {"{\"data\":{\"reqType\":\"t_ok\"}}", 5, 5, "engr lan ext cmd return failed"},
        {"{\"data\":{\"reqType\":\"t_ok\",\"x\":1}}", 0, 0, nullptr},
    };
    // The error pointer starts as "untouched" in each round. The last case expects a null pointer,
    // which EXPECT_STREQ tells apart from any text, so a successful request has to clear it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        g_answer = c.answer;
        const char *err = "untouched";
        EXPECT_EQ(c.want, engr_lan_ext_cmd34_handle(c.text, &err));
        EXPECT_STREQ(c.err, err);
    }
    EXPECT_EQ("{\"data\":{\"reqType\":\"t_ok\",\"x\":1}}", g_seen); // the whole request text
}

// Leaves the table full when it ends, because nothing is taken out. A test that needs to register
// a new type in this process has to run before it.
TEST(EngrLanExt, TableHoldsTwentyAndTheFirstOfANameAnswers)
{
    GW_ENGR_APP_EXT_CB other = [](const char *) { return 9; };
    int have = 0;
    while (gw_engr_app_ext_reqtype_find(("t_fill" + std::to_string(have)).c_str()))
        have++;
    ASSERT_EQ(0, kora_iot_engr_reg_extra_lan("t_dup", handler));
    ASSERT_EQ(0, kora_iot_engr_reg_extra_lan("t_dup", other));
    // Both registrations of "t_dup" returned 0, so a duplicate is not refused; the lookup stops at
    // the earlier one and `other` is not reached.
    EXPECT_EQ(handler, gw_engr_app_ext_reqtype_find("t_dup"));
    int r = 0, n = 0;
    // Registers new names until one is refused, so the loop ends by the table's own limit and
    // needs no knowledge of how many slots earlier tests took.
    while ((r = kora_iot_engr_reg_extra_lan(("t_fill" + std::to_string(n)).c_str(), handler)) == 0)
        n++;
    EXPECT_EQ(-2, r);
    EXPECT_EQ(-2, kora_iot_engr_reg_extra_lan("", handler));
    EXPECT_EQ(-2, kora_iot_engr_reg_extra_lan("t_x", nullptr));
    // A long name is kept to 31 characters.
    EXPECT_EQ(nullptr, gw_engr_app_ext_reqtype_find("t_fill99"));
}

int g_check_type = -1;
// Stands in for the scene-rule check. It records the LAN type it was called with and fails with
// its own code and text, so the test can see both pass through the command 64 handler.
int linkage_check(uint8_t type, const cJSON *data, const char **err)
{
    g_check_type = type;
    if (!cJSON_GetObjectItem(data, "totalCount")) {
        *err = "do not have totalCount";
        return -9;
    }
    return 0;
}

TEST(EngrLanExt, Command64StateQuerySceneCheckAndJoin)
{
    gw_engr_app_set_clients_sender(capture);
    lan_cluster_base_reset();
    const char *err = nullptr;
    // In master wait (no role) the state is not known.
    EXPECT_EQ(-1, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_lan_cluster_get_state\"}", &err));
    EXPECT_STREQ("lan get state invalid", err);
    lan_cluster_node m = {};
    strcpy(m.id, "gwmaster");
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &m));
    g_sent.clear();
    EXPECT_EQ(0, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_lan_cluster_get_state\"}", &err));
    // The name is compared on its first 18 characters only.
    EXPECT_EQ(0, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_lan_cluster_getXYZ\"}", &err));
    // Two frames for two queries: the shortened comparison let the second name,
    // "eng_lan_cluster_getXYZ", count as a state query as well.
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ("64 {\"reqType\":\"eng_lan_cluster_state_report\",\"data\":{\"state\":\"master\"}}", g_sent[0]);
    // This name has 17 characters, one fewer than the 18 compared, so it does not match and is
    // answered as unsupported.
    EXPECT_EQ(-4, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_lan_cluster_g\"}", &err));
    EXPECT_STREQ("reqType is not support", err);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &m));
    g_sent.clear();
    EXPECT_EQ(0, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_lan_cluster_get_state\"}", &err));
    EXPECT_EQ("64 {\"reqType\":\"eng_lan_cluster_state_report\",\"data\":{\"state\":\"normal\"}}", g_sent.at(0));

    EXPECT_EQ(-8, engr_lan_ext_cmd64_handle("[", &err));
    EXPECT_STREQ("data format error", err);
    // Command 64 wants "reqType" beside "data", while command 34 wants it inside. With the command
    // 34 layout the request is refused before any type is looked up.
    EXPECT_EQ(-8, engr_lan_ext_cmd64_handle("{\"data\":{\"reqType\":\"eng_lan_join\"}}", &err));
    EXPECT_STREQ("json data error", err);

    // The scene-rule check is engineering mode's, in its LAN type 1.
    lan_cluster_upper_cbs_register(nullptr);
    // With no upper callbacks registered there is nothing to run the check, and the request is
    // answered with -4.
    EXPECT_EQ(-4, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_add_lan_scene\",\"data\":{}}", &err));
    lan_cluster_upper_cbs up = {};
    up.linkage_sync_check = linkage_check;
    lan_cluster_upper_cbs_register(&up);
    err = nullptr;
    EXPECT_EQ(-9, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_add_lan_scene\",\"data\":{}}", &err));
    EXPECT_STREQ("do not have totalCount", err);
    EXPECT_EQ(1, g_check_type);

    // Admissions only from a tool that works under the local key.
    static int joins = 0;
    gw_engr_app_set_lan_join([](const cJSON *) { return ++joins, 0; });
    get_gw_cntl()->gw_wsm.stat = 1;
    EXPECT_EQ(-4, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_lan_join\",\"data\":{}}", &err));
    EXPECT_STREQ("reqType is not support", err);
    get_gw_cntl()->gw_wsm.stat = 2;
    EXPECT_EQ(0, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_lan_join\",\"data\":{}}", &err));
    // Exactly one: the request refused at stat 1 did not reach the handler, the one at stat 2 did.
    EXPECT_EQ(1, joins);
    // Puts the shared state back, since stat, the join handler, the callbacks and the role are
    // global and would carry over into later tests.
    get_gw_cntl()->gw_wsm.stat = 0;
    gw_engr_app_set_lan_join(nullptr);
    lan_cluster_upper_cbs_register(nullptr);
    lan_cluster_base_reset();

    // Reports of both commands carry the text without its zero.
    g_sent.clear();
    EXPECT_EQ(0, gw_engr_app_ext_data_report("{\"a\":1}"));
    EXPECT_EQ(-2, gw_engr_app_ext_data_report(nullptr));
    EXPECT_EQ("34 {\"a\":1}", g_sent.at(0));
    gw_engr_app_set_clients_sender(nullptr);
    // Without the sender the agent answers: no client.
    EXPECT_EQ(-940, engr_sdk_lan_ext_cmd_report("{}"));
}

} // namespace
