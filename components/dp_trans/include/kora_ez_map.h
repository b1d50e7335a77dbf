// A small string-keyed map over the runtime's hash map: owned key copies, unique keys (a put of a
// present key replaces its value), an operation that frees values leaving the map, a list of all
// entries (newest first) and an entry count. It has no lock: its user serialises every call.
#pragma once

#include "uni_utilities.h"

#include <stdint.h>

#define KORA_EZ_MAP_MAGIC 4590
#define KORA_EZ_MAP_DEF_BUCKETS 19
#define KORA_EZ_MAP_MAX_BUCKETS 1021

typedef void (*kora_ez_map_free_cb)(void *value);

typedef struct kora_ez_map_entry {
    struct kora_ez_map_entry *next;
    struct kora_ez_map_entry **pprev; // the previous entry's next field, or the handle's head
    void *value;
    char key[]; // zero-terminated copy
} kora_ez_map_entry;

typedef struct {
    uint16_t magic;
    kora_ez_map_free_cb value_free;
    QX_HASHMAP_S *hmap;
    kora_ez_map_entry *first;
    uint32_t count;
} kora_ez_map;

typedef struct {
    kora_ez_map_free_cb value_free; // required
    uint32_t bucket_cnt;            // 0: 19; above 1021: 1021
} kora_ez_map_param;

// Return a non-zero value to stop the visit; the callback may remove the entry it is given only.
typedef int (*kora_ez_map_visit_cb)(void *user, const char *key, void *value);

int kora_ez_map_create(const kora_ez_map_param *param, kora_ez_map **out);
int kora_ez_map_get(kora_ez_map *map, const char *key, void **value);
int kora_ez_map_put(kora_ez_map *map, const char *key, void *value);
int kora_ez_map_remove(kora_ez_map *map, const char *key);
int kora_ez_map_take(kora_ez_map *map, const char *key, void **value);
int kora_ez_map_clear(kora_ez_map *map);
int kora_ez_map_foreach(kora_ez_map *map, kora_ez_map_visit_cb cb, void *user);
int kora_ez_map_get_num(kora_ez_map *map, uint32_t *num);
int kora_ez_map_destroy(kora_ez_map *map);
