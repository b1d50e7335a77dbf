// Start of the Bluetooth NCP link by the product's settings file: the line it names (a table of
// good and bad files), nothing opened without it, and with it the host on a pty that stands in for
// the co-processor's line, sending its first BGAPI command there; with "types" the whole Bluetooth
// gateway on the simulated Bluetooth NCP (tools/ble_ncp_sim), its sides by the types word (the mesh
// side with its IV-index and category syncs and rapid provisioning). The translation engine's start
// by its settings file, beside it.
#include "gw_mgr_ble_ncp.h"
#include "gw_mgr_dp_trans_start.h"

#include "gw_matter_engine.h"

#include "ble_sim_process.h"
#include "gw_cloud_post.h"
#include "gw_mesh_ivindex_sync.h"
#include "gw_cntl.h"
#include "gw_mgr_mesh_ops.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_mesh_ops.h"
#include "kora_gw_mesh_mgmt.h"
#include "mesh_gw_uart.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"
#include "pkl_root.h"
#include "rapid_prov.h"
#include "subdev_mgr.h"
#include "subdev_test_util.h"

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

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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

// Waits for a child, 60 s at most: its exit code, 100 + the signal that ended it, or 99 when it
// had to be killed.
int wait_child(pid_t pid)
{
    int st = 0;
    for (int i = 0; i < 600; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return 99;
}

// The host keeps its threads for the process's life: the start runs in a child process (forked,
// not a death test: that one runs the fixture's set-up again in a new process, whose folder the
// child's exit would leave behind).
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
    settings("{\"device\":\"/dev/ttyS2\"}");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        start_on_pty(root_);
    EXPECT_EQ(wait_child(pid), 0);
}

// The gateway's clock in the child: the real one, which the test moves on (the category sync's
// first pass comes a minute after the start).
std::atomic<uint64_t> g_skip_ms{0};
uint64_t skipping_clock() { return pal_system_get_millisecond() + g_skip_ms; }

// The cloud calls of the child ("api body"); no cloud answers but the category query's.
std::mutex g_calls_mu;
std::vector<std::string> g_calls;
int recording_sender(const gw_cloud_req *req, cJSON **result)
{
    if (result)
        *result = nullptr;
    std::string api = req->api ? req->api : "";
    std::lock_guard<std::mutex> g(g_calls_mu);
    g_calls.push_back(api + " " + (req->body ? req->body : ""));
    return api == "kora.device.sub.meta.batch.get" ? 0 : -1;
}

std::vector<std::string> category_calls()
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(g_calls_mu);
    for (const std::string &c : g_calls)
        if (c.rfind("kora.device.sub.meta.batch.get ", 0) == 0)
            out.push_back(c);
    return out;
}

void no_op_timer(TIMER_ID, void *) {}

// The Bluetooth gateway keeps its threads for the process's life: each start runs in a child, which
// exits with the number of the first check that failed.
int gateway_child(uint32_t types, const std::string &root)
{
    uni_time_set_ms_clock(skipping_clock);
    gw_cloud_set_sender(recording_sender);
    // A bound mesh light for the category sync to ask the cloud about, in a store of this start.
    if (system(("rm -rf '" + root + "/data'").c_str()) != 0 || mkdir((root + "/data").c_str(), 0755) != 0 || ws_db_init("/data/", nullptr) != 0 ||
        rcd_db_init("/data") != 0 || gw_subdev_init() != 0)
        return 30;
    subdev_dev_if light = sdt::rec("0010", "sch1", 1);
    light.sub_tp = 0;
    strcpy(light.sm_mac, "dc234d0011aa");
    strcpy(light.sm_dev_key, "00112233445566778899aabbccddeeff");
    subdev_node *node = nullptr;
    if (subdev_core_create_bind_node(&light, nullptr, &node) != 0)
        return 31;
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
    // Rapid provisioning runs with the mesh side: the join stop's call reaches it.
    if (rapid_prov_inited() != (mesh ? 1 : 0) || kora_gw_bt_mesh_rapid_prov_start(nullptr, 0) != (mesh ? 1 : 0))
        return 32;
    // A minute on, the category sync's first pass: one request, for the bound mesh light.
    if (!category_calls().empty())
        return 33;
    g_skip_ms += 61000;
    TIMER_ID nudge = nullptr; // wakes the timer thread for the moved clock
    if (pal_sw_timer_create(no_op_timer, nullptr, &nudge) != 0 || sys_start_timer(nudge, 1, TIMER_ONCE) != 0)
        return 34;
    for (int i = 0; i < (mesh ? 100 : 20) && category_calls().empty(); i++)
        usleep(50000);
    std::vector<std::string> want;
    if (mesh)
        want.push_back("kora.device.sub.meta.batch.get {\"nodeIds\":[\"0010\"]}");
    if (category_calls() != want)
        return 35;
    return 0;
}

int run_child(uint32_t types, const std::string &root)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(gateway_child(types, root));
    return wait_child(pid);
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
        EXPECT_EQ(run_child(c.types, root_), 0) << "types " << c.types;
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
