// The panel's Zigbee service set-up: its notices and the service started from the "kora"."zigbee"
// section of the application configuration.
#include "user_zigbee.h"

#include "cloud.h"
#include "kora_app_config.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_zigbee_mgr.h"
#include "mqc_app.h"
#include "pkl_root.h"
#include "pal_log.h"
#include "quarn_log.h"

#include <unistd.h>

namespace app {

namespace {

const z3_ncp_reset_ops s_ncp_reset = {__zig_ncp_hard_reset_cb, nullptr};
bool s_zigbee_off = false;

// A panel whose radio's serial device is missing runs without Zigbee: the host would wait for an
// NCP that cannot answer and hold the rest of the start.
bool serial_missing(const cJSON *cfg)
{
    const cJSON *dev = cfg ? cJSON_GetObjectItemCaseSensitive(cfg, "dev_name") : nullptr;
    // The port layer opens the serial device under the root: look for it there.
    if (!cJSON_IsString(dev) || access(pkl_path_s(dev->valuestring).c_str(), F_OK) == 0)
        return false;
    QUARN_LOG_W("zigbee: no serial device %s, the Zigbee host stays off", dev->valuestring);
    return true;
}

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
    const cJSON *cfg = user_zigbee_svc_cfg_get();
    s_zigbee_off = serial_missing(cfg);
    return s_zigbee_off ? kora_zigbee_svc_events_init() : kora_zigbee_svc_init(cfg);
}

void user_zigbee_svc_sync_state(int active_stat)
{
    if (s_zigbee_off)
        return;
    if (active_stat >= 0)
        kora_zigbee_srv_active_stat((uint8_t)active_stat);
    uint32_t online = mqc_get_conn_stat() == 1 ? 1 : 0;
    if (kora_z3_get_nw_stat() != online)
        kora_zigbee_srv_net_stat(online);
}

int user_zigbee_svc_start()
{
    (void)user_zigbee_svc_cfg_get();
    return s_zigbee_off ? 0 : kora_zigbee_svc_start();
}

} // namespace app
