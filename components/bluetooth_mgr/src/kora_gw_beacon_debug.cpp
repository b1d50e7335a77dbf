// Beacon debug pre-activation: the cloud's test hook "gw_beacon_velm_debug" pre-activates and binds
// a fixed test beacon v2 device without radio traffic. The test device's MAC and product id are
// "beacon_debug_mac" and "beacon_debug_pid" of appconfigs/ble_ncp.json, with fixed defaults. The
// debug entry is not in the device list; the hook takes one message at a time.
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "kora_gw_beacon_priv.h"
#include "kora_gw_bt_comm.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"

#define BLE_NCP_CFG "/appconfigs/ble_ncp.json"
#define DEBUG_MAC_DEFAULT "dc0000bea001"
#define DEBUG_PID_DEFAULT "bcdbg001"

static beacon_dev_node s_debug;

static bool hex12(const char *s)
{
    if (!s || strlen(s) != 12)
        return false;
    for (int i = 0; i < 12; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

static bool pid8(const char *s)
{
    if (!s || strlen(s) != 8)
        return false;
    for (int i = 0; i < 8; i++)
        if (s[i] <= 0x20 || s[i] > 0x7E || s[i] == '"' || s[i] == '\\')
            return false;
    return true;
}

// The configured test MAC text (12 digits) and product id (8 characters), else the defaults.
static void debug_ids(char mac[13], char pid[9])
{
    snprintf(mac, 13, "%s", DEBUG_MAC_DEFAULT);
    snprintf(pid, 9, "%s", DEBUG_PID_DEFAULT);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (uf_kv_read(BLE_NCP_CFG, &data, &len) != 0 || !data)
        return;
    cJSON *root = cJSON_ParseWithLength((const char *)data, len);
    pal_free(data);
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, "beacon_debug_mac");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(root, "beacon_debug_pid");
    if (cJSON_IsString(m) && hex12(m->valuestring))
        snprintf(mac, 13, "%s", m->valuestring);
    if (cJSON_IsString(p) && pid8(p->valuestring))
        snprintf(pid, 9, "%s", p->valuestring);
    cJSON_Delete(root);
}

static void debug_prebind_cb(const char *mac_str, const char *local_key, const char *node_addr, const char *uuid)
{
    (void)local_key; // the test device's key and address are not kept
    PR_DEBUG("mac:%s", mac_str ? mac_str : "");
    PR_DEBUG("node_addr:%s", node_addr ? node_addr : "");
    PR_DEBUG("uuid:%s", uuid ? uuid : "");
    if (uuid)
        snprintf(s_debug.auth_key.uuid, sizeof s_debug.auth_key.uuid, "%.25s", uuid);
    if (!s_debug.auth_key.encrypted_data) {
        PR_TRACE("Pointer is null,do not free again.");
        return;
    }
    pal_free(s_debug.auth_key.encrypted_data);
    s_debug.auth_key.encrypted_data = nullptr;
}

int kora_gw_beacon_debug_preactive(const char *srand, const char *enc_srand)
{
    if (!srand || !enc_srand)
        return -2;
    char mac_str[13], pid[9];
    debug_ids(mac_str, pid);
    __kora_gw_beacon_add_device_debug(mac_str);
    if (!s_debug.auth_key.encrypted_data)
        PR_TRACE("Pointer is null,do not free again.");
    pal_free(s_debug.auth_key.encrypted_data);
    s_debug.auth_key.encrypted_data = nullptr;
    char *buf = (char *)pal_calloc(1, BEACON_ENC_DATA_LEN);
    if (!buf) {
        PR_ERR("Malloc err.");
        return -3;
    }
    // Longer texts than the fields hold are cut.
    snprintf(buf, BEACON_ENC_DATA_LEN, "%s", enc_srand);
    s_debug.auth_key.encrypted_data = buf;
    snprintf(s_debug.auth_key.beacon_srand, sizeof s_debug.auth_key.beacon_srand, "%.20s", srand);
    kora_gw_bt_str_to_hex(s_debug.auth_key.mac, mac_str, 6);
    kora_gw_bt_hex_to_str_lower(s_debug.auth_key.mac_str, s_debug.auth_key.mac, 6);
    s_debug.auth_key.rssi = -10;
    snprintf(s_debug.auth_key.product_id, sizeof s_debug.auth_key.product_id, "%s", pid);
    snprintf(s_debug.auth_key.version, sizeof s_debug.auth_key.version, "1.0");
    s_debug.flags = 0;
    s_debug.v2 = 1;
    return gw_beacon_dev_pre_bind_async(&s_debug, debug_prebind_cb);
}

int kora_gw_beacon_debug_bind(void)
{
    char mac_str[13], pid[9];
    debug_ids(mac_str, pid);
    if (!s_debug.auth_key.mac_str[0]) {
        kora_gw_bt_str_to_hex(s_debug.auth_key.mac, mac_str, 6);
        kora_gw_bt_hex_to_str_lower(s_debug.auth_key.mac_str, s_debug.auth_key.mac, 6);
        snprintf(s_debug.auth_key.product_id, sizeof s_debug.auth_key.product_id, "%s", pid);
        snprintf(s_debug.auth_key.version, sizeof s_debug.auth_key.version, "1.0");
        s_debug.v2 = 1;
    }
    s_debug.join_info[0] = 0;
    char flags[3];
    snprintf(flags, sizeof flags, "%02x", 0x80);
    int r = kora_gw_beacon_bind_entry(&s_debug, flags);
    if (r != 0)
        PR_ERR("ret:%d", r);
    return r;
}

int kora_gw_beacon_debug_msg(void *json)
{
    const cJSON *root = (const cJSON *)json;
    const cJSON *data = cJSON_GetObjectItem(root, "data");
    const cJSON *api = cJSON_GetObjectItem(data, "api");
    if (!cJSON_IsString(api))
        return 0;
    if (strcmp(api->valuestring, "kora.device.blu.preactive") == 0) {
        const cJSON *s = cJSON_GetObjectItem(data, "srand"), *e = cJSON_GetObjectItem(data, "enc_srand");
        if (cJSON_IsString(s) && cJSON_IsString(e)) {
            PR_DEBUG("kora.device.blu.preactive");
            kora_gw_beacon_debug_preactive(s->valuestring, e->valuestring);
        }
    } else if (strcmp(api->valuestring, "kora.device.ble.mesh.join") == 0) {
        PR_DEBUG("kora.device.ble.mesh.join");
        kora_gw_beacon_debug_bind();
    }
    return 0;
}

void kora_gw_beacon_debug_reset(void)
{
    pal_free(s_debug.auth_key.encrypted_data);
    memset(&s_debug, 0, sizeof s_debug);
}
