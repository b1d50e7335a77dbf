// Kit core initialisation with a parameter record that leaves the stores to the caller.
#include "kora_iot_com.h"

#include "base_event.h"
#include "kora_tls_rand.h"
#include "kora_ws_db_kv.h"
#include "kv_storge.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_early_inits;

int on_early_init(void *)
{
    g_early_inits++;
    return 0;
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
