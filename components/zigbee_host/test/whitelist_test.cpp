// The join whitelist on the driven clock: expiry, renewal, case-sensitive ids, long ids, and
// concurrent adds and checks.
#include "kora_gw_host_whitelist.h"

#include "zb_host_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(JoinWhitelist, ExpiryRenewalAndCase)
{
    ASSERT_EQ(kora_gw_host_whitelist_add("00124b00000000a1", 60), 0);
    struct {
        uint32_t after_s;     // driven clock advance before the check
        const char *id;
        int on_list;
    } cases[] = {
        {0, "00124b00000000a1", 1},
        {0, "00124B00000000A1", 0}, // case matters
        {0, "00124b00000000a", 0},  // a prefix is another id
        {60, "00124b00000000a1", 1}, // expiry equal to now: still on
        {1, "00124b00000000a1", 0},
        {0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id ? c.id : "null");
        zbh::advance_s(c.after_s);
        EXPECT_EQ(kora_gw_host_whitelist_check(c.id), c.on_list);
    }
    EXPECT_EQ(kora_gw_host_whitelist_add(nullptr, 60), -1);

    // A second add renews the one entry.
    zbh::log_clear();
    ASSERT_EQ(kora_gw_host_whitelist_add("00124b00000000b2", 10), 0);
    ASSERT_EQ(kora_gw_host_whitelist_add("00124B00000000B2", 10), 0);
    zbh::advance_s(8);
    ASSERT_EQ(kora_gw_host_whitelist_add("00124b00000000b2", 10), 0);
    EXPECT_EQ(zbh::log_count("dev[00124b00000000b2] update timeout"), 1);
    zbh::advance_s(5);
    EXPECT_EQ(kora_whitelist_mgr_check("00124b00000000b2"), 1);
    EXPECT_EQ(kora_whitelist_mgr_check("00124B00000000B2"), 0); // its own expiry passed
    zbh::advance_s(6);
    EXPECT_EQ(kora_whitelist_mgr_check("00124b00000000b2"), 0);
}

TEST(JoinWhitelist, IdsKeepAtMost32Characters)
{
    const std::string id40(40, 'c');
    ASSERT_EQ(kora_gw_host_whitelist_add(id40.c_str(), 30), 0);
    EXPECT_EQ(kora_gw_host_whitelist_check(id40.substr(0, 32).c_str()), 1);
}

TEST(JoinWhitelist, ConcurrentAddsAndChecks)
{
    std::vector<std::thread> t;
    for (int k = 0; k < 4; k++)
        t.emplace_back([k] {
            for (int i = 0; i < 200; i++) {
                std::string id = "thread" + std::to_string(k) + "-" + std::to_string(i % 20);
                EXPECT_EQ(kora_gw_host_whitelist_add(id.c_str(), 100), 0);
                EXPECT_EQ(kora_gw_host_whitelist_check(id.c_str()), 1);
            }
        });
    for (auto &th : t)
        th.join();
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(kora_gw_host_whitelist_check(("thread" + std::to_string(k) + "-19").c_str()), 1);
}

} // namespace
