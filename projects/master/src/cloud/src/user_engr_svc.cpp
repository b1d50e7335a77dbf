// Engineering hooks of the panel.
#include "user_engr_svc.h"

#include "cloud.h"
#include "data_center.h"
#include "gw_engineer_files.h"
#include "kora_engr_api.h"
#include "kora_lan_engr.h"
#include "pkl_root.h"
#include "quarn_log.h"
#include "subdev_engr.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace app {

namespace {

char g_path_norm[128];
char g_path_engr[256];

// The gateway's firmware from the installer's tool takes the path of a cloud notice: the
// engineering pre-handle of the upgrade start fetches the image over the LAN instead.
int engr_gw_upgrade_cb(const ug_info *fw)
{
    return cloud_gw_upgrade_cb(fw);
}

const ENGR_INFRA_CBS_S eng_infra_cbs = {
    __engr_local_log_path_cb, __engr_cfg_sync_cb, __engr_finished_cb, __engr_cfg_remove_cb, engr_gw_upgrade_cb, nullptr,
};

} // namespace

int user_engr_svc_init(const char *pid)
{
    if (!pid)
        return -2;
    engr_gw_process_cb_register(__engr_gw_process_cb);
    kora_engr_zigbee_enable();
    kora_user_iot_engineer_register(pid, &eng_infra_cbs, nullptr);
    return 0;
}

int user_engr_path_init(const char *storage_path)
{
    if (!storage_path)
        return -2;
    snprintf(g_path_norm, sizeof g_path_norm, "%s", storage_path);
    snprintf(g_path_engr, sizeof g_path_engr, "%s/engineer/", g_path_norm);
    std::string real = pkl_path_s(g_path_engr);
    struct stat st;
    if (stat(real.c_str(), &st) != 0 && mkdir(real.c_str(), 0775) != 0) {
        QUARN_LOG_E("mkdir error, path: %s", g_path_engr);
        return -1;
    }
    return 0;
}

const char *user_engr_get_path()
{
    return g_path_engr;
}

int __engr_gw_process_cb(int status)
{
    QUARN_LOG_I("__engr_gw_process_cb status: %d", status);
    return 0;
}

int __engr_finished_cb()
{
    QUARN_LOG_D("engineering mode has been finished, switch to normal mode");
    engr_dbRam_writeItem("isEngrFinished", cJSON_CreateBool(true));
    sync();
    return 0;
}

namespace {

bool sync_handled(const std::string &name)
{
    for (const char *const *n = engr_config_sync_files; *n; n++)
        if (name == *n || name == std::string(*n) + ".tmp")
            return true;
    return false;
}

// Copies every entry below the logical folder from into to, each file whole (old or new); the
// names of the gateway's copy are left to it at the top. 0, or -1 when an entry failed.
int tree_copy(const std::string &from, const std::string &to, bool top)
{
    namespace fs = std::filesystem;
    int rt = 0;
    std::error_code ec;
    for (fs::directory_iterator it(pkl_path_s(from), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (top && sync_handled(name))
            continue;
        std::error_code tec;
        if (it->is_directory(tec)) {
            std::error_code mec;
            fs::create_directories(pkl_path_s(to + name), mec);
            if (mec || tree_copy(from + name + "/", to + name + "/", false) != 0)
                rt = -1;
        } else if (engr_file_copy((from + name).c_str(), (to + name).c_str()) < 0) {
            QUARN_LOG_E("copy %s failed", name.c_str());
            rt = -1;
        }
    }
    if (ec) {
        QUARN_LOG_E("read %s failed: %s", from.c_str(), ec.message().c_str());
        rt = -1;
    }
    return rt;
}

} // namespace

int __engr_cfg_sync_cb()
{
    if (!g_path_engr[0] || !g_path_norm[0]) {
        QUARN_LOG_E("g_path_engr or g_path_norm is empty");
        return -1;
    }
    QUARN_LOG_D("cmd: copy %s* %s", g_path_engr, g_path_norm);
    std::string to = std::string(g_path_norm) + "/";
    int rt = 0;
    // The key-value store (checkpointed first, its pair renamed together) and the Zigbee files go
    // through the gateway's own copy; a folder without a store has none to carry over.
    if (access(pkl_path_s(std::string(g_path_engr) + "kora_user.db").c_str(), F_OK) == 0 &&
        engr_config_dir_sync(g_path_engr, to.c_str()) != 0)
        rt = -1;
    if (tree_copy(g_path_engr, to, true) != 0)
        rt = -1;
    sync();
    return rt;
}

int __engr_cfg_remove_cb()
{
    if (!g_path_engr[0]) {
        QUARN_LOG_E("g_path_engr is empty");
        return -1;
    }
    QUARN_LOG_D("cmd: rm -f %scloud.config %sapp.config %ssub_dev.config", g_path_engr, g_path_engr, g_path_engr);
    for (const char *f : {"cloud.config", "app.config", "sub_dev.config"})
        unlink(pkl_path_s(std::string(g_path_engr) + f).c_str());
    engr_dbRam_writeItem("isEngrFinished", cJSON_CreateBool(false));
    sync();
    return 0;
}

} // namespace app
