// Record database upkeep: merge (compaction), expansion of a full table, the flush, backup,
// merge-check and merge-delay timers with the jobs they post, and the temporary copy.
//
// Timer callbacks run on the software-timer thread; a handle's timers are deleted before the
// handle is torn down, and a deletion waits for a callback in flight, so a callback always sees a
// live record. The jobs run later on the temporary pool: each holds a reference taken when it was
// posted and finds magic 0 when the database was closed meanwhile.
#include "rcd_file_priv.h"

#include "pal_log.h"
#include "pal_system.h"

#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------------------------
// Merge and expansion. The caller holds the database mutex.

bool udb_merge_due(udb *h)
{
    if (!h->metadata)
        return false;
    META_DATA_S *hd = udb_hd(h);
    uint32_t retired = hd->rcd_cnt - h->rcd_valid_cnt;
    bool due = (2u * hd->rcd_cnt > hd->rcd_max && 3u * retired > hd->rcd_cnt) ||
               (3u * (h->cur_total_size - h->cur_total_size_valid) > hd->rawdata_max && retired > 5u);
    if (due) {
        PR_DEBUG("[merge]file:%s", h->path);
        PR_DEBUG("[merge]cur_total_size:%d", (int)h->cur_total_size);
        PR_DEBUG("[merge]cur_total_size_valid:%d", (int)h->cur_total_size_valid);
        PR_DEBUG("[merge]rawdata_max:%d", (int)hd->rawdata_max);
        PR_DEBUG("[merge]rcd_max:%d", (int)hd->rcd_max);
        PR_DEBUG("[merge]rcd_cnt:%d", (int)hd->rcd_cnt);
        PR_DEBUG("[merge]rcd_valid_cnt:%d", (int)h->rcd_valid_cnt);
        PR_DEBUG("[merge]wr_count:%d", (int)hd->wr_count);
    }
    return due;
}

// Copies `len` bytes at `from_off` of `from` to `to_off` of `to` through one buffer.
static int copy_bytes(FILE *from, uint64_t from_off, uint64_t len, FILE *to, uint64_t to_off)
{
    uint8_t *buf = (uint8_t *)pal_malloc(RCD_COPY_BUF);
    if (!buf)
        return -3;
    int ret = 0;
    for (uint64_t done = 0; ret == 0 && done < len; done += RCD_COPY_BUF) {
        uint32_t n = (uint32_t)(len - done < RCD_COPY_BUF ? len - done : RCD_COPY_BUF);
        if (rcd_io_read_at(from, from_off + done, buf, n) != (int)n || rcd_io_write_at(to, to_off + done, buf, n) != 0)
            ret = -1;
    }
    pal_free(buf);
    return ret;
}

static void start_backup_timer(udb *h)
{
    if (h->backup_timer)
        sys_start_timer(h->backup_timer, RCD_BACKUP_MS, TIMER_ONCE);
}

// After a failed merge or expansion the database file is the former one (the new file never
// replaced it) or the new one (a later step failed): either is kept when it passes the checks of an
// open, so that no change since the last backup is lost; only a file that fails them gives way to
// the backup.
static int keep_or_restore(udb *h, int ret)
{
    uint32_t num = h->cur_valid_rcd_num;
    if (h->fp && udb_reload(h) == 0) {
        h->cur_valid_rcd_num = num; // the cursor stays on the record of the same ordinal
        udb_relocate_cursor(h);
        PR_NOTICE("[qx_rcd] [%s] step failed (%d): the database file passes its checks and is kept", h->name, ret);
        start_backup_timer(h);
        return ret;
    }
    PR_ERR("[qx_rcd] [%s] step failed (%d) and the database file fails its checks: restore the backup", h->name, ret);
    udb_restore_and_reload(h);
    return ret;
}

// A merge or expansion builds the whole new file in the staging file and renames it over the
// database file, so a process killed at any step leaves the former file whole.
static FILE *stage_open(udb *h, char *stage, size_t len)
{
    if (rcd_io_stage_path(h->path, stage, len) != 0)
        return nullptr;
    FILE *out = rcd_io_open(stage, "w+b");
    if (!out)
        PR_ERR("[qx_rcd] open file fails %s", stage);
    return out;
}

// Writes the new table `md` into the staging file that holds its values, puts the file in place
// and makes `md` the handle's table on a fresh stream. On failure the handle is unchanged, the
// staging file is gone and `md` is freed.
static int stage_finish(udb *h, uint8_t *md, FILE *out, const char *stage, int ret)
{
    META_DATA_S *nh = (META_DATA_S *)md;
    nh->wr_count++;
    nh->crc32 = rcd_crc32(md + 4, (uint32_t)(RCD_META_SIZE(nh->rcd_cnt) - 4));
    if (ret == 0 && rcd_io_write_at(out, 0, md, nh->metadata_size) != 0) {
        PR_ERR("[qx_rcd] __write_metadata error:%d", -29);
        ret = -1;
    }
    if (ret != 0) {
        fclose(out);
        remove(stage);
    } else if (rcd_io_commit(out, stage, h->path) != 0) {
        ret = -1;
    }
    if (ret != 0) {
        pal_free(md);
        return ret;
    }
    udb_index_clear(h);
    pal_free(h->metadata);
    h->metadata = md;
    // A fresh stream on the new file.
    fclose(h->fp);
    h->fp = rcd_io_open(h->path, "rb+");
    if (!h->fp) {
        PR_ERR(" open file:%s fail:%d. so exit", h->path, -27);
        exit(1);
    }
    return 0;
}

int udb_merge(udb *h)
{
    int ret = udb_usable(h);
    if (ret != 0)
        return ret;
    PR_NOTICE("[qx_rcd] [%s] Record merge procedure.", h->name);
    if (h->backup_timer)
        pal_sw_timer_stop(h->backup_timer);
    META_DATA_S *hd = udb_hd(h);
    char stage[RCD_FPATH_LEN + 8];
    uint8_t *md = (uint8_t *)pal_calloc(1, hd->metadata_size);
    FILE *out = md ? stage_open(h, stage, sizeof stage) : nullptr;
    if (!out) {
        pal_free(md);
        ret = md ? -27 : -3;
        goto fail;
    }
    {
        memcpy(md, h->metadata, 64);
        int64_t size = rcd_io_size(h->fp);
        uint64_t pos = hd->metadata_size;
        uint32_t n = 0;
        for (uint32_t i = 0; ret == 0 && i < hd->rcd_cnt; i++) {
            const rcd_info *e = udb_ent(h, i);
            if (!e->valid)
                continue;
            rcd_info *ne = (rcd_info *)(md + 64) + n;
            memcpy(ne, e, sizeof(*e));
            ne->offset = (uint32_t)pos;
            if (e->offset != pos)
                PR_TRACE("move value key:%s, %d to %d\n", e->key, (int)e->offset, (int)pos);
            if (i != n)
                PR_TRACE("move rcd key:%s, %d to %d\n", e->key, (int)i, (int)n);
            // Bytes the file does not hold cannot be moved (a forged or cut table).
            if (pos > UINT32_MAX - (uint64_t)e->len || size < 0 || (uint64_t)e->offset + e->len > (uint64_t)size)
                ret = -1;
            else
                ret = copy_bytes(h->fp, e->offset, e->len, out, pos);
            if (ret != 0)
                PR_ERR("__rebuild_fixup_data err.");
            n++;
            pos += e->len;
        }
        PR_DEBUG("trancate fileLen:%d cnt:%d \n", (int)pos, (int)n);
        ((META_DATA_S *)md)->rcd_cnt = n;
    }
    ret = stage_finish(h, md, out, stage, ret);
    if (ret != 0)
        goto fail;
    ret = udb_index_fill(h);
    if (ret != 0) {
        PR_ERR("[qx_rcd] __init_rcd_info_hashmap error:%d", ret);
        goto fail;
    }
    udb_relocate_cursor(h);
    udb_totals(h);
    start_backup_timer(h);
    udb_dump(h);
    return 0;
fail:
    return keep_or_restore(h, ret);
}

int udb_expand(udb *h)
{
    int ret = udb_usable(h);
    if (ret != 0)
        return ret;
    PR_NOTICE("[qx_rcd] Record entry expand procedure.");
    META_DATA_S *hd = udb_hd(h);
    if (hd->rcd_cnt != hd->rcd_max) {
        PR_NOTICE("[qx_rcd] no need to expand now,rcd_cnt:%d,rcd_max:%d", (int)hd->rcd_cnt, (int)hd->rcd_max);
        return -1;
    }
    uint64_t new_max = 2ull * hd->rcd_max;
    if (RCD_META_SIZE(new_max) > UINT32_MAX)
        return -1;
    if (h->backup_timer)
        pal_sw_timer_stop(h->backup_timer);
    uint64_t grow = 52ull * hd->rcd_max;
    int64_t end = rcd_io_size(h->fp);
    char stage[RCD_FPATH_LEN + 8];
    FILE *out = nullptr;
    uint8_t *md = (uint8_t *)pal_calloc(1, (size_t)RCD_META_SIZE(new_max));
    if (!md) {
        ret = -3;
        PR_ERR("[qx_rcd] __create_metadata error:%d", ret);
        goto fail;
    }
    {
        META_DATA_S *nh = (META_DATA_S *)md;
        nh->version = RCD_META_VERSION;
        nh->magic = RCD_META_MAGIC;
        nh->metadata_size = (uint32_t)RCD_META_SIZE(new_max);
        nh->rawdata_max = hd->rawdata_max;
        nh->wr_count = hd->wr_count;
        nh->rcd_max = (uint32_t)new_max;
        nh->rcd_cnt = hd->rcd_cnt;
        memcpy(md + 64, h->metadata + 64, 52ull * hd->rcd_cnt);
        if (end < (int64_t)hd->metadata_size)
            ret = -1;
        // Every value, live or retired, moves up by the growth of the table.
        for (uint32_t i = 0; i < hd->rcd_cnt; i++) {
            rcd_info *e = (rcd_info *)(md + 64) + i;
            if (end < 0 || e->offset < hd->metadata_size || (uint64_t)e->offset + e->len > (uint64_t)end ||
                (uint64_t)e->offset + grow + e->len > UINT32_MAX) {
                PR_ERR("__move_data_backwards err.");
                ret = -1;
                break;
            }
            e->offset += (uint32_t)grow;
        }
    }
    if (ret != 0) {
        pal_free(md);
        goto fail;
    }
    out = stage_open(h, stage, sizeof stage);
    if (!out) {
        pal_free(md);
        ret = -27;
        goto fail;
    }
    ret = copy_bytes(h->fp, hd->metadata_size, (uint64_t)end - hd->metadata_size, out,
                     (uint64_t)hd->metadata_size + grow);
    if (ret != 0)
        PR_ERR("__move_data_backwards err.");
    ret = stage_finish(h, md, out, stage, ret);
    if (ret != 0)
        goto fail;
    ret = udb_index_fill(h);
    if (ret != 0)
        goto fail;
    udb_relocate_cursor(h);
    start_backup_timer(h);
    udb_totals(h);
    udb_dump(h);
    return 0;
fail:
    return keep_or_restore(h, ret);
}

// ---------------------------------------------------------------------------------------------
// Jobs and timers.

void udb_flush_job_run(udb *h)
{
    pal_mutex_lock(h->mutex);
    if (h->magic != UDB_MAGIC || !h->fp) {
        PR_ERR("udb is invalid");
    } else {
        PR_DEBUG("[qx_rcd] __rcd_db_flush [%s] start.", h->name);
        udb_sync(h);
        PR_DEBUG("[qx_rcd] __rcd_db_flush [%s] end.", h->name);
    }
    pal_mutex_unlock(h->mutex);
}

// Copies the database file into the staging file and renames that over `to`: `to` keeps its
// former bytes until the copy is whole. 0 or -1.
static int copy_file_to(udb *h, const char *to)
{
    char stage[RCD_FPATH_LEN + 8];
    FILE *out = stage_open(h, stage, sizeof stage);
    if (!out)
        return -1;
    if (rcd_io_copy(h->fp, out) != 0) {
        fclose(out);
        remove(stage);
        return -1;
    }
    return rcd_io_commit(out, stage, to);
}

void udb_backup_job_run(udb *h)
{
    pal_mutex_lock(h->mutex);
    if (h->magic != UDB_MAGIC || !h->fp) {
        PR_ERR("udb is invalid");
        pal_mutex_unlock(h->mutex);
        return;
    }
    PR_DEBUG("[qx_rcd] db backup [%s] start", h->name);
    // A failed refresh leaves the former backup, which is whole.
    if (copy_file_to(h, h->bak_path) == 0)
        PR_DEBUG("[qx_rcd]backup normal file [%s] to bak success", h->name);
    else
        PR_ERR("[qx_rcd]backup normal file [%s] failed", h->name);
    pal_mutex_unlock(h->mutex);
}

void udb_merge_job_run(udb *h)
{
    pal_mutex_lock(h->mutex);
    if (h->magic != UDB_MAGIC) {
        PR_ERR("udb is invalid");
    } else if (udb_merge_due(h)) {
        PR_NOTICE("[qx_rcd] Record merge triggered by message timer.");
        udb_merge(h);
    } else {
        PR_DEBUG("[qx_rcd] No need to merge,write produre would have merged aleady");
    }
    pal_mutex_unlock(h->mutex);
}

static void flush_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    udb_flush_job_run((udb *)arg);
    udb_unref((udb *)arg);
}

static void backup_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    udb_backup_job_run((udb *)arg);
    udb_unref((udb *)arg);
}

static void merge_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    udb_merge_job_run((udb *)arg);
    udb_unref((udb *)arg);
}

// The queued job keeps the record alive until it has run.
static void post_job(udb *h, GW_THREAD_TEMP_CB job)
{
    udb_ref(h);
    int ret = udb_pool() ? gw_thread_pool_temp_add(udb_pool(), job, h) : -1;
    if (ret != 0) {
        PR_ERR("[qx_rcd] post job fails %d", ret);
        udb_unref(h);
    }
}

static udb *timer_udb(void *arg)
{
    udb *h = (udb *)arg;
    if (!h || h->magic != UDB_MAGIC) {
        PR_ERR("udb is invalid");
        return nullptr;
    }
    return h;
}

void udb_flush_timer_cb(TIMER_ID, void *arg)
{
    udb *h = timer_udb(arg);
    if (h)
        post_job(h, flush_job);
}

void udb_backup_timer_cb(TIMER_ID, void *arg)
{
    udb *h = timer_udb(arg);
    if (!h)
        return;
    PR_DEBUG("[qx_rcd]backup timer called. send to message queue to proc.-->>");
    if (h->need_backup)
        post_job(h, backup_job);
    else
        PR_DEBUG("[qx_rcd] no need to backup");
}

void udb_merge_check_timer_cb(TIMER_ID, void *arg)
{
    udb *h = timer_udb(arg);
    if (!h)
        return;
    pal_mutex_lock(h->mutex);
    if (h->magic == UDB_MAGIC && udb_merge_due(h) && h->merge_delay_timer)
        sys_start_timer(h->merge_delay_timer, RCD_MERGE_DELAY_MS, TIMER_ONCE);
    pal_mutex_unlock(h->mutex);
}

void udb_merge_delay_timer_cb(TIMER_ID, void *arg)
{
    udb *h = timer_udb(arg);
    if (h)
        post_job(h, merge_job);
}

int udb_create_timers(udb *h)
{
    int ret = sys_add_timer(udb_backup_timer_cb, h, &h->backup_timer);
    if (ret == 0)
        ret = sys_add_timer(udb_merge_check_timer_cb, h, &h->merge_check_timer);
    if (ret == 0)
        ret = sys_start_timer(h->merge_check_timer, RCD_MERGE_CHECK_MS, TIMER_CYCLE);
    if (ret == 0)
        ret = sys_add_timer(udb_merge_delay_timer_cb, h, &h->merge_delay_timer);
    return ret;
}

void udb_delete_timers(udb *h)
{
    TIMER_ID *t[] = {&h->backup_timer, &h->merge_check_timer, &h->merge_delay_timer};
    for (TIMER_ID *id : t) {
        if (*id) {
            pal_sw_timer_stop(*id);
            pal_sw_timer_delete(*id);
            *id = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Temporary copy.

int rcd_file_backup(const char *name)
{
    udb *h = udb_find(name);
    if (!h) {
        PR_ERR("[qx_rcd] err:__get_udb_handler is null,name:%s.", name ? name : "");
        return -1;
    }
    int ret = -1;
    pal_mutex_lock(h->mutex);
    if (h->magic != UDB_MAGIC || !h->fp) {
        PR_ERR("[qx_rcd]open tmp file fails %s", h->tmp_path);
    } else {
        // The copy appears under its name only once whole: a partial one would later pass for
        // the state before an update.
        ret = copy_file_to(h, h->tmp_path);
        if (ret == 0)
            PR_DEBUG("[qx_rcd] db copy end");
        else
            PR_ERR("[qx_rcd]cpy normal file failed");
    }
    pal_mutex_unlock(h->mutex);
    udb_unref(h);
    return ret;
}

int rcd_file_recovery(const char *name)
{
    udb *h = udb_find(name);
    if (!h) {
        PR_ERR("[qx_rcd] err:__get_udb_handler is null,name:%s.", name ? name : "");
        return -1;
    }
    int ret = -1;
    pal_mutex_lock(h->mutex);
    FILE *tmp = h->magic == UDB_MAGIC ? rcd_io_open(h->tmp_path, "rb") : nullptr;
    char stage[RCD_FPATH_LEN + 8];
    FILE *out = tmp ? stage_open(h, stage, sizeof stage) : nullptr;
    if (!tmp) {
        PR_ERR("[qx_rcd]open tmp file fails %s", h->tmp_path);
    } else if (!out || rcd_io_copy(tmp, out) != 0) {
        PR_ERR("[qx_rcd]cpy normal file failed");
        if (out) {
            fclose(out);
            remove(stage);
        }
    } else if (rcd_io_commit(out, stage, h->path) != 0) {
        PR_ERR("[qx_rcd]cpy normal file failed");
    } else {
        PR_DEBUG("[qx_rcd] db copy end");
        // The database file is whole at every moment: the former one until the rename, the copy
        // after it. The table in memory follows the file it now describes.
        if (h->fp)
            fclose(h->fp);
        h->fp = rcd_io_open(h->path, "rb+");
        ret = h->fp ? udb_reload(h) : -27;
        if (ret != 0) {
            PR_ERR("[qx_rcd] reload after recovery fails %d", ret);
            ret = -1;
        }
    }
    if (tmp)
        fclose(tmp);
    pal_mutex_unlock(h->mutex);
    udb_unref(h);
    return ret;
}

void rcd_file_backup_remove(const char *name)
{
    udb *h = udb_find(name);
    if (!h) {
        PR_ERR("[qx_rcd] err:__get_udb_handler is null,name:%s.", name ? name : "");
        return;
    }
    if (rcd_io_accessible(h->tmp_path))
        remove(h->tmp_path);
    udb_unref(h);
}

int rcd_file_backup_exist(const char *name)
{
    udb *h = udb_find(name);
    if (!h) {
        PR_ERR("[qx_rcd] err:__get_udb_handler is null,name:%s.", name ? name : "");
        return -1;
    }
    int ret = rcd_io_accessible(h->tmp_path) ? 0 : -1;
    udb_unref(h);
    return ret;
}
