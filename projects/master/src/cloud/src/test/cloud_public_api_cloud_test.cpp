// The gateway layer's public API against the local cloud (tools/cloud), in-process with the
// master's libraries: a report through an entry of the report API reaches the agent as protocol 4
// and the application's three report sets (a fourth is refused); the public permit join and the
// cloud's permit-join command reach the permit callback through "stat.permit"; "gwNetStat" over
// the wired link is answered {"reqType":"gwNetStat","connType":0}; a raw GET reads a file of the
// cloud's object store.
#include "cloud.h"

#include "../../../../../../components/cloud_link/test/agent_cloud_util.h"
#include "../../../../../../components/cloud_link/test/mqtt_test_util.h"

#include "dev_cntl.h"
#include "gw_cntl.h"
#include "kora_iot_com_api.h"
#include "kora_iot_sdk_api.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_ws_db_kv.h"
#include "rcd_db.h"
#include "mqc_app.h"
#include "pal_port.h"
#include "smart_frame.h"
#include "subdev_mq.h"
#include "subdev_sdk_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

const std::string UUID = "korapubapi0123456789", AUTHKEY = "AkEyPubApi0123456789abcdefghijklm";
const char *kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100,"step":1,"scale":0}}])";
const char *kBucket = "pubapi";

// Adds readers over what the local cloud recorded. They keep no state: each call parses the
// records or cloud.json again, so a test can poll them while the gateway is still publishing.
struct Cloud : clt::AgentCloud {
    // "data" objects of the gateway's publishes of that protocol, oldest first.
    std::vector<std::string> published(const char *protocol) const
    {
        // The result is in record order, so the size of one call can serve as the starting index
        // for a later search.
        std::vector<std::string> out;
        for (cJSON *r : records_in()) {
            if (field(r, "protocol") == protocol) {
                cJSON *body = cJSON_Parse(field(r, "body").c_str());
                // A body that does not parse, or one without "data", gives null here, and cJSON
                // prints null as null, so such a record is skipped instead of crashing the test.
                char *d = cJSON_PrintUnformatted(cJSON_GetObjectItem(body, "data"));
                if (d)
                    out.push_back(d);
                cJSON_free(d);
                cJSON_Delete(body);
            }
            // The records from records_in() belong to this loop, so the delete must run for those
            // of other protocols too.
            cJSON_Delete(r);
        }
        return out;
    }
    // Waits up to 15 s for a publish whose "data" text equals want exactly, key order included.
    // Pass the count taken before the action as after, so that an equal, older message cannot
    // satisfy the wait.
    bool arrives(const char *protocol, const std::string &want, size_t after = 0) const
    {
        return mqt::wait_until(
            [&] {
                std::vector<std::string> got = published(protocol);
                // The start is clamped to the list's size: with after 5 and only 3 messages the
                // search covers an empty range rather than starting past the end.
                return std::find(got.begin() + (long)std::min(after, got.size()), got.end(), want) != got.end();
            },
            15000);
    }
    std::string runtime(const char *key) const
    {
        std::string text;
        fx::read_file(dir / "cloud.json", &text);
        cJSON *c = cJSON_Parse(text.c_str());
        // The value is copied into a string before the tree is deleted, so the result outlives the
        // JSON it came from.
        std::string v = field(c, key);
        cJSON_Delete(c);
        return v;
    }
    int https_port() const
    {
        std::string text;
        fx::read_file(dir / "cloud.json", &text);
        cJSON *c = cJSON_Parse(text.c_str());
        // atoi turns a missing or non-numeric port into 0, which then shows up as a failed
        // connection and not as an error here.
        int p = atoi(field(c, "ports", "https").c_str());
        cJSON_Delete(c);
        return p;
    }
};

DEV_CNTL_N_S *no_subdev(const char *) { return nullptr; }
void for_each(int (*)(DEV_CNTL_N_S *, void *), void *) {}
int online(DEV_CNTL_N_S *) { return 1; }
uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
int bound(const char *) { return 0; }

// Answers just the IP query, with the loopback address, and refuses other properties with -1. The
// text needs 10 bytes with its terminator, within the 16 allowed.
int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "127.0.0.1");
    return 0;
}
// The link layer is given this object's address, so it has static storage rather than living
// inside the setup function. It is the wired link behind connType 0 in the gwNetStat test.
netmgr_link g_wired = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

// Guards g_heard, which the report callbacks append to while a test is polling it.
std::mutex g_mu;
std::vector<std::string> g_heard;
void heard(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_heard.push_back(s);
}
// Returns a copy, so a test can hold iterators into it while further reports are being appended to
// the original.
std::vector<std::string> heard_all()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_heard;
}

// The callback is a plain function pointer without a user argument, so the template number gives
// each set its own function and its own mark. One report of DP 2 for the gateway becomes "set1 gw
// 1 dp2". It reads dps[0], so cnt must be at least 1.
template <int N> void obj_set(const char *id, const obj_dp_data *dps, uint32_t cnt)
{
    heard("set" + std::to_string(N) + " " + (id ? id : "gw") + " " + std::to_string(cnt) + " dp" +
          std::to_string(dps[0].dpid));
}

// One cloud, one root and one connected gateway serve the whole suite. Records, registered
// callbacks and logs therefore carry over between tests, which is why the tests compare against a
// count taken first or clear the log.
class PublicApiCloud : public ::testing::Test {
protected:
    static Cloud *cloud;
    static fx::TempRoot *root;
    static mqt::ClockPump *pump;
    static void SetUpTestSuite()
    {
        mqt::init_services();
        root = new fx::TempRoot();
        mkdir(root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, rcd_db_init("/data"));
        cloud = new Cloud();
        if (!cloud->start(UUID, AUTHKEY))
            return;
        // Gives "pubapi.store.local-cloud.test", the same host name the raw GET test puts in its
        // URL. A change of the bucket or the suffix must be made in both places.
        const std::string store_host = std::string(kBucket) + ".store.local-cloud.test";
        fx::activate_on_cloud(*root,
                              {cloud->ca(), cloud->port_tls(), cloud->port_plain(), cloud->dev_id, cloud->sec_key,
                               cloud->local_key, cloud->runtime("base_url")},
                              {store_host.c_str(), "api.local-cloud.test"});
        GW_CNTL_S *gw = get_gw_cntl();
        gw->inited = 1;
        // The schema makes DP 2 a value from 0 to 100; the report test relies on this when it
        // sends 42.
        ASSERT_EQ(gw_create_dev_cntl(cloud->dev_id.c_str(), kSchema, &gw->gw_dev_cntl), 0);
        gw->get_subdev_cntl = no_subdev;
        netmgr_linkage_register(&g_wired);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&g_wired, 1);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, smart_frame_init());
        sf_dev_ops ops = {for_each, online, interval, bound};
        ASSERT_EQ(0, sf_reg_dev_ops(&ops));
        // As the master starts the gateway layer: the sub-device side, the enable step (which
        // hands the dispatch's infrastructure table to the gateway base), the cloud's sub-device
        // commands, then the SDK start.
        kora_iot_subdev_api_init();
        ASSERT_EQ(0, kora_iot_gw_enable(1));
        ASSERT_EQ(0, subdev_mq_reg());
        ASSERT_EQ(0, kora_iot_sdk_start());
        pump = new mqt::ClockPump(3);
        ASSERT_EQ(0, mqc_app_start(nullptr));
        // Waits for both the MQTT connection and the network state, so that the tests do not
        // publish before the gateway is online.
        ASSERT_TRUE(mqt::wait_until([] { return mqc_get_conn_stat() == 1 && netmgr_get_net_stat() == 2; }, 20000));
    }
    static void TearDownTestSuite()
    {
        // The count is taken before the quit is requested, so an earlier line with the same text
        // cannot be mistaken for the end of this loop. The pump, cloud and databases are released
        // after the wait.
        int before = mqt::Log::count("quit mqtt while loop.");
        mqc_app_quit();
        mqt::wait_until([&] { return mqt::Log::count("quit mqtt while loop.") > before; }, 15000);
        delete pump;
        // The pointer is still null if an assertion ended the setup before the cloud was created.
        if (cloud)
            cloud->stop();
        delete cloud;
        rcd_db_uninit();
        ws_db_uninit();
        delete root;
    }
    // A fatal assertion in the suite setup leaves its function early with the pointers as they
    // were, so null is tested before ok is read.
    void SetUp() override { ASSERT_TRUE(cloud && cloud->ok) << "the local cloud did not start"; }
};
Cloud *PublicApiCloud::cloud;
fx::TempRoot *PublicApiCloud::root;
mqt::ClockPump *PublicApiCloud::pump;

TEST_F(PublicApiCloud, AReportThroughTheExtEntryReachesTheAgentAndTheThreeReportSets)
{
    gw_dp_report_cbs s1 = {obj_set<1>, nullptr}, s2 = {obj_set<2>, nullptr}, s3 = {obj_set<3>, nullptr};
    ASSERT_EQ(0, kora_iot_reg_dp_report_cb(&s1));
    ASSERT_EQ(0, kora_iot_reg_dp_report_cb(&s2));
    ASSERT_EQ(0, kora_iot_reg_dp_report_cb(&s3));
    EXPECT_EQ(-22, kora_iot_reg_dp_report_cb(&s1));

    // Messages published before this point are excluded from the search below.
    size_t before = cloud->published("4").size();
    obj_dp_data dp = {};
    dp.dpid = 2;
    dp.type = PROP_VALUE;
    dp.value.dp_value = 42;
    // The null device id means the gateway itself, which obj_set prints as "gw". A return of 0
    // does not yet mean delivery, hence the waits that follow.
    EXPECT_EQ(0, dev_report_dp_json_async_ext(nullptr, &dp, 1));
    EXPECT_TRUE(cloud->arrives("4", "{\"dps\":{\"2\":42}}", before)) << cloud->published("4").size();
    EXPECT_TRUE(mqt::wait_until([] {
        auto h = heard_all();
        return std::count(h.begin(), h.end(), "set1 gw 1 dp2") >= 1 && std::count(h.begin(), h.end(), "set3 gw 1 dp2") >= 1;
    }));
    auto h = heard_all();
    auto first = std::find(h.begin(), h.end(), "set1 gw 1 dp2");
    ASSERT_NE(first, h.end());
    // Makes sure that first + 1 and first + 2 exist before they are dereferenced. The sets must be
    // called in the order of their registration.
    ASSERT_GE(h.end() - first, 3);
    EXPECT_EQ(*(first + 1), "set2 gw 1 dp2");
    EXPECT_EQ(*(first + 2), "set3 gw 1 dp2");
}

// The permit callback takes no user pointer, so its lambda cannot capture and has to record into
// globals, under a lock of their own.
std::vector<std::string> g_permits;
std::mutex g_permit_mu;

TEST_F(PublicApiCloud, ThePublicPermitJoinAndTheCloudsCommandReachThePermitCallback)
{
    ASSERT_EQ(0, kora_iot_reg_permit_stat_cb([](uint8_t tp, int permit, int timeout) {
        std::lock_guard<std::mutex> g(g_permit_mu);
        g_permits.push_back(std::to_string(tp) + " " + std::to_string(permit) + " " + std::to_string(timeout));
    }));
    EXPECT_EQ(0, kora_iot_permit_join(1, 1, 120));
    // The cloud's command: Zigbee devices (type 1, the Zigbee permit type 3) for 60 s.
    EXPECT_EQ(0, cloud->send("200 '{\"type\":1,\"time\":60}'"));
    // The lock is held for one poll at a time; holding it across the wait would block the callback
    // that the wait depends on.
    EXPECT_TRUE(mqt::wait_until([] {
        std::lock_guard<std::mutex> g(g_permit_mu);
        return g_permits.size() >= 2;
    }));
    std::lock_guard<std::mutex> g(g_permit_mu);
    // Compares the whole list, so a third call also fails the test. The local request was made
    // first and must come first: "1 1 120", then "3 1 60".
    EXPECT_EQ(g_permits, (std::vector<std::string>{"1 1 120", "3 1 60"}));
}

TEST_F(PublicApiCloud, GwNetStatOverTheWiredLinkIsAnsweredWithConnType0)
{
    size_t before = cloud->published("65").size();
    EXPECT_EQ(0, cloud->send("64 '{\"reqType\":\"gwNetStat\"}'"));
    EXPECT_TRUE(cloud->arrives("65", "{\"reqType\":\"gwNetStat\",\"connType\":0}", before));
}

TEST_F(PublicApiCloud, ARawGetReadsAFileOfTheObjectStore)
{
    std::string content;
    for (int i = 0; i < 3000; i++)
        content += (char)('a' + i % 26);
    // The cloud maps the bucket in the host name to a folder under objects, so this file answers
    // to the path /maps/m1.bin.
    const std::string folder = cloud->dir.path() + "/objects/" + kBucket + "/maps";
    fx::sh("mkdir -p '" + folder + "'");
    ASSERT_TRUE(fx::write_file(folder + "/m1.bin", content));
    const std::string url = "https://" + std::string(kBucket) + ".store.local-cloud.test:" +
                            std::to_string(cloud->https_port()) + "/maps/m1.bin?sig=QuerySecret123";
    // Cleared so that the search for the query text at the end covers this request's lines alone.
    mqt::Log::clear();
    http_inf_session *s = nullptr;
    ASSERT_EQ(0, kora_iot_httpc_raw_get(url.c_str(), &s, 0, 0));
    ASSERT_NE(s, nullptr);
    uint32_t status = 0, len = 0, chunked = 0;
    ASSERT_EQ(0, kora_iot_httpc_resp_header_get(s, &status, &len, &chunked));
    EXPECT_EQ(200u, status);
    std::string got;
    uint8_t buf[512];
    // 3000 bytes through a 512-byte buffer take at least six reads, five full and one of 440. The
    // bound of 100 ends the loop if the reads return very little, and the content comparison then
    // fails.
    for (int i = 0; i < 100 && got.size() < content.size(); i++) {
        int n = kora_iot_httpc_resp_read(s, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append((const char *)buf, n);
    }
    EXPECT_EQ(0, kora_iot_httpc_session_free(s));
    EXPECT_EQ(got, content);
    // The URL is logged without its query.
    EXPECT_EQ(mqt::Log::count("QuerySecret123"), 0);
}

TEST_F(PublicApiCloud, TheCustomConfigLocationAndConstructionConfigCallsUseTheCloudsAnswers)
{
    // The custom configuration is answered as a JSON string holding escaped JSON, the location as
    // an object. The shell's single quotes pass the backslashes through untouched.
    ASSERT_EQ(0, fx::sh(cloud->cmd("state --set '{\"api\":{\"kora.device.custom.config.get\":\"{\\\"a\\\":1}\","
                                   "\"kora.device.location.info.get\":{\"countryCode\":\"DE\",\"ip\":\"203.0.113.5\"}}}'") +
                        " >/dev/null"));
    char *cfg = nullptr;
    ASSERT_EQ(0, kora_iot_get_custom_cfg(3, &cfg));
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(cfg, "{\"a\":1}");
    EXPECT_EQ(0, kora_iot_free_custom_cfg(cfg));
    auto bodies = cloud->api_bodies("kora.device.custom.config.get");
    ASSERT_FALSE(bodies.empty());
    // The type is passed as the number 3 but must travel as the text "3".
    EXPECT_NE(bodies.back().find("\"bizType\":\"3\""), std::string::npos) << bodies.back();

    char loc[IOT_LOCATION_INFO_LEN];
    // Filled with a non-zero byte so that the string checks pass only if the call wrote the
    // terminators itself.
    memset(loc, 'x', sizeof loc);
    ASSERT_EQ(0, kora_iot_get_location_info(loc));
    EXPECT_STREQ(loc, "DE");
    // The buffer holds two strings at fixed places: the country code at 0 and the IP address at
    // offset 9.
    EXPECT_STREQ(loc + 9, "203.0.113.5");

    EXPECT_EQ(0, kora_iot_put_cloud_config("{\"floor\":2}"));
    bodies = cloud->api_bodies("kora.device.construction.config.upload");
    ASSERT_FALSE(bodies.empty());
    EXPECT_NE(bodies.back().find("\"floor\":2"), std::string::npos) << bodies.back();
}

std::string g_dl;
// Appends by length, so zero bytes in the file survive, and reports through left that the whole
// chunk was consumed.
int dl_chunk(void *user, uint32_t, uint32_t, uint8_t *buf, uint32_t len, uint32_t *left)
{
    ((std::string *)user)->append((const char *)buf, len);
    *left = 0;
    return 0;
}

TEST_F(PublicApiCloud, ADownloadIsVerifiedWithTheGatewaysSecretKey)
{
    // The pattern runs through all 256 byte values, starting 3, 10, 17, and reaches zero at i =
    // 219, so text handling that stops at a zero byte would be noticed.
    std::string content, hex;
    for (int i = 0; i < 5000; i++)
        content += (char)((i * 7 + 3) & 0xFF);
    static const char *digits = "0123456789abcdef";
    // The unsigned type matters: a negative char would index before the digit table. Byte 0xAB
    // becomes "ab".
    for (unsigned char c : content)
        hex += std::string(1, digits[c >> 4]) + digits[c & 15];
    ASSERT_EQ(0, fx::sh(cloud->cmd("state --set '{\"files\":{\"pub.bin\":{\"hex\":\"" + hex + "\"}}}'") + " >/dev/null"));
    const std::string url = "https://api.local-cloud.test:" + std::to_string(cloud->https_port()) + "/files/pub.bin";
    std::string got;
    uint8_t hmac[32] = {};
    mqt::Log::clear();
    ASSERT_EQ(0, kora_iot_download_file(url.c_str(), (uint32_t)content.size(), dl_chunk, &got, 1024, hmac));
    EXPECT_EQ(got, content);
    // HMAC-SHA256 under the secret key of the upper-case hex text of the file's SHA-256.
    uint8_t sha[32];
    ASSERT_EQ(0, mbedtls_sha256_ret((const uint8_t *)content.data(), content.size(), sha, 0));
    char sha_hex[65];
    // Each round writes two digits and a terminator that the next round overwrites, so 32 bytes
    // need 64 + 1 characters. The HMAC below covers the 64 digits without the terminator.
    for (int i = 0; i < 32; i++)
        snprintf(sha_hex + 2 * i, 3, "%02X", sha[i]);
    uint8_t want[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), (const uint8_t *)cloud->sec_key.data(),
                    cloud->sec_key.size(), (const uint8_t *)sha_hex, 64, want);
    EXPECT_EQ(0, memcmp(hmac, want, 32));
    EXPECT_EQ(mqt::Log::count(cloud->sec_key), 0); // the key never reaches a log line
}

} // namespace
