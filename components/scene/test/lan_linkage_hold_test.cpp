// The DP reports a member keeps for a master that cannot take them yet: every change in the order
// reported, at most 64 values, each for at most 120 s, drops named in a warning, each value given
// out by one take only; and the flight table of the reports handed to reliable messaging.
#include "lan_linkage_hold.h"

#include "sched_test_util.h"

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

TEST_F(LanLinkageHold, EachChangeIsKeptInOrderAndATakeGivesItOnce)
{
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 0, 100));
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":false}", 0, 101)); // opened and closed
    ASSERT_EQ(0, lan_linkage_hold_put("plug", "{\"1\":true,\"2\":5}", 0, 102));
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 1, 104)); // a query's answer too
    // A report the master did not confirm goes back at its first time, before the later ones.
    ASSERT_EQ(0, lan_linkage_hold_put_at("door", "{\"103\":20}", 0, 99, 105));
    EXPECT_EQ(6, lan_linkage_hold_count());
    EXPECT_EQ((std::vector<std::string>{"door {\"103\":20}", "door {\"101\":true}", "door {\"101\":false}",
                                        "plug {\"1\":true,\"2\":5}", "door query {\"101\":true}"}),
              take(110));
    EXPECT_EQ(0, lan_linkage_hold_count());
    EXPECT_TRUE(take(111).empty()) << "a value given out twice";
}

TEST_F(LanLinkageHold, AValueOlderThanTheLimitIsDroppedWithAWarning)
{
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 0, 1000));
    ASSERT_EQ(0, lan_linkage_hold_put("plug", "{\"1\":true}", 0, 1010));
    EXPECT_EQ((std::vector<std::string>{"plug {\"1\":true}"}), take(1000 + LAN_LINKAGE_HOLD_TTL_S + 1));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("dp 101 of door dropped, kept longer than 120 s"));
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 0, 2000));
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":false}", 0, 2100));
    EXPECT_EQ((std::vector<std::string>{"door {\"101\":false}"}), take(2100 + LAN_LINKAGE_HOLD_TTL_S));
    // A report made too long ago is not kept at all.
    EXPECT_EQ(-6, lan_linkage_hold_put_at("door", "{\"101\":true}", 0, 3000, 3000 + LAN_LINKAGE_HOLD_TTL_S + 1));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("dp 101 of door dropped, reported more than 120 s ago"));
    // Old values also go when new ones come, and the clock's wrap counts as time passing.
    ASSERT_EQ(0, lan_linkage_hold_put("door", "{\"101\":true}", 0, 0xFFFFFFF0u));
    ASSERT_EQ(0, lan_linkage_hold_put("plug", "{\"1\":true}", 0, 0xFFFFFFF0u + LAN_LINKAGE_HOLD_TTL_S + 1));
    EXPECT_EQ(1, lan_linkage_hold_count());
}

TEST_F(LanLinkageHold, AFullTableDropsItsOldestValueNamingDeviceAndDp)
{
    sched_test::LogCapture::get().clear();
    for (int i = 0; i < LAN_LINKAGE_HOLD_MAX; i++)
        ASSERT_EQ(0, lan_linkage_hold_put("door", i % 2 ? "{\"101\":false}" : "{\"101\":true}", 0, 500 + (uint32_t)i));
    EXPECT_EQ(LAN_LINKAGE_HOLD_MAX, lan_linkage_hold_count());
    EXPECT_FALSE(sched_test::LogCapture::get().contains("dropped"));
    // Two values more: the first report gives its one DP, the second loses its first DP.
    ASSERT_EQ(0, lan_linkage_hold_put("plug", "{\"1\":true}", 0, 600));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("held dp reports full: dp 101 of door dropped"));
    std::vector<std::string> got = take(601);
    ASSERT_EQ((size_t)LAN_LINKAGE_HOLD_MAX, got.size());
    EXPECT_EQ("door {\"101\":false}", got.front()) << "the first (true) went";
    EXPECT_EQ("plug {\"1\":true}", got.back());
    // A report of several DPs gives up its oldest values one by one.
    for (int i = 0; i < LAN_LINKAGE_HOLD_MAX - 1; i++)
        ASSERT_EQ(0, lan_linkage_hold_put(("d" + std::to_string(i)).c_str(), "{\"1\":1}", 0, 700));
    ASSERT_EQ(0, lan_linkage_hold_put("sensor", "{\"1\":1,\"2\":2}", 0, 701));
    got = take(702);
    ASSERT_EQ((size_t)LAN_LINKAGE_HOLD_MAX - 1, got.size());
    EXPECT_EQ("d1 {\"1\":1}", got.front());
    EXPECT_EQ("sensor {\"1\":1,\"2\":2}", got.back());
}

// The flight table: what reliable messaging confirms is forgotten, what it gives up, releases
// unconfirmed or drops without a word comes back, merged messages carry their parts' reports.
TEST_F(LanLinkageHold, TheFlightTableGivesBackWhatTheMasterDidNotConfirm)
{
    lan_linkage_flight_clear();
    int m[6];
    auto rept = [](const char *dev, uint32_t at) { return lan_linkage_held_rept{dev, "", "{\"1\":true}", 0, at}; };
    auto devs = [](const std::vector<lan_linkage_held_rept> &v) {
        std::string s;
        for (const auto &r : v)
            s += r.dev_id + " ";
        return s;
    };
    std::vector<lan_linkage_held_rept> lost;
    lan_linkage_flight_add(&m[0], "gwA", rept("a", 10), 10, &lost);
    lan_linkage_flight_add(&m[1], "gwA", rept("b", 11), 11, &lost);
    lan_linkage_flight_add(&m[2], "gwA", rept("c", 12), 12, &lost);
    lan_linkage_flight_add(&m[3], "gwB", rept("d", 13), 13, &lost);
    EXPECT_TRUE(lost.empty());
    // b and c merged into one message; a dropped without a word: the merged one's answer gives a back.
    void *parts[] = {&m[1], &m[2]};
    lan_linkage_flight_merge(parts, 2, &m[4]);
    lan_linkage_flight_lost(&m[1], &lost); // the layer releases a merged part: nothing
    EXPECT_TRUE(lost.empty());
    lan_linkage_flight_done(&m[4], &lost);
    EXPECT_EQ("a ", devs(lost));
    lost.clear();
    lan_linkage_flight_done(&m[4], &lost); // resolved once only
    EXPECT_TRUE(lost.empty());
    // Given up: back. A message to the master followed now stays; one to another goes back.
    lan_linkage_flight_add(&m[5], "gwB", rept("e", 14), 14, &lost);
    lan_linkage_flight_lost(&m[5], &lost);
    EXPECT_EQ("e ", devs(lost));
    lost.clear();
    lan_linkage_flight_not_to("gwB", &lost);
    EXPECT_TRUE(lost.empty());
    lan_linkage_flight_not_to("gwC", &lost);
    EXPECT_EQ("d ", devs(lost));
    lost.clear();
    // A block reused at the same address: the old message was released unannounced.
    lan_linkage_flight_add(&m[0], "gwC", rept("f", 20), 20, &lost);
    lan_linkage_flight_add(&m[0], "gwC", rept("g", 21), 21, &lost);
    EXPECT_EQ("f ", devs(lost));
    lost.clear();
    // Messages too old to keep are forgotten with a warning.
    sched_test::LogCapture::get().clear();
    lan_linkage_flight_add(&m[1], "gwC", rept("h", 200), 200, &lost);
    EXPECT_TRUE(sched_test::LogCapture::get().contains("dp report of g to the master gwC not confirmed: dropped"));
    EXPECT_EQ(1, lan_linkage_flight_count());
    lan_linkage_flight_clear();
}

// A value the master did not confirm is not sent again after a newer value of the same DP that it
// did confirm: it would undo the newer one there.
TEST_F(LanLinkageHold, AnUnconfirmedValueOlderThanAConfirmedOneIsNotSentAgain)
{
    lan_linkage_flight_clear();
    sched_test::LogCapture::get().clear();
    int m[2];
    std::vector<lan_linkage_held_rept> lost;
    lan_linkage_flight_add(&m[0], "gwA", lan_linkage_held_rept{"door", "", "{\"101\":true,\"103\":7}", 0, 10}, 10, &lost);
    lan_linkage_flight_add(&m[1], "gwA", lan_linkage_held_rept{"door", "", "{\"101\":false}", 0, 11}, 11, &lost);
    lan_linkage_flight_lost(&m[0], &lost); // the opening given up
    lan_linkage_flight_done(&m[1], &lost); // the closing confirmed
    ASSERT_EQ(1u, lost.size());
    EXPECT_EQ("{\"103\":7}", lan_linkage_flight_drop_stale(lost[0]));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("dp 101 of door not sent again: a newer value reached the master"));
    EXPECT_EQ("", lan_linkage_flight_drop_stale(lan_linkage_held_rept{"door", "", "{\"101\":true}", 0, 9}));
    // A value newer than the confirmed one, or of another device, goes.
    EXPECT_EQ("{\"101\":true}", lan_linkage_flight_drop_stale(lan_linkage_held_rept{"door", "", "{\"101\":true}", 0, 12}));
    EXPECT_EQ("{\"101\":true}", lan_linkage_flight_drop_stale(lan_linkage_held_rept{"plug", "", "{\"101\":true}", 0, 9}));
    lan_linkage_flight_clear();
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
