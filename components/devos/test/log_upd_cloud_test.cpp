// Log upload and online log against the local cloud: the agent's "logUpd_Start" makes the gateway
// answer on protocol 23, upload its log file to the object store (S3 signed) and tell where it
// went; the meta data and the environment property reach the cloud API once; protocol-55
// commands are answered and "mqttRLog" lines arrive on the real-time log topic. Nothing secret
// shows in the log at the trace level.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../cloud_http/test/gw_svc_test_util.h"
#include "cloud_storage.h"
#include "com_mmod.h"
#include "dns_cache.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "kora_devos_log_upd.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_svc_online_log.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_port.h"
#include "pal_workq_service.h"
#include "uni_utilities.h"
#include "ws_db_gw.h"

namespace {

const std::string UUID = "uuidlogupload001", AUTHKEY = "AuthKeyLogUpload0123456789abcdef";

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, sizeof((PAL_IP_INFO_S *)out)->ip, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

bool wait_for(const std::function<bool()> &f, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

std::mutex g_mu;
std::string g_file;
std::vector<int> g_fins;

int get_name(char *buf, int size)
{
    std::lock_guard<std::mutex> g(g_mu);
    snprintf(buf, (size_t)size, "%s", g_file.c_str());
    return 0;
}
int fin(int state)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_fins.push_back(state);
    return 0;
}

// What the gateway published, from the cloud's records.
struct Msg {
    std::string topic, data, body, text;
    int protocol = -1;
};
std::vector<Msg> published(const gst::AgentCloud &c)
{
    std::string all;
    fx::read_file(c.dir / "record.jsonl", &all);
    std::vector<Msg> out;
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos)
            nl = all.size();
        cJSON *r = cJSON_Parse(all.substr(at, nl - at).c_str());
        at = nl + 1;
        if (r && gst::AgentCloud::field(r, "dir") == "in" && gst::AgentCloud::field(r, "kind") == "mqtt") {
            Msg m;
            m.topic = gst::AgentCloud::field(r, "topic");
            m.body = gst::AgentCloud::field(r, "body");
            m.text = gst::AgentCloud::field(r, "text");
            cJSON *j = cJSON_GetObjectItem(r, "json");
            cJSON *p = cJSON_GetObjectItem(j, "protocol");
            m.protocol = cJSON_IsNumber(p) ? p->valueint : -1;
            cJSON *d = cJSON_GetObjectItem(j, "data");
            if (d) {
                char *t = cJSON_PrintUnformatted(d);
                m.data = t ? t : "";
                cJSON_free(t);
            }
            out.push_back(m);
        }
        cJSON_Delete(r);
    }
    return out;
}
std::vector<std::string> data_of(const gst::AgentCloud &c, int protocol)
{
    std::vector<std::string> r;
    for (auto &m : published(c))
        if (m.protocol == protocol)
            r.push_back(m.data);
    return r;
}
// The same JSON (the cloud's records keep their own member order).
bool same_json(const std::string &a, const std::string &b)
{
    cJSON *x = cJSON_Parse(a.c_str()), *y = cJSON_Parse(b.c_str());
    bool eq = x && y && cJSON_Compare(x, y, 1);
    cJSON_Delete(x);
    cJSON_Delete(y);
    return eq;
}
bool seen(const gst::AgentCloud &c, int protocol, const std::string &data)
{
    for (auto &d : data_of(c, protocol))
        if (same_json(d, data))
            return true;
    return false;
}
// Decrypted bodies of the cloud API calls of that name.
std::vector<std::string> api_bodies(const gst::AgentCloud &c, const std::string &name)
{
    std::string all;
    fx::read_file(c.dir / "record.jsonl", &all);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos)
            nl = all.size();
        std::string line = all.substr(at, nl - at);
        at = nl + 1;
        if (line.find("\"kind\": \"api\"") == std::string::npos && line.find("\"kind\":\"api\"") == std::string::npos)
            continue;
        if (line.find(name) != std::string::npos)
            out.push_back(line);
    }
    return out;
}

std::string hex_of(const std::string &s)
{
    static const char h[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += h[c >> 4];
        r += h[c & 15];
    }
    return r;
}

LOG_LEVEL level()
{
    LOG_LEVEL lv = -1;
    pal_log_get_level(&lv);
    return lv;
}

TEST(LogUpdCloud, StartUploadsTheFileAndTheOnlineLogAnswersItsCommands)
{
    ASSERT_NO_FATAL_FAILURE(gst::cloud_runtime_up()); // the log captured at trace level: every line any module writes
    fx::TempRoot root(false);
    ASSERT_EQ(0, mkdir(root.at("/data").c_str(), 0755));
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    gst::AgentCloud cloud;
    ASSERT_TRUE(cloud.start(UUID, AUTHKEY));
    ASSERT_TRUE(cloud.set("{\"storage\":{\"provider\":\"s3\",\"bucket\":\"logbkt\"}}"));
    fx::activate_on_cloud(root, cloud.gateway(), {"api.local-cloud.test", "logbkt.store.local-cloud.test"});

    std::string log(150000, 0);
    for (size_t i = 0; i < log.size(); i++)
        log[i] = (char)((i * 13 + (i >> 8)) & 0xFF);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_file = root.at("/tmp/kora_log.tar.gz");
    }
    mkdir(root.at("/tmp").c_str(), 0755);
    ASSERT_TRUE(fx::write_file(g_file, log));

    ASSERT_EQ(0, kora_svc_online_log_init("lc-env"));
    ASSERT_EQ(0, kora_log_upd_init());
    LOG_UPD_CBS_S cbs = {get_name, fin};
    kora_devos_log_upd_set_cbs(&cbs);

    netmgr_linkage_register(&g_lo);
    netmgr_linkage_init(nullptr);
    netmgr_linkage_set_status(&g_lo, 1);
    ASSERT_EQ(0, mqc_app_init());
    ASSERT_EQ(0, cloud_operation_init());

    std::atomic<bool> pump_on{true};
    std::thread pump([&] {
        while (pump_on) {
            htt::Clock::advance(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_EQ(0, mqc_app_start(nullptr));
    bool up = wait_for([] { return mqc_get_conn_stat() == 1; }, 20000);
    EXPECT_TRUE(up);
    if (up) {
        ASSERT_EQ(0, kora_svc_online_log_active(0));
        // The gateway's support and environment reach the cloud once it is online.
        EXPECT_TRUE(wait_for([&] { return !api_bodies(cloud, "kora.device.meta.save").empty(); }, 20000));
        auto meta = api_bodies(cloud, "kora.device.meta.save");
        ASSERT_FALSE(meta.empty());
        EXPECT_NE(std::string::npos, meta[0].find("supportLogUpd")) << meta[0];
        EXPECT_TRUE(wait_for([&] { return !api_bodies(cloud, "kora.device.property.save").empty(); }, 20000));
        auto prop = api_bodies(cloud, "kora.device.property.save");
        ASSERT_FALSE(prop.empty());
        EXPECT_NE(std::string::npos, prop[0].find("embed_sys_env")) << prop[0];
        EXPECT_NE(std::string::npos, prop[0].find("lc-env")) << prop[0];
        EXPECT_TRUE(wait_for(
            [] {
                uint8_t *d = nullptr;
                uint32_t n = 0;
                bool ok = wd_common_read("em_sys_env", &d, &n) == 0 && n == 20 && !strcmp((char *)d, "lc-env");
                if (d)
                    wd_common_free(d);
                return ok;
            },
            5000));
        EXPECT_TRUE(wait_for([] { return htt::LogCapture::contains("log upd meta report done"); }, 5000));

        // The query announces the file; the start uploads it.
        pal_log_set_level(LOG_LEVEL_INFO);
        ASSERT_EQ(0, cloud.send("22 '{\"reqType\":\"logUpd_Qry\",\"data\":{}}'"));
        const std::string qry = "{\"reqType\":\"logUpd_Qry\",\"data\":{\"logType\":1,\"signal\":-30},\"status\":0}";
        EXPECT_TRUE(wait_for([&] { return seen(cloud, 23, qry); }, 15000));
        ASSERT_EQ(0, cloud.send("22 '{\"reqType\":\"logUpd_Start\",\"data\":{\"ts\":60}}'"));
        const std::string fin4 = "{\"reqType\":\"logUpd_Fin\",\"data\":{\"signal\":-30},\"status\":0}";
        EXPECT_TRUE(wait_for([&] { return seen(cloud, 23, fin4); }, 30000));
        auto p23 = data_of(cloud, 23);
        ASSERT_EQ(3u, p23.size());
        EXPECT_TRUE(same_json("{\"reqType\":\"logUpd_Start\",\"data\":{\"name\":\"\",\"signal\":-30},\"status\":0}",
                              p23[1]))
            << p23[1];
        // Where it went: the log path, the device id, the local time and the base name.
        auto p45 = data_of(cloud, 45);
        ASSERT_EQ(1u, p45.size());
        cJSON *r = cJSON_Parse(p45[0].c_str());
        ASSERT_NE(nullptr, r) << p45[0];
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(r, "success")));
        EXPECT_EQ("logbkt", gst::AgentCloud::field(r, "bucket"));
        EXPECT_EQ("log", gst::AgentCloud::field(r, "bizType"));
        // 150000 bytes fit one packet, stored under the object's own name.
        EXPECT_EQ("1", gst::AgentCloud::field(r, "logSuf"));
        std::string url = gst::AgentCloud::field(r, "logUrl");
        cJSON_Delete(r);
        EXPECT_EQ(0u, url.find("/gwlog/" + cloud.dev_id + "_")) << url;
        EXPECT_EQ(".kora_log.tar.gz", url.substr(url.size() - 16)) << url;
        std::string got;
        EXPECT_TRUE(fx::read_file(cloud.dir / ("objects/logbkt" + url), &got)) << url;
        EXPECT_TRUE(got == log);
        {
            std::lock_guard<std::mutex> g(g_mu);
            EXPECT_EQ(std::vector<int>{0}, g_fins);
        }
        EXPECT_EQ(0, kora_log_upd_get_state());
        EXPECT_EQ(LOG_LEVEL_INFO, level()); // given back when the upload ended

        // Online log commands over protocol 55.
        const std::string ts = std::to_string(uni_time_get_posix() + 3600);
        ASSERT_EQ(0, cloud.send("55 '{\"reqType\":\"localLog\",\"data\":{\"level\":5,\"ts\":" + ts + "}}'"));
        EXPECT_TRUE(wait_for([&] { return seen(cloud, 55, "{\"reqType\":\"localLog\",\"data\":{\"ret\":true}}"); },
                             15000));
        EXPECT_EQ(LOG_LEVEL_TRACE, level());
        ASSERT_EQ(0, cloud.send("55 '{\"reqType\":\"localLog\",\"data\":{\"level\":6,\"ts\":" + ts + "}}'"));
        EXPECT_TRUE(wait_for([&] { return seen(cloud, 55, "{\"reqType\":\"localLog\",\"data\":{\"ret\":false}}"); },
                             15000));
        EXPECT_EQ(LOG_LEVEL_TRACE, level());
        ASSERT_EQ(0, cloud.send("55 '{\"reqType\":\"lanLog\",\"data\":{\"port\":0,\"ts\":" + ts + "}}'"));
        EXPECT_TRUE(
            wait_for([&] { return seen(cloud, 55, "{\"reqType\":\"lanLog\",\"data\":{\"ret\":false}}"); }, 15000));
        ASSERT_EQ(0, cloud.send("55 '{\"reqType\":\"uploadDevData\",\"data\":{}}'"));
        EXPECT_TRUE(wait_for(
            [&] {
                for (auto &m : published(cloud))
                    if (m.body.find("\"data\":not support") != std::string::npos)
                        return true;
                return false;
            },
            15000));
        ASSERT_EQ(0, cloud.send("55 '{\"reqType\":\"mqttRLog\",\"data\":{\"ts\":" + ts + "}}'"));
        EXPECT_TRUE(
            wait_for([&] { return seen(cloud, 55, "{\"reqType\":\"mqttRLog\",\"data\":{\"ret\":true}}"); }, 15000));
        PR_NOTICE("real-time probe line");
        const std::string topic = "log/realtime/" + cloud.dev_id;
        EXPECT_TRUE(wait_for(
            [&] {
                for (auto &m : published(cloud))
                    if (m.topic == topic && m.text.find("real-time probe line\r\n") != std::string::npos)
                        return true;
                return false;
            },
            15000));
        // The real-time log does not feed on its own publishing: the count of lines settles.
        auto count_rt = [&] {
            size_t n = 0;
            for (auto &m : published(cloud))
                n += m.topic == topic;
            return n;
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        size_t n1 = count_rt();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_LT(count_rt(), n1 + 20);
        pal_log_set_level(LOG_LEVEL_INFO);
    }
    kora_svc_online_log_deinit();
    kora_log_upd_deinit();
    mqc_app_quit();
    wait_for([] { return htt::LogCapture::contains("quit mqtt while loop."); }, 15000);
    pump_on = false;
    pump.join();
    cloud_operation_reset();

    // No secret of the gateway or of the storage credentials was logged, in text or in hex.
    std::string state;
    fx::sh(cloud.cmd("state"), &state);
    const std::string all = htt::LogCapture::all();
    for (const std::string &secret : {cloud.sec_key, cloud.local_key}) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(std::string::npos, all.find(secret));
        EXPECT_EQ(std::string::npos, all.find(hex_of(secret)));
    }
    std::string creds;
    fx::read_file(cloud.dir / "state.json", &creds);
    cJSON *st = cJSON_Parse(creds.c_str());
    std::string sk = gst::AgentCloud::field(cJSON_GetObjectItem(st, "storage_creds"), "sk");
    std::string tok = gst::AgentCloud::field(cJSON_GetObjectItem(st, "storage_creds"), "token");
    cJSON_Delete(st);
    EXPECT_FALSE(sk.empty());
    if (!sk.empty()) {
        EXPECT_EQ(std::string::npos, all.find(sk));
    }
    if (!tok.empty()) {
        EXPECT_EQ(std::string::npos, all.find(tok));
    }
    ws_db_uninit();
}

} // namespace
