// DP queries between gateways: the master asks a member for the DPs of one of its devices
// ("LAN_DP_REPORT_REQ") and hands the answer ("LAN_DP_REPORT_RSP") to its response hook.
#include "lan_dp_report.h"
#include "lan_dp_report_priv.h"

#include "dev_cntl.h"
#include "lan_cluster_base.h"
#include "lan_simple_mq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "smart_frame.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#define DP_REPORT_REQ_SVC "LAN_DP_REPORT_REQ"
#define DP_REPORT_RSP_SVC "LAN_DP_REPORT_RSP"
#define DP_EMPTY_RSP_LEN 128

namespace {

struct dp_query_mag {
    void *req_hdl;
    void *rsp_hdl;
};

std::mutex s_mu;
dp_query_mag *s_mag = nullptr;
// Kept apart from the record: the scene linkage may set it before the record exists.
std::atomic<LAN_DP_REPORT_RSP_HOOK> s_rsp_hook{nullptr};
lan_dp_report_upper_cbs s_upper = {};

// A device id the texts can carry as they are: 1 to 25 of [0-9A-Za-z_-].
bool id_ok(const char *id)
{
    size_t n = id ? strlen(id) : 0;
    if (n == 0 || n > LAN_DP_REPORT_ID_LEN)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

void *handle(int rsp)
{
    std::lock_guard<std::mutex> l(s_mu);
    return s_mag ? (rsp ? s_mag->rsp_hdl : s_mag->req_hdl) : nullptr;
}

void push_dp(const char *dev_id, uint8_t dp_id)
{
    lan_dp_report_upper_cbs up;
    {
        std::lock_guard<std::mutex> l(s_mu);
        up = s_upper;
    }
    if (up.dp_sync_push_dp)
        up.dp_sync_push_dp("", dev_id, dp_id);
}

// The member's answer text (pal_free), or null.
char *answer_of(const char *cid, const cJSON *dps, int *err)
{
    bool found = false;
    const cJSON *it;
    cJSON_ArrayForEach(it, dps)
    {
        int v = it->valueint;
        if (v < 0 || v > 255)
            continue;
        DP_CNTL_S *dp = sf_get_dp_cntl(cid, (uint8_t)v);
        if (!dp || dp->dp_desc.type != T_OBJ)
            continue;
        if (dp->pv_stat != 0) {
            found = true;
        } else {
            PR_DEBUG("dp :%d is cache miss", v);
            push_dp(cid, (uint8_t)v);
        }
    }
    *err = -3;
    if (found)
        return sf_pack_local_obj_data(get_dev_cntl(cid), 0xFFFFFFFFu, 1, nullptr, 0, 1);
    char *t = (char *)pal_malloc(DP_EMPTY_RSP_LEN);
    if (!t) {
        PR_ERR("Malloc err.");
        return nullptr;
    }
    snprintf(t, DP_EMPTY_RSP_LEN, "{\"dps\":{},\"cid\":\"%s\"}", cid);
    return t;
}

int req_recv(const char *, const char *text, void *)
{
    if (!text) {
        PR_ERR("param is NULL");
        return -8;
    }
    PR_DEBUG("lan dev dp rpt req recv :%s", text);
    cJSON *root = cJSON_Parse(text);
    if (!cJSON_IsObject(root)) {
        PR_ERR("qx_cJSON_Parse field error");
        cJSON_Delete(root);
        return -8;
    }
    const cJSON *cid = cJSON_GetObjectItemCaseSensitive(root, "cid");
    const cJSON *dps = cJSON_GetObjectItemCaseSensitive(root, "dps");
    bool ok = cJSON_IsString(cid) && id_ok(cid->valuestring) && cJSON_IsArray(dps);
    for (const cJSON *it = ok ? dps->child : nullptr; it; it = it->next)
        ok = ok && cJSON_IsNumber(it);
    if (!ok) {
        PR_ERR("qx_cJSON_Parse field error");
        cJSON_Delete(root);
        return -9;
    }
    int err = 0;
    char *answer = answer_of(cid->valuestring, dps, &err);
    cJSON_Delete(root);
    if (!answer)
        return err;
    int rc = lan_simple_mq_send(handle(1), "", answer, nullptr);
    if (rc != 0) {
        PR_ERR("lan_simple_mq_send %d", rc);
        pal_free(answer);
    }
    return 0;
}

int rsp_recv(const char *gw_id, const char *text, void *)
{
    if (!gw_id || !text) {
        PR_ERR("param is NULL");
        return -8;
    }
    PR_DEBUG("lan dev dp rpt rsp recv :%s", text);
    LAN_DP_REPORT_RSP_HOOK hook = s_rsp_hook.load();
    if (hook)
        hook(gw_id, text);
    return 0;
}

int init_msg(dp_query_mag *m)
{
    const lan_dp_svc_pair req = {DP_REPORT_REQ_SVC, LAN_MQ_MASTER_TO_NODE, nullptr, nullptr,
                                 DP_REPORT_REQ_SVC, LAN_MQ_MASTER_TO_NODE, req_recv};
    const lan_dp_svc_pair rsp = {DP_REPORT_RSP_SVC, LAN_MQ_NODE_TO_MASTER, nullptr, nullptr,
                                 DP_REPORT_RSP_SVC, LAN_MQ_NODE_TO_MASTER, rsp_recv};
    int rc = lan_dp_report_add_svcs(&req, &m->req_hdl);
    return rc ? rc : lan_dp_report_add_svcs(&rsp, &m->rsp_hdl);
}

} // namespace

void lan_dp_report_upper_cbs_register(const lan_dp_report_upper_cbs *cbs)
{
    std::lock_guard<std::mutex> l(s_mu);
    s_upper = cbs ? *cbs : lan_dp_report_upper_cbs{};
}

int lan_dev_dp_report_mod_init(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        return 0;
    dp_query_mag *m = (dp_query_mag *)pal_calloc(1, sizeof(dp_query_mag));
    if (!m) {
        PR_ERR("Malloc err.");
        PR_ERR("call %s return %d", "__init_lan_dp_report()", -3);
        return -3;
    }
    int rc = init_msg(m);
    if (rc != 0) {
        PR_ERR("call %s return %d", "__init_lan_msg()", rc);
        pal_free(m);
        return rc;
    }
    s_mag = m;
    return 0;
}

void lan_dev_dp_report_rsp_hook_set(LAN_DP_REPORT_RSP_HOOK hook)
{
    s_rsp_hook = hook;
}

int lan_dev_dp_query(const char *gw_id, const char *dev_id, const uint8_t *dp_ids, uint8_t count)
{
    PR_DEBUG("lan_dev_dp_query, %s %s dp_num try cnt %d", gw_id ? gw_id : "", dev_id ? dev_id : "", count);
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_base_master_get(&role, nullptr);
    if (role != LAN_CLUSTER_ROLE_MASTER)
        return 0;
    if (!gw_id || !id_ok(dev_id) || !dp_ids || count < 1)
        return -2;
    // {"cid":"<id>", "dps":[ then "<n>," per DP, the last comma becoming "]}".
    size_t size = strlen(dev_id) + 20 + (size_t)count * 4 + 2;
    char *text = (char *)pal_malloc(size);
    if (!text) {
        PR_ERR("Malloc err.");
        return -3;
    }
    int n = snprintf(text, size, "{\"cid\":\"%s\", \"dps\":[", dev_id);
    for (uint8_t i = 0; i < count; i++)
        n += snprintf(text + n, size - (size_t)n, "%d,", dp_ids[i]);
    snprintf(text + n - 1, size - (size_t)n + 1, "]}");
    int rc = lan_simple_mq_send(handle(0), gw_id, text, nullptr);
    if (rc != 0) {
        PR_ERR("lan_simple_mq_send %d", rc);
        pal_free(text);
    }
    return rc;
}

void lan_dev_dp_report_deinit(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    pal_free(s_mag);
    s_mag = nullptr;
    s_rsp_hook = nullptr;
}
