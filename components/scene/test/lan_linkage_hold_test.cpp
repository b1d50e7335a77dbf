// The DP reports a member keeps for a master that cannot take them yet: the last value of each DP,
// events apart from query answers, at most 64 values, each for at most 120 s, and each value given
// out by one take only.
#include "lan_linkage_hold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> take(uint32_t now)
{
    std::vector<std::string> out;
    for (const lan_linkage_held_rept &r : lan_linkage_hold_take(now))
        out.push_back(r.dev_id + (r.query ? " query " : " ") + r.dps);
    return out;
}

class LanLinkageHold : public ::testing::Test {
protected:
    void SetUp() override { lan_linkage_hold_clear(); }
    void TearDown() override { lan_linkage_hold_clear(); }
};

TEST_F(LanLinkageHold, EachDpKeepsItsLastValueAndATakeGivesItOnce)
{
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":false}", 0, 100));
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 0, 101));
    ASSERT_EQ(0, lan_linkage_hold_put("plug", "{\"1\":true,\"2\":5}", 0, 102));
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"103\":20}", 0, 103));
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 1, 104)); // a query's answer stays apart
    EXPECT_EQ(5, lan_linkage_hold_count());
    EXPECT_EQ((std::vector<std::string>{"door {\"101\":true,\"103\":20}", "plug {\"1\":true,\"2\":5}",
                                        "door query {\"101\":true}"}),
              take(110));
    EXPECT_EQ(0, lan_linkage_hold_count());
    EXPECT_TRUE(take(111).empty()) << "a value given out twice";
}

TEST_F(LanLinkageHold, AValueOlderThanTheLimitIsDropped)
{
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 0, 1000));
    ASSERT_EQ(0, lan_linkage_hold_put("plug", "{\"1\":true}", 0, 1010));
    EXPECT_EQ((std::vector<std::string>{"plug {\"1\":true}"}), take(1000 + LAN_LINKAGE_HOLD_TTL_S + 1));
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 0, 2000));
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":false}", 0, 2100)); // a newer value, a new age
    EXPECT_EQ((std::vector<std::string>{"door {\"101\":false}"}), take(2100 + LAN_LINKAGE_HOLD_TTL_S));
    // Old values also go when new ones come, and the clock's wrap counts as time passing.
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 0, 0xFFFFFFF0u));
    ASSERT_EQ(0, lan_linkage_hold_put("plug", "{\"1\":true}", 0, 0xFFFFFFF0u + LAN_LINKAGE_HOLD_TTL_S + 1));
    EXPECT_EQ(1, lan_linkage_hold_count());
}

TEST_F(LanLinkageHold, AFullTableDropsItsOldestValue)
{
    for (int i = 0; i < LAN_LINKAGE_HOLD_MAX + 1; i++)
        ASSERT_EQ(0, lan_linkage_hold_put(("dev" + std::to_string(i)).c_str(), "{\"1\":1}", 0, 500 + (uint32_t)i));
    EXPECT_EQ(LAN_LINKAGE_HOLD_MAX, lan_linkage_hold_count());
    std::vector<std::string> got = take(600);
    ASSERT_EQ((size_t)LAN_LINKAGE_HOLD_MAX, got.size());
    EXPECT_EQ("dev1 {\"1\":1}", got.front());
    EXPECT_EQ("dev" + std::to_string(LAN_LINKAGE_HOLD_MAX) + " {\"1\":1}", got.back());
    // A value updated later is younger than the ones kept after it first.
    for (int i = 0; i < LAN_LINKAGE_HOLD_MAX; i++)
        ASSERT_EQ(0, lan_linkage_hold_put(("dev" + std::to_string(i)).c_str(), "{\"1\":1}", 0, 700 + (uint32_t)i));
    ASSERT_EQ(0, lan_linkage_hold_put("dev0", "{\"1\":2}", 0, 800));
    ASSERT_EQ(0, lan_linkage_hold_put("new", "{\"1\":3}", 0, 801));
    got = take(802);
    ASSERT_EQ((size_t)LAN_LINKAGE_HOLD_MAX, got.size());
    EXPECT_EQ("dev0 {\"1\":2}", got.front());
    EXPECT_EQ("dev2 {\"1\":1}", got[1]) << "dev1, the oldest, went";
    EXPECT_EQ("new {\"1\":3}", got.back());
}

TEST_F(LanLinkageHold, RefusedReports)
{
    const struct {
        const char *dev, *dps;
        int rc;
    } rows[] = {
        {nullptr, "{\"1\":true}", -2}, {"", "{\"1\":true}", -2}, {"door", nullptr, -2},
        {"door", "[1]", -8},           {"door", "{\"1\":", -8},  {"door", "true", -8},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.rc, lan_linkage_hold_put(r.dev, r.dps, 0, 1)) << (r.dps ? r.dps : "null");
    EXPECT_EQ(0, lan_linkage_hold_count());
}

} // namespace
