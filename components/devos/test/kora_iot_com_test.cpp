// Kit core initialisation with a parameter record that leaves the stores to the caller.
#include "kora_iot_com.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_iot_com_api.h"
#include "kora_tls.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "kora_tls_rand.h"
#include "kora_ws_db_kv.h"
#include "kv_storage.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_early_inits;

int on_early_init(void *)
{
    g_early_inits++;
    return 0;
}

std::mutex g_log_mu;
std::vector<std::string> g_log;

void capture(const char *line)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.push_back(line);
}

bool logged_within(const std::string &part, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        {
            std::lock_guard<std::mutex> g(g_log_mu);
            for (const std::string &l : g_log)
                if (l.find(part) != std::string::npos)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

} // namespace

TEST(KoraIotComInit, WithoutInitDbTheStoresWaitAndTheRandomGeneratorWaitsForDbInit)
{
    fx::TempRoot root;
    ASSERT_EQ(mkdir(root.at("/customer/seq").c_str(), 0755), 0);
    qx_subscribe_event(EVENT_EARLY_INIT, "test_early", on_early_init, SUBSCRIBE_TYPE_NORMAL);

    kora_iot_com_init_param p = {};
    p.init_db = 0;
    p.log_seq_path = "/customer/seq/";
    ASSERT_EQ(kora_iot_com_init("/customer/kora/", &p), 0);

    EXPECT_EQ(g_early_inits, 1);
    EXPECT_FALSE(exists(root.at("/customer/kora/kora_user.db")));
    uint8_t v = 1;
    EXPECT_EQ(wd_common_write("k", &v, 1), KVS_ERR_NOT_OPENED);
    unsigned char buf[8];
    EXPECT_EQ(kora_tls_drbg_random(nullptr, buf, sizeof buf), -1); // not seeded yet
    EXPECT_TRUE(exists(root.at("/customer/seq/log_seq_stat")));
    EXPECT_FALSE(exists(root.at("/customer/kora/log_seq_stat")));

    // The caller opens the stores later: the folder is made, "db.init" seeds the generator.
    ASSERT_EQ(kora_iot_com_db_init("/customer/kora/"), 0);
    EXPECT_TRUE(exists(root.at("/customer/kora/kora_user.db")));
    EXPECT_TRUE(exists(root.at("/customer/kora/rcdDb")));
    EXPECT_EQ(kora_tls_drbg_random(nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(wd_common_write("k", &v, 1), 0);
    EXPECT_EQ(g_early_inits, 1);
}

TEST(KoraIotComInit, TlsHooksAreInstalledAndACloudCertificateFailureRefreshesTheEndpoints)
{
    fx::TempRoot root;
    kora_iot_com_init_param p = {};
    p.init_db = 0;
    ASSERT_EQ(kora_iot_com_init("/customer/kora/", &p), 0);
    EXPECT_EQ(kora_tls_get_event_cb(), &kora_iot_tls_event_cb);

    pal_log_add_output("com_test", capture);
    snprintf(get_gw_cntl()->gw_actv.h_url, sizeof get_gw_cntl()->gw_actv.h_url, "%s", "https://api.example.test/");
    // Another host's certificate failure fetches that host's CA, not the endpoints.
    kora_iot_tls_event_cb(0, "other.example.test", nullptr);
    // The cloud's own: without a link the refresh waits; once the link is up it asks anew.
    fx::set_nw_status(0);
    kora_iot_tls_event_cb(0, "api.example.test", nullptr);
    EXPECT_FALSE(logged_within("require New CA", 300));
    fx::set_nw_status(1);
    EXPECT_TRUE(logged_within("local cert exipred. require New CA", 5000));
    pal_log_remove_output("com_test");
}
