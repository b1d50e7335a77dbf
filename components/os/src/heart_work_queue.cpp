// Heartbeat work queue of the Zigbee sub-device heartbeat, over the netcfg service's queue.
#include "heart_work_queue.h"

#include "pal_heart_workq.h"
#include "pal_log.h"

int heart_work_queue_init(void)
{
    int ret = pal_heart_workq_init();
    if (ret != 0) {
        PR_ERR("heart work queue create fails. ret:%d", ret);
    } else {
        PR_DEBUG("heart work queue create success");
    }
    return ret;
}

int heart_work_queue_add(WORKQ_FUNC cb, void *data)
{
    int ret = pal_heart_workq_add(cb, data);
    if (ret != 0) {
        PR_ERR("heart work queue add fails. ret:%d", ret);
    } else {
        PR_DEBUG("heart work queue add success");
    }
    return ret;
}
