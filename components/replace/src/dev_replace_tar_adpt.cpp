// File sets of sub-device replacement and the archive operations on the selected one.
#include "dev_replace_tar_adpt.h"

#include "pal_log.h"
#include "pal_system.h"
#include "qx_tar.h"
#include "uf_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

dev_rpl_file_set s_set = {nullptr, nullptr, nullptr, "", "gw_fr.tar", "gw_fr.tar.gz", "dev_fr.tar", "dev_fr.tar.gz",
                          "", "backup.tar"};

bool copy_path(char *dst, const char *src)
{
    if (!src)
        src = "";
    if (strlen(src) >= DEV_RPL_PATH_LEN)
        return false;
    snprintf(dst, DEV_RPL_PATH_LEN, "%s", src);
    return true;
}

// folder + "/" + name, or empty when it does not fit.
std::string join(const char *folder, const char *name)
{
    std::string p = std::string(folder) + "/" + name;
    return p.size() < DEV_RPL_FILE_LEN ? p : std::string();
}

int remove_if_there(int gz)
{
    char p[DEV_RPL_FILE_LEN];
    if (dev_rpl_file_set_path(gz, p) != 0)
        return 0;
    if (ufaccess(p, F_OK) == 0 && ufdelete(p) != 0) {
        PR_ERR("remove %s failed", p);
        return -1;
    }
    return 0;
}

int stream_op(bool compress)
{
    char tar[DEV_RPL_FILE_LEN], gz[DEV_RPL_FILE_LEN];
    if (dev_rpl_file_set_path(0, tar) != 0 || dev_rpl_file_set_path(1, gz) != 0)
        return -1;
    return compress ? qx_tar_file_compress(tar, gz) : qx_tar_file_uncompress(gz, tar);
}

// folder/name and the selected archive handed to an add or an extract.
int member_op(const char *name, const char *folder, int (*op)(const char *file, const char *archive))
{
    char tar[DEV_RPL_FILE_LEN];
    if (!name || !folder || dev_rpl_file_set_path(0, tar) != 0) {
        PR_ERR("PARAM invalid.");
        return -1;
    }
    PR_DEBUG("tar_path:%s.", tar);
    std::string file = std::string(folder) + "/" + name;
    return op(file.c_str(), tar);
}

} // namespace

int dev_rpl_file_set_paths_set(const char *cache_path, const char *backup_path)
{
    if (!copy_path(s_set.cache_path, cache_path) || !copy_path(s_set.backup_path, backup_path)) {
        PR_ERR("folder too long");
        return -2;
    }
    return dev_rpl_file_set_select(0);
}

int dev_rpl_file_set_select(int set)
{
    switch (set) {
    case 0:
        s_set.dir = s_set.backup_path;
        s_set.tar = s_set.backup_tar;
        s_set.gz = nullptr;
        return 0;
    case 1:
        s_set.dir = s_set.cache_path;
        s_set.tar = s_set.gw_tar;
        s_set.gz = s_set.gw_gz;
        return 0;
    case 2:
        s_set.dir = s_set.cache_path;
        s_set.tar = s_set.dev_tar;
        s_set.gz = s_set.dev_gz;
        return 0;
    default:
        return -2;
    }
}

const dev_rpl_file_set *dev_rpl_file_set_get(void) { return &s_set; }

int dev_rpl_file_set_path(int gz, char *out)
{
    const char *name = gz ? s_set.gz : s_set.tar;
    if (!out || !s_set.dir || !name)
        return -1;
    std::string p = join(s_set.dir, name);
    if (p.empty())
        return -1;
    memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}

int dev_rpl_archive_file_add(const char *name, const char *folder) { return member_op(name, folder, qx_tar_file_add); }

int dev_rpl_archive_file_extract(const char *name, const char *folder)
{
    return member_op(name, folder, qx_tar_file_extract);
}

int dev_rpl_archive_finish(void)
{
    char tar[DEV_RPL_FILE_LEN];
    if (dev_rpl_file_set_path(0, tar) != 0)
        return -1;
    return qx_tar_finish(tar);
}

int dev_rpl_archive_gzip(void) { return stream_op(true); }
int dev_rpl_archive_gunzip(void) { return stream_op(false); }
int dev_rpl_archive_gz_remove(void) { return remove_if_there(1); }
int dev_rpl_archive_tar_remove(void) { return remove_if_there(0); }

int dev_rpl_archive_legacy_unpack(void)
{
    char gz[DEV_RPL_FILE_LEN];
    if (dev_rpl_file_set_path(1, gz) != 0)
        return -1;
    std::string dir = std::string(s_set.cache_path) + DEV_RPL_RF_DIR;
    if (mkdir_all(dir.c_str()) != 0) {
        PR_ERR("mkdir %s fail.", dir.c_str());
        return -1;
    }
    return qx_tar_gz_unpack_flat(gz, dir.c_str());
}
