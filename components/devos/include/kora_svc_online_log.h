// Online log: on cloud commands (MQTT protocol 55) the global log level is raised until a time
// ("localLog"), every log line goes out as a UDP datagram ("lanLog") or on the real-time MQTT log
// topic ("mqttRLog"), each until its "ts" (posix seconds). The service owns the gateway's two MQTT
// log topics and reports the environment name once as the device property "embed_sys_env".
#pragma once

#include <cjson/cJSON.h>

#include "svc_online_log.h"

#define ONLINE_LOG_TOPIC_LEN 45
#define ONLINE_LOG_ENV_LEN 20
// The destination of "lanLog" datagrams, a setting of the cloud settings file ("/appconfigs/
// cloud.json"), dotted IPv4; the broadcast address when not set.
#define ONLINE_LOG_CFG_LAN_ADDR "online_log_lan_addr"
#define ONLINE_LOG_LAN_ADDR_DEF "255.255.255.255"
// The longest time a command can hold its effect: the delayed work's time-out is 32-bit ms.
#define ONLINE_LOG_MAX_SPAN_S (UINT32_MAX / 1000)

// Once (later calls 0): the four work items and the environment report 1000 ms later; env null
// reports the text "em_sys_env". 0 or the work item's code.
int kora_svc_online_log_init(const char *env);
// Stops every effect and forgets the topics (tests and a second start).
void kora_svc_online_log_deinit(void);
// After the cloud MQTT start: the topics ("log/realtime/<id>", "log/runstat/<id>") once, and the
// four commands registered; the registration's result.
int kora_svc_online_log_active(int arg);
// The text (without terminator) on the run-state or real-time topic, QoS 0: 0; -2 null or empty
// text; -1 before the topics exist; the publish's error.
int kora_svc_online_log_runstat_report(const char *text);
int kora_svc_online_log_realtime_report(const char *text);
// Hands the text to the log sequence "online_log".
int kora_svc_online_log_seq_report(const char *text);
// The commands {"reqType","data"}: 0 or 1-... as answered; -2 null; -9 malformed (no answer);
// -1 a time not in the future (answered false); -8 a level or port out of range (answered false).
int kora_svc_online_log_cmd_handler(cJSON *cmd);
// The entry that the MQTT binding calls, kora_svc_online_log_reg_cmd_handler: svc_online_log.h.
