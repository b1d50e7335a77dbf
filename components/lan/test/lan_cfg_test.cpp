// LAN service settings: limits only before the start, at most three LAN-closed hooks, clear errors
// for bad options and values.
#include "kora_svc_lan.h"

#include <gtest/gtest.h>

namespace {

int hook_a() { return 1; }
int hook_b() { return 0; }

class LanCfg : public ::testing::Test {
protected:
    void TearDown() override { kora_svc_lan_deinit(); }
};

TEST_F(LanCfg, LimitsBeforeTheStartOnly)
{
    uint32_t v = 4096;
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_BUF_SIZE, &v), 0);
    v = 32;
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLIENT_NUM, &v), 0);
    EXPECT_EQ(kora_svc_lan_buf_size_get(), 4096u);
    EXPECT_EQ(kora_svc_lan_client_num_get(), 32u);
    ASSERT_EQ(kora_svc_lan_init(), 0);
    v = 8;
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLIENT_NUM, &v), -1);
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_BUF_SIZE, &v), -1);
    EXPECT_EQ(kora_svc_lan_client_num_get(), 32u);
    EXPECT_EQ(kora_svc_lan_buf_size_get(), 4096u);
    // Hooks may still be added once the service runs.
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLOSED_CB, (const void *)hook_a), 0);
}

TEST_F(LanCfg, BadInputAndTheHookLimit)
{
    uint32_t zero = 0;
    struct Case {
        int option;
        const void *value;
        int want;
    } cases[] = {
        {LAN_CFG_CLIENT_NUM, nullptr, -2}, {LAN_CFG_CLIENT_NUM, &zero, -2}, {LAN_CFG_BUF_SIZE, &zero, -2},
        {99, &zero, -2},                   {LAN_CFG_CLOSED_CB, nullptr, -2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kora_svc_lan_cfg_set(c.option, c.value), c.want) << c.option;
    for (int i = 0; i < LAN_CLOSED_CB_MAX; i++)
        EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLOSED_CB, (const void *)(i % 2 ? hook_b : hook_a)), 0);
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLOSED_CB, (const void *)hook_a), -1);
    ASSERT_EQ(kora_svc_lan_closed_cb_num(), LAN_CLOSED_CB_MAX);
    EXPECT_EQ(kora_svc_lan_closed_cb_get(1)(), 0);
    EXPECT_EQ(kora_svc_lan_closed_cb_get(LAN_CLOSED_CB_MAX), nullptr);
}

} // namespace
