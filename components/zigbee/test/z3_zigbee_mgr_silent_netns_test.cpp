// The Zigbee service start in thread mode with a host whose NCP never answers (a pty nobody
// serves): the handshake gives up after its 50 checks, the errno handler hears "host connect
// failure", the start ends with -5 and subscribes no gateway event.
#include "zigbee_sim_fixture.h"

#include "kora_gw_base_event.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_z3_com_pro.h"

#include <poll.h>
#include <pty.h>

// The root lives as long as the host thread that uses it (to the process's end).
fx::TempRoot *g_silent_root = nullptr;

namespace {

using namespace zsim;

TEST(ZigbeeMgrSilentHost, StartGivesUpWithMinusFiveAndTheErrnoTwo)
{
    g_silent_root = prepare_root();
    fx::TempRoot *root = g_silent_root;
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
    ASSERT_EQ(0, symlink(name, root->at("/dev/ttyS1").c_str()));
    // Every pause returns at once: the 50 checks take no 50 s.
    g_answer_wait_ms = 0;
    g_check_pauses = 0;
    zb_host_cfg c = thread_mode_cfg();
    uintptr_t tid = 0;
    EXPECT_EQ(-5, kora_zigbee_srv_init(&c, &tid));
    EXPECT_NE(0u, tid);
    EXPECT_EQ(std::vector<int>{ZG_ERRNO_HOST_CONNECT_FAIL}, errnos());
    EXPECT_EQ(50, g_check_pauses.load());
    EXPECT_EQ(0, kora_z3_get_msg_init_end());
    // The callback set is registered before the handshake's result is looked at.
    EXPECT_NE(nullptr, kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE));
    // No event subscribed: a reset of type 1 leaves the stored channel.
    ASSERT_EQ(0, kora_zigbee_write_zig_channel(15));
    int tp = 1;
    gw_event_publish(GW_EVT_RESET_STAT, &tp);
    int ch = 0;
    EXPECT_EQ(0, kora_zigbee_read_zig_channel(&ch));
    EXPECT_EQ(15, ch);
    // The host did run on the line: its ASH reset (RST: C0 38 BC, flag 7E) came, and nobody answered.
    std::string line;
    EXPECT_TRUE(wait_until([&] {
        char b[256];
        struct pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = read(master, b, sizeof b);
            if (n <= 0)
                break;
            line.append(b, (size_t)n);
        }
        return line.find("\xC0\x38\xBC\x7E") != std::string::npos;
    }, 10000));
    kora_gw_host_stop_for_test();
    close(slave);
    close(master);
}

} // namespace
