// Versions, the NCP's MAC recovery, the host notices, the device reboot frame and the devices'
// version reports against the Python fake host; the device-type word tests.
#include "z3_core_fixture.h"

#include "kora_z3_uddd.h"
#include "kora_z3_app.h"
#include "kora_z3_ver.h"
#include "subdev_sdk_api.h"

namespace {

using namespace zcf;
using Versions = CoreFixture;

TEST_F(Versions, CooVersionCheck)
{
    sdt::LogCapture log;
    struct Case {
        const char *cur, *valid;
        int ok;
        const char *line; // a log line it leaves, or null
    } cases[] = {
        {"1.2.3", "1.2.3", 1, nullptr},
        {"1.2.2", "1.2.3", 0, "COO version is less than valid ver:1.2.3"},
        {"2.0.0", "1.5.0", 1, nullptr},
        {"1.0.10", "1.0.9", 1, nullptr}, // numbers, not texts
        {"1.2", "1.0.0", 0, "COO cur version invaid:1.2."},
        {"1.0.0", "1.0", 0, "COO valid version invaid:1.0."},
        {"1.2.3.4", "1.2.3", 1, nullptr}, // three numbers only
        {"1.2.3.0", "1.2.4", 0, nullptr},
        {"12", "1.0.0", 0, "Invalid param,ver len invalid."},
        {nullptr, "1.0.0", 0, "Invalid param."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.ok, kora_z3_coo_ver_check(c.cur, c.valid)) << (c.cur ? c.cur : "null") << " / " << c.valid;
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.line;
        }
    }
}

TEST_F(Versions, VerifiedVersionTellsTheHostAndRecoversAZeroMac)
{
    // Refused: nothing sent, the flag stays.
    kora_z3_set_status(2);
    EXPECT_EQ(-1, kora_z3_coo_ver_verify("1.0.8", "1.0.9"));
    EXPECT_EQ(0, kora_z3_coo_ver_valid_get());
    EXPECT_TRUE(received(nullptr, 200).empty());
    // Accepted before the network is ready: 0x19 only.
    EXPECT_EQ(0, kora_z3_coo_ver_verify("1.0.12", "1.0.9"));
    EXPECT_EQ(1, kora_z3_coo_ver_valid_get());
    EXPECT_EQ(std::vector<uint32_t>{HOST_MSG_COO_SUPPORT_MAC_WRITE}, received());

    struct Case {
        const char *address;
        uint32_t state;
        std::vector<uint32_t> sent;
    } cases[] = {
        {"0000000000000000", QX_Z3_INIT_END, {HOST_MSG_COO_MAC_RECOVERY}},
        {"0000000000000000", 8, {}},
        {"00124b0001020304", QX_Z3_INIT_END, {}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> ni = net_info(2);
        memcpy(ni.data(), c.address, 16);
        kora_z3_set_status(c.state);
        kora_z3_net_info_handle(ni.data(), (int)ni.size());
        char mac[33];
        kora_z3_get_coo_mac(mac);
        EXPECT_STREQ(c.address, mac);
        kora_z3_ncp_mac_check();
        EXPECT_EQ(c.sent, received(nullptr, c.sent.empty() ? 200 : 2000)) << c.address << " " << c.state;
    }
}

TEST_F(Versions, HostNoticesCarryTheirPayloads)
{
    ASSERT_EQ(0, kora_z3_fault_replace_notify());
    ASSERT_EQ(0, kora_z3_subdev_safemode_set(3));
    ASSERT_EQ(0, kora_z3_set_ncp_mac("00124b00a1b2c3d4"));
    EXPECT_EQ(-2, kora_z3_set_ncp_mac("00124b00a1b2c3d"));
    EXPECT_EQ(-2, kora_z3_set_ncp_mac(nullptr));
    std::vector<std::vector<uint8_t>> all;
    EXPECT_EQ((std::vector<uint32_t>{HOST_MSG_FAULT_REPLACE, HOST_MSG_SUBDEV_SAFEMODE, HOST_MSG_SET_NCP_MAC}),
              received(&all));
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(std::vector<uint8_t>(HOST_MSG_PAYLOAD_LEN, 0), std::vector<uint8_t>(all[0].begin() + 4, all[0].begin() + 1204));
    EXPECT_EQ(3, all[1][4]);
    EXPECT_EQ(0, all[1][5]);
    EXPECT_EQ("00124b00a1b2c3d4", std::string((const char *)&all[2][4]));
    EXPECT_EQ(std::vector<uint8_t>(HOST_MSG_PAYLOAD_LEN - 16, 0), std::vector<uint8_t>(all[2].begin() + 20, all[2].begin() + 1204));
}

TEST_F(Versions, RebootFrame)
{
    struct Case {
        const char *name;
        std::vector<const char *> ids;
        int ret;
        std::string data; // hex, "" when nothing is sent
    } cases[] = {
        {"two ids, most significant byte first", {"00124b0001020304", "A4C1380000ABCDEF"}, 0,
         "00124b0001020304a4c1380000abcdef"},
        {"all devices among others", {"00124b0001020304", "FFFFFFFFFFFFFFFF", "00124b0001020305"}, 0,
         "ffffffffffffffff"},
        {"all devices alone", {"ffffffffffffffff"}, 0, "ffffffffffffffff"},
        {"bad ids skipped", {"", "00124b00010203", "00124b000102030g", "00124b0001020304"}, 0, "00124b0001020304"},
        {"an empty id does not mean all", {""}, -2, ""},
        {"no id", {}, -2, ""},
        {"nine ids", std::vector<const char *>(9, "00124b0001020304"), -2, ""},
        {"eight ids", std::vector<const char *>(8, "00124b0001020304"), 0, ""},
    };
    for (const Case &c : cases) {
        std::vector<const char *> ids = c.ids;
        EXPECT_EQ(c.ret, kora_z3_subdev_reboot(ids.data(), (uint8_t)ids.size())) << c.name;
        std::vector<uint8_t> d = host->recv(c.ret == 0 ? 2000 : 200);
        if (c.ret != 0) {
            EXPECT_TRUE(d.empty()) << c.name;
            continue;
        }
        ASSERT_EQ((size_t)HOST_MSG_LEN, d.size()) << c.name;
        z3_zcl_msg rec;
        memcpy(&rec, &d[4], 64);
        EXPECT_EQ(HOST_MSG_ZCL_SEND, d[0]);
        EXPECT_EQ(0x0104, rec.profile_id);
        EXPECT_EQ(0x0000, rec.cluster_id);
        EXPECT_EQ(2, rec.cmd_type);
        EXPECT_EQ(0xE2, rec.cmd_id);
        EXPECT_EQ(1, rec.src_endpoint);
        EXPECT_EQ(0xFF, rec.dst_endpoint);
        EXPECT_EQ(2, rec.addr_mode);
        EXPECT_EQ(1u, rec.no_aps_retry);
        std::string want = c.data.empty() ? std::string() : c.data;
        if (c.data.empty()) // eight times the same id
            for (int i = 0; i < 8; i++)
                want += "00124b0001020304";
        EXPECT_EQ(want.size() / 2, rec.data_len) << c.name;
        EXPECT_EQ(want, zb_hex(std::vector<uint8_t>(d.begin() + 68, d.begin() + 68 + rec.data_len))) << c.name;
    }
    EXPECT_EQ(-2, kora_z3_subdev_reboot(nullptr, 1));
    // A broadcast frame pauses the sender 100 ms and 180 ms more.
    take_pauses();
    const char *all[] = {"FFFFFFFFFFFFFFFF"};
    ASSERT_EQ(0, kora_z3_subdev_reboot(all, 1));
    EXPECT_EQ((std::vector<uint32_t>{100, 180}), take_pauses());
    host->drain();
}

TEST_F(Versions, DeviceVersionReports)
{
    const char *mcu_dev = "00124b00c0c0c001"; // uddd bit 23
    const char *plain_dev = "00124b00c0c0c002";
    ASSERT_TRUE(fx::subdev_add_local(3, mcu_dev));
    ASSERT_TRUE(fx::subdev_add_local(3, plain_dev));
    kora_iot_get_dev_if(mcu_dev)->uddd = 1u << 23;
    kora_iot_get_dev_if(plain_dev)->uddd = 0x00000300;
    auto eui = [](const char *id) {
        std::vector<uint8_t> b = zb_unhex(id);
        return std::vector<uint8_t>(b.rbegin(), b.rend());
    };
    sdt::LogCapture log;
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        int ret;
    } cases[] = {
        {"MCU device", [&] { auto p = eui(mcu_dev); p.push_back(0x42); return p; }(), 0},
        {"device without the MCU bit", [&] { auto p = eui(plain_dev); p.push_back(0x42); return p; }(), -1},
        {"unknown device", [&] { auto p = eui("00124b00c0c0c0ff"); p.push_back(0x42); return p; }(), -1},
        {"short", {1, 2, 3}, -2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.ret, kora_z3_dev_mcu_ver_handle(c.payload.data(), (uint32_t)c.payload.size())) << c.name;
    EXPECT_EQ(-2, kora_z3_dev_mcu_ver_handle(nullptr, 9));
    EXPECT_TRUE(log.has("MCU version report: 00124b00c0c0c001 0x42."));
    EXPECT_TRUE(log.has("Waring:Don't found device dev_id: 00124b00c0c0c0ff."));

    std::vector<uint8_t> sdk = eui(mcu_dev);
    sdk.push_back(5);
    for (char ch : std::string("3.1.4"))
        sdk.push_back((uint8_t)ch);
    EXPECT_EQ(0, kora_z3_dev_sdk_ver_handle(sdk.data(), (uint32_t)sdk.size()));
    EXPECT_TRUE(log.has("dev sdk ver:3.1.4."));
    // A length past the payload's end is refused.
    EXPECT_EQ(-2, kora_z3_dev_sdk_ver_handle(sdk.data(), (uint32_t)sdk.size() - 1));
    EXPECT_EQ(-2, kora_z3_dev_sdk_ver_handle(nullptr, 0));
    subdev_core_del_node(mcu_dev);
    subdev_core_del_node(plain_dev);
}

std::mutex g_up_mu;
std::vector<std::string> g_uploads;
int upload(const char *t)
{
    std::lock_guard<std::mutex> g(g_up_mu);
    g_uploads.push_back(t);
    return 0;
}

TEST_F(Versions, WifiRssiDebugLog)
{
    kora_z3_reg_debug_log_upload(nullptr);
    EXPECT_EQ(-4, kora_z3_wifi_rssi_debug(nullptr));
    kora_z3_reg_debug_log_upload(upload);
    EXPECT_EQ(0, kora_z3_wifi_rssi_debug(nullptr));
    std::lock_guard<std::mutex> g(g_up_mu);
    ASSERT_EQ(1u, g_uploads.size());
    EXPECT_EQ(0u, g_uploads[0].rfind("rssi:", 0));
    EXPECT_EQ(3u, g_uploads[0].size() - g_uploads[0].rfind("dBm"));
}

std::atomic<int> g_hard_resets{0};

TEST_F(Versions, NcpResetPairAndSpeakerPair)
{
    EXPECT_EQ(-2, kora_z3_reg_ncp_reset_ops(nullptr));
    EXPECT_EQ(0, kora_z3_ncp_hard_reset_notify()); // nothing registered: nothing called
    z3_ncp_reset_ops ops = {[] { g_hard_resets++; }, nullptr};
    ASSERT_EQ(0, kora_z3_reg_ncp_reset_ops(&ops));
    EXPECT_EQ(0, kora_z3_ncp_hard_reset_notify());
    EXPECT_EQ(1, g_hard_resets.load());
    kora_z3_RegisterSpeakerCb(nullptr); // only logged
    EXPECT_EQ(nullptr, kora_z3_get_speaker_ops().ncp_update_done);
    z3_speaker_ops sp = {nullptr, [] { g_hard_resets += 10; }};
    kora_z3_RegisterSpeakerCb(&sp);
    EXPECT_NE(nullptr, kora_z3_get_speaker_ops().ncp_update_done);
}

TEST(DeviceTypeWords, BitTests)
{
    const uint32_t b20 = 1u << 20, b21 = 1u << 21, b23 = 1u << 23, b26 = 1u << 26, lock = 9u << 8;
    uint32_t w = b20 | b21 | b23 | lock;
    EXPECT_EQ(1, kora_z3_uddd_is_private_dp(w));
    EXPECT_EQ(1, kora_z3_uddd_mcu_update_support(w));
    EXPECT_EQ(0, kora_z3_uddd_is_self_encrypt(w));
    EXPECT_EQ(0, kora_z3_uddd_is_self_encrypt_lock(w));
    EXPECT_EQ(1, kora_z3_uddd_is_self_encrypt_lock(w | b26));
    EXPECT_EQ(0, kora_z3_uddd_is_self_encrypt_lock((w | b26) & ~lock));
    EXPECT_EQ(7, kora_z3_uddd_reliable_kind(7u << 27));
    EXPECT_EQ(1, kora_z3_uddd_reliable_kind(1u << 27));
    EXPECT_EQ(0, kora_z3_uddd_is_std_reliable(b21 | (1u << 27)));
    EXPECT_EQ(1, kora_z3_uddd_is_std_reliable(b21 | (1u << 27) | (1u << 30)));
    EXPECT_EQ(1, kora_z3_uddd_is_private_std_query(b20, 1u << 26));
    EXPECT_EQ(0, kora_z3_uddd_is_private_std_query(b20, 0));
    EXPECT_EQ(1, kora_z3_uddd_is_authkey_dev(1u << 31));
    struct Bit2 {
        int (*test)(uint32_t);
        int bit;
    } bits2[] = {{kora_z3_uddd2_default_group, 29}, {kora_z3_uddd2_block_transfer, 28},
                 {kora_z3_uddd2_any_endpoint, 30}, {kora_z3_uddd2_scene_e000_support, 27}};
    for (const Bit2 &b : bits2) {
        EXPECT_EQ(1, b.test(1u << b.bit)) << b.bit;
        EXPECT_EQ(0, b.test(~(1u << b.bit))) << b.bit;
    }
    EXPECT_EQ(1, kora_z3_uddd_is_ir_blaster(1));
    EXPECT_EQ(1, kora_z3_uddd_ir_variant2(2));
    EXPECT_EQ(1, kora_z3_uddd_same_model(0x00123456, 0xFFD23456)); // bit 22 and above differ
    EXPECT_EQ(0, kora_z3_uddd_same_model(0x00123456, 0x00323456)); // bit 21 differs
}

TEST(DeviceTypeWords, PrivateDpRange)
{
    const uint32_t ha11 = 11u << 8, zll11 = (11u << 8) | (1u << 16), ha12 = 12u << 8, ha10 = 10u << 8;
    struct Case {
        uint32_t uddd;
        uint8_t dpid;
        int in;
    } cases[] = {
        {ha10, 80, 0},   {ha10, 81, 1},   {ha10, 199, 1},  {ha10, 200, 0}, {ha10, 90, 1},
        {ha11, 88, 1},   {ha11, 89, 0},   {ha11, 92, 0},   {ha11, 93, 1},  {ha12, 90, 0},
        {zll11, 90, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.in, kora_z3_dpid_is_private_range(c.uddd, c.dpid)) << std::hex << c.uddd << " " << std::dec << (int)c.dpid;
}

} // namespace
