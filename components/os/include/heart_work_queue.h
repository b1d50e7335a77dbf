// The heartbeat work queue of the Zigbee sub-device heartbeat: jobs run on "wq_system".
#pragma once

#include "pal_workqueue.h"

int heart_work_queue_init(void);
int heart_work_queue_add(WORKQ_FUNC cb, void *data);
