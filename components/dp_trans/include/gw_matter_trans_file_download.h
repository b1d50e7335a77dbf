// Translation-file download: which file a device's product needs ("kora.device.file.pk.get"), the
// decision whether to download it, the download with its HMAC check, the hand-over to the store,
// and background retries of failed requests through the reliable report queue.
#pragma once

#include <stdint.h>

#define DP_ENGINE_FILE_API "kora.device.file.pk.get"
#define DP_ENGINE_FILE_API_VER "1.0"
#define DP_ENGINE_FILE_POST_BUF 680
#define DP_ENGINE_FILE_BLOCK 51200
#define DP_ENGINE_FILE_RETRY_MAX 5
#define DP_ENGINE_FILE_CFG "/appconfigs/dp_trans.json" // {"file_max": bytes}
#define DP_ENGINE_FILE_MAX_DEFAULT 1048576
#define DP_ENGINE_FILE_NOT_EXIST (-952)
#define DP_ENGINE_FILE_NO_UPGRADE 1 // by the cloud's answer or the flash limit
#define DP_ENGINE_FILE_LOCAL_SKIP 2 // by the local check

typedef struct {
    char nodeId[26];
    int32_t pro_type;
    char version[17];
    char engineVersion[16];
} HTTP_GET_FILE_PARAM_T;

typedef struct {
    char url[257];
    int type;
    char latestVersion[17];
    bool needUpgrade;
    char name[51];
    char hmac[65];
    int size;
} engine_file_info;

#ifdef __cplusplus
extern "C" {
#endif

int dp_engine_file_param_fill(HTTP_GET_FILE_PARAM_T *rec, const char *dev_id, int pro_type, const char *version);
int kora_engine_file_info_get(const HTTP_GET_FILE_PARAM_T *rec, engine_file_info *info);
int kora_engine_file_download_by_info(const engine_file_info *info, uint8_t *buf, uint32_t buf_size,
                                      uint32_t *received);
int gw_matter_trans_file_download_storage(const engine_file_info *info, int encrypted, const char *key);
int gw_matter_trans_file_get(const char *dev_id, const char *version, char *name, uint32_t size, int encrypted,
                             const char *key, int pro_type);
int gw_matter_trans_file_cloud_get(const char *dev_id, const char *version, char *name, uint32_t size, int pro_type);
int gw_matter_trans_file_retry_add(const HTTP_GET_FILE_PARAM_T *rec);
// The largest file a download takes: "file_max" of the configuration, else 1048576.
uint32_t dp_engine_file_max_get(void);

#ifdef __cplusplus
}
#endif
