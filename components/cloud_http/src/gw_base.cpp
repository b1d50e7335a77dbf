// Gateway base: start-up of the base services (with this layer's hooks into the cloud wire), the
// base parameter, the infrastructure table with its event-publishing wrappers, the DP command pair
// and the gateway id helpers.
#include "gw_base.h"

#include <string.h>

#include "base_event.h"
#include "cloud_operation.h"
#include "gw_async_task.h"
#include "gw_cntl.h"
#include "gw_http_report_meta.h"
#include "gw_kv_db.h"
#include "gw_mq_ctrl.h"
#include "gw_reli_http_report.h"
#include "kora_iot_httpc.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "uni_network.h"
#include "uni_time.h"

namespace {

gw_infra_cbs s_infra;
GW_DEV_REMOVE_CB s_given_remove;
GW_DEV_BIND_RESULT_CB s_given_bind;
gw_dp_cmd_ops s_dp_ops;
uint32_t s_param_lan_multi_gw = 1;
uint32_t s_init_time;
bool s_init_time_set;
char s_id_cache[GW_BASE_ID_LEN + 1];

void remove_wrapper(const char *dev_id, int reason)
{
    if (s_given_remove)
        s_given_remove(dev_id, reason);
    gw_subdev_del_msg m = {dev_id, reason};
    qx_publish_event(EVENT_SUBDEV_DEL, &m);
}

int bind_wrapper(const char *dev_id, int result)
{
    gw_bind_ret_msg m = {dev_id, result};
    qx_publish_event(EVENT_DEV_BIND_RET, &m);
    return s_given_bind ? s_given_bind(dev_id, result) : 0;
}

} // namespace

void gw_base_reg_link_hooks(void)
{
    mqc_app_set_gw_status_check(iot_httpc_gw_status_check);
    unw_set_http_dns_query(http_dns_query_domain);
}

int gw_base_init(void)
{
    if (!s_init_time_set) {
        uni_get_system_time(&s_init_time, nullptr);
        s_init_time_set = true;
    }
    gw_base_reg_link_hooks();
    gw_async_task_init();
    gw_reli_http_report_init();
    gw_http_report_meta_init();
    gw_http_report_meta_delay_init();
    gw_kv_db_init();
    gw_mq_ctrl_init();
    return 0;
}

int gw_base_init_lite(void)
{
    gw_async_task_init();
    gw_kv_db_init();
    return 0;
}

uint32_t gw_base_get_init_time(void)
{
    return s_init_time;
}

void gw_base_set_param(uint32_t type, uint32_t value)
{
    if (type != GW_BASE_PARAM_LAN_MULTI_GW) {
        PR_ERR("param type %d is invalid", (int)type);
        return;
    }
    s_param_lan_multi_gw = value;
    PR_INFO("set type %d %u", (int)type, value);
}

uint32_t gw_base_get_param(uint32_t type)
{
    if (type != GW_BASE_PARAM_LAN_MULTI_GW) {
        PR_ERR("param type %d is invalid", (int)type);
        return 0;
    }
    return s_param_lan_multi_gw;
}

void gw_base_reg_infra_cbs(const gw_infra_cbs *cbs)
{
    if (!cbs)
        return;
    s_infra = *cbs;
    s_given_remove = cbs->dev_remove;
    s_given_bind = cbs->dev_bind;
    s_infra.dev_remove = remove_wrapper;
    s_infra.dev_bind = bind_wrapper;
}

gw_infra_cbs *gw_base_get_infra_cbs(void)
{
    return &s_infra;
}

void gw_base_set_dp_cmd_ops(const gw_dp_cmd_ops *ops)
{
    memset(&s_dp_ops, 0, sizeof(s_dp_ops));
    if (ops)
        s_dp_ops = *ops;
}

gw_dp_cmd_ops *gw_base_get_dp_cmd_ops(void)
{
    return &s_dp_ops;
}

int gw_base_get_gw_id(char *buf)
{
    if (!buf)
        return -2;
    const char *id = get_gw_dev_id();
    if (!id || !*id)
        return -6;
    strncpy(buf, id, GW_BASE_ID_LEN);
    buf[GW_BASE_ID_LEN] = 0;
    return 0;
}

int gw_base_is_gw_id(const char *id)
{
    if (!id || !*id)
        return 1;
    const char *own = get_gw_dev_id();
    return own && !strcmp(id, own) ? 1 : 0;
}

const char *gw_base_gw_id_cache(void)
{
    if (!s_id_cache[0]) {
        GW_DESC_IF_S *di = get_gw_if();
        if (di && di->id[0]) {
            strncpy(s_id_cache, di->id, GW_BASE_ID_LEN);
            s_id_cache[GW_BASE_ID_LEN] = 0;
        }
    }
    return s_id_cache;
}

int gw_base_is_cached_gw_id(const char *id)
{
    return id && !strcmp(id, gw_base_gw_id_cache()) ? 1 : 0;
}
