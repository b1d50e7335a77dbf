// Network link manager: registration, status and switching, priority order, activation requests,
// properties of the active link, the network state, and the daemon's pass on the gateway clock.
#include "kora_svc_netmgr_linkage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base_event.h"
#include "mqc_app.h"
#include "mqtt_test_util.h"
#include "pal_port.h"

namespace {

std::atomic<int> g_up{0}, g_down{0}, g_switch{0};
std::vector<std::string> g_acts;
std::atomic<int> g_resets{0};

int on_up(void *) { return g_up++, 0; }
int on_down(void *) { return g_down++, 0; }
int on_switch(void *) { return g_switch++, 0; }
int on_activate(void *data)
{
    auto *e = static_cast<netmgr_link_activate_evt *>(data);
    g_acts.push_back(std::to_string(e->stage) + "/" + std::to_string(e->type) + "/" +
                     (e->data ? std::string(e->data) + "|" + std::to_string((unsigned char)e->data[e->len]) : "null") +
                     "/" + std::to_string(e->len) + "/" + std::to_string(e->value) + "/" + std::to_string(e->timeout));
    pal_free(e->data);
    return 0;
}

std::atomic<int> g_inits{0};
int link_init(void *arg) { return g_inits += (arg == &g_inits), 0; }
int wifi_reset(int type) { return g_resets++, type == 1 ? 0x10 : 0; }
int wired_get(int prop, void *out)
{
    if (prop == NETMGR_PROP_IP) {
        PAL_IP_INFO_S *ip = (PAL_IP_INFO_S *)out;
        snprintf(ip->ip, sizeof ip->ip, "10.0.0.2");
        return 0;
    }
    if (prop == NETMGR_PROP_RSSI)
        return *(int8_t *)out = 99, 0;
    return -1;
}
int wired_set(int, void *) { return 0; }

netmgr_link g_wired = {NETMGR_LINK_WIRED, 1, link_init, nullptr, nullptr, wired_set, wired_get};
netmgr_link g_wifi = {NETMGR_LINK_WIFI, 3, link_init, nullptr, wifi_reset, nullptr, nullptr};
netmgr_link g_bt = {NETMGR_LINK_BT, 6, link_init, nullptr, [](int) { return 0x1; }, nullptr, nullptr};

class Netmgr : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mqt::init_services();
        qx_subscribe_event(EVENT_LINK_UP, "t.up", on_up, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_LINK_DOWN, "t.down", on_down, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_LINK_SWITCH, "t.switch", on_switch, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_LINK_ACTIVATE, "t.act", on_activate, SUBSCRIBE_TYPE_NORMAL);
    }
    // Threads started here (the daemon, timers) may still log while the process exits.
    static void TearDownTestSuite() { pal_log_remove_output("mqtt_test"); }
    void SetUp() override
    {
        netmgr_linkage_deinit();
        g_up = g_down = g_switch = 0;
        g_acts.clear();
        mqt::Log::clear();
    }
    void register_all()
    {
        ASSERT_EQ(0, netmgr_linkage_register(&g_wired));
        ASSERT_EQ(0, netmgr_linkage_register(&g_wifi));
        ASSERT_EQ(0, netmgr_linkage_register(&g_bt));
    }
};

TEST_F(Netmgr, RegistrationBuildsTheTableWithTheBuiltInLinkFirst)
{
    EXPECT_EQ(-2, netmgr_linkage_get_index(&g_wired)); // before the first registration
    EXPECT_EQ(nullptr, netmgr_linkage_get(0));
    register_all();
    EXPECT_EQ(1, netmgr_linkage_get_index(&g_wired));
    EXPECT_EQ(2, netmgr_linkage_get_index(&g_wifi));
    EXPECT_EQ(3, netmgr_linkage_get_index(&g_bt));
    EXPECT_EQ(NETMGR_LINK_BUILTIN, netmgr_linkage_get(NETMGR_LINK_BUILTIN)->type);
    EXPECT_EQ(0, netmgr_linkage_get_index(netmgr_linkage_get(NETMGR_LINK_BUILTIN)));
    EXPECT_EQ(&g_wired, netmgr_linkage_get(0)); // the first traffic link is active
    EXPECT_EQ(&g_wifi, netmgr_linkage_get(NETMGR_LINK_WIFI));
    EXPECT_EQ(nullptr, netmgr_linkage_get(5));
    EXPECT_EQ(1, mqt::Log::count("link[1] is registered [1]"));

    netmgr_link dup = {NETMGR_LINK_WIFI, 1, nullptr, nullptr, nullptr, nullptr, nullptr};
    netmgr_link zero = {0, 1, nullptr, nullptr, nullptr, nullptr, nullptr};
    netmgr_link ten = {10, 1, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(-4, netmgr_linkage_register(&dup));
    EXPECT_EQ(-2, netmgr_linkage_register(&zero));
    EXPECT_EQ(-2, netmgr_linkage_register(&ten));
    EXPECT_EQ(-2, netmgr_linkage_register(nullptr));
    EXPECT_EQ(-1, netmgr_linkage_get_index(&dup));
}

TEST_F(Netmgr, EveryTypeRegisteredFillsTheTable)
{
    // Types are unique and 1..9, the built-in link holding 9: the table is full at nine links, and
    // any further link finds its type taken.
    static netmgr_link links[8];
    for (uint32_t i = 0; i < 8; i++) {
        links[i] = {i + 1, 1, nullptr, nullptr, nullptr, nullptr, nullptr};
        ASSERT_EQ(0, netmgr_linkage_register(&links[i]));
    }
    EXPECT_EQ(8, netmgr_linkage_get_index(&links[7]));
    static netmgr_link again = {1, 1, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(-4, netmgr_linkage_register(&again));
}

TEST_F(Netmgr, StatusEventsAndLossOfTheActiveLink)
{
    register_all();
    EXPECT_EQ(NETMGR_NET_NONE, netmgr_get_net_stat());
    EXPECT_EQ(0, netmgr_linkage_set_status(&g_wired, 1));
    EXPECT_EQ(1, g_up.load());
    EXPECT_EQ(NETMGR_NET_LINK, netmgr_get_net_stat());
    EXPECT_NE(0u, netmgr_linkage_is_up(0));
    EXPECT_NE(0u, netmgr_linkage_is_up(NETMGR_LINK_WIRED));
    EXPECT_EQ(0u, netmgr_linkage_is_up(NETMGR_LINK_WIFI));
    EXPECT_EQ(0, netmgr_linkage_set_status(&g_wifi, 1));
    EXPECT_EQ(1, g_up.load()); // only the first link up
    EXPECT_EQ(&g_wired, netmgr_linkage_get(0));
    EXPECT_EQ(0, netmgr_linkage_set_status(&g_wired, 0));
    EXPECT_EQ(&g_wifi, netmgr_linkage_get(0));
    EXPECT_EQ(1, g_switch.load());
    EXPECT_EQ(0, g_down.load());
    EXPECT_EQ(1, mqt::Log::count("active linkage switch from 1 to 2"));
    EXPECT_EQ(0, netmgr_linkage_set_status(&g_wifi, 0));
    EXPECT_EQ(1, g_down.load());
    EXPECT_EQ(1, g_switch.load());
    EXPECT_EQ(&g_wifi, netmgr_linkage_get(0)); // the last active link stays
    EXPECT_EQ(NETMGR_NET_NONE, netmgr_get_net_stat());

    EXPECT_EQ(-4, netmgr_linkage_set_status(&g_bt, 1));
    EXPECT_EQ(0u, netmgr_linkage_is_up(NETMGR_LINK_BT));
    netmgr_link stranger = {7, 1, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(-2, netmgr_linkage_set_status(&stranger, 1));
    EXPECT_EQ(0, g_up.load() - 1);
}

TEST_F(Netmgr, ExplicitSwitchWrapsAndFindsNothingWhenAllAreDown)
{
    register_all();
    EXPECT_EQ(0, netmgr_linkage_switch()); // nothing up: stays
    EXPECT_EQ(&g_wired, netmgr_linkage_get(0));
    EXPECT_EQ(0, g_switch.load());
    netmgr_linkage_set_status(&g_wired, 1);
    netmgr_linkage_set_status(&g_wifi, 1);
    EXPECT_EQ(0, netmgr_linkage_switch());
    EXPECT_EQ(&g_wifi, netmgr_linkage_get(0));
    EXPECT_EQ(0, netmgr_linkage_switch()); // wraps past Bluetooth and the built-in link
    EXPECT_EQ(&g_wired, netmgr_linkage_get(0));
    EXPECT_EQ(2, g_switch.load());
    // A pending link wins, whatever is up.
    netmgr_linkage_set_pending(&g_wifi);
    EXPECT_EQ(0, netmgr_linkage_switch());
    EXPECT_EQ(&g_wifi, netmgr_linkage_get(0));
    EXPECT_EQ(nullptr, netmgr_linkage_get_pending()); // taken once
    // A fixed default ends switching.
    EXPECT_EQ(-2, netmgr_linkage_set_default(6));
    EXPECT_EQ(0, netmgr_linkage_set_default(NETMGR_LINK_WIRED));
    EXPECT_EQ(&g_wired, netmgr_linkage_get(0));
    EXPECT_EQ(-2, netmgr_linkage_switch());
    EXPECT_EQ(1, mqt::Log::count("default linkage[1] is set, switch is skipped"));
    EXPECT_EQ(0, netmgr_linkage_set_status(&g_wired, 0));
    EXPECT_EQ(&g_wired, netmgr_linkage_get(0));
    EXPECT_EQ(1, mqt::Log::count("default linkage[1] is set, switch is disabled"));
}

TEST_F(Netmgr, PriorityOrderMovesTheUpBitsAndSwitchesToABetterLink)
{
    ASSERT_EQ(0, netmgr_linkage_register(&g_wired));
    ASSERT_EQ(0, netmgr_linkage_register(&g_wifi));
    netmgr_linkage_set_status(&g_wifi, 1);
    const uint32_t bad[][2] = {{2, 2}, {2, 9}, {0, 1}, {2, 3}};
    for (auto &b : bad)
        EXPECT_EQ(-2, netmgr_linkage_set_priority(b, 2)) << b[0] << "," << b[1];
    const uint32_t one[] = {2};
    EXPECT_EQ(-2, netmgr_linkage_set_priority(one, 1));
    EXPECT_EQ(-2, netmgr_linkage_set_priority(nullptr, 2));
    EXPECT_EQ(1, netmgr_linkage_get_index(&g_wired)); // unchanged

    const uint32_t order[] = {2, 1};
    ASSERT_EQ(0, netmgr_linkage_set_priority(order, 2));
    EXPECT_EQ(1, netmgr_linkage_get_index(&g_wifi));
    EXPECT_EQ(2, netmgr_linkage_get_index(&g_wired));
    EXPECT_NE(0u, netmgr_linkage_is_up(NETMGR_LINK_WIFI)); // the bit moved with its link
    EXPECT_EQ(0u, netmgr_linkage_is_up(NETMGR_LINK_WIRED));

    // Back to wired first: with Wi-Fi active, the wired link coming up takes over at once.
    const uint32_t order2[] = {1, 2};
    ASSERT_EQ(0, netmgr_linkage_set_priority(order2, 2));
    netmgr_linkage_set_status(&g_wifi, 0);
    netmgr_linkage_set_status(&g_wifi, 1);
    netmgr_linkage_set_pending(&g_wifi);
    netmgr_linkage_switch();
    ASSERT_EQ(&g_wifi, netmgr_linkage_get(0));
    g_switch = 0;
    EXPECT_EQ(0, netmgr_linkage_set_status(&g_wired, 1));
    EXPECT_EQ(&g_wired, netmgr_linkage_get(0));
    EXPECT_EQ(1, g_switch.load());
    EXPECT_EQ(1, mqt::Log::count("active linkage changed from 2 to 1"));
}

TEST_F(Netmgr, ActivationRequests)
{
    register_all();
    netmgr_link_activate_req req = {0, 0, nullptr, 0, 0, 0};
    EXPECT_EQ(-2, netmgr_linkage_activate(nullptr, nullptr));
    EXPECT_EQ(0, netmgr_linkage_activate(nullptr, &req)); // the built-in link
    EXPECT_EQ(-4, netmgr_linkage_activate(&g_wired, &req));
    req.type = 255;
    EXPECT_EQ(0, netmgr_linkage_activate(&g_wired, &req));
    netmgr_link stranger = {7, 6, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(-2, netmgr_linkage_activate(&stranger, &req));
    const char tok[] = "TK12345678ab";
    netmgr_link_activate_req with = {0, 0, tok, 10, 3, 0};
    EXPECT_EQ(0, netmgr_linkage_activate(&g_bt, &with));
    netmgr_linkage_set_activate_timeout(30);
    netmgr_link_activate_req stop = {255, 0, tok, 0, 0, 7};
    EXPECT_EQ(0, netmgr_linkage_activate(&g_wifi, &stop));
    netmgr_link_activate_req def = {0, 0, nullptr, 0, 0, 0};
    EXPECT_EQ(0, netmgr_linkage_activate(&g_wifi, &def));
    ASSERT_EQ(5u, g_acts.size());
    EXPECT_EQ("0/0/null/0/0/10", g_acts[0]);
    EXPECT_EQ("0/255/null/0/0/10", g_acts[1]);
    EXPECT_EQ("0/0/TK12345678|0/10/3/10", g_acts[2]); // a zero-terminated copy of 10 bytes
    EXPECT_EQ("255/0/null/0/0/7", g_acts[3]);      // length 0: no copy
    EXPECT_EQ("0/0/null/0/0/30", g_acts[4]);
}

// Every subscriber stops its configuration services on a token start: a pairing text that cannot
// name a region and a token is refused before it is published; other requests keep their data.
TEST_F(Netmgr, TooShortPairingTextIsRefusedBeforeItIsPublished)
{
    register_all();
    struct {
        uint8_t stage, type;
        const char *data;
        uint32_t len;
        int rt;
    } cases[] = {
        {0, 0, "A", 2, -2},             // the phone's one character and its terminator
        {0, 0, "AbCd1234", 9, -2},      // region and six characters of token
        {0, 0, "AYAbCd1234pro", 9, -2}, // a good text cut by its length
        {0, 0, "", 0, -2},              // an empty text is no request without data
        {0, 0, "AYAbCd1234", 10, 0},    // region and token
        {0, 1, "{}", 2, 0},             // meta: the answer, any length
        {255, 0, "A", 2, 0},            // a stop carries no pairing text
    };
    for (const auto &c : cases) {
        g_acts.clear();
        netmgr_link_activate_req req = {c.stage, c.type, c.data, c.len, 0, 0};
        EXPECT_EQ(c.rt, netmgr_linkage_activate(nullptr, &req)) << c.data << "/" << c.len;
        EXPECT_EQ(c.rt == 0 ? 1u : 0u, g_acts.size()) << c.data << "/" << c.len;
    }
    EXPECT_EQ(4, mqt::Log::count("token text too short"));
}

TEST_F(Netmgr, InitResetAndPropertiesOfTheActiveLink)
{
    int8_t rssi = 0;
    EXPECT_EQ(-6, netmgr_linkage_get_info(NETMGR_PROP_RSSI, &rssi)); // no active link
    register_all();
    g_inits = 0;
    EXPECT_EQ(0, netmgr_linkage_init(&g_inits));
    EXPECT_EQ(3, g_inits.load()); // wired, Wi-Fi, Bluetooth (the built-in init takes no count)
    EXPECT_EQ(0x11, netmgr_linkage_reset(1)); // OR of the Wi-Fi and Bluetooth resets
    EXPECT_EQ(0x1, netmgr_linkage_reset(2));
    PAL_IP_INFO_S ip = {};
    EXPECT_EQ(0, netmgr_linkage_get_info(NETMGR_PROP_IP, &ip));
    EXPECT_STREQ("10.0.0.2", ip.ip);
    EXPECT_EQ(0, netmgr_linkage_get_info(NETMGR_PROP_RSSI, &rssi));
    EXPECT_EQ(99, rssi);
    EXPECT_EQ(-2, netmgr_linkage_get_info(5, &rssi));
    EXPECT_EQ(-2, netmgr_linkage_get_info(1, nullptr));
    EXPECT_EQ(0, netmgr_linkage_set_info(1, &ip));
    EXPECT_EQ(-2, netmgr_linkage_set_info(1, nullptr));
    netmgr_linkage_set_status(&g_wired, 1);
    netmgr_linkage_set_status(&g_wifi, 1);
    netmgr_linkage_set_status(&g_wired, 0); // Wi-Fi active: it has no get or set
    EXPECT_EQ(-6, netmgr_linkage_get_info(NETMGR_PROP_IP, &ip));
    EXPECT_EQ(-6, netmgr_linkage_set_info(NETMGR_PROP_IP, &ip));

    // The cloud state follows "mqtt.con" and "mqtt.disc", also with every link down.
    netmgr_linkage_set_status(&g_wifi, 0);
    qx_publish_event(EVENT_MQTT_CONNECTED, nullptr);
    EXPECT_EQ(NETMGR_NET_CLOUD, netmgr_get_net_stat());
    qx_publish_event(EVENT_MQTT_DISCONNECTED, nullptr);
    EXPECT_EQ(NETMGR_NET_NONE, netmgr_get_net_stat());
}

TEST_F(Netmgr, ProbeWithoutASessionReportsTheCloudUnreachable)
{
    register_all();
    EXPECT_EQ(0, netmgr_check_external_net(&g_wired)); // no broker known
    EXPECT_EQ(0, netmgr_check_external_net(nullptr));
}

} // namespace
