// Device OS utilities: the table of later services.
#include "kora_devos_utils.h"

#include <cjson/cJSON.h>

#include "uni_utilities.h"

#include "cloud_httpc.h"
#include "cloud_operation.h"
#include "gw_cntl.h"
#include "iot_httpc.h"
#include "kora_devos_reset.h"
#include "gw_cloud_post.h"
#include "kora_iot_httpc.h"
#include "pal_log.h"

#include <string.h>

namespace {

KORA_DEVOS_EXT_OPS_S s_ops;

} // namespace

void kora_devos_set_ext_ops(const KORA_DEVOS_EXT_OPS_S *ops)
{
    if (ops)
        s_ops = *ops;
    else
        memset(&s_ops, 0, sizeof s_ops);
}

const KORA_DEVOS_EXT_OPS_S *kora_devos_ext_ops(void)
{
    return &s_ops;
}

int kora_devos_net_stat(void)
{
    return s_ops.net_stat ? s_ops.net_stat() : get_gw_nw_status();
}

int kora_devos_link_is_up(uint32_t linkage)
{
    return s_ops.link_is_up ? s_ops.link_is_up(linkage) : get_gw_nw_status() > 0;
}

int kora_devos_call_linkage_init(int arg)
{
    return s_ops.linkage_init ? s_ops.linkage_init(arg) : 0;
}

int kora_devos_call_linkage_switch(void)
{
    return s_ops.linkage_switch ? s_ops.linkage_switch() : 0;
}

int kora_devos_call_linkage_reset(int type)
{
    return s_ops.linkage_reset ? s_ops.linkage_reset(type) : 0;
}

int kora_devos_api_post(const char *api, const char *ver, const char *body, char **result)
{
    if (!api || !ver || !body)
        return -2;
    // The body may carry the pairing token: only the name and the length are logged.
    PR_DEBUG("api post %s %s len:%d", api, ver, (int)strlen(body));
    if (s_ops.api_post)
        return s_ops.api_post(api, ver, body, result);
    // Before activation the gateway signs with its identity (uuid); the device id is empty then.
    return iot_httpc_common_post_text(api, ver, get_gw_cntl()->gw_base.uuid, kora_iot_get_gw_if()->id, body, result);
}

int kora_devos_dev_post(const char *api, const char *ver, const char *dev_id, const char *body, char **result)
{
    if (!api || !ver || !dev_id)
        return -2;
    PR_DEBUG("api post %s %s len:%d", api, ver, body ? (int)strlen(body) : 0);
    if (s_ops.dev_post)
        return s_ops.dev_post(api, ver, dev_id, body, result);
    return iot_httpc_common_post_text(api, ver, nullptr, dev_id, body, result);
}

namespace {

int cloud_unregister(int remote)
{
    GW_RESET_S r = {(uint8_t)remote, 0};
    return gw_unregister(&r);
}

int cloud_unactive(int remote)
{
    GW_RESET_S r = {(uint8_t)remote, 0};
    return gw_unactive(&r);
}

} // namespace

void kora_devos_reg_cloud_cbs(void)
{
    cloud_httpc_reg_dev_post(kora_devos_dev_post);
    iot_httpc_gw_reset_ops reset = {cloud_unregister, cloud_unactive};
    iot_httpc_reg_gw_reset_ops(&reset);
}
