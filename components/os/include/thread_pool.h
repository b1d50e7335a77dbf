// Thread pool: a few long-lived named pool threads, each a module (message queue and its thread),
// shared by the modules of the gateway layer. Modules that share a pool thread share its
// serialisation; a module that needs its own thread asks for a self thread.
#pragma once

#include "gw_uni_msg_queue.h"

#include <stdint.h>

#define THREAD_POOL_TYPE_FAST 1
#define THREAD_POOL_TYPE_NORMAL 2
#define THREAD_POOL_TYPE_SELF 4

#define GW_THREAD_POOL_MAGIC 4370

typedef struct {
    uint16_t magic;  // GW_THREAD_POOL_MAGIC
    MODULE_HANDLE module;
    uintptr_t thrd_id; // Linux thread id, written once by the pool thread itself; 0 until then
    uint8_t type;
    uint16_t thrd_id_msg_id;
} GW_THREAD_POOL_HDL_S;

// Pool configuration (read at start-up).
typedef struct {
    uint8_t fast_num;     // 1
    uint8_t normal_num;   // 2
    uint8_t temp_default; // 2 temporary threads at start
    uint8_t temp_max;     // at most 8
} GW_THREAD_POOL_CFG_S;

// The requester of a pool thread: a record whose first field is its name.
typedef struct {
    const char *name;
} GW_THREAD_POOL_REQ_S;

int gw_thread_pool_set_cfg(const GW_THREAD_POOL_CFG_S *cfg);
int gw_thread_pool_init(void);
int gw_thread_pool_get(uint8_t type, const void *requester, GW_THREAD_POOL_HDL_S **hdl);
int gw_thread_pool_get_self(const THREAD_CFG_T *cfg, GW_THREAD_POOL_HDL_S **hdl);
int gw_thread_pool_get_thrd_id(GW_THREAD_POOL_HDL_S *hdl, uintptr_t *id);
int gw_thread_pool_get_cur_thrd_id(uintptr_t *id);
void gw_thread_pool_dump(GW_THREAD_POOL_HDL_S *hdl);
void gw_thread_pool_dump_all(void);

int gw_thread_pool_reg_msgcb(GW_THREAD_POOL_HDL_S *hdl, GW_MSG_HANDLER handler, uint16_t *msg_id);
int gw_thread_pool_unreg_msgcb(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id);
int gw_thread_pool_post_msg(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id, void *data, uint32_t len);
int gw_thread_pool_post_msg_malloc(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id, const void *data, uint32_t len);
int gw_thread_pool_post_instancy_msg(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id, void *data, uint32_t len);
int gw_thread_pool_post_instancy_msg_malloc(GW_THREAD_POOL_HDL_S *hdl, uint16_t msg_id, const void *data, uint32_t len);
int gw_thread_pool_cr_tm_msg_hand(GW_THREAD_POOL_HDL_S *hdl, GW_TM_MSG_CB cb, void *data, GW_TM_MSG_S **tm_msg);
int gw_thread_pool_start_tm_msg(GW_THREAD_POOL_HDL_S *hdl, GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type);
int gw_thread_pool_stop_tm_msg(GW_THREAD_POOL_HDL_S *hdl, GW_TM_MSG_S *tm_msg);
int gw_thread_pool_release_tm_msg(GW_THREAD_POOL_HDL_S *hdl, GW_TM_MSG_S *tm_msg);
int gw_thread_pool_get_msg_num(GW_THREAD_POOL_HDL_S *hdl, uint32_t *count);
GW_MSG_HANDLER gw_thread_pool_get_running_cb(GW_THREAD_POOL_HDL_S *hdl);
