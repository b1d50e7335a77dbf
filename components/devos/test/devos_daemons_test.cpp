// Device OS daemons and cloud commands on the driven clock: dynamic configuration with its
// acknowledgements, summer time and rate-rule commands, the signal query, version reports.
#include "devos_test_util.h"
#include "nw_status_fixture.h"

#include "dev_cntl.h"
#include "kora_iot_func_mark.h"

#include <cjson/cJSON.h>

using namespace devos_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

const char *k_dyn =
    "{\"timezone\":{\"config\":{\"stdTimeZone\":\"+02:00\",\"dstIntervals\":[[1000,2000],[3000,4000]]},\"ackId\":\"tz1\"},"
    "\"rateRule\":{\"rules\":[],\"ackId\":\"rr1\"},\"seniorAbility\":{\"ability\":{\"deabipuWFx\":\"true\"},\"ackId\":\"sa1\"}}";

class Daemons : public DevosFixture {
protected:
    void SetUp() override
    {
        DevosFixture::SetUp();
        kora_gw_func_mark_init();
        cloud().dyn_rt = 0;
        cloud().dyn_answer = k_dyn;
        store_activated();
        restart_store();
        kora_svc_devos_init_param p = product();
        ASSERT_EQ(kora_svc_devos_init(&p), 0);
        drain();
        ASSERT_EQ(kora_svc_devos_get_state(), 3);
    }
    void run_for(uint64_t ms, uint64_t step = 1000)
    {
        for (uint64_t t = 0; t < ms; t += step) {
            advance(step);
            drain();
        }
    }
    int cmd(int (*handler)(void *), const char *json)
    {
        cJSON *root = cJSON_Parse(json);
        int rt = handler(root);
        cJSON_Delete(root);
        drain();
        return rt;
    }
};

TEST_F(Daemons, DynamicConfigurationIsAppliedStoredAndAcknowledged)
{
    EXPECT_EQ(cloud().protos, (std::vector<int>{11, 41, 27}));
    EXPECT_EQ(cloud().exts, std::vector<std::string>{"sigQry"});
    run_for(10000);
    ASSERT_EQ(cloud().dyn_masks, std::vector<uint32_t>{0xFFFF});
    EXPECT_EQ(cloud().acks, std::vector<std::string>{"tz1,rr1,sa1"});
    SUM_ZONE_TBL_S tbl;
    ASSERT_EQ(uni_get_sum_zone_tbl(&tbl), 0);
    EXPECT_EQ(tbl.cnt, 2u);
    EXPECT_EQ(tbl.zone[1].pos_start, 3000u);
    int safe = -1;
    ASSERT_EQ(kora_iot_func_mark_get(3, &safe), 0);
    EXPECT_EQ(safe, 1);
    restart_store();
    GW_ACTV_IF_S a;
    ASSERT_EQ(wd_gw_actv_if_read(&a), 0);
    EXPECT_STREQ(a.time_z, "+02:00");
    EXPECT_STREQ(a.s_time_z, "[[1000,2000],[3000,4000]]");
    // The next fetch, a day later, asks for time zone and senior abilities only.
    run_for(86400000, 3600000);
    // The fetch runs on the work queue after its timer.
    ASSERT_TRUE(wait_for([] { return cloud().dyn_masks.size() == 2; }));
    EXPECT_EQ(cloud().dyn_masks[1], 5u);
}

TEST_F(Daemons, AnAnswerWithoutRateRulesKeepsTheRulesInForce)
{
    cloud().dyn_answer = "{\"rateRule\":{\"rules\":[{\"dpIds\":[],\"time\":60,\"limit\":20}],\"ackId\":\"rr1\"}}";
    run_for(10000);
    // The rules are applied before the acknowledgement goes out.
    ASSERT_TRUE(wait_for([] { return !cloud().acks.empty(); }));
    ASSERT_EQ(kora_devos_get_all_dp_rate_rule()->limit, 20u);
    // The daily fetch asks for time zone and abilities only; its answer has no rate rules.
    cloud().dyn_answer = "{\"timezone\":{\"config\":{\"stdTimeZone\":\"+02:00\"},\"ackId\":\"tz2\"}}";
    run_for(86400000, 3600000);
    // The fetch runs on the work queue after its timer.
    ASSERT_TRUE(wait_for([] { return cloud().dyn_masks.size() == 2; }));
    EXPECT_EQ(cloud().dyn_masks.back(), 5u);
    ASSERT_TRUE(wait_for([] { return cloud().acks.size() == 2; }));
    EXPECT_EQ(cloud().acks.back(), "tz2,-,-");
    EXPECT_EQ(kora_devos_get_all_dp_rate_rule()->period, 60u);
    EXPECT_EQ(kora_devos_get_all_dp_rate_rule()->limit, 20u);
}

TEST_F(Daemons, AFetchedPskKeyIsKeptEncryptedAndNotFetchedAgain)
{
    static std::atomic<int> calls{0};
    calls = 0;
    KORA_DEVOS_EXT_OPS_S o = cloud_ops();
    o.pskkey_get = [](char **answer) {
        calls++;
        const char t[] = "{\"pskKey\":\"pk0123\"}";
        *answer = (char *)pal_malloc(sizeof t);
        memcpy(*answer, t, sizeof t);
        return 0;
    };
    kora_devos_set_ext_ops(&o);
    GW_BASE_IF_S *b = &get_gw_cntl()->gw_base;
    memset(b->psk_key, 0, sizeof b->psk_key);
    ASSERT_EQ(kora_svc_devos_daemons_kick(), 0);
    run_for(5000);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_STREQ(b->psk_key, "pk0123");
    uint8_t *v = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(wd_common_read("gw_psk_key", &v, &len), 0);
    EXPECT_EQ(std::string((const char *)v, len), "pk0123");
    wd_common_free(v);
    // As after a restart: the key comes from the store, the cloud is not asked again.
    memset(b->psk_key, 0, sizeof b->psk_key);
    ASSERT_EQ(kora_svc_devos_daemons_kick(), 0);
    EXPECT_STREQ(b->psk_key, "pk0123");
    run_for(5000);
    EXPECT_EQ(calls.load(), 1);
    KORA_DEVOS_EXT_OPS_S base = cloud_ops();
    kora_devos_set_ext_ops(&base);
}

TEST_F(Daemons, SummerTimeCommand)
{
    EXPECT_EQ(cmd(kora_devos_mqc_summer_time, "{\"data\":{}}"), -1);
    ASSERT_EQ(cmd(kora_devos_mqc_summer_time, "{\"data\":{\"dstIntervals\":[[5,6]]}}"), 0);
    EXPECT_STREQ(kora_iot_get_gw_actv()->s_time_z, "[[5,6]]");
    SUM_ZONE_TBL_S tbl;
    ASSERT_EQ(uni_get_sum_zone_tbl(&tbl), 0);
    EXPECT_EQ(tbl.cnt, 1u);
    EXPECT_EQ(tbl.zone[0].pos_end, 6u);
    // Seven periods are stored but refused by the table.
    const char *seven = "[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14]]";
    EXPECT_EQ(kora_devos_set_sum_time(seven), -2);
    EXPECT_EQ(kora_devos_set_sum_time("[[1,2"), -8);
    EXPECT_EQ(kora_devos_set_sum_time(""), -2);
}

TEST_F(Daemons, RateRuleCommandFetchesTheRulesAlone)
{
    EXPECT_EQ(cmd(kora_devos_mqc_dynamic_cfg, "{\"data\":{}}"), -1);
    ASSERT_EQ(cmd(kora_devos_mqc_dynamic_cfg, "{\"data\":{\"cfgType\":\"RATERULE\"}}"), 0);
    EXPECT_EQ(cloud().dyn_masks, std::vector<uint32_t>{2});
    EXPECT_EQ(cloud().acks, std::vector<std::string>{"-,rr1,-"});
    EXPECT_EQ(cmd(kora_devos_mqc_dynamic_cfg, "{\"data\":{\"cfgType\":\"other\"}}"), 0);
}

TEST_F(Daemons, SignalQueryAnswersOnProtocol23)
{
    ASSERT_EQ(cmd(kora_devos_mqc_sig_qry, "{\"reqType\":\"sigQry\"}"), 0);
    EXPECT_EQ(cloud().pro23, std::vector<std::string>{"{\"reqType\":\"sigQry\",\"data\":{\"signal\":0}}"});
}

TEST_F(Daemons, VersionReportWaitsForTheCloudAndBacksOff)
{
    GW_ATTACH_ATTR_S attrs[11] = {};
    for (auto &x : attrs)
        put(x.ver, "1.0.0");
    EXPECT_EQ(kora_svc_devos_attach_update(11, attrs), -2);
    attrs[0].tp = 9;
    ASSERT_EQ(kora_svc_devos_attach_update(1, attrs), 0);
    EXPECT_EQ(kora_iot_get_gw_if()->sync, 1);
    fx::set_nw_status(GW_NW_STAT_LAN);
    run_for(6000);
    EXPECT_EQ(cloud().ver_calls, 0);
    cloud().ver_rt = -1;
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    run_for(5000);
    EXPECT_EQ(cloud().ver_calls, 1);
    cloud().ver_rt = 0;
    run_for(60000);
    EXPECT_EQ(cloud().ver_calls, 2);
    EXPECT_EQ(kora_iot_get_gw_if()->sync, 0);
    fx::set_nw_status(GW_NW_STAT_NONE);
    GW_ATTACH_ATTR_S got;
    EXPECT_EQ(kora_svc_devos_attach_get(9, &got), 0);
    EXPECT_EQ(kora_svc_devos_attach_get(3, &got), -6);
    EXPECT_EQ(kora_svc_devos_attach_get(9, nullptr), -2);
}

} // namespace
