// Rule synchronisation against the local cloud (tools/cloud): a real MQTT session brings the
// change notices, the signed HTTPS API answers the rule list and details and keeps every takeover
// and ability report; the rules land in the real rule storage. The executor is a recorder filled
// into the synchronisation's executor table. Timers run on the driven monotonic clock.
#include "rule_sync_test_util.h"

#include "scene_linkage_http_intf.h"

#include "base_event.h"

#include <unistd.h>

namespace {

using namespace sls;

// The cloud keys its "devices" map by this UUID, so device(), put_cloud_rules() and the
// hand-written state texts below must name the same one the rig was started with.
const std::string UUID = "uuidrulesync0001", AUTHKEY = "AuthKeyRuleSync0123456789abcdefg";

// The cases share one rig, session and cloud record. They therefore take report and request counts
// before acting and compare differences, not absolute numbers.
class RuleSyncCloud : public ::testing::Test {
protected:
    // rig owns the start and stop; cloud and root are pointers copied from it after start, for use
    // until stop.
    static sls::CloudRig rig;
    static gst::AgentCloud *cloud;
    static fx::TempRoot *root;
    // Kept as a flag so that SetUp can fail a case with a message; a fatal failure there also
    // keeps the case's body from running.
    static bool up;

    static void SetUpTestSuite()
    {
        rig.start(UUID, AUTHKEY);
        cloud = rig.cloud;
        root = rig.root;
        up = rig.up;
    }
    static void TearDownTestSuite()
    {
        rig.stop();
    }
    void SetUp() override
    {
        ASSERT_TRUE(up) << "no MQTT session with the local cloud";
        // What an earlier case scheduled has run its course.
        ASSERT_TRUE(gst::wait_for([] { return scene_linkage_rule_sync_idle() == 1; }, 30000));
        // The state merges what it is given, and null takes a member out, so a fault or a canned
        // answer left by a case that stopped halfway does not reach this one.
        ASSERT_TRUE(cloud->set(R"({"faults":null,"api":null})"));
        // This clears the storage of type 0 alone. The executor's recorder and the type 1 rules
        // live on from case to case, so a case that counts those clears them itself.
        scene_linkage_storage_rule_remove_all(0);
        unlink(mark_path(*root).c_str());
        // Cleared last, so that the log lines a case waits for come from its own actions and not
        // from the waiting and clean-up above.
        htt::LogCapture::clear();
    }
    // The device's state at the cloud (a tree the caller frees).
    cJSON *device()
    {
        std::string out;
        fx::sh(cloud->cmd("state --json"), &out);
        cJSON *s = cJSON_Parse(out.c_str());
        // The device is copied out because the whole state tree is freed on the next line. The
        // cJSON calls accept null, so unreadable output or an unknown device gives null here,
        // which reports() counts as 0.
        cJSON *d = cJSON_Duplicate(cJSON_GetObjectItem(cJSON_GetObjectItem(s, "devices"), UUID.c_str()), 1);
        cJSON_Delete(s);
        return d;
    }
    int reports(const char *kind)
    {
        cJSON *d = device();
        int n = cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "linkage_reports"), kind));
        cJSON_Delete(d);
        return n;
    }
    // The last report of the kind, printed.
    std::string last_report(const char *kind)
    {
        cJSON *d = device();
        cJSON *arr = cJSON_GetObjectItem(cJSON_GetObjectItem(d, "linkage_reports"), kind);
        // With no report the index is 0 - 1 = -1, for which cJSON returns null, and the result is
        // an empty text.
        cJSON *last = cJSON_GetArrayItem(arr, cJSON_GetArraySize(arr) - 1);
        char *t = last ? cJSON_PrintUnformatted(last) : nullptr;
        std::string out = t ? t : "";
        // The printed text is its own allocation, apart from the tree, so both are freed after the
        // copy into the string.
        cJSON_free(t);
        cJSON_Delete(d);
        return out;
    }
    // Bodies of the API requests of that name the cloud received.
    std::vector<std::string> requests(const std::string &api)
    {
        // The record file is read afresh on each call and walked line by line. The bodies keep the
        // file's order, which is why callers take back() as the newest request.
        std::string text;
        fx::read_file(cloud->dir / "record.jsonl", &text);
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            // A last line without a newline still counts: its end becomes the end of the text, and
            // at then moves past the size and ends the loop.
            if (nl == std::string::npos)
                nl = text.size();
            cJSON *r = cJSON_Parse(text.substr(at, nl - at).c_str());
            at = nl + 1;
            if (gst::AgentCloud::field(r, "kind") == "api" && gst::AgentCloud::field(r, "api") == api)
                out.push_back(gst::AgentCloud::field(r, "body"));
            cJSON_Delete(r);
        }
        return out;
    }
    // The cloud's type-0 rules become these (the state merges, so the old ones go first).
    bool put_cloud_rules(const std::string &rules_by_id)
    {
        // The prefix leaves three braces open. "null" is followed by three closing ones; the
        // second text opens one more for the key "1" and so needs four. "1" is the cloud's
        // linkageType for local type 0: the cloud's numbers are the local type plus one.
        const std::string dev = "{\"devices\":{\"" + UUID + "\":{\"linkage_rules\":";
        return cloud->set(dev + "null}}}") && cloud->set(dev + "{\"1\":" + rules_by_id + "}}}}");
    }
    static void store(const std::string &id, long long gmt)
    {
        // A failed ASSERT returns from store() only; the calling case runs on, with the failure
        // recorded.
        ASSERT_EQ(0, scene_linkage_storage_rule_write(0, id.c_str(), rule(id, gmt).c_str()));
    }
};
// Static storage starts zeroed, so up is false and both pointers are null until the suite's set-up
// has run.
sls::CloudRig RuleSyncCloud::rig;
gst::AgentCloud *RuleSyncCloud::cloud;
fx::TempRoot *RuleSyncCloud::root;
bool RuleSyncCloud::up;

TEST_F(RuleSyncCloud, FullUpdateFetchesTheNewerRuleAndKeepsOnlyIdsTheListNamesExactly)
{
    // "12" is part of "123" and of gmtModified numbers, "Z" of nothing: both go.
    for (const char *id : {"X", "Y", "Z", "12", "123"})
        store(id, 1700000000100);
    // The stored copies all carry time ...100. Only X is newer at the cloud (...200), Y and 123
    // are equal, and Z and 12 are not listed, so one detail request for X alone is due.
    ASSERT_TRUE(put_cloud_rules("{\"X\":" + rule("X", 1700000000200) + ",\"Y\":" + rule("Y", 1700000000100) +
                                ",\"123\":" + rule("123", 1700000000100) + "}"));
    size_t details = requests("kora.device.linkage.rule.detail").size();
    int takeovers = reports("takeover_all");
    // This only schedules the update of type 0, to run 100 ms later on the driven clock. The log
    // line waited for next marks the end of that run.
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("Thank God", 20000)) << htt::LogCapture::all();
    auto det = requests("kora.device.linkage.rule.detail");
    ASSERT_EQ(det.size(), details + 1);
    // The closing bracket right after "X" matters: it shows that no second id travelled in the
    // same request.
    EXPECT_NE(det.back().find("\"ruleIds\":[\"X\"]"), std::string::npos) << det.back();
    EXPECT_EQ(stored_ids(0), (std::set<std::string>{"X", "Y", "123"}));
    EXPECT_EQ(Exe::get().ids(0).count("X"), 1u);
    EXPECT_EQ(Exe::get().ids(0).count("Z"), 0u);
    // The takeover report goes out on its own after the update has logged its end, so it is polled
    // for here and not read at once.
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_all") == takeovers + 1; }, 10000));
    cJSON *last = cJSON_Parse(last_report("takeover_all").c_str());
    // The times are read as doubles because a value such as 1700000000200 does not fit cJSON's int
    // member, while a double holds it exactly.
    std::map<std::string, double> got;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(last, "successList"))
    got[cJSON_GetObjectItem(e, "ruleId")->valuestring] = cJSON_GetObjectItem(e, "gmtModified")->valuedouble;
    // Local type 0 is announced as linkageType 1.
    EXPECT_EQ(cJSON_GetObjectItem(last, "linkageType")->valueint, 1);
    // The list of failures is left out when there are none; it is not sent as an empty array.
    EXPECT_EQ(cJSON_GetObjectItem(last, "failList"), nullptr);
    cJSON_Delete(last);
    EXPECT_EQ(got, (std::map<std::string, double>{{"X", 1700000000200.0}, {"Y", 1700000000100.0}, {"123", 1700000000100.0}}));

    // Again: the stored copies are current, nothing is fetched and nothing reported.
    htt::LogCapture::clear();
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("Thank God", 20000));
    // Still one more than at the start of the case: the second run asked for no details, since X
    // now carries ...200 on both sides.
    EXPECT_EQ(requests("kora.device.linkage.rule.detail").size(), details + 1);
    EXPECT_TRUE(htt::LogCapture::contains(" No Need Update Or Add"));
}

TEST_F(RuleSyncCloud, SixHundredRulesAtTheCloudStoreFiveHundredTwelveAndTheRestIsRefusedUnfetched)
{
    ASSERT_TRUE(put_many_cloud_rules(*cloud, UUID, "m", 600, 1700000000000));
    Exe::delete_all(0); // what earlier cases left in the recorder
    size_t details = requests("kora.device.linkage.rule.detail").size();
    int takeovers = reports("takeover_all");
    scene_linkage_update_from_server(0, 100);
    // The limit is longer than in the other cases because this one run makes 52 detail requests.
    ASSERT_TRUE(htt::LogCapture::wait_for("Thank God", 120000)) << htt::LogCapture::all();
    EXPECT_EQ(stored_ids(0).size(), 512u);
    EXPECT_EQ(Exe::get().ids(0).size(), 512u);
    // 600 listed minus the 512 that fit leaves 88 refused. The count of exactly one shows that the
    // refusal is logged once for the run and not once per rule.
    EXPECT_EQ(htt::LogCapture::count("rule_max 512 reached, rules refused:88, rule_type:0"), 1);
    EXPECT_EQ(htt::LogCapture::count("need_update_num=512, real_update_num=512, refused_num=88"), 1);
    // The refused rules were never asked for: 52 detail requests of at most ten.
    EXPECT_EQ(requests("kora.device.linkage.rule.detail").size(), details + 52);
    // The takeover names the 512 stored; the cloud keeps running the others.
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_all") == takeovers + 1; }, 10000));
    cJSON *last = cJSON_Parse(last_report("takeover_all").c_str());
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(last, "successList")), 512);
    cJSON_Delete(last);
    // access() fails when the file is absent, so after a completed update the mark file must not
    // exist.
    EXPECT_NE(0, access(mark_path(*root).c_str(), F_OK));

    // The next comparison fetches nothing and refuses the same 88 again.
    htt::LogCapture::clear();
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("Thank God", 60000));
    // The count has not moved since the first run, so the 88 refused rules are not asked for again
    // on every comparison.
    EXPECT_EQ(requests("kora.device.linkage.rule.detail").size(), details + 52);
    EXPECT_TRUE(htt::LogCapture::contains("refused_num=88"));
    EXPECT_EQ(stored_ids(0).size(), 512u);
    // Leaves type 0 with an empty list, so a later full update does not bring the 600 rules back.
    ASSERT_TRUE(put_cloud_rules("{}"));
}

TEST_F(RuleSyncCloud, AnEmptyCloudListClearsTheTypeAndReportsAnEmptyList)
{
    store("old1", 5);
    // Here the whole linkage_rules member goes, not just the entries under "1", so the cloud has
    // no rule of any type for the device.
    ASSERT_TRUE(cloud->set("{\"devices\":{\"" + UUID + "\":{\"linkage_rules\":null}}}"));
    int takeovers = reports("takeover_all");
    scene_linkage_update_from_server(0, 100);
    // An empty list takes its own way out of the update, with this line in place of the usual
    // closing one.
    ASSERT_TRUE(htt::LogCapture::wait_for("No Rule In Server", 20000)) << htt::LogCapture::all();
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_all") == takeovers + 1; }, 10000));
    // The empty array has to be there: the report tells the cloud that the device now runs none of
    // its rules.
    EXPECT_NE(last_report("takeover_all").find("\"successList\":[]"), std::string::npos) << last_report("takeover_all");
    EXPECT_TRUE(stored_ids(0).empty());
    // The rules must also leave the executor; emptying the storage alone would leave them running.
    EXPECT_TRUE(Exe::get().ids(0).empty());
}

TEST_F(RuleSyncCloud, ANoticeFetchesTheOneRuleAndAnswersItsTakeover)
{
    int singles = reports("takeover_single");
    size_t details = requests("kora.device.linkage.rule.detail").size();
    std::string out;
    // The tool's "rule put" changes the cloud's rule and also sends the device a change notice,
    // which the next line sees arrive with nt_type 2.
    ASSERT_EQ(0, fx::sh(cloud->cmd("rule put '" + rule("door2light", 1700000000300) + "'"), &out)) << out;
    ASSERT_TRUE(htt::LogCapture::wait_for("Scene linkage update signgle rule_type:0 ruleId:door2light nt_type:2", 10000));
    ASSERT_TRUE(htt::LogCapture::wait_for("__msg_update_single OK", 20000)) << htt::LogCapture::all();
    auto det = requests("kora.device.linkage.rule.detail");
    ASSERT_EQ(det.size(), details + 1);
    // The request names the type as well as the one id: local type 0 travels as linkageType 1.
    EXPECT_NE(det.back().find("\"linkageType\":1,\"ruleIds\":[\"door2light\"]"), std::string::npos) << det.back();
    EXPECT_EQ(stored_ids(0).count("door2light"), 1u);
    EXPECT_EQ(Exe::get().ids(0).count("door2light"), 1u);
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_single") == singles + 1; }, 10000));
    // The whole text is compared, so this also fixes the order of the members and the plain digits
    // of gmtModified, with no exponent.
    EXPECT_EQ(last_report("takeover_single"),
              "{\"devId\":\"" + cloud->dev_id +
                  "\",\"linkageType\":1,\"result\":{\"ruleId\":\"door2light\",\"gmtModified\":1700000000300,"
                  "\"success\":true,\"code\":\"200\"}}");

    // A rule that does not parse (no actions) is answered F2003, removed, and a full update follows.
    htt::LogCapture::clear();
    // The text has an id, a time and the door condition but no actions. It can be fetched and
    // named in an answer, yet not turned into a rule.
    ASSERT_EQ(0, fx::sh(cloud->cmd("rule put '{\"id\":\"broken\",\"gmtModified\":1700000000400," + DOOR + "}'"), &out));
    // Two more than at the start of the case: one answer for door2light and one for the broken
    // rule. A failure is answered just as a success is.
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_single") == singles + 2; }, 20000));
    EXPECT_NE(last_report("takeover_single").find("\"success\":false,\"code\":\"F2003\""), std::string::npos)
        << last_report("takeover_single");
    EXPECT_EQ(stored_ids(0).count("broken"), 0u);
    // After a failed single update the module does not trust its picture of the type and compares
    // the whole list 50 ms later.
    ASSERT_TRUE(htt::LogCapture::wait_for("__msg_update_single, restart timer 50ms, rule_type:0", 10000));
    ASSERT_TRUE(htt::LogCapture::wait_for("__tmm___update_scene_lnkage_cb, rule_type:0", 10000));

    // A delete notice removes the rule at once, without a request.
    details = requests("kora.device.linkage.rule.detail").size();
    // The full update set off by the broken rule has to be over before the delete, or its
    // comparison and the delete would work on the same stored rules at the same time.
    ASSERT_TRUE(htt::LogCapture::wait_for("scene linkage update info", 20000));
    ASSERT_EQ(0, fx::sh(cloud->cmd("rule del door2light"), &out));
    ASSERT_TRUE(htt::LogCapture::wait_for("remove rule,ruleId:door2light", 10000));
    EXPECT_EQ(stored_ids(0).count("door2light"), 0u);
    // Takes the broken rule out of the cloud's list as well, where a later full update would find
    // and fetch it again.
    fx::sh(cloud->cmd("rule --quiet del broken"), &out);
}

// A batch of single-rule updates that put a rule in the executor makes the type's rules current
// before its rules-done callback; one that only brought a disabled rule leaves the state as it was.
TEST_F(RuleSyncCloud, ASingleRuleUpdateMakesTheRulesCurrentBeforeItsDoneCallback)
{
    // The callback is passed as a plain function pointer, so its lambda cannot capture anything.
    // The mutex and the list are static for that reason.
    static std::mutex mu;
    static std::vector<std::pair<int, int>> calls; // (type, state the callback saw)
    // Statics outlive the case, so a repeated run in the same process would start with the old
    // entries.
    calls.clear();
    auto n_calls = [] {
        std::lock_guard<std::mutex> g(mu);
        return calls.size();
    };
    scene_linkage_rule_clear(0);
    EXPECT_EQ(scene_linkage_rule_sync_rules_current(0), 0);
    // The state is read inside the callback itself. Reading it after the callback had returned
    // could not show that the rules were made current before the call.
    scene_linkage_rule_sync_reg_done_cb([](uint8_t t) {
        std::lock_guard<std::mutex> g(mu);
        calls.emplace_back(t, scene_linkage_rule_sync_rules_current(t));
    });
    std::string out;
    struct {
        std::string id, text;
        // The state the callback is expected to see: 0 after the disabled rule, 1 after the one
        // that reaches the executor.
        int current;
    } steps[] = {{"off9", rule("off9", 1700000000500, ",\"enabled\":false"), 0}, {"on9", rule("on9", 1700000000600), 1}};
    // The disabled rule has to go first. Once on9 has made the state 1, it could no longer be seen
    // that a disabled rule leaves it at 0.
    for (size_t i = 0; i < 2; i++) {
        htt::LogCapture::clear();
        ASSERT_EQ(0, fx::sh(cloud->cmd("rule put '" + steps[i].text + "'"), &out)) << out;
        ASSERT_TRUE(htt::LogCapture::wait_for("__msg_update_single OK", 20000)) << steps[i].id;
        // The count must be exactly i + 1, so each of the two updates brings one callback.
        ASSERT_TRUE(gst::wait_for([&] { return n_calls() == i + 1; }, 10000)) << steps[i].id;
        // Locked only after the wait: n_calls() takes the same mutex, and holding it while polling
        // would block for good.
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(calls[i], std::make_pair(0, steps[i].current)) << steps[i].id;
    }
    EXPECT_EQ(Exe::get().ids(0).count("on9"), 1u);
    // Taken out before the clean-up, so that the deletions below add no further calls to the list.
    scene_linkage_rule_sync_reg_done_cb(nullptr);
    for (const char *id : {"off9", "on9"})
        fx::sh(cloud->cmd(std::string("rule --quiet del ") + id), &out);
    ASSERT_TRUE(htt::LogCapture::wait_for("remove rule,ruleId:on9", 10000));
}

TEST_F(RuleSyncCloud, AbilityReportCarriesItsMembersInOrderOnce)
{
    // A new run of the module (the other cases' scheduling calls may have sent this run's report),
    // then a scheduling call starts the ability timer at 1 s while the report has not gone through.
    ASSERT_TRUE(put_cloud_rules("{}"));
    int before = reports("ability");
    scene_linkage_rule_sync_deinit();
    // Set before init, which would otherwise start a cloud update of its own and disturb the
    // counts.
    scene_linkage_set_init_sync_cloud(0);
    ASSERT_EQ(0, scene_linkage_rule_sync_init());
    // The flag belongs to a run of the module: after deinit and init it is 0 again, even if an
    // earlier run had reported.
    EXPECT_EQ(scene_linkage_ability_reported(), 0);
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(gst::wait_for([] { return scene_linkage_ability_reported() == 1; }, 20000));
    // A second scheduling call in the same run. With the report already through, it must not start
    // the ability timer again.
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("__tmm___update_scene_lnkage_cb", 10000));
    // Three seconds on the driven clock go well past the 1 s timer, so a second report would have
    // been sent by the count below.
    gst::step(3000);
    EXPECT_EQ(reports("ability"), before + 1);
    // Compared as a whole text, since the order of the members is part of what is checked. Both IR
    // types stand under the unsupported ones and the delay is 180, the values that hold when
    // nothing has been set.
    EXPECT_EQ(last_report("ability"),
              "{\"gwId\":\"" + cloud->dev_id +
                  "\",\"abilityProperty\":{\"condType\":[7,13],\"actionType\":[\"dpStep\",\"deviceGroupDpIssue\"],"
                  "\"unSupportActionType\":[\"irIssue\",\"irIssueVii\"],\"preConditionSupport\":[\"allDay\",\"custom\"],"
                  "\"offlineDelayTime\":180,\"allDpIssueForSimpleType\":true,\"statusCondType\":3,"
                  "\"condStrategyType\":[1],\"mqttAck\":true,\"supportMonthScope\":true}}");
}

TEST_F(RuleSyncCloud, RuleInfoListReadsNameConditionsAndEnabled)
{
    ASSERT_EQ(0, scene_linkage_storage_rule_write(0, "a", rule("a", 1).c_str()));
    // Rule b has neither a name nor conditions. The list must then give an empty name, which the
    // string built below can take, and has_conditions 0.
    ASSERT_EQ(0, scene_linkage_storage_rule_write(0, "b", ("{\"id\":\"b\",\"enabled\":false," + ACT + "}").c_str()));
    all_rule_info list;
    ASSERT_EQ(0, scene_linkage_rule_info_get_all(0, &list));
    ASSERT_EQ(list.rule_num, 2u);
    std::map<std::string, std::string> got;
    for (uint32_t i = 0; i < list.rule_num; i++)
        got[list.items[i]->rule_id] = std::string(list.items[i]->rule_name) + "|" +
                                      std::to_string(list.items[i]->has_conditions) + "|" +
                                      std::to_string(list.items[i]->enabled);
    // The texts were copied into the map, so the list can be released before the comparison.
    scene_linkage_rule_info_free(&list);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "r a|1|1"}, {"b", "|0|0"}}));
    EXPECT_EQ(-2, scene_linkage_rule_info_get_all(0, nullptr));
}


// Waits until the ability report went through, so no report timer runs into the next steps.
void settle_ability()
{
    // Any scheduling call starts the ability timer. Type 1 is used so that the type 0 rules of the
    // calling case are not touched.
    if (!scene_linkage_ability_reported())
        scene_linkage_update_from_server(1, 100);
    ASSERT_TRUE(gst::wait_for([] { return scene_linkage_ability_reported() == 1; }, 20000));
}

cJSON *obj(const std::string &text)
{
    // The caller deletes the tree; a text that is not JSON gives null.
    return cJSON_Parse(text.c_str());
}

TEST_F(RuleSyncCloud, CallBodiesCarryOnlyTheMembersGivenAndEscapeTheirTexts)
{
    settle_ability();
    int singles = reports("takeover_single"), alls = reports("takeover_all");
    // No code: "success" false and no "code".
    EXPECT_EQ(0, http_gw_linkage_sig_rule_takeover("r9", 42, 0, nullptr));
    // Read without waiting: the call returns with the cloud's answer, so the report has been kept
    // by then.
    ASSERT_EQ(reports("takeover_single"), singles + 1);
    EXPECT_EQ(last_report("takeover_single"), "{\"devId\":\"" + cloud->dev_id +
                                                  "\",\"linkageType\":1,\"result\":{\"ruleId\":\"r9\",\"gmtModified\":42,"
                                                  "\"success\":false}}");
    cJSON *ok = obj("[{\"ruleId\":\"r9\",\"gmtModified\":42}]");
    // Local type 1 goes out as linkageType 2, and a null list of failures leaves the member out.
    // The list of successes stays the caller's, who frees it after the call.
    EXPECT_EQ(0, http_gw_linkage_rule_takeover_all(1, ok, nullptr));
    cJSON_Delete(ok);
    ASSERT_EQ(reports("takeover_all"), alls + 1);
    EXPECT_EQ(last_report("takeover_all").find("failList"), std::string::npos);
    EXPECT_NE(last_report("takeover_all").find("\"linkageType\":2"), std::string::npos);
    // Missing arguments and bad types never reach the cloud.
    EXPECT_EQ(-2, http_gw_linkage_rule_takeover_all(0, nullptr, nullptr));
    EXPECT_EQ(-2, http_gw_linkage_sig_rule_takeover(nullptr, 1, 0, "200"));
    EXPECT_EQ(-2, http_gw_linkage_rule_detail_get(nullptr, 0, nullptr));
    // The valid types are 0 and 1, so 2 is refused here with the same -2 as a missing argument.
    EXPECT_EQ(-2, http_gw_linkage_rule_list_get(2, nullptr));
    EXPECT_EQ(-2, http_gw_linkage_rule_localize(nullptr, 0));

    // The text bodies stay JSON whatever the ids hold (the cloud does not know these calls, but
    // records what it got).
    const char *ids = "a\",\"linkageType\":\"9\\";
    // The ids hold a quote, a second linkageType and a trailing backslash. Pasted in as they are,
    // the quote would end the text early and the backslash would swallow the closing quote.
    EXPECT_NE(0, http_gw_linkage_rule_localize(ids, 0));
    EXPECT_NE(0, http_gw_linkage_rule_fail_back(ids, 1, 3, 1700000000));
    EXPECT_NE(0, http_gw_linkage_rule_query(0, 20, ids, 0, nullptr));
    // Without ids and for type 1; this is the second query and therefore the last one in the
    // record.
    EXPECT_NE(0, http_gw_linkage_rule_query(5, 10, nullptr, 1, nullptr));
    struct {
        const char *api;
        const char *want_ids;
        // These three calls send linkageType as a text, unlike the takeovers, but with the same
        // shift: type 0 becomes "1" and type 1 becomes "2".
        const char *want_type;
    } texts[] = {{"kora.device.linkage.rule.localize", ids, "1"},
                 {"kora.device.linkage.rule.fail.back", ids, "2"},
                 {"kora.device.linkage.rule.query", nullptr, "2"}};
    for (auto &t : texts) {
        SCOPED_TRACE(t.api);
        auto got = requests(t.api);
        ASSERT_FALSE(got.empty());
        cJSON *b = obj(got.back());
        ASSERT_NE(b, nullptr) << got.back();
        EXPECT_STREQ(cJSON_GetObjectItem(b, "linkageType")->valuestring, t.want_type);
        // The newest query was made without ids, so there is nothing to compare for it here; the
        // first query is checked after the loop.
        if (t.want_ids) {
            EXPECT_STREQ(cJSON_GetObjectItem(b, "ruleIds")->valuestring, t.want_ids);
        }
        cJSON_Delete(b);
    }
    // front() is the first of the two queries, the one with the awkward ids and a limit of 20.
    cJSON *q = obj(requests("kora.device.linkage.rule.query").front());
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(q, "ruleIds")->valuestring, ids);
    EXPECT_STREQ(cJSON_GetObjectItem(q, "limit")->valuestring, "20");
    cJSON_Delete(q);

    // Ability ids 0 and 1 move the IR types between the lists, id 2 changes nothing; the node
    // time-out set before the report is announced in it. The cloud answers this one with a fault
    // (the report of the run stays the only one kept).
    const scene_linkage_action_ability pairs[] = {{0, 1}, {2, 0}};
    // The pair {0, 1} turns id 0 on, which moves irIssue to the supported types. Id 1 is not
    // given, so irIssueVii stays where it was. The unknown id 2 is passed over and the call still
    // returns 0.
    EXPECT_EQ(0, scene_linkage_action_ability_set(pairs, 2));
    kora_iot_lan_linkage_node_timeout_set(240);
    // With "once" the fault is used up by the next ability call. The cloud still records the body
    // it refused, and that body is what the lines below read.
    ASSERT_TRUE(cloud->set(R"({"faults":{"api":"kora.device.linkage.ability","error":"SYSTEM_BUSY","once":true}})"));
    EXPECT_NE(0, http_gw_linkage_ability_report(nullptr));
    cJSON *ab = obj(requests("kora.device.linkage.ability").back());
    cJSON *prop = cJSON_GetObjectItem(ab, "abilityProperty");
    char *sup = cJSON_PrintUnformatted(cJSON_GetObjectItem(prop, "actionType"));
    char *unsup = cJSON_PrintUnformatted(cJSON_GetObjectItem(prop, "unSupportActionType"));
    // The type that was turned on is added at the end, behind the two that were there before.
    EXPECT_STREQ(sup, "[\"dpStep\",\"deviceGroupDpIssue\",\"irIssue\"]");
    EXPECT_STREQ(unsup, "[\"irIssueVii\"]");
    EXPECT_EQ(cJSON_GetObjectItem(prop, "offlineDelayTime")->valueint, 240);
    cJSON_free(sup);
    cJSON_free(unsup);
    cJSON_Delete(ab);
    // Puts the settings back for the cases that follow; the time-out of 240 is 180 again.
    scene_linkage_http_intf_reset();
    EXPECT_EQ(kora_iot_lan_linkage_node_timeout_get(), 180u);
}

TEST_F(RuleSyncCloud, NoticesAreCheckedBeforeAnythingHappens)
{
    // A missing noticeType or one given as a text returns -9. linkageType is lowered by one before
    // the check, so 0 wraps to 255 and 3 becomes 2, and both are refused with -2. The unknown
    // notices 7 and -1 are accepted and ignored. An empty ruleId, or notice 6, which needs no id,
    // schedules a full update 1500 ms later.
    struct {
        const char *data;
        int ret;
        const char *log; // a line that follows, or null
    } cases[] = {
        {R"({"linkageType":1,"ruleId":"a"})", -9, nullptr},
        {R"({"noticeType":"2","ruleId":"a"})", -9, nullptr},
        {R"({"noticeType":2,"linkageType":0,"ruleId":"a"})", -2, "rule_type[255] invalid."},
        {R"({"noticeType":2,"linkageType":3,"ruleId":"a"})", -2, "rule_type[2] invalid."},
        {R"({"noticeType":2,"linkageType":1})", -9, "param ruleId invalid."},
        {R"({"noticeType":6})", -9, "param linkageType invalid."},
        {R"({"noticeType":7,"linkageType":1,"ruleId":"a"})", 0, nullptr},
        {R"({"noticeType":-1,"linkageType":1,"ruleId":"a"})", 0, nullptr},
        {R"({"noticeType":2,"linkageType":1,"ruleId":""})", 0, "scene_linkage_update_from_server linkage_type:0 delaymS:1500"},
        {R"({"noticeType":6,"linkageType":2})", 0, "scene_linkage_update_from_server linkage_type:1 delaymS:1500"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.data);
        // Cleared for each entry, because several of them share texts and a line from the entry
        // before would satisfy the check.
        htt::LogCapture::clear();
        cJSON *d = obj(c.data);
        EXPECT_EQ(c.ret, scene_linkage_update_from_mq(d));
        cJSON_Delete(d);
        if (c.log) {
            // Checked without waiting, as the handler writes these lines before it returns.
            EXPECT_TRUE(htt::LogCapture::contains(c.log)) << htt::LogCapture::all();
        }
        // None of the entries may start a single-rule update, not even the two that end in a full
        // update.
        EXPECT_FALSE(htt::LogCapture::contains("Scene linkage update signgle"));
    }
    EXPECT_EQ(-2, scene_linkage_update_from_mq(nullptr));
    // Lets the update of type 1 scheduled by the last entry run here, so that its timer does not
    // fire in the middle of the next case.
    ASSERT_TRUE(htt::LogCapture::wait_for("__tmm___update_scene_lnkage_cb, rule_type:1", 10000));
}

TEST_F(RuleSyncCloud, FourNoticesAreFetchedNewestFirstAndAFifthMakesOneFullUpdate)
{
    std::string cloud_rules = "{";
    for (int i = 1; i <= 5; i++)
        cloud_rules += std::string(i > 1 ? "," : "") + "\"n" + std::to_string(i) + "\":" + rule("n" + std::to_string(i), 1700000001000 + i);
    ASSERT_TRUE(put_cloud_rules(cloud_rules + "}"));
    // Calls the handler directly instead of going through the cloud, so the notices arrive close
    // enough together to be taken as one batch.
    auto notice = [](const std::string &id) {
        cJSON *d = obj("{\"noticeType\":2,\"linkageType\":1,\"ruleId\":\"" + id + "\"}");
        int rt = scene_linkage_update_from_mq(d);
        cJSON_Delete(d);
        return rt;
    };
    size_t details = requests("kora.device.linkage.rule.detail").size();
    for (const char *id : {"n1", "n2", "n3", "n4"})
        ASSERT_EQ(0, notice(id));
    ASSERT_TRUE(htt::LogCapture::wait_for("__msg_update_single OK", 20000)) << htt::LogCapture::all();
    auto det = requests("kora.device.linkage.rule.detail");
    // One request per rule: single updates are not gathered into one detail request as a full
    // update does it.
    ASSERT_EQ(det.size(), details + 4);
    std::vector<std::string> order;
    for (size_t i = details; i < det.size(); i++) {
        cJSON *b = obj(det[i]);
        cJSON *ids = cJSON_GetObjectItem(b, "ruleIds");
        ASSERT_EQ(cJSON_GetArraySize(ids), 1);
        order.push_back(cJSON_GetArrayItem(ids, 0)->valuestring);
        cJSON_Delete(b);
    }
    // The notices went in as n1 to n4 and the requests come out the other way round.
    EXPECT_EQ(order, (std::vector<std::string>{"n4", "n3", "n2", "n1"}));
    // n5 is in the cloud's list as well but stays out, because no notice named it and no list was
    // read.
    EXPECT_EQ(stored_ids(0), (std::set<std::string>{"n1", "n2", "n3", "n4"}));

    // Five at once: one full update, which fetches the one rule not stored yet in one request.
    htt::LogCapture::clear();
    size_t lists = requests("kora.device.linkage.rule.list").size();
    // The first four are sent again only to fill the batch; the fifth entry is what turns it into
    // a full update.
    for (const char *id : {"n1", "n2", "n3", "n4", "n5"})
        ASSERT_EQ(0, notice(id));
    ASSERT_TRUE(htt::LogCapture::wait_for("Need update all rules,ll_update_list.type:0, rule_num:5", 20000));
    ASSERT_TRUE(htt::LogCapture::wait_for("scene linkage update info", 20000)) << htt::LogCapture::all();
    EXPECT_EQ(requests("kora.device.linkage.rule.list").size(), lists + 1);
    det = requests("kora.device.linkage.rule.detail");
    // Four requests from the first batch and one now: n1 to n4 are stored with the cloud's times,
    // so only n5 is left to fetch.
    ASSERT_EQ(det.size(), details + 5);
    EXPECT_NE(det.back().find("\"ruleIds\":[\"n5\"]"), std::string::npos) << det.back();
    EXPECT_EQ(stored_ids(0).size(), 5u);
}

TEST_F(RuleSyncCloud, AFetchedRuleThatFailsIsAnsweredWithItsCodeAndRemoved)
{
    // The rule has its conditions and actions, but the precondition names an interval the device
    // does not know. That gives F2004, where a rule without actions gives F2003.
    const std::string pre_bad = R"(,"preConditions":[{"condType":"timeCheck","expr":{"timeInterval":"someDays"}}])";
    ASSERT_TRUE(put_cloud_rules("{\"f4\":" + rule("f4", 1700000002000, pre_bad) + ",\"f1\":" + rule("f1", 1700000002001) +
                                "}"));
    store("f4", 1); // an older copy: removed with the failed update
    struct {
        const char *id;
        const scene_linkage_rule_sync_exe_ops *ops;
        const char *code;
    } cases[] = {
        {"f4", nullptr, "F2004"},
        {"f1", nullptr, "F2100"}, // an executor table with empty slots does not take the rule
    };
    // Every slot of this table is null.
    scene_linkage_rule_sync_exe_ops empty = {};
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        htt::LogCapture::clear();
        // Only the second entry meets the empty table; f4 has to fail on its own contents, with
        // the recorder in place.
        if (std::string(c.code) == "F2100")
            scene_linkage_rule_sync_exe_ops_set(&empty);
        int singles = reports("takeover_single");
        cJSON *d = obj(std::string("{\"noticeType\":2,\"linkageType\":1,\"ruleId\":\"") + c.id + "\"}");
        ASSERT_EQ(0, scene_linkage_update_from_mq(d));
        cJSON_Delete(d);
        ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_single") == singles + 1; }, 20000));
        EXPECT_NE(last_report("takeover_single").find(std::string("\"success\":false,\"code\":\"") + c.code + "\""),
                  std::string::npos)
            << last_report("takeover_single");
        EXPECT_EQ(stored_ids(0).count(c.id), 0u);
        // A full update follows 50 ms later.
        ASSERT_TRUE(htt::LogCapture::wait_for("scene_linkage_update_from_server linkage_type:0 delaymS:50", 10000));
        ASSERT_TRUE(htt::LogCapture::wait_for("scene linkage update info", 20000));
        // The recorder goes back in only after the follow-up full update has run, so the next
        // entry and the next case find a working executor.
        scene_linkage_rule_sync_exe_ops ops = {Exe::update_single, Exe::delete_single, Exe::update_all,
                                               Exe::delete_all};
        scene_linkage_rule_sync_exe_ops_set(&ops);
    }
}

TEST_F(RuleSyncCloud, StoredRulesLoadAtStartAndTheReportEscapesTheirIds)
{
    settle_ability();
    // Type 1 (LAN rules): one good, one with a quote in its id, one that does not parse. Cleared
    // first: an earlier full update of the type may have loaded it.
    scene_linkage_rule_clear(1);
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lan1", rule("lan1", 11).c_str()));
    // The storage key is the bare id with its quote, while the rule text carries the same quote
    // escaped for JSON.
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "q\"1", rule("q\\\"1", 12).c_str()));
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "bad", "{\"id\":\"bad\"}"));
    int alls = reports("takeover_all");
    scene_linkage_rule_load(1);
    // The load fills the executor before it returns, so the recorder can be read at once.
    EXPECT_EQ(Exe::get().ids(1), (std::set<std::string>{"lan1", "q\"1"}));
    // The rule that does not parse is not just skipped: loading also removes it from the storage.
    EXPECT_EQ(stored_ids(1), (std::set<std::string>{"lan1", "q\"1"}));
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_all") == alls + 1; }, 10000));
    cJSON *last = obj(last_report("takeover_all"));
    EXPECT_EQ(cJSON_GetObjectItem(last, "linkageType")->valueint, 2);
    std::set<std::string> got;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(last, "successList"))
    got.insert(cJSON_GetObjectItem(e, "ruleId")->valuestring);
    cJSON_Delete(last);
    // The ids come back out of the reported JSON unchanged, including the one with the quote, so
    // the report was escaped properly.
    EXPECT_EQ(got, (std::set<std::string>{"lan1", "q\"1"}));
    // Loaded once: a second load is skipped.
    htt::LogCapture::clear();
    scene_linkage_rule_load(1);
    // A second load would otherwise hand the same rules to the executor again and send another
    // takeover.
    EXPECT_TRUE(htt::LogCapture::contains("scene linkage type 1 have parse."));

    // A restart with the start-up sync off loads type 0 without a report.
    store("s1", 21);
    alls = reports("takeover_all");
    scene_linkage_rule_sync_deinit();
    // The recorder is not part of the module and keeps its rules over the restart. Emptied here,
    // it can only show s1 if init has loaded it.
    Exe::delete_all(0);
    scene_linkage_set_init_sync_cloud(0);
    ASSERT_EQ(0, scene_linkage_rule_sync_init());
    EXPECT_EQ(Exe::get().ids(0), (std::set<std::string>{"s1"}));
    EXPECT_EQ(scene_linkage_rule_is_loaded(0), 1);
    // Init loads type 0 alone; type 1 counts as not loaded until scene_linkage_rule_load(1) is
    // called.
    EXPECT_EQ(scene_linkage_rule_is_loaded(1), 0);
    // Gives a report time to appear, since its absence can only be checked after the timers have
    // had their chance.
    gst::step(2000);
    EXPECT_EQ(reports("takeover_all"), alls);
    // SetUp clears type 0 only, so the rules of type 1 are removed here.
    scene_linkage_storage_rule_remove_all(1);
    Exe::delete_all(1);
}

TEST_F(RuleSyncCloud, EngineeringStoreSetsTheMetaAndItsModifyTimeIsCompared)
{
    cJSON *j = obj("{\"rules\":[" + rule("e1", 1) + "," + rule("e2", 2) + "]}");
    EXPECT_EQ(0, scene_linkage_engr_update_0(7, 1234, j));
    EXPECT_EQ(stored_ids(0), (std::set<std::string>{"e1", "e2"}));
    scene_linkage_sto_meta meta;
    ASSERT_EQ(0, scene_linkage_storage_get_meta(0, &meta));
    // The count is the number passed in, 7, and not the two rules that were stored; the time is
    // likewise kept as given.
    EXPECT_EQ(meta.cnt, 7u);
    EXPECT_EQ(meta.last_time, 1234u);
    // 0 means the time equals the stored one and 1 that it differs: 1234 was stored, so 1235 calls
    // for an update.
    EXPECT_EQ(0, scene_linkage_engr_modify_time_check_0(1234));
    EXPECT_EQ(1, scene_linkage_engr_modify_time_check_0(1235));
    // For a type that does not exist the answer is 0, "nothing changed", while the update itself
    // refuses it with -2.
    EXPECT_EQ(0, scene_linkage_engr_modify_time_check(2, 1235));
    EXPECT_EQ(-2, scene_linkage_engr_update(2, 1, 1, j));
    cJSON_Delete(j);
    cJSON *noid = obj("{\"rules\":[{\"name\":\"x\"}]}");
    // A rule without an id has no key to be stored under, and the update is refused with -9.
    EXPECT_EQ(-9, scene_linkage_update_from_engr(0, 1, 1, noid));
    cJSON_Delete(noid);
    EXPECT_EQ(-2, scene_linkage_update_from_engr(0, 1, 1, nullptr));
    scene_linkage_engr_rule_clear_0();
    EXPECT_TRUE(stored_ids(0).empty());
    // Clearing also takes back the loaded mark, so a later load reads the storage again.
    EXPECT_EQ(scene_linkage_rule_is_loaded(0), 0);
}

TEST_F(RuleSyncCloud, WhileARestoreRunsNoFullUpdateIsScheduledButNoticesStillUpdateSingleRules)
{
    ASSERT_TRUE(put_cloud_rules("{\"rs1\":" + rule("rs1", 1700000003000) + "}"));
    // The state is shared by the whole process, so the old value is kept and put back before the
    // takeover is expected.
    uint8_t was = get_gw_ext_stat();
    // 9 is the value the module takes for a running restore, as the two log lines below show.
    set_gw_ext_stat(9);
    scene_linkage_update_from_server(0, 100);
    EXPECT_TRUE(htt::LogCapture::contains("stat is restore, so not update_from_server."));
    // The call is dropped and not put off: nothing is pending afterwards. The delay may be left
    // out by passing null.
    EXPECT_EQ(scene_linkage_update_pending(0, nullptr), 0);
    int singles = reports("takeover_single");
    // Notice type 0 fetches the named rule just as type 2 does.
    cJSON *d = obj(R"({"noticeType":0,"linkageType":1,"ruleId":"rs1"})");
    ASSERT_EQ(0, scene_linkage_update_from_mq(d));
    cJSON_Delete(d);
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_single") == singles + 1; }, 20000));
    EXPECT_NE(last_report("takeover_single").find("\"ruleId\":\"rs1\""), std::string::npos);
    EXPECT_EQ(stored_ids(0).count("rs1"), 1u);
    // The type's takeover-all waits in its slot until the restore has ended.
    int alls = reports("takeover_all");
    scene_linkage_takeover_text_post("[]", 0);
    ASSERT_TRUE(htt::LogCapture::wait_for("stat is restore, so not takeover", 10000));
    set_gw_ext_stat(was);
    // The waiting text is looked at again on a timer; eleven seconds on the driven clock bring
    // that pass about.
    gst::step(11000);
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_all") == alls + 1; }, 20000));
}

// A new run of the module with the start-up sync off.
void restart_sync()
{
    // The order counts: the start-up setting has to be in place before init reads it.
    scene_linkage_rule_sync_deinit();
    scene_linkage_set_init_sync_cloud(0);
    ASSERT_EQ(0, scene_linkage_rule_sync_init());
}

TEST_F(RuleSyncCloud, ListFailuresRetryAfterOneTwoThreeSecondsThenFallBackToTheStoredRules)
{
    scene_linkage_rule_clear(0); // not loaded: the fall-back reads the storage
    // Without "once" the fault stays until it is taken out, so all four attempts fail.
    ASSERT_TRUE(cloud->set(R"({"faults":{"api":"kora.device.linkage.rule.list","error":"SYSTEM_BUSY"}})"));
    scene_linkage_update_from_server(0, 100);
    // The wait grows by a second with each failure: 1000, 2000, then 3000 ms. The fourth failure
    // schedules nothing more and reads the stored rules, so the device keeps working without the
    // cloud.
    const char *lines[] = {"maybe network error, num:1.", "scene_linkage_update_from_server linkage_type:0 delaymS:1000",
                           "maybe network error, num:2.", "scene_linkage_update_from_server linkage_type:0 delaymS:2000",
                           "maybe network error, num:3.", "scene_linkage_update_from_server linkage_type:0 delaymS:3000",
                           "maybe network error, num:4.", "read __get_real_count_from_nvram rule_type:0"};
    for (const char *l : lines)
        ASSERT_TRUE(htt::LogCapture::wait_for(l, 20000)) << l;
    EXPECT_FALSE(htt::LogCapture::contains("num:5."));
    EXPECT_FALSE(htt::LogCapture::contains("delaymS:4000"));
    ASSERT_TRUE(cloud->set(R"({"faults":null})"));
}

TEST_F(RuleSyncCloud, AListEntryWithoutANumericTimeWaitsTenMinutesAfterTheDeletions)
{
    // "b" is named without a time: it stays; "c" is not named: it goes before the wait.
    for (const char *id : {"a", "b", "c"})
        store(id, 1);
    // The "api" member replaces the cloud's answer to that call with this list. Entry a carries
    // the stored time 1 and is current; b has no time to compare.
    ASSERT_TRUE(cloud->set(R"({"api":{"kora.device.linkage.rule.list":[{"ruleId":"a","gmtModified":1},{"ruleId":"b"}]}})"));
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("__parse_simple_rule_list error", 20000));
    EXPECT_EQ(stored_ids(0), (std::set<std::string>{"a", "b"}));
    uint32_t delay = 0;
    EXPECT_EQ(scene_linkage_update_pending(0, &delay), 1);
    // 600000 ms are the ten minutes. The update stays pending, so a list with a bad entry is tried
    // again and not given up.
    EXPECT_EQ(delay, 600000u);
    ASSERT_TRUE(cloud->set(R"({"api":null})"));
    ASSERT_TRUE(put_cloud_rules("{}"));
    // A new schedule takes the place of the pending one. SetUp waits at most 30 s for the module
    // to be idle and would fail on a ten-minute timer.
    scene_linkage_update_from_server(0, 100); // not ten minutes for the next case
}

TEST_F(RuleSyncCloud, AFailedTakeoverOfTypeZeroKeepsTypeOnesTextForTheNextPass)
{
    settle_ability();
    uint8_t was = get_gw_ext_stat();
    set_gw_ext_stat(9); // the texts wait in their slots
    scene_linkage_takeover_text_post("[{\"ruleId\":\"t0\",\"gmtModified\":1}]", 0);
    scene_linkage_takeover_text_post("[{\"ruleId\":\"t1\",\"gmtModified\":2}]", 1);
    ASSERT_TRUE(htt::LogCapture::wait_for("stat is restore, so not takeover", 10000));
    int alls = reports("takeover_all");
    // Only one takeover call fails, and type 0 is sent first, so it is type 0 that meets the
    // fault.
    ASSERT_TRUE(cloud->set(R"({"faults":{"api":"kora.device.linkage.rule.takeover.all","error":"SYSTEM_BUSY","once":true}})"));
    htt::LogCapture::clear();
    set_gw_ext_stat(was);
    gst::step(11000);
    ASSERT_TRUE(htt::LogCapture::wait_for("gw update linkage rule localize error", 20000));
    ASSERT_TRUE(htt::LogCapture::wait_for("gw update linkage rule retry. 1 ", 10000));
    // Nothing has arrived, although type 1's call would have gone through: the pass ends at the
    // first failure and both texts stay in their slots.
    EXPECT_EQ(reports("takeover_all"), alls);
    // The retry comes about a minute later, so the clock is driven just past that.
    gst::step(61000);
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_all") == alls + 2; }, 20000));
    // Both texts are sent in the retry, type 0 first, so the last report is the one for type 1,
    // with its text unchanged.
    EXPECT_NE(last_report("takeover_all").find("\"successList\":[{\"ruleId\":\"t1\",\"gmtModified\":2}]"),
              std::string::npos)
        << last_report("takeover_all");
}

TEST_F(RuleSyncCloud, ThreeFailedAbilityReportsEndTheReportingForTheRun)
{
    // The number of failed reports is counted per run, so the case needs a fresh one, which has
    // not reported yet either.
    restart_sync();
    size_t sent = requests("kora.device.linkage.ability").size();
    ASSERT_TRUE(cloud->set(R"({"faults":{"api":"kora.device.linkage.ability","error":"SYSTEM_BUSY"}})"));
    scene_linkage_update_from_server(1, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("rpt ability failed. so not report", 60000));
    // Three attempts, all started by the one scheduling call above; the module repeats them by
    // itself.
    EXPECT_EQ(requests("kora.device.linkage.ability").size(), sent + 3);
    EXPECT_EQ(htt::LogCapture::count("report linkage ability fail"), 3);
    ASSERT_TRUE(cloud->set(R"({"faults":null})"));
    // The cloud would accept a report now, but having given up holds until the module is started
    // again, so the count stays the same.
    scene_linkage_update_from_server(1, 100);
    gst::step(3000);
    EXPECT_EQ(requests("kora.device.linkage.ability").size(), sent + 3);
    restart_sync(); // the next cases start a run that may report
}

// The handler may be called on a thread other than the test's, so the list is only touched under
// this mutex.
std::mutex g_noti_mu;
std::vector<std::string> g_noti;

int on_lkg_noti(void *data)
{
    // The event's data is a cJSON tree that stays with the sender: it is printed here and not
    // freed.
    char *t = cJSON_PrintUnformatted((const cJSON *)data);
    std::lock_guard<std::mutex> g(g_noti_mu);
    g_noti.push_back(t ? t : "");
    cJSON_free(t);
    return 0;
}

TEST_F(RuleSyncCloud, CloudMessagesReachTheirHandlers)
{
    qx_event_init();
    ASSERT_EQ(0, qx_subscribe_event("gw.lkg.noti", "t.lkg", on_lkg_noti, 0));
    // Message 49 carries linkage notices and 403 a scene to run. Linkage type 7 is none of the
    // rule types and is passed on as an event, while type 1 goes to the rule synchronisation.
    struct {
        const char *proto;
        const char *data;
        const char *log;
    } cases[] = {
        {"49", R"({"noticeType":2,"linkageType":7,"ruleId":"x7"})", "rev linkage update:{\"noticeType\":2,\"linkageType\":7"},
        {"49", R"({"noticeType":1,"linkageType":1,"ruleId":"gone1"})", "remove rule,ruleId:gone1"},
        {"403", R"({"sceneId":"s1"})", "gw com sence exec"},
        {"403", R"({"other":1})", "param null"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.data);
        htt::LogCapture::clear();
        // This goes through the real MQTT session, so the way from the message number to the
        // handler is tested as well.
        ASSERT_EQ(0, cloud->send(std::string(c.proto) + " '" + c.data + "'"));
        EXPECT_TRUE(htt::LogCapture::wait_for(c.log, 10000)) << htt::LogCapture::all();
    }
    std::lock_guard<std::mutex> g(g_noti_mu);
    // Exactly one entry: the delete notice for type 1 was handled by the synchronisation and not
    // published as an event.
    EXPECT_EQ(g_noti, (std::vector<std::string>{R"({"noticeType":2,"linkageType":7,"ruleId":"x7"})"}));
}

TEST_F(RuleSyncCloud, SingleUpdatesOfOddDetailAnswers)
{
    struct {
        const char *what;
        std::string detail; // the cloud's answer to the detail request (an override)
        const char *log;
        // What is expected after the answer: the rule in the storage, the rule in the executor,
        // and a full update following.
        bool stored, held, full_update;
    } cases[] = {
        {"a disabled rule stays stored, out of the executor, answered 200",
         "[" + rule("odd1", 1700000004000, ",\"enabled\":false") + "]", "\"success\":true,\"code\":\"200\"", true, false,
         false},
        {"an answer for another id", "[" + rule("other", 1700000004001) + "]", "fatal error, id is wrong", false, false, true},
        {"an id that is not a text", R"([{"id":5,"gmtModified":1700000004002}])", "ruleId:odd1", false, false, true},
        {"no element: nothing changes", "[]", "no array size", false, false, false},
        {"two elements", "[" + rule("odd1", 1) + "," + rule("odd1", 2) + "]", "array size more than 1,num:2", false, false,
         true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once per case and not per entry, so storage and recorder are emptied here. A
        // copy left by the entry before would hide a failure.
        scene_linkage_storage_rule_remove_all(0);
        Exe::delete_all(0);
        ASSERT_TRUE(cloud->set("{\"api\":{\"kora.device.linkage.rule.detail\":" + c.detail + "}}"));
        htt::LogCapture::clear();
        int singles = reports("takeover_single");
        cJSON *d = obj(R"({"noticeType":3,"linkageType":1,"ruleId":"odd1"})");
        ASSERT_EQ(0, scene_linkage_update_from_mq(d));
        cJSON_Delete(d);
        // The text is the common start of the lines for success and for failure, so it marks the
        // end of the update whichever way it went.
        ASSERT_TRUE(htt::LogCapture::wait_for("__msg_update_single", 20000));
        // For the entry that succeeds, log holds a piece of the takeover report and not a log
        // line, so it is looked up in the report.
        if (std::string(c.log).find("success") != std::string::npos) {
            ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_single") == singles + 1; }, 20000));
            EXPECT_NE(last_report("takeover_single").find(c.log), std::string::npos) << last_report("takeover_single");
        } else {
            EXPECT_TRUE(htt::LogCapture::contains(c.log)) << htt::LogCapture::all();
        }
        EXPECT_EQ(stored_ids(0).count("odd1"), c.stored ? 1u : 0u);
        EXPECT_EQ(Exe::get().ids(0).count("odd1"), c.held ? 1u : 0u);
        // Checked in both directions. An empty answer must not start a full update, while a wrong
        // id or two elements must.
        EXPECT_EQ(htt::LogCapture::contains("__msg_update_single, restart timer 50ms, rule_type:0"), c.full_update);
        // The canned answer goes before the wait, or it would also answer requests of the full
        // update that some entries start.
        ASSERT_TRUE(cloud->set(R"({"api":null})"));
        ASSERT_TRUE(gst::wait_for([] { return scene_linkage_rule_sync_idle() == 1; }, 30000));
    }
}

} // namespace
