// The trust centre's keys from their settings file: taken only from a private regular file, each
// key on its own; the protocol defaults otherwise; no key in a log line.
#include "framework/network-creator-security.h"
#include "kora_gw_host.h"
#include "zb_host_fixture.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string hex(const uint8_t *k)
{
    std::string s;
    char b[3];
    for (int i = 0; i < NCS_KEY_LEN; i++) {
        snprintf(b, sizeof(b), "%02x", k[i]);
        s += b;
    }
    return s;
}

const char *const k_tc = "5a6967426565416c6c69616e63653039";
const char *const k_dist = "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
const char *const k_safe = "404142434445464748494a4b4c4d4e4f";
const char *const k_tc2 = "00112233445566778899aabbccddeeff";

TEST(JoinKeys, SettingsFile)
{
    fx::TempRoot root;
    mkdir(root.at("/appconfigs").c_str(), 0755);
    const std::string file = root.at(ZB_HOST_JOIN_KEYS_FILE);
    const std::string good = std::string("{\"tc_link_key\":\"") + k_tc2 + "\",\"safemode_key\":\"" + k_safe + "\"}";
    const struct {
        const char *what;
        std::string text; // empty: no file
        mode_t mode;
        bool link;
        int rc;
        const char *tc;
        const char *safe; // null: not set
    } cases[] = {
        {"no file", "", 0600, false, -1, k_tc, nullptr},
        {"private file", good, 0600, false, 0, k_tc2, k_safe},
        {"readable by others", good, 0644, false, -1, k_tc, nullptr},
        {"a symbolic link", good, 0600, true, -1, k_tc, nullptr},
        {"a key of 31 digits", std::string("{\"safemode_key\":\"") + std::string(k_safe).substr(1) + "\"}", 0600, false,
         -1, k_tc, nullptr},
        {"not hexadecimal", std::string("{\"tc_link_key\":\"zz") + std::string(k_tc2).substr(2) + "\"}", 0600, false, -1,
         k_tc, nullptr},
        {"not JSON", "tc_link_key", 0600, false, -1, k_tc, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(file.c_str());
        unlink((file + ".real").c_str());
        if (!c.text.empty()) {
            std::string target = c.link ? file + ".real" : file;
            ASSERT_TRUE(fx::write_file(target, c.text));
            ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
            if (c.link) {
                ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
            }
        }
        zbh::log_clear();
        EXPECT_EQ(kora_gw_host_join_keys_load(ZB_HOST_JOIN_KEYS_FILE), c.rc);
        ncs_settings s;
        ncs_settings_copy(&s);
        EXPECT_EQ(hex(s.tc_link_key), c.tc);
        EXPECT_EQ(hex(s.distributed_key), k_dist);
        EXPECT_EQ(s.safemode_key_set, c.safe != nullptr);
        if (c.safe) {
            EXPECT_EQ(hex(s.safemode_key), c.safe);
        }
        std::string logs = zbh::log_all();
        for (const char *k : {k_tc2, k_safe})
            EXPECT_EQ(logs.find(std::string(k).substr(0, 12)), std::string::npos);
    }
    ncs_settings_apply(nullptr);
}

} // namespace
