// IAS zone client against the simulated NCP: a sensor's enrolment from its announce (service
// discovery, CIE address write, read-back, zone attributes, enroll response with zone id = index),
// its notifications, unknown senders, and the table saved and found again by EUI-64 after a restart.
#include "framework/af-main-host-ncp.h"
#include "framework/ezsp-host-io.h"
#include "framework/ias-zone-client.h"
#include "kora_gw_host.h"

#include "ncp_sim_process.h"
#include "zb_host_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace zbh;

namespace {

void no_sleep(uint32_t) {}

// The host-operate table's IAS file, in memory.
std::vector<PAL_ZG_IAS_TABLE_S> g_file;
int g_saves = 0;
int save_cb(const PAL_ZG_IAS_TABLE_S *items, uint16_t n)
{
    g_file.assign(items, items + n);
    return ++g_saves, 0;
}
uint16_t load_cb(PAL_ZG_IAS_TABLE_S **out)
{
    if (g_file.empty())
        return 0;
    *out = (PAL_ZG_IAS_TABLE_S *)malloc(g_file.size() * sizeof(PAL_ZG_IAS_TABLE_S));
    memcpy(*out, g_file.data(), g_file.size() * sizeof(PAL_ZG_IAS_TABLE_S));
    return (uint16_t)g_file.size();
}
void free_cb(PAL_ZG_IAS_TABLE_S *p) { free(p); }

const uint8_t k_sensor[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}; // LSB first
const char *k_sensor_text = "8877665544332211";
const char *k_ncp_eui = "04 03 02 01 00 4b 12 00"; // the simulator's EUI-64, LSB first

std::string hexs(const std::vector<uint8_t> &v)
{
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02x", x);
        s += b;
    }
    return s;
}

// incomingMessageHandler from sender: ZDO (profile 0, endpoints 0) or HA cluster 0x0500, ep 1 -> 1.
std::string incoming(uint16_t sender, uint16_t cluster, const std::vector<uint8_t> &msg, bool zdo = false)
{
    uint16_t profile = zdo ? 0 : 0x0104;
    uint8_t ep = zdo ? 0 : 1;
    std::vector<uint8_t> p = {0x00, (uint8_t)profile, (uint8_t)(profile >> 8), (uint8_t)cluster,
                              (uint8_t)(cluster >> 8), ep, ep, 0x00, 0x00, 0x00, 0x00, 0x10, 0xC8, 0xD8,
                              (uint8_t)sender, (uint8_t)(sender >> 8), 0xFF, 0xFF, (uint8_t)msg.size()};
    p.insert(p.end(), msg.begin(), msg.end());
    return "inject 0x45 " + hexs(p);
}

std::vector<uint8_t> with_eui(std::vector<uint8_t> head, const uint8_t *eui)
{
    head.insert(head.end(), eui, eui + 8);
    return head;
}

class IasZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        char t[] = "/tmp/zbias.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        base = t;
        std::string tmp = base + "/tmp", bak = base + "/bak";
        mkdir(tmp.c_str(), 0700);
        mkdir(bak.c_str(), 0700);
        ZG_HOST_STORAGE_S st = {base.c_str(),  base.c_str(),     tmp.c_str(),          bak.c_str(),   "ota-files",
                                "NcpUpgrade.ota", "ZigbeeDevUpgrade.ota", "zb_ncp_ota1", "zb_ncp_ota2", "zb_ncp_ota3"};
        ASSERT_EQ(kora_z3_host_storage_set(&st), 0);
        g_file.clear();
        g_saves = 0;
        PAL_ZG_HOST_OPERATE_CBS_S cbs;
        memset(&cbs, 0, sizeof(cbs));
        cbs.iaszone_table_save = save_cb;
        cbs.iaszone_table_load = load_cb;
        cbs.iaszone_table_free = free_cb;
        ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &cbs), 0);
        ASSERT_TRUE(sim.start());
        mkdir(root.at("/dev").c_str(), 0755);
        ASSERT_EQ(symlink(sim.pty().c_str(), root.at("/dev/ttyS1").c_str()), 0);
        af_ncp_ops ops = {nullptr, no_sleep, nullptr};
        af_ncp_set_ops(&ops);
        char a0[] = "Silicon_host", a1[] = "-p", a2[] = "/dev/ttyS1";
        char *argv[] = {a0, a1, a2};
        ASSERT_EQ(kora_af_main_init(3, argv), 0);
        ASSERT_TRUE(sim.command("network 2"));
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ezspSerialClose();
        af_ncp_set_ops(nullptr);
        PAL_ZG_HOST_OPERATE_CBS_S none;
        memset(&none, 0, sizeof(none));
        pal_zigbee_host_host_operate_cbs_reg(0, &none);
        std::string cmd = "rm -rf '" + base + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Injects a frame and runs main-loop passes until the simulator logged text n times.
    bool deliver(const std::string &inject, const std::string &text, int n = 1)
    {
        if (!sim.command(inject))
            return false;
        for (int i = 0; i < 300; i++) {
            kora_af_main_loop_pass();
            if (sim.count(text) >= n)
                return true;
            usleep(10000);
        }
        return false;
    }
    fx::TempRoot root{false};
    NcpSimProcess sim;
    std::string base;
};

TEST_F(IasZone, SensorEnrolledFromItsAnnounceAndFoundByEui64AfterARestart)
{
    const uint16_t node = 0x1A2B;
    // Announce: service discovery for the IAS zone server.
    ASSERT_TRUE(deliver(incoming(node, 0x0013, with_eui({0x01, 0x2B, 0x1A}, k_sensor), true),
                        "sendUnicast type 0 dest 0x1a2b profile 0x0000 cluster 0x0006"));
    uint8_t i = kora_ias_index_from_eui64(k_sensor);
    ASSERT_EQ(i, 0);
    // Endpoint 1 serves it: the CIE address is written with the coordinator's EUI-64.
    ASSERT_TRUE(deliver(incoming(node, 0x8006, {0x02, 0x00, 0x2B, 0x1A, 0x01, 0x01}, true),
                        std::string("cmd 0x02 payload 10 00 f0 ") + k_ncp_eui));
    EXPECT_EQ(kora_ias_entry(i)->endpoint, 1);
    EXPECT_EQ(kora_ias_state(), IAS_WAIT_WRITE);
    int saves = g_saves;
    EXPECT_GT(saves, 0) << "entering a waiting state saves";
    EXPECT_TRUE(g_file.empty()) << "an entry without a zone id is not saved";
    // Write answered: the CIE address is read back, then the zone state and type.
    ASSERT_TRUE(deliver(incoming(node, 0x0500, {0x18, 0x05, 0x04, 0x00}), "cmd 0x00 payload 10 00"));
    EXPECT_EQ(kora_ias_state(), IAS_WAIT_CIE_READ);
    ASSERT_TRUE(deliver(incoming(node, 0x0500, with_eui({0x18, 0x06, 0x01, 0x10, 0x00, 0x00, 0xF0},
                                                        (const uint8_t *)"\x04\x03\x02\x01\x00\x4b\x12\x00")),
                        "cmd 0x00 payload 00 00 01 00"));
    EXPECT_EQ(kora_ias_state(), IAS_WAIT_ATTRS);
    ASSERT_TRUE(sim.command(incoming(node, 0x0500,
                                     {0x18, 0x07, 0x01, 0x00, 0x00, 0x00, 0x30, 0x01, 0x01, 0x00, 0x00, 0x21, 0x15,
                                      0x00})));
    for (int k = 0; k < 300 && kora_ias_state() != IAS_IDLE; k++)
        kora_af_main_loop_pass(), usleep(10000);
    EXPECT_EQ(kora_ias_state(), IAS_IDLE);
    EXPECT_EQ(kora_ias_entry(i)->zone_state, 1);
    EXPECT_EQ(kora_ias_entry(i)->zone_type, 0x0015);
    // Enroll request: zone id = index 0, response code 0, sent with the sensor's EUI-64 option.
    ASSERT_TRUE(deliver(incoming(node, 0x0500, {0x09, 0x08, 0x01, 0x15, 0x00, 0x00, 0x00}),
                        "zcl cluster to-server no-default-rsp seq 8 cmd 0x00 payload 00 00"));
    EXPECT_EQ(sim.count("options 0x0540"), 1);
    EXPECT_EQ(kora_ias_entry(i)->zone_id, 0);
    ASSERT_EQ(g_file.size(), 1u);
    EXPECT_EQ(memcmp(g_file[0].eui64, k_sensor, 8), 0);
    // Notification: stored, answered with success.
    ASSERT_TRUE(deliver(incoming(node, 0x0500, {0x09, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}),
                        "cmd 0x0b payload 00 00"));
    EXPECT_EQ(kora_ias_entry(i)->zone_status, 0x0001);

    // Restart: the loaded entry has node id 0; the next notification finds it through the NCP.
    kora_ias_init(1);
    EXPECT_EQ(kora_ias_entry(0)->node_id, 0);
    EXPECT_EQ(kora_ias_entry(0)->zone_id, 0);
    ASSERT_TRUE(sim.command(std::string("node_eui 0x1a2b ") + k_sensor_text));
    ASSERT_TRUE(deliver(incoming(node, 0x0500, {0x09, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}),
                        "cmd 0x0b payload 00 00", 2));
    EXPECT_EQ(kora_ias_entry(0)->node_id, node);
    EXPECT_EQ(kora_ias_entry(0)->zone_status, 0x0005);
}

TEST_F(IasZone, UnknownSendersAndAForeignCieAddress)
{
    // Notification and enroll request from a node that was never added.
    ASSERT_TRUE(deliver(incoming(0x2222, 0x0500, {0x09, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}),
                        "cmd 0x0b payload 00 8b"));
    ASSERT_TRUE(deliver(incoming(0x2222, 0x0500, {0x09, 0x02, 0x01, 0x15, 0x00, 0x00, 0x00}),
                        "zcl cluster to-server no-default-rsp seq 2 cmd 0x00 payload 02 ff"));
    EXPECT_TRUE(g_file.empty());
    // A sensor whose CIE address is another coordinator's is removed.
    ASSERT_TRUE(deliver(incoming(0x3333, 0x0013, with_eui({0x01, 0x33, 0x33}, k_sensor), true),
                        "dest 0x3333 profile 0x0000 cluster 0x0006"));
    ASSERT_TRUE(deliver(incoming(0x3333, 0x8006, {0x02, 0x00, 0x33, 0x33, 0x01, 0x01}, true), "cmd 0x02 payload 10 00"));
    ASSERT_TRUE(deliver(incoming(0x3333, 0x0500, {0x18, 0x05, 0x04, 0x00}), "cmd 0x00 payload 10 00"));
    const uint8_t other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(sim.command(incoming(0x3333, 0x0500, with_eui({0x18, 0x06, 0x01, 0x10, 0x00, 0x00, 0xF0}, other))));
    for (int k = 0; k < 300 && kora_ias_index_from_eui64(k_sensor) != IAS_NONE; k++)
        kora_af_main_loop_pass(), usleep(10000);
    EXPECT_EQ(kora_ias_index_from_eui64(k_sensor), IAS_NONE);
    EXPECT_EQ(kora_ias_state(), IAS_IDLE);
}

TEST(IasZoneTable, FullTableRefusesTheNextSensor)
{
    PAL_ZG_HOST_OPERATE_CBS_S none;
    memset(&none, 0, sizeof(none));
    pal_zigbee_host_host_operate_cbs_reg(0, &none);
    kora_ias_init(1);
    uint8_t eui[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    for (int k = 0; k < PAL_ZG_IAS_SIZE; k++) {
        eui[6] = (uint8_t)k;
        ASSERT_EQ(kora_ias_add((uint16_t)(0x100 + k), eui), k);
    }
    eui[6] = 0xFE;
    EXPECT_EQ(kora_ias_add(0x0F00, eui), IAS_NONE);
    eui[6] = 5;
    EXPECT_EQ(kora_ias_add(0x0105, eui), 5) << "a known sensor keeps its entry";
    kora_ias_remove(eui);
    EXPECT_EQ(kora_ias_entry(5)->node_id, 0xFFFF);
    eui[6] = 0xFE;
    EXPECT_EQ(kora_ias_add(0x0F00, eui), 5) << "the freed entry is taken";
}

} // namespace
