// Online log handlers: the key-value wrappers of the online log service, the registration of its
// four cloud commands (MQTT protocol 55), the command entry, the reply and the publish wrappers.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "mqc_app.h"

#define ONLINE_LOG_ENV_KEY "em_sys_env"
#define ONLINE_LOG_PROTOCOL 55

int svc_online_log_db_write(const char *key, const uint8_t *data, uint32_t len);
// 0 with a new buffer (svc_online_log_db_free), -6 when absent.
int svc_online_log_db_read(const char *key, uint8_t **data, uint32_t *len);
int svc_online_log_db_free(uint8_t *data);

// The entry that the MQTT binding calls: the handler the online log service registers at its
// start (kora_svc_online_log_cmd_handler); its result, -1 (with a warning) while none is.
typedef int (*ONLINE_LOG_CMD_CB)(cJSON *cmd);
void kora_svc_online_log_reg_cmd_handler(ONLINE_LOG_CMD_CB cb);
int kora_svc_online_log_cmd_handle(cJSON *cmd);

int svc_online_log_mqtt_init(void);
int svc_online_log_cmd_cb(cJSON *cmd);
int svc_online_log_mqtt_resp(const char *json);
int svc_online_log_mqtt_pub(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s,
                            MQ_PUB_ASYNC_IFM_CB cb, void *arg);
int svc_online_log_mqtt_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos,
                                 uint32_t timeout_s);
