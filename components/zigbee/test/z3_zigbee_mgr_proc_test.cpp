// The Zigbee service in process mode against the Python fake host: the host child forked
// beforehand (here a child whose host main returns at once), then the start with its handshake.
#include "z3_core_fixture.h"

#include "kora_gw_protocol_mgr.h"
#include "kora_zigbee_mgr.h"

#include <sys/wait.h>

namespace {

using namespace zcf;

class ZigbeeMgrProc : public CoreFixture {};

TEST_F(ZigbeeMgrProc, ChildForkedBeforehandThenTheStart)
{
    kora_zigbee_srv_set_host_main_for_test([](const zb_host_cfg *cfg) { return cfg && !cfg->thread_mode ? 0 : 9; });
    zb_host_cfg c;
    kora_zigbee_srv_create_host_cfg(&c, "/dev/ttyS1", 1, 0);
    uintptr_t tid = 0;
    EXPECT_EQ(0, kora_zigbee_srv_start_beforehand(&c, &tid));
    ASSERT_NE(0u, tid);
    pid_t child = *(const pid_t *)tid;
    ASSERT_GT(child, 0);
    // The child ran the host main, which returned: it ends with status 1.
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(1, WEXITSTATUS(st));
    // A second call forks nothing more.
    uintptr_t again = 0;
    EXPECT_EQ(0, kora_zigbee_srv_start_beforehand(&c, &again));
    EXPECT_EQ(0u, again);

    ASSERT_TRUE(host->command("answer 6 " + msg_hex(HOST_MSG_NCP_VER, {'1', '.', '0', '.', '1', '2', 0})));
    g_answer_wait_ms = 1000;
    kora_z3_set_status(0);
    uintptr_t ref = 0;
    EXPECT_EQ(0, kora_zigbee_srv_init(&c, &ref));
    EXPECT_EQ(tid, ref);
    ASSERT_TRUE(host->command("answer 6 -"));
    EXPECT_NE(nullptr, kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE));
    EXPECT_EQ(0, c.thread_mode);
    EXPECT_EQ(nullptr, kora_zigbee_srv_get_host_cfg()->zg_errno); // left empty in process mode
    kora_zigbee_srv_set_host_main_for_test(nullptr);
}

} // namespace
