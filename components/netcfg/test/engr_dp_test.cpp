// The engineering DP engine: commands validated against the device's DP records and handed to the
// application, the at-once answer of unchanged values, the reliable transfer on the driven clock,
// the composer's texts and the module's limits.
#include "engr_smart_frame.h"
#include "engr_dp_report.h"
#include "gw_engineer.h"
#include "gw_netcfg_upper.h"

#include "dev_cntl.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> g_now{1000000};
uint64_t fake_clock() { return g_now.load(); }

struct Seen {
    uint8_t src;
    uint8_t ctype;
    std::string cid;
    std::vector<obj_dp_data> dps;
    std::vector<std::string> strs;
};
std::mutex g_mu;
std::vector<Seen> g_obj;
std::vector<std::string> g_raw; // "dpid:bytes"
std::vector<std::string> g_log;
DEV_CNTL_N_S *g_dev = nullptr;
std::atomic<uint32_t> g_interval{1000};
std::atomic<int> g_bound{1};

void log_out(const char *text)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_log.push_back(text);
}

int log_count(const std::string &t)
{
    std::lock_guard<std::mutex> g(g_mu);
    int n = 0;
    for (auto &l : g_log)
        n += l.find(t) != std::string::npos;
    return n;
}

size_t obj_count()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_obj.size();
}

// Bounded wait for work of the message module (the high-priority work queue).
bool wait_for(size_t n)
{
    for (int i = 0; i < 400; i++) {
        if (obj_count() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

const char kSchema[] = R"([{"id":1,"mode":"rw","type":"obj","property":{"type":"bool"}},)"
                       R"({"id":2,"mode":"rw","type":"obj","property":{"type":"value","min":0,"max":100,"step":1,"scale":0}},)"
                       R"({"id":3,"mode":"rw","type":"obj","property":{"type":"enum","range":["low","high"]}},)"
                       R"({"id":4,"mode":"rw","type":"raw"},)"
                       R"({"id":5,"mode":"rw","type":"obj","property":{"type":"string","maxlen":16}},)"
                       R"({"id":6,"mode":"ro","type":"obj","property":{"type":"bool"}},)"
                       R"({"id":7,"mode":"rw","type":"obj","passive":true,"property":{"type":"bool"}}])";

class EngrDp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("engr_dp_test", log_out);
        uni_time_set_ms_clock(fake_clock);
        uni_time_init();
        set_gw_dev_id("gw0");
        set_gw_inited(1);
        ASSERT_EQ(0, gw_create_dev_cntl("plug1", kSchema, &g_dev));
        kora_devos_set_dp_adapter_cb([](const char *id) { return strcmp(id, "plug1") == 0 ? g_dev : nullptr; });
        GW_ENTITY_CBS_S cbs = {};
        cbs.dev_obj_dp_cb = [](const void *p) {
            const recv_obj_dp_cmd *r = (const recv_obj_dp_cmd *)p;
            Seen s = {r->cmd_tp, r->dtt_tp, r->cid ? r->cid : "", {}, {}};
            for (uint32_t i = 0; i < r->dps_cnt; i++) {
                s.dps.push_back(r->dps[i]);
                s.strs.push_back(r->dps[i].type == PROP_STR ? r->dps[i].value.dp_str : "");
            }
            std::lock_guard<std::mutex> g(g_mu);
            g_obj.push_back(s);
        };
        cbs.dev_raw_dp_cb = [](const void *p) {
            const recv_raw_dp_cmd *r = (const recv_raw_dp_cmd *)p;
            std::lock_guard<std::mutex> g(g_mu);
            g_raw.push_back(std::to_string(r->dpid) + ":" + std::string((const char *)r->data, r->len));
        };
        kora_devos_set_gw_cbs(&cbs);
        gw_netcfg_upper_svc up = {};
        up.subdev_online = [](const char *, int *on) {
            *on = 1;
            return 0;
        };
        gw_netcfg_upper_svc_set(&up);
        sf_dev_ops ops = {};
        ops.for_each_dev = [](int (*cb)(DEV_CNTL_N_S *, void *), void *arg) { cb(g_dev, arg); };
        ops.dev_online = [](DEV_CNTL_N_S *) { return 1; };
        ops.retrans_interval = [](DEV_CNTL_N_S *) { return g_interval.load(); };
        ops.dev_bound = [](const char *) { return g_bound.load(); };
        ASSERT_EQ(0, engr_sf_reg_dev_ops(&ops));
        ASSERT_EQ(0, engr_smart_frame_init());
        ASSERT_EQ(0, engr_dp_rept_pre_handle_register());
        kora_iot_get_gw_wsm()->stat = 2; // activated locally
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_obj.clear();
        g_raw.clear();
        g_log.clear();
        for (uint8_t i = 0; i < g_dev->dp_num; i++) {
            g_dev->dp[i].pv_stat = 0;
            g_dev->dp[i].is_set_flag = 0;
            g_dev->dp[i].rept_num = 0;
        }
        g_dev->retrans_pending = 0;
    }
    static int send(const char *json)
    {
        sf_dp_cmd_desc d = {0, cJSON_Parse(json)};
        int rt = engr_send_gw_dev_cmd(&d);
        if (rt != 0)
            cJSON_Delete(d.cmd_js);
        return rt;
    }
    // Moves the driven clock on by at least one tick (200 ms) and waits until the sweep has run:
    // until the application saw `sends` commands, or, when none is due, for the timer thread's
    // next look at the clock.
    static void advance(uint32_t ms, size_t sends)
    {
        g_now += ms;
        if (!wait_for(sends) || sends == obj_count())
            std::this_thread::sleep_for(std::chrono::milliseconds(sends > obj_count() ? 0 : 250));
    }
};

TEST_F(EngrDp, CommandReachesTheApplicationWithItsValidDps)
{
    ASSERT_EQ(0, send(R"({"cid":"plug1","dps":{"1":true,"2":50,"9":1,"3":"nope","5":"hi"}})"));
    ASSERT_TRUE(wait_for(1));
    std::lock_guard<std::mutex> g(g_mu);
    const Seen &s = g_obj[0];
    EXPECT_EQ(0, s.src);
    EXPECT_EQ("plug1", s.cid);
    ASSERT_EQ(3u, s.dps.size()); // 9 unknown, "nope" no enum name
    EXPECT_EQ(1, s.dps[0].dpid);
    EXPECT_EQ(1, s.dps[0].value.dp_bool);
    EXPECT_EQ(2, s.dps[1].dpid);
    EXPECT_EQ(50, s.dps[1].value.dp_value);
    EXPECT_EQ(5, s.dps[2].dpid);
    EXPECT_EQ("hi", s.strs[2]);
    bool seen_invalid = false, seen_enum = false;
    for (auto &l : g_log) {
        seen_invalid |= l.find("DP ID 9 Invalid") != std::string::npos;
        seen_enum |= l.find("dp enum value[nope] invalid") != std::string::npos;
    }
    EXPECT_TRUE(seen_invalid);
    EXPECT_TRUE(seen_enum);
}

TEST_F(EngrDp, RawOnlyCommandGoesToTheRawCallback)
{
    ASSERT_EQ(0, send(R"({"devId":"plug1","dps":{"4":"AQID"}})"));
    for (int i = 0; i < 200 && log_count("cmd don't hand.") == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(1u, g_raw.size());
    EXPECT_EQ(std::string("4:\x01\x02\x03"), g_raw[0]);
    EXPECT_TRUE(g_obj.empty());
}

TEST_F(EngrDp, UnchangedValuesAreAnsweredAtOnceAndStillSent)
{
    DP_CNTL_S *dp = engr_sf_find_dp_cntl(g_dev, 1);
    dp->pv_stat = 1;
    dp->prop.dp_bool = 1;
    ASSERT_EQ(0, send(R"({"cid":"plug1","dps":{"1":true}})"));
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(1, log_count("equal_num:1 valid_num:1, 1"));
    // A group command (ctype 2) gets no at-once answer.
    ASSERT_EQ(0, send(R"({"cid":"plug1","ctype":2,"mbid":"g1","dps":{"1":true}})"));
    ASSERT_TRUE(wait_for(2));
    EXPECT_EQ(0, log_count("dp id 1 Skip"));
}

TEST_F(EngrDp, UnconfirmedValueIsResentFiveTimesThenGivenUp)
{
    g_interval = 3000;
    ASSERT_EQ(0, send(R"({"cid":"plug1","dps":{"1":true}})"));
    ASSERT_TRUE(wait_for(1));
    // The device's interval twice, then every 10 s: five resends in all.
    struct Step {
        uint32_t ms;
        size_t sends;
    } steps[] = {{2800, 1}, {200, 2}, {2800, 2}, {200, 3}, {9800, 3}, {201, 4}, {10001, 5}, {10001, 6}, {30000, 6}};
    for (const Step &s : steps) {
        advance(s.ms, s.sends);
        SCOPED_TRACE(s.ms);
        EXPECT_EQ(s.sends, obj_count());
    }
    std::lock_guard<std::mutex> g(g_mu);
    for (size_t i = 1; i < g_obj.size(); i++) {
        EXPECT_EQ(DP_CMD_RELIABLE_TRANSFER, g_obj[i].src);
        EXPECT_EQ(1, g_obj[i].dps[0].value.dp_bool);
    }
    EXPECT_EQ(0, engr_sf_find_dp_cntl(g_dev, 1)->is_set_flag);
    g_interval = 1000;
}

TEST_F(EngrDp, AReportedValueEndsTheWait)
{
    ASSERT_EQ(0, send(R"({"cid":"plug1","dps":{"2":70}})"));
    ASSERT_TRUE(wait_for(1));
    DP_CNTL_S *dp = engr_sf_find_dp_cntl(g_dev, 2);
    EXPECT_EQ(1, dp->is_set_flag);
    // The device reports some value after the send: a value DP counts as confirmed.
    dp->pv_stat = 2;
    dp->prop.prop_value.value = 69;
    dp->rept_time = (uint32_t)g_now.load() + 50;
    advance(500, 1);
    advance(500, 1);
    EXPECT_EQ(0, dp->is_set_flag);
    advance(5000, 1);
    EXPECT_EQ(1u, obj_count());
}

TEST_F(EngrDp, ComposerTexts)
{
    obj_dp_data e[4] = {};
    e[0] = {1, PROP_BOOL, {}, 0};
    e[0].value.dp_bool = 1;
    e[1] = {2, PROP_VALUE, {}, 1700000000};
    e[1].value.dp_value = -5;
    e[2] = {3, PROP_ENUM, {}, 0};
    e[2].value.dp_enum = 1;
    e[3] = {5, PROP_STR, {}, 0};
    e[3].value.dp_str = (char *)"ab";
    char *dps = nullptr, *tm = nullptr;
    ASSERT_EQ(0, engr_sf_obj_dp_compose("plug1", e, 4, &dps, &tm));
    EXPECT_STREQ(R"({"1":true,"2":-5,"3":"high","5":"ab"})", dps);
    EXPECT_STREQ(R"({"2":1700000000})", tm);
    pal_free(dps);
    pal_free(tm);

    struct Case {
        obj_dp_data d;
        int want;
    } cases[] = {
        {{1, PROP_VALUE, {}, 0}, SF_DP_TYPE_MISMATCH},
        {{3, PROP_ENUM, {}, 0}, 0},
        {{9, PROP_BOOL, {}, 0}, SF_NO_VALID_DP},
    };
    cases[1].d.value.dp_enum = 2;
    cases[1].want = SF_ENUM_OUT_OF_RANGE;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.d.dpid);
        dps = nullptr;
        EXPECT_EQ(c.want, engr_sf_obj_dp_compose("plug1", &c.d, 1, &dps, nullptr));
        EXPECT_EQ(nullptr, dps);
    }
    EXPECT_EQ(-2, engr_sf_obj_dp_compose("plug1", e, 0, &dps, nullptr));
    EXPECT_EQ(-2, engr_sf_obj_dp_compose("plug1", e, 257, &dps, nullptr));

    char *text = nullptr;
    ASSERT_EQ(0, engr_sf_add_devid_time_to_dpstr("plug1", R"({"1":true})", nullptr, "query", &text));
    EXPECT_STREQ(R"({"dps":{"1":true},"cid":"plug1","type":"query"})", text);
    pal_free(text);
    ASSERT_EQ(0, engr_sf_add_devid_time_to_dpstr("GW0", R"({"1":true})", "{}", nullptr, &text));
    EXPECT_STREQ(R"({"dps":{"1":true},"t":{}})", text);
    pal_free(text);
}

TEST_F(EngrDp, LimitsOfTheModule)
{
    ENGR_SF_DP_PREHANDLE h = [](uint16_t, const cJSON *, const cJSON *) { return 0; };
    for (int i = 0; i < ENGR_SF_PREHANDLE_MAX; i++)
        EXPECT_EQ(0, engr_sf_dp_prehandle_register(h));
    EXPECT_EQ(-2, engr_sf_dp_prehandle_register(h));
    EXPECT_EQ(0, engr_smart_frame_init()); // once only
    EXPECT_EQ(1, log_count("smart frame inited"));
    uint32_t a = engr_sf_get_serial_no();
    EXPECT_EQ(a + 1, engr_sf_get_serial_no());
    sf_dev_ops half = {};
    EXPECT_EQ(-2, engr_sf_reg_dev_ops(&half));
    sf_dp_cmd_desc none = {0, nullptr};
    EXPECT_EQ(-2, engr_send_gw_dev_cmd(&none));
    // The DP sync waits for the cloud: without it nothing is packed or verified.
    EXPECT_EQ(0, engr_sf_dp_sync_task());
    EXPECT_EQ(1, log_count("NetWork Unavailable:0"));
    EXPECT_EQ(0, log_count("Start To Sync Dev:"));
}

// ---- reports ----

int report_bool(const char *dev, uint8_t id, int v)
{
    obj_dp_data d = {id, PROP_BOOL, {}, 0};
    d.value.dp_bool = v;
    obj_dp_rept r = {dev, &d, 1, 0, 0, 0, 0};
    return qx_dp_report(DP_REPT_OBJ, &r);
}

TEST_F(EngrDp, ReportsAreVerifiedStoredAndSentOnlyWhenChanged)
{
    EXPECT_EQ(0, report_bool("plug1", 1, 1)); // handled: no cloud path
    DP_CNTL_S *dp = engr_sf_find_dp_cntl(g_dev, 1);
    EXPECT_EQ(2, dp->pv_stat);
    EXPECT_EQ(1, dp->prop.dp_bool);
    EXPECT_EQ(0, log_count("Need NOT Send"));
    EXPECT_EQ(0, report_bool("plug1", 1, 1)); // the same value of a pulse DP
    EXPECT_EQ(1, log_count("Need NOT Send"));
    EXPECT_EQ(0, report_bool("plug1", 1, 0));
    EXPECT_EQ(1, log_count("Need NOT Send"));

    // Out of range: refused, nothing stored.
    obj_dp_data d = {2, PROP_VALUE, {}, 0};
    d.value.dp_value = 101;
    obj_dp_rept r = {"plug1", &d, 1, 0, 0, 0, 0};
    EXPECT_EQ(0, qx_dp_report(DP_REPT_OBJ, &r));
    EXPECT_EQ(1, log_count("value check fail"));
    EXPECT_EQ(0, engr_sf_find_dp_cntl(g_dev, 2)->pv_stat);

    // A sub-device the sub-device manager calls unbound.
    g_bound = 0;
    EXPECT_EQ(ENGR_SF_NOT_BIND, report_bool("plug1", 1, 1));
    EXPECT_EQ(0, dp->prop.dp_bool);
    g_bound = 1;

    // A raw report with a time text is not served here.
    const uint8_t bytes[3] = {1, 2, 3};
    raw_dp_rept raw = {"plug1", 4, bytes, 3, "1700000000", 0, 0, 0, 0, 1};
    EXPECT_EQ(-4, qx_dp_report(DP_REPT_RAW, &raw));
    raw.time_str = nullptr;
    EXPECT_EQ(0, qx_dp_report(DP_REPT_RAW, &raw));
    EXPECT_EQ(2, engr_sf_find_dp_cntl(g_dev, 4)->pv_stat);
}

// The raw report with a report's time text goes as the one without (the LAN report carries no
// time): verified as raw data, stored, sent with its base64 text.
TEST_F(EngrDp, RawReportsWithAndWithoutATimeText)
{
    const uint8_t bytes[3] = {1, 2, 3};
    struct {
        const char *time, *line;
    } const cases[] = {{nullptr, R"(Send DP: 4, Raw: {"4":"AQID"} retrans:1)"},
                       {"1700000000", R"(Send Raw: {"4":"AQID"} retrans:1)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto report = [&](uint8_t dpid) {
            return c.time ? sf_raw_dp_report_sync_with_time("plug1", dpid, bytes, 3, 3, 1, c.time)
                          : engr_sf_raw_dp_report_sync("plug1", dpid, bytes, 3, 3, 1);
        };
        DP_CNTL_S *raw = engr_sf_find_dp_cntl(g_dev, 4), *obj = engr_sf_find_dp_cntl(g_dev, 1);
        raw->pv_stat = obj->pv_stat = 0;
        EXPECT_EQ(0, report(4));
        EXPECT_EQ(2, raw->pv_stat);
        EXPECT_EQ(1, log_count(c.line));
        EXPECT_EQ(0, report(1)); // raw bytes for a bool DP: refused, nothing stored
        EXPECT_EQ(0, obj->pv_stat);
        EXPECT_EQ(ENGR_SF_NOT_BIND, (g_bound = 0, report(4)));
        g_bound = 1;
    }
    EXPECT_EQ(-2, sf_raw_dp_report_sync_with_time("plug1", 4, nullptr, 3, 3, 1, "1700000000"));
}

TEST_F(EngrDp, PassiveDpIsSentOnlyOnceCommandedAndStatisticsAlways)
{
    DP_CNTL_S *p = engr_sf_find_dp_cntl(g_dev, 7);
    p->dp_desc.passive = 1;
    EXPECT_EQ(0, report_bool("plug1", 7, 1));
    EXPECT_EQ(1, p->prop.dp_bool); // stored
    EXPECT_EQ(1, log_count("Need NOT Send")); // but not sent
    ASSERT_EQ(0, send(R"({"cid":"plug1","dps":{"7":true}})"));
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(2, p->dp_desc.passive);
    EXPECT_EQ(0, report_bool("plug1", 7, 0));
    EXPECT_EQ(1, log_count("Need NOT Send")); // sent now

    // A statistics report sends every verified value, also an unchanged one.
    obj_dp_data d = {1, PROP_BOOL, {}, 0};
    d.value.dp_bool = 1;
    stat_dp_rept st = {"plug1", &d, 1, 0, 0, 0, 0};
    EXPECT_EQ(0, qx_dp_report(DP_REPT_STAT, &st));
    EXPECT_EQ(0, qx_dp_report(DP_REPT_STAT, &st));
    EXPECT_EQ(1, log_count("Need NOT Send"));
    EXPECT_EQ(0, report_bool("plug1", 1, 1)); // an object report of the same value is not
    EXPECT_EQ(2, log_count("Need NOT Send"));
}

TEST_F(EngrDp, AReportOfTheCommandedValueConfirmsIt)
{
    ASSERT_EQ(0, send(R"({"cid":"plug1","dps":{"1":true}})"));
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(0, report_bool("plug1", 1, 1));
    advance(1000, 1);
    advance(1000, 1);
    EXPECT_EQ(0, engr_sf_find_dp_cntl(g_dev, 1)->is_set_flag);
    advance(12000, 1);
    EXPECT_EQ(1u, obj_count()); // never resent
}

TEST_F(EngrDp, LanQueryPacksTheKnownValues)
{
    EXPECT_EQ(nullptr, engr_sf_pack_local_obj_data(g_dev, (uint32_t)-1, 1, nullptr, 1, 1)); // nothing known
    DP_CNTL_S *b = engr_sf_find_dp_cntl(g_dev, 1);
    b->pv_stat = 3; // confirmed
    b->prop.dp_bool = 1;
    DP_CNTL_S *e = engr_sf_find_dp_cntl(g_dev, 3);
    e->pv_stat = 1;
    e->prop.prop_enum.value = 0;
    char *t = engr_sf_pack_local_obj_data(g_dev, (uint32_t)-1, 1, nullptr, 1, 1);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ(R"({"dps":{"1":true,"3":"low"},"cid":"plug1"})", t);
    pal_free(t);
    int all = 0;
    t = engr_sf_pack_local_obj_data(g_dev, (uint32_t)-1, 0, &all, 1, 0);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ(R"({"3":"low"})", t);
    EXPECT_EQ(1, all);
    pal_free(t);
    EXPECT_EQ(-8, engr_sf_dp_stat_set_by_json("plug1", "{", 1, 0));
    EXPECT_EQ(0, engr_sf_dp_stat_set_by_json("plug1", R"({"1":true})", 0, 0));
    EXPECT_EQ(0, b->pv_stat);
}

std::atomic<int> g_panels{0};
std::string g_panel_text; // cid and buttons as the service got them

TEST_F(EngrDp, ScenePanelRequestsAreCheckedBeforeTheService)
{
    GW_ENGR_CBS_S cbs = {};
    cbs.scene_panel = [](const char *cid, const ENGR_SCE_BIND_S *b, uint32_t num) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_panel_text = std::string(cid) + ":" + std::to_string(num);
            for (uint32_t i = 0; i < num; i++)
                g_panel_text += " " + std::to_string(b[i].btn_id) + "/" + b[i].gid + "/" + b[i].sid + "/" + b[i].rule_name;
        }
        g_panels++;
        return 0;
    };
    ASSERT_EQ(0, gw_engr_init_cbs(&cbs));
    auto post = [](const std::string &json) {
        sf_dp_cmd_desc d = {0, cJSON_Parse(json.c_str())};
        ASSERT_EQ(0, sf_send_scene_panel_cmd(&d));
    };
    auto wait_log = [](const char *text, int n) {
        for (int i = 0; i < 400 && log_count(text) < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return log_count(text) >= n;
    };
    std::string ten = R"({"cid":"plug1","binds":[)";
    for (int i = 0; i < 10; i++)
        ten += std::string(i ? "," : "") + R"({"btnId":)" + std::to_string(i) + R"(,"gid":"g","sid":"s","ruleName":"r"})";
    ten += "]}";
    post(ten);
    EXPECT_TRUE(wait_log("bind_num is no correct", 1));
    post(R"({"cid":"plug1","binds":[{"btnId":1,"sid":"s","ruleName":"r"}]})"); // no "gid"
    EXPECT_TRUE(wait_log("bind entry 0 is no correct", 1));
    post(R"({"binds":[]})");
    EXPECT_TRUE(wait_log("cid or binds is no correct", 1));
    EXPECT_EQ(0, g_panels.load());
    // A group id longer than its entry holds is refused, never cut.
    post(R"({"cid":"plug1","binds":[{"btnId":1,"gid":")" + std::string(40, 'g') + R"(","sid":"s","ruleName":"r"}]})");
    EXPECT_TRUE(wait_log("bind entry 0 is no correct", 2));
    EXPECT_EQ(0, g_panels.load());
    post(R"({"cid":"plug1","binds":[{"btnId":1,"gid":"g1","sid":"s1","ruleName":"r1"},)"
         R"({"btnId":2,"gid":"g2","sid":"s2","ruleName":"r2"}]})");
    for (int i = 0; i < 400 && g_panels.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, g_panels.load());
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ("plug1:2 1/g1/s1/r1 2/g2/s2/r2", g_panel_text);
    }
    GW_ENGR_CBS_S none = {};
    gw_engr_init_cbs(&none);
}

std::string g_cloud_call;

// The cloud DP fetch asks for the listed ids (or for all) and hands a failed call's code back.
TEST_F(EngrDp, CloudDpFetchAsksForTheIdsAndReportsAFailedCall)
{
    SF_CLOUD_API_CB prev = sf_get_cloud_api();
    sf_set_cloud_api([](const char *api, const char *ver, const char *body, char **result) {
        g_cloud_call = std::string(api) + " " + ver + " " + body;
        *result = nullptr;
        return -5;
    });
    const uint8_t ids[2] = {1, 3};
    recv_obj_dp_cmd *obj = nullptr;
    recv_raw_dp_cmd *raw = nullptr;
    EXPECT_EQ(-2, engr_sf_dp_get_from_cloud(nullptr, 2, &obj, &raw));
    EXPECT_EQ(-5, engr_sf_dp_get_from_cloud(ids, 2, &obj, &raw));
    EXPECT_EQ(R"(kora.device.dev.dp.get 1.0 {"dps":[1,3]})", g_cloud_call);
    EXPECT_EQ(1, log_count("httpc_common_post TI_GET_DP_CACHE_STATE failed! op_ret:-5"));
    EXPECT_EQ(-5, engr_sf_dp_get_from_cloud(nullptr, 0, &obj, &raw));
    EXPECT_EQ("kora.device.dev.dp.get 1.0 {}", g_cloud_call);
    sf_set_cloud_api(prev);
}

} // namespace
