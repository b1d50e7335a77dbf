// Sub-device base module: the sub-device pool thread "subdev_mod" and the temporary pool on which
// the passes that wait for the cloud run, the application's hooks into the bind request, the
// election switch, and the log sequence of sub-device failures.
#pragma once

#include "thread_pool.h"
#include "thread_pool_temp.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define SUBDEV_POOL_THREAD_NAME "subdev_mod"
#define SUBDEV_LOG_SEQ "subdev"

// Hooks of the bind request (each empty until registered; a registration replaces the last).
typedef int (*SUBDEV_SKILL_PARAM_CB)(const char *dev_id, char **text); // text freed with pal_free
typedef void (*SUBDEV_BIND_OPTIONS_CB)(const char *dev_id, cJSON *options);
typedef void (*SUBDEV_ID_VALUE_CB)(const char *dev_id, int value);

int subdev_base_init(void);
// Unsubscribes the events and forgets the hooks (tests).
void subdev_base_deinit(void);
GW_THREAD_POOL_HDL_S *subdev_base_get_thread(void);
GW_THREAD_POOL_TEMP_HDL_S *subdev_base_get_temp(void);
int subdev_base_temp_run(GW_THREAD_TEMP_CB func, void *arg);

int gw_get_gpd_type(uint8_t add_type, uint8_t *gpd_type);
int gw_subdev_is_sigmesh_support(void);
void gw_subdev_set_election_switch(void);
int gw_subdev_get_election_switch(void);

void subdev_base_reg_skill_param_cb(SUBDEV_SKILL_PARAM_CB cb);
SUBDEV_SKILL_PARAM_CB subdev_base_get_skill_param_cb(void);
void subdev_base_reg_bind_options_cb(SUBDEV_BIND_OPTIONS_CB cb);
SUBDEV_BIND_OPTIONS_CB subdev_base_get_bind_options_cb(void);
void subdev_base_set_uuid_from_id(uint8_t flag);
uint8_t subdev_base_get_uuid_from_id(void);
void subdev_base_set_cad_ver(const void *mark);
const void *subdev_base_get_cad_ver(void);
void subdev_base_reg_bind_ret_cb(SUBDEV_ID_VALUE_CB cb);
void subdev_base_reg_del_cb(SUBDEV_ID_VALUE_CB cb);

// Records a failure of a sub-device operation in the log sequence "subdev".
void subdev_log_seq(const char *dev_id, int code);

// Heartbeat and online-state operations that the binding and the DP adapter use. The heartbeat
// module registers them; until it does, the binding skips them and every device counts as online.
typedef struct {
    int (*online_set)(const char *dev_id, int online);     // 1 online, 0 offline
    int (*bind_stage_set)(const char *dev_id, int stage);  // 2 binding, 3 bound, 0 failed
    int (*alive_time_set)(const char *dev_id, uint32_t s); // last-alive time, seconds since start
    int (*online_get)(const char *dev_id, int *online);    // 0 and the state, or an error
    int (*online_stat_update)(const char *dev_id, int online, int report);
} subdev_hb_ops;
void subdev_base_reg_hb_ops(const subdev_hb_ops *ops); // null removes them
const subdev_hb_ops *subdev_base_get_hb_ops(void);

// The heartbeat stages of a bind.
#define SUBDEV_BIND_STAGE_FAILED 0
#define SUBDEV_BIND_STAGE_BINDING 2
#define SUBDEV_BIND_STAGE_BOUND 3
