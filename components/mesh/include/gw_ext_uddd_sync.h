// The mesh sub-devices' categories (uddd, uddd2) kept equal to the cloud's "meshCategory" and
// "meshCategoryExt": a daily pass over every mesh device, at once for the devices a "metaChange"
// names, and a report of categories learned locally.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

int gw_ext_uddd_sync_init(void);
// -1 without "data" or a non-empty "cids" array; else the queueing result.
int gw_ext_uddd_meta_change_cb(cJSON *msg);
// 0 for a device without a record, 1 when both words are stored already, else the report's result.
int gw_ext_uddd_report(const char *id, uint16_t uddd, uint16_t uddd2);
// The daily pass (requests of 10 ids, 3 s apart on the gateway's clock).
void gw_ext_uddd_sync_task(void);
// -2 for an empty request; else the last call's result (at most 6 calls, 10 s apart).
int gw_ext_uddd_batch_get(char *req, uint32_t len);
void gw_ext_uddd_apply(const cJSON *answer);
