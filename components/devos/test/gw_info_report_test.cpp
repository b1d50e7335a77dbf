// Gateway info report: the first report's members in order with a waiting application array, and
// the masked SSID.
#include "gw_info_report.h"

#include "cloud_storage.h"

#include "gw_cntl.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(GwInfoReport, MaskedSsid)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"", "No wifi config"}, {nullptr, "No wifi config"}, {"a", "*"},     {"abc", "**c"},
                 {"abcde", "****e"},      {"abcdefgh", "****efgh"},         {"abcdef", "**cdef"}};
    for (const auto &c : cases) {
        char out[40];
        gw_info_mask_ssid(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << (c.in ? c.in : "null");
    }
}

TEST(GwInfoReport, FirstReportCarriesTheWaitingApplications)
{
    snprintf(kora_iot_get_gw_wsm()->ssid, 33, "homenet1");
    cJSON *first = gw_info_report_first_build(); // no pool needed to build
    ASSERT_NE(first, nullptr);
    char *t = cJSON_PrintUnformatted(first);
    std::string s(t);
    cJSON_free(t);
    cJSON_Delete(first);
    EXPECT_EQ(s.rfind("{\"compiler\":\"koraos\",\"compile_time\":1739849886,\"gw_sdk_name\":\"koraos-gw-integrated\","
                      "\"gw_sdk_ver\":\"3.11.2\",\"gw_baseline_ver\":\"3.11.2\",\"wifi_ssid\":\"****net1\","
                      "\"gw_baseline\":[{\"local_linkage\":[{\"support\":true},{\"version\":\"4.0.0-beta.66\"}]}",
                      0),
              0u)
        << s;
    EXPECT_NE(s.find("{\"voice_scene\":[{\"support\":false},{\"version\":null}]}"), std::string::npos);
    EXPECT_EQ(s.find("gw_app"), std::string::npos);
}

TEST(GwInfoReport, LocalLogsArePulledOnceTheApplicationGivesTheLogPath)
{
    auto pull = [] {
        cJSON *r = gw_info_report_first_build();
        char *t = cJSON_PrintUnformatted(r);
        std::string s(t);
        cJSON_free(t);
        cJSON_Delete(r);
        return s;
    };
    cloud_set_log_path_cb(nullptr);
    EXPECT_NE(pull().find("{\"pull_local_logs\":[{\"support\":false},{\"version\":null}]}"), std::string::npos);
    cloud_set_log_path_cb([](char *buf, int size) { snprintf(buf, (size_t)size, "/tmp/log.tgz"); });
    EXPECT_NE(pull().find("{\"pull_local_logs\":[{\"support\":true},{\"version\":null}]}"), std::string::npos);
    cloud_set_log_path_cb(nullptr);
}

} // namespace
