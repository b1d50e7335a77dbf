// NCP firmware update: the OTA file check, the XMODEM-CRC sender against Debian's lrzsz receiver,
// and the whole update against the simulated NCP's bootloader (menu, upload, run), with the
// backup pairs of an interrupted and of a mandated image.
#include "framework/af-main-host-ncp.h"
#include "framework/ezsp-host-io.h"
#include "framework/ota-bootload-ncp.h"
#include "framework/ota-storage.h"
#include "framework/xmodem.h"
#include "kora_gw_host.h"
#include "kora_gw_host_priv.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_radio.h"

#include "ncp_sim_process.h"
#include "zb_host_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>

using namespace zbh;

namespace {

void put16(std::string &s, uint16_t v) { s += (char)(v & 0xFF), s += (char)(v >> 8); }
void put32(std::string &s, uint32_t v) { put16(s, (uint16_t)v), put16(s, (uint16_t)(v >> 16)); }

// A Zigbee OTA upgrade file: the 56-byte header, then one element per (tag, data).
std::string ota_file(const std::vector<std::pair<uint16_t, std::string>> &elements, uint32_t magic = OTA_FILE_MAGIC,
                     int size_delta = 0, uint16_t header_len = OTA_HEADER_MIN)
{
    std::string body;
    for (const auto &e : elements) {
        put16(body, e.first);
        put32(body, (uint32_t)e.second.size());
        body += e.second;
    }
    std::string h;
    put32(h, magic);
    put16(h, 0x0100);
    put16(h, header_len);
    put16(h, 0);      // field control
    put16(h, 0x1002); // manufacturer
    put16(h, 0x5401); // image type
    put32(h, 0x00000108);
    put16(h, 2);
    h += std::string(32, 'n');
    put32(h, (uint32_t)(OTA_HEADER_MIN + body.size() + size_delta));
    return h + body;
}

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)(i * 7 + 3);
    return s;
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::string hex(const std::string &s)
{
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s)
        out += d[c >> 4], out += d[c & 15];
    return out;
}

TEST(Xmodem, CrcOfTheCheckStringStartsFromZero)
{
    EXPECT_EQ(xmodem_crc16((const uint8_t *)"123456789", 9), 0x31C3);
}

TEST(OtaImage, TakenOnlyWhenTheHeaderChecks)
{
    fx::TempDir dir;
    std::string good = ota_file({{0x0000, pattern(300)}, {0x0001, "sig"}});
    std::string trailing = good + "x";
    std::string short_element = good.substr(0, good.size() - 1);
    // The last element claims more than the file holds, with the total size adjusted to the file.
    std::string overrun = ota_file({{0x0000, pattern(10)}});
    overrun[OTA_HEADER_MIN + 2] = 11;
    struct Case {
        const char *what;
        std::string data;
        bool ok;
    } cases[] = {
        {"good", good, true},
        {"bad magic", ota_file({{0, "x"}}, 0x0BEEF11F), false},
        {"header length below the header", ota_file({{0, "x"}}, OTA_FILE_MAGIC, 0, 55), false},
        {"header length past the file", ota_file({{0, "x"}}, OTA_FILE_MAGIC, 0, 4000), false},
        {"total size above the file size", ota_file({{0, "x"}}, OTA_FILE_MAGIC, 1), false},
        {"bytes after the total size", trailing, false},
        {"element cut short", short_element, false},
        {"element running past the end", overrun, false},
        {"shorter than a header", good.substr(0, 40), false},
    };
    for (const Case &c : cases) {
        std::string p = dir / "img.ota";
        ASSERT_TRUE(fx::write_file(p, c.data));
        ota_header h;
        EXPECT_EQ(ota_image_check(p.c_str(), &h) == 0, c.ok) << c.what;
    }
    ASSERT_TRUE(fx::write_file(dir / "b.ota", good));
    ASSERT_EQ(symlink((dir / "b.ota").c_str(), (dir / "a.ota").c_str()), 0);
    ASSERT_TRUE(fx::write_file(dir / "c.ota", "not an image"));
    EXPECT_EQ(ota_storage_rescan(dir.path().c_str()), 1) << "the symbolic link and the bad file are not taken";
    const ota_image *img = ota_storage_get(0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(std::string(img->path), dir / "b.ota");
    EXPECT_EQ(img->header.manufacturer_id, 0x1002);
    uint32_t off = 0, size = 0;
    ASSERT_EQ(ota_image_tag_find(img, 0x0000, &off, &size), 0);
    EXPECT_EQ(off, (uint32_t)OTA_HEADER_MIN + 6);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(ota_image_tag_find(img, 0x0001, &off, &size), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_NE(ota_image_tag_find(img, 0x0002, &off, &size), 0);
    // A folder reached through a symbolic link gives no image.
    std::string link = dir / "via-link";
    ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
    EXPECT_EQ(ota_storage_rescan(link.c_str()), 0);
}

// The sender's I/O on the master side of a pty.
int g_fd = -1;
bool fd_send(const uint8_t *d, uint16_t n) { return write(g_fd, d, n) == n; }
bool fd_wait(uint8_t *b)
{
    struct pollfd p = {g_fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && read(g_fd, b, 1) == 1;
}

TEST(Xmodem, LrzszReceivesTheImageWhole)
{
    if (access("/usr/bin/rx", X_OK) != 0)
        GTEST_SKIP() << "lrzsz is not installed (scripts/install-deps.sh)";
    fx::TempDir dir;
    // rx flushes its terminal's queues right after its last ACK; on a pty that flush also drops
    // the ACK when the sender has not read it yet, which a serial line (whose bytes are on the
    // wire) never does. A socket pair carries the same bytes without that.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int master = sv[0], slave = sv[1];
    std::string out = dir / "received.bin";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 0);
        dup2(slave, 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        // rx writes only below its working folder.
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        execl("/usr/bin/rx", "rx", "-X", "-c", "-q", "received.bin", (char *)nullptr);
        _exit(127);
    }
    close(slave);
    g_fd = master;
    std::string image = pattern(300);
    xmodem_io io = {fd_send, fd_wait};
    emAfInitXmodemState(&io, true);
    EXPECT_TRUE(emAfSendXmodemData((const uint8_t *)image.data(), 128, false));
    EXPECT_TRUE(emAfSendXmodemData((const uint8_t *)image.data() + 128, 172, true));
    EXPECT_EQ(xmodem_blocks_sent(), 3u);
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string got;
    ASSERT_TRUE(fx::read_file(out, &got));
    EXPECT_EQ(got, image + std::string(84, '\x1A')) << "the last block padded with SUB";
}

// A receiver that answers from a script (one byte per wait; a '.' is one wait that times out;
// silence when it runs out) and keeps the frames it was sent.
std::string g_answers;
std::vector<std::string> g_frames;
bool script_send(const uint8_t *d, uint16_t n) { return g_frames.emplace_back((const char *)d, n), true; }
bool script_wait(uint8_t *b)
{
    if (g_answers.empty())
        return false;
    *b = (uint8_t)g_answers[0];
    g_answers.erase(0, 1);
    return *b != '.';
}

TEST(Xmodem, RefusalsCancelAndSilence)
{
    std::string data = pattern(128);
    struct {
        const char *what;
        std::string answers;
        bool ok;
        size_t frames;
    } cases[] = {
        {"NAK: the block again", std::string("\x15\x06\x06", 3), true, 3},
        {"extra C skipped", std::string("CC\x06\x06", 4), true, 2},
        {"cancelled", std::string("\x18", 1), false, 1},
        // A receiver that dropped the frame (lrzsz flushes its input right after its "C" or ACK)
        // asks again only after its own time-out; a repeat it already had it takes as a duplicate.
        {"no answer: the block again", std::string(".\x06\x06", 3), true, 3},
        {"no answer to the EOT: the EOT again", std::string("\x06.\x06", 3), true, 3},
        {"never an answer", std::string(), false, 10},
        {"refused ten times", std::string(10, '\x15'), false, 10},
        {"refused and unanswered ten times", std::string(5, '\x15') + std::string(5, '.'), false, 10},
    };
    for (const auto &c : cases) {
        g_answers = c.answers;
        g_frames.clear();
        xmodem_io io = {script_send, script_wait};
        emAfInitXmodemState(&io, false);
        EXPECT_EQ(emAfSendXmodemData((const uint8_t *)data.data(), 128, true), c.ok) << c.what;
        EXPECT_EQ(g_frames.size(), c.frames) << c.what;
        if (!g_frames.empty()) {
            EXPECT_EQ(g_frames[0].size(), 133u);
        }
    }
    // Block numbers wrap from 0xFF to 0x00.
    g_answers = std::string(258, '\x06');
    g_frames.clear();
    xmodem_io io = {script_send, script_wait};
    emAfInitXmodemState(&io, false);
    std::string big = pattern(257 * 128);
    ASSERT_TRUE(emAfSendXmodemData((const uint8_t *)big.data(), (uint16_t)128, false));
    for (int i = 1; i < 257; i++)
        ASSERT_TRUE(emAfSendXmodemData((const uint8_t *)big.data() + 128 * i, 128, i == 256));
    ASSERT_EQ(g_frames.size(), 258u);
    EXPECT_EQ((uint8_t)g_frames[254][1], 0xFF);
    EXPECT_EQ((uint8_t)g_frames[255][1], 0x00);
    EXPECT_EQ((uint8_t)g_frames[255][2], 0xFF);
    EXPECT_EQ(g_frames[257], std::string(1, '\x04'));
}

// A host on the simulator's line ("-p /dev/ttyS1" under a test root), with its folders.
std::atomic<int> g_speed{1};
uint64_t fast_clock()
{
    using namespace std::chrono;
    static const auto t0 = steady_clock::now();
    return 1000000 + (uint64_t)duration_cast<milliseconds>(steady_clock::now() - t0).count() * g_speed;
}
NcpSimProcess *g_sim = nullptr;
// The host's waits while the NCP switches to its bootloader (4 s on the board): here each lasts
// until the simulator entered the bootloader for every launch it took (at most that long), so the
// host's first bytes to the bootloader are not read by the application it left.
void settle(uint32_t ms)
{
    auto entered = [] {
        int taken = 0, started = 0;
        for (const std::string &l : g_sim->log()) {
            taken += l.find("launch bootloader") != std::string::npos && l.find("status 0x00") != std::string::npos;
            started += l.find("bootloader started") != std::string::npos;
        }
        return started >= taken;
    };
    if (g_sim)
        fx::wait_for(entered, (int)ms);
}
int g_reboots = 0;

class NcpUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The host's folders by their board paths, which lie in the test's root folder.
        const std::string logical = "/zbup", ltmp = logical + "/tmp", lbak = logical + "/bak";
        base = root.at(logical);
        mkdir(base.c_str(), 0700);
        mkdir((base + "/bak").c_str(), 0700);
        mkdir((base + "/tmp").c_str(), 0700);
        ZG_HOST_STORAGE_S st = {logical.c_str(), logical.c_str(),  ltmp.c_str(),   lbak.c_str(),
                                "ota-files",     "NcpUpgrade.ota", "ZigbeeDevUpgrade.ota",
                                "zb_ncp_ota1",   "zb_ncp_ota2",    "zb_ncp_ota3"};
        ASSERT_EQ(kora_z3_host_storage_set(&st), 0);
        mkdir((base + "/tmp/ota-files").c_str(), 0700);
        g_reboots = 0;
        PAL_ZG_HOST_OPERATE_CBS_S cbs;
        memset(&cbs, 0, sizeof(cbs));
        cbs.host_reboot_req = [](int) { return ++g_reboots, 0; };
        ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &cbs), 0);
        ASSERT_TRUE(sim.start());
        mkdir(root.at("/dev").c_str(), 0755);
        ASSERT_EQ(symlink(sim.pty().c_str(), root.at("/dev/ttyS1").c_str()), 0);
        g_speed = 1;
        ash_set_clock(fast_clock);
        g_sim = &sim;
        af_ncp_ops ops = {nullptr, settle, nullptr};
        af_ncp_set_ops(&ops);
        char a0[] = "Silicon_host", a1[] = "-p", a2[] = "/dev/ttyS1";
        char *argv[] = {a0, a1, a2};
        ASSERT_EQ(kora_af_main_init(3, argv), 0);
        ASSERT_EQ(sim.count("ezsp version desired 7"), 1);
        log_clear();
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ezspSerialClose();
        af_ncp_set_ops(nullptr);
        g_sim = nullptr;
        ash_set_clock(nullptr);
        PAL_ZG_HOST_OPERATE_CBS_S none;
        memset(&none, 0, sizeof(none));
        pal_zigbee_host_host_operate_cbs_reg(0, &none);
        std::string cmd = "rm -rf '" + base + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string bak(const char *n) const { return base + "/bak/" + n; }
    std::string image_path() const { return base + "/tmp/ota-files/NcpUpgrade.ota"; }
    // The image's board path, as the host names it.
    const char *image_logical() const { return "/zbup/tmp/ota-files/NcpUpgrade.ota"; }
    // The bytes the bootloader took in its last complete upload.
    std::string uploaded() const
    {
        std::string last;
        for (const std::string &l : sim.log())
            if (l.rfind("bootloader image ", 0) == 0)
                last = l.substr(17);
        return last;
    }
    fx::TempRoot root{false};
    NcpSimProcess sim;
    std::string base;
    std::string element = pattern(300);
};

TEST_F(NcpUpdate, SendsTheUpgradeElementThroughTheMenuAndRunsIt)
{
    ASSERT_TRUE(fx::write_file(image_path(), ota_file({{0x0000, element}, {0x0001, "signature"}})));
    EXPECT_TRUE(kora_ncp_bootload(0x0000));

    EXPECT_EQ(uploaded(), hex(element + std::string(84, '\x1A'))) << "only tag 0's element, padded";
    EXPECT_FALSE(exists(image_path()));
    EXPECT_FALSE(exists(bak("NcpUpgrade_backup.ota")));
    EXPECT_FALSE(exists(bak("coo_upgrating")));
    EXPECT_EQ(log_count("Transfer completed successfully"), 1);
    EXPECT_EQ(kora_ncp_init(), 0) << "the NCP runs its application again";
    for (const char *l : {"launch bootloader mode 1 status 0x00", "bootloader started",
                          "bootloader block 1 ok", "bootloader block 2 ok", "bootloader block 3 ok",
                          "bootloader upload complete 3 blocks 384 bytes", "bootloader run", "application started"})
        EXPECT_EQ(sim.count(l), 1) << l;
}

// The gateway's update command through the host's link and operations: 0x1008 answers 0 while the
// OTA folder holds no image or one without an upgrade-image element, and 1 once the simulator's
// bootloader took the element and ran it.
TEST_F(NcpUpdate, GatewayUpdateCommandAnswersItsResult)
{
    fake_reset();
    KORA_HOST_API_OPS_S o = fake_ops();
    pal_zg_slabs_radio_ops_fill(&o);
    kora_host_api_set_ops_for_test(&o);
    Peer gw, aux;
    ASSERT_TRUE(gw.ok() && aux.ok());
    g_host_port = (uint16_t)fx::free_udp_port();
    kora_gw_host_set_ports_for_test(g_host_port, gw.port(), aux.port());
    kora_gw_host_proc_init();
    // The command's answer, however long the update takes (-1 after a minute without one).
    auto update = [&]() {
        gw.send(HOST_MSG_COO_UPDATE);
        host_msg m;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            kora_gw_host_msg_poll();
            while (gw.recv(&m, 200))
                if (m.id == HOST_MSG_COO_UPDATE_RESULT)
                    return (int)m.payload[0];
        }
        return -1;
    };
    EXPECT_EQ(update(), 0);
    EXPECT_EQ(log_count("Error1: no/invalid image at index 0."), 1);
    ASSERT_TRUE(fx::write_file(image_path(), ota_file({{0x0001, "signature only"}})));
    EXPECT_EQ(update(), 0);
    EXPECT_EQ(log_count("Skipping upgrade."), 1);
    EXPECT_EQ(sim.count("launch bootloader"), 0) << "the NCP untouched";

    ASSERT_TRUE(fx::write_file(image_path(), ota_file({{0x0000, element}, {0x0001, "signature"}})));
    EXPECT_EQ(update(), 1);
    EXPECT_EQ(uploaded(), hex(element + std::string(84, '\x1A')));
    kora_gw_host_link_close();
    kora_host_api_set_ops_for_test(nullptr);
}

TEST_F(NcpUpdate, RefusedLaunchWithoutABackupTouchesNothing)
{
    std::string file = ota_file({{0x0000, element}});
    ASSERT_TRUE(fx::write_file(image_path(), file));
    ASSERT_TRUE(sim.command("bootloader_launch 0x02"));
    EXPECT_FALSE(kora_ncp_bootload(0x0000));
    EXPECT_EQ(log_count("Launch failed: 0x2"), 1);
    EXPECT_EQ(sim.count("bootloader started"), 0);
    EXPECT_EQ(sim.count("ezsp version desired 7"), 1) << "no re-initialisation";
    std::string now;
    EXPECT_TRUE(fx::read_file(image_path(), &now));
    EXPECT_EQ(now, file);
    EXPECT_FALSE(exists(bak("NcpUpgrade_backup.ota")));
    // An image that does not check never reaches the NCP.
    ASSERT_TRUE(fx::write_file(image_path(), ota_file({{0x0000, element}}, OTA_FILE_MAGIC, 1)));
    ASSERT_TRUE(sim.command("bootloader_launch 0"));
    EXPECT_FALSE(kora_ncp_bootload(0x0000));
    EXPECT_EQ(sim.count("launch bootloader"), 1);
}

TEST_F(NcpUpdate, BannerWithoutPromptFailsAndReinitialisesTheNcp)
{
    ASSERT_TRUE(fx::write_file(image_path(), ota_file({{0x0000, element}})));
    ASSERT_TRUE(sim.command("bootloader_banner 200"));
    EXPECT_FALSE(kora_ncp_bootload(0x0000));
    EXPECT_EQ(log_count("Got 200 bytes without seeing the bootloader menu prompt."), 1);
    EXPECT_EQ(sim.count("ezsp version desired 7"), 2) << "re-initialised on the firmware that runs";
    EXPECT_TRUE(exists(bak("NcpUpgrade_backup.ota")) == false) << "no transfer began";
}

TEST_F(NcpUpdate, LineCutKeepsThePairAndTheNextStartFinishes)
{
    ASSERT_TRUE(fx::write_file(image_path(), ota_file({{0x0000, element}})));
    ASSERT_TRUE(sim.command("bootloader_cut 1"));
    // The first half of an update by hand, so that the re-initialisation does not run at once.
    ASSERT_TRUE(sim.command("network 2"));
    ota_image img;
    snprintf(img.path, sizeof(img.path), "%s", image_logical());
    ASSERT_EQ(ota_image_check(img.path, &img.header), 0);
    uint8_t launch[1] = {1}, r[4];
    size_t n = 0;
    ASSERT_EQ(ezsp_command(af_ezsp(), 0x8F, launch, 1, r, sizeof(r), &n), 0);
    ezspSerialClose();
    ASSERT_TRUE(kora_ncp_bootloader_comm_start());
    EXPECT_FALSE(kora_ncp_ebl_transfer(&img, 0x0000));
    EXPECT_EQ(sim.count("bootloader line cut at block 2"), 1);
    EXPECT_TRUE(exists(bak("NcpUpgrade_backup.ota")));
    EXPECT_TRUE(exists(bak("coo_upgrating")));
    EXPECT_TRUE(exists(image_path()));
    kora_ncp_bootloader_comm_end();

    // Next start: the NCP is still in its bootloader; the forced update tolerates the failed launch.
    // Only the failed launch runs on the fast clock: the host's exchanges with the running NCP after
    // the upload run at real speed, since a loaded machine answers slower than a hundredfold clock.
    g_speed = 100;
    log_clear();
    std::atomic<bool> done{false};
    std::thread slow_down([&] {
        while (!done && log_count("Starting bootloader communications.") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_speed = 1;
    });
    EXPECT_TRUE(af_ncp_forced_update_check(true));
    done = true;
    slow_down.join();
    EXPECT_EQ(sim.count("bootloader upload complete 3 blocks 384 bytes"), 1);
    EXPECT_EQ(uploaded(), hex(element + std::string(84, '\x1A')));
    EXPECT_EQ(log_count("cmd_buf:"), 0) << "the pair is not copied again";
    EXPECT_FALSE(exists(bak("NcpUpgrade_backup.ota")));
    EXPECT_FALSE(exists(bak("coo_upgrating")));
    EXPECT_EQ(g_reboots, 1);
}

TEST_F(NcpUpdate, WithBothPairsTheMandatedOneSurvives)
{
    std::string file = ota_file({{0x0000, element}});
    for (const char *f : {"NcpUpgrade_backup.ota", "NcpUpgrade_backup65.ota"})
        ASSERT_TRUE(fx::write_file(bak(f), file));
    ASSERT_TRUE(fx::write_file(bak("coo_upgrating"), "1"));
    ASSERT_TRUE(fx::write_file(bak("coo_upgdate65"), "1"));
    ASSERT_TRUE(fx::write_file(image_path(), file));
    EXPECT_TRUE(kora_ncp_bootload(0x0000));
    EXPECT_FALSE(exists(bak("NcpUpgrade_backup.ota")));
    EXPECT_FALSE(exists(bak("coo_upgrating")));
    EXPECT_TRUE(exists(bak("NcpUpgrade_backup65.ota")));
    EXPECT_TRUE(exists(bak("coo_upgdate65")));
    EXPECT_TRUE(af_ncp_pair_mandated()) << "one more forced update at the next start";
}

} // namespace
