// Sub-device replacement: the job engine that moves a faulty sub-device's place (groups, group-scene
// entries and, across gateways, its Zigbee network) to a new device, one cloud job event at a time,
// with its stage kept in the key-value store across restarts. The radio work is a callback set.
// Also the stage of a running replacement as other modules query it.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

// Stages 3, 4 and 5 move the replaced device's network data; 0: no replacement runs.
void dev_replace_stage_set(int stage);
// 0 while a replacement is in its stage 3, 4 or 5, else 1.
int dev_replace_stage_check(void);

// States kept in "dev_rpl_stat".
#define DEV_RPL_STAT_NORMAL 0
#define DEV_RPL_STAT_A 1
#define DEV_RPL_STAT_TEMP 2
#define DEV_RPL_STAT_B_PRE 3
#define DEV_RPL_STAT_WAIT_TRANS_B 4
#define DEV_RPL_STAT_B 5
#define DEV_RPL_STAT_MESH_A 6
#define DEV_RPL_STAT_MESH_B 7

#define DEV_RPL_STAT_KEY "dev_rpl_stat"
#define DEV_RPL_JOBID_KEY "mqtt_jobid"
#define DEV_RPL_NCP_MAC_KEY "dev_rpl_ncp_mac"
#define DEV_RPL_NCP_MAC_LEN 33 // a coordinator MAC of at most 32 characters and its zero

#define DEV_RPL_JOB_TIMEOUT_MS 240000
#define DEV_RPL_REPORT_RETRY_MS 10000
#define DEV_RPL_REPORT_RETRIES 5
#define DEV_RPL_STAGE2_FIRST_MS 1000
#define DEV_RPL_STAGE2_RETRY_MS 3000
#define DEV_RPL_EVENT_LEN 60
#define DEV_RPL_DEV_ID_LEN 26

// Radio kinds of the steps.
#define DEV_RPL_RADIO_MESH 0
#define DEV_RPL_RADIO_ZIGBEE 1

// The radio work; every callback returns 0 on success.
typedef struct {
    // Fills the local backup archive; sets *upload to ask for an upload (value unused).
    int (*gw_dev_rpl_back_cb)(uint16_t *value, uint8_t *upload, uint16_t *value2);
    // Carries the groups of the job's "message" over to the new device.
    int (*gw_dev_rpl_local_info_handle_cb)(const char *new_mac, cJSON *message, int bind, int radio);
    // End of a move (success 1 or 0) in the given state; may ask for a restart (reboot may be null).
    int (*gw_dev_rpl_final_handle_cb)(int success, uint8_t state, int *reboot, int radio);
    // Gateway A's information was unpacked into file set 1.
    int (*gw_dev_rpl_pull_start_cb)(void);
    // Fills file set 2 with the new device's information; sets *upload.
    int (*gw_dev_rpl_subdev_info_report_pre_cb)(const char *new_mac, uint16_t *value, uint8_t *upload);
    int (*gw_dev_rpl_subdev_info_report_done_cb)(void);
    // Gateway B after its restart with A's network files.
    int (*gw_dev_rpl_restore_stage2_cb)(void);
    // The new device's information was unpacked into file set 2.
    int (*gw_dev_rpl_pull_dev_start_cb)(void);
    const char *cache_path;  // working folder
    const char *backup_path; // backup folder
} gw_dev_rpl_cbs;

// The job message as loaded: texts and message belong to the engine's parsed tree.
typedef struct {
    const char *event;
    const char *reqType;
    int jobId;
    const char *faultSubDevMac;
    const char *newSubDevMac;
    const char *faultSubDevDevId;
    const char *newSubDevDevId;
    const char *existFaultSubDevGwId; // gateway A
    const char *gwId;                 // gateway B
    cJSON *message;
} px_gw_dev_flt_rpl_json;

typedef struct dev_replace_inf dev_replace_inf;

// Creates and starts the engine: 0 (also when it already runs), -2 for a set lacking a required
// callback, else the failing step's error.
int dev_replace_init(const gw_dev_rpl_cbs *cbs);
// The handler of protocol-22 job messages.
int dev_replace_mqtt_data_handle(cJSON *data);
// The gateway-ability timer's work.
void dev_replace_ability_report(void *timer, void *arg);

int dev_replace_is_gw_b(void);
int dev_replace_dev_in_rpl(const char *dev_id);
int dev_replace_zigbee_net_allow(void);
int dev_replace_ncp_mac_save(const char *mac);
// buf holds DEV_RPL_NCP_MAC_LEN bytes.
int dev_replace_ncp_mac_load(char *buf);

int dev_replace_event_report(int job_id, const char *event, int result);
int dev_replace_final_handle(int success, dev_replace_inf *ctx, int *reboot);

// What the transfers read of the running job.
const px_gw_dev_flt_rpl_json *dev_replace_job_get(const dev_replace_inf *ctx);
const gw_dev_rpl_cbs *dev_replace_cbs_get(const dev_replace_inf *ctx);
// The engine's one context, null before init.
dev_replace_inf *dev_replace_ctx_get(void);
// The stored state (the context's copy), 0 without a context.
uint8_t dev_replace_state_get(void);

// How a step that asked for it ends the process once its report is handed over: a sleep of 1 s and
// an exit with status 0; a test puts its own end in place (null: the exit again).
void dev_replace_exit_fn_set(void (*fn)(void));
// Stops the engine and frees its context (tests only; the product keeps it to the end).
void dev_replace_deinit(void);
