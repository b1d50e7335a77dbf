// Application configuration of the gateway layer: one JSON file read once at start-up
// (/appconfigs/config_pro.json), kept in one process-wide record that every module reads.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

typedef struct {
    char *product_name;
    char *product_model;
    char *pid;
    char *storage_path; // folder prefixes: each ends in "/"
    char *log_path;
    char *cache_path;
    char *bin_path;    // "storage_path" when absent
    char *backup_path; // "storage_path" when absent
    int32_t sync_systime;
    cJSON *root; // the whole document
} KORA_APP_CONFIG_S;

// Result codes of the loader besides -1 (size), -2 (null), -3 (memory), -7 (copy), -8 (not JSON).
#define KORA_APP_CFG_ERR_OPEN (-27)
#define KORA_APP_CFG_ERR_READ (-28)

// Loads the file at path (a logical product path) once. 0 on success and when a configuration was
// already taken; -2 null path, -1 size not positive (missing file), -3 no memory, -27 open failed,
// -28 short read, -8 not JSON, else the result of kora_set_config.
int kora_app_config_load(const char *path);

// Takes a parsed document (the caller keeps it; the record keeps a deep copy). 0 on success and
// when a configuration was already taken; -2 null document; -7 the copy failed.
int kora_set_config(const cJSON *root);

// The record: never null; its fields are null or 0 until a configuration is taken.
KORA_APP_CONFIG_S *kora_app_config_get(void);

// 1 once a configuration was taken, else 0.
int kora_app_config_is_loaded(void);
