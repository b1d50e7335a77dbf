// Start of the Bluetooth NCP link by the product's settings file: the line it names (a table of
// good and bad files), nothing opened without it, and with it the host on a pty that stands in for
// the co-processor's line, sending its first BGAPI command there; with "types" the whole Bluetooth
// gateway on the simulated Bluetooth NCP (tools/ble_ncp_sim), its sides by the types word. The
// translation engine's start by its settings file, beside it.
#include "gw_mgr_ble_ncp.h"
#include "gw_mgr_dp_trans_start.h"

#include "gw_matter_engine.h"

#include "ble_sim_process.h"
#include "gw_mesh_ivindex_sync.h"
#include "gw_cntl.h"
#include "gw_mgr_mesh_ops.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_mesh_mgmt.h"
#include "mesh_gw_uart.h"
#include "nw_status_fixture.h"
#include "pkl_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    void settings(const char *text, const char *file = GW_MGR_BLE_NCP_FILE)
    {
        FILE *f = fopen((root_ + file).c_str(), "w");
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

TEST_F(BleNcpStart, TheGatewayMembersAndTheirDefaults)
{
    gw_mgr_ble_ncp_cfg c;
    settings("{\"device\":\"/dev/ttyS2\"}");
    ASSERT_EQ(gw_mgr_ble_ncp_cfg_get(&c), 0);
    EXPECT_EQ(c.gateway, 0); // no "types": the BLE central alone
    settings("{\"device\":\"/dev/ttyS2\",\"types\":15,\"mode\":3,\"rules\":512,\"enable_hb\":1,"
             "\"ble_scan_to_tm\":60}");
    ASSERT_EQ(gw_mgr_ble_ncp_cfg_get(&c), 0);
    EXPECT_STREQ(c.device, "/dev/ttyS2");
    EXPECT_EQ(c.gateway, 1);
    EXPECT_EQ(c.types, 0x0Fu);
    EXPECT_EQ(c.mode, 3u);
    EXPECT_EQ(c.rules, 0x200u);
    EXPECT_EQ(c.enable_hb, 1u);
    EXPECT_EQ(c.ble_scan_to_tm, 60);
    settings("{\"device\":\"/dev/ttyS2\",\"types\":3}");
    ASSERT_EQ(gw_mgr_ble_ncp_cfg_get(&c), 0);
    EXPECT_EQ(c.types, 3u);
    EXPECT_EQ(c.mode, GW_MGR_BLE_NCP_MODE_DEF);
    EXPECT_EQ(c.rules, 0u);
    EXPECT_EQ(c.enable_hb, 0u);
    EXPECT_EQ(c.ble_scan_to_tm, GW_MGR_BLE_NCP_SCAN_TO_DEF);
    EXPECT_EQ(gw_mgr_ble_ncp_cfg_get(nullptr), -2);
}

TEST_F(BleNcpStart, ABadGatewayMemberRefusesTheFileAndStartsNothing)
{
    const char *bad[] = {
        "\"types\":0",         "\"types\":32",       "\"types\":\"15\"",      "\"types\":1.5",
        "\"types\":-1",        "\"types\":null",     "\"types\":3,\"mode\":0", "\"types\":3,\"mode\":8",
        "\"types\":3,\"rules\":-1", "\"types\":3,\"rules\":4294967296", "\"types\":3,\"enable_hb\":2",
        "\"types\":3,\"enable_hb\":true", "\"types\":3,\"ble_scan_to_tm\":4", "\"types\":3,\"ble_scan_to_tm\":181",
    };
    for (const char *b : bad) {
        settings(("{\"device\":\"/dev/ttyS2\"," + std::string(b) + "}").c_str());
        gw_mgr_ble_ncp_cfg c;
        EXPECT_EQ(gw_mgr_ble_ncp_cfg_get(&c), -9) << b;
        EXPECT_EQ(c.gateway, 0) << b;
        EXPECT_EQ(c.device[0], 0) << b;
        EXPECT_EQ(gw_mgr_ble_ncp_start(), -9) << b;
        EXPECT_EQ(mesh_gw_uart_port_get(), -1) << b;
        EXPECT_EQ(kora_gw_bt_types_get(), 0u) << b;
    }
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
    // Without "types" the BLE central alone: no Bluetooth gateway configuration, no mesh side.
    if (kora_gw_bt_types_get() != 0 || kora_gw_bt_adapter_get(BT_TYPE_MESH) || kora_gw_mesh_mgr_inited())
        _exit(16);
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

// The Bluetooth gateway keeps its threads for the process's life: each start runs in a child, which
// exits with the number of the first check that failed.
int gateway_child(uint32_t types)
{
    gw_mgr_mesh_ops_install(); // as the gateway manager's init does
    if (gw_mgr_ble_ncp_start() != 0)
        return 20;
    if (mesh_gw_uart_port_get() < 0)
        return 21;
    // Not yet activated: the panel's own BLE service keeps the stack, the gateway waits.
    if (gw_mgr_ble_ncp_gateway_step() != 0 || kora_gw_bt_types_get() != 0)
        return 27;
    set_gw_active_stat(2);
    if (gw_mgr_ble_ncp_gateway_step() != 0) // activated, not online
        return 28;
    fx::set_nw_status(2);
    if (gw_mgr_ble_ncp_gateway_step() != 1)
        return 29;
    if (kora_gw_bt_types_get() != types || kora_gw_bt_rules_get() != 0)
        return 22;
    if (kora_ble_bt_enable_get() != 1 || !kora_gw_bt_adapter_get(BT_TYPE_BLE))
        return 23;
    bool mesh = (types & 0x02) != 0;
    int64_t last = 0, cloud = 0;
    int iv_state = 0;
    gw_mesh_ivindex_state_get(&last, &cloud, &iv_state);
    if ((kora_gw_bt_adapter_get(BT_TYPE_MESH) != nullptr) != mesh || kora_gw_mesh_mgr_inited() != (mesh ? 1 : 0))
        return 24;
    if (iv_state != (mesh ? 2 : 0)) // the IV-index sync's first step, the cloud get, is due
        return 25;
    bool beacons = (types & 0x0C) != 0;
    if ((kora_gw_bt_adapter_get(BT_TYPE_BEACON) != nullptr) != beacons)
        return 26;
    return 0;
}

int run_child(uint32_t types)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(gateway_child(types));
    int st = 0;
    for (int i = 0; i < 600; i++) { // 60 s at most
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return 99;
}

TEST_F(BleNcpStart, TypesStartTheBluetoothGatewayOnTheSimulatedNcp)
{
    struct Case {
        uint32_t types;
    } cases[] = {{0x0F}, {0x01}};
    for (const Case &c : cases) {
        BleSimProcess sim;
        unlink((root_ + "/dev/ttyS2").c_str());
        ASSERT_TRUE(sim.start(root_ + "/dev/ttyS2"));
        char text[160];
        snprintf(text, sizeof text,
                 "{\"device\":\"/dev/ttyS2\",\"types\":%u,\"mode\":3,\"enable_hb\":1,\"ble_scan_to_tm\":60}", c.types);
        settings(text);
        EXPECT_EQ(run_child(c.types), 0) << "types " << c.types;
        EXPECT_FALSE(sim.received().empty()) << "types " << c.types;
    }
}

TEST_F(BleNcpStart, TranslationEngineSettings)
{
    gw_mgr_dp_trans_cfg c;
    EXPECT_EQ(gw_mgr_dp_trans_cfg_get(&c), -6);
    EXPECT_EQ(gw_mgr_dp_trans_start(), GW_MGR_DP_TRANS_OFF); // the board: no file, no engine
    EXPECT_EQ(gw_mgr_dp_trans_cfg_get(nullptr), -2);
    settings("{}", GW_MGR_DP_TRANS_FILE);
    ASSERT_EQ(gw_mgr_dp_trans_cfg_get(&c), 0);
    EXPECT_STREQ(c.sto_path, GW_MGR_DP_TRANS_PATH_DEF);
    EXPECT_EQ(c.sto_max, GW_MGR_DP_TRANS_STO_DEF);
    EXPECT_EQ(c.enable_zigbee, 1u);
    EXPECT_EQ(c.enable_matter, 0u);
    EXPECT_EQ(c.file_max, 0u);
    settings("{\"sto_path\":\"/customer/tr\",\"sto_max\":7,\"enable_zigbee\":0,\"enable_matter\":1,"
             "\"file_max\":65536}",
             GW_MGR_DP_TRANS_FILE);
    ASSERT_EQ(gw_mgr_dp_trans_cfg_get(&c), 0);
    EXPECT_STREQ(c.sto_path, "/customer/tr");
    EXPECT_EQ(c.sto_max, 7u);
    EXPECT_EQ(c.enable_zigbee, 0u);
    EXPECT_EQ(c.enable_matter, 1u);
    EXPECT_EQ(c.file_max, 65536u);
    const char *bad[] = {
        "[]",
        "{\"sto_path\":\"customer/tr\"}",
        "{\"sto_path\":\"/customer/../etc\"}",
        "{\"sto_path\":\"/customer/..\"}",
        "{\"sto_path\":\"/customer//tr\"}",
        "{\"sto_path\":\"/customer/t r\"}",
        "{\"sto_path\":\"/customer/$(reboot)\"}",
        "{\"sto_path\":7}",
        "{\"sto_max\":0}",
        "{\"sto_max\":1001}",
        "{\"sto_max\":\"50\"}",
        "{\"enable_zigbee\":2}",
        "{\"enable_matter\":-1}",
        "{\"file_max\":0}",
        "{\"file_max\":1.5}",
    };
    for (const char *b : bad) {
        settings(b, GW_MGR_DP_TRANS_FILE);
        EXPECT_EQ(gw_mgr_dp_trans_cfg_get(&c), -9) << b;
        EXPECT_EQ(gw_mgr_dp_trans_start(), -9) << b;
    }
    EXPECT_EQ(dp_engine_status_get(), 0);
}

// The engine keeps its threads: it starts in a child, which exits 0 once the engine is ready with
// its files' folder made under the root.
int engine_child(const std::string &root)
{
    if (gw_mgr_dp_trans_start() != 0)
        return 30;
    for (int i = 0; i < 300 && dp_engine_status_get() != 1; i++)
        usleep(20000);
    if (dp_engine_status_get() != 1)
        return 31;
    struct stat st;
    if (stat((root + "/customer/tr").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 32;
    return 0;
}

TEST_F(BleNcpStart, TheTranslationEngineStartsWithItsSettingsFile)
{
    ASSERT_EQ(mkdir((root_ + "/customer").c_str(), 0755), 0);
    settings("{\"sto_path\":\"/customer/tr\",\"sto_max\":5}", GW_MGR_DP_TRANS_FILE);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(engine_child(root_));
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

} // namespace
