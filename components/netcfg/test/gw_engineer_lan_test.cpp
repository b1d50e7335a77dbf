// The engineering mode's "3.3" data form of LAN commands and reports, and its channel request.
#include "gw_engineer_lan.h"

#include "app_agent_engr.h"
#include "gw_cntl.h"
#include "pal_system.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

void local_key(const char *k)
{
    GW_ACTV_IF_S ai = *kora_iot_get_gw_actv();
    strcpy(ai.lckey, k);
    set_gw_actv_if(&ai);
}

TEST(EngineeringLan, DataFormRoundTripsUnderTheLocalKey)
{
    local_key("0123456789abcdef");
    uint8_t *f = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, com_protocol_engr_pack(0, "{\"dps\":{\"1\":true}}", 0, 5, &f, &n));
    ASSERT_GT(n, 15u);
    EXPECT_EQ(0, memcmp(f, "3.3", 3));
    EXPECT_EQ(0u, (n - 15) % 16); // ECB ciphertext behind the 15-byte head
    char *text = nullptr;
    ASSERT_EQ(0, com_protocol_engr_unpack(0, f, n, &text));
    EXPECT_NE(nullptr, strstr(text, "\"dps\":{\"1\":true}"));
    pal_free(text);
    // Under another key the text does not come back.
    local_key("fedcba9876543210");
    text = nullptr;
    int r = com_protocol_engr_unpack(0, f, n, &text);
    EXPECT_TRUE(r != 0 || !strstr(text, "\"dps\""));
    pal_free(text);
    pal_free(f);
}

TEST(EngineeringLan, RefusalsAndTheChannelRequest)
{
    uint8_t *f = nullptr;
    uint32_t n = 0;
    char *text = nullptr;
    EXPECT_EQ(-1, com_protocol_engr_pack(1, "{}", 0, 5, &f, &n));
    EXPECT_EQ(-2, com_protocol_engr_pack(0, nullptr, 0, 5, &f, &n));
    EXPECT_EQ(-2, com_protocol_engr_unpack(0, (const uint8_t *)"3.3012345678901", 14, &text));
    EXPECT_EQ(-1, com_protocol_engr_unpack(1, (const uint8_t *)"3.30123456789012345", 19, &text));
    EXPECT_EQ(-2, util_engr_channel_set("not json", 8));
    EXPECT_EQ(-2, util_engr_channel_set("{\"channel\":\"x\"}", 15));
    EXPECT_EQ(0, util_engr_channel_set("{\"channel\":15}", 14)); // no callback: nothing to do
    int ch = -1;
    EXPECT_EQ(0, util_engr_channel_get(&ch));
    EXPECT_EQ(-2, kora_wifi_user_ap_set(nullptr, "pw"));
    EXPECT_EQ(-2, kora_wifi_user_ap_set("", "pw"));
}

TEST(EngineeringLan, LanStepDoesNothingOutsideEngineeringMode)
{
    EXPECT_EQ(0, gw_engineer_pre_proc());
    EXPECT_EQ(0, engr_lan_socket_num_get()); // no agent started
    EXPECT_EQ(-1, engr_lan_pro_cntl_register_cb(34, nullptr));
}

} // namespace
