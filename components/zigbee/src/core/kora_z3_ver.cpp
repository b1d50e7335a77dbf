// Versions, coordinator address, NCP MAC recovery, safe mode, device reboot and the devices'
// version reports.
#include "kora_z3_ver.h"

#include "kora_z3_app.h"
#include "kora_z3_core.h"
#include "kora_reliable_mcu.h"
#include "kora_z3_msg.h"
#include "kora_z3_uddd.h"

#include "gw_cntl.h"
#include "gw_http_report_meta_subdev.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_mu;
std::atomic<int> s_mac_write{0};
z3_speaker_ops s_speaker = {nullptr, nullptr};
std::atomic<Z3_DEBUG_LOG_UPLOAD> s_upload{nullptr};

// Up to three dotted numbers of at most 7 characters each from the first 10 characters; the count.
int ver_split(const char *ver, long out[3])
{
    char t[11];
    snprintf(t, sizeof t, "%s", ver);
    int n = 0;
    char *save = nullptr;
    for (char *p = strtok_r(t, ".", &save); p && n < 3; p = strtok_r(nullptr, ".", &save)) {
        char c[8];
        snprintf(c, sizeof c, "%s", p);
        out[n++] = strtol(c, nullptr, 10);
    }
    return n;
}

bool is_hex16(const char *id)
{
    if (!id || strlen(id) != 16)
        return false;
    for (int i = 0; i < 16; i++)
        if (!isxdigit((unsigned char)id[i]))
            return false;
    return true;
}

void eui_text(const uint8_t *eui, char out[17])
{
    for (int i = 0; i < 8; i++)
        snprintf(out + 2 * i, 3, "%02x", eui[7 - i]);
}

} // namespace

int kora_z3_getZigbeeVer(char *ver)
{
    if (!ver) {
        PR_ERR("Param is null.");
        return -2;
    }
    char v[11];
    kora_z3_msg_get_ncp_ver(v);
    if (!v[0]) {
        PR_WARN("Zigbee COO ver is not get.");
        return -1;
    }
    memcpy(ver, v, sizeof v);
    PR_DEBUG("Zigbee COO ver is: %s.", ver);
    return 0;
}

void kora_z3_set_zigbee_ver(const char *ver)
{
    kora_z3_msg_set_ncp_ver(ver);
    if (ver)
        kora_z3_ncp_ready(ver);
}

void kora_z3_get_coo_mac(char *dst)
{
    if (!dst)
        return;
    char a[17];
    kora_z3_core_get_address(a);
    snprintf(dst, 33, "%s", a);
}

int kora_z3_fault_replace_notify(void) { return kora_z3_host_msg_send(HOST_MSG_FAULT_REPLACE, nullptr, 0); }

int kora_z3_set_ncp_mac(const char *mac)
{
    if (!mac || strlen(mac) != 16)
        return -2;
    char field[32] = {0};
    memcpy(field, mac, 16);
    return kora_z3_host_msg_send(HOST_MSG_SET_NCP_MAC, field, sizeof field);
}

int kora_z3_coo_ver_check(const char *cur_ver, const char *valid_ver)
{
    if (!cur_ver || !valid_ver) {
        PR_ERR("Invalid param.");
        return 0;
    }
    if (strlen(cur_ver) <= 2 || strlen(valid_ver) <= 2) {
        PR_ERR("Invalid param,ver len invalid.");
        return 0;
    }
    PR_DEBUG("COO cur version %s.", cur_ver);
    PR_DEBUG("COO valid version %s.", valid_ver);
    long cur[3], valid[3];
    if (ver_split(cur_ver, cur) < 3) {
        PR_ERR("COO cur version invaid:%s.", cur_ver);
        return 0;
    }
    if (ver_split(valid_ver, valid) < 3) {
        PR_ERR("COO valid version invaid:%s.", valid_ver);
        return 0;
    }
    for (int i = 0; i < 3; i++) {
        PR_DEBUG("cur_ver[%d]:%d,valid_ver[%d]:%d.", i, (int)cur[i], i, (int)valid[i]);
        if (cur[i] < valid[i]) {
            PR_NOTICE("COO version is less than valid ver:%d.%d.%d", (int)valid[0], (int)valid[1], (int)valid[2]);
            return 0;
        }
        if (cur[i] > valid[i])
            return 1;
    }
    return 1;
}

int kora_z3_coo_ver_verify(const char *cur_ver, const char *valid_ver)
{
    if (!kora_z3_coo_ver_check(cur_ver, valid_ver)) {
        PR_ERR("ncp ver invalid.");
        return -1;
    }
    s_mac_write = 1;
    kora_z3_host_msg_send(HOST_MSG_COO_SUPPORT_MAC_WRITE, nullptr, 0);
    kora_z3_ncp_mac_check();
    return 0;
}

int kora_z3_coo_ver_valid_get(void) { return s_mac_write.load(); }

void kora_z3_ncp_mac_check(void)
{
    if (kora_z3_get_status() != QX_Z3_INIT_END) {
        PR_NOTICE("g_qxz3Globals.eQxZ3status is not QX_Z3_INIT_END");
        return;
    }
    char a[17];
    kora_z3_core_get_address(a);
    if (strcmp(a, "0000000000000000") == 0) {
        PR_NOTICE("NCP mac is 0, need recovery");
        kora_z3_host_msg_send(HOST_MSG_COO_MAC_RECOVERY, nullptr, 0);
        return;
    }
    PR_DEBUG("g_qxz3Globals.address:%s", a);
}

void kora_z3_RegisterSpeakerCb(const z3_speaker_ops *ops)
{
    if (!ops) {
        PR_ERR("kora_z3_RegisterSpeakerCb speaker_cb is NULL");
        return;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_speaker = *ops;
}

z3_speaker_ops kora_z3_get_speaker_ops(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_speaker;
}

int kora_z3_subdev_safemode_set(uint8_t mode)
{
    PR_NOTICE("set subdev safemode:%d", mode);
    return kora_z3_host_msg_send(HOST_MSG_SUBDEV_SAFEMODE, &mode, 1);
}

int kora_z3_subdev_reboot(const char *ids[], uint8_t count)
{
    if (!ids || count == 0 || count > 8) {
        PR_ERR("Invalid param num == %d", count);
        return -2;
    }
    uint8_t data[64];
    uint16_t len = 0;
    for (uint8_t i = 0; i < count; i++) {
        if (!is_hex16(ids[i])) {
            PR_WARN("reboot id skipped: %s", ids[i] ? ids[i] : "(null)");
            continue;
        }
        if (strcasecmp(ids[i], "FFFFFFFFFFFFFFFF") == 0) {
            memset(data, 0xFF, 8);
            len = 8;
            break;
        }
        // Most significant byte first, as the text reads.
        for (int k = 0; k < 8; k++) {
            char b[3] = {ids[i][2 * k], ids[i][2 * k + 1], 0};
            data[len++] = (uint8_t)strtoul(b, nullptr, 16);
        }
    }
    if (len == 0) {
        PR_ERR("no device id to reboot");
        return -2;
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    m.profile_id = 0x0104;
    m.cluster_id = 0x0000;
    m.cmd_type = 2;
    m.cmd_id = 0xE2;
    m.src_endpoint = 1;
    m.dst_endpoint = 0xFF;
    m.addr_mode = 2;
    m.no_aps_retry = 1;
    m.data = data;
    m.data_len = len;
    return kora_z3_zcl_send(&m);
}

int kora_z3_dev_sdk_ver_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < 9 || len < 9u + payload[8]) {
        PR_ERR("invalid parm.");
        return -2;
    }
    char id[26] = {0};
    eui_text(payload, id);
    PR_DEBUG("dev_id:%s", id);
    char dump[8 * 3 + 1];
    for (int i = 0; i < 8; i++)
        snprintf(dump + 3 * i, 4, "%02x ", payload[i]);
    PR_DEBUG("nodeEui64: %s", dump);
    uint8_t n = payload[8];
    PR_DEBUG("dev sdk ver len.%d.", n);
    char *ver = (char *)pal_malloc((size_t)n + 1);
    if (!ver) {
        PR_ERR("Malloc err.");
        return -3;
    }
    memcpy(ver, payload + 9, n);
    ver[n] = 0;
    PR_DEBUG("dev sdk ver:%s.", ver);
    char ids[1][26];
    memcpy(ids[0], id, sizeof id);
    gw_http_report_sdk_version_meta(ids, 1, ver);
    pal_free(ver);
    return 0;
}

int kora_z3_dev_mcu_ver_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < 9) {
        PR_ERR("invalid parm.");
        return -2;
    }
    char id[26] = {0};
    eui_text(payload, id);
    subdev_dev_if *dev = kora_iot_get_dev_if(id);
    if (!dev) {
        PR_ERR("Waring:Don't found device dev_id: %s.\n", id);
        return -1;
    }
    if (!kora_z3_uddd_mcu_update_support(dev->uddd))
        return -1;
    PR_NOTICE("MCU version report: %s 0x%02X.", id, payload[8]);
    uint8_t v[3] = {payload[8], payload[8], payload[8]};
    return kora_reliable_mcu_ver_report(dev, v, 3);
}

int kora_z3_wifi_rssi_debug(void *arg)
{
    (void)arg;
    Z3_DEBUG_LOG_UPLOAD up = s_upload.load();
    if (!up)
        return -4;
    int8_t rssi = 0;
    int r = get_gw_rssi(&rssi) == 0 ? rssi : -1;
    char *t = (char *)pal_malloc(32);
    if (!t) {
        PR_ERR("Malloc err.");
        return -1;
    }
    snprintf(t, 32, "rssi:%ddBm", r);
    up(t);
    pal_free(t);
    return 0;
}

void kora_z3_reg_debug_log_upload(Z3_DEBUG_LOG_UPLOAD upload) { s_upload = upload; }
