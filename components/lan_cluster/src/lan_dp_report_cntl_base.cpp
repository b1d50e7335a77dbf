// Start of the LAN DP reports on every gateway: the report check and the member side of the sync,
// unless the gateway's ability value is 0 (it then reports every sub-device); the modules' shared
// service registration and teardown.
#include "lan_dp_report.h"

#include "gw_cntl.h"
#include "lan_dp_report_priv.h"
#include "pal_log.h"

#include <stdio.h>
#include <string.h>

int lan_dp_report_add_svcs(const lan_dp_svc_pair *p, void **hdl)
{
    int rc = lan_simple_mq_init(); // started by the device base; 0 when it runs
    if (rc != 0)
        return rc;
    if (p->send_name) {
        lan_mq_send_service s;
        memset(&s, 0, sizeof(s));
        snprintf(s.name, sizeof(s.name), "%s", p->send_name);
        s.result = p->result;
        s.free_cb = p->free_cb;
        s.direction = p->direction;
        rc = lan_simple_mq_add_send_service(&s, hdl);
        if (rc != 0) {
            PR_ERR("lan_simple_mq_add_send_service %d", rc);
            return rc;
        }
    }
    if (p->recv_name) {
        lan_mq_recv_service r;
        memset(&r, 0, sizeof(r));
        snprintf(r.name, sizeof(r.name), "%s", p->recv_name);
        r.mode = p->mode;
        r.handler = p->handler;
        rc = lan_simple_mq_add_recv_service(&r);
        if (rc != 0)
            PR_ERR("lan_simple_mq_add_recv_service %d", rc);
    }
    return rc;
}

int lan_dp_report_cntl_base_init(void)
{
    if (!get_gw_cntl()->gw_if.abi)
        return 0;
    int rc = lan_dp_report_check_init();
    if (rc != 0) {
        PR_ERR("lan_dp_report_check_init %d", rc);
        return rc;
    }
    rc = lan_dp_report_sync_init();
    if (rc != 0)
        PR_ERR("lan_dp_report_sync_init %d", rc);
    return rc;
}

void lan_dp_report_deinit(void)
{
    lan_dp_report_sync_master_deinit();
    lan_dp_report_sync_deinit();
    lan_dp_report_check_deinit();
    lan_dev_dp_report_deinit();
}
