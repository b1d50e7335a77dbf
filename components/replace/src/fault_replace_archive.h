// The backup archive in the work folder: its file operations, the gateway's own configuration
// entries ("grp_sce_*" files and "dev_inf_extra") and the transfer through cloud file storage.
#pragma once

#include <stdint.h>

// What the archive holds, in the order a backup adds it: the Zigbee handler's entries, then the
// gateway's own configuration entries. A restore takes no other name.
enum fr_entry {
    FR_ENT_VER_FLAG,
    FR_ENT_DEVFLAG,
    FR_ENT_DEVICES,
    FR_ENT_DEVICES1,
    FR_ENT_IASZONE,
    FR_ENT_NET_VALID, // the selector of the network-information copy written last
    FR_ENT_NET_INFO,  // the network-information file (its EUI64 names the faulty coordinator)
    FR_ENT_NET_INFO_BAK,
    FR_ENT_RCD_DUMP,
    FR_ENT_ENGR_FLAG,
    FR_ENT_NORMAL_FLAG,
    FR_ENT_NET_KEY, // the storage key of the network files' protected key lines
    FR_ENT_GRP_FLAG,
    FR_ENT_GRP_SAVE,
    FR_ENT_GRP_SAVE_BAK,
    FR_ENT_DEV_INF_EXTRA,
    FR_ENT_COUNT
};
extern const char *const FR_ENTRY_NAME[FR_ENT_COUNT];

// Bounds of a restore. The largest entries a backup writes come from the gateway's tables: the
// Zigbee device tables (1000 entries of at most about 150 characters), the record dump and
// "dev_inf_extra" (1024 sub-devices of about 200 bytes each), the group-scene texts (a few
// hundred kilobytes for a full home): well under 1 MiB an entry and 3 MiB in all. Twice that and
// more is never a backup: an entry above 4 MiB, an archive above 8 MiB, or a stored object above
// the archive's bound with the header, deflate's worst-case growth and the padding, is refused.
#define FR_ENTRY_MAX (4u << 20)
#define FR_ARCHIVE_MAX (8u << 20)
#define FR_OBJECT_MAX (128u + FR_ARCHIVE_MAX + (FR_ARCHIVE_MAX >> 10) + 16u)

// Free bytes of the file system that holds the logical path (for an unprivileged writer); no
// bound (UINT64_MAX) when it cannot be examined.
uint64_t fr_free_bytes(const char *path);

// Archive operations: 0 or the tar module's error (-1 for a null argument).
int kora_fr_tar_add_file(const char *name, const char *folder);
int kora_fr_tar_finish(void);
int kora_fr_gzip_tar_file(void);
// Inflates within min(FR_ARCHIVE_MAX, the work folder's free space): beyond it the partial plain
// archive is removed and QX_TAR_ERR_TOO_LARGE returned.
int kora_fr_ungzip_tar_file(void);
int kora_fr_untar_file(const char *name, const char *folder);
int kora_fr_del_gz_file(void);
int kora_fr_del_tar_file(void);
// Unpacks work/gw_fr.tar.gz as a legacy gzip-compressed tar into work/gw_rf_dir/ (regular files
// under their base names only, folders skipped), within the bounds of a restore and taking only
// the names of FR_ENTRY_NAME: 0; -1 when the folder cannot be made or the archive is refused.
int kora_fr_legacy_unpack(void);
// Checks the unpacked archive before anything of it is restored: the plain archive (or, legacy,
// the unpack folder) holds only entries of FR_ENTRY_NAME within the bounds, their total fits the
// storage folder's free space, and the network files are whole (the selector and a complete
// network-information file, readable as the Zigbee host reads it). 0, else the refusal's code.
int kora_fr_archive_check(int legacy);
// Copies work/gw_rf_dir/name over folder/name: 0, -3 without memory.
int kora_fr_copy_from_rf_dir(const char *name, const char *folder);

// Transfer of the archive through the cloud file storage service.
typedef int (*FR_BACKUP_HEADER_CB)(const uint8_t *data, uint32_t len, int *header_len, char *path,
                                   uint32_t path_size);
int fr_backup_file_upload(const char *local_path, const uint8_t *header, int header_len);
int fr_backup_file_download(const char *dev_id, FR_BACKUP_HEADER_CB parse_cb);

// The gateway's own configuration entries.
int kora_gw_flt_rpl_cfg_backup(void);
int kora_gw_flt_rpl_cfg_restore(int legacy);
int kora_gw_flt_rpl_cfg_clear(void);
int __create_file_dev_inf_extra(void);
int __kora_gw_flt_rpl_dev_inf_load(void);
// Frees the loaded device list.
void kora_gw_flt_rpl_dev_inf_free(void);

// File helpers of replacement (plain file operations, never a shell command).
// Opens a file that holds a gateway's keys or records: created readable by its owner only.
void *fr_file_open_private(const char *path, const char *mode);
// Opens src for reading and dst (owner only) for writing: 0, or -1 with neither open.
int fr_file_open_pair(const char *src, const char *dst, void **in, void **out);
// Copies src over dst (created or truncated): 0, -1 when either cannot be opened or a write fails.
int fr_file_copy(const char *src, const char *dst);
// Removes a folder with everything in it (links are removed, not followed): 0 or -1.
int fr_dir_remove_all(const char *path);
// Creates a folder when missing: 0 or -1.
int fr_dir_make(const char *path);
// Reads a whole file into a new buffer (pal_free) with one NUL after it: 0, -1 open/read, -3.
int fr_file_read_all(const char *path, uint8_t **data, uint32_t *len);
