// The Zigbee weather protocol and the sub-device weather service: requests into cloud codes, answers
// into reply frames at the host, and, against the local cloud on a driven clock, the answer kept for
// 10 minutes (a repeat 5 minutes later needs no cloud call, 11 minutes later it does).
#include "codec_link.h"

#include "../../../cloud_http/test/http_test_util.h"

#include "com_mmod.h"
#include "gateway_identity_fixture.h"
#include "gw_async_task.h"
#include "gw_cntl.h"
#include "gw_reli_http_report.h"
#include "kora_cloud_cfg.h"
#include "kora_gw_subdev_weather_service.h"
#include "kora_tls.h"
#include "kora_z3_uplink.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "uni_network.h"
#include "uni_time.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

using namespace cdc;

namespace {

const char *kDev = "a1b2c3d4e5f6ef01"; // private-DP device
const char *kDev2 = "a1b2c3d4e5f6ef02";

std::atomic<uint64_t> &clock_ms()
{
    static std::atomic<uint64_t> ms{5000000};
    return ms;
}
uint64_t read_clock() { return clock_ms().load(); }

bool wait_real(const std::function<bool()> &f, int ms = 8000)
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
    clock_ms() += (uint64_t)s * 1000;
    pal_sw_timer_trigger(waker);
}

std::vector<uint8_t> bytes(const std::string &h) { return hx(h); }

class Weather : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        uni_time_set_ms_clock(read_clock); // before the timer thread starts
        CodecLink::SetUpTestSuite();
        pal_sw_timer_init();
        pal_workq_init();
        cmmod_init();
        add_dev(kDev, uddd_of(1, 0x01, 1u << 20));
        add_dev(kDev2, uddd_of(1, 0x01, 1u << 20));
        ASSERT_EQ(0, kora_zigbee_weather_start());
    }
    // The reply frames at the host since the last call.
    std::vector<std::string> replies() { return frames(); }
};

TEST_F(Weather, RequestsToCloudCodes)
{
    struct Case {
        const char *name;
        const char *req;
        int ret;
        const char *codes;
        int api;
    } cases[] = {
        {"two items and three forecast days", "11 00 01 02 12 03", 0, R"(["w.temp","w.humidity","w.date.3"])", 0},
        {"API id 1, current date, area and city", "11 01 13 01 63 2E 61 72 65 61 63 2E 63 69 74 79 11", 0,
         R"(["w.currdate","c.area","c.city","w.tlow"])", 1},
        {"forecast days 8 and a zero date flag are left out", "11 00 12 08 13 00 06", 0, R"(["w.windSpeed"])", 0},
        {"six other bytes after 0x63 are skipped", "11 00 63 2E 78 78 78 78 01", 0, R"(["w.temp"])", 0},
        {"an item cut short ends the walk", "11 00 07 12", 0, R"(["w.windDir"])", 0},
        {"a city item cut short", "11 00 63 2E 63 69", 0, "[]", 0},
        {"byte 0x14 fails the request", "11 00 01 14 02", -1, nullptr, 0},
        {"wrong version", "12 00 01", -1, nullptr, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> d = bytes(c.req);
        cJSON *codes = cJSON_CreateArray();
        uint8_t api = 9;
        EXPECT_EQ(c.ret, kora_zigbee_weather_req_extract(d.data(), (uint16_t)d.size(), 0, codes, &api)) << c.name;
        if (c.codes) {
            char *t = cJSON_PrintUnformatted(codes);
            EXPECT_STREQ(c.codes, t) << c.name;
            cJSON_free(t);
            EXPECT_EQ(c.api, api) << c.name;
        }
        cJSON_Delete(codes);
    }
    cJSON *codes = cJSON_CreateArray();
    uint8_t d[] = {0x11, 0x00};
    EXPECT_EQ(-2, kora_zigbee_weather_req_extract(nullptr, 2, 0, codes, nullptr));
    EXPECT_EQ(-2, kora_zigbee_weather_req_extract(d, 2, 0, nullptr, nullptr));
    cJSON_Delete(codes);
}

// Answers into reply frames (cluster 0xEF00, command 0x61, endpoint 1 to 1).
TEST_F(Weather, AnswersToReplyFrames)
{
    std::string days7 = "\"w.temp\":21";
    for (int d = 0; d < 7; d++)
        days7 += ",\"w.temp." + std::to_string(d) + "\":" + std::to_string(20 + d);
    struct Case {
        const char *name;
        const char *req;
        std::string data;
        std::vector<std::string> frames;
    } cases[] = {
        {"current and three days of two items", "11 00 01 02 12 03",
         R"("w.temp":21,"w.temp.0":22,"w.temp.1":-3,"w.temp.2":24,"w.humidity":60,"w.humidity.0":61,"w.humidity.1":62)",
         {"EF00/2/61 ep 1>1 : 11 00 12 03 13 00 01 00 15 00 16 FF FD 00 18 02 00 3C 00 3D 00 3E FF FF"}},
        {"seven days: three blocks a frame", "11 00 12 07 01 02 04 09 0A", days7,
         {"EF00/2/61 ep 1>1 : 11 00 12 07 13 00 01 00 15 00 14 00 15 00 16 00 17 00 18 00 19 00 1A 02 FF FF FF FF "
          "FF FF FF FF FF FF FF FF FF FF FF FF 04 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
          "EF00/2/61 ep 1>1 : 11 00 12 07 13 00 09 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 0A FF FF FF FF FF FF "
          "FF FF FF FF FF FF FF FF FF FF"}},
        {"forecast days 8 become 0", "11 00 12 08 01", R"("w.temp":21)", {"EF00/2/61 ep 1>1 : 11 00 12 00 13 00 01 00 15"}},
        {"wind, condition and one-byte values", "11 01 13 01 03 05 06 07",
         R"("w.conditionNum":"130","w.uvi":300,"w.windSpeed":"3.56","w.windDir":"NNE")",
         {"EF00/2/61 ep 1>1 : 11 01 12 00 13 01 03 82 05 2C 06 00 23 07 01"}},
        {"values out of reach count as missing", "11 00 01 06 07",
         R"("w.temp":1e300,"w.windSpeed":"1e19","w.windDir":"nne")",
         {"EF00/2/61 ep 1>1 : 11 00 12 00 13 00 01 FF FF 06 FF FF 07 FF"}},
        {"wind speed not a number", "11 00 06", R"("w.windSpeed":"nan")", {"EF00/2/61 ep 1>1 : 11 00 12 00 13 00 06 FF FF"}},
        {"weather asked: the city is not answered", "11 00 63 2E 63 69 74 79 01", R"("w.temp":5,"c.city":"Oslo")",
         {"EF00/2/61 ep 1>1 : 11 00 12 00 13 00 01 00 05"}},
        {"city only", "11 00 63 2E 63 69 74 79", R"("c.city":"Oslo")",
         {"EF00/2/61 ep 1>1 : 11 00 63 2E 63 69 74 79 4F 73 6C 6F"}},
        {"area and city; a 25-byte city is left out", "11 00 63 2E 61 72 65 61 63 2E 63 69 74 79",
         R"("c.area":"Ab","c.city":"abcdefghijklmnopqrstuvwxy")",
         {"EF00/2/61 ep 1>1 : 11 00 63 2E 61 72 65 61 41 62"}},
        {"city missing: the header alone", "11 00 63 2E 63 69 74 79", R"("c.area":"Ab")", {"EF00/2/61 ep 1>1 : 11 00"}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> d = bytes(c.req);
        cJSON *ans = cJSON_Parse(("{\"data\":{" + c.data + "}}").c_str());
        ASSERT_NE(nullptr, ans) << c.name;
        EXPECT_EQ(0, kora_zigbee_weather_result_notify(kDev, 0, d.data(), (uint16_t)d.size(), ans)) << c.name;
        EXPECT_EQ(c.frames, replies()) << c.name;
        cJSON_Delete(ans);
    }
    std::vector<uint8_t> d = bytes("11 00 01");
    cJSON *nodata = cJSON_Parse("{\"x\":1}");
    EXPECT_EQ(-2, kora_zigbee_weather_result_notify(kDev, 0, d.data(), 3, nodata));
    EXPECT_EQ(-2, kora_zigbee_weather_result_notify(kDev, 0, d.data(), 3, nullptr));
    EXPECT_EQ(-2, kora_zigbee_weather_result_notify(nullptr, 0, d.data(), 3, nodata));
    cJSON_Delete(nodata);
    cJSON *ans = cJSON_Parse("{\"data\":{}}");
    std::vector<uint8_t> bad = bytes("11 00 01 14");
    EXPECT_EQ(-1, kora_zigbee_weather_result_notify(kDev, 0, bad.data(), (uint16_t)bad.size(), ans));
    cJSON_Delete(ans);
    EXPECT_TRUE(replies().empty());
}

// Random requests through the extract and the answer: no read outside the request, no frame over
// 66 bytes (run under the sanitizers).
TEST_F(Weather, RandomRequestsStayInsideTheirBytes)
{
    cJSON *ans = cJSON_Parse(R"({"data":{"w.temp":1,"w.temp.0":2,"w.windSpeed":"9.9","w.windDir":"SW","c.city":"x"}})");
    std::mt19937 gen(9213);
    const uint8_t pick[] = {0x01, 0x06, 0x07, 0x11, 0x12, 0x13, 0x63, 0x2E};
    for (int it = 0; it < 3000; it++) {
        size_t n = 2 + gen() % 20;
        std::vector<uint8_t> d(n);
        d[0] = 0x11;
        d[1] = (uint8_t)(gen() % 3);
        for (size_t i = 2; i < n; i++)
            d[i] = gen() % 4 ? pick[gen() % 8] : (uint8_t)gen();
        cJSON *codes = cJSON_CreateArray();
        uint8_t api = 0;
        int a = kora_zigbee_weather_req_extract(d.data(), (uint16_t)n, 0, codes, &api);
        int b = kora_zigbee_weather_result_notify(kDev, 0, d.data(), (uint16_t)n, ans);
        EXPECT_EQ(a, b);
        cJSON_Delete(codes);
    }
    for (const host_msg &m : host->all(5)) {
        z3_zcl_msg r;
        memcpy(&r, m.payload, Z3_ZCL_MSG_WIRE_LEN);
        EXPECT_LE(r.data_len, 66);
    }
    cJSON_Delete(ans);
}

// The number of calls of the weather API the local cloud saw, and the body of the last one (without "t").
int weather_calls(htt::LocalCloud &cloud, std::string *last_body, const char *name = "kora.device.public.weathers.get")
{
    cJSON *s = cloud.state(200);
    int n = 0;
    cJSON *r = nullptr;
    cJSON_ArrayForEach(r, cJSON_GetObjectItem(s, "records"))
    {
        cJSON *api = cJSON_GetObjectItem(r, "api");
        if (!cJSON_IsString(api) || strcmp(api->valuestring, name))
            continue;
        n++;
        cJSON *b = cJSON_GetObjectItem(r, "body");
        cJSON *body = cJSON_IsString(b) ? cJSON_Parse(b->valuestring) : nullptr;
        cJSON_DeleteItemFromObject(body, "t");
        char *t = body ? cJSON_PrintUnformatted(body) : nullptr;
        if (last_body)
            *last_body = t ? t : "";
        cJSON_free(t);
        cJSON_Delete(body);
    }
    cJSON_Delete(s);
    return n;
}

// A device's request through the gateway core's receive path.
void request_from(const char *dev, const std::string &hex)
{
    std::vector<uint8_t> p = bytes(hex);
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    m.profile_id = 0x0104;
    m.cluster_id = 0xEF00;
    m.cmd_type = 2;
    m.cmd_id = 0x60;
    m.src_endpoint = 1;
    m.dst_endpoint = 1;
    m.data_len = (uint16_t)p.size();
    for (int i = 0; i < 8; i++)
        m.eui64[7 - i] = (uint8_t)std::stoul(std::string(dev + 2 * i, 2), nullptr, 16);
    kora_z3_DataReport(&m, p.data(), (uint32_t)p.size());
}

TEST_F(Weather, CachedAnswerAgainstTheLocalCloud)
{
    htt::LocalCloud cloud;
    ASSERT_TRUE(cloud.start());
    std::string dev_id, sec_key;
    ASSERT_TRUE(cloud.register_gw("uuidweather0001", "AuthKeyWeatherTest0123456789abcd", "pskweather", &dev_id,
                                  &sec_key));
    mkdir(root->at("/appconfigs").c_str(), 0755);
    std::string cfg = "{\"tls_root_ca\":\"" + cloud.str("ca") + "\",\"dns_static\":{\"" + cloud.host("api") +
                      "\":\"127.0.0.1\",\"" + cloud.host("dns") + "\":\"127.0.0.1\"}}";
    ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE), cfg));
    kora_cloud_cfg_reset();
    init_dns_cache();
    ASSERT_EQ(0, kora_tls_init(nullptr));
    fx::GatewayIdentity ident;
    ident.api_url = cloud.str("base_url");
    ident.sec_key = sec_key;
    ident.dev_id = dev_id;
    ident.tls_mode = 0;
    fx::set_gateway_identity(ident);
    ASSERT_TRUE(cloud.set(R"({"api":{"kora.device.public.weathers.get":{"data":{"w.temp":21,"w.temp.0":22,)"
                          R"("w.temp.1":23,"w.temp.2":24,"w.humidity":60,"w.humidity.0":61,"w.humidity.1":62,)"
                          R"("w.humidity.2":63}},"vesta.weather.get":{"data":{"w.temp":-5}}}})"));
    uni_time_init();
    uni_time_set(1700000000, UNI_TIME_SRC_TM);
    ASSERT_EQ(0, gw_async_task_init());
    ASSERT_EQ(0, gw_reli_http_report_init());
    fx::set_nw_status(GW_NW_STAT_CLOUD); // the queue sends only while the cloud link is up
    const std::string req = "11 00 01 02 12 03";
    const std::string reply = "EF00/2/61 ep 1>1 : 11 00 12 03 13 00 01 00 15 00 16 00 17 00 18 02 00 3C 00 3D 00 3E 00 3F";
    // The queue paces its sends on the clock: one driven second at a time (at most 10), each given
    // real time for the HTTPS round trip, so that the driven clock moves only as far as needed.
    auto stepped = [&](const std::function<bool()> &done) {
        for (int i = 0; i < 10; i++) {
            step_s(1);
            if (wait_real(done, 1500))
                return true;
        }
        return false;
    };
    auto next_reply = [&]() {
        std::vector<std::string> got;
        stepped([&] {
            std::vector<std::string> f = replies();
            got.insert(got.end(), f.begin(), f.end());
            return !got.empty();
        });
        return got;
    };
    auto idle = [&]() { return stepped([] { return gw_reli_http_report_count() == 0; }); };

    request_from(kDev, req);
    EXPECT_EQ(std::vector<std::string>{reply}, next_reply());
    std::string body;
    EXPECT_EQ(1, weather_calls(cloud, &body));
    EXPECT_EQ(R"({"codes":["w.temp","w.humidity","w.date.3"]})", body);
    ASSERT_TRUE(idle());
    EXPECT_EQ(1, kora_gw_subdev_weather_cache_count());

    // Five minutes later: the cached answer, no cloud call, though a time sync moved the wall clock
    // by weeks meanwhile (the cloud's answers set it to the real date): the age is the uptime's.
    uni_time_set(uni_time_get_posix() + 40 * 86400, UNI_TIME_SRC_TM);
    step_s(300);
    request_from(kDev, req);
    // The re-delivery holds the node until the queue lets go of it.
    std::vector<uint8_t> r = bytes(req);
    EXPECT_EQ(KORA_WEATHER_ERR_BUSY, kora_dev_weather_request_with_cache(kDev, 1, r.data(), (uint16_t)r.size(), 0));
    EXPECT_EQ(std::vector<std::string>{reply}, next_reply());
    ASSERT_TRUE(idle());
    EXPECT_EQ(1, weather_calls(cloud, nullptr));

    // Eleven minutes after the first: the expiry check removed it, the cloud is asked again.
    step_s(360);
    ASSERT_TRUE(stepped([] { return kora_gw_subdev_weather_cache_count() == 0; }));
    request_from(kDev, req);
    EXPECT_EQ(std::vector<std::string>{reply}, next_reply());
    EXPECT_EQ(2, weather_calls(cloud, nullptr));
    ASSERT_TRUE(idle());

    // A request that differs in one byte replaces the node and asks the cloud.
    request_from(kDev, "11 00 01 02 12 02");
    EXPECT_EQ(1u, next_reply().size());
    EXPECT_EQ(3, weather_calls(cloud, nullptr));
    ASSERT_TRUE(idle());
    EXPECT_EQ(1, kora_gw_subdev_weather_cache_count());

    // API id 1 asks the other weather API; an unknown id posts with the default one.
    request_from(kDev2, "11 01 01");
    EXPECT_EQ(std::vector<std::string>{"EF00/2/61 ep 1>1 : 11 01 12 00 13 00 01 FF FB"}, next_reply());
    EXPECT_EQ(1, weather_calls(cloud, nullptr, "vesta.weather.get"));
    ASSERT_TRUE(idle());
    request_from(kDev2, "11 02 01");
    EXPECT_EQ(std::vector<std::string>{"EF00/2/61 ep 1>1 : 11 02 12 00 13 00 01 00 15"}, next_reply());
    EXPECT_EQ(4, weather_calls(cloud, nullptr));
    ASSERT_TRUE(idle());
}

// The service's refusals, without the cloud: bad arguments, an index without callbacks, a busy
// node and a full cache.
TEST_F(Weather, ServiceRefusals)
{
    const uint8_t d[] = {0x11, 0x00, 0x01};
    EXPECT_EQ(-2, kora_dev_weather_request_with_cache(nullptr, 1, d, 3, 0));
    EXPECT_EQ(-2, kora_dev_weather_request_with_cache(kDev2, 1, nullptr, 3, 0));
    EXPECT_EQ(-2, kora_dev_weather_request_with_cache(kDev2, 1, d, 0, 0));
    EXPECT_EQ(-2, kora_dev_weather_request_with_cache(kDev2, 3, d, 3, 0));
    EXPECT_EQ(-1, kora_dev_weather_request_with_cache(kDev2, 0, d, 3, 0));
    EXPECT_EQ(7, kora_gw_subdev_weather_cbs_register(7, nullptr, nullptr)); // ignored
    // With the cloud link down the queue holds every request: the node stays busy.
    gw_async_task_init();
    gw_reli_http_report_init();
    fx::set_nw_status(0);
    ASSERT_EQ(0, kora_dev_weather_request_with_cache(kDev2, 1, d, 3, 0));
    EXPECT_EQ(KORA_WEATHER_ERR_BUSY, kora_dev_weather_request_with_cache(kDev2, 1, d, 3, 0));
    const uint8_t other[] = {0x11, 0x00, 0x02};
    EXPECT_EQ(KORA_WEATHER_ERR_BUSY, kora_dev_weather_request_with_cache(kDev2, 1, other, 3, 0));
    char id[17];
    int made = 0;
    for (int i = 0; kora_gw_subdev_weather_cache_count() < 80 && i < 80; i++) {
        snprintf(id, sizeof id, "00124b00ffff%04x", i);
        made += kora_dev_weather_request_with_cache(id, 1, d, 3, 0) == 0;
    }
    EXPECT_GT(made, 70);
    EXPECT_EQ(80, kora_gw_subdev_weather_cache_count());
    EXPECT_EQ(KORA_WEATHER_ERR_FULL, kora_dev_weather_request_with_cache("00124b00fffffff0", 1, d, 3, 0));
}

} // namespace
