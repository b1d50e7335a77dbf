// Device control records built from schema texts: the DP table, the parse codes of malformed
// elements (with nothing left allocated: the sanitizers check), copies, look-ups and rate rules.
#include "dev_cntl.h"

#include "gw_cntl.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

std::string dps(int n)
{
    std::string s = "[";
    for (int i = 0; i < n; i++) {
        if (i)
            s += ",";
        s += "{\"id\":" + std::to_string(i % 256) + ",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}";
    }
    return s + "]";
}

TEST(DevCntl, SchemaCasesGiveTheirCodes)
{
    struct {
        const char *name;
        std::string schema;
        int rt;
    } cases[] = {
        {"empty array", "[]", 0},
        {"unparsable object", "[{\"id\":1,\"mode\":}]", DEV_CNTL_ERR_PARSE},
        {"no id", "[{\"mode\":\"rw\",\"type\":\"raw\"}]", DEV_CNTL_ERR_MEMBER},
        {"no mode", "[{\"id\":1,\"type\":\"raw\"}]", DEV_CNTL_ERR_MEMBER},
        {"object without property", "[{\"id\":1,\"mode\":\"rw\"}]", DEV_CNTL_ERR_MEMBER},
        {"property without type", "[{\"id\":1,\"mode\":\"rw\",\"property\":{}}]", DEV_CNTL_ERR_MEMBER},
        {"value without max", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0}}]",
         DEV_CNTL_ERR_MEMBER},
        {"value without min", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"max\":9}}]",
         DEV_CNTL_ERR_MEMBER},
        {"enum without range", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"enum\"}}]", DEV_CNTL_ERR_MEMBER},
        {"enum with empty range", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[]}}]",
         DEV_CNTL_ERR_MEMBER},
        {"string without maxlen", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"string\"}}]",
         DEV_CNTL_ERR_MEMBER},
        {"bitmap without maxlen", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bitmap\"}}]",
         DEV_CNTL_ERR_MEMBER},
        {"unknown property type", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"float\"}}]",
         DEV_CNTL_ERR_PROP_TYPE},
        {"unknown DP type is accepted", "[{\"id\":1,\"mode\":\"rw\",\"type\":\"file\"}]", 0},
        {"raw needs no property", "[{\"id\":1,\"mode\":\"ro\",\"type\":\"raw\"}]", 0},
        // An enum and a string before the failing DP: their names and mutex are released.
        {"failure after allocations",
         "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"a\",\"b\"]}},"
         "{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":8}},"
         "{\"id\":3,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"max\":1}}]",
         DEV_CNTL_ERR_MEMBER},
        {"enum element not a text", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"a\",3]}}]",
         DEV_CNTL_ERR_MEMBER},
        {"254 DPs", dps(254), 0},
        {"255 DPs", dps(255), DEV_CNTL_ERR_TOO_MANY_DP},
        {"DP object over its limit", "[{\"id\":1,\"mode\":\"rw\",\"type\":\"raw\",\"x\":\"" + std::string(2100, 'x') + "\"}]",
         DEV_CNTL_ERR_PARSE},
    };
    for (const auto &c : cases) {
        DEV_CNTL_N_S *dev = nullptr;
        EXPECT_EQ(gw_create_dev_cntl("dev1", c.schema.c_str(), &dev), c.rt) << c.name;
        if (c.rt == 0) {
            ASSERT_NE(dev, nullptr) << c.name;
            EXPECT_EQ(dev->created, 1u);
            gw_free_dev_cntl(dev);
        } else {
            EXPECT_EQ(dev, nullptr) << c.name;
        }
    }
}

TEST(DevCntl, DpTableFromAFullSchema)
{
    const char *schema =
        "[{\"id\":\"7\",\"mode\":\"wr\",\"passive\":false,\"property\":{\"type\":\"bool\"}},"
        "{\"id\":8,\"mode\":\"ro\",\"passive\":true,\"trigger\":\"direct\",\"route\":2,\"stat\":\"total\","
        "\"property\":{\"type\":\"value\",\"min\":-10,\"max\":100}},"
        "{\"id\":9,\"mode\":\"rw\",\"trigger\":\"pulse\",\"route\":5,\"stat\":\"x\","
        "\"property\":{\"type\":\"value\",\"min\":0,\"max\":1000,\"scale\":2}},"
        "{\"id\":10,\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":255}},"
        "{\"id\":11,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"low\",\"mid\",\"high\"]}},"
        "{\"id\":12,\"mode\":\"rw\",\"property\":{\"type\":\"bitmap\",\"maxlen\":16}},"
        "{\"id\":13,\"mode\":\"rw\",\"type\":\"raw\"},"
        "{\"id\":14,\"mode\":\"rw\",\"property\":{\"type\":\"struct\"}}]";
    DEV_CNTL_N_S *dev = nullptr;
    ASSERT_EQ(gw_create_dev_cntl(std::string(30, 'd').c_str(), schema, &dev), 0);
    EXPECT_EQ(std::string(dev->id), std::string(25, 'd'));
    ASSERT_EQ(dev->dp_num, 8);
    EXPECT_EQ(dev->has_passive, 1u);
    const DP_DESC_IF_S &a = dev->dp[0].dp_desc;
    EXPECT_EQ(a.id, 7);
    EXPECT_EQ(a.mode, 1);
    EXPECT_EQ(a.passive, 0);
    EXPECT_EQ(a.prop_tp, PROP_BOOL);
    EXPECT_EQ(dev->dp[0].short_rule.period, 60u);
    EXPECT_EQ(dev->dp[0].short_rule.limit, 200u);
    const DP_DESC_IF_S &b = dev->dp[1].dp_desc;
    EXPECT_EQ(b.mode, 2);
    EXPECT_EQ(b.passive, 1);
    EXPECT_EQ(b.trig_t, 1);
    EXPECT_EQ(b.route, 2);
    EXPECT_EQ(b.stat, 2);
    EXPECT_EQ(dev->dp[1].prop.prop_value.min, -10);
    EXPECT_EQ(dev->dp[1].prop.prop_value.max, 100);
    EXPECT_EQ(dev->dp[1].prop.prop_value.scale, 0);
    EXPECT_EQ(dev->dp[2].dp_desc.trig_t, 0);
    EXPECT_EQ(dev->dp[2].dp_desc.route, 0);
    EXPECT_EQ(dev->dp[2].dp_desc.stat, 1);
    EXPECT_EQ(dev->dp[2].set_prop.prop_value.scale, 2);
    EXPECT_EQ(dev->dp[3].prop.prop_str.max_len, 255u);
    EXPECT_NE(dev->dp[3].prop.prop_str.mutex, nullptr);
    ASSERT_EQ(dev->dp[4].prop.prop_enum.cnt, 3);
    EXPECT_STREQ(dev->dp[4].prop.prop_enum.pp_enum[2], "high");
    EXPECT_NE(dev->dp[4].prop.prop_enum.pp_enum, dev->dp[4].set_prop.prop_enum.pp_enum);
    EXPECT_EQ(dev->dp[5].prop.prop_bitmap.max_len, 16u);
    EXPECT_EQ(dev->dp[6].dp_desc.type, T_RAW);
    EXPECT_EQ(dev->dp[7].dp_desc.prop_tp, PROP_STRUCT);

    // A copy owns its own names and string mutex and has no id.
    DEV_CNTL_N_S *copy = nullptr;
    ASSERT_EQ(gw_dup_dev_cntl(dev, &copy), 0);
    EXPECT_EQ(copy->id[0], '\0');
    EXPECT_EQ(copy->dp_num, 8);
    EXPECT_NE(copy->dp[4].prop.prop_enum.pp_enum, dev->dp[4].prop.prop_enum.pp_enum);
    EXPECT_STREQ(copy->dp[4].prop.prop_enum.pp_enum[1], "mid");
    EXPECT_NE(copy->dp[3].prop.prop_str.mutex, dev->dp[3].prop.prop_str.mutex);
    EXPECT_NE(copy->mutex, dev->mutex);
    EXPECT_EQ(gw_free_dev_cntl(dev), 0);
    EXPECT_STREQ(copy->dp[4].set_prop.prop_enum.pp_enum[0], "low");
    EXPECT_EQ(gw_free_dev_cntl(copy), 0);
    EXPECT_EQ(gw_free_dev_cntl(nullptr), -2);
    EXPECT_EQ(gw_dup_dev_cntl(nullptr, &copy), -2);
}

TEST(DevCntl, SplitCountsTopLevelObjectsOnly)
{
    DP_OBJ_POS_S pos[4];
    const char *t = "[{\"a\":{\"b\":1}}, {}, {\"c\":\"}\"}]";
    // A brace inside a string counts like any other (the schema format has none there).
    EXPECT_EQ(kora_devos_json_obj_split(t, pos, 4), 3);
    EXPECT_EQ(pos[0].start, 1);
    EXPECT_EQ(pos[0].end, 13);
    EXPECT_EQ(kora_devos_json_obj_split(t, pos, 1), 1);
    EXPECT_EQ(kora_devos_json_obj_split("[]", pos, 4), 0);
}

class GatewayRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        GW_CNTL_S *c = get_gw_cntl();
        snprintf(c->gw_if.id, sizeof c->gw_if.id, "gw0001");
        const char *schema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
                             "{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":9}},"
                             "{\"id\":3,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";
        ASSERT_EQ(gw_create_dev_cntl("gw0001", schema, &c->gw_dev_cntl), 0);
    }
    void TearDown() override
    {
        GW_CNTL_S *c = get_gw_cntl();
        gw_free_dev_cntl(c->gw_dev_cntl);
        c->gw_dev_cntl = nullptr;
        c->inited = 0;
        c->gw_wsm.stat = 0;
        c->get_subdev_cntl = nullptr;
    }
};

DEV_CNTL_N_S *g_sub;
DEV_CNTL_N_S *sub_lookup(const char *id)
{
    return !strcmp(id, "sub1") ? g_sub : nullptr;
}

TEST_F(GatewayRecord, LookupsFollowInitAndActivation)
{
    GW_CNTL_S *c = get_gw_cntl();
    EXPECT_EQ(get_gw_dev_cntl(), nullptr); // not inited
    EXPECT_EQ(get_dev_cntl(nullptr), nullptr);
    c->inited = 1;
    EXPECT_EQ(get_gw_dev_cntl(), nullptr); // not activated
    EXPECT_EQ(get_dev_cntl("gw0001"), c->gw_dev_cntl);
    c->gw_wsm.stat = 2;
    EXPECT_EQ(get_gw_dev_cntl(), c->gw_dev_cntl);
    EXPECT_EQ(get_dev_dp_cntl(nullptr, 2), &c->gw_dev_cntl->dp[1]);
    EXPECT_EQ(get_dev_dp_cntl(nullptr, 9), nullptr);
    EXPECT_EQ(get_dev_cntl("sub1"), nullptr); // no sub-device look-up registered
    int dummy;
    g_sub = reinterpret_cast<DEV_CNTL_N_S *>(&dummy);
    kora_devos_set_dp_adapter_cb(sub_lookup);
    EXPECT_EQ(get_dev_cntl("sub1"), g_sub);
    EXPECT_EQ(get_gw_dev_cntl_flag(), 1u);
}

TEST_F(GatewayRecord, RateRules)
{
    cJSON *cfg = cJSON_Parse("{\"rateRule\":{\"ackId\":\"a-1\",\"rules\":["
                             "{\"btime\":-5,\"blimit\":3,\"time\":3600,\"limit\":100,\"dpIds\":[\"2\",\"9\"]},"
                             "{\"time\":600,\"limit\":50,\"dpIds\":[]},"
                             "{\"btime\":1,\"blimit\":1,\"time\":1,\"limit\":1}]}}");
    ASSERT_NE(cfg, nullptr);
    DEV_CNTL_N_S *dev = get_gw_cntl()->gw_dev_cntl;
    EXPECT_STREQ(kora_devos_rate_rule_parse(cfg), "a-1");
    EXPECT_EQ(dev->dp[1].short_rule.period, 0u); // -5 leaves 0
    EXPECT_EQ(dev->dp[1].short_rule.limit, 3u);
    EXPECT_EQ(dev->dp[1].long_rule.period, 3600u);
    EXPECT_EQ(dev->dp[1].long_rule.limit, 100u);
    EXPECT_EQ(dev->dp[0].short_rule.period, 60u); // not listed: reset values
    EXPECT_EQ(dev->dp[2].long_rule.period, 0u);   // the element without "dpIds" changed nothing
    EXPECT_EQ(kora_devos_get_all_dp_rate_rule()->period, 600u);
    EXPECT_EQ(kora_devos_get_all_dp_rate_rule()->limit, 50u);
    cJSON_Delete(cfg);

    cfg = cJSON_Parse("{}");
    EXPECT_EQ(kora_devos_rate_rule_parse(cfg), nullptr);
    EXPECT_EQ(dev->dp[1].short_rule.period, 60u);
    EXPECT_EQ(dev->dp[1].long_rule.period, 0u);
    EXPECT_EQ(kora_devos_get_all_dp_rate_rule()->period, 0u);
    cJSON_Delete(cfg);
}

TEST(DevCntlRules, WithoutAGatewayRecord)
{
    DP_RATE_RULE_CFG_S r = {1, 1, 1, 1};
    EXPECT_EQ(kora_devos_reset_dp_rate_rule(), -1);
    EXPECT_EQ(set_dp_rate_rule(1, &r), -2);
}

} // namespace
