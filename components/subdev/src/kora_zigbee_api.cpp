// Zigbee service API.
#include "kora_zigbee_api.h"

#include "kora_app_config.h"
#include "kora_gw_base_event.h"
#include "kora_svc_upgrade.h"
#include "kora_z3_core.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "subdev_core.h"
#include "uni_time.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

std::atomic<int> s_inited{0}, s_started{0};
kora_zigbee_lc_cbs s_lc = {};
std::atomic<ZIGBEE_PERMIT_JOIN_CB> s_permit_cb{nullptr};

int on_permit_stat(void *data)
{
    const permit_msg *m = static_cast<const permit_msg *>(data);
    ZIGBEE_PERMIT_JOIN_CB cb = s_permit_cb.load();
    if (m && cb)
        cb(m->permit, m->timeout);
    return 0;
}

int hexv(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

void sleep_cb(TIMER_ID, void *sem) { kora_hal_semaphore_post((SEM_HANDLE)sem); }

// One second on the monotonic clock.
void wait_1s(void)
{
    static SEM_HANDLE sem = nullptr;
    static TIMER_ID tm = nullptr;
    if ((!sem && kora_hal_semaphore_create_init(&sem, 0, 1) != 0) ||
        (!tm && pal_sw_timer_create(sleep_cb, sem, &tm) != 0)) {
        pal_system_sleep(1000);
        return;
    }
    while (kora_hal_semaphore_wait(sem, 0) == 0) {
    }
    if (sys_start_timer(tm, 1000, TIMER_ONCE) == 0)
        kora_hal_semaphore_wait(sem, PAL_SEM_WAIT_FOREVER);
}

int copy_file(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    int r = 0;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n) {
            r = -1;
            break;
        }
    if (n < 0)
        r = -1;
    if (fsync(out) != 0)
        r = -1;
    close(in);
    if (close(out) != 0)
        r = -1;
    if (r != 0)
        unlink(to);
    return r;
}

std::string ota_dir(void)
{
    const char *cache = kora_app_config_get()->cache_path;
    std::string d = cache ? cache : "";
    if (!d.empty() && d.back() != '/')
        d += '/';
    return d + ZIGBEE_OTA_DIR;
}

} // namespace

int kora_zigbee_move_file(const char *from, const char *to)
{
    if (!from || !to)
        return -1;
    if (rename(from, to) == 0)
        return 0;
    if (errno != EXDEV || copy_file(from, to) != 0)
        return -1;
    unlink(from);
    return 0;
}

int kora_zigbee_svc_init(const cJSON *cfg)
{
    if (s_inited) {
        PR_NOTICE("zigbee service had been initd");
        return 0;
    }
    char *text = cfg ? cJSON_PrintUnformatted(cfg) : nullptr;
    if (!text) {
        PR_ERR("invalid json");
        return -2;
    }
    PR_NOTICE("++++++++>%s", text);
    cJSON_free(text);
    if (kora_app_config_is_loaded()) {
        PR_NOTICE("replace with global config");
    } else {
        PR_NOTICE("convert zigbee private config to global");
        cJSON *g = cJSON_CreateObject();
        for (const char *k : {"storage_path", "cache_path"}) {
            cJSON *v = cJSON_GetObjectItemCaseSensitive(cfg, k);
            if (g && cJSON_IsString(v))
                cJSON_AddStringToObject(g, k, v->valuestring);
        }
        if (!g)
            PR_ERR("create json object error");
        else if (int r = kora_set_config(g))
            PR_ERR("kora_set_config err: %d", r);
        cJSON_Delete(g);
    }
    cJSON *dev = cJSON_GetObjectItemCaseSensitive(cfg, "dev_name");
    if (!cJSON_IsString(dev)) {
        PR_ERR("serial port is not specified");
        return -2;
    }
    cJSON *cts = cJSON_GetObjectItemCaseSensitive(cfg, "cts");
    int is_cts = cJSON_IsNumber(cts) ? cts->valueint != 0 : 1;
    cJSON *tm = cJSON_GetObjectItemCaseSensitive(cfg, "thread_mode");
    int thread_mode = cJSON_IsNumber(tm) ? tm->valueint != 0 : 1;
    PR_NOTICE("zigbee uart name: %s, cts: %d", dev->valuestring, is_cts);
    z3_host_cfg hc;
    int r = kora_zigbee_srv_create_host_cfg(&hc, dev->valuestring, is_cts, thread_mode);
    if (r != 0)
        PR_ERR("call %s return %d", "kora_zigbee_srv_create_host_cfg(&zigbee_host_cfg, dev_name, is_cts, thread_mode)",
               r);
    cJSON *txt = cJSON_GetObjectItemCaseSensitive(cfg, "dev_txt_sta");
    hc.dev_txt_sta = cJSON_IsNumber(txt) ? txt->valueint != 0 : 1;
    PR_NOTICE("dev_txt_sta is :%d.", hc.dev_txt_sta);
    uintptr_t tid = 0;
    r = kora_zigbee_srv_init(&hc, &tid);
    if (r != 0) {
        PR_ERR("call %s return %d", "kora_zigbee_srv_init(&zigbee_host_cfg, &tid)", r);
        return r;
    }
    s_inited = 1;
    return 0;
}

void kora_zigbee_svc_deinit(void)
{
    s_inited = 0;
    s_started = 0;
    s_lc = {};
    s_permit_cb = nullptr;
}

int kora_zigbee_svc_start(void)
{
    if (s_started) {
        PR_NOTICE("zigbee service had beed started");
        return 0;
    }
    PR_NOTICE("kora_zigbee_svc_start");
    s_started = 1;
    return 0;
}

int kora_zigbee_send_data(const kora_zigbee_frame *f)
{
    if (!f) {
        PR_ERR("%s is null!", "frame");
        return -2;
    }
    PR_DEBUG("send zcl to device: %s", f->dev_id);
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    for (int i = 0; i < 8; i++) {
        int h = hexv(f->dev_id[2 * i]), l = h < 0 ? -1 : hexv(f->dev_id[2 * i + 1]);
        if (h < 0 || l < 0) {
            PR_ERR("invalid dev_id: %.32s", f->dev_id);
            return -2;
        }
        m.eui64[7 - i] = (uint8_t)(h << 4 | l);
    }
    m.node_id = f->node_id;
    m.profile_id = f->profile_id;
    m.cluster_id = f->cluster_id;
    m.group_id = f->group_id;
    m.data_len = f->msg_len;
    m.value16 = f->value16;
    m.src_ep = f->src_ep;
    m.dst_ep = f->dst_ep;
    m.cmd_type = (uint8_t)(f->cmd_type + 1);
    m.cmd_id = f->cmd_id;
    m.addr_mode = f->addr_mode;
    m.no_retry = f->no_retry;
    m.data = f->message;
    PR_DEBUG("dev_id: %s, profile_id: 0x%04x, cluster_id: 0x%04x", f->dev_id, f->profile_id, f->cluster_id);
    return kora_z3_zcl_send(&m);
}

int kora_zigbee_del_dev(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("%s is null!", "dev_id");
        return -2;
    }
    PR_NOTICE("delete device: %s", dev_id);
    return kora_z3_dev_delete(dev_id, 0);
}

int kora_zigbee_upgrade_dev_by_file(const char *dev_id, const char *fw_file, const char *version, int mcu)
{
    const char *miss = !dev_id ? "dev_id" : !fw_file ? "fw_file" : !version ? "version" : nullptr;
    if (miss) {
        PR_ERR("%s is null!", miss);
        return -2;
    }
    if (kora_z3_dev_ota_is_running()) {
        PR_ERR("device upgrade is busy, dont handle");
        return -1;
    }
    struct stat st;
    if (stat(fw_file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        PR_ERR("%s is nonexist or size is zero", fw_file);
        return -2;
    }
    std::string dir = ota_dir();
    mkdir(dir.c_str(), 0755);
    std::string to = dir + "/" + ZIGBEE_DEV_OTA_FILE;
    PR_NOTICE("move %s %s", fw_file, to.c_str());
    if (kora_zigbee_move_file(fw_file, to.c_str()) != 0) {
        PR_ERR("move %s %s failed", fw_file, to.c_str());
        return -1;
    }
    PR_NOTICE("dev_id: %s, new version: %s, file size: %d", dev_id, version, (int)st.st_size);
    if (mcu) {
        PR_ERR("upgrade mcu on device: not supported without the reliable transport");
        return -1;
    }
    PR_NOTICE("upgrade device");
    int r = kora_z3_dev_upgrade_notify(dev_id, (uint32_t)st.st_size);
    if (r != 0)
        return r;
    for (int i = 0; i < ZIGBEE_UPGRADE_WAIT_MAX_S && kora_z3_dev_ota_is_running(); i++)
        wait_1s();
    if (kora_z3_dev_ota_is_running()) {
        PR_ERR("device upgrade did not end in %d s", ZIGBEE_UPGRADE_WAIT_MAX_S);
        return -1;
    }
    return 0;
}

int kora_zigbee_set_tx_power(int power)
{
    if (power < 1 || power > 19) {
        PR_ERR("tx power is invalid: %d", power);
        return -2;
    }
    PR_NOTICE("zigbee set tx radio power: %d", power);
    return kora_z3_set_tx_power(power);
}

int kora_zigbee_set_ncp_mac(const char *mac)
{
    if (!mac) {
        PR_ERR("%s is null!", "mac");
        return -2;
    }
    if (strlen(mac) != 16) {
        PR_ERR("invalid mac address, len should be 16");
        return -2;
    }
    return kora_z3_set_ncp_mac(mac);
}

int kora_zigbee_change_channel(int channel)
{
    subdev_node *cur = nullptr;
    while (subdev_node *n = subdev_core_iter_bind_node(&cur))
        if (n->rec.tp == 3 && n->rec.bind == 1) {
            PR_ERR("gateway has zigbee device, cannot change channel");
            return -1;
        }
    PR_NOTICE("change channel to %d", channel);
    return kora_z3_change_channel(channel);
}

int kora_zigbee_get_channel(int *channel)
{
    if (!channel)
        return -2;
    *channel = kora_z3_get_channel();
    return 0;
}

int kora_zigbee_lc_mgr_reg_cbs(const kora_zigbee_lc_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("cbs is null");
        return -2;
    }
    s_lc = *cbs;
    return 0;
}

const kora_zigbee_lc_cbs *kora_zigbee_lc_mgr_get_cbs(void) { return &s_lc; }

int kora_zigbee_reg_permit_join_cb(ZIGBEE_PERMIT_JOIN_CB cb)
{
    s_permit_cb = cb;
    // One subscription serves every registration: the same description and callback are kept once.
    int r = gw_event_subscribe(GW_EVT_ADD_PERMIT_STAT, "zigbee_permit", on_permit_stat, 0);
    if (r != 0)
        PR_ERR("subscribe %s err: %d", GW_EVT_ADD_PERMIT_STAT, r);
    return r;
}

int kora_zigbee_reg_ncp_ready_cb(Z3_NCP_READY_CB cb) { return kora_z3_reg_ncp_ready_cb(cb); }

int kora_zigbee_reg_ncp_reset_cb(const z3_ncp_reset_rec *rec) { return kora_z3_reg_ncp_reset_cb(rec); }

int kora_zigbee_user_dev_register(const z3_user_dev_policy *policy, const z3_user_dev_cbs *cbs)
{
    int r = kora_z3_user_dev_register(policy, cbs);
    if (r != 0)
        PR_ERR("kora_z3_user_dev_register err: %d", r);
    return r;
}

int kora_zigbee_upgrade_dev(const char *dev_id, const void *fw)
{
    if (!dev_id || !fw) {
        PR_ERR("%s is null!", !dev_id ? "dev_id" : "fw");
        return -2;
    }
    const ug_info *info = static_cast<const ug_info *>(fw);
    PR_NOTICE("upgrade device: %s, new version: %s", dev_id, info->sw_ver);
    PR_ERR("device ota download is not available");
    return -4;
}
