#include "gw_cntl.h"
#include "iot_httpc.h"
#include "kora_engr_api.h"
#include "kora_iot_api.h"
#include "nw_status_fixture.h"

#include <gtest/gtest.h>

TEST(GwCntl, OneRecordEmptyUntilTheDeviceServiceRuns)
{
    GW_CNTL_S *c = get_gw_cntl();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, kora_iot_get_gw_cntl());
    EXPECT_EQ(c->gw_if.id[0], '\0');
    EXPECT_EQ(c->gw_base.country_code[0], '\0');
}

TEST(GwCntl, NetworkStatusFollowsTheLinkManagerAndTheSession)
{
    EXPECT_EQ(get_gw_nw_status(), GW_NW_STAT_NONE);
    for (int s : {GW_NW_STAT_LAN, GW_NW_STAT_CLOUD, GW_NW_STAT_LAN, GW_NW_STAT_CLOUD, GW_NW_STAT_NONE}) {
        fx::set_nw_status(s);
        EXPECT_EQ(get_gw_nw_status(), s);
        EXPECT_EQ(kora_iot_get_gw_nw_status(), s);
    }
    // The link manager reports the cloud but no session is connected: no network.
    fx::set_nw_status(GW_NW_STAT_LAN);
    qx_publish_event(EVENT_MQTT_CONNECTED, nullptr);
    EXPECT_EQ(netmgr_get_net_stat(), NETMGR_NET_CLOUD);
    EXPECT_EQ(get_gw_nw_status(), GW_NW_STAT_NONE);
    fx::set_nw_status(GW_NW_STAT_NONE);
    EXPECT_EQ(get_gw_nw_status(), GW_NW_STAT_NONE);
}

TEST(GwApi, NothingToDoBeforeTheirLayersExist)
{
    EXPECT_EQ(kora_iot_wifi_gw_unregister(), -1);
    EXPECT_EQ(gw_mgr_get_engr_mode(), 0);
}

// Before activation there is no endpoint: the cloud API senders fail at the connection, leave the
// result alone and never crash; a missing API name is refused before anything is built.
TEST(GwApi, CloudSendersWithoutEndpoint)
{
    cJSON *sentinel = cJSON_CreateObject();
    cJSON *result = sentinel;
    EXPECT_EQ(iot_httpc_common_post("kora.device.log", "1.0", nullptr, "id", "{}", nullptr, &result),
              HTTP_INF_ERR_OPEN);
    EXPECT_EQ(iot_httpc_gw_common_post("kora.device.log", "1.0", nullptr, nullptr, &result), HTTP_INF_ERR_OPEN);
    char buf[64] = "{\"a\":1}";
    EXPECT_EQ(iot_httpc_common_post_inplace("kora.device.log", "1.0", "id", buf, sizeof buf, &result),
              HTTP_INF_ERR_OPEN);
    EXPECT_EQ(result, sentinel);
    EXPECT_EQ(iot_httpc_common_post(nullptr, "1.0", nullptr, "id", "{}", nullptr, nullptr), -2);
    EXPECT_EQ(iot_httpc_gw_common_post(nullptr, "1.0", "{}", nullptr, nullptr), -2);
    cJSON_Delete(sentinel);
}
