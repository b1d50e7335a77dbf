// Fault replacement inside the module: the control block, the stored states and the steps that the
// backup, restore and self-recovery files share.
#pragma once

#include "fault_replace.h"
#include "pal_sw_timer.h"
#include "thread_pool_temp.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#include <atomic>

// The fixed initialisation vector of the backup cipher (upload and restore alike).
#define FAULT_REPLACE_CIPHER_IV "qx8Rz3Lm0Vt6Kp2W"
#define FAULT_REPLACE_META_LEN 128
#define FAULT_REPLACE_DL_PIECE 524288u

typedef struct {
    char dl_path[FAULT_REPLACE_PATH_MAX];
    char pack_path[FAULT_REPLACE_PATH_MAX];
    void *dl_file; // UF_FILE
    char *key;
    char iv[17];
    uint8_t legacy;
    uint8_t header[FAULT_REPLACE_META_LEN];
    int header_len;
} gw_flt_rpl_restore_info;

typedef struct {
    int errcode;
    char ncp_mac[20];
} gw_flt_rpl_result_info;

typedef struct {
    GW_THREAD_POOL_TEMP_HDL_S *pool;
    TIMER_ID backup_timer;
    TIMER_ID restore_stage2_timer;
    TIMER_ID app_stage2_timer;
    TIMER_ID timer_result_report;
    int restore_errcode;
    gw_flt_rpl_cbs cbs;
    uint8_t retry_times;
    char work_path[FAULT_REPLACE_PATH_MAX];
    char tar_name[32];
    char gz_name[32];
    uint8_t tar_type;
    gw_flt_rpl_restore_info *restore;
    char *self_rc_url;
    char *self_rc_key;
    gw_flt_rpl_result_info *result_info; // the argument of timer_result_report while it exists
} gw_flt_rpl_cntl;

// The block, null before init.
gw_flt_rpl_cntl *fr_cntl(void);

// Stored states as decimal texts in 8-byte values: 0, -6 when missing, else the store's error.
int fr_stat_write(const char *key, int value);
int fr_stat_read(const char *key, int *value);

// Arms the backup timer once (each start replaces the pending time); logs a failure.
void fr_backup_timer_once(gw_flt_rpl_cntl *c, uint32_t ms);
// The backup-allowed check of a change, a delay request or the weekly start.
int fr_backup_allowed(void);
// Runs a job on the block's temporary pool (after delay_s seconds when not 0): 0 or the pool's
// error (-1 without a block or once the module stops). A job the module's deinit drops before it
// ran is handed to drop (when given) instead, to release its argument.
int fr_pool_run_delay(GW_THREAD_TEMP_CB job, void *arg, uint32_t delay_s, void (*drop)(void *arg));
int fr_pool_run(GW_THREAD_TEMP_CB job, void *arg);
// 1 once the module's deinit has begun: running jobs end without changing the stored states.
int fr_stopping(void);
// Logs the reason, waits 1 s and 4 s on the gateway clock and reboots (ends the process); returns
// at once, without a reboot, once the module stops.
void fr_reboot(const char *reason);
// Waits ms on the gateway's monotonic clock (less once the module stops).
void fr_sleep_ms(uint32_t ms);

// Backup (timer callback and the procedure), restore and self recovery.
void fr_backup_timer_cb(TIMER_ID timer, void *arg);
void fault_replace_backup_proc(gw_flt_rpl_cntl *c);
int fr_backup_cmd_cb(cJSON *data);
int fr_cfg_change_cb(void *data);
int fr_restore_cmd_cb(cJSON *data);
int fr_sync_done_cb(void *data);
void fr_restore_stage2_timer_cb(TIMER_ID timer, void *arg);
void fr_app_stage2_timer_cb(TIMER_ID timer, void *arg);
void fault_replace_restore_proc(gw_flt_rpl_cntl *c);
int fr_finish_step(gw_flt_rpl_cntl *c, int stat);
void fr_restore_info_free(gw_flt_rpl_cntl *c);
// Decrypts the downloaded object of the restore info (its header read, legacy when it has no
// magic) into the pack file, in pieces, and removes the download: 0, -25, -1001, -1.
int fr_restore_decrypt_download(gw_flt_rpl_cntl *c);
// Unpacks the decrypted archive of the restore info and checks it (kora_fr_archive_check): 0 with
// the application version, or an error; nothing of the archive is restored yet.
int fr_restore_unpack(gw_flt_rpl_cntl *c, uint16_t *app_ver);
// A self restore from the gateway's own backup in the cloud file storage (no command starts it).
void fault_replace_self_restore_proc(gw_flt_rpl_cntl *c);
int fr_self_recovery_cmd_cb(cJSON *data);
int fr_replace_mac_cmd_cb(cJSON *data);
// Starts the sub-device sync that leads a self recovery to its step 2.
int fr_self_recovery_sync_start(gw_flt_rpl_cntl *c);
void fr_self_recovery_stage2_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg);
// 1 while this run carries out a self recovery.
int fr_self_rc_flag_get(void);
void fr_self_rc_flag_set(int on);

// Module values shared by the files.
extern std::atomic<uint8_t> g_fr_backup_running;
extern std::atomic<int> g_fr_report_retry;
