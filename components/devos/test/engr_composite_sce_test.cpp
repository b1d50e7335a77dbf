// The engineering command "bind_panel_scene" before the Zigbee service gave it the Zigbee core's
// scene store: a well-formed binding is refused with "ret" 3 and -1, nothing is kept.
#include "engr_test_util.h"

using namespace devos_test;
using namespace engr_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

class EngrCompositeSce : public EngrFixture {};

TEST_F(EngrCompositeSce, WithoutTheZigbeeStoreABindingIsRefused)
{
    config();
    ASSERT_EQ(kora_engr_mode_set(), 0);
    ASSERT_EQ(kora_user_iot_engineer_register("pid1234", &k_infra, &k_zig), 0);
    GW_ENGR_APP_EXT_CB cb = gw_engr_app_ext_reqtype_find("bind_panel_scene");
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb("{\"data\":{\"cid\":\"panel1\",\"dp_id\":24,\"binds\":[{\"btnId\":1,\"gid\":\"g\",\"sid\":\"s\","
                 "\"ruleName\":\"r\"}]}}"),
              -1);
    EXPECT_EQ(take_frames(), (std::vector<std::string>{"{\"data\":{\"reqType\":\"bind_panel_scene\",\"ret\":3}}"}));
}

} // namespace
