// Services of the cloud link used by the runtime: TLS random generator, event-name checks,
// extension-request registry, the synchronous custom publish and the log-sequence uploader's
// cloud table.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "gw_cntl.h"
#include "kora_tls_rand.h"
#include "log_seq.h"
#include "log_seq_priv.h"
#include "mqc_ng.h"
#include "nw_status_fixture.h"
#include "qx_event_hook.h"
#include "test_fixtures.h"

namespace {

// Seeding is shared state: a draw returns -1 before init and again after deinit, and a later init
// makes draws work once more. The closing deinit leaves the generator unseeded, as the first
// expectation needs it.
TEST(TlsRand, SeedFillFree) {
    unsigned char buf[3000];
    EXPECT_EQ(-1, kora_tls_drbg_random(nullptr, buf, 16)); // not seeded
    ASSERT_EQ(0, kora_tls_rand_init());
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(0, kora_tls_drbg_random(nullptr, buf, sizeof buf)); // more than one request's worth
    // The buffer was zeroed before the draw, so bytes the generator skips stay 0. Random data
    // gives about 3000/256, or 12, zero bytes; a limit of 100 leaves room for chance yet exposes a
    // sizeable unfilled stretch.
    int zeros = 0;
    for (unsigned char c : buf) zeros += c == 0;
    EXPECT_LT(zeros, 100);
    unsigned char a[32], b[32];
    kora_tls_drbg_random(nullptr, a, 32);
    kora_tls_drbg_random(nullptr, b, 32);
    EXPECT_NE(0, memcmp(a, b, 32));
    EXPECT_EQ(0, kora_tls_rand_deinit());
    EXPECT_EQ(-1, kora_tls_drbg_random(nullptr, buf, 16));
    EXPECT_EQ(0, kora_tls_rand_init()); // seeded again
    EXPECT_EQ(0, kora_tls_drbg_random(nullptr, buf, 16));
    kora_tls_rand_deinit();
}

// The limits count characters without the terminator: a name may have 1 to 16, a description up to
// 32. Empty and null are refused for both.
TEST(EventHook, NameChecks) {
    EXPECT_EQ(0, qx_event_init_hook());
    EXPECT_TRUE(qx_event_name_valid("a"));
    EXPECT_TRUE(qx_event_name_valid(std::string(16, 'x').c_str()));
    EXPECT_FALSE(qx_event_name_valid(std::string(17, 'x').c_str()));
    EXPECT_FALSE(qx_event_name_valid(""));
    EXPECT_FALSE(qx_event_name_valid(nullptr));
    EXPECT_TRUE(qx_event_desc_valid(std::string(32, 'x').c_str()));
    EXPECT_FALSE(qx_event_desc_valid(std::string(33, 'x').c_str()));
    EXPECT_FALSE(qx_event_desc_valid(""));
    EXPECT_FALSE(qx_event_desc_valid(nullptr));
}

// The two handlers answer differently on purpose: h1 gives a constant, while h2 reads "v" from the
// request, so a result of 7 shows that h2 ran and got the parsed object.
int h1(cJSON *) { return 1; }
int h2(cJSON *req) { return cJSON_GetObjectItem(req, "v") ? cJSON_GetObjectItem(req, "v")->valueint : -1; }

TEST(ExtProto, RegisterAndLookUp) {
    EXPECT_EQ(-2, mqc_ng_reg_ext_proto(nullptr, h1));
    EXPECT_EQ(-2, mqc_ng_reg_ext_proto("x", nullptr));
    EXPECT_EQ(nullptr, mqc_ng_find_ext_proto("gwDebugLog"));
    ASSERT_EQ(0, mqc_ng_reg_ext_proto("gwDebugLog", h2));
    // A taken name is refused with -4 and keeps its first handler, which the lookup below confirms
    // by still finding h2.
    EXPECT_EQ(-4, mqc_ng_reg_ext_proto("gwDebugLog", h1));
    ASSERT_EQ(0, mqc_ng_reg_ext_proto("other", h1));
    MQC_EXT_PROTO_CB cb = mqc_ng_find_ext_proto("gwDebugLog");
    ASSERT_EQ(h2, cb);
    cJSON *req = cJSON_Parse("{\"reqType\":\"gwDebugLog\",\"v\":7}");
    EXPECT_EQ(7, cb(req));
    cJSON_Delete(req);
    EXPECT_EQ(h1, mqc_ng_find_ext_proto("other"));
    // Names match by exact case.
    EXPECT_EQ(nullptr, mqc_ng_find_ext_proto("gwdebuglog"));
    EXPECT_EQ(nullptr, mqc_ng_find_ext_proto(nullptr));
}

// Last call seen by fake_sender, shared by the two publish tests below. Topic and data are copied,
// so they can be checked after the call returns.
std::string g_topic, g_data;
int g_qos = -1;
uint32_t g_timeout = 0;
int fake_sender(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout) {
    g_topic = topic;
    g_data.assign((const char *)data, len);
    g_qos = qos;
    g_timeout = timeout;
    return 0;
}
int failing_sender(const uint8_t *, uint32_t, const char *, uint8_t, uint32_t) { return -1; }

TEST(CustomPub, OfflineUntilASenderExists) {
    const uint8_t line[] = "boot ok";
    // The sender is global, so it is cleared first to start from a known state.
    mqc_custom_pub_set_sender(nullptr);
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_custom_pub_sync(line, 7, "log/log_seq/dev1", 1, 6));
    mqc_custom_pub_set_sender(fake_sender);
    // The stand-in plays a session over the active link: offline while no link is up.
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_custom_pub_sync(line, 7, "log/log_seq/dev1", 1, 6));
    fx::set_nw_status(1);
    EXPECT_EQ(0, mqc_custom_pub_sync(line, 7, "log/log_seq/dev1", 1, 6));
    EXPECT_EQ("log/log_seq/dev1", g_topic);
    EXPECT_EQ("boot ok", g_data);
    EXPECT_EQ(1, g_qos);
    EXPECT_EQ(6u, g_timeout);
    // Online and with a sender set, the -2 can come only from the null argument.
    EXPECT_EQ(-2, mqc_custom_pub_sync(line, 7, nullptr, 1, 6));
    EXPECT_EQ(-2, mqc_custom_pub_sync(nullptr, 7, "t", 1, 6));
    // The sender's own failure code reaches the caller unchanged.
    mqc_custom_pub_set_sender(failing_sender);
    EXPECT_EQ(-1, mqc_custom_pub_sync(line, 7, "t", 1, 6));
    mqc_custom_pub_set_sender(nullptr);
    fx::set_nw_status(0);
}

TEST(LogSeqCloud, MqttLayerFillsTheUploadersTable) {
    fx::TempRoot root;
    ASSERT_EQ(0, fx::sh("mkdir -p " + root.at("/customer/kora/")));
    snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "%s", "6c0a1b2c3d4e5f6g7h");
    // The upload job is held before init so that only the explicit upload steps below send
    // anything.
    log_seq_hold_job(1);
    ASSERT_EQ(0, log_seq_init("/customer/kora/"));
    // "netcfg" lines are written by the recording thread and sent by the upload job.
    ASSERT_EQ(0, log_seq_record_report("netcfg", 1, LS_TYPE_INT, 0));
    mqc_custom_pub_set_sender(fake_sender);
    fx::set_nw_status(2);
    // An earlier test may have left a topic here, which would spoil the check for no publish.
    g_topic.clear();
    log_seq_upload_step(); // no table yet: offline
    EXPECT_EQ("", g_topic);

    // This init connects the uploader to the publish path. The record survived the offline step,
    // so the next step sends it without a new report.
    ASSERT_EQ(0, mqc_app_init());
    log_seq_upload_step();
    EXPECT_EQ("log/log_seq/6c0a1b2c3d4e5f6g7h", g_topic);
    // The final "[1:0]" carries the 1 and 0 passed to the report call above.
    EXPECT_EQ("netcfg | 3.11.2 | [1:0]", g_data);
    EXPECT_EQ(1, g_qos);
    EXPECT_EQ(6u, g_timeout);

    log_seq_deinit();
    log_seq_hold_job(0);
    mqc_custom_pub_set_sender(nullptr);
    fx::set_nw_status(0);
}

} // namespace
