// Host API: index check, entry checks, empty slots, kept callback tables and kept values.
#include "pal_zigbee_host.h"
#include "zb_host_fixture.h"

#include <string.h>

#include <functional>
#include <string>

using namespace zbh;

namespace {

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_reset();
        KORA_HOST_API_OPS_S o = fake_ops();
        kora_host_api_set_ops_for_test(&o);
        log_clear();
    }
    void TearDown() override { kora_host_api_set_ops_for_test(nullptr); }
    int calls()
    {
        int n = 0;
        for (int c : fake().calls)
            n += c;
        return n;
    }
};

} // namespace

TEST_F(ApiTest, HostIndexOneIsRefusedAndCallsNothing)
{
    z3_net_info info{};
    PAL_ZG_NCP_VER_S ver{};
    uint8_t ch = 0;
    char arg0[] = "x";
    char *argv[] = {arg0, nullptr};
    struct Case {
        const char *name;
        std::function<int()> call;
        const char *log;
    } cases[] = {
        {"main_init", [&] { return pal_zigbee_host_main_init(1, 1, argv); }, "host must beHost index is invalid [1]"},
        {"uart_set", [&] { return pal_zigbee_host_uart_set(1, (const ZG_HOST_UART_S *)&info); },
         "host must beHost index is invalid [1]"},
        {"leave_network", [] { return pal_zigbee_host_leave_network(1, 0); }, "Host index is invalid [1]"},
        {"create_network", [] { return pal_zigbee_host_create_network(1, 1, 0x1234, 5, 15); },
         "Host index is invalid [1]"},
        {"get_network_info", [&] { return pal_zigbee_host_get_network_info(1, &info); }, "Host index is invalid [1]"},
        {"get_ncp_ver", [&] { return pal_zigbee_host_get_ncp_ver(1, &ver); }, "Host index is invalid [1]"},
        {"get_channel", [&] { return pal_zigbee_host_get_channel(1, &ch); }, "Host index is invalid [1]"},
        {"permit_join_gp", [] { return pal_zigbee_host_permit_join_gp(1, 1); }, "Host index is invalid [1]"},
        {"set_network_status", [] { return pal_zigbee_host_set_network_status(1, 2); }, "Host index is invalid [1]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_clear();
        EXPECT_EQ(c.call(), -2);
        EXPECT_EQ(log_count(c.log), 1);
        EXPECT_EQ(calls(), 0);
    }
    EXPECT_EQ(pal_zigbee_host_get_permit_net_status(), 0);
    EXPECT_EQ(pal_zigbee_host_find_node_id(1, "0011223344556677", 255), 0xFFFE);
    EXPECT_EQ(pal_zigbee_host_get_ncp_node_id(1), 0xFFFE);
    EXPECT_EQ(calls(), 0);
}

TEST_F(ApiTest, CreateNetworkEntryCheck)
{
    struct Case {
        uint16_t pan;
        int8_t power;
        uint8_t channel;
        int rc;
    } cases[] = {{0, 5, 15, -2},      {0x1234, 20, 15, -2}, {0x1234, 5, 10, -2}, {0x1234, 5, 27, -2},
                 {0x1234, -5, 26, 0}, {0x1234, 19, 11, 0},  {0xFFFF, 0, 20, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pan << " " << (int)c.power << " " << (int)c.channel);
        int before = fake().calls[ZBH_SLOT(create_network)];
        EXPECT_EQ(pal_zigbee_host_create_network(0, 1, c.pan, c.power, c.channel), c.rc);
        EXPECT_EQ(fake().calls[ZBH_SLOT(create_network)] - before, c.rc == 0 ? 1 : 0);
        if (c.rc == 0) {
            EXPECT_EQ(fake().cn_power, c.power);
            EXPECT_EQ(fake().cn_channel, c.channel);
        }
    }
}

TEST_F(ApiTest, OtherEntryChecks)
{
    uint8_t eui[8];
    uint16_t v = 0;
    EXPECT_EQ(pal_zigbee_host_get_eui64(0, eui, 0), -2) << "the coordinator's own id is never looked up";
    EXPECT_EQ(pal_zigbee_host_get_eui64(0, nullptr, 5), -2);
    EXPECT_EQ(fake().calls[ZBH_SLOT(get_eui64)], 0);
    EXPECT_EQ(pal_zigbee_host_get_eui64(0, eui, 5), 0);
    EXPECT_EQ(pal_zigbee_host_set_radio_power(0, 20), -2);
    EXPECT_EQ(pal_zigbee_host_set_radio_power(0, 19), 0);
    EXPECT_EQ(pal_zigbee_host_send_rf_test_pack(0, eui, 1, 0), -2);
    EXPECT_EQ(pal_zigbee_host_start_ota_device(0, ""), -2);
    EXPECT_EQ(pal_zigbee_host_get_network_info(0, nullptr), -2);
    EXPECT_EQ(pal_zigbee_host_Ota_DevsSilent(1, 0, nullptr), -2) << "checked before the index";
    EXPECT_EQ(pal_zigbee_host_Ota_DevsSilent(0, 0, &v), -8192);
    EXPECT_EQ(pal_zigbee_host_main_init(0, 0, nullptr), -2);
}

TEST_F(ApiTest, EmptySlotGivesMinus8192WithItsLog)
{
    EXPECT_EQ(pal_zigbee_host_send_zcl(0, (const PAL_ZG_ZCL_SEND_S *)"x"), -8192);
    EXPECT_EQ(log_count("Host index [0] invalid kora_host_api_send_zcl reg "), 1);
    KORA_HOST_API_OPS_S none;
    memset(&none, 0, sizeof(none));
    kora_host_api_set_ops_for_test(&none);
    EXPECT_EQ(pal_zigbee_host_find_node_id(0, "0011223344556677", 255), 0xE000);
    EXPECT_EQ(pal_zigbee_host_leave_network(0, 1), -8192);
    EXPECT_EQ(log_count("Host index [0] invalid kora_host_api_leave_network reg "), 1);
    // The layer's own operations need no stack.
    EXPECT_EQ(pal_zigbee_host_set_network_status(0, 2), 0);
    EXPECT_EQ(pal_zigbee_host_get_permit_net_status(), 2);
    EXPECT_EQ(pal_zigbee_host_set_subdev_safemode(0, 1), 0);
    EXPECT_EQ(get_subdev_safemode(), 1);
    pal_zigbee_host_set_subdev_safemode(0, 0);
    pal_zigbee_host_set_network_status(0, 0);
}

namespace {
int s_scan_hits = 0;
void scan_cb(uint16_t, uint8_t, int8_t, uint8_t) { s_scan_hits++; }
int s_reboots = 0;
int reboot_cb(int) { return ++s_reboots; }
int errno_cb(int e) { return e + 100; }
} // namespace

TEST_F(ApiTest, CallbackTablesAreCopied)
{
    {
        ZG_HOST_REPORT_CBS_S on_stack;
        memset(&on_stack, 0, sizeof(on_stack));
        on_stack.network_scan_cb = scan_cb;
        ASSERT_EQ(pal_zigbee_host_set_report_cbs(0, &on_stack), 0);
        memset(&on_stack, 0xEE, sizeof(on_stack));
    }
    pal_zigbee_host_get_report_cbs()->network_scan_cb(1, 11, 0, 0);
    EXPECT_EQ(s_scan_hits, 1);
    EXPECT_EQ(pal_zigbee_host_get_report_cbs()->network_scan_status, nullptr);
    EXPECT_EQ(pal_zigbee_host_set_report_cbs(0, nullptr), -2);

    EXPECT_EQ(kora_gw_host_zg_errno_report(1), -1) << "empty slot";
    EXPECT_EQ(kora_gw_host_reboot_request(1), 0);
    {
        PAL_ZG_HOST_OPERATE_CBS_S ops{};
        ops.host_reboot_req = reboot_cb;
        ops.send_zg_errno = errno_cb;
        ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &ops), 0);
    }
    EXPECT_EQ(kora_gw_host_zg_errno_report(2), 102);
    EXPECT_EQ(kora_gw_host_reboot_request(1), 0);
    EXPECT_EQ(s_reboots, 1);
    PAL_ZG_HOST_OPERATE_CBS_S none{};
    pal_zigbee_host_host_operate_cbs_reg(0, &none);
}
