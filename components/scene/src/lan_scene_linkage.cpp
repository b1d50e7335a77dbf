// LAN scene linkage: executor hooks that forward actions for other gateways' devices, DP reports
// toward the master, execution of received LAN_LINKAGE messages, the cloud fallback, the role
// and cloud-link hooks and the LAN scene commands.
#include "lan_scene_linkage.h"
#include "lan_linkage_hold.h"
#include "scene_json_text.h"
#include "lan_scene_remote.h"

#include "dev_cntl.h"
#include "group_scene_cmd.h"
#include "gw_base.h"
#include "lan_cluster_base.h"
#include "lan_cluster_node.h"
#include "lan_dev_base.h"
#include "lan_pro_cntl.h"
#include "lan_dp_report.h"
#include "lan_msg_reliable_trans.h"
#include "lan_rpc.h"
#include "lan_simple_mq.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage.h"
#include "scene_linkage_dp_detect.h"
#include "scene_linkage_rule_exe.h"
#include "scene_linkage_rule_sync.h"
#include "smart_frame.h"
#include "thread_pool_temp.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#define LAN_LINKAGE_SVC "LAN_LINKAGE"
#define LAN_DP_REPORT_SVC "LAN_DP_REPORT"
#define LAN_LINKAGE_RESEND_S 5 // a kept report the messaging layer refused is tried again after this
#define LAN_LINKAGE_ACT_RETRY_S 1 // how often actions for gateways not yet the master's peers are tried

namespace {

typedef int (*MASTER_DP_HOOK)(const char *dev_id, const char *dps, const char *gw_id, int query);

struct lan_linkage_mag {
    char gw_id[26];
    void *dp_rept_hdl;
    void *linkage_hdl; // null on a gateway that cannot be master
    MASTER_DP_HOOK master_dp_hook;
};

lan_linkage_mag *s_mag = nullptr;
std::atomic<int> s_inited{0};
std::atomic<int> s_role_seen{0};
std::atomic<int> s_went_offline{0};
void (*s_resend_hook)(uint32_t, const char *, const char *) = nullptr;
// Tags of the two receive services.
int s_tag_linkage, s_tag_dp_report;
// Orders a report's choice (send now or keep) against the sending of the kept ones, so that a
// DP's newer value never goes before its older one.
std::mutex s_hold_mu;
// The temporary thread that sends or runs kept reports when a messaging callback kept some again
// (those run with the messaging layer's mutex held and cannot send), and sweeps the master's table.
GW_THREAD_POOL_TEMP_HDL_S *s_temp = nullptr;
// The master whose messaging gave a report up: it may be gone, so reports for it are kept until it
// is keyed again (the member's lost-master hook asks for that) or another master follows.
std::mutex s_mute_mu;
std::string s_mute_master;

bool master_muted(const char *id)
{
    std::lock_guard<std::mutex> l(s_mute_mu);
    return id && id[0] && s_mute_master == id;
}

// On the master: reports that wait for the home's LAN rules, and the count of full rule updates
// that had ended when this gateway became master (a later one fetched the rules for it).
lan_linkage_hold_tab &wait_tab(void)
{
    static lan_linkage_hold_tab t("dp reports waiting for the LAN rules");
    return t;
}
std::mutex s_wait_mu; // orders the running of waiting reports against new ones
std::atomic<uint32_t> s_rules_mark{0};
std::atomic<int> s_wait_sweep_set{0};

void lan_linkage_hold_to_self(void);
void schedule_flush(void);
void drop_waiting_acts(const char *why);

uint32_t now_sec(void)
{
    uint32_t now = 0;
    uni_get_system_time(&now, nullptr);
    return now;
}

// s JSON-escaped.
std::string esc(const char *s) { return scene_json_esc(s); }

// The cluster's master now (a zeroed record with none), and this gateway's role in *role.
lan_cluster_node master_now(uint8_t *role)
{
    lan_cluster_node m;
    memset(&m, 0, sizeof(m));
    lan_cluster_base_master_get(role, &m);
    return m;
}

bool is_master(void)
{
    uint8_t role = 0;
    lan_cluster_base_master_get(&role, nullptr);
    return role == LAN_CLUSTER_ROLE_MASTER;
}

// A heap copy of buf, for the simple MQ, which owns the texts it queued; null (logged) without memory.
char *heap_text(const std::string &buf)
{
    char *text = (char *)pal_malloc(buf.size() + 1);
    if (!text) {
        PR_ERR("Malloc error. [%d] ", (int)buf.size());
        return nullptr;
    }
    memcpy(text, buf.c_str(), buf.size() + 1);
    return text;
}

int lan_linkage_is_own_gw(const char *gw_id)
{
    return s_mag && !strcmp(gw_id, s_mag->gw_id);
}

int send_with_source_6(cJSON *cmd)
{
    gw_dp_cmd_ops *ops = gw_base_get_dp_cmd_ops();
    if (!ops || !ops->send_cmd) {
        cJSON_Delete(cmd);
        return -2;
    }
    sf_dp_cmd_desc desc = {DP_CMD_SCENE_LINKAGE_LAN, cmd};
    return ops->send_cmd(&desc);
}

// ---- the master: LAN rules current before reports run, and no report run twice ----

// The home's LAN rules are in the executor's queue: this gateway is no master (nothing to wait
// for), the rule synchronisation is not running, or no load or full update of the LAN rules waits
// or runs and either one ended since this gateway became master or the stored rules it loaded are
// not empty (a gateway that was a member holds none when the cloud gave it none).
bool rules_ready(void)
{
    if (!scene_linkage_rule_sync_is_inited() || !is_master())
        return true;
    if (!scene_linkage_rule_sync_settled(1))
        return false;
    if (scene_linkage_rule_full_update_count(1) != s_rules_mark.load())
        return true;
    return scene_linkage_rule_is_loaded(1) && scene_linkage_rule_stored_count(1) > 0;
}

// The last report run for each device of each gateway, with a digest of the key the gateway's
// messages were checked with then. A member keeps again what the master did not confirm and sends
// it once the master keys it anew; when the report had reached the master (only the answers were
// lost), it comes back as the same text under a new key, and is not run again. The data-point
// engine reports a DP again only when its value changed, so the same text twice in a row from one
// device is one report sent twice.
struct run_rec {
    std::string gw_id;
    std::string dev_id;
    std::string dps;
    uint32_t key_digest;
    uint32_t at;
};
std::mutex s_run_mu;
std::list<run_rec> s_runs; // newest first
#define LAN_LINKAGE_RUN_MEM 64

uint32_t key_digest_of(const char *gw_id)
{
    rpc_node_info info;
    memset(&info, 0, sizeof(info));
    if (lan_rpc_node_info_get(gw_id, &info) != 1)
        return 0;
    uint32_t h = 2166136261u; // FNV-1a
    uint8_t acc = 0;
    for (uint8_t b : info.key) {
        h = (h ^ b) * 16777619u;
        acc |= b;
    }
    memset(&info, 0, sizeof(info));
    return acc ? h : 0;
}

// 1 when the report is one run already (see run_rec); records it as run otherwise.
int already_run(const char *gw_id, const char *dev_id, const char *dps, uint32_t now)
{
    uint32_t digest = key_digest_of(gw_id);
    std::lock_guard<std::mutex> l(s_run_mu);
    for (auto it = s_runs.begin(); it != s_runs.end(); ++it) {
        if (it->gw_id != gw_id || it->dev_id != dev_id)
            continue;
        bool repeat = it->dps == dps && digest && it->key_digest && it->key_digest != digest &&
                      now - it->at <= LAN_LINKAGE_HOLD_TTL_S;
        s_runs.erase(it);
        if (repeat) {
            s_runs.push_front(run_rec{gw_id, dev_id, dps, digest, now});
            return 1;
        }
        break;
    }
    s_runs.push_front(run_rec{gw_id, dev_id, dps, digest, now});
    if (s_runs.size() > LAN_LINKAGE_RUN_MEM)
        s_runs.pop_back();
    return 0;
}

// Runs one report on the master. from_lan: it came from another gateway.
int run_report(const char *dev_id, const char *dps, const char *gw_id, int query, int from_lan, bool queued)
{
    if (from_lan && !query && already_run(gw_id, dev_id, dps, now_sec())) {
        PR_NOTICE("dp report of %s from %s run already, not run again", dev_id, gw_id);
        return 0;
    }
    // A report that waited goes straight to the executor's queue, behind the rules queued for it.
    if (queued)
        return scene_linkage_dp_detect(dev_id, dps, gw_id, 1, (uint32_t)(query ? 1 : 0));
    return scene_linkage_dp_rept_detect(dev_id, dps, gw_id, 1, (uint8_t)(query ? 1 : 0));
}

// Runs the reports that waited for the rules, once they are there; the caller holds s_wait_mu.
void run_waiting_locked(void)
{
    if (!wait_tab().count() || !rules_ready())
        return;
    const char *own = s_mag ? s_mag->gw_id : "";
    for (const lan_linkage_held_rept &r : wait_tab().take(now_sec())) {
        PR_NOTICE("dp report of %s from %s run, the LAN rules are current", r.dev_id.c_str(), r.gw_id.c_str());
        run_report(r.dev_id.c_str(), r.dps.c_str(), r.gw_id.c_str(), r.query, r.gw_id != own, true);
    }
}

void wait_sweep_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *);

void schedule_wait_sweep(void)
{
    if (!s_temp || s_wait_sweep_set.exchange(1))
        return;
    uint32_t oldest = wait_tab().oldest();
    uint32_t now = now_sec();
    uint32_t age = oldest && now - oldest <= LAN_LINKAGE_HOLD_TTL_S ? now - oldest : 0;
    if (gw_thread_pool_temp_add_delay(s_temp, wait_sweep_cb, nullptr, LAN_LINKAGE_HOLD_TTL_S + 1 - age) != 0) {
        s_wait_sweep_set = 0;
        PR_ERR("gw_thread_pool_temp_add_delay faild");
    }
}

// The bound of the wait: reports whose rules did not come in time go, with a warning each.
void wait_sweep_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    s_wait_sweep_set = 0;
    std::lock_guard<std::mutex> l(s_wait_mu);
    run_waiting_locked();
    wait_tab().expire(now_sec());
    if (wait_tab().count())
        schedule_wait_sweep();
}

// A report for the master's rules: run now, or kept until the rules are current.
int master_run(const char *dev_id, const char *dps, const char *gw_id, int query, int from_lan, uint32_t at)
{
    std::lock_guard<std::mutex> l(s_wait_mu);
    run_waiting_locked();
    if (!rules_ready()) {
        PR_NOTICE("dp report of %s from %s kept until the LAN rules are current", dev_id, gw_id ? gw_id : "");
        int rc = wait_tab().put(gw_id, dev_id, dps, query, at, now_sec());
        schedule_wait_sweep();
        return rc == -6 ? 0 : rc;
    }
    return run_report(dev_id, dps, gw_id, query, from_lan, false);
}

// The rule synchronisation finished a load or a full update.
void lan_linkage_rules_done(uint8_t type)
{
    if (type != 1)
        return;
    std::lock_guard<std::mutex> l(s_wait_mu);
    run_waiting_locked();
}

int lan_linkage_master_dp_hook(const char *dev_id, const char *dps, const char *gw_id, int query)
{
    int from_lan = s_mag && gw_id && strcmp(gw_id, s_mag->gw_id) != 0;
    return master_run(dev_id, dps, gw_id ? gw_id : "", query, from_lan, now_sec());
}

int toggle_execute(const cJSON *msg)
{
    const cJSON *dp_cmd = cJSON_GetObjectItem(msg, "dp_cmd");
    const cJSON *cid = cJSON_GetObjectItem(dp_cmd, "cid");
    const cJSON *dps = cJSON_GetObjectItem(dp_cmd, "dps");
    if (!cJSON_IsObject(dp_cmd) || !cJSON_IsString(cid) || !cJSON_IsNumber(dps) || dps->valueint < 0 ||
        dps->valueint > 255)
        return -2;
    int check = cJSON_IsTrue(cJSON_GetObjectItem(msg, "check"));
    DP_CNTL_S *dp = sf_get_dp_cntl(cid->valuestring, (uint8_t)dps->valueint);
    if (!dp) {
        PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", cid->valuestring, dps->valueint);
        return -1;
    }
    if (dp->dp_desc.prop_tp != PROP_BOOL) {
        PR_WARN("cid:%s, dp id:%d, dp type:%d, don't support toggle.", cid->valuestring, dps->valueint,
                dp->dp_desc.prop_tp);
        return 0;
    }
    int cur = 0;
    if (dp->is_set_flag)
        cur = dp->set_prop.dp_bool;
    else if (dp->pv_stat != 0)
        cur = dp->prop.dp_bool;
    std::string text = "{\"cid\":\"" + esc(cid->valuestring) + "\",\"dps\":{\"" + std::to_string(dps->valueint) +
                       "\":" + (cur ? "false" : "true") + "}}";
    PR_DEBUG("toggle action: %s", text.c_str());
    cJSON *cmd = cJSON_Parse(text.c_str());
    if (!cmd) {
        PR_ERR("qx_cJSON_Parse error cmd:%s", text.c_str());
        return -1;
    }
    if (check && sf_dp_equal_check(cmd)) {
        PR_DEBUG("action check equl, so not send cmd");
        cJSON_Delete(cmd);
        return 0;
    }
    int rc = send_with_source_6(cmd);
    if (rc != 0)
        PR_ERR("sf_send_gw_dev_cmd error:%d", rc);
    return 0;
}

int dpstep_execute(const cJSON *msg)
{
    const cJSON *dp_cmd = cJSON_GetObjectItem(msg, "dp_cmd");
    const cJSON *cid = cJSON_GetObjectItem(dp_cmd, "cid");
    const cJSON *f[5];
    const char *names[5] = {"dps", "min", "max", "step", "type"};
    int ok = cJSON_IsObject(dp_cmd) && cJSON_IsString(cid);
    for (int i = 0; i < 5 && ok; i++) {
        f[i] = cJSON_GetObjectItem(dp_cmd, names[i]);
        ok = cJSON_IsNumber(f[i]);
    }
    if (!ok || f[0]->valueint < 0 || f[0]->valueint > 255) {
        PR_ERR("parse json error");
        return -2;
    }
    int check = cJSON_IsTrue(cJSON_GetObjectItem(msg, "check"));
    int dpid = f[0]->valueint;
    int64_t mn = f[1]->valueint, mx = f[2]->valueint, step = f[3]->valueint;
    DP_CNTL_S *dp = sf_get_dp_cntl(cid->valuestring, (uint8_t)dpid);
    if (!dp) {
        PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", cid->valuestring, dpid);
        return -1;
    }
    if (dp->dp_desc.prop_tp != PROP_VALUE) {
        PR_WARN("cid:%s, dp id:%d, dp type:%d, don't support toggle.", cid->valuestring, dpid, dp->dp_desc.prop_tp);
        return -1;
    }
    int64_t v;
    if (dp->pv_stat != 0) {
        v = dp->prop.prop_value.value;
    } else {
        PR_WARN("dpStep, pv_stat is invalid");
        v = (mn + mx) / 2;
    }
    PR_DEBUG("dp_value:%d", (int)v);
    if (f[4]->valueint == 0)
        v -= step;
    else if (f[4]->valueint == 1)
        v += step;
    else {
        PR_ERR("not vild type.");
        return -1;
    }
    if (v > mx)
        v = mx;
    if (v < mn)
        v = mn;
    PR_DEBUG("after step,dp_value:%d", (int)v);
    std::string text = "{\"cid\":\"" + esc(cid->valuestring) + "\",\"dps\":{\"" + std::to_string(dpid) +
                       "\":" + std::to_string((long long)v) + "}}";
    PR_DEBUG("dpstep action: %s", text.c_str());
    cJSON *cmd = cJSON_Parse(text.c_str());
    if (!cmd) {
        PR_ERR("qx_cJSON_Parse error cmd:%s", text.c_str());
        return -1;
    }
    if (check && sf_dp_equal_check(cmd)) {
        PR_DEBUG("action check equl, so not send cmd");
        cJSON_Delete(cmd);
        return 0;
    }
    int rc = send_with_source_6(cmd);
    if (rc != 0) {
        PR_ERR("sf_send_gw_dev_cmd error:%d", rc);
        return -1;
    }
    return 0;
}

int lan_linkage_item_exec(const cJSON *item, const char *sender)
{
    (void)sender;
    const cJSON *at = cJSON_GetObjectItem(item, "act_type");
    const char *act = cJSON_IsString(at) ? at->valuestring : "";
    int rc;
    if (!strcmp(act, "toggle")) {
        rc = toggle_execute(item);
        if (rc)
            PR_ERR("do toggle_action_execute error:%d", rc);
        return rc;
    }
    if (!strcmp(act, "dpStep")) {
        PR_DEBUG("dp step execute.");
        rc = dpstep_execute(item);
        if (rc)
            PR_ERR("do dpstep_action_execute error:%d", rc);
        return rc;
    }
    if (!strcmp(act, "scene")) {
        const cJSON *sid = cJSON_GetObjectItem(item, "sceneId");
        if (!cJSON_IsString(sid)) {
            PR_ERR("do scene_execute error:%d", -2);
            return -2;
        }
        PR_DEBUG("scene exe:%s", sid->valuestring);
        scene_linkage_scene_exe_by_id(sid->valuestring);
        return 0;
    }
    if (!strcmp(act, "local_scene")) {
        const cJSON *gid = cJSON_GetObjectItem(item, "gid");
        const cJSON *sid = cJSON_GetObjectItem(item, "sid");
        if (!cJSON_IsString(gid) || !cJSON_IsString(sid)) {
            PR_ERR("do local scene_execute error:%d", -2);
            return -2;
        }
        PR_DEBUG("local scene exe gid:%s sid:%s", gid->valuestring, sid->valuestring);
        rc = group_scene_cmd_exec(gid->valuestring, sid->valuestring);
        if (rc)
            PR_ERR("do local scene_execute error:%d", rc);
        return rc;
    }
    const cJSON *dp_cmd = cJSON_GetObjectItem(item, "dp_cmd");
    if (!strcmp(act, "group")) {
        PR_DEBUG("dp group execute.");
        if (!cJSON_IsObject(dp_cmd)) {
            PR_ERR("do __group_action_execute_in_dst_dev error:%d", -2);
            return -2;
        }
        cJSON *cmd = cJSON_Duplicate(dp_cmd, 1);
        if (!cmd) {
            PR_ERR("qx_cJSON_Parse error mlk_dp_cmd");
            return -2;
        }
        if (send_with_source_6(cmd) != 0) {
            PR_ERR("sf_send_gw_dev_cmd error");
            PR_ERR("do __group_action_execute_in_dst_dev error:%d", -2);
            return -2;
        }
        return 0;
    }
    // A plain DP command.
    if (!cJSON_IsObject(dp_cmd)) {
        PR_ERR("qx_cJSON_Parse  error. no dp cmd");
        return -8;
    }
    if (cJSON_IsTrue(cJSON_GetObjectItem(item, "check")) && sf_dp_equal_check(dp_cmd)) {
        PR_DEBUG("action check equl, so not send cmd");
        return 0;
    }
    cJSON *cmd = cJSON_Duplicate(dp_cmd, 1);
    if (!cmd)
        return -3;
    return send_with_source_6(cmd);
}

int lan_linkage_dp_report_recv(const cJSON *item, const char *sender)
{
    const cJSON *cid = cJSON_GetObjectItem(item, "cid");
    const cJSON *dps = cJSON_GetObjectItem(item, "dps");
    if (!cJSON_IsString(cid) || !cJSON_IsObject(dps) || !sender) {
        PR_ERR("id[%p] dp_cmd[%p] gw_id[%p]", (const void *)cid, (const void *)dps, (const void *)sender);
        return -8;
    }
    char *text = cJSON_PrintUnformatted(dps);
    if (!text)
        return -8;
    int query = cJSON_IsTrue(cJSON_GetObjectItem(item, "query"));
    PR_DEBUG("lan dp report of %s from %s: %s", cid->valuestring, sender, text);
    if (s_mag && s_mag->master_dp_hook)
        s_mag->master_dp_hook(cid->valuestring, text, sender, query);
    cJSON_free(text);
    return 0;
}

int lan_linkage_recv(const char *sender, const char *text, void *tag)
{
    if (!sender || !text) {
        PR_ERR("Invalid Param");
        return -2;
    }
    int (*hdl)(const cJSON *, const char *) = tag == &s_tag_dp_report ? lan_linkage_dp_report_recv
                                                                      : lan_linkage_item_exec;
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse [%s] error", text);
        return -8;
    }
    int rc = 0;
    if (cJSON_IsObject(root)) {
        rc = hdl(root, sender);
        if (rc)
            PR_ERR("msg_hdl [%d] error", rc);
    } else if (cJSON_IsArray(root)) {
        int i = 0;
        for (cJSON *it = root->child; it; it = it->next, i++) {
            int r = hdl(it, sender);
            if (r)
                PR_ERR("msg_hdl [%d] error", r);
        }
    } else {
        PR_ERR("qx_cJSON_Parse type[%u] error", (unsigned)root->type);
        rc = -8;
    }
    cJSON_Delete(root);
    return rc;
}

int lan_linkage_cloud_fallback_item(uint32_t cnt, const char *gw_id, const cJSON *obj)
{
    (void)cnt;
    const cJSON *at = cJSON_GetObjectItem(obj, "act_type");
    const char *act = cJSON_IsString(at) ? at->valuestring : nullptr;
    if (act && !strcmp(act, "scene")) {
        const cJSON *sid = cJSON_GetObjectItem(obj, "sceneId");
        if (!cJSON_IsString(sid)) {
            PR_ERR("qx_cJSON_Parse  error. no scene_id");
            return -8;
        }
        return lan_scene_remote_scene_exec(gw_id, sid->valuestring);
    }
    if (!act || !strcmp(act, "group")) {
        const cJSON *dp_cmd = cJSON_GetObjectItem(obj, "dp_cmd");
        if (!cJSON_IsObject(dp_cmd)) {
            PR_ERR("qx_cJSON_Parse  error. no dp cmd");
            return -8;
        }
        char *text = cJSON_PrintUnformatted(dp_cmd);
        if (!text)
            return -3;
        int rc = lan_scene_remote_dp_cmd_send(gw_id, text);
        cJSON_free(text);
        return rc;
    }
    return 0; // toggle, dpStep and local_scene never go through the cloud
}

void lan_linkage_resend_dispatch(uint32_t cnt, const char *gw_id, const char *text)
{
    if (s_resend_hook)
        s_resend_hook(cnt, gw_id, text);
}

void __cluster_state_change(uint8_t role, const lan_cluster_node *master)
{
    (void)master;
    PR_DEBUG("__cluster_state_change  -> %d", role);
    if (role != 0 && !s_role_seen.exchange(1))
        scene_linkage_update_from_server(1, 60000);
    // The master runs the LAN rules: the stored ones go to the executor (whose conditions on other
    // gateways' devices make the list each member is asked to report), once.
    if (role == LAN_CLUSTER_ROLE_MASTER) {
        s_rules_mark = scene_linkage_rule_full_update_count(1);
        scene_linkage_rule_load_async(1);
        lan_linkage_hold_to_self();
    } else {
        drop_waiting_acts("this gateway is master no more");
        if (role == LAN_CLUSTER_ROLE_NORMAL)
            schedule_flush(); // what was in flight to another master is kept for this one
    }
}

// Every DP report of this gateway (object and state reports) goes toward the master, whether or
// not it reached the cloud. The device id is the report record's first field; none names the
// gateway itself.
int lan_linkage_dp_rept_post_cb(int result, const dp_rept_cb_data *d)
{
    (void)result;
    if (!d || !d->rept || !d->dps_str || (d->rept_type != DP_REPT_OBJ && d->rept_type != DP_REPT_STAT))
        return 0;
    const char *id = *(const char *const *)d->rept;
    scene_linkage_lan_dp_cmd_send(id ? id : "", d->dps_str, d->form == 1);
    return 0;
}
std::atomic<int> s_rept_cb_registered{0}; // the DP engine's table has no removal: once a process

// Builds and sends an as-is LAN_LINKAGE message for an action.
int forward(const char *gw_id, const std::string &msg)
{
    return master_to_normal(gw_id, 1, msg.c_str(), 0);
}

int hook_common(const action *act, int *local)
{
    if (!act || !local) {
        PR_WARN(" action[%p] is_local[%p] ", (const void *)act, (const void *)local);
        return -2;
    }
    if (!act->parentDevId || lan_linkage_is_own_gw(act->parentDevId)) {
        *local = 1;
        return 0;
    }
    *local = 0;
    return 1;
}

} // namespace

int lan_linkage_msg_merge(const char **texts, int cnt, char **out)
{
    if (!texts || !out || cnt < 1)
        return -2;
    if (cnt > 3) {
        PR_WARN("merge cnt. [%d] ", cnt);
        cnt = 3;
    }
    std::string s = "[";
    for (int i = 0; i < cnt; i++) {
        s += texts[i];
        s += i + 1 < cnt ? "," : "]";
    }
    char *p = (char *)pal_malloc(s.size() + 1);
    if (!p) {
        PR_ERR("Malloc error. [%d] ", (int)s.size());
        return -3;
    }
    memcpy(p, s.c_str(), s.size() + 1);
    *out = p;
    return 0;
}

namespace {

// Hands a heap copy of the text to the simple MQ, which owns it once queued.
int lan_msg_send(void *hdl, const char *gw_id, const std::string &buf)
{
    char *text = heap_text(buf);
    if (!text)
        return -3;
    int rc = lan_simple_mq_send(hdl, gw_id, text, nullptr);
    if (rc) {
        PR_ERR("__lan_msg_send %d", rc);
        pal_free(text);
    }
    return rc;
}

// On the master: actions for gateways that are not its messaging peers yet (a master just elected
// runs its kept reports before its members have joined it), in the order they were made. Each goes
// once its gateway is a peer (reliable messaging then holds it until that gateway is keyed). The
// bounds are those of that hold: at most LAN_MSG_HOLD_MAX wait, each at most LAN_MSG_HOLD_S. One
// dropped for either bound, or because this gateway is master no more, is logged as a warning.
struct waiting_act {
    std::string gw_id;
    std::string msg;
    uint32_t at;
};
std::mutex s_act_mu;
std::list<waiting_act> s_acts; // oldest first
std::atomic<int> s_act_retry_set{0};

std::list<waiting_act>::iterator drop_act(std::list<waiting_act>::iterator it, const char *why)
{
    PR_WARN("action for gateway %s dropped: %s", it->gw_id.c_str(), why);
    return s_acts.erase(it);
}

// Sends the waiting actions whose gateways are peers now, each gateway's in order; the caller
// holds s_act_mu.
void send_waiting_acts_locked(uint32_t now)
{
    std::vector<std::string> blocked; // gateways whose older actions still wait
    for (auto it = s_acts.begin(); it != s_acts.end();) {
        if (now - it->at > LAN_MSG_HOLD_S) {
            it = drop_act(it, "the gateway did not join this master in time");
            continue;
        }
        bool behind = std::find(blocked.begin(), blocked.end(), it->gw_id) != blocked.end();
        int rc = behind || !s_mag || !lan_msg_peer_node_is_known(it->gw_id.c_str())
                     ? -1
                     : lan_msg_send(s_mag->linkage_hdl, it->gw_id.c_str(), it->msg);
        if (rc == -1) {
            if (!behind)
                blocked.push_back(it->gw_id);
            ++it;
            continue;
        }
        if (rc == 0)
            PR_NOTICE("action for gateway %s sent, it is a member of this master now", it->gw_id.c_str());
        it = s_acts.erase(it); // a failure other than an unknown peer was logged by the send
    }
}

void act_retry_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *);

void schedule_act_retry(void)
{
    if (!s_temp || s_act_retry_set.exchange(1))
        return;
    if (gw_thread_pool_temp_add_delay(s_temp, act_retry_cb, nullptr, LAN_LINKAGE_ACT_RETRY_S) != 0) {
        s_act_retry_set = 0;
        PR_ERR("gw_thread_pool_temp_add_delay faild");
    }
}

void act_retry_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    s_act_retry_set = 0;
    std::lock_guard<std::mutex> l(s_act_mu);
    send_waiting_acts_locked(now_sec());
    if (!s_acts.empty())
        schedule_act_retry();
}

// An action for another gateway: handed to reliable messaging, or kept while that gateway is no
// peer of this master yet.
int send_action(const char *gw_id, const std::string &buf)
{
    std::lock_guard<std::mutex> l(s_act_mu);
    uint32_t now = now_sec();
    send_waiting_acts_locked(now);
    bool behind = false;
    for (const waiting_act &a : s_acts)
        behind |= a.gw_id == gw_id;
    bool master = is_master();
    if (!behind && (!master || lan_msg_peer_node_is_known(gw_id))) {
        int rc = lan_msg_send(s_mag->linkage_hdl, gw_id, buf);
        if (rc != -1 || !master)
            return rc;
    }
    if (s_acts.size() >= LAN_MSG_HOLD_MAX)
        drop_act(s_acts.begin(), "too many wait for gateways to join");
    s_acts.push_back(waiting_act{gw_id, buf, now});
    PR_NOTICE("action for gateway %s kept until it is a member of this master", gw_id);
    schedule_act_retry();
    return 0;
}

void drop_waiting_acts(const char *why)
{
    std::lock_guard<std::mutex> l(s_act_mu);
    while (!s_acts.empty())
        drop_act(s_acts.begin(), why);
}

// Reports the master did not confirm go back to the member's table, at their first time.
void keep_again(const std::vector<lan_linkage_held_rept> &lost)
{
    if (lost.empty())
        return;
    uint32_t now = now_sec();
    for (const lan_linkage_held_rept &r : lost) {
        PR_WARN("dp report of %s not confirmed by the master: kept to be sent again", r.dev_id.c_str());
        lan_linkage_hold_put_at(r.dev_id.c_str(), r.dps.c_str(), r.query, r.at, now);
    }
}

// One LAN_DP_REPORT message to the master (reported at `at`); it is followed in the flight table
// until the master confirms it.
int send_report(const char *dev_id, const char *dps, int query, uint32_t at)
{
    std::string buf = std::string("{\"dps\":") + dps + ",\"cid\":\"" + esc(dev_id) + "\",\"query\":" +
                      (query ? "true" : "false") + "}";
    PR_DEBUG("normal_to_master:%s", buf.c_str());
    char *text = heap_text(buf);
    if (!text)
        return -3;
    lan_cluster_node master = master_now(nullptr);
    std::vector<lan_linkage_held_rept> lost;
    // Followed before it is handed over: the answer may come before the call returns.
    lan_linkage_flight_add(text, master.id, lan_linkage_held_rept{dev_id, "", dps, query ? 1 : 0, at}, now_sec(),
                           &lost);
    keep_again(lost);
    int rc = lan_simple_mq_send(s_mag->dp_rept_hdl, "", text, nullptr);
    if (rc) {
        PR_ERR("__lan_msg_send %d", rc);
        lan_linkage_flight_lost(text, nullptr);
        pal_free(text);
    }
    return rc;
}

void flush_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *);

// Sends the kept reports, oldest first; the caller holds s_hold_mu and the master holds the key.
// One the messaging layer does not take yet (the master not yet its peer) is kept and tried again
// a few seconds later (the table's age bound ends the tries).
void send_kept_locked(void)
{
    bool again = false;
    for (const lan_linkage_held_rept &r : lan_linkage_hold_take(now_sec())) {
        if (!lan_dp_report_subdev_need_report(r.dev_id.c_str()))
            continue;
        std::string dps = lan_linkage_flight_drop_stale(r);
        if (dps.empty())
            continue;
        PR_DEBUG("kept dp report of %s to the master", r.dev_id.c_str());
        if (send_report(r.dev_id.c_str(), dps.c_str(), r.query, r.at) != 0)
            again |= lan_linkage_hold_put_at(r.dev_id.c_str(), dps.c_str(), r.query, r.at, now_sec()) == 0;
    }
    if (again && (!s_temp || gw_thread_pool_temp_add_delay(s_temp, flush_cb, nullptr, LAN_LINKAGE_RESEND_S) != 0))
        PR_WARN("kept dp reports wait for the next key exchange or report");
}

// Reports in flight to a master this gateway no longer follows: the messaging layer dropped that
// master's queue (or gives it up) and will not confirm them.
void keep_not_to_master(void)
{
    uint8_t role = 0;
    lan_cluster_node master = master_now(&role);
    std::vector<lan_linkage_held_rept> lost;
    if (role == LAN_CLUSTER_ROLE_MASTER)
        lan_linkage_flight_not_to(nullptr, &lost);
    else if (role == LAN_CLUSTER_ROLE_NORMAL && master.id[0])
        lan_linkage_flight_not_to(master.id, &lost);
    keep_again(lost);
}

// Sends the kept reports to the master when it holds the key (keyed: it was just keyed).
void flush_member(bool keyed)
{
    std::lock_guard<std::mutex> l(s_hold_mu);
    if (!s_mag || !lan_dev_base_master_keyed())
        return;
    keep_not_to_master();
    lan_cluster_node master = master_now(nullptr);
    if (keyed) {
        std::lock_guard<std::mutex> m(s_mute_mu);
        s_mute_master.clear();
    } else if (master_muted(master.id)) {
        if (lan_linkage_hold_count())
            PR_NOTICE("kept dp reports wait until the master %s is keyed again", master.id);
        return;
    }
    send_kept_locked();
}

// The master holds this gateway's key now: the kept reports go to it, each once.
void lan_linkage_on_master_keyed(void)
{
    flush_member(true);
}

// This gateway took the master role: what it kept for a master is its own to detect.
void lan_linkage_hold_to_self(void)
{
    std::vector<lan_linkage_held_rept> all;
    {
        std::lock_guard<std::mutex> l(s_hold_mu);
        keep_not_to_master();
        all = lan_linkage_hold_take(now_sec());
    }
    for (const lan_linkage_held_rept &r : all) {
        if (!s_mag)
            break;
        PR_DEBUG("kept dp report of %s to this gateway's rules", r.dev_id.c_str());
        master_run(r.dev_id.c_str(), r.dps.c_str(), s_mag->gw_id, r.query, 0, r.at);
    }
}

// Kept reports go where they can: to this gateway's own rules on the master, to a master that
// holds the key; else they wait for the key or the role.
void flush_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    uint8_t role = 0;
    lan_cluster_base_master_get(&role, nullptr);
    if (role == LAN_CLUSTER_ROLE_MASTER)
        lan_linkage_hold_to_self();
    else if (role == LAN_CLUSTER_ROLE_NORMAL)
        flush_member(false);
}

void schedule_flush(void)
{
    if (!s_temp || gw_thread_pool_temp_add(s_temp, flush_cb, nullptr) != 0)
        PR_WARN("kept dp reports wait for the next key exchange or report");
}

// Results of LAN_DP_REPORT messages (with the messaging layer's mutex held: no sending here).
void dp_rept_result(int status, const char *peer_id, void *data, void *)
{
    std::vector<lan_linkage_held_rept> lost;
    if (status == 0) {
        lan_linkage_flight_done(data, &lost);
    } else {
        PR_WARN("dp report to the master %s given up", peer_id ? peer_id : "");
        lan_linkage_flight_lost(data, &lost);
        std::lock_guard<std::mutex> l(s_mute_mu);
        s_mute_master = peer_id ? peer_id : "";
    }
    keep_again(lost);
    if (!lost.empty())
        schedule_flush();
}

// A LAN_DP_REPORT message released: unconfirmed ones (a queue dropped) are kept again.
void dp_rept_free(void *data, void *)
{
    std::vector<lan_linkage_held_rept> lost;
    lan_linkage_flight_lost(data, &lost);
    keep_again(lost);
    if (!lost.empty())
        schedule_flush();
    pal_free(data);
}

// The messaging layer's merge: up to three queued texts into one array text.
void lan_linkage_reli_merge(lan_msg_merge_rec *rec, void *)
{
    const char *texts[LAN_MSG_MERGE_MAX];
    for (uint8_t i = 0; i < rec->cnt && i < LAN_MSG_MERGE_MAX; i++)
        texts[i] = (const char *)rec->data[i];
    char *out = nullptr;
    if (lan_linkage_msg_merge(texts, rec->cnt, &out) == 0)
        rec->merged = out;
}

// The merge of LAN_DP_REPORT messages: the merged text carries the reports of its parts.
void dp_rept_merge(lan_msg_merge_rec *rec, void *user)
{
    lan_linkage_reli_merge(rec, user);
    if (rec->merged)
        lan_linkage_flight_merge(rec->data, rec->cnt, rec->merged);
}

void lan_linkage_try_failed(uint8_t tries, const char *gw_id, void *data)
{
    lan_linkage_resend_dispatch(tries, gw_id, (const char *)data);
}

} // namespace

int master_to_normal(const char *gw_id, int as_is, const char *text, uint32_t check)
{
    if (!gw_id || !text) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (!s_mag) {
        PR_ERR("Invalid init");
        return -1;
    }
    std::string buf;
    if (as_is)
        buf = text;
    else if (check)
        buf = std::string("{\"dp_cmd\":") + text + ", \"check\": true}";
    else
        buf = std::string("{\"dp_cmd\":") + text + "}";
    PR_DEBUG("master_to_normal id:%s buf:%s", gw_id, buf.c_str());
    return send_action(gw_id, buf);
}

int normal_to_master(const char *dev_id, const char *dps, int query)
{
    if (!dev_id || !dps) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (!s_mag) {
        PR_ERR("Invalid init");
        return -1;
    }
    if (!lan_dp_report_subdev_need_report(dev_id)) {
        PR_DEBUG("id %s not report", dev_id);
        return 0;
    }
    // Sent only to a master that can check it: until then (no master, a master that has no key for
    // this gateway yet, an exchange with it under way) it is kept and goes once the key is agreed.
    std::lock_guard<std::mutex> l(s_hold_mu);
    if (!lan_dev_base_master_keyed()) {
        PR_DEBUG("dp report of %s kept until the master holds the key", dev_id);
        return lan_linkage_hold_put(dev_id, dps, query, now_sec());
    }
    lan_cluster_node master = master_now(nullptr);
    if (master_muted(master.id)) {
        PR_DEBUG("dp report of %s kept until the master %s is keyed again", dev_id, master.id);
        return lan_linkage_hold_put(dev_id, dps, query, now_sec());
    }
    send_kept_locked(); // older ones first
    uint32_t now = now_sec();
    int rc = send_report(dev_id, dps, query, now);
    if (rc != 0)
        lan_linkage_hold_put(dev_id, dps, query, now); // the master is no messaging peer yet
    return rc;
}

int scene_linkage_lan_dp_cmd_send(const char *dev_id, const char *dps, int query)
{
    if (!dev_id || !dps) {
        PR_ERR("Invalid Param");
        return -2;
    }
    if (!s_mag) {
        PR_ERR("Invalid init");
        return -1;
    }
    uint8_t role = 0;
    lan_cluster_node master = master_now(&role);
    if (role == LAN_CLUSTER_ROLE_NORMAL)
        return normal_to_master(dev_id, dps, query);
    if (role == LAN_CLUSTER_ROLE_MASTER && s_mag->master_dp_hook) {
        if (lan_linkage_hold_count())
            lan_linkage_hold_to_self(); // kept ones first
        return s_mag->master_dp_hook(dev_id, dps, s_mag->gw_id, query);
    }
    // No master yet: kept for the one to come, where the cluster runs here (the device base waits
    // for it); else nothing to send it to.
    if (!master.id[0] && lan_dev_base_master_keyed()) {
        PR_DEBUG("not found master id[%s] dp_cmd[%s]", dev_id, dps);
        return 0;
    }
    return normal_to_master(dev_id, dps, query);
}

int scene_linkage_dp_detect_lan(const char *dev_id, const char *dps, const char *gw_id, uint8_t linkage_type)
{
    return scene_linkage_dp_rept_detect(dev_id, dps, gw_id, linkage_type, 0);
}

int lan_linkage_dp_sync_node_check(const char *gw_id)
{
    if (!is_master() || !gw_id)
        return 0;
    uint32_t now = 0;
    uni_get_system_time(&now, nullptr);
    uint32_t changed = 0;
    lan_cluster_base_get_change_time(&changed);
    if (now - changed <= 29)
        return 0;
    return (s_mag && !strcmp(gw_id, s_mag->gw_id)) || lan_cluster_node_info_is_known(gw_id) == 0;
}

int lan_linkage_dp_sync_rsp_hook_set(void (*rsp)(const char *gw_id, const char *text))
{
    lan_dp_report_rsp_hook_set(rsp);
    return 0;
}

int __lan_action_set_execute(const char *gw_id, const char *cmd, uint32_t check, int *local)
{
    if (!gw_id || !cmd || !local) {
        PR_ERR(" gwid[%p] dp_cmd[%p] is_local[%p]", (const void *)gw_id, (const void *)cmd, (const void *)local);
        return -2;
    }
    PR_DEBUG("__lan_action_set_execute gwid[%s] dp_cmd[%s] check[%u]", gw_id, cmd, check);
    if (lan_linkage_is_own_gw(gw_id)) {
        *local = 1;
        return 0;
    }
    *local = 0;
    int rc = master_to_normal(gw_id, 0, cmd, check);
    PR_DEBUG("__lan_action_set_execute exec [%d]", rc);
    return rc;
}

int __lan_action_toggle_execute(const action *act, int *local)
{
    int rc = hook_common(act, local);
    if (rc != 1)
        return rc;
    std::string m = "{\"dp_cmd\":{\"cid\":\"" + esc(act->dev_id) + "\",\"dps\":" + std::to_string(act->dp_id) +
                    "}, \"act_type\": \"toggle\"" + (act->check ? ", \"check\": true}" : "}");
    return forward(act->parentDevId, m);
}

int __lan_action_dpstep_execute(const action *act, int *local)
{
    int rc = hook_common(act, local);
    if (rc != 1)
        return rc;
    PR_DEBUG("send to normal to handle.");
    char nums[128];
    snprintf(nums, sizeof(nums), "%d,\"min\":%d, \"max\":%d, \"step\":%d, \"type\":%u}", act->dp_id, act->min,
             act->max, act->step, act->step_high);
    std::string m = "{\"dp_cmd\":{\"cid\":\"" + esc(act->dev_id) + "\",\"dps\":" + nums + ", \"act_type\": \"dpStep\"" +
                    (act->check ? ", \"check\": true}" : "}");
    return forward(act->parentDevId, m);
}

int __lan_action_group_execute(const action *act, int *local)
{
    int rc = hook_common(act, local);
    if (rc != 1)
        return rc;
    if (!act->cmd)
        return -2;
    return forward(act->parentDevId, std::string("{\"dp_cmd\":") + act->cmd + ", \"act_type\": \"group\"}");
}

int __lan_action_rule_trigger_execute(const action *act, int *local)
{
    int rc = hook_common(act, local);
    if (rc != 1)
        return rc;
    return forward(act->parentDevId, "{\"sceneId\":\"" + esc(act->rule_id) + "\", \"act_type\": \"scene\"}");
}

int __lan_action_scene_execute(const action *act, int *local)
{
    int rc = hook_common(act, local);
    if (rc != 1)
        return rc;
    if (!act->gid || !act->sid)
        return -2;
    return forward(act->parentDevId,
                   "{\"gid\":\"" + esc(act->gid) + "\", \"sid\":\"" + esc(act->sid) + "\", \"act_type\": \"local_scene\"}");
}

void lan_linkage_resend_hook(uint32_t cnt, const char *gw_id, const char *text)
{
    PR_DEBUG("lan_msg_resend cnt [%u] gw_id [%s]", cnt, gw_id ? gw_id : "");
    if (cnt != 2)
        return;
    if (!gw_id || !text) {
        PR_ERR("param is NULL");
        return;
    }
    if (!mqc_get_conn_stat()) {
        PR_DEBUG("mqc not con");
        return;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse [%s] error", text);
        return;
    }
    if (cJSON_IsObject(root))
        lan_linkage_cloud_fallback_item(cnt, gw_id, root);
    else if (cJSON_IsArray(root))
        for (cJSON *it = root->child; it; it = it->next)
            lan_linkage_cloud_fallback_item(cnt, gw_id, it);
    else
        PR_ERR("qx_cJSON_Parse type[%u] error", (unsigned)root->type);
    cJSON_Delete(root);
}

int lan_scene_linkage_base_init(const char *gw_id)
{
    if (s_mag)
        return 0;
    if (!gw_id || !gw_id[0] || strlen(gw_id) > 25)
        return -2;
    lan_linkage_mag *mag = (lan_linkage_mag *)pal_calloc(1, sizeof(lan_linkage_mag));
    if (!mag) {
        PR_ERR("Malloc %d error", (int)sizeof(lan_linkage_mag));
        PR_ERR("__init_lan_Linkage_mag %d", -3);
        return -3;
    }
    strcpy(mag->gw_id, gw_id);
    int rc = lan_simple_mq_init();
    lan_mq_send_service send;
    memset(&send, 0, sizeof(send));
    strcpy(send.name, LAN_DP_REPORT_SVC);
    send.merge = dp_rept_merge;
    send.result = dp_rept_result;
    send.free_cb = dp_rept_free;
    send.direction = LAN_MQ_NODE_TO_MASTER;
    if (rc == 0)
        rc = lan_simple_mq_add_send_service(&send, &mag->dp_rept_hdl);
    if (rc) {
        PR_ERR("lan_simple_mq_add_send_service %d", rc);
        pal_free(mag);
        return rc;
    }
    if (lan_cluster_base_can_be_master()) {
        lan_mq_recv_service recv;
        memset(&recv, 0, sizeof(recv));
        strcpy(recv.name, LAN_DP_REPORT_SVC);
        recv.mode = LAN_MQ_NODE_TO_MASTER;
        recv.handler = lan_linkage_recv;
        recv.user = &s_tag_dp_report;
        rc = lan_simple_mq_add_recv_service(&recv);
        if (rc) {
            PR_ERR("lan_simple_mq_add_recv_service %d", rc);
            pal_free(mag);
            return rc;
        }
        strcpy(send.name, LAN_LINKAGE_SVC);
        send.merge = lan_linkage_reli_merge;
        send.result = nullptr;
        send.free_cb = nullptr;
        send.try_failed = lan_linkage_try_failed;
        send.direction = LAN_MQ_MASTER_TO_NODE;
        rc = lan_simple_mq_add_send_service(&send, &mag->linkage_hdl);
        if (rc) {
            PR_ERR("lan_simple_mq_add_send_service %d", rc);
            pal_free(mag);
            return rc;
        }
    }
    lan_mq_recv_service recv;
    memset(&recv, 0, sizeof(recv));
    strcpy(recv.name, LAN_LINKAGE_SVC);
    recv.mode = LAN_MQ_MASTER_TO_NODE;
    recv.handler = lan_linkage_recv;
    recv.user = &s_tag_linkage;
    rc = lan_simple_mq_add_recv_service(&recv);
    if (rc) {
        PR_ERR("lan_simple_mq_add_recv_service %d", rc);
        pal_free(mag);
        return rc;
    }
    if (!s_rept_cb_registered.exchange(1)) {
        sf_dp_rept_cbs cbs;
        memset(&cbs, 0, sizeof(cbs));
        cbs.dp_rept_post_cb = lan_linkage_dp_rept_post_cb;
        cbs.need_full_data = 1;
        rc = sf_regist_dp_rept_cb(&cbs);
        if (rc) {
            PR_ERR("sf_regist_dp_rept_cb %d", rc);
            s_rept_cb_registered = 0;
            pal_free(mag);
            return rc;
        }
    }
    if (!s_temp && gw_thread_pool_temp_get(&s_temp) != 0) {
        PR_WARN("gw_thread_pool_temp_get fails: kept dp reports wait for the next key exchange");
        s_temp = nullptr;
    }
    s_mag = mag;
    return 0;
}

int lan_scene_linkage_init(const char *gw_id)
{
    if (!gw_id || !gw_id[0]) {
        PR_ERR("gw id is null");
        return -2;
    }
    if (s_inited.load())
        return 0;
    lan_scene_remote_cmd_init();
    int rc = lan_scene_linkage_base_init(gw_id);
    if (rc) {
        PR_ERR("lan_scene_linkage_base_init error:%d", rc);
        return 0;
    }
    lan_cluster_base_reg_state_cb(__cluster_state_change);
    scene_linkage_lan_dp_issue_hook_reg(__lan_action_set_execute);
    scene_linkage_lan_toggle_hook_reg(__lan_action_toggle_execute);
    scene_linkage_lan_dpstep_hook_reg(__lan_action_dpstep_execute);
    scene_linkage_lan_group_hook_reg(__lan_action_group_execute);
    scene_linkage_lan_rule_trigger_hook_reg(__lan_action_rule_trigger_execute);
    scene_linkage_lan_scene_hook_reg(__lan_action_scene_execute);
    s_mag->master_dp_hook = lan_linkage_master_dp_hook;
    s_resend_hook = lan_linkage_resend_hook;
    lan_dev_base_reg_keyed_cb(lan_linkage_on_master_keyed);
    scene_linkage_rule_sync_reg_done_cb(lan_linkage_rules_done);
    s_inited = 1;
    PR_DEBUG("lan scene linkage init");
    return 0;
}

int lan_scene_linkage_is_inited(void)
{
    return s_inited.load();
}

void lan_scene_linkage_on_mqtt_online(int online)
{
    PR_DEBUG("lan_scene_linkage_on_mqtt_online %d", online);
    lan_cluster_master_node_report(online);
    if (!online) {
        s_went_offline = 1;
        return;
    }
    if (s_went_offline.exchange(0))
        scene_linkage_update_from_server(1, kora_hal_random_range(60) * 1000u + 60000u);
}

void lan_scene_linkage_deinit(void)
{
    s_went_offline = 0;
    s_role_seen = 0;
    s_inited = 0;
    s_resend_hook = nullptr;
    lan_dev_base_reg_keyed_cb(nullptr);
    scene_linkage_rule_sync_reg_done_cb(nullptr);
    pal_free(s_mag);
    s_mag = nullptr;
    lan_simple_mq_deinit(); // its services belong to this module
    {
        std::lock_guard<std::mutex> l(s_hold_mu);
        lan_linkage_hold_clear();
        lan_linkage_flight_clear();
    }
    {
        std::lock_guard<std::mutex> l(s_wait_mu);
        wait_tab().clear();
    }
    {
        std::lock_guard<std::mutex> l(s_run_mu);
        s_runs.clear();
    }
    s_rules_mark = 0;
    {
        std::lock_guard<std::mutex> l(s_act_mu);
        s_acts.clear();
    }
    {
        std::lock_guard<std::mutex> l(s_mute_mu);
        s_mute_master.clear();
    }
}

namespace {

int lan_scene_cmd_17(const char *data, const char **err)
{
    PR_DEBUG("Rev SCENE CMD. Data:%s", data ? data : "");
    cJSON *root = data ? cJSON_Parse(data) : nullptr;
    const cJSON *gid = cJSON_GetObjectItem(root, "gid");
    const cJSON *sid = cJSON_GetObjectItem(root, "sid");
    if (!cJSON_IsString(gid) || !cJSON_IsString(sid)) {
        PR_ERR("Json err");
        *err = "data format error";
        cJSON_Delete(root);
        return -8;
    }
    int rc = 0;
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (cbs && cbs->scene_action && group_scene_cmd_exec(gid->valuestring, sid->valuestring) != 0) {
        PR_ERR("scene execute fails");
        *err = "scene execute error";
        rc = -1;
    }
    cJSON_Delete(root);
    return rc;
}

int lan_scene_exec_cmd_19(const char *data, const char **err)
{
    PR_DEBUG("Rev Encry FRM_COM_SCENE_EXEC Cmd %s", data ? data : "");
    cJSON *root = data ? cJSON_Parse(data) : nullptr;
    if (!root) {
        PR_ERR("Json err");
        *err = "data format error";
        return -8;
    }
    const cJSON *sid = cJSON_GetObjectItem(root, "sceneId");
    if (!cJSON_IsString(sid)) {
        PR_ERR("sceneId null");
        *err = "data format error";
        cJSON_Delete(root);
        return -8;
    }
    scene_linkage_scene_exe_by_id(sid->valuestring);
    cJSON_Delete(root);
    return 0;
}

} // namespace

int scene_linkage_lan_cmd_init(void)
{
    int rc = lan_pro_cntl_register_cb(17, lan_scene_cmd_17);
    if (rc == 0)
        rc = lan_pro_cntl_register_cb(19, lan_scene_exec_cmd_19);
    if (rc)
        PR_ERR("lan_pro_cntl_register_cb %d", rc);
    return rc;
}
