// Internals of the record database: file layout, manager and handle records, and the engine
// operations shared by the file, maintenance and API sources.
#pragma once

#include "rcd_db.h"

#include "pal_port.h"
#include "pal_sw_timer.h"
#include "thread_pool_temp.h"
#include "uni_utilities.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file layout is read in place");

#define UDB_MAGIC 0x13CD14DEu
#define RCD_META_MAGIC 0x55AA55AAu
#define RCD_META_VERSION 1u
#define RCD_DFT_RCD_MAX 64u
#define RCD_HASH_BUCKETS 673u
#define RCD_DIR_NAME "rcdDb"
#define RCD_ENC_KEY_NAME "qxRcdEncKey"
#define RCD_ENC_KEY_LEN 16
#define RCD_COPY_BUF 1024u
#define RCD_CURSOR_NONE 0xFFFFFFFFu

#define RCD_NAME_LEN 65   // kept name, at most 63 characters
#define RCD_DIR_LEN 128   // logical directory, at most 127 characters
#define RCD_LPATH_LEN 257 // logical file path, at most 255 characters
#define RCD_FPATH_LEN 512 // the same path under the product's root

#define RCD_FLUSH_MS 1000u
#define RCD_BACKUP_MS 60000u
#define RCD_MERGE_CHECK_MS 600000u
#define RCD_MERGE_DELAY_MS 60000u

// File header, 64 bytes at offset 0 (all integers little-endian).
typedef struct {
    uint32_t crc32;         // over bytes 4 .. 64 + 52 * rcd_cnt
    uint32_t version;       // 1
    uint32_t wr_count;      // metadata writes
    uint32_t magic;         // RCD_META_MAGIC
    uint32_t metadata_size; // 64 + 52 * rcd_max
    uint32_t rawdata_max;   // limit on the stored bytes of the used entries
    uint32_t rcd_max;       // entry slots
    uint32_t rcd_cnt;       // slots in use, live or retired
    uint8_t reserved[32];
} META_DATA_S;

// One entry of the table, 52 bytes.
typedef struct {
    uint32_t crc32;  // of the value bytes as stored
    uint32_t offset; // file offset of the value
    uint32_t len;    // stored length
    char key[32];    // NUL-terminated; all zero for a record without key
    uint8_t valid;   // 1 live, 0 retired
    uint8_t reserved[7];
} rcd_info;

static_assert(sizeof(META_DATA_S) == 64, "header is 64 bytes");
static_assert(sizeof(rcd_info) == 52, "entry is 52 bytes");

#define RCD_META_SIZE(max) (64ull + 52ull * (uint64_t)(max))

// One open database. Every operation and job holds `mutex`; `refs` counts the manager's list and
// every caller or queued job that uses the record, so a closed handle's memory stays until the last
// of them lets go (they see magic 0 and leave it alone).
typedef struct udb {
    uint32_t magic;
    FILE *fp;
    char name[RCD_NAME_LEN];
    char path[RCD_FPATH_LEN];
    char bak_path[RCD_FPATH_LEN];
    char tmp_path[RCD_FPATH_LEN];
    uint8_t *metadata; // META_DATA_S then rcd_max entries
    QX_HASHMAP_S *index;
    int index_filled;
    uint32_t rcd_valid_cnt;
    uint32_t cur_valid_rcd_pos;
    uint32_t cur_valid_rcd_num;
    uint32_t cur_total_size;
    uint32_t cur_total_size_valid;
    TIMER_ID backup_timer;
    TIMER_ID merge_check_timer;
    TIMER_ID merge_delay_timer;
    TIMER_ID flush_timer;
    uint32_t need_backup;
    uint32_t enable_encrypt;
    int dir_unsynced; // the file was created by the open: its folder entry is not known synced
    MUTEX_HANDLE mutex;
    struct udb *next;
    int refs;
} udb;

static inline META_DATA_S *udb_hd(udb *h) { return (META_DATA_S *)h->metadata; }
static inline rcd_info *udb_ent(udb *h, uint32_t i) { return (rcd_info *)(h->metadata + 64) + i; }

// Files (C streams, descriptors close-on-exec). A write pushes its bytes out of the stream buffer
// so that a failing device is seen by the write that hit it.
FILE *rcd_io_open(const char *path, const char *mode);
int rcd_io_write_at(FILE *fp, uint64_t off, const void *buf, uint32_t n); // 0 or -1
int rcd_io_read_at(FILE *fp, uint64_t off, void *buf, uint32_t n);        // bytes read, -1
int64_t rcd_io_size(FILE *fp);
int rcd_io_truncate(FILE *fp, uint64_t len);
int rcd_io_sync(FILE *fp);
// Syncs the folder that holds path, so that a file created or renamed in it survives a power cut.
int rcd_io_sync_dir(const char *path);
// Copies from offset 0 of `from` to `to` in 1024-byte pieces: 0, -1 read failed, -2 write failed.
int rcd_io_copy(FILE *from, FILE *to);
bool rcd_io_accessible(const char *path);
// "<path>_new": where a whole-file rewrite (merge, expansion, backup, temporary copy, recovery) is
// built before it is renamed over its target. 0, or -1 when it does not fit.
int rcd_io_stage_path(const char *path, char *out, size_t out_len);
// Syncs and closes `fp` (the staging file `from`), renames it over `to` and syncs the directory:
// 0, or -1 with the staging file removed.
int rcd_io_commit(FILE *fp, const char *from, const char *to);
uint32_t rcd_crc32(const void *data, uint32_t len);
// Test hook: after `after` more good writes the next `count` writes (-1: all) store only half of
// their bytes and fail; rcd_io_fail_writes(-1, 0) switches it off.
void rcd_io_fail_writes(int after, int count);
// Test hook: the process ends (SIGKILL to itself) at the n-th write, sync, truncation or rename
// from now, before it is made; n < 0 switches it off.
void rcd_io_crash_at(int n);

// Manager.
udb *udb_find(const char *name); // referenced handle, or null (not initialised or not open)
void udb_ref(udb *h);
void udb_unref(udb *h);
int udb_open(const char *name, uint32_t max_len, uint32_t need_backup, uint32_t enable_encrypt);
void udb_close(const char *name, bool drop);
GW_THREAD_POOL_TEMP_HDL_S *udb_pool(void);
const uint8_t *udb_value_key(void);
int udb_build_path(const char *fmt, const char *name, char *out, size_t out_len);
bool udb_inited(void);

// Engine operations on a handle; the caller holds its mutex. A handle without stream or table
// (a restore that could not reopen or reload its file) fails every operation.
int udb_usable(udb *h);
int udb_write(udb *h, const char *key, const uint8_t *data, uint32_t len);
int udb_read(udb *h, const char *key, uint8_t **data, uint32_t *len, char **key_out);
int udb_delete(udb *h, const char *key);
int udb_lseek(udb *h, int offset, uint8_t whence);
int udb_write_metadata(udb *h);
// The database file on the disk: the stream flushed and synced, and the folder too when the open
// created the file. 0 or -1.
int udb_sync(udb *h);
void udb_totals(udb *h);
void udb_recount(udb *h);
void udb_relocate_cursor(udb *h);
void udb_index_clear(udb *h);
int udb_index_fill(udb *h);
int udb_read_data_and_check(udb *h);
int udb_restore(udb *h);
int udb_restore_and_reload(udb *h);
int udb_reload(udb *h);
void udb_dump(udb *h);

// Maintenance (rcd_file_maint.cpp).
bool udb_merge_due(udb *h);
int udb_merge(udb *h);
int udb_expand(udb *h);
int udb_create_timers(udb *h); // backup, merge check (started), merge delay
void udb_delete_timers(udb *h);
void udb_flush_timer_cb(TIMER_ID timer, void *arg);
void udb_backup_timer_cb(TIMER_ID timer, void *arg);
void udb_merge_check_timer_cb(TIMER_ID timer, void *arg);
void udb_merge_delay_timer_cb(TIMER_ID timer, void *arg);
// The jobs the timers post, run directly (each takes the mutex itself).
void udb_flush_job_run(udb *h);
void udb_backup_job_run(udb *h);
void udb_merge_job_run(udb *h);
