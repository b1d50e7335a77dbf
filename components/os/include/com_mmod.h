// Message module: a process-wide registry of message ids over the work queue "wq_highpri".
//
// A module registers a callback and gets a message id; messages posted to the id run as work items
// on "wq_highpri", in the queue's order. Timer messages bind a software timer to an id, so the
// timer's work runs on "wq_highpri" instead of the timer thread. The "malloc" posts hand a heap
// copy to the callback, which frees it; a copy whose message is dropped unrun is freed here.
#pragma once

#include "gw_uni_msg_queue.h"

#include <stdint.h>

typedef struct cmmod_tm_msg_s CMMOD_TM_MSG_S;
typedef void (*CMMOD_TM_CB)(CMMOD_TM_MSG_S *tm_msg);

struct cmmod_tm_msg_s {
    TIMER_ID timer; // first, so the timer dump shows the callback below
    CMMOD_TM_CB cb;
    uint16_t msg_id;
    void *data;
};

// A registered callback receives the message (a GW_UNI_MSG_S: msg id, data, length).
int cmmod_init(void);
int cmmod_reg_msgcb(GW_MSG_HANDLER cb, uint16_t *msg_id);
int cmmod_unreg_msgcb(uint16_t msg_id);
int cmmod_post_msg(uint16_t msg_id, void *data, uint32_t len);
int cmmod_post_msg_malloc(uint16_t msg_id, const void *data, uint32_t len);
int cmmod_post_instancy_msg(uint16_t msg_id, void *data, uint32_t len);
int cmmod_post_instancy_msg_malloc(uint16_t msg_id, const void *data, uint32_t len);
int cmmod_cr_tm_msg_hand(CMMOD_TM_CB cb, void *data, CMMOD_TM_MSG_S **tm_msg);
int cmmod_start_tm_msg(CMMOD_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type);
int cmmod_stop_tm_msg(CMMOD_TM_MSG_S *tm_msg);
// Waits for a firing in flight and for the callback running on "wq_highpri" (unless called from it).
int cmmod_release_tm_msg(CMMOD_TM_MSG_S *tm_msg);
int cmmod_dump(void);
