// String-keyed hash map with several values allowed under one key; keys are not copied.
#include <string.h>

#include "pal_system.h"
#include "uni_utilities.h"

namespace {

struct hash_node {
    // Lookups compare through this pointer, so the string must stay alive and unchanged while its
    // node is in the map.
    const char *key;
    void *value;
    QX_HLIST_NODE link;
};

uint32_t s_crc_table[256];
bool s_crc_ready = false;

void crc_table_init() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        s_crc_table[i] = c;
    }
    s_crc_ready = true;
}

// CRC-32 (reflected 0xEDB88320), register starting at 0, no final inversion.
uint32_t key_crc(const char *key, size_t len) {
    if (!s_crc_ready) crc_table_init();
    uint32_t crc = 0;
    for (size_t i = 0; i < len; i++) crc = s_crc_table[(crc ^ (uint8_t)key[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

hash_node *node_of(QX_HLIST_NODE *l) { return qx_list_entry(l, hash_node, link); }

bool same_key(const hash_node *n, const char *key, size_t len) {
    return strlen(n->key) == len && memcmp(n->key, key, len) == 0;
}

} // namespace

// Put, lookup and remove all pick their chain here, so a map's bucket_cnt must stay fixed while it
// holds nodes.
uint32_t hashmap_bucket_of(const char *key, uint32_t bucket_cnt) {
    uint32_t h = key_crc(key, strlen(key));
    h += h << 12;
    h ^= h >> 22;
    h += h << 4;
    h ^= h >> 9;
    h += h << 10;
    h ^= h >> 2;
    h += h << 7;
    h ^= h >> 12;
    // The product wraps at 32 bits: with 16 buckets, h = 16 becomes 2, then 0x3C6EF362, then
    // bucket 2.
    h = (h >> 3) * 2654435761u;
    return bucket_cnt ? h % bucket_cnt : 0;
}

QX_HASHMAP_S *hashmap_new(uint32_t bucket_cnt) {
    if (bucket_cnt == 0) return nullptr;
    QX_HASHMAP_S *map = (QX_HASHMAP_S *)pal_malloc(sizeof(QX_HASHMAP_S));
    if (!map) return nullptr;
    // Zeroed heads are empty chains; lookups stop on the null first pointer.
    map->buckets = (QX_HLIST_HEAD *)pal_calloc(bucket_cnt, sizeof(QX_HLIST_HEAD));
    if (!map->buckets) {
        pal_free(map);
        return nullptr;
    }
    map->count = 0;
    map->bucket_cnt = bucket_cnt;
    return map;
}

int hashmap_put(QX_HASHMAP_S *map, const char *key, void *value) {
    if (!map || !key) return -2;
    hash_node *n = (hash_node *)pal_malloc(sizeof(hash_node));
    if (!n) return -1;
    n->key = key;
    n->value = value;
    // No check for an equal key: the new node goes in front, so after putting 1 and then 2 under
    // one key, a get finds 2 and the next step finds 1.
    qx_hlist_add_head(&n->link, &map->buckets[hashmap_bucket_of(key, map->bucket_cnt)]);
    map->count++;
    return 0;
}

int hashmap_get(QX_HASHMAP_S *map, const char *key, void **value) {
    void **cursor = nullptr;
    int ret = hashmap_get_next(map, key, &cursor);
    if (value) *value = ret == 0 ? *cursor : nullptr;
    return ret;
}

// A null *cursor starts at the head of the key's chain; otherwise it is the address of the value
// field in the last node found, and the search goes on behind it. That node must still be in the
// map, as removing it frees the memory the cursor points into. At the end the cursor is null
// again, so one more call starts over.
int hashmap_get_next(QX_HASHMAP_S *map, const char *key, void ***cursor) {
    if (!map || !key || !cursor) return -2;
    QX_HLIST_NODE *l;
    const char *cmp_key = key;
    if (*cursor == nullptr) {
        l = map->buckets[hashmap_bucket_of(key, map->bucket_cnt)].first;
    } else {
        hash_node *at = qx_list_entry(*cursor, hash_node, value);
        // When continuing, the node's own key is compared; the key argument only has to be
        // non-null.
        cmp_key = at->key;
        l = at->link.next;
    }
    size_t len = strlen(cmp_key);
    for (; l; l = l->next) {
        hash_node *n = node_of(l);
        if (same_key(n, cmp_key, len)) {
            *cursor = &n->value;
            return 0;
        }
    }
    *cursor = nullptr;
    return -2;
}

// Removes at most one node, the newest match; a null value matches whatever is stored under the
// key.
int hashmap_remove(QX_HASHMAP_S *map, const char *key, void *value) {
    if (!map || !key) return -2;
    QX_HLIST_HEAD *b = &map->buckets[hashmap_bucket_of(key, map->bucket_cnt)];
    if (qx_hlist_empty(b)) return -2;
    size_t len = strlen(key);
    for (QX_HLIST_NODE *l = b->first; l; l = l->next) {
        hash_node *n = node_of(l);
        if (same_key(n, key, len) && (!value || n->value == value)) {
            // Unlinking must come before the free, and the return keeps the loop from reading the
            // freed link.
            qx_hlist_del(&n->link);
            pal_free(n);
            map->count--;
            return 0;
        }
    }
    return -2;
}

void hashmap_free(QX_HASHMAP_S *map) {
    if (!map) return;
    pal_free(map->buckets);
    pal_free(map);
}

// Counts stored values, not distinct keys: two values under one key give 2.
uint32_t hashmap_length(const QX_HASHMAP_S *map) { return map ? map->count : 0; }
