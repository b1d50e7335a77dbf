// Cloud settings file: missing, malformed, and typed reads.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cloud_link_test_util.h"
#include "kora_cloud_cfg.h"

TEST(KoraCloudCfg, MissingOrMalformedFileGivesNoSettings) {
    fx::TempRoot root(false);
    kora_cloud_cfg_reset();
    char buf[8];
    EXPECT_EQ(-6, kora_cloud_cfg_load());
    EXPECT_EQ(-6, kora_cloud_cfg_get_str("k", buf, sizeof buf));
    // A file that appears later is found without a reload.
    mkdir(root.at("/appconfigs").c_str(), 0755);
    ASSERT_TRUE(fx::write_file(root.at(KORA_CLOUD_CFG_FILE), "{\"k\":\"v\"}"));
    EXPECT_EQ(1, kora_cloud_cfg_get_str("k", buf, sizeof buf));
    for (const char *bad : {"{\"k\":", "[1,2]", "\"text\""}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(clt::write_cloud_cfg(root, bad));
        EXPECT_EQ(-8, kora_cloud_cfg_load());
        EXPECT_EQ(-6, kora_cloud_cfg_get_str("k", buf, sizeof buf));
    }
}

TEST(KoraCloudCfg, TypedReads) {
    fx::TempRoot root(false);
    ASSERT_TRUE(clt::write_cloud_cfg(root, "{\"s\":\"abc\",\"n\":42,\"o\":{\"a\":\"b\"}}"));
    char buf[4];
    int n = 0;
    EXPECT_EQ(3, kora_cloud_cfg_get_str("s", buf, sizeof buf));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(-1, kora_cloud_cfg_get_str("s", buf, 3)); // no room for the terminator
    EXPECT_EQ(-6, kora_cloud_cfg_get_str("n", buf, sizeof buf)); // not a text
    EXPECT_EQ(-6, kora_cloud_cfg_get_str("missing", buf, sizeof buf));
    EXPECT_EQ(-2, kora_cloud_cfg_get_str(nullptr, buf, sizeof buf));
    EXPECT_EQ(0, kora_cloud_cfg_get_int("n", &n));
    EXPECT_EQ(42, n);
    EXPECT_EQ(-6, kora_cloud_cfg_get_int("s", &n));
    cJSON *o = kora_cloud_cfg_dup("o");
    ASSERT_TRUE(cJSON_IsObject(o));
    EXPECT_STREQ("b", cJSON_GetObjectItem(o, "a")->valuestring);
    cJSON_Delete(o);
    // A changed file is seen after a reload.
    ASSERT_TRUE(clt::write_cloud_cfg(root, "{\"s\":\"xy\"}"));
    EXPECT_EQ(2, kora_cloud_cfg_get_str("s", buf, sizeof buf));
    kora_cloud_cfg_reset();
}
