// The transition engine core: data points to frames of a cluster-based device model and frames
// back to data points, driven by the rules of a product's translation file (looked up in the
// file map by its file key). DPs and frames that no rule covers travel in the common raw protocol.
#pragma once

#include "kora_matter_types.h"

#include <stdint.h>

#define MATTER_USER_FUNC_MAX 30
#define MATTER_USER_FUNC_BASE 1000 // the n-th registered user function has number 1000 + n

int matter_trans_init(void);

// Registers a user transition function under the next number (1001 for the first). 0, or -1 when
// 30 are registered already.
int matter_trans_expand_func_register(const char *name, mt_user_trans_func func);
mt_user_trans_func matter_trans_expand_func_get(int32_t func_num);

// Runs one rule: direct MATTER_TRANS_DP_TO_FRAME or MATTER_TRANS_FRAME_TO_DP; *dpid starts as
// the node's DP id and ends as the rule left it. 0 or -1.
int matter_trans_one_rule(const char *dev_id, const transition_node *node, int direct, uint8_t *dpid,
                          mt_trans_dp *dp, mt_data *data);

// DPs to frames, appended to out (within its capacity); list MATTER_DIRECT_DOWN or _UP. 0 when
// out holds at least one frame, else -1.
int matter_trans_obj_dps_to_frames(const char *file_key, const recv_obj_dp_cmd *cmd, matter_frame_list *out,
                                   int direct);
int matter_trans_raw_dp_to_frames(const char *file_key, const recv_raw_dp_cmd *cmd, matter_frame_list *out,
                                  int direct);
// Attribute read frames for the DP ids of dps (only cid, dps_cnt and each entry's dpid are read).
int matter_trans_dps_read_frames(const char *file_key, const recv_obj_dp_cmd *dps, matter_frame_list *out);

// Frames to DPs: the object DPs as one new contiguous array (*obj, *obj_cnt; left untouched when
// none came out), the raw DPs appended to raws (room for raw_cap pointers; *raw_cnt counts them).
// 0 when at least one DP came out, else -1.
int matter_trans_frames_to_dps(const char *file_key, const matter_frame_list *in, obj_dp_data **obj,
                               uint32_t *obj_cnt, mt_raw_dp_record **raws, uint32_t *raw_cnt, uint32_t raw_cap,
                               int direct);
// The attribute values of the frames named by the file's read table, as {"name":value} pieces
// joined by commas (*out a new text, *out_len its length). The result of the last frame.
int matter_trans_frames_to_read_json(const char *file_key, const matter_frame_list *in, char **out,
                                     uint32_t *out_len);

// Releases what a DP side owns: a raw DP's blob, an object DP's text (type 2), its value holder.
int mt_trans_dp_release(mt_trans_dp *dp);

// Frames and lists for callers: a list with room for cap frames; a frame with all it owns; a
// list with every frame in it.
matter_frame_list *matter_frame_list_new(uint32_t cap);
void matter_frame_free(matter_frame *frame);
void matter_frame_list_free(matter_frame_list *list);
// Object DP arrays (with their texts) and raw DP records that frames-to-DPs hands out.
void matter_obj_dps_free(obj_dp_data *dps, uint32_t cnt);
void matter_raw_dp_record_free(mt_raw_dp_record *rec);
