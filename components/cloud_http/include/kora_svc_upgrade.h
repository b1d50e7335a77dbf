// Firmware upgrade service: learns of new firmware for the gateway or a sub-device (MQTT protocol
// 15, the periodic silent check, the gateway API), hands the upgrade info to the application's
// callbacks, runs at most one download at a time in its own thread, checks the image against the
// cloud's HMAC and reports status and progress. The gateway's upgrade state is ext_stat of the
// gateway control block: 2 idle, 3 gateway upgrade, 4 sub-device upgrade.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "pal_port.h"

#define UG_URL_LEN 256
#define UG_VER_LEN 11
#define UG_HMAC_LEN 65
#define UG_MD5_LEN 33
#define UG_DEV_ID_LEN 26

typedef struct {
    uint8_t tp;   // firmware type; 0 the gateway's main firmware
    uint8_t kind; // 1 parsed from a silent answer, 0 from an upgrade answer
    char url[UG_URL_LEN];
    char sw_ver[UG_VER_LEN];
    uint32_t file_size;
    char hmac[UG_HMAC_LEN];
    char md5[UG_MD5_LEN];
    uint32_t diff; // 1 a differential image
} ug_info;

// Statuses the service sends itself.
#define UG_STAT_DOWNLOADING 2
#define UG_STAT_FAILED 4

// Errors.
#define UG_ERR_PRECHECK (-6400)
#define UG_ERR_INCOMPLETE (-6401)
#define UG_ERR_HMAC (-6403)

#define UG_BUF_SIZE_DEF 15360
#define UG_DETECT_FIRST_MS 15000
#define UG_DETECT_BUSY_MS 5000
#define UG_PROGRESS_MS 2000

// Application callbacks.
typedef int (*GW_UG_CB)(const ug_info *info);
typedef int (*DEV_UG_CB)(const char *dev_id, const ug_info *info);
typedef int (*GW_UG_PRECHECK_CB)(const ug_info *info);                    // 1 allows
typedef int (*DEV_UG_PRECHECK_CB)(const char *dev_id, const ug_info *info); // 1 allows
typedef void (*UG_PRE_CB)(int *handled, const ug_info *info);
typedef int (*UG_CMD_FILTER_CB)(cJSON *msg); // 0 keeps the command for the filter

// Download handlers.
typedef int (*UG_DATA_CB)(const ug_info *info, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len,
                          uint32_t *left, void *user);
typedef int (*UG_FINISH_CB)(const ug_info *info, int result, void *user);

// Silent check: the target fills the device id (empty for the gateway); the result is told
// (failed, finished, delay in seconds).
typedef struct {
    int (*target)(char *dev_id);
    void (*result)(int failed, int finished, uint32_t delay_s);
} kora_svc_upgrade_silent_req;

int kora_svc_upgrade_init(GW_UG_CB gw_cb, DEV_UG_CB dev_cb, GW_UG_PRECHECK_CB gw_pre, DEV_UG_PRECHECK_CB dev_pre);
int kora_svc_upgrade_active(void);
void kora_svc_upgrade_reg_pre_ug_cb(UG_PRE_CB cb);
void kora_svc_upgrade_reg_cmd_filter(UG_CMD_FILTER_CB cb);
// -2 missing info or handler, -1 a download runs, -3 no memory.
int kora_svc_upgrade_dev_start(const char *dev_id, const ug_info *info, UG_DATA_CB data_cb, void *user,
                               UG_FINISH_CB finish_cb, uint32_t report, uint32_t buf_size);
int kora_svc_upgrade_refuse(const ug_info *info, const char *dev_id);
int kora_svc_upgrade_status_update(const char *dev_id, uint8_t tp, uint8_t status);
int kora_svc_upgrade_detect_reset(uint32_t delay_ms);
int kora_svc_upgrade_silent_get_post(const kora_svc_upgrade_silent_req *req);
int kora_svc_upgrade_parse_info(const cJSON *result, uint8_t kind, ug_info *info);
int kora_svc_upgrade_main_module_notify(const char *dev_id, uint8_t tp);
int kora_svc_upgrade_mqc_cb(cJSON *msg);
// 1 while a download runs.
int kora_svc_upgrade_is_running(void);

// Cloud calls.
int kora_svc_upgrade_http_info_get(const char *dev_id, uint8_t tp, cJSON **result);
int kora_svc_upgrade_http_silent_get(const char *dev_id, cJSON **result);
int kora_svc_upgrade_http_status_update(const char *dev_id, uint8_t tp, uint8_t status);

// The default pre-upgrade callback: the gateway's own firmware (type 0) is written through the OTA
// port; the blocks go to the port as they come and the image is committed after a good HMAC.
void kora_svc_upgrade_ota_pre_ug(int *handled, const ug_info *info);

// The OTA operations of the port that the default pre-upgrade callback drives (null restores the
// port's own).
typedef struct {
    int (*get_ability)(uint32_t *max_size, uint32_t *kinds);
    int (*start_notify)(uint32_t image_size, int kind, int flag);
    int (*data_process)(const PAL_OTA_DATA_S *block, uint32_t *left);
    int (*end_notify)(bool ok);
} kora_svc_upgrade_ota_ops;
void kora_svc_upgrade_set_ota_ops(const kora_svc_upgrade_ota_ops *ops);
