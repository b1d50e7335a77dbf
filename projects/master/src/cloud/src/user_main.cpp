// Start-up of the gateway layer by the panel (cloud_main), the table through which the device OS
// reaches the link manager, the cloud MQTT layer, the timers, the upgrade, the online log and the
// cloud calls, and the panel's gateway callbacks (status logs, reboot, reset).
#include "cloud.h"
#include "user_engr_svc.h"
#include "user_zigbee.h"

#include "cloud_operation.h"
#include "gw_mgr.h"
#include "gw_mgr_ble_ncp.h"
#include "gw_mgr_dp_trans_start.h"
#include "user_bt.h"
#include "kora_app_config.h"
#include "kora_devos_log_upd.h"
#include "kora_devos_rmt_reboot.h"
#include "kora_svc_online_log.h"
#include "kora_devos_utils.h"
#include "kora_engr_api.h"
#include "kora_gw_replace.h"
#include "kora_zigbee_replace.h"
#include "kora_iot_com.h"
#include "kora_iot_httpc.h"
#include "kora_iot_sdk_api.h"
#include "kora_svc_mqtt_direct.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_svc_schema_upgrade.h"
#include "kora_svc_timer_task.h"
#include "kora_svc_upgrade.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "quarn_log.h"
#include "quarn_log_file.h"
#include "quarn_utilities.h"
#include "scene_linkage.h"
#include "subdev_sdk_api.h"
#include "svc_online_log.h"
#include "uni_utilities.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>
#include <fstream>
#include <system_error>

namespace app {

namespace {

// ---- The device OS's table of the services of other subsystems ----

// The device OS registers handlers that take the message as an untyped root; the MQTT layer calls
// handlers typed on cJSON. One trampoline per slot keeps each call through its own type.
constexpr int kHandlerSlots = 16;

struct proto_slot {
    int key; // protocol number
    int (*handler)(void *root);
};
proto_slot s_proto[kHandlerSlots];
int s_proto_cnt;

struct ext_slot {
    char name[32];
    int (*handler)(void *root);
};
ext_slot s_ext[kHandlerSlots];
int s_ext_cnt;

template <int N> int proto_tramp(cJSON *root)
{
    return s_proto[N].handler ? s_proto[N].handler(root) : -1;
}
template <int N> int ext_tramp(cJSON *data)
{
    return s_ext[N].handler ? s_ext[N].handler(data) : -1;
}

template <int... N> constexpr auto make_proto_tramps(std::integer_sequence<int, N...>)
{
    return std::array<MQ_PRO_HANDLE_CB, sizeof...(N)>{{proto_tramp<N>...}};
}
template <int... N> constexpr auto make_ext_tramps(std::integer_sequence<int, N...>)
{
    return std::array<MQC_EXT_PROTO_CB, sizeof...(N)>{{ext_tramp<N>...}};
}
const auto s_proto_tramps = make_proto_tramps(std::make_integer_sequence<int, kHandlerSlots>{});
const auto s_ext_tramps = make_ext_tramps(std::make_integer_sequence<int, kHandlerSlots>{});

// Registration runs on the start-up and the device OS's work queue, one at a time.
int ops_mqc_reg_proto(int proto, int (*handler)(void *root))
{
    if (!handler)
        return -2;
    int i = 0;
    while (i < s_proto_cnt && s_proto[i].key != proto)
        i++;
    if (i == s_proto_cnt) {
        if (s_proto_cnt == kHandlerSlots) {
            PR_ERR("no handler slot for protocol %d", proto);
            return -3;
        }
        s_proto_cnt++;
    }
    s_proto[i].key = proto;
    s_proto[i].handler = handler;
    return mqc_app_reg_proto_handler(proto, s_proto_tramps[i]);
}

// The upgrade service calls entries 1, 6, 9 and 10 of the gateway callback table as they stand
// at the time of the call (the gateway manager wraps 9 and 10 with its own gate).
int ug_gw(const ug_info *info)
{
    GW_UG_INFORM_CB cb = kora_iot_get_gw_cbs()->gw_ug_cb;
    return cb ? cb(info) : -1;
}

int ug_dev(const char *dev_id, const ug_info *info)
{
    DEV_UG_INFORM_CB cb = kora_iot_get_gw_cbs()->dev_ug_cb;
    return cb ? cb(dev_id, info) : -1;
}

int ug_gw_pre(const ug_info *info)
{
    GW_UG_EXT_CB cb = kora_iot_get_gw_cbs()->gw_ug_ext_cb;
    return cb ? cb(info) : 1;
}

int ug_dev_pre(const char *dev_id, const ug_info *info)
{
    DEV_UG_EXT_CB cb = kora_iot_get_gw_cbs()->dev_ug_ext_cb;
    return cb ? cb(dev_id, info) : 1;
}

int ops_mqc_reg_ext(const char *req_type, int (*handler)(void *root))
{
    if (!req_type || !handler || strlen(req_type) >= sizeof s_ext[0].name)
        return -2;
    int i = 0;
    while (i < s_ext_cnt && strcmp(s_ext[i].name, req_type) != 0)
        i++;
    if (i == s_ext_cnt) {
        if (s_ext_cnt == kHandlerSlots) {
            PR_ERR("no handler slot for %s", req_type);
            return -3;
        }
        s_ext_cnt++;
    }
    snprintf(s_ext[i].name, sizeof s_ext[i].name, "%s", req_type);
    s_ext[i].handler = handler;
    // The device OS's extensions ("sigQry") arrive as protocol 22.
    return mqc_pro22_reg_ext_proto(req_type, s_ext_tramps[i]);
}

// The cloud calls answer a tree; the device OS takes the text (pal_free).
int tree_as_text(int rt, cJSON *tree, char **answer)
{
    if (rt == 0 && answer) {
        char *text = tree ? cJSON_PrintUnformatted(tree) : nullptr;
        *answer = text ? mm_strdup(text) : nullptr;
        cJSON_free(text);
    }
    cJSON_Delete(tree);
    return rt;
}

int ops_active_info_get(char **answer)
{
    cJSON *tree = nullptr;
    int rt = iot_httpc_active_info_get(&tree);
    return tree_as_text(rt, tree, answer);
}

int ops_dynamic_cfg_get(uint32_t mask, char **answer)
{
    cJSON *tree = nullptr;
    int rt = dynamic_cfg_get(mask, &tree);
    return tree_as_text(rt, tree, answer);
}

int ops_gw_active(char **answer)
{
    cJSON *tree = nullptr;
    int rt = gw_active(&tree);
    return tree_as_text(rt, tree, answer);
}

int ops_pskkey_get(char **answer)
{
    cJSON *tree = nullptr;
    int rt = gw_pskkey_get(&tree);
    return tree_as_text(rt, tree, answer);
}

const KORA_DEVOS_EXT_OPS_S s_devos_ops = [] {
    KORA_DEVOS_EXT_OPS_S o = {};
    o.net_stat = netmgr_get_net_stat;
    o.link_is_up = [](uint32_t linkage) { return netmgr_linkage_is_up(linkage) ? 1 : 0; };
    // The links take the start-up's argument as an integer in the pointer.
    o.linkage_init = [](int arg) { return netmgr_linkage_init((void *)(intptr_t)arg); };
    o.linkage_switch = netmgr_linkage_switch;
    o.linkage_reset = netmgr_linkage_reset;
    o.mqc_start = [] { return mqc_app_start(nullptr); };
    o.mqc_disconnect = [] {
        mqc_app_disconnect();
        return 0;
    };
    o.mqc_quit = [] {
        mqc_app_quit();
        return 0;
    };
    o.mqc_reg_proto = ops_mqc_reg_proto;
    o.mqc_reg_ext = ops_mqc_reg_ext;
    o.mqc_pro23_report = [](const char *text, int qos) { return mqc_pro23_data_rept(text, (uint8_t)qos); };
    o.timer_task_init = [](int count) { return count > 0 ? svc_timer_task_init((uint32_t)count) : -2; };
    o.timer_task_clear = svc_timer_task_clear;
    o.upgrade_init = [] { return kora_svc_upgrade_init(ug_gw, ug_dev, ug_gw_pre, ug_dev_pre); };
    o.upgrade_active = kora_svc_upgrade_active;
    o.online_log_active = kora_svc_online_log_active;
    // No LAN control sessions exist to close: the slot stays empty.
    o.schema_ug_cmd = kora_svc_schema_ug_cmd;
    // api_post and dev_post: empty, the device OS signs with the gateway's own sender.
    o.dns_get_cloud_url = http_iot_dns_get_cloud_url;
    o.active_info_get = ops_active_info_get;
    o.dm_wifi_enable = iot_httpc_dm_wifi_enable;
    o.gw_reset = iot_httpc_gw_reset;
    o.versions_update = iot_httpc_versions_update;
    o.dynamic_cfg_get = ops_dynamic_cfg_get;
    o.dynamic_cfg_ack = dynamic_cfg_ack;
    o.pskkey_get = ops_pskkey_get;
    o.online_debug_log = iot_httpc_online_debug_log;
    o.token_create = token_create;
    o.gw_active = ops_gw_active;
    return o;
}();

// ---- The table forms of the panel's callbacks ----

void gw_reset_notice(int type)
{
    __gw_reset_cb(type);
}

// The last activation status the gateway announced (its event's value), -1 before the first.
std::atomic<int> s_active_notice{-1};

void gw_active_stat_notice(uint8_t status)
{
    s_active_notice = status;
    cloud_active_stat_cb((GW_STATUS_E)status);
}

void gw_log_path_notice(char *buf, int size)
{
    __gw_local_log_path_cb(buf, size);
}

void gw_upgrade_notice(const void *fw)
{
    cloud_gw_upgrade_cb(fw);
}

// The Zigbee service's set-up waits for its NCP: a second for the host's thread, then a check a
// second until the NCP answers (two seconds with a sound NCP, up to fifty without an answer). It
// runs on a thread of its own while the cloud's entity starts, so that the cloud session does not
// wait for the radio, and ends before the SDK's start, whose "sub.run" starts the Zigbee network.
class ZigbeeSetup {
public:
    ZigbeeSetup() = default;
    ZigbeeSetup(const ZigbeeSetup &) = delete;
    ZigbeeSetup &operator=(const ZigbeeSetup &) = delete;
    // A start-up that ends early still waits for the set-up: it uses the process's services.
    ~ZigbeeSetup()
    {
        if (th_.joinable())
            th_.join();
    }
    void start()
    {
        th_ = std::thread([this] { ret_ = user_zigbee_svc_init(); });
        pthread_setname_np(th_.native_handle(), "zb_svc_init");
    }
    // Waits for the set-up and tells the service the gateway's states of its time; its result.
    int finish()
    {
        th_.join();
        if (ret_ == 0)
            user_zigbee_svc_sync_state(s_active_notice.load());
        return ret_;
    }

private:
    std::thread th_;
    int ret_ = -1;
};

const gw_app_cbs s_app_cbs = {
    gw_reset_notice, __gw_reboot_cb, gw_upgrade_notice, gw_active_stat_notice, nullptr, gw_log_path_notice,
};

// Removes path (recursively); a missing path is no error. 0 or -1.
int remove_all(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec ? -1 : 0;
}

} // namespace

const KORA_DEVOS_EXT_OPS_S *cloud_devos_ops()
{
    return &s_devos_ops;
}

int cloud_main()
{
    cloud_ota_clean_start();
    iot_httpc_load_settings(IOT_HTTPC_SETTINGS_FILE);
    int ret = kora_app_config_load(CLOUD_APP_CONFIG_FILE);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    bool engr = cloud_is_engr_workmode();
    KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    const char *storage_dir = cfg->storage_path;
    if (engr) {
        kora_engr_mode_set();
        if (kora_engr_mode_get()) {
            ret = user_engr_path_init(cfg->storage_path);
            if (ret != 0) {
                PR_ERR("ret:%d", ret);
                return ret;
            }
            storage_dir = user_engr_get_path();
        }
    }
    QUARN_LOG_W("        pid: %s", cfg->pid ? cfg->pid : "");
    QUARN_LOG_W("  cache_dir: %s", cfg->cache_path ? cfg->cache_path : "");
    QUARN_LOG_W("mode: %s", engr ? "Engr" : "Normal");
    QUARN_LOG_W("storage_dir: %s", storage_dir ? storage_dir : "");
    QUARN_LOG_W("app version: %s", CLOUD_APP_VERSION);

    // The identity block is filled before the device OS starts; without it the gateway runs but
    // cannot be activated.
    cloud_identity_load();

    // The device OS reaches the other services of the gateway layer through this table from
    // its first event on.
    kora_devos_set_ext_ops(&s_devos_ops);
    // The device OS's start-up reaches the gateway manager, which stands above it, through its table.
    gw_mgr_reg_devos_cbs();
    // Before activation the direct session finds its broker through the endpoint discovery.
    mqtt_direct_set_discovery(http_iot_dns_get_cloud_url_direct);
    // The cloud's and the LAN's "dev_reboot" (an immediate reboot, reboot timers): the service is
    // started by the core start-up below. On a PC its reboot is the command runner's recorded one.
    kora_devos_rmt_reboot_enable();
    ret = kora_iot_com_init(storage_dir, nullptr);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    // The panel's finished callback takes no state: told through a trampoline of the slot's type.
    static const LOG_UPD_CBS_S log_upd_cbs = {__log_upg_get_name_cb, [](int) {
                                                  __log_upg_fin_cb();
                                                  return 0;
                                              }};
    kora_devos_log_upd_set_cbs(&log_upd_cbs);

    const quarn_log_info *info = quarn_log_get_info();
    if (info)
        pal_log_set_level(engr ? LOG_LEVEL_DEBUG : (LOG_LEVEL)info->logLevel);

    kora_iot_reg_gw_app_cbs(&s_app_cbs);
    kora_iot_reg_gw_net_cbs(__gw_net_stat_cb, __gw_wired_stat_cb, __gw_wifi_stat_cb);
    kora_zigbee_replace_init(kora_gw_fault_zigbee_enable());
    kora_zigbee_replace_init(""); // sub-device replacement, any coordinator version
    // The enable step starts the sub-device side through the table the sub-device layer fills.
    kora_iot_subdev_api_init();
    kora_iot_gw_enable(1);

    ret = user_engr_svc_init(cfg->pid);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    ret = user_zigbee_custom_init();
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    ZigbeeSetup zigbee;
    zigbee.start();

    const char *pid_engr = nullptr;
    const cJSON *pe = cfg->root ? cJSON_GetObjectItem(cfg->root, "pid_engr") : nullptr;
    if (cJSON_IsString(pe)) {
        pid_engr = pe->valuestring;
        PR_INFO("engr pid: %s", pid_engr);
    }

    if (engr && kora_engr_mode_get()) {
        kora_iot_engr_entity_init(2, pid_engr, CLOUD_APP_VERSION, nullptr, 0);
    } else {
        ret = kora_iot_sdk_wired_wifi_init(2, 0, 0, cfg->pid, CLOUD_APP_VERSION, nullptr, 0);
        if (ret != 0) {
            PR_ERR("ret:%d", ret);
            return ret;
        }
    }
    ret = zigbee.finish();
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    kora_gw_replacement_zigbee_init(CLOUD_ZIGBEE_NCP_VERSION);

    ret = kora_iot_sdk_start();
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    gw_mgr_ble_ncp_start(); // the Bluetooth NCP and the BLE central, when the product has them
    gw_mgr_dp_trans_start(); // the translation engine, when the product has its settings
    user_bt_svc_init();      // the Bluetooth record type's operations, with the Bluetooth gateway
    ret = user_zigbee_svc_start();
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    scene_linkage_oneclick_name_enable_set(1);
    return 0;
}

void __gw_net_stat_cb(int online)
{
    QUARN_LOG_W("net stat: %s", online ? "online" : "offline");
}

void __gw_wired_stat_cb(int state)
{
    QUARN_LOG_W("wired stat: %d", state);
}

void __gw_wifi_stat_cb(int state)
{
    QUARN_LOG_W("wifi stat: %d", state);
}

void __gw_reboot_cb()
{
    QUARN_LOG_W("reboot callback");
    quarn_reboot();
}

int __gw_reset_cb(int type)
{
    QUARN_LOG_E("__gw_reset callback, type: %d", type);
    int rt = remove_all(pkl_path_s(CLOUD_PANEL_LOG_FILE));
    if (type == 0 || type == 3) {
        std::error_code ec;
        std::string pro = pkl_path_s(CLOUD_PANEL_PRO_DIR);
        for (std::filesystem::directory_iterator it(pro, ec), end; !ec && it != end; it.increment(ec))
            remove_all(it->path().string());
        if (!cloud_is_engr_workmode()) {
            std::string flag = pkl_path_s(CLOUD_FACTORY_RESET_FLAG);
            std::ofstream f(flag, std::ios::out | std::ios::trunc);
            f << "1\n";
            if (!f.flush())
                QUARN_LOG_E("write %s failed", CLOUD_FACTORY_RESET_FLAG);
        }
    }
    if (type >= 0 && type <= 3)
        quarn_reboot();
    return rt;
}

} // namespace app
