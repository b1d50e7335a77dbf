// Record databases: named files of records with an optional key of at most 31 characters, kept in
// "<storage path>/rcdDb/<name>.rdb" with a backup copy "<name>.rdb_bak" beside it.
//
// A file holds a 64-byte header and a table of 52-byte entries (64 slots in a new file, doubled by
// each expansion), followed by an append-only value area. Writes append; deleting or overwriting
// retires the old entry; a merge compacts the file. Keyed records are found through an
// in-memory index; all live records can be walked in write order with a cursor. Values of a
// database opened with encryption are stored AES-128-ECB enciphered under one key per device.
// Timers sync the file 1 s after the last change, refresh the backup 60 s after the last change
// and look for a due merge every ten minutes.
//
// A process killed at any moment leaves a database that opens with every change that had
// returned: a change writes the table before the header that describes it (an interrupted one is
// undone at the next open), and merges, expansions and the copies are built in "<name>.rdb_new"
// and renamed over their file when whole.
//
// A power cut keeps only what had reached the disk: every change up to the last sync, the flush
// timer's or rcd_db_flush's. A caller that acknowledges a change to a peer (the cloud, a LAN peer)
// calls rcd_db_flush of its database after the change and before the acknowledgment.
//
// Every operation names its database by the name given at open (at most 63 characters are kept).
// Buffers handed out through out arguments are new heap blocks that the caller frees with pal_free.
#pragma once

#include <stdint.h>

// Result codes besides 0, -1 (not found / failed), -2 (bad argument), -3 (no memory), -6 (key or
// entry not found), -19 (a value fails its check at open), -25 (not initialised), -27 (a file
// cannot be opened) and -29 (a change could not be stored).
#define RCD_ERR_SEEK_AFTER_LAST (-10100)   // seek past the last record with the cursor on it
#define RCD_ERR_NEED_EXPAND (-10101)       // table full, at least three quarters live
#define RCD_ERR_NEED_MERGE (-10105)        // table full with many retired entries, or byte limit
#define RCD_ERR_NO_CURSOR_ENTRY (-10107)   // read at the cursor without a record there
#define RCD_ERR_CHECK (-10108)             // header or value fails its check
#define RCD_ERR_META_READ (-10109)         // metadata shorter than its header says
#define RCD_ERR_NO_SPACE (-10113)          // no room even after a merge; emptied file not created
#define RCD_ERR_SEEK_WHENCE (-10114)       // unknown whence, or no live entry of the target
#define RCD_ERR_SEEK_NO_CURSOR (-10115)    // seek from the cursor without a cursor
#define RCD_ERR_SEEK_BEFORE_FIRST (-10116) // seek before the first record with the cursor on it
#define RCD_ERR_SEEK_RANGE (-10117)        // seek target out of range otherwise
#define RCD_ERR_ALREADY_OPEN (-10118)      // the database file is already open in this process

#define RCD_KEY_MAX_LEN 31

// Options of an extended open.
typedef struct {
    int need_backup;    // 1 keeps the backup file
    int enable_encrypt; // nonzero enciphers values
} RCD_DB_OPT_S;

// Manager. path is the storage path (a logical product path; the files live under it in "rcdDb/").
int rcd_db_init(const char *path);
int rcd_db_uninit(void);
// Replaces the path given to the next init (at most 127 characters).
int rcd_file_set_path(const char *path);
// The record-database directory (logical, ends in "/"; empty before init).
const char *rcd_file_get_path(void);

// Opening and closing.
int rcd_db_create(const char *name, uint32_t max_len); // backup kept, not enciphered
int rcd_db_create_ext(const char *name, uint32_t max_len, const RCD_DB_OPT_S *opt);
int rcd_db_is_exist(const char *name, int *exist);
void rcd_db_drop(const char *name);  // closes and deletes both files
void rcd_db_close(const char *name); // closes, keeps the files
// Syncs and closes every open database (the end of the process): the number closed.
int rcd_db_close_all(void);

// Keyed records.
int rcd_entry_kv_write(const char *name, const char *key, const uint8_t *data, uint32_t len);
int rcd_entry_kv_read(const char *name, const char *key, uint8_t **data, uint32_t *len);
int rcd_entry_kv_delete(const char *name, const char *key);
int rcd_entry_kv_is_exist(const char *name, const char *key, int *exist);

// Records in write order and the cursor (whence: 0 start, 1 cursor, 2 end).
int rcd_entry_write(const char *name, const uint8_t *data, uint32_t len);
int rcd_entry_lseek(const char *name, int offset, uint8_t whence);
int rcd_entry_read(const char *name, uint8_t **data, uint32_t *len);
int rcd_entry_read_first(const char *name, uint8_t **data, uint32_t *len); // moves one on, then reads
int rcd_entry_read_with_key(const char *name, char **key, uint8_t **data, uint32_t *len);
int rcd_entry_read_next_with_key(const char *name, char **key, uint8_t **data, uint32_t *len);
int rcd_entry_delete(const char *name);
int rcd_entry_num_get(const char *name, uint32_t *num);

// Sizes, flush and dump.
int rcd_db_total_size_get(const char *name, uint32_t *size);
int rcd_db_max_len_get(const char *name, uint32_t *max_len);
// Syncs the database file (and, once, the folder of a file the open created) now: 0, -1 when the
// sync fails, -2 null name, -6 not open. Costs one fsync; the flush timer still runs.
int rcd_db_flush(const char *name);
void rcd_db_dump(const char *name);

// Temporary copy "<dir>tmp_<name>.rdb" that guards an update of many records.
int rcd_file_backup(const char *name);
int rcd_file_recovery(const char *name);
void rcd_file_backup_remove(const char *name);
int rcd_file_backup_exist(const char *name);
