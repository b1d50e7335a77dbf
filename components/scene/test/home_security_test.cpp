// Home security over the real executor, DP engine and key-value store on the driven clock:
// arming with an enable delay, an alarm rule whose delay runs as the alarm delay, the ignore list
// of devices already alarming at arming, ENTER_ALARM / CANCEL_ALARM, the sid filter, the
// enable-delay table, and a gateway killed with SIGKILL while armed. The protocol-702 reports are
// read from their log lines ("home security report resp:").
#include "home_security.h"
#include "kora_iot_home_security.h"

#include "kora_ws_db_kv.h"
#include "lan_cluster_base.h"
#include "lan_pub_sub_mq.h"
#include "lan_rpc.h"
#include "lan_security.h"
#include "lan_simple_mq.h"
#include "pkl_root.h"
#include "scene_exe_fixture.h"
#include "test_fixtures.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sxe;
using sched_test::LogCapture;

namespace {

const uint32_t kT0 = 1800000000u;
const int kOffline = -5890; // a report that cannot reach the cloud on this bench
extern uint16_t g_normal_fence[2];
extern GW_THREAD_POOL_HDL_S *g_normal[2];

// The store under a temporary root (or the one named by HS_ROOT in a child), then the executor,
// the cluster's publish/subscribe, then home security.
class HsEnv : public Env {
public:
    void SetUp() override
    {
        const char *r = getenv("HS_ROOT");
        if (r) {
            pkl_root_set(r);
        } else {
            // Kept for the process: the store's threads write under it until the process exits.
            static fx::TempRoot *const kept = new fx::TempRoot();
            root = kept;
            mkdir(root->at("/data").c_str(), 0755);
        }
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        Env::SetUp();
        uni_time_init();
        uni_time_set(kT0, UNI_TIME_SRC_SYNC);
        // The cluster's publish/subscribe under the LAN_SECURITY service (no cluster: nothing sent),
        // its methods held by a LAN RPC without a link (no socket).
        lan_rpc_params rp = {1, nullptr, lan_cluster_base_get_rpc_info};
        ASSERT_EQ(0, lan_rpc_init(&rp));
        ASSERT_EQ(0, lan_simple_mq_init());
        ASSERT_EQ(0, lan_pub_sub_mq_init());
        ASSERT_EQ(0, home_security_init());
        GW_THREAD_POOL_REQ_S req = {"hs_test"};
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(0, gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &g_normal[i]));
            ASSERT_EQ(0, gw_thread_pool_reg_msgcb(g_normal[i], fence_cb, &g_normal_fence[i]));
        }
        settle();
    }
    fx::TempRoot *root = nullptr;
};
HsEnv *g_hs_env = (HsEnv *)::testing::AddGlobalTestEnvironment(new HsEnv);

// The normal pool threads (home security's "home_sec" is one of them): waits until everything
// queued on them before the call has run.
uint16_t g_normal_fence[2];
GW_THREAD_POOL_HDL_S *g_normal[2];
void normal_fence()
{
    for (int i = 0; i < 2; i++) {
        SEM_HANDLE sem = nullptr;
        ASSERT_EQ(0, kora_hal_semaphore_create_init(&sem, 0, 1));
        ASSERT_EQ(0, gw_thread_pool_post_msg(g_normal[i], g_normal_fence[i], sem, 0));
        ASSERT_EQ(0, kora_hal_semaphore_wait(sem, 20000));
        pal_semaphore_release(sem);
    }
}

// Moves the clock on in steps of 49 ms, so that no step lands on a due time of the one-second
// ticks (each restarts itself when it runs, so a tick runs at most 49 ms late); after each step
// every timer due has run with what it posted.
void walk(uint64_t ms)
{
    while (ms > 0) {
        uint64_t d = ms < 49 ? ms : 49;
        g_now += d;
        settle();
        normal_fence();
        pool_fence();
        ms -= d;
    }
}

std::string resp(const char *type, const std::string &body)
{
    return std::string("home security report resp:{\"devId\":\"") + kGwId + "\",\"type\":\"" + type + "\"," + body + "}";
}

bool sent(const char *type, const std::string &body)
{
    return LogCapture::get().contains(resp(type, body));
}

int sent_count(const std::string &part)
{
    return LogCapture::get().count(part);
}

// A protocol-701 message with the data object's text.
int cmd701(const std::string &data)
{
    cJSON *root = cJSON_Parse(("{\"protocol\":701,\"data\":" + data + "}").c_str());
    int ret = home_security_mq_alarm_data_handle(root);
    cJSON_Delete(root);
    settle();
    return ret;
}

std::string kv_text(const char *key)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(key, &d, &n) != 0)
        return "<none>";
    std::string s((const char *)d, strnlen((const char *)d, n));
    wd_common_free(d);
    return s;
}

std::string lan_text()
{
    char buf[256] = {0};
    lan_security_last_text(buf, sizeof(buf));
    return buf;
}

const std::string kMode1 = R"({"condType":1,"entityType":12,"trigger":2,"expr":[["$mode","==","1"]]})";
const std::string kDelay30 = R"({"actionExecutor":"delay","executorProperty":{"minutes":"0","seconds":"30"}})";

// The alarm rule: armed and the door A open; after the alarm delay of 0:30 the plug B goes on.
void load_alarm_rule()
{
    load(rule("alarm", kMode1 + "," + dp_cond("A", 1, "==", "true"), kDelay30 + "," + issue("B", R"({"1":true})"),
              "\"ruleType\":4"));
}

class HomeSec : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_all_rules();
        // Disarmed, no alarm, closed door, no enable delay unless a test sets one.
        home_security_mode_set("0", nullptr, nullptr, nullptr, 1, 0);
        home_secruity_set_alarm_status(0, 1);
        settle();
        report("A", {dp_bool(1, false)});
        ASSERT_EQ(0, cmd701(R"({"type":"DELAY_TIMES","tid":"t-set","delayTimes":{"1":{"enable":0}}})"));
        take_cmds();
        LogCapture::get().clear();
    }
    void TearDown() override
    {
        home_security_mode_set("0", nullptr, nullptr, nullptr, 1, 0);
        home_secruity_set_alarm_status(0, 1);
        clear_all_rules();
    }
};

TEST_F(HomeSec, ArmingCountsDownTheEnableDelayAndIgnoresEveryDeviceMeanwhile)
{
    load_alarm_rule();
    ASSERT_EQ(0, cmd701(R"({"type":"DELAY_TIMES","tid":"T0","delayTimes":{"1":{"enable":5}}})"));
    EXPECT_TRUE(LogCapture::get().contains(std::string("{\"devId\":\"") + kGwId + R"(","type":"TID","tid":"T0","ret":0})"));
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T","sid":"S","value":"1","uid":"u1"})"));
    EXPECT_TRUE(sent("ENABLE_COUNTDOWN", R"("sid":"S","state":"1","value":5, "tid":"T")"));
    EXPECT_TRUE(LogCapture::get().contains(R"("stage":"start"})"));
    EXPECT_TRUE(LogCapture::get().contains(R"("uid":"u1","nodeId":"","sid":"S","state":"1","countdown":5, "tid":"T")"));
    home_security_alarm_info info = {};
    ASSERT_EQ(0, home_security_alarm_info_get(&info));
    EXPECT_STREQ("1", info.mode);
    EXPECT_EQ(1, info.enable_countdown_running);

    // The door opens inside the enable delay: no alarm source, no alarm delay.
    walk(2500);
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(0, sent_count("ALARM_COUNTDOWN"));
    EXPECT_EQ(0, home_security_alarm_delay_status_get());

    walk(3000);
    EXPECT_TRUE(LogCapture::get().contains(R"("stage":"done"})"));
    EXPECT_TRUE(LogCapture::get().contains(R"("type":"ENABLE_COUNTDOWN","sid":"S","state":"1","value":0)"));
    walk(40000);
    EXPECT_EQ(0, home_security_enable_countdown_get());
    EXPECT_TRUE(take_cmds().empty());
    EXPECT_EQ(0, sent_count("ALARM_COUNTDOWN"));
}

TEST_F(HomeSec, AlarmRuleRunsItsActionsAfterTheAlarmDelay)
{
    load_alarm_rule();
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T","sid":"S","value":"1"})"));
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(1, sent_count(std::string("{\"devId\":\"") + kGwId +
                            "\",\"type\":\"ALARM_COUNTDOWN\",\"sid\":\"S\",\"state\":\"1\",\"value\":30,\"enterTime\":" +
                            std::to_string(uni_time_get_posix() + 30) + "}"));
    EXPECT_EQ(1, home_security_alarm_delay_status_get());
    EXPECT_TRUE(take_cmds().empty());
    // A second opening meanwhile adds nothing.
    walk(10500);
    report("A", {dp_bool(1, false)});
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(1, sent_count("\"value\":30,\"enterTime\""));
    walk(19000);
    EXPECT_TRUE(take_cmds().empty());
    walk(1000);
    EXPECT_EQ((std::vector<std::string>{"src=3 cid=B 1:b1"}), take_cmds());
    EXPECT_EQ(2, home_security_alarm_delay_status_get());
    // The alarm countdown beside it ends with 0 (its ticks run a step late at most).
    walk(2000);
    EXPECT_EQ(0, home_security_alarm_countdown_get());
    EXPECT_LE(1, sent_count("\"type\":\"ALARM_COUNTDOWN\",\"sid\":\"S\",\"state\":\"1\",\"value\":0,"));
    // The alarm source went into the alarm device list, which a later alarm reports.
    ASSERT_EQ(0, home_secruity_set_alarm_status(1, 1));
    EXPECT_TRUE(LogCapture::get().contains(R"("alarm_list":[{"node_id":"A","dps":{"1":true}})"));
    // Disarming releases the fired alarm-delay timer and ends the delay state.
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T9","sid":"S9","value":"0"})"));
    EXPECT_EQ(0, home_security_alarm_delay_status_get());
}

TEST_F(HomeSec, DisarmingWithinTheAlarmDelaySendsNothing)
{
    load_alarm_rule();
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T","sid":"S","value":"1"})"));
    report("A", {dp_bool(1, true)});
    ASSERT_EQ(1, home_security_alarm_delay_status_get());
    walk(12500);
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T2","sid":"S2","value":"0"})"));
    EXPECT_EQ(0, home_security_alarm_delay_status_get());
    EXPECT_EQ(0, home_security_alarm_countdown_get());
    walk(40000);
    EXPECT_TRUE(take_cmds().empty());
}

TEST_F(HomeSec, DoorOpenAtArmingIsIgnoredUntilDisarmed)
{
    load_alarm_rule();
    report("A", {dp_bool(1, true)});
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T","sid":"S","value":"1"})"));
    EXPECT_EQ(R"(["A"])", kv_text("ignore_list"));
    ASSERT_EQ(0, cmd701(R"({"type":"IGNORE_DEVICE_QUERY","tid":"T2","value":"1"})"));
    EXPECT_TRUE(sent("IGNORE_DEVICE", R"("value":["A"], "tid":"T2")"));
    ASSERT_EQ(kOffline, cmd701(R"({"type":"BYPASS_DEVICE_QUERY","tid":"T3"})"));
    EXPECT_TRUE(sent("BYPASS_DEVICE", R"("value":["A"], "tid":"T3")"));
    // Letter case does not matter; A raises nothing.
    EXPECT_EQ(1, home_security_dev_is_ignored("a"));
    EXPECT_EQ(0, home_security_dev_is_ignored("C"));
    report("A", {dp_bool(1, false)});
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(0, sent_count("ALARM_COUNTDOWN"));
    EXPECT_EQ(0, home_security_alarm_delay_status_get());
    // An alarm cleared while armed keeps the list; mode "0" deletes it.
    ASSERT_EQ(0, home_secruity_set_alarm_status(1, 1));
    ASSERT_EQ(0, home_secruity_set_alarm_status(0, 1));
    EXPECT_EQ(R"(["A"])", kv_text("ignore_list"));
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T4","sid":"S4","value":"0"})"));
    EXPECT_EQ("<none>", kv_text("ignore_list"));
    EXPECT_EQ(0, home_security_dev_is_ignored("A"));
    ASSERT_EQ(kOffline, cmd701(R"({"type":"BYPASS_DEVICE_QUERY","tid":"T5"})"));
    EXPECT_TRUE(sent("BYPASS_DEVICE", R"("value":[], "tid":"T5")"));
}

TEST_F(HomeSec, EnterAlarmAheadCountsDownThenAlarms)
{
    struct Case {
        const char *is_sync;
        const char *dev_type;
        bool lan_told;
    } cases[] = {{"1", "master", true}, {"0", "slave", false}};
    for (const Case &k : cases) {
        LogCapture::get().clear();
        lan_security_alarm_data none = {9, 9};
        lan_alarm_state_set(&none); // marks the LAN text so a publish is seen
        uint32_t now = uni_time_get_posix();
        std::string c = std::string(R"({"type":"ENTER_ALARM","tid":"E1","uid":"u","sid":"cE1","isSync":")") + k.is_sync +
                        R"(","enterTime":)" + std::to_string(now + 20) + R"(,"info":[{"k":"door \"A\""}]})";
        ASSERT_EQ(0, cmd701(c));
        EXPECT_TRUE(sent("ALARM_COUNTDOWN", "\"sid\":\"cE1\",\"state\":\"0\",\"value\":20,\"enterTime\":" +
                                                std::to_string(now + 20)))
            << k.is_sync;
        EXPECT_EQ(0, home_security_alarm_status_get());
        walk(19500);
        EXPECT_EQ(0, home_security_alarm_status_get());
        // Twenty one-second ticks, each a step late at most.
        walk(2000);
        EXPECT_EQ(1, home_security_alarm_status_get()) << k.is_sync;
        EXPECT_TRUE(sent("ALARM_CAUSE", std::string("\"devType\":\"") + k.dev_type +
                                            R"(", "sid":"cE1","alarm_list":null, "alarmInfo":[{"k":"door \"A\""}])"))
            << k.is_sync;
        EXPECT_EQ(k.lan_told ? R"({"type":1, "alarm":1, "delay":0})" : R"({"type":1, "alarm":9, "delay":9})", lan_text());
        ASSERT_EQ(kOffline, cmd701(R"({"type":"CANCEL_ALARM","tid":"C1","uid":"u"})"));
        EXPECT_TRUE(sent("ALARM_STATE", R"("uid":"u","sid":"cE1","state":"1", "tid":"C1")"));
        ASSERT_EQ(0, home_secruity_set_alarm_status(0, 1));
    }
    // At or before the current time: the alarm at once.
    ASSERT_EQ(0, cmd701(R"({"type":"ENTER_ALARM","tid":"E2","isSync":"1","info":[]})"));
    EXPECT_EQ(1, home_security_alarm_status_get());
    ASSERT_EQ(0, home_secruity_set_alarm_status(0, 1));
    // Another isSync raises nothing.
    ASSERT_EQ(0, cmd701(R"({"type":"ENTER_ALARM","tid":"E3","isSync":"7","info":[]})"));
    EXPECT_EQ(0, home_security_alarm_status_get());
}

TEST_F(HomeSec, CommandErrors)
{
    struct Case {
        const char *data;
        int ret;
    } cases[] = {
        {R"({"type":"MODE","value":"1"})", -9},                         // no tid: neither acked nor handled
        {R"({"tid":"x"})", -9},                                          // no type
        {R"({"tid":"x","type":7})", -4},
        {R"({"tid":"x","type":"NOPE"})", -4},
        {R"({"tid":"x","type":"MODE"})", -9},
        {R"({"tid":"x","type":"MODE","value":1})", -9},
        {R"({"tid":"x","type":"DELAY_TIMES","delayTimes":[1]})", -9},
        {R"({"tid":"x","type":"DELAY_TIMES","delayTimes":{"0":{"enable":3}}})", -2},
        {R"({"tid":"x","type":"DELAY_TIMES","delayTimes":{"1":{"enable":"3"}}})", -2},
        {R"({"tid":"x","type":"DELAY_TIMES","delayTimes":{"1":{"enable":1},"2":{"enable":1},"3":{"enable":1}}})", -2},
        {R"({"tid":"x","type":"CANCEL_ALARM"})", -2},
        {R"({"tid":"x","type":"ENTER_ALARM","info":"no"})", -1},
        {R"({"tid":"x","type":"ERR_DEFINE_UPD"})", 0},
        {R"({"tid":"x\"y","type":"STATE_QUERY"})", kOffline},
    };
    for (const Case &k : cases)
        EXPECT_EQ(k.ret, cmd701(k.data)) << k.data;
    EXPECT_EQ(13, sent_count("\"type\":\"TID\""));
    // A tid from outside is escaped, never cut into invalid JSON.
    EXPECT_TRUE(LogCapture::get().contains(R"("type":"TID","tid":"x\"y","ret":0})"));
    EXPECT_TRUE(sent("STATE_QUERY", R"("state":"0","enableCountdown":0,"alarmCountdown":0, "tid":"x\"y")"));
    // Nothing refused was stored.
    EXPECT_EQ(R"({"1":{"enable":0}})", kv_text("delay_time_list"));
}

TEST_F(HomeSec, CommandBeforeStartIsAnsweredAndChangesNothing)
{
    home_security_deinit();
    EXPECT_EQ(0, home_security_is_inited());
    EXPECT_EQ(1, cmd701(R"({"type":"MODE","tid":"T","sid":"S","value":"1"})"));
    EXPECT_TRUE(LogCapture::get().contains(R"("type":"TID","tid":"T","ret":1,"msg":"No init"})"));
    char mode[33];
    home_security_mode_get(mode, sizeof mode);
    EXPECT_STREQ("0", mode);
    ASSERT_EQ(0, home_security_init());
    settle();
    home_security_mode_get(mode, sizeof mode);
    EXPECT_STREQ("0", mode);
}

TEST_F(HomeSec, SidFilter)
{
    // Origin, time and sequence against the last accepted sid of the same origin.
    struct Case {
        const char *last;
        const char *sid;
        int repeat;
    } cases[] = {
        {"c17000000000001", "c17000000000001", 1}, // same time, same sequence
        {"c17000000020005", "c17000000000004", 1}, // time within 2 s, sequence one lower
        {"c17000000000001", "c17000000010001", 0}, // a later cloud time
        {"d17000000010001", "d17000000000001", 1}, // local: within 2 s and no greater sequence
        {"d17000000000001", "d17000000030001", 0}, // local: 3 s apart
        {"d17000000000001", "d17000000000002", 0}, // a greater sequence
        {"d17000000000020", "d17000000000005", 0}, // the stored one more than 10 ahead (wrapped)
        {"c16000000000001", "c16039400590001", 0}, // across 1603940058
        {"c17000000000001", "x17000000000001", 0}, // unknown origin
        {"c170", "c170", 0},                        // too short to split: new, not kept
    };
    for (const Case &k : cases) {
        home_security_deinit();
        ASSERT_EQ(0, home_security_init());
        EXPECT_EQ(0, home_security_sid_filter(k.last, nullptr)) << k.last;
        EXPECT_EQ(k.repeat, home_security_sid_filter(k.sid, nullptr)) << k.last << " " << k.sid;
    }
    // A repeated cloud mode change is not applied but reported again.
    home_security_deinit();
    ASSERT_EQ(0, home_security_init());
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T","sid":"c17000000000001","value":"1"})"));
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T","sid":"c17000000000001","value":"0"})"));
    char mode[33];
    home_security_mode_get(mode, sizeof mode);
    EXPECT_STREQ("1", mode);
    EXPECT_TRUE(LogCapture::get().contains("Must be filter by sid, but report cloud."));
}

TEST_F(HomeSec, LocalDelayChangeIsTimestampedAndArmingUsesIt)
{
    ASSERT_EQ(0, wd_common_delete("delay_time_list"));
    home_security_deinit();
    ASSERT_EQ(0, home_security_init());
    // No table stored: only the first member gets a timestamp.
    ASSERT_EQ(0, home_security_json_set(nullptr, "n1", R"({"1":7,"2":9,"3":"x"})"));
    uint32_t now = uni_time_get_posix();
    EXPECT_EQ("{\"1\":{\"enable\":7,\"timestamp\":" + std::to_string(now) + "},\"2\":{\"enable\":9}}",
              kv_text("delay_time_list"));
    // A stored table is merged member by member.
    walk(2000);
    ASSERT_EQ(0, home_security_json_set(nullptr, "n1", R"({"2":4})"));
    uint32_t now2 = uni_time_get_posix();
    EXPECT_EQ("{\"1\":{\"enable\":7,\"timestamp\":" + std::to_string(now) + "},\"2\":{\"enable\":4,\"timestamp\":" +
                  std::to_string(now2) + "}}",
              kv_text("delay_time_list"));
    // A local arming with a node id: the delay of its mode, "nodeId" and "master".
    ASSERT_EQ(0, home_security_json_set("2", "n1", nullptr));
    settle();
    EXPECT_TRUE(LogCapture::get().contains(R"("uid":"","nodeId":"n1",)"));
    EXPECT_TRUE(LogCapture::get().contains(R"("countdown":4, "enterTime":)"));
    EXPECT_TRUE(LogCapture::get().contains(R"("devType":"master", "stage":"start"})"));
    // The LAN peers get the mode.
    EXPECT_NE(std::string::npos, lan_text().find(R"({"type":0, "mode":"2", "delay":0, "trig_time":)"));
    walk(4500);
    EXPECT_TRUE(LogCapture::get().contains(R"("devType":"master", "stage":"done"})"));
}

TEST_F(HomeSec, LanPeerModeChangeIsSlaveAndNotSentBack)
{
    lan_security_msg *m = nullptr;
    ASSERT_EQ(0, lan_security_unserialize(R"({"type":0, "mode":"1", "delay":0, "trig_time":5, "sid":"dP1"})", &m));
    std::string before = lan_text();
    ASSERT_EQ(0, lan_security_recv(m));
    pal_free(m);
    settle();
    char mode[33];
    home_security_mode_get(mode, sizeof mode);
    EXPECT_STREQ("1", mode);
    EXPECT_TRUE(LogCapture::get().contains(R"("devType":"slave", "stage":"done"})"));
    EXPECT_EQ(before, lan_text());
    // Malformed texts are refused before any callback.
    struct Case {
        const char *text;
        int ret;
    } cases[] = {{R"({"type":0, "mode":"1", "delay":0, "trig_time":5})", -9},
                 {R"({"type":0, "mode":"1", "delay":0, "trig_time":"5", "sid":"x"})", -9},
                 {R"({"type":2})", -2},
                 {"nope", -8}};
    for (const Case &k : cases) {
        m = nullptr;
        EXPECT_EQ(k.ret, lan_security_unserialize(k.text, &m)) << k.text;
        EXPECT_EQ(nullptr, m);
    }
}

std::vector<std::string> g_offline;
int offline_save(const char *dev_id, const obj_dp_data *dps, uint32_t cnt)
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    g_offline.push_back(std::string(dev_id ? dev_id : "-") + " " + std::to_string(cnt) + " dp" +
                        std::to_string(cnt ? dps[0].dpid : 0));
    return 0;
}
std::vector<std::string> g_if_calls;
void if_cb(const char *mode, int delay, int flag)
{
    g_if_calls.push_back(std::string(mode) + " " + std::to_string(delay) + " " + std::to_string(flag));
}

TEST_F(HomeSec, ApplicationCallbacks)
{
    home_security_cbs cbs = {};
    cbs.gw_home_security_offline_dp_save_cb = offline_save;
    cbs.gw_home_security_if_cb = if_cb;
    ASSERT_EQ(0, home_security_cbs_register(&cbs));
    EXPECT_EQ(-2, home_security_cbs_register(nullptr));
    // A DP report with no way to the cloud goes to the application's offline store.
    report("C", {dp_value(2, 7)});
    {
        std::lock_guard<std::mutex> g(g_bench->mu);
        EXPECT_EQ(std::vector<std::string>{"C 1 dp2"}, g_offline);
    }
    // Every mode change is told, with the delay that starts.
    ASSERT_EQ(0, cmd701(R"({"type":"DELAY_TIMES","tid":"t","delayTimes":{"1":{"enable":8}}})"));
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T","sid":"S","value":"1"})"));
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T2","sid":"S2","value":"0"})"));
    EXPECT_EQ((std::vector<std::string>{"1 8 1", "0 0 1"}), g_if_calls);
    home_security_cbs none = {};
    home_security_cbs_register(&none);
}

TEST_F(HomeSec, TriggerTimeShortensTheEnableDelay)
{
    ASSERT_EQ(0, cmd701(R"({"type":"DELAY_TIMES","tid":"t","delayTimes":{"1":{"enable":60}}})"));
    struct Case {
        uint32_t ago; // seconds since the peer's mode change
        int countdown;
    } cases[] = {{0, 60}, {20, 40}, {60, 0}, {90, 0}};
    int n = 0;
    for (const Case &k : cases) {
        LogCapture::get().clear();
        lan_security_mode_data rec = {};
        snprintf(rec.mode, sizeof rec.mode, "1");
        snprintf(rec.sid, sizeof rec.sid, "d%u%04d", uni_time_get_posix(), ++n);
        rec.trig_time = uni_time_get_posix() - k.ago;
        ASSERT_EQ(0, home_security_lan_mode_update(&rec));
        EXPECT_TRUE(LogCapture::get().contains(std::string("\"state\":\"1\",\"value\":") + std::to_string(k.countdown)))
            << k.ago;
        walk(100);
        // A delay that became 0 still ends through its time-out.
        if (k.countdown == 0)
            EXPECT_TRUE(LogCapture::get().contains(R"("devType":"slave", "stage":"done"})")) << k.ago;
        else
            EXPECT_EQ(1, home_security_enable_countdown_get() > 0) << k.ago;
        ASSERT_EQ(0, home_security_mode_set("0", nullptr, nullptr, nullptr, 1, 0));
    }
}

TEST_F(HomeSec, AlarmFlagMovesFromTheOldGatewayRecord)
{
    struct Case {
        const char *old_record; // nullptr: none
        int ret;
        int flag;
    } cases[] = {
        {R"({"alarm_flag":1,"other":2})", 0, 1},
        {R"({"alarm_flag":0})", 0, 0},
        {R"({"other":2})", 0, 0},
        {"not json", -8, 0},
        {nullptr, -6, 0},
    };
    for (const Case &k : cases) {
        wd_common_delete("gw_alarm_flag");
        wd_common_delete("gw_bi");
        if (k.old_record) {
            ASSERT_EQ(0, wd_common_write("gw_bi", (const uint8_t *)k.old_record, strlen(k.old_record) + 1));
        }
        EXPECT_EQ(k.ret, home_security_alarm_flag_migrate()) << (k.old_record ? k.old_record : "none");
        EXPECT_EQ(k.flag, home_security_alarm_flag_get()) << (k.old_record ? k.old_record : "none");
        if (k.old_record) {
            EXPECT_EQ(k.old_record, kv_text("gw_bi")); // the old record stays as it was
    }
    // Once the new key exists it is the one read.
    ASSERT_EQ(0, home_security_alarm_flag_set(1));
        }
    EXPECT_EQ(0, home_security_alarm_flag_migrate());
    EXPECT_EQ(1, home_security_alarm_flag_get());
    ASSERT_EQ(0, home_security_alarm_flag_set(0));
    EXPECT_EQ(0, home_security_alarm_flag_get());
    wd_common_delete("gw_bi");
}

TEST_F(HomeSec, ArmingWhileTheAlarmCountsDownOnlyStoresAndSharesTheMode)
{
    ASSERT_EQ(0, cmd701(R"({"type":"DELAY_TIMES","tid":"t","delayTimes":{"1":{"enable":9}}})"));
    uint32_t now = uni_time_get_posix();
    ASSERT_EQ(0, cmd701(R"({"type":"ENTER_ALARM","tid":"E","isSync":"1","info":[],"enterTime":)" +
                        std::to_string(now + 30) + "}"));
    ASSERT_LT(0, home_security_alarm_countdown_get());
    LogCapture::get().clear();
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T","sid":"cM1","uid":"u","value":"1"})"));
    char mode[33];
    home_security_mode_get(mode, sizeof mode);
    EXPECT_STREQ("1", mode);
    EXPECT_EQ(0, sent_count("STATE_REPORT"));
    EXPECT_EQ(0, sent_count("ENABLE_COUNTDOWN"));
    EXPECT_EQ(0, home_security_enable_countdown_get());
    EXPECT_NE(std::string::npos, lan_text().find(R"({"type":0, "mode":"1", "delay":0, "trig_time":)"));
    EXPECT_NE(std::string::npos, lan_text().find(R"("sid":"cM1"})"));
    // Disarming stops the alarm countdown: no alarm follows.
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T2","sid":"cM2","uid":"u","value":"0"})"));
    walk(32000);
    EXPECT_EQ(0, home_security_alarm_status_get());
    // No net mode is set: a netMode request gets no answer.
    EXPECT_EQ(-2, home_security_mq_net_mode_req(nullptr));
}

// ---- SIGKILL while armed -----------------------------------------------------------------------

// The child: arms with door A open and a delay table, says "armed" on the pipe, then waits to be
// killed.
TEST(HomeSecKillChild, ArmAndWait)
{
    const char *fd = getenv("HS_FD");
    if (!fd)
        GTEST_SKIP() << "started by the kill test only";
    clear_all_rules();
    load_alarm_rule();
    report("A", {dp_bool(1, true)});
    ASSERT_EQ(0, cmd701(R"({"type":"DELAY_TIMES","tid":"T0","delayTimes":{"1":{"enable":60}}})"));
    ASSERT_EQ(0, cmd701(R"({"type":"MODE","tid":"T","sid":"S","value":"1"})"));
    ASSERT_EQ(0, home_security_alarm_flag_set(1));
    if (write(atoi(fd), "armed\n", 6) != 6)
        _exit(3);
    for (;;)
        pause();
}

TEST(HomeSecKill, RestartAfterSigkillKeepsModeSidDelaysAndIgnoreList)
{
    std::string root = g_hs_env->root->path();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        setenv("HS_ROOT", root.c_str(), 1);
        setenv("HS_FD", std::to_string(fds[1]).c_str(), 1);
        execl("/proc/self/exe", "hs_kill_child", "--gtest_filter=HomeSecKillChild.ArmAndWait", (char *)nullptr);
        _exit(2);
    }
    close(fds[1]);
    char buf[16] = {0};
    ssize_t n = 0, got = 0;
    while (got < 6 && (n = read(fds[0], buf + got, sizeof(buf) - 1 - got)) > 0)
        got += n;
    close(fds[0]);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_STREQ("armed\n", buf);
    ASSERT_TRUE(WIFSIGNALED(st));

    // This process takes the store over and starts home security again.
    home_security_deinit();
    ws_db_uninit();
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, home_security_init());
    settle();
    cJSON *secu = cJSON_Parse(kv_text("home_secu").c_str());
    char *secu_text = cJSON_PrintUnformatted(secu);
    EXPECT_STREQ(R"({"secu_mode":"1","en_def_time":60,"secu_sid_str":"S"})", secu_text);
    cJSON_free(secu_text);
    cJSON_Delete(secu);
    char mode[33];
    home_security_mode_get(mode, sizeof mode);
    EXPECT_STREQ("1", mode);
    EXPECT_EQ(R"({"1":{"enable":60}})", kv_text("delay_time_list"));
    EXPECT_EQ(1, home_security_dev_is_ignored("A"));
    EXPECT_EQ(1, home_security_alarm_flag_get());
    // What does not survive: no alarm, no countdown, no alarm delay.
    EXPECT_EQ(0, home_security_alarm_status_get());
    EXPECT_EQ(0, home_security_enable_countdown_get());
    EXPECT_EQ(0, home_security_alarm_delay_status_get());
    ASSERT_EQ(0, cmd701(R"({"type":"IGNORE_DEVICE_QUERY","tid":"Q","value":"1"})"));

    // A gateway reset clears what is stored; the next start comes up disarmed with 60 s.
    ASSERT_EQ(0, home_security_clear_save_data());
    EXPECT_EQ("<none>", kv_text("ignore_list"));
    EXPECT_EQ("<none>", kv_text("delay_time_list"));
    home_security_deinit();
    ASSERT_EQ(0, home_security_init());
    home_security_mode_get(mode, sizeof mode);
    EXPECT_STREQ("0", mode);
    int delay = 0;
    home_security_enable_delay_get(&delay);
    EXPECT_EQ(60, delay);
    home_security_alarm_flag_set(0);
}

} // namespace

// The SDK's public wrappers reach the module: the stored flag, and the refusals of the JSON set.
TEST_F(HomeSec, PublicWrappers)
{
    ASSERT_EQ(0, kora_iot_home_security_alarm_flag_set(1));
    EXPECT_EQ(1, kora_iot_home_security_alarm_flag_get());
    ASSERT_EQ(0, kora_iot_home_security_alarm_flag_set(0));
    EXPECT_EQ(0, kora_iot_home_security_alarm_flag_get());
    EXPECT_EQ(-2, kora_iot_home_security_json_set(nullptr, nullptr, nullptr));
    EXPECT_EQ(-8, kora_iot_home_security_json_set(nullptr, nullptr, "{not json"));
    EXPECT_EQ(-2, kora_iot_home_security_cbs_register(nullptr));
}
