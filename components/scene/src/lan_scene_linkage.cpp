// LAN scene linkage: executor hooks that forward actions for other gateways' devices, DP reports
// toward the master, execution of received LAN_LINKAGE messages, the cloud fallback, the role
// and cloud-link hooks and the LAN scene commands.
#include "lan_scene_linkage.h"
#include "lan_linkage_outbox.h"
#include "scene_json_text.h"
#include "lan_scene_remote.h"

#include "dev_cntl.h"
#include "group_scene_cmd.h"
#include "gw_base.h"
#include "lan_cluster_base.h"
#include "lan_cluster_master_core.h"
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

// The name pairs a sender with its receiver: LAN_LINKAGE carries actions from the master to a
// node, LAN_DP_REPORT carries reports from a node to the master. Both ends register the same text,
// so a changed name cuts a gateway off from those that keep the old one.
#define LAN_LINKAGE_SVC "LAN_LINKAGE"
#define LAN_DP_REPORT_SVC "LAN_DP_REPORT"

namespace {

// A null gw_id stands for this gateway itself; lan_linkage_master_dp_hook puts in the own id
// before the outbox sees it.
typedef int (*MASTER_DP_HOOK)(const char *dev_id, const char *dps, const char *gw_id, int query);

// Allocated zeroed by lan_scene_linkage_base_init, published through s_mag once the services are
// registered, and freed by lan_scene_linkage_deinit.
struct lan_linkage_mag {
    // 25 characters and the terminator; lan_scene_linkage_base_init refuses longer ids before its
    // strcpy.
    char gw_id[26];
    void *dp_rept_hdl;
    void *linkage_hdl; // null on a gateway that cannot be master
    // Null from the base init until lan_scene_linkage_init sets it. Meanwhile
    // lan_linkage_dp_report_recv parses a member's report but passes it no further; there the
    // pointer serves as a switch, since the outbox is called directly to hand over the rid.
    MASTER_DP_HOOK master_dp_hook;
};

// Null before the base init and after deinit. The entry points that send test it first and answer
// -1.
lan_linkage_mag *s_mag = nullptr;
std::atomic<int> s_inited{0};
// Set at the first nonzero role, so the server update that goes with it is asked for once until
// deinit clears the flag.
std::atomic<int> s_role_seen{0};
// The role of the previous state callback; comparing with it tells a role just taken from a
// repeated callback.
std::atomic<uint8_t> s_last_role{0};
// Remembers that the cloud link was seen down, so the first online report after a start asks for
// no update.
std::atomic<int> s_went_offline{0};
void (*s_resend_hook)(uint32_t, const char *, const char *) = nullptr;
// Tags of the two receive services.
int s_tag_linkage, s_tag_dp_report;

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

// Gives 0 while s_mag is null, whatever the id. gw_id must not be null, since it goes straight to
// strcmp.
int lan_linkage_is_own_gw(const char *gw_id)
{
    return s_mag && !strcmp(gw_id, s_mag->gw_id);
}

// Takes over cmd whatever the result: it is deleted here when there is no send function, else
// handed to send_cmd. Callers must neither use nor delete it afterwards.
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

// On the master every report, its own or a member's, goes to its LAN rules through the outbox.
int lan_linkage_master_dp_hook(const char *dev_id, const char *dps, const char *gw_id, int query)
{
    return lan_outbox_to_rules(gw_id ? gw_id : s_mag->gw_id, dev_id, dps, query, nullptr);
}

// Turns a relative action into an absolute command from the state this gateway holds. With
// {"dp_cmd":{"cid":"a1","dps":1}} and a current value of true it sends
// {"cid":"a1","dps":{"1":false}}. Here "dps" is the DP's number, not an object of values as in a
// plain command.
int toggle_execute(const cJSON *msg)
{
    const cJSON *dp_cmd = cJSON_GetObjectItem(msg, "dp_cmd");
    const cJSON *cid = cJSON_GetObjectItem(dp_cmd, "cid");
    const cJSON *dps = cJSON_GetObjectItem(dp_cmd, "dps");
    // The range is checked before the cast to uint8_t, which would otherwise turn 256 into DP 0. A
    // missing dp_cmd is caught here too, because cJSON's lookups and type tests accept null.
    if (!cJSON_IsObject(dp_cmd) || !cJSON_IsString(cid) || !cJSON_IsNumber(dps) || dps->valueint < 0 ||
        dps->valueint > 255)
        return -2;
    int check = cJSON_IsTrue(cJSON_GetObjectItem(msg, "check"));
    DP_CNTL_S *dp = sf_get_dp_cntl(cid->valuestring, (uint8_t)dps->valueint);
    if (!dp) {
        PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", cid->valuestring, dps->valueint);
        return -1;
    }
    // A DP that is not boolean has nothing to invert: the action is skipped with a warning and
    // counts as done.
    if (dp->dp_desc.prop_tp != PROP_BOOL) {
        PR_WARN("cid:%s, dp id:%d, dp type:%d, don't support toggle.", cid->valuestring, dps->valueint,
                dp->dp_desc.prop_tp);
        return 0;
    }
    int cur = 0;
    // set_prop goes before prop while is_set_flag is set. With neither that flag nor a valid
    // pv_stat, cur stays 0 and the toggle sends true.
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
    // cmd has not been handed over yet on this path, so it must be deleted here.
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

// Moves a numeric DP by one step from its current value, holds the result within min and max, and
// sends it as an absolute value. As in a toggle, "dps" is the DP's number.
int dpstep_execute(const cJSON *msg)
{
    const cJSON *dp_cmd = cJSON_GetObjectItem(msg, "dp_cmd");
    const cJSON *cid = cJSON_GetObjectItem(dp_cmd, "cid");
    const cJSON *f[5];
    const char *names[5] = {"dps", "min", "max", "step", "type"};
    // ok also guards f: the loop stops at the first field that is not a number, leaving the later
    // entries unset, so f may be read only after ok has been tested.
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
    // 64-bit, so that adding or subtracting a step near the limits of int, and the sum of min and
    // max, cannot overflow before the result is clamped.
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
        // With no valid value the step starts from the middle of the range: min 0 and max 100 give
        // 50, and a step of 10 upwards then sends 60.
        v = (mn + mx) / 2;
    }
    PR_DEBUG("dp_value:%d", (int)v);
    // Type 0 steps down and 1 steps up; __lan_action_dpstep_execute fills this field from
    // step_high. Another number ends the action before anything is sent.
    if (f[4]->valueint == 0)
        v -= step;
    else if (f[4]->valueint == 1)
        v += step;
    else {
        PR_ERR("not vild type.");
        return -1;
    }
    // A value past an end is cut to that end: 95 with a step of 10 and a max of 100 gives 105,
    // sent as 100. The lower bound is applied last, so it wins if min is above max.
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

// Runs one received action on this gateway, chosen by act_type. A message without act_type, such
// as master_to_normal builds when as_is is 0, takes the plain DP command path at the end, and so
// does an act_type not named here. The item belongs to the tree lan_linkage_recv parsed and must
// not be freed here.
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
        // The outcome of the scene is not passed back; the 0 below says that the message was well
        // formed and the scene was asked for.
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
        // A copy is needed: dp_cmd is part of the tree that lan_linkage_recv deletes, while
        // send_with_source_6 takes over what it is given.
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
    // The comparison reads the received object itself, so an action skipped here costs no copy and
    // leaves nothing to delete.
    if (cJSON_IsTrue(cJSON_GetObjectItem(item, "check")) && sf_dp_equal_check(dp_cmd)) {
        PR_DEBUG("action check equl, so not send cmd");
        return 0;
    }
    cJSON *cmd = cJSON_Duplicate(dp_cmd, 1);
    if (!cmd)
        return -3;
    return send_with_source_6(cmd);
}

// Takes one report of a member. The sender given by the messaging layer, not a field of the
// message, names the gateway the report is filed under, and so the one its rid is remembered for.
int lan_linkage_dp_report_recv(const cJSON *item, const char *sender)
{
    const cJSON *cid = cJSON_GetObjectItem(item, "cid");
    const cJSON *dps = cJSON_GetObjectItem(item, "dps");
    // Elements of an array arrive here without a type test. For one that is no object the lookups
    // give null, and it is refused here.
    if (!cJSON_IsString(cid) || !cJSON_IsObject(dps) || !sender) {
        PR_ERR("id[%p] dp_cmd[%p] gw_id[%p]", (const void *)cid, (const void *)dps, (const void *)sender);
        return -8;
    }
    // The outbox takes the values as JSON text, so the parsed object is printed again; the text is
    // freed here right after the call.
    char *text = cJSON_PrintUnformatted(dps);
    if (!text)
        return -8;
    // A missing "query" counts as false, so such a report may run rules.
    int query = cJSON_IsTrue(cJSON_GetObjectItem(item, "query"));
    // The member's report id, when it gives one: a re-send of a report is told by it.
    const cJSON *rid = cJSON_GetObjectItem(item, "rid");
    PR_DEBUG("lan dp report of %s from %s: %s", cid->valuestring, sender, text);
    if (s_mag && s_mag->master_dp_hook)
        lan_outbox_to_rules(sender, cid->valuestring, text, query, cJSON_IsString(rid) ? rid->valuestring : nullptr);
    cJSON_free(text);
    return 0;
}

// The handler of both receive services. The address of the tag, not its value, tells them apart,
// so each registration must pass its own variable. A text holds either one object or, when the
// sender merged several, an array of them.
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
    // A single object's result is returned to the messaging layer. In an array a failing item is
    // logged, the items after it still run, and the result stays 0.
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

// Sends one undelivered action through the cloud instead. Plain DP commands and groups go the same
// way, as the dp_cmd object alone, without the message's other fields; a scene goes by its id.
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

// Does nothing before lan_scene_linkage_init sets the hook and after deinit clears it.
void lan_linkage_resend_dispatch(uint32_t cnt, const char *gw_id, const char *text)
{
    if (s_resend_hook)
        s_resend_hook(cnt, gw_id, text);
}

// A minute that began within one master confirmation of the last one heard (5 s, and 1 s for the
// confirmation's way) may have run at the predecessor before it died: a claim leaves it out.
#define LAN_CATCH_UP_MARGIN_MS (LAN_CLS_TICK_MS + 1000)

// A claim of the master role: the timed LAN rules whose minute passed since the master this
// gateway followed was last heard (and a margin) run once (the executor bounds it at
// SCENE_LINKAGE_CATCH_UP_S back). A gateway that followed no master since its own term claims
// without a catch-up.
void claim_catch_up(void)
{
    lan_cluster_node pred;
    uint64_t heard_ms = 0;
    if (lan_cluster_master_pred_get(&pred, &heard_ms) != 0) {
        PR_DEBUG("the master role taken with no predecessor: no timed LAN rule to catch up");
        return;
    }
    uint64_t now_ms = uni_time_get_uptime_ms();
    // Both times are unsigned: without the comparison a heard time later than now would wrap to a
    // huge gap.
    uint64_t gap_ms = now_ms > heard_ms ? now_ms - heard_ms : 0;
    // The gap is measured on the uptime clock and then taken off the wall clock, so a wall clock
    // set in between does not distort its length. It is cut to the wall time itself, which keeps
    // the subtraction below from wrapping when the clock stands near zero.
    uint64_t wall_ms = uni_time_get_posix_ms();
    // The first second whose minute may be caught up, rounded up.
    uint64_t from_ms = wall_ms - (gap_ms < wall_ms ? gap_ms : wall_ms) + LAN_CATCH_UP_MARGIN_MS;
    PR_NOTICE("the master role taken from %s, last heard %u s ago: its timed LAN rules are caught up", pred.id,
              (unsigned)(gap_ms / 1000));
    // Rounded up to whole seconds, so that no part of the margin is lost. With a tick of 5 s the
    // margin is 6000 ms: a wall time of 1000000400 ms and a gap of 30000 ms give 999976400 ms,
    // passed as second 999977.
    int rc = scene_linkage_rule_exe_lan_catch_up((uint32_t)((from_ms + 999) / 1000));
    if (rc != 0)
        PR_ERR("scene_linkage_rule_exe_lan_catch_up %d", rc);
}

// The order matters on a claim: the predecessor is read for the catch-up, the rules are marked
// stale and the wait for members begins, the load is asked for, and the outbox learns the role
// last. Told earlier, the outbox could run its kept reports before the wait that should hold them.
void __cluster_state_change(uint8_t role, const lan_cluster_node *master)
{
    (void)master;
    PR_DEBUG("__cluster_state_change  -> %d", role);
    // The exchange is reached when the role is nonzero, so a callback without a role does not use
    // up the one request.
    if (role != 0 && !s_role_seen.exchange(1))
        scene_linkage_update_from_server(1, 60000);
    // The master runs the LAN rules: the stored ones go to the executor (whose conditions on other
    // gateways' devices make the list each member is asked to report), once. A gateway that just
    // took the role holds the LAN rules it could take as a member (those naming the home's
    // gateways): they are parsed again as master at once, and fetched again once its members have
    // joined it (before, the changed rules naming them would be refused); reports wait for them.
    uint8_t last = s_last_role.exchange(role);
    // A repeated callback with the master role must not catch up again, or timed rules could run
    // twice.
    if (role == LAN_CLUSTER_ROLE_MASTER && last != LAN_CLUSTER_ROLE_MASTER)
        claim_catch_up();
    if (role == LAN_CLUSTER_ROLE_MASTER) {
        // Both steps belong to a role just taken. Without an initialised rule synchronisation
        // there are no rules to mark, and no wait is begun.
        if (last != LAN_CLUSTER_ROLE_MASTER && scene_linkage_rule_sync_is_inited()) {
            scene_linkage_rule_sync_rules_stale(1);
            lan_outbox_await_members();
        }
        // Outside the test above: this is asked at each callback with the master role, not just
        // when the role was taken.
        scene_linkage_rule_load_async(1);
    }
    // Called for each role, since the outbox also has to act when this gateway leaves the master
    // role.
    lan_outbox_role(role);
}

// The master's member list (the gateways that were joining it have joined).
void __member_list_change(const char (*)[LAN_CLUSTER_ID_LEN + 1], int)
{
    // The role tested is the one the last state callback stored, so a list reported before that
    // callback ends no wait.
    if (s_last_role.load() == LAN_CLUSTER_ROLE_MASTER)
        lan_outbox_members_joined();
}
std::atomic<int> s_list_cb_registered{0}; // the node list's table has no removal: once a process

// Every DP report of this gateway (object and state reports) goes toward the master, whether or
// not it reached the cloud. The device id is the report record's first field; none names the
// gateway itself.
int lan_linkage_dp_rept_post_cb(int result, const dp_rept_cb_data *d)
{
    (void)result;
    // Other report types are left out. This also protects the cast below, which relies on the
    // layout of the object and state records.
    if (!d || !d->rept || !d->dps_str || (d->rept_type != DP_REPT_OBJ && d->rept_type != DP_REPT_STAT))
        return 0;
    // Reads the first member of the record through a cast, whichever of the two types it is. If
    // either record stops beginning with the device id pointer, this still compiles and reads
    // something else.
    const char *id = *(const char *const *)d->rept;
    // Both forms answer a read, the cloud's ("query") and the gateway's own ("sync": its status
    // reads, as after its start): the master runs no rule for either.
    scene_linkage_lan_dp_cmd_send(id ? id : "", d->dps_str, d->form != 0);
    return 0;
}
std::atomic<int> s_rept_cb_registered{0}; // the DP engine's table has no removal: once a process

// Builds and sends an as-is LAN_LINKAGE message for an action.
int forward(const char *gw_id, const std::string &msg)
{
    return master_to_normal(gw_id, 1, msg.c_str(), 0);
}

// Decides where an action runs. 1: it is for another gateway and the caller goes on to forward it.
// 0 with *local set to 1: it is this gateway's own and the executor runs it itself. -2: a null
// argument. The hooks return anything but 1 unchanged.
int hook_common(const action *act, int *local)
{
    if (!act || !local) {
        PR_WARN(" action[%p] is_local[%p] ", (const void *)act, (const void *)local);
        return -2;
    }
    // An action that names no gateway counts as this gateway's own.
    if (!act->parentDevId || lan_linkage_is_own_gw(act->parentDevId)) {
        *local = 1;
        return 0;
    }
    *local = 0;
    return 1;
}

} // namespace

// Joins texts into one JSON array: {"a":1} and {"b":2} become [{"a":1},{"b":2}]. Each text must be
// one complete object, as lan_linkage_recv gives each element to its handler. On 0 the caller owns
// *out, allocated with pal_malloc; on an error *out is untouched.
int lan_linkage_msg_merge(const char **texts, int cnt, char **out)
{
    if (!texts || !out || cnt < 1)
        return -2;
    // The count is cut before the loop, so that the closing bracket follows the last text that is
    // really added.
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

// An action for another gateway: handed to reliable messaging, whose hold for a peer keeps it
// until that gateway is this master's member and keyed.
int send_action(const char *gw_id, const std::string &buf)
{
    return lan_msg_send(s_mag->linkage_hdl, gw_id, buf);
}

// The messaging layer's merge: up to three queued texts into one array text.
void lan_linkage_reli_merge(lan_msg_merge_rec *rec, void *)
{
    // The loop below stops at the array's size as well as at the record's count, so a larger count
    // cannot write past it.
    const char *texts[LAN_MSG_MERGE_MAX];
    for (uint8_t i = 0; i < rec->cnt && i < LAN_MSG_MERGE_MAX; i++)
        texts[i] = (const char *)rec->data[i];
    // When merging fails, rec->merged is left as the messaging layer set it.
    char *out = nullptr;
    if (lan_linkage_msg_merge(texts, rec->cnt, &out) == 0)
        rec->merged = out;
}

// data is the text that was queued, or the array lan_linkage_reli_merge made of several, so the
// hook has to accept both forms.
void lan_linkage_try_failed(uint8_t tries, const char *gw_id, void *data)
{
    lan_linkage_resend_dispatch(tries, gw_id, (const char *)data);
}

} // namespace

// Queues a message for another gateway. With as_is the text is the whole message; otherwise it
// becomes the dp_cmd, so {"cid":"a1","dps":{"1":true}} with check gives
// {"dp_cmd":{"cid":"a1","dps":{"1":true}}, "check": true}. The text is inserted unescaped and must
// be valid JSON. 0 means queued, not carried out.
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
    // A device that need not be reported ends here with 0, so a caller cannot tell it from a
    // report that was kept.
    if (!lan_dp_report_subdev_need_report(dev_id)) {
        PR_DEBUG("id %s not report", dev_id);
        return 0;
    }
    // Kept in the outbox until the master can take it, then sent, with its report id.
    return lan_outbox_to_master(dev_id, dps, query);
}

// Routes one report of this gateway's devices by its role: a member's goes to the outbox for the
// master, the master's own goes to its rules through the hook. What remains is kept for a master
// if one is known or the cluster runs here.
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
    if (role == LAN_CLUSTER_ROLE_MASTER && s_mag->master_dp_hook)
        return s_mag->master_dp_hook(dev_id, dps, s_mag->gw_id, query);
    // No master yet: kept for the one to come where the cluster runs here; else nothing to send it to.
    lan_cluster_node self;
    // The node is read just to learn whether there is one; its contents are not used. When a
    // master is known the call is skipped and the report is kept.
    if (!master.id[0] && lan_dev_base_get_node(&self) != 0) {
        PR_DEBUG("not found master id[%s] dp_cmd[%s]", dev_id, dps);
        return 0;
    }
    return normal_to_master(dev_id, dps, query);
}

int scene_linkage_dp_detect_lan(const char *dev_id, const char *dps, const char *gw_id, uint8_t linkage_type)
{
    return scene_linkage_dp_rept_detect(dev_id, dps, gw_id, linkage_type, 0);
}

// Nonzero when this gateway is the master, the cluster has been unchanged for at least 30 s, and
// gw_id is this gateway or one the node list knows (is_known gives 0 for those).
int lan_linkage_dp_sync_node_check(const char *gw_id)
{
    if (!is_master() || !gw_id)
        return 0;
    uint32_t now = 0;
    uni_get_system_time(&now, nullptr);
    uint32_t changed = 0;
    lan_cluster_base_get_change_time(&changed);
    // With a last change at second 1000 the answer is 0 up to second 1029; from 1030 on the id
    // decides.
    if (now - changed <= 29)
        return 0;
    return (s_mag && !strcmp(gw_id, s_mag->gw_id)) || lan_cluster_node_info_is_known(gw_id) == 0;
}

int lan_linkage_dp_sync_rsp_hook_set(void (*rsp)(const char *gw_id, const char *text))
{
    lan_dp_report_rsp_hook_set(rsp);
    return 0;
}

// Same contract as hook_common, for a plain DP command: *local set to 1 with 0 leaves the command
// to the executor, otherwise the result is that of queueing it. cmd goes into the message as it
// stands, so it must be a JSON object text.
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
    // "dps" is written as a bare number, the form toggle_execute reads. The present value is not
    // sent: the gateway that owns the device works out the new one.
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
    // Room enough with 32-bit values: the fixed text is 34 characters and five numbers take at
    // most 55, 89 in all before the terminator.
    char nums[128];
    // The closing brace here ends dp_cmd, so that act_type and check land beside it, where
    // lan_linkage_item_exec looks for them. DP 3 with range 0 to 100 and step 10 upwards gives
    // "dps":3,"min":0, "max":100, "step":10, "type":1}.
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
    // cmd is inserted unescaped; the receiver refuses the message unless it is a JSON object.
    return forward(act->parentDevId, std::string("{\"dp_cmd\":") + act->cmd + ", \"act_type\": \"group\"}");
}

int __lan_action_rule_trigger_execute(const action *act, int *local)
{
    int rc = hook_common(act, local);
    if (rc != 1)
        return rc;
    // The rule's id travels as sceneId, which the receiving gateway passes to
    // scene_linkage_scene_exe_by_id.
    return forward(act->parentDevId, "{\"sceneId\":\"" + esc(act->rule_id) + "\", \"act_type\": \"scene\"}");
}

int __lan_action_scene_execute(const action *act, int *local)
{
    int rc = hook_common(act, local);
    if (rc != 1)
        return rc;
    // Checked after hook_common, so an action of this gateway itself returns 0 with *local set
    // before its ids are looked at.
    if (!act->gid || !act->sid)
        return -2;
    return forward(act->parentDevId,
                   "{\"gid\":\"" + esc(act->gid) + "\", \"sid\":\"" + esc(act->sid) + "\", \"act_type\": \"local_scene\"}");
}

void lan_linkage_resend_hook(uint32_t cnt, const char *gw_id, const char *text)
{
    PR_DEBUG("lan_msg_resend cnt [%u] gw_id [%s]", cnt, gw_id ? gw_id : "");
    // The cloud is tried at one count alone. Going on at each failed try would send the same
    // command several times.
    if (cnt != 2)
        return;
    if (!gw_id || !text) {
        PR_ERR("param is NULL");
        return;
    }
    // Without the cloud link nothing is sent or kept here, and calls with later counts do not make
    // up for it.
    if (!mqc_get_conn_stat()) {
        PR_DEBUG("mqc not con");
        return;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse [%s] error", text);
        return;
    }
    // A merged text holds actions for the same gateway, so each element is sent by itself to the
    // same gw_id.
    if (cJSON_IsObject(root))
        lan_linkage_cloud_fallback_item(cnt, gw_id, root);
    else if (cJSON_IsArray(root))
        for (cJSON *it = root->child; it; it = it->next)
            lan_linkage_cloud_fallback_item(cnt, gw_id, it);
    else
        PR_ERR("qx_cJSON_Parse type[%u] error", (unsigned)root->type);
    cJSON_Delete(root);
}

// Registers the messaging services and starts the outbox. Which services depends on whether this
// gateway can be master: such a one also receives reports and sends actions. A second call returns
// 0 and ignores its gw_id.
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
    // These three belong to the outbox, which finds its records by the arg given with each
    // message.
    send.merge = lan_outbox_msg_merge;
    send.result = lan_outbox_msg_result;
    send.free_cb = lan_outbox_msg_free;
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
        // The send record is used again, so the outbox's callbacks must be replaced: lan_msg_send
        // gives a null arg, and its texts are no outbox records.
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
    // Registered on each gateway, also one that can be master, since it may be a member and then
    // has to carry out the master's actions.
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
    // The flag outlives deinit, so a later init does not register the callback twice and get each
    // report twice. A failed registration clears it again, which lets the next init try once more.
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
    // Started before s_mag is published, so that a report let through by the s_mag test finds a
    // running outbox.
    lan_outbox_init(mag->gw_id, mag->dp_rept_hdl);
    s_mag = mag;
    return 0;
}

// A result of 0 does not prove a start: a failed base init is logged and also gives 0. s_inited
// then stays 0, so lan_scene_linkage_is_inited tells the two apart and a later call tries again.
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
    if (!s_list_cb_registered.exchange(1) && lan_cluster_node_info_reg_list_cb(__member_list_change) != 0)
        s_list_cb_registered = 0;
    // The executor calls these six for an action before running it; what they store in *local
    // tells it whether the action is its own.
    scene_linkage_lan_dp_issue_hook_reg(__lan_action_set_execute);
    scene_linkage_lan_toggle_hook_reg(__lan_action_toggle_execute);
    scene_linkage_lan_dpstep_hook_reg(__lan_action_dpstep_execute);
    scene_linkage_lan_group_hook_reg(__lan_action_group_execute);
    scene_linkage_lan_rule_trigger_hook_reg(__lan_action_rule_trigger_execute);
    scene_linkage_lan_scene_hook_reg(__lan_action_scene_execute);
    // s_mag is not null here, because lan_scene_linkage_base_init has just returned 0.
    s_mag->master_dp_hook = lan_linkage_master_dp_hook;
    s_resend_hook = lan_linkage_resend_hook;
    // These three wake the outbox: the master has this gateway's key, the master was heard, and a
    // rule load has finished. Deinit takes the same three back.
    lan_dev_base_reg_keyed_cb(lan_outbox_master_keyed);
    lan_cluster_master_reg_heard_cb(lan_outbox_master_heard);
    scene_linkage_rule_sync_reg_done_cb(lan_outbox_rules_done);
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
    // The cluster is told of both changes, before the early return for a lost link.
    lan_cluster_master_node_report(online);
    if (!online) {
        s_went_offline = 1;
        return;
    }
    // The exchange uses up the flag, so one outage leads to one update however often online is
    // reported. The random part spreads the requests of gateways that come back together: a draw
    // of 7 gives 67000.
    if (s_went_offline.exchange(0))
        scene_linkage_update_from_server(1, kora_hal_random_range(60) * 1000u + 60000u);
}

// Clears the state in the order users must stop: first the hooks and callbacks, then s_mag, then
// messaging and the outbox. The two registration flags stay set, as their callbacks stay in tables
// without removal; a DP report that still arrives finds s_mag null and is refused.
void lan_scene_linkage_deinit(void)
{
    s_went_offline = 0;
    s_role_seen = 0;
    s_last_role = 0;
    s_inited = 0;
    s_resend_hook = nullptr;
    lan_dev_base_reg_keyed_cb(nullptr);
    lan_cluster_master_reg_heard_cb(nullptr);
    scene_linkage_rule_sync_reg_done_cb(nullptr);
    pal_free(s_mag);
    s_mag = nullptr;
    lan_simple_mq_deinit(); // its services belong to this module
    lan_outbox_deinit();
}

namespace {

// Runs a local scene named by gid and sid. *err is set on failure alone, to a constant text the
// caller must not free.
int lan_scene_cmd_17(const char *data, const char **err)
{
    PR_DEBUG("Rev SCENE CMD. Data:%s", data ? data : "");
    cJSON *root = data ? cJSON_Parse(data) : nullptr;
    const cJSON *gid = cJSON_GetObjectItem(root, "gid");
    const cJSON *sid = cJSON_GetObjectItem(root, "sid");
    // Null data, a text that does not parse and a missing field all end here: cJSON's lookup gives
    // null for a null root, and cJSON_Delete accepts null.
    if (!cJSON_IsString(gid) || !cJSON_IsString(sid)) {
        PR_ERR("Json err");
        *err = "data format error";
        cJSON_Delete(root);
        return -8;
    }
    int rc = 0;
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    // Without a scene_action callback the scene is not run and the command still answers 0.
    if (cbs && cbs->scene_action && group_scene_cmd_exec(gid->valuestring, sid->valuestring) != 0) {
        PR_ERR("scene execute fails");
        *err = "scene execute error";
        rc = -1;
    }
    cJSON_Delete(root);
    return rc;
}

// Starts a scene by its sceneId. As the outcome of the scene is not passed back, the errors
// answered here concern the format of the data.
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
    // Command 19 is registered only after 17 succeeded, so the returned code is that of the first
    // failure; 17 stays registered when 19 fails.
    int rc = lan_pro_cntl_register_cb(17, lan_scene_cmd_17);
    if (rc == 0)
        rc = lan_pro_cntl_register_cb(19, lan_scene_exec_cmd_19);
    if (rc)
        PR_ERR("lan_pro_cntl_register_cb %d", rc);
    return rc;
}
