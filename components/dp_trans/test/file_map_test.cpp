// The engine's mutex interface, its small hash map, the translation-file format and the file map.
#include "dp_trans_util.h"
#include "kora_ez_map.h"
#include "kora_matter_file_map.h"
#include "kora_matter_mutex.h"
#include "../src/matter_trans_priv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- mutex interface (first: nothing is registered yet in this process) ----

TEST(MatterMutex, WrappersFailBeforeATableAndPerEmptySlot)
{
    // With no table registered, each of the four wrappers answers -1, and create leaves nothing
    // usable in m, so the lock, unlock and release calls below work on a null handle.
    MUTEX_HANDLE m = nullptr;
    EXPECT_EQ(-1, matter_mutex_create(&m));
    EXPECT_EQ(-1, matter_mutex_lock(m));
    EXPECT_EQ(-1, matter_mutex_unlock(m));
    EXPECT_EQ(-1, matter_mutex_release(m));
    EXPECT_EQ(-1, kora_matter_file_map_init()); // the map needs its mutex
    // The existence query has no error code of its own: with no map at all it answers 0, the same
    // as for an absent key.
    EXPECT_EQ(0, kora_matter_file_map_check_exist("k"));

    // Works on a local copy, so that emptying one slot leaves the shared table intact for the
    // registration further down. Create and release still succeed through this copy while lock
    // answers -1, which shows that an empty slot disables its own operation and not the whole
    // table.
    matter_mutex_intf no_lock = dpt::os_mutexes();
    no_lock.lock = nullptr;
    ASSERT_EQ(0, matter_mutex_intf_init(&no_lock));
    ASSERT_EQ(0, matter_mutex_create(&m));
    EXPECT_EQ(-1, matter_mutex_lock(m));
    EXPECT_EQ(0, matter_mutex_release(m));

    ASSERT_EQ(0, matter_mutex_intf_init(&dpt::os_mutexes())); // a second call replaces the copy
    ASSERT_EQ(0, matter_mutex_create(&m));
    // The same call gave -1 a few lines up, so success here proves that the table with the full
    // set of slots is the one in use.
    EXPECT_EQ(0, matter_mutex_lock(m));
    EXPECT_EQ(0, matter_mutex_unlock(m));
    EXPECT_EQ(0, matter_mutex_release(m));
}

// ---- small hash map ----

struct Freed {
    // The log is one function-local static shared by all the maps of the process, which is why
    // new_map empties it before a test starts counting.
    static std::vector<std::string> &list()
    {
        static std::vector<std::string> l;
        return l;
    }
    // Free callback handed to the maps. It notes the text before deleting the value, so a test can
    // check which values were freed, how often and in what order. Each value put into such a map
    // must therefore be a std::string made with new.
    static void fn(void *v)
    {
        list().push_back(*(std::string *)v);
        delete (std::string *)v;
    }
};

// Makes a map that frees through Freed::fn; the caller destroys it. The check is an EXPECT because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns one,
// so a failed create reaches the caller as a null handle.
kora_ez_map *new_map(uint32_t buckets = 0)
{
    kora_ez_map_param p = {Freed::fn, buckets};
    kora_ez_map *m = nullptr;
    EXPECT_EQ(0, kora_ez_map_create(&p, &m));
    Freed::list().clear();
    return m;
}

TEST(EzMap, BucketCountDefaultsAndCap)
{
    // Asking for 0 gives the default of 19 and anything above 1021 is brought down to it, as with
    // 5000; 1 and 1021 mark the two ends of the range that is taken as asked.
    struct {
        uint32_t asked, got;
    } cases[] = {{0, 19}, {1, 1}, {1021, 1021}, {5000, 1021}};
    for (auto &c : cases) {
        kora_ez_map *m = new_map(c.asked);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(c.got, gw_ez_map_bucket_num(m)) << c.asked;
        EXPECT_EQ(0, kora_ez_map_destroy(m));
    }
    // A bucket count of 0 was accepted above, so the -2 here comes from the missing free function:
    // the map owns its values and needs a way to release them.
    kora_ez_map_param no_free = {nullptr, 0};
    kora_ez_map *m = nullptr;
    EXPECT_EQ(-2, kora_ez_map_create(&no_free, &m));
    EXPECT_EQ(-2, kora_ez_map_create(nullptr, &m));
}

TEST(EzMap, PutReplacesGetTakeRemoveAndFreesOnce)
{
    kora_ez_map *m = new_map();
    // A successful put passes ownership of the value to the map. The second put under "a" replaces
    // the first, so the count stays at 1 and "a1" is freed at that moment, not at destroy.
    EXPECT_EQ(0, kora_ez_map_put(m, "a", new std::string("a1")));
    EXPECT_EQ(0, kora_ez_map_put(m, "a", new std::string("a2")));
    uint32_t n = 0;
    EXPECT_EQ(0, kora_ez_map_get_num(m, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(std::vector<std::string>{"a1"}, Freed::list());
    void *v = nullptr;
    // Get only lends the pointer; the map still owns the value, so the test never deletes v.
    ASSERT_EQ(0, kora_ez_map_get(m, "a", &v));
    EXPECT_EQ("a2", *(std::string *)v);
    // Treating this as an ordinary replacement would free the old value, which is also the new
    // one, and leave the map with a dangling pointer.
    EXPECT_EQ(0, kora_ez_map_put(m, "a", v)); // the very value: nothing freed
    EXPECT_EQ(1u, Freed::list().size());
    EXPECT_EQ(-2, kora_ez_map_put(m, "b", nullptr));

    EXPECT_EQ(0, kora_ez_map_put(m, "b", new std::string("b")));
    void *taken = nullptr;
    // Take is the counterpart of put: it unlinks the entry and hands the value back without
    // calling the free function, so the delete below is the only one.
    ASSERT_EQ(0, kora_ez_map_take(m, "b", &taken));
    EXPECT_EQ("b", *(std::string *)taken); // still the caller's, not freed by the map
    delete (std::string *)taken;
    EXPECT_EQ(0, kora_ez_map_get_num(m, &n));
    EXPECT_EQ(1u, n);
    // Once the entry is gone, take, get and remove agree on -6 for an absent key, which differs
    // from the -2 given for bad arguments.
    EXPECT_EQ(-6, kora_ez_map_take(m, "b", &taken));
    EXPECT_EQ(-6, kora_ez_map_get(m, "b", &v));
    EXPECT_EQ(-6, kora_ez_map_remove(m, "b"));
    EXPECT_EQ(0, kora_ez_map_remove(m, "a"));
    // The whole free history: "a1" went when it was replaced, "a2" when its key was removed. "b"
    // is missing because take gave it away, and a second "a2" would mean that putting the same
    // pointer again had freed it.
    EXPECT_EQ((std::vector<std::string>{"a1", "a2"}), Freed::list());
    EXPECT_EQ(0, kora_ez_map_get_num(m, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, kora_ez_map_destroy(m));
}

// Visitor that copies each key into the vector behind user, so the result stays valid after the
// map changes. Returning 0 asks the walk to go on.
int collect(void *user, const char *key, void *)
{
    ((std::vector<std::string> *)user)->push_back(key);
    return 0;
}

TEST(EzMap, VisitsNewestFirstWholeLongKeysAndMayRemoveTheVisitedEntry)
{
    kora_ez_map *m = new_map(1); // one bucket: every key shares one chain
    // At 300 characters the key shows that neither storing nor visiting cuts it: the comparison
    // below needs all of it back.
    std::string long_key(300, 'k');
    for (const std::string &k : {std::string("a"), std::string("b"), std::string("c"), long_key}) {
        ASSERT_EQ(0, kora_ez_map_put(m, k.c_str(), new std::string(k)));
    }
    std::vector<std::string> seen;
    EXPECT_EQ(0, kora_ez_map_foreach(m, collect, &seen));
    // With a single chain the visit order is fully determined: the reverse of insertion, so the
    // long key put last comes first and "a" last.
    EXPECT_EQ((std::vector<std::string>{long_key, "c", "b", "a"}), seen);

    struct Ctx {
        kora_ez_map *m;
        int visits;
    } ctx = {m, 0};
    // Removes the entry being visited from inside the callback. The walk must know its next entry
    // before it calls the visitor, since the current one is freed when the visitor returns.
    auto remove_self = [](void *user, const char *key, void *) -> int {
        Ctx *c = (Ctx *)user;
        c->visits++;
        return kora_ez_map_remove(c->m, key);
    };
    EXPECT_EQ(0, kora_ez_map_foreach(m, remove_self, &ctx));
    // All 4 entries are reached although each disappears during its own visit; a walk that lost
    // its place would stop early or skip some.
    EXPECT_EQ(4, ctx.visits);
    // Starts from a value that is not the expected one, so the 0 checked below must have been
    // written by the call.
    uint32_t n = 9;
    EXPECT_EQ(0, kora_ez_map_get_num(m, &n));
    EXPECT_EQ(0u, n);

    ASSERT_EQ(0, kora_ez_map_put(m, "x", new std::string("x")));
    ASSERT_EQ(0, kora_ez_map_put(m, "y", new std::string("y")));
    // A nonzero result from the visitor ends the walk and becomes the result of foreach, so a
    // caller can tell a stop from a full pass, which gives 0.
    auto stop = [](void *, const char *, void *) -> int { return 7; };
    EXPECT_EQ(7, kora_ez_map_foreach(m, stop, nullptr));
    // Clear empties the map but keeps the handle valid: the lookup after it answers -6 for an
    // absent key, not -2 for a bad handle.
    EXPECT_EQ(0, kora_ez_map_clear(m));
    EXPECT_EQ(0, kora_ez_map_get_num(m, &n));
    EXPECT_EQ(0u, n);
    // ctx.m serves merely as a place for the output pointer; the map is destroyed through m, which
    // this call cannot change.
    EXPECT_EQ(-6, kora_ez_map_get(m, "x", (void **)&ctx.m));
    EXPECT_EQ(0, kora_ez_map_destroy(m));
}

TEST(EzMap, AHandleWithoutItsMarkIsRefused)
{
    // Capture has to begin before the refused calls, or the message looked for below would not be
    // recorded.
    dpt::LogCapture::start();
    alignas(16) unsigned char fake[256] = {}; // no valid mark in it
    kora_ez_map *m = (kora_ez_map *)fake;
    uint32_t n = 0;
    EXPECT_EQ(-2, kora_ez_map_get_num(m, &n));
    // The stack buffer is passed as the value too. The refusal has to come before the map takes
    // ownership, because such memory could never go through a free function.
    EXPECT_EQ(-2, kora_ez_map_put(m, "a", fake));
    EXPECT_TRUE(dpt::LogCapture::has("map_id is invalid "));
    EXPECT_EQ(-2, kora_ez_map_get_num(nullptr, &n));
}

// ---- translation file format ----

// Parses a fixture after an edit of its tree; the parse result, *out the record (or null).
int parse_edited(const char *name, const std::function<void(cJSON *)> &edit, MATTER_DP_T **out)
{
    // The tree is deleted before the record is returned, so whatever the tests read from the
    // record afterwards must be held by the record itself and not point into the JSON.
    cJSON *j = dpt::fixture_json(name);
    // A std::function built from nullptr tests as false, so passing nullptr parses the fixture as
    // it is.
    if (edit) {
        edit(j);
    }
    *out = nullptr;
    int rc = kora_matter_file_to_struct(j, out);
    cJSON_Delete(j);
    return rc;
}

// Returns the rule at index i, counted from 0, as a pointer still owned by the tree. The cJSON
// getters pass a null through, so a missing array or index gives null.
cJSON *node_of(cJSON *file, int i) { return cJSON_GetArrayItem(cJSON_GetObjectItem(file, "ClusterDP"), i); }

// The caller owns the result and normally hands it to a tree. Malformed text is reported with the
// text itself, and null is returned.
cJSON *parse(const char *text)
{
    cJSON *j = cJSON_Parse(text);
    EXPECT_NE(nullptr, j) << text;
    return j;
}

TEST(TransFileFormat, MinimalFileLoadsWithoutOptionalParts)
{
    MATTER_DP_T *r = nullptr;
    ASSERT_EQ(0, parse_edited("min.json", nullptr, &r));
    EXPECT_EQ(4660, r->VID);
    EXPECT_EQ(17, r->MPID);
    EXPECT_STREQ("kpid_min", r->KPID);
    EXPECT_STREQ("1.0.0", r->FVer);
    EXPECT_STREQ("0.0.12", r->EVer);
    // With no optional parts in the file the field reads 255; the full fixture further down gives
    // a real value of 1.
    EXPECT_EQ(255, r->power_source);
    EXPECT_EQ(nullptr, r->des);
    EXPECT_EQ(nullptr, r->sub_list);
    EXPECT_EQ(nullptr, r->pro_data);
    EXPECT_EQ(nullptr, r->rd_table);
    ASSERT_EQ(1, r->down_list.num);
    EXPECT_EQ(0, r->up_list.num);
    const transition_node *n = r->down_list.node[0];
    // The key is the rule's endpoint, cluster and SID in upper-case hex of fixed width 4, 8 and 8,
    // here 1, 6 and 1.
    EXPECT_STREQ("0001_00000006_00000001", n->key);
    EXPECT_EQ(0u, n->expand_type);
    // A rule without an expansion has an empty text here, not a null pointer.
    EXPECT_STREQ("", n->expand_data);
    kora_dp_eng_file_node_free(r);
}

// A loaded file's rule indexes find, for every (EPID, CID, SID), exactly the nodes a walk of the
// list finds, in list order: many nodes share keys and slots here.
TEST(TransFileFormat, RuleIndexesFindWhatAListWalkFinds)
{
    MATTER_DP_T *r = nullptr;
    // A fixed seed gives the same set of rules on each run, so a failure can be repeated.
    std::mt19937 rng(77);
    ASSERT_EQ(0, parse_edited("min.json",
                              [&](cJSON *j) {
                                  cJSON *arr = cJSON_GetObjectItem(j, "ClusterDP");
                                  // Adds 199 edited copies of the first rule, then drops that rule
                                  // itself. Odd i gives Direct 1 and even i gives 2, which makes
                                  // 99 down and 100 up rules, just within the limit of 100 per
                                  // list.
                                  for (int i = 0; i < 199; i++) {
                                      cJSON *n = cJSON_Duplicate(cJSON_GetArrayItem(arr, 0), 1);
                                      cJSON_SetNumberValue(cJSON_GetObjectItem(n, "Direct"), (i % 2 ? 1 : 2));
                                      cJSON *c = cJSON_GetObjectItem(n, "Cluster");
                                      // Two endpoints, two clusters and five SIDs allow only 20
                                      // different keys for about 100 rules in each list, so many
                                      // lookups must return several rules in the right order.
                                      cJSON_SetNumberValue(cJSON_GetObjectItem(c, "EPID"), 1 + rng() % 2);
                                      cJSON_SetNumberValue(cJSON_GetObjectItem(c, "CID"), (rng() % 3 ? 6 : 0x300));
                                      cJSON_SetNumberValue(cJSON_GetObjectItem(c, "SID"), (rng() % 5));
                                      // Every seventh rule gets an id from 256 to 258. Cut to
                                      // eight bits these would become 0 to 2, which other rules
                                      // really use, so an index that truncates ids would show up
                                      // as a false match.
                                      cJSON_SetNumberValue(cJSON_GetObjectItem(cJSON_GetObjectItem(n, "DP"), "DPID"),
                                                           (i % 7 == 0 ? 256 + rng() % 3 : rng() % 6));
                                      cJSON_AddItemToArray(arr, n);
                                  }
                                  cJSON_DeleteItemFromArray(arr, 0);
                              },
                              &r));
    EXPECT_EQ(99, r->down_list.num);
    EXPECT_EQ(100, r->up_list.num);
    for (const trans_list *l : {&r->down_list, &r->up_list}) {
        // The ranges go past what was stored: endpoints 0 and 3, cluster 8 and SIDs 5 and 6 belong
        // to no rule, so the index must also answer with an empty result.
        for (uint16_t ep = 0; ep <= 3; ep++) {
            for (uint32_t cid : {6u, 0x300u, 8u}) {
                for (uint32_t sid = 0; sid <= 6; sid++) {
                    std::vector<const transition_node *> walk;
                    for (int i = 0; i < l->num; i++) {
                        const transition_node *n = l->node[i];
                        if (n->EPID == ep && n->CID == cid && n->SID == sid) {
                            walk.push_back(n);
                        }
                    }
                    const transition_node *found[MATTER_RULES_MAX];
                    char key[MATTER_NODE_KEY_LEN];
                    snprintf(key, sizeof(key), "%04X_%08X_%08X", ep, cid, sid);
                    // The lookup gets the same triple both as text and as numbers, fills found and
                    // returns how many it wrote. Comparing whole vectors checks the order as well
                    // as the set.
                    uint32_t n = mt_rules_by_key(l, key, ep, cid, sid, found);
                    EXPECT_EQ(walk, std::vector<const transition_node *>(found, found + n)) << key;
                }
            }
        }
        // By DP id: DP ids above 255 never match a DP's 8-bit id, and share no chain with it.
        for (uint32_t dp = 0; dp < 256; dp++) {
            std::vector<int> walk, chain;
            for (int i = 0; i < l->num; i++) {
                if (l->dpid[i] == dp) {
                    walk.push_back(i);
                }
            }
            // Links are stored as index plus one, so that 0 can end the chain: a head of 5 means
            // node[4], and the next link is then read from dp_next[4].
            for (uint32_t at = l->dp_head[dp]; at != 0; at = l->dp_next[at - 1]) {
                if (l->dpid[at - 1] == dp) {
                    chain.push_back((int)at - 1);
                }
            }
            EXPECT_EQ(walk, chain) << dp;
        }
    }
    // Each node's format was parsed when the file was read.
    EXPECT_TRUE(r->down_list.node[0]->MFmt_parsed);
    kora_dp_eng_file_node_free(r);
}

TEST(TransFileFormat, AcceptAndRejectTable)
{
    // The expected codes fall into groups: -9 for a fault in the header, the ClusterDP array or
    // the MTRT table, -1 for a fault inside a single rule, and 0 where only an optional part such
    // as MTDes, SList or ProData is bad, which is then left out.
    struct Case {
        const char *what;
        std::function<void(cJSON *)> edit;
        int rc;
    };
    // The factories return lambdas that outlive the factory call, so they capture their parameters
    // by value. The captured pointers refer to string literals, which last for the whole program.
    auto drop = [](const char *key) { return [key](cJSON *j) { cJSON_DeleteItemFromObject(j, key); }; };
    auto set = [](const char *key, const char *json) {
        return [key, json](cJSON *j) {
            // The old item has to go first: cJSON appends without looking for duplicates and a
            // lookup stops at the first match, so the old value would still be the one found.
            cJSON_DeleteItemFromObject(j, key);
            cJSON_AddItemToObject(j, key, parse(json));
        };
    };
    // Edits one field in a part of the first rule. A null json only removes the field, which is
    // how the case of the missing MFmt is made.
    auto node_set = [](const char *part, const char *key, const char *json) {
        return [part, key, json](cJSON *j) {
            cJSON *p = cJSON_GetObjectItem(node_of(j, 0), part);
            cJSON_DeleteItemFromObject(p, key);
            if (json != nullptr) {
                cJSON_AddItemToObject(p, key, parse(json));
            }
        };
    };
    auto nodes = [](int count, int direct) {
        return [count, direct](cJSON *j) {
            cJSON *arr = cJSON_GetObjectItem(j, "ClusterDP");
            // The first rule is copied before the array is emptied, since deleting the array items
            // frees the original. The copies made from proto are deep, so proto itself can be
            // deleted at the end.
            cJSON *proto = cJSON_Duplicate(cJSON_GetArrayItem(arr, 0), 1);
            cJSON_SetNumberValue(cJSON_GetObjectItem(proto, "Direct"), direct);
            while (cJSON_GetArraySize(arr) > 0) {
                cJSON_DeleteItemFromArray(arr, 0);
            }
            for (int i = 0; i < count; i++) {
                cJSON_AddItemToArray(arr, cJSON_Duplicate(proto, 1));
            }
            cJSON_Delete(proto);
        };
    };
    const Case cases[] = {
        {"minimal", nullptr, 0},
        {"keys in another case", [](cJSON *j) {
             // Detaching, unlike deleting, passes ownership to this function, so the same item can
             // go back in under the lower-case key.
             cJSON *v = cJSON_DetachItemFromObject(j, "VID");
             cJSON_AddItemToObject(j, "vid", v);
         }, 0},
        {"VID missing", drop("VID"), -9},
        {"MPID missing", drop("MPID"), -9},
        {"KPID a number", set("KPID", "5"), -9},
        {"FVer missing", drop("FVer"), -9},
        {"EVer missing", drop("EVer"), -9},
        {"ClusterDP an object", set("ClusterDP", "{}"), -9},
        {"ClusterDP empty", set("ClusterDP", "[]"), -9},
        {"all Direct 3", nodes(3, 3), -9},
        {"100 down nodes", nodes(100, 1), 0},
        {"101 down nodes", nodes(101, 1), -9},
        {"100 up and 100 down", [&](cJSON *j) {
             // Starts from 100 down rules and appends 100 up copies of element 0, which stays a
             // down rule throughout. The 200 rules are accepted although 101 of one direction are
             // refused: the limit holds per list, not per file.
             nodes(100, 1)(j);
             cJSON *arr = cJSON_GetObjectItem(j, "ClusterDP");
             for (int i = 0; i < 100; i++) {
                 cJSON *n = cJSON_Duplicate(cJSON_GetArrayItem(arr, 0), 1);
                 cJSON_SetNumberValue(cJSON_GetObjectItem(n, "Direct"), 2);
                 cJSON_AddItemToArray(arr, n);
             }
         }, 0},
        {"element without Direct", [](cJSON *j) { cJSON_DeleteItemFromObject(node_of(j, 0), "Direct"); }, -1},
        {"Cluster missing", [](cJSON *j) { cJSON_DeleteItemFromObject(node_of(j, 0), "Cluster"); }, -1},
        {"SType 4", node_set("Cluster", "SType", "4"), -1},
        {"command Act 3", node_set("Cluster", "Act", "3"), -1},
        {"Cluster MType 2", node_set("Cluster", "MType", "2"), -1},
        {"DP MType 0", node_set("DP", "MType", "0"), -1},
        {"DPID a text", node_set("DP", "DPID", "\"1\""), -1},
        {"MFmt missing", node_set("Cluster", "MFmt", nullptr), -1},
        {"Exp not an object", [](cJSON *j) { cJSON_AddItemToObject(node_of(j, 0), "Exp", parse("[1]")); }, -1},
        {"Exp EType 7", [](cJSON *j) { cJSON_AddItemToObject(node_of(j, 0), "Exp", parse("{\"EType\":7,\"Data\":\"{}\"}")); }, -1},
        {"Exp without Data", [](cJSON *j) { cJSON_AddItemToObject(node_of(j, 0), "Exp", parse("{\"EType\":1}")); }, -1},
        {"MTDes without Basic", set("MTDes", "{\"EPs\":[]}"), 0},
        {"SList of a bad group", set("SList", "[{\"Cnt\":2,\"Min\":1,\"Max\":2,\"SType\":2,\"Member\":[]}]"), 0},
        {"SList SType 1", set("SList", "[{\"Cnt\":0,\"Min\":1,\"Max\":2,\"SType\":1,\"Member\":[]}]"), 0},
        {"ProData an object", set("ProData", "{}"), 0},
        {"MTRTNum 0, MTRT bad", [](cJSON *j) {
             // A count of 0 means the table is not read at all, so the invalid array next to it
             // does no harm; with a count of 1 the same array rejects the file.
             cJSON_AddNumberToObject(j, "MTRTNum", 0);
             cJSON_AddItemToObject(j, "MTRT", parse("[5]"));
         }, 0},
        {"MTRTNum 1, MTRT empty", [](cJSON *j) {
             cJSON_AddNumberToObject(j, "MTRTNum", 1);
             cJSON_AddItemToObject(j, "MTRT", parse("[]"));
         }, -9},
        {"MTRTNum 1, MTRT element not an object", [](cJSON *j) {
             cJSON_AddNumberToObject(j, "MTRTNum", 1);
             cJSON_AddItemToObject(j, "MTRT", parse("[5]"));
         }, -9},
        {"MTRT without CID", [](cJSON *j) {
             cJSON_AddNumberToObject(j, "MTRTNum", 1);
             cJSON_AddItemToObject(j, "MTRT", parse("[{\"EPID\":1,\"AIDs\":[{\"AID\":0,\"AType\":4,\"AName\":\"a\"}]}]"));
         }, -9},
        {"MTRT empty AIDs", [](cJSON *j) {
             cJSON_AddNumberToObject(j, "MTRTNum", 1);
             cJSON_AddItemToObject(j, "MTRT", parse("[{\"EPID\":1,\"CID\":6,\"AIDs\":[]}]"));
         }, -9},
        {"MTRT attribute without AName", [](cJSON *j) {
             cJSON_AddNumberToObject(j, "MTRTNum", 1);
             cJSON_AddItemToObject(j, "MTRT", parse("[{\"EPID\":1,\"CID\":6,\"AIDs\":[{\"AID\":0,\"AType\":4}]}]"));
         }, -9},
        {"MTRT beyond MTRTNum", [](cJSON *j) {
             // The count is of attributes, not of MTRT elements: one element with two attributes
             // already exceeds a count of 1, and the file is refused instead of being cut short.
             cJSON_AddNumberToObject(j, "MTRTNum", 1);
             cJSON_AddItemToObject(j, "MTRT", parse("[{\"EPID\":1,\"CID\":6,\"AIDs\":[{\"AID\":0,\"AType\":4,\"AName\":\"a\"},"
                                                    "{\"AID\":1,\"AType\":4,\"AName\":\"b\"}]}]"));
         }, -9},
    };
    for (const Case &c : cases) {
        MATTER_DP_T *r = nullptr;
        EXPECT_EQ(c.rc, parse_edited("min.json", c.edit, &r)) << c.what;
        // Result and record must agree: a record is handed out exactly when the code is 0, never a
        // partial one next to an error.
        EXPECT_EQ(c.rc == 0, r != nullptr) << c.what;
        if (r != nullptr) {
            // Holds for every accepted case, since each one either has no optional parts or has a
            // faulty or switched-off one, whose pointer must stay null.
            EXPECT_EQ(nullptr, r->des) << c.what;
            EXPECT_EQ(nullptr, r->sub_list) << c.what;
            EXPECT_EQ(nullptr, r->rd_table) << c.what;
            EXPECT_EQ(nullptr, r->pro_data) << c.what;
        }
        // Runs for the rejected cases as well, where r is null.
        kora_dp_eng_file_node_free(r);
    }
}

TEST(TransFileFormat, FullFileKeepsEveryPart)
{
    MATTER_DP_T *r = nullptr;
    ASSERT_EQ(0, parse_edited("full.json", nullptr, &r));
    EXPECT_EQ(1, r->power_source);
    EXPECT_EQ(6, r->down_list.num);
    EXPECT_EQ(9, r->up_list.num);
    const transition_node *n = r->down_list.node[0];
    EXPECT_EQ(255u, n->SID);
    EXPECT_EQ(1u, n->expand_type);
    EXPECT_STREQ("{\"map\":[{\"dpV\":0,\"mtV\":0},{\"dpV\":1,\"mtV\":1}]}", n->expand_data);
    EXPECT_STREQ("0001_00000300_00000003", r->down_list.node[2]->key);

    ASSERT_NE(nullptr, r->des);
    EXPECT_STREQ("{\"vendor\":\"quarn\"}", r->des->basic);
    ASSERT_EQ(1, r->des->ep_num);
    // This reference and c6 below point into the record, so neither may be used after the record
    // is freed further down.
    const mt_des_ep &ep = r->des->eps[0];
    EXPECT_EQ(269, ep.MTDevID);
    ASSERT_EQ(2, ep.cluster_num);
    const mt_des_cluster &c6 = ep.clusters[0];
    ASSERT_EQ(4, c6.attr_num);
    EXPECT_EQ(1, c6.attrs[0].dft.u8);
    // 70000 does not fit in 16 bits; 70000 - 65536 leaves 4464.
    EXPECT_EQ(70000 & 0xFFFF, c6.attrs[1].dft.u16); // the default in the width of its type
    ASSERT_NE(nullptr, c6.attrs[2].dft.text);
    EXPECT_STREQ("lamp", c6.attrs[2].dft.text->text);
    EXPECT_EQ(4u, c6.attrs[2].dft.text->len);
    // An attribute whose AType is -1 still takes its place in the list, so the count of 4 above
    // includes it.
    EXPECT_EQ(-1, c6.attrs[3].AType);
    ASSERT_EQ(2, c6.icmd_num);
    ASSERT_EQ(1, c6.ocmd_num);
    EXPECT_EQ(2, c6.ocmds[0].fmt_num);
    EXPECT_EQ(5, c6.ocmds[0].fmt[0].T);
    EXPECT_EQ(2, c6.ocmds[0].fmt[0].L);
    // A bad command format leaves that cluster's in-commands out, and nothing else.
    EXPECT_EQ(0, ep.clusters[1].icmd_num);
    EXPECT_EQ(16u, ep.clusters[1].FMap);

    ASSERT_NE(nullptr, r->sub_list);
    ASSERT_EQ(1u, r->sub_list->num);
    EXPECT_EQ(2u, r->sub_list->node[0]->member_num);
    // 300 shows that the interval is kept wider than eight bits, where it would read 44.
    EXPECT_EQ(300, r->sub_list->node[0]->Max);
    EXPECT_EQ(8u, r->sub_list->node[0]->member[1].CID);
    // This part is kept as compact JSON text, not as a parsed structure.
    EXPECT_STREQ("{\"EPs\":[1],\"RTable\":[]}", r->pro_data);
    ASSERT_NE(nullptr, r->rd_table);
    ASSERT_EQ(2u, r->rd_table->num);
    EXPECT_STREQ("b", r->rd_table->entry[1].AName);
    EXPECT_EQ(8u, r->rd_table->entry[1].CID);

    // Deep copies stand on their own.
    mt_des *des = nullptr;
    ASSERT_EQ(0, kora_dp_eng_file_map_copy_mt_des(r->des, &des));
    subscribe_list *sl = nullptr;
    ASSERT_EQ(0, kora_dp_eng_file_map_copy_subscribeList(r->sub_list, &sl));
    // The original is freed before the copies are read, so a pointer still shared between them
    // would become a read of freed memory here.
    kora_dp_eng_file_node_free(r);
    EXPECT_STREQ("lamp", des->eps[0].clusters[0].attrs[2].dft.text->text);
    EXPECT_EQ(64u, des->eps[0].clusters[0].ocmds[0].CmdID);
    EXPECT_EQ(300, sl->node[0]->Max);
    kora_dp_eng_mt_des_free(des);
    kora_dp_eng_subscribe_list_free(sl);
    EXPECT_EQ(-2, kora_dp_eng_file_map_copy_mt_des(nullptr, &des));
}

TEST(TransFileFormat, DescriptionAndListFaultsStayLocal)
{
    // des and slist say whether each part should survive the edit. They are only checked for
    // accepted files, so in the last row, where the whole file is refused with -9, they have no
    // effect.
    struct Case {
        const char *what;
        const char *key;
        const char *json;
        bool des, slist;
        int rc;
    } cases[] = {
        {"EPs empty", "MTDes", "{\"Basic\":\"b\",\"EPs\":[]}", false, true, 0},
        {"no EPs", "MTDes", "{\"Basic\":\"b\"}", true, true, 0},
        {"endpoint without CIDs", "MTDes", "{\"Basic\":\"b\",\"EPs\":[{\"EPID\":1,\"MTDevID\":2}]}", false, true, 0},
        {"cluster without FMap", "MTDes", "{\"Basic\":\"b\",\"EPs\":[{\"EPID\":1,\"MTDevID\":2,\"CIDs\":[{\"CID\":6,\"CType\":0}]}]}", false, true, 0},
        {"numeric default of a text type", "MTDes",
         "{\"Basic\":\"b\",\"EPs\":[{\"EPID\":1,\"MTDevID\":2,\"CIDs\":[{\"CID\":6,\"CType\":0,\"FMap\":0,\"AIDs\":[{\"AID\":1,\"AType\":12,\"Adft\":3}]}]}]}",
         true, true, 0},
        {"51 subscription groups", "SList", nullptr, true, false, -9},
    };
    for (const Case &c : cases) {
        MATTER_DP_T *r = nullptr;
        int rc = parse_edited("full.json", [&](cJSON *j) {
            if (c.json != nullptr) {
                cJSON_ReplaceItemInObject(j, c.key, parse(c.json));
            } else {
                // A null json marks the case that enlarges the list: the fixture has one group,
                // and 50 copies of it make 51.
                cJSON *sl = cJSON_GetObjectItem(j, "SList");
                cJSON *g = cJSON_GetArrayItem(sl, 0);
                for (int i = 1; i < 51; i++) {
                    cJSON_AddItemToArray(sl, cJSON_Duplicate(g, 1));
                }
            }
        }, &r);
        EXPECT_EQ(c.rc, rc) << c.what;
        if (r == nullptr) {
            continue;
        }
        EXPECT_EQ(c.des, r->des != nullptr) << c.what;
        EXPECT_EQ(c.slist, r->sub_list != nullptr) << c.what;
        // The damaged part must not take its neighbours with it: the MTRT table is there in every
        // accepted case.
        EXPECT_NE(nullptr, r->rd_table) << c.what;
        if (r->des != nullptr && std::string(c.what) == "numeric default of a text type") {
            EXPECT_EQ(0, r->des->eps[0].clusters[0].attr_num); // the list failed and was left out
        }
        kora_dp_eng_file_node_free(r);
    }
}

// Every value of the file, in turn and at random, replaced by a value of another kind: the parse
// accepts or refuses, and whatever it keeps is whole (the sanitizers watch the rest).
void collect_values(cJSON *item, std::vector<cJSON *> *out)
{
    for (cJSON *c = item->child; c != nullptr; c = c->next) {
        out->push_back(c);
        collect_values(c, out);
    }
}

TEST(TransFileFormat, BoundedFuzzOfValues)
{
    std::mt19937 rng(113);
    const char *repl[] = {"null", "true", "-1", "4294967296", "1e300", "-1e300", "0.5", "\"\"", "\"x\"", "[]", "{}",
                          "[{}]", "[1,2]", "{\"a\":1}", "255", "70000", "\"[{\\\"L\\\":1,\\\"T\\\":4}]\""};
    // The text is read once and parsed afresh in each round, so the damage of one round does not
    // carry over to the next.
    std::string text = dpt::fixture("full.json");
    for (int round = 0; round < 600; round++) {
        cJSON *j = cJSON_Parse(text.c_str());
        ASSERT_NE(nullptr, j);
        std::vector<cJSON *> values;
        collect_values(j, &values);
        // The bound is drawn again at each check, so a round makes one to three replacements. The
        // first always happens; a second follows in two rounds of three, and then a third in one
        // of three.
        for (int k = 0; k < 1 + (int)(rng() % 3); k++) {
            // The list cannot be empty here: a replacement changes the content of an item but
            // never unlinks it, so the root keeps all its direct children.
            cJSON *v = values[rng() % values.size()];
            cJSON *r = cJSON_Parse(repl[rng() % (sizeof repl / sizeof repl[0])]);
            ASSERT_NE(nullptr, r);
            // Swap the content in place, so that the parent keeps its key.
            std::swap(v->type, r->type);
            std::swap(v->valueint, r->valueint);
            std::swap(v->valuedouble, r->valuedouble);
            std::swap(v->valuestring, r->valuestring);
            std::swap(v->child, r->child);
            // After the swap r holds the old content, including any old children, and deleting it
            // frees them. The list may still point at those children, so it has to be rebuilt
            // before the next pick.
            cJSON_Delete(r);
            values.clear();
            collect_values(j, &values);
        }
        MATTER_DP_T *rec = nullptr;
        int rc = kora_matter_file_to_struct(j, &rec);
        cJSON_Delete(j);
        EXPECT_EQ(rc == 0, rec != nullptr) << round;
        if (rec != nullptr) {
            // Whatever was replaced, an accepted file has at least one rule; a file with none is
            // refused.
            EXPECT_GT(rec->down_list.num + rec->up_list.num, 0) << round;
            mt_des *copy = nullptr;
            // Copying walks the whole description, so a count that does not match its array would
            // show up here. Only a successful copy is freed.
            if (rec->des != nullptr && kora_dp_eng_file_map_copy_mt_des(rec->des, &copy) == 0) {
                kora_dp_eng_mt_des_free(copy);
            }
        }
        kora_dp_eng_file_node_free(rec);
    }
}

// ---- file map ----

class FileMap : public ::testing::Test {
protected:
    // The order matters: creating the map needs a mutex, so the mutex table has to be registered
    // first.
    void SetUp() override
    {
        ASSERT_EQ(0, matter_mutex_intf_init(&dpt::os_mutexes()));
        ASSERT_EQ(0, kora_matter_file_map_init());
    }
    // Also covers tests that shut the map down themselves and then make a new one through an
    // insert.
    void TearDown() override { kora_matter_file_map_deinit(); }
    // The tree is deleted as soon as the insert returns, so the map must have built its own record
    // from it.
    static int insert(const char *fixture, const char *key)
    {
        cJSON *j = dpt::fixture_json(fixture);
        int rc = kora_matter_file_map_insert(j, key);
        cJSON_Delete(j);
        return rc;
    }
};

TEST_F(FileMap, InsertFindReplaceRemoveClear)
{
    EXPECT_EQ(0, kora_matter_file_map_check_exist("light"));
    ASSERT_EQ(0, insert("full.json", "light"));
    EXPECT_EQ(1, kora_matter_file_map_check_exist("light"));
    MATTER_DP_T *held = nullptr;
    // Find gives the caller a record of its own, to be released with kora_dp_eng_file_node_free
    // whether or not the entry still exists by then.
    ASSERT_EQ(0, kora_matter_file_map_find_by_file_key("light", &held));
    EXPECT_STREQ("light", held->file_key);
    EXPECT_STREQ("kpid_light_01", held->KPID);

    // A replacement leaves the record a caller holds intact.
    ASSERT_EQ(0, insert("min.json", "light"));
    MATTER_DP_T *now = nullptr;
    ASSERT_EQ(0, kora_matter_file_map_find_by_file_key("light", &now));
    EXPECT_STREQ("kpid_min", now->KPID);
    EXPECT_STREQ("kpid_light_01", held->KPID);
    EXPECT_EQ(6, held->down_list.num);
    // Both results are freed separately, although they were looked up under the same key.
    kora_dp_eng_file_node_free(held);
    kora_dp_eng_file_node_free(now);

    // A rejected file keeps nothing and leaves the entry of its key untouched.
    cJSON *bad = dpt::fixture_json("min.json");
    cJSON_DeleteItemFromObject(bad, "VID");
    EXPECT_EQ(-9, kora_matter_file_map_insert(bad, "light"));
    cJSON_Delete(bad);
    ASSERT_EQ(0, kora_matter_file_map_find_by_file_key("light", &now));
    EXPECT_STREQ("kpid_min", now->KPID);
    kora_dp_eng_file_node_free(now);

    EXPECT_EQ(-6, kora_matter_file_map_remove("other"));
    // A null key is a bad argument and gives -2, while a valid key with no entry gives -6.
    EXPECT_EQ(-2, kora_matter_file_map_remove(nullptr));
    EXPECT_EQ(-2, kora_matter_file_map_find_by_file_key(nullptr, &now));
    EXPECT_EQ(0, kora_matter_file_map_remove("light"));
    EXPECT_EQ(-6, kora_matter_file_map_find_by_file_key("light", &now));

    ASSERT_EQ(0, insert("min.json", "a"));
    ASSERT_EQ(0, insert("min.json", "b"));
    // The key looked up last is found again without the map: a clear must forget it too.
    ASSERT_EQ(0, kora_matter_file_map_find_by_file_key("a", &now));
    kora_dp_eng_file_node_free(now);
    EXPECT_EQ(0, kora_matter_file_map_clear());
    EXPECT_EQ(0, kora_matter_file_map_check_exist("a"));
    EXPECT_EQ(0, kora_matter_file_map_check_exist("b"));
    EXPECT_EQ(-6, kora_matter_file_map_find_by_file_key("a", &now));
}

TEST_F(FileMap, LongKeysAreCutAndDeinitThenInsertMakesANewMap)
{
    std::string key(80, 'k');
    ASSERT_EQ(0, insert("min.json", key.c_str()));
    // The 80-character key is stored under its first 63 characters, so longer keys that agree in
    // those name the same entry.
    EXPECT_EQ(1, kora_matter_file_map_check_exist(key.substr(0, 63).c_str()));
    EXPECT_EQ(0, kora_matter_file_map_deinit());
    EXPECT_EQ(0, kora_matter_file_map_check_exist(key.substr(0, 63).c_str()));
    // Without a map, remove and clear report -1, not the -6 of an absent key, while the existence
    // query just above still answers 0.
    EXPECT_EQ(-1, kora_matter_file_map_remove("x"));
    EXPECT_EQ(-1, kora_matter_file_map_clear());
    // Insert creates the map when there is none, so no separate init is needed. The new map starts
    // empty: the key from before the shutdown stays gone.
    ASSERT_EQ(0, insert("min.json", "again"));
    EXPECT_EQ(1, kora_matter_file_map_check_exist("again"));
    EXPECT_EQ(0, kora_matter_file_map_check_exist(key.substr(0, 63).c_str()));
}

TEST_F(FileMap, ThreadsLookUpInsertAndRemoveOneKey)
{
    // One tree serves all 400 inserts, so insert must leave it unchanged. Only the writer uses it,
    // and it is deleted after that thread has been joined.
    cJSON *full = dpt::fixture_json("full.json");
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                MATTER_DP_T *r = nullptr;
                // A miss is normal here, because the writer may just have removed the key; the
                // reader simply tries again.
                if (kora_matter_file_map_find_by_file_key("k", &r) == 0) {
                    // Read the whole record while writers replace and remove it.
                    int sum = 0;
                    for (int i = 0; i < r->down_list.num; i++) {
                        // Each key starts with a hex digit, whose character code is not zero, so
                        // an intact record with at least one down rule gives a sum above 0.
                        sum += r->down_list.node[i]->key[0];
                    }
                    EXPECT_GT(sum, 0);
                    EXPECT_STREQ("k", r->file_key);
                    kora_dp_eng_file_node_free(r);
                    found++;
                }
                kora_matter_file_map_check_exist("k");
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 400; i++) {
            EXPECT_EQ(0, kora_matter_file_map_insert(full, "k"));
            // Removes the key after every third insert, from i = 0 to i = 399. As the last round
            // is one of these, the key is absent once the writer ends.
            if (i % 3 == 0) {
                kora_matter_file_map_remove("k");
            }
        }
    });
    writer.join();
    // Set only after the writer has finished, so the readers compete with it for its whole run.
    stop = true;
    for (auto &t : readers) {
        t.join();
    }
    cJSON_Delete(full);
    // Guards against a run that tested nothing. As the key is gone when the writer ends, these
    // hits must come from lookups made while it was still working.
    EXPECT_GT(found.load(), 0);
}

} // namespace
