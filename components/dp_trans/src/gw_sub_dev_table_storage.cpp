// The Zigbee sub-device translation table's record-table wrappers.
#include "gw_sub_dev_table.h"

#include "pal_log.h"
#include "rcd_db.h"

int gw_sub_dev_sto_create(const char *name, uint32_t size)
{
    if (!name) {
        PR_ERR("Invalid param");
        return -2;
    }
    return rcd_db_create(name, size);
}

int gw_sub_dev_sto_insert(const char *table, const char *key, const uint8_t *data, uint32_t len)
{
    if (!table || !key || !data) {
        PR_ERR("Invalid param");
        return -2;
    }
    PR_DEBUG("Sub_dev_table insert to db: %s---%s", table, key);
    // A translated device's record is synced before the join or change that made it goes on to
    // the cloud; records change once per device join.
    int r = rcd_entry_kv_write(table, key, data, len);
    if (r == 0 && (r = rcd_db_flush(table)) != 0)
        PR_ERR("sync of %s fails %d", table, r);
    return r;
}

int gw_sub_dev_sto_delete(const char *table, const char *key)
{
    if (!table || !key) {
        PR_ERR("Invalid param");
        return -2;
    }
    PR_DEBUG("Sub_dev_table delete from db: %s---%s", table, key);
    return rcd_entry_kv_delete(table, key);
}

int gw_sub_dev_sto_load(const char *table, GW_SUB_DEV_STO_LOAD_CB cb, void *user)
{
    if (!table || !cb) {
        PR_ERR("Invalid param");
        return -2;
    }
    uint32_t num = 0;
    int r = rcd_entry_num_get(table, &num);
    if (r != 0) {
        PR_ERR("Sub_dev_rcd get number fail, ret:%d", r);
        return r;
    }
    PR_DEBUG("Sub_dev_rcd number:%d", (int)num);
    if (num == 0)
        return 0;
    r = rcd_entry_lseek(table, 0, 0);
    for (uint32_t i = 0; r == 0 && i < num; i++) {
        char *key = nullptr;
        uint8_t *data = nullptr;
        uint32_t len = 0;
        r = i == 0 ? rcd_entry_read_with_key(table, &key, &data, &len)
                   : rcd_entry_read_next_with_key(table, &key, &data, &len);
        if (r == 0)
            r = cb(user, key ? key : "", data, len);
        pal_free(key);
        pal_free(data);
    }
    return r;
}

int gw_sub_dev_sto_drop(const char *table)
{
    if (!table) {
        PR_ERR("Invalid param");
        return -2;
    }
    rcd_db_drop(table);
    return 0;
}
