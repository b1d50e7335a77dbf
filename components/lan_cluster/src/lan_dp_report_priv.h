// What the LAN DP report modules share: the registration of a module's two services, and the
// test-time teardown of each module.
#pragma once

#include "lan_simple_mq.h"
#include "pal_log.h"

// A send service and a receive service of one module (either name may be null).
typedef struct {
    const char *send_name;
    uint8_t direction;
    LAN_MSG_RESULT result;
    LAN_MSG_FREE free_cb;
    const char *recv_name;
    uint8_t mode;
    LAN_MQ_RECV_CB handler;
} lan_dp_svc_pair;
// 0 with *hdl the send service's handle, or the failing registration's code (logged).
int lan_dp_report_add_svcs(const lan_dp_svc_pair *p, void **hdl);

// A sync side's two start steps, its services then its pool thread and timers: 0, or the failing
// step's code, logged as that step.
template <class M> int lan_dp_report_start(M *m, int (*init_msg)(M *), int (*init_timer)(M *))
{
    int rc = init_msg(m);
    if (rc != 0) {
        PR_ERR("__init_lan_msg error: %d", rc);
        return rc;
    }
    rc = init_timer(m);
    if (rc != 0)
        PR_ERR("__init_timer error: %d", rc);
    return rc;
}

// The master followed can check this gateway's calls now (the device base): a list asked for at
// once when the sync waits for that.
void lan_dp_report_sync_on_keyed(void);

void lan_dp_report_check_deinit(void);
void lan_dp_report_sync_deinit(void);
void lan_dp_report_sync_master_deinit(void);
void lan_dev_dp_report_deinit(void);
