// Notices of the Zigbee core about the devices it handles locally: the panel only logs them.
#include "user_zigbee.h"

#include "quarn_log.h"

namespace app {

namespace {

const char *txt(const char *s)
{
    return s ? s : "";
}

void __z3_lc_dev_join_cb(const char *dev_id, const char *pid, const char *)
{
    QUARN_LOG_W("kora zigbee joined, dev_id: %s, pid: %s", txt(dev_id), txt(pid));
}

void __z3_lc_dev_leave_cb(const char *dev_id)
{
    QUARN_LOG_W("kora zigbee leave, dev_id: %s", txt(dev_id));
}

void __z3_lc_dev_offline_cb(const char *dev_id, int)
{
    QUARN_LOG_W("kora zigbee offline, dev_id: %s", txt(dev_id));
}

void __z3_lc_noop_cb(const char *, const void *) {}

void __z3_lc_noop_report_cb(const char *, const void *, uint32_t) {}

void __z3_lc_dev_upgrade_status_cb(const char *dev_id, int status)
{
    QUARN_LOG_W("kora zigbee upgrade result, dev_id: %s, status: %d", txt(dev_id), status);
}

void __z3_lc_dev_upgrade_progress_cb(const char *, uint32_t, uint32_t offset)
{
    QUARN_LOG_W("kora zigbee upgrading progress, offset: %d", (int)offset);
}

void __z3_lc_dev_raw_dp_report_cb(const char *, uint8_t, const void *, uint32_t)
{
    QUARN_LOG_W("kora zigbee report raw dp");
}

const kora_zigbee_lc_cbs s_lc_cbs = {
    __z3_lc_dev_join_cb,           __z3_lc_dev_leave_cb,
    __z3_lc_dev_offline_cb,        __z3_lc_noop_cb,
    __z3_lc_dev_upgrade_status_cb, __z3_lc_dev_upgrade_progress_cb,
    __z3_lc_noop_report_cb,        __z3_lc_dev_raw_dp_report_cb,
};

} // namespace

int user_zigbee_local_init()
{
    return kora_zigbee_lc_mgr_reg_cbs(&s_lc_cbs);
}

} // namespace app
