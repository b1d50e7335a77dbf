// NCP firmware images: the new image and its backup below the configured folders, the chunked
// upload to the NCP's DFU flash.
#include "ble_host_core_calls.h"
#include "kora_ble_host_hooks.h"
#include "kora_ble_host.h"
#include "pal_log.h"
#include "pkl_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t k_chunk = 128;

const char *backup_dir(void)
{
    if (const char *backup = kora_ble_host_hook_app_path(KORA_BLE_HOST_PATH_BACKUP))
        return backup;
    const char *storage = kora_ble_host_hook_app_path(KORA_BLE_HOST_PATH_STORAGE);
    return storage ? storage : "";
}

// The rooted path of folder + file part, cut at size like the logical buffer it stands for.
bool image_path(int which, char *logical, size_t lsize, char *rooted, size_t rsize)
{
    if (which == 0) {
        const char *cache = kora_ble_host_hook_app_path(KORA_BLE_HOST_PATH_CACHE);
        snprintf(logical, lsize, "%s%s", cache ? cache : "", BLE_NCP_IMAGE_NEW);
    } else {
        snprintf(logical, lsize, "%s%s", backup_dir(), BLE_NCP_IMAGE_BAK);
    }
    return pkl_path(logical, rooted, rsize) == 0;
}

void sync_dir_of(const char *path)
{
    char dir[512];
    snprintf(dir, sizeof(dir), "%s", path);
    char *slash = strrchr(dir, '/');
    if (!slash)
        return;
    *slash = 0;
    int fd = open(dir[0] ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int mkdir_parents(const char *path)
{
    char p[512];
    snprintf(p, sizeof(p), "%s", path);
    for (char *s = p + 1; *s; s++) {
        if (*s != '/')
            continue;
        *s = 0;
        if (mkdir(p, 0755) != 0 && errno != EEXIST)
            return -1;
        *s = '/';
    }
    return mkdir(p, 0755) != 0 && errno != EEXIST ? -1 : 0;
}

// A GBL image: non-empty, at most 1 MiB, starting with the header tag (little-endian).
bool image_ok(int fd, const char *logical)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > BLE_NCP_IMAGE_MAX) {
        PR_ERR("ble ncp image %s: size %lld refused", logical, (long long)(fstat(fd, &st) == 0 ? st.st_size : -1));
        return false;
    }
    uint8_t tag[4];
    if (pread(fd, tag, 4, 0) != 4 ||
        ((uint32_t)tag[0] | (uint32_t)tag[1] << 8 | (uint32_t)tag[2] << 16 | (uint32_t)tag[3] << 24) != BLE_NCP_GBL_TAG) {
        PR_ERR("ble ncp image %s: no GBL header, refused", logical);
        return false;
    }
    return true;
}

} // namespace

int kora_ble_host_ncp_image_upload(int which)
{
    char logical[64], path[512];
    if (!image_path(which, logical, sizeof(logical), path, sizeof(path)))
        return -1;
    PR_INFO("ble ncp upload file:%s", logical);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!image_ok(fd, logical)) {
        close(fd);
        return -1;
    }
    uint8_t chunk[1 + k_chunk];
    for (;;) {
        ssize_t n = read(fd, chunk + 1, k_chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return -1;
        }
        chunk[0] = (uint8_t)n;
        kora_ble_host_cmd(0x00, 0x02, chunk, 1 + (uint32_t)n);
        if ((uint32_t)n < k_chunk)
            break;
    }
    close(fd);
    return 0;
}

int kora_ble_host_ncp_image_backup(void)
{
    char logical[256], dir[512], from[512], to[512], tmp[520];
    snprintf(logical, sizeof(logical), "%s%s", backup_dir(), BLE_NCP_IMAGE_DIR);
    if (pkl_path(logical, dir, sizeof(dir)) != 0)
        return -1;
    PR_INFO("ble ncp backup dir:%s", logical);
    if (mkdir_parents(dir) != 0) {
        PR_ERR("mkdir %s failed", logical);
        return -1;
    }
    char l2[256];
    if (!image_path(0, l2, sizeof(l2), from, sizeof(from)) || !image_path(1, l2, sizeof(l2), to, sizeof(to)))
        return -1;
    PR_INFO("ble ncp backup to:%s", l2);
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    // Copy to a temporary file, flush it, then rename: a cut copy never stands as the backup.
    snprintf(tmp, sizeof(tmp), "%s.tmp", to);
    int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return -1;
    }
    int rc = 0;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = n < 0 ? -1 : 0;
            break;
        }
        if (write(out, buf, (size_t)n) != n) {
            rc = -1;
            break;
        }
    }
    close(in);
    if (fsync(out) != 0)
        rc = -1;
    close(out);
    if (rc == 0 && rename(tmp, to) != 0)
        rc = -1;
    if (rc != 0)
        unlink(tmp);
    sync_dir_of(to);
    return rc;
}

int kora_ble_host_ncp_upgrade_file_remove(int which)
{
    char logical[128], path[512];
    if (!image_path(which, logical, sizeof(logical), path, sizeof(path)))
        return -1;
    if (access(path, F_OK) != 0)
        return -1;
    PR_INFO("remove ble ncp file:%s", logical);
    int rc = unlink(path);
    sync_dir_of(path);
    return rc;
}

int kora_ble_host_ncp_backup_exists(void)
{
    char logical[256], path[512];
    if (!image_path(1, logical, sizeof(logical), path, sizeof(path)))
        return 0;
    return access(path, F_OK) == 0 ? 1 : 0;
}
