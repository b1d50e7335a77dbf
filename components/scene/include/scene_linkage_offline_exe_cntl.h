// Offline execution control: the cloud gives local linkage a time allowance ("linkageOfflineCntlSet",
// protocol 64); once it is used up, or its deadline has passed, linkage stops until the cloud
// enables it again or switches the control off. The state lives in the key-value items "sl_eoc_*"
// of "gw_cm_kv_s"; the stopped state is reported on protocol 65 ("linkageOfflineCntlStatusRep").
#pragma once

#include <stdint.h>

#define SL_EOC_REQ_TYPE "linkageOfflineCntlSet"
#define SL_EOC_REP_TYPE "linkageOfflineCntlStatusRep"
#define SL_EOC_POOL_NAME "lnk_offline_exe_cntl"

#define SL_EOC_KEY_IS_ENABLE "sl_eoc_is_enable"
#define SL_EOC_KEY_IS_STOP "sl_eoc_is_stop"
#define SL_EOC_KEY_OFF_DURA "sl_eoc_off_dura"
#define SL_EOC_KEY_CUR_DURA "sl_eoc_cur_dura"
#define SL_EOC_KEY_DEADLINE "sl_eoc_deadline_s"
// The older record database of the same five values.
#define SL_EOC_OLD_DB "lkgOlExeCntl"

typedef struct {
    uint32_t is_enable;
    uint32_t is_stop;
    uint32_t offline_dura; // the allowance, seconds
    uint32_t cur_dura;     // seconds counted so far
    uint32_t deadline_s;   // end of the allowance, posix seconds
} scene_linkage_eoc_param;

// Loads the stored state (moving the older layout over), registers the cloud command and the
// "mqtt.con" / "dev.reset" handlers and resumes counting when enabled. 0 or -1.
int scene_linkage_offline_exe_cntl_init(void);
// 1 while linkage is stopped (enabled and the allowance used up), else 0.
int scene_linkage_offline_exe_cntl_is_stopped(void);
// Enables linkage for sec seconds from now. 0 or the code of the failed store.
int scene_linkage_offline_exe_cntl_enable_with_tm(uint32_t sec);
// Switches the control off. 0 or the code of the failed store.
int scene_linkage_offline_exe_cntl_disable(void);
// Arm and disarm the detection timer.
void scene_linkage_offline_exe_cntl_detect_start(void);
void scene_linkage_offline_exe_cntl_detect_stop(void);
// Sends "linkageOfflineCntlStatusRep" when the stopped value differs from the last one reported.
void scene_linkage_offline_exe_cntl_status_report(void);
// A copy of the state; the detection period in seconds (0 when none is armed).
void scene_linkage_offline_exe_cntl_param_get(scene_linkage_eoc_param *param, uint32_t *det_period_s);
// Stops the timer, unregisters the handlers and forgets the state (tests: a restart of the process).
void scene_linkage_offline_exe_cntl_deinit(void);
