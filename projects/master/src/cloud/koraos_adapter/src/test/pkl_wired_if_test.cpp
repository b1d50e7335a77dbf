// The wired interface's choice on a PC (on made-up /proc/net/route and /sys/class/net trees), its
// setting file under a root and the hardware address that stands in for loopback's.
#include "pkl_root.h"
#include "pkl_wired_if.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// The heading line comes first in the kernel's table too, so the text under test has the same
// shape as the real file.
const char k_route_header[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string route_line(const char *ifname, const char *dest, const char *flags, int metric, const char *mask)
{
    char line[200];
    snprintf(line, sizeof(line), "%s\t%s\t0102000A\t%s\t0\t0\t%d\t%s\t0\t0\t0\n", ifname, dest, flags, metric, mask);
    return line;
}

struct choose_case {
    const char *what;
    std::vector<std::string> routes; // lines after the header; empty: no route text at all
    std::vector<pkl_if_flags_t> ifaces;
    const char *want;
};

const unsigned k_lo = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
const unsigned k_up = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
// Without IFF_UP an interface must not be chosen, whatever its place in name order.
const unsigned k_down = IFF_BROADCAST | IFF_MULTICAST;

TEST(PklWiredIf, ChoiceOfTheWiredInterface)
{
    // The rules apply in order: the default route that is up with the lowest metric, then the
    // first non-loopback interface up by name, then "lo". In the fourth case the only route is to
    // a subnet, so names decide: docker0 sorts first but is down, and enp3s0 comes before wlp2s0
    // although it is listed last.
    const choose_case cases[] = {
        {"the default route's interface",
         {route_line("wlp2s0", "0000A8C0", "0001", 0, "00FFFFFF"), route_line("enp3s0", "00000000", "0003", 100, "00000000")},
         {{"lo", k_lo}, {"enp3s0", k_up}, {"wlp2s0", k_up}},
         "enp3s0"},
        {"the default route of the lowest metric",
         {route_line("wlp2s0", "00000000", "0003", 600, "00000000"), route_line("enp0s3", "00000000", "0003", 100, "00000000")},
         {{"wlp2s0", k_up}, {"enp0s3", k_up}},
         "enp0s3"},
        {"a default route that is not up counts for nothing",
         {route_line("enp3s0", "00000000", "0002", 0, "00000000")},
         {{"lo", k_lo}, {"wlp2s0", k_up}},
         "wlp2s0"},
        {"no default route: the first interface up that is not loopback, in name order",
         {route_line("enp3s0", "0000A8C0", "0001", 0, "00FFFFFF")},
         {{"wlp2s0", k_up}, {"lo", k_lo}, {"docker0", k_down}, {"enp3s0", k_up}},
         "enp3s0"},
        {"no route text", {}, {{"lo", k_lo}, {"veth1", k_up}}, "veth1"},
        {"only loopback is up", {}, {{"lo", k_lo}, {"eth0", k_down}}, "lo"},
        {"nothing at all", {}, {}, "lo"},
    };
    for (const choose_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        if (!c.routes.empty()) {
            text = k_route_header;
            for (const std::string &l : c.routes)
                text += l;
        }
        char out[PKL_IFNAME_MAX];
        // A case without routes passes a null pointer, not an empty text, and the last case also
        // passes zero interfaces. Both must still yield a name.
        pkl_wired_choose(c.routes.empty() ? nullptr : text.c_str(), c.ifaces.data(), c.ifaces.size(), out);
        EXPECT_STREQ(c.want, out);
    }
}

TEST(PklWiredIf, NamesTheKernelCouldGive)
{
    // The last name has 15 characters, the longest that fits the kernel's 16-byte name with its
    // NUL; the last bad one below has 16.
    for (const char *ok : {"eth0", "enp0s3", "lo", "wlp2s0", "br-lan.10", "a23456789012345"})
        EXPECT_TRUE(pkl_ifname_valid(ok)) << ok;
    // A name becomes part of a /sys/class/net path, so a slash or a dot name would lead out of its
    // directory.
    for (const char *bad : {"", ".", "..", "../etc", "a/b", "a b", "eth0:1", "a234567890123456"})
        EXPECT_FALSE(pkl_ifname_valid(bad)) << bad;
    EXPECT_FALSE(pkl_ifname_valid(nullptr));
}

TEST(PklWiredIf, TheSettingNamesTheInterfaceAndItsStandInAddress)
{
    fx::TempRoot root(false);
    ASSERT_EQ(0, mkdir(root.at("/appconfigs").c_str(), 0755));
    char name[PKL_IFNAME_MAX];
    uint8_t zero[6] = {};

    // Without the setting (as on the board): eth0, and no stand-in address.
    pkl_wired_ifname(name);
    EXPECT_STREQ("eth0", name);
    EXPECT_EQ("/sys/class/net/eth0/carrier", pkl_wired_carrier_file());
    EXPECT_FALSE(pkl_wired_mac_fallback("eth0", zero));

    const std::string file = root.at(PKL_WIRED_SETTINGS_FILE);
    ASSERT_TRUE(fx::write_file(file, "{\"interface\": \"lo\", \"mac\": \"02:1a:2b:3c:4d:5e\"}"));
    // The file is read on each call: the new name shows at once, with no reload step in between.
    pkl_wired_ifname(name);
    EXPECT_STREQ("lo", name);
    EXPECT_EQ("/sys/class/net/lo/carrier", pkl_wired_carrier_file());
    uint8_t mac[6] = {};
    // An all-zero address on input means the interface has none of its own, as with loopback; only
    // then is the setting's address filled in.
    EXPECT_TRUE(pkl_wired_mac_fallback("lo", mac));
    const uint8_t want[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(0, memcmp(want, mac, 6));
    uint8_t own[6] = {0x02, 0, 0, 0, 0, 1}; // an interface's own address stays
    EXPECT_FALSE(pkl_wired_mac_fallback("lo", own));
    EXPECT_EQ(0x01, own[5]);
    uint8_t other[6] = {};
    EXPECT_FALSE(pkl_wired_mac_fallback("eth0", other)); // only for the setting's interface
    EXPECT_EQ(0, memcmp(zero, other, 6));

    // Settings that cannot stand give the board's name; a bad address gives no stand-in.
    for (const char *bad : {"{\"interface\": \"../../etc\"}", "{\"interface\": 7}", "{\"interface\": \"\"}", "not json",
                            ""}) {
        // The five contents cover a path in place of a name, a value of the wrong type, an empty
        // name, text that is not JSON and an empty file.
        ASSERT_TRUE(fx::write_file(file, bad));
        pkl_wired_ifname(name);
        EXPECT_STREQ("eth0", name) << bad;
    }
    // The address has five bytes where six are needed; the interface name beside it is valid, so
    // only the address can cause the refusal.
    ASSERT_TRUE(fx::write_file(file, "{\"interface\": \"lo\", \"mac\": \"02:1a:2b:3c:4d\"}"));
    uint8_t m2[6] = {};
    EXPECT_FALSE(pkl_wired_mac_fallback("lo", m2));
}

TEST(PklWiredIf, FirstStartWritesTheSettingOnce)
{
    fx::TempRoot root(false);
    ASSERT_EQ(0, pkl_wired_prepare()); // makes /appconfigs when the root has none yet
    std::string first;
    ASSERT_TRUE(fx::read_file(root.at(PKL_WIRED_SETTINGS_FILE), &first));
    char name[PKL_IFNAME_MAX];
    // The same choice is made again on the live machine, so the file must name whatever interface
    // this host offers.
    pkl_wired_choose_here(name);
    EXPECT_NE(first.find(std::string("\"interface\": \"") + name + "\""), std::string::npos) << first;
    unsigned b0 = 0;
    size_t at = first.find("\"mac\": \"");
    ASSERT_NE(at, std::string::npos) << first;
    // The offset 8 skips the characters of "mac": " up to the first hex digit. Of that byte, bit 0
    // marks multicast and bit 1 local administration, so the low two bits must be 2, as in 0x02 or
    // 0x1a.
    ASSERT_EQ(1, sscanf(first.c_str() + at + 8, "%2x", &b0));
    EXPECT_EQ(0x02u, b0 & 0x03u) << "locally administered, unicast";

    ASSERT_EQ(0, pkl_wired_prepare()); // kept for the root's lifetime
    std::string again;
    ASSERT_TRUE(fx::read_file(root.at(PKL_WIRED_SETTINGS_FILE), &again));
    EXPECT_EQ(first, again);

    // The root's carrier file is the chosen interface's.
    ASSERT_EQ(0, pkl_root_prepare());
    std::string carrier;
    EXPECT_TRUE(fx::read_file(root.at(pkl_wired_carrier_file()), &carrier));
    EXPECT_EQ("1\n", carrier);
}

TEST(PklWiredIf, TheBoardHasNoSetting)
{
    // No setting is written here: prepare still reports success, and the name is the same eth0
    // that a missing setting gives.
    pkl_root_set("");
    EXPECT_EQ(0, pkl_wired_prepare());
    char name[PKL_IFNAME_MAX];
    pkl_wired_ifname(name);
    EXPECT_STREQ("eth0", name);
}

} // namespace
