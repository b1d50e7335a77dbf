// File helpers of gateway replacement: copy, folder creation and removal, whole-file reads. Plain
// file operations only; no path ever reaches a shell.
#include "fault_replace_archive.h"

#include "pal_fs.h"
#include "pkl_root.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"

#include <stdio.h>
#include <string.h>
#include <limits.h>
#include <sys/stat.h>

void *fr_file_open_private(const char *path, const char *mode)
{
    UF_FILE *fp = ufopen(path, mode);
    if (fp) {
        int fd = uffileno(fp);
        if (fd >= 0)
            fchmod(fd, 0600);
    }
    return fp;
}

int fr_file_open_pair(const char *src, const char *dst, void **in, void **out)
{
    if (!src || !dst)
        return -1;
    *in = ufopen(src, "rb");
    if (!*in)
        return -1;
    *out = fr_file_open_private(dst, "wb");
    if (!*out) {
        ufclose(*in);
        *in = nullptr;
        return -1;
    }
    return 0;
}

int fr_file_copy(const char *src, const char *dst)
{
    void *in = nullptr, *out = nullptr;
    if (fr_file_open_pair(src, dst, &in, &out) != 0)
        return -1;
    uint8_t buf[4096];
    int rt = 0, n;
    while ((n = ufread(in, buf, sizeof buf)) > 0) {
        if (ufwrite(out, buf, n) != n) {
            rt = -1;
            break;
        }
    }
    ufclose(in);
    ufclose(out);
    return rt;
}

int fr_dir_make(const char *path)
{
    if (!path)
        return -1;
    if (uni_fs_exist(path) == 1)
        return 0;
    return mkdir_all(path) == 0 ? 0 : -1;
}

namespace {

// Removes what a rooted path names, a folder with everything in it (links are removed, never
// walked into).
int remove_rooted(const char *path)
{
    uint32_t mode = 0;
    if (pal_fs_mode(path, &mode) != 0)
        return 0; // nothing there
    if ((mode & 0170000) == 0040000) {
        PAL_DIR dir = nullptr;
        if (pal_dir_open(path, &dir) == 0) {
            PAL_DIR_ENTRY e = nullptr;
            while (pal_dir_read(dir, &e) == 0) {
                const char *name = nullptr;
                if (pal_dir_name(e, &name) != 0 || !name || !strcmp(name, ".") || !strcmp(name, ".."))
                    continue;
                char sub[PATH_MAX];
                if (snprintf(sub, sizeof sub, "%s/%s", path, name) < (int)sizeof sub)
                    remove_rooted(sub);
            }
            pal_dir_close(dir);
        }
    }
    return pal_fs_remove(path) == 0 ? 0 : -1;
}

} // namespace

int fr_dir_remove_all(const char *path)
{
    char p[PATH_MAX];
    if (!path || pkl_path(path, p, sizeof p) != 0)
        return -1;
    return remove_rooted(p);
}

int fr_file_read_all(const char *path, uint8_t **data, uint32_t *len)
{
    if (!path || !data || !len)
        return -1;
    int size = ufgetsize(path);
    if (size < 0)
        return -1;
    uint8_t *buf = (uint8_t *)pal_calloc(1, (size_t)size + 1);
    if (!buf)
        return -3;
    UF_FILE *fp = ufopen(path, "rb");
    if (!fp) {
        pal_free(buf);
        return -1;
    }
    int got = size ? ufread(fp, buf, size) : 0;
    ufclose(fp);
    if (got != size) {
        pal_free(buf);
        return -1;
    }
    *data = buf;
    *len = (uint32_t)size;
    return 0;
}
