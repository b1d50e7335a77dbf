// Commands to other gateways: bodies built with their texts JSON-escaped, sent by gw_mq_ctrl.
#include "lan_scene_remote.h"

#include "gw_mq_ctrl.h"
#include "lan_dev_base_local_key.h"
#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<int> s_inited{0};

int __key_get(const char *gw_id, char *local_key, char *pv)
{
    if (!gw_id || !local_key || !pv)
        return -2;
    int r1 = lan_cluster_get_node_local_key(gw_id, local_key);
    int r2 = lan_cluster_get_node_pv(gw_id, pv);
    return r1 | r2;
}

// Appends s JSON-escaped at out[*n]; false when it does not fit in cap (with the final NUL).
bool __esc(char *out, size_t cap, size_t *n, const char *s)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        char tmp[7];
        int k;
        if (c == '"' || c == '\\')
            k = snprintf(tmp, sizeof tmp, "\\%c", c);
        else if (c < 0x20)
            k = snprintf(tmp, sizeof tmp, "\\u%04x", c);
        else
            k = snprintf(tmp, sizeof tmp, "%c", c);
        if (*n + (size_t)k >= cap)
            return false;
        memcpy(out + *n, tmp, (size_t)k);
        *n += (size_t)k;
    }
    out[*n] = 0;
    return true;
}

bool __lit(char *out, size_t cap, size_t *n, const char *s)
{
    size_t k = strlen(s);
    if (*n + k >= cap)
        return false;
    memcpy(out + *n, s, k + 1);
    *n += k;
    return true;
}

} // namespace

int lan_scene_remote_cmd_init(void)
{
    if (s_inited.exchange(1))
        return 0;
    gw_mq_ctrl_init();
    gw_mq_ctrl_reg_get_cb(__key_get);
    return 0;
}

int lan_scene_remote_dp_cmd_send(const char *gw_id, const char *dp_cmd)
{
    return gw_mq_ctrl_send_dp_cmd(gw_id, dp_cmd);
}

int lan_scene_remote_scene_exec(const char *gw_id, const char *sce_id)
{
    if (!gw_id || !sce_id)
        return -2;
    char body[LAN_SCENE_REMOTE_BODY_MAX + 1];
    size_t n = 0;
    if (!__lit(body, sizeof body, &n, "{\"sceneId\":\"") || !__esc(body, sizeof body, &n, sce_id) ||
        !__lit(body, sizeof body, &n, "\"}")) {
        PR_ERR("scene id too long");
        return -2;
    }
    return gw_mq_ctrl_send_com_cmd(gw_id, GW_MQ_CTRL_PRO_LAN_SCENE, body);
}

int lan_scene_remote_group_scene_exec(const char *gw_id, const char *grp_id, const char *sce_id)
{
    if (!gw_id || !grp_id || !sce_id)
        return -2;
    char body[LAN_SCENE_REMOTE_BODY_MAX + 1];
    size_t n = 0;
    if (!__lit(body, sizeof body, &n, "{\"gid\":\"") || !__esc(body, sizeof body, &n, grp_id) ||
        !__lit(body, sizeof body, &n, "\", \"sid\":\"") || !__esc(body, sizeof body, &n, sce_id) ||
        !__lit(body, sizeof body, &n, "\"}")) {
        PR_ERR("group scene ids too long");
        return -2;
    }
    return gw_mq_ctrl_send_com_cmd(gw_id, GW_MQ_CTRL_PRO_GROUP_SCENE, body);
}

void lan_dp_report_rsp_hook_set(LAN_DP_REPORT_RSP_HOOK hook)
{
    lan_dev_dp_report_rsp_hook_set(hook);
}
