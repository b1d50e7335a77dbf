// The "sub_dev" log sequence of the Zigbee gateway core.
#include "gw_sub_dev_log.h"

#include "kora_engr_api.h"
#include "log_seq.h"

int kora_gw_sub_dev_log_report(const char *dev_id, uint32_t time, int code)
{
    if (gw_mgr_get_engr_mode())
        return 0;
    int ret;
    if (time != 0) {
        ret = log_seq_record(GW_SUB_DEV_LOG_SEQ, GW_SUB_DEV_LOG_TIME, LS_TYPE_TIME, (intptr_t)(int32_t)time);
        if (ret != 0)
            return ret;
    }
    ret = log_seq_record(GW_SUB_DEV_LOG_SEQ, GW_SUB_DEV_LOG_CODE, LS_TYPE_INT, code);
    if (ret == 0 && dev_id != nullptr)
        ret = log_seq_record_report_str(GW_SUB_DEV_LOG_SEQ, GW_SUB_DEV_LOG_ID, LS_TYPE_STR, dev_id);
    return ret;
}
