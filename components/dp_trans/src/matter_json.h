// Small JSON readers of the translation engine: a key of the wrong JSON type counts as absent,
// and numbers are read into fixed widths without undefined conversions.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>
#include <string.h>

// The number's integer part reduced to 32 bits (two's complement); 0 for NaN or beyond 64 bits.
static inline uint32_t mj_u32(const cJSON *item)
{
    double d = item->valuedouble;
    if (!(d > -9.2e18 && d < 9.2e18)) {
        return 0;
    }
    return (uint32_t)(uint64_t)(int64_t)d;
}

// The number clamped into int32 (NaN gives 0).
static inline int32_t mj_i32(const cJSON *item)
{
    double d = item->valuedouble;
    if (d != d) {
        return 0;
    }
    if (d >= 2147483647.0) {
        return INT32_MAX;
    }
    if (d <= -2147483648.0) {
        return INT32_MIN;
    }
    return (int32_t)d;
}

static inline const cJSON *mj_num(const cJSON *obj, const char *key)
{
    const cJSON *it = cJSON_GetObjectItem(obj, key);
    return cJSON_IsNumber(it) ? it : nullptr;
}

static inline const char *mj_str(const cJSON *obj, const char *key)
{
    const cJSON *it = cJSON_GetObjectItem(obj, key);
    return cJSON_IsString(it) && it->valuestring != nullptr ? it->valuestring : nullptr;
}

static inline const cJSON *mj_arr(const cJSON *obj, const char *key)
{
    const cJSON *it = cJSON_GetObjectItem(obj, key);
    return cJSON_IsArray(it) ? it : nullptr;
}

static inline const cJSON *mj_obj(const cJSON *obj, const char *key)
{
    const cJSON *it = cJSON_GetObjectItem(obj, key);
    return cJSON_IsObject(it) ? it : nullptr;
}

// Copies at most cap - 1 characters and terminates.
static inline void mj_copy_cut(char *dst, size_t cap, const char *src)
{
    size_t n = strlen(src);
    if (n >= cap) {
        n = cap - 1;
    }
    memcpy(dst, src, n);
    dst[n] = 0;
}
