// The TFTP server on port 69 in a network namespace of its own, against Debian's tftp-hpa and atftp
// clients and a raw RFC 1350 client of the Python test peer. The discovery service runs beside it
// so that the installer's result frames can be seen.
#include "data_center.h"
#include "ethtftp.h"
#include "ethudp.h"
#include "installer_test_util.h"
#include "nubra_md.h"

#include <arpa/inet.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

namespace {

using it::compact;

const std::string kResult0 = "FRAME " + compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 00 00 00");

std::string result_frame(int code)
{
    return "FRAME " + compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 0") + std::to_string(code) + "0000";
}

// True once something holds UDP port 69 (a bind without address reuse fails).
bool port69_taken()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(69);
    bool taken = bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

class Tftp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!fx::in_netns())
            return;
        root = new fx::TempRoot();
        fx::write_file(root->at("/appconfigs/dev.cfg"), "1\n");
        dc_cfg = new app::Data_center("/customer/hausgear/quarncfg.db");
        nubra::MD::reg(dc_cfg, "dc_cfg");
        fx::write_file(root->at(ETHUDP_SETTINGS_FILE),
                       R"({"test_ip": "127.0.0.1", "test_port": 9, "tftp_cfg_max": 100000})");
        ASSERT_EQ(ethudp_server_start(), 0);
        ASSERT_EQ(ethtftp_server_start(), 0);
        for (int i = 0; i < 500 && !port69_taken(); i++)
            usleep(10000);
        ASSERT_TRUE(port69_taken());
    }

    void SetUp() override
    {
        FX_REQUIRE_NETNS();
        unlink(root->at(ETHTFTP_CFG_TARGET).c_str());
        unlink(root->at(ETHTFTP_CFG_TEMP).c_str());
        unlink(root->at(ETHTFTP_PKG_TARGET).c_str());
        unlink(root->at(ETHTFTP_PKG_FINAL).c_str());
        engr_dbRam_writeItem("ota_download_flag", cJSON_CreateFalse());
    }

    // The stored "ota_download_flag" as the database file holds it.
    static std::string stored_flag()
    {
        sqlite3 *db = nullptr;
        std::string v = "<none>";
        if (sqlite3_open_v2(root->at("/customer/hausgear/quarncfg.db").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT ota_download_flag FROM cfg", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
                v = (const char *)sqlite3_column_text(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return v;
    }

    static std::string content(const char *logical)
    {
        std::string s;
        if (!fx::read_file(root->at(logical), &s))
            return "<missing>";
        return s;
    }
    static bool exists(const char *logical) { return access(root->at(logical).c_str(), F_OK) == 0; }

    static std::vector<std::string> raw(const std::string &script)
    {
        return it::peer("tftp 10.77.0.2 " + it::q(script));
    }

    fx::TempDir local;
    static fx::TempRoot *root;
    static app::Data_center *dc_cfg;
};
fx::TempRoot *Tftp::root = nullptr;
app::Data_center *Tftp::dc_cfg = nullptr;

using Lines = std::vector<std::string>;

TEST_F(Tftp, TftpHpaPutsThePackage)
{
    std::string pkg = local / "panel.tar.gz";
    it::peer("mkpkg good " + pkg);
    it::BgPeer tool("disc 10.77.0.2 3341 0102 10 1");
    ASSERT_EQ(tool.line().substr(0, 14), "REPLY 01023f00");

    std::string out;
    it::run("tftp -m binary 10.77.0.2 -c put " + pkg + " panel.tar.gz 2>&1", &out);
    EXPECT_EQ(tool.line(), kResult0) << out;

    std::string sent;
    ASSERT_TRUE(fx::read_file(pkg, &sent));
    EXPECT_EQ(content(ETHTFTP_PKG_FINAL), sent);
    EXPECT_FALSE(exists(ETHTFTP_PKG_TARGET));
    EXPECT_EQ(stored_flag(), "1");
    EXPECT_TRUE(dc_cfg->read_cfgBool("ota_download_flag"));
}

TEST_F(Tftp, AtftpAndTftpHpaPutConfigurationFiles)
{
    struct Case {
        const char *client;
        const char *name;
        int size;
    };
    const Case cases[] = {
        {"atftp", "panel.mod_cfg", 3000},   {"tftp", "room.dev_name", 17},
        {"atftp", "zb.mod_bin", 512 * 3},   {"tftp", "gw.gw_bin", 70000},
        {"tftp", "scene.event", 0},
    };
    for (const Case &c : cases) {
        std::string file = local / c.name;
        it::run("head -c " + std::to_string(c.size) + " /dev/urandom > " + file);
        std::string cmd = std::string(c.client) == "atftp"
                              ? "atftp -p -l " + file + " -r " + c.name + " 10.77.0.2 2>&1"
                              : "tftp -m binary 10.77.0.2 -c put " + file + " " + c.name + " 2>&1";
        std::string out;
        it::run(cmd, &out);
        std::string sent;
        ASSERT_TRUE(fx::read_file(file, &sent));
        EXPECT_EQ(content(ETHTFTP_CFG_TARGET), sent) << c.client << " " << c.name << ": " << out;
    }
    EXPECT_EQ(stored_flag(), "0");
    EXPECT_FALSE(exists(ETHTFTP_PKG_FINAL));
}

TEST_F(Tftp, PackageOfWholeBlocksEndsWithAnEmptyBlock)
{
    std::string pkg = local / "p.tar.gz";
    it::peer("mkpkg exact " + pkg + " 1024");
    it::BgPeer tool("disc 10.77.0.2 3341 0102 10 1");
    ASSERT_EQ(tool.line().substr(0, 14), "REPLY 01023f00");
    EXPECT_EQ(raw("wrq panel.tar.gz; recv 3; file " + pkg), (Lines{"ACK 0", "ACK 1", "ACK 2", "ACK 3"}));
    EXPECT_EQ(tool.line(), kResult0);
    std::string sent;
    ASSERT_TRUE(fx::read_file(pkg, &sent));
    EXPECT_EQ(content(ETHTFTP_PKG_FINAL), sent);
    EXPECT_EQ(stored_flag(), "1");
}

TEST_F(Tftp, ShortLastBlockEndsTheTransfer)
{
    std::string pkg = local / "p.tar.gz";
    it::peer("mkpkg exact " + pkg + " 700");
    EXPECT_EQ(raw("wrq panel.tar.gz; recv 3; file " + pkg + "; recv 1"), (Lines{"ACK 0", "ACK 1", "ACK 2", "NONE"}));
    std::string sent;
    ASSERT_TRUE(fx::read_file(pkg, &sent));
    EXPECT_EQ(content(ETHTFTP_PKG_FINAL), sent);
}

TEST_F(Tftp, RepeatedBlockIsAcknowledgedAgainAndWrittenOnce)
{
    EXPECT_EQ(raw("wrq r.mod_cfg; recv 3; data 1 512 41; recv 3; data 1 512 41; recv 3;"
                  "data 3 512 43; recv 1; data 2 10 42; recv 3"),
              (Lines{"ACK 0", "ACK 1", "ACK 1", "NONE", "ACK 2"}));
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), std::string(512, 'A') + std::string(10, 'B'));
}

TEST_F(Tftp, ForeignSenderIsNeitherWrittenNorAcknowledged)
{
    EXPECT_EQ(raw("wrq f.mod_cfg; recv 3; other 1 512 5a; recv 1; other 1 2 5a; recv 1; data 1 3 41; recv 3"),
              (Lines{"ACK 0", "NONE", "NONE", "ACK 1"}));
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "AAA");
}

TEST_F(Tftp, RefusedRequestsGetNoAcknowledgement)
{
    fx::write_file(root->at(ETHTFTP_CFG_TARGET), "kept");
    std::string no_nul = it::hex((const uint8_t *)"\0\2x.mod_cfg", 11);
    std::string long_name(TFTP_NAME_MAX - 8, 'n'); // 500 characters with the suffix
    const std::string requests[] = {
        "wrq notes.txt",
        "wrq settings.mod_cfg.tar.gz",
        "wrq ../../customer/1",
        "wrqhex " + no_nul,
        "wrqhex 000200",                        // empty name
        "wrq " + long_name + ".mod_cfg",
        "wrqhex 0001782e6d6f645f63666700",      // read request
        "wrqhex 0002" + std::string(1028, 'a'), // 516 bytes without a terminator
    };
    for (const std::string &r : requests)
        EXPECT_EQ(raw(r + "; recv 1"), Lines{"NONE"}) << r.substr(0, 40);
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "kept");

    // The longest name that fits is served.
    std::string longest(TFTP_NAME_MAX - 1 - 8, 'n');
    EXPECT_EQ(raw("wrq " + longest + ".mod_cfg; recv 3; data 1 2 4f; recv 3"), (Lines{"ACK 0", "ACK 1"}));
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "OO");
}

TEST_F(Tftp, GarbageOnThePortLeavesTheServerServing)
{
    const std::string packets[] = {
        "", "00", "02", "0002", "000300014141", "0004", "000500000000", "ffff6a756e6b",
        std::string(1032, '2'), // opcode 0x2222, 516 bytes
    };
    for (const std::string &p : packets)
        EXPECT_EQ(raw("wrqhex " + p + "; recv 0.5"), Lines{"NONE"}) << p.substr(0, 20);
    EXPECT_EQ(raw("wrq alive.event; recv 3; data 1 0 00; recv 3"), (Lines{"ACK 0", "ACK 1"}));
}

TEST_F(Tftp, TruncatedOrForeignPacketsEndATransfer)
{
    // Each ends the transfer; the target is free again at once for the next request.
    const std::string enders[] = {"rawtid", "rawtid 00", "rawtid 000300", "rawtid 00040001",
                                  "rawtid 0005000100", "rawtid 0002782e6576656e7400"};
    for (const std::string &e : enders) {
        EXPECT_EQ(raw("wrq t.mod_cfg; recv 3; " + e + "; recv 1"), (Lines{"ACK 0", "NONE"})) << e;
        EXPECT_EQ(raw("wrq u.mod_cfg; recv 3; data 1 1 55; recv 3"), (Lines{"ACK 0", "ACK 1"})) << e;
        EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "U") << e;
    }
}

TEST_F(Tftp, SecondTransferToABusyTargetIsRefused)
{
    it::BgPeer first("tftp 10.77.0.2 " + it::q("wrq a.mod_cfg; recv 3; recv 4; data 1 5 41; recv 3"));
    ASSERT_EQ(first.line(), "ACK 0");
    EXPECT_EQ(raw("wrq b.event; recv 1"), Lines{"NONE"});           // same target
    EXPECT_EQ(raw("wrq c.tar.gz; recv 3; rawtid 0005"), Lines{"ACK 0"}); // the other target is free
    EXPECT_EQ(first.line(), "NONE");
    EXPECT_EQ(first.line(), "ACK 1");
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "AAAAA");
    EXPECT_EQ(raw("wrq b.event; recv 3; data 1 1 42; recv 3"), (Lines{"ACK 0", "ACK 1"}));
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "B");
}

TEST_F(Tftp, MalformedPackageIsStoredButNotFlagged)
{
    const char *kinds[] = {"plain_tar", "truncated", "not_tar"};
    for (const char *k : kinds) {
        std::string pkg = local / "bad.tar.gz";
        it::peer(std::string("mkpkg ") + k + " " + pkg);
        Lines got = raw("wrq bad.tar.gz; recv 3; file " + pkg + " 1");
        ASSERT_GE(got.size(), 2u) << k;
        EXPECT_EQ(got.front(), "ACK 0") << k;
        EXPECT_EQ(got.back(), "NONE") << k << ": the last block is not acknowledged";
        std::string sent;
        ASSERT_TRUE(fx::read_file(pkg, &sent));
        EXPECT_EQ(content(ETHTFTP_PKG_TARGET), sent) << k;
        EXPECT_FALSE(exists(ETHTFTP_PKG_FINAL)) << k;
        EXPECT_EQ(stored_flag(), "0") << k;
    }
}

TEST_F(Tftp, ResultAfterTheUpdateComparesTheVersions)
{
    struct Case {
        const char *version;
        int code;
    };
    const Case cases[] = {{"1.2.3", 1}, {"", 1}, {"1.2.4", 2}, {"1.2.5", 2}};
    for (const Case &c : cases) {
        engr_dbRam_writeItem("engr_version", cJSON_CreateString(c.version));
        it::BgPeer tool("disc 10.77.0.2 3341 0102 5 1");
        ASSERT_EQ(tool.line().substr(0, 14), "REPLY 01023f00");
        EXPECT_EQ(report_ota_result_by_db(1), 0);
        EXPECT_EQ(tool.line(), result_frame(c.code)) << "engr_version " << c.version;
    }
}

TEST_F(Tftp, SilentClientTimesOutAndFreesTheTarget)
{
    EXPECT_EQ(raw("wrq slow.mod_cfg; recv 3; data 1 512 53; recv 3"), (Lines{"ACK 0", "ACK 1"}));
    EXPECT_EQ(raw("wrq other.mod_cfg; recv 1"), Lines{"NONE"}); // still busy
    sleep(TFTP_TIMEOUT_S + 1);
    EXPECT_EQ(raw("wrq late.mod_cfg; recv 3; data 1 1 4c; recv 3"), (Lines{"ACK 0", "ACK 1"}));
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "L");
}

} // namespace

namespace {

// A DATA packet longer than a TFTP packet is malformed: it ends the transfer unacknowledged and
// no part of it is written (a cut copy of it would be stored as if it had arrived whole); the
// transfer, not whole, leaves the target as it was.
TEST_F(Tftp, OversizeDataPacketEndsTheTransferUnwritten)
{
    EXPECT_EQ(raw("wrq big.mod_cfg; recv 3; data 1 512 41; recv 3; data 2 600 42; recv 1"),
              (Lines{"ACK 0", "ACK 1", "NONE"}));
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "<missing>");
    EXPECT_EQ(raw("wrq next.mod_cfg; recv 3; data 1 1 43; recv 3"), (Lines{"ACK 0", "ACK 1"}));
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "C");
}

// A write request longer than a TFTP packet is refused even when its name fits.
TEST_F(Tftp, OversizeWriteRequestIsRefused)
{
    std::string req = it::hex((const uint8_t *)"\0\2o.mod_cfg\0octet\0", 19) + std::string(2 * 600, 'a');
    EXPECT_EQ(raw("wrqhex " + req + "; recv 1"), Lines{"NONE"});
    EXPECT_EQ(raw("wrq alive.event; recv 3; data 1 0 00; recv 3"), (Lines{"ACK 0", "ACK 1"}));
}

} // namespace

namespace {

bool is_link(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link planted at a target or temporary path is never written through: the file outside the
// root stays as it was, and the transfer lands where it belongs.
TEST_F(Tftp, LinksAtTargetsAndTemporaryFilesAreNotFollowed)
{
    std::string outside = local / "outside";
    std::string pkg = local / "p.tar.gz";
    it::peer("mkpkg good " + pkg);
    std::string sent;
    ASSERT_TRUE(fx::read_file(pkg, &sent));
    const char *planted[] = {ETHTFTP_CFG_TARGET, ETHTFTP_CFG_TEMP, "/tmp/upgrade.tar.gz", ETHTFTP_PKG_TARGET};
    for (const char *at : planted) {
        ASSERT_TRUE(fx::write_file(outside, "outside"));
        std::string link = root->at(at);
        mkdir(root->at(ETHTFTP_PKG_DIR).c_str(), 0755);
        unlink(link.c_str());
        ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0) << at;
        unlink(root->at(ETHTFTP_PKG_FINAL).c_str());
        if (strstr(at, "upgrade")) {
            raw("wrq panel.tar.gz; recv 3; file " + pkg);
            EXPECT_EQ(content(ETHTFTP_PKG_FINAL), sent) << at;
        } else {
            EXPECT_EQ(raw("wrq c.mod_cfg; recv 3; data 1 3 4e; recv 3"), (Lines{"ACK 0", "ACK 1"})) << at;
            EXPECT_FALSE(is_link(root->at(ETHTFTP_CFG_TARGET))) << at;
            EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "NNN") << at;
        }
        std::string now;
        ASSERT_TRUE(fx::read_file(outside, &now));
        EXPECT_EQ(now, "outside") << "written through the link at " << at;
        unlink(link.c_str());
    }
}

// The package folder must be the service's own: a link in its place, or a folder others may write
// to, refuses the package and nothing is written outside.
TEST_F(Tftp, PackageFolderThatIsNotOursRefusesThePackage)
{
    std::string elsewhere = local / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    std::string dir = root->at(ETHTFTP_PKG_DIR);
    it::run("rm -rf " + it::q(dir));
    ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
    EXPECT_EQ(raw("wrq panel.tar.gz; recv 1"), Lines{"NONE"});
    std::string listing;
    it::run("ls -A " + it::q(elsewhere), &listing);
    EXPECT_EQ(listing, "");
    ASSERT_EQ(unlink(dir.c_str()), 0);

    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    EXPECT_EQ(raw("wrq panel.tar.gz; recv 1"), Lines{"NONE"});
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(raw("wrq panel.tar.gz; recv 3; rawtid 0005"), Lines{"ACK 0"}); // its own folder again
}

// A configuration file is bounded by the setting: up to it is stored, beyond it is refused with a
// TFTP error and the old file is kept.
TEST_F(Tftp, OversizeConfigurationIsRefusedAndTheOldFileKept)
{
    ASSERT_EQ(ethtftp_cfg_max(), 100000);
    std::string fits = local / "fits.mod_cfg", big = local / "big.mod_cfg";
    it::run("head -c 100000 /dev/urandom > " + fits + "; head -c 100001 /dev/urandom > " + big);
    std::string out, kept;
    it::run("tftp -m binary 10.77.0.2 -c put " + fits + " fits.mod_cfg 2>&1", &out);
    ASSERT_TRUE(fx::read_file(fits, &kept));
    ASSERT_EQ(content(ETHTFTP_CFG_TARGET), kept) << out;

    it::run("tftp -m binary 10.77.0.2 -c put " + big + " big.mod_cfg 2>&1", &out);
    EXPECT_NE(out.find("Error code 3"), std::string::npos) << out;
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), kept);
    EXPECT_TRUE(it::eventually([this] { return !exists(ETHTFTP_CFG_TEMP); }));
}

// A put that stops half-way leaves the old file as it was, at every moment.
TEST_F(Tftp, TransferThatStopsHalfWayKeepsTheOldFile)
{
    fx::write_file(root->at(ETHTFTP_CFG_TARGET), "old config");
    it::BgPeer client("tftp 10.77.0.2 " + it::q("wrq h.mod_cfg; recv 3; data 1 512 41; recv 3; recv 1;"
                                                "rawtid 00050000737400")); // then gives up
    EXPECT_EQ(client.line(), "ACK 0");
    EXPECT_EQ(client.line(), "ACK 1");
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "old config") << "while the transfer runs";
    EXPECT_EQ(client.line(), "NONE");
    EXPECT_EQ(client.line(), "EOF");
    EXPECT_EQ(content(ETHTFTP_CFG_TARGET), "old config");
    EXPECT_TRUE(it::eventually([this] { return !exists(ETHTFTP_CFG_TEMP); }));
}

} // namespace
