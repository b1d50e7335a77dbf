// Zigbee gateway core services used by the Zigbee service API.
#include "kora_z3_core.h"
#include "kora_z3_grpfile.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_online.h"
#include "kora_z3_dev_join.h"
#include "kora_z3_permit.h"

#include "kora_z3_app.h"
#include "kora_gw_host.h"
#include "kora_z3_dev_report.h"
#include "kora_z3_dev_status.h"
#include "kora_z3_sce_switch.h"
#include "kora_z3_nwk_report.h"
#include "kora_z3_packet.h"
#include "kora_z3_svc.h"
#include "z3_ncp_uart.h"

#include "async_notify.h"
#include "dev_replace.h"
#include "fault_replace.h"
#include "gw_ez_map.h"
#include "kora_app_config.h"
#include "kora_engr_api.h"
#include "kora_gw_base_event.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_cmd.h"
#include "pkl_root.h"
#include "kora_z3_upgrade.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"
#include "z3_nwk_info_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

std::mutex s_mu;
z3_rcp_cfg s_rcp = {};
bool s_rcp_set = false;
Z3_ERRNO_CB s_errno_cb = nullptr;
z3_mgr_ops s_mgr_ops = {};
zigbee_nw_state s_nw = {};

char *dup_text(const char *t)
{
    if (!t)
        return nullptr;
    size_t n = strlen(t) + 1;
    char *c = (char *)malloc(n);
    if (c)
        memcpy(c, t, n);
    return c;
}

} // namespace

int kora_z3_create_network_chan(int channel)
{
    if (channel < 11 || channel > 26)
        return -2;
    kora_z3_set_radio_channel((uint16_t)channel);
    std::lock_guard<std::mutex> g(s_mu);
    s_nw.channel = (uint8_t)channel;
    s_nw.net_up = 1;
    return 0;
}


int kora_z3_dev_query(const char *dev_id) { return dev_id ? 0 : -2; }

int gw_adapter_sce_panel_set(const char *dev_id, const void *sce, uint32_t num, int flag)
{
    (void)flag;
    if (!dev_id || (!sce && num))
        return -1;
    return kora_z3_sce_panel_bind(dev_id, (const ENGR_SCE_BIND_S *)sce, num);
}

int kora_zigbee_srv_set_rcp_cfg(const z3_rcp_cfg *cfg)
{
    if (!cfg)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    free(s_rcp.phy_port);
    free(s_rcp.ota_force_flag);
    free(s_rcp.ota_force_file);
    s_rcp.enable = cfg->enable;
    s_rcp.phy_port = dup_text(cfg->phy_port);
    s_rcp.ota_force_flag = dup_text(cfg->ota_force_flag);
    s_rcp.ota_force_file = dup_text(cfg->ota_force_file);
    s_rcp_set = true;
    return 0;
}

const z3_rcp_cfg *kora_zigbee_srv_get_rcp_cfg(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_rcp_set ? &s_rcp : nullptr;
}

int kora_zigbee_mgr_reg_errno_cb(Z3_ERRNO_CB cb)
{
    if (!cb)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    s_errno_cb = cb;
    return 0;
}

int kora_zigbee_mgr_reg_ops(const z3_mgr_ops *ops)
{
    if (!ops)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    s_mgr_ops = *ops;
    return 0;
}

zigbee_nw_state *kora_z3_get_nw_state(void)
{
    s_nw.channel = (uint8_t)kora_z3_get_radio_channel();
    return &s_nw;
}

int kora_z3_local_data_clear(void)
{
    kora_z3_grp_file_remove();
    kora_z3_ncp_installed_clear();
    z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    if (l->local_data_clear)
        l->local_data_clear();
    return 0;
}

int kora_z3_check_and_get_uart_speed(const char *dev_name, uint32_t *speed)
{
    if (!dev_name || !speed) {
        PR_ERR("Invalid param");
        return -1;
    }
    if (kora_gw_host_is_started()) {
        PR_ERR("kora_zb_host_main has call, can not check.");
        return -1;
    }
    return ezsp_io_probe_speed(dev_name, speed);
}


// ---- Start-up and network formation ----

namespace {

std::mutex s_net_mu; // the network fields of the record (written by the receiver)
z3_core_ext_ops s_ext = {};
std::atomic<int> s_errno_handling{0};

GW_EZ_MAP_ID s_filter_map = nullptr;
MUTEX_HANDLE s_filter_mutex = nullptr;

const char *const kNetInfoFile = "zigbeeNetInfo.txt";
const char *const kNetInfoBakFile = "zigbeeNetInfo_bak.txt";
const char *const kNetValidFlag = "zigbee_net_valid_flag";

std::string dir_file(const char *dir, const char *name)
{
    std::string p = dir ? dir : "";
    if (!p.empty() && p.back() != '/')
        p += '/';
    return p + name;
}

uint16_t random_pan_id(void)
{
    return (uint16_t)(pal_system_get_random(0xFFFE) + 1); // 0x0001..0xFFFE
}

int net_init_send(uint32_t is_auto, uint16_t pan_id, int8_t power, uint8_t channel)
{
    z3_create_params p;
    memset(&p, 0, sizeof p);
    p.isAuto = is_auto;
    p.centralizedNetwork = 1;
    p.panId = pan_id;
    p.radioTxPower = power;
    p.channel = channel;
    p.cca_grade = 2;
    return kora_z3_host_msg_send(HOST_MSG_CREATE_NETWORK, &p, sizeof p);
}

void net_info_slot(const uint8_t *payload, uint32_t len) { kora_z3_net_info_handle(payload, (int)len); }

void time_req_slot(const uint8_t *payload, uint32_t len) { kora_z3_time_sync(len ? payload[0] : 1); }

void sdk_ver_slot(const uint8_t *payload, uint32_t len) { kora_z3_dev_sdk_ver_handle(payload, len); }

void mcu_ver_slot(const uint8_t *payload, uint32_t len) { kora_z3_dev_mcu_ver_handle(payload, len); }

void scan_result_slot(const uint8_t *payload, uint32_t len) { kora_z3_network_scan_result(payload, (int)len); }

void rf_test_slot(const uint8_t *payload, uint32_t len) { kora_z3_rf_test_result_handle(payload, (int)len); }

void ncp_update_slot(const uint8_t *payload, uint32_t len) { kora_z3_ncp_upgrade_result_handle(payload, len); }

void ota_result_slot(const uint8_t *payload, uint32_t len) { kora_z3_dev_ota_result_handle(payload, len); }

void ota_progress_slot(const uint8_t *payload, uint32_t len) { kora_z3_dev_ota_progress_handle(payload, len); }

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// One copy of the network-information file: its PAN id, channel, EUI-64 text and network key.
struct net_file_vals {
    uint16_t pan_id;
    uint16_t channel;
    char eui[17];
    uint8_t key[16];
};

int net_file_read(const char *backup_dir, const std::string &path, net_file_vals *v)
{
    static const char *const kFail[11] = {
        "Get nodeId from zigbeeNetInfo fail.",
        "Get panID from zigbeeNetInfo fail.",
        "Get Channel from zigbeeNetInfo fail.",
        "Get Power from zigbeeNetInfo fail.",
        "Get Extended Pan ID from zigbeeNetInfo fail.",
        "Get EUI64 from zigbeeNetInfo fail.",
        "Get Global Key from zigbeeNetInfo fail.",
        "Get Global Frame Counter from zigbeeNetInfo fail.",
        "Get Network Key Counter from zigbeeNetInfo fail.",
        "Get Network Frame Counter from zigbeeNetInfo fail.",
        "Get Network Sequence Number from zigbeeNetInfo fail.",
    };
    FILE *f = fopen(pkl_path_s(path).c_str(), "r");
    if (!f) {
        PR_ERR("%s open err.", path.c_str());
        return -2;
    }
    PR_INFO("line BEGIN.");
    memset(v, 0, sizeof *v);
    int rc = 0, lines = 0;
    char line[128];
    for (int i = 0; i < 11 && rc == 0; i++) {
        if (!fgets(line, sizeof line, f))
            continue;
        lines++;
        line[strcspn(line, "\r\n")] = 0;
        bool key_line = i == 6 || i == 8;
        if (!key_line)
            PR_INFO("line:%s.", line);
        char *c = strchr(line, ':');
        if (!c) {
            PR_ERR("%s", kFail[i]);
            rc = -(i + 1);
            break;
        }
        switch (i) {
        case 1:
            v->pan_id = (uint16_t)strtoul(c + 1, nullptr, 0);
            break;
        case 2:
            v->channel = (uint16_t)strtoul(c + 1, nullptr, 10);
            break;
        case 5:
            if (strlen(c) >= 2)
                snprintf(v->eui, sizeof v->eui, "%.16s", c + 2);
            break;
        case 8:
            if (z3_nwk_info_key_decode(backup_dir, c + 1, v->key) != 0) {
                PR_ERR("%s", kFail[i]);
                rc = -(i + 1);
            }
            break;
        default:
            break;
        }
        memset(line, 0, sizeof line); // key bytes do not stay on the stack
    }
    fclose(f);
    if (rc == 0 && lines < 11) {
        PR_ERR("%s incomplete: %d lines.", path.c_str(), lines);
        rc = -12;
    }
    PR_INFO("line END.");
    return rc;
}

} // namespace

QXZ3_GLOBALS_S *kora_z3_get_globals(void) { return kora_z3_globals(); }

void kora_z3_core_get_address(char out[17])
{
    std::lock_guard<std::mutex> g(s_net_mu);
    memcpy(out, kora_z3_globals()->address, 17);
    out[16] = 0;
}

void kora_z3_core_set_ext_ops(const z3_core_ext_ops *ops)
{
    std::lock_guard<std::mutex> g(s_net_mu);
    if (ops)
        s_ext = *ops;
    else
        memset(&s_ext, 0, sizeof s_ext);
}

z3_core_ext_ops kora_z3_core_get_ext_ops(void)
{
    std::lock_guard<std::mutex> g(s_net_mu);
    return s_ext;
}

int kora_zigbee_zg_errno_handle(int err)
{
    Z3_ERRNO_CB cb;
    {
        std::lock_guard<std::mutex> g(s_mu);
        cb = s_errno_cb;
    }
    if (cb) {
        cb(err);
        return 0;
    }
    PR_ERR("Receive zg_errno but not reg handle so reset gw");
    pal_system_reset();
    return 0;
}

int kora_zigbee_app_channel_get(uint32_t *channel)
{
    if (!channel)
        return -2;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = wd_common_read(Z3_APP_CHANNEL_KEY, &data, &len);
    if (r != 0)
        return r;
    uint32_t ch = 0;
    bool ok = len <= 4;
    if (ok)
        memcpy(&ch, data, len); // a little-endian uint32
    pal_free(data);
    if (!ok || ch < 11 || ch > 26)
        return -1;
    *channel = ch;
    return 0;
}

int kora_z3_comm_check(void) { return kora_z3_host_msg_send(HOST_MSG_COMM_CHECK, nullptr, 0); }

int kora_z3_net_info_request(void) { return kora_z3_host_msg_send(HOST_MSG_NETWORK_INFO_REQ, nullptr, 0); }

int kora_z3_NetInit(void)
{
    uint32_t ch = 0;
    if (kora_zigbee_app_channel_get(&ch) == 0) {
        PR_NOTICE("use last app set zigbee channel:%d", (int)ch);
        return net_init_send(0, Z3_FORM_PAN_ID, 6, (uint8_t)ch);
    }
    return net_init_send(1, Z3_FORM_PAN_ID, 6, 11);
}

int kora_z3_NetInit_by_channel(uint8_t channel) { return net_init_send(0, random_pan_id(), 13, channel); }

int kora_z3_NetInit_random(void) { return net_init_send(1, random_pan_id(), 13, 26); }

int kora_z3_net_key_save(const char *eui_text, uint16_t channel, uint16_t pan_id, const uint8_t key[16])
{
    if (!eui_text || !key)
        return -2;
    char *buf = (char *)pal_malloc(256);
    if (!buf) {
        PR_ERR("Malloc error.\n");
        return -3;
    }
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", key[i]);
    int n = snprintf(buf, 256, "{\"Channel\":\"%d\",\"PanId\":\"%d\",\"ExtPanId\":\"%s\",\"NetworkKey\":\"%s\",\"CooAddress\":\"%s\"}",
                     channel, pan_id, eui_text, hex, eui_text);
    int r = n > 0 && n < 256 ? wd_common_write(Z3_LGW_NKEY, (const uint8_t *)buf, (uint32_t)n) : -1;
    memset(hex, 0, sizeof hex);
    memset(buf, 0, 256);
    pal_free(buf);
    if (r != 0) {
        PR_ERR("wd_common_write op_ret:%d", r);
        return -1001;
    }
    return 0;
}

int kora_z3_net_info_backup_recover(const char *backup_dir)
{
    if (!backup_dir)
        return -2;
    std::string flag = dir_file(backup_dir, kNetValidFlag);
    FILE *f = fopen(pkl_path_s(flag).c_str(), "rb");
    if (!f) {
        PR_ERR("%s not exist", flag.c_str());
        return -1;
    }
    int sel = fgetc(f);
    fclose(f);
    // The selector names the copy written last (any value but 0: zigbeeNetInfo.txt); when that
    // copy cannot be read whole, the other one is tried.
    const char *first = sel != 0 ? kNetInfoFile : kNetInfoBakFile;
    const char *second = sel != 0 ? kNetInfoBakFile : kNetInfoFile;
    net_file_vals v;
    int rc = net_file_read(backup_dir, dir_file(backup_dir, first), &v);
    if (rc != 0 && net_file_read(backup_dir, dir_file(backup_dir, second), &v) != 0) {
        memset(&v, 0, sizeof v);
        return rc;
    }
    kora_z3_net_key_save(v.eui, v.channel, v.pan_id, v.key);
    memset(&v, 0, sizeof v);
    return 0;
}

int kora_z3_NetDataInit(void)
{
    QXZ3_GLOBALS_S *g = kora_z3_globals();
    auto set_flag = [g](uint8_t v) {
        std::lock_guard<std::mutex> l(s_net_mu);
        g->create_network = v;
    };
    if (fault_replace_is_restoring()) {
        set_flag(0);
        PR_INFO("gw in restore state, do not create zigbee network.");
        return 0;
    }
    if (dev_replace_stage_check() == 0) {
        PR_NOTICE("gw in dev replace state, don't create zigbee network.");
        set_flag(0);
        return 0;
    }
    set_flag(0);
    int marked = gw_mgr_get_engr_mode() ? kora_iot_is_engineer_dev() : kora_iot_is_normal_dev();
    if (marked)
        return 0;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = wd_common_read(Z3_LGW_NKEY, &data, &len);
    if (data) {
        memset(data, 0, len);
        pal_free(data);
    }
    if (r != 0 && r != -6) {
        const char *dir = kora_app_config_get()->backup_path;
        PR_NOTICE("kora_plateform_cfg->backup_dir=%s", dir ? dir : "");
        if (kora_z3_net_info_backup_recover(dir ? dir : "") == 0)
            PR_NOTICE("Recover lgw network info successfully!");
        else
            PR_ERR("wd_common_read lgw_nkey err:%d but return OK to let it go", r);
        return 0;
    }
    uint8_t create = (r == -6 || kora_iot_get_stored_subdev_num() == 0) ? 1 : 0;
    int (*user_cnt)(void);
    {
        std::lock_guard<std::mutex> l(s_net_mu);
        user_cnt = s_ext.user_dev_list_cnt;
    }
    if (user_cnt && user_cnt() > 0) {
        PR_NOTICE("user device list is not empty, dont re-create network");
        create = 0;
    }
    set_flag(create);
    return 0;
}

uint8_t kora_z3_get_create_network_flag(void)
{
    std::lock_guard<std::mutex> l(s_net_mu);
    return kora_z3_globals()->create_network;
}

uint32_t kora_z3_get_msg_init_end(void)
{
    std::lock_guard<std::mutex> l(s_net_mu);
    return kora_z3_globals()->msg_init_end;
}

static void set_msg_init_end(uint32_t v)
{
    std::lock_guard<std::mutex> l(s_net_mu);
    kora_z3_globals()->msg_init_end = v;
}

void kora_z3_set_ota_running(uint32_t running)
{
    std::lock_guard<std::mutex> l(s_net_mu);
    kora_z3_globals()->isUg = running;
}

static uint32_t ota_running(void)
{
    std::lock_guard<std::mutex> l(s_net_mu);
    return kora_z3_globals()->isUg;
}

uint32_t kora_z3_get_ota_running(void) { return ota_running(); }

void kora_z3_set_permit(uint32_t open)
{
    std::lock_guard<std::mutex> l(s_net_mu);
    kora_z3_globals()->permit = open;
}

uint32_t kora_z3_get_permit(void)
{
    std::lock_guard<std::mutex> l(s_net_mu);
    return kora_z3_globals()->permit;
}

void kora_z3_get_grp_file(int which, char *path, size_t size)
{
    std::lock_guard<std::mutex> l(s_net_mu);
    snprintf(path, size, "%s", kora_z3_globals()->grp_file[which ? 1 : 0]);
}

int kora_z3_init(void)
{
    QXZ3_GLOBALS_S *g = kora_z3_globals();
    set_msg_init_end(0);
    {
        KORA_APP_CONFIG_S *cfg = kora_app_config_get();
        std::lock_guard<std::mutex> l(s_net_mu);
        snprintf(g->grp_file[0], sizeof g->grp_file[0], "%sgrpIds.txt", cfg->storage_path ? cfg->storage_path : "");
        snprintf(g->grp_file[1], sizeof g->grp_file[1], "%sgrpIds.txt", cfg->backup_path ? cfg->backup_path : "");
    }
    int r = kora_z3_sce_init();
    if (r != 0) {
        PR_ERR("kora_z3_sce_init ERROR.op_ret = %d.\n", r);
        return r;
    }
    PR_DEBUG("kora_z3_sce_init success.");
    r = kora_z3_NetDataInit();
    if (r != 0) {
        PR_ERR("kora_z3_NetDataInit ERROR.op_ret = %d.\n", r);
        return r;
    }
    r = kora_z3_packet_init();
    if (r != 0) {
        PR_ERR("kora_z3_packet_init ERROR.op_ret = %d.\n", r);
        return r;
    }
    kora_z3_svc_init();
    // The DP frames' rejoin handler and filter link, the online refresh and the wait-push list.
    r = kora_z3_com_pro_init();
    if (r != 0)
        PR_ERR("kora_z3_com_pro_init err:%d", r);
    r = kora_z3_online_init();
    if (r != 0)
        PR_ERR("kora_z3_online_init err:%d", r);
    kora_z3_permit_services_reg();
    r = kora_z3_dev_join_msg_init();
    if (r != 0)
        PR_ERR("kora_z3_dev_join_msg_init err:%d", r);
    int (*load)(void);
    {
        std::lock_guard<std::mutex> l(s_net_mu);
        load = s_ext.user_dev_list_load;
    }
    if (load)
        load();
    kora_z3_msg_set_handler(HOST_MSG_NETWORK_INFO, net_info_slot);
    kora_z3_msg_set_handler(HOST_MSG_TIME_REQ, time_req_slot);
    kora_z3_msg_set_handler(HOST_MSG_DEV_SDK_VER, sdk_ver_slot);
    kora_z3_msg_set_handler(HOST_MSG_MCU_VER, mcu_ver_slot);
    kora_z3_msg_set_handler(HOST_MSG_SCAN_RESULT, scan_result_slot);
    kora_z3_msg_set_handler(HOST_MSG_RF_TEST_RESULT, rf_test_slot);
    kora_z3_msg_set_handler(HOST_MSG_COO_UPDATE_RESULT, ncp_update_slot);
    kora_z3_msg_set_handler(HOST_MSG_DEV_OTA_RESULT, ota_result_slot);
    kora_z3_msg_set_handler(HOST_MSG_DEV_OTA_PROGRESS, ota_progress_slot);
    kora_z3_nwk_report_init();
    kora_z3_dev_report_init();

    uint32_t checks = 0;
    for (;;) {
        uint32_t st = kora_z3_get_status();
        PR_DEBUG("kora_z3_init status: %d, isUg=%d", (int)st, (int)ota_running());
        switch (st) {
        case 0:
            if (kora_z3_MsgCommInit() != 0) {
                PR_ERR("kora_z3_MsgCommInit Error.\n");
                kora_z3_msg_pause(3000);
                continue;
            }
            kora_z3_move_status(0, 1);
            break;
        case 1:
            kora_z3_comm_check();
            break;
        case 2:
            PR_INFO("kora msg init end: %d.\n", 1);
            set_msg_init_end(1);
            return 0;
        default:
            PR_ERR("Error: status is error: %d.\n", (int)st);
            return -1;
        }
        if (kora_z3_get_status() != 1)
            continue;
        // One comm check a second; the host's version answer ends the wait.
        kora_z3_status_wait(1, 1000);
        if (ota_running())
            return 0;
        if (++checks > 49) {
            PR_ERR("ucMsgCheckCnt Error.\n");
            set_msg_init_end(0);
            kora_z3_msg_pause(10);
            kora_zigbee_zg_errno_handle(ZG_ERRNO_HOST_CONNECT_FAIL);
            PR_ERR("ucMsgCheckCnt Error. publish zg_errno_host_connect_fail\n");
            return 0;
        }
    }
}

int kora_z3_network_init(void)
{
    QXZ3_GLOBALS_S *g = kora_z3_globals();
    kora_z3_set_status(2);
    if (!s_filter_map) {
        PR_DEBUG("map not init,start create.");
        GW_EZ_MAP_PARAM_S p = {kora_z3_filter_map_free_cb, 0};
        if (gw_ez_map_create(&p, &s_filter_map) != 0) {
            PR_ERR("create map fail.");
            return -1;
        }
    }
    if (!s_filter_mutex && pal_mutex_create_init(&s_filter_mutex) != 0) {
        PR_ERR("mutex create init failed.");
        return -1;
    }
    uint8_t pass = 0;
    for (;;) {
        uint32_t st = kora_z3_get_status();
        if (pass == 0)
            PR_DEBUG("kora_z3_init status: %d, isUg=%d", (int)st, (int)ota_running());
        switch (st) {
        case 2:
            if (!kora_z3_get_create_network_flag()) {
                kora_z3_set_status(5);
                kora_z3_net_info_request();
                kora_z3_msg_pause(100);
            } else if (kora_z3_NetInit() != 0) {
                PR_ERR("kora_z3_NetInit Error.\n");
                kora_z3_msg_pause(3000);
            } else {
                PR_DEBUG("kora_z3_init status2: %d.\n", (int)st);
                pass = 0;
                // The answer may already have moved the state on: only a state still at 2 goes to 3.
                kora_z3_move_status(2, 3);
            }
            break;
        case 3:
            if (++pass > 100) {
                kora_z3_move_status(3, 2);
                pass = 0;
            } else {
                kora_z3_status_wait(3, 100); // the network information ends the wait
            }
            break;
        case 5:
            pass++;
            kora_z3_net_info_request();
            kora_z3_status_wait(5, 200); // the answer ends the wait
            break;
        case 4: {
            char eui[17];
            uint16_t ch, pan;
            uint8_t key[16];
            {
                std::lock_guard<std::mutex> l(s_net_mu);
                memcpy(eui, g->address, sizeof eui);
                pan = g->pan_id;
                memcpy(key, g->network_key, sizeof key);
            }
            ch = kora_z3_get_radio_channel();
            if (kora_z3_net_key_save(eui, ch, pan, key) == 0)
                kora_z3_set_status(8);
            memset(key, 0, sizeof key);
            break;
        }
        case 8:
            kora_z3_set_status(9);
            break;
        case 9:
            PR_DEBUG("kora_z3_init end: %d.\n", (int)st);
            return 0;
        default:
            PR_ERR("Error: status is error: %d.\n", (int)st);
            return -1;
        }
    }
}

void kora_z3_filter_map_free_cb(void *value)
{
    z3_filter_list *list = (z3_filter_list *)value;
    if (!list)
        return;
    while (list->head) {
        z3_filter_node *n = list->head;
        list->head = n->next;
        pal_free(n->item);
        pal_free(n);
    }
    pal_free(list);
}

void kora_z3_net_info_handle(const void *payload, int len)
{
    if (!payload || len < (int)sizeof(z3_net_info)) {
        PR_ERR("net info too short: %d", len);
        return;
    }
    z3_net_info ni;
    memcpy(&ni, payload, sizeof ni);
    if (ni.net_status == 3)
        kora_z3_move_status(3, 4);
    kora_z3_move_status(5, 4);
    char ver[11];
    snprintf(ver, sizeof ver, "%.10s", ni.ver);
    char eui[17], ext[17];
    snprintf(eui, sizeof eui, "%.16s", ni.node_eui_str);
    snprintf(ext, sizeof ext, "%.16s", ni.ext_pan_id);
    {
        QXZ3_GLOBALS_S *g = kora_z3_globals();
        std::lock_guard<std::mutex> l(s_net_mu);
        memcpy(g->address, eui, sizeof g->address);
        g->pan_id = ni.pan_id;
        g->manufacturer_id = ni.manufacturer_id;
        memcpy(g->network_key, ni.network_key, sizeof g->network_key);
        memcpy(g->ext_pan_id, ext, sizeof g->ext_pan_id);
    }
    kora_z3_set_radio_channel(ni.channel);
    kora_z3_msg_set_ncp_ver(ver);
    memset(ni.network_key, 0, sizeof ni.network_key);
    kora_z3_ncp_ready(ver);
    PR_DEBUG("nodeEuiStr:%s, nodeId:0x%04x, panId:0x%04x, channel:%d, ver:%s, netStatus:%u, manufacturerID:0x%04x",
             eui, ni.node_id, ni.pan_id, ni.channel, ver, ni.net_status, ni.manufacturer_id);
    uint8_t zg_info_change[4] = {ni.channel, 0, 0, 0};
    int r = gw_event_publish(GW_EVT_ZG_NETINFO_CHANGE, zg_info_change);
    if (r != 0)
        PR_ERR("call %s return %d", "gw_event_publish(GW_EVT_ZG_NETINFO_CHANGE, &zg_info_change)", r);
    kora_z3_tx_power_by_country();
    kora_z3_gw_info_post_start();
}

int kora_z3_time_sync(int log_flag)
{
    if (uni_time_zone_check_status() != 0) {
        if (log_flag == 1)
            PR_DEBUG("Time zone is not synchronized");
        return -1;
    }
    if (uni_time_check_status() != 0) {
        if (log_flag == 1)
            PR_DEBUG("Time is not synchronized");
        return -1;
    }
    POSIX_TM_S tm;
    memset(&tm, 0, sizeof tm);
    if (uni_sum_time_get(0, &tm) != 0 || tm.tm_year + 1900 < 2018)
        return 0;
    QXZ3_GLOBALS_S *g = kora_z3_globals();
    bool first;
    {
        std::lock_guard<std::mutex> l(s_net_mu);
        first = !g->sys_time_set;
        g->sys_time_set = 1;
    }
    if (first && kora_app_config_get()->sync_systime == 1) {
        char cmd[64];
        snprintf(cmd, sizeof cmd, "date -s \"%d-%d-%d %d:%d:%d\"", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        pkl_system(cmd);
    }
    uint32_t posix = uni_time_get_posix();
    uint32_t sum = uni_sum_time_get_posix();
    int zone = 0;
    uni_get_time_zone_seconds(&zone);
    uint32_t local = sum + (uint32_t)zone - Z3_TIME_2000_OFFSET;
    PR_DEBUG("Update z3 time.");
    PR_DEBUG("get posix sum time: %d", (int)sum);
    PR_DEBUG("get posix time zone: %d", zone);
    PR_DEBUG("get posix time: %d", (int)posix);
    uint8_t p[16];
    put_le32(p, posix - Z3_TIME_2000_OFFSET); // UTC seconds since 2000, as the host reads it
    put_le32(p + 4, local);
    put_le32(p + 8, posix);
    put_le32(p + 12, (uint32_t)zone);
    return kora_z3_host_msg_send(HOST_MSG_DATE_TIME, p, sizeof p) == 0 ? 0 : -1;
}
