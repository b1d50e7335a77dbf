/*
 * Checks that the name cache accepts one initialisation and refuses a second.
 */
#include "dns_cache.h"

#include <gtest/gtest.h>

TEST(DnsCache, InitOnce) {
    EXPECT_EQ(0, init_dns_cache());
    EXPECT_EQ(-1, init_dns_cache());
}
