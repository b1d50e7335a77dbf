// The file sets of sub-device replacement and the archive operations on the selected set: set 0 the
// local backup of the gateway's own radio files ("backup.tar" in the backup folder), set 1 gateway
// A's information ("gw_fr.tar" and "gw_fr.tar.gz" in the working folder), set 2 the new device's
// ("dev_fr.tar", "dev_fr.tar.gz"). Set 0 is selected except during a push, a pull or a final
// handling.
#pragma once

#define DEV_RPL_PATH_LEN 33   // a folder of at most 32 characters
#define DEV_RPL_FILE_LEN 64   // folder/name, at most 63 characters
#define DEV_RPL_RF_DIR "gw_rf_dir/" // staging folder under the working folder

typedef struct {
    const char *dir; // the selected set's folder
    const char *tar; // its archive name
    const char *gz;  // its compressed archive name, null for set 0
    char cache_path[DEV_RPL_PATH_LEN];
    char gw_tar[DEV_RPL_PATH_LEN];
    char gw_gz[DEV_RPL_PATH_LEN];
    char dev_tar[DEV_RPL_PATH_LEN];
    char dev_gz[DEV_RPL_PATH_LEN];
    char backup_path[DEV_RPL_PATH_LEN];
    char backup_tar[DEV_RPL_PATH_LEN];
} dev_rpl_file_set;

// Copies the folders (null: ""; longer than 32 characters: refused, -2) and selects set 0.
int dev_rpl_file_set_paths_set(const char *cache_path, const char *backup_path);
// 0, or -2 for a set other than 0, 1 and 2.
int dev_rpl_file_set_select(int set);
const dev_rpl_file_set *dev_rpl_file_set_get(void);
// "folder/name" of the selected set's archive (gz 0) or compressed archive (gz 1) into out
// (DEV_RPL_FILE_LEN bytes): 0, or -1 when the set has none or the path is too long.
int dev_rpl_file_set_path(int gz, char *out);

// Appends folder/name to the archive under its base name.
int dev_rpl_archive_file_add(const char *name, const char *folder);
// Writes the archive's entry name into folder/name.
int dev_rpl_archive_file_extract(const char *name, const char *folder);
int dev_rpl_archive_finish(void);
int dev_rpl_archive_gzip(void);
int dev_rpl_archive_gunzip(void);
int dev_rpl_archive_gz_remove(void);
int dev_rpl_archive_tar_remove(void);
// Unpacks the compressed archive, a gzip-compressed tar of an older gateway, into the working
// folder's DEV_RPL_RF_DIR (created first), where the pull callback reads: regular files under their
// base names only (folder entries are skipped); an absolute or ".." name, a link or any other kind
// of entry fails the unpack. 0, or -1.
int dev_rpl_archive_legacy_unpack(void);
