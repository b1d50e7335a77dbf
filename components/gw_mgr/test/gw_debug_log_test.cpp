// Gateway debug log: handler registry behind the "gwDebugLog" extension request, dispatch errors,
// uploads and their body; the "sub_dev" log sequence.
#include "gw_debug_log.h"
#include "gw_debug_log_priv.h"
#include "gw_sub_dev_log.h"

#include "gw_cntl.h"
#include "gw_mgr.h"
#include "kora_gw_ble_ops.h"
#include "kora_z3_ver.h"
#include "log_seq.h"
#include "log_seq_priv.h"
#include "mqc_ng.h"
#include "nw_status_fixture.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "sched_test_util.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// A deep copy of the last data object given to seen_handler, owned by this file. It outlives the
// request tree, so a test can read it after that tree is freed; the registry test frees it at its
// end and sets it back to null.
cJSON *g_seen = nullptr;
int seen_handler(cJSON *data)
{
    // cJSON_Delete accepts null, so the first call needs no check; later calls release the
    // previous copy here.
    cJSON_Delete(g_seen);
    g_seen = cJSON_Duplicate(data, 1);
    // 7 differs from 0 and from the negative error codes, so a 7 coming back from the dispatch
    // proves that the handler ran and that its own answer was passed on.
    return 7;
}

int other_handler(cJSON *)
{
    return 0;
}

// Parses the text, dispatches it and frees the tree afterwards: the dispatch leaves ownership of
// the request with its caller.
int dispatch_text(const char *json)
{
    cJSON *root = cJSON_Parse(json);
    int ret = gw_debug_log_dispatch(root);
    cJSON_Delete(root);
    return ret;
}

TEST(GwDebugLogDeathTest, NothingWorksBeforeTheModuleStarts)
{
    // The "threadsafe" style runs the test binary anew for the child, so the module is not yet
    // started there whatever this process has done before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child first sets the cloud status, because an offline upload also answers -1 and would
    // hide the reason under test. The parent sees just the exit code: 0 when all four answers
    // hold, else 1.
    EXPECT_EXIT(
        {
            fx::set_nw_status(GW_NW_STAT_CLOUD);
            bool ok = gw_debug_log_upload("x") == -1 && gw_debug_log_unreg_handler("z3NetInfo") == -1 &&
                      dispatch_text("{\"data\":{\"logType\":\"z3NetInfo\"}}") == -6 &&
                      mqc_ng_find_ext_proto(GW_DEBUG_LOG_PROTO) == nullptr;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(GwDebugLog, RegistryAnswersRegisteredNamesThroughTheCloudLink)
{
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(gw_debug_log_reg_handler("z3NetInfo", seen_handler), 0); // starts the module
    // A second start is harmless: it answers 0 and leaves the log line checked next.
    EXPECT_EQ(gw_debug_log_init(), 0);
    EXPECT_TRUE(sched_test::LogCapture::get().contains("gw debug log module had inited."));

    MQC_EXT_PROTO_CB cb = mqc_ng_find_ext_proto(GW_DEBUG_LOG_PROTO);
    ASSERT_EQ(cb, &gw_debug_log_dispatch);
    cJSON *req = cJSON_Parse("{\"reqType\":\"gwDebugLog\",\"data\":{\"logType\":\"z3NetInfo\",\"n\":3}}");
    // The handler gets the "data" object and not the whole request, which is why "n" is found at
    // the top level of g_seen.
    EXPECT_EQ(cb(req), 7);
    cJSON_Delete(req);
    ASSERT_NE(g_seen, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(g_seen, "n")->valueint, 3);

    // A taken name is refused with -4, even for a different handler; a null name or a null handler
    // gives -2.
    EXPECT_EQ(gw_debug_log_reg_handler("z3NetInfo", other_handler), -4);
    EXPECT_EQ(gw_debug_log_reg_handler(nullptr, other_handler), -2);
    EXPECT_EQ(gw_debug_log_reg_handler("wifi_rssi", nullptr), -2);
    ASSERT_EQ(gw_debug_log_reg_handler("wifi_rssi", other_handler), 0);
    EXPECT_EQ(dispatch_text("{\"data\":{\"logType\":\"wifi_rssi\"}}"), 0);

    // 33 characters are kept whole; a longer name could never be asked for and is refused.
    std::string n33(33, 'k'), n34(34, 'k');
    EXPECT_EQ(gw_debug_log_reg_handler(n33.c_str(), seen_handler), 0);
    EXPECT_EQ(dispatch_text(("{\"data\":{\"logType\":\"" + n33 + "\"}}").c_str()), 7);
    EXPECT_EQ(gw_debug_log_reg_handler(n34.c_str(), seen_handler), -2);

    EXPECT_EQ(gw_debug_log_unreg_handler("wifi_rssi"), 0);
    EXPECT_EQ(dispatch_text("{\"data\":{\"logType\":\"wifi_rssi\"}}"), -6);
    // Removing a name that is no longer registered still answers 0, so callers may unregister
    // without asking first.
    EXPECT_EQ(gw_debug_log_unreg_handler("wifi_rssi"), 0);
    EXPECT_EQ(gw_debug_log_unreg_handler(nullptr), -2);
    EXPECT_EQ(gw_debug_log_reg_handler("wifi_rssi", other_handler), 0); // free again
    cJSON_Delete(g_seen);
    g_seen = nullptr;
}

TEST(GwDebugLog, BadRequests)
{
    ASSERT_EQ(gw_debug_log_init(), 0);
    sched_test::LogCapture::get().clear();
    // A missing "data" gives -9. Once "data" exists, a logType that is absent or not a string
    // gives -2, as does a "data" that is itself a string. A well-formed but unregistered name
    // gives -6.
    struct {
        const char *json;
        int want;
    } cases[] = {
        {"{}", -9},
        {"{\"data\":{}}", -2},
        {"{\"data\":{\"logType\":5}}", -2},
        {"{\"data\":\"x\"}", -2},
        {"{\"data\":{\"logType\":\"nope\"}}", -6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dispatch_text(c.json), c.want) << c.json;
    EXPECT_EQ(gw_debug_log_dispatch(nullptr), -2);
    EXPECT_TRUE(sched_test::LogCapture::get().contains("undefined log name:nope"));
}

TEST(GwDebugLog, UploadLimitsAndBody)
{
    ASSERT_EQ(gw_debug_log_init(), 0);
    sched_test::LogCapture::get().clear();
    // The two sides of the length limit: 1024 characters are accepted, 1025 are refused.
    std::string t1024(1024, 'u'), t1025(1025, 'u');
    // The text is a valid one, so -1 can come from the network status alone; a LAN connection is
    // not enough for an upload.
    for (int st : {GW_NW_STAT_NONE, GW_NW_STAT_LAN}) {
        fx::set_nw_status(st);
        EXPECT_EQ(gw_debug_log_upload(t1024.c_str()), -1);
    }
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    EXPECT_EQ(gw_debug_log_upload(nullptr), -2);
    EXPECT_EQ(gw_debug_log_upload(""), -2);
    EXPECT_EQ(gw_debug_log_upload(t1025.c_str()), -2);
    // Without a cloud endpoint the request is made and fails at the connection: it got that far.
    EXPECT_EQ(gw_debug_log_upload(t1024.c_str()), -2050);
    EXPECT_TRUE(sched_test::LogCapture::get().contains("iot_httpc_common_post failed,op_ret:-2050"));
    // The status is shared by the whole process, so it is put back for the tests that follow.
    fx::set_nw_status(GW_NW_STAT_NONE);

    // Quotes, a backslash and a newline must be escaped in the body, or the parse below would fail
    // or give back another text.
    const char *text = "say \"hi\" \\ back\nslash";
    char *body = gw_debug_log_make_body(text);
    ASSERT_NE(body, nullptr);
    // Checked on the raw text because a parsed document would not show the order of the members.
    EXPECT_EQ(std::string(body).rfind("{\"type\":\"gw_debug_log\",\"data\":\"", 0), 0u) << body;
    cJSON *doc = cJSON_Parse(body);
    ASSERT_NE(doc, nullptr) << body;
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "data")->valuestring, text);
    cJSON_Delete(doc);
    cJSON_free(body);
}

TEST(GwDebugLog, ZigbeeLogsAreRegisteredOnce)
{
    ASSERT_EQ(gw_debug_log_init(), 0);
    // A leftover handler would make the registration below answer -4; the result is ignored
    // because an absent name is fine.
    gw_debug_log_unreg_handler("z3NetInfo"); // an earlier test's handler of the name
    gw_debug_log_unreg_handler("wifi_rssi");
    kora_z3_reg_debug_log_upload(nullptr);
    kora_gw_bt_reg_debug_log_upload(nullptr);
    EXPECT_EQ(kora_z3_wifi_rssi_debug(nullptr), -4); // no uploader yet
    EXPECT_EQ(kora_gw_bt_debug_log_upload("x"), -4);
    ASSERT_EQ(gw_mgr_zigbee_debug_log_reg(), 0);
    // The Bluetooth gateway's slot is the same uploader: offline it answers as the uploader does.
    fx::set_nw_status(GW_NW_STAT_NONE);
    EXPECT_EQ(kora_gw_bt_debug_log_upload("x"), gw_debug_log_upload("x"));
    EXPECT_NE(kora_gw_bt_debug_log_upload("x"), -4);
    // Both names are taken by the first registration, so a repeat is refused with the registry's
    // code for a taken name.
    EXPECT_EQ(gw_mgr_zigbee_debug_log_reg(), -4);
    // Both names now have a handler: neither answers "no handler" (-6).
    fx::set_nw_status(GW_NW_STAT_NONE);
    EXPECT_NE(dispatch_text("{\"data\":{\"logType\":\"wifi_rssi\"}}"), -6);
    EXPECT_NE(dispatch_text("{\"data\":{\"logType\":\"z3NetInfo\"}}"), -6);
    EXPECT_EQ(kora_z3_wifi_rssi_debug(nullptr), 0); // it uploads through the module now
    EXPECT_EQ(gw_debug_log_unreg_handler("z3NetInfo"), 0);
    EXPECT_EQ(gw_debug_log_unreg_handler("wifi_rssi"), 0);
}

// ---------------------------------------------------------------------------------------------

std::mutex g_mu;
// Lines as the sender received them, in order; g_mu guards them because the sender may run on
// another thread than the test.
std::vector<std::string> g_lines;

int sender(const uint8_t *data, uint32_t len, const char *, uint8_t, uint32_t)
{
    std::lock_guard<std::mutex> l(g_mu);
    // The length is passed on explicitly, so the text need not end in a zero byte.
    g_lines.emplace_back((const char *)data, len);
    return 0;
}

using sched_test::drain_system_queue;

TEST(SubDevLog, StatusCodesBecomeOneLinePerDevice)
{
    fx::TempRoot root;
    ASSERT_EQ(fx::sh("mkdir -p " + root.at("/customer/kora")), 0);
    ASSERT_EQ(mqc_app_init(), 0); // fills the log sequences' cloud table
    log_seq_hold_job(1);
    ASSERT_EQ(log_seq_init("/customer/kora/"), 0);
    mqc_custom_pub_set_sender(sender);
    fx::set_nw_status(GW_NW_STAT_CLOUD);

    // Codes reported without a device id are gathered until a report with an id closes the line,
    // so four calls give two lines. 1700000000 is 11-14 22:13:20 UTC, the first time entry; a time
    // of 0 adds no time entry, as the second line shows.
    EXPECT_EQ(kora_gw_sub_dev_log_report(nullptr, 1700000000, 12), 0);
    EXPECT_EQ(kora_gw_sub_dev_log_report("a4c1380000000001", 1700000060, 13), 0);
    EXPECT_EQ(kora_gw_sub_dev_log_report(nullptr, 0, 1000), 0);
    EXPECT_EQ(kora_gw_sub_dev_log_report("a4c1380000000002", 0, 5), 0);
    // The reports are worked off on the system queue, so it must be empty before the lines are
    // counted.
    drain_system_queue();
    {
        std::lock_guard<std::mutex> l(g_mu);
        ASSERT_EQ(g_lines.size(), 2u);
        auto entries = [](const std::string &s) { return s.substr(s.find('[')); };
        EXPECT_EQ(g_lines[0].rfind("sub_dev | 3.11.2 | ", 0), 0u) << g_lines[0];
        // Entries are tagged by kind: 2 is a time, 3 a status code, 1 the device id that ends the
        // line.
        EXPECT_EQ(entries(g_lines[0]), "[2:11-14 22:13:20 | 3:12 | 2:11-14 22:14:20 | 3:13 | 1:a4c1380000000001]");
        EXPECT_EQ(entries(g_lines[1]), "[3:1000 | 3:5 | 1:a4c1380000000002]");
    }
    log_seq_deinit();
    log_seq_hold_job(0);
    mqc_custom_pub_set_sender(nullptr);
    fx::set_nw_status(GW_NW_STAT_NONE);
}

} // namespace
