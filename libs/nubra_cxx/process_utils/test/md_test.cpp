#include "nubra_md.h"

#include "test_fixtures.h"

#include <gtest/gtest.h>

namespace {

struct Comp : nubra::MD {};

TEST(Registry, MissingNameIsNullAndAddsNothing)
{
    EXPECT_EQ(nullptr, nubra::MD::get("never"));
    EXPECT_EQ(nullptr, nubra::MD::get("never"));
    EXPECT_EQ(0u, nubra::MD::status_get("never"));
}

TEST(Registry, FirstRegistrationOfANameStays)
{
    Comp a, b;
    nubra::MD::reg(&a, "dc");
    nubra::MD::reg(&b, "dc");
    EXPECT_EQ(&a, nubra::MD::get("dc"));
    EXPECT_EQ(&a, nubra::MD::wait_get("dc"));
}

TEST(Registry, StatusBits)
{
    Comp c;
    EXPECT_EQ(0, nubra::MD::status_set("status_none", 0x5));
    nubra::MD::reg(&c, "status_one");
    EXPECT_EQ(1, nubra::MD::status_set("status_one", 0x5));
    EXPECT_EQ(5u, nubra::MD::status_get("status_one"));
    EXPECT_EQ(1, nubra::MD::status_clear("status_one", 0x4));
    EXPECT_EQ(1u, nubra::MD::status_get("status_one"));
    EXPECT_EQ(0, nubra::MD::status_clear("status_none", 0x1));

    Comp unknown;
    EXPECT_EQ(0, nubra::MD::status_set_by_ptr(&unknown, 0x8));
    EXPECT_EQ(1, nubra::MD::status_set_by_ptr(&c, 0x8));
    EXPECT_EQ(9u, nubra::MD::status_get("status_one"));
    EXPECT_EQ(1, nubra::MD::status_clear_by_ptr(&c, 0x9));
    EXPECT_EQ(0u, nubra::MD::status_get("status_one"));
}

TEST(PopenRead, KeepsTheFirst1024Bytes)
{
    fx::TempRoot root;
    std::string out = "stale";
    ASSERT_EQ(0, nubra_popen_read("head -c 3000 /dev/zero | tr '\\0' x", out));
    EXPECT_EQ(std::string(1024, 'x'), out);
    ASSERT_EQ(0, nubra_popen_read("true", out));
    EXPECT_EQ("", out);
    EXPECT_EQ(0, nubra_popen_compare("echo abc", "abc\n", -1));
    EXPECT_EQ(0, nubra_popen_compare("echo abcdef", "abcX", 3));
    EXPECT_EQ(1, nubra_popen_compare("echo abc", "abd", -1));
}

} // namespace
