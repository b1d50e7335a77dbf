// The tool's cloud configuration uploaded to the local cloud after an engineering period: once
// every sub-device is bound the file's text reaches "kora.device.construction.config.upload" once,
// "engineer_stat" becomes "3" and the done callback removes the folder; a refused upload is tried
// again on the timer, three uploads at most.
#include "gw_engineer.h"
#include "gw_netcfg_upper.h"

#include "cloud_gateway_fixture.h"
#include "dns_cache.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "local_cloud_fixture.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Activates a gateway on the local cloud fixture, puts a configuration file into the engineering
// folder and lets gw_engineer_check upload it. The outcome is read from three sides: the
// configurations the cloud kept, the stored engineer_stat and the paths given to the done
// callback. Then the cloud is told to refuse the same API and the retry timer is fired by hand,
// with request records counted instead of kept texts. Store, network link and the sub-device count
// slot are set up before the first check, and the upload state is reset between the two halves.
const std::string UUID = "uuidengrupld0001", AUTHKEY = "AuthKeyEngrUpload0123456789abcde";
const char kCfg[] = "{\"scenes\":[{\"id\":\"s1\"}],\"rooms\":[\"hall\"]}";

std::vector<std::string> g_done;

// The gateway's record of the cloud's state: the configurations it kept.
std::vector<std::string> kept(const fx::LocalCloud &cloud)
{
    // cJSON_GetObjectItem answers null for a null object, so output that does not parse, or a
    // device without configurations, ends as an empty vector.
    std::string out;
    fx::sh(cloud.cmd("state"), &out);
    cJSON *s = cJSON_Parse(out.c_str());
    cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(s, "devices"), UUID.c_str()),
                                      "construction_configs");
    std::vector<std::string> v;
    for (cJSON *c = list ? list->child : nullptr; c; c = c->next) {
        // A string entry is taken raw, because its printed form would carry quotes and escapes;
        // other entries are taken as printed JSON.
        char *t = cJSON_PrintUnformatted(c);
        v.push_back(cJSON_IsString(c) ? c->valuestring : t);
        cJSON_free(t);
    }
    cJSON_Delete(s);
    return v;
}

// The text as cJSON prints it, without the request's own time member "t".
std::string canonical(const char *text)
{
    cJSON *j = cJSON_Parse(text);
    // Parsing and printing evens out white space but keeps the member order, so both texts must
    // list their members alike.
    cJSON_DeleteItemFromObject(j, "t");
    char *p = cJSON_PrintUnformatted(j);
    std::string s = p ? p : "";
    cJSON_free(p);
    cJSON_Delete(j);
    return s;
}

std::string stat_of()
{
    uint8_t *v = nullptr;
    uint32_t n = 0;
    if (wd_common_read("engineer_stat", &v, &n) != 0)
        return "<none>";
    // The value is stored with its terminating zero ("2" is written with length 2), so it is cut
    // there to compare with plain literals.
    std::string s((const char *)v, strnlen((const char *)v, n));
    wd_common_free(v);
    return s;
}

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, sizeof((PAL_IP_INFO_S *)out)->ip, "127.0.0.1");
    return 0;
}

TEST(EngineerUpload, ConfigurationReachesTheLocalCloudOnceAndIsRetriedOnFailure)
{
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_NOTICE);
    pal_sw_timer_init();
    pal_workq_init();
    init_dns_cache();
    uni_random_init();
    ASSERT_EQ(0, kora_tls_init(nullptr));
    fx::TempRoot root(false);
    fx::LocalCloud cloud;
    ASSERT_TRUE(cloud.start(UUID, AUTHKEY));
    fx::activate_on_cloud(root, {cloud.ca(), cloud.port_tls(), cloud.port_plain(), cloud.dev_id, cloud.sec_key,
                                 cloud.local_key, fx::LocalCloud::field(cloud.rt, "base_url")},
                          {"api.local-cloud.test"});
    mkdir(root.at("/data").c_str(), 0755);
    mkdir(root.at("/data/engineer").c_str(), 0755);
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_TRUE(fx::write_file(root.at("/data/engineer/cloud.config"), kCfg));
    // Static, because the registration takes its address and the test does not unregister it.
    static netmgr_link lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};
    netmgr_linkage_register(&lo);
    netmgr_linkage_init(nullptr);
    netmgr_linkage_set_status(&lo, 1);
    gw_netcfg_upper_svc up = {};
    up.subdev_dev_num = [](uint32_t *bound, uint32_t *unbound) {
        *bound = 1;
        *unbound = 0;
        return 0;
    };
    gw_netcfg_upper_svc_set(&up);
    auto done = [](const char *path) { g_done.push_back(path); };

    // Uploaded once, with the file's text.
    ASSERT_EQ(0, wd_common_write("engineer_stat", (const uint8_t *)"2", 2));
    EXPECT_EQ(0, gw_engineer_check("/data/engineer/", done));
    std::vector<std::string> got = kept(cloud);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(canonical(kCfg), canonical(got[0].c_str()));
    EXPECT_EQ("3", stat_of());
    ASSERT_EQ(1u, g_done.size());
    EXPECT_EQ(0, gw_engineer_check("/data/engineer/", done)); // "3": nothing more
    EXPECT_EQ(1u, kept(cloud).size());

    // The cloud refuses: the check arms the retry, the timer tries twice more, then stops.
    gw_engineer_upload_state_reset();
    // The first half left "3", which would end the check before an upload.
    ASSERT_EQ(0, wd_common_write("engineer_stat", (const uint8_t *)"2", 2));
    ASSERT_TRUE(cloud.set(R"({"api":{"kora.device.construction.config.upload":{"success":false,"errorCode":"SYSTEM_ERROR"}}})"));
    // Counts the cloud's API records that mention the upload; the records belong to the caller and
    // are deleted after counting.
    auto calls = [&] {
        std::vector<cJSON *> recs = cloud.records([](cJSON *r) {
            char *t = cJSON_PrintUnformatted(r);
            bool hit = fx::LocalCloud::field(r, "kind") == "api" && t &&
                       strstr(t, "kora.device.construction.config.upload") != nullptr;
            cJSON_free(t);
            return hit;
        });
        for (cJSON *r : recs)
            cJSON_Delete(r);
        return (int)recs.size();
    };
    int before = calls();
    // The refusal does not show in the return value; the armed timer carries it.
    EXPECT_EQ(0, gw_engineer_check("/data/engineer/", done));
    EXPECT_EQ(before + 1, calls());
    TIMER_ID tm = gw_engineer_upload_timer_get();
    ASSERT_NE(nullptr, tm);
    fx::set_nw_status(2);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, pal_sw_timer_trigger(tm));
        // Round 0 waits for the second upload and round 1 for the third. Round 2 expects none, so
        // its condition holds at once and the sleep below gives a wrong fourth upload time to
        // show.
        fx::wait_for([&] { return calls() >= before + 2 + i || i == 2; }, 5000);
        usleep(200000);
    }
    EXPECT_EQ(before + 3, calls()); // three uploads in all
    EXPECT_EQ("2", stat_of());
    EXPECT_EQ(1u, g_done.size());
    fx::set_nw_status(0);
    gw_engineer_upload_state_reset();
    gw_netcfg_upper_svc_set(nullptr);
    ws_db_uninit();
}

} // namespace
