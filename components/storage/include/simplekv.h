// The gateway layer's persistent key-value store: one data file "kora_user.db" (a fixed header
// area and a value area), its backup copy "kora_user.db_bak" and the key file "kora_enckey.db",
// all in the storage directory given at open (used as a plain prefix, so it ends with "/").
//
// Keys are texts of at most 32 characters; values are byte strings of 1 to 65519 bytes, stored
// AES-128-ECB-encrypted with a CRC-32 each. Every change writes and syncs only the header sectors
// it changed (two syncs a change); the data file is copied to the backup two minutes after the first
// change of a burst. Files of the older plain layouts (versions 0 and 1) are converted to version 2
// when opened.
//
// Crash safety: a new value never overwrites the live value of its key (it goes to a free or a
// new slot), and the header sectors of every change are first written and synced to
// "kora_user.db_jnl", so that a header area that a crash left half-written is mended from there.
// A write that returned 0 survives a crash; the write that a crash interrupts leaves its key with
// its old or its new value.
//
// Damage found at open: a header area that fails its CRC is mended when one flipped bit explains
// it, else the backup is taken. A value that fails its check (CRC, a cut file, its padding) costs
// only its own key: the key is taken from the backup when the backup's copy is good, else dropped,
// and either is logged at error level with the key's name; the damaged data file is kept as
// "kora_user.db.bad". When most values fail to decrypt, the key file is not the values' key: the
// store's files are set aside ("<file>.aside.<n>"), as when the key file is lost, and a new store
// begins; nothing is read through the wrong key.
//
// The key file: when it cannot be saved (a new key, or the store key kept for a plain file), the
// open is refused with SIMPLEKV_ERR_KEY_FILE (-9) rather than run under a key that the next start
// would not have.
//
// The rest of the system reaches the store only through kv_storge.h, which serialises callers.
#pragma once

#include <stdint.h>

// Result codes besides the common ones (see the functions).
#define SIMPLEKV_ERR_FULL (-100)           // no record free and the table full
#define SIMPLEKV_ERR_VALUE_TOO_LONG (-101) // a value above 65519 bytes (its ciphertext would
                                           // pass the 16-bit stored length)
#define SIMPLEKV_ERR_WRITE (-7)            // a data or header write failed; the store is as before
#define SIMPLEKV_ERR_KEY_FILE (-9)         // open refused: the key file cannot be saved

#define SIMPLEKV_BACKUP_DELAY_MS 120000u

// Opens or creates the store; key is the store key (16 bytes), taken as the value key for a data
// file of the plain layouts that has no key file yet. 0 also when already open.
int simplekv_open(const char *path, const uint8_t *key, uint32_t key_len);
int simplekv_close(void);

int simplekv_write(const char *key, const uint8_t *data, uint32_t len);
// The value in a new buffer (the value, its padding bytes, then a zero byte), freed with
// simplekv_free. -3 no such key, -6 the stored value fails its CRC, -1 to -3 its padding fails.
int simplekv_read(const char *key, uint8_t **data, uint32_t *len);
// The index-th key (from 1; 0 counts as 1) that begins with the prefix, ignoring case; on success
// the index is increased by 1.
int simplekv_fuzzy_read(const char *prefix, uint32_t *index, uint8_t **data, uint32_t *len);
int simplekv_delete(const char *key);
int simplekv_fuzzy_delete(const char *prefix);
int simplekv_exist(const char *key); // 0 stored, -3 not
int simplekv_free(void *buf);
int simplekv_format(void);
// Compacts the data file. A rebuild that fails leaves the store as it was.
int simplekv_rebuild(void);
int simplekv_dump(void);
int simplekv_remove_files(void);
// A new copy of the storage path (freed with pal_free), or null when closed.
char *simplekv_get_path(void);

// The step the backup timer runs (on the "wq_system" work queue): copies the data file to the
// backup now. Returns 0, or a negative code (-1 when the store is closed).
int simplekv_backup_now(void);
// 1 while a backup copy is scheduled (the backup timer runs), 0 when not, -1 when closed.
int simplekv_backup_pending(void);
