// Thermostat DPs as tag-length-value frames (command type 3, cluster 0x0FA0, endpoints 0): the
// thermostats of kit type 6, sub-type 0, that use neither the standard mapping nor an XM model.
// Frame: sequence number, DP id, value length n, n value bytes (numbers big-endian).
#pragma once

#include "smart_frame.h"
#include "z3_host_msg.h"

#include <stdint.h>

#define TEMP_CTRL_CLUSTER 0x0FA0
#define TEMP_CTRL_CMD_TYPE 3
#define TEMP_CTRL_RAW_DP 24
#define TEMP_CTRL_TLV_BUF 258

typedef struct {
    uint8_t dpid;
    uint8_t len;  // value bytes: 1 unsigned, 2 signed 16-bit
    uint8_t type; // DP_PROP_TP_E
} temp_ctrl_dp_row;

// The table row of the DP, or null.
const temp_ctrl_dp_row *temp_ctrl_dp_lookup(uint8_t dpid);
// One DP of an object command as tag-length-value into out (TEMP_CTRL_TLV_BUF bytes): its length,
// 0 on error.
int temp_ctrl_dp_to_tlv(const obj_dp_data *dp, uint8_t *out);
// The bytes from the DP id on (m of them) into one report DP: 0; -1 for a DP id not in the table
// or too few bytes; -2 for missing arguments or a type the table does not allow.
int temp_ctrl_tlv_to_dp(const uint8_t *p, uint32_t m, obj_dp_data *dp);
// Sends the command's DPs, one frame each (object kind 1), or the raw DP 24 of 6 bytes (kind 0):
// 0, or -1 on a failed send or an unsupported raw command.
int temp_ctrl_data_down(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg);
// Frames of sub-type-0 devices to temp_ctrl_data_report; others are ignored.
void DataReport_TempCtrl(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
// Decodes the frame's first DP and reports it through the local-control hooks and the DP service.
void temp_ctrl_data_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload);
// The next frame's sequence number (the shared counter modulo 127; the counter wraps at 256).
uint8_t temp_ctrl_seq_next(void);
// Sets the shared counter (tests).
void temp_ctrl_seq_set(uint8_t v);
