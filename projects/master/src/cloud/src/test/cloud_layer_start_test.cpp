// The cloud adapter brings the gateway layer's common services up: on the PC configuration of the
// built master, the stores, log sequences and work queues run under the storage folder of the root.
#include "cloud.h"

#include "base_event.h"
#include "kora_app_config.h"
#include "kora_iot_com.h"
#include "kora_tls_rand.h"
#include "kora_ws_db_kv.h"
#include "log_seq.h"
#include "panel_pc_layout.h"
#include "pal_workq_service.h"
#include "quarn_ipc.h"
#include "rcd_db.h"
#include "stTask.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kStorage = "/customer/kora/";

std::mutex g_events_mutex;
std::vector<std::string> g_events;

int on_db_init(void *)
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.push_back(EVENT_DB_INIT);
    return 0;
}

int on_early_init(void *)
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.push_back(EVENT_EARLY_INIT);
    return 0;
}

// One root with the master's PC configuration and one started adapter for the whole binary.
struct Env {
    fx::TempRoot root;
    app::Cloud *cloud = nullptr;

    Env()
    {
        EXPECT_EQ(app::panel_pc_layout(), 0);
        qx_subscribe_event(EVENT_DB_INIT, "test_db", on_db_init, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_EARLY_INIT, "test_early", on_early_init, SUBSCRIBE_TYPE_NORMAL);
        stTask_init();
        quarn_ipc_msgq_init();
        cloud = new app::Cloud();
    }
    std::string at(const std::string &logical) const { return root.at(logical); }
};

Env &env()
{
    static Env *e = new Env();
    return *e;
}

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool wait_for_text(const std::string &path, const std::string &what, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string s;
    do {
        if (fx::read_file(path, &s) && s.find(what) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

void set_promise(void *data)
{
    static_cast<std::promise<std::thread::id> *>(data)->set_value(std::this_thread::get_id());
}

} // namespace

TEST(CloudLayerStart, StoresOpenUnderThePcStoragePath)
{
    Env &e = env();
    ASSERT_STREQ(kora_app_config_get()->storage_path, kStorage.c_str());
    // The store is laid out at its initial size and grows with what the started gateway writes.
    EXPECT_GE(file_size(e.at(kStorage + "kora_user.db")), 28700);
    EXPECT_GT(file_size(e.at(kStorage + "kora_enckey.db")), 0);
    struct stat st;
    EXPECT_EQ(stat(e.at(kStorage + "rcdDb").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_STREQ(rcd_file_get_path(), "/customer/kora//rcdDb/"); // logical, rooted by the store
    // Nothing was laid out under a second copy of the root.
    EXPECT_NE(access(e.at(e.root.path() + kStorage).c_str(), F_OK), 0);
}

TEST(CloudLayerStart, DbInitComesBeforeEarlyInitAndSeedsTheRandomGenerator)
{
    env();
    {
        std::lock_guard<std::mutex> lock(g_events_mutex);
        EXPECT_EQ(g_events, (std::vector<std::string>{EVENT_DB_INIT, EVENT_EARLY_INIT}));
    }
    unsigned char buf[16];
    EXPECT_EQ(kora_tls_drbg_random(nullptr, buf, sizeof buf), 0); // -1 while unseeded
}

TEST(CloudLayerStart, AStoredValueSurvivesAReopenOfTheStore)
{
    Env &e = env();
    const uint8_t value[] = "panel value \x01\x02";
    ASSERT_EQ(wd_common_write("g3_kv_probe", value, sizeof value), 0);
    ASSERT_EQ(ws_db_uninit(), 0);
    ASSERT_EQ(ws_db_init(kStorage.c_str(), nullptr), 0);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(wd_common_read("g3_kv_probe", &data, &len), 0);
    ASSERT_GE(len, sizeof value);
    EXPECT_EQ(std::string((char *)data, sizeof value), std::string((const char *)value, sizeof value));
    wd_common_free(data);
    EXPECT_GT(file_size(e.at(kStorage + "kora_user.db")), 28700);
}

TEST(CloudLayerStart, WorkQueuesRunTheirItemsOnTheirOwnThreads)
{
    env();
    for (int id : {WORKQ_SYSTEM, WORKQ_HIGHTPRI}) {
        std::promise<std::thread::id> ran;
        auto done = ran.get_future();
        ASSERT_EQ(pal_workq_schedule(id, set_promise, &ran), 0) << id;
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << id;
        EXPECT_NE(done.get(), std::this_thread::get_id());
    }
}

TEST(CloudLayerStart, AnOfflineLogSequenceIsSpooledInTheStorageFolder)
{
    Env &e = env();
    EXPECT_GE(file_size(e.at(kStorage + "log_seq_stat")), 0);
    ASSERT_EQ(log_seq_record("g3seq", 1, LS_TYPE_INT, 5), 0);
    ASSERT_EQ(log_seq_record_report("g3seq", 2, LS_TYPE_INT, -1), 0);
    EXPECT_TRUE(wait_for_text(e.at(kStorage + "logseq0"), "[1:5 | 2:-1]/", 10000));
    std::string spooled;
    fx::read_file(e.at(kStorage + "logseq0"), &spooled);
    EXPECT_EQ(spooled.rfind("g3seq | 3.11.2 | ", 0), 0u) << spooled;
}

// A storage folder the stores cannot use stops the start-up with the store's code.
TEST(CloudLayerStartDeathTest, AnUnusableStorageFolderFailsTheStart)
{
    struct Case {
        const char *config;
        int code;
    } cases[] = {
        {"{\"pid\":\"p1\"}", 2},                                  // no storage_path: -2
        {"{\"pid\":\"p1\",\"storage_path\":\"/customer/plain/\"}", 9}, // a file: no key file, -9
    };
    // Each case in a fresh process: the configuration is taken once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                int ret;
                {
                    fx::TempRoot root;
                    fx::write_file(root.at("/appconfigs/config_pro.json"), c.config);
                    fx::write_file(root.at("/customer/plain"), "x");
                    ret = app::cloud_main();
                }
                _exit(-ret);
            },
            ::testing::ExitedWithCode(c.code), "")
            << c.config;
    }
}
