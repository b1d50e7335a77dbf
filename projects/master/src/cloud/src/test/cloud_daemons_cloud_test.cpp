// The device OS daemons against the local cloud (tools/cloud), in-process, through the table that the
// panel's start-up gives the device OS: the version report, the dynamic configuration (time zone,
// summer time, rate rules, senior abilities) with its acknowledgement, the PSK key and the reset log
// reach the cloud with their exact bodies and what the cloud answers is applied and stored; the
// agent's protocol 27 (rate rules) and 41 (summer time) change them at once.
#include "cloud.h"

#include "../../../../../../components/cloud_link/test/agent_cloud_util.h"
#include "../../../../../../components/cloud_link/test/mqtt_test_util.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "kora_devos_utils.h"
#include "kora_svc_devos.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_port.h"
#include "uni_time.h"
#include "ws_db_gw.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

const std::string UUID = "koradaemon0123456789", AUTHKEY = "AkEyDaemon0123456789abcdefghijklm";
const char *kSchema = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100,"step":1,"scale":0}}])";
const char *kSdkFullVer = "koraos-gw-integrated_3.11.2_ssd201_eth-wifi-ble-gw-devrpl_0.0.8";

// Summer time of two years, in POSIX seconds.
const char *kDst = "[[1710054000,1730613600],[1741503600,1762063200]]";

struct Cloud : clt::AgentCloud {
    // Decrypted bodies of the API calls of that name, oldest first (the text as sent, with "t").
    std::vector<std::string> bodies(const std::string &api) const { return api_bodies(api); }
    // The cloud's stored device record (state.json).
    cJSON *device() const
    {
        std::string text;
        fx::read_file(dir / "state.json", &text);
        cJSON *st = cJSON_Parse(text.c_str());
        cJSON *d = cJSON_DetachItemFromObject(cJSON_GetObjectItem(st, "devices"), UUID.c_str());
        cJSON_Delete(st);
        return d;
    }
};

// A body without its trailing "t" member, which the request form appends.
std::string without_t(const std::string &body)
{
    size_t at = body.rfind(",\"t\":");
    if (at == std::string::npos)
        at = body.rfind("\"t\":");
    return at == std::string::npos ? body : body.substr(0, at) + "}";
}

std::string unformatted(cJSON *o)
{
    char *t = o ? cJSON_PrintUnformatted(o) : nullptr;
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

std::mutex g_mu;
std::vector<std::string> g_ability; // "senior.ability" data as published
int on_ability(void *data)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_ability.push_back(data ? unformatted((cJSON *)data) : "null");
    return 0;
}
std::vector<std::string> abilities()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_ability;
}

DP_CNTL_S *gw_dp(uint8_t id)
{
    DEV_CNTL_N_S *d = get_gw_cntl()->gw_dev_cntl;
    for (uint8_t i = 0; d && i < d->dp_num; i++)
        if (d->dp[i].dp_desc.id == id)
            return &d->dp[i];
    return nullptr;
}

class DaemonsCloud : public ::testing::Test {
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
        cloud = new Cloud();
        if (!cloud->start(UUID, AUTHKEY))
            return;
        // Everything the daemons fetch comes from the cloud's configuration.
        ASSERT_TRUE(fx::sh(cloud->cmd(
                        std::string("state --set '{\"dynamic_config\":{") +
                        "\"timezone\":{\"config\":{\"stdTimeZone\":\"-05:00\",\"dstIntervals\":" + kDst +
                        "},\"validTime\":600,\"ackId\":\"tz-1\"},"
                        "\"rateRule\":{\"rules\":[{\"dpIds\":[2],\"btime\":30,\"blimit\":5,\"time\":3600,"
                        "\"limit\":100},{\"dpIds\":[],\"btime\":1,\"blimit\":1,\"time\":60,\"limit\":20}],"
                        "\"ackId\":\"rr-1\"},"
                        "\"seniorAbility\":{\"ability\":{\"zigbeeSafeMode\":1},\"ackId\":\"sa-1\"}}}' >/dev/null")) ==
                    0);
        cloud->activate_gateway(*root);
        // The API host too, and the API's base URLs in the activation record.
        fx::write_file(root->at(KORA_CLOUD_CFG_FILE),
                       "{\"dns_static\":{\"mq.local-cloud.test\":\"127.0.0.1\",\"api.local-cloud.test\":\"127.0.0.1\"},"
                       "\"tls_root_ca\":\"" +
                           cloud->ca() + "\",\"mqtt_port_tls\":" + std::to_string(cloud->port_tls()) +
                           ",\"mqtt_port\":" + std::to_string(cloud->port_plain()) + "}");
        kora_cloud_cfg_reset();
        std::string st;
        fx::sh(cloud->cmd("state"), &st);
        cJSON *s = cJSON_Parse(st.c_str());
        std::string base = clt::AgentCloud::field(cJSON_GetObjectItem(s, "runtime"), "base_url");
        cJSON_Delete(s);
        fx::GatewayIdentity ident;
        ident.api_tls_url = base;
        ident.api_url = base;
        ident.uuid = UUID;
        ident.authkey = AUTHKEY;
        fx::set_gateway_identity(ident);
        GW_CNTL_S *gw = get_gw_cntl();
        snprintf(gw->gw_actv.time_z, sizeof gw->gw_actv.time_z, "+08:00");
        gw->gw_base.psk_key[0] = 0;
        gw->gw_actv.psk21_key[0] = 0;
        snprintf(gw->gw_if.swv, sizeof gw->gw_if.swv, "1.4.2");
        snprintf(gw->gw_if.bv, sizeof gw->gw_if.bv, "3.11.2");
        gw->gw_if.attr_num = 1;
        gw->gw_if.attr[0].tp = 9;
        snprintf(gw->gw_if.attr[0].ver, sizeof gw->gw_if.attr[0].ver, "7.4.3");
        snprintf(gw->gw_if.attr[0].md5, sizeof gw->gw_if.attr[0].md5, "0123456789abcdef0123456789abcdef");
        gw->gw_if.sync = 1;
        ASSERT_EQ(0, wd_gw_desc_if_write(&gw->gw_if));
        ASSERT_EQ(0, wd_gw_actv_if_write(&gw->gw_actv));
        gw->inited = 1;
        ASSERT_EQ(0, gw_create_dev_cntl(cloud->dev_id.c_str(), kSchema, &gw->gw_dev_cntl));
        ASSERT_EQ(0, qx_subscribe_event("senior.ability", "daemons.test", on_ability, SUBSCRIBE_TYPE_NORMAL));

        kora_devos_set_ext_ops(app::cloud_devos_ops());
        netmgr_linkage_register(&g_lo);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&g_lo, 1);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, kora_devos_mqc_reg());
        // About 3 s of the gateway's clock per real second: the daemons' 1 s to 10 s starts pass
        // in a few real seconds, the daily repeat of the configuration never.
        pump = new mqt::ClockPump(3);
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(mqt::wait_until([] { return mqc_get_conn_stat() == 1 && netmgr_get_net_stat() == 2; }, 20000));
        ASSERT_TRUE(cloud->agent_online());
        ASSERT_EQ(0, kora_svc_devos_daemons_start());
    }
    static void TearDownTestSuite()
    {
        int before = mqt::Log::count("quit mqtt while loop.");
        mqc_app_quit();
        mqt::wait_until([&] { return mqt::Log::count("quit mqtt while loop.") > before; }, 15000);
        delete pump;
        kora_devos_set_ext_ops(nullptr);
        if (cloud)
            cloud->stop();
        delete cloud;
        ws_db_uninit();
        delete root;
    }
    void SetUp() override { ASSERT_TRUE(cloud && cloud->ok) << "the local cloud did not start"; }
};
Cloud *DaemonsCloud::cloud;
fx::TempRoot *DaemonsCloud::root;
mqt::ClockPump *DaemonsCloud::pump;

TEST_F(DaemonsCloud, TheVersionsAreReportedOnceWithTheGatewayFirstAndItsAttachment)
{
    ASSERT_TRUE(mqt::wait_until([] { return get_gw_cntl()->gw_if.sync == 0; }, 20000));
    auto b = cloud->bodies("kora.device.versions.update");
    ASSERT_EQ(1u, b.size());
    const std::string versions = "[{\"otaChannel\":0,\"protocolVer\":\"2.3\",\"devAttribute\":" +
                                 std::to_string(kora_devos_get_dev_attribute() | 0x47) + ",\"sdkFullVer\":\"" +
                                 kSdkFullVer +
                                 "\",\"baselineVer\":\"3.11.2\",\"softVer\":\"1.4.2\",\"cadVer\":\"1.0.5\","
                                 "\"cdVer\":\"1.0.0\"},{\"otaChannel\":9,\"softVer\":\"7.4.3\",\"md5\":"
                                 "\"0123456789abcdef0123456789abcdef\"}]";
    // The array travels as a JSON text.
    cJSON *body = cJSON_Parse(b[0].c_str());
    ASSERT_NE(nullptr, body) << b[0];
    EXPECT_EQ(versions, clt::AgentCloud::field(body, "versions"));
    cJSON_DeleteItemFromObject(body, "t");
    EXPECT_EQ(1, cJSON_GetArraySize(body)) << b[0];
    cJSON_Delete(body);
    // The cloud took it (its store keeps its own member order); the cleared flag is stored.
    cJSON *dev = cloud->device();
    cJSON *want = cJSON_Parse(versions.c_str());
    EXPECT_TRUE(cJSON_Compare(want, cJSON_GetObjectItem(dev, "versions"), 1))
        << unformatted(cJSON_GetObjectItem(dev, "versions"));
    cJSON_Delete(want);
    cJSON_Delete(dev);
    GW_DESC_IF_S di = {};
    ASSERT_EQ(0, wd_gw_desc_if_read(&di));
    EXPECT_EQ(0, di.sync);
}

TEST_F(DaemonsCloud, TheFirstConfigurationAsksForEveryPartAndIsAppliedStoredAndAcknowledged)
{
    ASSERT_TRUE(mqt::wait_until([] { return !cloud->bodies("kora.device.dynamic.config.ack").empty(); }, 20000));
    auto get = cloud->bodies("kora.device.dynamic.config.get");
    ASSERT_EQ(1u, get.size());
    EXPECT_EQ("{\"type\":\"[\\\"timezone\\\",\\\"rateRule\\\",\\\"seniorAbility\\\"]\"}", without_t(get[0]));
    auto ack = cloud->bodies("kora.device.dynamic.config.ack");
    ASSERT_EQ(1u, ack.size());
    EXPECT_EQ("{\"ackList\":[{\"type\":\"timezone\",\"ackId\":\"tz-1\"},{\"type\":\"rateRule\",\"ackId\":\"rr-1\"},"
              "{\"type\":\"seniorAbility\",\"ackId\":\"sa-1\"}]}",
              without_t(ack[0]));

    // Time zone and summer time: in force and stored.
    GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
    EXPECT_STREQ("-05:00", ai->time_z);
    EXPECT_STREQ(kDst, ai->s_time_z);
    int zone = 0;
    uni_get_time_zone_seconds(&zone);
    EXPECT_EQ(-5 * 3600, zone);
    SUM_ZONE_TBL_S tbl = {};
    ASSERT_EQ(0, uni_get_sum_zone_tbl(&tbl));
    ASSERT_EQ(2u, tbl.cnt);
    EXPECT_EQ(1710054000u, tbl.zone[0].pos_start);
    EXPECT_EQ(1730613600u, tbl.zone[0].pos_end);
    EXPECT_EQ(1741503600u, tbl.zone[1].pos_start);
    EXPECT_EQ(1762063200u, tbl.zone[1].pos_end);
    EXPECT_TRUE(uni_time_in_sum_zone(1720000000u));
    EXPECT_FALSE(uni_time_in_sum_zone(1735000000u));
    GW_ACTV_IF_S stored = {};
    ASSERT_EQ(0, wd_gw_actv_if_read(&stored));
    EXPECT_STREQ("-05:00", stored.time_z);
    EXPECT_STREQ(kDst, stored.s_time_z);

    // Rate rules: DP 2's short and long rules, the gateway-wide rule; DP 1 keeps the default.
    DP_CNTL_S *dp2 = gw_dp(2), *dp1 = gw_dp(1);
    ASSERT_TRUE(dp1 && dp2);
    EXPECT_EQ(30u, dp2->short_rule.period);
    EXPECT_EQ(5u, dp2->short_rule.limit);
    EXPECT_EQ(3600u, dp2->long_rule.period);
    EXPECT_EQ(100u, dp2->long_rule.limit);
    EXPECT_EQ(60u, dp1->short_rule.period);
    EXPECT_EQ(200u, dp1->short_rule.limit);
    EXPECT_EQ(0u, dp1->long_rule.period);
    EXPECT_EQ(60u, kora_devos_get_all_dp_rate_rule()->period);
    EXPECT_EQ(20u, kora_devos_get_all_dp_rate_rule()->limit);

    // The senior abilities are handed on as they came.
    ASSERT_TRUE(mqt::wait_until([] { return !abilities().empty(); }));
    EXPECT_EQ(std::vector<std::string>{"{\"zigbeeSafeMode\":1}"}, abilities());
}

TEST_F(DaemonsCloud, TheMissingPskKeyIsFetchedOnceAndNeverLogged)
{
    ASSERT_TRUE(mqt::wait_until([] { return get_gw_cntl()->gw_base.psk_key[0] != 0; }, 20000));
    auto b = cloud->bodies("kora.device.uuid.pskkey.get");
    ASSERT_EQ(1u, b.size());
    EXPECT_EQ("{}", without_t(b[0]));
    cJSON *dev = cloud->device();
    const std::string key = clt::AgentCloud::field(dev, "psk_key");
    cJSON_Delete(dev);
    ASSERT_FALSE(key.empty());
    EXPECT_STREQ(key.c_str(), get_gw_cntl()->gw_base.psk_key);
    EXPECT_EQ(std::string::npos, mqt::Log::all().find(key));
    // The key is kept in the encrypted store, so the next start has it.
    uint8_t *v = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, wd_common_read("gw_psk_key", &v, &len));
    EXPECT_EQ(key, std::string((const char *)v, len));
    wd_common_free(v);
}

TEST_F(DaemonsCloud, TheResetLogIsReportedOnce)
{
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("put rst log finish") > 0; }, 20000));
    auto b = cloud->bodies("velm.online.debug.log");
    ASSERT_EQ(1u, b.size());
    cJSON *body = cJSON_Parse(b[0].c_str());
    std::string reason = clt::AgentCloud::field(body, "data");
    cJSON_Delete(body);
    EXPECT_FALSE(reason.empty()) << b[0];
    EXPECT_EQ(std::string::npos, reason.find_first_not_of("-0123456789")) << b[0];
    EXPECT_EQ(0, mqt::Log::count("put rst log err"));
}

TEST_F(DaemonsCloud, ProtocolTwentySevenFetchesTheRateRulesAtOnceAndAcknowledgesThem)
{
    ASSERT_TRUE(mqt::wait_until([] { return !cloud->bodies("kora.device.dynamic.config.ack").empty(); }, 20000));
    ASSERT_EQ(0, fx::sh(cloud->cmd("state --set '{\"dynamic_config\":{\"rateRule\":{\"rules\":[{\"dpIds\":[1],"
                                   "\"btime\":10,\"blimit\":2,\"time\":600,\"limit\":30}],\"ackId\":\"rr-2\"}}}' "
                                   ">/dev/null")));
    size_t gets = cloud->bodies("kora.device.dynamic.config.get").size();
    ASSERT_EQ(0, cloud->send("27 '{\"cfgType\":\"rateRule\"}'"));
    ASSERT_TRUE(mqt::wait_until([] { return cloud->bodies("kora.device.dynamic.config.ack").size() >= 2; }, 20000));
    auto get = cloud->bodies("kora.device.dynamic.config.get");
    ASSERT_EQ(gets + 1, get.size());
    EXPECT_EQ("{\"type\":\"[\\\"rateRule\\\"]\"}", without_t(get.back()));
    EXPECT_EQ("{\"ackList\":[{\"type\":\"rateRule\",\"ackId\":\"rr-2\"}]}",
              without_t(cloud->bodies("kora.device.dynamic.config.ack").back()));
    // The new rules replace the old ones: DP 1 has its own, DP 2 and the gateway-wide rule are reset.
    DP_CNTL_S *dp1 = gw_dp(1), *dp2 = gw_dp(2);
    ASSERT_TRUE(dp1 && dp2);
    EXPECT_EQ(10u, dp1->short_rule.period);
    EXPECT_EQ(2u, dp1->short_rule.limit);
    EXPECT_EQ(600u, dp1->long_rule.period);
    EXPECT_EQ(30u, dp1->long_rule.limit);
    EXPECT_EQ(60u, dp2->short_rule.period);
    EXPECT_EQ(200u, dp2->short_rule.limit);
    EXPECT_EQ(0u, dp2->long_rule.period);
    EXPECT_EQ(0u, kora_devos_get_all_dp_rate_rule()->period);
    // The time zone stays as it was.
    EXPECT_STREQ("-05:00", kora_iot_get_gw_actv()->time_z);

    // Another configuration type changes nothing and asks nothing.
    ASSERT_EQ(0, cloud->send("27 '{\"cfgType\":\"weather\"}'"));
    ASSERT_EQ(0, cloud->send("27 '{}'"));
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("no find cfg type") > 0; }));
    EXPECT_EQ(gets + 1, cloud->bodies("kora.device.dynamic.config.get").size());
}

TEST_F(DaemonsCloud, ProtocolFortyOneSetsTheSummerTimeAtOnceAndStoresIt)
{
    ASSERT_TRUE(mqt::wait_until([] { return !cloud->bodies("kora.device.dynamic.config.ack").empty(); }, 20000));
    const std::string dst = "[[1773000000,1793000000]]";
    ASSERT_EQ(0, cloud->send("41 '{\"dstIntervals\":" + dst + "}'"));
    ASSERT_TRUE(mqt::wait_until([&] { return dst == kora_iot_get_gw_actv()->s_time_z; }));
    SUM_ZONE_TBL_S tbl = {};
    ASSERT_TRUE(mqt::wait_until([&] { return uni_get_sum_zone_tbl(&tbl) == 0 && tbl.cnt == 1; }));
    EXPECT_EQ(1773000000u, tbl.zone[0].pos_start);
    EXPECT_EQ(1793000000u, tbl.zone[0].pos_end);
    GW_ACTV_IF_S stored = {};
    ASSERT_EQ(0, wd_gw_actv_if_read(&stored));
    EXPECT_EQ(dst, stored.s_time_z);
    EXPECT_STREQ("-05:00", stored.time_z);

    // Without intervals nothing changes.
    ASSERT_EQ(0, cloud->send("41 '{\"other\":1}'"));
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("not found dstIntervals") > 0; }));
    EXPECT_EQ(dst, kora_iot_get_gw_actv()->s_time_z);
}

// The number after "key" in the last log line holding it; -1 when none.
long logged_number(const std::string &line_part, const std::string &key)
{
    auto lines = mqt::Log::matching(line_part);
    if (lines.empty())
        return -1;
    size_t at = lines.back().find(key);
    return at == std::string::npos ? -1 : strtol(lines.back().c_str() + at + key.size(), nullptr, 10);
}

TEST_F(DaemonsCloud, AFailedVersionReportIsRetriedWithinItsBackoff)
{
    ASSERT_TRUE(mqt::wait_until([] { return get_gw_cntl()->gw_if.sync == 0; }, 20000));
    size_t before = cloud->bodies("kora.device.versions.update").size();
    ASSERT_EQ(0, fx::sh(cloud->cmd("state --set '{\"faults\":{\"error\":\"SYSTEM_ERROR\","
                                   "\"api\":\"kora.device.versions.update\",\"once\":true}}' >/dev/null")));
    get_gw_cntl()->gw_if.sync = 1;
    ASSERT_EQ(0, kora_svc_devos_ver_report_kick());
    ASSERT_TRUE(mqt::wait_until([] { return get_gw_cntl()->gw_if.sync == 0; }, 20000));
    EXPECT_EQ(before + 2, cloud->bodies("kora.device.versions.update").size());
    // The first failure waits 1 s plus a random 0 to 2 s (backoff value 3).
    long next = logged_number("update ver err:", "next:");
    EXPECT_GE(next, 1000);
    EXPECT_LE(next, 3000);
}

// Last: it moves the clock by a day.
TEST_F(DaemonsCloud, TheDailyFetchAsksForTimeZoneAndAbilitiesKeepsTheRateRulesAndRetriesAFailureInMinutes)
{
    ASSERT_TRUE(mqt::wait_until([] { return !cloud->bodies("kora.device.dynamic.config.ack").empty(); }, 20000));
    ASSERT_EQ(0, fx::sh(cloud->cmd("state --set '{\"faults\":{\"error\":\"SYSTEM_ERROR\","
                                   "\"api\":\"kora.device.dynamic.config.get\",\"once\":true}}' >/dev/null")));
    DP_CNTL_S *dp1 = gw_dp(1);
    ASSERT_TRUE(dp1);
    const DP_RATE_RULE_S short_before = dp1->short_rule, long_before = dp1->long_rule;
    size_t gets = cloud->bodies("kora.device.dynamic.config.get").size();
    size_t acks = cloud->bodies("kora.device.dynamic.config.ack").size();
    mqt::advance(86400000);
    ASSERT_TRUE(mqt::wait_until([&] { return mqt::Log::count("next_min:") > 0; }, 20000));
    EXPECT_EQ(gets + 1, cloud->bodies("kora.device.dynamic.config.get").size());
    long min = logged_number("next_min:", "next_min:");
    EXPECT_GE(min, 5);
    EXPECT_LE(min, 10);
    mqt::advance((uint64_t)min * 60000);
    ASSERT_TRUE(mqt::wait_until([&] { return cloud->bodies("kora.device.dynamic.config.ack").size() > acks; }, 20000));
    auto get = cloud->bodies("kora.device.dynamic.config.get");
    ASSERT_EQ(gets + 2, get.size());
    EXPECT_EQ("{\"type\":\"[\\\"timezone\\\",\\\"seniorAbility\\\"]\"}", without_t(get.back()));
    EXPECT_EQ("{\"ackList\":[{\"type\":\"timezone\",\"ackId\":\"tz-1\"},"
              "{\"type\":\"seniorAbility\",\"ackId\":\"sa-1\"}]}",
              without_t(cloud->bodies("kora.device.dynamic.config.ack").back()));
    // An answer without rate rules leaves the rules the cloud gave before.
    EXPECT_EQ(short_before.period, dp1->short_rule.period);
    EXPECT_EQ(short_before.limit, dp1->short_rule.limit);
    EXPECT_EQ(long_before.period, dp1->long_rule.period);
    EXPECT_EQ(long_before.limit, dp1->long_rule.limit);
    EXPECT_EQ(600u, dp1->long_rule.period);
}

} // namespace
