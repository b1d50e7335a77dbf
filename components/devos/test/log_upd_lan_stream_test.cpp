// Log upload over the LAN without an application file: every log line is streamed, for "ts"
// seconds of the driven clock, to the client that asked, whatever other client the LAN service
// handled since; the level goes back at the end. Request validation of both links.
#include "log_upd_test_util.h"

#include "kora_svc_netmgr_linkage.h"

using namespace log_upd_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

const int A = 7, B = 9;

bool has_line(int socket, const std::string &text)
{
    for (auto &f : Lan::get().of(socket, LAN_FR_CMD_DATA))
        if (f.data.find(text) != std::string::npos)
            return true;
    return false;
}

using LanStream = LogUpdFixture;

TEST_F(LanStream, LinesGoToTheClientThatAskedUntilTsThenTheLevelReturns)
{
    ASSERT_EQ(LAN_EXT_ANSWERED, lan_cmd(A, "logUpd_Start", "{\"ts\":60}"));
    ASSERT_TRUE(wait_for([] { return Lan::get().of(A, LAN_FR_CMD_EXT).size() == 1; }));
    EXPECT_EQ(answer(LOG_UPD_STEP_START, 0), Lan::get().of(A, LAN_FR_CMD_EXT)[0].data);
    EXPECT_EQ(std::string("{\"reqType\":\"logUpd_Start\",\"data\":{\"name\":\"\",\"signal\":-30},\"status\":0}"),
              Lan::get().of(A, LAN_FR_CMD_EXT)[0].data);
    EXPECT_EQ(LOG_LEVEL_DEBUG, level());
    EXPECT_EQ(LOG_UPD_STEP_START, kora_log_upd_get_state());

    PR_DEBUG("debug line for A");
    EXPECT_TRUE(wait_for([] { return has_line(A, "debug line for A\r\n"); }));

    // Another client is handled meanwhile: its query is answered to it, the stream stays with A.
    ASSERT_EQ(LAN_EXT_ANSWERED, lan_cmd(B, "logUpd_Qry", "{}"));
    ASSERT_EQ(1u, Lan::get().of(B, LAN_FR_CMD_EXT).size());
    EXPECT_EQ(std::string("{\"reqType\":\"logUpd_Qry\",\"data\":{\"logType\":0,\"signal\":-30},\"status\":0}"),
              Lan::get().of(B, LAN_FR_CMD_EXT)[0].data);
    PR_NOTICE("line after B");
    EXPECT_TRUE(wait_for([] { return has_line(A, "line after B"); }));
    drain();
    EXPECT_TRUE(Lan::get().of(B, LAN_FR_CMD_DATA).empty());
    // A start while one runs is refused to the one that asked.
    ASSERT_EQ(LAN_EXT_ANSWERED, lan_cmd(B, "logUpd_Start", "{\"ts\":5}"));
    ASSERT_TRUE(wait_for([] { return Lan::get().of(B, LAN_FR_CMD_EXT).size() == 2; }));
    EXPECT_EQ(answer(LOG_UPD_STEP_START, 1), Lan::get().of(B, LAN_FR_CMD_EXT)[1].data);

    // What the sending logs is not streamed again: the number of frames settles.
    drain();
    size_t n = Lan::get().frames().size();
    drain();
    EXPECT_EQ(n, Lan::get().frames().size());

    advance(59 * 1000);
    drain();
    EXPECT_EQ(LOG_UPD_STEP_START, kora_log_upd_get_state());
    advance(1000);
    ASSERT_TRUE(wait_for([] { return kora_log_upd_get_state() == LOG_UPD_STEP_FIN; }));
    drain();
    auto a = Lan::get().of(A, LAN_FR_CMD_EXT);
    ASSERT_EQ(2u, a.size());
    EXPECT_EQ(std::string("{\"reqType\":\"logUpd_Fin\",\"data\":{\"signal\":-30},\"status\":0}"), a[1].data);
    EXPECT_EQ(LOG_LEVEL_INFO, level());
    PR_ERR("after the end");
    drain();
    EXPECT_FALSE(has_line(A, "after the end"));
}

TEST_F(LanStream, AStopIsAnsweredToItsClientAndEndsTheStream)
{
    ASSERT_EQ(LAN_EXT_ANSWERED, lan_cmd(A, "logUpd_Stop", "{}"));
    EXPECT_EQ(1, Log::get().count("not start yet"));
    EXPECT_TRUE(Lan::get().frames().empty());

    ASSERT_EQ(LAN_EXT_ANSWERED, lan_cmd(B, "logUpd_Start", "{\"ts\":600}"));
    ASSERT_TRUE(wait_for([] { return kora_log_upd_get_state() == LOG_UPD_STEP_START; }));
    ASSERT_EQ(LAN_EXT_ANSWERED, lan_cmd(B, "logUpd_Stop", "{}"));
    EXPECT_EQ(LOG_UPD_STEP_STOP, kora_log_upd_get_state());
    auto b = Lan::get().of(B, LAN_FR_CMD_EXT);
    ASSERT_EQ(2u, b.size());
    EXPECT_EQ(std::string("{\"reqType\":\"logUpd_Stop\",\"data\":{\"signal\":-30},\"status\":0}"), b[1].data);
    EXPECT_EQ(LOG_LEVEL_INFO, level());
    // The stopped stream's end does not run later.
    advance(600 * 1000);
    drain();
    EXPECT_EQ(2u, Lan::get().of(B, LAN_FR_CMD_EXT).size());
    EXPECT_TRUE(Lan::get().of(A, LAN_FR_CMD_EXT).empty());
}

TEST_F(LanStream, AGoneClientEndsNothingElse)
{
    ASSERT_EQ(LAN_EXT_ANSWERED, lan_cmd(A, "logUpd_Start", "{\"ts\":30}"));
    ASSERT_TRUE(wait_for([] { return kora_log_upd_get_state() == LOG_UPD_STEP_START; }));
    Lan::get().gone(A);
    PR_ERR("to a gone client");
    drain();
    advance(30 * 1000);
    EXPECT_TRUE(wait_for([] { return kora_log_upd_get_state() == LOG_UPD_STEP_FIN; }));
    EXPECT_TRUE(wait_for([] { return level() == LOG_LEVEL_INFO; }));
}

struct StartCase {
    const char *name;
    const char *data; // null: no data member (MQTT) / no data text (LAN)
    int mqtt_rc;
    const char *log;
};

TEST_F(LanStream, MalformedStartsStartNothing)
{
    const StartCase cases[] = {
        {"no data", nullptr, -9, "json err, no data"},
        {"data not an object", "5", -9, "json err, no data"},
        {"no ts", "{}", -9, "json err, no ts"},
        {"ts as text", "{\"ts\":\"60\"}", -9, "json err, no ts"},
        {"ts 0", "{\"ts\":0}", 0, "invaild ts:0"},
        {"negative ts", "{\"ts\":-60}", 0, "invaild ts:0"},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        Log::get().clear();
        std::string obj = std::string("{\"reqType\":\"logUpd_Start\"") + (c.data ? ",\"data\":" : "") +
                          (c.data ? c.data : "") + "}";
        cJSON *o = cJSON_Parse(obj.c_str());
        ASSERT_NE(nullptr, o);
        EXPECT_EQ(c.mqtt_rc, kora_log_upd_mqtt_start(o));
        cJSON_Delete(o);
        EXPECT_EQ(LAN_EXT_ANSWERED, lan_cmd(A, "logUpd_Start", c.data));
        drain();
        EXPECT_GE(Log::get().count(c.log), 1);
        EXPECT_EQ(0, kora_log_upd_get_state());
        EXPECT_EQ(LOG_LEVEL_INFO, level());
        EXPECT_TRUE(Lan::get().frames().empty());
    }
}

TEST(LogUpdAnswer, TextsOfEachStep)
{
    char buf[128];
    EXPECT_EQ(-1, kora_log_upd_build_answer(0, 0, nullptr, buf, sizeof buf));
    EXPECT_EQ(-1, kora_log_upd_build_answer(5, 0, nullptr, buf, sizeof buf));
    struct {
        int step, status;
        const char *name, *text;
    } t[] = {
        {1, 0, nullptr, "{\"reqType\":\"logUpd_Qry\",\"data\":{\"logType\":0,\"signal\":-30},\"status\":0}"},
        {2, -27, "", "{\"reqType\":\"logUpd_Start\",\"data\":{\"name\":\"\",\"signal\":-30},\"status\":-27}"},
        {2, 0, "a_1.b", "{\"reqType\":\"logUpd_Start\",\"data\":{\"name\":\"a_1.b\",\"signal\":-30},\"status\":0}"},
        {3, 0, nullptr, "{\"reqType\":\"logUpd_Stop\",\"data\":{\"signal\":-30},\"status\":0}"},
        {4, -5378, nullptr, "{\"reqType\":\"logUpd_Fin\",\"data\":{\"signal\":-30},\"status\":-5378}"},
    };
    for (auto &c : t) {
        int n = kora_log_upd_build_answer(c.step, c.status, c.name, buf, sizeof buf);
        EXPECT_EQ((int)strlen(c.text), n);
        EXPECT_STREQ(c.text, buf);
    }
}

} // namespace
