// The device OS's activation inputs and the queued reset requests.
#include "kora_devos_active.h"

#include <atomic>
#include <mutex>
#include <string.h>

#include <cjson/cJSON.h>

#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"

namespace {

std::mutex s_mtx;
char s_stride[34];
char s_udf_api[64];
char s_udf_ver[11];
std::atomic<GW_RESET_HANDLER> s_unreg{nullptr};
std::atomic<GW_RESET_HANDLER> s_unact{nullptr};

struct reset_work {
    GW_RESET_S req;
    bool unactive;
};

void reset_run(void *data)
{
    reset_work *w = (reset_work *)data;
    GW_RESET_HANDLER h = w->unactive ? s_unact.load() : s_unreg.load();
    if (h)
        h(&w->req);
    else
        PR_WARN("no %s handler", w->unactive ? "unactive" : "unregister");
    pal_free(w);
}

int queue_reset(const GW_RESET_S *req, bool unactive)
{
    if (!req)
        return -2;
    reset_work *w = (reset_work *)pal_calloc(1, sizeof(*w));
    if (!w)
        return -3;
    w->req = *req;
    w->unactive = unactive;
    int ret = pal_workq_schedule(WORKQ_SYSTEM, reset_run, w);
    if (ret != 0)
        pal_free(w);
    return ret;
}

} // namespace

void kora_devos_stride_set_keys(const char *pk, const char *firmk)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    memset(s_stride, 0, sizeof s_stride);
    if (pk)
        strncpy(s_stride, pk, 16);
    if (firmk)
        strncpy(s_stride + 17, firmk, 16);
}

const char *kora_devos_stride_get_keys(void)
{
    return s_stride;
}

void kora_devos_set_udf_active_api(const char *api, const char *ver)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    s_udf_api[0] = 0;
    s_udf_ver[0] = 0;
    if (api && *api && ver && *ver) {
        strncpy(s_udf_api, api, sizeof s_udf_api - 1);
        strncpy(s_udf_ver, ver, sizeof s_udf_ver - 1);
    }
}

int kora_devos_get_udf_active_api(const char **api, const char **ver)
{
    if (!s_udf_api[0])
        return 0;
    if (api)
        *api = s_udf_api;
    if (ver)
        *ver = s_udf_ver;
    return 1;
}

int kora_devos_last_reset_info_read(char *region)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int ret = wd_common_read(KORA_LAST_RESET_INFO, &data, &len);
    if (ret != 0)
        return ret;
    cJSON *j = cJSON_ParseWithLength((const char *)data, len);
    wd_common_free(data);
    ret = -2;
    cJSON *tp = cJSON_GetObjectItemCaseSensitive(j, "type");
    cJSON *rg = cJSON_GetObjectItemCaseSensitive(j, "region");
    if (cJSON_IsNumber(tp) && tp->valueint == 0 && cJSON_IsString(rg) && region) {
        strncpy(region, rg->valuestring, 2);
        region[2] = 0;
        ret = 0;
    }
    cJSON_Delete(j);
    return ret;
}

void gw_reset_reg_handlers(GW_RESET_HANDLER unregister, GW_RESET_HANDLER unactive)
{
    s_unreg = unregister;
    s_unact = unactive;
}

int gw_unregister(const GW_RESET_S *req)
{
    return queue_reset(req, false);
}

int gw_unactive(const GW_RESET_S *req)
{
    return queue_reset(req, true);
}
