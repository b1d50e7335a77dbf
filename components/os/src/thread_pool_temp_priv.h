// Inner records of the temporary thread pool (shared with its tests).
#pragma once

#include "thread_pool_temp.h"

#define THR_FLAG_IN_USE 0x1u

// One temporary thread.
struct thr_info_s {
    uint32_t flags;
    MODULE_HANDLE module;
    uint16_t run_msg_id;
    GW_TM_MSG_S *tm_msg_check_exe_time;
    GW_THREAD_TEMP_CB volatile last_cb;
    uint8_t idx;
    uint32_t exe_time; // monotonic seconds of the last job's start or end
};

