// The EZ sniffer method end to end: the registry's families, hopping with marked authentication
// frames, the phone's EZ and length streams (tools/sniffer_phone) as sniffed 802.11 frames, the
// lock, the finish, the 30-second restart and the stop, over the scriptable Wi-Fi port.
#include "netcfg_module.h"
#include "netcfg_test_util.h"
#include "wf_nw_cfg.h"
#include "wifi_frame_peer.h"
#include "wifi_netcfg_frame.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace netcfg_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Runtime);

const uint8_t PHONE[6] = {0x5C, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t AP1[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x01};  // channel 6
const uint8_t AP2[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x02};  // channel 1
const uint8_t AP3[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x03};  // channel 11
const uint8_t OWN[6] = {0x68, 0x57, 0x2D, 0x00, 0x00, 0x09}; // channel 6, never addressed

AP_IF_S ap(const uint8_t b[6], uint8_t ch)
{
    AP_IF_S a = {};
    a.channel = ch;
    a.rssi = -50;
    memcpy(a.bssid, b, 6);
    snprintf(a.ssid, sizeof a.ssid, "home");
    a.s_len = 4;
    return a;
}

std::mutex g_mu;
int g_finishes = 0;
netcfg_result g_res;
int finish(netcfg_result *r, uint32_t)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_finishes++;
    g_res = *r;
    return 0;
}

std::vector<std::string> peer(const std::string &args)
{
    return run_tool("sniffer_phone/sniffer_phone.py", args);
}

// The phone's length stream (base 100) of the network the length tests send.
std::vector<unsigned> length_stream()
{
    std::vector<unsigned> lens;
    for (auto &l : peer("len home-net 'pass w0rd' Tk0123456789ABCD 100"))
        lens.push_back((unsigned)strtoul(l.c_str(), nullptr, 10));
    return lens;
}

void expect_length_stream_finished_once()
{
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(g_mu);
        return g_finishes > 0;
    }));
    EXPECT_EQ(11, wf_nw_cfg_locked_channel());
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(1, g_finishes);
    EXPECT_STREQ("home-net", g_res.ssid);
    EXPECT_STREQ("pass w0rd", g_res.passwd);
    EXPECT_STREQ("Tk0123456789ABCD", g_res.token);
}

// A to-DS data frame of the phone through bssid to dst, of total length len.
std::vector<uint8_t> data_frame(const uint8_t *dst, const uint8_t *bssid, size_t len, uint16_t seq = 0)
{
    std::vector<uint8_t> f(len < 24 ? 24 : len, 0);
    f[0] = 0x08;
    f[1] = 0x01;
    memcpy(&f[4], bssid, 6);
    memcpy(&f[10], PHONE, 6);
    memcpy(&f[16], dst, 6);
    f[22] = (uint8_t)(seq << 4);
    f[23] = (uint8_t)(seq >> 4);
    return f;
}

void sniff(const std::vector<uint8_t> &f)
{
    ASSERT_TRUE(pal_wifi_script_sniff(f.data(), (int)f.size(), -45));
}

std::map<std::string, int> auth_by_dst()
{
    std::map<std::string, int> m;
    for (auto &f : pal_wifi_script_record().mgnt) {
        if (f.size() == WF_NW_CFG_AUTH_LEN && f[0] == 0xB0)
            m[std::string((const char *)&f[4], 6)]++;
    }
    return m;
}

class Sniffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        pal_wifi_script_install();
        pal_wifi_script_set_scan({ap(AP1, 6), ap(AP2, 1), ap(AP3, 11), ap(OWN, 6)});
        netcfg_module_reset();
        g_finishes = 0;
        g_res = netcfg_result();
        ASSERT_EQ(0, netcfg_module_init());
        ASSERT_EQ(0, wf_nw_cfg_register(1));
        EXPECT_EQ(-2, wf_nw_cfg_register(2)); // one EZ type
        ASSERT_EQ(0, netcfg_module_start(NETCFG_TP_EZ, finish, 0));
        drain();
        ASSERT_EQ(1, netcfg_module_running_count());
        EXPECT_TRUE(pal_wifi_script_sniffing());
        LogCapture::get().clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(0, netcfg_module_stop(0));
        EXPECT_FALSE(pal_wifi_script_sniffing());
        EXPECT_EQ(0, netcfg_module_mgnt_is_enabled());
        netcfg_module_reset();
        pal_wifi_script_uninstall();
    }
};

TEST_F(Sniffer, HopsAddressEachAccessPointOnItsFirstVisitButNeverOurOwn)
{
    pal_wifi_script_clear_record();
    advance(110 * 15 + 20); // about five visits of each of the three channels
    auto m = auth_by_dst();
    EXPECT_EQ(1, m[std::string((const char *)AP1, 6)]);
    EXPECT_EQ(1, m[std::string((const char *)AP2, 6)]);
    EXPECT_EQ(1, m[std::string((const char *)AP3, 6)]);
    EXPECT_EQ(0, m.count(std::string((const char *)OWN, 6)));
    auto mg = pal_wifi_script_record().mgnt;
    ASSERT_FALSE(mg.empty());
    const auto &f = mg[0];
    // 802.11 authentication, open system, transaction 1, source = station MAC with +8 on bytes 4, 5.
    const uint8_t want_tail[16] = {0, 0, 0, 0, 1, 0, 0, 0, 0xDD, 6, 'f', 'i', 'l', 't', 'e', 'r'};
    EXPECT_EQ(0, memcmp(&f[22], want_tail, 16));
    const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x1A, 0xB3};
    EXPECT_EQ(0, memcmp(&f[10], src, 6));
    std::string out = wifi_peer::tshark_read(f);
    if (!out.empty()) {
        EXPECT_NE(std::string::npos, out.find("Authentication")) << out;
        EXPECT_NE(std::string::npos, out.find("Open System")) << out;
        EXPECT_NE(std::string::npos, out.find("Vendor Specific (221)")) << out;
        EXPECT_NE(std::string::npos, out.find("OUI: 66:69:6c")) << out; // "fil" of "filter"
    } else {
        printf("tshark absent: the independent read of the authentication frame is skipped\n");
    }
}

TEST_F(Sniffer, EzStreamLocksOnTheScannedChannelAndFinishesOnce)
{
    std::vector<std::vector<uint8_t>> frames;
    for (auto &l : peer("ez home-net 'pass w0rd' Tk0123456789ABCD k7q2w9e4r1t8y5u3")) {
        unsigned a, b, c;
        ASSERT_EQ(3, sscanf(l.c_str(), "%x %x %x", &a, &b, &c));
        const uint8_t dst[6] = {0x01, 0x00, 0x5E, (uint8_t)a, (uint8_t)b, (uint8_t)c};
        frames.push_back(data_frame(dst, AP3, 80));
    }
    pal_wifi_set_cur_channel(1); // heard while the radio sat on channel 1
    for (int round = 0; round < 3; round++)
        for (auto &f : frames)
            sniff(f);
    // The scan saw the phone's access point on 11: the radio is held there.
    EXPECT_EQ(11, wf_nw_cfg_locked_channel());
    EXPECT_EQ(11, pal_wifi_script_channel());
    EXPECT_TRUE(LogCapture::get().contains("BSSID In Param Reset channel:11"));
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(1, g_finishes);
        EXPECT_STREQ("home-net", g_res.ssid);
        EXPECT_STREQ("pass w0rd", g_res.passwd);
        EXPECT_STREQ("Tk0123456789ABCD", g_res.token);
    }
    // Locked: every hop addresses the locked access point, and no channel is set.
    pal_wifi_script_clear_record();
    advance(110 * 5 + 20);
    auto m = auth_by_dst();
    EXPECT_GE(m[std::string((const char *)AP3, 6)], 4);
    EXPECT_TRUE(pal_wifi_script_record().channels.empty());
    // Another source's frames are dropped after the lock.
    for (auto &f : frames) {
        auto g2 = f;
        g2[10] ^= 1;
        sniff(g2);
    }
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(1, g_finishes);
}

// Once locked, a broadcast frame whose sequence number is not ahead of the last one of its
// direction (a retry, a stale frame) is dropped: a wrong length after every good one spoils no field.
TEST_F(Sniffer, LockedLengthStreamDropsFramesNotAheadInSequence)
{
    const uint8_t bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<unsigned> lens = length_stream();
    ASSERT_FALSE(lens.empty());
    pal_wifi_set_cur_channel(11);
    uint16_t seq = 100;
    // The lead alone, clean, locks the radio (before the lock no frame is filtered).
    for (size_t i = 0; i < 4; i++) {
        seq = (uint16_t)((seq + 1) % 4096);
        sniff(data_frame(bc, AP3, lens[i], seq));
    }
    ASSERT_TRUE(wait_until([] { return wf_nw_cfg_locked_channel() == 11; }));
    for (int round = 0; round < 4; round++) {
        for (unsigned n : lens) {
            seq = (uint16_t)((seq + 1) % 4096);
            sniff(data_frame(bc, AP3, n, seq));
            sniff(data_frame(bc, AP3, n + 3, seq));                          // a retry, altered
            sniff(data_frame(bc, AP3, n + 5, (uint16_t)((seq + 4000) % 4096))); // stale
        }
    }
    expect_length_stream_finished_once();
}

// The radio's 0xFF length reports (rssi, report type, length, channel) carry the same length
// stream; reports of another channel once locked, or of a type past 3, are dropped.
TEST_F(Sniffer, LengthReportsFinishAndForeignReportsAreDropped)
{
    std::vector<unsigned> lens = length_stream();
    ASSERT_FALSE(lens.empty());
    auto report = [](int8_t rssi, uint32_t type, unsigned len, uint8_t ch) {
        std::vector<uint8_t> f = {0xFF, (uint8_t)rssi, 0, 0, 0, (uint8_t)type, (uint8_t)(type >> 8),
                                  (uint8_t)(type >> 16), (uint8_t)(type >> 24), (uint8_t)len,
                                  (uint8_t)(len >> 8), ch, 0};
        sniff(f);
    };
    pal_wifi_set_cur_channel(11);
    for (int round = 0; round < 4; round++) {
        for (unsigned n : lens) {
            report(-40, 1, n, 11);
            report(-40, 4, n + 3, 11);  // no such report type
            if (wf_nw_cfg_locked_channel() == 11)
                report(-40, 1, n + 5, 6); // another channel
        }
    }
    expect_length_stream_finished_once();
}

TEST_F(Sniffer, ThirtySecondsWithoutProgressResumeHopping)
{
    // The length coding's start pattern locks (mode 1) and nothing follows.
    const uint8_t bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint16_t seq = 10;
    pal_wifi_set_cur_channel(6);
    for (int r = 0; r < 2; r++)
        for (size_t d : {101, 103, 106, 110})
            sniff(data_frame(bc, AP1, d, seq++));
    EXPECT_EQ(6, wf_nw_cfg_locked_channel());
    pal_wifi_script_clear_record();
    advance(WF_NW_CFG_TIMEOUT_MS + 200);
    drain();
    EXPECT_TRUE(LogCapture::get().contains("wifi network config timeout, try again"));
    EXPECT_EQ(0, wf_nw_cfg_locked_channel());
    pal_wifi_script_clear_record();
    advance(110 * 3 + 20);
    EXPECT_FALSE(pal_wifi_script_record().channels.empty()); // hopping again
}

TEST_F(Sniffer, BeaconsTeachChannelsAndMalformedOnesAreNamed)
{
    std::vector<uint8_t> b(60, 0);
    b[0] = 0x80;
    const uint8_t learned[6] = {0x44, 0x44, 0x44, 0x44, 0x44, 0x44};
    memcpy(&b[16], learned, 6);
    b[36] = 5; // not the SSID element
    sniff(b);
    EXPECT_TRUE(LogCapture::get().contains("beacon ssid id err:5"));
    uint8_t ies[] = {0, 2, 'h', 'i', 1, 1, 0x82, 3, 1, 9};
    memcpy(&b[36], ies, sizeof ies);
    sniff(b); // the BSSID is learned on channel 9
    // A multicast header from that BSSID locks on the learned channel.
    pal_wifi_set_cur_channel(2);
    const char *hdr[] = {"78 58 51", "79 54 53", "7a 31 30"};
    for (const char *h : hdr) {
        unsigned a, c, d;
        sscanf(h, "%x %x %x", &a, &c, &d);
        const uint8_t dst[6] = {0x01, 0x00, 0x5E, (uint8_t)a, (uint8_t)c, (uint8_t)d};
        sniff(data_frame(dst, learned, 60));
    }
    EXPECT_EQ(9, wf_nw_cfg_locked_channel());
}

} // namespace
