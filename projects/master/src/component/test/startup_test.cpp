#include "panel_pc_layout.h"

#include "com_led.h"
#include "panel_startup.h"
#include "component_test_env.h"

#include "data_center.h"
#include "pkl_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string read(const std::string &logical)
{
    std::string s;
    fx::read_file(ct::env().root->at(logical), &s);
    return s;
}

void set_ota_flags(bool update, bool reboot)
{
    // The RAM value may already equal the wanted one while the stored one differs (a child process
    // cleared it): flip it in RAM first so that the write is a change and gets stored.
    app::Data_center *d = ct::env().dc_cfg;
    d->z8_dbRam_writeItem("cfg", "ota_update_flag", cJSON_CreateBool(!update), DAS_LOCAL, false);
    d->z8_dbRam_writeItem("cfg", "ota_reboot_flag", cJSON_CreateBool(!reboot), DAS_LOCAL, false);
    d->z8_dbRam_writeItem("cfg", "ota_update_flag", cJSON_CreateBool(update), DAS_LOCAL, true);
    d->z8_dbRam_writeItem("cfg", "ota_reboot_flag", cJSON_CreateBool(reboot), DAS_LOCAL, true);
}

} // namespace

TEST(Startup, VersionFileHoldsTheVersionAndANewline)
{
    ct::env();
    fx::write_file(ct::env().root->at(PANEL_VERSION_FILE), "old version text\n");
    app::quarn_mark_ver();
    EXPECT_EQ(read(PANEL_VERSION_FILE), "1.2.4\n");
}

TEST(Startup, WithoutAPendingUpdateNothingHappens)
{
    set_ota_flags(false, true);
    fx::write_file(ct::env().root->at("/pc/commands.log"), "");
    app::ota_init(2);
    EXPECT_TRUE(ct::env().root->recorded_commands().empty());
    EXPECT_TRUE(ct::env().dc_cfg->quarn_db_read_bool("cfg", "ota_reboot_flag"));
}

// A pending update whose flag another process clears during the wait: the wait ends at the next
// poll, both flags are stored false and the panel reboots (on a PC: recorded, the process ends).
TEST(Startup, PendingUpdateClearsTheFlagsAndReboots)
{
    set_ota_flags(true, true);
    fx::write_file(ct::env().root->at("/pc/commands.log"), "");
    std::string db = ct::env().root->at("/customer/hausgear/quarncfg.db");
    EXPECT_EXIT(
        {
            std::thread other([&] {
                usleep(1500 * 1000);
                app::Data_center peer("/customer/hausgear/quarncfg.db");
                peer.db_clearCfgFlag("ota_update_flag");
            });
            other.detach();
            app::ota_init(30);
            _exit(3); // ota_init does not return
        },
        ::testing::ExitedWithCode(0), "");
    auto cmds = ct::env().root->recorded_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), "reboot");
    app::Data_center fresh("/customer/hausgear/quarncfg.db");
    EXPECT_FALSE(fresh.read_cfgOtaUpdate(true));
    EXPECT_FALSE(fresh.quarn_db_read_bool("cfg", "ota_reboot_flag"));
}

TEST(Startup, PendingUpdateWaitsAtMostItsLimit)
{
    set_ota_flags(true, false);
    EXPECT_EXIT(
        {
            dup2(2, 1); // the panel log lines to standard error, where the test reads them
            app::ota_init(2);
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "pro updating\\.+\\[0\\].*\n.*pro updating\\.+\\[1\\]");
    app::Data_center fresh("/customer/hausgear/quarncfg.db");
    EXPECT_FALSE(fresh.read_cfgOtaUpdate(true));
}

TEST(Startup, PcLayoutWritesOnlyMissingFiles)
{
    fx::TempDir root;
    mkdir((root.path() + "/appconfigs").c_str(), 0755);
    pkl_root_set(root.path().c_str());
    struct Restore {
        ~Restore() { pkl_root_set(ct::env().root->path().c_str()); }
    } restore;
    ASSERT_EQ(app::panel_pc_layout(), 0);
    std::string cfg, devtp;
    ASSERT_TRUE(fx::read_file((root.path() + "/appconfigs/config_pro.json"), &cfg));
    cJSON *doc = cJSON_Parse(cfg.c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "storage_path")->valuestring, "/customer/kora/");
    cJSON_Delete(doc);
    ASSERT_TRUE(fx::read_file((root.path() + "/appconfigs/dev.cfg"), &devtp));
    EXPECT_EQ(devtp, "1\n");
    // The outside addresses of a PC run are loopback, in files a person can edit.
    com::led_net_settings net = com::led_net_settings_load();
    EXPECT_EQ(net.ping_targets, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(net.ntp_host, "127.0.0.1");
    std::string inst;
    ASSERT_TRUE(fx::read_file((root.path() + "/appconfigs/installer.json"), &inst));
    doc = cJSON_Parse(inst.c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "test_ip")->valuestring, "127.0.0.1");
    EXPECT_EQ(cJSON_GetObjectItem(doc, "test_port")->valueint, 3342);
    cJSON_Delete(doc);
    fx::write_file((root.path() + "/appconfigs/dev.cfg"), "2\n");
    ASSERT_EQ(app::panel_pc_layout(), 0);
    fx::read_file((root.path() + "/appconfigs/dev.cfg"), &devtp);
    EXPECT_EQ(devtp, "2\n");
}

// The SoftAP server's own address on a PC (never LAN control's): written into a new settings file
// and added to one that has no SoftAP address of its own, its other settings kept; a file that
// names an address or a real interface, or that is not JSON, stays as it is.
TEST(Startup, PcLayoutGivesTheSoftApAnAddressOfItsOwn)
{
    struct Row {
        const char *what;
        const char *before; // nullptr: no file
        const char *address; // the "softap_address" after the layout, nullptr: none
        const char *kept_key; // another key that must keep its value
        const char *kept_value;
    } rows[] = {
        {"a new root", nullptr, "127.0.176.1", nullptr, nullptr},
        {"the first runs' loopback interface", "{\"softap_interface\":\"lo\"}\n", "127.0.176.1",
         "softap_interface", "lo"},
        {"no SoftAP setting at all", "{\"ap_key_text\":\"Abcdefgh12345678\"}", "127.0.176.1", "ap_key_text",
         "Abcdefgh12345678"},
        {"an address of the user's", "{\"softap_address\":\"127.0.9.9\"}", "127.0.9.9", nullptr, nullptr},
        {"a real interface", "{\"softap_interface\":\"wlan1\"}", nullptr, "softap_interface", "wlan1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fx::TempDir root;
        mkdir((root.path() + "/appconfigs").c_str(), 0755);
        std::string path = root.path() + "/appconfigs/netcfg.json";
        if (r.before) {
            ASSERT_TRUE(fx::write_file(path, r.before));
        }
        pkl_root_set(root.path().c_str());
        int rc = app::panel_pc_layout();
        pkl_root_set(ct::env().root->path().c_str());
        ASSERT_EQ(rc, 0);
        std::string text;
        ASSERT_TRUE(fx::read_file(path, &text));
        cJSON *doc = cJSON_Parse(text.c_str());
        ASSERT_NE(doc, nullptr) << text;
        const cJSON *a = cJSON_GetObjectItem(doc, "softap_address");
        if (r.address) {
            ASSERT_TRUE(cJSON_IsString(a)) << text;
            EXPECT_STREQ(a->valuestring, r.address);
        } else {
            EXPECT_EQ(a, nullptr) << text;
        }
        if (r.kept_key) {
            const cJSON *k = cJSON_GetObjectItem(doc, r.kept_key);
            ASSERT_TRUE(cJSON_IsString(k)) << text;
            EXPECT_STREQ(k->valuestring, r.kept_value);
        }
        cJSON_Delete(doc);
        EXPECT_NE(0, access((path + ".new").c_str(), F_OK));
    }
    fx::TempDir root;
    mkdir((root.path() + "/appconfigs").c_str(), 0755);
    ASSERT_TRUE(fx::write_file(root.path() + "/appconfigs/netcfg.json", "not json"));
    pkl_root_set(root.path().c_str());
    int rc = app::panel_pc_layout();
    pkl_root_set(ct::env().root->path().c_str());
    EXPECT_EQ(rc, 0);
    std::string text;
    ASSERT_TRUE(fx::read_file(root.path() + "/appconfigs/netcfg.json", &text));
    EXPECT_EQ(text, "not json");
}
