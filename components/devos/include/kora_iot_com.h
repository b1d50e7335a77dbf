// Kit core initialisation: the first call into the gateway layer. It brings the common services up
// in their order (OS adapter, base utilities, user files, the key-value store and the record
// database, "early.init", log sequences, work queues).
#pragma once

#include <stdint.h>

#define EVENT_EARLY_INIT "early.init"

#define KORA_IOT_SYS_ENV_LEN 20
#define KORA_IOT_LOG_SEQ_PATH_MAX 127

// Optional parameters of kora_iot_com_init.
typedef struct {
    int32_t init_db;                   // 1: the init opens the stores itself; else the caller does
    char sys_env[KORA_IOT_SYS_ENV_LEN]; // environment name of the online log (at most 19 characters)
    const char *log_seq_path;          // folder of the log sequences (at most 127 characters used)
} kora_iot_com_init_param;

// OS adapter start hook: nothing to do in this system. 0.
int kora_os_adapter_init(void);

// storage_dir: logical folder of the persistent stores, ending in "/"; params: null for the
// defaults (stores opened here, log sequences in storage_dir). Called once at start-up; returns 0 or
// the code of the first failing step, leaving the earlier steps in place.
int kora_iot_com_init(const char *storage_dir, const kora_iot_com_init_param *params);

// Opens only the key-value store and then the record database in storage_dir (created when
// missing). 0 or the failing code.
int kora_iot_com_db_init(const char *storage_dir);
