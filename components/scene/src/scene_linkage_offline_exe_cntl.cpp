// Offline execution control of local linkage.
#include "scene_linkage_offline_exe_cntl.h"

#include <string.h>

int scene_linkage_offline_exe_cntl_init(void)
{
    return 0;
}

int scene_linkage_offline_exe_cntl_is_stopped(void)
{
    return 0;
}

int scene_linkage_offline_exe_cntl_enable_with_tm(uint32_t sec)
{
    (void)sec;
    return 0;
}

int scene_linkage_offline_exe_cntl_disable(void)
{
    return 0;
}

void scene_linkage_offline_exe_cntl_detect_start(void) {}

void scene_linkage_offline_exe_cntl_detect_stop(void) {}

void scene_linkage_offline_exe_cntl_status_report(void) {}

void scene_linkage_offline_exe_cntl_param_get(scene_linkage_eoc_param *param, uint32_t *det_period_s)
{
    if (param)
        memset(param, 0, sizeof(*param));
    if (det_period_s)
        *det_period_s = 0;
}

void scene_linkage_offline_exe_cntl_deinit(void) {}
