// Host start: argument vector, path tables, helpers, and the whole host run as a thread and as a
// forked child against the test's UDP peer.
#include "kora_gw_host_priv.h"
#include "uni_time.h"
#include "zb_host_fixture.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace zbh;

// Checks the host's start in two stages. The first tests call the building blocks directly: the
// argument vector, the two path tables and the small helpers. The HostRun tests then run
// kora_gw_host_main itself, on a thread or in a forked child, with the stack calls replaced by the
// fake and a Peer playing the gateway side. Both runs go through converse(), whose steps build on
// each other: comm check, formation, information request. Ports, fake state and configuration must
// be in place before the host starts.
TEST(HostStart, ArgumentVector)
{
    // Six places are the least that fit: the longer form has five arguments and a null pointer
    // behind them. A second parameter of 0 puts "-n", "1" in front of "-p", which moves the device
    // name from argv[2] to argv[4].
    char *argv[6];
    ASSERT_EQ(kora_gw_host_build_argv("/dev/ttyS1", 1, argv), 3);
    EXPECT_STREQ(argv[0], "Silicon_host");
    EXPECT_STREQ(argv[1], "-p");
    EXPECT_STREQ(argv[2], "/dev/ttyS1");
    ASSERT_EQ(kora_gw_host_build_argv("", 0, argv), 5);
    EXPECT_STREQ(argv[1], "-n");
    EXPECT_STREQ(argv[2], "1");
    EXPECT_STREQ(argv[3], "-p");
    EXPECT_STREQ(argv[4], "") << "an empty device name stays empty";
    EXPECT_EQ(argv[5], nullptr);
}

// Covers how directories are normalised: a missing "/" is added, an existing one is not doubled,
// and an empty name becomes "./". The file paths are built from the result, so an empty
// storage_dir gives "./devices.txt".
TEST(HostStart, PathTable)
{
    ZG_HOST_PATH_S p{};
    p.bin_dir = "/opt/bin";
    p.storage_dir = "";
    p.tmp_dir = "/run/";
    p.backup_dir = "/data/zb";
    ASSERT_EQ(kora_gw_host_set_path(&p), 0);
    // The same pointer is read again after the later calls, so this also checks that
    // kora_gw_host_set_path changes the table in place.
    const ZG_HOST_PATH_TBL_S *t = kora_gw_host_get_path();
    EXPECT_STREQ(t->bin_dir, "/opt/bin/");
    EXPECT_STREQ(t->storage_dir, "./");
    EXPECT_STREQ(t->tmp_dir, "/run/");
    EXPECT_STREQ(t->devices_path, "./devices.txt");
    EXPECT_STREQ(t->nwk_valid_flag_path, "/data/zb/zigbee_net_valid_flag");
    EXPECT_STREQ(t->iaszone_path, "./iaszone.txt");
    // 33 characters do not fit: -2, the entries before stay set.
    std::string long_dir(33, 'd');
    p.bin_dir = "/new";
    p.storage_dir = long_dir.c_str();
    EXPECT_EQ(kora_gw_host_set_path(&p), -2);
    EXPECT_STREQ(t->bin_dir, "/new/");
    // The limit counts the added slash: 31 characters and "/" make 32, which is still accepted.
    std::string fits = "/" + std::string(30, 'd'); // 31 characters and the "/"
    p.storage_dir = fits.c_str();
    EXPECT_EQ(kora_gw_host_set_path(&p), 0);
    EXPECT_EQ(kora_gw_host_set_path(nullptr), -2);
}

// File names here are joined in steps: "/tmp" and "ota-files" give "/tmp/ota-files/", and the
// upgrade file names are appended to that.
TEST(HostStart, StorageTable)
{
    ZG_HOST_STORAGE_S s = {"/kora", "./", "/tmp", "/kora/", "ota-files", "NcpUpgrade.ota", "ZigbeeDevUpgrade.ota",
                           "a", "b", "c"};
    ASSERT_EQ(kora_z3_host_storage_set(&s), 0);
    const ZG_HOST_STORAGE_TBL_S *t = kora_z3_host_get_storage();
    EXPECT_STREQ(t->zigbee_ota_dir, "/tmp/ota-files/");
    EXPECT_STREQ(t->zigbee_ncp_ug_file, "/tmp/ota-files/NcpUpgrade.ota");
    EXPECT_STREQ(t->zigbee_dev_ug_file, "/tmp/ota-files/ZigbeeDevUpgrade.ota");
    EXPECT_STREQ(t->ncp_ver_flag_file, "/tmp/ncp_ver65_1_0_10_flag");
    EXPECT_STREQ(t->coo_upgdate65_file, "/kora/coo_upgdate65");
    EXPECT_STREQ(t->ota_file_name_part1, "zb_ncp_ota1") << "the caller's part names are not used";
    EXPECT_STREQ(kora_z3_host_get_bin_dir(), "/kora/");
    // Only tmp_dir changes, so the -1 comes from the empty directory; unlike in the path table, it
    // is not accepted as "./" here. A null record gives the different code -2.
    s.tmp_dir = "";
    EXPECT_EQ(kora_z3_host_storage_set(&s), -1) << "the flag file needs the caller's tmp directory";
    EXPECT_EQ(kora_z3_host_storage_set(nullptr), -2);
}

TEST(HostStart, Helpers)
{
    char v[16];
    // With the same second argument, the first one decides the text: 0 gives "1.0.0", and bit 25
    // set gives "1.2.3".
    kora_gw_host_ver_text(0, 0x63, v);
    EXPECT_STREQ(v, "1.0.0");
    kora_gw_host_ver_text(1u << 25, 0x63, v);
    EXPECT_STREQ(v, "1.2.3");
    uint8_t zero[8] = {0}, one[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(kora_gw_host_eui64_is_zero(zero), 1);
    EXPECT_EQ(kora_gw_host_eui64_is_zero(one), 0);
    // A null pointer counts as "not zero", the same answer as for a real address, so a result of 0
    // does not prove that there is an address.
    EXPECT_EQ(kora_gw_host_eui64_is_zero(nullptr), 0);
    EXPECT_EQ(kora_gw_host_uddd_bit5(1u << 5), 1);
    EXPECT_EQ(kora_gw_host_uddd_bit25(1u << 5), 0);
}

namespace {

// Waits for a message of id at the peer, skipping the coordinator version report and the answers
// to repeated comm checks.
bool wait_id(Peer &p, uint32_t id, host_msg *m, int ms = 5000)
{
    // The deadline covers the whole wait, not one message, so a run of skipped messages cannot
    // extend it. Each receive waits at most 100 ms, so the end can be overshot by about that much.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (p.recv(m, 100)) {
            if (m->id == id)
                return true;
            // An unexpected id fails the test but does not end the wait, so the message asked for
            // can still be found and the conversation goes on.
            EXPECT_TRUE(m->id == HOST_MSG_COO_VER || m->id == HOST_MSG_NCP_VER) << "unexpected message 0x"
                                                                                  << std::hex << m->id;
        }
    }
    return false;
}

// Prepares everything the host needs but does not start it: each test calls kora_gw_host_main in
// its own mode.
class HostRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directories are created below the temporary root, while cfg_ and the expected paths
        // name them without that prefix.
        root_.reset(new fx::TempRoot(true));
        for (const char *d : {"/zbh", "/zbh/storage", "/zbh/backup", "/zbh/bin", "/zbh/tmp"})
            mkdir(root_->at(d).c_str(), 0755);
        fake_reset();
        FakeState &f = fake();
        f.up_after_create = true;
        memcpy(f.ncp_ver, "6.10.3.0b123", 13);
        memcpy(f.info.node_eui_str, "00124b0001020304", 17);
        f.info.node_id = 0;
        f.info.pan_id = 0x2345;
        f.info.channel = 15;
        f.info.manufacturer_id = 0x1002;
        f.info.radio_tx_power = 6;
        KORA_HOST_API_OPS_S o = fake_ops();
        kora_host_api_set_ops_for_test(&o);
        // The peers come first because their port numbers are handed to the host below.
        gw_.reset(new Peer());
        aux_.reset(new Peer());
        g_host_port = (uint16_t)fx::free_udp_port();
        kora_gw_host_set_ports_for_test(g_host_port, gw_->port(), aux_->port());
        memset(&cfg_, 0, sizeof(cfg_));
        snprintf(cfg_.dev_name, sizeof(cfg_.dev_name), "%s", "/dev/ttyS1");
        snprintf(cfg_.storage_dir, sizeof(cfg_.storage_dir), "%s", "/zbh/storage");
        // The only directory given with a trailing slash; ThreadMode expects
        // "/zbh/backup/zigbeeNetInfo.txt" with a single slash from it.
        snprintf(cfg_.backup_dir, sizeof(cfg_.backup_dir), "%s", "/zbh/backup/");
        snprintf(cfg_.bin_dir, sizeof(cfg_.bin_dir), "%s", "/zbh/bin");
        snprintf(cfg_.tmp_dir, sizeof(cfg_.tmp_dir), "%s", "/zbh/tmp");
        cfg_.log_level = 4;
        cfg_.cts = 1;
        cfg_.dev_txt_sta = 1;
        // The loop paces its commands on the driven clock: here it runs as in the product.
        clock_follow_real(true);
    }
    // The clock mode and the stack calls are shared by the whole process, so they are put back for
    // the tests that follow.
    void TearDown() override
    {
        clock_follow_real(false);
        kora_host_api_set_ops_for_test(nullptr);
    }

    // The gateway side's first exchanges: comm check, formation, network information.
    void converse()
    {
        FakeState &f = fake();
        host_msg m;
        // As the gateway side does: a comm check a second until the host is heard. The host holds
        // what it sends until then, so its coordinator version comes first, then the answer.
        bool heard = false;
        for (int i = 0; i < 10 && !heard; i++) {
            gw_->send(HOST_MSG_COMM_CHECK);
            heard = gw_->recv(&m, 1000);
        }
        ASSERT_TRUE(heard) << "the host runs";
        EXPECT_EQ(m.id, (uint32_t)HOST_MSG_COO_VER) << "what was held goes first";
        ASSERT_TRUE(wait_id(*gw_, HOST_MSG_NCP_VER, &m));
        // The fake's version has 12 characters, and the answer carries the first 11, without the
        // final "3".
        EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_NCP_VER, "6.10.3.0b12", 11)));

        z3_create_params c{};
        c.isAuto = 0;
        c.centralizedNetwork = 1;
        c.panId = 0x2345;
        c.radioTxPower = 6;
        c.channel = 15;
        c.cca_grade = 2;
        gw_->send(HOST_MSG_CREATE_NETWORK, &c, sizeof(c));
        ASSERT_TRUE(wait_id(*gw_, HOST_MSG_NETWORK_INFO, &m));
        // The expected record is the fake's information with net_status set to 3; the comparison
        // covers the whole message.
        z3_net_info want = f.info;
        want.net_status = 3;
        EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_NETWORK_INFO, &want, sizeof(want))));
        EXPECT_EQ(f.calls[ZBH_SLOT(create_network)], 1);
        EXPECT_EQ(f.cn_centralized, 1);
        EXPECT_EQ(f.cn_pan, 0x2345);
        EXPECT_EQ(f.cn_power, 6);
        EXPECT_EQ(f.cn_channel, 15);
        // The record goes out before the backup is saved.
        for (int i = 0; i < 100 && f.save_n < 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(f.save_n, 1);
        // Kind 0 is the save after formation and on request; the daily save in the link tests is
        // kind 1.
        EXPECT_EQ(f.save_kinds[0], 0);

        // No valid flag in the backup directory: the information request saves.
        gw_->send(HOST_MSG_NETWORK_INFO_REQ);
        ASSERT_TRUE(wait_id(*gw_, HOST_MSG_NETWORK_INFO, &m));
        EXPECT_TRUE(same_bytes(m, make_msg(HOST_MSG_NETWORK_INFO, &want, sizeof(want))));
        for (int i = 0; i < 100 && f.save_n < 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(f.save_n, 2);
        EXPECT_EQ(f.save_kinds[1], 0);
        EXPECT_EQ(f.calls[ZBH_SLOT(main_init)], 1);
        EXPECT_EQ(f.calls[ZBH_SLOT(uart_set)], 1);
        // The number of loop calls depends on timing, so only a lower bound is checked, while the
        // start calls above must have run exactly once.
        EXPECT_GT(f.calls[ZBH_SLOT(main_loop)], 0);
    }

    std::unique_ptr<fx::TempRoot> root_;
    std::unique_ptr<Peer> gw_, aux_;
    zb_host_cfg cfg_;
};

} // namespace

// The mark is set even when the record is refused, so it tells that a start was tried, not that a
// host is running.
TEST(HostStart, NullRecordReturnsMinusOneAndMarksTheStart)
{
    EXPECT_EQ(kora_gw_host_main(nullptr), -1);
    EXPECT_EQ(kora_gw_host_is_started(), 1);
}

TEST_F(HostRun, ThreadMode)
{
    cfg_.thread_mode = 1;
    // A start value other than 0 makes the later check prove that kora_gw_host_main returned. It
    // is read only after join().
    int rc = -100;
    std::thread t([&] { rc = kora_gw_host_main(&cfg_); });
    converse();
    // In thread mode the date and time are kept but the clock is left to the gateway side.
    uint32_t before = uni_time_get_posix();
    uint32_t tm[4] = {1700000000, 1700003600, 1700000000, 3600};
    gw_->send(HOST_MSG_DATE_TIME, tm, sizeof(tm));
    // Waits up to about 1 s for the record to be taken; stopping right after the send could end
    // the loop before it is read.
    for (int i = 0; i < 100 && kora_gw_host_globals()->posix_time == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kora_gw_host_stop_for_test();
    t.join();
    EXPECT_EQ(kora_gw_host_globals()->posix_time, 1700000000u);
    EXPECT_EQ(log_count("runing thread mode, don't to set system time"), 1);
    EXPECT_LT(uni_time_get_posix(), before + 5);
    EXPECT_EQ(rc, 0);
    const ZG_HOST_PATH_TBL_S *p = kora_gw_host_get_path();
    EXPECT_STREQ(p->devices_path, "/zbh/storage/devices.txt");
    EXPECT_STREQ(p->nwk_info_path, "/zbh/backup/zigbeeNetInfo.txt");
    EXPECT_STREQ(kora_z3_host_get_storage()->zigbee_ota_dir, "/zbh/tmp/ota-files/");
    EXPECT_EQ(kora_gw_host_get_dev_txt_sta(), 1);
    EXPECT_EQ(log_count("zigbee host running thread mode."), 1);
    EXPECT_EQ(log_count("argv1[2] = /dev/ttyS1"), 1);
}

// The parent checks counters that the child's host advances, so the fake's state has to be visible
// across fork().
TEST_F(HostRun, ForkedChild)
{
    cfg_.thread_mode = 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kora_gw_host_main(&cfg_);
        printf("Error:child is exit.\n");
        // Leaves the child at once if the host returns; otherwise a second copy of the test runner
        // would carry on with the remaining tests.
        _exit(1);
    }
    converse();
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    // Holds only if the signal ended the child. Had the host returned by itself, the child would
    // have exited with status 1 and this would fail.
    EXPECT_TRUE(WIFSIGNALED(st));
}
