// Record database upkeep: merge (compaction in place), expansion of a full table, the flush, backup,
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

// Moves an entry's stored bytes to `to` through one buffer and records the new offset.
static int move_value(udb *h, rcd_info *e, uint64_t to)
{
    int64_t size = rcd_io_size(h->fp);
    // Bytes the file does not hold cannot be moved (a forged or cut table).
    if (to > UINT32_MAX - (uint64_t)e->len || size < 0 || (uint64_t)e->offset + e->len > (uint64_t)size)
        return -1;
    uint8_t *buf = (uint8_t *)pal_malloc(e->len ? e->len : 1);
    if (!buf)
        return -3;
    int ret = -1;
    if (rcd_io_read_at(h->fp, e->offset, buf, e->len) == (int)e->len &&
        rcd_io_write_at(h->fp, to, buf, e->len) == 0) {
        e->offset = (uint32_t)to;
        ret = 0;
    }
    pal_free(buf);
    return ret;
}

static void start_backup_timer(udb *h)
{
    if (h->backup_timer)
        sys_start_timer(h->backup_timer, RCD_BACKUP_MS, TIMER_ONCE);
}

int udb_merge(udb *h)
{
    int ret = udb_usable(h);
    if (ret != 0)
        return ret;
    PR_NOTICE("[qx_rcd] [%s] Record merge procedure.", h->name);
    if (h->backup_timer)
        pal_sw_timer_stop(h->backup_timer);
    udb_index_clear(h);
    META_DATA_S *hd = udb_hd(h);
    uint64_t pos = hd->metadata_size;
    uint32_t n = 0;
    for (uint32_t i = 0; i < hd->rcd_cnt; i++) {
        rcd_info *e = udb_ent(h, i);
        if (!e->valid)
            continue;
        if (e->offset != pos) {
            PR_TRACE("move value key:%s, %d to %d\n", e->key, (int)e->offset, (int)pos);
            ret = move_value(h, e, pos);
            if (ret != 0) {
                PR_ERR("__rebuild_fixup_data err.");
                goto fail;
            }
        }
        if (i != n) {
            PR_TRACE("move rcd key:%s, %d to %d\n", e->key, (int)i, (int)n);
            memcpy(udb_ent(h, n), e, sizeof(*e));
            e->valid = 0;
        }
        n++;
        pos += e->len;
    }
    PR_DEBUG("trancate fileLen:%d cnt:%d \n", (int)pos, (int)n);
    if (rcd_io_truncate(h->fp, pos) != 0) {
        ret = -1;
        goto fail;
    }
    hd->rcd_cnt = n;
    ret = udb_write_metadata(h);
    if (ret != 0) {
        PR_ERR("[qx_rcd] __write_metadata error:%d", ret);
        goto fail;
    }
    ret = udb_index_fill(h);
    if (ret != 0) {
        PR_ERR("[qx_rcd] __init_rcd_info_hashmap error:%d", ret);
        goto fail;
    }
    udb_relocate_cursor(h);
    udb_totals(h);
    // A fresh stream after the truncation.
    fclose(h->fp);
    h->fp = rcd_io_open(h->path, "rb+");
    if (!h->fp) {
        PR_ERR(" open file:%s fail:%d. so exit", h->path, -27);
        exit(1);
    }
    start_backup_timer(h);
    udb_dump(h);
    return 0;
fail:
    udb_restore_and_reload(h);
    return ret;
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
    uint8_t *md = nullptr;
    int64_t end = rcd_io_size(h->fp);
    ret = end < 0 ? -1 : 0;
    if (ret == 0) {
        uint8_t *zero = (uint8_t *)pal_calloc(1, RCD_COPY_BUF);
        ret = zero ? 0 : -3;
        for (uint64_t done = 0; ret == 0 && done < grow; done += RCD_COPY_BUF) {
            uint32_t n = (uint32_t)(grow - done < RCD_COPY_BUF ? grow - done : RCD_COPY_BUF);
            ret = rcd_io_write_at(h->fp, (uint64_t)end + done, zero, n);
        }
        pal_free(zero);
    }
    for (uint32_t i = hd->rcd_cnt; ret == 0 && i-- > 0;) {
        rcd_info *e = udb_ent(h, i);
        ret = move_value(h, e, (uint64_t)e->offset + grow);
        if (ret != 0)
            PR_ERR("__move_data_backwards err.");
    }
    if (ret != 0)
        goto fail;
    md = (uint8_t *)pal_calloc(1, (size_t)RCD_META_SIZE(new_max));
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
    }
    udb_index_clear(h);
    pal_free(h->metadata);
    h->metadata = md;
    ret = udb_write_metadata(h);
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
    udb_restore_and_reload(h);
    return ret;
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
        rcd_io_sync(h->fp);
        PR_DEBUG("[qx_rcd] __rcd_db_flush [%s] end.", h->name);
    }
    pal_mutex_unlock(h->mutex);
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
    FILE *bak = rcd_io_open(h->bak_path, "wb+");
    int ret = -1;
    if (!bak) {
        PR_ERR("[qx_rcd]open back file fails %s", h->bak_path);
    } else {
        ret = rcd_io_copy(h->fp, bak);
        if (ret == 0)
            ret = rcd_io_sync(bak);
        if (fclose(bak) != 0)
            ret = -1;
    }
    if (ret == 0) {
        PR_DEBUG("[qx_rcd]backup normal file [%s] to bak success", h->name);
    } else {
        PR_ERR("[qx_rcd]backup normal file [%s] failed", h->name);
        remove(h->bak_path);
    }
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
    FILE *tmp = h->magic == UDB_MAGIC && h->fp ? rcd_io_open(h->tmp_path, "wb+") : nullptr;
    if (!tmp) {
        PR_ERR("[qx_rcd]open tmp file fails %s", h->tmp_path);
    } else {
        ret = rcd_io_copy(h->fp, tmp) == 0 && rcd_io_sync(tmp) == 0 ? 0 : -1;
        if (fclose(tmp) != 0)
            ret = -1;
        if (ret == 0) {
            PR_DEBUG("[qx_rcd] db copy end");
        } else {
            // A partial copy would later pass for the state before an update.
            PR_ERR("[qx_rcd]cpy normal file failed");
            remove(h->tmp_path);
        }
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
    if (!tmp) {
        PR_ERR("[qx_rcd]open tmp file fails %s", h->tmp_path);
    } else {
        if (h->fp)
            fclose(h->fp);
        h->fp = rcd_io_open(h->path, "wb+");
        if (h->fp && rcd_io_copy(tmp, h->fp) == 0) {
            PR_DEBUG("[qx_rcd] db copy end");
            // The table in memory follows the file it now describes.
            ret = udb_reload(h);
            if (ret != 0) {
                PR_ERR("[qx_rcd] reload after recovery fails %d", ret);
                ret = -1;
            }
        } else {
            PR_ERR("[qx_rcd]cpy normal file failed");
        }
        fclose(tmp);
    }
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
