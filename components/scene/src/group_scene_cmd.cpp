// Group and scene operations: the device layer's group and scene callbacks, the table, the
// replies; the execution of a stored scene; the DPs of group and scene transport types.
#include "group_scene_cmd.h"

#include "base_event.h"
#include "group_scene_base.h"
#include "group_scene_relation.h"
#include "group_scene_serve.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_svc_lan_client.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "smart_frame.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#define GW_EVT_SUB_GRP_ADD "sub.grpadd"

namespace {

// Data of "sub.grpadd": the group id text and the device id.
typedef struct {
    const char *first;
    const char *second;
} grp_add_evt_msg;

std::atomic<grp_sce_reply_cbs *> s_reply{nullptr};

grp_sce_cmd_req *__req_dup(const grp_sce_cmd_req *req)
{
    grp_sce_cmd_req *c = (grp_sce_cmd_req *)pal_malloc(sizeof(*c));
    if (c)
        *c = *req;
    return c;
}

void __req_free(grp_sce_cmd_req *req)
{
    if (!req)
        return;
    cJSON_Delete(req->cmd);
    pal_free(req);
}

void __grp_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    group_scene_cmd_group_handle((grp_sce_cmd_req *)arg);
}

void __sce_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    group_scene_cmd_scene_handle((grp_sce_cmd_req *)arg);
}

int __post(const grp_sce_cmd_req *req, GW_THREAD_TEMP_CB job)
{
    grp_sce_cmd_req *c = req ? __req_dup(req) : nullptr;
    if (!c) {
        PR_ERR("Malloc err.");
        return -3;
    }
    int r = group_scene_base_post(job, c, 0);
    if (r != 0)
        pal_free(c); // the command stays with the caller
    return r;
}

void __lan_fail(void)
{
    int r = kora_svc_lan_send_to_all(LAN_FR_GRP_OPER, 1, (const uint8_t *)GRP_SCE_OPER_FAILED,
                                     (uint32_t)strlen(GRP_SCE_OPER_FAILED));
    if (r != 0)
        PR_ERR("report[%d] fail:%d", 0, r);
}

// The device ids of "cids": a string of at most 25 characters, else null.
const char *__cid(cJSON *cids, int i)
{
    cJSON *c = cJSON_GetArrayItem(cids, i);
    if (!cJSON_IsString(c) || strlen(c->valuestring) > GRP_SCE_DEV_ID_LEN)
        return nullptr;
    return c->valuestring;
}

// {"action","cids","rets",["sid"],"gid"}, or null when it cannot be allocated.
char *__reply(int action, cJSON *cids, const int *rets, int n, const char *sid, const char *gid)
{
    cJSON *o = cJSON_CreateObject();
    cJSON *c = cJSON_Duplicate(cids, 1);
    cJSON *r = cJSON_CreateIntArray(rets, n);
    char *t = nullptr;
    if (o && c && r && cJSON_AddNumberToObject(o, "action", action)) {
        cJSON_AddItemToObject(o, "cids", c);
        cJSON_AddItemToObject(o, "rets", r);
        c = r = nullptr;
        if ((!sid || cJSON_AddStringToObject(o, "sid", sid)) && cJSON_AddStringToObject(o, "gid", gid))
            t = cJSON_PrintUnformatted(o);
    }
    cJSON_Delete(c);
    cJSON_Delete(r);
    cJSON_Delete(o);
    return t;
}

bool __is_gw_id(const char *id)
{
    return !strcasecmp(id, get_gw_cntl()->gw_if.id);
}

// The device a transport-type DP command addresses, or null.
const char *__tt_dev(const cJSON *cmd)
{
    cJSON *d = cJSON_GetObjectItem(cmd, "devId");
    if (!d)
        d = cJSON_GetObjectItem(cmd, "cid");
    if (!cJSON_IsString(d) || !*d->valuestring || __is_gw_id(d->valuestring)) {
        PR_ERR("not found cid");
        return nullptr;
    }
    return d->valuestring;
}

void __mnc_cb(uint16_t dpid, const cJSON *cmd)
{
    group_scene_cmd_mnc_dp(dpid, cmd);
}

void __scene_cb(uint16_t dpid, const cJSON *cmd)
{
    group_scene_cmd_scene_dp(dpid, cmd);
}

} // namespace

int send_grp_oper_cmd(const grp_sce_cmd_req *req)
{
    return __post(req, __grp_job);
}

int send_scene_oper_cmd(const grp_sce_cmd_req *req)
{
    return __post(req, __sce_job);
}

void group_scene_cmd_group_handle(grp_sce_cmd_req *req)
{
    if (!req)
        return;
    PR_DEBUG("Rev Cmd %d", req->src);
    cJSON *cmd = req->cmd;
    const char *fail = nullptr;
    int *rets = nullptr;
    if (!cmd) {
        PR_ERR("cmd is null.");
        __req_free(req);
        return;
    }
    cJSON *action = cJSON_GetObjectItem(cmd, "action");
    cJSON *cids = cJSON_GetObjectItem(cmd, "cids");
    cJSON *gid = cJSON_GetObjectItem(cmd, "gid");
    GW_GROUP_ACTION_CB grp_cb = gw_base_get_infra_cbs()->group_action;
    int n = cJSON_IsArray(cids) ? cJSON_GetArraySize(cids) : 0;
    if (!cJSON_IsNumber(action)) {
        fail = "param is no correct";
    } else if (!cids && !gid) {
        if (action->valueint == 2) {
            group_scene_serve_relation_get_schedule();
            __req_free(req);
            return;
        }
        fail = "param is no correct";
    } else if (!cJSON_IsArray(cids) || !cJSON_IsString(gid)) {
        fail = "param is no correct";
    } else if (n == 0) {
        fail = "no dev";
    } else if (!(rets = (int *)pal_calloc((size_t)n, sizeof(int)))) {
        fail = "Malloc err";
    } else if (!grp_cb) {
        pal_free(rets);
        __req_free(req);
        return;
    } else if (strlen(gid->valuestring) > GRP_SCE_GID_LEN_MAX) {
        fail = "gid too long";
    }
    grp_sce_reply_cbs *hooks = s_reply.load();
    if (fail) {
        PR_ERR("%s", fail);
        if (hooks)
            hooks->group_reply(-1, req->src, "");
        else if (req->src == GRP_SCE_SRC_LAN)
            __lan_fail();
        pal_free(rets);
        __req_free(req);
        return;
    }
    int act = action->valueint == 0 ? 0 : 1;
    const char *g = gid->valuestring;
    for (int i = 0; i < n; i++) {
        const char *dev = __cid(cids, i);
        int r = dev ? grp_cb(act, dev, g) : 5;
        rets[i] = (r >= 0 && r <= 5) ? r : 5;
        if (r != 0)
            continue;
        if (act) {
            group_scene_del_store(g, GRP_SCE_MODE_DEV, dev);
        } else {
            group_add_store(g, GRP_SCE_MODE_DEV, dev);
            grp_add_evt_msg m = {g, dev};
            qx_publish_event(GW_EVT_SUB_GRP_ADD, &m);
        }
    }
    char *text = __reply(act, cids, rets, n, nullptr, g);
    if (!text) {
        PR_ERR("group reply malloc fail, not sent");
    } else {
        PR_DEBUG("ret_str: %s", text);
        int r = 0;
        if (hooks)
            hooks->group_reply(0, req->src, text);
        else if (req->src == GRP_SCE_SRC_LAN)
            r = kora_svc_lan_send_to_all(LAN_FR_GRP_OPER, 0, (const uint8_t *)text, (uint32_t)strlen(text));
        else
            r = mqc_prot_data_rept(PRO_GRP_OPER_RET, text, 0, 0, nullptr, nullptr);
        if (r != 0)
            PR_ERR("report[%d] fail:%d", 1, r);
        cJSON_free(text);
    }
    pal_free(rets);
    __req_free(req);
}

void group_scene_cmd_scene_handle(grp_sce_cmd_req *req)
{
    if (!req)
        return;
    PR_DEBUG("Rev Cmd %d", req->src);
    cJSON *cmd = req->cmd;
    if (!cmd) {
        PR_ERR("cmd is null.");
        __req_free(req);
        return;
    }
    cJSON *action = cJSON_GetObjectItem(cmd, "action");
    cJSON *cids = cJSON_GetObjectItem(cmd, "cids");
    cJSON *sid = cJSON_GetObjectItem(cmd, "sid");
    cJSON *gid = cJSON_GetObjectItem(cmd, "gid");
    int n = cJSON_IsArray(cids) ? cJSON_GetArraySize(cids) : 0;
    int *rets = nullptr;
    cJSON *ok = nullptr;
    const char *fail = nullptr;
    if (!cJSON_IsNumber(action) || !cJSON_IsArray(cids) || !cJSON_IsString(sid) || !cJSON_IsString(gid))
        fail = "para null";
    else if (n == 0)
        fail = "no dev";
    else if (strlen(gid->valuestring) > GRP_SCE_GID_LEN_MAX)
        fail = "gid too long";
    else if (strlen(sid->valuestring) > GRP_SCE_SID_LEN_MAX)
        fail = "sid too long";
    else if (!(rets = (int *)pal_calloc((size_t)n, sizeof(int))) || !(ok = cJSON_CreateArray()))
        fail = "Malloc fail";
    grp_sce_reply_cbs *hooks = s_reply.load();
    if (fail) {
        PR_ERR("%s", fail);
        if (hooks)
            hooks->scene_reply(-1, req->src, "");
        pal_free(rets);
        cJSON_Delete(ok);
        __req_free(req);
        return;
    }
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (!cbs->scene_action || !cbs->group_action) {
        pal_free(rets);
        cJSON_Delete(ok);
        __req_free(req);
        return;
    }
    int act = action->valueint == 0 ? 0 : 1;
    const char *g = gid->valuestring, *s = sid->valuestring;
    int success = 0;
    // Devices the device layer refused and devices whose outcome could not be recorded are
    // counted and logged once for the command: one command may name thousands of devices.
    int refused = 0, unstored = 0, store_rc = 0;
    const char *first = nullptr;
    for (int i = 0; i < n; i++) {
        const char *dev = __cid(cids, i);
        int rc = dev ? cbs->group_action(act, dev, g) : 5;
        if (rc != 0) {
            refused++;
            if (!first)
                first = dev;
            rets[i] = (rc >= 1 && rc <= 4) ? rc : 5;
            continue;
        }
        int r;
        if (act) {
            r = group_scene_del_store(g, GRP_SCE_MODE_DEV, dev);
        } else {
            int rc2 = cbs->scene_action(0, dev, g, s);
            if (rc2 != 0) {
                rets[i] = (rc2 >= 1 && rc2 <= 4) ? rc2 : 5;
                continue;
            }
            r = scene_add_store(g, s, dev);
        }
        if (r != 0 && !unstored++)
            store_rc = r;
        rets[i] = r ? 4 : 0;
        if (rets[i] == 0) {
            cJSON_AddItemToArray(ok, cJSON_CreateString(dev));
            success++;
        }
    }
    if (refused)
        PR_ERR("gw_dev_grp_cb err, action:%d grp_id:%s refused cids:%d first:%s", act, g, refused, first ? first : "");
    if (unstored)
        PR_ERR("%s fail:%d. cids:%d", act ? "group_scene_del_store" : "scene_add_store", store_rc, unstored);
    PR_DEBUG("dev_num:%d,success:%d", n, success);
    char *text = __reply(act, ok, rets, n, s, g);
    if (!text) {
        PR_ERR("scene reply malloc fail, not sent");
    } else {
        PR_DEBUG("ret_str:%s", text);
        if (hooks) {
            hooks->scene_reply(0, req->src, text);
        } else {
            int r = mqc_prot_data_rept(PRO_SCE_OPER_RET, text, 0, 0, nullptr, nullptr);
            if (r != 0)
                PR_ERR("mqc_prot_data_rept fail:%d", r);
        }
        cJSON_free(text);
    }
    cJSON_Delete(ok);
    pal_free(rets);
    __req_free(req);
}

int group_scene_cmd_reply_cbs_register(const grp_sce_reply_cbs *cbs)
{
    if (!cbs || !cbs->scene_reply || !cbs->group_reply)
        return -2;
    grp_sce_reply_cbs *c = (grp_sce_reply_cbs *)pal_malloc(sizeof(*c));
    if (!c) {
        PR_ERR("malloc err:%d", (int)sizeof(*c));
        return -3;
    }
    *c = *cbs;
    pal_free(s_reply.exchange(c));
    return 0;
}

int group_scene_cmd_exec(const char *grp_id, const char *sce_id)
{
    GW_SCENE_ACTION_CB sce_cb = gw_base_get_infra_cbs()->scene_action;
    if (!sce_cb || !grp_id || !sce_id)
        return -2;
    uint16_t s = (uint16_t)strtoul(sce_id, nullptr, 10);
    group_scene_serve_cmd_add(grp_id, s, "", 0);
    char dev[GRP_SCE_DEV_ID_LEN + 1] = {0};
    group_scene_serve_dev_get_by_index((uint16_t)strtoul(grp_id, nullptr, 10), s, 0, dev);
    if (!dev[0]) {
        PR_WARN("not found exist device, set defult devide id");
        strcpy(dev, GRP_SCE_DFT_DEV_ID);
    }
    return sce_cb(2, dev, grp_id, sce_id);
}

int group_scene_cmd_mnc_dp(uint16_t dpid, const cJSON *cmd)
{
    const char *dev = __tt_dev(cmd);
    if (!dev)
        return -8;
    cJSON *mbid = cJSON_GetObjectItem(cmd, "mbid");
    if (!cJSON_IsString(mbid)) {
        PR_ERR("not found mbid");
        return -8;
    }
    return group_scene_serve_cmd_add(mbid->valuestring, 0, dev, (uint8_t)dpid);
}

int group_scene_cmd_scene_dp(uint16_t dpid, const cJSON *cmd)
{
    const char *dev = __tt_dev(cmd);
    if (!dev)
        return -8;
    group_scene_serve_query_dp_add(dev, (uint8_t)dpid);
    return 0;
}

int group_scene_cmd_init(void)
{
    int r = sf_trans_type_register_cb(DTT_SCT_MNC, __mnc_cb);
    if (r != 0) {
        PR_ERR("sf_trans_type_register_cb DTT_SCT_MNC fail %d", r);
        return r;
    }
    r = sf_trans_type_register_cb(DTT_SCT_SCENE, __scene_cb);
    if (r != 0) {
        PR_ERR("sf_trans_type_register_cb DTT_SCT_SCENE fail %d", r);
        return r;
    }
    return 0;
}

void group_scene_cmd_deinit(void)
{
    pal_free(s_reply.exchange(nullptr));
}
