#include "dns_cache.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "kora_cloud_cfg.h"
#include "test_fixtures.h"

TEST(DnsCache, InitOnce) {
    EXPECT_EQ(0, init_dns_cache());
    EXPECT_EQ(-1, init_dns_cache());
}

// Lookups that never leave the machine: dotted texts, dynamic entries and the static table.
TEST(DnsCache, DottedDynamicAndStaticNames) {
    init_dns_cache();
    fx::TempRoot root(false);
    mkdir(root.at("/appconfigs").c_str(), 0755);
    ASSERT_TRUE(fx::write_file(root.at(KORA_CLOUD_CFG_FILE),
                               "{\"dns_static\":{\"broker.test\":\"127.0.0.2\",\"bad.test\":\"nope\"}}"));
    kora_cloud_cfg_reset();
    uint32_t a = 0;
    EXPECT_EQ(0, unw_gethostbyname("10.1.2.3", &a));
    EXPECT_EQ(0x0A010203u, a);
    EXPECT_EQ(0, unw_gethostbyname("broker.test", &a));
    EXPECT_EQ(0x7F000002u, a);
    EXPECT_EQ(-2, unw_gethostbyname(nullptr, &a));
    EXPECT_EQ(-2, unw_gethostbyname("x", nullptr));

    // A dynamic entry is found by any name it contains, and wins over the static table.
    ASSERT_EQ(0, uni_dns_cache_add("broker.test", 0x7F000003));
    EXPECT_EQ(0, unw_gethostbyname("broker", &a));
    EXPECT_EQ(0x7F000003u, a);
    EXPECT_EQ(0, unw_gethostbyname("broker.test", &a));
    EXPECT_EQ(0x7F000003u, a);
    EXPECT_EQ(0, uni_dns_cache_del("broker"));
    EXPECT_EQ(0, unw_gethostbyname("broker.test", &a));
    EXPECT_EQ(0x7F000002u, a);

    EXPECT_EQ(-2, uni_dns_cache_add("h", 0));
    EXPECT_EQ(-2, uni_dns_cache_add(nullptr, 1));
    for (int i = 0; i < DNS_CACHE_SLOTS; i++)
        ASSERT_EQ(0, uni_dns_cache_add(("host" + std::to_string(i) + ".test").c_str(), 0x7F000001));
    EXPECT_EQ(-24, uni_dns_cache_add("one-more.test", 0x7F000001));
    EXPECT_EQ(0, uni_dns_cache_add("host3.test", 0x7F000009)); // an update needs no slot
    EXPECT_EQ(0, unw_gethostbyname("host3.test", &a));
    EXPECT_EQ(0x7F000009u, a);
    EXPECT_EQ(0, uni_dns_cache_clear());
    EXPECT_EQ(0, uni_dns_cache_add("one-more.test", 0x7F000001));
    uni_dns_cache_clear();
    kora_cloud_cfg_reset();
}

// Without the cloud HTTP layer's query the HTTP DNS fails with -1, and a lookup at priority 0 goes
// on to the host table.
TEST(DnsCache, WithoutHttpDnsQueryTheHostTableAnswers) {
    init_dns_cache();
    unw_set_http_dns_query(nullptr);
    fx::TempRoot root(false);
    mkdir(root.at("/appconfigs").c_str(), 0755);
    ASSERT_TRUE(fx::write_file(root.at(KORA_CLOUD_CFG_FILE), "{\"dns_static\":{\"broker.test\":\"127.0.0.2\"}}"));
    kora_cloud_cfg_reset();
    uint32_t a = 0;
    EXPECT_EQ(-1, uni_dns_query_custom("broker.test", &a));
    uni_dns_cache_clear();
    set_dns_cache_priority(0);
    EXPECT_EQ(0, unw_gethostbyname("broker.test", &a));
    EXPECT_EQ(0x7F000002u, a);
    set_dns_cache_priority(2);
}
