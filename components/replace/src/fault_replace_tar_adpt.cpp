// File operations on the backup archive in the work folder: add, finish, compress, uncompress and
// extract through qx_tar; removal of the work files; the legacy unpack and its copies.
#include "fault_replace_archive.h"

#include "fault_replace.h"
#include "group_scene_serve.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "qx_tar.h"
#include "uf_file.h"
#include "z3_nwk_info_file.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>

#include <string>

const char *const FR_ENTRY_NAME[FR_ENT_COUNT] = {
    "dev_version_flag_file", "devflag.ini",           "devices.txt",       "devices1.txt",
    "iaszone.txt",           "zigbee_net_valid_flag", "zigbeeNetInfo.txt", "zigbeeNetInfo_bak.txt",
    "sub_zg_devFile",        "engineer_dev_flag.ini", "normal_dev_flag.ini", Z3_NWK_INFO_KEY_FILE,
    GRP_SCE_FLAG_FILE,       GRP_SCE_SAVE_FILE,       GRP_SCE_SAVE_BAK_FILE, "dev_inf_extra",
};

namespace {

#define FR_CHECK_DIR "gw_fr_check"

std::string work(const char *name) { return std::string(fault_replace_work_path_get()) + "/" + name; }

std::string rf_dir() { return std::string(fault_replace_work_path_get()) + "/" + "/" FAULT_REPLACE_RF_DIR "/"; }

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// What a walk of the archive found: the entries' total and which of them it holds.
struct entry_tally {
    uint64_t total;
    bool seen[FR_ENT_COUNT];
};

// An entry of the archive is one a backup writes, and the archive stays within its bound.
int take_entry(void *user, const char *name, uint64_t size)
{
    entry_tally *t = (entry_tally *)user;
    for (int i = 0; i < FR_ENT_COUNT; i++) {
        if (strcmp(name, FR_ENTRY_NAME[i]) != 0)
            continue;
        t->seen[i] = true;
        t->total += size;
        if (size > FR_ENTRY_MAX || t->total > FR_ARCHIVE_MAX) {
            PR_ERR("archive entry %s refused: the archive passes %u bytes", name, (unsigned)FR_ARCHIVE_MAX);
            return QX_TAR_ERR_TOO_LARGE;
        }
        return 0;
    }
    PR_ERR("archive entry %.100s refused: no backup writes it", name);
    return QX_TAR_ERR_ENTRY;
}

// The network files in dir are whole: the selector holds its byte, and the network-information
// file reads completely as the Zigbee host reads it, key lines under the archive's storage key.
bool net_files_whole(const std::string &dir)
{
    int sel = ufgetsize((dir + FR_ENTRY_NAME[FR_ENT_NET_VALID]).c_str());
    if (sel < 1) {
        PR_ERR("archive refused: %s missing or empty", FR_ENTRY_NAME[FR_ENT_NET_VALID]);
        return false;
    }
    int rc = z3_nwk_info_copy_check((dir + FR_ENTRY_NAME[FR_ENT_NET_INFO]).c_str(), dir.c_str());
    if (rc != 0) {
        PR_ERR("archive refused: %s is not whole (%d)", FR_ENTRY_NAME[FR_ENT_NET_INFO], rc);
        return false;
    }
    return true;
}

// The restored files go to the storage side: the archive's entries must fit there.
bool fits_storage(uint64_t total)
{
    char *sto = wd_get_storage_path();
    uint64_t free_b = sto ? fr_free_bytes(sto) : UINT64_MAX;
    pal_free(sto);
    if (total > free_b) {
        PR_ERR("archive refused: %llu bytes, %llu free", (unsigned long long)total, (unsigned long long)free_b);
        return false;
    }
    return true;
}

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

uint64_t fr_free_bytes(const char *path)
{
    char p[PATH_MAX];
    struct statvfs st;
    if (!path || pkl_path(path, p, sizeof p) != 0 || statvfs(p, &st) != 0)
        return UINT64_MAX;
    return (uint64_t)st.f_bavail * (uint64_t)st.f_frsize;
}

int kora_fr_ungzip_tar_file(void)
{
    std::string tar = work(FAULT_REPLACE_TAR_NAME);
    uint64_t max = min_u64(FR_ARCHIVE_MAX, fr_free_bytes(fault_replace_work_path_get()));
    int rt = qx_tar_file_uncompress_max(work(FAULT_REPLACE_GZ_NAME).c_str(), tar.c_str(), max);
    if (rt != 0)
        ufdelete(tar.c_str()); // a partial archive is of no use, and a bomb's would fill the folder
    return rt;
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
    fr_dir_remove_all(dir.c_str()); // the folder holds this archive only, nothing of an earlier one
    if (fr_dir_make(dir.c_str()) != 0) {
        PR_ERR("mkdir %s fail.", dir.c_str());
        return -1;
    }
    // Regular files only, each under its base name: an entry's own path never chooses where a
    // file goes, so nothing lands outside the folder. The archive is refused whole when it does
    // not unpack, holds a name no backup writes, or passes the bounds.
    entry_tally t = {};
    uint64_t max = min_u64(FR_ARCHIVE_MAX, fr_free_bytes(fault_replace_work_path_get()));
    if (qx_tar_gz_unpack_flat_max(work(FAULT_REPLACE_GZ_NAME).c_str(), dir.c_str(), FR_ENTRY_MAX, max, take_entry,
                                  &t) != 0) {
        PR_ERR("legacy archive is not a gzip-compressed tar of files");
        fr_dir_remove_all(dir.c_str());
        return -1;
    }
    return 0;
}

int kora_fr_archive_check(int legacy)
{
    entry_tally t = {};
    std::string dir;
    if (legacy) {
        // The unpack took known names only: what it left is the archive.
        dir = rf_dir();
        for (int i = 0; i < FR_ENT_COUNT; i++) {
            int n = ufgetsize((dir + FR_ENTRY_NAME[i]).c_str());
            if (n >= 0)
                t.total += (uint64_t)n;
        }
    } else {
        int rt = qx_tar_walk(work(FAULT_REPLACE_TAR_NAME).c_str(), FR_ENTRY_MAX, take_entry, &t);
        if (rt != 0) {
            PR_ERR("archive refused: %d", rt);
            return rt;
        }
        // The network files come out into a folder of their own, to be read as the host reads them.
        dir = work(FR_CHECK_DIR) + "/";
        fr_dir_remove_all(dir.c_str());
        if (fr_dir_make(dir.c_str()) != 0) {
            PR_ERR("mkdir %s fail.", dir.c_str());
            return -1;
        }
        for (int e : {FR_ENT_NET_VALID, FR_ENT_NET_INFO, FR_ENT_NET_KEY})
            if (t.seen[e])
                kora_fr_untar_file(FR_ENTRY_NAME[e], dir.c_str());
    }
    bool ok = fits_storage(t.total) && net_files_whole(dir);
    if (!legacy)
        fr_dir_remove_all(dir.c_str());
    return ok ? 0 : QX_TAR_ERR_ENTRY;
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
