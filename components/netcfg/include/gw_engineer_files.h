// The engineering folder's files: the product list of the installer's tool ("sub_dev.config"),
// whole-file reads, the end-of-engineering copy of the stores into the storage folder and the
// removal of the configuration files.
#pragma once

#include <stdint.h>

struct cJSON;

// The engineering folder, ending with a separator ("" before gw_engineer_init_pre).
const char *engr_config_path_get(void);
// 0 with the file's whole text, zero-terminated (pal_free); -2 null arguments; -1 missing,
// unreadable or short; -3 no memory.
int engr_read_file(const char *path, char **out);
int kora_iot_read_file(const char *path, char **out);
// Stores the tool's product list as "sub_dev.config" (mode 0600, written whole to a temporary
// name, synced and renamed): 0; -2 null text; -1 the file could not be written whole.
int gw_engineer_add_sub_dev_to_list(const char *text, uint32_t len);
// The product object of "sub_dev.config" whose "pid" equals product_id ignoring case, taken out
// for the caller (cJSON_Delete): 0; -2 null arguments; -8 damaged file; -9 no "products"; -6 not
// found; else the read's code.
int engr_gw_get_schema(const char *product_id, struct cJSON **out);
// 1 when path exists; else deletes "engineer_stat" and answers 0.
int engr_path_check(const char *path);
// Copies the key-value store pair ("kora_user.db", "kora_enckey.db", after a checkpoint of the open
// store so that its data file holds every change) and the Zigbee files from the engineering
// folder into its parent folder, each through a synced temporary file and a rename;
// the pair is renamed only once both copies are complete. 0; -1 without "kora_user.db" (nothing
// copied) or when any present file failed to copy (the others are still copied).
int engr_config_files_sync(void);
// The same copy between two given folders (logical paths): the application's end-of-engineering
// sync serves through it.
int engr_config_dir_sync(const char *from_dir, const char *to_dir);
// Copies one file (logical paths) through a synced temporary file and a rename, so the target is
// whole, old or new: 0; 1 when the source does not exist; -1 on failure; -2 null arguments.
int engr_file_copy(const char *from, const char *to);
// The names engr_config_dir_sync copies, null-terminated.
extern const char *const engr_config_sync_files[];
// Deletes "cloud.config", "app.config" and "sub_dev.config" of the engineering folder: 0.
int engr_config_files_remove(void);
// The engineering reset: the tools get the gateway's reset notice (LAN command 227), then the
// application's reset callback runs, or without one engr_config_files_remove. Its result.
int engr_gw_reset(void);
// The installer's linkage list of one type (0 or 1): a "totalCount" of 0 clears the type's rules;
// a "gmtModified" equal to the stored one changes nothing; otherwise the type's rules are replaced
// by the list's (cleared again when storing fails). 0; -9 without either number; -1 when storing
// failed. *err (when given) points at a fixed error text on failure, else null.
int engr_linkage_sync_check(uint8_t linkage_type, const struct cJSON *data, const char **err);
