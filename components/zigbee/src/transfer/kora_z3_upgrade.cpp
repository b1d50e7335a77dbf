// Coordinator and device firmware images. One image file is open at a time; the device path holds
// its caller (the download's end) until the device's update has ended.
#include "kora_z3_upgrade.h"

#include "gw_upgrade_file.h"
#include "kora_app_config.h"
#include "kora_cmd_utils.h"
#include "kora_iot_upgrade.h"
#include "kora_z3_core.h"
#include "kora_z3_ota.h"
#include "kora_z3_uddd.h"
#include "kora_z3_ver.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "subdev_sdk_api.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace {

std::mutex s_mu;
gw_ug_file_hd *s_hd = nullptr;
char s_dev_id[26];
z3_ota_download_rec s_rec;
// The version of the coordinator image handed to the NCP update; written to the installed-version
// file when the NCP reports the update done, just before the reboot.
char s_ncp_ver[sizeof(((ug_info *)nullptr)->sw_ver)];

// The file, in the storage folder (it outlives the reboot): the version of the last coordinator
// image the NCP reported installed, then, on a line of its own once the NCP reported its version
// after that install, the version it reported. An offer of that image's version again while the
// NCP still reports that version is an image that does not change the NCP's version: it is not
// installed again, so a cloud that keeps offering it cannot reboot the gateway at every start.
// Once the NCP reports another version (a module swapped, a failed flash) the offer is taken.
std::mutex s_installed_mu;

std::string ncp_installed_path(void)
{
    KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    const char *dir = cfg && cfg->storage_path ? cfg->storage_path : "";
    if (!dir[0])
        return "";
    return pkl_path_s(std::string(dir) + Z3_UG_NCP_INSTALLED_FILE);
}

struct ncp_installed {
    std::string image;    // the installed image's version, "" when none is kept
    std::string reported; // the NCP's version after that install, "" until it reported one
};

// The kept record; a file of one line (the image's version alone) has no reported version yet.
ncp_installed ncp_installed_read(void)
{
    ncp_installed out;
    std::string path = ncp_installed_path();
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[2 * sizeof s_ncp_ver + 2] = {0};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return out;
    std::string text(buf, strnlen(buf, (size_t)n));
    size_t nl = text.find('\n');
    out.image = text.substr(0, nl);
    if (nl != std::string::npos)
        out.reported = text.substr(nl + 1);
    return out;
}

// The record written and synced through a working copy renamed over the file.
int ncp_installed_write(const char *ver, const char *reported)
{
    std::string path = ncp_installed_path();
    if (path.empty())
        return -1;
    std::string text = ver;
    if (reported && reported[0])
        text += std::string("\n") + reported;
    std::string work = path + ".tmp";
    int fd = open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(work.c_str(), path.c_str()) != 0) {
        unlink(work.c_str());
        return -1;
    }
    return 0;
}

// The NCP's version is noted as the one it reported after the kept install, when none is yet.
// The caller holds s_installed_mu. 0, or -1 when it could not be written.
int ncp_installed_stamp(const ncp_installed &k, const char *ver)
{
    if (k.image.empty() || !k.reported.empty() || !ver || !ver[0])
        return 0;
    int r = ncp_installed_write(k.image.c_str(), ver);
    if (r == 0)
        PR_NOTICE("ncp installed ver %s, the coo reports ver:%s after it", k.image.c_str(), ver);
    else
        PR_ERR("ncp installed ver %s: the coo's ver %s not kept", k.image.c_str(), ver);
    return r;
}

void release(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_hd)
        release_upgrade_file(&s_hd);
}

// Opens the image file, the earlier one released first. 0 or the creation's error.
int open_image(const char *name, uint32_t size)
{
    char folder[GW_UG_PATH_MAX + 1];
    if (kora_z3_upgrade_folder(folder, sizeof folder) != 0) {
        PR_ERR("upgrade folder: cache path unset or too long");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (s_hd)
        release_upgrade_file(&s_hd);
    return create_upgrade_file(folder, name, size, &s_hd);
}

int write_piece(uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(s_mu);
    return write_upgrade_file(total, offset, data, len, s_hd);
}

// 1 when the open image holds exactly its announced size, every byte written.
int image_complete(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return upgrade_file_complete(s_hd);
}

int ncp_data_cb(const ug_info *fw, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len, uint32_t *left,
                void *)
{
    if (left)
        *left = 0;
    PR_DEBUG("Rev OTA File Data, Total_len:%d Offset:%d\tLen:%d", (int)total, (int)offset, (int)len);
    if (!fw || fw->tp != Z3_UG_TP_NCP)
        return -4;
    return write_piece(total, offset, data, len);
}

int ncp_end_cb(const ug_info *fw, int result, void *)
{
    if (result != 0) {
        PR_ERR("the gateway upgrade failed");
        release();
        kora_iot_set_gw_ext_stat(2);
        return Z3_UG_DOWNLOAD_FAIL;
    }
    if (!fw || fw->tp != Z3_UG_TP_NCP) {
        release();
        kora_iot_set_gw_ext_stat(2);
        return -4;
    }
    if (!image_complete()) {
        PR_ERR("ncp image is not complete, %u bytes announced", fw->file_size);
        release();
        kora_iot_set_gw_ext_stat(2);
        return GW_UG_ERR_WRITE;
    }
    PR_DEBUG("Updating ncp...");
    release(); // the file is closed before the host reads it
    {
        std::lock_guard<std::mutex> g(s_mu);
        snprintf(s_ncp_ver, sizeof s_ncp_ver, "%s", fw->sw_ver);
    }
    int r = kora_z3_ncp_upgrade_start(nullptr);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        kora_z3_ncp_upgrade_ended(0);
        kora_iot_set_gw_ext_stat(2);
    }
    return 0;
}

int dev_data_cb(const ug_info *, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len, uint32_t *left,
                void *user)
{
    if (left)
        *left = 0;
    PR_DEBUG("Rev OTA File Data, Total_len:%d Len:%d\t Offset:%d", (int)total, (int)len, (int)offset);
    z3_ota_download_rec *rec = (z3_ota_download_rec *)user;
    if (rec && total) {
        uint64_t p = (uint64_t)offset * 100 / total;
        rec->percent = p > 100 ? 100 : (int)p;
        kora_z3_dev_ota_download_percent(rec->percent);
    }
    return write_piece(total, offset, data, len);
}

int dev_end_cb(const ug_info *fw, int result, void *)
{
    kora_z3_dev_ota_download_unwatch();
    char dev[26];
    {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(dev, s_dev_id, sizeof dev);
    }
    if (result != 0 || !fw) {
        PR_ERR("dev download error.download_result = %d.", result);
        release();
        kora_z3_dev_ota_set_running(0);
        kora_iot_set_gw_ext_stat(2);
        return Z3_UG_DOWNLOAD_FAIL;
    }
    if (!image_complete()) {
        PR_ERR("dev image is not complete, %u bytes announced", fw->file_size);
        release();
        kora_z3_dev_ota_set_running(0);
        kora_iot_set_gw_ext_stat(2);
        return GW_UG_ERR_WRITE;
    }
    char path[GW_UG_PATH_MAX + 40];
    {
        std::lock_guard<std::mutex> g(s_mu);
        snprintf(path, sizeof path, "%s/%s", s_hd->folder, s_hd->file[0].name);
    }
    release(); // closed before the image is read
    int r;
    if (fw->tp == Z3_UG_TP_NCP) {
        r = kora_z3_dev_upgrade_notify(dev, fw->file_size);
    } else if (fw->tp == Z3_UG_TP_MCU) {
        r = kora_reliable_mcu_update_start(dev, fw, 0, path, nullptr);
    } else {
        PR_ERR("dont support this sub device upgrade type.%d", fw->tp);
        kora_z3_dev_ota_set_running(0);
        kora_iot_set_gw_ext_stat(2);
        return -2;
    }
    if (r != 0) {
        PR_ERR("ret:%d", r);
        kora_z3_dev_ota_set_running(0);
        kora_iot_set_gw_ext_stat(2);
        return r;
    }
    while (kora_z3_dev_ota_is_running())
        usleep(1000 * 1000);
    kora_iot_set_gw_ext_stat(2);
    PR_NOTICE("zigbee %s upgrade complete, ver:%s\r\n", dev, fw->sw_ver);
    return 0;
}

} // namespace

int kora_z3_upgrade_folder(char *out, uint32_t size)
{
    if (!out || !size)
        return -1;
    KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    const char *cache = cfg && cfg->cache_path ? cfg->cache_path : "";
    if (!cache[0]) // never a folder relative to wherever the process runs
        return -1;
    int n = snprintf(out, size, "%s%s", cache, Z3_UG_FOLDER);
    return n < 0 || (uint32_t)n >= size ? -1 : 0;
}

int kora_z3_ncp_upgrade(const ug_info *fw)
{
    if (!fw) {
        PR_ERR("%s null", "fw");
        return -2;
    }
    PR_NOTICE("gw will upgrade, tp:%d ver:%s file_size:%d\r\n", fw->tp, fw->sw_ver, (int)fw->file_size);
    if (fw->tp != Z3_UG_TP_NCP) {
        PR_ERR("Don't support update tp: %d.\r\n", fw->tp);
        return -4;
    }
    PR_DEBUG("Zigbee coo update Info.\r\n");
    char ver[16] = {0};
    int r = kora_z3_getZigbeeVer(ver);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        kora_iot_set_gw_ext_stat(2);
        return r;
    }
    if (!strcmp(ver, fw->sw_ver)) {
        PR_WARN("Don't support update, because ver is same.ver:%s.", ver);
        kora_iot_set_gw_ext_stat(2);
        return -4;
    }
    bool installed_again = false;
    if (fw->sw_ver[0]) {
        std::lock_guard<std::mutex> g(s_installed_mu);
        ncp_installed k = ncp_installed_read();
        if (k.image == fw->sw_ver) {
            // A record kept before the NCP's version after it was noted: this report is that one.
            if (k.reported.empty() && ncp_installed_stamp(k, ver) == 0)
                k.reported = ver;
            installed_again = k.reported.empty() || k.reported == ver;
            if (!installed_again)
                PR_NOTICE("ver %s was installed with the coo reporting ver:%s after it, now ver:%s: taken again",
                          fw->sw_ver, k.reported.c_str(), ver);
        }
    }
    if (installed_again) {
        PR_WARN("Don't support update, because ver %s was installed and the coo still reports ver:%s.", fw->sw_ver,
                ver);
        kora_iot_set_gw_ext_stat(2);
        return -4;
    }
    r = open_image(Z3_UG_NCP_FILE, fw->file_size);
    if (r == 0) {
        r = kora_iot_upgrade_gw(fw, ncp_data_cb, ncp_end_cb, nullptr, 1, 0);
        if (r != 0)
            release();
    }
    if (r != 0) {
        PR_ERR("ret:%d", r);
        kora_iot_set_gw_ext_stat(2);
        return r;
    }
    PR_NOTICE("gw start upgrade success, tp:%d ver:%s file_size:%d\r\n", fw->tp, fw->sw_ver, (int)fw->file_size);
    return 0;
}

int kora_z3_dev_upgrade(const char *dev_id, const void *info)
{
    const ug_info *fw = (const ug_info *)info;
    if (!dev_id) {
        PR_ERR("%s null", "dev_id");
        return -2;
    }
    if (!fw) {
        PR_ERR("%s null", "fw");
        return -2;
    }
    if (kora_z3_dev_ota_is_running()) {
        PR_DEBUG("Zigbee dev updating, so don't handle.");
        return -1;
    }
    PR_DEBUG("Zigbee dev %s update Info.\r\n", dev_id);
    int r = 0;
    if (fw->file_size > Z3_UG_DEV_MAX) {
        PR_ERR("total_len:%d,out of range :%d.", (int)fw->file_size, Z3_UG_DEV_MAX);
        r = -4;
    }
    if (r == 0)
        r = open_image(Z3_UG_DEV_FILE, fw->file_size);
    if (r == 0) {
        {
            std::lock_guard<std::mutex> g(s_mu);
            snprintf(s_dev_id, sizeof s_dev_id, "%s", dev_id);
            s_rec.fw_type = fw->tp;
            s_rec.percent = 0;
        }
        r = kora_iot_subdev_upgrade_download(dev_id, fw, dev_data_cb, dev_end_cb, &s_rec, 0, 0);
        if (r != 0)
            release(); // only the file this call opened
    }
    if (r != 0) {
        PR_ERR("ret:%d", r);
        kora_iot_set_gw_ext_stat(2);
        return r;
    }
    kora_z3_dev_ota_download_watch(dev_id, &s_rec);
    PR_NOTICE("zigbee %s start upgrade... ver:%s file_size:%d\r\n", dev_id, fw->sw_ver, (int)fw->file_size);
    return 0;
}

int kora_z3_ncp_upgrade_ended(int installed)
{
    char ver[sizeof s_ncp_ver];
    {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(ver, s_ncp_ver, sizeof ver);
        s_ncp_ver[0] = 0;
    }
    if (!installed || !ver[0]) // failed, or an update this path did not start (the service API's)
        return 0;
    std::lock_guard<std::mutex> g(s_installed_mu);
    int r = ncp_installed_write(ver, nullptr);
    if (r != 0)
        PR_ERR("ncp installed ver %s not kept", ver);
    return r;
}

int kora_z3_ncp_ver_reported(const char *ver)
{
    std::lock_guard<std::mutex> g(s_installed_mu);
    return ncp_installed_stamp(ncp_installed_read(), ver);
}

int kora_z3_ncp_installed_clear(void)
{
    std::lock_guard<std::mutex> g(s_installed_mu);
    std::string path = ncp_installed_path();
    if (path.empty())
        return 0;
    unlink((path + ".tmp").c_str());
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        PR_ERR("remove %s failed", Z3_UG_NCP_INSTALLED_FILE);
        return -1;
    }
    return 0;
}

int kora_z3_ncp_mf_upgrade_handle(void)
{
    PR_INFO("Zigbee coo mf update handle.......");
    return 0;
}

int kora_z3_ncp_mf_upgrade_start(void)
{
    PR_NOTICE("mf updating ncp........");
    return 0;
}

int kora_z3_ncp_mf_upgrade_check(void) { return 0; }

int kora_z3_ncp_upgrade_complete(void)
{
    PR_NOTICE("ncp upgrade complete.");
    return 0;
}

