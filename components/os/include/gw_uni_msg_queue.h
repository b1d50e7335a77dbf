// Message queues and modules.
//
// A message queue carries (msg id, data, length) messages to one serving thread; the id selects the
// handler registered on the queue. A module is a queue together with the thread that serves it.
// Timer messages bind a software timer to a queue so that the timer's work runs on the queue's
// thread. The queue never frees message data; the "Malloc" posts hand a heap copy to the handler,
// which frees it.
//
// Lifetime: freeing a queue (or releasing its module) refuses new calls with -2, waits until calls
// in progress have left and the serving loop has finished its running handler, and only then
// destroys the queue's locks. Releasing a timer message waits for a firing in flight and for its
// callback running on the queue's thread (unless called from that callback). Timer messages of a
// queue are released before the queue is freed.
#pragma once

#include "pal_sw_timer.h"
#include "pal_thread.h"
#include "qx_list.h"

#include <stdint.h>

#define GW_MSG_QUEUE_LIMIT 1000
#define GW_MSG_ID_INVALID 0xFFFF
#define OPRT_MSG_QUEUE_FULL (-923)
#define OPRT_MSG_NOT_FOUND (-1792)
#define OPRT_MSG_QUEUE_EMPTY (-1793)
#define EVENT_MSG_QUEUE_LIMIT "gw.msgque.limit"

typedef struct {
    uint16_t msg_id; // 0xFFFF marks a cancelled message
    void *data;
    uint32_t len;
} GW_UNI_MSG_S;

// A message as it waits in the queue.
typedef struct {
    QX_LIST_HEAD link;
    GW_UNI_MSG_S msg;
} GW_UNI_MSG_NODE_S;

typedef void (*GW_MSG_HANDLER)(GW_UNI_MSG_S *msg);

typedef struct gw_uni_msg_queue_s *GW_UNI_MSG_QUEUE_HANDLE;

typedef struct gw_tm_msg_s GW_TM_MSG_S;
typedef void (*GW_TM_MSG_CB)(GW_TM_MSG_S *tm_msg);

struct gw_tm_msg_s {
    TIMER_ID timer; // first, so the timer dump shows the callback below
    GW_UNI_MSG_QUEUE_HANDLE queue;
    GW_TM_MSG_CB cb;
    uint16_t msg_id;
    void *data;
};

int gw_uni_msg_queue_create(GW_UNI_MSG_QUEUE_HANDLE *queue);
int gw_uni_msg_queue_post(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id, void *data, uint32_t len);
int gw_uni_msg_queue_post_head(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id, void *data, uint32_t len);
int gw_uni_msg_queue_reg_handler(GW_UNI_MSG_QUEUE_HANDLE queue, GW_MSG_HANDLER handler, uint16_t *msg_id);
int gw_uni_msg_queue_unreg_handler(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id);
void gw_uni_msg_queue_invalidate_id(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id);
// The node stays owned by the queue; it is valid only while nobody else serves or frees the queue.
int gw_uni_msg_queue_find_by_id(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id, GW_UNI_MSG_NODE_S **node);
int gw_uni_msg_queue_count_by_id(GW_UNI_MSG_QUEUE_HANDLE queue, uint16_t msg_id, uint32_t *count);
int gw_uni_msg_queue_peek(GW_UNI_MSG_QUEUE_HANDLE queue, GW_UNI_MSG_NODE_S **node);
int gw_uni_msg_queue_get_num(GW_UNI_MSG_QUEUE_HANDLE queue, uint32_t *count);
GW_MSG_HANDLER gw_uni_msg_queue_get_running_cb(GW_UNI_MSG_QUEUE_HANDLE queue);
void gw_uni_msg_queue_serve(GW_UNI_MSG_QUEUE_HANDLE queue);
int gw_uni_msg_queue_free(GW_UNI_MSG_QUEUE_HANDLE queue);

int gw_uni_msg_queue_cr_tm_msg(GW_UNI_MSG_QUEUE_HANDLE queue, void *data, GW_TM_MSG_CB cb, GW_TM_MSG_S **tm_msg);
int gw_uni_msg_queue_start_tm_msg(GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type);
int gw_uni_msg_queue_stop_tm_msg(GW_TM_MSG_S *tm_msg);
int gw_uni_msg_queue_release_tm_msg(GW_TM_MSG_S *tm_msg);

// Module layer.
typedef struct gw_module_s {
    THREAD_HANDLE thread;
    GW_UNI_MSG_QUEUE_HANDLE queue; // null once released
} GW_MODULE_S;
typedef GW_MODULE_S *MODULE_HANDLE;

int CreateModuleAndStart(MODULE_HANDLE *module, THREAD_ENTER_CB enter, THREAD_EXIT_CB exit, const THREAD_CFG_T *cfg);
int ModuleRegisterMsgCb(MODULE_HANDLE module, GW_MSG_HANDLER handler, uint16_t *msg_id);
int ModuleUnregisterMsgCb(MODULE_HANDLE module, uint16_t msg_id);
int ModulePostMessage(MODULE_HANDLE module, uint16_t msg_id, void *data, uint32_t len);
int ModulePostMessageMalloc(MODULE_HANDLE module, uint16_t msg_id, const void *data, uint32_t len);
int ModulePostInstancyMessage(MODULE_HANDLE module, uint16_t msg_id, void *data, uint32_t len);
int ModulePostInstancyMessageMalloc(MODULE_HANDLE module, uint16_t msg_id, const void *data, uint32_t len);
int ModuleGetMsgNum(MODULE_HANDLE module, uint32_t *count);
GW_MSG_HANDLER ModuleGetRunningCb(MODULE_HANDLE module);
int ModuleCreateTmMsg(MODULE_HANDLE module, void *data, GW_TM_MSG_CB cb, GW_TM_MSG_S **tm_msg);
int ModuleStartTmMsg(GW_TM_MSG_S *tm_msg, uint32_t ms, uint32_t type);
int ModuleStopTmMsg(GW_TM_MSG_S *tm_msg);
int ModuleReleaseTmMsg(GW_TM_MSG_S *tm_msg);
// Frees the module's queue (waiting for a running handler) and requests its thread's stop; the
// module record stays allocated and refuses further calls with -2.
int ReleaseModule(MODULE_HANDLE module);
