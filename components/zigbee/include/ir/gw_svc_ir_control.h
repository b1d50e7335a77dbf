// IR service "gw_infrared": learning and send commands of the IR control data points forwarded to
// the gateway's own transmitter (the application) or over Zigbee to an IR blaster, learnt codes
// reported to the cloud, and each blaster's code capability reported to the cloud API through a
// queue served by the thread "ir_handle_thrd".
#pragma once

#include "kora_ir_control.h"

#include <stdint.h>

#define GW_SVC_IR_CLUSTER 0xE004
#define GW_SVC_IR_ID_MAX 25 // device id characters a work item keeps

// The application's transmitter: send (owns the time codes, kora_ir_control_free), study state
// (0 start, 1 stop). Either may be null.
typedef struct {
    void (*send)(ir_timecode *codes, uint32_t cnt);
    void (*study_state)(int mode);
} gw_svc_ir_user_cbs;

// Starts the service (null: no application transmitter): 0, or -1 when the server callbacks
// cannot be registered. A second start does nothing.
int gw_svc_ir_init(const gw_svc_ir_user_cbs *cbs);

// Queues the capability report (command = attribute type, sub-command = version) of the device
// (empty: the gateway) unless the same item is queued, and starts the thread once: 0, -2 for no
// id, -1 without memory, or the thread start's error.
int gw_svc_ir_handle_msg_post(uint8_t cmd, uint8_t sub_cmd, const char *dev_id);

// A learnt code: from a blaster (reported unchanged, the study report's result) or, for the empty
// id, 16-bit samples of the gateway's own transmitter (compressed first; 0). -2 for no id or data.
int gw_svc_ir_code_report(const char *dev_id, const uint8_t *data, uint32_t len);

// The server callbacks of the IR control data points.
void gw_svc_ir_study_cb(int mode, const ir_dev_ids *ids);
void gw_svc_ir_send_cb(ir_send_key *keys, uint32_t cnt, const ir_dev_ids *ids);

// One cluster-specific frame of cluster 0xE004 to the blaster (16 hex digits, most significant
// byte first): the send's result, -2 for a missing argument or an id that is not 16 hex digits.
int gw_svc_ir_dev_send(const char *dev_id, const uint8_t *data, uint16_t len, uint8_t cmd_id);

// Version-3 keys to time codes (*out, cnt records); the keys are released. 0, -2, -3.
int gw_svc_ir_keys_to_timecode(ir_send_key *keys, uint32_t cnt, ir_timecode **out);

// FastLZ of cnt 16-bit samples (little-endian) into out (cap bytes): the stream's length, 0 when
// it does not fit.
uint32_t gw_svc_ir_code_compress(const uint16_t *samples, uint32_t cnt, uint8_t *out, uint32_t cap);
// A stream back into at most cap samples (and 2048 bytes): the number of samples, 0 for a stream
// that does not decode.
uint32_t gw_svc_ir_code_decompress(const uint8_t *data, uint32_t len, uint16_t *out, uint32_t cap);
