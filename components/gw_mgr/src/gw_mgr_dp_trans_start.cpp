// Start of the translation engine. A product that translates Zigbee (or Matter) devices by
// downloaded files has /appconfigs/dp_trans.json; without it (the board) the engine stays off, and
// the Zigbee core's join handling finds no engine behind its hooks.
#include "gw_mgr_dp_trans_start.h"

#include "gw_matter_engine.h"
#include "gw_mgr_settings.h"
#include "pal_log.h"

#include <stdio.h>
#include <string.h>

namespace {

// An absolute folder of plain names: no "." or ".." part, no doubled or odd characters, so the
// engine's files stay where the product put them.
bool folder_ok(const char *p)
{
    size_t n = strlen(p);
    if (n < 2 || n >= GW_MGR_DP_TRANS_PATH_LEN || p[0] != '/')
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || c == '.' || c == '/';
        if (!plain || (c == '/' && p[i + 1] == '/'))
            return false;
        if (c == '/' && p[i + 1] == '.') {
            size_t k = i + 1;
            while (p[k] == '.')
                k++;
            if (p[k] == '/' || p[k] == 0)
                return false; // ".", ".." or "..."
        }
    }
    return true;
}

} // namespace

int gw_mgr_dp_trans_cfg_get(gw_mgr_dp_trans_cfg *cfg)
{
    if (!cfg)
        return -2;
    memset(cfg, 0, sizeof *cfg);
    cJSON *root = nullptr;
    int rc = gw_mgr_settings_read(GW_MGR_DP_TRANS_FILE, &root);
    if (rc != 0)
        return rc;
    gw_mgr_dp_trans_cfg c = {};
    snprintf(c.sto_path, sizeof c.sto_path, "%s", GW_MGR_DP_TRANS_PATH_DEF);
    c.sto_max = GW_MGR_DP_TRANS_STO_DEF;
    c.enable_zigbee = 1;
    const char *f = GW_MGR_DP_TRANS_FILE;
    const cJSON *path = cJSON_GetObjectItemCaseSensitive(root, "sto_path");
    rc = -9;
    if (path && (!cJSON_IsString(path) || !folder_ok(path->valuestring)))
        PR_ERR("%s: \"sto_path\" must be an absolute folder of plain names", f);
    else if (gw_mgr_settings_uint(root, f, "sto_max", 1, GW_MGR_DP_TRANS_STO_MAX, &c.sto_max) == 0 &&
             gw_mgr_settings_uint(root, f, "enable_zigbee", 0, 1, &c.enable_zigbee) == 0 &&
             gw_mgr_settings_uint(root, f, "enable_matter", 0, 1, &c.enable_matter) == 0 &&
             gw_mgr_settings_uint(root, f, "file_max", 1, 2147483647.0, &c.file_max) == 0) {
        if (path)
            snprintf(c.sto_path, sizeof c.sto_path, "%s", path->valuestring);
        *cfg = c;
        rc = 0;
    }
    cJSON_Delete(root);
    return rc;
}

int gw_mgr_dp_trans_start(void)
{
    gw_mgr_dp_trans_cfg cfg;
    int rc = gw_mgr_dp_trans_cfg_get(&cfg);
    if (rc == -6) {
        PR_NOTICE("no %s: the translation engine stays off", GW_MGR_DP_TRANS_FILE);
        return GW_MGR_DP_TRANS_OFF;
    }
    if (rc != 0) {
        PR_ERR("%s refused: the translation engine stays off", GW_MGR_DP_TRANS_FILE);
        return rc;
    }
    rc = dp_engine_start(cfg.sto_path, (int)cfg.sto_max, (int)cfg.enable_zigbee, (int)cfg.enable_matter);
    if (rc != 0)
        PR_ERR("dp_engine_start err:%d", rc);
    return rc;
}
