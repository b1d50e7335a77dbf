// BLE activation: the gateway's activation information (0x001A), the activation result the phone
// fetched from the cloud, in parts (0x001B), handed to the link manager once whole, and Wi-Fi
// settings for an activated gateway (0x001C).
#include "ble_frame.h"
#include "ble_monitor.h"
#include "ble_mtp.h"
#include "ble_netcfg.h"
#include "base_event.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "uni_utilities.h"

#include <atomic>
#include <cjson/cJSON.h>
#include <ctype.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>

namespace {

#define ACT_INFO_FIXED_LEN 91
#define ACT_ATTACH_TP 9

std::mutex s_mu; // the handler record and the result being collected
ble_cmd_handler *s_handler;
uint8_t *s_result;
uint32_t s_total, s_recv;
std::atomic<uint32_t> s_result_max{BLE_ACT_RESULT_MAX_DEFAULT};
TIMER_ID s_ack_timer;

// "2.3.1" into up to n bytes: its dot-separated decimal parts.
void ver_bytes(const char *text, uint8_t *out, int n)
{
    const char *p = text ? text : "";
    for (int i = 0; i < n && *p; i++) {
        out[i] = (uint8_t)strtoul(p, nullptr, 10);
        p = strchr(p, '.');
        if (!p)
            break;
        p++;
    }
}

// 12 hex digits, or 17 characters with a separator after every pair; else left zero.
void mac_bytes(const char *text, uint8_t out[6])
{
    size_t len = text ? strlen(text) : 0;
    if (len != 12 && len != 17)
        return;
    uint32_t step = len == 12 ? 2 : 3;
    for (uint32_t i = 0; i < 6; i++)
        if (!isxdigit((unsigned char)text[i * step]) || !isxdigit((unsigned char)text[i * step + 1]))
            return;
    for (uint32_t i = 0; i < 6; i++)
        out[i] = (uint8_t)(uni_hex_value(text[i * step]) << 4 | uni_hex_value(text[i * step + 1]));
}

void activate(uint8_t stage, const void *data, uint32_t len)
{
    netmgr_link_activate_req req = {stage, 1, data, len, 0, 0};
    int r = netmgr_linkage_activate(netmgr_linkage_get(NETMGR_LINK_BT), &req);
    if (r != 0)
        PR_ERR("netmgr_linkage_activate err:%d", r);
}

void ack_timer_cb(TIMER_ID, void *) { ble_time_req(); }

void ack_timer_arm()
{
    if (!s_ack_timer && sys_add_timer(ack_timer_cb, nullptr, &s_ack_timer) != 0) {
        s_ack_timer = nullptr;
        PR_ERR("add act ack timer err");
        return;
    }
    sys_start_timer(s_ack_timer, BLE_ACT_ACK_TIMER_MS, TIMER_ONCE);
}

int info_build(ble_cmd *ans)
{
    GW_CNTL_S *g = get_gw_cntl();
    const GW_DESC_IF_S *di = &g->gw_if;
    const char *uuid = g->gw_base.uuid;
    const char *udf = kora_devos_get_udf_info();
    uint32_t n = (uint32_t)strnlen(uuid, sizeof g->gw_base.uuid);
    uint32_t u = udf ? (uint32_t)strnlen(udf, 255) : 0;
    uint8_t *d = (uint8_t *)calloc(1, ACT_INFO_FIXED_LEN + n + u);
    if (!d) {
        PR_ERR("malloc err");
        return -3;
    }
    ver_bytes(di->pv, d + 1, 2);
    d[6] = 0x47;
    ver_bytes(di->bv, d + 7, 2);
    ver_bytes(di->swv, d + 9, 3);
    ver_bytes("1.0.5", d + 12, 3);
    ver_bytes("1.0.0", d + 15, 3);
    const char *att = di->swv;
    for (uint32_t i = 0; i < di->attr_num && i < GW_ATTACH_MAX; i++)
        if (di->attr[i].tp == ACT_ATTACH_TP) {
            att = di->attr[i].ver;
            break;
        }
    ver_bytes(att, d + 18, 3);
    d[21] = 9;
    d[22] = 1;
    d[23] = kora_devos_get_ext_param() ? 1 : 0;
    d[25] = 1;
    d[26] = 1;
    d[27] = 2;
    mac_bytes(kora_devos_get_serial_no(), d + 28);
    const char *stride = g->is_stride ? kora_devos_stride_get_keys() : nullptr;
    const char *pk = stride ? stride : di->pid;
    const char *fk = stride ? stride + 17 : di->firmware_key;
    memcpy(d + 34, pk, strnlen(pk, 16));
    memcpy(d + 50, fk, strnlen(fk, 16));
    memcpy(d + 66, di->id, strnlen(di->id, 22));
    d[88] = (uint8_t)n;
    memcpy(d + 89, uuid, n);
    d[89 + n] = (uint8_t)u;
    if (u) {
        memcpy(d + 90 + n, udf, u);
        PR_DEBUG("udf:%s,uLen:%d", udf, (int)u);
    }
    ans->data = d;
    ans->len = (uint16_t)(ACT_INFO_FIXED_LEN + n + u);
    // The answer holds the product and firmware keys: only its length is logged.
    PR_DEBUG("bt_active len:%d", ans->len);
    activate(255, nullptr, 0);
    return 0;
}

void result_clear_locked()
{
    free(s_result);
    s_result = nullptr;
    s_total = s_recv = 0;
}

// One part of the activation result: 0 complete, MTP_CONTINUE, MTP_DATA_ERR (status 2) or -3.
int result_part(const ble_cmd *cmd, ble_cmd *ans)
{
    uint8_t *a = (uint8_t *)calloc(1, BLE_ACT_RESULT_ACK_LEN);
    if (!a) {
        PR_ERR("malloc for ack is failed");
        return -3;
    }
    ans->data = a;
    ans->len = BLE_ACT_RESULT_ACK_LEN;
    const uint8_t *d = cmd->data;
    uint32_t n = d ? cmd->len : 0;
    uint32_t number = 0, taken = 0;
    int r = MTP_DATA_ERR;
    std::lock_guard<std::mutex> g(s_mu);
    if (n >= 1 && d[0] == 0) {
        result_clear_locked();
        uint32_t total = 0;
        int k = ble_mtp_varint_get(d + 1, n - 1, &total);
        uint32_t pos = 1 + (k > 0 ? (uint32_t)k : 0) + 1; // the byte after the total is skipped
        if (k <= 0 || total == 0 || pos > n) {
            PR_ERR("ble active result len cannot be extracted");
        } else if (total > s_result_max.load() || !(s_result = (uint8_t *)malloc(total))) {
            PR_ERR("ble active result len:%d is too big, malloc failed", (int)total);
        } else if (n - pos > total) {
            PR_ERR("ble active result part passes len:%d", (int)total);
            result_clear_locked();
        } else {
            PR_DEBUG("first packet result_len:%d", (int)total);
            s_total = total;
            taken = n - pos;
            memcpy(s_result, d + pos, taken);
            s_recv = taken;
            r = 0;
        }
    } else if (n >= 1) {
        int k = ble_mtp_varint_get(d, n, &number);
        if (k <= 0 || !s_result || s_recv + (n - (uint32_t)k) > s_total) {
            PR_ERR("ble active result part %d refused", (int)number);
        } else {
            taken = n - (uint32_t)k;
            memcpy(s_result + s_recv, d + k, taken);
            s_recv += taken;
            r = 0;
        }
    }
    PR_DEBUG("request len:%d,resultOffset:%d,result_len:%d", (int)n, (int)s_recv, (int)s_total);
    uni_put_le16(a + 1, (uint16_t)number);
    uni_put_le16(a + 3, (uint16_t)taken);
    uni_put_le32(a + 5, s_recv);
    uni_put_le32(a + 9, s_total);
    if (r != 0) {
        a[0] = 2;
        return MTP_DATA_ERR;
    }
    if (s_recv < s_total) {
        a[0] = 1;
        return MTP_CONTINUE;
    }
    a[0] = 0;
    activate(0, s_result, s_total); // the link manager copies the result
    result_clear_locked();
    ack_timer_arm();
    return 0;
}

int wifi_settings(const ble_cmd *cmd, ble_cmd *ans)
{
    uint8_t *a = (uint8_t *)calloc(1, 1);
    if (!a) {
        PR_ERR("malloc failed for retcode");
        return -3;
    }
    ans->data = a;
    ans->len = 1;
    uint8_t act = get_gw_active_stat();
    if (!((act == 2 && ble_user_cfg_keep_adv()) || act == 4)) {
        PR_NOTICE("NOT ble actived, ignore add ssid/passwd cmd");
        return 0;
    }
    PR_DEBUG("Rev WiFi online Cfg");
    cJSON *root = cmd->data ? cJSON_ParseWithLength((const char *)cmd->data, cmd->len) : nullptr;
    const cJSON *ssid = cJSON_GetObjectItemCaseSensitive(root, "ssid");
    const cJSON *region = cJSON_GetObjectItemCaseSensitive(root, "region");
    const cJSON *env = cJSON_GetObjectItemCaseSensitive(root, "env");
    if (cJSON_IsString(ssid) && cJSON_IsString(region) && cJSON_IsString(env)) {
        PR_DEBUG("ssid: %s, region:%s,env:%s", ssid->valuestring, region->valuestring, env->valuestring);
        if (act == 2) {
            qx_publish_event("bt_link", root);
        } else {
            activate(0, nullptr, 0);
            cJSON_AddNumberToObject(root, "linkage", 3);
            qx_publish_event("netcfg.data", root);
        }
    } else {
        a[0] = 1;
    }
    cJSON_Delete(root);
    return 0;
}

} // namespace

void bt_active_result_max_set(uint32_t max) { s_result_max.store(max); }

void bt_active_cmd_handle(const ble_cmd *cmd)
{
    if (!cmd)
        return;
    int r;
    ble_cmd ans{};
    switch (cmd->cmd) {
    case BLE_CMD_ACT_RESULT:
        r = result_part(cmd, &ans);
        if (r == MTP_CONTINUE)
            r = 0;
        break;
    case BLE_CMD_ACT_WIFI:
        r = wifi_settings(cmd, &ans);
        break;
    case BLE_CMD_ACT_INFO:
        r = get_gw_active_stat() != 2 || ble_user_cfg_keep_adv() ? info_build(&ans) : -1;
        break;
    default:
        return;
    }
    PR_DEBUG("bt active BT Cmd:%d ", cmd->cmd);
    if (r == 0 && ans.data)
        PR_DEBUG("---------ret:%d,resp ack:%d,resp len:%d", r, ans.data[0], ans.len);
    else
        PR_DEBUG("---------ret:%d", r);
    if (r == 0 || r == MTP_DATA_ERR) {
        ble_cmd s{cmd->sn, cmd->cmd, ans.len, ans.data, 0};
        kora_ble_sdk_send(&s);
    }
    free(ans.data);
}

int bt_active_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    PR_DEBUG("bt active init");
    return kora_bt_sdk_handler_take(&s_handler, bt_active_cmd_handle);
}

void bt_active_uninit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    PR_DEBUG("bt active uninit");
    kora_bt_sdk_handler_unregister(s_handler);
    s_handler = nullptr;
    result_clear_locked();
}
