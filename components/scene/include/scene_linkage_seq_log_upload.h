// Rule execution log: executions gathered in a ring of 64 records and handed to the log sequence
// "linkage_info" in one batch 10 s after the last one; error entries go out at once.
#pragma once

#include <stdint.h>

#define SL_LOG_SEQ_NAME "linkage_info"
#define SL_LOG_POOL_NAME "sce_lnk_log_upload"
#define SL_LOG_RING_NUM 64
#define SL_LOG_UPLOAD_DELAY_MS 10000

// Kinds of error entry.
#define SL_LOG_KIND_SYNC 1 // rule synchronisation
#define SL_LOG_KIND_EXE 2  // rule execution

// Entry ids of "linkage_info".
#define SL_LOG_ID_RULE_ID 0
#define SL_LOG_ID_COND_IDX 1
#define SL_LOG_ID_TIME 2
#define SL_LOG_ID_TYPE 4
#define SL_LOG_ID_STA_IDX 5
#define SL_LOG_ID_REC_CNT 9
#define SL_LOG_ID_ERR_CODE 36
#define SL_LOG_ID_ERR_KIND 37
#define SL_LOG_ID_ERR_MSG 38
#define SL_LOG_ID_ERR_CNT 39

// One rule run.
typedef struct {
    char rule_id[21];
    uint8_t linkage_type;
    int16_t cond_idx;     // condition that fired, -1 none (tap-to-run)
    int32_t sta_cond_idx; // status condition that matched, -1 none; 0 for tap-to-run
    uint32_t time;        // local time of the run, seconds
} scene_linkage_seq_log_rec;

// Starts the ring and its upload timer on "sce_lnk_log_upload". 0 or -1.
int scene_linkage_seq_log_init(void);
// Adds a run to the ring (the oldest is overwritten when full) and restarts the upload timer.
void scene_linkage_seq_log_append(const scene_linkage_seq_log_rec *rec);
// Writes an error entry (rule id and message may be null). The log sequence's result.
int scene_linkage_seq_log_error(const char *rule_id, int kind, int code, const char *msg);
// Writes entry 36 with the code, reported with the rule id followed by one blank.
int scene_linkage_seq_log_code(const char *rule_id, int code);
// Debug lines.
void scene_linkage_seq_log_detect_print(const char *dev_id, const char *dp_cmd, int type, int err);
void scene_linkage_seq_log_err_print(const char *rule_id, int err);
void scene_linkage_seq_log_exe_print(const scene_linkage_seq_log_rec *rec);
// Held records (tests and diagnostics).
uint16_t scene_linkage_seq_log_num(void);
// Stops the timer and frees the ring; the counters stay (tests: a restart of the module).
void scene_linkage_seq_log_deinit(void);
