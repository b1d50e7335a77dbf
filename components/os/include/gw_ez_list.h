// Containers of the gateway layer: a list of element pointers (here), a map from text keys to
// element pointers and a set of texts (gw_ez_map.h, gw_ez_set.h in storage). A handle begins with
// the magic number of its kind, checked on every call (-2 for a null or wrong handle). The
// containers take no lock: a caller that shares one between threads guards it itself.
//
// Results: 0 success, -2 invalid handle or argument, -3 no memory, -6 nothing there.
#pragma once

#include <stdint.h>

#define GW_EZ_LIST_MAGIC 13432
#define GW_EZ_MAP_MAGIC 4590
#define GW_EZ_SET_MAGIC 8857

#define GW_EZ_ERR_NOT_FOUND (-6)

typedef void (*GW_EZ_FREE_CB)(void *elem);
// Whether new_elem goes before elem (the sorted insert puts it before the first such elem).
typedef int (*GW_EZ_COMP_CB)(void *new_elem, void *elem);
typedef int (*GW_EZ_MATCH_CB)(void *elem, void *key);
// Set *remove to unlink the element's node (the element itself is not freed); non-zero stops.
typedef int (*GW_EZ_LIST_WALK_CB)(void *user, void *elem, int *remove);

typedef struct {
    GW_EZ_FREE_CB func_free; // required
    GW_EZ_COMP_CB func_comp; // optional; needed by the sorted insert
} GW_EZ_LIST_PARAM_S;

typedef struct gw_ez_list *GW_EZ_LIST_ID;

int gw_ez_list_create(const GW_EZ_LIST_PARAM_S *param, GW_EZ_LIST_ID *list);
int gw_ez_list_insert_begin(GW_EZ_LIST_ID list, void *elem);
int gw_ez_list_insert_end(GW_EZ_LIST_ID list, void *elem);
int gw_ez_list_insert_sort(GW_EZ_LIST_ID list, void *elem);
int gw_ez_list_pop_begin(GW_EZ_LIST_ID list, void **elem);
int gw_ez_list_pop_end(GW_EZ_LIST_ID list, void **elem);
int gw_ez_list_get_begin(GW_EZ_LIST_ID list, void **elem);
int gw_ez_list_get_end(GW_EZ_LIST_ID list, void **elem);
int gw_ez_list_find(GW_EZ_LIST_ID list, GW_EZ_MATCH_CB match, void *key, int remove, void **elem);
int gw_ez_list_foreach(GW_EZ_LIST_ID list, GW_EZ_LIST_WALK_CB cb, void *user);
int gw_ez_list_clear(GW_EZ_LIST_ID list);
int gw_ez_list_get_num(GW_EZ_LIST_ID list, uint32_t *num);
int gw_ez_list_destroy(GW_EZ_LIST_ID list);
