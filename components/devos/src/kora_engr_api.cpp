// Engineering mode API.
#include "kora_engr_api.h"

#include "gw_mgr.h"
#include "kora_iot_sdk_api.h"
#include "pal_log.h"

#include <mutex>
#include <string.h>

namespace {

std::mutex s_mu;
ENGR_INFRA_CBS_S s_cbs;
bool s_has_cbs = false;
char s_pid[65];

} // namespace

int kora_engr_mode_set(void)
{
    return gw_mgr_set_engr_mode();
}

int kora_engr_mode_get(void)
{
    return gw_mgr_get_engr_mode() ? 1 : 0;
}

int kora_user_iot_engineer_register(const ENGR_INFRA_CBS_S *cbs, const char *pid, const void *)
{
    if (!cbs || !pid)
        return -2;
    if (!kora_engr_mode_get()) {
        PR_DEBUG("not in engineering mode");
        return -1;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_cbs = *cbs;
    s_has_cbs = true;
    snprintf(s_pid, sizeof s_pid, "%s", pid);
    return 0;
}

const ENGR_INFRA_CBS_S *kora_user_iot_engineer_cbs(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_has_cbs ? &s_cbs : nullptr;
}

const char *kora_user_iot_engineer_pid(void)
{
    return s_pid;
}

int kora_iot_engr_entity_init(uint8_t net_mode, const char *pid, const char *sw_ver, const GW_ATTACH_ATTR_S *attrs,
                              uint32_t attr_num)
{
    if (!kora_engr_mode_get())
        return -1;
    const char *id = pid && pid[0] ? pid : s_pid;
    if (!id[0] || !sw_ver)
        return -2;
    return kora_iot_sdk_wired_wifi_init(net_mode, 0, 0, id, sw_ver, attrs, attr_num);
}
