// Small operations serving other subsystems: scene-linkage id test, node-search frames, the
// storage configuration clearing, shell commands, threads and the wrappers.
#include "kora_cmd_utils.h"
#include "kora_devos_ops.h"
#include "kora_file_storage_upd.h"

#include "gw_cntl.h"
#include "subdev_limit.h"
#include "test_fixtures.h"
#include "uni_utilities.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

TEST(DevosOps, SceneLinkageIdKnown)
{
    snprintf(get_gw_cntl()->gw_if.id, 26, "gwself");
    EXPECT_EQ(scene_linkage_id_is_known("gwself"), 0);
    EXPECT_EQ(scene_linkage_id_is_known("other"), -6); // cluster, then device base
    EXPECT_EQ(scene_linkage_id_is_known(nullptr), -2);
    scene_linkage_set_cluster_only(1);
    EXPECT_EQ(scene_linkage_id_is_known("other"), -1);
    EXPECT_EQ(scene_linkage_id_is_known("gwself"), 0);
    scene_linkage_set_cluster_only(0);
    get_gw_cntl()->gw_if.id[0] = 0;
}

TEST(DevosOps, NodeSearchFrames)
{
    uint8_t v35[20] = {0x00, 0x00, 0x66, 0x99, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 19};
    uint8_t v33[16] = {0x00, 0x00, 0x55, 0xAA, 0, 0, 0, 0, 0x00, 0x00, 0x00, 19};
    EXPECT_EQ(lan_cluster_frame_is_node_search(v35, sizeof v35), 1);
    EXPECT_EQ(lan_cluster_frame_is_node_search(v33, sizeof v33), 1);
    v35[13] = 18;
    EXPECT_EQ(lan_cluster_frame_is_node_search(v35, sizeof v35), 0);
    uint8_t junk[16] = {0x01, 0x00, 0x55, 0xAA, 0, 0, 0, 0, 0, 0, 0, 19};
    EXPECT_EQ(lan_cluster_frame_is_node_search(junk, sizeof junk), 0);
    EXPECT_EQ(lan_cluster_frame_is_node_search(v33, 8), 0); // too short to hold the command
    EXPECT_EQ(lan_cluster_frame_is_node_search(nullptr, 0), 0);
}

TEST(DevosOps, StorageConfigurationClearTwice)
{
    kora_file_storage_cfg *c = kora_file_storage_cfg_get();
    c->fields[0] = mm_strdup("https://bucket");
    c->fields[7] = mm_strdup("x");
    c->object = mm_strdup("/log/o");
    kora_file_storage_cfg_clear();
    for (char *f : c->fields)
        EXPECT_EQ(f, nullptr);
    EXPECT_EQ(c->object, nullptr);
    kora_file_storage_cfg_clear();
}

int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

class ShellCommands : public ::testing::Test {
protected:
    fx::TempRoot root_;
};

TEST_F(ShellCommands, OutputIsReadCutAndTrimmed)
{
    char buf[8];
    EXPECT_EQ(kora_cmd_popen_with_timeout("printf 'abc\\n'", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(kora_cmd_popen_with_timeout("printf '0123456789\\n'", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(kora_cmd_popen_with_timeout("true", nullptr, 0), 0);
    EXPECT_EQ(kora_cmd_popen_result("echo hi", nullptr, 4), -1);
    EXPECT_EQ(kora_cmd_popen_result("echo hi", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(kora_cmd_popen_no_output("true"), 0);
}

TEST_F(ShellCommands, ACommandStillRunningAfterTheWaitIsEnded)
{
    // The command and its child hold the pipe; both belong to the group that is ended.
    fx::TempDir d;
    std::string mark = d / "alive";
    std::string cmd = "sleep 30 & echo started; wait; touch " + kora_cmd_quote(mark.c_str());
    char buf[32];
    int64_t t0 = mono_ms();
    EXPECT_EQ(kora_cmd_popen_with_timeout(cmd.c_str(), buf, sizeof buf), KORA_CMD_ERR_TIMEOUT);
    int64_t took = mono_ms() - t0;
    EXPECT_STREQ(buf, "started");
    EXPECT_LT(took, 15000); // far below the command's own 30 s
    usleep(200 * 1000);
    EXPECT_NE(access(mark.c_str(), F_OK), 0); // the shell did not go on after its wait
}

TEST_F(ShellCommands, ExecStatusAndRefusedLongCommands)
{
    EXPECT_EQ(kora_cmd_exec("exit %d", 3), 3);
    EXPECT_EQ(kora_cmd_exec("ulimit -f 0; echo x > /tmp/xfsz"), -1); // the shell ends by SIGXFSZ
    EXPECT_EQ(kora_cmd_exec("echo %s", std::string(200, 'x').c_str()), -1);
    // A quoted argument with quotes inside arrives intact.
    fx::TempDir d;
    std::string f = d / "q";
    std::string arg = "it's \"quoted\"; $(no) `no`";
    char buf[64];
    std::string cmd = "printf %s " + kora_cmd_quote(arg.c_str());
    EXPECT_EQ(kora_cmd_popen_with_timeout(cmd.c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), arg);
}

TEST(DevosOps, ThreadsTextsAndWrappers)
{
    EXPECT_EQ(kora_thread_priority_of(0), 99);
    EXPECT_EQ(kora_thread_priority_of(150), 99);
    EXPECT_EQ(kora_thread_priority_of(5), 5);
    static std::atomic<int> ran{0};
    pthread_t t;
    ASSERT_EQ(kora_thread_create_detached(&t, [](void *) -> void * { ran = 1; return nullptr; }, nullptr), 0);
    for (int i = 0; i < 500 && !ran; i++)
        usleep(1000);
    EXPECT_EQ(ran, 1);

    char a[] = "a1b2c3d4";
    EXPECT_EQ(kora_str_reverse_byte_pairs(a), 8);
    EXPECT_STREQ(a, "d4c3b2a1");
    char b[] = "a1b2c3";
    kora_str_reverse_byte_pairs(b);
    EXPECT_STREQ(b, "c3b2a1");

    kora_iot_set_gw_ext_stat(3);
    EXPECT_EQ(get_gw_ext_stat(), 3);
    kora_iot_set_gw_ext_stat(0);
    EXPECT_EQ(kora_iot_set_max_subdev_cnt(0), 0);
    EXPECT_EQ(kora_iot_set_max_subdev_cnt(1025), 0);
    EXPECT_EQ(kora_iot_set_max_subdev_cnt(2), 1);
    subdev_limit_set_cnt_reader([]() -> uint32_t { return 2; });
    EXPECT_EQ(kora_iot_get_subdev_cnt(), 2u);
    EXPECT_EQ(gw_is_subdev_cnt_over_max(), 1);
    EXPECT_EQ(kora_iot_set_max_subdev_cnt(1024), 1);
    EXPECT_EQ(gw_is_subdev_cnt_over_max(), 0);
    subdev_limit_set_cnt_reader(nullptr);
}

} // namespace
