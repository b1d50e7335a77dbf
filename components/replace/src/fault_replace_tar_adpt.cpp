// File operations on the backup archive in the work folder: add, finish, compress, uncompress and
// extract through qx_tar; removal of the work files; the legacy unpack and its copies.
#include "fault_replace_archive.h"

#include "fault_replace.h"
#include "pal_log.h"
#include "pal_system.h"
#include "qx_tar.h"
#include "uf_file.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

std::string work(const char *name) { return std::string(fault_replace_work_path_get()) + "/" + name; }

std::string rf_dir() { return std::string(fault_replace_work_path_get()) + "/" + "/" FAULT_REPLACE_RF_DIR "/"; }

bool path_of(const char *name, const char *folder, std::string *out)
{
    if (!name || !folder) {
        PR_ERR("PARAM invalid.");
        return false;
    }
    *out = std::string(folder) + "/" + name;
    return true;
}

} // namespace

int kora_fr_tar_add_file(const char *name, const char *folder)
{
    std::string p;
    if (!path_of(name, folder, &p))
        return -1;
    return qx_tar_file_add(p.c_str(), work(FAULT_REPLACE_TAR_NAME).c_str());
}

int kora_fr_tar_finish(void) { return qx_tar_finish(work(FAULT_REPLACE_TAR_NAME).c_str()); }

int kora_fr_gzip_tar_file(void)
{
    return qx_tar_file_compress(work(FAULT_REPLACE_TAR_NAME).c_str(), work(FAULT_REPLACE_GZ_NAME).c_str());
}

int kora_fr_ungzip_tar_file(void)
{
    return qx_tar_file_uncompress(work(FAULT_REPLACE_GZ_NAME).c_str(), work(FAULT_REPLACE_TAR_NAME).c_str());
}

int kora_fr_untar_file(const char *name, const char *folder)
{
    std::string p;
    if (!path_of(name, folder, &p))
        return -1;
    return qx_tar_file_extract(p.c_str(), work(FAULT_REPLACE_TAR_NAME).c_str());
}

int kora_fr_del_gz_file(void)
{
    std::string p = work(FAULT_REPLACE_GZ_NAME);
    if (ufaccess(p.c_str(), 0) == 0)
        ufdelete(p.c_str());
    return 0;
}

int kora_fr_del_tar_file(void)
{
    std::string p = work(FAULT_REPLACE_TAR_NAME);
    if (ufaccess(p.c_str(), 0) == 0)
        ufdelete(p.c_str());
    return 0;
}

int kora_fr_legacy_unpack(void)
{
    std::string dir = rf_dir();
    if (fr_dir_make(dir.c_str()) != 0) {
        PR_ERR("mkdir %s fail.", dir.c_str());
        return -1;
    }
    // Regular files only, each under its base name: an entry's own path never chooses where a
    // file goes, so nothing lands outside the folder. A refused archive leaves the files without.
    if (qx_tar_gz_unpack_flat(work(FAULT_REPLACE_GZ_NAME).c_str(), dir.c_str()) != 0)
        PR_ERR("legacy archive is not a gzip-compressed tar of files");
    return 0;
}

int kora_fr_copy_from_rf_dir(const char *name, const char *folder)
{
    std::string dst;
    if (!path_of(name, folder, &dst))
        return -1;
    std::string src = rf_dir() + "/" + name;
    if (ufaccess(src.c_str(), 0) != 0)
        return 0;
    fr_file_copy(src.c_str(), dst.c_str());
    return 0;
}
