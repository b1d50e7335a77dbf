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
#include <zlib.h>

#include <string>

namespace {

std::string work(const char *name) { return std::string(fault_replace_work_path_get()) + "/" + name; }

std::string rf_dir() { return std::string(fault_replace_work_path_get()) + "/" + "/" FAULT_REPLACE_RF_DIR "/"; }

// Every entry a backup archive holds (the Zigbee handler's files, then the gateway's own).
const char *const ARCHIVE_ENTRIES[] = {
    "dev_version_flag_file", "devflag.ini",          "devices.txt",       "devices1.txt",
    "iaszone.txt",           "zigbee_net_valid_flag", "zigbeeNetInfo.txt", "zigbeeNetInfo_bak.txt",
    "sub_zg_devFile",        "engineer_dev_flag.ini", "normal_dev_flag.ini", "grp_sce_flag_file",
    "grp_sce_save_file",     "grp_sce_save_bak_file", "dev_inf_extra",
};

bool path_of(const char *name, const char *folder, std::string *out)
{
    if (!name || !folder) {
        PR_ERR("PARAM invalid.");
        return false;
    }
    *out = std::string(folder) + "/" + name;
    return true;
}

// A gzip stream (zlib's gzip decoder, concatenated members included) into a plain file.
int gunzip_to(const char *src, const char *dst)
{
    void *in = nullptr, *out = nullptr;
    if (fr_file_open_pair(src, dst, &in, &out) != 0)
        return -1;
    uint8_t *ib = (uint8_t *)pal_malloc(QX_TAR_BUF_LEN);
    uint8_t *ob = (uint8_t *)pal_malloc(QX_TAR_BUF_LEN);
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    int rt = ib && ob ? 0 : -3;
    if (rt == 0 && inflateInit2(&zs, 15 + 16) != Z_OK)
        rt = -1;
    int zr = Z_OK;
    while (rt == 0 && zr != Z_STREAM_END) {
        if (zs.avail_in == 0) {
            int n = ufread(in, ib, QX_TAR_BUF_LEN);
            if (n <= 0) {
                rt = -1; // ended early
                break;
            }
            zs.next_in = ib;
            zs.avail_in = (uInt)n;
        }
        zs.next_out = ob;
        zs.avail_out = QX_TAR_BUF_LEN;
        zr = inflate(&zs, Z_NO_FLUSH);
        if (zr != Z_OK && zr != Z_STREAM_END) {
            rt = -1;
            break;
        }
        int have = QX_TAR_BUF_LEN - (int)zs.avail_out;
        if (have > 0 && ufwrite(out, ob, have) != have)
            rt = -1;
    }
    if (ib && ob)
        inflateEnd(&zs);
    pal_free(ib);
    pal_free(ob);
    ufclose(in);
    ufclose(out);
    return rt;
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
    // The entries are taken by the names a backup archive holds and written under those names:
    // an entry's own name never chooses where a file goes, so nothing lands outside the folder.
    std::string tar = dir + "legacy.tar";
    if (gunzip_to(work(FAULT_REPLACE_GZ_NAME).c_str(), tar.c_str()) == 0) {
        for (const char *name : ARCHIVE_ENTRIES)
            qx_tar_file_extract((dir + name).c_str(), tar.c_str());
    } else {
        PR_ERR("legacy archive is not a gzip stream");
    }
    ufdelete(tar.c_str());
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
