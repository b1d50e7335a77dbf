// Work queues: one thread with a bounded queue of work items, each run once in queue order.
//
// Items go to the tail, or to the head for urgent work (several head items therefore run in the
// reverse order of their scheduling, all before the items already waiting). Delayed items are added
// by a software timer when it fires. A queue never frees an item's data.
#pragma once

#include "pal_sw_timer.h"
#include "pal_thread.h"

#include <stdint.h>

typedef void (*WORKQ_FUNC)(void *data);

// One work item (copied into the queue by value); a cancelled item has its callback cleared.
typedef struct {
    WORKQ_FUNC cb;
    void *data;
} WORKQ_ITEM_S;

typedef struct pal_workqueue_s *WORKQUEUE_HANDLE;
typedef struct pal_delayed_work_s *DELAYED_WORK_HANDLE;

// Traversal callback: return 0 to stop the walk.
typedef int (*WORKQ_TRAVERSE_CB)(WORKQ_ITEM_S *item, void *arg);

// Result when the queue holds depth items.
#define WORKQ_ERR_FULL (-24)

int pal_workqueue_create(uint16_t depth, const THREAD_CFG_T *cfg, WORKQUEUE_HANDLE *queue);
int pal_workqueue_schedule(WORKQUEUE_HANDLE queue, WORKQ_FUNC cb, void *data);
int pal_workqueue_schedule_instant(WORKQUEUE_HANDLE queue, WORKQ_FUNC cb, void *data);
// Clears the callback of every waiting item matching cb (null: any) and data (null: any).
int pal_workqueue_cancel(WORKQUEUE_HANDLE queue, WORKQ_FUNC cb, void *data);
int pal_workqueue_traverse(WORKQUEUE_HANDLE queue, WORKQ_TRAVERSE_CB func, void *arg);
uint16_t pal_workqueue_get_num(WORKQUEUE_HANDLE queue); // 0xFFFE for a null queue
// 1 when the thread has not come back to its wait since the last test although work waits.
int pal_workqueue_check_blocked(WORKQUEUE_HANDLE queue);
THREAD_HANDLE pal_workqueue_get_thread(WORKQUEUE_HANDLE queue);
// Stops the thread (waiting for a running item to return) and frees the queue; waiting items are
// dropped without running. Not to be called from the queue's own thread.
int pal_workqueue_release(WORKQUEUE_HANDLE queue);

int pal_workqueue_init_delayed(WORKQUEUE_HANDLE queue, WORKQ_FUNC cb, void *data, DELAYED_WORK_HANDLE *work);
int pal_workqueue_start_delayed(DELAYED_WORK_HANDLE work, uint32_t ms, uint32_t type);
int pal_workqueue_stop_delayed(DELAYED_WORK_HANDLE work);
int pal_workqueue_cancel_delayed(DELAYED_WORK_HANDLE work);
