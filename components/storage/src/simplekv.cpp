// The key-value store over its data file, backup copy, journal and key file.
//
// A change is made to the in-memory header area first and then acknowledged after one write and
// one sync: its journal entry (the value, its whole slot when the slot is new, and the 512-byte
// header sectors it changed, see simplekv_fmt.h) is appended to "kora_user.db_jnl" and the
// journal is synced. Until the next checkpoint the data file and the journal together hold every
// acknowledged change: a value that is not checkpointed is read from the journal, the header area
// is in memory. A checkpoint writes the journal's entries over the data file in order, syncs it,
// and only then empties the journal (a new journal header with the next sequence number; the file
// keeps its length, so that entries are written over blocks already allocated and a journal sync
// commits no new file length). Checkpoints run after a number of changes or when the journal
// reaches a size (queued on the system work queue, or at once when the journal passes twice that
// size), on a timer after the first change since the last one, before anything copies or rewrites
// the data file whole (the backup copy, compaction), and at close.
//
// At open the journal's entries are written over the data file in order, from the header's
// sequence number up to the first entry that is cut short, fails its CRC or breaks the sequence
// (it was never acknowledged), and the store checkpoints. A journal of the earlier form (one entry
// of header sectors over a data file whose values were synced) mends the header area as before.
// Then the header area is checked: one flipped bit is mended, else the backup is taken; and every
// value: a damaged one costs only its own key, taken from the backup when the backup's copy is
// good; when most values fail to decrypt, the key file is not the key of the values and the files
// are set aside. Whole-file rewrites (conversion, compaction, the backup copy, the key file) go to
// a temporary file that is synced and renamed over the old one.
#include "simplekv.h"

#include "simplekv_fmt.h"
#include "simplekv_io.h"

#include "pal_fs.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#define KV_PATH_LMT 128u   // longest logical path of a store file
#define KV_ROOTED_LMT 4096 // longest rooted path
#define KV_CHUNK 1024u

typedef enum {
    KVP_DATA,
    KVP_BAK,
    KVP_KEY,
    KVP_JNL,
    KVP_JNL2,
    KVP_DATA_TMP,
    KVP_BAK_TMP,
    KVP_KEY_TMP,
    KVP_DATA_BAD,
    KVP_CNT
} kv_path_e;

static const char *const s_kv_names[KVP_CNT] = {
    KV_DATA_FILE,
    KV_BAK_FILE,
    KV_KEY_FILE,
    KV_JNL_FILE,
    KV_JNL2_FILE,
    KV_DATA_FILE KV_TMP_SUFFIX,
    KV_BAK_FILE KV_TMP_SUFFIX,
    KV_KEY_FILE KV_TMP_SUFFIX,
    KV_DATA_FILE ".bad", // the last data file that failed its checks at open, kept for analysis
};

struct kv_store {
    PAL_FILE fp;  // data file
    PAL_FILE jnl; // the current journal: where changes go
    PAL_FILE jold; // the other journal: the changes a checkpoint is bringing in (old_live), else empty
    char dir[KV_PATH_LMT + 1];                 // logical storage path
    char path[KVP_CNT][KV_ROOTED_LMT];         // rooted paths of the store's files
    uint8_t key[KV_ENC_KEY_LEN];               // value key
    uint8_t *hd;                               // header area, KV_HD_SIZE_DEF bytes
    TIMER_ID timer;                            // backup timer
    TIMER_ID ckpt_timer;                       // checkpoint timer
    uint32_t gen;                              // identifies this opening to queued work
    uint32_t rec_dirty[KV_DIRTY_WORDS];        // header sectors changed by the change being made
    int jcur;                                  // 0: the current journal is KVP_JNL, 1: KVP_JNL2
    int jnl_ready;                             // the current journal has this opening's header
    uint32_t jnl_pos;                          // where the next entry goes
    uint64_t jnl_seq;                          // sequence number of the next entry
    uint32_t jnl_changes;                      // entries in the current journal
    int spare_ready;                           // the other journal is emptied and open (jold)
    int old_live;                              // the other journal holds changes the data file lacks
    uint32_t old_end;                          // ... up to this offset,
    uint32_t old_changes;                      // ... this many
    int ckpt_busy;                             // a checkpoint brings them in off the store lock
    int ckpt_queued;                           // a checkpoint waits on the work queue
    uint32_t val_off[KV_REC_MAX_DEF];          // journal offset of a record's value until it is
                                               // checkpointed, else 0
    uint8_t val_jnl[KV_REC_MAX_DEF];           // which journal (jcur's numbering) holds it
    int backup_due;                            // a conversion or a mend at open wants a backup copy
    int bad_kept;                              // the damaged data file of this open is kept
};

// rd_hd_and_check: most values fail to decrypt under the value key.
#define KV_WRONG_KEY (-12)
#define KV_FORGED_PLAIN (-13) // a header of a plain layout that does not verify: not converted
#define KV_REC_WORDS (KV_REC_MAX_DEF / 32u) // a bit per record
#define KV_JNL_MAX (64u * 1024u) // larger than any journal entry of the earlier form
// Most of the journal that open reads: twice the largest size setting and the largest entry.
#define KV_JLOG_READ_MAX (2u * KV_CKPT_BYTES_MAX + KV_JLOG_PIECE_MAX + 64u * 1024u)
#define KV_CKPT_BYTES_MAX (4u * 1024u * 1024u)

// Checkpoint settings (simplekv_set_checkpoint).
static uint32_t s_ckpt_changes = SIMPLEKV_CKPT_CHANGES;
static uint32_t s_ckpt_ms = SIMPLEKV_CKPT_SECONDS * 1000u;
static uint32_t s_ckpt_bytes = SIMPLEKV_CKPT_BYTES;

// The store mutex lives as long as the process: backup work queued before a close still finds
// it, and takes the store only when the same opening is still there.
static MUTEX_HANDLE s_kv_mutex;
static kv_store *s_kv;
static uint32_t s_kv_gen;
// Posted when a checkpoint off the store lock ends, once per caller that waits for it.
static SEM_HANDLE s_ckpt_sem;
static int s_ckpt_waiters;

static int commit(kv_store *s, const kvf_value_piece_s *value, int target);
static int checkpoint(kv_store *s);
static int write_kv_raw(kv_store *s, const char *key, const uint8_t *data, uint32_t n);

// ---------------------------------------------------------------------------------------------
// Helpers.

static int kv_lock_init(void)
{
    if (s_kv_mutex)
        return 0;
    if (!s_ckpt_sem && kora_hal_semaphore_create_init(&s_ckpt_sem, 0, 0x7FFFFFFF) != 0)
        return -1;
    return pal_mutex_create_init(&s_kv_mutex);
}

// Takes the store lock and returns the open store; nullptr (the lock not held) when the lock cannot
// be made or, with a log line, when no store is open.
static kv_store *lock_open_store(void)
{
    if (kv_lock_init() != 0)
        return nullptr;
    pal_mutex_lock(s_kv_mutex);
    if (!s_kv) {
        PR_ERR("not inited");
        pal_mutex_unlock(s_kv_mutex);
        return nullptr;
    }
    return s_kv;
}

static void mark_rec(kv_store *s, int i)
{
    if (i >= 0)
        kvf_mark_rec(s->rec_dirty, (uint32_t)i);
}

static int key_too_long(const char *key) { return strnlen(key, KV_KEY_LEN_MAX + 1) > KV_KEY_LEN_MAX; }

static int read_exact(PAL_FILE f, uint64_t off, void *buf, uint32_t n)
{
    return kvio_read_at(f, off, buf, n) == (int)n ? 0 : -1;
}

static void close_jnl(kv_store *s)
{
    if (s->jnl) {
        kvio_close(s->jnl);
        s->jnl = nullptr;
    }
    if (s->jold) {
        kvio_close(s->jold);
        s->jold = nullptr;
    }
    s->jnl_ready = 0;
    s->spare_ready = 0;
}

// The path of the current journal (k 0) or of the other one (k 1).
static const char *jnl_path(const kv_store *s, int k) { return s->path[(s->jcur ^ k) ? KVP_JNL2 : KVP_JNL]; }

// A journal describes the data file it was written next to; when that file is replaced whole at
// open (restored, converted, new), the journals go first. Their values are no longer read.
static void drop_jnl(kv_store *s)
{
    close_jnl(s);
    kvio_remove(s->path[KVP_JNL]);
    kvio_remove(s->path[KVP_JNL2]);
    s->jcur = 0;
    s->jnl_changes = 0;
    s->old_live = 0;
    s->old_changes = 0;
    memset(s->val_off, 0, sizeof(s->val_off));
}

static void free_state(kv_store *s)
{
    if (!s)
        return;
    if (s->timer)
        pal_sw_timer_delete(s->timer);
    if (s->ckpt_timer)
        pal_sw_timer_delete(s->ckpt_timer);
    close_jnl(s);
    if (s->fp)
        kvio_close(s->fp);
    pal_free(s->hd);
    memset(s->key, 0, sizeof(s->key));
    pal_free(s);
}

// ---------------------------------------------------------------------------------------------
// Value key and key file.

static int gen_enc_key(uint8_t key[KV_ENC_KEY_LEN])
{
    // The key protects every value for the device's life: it comes from the platform's entropy,
    // not from the plain generator that serves before the TLS generator is seeded.
    mbedtls_entropy_context ent;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&ent);
    mbedtls_ctr_drbg_init(&drbg);
    static const char pers[] = "simplekv value key";
    int r = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &ent, (const uint8_t *)pers, sizeof(pers) - 1);
    if (r == 0)
        r = mbedtls_ctr_drbg_random(&drbg, key, KV_ENC_KEY_LEN);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&ent);
    if (r != 0) {
        PR_ERR("random key fails %d", r);
        return -1;
    }
    return 0;
}

static int save_enc_key(kv_store *s)
{
    uint8_t enc[KV_ENC_KEY_LEN];
    kvf_enckey_encode(s->key, enc);
    PAL_FILE f = kvio_create_private(s->path[KVP_KEY_TMP]);
    if (!f) {
        PR_ERR("file open failed [%s]", s->path[KVP_KEY_TMP]);
        return -1;
    }
    int r = kvio_write_at(f, 0, enc, sizeof(enc));
    memset(enc, 0, sizeof(enc));
    if (r != 0)
        PR_ERR("write data fail, ret = %d, size = %u\n", r, (unsigned)KV_ENC_KEY_LEN);
    if (r == 0)
        r = kvio_sync(f);
    kvio_close(f);
    if (r == 0)
        r = kvio_rename(s->path[KVP_KEY_TMP], s->path[KVP_KEY]);
    if (r != 0) {
        kvio_remove(s->path[KVP_KEY_TMP]);
        return -1;
    }
    return 0;
}

static int load_enc_key(kv_store *s)
{
    PAL_FILE f = kvs_fopen(s->path[KVP_KEY], "rb");
    if (!f) {
        PR_ERR("file open failed [%s]", s->path[KVP_KEY]);
        return -1;
    }
    uint8_t enc[KV_ENC_KEY_LEN + 1];
    int n = kvio_read_at(f, 0, enc, sizeof(enc));
    kvio_close(f);
    if (n != (int)KV_ENC_KEY_LEN) { // a key file holds exactly 16 bytes
        PR_ERR("read db enc key fails");
        memset(enc, 0, sizeof(enc));
        return -1;
    }
    kvf_enckey_decode(enc, s->key);
    memset(enc, 0, sizeof(enc));
    return 0;
}

// Layout of a store file by its first bytes: 0, 1, 2, or -1 when it cannot be told.
static int file_layout(const char *path)
{
    PAL_FILE f = kvs_fopen(path, "rb");
    if (!f)
        return -1;
    DATA_HD_S hd;
    int r = read_exact(f, 0, &hd, sizeof(hd));
    kvio_close(f);
    return r == 0 ? kvf_layout_of(&hd) : -1;
}

// Moves every file of the store out of the way under a new name "<file>.aside.<n>".
static void set_store_aside(kv_store *s)
{
    static const kv_path_e files[] = {KVP_DATA, KVP_BAK, KVP_JNL, KVP_JNL2, KVP_KEY};
    char to[KV_ROOTED_LMT + 32];
    int n;
    for (n = 1; n < 1000; n++) {
        int taken = 0;
        for (kv_path_e p : files) {
            snprintf(to, sizeof(to), "%s.aside.%d", s->path[p], n);
            bool exist = false;
            pal_fs_is_exist(to, &exist);
            taken |= exist;
        }
        if (!taken)
            break;
    }
    for (kv_path_e p : files) {
        bool exist = false;
        if (pal_fs_is_exist(s->path[p], &exist) != 0 || !exist)
            continue;
        snprintf(to, sizeof(to), "%s.aside.%d", s->path[p], n);
        if (kvio_rename(s->path[p], to) != 0) {
            PR_ERR("set aside %s fails", s->path[p]);
            kvio_remove(s->path[p]);
        } else {
            PR_ERR("set aside %s as %s", s->path[p], to);
        }
    }
}

// Chooses the value key (see the header); may set the old files aside. 0 or SIMPLEKV_ERR_KEY_FILE.
static int choose_value_key(kv_store *s, const uint8_t *store_key)
{
    bool data = kvio_present(s->path[KVP_DATA]);
    bool bak = kvio_present(s->path[KVP_BAK]);
    if (data || bak) {
        if (load_enc_key(s) == 0)
            return 0;
        PR_ERR("get enc key failed");
        // Plain layouts need no key to be read: they are converted under the store key. The
        // values of an encrypted store cannot be read without the key they were written with,
        // and nothing may be written next to them under another one: the files are kept aside
        // and a new store begins.
        bool plain = !kvio_present(s->path[KVP_JNL]) && !kvio_present(s->path[KVP_JNL2]);
        if (data) {
            int l = file_layout(s->path[KVP_DATA]);
            plain = plain && (l == 0 || l == 1);
        }
        if (bak) {
            int l = file_layout(s->path[KVP_BAK]);
            plain = plain && (l == 0 || l == 1);
        }
        if (plain) {
            memcpy(s->key, store_key, KV_ENC_KEY_LEN);
        } else {
            PR_ERR("enc key of %s lost: store files set aside, new store", s->path[KVP_DATA]);
            set_store_aside(s);
            if (gen_enc_key(s->key) != 0)
                return SIMPLEKV_ERR_KEY_FILE;
        }
    } else {
        if (gen_enc_key(s->key) != 0)
            return SIMPLEKV_ERR_KEY_FILE;
    }
    if (save_enc_key(s) != 0) {
        PR_ERR("get enc key failed");
        memset(s->key, 0, sizeof(s->key));
        return SIMPLEKV_ERR_KEY_FILE;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Header area.

// Writes the whole header area of a new store and syncs it; no journal describes it.
static int write_full_hd(kv_store *s)
{
    DATA_HD_S *hd = KV_HD(s->hd);
    hd->wr_count++;
    hd->crc32 = kvf_hd_crc(s->hd);
    drop_jnl(s);
    if (kvio_write_at(s->fp, 0, s->hd, KV_HD_SIZE_DEF) != 0 || kvio_sync(s->fp) != 0) {
        PR_ERR("write head fails %d len[%u]", -1, (unsigned)KV_HD_SIZE_DEF);
        return -2;
    }
    memset(s->rec_dirty, 0, sizeof(s->rec_dirty));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Journal and checkpoints.
//
// Two journals take turns. Changes go into the current one; the checkpoint of the count, size and
// timer triggers (on the system work queue) turns the other one, already emptied, into the
// current one under the store lock, and then, off the lock, writes the former one's entries over
// the data file on streams of its own, syncs the data file and empties that journal. Changes and
// reads go on meanwhile; a value not yet in the data file is read from the journal that holds it.
// Whatever needs the data file whole (backup copy, compaction, close) waits for that checkpoint and
// then checkpoints both journals under the lock. A journal's header is only written once the data
// file holds on disk every change numbered below it, so an open replays from the highest header
// number (jnl_replay).

// Length a journal is given ahead of its entries: room for all that the size setting lets one
// journal take (a checkpoint is due at the setting, and changes wait for it at twice the setting).
static uint32_t jnl_room(void) { return KV_JLOG_HDR_LEN + 2u * s_ckpt_bytes; }

// A new header numbered seq over a journal, synced. A journal shorter than room is first filled
// with zeros up to it, so that entries are written over blocks the file already has: a data sync
// of a file that grew also commits its length and new blocks in the file system's journal, which
// costs a change several times a plain sync. The zeros end the journal as any torn entry does, and
// this sync commits them with the header. 0 or -1.
static int jnl_write_hdr(PAL_FILE j, uint64_t seq, uint32_t room)
{
    static const uint8_t zeros[4096] = {0};
    int64_t len = j ? kvio_size(j) : -1;
    for (uint64_t off = len < 0 ? 0 : (uint64_t)len; len >= 0 && off < room;) {
        uint32_t n = room - off < sizeof(zeros) ? (uint32_t)(room - off) : (uint32_t)sizeof(zeros);
        if (kvio_write_at(j, off, zeros, n) != 0)
            return -1;
        off += n;
    }
    uint8_t h[KV_JLOG_HDR_LEN];
    kvf_jlog_hdr(h, seq);
    return len >= 0 && kvio_write_at(j, 0, h, sizeof(h)) == 0 && kvio_datasync(j) == 0 ? 0 : -1;
}

static PAL_FILE jnl_open(const char *path)
{
    PAL_FILE j = kvs_fopen(path, "rb+");
    return j ? j : kvs_fopen(path, "wb+");
}

// Empties journal k (0 the current one, 1 the other) in *f, opened first when it is not: a new
// header with the next sequence number, synced. On failure the stream is closed. 0 or -1.
static int jnl_empty(kv_store *s, PAL_FILE *f, int k)
{
    if (!*f)
        *f = jnl_open(jnl_path(s, k));
    if (jnl_write_hdr(*f, s->jnl_seq, jnl_room()) == 0)
        return 0;
    PR_ERR("write journal header fails");
    if (*f)
        kvio_close(*f);
    *f = nullptr;
    return -1;
}

// Empties the current journal once the data file holds on disk everything it held: the new header
// is synced before any entry can follow it, so that a crash never finds an older entry behind the
// header of this opening. 0 or -1.
static int jnl_reset(kv_store *s)
{
    s->jnl_ready = 0;
    if (jnl_empty(s, &s->jnl, 0) != 0)
        return -1;
    s->jnl_ready = 1;
    s->jnl_pos = KV_JLOG_HDR_LEN;
    s->jnl_changes = 0;
    if (s->ckpt_timer)
        pal_sw_timer_stop(s->ckpt_timer);
    return 0;
}

// Empties the other journal (the data file holds whatever it held) so that it can take its turn.
// 0 or -1.
static int spare_reset(kv_store *s)
{
    s->spare_ready = jnl_empty(s, &s->jold, 1) == 0;
    return s->spare_ready ? 0 : -1;
}

// Writes the entries at [KV_JLOG_HDR_LEN, end) of a journal, the first numbered seq, over the data
// file in order. 0 or -2.
static int jnl_apply(PAL_FILE j, uint32_t end, uint64_t seq, PAL_FILE data)
{
    uint32_t len = end - KV_JLOG_HDR_LEN;
    uint8_t *buf = (uint8_t *)pal_malloc(len ? len : 1);
    if (!buf) {
        PR_ERR("malloc fails %u", (unsigned)len);
        return -2;
    }
    int r = read_exact(j, KV_JLOG_HDR_LEN, buf, len);
    for (uint32_t pos = 0, elen = 0; r == 0 && pos < len; pos += elen, seq++) {
        if (kvf_jlog_entry_check(buf + pos, len - pos, seq, &elen) != 0) {
            PR_ERR("journal entry %llu at %u unreadable", (unsigned long long)seq, (unsigned)pos);
            r = -1;
            break;
        }
        uint32_t it = 0, off, n;
        const uint8_t *bytes;
        while (r == 0 && kvf_jlog_piece_next(buf + pos, &it, &off, &n, &bytes))
            r = kvio_write_at(data, off, bytes, n);
    }
    pal_free(buf);
    return r == 0 ? 0 : -2;
}

// The values read from a journal are in the data file now.
static void vals_checkpointed(kv_store *s, int jid)
{
    for (uint32_t i = 0; i < KV_REC_MAX_DEF; i++)
        if (s->val_jnl[i] == jid)
            s->val_off[i] = 0;
}

// The checkpoint under the store lock (no checkpoint runs off it): the data file brought up to
// date from both journals and synced, then both emptied. Without a journal of this opening yet (at
// open, after a failed reset) the data file is synced and the journals started. On failure the
// journals stay as they were and keep serving reads. 0, -1 no data file, -2 the data file failed,
// -3 a journal header failed.
static int checkpoint(kv_store *s)
{
    if (!s->fp)
        return -1;
    if (s->jnl_ready && s->jnl_changes == 0 && !s->old_live && s->spare_ready)
        return 0;
    uint64_t first = s->jnl_seq - s->jnl_changes;
    if (s->old_live && jnl_apply(s->jold, s->old_end, first - s->old_changes, s->fp) != 0)
        return -2;
    if (s->jnl_ready && s->jnl_changes > 0 && jnl_apply(s->jnl, s->jnl_pos, first, s->fp) != 0)
        return -2;
    if (kvio_sync(s->fp) != 0) {
        PR_ERR("sync data fails");
        return -2;
    }
    PR_DEBUG("checkpoint of %u changes", (unsigned)(s->jnl_changes + s->old_changes));
    memset(s->val_off, 0, sizeof(s->val_off));
    s->old_live = 0;
    s->old_changes = 0;
    int r = jnl_reset(s) == 0 ? 0 : -3;
    if (spare_reset(s) != 0)
        r = -3;
    return r;
}

// Off the store lock: the entries [KV_JLOG_HDR_LEN, end) of the journal at jpath, the first
// numbered first, written over the data file at dpath, both on streams of their own (nothing else
// writes those bytes meanwhile); the data file synced; the journal emptied with a header numbered
// next. 0, -2 the data file failed (the journal keeps the changes), -3 the journal's header failed.
static int ckpt_files(const char *jpath, const char *dpath, uint32_t end, uint64_t first, uint64_t next,
                      uint32_t room)
{
    PAL_FILE j = kvs_fopen(jpath, "rb+");
    PAL_FILE d = kvs_fopen(dpath, "rb+");
    int r = j && d && jnl_apply(j, end, first, d) == 0 && kvio_sync(d) == 0 ? 0 : -2;
    if (r == 0 && jnl_write_hdr(j, next, room) != 0)
        r = -3;
    if (j)
        kvio_close(j);
    if (d)
        kvio_close(d);
    return r;
}

// With the store lock held: waits until no checkpoint runs off the lock (full), or until the
// current journal may take another entry (a late checkpoint lets it grow to twice its size setting).
static void wait_ckpt_locked(int full)
{
    while (s_kv && s_kv->ckpt_busy &&
           (full || !s_kv->jnl_ready || s_kv->jnl_pos - KV_JLOG_HDR_LEN >= 2u * s_ckpt_bytes)) {
        s_ckpt_waiters++;
        pal_mutex_unlock(s_kv_mutex);
        kora_hal_semaphore_wait(s_ckpt_sem, PAL_SEM_WAIT_FOREVER);
        pal_mutex_lock(s_kv_mutex);
    }
}

// As lock_open_store, after wait_ckpt_locked(full).
static kv_store *lock_store_idle(int full)
{
    if (!lock_open_store())
        return nullptr;
    wait_ckpt_locked(full);
    if (!s_kv) {
        PR_ERR("not inited");
        pal_mutex_unlock(s_kv_mutex);
    }
    return s_kv;
}

static void ckpt_work(void *arg)
{
    pal_mutex_lock(s_kv_mutex);
    kv_store *s = s_kv;
    if (!s || s->gen != (uint32_t)(uintptr_t)arg || s->ckpt_busy) {
        pal_mutex_unlock(s_kv_mutex);
        return;
    }
    s->ckpt_queued = 0;
    if (!s->fp || !s->jnl_ready || s->jnl_changes == 0 || s->old_live || !s->spare_ready) {
        // Nothing to bring in, or the other journal is not free (its checkpoint or its emptying
        // failed): the checkpoint runs whole under the lock.
        int r = s->fp && (s->jnl_changes > 0 || s->old_live || !s->jnl_ready || !s->spare_ready) ? checkpoint(s) : 0;
        if (r != 0)
            PR_ERR("checkpoint fails %d", r);
        pal_mutex_unlock(s_kv_mutex);
        return;
    }
    // The other journal takes the changes from here on.
    char jpath[KV_ROOTED_LMT], dpath[KV_ROOTED_LMT];
    snprintf(jpath, sizeof(jpath), "%s", jnl_path(s, 0));
    snprintf(dpath, sizeof(dpath), "%s", s->path[KVP_DATA]);
    uint32_t end = s->jnl_pos;
    uint64_t next = s->jnl_seq, first = next - s->jnl_changes;
    uint32_t room = jnl_room();
    PAL_FILE j = s->jnl;
    s->jnl = s->jold;
    s->jold = j;
    s->jcur ^= 1;
    s->jnl_pos = KV_JLOG_HDR_LEN;
    s->old_live = 1;
    s->old_end = end;
    s->old_changes = s->jnl_changes;
    s->jnl_changes = 0;
    s->spare_ready = 0;
    s->ckpt_busy = 1;
    if (s->ckpt_timer)
        pal_sw_timer_stop(s->ckpt_timer);
    pal_mutex_unlock(s_kv_mutex);

    int r = ckpt_files(jpath, dpath, end, first, next, room);

    // The store is still open: closing it waits for this checkpoint.
    pal_mutex_lock(s_kv_mutex);
    s->ckpt_busy = 0;
    if (r == -2) {
        PR_ERR("checkpoint fails %d", r);
    } else {
        PR_DEBUG("checkpoint of %u changes", (unsigned)s->old_changes);
        vals_checkpointed(s, s->jcur ^ 1);
        s->old_live = 0;
        s->old_changes = 0;
        s->spare_ready = r == 0;
    }
    // Changes made meanwhile may have reached a trigger already.
    if (s->jnl_changes > 0 && !s->ckpt_queued &&
        (s->jnl_changes >= s_ckpt_changes || s->jnl_pos - KV_JLOG_HDR_LEN >= s_ckpt_bytes) &&
        pal_workq_schedule(WORKQ_SYSTEM, ckpt_work, (void *)(uintptr_t)s->gen) == 0)
        s->ckpt_queued = 1;
    for (; s_ckpt_waiters > 0; s_ckpt_waiters--)
        kora_hal_semaphore_post(s_ckpt_sem);
    pal_mutex_unlock(s_kv_mutex);
}

static void ckpt_timer_cb(TIMER_ID timer, void *arg)
{
    (void)timer;
    int r = pal_workq_schedule(WORKQ_SYSTEM, ckpt_work, arg);
    if (r != 0)
        PR_ERR("checkpoint work queue add err:%d.", r);
}

// After an acknowledged change: the timer runs from the first change since the last checkpoint;
// the count and size triggers queue the checkpoint on the system work queue (at once when there is
// no work queue).
static void ckpt_triggers(kv_store *s)
{
    if (s->jnl_changes == 1 && s->ckpt_timer)
        sys_start_timer(s->ckpt_timer, s_ckpt_ms, TIMER_ONCE);
    if (s->jnl_changes < s_ckpt_changes && s->jnl_pos - KV_JLOG_HDR_LEN < s_ckpt_bytes)
        return;
    if (s->ckpt_queued || s->ckpt_busy)
        return;
    if (pal_workq_get_handle(WORKQ_SYSTEM) &&
        pal_workq_schedule(WORKQ_SYSTEM, ckpt_work, (void *)(uintptr_t)s->gen) == 0) {
        s->ckpt_queued = 1;
        return;
    }
    int r = checkpoint(s);
    if (r != 0)
        PR_ERR("checkpoint fails %d", r);
}

// A change may begin once the journal has this opening's header: 0, or -1 (nothing changed).
static int jnl_prepare(kv_store *s)
{
    if (!s->fp)
        return -1;
    if (s->jnl_ready)
        return 0;
    return !s->ckpt_busy && checkpoint(s) == 0 ? 0 : -1;
}

// Acknowledges the change made in the in-memory header area (the sectors marked in rec_dirty) and,
// with a value, the value of record target: one entry appended to the current journal and synced.
// 0, or -2 with nothing acknowledged (the caller puts the header area back).
static int commit(kv_store *s, const kvf_value_piece_s *value, int target)
{
    if (jnl_prepare(s) != 0)
        return -2;
    DATA_HD_S *hd = KV_HD(s->hd);
    hd->wr_count++;
    hd->crc32 = kvf_hd_crc(s->hd);
    PR_DEBUG("update crc %u", hd->crc32);
    uint8_t *e = nullptr;
    uint32_t elen = 0, vpos = 0;
    if (kvf_jlog_entry_build(s->jnl_seq, value, s->hd, s->rec_dirty, &e, &elen, &vpos) != 0) {
        PR_ERR("malloc fails %d", -1);
        memset(s->rec_dirty, 0, sizeof(s->rec_dirty));
        return -2;
    }
    memset(s->rec_dirty, 0, sizeof(s->rec_dirty));
    // The work queue has not emptied the journal in time: checkpoint before it grows further.
    if (!s->ckpt_busy && s->jnl_changes > 0 &&
        (uint64_t)(s->jnl_pos - KV_JLOG_HDR_LEN) + elen > 2ull * s_ckpt_bytes && checkpoint(s) != 0) {
        pal_free(e);
        return -2;
    }
    uint32_t at = s->jnl_pos;
    int r = kvio_write_at(s->jnl, at, e, elen) == 0 && kvio_datasync(s->jnl) == 0 ? 0 : -2;
    pal_free(e);
    if (r != 0) {
        PR_ERR("write journal fails");
        // Not acknowledged: the next entry goes to the same place; until then a crash must not find
        // this one whole.
        static const uint8_t zero[4] = {0, 0, 0, 0};
        kvio_write_at(s->jnl, at, zero, sizeof(zero));
        return -2;
    }
    s->jnl_pos = at + elen;
    s->jnl_seq++;
    s->jnl_changes++;
    if (value && value->len > 0 && target >= 0) {
        s->val_off[target] = at + vpos;
        s->val_jnl[target] = (uint8_t)s->jcur;
    }
    PR_DEBUG("write head to normal file success");
    ckpt_triggers(s);
    return 0;
}

// One journal as found at open.
typedef struct {
    uint8_t *buf;
    int got;         // bytes read, or -1
    int hdr_ok;      // a sound header of the current form
    uint64_t hseq;   // its sequence number
    uint64_t first;  // the sequence number of the entry behind the header
    uint32_t count;  // whole entries from there in sequence
} jnl_found_s;

// Reads a journal and finds its entries; *seen goes past the sequence number of every whole entry
// in it, wherever it lies.
static void jnl_find(const char *path, jnl_found_s *f, uint64_t *seen)
{
    memset(f, 0, sizeof(*f));
    f->got = -1;
    PAL_FILE j = kvs_fopen(path, "rb");
    if (!j)
        return;
    int64_t size = kvio_size(j);
    uint32_t n = size > (int64_t)KV_JLOG_READ_MAX ? KV_JLOG_READ_MAX : size > 0 ? (uint32_t)size : 0;
    f->buf = n ? (uint8_t *)pal_malloc(n) : nullptr;
    f->got = f->buf ? kvio_read_at(j, 0, f->buf, n) : -1;
    kvio_close(j);
    const uint8_t *buf = f->buf;
    int got = f->got;
    for (int off = 0; off + (int)KV_JLOG_ENTRY_BASE <= got; off++) {
        uint32_t magic, elen;
        uint64_t eseq;
        memcpy(&magic, buf + off, 4);
        memcpy(&eseq, buf + off + 8, 8);
        if (magic == KV_JLOG_ENTRY_MAGIC && eseq >= *seen &&
            kvf_jlog_entry_check(buf + off, (uint32_t)(got - off), eseq, &elen) == 0)
            *seen = eseq + 1;
    }
    if (got < (int)KV_JLOG_HDR_LEN || kvf_jlog_hdr_check(buf, (uint32_t)got, &f->hseq) != 0)
        return;
    f->hdr_ok = 1;
    if (got < (int)(KV_JLOG_HDR_LEN + KV_JLOG_ENTRY_BASE))
        return;
    memcpy(&f->first, buf + KV_JLOG_HDR_LEN + 8, 8);
    uint32_t elen = 0;
    for (uint32_t pos = KV_JLOG_HDR_LEN;
         f->first >= f->hseq && kvf_jlog_entry_check(buf + pos, (uint32_t)got - pos, f->first + f->count, &elen) == 0;
         pos += elen)
        f->count++;
}

// Writes a journal's entries found by jnl_find over the data file.
static int jnl_replay_found(kv_store *s, const jnl_found_s *f)
{
    int r = 0;
    uint32_t pos = KV_JLOG_HDR_LEN, elen = 0;
    for (uint32_t k = 0; r == 0 && k < f->count; k++, pos += elen) {
        kvf_jlog_entry_check(f->buf + pos, (uint32_t)f->got - pos, f->first + k, &elen);
        uint32_t it = 0, off, len;
        const uint8_t *bytes;
        while (r == 0 && kvf_jlog_piece_next(f->buf + pos, &it, &off, &len, &bytes))
            r = kvio_write_at(s->fp, off, bytes, len);
    }
    return r;
}

// At open, before the header area is read: the journals' entries written over the data file and
// the data file synced. The data file holds every change numbered below the highest header's
// number; the entries from that number on are replayed: those of the journal whose entries begin
// there, then those of the other one when they carry on the sequence. A journal of the earlier form
// is left for load_hd. 0, or -3 when the data file cannot be written (nothing is removed; the next
// open tries again).
static int jnl_replay(kv_store *s)
{
    s->jnl_seq = 1;
    jnl_found_s f[2];
    uint64_t seen = 0;
    jnl_find(s->path[KVP_JNL], &f[0], &seen);
    jnl_find(s->path[KVP_JNL2], &f[1], &seen);
    // Whole entries that are not replayed (behind a torn one, or under a damaged header) stay in the
    // files: the sequence goes on past every one of them, so that none can ever follow a new entry
    // as its successor.
    if (seen > s->jnl_seq)
        s->jnl_seq = seen;
    uint64_t hmax = 0;
    int any = 0;
    for (auto &j : f) {
        if (j.hdr_ok && (!any || j.hseq > hmax))
            hmax = j.hseq;
        any |= j.hdr_ok;
    }
    int r = 0;
    uint32_t count = 0;
    DATA_HD_S hd28;
    int layout = any && read_exact(s->fp, 0, &hd28, sizeof(hd28)) == 0 ? kvf_layout_of(&hd28) : -1;
    if (layout == 0 || layout == 1) {
        // Nothing of this system writes the plain layouts: the journals are not this file's.
        PR_ERR("journal next to a data file of layout %d ignored", layout);
        any = 0;
    }
    uint64_t next = hmax;
    for (int k = 0; any && k < 2; k++) {
        if (f[k].hdr_ok && f[k].count > 0 && f[k].first == hmax) {
            r = jnl_replay_found(s, &f[k]);
            next = hmax + f[k].count;
            count = f[k].count;
            const jnl_found_s &o = f[k ^ 1];
            if (r == 0 && o.hdr_ok && o.count > 0 && o.first == next) {
                r = jnl_replay_found(s, &o);
                next += o.count;
                count += o.count;
            }
            break;
        }
    }
    pal_free(f[0].buf);
    pal_free(f[1].buf);
    if (r == 0 && count > 0)
        r = kvio_sync(s->fp);
    if (r != 0) {
        PR_ERR("journal replay fails");
        return -3;
    }
    if (any && next > s->jnl_seq)
        s->jnl_seq = next;
    if (count > 0)
        PR_NOTICE("journal: %u changes replayed", (unsigned)count);
    return 0;
}

static void log_hd_fault(const uint8_t *area, int r)
{
    const DATA_HD_S *hd = (const DATA_HD_S *)(const void *)area;
    if (r == KVF_ERR_MAGIC)
        PR_ERR("magic check fail 0x%X 0x%X", hd->magic, KV_HD_MAGIC);
    else if (r == KVF_ERR_CNT)
        PR_ERR("max cnt invalid %d mag_rec_size:%d", (int)hd->mag_rec_cnt, (int)hd->mag_rec_max);
    else if (r == KVF_ERR_CRC)
        PR_ERR("crc %u %u not equal", hd->crc32, kvf_hd_crc(area));
    else
        PR_ERR("header size %u version %u invalid", hd->data_hd_size, hd->version);
    PR_ERR("__check_hd_valid error");
}

static void keep_bad_copy(kv_store *s);

// A journal of the earlier form whole (a new buffer), or null when it is absent, empty, too large
// or of the form written now.
static uint8_t *read_jnl(kv_store *s, uint32_t *len)
{
    *len = 0;
    PAL_FILE j = kvs_fopen(s->path[KVP_JNL], "rb");
    if (!j)
        return nullptr;
    int64_t n = kvio_size(j);
    uint8_t *buf = (n > 0 && n <= (int64_t)KV_JNL_MAX) ? (uint8_t *)pal_malloc((size_t)n) : nullptr;
    if (buf && read_exact(j, 0, buf, (uint32_t)n) != 0) {
        pal_free(buf);
        buf = nullptr;
    }
    kvio_close(j);
    uint64_t seq;
    if (buf && kvf_jlog_hdr_check(buf, (uint32_t)n, &seq) == 0) {
        pal_free(buf); // the journal as written now: replayed before the header area is read
        buf = nullptr;
    }
    if (buf)
        *len = (uint32_t)n;
    return buf;
}

// The data file's header area into area, mended where it must be: the journal's pieces written over
// it, else (when it fails its check) the whole header area that earlier releases journaled, else a
// repair of one flipped bit. *mended is set when area differs from the file. 0, -2 short read, -3
// invalid.
static int load_hd(kv_store *s, uint8_t *area, int *mended)
{
    *mended = 0;
    int n = kvio_read_at(s->fp, 0, area, KV_HD_SIZE_DEF);
    if (n < 0)
        n = 0;
    if (n < (int)KV_HD_SIZE_DEF)
        memset(area + n, 0, KV_HD_SIZE_DEF - (uint32_t)n);
    int whole = n == (int)KV_HD_SIZE_DEF;
    int own = whole ? kvf_hd_check_v2(area, KV_HD_SIZE_DEF) : KVF_ERR_SIZE;
    uint32_t jlen = 0;
    uint8_t *j = read_jnl(s, &jlen);
    uint8_t *cand = j ? (uint8_t *)pal_malloc(KV_HD_SIZE_DEF) : nullptr;
    int ok = 0;
    if (cand) {
        memcpy(cand, area, KV_HD_SIZE_DEF);
        if (kvf_jnl_apply(cand, j, jlen) == 0 && kvf_hd_check_v2(cand, KV_HD_SIZE_DEF) == KVF_OK) {
            ok = 1;
        } else if (own != KVF_OK && jlen >= KV_HD_SIZE_DEF && kvf_hd_check_v2(j, KV_HD_SIZE_DEF) == KVF_OK) {
            memcpy(cand, j, KV_HD_SIZE_DEF);
            ok = 1;
        }
        if (ok && memcmp(cand, area, KV_HD_SIZE_DEF) != 0) {
            PR_NOTICE("header area taken from journal, wr_count %u", KV_HD(cand)->wr_count);
            memcpy(area, cand, KV_HD_SIZE_DEF);
            *mended = 1;
        }
    }
    if (!ok && own == KVF_OK)
        ok = 1;
    uint32_t off = 0;
    if (!ok && whole && kvf_hd_repair_bit(area, KV_HD_SIZE_DEF, &off) == 0 &&
        kvf_hd_check_v2(area, KV_HD_SIZE_DEF) == KVF_OK) {
        PR_ERR("header area: one flipped bit at offset %u mended", (unsigned)off);
        keep_bad_copy(s);
        *mended = 1;
        ok = 1;
        // The journal's pieces may lie on top of the mended area.
        if (cand) {
            memcpy(cand, area, KV_HD_SIZE_DEF);
            if (kvf_jnl_apply(cand, j, jlen) == 0 && kvf_hd_check_v2(cand, KV_HD_SIZE_DEF) == KVF_OK)
                memcpy(area, cand, KV_HD_SIZE_DEF);
        }
    }
    pal_free(cand);
    pal_free(j);
    if (!ok) {
        if (!whole)
            PR_ERR("kora_hal_fread error %d %d", n, (int)KV_HD_SIZE_DEF);
        else
            log_hd_fault(area, own);
        return whole ? -3 : -2;
    }
    PR_DEBUG("read and check head success");
    return 0;
}

// Checks every value the area names: it lies in a slot of the value area, its CRC matches, and it
// decrypts to a whole padding. Damaged records are marked in bad; returns their count, KV_WRONG_KEY
// when most values with a good CRC fail to decrypt, or -1 without memory.
static int check_values(kv_store *s, const uint8_t *area, uint32_t bad[KV_REC_WORDS])
{
    memset(bad, 0, KV_REC_WORDS * sizeof(uint32_t));
    const DATA_HD_S *hd = (const DATA_HD_S *)(const void *)area;
    uint8_t *buf = (uint8_t *)pal_malloc(KV_STORED_MAX + 1);
    if (!buf) {
        PR_ERR("malloc failed %d", (int)KV_STORED_MAX);
        return -1;
    }
    int damaged = 0, sound = 0, undecryptable = 0;
    for (uint32_t i = 0; i < hd->mag_rec_cnt; i++) {
        const MAG_REC_S *rec = KV_REC(area, i);
        if (rec->valid == 0)
            continue;
        int ok = rec->start >= KV_HD_SIZE_DEF && rec->datalen > 0 && rec->datalen <= rec->size;
        int n = ok ? kvio_read_at(s->fp, rec->start, buf, rec->datalen) : -1;
        if (n != (int)rec->datalen) {
            PR_ERR("read data fails %d %d", n, (int)rec->datalen);
            ok = 0;
        } else if (kv_crc32(buf, rec->datalen) != rec->crc32) {
            PR_ERR("key[%.32s] data crc32 check fails %u %u", rec->key, kv_crc32(buf, rec->datalen), rec->crc32);
            ok = 0;
        } else {
            sound++;
            if (kvf_check_padding(s->key, buf, rec->datalen) != 0) {
                undecryptable++;
                ok = 0;
            }
        }
        if (!ok) {
            bad[i / 32] |= 1u << (i % 32);
            damaged++;
        }
    }
    pal_free(buf);
    if (undecryptable > 0 && 2 * undecryptable > sound) {
        PR_ERR("%d of %d values fail to decrypt", undecryptable, sound);
        return KV_WRONG_KEY;
    }
    return damaged;
}

// Keeps a copy of the data file as it was found, once per open, for analysis (not synced).
static void keep_bad_copy(kv_store *s)
{
    if (s->bad_kept)
        return;
    s->bad_kept = 1;
    PAL_FILE t = kvio_create_private(s->path[KVP_DATA_BAD]);
    if (!t || kvio_copy(s->fp, t) < 0)
        PR_ERR("copy of damaged %s fails", s->path[KVP_DATA]);
    if (t)
        kvio_close(t);
}

// The stored (encrypted) value of a key in the backup file when the backup's header area and that
// value pass their checks: a new buffer, or null.
static uint8_t *backup_value(kv_store *s, PAL_FILE b, const uint8_t *barea, const char *key, uint32_t *len)
{
    int j = kvf_find(barea, key, 0, 0);
    if (j < 0)
        return nullptr;
    const MAG_REC_S *rec = KV_REC(barea, j);
    if (rec->datalen == 0 || rec->start < KV_HD_SIZE_DEF)
        return nullptr;
    uint8_t *v = (uint8_t *)pal_malloc(rec->datalen);
    if (v && (read_exact(b, rec->start, v, rec->datalen) != 0 || kv_crc32(v, rec->datalen) != rec->crc32 ||
              kvf_check_padding(s->key, v, rec->datalen) != 0)) {
        pal_free(v);
        v = nullptr;
    }
    if (v)
        *len = rec->datalen;
    return v;
}

static int rebuild(kv_store *s);

// Every damaged value costs only its own key: the key is taken from the backup when the backup
// holds a good copy, else it is dropped; both are logged at error level with the key's name. The
// damaged records are dropped first and the file compacted, so that no slot whose bounds may be
// what is damaged is used again.
static void mend_values(kv_store *s, const uint32_t bad[KV_REC_WORDS], int damaged)
{
    typedef struct {
        char key[KV_KEY_LEN_MAX + 1];
        uint8_t *v; // the backup's stored value, or null
        uint32_t len;
    } lost_s;
    lost_s *lost = (lost_s *)pal_calloc((size_t)damaged, sizeof(lost_s));
    if (!lost) {
        PR_ERR("malloc fails %d", damaged);
        return;
    }
    keep_bad_copy(s);
    PAL_FILE b = kvs_fopen(s->path[KVP_BAK], "rb");
    uint8_t *barea = b ? (uint8_t *)pal_malloc(KV_HD_SIZE_DEF) : nullptr;
    int bak_ok = barea && read_exact(b, 0, barea, KV_HD_SIZE_DEF) == 0 &&
                 kvf_hd_check_v2(barea, KV_HD_SIZE_DEF) == KVF_OK;
    int n = 0;
    const DATA_HD_S *hd = KV_HD(s->hd);
    for (uint32_t i = 0; i < hd->mag_rec_cnt && n < damaged; i++) {
        if (!(bad[i / 32] & (1u << (i % 32))))
            continue;
        MAG_REC_S *rec = KV_REC(s->hd, i);
        memcpy(lost[n].key, rec->key, KV_KEY_LEN_MAX);
        lost[n].key[KV_KEY_LEN_MAX] = 0;
        if (bak_ok)
            lost[n].v = backup_value(s, b, barea, lost[n].key, &lost[n].len);
        rec->valid = 0;
        mark_rec(s, (int)i);
        n++;
    }
    pal_free(barea);
    if (b)
        kvio_close(b);
    int r = commit(s, nullptr, -1);
    if (r == 0 && rebuild(s) != 0)
        PR_ERR("compaction after damage fails");
    for (int k = 0; k < n; k++) {
        if (r == 0 && lost[k].v && write_kv_raw(s, lost[k].key, lost[k].v, lost[k].len) == 0)
            PR_ERR("key %s: its value fails its check, the backup's copy taken", lost[k].key);
        else
            PR_ERR("key %s lost: its value fails its check%s", lost[k].key,
                   lost[k].v ? "" : ", no good copy in the backup");
        pal_free(lost[k].v);
    }
    pal_free(lost);
    s->backup_due = 1;
}

// Converts a data file of layout 0 or 1 into version 2: the new file is made whole in a temporary
// file and renamed over the old one, so a crash leaves one of the two.
static int convert_plain(kv_store *s, int layout, const DATA_HD_S *hd28)
{
    if (layout == 0)
        PR_NOTICE("curr db is V0 %d %d. Upgrade to V1", (int)hd28->version, (int)hd28->data_hd_size);
    else
        PR_NOTICE("curr db is V1 %d %d. Upgrade to V2", (int)hd28->version, (int)hd28->data_hd_size);
    int64_t len = kvio_size(s->fp);
    if (len < 0 || len > 0x7FFFFFFF) {
        PR_ERR("kora_hal_fread error");
        return -7;
    }
    uint8_t *old = (uint8_t *)pal_malloc((size_t)len + 1);
    if (!old) {
        PR_ERR("malloc error %d", (int)len);
        return -6;
    }
    if (read_exact(s->fp, 0, old, (uint32_t)len) != 0) {
        PR_ERR("kora_hal_fread error");
        pal_free(old);
        return -7;
    }
    // Only a header area that verifies in its own layout, over plain values that match their CRCs,
    // is converted; one that fails its own CRC is damage, and the backup is taken as for any damaged
    // header. Values that already decrypt to a whole padding under the value key are
    // version-2 values under a header that says otherwise (forged or damaged): converting them
    // would encrypt them twice. Such a file is set aside instead, whatever its version says.
    int hc = kvf_plain_hd_check(old, (size_t)len);
    if (hc != KVF_OK && hc != KVF_ERR_SIZE) { // a damaged header (magic, count, CRC): the backup serves
        log_hd_fault(old, hc);
        pal_free(old);
        return -10;
    }
    const char *why = hc != KVF_OK ? "is not of its layout"
                      : kvf_plain_values_encrypted(old, (size_t)len, s->key) ? "lies over encrypted values"
                                                                             : nullptr;
    if (why) {
        PR_ERR("version-%d header of %s %s: not converted", (int)hd28->version, s->path[KVP_DATA], why);
        pal_free(old);
        return KV_FORGED_PLAIN;
    }
    uint8_t *img = nullptr;
    size_t img_len = 0;
    int r = kvf_convert_image(old, (size_t)len, s->key, &img, &img_len);
    pal_free(old);
    if (r != 0) {
        PR_ERR("__upgrade_from_V1_to_V2 error %d", r);
        // A value that fails its CRC, a record outside the file: the header does not describe the
        // file it heads.
        return r == -9 || r == -10 || r == -7 ? KV_FORGED_PLAIN : r;
    }
    if (kvf_hd_check_v2(img, KV_HD_SIZE_DEF) != KVF_OK || kvf_check_values(img, img, img_len) != 0) {
        pal_free(img);
        return KV_FORGED_PLAIN;
    }
    PAL_FILE t = kvs_fopen(s->path[KVP_DATA_TMP], "wb+");
    r = (t && kvio_write_at(t, 0, img, (uint32_t)img_len) == 0 && kvio_sync(t) == 0) ? 0 : -9;
    pal_free(img);
    if (r != 0) {
        PR_ERR("kora_hal_fwrite error.");
        if (t)
            kvio_close(t);
        kvio_remove(s->path[KVP_DATA_TMP]);
        return r;
    }
    drop_jnl(s);
    if (kvio_rename(s->path[KVP_DATA_TMP], s->path[KVP_DATA]) != 0) {
        PR_ERR("rename %s fails", s->path[KVP_DATA_TMP]);
        kvio_close(t);
        kvio_remove(s->path[KVP_DATA_TMP]);
        return -9;
    }
    if (kvio_sync_dir(s->path[KVP_DATA]) != 0)
        PR_ERR("sync of %s fails", s->dir);
    kvio_close(s->fp);
    s->fp = t; // the renamed file, open for reading and writing
    s->backup_due = 1;
    return 0;
}

// Reads and checks the data file at open: converts the plain layouts, takes the header area (mended
// from the journal where a crash cut it short), then checks every value and mends the damaged ones.
// 0, KV_WRONG_KEY, KV_FORGED_PLAIN, or a failure that calls for the backup (-4 short first bytes, -5 unknown version,
// -10 header area unusable, the conversion's codes).
static int rd_hd_and_check(kv_store *s)
{
    uint8_t *area = (uint8_t *)pal_malloc(KV_HD_SIZE_DEF);
    if (!area)
        return -6;
    int result = -4;
    for (int pass = 0; pass < 3; pass++) {
        DATA_HD_S hd28;
        int have28 = read_exact(s->fp, 0, &hd28, sizeof(hd28)) == 0;
        int layout = have28 ? kvf_layout_of(&hd28) : -1;
        bool jnl = kvio_present(s->path[KVP_JNL]) || kvio_present(s->path[KVP_JNL2]);
        int plain = have28 && (layout == 0 || layout == 1);
        if (!have28)
            PR_ERR("kora_hal_fread error %d", -1);
        else if (layout < 0)
            PR_ERR("undefined version %x", hd28.version);
        if (pass == 0 && plain && !jnl) {
            result = convert_plain(s, layout, &hd28);
            if (result != 0)
                break;
            continue; // read the converted file as version 2
        }
        int mended = 0;
        if ((have28 && layout == 2) || jnl) {
            if (layout == 2)
                PR_DEBUG("curr db is V2. No need to upgrade");
            result = load_hd(s, area, &mended) == 0 ? 0 : -10;
        } else {
            result = have28 ? (layout < 0 ? -5 : -10) : -4;
        }
        if (result != 0) {
            if (pass == 0 && plain) {
                result = convert_plain(s, layout, &hd28);
                if (result != 0)
                    break;
                continue;
            }
            break;
        }
        uint32_t bad[KV_REC_WORDS];
        int damaged = check_values(s, area, bad);
        if (damaged == KV_WRONG_KEY || damaged < 0) {
            result = damaged == KV_WRONG_KEY ? KV_WRONG_KEY : -10;
            break;
        }
        memcpy(s->hd, area, KV_HD_SIZE_DEF);
        memset(s->rec_dirty, 0, sizeof(s->rec_dirty));
        if (mended && (kvio_write_at(s->fp, 0, s->hd, KV_HD_SIZE_DEF) != 0 || kvio_sync(s->fp) != 0)) {
            result = -10;
            break;
        }
        if (damaged > 0) {
            PR_ERR(" check db data crc failed: %d damaged values", damaged);
            mend_values(s, bad, damaged);
        }
        break;
    }
    pal_free(area);
    return result;
}

static int user_data_restore(kv_store *s)
{
    PAL_FILE b = kvs_fopen(s->path[KVP_BAK], "rb");
    if (!b) {
        PR_ERR("open back file fails %s", s->path[KVP_BAK]);
        return -3;
    }
    int64_t n = kvio_copy(b, s->fp);
    kvio_close(b);
    if (n < 0) {
        PR_ERR("write failed[%d]", (int)n);
        return -4;
    }
    if (kvio_sync(s->fp) != 0)
        return -4;
    PR_NOTICE("restore bak to normal file success");
    return 0;
}

// Brings the in-memory header area and the data file into agreement: the data file (its header
// area mended from the journal, its damaged values from the backup) when its header area is
// usable, else the backup, else a new empty store. The first damaged data file is kept as
// "kora_user.db.bad". restore_first: the data file is absent, go straight to the backup. Returns
// 0, KV_WRONG_KEY (nothing touched), or a failure of the new store (-3 when the data file cannot be
// made again, -5 when its header cannot be written).
static int recover(kv_store *s, int restore_first)
{
    int restore_allowed = 1;
    int r;
    if (restore_first)
        goto restore;
read:
    PR_DEBUG("read from normal file");
    r = rd_hd_and_check(s);
    if (r == 0) {
        PR_DEBUG("read from normal file success");
        return 0;
    }
    if (r == KV_WRONG_KEY || r == KV_FORGED_PLAIN)
        return r;
    PR_ERR("__rd_hd_and_check error:%d", r);
    kvio_close(s->fp);
    s->fp = nullptr;
    if (!s->bad_kept) {
        s->bad_kept = 1;
        if (kvio_rename(s->path[KVP_DATA], s->path[KVP_DATA_BAD]) != 0)
            kvio_remove(s->path[KVP_DATA]);
    } else {
        kvio_remove(s->path[KVP_DATA]);
    }
    s->fp = kvs_fopen(s->path[KVP_DATA], "wb+");
    if (!s->fp) {
        PR_ERR("open file fails");
        return -3;
    }
    if (!restore_allowed)
        goto fresh;
restore:
    PR_NOTICE("restore from bak file");
    drop_jnl(s);
    r = user_data_restore(s);
    if (r != 0) {
        PR_ERR("__user_data_restore error:%d", r);
        goto fresh;
    }
    PR_NOTICE("restore file success");
    restore_allowed = 0;
    goto read;
fresh:
    PR_NOTICE("init NEW normal file");
    kvf_hd_create(s->hd, KV_HD_SIZE_DEF);
    kvio_truncate(s->fp, 0);
    r = write_full_hd(s);
    if (r != 0) {
        PR_ERR("__write_data_hd error:%d", r);
        return -5;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Backup.

static void start_backup_timer(kv_store *s, uint32_t ms)
{
    if (!s || !s->fp || !s->timer)
        return;
    if (ms == SIMPLEKV_BACKUP_DELAY_MS && pal_sw_timer_is_running(s->timer) == 1)
        return; // one copy after the first change of a burst covers the whole burst
    sys_start_timer(s->timer, ms, TIMER_ONCE);
}

static int user_data_backup(kv_store *s)
{
    if (!s || !s->fp)
        return -1;
    // The copy must hold every acknowledged change: the journal's are brought in first.
    int c = checkpoint(s);
    if (c != 0) {
        PR_ERR("checkpoint before backup fails %d", c);
        return -6;
    }
    PAL_FILE t = kvs_fopen(s->path[KVP_BAK_TMP], "wb+");
    if (!t) {
        PR_ERR("open back file fails %s", s->path[KVP_BAK_TMP]);
        return -3;
    }
    int64_t n = kvio_copy(s->fp, t);
    int r = n < 0 ? -4 : kvio_sync(t) != 0 ? -4 : 0;
    kvio_close(t);
    if (r == 0 && kvio_rename(s->path[KVP_BAK_TMP], s->path[KVP_BAK]) != 0)
        r = -5;
    if (r != 0) {
        PR_ERR("kora_hal_fwrite failed [%d]", r);
        kvio_remove(s->path[KVP_BAK_TMP]);
        return r;
    }
    PR_DEBUG("backup normal file to bak success");
    return 0;
}

static int tmm_backup_work_locked(kv_store *s)
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    PR_DEBUG("<__tmm_backup_work> backup file start...time: %d, MsTime: %d", (int)sec, (int)ms);
    int r = user_data_backup(s);
    uni_get_system_time(&sec, &ms);
    PR_DEBUG("<__tmm_backup_work> backup file end...time: %d, MsTime: %d", (int)sec, (int)ms);
    return r;
}

static void tmm_backup_work(void *arg)
{
    pal_mutex_lock(s_kv_mutex);
    wait_ckpt_locked(1);
    if (s_kv && s_kv->gen == (uint32_t)(uintptr_t)arg)
        tmm_backup_work_locked(s_kv);
    pal_mutex_unlock(s_kv_mutex);
}

static void backup_timer_cb(TIMER_ID timer, void *arg)
{
    (void)timer;
    int r = pal_workq_schedule(WORKQ_SYSTEM, tmm_backup_work, arg);
    if (r != 0)
        PR_ERR("<__backup_timer_cb> work queue add err:%d.", r);
}

int simplekv_backup_now(void)
{
    if (kv_lock_init() != 0)
        return -1;
    pal_mutex_lock(s_kv_mutex);
    wait_ckpt_locked(1);
    int r = s_kv ? tmm_backup_work_locked(s_kv) : -1;
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

int simplekv_backup_pending(void)
{
    if (kv_lock_init() != 0)
        return -1;
    pal_mutex_lock(s_kv_mutex);
    int r = s_kv && s_kv->timer ? (pal_sw_timer_is_running(s_kv->timer) == 1) : -1;
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

int simplekv_checkpoint_now(void)
{
    if (kv_lock_init() != 0)
        return -1;
    pal_mutex_lock(s_kv_mutex);
    wait_ckpt_locked(1);
    int r = s_kv ? checkpoint(s_kv) : -1;
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

int simplekv_checkpoint_pending(void)
{
    if (kv_lock_init() != 0)
        return -1;
    pal_mutex_lock(s_kv_mutex);
    int r = s_kv ? (int)(s_kv->jnl_changes + s_kv->old_changes) : -1;
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

int simplekv_set_checkpoint(uint32_t changes, uint32_t seconds, uint32_t journal_bytes)
{
    if (seconds > 24u * 3600u || journal_bytes > KV_CKPT_BYTES_MAX)
        return -2;
    if (kv_lock_init() != 0)
        return -1;
    pal_mutex_lock(s_kv_mutex);
    s_ckpt_changes = changes ? changes : SIMPLEKV_CKPT_CHANGES;
    s_ckpt_ms = (seconds ? seconds : SIMPLEKV_CKPT_SECONDS) * 1000u;
    s_ckpt_bytes = journal_bytes ? journal_bytes : SIMPLEKV_CKPT_BYTES;
    pal_mutex_unlock(s_kv_mutex);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Open and close.

// The values do not decrypt under the key file's key: the key file belongs to another store (or
// was damaged), so nothing is read through it and nothing is written next to the values under it.
// The store's files are kept aside and a new store begins under a new key. 0, SIMPLEKV_ERR_KEY_FILE,
// or -3 / -5 as for a new store.
static int new_store_aside(kv_store *s, int why)
{
    if (why == KV_FORGED_PLAIN)
        PR_ERR("values of %s are not those of its plain-layout header: store files set aside, new store",
               s->path[KVP_DATA]);
    else
        PR_ERR("values of %s fail to decrypt under the key file's key: store files set aside, new store",
               s->path[KVP_DATA]);
    kvio_close(s->fp);
    s->fp = nullptr;
    close_jnl(s);
    set_store_aside(s);
    if (gen_enc_key(s->key) != 0 || save_enc_key(s) != 0) {
        PR_ERR("get enc key failed");
        memset(s->key, 0, sizeof(s->key));
        return SIMPLEKV_ERR_KEY_FILE;
    }
    s->fp = kvs_fopen(s->path[KVP_DATA], "wb+");
    if (!s->fp) {
        PR_ERR("open file fails");
        return -3;
    }
    s->backup_due = 0;
    kvf_hd_create(s->hd, KV_HD_SIZE_DEF);
    if (write_full_hd(s) != 0) {
        PR_ERR("__write_data_hd error:%d", -2);
        return -5;
    }
    return 0;
}

static int open_locked(const char *path, const uint8_t *key, uint32_t key_len)
{
    if (s_kv) {
        PR_DEBUG("has inited");
        return 0;
    }
    if (!key || key_len != KV_ENC_KEY_LEN) {
        PR_ERR("encrypt_key_len:%d or key is invalid.", (int)key_len);
        return -8;
    }
    if (!path || strlen(path) + 14 > KV_PATH_LMT) {
        PR_ERR("path %s invalid", path ? path : "null");
        return -1;
    }
    kv_store *s = (kv_store *)pal_calloc(1, sizeof(kv_store));
    if (!s) {
        PR_ERR("malloc fail");
        return -2;
    }
    snprintf(s->dir, sizeof(s->dir), "%s", path);
    s->gen = ++s_kv_gen;
    for (int i = 0; i < KVP_CNT; i++) {
        char logical[KV_PATH_LMT + 32];
        snprintf(logical, sizeof(logical), "%s%s", path, s_kv_names[i]);
        if (pkl_path(logical, s->path[i], sizeof(s->path[i])) != 0) {
            PR_ERR("path %s invalid", path);
            free_state(s);
            return -1;
        }
    }

    int r = choose_value_key(s, key);
    if (r != 0) {
        free_state(s);
        return r;
    }

    bool data = kvio_present(s->path[KVP_DATA]);
    bool bak = kvio_present(s->path[KVP_BAK]);
    if (!bak && !data)
        PR_NOTICE("both file not exist %s", s->path[KVP_DATA]);
    else if (!bak)
        PR_NOTICE("normal file exist. bak file not exist");
    else if (!data)
        PR_NOTICE("bak file eixst BUT normal file not exist");
    else
        PR_NOTICE("both file exist");
    s->fp = kvs_fopen(s->path[KVP_DATA], data ? "rb+" : "wb+");
    if (!s->fp) {
        PR_ERR("open file fails");
        if (!data)
            PR_ERR("file name:%s", s->path[KVP_DATA]);
        free_state(s);
        return -3;
    }
    s->hd = (uint8_t *)pal_malloc(KV_HD_SIZE_DEF);
    if (!s->hd) {
        PR_ERR("__create_data_hd error:%d", -1);
        free_state(s);
        return -4;
    }
    kvf_hd_create(s->hd, KV_HD_SIZE_DEF);

    if (!data && !bak) {
        PR_NOTICE("init NEW normal file");
        r = write_full_hd(s);
        if (r != 0) {
            PR_ERR("__write_data_hd error:%d", r);
            free_state(s);
            return -5;
        }
    } else {
        r = data ? jnl_replay(s) : 0;
        if (r == 0)
            r = recover(s, !data);
        if (r == KV_WRONG_KEY || r == KV_FORGED_PLAIN)
            r = new_store_aside(s, r);
        if (r != 0) {
            free_state(s);
            return r;
        }
    }
    // What the previous process left unsynced, and the journal of the earlier form, end here.
    r = checkpoint(s);
    if (r != 0) {
        PR_ERR("checkpoint at open fails %d", r);
        free_state(s);
        return -5;
    }

    pal_sw_timer_init();
    TIMER_ID bt = nullptr, ct = nullptr;
    r = pal_sw_timer_create(backup_timer_cb, (void *)(uintptr_t)s->gen, &bt);
    if (r == 0) {
        s->timer = bt;
        r = pal_sw_timer_create(ckpt_timer_cb, (void *)(uintptr_t)s->gen, &ct);
        if (r == 0)
            s->ckpt_timer = ct;
    }
    if (r != 0) {
        PR_ERR("pal_sw_timer_create error:%d", r);
        free_state(s);
        return -6;
    }
    if (s->backup_due)
        start_backup_timer(s, SIMPLEKV_BACKUP_DELAY_MS);
    PR_DEBUG("init from normal file success.");
    s_kv = s;
    return 0;
}

int simplekv_open(const char *path, const uint8_t *key, uint32_t key_len)
{
    int r = kv_lock_init();
    if (r != 0) {
        PR_ERR("pal_mutex_create_init error:%d", r);
        return -7;
    }
    pal_mutex_lock(s_kv_mutex);
    r = open_locked(path, key, key_len);
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

int simplekv_close(void)
{
    if (!s_kv_mutex) {
        PR_DEBUG("not inited");
        return 0;
    }
    pal_mutex_lock(s_kv_mutex);
    wait_ckpt_locked(1);
    if (!s_kv) {
        PR_DEBUG("not inited");
    } else {
        // A closed store's data file holds every change; when that fails the journal keeps them
        // for the next open.
        int r = s_kv->fp ? checkpoint(s_kv) : 0;
        if (r != 0)
            PR_ERR("checkpoint at close fails %d", r);
        free_state(s_kv);
        s_kv = nullptr;
    }
    pal_mutex_unlock(s_kv_mutex);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Write.

static int write_kv_raw(kv_store *s, const char *key, const uint8_t *data, uint32_t n)
{
    if (!s || !data || n == 0)
        return -1;
    if (!key || key_too_long(key))
        return -2;
    if (!s->fp)
        return -1;
    PR_DEBUG("write key:%s And Value Len:%d", key, (int)n);
    if (jnl_prepare(s) != 0)
        return SIMPLEKV_ERR_WRITE;
    // The key's own slot is reused when the value fits: until the checkpoint the new value lives in
    // the journal, and a checkpoint that a crash cuts short is done again from there.
    kvf_place_s pl;
    if (kvf_place(s->hd, key, n, 1, &pl) != 0) {
        PR_ERR("No Available Space %d %d!!", (int)KV_HD(s->hd)->mag_rec_cnt, (int)KV_HD(s->hd)->mag_rec_max);
        simplekv_dump();
        return SIMPLEKV_ERR_FULL;
    }
    if (pl.appended)
        PR_DEBUG("new space %d startpos:%u size:%u", pl.target, pl.start, pl.size);
    else if (pl.target == pl.superseded)
        PR_DEBUG("%d key same AND size old %u >= new %u", pl.target, pl.size, (unsigned)n);
    else
        PR_DEBUG("find %d available space", pl.target);
    start_backup_timer(s, SIMPLEKV_BACKUP_DELAY_MS);
    // A new slot is written whole: the value, then zeros.
    kvf_value_piece_s v = {pl.start, pl.appended ? pl.size : n, data, n};
    kvf_place_apply(s->hd, &pl, key, n, kv_crc32(data, n));
    mark_rec(s, pl.target);
    mark_rec(s, pl.superseded);
    if (commit(s, &v, pl.target) != 0) {
        PR_ERR("write header fails %d", -2);
        kvf_place_undo(s->hd, &pl);
        return SIMPLEKV_ERR_WRITE;
    }
    PR_DEBUG("write success");
    return 0;
}

int simplekv_write(const char *key, const uint8_t *data, uint32_t len)
{
    if (!key || !data)
        return -1;
    if (strnlen(key, KV_KEY_LEN_REFUSE) >= KV_KEY_LEN_REFUSE)
        return -2;
    kv_store *s = lock_store_idle(0);
    if (!s)
        return -3;
    int r;
    if (len > KV_VALUE_MAX) {
        PR_ERR("value of %s too long: %u > %u", key, (unsigned)len, (unsigned)KV_VALUE_MAX);
        r = SIMPLEKV_ERR_VALUE_TOO_LONG;
    } else {
        uint8_t *cipher = nullptr;
        uint32_t clen = 0;
        r = kvf_encrypt(s->key, data, len, &cipher, &clen);
        if (r != 0) {
            PR_ERR("aes128_ecb_encode fail:%d", r);
        } else {
            r = write_kv_raw(s, key, cipher, clen);
            if (r != 0)
                PR_ERR("write kv %s fail!!", key);
            pal_free(cipher);
        }
    }
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Read.

static int read_kv_raw(kv_store *s, const char *key, uint8_t **out, uint32_t *out_len, int fuzzy, uint32_t idx)
{
    if (!s || !out || !out_len)
        return -1;
    if (!key || key_too_long(key))
        return -2;
    *out = nullptr;
    *out_len = 0;
    PR_DEBUG("read key:%s isFuzzy:%d skipCnt:%d", key, fuzzy, (int)idx);
    int i = kvf_find(s->hd, key, fuzzy, idx);
    if (i < 0) {
        PR_DEBUG("no key find");
        return -3;
    }
    const MAG_REC_S *rec = KV_REC(s->hd, i);
    PR_DEBUG("find key:%d %.32s", i, rec->key);
    if (!s->fp)
        return -5;
    uint8_t *buf = (uint8_t *)pal_calloc(1, (size_t)rec->datalen + 1);
    if (!buf) {
        PR_ERR("malloc failed %d", (int)rec->datalen);
        return -4;
    }
    // A value not yet checkpointed is read from its journal entry.
    uint32_t joff = s->val_off[i];
    PAL_FILE jf = s->val_jnl[i] == s->jcur ? s->jnl : s->jold;
    int n = joff && jf ? kvio_read_at(jf, joff, buf, rec->datalen) : kvio_read_at(s->fp, rec->start, buf, rec->datalen);
    if (n != (int)rec->datalen) {
        PR_ERR("read data fails %d %d", n, (int)rec->datalen);
        pal_free(buf);
        return -5;
    }
    uint32_t crc = kv_crc32(buf, rec->datalen);
    if (crc != rec->crc32) {
        PR_ERR("data crc32 check fails %u %u", crc, rec->crc32);
        pal_free(buf);
        return -6;
    }
    PR_DEBUG("key:%s find value.Len:%d", key, (int)rec->datalen);
    *out = buf;
    *out_len = rec->datalen;
    return 0;
}

static int read_kv_with_decode(kv_store *s, const char *key, int fuzzy, uint32_t idx, uint8_t **out, uint32_t *len)
{
    *out = nullptr;
    *len = 0;
    uint8_t *raw = nullptr;
    uint32_t raw_len = 0;
    int r = read_kv_raw(s, key, &raw, &raw_len, fuzzy, idx);
    if (r != 0) {
        PR_DEBUG("__read_kv_raw fail. %d", r);
        return r;
    }
    r = kvf_decrypt(s->key, raw, raw_len, out, len);
    pal_free(raw);
    if (r != 0)
        PR_ERR("aes_get_actual_length fail. %d", r);
    return r;
}

int simplekv_read(const char *key, uint8_t **data, uint32_t *len)
{
    if (!key || !data || !len)
        return -1;
    kv_store *s = lock_open_store();
    if (!s)
        return -2;
    int r = read_kv_with_decode(s, key, 0, 0, data, len);
    if (r != 0)
        PR_DEBUG("__read_kv_with_decode fail. %d", r);
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

int simplekv_fuzzy_read(const char *prefix, uint32_t *index, uint8_t **data, uint32_t *len)
{
    if (!prefix || !index || !data || !len)
        return -1;
    kv_store *s = lock_open_store();
    if (!s)
        return -2;
    int r = read_kv_with_decode(s, prefix, 1, *index, data, len);
    if (r == 0)
        (*index)++;
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

int simplekv_free(void *buf)
{
    if (!buf)
        return -1;
    pal_free(buf);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Delete, exist, format.

static int delete_kv(kv_store *s, const char *key, int fuzzy)
{
    if (!s || !key || key_too_long(key))
        return -1;
    PR_DEBUG("delete key:%s isFuzzy:%d", key, fuzzy);
    DATA_HD_S *hd = KV_HD(s->hd);
    uint32_t cnt = hd->mag_rec_cnt;
    uint32_t words = (cnt + 31) / 32;
    PR_DEBUG("cnt:%d delete bit arr len:%d", (int)cnt, (int)words);
    uint32_t *bits = (uint32_t *)pal_calloc(words ? words : 1, sizeof(uint32_t));
    uint32_t *old_valid = (uint32_t *)pal_calloc(cnt ? cnt : 1, sizeof(uint32_t));
    if (!bits || !old_valid) {
        PR_ERR("malloc fails %d", (int)words);
        pal_free(bits);
        pal_free(old_valid);
        return -2;
    }
    size_t klen = strlen(key);
    int marked = 0;
    for (uint32_t i = 0; i < cnt; i++) {
        MAG_REC_S *r = KV_REC(s->hd, i);
        if (r->valid == 0)
            continue;
        size_t rlen = strnlen(r->key, sizeof(r->key));
        if (fuzzy) {
            if (rlen >= klen && strncasecmp(r->key, key, klen) == 0) {
                bits[i / 32] |= 1u << (i % 32);
                marked++;
                PR_DEBUG("fuzzy del find %d %.32s And set Arr[%d]=0x%X", (int)i, r->key, (int)(i / 32), bits[i / 32]);
            }
        } else if (rlen == klen && memcmp(r->key, key, klen) == 0) {
            bits[i / 32] |= 1u << (i % 32);
            marked++;
            PR_DEBUG("delete key find %d", (int)i);
            break;
        }
    }
    int ret = 0;
    if (!marked) {
        PR_DEBUG("key:%s not find", key);
    } else if (!s->fp) {
        ret = -1;
    } else if (jnl_prepare(s) != 0) {
        ret = -2;
    } else {
        DATA_HD_S copy;
        memcpy(&copy, hd, sizeof(copy));
        start_backup_timer(s, SIMPLEKV_BACKUP_DELAY_MS);
        for (uint32_t i = 0; i < cnt; i++) {
            if (bits[i / 32] & (1u << (i % 32))) {
                old_valid[i] = KV_REC(s->hd, i)->valid;
                KV_REC(s->hd, i)->valid = 0;
                mark_rec(s, (int)i);
                PR_DEBUG("Delete key:%d %.32s", (int)i, KV_REC(s->hd, i)->key);
            }
        }
        ret = commit(s, nullptr, -1);
        if (ret != 0) {
            PR_ERR("write header fails");
            PR_ERR("Delete FAIL");
            memcpy(hd, &copy, sizeof(copy));
            for (uint32_t i = 0; i < cnt; i++)
                if (bits[i / 32] & (1u << (i % 32)))
                    KV_REC(s->hd, i)->valid = old_valid[i];
        } else {
            PR_DEBUG("Delete success");
        }
    }
    pal_free(bits);
    pal_free(old_valid);
    return ret;
}

static int delete_common(const char *key, int fuzzy)
{
    if (!key)
        return -1;
    kv_store *s = lock_store_idle(0);
    if (!s)
        return -2;
    int r = delete_kv(s, key, fuzzy);
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

int simplekv_delete(const char *key) { return delete_common(key, 0); }

int simplekv_fuzzy_delete(const char *prefix) { return delete_common(prefix, 1); }

int simplekv_exist(const char *key)
{
    if (!key)
        return -1;
    kv_store *s = lock_open_store();
    if (!s)
        return -2;
    int r = (!key_too_long(key) && kvf_find(s->hd, key, 0, 0) >= 0) ? 0 : -3;
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

int simplekv_format(void)
{
    kv_store *s = lock_store_idle(0);
    if (!s)
        return -1;
    PR_NOTICE("format");
    if (jnl_prepare(s) != 0) {
        pal_mutex_unlock(s_kv_mutex);
        return -2;
    }
    DATA_HD_S copy;
    memcpy(&copy, s->hd, sizeof(copy));
    start_backup_timer(s, SIMPLEKV_BACKUP_DELAY_MS);
    kvf_hd_init(s->hd);
    int r = commit(s, nullptr, -1); // the fixed header's sector only
    if (r != 0) {
        PR_ERR("format fail %d", r);
        memcpy(s->hd, &copy, sizeof(copy));
    } else {
        PR_NOTICE("format success");
    }
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Rebuild: the compacted file is made whole in a temporary file and renamed over the data file,
// so that a crash or a failure leaves either the old or the new file, both complete.

static int rebuild(kv_store *s)
{
    if (!s->fp)
        return -1;
    // The compacted file is made from the data file: the journal's changes go there first, and the
    // emptied journal then serves the new file.
    int c = checkpoint(s);
    if (c != 0) {
        PR_ERR("checkpoint before rebuild fails %d", c);
        return -6;
    }
    if (s->timer)
        pal_sw_timer_stop(s->timer);
    DATA_HD_S *hd = KV_HD(s->hd);
    PR_DEBUG("__rebuild valid cnt:%d, max cnt:%d, wr_count:%d\n", (int)hd->mag_rec_cnt, (int)hd->mag_rec_max,
             (int)hd->wr_count);
    uint8_t *area = (uint8_t *)pal_malloc(KV_HD_SIZE_DEF);
    uint8_t *buf = (uint8_t *)pal_malloc(KV_STORED_MAX + KV_REBUILD_SPARE + 4);
    PAL_FILE t = kvs_fopen(s->path[KVP_DATA_TMP], "wb+");
    int r = (area && buf && t) ? 0 : -4;
    if (r == 0) {
        memcpy(area, s->hd, KV_HD_SIZE_DEF);
        memset(area + sizeof(DATA_HD_S), 0, KV_HD_SIZE_DEF - sizeof(DATA_HD_S));
    }
    uint32_t pos = KV_HD_SIZE_DEF, k = 0;
    for (uint32_t i = 0; r == 0 && i < hd->mag_rec_cnt; i++) {
        const MAG_REC_S *rec = KV_REC(s->hd, i);
        if (rec->valid == 0)
            continue;
        PR_DEBUG("rebuild  [%.32s] %d %d", rec->key, (int)rec->start, (int)rec->size);
        MAG_REC_S *dst = KV_REC(area, k);
        memcpy(dst, rec, sizeof(*dst));
        if (dst->size > (uint32_t)rec->datalen + KV_REBUILD_SPARE) {
            PR_DEBUG("key[%.32s] cap change %d to %d", rec->key, (int)dst->size, (int)rec->datalen + (int)KV_REBUILD_SPARE);
            dst->size = (uint32_t)rec->datalen + KV_REBUILD_SPARE;
        }
        if (dst->size < rec->datalen) { // a slot cannot be smaller than its value
            r = -5;
            break;
        }
        int n = kvio_read_at(s->fp, rec->start, buf, rec->datalen);
        if (n != (int)rec->datalen || kv_crc32(buf, rec->datalen) != rec->crc32) {
            PR_ERR("read data fails %d %d", n, (int)rec->datalen);
            r = -5;
            break;
        }
        memset(buf + rec->datalen, 0, dst->size - rec->datalen);
        if (rec->start != pos)
            PR_DEBUG("move value key:%.32s, %d to %d\n", rec->key, (int)rec->start, (int)pos);
        if (kvio_write_at(t, pos, buf, dst->size) != 0) {
            PR_ERR("write data fail, ret = %d, size = %u\n", -1, dst->size);
            r = -1;
            break;
        }
        dst->start = pos;
        if (i != k)
            PR_DEBUG("move rcd key:%.32s, %d to %d\n", rec->key, (int)i, (int)k);
        k++;
        pos += dst->size;
    }
    if (r == 0) {
        PR_DEBUG("trancate fileLen:%d valid_cnt:%d \n", (int)pos, (int)k);
        DATA_HD_S *nhd = KV_HD(area);
        nhd->mag_rec_cnt = k;
        nhd->wr_count++;
        nhd->crc32 = kvf_hd_crc(area);
        if (kvio_write_at(t, 0, area, KV_HD_SIZE_DEF) != 0 || kvio_truncate(t, pos) != 0 || kvio_sync(t) != 0) {
            PR_ERR(" __write_data_hd fail:%d.", -2);
            r = -2;
        }
    }
    if (r == 0) {
        if (kvio_rename(s->path[KVP_DATA_TMP], s->path[KVP_DATA]) != 0) {
            PR_ERR(" open file:%s fail.", s->path[KVP_DATA]);
            r = -1;
        } else if (kvio_sync_dir(s->path[KVP_DATA]) != 0) {
            // The journal's next entries describe the new file: its name must hold after a power cut.
            PR_ERR("sync of %s fails", s->dir);
        }
    }
    if (r == 0) {
        kvio_close(s->fp);
        s->fp = t;
        t = nullptr;
        memcpy(s->hd, area, KV_HD_SIZE_DEF);
        memset(s->rec_dirty, 0, sizeof(s->rec_dirty));
        // The old backup stays until the copy of the compacted file replaces it.
        start_backup_timer(s, 1000);
    } else {
        if (t)
            kvio_close(t);
        t = nullptr;
        kvio_remove(s->path[KVP_DATA_TMP]);
        start_backup_timer(s, SIMPLEKV_BACKUP_DELAY_MS);
    }
    if (t)
        kvio_close(t);
    pal_free(area);
    pal_free(buf);
    return r;
}

int simplekv_rebuild(void)
{
    kv_store *s = lock_store_idle(1);
    if (!s)
        return -2;
    PR_NOTICE("simplekv_rebuild");
    int r = rebuild(s);
    if (r != 0)
        PR_ERR("__rebuild fail. %d", r);
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Dump, files, path.

int simplekv_dump(void)
{
    kv_store *s = s_kv;
    if (!s) {
        PR_ERR("not inited");
        return -1;
    }
    const DATA_HD_S *hd = KV_HD(s->hd);
    PR_TRACE("file path:%s", s->path[KVP_DATA]);
    PR_TRACE("bak file path:%s", s->path[KVP_BAK]);
    PR_TRACE("crc32:%d", (int)hd->crc32);
    PR_TRACE("version:%d", (int)hd->version);
    PR_TRACE("wr_count:%d", (int)hd->wr_count);
    PR_TRACE("data_hd_size:%d", (int)hd->data_hd_size);
    PR_TRACE("magic:0x%X", hd->magic);
    PR_TRACE("mag_rec_max:%d", (int)hd->mag_rec_max);
    PR_TRACE("mag_rec_cnt:%d", (int)hd->mag_rec_cnt);
    PR_TRACE("index\t\t valid\t\t key\t\t size\t\t start\t\t datalen\t\t crc32");
    for (uint32_t i = 0; i < hd->mag_rec_cnt; i++) {
        const MAG_REC_S *r = KV_REC(s->hd, i);
        PR_TRACE("%d\t\t %d\t\t %.32s\t\t %u\t\t 0x%X\t\t %d\t\t %d", (int)i, (int)r->valid, r->key, r->size, r->start,
                 (int)r->datalen, (int)r->crc32);
    }
    return 0;
}

int simplekv_remove_files(void)
{
    kv_store *s = lock_store_idle(1);
    if (!s)
        return -1;
    if (s->fp)
        kvio_close(s->fp);
    s->fp = nullptr;
    close_jnl(s);
    if (s->timer)
        pal_sw_timer_stop(s->timer);
    if (s->ckpt_timer)
        pal_sw_timer_stop(s->ckpt_timer);
    int r = 0;
    static const kv_path_e files[] = {KVP_BAK, KVP_DATA, KVP_JNL, KVP_JNL2, KVP_BAK_TMP, KVP_DATA_TMP};
    for (kv_path_e p : files) {
        if (kvio_remove(s->path[p]) != 0 && r == 0) {
            PR_ERR("remove %s fail %d", s->path[p], -1);
            r = -1;
        }
    }
    pal_mutex_unlock(s_kv_mutex);
    return r;
}

char *simplekv_get_path(void)
{
    if (kv_lock_init() != 0)
        return nullptr;
    pal_mutex_lock(s_kv_mutex);
    char *p = s_kv ? mm_strdup(s_kv->dir) : nullptr;
    pal_mutex_unlock(s_kv_mutex);
    return p;
}
