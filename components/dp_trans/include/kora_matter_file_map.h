// The translation-file map: every loaded translation file, parsed into one MATTER_DP_T record,
// under its file key, in one process-wide map behind one map mutex (and one mutex per record).
//
// A lookup hands out the stored record itself, which is never changed after insertion, with a
// reference taken for the caller: the caller reads it without any lock while the map may change,
// and gives it back with kora_dp_eng_file_node_free. A removed or replaced record is freed when
// its last reference goes.
#pragma once

#include "kora_matter_types.h"

#include <cjson/cJSON.h>

int kora_matter_file_map_init(void);
int kora_matter_file_map_deinit(void);
// 0, or the error of parsing (-9 a required key missing, a capacity exceeded or a bad read table;
// -1 a bad transition node), of the mutex creation or of the insertion; nothing kept on failure.
int kora_matter_file_map_insert(const cJSON *file, const char *file_key);
// 0 and the record (*out, one reference for the caller); -2 without a key or out; -6 absent.
int kora_matter_file_map_find_by_file_key(const char *file_key, MATTER_DP_T **out);
int kora_matter_file_map_check_exist(const char *file_key); // 1 present, 0 absent or failure
int kora_matter_file_map_remove(const char *file_key);
int kora_matter_file_map_clear(void);

// Parses a translation file into a new record (refs 1, no file key). 0, -2, -3, -9 or -1.
int kora_matter_file_to_struct(const cJSON *file, MATTER_DP_T **out);

// Gives back one reference of a record (the last frees it with all it owns); nothing for null.
void kora_dp_eng_file_node_free(MATTER_DP_T *node);
void kora_dp_eng_mt_des_free(mt_des *des);
void kora_dp_eng_subscribe_list_free(subscribe_list *list);
// Deep copies, owned by the caller: 0; -2 without a source; -3 or -1 out of memory.
int kora_dp_eng_file_map_copy_mt_des(const mt_des *src, mt_des **out);
int kora_dp_eng_file_map_copy_subscribeList(const subscribe_list *src, subscribe_list **out);

// Release of a description's endpoint tree and of its attribute and command arrays.
void mt_des_eps_free(mt_des_ep *eps, uint32_t num);
void mt_des_attr_list_free(mt_des_attr *attrs, uint32_t num);
void mt_des_cmd_list_free(mt_des_cmd *cmds, uint32_t num);
