// Cloud handlers of group scenes: scene (204) and group (202) operations, execution (206).
#include "group_scene_cmd.h"

#include "gw_base.h"
#include "mqc_app.h"
#include "pal_log.h"

namespace {

// Detaching "data" takes it out of root, so a later delete of root does not touch it. When post
// returns nonzero the tree is deleted here; after 0 it is left alone, because post has taken the
// request.
int __post_data(cJSON *root, int (*post)(const grp_sce_cmd_req *), const char *err_fmt)
{
    cJSON *data = root ? cJSON_DetachItemFromObject(root, "data") : nullptr;
    if (!data)
        return -1;
    grp_sce_cmd_req req = {GRP_SCE_SRC_MQ, data};
    int r = post(&req);
    if (r != 0) {
        PR_ERR(err_fmt, r);
        cJSON_Delete(data);
    }
    return r;
}

} // namespace

int group_scene_mq_scene_oper(cJSON *root)
{
    // Folds every nonzero result into -1, while the group handler below hands the code of post
    // back unchanged.
    return __post_data(root, send_scene_oper_cmd, "send_scene_oper_cmd err:%d") ? -1 : 0;
}

int group_scene_mq_grp_oper(cJSON *root)
{
    return __post_data(root, send_grp_oper_cmd, "send_grp_oper_cmd err:%d");
}

int group_scene_mq_scene_exec(cJSON *root)
{
    PR_DEBUG("PRT_DEV_LC_SENCE_EXEC");
    cJSON *data = cJSON_GetObjectItem(root, "data");
    cJSON *sid = cJSON_GetObjectItem(data, "sid");
    cJSON *gid = cJSON_GetObjectItem(data, "gid");
    // cJSON lookups on a null object give null, so a message without "data" also ends here.
    if (!cJSON_IsString(sid) || !cJSON_IsString(gid)) {
        PR_ERR("para null");
        return -1;
    }
    // Without a scene_action callback the message counts as handled and nothing runs.
    if (!gw_base_get_infra_cbs()->scene_action)
        return 0;
    // group_scene_cmd_exec reports success as 1, the handlers here as 0.
    return group_scene_cmd_exec(gid->valuestring, sid->valuestring) == 1 ? 0 : -1;
}

int group_scene_mq_init(void)
{
    mqc_app_reg_proto_handler(PRO_SCE_OPER, group_scene_mq_scene_oper);
    mqc_app_reg_proto_handler(PRT_DEV_LC_SENCE_EXEC, group_scene_mq_scene_exec);
    mqc_app_reg_proto_handler(PRO_GRP_OPER, group_scene_mq_grp_oper);
    return 0;
}
