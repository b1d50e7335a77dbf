// Image files of firmware downloads (logical product paths, resolved under the file-system root).
// The folder is emptied with file-system calls only: entries are
// examined with lstat and unlinked, so a link, at the top or inside, goes and its target stays.
#include "gw_upgrade_file.h"

#include "pal_log.h"
#include "pkl_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int remove_below(int dirfd)
{
    DIR *d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return -1;
    }
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || remove_below(sub) != 0 || unlinkat(dirfd, e->d_name, AT_REMOVEDIR) != 0)
                rc = -1;
        } else if (unlinkat(dirfd, e->d_name, 0) != 0) {
            rc = -1;
        }
    }
    closedir(d);
    return rc;
}

// Adds [a, b) to the sorted, merged ranges. 0 or -1 (no memory).
int ranges_add(gw_ug_file_hd *h, uint32_t a, uint32_t b)
{
    if (a == b)
        return 0;
    uint32_t *r = (uint32_t *)realloc(h->ranges, (h->nranges + 1) * 2 * sizeof(uint32_t));
    if (!r)
        return -1;
    h->ranges = r;
    // Insert in start order, then merge overlapping or touching neighbours in place.
    uint32_t i = h->nranges;
    while (i > 0 && r[2 * (i - 1)] > a) {
        r[2 * i] = r[2 * (i - 1)];
        r[2 * i + 1] = r[2 * (i - 1) + 1];
        i--;
    }
    r[2 * i] = a;
    r[2 * i + 1] = b;
    uint32_t n = 0;
    for (uint32_t k = 0; k <= h->nranges; k++) {
        if (n && r[2 * k] <= r[2 * (n - 1) + 1]) {
            if (r[2 * k + 1] > r[2 * (n - 1) + 1])
                r[2 * (n - 1) + 1] = r[2 * k + 1];
        } else {
            r[2 * n] = r[2 * k];
            r[2 * n + 1] = r[2 * k + 1];
            n++;
        }
    }
    h->nranges = n;
    return 0;
}

// The folders above path that are missing (the cache folder of a fresh root), made as mkdir -p
// would; 0, or -1 when one cannot be made.
int make_parents(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string up = path.substr(0, at);
        if (mkdir(up.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

} // namespace

int gw_ug_remove_tree(const char *path)
{
    if (!path || !path[0])
        return -1;
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0 ? 0 : -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || remove_below(fd) != 0)
        return -1;
    return rmdir(path) == 0 ? 0 : -1;
}

int create_upgrade_file(const char *folder, const char *name, uint32_t size, gw_ug_file_hd **hd)
{
    if (!name) {
        PR_ERR("%s null", "filename");
        return -2;
    }
    if (!hd) {
        PR_ERR("%s null", "handle");
        return -2;
    }
    if (!folder) {
        PR_ERR("%s null", "filefold");
        return -2;
    }
    char path[GW_UG_PATH_MAX + 2];
    int n = snprintf(path, sizeof path, "%s/%s", folder, name);
    if (n < 0 || n > GW_UG_PATH_MAX || strlen(name) >= sizeof(((gw_ug_file *)0)->name) || !folder[0] ||
        strchr(name, '/')) {
        PR_ERR("upgrade file path is invalid: %s/%s", folder, name);
        return -2;
    }
    PR_DEBUG("create upgrade file num:%d.", 1);
    gw_ug_file_hd *h = (gw_ug_file_hd *)calloc(1, sizeof *h);
    if (!h) {
        PR_ERR("%s null", "gw_ug_file_hd");
        return -3;
    }
    snprintf(h->folder, sizeof h->folder, "%s", folder);
    snprintf(h->file[0].name, sizeof h->file[0].name, "%s", name);
    h->num = 1;
    h->size = size;
    h->file[0].fd = -1;
    std::string real_folder = pkl_path_s(folder);
    while (real_folder.size() > 1 && real_folder.back() == '/')
        real_folder.pop_back();
    if (gw_ug_remove_tree(real_folder.c_str()) != 0 || make_parents(real_folder) != 0 ||
        mkdir(real_folder.c_str(), 0700) != 0 ||
        chmod(real_folder.c_str(), 0700) != 0) {
        PR_ERR("open %s failed.", path);
        free(h);
        return -1;
    }
    int fd = open(pkl_path_s(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        PR_ERR("open %s failed.", path);
        free(h);
        return -1;
    }
    h->file[0].fd = fd;
    h->file[0].open = 1;
    PR_DEBUG("create_upgrade_file %s success, fd:%d hd:%p", path, fd, (void *)h);
    *hd = h;
    return 0;
}

int write_upgrade_file(uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len, gw_ug_file_hd *hd)
{
    (void)total;
    if (!hd) {
        PR_ERR("%s null", "handle");
        return -2;
    }
    gw_ug_file *f = &hd->file[0];
    if (!f->open || f->fd < 0) {
        PR_ERR("file %s not open", f->name);
        return GW_UG_ERR_WRITE;
    }
    if ((len && !data) || (uint64_t)offset + len > hd->size) {
        PR_ERR("write %s failed.", f->name);
        PR_ERR("piece at %u of %u bytes past the image size %u", offset, len, hd->size);
        return GW_UG_ERR_WRITE;
    }
    uint32_t done = 0;
    while (done < len) {
        ssize_t w = pwrite(f->fd, data + done, len - done, (off_t)offset + done);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            PR_ERR("write %s failed.", f->name);
            return GW_UG_ERR_WRITE;
        }
        done += (uint32_t)w;
    }
    if (ranges_add(hd, offset, offset + len) != 0) {
        PR_ERR("write %s failed.", f->name);
        return GW_UG_ERR_WRITE;
    }
    return 0;
}

int upgrade_file_complete(const gw_ug_file_hd *hd)
{
    if (!hd || !hd->file[0].open)
        return 0;
    bool whole = hd->size == 0 ? hd->nranges == 0
                               : hd->nranges == 1 && hd->ranges[0] == 0 && hd->ranges[1] == hd->size;
    if (!whole)
        return 0;
    struct stat st;
    if (fstat(hd->file[0].fd, &st) != 0 || (uint64_t)st.st_size != hd->size)
        return 0;
    return 1;
}

int release_upgrade_file(gw_ug_file_hd **hd)
{
    if (!hd) {
        PR_ERR("%s null", "handle");
        return -2;
    }
    if (!*hd) {
        PR_ERR("%s null", "gw_ug_file_hd");
        return -6;
    }
    gw_ug_file_hd *h = *hd;
    for (uint32_t i = 0; i < h->num && i < 1; i++) {
        if (h->file[i].open) {
            PR_DEBUG("release_upgrade_file %s success, fd:%d hd:%p", h->file[i].name, h->file[i].fd, (void *)h);
            close(h->file[i].fd);
            h->file[i].open = 0;
        }
    }
    free(h->ranges);
    free(h);
    *hd = nullptr;
    return 0;
}
