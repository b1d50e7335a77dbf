// The request-decide-download pass of a device's translation file and its background retries.
#include "gw_matter_engine.h"
#include "gw_matter_trans_file_download.h"
#include "gw_matter_trans_file_mana.h"

#include "gw_reli_http_report.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// 1 when the file of the answer's name is to be downloaded.
bool local_check(const char *name, int pro_type, bool is_new)
{
    char *kp = nullptr, *ver = nullptr;
    if (gw_matter_trans_file_name_check(name, &kp, &ver, pro_type) != 0) {
        PR_ERR("dp_engine check trans_file format fail, %s", name);
        return false;
    }
    std::string key = std::string(kp) + "_" + std::to_string(pro_type);
    pal_free(kp);
    pal_free(ver);
    char stored[TRANS_FILE_VER_LEN] = {0};
    if (gw_matter_trans_file_ver_get(key.c_str(), stored) != 0)
        return gw_matter_trans_file_num_check() == 1;
    if (is_new) {
        PR_NOTICE("dp_engine loacl check need not download. %s", name);
        return false;
    }
    return true;
}

// Records and loads a downloaded file; a failure deletes the file.
int store_downloaded(const char *name, bool has_version, int pro_type)
{
    int r = has_version ? gw_matter_trans_file_update(name, pro_type) : gw_matter_trans_file_add(name, pro_type);
    if (r != 0) {
        PR_ERR("dp_engine file download success but insert fail remove %s", name);
        gw_matter_trans_file_delete_by_name(name);
    }
    return r;
}

int retry_cb(void *data, uint32_t try_cnt)
{
    HTTP_GET_FILE_PARAM_T *rec = (HTTP_GET_FILE_PARAM_T *)data;
    if (rec->version[0])
        PR_NOTICE("dp_engine Retry download: nodeId[%s] version[%s] pro_type[%d]. retry cnt[%d]", rec->nodeId,
                  rec->version, (int)rec->pro_type, (int)try_cnt);
    else
        PR_NOTICE("dp_engine Retry download: nodeId[%s] version[NULL] pro_type[%d]. retry cnt[%d]", rec->nodeId,
                  (int)rec->pro_type, (int)try_cnt);
    char name[64] = {0};
    const char *ver = rec->version[0] ? rec->version : nullptr;
    int r = gw_matter_trans_file_get(rec->nodeId, ver, name, sizeof name, 0, nullptr, (int)rec->pro_type);
    if (r == 0) {
        PR_NOTICE("File download success, retry success.");
        if (store_downloaded(name, ver != nullptr, (int)rec->pro_type) == 0) {
            dp_engine_bridge_cb cb = dp_engine_bridge_cb_get();
            if (cb.download_cb)
                cb.download_cb(rec);
        }
        return 0;
    }
    if (r == DP_ENGINE_FILE_NO_UPGRADE) {
        PR_NOTICE("File need not upgrade. %s", name);
        return 0;
    }
    if (r == DP_ENGINE_FILE_NOT_EXIST)
        PR_NOTICE("Cloud return file not exist.");
    else
        PR_ERR("Retry download fail, %s ret:%d.", rec->nodeId, r);
    return r;
}

} // namespace

int gw_matter_trans_file_download_storage(const engine_file_info *info, int encrypted, const char *key)
{
    if (!info)
        return -2;
    uint32_t cap = (uint32_t)info->size + 128;
    uint8_t *buf = (uint8_t *)pal_malloc(cap);
    if (!buf) {
        PR_ERR("Malloc file_tmp_buf fail.");
        return -3;
    }
    uint32_t got = 0;
    int r = kora_engine_file_download_by_info(info, buf, cap, &got);
    if (r != 0) {
        PR_ERR("Download matter_dp trans file fail %s. ret:%d.", info->name, r);
        pal_free(buf);
        return -1;
    }
    PR_NOTICE("Download matter_dp trans file success %s.", info->name);
    if (encrypted) {
        r = kora_matter_trans_file_decode_storage(info->name, buf, (uint32_t)info->size, key);
        if (r != 0)
            PR_ERR("kora_matter_trans_file_decode_storage fail.%s", info->name);
    } else {
        r = kora_matter_trans_file_storage(info->name, buf, (uint32_t)info->size);
        if (r != 0)
            PR_ERR("kora_matter_trans_file_storage fail.%s", info->name);
    }
    pal_free(buf);
    return r != 0 ? -1 : 0;
}

int gw_matter_trans_file_get(const char *dev_id, const char *version, char *name, uint32_t size, int encrypted,
                             const char *key, int pro_type)
{
    if (!dev_id || !name || size == 0) {
        PR_ERR("Invalid param");
        return -2;
    }
    HTTP_GET_FILE_PARAM_T rec;
    dp_engine_file_param_fill(&rec, dev_id, pro_type, version);
    engine_file_info info;
    int r = kora_engine_file_info_get(&rec, &info);
    if (r != 0) {
        PR_ERR("Get matter trans file info fail, ret:%d", r);
        return r;
    }
    snprintf(name, size, "%s", info.name);
    if (gw_matter_trans_file_flash_check((uint32_t)info.size) != 1 || !info.needUpgrade)
        return DP_ENGINE_FILE_NO_UPGRADE;
    if (!local_check(info.name, pro_type, !(version && version[0])))
        return DP_ENGINE_FILE_LOCAL_SKIP;
    r = gw_matter_trans_file_download_storage(&info, encrypted, key);
    if (r != 0) {
        PR_ERR("Download file from cloud fail, ret:%d.", r);
        return r;
    }
    return 0;
}

int gw_matter_trans_file_cloud_get(const char *dev_id, const char *version, char *name, uint32_t size, int pro_type)
{
    PR_NOTICE("dp_engine get file from cloud by:nodeId[%s] version[%s] pro_type[%d].", dev_id ? dev_id : "",
              version ? version : "NULL", pro_type);
    int r = gw_matter_trans_file_get(dev_id, version, name, size, 0, nullptr, pro_type);
    switch (r) {
    case 0:
        PR_NOTICE("dp_engine trans_file download success.file_name[%s].", name);
        store_downloaded(name, version && version[0], pro_type);
        break;
    case DP_ENGINE_FILE_NOT_EXIST:
        PR_NOTICE("dp_engine trans_file cloud return file not exist.");
        break;
    case DP_ENGINE_FILE_NO_UPGRADE:
        PR_NOTICE("dp_engine trans_file cloud return need not upgrade.");
        break;
    case DP_ENGINE_FILE_LOCAL_SKIP:
        PR_NOTICE("dp_engine trans_file local check need not download.");
        break;
    case -2:
        break; // a missing argument: nothing to retry
    default: {
        PR_ERR("Matter_dp_trans_file download fail, start download again.");
        HTTP_GET_FILE_PARAM_T rec;
        if (dp_engine_file_param_fill(&rec, dev_id, pro_type, version) == 0)
            gw_matter_trans_file_retry_add(&rec);
        break;
    }
    }
    return r;
}

int gw_matter_trans_file_retry_add(const HTTP_GET_FILE_PARAM_T *rec)
{
    if (!rec)
        return -2;
    HTTP_GET_FILE_PARAM_T *copy = (HTTP_GET_FILE_PARAM_T *)pal_malloc(sizeof *copy);
    if (!copy) {
        PR_ERR("HTTP_GET_FILE_PARAM_T malloc fail.");
        return -3;
    }
    memcpy(copy, rec, sizeof *copy);
    int r = gw_reli_http_report_data(retry_cb, pal_free, copy, DP_ENGINE_FILE_RETRY_MAX);
    if (r != 0)
        pal_free(copy);
    return r;
}
