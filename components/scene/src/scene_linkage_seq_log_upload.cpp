// Rule execution log: a ring of 64 execution records handed to the log sequence "linkage_info"
// on the "sce_lnk_log_upload" pool thread 10 s after the last append; error entries go straight
// to the sequence.
#include "scene_linkage_seq_log_upload.h"

#include "log_seq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

struct seq_logbuf_s {
    scene_linkage_seq_log_rec log[SL_LOG_RING_NUM];
    int16_t curIdx;  // slot of the next record
    uint16_t logNum; // records held, at most 64
};

struct seq_log_mag_s {
    std::atomic<int> init{0};
    GW_THREAD_POOL_HDL_S *thrd = nullptr;
    GW_TM_MSG_S *tm = nullptr;
    std::mutex mu; // guards logbuf
    seq_logbuf_s *logbuf = nullptr;
};

seq_log_mag_s mag;
// Process-wide counters of handed-over records (entry 9) and error entries (entry 39).
std::atomic<int32_t> s_rec_cnt{0};
std::atomic<int32_t> s_err_cnt{0};
GW_THREAD_POOL_REQ_S s_req = {SL_LOG_POOL_NAME};

void rec_entry(uint8_t id, uint8_t type, intptr_t value)
{
    log_seq_record(SL_LOG_SEQ_NAME, id, type, value);
}

// A rule id as the sequence takes it: at most 20 characters.
void copy_id(char *dst, size_t size, const char *id)
{
    snprintf(dst, size, "%s", id);
}

void upload_cb(GW_TM_MSG_S *)
{
    if (!mag.init.load() || !mag.logbuf) {
        PR_ERR("log upload not ready");
        return;
    }
    seq_logbuf_s *copy = (seq_logbuf_s *)pal_malloc(sizeof(seq_logbuf_s));
    if (!copy) {
        PR_ERR("Malloc is error.");
        return;
    }
    {
        std::lock_guard<std::mutex> g(mag.mu);
        memcpy(copy, mag.logbuf, sizeof(seq_logbuf_s));
        mag.logbuf->curIdx = 0;
        mag.logbuf->logNum = 0;
    }
    PR_DEBUG("Ready Upload, logNum :%d, first ruleId:%s", (int)copy->logNum, copy->log[0].rule_id);
    int first = copy->logNum < SL_LOG_RING_NUM ? 0 : copy->curIdx;
    for (int i = 0; i < copy->logNum; i++) {
        const scene_linkage_seq_log_rec &r = copy->log[(first + i) % SL_LOG_RING_NUM];
        rec_entry(SL_LOG_ID_TIME, LS_TYPE_TIME, (intptr_t)r.time);
        rec_entry(SL_LOG_ID_COND_IDX, LS_TYPE_INT, r.cond_idx);
        rec_entry(SL_LOG_ID_TYPE, LS_TYPE_HEX, r.linkage_type);
        rec_entry(SL_LOG_ID_RULE_ID, LS_TYPE_STR, (intptr_t)r.rule_id);
        if (r.sta_cond_idx >= 0)
            rec_entry(SL_LOG_ID_STA_IDX, LS_TYPE_INT, r.sta_cond_idx);
        int32_t n = ++s_rec_cnt;
        log_seq_record_report(SL_LOG_SEQ_NAME, SL_LOG_ID_REC_CNT, LS_TYPE_INT, n);
    }
    pal_free(copy);
}

} // namespace

int scene_linkage_seq_log_init(void)
{
    if (mag.init.load())
        return 0;
    int op_ret = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &mag.thrd);
    if (op_ret == 0)
        op_ret = gw_thread_pool_cr_tm_msg_hand(mag.thrd, upload_cb, nullptr, &mag.tm);
    if (op_ret != 0) {
        PR_ERR("[%s] wrong, error !!!", "op_ret == OPRT_OK");
        mag.tm = nullptr;
        return -1;
    }
    seq_logbuf_s *buf = (seq_logbuf_s *)pal_malloc(sizeof(seq_logbuf_s));
    if (!buf) {
        PR_ERR("logbuf is null");
        gw_thread_pool_release_tm_msg(mag.thrd, mag.tm);
        mag.tm = nullptr;
        return -1;
    }
    memset(buf, 0, sizeof(*buf));
    {
        std::lock_guard<std::mutex> g(mag.mu);
        mag.logbuf = buf;
    }
    mag.init = 1;
    return 0;
}

void scene_linkage_seq_log_append(const scene_linkage_seq_log_rec *rec)
{
    if (!mag.init.load()) {
        PR_ERR("[%s] wrong, error !!!", "mag.init == TRUE");
        return;
    }
    if (!rec) {
        PR_ERR("[%s] wrong, error !!!", "one_log != NULL");
        return;
    }
    PR_DEBUG("append log, ruleId: %s, condId: %d", rec->rule_id, (int)rec->cond_idx);
    {
        std::lock_guard<std::mutex> g(mag.mu);
        seq_logbuf_s *b = mag.logbuf;
        b->log[b->curIdx] = *rec;
        b->log[b->curIdx].rule_id[sizeof(b->log[0].rule_id) - 1] = 0;
        b->curIdx = (int16_t)((b->curIdx + 1) % SL_LOG_RING_NUM);
        if (b->logNum < SL_LOG_RING_NUM)
            b->logNum++;
        PR_DEBUG("Cur Log Num : %d, Idx : %d", (int)b->logNum, (int)b->curIdx);
    }
    gw_thread_pool_start_tm_msg(mag.thrd, mag.tm, SL_LOG_UPLOAD_DELAY_MS, TIMER_ONCE);
}

int scene_linkage_seq_log_error(const char *rule_id, int kind, int code, const char *msg)
{
    if (rule_id) {
        char id[21];
        copy_id(id, sizeof(id), rule_id);
        rec_entry(SL_LOG_ID_RULE_ID, LS_TYPE_STR, (intptr_t)id);
    }
    rec_entry(SL_LOG_ID_ERR_CODE, LS_TYPE_INT, code);
    rec_entry(SL_LOG_ID_ERR_KIND, LS_TYPE_INT, kind);
    if (msg)
        rec_entry(SL_LOG_ID_ERR_MSG, LS_TYPE_STR, (intptr_t)msg);
    int32_t n = ++s_err_cnt;
    return log_seq_record_report(SL_LOG_SEQ_NAME, SL_LOG_ID_ERR_CNT, LS_TYPE_INT, n);
}

int scene_linkage_seq_log_code(const char *rule_id, int code)
{
    if (!rule_id) {
        PR_ERR("[%s] wrong, error !!!", "rule_id != NULL");
        return -2;
    }
    rec_entry(SL_LOG_ID_ERR_CODE, LS_TYPE_INT, code);
    // The id followed by one blank, cut to 21 characters.
    char id[22];
    snprintf(id, sizeof(id), "%s ", rule_id);
    return log_seq_record_report_str(SL_LOG_SEQ_NAME, SL_LOG_ID_RULE_ID, LS_TYPE_STR, id);
}

void scene_linkage_seq_log_detect_print(const char *dev_id, const char *dp_cmd, int type, int err)
{
    if (!dev_id || !dp_cmd) {
        PR_ERR("[%s] wrong, error !!!", "dev_id != NULL && dp_cmd != NULL");
        return;
    }
    PR_DEBUG("LINKAGE | EXE_INFO | P:37 | cond detect | ERR:%d | [ devId:%s, dp_cmd:%s, type:%d ]", err, dev_id, dp_cmd,
             type);
}

void scene_linkage_seq_log_err_print(const char *rule_id, int err)
{
    if (!rule_id) {
        PR_ERR("[%s] wrong, error !!!", "rule_id != NULL");
        return;
    }
    PR_DEBUG("LINKAGE | EXE_INFO | P:36 | linkage exe error code | ERR:%d | [ ruleId:%s ]", err, rule_id);
}

void scene_linkage_seq_log_exe_print(const scene_linkage_seq_log_rec *rec)
{
    if (!rec) {
        PR_ERR("[%s] wrong, error !!!", "one_log != NULL");
        return;
    }
    PR_DEBUG("LINKAGE | EXE_INFO | P:8 | linkage exe info | ERR:0 | [ ruleId:%s ]", rec->rule_id);
}

uint16_t scene_linkage_seq_log_num(void)
{
    std::lock_guard<std::mutex> g(mag.mu);
    return mag.logbuf ? mag.logbuf->logNum : 0;
}

void scene_linkage_seq_log_deinit(void)
{
    if (!mag.init.load())
        return;
    mag.init = 0;
    gw_thread_pool_release_tm_msg(mag.thrd, mag.tm);
    mag.tm = nullptr;
    std::lock_guard<std::mutex> g(mag.mu);
    pal_free(mag.logbuf);
    mag.logbuf = nullptr;
}
