// Gateway base services, the reliable report queue and the meta reports on the driven clock,
// with a recorder in place of the cloud API sender and the cloud session played by the
// publish stand-in.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base_event.h"
#include "gw_async_task.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "gw_http_report_meta.h"
#include "gw_kv_db.h"
#include "gw_reli_http_report.h"
#include "gw_svc_test_util.h"
#include "nw_status_fixture.h"
#include "rcd_db.h"

namespace {

fx::TempRoot *g_root;

class Env : public ::testing::Environment {
public:
    // The order matters: the folder has to exist before the database opens in it, and the database
    // is open before the base services start. It runs once, so stored items and parameters persist
    // across the tests below.
    void SetUp() override {
        htt::LogCapture::install();
        htt::Clock::install();
        g_root = new fx::TempRoot(false);
        mkdir(g_root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, rcd_db_init("/data"));
        fx::set_nw_status(0);
        ASSERT_EQ(0, gw_base_init());
    }
    void TearDown() override { delete g_root; }
};
// The initialiser registers the environment before main runs; googletest then owns and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

TEST(GwBase, ParamTypes) {
    EXPECT_EQ(1u, gw_base_get_param(0));
    // Drops earlier lines so that the match below can come only from the next call.
    htt::LogCapture::clear();
    EXPECT_EQ(0u, gw_base_get_param(1));
    EXPECT_TRUE(htt::LogCapture::contains("param type 1 is invalid"));
    // Setting an unknown type must leave type 0 as it was.
    gw_base_set_param(1, 7);
    EXPECT_EQ(1u, gw_base_get_param(0));
    gw_base_set_param(0, 0); // engineering mode
    EXPECT_EQ(0u, gw_base_get_param(0));
    // Puts back the value the test started with, for the tests that follow.
    gw_base_set_param(0, 1);
}

std::atomic<int> g_bind_events{0};
int on_bind_ret(void *data) {
    gw_bind_ret_msg *m = (gw_bind_ret_msg *)data;
    // Counts only the exact id and result the test sends, so a count of 1 vouches for both fields.
    if (m && m->dev_id && !strcmp(m->dev_id, "dev1") && m->result == -5) g_bind_events++;
    return 0;
}

TEST(GwBase, BindResultPublishedWithoutHandler) {
    ASSERT_EQ(0, qx_subscribe_event(EVENT_DEV_BIND_RET, "test.bind", on_bind_ret, 0));
    // All handlers are null, yet dev_bind must come back callable and publish the event instead.
    gw_infra_cbs cbs = {};
    gw_base_reg_infra_cbs(&cbs);
    ASSERT_NE(nullptr, gw_base_get_infra_cbs()->dev_bind);
    gw_base_get_infra_cbs()->dev_bind("dev1", -5);
    // Read without waiting: the subscriber has to run before dev_bind returns.
    EXPECT_EQ(1, g_bind_events.load());
}

TEST(GwBase, GatewayId) {
    // An empty or null id counts as the gateway itself.
    EXPECT_EQ(1, gw_base_is_gw_id(""));
    EXPECT_EQ(1, gw_base_is_gw_id(nullptr));
    char buf[26];
    EXPECT_EQ(-2, gw_base_get_gw_id(nullptr));
    // A copy, so that the id survives the sets below and can be restored at the end.
    const std::string saved = get_gw_dev_id();
    set_gw_dev_id("");
    EXPECT_EQ(-6, gw_base_get_gw_id(buf));
    set_gw_dev_id("gw0123456789abcdefghij");
    EXPECT_EQ(0, gw_base_get_gw_id(buf));
    EXPECT_STREQ("gw0123456789abcdefghij", buf);
    EXPECT_EQ(1, gw_base_is_gw_id("gw0123456789abcdefghij"));
    EXPECT_EQ(0, gw_base_is_gw_id("other"));
    set_gw_dev_id(saved.c_str());
}

TEST(GwKvDb, EncipheredItemGoneAfterReset) {
    const char *v = "value";
    // The length 6 takes in the terminator of "value", which lets the bytes read back be compared
    // as a C string.
    ASSERT_EQ(0, gw_cm_kv_s_write("unactive_ft_token", (const uint8_t *)v, 6));
    ASSERT_EQ(0, gw_cm_kv_write("lp_off_dev", (const uint8_t *)v, 6));
    uint8_t *d = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, gw_cm_kv_s_read("unactive_ft_token", &d, &len));
    EXPECT_EQ(6u, len);
    EXPECT_STREQ(v, (const char *)d);
    // The read hands over an allocated buffer that the caller frees.
    pal_free(d);
    EXPECT_EQ(-2, gw_cm_kv_write("k", (const uint8_t *)v, 0));
    EXPECT_EQ(-2, gw_cm_kv_delete(nullptr));
    ASSERT_EQ(0, gw_kv_db_reset());
    // Cleared because the buffer it pointed to has been freed.
    d = nullptr;
    EXPECT_NE(0, gw_cm_kv_s_read("unactive_ft_token", &d, &len));
    EXPECT_NE(0, gw_cm_kv_read("lp_off_dev", &d, &len));
    // The store must still take writes after a reset.
    ASSERT_EQ(0, gw_cm_kv_write("lp_off_dev", (const uint8_t *)v, 6));
    EXPECT_EQ(0, gw_cm_kv_delete("lp_off_dev"));
}

// Tasks that wait until the test releases them.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Permits to leave the gate, one used up per task. Guarded by m.
    int released = 0;
    // Atomic because the test reads it without taking m.
    std::atomic<int> started{0};
    // Ids in the order the tasks began, guarded by m.
    std::vector<int> order;
};
Gate g_gate;
struct GateArg {
    int id;
};
void gated(void *arg) {
    int id = ((GateArg *)arg)->id;
    std::unique_lock<std::mutex> lk(g_gate.m);
    g_gate.order.push_back(id);
    g_gate.started++;
    // Waiting gives up the mutex, so several tasks can be parked here at once. The lock is held
    // again on return, so the decrement that follows lets exactly one task use a permit.
    g_gate.cv.wait(lk, [&] { return g_gate.released > 0; });
    g_gate.released--;
}

TEST(GwAsyncTask, FifthStartsWhenOneEnds) {
    EXPECT_EQ(-2, gw_async_task_exe(nullptr, nullptr));
    // Static because the tasks keep pointers to these while they run on other threads.
    static GateArg args[5] = {{0}, {1}, {2}, {3}, {4}};
    for (auto &a : args) ASSERT_EQ(0, gw_async_task_exe(gated, &a));
    ASSERT_TRUE(gst::wait_until([] { return g_gate.started == 4; }));
    // Real time in which a fifth task, if it were let in, would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(4, g_gate.started.load());
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        // All the waiters are woken, but the first one takes the single permit and the rest go
        // back to waiting. Its exit makes room for the fifth task.
        g_gate.released = 1;
    }
    g_gate.cv.notify_all();
    ASSERT_TRUE(gst::wait_until([] { return g_gate.started == 5; }));
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        EXPECT_EQ(4, g_gate.order.back());
        // Three of the first four tasks and the fifth are still parked.
        g_gate.released = 4;
    }
    g_gate.cv.notify_all();
    // Reaches 0 when the last parked task has taken its permit.
    gst::wait_until([] {
        std::lock_guard<std::mutex> lk(g_gate.m);
        return g_gate.released == 0;
    });
}

// A report that fails every time, recording when it was tried.
std::mutex g_try_m;
std::vector<uint64_t> g_tries;
std::atomic<int> g_freed{0};
int failing_send(void *, uint32_t) {
    std::lock_guard<std::mutex> lk(g_try_m);
    // Driven time, so the gaps checked later don't depend on the speed of the machine.
    g_tries.push_back(gst::now_ms());
    return -1;
}
// The payload is the dummy pointer 1, so releasing it is counted and nothing is freed.
void count_free(void *) { g_freed++; }

TEST(GwReliReport, FailingReportTriedFiveTimesThenDropped) {
    fx::set_nw_status(2);
    g_tries.clear();
    htt::LogCapture::clear();
    ASSERT_EQ(0, gw_reli_http_report_data(failing_send, count_free, (void *)1, 5));
    gst::step(200);
    ASSERT_TRUE(gst::wait_until([] {
        std::lock_guard<std::mutex> lk(g_try_m);
        return g_tries.size() == 1;
    }));
    // Returns a copy made under the lock, since the sending thread may append at the same time.
    auto tries = [] {
        std::lock_guard<std::mutex> lk(g_try_m);
        return g_tries;
    };
    // Driven milliseconds between one try and the next: three short pauses, then a long one.
    const uint64_t pause[4] = {10000, 10000, 10000, 60000};
    for (size_t i = 0; i < 4; i++) {
        // step_until counts from now while the pause counts from the last try, so the time already
        // gone is taken off. With the last try 200 ms ago, a pause of 10000 is due in 9800 and
        // must end within 10400.
        const uint64_t since = gst::now_ms() - tries().back();
        ASSERT_TRUE(gst::step_until([&] { return tries().size() == i + 2; }, pause[i] - since, pause[i] + 600 - since,
                                    250))
            << i;
    }
    // Well past the longest pause of 60000, so another try would have fallen due.
    gst::step(100000, 250); // no sixth
    std::vector<uint64_t> t = tries();
    ASSERT_EQ(5u, t.size());
    for (int i = 0; i < 4; i++) {
        EXPECT_GE(t[i + 1] - t[i], pause[i]) << i;
        EXPECT_LE(t[i + 1] - t[i], pause[i] + 600) << i;
    }
    // The payload is released once for the whole report, not once per try.
    EXPECT_EQ(1, g_freed.load());
    EXPECT_EQ(0u, gw_reli_http_report_count());
    EXPECT_TRUE(htt::LogCapture::contains("Rpt not try. err:-1"));
    EXPECT_EQ(-2, gw_reli_http_report_data(nullptr, nullptr, nullptr, 5));
}

TEST(GwMeta, ThreeSetsWhileDownGiveOneSaveAfterUp) {
    gst::Recorder::install();
    fx::set_nw_status(1);
    ASSERT_EQ(0, gw_http_report_meta("lanIp", "{\"lanIp\":\"10.0.0.1\"}"));
    ASSERT_EQ(0, gw_http_report_meta("lanIp", "{\"lanIp\":\"10.0.0.2\"}"));
    ASSERT_EQ(0, gw_http_report_meta("lanIp", "{\"lanIp\":\"10.0.0.3\"}"));
    // An empty name or an empty value is refused, even while the link is down.
    EXPECT_EQ(-2, gw_http_report_meta("", "x"));
    EXPECT_EQ(-2, gw_http_report_meta("x", ""));
    gst::step(20000);
    EXPECT_EQ(0u, gst::Recorder::count());
    fx::set_nw_status(2);
    uint64_t up = gst::now_ms();
    ASSERT_TRUE(gst::step_until([] { return gst::Recorder::count() == 1; }, 3000, 3200));
    // Long enough for a second save to show if the three sets had been queued separately.
    gst::step(15000);
    auto calls = gst::Recorder::take();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(GW_CLOUD_GW, calls[0].form);
    EXPECT_EQ("kora.device.meta.save", calls[0].api);
    EXPECT_EQ("1.0", calls[0].ver);
    // The value of metas is itself JSON text in a string, hence the escaped quotes; only the last
    // of the three addresses is in it.
    EXPECT_EQ("{\"metas\":\"{\\\"lanIp\\\":\\\"10.0.0.3\\\"}\"}", calls[0].body);
    EXPECT_LE(calls[0].at_ms - up, 3100u);
    cJSON *j = cJSON_Parse(calls[0].body.c_str());
    ASSERT_NE(nullptr, j);
    EXPECT_STREQ("{\"lanIp\":\"10.0.0.3\"}", cJSON_GetObjectItem(j, "metas")->valuestring);
    cJSON_Delete(j);

    // A finished value set again (even the same) is sent again.
    gst::Recorder::clear();
    ASSERT_EQ(0, gw_http_report_meta("lanIp", "{\"lanIp\":\"10.0.0.3\"}"));
    // With the link already up, a set goes out within 500 ms, without the 3 s seen after the link
    // came up.
    gst::step(500);
    ASSERT_TRUE(gst::wait_until([] { return gst::Recorder::count() == 1; }));
    gst::Recorder::uninstall();
}

TEST(GwMeta, TenDelayedNamesGiveTwoCalls) {
    gst::Recorder::install();
    fx::set_nw_status(2);
    for (int i = 0; i < 10; i++) {
        std::string name = "n" + std::to_string(i);
        // A bare member without braces: i = 3 gives "n3":3.
        std::string frag = "\"" + name + "\":" + std::to_string(i);
        ASSERT_EQ(0, gw_http_report_meta_delay(name.c_str(), frag.c_str()));
    }
    // Two names with the same fragment text give one fragment.
    ASSERT_EQ(0, gw_http_report_meta_delay("n9b", "\"n9\":9"));
    // Just short of the 3 s delay, so nothing may have gone out yet.
    gst::step(2900);
    EXPECT_EQ(0u, gst::Recorder::count());
    gst::step(1000);
    ASSERT_TRUE(gst::wait_until([] { return gst::Recorder::count() == 1; }));
    gst::step(3000);
    ASSERT_TRUE(gst::wait_until([] { return gst::Recorder::count() == 2; }));
    auto calls = gst::Recorder::take();
    int frags = 0;
    for (auto &c : calls) {
        EXPECT_EQ("kora.device.meta.save", c.api);
        cJSON *j = cJSON_Parse(c.body.c_str());
        ASSERT_NE(nullptr, j);
        cJSON *inner = cJSON_Parse(cJSON_GetObjectItem(j, "metas")->valuestring);
        ASSERT_NE(nullptr, inner) << c.body;
        // Parses the inner text and adds up its members over both calls. Eleven names were set,
        // but two share one fragment, so the sum is 10.
        frags += cJSON_GetArraySize(inner);
        cJSON_Delete(inner);
        cJSON_Delete(j);
    }
    EXPECT_EQ(10, frags);
    gst::Recorder::uninstall();
}

TEST(GwMeta, CapabilityReportedOnce) {
    gst::Recorder::install();
    fx::set_nw_status(2);
    EXPECT_EQ(8u, gw_meta_cap_get() & 8u); // set by the commands to other gateways
    EXPECT_EQ(0, gw_meta_cap_rept());
    EXPECT_EQ(0, gw_meta_cap_rept());
    gst::step(4500);
    ASSERT_TRUE(gst::wait_until([] { return gst::Recorder::count() == 1; }));
    // Two reports of the capability end in one call, and its value has no bit other than 8.
    EXPECT_EQ("{\"metas\":\"{\\\"gwCapability\\\":8}\"}", gst::Recorder::take()[0].body);
    // The backslashes are part of the text searched for, as the attribute is already escaped
    // there.
    EXPECT_NE(nullptr, strstr(kora_devos_active_attr_get(), "\\\"gwCapability\\\":8"));
    gst::Recorder::uninstall();
}

} // namespace
