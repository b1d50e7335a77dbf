// The cloud's view of the gateway's mesh nodes and the recovery report.
#include "mesh_cloud_nodes.h"

#include "gw_cloud_post.h"
#include "pal_log.h"

#include <stdio.h>

#include <cjson/cJSON.h>

int mesh_cloud_nodes_fetch(GW_EZ_SET_ID set, const char *bad_item_log)
{
    gw_ez_set_clear(set);
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post("kora.device.sub.list", "3.0", nullptr, &res);
    if (rt != 0) {
        PR_ERR("iot_httpc_common_post_simple Fail, rt=%d", rt);
        cJSON_Delete(res);
        return rt;
    }
    if (!cJSON_IsArray(res)) {
        PR_ERR("result is not array");
        cJSON_Delete(res);
        return -8;
    }
    const cJSON *e;
    cJSON_ArrayForEach(e, res)
    {
        const cJSON *node = cJSON_GetObjectItem(e, "node"), *type = cJSON_GetObjectItem(e, "type");
        if (!cJSON_IsObject(e) || !node || !type) {
            PR_ERR("%s", bad_item_log);
            continue;
        }
        if (!cJSON_IsNumber(type) || type->valueint != 1 || !cJSON_IsString(node) || !node->valuestring)
            continue;
        if (!cJSON_IsTrue(cJSON_GetObjectItem(e, "mesh")))
            gw_ez_set_put(set, node->valuestring);
    }
    cJSON_Delete(res);
    return 0;
}

int mesh_cloud_recover_report(uint16_t node)
{
    char body[30];
    snprintf(body, sizeof body, "{\"nodeId\":\"%04x\"}", node);
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post("kora.device.sub.recover.report", "1.0", body, &res);
    cJSON_Delete(res);
    return rt;
}
