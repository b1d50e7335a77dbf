// The panel's Zigbee service set-up: its notices and the service started from the "kora"."zigbee"
// section of the application configuration.
#include "user_zigbee.h"

#include "cloud.h"
#include "kora_app_config.h"
#include "pal_log.h"
#include "quarn_log.h"

namespace app {

namespace {

const z3_ncp_reset_ops s_ncp_reset = {__zig_ncp_hard_reset_cb, nullptr};

} // namespace

void __zig_ncp_hard_reset_cb()
{
    QUARN_LOG_W("ncp is abnormal, hard reset by GIOP");
}

const cJSON *user_zigbee_svc_cfg_get()
{
    KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    const cJSON *kora = cfg && cfg->root ? cJSON_GetObjectItemCaseSensitive(cfg->root, "kora") : nullptr;
    if (!kora) {
        PR_ERR("%s null", "root");
        return nullptr;
    }
    return cJSON_GetObjectItemCaseSensitive(kora, "zigbee");
}

int user_zigbee_svc_init()
{
    user_zigbee_local_init();
    kora_zigbee_reg_permit_join_cb(cloud_permit_join_cb);
    kora_zigbee_reg_ncp_reset_cb(&s_ncp_reset);
    return kora_zigbee_svc_init(user_zigbee_svc_cfg_get());
}

int user_zigbee_svc_start()
{
    (void)user_zigbee_svc_cfg_get();
    return kora_zigbee_svc_start();
}

} // namespace app
