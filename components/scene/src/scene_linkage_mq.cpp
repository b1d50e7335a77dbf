// Cloud MQTT handlers of scene linkage: rule change notices (protocol 49) go to the rule
// synchronisation, or out as event "gw.lkg.noti" for linkage type 7; protocol 403 runs a
// tap-to-run scene.
#include "scene_linkage_mq.h"

#include "base_event.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "scene_linkage.h"
#include "scene_linkage_rule_sync.h"

namespace {

int __proto_49(cJSON *root)
{
    const cJSON *data = cJSON_GetObjectItem(root, "data");
    if (!cJSON_IsObject(data))
        return 0;
    char *text = cJSON_PrintUnformatted(data);
    PR_NOTICE("rev linkage update:%s", text ? text : "");
    cJSON_free(text);
    const cJSON *lt = cJSON_GetObjectItem(data, "linkageType");
    if (cJSON_IsNumber(lt) && lt->valueint == 7) {
        qx_publish_event("gw.lkg.noti", (void *)data);
        return 0;
    }
    scene_linkage_update_from_mq(data);
    return 0;
}

int __proto_403(cJSON *root)
{
    PR_NOTICE("gw com sence exec");
    const cJSON *data = cJSON_GetObjectItem(root, "data");
    if (!data) {
        PR_ERR("json null");
        return -1;
    }
    const cJSON *sid = cJSON_GetObjectItem(data, "sceneId");
    if (!cJSON_IsString(sid)) {
        PR_ERR("param null");
        return -1;
    }
    scene_linkage_scene_exe_by_id(sid->valuestring);
    return 0;
}

} // namespace

int scene_linkage_mq_init(void)
{
    mqc_app_reg_proto_handler(49, __proto_49);
    mqc_app_reg_proto_handler(403, __proto_403);
    return 0;
}
