// The data-point engine's front: file keys of a device, the binding of a device to its translation
// file (lookup, download, failed keys remembered for 300 s) and the bridge callbacks.
#pragma once

#include "gw_matter_trans_file_download.h"
#include "kora_matter_types.h"
#include "z3_dev_join_info.h"

#include <stddef.h>
#include <stdint.h>

#define DP_ENGINE_VERSION "0.0.12"
#define DP_ENGINE_TYPE_KEY_TEXT "qxZbTp"
#define DP_ENGINE_FAIL_KEY_NUM 20
#define DP_ENGINE_FAIL_KEY_S 300
#define DP_ENGINE_FILE_KEY_LEN 64

typedef struct {
    void (*des_cb)(mt_des *des);                         // a bridge file was bound
    void (*download_cb)(const HTTP_GET_FILE_PARAM_T *rec); // a retry stored a file
} dp_engine_bridge_cb;

#ifdef __cplusplus
extern "C" {
#endif

// found: 1 by the product key "<pk>_<s_id>_<pro_type>", 2 by the type key
// "<bridge type>_qxZbTp_<pro_type>" (Zigbee devices, pro_type 2). 0 when found, -1 not.
int dp_engine_file_key_get(const char *dev_id, int pro_type, uint32_t size, char *key, int *found);
int dp_engine_dev_file_bind(const char *dev_id, int pro_type);
// The Zigbee core's join-time bind of a device's bridge file (pro_type 2).
int gw_zigbee_bridge_dev_file_bind(const char *dev_id);
int dp_engine_bridge_cb_reg(const dp_engine_bridge_cb *cb);
dp_engine_bridge_cb dp_engine_bridge_cb_get(void);
// Failed keys: 1 when a key (or one it begins) failed less than 300 s ago.
int dp_engine_fail_key_check(const char *key);
void dp_engine_fail_key_add(const char *key);
void dp_engine_fail_key_reset(void); // tests

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char *trans_file_sto_path; // owned copy, or null
    int trans_file_sto_max;    // at least 1
    int enable_zigbee;
    int enable_matter;
} dp_engine_start_param;

// Starts the one-shot thread "dp_eng_init_task"; 0 when it runs (the start goes on behind).
int dp_engine_start(const char *dir, int trans_file_sto_max, int enable_zigbee, int enable_matter);
int dp_engine_bridgeSDK_start(const char *dir, int trans_file_sto_max, int enable_zigbee, int enable_matter);
// 1 once the engine is ready, else 0.
int dp_engine_status_get(void);
int dp_engine_user_func_reg(const char *name, mt_user_trans_func func);
// Removes a device's file when no other device of its product (or bridge type) uses it.
int kora_dp_eng_del_device(const char *dev_id, int pro_type);
int dp_engine_clean_all(void);
// The product key (the last "str" of a "pidKey" array) of a description's basic-info text, cut to
// size: 0; -2 without description or text; -1 when the text holds none or is malformed.
int dp_engine_des_pid_key_get(const mt_des *des, char *out, size_t size);
// Logs a description field by field at debug level (endpoints, clusters, attributes, the in and out
// commands with their parameter formats): 0, or -2 without one.
int dp_engine_des_print(const mt_des *des);

#ifdef __cplusplus
}
#endif
