// NCP start-up against the simulated NCP: the configuration table and NCP-init hooks in the order
// the simulator logs them, endpoints, network resume, concentrator, the version marker and the
// NCP-init flag; the forced updates from backup image pairs; a lost NCP end to end (hard reset
// request at the gateway peer, pending commands returned, fresh ones complete, files unchanged).
#include "framework/af-main-host-ncp.h"
#include "framework/af-send.h"
#include "framework/ota-bootload-ncp.h"
#include "framework/ash-serial-fd.h"
#include "framework/ezsp-frames.h"
#include "framework/ezsp-host-io.h"
#include "kora_gw_host.h"
#include "z3_nwk_info_file.h"

#include "ncp_sim_process.h"
#include "zb_host_fixture.h"

#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace zbh;

namespace {

// The factor by which fast_clock() runs faster than real time, so that time-outs counted in host
// milliseconds pass quickly. It is a global that outlives a test, so a test that raises it must
// bring it back to 1. It is atomic because tests change it while LostNcp also sends commands from
// threads of its own.
std::atomic<int> g_speed{1};
uint64_t fast_clock()
{
    using namespace std::chrono;
    static const auto t0 = steady_clock::now();
    // The factor scales the whole time since the first call, not just the time since the factor
    // changed. 500 ms after t0 the clock reads 1000500 at speed 1 and 1010000 at speed 20, so
    // raising the speed makes the clock jump forward at once.
    return 1000000 + (uint64_t)duration_cast<milliseconds>(steady_clock::now() - t0).count() * g_speed;
}

// Counts what the host asked of its surroundings. The callbacks are plain function pointers
// without a context argument, so the counters have to be global, and a test starts from zero by
// assigning Calls().
struct Calls {
    int reboot = 0, hard_reset = 0, init_flag = 0, zg_errno = 0, bootload = 0;
    uint32_t slept_ms = 0;
    bool bootload_result = false;
} g_calls;

int cb_reboot(int) { return ++g_calls.reboot, 0; }
// Unlike the other callbacks, this one hands its argument back as the result instead of 0.
int cb_hard_reset(int s) { return ++g_calls.hard_reset, s; }
// Only a call with true is counted. An expected count of 1 therefore means the flag was raised
// once, and a call that clears it leaves the count alone.
int cb_init_flag(bool f) { return g_calls.init_flag += f ? 1 : 0, 0; }
int cb_errno(int) { return ++g_calls.zg_errno, 0; }
// Adds up the requested wait and returns at once, so retry pauses in the start-up code cost the
// test no time.
void no_sleep(uint32_t ms) { g_calls.slept_ms += ms; }
// Stands in for the real update. With bootload_result at its default of false, every forced update
// counts as failed, which is what keeps the backup files in place in the tests below.
bool count_bootload() { return ++g_calls.bootload, g_calls.bootload_result; }

std::string slurp(const std::string &p)
{
    std::string s;
    fx::read_file(p, &s);
    return s;
}
bool exists(const std::string &p)
{
    struct stat st;
    // lstat() looks at the name itself and does not follow a link, so a symbolic link counts as
    // existing even when its target is gone.
    return lstat(p.c_str(), &st) == 0;
}

// A short temporary folder with backup/ and tmp/ (the host's directory fields hold 32 characters).
// The host's folders by their board paths ("/zbns/..."), in a root folder of the test's own that is
// in force for the Dirs' lifetime; root, bak() and tmp() give the real paths.
struct Dirs {
    Dirs()
    {
        root = top.at(logical);
        mkdir(root.c_str(), 0700);
        mkdir((root + "/bak").c_str(), 0700);
        mkdir((root + "/tmp").c_str(), 0700);
        // The host is given the logical paths, while the test creates and inspects files under
        // root. For example the host's "/zbns/bak" is the directory that bak() reaches as root +
        // "/bak".
        std::string tmp = logical + "/tmp", bak = logical + "/bak";
        ZG_HOST_STORAGE_S st = {logical.c_str(), logical.c_str(),  tmp.c_str(),   bak.c_str(),
                                "ota-files",     "NcpUpgrade.ota", "ZigbeeDevUpgrade.ota",
                                "zb_ncp_ota1",   "zb_ncp_ota2",    "zb_ncp_ota3"};
        // An ASSERT macro cannot be used in a constructor because it returns from the function, so
        // the result is kept in ok and each user of Dirs asserts it before doing anything else.
        ok = kora_z3_host_storage_set(&st) == 0;
    }
    std::string bak(const char *n) const { return root + "/bak/" + n; }
    std::string tmp(const char *n) const { return root + "/tmp/" + n; }
    fx::TempRoot top{false}; // the command runner records into it: nothing may run
    const std::string logical = "/zbns";
    std::string root;
    bool ok = false;
};

// Runs the host code against a simulator process over a pseudo-terminal, with the reboot, reset,
// flag and error callbacks replaced by counters. SetUp stops short of kora_ncp_init(), so a test
// can first prepare files and simulator settings and then trigger the start-up itself.
class NcpStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dirs.ok);
        g_calls = Calls();
        g_speed = 1;
        // The clock is replaced before af_main_host_init(), so the link does not begin with times
        // from one clock and go on with times from another.
        ash_set_clock(fast_clock);
        PAL_ZG_HOST_OPERATE_CBS_S cbs;
        // Zeroing the table leaves the callbacks that are not set below as null pointers instead
        // of stack garbage.
        memset(&cbs, 0, sizeof(cbs));
        cbs.host_reboot_req = cb_reboot;
        cbs.ncp_hard_reset_req = cb_hard_reset;
        cbs.set_ncp_resetandinit_flag = cb_init_flag;
        cbs.send_zg_errno = cb_errno;
        ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &cbs), 0);
        af_ncp_ops ops = {nullptr, no_sleep, count_bootload};
        af_ncp_set_ops(&ops);
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &io), 0);
        af_main_host_hooks hooks = af_ncp_main_hooks(nullptr, nullptr);
        ASSERT_EQ(af_main_host_init(&io, &hooks), 0);
        // Drops what the set-up logged, so that log_count() in a test sees only lines from the
        // calls the test makes.
        log_clear();
    }
    void TearDown() override
    {
        // The host is shut down before its serial line is closed, because it does its input and
        // output through io, which is bound to that line. The clock and the operations go back to
        // their defaults only after that.
        af_main_host_deinit();
        ash_serial_fd_close(&line);
        af_ncp_set_ops(nullptr);
        ash_set_clock(nullptr);
        PAL_ZG_HOST_OPERATE_CBS_S none;
        // An all-zero table is registered in place of the counting one, so later tests do not feed
        // these counters.
        memset(&none, 0, sizeof(none));
        pal_zigbee_host_host_operate_cbs_reg(0, &none);
    }
    // The simulator's log lines of what the host set, in order.
    std::vector<std::string> settings() const
    {
        // Keeps a log line only if it starts with one of the prefixes: rfind(p, 0) can match at
        // position 0 alone. No two prefixes can start the same line, so a line is added once at
        // most, and the order of the log is kept. "config 0x01 = 250 refused" is kept, "rx RST" is
        // not.
        std::vector<std::string> out;
        for (const std::string &l : sim.log())
            for (const char *p : {"config 0x", "policy 0x", "value 0x", "manufacturer code", "endpoint ",
                                  "network init", "many-to-one"})
                if (l.rfind(p, 0) == 0)
                    out.push_back(l);
        return out;
    }
    // A failed ASSERT here returns from put() only. The calling test is marked as failed but
    // carries on.
    void put(const std::string &path, const std::string &text) { ASSERT_TRUE(fx::write_file(path, text)); }

    Dirs dirs;
    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops io{};
};

} // namespace

TEST_F(NcpStart, ConfigurationHooksEndpointsAndNetworkInOrder)
{
    ASSERT_TRUE(sim.command("packet_buffers 35")); // refuses 250; accepts its current count (32) + 3
    ASSERT_TRUE(sim.command("aps_limit 7"));
    // The limit starts at its maximum, so the 7 read after start-up has to come from the count the
    // simulator was told to report.
    af_send_set_unicast_limit(AF_APS_IN_FLIGHT_MAX);
    ASSERT_EQ(kora_ncp_init(), 0);
    EXPECT_EQ(af_send_unicast_limit(), 7) << "the NCP's APS unicast message count bounds the sends";
    // The comparison covers the complete list, so a setting that is added, dropped or moved fails
    // the test. Order matters for repeated ids: 0x12 is written as 7680 and later as 30000, and
    // the later write is the one that stays. For the packet buffers the host tries 250, is
    // refused, and then climbs by one from 32 through 33, 34 and 35 until 36 is refused.
    const std::vector<std::string> expected = {
        // configuration table
        "config 0x22 = 5", "config 0x2a = 3", "config 0x2e = 1", "config 0x0d = 5", "config 0x05 = 2",
        "config 0x19 = 2", "config 0x0c = 2", "config 0x12 = 7680", "config 0x10 = 30", "config 0x17 = 32768",
        "config 0x2d = 1", "policy 0x01 = 0x12", "policy 0x04 = 0x41", "config 0x12 = 30000", "value 0x05 = 5200",
        "value 0x06 = 5200", "manufacturer code 0x1002",
        // NCP-init hooks, memory-allocation mode (the APS count read is not 100: 32 packet buffers)
        "config 0x2c = 12", "config 0x01 = 32", "config 0x04 = 16", "config 0x1e = 10", "config 0x11 = 32",
        "config 0x07 = 120",
        // packet buffers
        "config 0x01 = 250 refused", "config 0x01 = 33", "config 0x01 = 34", "config 0x01 = 35",
        "config 0x01 = 36 refused",
        // NCP-init hooks, normal mode
        "value 0x09 = 0000", "config 0x13 = 8", "config 0x2f = 0", "config 0x30 = 65408", "config 0x36 = 180",
        // endpoints, network, concentrator
        "endpoint 1 profile 0x0104 device 0x0007 in 9 out 22", "endpoint 242 profile 0xa1e0 device 0x0066 in 1 out 1",
        "network init 0x0003", "many-to-one 0xfff9 radius 30"};
    EXPECT_EQ(settings(), expected);
    // The last accepted step is what the host remembers, not the refused 36 and not the 250 it
    // first asked for.
    EXPECT_EQ(af_ncp_packet_buffers_set(), 35);
    EXPECT_EQ(af_ncp_xncp_version(), 0x1008);
    const uint8_t eui[8] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x4B, 0x12, 0x00};
    EXPECT_EQ(memcmp(af_ncp_local_eui64(), eui, 8), 0);
    // The version 0x1008 is split into 1, 0 and 8 for the file name. The marker appears only when
    // start-up gets through.
    EXPECT_EQ(slurp(dirs.tmp("ncp_ver65_1_0_8_flag")), "1\n");
    EXPECT_EQ(g_calls.init_flag, 1);
    // The counters never go below zero, so a sum of 0 shows that none of the three was called.
    EXPECT_EQ(g_calls.reboot + g_calls.hard_reset + g_calls.bootload, 0);
    EXPECT_EQ(sim.count("rx RST"), 1);
    struct stat st;
    ASSERT_EQ(lstat(dirs.tmp("ota-files").c_str(), &st), 0);
    // The mask removes the file-type bits and leaves the permissions: the host creates this
    // directory for its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The getters read through the cache once it is on: a second read asks the NCP nothing.
    uint16_t v = 0;
    // The simulator's log keeps growing during the test, so the number of reads is noted first and
    // compared afterwards. An equal count shows that the value 120, written during start-up, was
    // answered without a new request to the NCP.
    int before = sim.count("getConfigurationValue");
    ASSERT_EQ(af_ncp_config_get(0x07, &v), 0);
    EXPECT_EQ(v, 120);
    EXPECT_EQ(sim.count("getConfigurationValue"), before);
    EXPECT_EQ(af_ncp_packet_buffer_count(), 35);
    EXPECT_EQ(af_ncp_free_packet_buffers(), 60);
}

TEST_F(NcpStart, ForcedUpdatePairs)
{
    // One run of start-up with a given set of backup files and NCP version. An attempted update
    // ends the start with -1 and a reboot request, and leaves no marker. A start without an update
    // returns 0 and writes one. Since the bootload counter reports failure, an attempted pair is
    // still there afterwards. Only the pair that the running version 0x1008 already satisfies is
    // removed.
    struct Case {
        const char *name;
        std::vector<const char *> files; // in the backup folder
        uint16_t xncp;
        int rc, bootloads, reboots;
        const char *image;               // copied over NcpUpgrade.ota, or null
        std::vector<const char *> left;  // files of the backup folder afterwards
        bool marker;
    } cases[] = {
        {"no pair", {}, 0x1008, 0, 0, 0, nullptr, {}, true},
        {"backup image alone", {"NcpUpgrade_backup.ota"}, 0x1008, 0, 0, 0, nullptr, {"NcpUpgrade_backup.ota"}, true},
        {"mandated marker alone", {"coo_upgdate65"}, 0x1007, 0, 0, 0, nullptr, {"coo_upgdate65"}, true},
        {"interrupted pair", {"NcpUpgrade_backup.ota", "coo_upgrating"}, 0x1008, -1, 1, 1, "NcpUpgrade_backup.ota",
         {"NcpUpgrade_backup.ota", "coo_upgrating"}, false},
        {"both pairs: the interrupted one first",
         {"NcpUpgrade_backup.ota", "coo_upgrating", "NcpUpgrade_backup65.ota", "coo_upgdate65"}, 0x1007, -1, 1, 1,
         "NcpUpgrade_backup.ota", {"NcpUpgrade_backup.ota", "coo_upgrating", "NcpUpgrade_backup65.ota", "coo_upgdate65"},
         false},
        {"mandated pair, old NCP", {"NcpUpgrade_backup65.ota", "coo_upgdate65"}, 0x1007, -1, 1, 1,
         "NcpUpgrade_backup65.ota", {"NcpUpgrade_backup65.ota", "coo_upgdate65"}, false},
        {"mandated pair, NCP up to date", {"NcpUpgrade_backup65.ota", "coo_upgdate65"}, 0x1008, 0, 0, 0, nullptr, {},
         true},
    };
    // The attempts file is cleared along with the pairs. The count of failed updates would
    // otherwise carry over from case to case, and after three failures the host stops forcing.
    const char *all[] = {"NcpUpgrade_backup.ota", "coo_upgrating", "NcpUpgrade_backup65.ota", "coo_upgdate65",
                         AF_NCP_FORCED_ATTEMPTS_FILE};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *f : all)
            unlink(dirs.bak(f).c_str());
        // An image copied by an earlier case would break the check that no image was written, so
        // it goes too, as do the markers of both versions the cases use.
        unlink(dirs.tmp("ota-files/NcpUpgrade.ota").c_str());
        unlink(dirs.tmp("ncp_ver65_1_0_7_flag").c_str());
        unlink(dirs.tmp("ncp_ver65_1_0_8_flag").c_str());
        // Each file contains its own name, so the copied NcpUpgrade.ota shows which of the two
        // backup images it came from. That is how the case with both pairs proves which one was
        // taken first.
        for (const char *f : c.files)
            put(dirs.bak(f), std::string("image of ") + f);
        // to_string() writes the version in decimal, so 0x1008 reaches the simulator as "xncp
        // 4104".
        ASSERT_TRUE(sim.command("xncp " + std::to_string(c.xncp)));
        g_calls = Calls();
        EXPECT_EQ(kora_ncp_init(), c.rc);
        EXPECT_EQ(g_calls.bootload, c.bootloads);
        EXPECT_EQ(g_calls.reboot, c.reboots);
        if (c.image) {
            EXPECT_EQ(slurp(dirs.tmp("ota-files/NcpUpgrade.ota")), std::string("image of ") + c.image);
        } else {
            EXPECT_FALSE(exists(dirs.tmp("ota-files/NcpUpgrade.ota")));
        }
        // Each name is checked both ways: a file listed in left must still exist, and one that is
        // not listed must be gone.
        for (const char *f : {"NcpUpgrade_backup.ota", "coo_upgrating", "NcpUpgrade_backup65.ota", "coo_upgdate65"}) {
            bool want = false;
            for (const char *l : c.left)
                want = want || !strcmp(l, f);
            EXPECT_EQ(exists(dirs.bak(f)), want) << f;
        }
        EXPECT_FALSE(exists(dirs.tmp("ugcoo")));
        char marker[40];
        // Builds the name from the version's top four bits, the next four and the low byte. 0x1007
        // gives 1, 0 and 7, so "ncp_ver65_1_0_7_flag". The longest possible name, with 15, 15 and
        // 255, still fits in 40 characters.
        snprintf(marker, sizeof(marker), "ncp_ver65_%d_%d_%d_flag", c.xncp >> 12, (c.xncp >> 8) & 0xF, c.xncp & 0xFF);
        EXPECT_EQ(exists(dirs.tmp(marker)), c.marker);
        // The init flag and the marker go together: both come with a completed start and neither
        // with one that ended in an update.
        EXPECT_EQ(g_calls.init_flag, c.marker ? 1 : 0);
    }
    // Nothing was recorded by the command runner, so the copying and deleting above did not go
    // through external commands.
    EXPECT_TRUE(dirs.top.recorded_commands().empty());
}

TEST_F(NcpStart, ThreeFailedForcedUpdatesStopForcing)
{
    put(dirs.bak("NcpUpgrade_backup.ota"), "image");
    put(dirs.bak("coo_upgrating"), "1");
    // g_calls is not reset inside the loop, so the totals equal the number of the round. The
    // attempts file has to follow the same count, "1", "2", "3", because it is what carries the
    // number from one start to the next.
    for (int i = 1; i <= 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kora_ncp_init(), -1);
        EXPECT_EQ(g_calls.bootload, i);
        EXPECT_EQ(g_calls.reboot, i);
        EXPECT_EQ(slurp(dirs.bak(AF_NCP_FORCED_ATTEMPTS_FILE)), std::to_string(i) + "\n");
    }
    // Clears the log so that the one "not forced again" line expected below belongs to the fourth
    // start.
    log_clear();
    EXPECT_EQ(kora_ncp_init(), 0) << "the NCP starts with the firmware it runs";
    EXPECT_EQ(g_calls.bootload, 3);
    EXPECT_EQ(g_calls.reboot, 3);
    EXPECT_EQ(log_count("not forced again"), 1);
    EXPECT_TRUE(exists(dirs.bak("NcpUpgrade_backup.ota")) && exists(dirs.bak("coo_upgrating"))) << "pair kept";

    // A successful update clears the count.
    unlink(dirs.bak(AF_NCP_FORCED_ATTEMPTS_FILE).c_str());
    g_calls.bootload_result = true;
    // With the count file gone an update is forced again. The start returns -1 after a successful
    // update just as after a failed one, so the return value does not tell them apart. The missing
    // attempts file does.
    EXPECT_EQ(kora_ncp_init(), -1);
    EXPECT_FALSE(exists(dirs.bak(AF_NCP_FORCED_ATTEMPTS_FILE)));
}

TEST_F(NcpStart, OtaDirectoryThatIsALinkIsRefused)
{
    std::string elsewhere = dirs.root + "/elsewhere";
    mkdir(elsewhere.c_str(), 0700);
    // The link points to a real, writable directory and the backup pair is complete, so the link
    // itself is the only reason left for refusing. The last check makes sure no image was written
    // through it.
    ASSERT_EQ(symlink(elsewhere.c_str(), dirs.tmp("ota-files").c_str()), 0);
    put(dirs.bak("NcpUpgrade_backup.ota"), "image");
    put(dirs.bak("coo_upgrating"), "1");
    EXPECT_FALSE(kora_ncp_forced_update_check());
    EXPECT_EQ(g_calls.bootload, 0);
    EXPECT_FALSE(exists(elsewhere + "/NcpUpgrade.ota"));
}

TEST(NcpBootload, TheUpdateFailsUntilABootloaderClientExists) { EXPECT_FALSE(kora_ncp_bootload(0x0000)); }

namespace {

// The host as it runs: the host-operate table of the host, the gateway peer on UDP.
class LostNcp : public HostTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the rest builds on what it sets up. TearDown mirrors
        // this and calls the base last, after the host and its line are gone.
        HostTest::SetUp();
        ASSERT_TRUE(dirs.ok);
        std::string bak = dirs.logical + "/bak";
        ZG_HOST_PATH_S p = {dirs.logical.c_str(), dirs.logical.c_str(), dirs.logical.c_str(), bak.c_str(), nullptr, nullptr,
                            nullptr,           nullptr,           nullptr,           nullptr,     nullptr};
        ASSERT_EQ(kora_gw_host_operate_init(&p), 0);
        g_speed = 1;
        ash_set_clock(fast_clock);
        af_ncp_ops ops = {nullptr, no_sleep, nullptr};
        af_ncp_set_ops(&ops);
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &io), 0);
        af_main_host_hooks hooks = af_ncp_main_hooks(nullptr, nullptr);
        ASSERT_EQ(af_main_host_init(&io, &hooks), 0);
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ash_serial_fd_close(&line);
        af_ncp_set_ops(nullptr);
        ash_set_clock(nullptr);
        HostTest::TearDown();
    }
    int echo(int i)
    {
        std::string p = "command " + std::to_string(i);
        uint8_t params[64], rsp[64];
        // Each caller sends a different text, so a reply handed to the wrong thread would be
        // noticed. For i = 10 the text is "command 10", which encodes to 11 bytes: one for the
        // length and ten for the characters.
        int n = ezsp_encode_command(EZSP_ECHO, params, sizeof(params), (int)p.size(), p.data());
        size_t rn = 0;
        int st = ezsp_command(af_ezsp(), EZSP_ECHO, params, (size_t)n, rsp, sizeof(rsp), &rn);
        // The reply to an echo has the same layout as the command, so it can be compared with the
        // encoded parameters byte by byte. A success with the wrong content becomes -1, to keep it
        // apart from the plain success status.
        if (st == EZSP_SUCCESS && (rn != (size_t)n || memcmp(rsp, params, rn) != 0))
            return -1;
        return st;
    }
    Dirs dirs;
    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops io{};
};

} // namespace

TEST_F(LostNcp, OneHardResetRequestOneRstAndTheFilesUnchanged)
{
    ASSERT_EQ(kora_ncp_init(), 0);
    PAL_ZG_NWK_DATA_S rec;
    // A non-zero pattern gives the saved files recognisable content, so a file that was rewritten
    // with an empty record would show up as changed.
    memset(&rec, 0x5A, sizeof(rec));
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&rec), 0);
    const std::vector<std::string> files = {"zigbeeNetInfo.txt", "zigbee_net_valid_flag", Z3_NWK_INFO_KEY_FILE};
    std::vector<std::string> before;
    for (const std::string &f : files)
        before.push_back(slurp(dirs.bak(f.c_str())));
    // Messages from the start-up are thrown away, so the next one received must come from the
    // outage.
    gw->drain();
    const int rst = sim.count("rx RST");

    g_speed = 20; // the four ACK time-outs pass in well under a second
    ASSERT_TRUE(sim.command("silent"));
    std::atomic<int> a{-2}, b{-2};
    // Two commands are outstanding when the NCP goes quiet. One may run into the ACK time-outs
    // while the other is turned away because the link is already marked as down, so either status
    // is accepted for both. The initial -2 stands for a thread that has not stored a result.
    std::thread ta([&] { a = echo(10); });
    std::thread tb([&] { b = echo(11); });
    ta.join();
    tb.join();
    for (int st : {a.load(), b.load()})
        EXPECT_TRUE(st == EZSP_ASH_ERROR_TIMEOUTS || st == EZSP_NOT_CONNECTED) << st;
    EXPECT_TRUE(af_main_host_state_get()->ncp_reset);

    host_msg m;
    ASSERT_TRUE(gw->recv(&m, 1000));
    EXPECT_EQ(m.id, (uint32_t)HOST_MSG_SYSTEM_OPERATE);
    EXPECT_EQ(m.payload[0], 2);
    // Two commands failed, yet no second request follows within 50 ms: the request belongs to the
    // outage and not to the command.
    EXPECT_FALSE(gw->recv(&m, 50)) << "one request per outage";

    // The clock goes back to real time before the link is brought up again, so the simulator gets
    // the full reply time instead of a twentieth of it.
    g_speed = 1;
    kora_af_main_loop_pass(); // the re-initialisation
    EXPECT_EQ(sim.count("rx RST"), rst + 1);
    EXPECT_EQ(af_main_host_state_get()->reinit_count, 1u);
    std::atomic<int> ok{0};
    // The comparison yields 0 or 1, so ok ends at 2 only if both echoes came back intact.
    std::thread t1([&] { ok += echo(12) == EZSP_SUCCESS; });
    std::thread t2([&] { ok += echo(13) == EZSP_SUCCESS; });
    t1.join();
    t2.join();
    EXPECT_EQ(ok, 2);
    for (size_t i = 0; i < files.size(); i++)
        EXPECT_EQ(slurp(dirs.bak(files[i].c_str())), before[i]) << files[i];
}

TEST(NcpMainInit, OpensTheConfiguredLineAndStartsTheNcp)
{
    Dirs dirs;
    ASSERT_TRUE(dirs.ok);
    NcpSimProcess sim;
    ASSERT_TRUE(sim.start(57600));
    mkdir(dirs.top.at("/dev").c_str(), 0755);
    // The test's own root contains /dev/ttyS1 as a link to the simulator's terminal, so the host
    // can open the path from its command line unchanged.
    ASSERT_EQ(symlink(sim.pty().c_str(), dirs.top.at("/dev/ttyS1").c_str()), 0);
    af_ncp_ops ops = {nullptr, no_sleep, nullptr};
    af_ncp_set_ops(&ops);
    char a0[] = "Silicon_host", a1[] = "-n", a2[] = "1", a3[] = "-p", a4[] = "/dev/ttyS1", bad[] = "-q";
    char *refused[] = {a0, bad};
    // An unknown option is refused with 1. The refusal comes before the good call, which shows
    // that it leaves nothing behind that stops a later start.
    EXPECT_EQ(kora_af_main_init(2, refused), 1);
    char *argv[] = {a0, a1, a2, a3, a4};
    ASSERT_EQ(kora_af_main_init(5, argv), 0);
    EXPECT_EQ(sim.count("network init 0x0003"), 1) << "57600 without RTS/CTS, as the NCP speaks";
    EXPECT_EQ(sim.count("many-to-one 0xfff9 radius 30"), 1);
    EXPECT_EQ(slurp(dirs.tmp("ncp_ver65_1_0_8_flag")), "1\n");
    af_main_host_deinit();
    ezspSerialClose();
    af_ncp_set_ops(nullptr);
}

TEST(NcpStartFailure, SilentLineWithABackupPairStopsRetryingAndForcesTheUpdate)
{
    Dirs dirs;
    ASSERT_TRUE(dirs.ok);
    // Both ends of the terminal stay open, but nothing reads or answers on the master side, so the
    // line opens normally and then remains silent.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ash_serial_fd line{-1};
    ash_serial_ops io{};
    ASSERT_EQ(ash_serial_fd_open(&line, ttyname(slave), 115200, false, &io), 0);
    g_speed = 100; // the RSTACK waits pass quickly
    ash_set_clock(fast_clock);
    // The lambdas below are converted to plain function pointers and so cannot capture anything.
    // Static variables are reachable without a capture.
    static int errnos = 0, errno_value = 0, reboots = 0;
    PAL_ZG_HOST_OPERATE_CBS_S cbs;
    memset(&cbs, 0, sizeof(cbs));
    cbs.host_reboot_req = [](int) { return ++reboots, 0; };
    // The comma operators count the call, keep the error number and then return 1, which is the
    // non-zero answer that makes the host ask for a reboot.
    cbs.send_zg_errno = [](int e) { return ++errnos, errno_value = e, 1; }; // the gateway answers non-zero
    ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &cbs), 0);
    g_calls = Calls();
    af_ncp_ops ops = {nullptr, no_sleep, count_bootload};
    af_ncp_set_ops(&ops);
    af_main_host_hooks hooks = af_ncp_main_hooks(nullptr, nullptr);
    ASSERT_EQ(af_main_host_init(&io, &hooks), 0);
    ASSERT_TRUE(fx::write_file(dirs.bak("NcpUpgrade_backup.ota"), "image"));
    ASSERT_TRUE(fx::write_file(dirs.bak("coo_upgrating"), "1"));
    log_clear();

    EXPECT_NE(kora_ncp_init(), 0);
    // The text must match the host's log message letter for letter, spelling included.
    EXPECT_EQ(log_count("Bacukp update, do not wating."), 1) << "one ASH start, not ten";
    EXPECT_EQ(g_calls.bootload, 1);
    EXPECT_EQ(errnos, 1);
    EXPECT_EQ(errno_value, 1);
    EXPECT_EQ(reboots, 2) << "after the forced update, and for the gateway's non-zero answer";
    EXPECT_EQ(g_calls.init_flag, 0);

    af_main_host_deinit();
    ash_serial_fd_close(&line);
    af_ncp_set_ops(nullptr);
    ash_set_clock(nullptr);
    // The speed is global, so it is set back here for the tests that follow.
    g_speed = 1;
    memset(&cbs, 0, sizeof(cbs));
    pal_zigbee_host_host_operate_cbs_reg(0, &cbs);
    close(master);
    close(slave);
}
