// The stored-record entries of the gateway API: records of the key-value store by key, the stored
// description, and the codec of flat records of typed fields (text: pal_free through
// kora_iot_wd_serialize_free). Every call gives 0 or the store's negative code; -2 for a null
// argument.
#pragma once

#include "gw_cntl.h"
#include "kora_ws_db_kv.h"

#include <stdint.h>

int iot_wd_common_write(const char *key, const uint8_t *data, uint32_t len);
int iot_wd_common_read(const char *key, uint8_t **data, uint32_t *len);
int iot_wd_common_free(void *data);
int iot_wd_common_delete(const char *key);
int kora_iot_read_gw_desc(GW_DESC_IF_S *di);
int kora_iot_wd_serialize(const wd_field_desc *fields, uint32_t cnt, char **out, uint32_t *out_len);
int kora_iot_wd_serialize_free(char *text);
int kora_iot_wd_deserialize(const char *text, wd_field_desc *fields, uint32_t cnt);
