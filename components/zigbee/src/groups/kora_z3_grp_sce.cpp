// Groups and Scenes responses of the devices: they end the group or scene operation the gateway
// core waits for, only when they come from the device the operation waits for; an Add Scene
// Response of a device without private DPs is a key-binding result, reported as raw DP 102.
#include "kora_z3_codec.h"
#include "kora_z3_grp_sce_wait.h"
#include "kora_z3_grp_scene.h"
#include "kora_z3_uddd.h"

#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

// Guards s_wait. finish and fail work on a copy after it is released, so what they call cannot
// block on it.
std::mutex s_mu;
z3_grp_sce_wait s_wait;

// A snapshot of the pending operation; false when none matches the flag or the device.
bool pending(bool groups, const char *dev_id, z3_grp_sce_wait *w)
{
    // Stays held across kora_z3_grp_sce_waiting, which takes the flag mutex of the other module.
    // The lock order is therefore this one first, then that one.
    std::lock_guard<std::mutex> g(s_mu);
    *w = s_wait;
    if (!(groups ? w->grp_syn_flag : w->sce_syn_flag)) {
        // No operation recorded here: the answer may end an awaited request of the group and
        // scene module, which checks the device itself.
        if (dev_id && kora_z3_grp_sce_waiting(groups ? Z3_SYN_GRP : Z3_SYN_SCE)) {
            // A zeroed record has no handle, which is what sends finish and fail to module_answer.
            // The device id filled in is the answer's own, to be compared over there.
            memset(w, 0, sizeof *w);
            w->grp_syn_flag = groups;
            w->sce_syn_flag = !groups;
            snprintf(w->dev_id, sizeof w->dev_id, "%s", dev_id);
            return true;
        }
        PR_DEBUG(groups ? "grp_syn_flag is 0.\n" : "sce_syn_flag is 0.\n");
        return false;
    }
    if (!dev_id || strncmp(w->dev_id, dev_id, sizeof w->dev_id)) {
        PR_ERR("device id not match.");
        return false;
    }
    return true;
}

// An awaited request of the group and scene module (no handle here) takes the result there.
int module_answer(const z3_grp_sce_wait *w, int result)
{
    int r = kora_z3_grp_sce_answer(w->grp_syn_flag ? Z3_SYN_GRP : Z3_SYN_SCE, w->dev_id, result);
    if (r != 0)
        PR_ERR("device id not match.");
    return r;
}

void finish(const z3_grp_sce_wait *w)
{
    if (!w->hdl) {
        module_answer(w, Z3_WAIT_OK);
        return;
    }
    int r = notify_handle_finish(w->hdl);
    if (r != 0)
        PR_ERR("notify_handle_finish op_ret:%d", r);
}

// The kind is stored before the notify call, because the waiting side may read it as soon as it
// wakes.
void fail(const z3_grp_sce_wait *w, int kind)
{
    if (!w->hdl) {
        module_answer(w, kind); // the kinds are the wait results 1, 3 and 5
        return;
    }
    if (w->err_kind)
        *w->err_kind = kind;
    int r = notify_handle_error(w->hdl);
    if (r != 0)
        PR_ERR("notify_handle_error op_ret:%d", r);
}

// ZCL status 0x89, no space left, gives 1. Status 0x87, invalid value, gives 3 when a scene is
// being added. The rest give 5, so 0x87 in an Add Group Response also gives 5.
int kind_of(uint8_t status, bool scene_add)
{
    return status == 0x89 ? 1 : scene_add && status == 0x87 ? 3 : 5;
}

} // namespace

// Copies the record in, or clears it for null. finish and fail do not reset it, so it keeps
// matching answers until the owner clears or replaces it.
void kora_z3_grp_sce_wait_set(const z3_grp_sce_wait *w)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (w)
        s_wait = *w;
    else
        memset(&s_wait, 0, sizeof s_wait);
}

// Ends the pending operation from a status that did not come through kora_z3_grp_sce_report. No
// device id is passed in, so none is compared.
void kora_z3_grp_add_scene_result(uint8_t status, uint16_t grp_id, uint8_t sce_id)
{
    z3_grp_sce_wait w;
    {
        std::lock_guard<std::mutex> g(s_mu);
        w = s_wait;
    }
    if (status == 0) {
        PR_DEBUG("group %d add scene %d success", grp_id, sce_id);
        finish(&w);
    } else {
        PR_ERR("group %d add scene %d error:0x%x", grp_id, sce_id, status);
        fail(&w, kind_of(status, true));
    }
}

// Returns -1 when neither a binding nor a scene operation is pending. Otherwise it returns 0, also
// for a failed binding: that failure travels through fail as kind 5.
int kora_z3_grp_sce_bind_result(int ok)
{
    z3_grp_sce_wait w;
    {
        std::lock_guard<std::mutex> g(s_mu);
        w = s_wait;
    }
    if (!w.bind_flag && !w.sce_syn_flag)
        return -1;
    if (ok)
        finish(&w);
    else
        fail(&w, 5);
    return 0;
}

// Returns 0 once an answer was taken, even if its status reports a failure. It returns -1 for a
// payload too short or an answer nobody waits for, and -4 for a cluster or command not handled
// here.
int kora_z3_grp_sce_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload, int)
{
    if (!msg)
        return -1;
    // Status, group id, scene id: a shorter payload is dropped.
    const uint16_t need = msg->cluster_id == 0x0005 ? 4 : 3;
    if (msg->cluster_id != 0x0004 && msg->cluster_id != 0x0005) {
        PR_ERR("Don't support clusterId: 0x%x.\n", msg->cluster_id);
        return -4;
    }
    if (!payload || msg->data_len < need) {
        PR_ERR("group/scene response too short: %u", (unsigned)msg->data_len);
        return -1;
    }
    const uint8_t st = payload[0];
    // Low byte first: 0x34 0x12 is group 0x1234.
    const uint16_t gid = (uint16_t)(payload[1] | payload[2] << 8);
    z3_grp_sce_wait w;
    if (msg->cluster_id == 0x0004) {
        if (!pending(true, dev_id, &w))
            return -1;
        PR_DEBUG("%s grp opt info:GrpId[0x%04x(%d)] Cmd[0x%02x] Stat[0x%02x]", dev_id, gid, gid, msg->cmd_id, st);
        if (msg->cmd_id == 0x00) {
            // 0x8A says the group is already on the device. The wanted state holds, so a repeated
            // add counts as success.
            if (st == 0 || st == 0x8A) {
                PR_DEBUG("add group %d endpoint:%d success", gid, msg->src_endpoint);
                finish(&w);
            } else {
                PR_ERR("add group %d endpoint:%d error:0x%x", gid, msg->src_endpoint, st);
                fail(&w, kind_of(st, false));
            }
        } else if (msg->cmd_id == 0x03) {
            // 0x8B says there was nothing to remove, which is the wanted end state; the scene
            // removal below treats it the same way.
            if (st == 0 || st == 0x8B) {
                PR_DEBUG("delete group %d endpoint:%d success", gid, msg->src_endpoint);
                finish(&w);
            } else {
                PR_ERR("delete group %d endpoint:%d error:0x%x", gid, msg->src_endpoint, st);
                fail(&w, 5);
            }
        } else {
            PR_ERR("Don't support groups cmd: 0x%x.\n", msg->cmd_id);
            return -4;
        }
        return 0;
    }
    const uint8_t sid = payload[3];
    if (!pending(false, dev_id, &w))
        return -1;
    PR_DEBUG("%s secne opt info:Uddd[0x%08x] Gid[%d] Sid[%d] Cmd[0x%02x] Stat[0x%02x]", dev_id, uddd, gid, sid,
             msg->cmd_id, st);
    switch (msg->cmd_id) {
    case 0x02:
        if (st == 0 || st == 0x8B) {
            PR_DEBUG("group %d delete scene %d success", gid, sid);
            finish(&w);
        } else {
            PR_ERR("group %d delete scene %d error:%x", gid, sid, st);
            fail(&w, 5);
        }
        return 0;
    case 0x04:
        if (st == 0) {
            PR_DEBUG("group %d add scene %d success", gid, sid);
            finish(&w);
        } else {
            PR_ERR("group %d add scene %d error:0x%x", gid, sid, st);
            fail(&w, kind_of(st, true));
        }
        return 0;
    case 0x00: {
        // These two classes get their scenes from kora_z3_sce_dp_scene_add, which can send Add
        // Scene (0x00) instead of Store Scene (0x04), so this answer ends that wait. For the other
        // devices the answer is turned into a DP report below.
        if (kora_z3_uddd_is_private_dp(uddd) || kora_z3_uddd_is_std_reliable(uddd)) {
            if (st == 0) {
                PR_DEBUG("group %d add scene %d success", gid, sid);
                finish(&w);
            } else {
                PR_ERR("group %d add scene %d error:0x%x", gid, sid, st);
                fail(&w, kind_of(st, true));
            }
            return 0;
        }
        uint8_t res = st == 0 ? 0 : 1;
        if (st == 0)
            PR_DEBUG("button bind group %d and scene %d success", gid, sid);
        else
            PR_ERR("button bind group %d and scene %d fail.ret=0x%x.", gid, sid, st);
        // The report carries one byte, 0 for success and 1 for any failure, so the exact status is
        // found in the log alone. A report that fails is logged too, and the answer still counts
        // as taken.
        int r = kora_z3_dev_dp_report_sync(dev_id, 102, &res, 1, 3);
        if (r != 0)
            PR_ERR("report_dev_dp_raw_sync op_ret:%d", r);
        return 0;
    }
    default:
        PR_ERR("Don't support groups cmd: 0x%x.\n", msg->cmd_id);
        return -4;
    }
}
