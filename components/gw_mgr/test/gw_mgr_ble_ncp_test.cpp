// Start of the Bluetooth NCP link by the product's settings file: the line it names (a table of
// good and bad files), nothing opened without it, and with it the host on a pty that stands in for
// the co-processor's line, sending its first BGAPI command there.
#include "gw_mgr_ble_ncp.h"

#include "mesh_gw_uart.h"
#include "pkl_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

class BleNcpStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gw_ble_ncp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/appconfigs").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/dev").c_str(), 0755), 0);
        pkl_root_set(root_.c_str());
    }
    void TearDown() override
    {
        pkl_root_set("");
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void settings(const char *text)
    {
        FILE *f = fopen((root_ + GW_MGR_BLE_NCP_FILE).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    std::string root_;
};

TEST_F(BleNcpStart, LineOfTheSettingsFile)
{
    char dev[32];
    EXPECT_EQ(gw_mgr_ble_ncp_line_get(dev, sizeof dev), -6);
    EXPECT_EQ(gw_mgr_ble_ncp_line_get(nullptr, 32), -2);
    struct Case {
        const char *text;
        int rc;
        const char *dev;
    } cases[] = {
        {"{\"device\":\"/dev/ttyS2\"}", 0, "/dev/ttyS2"},
        {"{\"device\":\"/dev/ttyUSB0\"}\n", 0, "/dev/ttyUSB0"},
        {"{}", -9, ""},
        {"not json", -9, ""},
        {"{\"device\":2}", -9, ""},
        {"{\"device\":\"/dev/ttyAMA0\"}", -9, ""},
        {"{\"device\":\"/dev/ttyS\"}", -9, ""},
        {"{\"device\":\"/dev/ttyS2x\"}", -9, ""},
        {"{\"device\":\"/dev/ttyS2/../../etc/passwd\"}", -9, ""},
        {"{\"device\":\"/tmp/ttyS2\"}", -9, ""},
        {"{\"Device\":\"/dev/ttyS2\"}", -9, ""},
    };
    for (const Case &c : cases) {
        settings(c.text);
        EXPECT_EQ(gw_mgr_ble_ncp_line_get(dev, sizeof dev), c.rc) << c.text;
        EXPECT_STREQ(dev, c.dev) << c.text;
    }
    settings("{\"device\":\"/dev/ttyUSB123\"}");
    EXPECT_EQ(gw_mgr_ble_ncp_line_get(dev, 8), -9); // does not fit
}

TEST_F(BleNcpStart, NothingStartsWithoutTheFileOrWithABadOne)
{
    EXPECT_EQ(gw_mgr_ble_ncp_start(), GW_MGR_BLE_NCP_OFF);
    EXPECT_EQ(mesh_gw_uart_port_get(), -1);
    settings("{\"device\":\"/dev/console\"}");
    EXPECT_EQ(gw_mgr_ble_ncp_start(), -9);
    EXPECT_EQ(mesh_gw_uart_port_get(), -1);
}

// The host keeps its threads for the process's life: the start runs in a child process.
void start_on_pty(const std::string &root)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        _exit(10);
    struct termios t;
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    if (symlink(ttyname(slave), (root + "/dev/ttyS2").c_str()) != 0)
        _exit(11);
    if (gw_mgr_ble_ncp_start() != 0)
        _exit(12);
    if (mesh_gw_uart_port_get() < 0)
        _exit(13);
    // The host's first command: a BGAPI command header (type 0x20).
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        _exit(14);
    unsigned char b = 0;
    if (read(master, &b, 1) != 1 || (b & 0xF8) != 0x20)
        _exit(15);
    _exit(0);
}

TEST_F(BleNcpStart, TheNamedLineIsOpenedAndTheHostSpeaksOnIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings("{\"device\":\"/dev/ttyS2\"}");
    EXPECT_EXIT(start_on_pty(root_), ::testing::ExitedWithCode(0), "");
}

} // namespace
