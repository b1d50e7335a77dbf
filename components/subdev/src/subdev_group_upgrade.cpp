// Group upgrade of sub-devices.
#include "subdev_group_upgrade.h"

#include "gw_cntl.h"
#include "gw_reli_http_report.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_bind.h"
#include "subdev_http.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace {

#define TRY_MAX 3
#define PROTO_PROGRESS 16
#define PROTO_GROUP 73
#define PROTO_ADD_RET 74
#define UG_STATUS_UPGRADING 3

int mq_publish(int32_t protocol, const char *text) { return mqc_prot_data_rept(protocol, text, 0, 0, nullptr, nullptr); }

struct grp_state {
    std::mutex mu;
    std::atomic<int> inited{0};
    GW_SUBDEV_GRP_REQ_CB req_cb = nullptr;
    GW_SUBDEV_GRP_UPGD_CB upgd_cb = nullptr;
    uint32_t gid = 0;
    uint8_t type = 0;
    int has_group = 0;
    std::set<std::string> pending;
    int rpt_over = 0;
    SUBDEV_GRP_PUBLISH_CB publish = mq_publish;
    SUBDEV_GRP_QUEUE_CB queue = gw_reli_http_report_data;
};
grp_state s_g;

struct grp_key {
    uint32_t gid;
    uint8_t type;
};

struct ver_job {
    uint32_t gid;
    uint8_t type;
    char dev_id[26];
    char ver[11];
    uint32_t attr_num;
    subdev_attr attr[SUBDEV_ATTR_MAX];
};

int post_body(const char *api, cJSON *body, cJSON **res)
{
    char *t = body ? cJSON_PrintUnformatted(body) : nullptr;
    cJSON_Delete(body);
    if (!t)
        return -3;
    int r = subdev_http_post(api, "4.0", t, res);
    cJSON_free(t);
    return r;
}

cJSON *gid_body(uint32_t gid)
{
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddStringToObject(o, "gwId", get_gw_dev_id());
        cJSON_AddNumberToObject(o, "gid", gid);
    }
    return o;
}

// Called with the mutex held.
void over_report_locked(uint32_t gid, uint8_t type)
{
    char text[96];
    snprintf(text, sizeof text, "{\"gid\":%u, \"firmwareType\":%u, \"status\":%u}", gid, (unsigned)type, 0u);
    PR_NOTICE("report over:%s", text);
    s_g.publish(PROTO_PROGRESS, text);
    s_g.has_group = 0;
    s_g.gid = 0;
    s_g.type = 0;
    s_g.rpt_over = 0;
}

int info_send(void *data, uint32_t try_cnt)
{
    grp_key *k = (grp_key *)data;
    PR_NOTICE(" velm get up info cnt %u", try_cnt);
    cJSON *b = gid_body(k->gid);
    if (b)
        cJSON_AddNumberToObject(b, "type", k->type);
    cJSON *res = nullptr;
    int r = post_body("kora.device.upgrade.group.get", b, &res);
    if (r != 0 || !res) {
        PR_ERR(" velm get up infog err %d", r);
        cJSON_Delete(res);
        return r != 0 ? r : -1;
    }
    gw_subdev_grp_upgd_notice *n = (gw_subdev_grp_upgd_notice *)pal_calloc(1, sizeof *n);
    if (!n) {
        PR_ERR("Malloc err.");
        cJSON_Delete(res);
        return -3;
    }
    r = kora_svc_upgrade_parse_info(res, 0, &n->info);
    cJSON_Delete(res);
    if (r != 0) {
        PR_ERR(" parse up infog err %d", r);
        pal_free(n);
        return r;
    }
    n->type = k->type;
    n->gid = k->gid;
    n->info.tp = k->type;
    GW_SUBDEV_GRP_UPGD_CB cb = s_g.upgd_cb;
    if (cb)
        cb(n);
    pal_free(n);
    return 0;
}

int status_send(void *data, uint32_t try_cnt)
{
    grp_key *k = (grp_key *)data;
    PR_NOTICE("report velm up doing cnt %u ", try_cnt);
    cJSON *b = gid_body(k->gid);
    if (b) {
        cJSON_AddNumberToObject(b, "type", k->type);
        cJSON_AddNumberToObject(b, "upgradeStatus", UG_STATUS_UPGRADING);
    }
    int r = post_body("kora.device.upgrade.group.status.update", b, nullptr);
    if (r != 0)
        PR_ERR(" velm up doing err %d", r);
    return r;
}

int ver_send(void *data, uint32_t try_cnt)
{
    ver_job *j = (ver_job *)data;
    PR_NOTICE("report new version cur try %u gid:%u dev:%s ver:%s", try_cnt, j->gid, j->dev_id, j->ver);
    cJSON *b = gid_body(j->gid);
    cJSON *vers = nullptr;
    if (b && cJSON_AddStringToObject(b, "subId", j->dev_id) && (vers = cJSON_AddArrayToObject(b, "versions"))) {
        for (uint32_t i = 0; i < j->attr_num && i < SUBDEV_ATTR_MAX; i++) {
            cJSON *e = cJSON_CreateObject();
            cJSON_AddNumberToObject(e, "otaChannel", j->attr[i].tp);
            cJSON_AddStringToObject(e, "softVer", j->attr[i].ver);
            cJSON_AddItemToArray(vers, e);
        }
        cJSON *m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "otaChannel", j->type);
        cJSON_AddStringToObject(m, "softVer", j->ver);
        cJSON_AddItemToArray(vers, m);
    }
    int r = post_body("kora.device.upgrade.group.versions.update", b, nullptr);
    if (r != 0)
        PR_ERR("http grp up ver err %d", r);
    // After every try the device leaves the pending set; the group's end waits for the last one.
    std::lock_guard<std::mutex> g(s_g.mu);
    if (s_g.has_group && s_g.gid == j->gid && s_g.type == j->type) {
        s_g.pending.erase(j->dev_id);
        PR_NOTICE("to rpt dev num %d b_rpt_over %d", (int)s_g.pending.size(), s_g.rpt_over);
        if (s_g.rpt_over && s_g.pending.empty())
            over_report_locked(s_g.gid, s_g.type);
    }
    return r;
}

int queue(int (*send)(void *, uint32_t), void *data)
{
    int r = s_g.queue(send, pal_free, data, TRY_MAX);
    if (r != 0)
        pal_free(data);
    return r;
}

} // namespace

void subdev_group_upgrade_set_io(SUBDEV_GRP_PUBLISH_CB publish, SUBDEV_GRP_QUEUE_CB q)
{
    s_g.publish = publish ? publish : mq_publish;
    s_g.queue = q ? q : gw_reli_http_report_data;
}

int gw_subdev_group_upgrade_init(GW_SUBDEV_GRP_REQ_CB req_cb, GW_SUBDEV_GRP_UPGD_CB upgd_cb)
{
    PR_NOTICE("gw_subdev_group_upgrade_init");
    if (!req_cb || !upgd_cb) {
        PR_ERR("param is NULL");
        return -2;
    }
    if (s_g.inited.exchange(1))
        return 0;
    s_g.req_cb = req_cb;
    s_g.upgd_cb = upgd_cb;
    kora_svc_upgrade_reg_cmd_filter(subdev_group_upgrade_cmd15_filter);
    return 0;
}

void gw_subdev_group_upgrade_deinit(void)
{
    if (s_g.inited.exchange(0))
        kora_svc_upgrade_reg_cmd_filter(nullptr);
    std::lock_guard<std::mutex> g(s_g.mu);
    s_g.req_cb = nullptr;
    s_g.upgd_cb = nullptr;
    s_g.has_group = 0;
    s_g.pending.clear();
    s_g.rpt_over = 0;
}

int subdev_group_upgrade_active(void)
{
    PR_NOTICE("subdev_group_upgrade_active");
    int r = mqc_app_reg_proto_handler(PROTO_GROUP, subdev_group_upgrade_cmd73);
    if (r != 0)
        PR_ERR("ret:%d", r);
    return r;
}

int subdev_group_upgrade_cmd15_filter(cJSON *msg)
{
    PR_NOTICE("Rev mq Cmd 15 ");
    if (!s_g.upgd_cb)
        return -1;
    if (!msg) {
        PR_ERR("%s null", "root_json");
        return -2;
    }
    cJSON *data = cJSON_GetObjectItem(msg, "data");
    if (!data) {
        PR_ERR("%s null", "cjson");
        return -2;
    }
    cJSON *gid = cJSON_GetObjectItem(data, "gid");
    cJSON *ft = cJSON_GetObjectItem(data, "firmwareType");
    if (!cJSON_IsNumber(gid) || !cJSON_IsNumber(ft))
        return -9;
    grp_key *k = (grp_key *)pal_calloc(1, sizeof *k);
    if (!k) {
        PR_ERR("Malloc err.");
        return -3;
    }
    k->gid = (uint32_t)gid->valuedouble;
    k->type = (uint8_t)ft->valueint;
    queue(info_send, k);
    return 0;
}

int subdev_group_upgrade_cmd73(cJSON *root)
{
    PR_NOTICE("Rev mq Cmd 73 ");
    if (!s_g.req_cb)
        return -1;
    cJSON *data = root ? cJSON_GetObjectItem(root, "data") : nullptr;
    if (!data) {
        PR_ERR("%s null", "cjson");
        return -2;
    }
    cJSON *act = cJSON_GetObjectItem(data, "action");
    if (!cJSON_IsNumber(act) || (act->valueint != 0 && act->valueint != 1)) {
        PR_ERR("json data action is invalid");
        return -9;
    }
    cJSON *tp = cJSON_GetObjectItem(data, "type");
    cJSON *gid = cJSON_GetObjectItem(data, "gid");
    if (!cJSON_IsNumber(tp) || !cJSON_IsNumber(gid)) {
        PR_ERR("json data type or gid is invalid");
        return -9;
    }
    gw_subdev_grp_upgd_req req = {};
    req.action = (uint32_t)act->valueint;
    req.type = (uint8_t)tp->valueint;
    req.gid = (uint32_t)gid->valuedouble;
    if (req.action == 0) {
        PR_NOTICE("mq 73 del gid %u tp %d", req.gid, req.type);
        s_g.req_cb(&req);
        return 0;
    }
    cJSON *cids = cJSON_GetObjectItem(data, "cids");
    if (!cJSON_IsArray(cids)) {
        PR_ERR("json data cids invalid");
        return -9;
    }
    int n = cJSON_GetArraySize(cids);
    if (n == 0) {
        PR_ERR("json data cids size is 0");
        return -9;
    }
    req.ids = (char(*)[26])pal_calloc((size_t)n, 26);
    if (!req.ids) {
        PR_ERR("Malloc err.");
        return -3;
    }
    cJSON *it = nullptr;
    cJSON_ArrayForEach(it, cids) {
        if (cJSON_IsString(it))
            snprintf(req.ids[req.count], 26, "%.25s", it->valuestring);
        req.count++;
    }
    PR_NOTICE("mq 73 add gid %u tp %d size %u", req.gid, req.type, req.count);
    s_g.req_cb(&req);
    pal_free(req.ids);
    return 0;
}

int gw_subdev_grp_upgd_add_ret_rept(const gw_subdev_grp_upgd_add_ret *ret)
{
    PR_NOTICE("gw_subdev_grp_upgd_add_ret_rept");
    if (!ret || (ret->count && !ret->rets)) {
        PR_ERR("param is NULL");
        return -2;
    }
    std::string t;
    char buf[128];
    snprintf(buf, sizeof buf, "{\"gid\":%d,\"type\":%d,\"rets\":{\"gret\":%d, \"devret\":[", (int)ret->gid, ret->type,
             ret->gret);
    t = buf;
    for (uint32_t i = 0; i < ret->count; i++) {
        // The id goes in as a JSON string value: quotes and backslashes are escaped.
        cJSON *s = cJSON_CreateString(ret->rets[i].cid);
        char *q = s ? cJSON_PrintUnformatted(s) : nullptr;
        cJSON_Delete(s);
        if (!q)
            return -3;
        t += std::string("{\"cid\":") + q + ",\"ret\":" + std::to_string(ret->rets[i].ret) + "},";
        cJSON_free(q);
    }
    if (ret->count)
        t.pop_back();
    t += "]}}";
    int r = s_g.publish(PROTO_ADD_RET, t.c_str());
    if (r != 0)
        PR_ERR("mq report add ret %d", r);
    return 0;
}

int gw_subdev_grp_upgd_download(uint32_t gid, uint8_t type, const ug_info *info, UG_DATA_CB data_cb,
                                UG_FINISH_CB finish_cb, void *user)
{
    (void)gid;
    (void)type;
    return kora_iot_subdev_upgrade_download("dev_no_use", info, data_cb, finish_cb, user, 0, 0);
}

int gw_subdev_grp_upgd_status_rept(uint32_t gid, uint8_t type)
{
    grp_key *k = (grp_key *)pal_calloc(1, sizeof *k);
    if (!k)
        return -3;
    k->gid = gid;
    k->type = type;
    queue(status_send, k);
    return 0;
}

int gw_subdev_grp_upgd_progress_rept(uint32_t progress, uint32_t gid, uint8_t type)
{
    char text[96];
    snprintf(text, sizeof text, "{\"gid\":%u, \"firmwareType\":%u, \"progress\":%u}", gid, (unsigned)type, progress);
    PR_NOTICE("report progress:%s", text);
    int r = s_g.publish(PROTO_PROGRESS, text);
    if (r != 0)
        PR_ERR("mq report up progress ret %d", r);
    return 0;
}

int gw_subdev_grp_upgd_dev_ver_update(uint32_t gid, uint8_t type, const char *dev_id, const char *ver,
                                      const subdev_attr *attr, uint32_t attr_num)
{
    if (!dev_id || !ver)
        return -2;
    PR_NOTICE("grp up new ver gid %u, dev %s ver %s", gid, dev_id, ver);
    subdev_ver_info vi = {};
    vi.id = dev_id;
    vi.ver = ver;
    vi.attr = attr;
    vi.attr_num = attr_num;
    vi.force = 1;
    vi.ver_flag = 1;
    vi.store_only = 1;
    gw_subdev_update_versions(&vi);
    ver_job *j = (ver_job *)pal_calloc(1, sizeof *j);
    if (!j)
        return -3;
    j->gid = gid;
    j->type = type;
    snprintf(j->dev_id, sizeof j->dev_id, "%.25s", dev_id);
    snprintf(j->ver, sizeof j->ver, "%.10s", ver);
    j->attr_num = attr && attr_num < SUBDEV_ATTR_MAX ? attr_num : (attr ? SUBDEV_ATTR_MAX : 0);
    if (attr)
        memcpy(j->attr, attr, j->attr_num * sizeof(subdev_attr));
    {
        // The device joins the pending set before its report is queued, so that a report tried at
        // once cannot leave the set before the device was added.
        std::lock_guard<std::mutex> g(s_g.mu);
        if (!(s_g.has_group && s_g.gid == gid && s_g.type == type)) {
            PR_NOTICE("new gid %u, type %d ", gid, type);
            s_g.has_group = 1;
            s_g.gid = gid;
            s_g.type = type;
            s_g.pending.clear();
            s_g.rpt_over = 0;
        }
        s_g.pending.insert(j->dev_id);
    }
    std::string id = j->dev_id;
    if (queue(ver_send, j) != 0) {
        // Not queued: nothing will try it, so it does not hold the group's end.
        std::lock_guard<std::mutex> g(s_g.mu);
        s_g.pending.erase(id);
        if (s_g.rpt_over && s_g.pending.empty())
            over_report_locked(s_g.gid, s_g.type);
        return -3;
    }
    return 0;
}

int gw_subdev_grp_upgd_over(uint32_t gid, uint8_t type)
{
    std::lock_guard<std::mutex> g(s_g.mu);
    PR_NOTICE("call group up over. num %d", (int)s_g.pending.size());
    if (!s_g.pending.empty())
        s_g.rpt_over = 1;
    else
        over_report_locked(gid, type);
    return 0;
}
