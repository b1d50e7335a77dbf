// NCP and device firmware update steering.
#include "kora_z3_ota.h"

#include "kora_z3_core.h"
#include "kora_reliable_mcu.h"
#include "kora_z3_msg.h"
#include "kora_z3_upgrade.h"

#include "kora_app_config.h"
#include "kora_gw_base_event.h"
#include "kora_iot_upgrade.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

std::mutex s_mu; // the update's fields and the timers
std::atomic<Z3_NCP_UPGRADE_CB> s_ncp_cb{nullptr};
std::atomic<int> s_mcu{0};
char s_cur_id[17];
uint32_t s_size = 0;
uint8_t s_retry = 0;
int s_base = 0;
char s_done_id[25];
z3_ota_download_rec s_dl_rec = {0, 0};

enum { T_START, T_TRANSFER, T_RESTART, T_DOWNLOAD, T_NUM };
struct ota_timer {
    DELAYED_WORK_HANDLE work;
    bool armed;
};
ota_timer s_timers[T_NUM];
void (*const kTimerCb[T_NUM])(void) = {kora_z3_ota_start_timer_cb, kora_z3_ota_transfer_timer_cb,
                                       kora_z3_ota_restart_timer_cb, kora_z3_ota_download_timer_cb};

void timer_work(void *arg)
{
    intptr_t t = (intptr_t)arg;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (t != T_START && t != T_DOWNLOAD) // the cyclic ones stay armed
            s_timers[t].armed = false;
    }
    kTimerCb[t]();
}

// Starts timer t (the caller holds s_mu); 0 or the timer's error.
int timer_start(int t, uint32_t ms, uint32_t type)
{
    if (!s_timers[t].work) {
        pal_workq_init();
        int r = pal_workq_init_delayed(WORKQ_SYSTEM, timer_work, (void *)(intptr_t)t, &s_timers[t].work);
        if (r != 0)
            return r;
    }
    int r = pal_workq_start_delayed(s_timers[t].work, ms, type);
    if (r == 0)
        s_timers[t].armed = true;
    return r;
}

void timer_stop(int t)
{
    if (s_timers[t].work && s_timers[t].armed)
        pal_workq_stop_delayed(s_timers[t].work);
    s_timers[t].armed = false;
}

std::string cur_id()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_cur_id;
}

void eui_text(const uint8_t *eui, char out[17])
{
    for (int i = 0; i < 8; i++)
        snprintf(out + 2 * i, 3, "%02x", eui[7 - i]);
}

int send_dev_update(const char *id)
{
    char p[17] = {0};
    snprintf(p, sizeof p, "%s", id);
    if (kora_z3_host_msg_send(HOST_MSG_DEV_UPDATE, p, sizeof p) != 0) {
        PR_ERR("kora_z3_MsgSendTo error.");
        return -1;
    }
    return 0;
}

void status_query(const char *id)
{
    z3_core_ext_ops ops = kora_z3_core_get_ext_ops();
    if (ops.dev_status_query)
        ops.dev_status_query(id);
}

} // namespace

int kora_z3_ota_percent(int base, uint32_t offset, uint32_t size)
{
    if (base < 1 || base > 4)
        base = 5;
    if (size == 0)
        return 2;
    int done = (int)((uint64_t)offset * 100 / size);
    int pct = (int)(base + (double)done * (100 - base) / 100.0);
    return pct > 97 ? 97 : pct < 2 ? 2 : pct;
}

int kora_z3_ota_download_base(int percent)
{
    int b = (int)(percent * 0.05);
    return b > 4 ? 5 : b < 0 ? 2 : b;
}

void kora_z3_ota_ver_text(uint8_t v, char out[12])
{
    snprintf(out, 12, "%d.%d.%d", v >> 6, (v >> 4) & 3, v & 0xF);
}

int kora_z3_ncp_upgrade_start(Z3_NCP_UPGRADE_CB cb)
{
    if (cb)
        s_ncp_cb = cb;
    return kora_z3_host_msg_send(HOST_MSG_COO_UPDATE, nullptr, 0) == 0 ? 0 : -1;
}

void kora_z3_ncp_upgrade_result(int result)
{
    Z3_NCP_UPGRADE_CB cb = s_ncp_cb.load();
    if (cb)
        cb(result);
}

int kora_z3_dev_upgrade_notify(const char *dev_id, uint32_t size)
{
    if (!dev_id)
        return -2;
    if (send_dev_update(dev_id) != 0)
        return -1;
    std::lock_guard<std::mutex> g(s_mu);
    if (timer_start(T_START, Z3_OTA_START_MS, TIMER_CYCLE) != 0) {
        PR_ERR("sys_start_timer error.");
        return -1;
    }
    snprintf(s_cur_id, sizeof s_cur_id, "%s", dev_id);
    s_size = size;
    s_retry = 0;
    kora_z3_set_ota_running(1);
    return 0;
}

int kora_z3_mcu_ota_begin(const char *dev_id)
{
    if (!dev_id)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    if (timer_start(T_START, Z3_MCU_OTA_START_MS, TIMER_CYCLE) != 0)
        return -1;
    snprintf(s_cur_id, sizeof s_cur_id, "%s", dev_id);
    s_retry = 0;
    s_mcu = 1;
    kora_z3_set_ota_running(1);
    return 0;
}

int kora_z3_mcu_ota_block_served(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_timers[T_START].armed) {
        timer_stop(T_START);
        s_retry = 0;
    }
    timer_stop(T_TRANSFER);
    return timer_start(T_TRANSFER, Z3_OTA_TRANSFER_MS, TIMER_ONCE);
}

void kora_z3_mcu_ota_end(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    timer_stop(T_START);
    timer_stop(T_TRANSFER);
    s_mcu = 0;
    kora_z3_set_ota_running(0);
}

int kora_z3_dev_ota_is_mcu(void) { return s_mcu.load(); }

void kora_z3_dev_ota_cur_id(char out[17])
{
    std::lock_guard<std::mutex> g(s_mu);
    memcpy(out, s_cur_id, 17);
}

int kora_z3_dev_ota_is_running(void) { return (int)kora_z3_get_ota_running(); }

void kora_z3_dev_ota_set_running(int flag) { kora_z3_set_ota_running(flag ? 1 : 0); }

void kora_z3_dev_ota_set_mcu(int flag) { s_mcu = flag ? 1 : 0; }

void kora_z3_dev_ota_download_watch(const char *dev_id, const z3_ota_download_rec *rec)
{
    if (!dev_id)
        return;
    std::lock_guard<std::mutex> g(s_mu);
    if (rec)
        s_dl_rec = *rec;
    if (timer_start(T_DOWNLOAD, Z3_OTA_DOWNLOAD_MS, TIMER_CYCLE) != 0)
        PR_ERR("sys_start_timer error.");
    snprintf(s_cur_id, sizeof s_cur_id, "%s", dev_id);
    kora_z3_set_ota_running(1);
}

void kora_z3_dev_ota_download_percent(int percent)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_dl_rec.percent = percent;
}

void kora_z3_dev_ota_download_unwatch(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    timer_stop(T_DOWNLOAD);
}

void kora_z3_dev_ver_resync(const char *dev_id)
{
    if (dev_id && dev_id[0])
        kora_iot_subdev_ver_resync(dev_id);
}

void kora_z3_dev_ota_done(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    timer_stop(T_START);
    timer_stop(T_TRANSFER);
    s_mcu = 0;
    kora_z3_set_ota_running(0);
}

void kora_z3_ota_start_timer_cb(void)
{
    std::string id = cur_id();
    if (s_mcu.load()) {
        PR_ERR("start dev mcu update error.");
        kora_z3_set_ota_running(0);
        s_mcu = 0;
        kora_reliable_mcu_ota_reset();
        kora_reliable_mcu_ver_query(id.c_str());
        std::lock_guard<std::mutex> g(s_mu);
        timer_stop(T_START);
        return;
    }
    send_dev_update(id.c_str());
    bool over;
    {
        std::lock_guard<std::mutex> g(s_mu);
        over = ++s_retry > 10;
        if (over)
            s_retry = 0;
    }
    if (over) {
        PR_ERR("start update error.");
        kora_z3_set_ota_running(0);
    }
    if (!kora_z3_get_ota_running()) {
        {
            std::lock_guard<std::mutex> g(s_mu);
            timer_stop(T_START);
        }
        kora_z3_dev_ver_resync(id.c_str());
    }
}

void kora_z3_ota_transfer_timer_cb(void)
{
    std::string id = cur_id();
    kora_z3_set_ota_running(0);
    if (s_mcu.exchange(0)) {
        PR_ERR("dev mcu update timeout.");
        kora_reliable_mcu_ota_reset();
        kora_reliable_mcu_ver_query(id.c_str());
    } else {
        kora_z3_dev_ver_resync(id.c_str());
    }
    status_query(id.c_str());
}

void kora_z3_ota_restart_timer_cb(void)
{
    std::string id;
    {
        std::lock_guard<std::mutex> g(s_mu);
        id = s_done_id;
    }
    kora_z3_dev_ver_resync(id.c_str());
    status_query(id.c_str());
    kora_z3_msg_pause(500);
    status_query(id.c_str());
}

void kora_z3_ota_download_timer_cb(void)
{
    if (!kora_z3_get_ota_running()) {
        std::lock_guard<std::mutex> g(s_mu);
        timer_stop(T_DOWNLOAD);
        PR_DEBUG("stop.");
        return;
    }
    std::string id;
    uint8_t tp;
    int base;
    {
        std::lock_guard<std::mutex> g(s_mu);
        base = s_base = kora_z3_ota_download_base(s_dl_rec.percent);
        tp = s_dl_rec.fw_type == 9 ? 9 : 3;
        id = s_cur_id;
    }
    PR_DEBUG("Dev %s updating, percent: %d%%.", id.c_str(), base);
    kora_iot_dev_upgd_progress_rept((uint32_t)base, id.c_str(), tp, 0);
}

int kora_z3_dev_ota_progress_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < 12) {
        PR_ERR("Param is null \n");
        return -2;
    }
    char id[17];
    eui_text(payload, id);
    uint32_t offset = (uint32_t)payload[8] | (uint32_t)payload[9] << 8 | (uint32_t)payload[10] << 16 |
                      (uint32_t)payload[11] << 24;
    PR_DEBUG("dev_id:%s", id);
    int r = kora_iot_fresh_dev_hb(id);
    if (r != 0)
        PR_ERR("kora_iot_fresh_dev_hb err:%d", r);
    uint32_t size;
    int base;
    {
        std::lock_guard<std::mutex> g(s_mu);
        timer_stop(T_START);
        s_retry = 0;
        size = s_size;
        if (size == 0) {
            PR_ERR("subdev ota ug file size = 0.");
            return -1;
        }
        if (timer_start(T_TRANSFER, Z3_OTA_TRANSFER_MS, TIMER_ONCE) != 0) {
            PR_ERR("sys_start_timer error.");
            return -1;
        }
        if (s_base < 1 || s_base > 4)
            s_base = 5;
        base = s_base;
    }
    int pct = kora_z3_ota_percent(base, offset, size);
    kora_iot_dev_upgd_progress_rept((uint32_t)pct, id, 3, 0);
    PR_DEBUG("Dev %s updating, offset: %d, percent: %d%%.", id, (int)offset, pct);
    return 0;
}

int kora_z3_dev_ota_result_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < 13) {
        PR_ERR("Param is null \n");
        return -2;
    }
    char id[17];
    eui_text(payload, id);
    uint8_t status = payload[8];
    uint8_t ver = payload[9]; // low byte of the uint32 version
    PR_DEBUG("dev_id:%s", id);
    uint32_t size;
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_base = 0;
        size = s_size;
    }
    z3_core_ext_ops ops = kora_z3_core_get_ext_ops();
    if (ops.user_dev_find && ops.user_dev_find(id)) {
        PR_NOTICE("user device: %s, upgrade status: %d, version: 0x%02x", id, status, ver);
        if (ops.user_dev_upgrade_end) {
            char v[12];
            kora_z3_ota_ver_text(ver, v);
            ops.user_dev_upgrade_end(id, status, v);
        }
    } else if (status != 0) {
        PR_ERR("update fail, dev:%s, status:0x%x.", id, status);
        kora_z3_dev_ver_resync(id);
    } else {
        char v[12];
        kora_z3_ota_ver_text(ver, v);
        PR_NOTICE("update success, dev:%s, ver:%s.", id, v);
        {
            std::lock_guard<std::mutex> g(s_mu);
            snprintf(s_done_id, sizeof s_done_id, "%s", id);
        }
        kora_iot_dev_upgd_progress_rept(98, id, 3, 0);
        PR_NOTICE("Dev %s updating, offset: %d, percent: %d%%, waiting dev restart.", id, (int)size, 98);
        std::lock_guard<std::mutex> g(s_mu);
        if (timer_start(T_RESTART, Z3_OTA_RESTART_MS, TIMER_ONCE) != 0)
            PR_ERR("sys_start_timer error.");
    }
    std::lock_guard<std::mutex> g(s_mu);
    timer_stop(T_TRANSFER);
    timer_stop(T_START);
    kora_z3_set_ota_running(0);
    return 0;
}

int kora_z3_ncp_upgrade_result_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len == 0) {
        PR_ERR("Param is null.\n");
        return -2;
    }
    if (payload[0] != 1) {
        PR_ERR("Zigbee COO update err.");
        kora_z3_ncp_upgrade_ended(0);
        kora_z3_ncp_upgrade_result(0);
        return 0;
    }
    PR_DEBUG("Zigbee COO update success, will reboot.");
    kora_z3_ncp_upgrade_ended(1);
    kora_z3_ncp_upgrade_result(1);
    z3_speaker_ops sp = kora_z3_get_speaker_ops();
    if (sp.ncp_update_done)
        sp.ncp_update_done();
    const char *cache = kora_app_config_get()->cache_path;
    std::string img = std::string(cache ? cache : "") + "ota-files/NcpUpgrade.ota";
    unlink(pkl_path_s(img).c_str());
    gw_event_publish(GW_EVT_CTL_REBOOT, nullptr);
    return 0;
}
