#include "ota-storage.h"

#include "kora_gw_host_fs.h"
#include "pal_log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ota_image s_images[OTA_STORAGE_IMAGES];
int s_count = 0;

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }

int open_image(const char *path, off_t *size)
{
    int fd = kora_gw_host_fs_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}

int read_at(int fd, uint32_t offset, uint8_t *buf, uint32_t len)
{
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, (off_t)offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += (uint32_t)n;
    }
    return (int)done;
}

// Walks the tag elements from the end of the header; true when they end exactly at the file's
// end. With want set, stops at that tag and gives its data offset and size.
bool walk_tags(int fd, const ota_header *h, int want, uint32_t *offset, uint32_t *size)
{
    uint32_t pos = h->header_length;
    while (pos < h->total_size) {
        uint8_t e[6];
        if (h->total_size - pos < 6 || read_at(fd, pos, e, 6) != 6)
            return false;
        uint16_t tag = le16(e);
        uint32_t len = le32(e + 2);
        pos += 6;
        if (len > h->total_size - pos)
            return false;
        if (want >= 0 && tag == (uint16_t)want) {
            *offset = pos;
            *size = len;
            return true;
        }
        pos += len;
    }
    return want < 0;
}

int check_fd(int fd, off_t file_size, const char *path, ota_header *h)
{
    uint8_t b[OTA_HEADER_MIN];
    if (file_size < OTA_HEADER_MIN || read_at(fd, 0, b, sizeof(b)) != (int)sizeof(b)) {
        PR_WARN("ota file %s: shorter than its header", path);
        return -1;
    }
    if (le32(b) != OTA_FILE_MAGIC) {
        PR_WARN("ota file %s: bad magic 0x%08x", path, (unsigned)le32(b));
        return -1;
    }
    h->header_version = le16(b + 4);
    h->header_length = le16(b + 6);
    h->field_control = le16(b + 8);
    h->manufacturer_id = le16(b + 10);
    h->image_type = le16(b + 12);
    h->firmware_version = le32(b + 14);
    h->stack_version = le16(b + 18);
    h->total_size = le32(b + 52);
    // Optional fields: security credential version (1), destination (8), hardware versions (4).
    uint32_t need = OTA_HEADER_MIN + ((h->field_control & 1) ? 1 : 0) + ((h->field_control & 2) ? 8 : 0) +
                    ((h->field_control & 4) ? 4 : 0);
    if (h->header_length < need || h->header_length > file_size) {
        PR_WARN("ota file %s: header length %u refused", path, (unsigned)h->header_length);
        return -1;
    }
    if ((off_t)h->total_size != file_size) {
        PR_WARN("ota file %s: total size %u differs from the file size %lld", path, (unsigned)h->total_size,
                (long long)file_size);
        return -1;
    }
    if (!walk_tags(fd, h, -1, nullptr, nullptr)) {
        PR_WARN("ota file %s: tag elements do not fit the file", path);
        return -1;
    }
    return 0;
}

} // namespace

bool ota_dir_plain(const char *dir)
{
    if (!dir || !dir[0])
        return false;
    char d[OTA_PATH_MAX];
    snprintf(d, sizeof(d), "%s", dir);
    size_t l = strlen(d);
    while (l > 1 && d[l - 1] == '/')
        d[--l] = '\0';
    struct stat st;
    if (kora_gw_host_fs_lstat(d, &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        PR_WARN("ota dir %s is not a plain directory, refused", d);
        return false;
    }
    return true;
}

int ota_image_check(const char *path, ota_header *header)
{
    if (!path || !header)
        return -1;
    off_t size = 0;
    int fd = open_image(path, &size);
    if (fd < 0) {
        PR_WARN("ota file %s: not a regular file that can be opened", path);
        return -1;
    }
    int rc = check_fd(fd, size, path, header);
    close(fd);
    return rc;
}

int ota_image_tag_find(const ota_image *image, uint16_t tag, uint32_t *offset, uint32_t *size)
{
    if (!image || !offset || !size)
        return -1;
    off_t fsize = 0;
    int fd = open_image(image->path, &fsize);
    if (fd < 0)
        return -1;
    ota_header h;
    int rc = -1;
    // Checked again: the file may have changed since the scan.
    if (check_fd(fd, fsize, image->path, &h) == 0 && walk_tags(fd, &h, tag, offset, size))
        rc = 0;
    close(fd);
    return rc;
}

int ota_image_read(const ota_image *image, uint32_t offset, uint8_t *buf, uint32_t len)
{
    if (!image || !buf)
        return -1;
    off_t fsize = 0;
    int fd = open_image(image->path, &fsize);
    if (fd < 0)
        return -1;
    int n = read_at(fd, offset, buf, len);
    close(fd);
    return n;
}

void ota_storage_clear(void) { s_count = 0; }

int ota_storage_rescan(const char *dir)
{
    s_count = 0;
    if (!ota_dir_plain(dir))
        return 0;
    struct dirent **names = nullptr;
    int n = kora_gw_host_fs_scandir(dir, &names, alphasort);
    if (n < 0) {
        PR_DEBUG("ota storage: cannot read %s", dir);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        const char *name = names[i]->d_name;
        if (name[0] != '.' && s_count < OTA_STORAGE_IMAGES) {
            ota_image *img = &s_images[s_count];
            size_t dl = strlen(dir);
            int len = snprintf(img->path, sizeof(img->path), "%s%s%s", dir, dl && dir[dl - 1] == '/' ? "" : "/", name);
            if (len > 0 && (size_t)len < sizeof(img->path) && ota_image_check(img->path, &img->header) == 0)
                s_count++;
        }
        free(names[i]);
    }
    free(names);
    PR_DEBUG("ota storage: %d image(s) in %s", s_count, dir);
    return s_count;
}

int ota_storage_count(void) { return s_count; }

const ota_image *ota_storage_get(int index) { return index >= 0 && index < s_count ? &s_images[index] : nullptr; }

const ota_image *ota_storage_find(uint16_t manufacturer_id, uint16_t image_type)
{
    for (int i = 0; i < s_count; i++)
        if ((manufacturer_id == 0xFFFF || s_images[i].header.manufacturer_id == manufacturer_id) &&
            (image_type == 0xFFFF || s_images[i].header.image_type == image_type))
            return &s_images[i];
    return nullptr;
}
