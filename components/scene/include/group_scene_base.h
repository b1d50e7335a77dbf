// Group-scene base: the component's pool threads and the DP queries of its devices, by sub-device
// type or through the application's query callback.
#pragma once

#include "thread_pool_temp.h"

#include <stdint.h>

typedef struct recv_dp_query recv_dp_query;

#define GRP_SCE_BASE_QUERY_CB_MAX 4

typedef int (*GRP_SCE_DP_QUERY_CB)(const recv_dp_query *query);

// Takes the "grp_mod" pool thread and a temporary-pool handle. 0 or the failing call's code.
int group_scene_base_init(void);
// Runs cb(arg) on the component's temporary pool after delay_s seconds (0: at once). 0 or a code.
int group_scene_base_post(GW_THREAD_TEMP_CB cb, void *arg, uint32_t delay_s);
// The "grp_mod" pool thread (null before group_scene_base_init).
GW_THREAD_POOL_HDL_S *group_scene_base_pool(void);
// The query callback of a sub-device type: 0, or -2 when four types hold one already.
int group_scene_base_dp_query_cb_reg(uint8_t dev_tp, GRP_SCE_DP_QUERY_CB cb);
// Hands the query to its type's callback, else to the application's DP query callback. 0 or -2.
int group_scene_base_dp_query(const recv_dp_query *query);
// Forgets the registrations (tests).
void group_scene_base_deinit(void);
