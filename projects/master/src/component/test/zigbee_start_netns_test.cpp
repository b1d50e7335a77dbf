// The built master with a Zigbee radio that never answers (a pty of the test's own at the root's
// dev/ttyS1) and the local cloud, in the test's own network namespace: the host's handshake with
// the NCP goes on (a check a second, up to fifty) while the gateway's cloud session starts.
#include "master_cloud_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

using mt::wait_for;

class ZigbeeSilentNcp : public mt::MasterCloudFixture {
protected:
    ZigbeeSilentNcp() : MasterCloudFixture("pctest0000000000zb02", "ZbAuthKey0123456789abcdefABCDEF2") {}
    int ncp = -1, line = -1; // the pty's two ends: the silent NCP's, the host's

    void SetUp() override
    {
        MasterCloudFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(openpty(&ncp, &line, nullptr, nullptr, nullptr), 0);
        struct termios t;
        tcgetattr(ncp, &t);
        cfmakeraw(&t);
        tcsetattr(ncp, TCSANOW, &t);
        mkdir(at("/dev").c_str(), 0755);
        ASSERT_EQ(symlink(ttyname(line), at("/dev/ttyS1").c_str()), 0);
    }
    void TearDown() override
    {
        MasterCloudFixture::TearDown();
        if (ncp >= 0)
            close(ncp);
        if (line >= 0)
            close(line);
    }
    // Bytes the host wrote to the line, read without waiting.
    std::string line_bytes()
    {
        std::string s;
        char b[256];
        struct pollfd p = {ncp, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = ::read(ncp, b, sizeof b);
            if (n <= 0)
                break;
            s.append(b, (size_t)n);
        }
        return s;
    }
};

TEST_F(ZigbeeSilentNcp, TheCloudSessionStartsWhileTheNcpHandshakeWaits)
{
    start();
    std::string sent;
    // The host resets the NCP on the line (an ASH RST frame ends in the flag byte 0x7E).
    EXPECT_TRUE(wait_for([&] {
        sent += line_bytes();
        return sent.find('\x7E') != std::string::npos;
    }, 20000)) << "the host did not open the radio's line";
    // A factory gateway's session, which waits for the pairing token, comes up meanwhile.
    EXPECT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "direct_session"); }, 20000)) << read("/tmp/kora.log");
    EXPECT_EQ(count_in_log("kora msg init end"), 0u) << "the NCP answered: nothing was waited for";
}

} // namespace
