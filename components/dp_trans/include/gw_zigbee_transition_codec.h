// The ZCL end of the Zigbee transition: an engine frame of a DP command into one ZCL request sent
// through the Zigbee core, the bind-time attribute requests (read, write, configure reporting), and
// a received ZCL message into one engine frame. Home Automation profile throughout.
#pragma once

#include "kora_matter_types.h"
#include "smart_frame.h"
#include "z3_host_msg.h"

#include <stdint.h>

#define GW_ZT_PROFILE_HA 0x0104
#define GW_ZT_SRC_EP 1
#define GW_ZT_PAYLOAD_MAX 256   // bytes of a frame-built request
#define GW_ZT_READ_IDS_MAX 21   // attribute ids of a table read request
#define GW_ZT_WRITE_HEX_MAX 15  // characters of a write request's value text
#define GW_ZT_ATTR_RECORDS_MAX 16
#define GW_ZT_EP_MARKS_MAX 8    // endpoints a DP command's frames are marked with

// A frame's group index lives in its second word, which the engine core leaves alone.
#define GW_ZT_FRAME_GRP_INDEX(f) ((uint32_t)(uintptr_t)(f)->reserved)
#define GW_ZT_FRAME_SET_GRP_INDEX(f, v) ((f)->reserved = (void *)(uintptr_t)(v))

// One attribute record of a received global command.
typedef struct {
    uint16_t id;
    uint16_t len; // value bytes, without a length prefix
    uint8_t type;
    const uint8_t *val;
} gw_zt_attr_record;

#ifdef __cplusplus
extern "C" {
#endif

// ZCL data type of an engine value type; other values pass unchanged.
uint8_t gw_zigbee_transition_zcl_type(uint32_t atype);
// Reportable-change size of a ZCL type (0 when none) and whether the type is analog.
uint32_t gw_zigbee_transition_change_size(uint8_t type);
bool gw_zigbee_transition_type_analog(uint8_t type);
// Records of a read-attributes response (0x01) or report (0x0A): the count (1..max), or -1.
int gw_zigbee_transition_attr_parse(const uint8_t *payload, uint32_t len, uint8_t cmd_id, gw_zt_attr_record *out,
                                    uint32_t max);
// The payload bytes of a hex text (two digits per byte; an odd last digit is ignored): the count.
uint32_t gw_zigbee_transition_hex_bytes(const char *hex, uint8_t *out, uint32_t size);

int gw_zigbee_transition_read_attr_send(const char *dev_id, uint32_t cluster, uint8_t ep, const uint16_t *ids,
                                        uint8_t count);
int gw_zigbee_transition_write_attr_send(const char *dev_id, uint8_t ep, uint32_t cluster, uint16_t attr,
                                         uint8_t type, const char *hex);
int gw_zigbee_transition_cfg_report_send(const char *dev_id, uint8_t ep, uint32_t cluster, uint16_t attr,
                                         uint16_t min_s, uint16_t max_s, uint8_t type, const char *change_hex);
// Sends one frame of a DP command; the destination endpoint is added to marks (at most 8).
int gw_zigbee_transition_frame_send(const recv_obj_dp_cmd *cmd, const matter_frame *frame, uint8_t *marks,
                                    uint32_t *mark_cnt, int dp_kind);
// Fills frame from a received message (frame->msg is a new buffer the frame owns).
int gw_zigbee_transition_report_to_frame(const z3_zcl_msg *msg, matter_frame *frame);

#ifdef __cplusplus
}
#endif
