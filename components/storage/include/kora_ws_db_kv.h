// Entry points of the key-value store for the rest of the gateway layer, and typed records: a
// table of named, typed fields of a C structure stored as one flat JSON object under one key.
//
// The store is opened once at start-up by ws_db_init with the storage directory; its success is
// announced on the event bus as "db.init".
#pragma once

#include <stdint.h>

#define EVENT_DB_INIT "db.init"

// Field types of a typed record.
#define WD_FT_INT8 0   // 1 byte, -128..127
#define WD_FT_UINT8 1  // 1 byte, 0..255
#define WD_FT_INT16 2  // 2 bytes, -32768..32767
#define WD_FT_UINT16 3 // 2 bytes, 0..65535
#define WD_FT_INT32 4  // 4 bytes
#define WD_FT_BOOL 5   // 4 bytes, 0 or 1; written as true or false
#define WD_FT_STRING 6 // len bytes, NUL-terminated; written as a JSON string, "null" when empty
#define WD_FT_RAW 7    // len bytes; written in Base64, "null" when len is 0

typedef struct {
    const char *name; // JSON member name
    uint8_t type;     // WD_FT_*
    void *value;      // the field's storage in the caller's structure
    uint16_t len;     // storage size: buffer size of a string, byte count of raw bytes, width
} wd_field_desc;

// Store key: taken as the value key for a data file of the plain layouts that has no key file yet.
// The default is built at run time from material built into the program; a configuration may set
// another before ws_db_init. The key is never logged.
int ws_db_set_store_key(const uint8_t *key, uint32_t len);

int ws_db_init(const char *path, const uint8_t *key); // key: 16 bytes, or null for the store key
int ws_db_uninit(void);

int wd_common_write(const char *key, const uint8_t *data, uint32_t len);
int wd_common_read(const char *key, uint8_t **data, uint32_t *len);
int wd_common_fuzzy_read(const char *prefix, uint32_t *index, uint8_t **data, uint32_t *len);
int wd_common_free(void *buf);
int wd_common_delete(const char *key);
int wd_common_fuzzy_delete(const char *prefix);
int wd_common_exist(const char *key, int *exist);
int wd_common_format(void);
int wd_common_rebuild(void);
char *wd_get_storage_path(void); // freed with pal_free

int wd_protected_write(const char *key, const uint8_t *data, uint32_t len);
int wd_protected_read(const char *key, uint8_t **data, uint32_t *len);
int wd_protected_delete(const char *key);

int wd_user_param_write(const uint8_t *data, uint32_t len);
int wd_user_param_read(uint8_t **data, uint32_t *len);
int wd_ffs_keys_write(const uint8_t *data, uint32_t len);
int wd_ffs_keys_read(uint8_t **data, uint32_t *len);

// Typed records. Serialise: the text in a new buffer (freed with wd_utils_free) and its length
// without the NUL; 0, -3 no memory, -1 unknown field type. Strings are JSON-escaped.
int wd_utils_serialize(const wd_field_desc *fields, uint32_t cnt, char **out, uint32_t *out_len);
int wd_utils_free(char *buf);
// Fills the fields from the text: 0; -8 not JSON; -9 a member of the wrong JSON type; -1 a number
// out of range, a string or Base64 value too long for its field, or an unknown field type. A
// missing member zeroes its field. A null raw-bytes member sets its len to 0.
int wd_utils_deserialize(const char *text, wd_field_desc *fields, uint32_t cnt);
int wd_fields_write(const char *key, const wd_field_desc *fields, uint32_t cnt);
// -6 when the key is not stored, -18 when the read fails otherwise.
int wd_fields_read(const char *key, wd_field_desc *fields, uint32_t cnt);
