// The product id table: maps the text key of a Zigbee device the gateway does not recognise by its
// own tables (normally "<manufacturer>_<model>") to its cloud product id. Entries live in the record
// table "PID_TABLE_V2" under the first 31 upper-case hex digits of the key's MD5; a key the table
// does not hold is asked of the cloud ("kora.device.manufacturer.pid.get") and the answer kept.
#pragma once

#include <stdint.h>

#define DP_ENG_PID_TABLE_NAME "PID_TABLE_V2"
#define DP_ENG_PID_TABLE_V1_NAME "PID_TABLE"
#define DP_ENG_PID_KEY_MAX 64
#define DP_ENG_PID_MAX 16
#define DP_ENG_PID_API "kora.device.manufacturer.pid.get"
#define DP_ENG_PID_API_VER "1.0"

// 82 bytes, stored as it stands.
typedef struct {
    char pid_key[DP_ENG_PID_KEY_MAX + 1];
    char pid[DP_ENG_PID_MAX + 1];
} dp_eng_pid_entry;

static_assert(sizeof(dp_eng_pid_entry) == 82, "a product id entry is 82 bytes");

#ifdef __cplusplus
extern "C" {
#endif

// Results: 0, -1 failure, -2 invalid parameter, -3 out of memory, else the store's code.
int dp_eng_pid_table_init(uint32_t count);
// The Zigbee join's lookup: the key "<manu>_<model>" through dp_eng_pid_get_by_key.
int dp_eng_pid_get_by_manu_model(const char *manu, const char *model, char *out, uint32_t size);
// Local entry, else the cloud's answer (stored); out is cut to size.
int dp_eng_pid_get_by_key(const char *pid_key, char *out, uint32_t size);
int dp_eng_pid_table_add(const char *pid_key, const char *pid);
int dp_eng_pid_table_save(const char *pid_key, const char *pid);
int dp_eng_pid_table_remove(const char *pid_key);
int dp_eng_pid_table_clear(void);
int dp_eng_pid_table_delete_current(void);
// The cloud request alone.
int dp_eng_pid_cloud_get(const char *pid_key, char *out, uint32_t size);
// The record key of a pid_key: 31 upper-case hex digits and the terminator.
int dp_eng_pid_rcd_key(const char *pid_key, char out[32]);

#ifdef __cplusplus
}
#endif
