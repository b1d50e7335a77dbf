#include "kora_ez_map.h"

#include "pal_log.h"

int kora_ez_map_create(const kora_ez_map_param *param, kora_ez_map **out)
{
    if (param == nullptr) {
        PR_ERR("param is invalid ");
        return -2;
    }
    GW_EZ_MAP_PARAM_S p = {param->value_free, param->bucket_cnt};
    return gw_ez_map_create(&p, out);
}

int kora_ez_map_get(kora_ez_map *map, const char *key, void **value) { return gw_ez_map_get(map, key, value); }

int kora_ez_map_put(kora_ez_map *map, const char *key, void *value) { return gw_ez_map_put(map, key, value); }

int kora_ez_map_remove(kora_ez_map *map, const char *key) { return gw_ez_map_remove(map, key); }

int kora_ez_map_take(kora_ez_map *map, const char *key, void **value) { return gw_ez_map_take(map, key, value); }

int kora_ez_map_clear(kora_ez_map *map) { return gw_ez_map_clear(map); }

int kora_ez_map_foreach(kora_ez_map *map, kora_ez_map_visit_cb cb, void *user)
{
    return gw_ez_map_foreach(map, cb, user);
}

int kora_ez_map_get_num(kora_ez_map *map, uint32_t *num) { return gw_ez_map_get_num(map, num); }

int kora_ez_map_destroy(kora_ez_map *map) { return gw_ez_map_destroy(map); }
