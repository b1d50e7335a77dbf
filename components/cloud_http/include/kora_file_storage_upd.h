// Upload of one local file (at most 5 MiB) to the cloud's log storage in packets of 300 KiB, with
// its own storage configuration ("vesta.device.log.storage.config.get"), its own kept HTTP session
// and request signing for COS (sha1), S3 (signature version 4, unsigned payload) and Azure (SAS in
// the URL); the result goes to the cloud as protocol 45.
#pragma once

#include <stdint.h>

#include "http_client.h"

// Texts of the configuration, in the order the answer is read.
enum {
    KFS_PROVIDER = 0,
    KFS_AK,
    KFS_SK,
    KFS_BUCKET,
    KFS_ENDPOINT,
    KFS_TOKEN,
    KFS_REGION,
    KFS_PATH,
    KFS_FIELD_NUM
};

typedef struct {
    char *fields[KFS_FIELD_NUM]; // heap texts or null
    char *object;                // key of the packet being sent: path, "/", packet name
} kora_file_storage_cfg;

#define KFS_BIZ_LOG 0
#define KFS_BIZ_NILM 1
#define KFS_FILE_MAX 5242880
#define KFS_PACKET_SIZE 307200
#define KFS_RESULT_PROTOCOL 45
#define KFS_ERR_SEND (-2052)
#define KFS_ERR_RESP (-2055)
#define KFS_STOP_EVENT "file_upd_stop"

// The whole upload: the cloud MQTT link must be up (-5890 otherwise); one retry after a request
// that was not sent (-2052) or not answered with 200/201 (-2055).
int kora_file_storage_upload(const char *path, int biz_type);
// Destroys the kept session, clears the stop flag and the configuration.
void kora_file_storage_session_close(void);
int kora_file_storage_config_get(void);
int kora_file_storage_put_file(const char *path);
int kora_file_storage_put_packet(const char *base, const uint8_t *data, uint32_t len, int pack_num, int seq);
int kora_file_storage_http_put(const char *url, const uint8_t *data, uint32_t len);
void kora_file_storage_header_hook(http_conn *conn, void *user);
int kora_file_storage_result_rept(int pack_num, int next_seq, const char *name);
// "log", "nilm", or null for another business type.
const char *kora_file_storage_biz_name(void);

// The cached configuration.
kora_file_storage_cfg *kora_file_storage_cfg_get(void);
// Frees every text and sets all nine pointers to null.
void kora_file_storage_cfg_clear(void);

// The COS request signature (algorithm "sha1") of a PUT of object, valid 300 s from posix time t:
// the "Authorization" header text; -2 when it does not fit.
int kora_file_storage_cos_auth(const char *ak, const char *sk, const char *object, uint32_t t, char *out,
                               uint32_t size);

// One header the hook adds.
typedef struct {
    char name[32];
    char value[2400];
} kfs_header;
#define KFS_HEADERS_MAX 4
// The headers the hook adds for the cached configuration at posix time t, in order: their number
// (0 for an unknown provider or an Azure token without "sv="), or -2/-3.
int kora_file_storage_sign_headers(uint32_t t, kfs_header *out, int max);
// The list "1" or "1,2,...,n" of n = next_seq - 1 pieces into out; -2 when it does not fit.
int kora_file_storage_suffix_list(int next_seq, char *out, uint32_t size);
