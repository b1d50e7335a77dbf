// The one-click scene name table: loose matching, the name check with the switch off and on, ids
// cut and kept whole, removal of the newest name, other linkage types, the list and the notices.
#include "scene_linkage_scene_name.h"

#include "pal_log.h"
#include "sched_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sched_test::LogCapture;

// Each test gets an empty captured log and a table made by init, and TearDown takes the table away
// again. Tests turn the name switch on and cannot turn it off, so the ones that expect it off at
// their start rely on this deinit and init cycle.
class SceneName : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::get().clear();
        ASSERT_EQ(0, scene_linkage_name_init());
    }
    void TearDown() override { scene_linkage_name_deinit(); }
    // Size counts the terminator, so the default 21 holds a 20-character id; it must stay within
    // the 64 bytes of buf. A failed lookup and an empty id both come back as "", so pass ret where
    // the difference matters. The prefilled text exposes a lookup that returns 0 without writing
    // buf.
    static std::string id_of(const std::string &name, uint32_t size = 21, int *ret = nullptr)
    {
        char buf[64] = "untouched";
        int r = scene_linkage_name_id_get(name.c_str(), size, buf);
        if (ret)
            *ret = r;
        return r == 0 ? buf : "";
    }
    // (rule id, fixed name) pairs of the list, in its order.
    static std::vector<std::pair<std::string, std::string>> list()
    {
        std::vector<std::pair<std::string, std::string>> out;
        // A null list gives an empty vector, the same as a list with no items, so a test that must
        // tell them apart calls the getter itself. The strings are copied out before the list is
        // freed.
        scene_linkage_name_list *l = scene_linkage_name_list_get();
        if (!l)
            return out;
        for (uint32_t i = 0; i < l->rule_num; i++)
            out.push_back({l->items[i]->rule_id, l->items[i]->name});
        scene_linkage_name_list_free(l);
        return out;
    }
};

TEST_F(SceneName, NamesMatchWithoutUpperCaseLettersAndBlanks)
{
    ASSERT_EQ(0, scene_linkage_name_add(0, "Good Night", "ruleA"));
    // Both the stored and the asked name are folded: " g o o d n i g h t " and "GOOD NIGHT" each
    // become "goodnight".
    for (const char *n : {"Good Night", "goodnight", "GOOD NIGHT", " g o o d n i g h t ", "GoodNight"})
        EXPECT_EQ("ruleA", id_of(n)) << n;
    int ret = 0;
    // A hyphen, a tab and an exclamation mark survive the folding, and "goodnigh" shows that a
    // prefix is no match. A name that is not found gives -6.
    for (const char *n : {"Good-Night", "good\tnight", "goodnigh", "Good Night!"}) {
        EXPECT_EQ("", id_of(n, 21, &ret)) << n;
        EXPECT_EQ(-6, ret) << n;
    }
    // The same name added later points at the later rule; it stays one name.
    ASSERT_EQ(0, scene_linkage_name_add(0, "GOODNIGHT", "ruleB"));
    EXPECT_EQ("ruleB", id_of("good night"));
    // The list getter returns null until the switch is on.
    scene_linkage_oneclick_name_enable_set(1);
    auto l = list();
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ("ruleB", l[0].first);
    // The list shows the folded form, not the text passed to the add call.
    EXPECT_EQ("goodnight", l[0].second);
    // Bytes other than upper-case ASCII letters and blanks are kept, multi-byte characters included.
    ASSERT_EQ(0, scene_linkage_name_add(0, "Sal\xC3\x93n \xC3\x89", "ruleC"));
    EXPECT_EQ("ruleC", id_of("sal\xC3\x93n\xC3\x89"));
    // These bytes are the lower-case forms of the two accented letters. They differ from the
    // stored bytes because folding leaves non-ASCII capitals alone, so the lookup misses.
    EXPECT_EQ("", id_of("sal\xC3\xB3n\xC3\xA9"));
}

TEST_F(SceneName, NameCheckRefusesSpecialCharactersOnlyWhileTheTableIsOff)
{
    EXPECT_EQ(-2, scene_linkage_name_check(nullptr));
    EXPECT_EQ(-2, scene_linkage_name_check(""));
    // The longest accepted name has 127 bytes; 128 gives -2, the same code as null or empty.
    EXPECT_EQ(0, scene_linkage_name_check(std::string(127, 'a').c_str()));
    EXPECT_EQ(-2, scene_linkage_name_check(std::string(128, 'a').c_str()));
    EXPECT_EQ(0, scene_linkage_name_check("Good Night 2"));
    EXPECT_EQ(0, scene_linkage_name_check("Sal\xC3\x93n"));
    // Each character sits between two letters, so the name has a valid length and -4 can come from
    // the character alone.
    for (char c : std::string("\"'!@#$%^&*()_+-={}[];:,."))
        EXPECT_EQ(-4, scene_linkage_name_check((std::string("a") + c + "b").c_str())) << c;
    // The refused characters are a fixed set: this punctuation passes even with the switch off.
    for (char c : std::string("?/\\|<>~`"))
        EXPECT_EQ(0, scene_linkage_name_check((std::string("a") + c + "b").c_str())) << c;

    // On with any value, and there is no way back.
    EXPECT_EQ(0, scene_linkage_oneclick_get_name_enable_get());
    // The setter returns the value it was given, not the resulting state: 7 reads back as 1, and
    // the later 0 returns 0 while the state stays 1.
    EXPECT_EQ(7, scene_linkage_oneclick_name_enable_set(7));
    EXPECT_EQ(1, scene_linkage_oneclick_get_name_enable_get());
    EXPECT_EQ(0, scene_linkage_oneclick_name_enable_set(0));
    EXPECT_EQ(1, scene_linkage_oneclick_get_name_enable_get());
    EXPECT_EQ(1, scene_linkage_oneclick_name_enable_get());
    EXPECT_EQ(0, scene_linkage_name_check("Good-Night"));
    EXPECT_EQ(0, scene_linkage_name_check("a\"b';"));
    // Turning the switch on lifts the character rule but not the length rule.
    EXPECT_EQ(-2, scene_linkage_name_check(std::string(128, 'a').c_str()));
}

TEST_F(SceneName, RuleIdsOfTwentyCharactersAreKeptWholeAndLongerOnesCut)
{
    const std::string id20 = "abcdefghij0123456789";
    ASSERT_EQ(0, scene_linkage_name_add(0, "Twenty", id20.c_str()));
    // This id has 23 characters; the stored copy loses "XYZ" and equals id20.
    ASSERT_EQ(0, scene_linkage_name_add(0, "Longer", (id20 + "XYZ").c_str()));
    EXPECT_EQ(id20, id_of("twenty"));
    EXPECT_EQ(id20, id_of("longer"));
    // A size of 5 leaves room for four characters and the terminator, a size of 1 for the
    // terminator alone. A size of 0 is refused with -2.
    EXPECT_EQ("abcd", id_of("twenty", 5));
    EXPECT_EQ("", id_of("twenty", 1));
    int ret = 0;
    id_of("twenty", 0, &ret);
    EXPECT_EQ(-2, ret);
    // Run by name hands the whole id on.
    EXPECT_EQ(0, scene_linkage_scene_exe_by_name("TWENTY"));
    EXPECT_TRUE(LogCapture::get().contains("id:" + id20));
    // An unknown name gives the same -6 as the id lookup.
    EXPECT_EQ(-6, scene_linkage_scene_exe_by_name("nobody"));
    EXPECT_EQ(-2, scene_linkage_scene_exe_by_name(nullptr));
}

TEST_F(SceneName, RemovingARuleRemovesItsNewestNameOnly)
{
    ASSERT_EQ(0, scene_linkage_name_add(0, "Morning", "r1"));
    // One rule can own several names. Each removal by rule id takes one of them, the latest added
    // first, so r1 needs two calls before "Morning" goes.
    ASSERT_EQ(0, scene_linkage_name_add(0, "Wake Up", "r1"));
    ASSERT_EQ(0, scene_linkage_name_add(0, "Away", "r2"));
    ASSERT_EQ(0, scene_linkage_name_del(0, "r1"));
    EXPECT_EQ("", id_of("wake up"));
    EXPECT_EQ("r1", id_of("morning"));
    ASSERT_EQ(0, scene_linkage_name_del(0, "r1"));
    EXPECT_EQ("", id_of("morning"));
    // Removing from a rule without names still returns 0, so the log line is what shows that
    // nothing was found.
    EXPECT_EQ(0, scene_linkage_name_del(0, "r1")); // nothing left to remove
    EXPECT_TRUE(LogCapture::get().contains("no exist "));
    EXPECT_EQ("r2", id_of("away"));
    // A freed name can be added again.
    ASSERT_EQ(0, scene_linkage_name_add(0, "Morning", "r3"));
    EXPECT_EQ("r3", id_of("morning"));

    ASSERT_EQ(0, scene_linkage_name_del_all(0));
    EXPECT_EQ("", id_of("away"));
    EXPECT_EQ("", id_of("morning"));
    EXPECT_EQ(0, scene_linkage_name_del_all(0));
    EXPECT_TRUE(LogCapture::get().contains("name list is empty"));
    // Emptying the table does not end it: names can be added without another init.
    ASSERT_EQ(0, scene_linkage_name_add(0, "Away", "r4"));
    EXPECT_EQ("r4", id_of("away"));
}

TEST_F(SceneName, OtherLinkageTypesNeverReachTheTable)
{
    ASSERT_EQ(0, scene_linkage_name_add(0, "Home", "r0"));
    // For type 1 the calls return 0 and change nothing, so a caller cannot tell from the result
    // that the name was not stored.
    EXPECT_EQ(0, scene_linkage_name_add(1, "Lan Scene", "r1"));
    // Had this reached the table, "Home" would now point at r1.
    EXPECT_EQ(0, scene_linkage_name_add(1, "Home", "r1"));
    EXPECT_EQ("", id_of("lan scene"));
    EXPECT_EQ("r0", id_of("home"));
    // The id r0 does exist under type 0, so the lookup below proves that the type is checked
    // before the removal.
    EXPECT_EQ(0, scene_linkage_name_del(1, "r0"));
    EXPECT_EQ(0, scene_linkage_name_del_all(1));
    EXPECT_EQ("r0", id_of("home"));
}

TEST_F(SceneName, ListHoldsEveryNameNewestFirstOnlyWhileTheTableIsOn)
{
    ASSERT_EQ(0, scene_linkage_name_add(0, "One", "r1"));
    // The switch hides the list but does not stop adds: "One", added while it is off, shows up in
    // the list below.
    EXPECT_EQ(nullptr, scene_linkage_name_list_get());
    scene_linkage_oneclick_name_enable_set(1);
    ASSERT_EQ(0, scene_linkage_name_add(0, "Two Words", "r2"));
    ASSERT_EQ(0, scene_linkage_name_add(0, "Three", "r3"));
    // "ONE" folds to the stored "one", so that entry changes from r1 to r4 and stays last as the
    // oldest name, instead of moving to the front.
    ASSERT_EQ(0, scene_linkage_name_add(0, "ONE", "r4")); // re-pointed, keeps its place
    auto l = list();
    ASSERT_EQ(3u, l.size());
    EXPECT_EQ(std::make_pair(std::string("r3"), std::string("three")), l[0]);
    EXPECT_EQ(std::make_pair(std::string("r2"), std::string("twowords")), l[1]);
    EXPECT_EQ(std::make_pair(std::string("r4"), std::string("one")), l[2]);
    ASSERT_EQ(0, scene_linkage_name_del_all(0));
    // With the switch on, an empty table gives a real list with rule_num 0, which still has to be
    // freed; null is kept for the case of no list.
    scene_linkage_name_list *empty = scene_linkage_name_list_get();
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, empty->rule_num);
    scene_linkage_name_list_free(empty);
    scene_linkage_name_list_free(nullptr);
}

// The callback below is a lambda without captures, so it needs a global to record its calls.
std::vector<int> g_notes;

TEST_F(SceneName, ChangeNoticeReachesTheCallbackOnlyWithTheTableOn)
{
    g_notes.clear();
    scene_linkage_name_id_update_notify(); // no callback
    scene_linkage_name_notify_cb_set([](int v) { g_notes.push_back(v); });
    scene_linkage_name_id_update_notify(); // table off
    EXPECT_TRUE(g_notes.empty());
    scene_linkage_oneclick_name_enable_set(1);
    scene_linkage_name_id_update_notify();
    EXPECT_EQ(std::vector<int>({1}), g_notes);
    scene_linkage_name_notify_cb_set(nullptr);
    scene_linkage_name_id_update_notify();
    EXPECT_EQ(1u, g_notes.size());
    // All four calls are logged, including the three that reach no callback.
    EXPECT_EQ(4, LogCapture::get().count("scene_linkage_name_id_update_notify"));

    EXPECT_EQ(nullptr, scene_linkage_cond_act_hook_get());
    // A lambda without captures converts to a function pointer, which lets the getter's result be
    // compared with it.
    scene_linkage_cond_act_hook hook = [](const char *, uint8_t, const char *, uint8_t) {};
    EXPECT_EQ(0, scene_linkage_cond_act_hook_register(hook));
    EXPECT_EQ(hook, scene_linkage_cond_act_hook_get());
}

// A plain TEST, because the fixture would create the table first. It relies on earlier tests
// having removed theirs.
TEST(SceneNameUninit, OperationsNeedTheTable)
{
    char buf[21];
    EXPECT_EQ(-2, scene_linkage_name_add(0, "a", "r"));
    EXPECT_EQ(-2, scene_linkage_name_del(0, "r"));
    EXPECT_EQ(-2, scene_linkage_name_del_all(0));
    EXPECT_EQ(-2, scene_linkage_name_id_get("a", sizeof(buf), buf));
    EXPECT_EQ(-2, scene_linkage_scene_exe_by_name("a"));
    scene_linkage_oneclick_name_enable_set(1);
    // Even after the switch call, no table means a null list rather than an empty one.
    EXPECT_EQ(nullptr, scene_linkage_name_list_get());
    // A deinit without a table must be harmless.
    scene_linkage_name_deinit();
    // The check needs no table.
    EXPECT_EQ(0, scene_linkage_name_check("a"));
    ASSERT_EQ(0, scene_linkage_name_init());
    // A second init on a live table also reports success, and the single deinit at the end is
    // enough for both.
    EXPECT_EQ(0, scene_linkage_name_init());
    EXPECT_EQ(-2, scene_linkage_name_add(0, nullptr, "r"));
    EXPECT_EQ(-2, scene_linkage_name_add(0, "a", nullptr));
    EXPECT_EQ(-2, scene_linkage_name_del(0, nullptr));
    EXPECT_EQ(-2, scene_linkage_name_id_get(nullptr, sizeof(buf), buf));
    EXPECT_EQ(-2, scene_linkage_name_id_get("a", sizeof(buf), nullptr));
    scene_linkage_name_deinit();
}

} // namespace
