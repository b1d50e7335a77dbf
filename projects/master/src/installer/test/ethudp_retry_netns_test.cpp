// The discovery service's start without an eth0 address: it keeps retrying every 5 s and holds its
// caller until the address appears. Runs in a child with a network namespace of its own.
#include "ethudp.h"
#include "installer_test_util.h"

#include <sched.h>

#include <atomic>
#include <thread>

namespace {

TEST(DiscoveryStart, RetriesUntilEth0HasAnAddress)
{
    FX_REQUIRE_NETNS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1); // the service's lines, for the pattern below
            fx::TempRoot root;
            fx::write_file(root.at(ETHUDP_SETTINGS_FILE), R"({"test_ip": "127.0.0.1", "test_port": 9})");
            // A fresh namespace of the child's own: no eth0 at all.
            if (unshare(CLONE_NEWNET) != 0)
                _exit(2);
            std::atomic<bool> started{false};
            std::atomic<int> verdict{0};
            // Created after unshare, so it and its commands live in the new namespace.
            std::thread helper([&] {
                sleep(1);
                if (started) {
                    verdict = 3; // returned without an address
                    return;
                }
                // A dummy link, or one end of a veth pair where the kernel has no dummy driver.
                int rc = it::run("ip link set lo up && "
                                 "{ ip link add eth0 type dummy 2>/dev/null || "
                                 "{ ip link add eth0 type veth peer name eth0-peer && ip link set eth0-peer up; }; } && "
                                 "ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up && "
                                 "ip route add default dev eth0");
                if (rc != 0)
                    _exit(4); // the start would wait for good
                verdict = 1;
            });
            ethudp_server_start();
            started = true;
            helper.join();
            fflush(nullptr);
            _exit(verdict == 1 ? 0 : 10 + verdict);
        },
        ::testing::ExitedWithCode(0), "error: udp trying init!!!(.|\n)*udp port init success");
}

} // namespace
