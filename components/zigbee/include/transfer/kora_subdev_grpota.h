// Group OTA of sub-devices: one image broadcast to a radio group of devices of one type, with the
// devices asked in turn for the packets they missed and those packets broadcast again, then the
// devices polled for their new version. The radio work goes through an adapter that the module
// owning the devices registers for its type (at most three); the cloud drives the run through the
// sub-device group upgrade service. Nothing starts until an adapter is registered.
#pragma once

#include "subdev_group_upgrade.h"

#include <stdint.h>

#define GRPOTA_ADAPTER_MAX 3
#define GRPOTA_DEV_ID_LEN 26
#define GRPOTA_IMG_NAME "SubdevGrpUpgrade.ota"
#define GRPOTA_GID_KEY "grp_ota_gid"

// Run steps.
#define OTA_STAT_IDLE 0
#define OTA_STAT_ADD_GROUP 1
#define OTA_STAT_DOWNLOAD_FILE 2
#define OTA_STAT_NOTIFY_DEV 3
#define OTA_STAT_FIRM_BROADCAST 4
#define OTA_STAT_QUERY_LOSS 5
#define OTA_STAT_LOSS_RESEND 6
#define OTA_STAT_LOOPHEART 7
#define OTA_STAT_ERR 8
#define OTA_STAT_STOP 9

// Device messages (first byte).
#define GRPOTA_CMD_NOTIFY 0
#define GRPOTA_CMD_PACKET 1
#define GRPOTA_CMD_QUERY 2
#define GRPOTA_CMD_QUERY_RSP 3
#define GRPOTA_CMD_NOTIFY_RSP 4

#define GRPOTA_PKT_FRAMING 5   // command, 16-bit number, length, sum
#define GRPOTA_QRY_RSP_MAX 30  // missing packet numbers in one answer
#define GRPOTA_NOTIFY_LEN 11
#define GRPOTA_QUERY_LEN 8

// Query decisions.
#define GRPOTA_QRY_CONTINUE 0
#define GRPOTA_QRY_NEXT 1
#define GRPOTA_QRY_RESEND 2
#define GRPOTA_QRY_TIMEOUT 3

// Run times.
#define GRPOTA_RUN_TIMEOUT_MS 21600000u  // 6 h
#define GRPOTA_DOWNLOAD_CHECK_MS 180000u // after the group step
#define GRPOTA_NET_CHECK_MS 30000u
#define GRPOTA_NET_FAIL_MAX 10           // 5 minutes of checks

typedef struct {
    uint8_t type;
    void (*prepare)(char **ids, uint32_t count, uint32_t count2); // optional
    int (*allowed)(void);                                         // optional; non-zero: not now
    int (*grp_opreate_cb)(int action, const char *dev_id, uint16_t grp_id); // 0 add, 1 delete
    int (*group_send)(const char *first_dev_id, uint16_t grp_id, const uint8_t *data, uint32_t len);
    int (*unicast_send)(const char *dev_id, const uint8_t *data, uint32_t len);
    int (*notify_prepare)(const char *img_path, const char *sw_ver); // optional
    void (*loopheart)(const char *dev_id);
    void (*end)(int result); // optional
    uint32_t max_img_size;
    uint32_t pkt_interval_ms;
    uint32_t pkt_len; // including the 5 bytes of framing
    uint32_t repeat_cnt;
    uint32_t rsp_timeout_ms;
    uint32_t query_attempts;
    uint32_t query_passes;
    uint32_t decision_pause_ms;
    uint32_t notify_pause_ms;
    uint32_t notify_bcast_step; // 0: never
} grpota_adapter;

int grpota_adapter_register(const grpota_adapter *adapter);
int grpota_request_handle(const gw_subdev_grp_upgd_req *req);
int grpota_upgrade_info_handle(const gw_subdev_grp_upgd_notice *info);
int grpota_stop(void);
int grpota_state_get(void);
int grpota_dev_version_report(const char *dev_id, const char *ver);
int group_ota_data_report(const char *dev_id, const uint8_t *data, uint32_t len);

// The one-byte version code of a "major.minor.patch" text.
uint8_t grpota_version_code(const char *sw_ver);

// Replaces the pause of the group OTA thread (null: the system's sleep).
void grpota_set_sleep(void (*sleep_ms)(uint32_t ms));
// Replaces the image download starter (null: gw_subdev_grp_upgd_download).
typedef int (*GRPOTA_DOWNLOAD_FN)(uint32_t gid, uint8_t type, const ug_info *info, UG_DATA_CB data_cb,
                                  UG_FINISH_CB finish_cb, void *user);
void grpota_set_download(GRPOTA_DOWNLOAD_FN fn);
// Forgets the registered adapters and the module start (tests).
void grpota_reset(void);
