// The Zigbee sub-device translation table's map wrappers.
#include "gw_sub_dev_table.h"

#include "pal_log.h"

#define CHECK_ARG(x)                                                                                               \
    do {                                                                                                           \
        if (!(x)) {                                                                                                \
            PR_ERR("%s is null", #x);                                                                              \
            return -2;                                                                                             \
        }                                                                                                          \
    } while (0)

int gw_sub_dev_map_create(gw_sub_dev_table_param *table_param)
{
    CHECK_ARG(table_param);
    PR_DEBUG("Create dev table start");
    GW_EZ_MAP_PARAM_S p = {table_param->free_cb, 0};
    int r = gw_ez_map_create(&p, &table_param->table_handle);
    if (r != 0) {
        PR_ERR("Create device table ez_map fail, ret:%d.", r);
        table_param->table_handle = nullptr;
        return r;
    }
    PR_DEBUG("Create dev table map success");
    r = pal_mutex_create_init(&table_param->mutex_handle);
    if (r != 0) {
        PR_ERR("Create device table mutex fail, ret:%d", r);
        gw_ez_map_destroy(table_param->table_handle);
        table_param->table_handle = nullptr;
        table_param->mutex_handle = nullptr;
        return -1;
    }
    PR_DEBUG("Create dev table end");
    return 0;
}

int gw_sub_dev_map_destroy(gw_sub_dev_table_param *table_param)
{
    CHECK_ARG(table_param);
    CHECK_ARG(table_param->table_handle);
    CHECK_ARG(table_param->mutex_handle);
    PR_DEBUG("Destory dev table start");
    gw_ez_map_destroy(table_param->table_handle);
    pal_mutex_release(table_param->mutex_handle);
    table_param->table_handle = nullptr;
    table_param->mutex_handle = nullptr;
    PR_DEBUG("Destory dev table stop");
    return 0;
}

int gw_sub_dev_map_put(gw_sub_dev_table_param *table_param, const char *key, void *new_element)
{
    CHECK_ARG(table_param);
    CHECK_ARG(key);
    CHECK_ARG(new_element);
    return gw_ez_map_put(table_param->table_handle, key, new_element);
}

int gw_sub_dev_map_remove(gw_sub_dev_table_param *table_param, const char *key)
{
    CHECK_ARG(table_param);
    CHECK_ARG(key);
    return gw_ez_map_remove(table_param->table_handle, key);
}

int gw_sub_dev_map_get(gw_sub_dev_table_param *table_param, const char *key, void **value)
{
    CHECK_ARG(table_param);
    CHECK_ARG(key);
    CHECK_ARG(value);
    int r = gw_ez_map_get(table_param->table_handle, key, value);
    if (r != 0) {
        PR_ERR("Find element by key=%s fail, ret:%d.", key, r);
        return -1;
    }
    return 0;
}

int gw_sub_dev_map_foreach(gw_sub_dev_table_param *table_param, GW_EZ_MAP_WALK_CB cb, void *user)
{
    CHECK_ARG(table_param);
    CHECK_ARG(cb);
    return gw_ez_map_foreach(table_param->table_handle, cb, user);
}

int gw_sub_dev_map_count(gw_sub_dev_table_param *table_param, uint32_t *num_out)
{
    CHECK_ARG(table_param);
    CHECK_ARG(num_out);
    return gw_ez_map_get_num(table_param->table_handle, num_out);
}
