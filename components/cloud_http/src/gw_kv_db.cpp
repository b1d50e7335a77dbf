// The gateway's common key-value databases over the record tables.
#include "gw_kv_db.h"

#include <atomic>

#include "pal_log.h"
#include "rcd_db.h"

namespace {

std::atomic<bool> s_inited{false};

void ensure(void)
{
    if (!s_inited)
        gw_kv_db_create();
}

} // namespace

int gw_kv_db_create(void)
{
    if (s_inited)
        return 0;
    int ret = rcd_db_create(GW_CM_KV, GW_KV_DB_MAX_LEN);
    if (ret != 0) {
        PR_ERR("rcd_db_create  fail %d.", ret);
        return ret;
    }
    RCD_DB_OPT_S opt = {1, 1};
    ret = rcd_db_create_ext(GW_CM_KV_S, GW_KV_DB_MAX_LEN, &opt);
    if (ret != 0) {
        PR_ERR("rcd_db_create  fail %d.", ret);
        return ret;
    }
    s_inited = true;
    return 0;
}

int gw_kv_db_init(void)
{
    int ret = gw_kv_db_create();
    if (ret != 0)
        PR_ERR("__db_init  fail %d.", ret);
    return ret;
}

int gw_kv_db_reset(void)
{
    rcd_db_drop(GW_CM_KV);
    rcd_db_drop(GW_CM_KV_S);
    s_inited = false;
    gw_kv_db_create();
    return 0;
}

int gw_kv_db_write(const char *db, const char *key, const uint8_t *data, uint32_t len)
{
    if (!db || !key || !data || !len) {
        PR_ERR("param is invalid");
        return -2;
    }
    ensure();
    int ret = rcd_entry_kv_write(db, key, data, len);
    if (ret == 0)
        PR_DEBUG("gw_kv_db_write %s len %d", key, (int)len);
    return ret;
}

int gw_kv_db_read(const char *db, const char *key, uint8_t **data, uint32_t *len)
{
    if (!db || !key || !data || !len) {
        PR_ERR("param is invalid");
        return -2;
    }
    ensure();
    int ret = rcd_entry_kv_read(db, key, data, len);
    if (ret != 0) {
        PR_ERR("rcd_entry_kv_read fails %s %d", key, ret);
        return ret;
    }
    PR_DEBUG("gw_kv_db_read %s", key);
    return 0;
}

int gw_kv_db_delete(const char *db, const char *key)
{
    if (!db || !key) {
        PR_ERR("input is null");
        return -2;
    }
    ensure();
    int ret = rcd_entry_kv_delete(db, key);
    if (ret != 0) {
        PR_ERR("rcd_entry_kv_delete fails %s %d", key, ret);
        return ret;
    }
    PR_DEBUG("gw_kv_db_delete %s ", key);
    return 0;
}

int gw_kv_db_sync(const char *db)
{
    if (!db) {
        PR_ERR("input is null");
        return -2;
    }
    ensure();
    int ret = rcd_db_flush(db);
    if (ret != 0)
        PR_ERR("sync of %s fails %d", db, ret);
    return ret;
}

int gw_cm_kv_write(const char *key, const uint8_t *data, uint32_t len)
{
    return gw_kv_db_write(GW_CM_KV, key, data, len);
}
int gw_cm_kv_read(const char *key, uint8_t **data, uint32_t *len)
{
    return gw_kv_db_read(GW_CM_KV, key, data, len);
}
int gw_cm_kv_delete(const char *key)
{
    return gw_kv_db_delete(GW_CM_KV, key);
}
int gw_cm_kv_s_write(const char *key, const uint8_t *data, uint32_t len)
{
    return gw_kv_db_write(GW_CM_KV_S, key, data, len);
}
int gw_cm_kv_s_read(const char *key, uint8_t **data, uint32_t *len)
{
    return gw_kv_db_read(GW_CM_KV_S, key, data, len);
}
int gw_cm_kv_s_delete(const char *key)
{
    return gw_kv_db_delete(GW_CM_KV_S, key);
}
