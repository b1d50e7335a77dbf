// Notification content: uploads of pictures, media clips, maps and other files to the cloud's
// object store through four upload slots (one per notification configuration type), the
// notification message that collects bucket, object key and decryption key of each uploaded
// object, and its delivery to the cloud as a raw data point in the message versions "3.0", "4.0"
// and "5.0"; the snapshot message with a time-limited signed URL; the map announcements.
#pragma once

#include <stdint.h>

#include "cloud_storage.h"
#include "http_client.h"
#include "pal_system.h"

#define NOTIFY_CFG_TYPE_NUM 4
#define NOTIFY_CFG_MOTION 0  // detection path
#define NOTIFY_CFG_COMMON 1  // common path
#define NOTIFY_CFG_UNIFY 2   // unified path
#define NOTIFY_CFG_SIZED 3   // the sized common configuration (AES upload only)
#define NOTIFY_CFG_MAX_AGE_S 600

#define NOTIFY_ERR_CFG (-1100)
#define NOTIFY_ERR_PUT (-1102)
#define NOTIFY_ERR_PACK (-1103)

#define NOTIFY_MAP_PROTOCOL 601
#define NOTIFY_LOG_SEQ "notify"

typedef struct {
    char key[33];
    char object[256];
} notification_entry;

// One allocation of 68 + 289 * n bytes for n entries.
typedef struct {
    int32_t count;
    char bucket[64];
    notification_entry entries[];
} notification_msg;

#define NOTIFY_MSG_HEAD ((uint32_t)sizeof(notification_msg))
#define NOTIFY_MSG_ENTRY ((uint32_t)sizeof(notification_entry))

typedef struct {
    int32_t inited;
    uint32_t fetched_at;
    cloud_storage_cfg cfg;
    MUTEX_HANDLE mutex;
    cloud_put_fragment *fragment;
    int32_t total_len;
    int32_t sent_len;
} notification_upload_slot;

typedef struct {
    int32_t index;
    const char *dev_id;
    int32_t number;
    const char *suffix;
    const uint8_t *data;
    int32_t data_len;
    int32_t total_len;
    const char *key;
    const char *content_type;
    const char *name;
    int32_t no_encrypt;
    int32_t cfg_type;
    notification_upload_slot *slot;
    notification_msg *msg;
} notification_upload_req;

typedef struct {
    uint32_t index;
    const char *dev_id;
    uint8_t dp;
    uint32_t timeout;
    const char *cmd;
    const char *with;
    const char *type;
    const char *ext;
    uint32_t alarm;
    uint32_t time;
    uint32_t cfg_type;
    notification_msg *msg;
} notify_message_req;

typedef struct {
    const char *dev_id;
    notification_upload_slot *slot;
    uint8_t dp;
    uint32_t timeout;
} notification_snapshot_req;

int upload_notification_init(void);
int notification_check_start(void);
notification_upload_slot *notification_slot_get(int index, int cfg_type);
int notification_cfg_is_inited(int index, int cfg_type);
int notification_cfg_init(notification_upload_req *req, int content_len);
int notification_cfg_type_get(int cfg_type);
int notification_path_type_get(int cfg_type);
// Percent-encoding: unreserved characters stay, a blank becomes %20, any other byte %XX; -1 when
// the output (limit bytes with its NUL) is full.
int notification_url_encode(char *out, const char *text, uint32_t limit);

int kora_notification_message_malloc(int n, notification_msg **msg, uint32_t *size);
void kora_notification_message_free(notification_msg *msg);
int __message_pack(const char *bucket, const char *object, const char *key, notification_msg *msg);

int __notification_content_upload_from_buffer(notification_upload_req *req);
int __notification_content_upload_from_buffer_subpack(notification_upload_req *req);
int kora_notification_content_upload_from_buffer(int cfg_type, int number, const char *suffix, const uint8_t *data,
                                                 int len, int encrypt, notification_msg *msg);
int kora_notification_content_upload_from_buffer_generic(int number, const char *suffix, const uint8_t *data,
                                                         int len, notification_msg *msg);
int kora_notification_content_upload_from_buffer_unify(int cfg_type, int number, const char *suffix,
                                                       const uint8_t *data, int len, const char *key,
                                                       notification_msg *msg);
int kora_notification_content_upload_from_file(int cfg_type, const char *local_path, const char *content_type,
                                               const char *name, int path_type, notification_msg *msg);
int kora_notification_content_upload_from_custom_ctx(int cfg_type, const char *content_type, const char *name,
                                                     int path_type, const http_custom_content_ops *ops,
                                                     notification_msg *msg);
int kora_notification_content_upload_from_buffer_subpack(int cfg_type, const char *content_type, int total_len,
                                                         const char *name, const uint8_t *data, int len,
                                                         const char *key, notification_msg *msg);
int kora_notification_content_upload_from_buffer_aes(int cfg_type, const char *content_type, const char *name,
                                                     int path_type, const uint8_t *data, int len, int *enc_len,
                                                     notification_msg *msg);
int kora_notify_content_upload(notification_upload_req *req);
int notification_content_upload_subpack_stop(int cfg_type);

// Message texts (new texts, pal_free); null when msg is null or no memory. expire_at is the expiry
// written into each version-5 entry.
char *kora_notification_message_text_v3(const notification_msg *msg, const char *cmd, const char *with,
                                        const char *type, const char *ext);
char *kora_notification_message_text_v4(const notification_msg *msg, const char *cmd, const char *with,
                                        const char *type, const char *ext, uint32_t alarm, uint32_t time);
char *kora_notification_message_text_v5(const notification_msg *msg, const char *cmd, const char *with,
                                        const char *type, const char *ext, uint32_t alarm, uint32_t time,
                                        uint32_t expire_at);

int kora_notification_message_upload(uint8_t dp, notification_msg *msg, uint32_t timeout);
int kora_notification_message_upload_with_time(uint8_t dp, notification_msg *msg, uint32_t timeout,
                                               const char *time_str);
int kora_notification_message_upload_with_cmd(uint8_t dp, notification_msg *msg, uint32_t timeout, const char *cmd,
                                              const char *with, const char *type, const char *ext);
int kora_notification_message_upload_with_alarm(uint8_t dp, notification_msg *msg, uint32_t timeout,
                                                const char *cmd, const char *with, const char *type,
                                                const char *ext, uint32_t alarm, uint32_t time);
int kora_notify_message_upload(const notify_message_req *req);
int __notification_snapshot_message_upload(const notification_snapshot_req *req);

int notification_map_upload_from_buffer(int map_id, const uint8_t *data, uint32_t len, const char *name,
                                        int map_type, int mqtt_flag, const char *extend, int http_flag);
int notification_map_upload_from_file(int map_id, const char *local_path, const char *name, int map_type,
                                      int mqtt_flag, const char *extend, int http_flag);
int __map_mqtt_send_mapid(int protocol, int map_id, int map_type, const notification_msg *msg);
int __map_http_update_extend_msg(const char *extend, const notification_msg *msg);

// The raw data-point report of the cloud link, waiting for its acknowledgement within timeout s.
int dev_report_dp_raw_sync(const char *dev_id, uint8_t dp, const uint8_t *data, uint32_t len, uint32_t timeout,
                           uint32_t retransmit);
int dev_report_dp_raw_sync_with_time(const char *dev_id, uint8_t dp, const uint8_t *data, uint32_t len,
                                     uint32_t timeout, uint32_t retransmit, const char *time_str);
// The sender of the notification messages (default: dev_report_dp_raw_sync_with_time); null
// restores the default. For a product that reports through another channel, and for tests.
typedef int (*notification_dp_sender)(const char *dev_id, uint8_t dp, const uint8_t *data, uint32_t len,
                                      uint32_t timeout, uint32_t retransmit, const char *time_str);
void notification_set_dp_sender(notification_dp_sender fn);
// The DP engine's raw report that waits for the acknowledgement, behind
// dev_report_dp_raw_sync_with_time; the engine registers it at its start (smart_frame_init).
// Without one the report answers -1.
void notification_reg_raw_dp_report(notification_dp_sender fn);
