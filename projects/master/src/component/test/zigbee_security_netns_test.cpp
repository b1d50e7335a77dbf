// The built master with the simulated NCP's zoo and the local cloud, all in the test's own network
// namespace: the home armed from the cloud (protocol 701) with a short enable delay, a door that
// opens inside the delay and raises nothing, an alarm rule whose delay ends with the plug (standing
// in for a siren) switched on, and a SIGKILL while armed after which mode, sid, enable-delay table
// and ignore list are back.
#include "zigbee_scene_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using mt::k_door;
using mt::k_plug;
using mt::text_of;
using mt::wait_for;

// Enable and alarm delays short enough for the real clock of a master-level run.
const int k_enable_s = 4;
const int k_alarm_s = 3;

class ZigbeeSecurity : public mt::ZigbeeSceneFixture {
protected:
    ZigbeeSecurity() : ZigbeeSceneFixture("pctest0000000000hs01", "HsAuthKey0123456789abcdefABCDEF0") {}

    void cmd701(const std::string &data) { cJSON_Delete(cloud.run("send 701 '" + data + "'")); }
    // A protocol-702 report of the gateway holding the text, published at or after index from.
    int report702(const std::string &text, int from = 0) const { return find_published(702, text, from); }
    bool wait_report(const std::string &text, int from, int ms = 10000) const
    {
        return wait_for([&] { return report702(text, from) >= 0; }, ms);
    }
    std::string dev(const std::string &type) const
    {
        return "{\"devId\":\"" + dev_id + "\",\"type\":\"" + type + "\"";
    }
};

TEST_F(ZigbeeSecurity, ArmedHomeRaisesTheAlarmRuleAfterItsDelaysAndKeepsItsStateAcrossAKill)
{
    bring_up_zigbee();
    ASSERT_FALSE(HasFatalFailure());
    name_door_standard();
    const mt::ZooDevice devs[] = {k_plug, k_door};
    join_and_settle(devs, 2);
    ASSERT_FALSE(HasFatalFailure());
    auto open = door_open_dp();
    ASSERT_FALSE(open.first.empty());
    // The cloud's own copy of the enable-delay table, so that a pull by the gateway keeps it.
    cJSON_Delete(cloud.run("state --set '{\"security_delay\":{\"1\":{\"enable\":" + std::to_string(k_enable_s) + "}}}'"));

    // The alarm rule: armed ("$mode" "1") and the door open; after the alarm delay the plug on.
    std::string rule =
        std::string("{\"id\":\"rl0alarm\",\"ruleType\":4,\"matchType\":2,\"conditions\":[") +
        "{\"condType\":1,\"entityType\":12,\"trigger\":2,\"expr\":[[\"$mode\",\"==\",\"1\"]]}," +
        "{\"condType\":1,\"entityType\":1,\"trigger\":2,\"nodeId\":\"" + k_door.eui + "\",\"expr\":[[\"$dp" +
        open.first + "\",\"==\"," + open.second + "]]}],\"actions\":[" +
        "{\"actionExecutor\":\"delay\",\"executorProperty\":{\"minutes\":\"0\",\"seconds\":\"" +
        std::to_string(k_alarm_s) + "\"}}," + "{\"actionExecutor\":\"dpIssue\",\"nodeId\":\"" + k_plug.eui +
        "\",\"executorProperty\":{\"1\":true}}]}";
    cJSON_Delete(cloud.run("rule put '" + rule + "'"));
    ASSERT_TRUE(wait_for([&] {
        cJSON *t = linkage_reports("takeover_single");
        char *txt = cJSON_PrintUnformatted(t);
        bool got = std::string(txt).find("\"rl0alarm\"") != std::string::npos;
        cJSON_free(txt);
        cJSON_Delete(t);
        return got;
    }, 20000)) << "the alarm rule was not taken over";

    // The enable-delay table, then the mode "1" with its tid and sid.
    int from = (int)cloud.published_count();
    cmd701("{\"type\":\"DELAY_TIMES\",\"tid\":\"T0\",\"delayTimes\":{\"1\":{\"enable\":" + std::to_string(k_enable_s) + "}}}");
    EXPECT_TRUE(wait_report(dev("TID") + ",\"tid\":\"T0\",\"ret\":0}", from));
    from = (int)cloud.published_count();
    const std::string sid = "c17983900000001";
    size_t plug_frames = frames(k_plug.name).size();
    cmd701("{\"type\":\"MODE\",\"tid\":\"T1\",\"sid\":\"" + sid + "\",\"value\":\"1\"}");
    EXPECT_TRUE(wait_report(dev("TID") + ",\"tid\":\"T1\",\"ret\":0}", from));
    EXPECT_TRUE(wait_report(dev("ENABLE_COUNTDOWN") + ",\"sid\":\"" + sid + "\",\"state\":\"1\",\"value\":" +
                                std::to_string(k_enable_s) + ", \"tid\":\"T1\"}",
                            from));
    EXPECT_TRUE(wait_report(dev("STATE_REPORT") + ",\"uid\":\"\",\"nodeId\":\"\",\"sid\":\"" + sid + "\",\"state\":\"1\"", from));
    EXPECT_GE(report702("\"stage\":\"start\"}", from), 0);

    // The door opens inside the enable delay: no alarm. The end of the delay: "done" and
    // ENABLE_COUNTDOWN 0.
    EXPECT_TRUE(set_door(true));
    EXPECT_TRUE(wait_report("\"stage\":\"done\"}", from, (k_enable_s + 10) * 1000));
    EXPECT_TRUE(wait_report(dev("ENABLE_COUNTDOWN") + ",\"sid\":\"" + sid + "\",\"state\":\"1\",\"value\":0", from));
    EXPECT_TRUE(set_door(false));
    EXPECT_LT(report702("ALARM_COUNTDOWN", from), 0) << "a door inside the enable delay raised the alarm";
    EXPECT_FALSE(got_on(k_plug, plug_frames));

    // Armed: the door opens, ALARM_COUNTDOWN with the alarm delay, then the plug on after it.
    from = (int)cloud.published_count();
    auto opened = std::chrono::steady_clock::now();
    EXPECT_TRUE(set_door(true));
    EXPECT_TRUE(wait_report(dev("ALARM_COUNTDOWN") + ",\"sid\":\"" + sid + "\",\"state\":\"1\",\"value\":" +
                                std::to_string(k_alarm_s) + ",\"enterTime\":",
                            from));
    EXPECT_TRUE(wait_for([&] { return got_on(k_plug, plug_frames); }, (k_alarm_s + 10) * 1000)) << "no siren";
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(k_alarm_s - 1))
        << "the siren came before the alarm delay ended";
    EXPECT_TRUE(set_door(false));

    // Disarmed, then armed again with the door already open: the door goes on the ignore list.
    cmd701("{\"type\":\"MODE\",\"tid\":\"T2\",\"sid\":\"c17983900100002\",\"value\":\"0\"}");
    EXPECT_TRUE(set_door(true));
    from = (int)cloud.published_count();
    const std::string sid2 = "c17983900200003";
    cmd701("{\"type\":\"MODE\",\"tid\":\"T3\",\"sid\":\"" + sid2 + "\",\"value\":\"1\"}");
    EXPECT_TRUE(wait_report(dev("ENABLE_COUNTDOWN") + ",\"sid\":\"" + sid2 + "\"", from));
    cmd701("{\"type\":\"IGNORE_DEVICE_QUERY\",\"tid\":\"T4\",\"value\":\"1\"}");
    EXPECT_TRUE(wait_report(dev("IGNORE_DEVICE") + ",\"value\":[\"" + k_door.eui + "\"], \"tid\":\"T4\"}", from));
    cmd701("{\"type\":\"BYPASS_DEVICE_QUERY\",\"tid\":\"T4b\"}");
    EXPECT_TRUE(wait_report(dev("BYPASS_DEVICE") + ",\"value\":[\"" + k_door.eui + "\"], \"tid\":\"T4b\"}", from));
    // Armed at last, the ignored door raises nothing.
    EXPECT_TRUE(wait_report("\"stage\":\"done\"}", from, (k_enable_s + 10) * 1000));
    size_t ignored = count_in_log(std::string("home security ignore device:") + k_door.eui + " is found.");
    EXPECT_TRUE(set_door(false));
    EXPECT_TRUE(set_door(true));
    EXPECT_TRUE(wait_for([&] {
        return count_in_log(std::string("home security ignore device:") + k_door.eui + " is found.") > ignored;
    }, 10000));
    EXPECT_LT(report702("ALARM_COUNTDOWN", from), 0) << "an ignored door raised the alarm";

    // SIGKILL while armed, then a restart: the mode, its sid, the enable-delay table and the
    // ignore list are back.
    restart_master(SIGKILL);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "online"); }, 30000));
    EXPECT_GE(count_in_log("security_mode:1, enable_def_time:60."), 1u);
    EXPECT_GE(count_in_log("ignore id list:[\"" + std::string(k_door.eui) + "\"]."), 1u);
    from = (int)cloud.published_count();
    cmd701("{\"type\":\"STATE_QUERY\",\"tid\":\"T5\"}");
    EXPECT_TRUE(wait_report(dev("STATE_QUERY") + ",\"state\":\"1\"", from));
    cmd701("{\"type\":\"BYPASS_DEVICE_QUERY\",\"tid\":\"T6\"}");
    EXPECT_TRUE(wait_report(dev("BYPASS_DEVICE") + ",\"value\":[\"" + k_door.eui + "\"], \"tid\":\"T6\"}", from));
    cmd701("{\"type\":\"CANCEL_ALARM\",\"tid\":\"T7\",\"uid\":\"u1\"}");
    EXPECT_TRUE(wait_report(dev("ALARM_STATE") + ",\"uid\":\"u1\",\"sid\":\"" + sid2 + "\",\"state\":\"0\", \"tid\":\"T7\"}",
                            from));
    // The table came back as it was: arming again counts down its enable delay.
    cmd701("{\"type\":\"MODE\",\"tid\":\"T8\",\"sid\":\"c17983900300004\",\"value\":\"0\"}");
    EXPECT_TRUE(set_door(false));
    cmd701("{\"type\":\"MODE\",\"tid\":\"T9\",\"sid\":\"c17983900400005\",\"value\":\"1\"}");
    EXPECT_TRUE(wait_report(dev("ENABLE_COUNTDOWN") + ",\"sid\":\"c17983900400005\",\"state\":\"1\",\"value\":" +
                                std::to_string(k_enable_s),
                            from));
}

} // namespace
