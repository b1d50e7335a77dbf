// The device OS's online log service as the cloud commands reach it: "localLog", "lanLog",
// "mqttRLog" and "uploadDevData" ({"reqType","data"}) go to the service's command handler.
#pragma once

#include <cjson/cJSON.h>

typedef int (*ONLINE_LOG_CMD_CB)(cJSON *cmd);

// The service registers its handler when it starts.
void kora_svc_online_log_reg_cmd_handler(ONLINE_LOG_CMD_CB cb);
// The handler's result; -2 for a command without "reqType" or "data", -1 before the service runs.
int kora_svc_online_log_cmd_handle(cJSON *cmd);
