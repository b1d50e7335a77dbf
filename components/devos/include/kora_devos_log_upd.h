// Log upload on request ("logUpd_Qry", "logUpd_Start", "logUpd_Stop" over MQTT protocol 22 or the
// LAN): the application's file (when it names one) goes to the cloud's object storage or, over the
// LAN, in numbered packets of 8192 bytes; without a file every log line is streamed for "ts"
// seconds. The gateway's support is told to the cloud once through its meta data.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

// Writes the full path of the file to upload into buf (size bytes): 0 on success.
typedef int (*LOG_UPD_GET_NAME_CB)(char *buf, int size);
// Told when a file upload has ended: 0 after the transfer, 3 when it was stopped.
typedef int (*LOG_UPD_FIN_CB)(int state);

typedef struct {
    LOG_UPD_GET_NAME_CB get_name_cb;
    LOG_UPD_FIN_CB fin_cb;
} LOG_UPD_CBS_S;

#define LOG_UPD_META_KEY "logUpd.meta.syn"
#define LOG_UPD_NAME_BUF 256
#define LOG_UPD_LAN_PACK_DATA 8192
#define LOG_UPD_LAN_PACK_HEAD 12
#define LOG_UPD_FILE_MAX 5242880
#define LOG_UPD_PACE_MS 100

// Steps of the protocol; the numbers also serve as states (0 idle).
#define LOG_UPD_STEP_QRY 1
#define LOG_UPD_STEP_START 2
#define LOG_UPD_STEP_STOP 3
#define LOG_UPD_STEP_FIN 4

// Transports of a request.
#define LOG_UPD_TP_LAN 0
#define LOG_UPD_TP_MQTT 1

#ifndef EVENT_LAN_ENABLE
#define EVENT_LAN_ENABLE "lan.enable"
#endif

// Copies both callbacks when get_name_cb is set; otherwise logs "set cb was null" and keeps them.
void kora_devos_log_upd_set_cbs(const LOG_UPD_CBS_S *cbs);
LOG_UPD_GET_NAME_CB kora_devos_log_upd_get_name_cb(void);
LOG_UPD_FIN_CB kora_devos_log_upd_fin_cb(void);

// Once (a second call gives 0): the meta report when not yet made, the subscriptions to
// "lan.enable", "mqtt.con" and "dev.reset", the finish work item. 0 or the failing step's code.
int kora_log_upd_init(void);
// Unsubscribes, frees the work items and clears the state.
void kora_log_upd_deinit(void);
// Uploads the application's file to the cloud at once, as after an MQTT start.
int kora_log_upd_device_trigger(void);
// The state word: 0 idle, 2 started, 3 stopped, 4 finished.
int kora_log_upd_get_state(void);

// The handlers as the two links call them: MQTT with {"reqType","data"}, the LAN with the "data" text.
int kora_log_upd_mqtt_qry(cJSON *obj);
int kora_log_upd_mqtt_start(cJSON *obj);
int kora_log_upd_mqtt_stop(cJSON *obj);
int kora_log_upd_lan_qry(const char *data, char **err);
int kora_log_upd_lan_start(const char *data, char **err);
int kora_log_upd_lan_stop(const char *data, char **err);

// The answer of a step as it is sent ("signal" -30; name only for step 2): its length, or -1 for
// an unknown step. buf holds at least 128 bytes.
int kora_log_upd_build_answer(int step, int status, const char *name, char *buf, uint32_t size);
// The name a LAN file transfer announces: "<devId>_<yyyymmddhhmmss>.<base name>"; empty when it
// would make the answer longer than the 94 characters its buffer holds. Its length.
int kora_log_upd_lan_file_name(const char *path, char *out, uint32_t size);
