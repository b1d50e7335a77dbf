// List, map and set containers.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "gw_ez_list.h"
#include "gw_ez_map.h"
#include "gw_ez_set.h"
#include "pal_system.h"
#include "uni_utilities.h"

namespace {

// Counts the elements a container frees through its callback. A test's own delete does not count,
// so the number shows who released what.
int g_freed = 0;
void free_int(void *p) {
    g_freed++;
    delete (int *)p;
}
// Strictly less: equal elements give 0 both ways round, so their relative order is up to the
// sorted insert.
int less_than(void *a, void *b) { return *(int *)a < *(int *)b; }
int match_int(void *e, void *key) { return *(int *)e == *(int *)key; }

// Gives each test an empty list that frees with free_int and sorts with less_than. Elements must
// come from new, because whatever is still in the list at the end goes to delete.
struct ListFx : ::testing::Test {
    GW_EZ_LIST_ID list = nullptr;
    void SetUp() override {
        g_freed = 0;
        GW_EZ_LIST_PARAM_S p = {free_int, less_than};
        ASSERT_EQ(0, gw_ez_list_create(&p, &list));
    }
    void TearDown() override {
        // A test that destroys the list itself sets the handle to null, so that it is not
        // destroyed a second time here.
        if (list) gw_ez_list_destroy(list);
    }
    // Copies the values in walk order. The callback leaves the remove flag alone and returns 0, so
    // the walk covers the whole list and changes nothing.
    std::vector<int> items() {
        std::vector<int> v;
        gw_ez_list_foreach(
            list,
            [](void *u, void *e, int *) {
                ((std::vector<int> *)u)->push_back(*(int *)e);
                return 0;
            },
            &v);
        return v;
    }
};

TEST(GwEzList, CreateChecksArguments) {
    GW_EZ_LIST_ID l = nullptr;
    // The free callback is required at creation, while a missing compare callback is accepted and
    // shows up only at a sorted insert.
    GW_EZ_LIST_PARAM_S no_free = {nullptr, nullptr};
    EXPECT_EQ(-2, gw_ez_list_create(nullptr, &l));
    EXPECT_EQ(-2, gw_ez_list_create(&no_free, &l));
    GW_EZ_LIST_PARAM_S ok = {free_int, nullptr};
    EXPECT_EQ(-2, gw_ez_list_create(&ok, nullptr));
    ASSERT_EQ(0, gw_ez_list_create(&ok, &l));
    // An element on the stack will do because both inserts are refused; the destroy below would
    // otherwise hand its address to delete.
    int x = 1;
    EXPECT_EQ(-2, gw_ez_list_insert_sort(l, &x)); // no compare callback
    EXPECT_EQ(-2, gw_ez_list_insert_end(l, nullptr));
    EXPECT_EQ(0, gw_ez_list_destroy(l));
}

TEST_F(ListFx, EndsPopAndGet) {
    gw_ez_list_insert_end(list, new int(2));
    gw_ez_list_insert_begin(list, new int(1));
    gw_ez_list_insert_end(list, new int(3));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), items());
    void *e = nullptr;
    // Getting an element leaves it in the list, which still owns it. Popping it passes the
    // ownership on, so the test deletes each popped element.
    ASSERT_EQ(0, gw_ez_list_get_begin(list, &e));
    EXPECT_EQ(1, *(int *)e);
    ASSERT_EQ(0, gw_ez_list_get_end(list, &e));
    EXPECT_EQ(3, *(int *)e);
    ASSERT_EQ(0, gw_ez_list_pop_end(list, &e));
    EXPECT_EQ(3, *(int *)e);
    delete (int *)e;
    ASSERT_EQ(0, gw_ez_list_pop_begin(list, &e));
    delete (int *)e;
    uint32_t n = 99;
    gw_ez_list_get_num(list, &n);
    // Three went in, and one came off each end, which leaves the 2.
    EXPECT_EQ(1u, n);
    ASSERT_EQ(0, gw_ez_list_pop_begin(list, &e));
    delete (int *)e;
    // -6 is the answer for an empty list, distinct from the -2 for bad arguments.
    EXPECT_EQ(-6, gw_ez_list_pop_begin(list, &e));
    EXPECT_EQ(-6, gw_ez_list_get_end(list, &e));
    EXPECT_EQ(0, g_freed);
}

TEST_F(ListFx, SortedInsertKeepsAscendingOrderEqualsAfter) {
    int *five_a = new int(5);
    int *five_b = new int(5);
    // Inserted as 4, 1, 9 to cover a new head, here the 1 before the 4, and a new tail, here the
    // 9.
    for (int v : {4, 1, 9}) gw_ez_list_insert_sort(list, new int(v));
    gw_ez_list_insert_sort(list, five_a);
    gw_ez_list_insert_sort(list, five_b);
    gw_ez_list_insert_sort(list, new int(0));
    EXPECT_EQ((std::vector<int>{0, 1, 4, 5, 5, 9}), items());
    // The equal element went after the one already there.
    void *e;
    int key = 5;
    // The search starts at the front and stops at the first match, so getting five_a shows that
    // five_b stands behind it.
    ASSERT_EQ(0, gw_ez_list_find(list, match_int, &key, 0, &e));
    EXPECT_EQ(five_a, e);
}

TEST_F(ListFx, FindWithAndWithoutRemove) {
    for (int v : {1, 2, 3}) gw_ez_list_insert_end(list, new int(v));
    void *e = nullptr;
    int key = 2;
    // With 0 as the fourth argument the element stays in the list; with 1 it is unlinked and
    // becomes the caller's to free.
    ASSERT_EQ(0, gw_ez_list_find(list, match_int, &key, 0, &e));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), items());
    ASSERT_EQ(0, gw_ez_list_find(list, match_int, &key, 1, &e));
    delete (int *)e;
    EXPECT_EQ((std::vector<int>{1, 3}), items());
    EXPECT_EQ(-6, gw_ez_list_find(list, match_int, &key, 1, &e));
}

TEST_F(ListFx, WalkRemovingEverythingLeavesElementsAlive) {
    // The test keeps its own pointers because the walk unlinks the elements without freeing them,
    // and nothing else would still lead to them.
    std::vector<int *> kept;
    for (int v : {1, 2, 3}) {
        kept.push_back(new int(v));
        gw_ez_list_insert_end(list, kept.back());
    }
    int calls = 0;
    EXPECT_EQ(0, gw_ez_list_foreach(
                     list,
                     [](void *u, void *, int *rm) {
                         // The count shows that removing the current element does not make the
                         // walk skip its successor.
                         ++*(int *)u;
                         *rm = 1;
                         return 0;
                     },
                     &calls));
    EXPECT_EQ(3, calls);
    uint32_t n = 1;
    gw_ez_list_get_num(list, &n);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, g_freed);
    for (int *p : kept) delete p; // still allocated: the list did not free them
}

TEST_F(ListFx, WalkStopsOnNonZero) {
    for (int v : {1, 2, 3}) gw_ez_list_insert_end(list, new int(v));
    int calls = 0;
    EXPECT_EQ(7, gw_ez_list_foreach(
                     list,
                     [](void *u, void *e, int *) {
                         ++*(int *)u;
                         // The callback's non-zero result ends the walk and becomes the result of
                         // the foreach: 1 gives 0, 2 gives 7, and 3 is not visited.
                         return *(int *)e == 2 ? 7 : 0;
                     },
                     &calls));
    EXPECT_EQ(2, calls);
}

TEST_F(ListFx, ClearAndDestroyFreeElements) {
    for (int v : {1, 2, 3}) gw_ez_list_insert_end(list, new int(v));
    EXPECT_EQ(0, gw_ez_list_clear(list));
    EXPECT_EQ(3, g_freed);
    // A cleared list stays usable: the new element is freed by the destroy, which takes the count
    // from 3 to 4.
    gw_ez_list_insert_end(list, new int(4));
    EXPECT_EQ(0, gw_ez_list_destroy(list));
    // Keeps TearDown from destroying the list again.
    list = nullptr;
    EXPECT_EQ(4, g_freed);
}

// Every operation refuses a null handle and a handle of another kind.
TEST(GwEzHandles, NullAndWrongMagicGiveMinus2) {
    GW_EZ_SET_ID set = nullptr;
    ASSERT_EQ(0, gw_ez_set_create(&set));
    GW_EZ_MAP_PARAM_S mp = {free_int, 0};
    GW_EZ_MAP_ID map = nullptr;
    ASSERT_EQ(0, gw_ez_map_create(&mp, &map));
    GW_EZ_LIST_PARAM_S lp = {free_int, less_than};
    GW_EZ_LIST_ID list = nullptr;
    ASSERT_EQ(0, gw_ez_list_create(&lp, &list));

    // Each handle is a live object of another kind, so the check reads allocated memory and has to
    // tell the kinds apart by their contents.
    auto as_list = (GW_EZ_LIST_ID)(void *)set;
    auto as_map = (GW_EZ_MAP_ID)(void *)list;
    auto as_set = (GW_EZ_SET_ID)(void *)map;
    // A stack variable is enough as an element, since every insert and put below must be refused
    // before it is stored.
    int x = 1;
    void *e;
    uint32_t n;
    char *t;
    GW_EZ_SET_ID a, d;
    for (GW_EZ_LIST_ID l : {(GW_EZ_LIST_ID) nullptr, as_list}) {
        EXPECT_EQ(-2, gw_ez_list_insert_begin(l, &x));
        EXPECT_EQ(-2, gw_ez_list_insert_end(l, &x));
        EXPECT_EQ(-2, gw_ez_list_insert_sort(l, &x));
        EXPECT_EQ(-2, gw_ez_list_pop_begin(l, &e));
        EXPECT_EQ(-2, gw_ez_list_pop_end(l, &e));
        EXPECT_EQ(-2, gw_ez_list_get_begin(l, &e));
        EXPECT_EQ(-2, gw_ez_list_get_end(l, &e));
        EXPECT_EQ(-2, gw_ez_list_find(l, match_int, &x, 0, &e));
        EXPECT_EQ(-2, gw_ez_list_foreach(l, [](void *, void *, int *) { return 0; }, nullptr));
        EXPECT_EQ(-2, gw_ez_list_clear(l));
        EXPECT_EQ(-2, gw_ez_list_get_num(l, &n));
        EXPECT_EQ(-2, gw_ez_list_destroy(l));
    }
    for (GW_EZ_MAP_ID m : {(GW_EZ_MAP_ID) nullptr, as_map}) {
        EXPECT_EQ(-2, gw_ez_map_put(m, "k", &x));
        EXPECT_EQ(-2, gw_ez_map_get(m, "k", &e));
        EXPECT_EQ(-2, gw_ez_map_remove(m, "k"));
        EXPECT_EQ(-2, gw_ez_map_take(m, "k", &e));
        EXPECT_EQ(-2, gw_ez_map_foreach(m, [](void *, const char *, void *) { return 0; }, nullptr));
        EXPECT_EQ(-2, gw_ez_map_get_next_key(m, nullptr, &t));
        EXPECT_EQ(-2, gw_ez_map_get_num(m, &n));
        EXPECT_EQ(-2, gw_ez_map_clear(m));
        EXPECT_EQ(-2, gw_ez_map_destroy(m));
    }
    for (GW_EZ_SET_ID s : {(GW_EZ_SET_ID) nullptr, as_set}) {
        EXPECT_EQ(-2, gw_ez_set_put(s, "a"));
        EXPECT_EQ(-2, gw_ez_set_find(s, "a"));
        EXPECT_EQ(-2, gw_ez_set_remove(s, "a"));
        EXPECT_EQ(-2, gw_ez_set_clear(s));
        EXPECT_EQ(-2, gw_ez_set_foreach(s, [](void *, const char *) { return 0; }, nullptr));
        EXPECT_EQ(-2, gw_ez_set_copy(s, &a));
        // Union takes two handles, so the bad one is tried on each side with a good one on the
        // other.
        EXPECT_EQ(-2, gw_ez_set_union(s, set));
        EXPECT_EQ(-2, gw_ez_set_union(set, s));
        EXPECT_EQ(-2, gw_ez_set_get_num(s, &n));
        EXPECT_EQ(-2, gw_ez_set_get_begin(s, &t));
        EXPECT_EQ(-2, gw_ez_set_save(s, ',', &t));
        EXPECT_EQ(-2, gw_ez_set_load(s, ',', "a"));
        EXPECT_EQ(-2, gw_ez_set_destroy(s));
    }
    // A null input set is legal for the diff, as the Diff test shows, so the refusals checked here
    // are a wrong kind of handle and a missing output.
    EXPECT_EQ(-2, gw_ez_set_diff(as_set, set, &a, &d));
    EXPECT_EQ(-2, gw_ez_set_diff(set, set, nullptr, &d));
    // The refused clears and destroys left the three objects intact, so each is released here
    // through its proper type.
    gw_ez_list_destroy(list);
    gw_ez_map_destroy(map);
    gw_ez_set_destroy(set);
}

// Gives each test an empty map whose values are freed with free_int; 0 asks for the default number
// of buckets.
struct MapFx : ::testing::Test {
    GW_EZ_MAP_ID map = nullptr;
    void SetUp() override {
        g_freed = 0;
        GW_EZ_MAP_PARAM_S p = {free_int, 0};
        ASSERT_EQ(0, gw_ez_map_create(&p, &map));
    }
    void TearDown() override {
        if (map) gw_ez_map_destroy(map);
    }
    // Returns the keys in the order the map walks them, so a test can check the order as well as
    // the content.
    std::vector<std::string> keys() {
        std::vector<std::string> v;
        gw_ez_map_foreach(
            map,
            [](void *u, const char *k, void *) {
                ((std::vector<std::string> *)u)->push_back(k);
                return 0;
            },
            &v);
        return v;
    }
};

TEST(GwEzMap, BucketCount) {
    struct {
        // 0 selects the default of 19 and 5000 is cut to the limit of 1021, while a number within
        // the limit is taken as it is, down to a single bucket.
        uint32_t asked, made;
    } cases[] = {{0, 19}, {5000, 1021}, {1021, 1021}, {7, 7}, {1, 1}};
    for (auto &c : cases) {
        GW_EZ_MAP_PARAM_S p = {free_int, c.asked};
        GW_EZ_MAP_ID m = nullptr;
        ASSERT_EQ(0, gw_ez_map_create(&p, &m));
        EXPECT_EQ(c.made, gw_ez_map_bucket_num(m)) << c.asked;
        gw_ez_map_destroy(m);
    }
    GW_EZ_MAP_PARAM_S bad = {nullptr, 0};
    GW_EZ_MAP_ID m;
    EXPECT_EQ(-2, gw_ez_map_create(&bad, &m));
}

TEST_F(MapFx, PutReplaceFreesOldValueOnce) {
    ASSERT_EQ(0, gw_ez_map_put(map, "k", new int(1)));
    ASSERT_EQ(0, gw_ez_map_put(map, "k", new int(2)));
    // The replaced value was freed by the put itself, and the entry count stays at 1 because the
    // key was already there.
    EXPECT_EQ(1, g_freed);
    uint32_t n = 0;
    gw_ez_map_get_num(map, &n);
    EXPECT_EQ(1u, n);
    void *v = nullptr;
    ASSERT_EQ(0, gw_ez_map_get(map, "k", &v));
    EXPECT_EQ(2, *(int *)v);
    EXPECT_EQ(-6, gw_ez_map_get(map, "other", &v));
    EXPECT_EQ(-2, gw_ez_map_put(map, "k", nullptr));
}

TEST_F(MapFx, TakeKeepsValueRemoveFreesIt) {
    int *a = new int(1);
    gw_ez_map_put(map, "a", a);
    gw_ez_map_put(map, "b", new int(2));
    void *v = nullptr;
    // Take unlinks the entry and hands its value to the caller, so the free count stays at 0 and
    // the test deletes it. Remove frees the value through the callback.
    ASSERT_EQ(0, gw_ez_map_take(map, "a", &v));
    EXPECT_EQ(a, v);
    EXPECT_EQ(0, g_freed);
    delete a;
    EXPECT_EQ(-6, gw_ez_map_take(map, "a", &v));
    ASSERT_EQ(0, gw_ez_map_remove(map, "b"));
    EXPECT_EQ(1, g_freed);
    EXPECT_EQ(-6, gw_ez_map_remove(map, "b"));
}

TEST_F(MapFx, WalkNewestFirstAndNextKey) {
    for (const char *k : {"one", "two", "three"}) gw_ez_map_put(map, k, new int(0));
    EXPECT_EQ((std::vector<std::string>{"three", "two", "one"}), keys());
    char *k = nullptr;
    // A null key asks for the first key of the walk; passing a key back asks for the one after it.
    ASSERT_EQ(0, gw_ez_map_get_next_key(map, nullptr, &k));
    EXPECT_STREQ("three", k);
    char *k2 = nullptr;
    ASSERT_EQ(0, gw_ez_map_get_next_key(map, k, &k2));
    EXPECT_STREQ("two", k2);
    // The returned keys are allocations of the caller's, released with pal_free.
    pal_free(k);
    pal_free(k2);
    // "one" was put first and so comes last in the walk, which leaves no next key. k still held
    // the pointer freed above, so the null check shows that a failed call clears its output.
    EXPECT_EQ(-6, gw_ez_map_get_next_key(map, "one", &k));
    EXPECT_EQ(nullptr, k);
    // A key that is not in the map gives the same -6 as the end of the walk, so the result does
    // not tell the two apart.
    EXPECT_EQ(-6, gw_ez_map_get_next_key(map, "absent", &k));
}

TEST_F(MapFx, WalkMayRemoveItsEntryAndHandlesLongKeys) {
    // A key of 300 characters must come through the walk uncut, and still be found by the removal
    // inside the callback.
    std::string longkey(300, 'k');
    gw_ez_map_put(map, "short", new int(0));
    gw_ez_map_put(map, longkey.c_str(), new int(0));
    gw_ez_map_put(map, "tiny", new int(0));
    std::vector<std::string> seen;
    struct ctx {
        GW_EZ_MAP_ID map;
        std::vector<std::string> *seen;
    } c = {map, &seen};
    EXPECT_EQ(0, gw_ez_map_foreach(
                     map,
                     [](void *u, const char *k, void *) {
                         ctx *c = (ctx *)u;
                         c->seen->push_back(k);
                         // The entry being visited is removed during the walk, after its key was
                         // copied into seen. The 0 of a successful removal also keeps the walk
                         // going; a failure would stop it and show in the result.
                         return gw_ez_map_remove(c->map, k);
                     },
                     &c));
    EXPECT_EQ((std::vector<std::string>{"tiny", longkey, "short"}), seen);
    EXPECT_EQ(3, g_freed);
    EXPECT_TRUE(keys().empty());
}

TEST_F(MapFx, ManyKeysInFewBuckets) {
    // 200 keys in 3 buckets put at least 67 into one of them, so lookups and removals have to work
    // along shared chains.
    GW_EZ_MAP_PARAM_S p = {free_int, 3};
    GW_EZ_MAP_ID small = nullptr;
    ASSERT_EQ(0, gw_ez_map_create(&p, &small));
    char key[16];
    for (int i = 0; i < 200; i++) {
        snprintf(key, sizeof key, "dev%d", i);
        ASSERT_EQ(0, gw_ez_map_put(small, key, new int(i)));
    }
    // Taking out every second key tests unlinking among neighbours that must stay reachable.
    for (int i = 0; i < 200; i += 2) {
        snprintf(key, sizeof key, "dev%d", i);
        ASSERT_EQ(0, gw_ez_map_remove(small, key));
    }
    for (int i = 0; i < 200; i++) {
        snprintf(key, sizeof key, "dev%d", i);
        void *v = nullptr;
        if (i % 2) {
            ASSERT_EQ(0, gw_ez_map_get(small, key, &v));
            EXPECT_EQ(i, *(int *)v);
        } else {
            EXPECT_EQ(-6, gw_ez_map_get(small, key, &v));
        }
    }
    uint32_t n;
    gw_ez_map_get_num(small, &n);
    EXPECT_EQ(100u, n);
    gw_ez_map_destroy(small);
    // The removals freed 100 values and the destroy the other 100. The fixture's own map stays
    // empty and adds nothing.
    EXPECT_EQ(200, g_freed);
}

// Joins the members with commas in the set's own order and frees the buffer. A null text turns
// into "<null>", so the comparison fails instead of the string constructor being given null.
std::string saved(GW_EZ_SET_ID s) {
    char *t = nullptr;
    EXPECT_EQ(0, gw_ez_set_save(s, ',', &t));
    std::string r = t ? t : "<null>";
    pal_free(t);
    return r;
}

// A multiset ignores the order of the members but keeps duplicates visible, which a plain set
// would hide.
std::multiset<std::string> members(GW_EZ_SET_ID s) {
    std::multiset<std::string> m;
    gw_ez_set_foreach(
        s,
        [](void *u, const char *t) {
            ((std::multiset<std::string> *)u)->insert(t);
            return 0;
        },
        &m);
    return m;
}

TEST(GwEzSet, PutFindRemoveSave) {
    GW_EZ_SET_ID s = nullptr;
    ASSERT_EQ(0, gw_ez_set_create(&s));
    EXPECT_EQ("", saved(s));
    gw_ez_set_put(s, "a");
    gw_ez_set_put(s, "b");
    // Putting a member again succeeds without adding it or moving it. New members go to the front,
    // hence "b,a".
    EXPECT_EQ(0, gw_ez_set_put(s, "a"));
    EXPECT_EQ("b,a", saved(s));
    EXPECT_EQ(0, gw_ez_set_find(s, "a"));
    EXPECT_EQ(-6, gw_ez_set_find(s, "c"));
    char *first = nullptr;
    ASSERT_EQ(0, gw_ez_set_get_begin(s, &first));
    EXPECT_STREQ("b", first);
    pal_free(first);
    // Removing an absent member succeeds, unlike the map's remove, which gives -6.
    EXPECT_EQ(0, gw_ez_set_remove(s, "zz"));
    EXPECT_EQ(0, gw_ez_set_remove(s, "b"));
    EXPECT_EQ("a", saved(s));
    gw_ez_set_clear(s);
    // Starting from 9 shows that the 0 was written by the call.
    uint32_t n = 9;
    gw_ez_set_get_num(s, &n);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(-6, gw_ez_set_get_begin(s, &first));
    gw_ez_set_destroy(s);
}

TEST(GwEzSet, LoadPieces) {
    // In "x,,y," the empty piece between two separators is a member, but nothing follows the last
    // separator, so three pieces result. An empty text gives no members.
    struct {
        const char *text;
        std::multiset<std::string> want;
    } cases[] = {
        {"x,,y,", {"x", "", "y"}},
        {"a,b,c", {"a", "b", "c"}},
        {"solo", {"solo"}},
        {"", {}},
        {"a,a", {"a", "a"}}, // no duplicate test on load
    };
    for (auto &c : cases) {
        GW_EZ_SET_ID s = nullptr;
        ASSERT_EQ(0, gw_ez_set_create(&s));
        ASSERT_EQ(0, gw_ez_set_load(s, ',', c.text));
        EXPECT_EQ(c.want, members(s)) << c.text;
        uint32_t n = 0;
        gw_ez_set_get_num(s, &n);
        EXPECT_EQ(c.want.size(), n) << c.text;
        gw_ez_set_destroy(s);
    }
}

TEST(GwEzSet, SaveLoadRoundTrip) {
    GW_EZ_SET_ID s = nullptr, t = nullptr;
    gw_ez_set_create(&s);
    gw_ez_set_create(&t);
    for (const char *x : {"dev1", "dev22", "a-long-device-id-0123456789"}) gw_ez_set_put(s, x);
    std::string text = saved(s);
    gw_ez_set_load(t, ',', text.c_str());
    // Only the membership is compared; the order after loading is not part of this check.
    EXPECT_EQ(members(s), members(t));
    gw_ez_set_destroy(s);
    gw_ez_set_destroy(t);
}

TEST(GwEzSet, UnionChangesDestinationOnly) {
    GW_EZ_SET_ID s = nullptr, d = nullptr;
    gw_ez_set_create(&s);
    gw_ez_set_create(&d);
    gw_ez_set_load(s, ',', "a,b");
    gw_ez_set_load(d, ',', "b,c");
    // The first set is read and the second takes in what it lacks: "a" is added, while the shared
    // "b" stays single.
    ASSERT_EQ(0, gw_ez_set_union(s, d));
    EXPECT_EQ((std::multiset<std::string>{"a", "b"}), members(s));
    EXPECT_EQ((std::multiset<std::string>{"a", "b", "c"}), members(d));
    gw_ez_set_destroy(s);
    gw_ez_set_destroy(d);
}

TEST(GwEzSet, Diff) {
    GW_EZ_SET_ID n = nullptr, o = nullptr;
    gw_ez_set_create(&n);
    gw_ez_set_create(&o);
    gw_ez_set_load(n, ',', "a,b");
    gw_ez_set_load(o, ',', "b,c");

    GW_EZ_SET_ID add = nullptr, del = nullptr;
    // The third argument receives what only the first set holds, the fourth what only the second
    // holds; the shared "b" is in neither. Both results are new sets for the caller to destroy.
    ASSERT_EQ(0, gw_ez_set_diff(n, o, &add, &del));
    EXPECT_EQ((std::multiset<std::string>{"a"}), members(add));
    EXPECT_EQ((std::multiset<std::string>{"c"}), members(del));
    gw_ez_set_destroy(add);
    gw_ez_set_destroy(del);

    add = del = nullptr;
    // A null input counts as an empty set, so all of the other set lands on one side. The side
    // with no members stays null instead of becoming an empty set, so a caller must check before
    // using it.
    ASSERT_EQ(0, gw_ez_set_diff(nullptr, o, &add, &del));
    EXPECT_EQ(nullptr, add);
    EXPECT_EQ((std::multiset<std::string>{"b", "c"}), members(del));
    gw_ez_set_destroy(del);

    add = del = nullptr;
    ASSERT_EQ(0, gw_ez_set_diff(n, nullptr, &add, &del));
    EXPECT_EQ(nullptr, del);
    EXPECT_EQ((std::multiset<std::string>{"a", "b"}), members(add));
    gw_ez_set_destroy(add);

    add = del = nullptr;
    ASSERT_EQ(0, gw_ez_set_diff(nullptr, nullptr, &add, &del));
    EXPECT_EQ(nullptr, add);
    EXPECT_EQ(nullptr, del);
    gw_ez_set_destroy(n);
    gw_ez_set_destroy(o);
}

TEST(GwEzSet, CopyIsIndependent) {
    GW_EZ_SET_ID s = nullptr, c = nullptr;
    gw_ez_set_create(&s);
    gw_ez_set_load(s, ',', "a,b,c");
    ASSERT_EQ(0, gw_ez_set_copy(s, &c));
    // Changing the source after the copy shows that the two share no member list: "a" is still in
    // the copy.
    gw_ez_set_remove(s, "a");
    EXPECT_EQ((std::multiset<std::string>{"a", "b", "c"}), members(c));
    gw_ez_set_destroy(s);
    gw_ez_set_destroy(c);
}

} // namespace
