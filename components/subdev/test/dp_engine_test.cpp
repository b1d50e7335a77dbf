// The data-point engine end to end inside the process: cloud commands to the callback set of the
// device's type, queries, reports with their serials, acknowledgements, rate rules and change
// check, escaping, the DP sync after a reconnect and the retransfer schedule on the test clock.
#include "dp_engine_util.h"

#include "base_event.h"

#include <chrono>
#include <random>
#include <thread>

using namespace dpt;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

DP_CNTL_S *sub_dp(uint8_t id)
{
    return get_dev_dp_cntl("sub0000000001", id);
}

// A null device means the gateway itself. The result is dropped; tests that care about it call
// qx_dp_report directly.
void rept(const char *dev, std::vector<obj_dp_data> dps, uint32_t force = 0)
{
    obj_dp_rept r = {dev, dps.data(), (uint32_t)dps.size(), force, 0, 0, 0};
    qx_dp_report(DP_REPT_OBJ, &r);
}

obj_dp_data b(uint8_t id, int v)
{
    obj_dp_data d = {};
    d.dpid = id;
    d.type = PROP_BOOL;
    d.value.dp_bool = v;
    return d;
}

obj_dp_data val(uint8_t id, int v)
{
    obj_dp_data d = {};
    d.dpid = id;
    d.type = PROP_VALUE;
    d.value.dp_value = v;
    return d;
}

// The caller deletes the tree. A missing publish throws from at(), and text that is not valid JSON
// gives null.
cJSON *parsed(size_t i)
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    return cJSON_Parse(g_bench->pubs.at(i).text.c_str());
}

// The tests share one running engine, so SetUp has to bring it back to rest: let open work finish,
// acknowledge what it published, and only then clear the records, so nothing late lands in the new
// test.
class DpEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_bench->online = 1;
        g_bench->nw = GW_NW_STAT_CLOUD;
        settle();
        ack_all();
        clear();
        // Give up anything still pending from an earlier test.
        for (DEV_CNTL_N_S *d : {get_gw_dev_cntl(), g_bench->sub})
            for (uint8_t i = 0; i < d->dp_num; i++) {
                // Without this, a command left unconfirmed by an earlier test would be resent into
                // the present one.
                d->dp[i].is_set_flag = 0;
                // Zero counts keep an earlier test's reports from using up this test's rate
                // allowance.
                d->dp[i].short_rule.rept_cnt = 0;
                d->dp[i].long_rule.rept_cnt = 0;
            }
    }
    void TearDown() override
    {
        settle();
        ack_all();
    }
    clt::LogCapture log_;
};

// Covers one DP of each type in a single command and checks which callback slot each reaches.
TEST_F(DpEngine, CloudCommandReachesTheTypesSlotsTyped)
{
    cloud_cmd(R"({"devId":"sub0000000001","dps":{"1":true,"2":42,"3":"hi","4":"high","5":7,
        "6":"AQID","7":{"v":5,"s":"ab"},"8":[1,513],"99":1}})");
    std::lock_guard<std::mutex> g(g_bench->mu);
    ASSERT_EQ(g_bench->obj_cmds.size(), 1u);
    // Structs and arrays arrive as packed bytes, shown in hex. DP 7 is the 32-bit value 5, low
    // byte first, then "ab" zero-filled to four bytes. DP 8 is 1 and 513; 513 is 0x0201 and so
    // reads 01020000.
    EXPECT_EQ(g_bench->obj_cmds[0],
              "src=1 dtt=0 cid=sub0000000001 1:b1 2:v42 3:shi 4:e2 5:m7 7:x0500000061620000 8:x0100000001020000");
    ASSERT_EQ(g_bench->raw_cmds.size(), 1u);
    // The raw DP comes through its own slot, its Base64 text "AQID" decoded to the bytes 1, 2, 3.
    EXPECT_EQ(g_bench->raw_cmds[0], std::string("sub0000000001 6 \x01\x02\x03"));
    EXPECT_TRUE(clt::LogCapture::contains("DP ID 99 Invalid"));
}

TEST_F(DpEngine, GatewayCommandsGoToTheDpManagerAndSkipBadValues)
{
    // Three ways to address the gateway: an empty cid, its id in capitals, and no cid at all. All
    // have to give the same command.
    for (const char *id : std::vector<const char *>{"", "GW0000000001", nullptr}) {
        clear();
        std::string cmd = id ? std::string(R"({"cid":")") + id + R"(","dps":{"1":false,"4":"max","3":12,"2":3}})"
                             : R"({"dps":{"1":false,"4":"max","3":12,"2":3}})";
        cloud_cmd(cmd);
        std::lock_guard<std::mutex> g(g_bench->mu);
        ASSERT_EQ(g_bench->obj_cmds.size(), 1u) << cmd;
        // DP 4 has no enum value "max" and DP 3 is a string given a number; both are left out
        // while the good DPs still go through.
        EXPECT_EQ(g_bench->obj_cmds[0], "src=1 dtt=0 cid=- 1:b0 2:v3") << cmd;
    }
    EXPECT_TRUE(clt::LogCapture::contains("dp enum value[max] invalid"));
    EXPECT_TRUE(clt::LogCapture::contains("dp:3 str value invalid"));
    // Never armed for the gateway itself.
    for (uint8_t i = 1; i <= 10; i++)
        EXPECT_EQ(get_dev_dp_cntl(nullptr, i)->is_set_flag, 0);
}

// An out-of-range type is logged and replaced by 0; the command itself is still delivered.
TEST_F(DpEngine, CtypeAboveThreeIsTypeZero)
{
    cloud_cmd(R"({"devId":"sub0000000001","ctype":7,"dps":{"2":1}})");
    EXPECT_TRUE(clt::LogCapture::contains("dt_tp err:7"));
    std::lock_guard<std::mutex> g(g_bench->mu);
    ASSERT_EQ(g_bench->obj_cmds.size(), 1u);
    EXPECT_EQ(g_bench->obj_cmds[0].substr(0, 13), "src=1 dtt=0 c");
}

// One query names a sub-device and its DPs, the other sets daemon and names no device, which is
// recorded as "-".
TEST_F(DpEngine, QueriesAreAnswered)
{
    cJSON *msg = cJSON_Parse(R"({"protocol":31,"data":{"cid":["sub0000000001"],"dpId":[1,2]}})");
    EXPECT_EQ(g_bench->handlers.at(31)(msg), 0);
    cJSON_Delete(msg);
    msg = cJSON_Parse(R"({"protocol":31,"data":{"daemon":1,"dpId":[4]}})");
    EXPECT_EQ(g_bench->handlers.at(31)(msg), 0);
    cJSON_Delete(msg);
    std::lock_guard<std::mutex> g(g_bench->mu);
    EXPECT_EQ(g_bench->dp_queries, (std::vector<std::string>{"1 sub0000000001 1 2", "8 - 4"}));
}

TEST_F(DpEngine, NullValueIsAQueryAnsweredFromCurrentValues)
{
    // Gives the DP a known current value first; the report is then acknowledged and cleared, so
    // only the query's answer is left to inspect.
    rept(nullptr, {val(2, 17)});
    ack_all();
    clear();
    cloud_cmd(R"({"dps":{"2":null}})");
    std::lock_guard<std::mutex> g(g_bench->mu);
    // A null must not reach the device as a command.
    EXPECT_TRUE(g_bench->obj_cmds.empty());
    ASSERT_EQ(g_bench->queries.size(), 1u);
    EXPECT_EQ(g_bench->queries[0], R"({"dps":{"2":17},"type":"query"})");
}

// Follows a report through its states: 2 once sent, 3 once acknowledged. It then checks which
// repeated values are sent again.
TEST_F(DpEngine, ReportsRiseInSerialAndAckConfirms)
{
    rept("sub0000000001", {val(2, 10)});
    rept("sub0000000001", {val(2, 11)});
    rept(nullptr, {b(1, 1)});
    ASSERT_EQ(pub_count(), 3u);
    {
        std::lock_guard<std::mutex> g(g_bench->mu);
        EXPECT_EQ(g_bench->pubs[0].text, R"({"dps":{"2":10},"cid":"sub0000000001"})");
        EXPECT_EQ(g_bench->pubs[2].text, R"({"dps":{"1":true}})");
        // One counter serves sub-device and gateway alike: three reports take n, n+1 and n+2.
        EXPECT_EQ(g_bench->pubs[1].serial, g_bench->pubs[0].serial + 1);
        EXPECT_EQ(g_bench->pubs[2].serial, g_bench->pubs[1].serial + 1);
    }
    EXPECT_EQ(sub_dp(2)->pv_stat, 2);
    ack_all();
    EXPECT_EQ(sub_dp(2)->pv_stat, 3);
    EXPECT_EQ(get_dev_dp_cntl(nullptr, 1)->pv_stat, 3);
    // An unchanged value is not sent again; a trigger-every DP and a forced report are.
    clear();
    rept("sub0000000001", {val(2, 11)});
    EXPECT_EQ(pub_count(), 0u);
    rept("sub0000000001", {val(2, 11)}, 1);
    EXPECT_EQ(pub_count(), 1u);
    rept(nullptr, {b(10, 1)});
    ack_all();
    rept(nullptr, {b(10, 1)});
    // The forced report makes one, and DP 10 adds two although its value did not change.
    EXPECT_EQ(pub_count(), 3u);
    // A value outside its range is left out.
    clear();
    // 101 lies outside 0 to 100, so DP 2 is dropped and DP 1 travels alone.
    rept(nullptr, {val(2, 101), b(1, 0)});
    ASSERT_EQ(pub_count(), 1u);
    std::lock_guard<std::mutex> g(g_bench->mu);
    EXPECT_EQ(g_bench->pubs[0].text, R"({"dps":{"1":false}})");
    EXPECT_TRUE(clt::LogCapture::contains("value check err:101[0,100]"));
}

TEST_F(DpEngine, RateRuleHoldsBackAFlood)
{
    DP_CNTL_S *dp = get_dev_dp_cntl(nullptr, 5);
    // Lets three reports of DP 5 through. Values 100, 101 and 102 are sent, while 103 and 104 are
    // held back.
    dp->short_rule = {60, 3, 0, 0};
    for (int i = 0; i < 5; i++) {
        obj_dp_data d = {};
        d.dpid = 5;
        d.type = PROP_BITMAP;
        d.value.dp_bitmap = (uint32_t)(100 + i);
        // Alternates between 0 and 1 so that the change check passes it each time. All five
        // publishes therefore happen, and the last two show that the limit applies to one DP and
        // not to the whole report.
        obj_dp_data one = b(1, i & 1);
        rept(nullptr, {d, one});
        ack_all();
    }
    std::lock_guard<std::mutex> g(g_bench->mu);
    ASSERT_EQ(g_bench->pubs.size(), 5u);
    EXPECT_EQ(g_bench->pubs[2].text, R"({"dps":{"5":102,"1":false}})");
    EXPECT_EQ(g_bench->pubs[3].text, R"({"dps":{"1":true}})");
    EXPECT_TRUE(clt::LogCapture::contains("Flow Ctrl filterd. DP ID:5"));
    // The DP table is shared, so a wide limit is put back for the later tests.
    dp->short_rule = {60, 200, 0, 0};
}

TEST_F(DpEngine, StringFullOfQuotesAndControlsComposesToValidJson)
{
    // Holds the characters JSON must escape: quote, backslash, line breaks, tab and two other
    // control bytes. Braces are added, which need no escape.
    std::string s = "\"a\\b\"\n\r\t\x01\x1f{}";
    // A two-byte UTF-8 character, which has to come through whole.
    s += "\xc3\xa9";
    obj_dp_data d = {};
    d.dpid = 3;
    d.type = PROP_STR;
    d.value.dp_str = (char *)s.c_str();
    rept(nullptr, {d});
    ASSERT_EQ(pub_count(), 1u);
    cJSON *j = parsed(0);
    ASSERT_NE(j, nullptr);
    const cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "dps"), "3");
    ASSERT_TRUE(cJSON_IsString(v));
    // Compared after parsing, so the test accepts any valid way of escaping.
    EXPECT_EQ(std::string(v->valuestring), s);
    cJSON_Delete(j);
}

TEST_F(DpEngine, StructAndArrayReportsAsJson)
{
    // The same packed layout the command test expects: 32-bit 9, low byte first, then "ok" in a
    // four-byte field. The array is two 32-bit numbers.
    uint8_t sbuf[8] = {9, 0, 0, 0, 'o', 'k', 0, 0};
    uint8_t abuf[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    obj_dp_data s = {}, a = {};
    s.dpid = 7, s.type = PROP_STRUCT, s.value.dp_bin = {8, sbuf};
    a.dpid = 8, a.type = PROP_ARRAY, a.value.dp_bin = {8, abuf};
    rept(nullptr, {s, a});
    ASSERT_EQ(pub_count(), 1u);
    std::lock_guard<std::mutex> g(g_bench->mu);
    EXPECT_EQ(g_bench->pubs[0].text, R"({"dps":{"7":{"v":9,"s":"ok"},"8":[1,2]}})");
}

TEST_F(DpEngine, SyncAboutTwoSecondsAfterReconnect)
{
    g_bench->online = 0;
    g_bench->nw = GW_NW_STAT_LAN;
    // A null report is refused with -2, which differs from the missing channel below.
    EXPECT_EQ(qx_dp_report(DP_REPT_OBJ, nullptr), -2);
    obj_dp_data d = val(2, 66);
    obj_dp_rept r = {"sub0000000001", &d, 1, 0, 0, 0, 0};
    EXPECT_EQ(qx_dp_report(DP_REPT_OBJ, &r), SF_NO_CHANNEL);
    // The value is stored and marked as waiting, although nothing was sent.
    EXPECT_EQ(sub_dp(2)->pv_stat, 1);
    EXPECT_EQ(pub_count(), 0u);
    g_bench->online = 1;
    g_bench->nw = GW_NW_STAT_CLOUD;
    qx_publish_event("mqtt.con", nullptr);
    // Brackets the delay: nothing after 1900 ms, and one publish by 2100 ms.
    advance(1900);
    EXPECT_EQ(pub_count(), 0u);
    advance(200);
    ASSERT_EQ(pub_count(), 1u);
    std::string t;
    {
        std::lock_guard<std::mutex> g(g_bench->mu);
        t = g_bench->pubs[0].text;
    }
    EXPECT_NE(t.find(R"("2":66)"), std::string::npos) << t;
    EXPECT_NE(t.find(R"("type":"sync")"), std::string::npos) << t;
    EXPECT_NE(t.find(R"("cid":"sub0000000001")"), std::string::npos) << t;
    ack_all();
    EXPECT_EQ(sub_dp(2)->pv_stat, 3);
}

TEST_F(DpEngine, SyncSendsPiecesOfAboutThreeHundredBytes)
{
    DEV_CNTL_N_S *gw = get_gw_dev_cntl();
    // Together with the other DPs, 250 characters are enough to push one sync piece to its limit.
    std::string big(250, 'x');
    DP_CNTL_S *s = get_dev_dp_cntl(nullptr, 3);
    // The DP entry owns its string, so the old one is freed and the new one comes from the same
    // allocator.
    pal_free(s->prop.prop_str.value);
    s->prop.prop_str.value = (char *)pal_malloc(big.size() + 1);
    strcpy(s->prop.prop_str.value, big.c_str());
    s->prop.prop_str.cur_len = (uint32_t)big.size();
    // Marks the object DPs up to the bitmap type as waiting (1) and the rest as confirmed (3), so
    // the sync has a known set to send.
    for (uint8_t i = 0; i < gw->dp_num; i++)
        gw->dp[i].pv_stat = gw->dp[i].dp_desc.prop_tp <= PROP_BITMAP && gw->dp[i].dp_desc.type == T_OBJ ? 1 : 3;
    // One piece each run, and each a text of its own.
    sf_dp_sync_restart();
    advance(2000);
    // The sync's work may still be on its way to the publish function on a loaded machine.
    auto wait_pubs = [](size_t want) {
        // Polls in real time, up to 1000 times 10 ms, as the test clock does not drive the worker
        // thread.
        for (int i = 0; i < 1000 && pub_count() < want; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pub_count() >= want;
    };
    ASSERT_TRUE(wait_pubs(1));
    ack_all();
    advance(2000);
    ASSERT_TRUE(wait_pubs(2));
    ack_all();
    size_t n = pub_count();
    EXPECT_GE(n, 2u);
    // No DP may get lost at the split: each has to be confirmed in the end.
    for (uint8_t i = 0; i < gw->dp_num; i++) {
        EXPECT_EQ(gw->dp[i].pv_stat, 3) << (int)gw->dp[i].dp_desc.id;
    }
    EXPECT_TRUE(clt::LogCapture::contains("reach MaxLen"));
    EXPECT_TRUE(clt::LogCapture::contains("DP Msg Too Long"));
    // The first piece ends with the DP that reached the limit; the rest follows in the next run.
    std::lock_guard<std::mutex> g(g_bench->mu);
    EXPECT_NE(g_bench->pubs[0].text.find("\"5\":"), std::string::npos) << g_bench->pubs[0].text;
    EXPECT_EQ(g_bench->pubs[0].text.find("\"9\":"), std::string::npos) << g_bench->pubs[0].text;
    EXPECT_NE(g_bench->pubs[1].text.find("\"9\":"), std::string::npos) << g_bench->pubs[1].text;
}

// Resends of one command, in ms after it, on the test clock.
std::vector<uint64_t> resend_times(uint64_t until)
{
    std::vector<uint64_t> at;
    uint64_t t0 = g_now;
    size_t seen;
    {
        std::lock_guard<std::mutex> g(g_bench->mu);
        // Commands recorded before the call, the original among them, are not counted.
        seen = g_bench->obj_cmds.size();
    }
    while (g_now - t0 < until) {
        // Steps of 100 ms, so a noted time can lie up to that much after the real resend. The lock
        // is taken only after the step, during which the commands are recorded.
        advance(100);
        std::lock_guard<std::mutex> g(g_bench->mu);
        for (; seen < g_bench->obj_cmds.size(); seen++)
            if (g_bench->obj_cmds[seen].rfind("src=4", 0) == 0)
                at.push_back(g_now - t0);
    }
    return at;
}

// The gaps are 1, 1, 10, 10 and 10 seconds. Watching for 40 seconds leaves room after the fifth
// resend, so a sixth inside that time would fail the count.
TEST_F(DpEngine, UnconfirmedCommandIsResentOnItsScheduleThenDropped)
{
    cloud_cmd(R"({"devId":"sub0000000001","dps":{"1":true}})");
    std::vector<uint64_t> at = resend_times(40000);
    ASSERT_EQ(at.size(), 5u);
    const uint64_t want[] = {1000, 2000, 12000, 22000, 32000};
    for (int i = 0; i < 5; i++) {
        EXPECT_GE(at[i], want[i]) << i;
        EXPECT_LE(at[i], want[i] + 1000) << i; // the pass runs every 200 ms
    }
    // After the last resend the engine gives up and the DP no longer awaits confirmation.
    EXPECT_EQ(sub_dp(1)->is_set_flag, 0);
    std::lock_guard<std::mutex> g(g_bench->mu);
    EXPECT_EQ(g_bench->obj_cmds.back(), "src=4 dtt=0 cid=sub0000000001 1:b1");
}

// The 200 ms tick runs only while a DP awaits confirmation: an idle engine arms no timer, and a
// command after the idle time is still resent on its schedule.
TEST_F(DpEngine, RetransferTickRunsOnlyWhileADpIsPending)
{
    // Two ticks' time, so a tick still armed can find nothing pending and stop before the idle
    // count is taken.
    advance(400);
    int idle = pal_sw_timer_get_num();
    advance(1000);
    EXPECT_EQ(pal_sw_timer_get_num(), idle);
    cloud_cmd(R"({"devId":"sub0000000001","dps":{"1":true}})");
    EXPECT_EQ(pal_sw_timer_get_num(), idle + 1) << "the tick is armed with the DP";
    // The window ends before the second resend, which is due at 2000 ms.
    std::vector<uint64_t> at = resend_times(1500);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GE(at[0], 1000u);
    EXPECT_LE(at[0], 1200u);
    rept("sub0000000001", {b(1, 1)});
    // The tick notices the confirmation on its next pass, hence the wait before the timers are
    // counted.
    advance(400);
    EXPECT_EQ(sub_dp(1)->is_set_flag, 0);
    EXPECT_EQ(pal_sw_timer_get_num(), idle) << "confirmed: the tick stops";
}

TEST_F(DpEngine, ConfirmationStopsTheResends)
{
    cloud_cmd(R"({"devId":"sub0000000001","dps":{"2":55}})");
    // Passes the first resend, so the report has to stop a schedule that is already running.
    advance(1200);
    rept("sub0000000001", {val(2, 54)}); // any later report confirms a value DP
    // Without the confirmation, the resends at 2 and 12 seconds would fall into this window.
    std::vector<uint64_t> at = resend_times(15000);
    EXPECT_EQ(at.size(), 0u);
    EXPECT_EQ(sub_dp(2)->is_set_flag, 0);
    // A bool needs the commanded value.
    clear();
    cloud_cmd(R"({"devId":"sub0000000001","dps":{"1":false}})");
    // True does not confirm a commanded false, so the resend at one second still comes; the report
    // of false below ends it.
    rept("sub0000000001", {b(1, 1)});
    at = resend_times(1500);
    EXPECT_EQ(at.size(), 1u);
    rept("sub0000000001", {b(1, 0)});
    at = resend_times(15000);
    EXPECT_EQ(at.size(), 0u);
}

// The device has been told "low" when a resend carrying the older "mid" reaches the front of the
// queue. Only the first command may arrive, or the device would fall back to the older value.
TEST_F(DpEngine, NewerCommandSupersedesAQueuedResend)
{
    cloud_cmd(R"({"devId":"sub0000000001","dps":{"4":"low"}})");
    cJSON *old = cJSON_Parse(R"({"cid":"sub0000000001","dps":{"4":"mid"}})");
    // The tree is handed over with the descriptor; the test does not delete it.
    sf_dp_cmd_desc d = {DP_CMD_RELIABLE_TRANSFER, old};
    ASSERT_EQ(sf_send_gw_dev_cmd(&d), 0);
    drain_highpri();
    std::lock_guard<std::mutex> g(g_bench->mu);
    ASSERT_EQ(g_bench->obj_cmds.size(), 1u);
}

// Feeds 400 rounds of odd commands, DP texts and damaged schemas to the parsers. There are no
// expectations on the results: the test is that the engine survives them.
TEST_F(DpEngine, BoundedRandomCommandsAndSchemas)
{
    pal_log_set_level(LOG_LEVEL_ERR);
    // A fixed seed makes the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(77);
    // Includes values beyond 32 bits, wrong types for each DP, and Base64 both valid and broken.
    const char *vals[] = {"true", "false", "0", "-1", "101", "4294967296", "1e30", "\"\"", "\"low\"", "\"QUJD\"",
                          "\"a\\\"b\"", "null", "[]", "[1,2,3,4]", "{}", "{\"v\":1,\"s\":\"x\"}", "{\"v\":\"x\"}",
                          "[{\"a\":1}]", "\"====\""};
    // Ids at and past the 8-bit limit, where 256 and 65536 would wrap to 0, and texts that are
    // only partly numbers. The moduli 20, 19 and 6 below are the table sizes and have to change
    // with them.
    const char *keys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "0", "-1", "200", "255", "256",
                          "65536", "x", "", "07", "1x"};
    const char *ids[] = {"\"sub0000000001\"", "\"gw0000000001\"", "\"\"", "null", "5", "\"nobody\""};
    for (int i = 0; i < 400; i++) {
        std::string dps = "{";
        int n = (int)(rng() % 6);
        for (int k = 0; k < n; k++)
            dps += std::string(k ? "," : "") + "\"" + keys[rng() % 20] + "\":" + vals[rng() % 19];
        dps += "}";
        std::string cmd = std::string("{\"") + (rng() % 2 ? "devId" : "cid") + "\":" + ids[rng() % 6] +
                          ",\"ctype\":" + std::to_string(rng() % 5) + ",\"dps\":" + dps + "}";
        // One command in eight is cut at a random place. Most of those do not parse and are
        // skipped.
        if (rng() % 8 == 0)
            cmd.resize(rng() % cmd.size());
        cJSON *msg = cJSON_Parse(("{\"data\":" + cmd + "}").c_str());
        if (msg) {
            g_bench->handlers.at(5)(msg);
            cJSON_Delete(msg);
        }
        obj_dp_data *arr = nullptr;
        uint32_t cnt = 0;
        // The array is freed only after a successful parse.
        if (sf_parse_dps_json(nullptr, dps.c_str(), &arr, &cnt) == 0)
            sf_dps_free(arr, cnt);
        // Schema texts through the table parser with the struct and array hooks installed.
        std::string schema = std::string(kSchema);
        // Either one character is replaced by a JSON sign, a digit or a letter, or the text ends
        // at that point.
        size_t cut = rng() % schema.size();
        if (rng() % 2)
            schema[cut] = "{}[]\",:0a"[rng() % 9];
        else
            schema.resize(cut);
        DEV_CNTL_N_S *dev = nullptr;
        if (gw_create_dev_cntl("fz", schema.c_str(), &dev) == 0)
            gw_free_dev_cntl(dev);
    }
    // Works off what the rounds have queued before the log level goes back up.
    drain_highpri();
    settle();
    ack_all();
    pal_log_set_level(LOG_LEVEL_TRACE);
}

} // namespace
