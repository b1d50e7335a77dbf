#include "pal_zg_slabs.h"

#include "framework/af-main-host.h"
#include "framework/af-send.h"
#include "framework/ezsp-host.h"
#include "framework/call-command-handler.h"
#include "framework/callback-stub.h"
#include "framework/zcl-core.h"
#include "framework/device-table-discovery.h"
#include "framework/device-table.h"
#include "framework/green-power-server.h"
#include "framework/ias-zone-client.h"
#include "framework/ota-server.h"
#include "framework/network-creator-security.h"
#include "framework/trust_center_swap_out_callbacks.h"
#include "kora_gw_host.h"
#include "kora_gw_host_lqi.h"
#include "kora_gw_host_priv.h"
#include "kora_gw_host_set_cca.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_zg_slabs_hold.h"
#include "slabs_host_long_permit_join.h"

#include <string.h>

namespace {

#define SLABS_NOT_READY 255
#define ZDO_MAX_DATA 220
#define APS_OPT_ADDR_DISCOVERY 0x1000
#define APS_OPT_RETRY 0x0040
#define ZB_ERR_SLABS_SEND (-12820)

uint8_t s_zcl_seq; // last ZCL sequence number given (7 bits)

uint8_t s_install_code_only; // openings admit only devices with an install-code key

// EUI-64 text (most significant digit pair first) into its bytes, least significant first.
bool eui_parse(const char *text, uint8_t eui[8])
{
    if (!text || strlen(text) != 16)
        return false;
    for (int i = 0; i < 8; i++) {
        unsigned v = 0;
        for (int k = 0; k < 2; k++) {
            char c = text[2 * i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + (unsigned)d;
        }
        eui[7 - i] = (uint8_t)v;
    }
    return true;
}

} // namespace

bool z3_slabs_ncp_ready(void) { return af_main_host_state_get()->ncp_ready; }

int z3_slabs_ezsp_cmd(uint8_t id, const uint8_t *p, size_t len, uint8_t *rsp, size_t cap, size_t *n)
{
    size_t got = 0;
    int st = ezsp_command(af_ezsp(), id, p, len, rsp, cap, &got);
    if (n)
        *n = got;
    return st;
}

int z3_slabs_ezsp_status(uint8_t id, const uint8_t *p, size_t len)
{
    uint8_t r[8];
    size_t n = 0;
    int st = z3_slabs_ezsp_cmd(id, p, len, r, sizeof(r), &n);
    if (st != EZSP_SUCCESS)
        return st;
    return n ? r[0] : 1;
}

int z3_slabs_zcl_next_seq(void)
{
    s_zcl_seq = (uint8_t)((s_zcl_seq + 1) & 0x7F);
    return s_zcl_seq;
}

int z3_slabs_zcl_last_seq(void) { return s_zcl_seq; }

namespace {

void zcl_aps(const z3_zcl_msg *r, ember_aps_frame *aps)
{
    memset(aps, 0, sizeof(*aps));
    aps->profile_id = 0x0104; // the profile of source endpoint 1
    aps->cluster_id = r->cluster_id;
    aps->source_endpoint = 1;
    aps->destination_endpoint = r->dst_endpoint;
    aps->options = r->no_aps_retry == 1 ? APS_OPT_ADDR_DISCOVERY : (APS_OPT_ADDR_DISCOVERY | APS_OPT_RETRY);
    aps->group_id = r->group_id;
}

uint8_t zcl_type(const z3_zcl_msg *r)
{
    return r->addr_mode == 0 ? EMBER_OUTGOING_DIRECT
                             : r->addr_mode == 1 ? EMBER_OUTGOING_MULTICAST : EMBER_OUTGOING_BROADCAST;
}

// A held send that could not go out in time: an undelivered message to the send-failure handling,
// and the downlink trace line with the send's error.
void held_send_failed(const PAL_ZG_ZCL_SEND_S *msg)
{
    const z3_zcl_msg *r = &msg->rec;
    ember_aps_frame aps;
    zcl_aps(r, &aps);
    uint16_t dest = r->addr_mode == 1 ? r->group_id : r->node_id;
    af_message_sent_handle(zcl_type(r), dest, &aps, EMBER_DELIVERY_FAILED);
    emberAfMessageSentCallback(zcl_type(r), dest, r->cluster_id, EMBER_DELIVERY_FAILED);
    char dev_id[17];
    kora_gw_host_eui_text(r->eui64, dev_id);
    if (r->trace_kind == 1 && r->trace_seq != 0)
        PR_DEBUG("%s | %s | P:%u | %s | ERR:%d | [ devId:%s, seqNum:%d, sequence:%d, clusterId:0x%04x ]", "SUB_DEV",
                 "ZB_DW_HOST", 3u, "zb_host_slabs_send", ZB_ERR_SLABS_SEND, dev_id, (int)r->trace_seq, 0,
                 r->cluster_id);
}

// Deadline of the held send going out again (0: a new send's).
uint64_t s_replay_deadline = 0;
// A held send of this run found the NCP's APS unicast slots still taken: the entries after it are
// held again without a try, so that they keep their order behind it.
bool s_replay_stopped = false;

uint64_t hold_deadline(void)
{
    return s_replay_deadline ? s_replay_deadline : ash_now_ms() + Z3_HOLD_DEADLINE_MS;
}

int held_send(const PAL_ZG_ZCL_SEND_S *msg, uint64_t deadline)
{
    s_replay_deadline = deadline;
    int st = z3_slabs_ZclSend(msg);
    s_replay_deadline = 0;
    kora_gw_host_note_send_status(st);
    return st;
}

void held_sends_run(bool may_send)
{
    s_replay_stopped = false;
    z3_hold_run(may_send, ash_now_ms(), held_send, held_send_failed);
    s_replay_stopped = false;
}

} // namespace

void (*z3_slabs_held_sends_hook(void))(bool) { return held_sends_run; }

int z3_slabs_ZclSend(const PAL_ZG_ZCL_SEND_S *msg)
{
    const z3_zcl_msg *r = &msg->rec;
    if (r->data_len == 0 || !r->data) {
        PR_DEBUG("Error:z3_slabs_ZclSend param error mesg_leng %d , message %p.", r->data_len, (void *)r->data);
        return 1;
    }
    // While the NCP restarts (and until its resumed network is up), or while earlier sends wait for
    // a free APS unicast slot of the NCP, the send waits its turn behind them.
    const bool replay = s_replay_deadline != 0;
    const bool queued = replay ? s_replay_stopped : z3_hold_count() > 0;
    if ((af_main_host_sends_held() || queued) && z3_hold_put(msg, hold_deadline(), held_send_failed) == 0)
        return EMBER_SUCCESS;
    if (!z3_slabs_ncp_ready()) {
        PR_ERR("Host is error.");
        return SLABS_NOT_READY;
    }
    ember_aps_frame aps;
    zcl_aps(r, &aps);
    uint8_t len = r->data_len > 255 ? 255 : (uint8_t)r->data_len;
    uint8_t st;
    if (r->addr_mode == 0)
        st = af_send(EMBER_OUTGOING_DIRECT, r->node_id, &aps, 0, r->data, len, AF_DEFAULT_RADIUS);
    else if (r->addr_mode == 1)
        st = af_send(EMBER_OUTGOING_MULTICAST, r->group_id, &aps, 0, r->data, len, AF_DEFAULT_RADIUS);
    else
        st = af_send(EMBER_OUTGOING_BROADCAST, r->node_id, &aps, 0, r->data, len, AF_DEFAULT_RADIUS);
    // The link went down under the send (the NCP never answered it): it waits for the NCP's return.
    if (st == EMBER_GUARDED_OP_FAILED && af_main_host_sends_held() &&
        z3_hold_put(msg, hold_deadline(), held_send_failed) == 0)
        return EMBER_SUCCESS;
    // The NCP holds as many retried unicasts as it can (0x72): the send waits until one of them is
    // done (its messageSentHandler), rather than being lost.
    if (st == EMBER_MAX_MESSAGE_LIMIT_REACHED && af_main_host_holds_sends() &&
        z3_hold_put(msg, hold_deadline(), held_send_failed) == 0) {
        s_replay_stopped = replay;
        return EMBER_SUCCESS;
    }
    char dev_id[17];
    kora_gw_host_eui_text(r->eui64, dev_id);
    if (st != 0 || r->cluster_id != 0) {
        if (len >= 2)
            PR_DEBUG("status[0x%02x] dev[%s] cluster[0x%04x] node[0x%04x] gId[0x%04x] dEp[0x%02x] cmd[0x%02x] "
                     "type[0x%02x] znum[%d] anum[%d].\n",
                     st, dev_id, r->cluster_id, r->node_id, r->group_id, r->dst_endpoint, r->cmd_id, r->addr_mode,
                     r->data[1], aps.sequence);
        else
            PR_DEBUG("status[0x%02x] dev[%s] cluster[0x%04x] node[0x%04x] gId[0x%04x] dEp[0x%02x] cmd[0x%02x] "
                     "type[0x%02x] anum[%d].\n",
                     st, dev_id, r->cluster_id, r->node_id, r->group_id, r->dst_endpoint, r->cmd_id, r->addr_mode,
                     aps.sequence);
    }
    if (r->trace_kind == 1 && r->trace_seq != 0)
        PR_DEBUG("%s | %s | P:%u | %s | ERR:%d | [ devId:%s, seqNum:%d, sequence:%d, clusterId:0x%04x ]", "SUB_DEV",
                 "ZB_DW_HOST", 3u, "zb_host_slabs_send", st ? ZB_ERR_SLABS_SEND : 0, dev_id, (int)r->trace_seq,
                 aps.sequence, r->cluster_id);
    return st;
}

int z3_slabs_ZdoSend(const PAL_ZG_ZDO_SEND_S *msg)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    const z3_zcl_msg *r = &msg->rec;
    char dev_id[17];
    kora_gw_host_eui_text(r->eui64, dev_id);
    uint8_t st;
    if (r->data_len > ZDO_MAX_DATA) {
        st = 0x18;
    } else {
        ember_aps_frame aps;
        memset(&aps, 0, sizeof(aps));
        aps.cluster_id = r->cluster_id;
        aps.options = APS_OPT_RETRY;
        uint8_t type = r->node_id >= 0xFFF8 ? EMBER_OUTGOING_BROADCAST : EMBER_OUTGOING_DIRECT;
        st = af_send(type, r->node_id, &aps, 0, r->data, (uint8_t)r->data_len, AF_DEFAULT_RADIUS);
    }
    PR_DEBUG("eui:%s, zdo send status: %x.", dev_id, st);
    return st;
}

int z3_slabs_send_bind_request(const PAL_ZG_BIND_REQ_S *req)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    static uint8_t s_bind_seq;
    uint8_t b[22];
    int n = zdo_bind_req_build(b, ++s_bind_seq, req->src_eui64, req->src_ep, req->cluster_id, req->dst_eui64,
                               req->dst_ep);
    ember_aps_frame aps;
    memset(&aps, 0, sizeof(aps));
    aps.cluster_id = ZDO_BIND_REQ;
    aps.options = APS_OPT_ADDR_DISCOVERY | APS_OPT_RETRY;
    return af_send(EMBER_OUTGOING_DIRECT, req->node_id, &aps, 0, b, (uint8_t)n, AF_DEFAULT_RADIUS);
}

uint16_t z3_slabs_find_node_id(const char *dev_id, uint8_t endpoint)
{
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(dev_id, eui) != 0)
        return 0xFFFF;
    if (endpoint == 0xFF)
        return kora_dt_node_id_from_eui64(eui);
    uint16_t i = kora_dt_index_from_eui64_endpoint(eui, endpoint);
    if (i == DT_NULL_INDEX) {
        PR_DEBUG("Notice,dev %s don't find endpoint %d.", dev_id, endpoint);
        return 0xFFFF;
    }
    return emberAfDeviceTableGetNodeIdFromIndex(i);
}

int z3_slabs_FindEndpointByInfo(const PAL_ZG_EP_QUERY_S *q, PAL_ZG_EP_RESULT_S *r)
{
    uint8_t eui[8];
    char text[17];
    memcpy(text, q->eui64_str, 16);
    text[16] = 0;
    if (kora_gw_host_eui_parse(text, eui) != 0)
        return 1;
    for (uint16_t i = kora_dt_index_from_eui64_after(eui, 0); i != DT_NULL_INDEX;
         i = kora_dt_next_index_same_eui64(i)) {
        const PAL_ZG_DEVICE_TABLE_S *e = emberAfDeviceTableFindDeviceTableEntry(i);
        if (q->profile_id != 0xFFFF && q->profile_id != 0x0104) // entries keep no profile: the HA one
            continue;
        for (int c = 0; c < PAL_ZG_DT_CLUSTERS; c++)
            if (e->cluster_ids[c] == q->cluster_id) {
                r->endpoint = e->endpoint;
                r->node_id = e->node_id;
                return 0;
            }
    }
    return 1;
}

int z3_slabs_get_eui64(uint8_t eui64[8], uint16_t node_id)
{
    return kora_dt_eui64_from_node_id(node_id, eui64) ? 0 : 1;
}

namespace {
void forget_device(const uint8_t eui[8])
{
    for (uint16_t i = kora_dt_index_from_eui64_after(eui, 0); i != DT_NULL_INDEX;
         i = kora_dt_index_from_eui64_after(eui, 0))
        kora_dt_delete_device(i);
    kora_dt_save();
    kora_ias_remove(eui);
}
} // namespace

int z3_slabs_delete_device_data(const char *dev_id)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(dev_id, eui) != 0)
        return 1;
    forget_device(eui);
    deleteQueueEntriesByEui(eui);
    return 0;
}

namespace {

// The framework's Green Power sink, the default of the sink hooks.
void gp_sink_mode(uint8_t options, uint16_t gpm_addr_security, uint16_t gpm_addr_pairing, uint8_t sink_endpoint)
{
    emberAfGreenPowerClusterGpSinkCommissioningModeCallback(options, gpm_addr_security, gpm_addr_pairing,
                                                            sink_endpoint);
}

void gp_sink_notification(const z3_slabs_gp_notification *n)
{
    gp_address a;
    memset(&a, 0, sizeof(a));
    if ((n->options & 0x07) == GP_APP_IEEE) {
        a.application_id = GP_APP_IEEE;
        memcpy(a.id, n->ieee, 8);
    } else {
        a.application_id = GP_APP_SOURCE_ID;
        for (int i = 0; i < 4; i++)
            a.id[i] = (uint8_t)(n->source_id >> (8 * i));
    }
    a.endpoint = n->endpoint;
    emberAfGreenPowerClusterGpNotificationCallback(n->options, &a, n->frame_counter, n->command_id, nullptr, 0,
                                                   n->proxy_short, n->distance);
}

z3_slabs_gp_sink_hooks s_gp = {gp_sink_mode, gp_sink_notification};
void (*s_sleep_ms)(uint32_t ms);

void wait_ms(uint32_t ms)
{
    if (s_sleep_ms)
        s_sleep_ms(ms);
    else
        pal_system_sleep(ms);
}

void gp_commissioning(int enable)
{
    // options 9: enter, involve proxies; both GPM addresses 0; sink endpoint 1
    if (s_gp.commissioning_mode)
        s_gp.commissioning_mode(enable ? 0x09 : 0x00, 0, 0, 1);
}

// A Green Power device leaves the sink's tables through a decommissioning notification (0xE1)
// handed to the sink while it is in commissioning mode.
int gp_decommission(const uint8_t eui[8])
{
    z3_slabs_gp_notification n;
    memset(&n, 0, sizeof(n));
    if (eui[7] == 0 && eui[6] == 0 && eui[5] == 0 && eui[4] == 0) {
        n.options = 0x54D0; // application id 0: the source id
        n.source_id = (uint32_t)(eui[0] | (eui[1] << 8) | (eui[2] << 16) | ((uint32_t)eui[3] << 24));
    } else {
        n.options = 0x54D2; // application id 2: the IEEE address
        memcpy(n.ieee, eui, 8);
    }
    n.endpoint = 0xFF;
    n.frame_counter = 0xFFFFFFFF;
    n.command_id = 0xE1;
    n.proxy_short = 0x0000;
    n.distance = 0xFF;
    gp_commissioning(1);
    wait_ms(100);
    if (s_gp.notification)
        s_gp.notification(&n);
    wait_ms(200);
    gp_commissioning(0);
    return 0;
}

// Safe mode: the device is asked to leave with the private Basic command 0xE1 (its EUI-64 as the
// payload) through the ZCL send of gateway command 0x05, not with a ZDO leave.
void safe_mode_leave(const uint8_t eui[8])
{
    uint8_t p[Z3_ZCL_MSG_WIRE_LEN + 9];
    memset(p, 0, sizeof(p));
    z3_zcl_msg h;
    memset(&h, 0, sizeof(h));
    memcpy(h.eui64, eui, 8);
    h.cluster_id = 0x0000;
    h.data_len = 9;
    h.src_endpoint = 1;
    h.dst_endpoint = 1;
    h.cmd_type = 2;
    h.cmd_id = 0xE1;
    h.addr_mode = 0;
    h.want_default_rsp = 1;
    memcpy(p, &h, Z3_ZCL_MSG_WIRE_LEN);
    memcpy(p + Z3_ZCL_MSG_WIRE_LEN, eui, 8);
    kora_gw_host_zcl_cmd_handle(p, sizeof(p));
}

} // namespace

void z3_slabs_set_gp_sink_hooks(const z3_slabs_gp_sink_hooks *hooks)
{
    memset(&s_gp, 0, sizeof(s_gp));
    if (hooks)
        s_gp = *hooks;
}

void z3_slabs_set_sleep_for_test(void (*sleep_ms)(uint32_t ms)) { s_sleep_ms = sleep_ms; }

void z3_slabs_permit_join_gp(int enable) { gp_commissioning(enable); }

int z3_slabs_send_lqi_table_request(uint16_t node_id, uint8_t start_index)
{
    return dt_lqi_table_request(node_id, start_index);
}

int z3_slabs_restore_ncp_info(void)
{
    int rc = kora_restoreTcFromBackup();
    if (rc != 0)
        return rc;
    wait_ms(3000);
    kora_ncp_reset_request();
    return 0;
}

int z3_slabs_delete_device(const PAL_ZG_DEL_DEV_S *req)
{
    if (!req || !z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    const uint8_t *b = (const uint8_t *)req;
    char text[17];
    memcpy(text, b, 16);
    text[16] = 0;
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(text, eui) != 0)
        return 1;
    PR_DEBUG("Will del nodeEuistr = %s.", text);
    uint16_t req_node = (uint16_t)(b[18] | (b[19] << 8));
    uint16_t profile = (uint16_t)(b[20] | (b[21] << 8));
    if (profile == GP_PROFILE)
        return gp_decommission(eui);
    uint16_t node = kora_dt_node_id_from_eui64(eui);
    if (node == 0xFFFF) {
        PR_DEBUG("Waring:Don't find the nodeid.");
        if (req_node != 0)
            node = req_node;
    }
    uint8_t st = 0;
    if (node == 0xFFFF || node == 0) {
        PR_DEBUG("Don't find del node id.");
    } else if (get_subdev_safemode() == 1) {
        safe_mode_leave(eui);
    } else {
        typedef void (*leave_sent_fn)(const uint8_t eui64[8], uint8_t options);
        leave_sent_fn s27 = (leave_sent_fn)pal_zigbee_host_get_report_cbs()->slot25_28[2];
        if (s27)
            s27(eui, 0);
        // Mgmt_Leave_req: sequence, the device's EUI-64, leave flags
        uint8_t p[10] = {0};
        memcpy(p + 1, eui, 8);
        ember_aps_frame aps;
        memset(&aps, 0, sizeof(aps));
        aps.cluster_id = 0x0034;
        aps.options = b[17] == 0 ? APS_OPT_RETRY : 0;
        st = af_send(EMBER_OUTGOING_DIRECT, node, &aps, 0, p, sizeof(p), AF_DEFAULT_RADIUS);
        if (st != 0)
            PR_DEBUG("Errordel dev:%s fail.status = 0x%x.", text, st);
    }
    static const uint8_t zero[8] = {0};
    if (memcmp(eui, zero, 8) != 0) {
        PR_DEBUG("Clear tmp data start.");
        for (uint16_t i = kora_dt_index_from_eui64_after(eui, 0); i != DT_NULL_INDEX;
             i = kora_dt_index_from_eui64_after(eui, 0))
            kora_dt_delete_device(i);
        typedef int (*device_left_fn)(const uint8_t eui64[8], int flag);
        device_left_fn s1 = (device_left_fn)pal_zigbee_host_get_report_cbs()->slot[1];
        if (s1)
            s1(eui, 1);
        kora_dt_save();
        kora_ias_remove(eui);
        PR_DEBUG("Clear tmp data end.");
    }
    deleteQueueEntriesByEui(eui);
    return st;
}

int z3_slabs_dev_join_standard_procedure(uint16_t node_id, const char *dev_id)
{
    return emAfDeviceTableDiscoveryStart(node_id, dev_id);
}

int z3_slabs_device_table_force_update(uint16_t node_id, const char *dev_id)
{
    PR_DEBUG("check update:dev:%s, nodeid:0x%x.", dev_id ? dev_id : "", node_id);
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(dev_id, eui) != 0)
        return -1;
    if (kora_dt_index_from_eui64_after(eui, 0) != DT_NULL_INDEX) {
        PR_DEBUG("Don't force update dev:%s.", dev_id);
        return 0;
    }
    uint16_t i = kora_dt_free_index();
    if (i == DT_NULL_INDEX) {
        PR_DEBUG("Force check update:dev:%s error.", dev_id);
        return -1;
    }
    PR_DEBUG("Force check update:dev:%s start.", dev_id);
    PAL_ZG_DEVICE_TABLE_S *e = emberAfDeviceTableFindDeviceTableEntry(i);
    e->node_id = node_id;
    memcpy(e->eui64, eui, 8);
    kora_dt_save();
    PR_DEBUG("Force check update:dev:%s end.", dev_id);
    return 0;
}

void z3_slabs_clear_device_table(void)
{
    PR_DEBUG("Clear ias start.");
    kora_ias_delete();
    PR_DEBUG("Clear ias end.");
    PR_DEBUG("Clear all dev table start.");
    kora_dt_clear_all();
    uint8_t st = 0xFF;
    size_t n = 0;
    int rc = ezsp_command(af_ezsp(), EZSP_CLEAR_BINDING_TABLE, nullptr, 0, &st, 1, &n);
    if (rc != EZSP_SUCCESS || n < 1 || st != EMBER_SUCCESS)
        PR_ERR("clear binding table err:%d status:0x%x", rc, st);
    PR_DEBUG("Clear gw bind table end.");
    PR_DEBUG("Clear all dev table end.");
}

int z3_slabs_save_ncp_info(int kind) { return kind ? kora_tc_backup_time_save() : kora_tc_backup_store(); }

void z3_slabs_init_cluster_val(void)
{
    int failed = zcl_attr_reset();
    PR_DEBUG("local attributes set, %d failed", failed);
}

namespace {
void new_device_admission(const uint8_t eui64[8], uint16_t node_id)
{
    typedef int (*fast_join_fn)(const uint8_t *eui64, uint16_t node_id);
    fast_join_fn s13 = (fast_join_fn)pal_zigbee_host_get_report_cbs()->slot[13];
    if (kora_dt_free_index() == DT_NULL_INDEX) {
        PR_DEBUG("Dev table is full.");
        PR_DEBUG("Dev table is full, will del nodeid:%02x.", node_id);
        // Mgmt_Leave_req: sequence, the device's EUI-64, leave flags; no APS options
        uint8_t p[10] = {0};
        memcpy(p + 1, eui64, 8);
        ember_aps_frame aps;
        memset(&aps, 0, sizeof(aps));
        aps.cluster_id = 0x0034;
        af_send(EMBER_OUTGOING_DIRECT, node_id, &aps, 0, p, sizeof(p), AF_DEFAULT_RADIUS);
        return;
    }
    if (!s13) {
        PR_DEBUG("new device 0x%04x: join handling not ready", node_id);
        return;
    }
    s13(eui64, node_id);
}
} // namespace

namespace {
void long_permit_announce(uint16_t node_id, const uint8_t eui64[8], uint8_t lqi)
{
    slabs_host_LPJ_announce_add(node_id, eui64, lqi);
}
int long_permit_busy(void) { return slabs_host_get_ncp_busy(); }
int long_permit_handed_over(uint16_t node_id, const uint8_t *entry, uint8_t join_type)
{
    longPermitNewDeviceJoinHandler(node_id, entry, join_type);
    return 0;
}
// The EUI-64 of a frame's source from the device table, once the device's join entry is gone.
int eui64_of_node(uint16_t node_id, uint8_t eui64[8]) { return kora_dt_eui64_from_node_id(node_id, eui64) ? 0 : -1; }
} // namespace

void pal_zg_slabs_discovery_hooks_fill(dt_discovery_hooks *h)
{
    af_callback_stub_discovery_hooks_fill(h);
    static const af_callback_stub_hooks k_stub = {eui64_of_node};
    af_callback_stub_set_hooks(&k_stub);
    h->new_device = new_device_admission;
    h->long_permit_join = long_permit_announce;
    h->long_permit_busy = long_permit_busy;
}

void pal_zg_slabs_part_ops_fill(KORA_GW_HOST_PART_OPS_S *o)
{
    if (!o->new_device_join)
        o->new_device_join = long_permit_handed_over;
    if (!o->set_ncp_cca_level)
        o->set_ncp_cca_level = kora_gw_host_set_cca_level;
    if (!o->set_ncp_cca_level_manu)
        o->set_ncp_cca_level_manu = kora_gw_host_set_cca_level_manu;
    if (!o->route_chain_clear)
        o->route_chain_clear = kora_gw_host_route_chain_clear;
    if (!o->route_chain_append)
        o->route_chain_append = kora_gw_host_route_chain_append;
    if (!o->lqi_all_request)
        o->lqi_all_request = kora_gw_host_lqi_all_request_void;
    if (!o->lqi_chain_request)
        o->lqi_chain_request = kora_gw_host_lqi_chain_request_void;
}

const af_callback_entry *pal_zg_slabs_framework_init(void)
{
    z3_slabs_init_cluster_val();
    dt_discovery_init();
    ncs_init();
    slabs_host_LPJ_init();
    dt_discovery_hooks h;
    memset(&h, 0, sizeof(h));
    pal_zg_slabs_discovery_hooks_fill(&h);
    dt_discovery_set_hooks(&h);
    KORA_GW_HOST_PART_OPS_S parts = *kora_gw_host_part_ops();
    pal_zg_slabs_part_ops_fill(&parts);
    kora_gw_host_set_part_ops(&parts);
    kora_dt_load();
    kora_ias_init(ZCL_EP_COORDINATOR);
    zcl_core_set_ota_server_hook(ota_server_cmd);
    gp_sink_init();
    return af_command_callbacks;
}

void z3_slabs_set_install_code_only(int on) { s_install_code_only = on ? 1 : 0; }

int z3_slabs_disable_permit_join(void)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    s_install_code_only = 0;
    return nwkCreatorSecurityClose();
}

int z3_slabs_enable_permit_join(uint16_t seconds)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    return s_install_code_only ? nwkCreatorSecurityOpenWithInstallCodes(seconds)
                               : nwkCreatorSecurityOpenNetwork(seconds);
}

int z3_slabs_install_code_info(const PAL_ZG_INSTALL_CODE_S *rec)
{
    PR_DEBUG("   index:%d.", rec->value1);
    PR_DEBUG("code_len:%d.", rec->value2);
    char eui_text[17];
    memcpy(eui_text, rec->eui64_str, 16);
    eui_text[16] = 0;
    PR_DEBUG("eui64:%s.", eui_text);
    uint8_t eui[8];
    if (!eui_parse(eui_text, eui)) {
        PR_ERR("ERR: bad EUI-64 text");
        return 1;
    }
    uint8_t len = rec->value2 > sizeof(rec->code) ? 0 : rec->value2;
    uint8_t key[NCS_KEY_LEN];
    uint8_t st = emAfInstallCodeToKey(rec->code, len, key);
    if (st == NCS_IC_BAD_CRC) {
        PR_ERR("ERR: Calculated CRC does not match");
        return st;
    }
    if (st == NCS_IC_BAD_LENGTH) {
        PR_ERR("ERR: Install Code must be 8, 10, 14, or 18 bytes in length");
        return st;
    }
    if (st != NCS_IC_OK) {
        PR_ERR("ERR: AES-MMO hash failed: 0x%x", st);
        return st;
    }
    int rc = nwkCreatorSecurityOpenForDevice(eui, key);
    memset(key, 0, sizeof(key));
    if (rc == 0)
        PR_NOTICE("Success joining dev :%s with key 180s.", eui_text);
    else
        PR_ERR("Error joining dev :%s with key, status:%x.", eui_text, rc);
    return rc;
}

void pal_zg_slabs_ops_fill(KORA_HOST_API_OPS_S *ops)
{
    ops->permit_join_gp = z3_slabs_permit_join_gp;
    ops->disable_permit_join = z3_slabs_disable_permit_join;
    ops->enable_permit_join = z3_slabs_enable_permit_join;
    ops->install_code_info = z3_slabs_install_code_info;
    ops->init_cluster_val = z3_slabs_init_cluster_val;
    ops->find_node_id = z3_slabs_find_node_id;
    ops->find_endpoint = z3_slabs_FindEndpointByInfo;
    ops->get_eui64 = z3_slabs_get_eui64;
    ops->delete_device_data = z3_slabs_delete_device_data;
    ops->delete_device = z3_slabs_delete_device;
    ops->dev_join_standard_procedure = z3_slabs_dev_join_standard_procedure;
    ops->device_table_force_update = z3_slabs_device_table_force_update;
    ops->clear_device_table = z3_slabs_clear_device_table;
    ops->save_ncp_info = z3_slabs_save_ncp_info;
    ops->send_zcl = z3_slabs_ZclSend;
    ops->send_zdo = z3_slabs_ZdoSend;
    ops->send_bind_request = z3_slabs_send_bind_request;
    ops->get_zcl_next_seq = z3_slabs_zcl_next_seq;
    ops->get_zcl_last_seq = z3_slabs_zcl_last_seq;
    ops->permit_join_gp = z3_slabs_permit_join_gp;
    ops->restore_ncp_info = z3_slabs_restore_ncp_info;
    ops->send_lqi_table_request = z3_slabs_send_lqi_table_request;
}
