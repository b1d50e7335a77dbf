// The backup archive in the work folder: its file operations, the gateway's own configuration
// entries ("grp_sce_*" files and "dev_inf_extra") and the transfer through cloud file storage.
#pragma once

#include <stdint.h>

// Archive operations: 0 or the tar module's error (-1 for a null argument).
int kora_fr_tar_add_file(const char *name, const char *folder);
int kora_fr_tar_finish(void);
int kora_fr_gzip_tar_file(void);
int kora_fr_ungzip_tar_file(void);
int kora_fr_untar_file(const char *name, const char *folder);
int kora_fr_del_gz_file(void);
int kora_fr_del_tar_file(void);
// Unpacks work/gw_fr.tar.gz as a legacy gzip-compressed tar into work/gw_rf_dir/ (regular files
// under their base names only): 0 once the folder exists, -1 when it cannot be made.
int kora_fr_legacy_unpack(void);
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
