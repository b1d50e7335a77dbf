// The engine interface: the translation engine's face towards the rest of the subsystem. It
// initialises the engine, loads translation files into the file map and removes them, hands out
// pieces of a loaded file and translates DPs and frames through the transition core. Every
// operation about one file takes its file key first. What an operation hands back belongs to the
// caller (texts and read tables: pal_free; descriptions: kora_dp_eng_mt_des_free; subscription
// lists: kora_dp_eng_subscribe_list_free; commands: pal_free of fmt, then of the command; frames,
// object DP arrays and raw records: matter_trans.h).
#pragma once

#include "kora_matter_file_map.h"
#include "kora_matter_mutex.h"
#include "matter_trans.h"

#include <cjson/cJSON.h>

int kora_matter_eng_init(const matter_mutex_intf *intf);

// Reads a whole file and parses it: 0 and *out (the caller deletes it); -1 cannot open or read,
// -3 no memory, -8 not JSON.
int kora_dp_eng_read_json_from_file(const char *path, cJSON **out);
// Loads a file by path or as text under the key (0 at once when the key is loaded already).
int kora_dp_eng_file_insert(const char *path, const char *file_key);
int kora_dp_eng_file_insert_by_str(const char *text, const char *file_key);
int kora_dp_eng_file_exist(const char *file_key);
int kora_dp_eng_file_remove(const char *file_key);
int kora_dp_eng_file_clear(void);

// Pieces of a loaded file: 0 and a copy; -1 absent or without that piece.
int kora_dp_engine_get_pro_data(const char *file_key, char **out);
int kora_dp_eng_get_z3_des(const char *file_key, mt_des **out);
int kora_dp_eng_get_z3_cmd(const char *file_key, uint32_t cid, uint32_t cmd_id, mt_des_cmd **out);
int kora_dp_eng_get_subscribeList(const char *file_key, subscribe_list **out);
int kora_dp_eng_get_read_table(const char *file_key, read_table **out);
int kora_dp_eng_get_powerSource(const char *file_key, uint8_t *out);

// Translation; -2 for a missing key or an invalid input, else the core's result.
int kora_dp_eng_obj_dp_to_frames_down(const char *file_key, const recv_obj_dp_cmd *cmd, matter_frame_list *out);
int kora_dp_eng_obj_dp_to_frames_up(const char *file_key, const recv_obj_dp_cmd *cmd, matter_frame_list *out);
int kora_dp_eng_raw_dp_to_frames_down(const char *file_key, const recv_raw_dp_cmd *cmd, matter_frame_list *out);
int kora_dp_eng_raw_dp_to_frames_up(const char *file_key, const recv_raw_dp_cmd *cmd, matter_frame_list *out);
int kora_dp_eng_dp_read_to_frames(const char *file_key, const recv_obj_dp_cmd *req, matter_frame_list *out);
// json and json_len receive the read-table text of the attribute frames (when there is one).
int kora_dp_eng_frames_to_dps_up(const char *file_key, const matter_frame_list *in, obj_dp_data **obj,
                                 uint32_t *obj_cnt, mt_raw_dp_record **raws, uint32_t *raw_cnt, uint32_t raw_cap,
                                 char **json, uint32_t *json_len);
int kora_dp_eng_frames_to_dps_down(const char *file_key, const matter_frame_list *in, obj_dp_data **obj,
                                   uint32_t *obj_cnt, mt_raw_dp_record **raws, uint32_t *raw_cnt,
                                   uint32_t raw_cap);

int kora_dp_eng_frames_filter_com(matter_frame_list *list, int mode);
int kora_dp_eng_user_func_register(const char *name, mt_user_trans_func func);
// Copies num pointers of src behind dst[*cnt] and adds num to *cnt; -2 when they would pass dst_cap.
int kora_dp_eng_ptr_list_append(void **dst, uint32_t *cnt, uint32_t dst_cap, void *const *src, uint32_t num);
