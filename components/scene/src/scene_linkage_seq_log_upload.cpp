// Rule execution log.
#include "scene_linkage_seq_log_upload.h"

// Accepts the log calls and keeps nothing: arguments are dropped, the calls with a status return 0
// and the record count is 0. There is no state, so the order of the calls does not matter.
int scene_linkage_seq_log_init(void)
{
    return 0;
}

void scene_linkage_seq_log_append(const scene_linkage_seq_log_rec *rec)
{
    (void)rec;
}

int scene_linkage_seq_log_error(const char *rule_id, int kind, int code, const char *msg)
{
    (void)rule_id;
    (void)kind;
    (void)code;
    (void)msg;
    return 0;
}

int scene_linkage_seq_log_code(const char *rule_id, int code)
{
    (void)rule_id;
    (void)code;
    return 0;
}

void scene_linkage_seq_log_detect_print(const char *dev_id, const char *dp_cmd, int type, int err)
{
    (void)dev_id;
    (void)dp_cmd;
    (void)type;
    (void)err;
}

void scene_linkage_seq_log_err_print(const char *rule_id, int err)
{
    (void)rule_id;
    (void)err;
}

void scene_linkage_seq_log_exe_print(const scene_linkage_seq_log_rec *rec)
{
    (void)rec;
}

// Stays 0 however many records were passed to scene_linkage_seq_log_append before.
uint16_t scene_linkage_seq_log_num(void)
{
    return 0;
}

void scene_linkage_seq_log_deinit(void) {}
