// Storage configurations: the answers of each type read into the record (required and optional
// keys, value lengths, the cloud's error codes), the cache that hands out a record of any age
// unless forced, a failed first fetch that is not cached, and the 120 s timer on the driven clock
// that refetches types 1 to 4 after their period and never type 0.
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cloud_storage.h"
#include "gw_svc_test_util.h"
#include "kora_ws_db_kv.h"
#include "http_test_util.h"
#include "uni_time.h"

namespace {

std::mutex g_m;
std::map<std::string, std::string> g_answers; // body (or api when none) -> result JSON, "" fails

int answer(const gst::Call &c, cJSON **result) {
    std::string k = c.has_body ? c.body : c.api;
    std::string a;
    {
        std::lock_guard<std::mutex> lk(g_m);
        auto it = g_answers.find(k);
        if (it == g_answers.end() || it->second.empty()) return -1;
        a = it->second;
    }
    if (result) *result = cJSON_Parse(a.c_str());
    return 0;
}

void set_answer(const std::string &key, const std::string &json) {
    std::lock_guard<std::mutex> lk(g_m);
    g_answers[key] = json;
}

std::string creds(const std::string &extra = "", const std::string &bucket = "bkt") {
    return "\"token\":\"tk\",\"ak\":\"AK\",\"sk\":\"SK\",\"expiration\":\"2030\",\"bucket\":\"" + bucket +
           "\",\"endpoint\":\"store.test\",\"region\":\"r1\",\"provider\":\"s3\"" + extra;
}

const char *MEDIA = "{\"type\":\"MediaStor\"}";
const char *MOTION = "{\"type\":\"Motion\"}";
const char *COMMON = "{\"type\":\"Common\"}";
const char *FACE = "{\"type\":\"FaceDetect\"}";
const char *UNIFY = "kora.device.unify.token.get";

void all_good() {
    set_answer(MEDIA, "{" + creds(",\"mode\":\"m0\",\"videoLongestTime\":60,\"pathConfig\":{\"mediaStor\":\"/m\","
                                  "\"log\":\"/l\",\"detect\":\"/d\"},\"msgType\":3") + "}");
    set_answer(MOTION, "{" + creds(",\"pathConfig\":{\"detect\":\"/d\"}") + "}");
    set_answer(COMMON, "{" + creds(",\"pathConfig\":{\"common\":\"/c\"}") + "}");
    set_answer(FACE, "{\"token\":\"tk\",\"mode\":\"ai\",\"pathConfig\":{\"face\":\"/f\"}}");
    set_answer(UNIFY, "{" + creds(",\"pathConfig\":{\"unify\":\"/u\"},\"lifeCycle\":7") + "}");
}

class StorageCfg : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        htt::LogCapture::install();
        htt::Clock::install();
        uni_time_set(1800000000, UNI_TIME_SRC_SYNC);
    }
    void SetUp() override {
        cloud_operation_reset();
        {
            std::lock_guard<std::mutex> lk(g_m);
            g_answers.clear();
        }
        all_good();
        gst::Recorder::install(answer);
    }
    void TearDown() override {
        cloud_operation_reset();
        gst::Recorder::uninstall();
    }
};

TEST_F(StorageCfg, EachTypeIsReadFromItsCall) {
    cloud_storage_cfg c = {};
    ASSERT_EQ(0, cloud_config_init(&c, CLOUD_CFG_MEDIA, 0));
    EXPECT_STREQ("s3", c.provider);
    EXPECT_STREQ("AK", c.ak);
    EXPECT_STREQ("tk", c.token);
    EXPECT_STREQ("m0", c.mode);
    EXPECT_STREQ("/m", c.media_path);
    EXPECT_STREQ("/l", c.log_path);
    EXPECT_EQ(60, c.video_longest_time);
    EXPECT_EQ(3, c.msg_type);
    c = {};
    ASSERT_EQ(0, cloud_config_init(&c, CLOUD_CFG_MOTION, 0));
    EXPECT_EQ(1, c.msg_type); // absent: 1
    EXPECT_STREQ("", c.mode);  // motion answers may lack it
    c = {};
    ASSERT_EQ(0, cloud_config_init(&c, CLOUD_CFG_AI, 0));
    EXPECT_STREQ("ai", c.ai_mode);
    EXPECT_STREQ("/f", c.face_path);
    c = {};
    ASSERT_EQ(0, cloud_config_init(&c, CLOUD_CFG_UNIFY, 0));
    EXPECT_EQ(7, c.life_cycle);
    EXPECT_STREQ("/u", c.unify_path);
    auto calls = gst::Recorder::take();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ("kora.device.storage.config.get", calls[0].api);
    EXPECT_EQ("3.0", calls[0].ver);
    EXPECT_EQ("3.0", calls[1].ver);
    EXPECT_EQ(MOTION, calls[1].body);
    EXPECT_EQ("2.0", calls[2].ver);
    EXPECT_EQ(FACE, calls[2].body);
    EXPECT_EQ(UNIFY, calls[3].api);
    EXPECT_EQ("1.0", calls[3].ver);
    EXPECT_FALSE(calls[3].has_body);
    EXPECT_EQ(-2, cloud_config_init(&c, 5, 0));
    EXPECT_EQ(-2, cloud_config_init(nullptr, 0, 0));
    // No secret reaches the log.
    EXPECT_FALSE(htt::LogCapture::contains("SK"));
}

TEST_F(StorageCfg, AnswersAreChecked) {
    struct {
        const char *key;
        std::string answer;
        int type;
        int want;
    } t[] = {
        {MEDIA, "{" + creds() + "}", CLOUD_CFG_MEDIA, -9},                          // media without mode
        {MOTION, "{" + creds() + "}", CLOUD_CFG_MOTION, 0},                         // motion without mode
        {MOTION, "{" + creds("", std::string(128, 'b')) + "}", CLOUD_CFG_MOTION, -9}, // 128 characters
        {MOTION, "{" + creds("", std::string(127, 'b')) + "}", CLOUD_CFG_MOTION, 0},
        {MOTION, "{\"errorCode\":\"ORDER_EXPIRED\"}", CLOUD_CFG_MOTION, -2002},
        {MOTION, "{\"ak\":\"AK\"}", CLOUD_CFG_MOTION, -9}, // no token
        {MOTION, "{\"token\":\"" + std::string(2048, 't') + "\"," + creds().substr(13) + "}", CLOUD_CFG_MOTION, -9},
        {COMMON, "{" + creds(",\"pathConfig\":{}") + "}", CLOUD_CFG_COMMON, -9},
        {COMMON, "{" + creds() + "}", CLOUD_CFG_COMMON, 0}, // no pathConfig at all
        {FACE, "{\"token\":\"tk\",\"pathConfig\":{\"x\":\"/f\"}}", CLOUD_CFG_AI, -9},
        {UNIFY, "{" + creds(",\"pathConfig\":{\"u\":\"/u\"}") + "}", CLOUD_CFG_UNIFY, -9},
        {UNIFY, "{" + creds() + "}", CLOUD_CFG_UNIFY, 0},
    };
    for (auto &e : t) {
        set_answer(e.key, e.answer);
        cloud_storage_cfg c = {};
        EXPECT_EQ(e.want, cloud_config_init(&c, e.type, 1)) << e.answer.substr(0, 160);
        cloud_operation_reset();
        all_good();
    }
    EXPECT_TRUE(htt::LogCapture::contains("fail to get value for key unifys"));
    EXPECT_TRUE(htt::LogCapture::contains("fail to get value for key path"));
    EXPECT_TRUE(htt::LogCapture::contains("errorCode:ORDER_EXPIRED"));
}

TEST_F(StorageCfg, OtherFetches) {
    cloud_storage_cfg c = {};
    set_answer("{\"type\":\"Common\",\"size\":\"4096\"}",
               "{\"token\":\"tk\",\"lifeCycle\":30," + creds(",\"secretKey\":\"0123456789abcdef\"").substr(13) + "}");
    ASSERT_EQ(0, cloud_common_size_cfg_fetch(4096, &c));
    EXPECT_STREQ("0123456789abcdef", c.secret_key);
    EXPECT_EQ(30, c.life_cycle);
    set_answer("{\"nodeIds\":[\"n\\\"1\"],\"type\":\"MediaStor\"}", "[]");
    c = {};
    EXPECT_EQ(-9, cloud_node_storage_cfg_fetch("n\"1", &c, 1));
    EXPECT_TRUE(htt::LogCapture::contains("fail to parse"));
    set_answer(MOTION, "[{" + creds() + "}]");
    ASSERT_EQ(0, cloud_node_storage_cfg_fetch("n1", &c, 0));
    EXPECT_STREQ("bkt", c.bucket);
    set_answer("{\"nodeId\":\"n1\"}", "{" + creds() + "}");
    c = {};
    ASSERT_EQ(0, cloud_node_unify_cfg_fetch("n1", &c));
    EXPECT_EQ(0, c.life_cycle);
    auto calls = gst::Recorder::take();
    EXPECT_EQ("4.0", calls[0].ver);
    EXPECT_EQ("kora.device.qx.sub.stor.config.get", calls[1].api);
    EXPECT_EQ("2.0", calls[1].ver);
    EXPECT_EQ("kora.device.qx.sub.unify.config.get", calls[3].api);
}

TEST_F(StorageCfg, CacheServesAnyAgeUnlessForcedAndFailedFirstFetchIsNotCached) {
    set_answer(COMMON, "");
    cloud_storage_cfg c = {};
    EXPECT_EQ(-1, cloud_config_init(&c, CLOUD_CFG_COMMON, 0));
    all_good();
    ASSERT_EQ(0, cloud_config_init(&c, CLOUD_CFG_COMMON, 0)); // fetched again, not a cached empty record
    EXPECT_STREQ("/c", c.common_path);
    EXPECT_EQ(2u, gst::Recorder::count());
    htt::Clock::advance(3600 * 1000);
    ASSERT_EQ(0, cloud_config_init(&c, CLOUD_CFG_COMMON, 0));
    EXPECT_EQ(2u, gst::Recorder::count());
    set_answer(COMMON, "{" + creds(",\"pathConfig\":{\"common\":\"/c2\"}") + "}");
    ASSERT_EQ(0, cloud_config_init(&c, CLOUD_CFG_COMMON, 1));
    EXPECT_STREQ("/c2", c.common_path);
    EXPECT_EQ(3u, gst::Recorder::count());
    // A failed forced fetch keeps the cached record.
    set_answer(COMMON, "");
    c = {};
    EXPECT_EQ(-1, cloud_config_init(&c, CLOUD_CFG_COMMON, 1));
    EXPECT_STREQ("/c2", c.common_path);
}

TEST_F(StorageCfg, TimerRefetchesTypesOneToFourAfterTheirPeriod) {
    cloud_storage_cfg c = {};
    for (int t = 0; t < CLOUD_CFG_TYPE_NUM; t++) ASSERT_EQ(0, cloud_config_init(&c, t, 0));
    gst::Recorder::clear();
    ASSERT_EQ(0, cloud_operation_init());
    EXPECT_EQ(0, cloud_operation_init());
    // Four runs of the timer (480 s) are below the 600 s period of types 1 to 4.
    gst::step(480000 + 1000, 10000);
    EXPECT_EQ(0u, gst::Recorder::count());
    // The fifth run (600 s) refetches each of them once, in type order.
    gst::step(120000, 10000);
    ASSERT_TRUE(gst::wait_until([] { return gst::Recorder::count() >= 4; }));
    auto calls = gst::Recorder::take();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(MOTION, calls[0].body);
    EXPECT_EQ(COMMON, calls[1].body);
    EXPECT_EQ(FACE, calls[2].body);
    EXPECT_EQ(UNIFY, calls[3].api);
    // Type 0 (1800 s) is never refetched by the timer.
    // Each 600 s batch is awaited before the clock moves on: a loaded machine may otherwise run
    // the timer once for several periods.
    gst::Recorder::clear();
    for (size_t batch = 1; batch <= 3; batch++) {
        gst::step(600000, 10000);
        ASSERT_TRUE(gst::wait_until([batch] { return gst::Recorder::count() >= 4 * batch; }));
    }
    for (auto &call : gst::Recorder::take()) EXPECT_NE(MEDIA, call.body);
}

} // namespace

namespace {

int g_cert_calls = 0;
std::string g_cert = "AQIDBA=="; // 01 02 03 04
int cert_answer(const gst::Call &c, cJSON **result) {
    if (c.api != "kora.device.domain.certificate.get") return answer(c, result);
    g_cert_calls++;
    if (g_cert.empty()) return -7;
    *result = cJSON_CreateString(g_cert.c_str());
    return 0;
}

TEST_F(StorageCfg, CaListOfNineHosts) {
    gst::Recorder::install(cert_answer);
    g_cert_calls = 0;
    for (int i = 0; i < 9; i++) {
        g_cert = i % 2 ? "AQIDBA==" : "BQYHCA==";
        ASSERT_EQ(0, cloud_operation_require_ca(("h" + std::to_string(i)).c_str(), i)) << i; // distinct types
    }
    EXPECT_EQ(0, cloud_operation_require_ca("h3", 3)); // stored already: no fetch
    EXPECT_EQ(9, g_cert_calls);
    EXPECT_EQ(-1, cloud_operation_require_ca("h9", 0));
    EXPECT_TRUE(htt::LogCapture::contains("can not store more CA"));
    uint8_t buf[8];
    uint32_t len = 0;
    ASSERT_EQ(0, cloud_ca_find("h1", buf, sizeof buf, &len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(0, memcmp(buf, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(-6, cloud_ca_find("nohost", buf, sizeof buf, &len));
    EXPECT_EQ(-2, cloud_operation_require_ca(nullptr, 0));
}

TEST_F(StorageCfg, CaFailuresFreeTheEntryAndDuplicatesGo) {
    gst::Recorder::install(cert_answer);
    g_cert = "";
    g_cert_calls = 0;
    EXPECT_EQ(-9, cloud_operation_require_ca("a", 2));
    EXPECT_EQ(3, g_cert_calls); // three attempts
    EXPECT_EQ(-6, cloud_ca_find("a", nullptr, 0, nullptr));
    g_cert = "AQIDBA==";
    ASSERT_EQ(0, cloud_operation_require_ca("a", 2));
    ASSERT_EQ(0, cloud_operation_require_ca("b", 2)); // the same bytes and type: "a" is dropped
    EXPECT_EQ(-6, cloud_ca_find("a", nullptr, 0, nullptr));
    EXPECT_EQ(0, cloud_ca_find("b", nullptr, 0, nullptr));
    EXPECT_TRUE(htt::LogCapture::contains("we find the same ca in list"));
}

TEST_F(StorageCfg, UnifyStaleFlags) {
    EXPECT_EQ(0, cloud_unify_cfg_flag_get(0));
    cloud_unify_cfg_mark_stale();
    EXPECT_EQ(1, cloud_unify_cfg_flag_get(0));
    EXPECT_EQ(1, cloud_unify_cfg_flag_get(1));
    cloud_unify_cfg_flag_clear(0);
    EXPECT_EQ(0, cloud_unify_cfg_flag_get(0));
    EXPECT_EQ(1, cloud_unify_cfg_flag_get(1));
    EXPECT_EQ(0, cloud_unify_cfg_flag_get(2));
    EXPECT_TRUE(htt::LogCapture::contains("err module type"));
    cloud_unify_cfg_flag_clear(1);
}

TEST_F(StorageCfg, CaLoadAddsTheStoredCertificate) {
    gst::Recorder::install(cert_answer);
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    EXPECT_EQ(-2, cloud_ca_load(nullptr, "h"));
    EXPECT_EQ(-6, cloud_ca_load(&chain, "none"));
    g_cert = "AQIDBA==";
    ASSERT_EQ(0, cloud_operation_require_ca("junk", 2));
    int r = cloud_ca_load(&chain, "junk"); // four bytes are no certificate
    EXPECT_NE(0, r);
    EXPECT_NE(-6, r);
    mbedtls_x509_crt_free(&chain);
}

TEST_F(StorageCfg, PresetConfigurationIsParsed) {
    cloud_storage_cfg c = {};
    cJSON *j = cJSON_Parse("{\"token\":\"t1\",\"bucket\":\"b\",\"pathConfig\":{\"preset\":\"/p\"}}");
    EXPECT_EQ(0, cloud_preset_cfg_parse(&c, j));
    EXPECT_STREQ("/p", c.preset_path);
    EXPECT_STREQ("b", c.bucket);
    cJSON_Delete(j);
    j = cJSON_Parse("{\"token\":\"t1\",\"pathConfig\":{}}");
    EXPECT_EQ(-9, cloud_preset_cfg_parse(&c, j));
    EXPECT_TRUE(htt::LogCapture::contains("fail to get value for key path"));
    cJSON_Delete(j);
    j = cJSON_Parse("{\"bucket\":\"b\"}");
    EXPECT_EQ(-9, cloud_preset_cfg_parse(&c, j));
    cJSON_Delete(j);
}

// The restriction record in a real key-value store.
class Restriction : public StorageCfg {
protected:
    static void SetUpTestSuite() {
        StorageCfg::SetUpTestSuite();
        root = new fx::TempRoot(false);
        mkdir(root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    }
    static void TearDownTestSuite() {
        ws_db_uninit();
        delete root;
    }
    static fx::TempRoot *root;
};
fx::TempRoot *Restriction::root = nullptr;

const char *RESTRICT = "kora.device.restriction.config.get";

TEST_F(Restriction, FetchedOnceThenReadFromTheStore) {
    set_answer(RESTRICT, "{\"storage\":{\"mtu\":1400},\"msg\":{\"videoDuration\":10,\"videoInterval\":20,"
                         "\"audioDuration\":30,\"audioInterval\":40}}");
    cloud_restriction_cfg r = {};
    EXPECT_EQ(-6, cloud_restriction_cfg_load(&r));
    ASSERT_EQ(0, cloud_spec_get(&r));
    EXPECT_EQ(1400, r.mtu);
    EXPECT_EQ(10, r.video_duration);
    EXPECT_EQ(40, r.audio_interval);
    EXPECT_EQ(1u, gst::Recorder::count(RESTRICT));
    uint8_t *d = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, wd_common_read("restriction_cfg", &d, &n));
    cJSON *j = cJSON_ParseWithLength((const char *)d, n);
    ASSERT_TRUE(j != nullptr);
    EXPECT_EQ(1400, cJSON_GetObjectItem(j, "stg_mtu")->valueint);
    EXPECT_EQ(20, cJSON_GetObjectItem(j, "msg_v_interval")->valueint);
    EXPECT_EQ(30, cJSON_GetObjectItem(j, "msg_a_duration")->valueint);
    cJSON_Delete(j);
    pal_free(d);
    cloud_restriction_cfg r2 = {};
    ASSERT_EQ(0, cloud_spec_get(&r2));
    EXPECT_EQ(1u, gst::Recorder::count(RESTRICT)); // from the store
    EXPECT_EQ(0, memcmp(&r, &r2, sizeof r));
    // A stored mtu of 0 reads back as -1.
    const char *zero = "{\"stg_mtu\":0,\"msg_v_duration\":1,\"msg_v_interval\":1,\"msg_a_duration\":1,"
                       "\"msg_a_interval\":1}";
    ASSERT_EQ(0, wd_common_write("restriction_cfg", (const uint8_t *)zero, (uint32_t)strlen(zero)));
    EXPECT_EQ(-1, cloud_restriction_cfg_load(&r2));
    EXPECT_EQ(-2, cloud_spec_get(nullptr));
}

TEST_F(Restriction, IncompleteAnswersAreRefused) {
    struct {
        const char *answer;
        const char *log;
    } cases[] = {
        {"{\"msg\":{}}", "fail to get storage restriction config"},
        {"{\"storage\":{},\"msg\":{}}", "fail to get value for key mtu"},
        {"{\"storage\":{\"mtu\":0},\"msg\":{}}", "invalid key value 0 for key mtu"},
        {"{\"storage\":{\"mtu\":5}}", "fail to get msg restriction config"},
        {"{\"storage\":{\"mtu\":5},\"msg\":{\"videoDuration\":1,\"videoInterval\":1,\"audioDuration\":1}}",
         "fail to get value for key audioInterval"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.answer);
        set_answer(RESTRICT, c.answer);
        htt::LogCapture::clear();
        cloud_restriction_cfg r = {};
        EXPECT_EQ(-9, cloud_restriction_cfg_fetch(&r));
        EXPECT_TRUE(htt::LogCapture::contains(c.log));
    }
    set_answer(RESTRICT, "");
    cloud_restriction_cfg r = {};
    EXPECT_EQ(-1, cloud_restriction_cfg_fetch(&r));
}

} // namespace
