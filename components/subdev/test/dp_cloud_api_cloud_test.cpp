// The data-point engine's cloud calls against the local cloud (tools/cloud) through the default
// sender, the gateway's signed HTTPS API: the cloud's timers are fetched page by page into
// "timer_arr" and a timer due in the test clock's minute runs its command once; the cloud's DP
// values fill the engine's fetch.
#include "kora_svc_timer_task.h"

#include "dp_engine_util.h"

#include "../../cloud_http/test/http_test_util.h"

#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"

#include <sys/stat.h>

using namespace dpt;

namespace {

// Created before main runs; GoogleTest owns the object and sets it up ahead of the first test.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

const char *UUID = "uuiddpapi0001";
const char *AUTHKEY = "AuthKeyDpApiTest0123456789abcdef";
const char *PSK = "pskkeydpapi1";

// Reads a stored text; a failed read gives "". The stored length includes the closing zero byte,
// so a length of 5 yields 4 characters.
std::string stored(const char *key)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(key, &d, &n) != 0)
        return "";
    std::string s((const char *)d, n ? n - 1 : 0);
    pal_free(d);
    return s;
}

// Counts recorded commands that begin with the prefix: rfind with position 0 can match only at the
// start of the text.
int runs_of(const char *prefix)
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    int n = 0;
    for (auto &c : g_bench->obj_cmds)
        n += c.rfind(prefix, 0) == 0;
    return n;
}

// One local cloud and one registered gateway serve both tests. Set-up returns early when the cloud
// fails to start or register, which leaves ready false and makes SetUp fail each test with a clear
// message.
class DpCloudApi : public ::testing::Test {
protected:
    static htt::LocalCloud *cloud;
    static fx::TempRoot *root;
    static void SetUpTestSuite()
    {
        root = new fx::TempRoot(false);
        cloud = new htt::LocalCloud();
        if (!cloud->start())
            return;
        std::string dev_id, sec_key;
        if (!cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key))
            return;
        mkdir(root->at("/appconfigs").c_str(), 0755);
        mkdir(root->at("/data").c_str(), 0755);
        // Makes the cloud's own CA the TLS root and maps both host names to loopback. The file has
        // to be in place before the configuration is reset and the TLS and DNS parts start.
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + cloud->host("dns") + "\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        fx::GatewayIdentity ident;
        ident.api_url = cloud->str("base_url");
        ident.sec_key = sec_key;
        ident.dev_id = dev_id;
        ident.tls_mode = 0;
        fx::set_gateway_identity(ident);
        // Set last, so a failed assertion above also leaves it false.
        ready = true;
    }
    static void TearDownTestSuite()
    {
        delete cloud;
        delete root;
    }
    void SetUp() override
    {
        ASSERT_TRUE(ready) << "the local cloud did not start";
        sf_set_cloud_api(nullptr); // the default: the gateway's signed sender
        clear();
    }
    static bool ready;
};
htt::LocalCloud *DpCloudApi::cloud;
fx::TempRoot *DpCloudApi::root;
bool DpCloudApi::ready;

TEST_F(DpCloudApi, CloudTimersBuildTheStoreAndADueTimerRunsOnce)
{
    // Eight timers take two pages; the weekly one at 07:30 is due on Monday 07:30.
    std::string list = R"([{"time":"07:30","loops":62,"dps":{"1":true},"id":"w1"})";
    // Seven one-time timers from 23:00 to 23:06, dated two days before the test's clock, so none
    // of them may run. With the weekly one they make the eight counted below.
    for (int i = 0; i < 7; i++)
        list += R"(,{"time":"23:0)" + std::to_string(i) + R"(","loops":0,"date":"20250301","dps":{"2":7},"id":"s)" +
                std::to_string(i) + "\"}";
    list += "]";
    ASSERT_TRUE(cloud->set(R"({"timers":{"lastFetchTime":321,"list":)" + list + "}}"));
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    uni_time_set(1740987005, UNI_TIME_SRC_SYNC); // Monday 2025-03-03 07:30:05 UTC
    ASSERT_EQ(svc_timer_task_init(10), 0);
    // The checks fall at 07:30:05, :20, :35 and :50, so only the task's own memory of the run
    // keeps the timer from firing four times.
    for (int i = 0; i < 4; i++) { // four checks fall into the minute
        // The cloud's answers set the wall clock: the test's clock is put back before each check.
        uni_time_set(1740987005 + 15 * i, UNI_TIME_SRC_SYNC);
        svc_timer_task_check(nullptr);
        drain_highpri();
        // The engine's millisecond clock moves by the same 15 seconds.
        g_now += 15000;
    }
    // DP 1 as bool true, run once; the next line shows that no one-time timer ran.
    EXPECT_EQ(runs_of("src=2 dtt=0 cid=- 1:b1"), 1);
    EXPECT_EQ(runs_of("src=2 dtt=0 cid=- 2:"), 0);
    std::string s = stored("timer_arr");
    cJSON *j = cJSON_Parse(s.c_str());
    ASSERT_NE(j, nullptr) << s;
    // The cloud's fetch time is kept with the list.
    EXPECT_EQ(cJSON_GetObjectItem(j, "lastFetchTime")->valueint, 321);
    EXPECT_EQ(cJSON_GetObjectItem(j, "cnt")->valueint, 8);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(j, "arr")), 8);
    const cJSON *w = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "arr"), 0);
    // The store keeps each timer's dps as JSON text inside a string, not as a nested object, hence
    // the string comparison.
    EXPECT_STREQ(cJSON_GetObjectItem(w, "dps")->valuestring, R"({"1":true})");
    cJSON_Delete(j);
    uint32_t cnt = 0;
    svc_timer_task_get(nullptr, &cnt);
    // The count from the running task has to agree with the stored one.
    EXPECT_EQ(cnt, 8u);
    svc_timer_task_deinit();
    ws_db_uninit();
}

// Asks for four DPs of different types and flattens the typed answer into one string, so a single
// comparison covers order, type and value.
TEST_F(DpCloudApi, CloudDpValuesFillTheFetch)
{
    ASSERT_TRUE(cloud->set(R"({"cloud_dps":{"1":true,"2":55,"3":"from cloud","4":"high"}})"));
    const uint8_t ids[] = {1, 2, 3, 4};
    recv_obj_dp_cmd *obj = nullptr;
    recv_raw_dp_cmd *raw = nullptr;
    ASSERT_EQ(0, sf_dp_get_from_cloud(ids, 4, &obj, &raw));
    ASSERT_NE(obj, nullptr);
    std::string got;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data &d = obj->dps[i];
        got += " " + std::to_string(d.dpid) + ":";
        switch (d.type) {
        case PROP_BOOL: got += std::to_string(d.value.dp_bool); break;
        case PROP_VALUE: got += std::to_string(d.value.dp_value); break;
        case PROP_STR: got += d.value.dp_str; break;
        case PROP_ENUM: got += "e" + std::to_string(d.value.dp_enum); break;
        default: got += "?";
        }
    }
    // The bool prints as 1 and the enum text "high" has become the number 2. With no raw DP among
    // the ids, raw stays null.
    EXPECT_EQ(got, " 1:1 2:55 3:from cloud 4:e2");
    EXPECT_EQ(raw, nullptr);
    // The object command has its own free function, as it holds more than one allocation.
    sf_free_obj_dp_cmd(obj);
    pal_free(raw);
    // The request named the DPs asked for.
    cJSON *r = cloud->last_api_record();
    ASSERT_NE(r, nullptr);
    char *t = cJSON_PrintUnformatted(r);
    EXPECT_NE(strstr(t, "kora.device.dev.dp.get"), nullptr) << t;
    cJSON_free(t);
    cJSON_Delete(r);
}

} // namespace
