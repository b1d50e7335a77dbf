// The Zigbee sub-device translation table: per Zigbee device id, the name of the translation file
// that drives it. A string-keyed map behind one mutex, mirrored record by record in the record
// table "sub_zg_dev" and reloaded from it at init.
#pragma once

#include "gw_ez_map.h"
#include "pal_system.h"

#include <stdint.h>

#define GW_SUB_ZG_TABLE_NAME "sub_zg_dev"
#define GW_SUB_ZG_DEFAULT_NODES 100 // record table made by a store before init
#define GW_SUB_ZG_RECORD_VERSION "1.0"

// 160 bytes, the same layout in memory and in the record table.
typedef struct {
    char id[33];             // the device id (map key and record key)
    char lua_file_name[120]; // the translation file's name
    char version[7];         // record layout version
} zg_dev_table_record;

static_assert(sizeof(zg_dev_table_record) == 160, "zg_dev_table_record is 160 bytes");

// Called with (user data, id, record) per entry, newest first; non-zero stops the walk.
typedef int (*GW_SUB_DEV_TABLE_WALK_CB)(void *user, const char *id, zg_dev_table_record *rec);

// The table's handles.
typedef struct {
    GW_EZ_MAP_ID table_handle;
    MUTEX_HANDLE mutex_handle;
    GW_EZ_FREE_CB free_cb;
} gw_sub_dev_table_param;

// Results: 0, -1 failure (also "not created"), -2 invalid parameter, else the map's or store's code.
int gw_sub_dev_table_init(uint32_t node_count);
int gw_sub_dev_table_add(zg_dev_table_record *rec);
int gw_sub_dev_table_delete(const char *id);
// held: the record gw_sub_dev_table_find gave; the new record's 160 bytes replace it and are stored.
int gw_sub_dev_table_change(zg_dev_table_record *held, const zg_dev_table_record *rec);
// *rec points at the record the map holds (valid until the id is deleted or replaced).
int gw_sub_dev_table_find(const char *id, zg_dev_table_record **rec);
int gw_sub_dev_table_foreach(GW_SUB_DEV_TABLE_WALK_CB cb, void *user);
int gw_sub_dev_table_count(uint32_t *count);
int gw_sub_dev_table_print(void);
// Frees the map and the mutex and drops the record table with its files.
int gw_sub_dev_table_destroy(void);

// ---- thin wrappers over the record table ----
int gw_sub_dev_sto_create(const char *name, uint32_t size);
int gw_sub_dev_sto_insert(const char *table, const char *key, const uint8_t *data, uint32_t len);
int gw_sub_dev_sto_delete(const char *table, const char *key);
// Calls cb (key, record bytes, length, user) for every stored record, first to last.
typedef int (*GW_SUB_DEV_STO_LOAD_CB)(void *user, const char *key, const uint8_t *data, uint32_t len);
int gw_sub_dev_sto_load(const char *table, GW_SUB_DEV_STO_LOAD_CB cb, void *user);
int gw_sub_dev_sto_drop(const char *table);

// ---- thin wrappers over the map ----
int gw_sub_dev_map_create(gw_sub_dev_table_param *param);
int gw_sub_dev_map_destroy(gw_sub_dev_table_param *param);
int gw_sub_dev_map_put(gw_sub_dev_table_param *param, const char *key, void *value);
int gw_sub_dev_map_remove(gw_sub_dev_table_param *param, const char *key);
int gw_sub_dev_map_get(gw_sub_dev_table_param *param, const char *key, void **value);
int gw_sub_dev_map_foreach(gw_sub_dev_table_param *param, GW_EZ_MAP_WALK_CB cb, void *user);
int gw_sub_dev_map_count(gw_sub_dev_table_param *param, uint32_t *num);
