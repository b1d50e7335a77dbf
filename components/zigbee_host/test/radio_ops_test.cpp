// The host API's radio and NCP operations against the simulated NCP: power and channel, the CCA
// threshold in custom frame 3 by NCP type, counters, version, EUI-64, buffers, install-code keys,
// the misc controls and the restore's failure.
#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"
#include "framework/network-creator-security.h"
#include "kora_gw_host_set_cca.h"
#include "z3_nwk_info_file.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_radio.h"

#include "host_on_sim_fixture.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

uint16_t s_manufacturer = 0;
int info_with_manufacturer(z3_net_info *info)
{
    memset(info, 0, sizeof(*info));
    info->manufacturer_id = s_manufacturer;
    return 0;
}

// First in this binary: the NCP was never started.
TEST(RadioNcpDown, ScanAnswersOne)
{
    ASSERT_FALSE(af_main_host_state_get()->ncp_ready);
    EXPECT_EQ(z3_slabs_network_scan(0x07FFF800), 1);
}

class RadioOnSim : public HostOnSimTest {
protected:
    void TearDown() override
    {
        kora_host_api_set_ops_for_test(nullptr);
        z3_slabs_set_sleep_for_test(nullptr);
        HostOnSimTest::TearDown();
    }
};

TEST_F(RadioOnSim, PowerAndChannel)
{
    EXPECT_EQ(z3_slabs_set_radio_power(5), 0);
    EXPECT_EQ(sim.count("radio power 5"), 1);
    EXPECT_EQ(zbh::log_count("Success: emberSetRadioPower, power = 5."), 1);
    EXPECT_EQ(zbh::log_count("page [0] chan [15] pwr [5]."), 1);

    EXPECT_EQ(z3_slabs_set_channel(20), 0);
    uint8_t ch = 0;
    EXPECT_EQ(z3_slabs_get_channel(&ch), 0);
    EXPECT_EQ(ch, 20);
    EXPECT_EQ(z3_slabs_set_channel(30), -1);
    EXPECT_EQ(zbh::log_count(" Error: emberSetRadioChannel. Status: 0x8a."), 1);
    EXPECT_EQ(z3_slabs_get_channel(nullptr), -1);

    z3_slabs_send_manytoone();
    EXPECT_EQ(sim.count("many-to-one 0xfff9 radius 30"), 1);
}

TEST_F(RadioOnSim, CcaThresholdByNcpType)
{
    KORA_HOST_API_OPS_S o{};
    o.get_network_info = info_with_manufacturer;
    o.set_ncp_cca = z3_slabs_set_ncp_cca;
    kora_host_api_set_ops_for_test(&o);
    const struct {
        uint8_t level;
        uint16_t code;
        const char *frame; // null: no threshold set
    } cases[] = {
        {2, 0x2020, "customFrame 03 01 e6"}, {4, 1, "customFrame 03 01 fe"}, {0, 1, "customFrame 03 01 c2"},
        {7, 2, "customFrame 03 01 e6"},      {3, 3, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        SCOPED_TRACE(c.code);
        int before = sim.count("customFrame 03");
        s_manufacturer = c.code;
        int rc = kora_gw_host_set_cca_level(c.level);
        if (c.frame) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sim.count("customFrame 03") - before, 1);
            std::string last;
            for (const std::string &l : sim.log())
                if (l.rfind("customFrame 03", 0) == 0)
                    last = l;
            EXPECT_EQ(last, c.frame);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(sim.count("customFrame 03"), before);
        }
    }
    EXPECT_EQ(zbh::log_count("pal_zigbee_host_set_ncp_cca to 0xe6"), 2);
}

TEST_F(RadioOnSim, CountersReadAndCleared)
{
    ASSERT_TRUE(sim.command("counter 39 7"));
    ASSERT_TRUE(sim.command("counter 0 3"));
    const struct {
        uint8_t index;
        uint16_t in;
        int rc;
        uint16_t out;
        int cleared; // "counters cleared" lines after the call
    } cases[] = {
        {40, 123, 0, 123, 0}, {39, 0, 1, 7, 0}, {0, 50000, 1, 3, 0}, {39, 50001, 1, 7, 1}, {39, 0, 1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        uint16_t v = c.in;
        EXPECT_EQ(z3_slabs_Ota_DevsSilent(c.index, &v), c.rc);
        EXPECT_EQ(v, c.out);
        EXPECT_EQ(sim.count("counters cleared"), c.cleared);
    }
}

TEST_F(RadioOnSim, VersionEui64AndBuffers)
{
    PAL_ZG_NCP_VER_S ver;
    EXPECT_EQ(z3_slabs_get_ncp_ver(nullptr), 255);
    ASSERT_EQ(z3_slabs_get_ncp_ver(&ver), 0);
    EXPECT_STREQ(ver.ver, "1.0.8");
    EXPECT_EQ((uint8_t)ver.ver[12] | ((uint8_t)ver.ver[13] << 8), 0x1002);

    EXPECT_FALSE(af_main_host_state_get()->ncp_reset);
    EXPECT_EQ(z3_slabs_set_ncp_mac("00124b00aabbccdd"), 0);
    EXPECT_EQ(sim.count("customFrame 02 08 dd cc bb aa 00 4b 12 00"), 1);
    EXPECT_TRUE(af_main_host_state_get()->ncp_reset) << "the next pass re-initialises the NCP";
    EXPECT_EQ(z3_slabs_set_ncp_mac("not-an-eui"), -1);

    EXPECT_EQ(z3_slabs_get_packet_buffer_free_count(), 60);

    ZG_HOST_UART_S u{};
    memcpy(u.dev_name, "/dev/ttyS2", 11);
    u.cts = 1;
    EXPECT_EQ(z3_slabs_uart_set(nullptr), -1);
    EXPECT_EQ(z3_slabs_uart_set(&u), 0);
    EXPECT_STREQ(z3_slabs_uart_get()->dev_name, "/dev/ttyS2");
}

TEST_F(RadioOnSim, InstallCodeKeyAsTransientKey)
{
    const uint8_t code[18] = {0x83, 0xFE, 0xD3, 0x40, 0x7A, 0x93, 0x97, 0x23, 0xA5,
                              0xC6, 0x39, 0xB2, 0x69, 0x16, 0xD5, 0x05, 0xC3, 0xB5};
    PAL_ZG_INSTALL_CODE_S rec{};
    memcpy(rec.eui64_str, "00124b00aabbcc01", 17);
    memcpy(rec.code, code, 18);
    PAL_ZG_INSTALL_CODE_S bad = rec;
    bad.code[0] ^= 1;
    EXPECT_EQ(z3_slabs_InstallInfo(&bad), 0xBD);
    ASSERT_TRUE(sim.command("network 0"));
    EXPECT_EQ(z3_slabs_InstallInfo(&rec), 1);
    EXPECT_EQ(sim.count("transient key added"), 0);
    ASSERT_TRUE(sim.command("network 2"));
    EXPECT_EQ(z3_slabs_InstallInfo(&rec), 0);
    EXPECT_TRUE(sim.command("transient_key 00124b00aabbcc01 66b6900981e1ee3ca4206b6b861c02bb"));
    EXPECT_EQ(zbh::log_count("Success add dev:00124b00aabbcc01 installcode key."), 1);
    EXPECT_EQ(zbh::log_all().find("66b6900981e1"), std::string::npos);

    zbh::log_clear();
    EXPECT_EQ(z3_slabs_misc_control(5, 0), 1) << "the transient key table's one entry";
    EXPECT_EQ(zbh::log_count("Index InFC TTL(s) Flag\tIEEE Address\t\tKey"), 1);
    EXPECT_EQ(zbh::log_count("00124b00aabbcc01"), 1);
    EXPECT_EQ(zbh::log_all().find("66b6900981e1"), std::string::npos) << "the key column stays empty";
    EXPECT_EQ(z3_slabs_misc_control(6, 0), 0);
    EXPECT_EQ(sim.count("transient keys cleared"), 1);
    EXPECT_FALSE(sim.command("transient_key 00124b00aabbcc01 66b6900981e1ee3ca4206b6b861c02bb"));
}

TEST_F(RadioOnSim, MiscControlsAndOpenJoin)
{
    EXPECT_EQ(z3_slabs_misc_control(2, 0), 0); // install-code keys only
    ASSERT_EQ(z3_slabs_enable_permit_join(60), 0);
    EXPECT_EQ(sim.count("transient key added"), 0);
    EXPECT_EQ(z3_slabs_misc_control(3, 0), 0);
    ASSERT_EQ(z3_slabs_enable_permit_join(60), 0);
    EXPECT_EQ(sim.count("transient key added"), 1);
    EXPECT_EQ(z3_slabs_open_join(30), 0);
    EXPECT_EQ(sim.count("transient key added"), 1);
    EXPECT_EQ(z3_slabs_misc_control(9, 0), 0);
    EXPECT_EQ(z3_slabs_misc_control(4, 0), 0);
    EXPECT_TRUE(af_main_host_state_get()->ncp_reset);
}

TEST_F(RadioOnSim, SafeModeReachesTheOpenings)
{
    pal_zigbee_host_set_subdev_safemode(0, 1);
    EXPECT_EQ(get_subdev_safemode(), 1);
    EXPECT_EQ(z3_slabs_enable_permit_join(60), 1) << "safe mode without its key opens nothing";
    EXPECT_EQ(zbh::log_count("safe-mode join key not set"), 1);
    pal_zigbee_host_set_subdev_safemode(0, 0);
    EXPECT_EQ(z3_slabs_enable_permit_join(60), 0);
}

TEST_F(RadioOnSim, DiagnosticDump)
{
    ASSERT_TRUE(sim.command("neighbor 0x1234 200 00124b0000001234"));
    ASSERT_TRUE(sim.command("counter 3 9"));
    z3_slabs_print_ncp_all_info();
    EXPECT_EQ(sim.count("counters cleared"), 1);
    EXPECT_EQ(zbh::log_count("counter 3: 9"), 1);
    EXPECT_EQ(zbh::log_count("Buffs: 60 / "), 1);
    for (const char *h : {"######### Host Device table #########", "######### Route table #########",
                          "######### Source route table #########", "######### Neighbor table #########",
                          "######### Child table #########", "######### Net info #########",
                          "######### Bind table #########"})
        EXPECT_EQ(zbh::log_count(h), 1) << h;
    EXPECT_EQ(zbh::log_count("0: 0x1234 lqi 200 in 1 out 1 age 3 00124b0000001234"), 1);
    EXPECT_EQ(zbh::log_count("radio channel 15"), 1);
    EXPECT_EQ(zbh::log_count("ezspGet EZSP_VALUE_CCA_THRESHOLD fail."), 1);
}

std::vector<std::string> s_found;
int s_scan_end = -1;
void found(uint16_t pan, uint8_t channel, int8_t rssi, uint8_t lqi)
{
    s_found.push_back(std::to_string(pan) + "/" + std::to_string(channel) + "/" + std::to_string(rssi) + "/" +
                      std::to_string(lqi));
}
void scan_end(uint8_t status) { s_scan_end = status; }

TEST_F(RadioOnSim, ActiveScanThroughTheReportSlots)
{
    ZG_HOST_REPORT_CBS_S cbs{};
    cbs.network_scan_cb = found;
    cbs.network_scan_status = scan_end;
    pal_zigbee_host_set_report_cbs(0, &cbs);
    ASSERT_TRUE(sim.command("network_around 0x1234 15 200 -40"));
    ASSERT_TRUE(sim.command("network_around 0x5678 20 100 -70"));
    s_found.clear();
    s_scan_end = -1;
    const uint32_t mask = 1u << 15 | 1u << 16;
    EXPECT_EQ(z3_slabs_network_scan(mask), 0);
    EXPECT_EQ(z3_slabs_network_scan(mask), 0x70) << "a scan is running";
    EXPECT_EQ(sim.count("scan type 1 mask 0x00018000"), 1);
    for (int i = 0; i < 200 && s_scan_end < 0; i++) {
        kora_af_main_loop_pass();
        usleep(5000);
    }
    EXPECT_EQ(s_scan_end, 0);
    EXPECT_EQ(s_found, (std::vector<std::string>{"4660/15/-40/200"}));
    s_scan_end = -1;
    EXPECT_EQ(z3_slabs_network_scan(mask), 0) << "the next scan after the end";
    for (int i = 0; i < 200 && s_scan_end < 0; i++) {
        kora_af_main_loop_pass();
        usleep(5000);
    }
    EXPECT_EQ(s_found.size(), 2u);
    ZG_HOST_REPORT_CBS_S none{};
    pal_zigbee_host_set_report_cbs(0, &none);
}

int s_waits = 0;
void count_wait(uint32_t) { s_waits++; }
PAL_ZG_NWK_DATA_S s_backup;
int restore_fails(PAL_ZG_NWK_DATA_S **) { return -1; }
int restore_gives(PAL_ZG_NWK_DATA_S **out)
{
    *out = &s_backup;
    return 0;
}

TEST_F(RadioOnSim, RestoreWaitsAndResetsOnlyOnSuccess)
{
    memset(&s_backup, 0, sizeof(s_backup));
    s_backup.pan_id = 0x1A62;
    s_backup.radio_channel = 15;
    s_backup.network_fc = 0x1000;
    const struct {
        const char *what;
        int (*restore)(PAL_ZG_NWK_DATA_S **);
        const char *network; // the NCP's network state
        bool ok;
    } cases[] = {{"no backup record", restore_fails, "network 0", false},
                 {"an NCP that holds a network", restore_gives, "network 2", false},
                 {"backup record", restore_gives, "network 0", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim.command(c.network));
        PAL_ZG_HOST_OPERATE_CBS_S cbs{};
        cbs.nwk_info_restore = c.restore;
        ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &cbs), 0);
        kora_af_main_loop_pass();
        ASSERT_FALSE(af_main_host_state_get()->ncp_reset);
        s_waits = 0;
        z3_slabs_set_sleep_for_test(count_wait);
        int rc = z3_slabs_restore_ncp_info();
        EXPECT_EQ(rc == 0, c.ok);
        EXPECT_EQ(s_waits, c.ok ? 1 : 0) << "the 3000 ms wait only after a restore";
        EXPECT_EQ(af_main_host_state_get()->ncp_reset, c.ok);
    }
    PAL_ZG_HOST_OPERATE_CBS_S none{};
    pal_zigbee_host_host_operate_cbs_reg(0, &none);
}

} // namespace
