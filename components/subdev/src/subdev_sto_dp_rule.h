// The record tables of the DP rule modules: one record per source device, its rule as JSON text.
#pragma once

#include <stdint.h>

typedef int (*DP_RULE_TRAVE_CB)(const char *key, const char *text, void *param);

// Opens the table once (backup kept, not enciphered); 0 when it is open.
int dp_rule_db_open(const char *table, uint32_t size);
int dp_rule_db_write(const char *table, uint32_t size, const char *key, const uint8_t *data, uint32_t len);
int dp_rule_db_read(const char *table, uint32_t size, const char *key, uint8_t **data, uint32_t *len);
int dp_rule_db_delete(const char *table, uint32_t size, const char *key);
// Every record in store order (keys collected first); a non-zero callback result stops the walk.
int dp_rule_db_traverse(const char *table, uint32_t size, DP_RULE_TRAVE_CB cb, void *param);
void dp_rule_db_drop(const char *table);
// Forgets that the table was opened (the store was closed under it: tests).
void dp_rule_db_forget(const char *table);
