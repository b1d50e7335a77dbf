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
