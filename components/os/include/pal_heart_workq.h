// The heartbeat queue of the network-configuration service: jobs run at the tail of "wq_system".
#pragma once

#include "pal_workqueue.h"

// Creates the system work queues once and keeps "wq_system" as the heartbeat queue.
int pal_heart_workq_init(void);
// Schedules cb(data) at the tail of the heartbeat queue: -2 without a queue or callback, -24 when
// 1000 items wait.
int pal_heart_workq_add(WORKQ_FUNC cb, void *data);
