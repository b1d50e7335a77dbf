#include "kora_ez_map.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

#define EZ_MAP_VISIT_BUF 128

static int check_map(const kora_ez_map *map)
{
    if (map->magic != KORA_EZ_MAP_MAGIC) {
        PR_ERR("map_id is invalid ");
        return -2;
    }
    return 0;
}

#define CHECK_ARGS(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            PR_ERR("param is invalid ");                                                           \
            return -2;                                                                             \
        }                                                                                          \
    } while (0)

int kora_ez_map_create(const kora_ez_map_param *param, kora_ez_map **out)
{
    CHECK_ARGS(param != nullptr && param->value_free != nullptr && out != nullptr);
    uint32_t buckets = param->bucket_cnt;
    if (buckets == 0) {
        buckets = KORA_EZ_MAP_DEF_BUCKETS;
    } else if (buckets > KORA_EZ_MAP_MAX_BUCKETS) {
        buckets = KORA_EZ_MAP_MAX_BUCKETS;
    }
    kora_ez_map *map = (kora_ez_map *)pal_calloc(1, sizeof(*map));
    if (map == nullptr) {
        PR_ERR("Malloc [%ld] error", (long)sizeof(*map));
        return -3;
    }
    map->hmap = hashmap_new(buckets);
    if (map->hmap == nullptr) {
        PR_ERR("hashmap inited fail");
        pal_free(map);
        return -3;
    }
    map->value_free = param->value_free;
    map->magic = KORA_EZ_MAP_MAGIC;
    *out = map;
    return 0;
}

static kora_ez_map_entry *find_entry(kora_ez_map *map, const char *key)
{
    void *e = nullptr;
    if (hashmap_get(map->hmap, key, &e) != 0) {
        return nullptr;
    }
    return (kora_ez_map_entry *)e;
}

// Unlinks the entry from the runtime map and the list; the value stays with the caller.
static void unlink_entry(kora_ez_map *map, kora_ez_map_entry *e)
{
    hashmap_remove(map->hmap, e->key, e);
    *e->pprev = e->next;
    if (e->next != nullptr) {
        e->next->pprev = e->pprev;
    }
    map->count--;
}

static void drop_entry(kora_ez_map *map, kora_ez_map_entry *e)
{
    unlink_entry(map, e);
    if (e->value != nullptr) {
        map->value_free(e->value);
    }
    pal_free(e);
}

static int add_node(kora_ez_map *map, const char *key, void *value)
{
    size_t klen = strlen(key);
    size_t size = sizeof(kora_ez_map_entry) + klen + 1;
    kora_ez_map_entry *e = (kora_ez_map_entry *)pal_malloc(size);
    if (e == nullptr) {
        PR_ERR("Malloc %ld error", (long)size);
        return -3;
    }
    memcpy(e->key, key, klen + 1);
    e->value = value;
    int rc = hashmap_put(map->hmap, e->key, e);
    if (rc != 0) {
        PR_ERR("hashmap_put err:%d id:%s", rc, key);
        pal_free(e);
        return -3;
    }
    e->next = map->first;
    e->pprev = &map->first;
    if (map->first != nullptr) {
        map->first->pprev = &e->next;
    }
    map->first = e;
    map->count++;
    return 0;
}

int kora_ez_map_get(kora_ez_map *map, const char *key, void **value)
{
    CHECK_ARGS(map != nullptr && key != nullptr && value != nullptr);
    int rc = check_map(map);
    if (rc != 0) {
        return rc;
    }
    kora_ez_map_entry *e = find_entry(map, key);
    if (e == nullptr) {
        return -6;
    }
    *value = e->value;
    return 0;
}

int kora_ez_map_put(kora_ez_map *map, const char *key, void *value)
{
    CHECK_ARGS(map != nullptr && key != nullptr && value != nullptr);
    int rc = check_map(map);
    if (rc != 0) {
        return rc;
    }
    kora_ez_map_entry *e = find_entry(map, key);
    if (e != nullptr) {
        if (e->value != value) {
            if (e->value != nullptr) {
                map->value_free(e->value);
            }
            e->value = value;
        }
        return 0;
    }
    rc = add_node(map, key, value);
    if (rc != 0) {
        PR_ERR("__add_node fail:%d", rc);
    }
    return rc;
}

int kora_ez_map_remove(kora_ez_map *map, const char *key)
{
    CHECK_ARGS(map != nullptr && key != nullptr);
    int rc = check_map(map);
    if (rc != 0) {
        return rc;
    }
    kora_ez_map_entry *e = find_entry(map, key);
    if (e == nullptr) {
        return -6;
    }
    drop_entry(map, e);
    return 0;
}

int kora_ez_map_take(kora_ez_map *map, const char *key, void **value)
{
    CHECK_ARGS(map != nullptr && key != nullptr && value != nullptr);
    int rc = check_map(map);
    if (rc != 0) {
        return rc;
    }
    kora_ez_map_entry *e = find_entry(map, key);
    if (e == nullptr) {
        return -6;
    }
    *value = e->value;
    unlink_entry(map, e);
    pal_free(e);
    return 0;
}

int kora_ez_map_clear(kora_ez_map *map)
{
    CHECK_ARGS(map != nullptr);
    int rc = check_map(map);
    if (rc != 0) {
        return rc;
    }
    while (map->first != nullptr) {
        drop_entry(map, map->first);
    }
    return 0;
}

int kora_ez_map_foreach(kora_ez_map *map, kora_ez_map_visit_cb cb, void *user)
{
    CHECK_ARGS(map != nullptr && cb != nullptr);
    int rc = check_map(map);
    if (rc != 0) {
        return rc;
    }
    size_t cap = EZ_MAP_VISIT_BUF;
    char *buf = (char *)pal_malloc(cap);
    if (buf == nullptr) {
        PR_ERR("Malloc err.");
        return -3;
    }
    kora_ez_map_entry *e = map->first;
    while (e != nullptr) {
        kora_ez_map_entry *next = e->next; // the callback may remove e
        size_t need = strlen(e->key) + 1;
        if (need > cap) {
            char *bigger = (char *)pal_malloc(need);
            if (bigger == nullptr) {
                PR_ERR("Malloc err.");
                rc = -3;
                break;
            }
            pal_free(buf);
            buf = bigger;
            cap = need;
        }
        memcpy(buf, e->key, need);
        rc = cb(user, buf, e->value);
        if (rc != 0) {
            break;
        }
        e = next;
    }
    pal_free(buf);
    return rc;
}

int kora_ez_map_get_num(kora_ez_map *map, uint32_t *num)
{
    CHECK_ARGS(map != nullptr && num != nullptr);
    int rc = check_map(map);
    if (rc != 0) {
        return rc;
    }
    *num = map->count;
    return 0;
}

int kora_ez_map_destroy(kora_ez_map *map)
{
    CHECK_ARGS(map != nullptr);
    int rc = check_map(map);
    if (rc != 0) {
        return rc;
    }
    while (map->first != nullptr) {
        drop_entry(map, map->first);
    }
    hashmap_free(map->hmap);
    map->magic = 0;
    pal_free(map);
    return 0;
}
