// Sub-device metadata reports through the reliable report queue: the argument checks, the body's
// "nodeIds" form, at most five tries, and the report's arrival at the local cloud, retried after
// a refused first call.
#include "subdev_test_util.h"

#include "gateway_identity_fixture.h"
#include "subdev_cloud_double.h"

#include "../../cloud_http/test/http_test_util.h"

#include "dns_cache.h"
#include "gw_async_task.h"
#include "gw_cntl.h"
#include "gw_cloud_post.h"
#include "gw_http_report_meta.h"
#include "gw_http_report_meta_subdev.h"
#include "gw_reli_http_report.h"
#include "iot_httpc.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "subdev_http.h"
#include "subdev_upgrade_schema.h"
#include "uni_utilities.h"

#include <chrono>
#include <functional>
#include <thread>

using namespace sdt;

namespace {

bool wait_real(const std::function<bool()> &f, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// Moves the driven clock and wakes the timer thread so that what fell due runs now.
void step_s(uint32_t s)
{
    static TIMER_ID waker = [] {
        TIMER_ID t = nullptr;
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &t);
        return t;
    }();
    advance_s(s);
    pal_sw_timer_trigger(waker);
}

class Meta : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_NOTICE);
        drive_clock();
        pal_sw_timer_init();
        pal_workq_init();
        ASSERT_EQ(0, gw_async_task_init());
        ASSERT_EQ(0, gw_reli_http_report_init());
        fx::set_nw_status(GW_NW_STAT_CLOUD); // the queue sends only while the cloud link is up
    }
    void SetUp() override { CloudDouble::get().install(); }
    void TearDown() override { subdev_http_set_gw_post(nullptr); }
};

TEST_F(Meta, ArgumentChecks)
{
    LogCapture log;
    char ids[9][26] = {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"};
    EXPECT_EQ(-2, gw_http_report_subdev_meta(nullptr, 1, "{}"));
    EXPECT_EQ(-2, gw_http_report_subdev_meta(ids, 0, "{}"));
    EXPECT_EQ(-2, gw_http_report_subdev_meta(ids, 1, nullptr));
    EXPECT_EQ(-2, gw_http_report_subdev_meta(ids, 1, ""));
    EXPECT_EQ(-2, gw_http_report_subdev_meta(ids, 9, "{}"));
    EXPECT_TRUE(log.has("max id num 8 param is 9.")) << log.all();
    EXPECT_EQ(-2, gw_http_report_sdk_version_meta(ids, 1, nullptr));
    CloudDouble::get().answer(SUBDEV_API_META_SAVE, 0);
    ASSERT_EQ(0, gw_http_report_subdev_meta(ids, 8, "{\"k\":1}"));
    step_s(1);
    ASSERT_TRUE(CloudDouble::get().wait_calls(SUBDEV_API_META_SAVE, 1));
    EXPECT_EQ("{\"metas\":\"{\\\"k\\\":1}\", \"nodeIds\":\"[\\\"d1\\\",\\\"d2\\\",\\\"d3\\\",\\\"d4\\\",\\\"d5\\\","
              "\\\"d6\\\",\\\"d7\\\",\\\"d8\\\"]\"}",
              CloudDouble::get().calls(SUBDEV_API_META_SAVE)[0].body);
}

TEST_F(Meta, AtMostFiveTriesThenDropped)
{
    struct Case {
        int failures;
        size_t calls; // sends in all
    } cases[] = {{0, 1}, {1, 2}, {4, 5}, {5, 5}, {9, 5}};
    const char ids[2][26] = {"devA", "devB"};
    for (const Case &c : cases) {
        static std::atomic<int> fails;
        fails = c.failures; // the first `failures` calls are refused, the rest accepted
        static std::atomic<size_t> n;
        n = 0;
        subdev_http_set_gw_post([](const char *, const char *, const char *, const char *, cJSON **) -> int {
            n++;
            return fails-- > 0 ? -1 : 0;
        });
        ASSERT_EQ(0, gw_http_report_subdev_meta(ids, 2, "{\"v\":2}"));
        // Every try falls due within 61 s of the last.
        step_s(1);
        while (n < c.calls) {
            size_t before = n;
            step_s(61);
            if (!wait_real([&] { return n > before; }, 2000))
                break;
        }
        // Two more steps show that no further try comes.
        for (int i = 0; i < 2; i++) {
            step_s(61);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(c.calls, n.load()) << "failures " << c.failures;
    }
}

// The schema service's start announces "pvu": the body is JSON and its "metas" text the object.
TEST_F(Meta, SchemaUpdateMetaIsTheEscapedObject)
{
    ASSERT_EQ(0, gw_http_report_meta_init());
    gw_cloud_set_sender([](const gw_cloud_req *q, cJSON **res) { return subdev_http_post(q->api, q->ver, q->body, res); });
    CloudDouble::get().answer("kora.device.meta.save", 0);
    ASSERT_EQ(0, subdev_upgrade_schema_init());
    step_s(1);
    ASSERT_TRUE(CloudDouble::get().wait_calls("kora.device.meta.save", 1));
    gw_cloud_set_sender(nullptr);
    const std::string body = CloudDouble::get().calls("kora.device.meta.save")[0].body;
    cJSON *root = cJSON_Parse(body.c_str());
    ASSERT_NE(nullptr, root) << body;
    cJSON *metas = cJSON_GetObjectItem(root, "metas");
    ASSERT_TRUE(cJSON_IsString(metas)) << body;
    cJSON *obj = cJSON_Parse(metas->valuestring);
    cJSON *want = cJSON_Parse("{\"pvu\":1}");
    EXPECT_TRUE(cJSON_Compare(obj, want, 1)) << body;
    cJSON_Delete(want);
    cJSON_Delete(obj);
    cJSON_Delete(root);
    subdev_upgrade_schema_deinit();
}

TEST_F(Meta, TwoIdsEachBetweenEscapedQuotesWithoutATrailingComma)
{
    const char ids[2][26] = {"00124b0001020304", "00124b0001020305"};
    char *body = gw_http_report_subdev_meta_body(ids, 2, "{\"a\":\"b\"}");
    ASSERT_NE(nullptr, body);
    EXPECT_STREQ("{\"metas\":\"{\\\"a\\\":\\\"b\\\"}\", \"nodeIds\":\"[\\\"00124b0001020304\\\","
                 "\\\"00124b0001020305\\\"]\"}",
                 body);
    // The body is JSON whose "nodeIds" text is itself a JSON array of the ids.
    cJSON *j = cJSON_Parse(body);
    ASSERT_NE(nullptr, j);
    cJSON *arr = cJSON_Parse(cJSON_GetObjectItem(j, "nodeIds")->valuestring);
    ASSERT_EQ(2, cJSON_GetArraySize(arr));
    EXPECT_STREQ("00124b0001020305", cJSON_GetArrayItem(arr, 1)->valuestring);
    cJSON_Delete(arr);
    cJSON_Delete(j);
    pal_free(body);
}

// The decrypted bodies of the requests of that API name at the local cloud.
std::vector<std::string> bodies(htt::LocalCloud *cloud, const std::string &api)
{
    std::vector<std::string> out;
    cJSON *s = cloud->state(60);
    cJSON *recs = s ? cJSON_GetObjectItem(s, "records") : nullptr;
    cJSON *r = nullptr;
    cJSON_ArrayForEach(r, recs) {
        char *t = cJSON_PrintUnformatted(r);
        bool match = t && strstr(t, ("\"" + api + "\"").c_str()) && cJSON_GetObjectItem(r, "body");
        cJSON_free(t);
        if (!match)
            continue;
        cJSON *b = cJSON_GetObjectItem(r, "body");
        cJSON *body = cJSON_IsString(b) ? cJSON_Parse(b->valuestring) : cJSON_Duplicate(b, 1);
        cJSON_DeleteItemFromObject(body, "t");
        char *p = cJSON_PrintUnformatted(body);
        out.push_back(p ? p : "<bad>");
        cJSON_free(p);
        cJSON_Delete(body);
    }
    cJSON_Delete(s);
    return out;
}

TEST_F(Meta, ReachesTheLocalCloudAndIsRetriedAfterARefusal)
{
    LogCapture log;
    subdev_http_set_gw_post(iot_httpc_gw_common_post); // the real, signed and encrypted sender
    uni_random_init();
    init_dns_cache();
    fx::TempRoot root(false);
    htt::LocalCloud cloud;
    ASSERT_TRUE(cloud.start());
    std::string dev_id, sec_key;
    ASSERT_TRUE(cloud.register_gw("uuidmeta0001", "AuthKeyMetaTest0123456789abcdef", "pskmeta01", &dev_id, &sec_key));
    mkdir(root.at("/appconfigs").c_str(), 0755);
    std::string cfg = "{\"tls_root_ca\":\"" + cloud.str("ca") + "\",\"dns_static\":{\"" + cloud.host("api") +
                      "\":\"127.0.0.1\",\"" + cloud.host("dns") + "\":\"127.0.0.1\"}}";
    ASSERT_TRUE(fx::write_file(root.at(KORA_CLOUD_CFG_FILE), cfg));
    kora_cloud_cfg_reset();
    ASSERT_EQ(0, kora_tls_init(nullptr));
    fx::GatewayIdentity ident;
    ident.api_url = cloud.str("base_url");
    ident.sec_key = sec_key;
    ident.dev_id = dev_id;
    ident.tls_mode = 0;
    fx::set_gateway_identity(ident);
    ASSERT_TRUE(cloud.set("{\"faults\":{\"api\":\"kora.device.meta.sub.save\",\"error\":\"SYSTEM_ERROR\","
                          "\"once\":true}}"));

    const char ids[1][26] = {"00124b00c0ffee01"};
    ASSERT_EQ(0, gw_http_report_sdk_version_meta(ids, 1, "7.3.1"));
    const std::string want = "{\"metas\":\"{\\\"main_network_sdk_full_version\\\":\\\"7.3.1\\\"}\","
                             "\"nodeIds\":\"[\\\"00124b00c0ffee01\\\"]\"}";
    step_s(1);
    ASSERT_TRUE(wait_real([&] { return bodies(&cloud, "kora.device.meta.sub.save").size() >= 1; }, 15000));
    // The queue plans the retry once it has the refusal (it logs it just before): only then does
    // the clock move, or the step would come before the retry's timer exists.
    ASSERT_TRUE(wait_real([&] { return log.has("Rpt try err"); }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    step_s(11); // the refused call is tried again after 10 s
    ASSERT_TRUE(wait_real([&] { return bodies(&cloud, "kora.device.meta.sub.save").size() >= 2; }, 15000));
    step_s(61);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> b = bodies(&cloud, "kora.device.meta.sub.save");
    ASSERT_EQ(2u, b.size()); // accepted the second time, then no more
    EXPECT_EQ(want, b[0]);
    EXPECT_EQ(want, b[1]);
}

} // namespace
