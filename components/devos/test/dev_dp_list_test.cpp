// The DP list of a sub-device as the Zigbee side reads it: the device's control record in schema
// order through the gateway control block's sub-device look-up.
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "kora_iot_com_api.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

DEV_CNTL_N_S *g_sub = nullptr;
DEV_CNTL_N_S *g_empty = nullptr;

DEV_CNTL_N_S *lookup(const char *id)
{
    if (!strcmp(id, "00124b0001020304"))
        return g_sub;
    if (!strcmp(id, "00124b0001020305"))
        return g_empty;
    return nullptr;
}

TEST(DevDpList, SchemaOrderAndTheDevicesWithout)
{
    const char *schema = "[{\"id\":20,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
                         "{\"id\":3,\"mode\":\"ro\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100,\"step\":1,\"scale\":0}},"
                         "{\"id\":101,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";
    ASSERT_EQ(0, gw_create_dev_cntl("00124b0001020304", schema, &g_sub));
    ASSERT_EQ(0, gw_create_dev_cntl("00124b0001020305", "[]", &g_empty));
    GW_CNTL_S *c = get_gw_cntl();
    c->inited = 1;
    c->get_subdev_cntl = lookup;
    DEV_CNTL_N_S *l = kora_iot_get_dev_dp_list("00124b0001020304");
    ASSERT_NE(nullptr, l);
    ASSERT_EQ(3, l->dp_num);
    EXPECT_EQ(20, l->dp[0].dp_desc.id);
    EXPECT_EQ(3, l->dp[1].dp_desc.id);
    EXPECT_EQ(101, l->dp[2].dp_desc.id);
    EXPECT_EQ(nullptr, kora_iot_get_dev_dp_list("00124b0001020305")); // no data points
    EXPECT_EQ(nullptr, kora_iot_get_dev_dp_list("00124b00010203ff")); // unknown
    EXPECT_EQ(nullptr, kora_iot_get_dev_dp_list(nullptr));
    c->get_subdev_cntl = nullptr;
    c->inited = 0;
    gw_free_dev_cntl(g_sub);
    gw_free_dev_cntl(g_empty);
}

} // namespace
