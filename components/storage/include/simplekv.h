// The gateway layer's persistent key-value store: one data file "kora_user.db" (a fixed header
// area and a value area), its backup copy "kora_user.db_bak" and the key file "kora_enckey.db",
// all in the storage directory given at open (used as a plain prefix, so it ends with "/").
//
// Keys are texts of at most 32 characters; values are byte strings of 1 to 65519 bytes, stored
// AES-128-ECB-encrypted with a CRC-32 each. Files of the older plain layouts (versions 0 and 1) are
// converted to version 2 when opened, when their header area verifies in its own layout and their
// values are plain and match their CRCs; any other such file is set aside (below) unconverted.
//
// A change is acknowledged (its call returns 0) after one write and one sync: its entry in the
// journal "kora_user.db_jnl" (the value and the header sectors it changed). The data file is brought
// up to date from the journal and synced at a checkpoint, after which the journal is emptied:
// after SIMPLEKV_CKPT_CHANGES changes or SIMPLEKV_CKPT_BYTES of journal (on the system work
// queue), SIMPLEKV_CKPT_SECONDS after the first change since the last checkpoint (on the checkpoint
// timer), before a backup copy or a compaction, and at close. So the backup file and a closed
// store's data file hold every change; between checkpoints only the data file with its journal
// does. An open replays the journal's complete entries in order and checkpoints. A change that a
// crash or a power cut interrupts is there whole or not at all; every acknowledged one is there.
// The data file is copied to the backup two minutes after the first change of a burst.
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
// The rest of the system reaches the store only through kv_storage.h, which serialises callers.
#pragma once

#include <stdint.h>

// Result codes besides the common ones (see the functions).
#define SIMPLEKV_ERR_FULL (-100)           // no record free and the table full
#define SIMPLEKV_ERR_VALUE_TOO_LONG (-101) // a value above 65519 bytes (its ciphertext would
                                           // pass the 16-bit stored length)
#define SIMPLEKV_ERR_WRITE (-7)            // the journal entry failed: the change is not made
#define SIMPLEKV_ERR_KEY_FILE (-9)         // open refused: the key file cannot be saved

#define SIMPLEKV_BACKUP_DELAY_MS 120000u

// Checkpoint defaults. 64 changes: the data file's sync is shared by many changes, while a rewrite
// of a handful of keys (the usual burst of settings) never waits long in the journal. 30 s: an idle
// gateway's data file holds everything half a minute after its last change, well before the
// backup copy. 64 KiB: the journal stays small beside the data file (at least 28700 bytes) and an
// open replays it in a few milliseconds, whatever the size of the values. Each journal file is
// given twice this length (zeros) when it is emptied, so that a change's sync never grows it.
#define SIMPLEKV_CKPT_CHANGES 64u
#define SIMPLEKV_CKPT_SECONDS 30u
#define SIMPLEKV_CKPT_BYTES (64u * 1024u)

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

// The checkpoint step (what the checkpoint timer and the count and size triggers run): brings the
// data file up to date from the journal, syncs it and empties the journal. 0; -1 closed; -2 the data
// file cannot be written or synced, -3 the journal cannot be emptied (the journal keeps every change
// until a later checkpoint succeeds).
int simplekv_checkpoint_now(void);
// Changes in the journal since the last checkpoint, -1 when closed.
int simplekv_checkpoint_pending(void);
// Checkpoint settings, kept while the process runs: after how many changes, how many seconds after
// the first change, and at how many journal bytes; 0 keeps a setting's default. -2 for more than a
// day or more than 4 MiB.
int simplekv_set_checkpoint(uint32_t changes, uint32_t seconds, uint32_t journal_bytes);
