// Accessors of the gateway control block and the activation texts kept beside it.
#include "gw_cntl.h"

#include "pal_system.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

std::vector<int> g_status_calls;
void on_status(int s)
{
    g_status_calls.push_back(s);
}

TEST(GwCntlAccessors, DescriptionNeedsInitAndActivation)
{
    GW_CNTL_S *c = get_gw_cntl();
    c->inited = 0;
    c->gw_wsm.stat = 2;
    EXPECT_EQ(get_gw_if(), nullptr);
    c->inited = 1;
    c->gw_wsm.stat = 0;
    EXPECT_EQ(get_gw_if(), nullptr);
    c->gw_wsm.stat = 2;
    EXPECT_EQ(get_gw_if(), &c->gw_if);
    EXPECT_EQ(kora_iot_get_gw_if(), &c->gw_if);
    c->inited = 0;
    c->gw_wsm.stat = 0;
}

TEST(GwCntlAccessors, ActiveStatTellsTheStatusCallback)
{
    GW_ENTITY_CBS_S cbs = {};
    cbs.gw_status_cb = on_status;
    kora_devos_set_gw_cbs(&cbs);
    set_gw_active_stat(1);
    set_gw_active_stat(2);
    set_gw_active_stat(4);
    set_gw_active_stat(0);
    EXPECT_EQ(g_status_calls, (std::vector<int>{1, 4}));
    EXPECT_EQ(get_gw_active_stat(), 0);
    GW_ENTITY_CBS_S none = {};
    kora_devos_set_gw_cbs(&none);
}

TEST(GwCntlAccessors, FirmwareVersionByAttachmentType)
{
    GW_DESC_IF_S *d = kora_iot_get_gw_if();
    snprintf(d->swv, sizeof d->swv, "1.0.0");
    d->attr_num = 2;
    d->attr[0].tp = 9;
    snprintf(d->attr[0].ver, sizeof d->attr[0].ver, "2.0.0");
    d->attr[1].tp = 9;
    snprintf(d->attr[1].ver, sizeof d->attr[1].ver, "3.0.0");
    EXPECT_STREQ(kora_devos_get_firmware_ver(0), "1.0.0");
    EXPECT_STREQ(kora_devos_get_firmware_ver(9), "2.0.0");
    EXPECT_EQ(kora_devos_get_firmware_ver(5), nullptr);
    memset(d, 0, sizeof *d);
}

TEST(GwCntlAccessors, UdfInfo)
{
    struct {
        std::string in;
        int rt;
        const char *kept;
    } cases[] = {
        {"{}", 0, "{}"},
        {"{\"a\":1}", 0, "{\\\"a\\\":1}"},
        {"{\\\"a\":1}", 0, "{\\\"a\\\":1}"}, // an escaped quote keeps one backslash
        {"{", -2, nullptr},
        {"", -2, nullptr},
        {"{" + std::string(254, 'x') + "}", -2, nullptr},
        {"{\"a\":1} ", -2, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kora_devos_set_udf_info(c.in.c_str()), c.rt) << c.in;
        if (c.kept) {
            EXPECT_STREQ(kora_devos_get_udf_info(), c.kept) << c.in;
        }
    }
    EXPECT_EQ(kora_devos_set_udf_info(nullptr), -2);
    EXPECT_EQ(kora_devos_set_udf_info(("{" + std::string(253, 'x') + "}").c_str()), 0);
}

TEST(GwCntlAccessors, ActivationAttributeList)
{
    EXPECT_EQ(kora_devos_active_attr_get(), nullptr);
    ASSERT_EQ(kora_devos_active_attr_append("a"), 0);
    ASSERT_EQ(kora_devos_active_attr_append("b"), 0);
    EXPECT_STREQ(kora_devos_active_attr_get(), "a,b");
    kora_devos_active_attr_free();
    EXPECT_EQ(kora_devos_active_attr_get(), nullptr);
}

TEST(GwCntlAccessors, TokenInfoNeedsInitAndLinkPropertiesNeedBuffers)
{
    EXPECT_EQ(kora_devos_save_token_info("12345678", "EU", "abcd"), -23);
    EXPECT_EQ(get_gw_ip(nullptr, 16), -2);
    EXPECT_EQ(get_gw_mac(nullptr), -2);
    EXPECT_EQ(get_gw_rssi(nullptr), -2);
    EXPECT_EQ(kora_devos_get_serial_no(), nullptr); // no link yet
    EXPECT_EQ(kora_devos_get_rst_log_report(), 1u);
}

// No link manager registered its operations: every read answers "no link", a bind is refused.
TEST(GwCntlLinkOps, EmptyTableAnswersNoLink)
{
    for (int pass = 0; pass < 2; pass++) {
        char ip[16] = "x";
        uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
        int8_t rssi = 5;
        EXPECT_EQ(get_gw_nw_status(), GW_NW_STAT_NONE);
        EXPECT_EQ(get_gw_ip(ip, sizeof ip), -6);
        EXPECT_EQ(get_gw_mac(mac), -6);
        EXPECT_EQ(get_gw_rssi(&rssi), -6);
        EXPECT_EQ(rssi, 0);
        EXPECT_EQ(kora_devos_get_serial_no(), nullptr);
        EXPECT_EQ(kora_devos_user_token_bind("EUa1b2c3"), -1);
        EXPECT_EQ(kora_devos_user_token_bind(nullptr), -2);
        // A table with empty slots answers the same.
        GW_LINK_OPS_S none = {};
        gw_cntl_reg_link_ops(&none);
    }
    gw_cntl_reg_link_ops(nullptr);
}

// A registered table answers through its slots; null empties it again.
TEST(GwCntlLinkOps, RegisteredSlotsAnswer)
{
    GW_LINK_OPS_S ops = {};
    ops.get_nw_status = [] { return GW_NW_STAT_CLOUD; };
    ops.get_mac = [](uint8_t mac[6]) {
        const uint8_t m[6] = {0x02, 0x00, 0xAB, 0xcd, 0x01, 0xff};
        memcpy(mac, m, 6);
        return 0;
    };
    ops.activate = [](const char *token, uint32_t len) { return (int)len * 100 + (int)strlen(token); };
    gw_cntl_reg_link_ops(&ops);
    EXPECT_EQ(get_gw_nw_status(), GW_NW_STAT_CLOUD);
    EXPECT_STREQ(kora_devos_get_serial_no(), "0200abcd01ff");
    EXPECT_EQ(kora_devos_user_token_bind("EUa1b2c3"), 908); // the length counts the terminator
    char ip[16];
    EXPECT_EQ(get_gw_ip(ip, sizeof ip), -6); // an empty slot beside filled ones
    gw_cntl_reg_link_ops(nullptr);
    EXPECT_EQ(get_gw_nw_status(), GW_NW_STAT_NONE);
}

} // namespace
