// LAN control service in one process: its options, the broadcast's extra fields, the command
// table's and the extension registry's rules, and the command-64 handler.
#include "kora_svc_lan.h"
#include "kora_svc_lan_ext.h"
#include "kora_svc_lan_priv.h"
#include "lan_pro_cntl.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

namespace {

int hook_keep() { return 0; }
int hook_close() { return 1; }

class LanCfg : public ::testing::Test {
protected:
    void TearDown() override { kora_svc_lan_deinit(); }
};

TEST_F(LanCfg, LimitsChangeBeforeTheStartOnly)
{
    uint32_t v = 4096;
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_BUF_SIZE, &v), 0);
    v = 32;
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLIENT_NUM, &v), 0);
    EXPECT_EQ(kora_svc_lan_buf_size_get(), 4096u);
    EXPECT_EQ(kora_svc_lan_client_num_get(), 32u);
    ASSERT_EQ(kora_svc_lan_init(), 0);
    EXPECT_EQ(kora_svc_lan_is_started(), 1);
    EXPECT_EQ(kora_svc_lan_init(), 0); // already running
    v = 8;
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLIENT_NUM, &v), 0); // refused, logged
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_BUF_SIZE, &v), 0);
    EXPECT_EQ(kora_svc_lan_client_num_get(), 32u);
    EXPECT_EQ(kora_svc_lan_buf_size_get(), 4096u);
    EXPECT_EQ(kora_svc_lan_valid_conn_num_get(), 0);
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLOSED_CB, (const void *)hook_close), 0);
    EXPECT_EQ(kora_svc_lan_closed_check(), 1); // no hook keeps it, no client
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLOSED_CB, (const void *)hook_keep), 0);
    EXPECT_EQ(kora_svc_lan_closed_check(), 0);
    EXPECT_EQ(kora_svc_lan_enable(), -1);
    EXPECT_EQ(kora_svc_lan_disable(), 0);
    EXPECT_EQ(kora_svc_lan_disable(), -1);
}

TEST_F(LanCfg, HookLimitAndIgnoredOptions)
{
    uint32_t zero = 0;
    EXPECT_EQ(kora_svc_lan_cfg_set(99, &zero), 0);
    EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLIENT_NUM, &zero), 0);
    EXPECT_EQ(kora_svc_lan_client_num_get(), 3u);
    for (int i = 0; i < LAN_CLOSED_CB_MAX + 1; i++)
        EXPECT_EQ(kora_svc_lan_cfg_set(LAN_CFG_CLOSED_CB, (const void *)(i % 2 ? hook_keep : hook_close)), 0);
    ASSERT_EQ(kora_svc_lan_closed_cb_num(), LAN_CLOSED_CB_MAX); // the fourth: "out of limit"
    EXPECT_EQ(kora_svc_lan_closed_cb_get(1)(), 0);
    EXPECT_EQ(kora_svc_lan_closed_cb_get(LAN_CLOSED_CB_MAX), nullptr);
}

TEST(LanBroadcast, ExtraFieldsKeepOneOfEachNameInOrder)
{
    auto apply = [](const char *json, int remove) {
        cJSON *o = cJSON_Parse(json);
        ASSERT_NE(nullptr, o);
        kora_svc_lan_cfg_set(remove ? LAN_CFG_BCAST_DEL : LAN_CFG_BCAST_ADD, o);
        cJSON_Delete(o);
    };
    apply("{\"lan_cap\":1000,\"lan_seq\":2,\"lan_ablilty\":3}", 0);
    EXPECT_STREQ(",\"lan_cap\":1000,\"lan_seq\":2,\"lan_ablilty\":3", g_lan_opt.bcast_text);
    apply("{\"lan_cap\":7}", 0); // replaced, and placed after the others
    EXPECT_STREQ(",\"lan_seq\":2,\"lan_ablilty\":3,\"lan_cap\":7", g_lan_opt.bcast_text);
    apply("{\"lan_seq\":0,\"lan_ablilty\":0,\"lan_cap\":0}", 1);
    EXPECT_EQ(nullptr, g_lan_opt.bcast_text);
    kora_svc_lan_cfg_set(LAN_CFG_BCAST_ADD, nullptr); // nothing
    EXPECT_EQ(nullptr, g_lan_opt.bcast_text);
}

TEST(LanTable, RegistrationRules)
{
    lan_pro_cntl_clear();
    auto a = [](const char *, const char **) { return 1; };
    auto b = [](const char *, const char **) { return 2; };
    LAN_PRO_CNTL_CB fa = a, fb = b;
    EXPECT_EQ(0, lan_pro_cntl_register_cb(14, fa));
    EXPECT_EQ(0, lan_pro_cntl_register_cb(14, fa)); // the same pair: no second slot
    EXPECT_EQ(0, lan_pro_cntl_register_cb(14, fb));
    EXPECT_EQ(fa, lan_pro_cntl_find_cb(14)); // dispatch finds the earlier one
    for (int i = 0; i < LAN_PRO_CNTL_SLOTS - 2; i++)
        EXPECT_EQ(0, lan_pro_cntl_register_cb(100 + i, fa));
    EXPECT_EQ(-24, lan_pro_cntl_register_cb(200, fa));
    EXPECT_EQ(0, lan_pro_cntl_unregister_cb(14));
    EXPECT_EQ(fb, lan_pro_cntl_find_cb(14));
    EXPECT_EQ(-6, lan_pro_cntl_unregister_cb(300));
    EXPECT_EQ(0, lan_pro_cntl_register_cb(200, fa)); // the freed slot is taken again
    lan_pro_cntl_clear();
}

int g_ext_calls;
std::string g_ext_data;
int ext_ok(const char *data, char **)
{
    g_ext_calls++;
    g_ext_data = data ? data : "(null)";
    return 0;
}
int ext_fail(const char *, char **) { return -1; }

TEST(LanExt, RequestTypesRunTheirHandlers)
{
    const std::string long_name(40, 'n');
    EXPECT_EQ(0, kora_svc_lan_ext_proto_register("t_ok", ext_ok));
    EXPECT_EQ(-4, kora_svc_lan_ext_proto_register("t_ok", ext_fail));
    EXPECT_EQ(0, kora_svc_lan_ext_proto_register("t_fail", ext_fail));
    EXPECT_EQ(0, kora_svc_lan_ext_proto_register(long_name.c_str(), ext_ok));
    EXPECT_EQ(-2, kora_svc_lan_ext_proto_register(nullptr, ext_ok));
    struct {
        std::string req;
        int want;
        const char *reply;
    } cases[] = {
        {"{\"reqType\":\"t_ok\",\"data\":{\"a\":1}}", 0, nullptr},
        {"{\"reqtype\":\"t_ok\"}", 0, nullptr}, // keys without regard to case
        {"{\"reqType\":\"t_fail\"}", -1, "ext pro handle err"},
        {"{\"reqType\":\"t_none\"}", -6, "lan pro not register"},
        {"{\"reqType\":\"" + long_name + "\"}", -6, "lan pro not register"}, // stored cut to 33
        {"{\"reqType\":\"" + long_name.substr(0, 33) + "\"}", 0, nullptr},
        {"not json", -8, "data format error"},
        {"{\"data\":1}", -8, "data format error"},
    };
    for (auto &c : cases) {
        const char *reply = nullptr;
        EXPECT_EQ(c.want, kora_svc_lan_reqtype_handle(c.req.c_str(), &reply)) << c.req;
        EXPECT_STREQ(c.reply, reply) << c.req;
    }
    EXPECT_EQ(3, g_ext_calls);
    EXPECT_EQ("(null)", g_ext_data);
    EXPECT_EQ(0, kora_svc_lan_ext_proto_unregister("t_ok"));
    EXPECT_EQ(nullptr, kora_svc_lan_ext_proto_find("t_ok"));
    EXPECT_EQ(-2, kora_svc_lan_ext_proto_send("{}", 2)); // the service is not running
}

} // namespace
