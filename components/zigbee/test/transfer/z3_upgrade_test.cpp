// Firmware image files: the folder made anew without following links, pieces written at their
// offsets, and the coordinator and device paths against the Python fake host, the downloads fed by
// the public API's upgrade hook and the engineering download entry in place of the cloud.
#include "z3_core_fixture.h"

#include "gw_cntl.h"
#include "gw_upgrade_file.h"
#include "kora_gw_base_event.h"
#include "kora_engr_api.h"
#include "kora_iot_com_api.h"
#include "kora_z3_ota.h"
#include "kora_z3_upgrade.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "subdev_bind_engr.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

namespace {

using namespace zcf;

std::atomic<uint64_t> g_now{11000000};
uint64_t now_clock() { return g_now.load(); }

const char *kZb = "00124b00ab000001";  // a Zigbee OTA device
const char *kMcu = "00124b00ab000002"; // an MCU behind the radio
const char *kFolder = "/cache/ota-files";

// The download as the service was asked for it.
struct Download {
    std::string dev; // empty: the gateway's own
    ug_info info;
    UG_DATA_CB data = nullptr;
    UG_FINISH_CB end = nullptr;
    void *user = nullptr;
    int calls = 0;
};
std::mutex g_dl_mu;
Download g_dl;
int g_start_rc = 0;

int gw_hook(const ug_info *fw, UG_DATA_CB data, UG_FINISH_CB end, void *user, uint32_t, uint32_t, int *handled)
{
    *handled = 1;
    std::lock_guard<std::mutex> g(g_dl_mu);
    g_dl.dev.clear();
    g_dl.info = *fw;
    g_dl.data = data;
    g_dl.end = end;
    g_dl.user = user;
    g_dl.calls++;
    return g_start_rc;
}
int dev_download(const char *id, const void *info, void *data, void *end, void *user)
{
    std::lock_guard<std::mutex> g(g_dl_mu);
    g_dl.dev = id;
    g_dl.info = *(const ug_info *)info;
    g_dl.data = (UG_DATA_CB)data;
    g_dl.end = (UG_FINISH_CB)end;
    g_dl.user = user;
    g_dl.calls++;
    return g_start_rc;
}

using fx::slurp;
std::set<std::string> names(const std::string &dir)
{
    std::set<std::string> n;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                n.insert(e->d_name);
        closedir(d);
    }
    return n;
}
std::string image(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 13 + 1);
    return s;
}
ug_info info(uint8_t tp, const char *ver, uint32_t size)
{
    ug_info u;
    memset(&u, 0, sizeof u);
    u.tp = tp;
    snprintf(u.sw_ver, sizeof u.sw_ver, "%s", ver);
    u.file_size = size;
    return u;
}

class Upgrade : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        // Taken before the fixture's own (the configuration is set once).
        cJSON *c = cJSON_Parse("{\"storage_path\":\"/data/\",\"backup_path\":\"/data/backup/\",\"cache_path\":"
                               "\"/cache/\",\"sync_systime\":1}");
        ASSERT_EQ(0, kora_set_config(c));
        cJSON_Delete(c);
        CoreFixture::SetUpTestSuite();
        mkdir(root->at("/cache").c_str(), 0755);
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_workq_init());
        for (const char *id : {kZb, kMcu}) {
            ASSERT_TRUE(fx::subdev_add_local(3, id));
            kora_iot_get_dev_if(id)->uddd = 0x0200;
        }
        kora_iot_get_dev_if(kMcu)->uddd |= 1u << 23;
        ASSERT_EQ(0, gw_mgr_set_engr_mode());
        engr_subdev_cbs e = {};
        e.engr_gw_get_schema = [](const char *, cJSON **) { return -1; };
        e.upgrade_download = dev_download;
        e.ver_report = [](const char *, const char *, const subdev_attr *, uint32_t, int) { return 0; };
        ASSERT_EQ(0, engineer_subdev_cbs_init(&e));
        iot_api_pre_handle_cbs t = {};
        t.slot[IOT_PRE_UPGRADE_GW] = (IOT_API_HOOK)gw_hook;
        ASSERT_EQ(0, kora_iot_api_pre_handle_register(&t));
    }
    static void TearDownTestSuite()
    {
        kora_iot_api_pre_handle_register(nullptr);
        kora_engr_mode_clear();
        CoreFixture::TearDownTestSuite();
    }
    void SetUp() override
    {
        CoreFixture::SetUp();
        kora_z3_dev_ota_done();
        kora_z3_dev_ota_set_mcu(0);
        g_start_rc = 0;
        std::lock_guard<std::mutex> g(g_dl_mu);
        g_dl = Download();
    }
    static Download dl()
    {
        std::lock_guard<std::mutex> g(g_dl_mu);
        return g_dl;
    }
    // Feeds the pieces (offset, length) of img to the download's data callback.
    static void feed(const Download &d, const std::string &img, const std::vector<std::pair<uint32_t, uint32_t>> &pieces)
    {
        for (const auto &p : pieces) {
            uint32_t left = 0;
            EXPECT_EQ(0, d.data(&d.info, (uint32_t)img.size(), p.first, (const uint8_t *)img.data() + p.first, p.second,
                                &left, d.user))
                << p.first;
        }
    }
    // The host messages of the id within the bound.
    std::vector<std::vector<uint8_t>> from_host(uint32_t id, int ms = 500)
    {
        std::vector<std::vector<uint8_t>> all, out;
        received(&all, ms);
        for (auto &d : all)
            if (d[0] == (id & 0xFF) && d[1] == (id >> 8))
                out.push_back(d);
        return out;
    }
};

TEST_F(Upgrade, FolderIsMadeAnewAndLinksLeaveTheirTargetsUntouched)
{
    // Outside the folder: a file and a folder with a file, each the target of a link inside.
    std::string real = root->at(kFolder), out = root->at("/outside");
    mkdir(out.c_str(), 0755);
    mkdir((out + "/dir").c_str(), 0755);
    std::ofstream(out + "/keep.bin") << "keep";
    std::ofstream(out + "/dir/inner.bin") << "inner";
    mkdir(real.c_str(), 0755);
    mkdir((real + "/sub").c_str(), 0755);
    std::ofstream(real + "/NcpUpgrade.ota") << "old image";
    std::ofstream(real + "/sub/x") << "x";
    ASSERT_EQ(0, symlink((out + "/keep.bin").c_str(), (real + "/link").c_str()));
    ASSERT_EQ(0, symlink((out + "/dir").c_str(), (real + "/sub/dirlink").c_str()));
    gw_ug_file_hd *hd = nullptr;
    ASSERT_EQ(0, create_upgrade_file(kFolder, Z3_UG_DEV_FILE, 4, &hd));
    EXPECT_EQ((std::set<std::string>{Z3_UG_DEV_FILE}), names(real));
    struct stat st;
    ASSERT_EQ(0, stat(real.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ("keep", slurp(out + "/keep.bin"));
    EXPECT_EQ("inner", slurp(out + "/dir/inner.bin"));
    ASSERT_EQ(0, release_upgrade_file(&hd));
    EXPECT_EQ(nullptr, hd);

    // The folder itself a link: the link goes, its target and what it holds stay.
    ASSERT_EQ(0, gw_ug_remove_tree(real.c_str()));
    ASSERT_EQ(0, symlink((out + "/dir").c_str(), real.c_str()));
    ASSERT_EQ(0, create_upgrade_file(kFolder, Z3_UG_NCP_FILE, 4, &hd));
    ASSERT_EQ(0, lstat(real.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ("inner", slurp(out + "/dir/inner.bin"));
    EXPECT_EQ((std::set<std::string>{"inner.bin"}), names(out + "/dir"));
    ASSERT_EQ(0, release_upgrade_file(&hd));

    // A fresh root's cache folder does not exist yet: the folders above are made too.
    const char *fresh = "/tmp/new_cache/ota-files/";
    ASSERT_EQ(0, create_upgrade_file(fresh, Z3_UG_DEV_FILE, 4, &hd));
    ASSERT_EQ(0, stat(pkl_path_s("/tmp/new_cache/ota-files").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ((std::set<std::string>{Z3_UG_DEV_FILE}), names(pkl_path_s("/tmp/new_cache/ota-files")));
    ASSERT_EQ(0, release_upgrade_file(&hd));

    // Arguments.
    EXPECT_EQ(-2, create_upgrade_file(nullptr, "a", 1, &hd));
    EXPECT_EQ(-2, create_upgrade_file(kFolder, nullptr, 1, &hd));
    EXPECT_EQ(-2, create_upgrade_file(kFolder, "a", 1, nullptr));
    EXPECT_EQ(-2, create_upgrade_file(kFolder, "../a", 1, &hd));
    std::string longer = std::string("/cache/") + std::string(110, 'f');
    EXPECT_EQ(-2, create_upgrade_file(longer.c_str(), Z3_UG_DEV_FILE, 1, &hd)); // path past 127
    EXPECT_EQ(-2, write_upgrade_file(1, 0, (const uint8_t *)"a", 1, nullptr));
    EXPECT_EQ(-2, release_upgrade_file(nullptr));
    hd = nullptr;
    EXPECT_EQ(-6, release_upgrade_file(&hd));
}

TEST_F(Upgrade, PiecesLandAtTheirOffsets)
{
    std::string img = image(100);
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> pieces;
        std::vector<int> rc;
        bool complete;
    } cases[] = {
        {"in order", {{0, 40}, {40, 60}}, {0, 0}, true},
        {"reordered", {{60, 40}, {0, 30}, {30, 30}}, {0, 0, 0}, true},
        {"a piece resent", {{0, 50}, {0, 50}, {50, 50}}, {0, 0, 0}, true},
        {"overlapping", {{0, 70}, {20, 80}}, {0, 0}, true},
        {"a gap", {{0, 40}, {50, 50}}, {0, 0}, false},
        {"short", {{0, 99}}, {0}, false},
        {"past the size", {{0, 60}, {60, 41}}, {0, GW_UG_ERR_WRITE}, false},
        {"beyond the end", {{0, 100}, {100, 1}}, {0, GW_UG_ERR_WRITE}, true},
    };
    for (const Case &c : cases) {
        gw_ug_file_hd *hd = nullptr;
        ASSERT_EQ(0, create_upgrade_file(kFolder, Z3_UG_DEV_FILE, 100, &hd)) << c.name;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            uint32_t off = c.pieces[i].first, n = c.pieces[i].second;
            std::string piece = off < img.size() ? img.substr(off, n) : std::string();
            piece.resize(n, 'z');
            EXPECT_EQ(c.rc[i], write_upgrade_file(100, off, (const uint8_t *)piece.data(), n, hd)) << c.name << i;
        }
        EXPECT_EQ(c.complete ? 1 : 0, upgrade_file_complete(hd)) << c.name;
        ASSERT_EQ(0, release_upgrade_file(&hd));
        if (c.complete) {
            EXPECT_TRUE(img == slurp(root->at(std::string(kFolder) + "/" + Z3_UG_DEV_FILE))) << c.name;
        }
    }
}

TEST_F(Upgrade, CoordinatorImage)
{
    kora_z3_msg_set_ncp_ver("6.10.3");
    struct Refusal {
        const char *name;
        ug_info fw;
        int rc;
    } refusals[] = {
        {"another type", info(10, "7.0.0", 100), -4},
        {"the running version", info(3, "6.10.3", 100), -4},
    };
    for (const Refusal &r : refusals) {
        EXPECT_EQ(r.rc, kora_z3_ncp_upgrade(&r.fw)) << r.name;
        EXPECT_EQ(0, dl().calls) << r.name;
    }
    EXPECT_EQ(-2, kora_z3_ncp_upgrade(nullptr));

    // A download that ends well with every byte: the file, then the host's message 8.
    std::string img = image(3000);
    ug_info fw = info(3, "7.0.0", 3000);
    ASSERT_EQ(0, kora_z3_ncp_upgrade(&fw));
    Download d = dl();
    ASSERT_EQ(1, d.calls);
    EXPECT_TRUE(d.dev.empty());
    // A device image refused meanwhile leaves this download's file alone.
    ug_info big = info(3, "1.0.1", Z3_UG_DEV_MAX + 1);
    EXPECT_EQ(-4, kora_z3_dev_upgrade("00124b00ab000001", &big));
    feed(d, img, {{1024, 1024}, {0, 1024}, {2048, 952}});
    EXPECT_TRUE(img == slurp(root->at(std::string(kFolder) + "/" + Z3_UG_NCP_FILE)));
    EXPECT_EQ(0, d.end(&d.info, 0, d.user));
    EXPECT_EQ(1u, from_host(HOST_MSG_COO_UPDATE).size());

    // Short, failed or refused downloads hand nothing on.
    struct Bad {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> pieces;
        int result, rc;
    } bads[] = {
        {"short", {{0, 2999}}, 0, GW_UG_ERR_WRITE},
        {"failed (a bad HMAC)", {{0, 3000}}, -1, Z3_UG_DOWNLOAD_FAIL},
    };
    for (const Bad &b : bads) {
        ASSERT_EQ(0, kora_z3_ncp_upgrade(&fw)) << b.name;
        d = dl();
        feed(d, img, b.pieces);
        EXPECT_EQ(b.rc, d.end(&d.info, b.result, d.user)) << b.name;
        EXPECT_TRUE(from_host(HOST_MSG_COO_UPDATE, 300).empty()) << b.name;
    }
    g_start_rc = -1; // another download runs
    EXPECT_EQ(-1, kora_z3_ncp_upgrade(&fw));
}

// An offered coordinator image that the NCP reports installed but whose version the NCP does not
// report afterwards (an image that does not change the NCP's version, or one of another device's
// firmware) is not installed again: a cloud offering it at every start reboots the gateway once.
TEST_F(Upgrade, CoordinatorImageInstalledOnceWhenTheNcpKeepsItsVersion)
{
    static std::atomic<int> reboots{0};
    ASSERT_EQ(0, gw_event_subscribe(GW_EVT_CTL_REBOOT, "z3_upgrade_test", [](void *) {
        reboots++;
        return 0;
    }, 0));
    const std::string kept = root->at(std::string("/data/") + Z3_UG_NCP_INSTALLED_FILE);
    unlink(kept.c_str());
    kora_z3_msg_set_ncp_ver("6.10.3");
    std::string img = image(2062);
    // Downloaded and handed to the NCP update; the NCP answers with the result byte.
    auto install = [&](const char *ver, uint8_t ncp_result) {
        ug_info fw = info(3, ver, (uint32_t)img.size());
        int calls = dl().calls;
        EXPECT_EQ(0, kora_z3_ncp_upgrade(&fw)) << ver;
        Download d = dl();
        ASSERT_EQ(calls + 1, d.calls) << ver;
        feed(d, img, {{0, (uint32_t)img.size()}});
        EXPECT_EQ(0, d.end(&d.info, 0, d.user)) << ver;
        EXPECT_EQ(1u, from_host(HOST_MSG_COO_UPDATE).size()) << ver;
        uint8_t r = ncp_result;
        EXPECT_EQ(0, kora_z3_ncp_upgrade_result_handle(&r, 1)) << ver;
    };
    // A failed update keeps nothing: the same version may be tried again. Nor does an update this
    // path did not start (the service API's own image) that succeeds after it.
    install("7.0.1", 0);
    EXPECT_NE(0, access(kept.c_str(), F_OK));
    EXPECT_EQ(0, reboots.load());
    const uint8_t done = 1;
    EXPECT_EQ(0, kora_z3_ncp_upgrade_result_handle(&done, 1));
    EXPECT_NE(0, access(kept.c_str(), F_OK));
    EXPECT_EQ(1, reboots.load());
    install("7.0.1", 1);
    EXPECT_EQ("7.0.1", slurp(kept));
    EXPECT_EQ(2, reboots.load());

    // After the restart the NCP still reports 6.10.3: the same offer is refused, without download.
    struct Offer {
        const char *ver;
        int rc;
    } offers[] = {{"7.0.1", -4}, {"6.10.3", -4}};
    for (const Offer &o : offers) {
        set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
        ug_info fw = info(3, o.ver, (uint32_t)img.size());
        int calls = dl().calls;
        EXPECT_EQ(o.rc, kora_z3_ncp_upgrade(&fw)) << o.ver;
        EXPECT_EQ(calls, dl().calls) << o.ver;
        EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat()) << o.ver;
    }
    EXPECT_EQ(2, reboots.load());
    // Another version is installed, and then it is the one kept.
    install("7.0.2", 1);
    EXPECT_EQ("7.0.2", slurp(kept));
    EXPECT_EQ(3, reboots.load());
    unlink(kept.c_str());
}

// The refusal of an installed version lasts only while the NCP reports the version it reported
// after that install: an NCP that later reports an older one (a module swapped, a failed flash) is
// offered that image again and takes it; a reset to factory forgets the install.
TEST_F(Upgrade, CoordinatorImageRefusedOnlyWhileTheNcpReportsItsVersionAfterTheInstall)
{
    const std::string kept = root->at(std::string("/data/") + Z3_UG_NCP_INSTALLED_FILE);
    unlink(kept.c_str());
    std::string img = image(1500);
    auto offer = [&](const char *ver) {
        set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
        ug_info fw = info(3, ver, (uint32_t)img.size());
        return kora_z3_ncp_upgrade(&fw);
    };
    auto install = [&](const char *ver) {
        int calls = dl().calls;
        ASSERT_EQ(0, offer(ver)) << ver;
        Download d = dl();
        ASSERT_EQ(calls + 1, d.calls) << ver;
        feed(d, img, {{0, (uint32_t)img.size()}});
        EXPECT_EQ(0, d.end(&d.info, 0, d.user)) << ver;
        EXPECT_EQ(1u, from_host(HOST_MSG_COO_UPDATE).size()) << ver;
        const uint8_t done = 1;
        EXPECT_EQ(0, kora_z3_ncp_upgrade_result_handle(&done, 1)) << ver;
    };
    // The NCP's report of its version, as at a start.
    auto ncp_reports = [](const char *ver) {
        kora_z3_msg_set_ncp_ver(ver);
        EXPECT_EQ(0, kora_z3_ncp_ver_reported(ver)) << ver;
    };
    ncp_reports("6.10.3");
    install("7.0.1");
    EXPECT_EQ("7.0.1", slurp(kept));
    // Started again, the NCP reports 6.10.3: that is its version after the install (a later
    // report does not replace it), and the offer is refused without a download.
    ncp_reports("6.10.3");
    ncp_reports("6.10.3");
    EXPECT_EQ("7.0.1\n6.10.3", slurp(kept));
    int calls = dl().calls;
    EXPECT_EQ(-4, offer("7.0.1"));
    EXPECT_EQ(calls, dl().calls);
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());

    // Another module that reports an older version: the same image is taken again.
    ncp_reports("6.9.0");
    EXPECT_EQ("7.0.1\n6.10.3", slurp(kept));
    install("7.0.1");
    EXPECT_EQ("7.0.1", slurp(kept)); // the new install's report is the one that counts
    ncp_reports("7.0.1");
    EXPECT_EQ("7.0.1\n7.0.1", slurp(kept));

    // A record of the earlier form (the image's version alone): the first offer notes the NCP's
    // version as its report after the install and is refused.
    {
        std::ofstream f(kept, std::ios::trunc);
        f << "7.0.2";
    }
    kora_z3_msg_set_ncp_ver("6.10.3");
    EXPECT_EQ(-4, offer("7.0.2"));
    EXPECT_EQ("7.0.2\n6.10.3", slurp(kept));

    // A reset to factory forgets the install: the offer is taken.
    EXPECT_EQ(0, kora_z3_local_data_clear());
    EXPECT_NE(0, access(kept.c_str(), F_OK));
    EXPECT_EQ(0, kora_z3_ncp_installed_clear()); // nothing left to remove
    calls = dl().calls;
    EXPECT_EQ(0, offer("7.0.2"));
    EXPECT_EQ(calls + 1, dl().calls);
    Download d = dl();
    EXPECT_EQ(Z3_UG_DOWNLOAD_FAIL, d.end(&d.info, -1, d.user));
    unlink(kept.c_str());
}

TEST_F(Upgrade, DeviceImage)
{
    // Size limit, then one update at a time.
    ug_info big = info(3, "1.0.1", Z3_UG_DEV_MAX + 1);
    EXPECT_EQ(-4, kora_z3_dev_upgrade(kZb, &big));
    EXPECT_EQ(0, dl().calls);
    EXPECT_EQ(0, kora_z3_dev_ota_is_running());
    ug_info max = info(3, "1.0.1", Z3_UG_DEV_MAX);
    ASSERT_EQ(0, kora_z3_dev_upgrade(kZb, &max));
    EXPECT_EQ(1, dl().calls);
    EXPECT_EQ(kZb, dl().dev);
    EXPECT_EQ(1, kora_z3_dev_ota_is_running());
    EXPECT_EQ(-1, kora_z3_dev_upgrade(kMcu, &max));
    EXPECT_EQ(1, dl().calls);
    EXPECT_EQ(-2, kora_z3_dev_upgrade(nullptr, &max));
    EXPECT_EQ(-2, kora_z3_dev_upgrade(kZb, nullptr));
    // A failed download ends at once and clears the running mark.
    Download d = dl();
    EXPECT_EQ(Z3_UG_DOWNLOAD_FAIL, d.end(&d.info, -1, d.user));
    EXPECT_EQ(0, kora_z3_dev_ota_is_running());

    // Zigbee OTA: the file byte for byte, the host's offer (message 9); the end waits for the update.
    std::string img = image(5000);
    ug_info fw = info(3, "1.0.2", 5000);
    ASSERT_EQ(0, kora_z3_dev_upgrade(kZb, &fw));
    d = dl();
    feed(d, img, {{0, 2048}, {4096, 904}, {2048, 2048}, {2048, 2048}});
    EXPECT_EQ(40, ((z3_ota_download_rec *)d.user)->percent); // 2048 * 100 / 5000, the last offset
    {
        sdt::LogCapture log; // the progress report follows the download
        kora_z3_ota_download_timer_cb();
        EXPECT_TRUE(log.has(std::string("Dev ") + kZb + " updating, percent: 2%."));
    }
    EXPECT_TRUE(img == slurp(root->at(std::string(kFolder) + "/" + Z3_UG_DEV_FILE)));
    std::future<int> end = std::async(std::launch::async, [d] { return d.end(&d.info, 0, d.user); });
    std::vector<std::vector<uint8_t>> offers = from_host(HOST_MSG_DEV_UPDATE, 3000);
    ASSERT_EQ(1u, offers.size());
    EXPECT_STREQ(kZb, (const char *)&offers[0][4]);
    EXPECT_EQ(std::future_status::timeout, end.wait_for(std::chrono::milliseconds(50)));
    kora_z3_dev_ota_done();
    ASSERT_EQ(std::future_status::ready, end.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(0, end.get());

    // A short download hands nothing on.
    ASSERT_EQ(0, kora_z3_dev_upgrade(kZb, &fw));
    d = dl();
    feed(d, img, {{0, 2048}, {2048, 2048}});
    EXPECT_EQ(GW_UG_ERR_WRITE, d.end(&d.info, 0, d.user));
    EXPECT_TRUE(from_host(HOST_MSG_DEV_UPDATE, 300).empty());
    EXPECT_EQ(0, kora_z3_dev_ota_is_running());

    // MCU image (type 9): the MCU update starts from the file; another type is refused.
    ug_info mcu = info(9, "1.1.8", 300);
    ASSERT_EQ(0, kora_z3_dev_upgrade(kMcu, &mcu));
    d = dl();
    std::string small = image(300);
    feed(d, small, {{0, 300}});
    end = std::async(std::launch::async, [d] { return d.end(&d.info, 0, d.user); });
    EXPECT_EQ(std::future_status::timeout, end.wait_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(1, kora_z3_dev_ota_is_running());
    EXPECT_TRUE(from_host(HOST_MSG_DEV_UPDATE, 100).empty());
    kora_z3_dev_ota_done();
    ASSERT_EQ(std::future_status::ready, end.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(0, end.get());
    ug_info other = info(5, "1.0.0", 10);
    ASSERT_EQ(0, kora_z3_dev_upgrade(kZb, &other));
    d = dl();
    feed(d, image(10), {{0, 10}});
    EXPECT_EQ(-2, d.end(&d.info, 0, d.user));
    EXPECT_EQ(0, kora_z3_dev_ota_is_running());
    // An MCU image for a device without an updatable MCU is not started.
    ASSERT_EQ(0, kora_z3_dev_upgrade(kZb, &mcu));
    d = dl();
    feed(d, small, {{0, 300}});
    EXPECT_EQ(-4, d.end(&d.info, 0, d.user));
    EXPECT_EQ(0, kora_z3_dev_ota_is_running());
}

} // namespace
