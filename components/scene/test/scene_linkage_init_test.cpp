// Start-up of scene linkage: the steps in their order, a failing step that leaves the component
// unstarted, the second call, and the executor's pool thread "lkg_rule_exe".
#include "kora_ws_db_kv.h"
#include "rcd_db.h"
#include "scene_linkage.h"
#include "scene_linkage_rule_exe.h"
#include "scene_linkage_storage.h"
#include "sched_test_util.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

using sched_test::LogCapture;

namespace {

std::string g_thread;
SEM_HANDLE g_sem = nullptr;

void name_cb(GW_UNI_MSG_S *)
{
    g_thread = sched_test::thread_name();
    kora_hal_semaphore_post(g_sem);
}

TEST(SceneLinkageInit, StepsInOrderAndAFailingStep)
{
    LogCapture::get();
    fx::TempRoot root;
    // Without the record store the storage step fails: its code is returned, nothing is started.
    int ret = scene_linkage_init();
    EXPECT_NE(0, ret);
    EXPECT_EQ(0, scene_linkage_is_inited());
    EXPECT_TRUE(LogCapture::get().contains("call scene_linkage_storage_init return"));
    EXPECT_EQ(0, scene_linkage_rule_exe_is_inited());
    // The steps before it ran: the pool thread exists.
    ASSERT_NE(nullptr, scene_linkage_base_get_hdl());

    mkdir(root.at("/data").c_str(), 0755);
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/data"));
    ASSERT_EQ(0, scene_linkage_init());
    EXPECT_EQ(1, scene_linkage_is_inited());
    EXPECT_EQ(1, scene_linkage_rule_exe_is_inited());
    LogCapture::get().clear();
    EXPECT_EQ(0, scene_linkage_init());
    EXPECT_TRUE(LogCapture::get().contains("the scene linkage is inited"));

    // Rule work runs on the dedicated pool thread.
    uint16_t id = 0;
    ASSERT_EQ(0, gw_thread_pool_reg_msgcb(scene_linkage_base_get_hdl(), name_cb, &id));
    ASSERT_EQ(0, kora_hal_semaphore_create_init(&g_sem, 0, 1));
    ASSERT_EQ(0, gw_thread_pool_post_msg(scene_linkage_base_get_hdl(), id, nullptr, 0));
    ASSERT_EQ(0, kora_hal_semaphore_wait(g_sem, 20000));
    EXPECT_EQ("lkg_rule_exe", g_thread);
    pal_semaphore_release(g_sem);

    // Tap-to-run before and after the start: the post reaches the thread, which finds no rule.
    LogCapture::get().clear();
    scene_linkage_scene_exe_by_id("none1");
    sched_test::wait_until([] { return LogCapture::get().contains("not found exe scene:none1."); });
    EXPECT_TRUE(LogCapture::get().contains("not found exe scene:none1."));

    // A reset lets the start run every step again.
    scene_linkage_deinit();
    EXPECT_EQ(0, scene_linkage_is_inited());
    EXPECT_EQ(0, scene_linkage_init());
    EXPECT_EQ(1, scene_linkage_is_inited());
    scene_linkage_storage_deinit();
    rcd_db_uninit();
    ws_db_uninit();
}

} // namespace
