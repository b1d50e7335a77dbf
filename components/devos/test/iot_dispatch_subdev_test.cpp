// Dispatch before the sub-device registry filled its slots: every device is unknown, so its
// commands reach no protocol slot and publish nothing, and the heartbeat supervision does not start.
#include "kora_iot_dispatch.h"

#include "kora_gw_base_event.h"
#include "smart_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_calls;

int obj_zb(const recv_obj_dp_cmd *c) { g_calls.push_back(std::string("zb obj ") + c->cid); return 0; }
void rm_zb(const char *id, int) { g_calls.push_back(std::string("zb rm ") + id); }
int on_sub_opt(void *d)
{
    g_calls.push_back(std::string("sub-opt ") + ((const gw_sub_opt_msg *)d)->dev_id);
    return 0;
}

TEST(IotDispatchSubdev, WithoutTheRegistryEveryDeviceIsUnknown)
{
    qx_event_init();
    gw_protocol_dev_cbs zb = {};
    zb.obj_dp_cmd = obj_zb;
    zb.dev_remove = rm_zb;
    ASSERT_EQ(kora_subdev_zigbee_type_reg(&zb), 0);
    ASSERT_EQ(gw_event_subscribe(GW_EVT_SUB_OPT, "t", on_sub_opt, 0), 0);

    recv_obj_dp_cmd c = {};
    c.cid = (char *)"z1";
    kora_iot_dispatch_obj_dp_cmd(&c);
    kora_iot_dispatch_dev_remove("z1", 0);
    EXPECT_EQ(kora_iot_dispatch_group_action(0, "z1", "g"), -2);
    EXPECT_EQ(kora_iot_dispatch_dev_upgrade("z1", nullptr), -2);
    EXPECT_EQ(kora_iot_dispatch_hb_init(), -1);
    EXPECT_TRUE(g_calls.empty());
}

} // namespace
