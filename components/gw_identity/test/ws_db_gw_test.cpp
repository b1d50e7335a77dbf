// Stored gateway records against the real key-value store in a temporary root, read back after the
// store is closed and opened again.
#include "ws_db_gw.h"

#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "pal_system.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

class GwRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(root_.at("/data").c_str(), 0755), 0);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
    }
    void TearDown() override { ws_db_uninit(); }
    void restart()
    {
        ASSERT_EQ(ws_db_uninit(), 0);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
    }
    std::string stored(const char *key)
    {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        if (wd_common_read(key, &d, &n) != 0)
            return "";
        std::string s((const char *)d, n);
        wd_common_free(d);
        return s;
    }
    fx::TempRoot root_{false};
};

template <size_t N> void put(char (&buf)[N], const std::string &s)
{
    ASSERT_LT(s.size(), N);
    memset(buf, 0, N);
    memcpy(buf, s.data(), s.size());
}

TEST_F(GwRecords, WorkingStateKeepsWifiTextsOfAnyKindThroughBase64)
{
    struct {
        std::string ssid, passwd;
    } cases[] = {
        {"home", "secret"},
        {std::string(32, 'S'), std::string(64, 'p')},
        {"a\"b\\c", "q\"uo\\te\"}"},
        {"Caf\xc3\xa9 \xe2\x98\x95", "p\xc3\xa4ss"},
        {"", ""},
    };
    for (const auto &c : cases) {
        GW_WORK_STAT_MAG_S w = {};
        put(w.ssid, c.ssid);
        put(w.passwd, c.passwd);
        w.nc_tp = 3;
        w.md = 1;
        w.dns_prio = -7;
        w.stat = 2;
        put(w.token, "AbCdEfGh");
        put(w.region, "EU");
        put(w.reg_key, "k1k2");
        w.is_auto_recover = 1;
        ASSERT_EQ(wd_gw_wsm_write(&w), 0);
        restart();
        GW_WORK_STAT_MAG_S r;
        memset(&r, 0x5a, sizeof r);
        ASSERT_EQ(wd_gw_wsm_read(&r), 0);
        EXPECT_EQ(std::string(r.ssid), c.ssid);
        EXPECT_EQ(std::string(r.passwd), c.passwd);
        EXPECT_EQ(r.nc_tp, 3);
        EXPECT_EQ(r.md, 1);
        EXPECT_EQ(r.dns_prio, -7);
        EXPECT_EQ(r.stat, 2);
        EXPECT_STREQ(r.token, "AbCdEfGh");
        EXPECT_STREQ(r.region, "EU");
        EXPECT_STREQ(r.reg_key, "k1k2");
        EXPECT_EQ(r.is_auto_recover, 1);
        EXPECT_EQ(r.is_auto_connect, 0);
    }
    // The stored form keeps the texts as Base64, never in the clear.
    std::string text = stored("gw_wsm");
    cJSON *j = cJSON_Parse(text.c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(j, "wfb64")->valueint, 1);
    cJSON_Delete(j);
    GW_WORK_STAT_MAG_S w = {};
    put(w.passwd, "plain-password");
    ASSERT_EQ(wd_gw_wsm_write(&w), 0);
    EXPECT_EQ(stored("gw_wsm").find("plain-password"), std::string::npos);
}

TEST_F(GwRecords, WorkingStateWrittenBeforeBase64ReadsAsStored)
{
    for (const char *wfb : {"", ",\"wfb64\":0"}) {
        std::string text = std::string("{\"nc_tp\":1,\"ssid\":\"old-net\",\"passwd\":\"old-pass\",\"stat\":2") + wfb + "}";
        ASSERT_EQ(wd_protected_write("gw_wsm", (const uint8_t *)text.data(), (uint32_t)text.size()), 0);
        GW_WORK_STAT_MAG_S r = {};
        ASSERT_EQ(wd_gw_wsm_read(&r), 0);
        EXPECT_STREQ(r.ssid, "old-net");
        EXPECT_STREQ(r.passwd, "old-pass");
        EXPECT_EQ(r.stat, 2);
    }
}

TEST_F(GwRecords, DescriptionAndActivationRecordReadBackFieldForField)
{
    GW_DESC_IF_S d = {};
    d.abi = 2;
    put(d.id, std::string(25, 'i'));
    put(d.swv, "1.2.3");
    put(d.bv, "40.00");
    put(d.pv, "2.3");
    put(d.lpv, "3.5");
    put(d.cadv, "1.0.5");
    put(d.cdv, "1.0.0");
    put(d.pid, "pid\"with\\quote");
    put(d.firmware_key, "fk");
    put(d.dev_swv, "9.9.9");
    put(d.s_id, "000001abcd");
    d.tp = 7;
    d.attr_num = GW_ATTACH_MAX;
    for (int n = 0; n < GW_ATTACH_MAX; n++) {
        d.attr[n].tp = (uint8_t)(n + 1);
        put(d.attr[n].ver, "1.0." + std::to_string(n));
        put(d.attr[n].md5, std::string(32, (char)('a' + n)));
    }
    d.sync = 1;
    ASSERT_EQ(wd_gw_desc_if_write(&d), 0);

    GW_ACTV_IF_S a = {};
    put(a.key, "0123456789abcdef");
    put(a.lckey, "fedcba9876543210");
    put(a.psk21_key, std::string(44, 'k'));
    put(a.mq_url, "mqtts://m.example.test:8883");
    put(a.h_url, "https://a.example.test/api.json");
    put(a.lp_ip, std::string(128, '1'));
    put(a.time_z, "+01:00");
    put(a.s_time_z, "[[1,2],[3,4]]");
    a.cloud_cap = 0x7fff;
    a.dy_tls_m = 4;
    ASSERT_EQ(wd_gw_actv_if_write(&a), 0);
    restart();

    GW_DESC_IF_S rd;
    memset(&rd, 0x33, sizeof rd);
    ASSERT_EQ(wd_gw_desc_if_read(&rd), 0);
    EXPECT_EQ(memcmp(&rd, &d, sizeof d), 0);
    GW_ACTV_IF_S ra;
    memset(&ra, 0x33, sizeof ra);
    ASSERT_EQ(wd_gw_actv_if_read(&ra), 0);
    EXPECT_EQ(memcmp(&ra, &a, sizeof a), 0);

    // The stored description has every key in place, the ten attachments included.
    cJSON *j = cJSON_Parse(stored("gw_di").c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(j), 45);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "pk")->valuestring, "pid\"with\\quote");
    EXPECT_NE(cJSON_GetObjectItem(j, "mst_md5_9"), nullptr);
    cJSON_Delete(j);
    j = cJSON_Parse(stored("gw_ai").c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(j), 25);
    cJSON_Delete(j);

    ASSERT_EQ(wd_gw_desc_if_delete(), 0);
    EXPECT_EQ(wd_gw_desc_if_read(&rd), -6);
}

TEST_F(GwRecords, MissingRecordsAndNullArguments)
{
    GW_DESC_IF_S d;
    GW_ACTV_IF_S a;
    EXPECT_EQ(wd_gw_desc_if_read(&d), -6);
    EXPECT_EQ(wd_gw_actv_if_read(&a), -6);
    EXPECT_EQ(wd_gw_wsm_write(nullptr), -2);
    EXPECT_EQ(wd_gw_wsm_read(nullptr), -2);
    EXPECT_EQ(wd_gw_desc_if_write(nullptr), -2);
    EXPECT_EQ(wd_gw_actv_if_read(nullptr), -2);
    char *t = nullptr;
    EXPECT_EQ(wd_gw_schema_read(nullptr, &t), -2);
    EXPECT_EQ(wd_gw_schema_write("s", nullptr), -2);
}

TEST_F(GwRecords, SchemaTextsAndVersions)
{
    char *t = nullptr;
    EXPECT_EQ(wd_gw_schema_read("never", &t), -6);
    EXPECT_EQ(wd_gw_schema_read_ver("never", &t), -6);
    const char *schema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";
    ASSERT_EQ(wd_gw_schema_write("000001abcd", schema), 0);
    ASSERT_EQ(wd_gw_schema_write_ver("000001abcd", "1.0.2"), 0);
    restart();
    ASSERT_EQ(wd_gw_schema_read("000001abcd", &t), 0);
    EXPECT_STREQ(t, schema);
    pal_free(t);
    ASSERT_EQ(wd_gw_schema_read_ver("000001abcd", &t), 0);
    EXPECT_STREQ(t, "1.0.2");
    pal_free(t);
    // Stored with its terminating zero.
    EXPECT_EQ(stored("000001abcd").size(), strlen(schema) + 1);
    // A version key is at most 25 characters.
    EXPECT_EQ(wd_gw_schema_write_ver(std::string(22, 's').c_str(), "1"), -2);
    ASSERT_EQ(wd_gw_schema_delete("000001abcd"), 0);
    EXPECT_EQ(wd_gw_schema_read("000001abcd", &t), -6);
    EXPECT_EQ(wd_gw_schema_read_ver("000001abcd", &t), -6);
}

} // namespace
