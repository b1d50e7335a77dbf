// Set of texts that it copies and owns (see gw_ez_list.h for the common rules). Walks and the
// saved text list the most recently added first.
#pragma once

#include "gw_ez_list.h"

// text is a copy valid during the call only.
typedef int (*GW_EZ_SET_WALK_CB)(void *user, const char *text);

typedef struct gw_ez_set *GW_EZ_SET_ID;

int gw_ez_set_create(GW_EZ_SET_ID *set);
int gw_ez_set_put(GW_EZ_SET_ID set, const char *text);
int gw_ez_set_find(GW_EZ_SET_ID set, const char *text);
int gw_ez_set_remove(GW_EZ_SET_ID set, const char *text);
int gw_ez_set_clear(GW_EZ_SET_ID set);
int gw_ez_set_foreach(GW_EZ_SET_ID set, GW_EZ_SET_WALK_CB cb, void *user);
int gw_ez_set_copy(GW_EZ_SET_ID set, GW_EZ_SET_ID *copy);
int gw_ez_set_union(GW_EZ_SET_ID src, GW_EZ_SET_ID dst);
int gw_ez_set_get_num(GW_EZ_SET_ID set, uint32_t *num);
// *text is a new copy (freed with pal_free) of the most recently added element.
int gw_ez_set_get_begin(GW_EZ_SET_ID set, char **text);
// *text is a new text (freed with pal_free): the elements, each followed by sep, the last sep removed.
int gw_ez_set_save(GW_EZ_SET_ID set, char sep, char **text);
int gw_ez_set_load(GW_EZ_SET_ID set, char sep, const char *text);
// added: the texts only in new_set; deleted: those only in old_set (new sets the caller destroys).
int gw_ez_set_diff(GW_EZ_SET_ID new_set, GW_EZ_SET_ID old_set, GW_EZ_SET_ID *added, GW_EZ_SET_ID *deleted);
int gw_ez_set_destroy(GW_EZ_SET_ID set);
