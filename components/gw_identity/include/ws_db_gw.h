// Stored gateway records: the working state "gw_wsm", the description "gw_di", the activation
// record "gw_ai" and the schema texts with their versions, in the key-value store as flat JSON
// objects of typed fields. Every call gives 0 or a negative code; -2 for a null argument.
#pragma once

#include "gw_cntl.h"

int wd_gw_wsm_write(const GW_WORK_STAT_MAG_S *wsm);
int wd_gw_wsm_read(GW_WORK_STAT_MAG_S *wsm);
int wd_gw_desc_if_write(const GW_DESC_IF_S *di);
int wd_gw_desc_if_read(GW_DESC_IF_S *di); // -6 when not stored
int wd_gw_desc_if_delete(void);
int wd_gw_actv_if_write(const GW_ACTV_IF_S *ai);
int wd_gw_actv_if_read(GW_ACTV_IF_S *ai); // -6 when not stored
int wd_gw_schema_write(const char *s_id, const char *schema);
// A new text (pal_free); -6 when nothing is stored under the id, -17 on any other failure.
int wd_gw_schema_read(const char *s_id, char **schema);
int wd_gw_schema_delete(const char *s_id); // the schema and its version; -17 when a delete fails
int wd_gw_schema_write_ver(const char *s_id, const char *ver);
int wd_gw_schema_read_ver(const char *s_id, char **ver);
