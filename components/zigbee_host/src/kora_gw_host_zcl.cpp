// ZCL frames on the host: message 0x0005 into one ZCL or ZDO send, the interview's frame builders,
// the Basic version parser and the rejoin table.
#include "kora_gw_host_priv.h"

#include "framework/zcl-core.h"
#include "pal_log.h"
#include "uni_time.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

#define ZB_ERR_DW_LEN (-12817)
#define ZB_ERR_DW_REJOIN (-12818)
#define REJOIN_HOLD_S 3

// ---- Rejoin table ----

typedef struct rejoin_entry {
    char dev_id[36];
    uint32_t time;
    struct rejoin_entry *next;
} rejoin_entry;

rejoin_entry *s_rejoin = nullptr;
int s_rejoin_num = 0;

uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

bool id_ok(const char *dev_id)
{
    if (!dev_id || !dev_id[0]) {
        PR_ERR("Param is null.\n");
        return false;
    }
    return true;
}

rejoin_entry **rejoin_link(const char *dev_id)
{
    for (rejoin_entry **pp = &s_rejoin; *pp; pp = &(*pp)->next)
        if (strcasecmp((*pp)->dev_id, dev_id) == 0)
            return pp;
    return nullptr;
}

// ---- Send record ----

// A node id the host API found: not 0xFFFF (none), 0xFFFE (bad host index) or 0xE000 (empty slot).
bool node_found(uint16_t node) { return node != 0xFFFF && node != 0xFFFE && node != 0xE000; }

PAL_ZG_ZCL_SEND_S s_send;

void trace_line(const z3_zcl_msg *req, const char *dev_id, int err)
{
    if (req->trace_seq == 0 || req->trace_kind > 1)
        return;
    if (req->trace_kind == 1)
        PR_DEBUG("%s | %s | P:%u | %s | ERR:%d | [ devId:%s, seqNum:%d ]", "SUB_DEV", "ZB_DW_HOST", 2u,
                 "zb_host_rev_data_cmd", err, dev_id, (int)req->trace_seq);
    else
        PR_DEBUG("%s | %s | P:%u | %s | ERR:%d | [ devId:%s, seqNum:%d ]", "SUB_DEV", "ZB_RS_HOST", 2u,
                 "zb_host_rev_rs_cmd", err, dev_id, (int)req->trace_seq);
}

// Node id of the request's device (0xFFFF when none is found); may change the destination endpoint.
uint16_t resolve_node(const z3_zcl_msg *req, z3_zcl_msg *rec, const char *dev_id, bool zdo)
{
    bool bcast = zdo ? req->broadcast == 1 : (req->broadcast == 1 || req->addr_mode == 2);
    if (bcast) {
        rec->addr_mode = 2;
        return 0xFFFF;
    }
    uint8_t ep = (zdo || req->any_endpoint == 1) ? 0xFF : rec->dst_endpoint;
    uint16_t node = pal_zigbee_host_find_node_id(0, dev_id, ep);
    if (node_found(node))
        return node;
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    if (h->join_table_node_id) {
        node = h->join_table_node_id(dev_id);
        if (node_found(node))
            return node;
    }
    PAL_ZG_EP_QUERY_S q;
    memset(&q, 0, sizeof(q));
    snprintf(q.eui64_str, sizeof(q.eui64_str), "%s", dev_id);
    q.profile_id = 0xFFFF;
    q.cluster_id = req->cluster_id;
    PAL_ZG_EP_RESULT_S r{};
    if (pal_zigbee_host_find_endpoint(0, &q, &r) == 0) {
        PR_DEBUG(" change dest endpoint, old:%d, new:%d.", rec->dst_endpoint, r.endpoint);
        rec->dst_endpoint = r.endpoint;
        return r.node_id;
    }
    PR_DEBUG(" Waring:Don't find node id by %s . step 1.", dev_id);
    if (rec->dst_endpoint == 0xFF) {
        PR_DEBUG(" Waring:Don't find node id by %s . step 3.", dev_id);
        return 0xFFFF;
    }
    node = pal_zigbee_host_find_node_id(0, dev_id, 0xFF);
    if (!node_found(node)) {
        PR_DEBUG(" Waring:Don't find node id by %s . step 2.", dev_id);
        return 0xFFFF;
    }
    return node;
}

// Clears the send record and points it at the frame buffer.
z3_zcl_msg *send_record(void)
{
    memset(&s_send, 0, sizeof(s_send));
    s_send.rec.data = kora_gw_host_globals()->zcl_buf;
    return &s_send.rec;
}

int send_zcl_mapped(void)
{
    int st = pal_zigbee_host_send_zcl(0, &s_send);
    kora_gw_host_note_send_status(st);
    return st;
}

// Header plus payload into zcl_buf; the frame length, or -1 when it would not fit.
int frame_build(const z3_zcl_msg *rec, int cluster_specific, int want_dr, uint16_t mfg, const uint8_t *data,
                uint16_t len)
{
    uint8_t *buf = kora_gw_host_globals()->zcl_buf;
    uint8_t seq = (uint8_t)pal_zigbee_host_get_zcl_next_seq(0);
    int n = zcl_header_build(buf, ZCL_FRAME_MAX, cluster_specific, want_dr, mfg, seq, rec->cmd_id);
    if (n < 0 || n + (int)len > ZCL_FRAME_MAX)
        return -1;
    if (len)
        memcpy(buf + n, data, len);
    return n + (int)len;
}

} // namespace

void kora_gw_host_eui_text(const uint8_t eui64[8], char out[17])
{
    for (int i = 0; i < 8; i++)
        snprintf(out + 2 * i, 3, "%02x", eui64[7 - i]);
    out[16] = 0;
}

int kora_gw_host_eui_parse(const char *text, uint8_t eui64[8])
{
    if (!text || strlen(text) < 16)
        return -1;
    for (int i = 0; i < 16; i++)
        if (!isxdigit((unsigned char)text[i]))
            return -1;
    for (int i = 0; i < 8; i++) {
        char b[3] = {text[2 * i], text[2 * i + 1], 0};
        eui64[7 - i] = (uint8_t)strtoul(b, nullptr, 16);
    }
    return 0;
}

// ---- Rejoin table ----

int kora_gw_host_rejoin_find(const char *dev_id) { return id_ok(dev_id) && rejoin_link(dev_id) ? 1 : 0; }

int kora_gw_host_rejoin_add(const char *dev_id)
{
    if (!id_ok(dev_id))
        return -1;
    rejoin_entry **pp = rejoin_link(dev_id);
    if (pp) {
        (*pp)->time = now_s();
        return 0;
    }
    rejoin_entry *e = (rejoin_entry *)calloc(1, sizeof(*e));
    if (!e) {
        PR_ERR("Malloc error.\n");
        return -1;
    }
    snprintf(e->dev_id, sizeof(e->dev_id), "%s", dev_id);
    e->time = now_s();
    e->next = s_rejoin;
    s_rejoin = e;
    s_rejoin_num++;
    PR_DEBUG("NOTE: add new dev:%s rejoin table tmp num:%d.\n", e->dev_id, s_rejoin_num);
    return 0;
}

int kora_gw_host_rejoin_remove(const char *dev_id)
{
    if (!id_ok(dev_id))
        return -1;
    rejoin_entry **pp = rejoin_link(dev_id);
    if (!pp)
        return -1;
    rejoin_entry *e = *pp;
    *pp = e->next;
    s_rejoin_num--;
    PR_DEBUG("Del dev rejoin %s table tmp.\n", e->dev_id);
    free(e);
    return 0;
}

int kora_gw_host_rejoin_check(const char *dev_id, uint32_t secs)
{
    if (!id_ok(dev_id))
        return 1;
    rejoin_entry **pp = rejoin_link(dev_id);
    if (!pp)
        return 1;
    if (now_s() - (*pp)->time <= secs) {
        PR_DEBUG("dev is rejoining.\n");
        return 0;
    }
    kora_gw_host_rejoin_remove(dev_id);
    return 1;
}

int kora_gw_host_rejoin_count(void) { return s_rejoin_num; }

void kora_gw_host_rejoin_clear(void)
{
    while (s_rejoin) {
        rejoin_entry *e = s_rejoin;
        s_rejoin = e->next;
        free(e);
    }
    s_rejoin_num = 0;
}

// ---- Message 0x0005 ----

int kora_gw_host_zcl_cmd_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < Z3_ZCL_MSG_WIRE_LEN) {
        PR_DEBUG(" Error: recv SlabsCmdAps len[%d] error.", (int)len);
        return 255;
    }
    z3_zcl_msg req;
    memset(&req, 0, sizeof(req));
    memcpy(&req, payload, Z3_ZCL_MSG_WIRE_LEN);
    char dev_id[17];
    kora_gw_host_eui_text(req.eui64, dev_id);
    if (len < (uint32_t)Z3_ZCL_MSG_WIRE_LEN + req.data_len) {
        PR_DEBUG(" Error: recv SlabsCmd Msg len[%d] error.", (int)len);
        trace_line(&req, dev_id, ZB_ERR_DW_LEN);
        return 255;
    }
    const uint8_t *data = payload + Z3_ZCL_MSG_WIRE_LEN;
    if (!kora_gw_host_rejoin_check(dev_id, REJOIN_HOLD_S)) {
        PR_DEBUG("Waring:dev %s rejoinning, don't send data.", dev_id);
        trace_line(&req, dev_id, ZB_ERR_DW_REJOIN);
        return 255;
    }
    trace_line(&req, dev_id, 0);
    if (req.cmd_type < 1 || req.cmd_type > 3) {
        PR_DEBUG("Waring:Don't support cmd type = 0x%x.", req.cmd_type);
        return 2;
    }
    // Command type 3 is ZDO, except on the rex lock cluster, where it is a cluster-specific frame.
    const bool rex = req.cmd_type == 3 && req.cluster_id == ZCL_REX_LOCK_CLUSTER;
    bool zdo = req.cmd_type == 3 && !rex;
    z3_zcl_msg *rec = send_record();
    memcpy(rec->eui64, req.eui64, 8);
    rec->cluster_id = req.cluster_id;
    rec->cmd_id = req.cmd_id;
    rec->trace_seq = req.trace_seq;
    rec->trace_kind = req.trace_kind;
    if (zdo) {
        rec->dst_endpoint = 0xFF;
    } else {
        rec->dst_endpoint = req.dst_endpoint;
        rec->addr_mode = req.addr_mode;
        rec->group_id = req.group_id;
        rec->reserved1 = req.reserved1;
    }
    uint16_t node = resolve_node(&req, rec, dev_id, zdo);
    if (node == 0xFFFF && rec->addr_mode != 2)
        return 255;
    rec->node_id = node;
    rec->no_aps_retry = req.no_aps_retry;
    if (req.cluster_id != 0)
        PR_DEBUG("eui:%s, cmdType:%x.", dev_id, req.cmd_type);

    if (zdo) {
        if (req.data_len > ZCL_FRAME_MAX)
            return 255;
        memcpy(rec->data, data, req.data_len);
        rec->data_len = req.data_len;
        pal_zigbee_host_send_zdo(0, (const PAL_ZG_ZDO_SEND_S *)&s_send);
        return 0;
    }
    int n;
    if (req.cmd_type == 1 && req.cmd_id == ZCL_READ_ATTRIBUTES) {
        uint8_t ids[ZCL_FRAME_MAX];
        uint16_t count = (uint16_t)(req.data_len / 2);
        if (2u * count > sizeof(ids))
            return 255;
        for (uint16_t i = 0; i < count; i++) {
            uint16_t id;
            memcpy(&id, data + 2 * i, 2);
            if (req.cluster_id != 0)
                PR_DEBUG("attrbuf[%d]:0x%04x.", i, id);
            ids[2 * i] = (uint8_t)id;
            ids[2 * i + 1] = (uint8_t)(id >> 8);
        }
        n = frame_build(rec, 0, req.want_default_rsp, req.manufacturer_code, ids, (uint16_t)(2 * count));
    } else {
        if (req.cmd_type == 1 && req.cmd_id != ZCL_WRITE_ATTRIBUTES && req.cmd_id != ZCL_CONFIGURE_REPORTING)
            PR_DEBUG("Waring:Don't support command:%x.", req.cmd_id);
        n = frame_build(rec, req.cmd_type == 2 || rex, req.want_default_rsp, req.manufacturer_code, data, req.data_len);
    }
    if (n < 0) {
        PR_DEBUG(" Error: frame of %u bytes does not fit.", (unsigned)req.data_len);
        return 255;
    }
    rec->data_len = (uint16_t)n;
    send_zcl_mapped();
    return 0;
}

// ---- Frame builders of the interview ----

int kora_gw_host_zcl_read_attr(const uint8_t eui64[8], uint8_t dst_ep, uint16_t node_id, uint16_t cluster_id,
                               const uint16_t *attrs, uint8_t count)
{
    if (!eui64 || (count && !attrs))
        return 1;
    z3_zcl_msg *rec = send_record();
    memcpy(rec->eui64, eui64, 8);
    rec->node_id = node_id;
    rec->cluster_id = cluster_id;
    rec->dst_endpoint = dst_ep;
    rec->cmd_id = ZCL_READ_ATTRIBUTES;
    uint8_t ids[2 * 255];
    for (uint8_t i = 0; i < count; i++) {
        ids[2 * i] = (uint8_t)attrs[i];
        ids[2 * i + 1] = (uint8_t)(attrs[i] >> 8);
    }
    int n = frame_build(rec, 0, 0, 0, ids, (uint16_t)(2 * count));
    if (n < 0)
        return 1;
    rec->data_len = (uint16_t)n;
    PR_DEBUG(" nodeId:0x%04x.", node_id);
    return send_zcl_mapped();
}

int kora_gw_host_zcl_write_attr(const uint8_t eui64[8], uint8_t dst_ep, uint16_t node_id, uint16_t cluster_id,
                                uint16_t attr_id, uint8_t attr_type, const uint8_t *value, uint8_t *seq_out)
{
    if (attr_type != 0x20 || !eui64 || !value) {
        PR_DEBUG(" nodeId:0x%04x.", node_id);
        return 1;
    }
    z3_zcl_msg *rec = send_record();
    memcpy(rec->eui64, eui64, 8);
    rec->node_id = node_id;
    rec->cluster_id = cluster_id;
    rec->dst_endpoint = dst_ep;
    rec->cmd_id = ZCL_WRITE_ATTRIBUTES;
    rec->no_aps_retry = 1;
    const uint8_t body[4] = {(uint8_t)attr_id, (uint8_t)(attr_id >> 8), attr_type, value[0]};
    int n = frame_build(rec, 0, 0, 0, body, sizeof(body));
    if (n < 0)
        return 1;
    if (seq_out)
        *seq_out = rec->data[1];
    rec->data_len = (uint16_t)n;
    return send_zcl_mapped();
}

int kora_gw_host_zcl_config_report_send(const char *dev_id, uint8_t dst_ep, uint16_t node_id, uint16_t cluster_id,
                                        const uint8_t *records, uint16_t len)
{
    z3_zcl_msg *rec = send_record();
    if (kora_gw_host_eui_parse(dev_id, rec->eui64) != 0 || (len && !records))
        return 1;
    rec->node_id = node_id;
    rec->cluster_id = cluster_id;
    rec->dst_endpoint = dst_ep;
    rec->cmd_id = ZCL_CONFIGURE_REPORTING;
    int n = frame_build(rec, 0, 0, 0, records, len);
    if (n < 0)
        return 1;
    rec->data_len = (uint16_t)n;
    return send_zcl_mapped();
}

int kora_gw_host_basic_ver_get(uint8_t *ver, const uint8_t *payload, uint16_t len, uint8_t cmd_id,
                               uint8_t *second)
{
    if (cmd_id != ZCL_READ_ATTRIBUTES_RSP && cmd_id != ZCL_REPORT_ATTRIBUTES) {
        PR_DEBUG(" basic don't handle cmd:0x%x.", cmd_id);
        return -1;
    }
    const uint8_t *v = nullptr;
    uint16_t vl = 0;
    if (!ver || zcl_attr_find(cmd_id, payload, len, 0x0001, &v, &vl, nullptr) != 0 || vl < 1)
        return -1;
    *ver = v[0];
    if (cmd_id == ZCL_REPORT_ATTRIBUTES && second &&
        zcl_attr_find(cmd_id, payload, len, 0xFFE4, &v, &vl, nullptr) == 0 && vl >= 1)
        *second = v[0];
    return 0;
}
