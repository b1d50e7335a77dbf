// Device-table and IAS-zone files on real files: the devices format, the alternating pair and its
// flag word, loads without end marker or of a full table, the 11-to-20 cluster conversion, the IAS
// zone file, and a writer killed part-way through (file-size limit) always leaving a whole table.
#include "zb_host_fixture.h"
#include "pkl_root.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace zbh;

namespace {

PAL_ZG_DEVICE_TABLE_S entry(uint16_t node, uint8_t ep, uint8_t eui_last, int clusters)
{
    PAL_ZG_DEVICE_TABLE_S e;
    memset(&e, 0xFF, sizeof(e));
    e.node_id = node;
    e.endpoint = ep;
    e.device_id = 0x0100;
    const uint8_t eui[8] = {eui_last, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00};
    memcpy(e.eui64, eui, 8);
    for (int c = 0; c < clusters; c++)
        e.cluster_ids[c] = (uint16_t)(c == 0 ? 0x0000 : 0x0006 + c);
    e.cluster_out_start = (uint8_t)(clusters > 1 ? clusters - 1 : 0);
    e.state = 0x10;
    e.join_flag = 0;
    return e;
}

class DevFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        pkl_root_set(""); // the folders below are real ones, as on the board (no root)
        char tmpl[] = "/tmp/zbdt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ZG_HOST_PATH_S p{};
        p.storage_dir = dir.c_str();
        p.backup_dir = dir.c_str();
        ASSERT_EQ(kora_gw_host_set_path(&p), 0);
        kora_gw_host_dev_file_reset();
    }
    void TearDown() override { fx::sh("rm -rf '" + dir + "'"); }
    std::string file(const std::string &name) const
    {
        std::string s;
        fx::read_file(dir + "/" + name, &s);
        return s;
    }
    uint16_t load(std::vector<PAL_ZG_DEVICE_TABLE_S> *out)
    {
        PAL_ZG_DEVICE_TABLE_S *t = nullptr;
        uint16_t n = kora_gw_host_device_table_load_cb(&t);
        out->assign(t, t + n);
        kora_gw_host_device_table_free_cb(t);
        return n;
    }
    std::string dir;
};

TEST_F(DevFile, SavesAlternateAndTheFlagFollows)
{
    std::vector<PAL_ZG_DEVICE_TABLE_S> none;
    EXPECT_EQ(load(&none), 0) << "first start: nothing yet";
    EXPECT_EQ(file("dev_version_flag_file"), "3");
    EXPECT_EQ(kora_gw_host_dev_file_max_clusters(), 20);

    PAL_ZG_DEVICE_TABLE_S t[3] = {entry(0x1A2B, 1, 0x78, 2), entry(0xFFFF, 0, 0, 0), entry(0x1A2B, 2, 0x78, 1)};
    kora_gw_host_device_table_save_cb(t, 3);
    std::string clusters_rest;
    for (int i = 0; i < 18; i++)
        clusters_rest += "ffff ";
    EXPECT_EQ(file("devices1.txt"), "1a2b 1 100 78 56 34 12 0 4b 12 0 0 7 " + clusters_rest + "1 " +
                                        "1a2b 2 100 78 56 34 12 0 4b 12 0 0 ffff " + clusters_rest + "0 " +
                                        "\r\nffffffff\r\n");
    EXPECT_EQ(file("devflag.ini"), "1");
    EXPECT_EQ(kora_gw_host_dev_file_cur_get(), dir + "/devices1.txt");
    std::vector<PAL_ZG_DEVICE_TABLE_S> got;
    ASSERT_EQ(load(&got), 2);
    EXPECT_EQ(got[1].endpoint, 2);
    EXPECT_EQ(got[1].state, 0x10);
    EXPECT_EQ(got[0].cluster_ids[1], 0x0007);
    EXPECT_EQ(got[0].cluster_ids[2], 0xFFFF);
    EXPECT_EQ(got[0].cluster_out_start, 1);

    kora_gw_host_device_table_save_cb(t, 1);
    EXPECT_EQ(file("devflag.ini"), "0") << "two saves leave the flag as it was";
    EXPECT_FALSE(file("devices.txt").empty());
    ASSERT_EQ(load(&got), 1);
    // A restart reads the flag from devflag.ini.
    kora_gw_host_dev_file_reset();
    kora_gw_host_dev_file_flag_load();
    ASSERT_EQ(load(&got), 1);
    EXPECT_EQ(kora_gw_host_device_table_delete_cb(), 0);
    EXPECT_EQ(load(&got), 0);
}

TEST_F(DevFile, LoadKeepsEveryWholeEntry)
{
    std::vector<PAL_ZG_DEVICE_TABLE_S> got;
    load(&got); // version 3 from here on
    const struct {
        const char *what;
        int entries;
        bool cut_marker;
        int expect;
    } cases[] = {
        {"no end marker", 3, true, 3},
        {"full table of 1000", 1000, false, 1000},
        {"full table of 1000, no end marker", 1000, true, 1000},
        {"empty table", 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PAL_ZG_DEVICE_TABLE_S> t;
        for (int i = 0; i < c.entries; i++)
            t.push_back(entry((uint16_t)(0x100 + i), 1, (uint8_t)i, 3));
        kora_gw_host_device_table_save_cb(t.data(), (uint16_t)t.size());
        if (c.cut_marker) {
            std::string f = file((kora_gw_host_dev_file_flag_get() & 1) ? "devices1.txt" : "devices.txt");
            f = f.substr(0, f.find("\r\n"));
            fx::write_file(kora_gw_host_dev_file_cur_get(), f);
        }
        ASSERT_EQ(load(&got), c.expect);
        if (c.expect) {
            EXPECT_EQ(got.back().node_id, 0x100 + c.expect - 1);
        }
    }
    // An entry cut inside its tokens is not kept; the ones before it are.
    fx::write_file(kora_gw_host_dev_file_cur_get(), "1a2b 1 100 78 56 34 12 0 4b 12 0 0 ffff ffff ffff ffff ffff "
                                                     "ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff "
                                                     "ffff ffff 0 1a2c 1 100 78 56");
    EXPECT_EQ(load(&got), 1);
}

TEST_F(DevFile, ElevenClusterFilesAreConvertedOnce)
{
    std::string eleven = "1a2b 1 100 78 56 34 12 0 4b 12 0 0 6 8 ffff ffff ffff ffff ffff ffff ffff ffff 2 "
                         "\r\nffffffff\r\n";
    fx::write_file(dir + "/devices.txt", eleven);
    fx::write_file(dir + "/devices1.txt", "");
    std::vector<PAL_ZG_DEVICE_TABLE_S> got;
    ASSERT_EQ(load(&got), 1);
    EXPECT_EQ(file("dev_version_flag_file"), "3");
    EXPECT_EQ(kora_gw_host_dev_file_max_clusters(), 20);
    EXPECT_FALSE(access((dir + "/dev_bak1.txt").c_str(), F_OK) == 0) << "backups deleted";
    std::string nine;
    for (int i = 0; i < 9; i++)
        nine += "ffff ";
    EXPECT_EQ(file("devices.txt"), "1a2b 1 100 78 56 34 12 0 4b 12 0 0 6 8 ffff ffff ffff ffff ffff ffff ffff ffff " +
                                       nine + "2 \r\nffffffff\r\n");
    EXPECT_EQ(got[0].cluster_ids[2], 0x0008);
    EXPECT_EQ(got[0].cluster_ids[19], 0xFFFF);
    EXPECT_EQ(got[0].cluster_out_start, 2);
    // An interrupted conversion (version 1 kept) restarts from the backups.
    fx::write_file(dir + "/dev_bak1.txt", eleven);
    fx::write_file(dir + "/devices.txt", "garbage");
    fx::write_file(dir + "/dev_version_flag_file", "1");
    kora_gw_host_dev_file_reset();
    ASSERT_EQ(load(&got), 1);
    EXPECT_EQ(got[0].node_id, 0x1A2B);
    EXPECT_EQ(file("dev_version_flag_file"), "3");
}

TEST_F(DevFile, IasZoneFile)
{
    PAL_ZG_IAS_TABLE_S e;
    memset(&e, 0, sizeof(e));
    e.zone_id = 3;
    e.zone_status = 0x21;
    e.zone_state = 1;
    e.endpoint = 1;
    e.zone_type = 0x0015;
    const uint8_t eui[8] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00};
    memcpy(e.eui64, eui, 8);
    ASSERT_EQ(kora_gw_host_iaszone_table_save_cb(&e, 1), 0);
    EXPECT_EQ(file("iaszone.txt"), "3 21 1 1 15 78 56 34 12 0 4b 12 0 ff");
    PAL_ZG_IAS_TABLE_S *t = nullptr;
    ASSERT_EQ(kora_gw_host_iaszone_table_load_cb(&t), 1);
    EXPECT_EQ(t[0].zone_type, 0x0015);
    EXPECT_EQ(0, memcmp(t[0].eui64, eui, 8));
    kora_gw_host_iaszone_table_free_cb(t);
    EXPECT_EQ(kora_gw_host_iaszone_table_delete_cb(), 0);
    EXPECT_EQ(kora_gw_host_iaszone_table_load_cb(&t), 0);
    kora_gw_host_iaszone_table_free_cb(t);
}

TEST_F(DevFile, WriterKilledPartWayLeavesAWholeTable)
{
    std::vector<PAL_ZG_DEVICE_TABLE_S> got;
    load(&got);
    std::vector<PAL_ZG_DEVICE_TABLE_S> old_t = {entry(0x1111, 1, 0x11, 2), entry(0x2222, 1, 0x22, 2)};
    std::vector<PAL_ZG_DEVICE_TABLE_S> new_t = {entry(0x3333, 1, 0x33, 3), entry(0x4444, 1, 0x44, 3),
                                                entry(0x5555, 2, 0x55, 3)};
    kora_gw_host_device_table_save_cb(old_t.data(), 2);
    kora_gw_host_device_table_save_cb(old_t.data(), 2); // both files hold the old table
    int killed = 0, finished = 0;
    for (rlim_t n = 0; n < 400; n += 7) {
        SCOPED_TRACE(n);
        kora_gw_host_device_table_save_cb(old_t.data(), 2);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only the devices files may meet the limit: the log goes to /dev/null.
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            signal(SIGXFSZ, SIG_DFL);
            struct rlimit r = {n, n};
            setrlimit(RLIMIT_FSIZE, &r);
            kora_gw_host_device_table_save_cb(new_t.data(), 3);
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        if (WIFSIGNALED(st))
            killed++;
        else
            finished++;
        kora_gw_host_dev_file_reset();
        kora_gw_host_dev_file_flag_load();
        uint16_t count = load(&got);
        ASSERT_TRUE(count == 2 || count == 3);
        const std::vector<PAL_ZG_DEVICE_TABLE_S> &want = count == 2 ? old_t : new_t;
        for (uint16_t i = 0; i < count; i++) {
            EXPECT_EQ(got[i].node_id, want[i].node_id);
            EXPECT_EQ(0, memcmp(got[i].cluster_ids, want[i].cluster_ids, sizeof(want[i].cluster_ids)));
        }
    }
    EXPECT_GT(killed, 10);
    EXPECT_GT(finished, 0);
}

// On the product the path table holds logical paths: the files live under the root folder, and a
// restart finds its device and IAS zone tables there.
TEST(DevFileUnderRoot, TablesAreWrittenUnderTheRootAndLoadAfterARestart)
{
    fx::TempRoot root(false);
    fx::sh("mkdir -p '" + root.at("/zbdr/kora") + "'");
    ZG_HOST_PATH_S p{};
    p.storage_dir = "/zbdr/kora/";
    p.backup_dir = "/zbdr/kora/";
    ASSERT_EQ(kora_gw_host_set_path(&p), 0);
    kora_gw_host_dev_file_reset();
    PAL_ZG_DEVICE_TABLE_S *t = nullptr;
    EXPECT_EQ(kora_gw_host_device_table_load_cb(&t), 0);
    kora_gw_host_device_table_free_cb(t);
    PAL_ZG_DEVICE_TABLE_S one[1] = {entry(0x1004, 1, 0x04, 2)};
    kora_gw_host_device_table_save_cb(one, 1);
    PAL_ZG_IAS_TABLE_S z;
    memset(&z, 0, sizeof(z));
    z.zone_id = 1;
    z.endpoint = 1;
    z.zone_type = 0x0015;
    memcpy(z.eui64, one[0].eui64, 8);
    ASSERT_EQ(kora_gw_host_iaszone_table_save_cb(&z, 1), 0);
    std::string devices, flag, zones;
    EXPECT_TRUE(fx::read_file(root.at("/zbdr/kora/devices1.txt"), &devices) && !devices.empty());
    EXPECT_TRUE(fx::read_file(root.at("/zbdr/kora/devflag.ini"), &flag));
    EXPECT_TRUE(fx::read_file(root.at("/zbdr/kora/iaszone.txt"), &zones) && !zones.empty());

    // A restart of the process reads them back from the root.
    kora_gw_host_dev_file_reset();
    kora_gw_host_dev_file_flag_load();
    ASSERT_EQ(kora_gw_host_device_table_load_cb(&t), 1);
    EXPECT_EQ(t[0].node_id, 0x1004);
    kora_gw_host_device_table_free_cb(t);
    PAL_ZG_IAS_TABLE_S *zt = nullptr;
    ASSERT_EQ(kora_gw_host_iaszone_table_load_cb(&zt), 1);
    EXPECT_EQ(zt[0].zone_type, 0x0015);
    kora_gw_host_iaszone_table_free_cb(zt);
    EXPECT_EQ(kora_gw_host_device_table_delete_cb(), 0);
    EXPECT_EQ(kora_gw_host_iaszone_table_delete_cb(), 0);
    EXPECT_EQ(access(root.at("/zbdr/kora/devices1.txt").c_str(), F_OK), -1);
}

} // namespace
