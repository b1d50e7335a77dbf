// Entry points of the key-value store (see kora_ws_db_kv.h).
#include "kora_ws_db_kv.h"

#include "kv_storage.h"

#include "base_event.h"
#include "pal_log.h"

#include <mbedtls/md5.h>
#include <string.h>

#define WS_DB_KEY_LEN 16

// Material of the default store key; the key itself exists only at run time.
static const char s_key_material[] = "quarn-gw/kv-store/2:default-key";

static uint8_t s_store_key[WS_DB_KEY_LEN];
static int s_store_key_set;

int ws_db_set_store_key(const uint8_t *key, uint32_t len)
{
    if (!key || len != WS_DB_KEY_LEN)
        return -2;
    memcpy(s_store_key, key, WS_DB_KEY_LEN);
    s_store_key_set = 1;
    return 0;
}

static void default_store_key(uint8_t out[WS_DB_KEY_LEN])
{
    mbedtls_md5_ret((const uint8_t *)s_key_material, sizeof(s_key_material) - 1, out);
}

int ws_db_init(const char *path, const uint8_t *key)
{
    if (!path) {
        PR_ERR("NULL fs_storge_path");
        return -2;
    }
    uint8_t k[WS_DB_KEY_LEN];
    if (key)
        memcpy(k, key, WS_DB_KEY_LEN);
    else if (s_store_key_set)
        memcpy(k, s_store_key, WS_DB_KEY_LEN);
    else
        default_store_key(k);
    PR_DEBUG("init fs. Path: %s ", path);
    int r = kvs_init(path, k, WS_DB_KEY_LEN);
    memset(k, 0, sizeof(k));
    if (r != 0) {
        PR_ERR("db init fails %d", r);
        return r;
    }
    qx_publish_event(EVENT_DB_INIT, nullptr);
    return 0;
}

int ws_db_uninit(void) { return kvs_uninit(); }

int wd_common_write(const char *key, const uint8_t *data, uint32_t len) { return kvs_write(key, data, len); }
int wd_common_read(const char *key, uint8_t **data, uint32_t *len) { return kvs_read(key, data, len); }
int wd_common_fuzzy_read(const char *prefix, uint32_t *index, uint8_t **data, uint32_t *len)
{
    return kvs_fuzzy_read(prefix, index, data, len);
}
int wd_common_free(void *buf) { return kvs_free(buf); }
int wd_common_delete(const char *key) { return kvs_delete(key); }
int wd_common_fuzzy_delete(const char *prefix) { return kvs_fuzzy_delete(prefix); }

int wd_common_exist(const char *key, int *exist)
{
    if (!key || !exist)
        return -2;
    return kvs_exist(key, exist);
}

int wd_common_format(void) { return kvs_format(); }
int wd_common_rebuild(void) { return kvs_rebuild(); }
char *wd_get_storage_path(void) { return kvs_get_path(); }

int wd_protected_write(const char *key, const uint8_t *data, uint32_t len)
{
    kvs_protected_write(key, data, len);
    return kvs_write(key, data, len);
}

int wd_protected_read(const char *key, uint8_t **data, uint32_t *len)
{
    int r = kvs_read(key, data, len);
    if (r == 0) {
        uint8_t *p = nullptr;
        uint32_t plen = 0;
        int pr = kvs_protected_read(key, &p, &plen);
        if (pr == KVS_ERR_NOT_FOUND) {
            PR_DEBUG("sync to protected len[%d]", (int)*len);
            kvs_protected_write(key, *data, *len);
        } else if (pr == 0) {
            kvs_free(p);
        }
        return 0;
    }
    if (r == KVS_ERR_NOT_FOUND) {
        PR_DEBUG("%s not found in kv, read from protected", key ? key : "null");
        return kvs_protected_read(key, data, len);
    }
    return r;
}

int wd_protected_delete(const char *key)
{
    kvs_protected_delete(key);
    return kvs_delete(key);
}

static int fixed_write(const char *key, const uint8_t *data, uint32_t len)
{
    if (!data || len == 0)
        return -2;
    int r = kvs_write(key, data, len);
    if (r != 0)
        PR_ERR("kvs_write err:%d", r);
    return r;
}

static int fixed_read(const char *key, uint8_t **data, uint32_t *len)
{
    if (!data || !len)
        return -2;
    int r = kvs_read(key, data, len);
    if (r != 0)
        PR_ERR("kvs_read err:%d", r);
    return r;
}

int wd_user_param_write(const uint8_t *data, uint32_t len) { return fixed_write("user_param_key", data, len); }
int wd_user_param_read(uint8_t **data, uint32_t *len) { return fixed_read("user_param_key", data, len); }
int wd_ffs_keys_write(const uint8_t *data, uint32_t len) { return fixed_write("kora_ffs_keys", data, len); }
int wd_ffs_keys_read(uint8_t **data, uint32_t *len) { return fixed_read("kora_ffs_keys", data, len); }

int wd_fields_write(const char *key, const wd_field_desc *fields, uint32_t cnt)
{
    if (!fields || cnt == 0)
        return -2;
    char *text = nullptr;
    uint32_t len = 0;
    int r = wd_utils_serialize(fields, cnt, &text, &len);
    if (r != 0) {
        PR_ERR("__qx_serialize fail. %d", r);
        return r;
    }
    r = kvs_write(key, (const uint8_t *)text, len);
    wd_utils_free(text);
    if (r != 0)
        PR_ERR("kvs_write fails %s %d", key ? key : "null", r);
    return r;
}

int wd_fields_read(const char *key, wd_field_desc *fields, uint32_t cnt)
{
    if (!key || !fields || cnt == 0)
        return -2;
    uint8_t *text = nullptr;
    uint32_t len = 0;
    int r = kvs_read(key, &text, &len);
    if (r != 0) {
        PR_ERR("kvs_read fails %s %d", key, r);
        return r == KVS_ERR_NOT_FOUND ? KVS_ERR_NOT_FOUND : KVS_ERR_READ;
    }
    // The value buffer ends in a zero byte after its padding; the text ends at len.
    text[len] = 0;
    r = wd_utils_deserialize((const char *)text, fields, cnt);
    if (r != 0)
        PR_ERR("__qx_deserialize fail. %d", r);
    kvs_free(text);
    return r;
}
