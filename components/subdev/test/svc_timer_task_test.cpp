// Cloud timers: pages of the cloud API build "timer_arr", a timer due in the test clock's minute
// runs its command once, a failed page leaves the old list, flow limits and protocol 13.
#include "kora_svc_timer_task.h"

#include "dp_engine_util.h"
#include "kora_ws_db_kv.h"
#include "test_fixtures.h"

#include <sys/stat.h>

using namespace dpt;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

struct Cloud {
    std::string count = R"({"lastFetchTime":100,"count":2})";
    std::vector<std::string> pages;
    std::vector<std::string> calls;
    int fail_page = -1;
} *g_cloud;

int cloud_api(const char *api, const char *ver, const char *body, char **result)
{
    g_cloud->calls.push_back(std::string(api) + " " + ver + " " + body);
    std::string r;
    if (!strcmp(api, "kora.device.timer.count")) {
        r = g_cloud->count;
    } else {
        const char *o = strstr(body, "\"offset\":\"");
        int off = o ? atoi(o + 10) : 0;
        int page = off / SVC_TIMER_PAGE;
        if (page == g_cloud->fail_page || page >= (int)g_cloud->pages.size())
            return -5;
        r = g_cloud->pages[page];
    }
    *result = (char *)pal_malloc(r.size() + 1);
    strcpy(*result, r.c_str());
    return 0;
}

std::string stored()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read("timer_arr", &d, &n) != 0)
        return "";
    std::string s((const char *)d, n ? n - 1 : 0);
    pal_free(d);
    return s;
}

class TimerTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(root_.at("/data").c_str(), 0755);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
        g_cloud = new Cloud;
        sf_set_cloud_api(cloud_api);
        g_cloud->pages = {
            R"({"timers":[{"time":"07:30","loops":62,"dps":{"1":true},"id":"w1"},
                          {"time":"10:00","loops":0,"date":"20250301","dps":{"2":7},"id":"s1"}]})"};
        uni_time_set(1740987005, UNI_TIME_SRC_SYNC); // Monday 2025-03-03 07:30:05 UTC
        ASSERT_EQ(svc_timer_task_init(10), 0);
        clear();
    }
    void TearDown() override
    {
        svc_timer_task_deinit();
        ws_db_uninit();
        delete g_cloud;
    }
    int runs_of(const char *prefix)
    {
        std::lock_guard<std::mutex> g(g_bench->mu);
        int n = 0;
        for (auto &c : g_bench->obj_cmds)
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
    fx::TempRoot root_{false};
    clt::LogCapture log_;
};

TEST_F(TimerTask, PagesBuildTheStoreAndADueTimerRunsOnce)
{
    for (int i = 0; i < 4; i++) { // four checks fall into the minute
        svc_timer_task_check(nullptr);
        drain_highpri();
        g_now += 15000;
    }
    EXPECT_EQ(runs_of("src=2 dtt=0 cid=- 1:b1"), 1);
    EXPECT_EQ(runs_of("src=2 dtt=0 cid=- 2:"), 0);
    ASSERT_EQ(g_cloud->calls.size(), 2u);
    EXPECT_EQ(g_cloud->calls[0], R"(kora.device.timer.count 4.2 {"devId":"gw0000000001","lastFetchTime":"0"})");
    EXPECT_EQ(g_cloud->calls[1], R"(kora.device.timer.get 4.1 {"devId":"gw0000000001","offset":"0","limit":"6"})");
    std::string s = stored();
    cJSON *j = cJSON_Parse(s.c_str());
    ASSERT_NE(j, nullptr) << s;
    EXPECT_EQ(cJSON_GetObjectItem(j, "lastFetchTime")->valueint, 100);
    EXPECT_EQ(cJSON_GetObjectItem(j, "cnt")->valueint, 2);
    const cJSON *w = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "arr"), 0);
    EXPECT_EQ(cJSON_GetObjectItem(w, "y")->valueint, 62);
    EXPECT_EQ(cJSON_GetObjectItem(w, "m")->valueint, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(w, "dps")->valuestring, R"({"1":true})");
    EXPECT_EQ(cJSON_GetObjectItem(w, "last_time")->valueint, 1740987005);
    cJSON_Delete(j);
    // The single timer's minute has passed: only the weekly one is pending.
    EXPECT_EQ(svc_timer_task_pending(), 1u);
    // Stored and loaded back: the same mask, the last run kept.
    svc_timer_task_deinit();
    ASSERT_EQ(svc_timer_task_init(10), 0);
    uint32_t cap, cnt;
    const svc_timer_record *r = svc_timer_task_get(&cap, &cnt);
    ASSERT_EQ(cnt, 2u);
    EXPECT_EQ(r[0].loop, 1);
    EXPECT_EQ(r[0].y | r[0].m << 16 | r[0].d << 24, 0x3E);
    EXPECT_EQ(r[0].last_time, 1740987005u);
    // Sunday at the same time: not due.
    uni_time_set(1740987005 - 86400, UNI_TIME_SRC_SYNC);
    clear();
    svc_timer_task_check(nullptr);
    drain_highpri();
    EXPECT_EQ(runs_of("src=2"), 0);
}

TEST_F(TimerTask, FailedPageLeavesTheOldList)
{
    svc_timer_task_check(nullptr);
    uint32_t cnt;
    svc_timer_task_get(nullptr, &cnt);
    ASSERT_EQ(cnt, 2u);
    std::string before = stored();
    g_cloud->count = R"({"lastFetchTime":200,"count":8})";
    g_cloud->pages.push_back(R"({"timers":[]})");
    g_cloud->fail_page = 1;
    svc_timer_task_mqc_cb(nullptr);
    EXPECT_EQ(svc_timer_task_query_cnt(), 98u);
    svc_timer_task_check(nullptr);
    svc_timer_task_check(nullptr);
    svc_timer_task_get(nullptr, &cnt);
    EXPECT_EQ(cnt, 2u);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(svc_timer_task_query_cnt(), 60u);
}

TEST_F(TimerTask, FlowLimitAndCountBounds)
{
    struct Case {
        const char *answer;
        uint32_t counter;
    } cases[] = {
        {R"({"code":"5001","nextRequestSecond":120})", 92},
        {R"({"code":"5001","nextRequestSecond":30})", 60},
        {R"({"code":"5001","nextRequestSecond":3600})", 60},
        {R"({"lastFetchTime":5,"count":31})", 60},
    };
    for (const Case &c : cases) {
        g_cloud->count = c.answer;
        svc_timer_task_cloud_update();
        EXPECT_EQ(svc_timer_task_query_cnt(), c.counter) << c.answer;
    }
    EXPECT_TRUE(clt::LogCapture::contains("timer cnt 31 > MAX 30"));
    uint32_t cnt;
    svc_timer_task_get(nullptr, &cnt);
    EXPECT_EQ(cnt, 0u);
}

TEST_F(TimerTask, FourteenTimersTakeThreePagesAndClearStoresTheEmptyList)
{
    std::string one = R"({"time":"23:59","loops":1,"dps":{"1":false},"id":"t"})";
    auto page = [&](int n) {
        std::string s = R"({"timers":[)";
        for (int i = 0; i < n; i++)
            s += (i ? "," : "") + one;
        return s + "]}";
    };
    g_cloud->count = R"({"lastFetchTime":9,"count":14})";
    g_cloud->pages = {page(6), page(6), page(2)};
    svc_timer_task_cloud_update();
    uint32_t cnt;
    svc_timer_task_get(nullptr, &cnt);
    EXPECT_EQ(cnt, 14u);
    ASSERT_EQ(g_cloud->calls.size(), 4u);
    EXPECT_NE(g_cloud->calls[3].find(R"("offset":"12")"), std::string::npos);
    svc_timer_task_clear();
    EXPECT_EQ(stored(), R"({"lastFetchTime":0,"cnt":0})");
}

} // namespace
