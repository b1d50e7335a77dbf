// Device reports from the host: the coordinator's identify window, a group or scene command heard
// on a group (interpreted by one member of the group as its own report), and a local tool's ZCL
// command (message 0xFF02).
#pragma once

#include "z3_dev_join_info.h"
#include "z3_host_msg.h"

#include <stdint.h>

#define Z3_GRP_SCE_RPT_LEN 40
#define Z3_GRP_SCE_FRAME_MAX 32
#define Z3_USER_CMD_PAYLOAD_MAX 128 // bytes (256 hexadecimal digits)

// The 0x2010 record.
typedef struct {
    uint16_t group_id;
    uint16_t scene_id; // 0: no scene
    uint16_t cluster_id;
    uint16_t frame_len;
    uint8_t frame[Z3_GRP_SCE_FRAME_MAX]; // frame control, sequence number, command id, payload
} z3_grp_sce_rpt;

void kora_z3_identify_handle(const uint8_t *payload, uint32_t len);
// A factory reset's result (0x100E: eui64, byte 23 0xFF, byte 24 the result): success clears the
// device's pending reset and queries its status.
void kora_z3_reset_result_handle(const uint8_t *payload, uint32_t len);
// A device that left on its own or is back (0x1012: id text, byte 33 the state, 1 online).
void kora_z3_local_leave_handle(const uint8_t *payload, uint32_t len);
#define Z3_LEAVE_LOG_GAP_S 5
// Diagnostic records (message 0x1010): every record read but the last goes to the "sub_dev" log
// without a device id, the last one with it. At most 15 records, and only those received.
void kora_z3_dev_code_report_handle(const uint8_t *payload, uint32_t len);
#define Z3_DEV_CODE_HDR_LEN 44
#define Z3_DEV_CODE_MAX 15
void kora_z3_grp_scene_report_handle(const uint8_t *payload, uint32_t len);
// The heard On/Off or Move to Level command as an attribute report (command 0x0A, attribute 0,
// unsigned 8-bit) in msg->data (4 bytes): 0, -1 not supported, -2 null.
int _z3_cmd_change_to_report_data(z3_zcl_msg *msg, const z3_grp_sce_rpt *rec);
// A local tool's command: {"mac","privatetype","desep","cluster","cmd","payload"}; a command that
// lacks a key or carries more than 256 payload digits is dropped.
void gw_user_cmd_send(const uint8_t *payload, uint32_t len);

// The ability command a device sends on cluster 0xFC03: its type-5 manufacturer name (at most 32
// characters) sets the device-type words; the device is answered {0x01, status}: 0 stored, 1 not
// supported, 2 name not recognised, 3 storing failed, 4 type not supported. 0 when the answer was
// sent, -1 when it was not.
int kora_z3_fc03_ability_handle(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *data, uint32_t uddd,
                                uint32_t uddd2);

// A repeated join record (message 0x1017) refreshes the device's stored type words: 0, -1 for a
// null record, an unknown device or a failed store.
int kora_z3_dev_join_update_handle(const uint8_t *payload, uint32_t len);
// The join record's type-5 flags into uddd2 (and bit 30 for a fast join): 0, -1 for another name.
int kora_z3_type5_uddd2_update(const z3_dev_join_info *rec, uint32_t *uddd2);

typedef struct {
    // The profile dispatch of the codecs: the record (data behind msg->data) as that device's report.
    int (*data_report_by_profile)(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, uint8_t *data, uint32_t len);
    // A command of the group (start as decimal text) and scene for the scene linkage.
    int (*grp_scene_cmd_add)(const char *grp_start, uint16_t scene_id, uint8_t dpid);
    // The "sub_dev" log sequence (dev_id null: without a device id).
    int (*sub_dev_log)(const char *dev_id, uint32_t time, int code);
} z3_dev_report_ops;
void kora_z3_dev_report_set_ops(const z3_dev_report_ops *ops); // null empties the table

int kora_z3_dev_report_init(void);
