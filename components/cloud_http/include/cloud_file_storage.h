// The cloud's file service: upload apply (a signed URL, extra headers and a file key), PUT to the
// signed URL, confirm; restore by backup fetch, fetch auth and download. Files may be encrypted
// with AES-128-CBC under the file key and a fixed IV shared by every gateway.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#include "http_inf.h"

typedef struct {
    int32_t file_id;
    int32_t file_size;
    int32_t expire_time;
    int32_t upload_time;
    char dev_id[26];
    char scene_code[129];
    char file_name[129];
    char sign_url[513];
    char *file_tag;
    char file_key[33];
    char iv[33];
    char *check_code;
    http_inf_session *raw;
    cJSON *headers;
} cloud_storage_ctx;

// The fixed IV text (its first 16 bytes, zero-filled): one default for every gateway, so that a
// replacement gateway reads another's backup; a product may set its own before any context.
#define CLOUD_STORAGE_IV_DEFAULT "kgwbackup1"
void cloud_storage_set_default_iv(const char *iv);

cloud_storage_ctx *cloud_storage_ctx_create(const char *dev_id, const char *scene_code, const char *file_name);
void cloud_storage_ctx_free(cloud_storage_ctx *ctx);
const char *cloud_storage_ctx_local_key(cloud_storage_ctx *ctx);
void cloud_storage_ctx_set_local_key(cloud_storage_ctx *ctx, const char *key);
int cloud_storage_ctx_has_key(cloud_storage_ctx *ctx);
const char *cloud_storage_ctx_iv(cloud_storage_ctx *ctx);
void cloud_storage_ctx_set_iv(cloud_storage_ctx *ctx, const char *iv);
const char *cloud_storage_ctx_sign_url(cloud_storage_ctx *ctx);

int cloud_storage_backup_prepare(cloud_storage_ctx *ctx);
int cloud_storage_backup(cloud_storage_ctx *ctx, const uint8_t *data, uint32_t len, int encrypt);
int cloud_storage_backup_post(cloud_storage_ctx *ctx);
int cloud_storage_restore_prepare(cloud_storage_ctx *ctx);
int cloud_storage_restore(cloud_storage_ctx *ctx, uint8_t **data, uint32_t *len, int decrypt);
int cloud_storage_restore_post(cloud_storage_ctx *ctx);

// Streamed upload: a PUT of content_len bytes (not 0) to the signed URL, written in pieces (each
// encrypted on its own when asked); close answers 0, -718 for a status other than 2xx, or the
// error of reading the answer.
#define CLOUD_STORAGE_ERR_STREAM_STATUS (-718)
int cloud_storage_backup_stream_open(cloud_storage_ctx *ctx, uint32_t content_len);
int cloud_storage_backup_stream_write(cloud_storage_ctx *ctx, const uint8_t *data, uint32_t len, int encrypt);
int cloud_storage_backup_stream_close(cloud_storage_ctx *ctx);

// Removal: the backup fetch finds the file id; remove answers 0 when the cloud said true, 1 else.
int cloud_storage_remove_prepare(cloud_storage_ctx *ctx);
int cloud_storage_remove(cloud_storage_ctx *ctx);
int cloud_storage_remove_post(cloud_storage_ctx *ctx);
int cloud_storage_file_remove(const char *dev_id, const char *scene_code, const char *file_name);
// The upload apply's file id, then "kora.device.file.meta.query"; the answer's result to *result.
int cloud_storage_file_meta_query(const char *dev_id, const char *scene_code, const char *file_name,
                                  cJSON **result);

int cloud_storage_file_upload(const char *dev_id, const char *scene_code, const char *file_name, int encrypt,
                              const uint8_t *data, uint32_t len);
int cloud_storage_file_download(const char *dev_id, const char *scene_code, const char *file_name, int decrypt,
                                uint8_t **data, uint32_t *len);
int cloud_storage_file_exist(const char *dev_id, const char *scene_code, const char *file_name, int *exists);

int cloud_storage_encrypt(cloud_storage_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t **out, uint32_t *out_len);
int cloud_storage_decrypt(cloud_storage_ctx *ctx, const uint8_t *in, uint32_t len, uint8_t **out, uint32_t *out_len);
