#include "callback-stub.h"

#include "device-table-discovery.h"
#include "device-table.h"
#include "af-send.h"
#include "kora_gw_host.h"
#include "pal_log.h"
#include "pal_zigbee_host.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZCL_CONFIGURE_REPORTING_RSP 0x07

namespace {

af_callback_stub_hooks s_hooks;
uint32_t s_rx_count; // received frames, the records' trace_seq

typedef int (*read_attr_rsp_fn)(z3_zcl_msg *rec, uint16_t cluster_id, const uint8_t *payload, uint16_t len);

ZG_HOST_INCOMING_ZCL_CB slot4(void)
{
    return (ZG_HOST_INCOMING_ZCL_CB)pal_zigbee_host_get_report_cbs()->slot[4];
}

void source_eui(uint16_t node, uint8_t eui64[8])
{
    memset(eui64, 0, 8);
    if (!s_hooks.eui64_of_node || s_hooks.eui64_of_node(node, eui64) != 0) {
        memset(eui64, 0, 8);
        PR_DEBUG("emberAfDeviceTableGetEui64FromNodeId1.");
    }
}

void record_fill(z3_zcl_msg *rec, const zcl_incoming *in, const zcl_frame *f, uint8_t lqi)
{
    rec->node_id = in->source;
    rec->profile_id = in->profile_id;
    rec->cluster_id = in->cluster_id;
    rec->data_len = f->payload_len;
    if (f->frame_control & ZCL_FC_MANUFACTURER)
        rec->manufacturer_code = f->manufacturer_code;
    rec->src_endpoint = in->src_endpoint;
    rec->dst_endpoint = in->dst_endpoint;
    rec->cmd_type = (f->frame_control & ZCL_FC_CLUSTER_SPECIFIC) ? 2 : 1;
    // The rex lock line's cluster-specific frames travel as command type 3.
    if (rec->cmd_type == 2 && in->cluster_id == ZCL_REX_LOCK_CLUSTER)
        rec->cmd_type = 3;
    rec->cmd_id = f->cmd_id;
    rec->zcl_seq = f->seq;
    rec->lqi = lqi;
    rec->data = (uint8_t *)f->payload;
}

} // namespace

void af_callback_stub_set_hooks(const af_callback_stub_hooks *hooks)
{
    memset(&s_hooks, 0, sizeof(s_hooks));
    if (hooks)
        s_hooks = *hooks;
}

void af_callback_stub_reset(void) { s_rx_count = 0; }

bool emberAfPreCommandReceivedCallback(const zcl_incoming *in, const zcl_frame *f, uint8_t lqi)
{
    if (!in || !f)
        return false;
    z3_zcl_msg rec;
    memset(&rec, 0, sizeof(rec));
    rec.trace_seq = ++s_rx_count;
    if (in->profile_id == 0xA1E0 && in->cluster_id == 0x0021) {
        PR_DEBUG("Revice Green Power cmd");
        record_fill(&rec, in, f, lqi);
        if (slot4())
            slot4()(&rec);
        return false;
    }
    if (in->source == 0x0000) {
        PR_DEBUG("NodeId is 0x0000, Don't handle.\n");
        return false;
    }
    source_eui(in->source, rec.eui64);
    char dev_id[17];
    kora_gw_host_eui_text(rec.eui64, dev_id);
    record_fill(&rec, in, f, lqi);
    if (in->cluster_id == 0x0000 && f->cmd_id == ZCL_READ_ATTRIBUTES_RSP &&
        !(f->frame_control & ZCL_FC_CLUSTER_SPECIFIC)) {
        read_attr_rsp_fn s2 = (read_attr_rsp_fn)pal_zigbee_host_get_report_cbs()->slot[2];
        if (s2)
            s2(&rec, in->cluster_id, f->payload, f->payload_len);
        return false;
    }
    // Read answers of the clusters the join interview probes go to its slot, which consumes the
    // answers it waits for and forwards the others itself.
    read_attr_rsp_fn s2 = (read_attr_rsp_fn)pal_zigbee_host_get_report_cbs()->slot[2];
    if (s2 && f->cmd_id == ZCL_READ_ATTRIBUTES_RSP && !(f->frame_control & ZCL_FC_CLUSTER_SPECIFIC) &&
        (in->cluster_id == 0x0102 || in->cluster_id == 0x0406 || in->cluster_id == 0x0500 ||
         in->cluster_id == 0x0B04)) {
        s2(&rec, in->cluster_id, f->payload, f->payload_len);
        return false;
    }
    if ((in->cluster_id == 0x0500 && (f->cmd_id == 0x01 || f->cmd_id == 0x04)) || in->cluster_id == 0x0019)
        return false;
    if (in->cluster_id != 0x0000 && in->cluster_id != 0x000A)
        PR_DEBUG("%s | %s | P:%u | %s | ERR:0 | [ devId:%s, nodeId:0x%04x, seqNum:%d, proId:0x%04x, cId:0x%04x, "
                 "zclNum:%d ]",
                 "SUB_DEV", "ZB_UP_HOST", 0u, "zb_host_cmd_rcv", dev_id, rec.node_id, (int)rec.trace_seq,
                 rec.profile_id, rec.cluster_id, rec.zcl_seq);
    PR_DEBUG("************ EuiStr:%s cmd recv, data rept nodeId = 0x%x.***************", dev_id, rec.node_id);
    if (slot4())
        slot4()(&rec);
    if (f->cmd_id == ZCL_CONFIGURE_REPORTING_RSP && !(f->frame_control & ZCL_FC_CLUSTER_SPECIFIC))
        emberAfConfigureReportingResponseCallback(in->source, in->cluster_id, f->payload, f->payload_len);
    return false;
}

bool emberAfPreZDOMessageReceivedCallback(const zcl_incoming *in, uint8_t aps_seq, uint8_t lqi)
{
    if (!in || in->cluster_id != 0x0FA0)
        return false;
    z3_zcl_msg rec;
    memset(&rec, 0, sizeof(rec));
    rec.trace_seq = ++s_rx_count;
    source_eui(in->source, rec.eui64);
    rec.node_id = in->source;
    rec.profile_id = in->profile_id;
    rec.cluster_id = 0x0FA0;
    rec.data_len = in->len;
    rec.src_endpoint = in->src_endpoint;
    rec.dst_endpoint = in->dst_endpoint;
    rec.cmd_type = 3;
    rec.zcl_seq = aps_seq;
    rec.lqi = lqi;
    rec.data = (uint8_t *)in->msg;
    char dev_id[17];
    kora_gw_host_eui_text(rec.eui64, dev_id);
    PR_DEBUG("********* EuiStr:%s cmd recv, data rept, nodeId: 0x%04x *********", dev_id, rec.node_id);
    if (slot4())
        slot4()(&rec);
    return true;
}

void ezspCustomFrameHandler(uint8_t len, const uint8_t *p)
{
    PR_DEBUG("custom frame from the NCP, %d bytes", len);
    if (!p)
        return;
    if (len >= 6 && p[2] == 0xFF && p[3] == 0xFF && p[4] == 0xFF && p[5] == 0xFF) {
        char text[128];
        int n = 0;
        for (uint8_t i = 0; i < len && n + 2 < (int)sizeof(text); i++)
            n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", p[i]);
        text[n] = 0;
        PR_DEBUG("Is green power.return.payload: %s\n", text);
        return;
    }
    if (len < 1 || p[0] != 0)
        return;
    af_group_scene_rpt r;
    memset(&r, 0, sizeof(r));
    if (len >= 17 && p[1] == 0x0F && p[2] == 0x0C && p[5] == 0x05 && p[13] == 0x05) {
        r.group_id = (uint16_t)(p[14] | (p[15] << 8));
        r.scene_id = p[16];
    } else if (len >= 16 && p[1] == 0x0E && p[2] == 0x08 && p[4] == 0x05 && p[12] == 0x05) {
        r.group_id = (uint16_t)(p[13] | (p[14] << 8));
        r.scene_id = p[15];
    } else if (len >= 11 && p[5] != 0x05) {
        r.group_id = (uint16_t)(p[3] | (p[4] << 8));
        r.cluster_id = (uint16_t)(p[5] | (p[6] << 8));
        r.zcl_len = (uint16_t)(len - 11);
        if (r.zcl_len > sizeof(r.zcl)) {
            PR_DEBUG("[%s:%d] error zcl_len:%d.", "ezspCustomFrameHandler", __LINE__, r.zcl_len);
            return;
        }
        memcpy(r.zcl, p + 11, r.zcl_len);
    } else {
        return;
    }
    typedef int (*group_scene_fn)(const af_group_scene_rpt *rec);
    group_scene_fn s19 = (group_scene_fn)pal_zigbee_host_get_report_cbs()->slot[19];
    if (s19)
        s19(&r);
}

namespace {

void dt_fresh(const uint8_t eui64[8], int reset, uint8_t lqi)
{
    PR_DEBUG("[%s:%d].\n", "emberAfPluginDeviceTableFreshCallback", __LINE__);
    if (kora_dt_index_from_eui64_after(eui64, 0) == DT_NULL_INDEX) {
        PR_DEBUG("Waring: Don't find device tabls, data don't handle.\n");
        return;
    }
    typedef int (*fresh_fn)(const z3_zcl_msg *, int, uint8_t, int, int, int, uint8_t);
    fresh_fn s5 = (fresh_fn)pal_zigbee_host_get_report_cbs()->slot[5];
    if (!s5)
        return;
    z3_zcl_msg rec;
    memset(&rec, 0, sizeof(rec));
    memcpy(rec.eui64, eui64, 8);
    s5(&rec, 0, 0, reset, 1, 0, lqi);
}

void dt_rejoin(const uint8_t eui64[8])
{
    typedef int (*rejoin_fn)(const uint8_t *);
    rejoin_fn s11 = (rejoin_fn)pal_zigbee_host_get_report_cbs()->slot[11];
    if (s11)
        s11(eui64);
}

ZG_HOST_CB_FN report_slot(int n) { return pal_zigbee_host_get_report_cbs()->slot[n]; }

// emberAfPluginDeviceTableNewDeviceCallback_QX: one interviewed endpoint as the 56-byte record.
void dt_endpoint_done(const uint8_t eui64[8], uint16_t profile_id, uint16_t index)
{
    PR_DEBUG("[%s:%d].\n", "emberAfPluginDeviceTableNewDeviceCallback_QX", __LINE__);
    uint16_t first = kora_dt_index_from_eui64_after(eui64, 0);
    const PAL_ZG_DEVICE_TABLE_S *e = emberAfDeviceTableFindDeviceTableEntry(index);
    if (first == DT_NULL_INDEX || !e) {
        PR_DEBUG("Error: table is null.\n");
        return;
    }
    typedef int (*new_device_fn)(const uint8_t *rec56);
    new_device_fn s0 = (new_device_fn)report_slot(0);
    if (!s0)
        return;
    uint8_t r[56];
    memset(r, 0, sizeof(r));
    memcpy(r, eui64, 8);
    uint16_t node = emberAfDeviceTableGetNodeIdFromIndex(first);
    r[8] = (uint8_t)node, r[9] = (uint8_t)(node >> 8);
    r[10] = e->endpoint;
    r[12] = (uint8_t)profile_id, r[13] = (uint8_t)(profile_id >> 8);
    r[14] = (uint8_t)e->device_id, r[15] = (uint8_t)(e->device_id >> 8);
    // Unused slots go as 0, which is also the Basic cluster's id: byte 11 counts the listed ones.
    uint8_t listed = 0;
    for (int c = 0; c < PAL_ZG_DT_CLUSTERS; c++) {
        uint16_t id = e->cluster_ids[c] == 0xFFFF ? 0 : e->cluster_ids[c];
        if (e->cluster_ids[c] != 0xFFFF)
            listed = (uint8_t)(c + 1);
        r[16 + 2 * c] = (uint8_t)id, r[17 + 2 * c] = (uint8_t)(id >> 8);
    }
    r[11] = listed;
    s0(r);
}

// emberAfPluginActiveEndPointResponeCallback_QX
void dt_active_ep(const uint8_t eui64[8], uint16_t node_id, uint8_t count, const uint8_t *endpoints)
{
    (void)node_id;
    PR_DEBUG("[%s:%d].\n", "emberAfPluginActiveEndPointResponeCallback_QX", __LINE__);
    typedef int (*active_ep_fn)(const uint8_t *eui64, uint8_t count, const uint8_t *endpoints);
    active_ep_fn s3 = (active_ep_fn)report_slot(3);
    if (s3)
        s3(eui64, count, endpoints);
}

// emberAfPluginDeviceTableDeviceLeftCallback
void dt_device_left(const uint8_t eui64[8], int flag)
{
    typedef int (*device_left_fn)(const uint8_t *eui64, int flag);
    device_left_fn s1 = (device_left_fn)report_slot(1);
    if (s1)
        s1(eui64, flag);
}

// emberAfPluginDeviceJoinDouble
int dt_join_double(const uint8_t eui64[8], uint16_t node_id)
{
    PR_DEBUG("[%s:%d].\n", "emberAfPluginDeviceJoinDouble", __LINE__);
    if (kora_dt_index_from_eui64_after(eui64, 0) == DT_NULL_INDEX) {
        PR_DEBUG("Waring: Don't find device tabls, data don't handle.\n");
        return -1;
    }
    typedef int (*join_double_fn)(const uint8_t *eui64, uint16_t node_id);
    join_double_fn s17 = (join_double_fn)report_slot(17);
    return s17 ? s17(eui64, node_id) : 0;
}

void dt_node_id_change(const uint8_t eui64[8], uint16_t node_id)
{
    typedef int (*node_change_fn)(const uint8_t *eui64, uint16_t node_id);
    node_change_fn s26 = (node_change_fn)pal_zigbee_host_get_report_cbs()->slot25_28[1];
    if (s26)
        s26(eui64, node_id);
}

void dt_closed_network(const uint8_t eui64[8], uint16_t node_id)
{
    typedef int (*closed_fn)(const uint8_t *eui64, uint16_t node_id);
    closed_fn s18 = (closed_fn)report_slot(18);
    if (s18)
        s18(eui64, node_id);
}

int dt_whitelist(const uint8_t eui64[8])
{
    typedef int (*whitelist_fn)(const uint8_t *eui64);
    whitelist_fn s22 = (whitelist_fn)report_slot(22);
    return s22 ? s22(eui64) : 0;
}

typedef int (*bind_rsp_fn)(const uint8_t *eui64, uint8_t seq_or_cluster, uint8_t status);

void dt_bind_rsp(const uint8_t eui64[8], uint8_t zdo_seq, uint8_t status)
{
    bind_rsp_fn s10 = (bind_rsp_fn)report_slot(10);
    if (s10)
        s10(eui64, zdo_seq, status);
}

void dt_lqi(uint16_t neighbour, uint8_t lqi, int8_t rssi, uint16_t source)
{
    PR_DEBUG(">>>LQI>>> NodeId:0x%04X,fNodeId:0x%04X, LastHopRssi:%d, LastHopLqi:%d.", neighbour, source, rssi, lqi);
    typedef int (*lqi_fn)(const uint8_t *eui64, uint16_t node_id, int8_t rssi, uint8_t lqi, uint16_t forwarder);
    lqi_fn s15 = (lqi_fn)report_slot(15);
    if (!s15)
        return;
    uint8_t eui[8];
    if (!kora_dt_eui64_from_node_id(neighbour, eui)) {
        PR_DEBUG("Error:lqi emberAfDeviceTableGetEui64FromNodeId error");
        return;
    }
    s15(eui, neighbour, rssi, lqi, source);
}

} // namespace

void af_callback_stub_discovery_hooks_fill(dt_discovery_hooks *hooks)
{
    hooks->fresh = dt_fresh;
    hooks->rejoin = dt_rejoin;
    hooks->endpoint_done = dt_endpoint_done;
    hooks->active_ep = dt_active_ep;
    hooks->device_left = dt_device_left;
    hooks->join_double = dt_join_double;
    hooks->node_id_change = dt_node_id_change;
    hooks->closed_network = dt_closed_network;
    hooks->whitelist = dt_whitelist;
    hooks->bind_rsp = dt_bind_rsp;
    hooks->lqi = dt_lqi;
}

bool emberAfConfigureReportingResponseCallback(uint16_t source, uint16_t cluster_id, const uint8_t *payload,
                                               uint16_t len)
{
    bind_rsp_fn s10 = (bind_rsp_fn)report_slot(10);
    if (!s10 || !payload || len < 1)
        return false;
    uint8_t eui[8];
    source_eui(source, eui);
    s10(eui, (uint8_t)cluster_id, payload[0]);
    return false;
}

namespace {

typedef struct send_fail_entry {
    uint16_t node_id;
    uint32_t time;
    struct send_fail_entry *next;
} send_fail_entry;

send_fail_entry *s_fail_list;
uint32_t s_fail_num;
uint32_t s_last_purge;

uint32_t seconds_now(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

// True when a discovery towards node may start now (its entry is added or renewed).
bool discovery_allowed(uint16_t node)
{
    uint32_t now = seconds_now();
    bool allow = false;
    send_fail_entry *e = s_fail_list;
    while (e && e->node_id != node)
        e = e->next;
    if (!e) {
        e = (send_fail_entry *)calloc(1, sizeof(*e));
        if (!e) {
            PR_DEBUG("Malloc error.");
            allow = true;
        } else {
            e->node_id = node;
            e->time = now;
            e->next = s_fail_list;
            s_fail_list = e;
            s_fail_num++;
            PR_DEBUG("NOTE: add new dev:0x%04x send status, num = %d.", node, (int)s_fail_num);
            allow = true;
        }
    } else if (now - e->time > 180) {
        e->time = now;
        allow = true;
    }
    if (now - s_last_purge > 600) {
        s_last_purge = now;
        for (send_fail_entry **pp = &s_fail_list; *pp;) {
            if (now - (*pp)->time > 600) {
                send_fail_entry *old = *pp;
                PR_DEBUG("del dev send status:0x%04x.", old->node_id);
                *pp = old->next;
                s_fail_num--;
                PR_DEBUG("will del dev send table:0x%04x, num:%d.", old->node_id, (int)s_fail_num);
                free(old);
            } else {
                pp = &(*pp)->next;
            }
        }
    }
    return allow;
}

} // namespace

void af_send_fail_table_clear(void)
{
    while (s_fail_list) {
        send_fail_entry *e = s_fail_list;
        s_fail_list = e->next;
        free(e);
    }
    s_fail_num = 0;
    s_last_purge = 0;
}

uint32_t af_send_fail_table_count(void) { return s_fail_num; }

void deviceTableRouteRepair(uint16_t node_id)
{
    uint8_t eui[8];
    if (!kora_dt_eui64_from_node_id(node_id, eui))
        return;
    // NWK_addr_req: sequence, IEEE address, request type (single device), start index
    static uint8_t seq;
    uint8_t p[11] = {++seq};
    memcpy(p + 1, eui, 8);
    ember_aps_frame aps;
    memset(&aps, 0, sizeof(aps));
    aps.cluster_id = 0x0000;
    uint8_t st = af_send(EMBER_OUTGOING_BROADCAST, 0xFFFD, &aps, 0, p, sizeof(p), AF_DEFAULT_RADIUS);
    PR_DEBUG("ROUTE REPAIR SERVICE RETURN RESULT: status=%d", st);
}

bool emberAfMessageSentCallback(uint8_t type, uint16_t destination, uint16_t cluster_id, uint8_t status)
{
    (void)type;
    (void)cluster_id;
    if (destination >= 0xFFF8)
        return false;
    if (kora_dt_index_from_node_id(destination) == DT_NULL_INDEX) {
        PR_DEBUG("Waring: Don't find device tabls, data don't handle.");
        return false;
    }
    if (status != 0 && discovery_allowed(destination)) {
        PR_DEBUG("Send FindNodeId: 0x%04x.", destination);
        deviceTableRouteRepair(destination);
    }
    return false;
}

namespace {

typedef struct {
    uint32_t cached;
    bool resync;
    uint32_t calls;
} time_clock;

time_clock s_utc = {0, true, 0}, s_local = {0, true, 0};

uint32_t clock_tick(time_clock *c, int slot)
{
    typedef uint32_t (*time_fn)(void);
    time_fn fn = (time_fn)pal_zigbee_host_get_report_cbs()->slot[slot];
    if (c->resync && fn) {
        uint32_t t = fn();
        if (t) {
            c->resync = false;
            c->cached = t;
        }
    }
    if (++c->calls > 3600) {
        c->resync = true;
        c->calls = 0;
    }
    if (c->cached == 0)
        return 0;
    return ++c->cached;
}

} // namespace

uint32_t emberAfGetCurrentTimeCallback(void) { return clock_tick(&s_utc, 7); }
uint32_t af_time_server_local_time(uint32_t utc)
{
    uint32_t t = clock_tick(&s_local, 12);
    return t ? t : utc;
}

void af_time_server_reset(void)
{
    s_utc = {0, true, 0};
    s_local = {0, true, 0};
}
