// The engine's small string-keyed map: the storage layer's map (gw_ez_map.h) under the engine's
// names. Owned key copies, unique keys (a put of a present key replaces and frees its value), an
// operation that frees values leaving the map, entries visited newest first, an entry count, and
// a validity mark checked by every call. It has no lock: its user serialises every call.
#pragma once

#include "gw_ez_map.h"

#include <stdint.h>

#define KORA_EZ_MAP_MAGIC GW_EZ_MAP_MAGIC

typedef struct gw_ez_map kora_ez_map;
typedef GW_EZ_FREE_CB kora_ez_map_free_cb;

typedef struct {
    kora_ez_map_free_cb value_free; // required
    uint32_t bucket_cnt;            // 0: 19; above 1021: 1021
} kora_ez_map_param;

// Return a non-zero value to stop the visit; the callback may remove the entry it is given only.
typedef GW_EZ_MAP_WALK_CB kora_ez_map_visit_cb;

int kora_ez_map_create(const kora_ez_map_param *param, kora_ez_map **out);
int kora_ez_map_get(kora_ez_map *map, const char *key, void **value);
int kora_ez_map_put(kora_ez_map *map, const char *key, void *value);
int kora_ez_map_remove(kora_ez_map *map, const char *key);
int kora_ez_map_take(kora_ez_map *map, const char *key, void **value);
int kora_ez_map_clear(kora_ez_map *map);
int kora_ez_map_foreach(kora_ez_map *map, kora_ez_map_visit_cb cb, void *user);
int kora_ez_map_get_num(kora_ez_map *map, uint32_t *num);
int kora_ez_map_destroy(kora_ez_map *map);
