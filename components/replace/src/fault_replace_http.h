// Fault replacement's exchanges with the cloud: the signed API calls, the encrypted upload of a
// backup to object storage, the download of a restore archive and the backup cipher.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define FR_HTTP_API_VER "1.0"
#define FR_ERR_OSS_PUT (-943)
#define FR_ERR_SERV_VERIFY (-4378)

int http_get_config_backup_filepath(const char *file_name, const char *content_type, cJSON **answer);
int http_save_backup_filepath(const char *allocate_id, const char *file_name, const char *content_type);
int http_restore_filepath_get(cJSON **answer);
// transferStatus 2 (final report, with the MAC when given) and 3 (stage report, never a MAC).
int http_service_config_restore_done_notify(const char *mac, int errcode);
int http_device_config_restore_done_notify(int errcode);
int http_ncp_mac_get(cJSON **answer);
// "kora.device.recover.status.report": success without a reason.
int http_recover_status_report(int id, const char *reason);
// "kora.device.transfer.replace.mac.result.report": a failure text, or the previous MAC.
int http_replace_mac_result_report(int id, const char *before_mac, const char *err_msg);

typedef struct {
    const char *url;
    const char *local_key;
    const char *allocate_id;
} fr_oss_put_config;
// One PUT of data to a signed object-store URL with the upload's headers (string members only):
// 0, -2 a null argument, -5 the PUT failed or answered other than 200.
int fr_oss_put(const char *url, const cJSON *headers, const uint8_t *data, uint32_t len);
int http_put_backup_file_to_oss(const fr_oss_put_config *config, const cJSON *headers, const char *local_path,
                                const uint8_t *header, int header_len);

// The backup cipher: AES-128-CBC, PKCS#7, the first 16 characters of the key text, the fixed IV.
// Encrypt: out must hold len + 16 bytes. Decrypt: the padding must be 1..16 and below the length.
int fr_backup_encrypt(const char *key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);
int fr_backup_decrypt(const char *key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);
// Decrypts the file src from offset to its end into dst (created owner only) in pieces of 10240
// bytes, the padding checked first (nothing is written for a bad one): 0 with the plaintext's
// length; -9 a length or padding the cipher refuses, -1001 src or dst cannot be opened, -1 a short
// read or a failed write (dst removed), -2, -3.
int fr_backup_decrypt_file(const char *key, const char *src, uint32_t offset, const char *dst, uint32_t *out_len);

// Downloads url into the open file as it arrives (pieces of at most 524288 bytes), at most max
// bytes (0: no bound): 0, IOT_HTTPC_DL_REFUSED for a larger file (cut there, not tried again),
// or the download's error.
int fr_http_download_to_file(const char *url, void *uf_file, uint64_t max);
