// Sub-device metadata reports through the reliable report queue.
#include "gw_http_report_meta_subdev.h"

#include "gw_http_report_meta.h"
#include "gw_reli_http_report.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_http.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// Queues metadata reports for groups of sub-devices and sends them from the reliable report queue.
// gw_http_report_subdev_meta copies its arguments into one request block, so callers may free
// theirs at once; meta_send later builds the body from that block and posts it, and meta_free
// releases it. The SDK version report is a thin wrapper that builds its metadata text first.
struct meta_req {
    uint32_t count;
    char *metas;
    char ids[SUBDEV_META_MAX_IDS][26];
};

void meta_free(void *data)
{
    meta_req *m = (meta_req *)data;
    if (!m)
        return;
    pal_free(m->metas);
    pal_free(m);
}

// The body is built anew on each call and the request block stays untouched, so it can run again
// for the same block. The post's result is returned to the queue.
int meta_send(void *data, uint32_t try_cnt)
{
    meta_req *m = (meta_req *)data;
    if (!m) {
        PR_ERR("meta_node is NULL ");
        // Zero reports success, as there is nothing to send.
        return 0;
    }
    char *body = gw_http_report_subdev_meta_body(m->ids, m->count, m->metas);
    if (!body) {
        PR_ERR("Malloc err.");
        return -3;
    }
    int r = http_subdev_meta_save(body);
    PR_NOTICE("meta rpt %s ret %d cnt %u", body, r, try_cnt);
    pal_free(body);
    return r;
}

} // namespace

// Returns null for a bad count, a null argument or a failed allocation. The caller releases the
// text with pal_free.
char *gw_http_report_subdev_meta_body(const char (*ids)[26], uint32_t count, const char *metas)
{
    if (!ids || !metas || count == 0 || count > SUBDEV_META_MAX_IDS)
        return nullptr;
    // "nodeIds" is a string holding a JSON array of the ids.
    cJSON *arr = cJSON_CreateArray();
    for (uint32_t i = 0; arr && i < count; i++) {
        char id[26];
        // Copying 25 bytes and adding the terminator also handles an id that fills its slot
        // without one.
        memcpy(id, ids[i], 25);
        id[25] = 0;
        cJSON_AddItemToArray(arr, cJSON_CreateString(id));
    }
    char *inner = arr ? cJSON_PrintUnformatted(arr) : nullptr;
    cJSON_Delete(arr);
    // For the ids a1 and b2, inner is the text ["a1","b2"].
    char *out = inner ? gw_meta_body(metas, inner) : nullptr;
    cJSON_free(inner);
    return out;
}

int gw_http_report_subdev_meta(const char (*ids)[26], uint32_t count, const char *metas)
{
    if (!ids || count == 0 || !metas || !*metas) {
        PR_ERR("param is invalid.");
        return -2;
    }
    if (count > SUBDEV_META_MAX_IDS) {
        PR_ERR("max id num %d param is %d.", SUBDEV_META_MAX_IDS, (int)count);
        return -2;
    }
    PR_NOTICE("report subdev meta %u %s", count, metas);
    meta_req *m = (meta_req *)pal_calloc(1, sizeof(meta_req));
    char *copy = (char *)pal_malloc(strlen(metas) + 1);
    if (!m || !copy) {
        // Either allocation may have succeeded alone, so both are released.
        pal_free(m);
        pal_free(copy);
        PR_ERR("Malloc err.");
        return -3;
    }
    strcpy(copy, metas);
    m->metas = copy;
    m->count = count;
    for (uint32_t i = 0; i < count; i++) {
        memcpy(m->ids[i], ids[i], 25);
        m->ids[i][25] = 0;
    }
    int r = gw_reli_http_report_data(meta_send, meta_free, m, SUBDEV_META_MAX_TRY);
    // Once the queue accepts the block it belongs to the queue; after a refusal it is still ours
    // to free.
    if (r != 0)
        meta_free(m);
    return r;
}

// Version 1.2.3 becomes {"main_network_sdk_full_version":"1.2.3"}. The ids and count are checked
// by the call below.
int gw_http_report_sdk_version_meta(const char (*ids)[26], uint32_t count, const char *version)
{
    if (!version)
        return -2;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "main_network_sdk_full_version", version);
    char *metas = o ? cJSON_PrintUnformatted(o) : nullptr;
    cJSON_Delete(o);
    if (!metas)
        return -3;
    int r = gw_http_report_subdev_meta(ids, count, metas);
    cJSON_free(metas);
    return r;
}
