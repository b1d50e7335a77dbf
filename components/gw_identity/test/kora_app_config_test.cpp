// The application configuration is taken once per process, so each case runs in a child process.
#include "kora_app_config.h"

#include "pal_log.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

std::string g_log;

void capture(const char *text)
{
    g_log += text;
}

// Root with the configuration file (null: no file) and a log that the child collects.
struct Child {
    fx::TempRoot root;
    explicit Child(const char *config)
    {
        if (config)
            fx::write_file(root.at("/appconfigs/config_pro.json"), config);
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("test", capture);
    }
    bool logged(const char *text) const { return g_log.find(text) != std::string::npos; }
};

const char *str_or_null(const char *s)
{
    return s ? s : "(null)";
}

#define IN_CHILD(body) EXPECT_EXIT({ body; exit(::testing::Test::HasFailure() ? 1 : 0); }, ::testing::ExitedWithCode(0), "")

} // namespace

// Settings that carry key material (the LAN frame keys' seeds) keep their values out of the log.
TEST(KoraAppConfig, SeedsAreHiddenInTheLoggedSettings)
{
    IN_CHILD({
        Child c("{\"pid\":\"p123\",\"lan_net_svr_seed\":\"00112233445566778899aabbccddeeff\","
                "\"lan_app_key_seed\":\"ffeeddccbbaa99887766554433221100\"}");
        ASSERT_EQ(kora_app_config_load("/appconfigs/config_pro.json"), 0);
        EXPECT_TRUE(c.logged("\"pid\":\"p123\",\"lan_net_svr_seed\":\"<hidden>\",\"lan_app_key_seed\":\"<hidden>\""))
            << g_log;
        EXPECT_FALSE(c.logged("00112233"));
        EXPECT_FALSE(c.logged("ffeeddcc"));
    });
}

TEST(KoraAppConfig, FullDocumentFillsEveryField)
{
    IN_CHILD({
        Child c("{\"product_name\":\"panel\",\"product_model\":\"m1\",\"pid\":\"p123\","
                "\"storage_path\":\"/customer/kora/\",\"log_path\":\"/customer/log/\","
                "\"cache_path\":\"/tmp/c/\",\"bin_path\":\"/customer/bin/\","
                "\"backup_path\":\"/customer/bak/\",\"sync_systime\":2,\"kora\":{\"zigbee\":{}}}");
        ASSERT_EQ(kora_app_config_load("/appconfigs/config_pro.json"), 0);
        KORA_APP_CONFIG_S *cfg = kora_app_config_get();
        EXPECT_STREQ(cfg->product_name, "panel");
        EXPECT_STREQ(cfg->product_model, "m1");
        EXPECT_STREQ(cfg->pid, "p123");
        EXPECT_STREQ(cfg->storage_path, "/customer/kora/");
        EXPECT_STREQ(cfg->log_path, "/customer/log/");
        EXPECT_STREQ(cfg->cache_path, "/tmp/c/");
        EXPECT_STREQ(cfg->bin_path, "/customer/bin/");
        EXPECT_STREQ(cfg->backup_path, "/customer/bak/");
        EXPECT_EQ(cfg->sync_systime, 1);
        EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(cfg->root, "kora")));
        EXPECT_EQ(kora_app_config_is_loaded(), 1);
        EXPECT_TRUE(c.logged("load config success"));
    });
}

struct FailCase {
    const char *name;
    const char *config; // null: no file
    int result;
    const char *log;
};

class KoraAppConfigFail : public ::testing::TestWithParam<FailCase> {};

TEST_P(KoraAppConfigFail, LeavesTheModuleEmptyAndALaterLoadSucceeds)
{
    const FailCase &fc = GetParam();
    IN_CHILD({
        Child c(fc.config);
        EXPECT_EQ(kora_app_config_load("/appconfigs/config_pro.json"), fc.result);
        EXPECT_TRUE(c.logged(fc.log)) << g_log;
        EXPECT_EQ(kora_app_config_is_loaded(), 0);
        EXPECT_EQ(kora_app_config_get()->root, nullptr);
        fx::write_file(c.root.at("/appconfigs/config_pro.json"), "{\"pid\":\"later\"}");
        EXPECT_EQ(kora_app_config_load("/appconfigs/config_pro.json"), 0);
        EXPECT_STREQ(str_or_null(kora_app_config_get()->pid), "later");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KoraAppConfigFail,
    ::testing::Values(FailCase{"missing", nullptr, -1, "file size error"},
                      FailCase{"empty", "", -1, "file size error, 0"},
                      FailCase{"brace", "{", -8, "file parse error"},
                      FailCase{"garbage", "pid = 3", -8, "file parse error"}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

TEST(KoraAppConfig, DefaultsAndTypes)
{
    IN_CHILD({
        // No bin/backup path: both take storage_path; a boolean sync_systime counts as 0; keys in
        // capitals are found; a number where a text belongs is null.
        Child c("{\"STORAGE_PATH\":\"/s/\",\"sync_systime\":true,\"pid\":7}");
        ASSERT_EQ(kora_app_config_load("/appconfigs/config_pro.json"), 0);
        KORA_APP_CONFIG_S *cfg = kora_app_config_get();
        EXPECT_STREQ(str_or_null(cfg->storage_path), "/s/");
        EXPECT_STREQ(str_or_null(cfg->bin_path), "/s/");
        EXPECT_STREQ(str_or_null(cfg->backup_path), "/s/");
        EXPECT_NE(cfg->bin_path, cfg->storage_path); // copies of their own
        EXPECT_EQ(cfg->sync_systime, 0);
        EXPECT_EQ(cfg->pid, nullptr);
    });
}

TEST(KoraAppConfig, NoStoragePathLeavesAllThreeNull)
{
    IN_CHILD({
        Child c("{\"pid\":\"x\"}");
        ASSERT_EQ(kora_app_config_load("/appconfigs/config_pro.json"), 0);
        KORA_APP_CONFIG_S *cfg = kora_app_config_get();
        EXPECT_EQ(cfg->storage_path, nullptr);
        EXPECT_EQ(cfg->bin_path, nullptr);
        EXPECT_EQ(cfg->backup_path, nullptr);
    });
}

TEST(KoraAppConfig, SecondLoadOrSetKeepsTheFirstValues)
{
    IN_CHILD({
        Child c("{\"pid\":\"first\"}");
        ASSERT_EQ(kora_app_config_load("/appconfigs/config_pro.json"), 0);
        fx::write_file(c.root.at("/appconfigs/other.json"), "{\"pid\":\"second\"}");
        EXPECT_EQ(kora_app_config_load("/appconfigs/other.json"), 0);
        EXPECT_TRUE(c.logged("config exists, wont load again"));
        cJSON *doc = cJSON_Parse("{\"pid\":\"third\"}");
        EXPECT_EQ(kora_set_config(doc), 0);
        EXPECT_TRUE(c.logged("config exists, wont set again"));
        cJSON_Delete(doc);
        EXPECT_STREQ(kora_app_config_get()->pid, "first");
    });
}

TEST(KoraAppConfig, NullArgumentsAndTheCallersDocument)
{
    IN_CHILD({
        Child c(nullptr);
        EXPECT_EQ(kora_app_config_load(nullptr), -2);
        EXPECT_TRUE(c.logged("file is null"));
        EXPECT_EQ(kora_set_config(nullptr), -2);
        EXPECT_TRUE(c.logged("root is null"));
        // The record keeps a copy: the caller may delete its document.
        cJSON *doc = cJSON_Parse("{\"cache_path\":\"/tmp/x/\"}");
        EXPECT_EQ(kora_set_config(doc), 0);
        cJSON_Delete(doc);
        EXPECT_STREQ(kora_app_config_get()->cache_path, "/tmp/x/");
        EXPECT_STREQ(cJSON_GetObjectItem(kora_app_config_get()->root, "cache_path")->valuestring, "/tmp/x/");
    });
}
