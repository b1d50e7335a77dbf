// IR service of the Zigbee IR blasters: the codes a blaster learnt, reported to the cloud as raw DP
// 202, and the blasters' status values as work items for the IR control, which takes them from the
// worker thread "ir_handle_thrd" through its handler slot.
#pragma once

#include <stdint.h>

#define GW_SVC_IR_CODE_DP 202
#define GW_SVC_IR_CODE_MAX 2047 // learnt code bytes
#define GW_SVC_IR_FREQ 38000
#define GW_SVC_IR_ID_MAX 25     // device id characters a work item keeps

// The learnt code of the device as raw DP 202 {"ver":"3","ir_feq":38000,"data":"<Base64>"}: the
// report's result; -2 for a missing argument or an empty device id, -1 for a length of 0 or above
// 2047 (the learning ends), -3 without memory.
int gw_svc_ir_code_report(const char *dev_id, const uint8_t *code, uint32_t len);

// Queues the work item {device id, command, sub-command} unless an identical one is queued, and
// starts the worker when it is not running: 0, -2 for a null id, -1 without memory, or the
// thread start's error.
int gw_svc_ir_handle_msg_post(uint8_t cmd, uint8_t sub_cmd, const char *dev_id);

typedef struct {
    // One work item, on the worker thread.
    void (*handle_msg)(const char *dev_id, uint8_t cmd, uint8_t sub_cmd);
    // The learning of the device ends (a learnt code could not be taken).
    void (*study_exit)(const char *dev_id);
} gw_svc_ir_ops;
// Filled once by the IR control; null empties it. While the handler slot is empty, work items
// are dropped with a log line.
void gw_svc_ir_set_ops(const gw_svc_ir_ops *ops);
