// Sub-device record store: the device records, their schemas and schema version records in three
// record tables, the per-device key items and the gateway's mesh record in the key-value store,
// the move of the older layouts, the CAD-version type conversion and the reset of it all.
#pragma once

#include "subdev_core.h"

#include <stdint.h>

#define SUBDEV_TBL_DDI "sub_dev_ddi_s"
#define SUBDEV_TBL_SCHEMA "sub_dev_schm"
#define SUBDEV_TBL_SCHEMA_VER "s_dev_schm_ver"
#define SUBDEV_TBL_LEGACY_DDI "sub_dev_ddi"
#define SUBDEV_KV_LEGACY_DDI "ddi-"
#define SUBDEV_KV_KEY_PREFIX "encrypt"
#define SUBDEV_KV_GW_SIGMESH "gw_si"
#define SUBDEV_STO_BYTES_PER_DEV 1024u
#define SUBDEV_CAD_VER "1.0.5"

// Opens (or creates) the three tables and moves the older layouts; 0 or the database's error.
// Every operation below runs it first while it has not yet succeeded.
int subdev_sto_rcd_init(void);
// Forgets the tables (they are closed, the files kept) so that the next use opens them again.
void subdev_sto_rcd_deinit(void);
// The raw-data limit the tables were opened with (0 before).
uint32_t subdev_sto_get_tbl_size(void);

int subdev_sto_if_write(const subdev_dev_if *rec);
int subdev_sto_if_write_raw(const char *id, const char *json);
typedef int (*SUBDEV_STO_READ_CB)(subdev_dev_if *rec, uintptr_t user);
int subdev_sto_if_read_all(SUBDEV_STO_READ_CB cb, uintptr_t user);
int subdev_sto_if_read_next(uint32_t *cursor, subdev_dev_if *rec);
int subdev_sto_if_delete(const char *id);
int subdev_sto_if_delete_all(void);
// The record, schema and schema-version tables on the disk now (they otherwise sync 1 s after
// their last change): before a bind is reported done. 0, or the first failing sync's code.
int subdev_sto_sync(void);
uint32_t subdev_sto_if_num(void);
typedef int (*SUBDEV_STO_SET_CB)(uintptr_t arg);
int subdev_sto_if_set_with_backup(SUBDEV_STO_SET_CB cb);

int subdev_sto_rcd_write(const char *table, const char *key, const char *text);
int subdev_sto_rcd_read(const char *table, const char *key, char **text);
int subdev_sto_rcd_delete(const char *table, const char *key);
int subdev_sto_schema_write(const char *s_id, const char *text);
int subdev_sto_schema_read(const char *s_id, char **text);
int subdev_sto_schema_delete(const char *s_id);
int subdev_sto_schema_ver_write(const char *s_id, const char *text);
int subdev_sto_schema_ver_read(const char *s_id, char **text);
int subdev_sto_schema_ver_delete(const char *s_id);

// Device keys (16 bytes), kept as {"key": 32 upper-case hex digits} under "encrypt-<id>".
int subdev_sto_encrypt_key_write(const char *id, const uint8_t key[16]);
int subdev_sto_encrypt_key_read(const char *id, uint8_t key[16]);
int subdev_sto_encrypt_key_delete(const char *id);
int subdev_sto_encrypt_key_delete_all(void);

// The gateway's mesh network record.
typedef struct {
    char net_key[33];
    char app_key[33];
    uint16_t node_id;
} subdev_sigmesh_net_info;
int wd_gw_sigmesh_if_write(const subdev_sigmesh_net_info *info);
int wd_gw_sigmesh_if_read(subdev_sigmesh_net_info *info);

int subdev_sto_gw_schema_compat(void);
int subdev_sto_cad_ver_compat(void);
int gw_subdev_sto_reset(void);
