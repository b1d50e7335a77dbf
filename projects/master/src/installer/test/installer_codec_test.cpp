// The installer's codecs without a network: frame and reply layouts, the write-request parser, the
// name-to-target table and the package check over packages made by the test peer.
#include "ethtftp.h"
#include "ethudp.h"
#include "installer_test_util.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using it::compact;
using it::hex;

std::string frame_hex(uint8_t code)
{
    uint8_t f[ETHUDP_FRAME_LEN + 4];
    memset(f, 0xCC, sizeof(f));
    ethudp_build_frame(code, f);
    EXPECT_EQ(f[ETHUDP_FRAME_LEN], 0xCC) << "frame wrote past its 18 bytes";
    return hex(f, ETHUDP_FRAME_LEN);
}

TEST(InstallerFrame, ResultAndTestFrames)
{
    EXPECT_EQ(frame_hex(0), compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(frame_hex(1), compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 01 00 00"));
    EXPECT_EQ(frame_hex(2), compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 02 00 00"));
    EXPECT_EQ(frame_hex(5), compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 05 00 00"));
}

std::string reply_hex(const uint8_t *req, const char *mac, bool mac_ok)
{
    uint8_t out[ETHUDP_REPLY_LEN + 4];
    memset(out, 0xCC, sizeof(out));
    ethudp_build_reply(req, inet_addr("255.255.255.0"), inet_addr("10.77.0.1"), mac, mac_ok, out);
    EXPECT_EQ(out[ETHUDP_REPLY_LEN], 0xCC) << "reply wrote past its 63 bytes";
    return hex(out, ETHUDP_REPLY_LEN);
}

TEST(InstallerReply, EchoesTheRequestAndDescribesThePanel)
{
    uint8_t req[ETHUDP_REQ_LEN];
    for (int i = 0; i < ETHUDP_REQ_LEN; i++)
        req[i] = (uint8_t)(0x10 + i);
    const char mac[18] = {0x02, 0x00, 0x00, (char)0xaa, (char)0xbb, 0x01};
    EXPECT_EQ(reply_hex(req, mac, true),
              compact("10 11 3f 00 14 15 16 17 18"
                      " 00 00 00 00 00 00 00 00 00 00"
                      " ff ff ff 00 0a 4d 00 01 0d 0d"
                      " 02 00 00 aa bb 01 31 2e 32 2e 34"
                      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                      " 04 00 03 02 01 00 00"));
}

TEST(InstallerReply, OneByteRequestAndMissingMac)
{
    uint8_t req[ETHUDP_REQ_LEN] = {0x7f};
    char mac[18];
    memcpy(mac, "de:ad:be:ef:00:00", 18);
    // The fall-back text fills 29-45, the version overwrites 35-39.
    EXPECT_EQ(reply_hex(req, mac, false),
              compact("7f 00 3f 00 00 00 00 00 00"
                      " 00 00 00 00 00 00 00 00 00 00"
                      " ff ff ff 00 0a 4d 00 01 0d 0d"
                      " 64 65 3a 61 64 3a 31 2e 32 2e 34"
                      " 3a 30 30 3a 30 30 00 00 00 00 00 00 00 00 00 00"
                      " 04 00 03 02 01 00 00"));
}

TEST(InstallerReply, OnlyAPanelsReplyIsRecognisedAsOne)
{
    uint8_t reply[ETHUDP_REQ_LEN] = {0xaa, 0x55, 0x3f, 0x00};
    uint8_t frame[ETHUDP_REQ_LEN] = {0xaa, 0x55, 0x12, 0x00};
    EXPECT_TRUE(ethudp_is_reply(reply, sizeof(reply), 63));
    EXPECT_FALSE(ethudp_is_reply(reply, sizeof(reply), 64));
    EXPECT_FALSE(ethudp_is_reply(reply, sizeof(reply), 28));
    EXPECT_FALSE(ethudp_is_reply(frame, 18, 18));
    EXPECT_FALSE(ethudp_is_reply(frame, 0, 0));
}

// ---- write requests ----

std::vector<uint8_t> wrq(const std::string &name, bool nul = true, const std::string &mode = "octet")
{
    std::vector<uint8_t> p = {0, 2};
    p.insert(p.end(), name.begin(), name.end());
    if (nul) {
        p.push_back(0);
        p.insert(p.end(), mode.begin(), mode.end());
        p.push_back(0);
    }
    return p;
}

TEST(InstallerWrq, NamesInsideThePacketOnly)
{
    char name[TFTP_NAME_MAX];
    auto ok = wrq("panel.tar.gz");
    ASSERT_EQ(tftp_parse_wrq(ok.data(), ok.size(), name), 0);
    EXPECT_STREQ(name, "panel.tar.gz");

    // The mode is not read: a name with its terminator is enough.
    auto bare = wrq("a.event", false);
    bare.push_back(0);
    ASSERT_EQ(tftp_parse_wrq(bare.data(), bare.size(), name), 0);
    EXPECT_STREQ(name, "a.event");

    std::string longest(TFTP_NAME_MAX - 1 - 8, 'n');
    longest += ".mod_cfg";
    auto fits = wrq(longest);
    ASSERT_EQ(tftp_parse_wrq(fits.data(), fits.size(), name), 0);
    EXPECT_EQ(strlen(name), (size_t)TFTP_NAME_MAX - 1);

    struct Bad {
        const char *why;
        std::vector<uint8_t> pkt;
    };
    std::vector<uint8_t> rrq = wrq("x.mod_cfg");
    rrq[1] = 1;
    const Bad bad[] = {
        {"empty", {}},
        {"opcode only", {0, 2}},
        {"three bytes", {0, 2, 'a'}},
        {"no terminator", wrq("x.mod_cfg", false)},
        {"empty name", wrq("")},
        {"name one too long", wrq(std::string(TFTP_NAME_MAX, 'n'))},
        {"read request", rrq},
    };
    for (const Bad &b : bad) {
        memset(name, 'Z', sizeof(name));
        EXPECT_EQ(tftp_parse_wrq(b.pkt.data(), b.pkt.size(), name), -1) << b.why;
    }
    // The terminator must lie inside the received length, not in the buffer behind it.
    uint8_t buf[TFTP_PKT_MAX] = {0, 2, 'a', '.', 'e', 'v', 'e', 'n', 't', 0};
    EXPECT_EQ(tftp_parse_wrq(buf, 9, name), -1);
    EXPECT_EQ(tftp_parse_wrq(buf, 10, name), 0);
}

TEST(InstallerTargets, NameChoosesAFixedTarget)
{
    struct Case {
        const char *name;
        ethtftp_kind kind;
        const char *target;
    };
    const Case cases[] = {
        {"panel.mod_cfg", ETHTFTP_CONFIG, "/customer/1"},
        {"x.dev_name", ETHTFTP_CONFIG, "/customer/1"},
        {"x.mod_bin", ETHTFTP_CONFIG, "/customer/1"},
        {"x.gw_bin", ETHTFTP_CONFIG, "/customer/1"},
        {"panel.tar.gz", ETHTFTP_PACKAGE, "/tmp/upgrade/upgrade.tar.gz.part"},
        {"scene.event", ETHTFTP_EVENT, "/customer/1"},
        {"scene.event.tar.gz", ETHTFTP_PACKAGE, "/tmp/upgrade/upgrade.tar.gz.part"},
        {"x.mod_cfg.event", ETHTFTP_CONFIG, "/customer/1"},
        {"notes.txt", ETHTFTP_REFUSED, nullptr},
        {"settings.mod_cfg.tar.gz", ETHTFTP_REFUSED, nullptr},
        {"fw.gw_bin.tar.gz", ETHTFTP_REFUSED, nullptr},
        {"../../etc/passwd", ETHTFTP_REFUSED, nullptr},
        {"../../etc/shadow.mod_cfg", ETHTFTP_CONFIG, "/customer/1"},
        {"/etc/x.tar.gz", ETHTFTP_PACKAGE, "/tmp/upgrade/upgrade.tar.gz.part"},
        {"tar.gz", ETHTFTP_REFUSED, nullptr},
    };
    for (const Case &c : cases) {
        const char *target = "unset";
        EXPECT_EQ(ethtftp_target_of(c.name, &target), c.kind) << c.name;
        if (c.target)
            EXPECT_STREQ(target, c.target) << c.name;
        else
            EXPECT_EQ(target, nullptr) << c.name;
    }
    EXPECT_EQ(ethtftp_target_of(nullptr, nullptr), ETHTFTP_REFUSED);
}

// ---- package check ----

class InstallerPackage : public ::testing::Test {
protected:
    // The root lays the package folder out; it is made here where it is not.
    void SetUp() override
    {
        struct stat st;
        if (stat(root.at(ETHTFTP_PKG_DIR).c_str(), &st) != 0) {
            ASSERT_EQ(mkdir(root.at(ETHTFTP_PKG_DIR).c_str(), 0755), 0);
        }
    }
    fx::TempRoot root;
    // Makes a package of the kind at the package target and checks it.
    int check(const std::string &kind, int size = 0)
    {
        std::string out = root.at(ETHTFTP_PKG_TARGET);
        it::peer("mkpkg " + kind + " " + out + (size ? " " + std::to_string(size) : ""));
        return ethtftp_check_package(ETHTFTP_PKG_TARGET);
    }
};

TEST_F(InstallerPackage, WellFormedPackagesPass)
{
    EXPECT_EQ(check("good"), 0);
    EXPECT_EQ(check("two_members"), 0);
    EXPECT_EQ(check("inner_links"), 0); // links that stay inside the package
    EXPECT_EQ(check("exact", 1024), 0);
    std::string data;
    ASSERT_TRUE(fx::read_file(root.at(ETHTFTP_PKG_TARGET), &data));
    EXPECT_EQ(data.size(), 1024u);
}

TEST_F(InstallerPackage, AnythingElseIsRefused)
{
    const char *kinds[] = {"plain_tar", "not_tar",  "empty_tar",  "truncated", "bad_crc", "bad_isize",
                           "trailing",  "bad_header", "double", "cut_entry"};
    for (const char *k : kinds)
        EXPECT_EQ(check(k), -1) << k;
}

TEST_F(InstallerPackage, UnsafeEntriesAreRefused)
{
    const char *kinds[] = {"traversal",    "absolute", "symlink_out", "symlink_abs",
                           "hardlink_out", "fifo",     "huge_member", "no_end"};
    for (const char *k : kinds)
        EXPECT_EQ(check(k), -1) << k;
}

TEST_F(InstallerPackage, EmptyMissingAndOversizeFiles)
{
    EXPECT_EQ(ethtftp_check_package(ETHTFTP_PKG_TARGET), -1); // missing
    ASSERT_TRUE(fx::write_file(root.at(ETHTFTP_PKG_TARGET), ""));
    EXPECT_EQ(ethtftp_check_package(ETHTFTP_PKG_TARGET), -1);
    // A well-formed start does not excuse a file beyond the bound.
    ASSERT_EQ(check("good"), 0);
    ASSERT_EQ(truncate(root.at(ETHTFTP_PKG_TARGET).c_str(), ETHTFTP_PKG_MAX + 1), 0);
    EXPECT_EQ(ethtftp_check_package(ETHTFTP_PKG_TARGET), -1);
    EXPECT_EQ(ethtftp_check_package(nullptr), -1);
    // A link is not followed, not even to a good package.
    std::string good = root.at("/tmp/good.tar.gz");
    it::peer("mkpkg good " + good);
    ASSERT_EQ(unlink(root.at(ETHTFTP_PKG_TARGET).c_str()), 0);
    ASSERT_EQ(symlink(good.c_str(), root.at(ETHTFTP_PKG_TARGET).c_str()), 0);
    EXPECT_EQ(ethtftp_check_package(ETHTFTP_PKG_TARGET), -1);
}

TEST_F(InstallerPackage, UnpackedSizeIsBounded)
{
    EXPECT_EQ(check("bomb"), -1);
}

// ---- sending without a started service ----

TEST(InstallerNotStarted, ResultWithoutSocketFailsQuietly)
{
    struct sockaddr_in none;
    EXPECT_FALSE(ethudp_last_sender(&none));
    uint8_t frame[ETHUDP_FRAME_LEN];
    ethudp_build_frame(1, frame);
    EXPECT_EQ(ethudp_send_to(frame, &none), -1);
    report_ota_result(0);          // no socket, no sender, no "dc_cfg": printed only
    EXPECT_EQ(report_ota_result_by_db(1), 0);
}

} // namespace
