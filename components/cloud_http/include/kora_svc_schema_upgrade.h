// Schema upgrade service: reports the installed schema versions not yet reported, then asks the
// cloud for the newest schema of each schema in use and stores a newer one, every 12 to 24 hours
// and at once on the cloud's schema command. Slot 0 is the gateway's own schema, slot 1 the
// sub-devices'.
#pragma once

#include <cjson/cJSON.h>

#define EVENT_SCHEMA_UPDATE "schema.update"
#define EVENT_SCHEMA_UG_CID "schema.ug.cid"
#define SCHEMA_SLOT_NUM 2

// Both return 1 (slot done), 0 (call again later) or another value (stop this cycle).
typedef int (*SCHEMA_REPORT_CB)(void);
typedef int (*SCHEMA_CHECK_CB)(int *updated);

int kora_svc_schema_init(void);
int kora_svc_schema_get_start(void);
// 0, -1 when both slots are taken.
int qx_schema_upgrade_register(SCHEMA_REPORT_CB report, SCHEMA_CHECK_CB check);
int kora_svc_schema_ug_cmd(const char *dev_id);
int kora_svc_schema_newest_get(const char *schema_id, const char *ver, const char *node_id, cJSON **result);
// node_ids stays the caller's.
int kora_svc_schema_version_update(const char *schema_id, const char *ver, cJSON *node_ids, const char *result,
                                   const char *reason);
int kora_svc_schema_ver_report(void);
int kora_svc_schema_check(int *updated);
