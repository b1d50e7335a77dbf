// Map from text keys to element pointers (see gw_ez_list.h for the common rules). The map copies
// the keys and owns the values: a replaced or removed value goes to the free callback.
#pragma once

#include "gw_ez_list.h"

// key is a copy valid during the call only; the callback may remove the entry it was given.
typedef int (*GW_EZ_MAP_WALK_CB)(void *user, const char *key, void *value);

typedef struct {
    GW_EZ_FREE_CB func_free; // required
    uint32_t bucket_cnt;     // 0 gives 19, above 1021 gives 1021
} GW_EZ_MAP_PARAM_S;

typedef struct gw_ez_map *GW_EZ_MAP_ID;

int gw_ez_map_create(const GW_EZ_MAP_PARAM_S *param, GW_EZ_MAP_ID *map);
int gw_ez_map_put(GW_EZ_MAP_ID map, const char *key, void *value);
int gw_ez_map_get(GW_EZ_MAP_ID map, const char *key, void **value);
int gw_ez_map_remove(GW_EZ_MAP_ID map, const char *key);
int gw_ez_map_take(GW_EZ_MAP_ID map, const char *key, void **value);
int gw_ez_map_foreach(GW_EZ_MAP_ID map, GW_EZ_MAP_WALK_CB cb, void *user);
// *next is a new copy (freed with pal_free) of the newest key (key null) or of the key after key.
int gw_ez_map_get_next_key(GW_EZ_MAP_ID map, const char *key, char **next);
int gw_ez_map_get_num(GW_EZ_MAP_ID map, uint32_t *num);
int gw_ez_map_clear(GW_EZ_MAP_ID map);
int gw_ez_map_destroy(GW_EZ_MAP_ID map);
// Number of buckets of the map's hash table.
uint32_t gw_ez_map_bucket_num(GW_EZ_MAP_ID map);
