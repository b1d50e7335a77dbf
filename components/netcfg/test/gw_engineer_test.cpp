// The engineering folder's files: product list, product lookup, whole-file reads, the
// end-of-engineering copy into the storage folder and the removal of the configuration files.
#include "gw_engineer.h"
#include "gw_engineer_files.h"
#include "gw_netcfg_upper.h"

#include "kora_ws_db_kv.h"
#include "kv_storge.h"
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

namespace {

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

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
        mkdir(root_.at("/data").c_str(), 0755);
        mkdir(store().c_str(), 0755);
        mkdir(engr().c_str(), 0755);
        static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(0, kvs_init("/data/kv/", key, 16));
        ASSERT_EQ(0, gw_engineer_init_pre());
        ASSERT_STREQ("/data/kv/engineer/", engr_config_path_get());
    }
    void TearDown() override { ws_db_uninit(); }
    std::string store() const { return root_.at("/data/kv/"); }
    std::string engr() const { return root_.at("/data/kv/engineer/"); }
    fx::TempRoot root_{false};
};

const char kProducts[] = "{\"products\":[{\"schemaId\":\"x\"},"
                         "{\"pid\":\"abcd1234\",\"deviceKey\":\"dk1\",\"localKey\":\"lk1\"},"
                         "{\"pid\":\"PLUG01\",\"deviceKey\":\"dk2\",\"localKey\":\"lk2\",\"kind\":1}]}";

TEST_F(EngineerFiles, ProductListIsPrivateAndLookupsFollowThePid)
{
    ASSERT_EQ(0, gw_engineer_add_sub_dev_to_list(kProducts, sizeof kProducts - 1));
    struct stat st;
    ASSERT_EQ(0, stat((engr() + "sub_dev.config").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_FALSE(exists(engr() + "sub_dev.config.tmp"));
    EXPECT_EQ(kProducts, slurp(engr() + "sub_dev.config"));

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
        cJSON_Delete(obj);
    }
    cJSON *obj = nullptr;
    EXPECT_EQ(-2, engr_gw_get_schema(nullptr, &obj));
    EXPECT_EQ(-2, engr_gw_get_schema("plug01", nullptr));
    EXPECT_EQ(-2, gw_engineer_add_sub_dev_to_list(nullptr, 0));
}

TEST_F(EngineerFiles, DamagedOrIncompleteProductLists)
{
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
    std::string bin("a\0b}", 4);
    put(engr() + "app.config", bin);
    char *text = nullptr;
    ASSERT_EQ(0, engr_read_file("/data/kv/engineer/app.config", &text));
    EXPECT_EQ(0, memcmp(text, bin.data(), 4));
    EXPECT_EQ(0, text[4]);
    pal_free(text);
    text = nullptr;
    EXPECT_EQ(-1, kora_iot_read_file("/data/kv/engineer/none", &text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(-2, engr_read_file(nullptr, &text));

    ASSERT_EQ(0, wd_common_write("engineer_stat", (const uint8_t *)"2", 1));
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
    const std::string old_body(64 * 1024, 'o'), new_body(64 * 1024, 'n');
    for (const char *name : {"kora_user.db", "kora_enckey.db", "devices.txt", "devflag.ini"}) {
        put(engr() + name, new_body);
        put(store() + name, old_body);
    }
    for (int i = 0; i < 12; i++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                engr_config_files_sync();
        }
        usleep((useconds_t)(i * 300));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        for (const char *name : {"kora_user.db", "kora_enckey.db", "devices.txt", "devflag.ini"}) {
            std::string body = slurp(store() + name);
            EXPECT_TRUE(body == old_body || body == new_body) << name << " after " << i;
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
    EXPECT_TRUE(exists(engr() + "kora_user.db"));
    EXPECT_EQ(0, engr_config_files_remove()); // nothing left to delete

    // The reset: the application's reset callback when it has one, else the files.
    put(engr() + "cloud.config", "x");
    static int removed = 0;
    GW_ENGR_CBS_S cbs = {};
    cbs.cfg_remove = [] { return ++removed == 1 ? 7 : 0; };
    ASSERT_EQ(0, gw_engr_init_cbs(&cbs));
    EXPECT_EQ(7, engr_gw_reset());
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
    EXPECT_EQ(-4, netcfg_subdev_dev_num(&b, &u));
    gw_netcfg_upper_svc_set(nullptr);
}

} // namespace
