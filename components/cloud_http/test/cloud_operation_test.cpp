// The gateway's cloud calls send exactly the bodies, names, versions, keys and ids the cloud
// expects: a table of calls against a recorder in place of the request form, the escaped texts of
// the activation and the version report, and the gateway status check.
#include <functional>
#include <string.h>

#include <gtest/gtest.h>

#include "cloud_operation.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "gw_svc_test_util.h"
#include "kora_iot_httpc.h"
#include "pal_workq_service.h"

namespace {

const char *BASE = "https://api.example.test/d.json";
const char *UUID = "uuid0001";
const char *AUTH = "AuthKeyAbcdefghijklmnopqrstuvwx";
const char *SEC = "SecretKey0123456";
const char *DEVID = "gwdev0001";

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        htt::LogCapture::install();
        htt::Clock::install();
        pal_workq_init();
        fx::GatewayIdentity ident;
        ident.api_url = BASE;
        ident.tls_mode = 0;
        ident.sec_key = SEC;
        ident.uuid = UUID;
        ident.authkey = AUTH;
        ident.dev_id = DEVID;
        ident.pv = "2.2";
        ident.token = "Tok12345";
        fx::set_gateway_identity(ident);
        GW_CNTL_S *c = get_gw_cntl();
        strcpy(c->gw_if.swv, "1.2.3");
        strcpy(c->gw_if.bv, "40.00");
        strcpy(c->gw_if.pid, "pidpidpidpidpid1");
        strcpy(c->gw_if.firmware_key, "firmkfirmkfirmk1");
        c->gw_if.attr_num = 0;
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

struct Case {
    const char *name;
    std::function<int()> call;
    const char *api;
    const char *ver;
    const char *key;  // expected key
    bool by_uuid;     // uuid in the query, else devId
    const char *body; // null: none
};

TEST(CloudOperation, BodiesOfTheCalls) {
    gst::Recorder::install();
    cJSON *r = nullptr;
    const Case cases[] = {
        {"reset factory", [] { return iot_httpc_gw_reset(0); }, "kora.device.reset", "5.0", SEC, false,
         "{\"resetFactory\":true}"},
        {"reset 1", [] { return iot_httpc_gw_reset(1); }, "kora.device.reset", "5.0", SEC, false,
         "{\"resetFactory\":false}"},
        {"reset 2", [] { return iot_httpc_gw_reset(2); }, "kora.device.reset", "5.0", SEC, false,
         "{\"resetFactory\":false}"},
        {"dyn tz+rr", [&] { return dynamic_cfg_get(DYN_CFG_TIMEZONE | DYN_CFG_RATE_RULE, &r); },
         "kora.device.dynamic.config.get", "2.0", SEC, false, "{\"type\":\"[\\\"timezone\\\",\\\"rateRule\\\"]\"}"},
        {"dyn all", [&] { return dynamic_cfg_get(7, &r); }, "kora.device.dynamic.config.get", "2.0", SEC, false,
         "{\"type\":\"[\\\"timezone\\\",\\\"rateRule\\\",\\\"seniorAbility\\\"]\"}"},
        {"ack rate only", [] { return dynamic_cfg_ack(nullptr, "77", nullptr); }, "kora.device.dynamic.config.ack",
         "2.0", SEC, false, "{\"ackList\":[{\"type\":\"rateRule\",\"ackId\":\"77\"}]}"},
        {"ack all", [] { return dynamic_cfg_ack("1", "2", "3"); }, "kora.device.dynamic.config.ack", "2.0", SEC,
         false,
         "{\"ackList\":[{\"type\":\"timezone\",\"ackId\":\"1\"},{\"type\":\"rateRule\",\"ackId\":\"2\"},"
         "{\"type\":\"seniorAbility\",\"ackId\":\"3\"}]}"},
        {"timer count", [&] { return iot_httpc_timer_count_get(1700000000, &r); }, "kora.device.timer.count", "4.2",
         SEC, false, "{\"devId\":\"gwdev0001\",\"lastFetchTime\":\"1700000000\"}"},
        {"timer get", [&] { return iot_httpc_timer_get(10, 20, &r); }, "kora.device.timer.get", "4.1", SEC, false,
         "{\"devId\":\"gwdev0001\",\"offset\":\"10\",\"limit\":\"20\"}"},
        {"qrcode", [&] { return iot_httpc_qrcode_info_get(UUID, "app\"1", &r); }, "kora.device.qrcode.info.get", "1.1",
         AUTH, true, "{\"uuid\":\"uuid0001\",\"appId\":\"app\\\"1\",\"type\":1}"},
        {"qrcode no app", [&] { return iot_httpc_qrcode_info_get(UUID, nullptr, &r); },
         "kora.device.qrcode.info.get", "1.1", AUTH, true, "{\"uuid\":\"uuid0001\",\"appId\":\"\",\"type\":1}"},
        {"preactive", [] { return iot_httpc_gw_preactive("wss\\tok", "ep"); }, "kora.device.preactive", "1.1", AUTH,
         true, "{\"uuid\":\"uuid0001\",\"wssToken\":\"wss\\\\tok\",\"gwEndpoint\":\"ep\"}"},
        {"custom cfg", [&] { return iot_httpc_custom_config_get(3, &r); }, "kora.device.custom.config.get", "1.0",
         SEC, false, "{\"bizType\":\"3\"}"},
        {"active info", [&] { return iot_httpc_active_info_get(&r); }, "kora.device.active.info.get", "1.0", AUTH,
         true, nullptr},
        {"psk key", [&] { return gw_pskkey_get(&r); }, "kora.device.uuid.pskkey.get", "1.0", AUTH, true, nullptr},
        {"cloud info", [&] { return iot_httpc_cloud_info_get("{\"a\":1}", &r); }, "kora.device.cloud.info.get",
         "1.0", AUTH, true, "{\"a\":1}"},
        {"wifi enable", [] { return iot_httpc_dm_wifi_enable(); }, "kora.device.dm.wifi.enable", "1.0", SEC, false,
         nullptr},
        {"info sync", [&] { return iot_httpc_info_sync(&r); }, "kora.device.info.sync", "1.0", SEC, false, nullptr},
        {"location", [&] { return iot_httpc_location_info_get(&r); }, "kora.device.location.info.get", "1.0", SEC,
         false, nullptr},
        {"construction", [] { return iot_httpc_construction_config_upload("{\"c\":2}"); },
         "kora.device.construction.config.upload", "1.0", SEC, false, "{\"c\":2}"},
        {"property", [] { return iot_httpc_property_save("{\"p\":3}"); }, "kora.device.property.save", "1.0", SEC,
         false, "{\"p\":3}"},
        {"token create", [&] { return iot_httpc_token_create(&r); }, "kora.device.token.create", "1.0", SEC, false,
         nullptr},
    };
    for (const Case &c : cases) {
        gst::Recorder::clear();
        EXPECT_EQ(0, c.call()) << c.name;
        cJSON_Delete(r);
        r = nullptr;
        auto calls = gst::Recorder::take();
        ASSERT_EQ(1u, calls.size()) << c.name;
        const gst::Call &k = calls[0];
        EXPECT_EQ(GW_CLOUD_URL, k.form) << c.name;
        EXPECT_EQ(BASE, k.base) << c.name;
        EXPECT_EQ(c.api, k.api) << c.name;
        EXPECT_EQ(c.ver, k.ver) << c.name;
        EXPECT_EQ(c.key, k.key) << c.name;
        EXPECT_EQ(c.by_uuid ? UUID : "", k.uuid) << c.name;
        EXPECT_EQ(c.by_uuid ? "" : DEVID, k.dev_id) << c.name;
        EXPECT_EQ(c.body != nullptr, k.has_body) << c.name;
        if (c.body) {
            EXPECT_EQ(c.body, k.body) << c.name;
            cJSON *j = cJSON_Parse(k.body.c_str());
            EXPECT_NE(nullptr, j) << c.name;
            cJSON_Delete(j);
        }
    }
    EXPECT_EQ(-2, dynamic_cfg_ack(nullptr, nullptr, nullptr));
    gst::Recorder::uninstall();
}

TEST(CloudOperation, VersionsWithAndWithoutAttachments) {
    gst::Recorder::install();
    GW_DESC_IF_S *di = &get_gw_cntl()->gw_if;
    di->attr_num = 0;
    kora_devos_set_dev_attribute(0x100);
    ASSERT_EQ(0, iot_httpc_versions_update());
    const std::string gw =
        "{\\\"otaChannel\\\":0,\\\"protocolVer\\\":\\\"2.2\\\",\\\"devAttribute\\\":327,\\\"sdkFullVer\\\":\\\"" +
        std::string(IOT_HTTPC_SDK_FULL_VER) +
        "\\\",\\\"baselineVer\\\":\\\"40.00\\\",\\\"softVer\\\":\\\"1.2.3\\\",\\\"cadVer\\\":\\\"1.0.5\\\","
        "\\\"cdVer\\\":\\\"1.0.0\\\"}";
    auto calls = gst::Recorder::take();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("kora.device.versions.update", calls[0].api);
    EXPECT_EQ("4.1", calls[0].ver);
    EXPECT_EQ("{\"versions\":\"[" + gw + "]\"}", calls[0].body);

    di->attr_num = 2;
    di->attr[0] = {9, "1.0.1", "0123456789abcdef0123456789abcdef"};
    di->attr[1] = {3, "2.0", ""};
    gst::Recorder::clear();
    ASSERT_EQ(0, iot_httpc_versions_update());
    calls = gst::Recorder::take();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("{\"versions\":\"[" + gw +
                  ",{\\\"otaChannel\\\":9,\\\"softVer\\\":\\\"1.0.1\\\",\\\"md5\\\":\\\"0123456789abcdef0123456789abcdef"
                  "\\\"},{\\\"otaChannel\\\":3,\\\"softVer\\\":\\\"2.0\\\"}]\"}",
              calls[0].body);
    // The value of "versions" is itself the JSON array.
    cJSON *j = cJSON_Parse(calls[0].body.c_str());
    ASSERT_NE(nullptr, j);
    cJSON *arr = cJSON_Parse(cJSON_GetObjectItem(j, "versions")->valuestring);
    ASSERT_NE(nullptr, arr);
    EXPECT_EQ(3, cJSON_GetArraySize(arr));
    cJSON_Delete(arr);
    cJSON_Delete(j);
    di->attr_num = 0;
    kora_devos_set_dev_attribute(0);
    gst::Recorder::uninstall();
}

TEST(CloudOperation, ActivationBody) {
    gst::Recorder::install();
    GW_CNTL_S *c = get_gw_cntl();
    c->gw_if.attr_num = 0;
    c->gw_if.id[0] = 0;
    c->serial_no = (char *)"a1b2c3d4e5f6";
    cJSON *r = nullptr;
    ASSERT_EQ(0, gw_active(&r));
    cJSON_Delete(r);
    auto calls = gst::Recorder::take();
    ASSERT_EQ(1u, calls.size());
    const std::string opts = "{\\\"isFK\\\":false,\\\"otaChannel\\\":0,\\\"sdkFullVer\\\":\\\"" +
                             std::string(IOT_HTTPC_SDK_FULL_VER) + "\\\"}";
    EXPECT_EQ("kora.device.active", calls[0].api);
    EXPECT_EQ("4.4", calls[0].ver);
    EXPECT_EQ(AUTH, calls[0].key);
    EXPECT_EQ(UUID, calls[0].uuid);
    EXPECT_EQ("", calls[0].dev_id);
    EXPECT_EQ("{\"token\":\"Tok12345\",\"softVer\":\"1.2.3\",\"productKey\":\"pidpidpidpidpid1\",\"protocolVer\":"
              "\"2.2\",\"baselineVer\":\"40.00\",\"productKeyStr\":\"firmkfirmkfirmk1\",\"hid\":\"a1b2c3d4e5f6\","
              "\"devAttribute\":71,\"cadVer\":\"1.0.5\",\"cdVer\":\"1.0.0\",\"options\":\"" +
                  opts + "\"}",
              calls[0].body);

    // With attachments: modules as an escaped array; with the stride flag the token is renewed
    // first and the stride keys are used.
    c->gw_if.attr_num = 2;
    c->gw_if.attr[0] = {9, "1.0.1", "md5md5"};
    c->gw_if.attr[1] = {3, "2.0", ""};
    c->is_stride = 1;
    kora_devos_stride_keep_keys("stridepk", "stridefk");
    gst::Recorder::answer() = [](const gst::Call &k, cJSON **res) {
        if (k.api == "kora.device.token.create" && res) {
            *res = cJSON_CreateObject();
            cJSON_AddStringToObject(*res, "token", "NewTok99XYZ");
        } else if (res) {
            *res = cJSON_CreateTrue();
        }
        return 0;
    };
    gst::Recorder::clear();
    ASSERT_EQ(0, gw_active(&r));
    cJSON_Delete(r);
    calls = gst::Recorder::take();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("kora.device.token.create", calls[0].api);
    EXPECT_EQ("{\"options\":{\"isStridePF\":true}}", calls[0].body);
    EXPECT_EQ("{\"token\":\"NewTok99\",\"softVer\":\"1.2.3\",\"productKey\":\"stridepk\",\"protocolVer\":\"2.2\","
              "\"baselineVer\":\"40.00\",\"productKeyStr\":\"stridefk\",\"hid\":\"a1b2c3d4e5f6\",\"modules\":\"["
              "{\\\"otaChannel\\\":9,\\\"softVer\\\":\\\"1.0.1\\\",\\\"md5\\\":\\\"md5md5\\\",\\\"online\\\":true},"
              "{\\\"otaChannel\\\":3,\\\"softVer\\\":\\\"2.0\\\",\\\"online\\\":true}]\",\"devAttribute\":71,"
              "\"cadVer\":\"1.0.5\",\"cdVer\":\"1.0.0\",\"options\":\"" +
                  opts + "\"}",
              calls[1].body);
    // A failed renewal stops the activation.
    gst::Recorder::answer() = [](const gst::Call &k, cJSON **) { return k.api == "kora.device.token.create" ? -4366 : 0; };
    gst::Recorder::clear();
    EXPECT_EQ(-4366, gw_active(&r));
    EXPECT_EQ(1u, gst::Recorder::count());
    c->is_stride = 0;
    c->gw_if.attr_num = 0;
    strcpy(c->gw_if.id, DEVID);
    strcpy(c->gw_wsm.token, "Tok12345");
    gst::Recorder::answer() = nullptr;
    gst::Recorder::uninstall();
}

TEST(CloudOperation, GatewayFormCalls) {
    gst::Recorder::install();
    cJSON *o = cJSON_Parse("{\"k\":\"v\\\"q\"}");
    ASSERT_EQ(0, iot_httpc_meta_save(o));
    cJSON_Delete(o);
    cJSON *arr = cJSON_CreateArray();
    EXPECT_EQ(-2, iot_httpc_meta_save(arr));
    cJSON_Delete(arr);
    cJSON *r = nullptr;
    ASSERT_EQ(0, iot_httpc_domain_cert_get(&r, "a\"b.example"));
    cJSON_Delete(r);
    auto calls = gst::Recorder::take();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(GW_CLOUD_GW, calls[0].form);
    EXPECT_EQ("{\"k\":\"v\\\"q\"}", calls[0].body);
    EXPECT_EQ(GW_CLOUD_INPLACE, calls[1].form);
    EXPECT_EQ("kora.device.domain.certificate.get", calls[1].api);
    EXPECT_EQ("{\"domain\":\"a\\\"b.example\"}", calls[1].body);
    gst::Recorder::uninstall();
}

// Status answers by their beginning; unregistration only for an activated gateway.
std::atomic<int> g_unreg{0}, g_unact{0};
int on_unreg(int remote) { g_unreg += remote; return 0; }
int on_unact(int remote) { g_unact += remote; return 0; }
const char *g_status = "enable";
int status_answer(const gst::Call &, cJSON **res) {
    if (res) {
        *res = cJSON_CreateObject();
        cJSON_AddStringToObject(*res, "status", g_status);
    }
    return 0;
}

TEST(CloudOperation, StatusCheck) {
    gst::Recorder::install(status_answer);
    iot_httpc_gw_reset_ops reset = {on_unreg, on_unact};
    iot_httpc_reg_gw_reset_ops(&reset);
    GW_CNTL_S *c = get_gw_cntl();
    struct {
        const char *status;
        uint8_t stat;
        int ret, unreg, unact;
    } cases[] = {
        {"enable", 2, 0, 0, 0},          {"enableX", 2, 0, 0, 0}, {"disable", 2, -1, 0, 0},
        {"reset_factory_x", 2, 0, 1, 0}, {"reset", 2, 0, 0, 1},   {"resetting", 3, 0, 0, 1},
        {"reset", 1, 0, 0, 0},           {"reset_factory", 0, 0, 0, 0},
    };
    for (auto &k : cases) {
        g_status = k.status;
        c->gw_wsm.stat = k.stat;
        g_unreg = 0;
        g_unact = 0;
        htt::LogCapture::clear();
        EXPECT_EQ(k.ret, iot_httpc_gw_status_check()) << k.status;
        gst::wait_until([&] { return g_unreg == k.unreg && g_unact == k.unact; }, 500);
        EXPECT_EQ(k.unreg, g_unreg.load()) << k.status;
        EXPECT_EQ(k.unact, g_unact.load()) << k.status;
        if (k.stat < 2 && !k.unreg && !k.unact && strncmp(k.status, "enable", 6)) {
            EXPECT_TRUE(htt::LogCapture::contains("get delete stat")) << k.status;
        }
    }
    c->gw_wsm.stat = 0;
    iot_httpc_reg_gw_reset_ops(nullptr);
    gst::Recorder::uninstall();
}

// Without the device OS's reset table a reset answer resets nothing and answers -1.
TEST(CloudOperation, StatusCheckWithoutResetTable) {
    gst::Recorder::install(status_answer);
    iot_httpc_reg_gw_reset_ops(nullptr);
    GW_CNTL_S *c = get_gw_cntl();
    c->gw_wsm.stat = 2;
    g_status = "reset";
    EXPECT_EQ(-1, iot_httpc_gw_status_check());
    g_status = "reset_factory";
    EXPECT_EQ(-1, iot_httpc_gw_status_check());
    g_status = "enable";
    EXPECT_EQ(0, iot_httpc_gw_status_check());
    c->gw_wsm.stat = 0;
    gst::Recorder::uninstall();
}

} // namespace
