// Named pool queues: "normal_queue", "delay_queue" and "slow_queue", each a kept handle on a
// normal pool thread with the pool's message operations.
#pragma once

#include "thread_pool.h"

#define GW_MSG_QUEUE_DECLARE(q)                                                                         \
    int q##_init(void);                                                                                 \
    int q##_uninit(void);                                                                               \
    int q##_reg_msgcb(GW_MSG_HANDLER handler, uint16_t *msg_id);                                        \
    int q##_unreg_msgcb(uint16_t msg_id);                                                               \
    int q##_post_msg(uint16_t msg_id, void *data, uint32_t len);                                        \
    int q##_post_msg_malloc(uint16_t msg_id, const void *data, uint32_t len);                           \
    int q##_post_instancy_msg(uint16_t msg_id, void *data, uint32_t len);                               \
    int q##_post_instancy_msg_malloc(uint16_t msg_id, const void *data, uint32_t len);                  \
    int q##_cr_tm_msg_hand(GW_TM_MSG_CB cb, void *data, GW_TM_MSG_S **tm_msg);                           \
    int q##_start_tm_msg(GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type);                              \
    int q##_stop_tm_msg(GW_TM_MSG_S *tm_msg);                                                           \
    int q##_release_tm_msg(GW_TM_MSG_S *tm_msg);                                                        \
    int q##_get_msg_num(uint32_t *count);

GW_MSG_QUEUE_DECLARE(normal_queue)
GW_MSG_QUEUE_DECLARE(delay_queue)
GW_MSG_QUEUE_DECLARE(slow_queue)
