// The gateway's two common key-value databases: "gw_cm_kv" (plain) and "gw_cm_kv_s"
// (enciphered), record tables of at most 128 KiB, each with a backup copy.
#pragma once

#include <stdint.h>

#define GW_CM_KV "gw_cm_kv"
#define GW_CM_KV_S "gw_cm_kv_s"
#define GW_KV_DB_MAX_LEN 131072

int gw_kv_db_init(void);
int gw_kv_db_create(void);
// Drops both databases and creates them again: every item is gone.
int gw_kv_db_reset(void);

int gw_kv_db_write(const char *db, const char *key, const uint8_t *data, uint32_t len);
// 0 with a new buffer (pal_free), or the record table's error (-6 absent).
int gw_kv_db_read(const char *db, const char *key, uint8_t **data, uint32_t *len);
int gw_kv_db_delete(const char *db, const char *key);
// The database on the disk now (it otherwise syncs 1 s after its last change): before a change
// made at a peer's request is acknowledged. 0 or the record table's error.
int gw_kv_db_sync(const char *db);

int gw_cm_kv_write(const char *key, const uint8_t *data, uint32_t len);
int gw_cm_kv_read(const char *key, uint8_t **data, uint32_t *len);
int gw_cm_kv_delete(const char *key);
int gw_cm_kv_s_write(const char *key, const uint8_t *data, uint32_t len);
int gw_cm_kv_s_read(const char *key, uint8_t **data, uint32_t *len);
int gw_cm_kv_s_delete(const char *key);
