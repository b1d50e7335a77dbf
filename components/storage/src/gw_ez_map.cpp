// Map from text keys to element pointers over the string hash map; entries also sit on a list of
// their own (newest first) so that walks need no bucket scan.
#include "gw_ez_map.h"
#include "gw_ez_walk.h"

#include <string.h>

#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

namespace {

struct map_entry {
    map_entry *next;
    map_entry **pprev; // the link that points to this entry
    void *value;
    char key[];
};

const uint32_t DEF_BUCKETS = 19;
const uint32_t MAX_BUCKETS = 1021;

} // namespace

struct gw_ez_map {
    uint16_t magic;
    GW_EZ_FREE_CB func_free;
    QX_HASHMAP_S *hash;
    map_entry *first;
    uint32_t num;
};

namespace {

int check(GW_EZ_MAP_ID map) {
    if (!map) {
        PR_ERR("param is invalid ");
        return -2;
    }
    if (map->magic != GW_EZ_MAP_MAGIC) {
        PR_ERR("map_id is invalid ");
        return -2;
    }
    return 0;
}

int bad_param() {
    PR_ERR("param is invalid ");
    return -2;
}

map_entry *find(GW_EZ_MAP_ID map, const char *key) {
    void *v = nullptr;
    if (hashmap_get(map->hash, key, &v) != 0) return nullptr;
    return (map_entry *)v;
}

void unlink_entry(GW_EZ_MAP_ID map, map_entry *e) {
    hashmap_remove(map->hash, e->key, e);
    *e->pprev = e->next;
    if (e->next) e->next->pprev = e->pprev;
    map->num--;
}

int add_node(GW_EZ_MAP_ID map, const char *key, void *value) {
    size_t klen = strlen(key);
    map_entry *e = (map_entry *)pal_malloc(sizeof(map_entry) + klen + 1);
    if (!e) {
        PR_ERR("Malloc %d error", (int)(sizeof(map_entry) + klen + 1));
        return -3;
    }
    memcpy(e->key, key, klen + 1);
    e->value = value;
    int ret = hashmap_put(map->hash, e->key, e);
    if (ret != 0) {
        PR_ERR("hashmap_put err:%d id:%s", ret, key);
        pal_free(e);
        return -3;
    }
    e->next = map->first;
    if (e->next) e->next->pprev = &e->next;
    map->first = e;
    e->pprev = &map->first;
    map->num++;
    return 0;
}

} // namespace

int gw_ez_map_create(const GW_EZ_MAP_PARAM_S *param, GW_EZ_MAP_ID *map) {
    if (!param || !param->func_free || !map) return bad_param();
    GW_EZ_MAP_ID m = (GW_EZ_MAP_ID)pal_malloc(sizeof(struct gw_ez_map));
    if (!m) {
        PR_ERR("Malloc [%d] error", (int)sizeof(struct gw_ez_map));
        return -3;
    }
    uint32_t buckets = param->bucket_cnt == 0 ? DEF_BUCKETS : param->bucket_cnt > MAX_BUCKETS ? MAX_BUCKETS
                                                                                              : param->bucket_cnt;
    m->hash = hashmap_new(buckets);
    if (!m->hash) {
        PR_ERR("hashmap inited fail");
        pal_free(m);
        return -3;
    }
    m->magic = GW_EZ_MAP_MAGIC;
    m->func_free = param->func_free;
    m->first = nullptr;
    m->num = 0;
    *map = m;
    return 0;
}

int gw_ez_map_put(GW_EZ_MAP_ID map, const char *key, void *value) {
    int ret = check(map);
    if (ret) return ret;
    if (!key || !value) return bad_param();
    map_entry *e = find(map, key);
    if (e) {
        if (e->value && e->value != value) map->func_free(e->value);
        e->value = value;
        return 0;
    }
    ret = add_node(map, key, value);
    if (ret != 0) PR_ERR("__add_node fail:%d", ret);
    return ret;
}

int gw_ez_map_get(GW_EZ_MAP_ID map, const char *key, void **value) {
    int ret = check(map);
    if (ret) return ret;
    if (!key || !value) return bad_param();
    map_entry *e = find(map, key);
    if (!e) return GW_EZ_ERR_NOT_FOUND;
    *value = e->value;
    return 0;
}

int gw_ez_map_remove(GW_EZ_MAP_ID map, const char *key) {
    int ret = check(map);
    if (ret) return ret;
    if (!key) return bad_param();
    map_entry *e = find(map, key);
    if (!e) return GW_EZ_ERR_NOT_FOUND;
    unlink_entry(map, e);
    if (e->value && map->func_free) map->func_free(e->value);
    pal_free(e);
    return 0;
}

int gw_ez_map_take(GW_EZ_MAP_ID map, const char *key, void **value) {
    int ret = check(map);
    if (ret) return ret;
    if (!key || !value) return bad_param();
    map_entry *e = find(map, key);
    if (!e) return GW_EZ_ERR_NOT_FOUND;
    *value = e->value;
    unlink_entry(map, e);
    pal_free(e);
    return 0;
}

int gw_ez_map_foreach(GW_EZ_MAP_ID map, GW_EZ_MAP_WALK_CB cb, void *user) {
    int ret = check(map);
    if (ret) return ret;
    if (!cb) return bad_param();
    GW_EZ_WALK_BUF_S walk;
    ret = gw_ez_walk_buf_init(&walk);
    if (ret) return ret;
    for (map_entry *e = map->first, *next; e; e = next) {
        next = e->next;
        const char *text = gw_ez_walk_buf_copy(&walk, e->key);
        if (!text) {
            ret = -3;
            break;
        }
        ret = cb(user, text, e->value);
        if (ret) break;
    }
    gw_ez_walk_buf_free(&walk);
    return ret;
}

int gw_ez_map_get_next_key(GW_EZ_MAP_ID map, const char *key, char **next) {
    if (next) *next = nullptr;
    int ret = check(map);
    if (ret) return ret;
    if (!next) return bad_param();
    if (!map->first) return GW_EZ_ERR_NOT_FOUND;
    map_entry *e = map->first;
    if (key) {
        map_entry *at = find(map, key);
        if (!at || !at->next) return GW_EZ_ERR_NOT_FOUND;
        e = at->next;
    }
    *next = mm_strdup(e->key);
    return *next ? 0 : -3;
}

int gw_ez_map_get_num(GW_EZ_MAP_ID map, uint32_t *num) {
    int ret = check(map);
    if (ret) return ret;
    if (!num) return bad_param();
    *num = map->num;
    return 0;
}

int gw_ez_map_clear(GW_EZ_MAP_ID map) {
    int ret = check(map);
    if (ret) return ret;
    while (map->first) {
        map_entry *e = map->first;
        unlink_entry(map, e);
        if (e->value && map->func_free) map->func_free(e->value);
        pal_free(e);
    }
    return 0;
}

int gw_ez_map_destroy(GW_EZ_MAP_ID map) {
    int ret = gw_ez_map_clear(map);
    if (ret) return ret;
    hashmap_free(map->hash);
    map->magic = 0;
    pal_free(map);
    return 0;
}

uint32_t gw_ez_map_bucket_num(GW_EZ_MAP_ID map) {
    return (map && map->magic == GW_EZ_MAP_MAGIC) ? map->hash->bucket_cnt : 0;
}
