// Start of the Bluetooth NCP link and the Bluetooth gateway. A product with a Bluetooth
// co-processor names its serial line in /appconfigs/ble_ncp.json ({"device":"/dev/ttyS2"}); with
// "types" there the whole Bluetooth gateway starts (the kinds it serves, then "mode", "rules",
// "enable_hb", "ble_scan_to_tm"), without it the BLE central alone. Without the file nothing below
// the BLE service starts and the service runs its monitor without a radio.
#include "gw_mgr_ble_ncp.h"

#include "ble_svc_ctrl.h"
#include "gw_cntl.h"
#include "gw_ext_uddd_sync.h"
#include "gw_mesh_ivindex_sync.h"
#include "gw_mgr_settings.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_bt_api.h"
#include "kora_bt_host_hooks.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pkl_host_ble.h"
#include "thread_pool_temp.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <atomic>
#include <mutex>
#include <string.h>

namespace {

// How often a pending Bluetooth gateway start looks again, s.
constexpr uint32_t GATEWAY_STEP_S = 1;

std::mutex s_mu;
gw_mgr_ble_ncp_cfg s_pending; // the settings of a Bluetooth gateway start still to come
bool s_have_pending = false;
std::atomic<bool> s_gateway_started{false};
GW_THREAD_POOL_TEMP_HDL_S *s_hdl = nullptr;

// A serial line the UART open takes: "/dev/ttyS<n>" or "/dev/ttyUSB<n>".
bool line_name_ok(const char *dev)
{
    const char *num = nullptr;
    if (strncmp(dev, "/dev/ttyS", 9) == 0)
        num = dev + 9;
    else if (strncmp(dev, "/dev/ttyUSB", 11) == 0)
        num = dev + 11;
    if (!num || !*num || strlen(num) > 3)
        return false;
    for (const char *p = num; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// The Bluetooth gateway's members of a file that has "types".
bool gateway_members_get(const cJSON *root, gw_mgr_ble_ncp_cfg *cfg)
{
    const char *f = GW_MGR_BLE_NCP_FILE;
    uint32_t scan = GW_MGR_BLE_NCP_SCAN_TO_DEF;
    if (gw_mgr_settings_uint(root, f, "types", 1, GW_MGR_BLE_NCP_TYPES_ALL, &cfg->types) != 0 ||
        gw_mgr_settings_uint(root, f, "mode", 1, GW_MGR_BLE_NCP_MODE_ALL, &cfg->mode) != 0 ||
        gw_mgr_settings_uint(root, f, "rules", 0, 4294967295.0, &cfg->rules) != 0 ||
        gw_mgr_settings_uint(root, f, "enable_hb", 0, 1, &cfg->enable_hb) != 0 ||
        gw_mgr_settings_uint(root, f, "ble_scan_to_tm", GW_MGR_BLE_NCP_SCAN_TO_MIN, GW_MGR_BLE_NCP_SCAN_TO_MAX,
                             &scan) != 0)
        return false;
    cfg->ble_scan_to_tm = (uint8_t)scan;
    return true;
}

// The mesh side's cloud syncs, once the mesh side runs (rapid provisioning starts with the mesh
// services themselves).
void mesh_services_start(void)
{
    if (gw_mesh_ivindex_init() == 0)
        gw_mesh_ivindex_sync_start();
    if (gw_ext_uddd_sync_init() != 0)
        PR_ERR("gw_ext_uddd_sync_init failed");
}

int gateway_start(const gw_mgr_ble_ncp_cfg *cfg)
{
    gs_bt_config bt = {cfg->rules, cfg->types};
    kora_gw_bt_config_set(&bt);
    int rc = kora_gw_bt_base_init();
    if (rc != 0) {
        PR_ERR("kora_gw_bt_base_init err:%d", rc);
        return rc;
    }
    rc = kora_gw_bt_init(cfg->mode);
    if (rc != 0) {
        PR_ERR("kora_gw_bt_init err:%d", rc);
        return rc;
    }
    kora_gw_bt_start_rec rec = {cfg->enable_hb, cfg->ble_scan_to_tm};
    rc = kora_gw_bt_start(&rec);
    if (rc != 0) {
        PR_ERR("kora_gw_bt_start err:%d", rc);
        return rc;
    }
    if (cfg->types & BT_CFG_MESH)
        mesh_services_start();
    return 0;
}

// The Bluetooth gateway takes the BLE stack's events over from the panel's own BLE service, the
// phone app's path to configure and activate the panel: it starts once the gateway is activated
// and online (its sub-devices bind through the cloud) and no phone is connected to the service.
bool gateway_due(void)
{
    uint8_t st = get_gw_active_stat();
    if (st != 2 && st != 4)
        return false;
    if (get_gw_nw_status() < 2)
        return false;
    return kora_ble_is_connected() == 0;
}

void gateway_step_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    if (gw_mgr_ble_ncp_gateway_step() == 0 && gw_thread_pool_temp_add_delay(s_hdl, gateway_step_cb, nullptr,
                                                                            GATEWAY_STEP_S) != 0)
        PR_ERR("Bluetooth gateway start: no pool thread for the next look");
}

} // namespace

int gw_mgr_ble_ncp_gateway_step(void)
{
    gw_mgr_ble_ncp_cfg cfg;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_have_pending)
            return 1;
        if (!gateway_due())
            return 0;
        cfg = s_pending;
        s_have_pending = false;
    }
    if (s_gateway_started.exchange(true))
        return 1;
    PR_NOTICE("Bluetooth gateway: types 0x%02x mode 0x%x rules 0x%x enable_hb %u ble_scan_to_tm %u", cfg.types,
              cfg.mode, cfg.rules, cfg.enable_hb, cfg.ble_scan_to_tm);
    int rc = gateway_start(&cfg);
    if (rc != 0)
        PR_ERR("Bluetooth gateway start err:%d", rc);
    return 1;
}

int gw_mgr_ble_ncp_cfg_get(gw_mgr_ble_ncp_cfg *cfg)
{
    if (!cfg)
        return -2;
    memset(cfg, 0, sizeof *cfg);
    cfg->mode = GW_MGR_BLE_NCP_MODE_DEF;
    cfg->ble_scan_to_tm = GW_MGR_BLE_NCP_SCAN_TO_DEF;
    cJSON *root = nullptr;
    int rc = gw_mgr_settings_read(GW_MGR_BLE_NCP_FILE, &root);
    if (rc != 0)
        return rc;
    const cJSON *d = cJSON_GetObjectItemCaseSensitive(root, "device");
    rc = -9;
    if (!cJSON_IsString(d) || !d->valuestring)
        PR_ERR("%s: no \"device\" text", GW_MGR_BLE_NCP_FILE);
    else if (!line_name_ok(d->valuestring) || strlen(d->valuestring) >= sizeof cfg->device)
        PR_ERR("%s: \"%s\" is not a ttyS or ttyUSB line", GW_MGR_BLE_NCP_FILE, d->valuestring);
    else if (cJSON_GetObjectItemCaseSensitive(root, "types") && !gateway_members_get(root, cfg)) {
        // logged by the member's check
    } else {
        snprintf(cfg->device, sizeof cfg->device, "%s", d->valuestring);
        cfg->gateway = cJSON_GetObjectItemCaseSensitive(root, "types") ? 1 : 0;
        rc = 0;
    }
    cJSON_Delete(root);
    if (rc != 0) {
        memset(cfg, 0, sizeof *cfg);
        cfg->mode = GW_MGR_BLE_NCP_MODE_DEF;
        cfg->ble_scan_to_tm = GW_MGR_BLE_NCP_SCAN_TO_DEF;
    }
    return rc;
}

int gw_mgr_ble_ncp_line_get(char *dev, size_t size)
{
    if (!dev || size == 0)
        return -2;
    dev[0] = 0;
    gw_mgr_ble_ncp_cfg cfg;
    int rc = gw_mgr_ble_ncp_cfg_get(&cfg);
    if (rc != 0)
        return rc;
    if (strlen(cfg.device) >= size) {
        PR_ERR("%s: \"%s\" is not a ttyS or ttyUSB line", GW_MGR_BLE_NCP_FILE, cfg.device);
        return -9;
    }
    snprintf(dev, size, "%s", cfg.device);
    return 0;
}

int gw_mgr_ble_ncp_start(void)
{
    gw_mgr_ble_ncp_cfg cfg;
    int rc = gw_mgr_ble_ncp_cfg_get(&cfg);
    if (rc == -6) {
        PR_NOTICE("no %s: the Bluetooth NCP and the BLE central stay off", GW_MGR_BLE_NCP_FILE);
        return GW_MGR_BLE_NCP_OFF;
    }
    if (rc != 0) {
        PR_ERR("%s refused: nothing of Bluetooth started", GW_MGR_BLE_NCP_FILE);
        return rc;
    }
    PR_NOTICE("Bluetooth NCP on %s", cfg.device);
    kora_bt_host_hooks_register(); // the NCP host's calls up into the mesh host and the gateway
    rc = kora_ble_silabs_port_init(cfg.device);
    if (rc != 0) {
        PR_ERR("kora_ble_silabs_port_init err:%d", rc);
        return rc;
    }
    if (cfg.gateway) {
        {
            std::lock_guard<std::mutex> g(s_mu);
            if (s_gateway_started.load() || s_have_pending)
                return 0;
            s_pending = cfg;
            s_have_pending = true;
        }
        if (gw_mgr_ble_ncp_gateway_step() != 0)
            return 0;
        PR_NOTICE("Bluetooth gateway: starts once the gateway is activated and online");
        if (!s_hdl && gw_thread_pool_temp_get(&s_hdl) != 0) {
            s_hdl = nullptr;
            PR_ERR("Bluetooth gateway start: no pool thread");
            return -1;
        }
        return gw_thread_pool_temp_add_delay(s_hdl, gateway_step_cb, nullptr, GATEWAY_STEP_S);
    }
    int abi = 0;
    pal_ble_hal_abi_get(&abi);
    rc = kora_gw_ble_start((uint8_t)abi, GW_MGR_BLE_NCP_SCAN_TO_DEF);
    if (rc != 0)
        PR_ERR("kora_gw_ble_start err:%d", rc);
    return rc;
}
