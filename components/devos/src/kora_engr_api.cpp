// Engineering mode API.
//
// The callback tables are written once at start-up, before the engineering service and the
// event handlers read them; the flag files and "engineer_stat" are the state that survives a
// restart. The engineering folder is removed through the file system, never through a shell.
#include "kora_engr_api.h"

#include "gw_base.h"
#include "gw_engineer.h"
#include "gw_engr_app.h"
#include "kora_app_config.h"
#include "kora_gw_base_event.h"
#include "kora_iot_com_api.h"
#include "kora_iot_gw_mgr.h"
#include "kora_iot_sdk_api.h"
#include "kora_svc_devos.h"
#include "kora_svc_wired.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "ws_db_gw.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace {

std::mutex s_mu;
ENGR_ZIG_CBS_S s_kora_zig;      // the built-in table
int s_kora_zig_used = 0;        // 1 once the built-in table is registered
ENGR_INFRA_CBS_S s_infra;       // the application's table
std::atomic<ENGR_COMPOSITE_SCE_SET_CB> s_composite_sce{nullptr}; // the Zigbee core's scene store
std::atomic<int> s_engr_mode{0};

// ---- paths ----

std::string backup_file(const char *name)
{
    KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    const char *dir = cfg && cfg->backup_path ? cfg->backup_path : "";
    return std::string(dir) + name;
}

std::string engr_folder()
{
    KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    const char *dir = cfg && cfg->storage_path ? cfg->storage_path : "";
    return std::string(dir) + ENGR_FOLDER;
}

bool flag_exists(const std::string &logical)
{
    struct stat st;
    return stat(pkl_path_s(logical.c_str()).c_str(), &st) == 0;
}

int flag_create(const std::string &logical)
{
    if (flag_exists(logical))
        return 0;
    int fd = open(pkl_path_s(logical.c_str()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

void flag_remove(const std::string &logical)
{
    if (flag_exists(logical))
        unlink(pkl_path_s(logical.c_str()).c_str());
}

// Removes the engineering flag and the engineering folder with everything in it.
void engr_folder_remove(const char *path)
{
    flag_remove(backup_file(ENGR_DEV_FLAG_FILE));
    std::string folder = path ? std::string(path) : engr_folder();
    std::error_code ec;
    std::filesystem::remove_all(pkl_path_s(folder.c_str()), ec);
    if (ec)
        PR_ERR("remove %s failed: %s", folder.c_str(), ec.message().c_str());
}

void normal_mode_check()
{
    if (kora_engr_mode_get())
        return;
    std::string folder = engr_folder();
    gw_engineer_check(folder.c_str(), engr_folder_remove);
}

// ---- engineering callback table ----

// Slot 0: the LAN agent's gateway upgrade record goes to the application's gateway handler
// (infra slot 4), which starts the download; the engineering pre-handle of the public upgrade
// start then fetches the image from the tool. A missing handler answers 0.
int gw_lan_upgrade(const ug_info *fw)
{
    if (!fw)
        return -2;
    ENGR_INFRA_CBS_S infra;
    {
        std::lock_guard<std::mutex> g(s_mu);
        infra = s_infra;
    }
    return infra.gw_upgrade_cb ? infra.gw_upgrade_cb(fw) : 0;
}

int engineer_cb_register(const ENGR_INFRA_CBS_S *infra, const ENGR_ZIG_CBS_S *zig)
{
    if (!kora_engr_mode_get()) {
        PR_INFO("__engineer_cb_register not in engineer mode");
        return 0;
    }
    if (!infra) {
        PR_ERR("kora_user_iot_engineer_register eng_infra_cbs is NULL");
        return -1;
    }
    ENGR_ZIG_CBS_S use;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_kora_zig_used) {
            PR_NOTICE("gateway use kora zigbee in engineer mode");
            use = s_kora_zig;
        } else {
            PR_NOTICE("gateway use custom zigbee in engineer mode");
            if (!zig) {
                PR_ERR("kora_user_iot_engineer_register eng_zig_cbs is NULL");
                return -1;
            }
            use = *zig;
        }
        s_infra = *infra;
    }
    GW_ENGR_CBS_S cbs = {};
    cbs.gw_lan_ug = gw_lan_upgrade;
    cbs.dev_lan_ug = use.upgrade_by_rec;
    cbs.zig_set_channel = use.set_channel;
    cbs.zig_get_channel = use.get_channel;
    cbs.local_log_path = infra->local_log_path_cb;
    cbs.cfg_sync = infra->cfg_sync_cb;
    cbs.finished = infra->finished_cb;
    cbs.scene_panel = use.set_scene_panel;
    cbs.cfg_remove = infra->cfg_remove_cb;
    cbs.word = infra->word;
    return gw_engr_init_cbs(&cbs);
}

// ---- engineering LAN commands ----

void report(const char *text)
{
    int rt = kora_engr_ext_data_report(text);
    if (rt != 0)
        PR_ERR("engr report rt:%d", rt);
}

int engr_get_abi(const char *)
{
    PR_DEBUG("user_engr_get_abi");
    report("{\"data\":{\"reqType\":\"engineer_abi\",\"enable_muti_scene\":true,\"enable_muti_gateway\":true}}");
    return 0;
}

void bind_answer(int ret)
{
    char text[80];
    snprintf(text, sizeof text, "{\"data\":{\"reqType\":\"bind_panel_scene\",\"ret\":%d}}", ret);
    report(text);
}

int engr_bind_panel_scene(const char *text)
{
    PR_DEBUG("user_engr_bind_panel_scene");
    PR_DEBUG("data:%s", text ? text : "-");
    cJSON *root = text ? cJSON_Parse(text) : nullptr;
    cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    cJSON *cid = cJSON_GetObjectItemCaseSensitive(data, "cid");
    cJSON *dp_id = cJSON_GetObjectItemCaseSensitive(data, "dp_id");
    cJSON *binds = cJSON_GetObjectItemCaseSensitive(data, "binds");
    if (!cJSON_IsString(cid) || !cJSON_IsNumber(dp_id) || !cJSON_IsArray(binds)) {
        PR_ERR("user_engr_bind_panel_scene error");
        bind_answer(1);
        cJSON_Delete(root);
        return -8;
    }
    PR_DEBUG("dev_id:%s", cid->valuestring);
    int num = cJSON_GetArraySize(binds);
    if (num < 1 || num > ENGR_SCE_BIND_MAX) {
        PR_ERR("bind_num is no correct");
        bind_answer(2);
        cJSON_Delete(root);
        return -8;
    }
    PR_DEBUG("btn num:%d", num);
    ENGR_SCE_BIND_S entries[ENGR_SCE_BIND_MAX] = {};
    for (int i = 0; i < num; i++) {
        ENGR_SCE_BIND_S &b = entries[i];
        // An entry without its members, or with a text that does not fit, is refused as a whole.
        if (engr_sce_bind_entry_get(cJSON_GetArrayItem(binds, i), &b) != 0) {
            PR_ERR("user_engr_bind_panel_scene error");
            bind_answer(1);
            cJSON_Delete(root);
            return -8;
        }
        PR_DEBUG("index:%d btnid:%d gid:%s sid:%s ruleName:%s", i, b.btn_id, b.gid, b.sid, b.rule_name);
    }
    ENGR_COMPOSITE_SCE_SET_CB set = s_composite_sce.load();
    int rt = set ? set(cid->valuestring, entries, num, dp_id->valueint) : -1;
    bind_answer(rt == 0 ? 0 : 3);
    cJSON_Delete(root);
    return rt;
}

// ---- engineering gateway events ----

int upgrade_stat_cb(void *data)
{
    int32_t st = data ? *(int32_t *)data : -1;
    if (st != 1) {
        PR_ERR("__gw_engr_upgrade_stat_report error %d", (int)st);
        return -2;
    }
    report("{\"data\":{\"reqType\":\"engr_gw_upgrade_status\",\"updateStatus\":1}}");
    return 0;
}

int active_stat_cb(void *data)
{
    if (!data)
        return -2;
    uint8_t st = *(uint8_t *)data;
    if ((st == 1 || st == 3) && !kora_engr_mode_get()) {
        PR_NOTICE("normal active, clean engr flag");
        kora_iot_set_engineer_dev_flag(0);
    }
    return 0;
}

int sub_opt_cb(void *data)
{
    if (!data)
        return -2;
    normal_mode_check();
    if (kora_engr_mode_get())
        kora_iot_set_engineer_dev_flag(1);
    else
        kora_iot_set_normal_dev_flag(1);
    return 0;
}

int init_stat_cb(void *)
{
    normal_mode_check();
    return 0;
}

int reset_stat_cb(void *data)
{
    if (!data)
        return -2;
    int32_t type = *(int32_t *)data;
    if ((type == 0 || type == 3 || type == 4) && !kora_engr_mode_get()) {
        engr_folder_remove(nullptr);
        kora_iot_set_normal_dev_flag(0);
    }
    return 0;
}

int engineer_gw_event_subscribe()
{
    int rt = 0;
    if (kora_engr_mode_get()) {
        rt = gw_event_subscribe(GW_EVT_UPGRADE_STAT, ENGR_SUB, upgrade_stat_cb, SUBSCRIBE_TYPE_NORMAL);
        if (rt != 0)
            return rt;
    }
    const struct {
        const char *name;
        EVENT_SUBSCRIBE_CB cb;
    } subs[] = {
        {GW_EVT_ACTIVE_STAT, active_stat_cb},
        {GW_EVT_SUB_OPT, sub_opt_cb},
        {GW_EVT_INIT_STAT, init_stat_cb},
        {GW_EVT_RESET_STAT, reset_stat_cb},
    };
    for (auto &s : subs) {
        rt = gw_event_subscribe(s.name, ENGR_SUB, s.cb, SUBSCRIBE_TYPE_NORMAL);
        if (rt != 0)
            return rt;
    }
    if (kora_engr_mode_get()) {
        PR_DEBUG("user_engr_reg_extra_lan");
        rt = kora_iot_engr_reg_extra_lan("engineer_abi", engr_get_abi);
        if (rt == 0)
            rt = kora_iot_engr_reg_extra_lan("bind_panel_scene", engr_bind_panel_scene);
    }
    return rt;
}

} // namespace

int gw_mgr_get_engr_mode(void)
{
    return s_engr_mode.load();
}

int gw_mgr_set_engr_mode(void)
{
    s_engr_mode = 1;
    int rt = gw_engineer_api_pre_handle_init();
    if (rt != 0)
        PR_ERR("call %s return %d", "gw_engineer_api_pre_handle_init()", rt);
    gw_base_set_param(GW_BASE_PARAM_LAN_MULTI_GW, 0);
    return 0;
}

void kora_engr_mode_clear(void)
{
    s_engr_mode = 0;
}

int kora_engr_mode_set(void)
{
    return gw_mgr_set_engr_mode();
}

int kora_engr_mode_get(void)
{
    return gw_mgr_get_engr_mode() ? 1 : 0;
}

int kora_engr_gw_entity_init(uint8_t net_mode, const GW_ENTITY_CBS_S *cbs, const char *firmware_key,
                             const char *product_id, const char *sw_ver, const GW_ATTACH_ATTR_S *attrs,
                             uint32_t attr_num)
{
    if (net_mode > 2) {
        PR_ERR("kora_engr_gw_entity_init failed net_mode:%d", net_mode);
        return -2;
    }
    if (!cbs || !product_id || !sw_ver)
        return -2;
    int rt = 0;
    if (net_mode == 0) {
        rt = kora_svc_wired_init();
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            return rt;
        }
    }
    kora_iot_gw_mgr_entity_init(cbs);
    if (net_mode == 2) {
        rt = kora_svc_wired_init();
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            return rt;
        }
    }
    if (net_mode != 0) {
        GW_WORK_STAT_MAG_S w = {};
        rt = wd_gw_wsm_read(&w);
        // A gateway that never stored its working state starts from the factory state.
        if (rt != 0 && rt != -6) {
            PR_ERR("ret:%d", rt);
            return rt;
        }
    }
    kora_svc_devos_init_param p = {0, kora_iot_gw_entity_abi(), 0, net_mode == 1 ? firmware_key : nullptr,
                                   product_id, sw_ver, attr_num, attrs};
    rt = kora_svc_devos_init(&p);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

int kora_user_iot_engineer_register(const char *product_id, const ENGR_INFRA_CBS_S *infra,
                                    const ENGR_ZIG_CBS_S *zig)
{
    int rt = engineer_cb_register(infra, zig);
    if (rt != 0) {
        PR_ERR("__engineer_cb_register failed , %d", rt);
        return rt;
    }
    rt = engineer_gw_event_subscribe();
    if (rt != 0) {
        PR_ERR("engineer_gw_event_subscribe failed , %d", rt);
        return rt;
    }
    if (kora_engr_mode_get())
        return gw_engineer_svc_init();
    return gw_engineer_svc_normal_init(product_id, kora_iot_gw_entity_abi());
}

int kora_engineer_reg_zig_cb(const ENGR_ZIG_CBS_S *cbs)
{
    if (!cbs) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_kora_zig = *cbs;
    s_kora_zig_used = 1;
    PR_DEBUG("kora_engineer_reg_zig_cb, %x", (unsigned)(uintptr_t)cbs->upgrade_by_id);
    PR_DEBUG("kora_engineer_reg_zig_cb, %d", s_kora_zig_used);
    return 0;
}

void kora_engineer_reg_composite_sce_cb(ENGR_COMPOSITE_SCE_SET_CB cb)
{
    s_composite_sce = cb;
}

int kora_engineer_get_kora_zigbee_used(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    PR_DEBUG("kora_engineer_get_kora_zigbee_used, %d", s_kora_zig_used);
    return s_kora_zig_used;
}

int kora_engineer_get_kora_zig_cbs(ENGR_ZIG_CBS_S *out)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_kora_zig_used || !out) {
        PR_ERR("if you want to use kora zigbee, please execute the function (kora_engineer_set_kora_zigbee_enable) "
               "first! ");
        return -4;
    }
    *out = s_kora_zig;
    return 0;
}

int kora_engr_ext_data_report(const char *text)
{
    return gw_engr_app_ext_data_report(text);
}

int kora_engr_get_stat(int *flag)
{
    if (!flag)
        return -2;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int rt = wd_common_read(ENGR_STAT_KEY, &data, &len);
    if (rt != 0) {
        PR_ERR("wd_common_read err:%d", rt);
        return rt;
    }
    char num[12] = "";
    memcpy(num, data, len < sizeof num - 1 ? len : sizeof num - 1);
    wd_common_free(data);
    *flag = atoi(num) == 1 ? 1 : 0;
    return 0;
}

int kora_iot_get_storage_path(char *buf)
{
    if (!buf)
        return -2;
    std::string path;
    if (kora_engr_mode_get()) {
        path = engr_folder();
        std::string real = pkl_path_s(path.c_str());
        struct stat st;
        if (stat(real.c_str(), &st) != 0 && mkdir(real.c_str(), 0775) != 0) {
            PR_ERR("can mkdir path:%s", path.c_str());
            return -2;
        }
    } else {
        KORA_APP_CONFIG_S *cfg = kora_app_config_get();
        path = cfg && cfg->storage_path ? cfg->storage_path : "";
    }
    if (path.size() >= ENGR_STORAGE_PATH_LEN)
        return -2;
    memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

void kora_iot_set_engineer_dev_flag(int on)
{
    std::string f = backup_file(ENGR_DEV_FLAG_FILE);
    if (!on)
        flag_remove(f);
    else if (flag_create(f) != 0)
        PR_ERR("fail to creat engineer dev flag file");
}

void kora_iot_set_normal_dev_flag(int on)
{
    std::string f = backup_file(ENGR_NORMAL_DEV_FLAG_FILE);
    if (!on)
        flag_remove(f);
    else if (flag_create(f) != 0)
        PR_ERR("fail to creat normal dev flag file");
}

int kora_iot_is_engineer_dev(void)
{
    std::string f = backup_file(ENGR_DEV_FLAG_FILE);
    if (flag_exists(f)) {
        PR_DEBUG(" %s is exist", f.c_str());
        return 1;
    }
    PR_ERR(" %s is not exist", f.c_str());
    return 0;
}

int kora_iot_is_normal_dev(void)
{
    std::string f = backup_file(ENGR_NORMAL_DEV_FLAG_FILE);
    if (flag_exists(f)) {
        PR_DEBUG(" %s is exist", f.c_str());
        return 1;
    }
    PR_ERR(" %s is not exist", f.c_str());
    return 0;
}
