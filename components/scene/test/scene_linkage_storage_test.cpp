// Rule storage over the real record databases and key-value store of a temporary root: meta,
// writes and removes, the walk, restarts, remove-all and the old-layout clean-up.
#include "scene_linkage_storage.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "scene_linkage.h"
#include "scene_linkage_svc.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

namespace {

// Runs the rule storage for types 0 and 1 against real files under root_, which is built anew with
// the fixture of each test. SetUp opens the key-value store and the record databases but leaves
// scene_linkage_storage_init to the test, so a test can first plant old keys, set a service or
// probe the refusals before init. Tests then write through the storage calls and read back through
// walk and meta. restart closes and reopens everything, which separates what reached the files
// from what was only in memory.
class Storage : public ::testing::Test {
protected:
    // The directory is made through root_.at, while the stores get the logical path "/data". A
    // fatal failure in open_stores counts against SetUp, and gtest then skips the test body.
    void SetUp() override
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_WARN);
        mkdir(root_.at("/data").c_str(), 0755);
        open_stores();
    }
    void TearDown() override
    {
        // The transfer switch outlives the fixture. OldLayoutWithoutTransferIsOnlyRemoved never
        // sets it and relies on finding it at 0, whichever test ran before.
        scene_linkage_storage_trans_old_rule_set(0);
        close_stores();
    }
    void open_stores()
    {
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, rcd_db_init("/data"));
    }
    // The rule storage goes first because it works on top of the two stores, which then close in
    // the reverse of their opening order.
    void close_stores()
    {
        scene_linkage_storage_deinit();
        rcd_db_uninit();
        ws_db_uninit();
    }
    // A restart of the process: everything is read back from the files.
    void restart()
    {
        close_stores();
        open_stores();
        ASSERT_EQ(0, scene_linkage_storage_init());
    }
    // Collects one type's rules by id. The callback is a plain function pointer, so the lambda
    // captures nothing and gets the map through user; its 0 keeps the walk going. A map sorts by
    // id, so comparisons say nothing about the order in which rules arrive, and an id delivered
    // twice shows up once.
    static std::map<std::string, std::string> walk(uint8_t type)
    {
        std::map<std::string, std::string> out;
        EXPECT_EQ(0, scene_linkage_storage_rule_walk(
                         type,
                         [](const char *id, const char *text, void *user) {
                             (*(std::map<std::string, std::string> *)user)[id] = text;
                             return 0;
                         },
                         &out));
        return out;
    }
    // The structure starts zeroed, so a failed read gives zero counts along with a recorded test
    // failure.
    static scene_linkage_sto_meta meta(uint8_t type)
    {
        scene_linkage_sto_meta m = {};
        EXPECT_EQ(0, scene_linkage_storage_get_meta(type, &m));
        return m;
    }
    static void kv_put(const std::string &key, const std::string &value)
    {
        ASSERT_EQ(0, wd_common_write(key.c_str(), (const uint8_t *)value.data(), (uint32_t)value.size()));
    }
    // True only when the lookup succeeds and finds the key; a lookup that fails reads as absent.
    static bool kv_has(const std::string &key)
    {
        int exist = 0;
        return wd_common_exist(key.c_str(), &exist) == 0 && exist;
    }
    // Builds a small rule text: rule("a", 2) gives {"id":"a","n":2}. n tells two versions of the
    // same id apart. The id goes in unescaped, so it must hold no quotes or backslashes.
    static std::string rule(const std::string &id, int n = 0)
    {
        return R"({"id":")" + id + R"(","n":)" + std::to_string(n) + "}";
    }
    fx::TempRoot root_;
};

TEST_F(Storage, RefusesBeforeInitAndBadArguments)
{
    scene_linkage_sto_meta m;
    EXPECT_EQ(-2, scene_linkage_storage_get_meta(0, &m));
    EXPECT_EQ(-2, scene_linkage_storage_rule_write(0, "r1", "{}"));
    EXPECT_EQ(0, scene_linkage_storage_clear_all()); // nothing to clear yet
    ASSERT_EQ(0, scene_linkage_storage_init());
    // Types are 0 and 1, so 2 is the first value out of range.
    EXPECT_EQ(-2, scene_linkage_storage_get_meta(2, &m));
    EXPECT_EQ(-2, scene_linkage_storage_get_meta(0, nullptr));
    EXPECT_EQ(-2, scene_linkage_storage_rule_write(2, "r1", "{}"));
    EXPECT_EQ(-2, scene_linkage_storage_rule_write(0, nullptr, "{}"));
    EXPECT_EQ(-2, scene_linkage_storage_rule_write(0, "r1", nullptr));
    // Ids the meta records use, empty ids and ids over 20 characters are no rule ids.
    for (const char *id : {"cnt", "last_time", "", "123456789012345678901"})
        EXPECT_EQ(-2, scene_linkage_storage_rule_write(0, id, "{}")) << id;
    EXPECT_EQ(0, scene_linkage_storage_rule_write(0, "12345678901234567890", "{}"));
    // Exactly 20 characters is still accepted. The count of 1 also shows that none of the refused
    // writes above was counted.
    EXPECT_EQ(1u, meta(0).cnt);
}

TEST_F(Storage, WritesRemovesAndWalkKeepCountsInStep)
{
    ASSERT_EQ(0, scene_linkage_storage_init());
    // Starts at 99 so that a call that returns 0 without filling cnt cannot pass for an empty
    // storage.
    uint32_t cnt = 99;
    ASSERT_EQ(0, scene_linkage_storage_rule_cnt(0, &cnt));
    EXPECT_EQ(0u, cnt);
    EXPECT_EQ(0, scene_linkage_storage_rule_write(0, "a", rule("a").c_str()));
    EXPECT_EQ(0, scene_linkage_storage_rule_write(0, "b", rule("b").c_str()));
    EXPECT_EQ(0, scene_linkage_storage_rule_write(0, "a", rule("a", 2).c_str())); // replaces
    // Three writes but two ids: replacing "a" must not raise either count.
    EXPECT_EQ(2u, meta(0).cnt);
    EXPECT_EQ(2u, meta(0).real_cnt);
    EXPECT_EQ(0u, meta(1).cnt);
    EXPECT_EQ(0, scene_linkage_storage_rule_exist(0, "a"));
    // The same id under the other type is not found, since each type keeps its own rules.
    EXPECT_EQ(-2, scene_linkage_storage_rule_exist(1, "a"));
    char *text = nullptr;
    ASSERT_EQ(0, scene_linkage_storage_rule_read(0, "a", &text));
    EXPECT_EQ(rule("a", 2), text);
    pal_free(text);
    EXPECT_EQ(0, scene_linkage_storage_rule_remove(0, "zz")); // absent: nothing changes
    EXPECT_EQ(2u, meta(0).cnt);
    EXPECT_EQ(0, scene_linkage_storage_rule_remove(0, "b"));
    EXPECT_EQ(1u, meta(0).cnt);
    EXPECT_EQ(1u, meta(0).real_cnt);
    auto rules = walk(0);
    ASSERT_EQ(1u, rules.size()); // the meta records never reach the callback
    EXPECT_EQ(rule("a", 2), rules["a"]);
    ASSERT_EQ(0, scene_linkage_storage_rule_cnt(0, &cnt));
    EXPECT_EQ(1u, cnt);
    // A callback result ends the walk.
    int calls = 0;
    scene_linkage_storage_rule_write(0, "c", rule("c").c_str());
    // The callback returns the raised counter, 1 on its first call. That is nonzero, so the walk
    // must stop there although both "a" and "c" are stored; going on would leave calls at 2.
    scene_linkage_storage_rule_walk(
        0, [](const char *, const char *, void *u) { return ++*(int *)u; }, &calls);
    EXPECT_EQ(1, calls);
}

TEST_F(Storage, TwoHundredRulesOfEachTypeWalkBackAfterRestart)
{
    ASSERT_EQ(0, scene_linkage_storage_init());
    // 200 rules outgrow the 64 entries of a new record file, so its table must double at least
    // twice (64, 128, 256) on the way. The type number in each id exposes a rule that lands in the
    // wrong type.
    for (uint8_t t = 0; t < 2; t++)
        for (int i = 0; i < 200; i++) {
            std::string id = "t" + std::to_string(t) + "r" + std::to_string(i);
            ASSERT_EQ(0, scene_linkage_storage_rule_write(t, id.c_str(), rule(id, i).c_str()));
        }
    scene_linkage_sto_meta m = meta(0);
    m.last_time = 1709251200;
    // Stores the meta before the restart. Without this call cnt would come back as 0, as
    // UnflushedMetaRestartsFromTheRecordsAndRemoveAll shows; type 1 below is written back
    // unchanged for the same reason.
    EXPECT_EQ(0, scene_linkage_storage_set_meta(0, &m, 1));
    m = meta(1);
    EXPECT_EQ(0, scene_linkage_storage_set_meta(1, &m, 1));
    restart();
    for (uint8_t t = 0; t < 2; t++) {
        auto rules = walk(t);
        ASSERT_EQ(200u, rules.size());
        for (int i = 0; i < 200; i++) {
            std::string id = "t" + std::to_string(t) + "r" + std::to_string(i);
            EXPECT_EQ(rule(id, i), rules[id]);
        }
        EXPECT_EQ(200u, meta(t).cnt);
        EXPECT_EQ(200u, meta(t).real_cnt);
    }
    EXPECT_EQ(1709251200u, meta(0).last_time);
    EXPECT_EQ(0u, meta(1).last_time);
}

TEST_F(Storage, RuleMaxFromTheSettingsFileBoundsNewRulesOfEachType)
{
    // The settings file as the start reads it; a value out of range keeps the bound it had.
    const struct {
        const char *file; // null: no file
        // The default is expected wherever the value is unusable: zero, a fraction, a string, a
        // number far beyond any integer field, or 10001. 10000 is the highest value accepted.
        uint32_t want;
    } cases[] = {{nullptr, SCENE_LINKAGE_RULE_MAX_DEF}, {"{\"rule_max\":3}", 3},
                 {"{\"rule_max\":0}", SCENE_LINKAGE_RULE_MAX_DEF}, {"{\"rule_max\":2.5}", SCENE_LINKAGE_RULE_MAX_DEF},
                 {"{\"rule_max\":\"9\"}", SCENE_LINKAGE_RULE_MAX_DEF}, {"{\"rule_max\":1e300}", SCENE_LINKAGE_RULE_MAX_DEF},
                 {"{\"rule_max\":10001}", SCENE_LINKAGE_RULE_MAX_DEF}, {"not json", SCENE_LINKAGE_RULE_MAX_DEF},
                 {"{}", SCENE_LINKAGE_RULE_MAX_DEF}, {"{\"rule_max\":10000}", 10000}};
    mkdir(root_.at("/appconfigs").c_str(), 0755);
    for (auto &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        // An unusable file leaves the bound as it was, so each case must start from the default.
        // Otherwise the 3 of the second case would still stand in the third, whose 0 is rejected.
        ASSERT_EQ(0, scene_linkage_storage_rule_max_set(SCENE_LINKAGE_RULE_MAX_DEF));
        unlink(root_.at(SCENE_LINKAGE_SETTINGS_FILE).c_str());
        if (c.file)
            fx::write_file(root_.at(SCENE_LINKAGE_SETTINGS_FILE), c.file);
        // The settings are read by the init inside restart, so the file must be in place before
        // this call.
        restart();
        EXPECT_EQ(c.want, scene_linkage_storage_rule_max_get());
    }
    // With a bound of 3: a fourth new rule is refused, a stored one is still replaced, and a
    // removal makes room again; each type counts its own rules.
    fx::write_file(root_.at(SCENE_LINKAGE_SETTINGS_FILE), "{\"rule_max\":3}");
    restart();
    for (const char *id : {"a", "b", "c"})
        ASSERT_EQ(0, scene_linkage_storage_rule_write(0, id, rule(id).c_str()));
    EXPECT_EQ(SCENE_LINKAGE_STO_FULL, scene_linkage_storage_rule_write(0, "d", rule("d").c_str()));
    EXPECT_EQ(0, scene_linkage_storage_rule_write(0, "b", rule("b", 2).c_str()));
    EXPECT_EQ(0, scene_linkage_storage_rule_write(1, "d", rule("d").c_str()));
    // Still 3: the refused "d" left nothing behind, the replaced "b" added nothing, and the "d" of
    // type 1 is counted there.
    EXPECT_EQ(3u, meta(0).real_cnt);
    EXPECT_EQ(0, scene_linkage_storage_rule_remove(0, "a"));
    EXPECT_EQ(0, scene_linkage_storage_rule_write(0, "d", rule("d").c_str()));
    EXPECT_EQ((std::map<std::string, std::string>{{"b", rule("b", 2)}, {"c", rule("c")}, {"d", rule("d")}}), walk(0));
    EXPECT_EQ(-2, scene_linkage_storage_rule_max_set(0));
    EXPECT_EQ(-2, scene_linkage_storage_rule_max_set(SCENE_LINKAGE_RULE_MAX_TOP + 1));
    // The bound outlives the fixture, so it is put back; later tests would otherwise run with room
    // for only 3 rules of each type.
    ASSERT_EQ(0, scene_linkage_storage_rule_max_set(SCENE_LINKAGE_RULE_MAX_DEF));
}

TEST_F(Storage, UnflushedMetaRestartsFromTheRecordsAndRemoveAll)
{
    ASSERT_EQ(0, scene_linkage_storage_init());
    scene_linkage_storage_rule_write(1, "x", rule("x").c_str());
    scene_linkage_storage_rule_write(1, "y", rule("y").c_str());
    restart();
    // cnt was never flushed; the real count comes from the records.
    EXPECT_EQ(0u, meta(1).cnt);
    EXPECT_EQ(2u, meta(1).real_cnt);
    EXPECT_EQ(2u, walk(1).size());
    EXPECT_EQ(0, scene_linkage_storage_rule_remove_all(1));
    EXPECT_EQ(0u, walk(1).size());
    EXPECT_EQ(0u, meta(1).real_cnt);
    EXPECT_EQ(0, scene_linkage_storage_rule_remove_all(1)); // only the meta: "no record now"
    // Opens the emptied database again to check that the removal reached the file and no rule
    // returns.
    restart();
    EXPECT_EQ(0u, walk(1).size());
    // The gateway's clear of both types.
    scene_linkage_storage_rule_write(0, "k", rule("k").c_str());
    // Type 1 is already empty here, so the call must also succeed for a type without rules.
    EXPECT_EQ(0, scene_linkage_storage_clear_all());
    EXPECT_EQ(0u, walk(0).size());
}

TEST_F(Storage, RawLimitFollowsTheSubDeviceMaximum)
{
    scene_linkage_subdev_svc svc = {};
    svc.subdev_limit_get_max_cnt = []() -> uint32_t { return 10; };
    // The service must be set before init, because the byte limit is fixed when the databases are
    // opened.
    scene_linkage_subdev_svc_set(&svc);
    ASSERT_EQ(0, scene_linkage_storage_init());
    uint32_t max_len = 0;
    ASSERT_EQ(0, rcd_db_max_len_get("linkage_0", &max_len));
    // 16384 bytes for each sub-device: a maximum of 10 gives 163840 bytes.
    EXPECT_EQ(10u * 16384u, max_len);
    scene_linkage_subdev_svc_set(nullptr);
    // Reopening makes the databases take a new limit. With no service set, 200 stands in for the
    // maximum, which gives 3276800 bytes.
    restart();
    ASSERT_EQ(0, rcd_db_max_len_get("linkage_1", &max_len));
    EXPECT_EQ(200u * 16384u, max_len);
}

TEST_F(Storage, OldLayoutsAreRemovedOrCarriedOver)
{
    // The oldest layout and the old type-0 layout side by side.
    kv_put("scene_unit", "1");
    kv_put("scene_linkage_cnt", "1");
    kv_put("scene_content_1", "{}");
    kv_put("sl_modify_time", "777");
    // The old counters claim 3 rules, but only one of the three items below is usable. The new cnt
    // must come from the rules carried over, hence the 1 expected later.
    kv_put("scn_lnk_ttl_cnt", "3");
    kv_put("scn_lnk_real_cnt", "3");
    kv_put("sclnk_12345678901234567890", rule("12345678901234567890"));
    kv_put("sclnk_bad", "not json");
    kv_put("sclnk_noid", R"({"name":"x"})");
    kv_put("lanlnk_ttl_cnt", "1");
    kv_put("lan_modify_time", "555");
    kv_put("lan_lnk_L1", rule("L1"));
    // Must come before init, which does the transfer and the clean-up.
    scene_linkage_storage_trans_old_rule_set(1);
    ASSERT_EQ(0, scene_linkage_storage_init());
    // The whole 20-character id is kept; unusable items are skipped.
    auto r0 = walk(0);
    ASSERT_EQ(1u, r0.size());
    EXPECT_EQ(rule("12345678901234567890"), r0["12345678901234567890"]);
    EXPECT_EQ(1u, meta(0).cnt);
    EXPECT_EQ(0u, meta(0).last_time); // "sl_modify_time" went with the oldest layout
    auto r1 = walk(1);
    ASSERT_EQ(1u, r1.size());
    // The "lan" keys become type 1, and their modify time of 555 is carried over as last_time.
    EXPECT_EQ(555u, meta(1).last_time);
    for (const char *k : {"scene_unit", "scene_linkage_cnt", "scene_content_1", "sl_modify_time", "scn_lnk_ttl_cnt",
                          "scn_lnk_real_cnt", "sclnk_bad", "lanlnk_ttl_cnt", "lan_modify_time", "lan_lnk_L1"})
        EXPECT_FALSE(kv_has(k)) << k;
    // The flushed meta survives a restart.
    restart();
    // The test never calls set_meta, so the transfer itself must have stored these values.
    EXPECT_EQ(1u, meta(0).cnt);
    EXPECT_EQ(555u, meta(1).last_time);
}

TEST_F(Storage, OldLayoutWithoutTransferIsOnlyRemoved)
{
    kv_put("lanlnk_ttl_cnt", "1");
    kv_put("lan_lnk_L1", rule("L1"));
    // A key outside the old layouts, there to show that the clean-up removes no more than it
    // should.
    kv_put("other_key", "kept");
    ASSERT_EQ(0, scene_linkage_storage_init());
    EXPECT_EQ(0u, walk(1).size());
    EXPECT_FALSE(kv_has("lan_lnk_L1"));
    EXPECT_TRUE(kv_has("other_key"));
}

} // namespace
