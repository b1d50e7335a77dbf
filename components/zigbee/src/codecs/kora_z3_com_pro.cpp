// Private-cluster data-point frames: building and sending the entries of a DP command, parsing the
// entries of a device's frame into DP reports, and the filter link.
#include "kora_z3_com_pro.h"
#include "uni_utilities.h"

#include "gw_ez_map.h"
#include "kora_z3_dp_report.h"
#include "kora_z3_msg.h"
#include "kora_z3_product.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_ops_mu;
z3_com_pro_ops s_ops = {};

z3_com_pro_ops ops()
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    return s_ops;
}

// Sequence counters of command 0x04 and of group and broadcast DP data.
std::atomic<uint16_t> s_std_seq{0};
std::atomic<uint16_t> s_grp_seq{0};

// Filter link.
std::atomic<uint32_t> s_active{1};
std::atomic<uint32_t> s_restart{0};
uint16_t s_timeout_s = 0;
std::atomic<uint32_t> s_timeout_set{0};
TIMER_ID s_filter_timer = nullptr;
TIMER_ID s_clean_timer = nullptr;
std::mutex s_map_mu; // the query map and the timers' creation
GW_EZ_MAP_ID s_map = nullptr;

typedef struct dp_node {
    struct dp_node *next;
    uint8_t dpid;
} dp_node;

typedef struct {
    dp_node *head;
    uint32_t num;
    uint64_t time_ms;
} query_rec;

uint64_t now_ms()
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return (uint64_t)sec * 1000u + ms;
}

void query_rec_free(void *v)
{
    query_rec *r = (query_rec *)v;
    if (!r)
        return;
    for (dp_node *n = r->head; n;) {
        dp_node *next = n->next;
        free(n);
        n = next;
    }
    free(r);
}

void clean_timer_cb(TIMER_ID, void *);
void filter_timer_cb(TIMER_ID, void *)
{
    kora_z3_filterlink_set_active(0);
    PR_NOTICE("filterlink enable timeout, disable filterlink");
}

// Called with s_map_mu held.
int map_ready()
{
    if (!s_map) {
        GW_EZ_MAP_PARAM_S p = {query_rec_free, 0};
        if (gw_ez_map_create(&p, &s_map) != 0)
            return -1;
    }
    if (!s_clean_timer && pal_sw_timer_create(clean_timer_cb, nullptr, &s_clean_timer) != 0)
        return -1;
    return 0;
}

int walk_expired(void *user, const char *key, void *value)
{
    uint64_t now = *(uint64_t *)user;
    query_rec *r = (query_rec *)value;
    if (now - r->time_ms > Z3_FILTER_KEEP_MS) {
        PR_DEBUG("%s query over time, delete it.", key);
        int rc = gw_ez_map_remove(s_map, key);
        if (rc != 0)
            PR_ERR("gw_ez_map_remove op_ret:%d", rc);
    }
    return 0;
}

void clean_timer_cb(TIMER_ID, void *)
{
    std::lock_guard<std::mutex> g(s_map_mu);
    if (!s_map)
        return;
    uint64_t now = now_ms();
    if (gw_ez_map_foreach(s_map, walk_expired, &now) != 0) {
        PR_ERR("map traversal query error.");
        return;
    }
    PR_DEBUG("filter link dev query success.");
    uint32_t num = 0;
    if (gw_ez_map_get_num(s_map, &num) != 0) {
        PR_ERR("map get nums error.");
        return;
    }
    PR_DEBUG("remain com dev nums:%d.", (int)num);
    if (num)
        sys_start_timer(s_clean_timer, Z3_FILTER_RECHECK_MS, TIMER_ONCE);
}

// Hex dump of a frame's payload; locks and self-encrypting devices carry codes and get none.
void frame_dump(const char *label, const char *dev_id, const uint8_t *data, uint32_t len)
{
    subdev_dev_if *d = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (d && (Z3_UDDD_KIT_TYPE(d->uddd) == Z3_DEV_TYPE_DOOR_LOCK || (d->uddd & Z3_UDDD_ENCRYPT)))
        return;
    char line[3 * 64 + 1];
    uint32_t n = len < 64 ? len : 64;
    for (uint32_t i = 0; i < n; i++)
        snprintf(line + 3 * i, 4, "%02x ", data[i]);
    line[3 * n] = 0;
    PR_DEBUG("%s len:%u [%s%s]", label, len, line, len > n ? "..." : "");
}

int report(const char *dev_id, const obj_dp_data *dps, int n, int kind)
{
    int rc = kora_z3_dev_dp_report(dev_id, dps, n, kind);
    if (rc != 0)
        PR_ERR("report_dev_dp_json_cycle op_ret:%d", rc);
    return rc;
}

} // namespace

void kora_z3_com_pro_set_ops(const z3_com_pro_ops *o)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    if (o)
        s_ops = *o;
    else
        memset(&s_ops, 0, sizeof s_ops);
}

z3_com_pro_ops kora_z3_com_pro_get_ops(void)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    return s_ops;
}

void kora_z3_eui_to_id(const uint8_t eui64[8], char id[17])
{
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", eui64[7 - i]);
}

int kora_z3_id_to_eui(const char *id, uint8_t eui64[8])
{
    if (!id || strlen(id) != 16)
        return -1;
    for (int i = 0; i < 16; i++)
        if (!isxdigit((unsigned char)id[i]))
            return -1;
    for (int i = 0; i < 8; i++) {
        char b[3] = {id[2 * i], id[2 * i + 1], 0};
        eui64[7 - i] = (uint8_t)strtoul(b, nullptr, 16);
    }
    return 0;
}

int __buildQxComProOneDpData(const obj_dp_data *dp, const recv_raw_dp_cmd *raw, uint8_t is_object, uint8_t *buf,
                             int32_t *pos)
{
    if (!buf || !pos || *pos < 0 || (is_object ? !dp : !raw))
        return -1;
    uint8_t *p = buf + *pos;
    int32_t room = Z3_COM_PRO_FRAME_MAX - *pos;
    if (!is_object) {
        if ((int64_t)raw->len + 4 > room || raw->len > 0xFFFF)
            return -1; // the entry would overrun the frame
        p[0] = raw->dpid;
        p[1] = 0;
        uni_put_be16(p + 2, (uint16_t)raw->len);
        memcpy(p + 4, raw->data, raw->len);
        *pos += 4 + (int32_t)raw->len;
        return 0;
    }
    uint32_t len;
    switch (dp->type) {
    case PROP_BOOL:
    case PROP_ENUM:
        len = 1;
        break;
    case PROP_VALUE:
    case PROP_BITMAP:
        len = 4;
        break;
    case PROP_STR:
        len = dp->value.dp_str ? (uint32_t)strlen(dp->value.dp_str) : 0;
        break;
    default:
        PR_ERR("data type error：%d.", dp->type);
        return -4;
    }
    if ((int64_t)len + 4 > room)
        return -1;
    p[0] = dp->dpid;
    p[1] = (uint8_t)(dp->type + 1);
    uni_put_be16(p + 2, (uint16_t)len);
    uint32_t v = dp->type == PROP_BOOL ? (uint32_t)dp->value.dp_bool : dp->value.dp_bitmap;
    if (len == 1 && dp->type != PROP_STR) {
        p[4] = (uint8_t)v;
    } else if (dp->type == PROP_STR) {
        memcpy(p + 4, dp->value.dp_str, len);
    } else {
        p[4] = (uint8_t)(v >> 24);
        p[5] = (uint8_t)(v >> 16);
        p[6] = (uint8_t)(v >> 8);
        p[7] = (uint8_t)v;
    }
    *pos += 4 + (int32_t)len;
    return 0;
}

int kora_z3_com_pro_dps_build(const void *cmd, uint8_t is_object, uint8_t *buf, int32_t *pos)
{
    if (!cmd)
        return -1;
    if (!is_object)
        return __buildQxComProOneDpData(nullptr, (const recv_raw_dp_cmd *)cmd, 0, buf, pos) == 0 ? 0 : -1;
    const recv_obj_dp_cmd *o = (const recv_obj_dp_cmd *)cmd;
    if (o->dps_cnt == 0)
        return -1;
    for (uint32_t i = 0; i < o->dps_cnt; i++) {
        if (__buildQxComProOneDpData(&o->dps[i], nullptr, 1, buf, pos) != 0) {
            PR_ERR("__buildQxComProOneDpData error.");
            return -1;
        }
    }
    return 0;
}

int kora_z3_com_pro_send(z3_zcl_msg *msg, uint8_t *data, uint16_t len, uint16_t command)
{
    if (!msg)
        return -2;
    if (command == Z3_COM_PRO_CMD_QUERY_ALL || command == Z3_COM_PRO_CMD_DP_QUERY ||
        command == Z3_COM_PRO_CMD_DP_QUERY2)
        kora_z3_link_filter_query_add(msg);
    msg->cluster_id = Z3_COM_PRO_CLUSTER;
    msg->cmd_id = (uint8_t)command;
    msg->cmd_type = 2;
    msg->src_endpoint = 1;
    msg->dst_endpoint = 1;
    msg->no_aps_retry = 1;
    if (data && len) {
        char id[17];
        kora_z3_eui_to_id(msg->eui64, id);
        frame_dump("ComdataSend", id, data, len);
        msg->data = data;
        msg->data_len = len;
    } else {
        msg->data = nullptr;
        msg->data_len = 0;
    }
    return kora_z3_zcl_send(msg);
}

int kora_z3_com_pro_query_all(z3_zcl_msg *msg) { return kora_z3_com_pro_send(msg, nullptr, 0, Z3_COM_PRO_CMD_QUERY_ALL); }
int kora_z3_std_reliable_query(z3_zcl_msg *msg) { return kora_z3_com_pro_send(msg, nullptr, 0, Z3_COM_PRO_CMD_DP_QUERY); }

void kora_z3_bigdata_retrans_cancel(int msg_len, uint8_t is_object, const void *cmd, const char *dev_id)
{
    if (!is_object || !cmd || !dev_id || msg_len <= Z3_ZCL_LINK_MAX_DATA)
        return;
    const recv_obj_dp_cmd *o = (const recv_obj_dp_cmd *)cmd;
    subdev_dev_if *d = kora_iot_get_dev_if(dev_id);
    if (!d) {
        PR_ERR("Don't found device: %s. Fail to cancle retrans.", dev_id);
        return;
    }
    if (!(d->uddd2 & Z3_UDDD2_BLOCK_TRANSFER) || o->dps_cnt == 0)
        return;
    // Block transfer has its own delivery check: the engine's resend of the first DP is not wanted.
    if (gw_subdev_dp_clear_flag(dev_id, o->dps[0].dpid) == 0)
        PR_DEBUG("Successful cancel retrans when bigdata subpackage send.(dev_id:%s, dp:%d, msglen:%d).", dev_id,
                 o->dps[0].dpid, msg_len);
    else
        PR_ERR("Fail to clear dev_id: %s dp%d retrans flag.", dev_id, o->dps[0].dpid);
}

int kora_z3_com_pro_dp_down(uint32_t uddd, const void *cmd, uint8_t is_object, z3_zcl_msg *msg, const char *dev_id)
{
    if (!cmd || !msg || !dev_id)
        return -2;
    z3_com_pro_ops o = ops();
    const recv_obj_dp_cmd *obj = is_object ? (const recv_obj_dp_cmd *)cmd : nullptr;
    uint8_t dtt = is_object ? obj->dtt_tp : ((const recv_raw_dp_cmd *)cmd)->dtt_tp;
    if (dtt == 3) { // a scene's command: the device and its DPs join the scene's records
        int rc = o.sce_list_update ? o.sce_list_update(dev_id, 1) : -4;
        for (uint32_t i = 0; rc == 0 && obj && i < obj->dps_cnt; i++)
            rc = o.sce_dp_save ? o.sce_dp_save(dev_id, obj->dps[i].dpid) : -4;
        if (rc == 0 && !obj)
            rc = o.sce_dp_save ? o.sce_dp_save(dev_id, ((const recv_raw_dp_cmd *)cmd)->dpid) : -4;
        if (rc != 0) {
            PR_ERR("__update_sce_list err:%d", rc);
            return -1;
        }
    }
    uint8_t *buf = (uint8_t *)calloc(1, Z3_COM_PRO_FRAME_MAX);
    if (!buf) {
        PR_ERR("malloc error.\n");
        return -3;
    }
    int32_t pos = 0;
    int rc;
    if (kora_z3_com_pro_dps_build(cmd, is_object, buf, &pos) != 0) {
        free(buf);
        return -1;
    }
    kora_z3_bigdata_retrans_cancel(pos + 2, is_object, cmd, dev_id);
    bool group = msg->addr_mode == 1 || msg->addr_mode == 2 || msg->broadcast == 1;
    if (kora_z3_uddd_reliable_kind(uddd) == 0) {
        rc = kora_z3_com_pro_send(msg, buf, (uint16_t)pos, Z3_COM_PRO_CMD_DATA);
    } else if ((uddd & 0x80) && Z3_UDDD_PROFILE_KIND(uddd) == 2) {
        PR_DEBUG("kora trd dev data down");
        rc = o.reliable_trd_data_down ? o.reliable_trd_data_down(dev_id, buf, (uint16_t)pos, msg) : -4;
    } else if (group) {
        if (Z3_COM_PRO_FRAME_MAX - pos < 2) {
            rc = -1;
        } else {
            memmove(buf + 2, buf, (size_t)pos);
            uni_put_be16(buf, s_grp_seq.fetch_add(1));
            rc = kora_z3_com_pro_send(msg, buf, (uint16_t)(pos + 2), Z3_COM_PRO_CMD_DATA);
        }
    } else if (pos <= 126 || (uddd & Z3_UDDD_ENCRYPT)) {
        rc = o.reliable_dp_send ? o.reliable_dp_send(uddd, buf, (uint16_t)pos, msg, 0) : -4;
    } else {
        uint16_t seq = 0;
        if (Z3_COM_PRO_FRAME_MAX - pos < 2) {
            rc = -1;
        } else if (!o.encrypt_seq_next || o.encrypt_seq_next(&seq) != 0) {
            rc = -4;
        } else {
            memmove(buf + 2, buf, (size_t)pos);
            uni_put_be16(buf, seq);
            rc = kora_z3_com_pro_send(msg, buf, (uint16_t)(pos + 2), Z3_COM_PRO_CMD_DATA);
        }
    }
    free(buf);
    return rc;
}

int kora_z3_std_reliable_dp_send(uint32_t uddd, z3_zcl_msg *msg, const void *dp, uint8_t is_object)
{
    if (!msg || !dp) {
        PR_DEBUG("pram is null");
        return -2;
    }
    if (!kora_z3_uddd_is_std_reliable(uddd)) {
        PR_DEBUG("uddd: 0x%x not support std reliabe ability.", uddd);
        return -4;
    }
    uint8_t *buf = (uint8_t *)calloc(1, Z3_COM_PRO_FRAME_MAX);
    if (!buf) {
        PR_ERR("malloc error.\n");
        return -3;
    }
    int32_t pos = 2;
    int rc = is_object ? __buildQxComProOneDpData((const obj_dp_data *)dp, nullptr, 1, buf, &pos)
                       : __buildQxComProOneDpData(nullptr, (const recv_raw_dp_cmd *)dp, 0, buf, &pos);
    if (rc != 0) {
        free(buf);
        return -1;
    }
    uni_put_be16(buf, s_std_seq.fetch_add(1));
    rc = kora_z3_com_pro_send(msg, buf, (uint16_t)pos, Z3_COM_PRO_CMD_STD_RELIABLE);
    free(buf);
    return rc;
}

int kora_z3_DevDataDown_Send(const char *dev_id, const uint8_t *data, uint16_t len, uint16_t cluster, uint8_t command,
                             uint8_t cmd_type)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (kora_z3_id_to_eui(dev_id, m.eui64) != 0)
        return -2;
    if (cluster == Z3_COM_PRO_CLUSTER && command != 0x14 && command != 0x52 && data && len)
        frame_dump("ComdataSend", dev_id, data, len);
    PR_DEBUG("clusterId:0x%x command:0x%02x", cluster, command);
    m.cluster_id = cluster;
    m.cmd_id = command;
    m.cmd_type = cmd_type;
    m.src_endpoint = 1;
    m.dst_endpoint = 1;
    m.data = (uint8_t *)data;
    m.data_len = data ? len : 0;
    return kora_z3_zcl_send(&m);
}

int kora_z3_com_pro_check(const z3_zcl_msg *msg)
{
    if (!msg)
        return 0;
    if (msg->cluster_id != Z3_COM_PRO_CLUSTER) {
        PR_WARN("kora com pro drop cluster id: 0x%04x.", msg->cluster_id);
        return 0;
    }
    if (msg->cmd_type != 2) {
        PR_WARN("kora com pro drop cmd type: 0x%x, no private cmd", msg->cmd_type);
        return 0;
    }
    if (msg->cmd_id >= Z3_COM_PRO_CMD_LIMIT) {
        PR_WARN("kora com pro drop cmd: 0x%x.", msg->cmd_id);
        return 0;
    }
    return 1;
}

int kora_z3_com_pro_dp_parse(const uint8_t *data, int pos, const z3_dp_entry *e, obj_dp_data *out)
{
    if (!data || !e || !out)
        return -1;
    memset(out, 0, sizeof *out);
    const uint8_t *v = data + pos;
    out->dpid = e->dpid;
    int type = (int)e->wire_type - 1;
    if (type < 0 || type > PROP_BITMAP) {
        PR_ERR("data type error：%d.", type);
        return -4;
    }
    out->type = (uint8_t)type;
    switch (type) {
    case PROP_BOOL:
        if (e->len < 1 || v[0] > 1) {
            PR_ERR("invaild bool value");
            return -1;
        }
        out->value.dp_bool = v[0];
        break;
    case PROP_VALUE:
        if (e->len != 4) {
            PR_ERR("val data len error:%d.", e->len);
            return -1;
        }
        out->value.dp_value = (int32_t)((uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | v[3]);
        break;
    case PROP_STR: {
        char *s = (char *)malloc((size_t)e->len + 1);
        if (!s) {
            PR_ERR("report str[%d] Malloc error.", e->len + 1);
            return -1;
        }
        memcpy(s, v, e->len);
        s[e->len] = 0;
        out->value.dp_str = s;
        break;
    }
    case PROP_ENUM:
        if (e->len < 1) { // the value byte must be there to be read
            PR_ERR("enum data len error:%d.", e->len);
            return -1;
        }
        out->value.dp_enum = v[0];
        break;
    default: // bitmap
        if (e->len == 1)
            out->value.dp_bitmap = v[0];
        else if (e->len == 2)
            out->value.dp_bitmap = (uint32_t)v[0] << 8 | v[1];
        else if (e->len == 4)
            out->value.dp_bitmap = (uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | v[3];
        else {
            PR_ERR("bitmap data len error:%d.", e->len);
            return -1;
        }
        break;
    }
    return 0;
}

int kora_z3_com_pro_data_report(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *data, int len)
{
    if (!kora_z3_com_pro_check(msg) || !dev_id || (len > 0 && !data))
        return -1;
    if (len > 0)
        frame_dump("buffer", dev_id, data, (uint32_t)len);
    obj_dp_data dps[Z3_COM_PRO_DP_MAX];
    struct {
        uint8_t dpid;
        const uint8_t *data;
        uint16_t len;
    } raws[Z3_COM_PRO_DP_MAX];
    uint32_t n = 0, nraw = 0;
    int rc = 0;
    int pos = 0;
    while (len - pos >= 4) {
        z3_dp_entry e = {data[pos], data[pos + 1], (uint16_t)(data[pos + 2] << 8 | data[pos + 3])};
        if (len - pos - 4 < e.len) {
            PR_ERR("len:%d sComData.len:%d error", len, e.len);
            rc = -2;
            break;
        }
        if (e.wire_type == 0) { // raw: reported apart, the walk goes on
            if (nraw == Z3_COM_PRO_DP_MAX) {
                PR_ERR("the dp_data is more than the max num %d", Z3_COM_PRO_DP_MAX);
                rc = -1;
                break;
            }
            raws[nraw].dpid = e.dpid;
            raws[nraw].data = data + pos + 4;
            raws[nraw].len = e.len;
            nraw++;
        } else {
            if (n == Z3_COM_PRO_DP_MAX) {
                PR_ERR("the dp_data is more than the max num %d", Z3_COM_PRO_DP_MAX);
                rc = -1;
                break;
            }
            if ((rc = kora_z3_com_pro_dp_parse(data, pos + 4, &e, &dps[n])) != 0)
                break;
            n++;
        }
        pos += 4 + e.len;
    }
    if (rc == 0) {
        for (uint32_t i = 0; i < nraw; i++) {
            int r = kora_z3_dev_dp_report_sync(dev_id, raws[i].dpid, raws[i].data, raws[i].len, 3);
            if (r != 0)
                PR_ERR("report_dev_dp_raw_sync op_ret:%d", r);
        }
    }
    if (rc == 0 && n) {
        subdev_dev_if *d = kora_iot_get_dev_if(dev_id);
        if (!d) {
            PR_ERR("do not found device dev_id:%s", dev_id);
            rc = -1;
        } else if (d->uddd & Z3_UDDD_BATTERY) {
            PR_DEBUG("Sleep dev %s is NONE_QUERY_TYPE.", dev_id);
            rc = report(dev_id, dps, (int)n, 0);
        } else if (msg->cmd_id == 0x0A || msg->cmd_id == 0x0B) {
            {
                std::lock_guard<std::mutex> g(s_map_mu);
                int r = s_map ? gw_ez_map_remove(s_map, dev_id) : -1;
                if (r != 0)
                    PR_ERR("gw_ez_map_remove op_ret:%d", r);
            }
            PR_DEBUG("Z3 Data SYNC REPORT, %s is GATEWAY_QUERY_TYPE.", dev_id);
            rc = report(dev_id, dps, (int)n, 1);
        } else {
            rc = kora_z3_link_filter_process(dev_id, dps, n);
            if (rc != 0)
                PR_ERR("kora_z3_link_filter_process op_ret:%d", rc);
        }
        if (d) {
            z3_com_pro_ops o = ops();
            if (o.dp_sync_to_subscriber)
                o.dp_sync_to_subscriber(dev_id, dps, (int)n);
        }
    }
    for (uint32_t i = 0; i < n; i++)
        if (dps[i].type == PROP_STR)
            free(dps[i].value.dp_str);
    return rc;
}

int kora_z3_link_filter_query_add(const z3_zcl_msg *msg)
{
    if (!msg)
        return -1;
    char id[17];
    kora_z3_eui_to_id(msg->eui64, id);
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(s_map_mu);
        if (map_ready() != 0)
            return -1;
        void *v = nullptr;
        int r = gw_ez_map_get(s_map, id, &v);
        if (r == 0 && v) {
            ((query_rec *)v)->time_ms = now_ms();
        } else {
            PR_DEBUG("map not found dev_id:%s.", id);
            query_rec *q = (query_rec *)calloc(1, sizeof(query_rec));
            if (!q) {
                PR_ERR("malloc dp_list error.");
                return -3;
            }
            q->time_ms = now_ms();
            if ((r = gw_ez_map_put(s_map, id, q)) != 0) {
                PR_ERR("map get error:%d.", r);
                rc = -1;
            }
        }
    }
    if (!pal_sw_timer_is_running(s_clean_timer))
        sys_start_timer(s_clean_timer, Z3_FILTER_CLEAN_MS, TIMER_ONCE);
    return rc;
}

int kora_z3_link_filter_contains(const char *dev_id)
{
    std::lock_guard<std::mutex> g(s_map_mu);
    void *v = nullptr;
    return dev_id && s_map && gw_ez_map_get(s_map, dev_id, &v) == 0 && v;
}

int kora_z3_link_filter_process(const char *dev_id, obj_dp_data *dps, uint32_t n)
{
    if (!dev_id || !dps)
        return -2;
    std::unique_lock<std::mutex> g(s_map_mu);
    void *v = nullptr;
    query_rec *q = (s_map && gw_ez_map_get(s_map, dev_id, &v) == 0) ? (query_rec *)v : nullptr;
    if (!q) {
        g.unlock();
        PR_DEBUG("%s not during LINK_FILTER_QUERY.", dev_id);
        subdev_dev_if *d = kora_iot_get_dev_if(dev_id);
        if (d && (d->uddd & Z3_UDDD_BATTERY)) {
            report(dev_id, dps, (int)n, 0);
            return 0;
        }
        for (uint32_t i = 0; i < n; i++) {
            DP_CNTL_S *c = sf_get_dp_cntl(dev_id, dps[i].dpid);
            if (!c) {
                PR_DEBUG("dpid:%d not find", dps[i].dpid);
                continue;
            }
            bool valid = c->pv_stat != 0;
            if (!valid)
                PR_DEBUG("dpid:%d is invaild.-->sync.", dps[i].dpid);
            int r = kora_z3_dev_dp_report(dev_id, &dps[i], 1, (!valid && s_active.load()) ? 1 : 0);
            if (r != 0)
                PR_ERR("report_dev_dp_json_cycle op_ret:%d, dpid: %d", r, dps[i].dpid);
        }
        return 0;
    }
    PR_DEBUG("%s during LINK_FILTER_QUERY.", dev_id);
    for (uint32_t i = 0; i < n; i++) {
        bool known = false;
        for (dp_node *d = q->head; d && !known; d = d->next)
            known = d->dpid == dps[i].dpid;
        int kind = 0;
        if (!known) {
            PR_DEBUG("%s not found dpid:%d.", dev_id, dps[i].dpid);
            dp_node *nd = (dp_node *)calloc(1, sizeof(dp_node));
            if (!nd) {
                PR_ERR("malloc dp_node error.");
                return -3;
            }
            nd->dpid = dps[i].dpid;
            nd->next = q->head;
            q->head = nd;
            q->num++;
            kind = s_active.load() ? 1 : 0;
        }
        int r = kora_z3_dev_dp_report(dev_id, &dps[i], 1, kind);
        if (r != 0)
            PR_ERR("report_dev_dp_json_cycle op_ret:%d, dpid: %d", r, dps[i].dpid);
    }
    return 0;
}

int kora_z3_filterlink_timeouts_set(uint16_t seconds)
{
    uint32_t expected = 0;
    if (!s_timeout_set.compare_exchange_strong(expected, 1)) {
        PR_ERR("filterlink timeouts already set, timeouts:%ds", s_timeout_s);
        return -1;
    }
    s_timeout_s = seconds;
    PR_NOTICE("set filterlink timeouts:%ds success", seconds);
    return 0;
}

int filterlink_disable_init(void)
{
    bool set_here = kora_z3_filterlink_timeouts_set(30) == 0;
    uint16_t t = s_timeout_s;
    if (t == 0) {
        s_active = 0;
        return 0;
    }
    if (t == 0xFFFF) {
        s_active = 1;
        return 0;
    }
    int rc;
    {
        std::lock_guard<std::mutex> g(s_map_mu);
        if (!s_filter_timer && (rc = pal_sw_timer_create(filter_timer_cb, nullptr, &s_filter_timer)) != 0) {
            PR_ERR("filtertimeout timer init err:%d", rc);
            return rc;
        }
    }
    if ((rc = sys_start_timer(s_filter_timer, (uint32_t)t * 1000u, TIMER_ONCE)) != 0) {
        PR_ERR("start filtertimeout id err:%d", rc);
        return rc;
    }
    if (set_here)
        s_restart = 1;
    return 0;
}

void kora_z3_dev_rejoin_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < Z3_ZCL_MSG_WIRE_LEN)
        return;
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    memcpy(m.eui64, payload, 8);
    s_active = 1;
    kora_z3_link_filter_query_add(&m);
    {
        std::lock_guard<std::mutex> g(s_map_mu);
        if (!s_filter_timer && pal_sw_timer_create(filter_timer_cb, nullptr, &s_filter_timer) != 0)
            return;
    }
    sys_start_timer(s_filter_timer, Z3_FILTER_REJOIN_MS, TIMER_ONCE);
    PR_NOTICE("sub-dev rejoin, restart filterlink");
}

uint32_t kora_z3_filterlink_active(void) { return s_active.load(); }
void kora_z3_filterlink_set_active(uint32_t on) { s_active = on; }
uint32_t kora_z3_filterlink_restart_take(void) { return s_restart.exchange(0); }

int kora_z3_com_pro_init(void)
{
    {
        std::lock_guard<std::mutex> g(s_map_mu);
        if (map_ready() != 0)
            return -1;
    }
    return kora_z3_msg_set_handler(HOST_MSG_DEV_REJOIN, kora_z3_dev_rejoin_handle);
}
