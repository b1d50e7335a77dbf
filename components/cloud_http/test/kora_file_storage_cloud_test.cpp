// The log upload to the cloud's log storage through the local cloud: the configuration fetched
// with "vesta.device.log.storage.config.get", the file sent in 300 KiB packets signed for COS and
// S3 that the store checks and keeps, and the result published as protocol 45.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base_event.h"
#include "cloud_storage.h"
#include "com_mmod.h"
#include "dns_cache.h"
#include "gw_cntl.h"
#include "gw_svc_test_util.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"
#include "kora_file_storage_upd.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "mqc_app.h"
#include "pal_port.h"
#include "pal_workq_service.h"
#include "uni_utilities.h"

namespace {

// Runs one MQTT session and a row of uploads over it, then checks each result from three sides:
// the code returned, the objects the store kept on disk, and the protocol 45 messages the agent
// received. Published messages pile up across the steps, so each step waits for a total and reads
// the newest entry by index; a new upload in the middle shifts the numbers after it. The
// configuration held by the uploader is shared state too, and closing the session or a failed
// upload drops it. A separate test checks the suffix list alone.
const std::string UUID = "uuidlogstorage01", AUTHKEY = "AuthKeyLogStorage123456789abcdef";
const char *API = "vesta.device.log.storage.config.get";

netmgr_link &g_lo = gst::loopback_link();

using gst::wait_for;

// The i >> 10 term tells the packets apart. 13 * i repeats every 256 bytes and 307200 is a
// multiple of 256, so without it all packets would start alike and a swapped pair would pass. With
// it packet 2 starts with 300 & 0xFF = 44 and packet 3 with 600 & 0xFF = 88.
std::string pattern(uint32_t n)
{
    std::string s(n, 0);
    for (uint32_t i = 0; i < n; i++) s[i] = (char)((i * 13 + (i >> 10)) & 0xFF);
    return s;
}

// The value of a member of the published (escaped) protocol 45 text.
std::string member(const std::string &m, const std::string &name, bool quoted = true)
{
    // The message is JSON carried inside a JSON string, so its quotes arrive with a backslash
    // before them and the key has to be searched in that form.
    std::string key = "\\\"" + name + "\\\":" + (quoted ? "\\\"" : "");
    size_t at = m.find(key);
    if (at == std::string::npos) return "<none>";
    at += key.size();
    // A quoted value ends at the next escaped quote, a bare number at the comma or brace after it.
    // If neither is found, substr simply runs to the end of the text.
    size_t end = quoted ? m.find("\\\"", at) : m.find_first_of(",}", at);
    return m.substr(at, end - at);
}

int count_calls(gst::AgentCloud &cloud, const std::string &api)
{
    std::string text;
    fx::read_file(cloud.dir / "record.jsonl", &text);
    int n = 0;
    for (size_t at = text.find("\"api\": \"" + api + "\""); at != std::string::npos;
         at = text.find("\"api\": \"" + api + "\"", at + 1))
        n++;
    // The record may be written with or without a space after the colon. The compact form is tried
    // only when the spaced one gave nothing, so no call is counted twice.
    if (n == 0)
        for (size_t at = text.find("\"api\":\"" + api + "\""); at != std::string::npos;
             at = text.find("\"api\":\"" + api + "\"", at + 1))
            n++;
    return n;
}

TEST(LogStorage, FileGoesInPacketsAndTheResultIsProtocol45)
{
    ASSERT_NO_FATAL_FAILURE(gst::cloud_runtime_up());
    fx::TempRoot root(false);
    gst::AgentCloud cloud;
    ASSERT_TRUE(cloud.start(UUID, AUTHKEY));
    // The bucket named here stays in force when a later set changes only the provider; the objects
    // are looked up under gwlogs to the end.
    ASSERT_TRUE(cloud.set("{\"storage\":{\"bucket\":\"gwlogs\"},\"log_storage\":{\"provider\":\"cos\"}}"));
    fx::activate_on_cloud(root, cloud.gateway(), {"api.local-cloud.test", "gwlogs.store.local-cloud.test"});

    const std::string big = root.at("/tmp/big.tgz"), small = root.at("/tmp/small.tgz"), exact = root.at("/tmp/ex.tgz"),
                      huge = root.at("/tmp/huge.tgz");
    mkdir(root.at("/tmp").c_str(), 0755);
    // The three sizes cover the packet borders: 700000 = 2 * 307200 + 85600 is several packets
    // with a short last one, 1000 is less than one packet, and 307200 is exactly one.
    const std::string big_data = pattern(700000), small_data = pattern(1000), exact_data = pattern(307200);
    ASSERT_TRUE(fx::write_file(big, big_data));
    ASSERT_TRUE(fx::write_file(small, small_data));
    ASSERT_TRUE(fx::write_file(exact, exact_data));
    ASSERT_TRUE(fx::write_file(huge, std::string(KFS_FILE_MAX + 1, 'h')));

    // With the MQTT link down nothing else happens.
    EXPECT_EQ(-5890, kora_file_storage_upload(big.c_str(), KFS_BIZ_LOG));
    // No configuration request was recorded, so the missing link was noticed before the cloud was
    // asked.
    EXPECT_EQ(0, count_calls(cloud, API));

    netmgr_linkage_register(&g_lo);
    netmgr_linkage_init(nullptr);
    netmgr_linkage_set_status(&g_lo, 1);
    ASSERT_EQ(0, mqc_app_init());
    // The clock is a driven one, so timeouts in the code under test pass only while this thread
    // moves it, 20 ms for about every 2 ms of real time.
    std::atomic<bool> pump_on{true};
    std::thread pump([&] {
        while (pump_on) {
            htt::Clock::advance(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_EQ(0, mqc_app_start(nullptr));
    // A failed connect is only noted here, so the test still reaches the shutdown at the end,
    // where the pump thread is joined.
    bool up = wait_for([] { return mqc_get_conn_stat() == 1; }, 20000);
    EXPECT_TRUE(up);
    if (up) {
        // COS: 700000 bytes go as three numbered packets.
        ASSERT_EQ(0, kora_file_storage_upload(big.c_str(), KFS_BIZ_LOG));
        ASSERT_TRUE(wait_for([&] { return cloud.published(45).size() == 1; }, 10000));
        std::string m = cloud.published(45)[0];
        EXPECT_EQ("1,2,3", member(m, "logSuf")) << m;
        EXPECT_EQ("log", member(m, "bizType")) << m;
        EXPECT_EQ("gwlogs", member(m, "bucket")) << m;
        EXPECT_EQ("1", member(m, "source", false)) << m;
        EXPECT_EQ(cloud.dev_id, member(m, "devId")) << m;
        std::string url = member(m, "logUrl");
        ASSERT_EQ(0u, url.find("/gwlog/" + cloud.dev_id + "_")) << url;
        // The object name ends with the local file name. Taking the last 8 characters cannot
        // underflow, as the prefix asserted before is longer than that.
        EXPECT_EQ(".big.tgz", url.substr(url.size() - 8)) << url;
        std::string got;
        for (int i = 1; i <= 3; i++) {
            std::string part;
            EXPECT_TRUE(fx::read_file(cloud.dir / ("objects/gwlogs" + url + std::to_string(i)), &part)) << i;
            // The last packet holds the rest: 700000 - 614400 = 85600 bytes.
            EXPECT_EQ(i < 3 ? (size_t)KFS_PACKET_SIZE : 700000u - 2 * KFS_PACKET_SIZE, part.size());
            got += part;
        }
        EXPECT_TRUE(got == big_data);
        // One configuration served all three packets.
        EXPECT_EQ(1, count_calls(cloud, API));
        // The secret key of the configuration still held must not show up in the captured log.
        EXPECT_FALSE(htt::LogCapture::contains(kora_file_storage_cfg_get()->fields[KFS_SK]));
        // Closing drops the held configuration, so the next upload has to ask again and learns of
        // the provider change.
        kora_file_storage_session_close();

        // S3 (the log form: the content type is not signed): 1000 bytes go as one packet named
        // exactly like the object.
        ASSERT_TRUE(cloud.set("{\"log_storage\":{\"provider\":\"s3\"}}"));
        ASSERT_EQ(0, kora_file_storage_upload(small.c_str(), KFS_BIZ_LOG));
        ASSERT_TRUE(wait_for([&] { return cloud.published(45).size() == 2; }, 10000));
        m = cloud.published(45)[1];
        EXPECT_EQ("1", member(m, "logSuf")) << m;
        url = member(m, "logUrl");
        std::string part;
        EXPECT_TRUE(fx::read_file(cloud.dir / ("objects/gwlogs" + url), &part)) << url;
        EXPECT_TRUE(part == small_data);

        // 307200 bytes: two packets counted, one read, numbered 1; the list is "1".
        ASSERT_EQ(0, kora_file_storage_upload(exact.c_str(), KFS_BIZ_LOG));
        ASSERT_TRUE(wait_for([&] { return cloud.published(45).size() == 3; }, 10000));
        m = cloud.published(45)[2];
        EXPECT_EQ("1", member(m, "logSuf")) << m;
        url = member(m, "logUrl");
        // Emptied so that bytes of the previous file cannot take part in the next compare.
        part.clear();
        EXPECT_TRUE(fx::read_file(cloud.dir / ("objects/gwlogs" + url + "1"), &part)) << url;
        EXPECT_TRUE(part == exact_data);

        // Too large: refused before any cloud call.
        int calls = count_calls(cloud, API);
        EXPECT_EQ(-24, kora_file_storage_upload(huge.c_str(), KFS_BIZ_LOG));
        EXPECT_EQ(calls, count_calls(cloud, API));
        EXPECT_EQ(-30, kora_file_storage_upload(root.at("/tmp/none.tgz").c_str(), KFS_BIZ_LOG));

        // A 403 fails the packet with -2055; the upload runs once more with a fresh configuration.
        kora_file_storage_session_close();
        // Counted after the close: the next upload starts without a configuration, so its first
        // try makes one request and the repeat another, which gives calls + 2.
        calls = count_calls(cloud, API);
        ASSERT_TRUE(cloud.set("{\"faults\":{\"api\":\"object\",\"status\":403,\"once\":true}}"));
        EXPECT_EQ(0, kora_file_storage_upload(small.c_str(), KFS_BIZ_LOG));
        EXPECT_TRUE(htt::LogCapture::contains("http upload failed, do it again"));
        EXPECT_EQ(calls + 2, count_calls(cloud, API));
        ASSERT_TRUE(wait_for([&] { return cloud.published(45).size() == 4; }, 10000));
        // Without "once" the repeat meets the 403 as well, and the error goes back to the caller.
        ASSERT_TRUE(cloud.set("{\"faults\":{\"api\":\"object\",\"status\":403}}"));
        EXPECT_EQ(KFS_ERR_RESP, kora_file_storage_upload(small.c_str(), KFS_BIZ_LOG));
        ASSERT_TRUE(cloud.set("{\"faults\":null}"));
        EXPECT_EQ(nullptr, kora_file_storage_cfg_get()->fields[KFS_TOKEN]); // a failure drops the configuration

        // "nilm" drops the "log" configuration and fetches its own with version 1.1.
        ASSERT_EQ(0, kora_file_storage_upload(small.c_str(), KFS_BIZ_LOG));
        ASSERT_EQ(0, kora_file_storage_upload(small.c_str(), KFS_BIZ_NILM));
        // The total goes from 4 to 6 with these two uploads, so the failed one before them
        // published nothing.
        ASSERT_TRUE(wait_for([&] { return cloud.published(45).size() == 6; }, 10000));
        m = cloud.published(45)[5];
        EXPECT_EQ("nilm", member(m, "bizType")) << m;
        EXPECT_EQ(0u, member(m, "logUrl").find("/nilm/")) << m;

        // "file_upd_stop" ends an upload after its packet, without a report.
        kora_file_storage_session_close();
        // The put is called directly here, below the function that would fetch the configuration,
        // so it is fetched by hand.
        ASSERT_EQ(0, kora_file_storage_config_get());
        // The stop is published before the put begins, so the put must not forget a request that
        // is already waiting.
        qx_publish_event(KFS_STOP_EVENT, nullptr);
        EXPECT_EQ(-1, kora_file_storage_put_file(big.c_str()));
        EXPECT_TRUE(htt::LogCapture::contains("recv stop cmd"));
        // A missing message cannot be waited for, so it gets some time to appear before the total
        // is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(6u, cloud.published(45).size());
    }
    mqc_app_quit();
    // The clock keeps running until the MQTT loop has logged its end; stopped earlier, any wait on
    // driven time in that loop would not finish.
    wait_for([] { return htt::LogCapture::contains("quit mqtt while loop."); }, 15000);
    pump_on = false;
    pump.join();
    kora_file_storage_session_close();
}

// Except for 1, the list for a count n runs from 1 to n - 1, so 1 and 2 both give "1". The count
// of 19 takes the list into two-digit numbers.
TEST(LogStorageList, SuffixListOfAnyCount)
{
    char b[64];
    EXPECT_EQ(0, kora_file_storage_suffix_list(1, b, sizeof b));
    EXPECT_STREQ("1", b);
    EXPECT_EQ(0, kora_file_storage_suffix_list(2, b, sizeof b));
    EXPECT_STREQ("1", b);
    EXPECT_EQ(0, kora_file_storage_suffix_list(4, b, sizeof b));
    EXPECT_STREQ("1,2,3", b);
    EXPECT_EQ(0, kora_file_storage_suffix_list(19, b, sizeof b));
    EXPECT_STREQ("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18", b);
    // "1,2,3" needs 6 bytes with its terminator, so a buffer of 4 is refused with -2.
    char s[4];
    EXPECT_EQ(-2, kora_file_storage_suffix_list(4, s, sizeof s));
}

} // namespace
