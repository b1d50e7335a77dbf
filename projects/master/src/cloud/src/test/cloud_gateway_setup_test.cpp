// What the panel hands the gateway layer before it starts: the factory identity read from its file
// into the identity block, and the device OS's protocol-22 extension registered where protocol 22
// is dispatched.
#include "cloud.h"

#include "gw_cntl.h"
#include "mqc_app.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

TEST(CloudIdentity, ReadsTheFileIntoTheIdentityBlockOrLeavesItAsItWas)
{
    fx::TempRoot root;
    const std::string file = root.at(CLOUD_IDENTITY_FILE);
    const std::string uuid33(33, 'u');
    struct Case {
        const char *what;
        const char *text; // null: no file
        int rt;
        const char *uuid, *authkey, *psk;
        const char *seed = "";
    };
    const std::string long_uuid = "{\"uuid\":\"" + uuid33 + "\",\"authkey\":\"a\"}";
    const Case cases[] = {
        {"no file", nullptr, -6, "", "", ""},
        {"not JSON", "{\"uuid\":", -8, "", "", ""},
        {"not an object", "[1]", -8, "", "", ""},
        {"no authkey", "{\"uuid\":\"u1\"}", -8, "", "", ""},
        {"empty uuid", "{\"uuid\":\"\",\"authkey\":\"a\"}", -8, "", "", ""},
        {"uuid too long", long_uuid.c_str(), -8, "", "", ""},
        {"psk_key not a text", "{\"uuid\":\"u1\",\"authkey\":\"a\",\"psk_key\":5}", -8, "", "", ""},
        {"without psk_key", "{\"uuid\":\"u1\",\"authkey\":\"k1\"}", 0, "u1", "k1", ""},
        {"with psk_key", "{\"uuid\":\"u2\",\"authkey\":\"k2\",\"psk_key\":\"p2\"}", 0, "u2", "k2", "p2"},
        {"ap_key_seed too long", "{\"uuid\":\"u3\",\"authkey\":\"k3\",\"ap_key_seed\":\"123456789\"}", -8, "", "", ""},
        {"with ap_key_seed", "{\"uuid\":\"u2\",\"authkey\":\"k2\",\"psk_key\":\"p2\",\"ap_key_seed\":\"s33d5eed\"}", 0,
         "u2", "k2", "p2", "s33d5eed"},
    };
    mkdir(root.at("/appconfigs").c_str(), 0755);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GW_BASE_IF_S none = {};
        set_gw_base_if(&none);
        const GW_BASE_IF_S *b = kora_iot_get_gw_base();
        unlink(file.c_str());
        if (c.text) {
            ASSERT_TRUE(fx::write_file(file, c.text));
        }
        EXPECT_EQ(app::cloud_identity_load(), c.rt);
        EXPECT_STREQ(b->uuid, c.uuid);
        EXPECT_STREQ(b->authkey, c.authkey);
        EXPECT_STREQ(b->psk_key, c.psk);
        EXPECT_STREQ(b->ap_key_seed, c.seed);
    }
    // A later good file replaces the block; a broken one leaves it.
    ASSERT_TRUE(fx::write_file(file, "{\"uuid\":"));
    EXPECT_EQ(app::cloud_identity_load(), -8);
    EXPECT_STREQ(kora_iot_get_gw_base()->uuid, "u2");
}

int g_sig_calls = 0;
int on_sig(void *)
{
    g_sig_calls++;
    return 0;
}

// "sigQry" comes as protocol 22: the extension the device OS registers through the panel's table is
// found there and not among the protocol-64 ones.
TEST(CloudDevosOps, ExtensionsAreProtocol22Ones)
{
    ASSERT_EQ(mqc_app_init(), 0);
    ASSERT_EQ(app::cloud_devos_ops()->mqc_reg_ext("sigQry", on_sig), 0);
    auto dispatch = [](int protocol) {
        cJSON *root = cJSON_Parse(("{\"protocol\":" + std::to_string(protocol) +
                                   ",\"t\":1,\"data\":{\"reqType\":\"sigQry\"}}").c_str());
        mqc_app_ext_proto_dispatch(root);
        cJSON_Delete(root);
    };
    dispatch(22);
    EXPECT_EQ(g_sig_calls, 1);
    dispatch(64);
    EXPECT_EQ(g_sig_calls, 1);
}

} // namespace
