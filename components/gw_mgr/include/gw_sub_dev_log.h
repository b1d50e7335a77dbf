// The "sub_dev" log sequence: status codes that the Zigbee gateway core reports for a sub-device.
#pragma once

#include <stdint.h>

#define GW_SUB_DEV_LOG_SEQ "sub_dev"
#define GW_SUB_DEV_LOG_ID 1   // device id (text): the report-mode entry
#define GW_SUB_DEV_LOG_TIME 2 // time of the status (posix seconds)
#define GW_SUB_DEV_LOG_CODE 3 // status code

// Records entry 2 (time, when not 0) and entry 3 (code) in plain mode and, when a device id is
// given, entry 1 in report mode, which sends the sequence. Nothing in engineering mode. Answers the
// log sequence's result of the last entry recorded (0 in engineering mode).
int kora_gw_sub_dev_log_report(const char *dev_id, uint32_t time, int code);
