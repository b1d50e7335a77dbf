// Gateway fault replacement: a gateway's configuration backed up to cloud storage and restored on a
// replacement gateway (or on itself) across reboots, and the coordinator MAC replaced on command.
//
// One control block, created by fault_replace_init (called once by the gateway replacement adapter
// with its callback set); the states that carry a replacement across reboots live in the key-value
// store; the gateway's extended state is 8 while a backup runs and 9 while a restore runs. Every
// procedure runs as a one-shot job on a temporary pool thread or on the software-timer thread.
#pragma once

#include <stdint.h>

#include "gw_rpl_ext_cbs.h"

// The client's callback set, in this order. Slots 1 to 3 are required.
typedef struct {
    // Writes the client's files into the archive; sets the application version.
    int (*gw_flt_rpl_back_cb)(uint16_t *app_ver);
    void (*gw_flt_rpl_back_up_done_notify_cb)(int result);
    // Restore stage 1 with the archive's application version; may set *errcode.
    int (*gw_flt_rpl_restore_notify_cb)(uint16_t app_ver, int *errcode);
    // Restore stage 2; when present the gateway reboots between stage 1 and stage 2.
    int (*gw_flt_rpl_restore_stage2_cb)(void);
    // One of the FAULT_REPLACE_RESTORE_ results below.
    void (*gw_flt_rpl_restore_done_cb)(int result);
} gw_flt_rpl_cbs;

// Results of a restore handed to gw_flt_rpl_restore_done_cb.
#define FAULT_REPLACE_RESTORE_OK 0
#define FAULT_REPLACE_RESTORE_FAILED 1
// Refused before anything of the archive was put back (no path, no download, an object or archive
// that is no backup): the gateway's files are as they were.
#define FAULT_REPLACE_RESTORE_REFUSED 2
#define FAULT_REPLACE_RESTORE_STAGE2_FAILED 4

// Stored states (key-value items).
#define FAULT_REPLACE_STAT_KEY "flt_rpl_stat"
#define FAULT_REPLACE_SELF_RC_KEY "flt_self_rc_stat"
#define FAULT_REPLACE_LAST_STAT_KEY "flt_last_stat"
#define FAULT_REPLACE_BAKUP_FLAG_KEY "flt_rpl_bakup_flag"
#define FAULT_REPLACE_NCP_MAC_KEY "flt_rpl_ncp_mac"

// Values of flt_rpl_stat.
#define FAULT_REPLACE_STAT_NORMAL 0
#define FAULT_REPLACE_STAT_BACKUP 1       // a backup is wanted
#define FAULT_REPLACE_STAT_STAGE1 2       // restore stage 1 under way
#define FAULT_REPLACE_STAT_STAGE2 3       // stage 1 done, stage 2 pending
#define FAULT_REPLACE_STAT_DONE 4         // finished, final report pending
#define FAULT_REPLACE_STAT_DONE_FAILED 5  // finished with a failed stage 2, final report pending
#define E_LAST_STAT_NORMAL 0

// Timer periods (ms).
#define FAULT_REPLACE_BACKUP_PERIOD_MS (7u * 24 * 3600 * 1000)
#define FAULT_REPLACE_BACKUP_DELAY_MS 900000u
#define FAULT_REPLACE_BACKUP_RETRY_MS 300000u
#define FAULT_REPLACE_BACKUP_BUSY_MS 3600000u

// The archive files in the work folder and the legacy unpack folder under it.
#define FAULT_REPLACE_DEF_PATH "/tmp"
#define FAULT_REPLACE_TAR_NAME "gw_fr.tar"
#define FAULT_REPLACE_GZ_NAME "gw_fr.tar.gz"
#define FAULT_REPLACE_DOWNLOAD_NAME "gw_fr_download"
#define FAULT_REPLACE_RF_DIR "gw_rf_dir"
#define FAULT_REPLACE_PATH_MAX 256

// Events.
#define FAULT_REPLACE_EVT_SYNC_DONE "fr.sync.done"
#define FAULT_REPLACE_EVT_DONE "fault.rpl"
#define FAULT_REPLACE_EVT_SUB "gw_flt_rpl"

// Creates the control block and starts the module: 0 (also when already initialised), -2 for a
// missing callback set or required slot, -3 without memory, else the failing step's error.
int fault_replace_init(const gw_flt_rpl_cbs *cbs);
// Stops the module and frees the block (a restart of the gateway layer; tests): its jobs still
// queued on the pool are dropped, and the running ones (their waits cut short, no reboot) are
// waited for; the stored states stay for the next init.
void fault_replace_deinit(void);
// The default work path (taken at the next init): -2 for null or 224 characters and more.
int fault_replace_set_path(const char *path);
// 0 gzip-compressed tar, 1 plain tar: 0, or -1 without block or for another type.
int fault_replace_tar_type_set(int type);
// The block's work path (the default before init).
const char *fault_replace_work_path_get(void);

void fault_replace_enable(void);
int fault_replace_is_enabled(void);
// Stores flt_rpl_stat 0: 0 or the store's error.
int fault_replace_stat_clear(void);
// The stored flt_rpl_stat, 0 when none can be read.
int fault_replace_stat_get(void);
// 1 while flt_rpl_stat is 2 or 3.
int fault_replace_is_restoring(void);
// 1 while flt_last_stat is non-zero.
int fault_replace_last_stat_is_set(void);
// 0 with "Gateway stat is %d, not upgrade." while the extended state is 8 or 9, else 1.
int fault_replace_upgrade_allowed(void);

// The weekly backup, when allowed and idle: 0; -1 before init or when not enabled.
int fault_replace_backup_timer_start(void);
// A backup after seconds (900 to 604800; -1 or out of range: 900).
int fault_replace_backup_delay_start(uint32_t seconds);
int kora_gw_fault_replace_backup_delay_start(uint32_t seconds);
// 1 while the backup timer is armed.
int fault_replace_backup_timer_is_running(void);

// The initialisation-vector text of the backup cipher, the same on every gateway (a built-in
// default until set): 16 characters, else -2.
int fault_replace_cipher_iv_set(const char *iv);
const char *fault_replace_cipher_iv_get(void);

// Archive operations for the client: add folder/name to the plain archive; extract the entry name
// into folder/name (for a legacy archive: copy it from the legacy unpack folder).
int fault_replace_archive_file_add(const char *name, const char *folder);
int fault_replace_archive_file_extract(const char *name, const char *folder);
// Removes work/gw_fr.tar.gz, work/gw_fr.tar and the storage folder's dev_inf_extra when present.
void fault_replace_temp_files_clear(void);

// The coordinator MAC callbacks of the Zigbee service: get hands out the MAC text through its
// pointer (or leaves it null), set takes a new MAC text. Kept only when both are given.
typedef void (*FAULT_REPLACE_NCP_MAC_GET_CB)(char **mac);
typedef void (*FAULT_REPLACE_NCP_MAC_SET_CB)(const char *mac);
void fault_replace_ncp_mac_cbs_register(FAULT_REPLACE_NCP_MAC_GET_CB get, FAULT_REPLACE_NCP_MAC_SET_CB set);
// The kept callbacks (either may be null before a registration).
void fault_replace_ncp_mac_cbs_get(FAULT_REPLACE_NCP_MAC_GET_CB *get, FAULT_REPLACE_NCP_MAC_SET_CB *set);
// The upward needs of replacement (sub-devices, Zigbee core, reboot): gw_rpl_ext_cbs.h,
// registered with gw_rpl_ext_cbs_register by the gateway manager.

// The coordinator MAC to report (flt_rpl_ncp_mac): 0 with 16 digits in mac (17 bytes), else the
// store's error.
int kora_gw_flt_rpl_ncp_mac_set(const char *mac);
int kora_gw_flt_rpl_ncp_mac_get(char mac[17]);

// The device records a restored backup left ("dev_inf_extra"), newest first.
typedef struct gw_flt_rpl_dev_inf {
    char id[26];
    uint8_t tp;
    uint32_t uddd;
    uint32_t uddd2;
    char lock_key[33];
    char sw_ver[11];
    struct gw_flt_rpl_dev_inf *next;
} gw_flt_rpl_dev_inf;

// (cursor, null at the start) -> the next record, null past the last or without a loaded list.
gw_flt_rpl_dev_inf *kora_gw_flt_rpl_dev_traversal(gw_flt_rpl_dev_inf **cursor);
// Replaces the restored list with copies of num records, walked in the array's order (null or 0:
// no list). 0, -3 without memory.
int kora_gw_flt_rpl_dev_inf_set(const gw_flt_rpl_dev_inf *devs, uint32_t num);
