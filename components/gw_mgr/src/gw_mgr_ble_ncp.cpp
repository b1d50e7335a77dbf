// Start of the Bluetooth NCP link and the BLE central. A product with a Bluetooth co-processor
// names its serial line in /appconfigs/ble_ncp.json ({"device":"/dev/ttyS2"}); without the file
// nothing below the BLE service starts and the service runs its monitor without a radio.
#include "gw_mgr_ble_ncp.h"

#include "kora_gw_ble_mgmt.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pkl_host_ble.h"
#include "pkl_root.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// The central's scan time-out in seconds (the device list takes 5 to 180).
constexpr uint8_t BLE_NCP_SCAN_TIMEOUT_S = 30;
// Settings files are a few bytes; a larger one is not ours.
constexpr size_t BLE_NCP_FILE_MAX = 4096;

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

} // namespace

int gw_mgr_ble_ncp_line_get(char *dev, size_t size)
{
    if (!dev || size == 0)
        return -2;
    dev[0] = 0;
    std::string path = pkl_path_s(GW_MGR_BLE_NCP_FILE);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return -6;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= BLE_NCP_FILE_MAX)
        text.append(buf, n);
    fclose(f);
    if (text.size() > BLE_NCP_FILE_MAX) {
        PR_ERR("%s too large", GW_MGR_BLE_NCP_FILE);
        return -9;
    }
    cJSON *root = cJSON_Parse(text.c_str());
    const cJSON *d = root ? cJSON_GetObjectItemCaseSensitive(root, "device") : nullptr;
    int rc = -9;
    if (!cJSON_IsString(d) || !d->valuestring)
        PR_ERR("%s: no \"device\" text", GW_MGR_BLE_NCP_FILE);
    else if (!line_name_ok(d->valuestring) || strlen(d->valuestring) >= size)
        PR_ERR("%s: \"%s\" is not a ttyS or ttyUSB line", GW_MGR_BLE_NCP_FILE, d->valuestring);
    else {
        snprintf(dev, size, "%s", d->valuestring);
        rc = 0;
    }
    cJSON_Delete(root);
    return rc;
}

int gw_mgr_ble_ncp_start(void)
{
    char dev[32];
    int rc = gw_mgr_ble_ncp_line_get(dev, sizeof dev);
    if (rc == -6) {
        PR_NOTICE("no %s: the Bluetooth NCP and the BLE central stay off", GW_MGR_BLE_NCP_FILE);
        return GW_MGR_BLE_NCP_OFF;
    }
    if (rc != 0)
        return rc;
    PR_NOTICE("Bluetooth NCP on %s", dev);
    rc = kora_ble_silabs_port_init(dev);
    if (rc != 0) {
        PR_ERR("kora_ble_silabs_port_init err:%d", rc);
        return rc;
    }
    int abi = 0;
    pal_ble_hal_abi_get(&abi);
    rc = kora_gw_ble_start((uint8_t)abi, BLE_NCP_SCAN_TIMEOUT_S);
    if (rc != 0)
        PR_ERR("kora_gw_ble_start err:%d", rc);
    return rc;
}
