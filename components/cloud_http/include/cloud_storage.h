// Object storage: the storage configuration record that the cloud hands out (bucket, endpoint,
// short-lived credentials), request signing for S3 (signature version 4, unsigned payload), OSS
// (header signature version 1) and Azure (shared access signature in the URL), buffer uploads
// over the kept HTTP sessions, and the storage configurations fetched from the cloud with their
// cache, refreshed by a 120 s timer.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>
#include <mbedtls/x509_crt.h>

#include "http_inf.h"

typedef struct {
    char provider[128];
    char ak[128];
    char sk[128];
    char expiration[128];
    char bucket[128];
    char endpoint[128];
    char region[128];
    char content_type[128];
    char secret_key[128];
    char media_path[128];
    char log_path[128];
    char detect_path[128];
    char common_path[128];
    char preset_path[128];
    char unify_path[128];
    char face_path[128];
    char object_key[256];
    char token[2048];
    char mode[128];
    char ai_mode[128];
    int32_t msg_type;
    int32_t position;
    int32_t append;
    int32_t video_longest_time;
    int32_t life_cycle;
} cloud_storage_cfg;

// Path types.
#define CLOUD_PATH_MEDIA 0
#define CLOUD_PATH_LOG 1
#define CLOUD_PATH_DETECT 2
#define CLOUD_PATH_COMMON 3
#define CLOUD_PATH_PRESET 4
#define CLOUD_PATH_FACE 5
#define CLOUD_PATH_UNIFY 6

// Storage configuration types.
#define CLOUD_CFG_MEDIA 0
#define CLOUD_CFG_MOTION 1
#define CLOUD_CFG_COMMON 2
#define CLOUD_CFG_AI 3
#define CLOUD_CFG_UNIFY 4
#define CLOUD_CFG_TYPE_NUM 5

#define CLOUD_PUT_ERR_STATUS (-943)

// ---- Uploads ----
int cloud_put_buffer(cloud_storage_cfg *cfg, const char *scheme, int path_type, const char *name,
                     const char *content_type, const uint8_t *data, uint32_t len);
// One PUT whose body the caller's body source supplies (all four callbacks set).
int cloud_put_custom_ctx(cloud_storage_cfg *cfg, const char *scheme, int path_type, const char *name,
                         const char *content_type, const http_custom_content_ops *ops);
int cloud_put_chunk(cloud_storage_cfg *cfg, const char *scheme, int path_type, const char *name,
                    const char *content_type, const uint8_t *data, uint32_t len, int position, int seq);
// Uploads a file in chunks (100 KiB below 1 MiB, else 500 KiB) and writes the chunk numbers
// ("1,2,3"; "1" for an OSS append) to list; -2 when the list would not fit in list_size.
int cloud_put_file(cloud_storage_cfg *cfg, const char *scheme, int path_type, const char *local_path,
                   const char *name, const char *content_type, char *list, uint32_t list_size);
// Fragment upload: the head of a PUT of the total length, then the body in pieces, then the answer
// (200 or 201). Each operation clears the caller's pointer when it frees the handle.
typedef http_inf_session cloud_put_fragment;
int kora_imm_cloud_put_fragment_data_start(cloud_storage_cfg *cfg, int cfg_type, int method, const char *name,
                                           const char *content_type, uint32_t total, cloud_put_fragment **out);
int kora_imm_cloud_put_fragment_data_process(cloud_put_fragment **h, const uint8_t *data, int len);
int cloud_put_fragment_stop(cloud_put_fragment **h);
// Tells the cloud that a file was uploaded.
int cloud_file_upload_complete(const char *file_type, const char *extend, const char *bucket, const char *object_key);
int kora_imm_cloud_put_data(cloud_storage_cfg *cfg, int cfg_type, int method, const char *name,
                            const char *content_type, const uint8_t *data, uint32_t len);
int cloud_put_path_type_get(int cfg_type, int *path_type);
int cloud_put_scheme_get(int method, char scheme[32]);
// The current UTC time as an HTTP date ("Thu, 01 Jan 1970 00:00:00 GMT").
int cloud_http_date(char buf[64]);
void cloud_put_header_hook(http_conn *conn, void *cfg);

// ---- Signing, at a given posix time (the hook signs at the current time) ----
// One request header as the hook adds it.
typedef struct {
    char name[32];
    char value[2400];
} cloud_sign_header;
#define CLOUD_SIGN_HEADERS_MAX 5
// The headers the hook adds for the record at posix time t, in order; their number, or -2.
int cloud_sign_headers(const cloud_storage_cfg *cfg, uint32_t t, cloud_sign_header *out, int max);
int cloud_http_date_at(uint32_t t, char buf[64]);
// The snapshot URL of the object at object_key, valid 60 s from posix time t: an S3 presigned GET
// (SigV4 query form), the Azure URL with its SAS, or an OSS query signature. -2 when it does not fit.
int cloud_snapshot_url(const cloud_storage_cfg *cfg, uint32_t t, char *out, uint32_t size);
// Path prefix of a path type (null above 6).
const char *cloud_path_prefix(const cloud_storage_cfg *cfg, int path_type);

// ---- Storage configurations ----
int cloud_operation_init(void);
// Fills dst from the cache entry of the type; force fetches again.
int cloud_config_init(cloud_storage_cfg *dst, int cfg_type, int force);
int get_storage_config(cloud_storage_cfg *cfg, int media);
int cloud_common_cfg_fetch(cloud_storage_cfg *cfg);
int cloud_ai_cfg_fetch(cloud_storage_cfg *cfg);
int cloud_unify_cfg_fetch(cloud_storage_cfg *cfg);
int cloud_common_size_cfg_fetch(int size, cloud_storage_cfg *cfg);
int cloud_node_unify_cfg_fetch(const char *node_id, cloud_storage_cfg *cfg);
int cloud_node_storage_cfg_fetch(const char *node_id, cloud_storage_cfg *cfg, int media);
// Makes sure the CA list holds the certificate of the storage host (9 entries).
int cloud_operation_require_ca(const char *host, int ca_type);

// The stored certificate of a host copied into out (its length in *len): 0, -6 when none is stored,
// -3 when out is too small; out null gives the length only.
int cloud_ca_find(const char *host, uint8_t *out, uint32_t size, uint32_t *len);
// Adds the stored DER certificate of the host to the chain: 0, -2, -6 when none is stored, or the
// parser's error.
int cloud_ca_load(mbedtls_x509_crt *chain, const char *host);
// Reads a preset configuration already received (token required; pathConfig.preset when present).
int cloud_preset_cfg_parse(cloud_storage_cfg *cfg, const cJSON *obj);

// The cloud's storage and message restrictions, kept in the key-value item "restriction_cfg".
typedef struct {
    int32_t video_duration;
    int32_t video_interval;
    int32_t audio_duration;
    int32_t audio_interval;
    int32_t mtu;
} cloud_restriction_cfg;
#define CLOUD_RESTRICTION_ITEM "restriction_cfg"
// The stored record, else fetched ("kora.device.restriction.config.get") and stored.
int cloud_spec_get(cloud_restriction_cfg *r);
// -6 not stored, -18 not read, -1 a stored mtu of 0, or the parser's error.
int cloud_restriction_cfg_load(cloud_restriction_cfg *r);
// -17 not written.
int cloud_restriction_cfg_save(cloud_restriction_cfg *r);
// -9 for an incomplete answer or an mtu that is not positive.
int cloud_restriction_cfg_fetch(cloud_restriction_cfg *r);

// Stale flags of the unified configuration, modules 0 and 1.
void cloud_unify_cfg_mark_stale(void);
void cloud_unify_cfg_flag_clear(int module);
int cloud_unify_cfg_flag_get(int module);

// ---- Log query ----
typedef void (*cloud_log_path_cb)(char *buf, int size);
void cloud_set_log_path_cb(cloud_log_path_cb cb);
int cloud_log_path_cb_is_set(void);
int cloud_log_query_cb(cJSON *data);
int cloud_log_resp_send(const char *uuid, const char *bucket, const char *log_path, const char *name,
                        const char *list);

// Test support: the refresh pass the 120 s timer runs; stops the timer and drops the cache.
void cloud_config_refresh(void);
void cloud_operation_reset(void);
