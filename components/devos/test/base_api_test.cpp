// Wired gateway API: its entity init starts the device OS, the QR-code configuration follows state
// 1, resets need a started device OS, the short-URL request body.
#include "devos_test_util.h"

#include "kora_iot_base_api.h"
#include "kora_qrcode_netcfg.h"

using namespace devos_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

class BaseApi : public DevosFixture {};

TEST_F(BaseApi, InitChecksItsArgumentsAndStartsTheDeviceOs)
{
    GW_ENTITY_CBS_S cbs = {};
    EXPECT_EQ(kora_iot_wifi_gw_unactive(), -1);
    EXPECT_EQ(kora_iot_wifi_gw_unregister(), -1);
    EXPECT_EQ(kora_iot_base_api_init(nullptr, "k", "p", "1.0.0", 0, nullptr, 0), -2);
    EXPECT_EQ(kora_iot_base_api_init(&cbs, "k", nullptr, "1.0.0", 0, nullptr, 0), -2);
    EXPECT_EQ(kora_iot_base_mcu_init(&cbs, "p", nullptr, "1.0.0", nullptr), -2);
    EXPECT_EQ(kora_iot_base_soc_init(&cbs, "p", nullptr, nullptr), -2);
    // No link: the QR-code configuration waits for one instead of opening the direct connection.
    cloud().net = 0;
    ASSERT_EQ(kora_iot_base_soc_init(&cbs, "pid1234", "keyAbc", "1.2.3"), 0);
    drain();
    EXPECT_EQ(kora_svc_devos_get_state(), 1);
    EXPECT_EQ(Log::get().count("start config"), 0);
    GW_DESC_IF_S d;
    ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
    EXPECT_EQ(d.attr_num, 1);
    EXPECT_EQ(d.attr[0].tp, 9);
    EXPECT_STREQ(d.attr[0].ver, "1.2.3");
}

TEST_F(BaseApi, ShortUrlBody)
{
    snprintf(get_gw_cntl()->gw_base.uuid, sizeof get_gw_cntl()->gw_base.uuid, "uuid01");
    char *b = kora_qrcode_short_url_body();
    EXPECT_STREQ(b, "{\"uuid\":\"uuid01\",\"appId\":\"\",\"type\":1}");
    pal_free(b);
    kora_qrcode_netcfg_set_app_id("app9");
    b = kora_qrcode_short_url_body();
    EXPECT_STREQ(b, "{\"uuid\":\"uuid01\",\"appId\":\"app9\",\"type\":1}");
    pal_free(b);
    kora_qrcode_netcfg_set_app_id(nullptr);
}

} // namespace
