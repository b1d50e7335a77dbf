// The panel's own Zigbee switch: bound as a user device of protocol type 10, its boolean DP
// commands sent as ZCL On/Off commands (one endpoint per channel), its state read back and reported
// as boolean DPs with DP id = endpoint.
#include "user_zigbee.h"

#include "kora_gw_protocol_mgr.h"
#include "kora_iot_com_api.h"
#include "kora_svc_upgrade.h"
#include "pal_log.h"
#include "pal_workq_service.h"
#include "quarn_log.h"
#include "smart_frame.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

namespace app {

namespace {

// ZCL attributes of the On/Off cluster asked by the state query.
#define ZCL_ATTR_ON_OFF 0x0000
#define ZCL_TYPE_BOOLEAN 0x10
#define ZB_EP_ALL 0xFF

const z3_user_dev_policy_entry s_policy_entries[] = {{"example-manuname", "example-modelid"}};
const z3_user_dev_policy user_dev_policy = {s_policy_entries, 1};

const z3_user_dev_cbs s_user_cbs = {__z3_dev_join_cb, __z3_dev_leave_cb, __z3_dev_zcl_report_cb, nullptr, nullptr};

gw_protocol_dev_cbs make_protocol_cbs()
{
    gw_protocol_dev_cbs c = {};
    c.dev_remove = __gw_dev_del_cb;
    c.dev_reset = __gw_dev_reset_cb;
    c.dev_bind = __gw_dev_bind_ifm_cb;
    c.obj_dp_cmd = __gw_dev_cmd_obj_cb;
    c.dev_hb_query = __gw_dev_hb_cb;
    c.dev_upgrade = __gw_dev_upgrade_cb;
    return c;
}

// The registered record of one of the panel's switches, or null (logged). An empty id or the
// gateway's own would name the gateway's record: neither is a switch.
// 0 for a switch; -1 not registered; -4 another device kind.
int find_switch(const char *dev_id)
{
    const char *gw_id = kora_iot_get_gw_id();
    subdev_dev_if *dev = nullptr;
    if (dev_id && dev_id[0] && !(gw_id && strcmp(dev_id, gw_id) == 0))
        dev = kora_iot_get_dev_if(dev_id);
    if (!dev) {
        QUARN_LOG_W("%s is not bind", dev_id ? dev_id : "(null)");
        return -1;
    }
    if (dev->uddd != USER_ZB_UDDD) {
        QUARN_LOG_W("device_id: %04x is not supported", dev->uddd);
        return -4;
    }
    return 0;
}

void set_hb_cfg(const char *dev_id)
{
    int r = kora_iot_set_dev_hb_cfg(dev_id, USER_ZB_HB_TIMEOUT_S, USER_ZB_HB_RETRIES, 0);
    if (r != 0)
        QUARN_LOG_W("kora_iot_set_dev_hb_cfg err: %d", r);
}

} // namespace

int user_zigbee_onoff_value(const z3_user_dev_report *f)
{
    if (!f || f->cmd_type != ZCL_CMD_TYPE_GLOBAL || f->cluster_id != ZCL_CLUSTER_ON_OFF)
        return -1;
    if (f->msg_len && !f->msg)
        return -1;
    const uint8_t *m = f->msg;
    if (f->cmd_id == ZCL_CMD_READ_ATTR_RSP) {
        // attribute id (2), status (1), then on success type (1) and value.
        if (f->msg_len < 3 || m[2] != ZCL_STATUS_SUCCESS) {
            QUARN_LOG_W("read attribute response without a value");
            return -1;
        }
        if (f->msg_len < 5 || (m[0] | m[1] << 8) != ZCL_ATTR_ON_OFF || m[3] != ZCL_TYPE_BOOLEAN)
            return -1;
        return m[4] ? 1 : 0;
    }
    if (f->cmd_id == ZCL_CMD_REPORT_ATTR) {
        // attribute id (2), type (1), value.
        if (f->msg_len < 4 || (m[0] | m[1] << 8) != ZCL_ATTR_ON_OFF || m[2] != ZCL_TYPE_BOOLEAN)
            return -1;
        return m[3] ? 1 : 0;
    }
    return -1;
}

int user_zigbee_onoff_cmd(const char *dev_id, int dpid, bool on, kora_zigbee_frame *out)
{
    if (!dev_id || !out || strlen(dev_id) >= sizeof out->dev_id)
        return -2;
    if (dpid < USER_ZB_DP_MIN || dpid > USER_ZB_DP_MAX) {
        QUARN_LOG_W("dpid: %d is not supported", dpid);
        return -1;
    }
    memset(out, 0, sizeof *out);
    snprintf(out->dev_id, sizeof out->dev_id, "%s", dev_id);
    out->profile_id = ZB_PROFILE_HA;
    out->cluster_id = ZCL_CLUSTER_ON_OFF;
    out->src_ep = 1;
    out->dst_ep = (uint8_t)dpid;
    out->cmd_type = ZCL_CMD_TYPE_SPECIFIC;
    out->cmd_id = on ? 1 : 0; // On / Off
    return 0;
}

int user_zigbee_custom_init()
{
    int ret = kora_zigbee_reg_ncp_ready_cb(__zig_ncp_ready_cb);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    static const gw_protocol_dev_cbs cbs = make_protocol_cbs();
    ret = kora_gw_protocol_reg_user_dev(&cbs, USER_ZB_DEV_TP);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    ret = kora_zigbee_user_dev_register(&user_dev_policy, &s_user_cbs);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    return 0;
}

int __zig_ncp_ready_cb(const char *version)
{
    QUARN_LOG_D("ncp initiation completed, version: %s", version ? version : "");
    return pal_workq_schedule(0, __z3_dev_hb_refresh_all, nullptr);
}

void __z3_dev_hb_refresh_all(void *)
{
    // The ids first: the queries below must not run while the registry is being walked.
    std::vector<std::string> ids;
    subdev_node *cursor = nullptr;
    while (subdev_dev_if *dev = kora_iot_dev_traversal(&cursor)) {
        if (dev->tp == USER_ZB_DEV_TP)
            set_hb_cfg(dev->id);
        ids.emplace_back(dev->id);
    }
    for (const std::string &id : ids)
        __z3_dev_get_status(id.c_str());
}

int __z3_dev_get_status(const char *dev_id)
{
    if (int r = find_switch(dev_id))
        return r;
    // Read Attributes of On/Off, OnTime, OffWaitTime and the maker's 0x8001, 0x8002, 0x5000.
    static const uint8_t attrs[] = {0x00, 0x00, 0x01, 0x40, 0x02, 0x40, 0x01, 0x80, 0x02, 0x80, 0x00, 0x50};
    kora_zigbee_frame f;
    memset(&f, 0, sizeof f);
    snprintf(f.dev_id, sizeof f.dev_id, "%s", dev_id);
    f.profile_id = ZB_PROFILE_HA;
    f.cluster_id = ZCL_CLUSTER_ON_OFF;
    f.src_ep = 1;
    f.dst_ep = ZB_EP_ALL;
    f.cmd_type = ZCL_CMD_TYPE_GLOBAL;
    f.cmd_id = ZCL_CMD_READ_ATTR;
    f.msg_len = sizeof attrs;
    f.message = attrs;
    int r = kora_zigbee_send_data(&f);
    if (r != 0)
        QUARN_LOG_E("kora_zigbee_send_data err: %d", r);
    return r;
}

void __z3_dev_join_cb(const z3_user_dev_info *rec)
{
    if (!rec)
        return;
    QUARN_LOG_D("device join callback, dev_id: %s", rec->dev_id);
    QUARN_LOG_D("     node_id: 0x%04x", rec->node_id);
    QUARN_LOG_D("   manu_name: %s", rec->manu_name);
    QUARN_LOG_D("    model_id: %s", rec->model_id);
    if (strncasecmp(rec->model_id, USER_ZB_MODEL_PREFIX, strlen(USER_ZB_MODEL_PREFIX)) != 0) {
        QUARN_LOG_E("model_id[%s] is not supported", rec->model_id);
        return;
    }
    char ver[11];
    snprintf(ver, sizeof ver, "%d.%d.%d", rec->app_ver >> 6 & 0x3, rec->app_ver >> 4 & 0x3, rec->app_ver & 0xF);
    int r = kora_iot_gw_bind_dev_attr(USER_ZB_DEV_TP, USER_ZB_UDDD, 0, rec->dev_id, USER_ZB_PID, ver, nullptr, 0, 0,
                                      nullptr);
    if (r != 0)
        QUARN_LOG_E("kora_iot_gw_bind_dev err: %d", r);
}

void __z3_dev_leave_cb(const char *dev_id)
{
    QUARN_LOG_D("device leave callback, dev_id: %s", dev_id ? dev_id : "");
    int r = kora_iot_gw_unbind_dev(dev_id);
    if (r != 0)
        QUARN_LOG_E("kora_iot_gw_unbind_dev err: %d", r);
}

void __z3_dev_zcl_report_cb(const z3_user_dev_report *f)
{
    if (!f || !memchr(f->dev_id, 0, sizeof f->dev_id) || (f->msg_len && !f->msg)) {
        QUARN_LOG_E("invalid param");
        return;
    }
    kora_iot_fresh_dev_hb(f->dev_id);
    if (f->cluster_id == 0)
        return;
    QUARN_LOG_D("device zcl report callback, dev_id: %s", f->dev_id);
    QUARN_LOG_D("profile_id: 0x%04x", f->profile_id);
    QUARN_LOG_D("cluster_id: 0x%04x", f->cluster_id);
    QUARN_LOG_D("   node_id: 0x%04x", f->node_id);
    QUARN_LOG_D("    src_ep: %d", f->src_ep);
    QUARN_LOG_D("    dst_ep: %d", f->dst_ep);
    QUARN_LOG_D("  group_id: %d", f->group_id);
    QUARN_LOG_D("  cmd_type: %d", f->cmd_type);
    QUARN_LOG_D("   command: 0x%02x", f->cmd_id);
    QUARN_LOG_D(" addr_mode: %d", f->addr_mode);
    QUARN_LOG_D("   msg_len: %d", f->msg_len);
    std::string hex;
    char b[4];
    for (uint16_t i = 0; i < f->msg_len; i++) {
        snprintf(b, sizeof b, "%02x ", f->msg[i]);
        hex += b;
    }
    QUARN_LOG_D("       msg: %s", hex.c_str());
    if (find_switch(f->dev_id) != 0)
        return;
    if (f->cmd_type == ZCL_CMD_TYPE_SPECIFIC) {
        QUARN_LOG_W("command is specific to a cluster is not supported");
        return;
    }
    if (f->cmd_type > ZCL_CMD_TYPE_SPECIFIC) {
        QUARN_LOG_E("cmd_type: %02x is invalid", f->cmd_type);
        return;
    }
    if (f->cluster_id != ZCL_CLUSTER_ON_OFF ||
        (f->cmd_id != ZCL_CMD_READ_ATTR_RSP && f->cmd_id != ZCL_CMD_REPORT_ATTR))
        return;
    int v = user_zigbee_onoff_value(f);
    if (v < 0)
        return;
    obj_dp_data dp;
    memset(&dp, 0, sizeof dp);
    dp.dpid = f->src_ep;
    dp.type = PROP_BOOL;
    dp.value.dp_bool = v;
    int r = dev_report_dp_json_async(f->dev_id, &dp, 1);
    if (r != 0)
        QUARN_LOG_W("dev_report_dp_json_async err: %d", r);
}

int __gw_dev_cmd_obj_cb(const recv_obj_dp_cmd *cmd)
{
    QUARN_LOG_D("gw dev cmd obj callback");
    if (!cmd)
        return -2;
    QUARN_LOG_D("cmd_tp: %d, dtt_tp: %d, dps_cnt: %u", cmd->cmd_tp, cmd->dtt_tp, cmd->dps_cnt);
    if (find_switch(cmd->cid) != 0)
        return 0;
    for (uint32_t i = 0; i < cmd->dps_cnt; i++) {
        const obj_dp_data &d = cmd->dps[i];
        if (d.dpid < USER_ZB_DP_MIN || d.dpid > USER_ZB_DP_MAX) {
            QUARN_LOG_W("dpid: %d is not supported", d.dpid);
            continue;
        }
        if (d.type != PROP_BOOL) {
            QUARN_LOG_W("dp type: %d invalid", d.type);
            continue;
        }
        kora_zigbee_frame f;
        if (user_zigbee_onoff_cmd(cmd->cid, d.dpid, d.value.dp_bool != 0, &f) != 0)
            continue;
        int r = kora_zigbee_send_data(&f);
        if (r != 0)
            QUARN_LOG_E("kora_zigbee_send_data err: %d", r);
    }
    return 0;
}

int __gw_dev_bind_ifm_cb(const char *dev_id, int result)
{
    QUARN_LOG_D("gw dev bind ifm callback, dev_id: %s, result: %d", dev_id ? dev_id : "", result);
    set_hb_cfg(dev_id);
    int r = __z3_dev_get_status(dev_id);
    if (r != 0)
        QUARN_LOG_W("__z3_dev_get_status err: %d", r);
    return 0;
}

void __gw_dev_del_cb(const char *dev_id, int type)
{
    QUARN_LOG_D("gw dev del callback, dev_id: %s, type: %d", dev_id ? dev_id : "", type);
    int r = kora_zigbee_del_dev(dev_id);
    if (r != 0)
        QUARN_LOG_E("kora_zigbee_del_dev err: %d", r);
}

void __gw_dev_reset_cb(const char *dev_id, int type)
{
    QUARN_LOG_D("gw dev reset callback, dev_id: %s, type: %d", dev_id ? dev_id : "", type);
    if (type != 0)
        return;
    int r = kora_zigbee_del_dev(dev_id);
    if (r != 0)
        QUARN_LOG_E("kora_zigbee_del_dev err: %d", r);
}

int __gw_dev_hb_cb(const char *dev_id)
{
    int r = kora_iot_fresh_dev_hb(dev_id);
    if (r != 0)
        QUARN_LOG_E("kora_iot_fresh_dev_hb err: %d", r);
    return r;
}

int __gw_dev_upgrade_cb(const char *dev_id, const void *fw)
{
    const ug_info *info = static_cast<const ug_info *>(fw);
    QUARN_LOG_W("gw dev upgrade callback, dev_id: %s", dev_id ? dev_id : "");
    if (info) {
        // A signed URL's query is a credential: only the part before it is logged.
        std::string url(info->url, strnlen(info->url, sizeof info->url));
        url = url.substr(0, url.find('?'));
        QUARN_LOG_W("fw->tp       : %d", info->tp);
        QUARN_LOG_W("fw->fw_url   : %s", url.c_str());
        QUARN_LOG_W("fw->sw_ver   : %s", info->sw_ver);
        QUARN_LOG_W("fw->file_size: %u", info->file_size);
    }
    int r = kora_zigbee_upgrade_dev(dev_id, info);
    if (r != 0)
        QUARN_LOG_E("kora_zigbee_upgrade_dev err: %d", r);
    return r;
}

// ---- The gateway DP callback set (registered only through user_zigbee_dp_cbs_init) ----

int __dp_cmd_obj(const recv_obj_dp_cmd *cmd)
{
    if (!cmd)
        return -2;
    QUARN_LOG_W("recv soc obj dp, cmd_tp: %d, dtt_tp: %d, dp_cnt: %u", cmd->cmd_tp, cmd->dtt_tp, cmd->dps_cnt);
    for (uint32_t i = 0; i < cmd->dps_cnt; i++) {
        const obj_dp_data &d = cmd->dps[i];
        QUARN_LOG_W("idx: %u, dpid: %d, type: %d, ts: %u", i, d.dpid, d.type, d.time_stamp);
        switch (d.type) {
        case PROP_BOOL:
            QUARN_LOG_W("bool value: %d", d.value.dp_bool);
            break;
        case PROP_VALUE:
            QUARN_LOG_W("int value: %d", d.value.dp_value);
            break;
        case PROP_STR:
            QUARN_LOG_W("str value: %s", d.value.dp_str ? d.value.dp_str : "");
            break;
        case PROP_ENUM:
            QUARN_LOG_W("enum value: %u", d.value.dp_enum);
            break;
        case PROP_BITMAP:
            QUARN_LOG_W("bits value: 0x%X", d.value.dp_bitmap);
            break;
        default:
            QUARN_LOG_W("invalid dp, idx: %u, dpid: %d, type: %d, ts: %u", i, d.dpid, d.type, d.time_stamp);
            break;
        }
    }
    int r = dev_report_dp_json_async(nullptr, cmd->dps, cmd->dps_cnt);
    if (r != 0)
        QUARN_LOG_W("dev_report_dp_json_async err: %d", r);
    return r;
}

int __dp_cmd_raw(const recv_raw_dp_cmd *cmd)
{
    if (!cmd)
        return -2;
    QUARN_LOG_W("recv soc raw dp, cmd_tp: %d, dtt_tp: %d, dpid: %d, len: %u", cmd->cmd_tp, cmd->dtt_tp, cmd->dpid,
                cmd->len);
    return 0;
}

int __dp_cmd_query(const recv_dp_query *q)
{
    if (!q)
        return -2;
    QUARN_LOG_W("recv soc dp query");
    if (q->cnt == 0) {
        PR_WARN("query cnt is 0");
        return 0;
    }
    QUARN_LOG_W("query cnt: %d", (int)q->cnt);
    for (uint32_t i = 0; i < q->cnt; i++)
        QUARN_LOG_W("dpid: %d", q->dpid[i]);
    return 0;
}

int user_zigbee_dp_cbs_init()
{
    static const gw_dp_mgr_cbs cbs = {__dp_cmd_obj, __dp_cmd_raw, __dp_cmd_query};
    return kora_gw_dp_mgr_reg_cbs(&cbs);
}

} // namespace app
