// The two system work queues of the gateway layer: 0 "wq_system", 1 "wq_highpri" (data-point
// commands and the message module). Created together once, never released after success.
#pragma once

#include "pal_workqueue.h"

typedef enum {
    WORKQ_SYSTEM = 0,
    WORKQ_HIGHTPRI = 1,
    WORKQ_MAX,
} WORKQ_ID_E;

#define WORKQ_SYSTEM_DEPTH 1000
#define WORKQ_HIGHPRI_DEPTH 1000

int pal_workq_init(void);
WORKQUEUE_HANDLE pal_workq_get_handle(int id); // null for an unknown id
int pal_workq_schedule(int id, WORKQ_FUNC cb, void *data);
int pal_workq_schedule_instant(int id, WORKQ_FUNC cb, void *data);
int pal_workq_cancel(int id, WORKQ_FUNC cb, void *data);
int pal_workq_get_num(int id);
void pal_workq_dump(int id);
int pal_workq_init_delayed(int id, WORKQ_FUNC cb, void *data, DELAYED_WORK_HANDLE *work);
int pal_workq_start_delayed(DELAYED_WORK_HANDLE work, uint32_t ms, uint32_t type);
int pal_workq_stop_delayed(DELAYED_WORK_HANDLE work);
int pal_workq_cancel_delayed(DELAYED_WORK_HANDLE work);
