// The link manager's operations as the gateway control block reads them: the active link's
// properties and the token activation over the built-in link.
#include "gw_cntl.h"

#include "base_event.h"
#include "kora_svc_netmgr_linkage.h"
#include "pal_system.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

TEST(GwLinkOps, ActiveLinkAnswersTheProperties)
{
    // The active link of the link manager answers the properties.
    static netmgr_link link = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr,
                               [](int prop, void *out) {
                                   if (prop == NETMGR_PROP_MAC) {
                                       const uint8_t mac[6] = {0x02, 0x00, 0xAB, 0xcd, 0x01, 0xff};
                                       memcpy(out, mac, 6);
                                   } else if (prop == NETMGR_PROP_IP) {
                                       snprintf((char *)out, 16, "192.168.1.20");
                                   } else if (prop == NETMGR_PROP_RSSI) {
                                       *(int8_t *)out = -61;
                                   } else {
                                       return -1;
                                   }
                                   return 0;
                               }};
    ASSERT_EQ(netmgr_linkage_register(&link), 0);
    EXPECT_STREQ(kora_devos_get_serial_no(), "0200abcd01ff");
    char ip[16];
    int8_t rssi = 0;
    EXPECT_EQ(get_gw_ip(ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "192.168.1.20");
    EXPECT_EQ(get_gw_rssi(&rssi), 0);
    EXPECT_EQ(rssi, -61);
    netmgr_linkage_deinit();
    EXPECT_EQ(get_gw_mac((uint8_t *)ip), -6);
}

std::string g_token;
int on_activate(void *data)
{
    auto *e = static_cast<netmgr_link_activate_evt *>(data);
    g_token = std::string(e->data) + "/" + std::to_string(e->len) + "/" + std::to_string(e->stage) + "/" +
              std::to_string(e->type);
    pal_free(e->data);
    return 0;
}

TEST(GwLinkOps, TokenBindAsksTheBuiltInLinkForAnActivation)
{
    netmgr_linkage_reg_gw_link_ops(); // as at the start; registering a link does it as well
    ASSERT_EQ(qx_subscribe_event(EVENT_LINK_ACTIVATE, "t_act", on_activate, SUBSCRIBE_TYPE_NORMAL), 0);
    EXPECT_EQ(kora_devos_user_token_bind(nullptr), -2);
    ASSERT_EQ(kora_devos_user_token_bind("EUa1b2c3d4"), 0);
    EXPECT_EQ(g_token, "EUa1b2c3d4/11/0/0");
}

} // namespace
