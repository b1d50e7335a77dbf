// The gateway firmware package: downloaded by the gateway layer's upgrade service into
// /tmp/upgrade/upgrade.tar.gz; the panel installs it once "ota_download_flag" is set.
//
// A download is written to a name of its own in the same folder and renamed to the package's name
// only after the upgrade service reported the image checked; the flag is cleared and the old
// package removed before it starts. So a download cut short (even by SIGKILL) never leaves the
// flag set over a partial image.
#include "cloud.h"

#include "data_center.h"
#include "kora_iot_upgrade.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "quarn_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace app {

namespace {

std::mutex s_slot_mu;
int s_slot = -1; // the one download slot: the package file's descriptor, -1 closed
// The version of the download in progress, and of the package under its name that the upgrade
// service checked ("" when none); both under s_slot_mu.
std::string s_loading_ver, s_ready_ver;

void slot_close_locked()
{
    if (s_slot >= 0)
        close(s_slot);
    s_slot = -1;
}

void package_remove()
{
    unlink(pkl_path_s(CLOUD_OTA_DOWNLOAD).c_str());
}

void download_flag_write(bool on)
{
    Data_center *dc_cfg = static_cast<Data_center *>(nubra::MD::get("dc_cfg"));
    if (dc_cfg)
        dc_cfg->z8_dbRam_writeItem(dc_cfg->const_db_table_cfg, "ota_download_flag", cJSON_CreateBool(on),
                                   (DataActiveSrc_E)0, true);
}

} // namespace

int __dev_ota_data(const ug_info *, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len,
                   uint32_t *left, void *pri_data)
{
    if (!pri_data) {
        QUARN_LOG_E("pri_data is null");
        return -2;
    }
    QUARN_LOG_W("OTA File Data, total len: %d, len: %d, offset: %d", (int)total, (int)len, (int)offset);
    std::lock_guard<std::mutex> g(s_slot_mu);
    uint32_t done = 0;
    while (s_slot >= 0 && done < len) {
        ssize_t n = write(s_slot, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (uint32_t)n;
    }
    if (done < len) {
        QUARN_LOG_E("OTA write failed: %s", strerror(errno));
        slot_close_locked();
        if (left)
            *left = 0;
        return -1;
    }
    if (left)
        *left = 0;
    return 0;
}

int __dev_ota_notify(const ug_info *, int result, void *pri_data)
{
    if (!pri_data) {
        QUARN_LOG_E("pri_data is null");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_slot_mu);
    bool written = s_slot >= 0 && fsync(s_slot) == 0;
    slot_close_locked();
    // The upgrade service reports success only after the image's HMAC matched.
    std::string part = pkl_path_s(CLOUD_OTA_DOWNLOAD);
    if (result != 0 || !written || rename(part.c_str(), pkl_path_s(CLOUD_OTA_PACKAGE).c_str()) != 0) {
        PR_WARN("OTA File Download Failure");
        package_remove();
        return 0;
    }
    QUARN_LOG_W("OTA File Download Successfully");
    download_flag_write(true);
    s_ready_ver = s_loading_ver;
    return 0;
}

int cloud_gw_upgrade_cb(const void *fw)
{
    if (!fw) {
        QUARN_LOG_E("invalid param");
        return -2;
    }
    const ug_info *info = static_cast<const ug_info *>(fw);
    // A signed URL's query is a credential: only the part before it is logged.
    std::string url(info->url, strnlen(info->url, sizeof info->url));
    url = url.substr(0, url.find('?'));
    QUARN_LOG_W("gw fw comein [%s],[%s],[%s]", url.c_str(), info->md5, info->sw_ver);
    std::lock_guard<std::mutex> g(s_slot_mu);
    std::string ver(info->sw_ver, strnlen(info->sw_ver, sizeof info->sw_ver));
    // The package of this version is downloaded and checked already (a silent check offers it
    // again): it stays, with its flag, and the offer is declined.
    Data_center *dc_cfg = static_cast<Data_center *>(nubra::MD::get("dc_cfg"));
    if (s_slot < 0 && !ver.empty() && ver == s_ready_ver && dc_cfg && dc_cfg->read_cfgBool("ota_download_flag") &&
        access(pkl_path_s(CLOUD_OTA_PACKAGE).c_str(), F_OK) == 0) {
        QUARN_LOG_W("gw fw %s downloaded and checked already", ver.c_str());
        return 1;
    }
    slot_close_locked();
    s_ready_ver.clear();
    s_loading_ver = ver;
    // A new notice replaces the package: the flag goes first, then the old package; the download
    // file is created afresh, private, never through a link.
    download_flag_write(false);
    unlink(pkl_path_s(CLOUD_OTA_PACKAGE).c_str());
    std::string path = pkl_path_s(CLOUD_OTA_DOWNLOAD);
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QUARN_LOG_E("open error");
        return -1;
    }
    s_slot = fd;
    int rt = kora_iot_upgrade_gw(info, __dev_ota_data, __dev_ota_notify, &s_slot, 1, 0);
    if (rt != 0) {
        QUARN_LOG_E("kora_iot_upgrade_dev err: %d", rt);
        slot_close_locked();
        package_remove();
    }
    return rt;
}

void cloud_ota_clean_start()
{
    package_remove();
}

} // namespace app
