// The common raw protocol: DPs that no rule of a translation file covers travel, as DP records
// (id, type, length, value; multi-byte numbers big-endian), in the payload of command 0 of the
// pseudo cluster 0x125DFC01 on endpoint 1, and come back from such frames as DPs.
#pragma once

#include "kora_matter_types.h"

#include <stdint.h>

#define MATTER_COM_CID 0x125DFC01u
#define MATTER_COM_EP 1
#define MATTER_COM_CMD 0
#define MATTER_COM_KEY "0001_125DFC01_00000000" // the frame key going up
#define MATTER_COM_FMT "[{\"T\":16,\"L\":-1,\"F\":1}]"
#define MATTER_COM_FMT_SIZE 30
#define MATTER_COM_MSG_SIZE 300   // payload buffer of one frame
#define MATTER_COM_VALUE_MAX 255  // value bytes of one record (its length byte)
#define MATTER_COM_OBJ_MAX 10     // object DP records of one payload
#define MATTER_COM_FILTER_ZIGBEE 2 // frames_filter mode: drop the protocol's frames

// Writes one DP record (raw when is_raw, else the object DP) at buf[*pos] and advances *pos by
// 3 + its value length. 0; -4 for an object type outside bool..bitmap ("data type error:%d."), a
// value over 255 bytes or a record past buf_size (nothing written); -2 without a DP or buffer.
int kora_matter_com_dp_encode(const obj_dp_data *obj, const recv_raw_dp_cmd *raw, int is_raw, uint8_t *buf,
                              uint32_t buf_size, uint32_t *pos);

// Reads the object DP record at payload[pos] (its header and value inside payload_len) into
// *out; a string value is a new text of pal_malloc. 0; -4 for a raw or unknown type; -1 for a bad
// value; -2 for a record past the payload.
int kora_matter_com_dp_decode(const uint8_t *payload, uint32_t payload_len, uint32_t pos, obj_dp_data *out);

// Builds one protocol frame carrying the DP and stores it at frames[*count] (frames has room for
// cap pointers), raising *count. 0; -3 out of memory; -4 for a DP that does not fit one frame
// (see encode); -2 for bad arguments or a full array.
int kora_matter_com_dp_to_frame(const obj_dp_data *obj, const recv_raw_dp_cmd *raw, int is_raw, uint32_t *count,
                                matter_frame **frames, uint32_t cap);

// Unpacks a protocol frame: object DPs (each a new obj_dp_data of pal_malloc, a string's text
// owned by it) are appended to objs (room for obj_cap), a raw DP (a new mt_raw_dp_record with its
// bytes) to raws (room for raw_cap). A raw record ends the payload and discards the object DPs
// before it. 0; -2 for a record past the payload or more than 10 object records; -1 for a record
// that cannot be decoded; -3 out of memory. A full output array ends the copying (0).
int kora_matter_com_frame_to_dp(const matter_frame *frame, obj_dp_data **objs, uint32_t *obj_cnt, uint32_t obj_cap,
                                mt_raw_dp_record **raws, uint32_t *raw_cnt, uint32_t raw_cap);

// Mode 2 (MATTER_COM_FILTER_ZIGBEE): removes the protocol's frames (command 0 of 0x125DFC01) from
// the list and releases them; other modes change nothing. 0; -2 for a null list.
int kora_matter_com_frames_filter(matter_frame_list *list, int mode);
