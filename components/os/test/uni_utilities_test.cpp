// Base utilities: start-up, random numbers, text helpers, hash map, item queue, data blocks, lists.
#include "kora_base_utilities.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

namespace {

TEST(BaseInit, StartsLogManagerAndClock) {
    EXPECT_EQ(0, kora_base_utilities_init());
    LOG_LEVEL l = -1;
    EXPECT_EQ(0, pal_log_get_level(&l));
    EXPECT_EQ(LOG_LEVEL_DEBUG, l);
    EXPECT_EQ(0, kora_base_utilities_init()); // once
}

TEST(Random, PlainBytesNeverReach255ThenTlsGenerator) {
    uint8_t buf[4096];
    ASSERT_EQ(0, uni_random_bytes(buf, sizeof buf));
    for (uint8_t b : buf) ASSERT_NE(255, b);
    for (int i = 0; i < 2000; i++) {
        ASSERT_LT(uni_random_range(0), 255u);
        ASSERT_LT(uni_random_range(10), 10u);
        ASSERT_LT(uni_random_u31(), 0x80000000u);
    }
    char s[33] = {0};
    uni_random_string(s, 32);
    EXPECT_EQ(32u, strlen(s));
    EXPECT_EQ(32u, strspn(s, "0123456789abcdef"));

    ASSERT_EQ(0, uni_random_init());
    char t[601] = {0};
    uni_random_string(t, 600);
    EXPECT_EQ(600u, strspn(t, "0123456789abcdef"));
    EXPECT_EQ(16u, std::set<char>(t, t + 600).size());
    bool saw255 = false;
    for (int round = 0; round < 8 && !saw255; round++) {
        uni_random_bytes(buf, sizeof buf);
        for (uint8_t b : buf) saw255 |= b == 255;
    }
    EXPECT_TRUE(saw255);
    EXPECT_EQ(0, uni_random_deinit());
    uni_random_bytes(buf, sizeof buf);
    for (uint8_t b : buf) ASSERT_NE(255, b);
}

TEST(Text, HexConversions) {
    char out[16];
    const uint8_t b[] = {0x0A, 0xFF};
    EXPECT_STREQ("0AFF", uni_bytes2hexstr(out, b, 2));
    uni_bytes2hexstr_case(out, b, 2, 0);
    EXPECT_STREQ("0aff", out);
    uint8_t bytes[4] = {0, 0, 0, 0};
    uni_hexstr2bytes(bytes, "ABC", 3);
    EXPECT_EQ(0xAB, bytes[0]);
    EXPECT_EQ(0x00, bytes[1]);
    uni_hexstr2bytes(bytes, "1f2E", 4);
    EXPECT_EQ(0x1F, bytes[0]);
    EXPECT_EQ(0x2E, bytes[1]);
    struct {
        char c;
        uint8_t v;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', 0}, {' ', 0}};
    for (auto &d : digits) EXPECT_EQ(d.v, uni_hex_value(d.c)) << d.c;
}

TEST(Text, StrrchrBefore) {
    struct {
        const char *text;
        uint32_t n;
        char c;
        int want;
    } cases[] = {
        {"a.b.c", 2, '.', 1}, {"a.b.c", 0, '.', 3}, {"a.b.c", 5, '.', -1}, {"abc", 0, '.', -2},
        {"a.b.c", 4, '.', -2}, {nullptr, 0, '.', -1},
    };
    for (auto &c : cases) EXPECT_EQ(c.want, uni_strrchr_before(c.text, c.n, c.c)) << (c.text ? c.text : "null");
}

TEST(Text, Versions) {
    struct {
        const char *v;
        bool ok;
    } cases[] = {
        {"1.0.2", true},      {"10.20", true},     {"1", true},          {"12345678.1", true},
        {".1", false},        {"1..2", false},     {"1.2.3.4", false},   {"123456789", false},
        {"1.", false},        {"", false},         {nullptr, false},     {"1.2a", false},
        {"1.2.33333333", false}, // eleven characters
        {"1.22222222", true},
    };
    for (auto &c : cases) EXPECT_EQ(c.ok, uni_is_valid_version(c.v)) << (c.v ? c.v : "null");
}

TEST(Text, MacAndIpv4) {
    uint8_t a[6], b[6];
    ASSERT_EQ(0, uni_mac_parse("02:00:00:AA:bb:01", a));
    ASSERT_EQ(0, uni_mac_parse("020000aabb01", b));
    EXPECT_EQ(0, memcmp(a, b, 6));
    const uint8_t want[] = {0x02, 0, 0, 0xAA, 0xBB, 0x01};
    EXPECT_EQ(0, memcmp(a, want, 6));
    EXPECT_EQ(0, uni_mac_parse("02-00-00-aa-bb-01", b));
    EXPECT_EQ(-1, uni_mac_parse("020000aabb0", b));
    EXPECT_EQ(-1, uni_mac_parse(nullptr, b));
    EXPECT_EQ(0xC0A80102u, uni_ipv4_parse("192.168.1.2"));
    EXPECT_EQ(0x7F000001u, uni_ipv4_parse("127.0.0.1"));
    EXPECT_EQ((uint32_t)-2, uni_ipv4_parse(""));
}

TEST(Text, CaseAndCompare) {
    EXPECT_EQ(0, qx_strncasecmp("Abc", "aBC", 10));
    EXPECT_EQ(1, qx_strncasecmp("abd", "abc", 3));
    EXPECT_EQ(0, qx_strncasecmp("abcX", "ABCy", 3));
    EXPECT_LT(qx_strncasecmp("ab", "abc", 5), 0);
    const char *same = "x";
    EXPECT_EQ(0, qx_strncasecmp(same, same, 1));
    EXPECT_EQ(-1, uni_strcmp("a", "b"));
    EXPECT_EQ(1, uni_strcmp("\xff", "a"));
    EXPECT_EQ(0, uni_strcmp("same", "same"));
    EXPECT_EQ(-1, uni_strcmp("ab", "abc"));
    EXPECT_EQ('q', uni_isalpha('q'));
    EXPECT_EQ(0, uni_isalpha('1'));
    EXPECT_EQ('a', uni_tolower('A'));
    EXPECT_EQ('Z', uni_toupper('z'));
    EXPECT_EQ(0xC4, uni_tolower(0xC4));
}

TEST(Numbers, DigitsAndBits) {
    int v = -1;
    EXPECT_TRUE(uni_dec_parse(&v, "1234x", 4));
    EXPECT_EQ(1234, v);
    v = 5;
    EXPECT_FALSE(uni_dec_parse(&v, "12a4", 4));
    EXPECT_EQ(5, v);
    const uint8_t d[] = {1, 2, 3, 4};
    EXPECT_EQ(234, uni_digits_value(d, 1, 4));
    EXPECT_EQ(-1, uni_digits_value(d, 4, 4));
    uint8_t out[10];
    EXPECT_EQ(5u, uni_int_to_digits(40213, out, sizeof out));
    EXPECT_EQ(0, memcmp(out, "\x04\x00\x02\x01\x03", 5));
    EXPECT_EQ(0u, uni_int_to_digits(40213, out, 4));
    EXPECT_EQ(0u, uni_int_to_digits(0, out, 4));
    uint8_t r[] = {1, 2, 3, 4, 5};
    uni_reverse(r, 5);
    EXPECT_EQ(0, memcmp(r, "\x05\x04\x03\x02\x01", 5));
    uint8_t rc[5];
    uni_reverse_copy(rc, r, 5);
    EXPECT_EQ(0, memcmp(rc, "\x01\x02\x03\x04\x05", 5));
    EXPECT_EQ(0u, uni_popcount(0));
    EXPECT_EQ(32u, uni_popcount(0xFFFFFFFF));
    EXPECT_EQ(32u, uni_count_leading_zeros(0));
    EXPECT_EQ(0u, uni_count_leading_zeros(0x80000000));
    EXPECT_EQ(31u, uni_count_leading_zeros(1));
    const uint8_t s[] = {0xFF, 0x02, 0x10};
    EXPECT_EQ(0x11, uni_sum8(s, 3));
    EXPECT_EQ(0x111, uni_sum16(s, 3));
    uint8_t sort[] = {3, 1, 2, 9, 0};
    uni_sort_bytes(1, sort, 5);
    EXPECT_EQ(0, memcmp(sort, "\x00\x01\x02\x03\x09", 5));
    uni_sort_bytes(0, sort, 5);
    EXPECT_EQ(0, memcmp(sort, "\x09\x03\x02\x01\x00", 5));
    char *dup = mm_strdup("copy");
    EXPECT_STREQ("copy", dup);
    pal_free(dup);
    EXPECT_EQ(nullptr, mm_strdup(nullptr));
}

TEST(RefData, CountsAndOwnership) {
    char text[] = "hello";
    RFC_DATA_S *c = cr_rfc_data(text, 5, 1, 2);
    ASSERT_NE(nullptr, c);
    EXPECT_NE((void *)text, c->data);
    EXPECT_EQ(0, memcmp(c->data, "hello", 5));
    rfc_data_release(c);
    EXPECT_EQ(1, c->count);
    rfc_data_add_ref(c);
    rfc_data_release(c);
    rfc_data_release(c); // freed here (ASan would see a leak otherwise)
    void *heap = pal_malloc(8);
    RFC_DATA_S *o = cr_rfc_data(heap, 8, 0, 1);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(heap, o->data);
    rfc_data_release(o); // frees the caller's buffer too
    EXPECT_EQ(nullptr, cr_rfc_data(nullptr, 4, 1, 1));
    EXPECT_EQ(nullptr, cr_rfc_data(text, 0, 1, 1));
    RFC_DATA_S *f = cr_rfc_data(text, 5, 1, 9);
    rfc_data_free(f);
}

TEST(Lists, Primitives) {
    QX_LIST_HEAD a, b, n1, n2, n3;
    qx_list_init(&a);
    qx_list_init(&b);
    EXPECT_TRUE(qx_list_empty(&a));
    qx_list_add_tail(&n1, &a);
    qx_list_add(&n2, &a); // front
    qx_list_add_tail(&n3, &b);
    EXPECT_EQ(&n2, a.next);
    EXPECT_EQ(&n1, a.prev);
    qx_list_splice(&a, &b); // a's nodes, in order, to the front of b
    EXPECT_EQ(&n2, b.next);
    EXPECT_EQ(&n1, n2.next);
    EXPECT_EQ(&n3, n1.next);
    EXPECT_EQ(&b, n3.next);
    EXPECT_EQ(&n3, b.prev);
    qx_list_del_init(&n1);
    EXPECT_EQ(&n1, n1.next);
    EXPECT_EQ(&n3, n2.next);
    QX_LIST_HEAD empty;
    qx_list_init(&empty);
    qx_list_splice(&empty, &b);
    EXPECT_EQ(&n2, b.next);

    QX_HLIST_HEAD h = {nullptr};
    QX_HLIST_NODE x, y;
    EXPECT_TRUE(qx_hlist_empty(&h));
    qx_hlist_add_head(&x, &h);
    qx_hlist_add_head(&y, &h);
    EXPECT_EQ(&y, h.first);
    qx_hlist_del(&y);
    EXPECT_EQ(&x, h.first);
    EXPECT_EQ(&h.first, x.pprev);
    qx_hlist_del(&x);
    EXPECT_TRUE(qx_hlist_empty(&h));
}

TEST(HashMap, DuplicatesAndRemoval) {
    EXPECT_EQ(nullptr, hashmap_new(0));
    QX_HASHMAP_S *m = hashmap_new(1); // one bucket: everything collides
    ASSERT_NE(nullptr, m);
    int v1 = 1, v2 = 2, v3 = 3;
    ASSERT_EQ(0, hashmap_put(m, "key", &v1));
    ASSERT_EQ(0, hashmap_put(m, "key", &v2));
    ASSERT_EQ(0, hashmap_put(m, "ke", &v3));
    EXPECT_EQ(3u, hashmap_length(m));
    void *v = nullptr;
    ASSERT_EQ(0, hashmap_get(m, "key", &v));
    EXPECT_EQ(&v2, v);
    void **cur = nullptr;
    ASSERT_EQ(0, hashmap_get_next(m, "key", &cur));
    EXPECT_EQ(&v2, *cur);
    ASSERT_EQ(0, hashmap_get_next(m, "key", &cur));
    EXPECT_EQ(&v1, *cur);
    EXPECT_EQ(-2, hashmap_get_next(m, "key", &cur));
    EXPECT_EQ(nullptr, cur);
    EXPECT_EQ(-2, hashmap_get(m, "k", &v));
    EXPECT_EQ(nullptr, v);

    EXPECT_EQ(-2, hashmap_remove(m, "absent", nullptr));
    EXPECT_EQ(3u, hashmap_length(m));
    EXPECT_EQ(0, hashmap_remove(m, "key", &v1)); // only the node holding v1
    ASSERT_EQ(0, hashmap_get(m, "key", &v));
    EXPECT_EQ(&v2, v);
    EXPECT_EQ(-2, hashmap_remove(m, "key", &v1));
    EXPECT_EQ(0, hashmap_remove(m, "key", nullptr));
    EXPECT_EQ(-2, hashmap_get(m, "key", &v));
    ASSERT_EQ(0, hashmap_get(m, "ke", &v));
    EXPECT_EQ(&v3, v);
    EXPECT_EQ(0, hashmap_remove(m, "ke", nullptr));
    EXPECT_EQ(0u, hashmap_length(m));
    EXPECT_EQ(-2, hashmap_remove(m, "ke", nullptr)); // empty bucket
    hashmap_free(m);
    EXPECT_EQ(0u, hashmap_length(nullptr));
}

TEST(HashMap, BucketFunction) {
    // CRC-32 of "" is 0, and the mix keeps 0 at 0.
    EXPECT_EQ(0u, hashmap_bucket_of("", 97));
    // Spread: 1000 keys over 19 buckets leave no bucket empty.
    std::vector<int> count(19);
    char key[16];
    for (int i = 0; i < 1000; i++) {
        snprintf(key, sizeof key, "dev%04d", i);
        count[hashmap_bucket_of(key, 19)]++;
    }
    for (int c : count) EXPECT_GT(c, 0);
}

struct Item {
    int id;
    char pad[12];
};

TEST(ItemQueue, CapacityOrderAndRanges) {
    LOCK_MSG_QUEUE_S *q = nullptr;
    EXPECT_EQ(-2, lock_msg_queue_create(0, sizeof(Item), &q));
    EXPECT_EQ(-2, lock_msg_queue_create(2, 0, &q));
    EXPECT_EQ(-2, lock_msg_queue_create(2, sizeof(Item), nullptr));
    ASSERT_EQ(0, lock_msg_queue_create(2, sizeof(Item), &q));
    Item a = {1, {}}, b = {2, {}}, c = {3, {}}, out = {};
    EXPECT_EQ(0, lock_msg_queue_post(q, &a));
    EXPECT_EQ(0, lock_msg_queue_post(q, &b));
    EXPECT_EQ(-24, lock_msg_queue_post(q, &c));
    EXPECT_EQ(2u, lock_msg_queue_count(q));
    EXPECT_EQ(0u, lock_msg_queue_free_num(q));
    EXPECT_EQ(0, lock_msg_queue_fetch(q, &out));
    EXPECT_EQ(1, out.id);
    EXPECT_EQ(0, lock_msg_queue_post_head(q, &c));
    EXPECT_EQ(0, lock_msg_queue_peek(q, &out));
    EXPECT_EQ(3, out.id);
    EXPECT_EQ(0, lock_msg_queue_fetch(q, &out));
    EXPECT_EQ(3, out.id);
    EXPECT_EQ(0, lock_msg_queue_fetch(q, nullptr));
    EXPECT_EQ(-6, lock_msg_queue_fetch(q, &out));
    EXPECT_EQ(-6, lock_msg_queue_peek(q, &out));
    EXPECT_EQ(-2, lock_msg_queue_peek(q, nullptr));
    EXPECT_EQ(-2, lock_msg_queue_post(q, nullptr));
    EXPECT_EQ(0, lock_msg_queue_release(q));

    ASSERT_EQ(0, lock_msg_queue_create(10, sizeof(Item), &q));
    for (int i = 1; i <= 3; i++) {
        Item it = {i, {}};
        lock_msg_queue_post(q, &it);
    }
    Item range[5] = {};
    EXPECT_EQ(-6, lock_msg_queue_copy_range(q, 1, range, 5));
    EXPECT_EQ(2, range[0].id);
    EXPECT_EQ(3, range[1].id);
    EXPECT_EQ(0, range[2].id);
    EXPECT_EQ(0, lock_msg_queue_copy_range(q, 0, range, 3));
    EXPECT_EQ(-6, lock_msg_queue_copy_range(q, 4, range, 0));
    std::vector<int> seen;
    lock_msg_queue_traverse(
        q,
        [](void *item, void *arg) {
            ((std::vector<int> *)arg)->push_back(((Item *)item)->id);
            return ((Item *)item)->id < 2 ? 1 : 0; // stops after the second
        },
        &seen);
    EXPECT_EQ((std::vector<int>{1, 2}), seen);
    EXPECT_EQ(-2, lock_msg_queue_drop(q, 0));
    EXPECT_EQ(0, lock_msg_queue_drop(q, 2));
    EXPECT_EQ(1u, lock_msg_queue_count(q));
    EXPECT_EQ(-6, lock_msg_queue_drop(q, 2));
    lock_msg_queue_post(q, &a);
    EXPECT_EQ(0, lock_msg_queue_clear(q));
    EXPECT_EQ(10u, lock_msg_queue_free_num(q));
    EXPECT_EQ(10u, lock_msg_queue_capacity(q));
    lock_msg_queue_post(q, &a); // freed by release
    EXPECT_EQ(0, lock_msg_queue_release(q));
    EXPECT_EQ(0u, lock_msg_queue_count(nullptr));
    EXPECT_EQ(0u, lock_msg_queue_capacity(nullptr));
}

TEST(ItemQueue, ProducersAndConsumerThreads) {
    LOCK_MSG_QUEUE_S *q = nullptr;
    ASSERT_EQ(0, lock_msg_queue_create(64, sizeof(int), &q));
    std::atomic<int> posted{0};
    std::vector<std::thread> ps;
    for (int t = 0; t < 3; t++)
        ps.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                int v = t * 1000 + i;
                while (lock_msg_queue_post(q, &v) == -24) std::this_thread::yield();
                posted++;
            }
        });
    std::vector<int> last(3, -1);
    int got = 0;
    bool in_order = true;
    while (got < 1500) {
        int v;
        if (lock_msg_queue_fetch(q, &v) == 0) {
            // Each producer's items come out in the order it posted them.
            in_order &= v % 1000 > last[v / 1000];
            last[v / 1000] = v % 1000;
            got++;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto &t : ps) t.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(0u, lock_msg_queue_count(q));
    lock_msg_queue_release(q);
}

} // namespace
