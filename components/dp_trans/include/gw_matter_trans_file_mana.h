// The translation-file store: the engine's translation files in one storage directory, one file
// per product and file type, each remembered by a 164-byte record of the record table
// "trans_file_node"; at start every recorded file is loaded into the file map under its file key.
// Downloads are written plain or decrypted (AES-128-CBC, PKCS#7). One lock serialises every
// operation and the counters (file count, flash use and their limits).
#pragma once

#include <stdint.h>

#define TRANS_FILE_NODE_RCD_NAME "trans_file_node"
#define TRANS_FILE_ENGINE_VER "0.0.12"
#define TRANS_FILE_PRO_BRIDGE 2 // ".json", carries a Matter description
#define TRANS_FILE_PRO_ZIGBEE 3 // ".Z"
#define TRANS_FILE_NAME_LEN 64
#define TRANS_FILE_VER_LEN 16
#define TRANS_FILE_RCD_MIN 25 // the record table holds at least this many records
#define TRANS_FILE_BACKUP_KEY_FMT "%s_b"

// 164 bytes, stored as it stands.
typedef struct {
    int32_t pro_type;
    char name[TRANS_FILE_NAME_LEN];
    char key[TRANS_FILE_NAME_LEN];
    char Fver[TRANS_FILE_VER_LEN];
    char Ever[TRANS_FILE_VER_LEN];
} trans_file_node;

static_assert(sizeof(trans_file_node) == 164, "trans_file_node is 164 bytes");

#ifdef __cplusplus
extern "C" {
#endif

// Results: 0, -1 failure, -2 invalid parameter, -3 out of memory, else the map's or store's code.
int gw_matter_trans_file_init(const char *dir, int trans_file_sto_max);
int gw_matter_trans_file_clean(void);
// 1 when the file map holds "<e1>_<e2>_<pro_type>", else 0.
int gw_matter_trans_file_exist(const char *e1, const char *e2, int pro_type);
int gw_matter_trans_file_ver_get(const char *file_key, char *ver);
// *key_part and *ver are new texts (pal_free). Names: [A-Za-z0-9._-], no leading "." or "..",
// at most 63 characters, "<e1>_<e2>_<version><suffix>".
int gw_matter_trans_file_name_check(const char *name, char **key_part, char **ver, int pro_type);
int gw_matter_trans_file_add(const char *name, int pro_type);
int gw_matter_trans_file_update(const char *name, int pro_type);
int gw_matter_trans_file_remove(const char *file_key);
int kora_matter_trans_file_storage(const char *name, const uint8_t *data, uint32_t len);
int kora_matter_trans_file_decode_storage(const char *name, const uint8_t *data, uint32_t len, const char *key);
int gw_matter_trans_file_flash_check(uint32_t size);
int gw_matter_trans_file_num_check(void);
int gw_matter_trans_file_delete_by_name(const char *name);
int gw_matter_trans_file_dir_import(const char *dir);
int gw_matter_trans_file_global_reload(void);
// The record of a file key: 0 and *out, else the store's code.
int gw_matter_trans_file_node_get(const char *file_key, trans_file_node *out);
// The full path of a stored file's name (-1 without a storage directory or for a refused name).
int gw_matter_trans_file_full_path(const char *name, char *out, uint32_t size);

// Counters.
void gw_matter_trans_file_num_add(void);
void gw_matter_trans_file_num_sub(void);
void gw_matter_trans_file_num_reset(void);
int gw_matter_trans_file_num_get(void);
void gw_matter_trans_file_num_limit_set(int limit);
int gw_matter_trans_file_num_limit_get(void);
void gw_matter_trans_file_flash_add(int size);
void gw_matter_trans_file_flash_sub(int size);
void gw_matter_trans_file_flash_reset(void);
int gw_matter_trans_file_flash_get(void);
void dp_engine_file_flash_limit_set(int limit);
int dp_engine_file_flash_limit_get(void);

#ifdef __cplusplus
}
#endif
