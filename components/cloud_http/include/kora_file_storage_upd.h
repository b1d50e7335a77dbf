// The cloud file-storage uploader's cached storage configuration.
#pragma once

#include <stdint.h>

typedef struct {
    char *fields[8]; // heap texts or null
    uint32_t word;
} kora_file_storage_cfg;

// The cached configuration.
kora_file_storage_cfg *kora_file_storage_cfg_get(void);
// Frees every text and sets all fields and the word to zero.
void kora_file_storage_cfg_clear(void);

// The COS request signature (algorithm "sha1") of a PUT of object, valid 300 s from posix time t:
// the "Authorization" header text; -2 when it does not fit.
int kora_file_storage_cos_auth(const char *ak, const char *sk, const char *object, uint32_t t, char *out,
                               uint32_t size);

// Business types of the uploader.
#define KORA_FILE_STORAGE_BIZ_LOG 0
#define KORA_FILE_STORAGE_BIZ_NILM 1
#define KORA_FILE_STORAGE_MAX_SIZE 5242880

// Uploads one local file (at most 5 MiB) to the log path of the cloud's object storage and
// publishes where it was put (protocol 45). 0; -5890 while the cloud MQTT link is offline; -1 empty
// path or another business type; -30 not readable; -24 too large; -27 not opened; the storage
// configuration's error; -2055 when the upload failed (after one retry).
int kora_file_storage_upload(const char *path, int type);
// Ends the uploader's session and forgets its configuration.
void kora_file_storage_session_close(void);
