// Sub-device node table over the real record tables: create, bind, delete with its schema rule,
// walks and iterators whose nodes are deleted under them, the delayed free on a driven clock, and
// several threads walking, binding and deleting at once.
#include "subdev_test_util.h"

#include "base_event.h"
#include "rcd_file_priv.h"

#include <random>
#include <set>
#include <thread>

using namespace sdt;

namespace {

std::mutex s_ev_mu;
std::vector<std::string> s_events;

int on_bind(void *data)
{
    std::lock_guard<std::mutex> g(s_ev_mu);
    s_events.push_back(std::string("bind ") + (*(subdev_dev_if **)data)->id);
    return 0;
}

int on_unbind(void *data)
{
    std::lock_guard<std::mutex> g(s_ev_mu);
    s_events.push_back(std::string("unbind ") + *(const char **)data);
    return 0;
}

class Core : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        ASSERT_EQ(0, subdev_core_init());
        static bool subscribed = false;
        if (!subscribed) {
            qx_subscribe_event(SUBDEV_EVT_BIND, "core test", on_bind, SUBSCRIBE_TYPE_NORMAL);
            qx_subscribe_event(SUBDEV_EVT_UNBIND, "core test", on_unbind, SUBSCRIBE_TYPE_NORMAL);
            subscribed = true;
        }
        std::lock_guard<std::mutex> g(s_ev_mu);
        s_events.clear();
    }
    void TearDown() override
    {
        subdev_core_deinit();
        StoreFixture::TearDown();
    }
    subdev_node *create(const std::string &id, const std::string &s_id = "sch1", bool bound = false)
    {
        subdev_dev_if r = rec(id, s_id);
        subdev_node *n = nullptr;
        int ret = bound ? subdev_core_create_bind_node(&r, nullptr, &n) : subdev_core_create_node(&r, &n);
        EXPECT_EQ(0, ret) << id;
        return n;
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> g(s_ev_mu);
        return s_events;
    }
    std::vector<std::string> bound_ids()
    {
        std::vector<std::string> v;
        subdev_core_traverse(
            [](subdev_dev_if *r, void *u) {
                ((std::vector<std::string> *)u)->push_back(r->id);
                return 0;
            },
            &v);
        return v;
    }
};

TEST_F(Core, CreateBindAndDeleteWriteThrough)
{
    subdev_node *n = create("c1");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(SUBDEV_NODE_MAGIC, n->magic);
    EXPECT_EQ(0, n->rec.bind);
    EXPECT_NE(std::string::npos, stored(SUBDEV_TBL_DDI, "c1").find("\"bind\":false"));
    uint32_t b = 9, c = 9;
    subdev_core_get_node_num(&b, &c);
    EXPECT_EQ(0u, b);
    EXPECT_EQ(1u, c);
    EXPECT_EQ(1u, subdev_limit_get_dev_cnt());

    ASSERT_EQ(0, subdev_core_bind_node(n, nullptr));
    EXPECT_EQ(1, n->rec.bind);
    EXPECT_NE(std::string::npos, stored(SUBDEV_TBL_DDI, "c1").find("\"bind\":true"));
    EXPECT_EQ(-2, subdev_core_bind_node(n, nullptr)); // twice: refused, nothing changes
    subdev_core_get_node_num(&b, &c);
    EXPECT_EQ(1u, b);
    EXPECT_EQ(0u, c);
    EXPECT_EQ(std::vector<std::string>{"bind c1"}, events());

    subdev_node *f = nullptr;
    EXPECT_EQ(0, subdev_core_find_node("c1", &f));
    EXPECT_EQ(n, f);
    EXPECT_EQ(-6, subdev_core_find_node("C1", &f));
    EXPECT_EQ(0, subdev_core_find_bind_node_nocase("C1", &f));
    EXPECT_EQ(-952, subdev_core_find_bind_node_nocase("c", &f));

    EXPECT_EQ(0, subdev_core_del_node("c1"));
    EXPECT_EQ("<none>", stored(SUBDEV_TBL_DDI, "c1"));
    EXPECT_EQ(-6, subdev_core_del_node("c1")); // absent: still announced
    EXPECT_EQ((std::vector<std::string>{"bind c1", "unbind c1", "unbind c1"}), events());
    EXPECT_EQ(0u, subdev_limit_get_dev_cnt());
    EXPECT_EQ(1u, subdev_core_get_delay_del_num());
}

TEST_F(Core, NotInitialisedAndBadArguments)
{
    subdev_core_deinit();
    subdev_dev_if r = rec("x");
    subdev_node *n = nullptr;
    EXPECT_EQ(-2, subdev_core_create_node(&r, &n));
    EXPECT_EQ(-2, subdev_core_find_node("x", &n));
    EXPECT_EQ(-2, subdev_core_del_node("x"));
    ASSERT_EQ(0, subdev_core_init());
    EXPECT_EQ(-2, subdev_core_create_node(nullptr, &n));
    EXPECT_EQ(-2, subdev_core_del_node(nullptr));
    subdev_ext_func f = {nullptr, nullptr};
    EXPECT_EQ(-2, subdev_core_reg_extend_data_func(0, &f));
    f = {[](subdev_dev_if *) -> uintptr_t { return 1; }, [](const char *, uintptr_t) {}};
    EXPECT_EQ(-2, subdev_core_reg_extend_data_func(9, &f));
}

TEST_F(Core, AFailedStoreUndoesTheCreate)
{
    subdev_dev_if r = rec("fail1");
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_sto_rcd_init());
    rcd_io_fail_writes(0, -1);
    EXPECT_NE(0, subdev_core_create_node(&r, &n));
    rcd_io_fail_writes(-1, 0);
    EXPECT_EQ(nullptr, n);
    EXPECT_EQ(0u, subdev_limit_get_dev_cnt());
    EXPECT_EQ(std::vector<std::string>{"unbind fail1"}, events());
}

TEST_F(Core, SchemaGoesWithItsLastBoundDevice)
{
    ASSERT_EQ(0, subdev_sto_schema_write("SA", "[]"));
    ASSERT_EQ(0, subdev_sto_schema_ver_write("SA", "{}"));
    create("s1", "SA", true);
    create("s2", "sa", true); // the same schema id, ignoring case
    create("s3", "SA", false);
    EXPECT_EQ(0, subdev_core_del_node("s1"));
    EXPECT_EQ("[]", stored(SUBDEV_TBL_SCHEMA, "SA"));
    EXPECT_EQ(0, subdev_core_del_node("s3")); // not bound: keeps it
    EXPECT_EQ("[]", stored(SUBDEV_TBL_SCHEMA, "SA"));
    create("s4", "SA", true);
    EXPECT_EQ(0, subdev_core_del_node("s2"));
    EXPECT_EQ("[]", stored(SUBDEV_TBL_SCHEMA, "SA"));
    EXPECT_EQ(0, subdev_core_del_node("s4"));
    EXPECT_EQ("<none>", stored(SUBDEV_TBL_SCHEMA, "SA"));
    EXPECT_EQ("<none>", stored(SUBDEV_TBL_SCHEMA_VER, "SA"));
}

TEST_F(Core, ExtensionSlotsAreMadeAndFreedWithTheNode)
{
    static std::vector<std::string> freed;
    freed.clear();
    subdev_ext_func f = {[](subdev_dev_if *r) -> uintptr_t { return (uintptr_t)strlen(r->id); },
                         [](const char *id, uintptr_t d) { freed.push_back(std::string(id) + "=" + std::to_string(d)); }};
    ASSERT_EQ(0, subdev_core_reg_extend_data_func(SUBDEV_EXT_BIND, &f));
    subdev_node *n = create("ext123");
    EXPECT_EQ(6u, n->ext[SUBDEV_EXT_BIND]);
    EXPECT_EQ(0u, n->ext[SUBDEV_EXT_HB]);
    ASSERT_EQ(0, subdev_core_del_node("ext123"));
    subdev_core_delay_del_check();
    EXPECT_TRUE(freed.empty());
    advance_s(61);
    subdev_core_delay_del_check();
    EXPECT_EQ(std::vector<std::string>{"ext123=6"}, freed);
}

TEST_F(Core, DeletedRecordStaysReadableSixtySeconds)
{
    subdev_node *n = create("keep", "s", true);
    ASSERT_EQ(0, subdev_core_del_node("keep"));
    EXPECT_EQ(SUBDEV_NODE_DELETED, n->state);
    advance_s(59);
    subdev_core_delay_del_check();
    EXPECT_EQ(1u, subdev_core_get_delay_del_num());
    EXPECT_STREQ("keep", n->rec.id); // still readable
    advance_s(1);
    subdev_core_delay_del_check();
    EXPECT_EQ(0u, subdev_core_get_delay_del_num());
}

TEST_F(Core, WalkWhoseCallbackDeletesItsNodeGoesOn)
{
    for (const char *id : {"w4", "w3", "w2", "w1"})
        create(id, "s", true); // new nodes go to the head: w1 w2 w3 w4
    std::vector<std::string> seen;
    subdev_core_traverse(
        [](subdev_dev_if *r, void *u) {
            ((std::vector<std::string> *)u)->push_back(r->id);
            if (strcmp(r->id, "w2") == 0)
                subdev_core_del_node("w2");
            return 0;
        },
        &seen);
    EXPECT_EQ((std::vector<std::string>{"w1", "w2", "w3", "w4"}), seen);
    EXPECT_EQ((std::vector<std::string>{"w1", "w3", "w4"}), bound_ids());
}

TEST_F(Core, WalkWhoseCallbackDeletesTheNextNodeSkipsIt)
{
    for (const char *id : {"w4", "w3", "w2", "w1"})
        create(id, "s", true);
    std::vector<std::string> seen;
    subdev_core_traverse(
        [](subdev_dev_if *r, void *u) {
            ((std::vector<std::string> *)u)->push_back(r->id);
            if (strcmp(r->id, "w1") == 0) {
                subdev_core_del_node("w2");
                subdev_core_del_node("w3");
            }
            return 0;
        },
        &seen);
    // Never continues on the delayed-delete list.
    EXPECT_EQ((std::vector<std::string>{"w1", "w4"}), seen);
}

TEST_F(Core, WalkStopsAtTheFirstNonZeroResult)
{
    for (const char *id : {"a3", "a2", "a1"})
        create(id, "s", true);
    int calls = 0;
    EXPECT_EQ(7, subdev_core_traverse(
                     [](subdev_dev_if *, void *u) {
                         return ++*(int *)u == 2 ? 7 : 0;
                     },
                     &calls));
    EXPECT_EQ(2, calls);
    create("u1");
    std::vector<std::string> unb;
    subdev_core_traverse_unbind(
        [](subdev_dev_if *r, void *u) {
            ((std::vector<std::string> *)u)->push_back(r->id);
            return 0;
        },
        &unb);
    EXPECT_EQ(std::vector<std::string>{"u1"}, unb);
}

TEST_F(Core, IteratorRestartsWhenItsNodeWasDeleted)
{
    for (const char *id : {"i3", "i2", "i1"})
        create(id, "s", true);
    subdev_node *cur = nullptr;
    std::vector<std::string> seen;
    while (subdev_dev_if *r = subdev_core_iter_dev_if(&cur)) {
        seen.push_back(r->id);
        if (seen.size() == 2)
            subdev_core_del_node("i2");
    }
    EXPECT_EQ((std::vector<std::string>{"i1", "i2", "i1", "i3"}), seen);
    EXPECT_EQ(nullptr, cur);
    subdev_node *c2 = nullptr;
    EXPECT_EQ(nullptr, subdev_core_iter_unbind_node(&c2));
}

TEST_F(Core, IdList)
{
    char *ids = nullptr;
    uint32_t cnt = 9;
    EXPECT_EQ(0, subdev_core_get_id_list(1, &ids, &cnt));
    EXPECT_EQ(0u, cnt);
    EXPECT_EQ(nullptr, ids);
    create("l2", "s", true);
    create("l1", "s", true);
    create("l0");
    ASSERT_EQ(0, subdev_core_get_id_list(1, &ids, &cnt));
    ASSERT_EQ(2u, cnt);
    EXPECT_STREQ("l1", ids);
    EXPECT_STREQ("l2", ids + 26);
    pal_free(ids);
}

// Several threads create, bind, delete and walk while another frees deleted nodes as early as the
// clock allows; the sanitizers watch every access.
TEST_F(Core, ThreadsWalkingBindingAndDeleting)
{
    subdev_limit_set_max_cnt(1024);
    ASSERT_EQ(0, subdev_sto_rcd_init());
    const int kIds = 40, kRounds = 150;
    std::atomic<bool> stop{false};
    std::atomic<long> visits{0};
    auto id_of = [](int i) { return "t" + std::to_string(i); };
    std::vector<std::thread> th;
    for (int w = 0; w < 2; w++) {
        th.emplace_back([&, w] {
            std::mt19937 rng(w + 1);
            for (int round = 0; round < kRounds; round++) {
                std::string id = id_of(w * kIds + (int)(rng() % kIds)); // one creator per id
                subdev_dev_if r = rec(id);
                subdev_node *n = nullptr;
                if (subdev_core_find_node(id.c_str(), &n) == 0)
                    continue;
                if (subdev_core_create_node(&r, &n) == 0 && rng() % 2)
                    subdev_core_bind_node(n, nullptr); // may lose against a delete: -2
            }
        });
    }
    th.emplace_back([&] {
        std::mt19937 rng(99);
        for (int round = 0; round < kRounds; round++)
            subdev_core_del_node(id_of((int)(rng() % (2 * kIds))).c_str());
    });
    for (int w = 0; w < 2; w++) {
        th.emplace_back([&, w] {
            while (!stop) {
                auto cb = [](subdev_dev_if *r, void *u) {
                    ((std::atomic<long> *)u)->fetch_add((long)strlen(r->id) > 0);
                    if (r->id[1] == '7')
                        subdev_core_del_node(r->id);
                    return 0;
                };
                if (w)
                    subdev_core_traverse(cb, &visits);
                else
                    subdev_core_traverse_unbind(cb, &visits);
            }
        });
    }
    std::thread freer([&] {
        while (!stop) {
            advance_s(61);
            subdev_core_delay_del_check();
        }
    });
    for (int i = 0; i < 3; i++)
        th[i].join();
    stop = true;
    for (size_t i = 3; i < th.size(); i++)
        th[i].join();
    freer.join();

    uint32_t b = 0, c = 0;
    subdev_core_get_node_num(&b, &c);
    char *ids = nullptr;
    uint32_t nb = 0, nc = 0;
    subdev_core_get_id_list(1, &ids, &nb);
    pal_free(ids);
    subdev_core_get_id_list(0, &ids, &nc);
    pal_free(ids);
    EXPECT_EQ(b, nb);
    EXPECT_EQ(c, nc);
    EXPECT_EQ(b + c, subdev_sto_if_num()); // one stored row per live node
    EXPECT_GT(visits.load(), 0);
    advance_s(61);
    subdev_core_delay_del_check();
    EXPECT_EQ(0u, subdev_core_get_delay_del_num());
}

} // namespace
