// The Zigbee sub-device translation table: device id -> translation file name, in a map behind one
// mutex and in the record table "sub_zg_dev". The map owns one heap copy of each record.
#include "gw_sub_dev_table.h"

#include "pal_log.h"

#include <stdio.h>
#include <string.h>

namespace {

gw_sub_dev_table_param s_table = {};
// The record table is made by init, or by the first store, delete or reload before it; dropping it
// with the table makes it due again.
bool s_sto_not_created = true;

void record_free(void *p)
{
    PR_DEBUG("Free --------------------zg_ele!!!!");
    pal_free(p);
}

bool created()
{
    if (!s_table.table_handle || !s_table.mutex_handle) {
        PR_ERR("Zigbee table have not create!!!");
        return false;
    }
    return true;
}

int sto_create(uint32_t node_count)
{
    if (!s_sto_not_created)
        return -1;
    uint32_t size = (uint32_t)sizeof(zg_dev_table_record) * node_count;
    int r = gw_sub_dev_sto_create(GW_SUB_ZG_TABLE_NAME, size);
    if (r != 0) {
        PR_ERR("Gw_sub_zg_rcd init fail, ret:%d", r);
        return r;
    }
    PR_NOTICE("create sub_zg_table sto success, max_node_count = %d size = %d.", (int)node_count, (int)size);
    s_sto_not_created = false;
    return 0;
}

void sto_ready()
{
    if (s_sto_not_created)
        sto_create(GW_SUB_ZG_DEFAULT_NODES);
}

// Scoped lock of the table's mutex; the texts differ by operation only in their full stop.
struct table_lock {
    bool ok = false;
    bool stop;
    explicit table_lock(bool full_stop) : stop(full_stop)
    {
        int r = pal_mutex_lock(s_table.mutex_handle);
        if (r != 0)
            PR_ERR(stop ? "Zigbee dev table lock fail, ret=%d." : "Zigbee dev table lock fail, ret=%d", r);
        ok = r == 0;
    }
    // 0, or -1 when unlocking failed.
    int release()
    {
        if (!ok)
            return 0;
        ok = false;
        int r = pal_mutex_unlock(s_table.mutex_handle);
        if (r != 0) {
            PR_ERR(stop ? "Zigbee dev table unlock fail, ret=%d." : "Zigbee dev table unlock fail, ret=%d", r);
            return -1;
        }
        return 0;
    }
    ~table_lock() { release(); }
};

// A copy of the record into the map under its id (an entry of the same id is replaced).
int map_put(const zg_dev_table_record *rec)
{
    if (!rec) {
        PR_ERR("Invalid param");
        return -2;
    }
    zg_dev_table_record *copy = (zg_dev_table_record *)pal_malloc(sizeof *copy);
    if (!copy)
        return -3;
    memcpy(copy, rec, sizeof *copy);
    copy->id[sizeof copy->id - 1] = 0;
    copy->lua_file_name[sizeof copy->lua_file_name - 1] = 0;
    copy->version[sizeof copy->version - 1] = 0;
    table_lock lk(false);
    if (!lk.ok) {
        pal_free(copy);
        return -1;
    }
    int r = gw_sub_dev_map_put(&s_table, copy->id, copy);
    if (r != 0) {
        PR_ERR("Add element to zigbee table fail !!!, ret:%d.", r);
        pal_free(copy);
        lk.release();
        return r;
    }
    if (lk.release() != 0)
        return -1;
    PR_DEBUG("Dev:%s add to zigbee_sub_dev_table success.", rec->id);
    return 0;
}

int map_remove(const char *id)
{
    if (!id) {
        PR_ERR("Invalid param.");
        return -2;
    }
    table_lock lk(false);
    if (!lk.ok)
        return -1;
    int r = gw_sub_dev_map_remove(&s_table, id);
    if (r != 0) {
        PR_ERR("Delete element from zigbee table fail !!!, ret:%d.", r);
        return r;
    }
    if (lk.release() != 0)
        return -1;
    PR_DEBUG("Node:%s delete from zigbee_sub_dev_table success.", id);
    return 0;
}

int reload_one(void *, const char *key, const uint8_t *data, uint32_t len)
{
    if (!data || len != sizeof(zg_dev_table_record)) {
        PR_WARN("Reload dev skipped: key:%s length:%u", key, (unsigned)len);
        return 0;
    }
    zg_dev_table_record rec;
    memcpy(&rec, data, sizeof rec);
    rec.id[sizeof rec.id - 1] = 0;
    rec.lua_file_name[sizeof rec.lua_file_name - 1] = 0;
    PR_INFO("Reload dev to map: key:%s data{id:%s, file_name:%s}", key, rec.id, rec.lua_file_name);
    map_put(&rec);
    return 0;
}

int reload()
{
    sto_ready();
    PR_INFO("Zigbee sub device map reload from rcd start.");
    PR_INFO("=============================Reload Zigbee device from db START==============================");
    int r = gw_sub_dev_sto_load(GW_SUB_ZG_TABLE_NAME, reload_one, nullptr);
    PR_INFO("=============================Reload Zigbee device from db STOP==============================");
    if (r != 0) {
        PR_ERR("Zigbee sub device map reload from rcd, fail:%d.", r);
        return r;
    }
    PR_INFO("Zigbee sub device map reload from rcd end.");
    return 0;
}

} // namespace

int gw_sub_dev_table_init(uint32_t node_count)
{
    if (s_table.table_handle && s_table.mutex_handle)
        return 0;
    s_table.free_cb = record_free;
    int r = gw_sub_dev_map_create(&s_table);
    if (r != 0) {
        PR_ERR("Create zigbee device table fail, ret:%d.", r);
        return r;
    }
    r = sto_create(node_count);
    if (r != 0) {
        PR_ERR("Zigbee device rcd init fail, ret:%d.", r);
        return r;
    }
    return reload();
}

int gw_sub_dev_table_add(zg_dev_table_record *rec)
{
    if (!created())
        return -1;
    if (!rec) {
        PR_ERR("Invalid param");
        return -2;
    }
    snprintf(rec->version, sizeof rec->version, "%s", GW_SUB_ZG_RECORD_VERSION);
    int r = map_put(rec);
    if (r != 0) {
        PR_ERR("Zigbee sub device add to map fail,%s ret:%d", rec->id, r);
        return r;
    }
    sto_ready();
    r = gw_sub_dev_sto_insert(GW_SUB_ZG_TABLE_NAME, rec->id, (const uint8_t *)rec, sizeof *rec);
    if (r != 0)
        PR_ERR("Zigbee sub device add to db fail,%s ret:%d", rec->id, r);
    return 0;
}

int gw_sub_dev_table_delete(const char *id)
{
    if (!created())
        return -1;
    int r = map_remove(id);
    if (r != 0) {
        PR_ERR("Zigbee dev delete from map fail,%s ret:%d", id ? id : "", r);
        return r;
    }
    sto_ready();
    r = gw_sub_dev_sto_delete(GW_SUB_ZG_TABLE_NAME, id);
    if (r != 0) {
        PR_ERR("Zigbee dev delete from db fail,%s ret:%d", id, r);
        return r;
    }
    return 0;
}

int gw_sub_dev_table_change(zg_dev_table_record *held, const zg_dev_table_record *rec)
{
    if (!created())
        return -1;
    if (!held || !rec) {
        PR_ERR("Invalid param");
        return -2;
    }
    PR_NOTICE("Change zigbee device:");
    PR_NOTICE("zg_id:%s--->%s", held->id, rec->id);
    PR_NOTICE("zg_id:%s--->%s", held->lua_file_name, rec->lua_file_name);
    PR_NOTICE("zg_id:%s--->%s", held->version, rec->version);
    {
        table_lock lk(true);
        if (!lk.ok)
            return -1;
        memcpy(held, rec, sizeof *held);
        held->id[sizeof held->id - 1] = 0;
        held->lua_file_name[sizeof held->lua_file_name - 1] = 0;
        held->version[sizeof held->version - 1] = 0;
        if (lk.release() != 0)
            return -1;
    }
    int r = gw_sub_dev_sto_insert(GW_SUB_ZG_TABLE_NAME, held->id, (const uint8_t *)held, sizeof *held);
    if (r != 0) {
        PR_ERR("Zigbee sub device change to db fail,%s ret:%d", held->id, r);
        return r;
    }
    return 0;
}

int gw_sub_dev_table_find(const char *id, zg_dev_table_record **rec)
{
    if (!created())
        return -1;
    if (!id || !rec) {
        PR_ERR("Invalid param");
        return -2;
    }
    table_lock lk(true);
    if (!lk.ok)
        return -1;
    void *v = nullptr;
    int r = gw_sub_dev_map_get(&s_table, id, &v);
    if (lk.release() != 0)
        return -1;
    if (r != 0) {
        PR_ERR("Find zigbee table by id fail, id:%s ret:%d.", id, r);
        return -1;
    }
    *rec = (zg_dev_table_record *)v;
    return 0;
}

namespace {
struct walk_ctx {
    GW_SUB_DEV_TABLE_WALK_CB cb;
    void *user;
};
int walk_one(void *u, const char *key, void *value)
{
    walk_ctx *c = (walk_ctx *)u;
    return c->cb(c->user, key, (zg_dev_table_record *)value);
}
} // namespace

int gw_sub_dev_table_foreach(GW_SUB_DEV_TABLE_WALK_CB cb, void *user)
{
    if (!created())
        return -1;
    if (!cb) {
        PR_ERR("Invalid param");
        return -2;
    }
    walk_ctx c = {cb, user};
    table_lock lk(true);
    if (!lk.ok)
        return -1;
    int r = gw_sub_dev_map_foreach(&s_table, walk_one, &c);
    if (lk.release() != 0)
        return -1;
    return r;
}

int gw_sub_dev_table_count(uint32_t *count)
{
    if (!created())
        return -1;
    if (!count) {
        PR_ERR("Invalid param");
        return -2;
    }
    table_lock lk(true);
    if (!lk.ok)
        return -1;
    int r = gw_sub_dev_map_count(&s_table, count);
    if (lk.release() != 0)
        return -1;
    return r;
}

namespace {
int print_one(void *, const char *id, zg_dev_table_record *rec)
{
    PR_NOTICE("id:%s   lua_file_name:%s", id, rec->lua_file_name);
    return 0;
}
} // namespace

int gw_sub_dev_table_print(void)
{
    if (!created())
        return -1;
    PR_NOTICE("==================PRINT ZIGBEE DEVICE TABLE START=================.");
    int r = gw_sub_dev_table_foreach(print_one, nullptr);
    PR_NOTICE("==================PRINT ZIGBEE DEVICE TABLE STOP=================.");
    return r;
}

int gw_sub_dev_table_destroy(void)
{
    if (!created())
        return -1;
    int r = gw_sub_dev_map_destroy(&s_table);
    if (r != 0)
        return r;
    gw_sub_dev_sto_drop(GW_SUB_ZG_TABLE_NAME);
    s_sto_not_created = true;
    return 0;
}
