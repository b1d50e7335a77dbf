// Thread-safe store API over simplekv (see kv_storage.h). Lock order: this layer's mutex, then the
// store's own.
#include "kv_storage.h"

#include "rcd_db.h"
#include "simplekv.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

// The layer's mutex doubles as the opened mark: null until kvs_init has created it.
static MUTEX_HANDLE s_kvs_mutex;
static int s_kvs_opened;

int kvs_init(const char *path, const uint8_t *key, uint32_t key_len)
{
    if (!s_kvs_mutex) {
        int r = pal_mutex_create_init(&s_kvs_mutex);
        if (r != 0)
            return r;
    }
    PR_DEBUG("Init Kvs With File:%s", path ? path : "null");
    pal_mutex_lock(s_kvs_mutex);
    s_kvs_opened = 1; // a failed open still counts as opened: the store then answers "not inited"
    int r = simplekv_open(path, key, key_len);
    pal_mutex_unlock(s_kvs_mutex);
    return r;
}

int kvs_uninit(void)
{
    if (!s_kvs_mutex || !s_kvs_opened)
        return 0;
    pal_mutex_lock(s_kvs_mutex);
    s_kvs_opened = 0;
    simplekv_close();
    pal_mutex_unlock(s_kvs_mutex);
    return 0;
}

void gw_storage_sync_close(void)
{
    // The key-value store's close writes its journal into the data file and syncs it.
    kvs_uninit();
    int n = rcd_db_close_all();
    PR_NOTICE("stores synced and closed: key-value store, %d record databases", n);
}

static int opened(void) { return s_kvs_mutex && s_kvs_opened; }

int kvs_read(const char *key, uint8_t **data, uint32_t *len)
{
    if (!opened())
        return KVS_ERR_NOT_OPENED;
    pal_mutex_lock(s_kvs_mutex);
    int r = simplekv_read(key, data, len);
    pal_mutex_unlock(s_kvs_mutex);
    if (r == 0)
        return 0;
    if (r == -3)
        return KVS_ERR_NOT_FOUND;
    if (r == -6)
        return KVS_ERR_DAMAGED;
    return -1;
}

int kvs_write(const char *key, const uint8_t *data, uint32_t len)
{
    if (!opened())
        return KVS_ERR_NOT_OPENED;
    uint8_t *cur = nullptr;
    uint32_t cur_len = 0;
    if (key && data && kvs_read(key, &cur, &cur_len) == 0) {
        int same = cur_len == len && memcmp(cur, data, len) == 0;
        simplekv_free(cur);
        if (same)
            return 0;
    }
    pal_mutex_lock(s_kvs_mutex);
    int r = simplekv_write(key, data, len);
    pal_mutex_unlock(s_kvs_mutex);
    return r;
}

int kvs_fuzzy_read(const char *prefix, uint32_t *index, uint8_t **data, uint32_t *len)
{
    if (!opened())
        return KVS_ERR_NOT_OPENED;
    pal_mutex_lock(s_kvs_mutex);
    int r = simplekv_fuzzy_read(prefix, index, data, len);
    pal_mutex_unlock(s_kvs_mutex);
    if (r == 0)
        return 0;
    return r == -3 ? KVS_ERR_NOT_FOUND : -1;
}

int kvs_free(void *buf)
{
    if (!buf)
        return -2;
    simplekv_free(buf);
    return 0;
}

int kvs_delete(const char *key)
{
    if (!opened())
        return KVS_ERR_NOT_OPENED;
    pal_mutex_lock(s_kvs_mutex);
    int r = simplekv_delete(key);
    pal_mutex_unlock(s_kvs_mutex);
    return r;
}

int kvs_fuzzy_delete(const char *prefix)
{
    if (!opened())
        return KVS_ERR_NOT_OPENED;
    pal_mutex_lock(s_kvs_mutex);
    int r = simplekv_fuzzy_delete(prefix);
    pal_mutex_unlock(s_kvs_mutex);
    return r;
}

int kvs_exist(const char *key, int *exist)
{
    if (!opened())
        return KVS_ERR_NOT_OPENED;
    pal_mutex_lock(s_kvs_mutex);
    int r = simplekv_exist(key);
    pal_mutex_unlock(s_kvs_mutex);
    if (r == 0 || r == -3) {
        if (exist)
            *exist = r == 0;
        return 0;
    }
    return -1;
}

int kvs_format(void)
{
    if (!opened())
        return KVS_ERR_NOT_OPENED;
    pal_mutex_lock(s_kvs_mutex);
    int r = simplekv_format();
    pal_mutex_unlock(s_kvs_mutex);
    return r;
}

int kvs_rebuild(void)
{
    if (!opened())
        return KVS_ERR_NOT_OPENED;
    pal_mutex_lock(s_kvs_mutex);
    int r = simplekv_rebuild();
    pal_mutex_unlock(s_kvs_mutex);
    return r;
}

char *kvs_get_path(void) { return simplekv_get_path(); }

int kvs_protected_write(const char *key, const uint8_t *data, uint32_t len)
{
    (void)key;
    (void)data;
    (void)len;
    return 0;
}

int kvs_protected_read(const char *key, uint8_t **data, uint32_t *len)
{
    (void)key;
    if (data)
        *data = nullptr;
    if (len)
        *len = 0;
    return KVS_ERR_NOT_FOUND;
}

int kvs_protected_delete(const char *key)
{
    (void)key;
    return 0;
}
