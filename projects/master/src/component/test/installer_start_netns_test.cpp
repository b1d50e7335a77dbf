// The installer service's start from the master's start-up: without an address on the wired
// interface its discovery keeps retrying on a thread of its own, and the start-up goes on at once;
// once the interface has an address, the discovery and then the TFTP server come up. Runs in a
// child with a network namespace of its own.
#include "ethudp.h"
#include "master_proc.h"
#include "panel_startup.h"

#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// Whether a thread of this process has the name.
bool has_thread(const char *name) { return mt::has_thread(getpid(), name); }

TEST(InstallerStart, TheStartUpGoesOnWhileTheDiscoveryWaitsForAnAddress)
{
    FX_REQUIRE_NETNS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1); // the service's lines, for the pattern below
            alarm(60);  // a guard against a start that holds its caller for good
            int verdict = 0;
            {
                fx::TempRoot root;
                fx::write_file(root.at(ETHUDP_SETTINGS_FILE), R"({"test_ip": "127.0.0.1", "test_port": 9})");
                // A fresh namespace of the child's own: no eth0 at all.
                if (unshare(CLONE_NEWNET) != 0)
                    _exit(2);
                app::installer_start(); // returns while the discovery cannot set its socket up
                fprintf(stderr, "start-up goes on\n");
                fflush(stderr);
                // A dummy link, or one end of a veth pair where the kernel has no dummy driver.
                if (system("ip link set lo up && "
                           "{ ip link add eth0 type dummy 2>/dev/null || "
                           "{ ip link add eth0 type veth peer name eth0-peer && ip link set eth0-peer up; }; } && "
                           "ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up && "
                           "ip route add default dev eth0") != 0)
                    _exit(4);
                // The discovery's next try succeeds, then the TFTP server starts and the start's
                // thread ends.
                for (int i = 0; i < 3000 && (has_thread("inst_start") || !has_thread("inst_tftp")); i++)
                    usleep(10000);
                verdict = has_thread("inst_tftp") && has_thread("inst_udp") && !has_thread("inst_start") ? 0 : 5;
            }
            fflush(nullptr);
            _exit(verdict);
        },
        ::testing::ExitedWithCode(0), "start-up goes on(.|\n)*udp port init success(.|\n)*tftp init success");
}

} // namespace
