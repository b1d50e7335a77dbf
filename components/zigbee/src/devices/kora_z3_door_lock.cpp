// Door locks (kit type 9): rex locks (sub-type 1) hand their raw DPs to the rex lock-encryption
// line and report its answers; sub-type 2 locks with the Door Lock commands and reports Yale
// events; other locks only report, their events as time-stamped texts.
#include "kora_z3_codec.h"
#include "kora_z3_lock_encrypt.h"

#include "pal_log.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr uint8_t DIRECT = Z3_SEND_DIRECT, ANY = Z3_DT_ANY;
constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_STRING = 2, V_ENUM = 3;
constexpr uint16_t DOOR_LOCK = 0x0101, ALARMS = 0x0009;
constexpr uint8_t REX_DP_AT_ONCE = 121, REX_DP_BOOL = 122;
constexpr uint8_t YALE = 2;

// DP 101: unlock (0x01) for 1, lock (0x00) for anything else.
constexpr z3_dn_row k_yale_unlock = {101, 101, DOOR_LOCK, 2, 0x01, Z3_DN_CMD_IF_VALUE, 0, 0, 1, DIRECT, 1,
                                     Z3_SCE_NONE, 0, ANY};
constexpr z3_dn_row k_yale_lock = {101, 101, DOOR_LOCK, 2, 0x00, Z3_DN_CMD, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY};
constexpr z3_dn_codec c_yale = {"Door lock set", nullptr, nullptr, 0, nullptr, 0,
                                Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_EP1_FIRST};

int rex_down(void **cmd, uint8_t kind)
{
    if (kind != 0) {
        PR_ERR("rex lock takes raw dps only");
        return -1;
    }
    const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)*cmd;
    if (raw->len > REX_DATA_MAX) {
        PR_ERR("data is too long, %d", (int)raw->len);
        return -2;
    }
    rex_encrypt_cmd rc;
    memset(&rc, 0, sizeof rc);
    if (raw->cid)
        snprintf(rc.dev_addr, sizeof rc.dev_addr, "%s", raw->cid);
    memcpy(rc.data, raw->data, raw->len);
    rc.data_len = (uint16_t)raw->len;
    rc.cmd = raw->dpid;
    rc.kind = REX_KIND_ENCRYPT;
    const bool urgent = raw->dpid == REX_DP_AT_ONCE;
    rc.max_sends = urgent ? 2 : 3;
    rc.result_kind = urgent ? REX_RESULT_DP : REX_RESULT_ACK;
    rc.urgent = urgent ? 1 : 0;
    int r = rex_encrypt_process_cmd(&rc, kora_z3_get_rex_encrypt_ctx());
    if (r != 0)
        PR_ERR("rex_encrypt_process_cmd err:%d", r);
    return r;
}

int yale_down(void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (kind == 0) {
        PR_ERR("raw dp not taken by door lock");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    if (kora_z3_sce_list_ep1(obj) != 0)
        return -1;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        PR_DEBUG("the dp id = %d", dp->dpid);
        if (dp->dpid != 101) {
            PR_ERR("Dp id is invalid, dpid = %d.\n", dp->dpid);
            return -1;
        }
        int r = kora_z3_dn_row_send(&c_yale, &k_yale_unlock, dp, msg);
        if (r == 2)
            r = kora_z3_dn_row_send(&c_yale, &k_yale_lock, dp, msg);
        if (r != 0)
            return -1;
    }
    return 0;
}

// ---- Uplink ----
void append_i(uint8_t dpid, uint8_t tp, int32_t v, obj_dp_data *dps, uint32_t *cnt)
{
    kora_z3_dp_data_append(dpid, tp, &v, 4, 0, dps, cnt);
}

// The local date and time as "YYYY-MM-DD hh:mm:ss".
void local_time_text(char *out, size_t n)
{
    POSIX_TM_S tm;
    memset(&tm, 0, sizeof tm);
    uni_sum_time_get(0, &tm);
    snprintf(out, n, "%04d-%02d-%02d %02d:%02d:%02d", (int)tm.tm_year + 1900, (int)tm.tm_mon + 1, (int)tm.tm_mday,
             (int)tm.tm_hour, (int)tm.tm_min, (int)tm.tm_sec);
}

void append_text(uint8_t dpid, const char *text, obj_dp_data *dps, uint32_t *cnt)
{
    kora_z3_dp_data_append(dpid, V_STRING, text, (uint32_t)strlen(text), 0, dps, cnt);
}

void append_alarm(int alarm, obj_dp_data *dps, uint32_t *cnt)
{
    char t[80], text[96];
    local_time_text(t, sizeof t);
    snprintf(text, sizeof text, "%s %03d", t, alarm);
    append_text(105, text, dps, cnt);
}

void operation_event(const z3_zcl_msg *msg, uint32_t uddd, const uint8_t *p, obj_dp_data *dps, uint32_t *cnt)
{
    if (msg->data_len < 6) {
        PR_ERR("operation event too short, len:%d", msg->data_len);
        return;
    }
    const uint8_t src = p[0], code = p[1];
    const uint16_t user = (uint16_t)(p[2] | p[3] << 8);
    PR_DEBUG("...ucOpeEventSrc:%d ucOpeEventCode:%d usUserId:%d ucPin:%d uiZigbeeTime:%d ", src, code, user, p[4],
             p[5]);
    if (kora_z3_uddd_subtype(uddd) == YALE) {
        if (code == 2 || code == 14) {
            PR_DEBUG("Yale door unlock");
            append_i(101, V_BOOL, 1, dps, cnt);
            static const uint8_t k_src_dp[5] = {2, 41, 7, 5, 1};
            if (src < 5)
                append_i(k_src_dp[src], V_VALUE, user, dps, cnt);
            else
                PR_ERR("not support event source = %d", src);
        } else if (code == 1 || code == 7 || code == 10 || code == 13) {
            PR_DEBUG("Yale door lock");
            append_i(101, V_BOOL, 0, dps, cnt);
        }
        return;
    }
    if (code == 1 || code == 2 || code == 9) {
        char t[80], text[96];
        local_time_text(t, sizeof t);
        snprintf(text, sizeof text, "%s %02d %05d", t, src, user);
        append_text(104, text, dps, cnt);
        if (kora_z3_uddd_is_rex_lock(uddd) && code != 1)
            append_i(106, V_BOOL, 1, dps, cnt);
    } else if (code == 5) {
        append_alarm(4, dps, cnt);
    } else if (code == 16) {
        append_alarm(7, dps, cnt);
    } else {
        PR_WARN("Don't support event code: 0x%x.\n", code);
    }
}

void programming_event(const z3_zcl_msg *msg, const uint8_t *p, obj_dp_data *dps, uint32_t *cnt)
{
    if (msg->data_len < 12) {
        PR_ERR("programming event too short, len:%d", msg->data_len);
        return;
    }
    PR_DEBUG("...ucOpeEventSrc:%d ucOpeEventCode:%d usUserId:%d ucPin:%d", p[0], p[1], p[2] | p[3] << 8, p[4]);
    PR_DEBUG("...ucUserType:%d ucUserSataus:%d", p[5], p[6]);
    PR_DEBUG("...ucOpeValueStrLen:%d", p[11]);
    if (p[1] == 1)
        append_i(9, V_ENUM, 6, dps, cnt);
    else
        PR_ERR("Don't support event: 0x%x.\n", p[1]);
}

void alarm_cmd(const z3_zcl_msg *msg, uint32_t uddd, const uint8_t *p, obj_dp_data *dps, uint32_t *cnt)
{
    if (msg->cmd_id != 0x00) {
        PR_ERR("Don't support cmd: 0x%x.\n", msg->cmd_id);
        return;
    }
    if (msg->data_len < 3) {
        PR_ERR("alarm too short, len:%d", msg->data_len);
        return;
    }
    const uint16_t cl = (uint16_t)(p[1] | p[2] << 8);
    PR_DEBUG("...ucAlarmCode:%d usAlarmClusterId:0x%04x ", p[0], cl);
    if (kora_z3_uddd_subtype(uddd) != YALE)
        return;
    if (cl != DOOR_LOCK) {
        PR_ERR("not support this AlarmClusterId = 0x%04x", cl);
        return;
    }
    append_i(9, V_ENUM, p[0], dps, cnt);
}

} // namespace

int kora_z3_DevDataDown_DoorLock(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -2;
    if (kora_z3_uddd_is_rex_lock(uddd))
        return rex_down(cmd, kind);
    if (kora_z3_uddd_subtype(uddd) == YALE)
        return yale_down(cmd, kind, msg);
    return 0; // the other locks are only reported on
}

void kora_z3_data_report_door_lock(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!msg || !dev_id || (msg->data_len && !payload))
        return;
    PR_DEBUG("sQxApsFrameTmp->sHeader.comdType :0x%x.\n", msg->cmd_type);
    if (msg->cmd_type == 1)
        kora_z3_data_report_door_lock_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        kora_z3_data_report_door_lock_cmd(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 3)
        kora_z3_data_report_rex_lock(msg, dev_id, uddd, payload);
    else
        PR_WARN("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}

void kora_z3_data_report_door_lock_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cluster_id != DOOR_LOCK) {
        PR_ERR("Don't support clusterid: 0x%x in door lock.\n", msg->cluster_id);
        return;
    }
    uint32_t st = 0;
    int32_t n = 0;
    if (kora_z3_attr_u32(msg, payload, 0x0000, &st, &n) != 0 || n < 1)
        return;
    st &= 0xFF;
    PR_DEBUG("ucLockState = 0x%x.\n", (unsigned)st);
    obj_dp_data dp;
    uint32_t cnt = 0;
    if (kora_z3_uddd_subtype(uddd) == YALE) {
        append_i(101, V_BOOL, st == 2, &dp, &cnt);
    } else if (kora_z3_uddd_is_rex_lock(uddd) && st == 2) {
        PR_DEBUG("rex lock unlock report 106 use event");
    } else {
        append_i(106, V_BOOL, st == 2, &dp, &cnt);
    }
    kora_z3_up_report(msg, dev_id, &dp, cnt, 0);
}

void kora_z3_data_report_door_lock_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    obj_dp_data dps[4];
    uint32_t cnt = 0;
    if (msg->cluster_id == DOOR_LOCK) {
        if (msg->cmd_id == 0x20)
            operation_event(msg, uddd, payload, dps, &cnt);
        else if (msg->cmd_id == 0x21)
            programming_event(msg, payload, dps, &cnt);
        else
            PR_ERR("Don't support cmd: 0x%x.\n", msg->cmd_id);
    } else if (msg->cluster_id == ALARMS) {
        alarm_cmd(msg, uddd, payload, dps, &cnt);
    } else {
        PR_ERR("Wraing: Don't support cluster id: 0x%x.\n", msg->cluster_id);
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}

void kora_z3_data_report_rex_lock(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!kora_z3_uddd_is_rex_lock(uddd))
        return;
    if (msg->data_len == 0) {
        PR_ERR("bufLen:%d error", msg->data_len);
        return;
    }
    rex_encrypt_node res;
    memset(&res, 0, sizeof res);
    int r = rex_encrypt_process_rept(dev_id, payload + 1, msg->data_len - 1u, kora_z3_get_rex_encrypt_ctx(), &res);
    if (r != 0 || res.cmd.result_kind != REX_RESULT_DP) {
        PR_DEBUG("rex_encrypt_process_rept ret:%d", r);
        memset(&res, 0, sizeof res);
        return;
    }
    obj_dp_data dp;
    uint32_t cnt = 0;
    const uint8_t tp = res.result_cmd == REX_DP_BOOL ? V_BOOL : res.result_second;
    if (tp == V_STRING)
        append_text(res.result_cmd, "", &dp, &cnt);
    else
        append_i(res.result_cmd, tp, tp == V_BOOL ? res.result[0] : 0, &dp, &cnt);
    memset(&res, 0, sizeof res);
    kora_z3_up_report(msg, dev_id, &dp, cnt, 0);
}
