// Thread-safe face of the key-value store (simplekv.h): one more mutex around every call into the
// store, writes that would not change a value skipped, and the store's result codes turned into
// the layer's common ones.
#pragma once

#include <stdint.h>

#define KVS_ERR_NOT_OPENED (-23) // the store has not been opened
#define KVS_ERR_NOT_FOUND (-6)   // key not stored (read, fuzzy read, typed read)
#define KVS_ERR_DAMAGED (-19)    // the stored value fails its check
#define KVS_ERR_READ (-18)       // a typed read failed for another reason

int kvs_init(const char *path, const uint8_t *key, uint32_t key_len);
int kvs_uninit(void);
// The end of the process: the key-value store and every open record database synced and closed.
void gw_storage_sync_close(void);
// Writes unless the stored value has the same bytes (then 0 and nothing is touched).
int kvs_write(const char *key, const uint8_t *data, uint32_t len);
int kvs_read(const char *key, uint8_t **data, uint32_t *len);
int kvs_fuzzy_read(const char *prefix, uint32_t *index, uint8_t **data, uint32_t *len);
int kvs_free(void *buf);
int kvs_delete(const char *key);
int kvs_fuzzy_delete(const char *prefix);
int kvs_exist(const char *key, int *exist);
int kvs_format(void);
int kvs_rebuild(void);
char *kvs_get_path(void);

// The protected copy: this system keeps none.
int kvs_protected_write(const char *key, const uint8_t *data, uint32_t len);
int kvs_protected_read(const char *key, uint8_t **data, uint32_t *len);
int kvs_protected_delete(const char *key);
