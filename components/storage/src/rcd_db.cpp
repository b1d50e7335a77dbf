// Public operations of the record database: argument checks, the lookup by name, the database
// mutex around each engine call, and the merge-or-expand retry of the writes.
#include "rcd_file_priv.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

// Finds the database, takes its mutex; null (and the log line) when it is not open.
udb *lock_db(const char *name)
{
    udb *h = udb_find(name);
    if (!h) {
        PR_ERR("[qx_rcd] err:__get_udb_handler is null,name:%s.", name);
        return nullptr;
    }
    pal_mutex_lock(h->mutex);
    if (h->magic != UDB_MAGIC) { // closed between the lookup and the lock
        pal_mutex_unlock(h->mutex);
        udb_unref(h);
        return nullptr;
    }
    return h;
}

void unlock_db(udb *h)
{
    pal_mutex_unlock(h->mutex);
    udb_unref(h);
}

int check_key(const char *key)
{
    if (!key) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    if (!key[0]) {
        PR_ERR("[qx_rcd] err:key can't be null.");
        return -2;
    }
    if (strlen(key) > RCD_KEY_MAX_LEN) {
        PR_ERR("[qx_rcd] err:key length out of limit:%d.", RCD_KEY_MAX_LEN);
        return -2;
    }
    return 0;
}

// Write; when the table or the value area is full, merge or expand and write once more.
int write_retry(const char *name, const char *key, const uint8_t *data, uint32_t len)
{
    udb *h = lock_db(name);
    if (!h)
        return -1;
    int ret = udb_write(h, key, data, len);
    if (ret == RCD_ERR_NEED_MERGE || ret == RCD_ERR_NEED_EXPAND) {
        int op = ret == RCD_ERR_NEED_MERGE ? udb_merge(h) : udb_expand(h);
        ret = op == 0 ? udb_write(h, key, data, len) : op;
    }
    unlock_db(h);
    return ret;
}

int read_common(const char *name, const char *key, bool next, char **key_out, uint8_t **data, uint32_t *len)
{
    udb *h = lock_db(name);
    if (!h)
        return -1;
    int ret = 0;
    if (next) {
        ret = udb_lseek(h, 1, 1);
        if (ret != 0)
            PR_DEBUG("[qx_rcd] not FOUND record.");
    }
    if (ret == 0)
        ret = udb_read(h, key, data, len, key_out);
    unlock_db(h);
    return ret;
}

int read_args(const char *name, uint8_t **data, uint32_t *len)
{
    if (!name || !data || !len) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    *data = nullptr;
    *len = 0;
    return 0;
}

} // namespace

int rcd_db_create(const char *name, uint32_t max_len) { return udb_open(name, max_len, 1, 0); }

int rcd_db_create_ext(const char *name, uint32_t max_len, const RCD_DB_OPT_S *opt)
{
    if (!opt) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    return udb_open(name, max_len, (uint32_t)opt->need_backup, (uint32_t)opt->enable_encrypt);
}

int rcd_db_is_exist(const char *name, int *exist)
{
    if (!name || !exist) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    *exist = 0;
    if (!udb_inited()) {
        PR_ERR("[qx_rcd] err:db not inited.");
        return -25;
    }
    char path[RCD_FPATH_LEN], bak[RCD_FPATH_LEN];
    if (udb_build_path("%s%s.rdb", name, path, sizeof(path)) != 0 ||
        udb_build_path("%s%s.rdb_bak", name, bak, sizeof(bak)) != 0)
        return -2;
    *exist = rcd_io_accessible(path) || rcd_io_accessible(bak) ? 1 : 0;
    return 0;
}

void rcd_db_drop(const char *name) { udb_close(name, true); }

void rcd_db_close(const char *name) { udb_close(name, false); }

int rcd_entry_kv_write(const char *name, const char *key, const uint8_t *data, uint32_t len)
{
    if (!name || !data) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    int ret = check_key(key);
    if (ret != 0)
        return ret;
    if (len == 0) {
        PR_ERR("[qx_rcd] err:data_len is 0.");
        return -2;
    }
    return write_retry(name, key, data, len);
}

int rcd_entry_kv_read(const char *name, const char *key, uint8_t **data, uint32_t *len)
{
    int ret = read_args(name, data, len);
    if (ret == 0)
        ret = check_key(key);
    return ret == 0 ? read_common(name, key, false, nullptr, data, len) : ret;
}

int rcd_entry_kv_delete(const char *name, const char *key)
{
    if (!name) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    int ret = check_key(key);
    if (ret != 0)
        return ret;
    udb *h = lock_db(name);
    if (!h)
        return -1;
    ret = udb_delete(h, key);
    unlock_db(h);
    return ret;
}

int rcd_entry_kv_is_exist(const char *name, const char *key, int *exist)
{
    if (!name || !key || !exist) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    *exist = 0;
    if (!key[0]) {
        PR_ERR("[qx_rcd] key is null.");
        return -6;
    }
    udb *h = lock_db(name);
    if (!h)
        return -1;
    void *v = nullptr;
    int ret = udb_usable(h);
    if (ret == 0)
        ret = hashmap_get(h->index, key, &v) == 0 ? 0 : -6;
    unlock_db(h);
    *exist = ret == 0 ? 1 : 0;
    return ret;
}

int rcd_entry_write(const char *name, const uint8_t *data, uint32_t len)
{
    if (!name || !data) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    if (len == 0) {
        PR_ERR("[qx_rcd] err:data_len is 0.");
        return -2;
    }
    return write_retry(name, nullptr, data, len);
}

int rcd_entry_lseek(const char *name, int offset, uint8_t whence)
{
    if (!name) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    udb *h = lock_db(name);
    if (!h)
        return -1;
    int ret = udb_lseek(h, offset, whence);
    unlock_db(h);
    return ret;
}

int rcd_entry_read(const char *name, uint8_t **data, uint32_t *len)
{
    int ret = read_args(name, data, len);
    return ret == 0 ? read_common(name, nullptr, false, nullptr, data, len) : ret;
}

int rcd_entry_read_first(const char *name, uint8_t **data, uint32_t *len)
{
    int ret = read_args(name, data, len);
    return ret == 0 ? read_common(name, nullptr, true, nullptr, data, len) : ret;
}

int rcd_entry_read_with_key(const char *name, char **key, uint8_t **data, uint32_t *len)
{
    int ret = read_args(name, data, len);
    if (ret == 0 && !key) {
        PR_ERR("[qx_rcd] err:param is null.");
        ret = -2;
    }
    if (ret != 0)
        return ret;
    *key = nullptr;
    return read_common(name, nullptr, false, key, data, len);
}

int rcd_entry_read_next_with_key(const char *name, char **key, uint8_t **data, uint32_t *len)
{
    int ret = read_args(name, data, len);
    if (ret == 0 && !key) {
        PR_ERR("[qx_rcd] err:param is null.");
        ret = -2;
    }
    if (ret != 0)
        return ret;
    *key = nullptr;
    return read_common(name, nullptr, true, key, data, len);
}

int rcd_entry_delete(const char *name)
{
    if (!name) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    udb *h = lock_db(name);
    if (!h)
        return -1;
    int ret = udb_delete(h, nullptr);
    unlock_db(h);
    return ret;
}

int rcd_entry_num_get(const char *name, uint32_t *num)
{
    if (!name || !num) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    udb *h = lock_db(name);
    if (!h)
        return -1;
    *num = h->rcd_valid_cnt;
    unlock_db(h);
    return 0;
}

int rcd_db_total_size_get(const char *name, uint32_t *size)
{
    if (!name || !size) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    udb *h = lock_db(name);
    if (!h)
        return -6;
    *size = h->cur_total_size;
    unlock_db(h);
    return 0;
}

int rcd_db_max_len_get(const char *name, uint32_t *max_len)
{
    if (!name || !max_len) {
        PR_ERR("[qx_rcd] err:param is null.");
        return -2;
    }
    udb *h = lock_db(name);
    if (!h)
        return -6;
    int ret = udb_usable(h);
    if (ret == 0)
        *max_len = udb_hd(h)->rawdata_max;
    unlock_db(h);
    return ret;
}

int rcd_db_flush(const char *name)
{
    if (!name) {
        PR_ERR("param is null.");
        return -2;
    }
    udb *h = udb_find(name);
    if (!h) {
        PR_ERR("_get_udb_handler is null,name:%s.", name);
        return -6;
    }
    PR_DEBUG("force flush file %s ", h->name);
    pal_mutex_lock(h->mutex);
    int ret = h->magic == UDB_MAGIC && h->fp ? udb_sync(h) : -1;
    pal_mutex_unlock(h->mutex);
    PR_DEBUG("force flush file %s end", h->name);
    udb_unref(h);
    return ret;
}

void rcd_db_dump(const char *name)
{
    if (!name) {
        PR_ERR("[qx_rcd] err:param is null.");
        return;
    }
    udb *h = lock_db(name);
    if (!h)
        return;
    udb_dump(h);
    unlock_db(h);
}
