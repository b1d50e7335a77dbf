// Green Power sink on the simulated NCP: a GPD commissioned in commissioning mode reaches the
// gateway as one join record (message 0x1001) when its check byte follows the settings' rule;
// a wrong check byte gives the decommissioning notification instead; removals by source id and
// by IEEE address; frames of an unpaired GPD are dropped.
#include "framework/af-event.h"
#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"
#include "framework/green-power-server.h"
#include "framework/zcl-core.h"
#include "kora_gw_host.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"

#include "ncp_sim_process.h"
#include "zb_host_fixture.h"

#include <string.h>

#include <string>
#include <vector>

using namespace zbh;

namespace {

const KORA_GW_HOST_GPD_CHECK_S k_check = {1, 0x1D0F, 0x1021, 0x5A};
const uint8_t k_src[4] = {0x78, 0x56, 0x34, 0x12}; // source id 0x12345678
uint64_t g_now = 1000000;
uint64_t now_ms() { return g_now; }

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

// gpepIncomingMessageHandler of a source-id GPD.
std::string gpep(uint8_t cmd, uint32_t counter, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> p = {0x00, 0xC8, 0x01, 0x00};
    p.insert(p.end(), k_src, k_src + 4);
    p.insert(p.end(), k_src, k_src + 4);
    p.push_back(0x00); // endpoint
    p.insert(p.end(), {0x00, 0x00, 0x00, 0x00});
    for (int i = 0; i < 4; i++)
        p.push_back((uint8_t)(counter >> (8 * i)));
    p.push_back(cmd);
    p.insert(p.end(), {0, 0, 0, 0, 0xFF});
    p.push_back((uint8_t)payload.size());
    p.insert(p.end(), payload.begin(), payload.end());
    return "inject 0xc5 " + hexs(p);
}

// Commissioning payload: device id 0x02, options, then the application data (16 bytes).
std::vector<uint8_t> commissioning(uint8_t check)
{
    std::vector<uint8_t> c = {0x02, 0x81, 0x00, 0x10};
    const char *name = "KORAGPSW";
    c.insert(c.end(), name, name + 8);
    c.push_back(0x11);
    const char *model = "GPSW01";
    c.insert(c.end(), model, model + 6);
    c.push_back(check);
    return c;
}

uint8_t good_check()
{
    uint16_t crc = kora_gw_host_gpd_crc(k_src, 4);
    return (uint8_t)((crc >> 8) ^ crc ^ k_check.check_xor);
}

class GpSink : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        KORA_HOST_API_OPS_S o = fake_ops();
        pal_zg_slabs_ops_fill(&o);
        kora_host_api_set_ops_for_test(&o);
        kora_gw_host_gpd_check_set(&k_check);
        gp_sink_reset();
        z3_slabs_set_sleep_for_test([](uint32_t) {});
        zcl_attr_reset(); // commissioning exit mode 5, window 170 s
        af_event_reset();
        af_event_set_clock(now_ms);
        gp_sink_init();
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &io), 0);
        af_main_host_hooks hooks{};
        hooks.callbacks = af_command_callbacks;
        ASSERT_EQ(af_main_host_init(&io, &hooks), 0);
        ASSERT_EQ(af_ncp_start(nullptr), 0);
        for (int i = 0; i < 5 && !af_main_host_state_get()->ncp_ready; i++)
            kora_af_main_loop_pass();
        ASSERT_TRUE(af_main_host_state_get()->ncp_ready);
        gw->drain();
        log_clear();
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ash_serial_fd_close(&line);
        kora_gw_host_gpd_check_set(nullptr);
        z3_slabs_set_sleep_for_test(nullptr);
        gp_sink_reset();
        af_event_reset();
        af_event_set_clock(nullptr);
        HostTest::TearDown();
    }
    // Injects a callback and collects the gateway's messages for a while.
    std::vector<host_msg> deliver(const std::string &inject)
    {
        std::vector<host_msg> got;
        if (!sim.command(inject))
            return got;
        for (int i = 0; i < 40; i++) {
            kora_af_main_loop_pass();
            host_msg m;
            while (gw->recv(&m, 10))
                got.push_back(m);
        }
        return got;
    }
    static int count(const std::vector<host_msg> &v, uint32_t id, const host_msg **last = nullptr)
    {
        int n = 0;
        for (const host_msg &m : v)
            if (m.id == id)
                n++, last ? (void)(*last = &m) : (void)0;
        return n;
    }
    // A 0x1004 record carries a GP Notification whose GPD command is cmd.
    static bool gp_notification_with(const host_msg &m, uint8_t cmd)
    {
        const uint8_t *r = m.payload;
        uint16_t profile = (uint16_t)(r[10] | (r[11] << 8)), cluster = (uint16_t)(r[12] | (r[13] << 8));
        uint16_t len = (uint16_t)(r[16] | (r[17] << 8));
        if (profile != GP_PROFILE || cluster != GP_CLUSTER || len < 11)
            return false;
        const uint8_t *d = r + 64; // options 2, source id 4, counter 4, command
        return d[10] == cmd;
    }
    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops io{};
};

TEST_F(GpSink, CommissionedGpdBecomesOneJoinRecord)
{
    // Outside commissioning mode nothing is paired.
    std::vector<host_msg> none = deliver(gpep(GP_CMD_COMMISSIONING, 1, commissioning(good_check())));
    EXPECT_EQ(count(none, HOST_MSG_DEV_BIND), 0);
    pal_zigbee_host_permit_join_gp(0, 1);
    ASSERT_TRUE(gp_sink_commissioning());
    std::vector<host_msg> got = deliver(gpep(GP_CMD_COMMISSIONING, 2, commissioning(good_check())));
    const host_msg *bind = nullptr;
    ASSERT_EQ(count(got, HOST_MSG_DEV_BIND, &bind), 1);
    const uint8_t *rec = bind->payload;
    EXPECT_STREQ((const char *)rec, "0000000012345678");
    EXPECT_EQ(rec[34] | (rec[35] << 8), GP_PROFILE);
    EXPECT_EQ(rec[74], 0x02) << "the GPD device id";
    EXPECT_EQ(rec[114], GP_ENDPOINT);
    EXPECT_EQ(rec[156] | (rec[157] << 8), GP_CLUSTER);
    EXPECT_EQ(std::string((const char *)rec + 969, 8), "KORAGPSW");
    EXPECT_EQ(gp_mfg_data()[0], 0) << "the manufacturer data is cleared after the pairing";
    gp_address a = {{0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}, GP_APP_SOURCE_ID, 0};
    ASSERT_NE(gp_sink_find(&a), nullptr);
    // A frame of the paired GPD reaches the gateway as its GP Notification.
    std::vector<host_msg> frame = deliver(gpep(0x22, 3, {}));
    const host_msg *n = nullptr;
    ASSERT_EQ(count(frame, HOST_MSG_ZCL_REPORT, &n), 1);
    EXPECT_TRUE(gp_notification_with(*n, 0x22));
    pal_zigbee_host_permit_join_gp(0, 0);
    EXPECT_FALSE(gp_sink_commissioning());
}

TEST_F(GpSink, WrongCheckByteDecommissionsInsteadOfJoining)
{
    pal_zigbee_host_permit_join_gp(0, 1);
    std::vector<host_msg> got = deliver(gpep(GP_CMD_COMMISSIONING, 2, commissioning((uint8_t)(good_check() ^ 1))));
    EXPECT_EQ(count(got, HOST_MSG_DEV_BIND), 0);
    EXPECT_EQ(log_count("No authorization ,not allow join!"), 1);
    const host_msg *n = nullptr;
    ASSERT_EQ(count(got, HOST_MSG_ZCL_REPORT, &n), 1);
    EXPECT_TRUE(gp_notification_with(*n, GP_CMD_DECOMMISSIONING));
    EXPECT_EQ(log_count("gp notification options 0x54D0 cmd 0xE1"), 1);
    gp_address a = {{0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}, GP_APP_SOURCE_ID, 0};
    EXPECT_EQ(gp_sink_find(&a), nullptr);
    // A frame of the GPD that was refused is not passed on.
    EXPECT_EQ(count(deliver(gpep(0x22, 3, {})), HOST_MSG_ZCL_REPORT), 0);
}

TEST_F(GpSink, CommissioningWindowEndsTheModeAndTellsTheProxies)
{
    // Broadcasts of GP Proxy Commissioning Mode whose options (and window) are tail.
    auto proxies = [&](const std::string &tail) {
        int n = 0;
        for (int i = 0; i < 200 && n == 0; i++) {
            kora_af_main_loop_pass(), usleep(5000);
            for (const std::string &l : sim.log())
                if (l.rfind("broadcast to 0xfffd", 0) == 0 && l.find("cluster 0x0021 msg 11 ") != std::string::npos &&
                    l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                    n++;
        }
        return n;
    };
    pal_zigbee_host_permit_join_gp(0, 1);
    // Enter, exit mode 5 (window end or told), window 170 s.
    EXPECT_EQ(proxies(" 02 0b aa 00"), 1);
    g_now += 169 * 1000;
    af_run_events();
    EXPECT_TRUE(gp_sink_commissioning());
    g_now += 1000;
    af_run_events();
    EXPECT_FALSE(gp_sink_commissioning()) << "the window is over";
    EXPECT_EQ(proxies(" 02 00"), 1) << "the proxies leave it too";
    // Left early: the window does not end it a second time.
    pal_zigbee_host_permit_join_gp(0, 1);
    pal_zigbee_host_permit_join_gp(0, 0);
    g_now += 200 * 1000;
    EXPECT_EQ(af_run_events(), 0);
}

TEST_F(GpSink, RemovalBySourceIdOrByIeeeAddress)
{
    struct {
        const char *id;
        const char *log;
    } cases[] = {
        {"0000000012345678", "gp notification options 0x54D0 cmd 0xE1"},
        {"00124b0012345678", "gp notification options 0x54D2 cmd 0xE1"},
    };
    for (const auto &c : cases) {
        log_clear();
        uint8_t del[22];
        memset(del, 0, sizeof(del));
        memcpy(del, c.id, 16);
        del[18] = 0xFF, del[19] = 0xFF;
        del[20] = 0xE0, del[21] = 0xA1;
        EXPECT_EQ(pal_zigbee_host_delete_device(0, (const PAL_ZG_DEL_DEV_S *)del), 0) << c.id;
        EXPECT_EQ(log_count(c.log), 1) << c.id;
        EXPECT_FALSE(gp_sink_commissioning()) << "commissioning mode is left again";
        host_msg m;
        bool seen = false;
        while (gw->recv(&m, 50))
            seen |= m.id == HOST_MSG_ZCL_REPORT;
        EXPECT_TRUE(seen) << "the gateway hears the decommissioning";
    }
}

} // namespace
