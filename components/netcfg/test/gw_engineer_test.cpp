// The engineering folder's files: product list, product lookup, whole-file reads, the
// end-of-engineering copy into the storage folder and the removal of the configuration files.
#include "gw_engineer.h"
#include "gw_engineer_files.h"
#include "gw_netcfg_upper.h"
#include "kora_wifi_link.h"
#include "gw_cntl.h"
#include "ws_db_gw.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"

#include "kora_ws_db_kv.h"
#include "kv_storage.h"
#include "pal_system.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <atomic>

namespace {

// Runs the engineering folder's file functions and the steps that end an engineering period
// against a store in a temporary root. EngineerFiles opens the store in /data/kv/ with the folder
// engineer/ below it; EngineerSync adds an in-memory record table and an upload that is merely
// counted. The period's progress is the stored engineer_stat: gw_engineer_finish_sync converts the
// records and turns "1" into "2", gw_engineer_check uploads and turns "2" into "3", and a missing
// folder deletes it. slurp gives an empty string for a file that cannot be opened, so absence is
// tested with exists.
std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The stream is closed on return, so the whole body is in the file before the code under test
// opens it.
void put(const std::string &p, const std::string &body)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << body;
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

class EngineerFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdir makes one level at a time, so the parents come first.
        mkdir(root_.at("/data").c_str(), 0755);
        mkdir(store().c_str(), 0755);
        mkdir(engr().c_str(), 0755);
        static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(0, kvs_init("/data/kv/", key, 16));
        // The engineering folder lies below the store's path, so the store is opened before this
        // step works out the folder's name.
        ASSERT_EQ(0, gw_engineer_init_pre());
        ASSERT_STREQ("/data/kv/engineer/", engr_config_path_get());
    }
    // The store is closed while its files still exist: root_ is a member and goes with the fixture
    // object, after TearDown.
    void TearDown() override { ws_db_uninit(); }
    // The tests reach files through the temporary root, while the functions under test are given
    // bare paths such as "/data/kv/engineer/".
    std::string store() const { return root_.at("/data/kv/"); }
    std::string engr() const { return root_.at("/data/kv/engineer/"); }
    fx::TempRoot root_{false};
};

// The first entry has no pid, so a lookup has to pass over it to reach the others.
const char kProducts[] = "{\"products\":[{\"schemaId\":\"x\"},"
                         "{\"pid\":\"abcd1234\",\"deviceKey\":\"dk1\",\"localKey\":\"lk1\"},"
                         "{\"pid\":\"PLUG01\",\"deviceKey\":\"dk2\",\"localKey\":\"lk2\",\"kind\":1}]}";

TEST_F(EngineerFiles, ProductListIsPrivateAndLookupsFollowThePid)
{
    ASSERT_EQ(0, gw_engineer_add_sub_dev_to_list(kProducts, sizeof kProducts - 1));
    struct stat st;
    ASSERT_EQ(0, stat((engr() + "sub_dev.config").c_str(), &st));
    // The list holds device and local keys, so its owner alone may read it.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The temporary name must be gone once the list has been written.
    EXPECT_FALSE(exists(engr() + "sub_dev.config.tmp"));
    EXPECT_EQ(kProducts, slurp(engr() + "sub_dev.config"));

    // A pid matches over its whole length and without regard to letter case: both "abcd" and
    // "abcd12345" miss "abcd1234", while "ABCD1234" finds it.
    struct Case {
        const char *pid;
        int want;
        const char *device_key;
    } cases[] = {
        {"plug01", 0, "dk2"},   // other letter case
        {"ABCD1234", 0, "dk1"},
        {"abcd", -6, nullptr},  // the file's pid only begins with it
        {"abcd12345", -6, nullptr},
        {"", -6, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pid);
        cJSON *obj = nullptr;
        EXPECT_EQ(c.want, engr_gw_get_schema(c.pid, &obj));
        if (c.device_key) {
            ASSERT_NE(nullptr, obj);
            EXPECT_STREQ(c.device_key, cJSON_GetObjectItem(obj, "deviceKey")->valuestring);
        } else {
            EXPECT_EQ(nullptr, obj);
        }
        // The product found is handed over to the caller. cJSON_Delete accepts the null left by a
        // miss.
        cJSON_Delete(obj);
    }
    cJSON *obj = nullptr;
    EXPECT_EQ(-2, engr_gw_get_schema(nullptr, &obj));
    EXPECT_EQ(-2, engr_gw_get_schema("plug01", nullptr));
    EXPECT_EQ(-2, gw_engineer_add_sub_dev_to_list(nullptr, 0));
}

TEST_F(EngineerFiles, DamagedOrIncompleteProductLists)
{
    // The codes tell the damage apart: -9 is valid JSON without a products array, -8 is text that
    // does not parse, an empty file included, and -1 further down is a file that is not there.
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"{\"items\":[]}", -9},
        {"{\"products\":{\"pid\":\"plug01\"}}", -9},
        {"{\"products\":[{\"pid\":\"plu", -8},
        {"", -8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        put(engr() + "sub_dev.config", c.text);
        cJSON *obj = nullptr;
        EXPECT_EQ(c.want, engr_gw_get_schema("plug01", &obj));
        EXPECT_EQ(nullptr, obj);
    }
    unlink((engr() + "sub_dev.config").c_str());
    cJSON *obj = nullptr;
    EXPECT_EQ(-1, engr_gw_get_schema("plug01", &obj));
}

TEST_F(EngineerFiles, WholeFileReadsAndThePathCheck)
{
    // The zero at index 1 makes sure that the read goes by the file's size and not by string
    // length.
    std::string bin("a\0b}", 4);
    put(engr() + "app.config", bin);
    char *text = nullptr;
    ASSERT_EQ(0, engr_read_file("/data/kv/engineer/app.config", &text));
    EXPECT_EQ(0, memcmp(text, bin.data(), 4));
    // One zero is added behind the 4 bytes, so a text file can be used as a C string.
    EXPECT_EQ(0, text[4]);
    pal_free(text);
    text = nullptr;
    EXPECT_EQ(-1, kora_iot_read_file("/data/kv/engineer/none", &text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(-2, engr_read_file(nullptr, &text));

    ASSERT_EQ(0, wd_common_write("engineer_stat", (const uint8_t *)"2", 1));
    // A folder that exists answers 1 and leaves the stored state alone, which the read below
    // confirms.
    EXPECT_EQ(1, engr_path_check("/data/kv/engineer/"));
    uint8_t *v = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, wd_common_read("engineer_stat", &v, &n));
    pal_free(v);
    EXPECT_EQ(0, engr_path_check("/data/kv/gone/"));
    v = nullptr;
    EXPECT_NE(0, wd_common_read("engineer_stat", &v, &n)); // deleted with the missing folder
    pal_free(v);
}

TEST_F(EngineerFiles, SyncCopiesIntoTheParentFolder)
{
    // Without the store nothing is copied.
    put(engr() + "devices.txt", "new devices");
    EXPECT_EQ(-1, engr_config_files_sync());
    EXPECT_FALSE(exists(store() + "devices.txt"));

    put(engr() + "kora_user.db", std::string("user\0db", 7));
    put(engr() + "kora_enckey.db", "enckey");
    // An older file under the target name has to be replaced, not kept.
    put(store() + "devices.txt", "old devices");
    EXPECT_EQ(0, engr_config_files_sync());
    EXPECT_EQ(std::string("user\0db", 7), slurp(store() + "kora_user.db"));
    EXPECT_EQ("enckey", slurp(store() + "kora_enckey.db"));
    EXPECT_EQ("new devices", slurp(store() + "devices.txt"));
    EXPECT_FALSE(exists(store() + "iaszone.txt")); // absent sources are passed over
    EXPECT_FALSE(exists(store() + "devices.txt.tmp"));

    // Without the key file the pair is left as it was, and the failure is reported.
    put(engr() + "kora_user.db", "user v2");
    unlink((engr() + "kora_enckey.db").c_str());
    EXPECT_EQ(-1, engr_config_files_sync());
    EXPECT_EQ(std::string("user\0db", 7), slurp(store() + "kora_user.db"));
    EXPECT_EQ("enckey", slurp(store() + "kora_enckey.db"));
    EXPECT_FALSE(exists(store() + "kora_user.db.tmp"));
}

TEST_F(EngineerFiles, KilledSyncLeavesEveryFileWhole)
{
    // Each body is one repeated letter, so a short or mixed file equals neither of the two. At 64
    // KiB a copy takes long enough for a kill to land inside it.
    const std::string old_body(64 * 1024, 'o'), new_body(64 * 1024, 'n');
    for (const char *name : {"kora_user.db", "kora_enckey.db", "devices.txt", "devflag.ini"}) {
        put(engr() + name, new_body);
        put(store() + name, old_body);
    }
    for (int i = 0; i < 24; i++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child copies without end and does not return into the test runner; the signal is
        // what stops it.
        if (child == 0) {
            for (;;)
                engr_config_files_sync();
        }
        // The delay grows from 0 to 23 * 400 = 9200 microseconds, so the kills fall at different
        // points of the copy.
        usleep((useconds_t)(i * 400));
        kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped it can write no more, and the files hold still for the checks.
        waitpid(child, &status, 0);
        for (const char *name : {"kora_user.db", "kora_enckey.db", "devices.txt", "devflag.ini"}) {
            std::string body = slurp(store() + name);
            EXPECT_TRUE(body == old_body || body == new_body) << name << " after " << i;
        }
        // The store's pair is renamed only once both copies are complete: a new key file means the
        // data file's copy was whole (renamed, or waiting beside it); a new data file, a new key.
        bool key_new = slurp(store() + "kora_enckey.db") == new_body;
        bool user_new = slurp(store() + "kora_user.db") == new_body;
        if (key_new) {
            EXPECT_TRUE(user_new || slurp(store() + "kora_user.db.tmp") == new_body) << "after " << i;
        }
        if (user_new) {
            EXPECT_TRUE(key_new) << "after " << i;
        }
        // Each sync starts over the old files.
        for (const char *name : {"kora_user.db", "kora_enckey.db", "devices.txt", "devflag.ini"}) {
            // A leftover temporary file has to go too, or a later round could find this round's
            // complete copy and pass on it.
            put(store() + name, old_body);
            unlink((store() + name + ".tmp").c_str());
        }
    }
}

TEST_F(EngineerFiles, RemoveDeletesTheConfigurationFiles)
{
    for (const char *name : {"cloud.config", "app.config", "sub_dev.config", "kora_user.db"})
        put(engr() + name, "x");
    EXPECT_EQ(0, engr_config_files_remove());
    EXPECT_FALSE(exists(engr() + "cloud.config"));
    EXPECT_FALSE(exists(engr() + "app.config"));
    EXPECT_FALSE(exists(engr() + "sub_dev.config"));
    // The user database is not a configuration file and stays.
    EXPECT_TRUE(exists(engr() + "kora_user.db"));
    EXPECT_EQ(0, engr_config_files_remove()); // nothing left to delete

    // The reset: the application's reset callback when it has one, else the files.
    put(engr() + "cloud.config", "x");
    static int removed = 0;
    GW_ENGR_CBS_S cbs = {};
    // The callback answers 7 on its first call, a code the file removal would not give, so the
    // test can tell whose result came back.
    cbs.cfg_remove = [] { return ++removed == 1 ? 7 : 0; };
    ASSERT_EQ(0, gw_engr_init_cbs(&cbs));
    EXPECT_EQ(7, engr_gw_reset());
    // With a callback set, the reset leaves the files to it and deletes none itself.
    EXPECT_TRUE(exists(engr() + "cloud.config"));
    cbs.cfg_remove = nullptr;
    ASSERT_EQ(0, gw_engr_init_cbs(&cbs));
    EXPECT_EQ(0, gw_engineer_reset());
    EXPECT_FALSE(exists(engr() + "cloud.config"));
}

TEST(NetcfgUpper, EmptySlotsAnswerNotReadyAndTheModeFlagZero)
{
    gw_netcfg_upper_svc_set(nullptr);
    uint32_t b = 0, u = 0;
    int on = 0;
    // The mode flag has no error code of its own: an empty slot reads as 0, which is also the
    // answer for engineering mode off.
    EXPECT_EQ(0, netcfg_engr_mode_get());
    EXPECT_EQ(-4, netcfg_subdev_dev_num(&b, &u));
    EXPECT_EQ(-4, netcfg_subdev_online("d1", &on));
    EXPECT_EQ(-4, engr_sub_dev_del_all());
    gw_netcfg_upper_svc svc = {};
    svc.engr_mode_get = [] { return 1; };
    svc.subdev_del_all_local = [] { return 0; };
    gw_netcfg_upper_svc_set(&svc);
    EXPECT_EQ(1, netcfg_engr_mode_get());
    EXPECT_EQ(0, engr_sub_dev_del_all());
    // A table with this one slot empty answers just as no table does.
    EXPECT_EQ(-4, netcfg_subdev_dev_num(&b, &u));
    gw_netcfg_upper_svc_set(nullptr);
}

} // namespace

// ---- normal mode after an engineering period ----

namespace {

// The record table of the sub-device manager as a small in-memory store with its backup: an
// update that fails is restored, as the real table's file backup does.
struct Rec {
    char id[26];
    char pk[17];
    int32_t bind;
};
// Holds the records and the copy taken before an update, so a test can see whether a failed pass
// was undone.
struct Store {
    std::vector<Rec> recs, backup;
    int fail_write_at = -1; // the n-th write fails
    int writes = 0;
};
// Global, because the slots are plain function pointers and their lambdas cannot capture.
Store g_store;

void store_fill()
{
    gw_netcfg_upper_svc svc = {};
    svc.sto_read_all = [](NETCFG_SUBDEV_REC_CB cb, uintptr_t user) {
        // The walk goes over a copy, since the callback may delete records and the erase would
        // invalidate an iterator over the live vector.
        std::vector<Rec> copy = g_store.recs;
        for (Rec &r : copy) {
            // The first nonzero answer ends the walk and becomes its result.
            int rt = cb(&r, user);
            if (rt != 0)
                return rt;
        }
        return 0;
    };
    svc.sto_delete = [](const char *id) {
        for (size_t i = 0; i < g_store.recs.size(); i++)
            if (strcmp(g_store.recs[i].id, id) == 0) {
                g_store.recs.erase(g_store.recs.begin() + (long)i);
                return 0;
            }
        return -6;
    };
    svc.sto_write = [](const void *p) {
        // The counter is compared before it grows, so fail_write_at = 1 hits the second write, and
        // -1 matches no write.
        if (g_store.writes++ == g_store.fail_write_at)
            return -27;
        const Rec *r = (const Rec *)p;
        // A write replaces the record with the same id; an unknown id changes nothing and still
        // counts as success.
        for (Rec &x : g_store.recs)
            if (strcmp(x.id, r->id) == 0)
                x = *r;
        return 0;
    };
    svc.sto_set_with_backup = [](NETCFG_SUBDEV_SET_CB cb) {
        // The copy is taken before the callback runs. If it answers nonzero, each deletion and
        // write it made is rolled back and its code is returned.
        g_store.backup = g_store.recs;
        int rt = cb(0);
        if (rt != 0)
            g_store.recs = g_store.backup;
        return rt;
    };
    // Each output may be null and is then skipped. bind is handed out as a pointer into the
    // record, so the caller changes the record in place before writing it back.
    svc.rec_fields = [](void *p, const char **id, const char **pk, int32_t **bind) {
        Rec *r = (Rec *)p;
        if (id)
            *id = r->id;
        if (pk)
            *pk = r->pk;
        if (bind)
            *bind = &r->bind;
    };
    // Any nonzero bind counts as one bound device, so bind values of 1, 0 and 2 give two bound and
    // one unbound.
    svc.subdev_dev_num = [](uint32_t *bound, uint32_t *unbound) {
        *bound = *unbound = 0;
        for (const Rec &r : g_store.recs)
            (r.bind ? *bound : *unbound) += 1;
        return 0;
    };
    gw_netcfg_upper_svc_set(&svc);
}

std::string stat_of()
{
    uint8_t *v = nullptr;
    uint32_t n = 0;
    if (wd_common_read("engineer_stat", &v, &n) != 0)
        return "<none>";
    // The stored length is kept, terminating zero included, which is why the tests compare with
    // std::string("2\0", 2).
    std::string s((const char *)v, n);
    pal_free(v);
    return s;
}

void stat_set(const char *v)
{
    // The terminating zero is stored as part of the value.
    ASSERT_EQ(0, wd_common_write("engineer_stat", (const uint8_t *)v, (uint32_t)strlen(v) + 1));
}

// Atomic, because the upload can run from the timer while the test reads the counter.
std::atomic<int> g_uploads{0};
std::atomic<int> g_upload_rt{0};
std::vector<std::string> g_done;

class EngineerSync : public EngineerFiles {
protected:
    void SetUp() override
    {
        // The base opens the store first; the stored state and the upload check depend on it.
        EngineerFiles::SetUp();
        g_store = Store();
        store_fill();
        g_uploads = 0;
        g_upload_rt = 0;
        g_done.clear();
        // Retry count and timer outlive a test, so each one starts from a clean upload state.
        gw_engineer_upload_state_reset();
        // Stands in for the real upload: it counts the call and answers with whatever the test has
        // put into g_upload_rt.
        gw_engineer_set_cfg_upload([](const char *) {
            g_uploads++;
            return g_upload_rt.load();
        });
    }
    void TearDown() override
    {
        // The pending upload is dropped before its callback, the record table and finally the
        // store are taken away.
        gw_engineer_upload_state_reset();
        gw_engineer_set_cfg_upload(nullptr);
        gw_netcfg_upper_svc_set(nullptr);
        EngineerFiles::TearDown();
    }
    static void done(const char *path) { g_done.push_back(path); }
};

} // namespace

TEST_F(EngineerSync, FinishSyncConvertsTheRecordsOnce)
{
    // No engineering history: the read's code, nothing written.
    EXPECT_EQ(-6, gw_engineer_finish_sync("pidnew", 3));
    EXPECT_EQ(-2, gw_engineer_finish_sync(nullptr, 3));
    EXPECT_EQ(0, gw_engineer_svc_normal_init("pidnew", 3)); // the usual normal start
    // The start's two entries, with their arguments in either order.
    EXPECT_EQ(-2, gw_engineer_mode_init(nullptr, 3));
    EXPECT_EQ(-2, gw_engineer_mode_init_rev(3, nullptr));
    EXPECT_EQ(0, gw_engineer_mode_init_rev(3, "pidnew"));

    // One unbound record between two bound ones. The pass has to drop dev_b and keep dev_a and
    // dev_c with bind set to 0, so that they count as unbound until they are bound anew.
    g_store.recs = {{"dev_a", "pk1", 1}, {"dev_b", "pk2", 0}, {"dev_c", "pk3", 2}};
    GW_DESC_IF_S di = {};
    snprintf(di.pid, sizeof di.pid, "engrpid");
    ASSERT_EQ(0, wd_gw_desc_if_write(&di));
    stat_set("1");
    // Method 0 with start mode 1 is what gives nc_tp 1 below.
    kora_wifi_link_cfg_set(0, 1);
    EXPECT_EQ(0, gw_engineer_finish_sync("pidnew", 3));
    ASSERT_EQ(2u, g_store.recs.size());
    EXPECT_STREQ("dev_a", g_store.recs[0].id);
    EXPECT_STREQ("dev_c", g_store.recs[1].id);
    EXPECT_EQ(0, g_store.recs[0].bind);
    EXPECT_EQ(0, g_store.recs[1].bind);
    EXPECT_EQ(std::string("2\0", 2), stat_of());
    GW_WORK_STAT_MAG_S wsm = {};
    ASSERT_EQ(0, wd_gw_wsm_read(&wsm));
    EXPECT_EQ(1, wsm.stat);
    EXPECT_EQ(1, wsm.nc_tp);
    ASSERT_EQ(0, wd_gw_desc_if_read(&di));
    // The pid stored during the engineering period gives way to the one passed in, and abi
    // likewise.
    EXPECT_STREQ("pidnew", di.pid);
    EXPECT_EQ(3, di.abi);

    // "2" is not synced again.
    g_store.recs.push_back({"dev_d", "pk4", 0});
    // dev_d is unbound and a second pass would have deleted it, so three records show that no pass
    // ran.
    EXPECT_EQ(0, gw_engineer_finish_sync("pidnew", 3));
    EXPECT_EQ(3u, g_store.recs.size());
}

TEST_F(EngineerSync, AFailingPassRestoresTheRecordsAndKeepsTheStat)
{
    g_store.recs = {{"dev_a", "pk1", 1}, {"dev_b", "pk2", 0}, {"dev_c", "pk3", 1}};
    g_store.fail_write_at = 1; // dev_a written, dev_c fails
    stat_set("1");
    EXPECT_NE(0, gw_engineer_finish_sync("pidnew", 0));
    // All three are back, so a deletion of the unbound dev_b would be undone together with the
    // write to dev_a.
    ASSERT_EQ(3u, g_store.recs.size());
    EXPECT_EQ(1, g_store.recs[0].bind); // restored
    // The state stays at "1" after a failure, and that is what makes the next start try again.
    EXPECT_EQ(std::string("1\0", 2), stat_of());
    // The next start converts them.
    g_store.fail_write_at = -1;
    EXPECT_EQ(0, gw_engineer_finish_sync("pidnew", 0));
    EXPECT_EQ(2u, g_store.recs.size());
    EXPECT_EQ(std::string("2\0", 2), stat_of());
}

TEST_F(EngineerSync, WorkingStateTypeFollowsTheLinkConfiguration)
{
    // Methods 0 and 3 take their type from the start mode: 1 and 3 give 1, 0 and 2 give 2, and 4
    // gives 0. The other methods in the table give 0 whatever the mode, as {1, 1} and {5, 3} show.
    struct Case {
        uint8_t mthd, start_mode, nc_tp;
    } cases[] = {{0, 1, 1}, {3, 3, 1}, {0, 0, 2}, {3, 2, 2}, {0, 4, 0}, {1, 1, 0}, {2, 0, 0}, {5, 3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mthd * 10 + c.start_mode);
        // Set again in each round, because a finished sync leaves "2" and the next call would do
        // nothing.
        stat_set("1");
        kora_wifi_link_cfg_set(c.mthd, c.start_mode);
        ASSERT_EQ(0, gw_engineer_finish_sync("p", 0));
        GW_WORK_STAT_MAG_S wsm = {};
        ASSERT_EQ(0, wd_gw_wsm_read(&wsm));
        EXPECT_EQ(c.nc_tp, wsm.nc_tp);
    }
}

TEST_F(EngineerSync, CheckUploadsOnceEverySubDeviceIsBound)
{
    const char *path = "/data/kv/engineer/";
    EXPECT_EQ(-6, gw_engineer_check(path, done)); // no engineering history
    stat_set("1");
    EXPECT_EQ(0, gw_engineer_check(path, done)); // not converted yet
    stat_set("2");
    g_store.recs = {{"dev_a", "pk1", 1}, {"dev_b", "pk2", 0}};
    EXPECT_EQ(0, gw_engineer_check(path, done));
    EXPECT_EQ(0, g_uploads.load()); // one still unbound
    // With the last record bound, the next check uploads within the call itself.
    g_store.recs[1].bind = 1;
    EXPECT_EQ(0, gw_engineer_check(path, done));
    EXPECT_EQ(1, g_uploads.load());
    EXPECT_EQ(std::string("3\0", 2), stat_of());
    ASSERT_EQ(1u, g_done.size());
    EXPECT_EQ(path, g_done[0]);
    EXPECT_EQ(0, gw_engineer_check(path, done)); // "3": nothing left
    EXPECT_EQ(1, g_uploads.load());
    // A missing folder abandons the period.
    stat_set("2");
    // The folder is looked for before anything is uploaded; its absence is reported as -30 and the
    // stored state is deleted, so later checks find no period to finish.
    EXPECT_EQ(-30, gw_engineer_check("/data/kv/gone/", done));
    EXPECT_EQ("<none>", stat_of());
}

TEST_F(EngineerSync, AFailedUploadIsTriedTwiceMoreOnTheTimer)
{
    const char *path = "/data/kv/engineer/";
    stat_set("2");
    g_upload_rt = -1;
    // The failure is not returned: the check answers 0 and leaves the rest to the timer.
    EXPECT_EQ(0, gw_engineer_check(path, done));
    EXPECT_EQ(1, g_uploads.load());
    TIMER_ID tm = gw_engineer_upload_timer_get();
    ASSERT_NE(nullptr, tm);
    uint32_t remain = 0;
    EXPECT_EQ(0, pal_sw_timer_get_remain(tm, &remain));
    // The timer was armed for 30000 ms; the lower bound allows a second for the time since then.
    EXPECT_GT(remain, 29000u);
    EXPECT_LE(remain, 30000u);
    EXPECT_EQ(0, gw_engineer_check(path, done)); // the timer owns the upload now
    EXPECT_EQ(1, g_uploads.load());

    auto fire = [&] {
        // Makes the timer due now, so the test need not sit through 30 s.
        ASSERT_EQ(0, pal_sw_timer_trigger(tm));
        for (int i = 0; i < 200 && pal_sw_timer_get_remain(tm, &remain) != 0 && remain == 0; i++)
            usleep(5000);
        usleep(20000);
    };
    // Without the cloud the timer polls every 5 s, without counting.
    fx::set_nw_status(1);
    fire();
    EXPECT_EQ(1, g_uploads.load());
    EXPECT_EQ(0, pal_sw_timer_get_remain(tm, &remain));
    EXPECT_LE(remain, 5000u);
    // Status 2 lets the timed upload go ahead; at 1 it was put off and the count of tries stayed
    // as it was.
    fx::set_nw_status(2);
    fire();
    EXPECT_EQ(2, g_uploads.load());
    // A failed timed upload waits 30 s again.
    EXPECT_EQ(0, pal_sw_timer_get_remain(tm, &remain));
    EXPECT_GT(remain, 29000u);
    EXPECT_LE(remain, 30000u);
    fire();
    EXPECT_EQ(3, g_uploads.load());
    fire(); // three uploads in all
    EXPECT_EQ(3, g_uploads.load());
    // After the last failure the state stays "2" and the done callback has not run, so the
    // configuration is still in its folder.
    EXPECT_EQ(std::string("2\0", 2), stat_of());
    EXPECT_TRUE(g_done.empty());
    fx::set_nw_status(0);
}

TEST_F(EngineerSync, LocalActivationStoresTheStateAndTellsTheApplication)
{
    // Starts at a value the callback is not expected to deliver, so the check after the ignored 3
    // can see that it was not called.
    static int told = -1;
    GW_ENTITY_CBS_S cbs = {};
    cbs.gw_status_cb = [](int s) { told = s; };
    kora_devos_set_gw_cbs(&cbs);
    kora_wifi_link_cfg_set(2, 0);
    // A nonzero start value, so that the 0 read back later proves it was cleared.
    kora_iot_get_gw_wsm()->md = 7;
    gw_engineer_active_set(3); // any other value does nothing
    EXPECT_EQ(-1, told);
    gw_engineer_active_set(2);
    // The two sides see different numbers: the application is told 1, while the stored state is 2.
    EXPECT_EQ(1, told);
    GW_WORK_STAT_MAG_S wsm = {};
    ASSERT_EQ(0, wd_gw_wsm_read(&wsm));
    EXPECT_EQ(2, wsm.stat);
    EXPECT_EQ(0, wsm.md);
    GW_ENTITY_CBS_S none = {};
    kora_devos_set_gw_cbs(&none);
}

TEST_F(EngineerSync, DescriptionTakesTheEngineeringVersions)
{
    EXPECT_EQ(0, __engr_gw_desc_version_sync()); // nothing stored: nothing to do
    // Two descriptions are at work: this running one, which supplies the device and attribute
    // versions, and the stored one built below, which is brought up to date.
    GW_DESC_IF_S *run = kora_iot_get_gw_if();
    snprintf(run->swv, sizeof run->swv, "1.2.3");
    snprintf(run->dev_swv, sizeof run->dev_swv, "9.9");
    run->attr_num = 1;
    snprintf(run->attr[0].ver, sizeof run->attr[0].ver, "7.0.1");
    // The stored copy already agrees with the engineering versions except for three places: pv is
    // "2.2", dev_swv is empty and the attribute says "7.0.0". A change in them alone must be
    // enough to cause a rewrite.
    GW_DESC_IF_S di = {};
    snprintf(di.pv, sizeof di.pv, "2.2");
    snprintf(di.bv, sizeof di.bv, "40.00");
    snprintf(di.swv, sizeof di.swv, "1.2.3");
    snprintf(di.lpv, sizeof di.lpv, "3.5");
    snprintf(di.cadv, sizeof di.cadv, "1.0.5");
    snprintf(di.cdv, sizeof di.cdv, "1.0.0");
    di.abi = 1;
    di.attr_num = 1;
    snprintf(di.attr[0].ver, sizeof di.attr[0].ver, "7.0.0");
    ASSERT_EQ(0, wd_gw_desc_if_write(&di));
    EXPECT_EQ(0, __engr_gw_desc_version_sync());
    ASSERT_EQ(0, wd_gw_desc_if_read(&di));
    EXPECT_STREQ("2.3", di.pv);
    EXPECT_STREQ("9.9", di.dev_swv);
    EXPECT_STREQ("7.0.1", di.attr[0].ver);
    // The running description is shared by the whole process and would carry these versions into
    // later tests.
    memset(run, 0, sizeof *run);
}

TEST_F(EngineerSync, EventSubscribersRefuseMissingData)
{
    EXPECT_EQ(-2, engr_sub_dev_bind_report(nullptr));
    EXPECT_EQ(-2, engr_sub_dev_unbind_report(nullptr));
    EXPECT_EQ(-2, engr_da_report(nullptr));
    // With real data the answer changes from -2 to -940: the argument is checked before a
    // connected tool is looked for.
    Rec r = {"dev_a", "pk1", 1};
    EXPECT_EQ(-940, engr_sub_dev_bind_report(&r)); // no tool connected
    engr_da_report_rec da = {225, 0, "{}", 2};
    EXPECT_EQ(-940, engr_da_report(&da));
}

TEST(EngineerLinkage, RuleListCheckNamesWhatIsMissing)
{
    // The last row is the one success: a count of 0 needs no modification time, and the error
    // pointer is left null. With a count of 2 the missing time is refused.
    struct Case {
        const char *answer;
        int want;
        const char *err;
    } cases[] = {
        {R"({"totalCount":"3"})", -9, "do not have totalCount"},
        {R"({})", -9, "do not have totalCount"},
        {R"({"totalCount":2,"rules":[]})", -9, "do not have lastGmtModified"},
        {R"({"totalCount":0})", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        cJSON *a = cJSON_Parse(c.answer);
        const char *err = nullptr;
        EXPECT_EQ(c.want, engr_linkage_sync_check(0, a, &err));
        if (c.err)
            EXPECT_STREQ(c.err, err);
        else
            EXPECT_EQ(nullptr, err);
        cJSON_Delete(a);
    }
}

TEST(EngineerUpgradeGate, RefusedUpgradesWaitAnHour)
{
    // Records each delay asked for; static, because the slot's lambda cannot capture.
    static std::vector<uint32_t> restarts;
    gw_netcfg_upper_svc up = {};
    up.upgrade_timer_restart = [](uint32_t ms) {
        restarts.push_back(ms);
        return 0;
    };
    gw_netcfg_upper_svc_set(&up);
    gw_engineer_set_upgrade_allow(1);
    EXPECT_EQ(0, gw_engineer_upgrade_gate());
    EXPECT_TRUE(restarts.empty());
    gw_engineer_set_upgrade_allow(0);
    // The gate answers 0 whether upgrades are allowed or not, so a refusal can be seen only in the
    // timer restart: 60 * 60 * 1000 = 3600000 ms.
    EXPECT_EQ(0, gw_engineer_upgrade_gate());
    ASSERT_EQ(1u, restarts.size());
    EXPECT_EQ(3600000u, restarts[0]);
    // The permission is global; it is given back so that later tests do not find upgrades blocked.
    gw_engineer_set_upgrade_allow(1);
    gw_netcfg_upper_svc_set(nullptr);
}
