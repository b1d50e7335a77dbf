// Gateway debug log: the cloud asks for a named piece of diagnostic information through the
// extension request "gwDebugLog" ({"data":{"logType":<name>, ...}}); modules register one handler
// per name. Any module can upload a diagnostic text through the cloud API "kora.device.debug.log.v2".
#pragma once

#include <cjson/cJSON.h>

#define GW_DEBUG_LOG_PROTO "gwDebugLog"
#define GW_DEBUG_LOG_API "kora.device.debug.log.v2"
#define GW_DEBUG_LOG_API_VER "2.0"
#define GW_DEBUG_LOG_NAME_MAX 33    // characters of a handler name
#define GW_DEBUG_LOG_UPLOAD_MAX 1024 // characters of an uploaded text

// Called with the request's "data" object; runs under the module mutex, so it must not register
// or remove handlers.
typedef int (*GW_DEBUG_LOG_HANDLER)(cJSON *data);

// Once: the handler list, its mutex and the "gwDebugLog" registration with the cloud link.
int gw_debug_log_init(void);
// 0; -2 null or over-long name (more than 33 characters) or null handler; -4 name taken; -3 no
// memory; -1 the module cannot start.
int gw_debug_log_reg_handler(const char *name, GW_DEBUG_LOG_HANDLER handler);
// 0, also when the name has no handler; -2 null name; -1 module not started.
int gw_debug_log_unreg_handler(const char *name);
// Runs the handler named by the request's data.logType and answers its result; -2 null request or
// no logType text, -9 no "data", -6 no handler of that name.
int gw_debug_log_dispatch(cJSON *root);
// Uploads one text of 1 to 1024 characters; -1 module not started or gateway not connected to the
// cloud, -2 bad text, -3 no memory, else the cloud call's result.
int gw_debug_log_upload(const char *text);
