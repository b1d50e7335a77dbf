// Category sync of the mesh sub-devices with the cloud: the daily batch pass on the temporary
// thread pool, the "metaChange" notice, and the report of locally learned categories.
#include "gw_ext_uddd_sync.h"

#include "gw_cloud_post.h"
#include "gw_http_report_meta_subdev.h"
#include "gw_reli_http_report.h"
#include "kora_mesh_utils.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wake.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"
#include "thread_pool_temp.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

constexpr const char *API_META = "kora.device.sub.meta.batch.get";
constexpr const char *API_VER = "1.0";
constexpr uint32_t REQ_SIZE = 512, CHANGE_SIZE = 256, BATCH_IDS = 10;
constexpr uint32_t FIRST_S = 60, DAY_S = 86400, RETRY_S = 300;
constexpr uint32_t BATCH_PAUSE_MS = 3000, DEV_PAUSE_MS = 200, CALL_PAUSE_MS = 10000, CALLS = 6;

std::atomic<int> s_inited{0};
GW_THREAD_POOL_TEMP_HDL_S *s_hdl = nullptr;


void run_task(GW_THREAD_POOL_TEMP_HDL_S *, void *) { gw_ext_uddd_sync_task(); }

void schedule(uint32_t s)
{
    if (!s_hdl || gw_thread_pool_temp_add_delay(s_hdl, run_task, nullptr, s) != 0)
        PR_ERR("uddd sync delay add error");
}

const char *text_of(const cJSON *o, const char *k)
{
    const cJSON *v = cJSON_GetObjectItem(o, k);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : nullptr;
}

uint32_t hex_of(const char *t)
{
    uint32_t v = 0;
    if (!kora_mesh_hex_str_to_u32(t, (uint32_t)strlen(t), &v))
        v = 0;
    return v;
}

int change_get(void *data, uint32_t)
{
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post(API_META, API_VER, (const char *)data, &res);
    if (rt == 0)
        gw_ext_uddd_apply(res);
    cJSON_Delete(res);
    return rt;
}

void change_free(void *data) { pal_free(data); }

} // namespace

int gw_ext_uddd_sync_init(void)
{
    if (s_inited)
        return 0;
    mqc_app_reg_ext_proto("metaChange", gw_ext_uddd_meta_change_cb);
    if (gw_thread_pool_temp_get(&s_hdl) != 0) {
        s_hdl = nullptr;
        return -1;
    }
    s_inited = 1;
    schedule(FIRST_S);
    return 0;
}

void gw_ext_uddd_apply(const cJSON *answer)
{
    if (!cJSON_IsArray(answer))
        return;
    const cJSON *e;
    cJSON_ArrayForEach(e, answer)
    {
        const char *id = text_of(e, "nodeId"), *cat = text_of(e, "meshCategory");
        const cJSON *ext_item = cJSON_GetObjectItem(e, "meshCategoryExt");
        if (!id || !cat || !ext_item || !strcmp(cat, "null"))
            continue;
        subdev_dev_if *d = kora_iot_get_dev_if(id);
        if (!d)
            continue;
        uint32_t uddd = hex_of(cat);
        const char *ext = cJSON_IsString(ext_item) ? ext_item->valuestring : nullptr;
        if (!ext || !ext[0] || !strcmp(ext, "null")) {
            PR_DEBUG("ex_uddd null");
            if (d->uddd != uddd)
                gw_subdev_set_uddd(id, uddd);
            continue;
        }
        uint32_t uddd2 = hex_of(ext);
        if (d->uddd != uddd || d->uddd2 != uddd2) {
            PR_NOTICE("dev:%s, s_uddd=%04x,s_ex_uddd=%04x,c_uddd=%04x, c_ex_uddd=%04x", id, d->uddd, d->uddd2, uddd,
                      uddd2);
            gw_subdev_set_uddd2(id, uddd, uddd2);
        }
    }
}

int gw_ext_uddd_batch_get(char *req, uint32_t len)
{
    if (!req || len == 0)
        return -2;
    req[len - 1] = '\0'; // the comma after the last id
    char *body = (char *)pal_malloc(len + 2);
    if (!body)
        return -3;
    snprintf(body, len + 2, "%s]}", req);
    int rt = -1;
    for (uint32_t i = 0; i < CALLS; i++) {
        cJSON *res = nullptr;
        rt = gw_cloud_gw_post(API_META, API_VER, body, &res);
        if (rt == 0) {
            gw_ext_uddd_apply(res);
            cJSON_Delete(res);
            break;
        }
        cJSON_Delete(res);
        if (i + 1 < CALLS)
            pal_clock_sleep_ms(CALL_PAUSE_MS);
    }
    pal_free(body);
    return rt;
}

void gw_ext_uddd_sync_task(void)
{
    char *req = (char *)pal_malloc(REQ_SIZE);
    if (!req) {
        schedule(RETRY_S);
        return;
    }
    uint32_t len = 0, n = 0;
    subdev_node *cur = nullptr;
    for (subdev_dev_if *d = kora_iot_dev_traversal(&cur); d; d = kora_iot_dev_traversal(&cur)) {
        if (d->tp != 1 || d->sub_tp != 0)
            continue;
        int w = snprintf(req + len, REQ_SIZE - len, n == 0 ? "{\"nodeIds\":[\"%s\"," : "\"%s\",", d->id);
        if (w > 0 && len + (uint32_t)w < REQ_SIZE - 2) {
            len += (uint32_t)w;
            n++;
        }
        if (n == BATCH_IDS) {
            gw_ext_uddd_batch_get(req, len);
            len = n = 0;
            pal_clock_sleep_ms(BATCH_PAUSE_MS);
        }
        pal_clock_sleep_ms(DEV_PAUSE_MS);
    }
    gw_ext_uddd_batch_get(req, len);
    pal_free(req);
    schedule(DAY_S);
}

int gw_ext_uddd_meta_change_cb(cJSON *msg)
{
    const cJSON *data = cJSON_GetObjectItem(msg, "data");
    const cJSON *cids = data ? cJSON_GetObjectItem(data, "cids") : nullptr;
    if (!cJSON_IsArray(cids) || cJSON_GetArraySize(cids) == 0)
        return -1;
    char *req = (char *)pal_malloc(CHANGE_SIZE);
    if (!req)
        return -3;
    uint32_t len = (uint32_t)snprintf(req, CHANGE_SIZE, "{\"nodeIds\":[");
    bool first = true;
    const cJSON *c;
    cJSON_ArrayForEach(c, cids)
    {
        if (!cJSON_IsString(c) || !c->valuestring)
            continue;
        size_t need = strlen(c->valuestring) + 3 + (first ? 0 : 1);
        if (len + need + 2 >= CHANGE_SIZE)
            break; // the closing "]}" must still fit
        len += (uint32_t)snprintf(req + len, CHANGE_SIZE - len, first ? "\"%s\"" : ",\"%s\"", c->valuestring);
        first = false;
    }
    snprintf(req + len, CHANGE_SIZE - len, "]}");
    int rt = gw_reli_http_report_data(change_get, change_free, req, 1);
    if (rt != 0)
        pal_free(req);
    return rt;
}

int gw_ext_uddd_report(const char *id, uint16_t uddd, uint16_t uddd2)
{
    subdev_dev_if *d = id ? kora_iot_get_dev_if(id) : nullptr;
    if (!d)
        return 0;
    if (d->uddd == uddd && d->uddd2 == uddd2)
        return 1;
    gw_subdev_set_uddd2(id, uddd, uddd2);
    char ids[1][26];
    snprintf(ids[0], sizeof(ids[0]), "%.24s", id);
    char meta[96];
    snprintf(meta, sizeof(meta), "{\\\"meshCategory\\\":\\\"%04x\\\",\\\"meshCategoryExt\\\":\\\"%04x\\\"}", uddd, uddd2);
    return gw_http_report_subdev_meta(ids, 1, meta);
}
