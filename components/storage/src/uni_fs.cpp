// Directory helpers.
#include <string.h>

#include "pal_fs.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"
#include "uf_path.h"
#include "uni_utilities.h"

namespace {

// path is the caller's spelling and goes to the log alone; fail_fmt must take a string and then an
// int.
int exists(const char *rooted, const char *path, bool *exist, const char *fail_fmt) {
    int ret = pal_fs_is_exist(rooted, exist);
    if (ret != 0) PR_ERR(fail_fmt, path, ret);
    return ret;
}

} // namespace

int uni_fs_mkdir(const char *path) {
    UF_PATH(p, path, return -2);
    bool exist = false;
    int ret = exists(p, path, &exist, "fs path:%s,ret:%d");
    if (ret != 0) return ret;
    // An entry already there counts as success, which lets mkdir_all call this for every prefix of
    // a path.
    if (exist) return 0;
    ret = pal_fs_mkdir(p);
    if (ret != 0) {
        PR_ERR("mkdir fail:%d, path:%s", ret, path);
        return ret;
    }
    return 0;
}

int mkdir_all(const char *path) {
    if (!path) return -2;
    PR_DEBUG("mkdir_all:%s", path);
    char *copy = mm_strdup(path);
    if (!copy) return -3;
    int ret = 0;
    if (copy[0] != '\0') {
        // Starting at the second character keeps a leading slash from giving an empty prefix:
        // "/a/b" makes "/a", then "/a/b".
        for (char *p = copy + 1;; p++) {
            if (*p == '/' || *p == '\0') {
                char saved = *p;
                *p = '\0';
                ret = uni_fs_mkdir(copy);
                *p = saved;
                // The end is tested on the saved character, before p could step past the
                // terminator.
                if (ret != 0 || saved == '\0') break;
            }
        }
    }
    pal_free(copy);
    return ret;
}

int uni_fs_remove(const char *path) {
    UF_PATH(p, path, return -2);
    bool exist = false;
    int ret = exists(p, path, &exist, "fs path:%s, ret:%d");
    if (ret != 0) return ret;
    // Removing what is not there succeeds, so a repeated removal is harmless.
    if (!exist) return 0;
    ret = pal_fs_remove(p);
    if (ret != 0) {
        PR_ERR("fs_rmv fail:%d, path:%s", ret, path);
        return ret;
    }
    return 0;
}

int uni_fs_exist(const char *path) {
    UF_PATH(p, path, return 0);
    bool exist = false;
    // A failed lookup also reads as 0, so 0 does not prove that the path is absent.
    if (exists(p, path, &exist, "fs path:%s, ret:%d") != 0) return 0;
    return exist ? 1 : 0;
}

int uni_fs_is_readable(const char *path) {
    UF_PATH(p, path, return 0);
    uint32_t mode = 0;
    if (pal_fs_mode(p, &mode) != 0) return 0;
    // Octal 0400 is the owner's read bit; the group and other bits are not looked at.
    return (mode & 0400) ? 1 : 0;
}

int uni_fs_is_writable(const char *path) {
    UF_PATH(p, path, return 0);
    uint32_t mode = 0;
    if (pal_fs_mode(p, &mode) != 0) return 0;
    return (mode & 0200) ? 1 : 0;
}
