// Record database files: the manager, opening with recovery from the backup copy, and the record
// operations (write, read, delete, cursor) over the metadata block and its index.
#include "rcd_file_priv.h"

#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "sto_cut.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/aes.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// ---------------------------------------------------------------------------------------------
// Files.

static int s_fail_after = -1;
static int s_fail_count = 0;

void rcd_io_fail_writes(int after, int count)
{
    __atomic_store_n(&s_fail_count, count, __ATOMIC_SEQ_CST);
    __atomic_store_n(&s_fail_after, after, __ATOMIC_SEQ_CST);
}

static bool injected_failure(void)
{
    if (__atomic_load_n(&s_fail_after, __ATOMIC_SEQ_CST) < 0)
        return false;
    if (__atomic_fetch_sub(&s_fail_after, 1, __ATOMIC_SEQ_CST) > 0)
        return false;
    __atomic_store_n(&s_fail_after, 0, __ATOMIC_SEQ_CST);
    int c = __atomic_load_n(&s_fail_count, __ATOMIC_SEQ_CST);
    if (c == 0) {
        __atomic_store_n(&s_fail_after, -1, __ATOMIC_SEQ_CST);
        return false;
    }
    if (c > 0 && __atomic_sub_fetch(&s_fail_count, 1, __ATOMIC_SEQ_CST) == 0)
        __atomic_store_n(&s_fail_after, -1, __ATOMIC_SEQ_CST);
    return true;
}

static int s_crash_n = -1;

void rcd_io_crash_at(int n) { __atomic_store_n(&s_crash_n, n, __ATOMIC_SEQ_CST); }

static void crash_point(void)
{
    if (__atomic_load_n(&s_crash_n, __ATOMIC_SEQ_CST) < 0 || __atomic_fetch_sub(&s_crash_n, 1, __ATOMIC_SEQ_CST) > 0)
        return;
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

FILE *rcd_io_open(const char *path, const char *mode)
{
    if (sto_cut_model_on() && mode[0] == 'w') { // the truncation of a file that exists
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            sto_cut_keep(fd, 0, 0, 1);
            close(fd);
        }
    }
    FILE *fp = fopen(path, mode);
    if (fp) {
        int fd = fileno(fp);
        int fl = fcntl(fd, F_GETFD);
        if (fl >= 0)
            fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
    return fp;
}

int rcd_io_write_at(FILE *fp, uint64_t off, const void *buf, uint32_t n)
{
    if (!fp || fseeko(fp, (off_t)off, SEEK_SET) != 0)
        return -1;
    crash_point();
    if (sto_cut_model_on())
        sto_cut_keep(fileno(fp), off, n, 0);
    if (injected_failure()) {
        fwrite(buf, 1, n / 2, fp);
        fflush(fp);
        return -1;
    }
    if (n && fwrite(buf, 1, n, fp) != n)
        return -1;
    return fflush(fp) == 0 ? 0 : -1;
}

int rcd_io_read_at(FILE *fp, uint64_t off, void *buf, uint32_t n)
{
    if (!fp || fseeko(fp, (off_t)off, SEEK_SET) != 0)
        return -1;
    return (int)fread(buf, 1, n, fp);
}

int64_t rcd_io_size(FILE *fp)
{
    if (!fp || fseeko(fp, 0, SEEK_END) != 0)
        return -1;
    return (int64_t)ftello(fp);
}

int rcd_io_truncate(FILE *fp, uint64_t len)
{
    if (!fp || fflush(fp) != 0)
        return -1;
    crash_point();
    if (sto_cut_model_on())
        sto_cut_keep(fileno(fp), len, 0, 1);
    return ftruncate(fileno(fp), (off_t)len) == 0 ? 0 : -1;
}

int rcd_io_sync(FILE *fp)
{
    if (!fp || fflush(fp) != 0)
        return -1;
    crash_point();
    if (sto_cut_model_on()) {
        sto_cut_synced(fileno(fp));
        return 0;
    }
    return fsync(fileno(fp)) == 0 ? 0 : -1;
}

int rcd_io_sync_dir(const char *path)
{
    char dir[RCD_FPATH_LEN];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (!slash)
        return -1;
    *(slash == dir ? slash + 1 : slash) = 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int ret = sto_cut_model_on() || fsync(fd) == 0 ? 0 : -1;
    close(fd);
    return ret;
}

int rcd_io_copy(FILE *from, FILE *to)
{
    uint8_t *buf = (uint8_t *)pal_malloc(RCD_COPY_BUF);
    if (!buf) {
        PR_ERR("[qx_rcd]malloc fails %d", (int)RCD_COPY_BUF);
        return -1;
    }
    int ret = 0;
    if (fseeko(from, 0, SEEK_SET) != 0 || fseeko(to, 0, SEEK_SET) != 0) {
        ret = -1;
    }
    while (ret == 0) {
        size_t n = fread(buf, 1, RCD_COPY_BUF, from);
        if (n == 0) {
            if (ferror(from))
                ret = -1;
            break;
        }
        crash_point();
        if (sto_cut_model_on())
            sto_cut_keep(fileno(to), (uint64_t)ftello(to), n, 0);
        if (injected_failure() || fwrite(buf, 1, n, to) != n) {
            PR_ERR("[qx_rcd]fwrite failed [%d]", (int)n);
            ret = -2;
        }
    }
    if (ret == 0 && fflush(to) != 0)
        ret = -2;
    pal_free(buf);
    return ret;
}

bool rcd_io_accessible(const char *path) { return access(path, R_OK | W_OK) == 0; }

// Writes a metadata block: the table first, the first 32 header bytes (CRC and counts) last, in
// a write of their own. A process killed in between leaves the old header over a table that
// differs from the one it describes in at most one retired or live flag, which the load repairs;
// the header itself lies in the file's first page, which one write replaces whole.
static int rcd_io_write_meta(FILE *fp, const uint8_t *md, uint32_t size)
{
    if (!fp || size < 64 || fseeko(fp, 32, SEEK_SET) != 0)
        return -1;
    crash_point();
    if (sto_cut_model_on())
        sto_cut_keep(fileno(fp), 32, size - 32, 0);
    if (injected_failure()) {
        fwrite(md + 32, 1, (size - 32) / 2, fp);
        fflush(fp);
        return -1;
    }
    if (fwrite(md + 32, 1, size - 32, fp) != size - 32 || fflush(fp) != 0)
        return -1;
    if (fseeko(fp, 0, SEEK_SET) != 0)
        return -1;
    crash_point();
    if (sto_cut_model_on())
        sto_cut_keep(fileno(fp), 0, 32, 0);
    if (fwrite(md, 1, 32, fp) != 32)
        return -1;
    return fflush(fp) == 0 ? 0 : -1;
}

int rcd_io_stage_path(const char *path, char *out, size_t out_len)
{
    int n = snprintf(out, out_len, "%s_new", path);
    return n < 0 || (size_t)n >= out_len ? -1 : 0;
}

// Puts a finished staging file in place of `to`: synced, closed, renamed over it, and the
// directory synced, so that `to` holds either its former or its new bytes whole. The stream is
// closed in every case; on failure the staging file is removed.
int rcd_io_commit(FILE *fp, const char *from, const char *to)
{
    int ret = rcd_io_sync(fp);
    if (fclose(fp) != 0)
        ret = -1;
    if (ret == 0)
        crash_point();
    if (ret == 0 && rename(from, to) != 0) {
        PR_ERR("[qx_rcd] rename %s fails %d", from, errno);
        ret = -1;
    }
    if (ret != 0) {
        remove(from);
        return -1;
    }
    rcd_io_sync_dir(to);
    return 0;
}

uint32_t rcd_crc32(const void *data, uint32_t len)
{
    return (uint32_t)crc32(0L, (const Bytef *)data, len);
}

// ---------------------------------------------------------------------------------------------
// Manager.

typedef struct {
    udb *head; // newest first
    int inited;
    char dir[RCD_DIR_LEN];
    uint8_t key[RCD_ENC_KEY_LEN];
    GW_THREAD_POOL_TEMP_HDL_S *pool;
    char dir_override[RCD_DIR_LEN + 1];
} udb_mng_s;

static udb_mng_s s_mng;

// The list lock lives for the process, so a caller racing an uninit never uses a freed mutex.
static MUTEX_HANDLE mng_lock(void)
{
    static MUTEX_HANDLE m = [] {
        MUTEX_HANDLE x = nullptr;
        pal_mutex_create_init(&x);
        return x;
    }();
    return m;
}

// Opens, closes and drops run one at a time, so that the "already open" test and the insertion
// into the list are one step.
static MUTEX_HANDLE open_lock(void)
{
    static MUTEX_HANDLE m = [] {
        MUTEX_HANDLE x = nullptr;
        pal_mutex_create_init(&x);
        return x;
    }();
    return m;
}

bool udb_inited(void) { return __atomic_load_n(&s_mng.inited, __ATOMIC_ACQUIRE) != 0; }
GW_THREAD_POOL_TEMP_HDL_S *udb_pool(void) { return s_mng.pool; }
const uint8_t *udb_value_key(void) { return s_mng.key; }

// The key file holds the 16 key bytes in a fixed order: file byte i is key byte (5 i + 3) mod 16.
static void key_permute(const uint8_t *key, uint8_t *file)
{
    for (int i = 0; i < RCD_ENC_KEY_LEN; i++)
        file[i] = key[(5 * i + 3) & 15];
}

static void key_unpermute(const uint8_t *file, uint8_t *key)
{
    for (int i = 0; i < RCD_ENC_KEY_LEN; i++)
        key[(5 * i + 3) & 15] = file[i];
}

static int read_enc_key(const char *path, uint8_t *key)
{
    FILE *fp = rcd_io_open(path, "rb");
    if (!fp) {
        PR_ERR("file open failed [%s]", path);
        return -1;
    }
    uint8_t buf[RCD_ENC_KEY_LEN];
    size_t n = fread(buf, 1, sizeof(buf), fp);
    fclose(fp);
    if (n != sizeof(buf)) {
        PR_ERR("read db enc key fails");
        return -1;
    }
    key_unpermute(buf, key);
    memset(buf, 0, sizeof(buf));
    return 0;
}

static int write_enc_key(const char *path, const uint8_t *key)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    fchmod(fd, 0600);
    uint8_t buf[RCD_ENC_KEY_LEN];
    key_permute(key, buf);
    ssize_t n = write(fd, buf, sizeof(buf));
    memset(buf, 0, sizeof(buf));
    int ret = (n == (ssize_t)sizeof(buf) && fsync(fd) == 0) ? 0 : -1;
    close(fd);
    return ret;
}

static int new_enc_key(uint8_t *key)
{
    size_t got = 0;
    while (got < RCD_ENC_KEY_LEN) {
        ssize_t n = getrandom(key + got, RCD_ENC_KEY_LEN - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        got += (size_t)n;
    }
    return 0;
}

static void load_value_key(void)
{
    char lpath[RCD_LPATH_LEN], fpath[RCD_FPATH_LEN];
    snprintf(lpath, sizeof(lpath), "%s%s.rdb", s_mng.dir, RCD_ENC_KEY_NAME);
    PR_DEBUG("[qx_rcd] db_enc_file_nm:%s", lpath);
    if (pkl_path(lpath, fpath, sizeof(fpath)) != 0)
        return;
    if (read_enc_key(fpath, s_mng.key) == 0)
        return;
    PR_NOTICE("[qx_rcd]read rcd key name:%s failed, create New key.", lpath);
    if (new_enc_key(s_mng.key) != 0) {
        PR_ERR("random key fails %d", errno);
        return;
    }
    if (write_enc_key(fpath, s_mng.key) != 0)
        PR_ERR("__write_enc_key failed.");
}

int udb_build_path(const char *fmt, const char *name, char *out, size_t out_len)
{
    char lpath[RCD_LPATH_LEN];
    int n = snprintf(lpath, sizeof(lpath), fmt, s_mng.dir, name);
    if (n < 0 || (size_t)n >= sizeof(lpath))
        return -2;
    return pkl_path(lpath, out, out_len) == 0 ? 0 : -2;
}

int rcd_db_init(const char *path)
{
    if (s_mng.dir_override[0])
        path = s_mng.dir_override;
    if (!path) {
        PR_ERR("[qx_rcd] err:path is null.");
        return -2;
    }
    // The directory text is the path and "/rcdDb/" and must fit in 127 characters.
    size_t plen = strlen(path);
    if (plen + 1 + strlen(RCD_DIR_NAME) + 1 > RCD_DIR_LEN - 1) {
        PR_ERR("[qx_rcd] err:path %s%s out of range,now length:%d,limit length:%d bytes.", path, RCD_DIR_NAME,
               (int)(plen + 5), RCD_DIR_LEN);
        return -2;
    }
    if (udb_inited()) {
        PR_NOTICE("[qx_rcd] udb_mng already inited.");
        return 0;
    }
    if (!mng_lock() || !open_lock()) {
        PR_ERR("[qx_rcd] udb_mng mutex init failed.");
        return PAL_ERR_MUTEX_INIT;
    }
    pal_mutex_lock(open_lock());
    if (snprintf(s_mng.dir, sizeof(s_mng.dir), "%s/%s/", path, RCD_DIR_NAME) >= (int)sizeof(s_mng.dir)) {
        pal_mutex_unlock(open_lock());
        return -2;
    }
    __atomic_store_n(&s_mng.inited, 1, __ATOMIC_RELEASE);
    char fdir[RCD_FPATH_LEN];
    struct stat st;
    if (pkl_path(s_mng.dir, fdir, sizeof(fdir)) != 0) {
        pal_mutex_unlock(open_lock());
        return -2;
    }
    if (stat(fdir, &st) != 0 && mkdir(fdir, 0775) != 0) {
        PR_ERR("can mkdir path:%s", s_mng.dir);
        pal_mutex_unlock(open_lock());
        return -1;
    }
    load_value_key();
    int ret = 0;
    // One pool handle serves the process: jobs queued on it may outlive an uninit.
    static GW_THREAD_POOL_TEMP_HDL_S *pool = nullptr;
    if (!pool) {
        ret = gw_thread_pool_temp_get(&pool);
        if (ret != 0) {
            PR_ERR("gw_thread_pool_temp_get fail %d", ret);
            pool = nullptr;
        }
    }
    s_mng.pool = pool;
    pal_mutex_unlock(open_lock());
    return ret;
}

int rcd_db_uninit(void)
{
    if (!udb_inited())
        return 0;
    pal_mutex_lock(open_lock());
    __atomic_store_n(&s_mng.inited, 0, __ATOMIC_RELEASE);
    // Open handles stay listed (they are not closed), so a later init finds them again.
    memset(s_mng.dir, 0, sizeof(s_mng.dir));
    memset(s_mng.key, 0, sizeof(s_mng.key));
    s_mng.pool = nullptr;
    pal_mutex_unlock(open_lock());
    return 0;
}

int rcd_file_set_path(const char *path)
{
    if (!path) {
        PR_ERR("[qx_rcd] rcd_file_set_path:path is null.");
        return -2;
    }
    if (strlen(path) > RCD_DIR_LEN - 1)
        return -2;
    snprintf(s_mng.dir_override, sizeof(s_mng.dir_override), "%s", path);
    return 0;
}

const char *rcd_file_get_path(void) { return s_mng.dir; }

void udb_ref(udb *h) { __atomic_add_fetch(&h->refs, 1, __ATOMIC_ACQ_REL); }

static void udb_free(udb *h)
{
    if (h->mutex)
        pal_mutex_release(h->mutex);
    pal_free(h);
}

void udb_unref(udb *h)
{
    if (h && __atomic_sub_fetch(&h->refs, 1, __ATOMIC_ACQ_REL) == 0)
        udb_free(h);
}

// Every open database synced (its data to the storage) and closed; for the end of the process.
int rcd_db_close_all(void)
{
    int n = 0;
    for (;;) {
        char name[RCD_NAME_LEN] = "";
        if (udb_inited()) {
            pal_mutex_lock(mng_lock());
            if (s_mng.head)
                snprintf(name, sizeof name, "%s", s_mng.head->name);
            pal_mutex_unlock(mng_lock());
        }
        if (!name[0])
            return n;
        if (rcd_db_flush(name) != 0)
            PR_ERR("[qx_rcd] sync of %s at close fails", name);
        udb_close(name, false);
        n++;
    }
}

udb *udb_find(const char *name)
{
    if (!name || !udb_inited())
        return nullptr;
    udb *found = nullptr;
    pal_mutex_lock(mng_lock());
    for (udb *h = s_mng.head; h; h = h->next) {
        if (strncmp(h->name, name, RCD_NAME_LEN - 1) == 0) {
            udb_ref(h);
            found = h;
            break;
        }
    }
    pal_mutex_unlock(mng_lock());
    return found;
}

// ---------------------------------------------------------------------------------------------
// Metadata, index, counters and cursor.

void udb_totals(udb *h)
{
    META_DATA_S *hd = udb_hd(h);
    uint32_t total = 0, valid = 0;
    for (uint32_t i = 0; i < hd->rcd_cnt; i++) {
        rcd_info *e = udb_ent(h, i);
        total += e->len;
        if (e->valid)
            valid += e->len;
    }
    h->cur_total_size = total;
    h->cur_total_size_valid = valid;
}

static uint32_t ordinal_of(udb *h, uint32_t pos)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i <= pos && i < udb_hd(h)->rcd_cnt; i++)
        n += udb_ent(h, i)->valid ? 1 : 0;
    return n;
}

// Slot of the live entry of ordinal num (from 1), or RCD_CURSOR_NONE.
static uint32_t slot_of(udb *h, uint32_t num)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < udb_hd(h)->rcd_cnt; i++) {
        if (udb_ent(h, i)->valid && ++n == num)
            return i;
    }
    return RCD_CURSOR_NONE;
}

void udb_recount(udb *h)
{
    META_DATA_S *hd = udb_hd(h);
    h->rcd_valid_cnt = 0;
    for (uint32_t i = 0; i < hd->rcd_cnt; i++)
        h->rcd_valid_cnt += udb_ent(h, i)->valid ? 1 : 0;
    h->cur_valid_rcd_pos = slot_of(h, 1);
    h->cur_valid_rcd_num = h->cur_valid_rcd_pos == RCD_CURSOR_NONE ? 0 : 1;
    udb_totals(h);
}

// After a write or delete: the cursor moves forward from its slot (from the last slot when it has
// none) to the first live entry.
static void cursor_upkeep(udb *h)
{
    META_DATA_S *hd = udb_hd(h);
    if (h->rcd_valid_cnt == 0 || hd->rcd_cnt == 0) {
        h->cur_valid_rcd_pos = RCD_CURSOR_NONE;
        h->cur_valid_rcd_num = 0;
        return;
    }
    uint32_t start = h->cur_valid_rcd_pos;
    if (start == RCD_CURSOR_NONE || start >= hd->rcd_cnt)
        start = hd->rcd_cnt - 1;
    for (uint32_t i = start; i < hd->rcd_cnt; i++) {
        if (udb_ent(h, i)->valid) {
            h->cur_valid_rcd_pos = i;
            h->cur_valid_rcd_num = ordinal_of(h, i);
            return;
        }
    }
    h->cur_valid_rcd_pos = RCD_CURSOR_NONE;
    h->cur_valid_rcd_num = 0;
}

void udb_relocate_cursor(udb *h)
{
    if (h->cur_valid_rcd_num == 0) {
        h->cur_valid_rcd_pos = RCD_CURSOR_NONE;
        return;
    }
    uint32_t pos = slot_of(h, h->cur_valid_rcd_num);
    if (pos == RCD_CURSOR_NONE) {
        PR_ERR("[qx_rcd] EXCEPTION: cur_valid_rcd_pos:%d,cur_valid_rcd_num:%d\n", (int)h->cur_valid_rcd_pos,
               (int)h->cur_valid_rcd_num);
        h->cur_valid_rcd_num = 0;
    }
    h->cur_valid_rcd_pos = pos;
}

void udb_index_clear(udb *h)
{
    if (!h->index || !h->index_filled || !h->metadata)
        return;
    META_DATA_S *hd = udb_hd(h);
    for (uint32_t i = 0; i < hd->rcd_cnt; i++) {
        rcd_info *e = udb_ent(h, i);
        if (e->valid && e->key[0])
            hashmap_remove(h->index, e->key, e);
    }
    h->index_filled = 0;
}

int udb_index_fill(udb *h)
{
    if (!h->index || !h->metadata)
        return -1;
    udb_index_clear(h);
    META_DATA_S *hd = udb_hd(h);
    for (uint32_t i = 0; i < hd->rcd_cnt; i++) {
        rcd_info *e = udb_ent(h, i);
        if (e->valid && e->key[0] && hashmap_put(h->index, e->key, e) != 0) {
            PR_ERR("[qx_rcd] db hashmap_put err.");
            // Leave the index holding exactly the entries put so far undone.
            for (uint32_t j = 0; j < i; j++) {
                rcd_info *p = udb_ent(h, j);
                if (p->valid && p->key[0])
                    hashmap_remove(h->index, p->key, p);
            }
            return -3;
        }
    }
    h->index_filled = 1;
    return 0;
}

static rcd_info *index_get(udb *h, const char *key)
{
    void *v = nullptr;
    if (!h->index || hashmap_get(h->index, key, &v) != 0)
        return nullptr;
    return (rcd_info *)v;
}

int udb_write_metadata(udb *h)
{
    META_DATA_S *hd = udb_hd(h);
    hd->wr_count++;
    hd->crc32 = rcd_crc32(h->metadata + 4, (uint32_t)(RCD_META_SIZE(hd->rcd_cnt) - 4));
    if (rcd_io_write_meta(h->fp, h->metadata, hd->metadata_size) != 0) {
        PR_ERR("[qx_rcd] write metadata fails %d len[%u]", -1, (unsigned)hd->metadata_size);
        return -29;
    }
    if (h->flush_timer)
        sys_start_timer(h->flush_timer, RCD_FLUSH_MS, TIMER_ONCE);
    return 0;
}

int udb_sync(udb *h)
{
    if (rcd_io_sync(h->fp) != 0)
        return -1;
    if (h->dir_unsynced) {
        if (rcd_io_sync_dir(h->path) != 0)
            return -1;
        h->dir_unsynced = 0;
    }
    return 0;
}

static uint8_t *new_metadata(uint32_t rcd_max, uint32_t rawdata_max)
{
    uint8_t *md = (uint8_t *)pal_calloc(1, (size_t)RCD_META_SIZE(rcd_max));
    if (!md)
        return nullptr;
    META_DATA_S *hd = (META_DATA_S *)md;
    hd->version = RCD_META_VERSION;
    hd->magic = RCD_META_MAGIC;
    hd->metadata_size = (uint32_t)RCD_META_SIZE(rcd_max);
    hd->rawdata_max = rawdata_max;
    hd->rcd_max = rcd_max;
    return md;
}

// A table whose header CRC fails: a process killed while it wrote a metadata block left the new
// table under the old header (or the reverse), so the two differ in the flag of the one entry that
// the interrupted write or delete retired. Finds the used entry whose flag, turned over, makes the
// CRC match and turns it back: the table is then the state before that write. CRC-32 is linear, so
// each candidate costs a shift of the difference instead of a pass over the table.
static bool repair_torn_flag(uint8_t *md)
{
    META_DATA_S *hd = (META_DATA_S *)md;
    uint64_t len = RCD_META_SIZE(hd->rcd_cnt) - 4;
    const uint8_t *area = md + 4;
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t done = 0;
    uint32_t whole = rcd_crc32(area, (uint32_t)len);
    for (uint32_t i = 0; i < hd->rcd_cnt; i++) {
        uint64_t pos = 64ull + 52ull * i + offsetof(rcd_info, valid) - 4;
        crc = crc32(crc, area + done, (uInt)(pos - done));
        done = pos;
        uint8_t now = area[pos], other = now ? 0 : 1;
        uLong with_now = crc32(crc, &now, 1), with_other = crc32(crc, &other, 1);
        uLong diff = crc32_combine(with_now ^ with_other, 0, (z_off_t)(len - pos - 1));
        if (((uint32_t)diff ^ whole) == hd->crc32) {
            PR_NOTICE("[qx_rcd] torn table: entry %d flag back to %d", (int)i, (int)other);
            ((rcd_info *)(md + 64))[i].valid = other;
            return true;
        }
    }
    return false;
}

static int check_hd_valid(uint8_t *md, bool *repaired)
{
    const META_DATA_S *hd = (const META_DATA_S *)md;
    if (hd->magic != RCD_META_MAGIC) {
        PR_ERR("[qx_rcd] magic check fail 0x%X 0x%X", (unsigned)hd->magic, (unsigned)RCD_META_MAGIC);
        return -1;
    }
    if (hd->rcd_max < hd->rcd_cnt) {
        PR_ERR("[qx_rcd] rcd_max %d, rcd_cnt:%d,rcd size check fails.", (int)hd->rcd_max, (int)hd->rcd_cnt);
        return -1;
    }
    uint32_t crc = rcd_crc32(md + 4, (uint32_t)(RCD_META_SIZE(hd->rcd_cnt) - 4));
    if (crc != hd->crc32 && repair_torn_flag(md)) {
        *repaired = true;
        crc = hd->crc32;
    }
    if (crc != hd->crc32) {
        PR_ERR("[qx_rcd] crc calculated %u ,not equal with recorded %u ", (unsigned)crc, (unsigned)hd->crc32);
        PR_ERR("[qx_rcd] metadata crc32 check fails.");
        return -1;
    }
    // Keys are NUL-terminated within their field: the index compares them as texts.
    const rcd_info *e = (const rcd_info *)(md + 64);
    for (uint32_t i = 0; i < hd->rcd_cnt; i++) {
        if (memchr(e[i].key, 0, sizeof(e[i].key)) == nullptr) {
            PR_ERR("[qx_rcd] index:%d key is not terminated", (int)i);
            return -1;
        }
    }
    return 0;
}

int udb_read_data_and_check(udb *h)
{
    uint8_t head[64];
    int n = rcd_io_read_at(h->fp, 0, head, sizeof(head));
    if (n != (int)sizeof(head)) {
        PR_ERR("[qx_rcd] fread error len:%d,sizeof(META_DATA_S):%d", n, (int)sizeof(META_DATA_S));
        return RCD_ERR_META_READ;
    }
    META_DATA_S hd;
    memcpy(&hd, head, sizeof(hd));
    // A header whose table size disagrees with its slot count is damaged.
    if ((uint64_t)hd.metadata_size != RCD_META_SIZE(hd.rcd_max)) {
        PR_ERR("[qx_rcd] __check_hd_valid error");
        return RCD_ERR_CHECK;
    }
    int64_t fsize = rcd_io_size(h->fp);
    if (fsize < (int64_t)hd.metadata_size) {
        PR_ERR("[qx_rcd] fread error %d %d", (int)fsize, (int)hd.metadata_size);
        return RCD_ERR_META_READ;
    }
    uint8_t *md = (uint8_t *)pal_calloc(1, hd.metadata_size);
    if (!md) {
        PR_ERR("[qx_rcd] malloc fails");
        return -3;
    }
    n = rcd_io_read_at(h->fp, 0, md, hd.metadata_size);
    if (n != (int)hd.metadata_size) {
        PR_ERR("[qx_rcd] fread error %d %d", n, (int)hd.metadata_size);
        pal_free(md);
        return RCD_ERR_META_READ;
    }
    bool repaired = false;
    if (check_hd_valid(md, &repaired) != 0) {
        PR_ERR("[qx_rcd] __check_hd_valid error");
        pal_free(md);
        return RCD_ERR_CHECK;
    }
    const rcd_info *ents = (const rcd_info *)(md + 64);
    for (uint32_t i = 0; i < hd.rcd_cnt; i++) {
        const rcd_info *e = &ents[i];
        if (!e->valid)
            continue;
        bool ok = (uint64_t)e->offset + e->len <= (uint64_t)fsize;
        uint32_t crc = 0;
        if (ok) {
            uint8_t *buf = (uint8_t *)pal_malloc(e->len ? e->len : 1);
            if (!buf) {
                pal_free(md);
                return -3;
            }
            ok = rcd_io_read_at(h->fp, e->offset, buf, e->len) == (int)e->len;
            crc = rcd_crc32(buf, e->len);
            pal_free(buf);
        }
        if (!ok || crc != e->crc32) {
            PR_ERR("[qx_rcd] index:%d,key[%s] data crc32 check fails %u %u,len:%d", (int)i, e->key, (unsigned)crc,
                   (unsigned)e->crc32, (int)e->len);
            PR_ERR("[qx_rcd] check db raw data crc failed.");
            pal_free(md);
            return -19;
        }
    }
    pal_free(h->metadata);
    h->metadata = md;
    // The repaired table goes back to the file, so that the header matches it again.
    if (repaired && udb_write_metadata(h) != 0)
        PR_ERR("[qx_rcd] write of the repaired table fails");
    return 0;
}

int udb_usable(udb *h)
{
    if (!h->fp)
        return -27;
    if (!h->metadata || !h->index)
        return RCD_ERR_CHECK;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Encryption: AES-128-ECB with PKCS#7 padding under the manager's key.

static int aes_ecb(const uint8_t *in, uint8_t *out, uint32_t len, int mode)
{
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int r = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, udb_value_key(), 128)
                                        : mbedtls_aes_setkey_dec(&aes, udb_value_key(), 128);
    for (uint32_t off = 0; r == 0 && off < len; off += 16)
        r = mbedtls_aes_crypt_ecb(&aes, mode, in + off, out + off);
    mbedtls_aes_free(&aes);
    return r;
}

static int encipher(const uint8_t *data, uint32_t len, uint8_t **out, uint32_t *out_len)
{
    if (len > UINT32_MAX - 16)
        return -2;
    uint32_t pad = 16 - (len % 16);
    uint8_t *buf = (uint8_t *)pal_malloc((size_t)len + 16);
    if (!buf)
        return -3;
    memcpy(buf, data, len);
    memset(buf + len, (int)pad, pad);
    int r = aes_ecb(buf, buf, len + pad, MBEDTLS_AES_ENCRYPT);
    if (r != 0) {
        PR_ERR("aes128_ecb_encode fail:%d", r);
        pal_free(buf);
        return -1;
    }
    *out = buf;
    *out_len = len + pad;
    return 0;
}

// Deciphers in place into a buffer of stored length + 1; the plain length comes back.
static int decipher(uint8_t *buf, uint32_t len, uint32_t *plain_len)
{
    if (len == 0 || len % 16 != 0)
        return -1;
    int r = aes_ecb(buf, buf, len, MBEDTLS_AES_DECRYPT);
    if (r != 0) {
        PR_ERR("aes128_ecb_decode fail. %d", r);
        return r;
    }
    uint8_t n = buf[len - 1];
    if (n > 16)
        return -2;
    if (n >= len)
        return -3;
    *plain_len = len - n;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Records.

static int space_check(udb *h, uint32_t len)
{
    META_DATA_S *hd = udb_hd(h);
    if (hd->rcd_cnt >= hd->rcd_max) {
        PR_NOTICE("[qx_rcd] need merg records or expand records.rcd_max:%d,rcd_cnt:%d,rcd_valid_cnt:%d .",
                  (int)hd->rcd_max, (int)hd->rcd_cnt, (int)h->rcd_valid_cnt);
        return h->rcd_valid_cnt < (uint32_t)((3ull * hd->rcd_cnt) / 4) ? RCD_ERR_NEED_MERGE : RCD_ERR_NEED_EXPAND;
    }
    if ((uint64_t)h->cur_total_size_valid + len > hd->rawdata_max) {
        PR_ERR("[qx_rcd] records total length write out of range:%d,current size to write:%d,current "
               "total_size_invalid size:%d",
               (int)hd->rawdata_max, (int)len, (int)h->cur_total_size_valid);
        return RCD_ERR_NO_SPACE;
    }
    if ((uint64_t)h->cur_total_size + len > hd->rawdata_max) {
        PR_NOTICE("[qx_rcd] records total length write out of range:%d,current size to write:%d,current total "
                  "size:%d",
                  (int)hd->rawdata_max, (int)len, (int)h->cur_total_size);
        return RCD_ERR_NEED_MERGE;
    }
    return 0;
}

// Raw stored bytes of an entry (a NUL after them).
static int read_raw(udb *h, const rcd_info *e, uint8_t **out)
{
    if (e->len == 0) {
        PR_ERR("len is %d", (int)e->len);
        return -1;
    }
    uint8_t *buf = (uint8_t *)pal_malloc((size_t)e->len + 1);
    if (!buf) {
        PR_ERR("malloc failed");
        return -3;
    }
    int n = rcd_io_read_at(h->fp, e->offset, buf, e->len);
    if (n != (int)e->len) {
        PR_ERR("[qx_rcd] read data fails %d %d", n, (int)e->len);
        pal_free(buf);
        return -1;
    }
    uint32_t crc = rcd_crc32(buf, e->len);
    if (crc != e->crc32) {
        PR_ERR("[qx_rcd] data crc32 check fails %u %u,len:%d", (unsigned)crc, (unsigned)e->crc32, (int)e->len);
        pal_free(buf);
        return RCD_ERR_CHECK;
    }
    buf[e->len] = 0;
    *out = buf;
    return 0;
}

// Undoes a write that failed after its old entry was retired: the new slot goes, the old entry is
// live and indexed again, and the file holds the same table and length as before.
static void write_rollback(udb *h, uint32_t slot, rcd_info *old, bool indexed, bool meta_written, uint64_t end)
{
    rcd_info *e = udb_ent(h, slot);
    if (indexed)
        hashmap_remove(h->index, e->key, e);
    memset(e, 0, sizeof(*e));
    udb_hd(h)->rcd_cnt = slot;
    if (old) {
        old->valid = 1;
        h->rcd_valid_cnt++;
        if (hashmap_put(h->index, old->key, old) != 0)
            PR_ERR("[qx_rcd] db hashmap_put err.");
    }
    if (meta_written && udb_write_metadata(h) != 0)
        PR_ERR("[qx_rcd] write metadata fail on rollback");
    if (rcd_io_truncate(h->fp, end) != 0)
        PR_ERR("[qx_rcd] truncate on rollback failed");
    cursor_upkeep(h);
    udb_totals(h);
}

int udb_write(udb *h, const char *key, const uint8_t *data, uint32_t len)
{
    int ret = udb_usable(h);
    if (ret != 0)
        return ret;
    if (key && !key[0])
        key = nullptr;
    uint8_t *enc = nullptr;
    if (h->enable_encrypt) {
        ret = encipher(data, len, &enc, &len);
        if (ret != 0) {
            PR_ERR("write kv %s fail!!", key ? key : "");
            return ret;
        }
        data = enc;
    }
    rcd_info *old = key ? index_get(h, key) : nullptr;
    if (old) {
        // An unchanged value costs a read and nothing else (checked before the space rules, so that
        // rewriting a value never asks for room it already has).
        uint8_t *cur = nullptr;
        if (old->len == len && read_raw(h, old, &cur) == 0) {
            bool same = memcmp(cur, data, len) == 0;
            pal_free(cur);
            if (same) {
                PR_DEBUG("[qx_rcd] key:%s is the same", key);
                pal_free(enc);
                return 0;
            }
        }
    }
    ret = space_check(h, len);
    if (ret != 0) {
        PR_NOTICE("[qx_rcd] may be need to merg records,op_ret:%d .", ret);
        pal_free(enc);
        return ret;
    }
    META_DATA_S *hd = udb_hd(h);
    if (old) {
        old->valid = 0;
        h->rcd_valid_cnt--;
        hashmap_remove(h->index, key, old);
    }
    if (h->backup_timer)
        sys_start_timer(h->backup_timer, RCD_BACKUP_MS, TIMER_ONCE);
    int64_t end = rcd_io_size(h->fp);
    uint32_t slot = hd->rcd_cnt;
    rcd_info *e = udb_ent(h, slot);
    memset(e, 0, sizeof(*e));
    e->offset = (uint32_t)(end < 0 ? 0 : end);
    e->len = len;
    if (key)
        snprintf(e->key, sizeof(e->key), "%s", key);
    e->valid = 1;
    e->crc32 = rcd_crc32(data, len);
    if (end < 0 || end > (int64_t)UINT32_MAX - len || rcd_io_write_at(h->fp, (uint64_t)end, data, len) != 0) {
        PR_ERR("[qx_rcd] write data fail,restore db, ret = %d, size = %u\n", -1, (unsigned)len);
        write_rollback(h, slot, old, false, false, end < 0 ? 0 : (uint64_t)end);
        pal_free(enc);
        return -29;
    }
    pal_free(enc);
    hd->rcd_cnt++;
    ret = udb_write_metadata(h);
    if (ret != 0) {
        PR_ERR("[qx_rcd] write metadata fail,restore db, op_ret = %d", ret);
        write_rollback(h, slot, old, false, true, (uint64_t)end);
        return -29;
    }
    if (key && hashmap_put(h->index, e->key, e) != 0) {
        PR_ERR("[qx_rcd] __put_rcd_info_to_hashmap fail,restore db, op_ret = %d", -3);
        write_rollback(h, slot, old, false, true, (uint64_t)end);
        return -29;
    }
    h->rcd_valid_cnt++;
    cursor_upkeep(h);
    udb_totals(h);
    return 0;
}

int udb_read(udb *h, const char *key, uint8_t **data, uint32_t *len, char **key_out)
{
    int ret = udb_usable(h);
    if (ret != 0)
        return ret;
    const rcd_info *e = nullptr;
    if (key) {
        e = index_get(h, key);
        if (!e) {
            PR_DEBUG("[qx_rcd] not FOUND rcd_info from hashmap.");
            return -6;
        }
    } else {
        if (h->cur_valid_rcd_pos == RCD_CURSOR_NONE || h->cur_valid_rcd_pos >= udb_hd(h)->rcd_cnt) {
            PR_DEBUG("[qx_rcd] not FOUND no key rcd_info.cur_valid_rcd_pos:%d,rcd_cnt:%d", (int)h->cur_valid_rcd_pos,
                     (int)udb_hd(h)->rcd_cnt);
            return RCD_ERR_NO_CURSOR_ENTRY;
        }
        e = udb_ent(h, h->cur_valid_rcd_pos);
    }
    uint8_t *buf = nullptr;
    ret = read_raw(h, e, &buf);
    if (ret != 0) {
        if (h->enable_encrypt)
            PR_ERR("__read_kv_raw fail. %d", ret);
        return ret;
    }
    uint32_t plain = e->len;
    if (h->enable_encrypt) {
        ret = decipher(buf, e->len, &plain);
        if (ret != 0) {
            pal_free(buf);
            return ret;
        }
    }
    if (key_out) {
        char *k = (char *)pal_calloc(1, sizeof(e->key));
        if (!k) {
            pal_free(buf);
            return -3;
        }
        memcpy(k, e->key, sizeof(e->key) - 1);
        *key_out = k;
    }
    *data = buf;
    *len = plain;
    return 0;
}

int udb_delete(udb *h, const char *key)
{
    int ret = udb_usable(h);
    if (ret != 0)
        return ret;
    rcd_info *e = nullptr;
    if (key) {
        e = key[0] ? index_get(h, key) : nullptr;
        if (!e) {
            PR_DEBUG("[qx_rcd] not FOUND rcd_info.");
            return -6;
        }
    } else {
        if (h->cur_valid_rcd_pos == RCD_CURSOR_NONE || h->cur_valid_rcd_pos >= udb_hd(h)->rcd_cnt) {
            PR_DEBUG("[qx_rcd] not FOUND no key rcd_info.");
            return -6;
        }
        e = udb_ent(h, h->cur_valid_rcd_pos);
    }
    e->valid = 0;
    h->rcd_valid_cnt--;
    if (e->key[0])
        hashmap_remove(h->index, e->key, e);
    if (h->backup_timer)
        sys_start_timer(h->backup_timer, RCD_BACKUP_MS, TIMER_ONCE);
    ret = udb_write_metadata(h);
    if (ret != 0) {
        PR_ERR("[qx_rcd] write metadata fail,restore db, op_ret = %d", ret);
        udb_restore_and_reload(h);
        return -29;
    }
    cursor_upkeep(h);
    udb_totals(h);
    return 0;
}

int udb_lseek(udb *h, int offset, uint8_t whence)
{
    int ret = udb_usable(h);
    if (ret != 0)
        return ret;
    int64_t target;
    switch (whence) {
    case 0:
        if (offset < 0)
            return -2;
        target = (int64_t)offset + 1;
        break;
    case 1:
        if (h->cur_valid_rcd_pos == RCD_CURSOR_NONE)
            return RCD_ERR_SEEK_NO_CURSOR;
        target = (int64_t)offset + h->cur_valid_rcd_num;
        break;
    case 2:
        if (offset > 0)
            return -2;
        target = (int64_t)offset + h->rcd_valid_cnt;
        break;
    default:
        PR_DEBUG("[qx_rcd] not FOUND entry.");
        return RCD_ERR_SEEK_WHENCE;
    }
    if (target < 1 || target > (int64_t)h->rcd_valid_cnt) {
        PR_DEBUG("[qx_rcd] not FOUND entry.num_tmp:%d,udb->rcd_valid_cnt:%d", (int)target, (int)h->rcd_valid_cnt);
        bool has_cursor = h->cur_valid_rcd_pos != RCD_CURSOR_NONE;
        if (has_cursor && h->cur_valid_rcd_num == 1 && target <= 0)
            return RCD_ERR_SEEK_BEFORE_FIRST;
        if (has_cursor && h->cur_valid_rcd_num == h->rcd_valid_cnt && target > (int64_t)h->rcd_valid_cnt)
            return RCD_ERR_SEEK_AFTER_LAST;
        return RCD_ERR_SEEK_RANGE;
    }
    uint32_t pos = slot_of(h, (uint32_t)target);
    if (pos == RCD_CURSOR_NONE) {
        PR_DEBUG("[qx_rcd] not FOUND entry.");
        return RCD_ERR_SEEK_WHENCE;
    }
    h->cur_valid_rcd_pos = pos;
    h->cur_valid_rcd_num = (uint32_t)target;
    PR_TRACE("[qx_rcd] FOUND entry.");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Restore from the backup copy.

int udb_restore(udb *h)
{
    if (!h->need_backup) {
        PR_NOTICE("[qx_rcd] no need to backup");
        return -1;
    }
    FILE *bak = rcd_io_open(h->bak_path, "rb+");
    if (!bak) {
        PR_ERR("[qx_rcd] open back file fails %s", h->bak_path);
        return -27;
    }
    if (h->fp)
        fclose(h->fp);
    h->fp = rcd_io_open(h->path, "wb+");
    if (!h->fp) {
        PR_ERR("[qx_rcd] open normal file fails %s", h->path);
        fclose(bak);
        return -27;
    }
    if (rcd_io_copy(bak, h->fp) != 0)
        PR_ERR("[qx_rcd] write failed[%d]", -1);
    fclose(bak);
    PR_NOTICE("[qx_rcd] restore bak to normal file success");
    return 0;
}

// Reads the table again from the file as it is now.
int udb_reload(udb *h)
{
    udb_index_clear(h);
    pal_free(h->metadata);
    h->metadata = nullptr;
    int ret = udb_read_data_and_check(h);
    if (ret != 0)
        return ret;
    ret = udb_index_fill(h);
    if (ret != 0)
        return ret;
    udb_recount(h);
    return 0;
}

int udb_restore_and_reload(udb *h)
{
    int ret = udb_restore(h);
    if (ret != 0) {
        // The table in memory still describes the file as far as the failed step got: keep it
        // consistent with its index so that later operations see the same records.
        if (h->metadata) {
            udb_index_fill(h);
            uint32_t num = h->cur_valid_rcd_num;
            udb_recount(h);
            h->cur_valid_rcd_num = num;
            udb_relocate_cursor(h);
        }
        return ret;
    }
    return udb_reload(h);
}

// ---------------------------------------------------------------------------------------------
// Open, close, drop.

static void discard(udb *h)
{
    udb_delete_timers(h);
    if (h->flush_timer)
        pal_sw_timer_delete(h->flush_timer);
    h->flush_timer = nullptr;
    udb_index_clear(h);
    if (h->index)
        hashmap_free(h->index);
    pal_free(h->metadata);
    if (h->fp)
        fclose(h->fp);
    udb_free(h);
}

enum { ST_NEW, ST_LOAD, ST_RESTORE };

static int open_locked(const char *name, uint32_t max_len, uint32_t need_backup, uint32_t enable_encrypt)
{
    udb *h = (udb *)pal_calloc(1, sizeof(udb));
    if (!h) {
        PR_ERR("[qx_rcd] malloc fail");
        return -3;
    }
    h->magic = UDB_MAGIC;
    h->refs = 1;
    h->cur_valid_rcd_pos = RCD_CURSOR_NONE;
    snprintf(h->name, sizeof(h->name), "%.63s", name);
    h->need_backup = need_backup;
    h->enable_encrypt = enable_encrypt;
    if (udb_build_path("%s%s.rdb", name, h->path, sizeof(h->path)) != 0 ||
        udb_build_path("%s%s.rdb_bak", name, h->bak_path, sizeof(h->bak_path)) != 0 ||
        udb_build_path("%stmp_%s.rdb", name, h->tmp_path, sizeof(h->tmp_path)) != 0) {
        PR_ERR("[qx_rcd] file_name %s is too long", name);
        pal_free(h);
        return -2;
    }
    PR_DEBUG("[qx_rcd] rcd file name:%s, need_backup:%d, enable_encrypt:%d", h->path, (int)need_backup,
             (int)enable_encrypt);
    // Two handles on one file would overwrite each other's appends.
    pal_mutex_lock(mng_lock());
    for (udb *o = s_mng.head; o; o = o->next) {
        if (strcmp(o->path, h->path) == 0) {
            pal_mutex_unlock(mng_lock());
            PR_ERR("[qx_rcd] db %s already open", name);
            pal_free(h);
            return RCD_ERR_ALREADY_OPEN;
        }
    }
    pal_mutex_unlock(mng_lock());

    // A rewrite through the staging file that a killed process left unfinished: the file it was to
    // replace is still whole, the staging file goes.
    char stage[RCD_FPATH_LEN + 8];
    if (rcd_io_stage_path(h->path, stage, sizeof stage) == 0 && access(stage, F_OK) == 0) {
        PR_NOTICE("[qx_rcd] unfinished rewrite of %s dropped", h->name);
        remove(stage);
    }

    bool db_ok = rcd_io_accessible(h->path);
    bool bak_ok = rcd_io_accessible(h->bak_path);
    int st;
    if (need_backup == 1 && !bak_ok) {
        st = db_ok ? ST_LOAD : ST_NEW;
        if (db_ok)
            PR_NOTICE("[qx_rcd] normal file exist. bak file not exist");
        else
            PR_NOTICE("[qx_rcd] both file not exist %s", h->path);
    } else {
        st = db_ok ? ST_LOAD : ST_RESTORE;
        if (db_ok)
            PR_NOTICE("[qx_rcd] both file exist");
        else
            PR_NOTICE("[qx_rcd] bak file exist BUT normal file not exist");
    }
    h->fp = rcd_io_open(h->path, st == ST_LOAD ? "r+b" : "w+b");
    h->dir_unsynced = st != ST_LOAD;
    if (!h->fp) {
        PR_ERR("[qx_rcd] open file fails");
        pal_free(h);
        return -27;
    }
    int ret = 0;
    bool restore_allowed = true;
    for (;;) {
        if (st == ST_RESTORE) {
            PR_NOTICE("[qx_rcd] restore from bak file");
            restore_allowed = false;
            ret = udb_restore(h);
            if (ret != 0) {
                PR_ERR("[qx_rcd] __rcd_db_restore error:%d", ret);
                st = ST_NEW;
                break;
            }
            PR_NOTICE("[qx_rcd] restore file success");
            st = ST_LOAD;
        }
        if (st == ST_LOAD) {
            PR_NOTICE("[qx_rcd] read from normal file");
            ret = udb_read_data_and_check(h);
            if (ret == 0) {
                PR_NOTICE("[qx_rcd] read from normal file success");
                break;
            }
            PR_ERR("[qx_rcd] __read_data_and_check error:%d", ret);
            fclose(h->fp);
            remove(h->path);
            h->fp = rcd_io_open(h->path, "w+b");
            h->dir_unsynced = 1;
            if (!h->fp) {
                PR_ERR("[qx_rcd] create %s error. flash not enough", h->path);
                discard(h);
                return RCD_ERR_NO_SPACE;
            }
            st = restore_allowed ? ST_RESTORE : ST_NEW;
            continue;
        }
        break;
    }
    if (!h->fp) { // a restore that could not reopen the file
        h->fp = rcd_io_open(h->path, "w+b");
        h->dir_unsynced = 1;
        if (!h->fp) {
            PR_ERR("[qx_rcd] open file fails");
            discard(h);
            return -27;
        }
    }
    ret = pal_sw_timer_init();
    if (ret == 0)
        ret = sys_add_timer(udb_flush_timer_cb, h, &h->flush_timer);
    if (ret != 0) {
        PR_ERR("[qx_rcd] sys_add_timer error:%d", ret);
        discard(h);
        return ret;
    }
    if (st == ST_NEW) {
        PR_NOTICE("[qx_rcd] init NEW normal file");
        pal_free(h->metadata);
        h->metadata = new_metadata(RCD_DFT_RCD_MAX, max_len);
        if (!h->metadata) {
            discard(h);
            return -3;
        }
        rcd_io_truncate(h->fp, 0);
        ret = udb_write_metadata(h);
    } else {
        META_DATA_S *hd = udb_hd(h);
        uint32_t written = 0;
        for (uint32_t i = 0; i < hd->rcd_cnt; i++)
            written += udb_ent(h, i)->len;
        if (max_len > hd->rawdata_max) {
            PR_NOTICE("[qx_rcd] rawdata_max need expand(increase),metadata->rawdata_max:%d,max_len:%d",
                      (int)hd->rawdata_max, (int)max_len);
            hd->rawdata_max = max_len;
            ret = udb_write_metadata(h);
        } else if (max_len < hd->rawdata_max) {
            if (max_len >= written) {
                PR_NOTICE("[qx_rcd] rawdata_max need expand(decrease),metadata->rawdata_max:%d,max_len:%d",
                          (int)hd->rawdata_max, (int)max_len);
                hd->rawdata_max = max_len;
                ret = udb_write_metadata(h);
            } else {
                PR_WARN("[qx_rcd] new max_len can't less than written data length, writtern length:%d,max_len:%d",
                        (int)written, (int)max_len);
            }
        }
    }
    if (ret != 0) {
        discard(h);
        return ret;
    }
    h->index = hashmap_new(RCD_HASH_BUCKETS);
    if (!h->index) {
        PR_ERR("[qx_rcd] __create_metadata_hashmap error:%d", -3);
        discard(h);
        return -3;
    }
    ret = udb_index_fill(h);
    if (ret != 0) {
        discard(h);
        return ret;
    }
    udb_recount(h);
    ret = pal_mutex_create_init(&h->mutex);
    if (ret != 0) {
        PR_ERR("[qx_rcd] CreateMutexAndInit error:%d", ret);
        h->mutex = nullptr;
        discard(h);
        return ret;
    }
    ret = udb_create_timers(h);
    if (ret != 0) {
        PR_ERR("[qx_rcd] sys_add_timer error:%d", ret);
        discard(h);
        return ret;
    }
    pal_mutex_lock(mng_lock());
    h->next = s_mng.head;
    s_mng.head = h;
    pal_mutex_unlock(mng_lock());
    PR_NOTICE("[qx_rcd] init [%s] from normal file success.", h->name);
    return 0;
}

int udb_open(const char *name, uint32_t max_len, uint32_t need_backup, uint32_t enable_encrypt)
{
    if (!name || !name[0]) {
        PR_ERR("[qx_rcd] err:file_name is null.");
        return -2;
    }
    size_t dlen = strlen(s_mng.dir);
    if (dlen + strlen(name) + 8 > 256) {
        PR_ERR("[qx_rcd] file_name %s is too long,Now file_name limit lenth is %d", name, (int)(248 - dlen));
        return -2;
    }
    if (!udb_inited()) {
        PR_ERR("[qx_rcd] udb_mng not init yet.");
        return -1;
    }
    pal_mutex_lock(open_lock());
    int ret = open_locked(name, max_len, need_backup, enable_encrypt);
    pal_mutex_unlock(open_lock());
    return ret;
}

void udb_close(const char *name, bool drop)
{
    if (!name) {
        PR_ERR("[qx_rcd] err:parm is null.");
        return;
    }
    pal_mutex_lock(open_lock());
    udb *h = nullptr;
    if (udb_inited()) {
        pal_mutex_lock(mng_lock());
        for (udb **pp = &s_mng.head; *pp; pp = &(*pp)->next) {
            if (strncmp((*pp)->name, name, RCD_NAME_LEN - 1) == 0) {
                h = *pp;
                *pp = h->next;
                h->next = nullptr;
                break;
            }
        }
        pal_mutex_unlock(mng_lock());
    }
    if (!h) {
        pal_mutex_unlock(open_lock());
        PR_ERR("[qx_rcd] err:__get_udb_handler is null,name:%s.", name);
        return;
    }
    // Timers first (a deletion waits for a callback in flight), then the rest under the mutex, which
    // a running job or caller still holds.
    udb_delete_timers(h);
    pal_sw_timer_delete(h->flush_timer);
    h->flush_timer = nullptr;
    pal_mutex_lock(h->mutex);
    udb_index_clear(h);
    hashmap_free(h->index);
    h->index = nullptr;
    pal_free(h->metadata);
    h->metadata = nullptr;
    if (h->fp) {
        fclose(h->fp);
        h->fp = nullptr;
    }
    if (drop) {
        if (rcd_io_accessible(h->path))
            remove(h->path);
        if (rcd_io_accessible(h->bak_path))
            remove(h->bak_path);
        h->path[0] = 0;
        h->bak_path[0] = 0;
    }
    h->magic = 0;
    pal_mutex_unlock(h->mutex);
    pal_mutex_unlock(open_lock());
    udb_unref(h);
}

void udb_dump(udb *h)
{
    PR_DEBUG("################Dump metadata start################");
    PR_DEBUG("file path:%s", h->path);
    PR_DEBUG("bak file path:%s", h->bak_path);
    PR_DEBUG("rcd_valid_cnt:%d", (int)h->rcd_valid_cnt);
    PR_DEBUG("cur_valid_rcd_num:%d", (int)h->cur_valid_rcd_num);
    PR_DEBUG("cur_valid_rcd_pos:%d", (int)h->cur_valid_rcd_pos);
    PR_DEBUG("cur_total_size:%d", (int)h->cur_total_size);
    PR_DEBUG("cur_total_size_valid:%d", (int)h->cur_total_size_valid);
    if (h->metadata) {
        META_DATA_S *hd = udb_hd(h);
        PR_DEBUG("crc32:%d", (int)hd->crc32);
        PR_DEBUG("version:%d", (int)hd->version);
        PR_DEBUG("wr_count:%d", (int)hd->wr_count);
        PR_DEBUG("magic:%d", (int)hd->magic);
        PR_DEBUG("metadata_size:0x%X", (unsigned)hd->metadata_size);
        PR_DEBUG("rawdata_max:%d", (int)hd->rawdata_max);
        PR_DEBUG("rcd_max:%d", (int)hd->rcd_max);
        PR_DEBUG("rcd_cnt:%d", (int)hd->rcd_cnt);
    }
    PR_DEBUG("################Dump metadata end################");
}
