// Zigbee service API.
#include "kora_zigbee_api.h"

#include "kora_reliable_mcu.h"

#include "gw_info_report.h"
#include "kora_app_config.h"
#include "kora_gw_base_event.h"
#include "kora_iot_ncp_ver.h"
#include "kora_z3_core.h"
#include "kora_z3_host_counters.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "subdev_core.h"
#include "subdev_sdk_api.h"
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
std::atomic<int> s_by_file{0}; // an upgrade by file is being prepared or waited for
std::atomic<ZIGBEE_PERMIT_JOIN_CB> s_permit_cb{nullptr};
std::atomic<Z3_NCP_UPGRADE_CB> s_ncp_ug_cb{nullptr};
std::atomic<int> s_ncp_ver_checked{0};
int s_rcp_enable = 0;

const char *const kBuildContact = "gateway-build";

// Version function of the NCP version detection: the coordinator's version; the first time it is
// known the Zigbee manager checks it against the minimum and then verifies the NCP's address.
int ncp_ver_get(char *ver)
{
    int r = kora_z3_getZigbeeVer(ver);
    if (r == 0 && !s_ncp_ver_checked.exchange(1))
        kora_z3_coo_ver_verify(ver, ZIGBEE_NCP_MIN_VER);
    return r;
}

// "stat.permit": the permit-join callback for all radios (255) or Zigbee (3).
int event_cb_dev_add(void *data)
{
    if (!data)
        return -2;
    const permit_msg *m = (const permit_msg *)data;
    uint8_t kind = (uint8_t)(m->tp & 0xFF);
    ZIGBEE_PERMIT_JOIN_CB cb = s_permit_cb.load();
    if ((kind == 255 || kind == 3) && cb)
        cb(m->permit, m->timeout);
    return 0;
}

void ncp_upgrade_result(int result)
{
    PR_NOTICE("ncp upgrade result: %d", result);
    Z3_NCP_UPGRADE_CB cb = s_ncp_ug_cb.load();
    if (cb)
        cb(result);
}

// The RCP options of the configuration: 0, -2 without the physical port, or the manager's code.
int rcp_cfg_apply(const cJSON *rcp)
{
    cJSON *en = cJSON_GetObjectItemCaseSensitive(rcp, "enable");
    s_rcp_enable = cJSON_IsNumber(en) && en->valuedouble != 0;
    if (!s_rcp_enable)
        return 0;
    cJSON *port = cJSON_GetObjectItemCaseSensitive(rcp, "dev_name");
    if (!cJSON_IsString(port)) {
        PR_ERR("physical serial port is missing");
        s_rcp_enable = 0;
        return -2;
    }
    cJSON *flag = cJSON_GetObjectItemCaseSensitive(rcp, "ota_force_flag");
    cJSON *file = cJSON_GetObjectItemCaseSensitive(rcp, "ota_force_file");
    z3_rcp_cfg c = {};
    c.enable = 1;
    c.phy_port = port->valuestring;
    c.ota_force_flag = cJSON_IsString(flag) ? flag->valuestring : nullptr;
    c.ota_force_file = cJSON_IsString(file) ? file->valuestring : nullptr;
    int r = kora_zigbee_srv_set_rcp_cfg(&c); // the manager keeps copies
    if (r != 0)
        PR_ERR("kora_zigbee_srv_set_rcp_cfg err: %d", r);
    return r;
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

uint64_t mono_ms(void)
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return (uint64_t)sec * 1000 + ms;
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
    // The folder is made here when missing: the cache path exists, its "ota-files" may not.
    const char *cache = kora_app_config_get()->cache_path;
    std::string d = cache ? cache : "";
    if (!d.empty() && d.back() != '/')
        d += '/';
    d += ZIGBEE_OTA_DIR;
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
        PR_ERR("mkdir %s err: %d", d.c_str(), errno);
    return d;
}

// A regular, non-empty file: its size, else -1.
long long image_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return -1;
    return (long long)st.st_size;
}

struct by_file_guard {
    bool owned = false;
    by_file_guard()
    {
        int idle = 0;
        owned = s_by_file.compare_exchange_strong(idle, 1);
    }
    ~by_file_guard()
    {
        if (owned)
            s_by_file = 0;
    }
};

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

int kora_zigbee_svc_events_init(void)
{
    // Subscribed once per process: the bus keeps a subscription for good.
    static std::atomic<bool> subscribed{false};
    if (subscribed)
        return 0;
    int r = gw_event_subscribe(GW_EVT_ADD_PERMIT_STAT, "zigbee_api", event_cb_dev_add, SUBSCRIBE_TYPE_NORMAL);
    if (r != 0)
        PR_ERR("call %s return %d", "gw_event_subscribe(GW_EVT_ADD_PERMIT_STAT, \"zigbee_api\", __event_cb_dev_add, 0)",
               r);
    subscribed = r == 0;
    return r;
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
        const KORA_APP_CONFIG_S *ac = kora_app_config_get();
        PR_NOTICE("replace with global config");
        PR_NOTICE("change storage_path to %s", ac->storage_path ? ac->storage_path : "");
        PR_NOTICE("change cache_path to %s", ac->cache_path ? ac->cache_path : "");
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
    int is_cts = cJSON_IsNumber(cts) ? cts->valuedouble != 0 : 1;
    int r = rcp_cfg_apply(cJSON_GetObjectItemCaseSensitive(cfg, "rcp"));
    if (r != 0)
        return r;
    cJSON *tm = cJSON_GetObjectItemCaseSensitive(cfg, "thread_mode");
    int thread_mode = cJSON_IsNumber(tm) ? tm->valuedouble != 0 : 1;
    PR_NOTICE("zigbee uart name: %s, cts: %d", dev->valuestring, is_cts);
    z3_host_cfg hc;
    r = kora_zigbee_srv_create_host_cfg(&hc, dev->valuestring, is_cts, thread_mode);
    if (r != 0) {
        PR_ERR("call %s return %d", "kora_zigbee_srv_create_host_cfg(&zigbee_host_cfg, dev_name, is_cts, thread_mode)",
               r);
        return r;
    }
    cJSON *txt = cJSON_GetObjectItemCaseSensitive(cfg, "dev_txt_sta");
    hc.dev_txt_sta = cJSON_IsNumber(txt) ? txt->valuedouble != 0 : 1;
    PR_NOTICE("dev_txt_sta is :%d.", hc.dev_txt_sta);
    uintptr_t tid = 0;
    r = kora_zigbee_srv_init(&hc, &tid);
    if (r != 0) {
        PR_ERR("call %s return %d", "kora_zigbee_srv_init(&zigbee_host_cfg, &tid)", r);
        return r;
    }
    ncp_ver_src src = {(uint8_t)(s_rcp_enable ? ZIGBEE_NCP_KIND_RCP : ZIGBEE_NCP_KIND), ZIGBEE_NCP_DETECT_S,
                       ncp_ver_get};
    if (int e = kora_iot_ncp_ver_reg(&src))
        PR_ERR("kora_iot_ncp_ver_reg err: %d", e);
    kora_zigbee_svc_events_init();
    static const GW_APP_INFO_S comp[] = {{ZIGBEE_COMP_NAME, ZIGBEE_COMP_VER, 1}};
    gw_info_report_app_info(kBuildContact, ZIGBEE_COMP_TIME, comp, 1);
    s_inited = 1;
    return 0;
}

void kora_zigbee_svc_deinit(void)
{
    s_inited = 0;
    s_started = 0;
    s_permit_cb = nullptr;
    s_ncp_ug_cb = nullptr;
    s_ncp_ver_checked = 0;
    s_rcp_enable = 0;
    kora_zigbee_lc_mgr_reset();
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

int kora_zigbee_reg_permit_join_cb(ZIGBEE_PERMIT_JOIN_CB cb)
{
    s_permit_cb = cb;
    return 0;
}

int kora_zigbee_reg_ncp_ready_cb(Z3_NCP_READY_CB cb) { return kora_z3_reg_ncp_ready_cb(cb); }

int kora_zigbee_reg_ncp_reset_cb(const z3_ncp_reset_ops *ops) { return kora_z3_reg_ncp_reset_ops(ops); }

int kora_zigbee_reg_errno_cb(Z3_ERRNO_CB cb) { return kora_zigbee_mgr_reg_errno_cb(cb); }

int kora_zigbee_reg_mgr_ops(const z3_mgr_ops *ops) { return kora_zigbee_mgr_reg_ops(ops); }

int kora_zigbee_user_dev_register(const z3_user_dev_policy *policy, const z3_user_dev_cbs *cbs)
{
    int r = kora_z3_user_dev_register(policy, cbs);
    if (r != 0)
        PR_ERR("kora_z3_user_dev_register err: %d", r);
    return r;
}

int kora_zigbee_send_data(const kora_zigbee_frame *f)
{
    if (!f) {
        PR_ERR("%s is null!", "frame");
        return -2;
    }
    PR_DEBUG("send zcl to device: %.32s", f->dev_id);
    if (f->msg_len && !f->message) {
        PR_ERR("%s is null!", "message");
        return -2;
    }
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
    m.manufacturer_code = f->value16;
    m.src_endpoint = f->src_ep;
    m.dst_endpoint = f->dst_ep;
    m.cmd_type = (uint8_t)(f->cmd_type + 1);
    m.cmd_id = f->cmd_id;
    m.addr_mode = f->addr_mode;
    m.no_aps_retry = f->no_retry;
    m.data = (uint8_t *)f->message;
    PR_DEBUG("dev_id: %.32s, profile_id: 0x%04x, cluster_id: 0x%04x", f->dev_id, f->profile_id, f->cluster_id);
    PR_DEBUG("src_ep[0x%02x] dst_ep[0x%02x] grp_id[0x%04x] cmd_type[0x%02x] msg_len[%d] cmd_id[0x%02x]", f->src_ep,
             f->dst_ep, f->group_id, m.cmd_type, f->msg_len, f->cmd_id);
    return kora_z3_zcl_send(&m);
}

int kora_zigbee_del_dev(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("%s is null!", "dev_id");
        return -2;
    }
    PR_NOTICE("delete device: %s", dev_id);
    return kora_z3_dev_del(dev_id, 0);
}

int kora_zigbee_upgrade_dev(const char *dev_id, const ug_info *fw)
{
    if (!dev_id || !fw) {
        PR_ERR("%s is null!", !dev_id ? "dev_id" : "fw");
        return -2;
    }
    PR_NOTICE("upgrade device: %s, new version: %s", dev_id, fw->sw_ver);
    return kora_z3_dev_upgrade(dev_id, fw);
}

int kora_zigbee_dev_upgrade_start(const char *dev_id, const void *fw)
{
    int r = kora_z3_dev_upgrade(dev_id, fw);
    if (r != 0)
        PR_ERR("kora_z3_dev_upgrade err: %d", r);
    return 0;
}

int kora_zigbee_upgrade_notify(void *data)
{
    int r = gw_event_publish(GW_EVT_CTL_UPGRADE, data);
    if (r != 0)
        PR_ERR("gw_event_publish err: %d", r);
    return 0;
}

int kora_zigbee_upgrade_dev_by_file(const char *dev_id, const char *fw_file, const char *version, int mcu)
{
    const char *miss = !dev_id ? "dev_id" : !fw_file ? "fw_file" : !version ? "version" : nullptr;
    if (miss) {
        PR_ERR("%s is null!", miss);
        return -2;
    }
    by_file_guard guard;
    if (!guard.owned || kora_z3_dev_ota_is_running()) {
        PR_ERR("device upgrade is busy, dont handle");
        return -1;
    }
    long long size = image_size(fw_file);
    if (size < 0) {
        PR_ERR("%s is nonexist or size is zero", fw_file);
        return -2;
    }
    std::string to = ota_dir() + "/" + ZIGBEE_DEV_OTA_FILE;
    PR_NOTICE("move %s %s", fw_file, to.c_str());
    if (kora_zigbee_move_file(fw_file, to.c_str()) != 0) {
        PR_ERR("move %s %s failed: %d", fw_file, to.c_str(), errno);
        return -1;
    }
    PR_NOTICE("dev_id: %s, new version: %s, file size: %d", dev_id, version, (int)size);
    int r;
    if (mcu) {
        PR_NOTICE("upgrade mcu on device");
        ug_info info;
        memset(&info, 0, sizeof info);
        info.tp = MCU_OTA_FW_TYPE;
        snprintf(info.sw_ver, sizeof info.sw_ver, "%s", version);
        info.file_size = (uint32_t)size;
        r = kora_reliable_mcu_update_start(dev_id, &info, 0, to.c_str(), nullptr);
    } else {
        PR_NOTICE("upgrade device");
        r = kora_z3_dev_upgrade_notify(dev_id, (uint32_t)size);
    }
    if (r != 0) {
        PR_ERR("device upgrade start err: %d", r);
        return r;
    }
    // The wait is bounded so that a device that never ends its upgrade cannot hold the caller.
    uint64_t end = mono_ms() + (uint64_t)ZIGBEE_UPGRADE_WAIT_MAX_S * 1000;
    while (kora_z3_dev_ota_is_running() && mono_ms() < end)
        wait_1s();
    if (kora_z3_dev_ota_is_running()) {
        PR_ERR("device upgrade did not end in %d s", ZIGBEE_UPGRADE_WAIT_MAX_S);
        return -1;
    }
    return 0;
}

int kora_zigbee_upgrade_ncp(const char *fw_file, Z3_NCP_UPGRADE_CB cb)
{
    if (!fw_file) {
        PR_ERR("%s is null!", "fw_file");
        return -2;
    }
    if (image_size(fw_file) < 0) {
        PR_ERR("%s is nonexist or size is zero", fw_file);
        return -2;
    }
    PR_NOTICE("upgrade NCP firmware");
    std::string to = ota_dir() + "/" + ZIGBEE_NCP_OTA_FILE;
    PR_NOTICE("move %s %s", fw_file, to.c_str());
    if (kora_zigbee_move_file(fw_file, to.c_str()) != 0) {
        PR_ERR("move %s %s failed: %d", fw_file, to.c_str(), errno);
        return -1;
    }
    s_ncp_ug_cb = cb;
    return kora_z3_ncp_upgrade_start(ncp_upgrade_result);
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

int kora_zigbee_net_reset(void)
{
    kora_z3_local_data_clear();
    return kora_z3_host_msg_send(HOST_MSG_RESET_FACTORY, nullptr, 0);
}

int kora_zigbee_get_ncp_ver(char *ver)
{
    if (!ver) {
        PR_ERR("%s is null!", "ver");
        return -2;
    }
    return kora_z3_getZigbeeVer(ver);
}

int kora_zigbee_rf_test(Z3_RF_TEST_CB cb, int channel, int power, int flag, const void *data, int npacket)
{
    PR_NOTICE("rf test, channel: %d, power: %d, npacket: %d", channel, power, npacket);
    if (channel < 0 || channel > 255 || power < 0 || power > 255 || flag < 0 || flag > 255 || npacket < 0 ||
        npacket > 0xFFFF) {
        PR_ERR("rf test param invalid");
        return -2;
    }
    return kora_z3_RfTestStart(cb, 1, (uint8_t)channel, (uint16_t)npacket, (uint8_t)flag, (const uint8_t *)data,
                               (uint8_t)power);
}

int kora_zigbee_print_counters(void) { return kora_z3_host_counters_print(); }

int kora_zigbee_change_channel(int channel)
{
    subdev_node *cur = nullptr;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cur))
        if (d->tp == 3 && d->bind == 1) {
            PR_ERR("gateway has zigbee device, cannot change channel");
            return -1;
        }
    if (channel < 11 || channel > 26) {
        PR_ERR("invalid param");
        return -2;
    }
    PR_NOTICE("change channel to %d", channel);
    return kora_z3_change_channel((uint8_t)channel);
}

int kora_zigbee_get_channel(int *channel)
{
    if (!channel) {
        PR_ERR("%s is null!", "channel");
        return -2;
    }
    uint8_t ch = 0;
    kora_z3_get_channel(&ch);
    *channel = ch;
    return 0;
}

int kora_zigbee_scan(uint32_t channel_mask, Z3_SCAN_CB cb)
{
    if (!cb) {
        PR_ERR("cb is null");
        return -2;
    }
    return kora_z3_network_scan(channel_mask, cb);
}

int kora_zigbee_dev_bind_inform(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("%s is null!", "dev_id");
        return -2;
    }
    return kora_z3_bind_success_inform(dev_id);
}

int kora_zigbee_get_uart_speed(const char *dev_name, uint32_t *speed)
{
    if (!dev_name || !speed) {
        PR_ERR("%s is null!", !dev_name ? "dev_name" : "speed");
        return -2;
    }
    return kora_z3_check_and_get_uart_speed(dev_name, speed);
}

int kora_zigbee_dev_list_send(const char (*ids)[26], uint32_t count)
{
    if (!ids) {
        PR_ERR("%s is null!", "list");
        return -2;
    }
    if (count == 0 || count > 8) {
        PR_ERR("Invalid param num == %d", (int)count);
        return -2;
    }
    const char *list[8];
    for (uint32_t i = 0; i < count; i++)
        list[i] = ids[i];
    return kora_z3_subdev_reboot(list, (uint8_t)count);
}

int kora_zigbee_dev_query(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("%s is null!", "dev_id");
        return -2;
    }
    kora_z3_dev_query(dev_id);
    return 0;
}

zigbee_nw_state *kora_zigbee_get_nw_info(void) { return kora_z3_get_nw_state(); }
