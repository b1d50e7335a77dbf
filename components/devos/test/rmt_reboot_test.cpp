// Remote reboot on the driven clock: the three stored slots in a real key-value store under the
// test root, the commands over MQTT (protocol 22 in, 23 out) and the LAN (answer to the asking
// client), validation tables, the minute check with one-shot and weekly timers, the reboot through
// the gateway's reboot callback and the command runner, the meta report.
#include "devos_test_util.h"
#include "nw_status_fixture.h"

#include "gw_cloud_post.h"
#include "kora_devos_reset.h"
#include "kora_devos_rmt_reboot.h"
#include "kora_iot_com.h"
#include "kora_iot_sdk_api.h"
#include "kora_svc_lan_ext.h"
#include "mqc_app.h"
#include "pkl_cmd.h"

#include <cjson/cJSON.h>

#include <map>

using namespace devos_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Saturday 2026-12-26 02:29:30 UTC, 03:29:30 at the gateway (+01:00).
const uint32_t k_sat_0329_30 = 1798252170;

std::atomic<int> g_reboots{0};
void on_recorded_end(const char *cmd)
{
    if (strcmp(cmd, "reboot") == 0)
        g_reboots++;
}

// What the panel's reboot callback runs (without its 3 s pause): through the command runner,
// which on a PC only records the reboot.
void app_reboot_cb()
{
    pkl_system("sync");
    pkl_system("reboot");
}

std::mutex g_lan_mu;
std::vector<std::pair<int, std::string>> g_lan; // socket, text of frame command 64
int lan_sock_send(int sock, uint32_t fr_cmd, const uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_lan_mu);
    if (fr_cmd == RMT_REBOOT_LAN_FR_CMD)
        g_lan.push_back({sock, std::string((const char *)data, len)});
    return 0;
}

std::mutex g_meta_mu;
std::vector<std::string> g_meta; // bodies of "kora.device.meta.save"
int g_meta_rt = 0;
int meta_sender(const gw_cloud_req *r, cJSON **result)
{
    std::lock_guard<std::mutex> g(g_meta_mu);
    if (r->api && strcmp(r->api, "kora.device.meta.save") == 0)
        g_meta.push_back(r->body ? r->body : "");
    if (result)
        *result = cJSON_CreateTrue();
    return g_meta_rt;
}

class RmtReboot : public DevosFixture {
protected:
    void SetUp() override
    {
        DevosFixture::SetUp();
        pkl_cmd_set_end_hook(on_recorded_end);
        static const gw_app_cbs cbs = {nullptr, app_reboot_cb, nullptr, nullptr, nullptr, nullptr};
        kora_iot_reg_gw_app_cbs(&cbs);
        ASSERT_EQ(kora_iot_sdk_start(), 0); // its "dev_reboot" subscriber calls the app's callback
        kora_svc_lan_set_socket_sender(lan_sock_send);
        gw_cloud_set_sender(meta_sender);
        g_reboots = 0;
        {
            std::lock_guard<std::mutex> g(g_lan_mu);
            g_lan.clear();
        }
        {
            std::lock_guard<std::mutex> g(g_meta_mu);
            g_meta.clear();
            g_meta_rt = 0;
        }
        ASSERT_EQ(kora_devos_rmt_reboot_start(), 0);
        ASSERT_EQ(pal_sw_timer_create([](TIMER_ID, void *) { marks_++; }, nullptr, &marker_), 0);
    }
    void TearDown() override
    {
        if (marker_)
            pal_sw_timer_delete(marker_);
        kora_devos_rmt_reboot_stop();
        fx::set_nw_status(0);
        gw_cloud_set_sender(nullptr);
        kora_svc_lan_set_socket_sender(nullptr);
        pkl_cmd_set_end_hook(nullptr);
        DevosFixture::TearDown();
    }
    // One "dev_reboot" command as the MQTT layer hands it over (protocol 22); the answer text it
    // published on protocol 23, or "" when none.
    std::string mqtt(const std::string &data, int *rt = nullptr)
    {
        cloud().pro23.clear();
        cJSON *root = cJSON_Parse(("{\"protocol\":22,\"data\":{\"reqType\":\"dev_reboot\",\"data\":" + data + "}}").c_str());
        EXPECT_NE(root, nullptr);
        int r = mqc_app_ext_proto_dispatch(root);
        cJSON_Delete(root);
        if (rt)
            *rt = r;
        return cloud().pro23.empty() ? "" : cloud().pro23.back();
    }
    std::vector<std::string> tids_of(const std::string &answer)
    {
        std::vector<std::string> out;
        cJSON *a = cJSON_Parse(answer.c_str());
        cJSON *t = cJSON_GetObjectItem(cJSON_GetObjectItem(a, "data"), "timers");
        cJSON *e;
        cJSON_ArrayForEach(e, t) out.push_back(cJSON_IsString(e) ? e->valuestring : cJSON_GetObjectItem(e, "tid")->valuestring);
        cJSON_Delete(a);
        return out;
    }
    std::string add(const std::string &timers)
    {
        return mqtt("{\"rebootType\":\"add\",\"rId\":\"r1\",\"timers\":" + timers + "}");
    }
    std::string query() { return mqtt("{\"rebootType\":\"query\",\"rId\":\"q\"}"); }
    void set_local_time(uint32_t posix)
    {
        uni_set_time_zone("+01:00");
        uni_time_set(posix, UNI_TIME_SRC_SYNC);
    }
    // Moves the driven clock in steps; after each, waits until the timer thread ran what fell due
    // (a marker timer due 1 ms later runs after them all), so that a late timer thread does not
    // re-arm a periodic check from a later time.
    void run_for(uint64_t ms, uint64_t step = 1000)
    {
        for (uint64_t t = 0; t < ms; t += step) {
            advance(step - 1);
            int before = marks_.load();
            ASSERT_EQ(sys_start_timer(marker_, 1, TIMER_ONCE), 0);
            advance(1);
            ASSERT_TRUE(wait_for([&] { return marks_.load() > before; }, 10000));
        }
        drain();
    }
    TIMER_ID marker_ = nullptr;
    static std::atomic<int> marks_;
    void registered()
    {
        fx::set_nw_status(2); // "mqtt.con": the handler is registered under protocol 22
    }
};

std::atomic<int> RmtReboot::marks_{0};

// Runs first: the clock of this process is not synchronised yet.
TEST_F(RmtReboot, BeforeTimeSyncNothingFiresAndTheCheckRunsEvery30s)
{
    ASSERT_NE(uni_time_check_status(), 0);
    registered();
    std::string a = add("[{\"loops\":\"0000000\",\"time\":\"00:00\",\"status\":true}]");
    ASSERT_NE(a.find("\"retCode\":0"), std::string::npos) << a;
    ASSERT_EQ(kora_devos_rmt_reboot_check_armed(), 1);
    // The timer's minute comes (whatever the clock says) without a reboot.
    for (int i = 0; i < 3; i++) {
        run_for(30000, 10000);
    }
    EXPECT_EQ(g_reboots.load(), 0);
    EXPECT_GE(Log::get().count("rmt reboot time not synced"), 3);
}

TEST_F(RmtReboot, ParsesTheWireTextForms)
{
    struct {
        const char *text;
        int rt;
        int value;
    } loops[] = {
        {"0000000", 0, 0},    {"1000001", 0, 0x41}, {"1111111", 0, 0x7F}, {"0100000", 0, 0x20},
        {"000000", -8, 0},    {"00000000", -8, 0},  {"0000002", -8, 0},   {"000000a", -8, 0},
        {"", -8, 0},          {"1 00001", -8, 0},
    };
    for (auto &c : loops) {
        uint8_t v = 0xFF;
        EXPECT_EQ(kora_devos_rmt_reboot_parse_loops(c.text, &v), c.rt) << c.text;
        if (c.rt == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    struct {
        const char *text;
        int rt;
        int hour, minute;
    } times[] = {
        {"00:00", 0, 0, 0}, {"03:30", 0, 3, 30}, {"23:59", 0, 23, 59}, {"24:00", -8, 0, 0}, {"12:60", -8, 0, 0},
        {"3:30", -8, 0, 0},       {"03:3", -8, 0, 0},        {"03-30", -8, 0, 0},        {"0a:30", -8, 0, 0}, {"03:30 ", -8, 0, 0},
        {"", -8, 0, 0},           {"99:99", -8, 0, 0},
    };
    for (auto &c : times) {
        uint8_t h = 0xFF, m = 0xFF;
        EXPECT_EQ(kora_devos_rmt_reboot_parse_time(c.text, &h, &m), c.rt) << c.text;
        if (c.rt == 0) {
            EXPECT_EQ(h, c.hour) << c.text;
            EXPECT_EQ(m, c.minute) << c.text;
        }
    }
}

// Bad commands: the answer (or none) and the table left as it was.
TEST_F(RmtReboot, RefusesBadCommandsWithoutChangingAnySlot)
{
    registered();
    std::string a = add("[{\"loops\":\"0000000\",\"time\":\"01:00\",\"status\":true},"
                        "{\"loops\":\"0000000\",\"time\":\"02:00\",\"status\":false},"
                        "{\"loops\":\"1111111\",\"time\":\"03:00\",\"status\":true}]");
    std::vector<std::string> tids = tids_of(a);
    ASSERT_EQ(tids.size(), 3u);
    const std::string before = query();
    const std::string stored_before = stored(RMT_REBOOT_KV_KEY);
    ASSERT_EQ(stored_before.size(), 63u);

    const std::string t0 = tids[0];
    const std::string ok = "{\"loops\":\"0000000\",\"time\":\"04:00\",\"status\":true}";
    struct Case {
        std::string data;
        std::string answer; // "" none
        int rt;
    } cases[] = {
        // Members of the command itself.
        {"{\"rebootType\":\"count\"}", "", -8},
        {"{\"rId\":\"x\"}", "", -8},
        {"{\"rebootType\":\"reboot_all\",\"rId\":\"x\"}", "", -8},
        {"{\"rebootType\":3,\"rId\":\"x\"}", "", -8},
        // "add": the array, its size, and every element before any slot changes.
        {"{\"rebootType\":\"add\",\"rId\":\"a\"}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"add\",\"rId\":\"a\",\"retCode\":-8}}", -8},
        {"{\"rebootType\":\"add\",\"rId\":\"a\",\"timers\":[]}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"add\",\"rId\":\"a\",\"retCode\":-8}}", -8},
        {"{\"rebootType\":\"add\",\"rId\":\"a\",\"timers\":[" + ok + "," + ok + "," + ok + "," + ok + "]}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"add\",\"rId\":\"a\",\"retCode\":-8}}", -8},
        {"{\"rebootType\":\"add\",\"rId\":\"a\",\"timers\":[" + ok + ",{\"loops\":\"0000000\",\"time\":\"05:00\"}]}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"add\",\"rId\":\"a\",\"retCode\":-8}}", -8},
        {"{\"rebootType\":\"add\",\"rId\":\"a\",\"timers\":[" + ok + ",{\"loops\":\"0000000\",\"time\":\"24:00\",\"status\":true}]}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"add\",\"rId\":\"a\",\"retCode\":-8}}", -8},
        {"{\"rebootType\":\"add\",\"rId\":\"a\",\"timers\":[{\"loops\":\"12\",\"time\":\"01:00\",\"status\":true}]}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"add\",\"rId\":\"a\",\"retCode\":-8}}", -8},
        {"{\"rebootType\":\"add\",\"rId\":\"a\",\"timers\":[{\"loops\":1,\"time\":\"01:00\",\"status\":true}]}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"add\",\"rId\":\"a\",\"retCode\":-8}}", -8},
        // "update": the id, and the values even when no slot has the id.
        {"{\"rebootType\":\"update\",\"rId\":\"u\",\"loops\":\"0000000\",\"time\":\"04:00\",\"status\":true}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"update\",\"rId\":\"u\",\"retCode\":-8}}", -8},
        {"{\"rebootType\":\"update\",\"rId\":\"u\",\"tid\":\"" + t0 + "\",\"loops\":\"0000000\",\"time\":\"4:00\",\"status\":true}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"update\",\"rId\":\"u\",\"retCode\":-8}}", -8},
        {"{\"rebootType\":\"update\",\"rId\":\"u\",\"tid\":\"" + t0 + "\",\"loops\":\"0000000\",\"status\":true}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"update\",\"rId\":\"u\",\"retCode\":-8}}", -8},
        // A prefix of an id, or the id with more after it, is not the id.
        {"{\"rebootType\":\"update\",\"rId\":\"u\",\"tid\":\"" + t0.substr(0, 4) + "\"," + ok.substr(1),
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"update\",\"rId\":\"u\",\"retCode\":0}}", 0},
        {"{\"rebootType\":\"update\",\"rId\":\"u\",\"tid\":\"\"," + ok.substr(1),
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"update\",\"rId\":\"u\",\"retCode\":0}}", 0},
        {"{\"rebootType\":\"delete\",\"rId\":\"d\",\"tid\":[\"" + t0 + "0\",\"" + t0.substr(0, 15) + "\",\"\"]}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"delete\",\"rId\":\"d\",\"retCode\":0}}", 0},
        // "delete": a non-empty array.
        {"{\"rebootType\":\"delete\",\"rId\":\"d\",\"tid\":\"" + t0 + "\"}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"delete\",\"rId\":\"d\",\"retCode\":-8}}", -8},
        {"{\"rebootType\":\"delete\",\"rId\":\"d\",\"tid\":[]}",
         "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"delete\",\"rId\":\"d\",\"retCode\":-8}}", -8},
    };
    for (const Case &c : cases) {
        int rt = 0;
        EXPECT_EQ(mqtt(c.data, &rt), c.answer) << c.data;
        EXPECT_EQ(rt, c.rt) << c.data;
        EXPECT_EQ(query(), before) << c.data;
        EXPECT_EQ(stored(RMT_REBOOT_KV_KEY), stored_before) << c.data;
    }
    // No command of the MQTT layer's form without its data.
    cJSON *root = cJSON_Parse("{\"protocol\":22,\"data\":{\"reqType\":\"dev_reboot\"}}");
    EXPECT_EQ(mqc_app_ext_proto_dispatch(root), -8);
    cJSON_Delete(root);
}

TEST_F(RmtReboot, SlotsAreAddedUpdatedDeletedCountedQueriedAndStored)
{
    registered();
    EXPECT_EQ(query(), "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"query\",\"rId\":\"q\",\"timers\":[],\"retCode\":0}}");
    std::string a = add("[{\"loops\":\"0000000\",\"time\":\"01:05\",\"status\":true},"
                        "{\"loops\":\"0000000\",\"time\":\"02:10\",\"status\":true},"
                        "{\"loops\":\"0100000\",\"time\":\"03:15\",\"status\":false}]");
    std::vector<std::string> t = tids_of(a);
    ASSERT_EQ(t.size(), 3u);
    for (auto &id : t) {
        EXPECT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_EQ(a, "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"add\",\"rId\":\"r1\",\"timers\":[\"" + t[0] +
                     "\",\"" + t[1] + "\",\"" + t[2] + "\"],\"retCode\":0}}");

    // Two timers replace slots 0 and 1 and keep slot 2.
    std::string b = add("[{\"loops\":\"1000001\",\"time\":\"03:30\",\"status\":true},"
                        "{\"loops\":\"0000000\",\"time\":\"23:59\",\"status\":false}]");
    std::vector<std::string> u = tids_of(b);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(query(), "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"query\",\"rId\":\"q\",\"timers\":["
                       "{\"loops\":\"1000001\",\"time\":\"03:30\",\"tid\":\"" + u[0] + "\",\"status\":1},"
                       "{\"loops\":\"0000000\",\"time\":\"23:59\",\"tid\":\"" + u[1] + "\",\"status\":0},"
                       "{\"loops\":\"0100000\",\"time\":\"03:15\",\"tid\":\"" + t[2] + "\",\"status\":0}],\"retCode\":0}}");

    // The stored table: three slots of 21 bytes.
    std::string kv = stored(RMT_REBOOT_KV_KEY);
    ASSERT_EQ(kv.size(), 63u);
    EXPECT_EQ(std::string(kv.data(), 5), std::string("\x01\x01\x41\x03\x1e", 5));
    EXPECT_EQ(kv.substr(5, 16), u[0]);
    EXPECT_EQ(std::string(kv.data() + 42, 5), std::string("\x01\x00\x20\x03\x0f", 5));
    EXPECT_EQ(kv.substr(47, 16), t[2]);

    std::string upd = mqtt("{\"rebootType\":\"update\",\"rId\":\"u1\",\"tid\":\"" + u[1] +
                           "\",\"loops\":\"0000010\",\"time\":\"07:45\",\"status\":true}");
    EXPECT_EQ(upd, "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"update\",\"rId\":\"u1\",\"retCode\":0}}");
    EXPECT_NE(query().find("{\"loops\":\"0000010\",\"time\":\"07:45\",\"tid\":\"" + u[1] + "\",\"status\":1}"),
              std::string::npos);

    // Slots 2 and 0, named in that order.
    std::string del = mqtt("{\"rebootType\":\"delete\",\"rId\":\"d1\",\"tid\":[\"" + t[2] + "\",\"" + u[0] + "\"]}");
    EXPECT_EQ(del, "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"delete\",\"rId\":\"d1\",\"retCode\":0}}");
    EXPECT_EQ(mqtt("{\"rebootType\":\"count\",\"rId\":\"c\"}"),
              "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"count\",\"rId\":\"c\",\"count\":\"1\",\"retCode\":0}}");
    kv = stored(RMT_REBOOT_KV_KEY);
    ASSERT_EQ(kv.size(), 63u);
    EXPECT_EQ(kv.substr(0, 21), std::string(21, '\0'));
    EXPECT_EQ(kv.substr(42, 21), std::string(21, '\0'));
    EXPECT_EQ(kv[21], 1);

    // A restart of the process: the table comes back from the store on "dev.init".
    kora_devos_rmt_reboot_stop();
    restart_store();
    ASSERT_EQ(kora_devos_rmt_reboot_start(), 0);
    registered();
    EXPECT_EQ(mqtt("{\"rebootType\":\"count\",\"rId\":\"c\"}").find("\"count\":\"0\"") != std::string::npos, true);
    qx_publish_event(EVENT_DEV_INIT, nullptr);
    EXPECT_NE(query().find("{\"loops\":\"0000010\",\"time\":\"07:45\",\"tid\":\"" + u[1] + "\",\"status\":1}"),
              std::string::npos);

    // A new activation starts without timers.
    qx_publish_event(EVENT_ACTIVATE_POST, nullptr);
    EXPECT_EQ(stored(RMT_REBOOT_KV_KEY), "");
    EXPECT_NE(query().find("\"timers\":[]"), std::string::npos);
}

TEST_F(RmtReboot, RequestIdIsEchoedAsJsonText)
{
    registered();
    std::string a = mqtt("{\"rebootType\":\"count\",\"rId\":\"a\\\"b\\\\c\"}");
    cJSON *j = cJSON_Parse(a.c_str());
    ASSERT_NE(j, nullptr) << a;
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "data"), "rId")->valuestring, "a\"b\\c");
    cJSON_Delete(j);
}

TEST_F(RmtReboot, WeeklyTimerRebootsOnItsDaysAtItsMinuteAndStays)
{
    registered();
    set_local_time(k_sat_0329_30);
    std::string a = add("[{\"loops\":\"1000001\",\"time\":\"03:30\",\"status\":true},"
                        "{\"loops\":\"0100000\",\"time\":\"03:30\",\"status\":true},"
                        "{\"loops\":\"1000001\",\"time\":\"03:31\",\"status\":false}]");
    ASSERT_EQ(tids_of(a).size(), 3u);
    // 03:29:30 -> the check runs just after 03:30:00.
    run_for(29000);
    EXPECT_EQ(g_reboots.load(), 0);
    run_for(2000);
    ASSERT_TRUE(wait_for([] { return g_reboots.load() == 1; }));
    EXPECT_EQ(Log::get().count("cycle timer match, reboot"), 1);
    std::vector<std::string> cmds = root_.recorded_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), "reboot");
    // The reboot did not end this process: the schedule goes on, the timer stays.
    EXPECT_NE(query().find("\"time\":\"03:30\""), std::string::npos);
    // The next minutes pass with no other reboot.
    run_for(10 * 60000, 10000);
    EXPECT_EQ(g_reboots.load(), 1);
    // Friday (no timer's day), Sunday and Monday at 03:29:30 (the clock set by a synchronisation).
    set_local_time(k_sat_0329_30 - 24 * 3600);
    run_for(60000, 10000);
    EXPECT_EQ(g_reboots.load(), 1);
    set_local_time(k_sat_0329_30 + 24 * 3600);
    run_for(70000, 10000);
    EXPECT_TRUE(wait_for([] { return g_reboots.load() == 2; }));
    set_local_time(k_sat_0329_30 + 2 * 24 * 3600);
    run_for(70000, 10000);
    EXPECT_TRUE(wait_for([] { return g_reboots.load() == 3; }));
    EXPECT_EQ(Log::get().count("cycle timer match, reboot"), 3);
}

TEST_F(RmtReboot, SingleTimerFiresOnceAndIsFreedInTheStore)
{
    registered();
    set_local_time(k_sat_0329_30);
    std::string a = add("[{\"loops\":\"0000000\",\"time\":\"03:31\",\"status\":true},"
                        "{\"loops\":\"0000000\",\"time\":\"03:40\",\"status\":false}]");
    std::vector<std::string> t = tids_of(a);
    ASSERT_EQ(t.size(), 2u);
    run_for(100000, 10000);
    ASSERT_TRUE(wait_for([] { return g_reboots.load() == 1; }));
    EXPECT_EQ(Log::get().count("single timer match, reboot"), 1);
    std::string kv = stored(RMT_REBOOT_KV_KEY);
    ASSERT_EQ(kv.size(), 63u);
    EXPECT_EQ(kv[0], 0); // freed, stored
    EXPECT_EQ(kv[21], 1);
    EXPECT_EQ(query().find(t[0]), std::string::npos);
    // A disabled one-shot timer does not fire; the freed one not again the next day.
    run_for(11 * 60000, 10000);
    set_local_time(k_sat_0329_30 + 24 * 3600);
    run_for(90000, 10000);
    EXPECT_EQ(g_reboots.load(), 1);
    // The check stops once no slot is valid.
    mqtt("{\"rebootType\":\"delete\",\"rId\":\"d\",\"tid\":[\"" + t[1] + "\"]}");
    run_for(61000, 10000);
    EXPECT_EQ(kora_devos_rmt_reboot_check_armed(), 0);
}

TEST_F(RmtReboot, ImmediateRebootAnswersFirstThenRebootsAfterTwoSeconds)
{
    registered();
    std::string a = mqtt("{\"rebootType\":\"immediate\",\"rId\":\"now1\"}");
    EXPECT_EQ(a, "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"immediate\",\"rId\":\"now1\",\"retCode\":0}}");
    EXPECT_EQ(Log::get().count("remote immediate reboot"), 1);
    advance(1900);
    drain();
    EXPECT_EQ(g_reboots.load(), 0);
    advance(200);
    EXPECT_TRUE(wait_for([] { return g_reboots.load() == 1; }));
    EXPECT_EQ(root_.recorded_commands().back(), "reboot");
}

TEST_F(RmtReboot, LanCommandIsAnsweredToTheClientThatAsked)
{
    qx_publish_event("lan.enable", nullptr);
    ASSERT_NE(kora_svc_lan_ext_proto_find("dev_reboot"), nullptr);
    LAN_EXT_CMD_CTX c7 = {7, 11, 13, 0}, c9 = {9, 12, 13, 0};
    char *err = nullptr;
    EXPECT_EQ(kora_svc_lan_ext_proto_handle(&c7, "dev_reboot", "{\"rebootType\":\"count\",\"rId\":\"l7\"}", &err),
              -5379);
    EXPECT_EQ(kora_svc_lan_ext_proto_handle(
                  &c9, "dev_reboot", "{\"rebootType\":\"add\",\"rId\":\"l9\",\"timers\":[{\"loops\":\"x\"}]}", &err),
              -5379);
    // Nothing to answer: the service's own error path.
    EXPECT_EQ(kora_svc_lan_ext_proto_handle(&c9, "dev_reboot", "not json", &err), -8);
    EXPECT_EQ(kora_svc_lan_ext_proto_handle(&c9, "dev_reboot", "{\"rebootType\":\"x\",\"rId\":\"l\"}", &err), -8);
    std::lock_guard<std::mutex> g(g_lan_mu);
    ASSERT_EQ(g_lan.size(), 2u);
    EXPECT_EQ(g_lan[0].first, 7);
    EXPECT_EQ(g_lan[0].second,
              "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"count\",\"rId\":\"l7\",\"count\":\"0\",\"retCode\":0}}");
    EXPECT_EQ(g_lan[1].first, 9);
    EXPECT_EQ(g_lan[1].second,
              "{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"add\",\"rId\":\"l9\",\"retCode\":-8}}");
    EXPECT_TRUE(cloud().pro23.empty());
}

TEST_F(RmtReboot, MetaIsReportedOnceOnlineAndDroppedOnReset)
{
    qx_publish_event(EVENT_DEV_INIT, nullptr);
    EXPECT_EQ(Log::get().count("rmt reboot need meta report"), 1);
    run_for(8000); // offline: tried again every second
    {
        std::lock_guard<std::mutex> g(g_meta_mu);
        EXPECT_TRUE(g_meta.empty());
    }
    fx::set_nw_status(2);
    {
        std::lock_guard<std::mutex> g(g_meta_mu);
        g_meta_rt = -1; // the first report fails: again 5 s later
    }
    run_for(1000);
    EXPECT_EQ(stored(RMT_REBOOT_META_KEY), "");
    {
        std::lock_guard<std::mutex> g(g_meta_mu);
        g_meta_rt = 0;
    }
    run_for(5000);
    {
        std::lock_guard<std::mutex> g(g_meta_mu);
        ASSERT_EQ(g_meta.size(), 2u);
        EXPECT_EQ(g_meta[1], "{\"metas\":{\"supportDevReboot\":true}}");
    }
    EXPECT_EQ(stored(RMT_REBOOT_META_KEY), std::string("metas", 6));
    EXPECT_EQ(Log::get().count("rmt reboot meta report done"), 1);
    // Known: no second report on the next start.
    qx_publish_event(EVENT_DEV_INIT, nullptr);
    run_for(6000);
    {
        std::lock_guard<std::mutex> g(g_meta_mu);
        EXPECT_EQ(g_meta.size(), 2u);
    }
    qx_publish_event(EVENT_DEV_RESET, DEVOS_EVT_INT(0));
    EXPECT_EQ(stored(RMT_REBOOT_META_KEY), "");
}

TEST_F(RmtReboot, KitInitStartsTheServiceOnlyWhenEnabled)
{
    kora_devos_rmt_reboot_stop();
    cJSON *root = cJSON_Parse("{\"protocol\":22,\"data\":{\"reqType\":\"dev_reboot\",\"data\":{\"rebootType\":\"count\",\"rId\":\"k\"}}}");
    ASSERT_EQ(kora_devos_rmt_reboot_init(nullptr), 0);
    fx::set_nw_status(2);
    EXPECT_EQ(mqc_app_ext_proto_dispatch(root), -6); // not started: no handler
    kora_devos_rmt_reboot_enable();
    kora_devos_rmt_reboot_enable(); // a second enable is the same as one
    ASSERT_EQ(kora_devos_rmt_reboot_init(nullptr), 0);
    fx::set_nw_status(2);
    EXPECT_EQ(mqc_app_ext_proto_dispatch(root), 0);
    cJSON_Delete(root);
}

} // namespace
