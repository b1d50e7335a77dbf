// Gateway manager: the services start once per process on "dev.run", the upgrade gate, the local
// data clear on "dev.reset".
#include "gw_mgr.h"

#include "base_event.h"
#include "kora_devos_utils.h"
#include "kora_svc_devos.h"
#include "kora_ws_db_kv.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

int g_starts, g_clears, g_base_runs;
std::string g_path;

class GwMgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(root_.at("/data").c_str(), 0755), 0);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
        g_starts = g_clears = g_base_runs = 0;
        GW_MGR_HOOKS_S h = {};
        h.services_start = [](const char *path, const char *) {
            g_path = path;
            return ++g_starts;
        };
        h.local_data_clear = [] { return ++g_clears; };
        gw_mgr_set_hooks(&h);
    }
    void TearDown() override
    {
        gw_mgr_set_hooks(nullptr);
        ws_db_uninit();
    }
    fx::TempRoot root_{false};
};

TEST_F(GwMgr, ServicesStartOnTheFirstRunOnly)
{
    ASSERT_EQ(gw_mgr_pre_init(), 0);
    qx_subscribe_event(EVENT_GW_BASE_RUN, "test", [](void *) { return ++g_base_runs, 0; }, SUBSCRIBE_TYPE_NORMAL);
    qx_publish_event(EVENT_DEV_RUN, nullptr);
    qx_publish_event(EVENT_DEV_RUN, nullptr);
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(g_base_runs, 1);
    EXPECT_EQ(g_path, "/data/");

    // "dev.reset": type 4 always clears, an unbind (activation state 1) does not.
    get_gw_cntl()->gw_wsm.stat = 1;
    qx_publish_event("dev.reset", DEVOS_EVT_INT(4));
    EXPECT_EQ(g_clears, 1);
    qx_publish_event("dev.reset", DEVOS_EVT_INT(1));
    EXPECT_EQ(g_clears, 1);
    get_gw_cntl()->gw_wsm.stat = 0;
    qx_publish_event("dev.reset", DEVOS_EVT_INT(0));
    EXPECT_EQ(g_clears, 2);
}

int g_app_answer;
int app_check(const void *)
{
    return g_app_answer;
}

TEST_F(GwMgr, UpgradeGateAsksTheApplicationFirst)
{
    GW_ENTITY_CBS_S cbs = {};
    cbs.gw_ug_ext_cb = app_check;
    gw_mgr_init(&cbs);
    GW_UG_EXT_CB gate = kora_iot_get_gw_cbs()->gw_ug_ext_cb;
    ASSERT_NE(gate, nullptr);
    ASSERT_NE(gate, app_check);
    g_app_answer = 0;
    EXPECT_EQ(gate(nullptr), 0);
    g_app_answer = 1;
    EXPECT_EQ(gate(nullptr), 1);
    // Without an application check the gateway's own gate answers.
    EXPECT_EQ(kora_iot_get_gw_cbs()->dev_ug_ext_cb(nullptr), 1);
    GW_ENTITY_CBS_S none = {};
    kora_devos_set_gw_cbs(&none);
}

} // namespace
