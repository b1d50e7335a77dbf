#include "call-command-handler.h"

#include "af-send.h"
#include "callback-stub.h"
#include "device-table-discovery.h"
#include "device-table.h"
#include "ezsp-frames.h"
#include "ezsp-protocol.h"
#include "ias-zone-client.h"
#include "green-power-server.h"
#include "mfglib-cli.h"
#include "network-creator-security.h"
#include "pal_log.h"
#include "pal_zigbee_host.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_radio.h"
#include "pal_zigbee_host_slabs/slabs_host_long_permit_join.h"
#include "uni_time.h"

#include <string.h>

namespace {

af_send_fail_state s_fail;

typedef void (*send_fail_hook_fn)(uint16_t destination);
typedef void (*power_boost_fn)(void);

#define AF_RESPONSE_OPTIONS 0x0040 // APS retry

} // namespace

void af_trust_center_join_handler(const ezsp_frame *frame)
{
    uint16_t node, parent;
    uint8_t eui[8], status, decision;
    if (!frame || ezsp_unpack("hebbh", frame->params, frame->len, &node, eui, &status, &decision, &parent) < 0) {
        PR_WARN("trustCenterJoinHandler: short frame");
        return;
    }
    deviceTableTrustCenterJoinCallback(node, eui, parent, status, decision);
}

void af_incoming_message_handler(const ezsp_frame *frame)
{
    // type, APS frame (profile, cluster, source and destination endpoints, options, group,
    // sequence), last-hop LQI and RSSI, sender, binding and address-table indexes, the message.
    uint8_t type, src_ep, dst_ep, aps_seq, lqi, rssi, binding, address, len;
    uint16_t profile, cluster, options, group, sender;
    uint8_t msg[255];
    if (!frame || ezsp_unpack("bhhbbhhbbbhbbl", frame->params, frame->len, &type, &profile, &cluster, &src_ep,
                              &dst_ep, &options, &group, &aps_seq, &lqi, &rssi, &sender, &binding, &address, &len,
                              msg) < 0) {
        PR_WARN("incomingMessageHandler: short frame");
        return;
    }
    zcl_incoming in{type, sender, profile, cluster, src_ep, dst_ep, msg, len};
    deviceTableMessageReceived(sender);
    if (profile == 0x0000 && dst_ep == 0x00) {
        if (emberAfPreZDOMessageReceivedCallback(&in, aps_seq, lqi))
            return;
        ZDOMessageReceived(sender, cluster, msg, len, lqi);
        kora_ias_zdo_message(sender, cluster, msg, len);
        return;
    }
    zcl_frame f;
    if (zcl_frame_parse(msg, len, &f) != 0)
        return;
    emberAfPreCommandReceivedCallback(&in, &f, lqi);
    // The IAS zone client's answers from a sensor being enrolled.
    if (cluster == IAS_ZONE_CLUSTER && !(f.frame_control & ZCL_FC_CLUSTER_SPECIFIC)) {
        if (f.cmd_id == ZCL_WRITE_ATTRIBUTES_RSP)
            kora_ias_write_attr_rsp(sender, cluster, f.payload, f.payload_len);
        else if (f.cmd_id == ZCL_READ_ATTRIBUTES_RSP)
            kora_ias_read_attr_rsp(sender, cluster, f.payload, f.payload_len);
    }
    zcl_responses rsp;
    zcl_process_incoming(&in, &rsp);
    for (uint8_t i = 0; i < rsp.count; i++) {
        ember_aps_frame aps{profile, cluster, dst_ep, src_ep, AF_RESPONSE_OPTIONS, 0, 0};
        uint8_t st = af_send(EMBER_OUTGOING_DIRECT, sender, &aps, 0, rsp.frame[i].buf, rsp.frame[i].len,
                             AF_DEFAULT_RADIUS);
        if (st != 0)
            PR_DEBUG("ZCL response to 0x%04x: status 0x%02x", sender, st);
    }
}

const af_send_fail_state *af_send_fail_get(void) { return &s_fail; }
void af_send_fail_reset(void) { memset(&s_fail, 0, sizeof(s_fail)); }

void af_message_sent_handle(uint8_t type, uint16_t destination, const ember_aps_frame *aps, uint8_t status)
{
    af_send_unicast_done(type, aps);
    uint16_t cluster = aps ? aps->cluster_id : 0;
    const ZG_HOST_REPORT_CBS_S *cbs = pal_zigbee_host_get_report_cbs();
    if (status != 0) {
        PR_DEBUG("%stx %x, Nodeid:0x%04x, clusterId:0x%04x, num:%d.", "ERROR: ", status, destination, cluster,
                 (int)s_fail.count);
        if (cbs->slot25_28[3])
            ((send_fail_hook_fn)cbs->slot25_28[3])(destination);
        if (cluster != 0)
            s_fail.count++;
        if (cbs->slot[14])
            ((power_boost_fn)cbs->slot[14])();
        uint32_t now = uni_time_get_posix();
        if (s_fail.count == 1) {
            s_fail.first_time = now;
        } else if (now - s_fail.first_time >= AF_SEND_FAIL_RESET_S && s_fail.count > 3) {
            s_fail.count = 0;
            kora_ncp_reset_request();
        }
        return;
    }
    s_fail.count = 0;
    if (cluster != 0x0000 && cluster != 0x0019)
        PR_DEBUG("Nodeid:0x%04x, clusterId:0x%04x, %s tx %x.", destination, cluster, "SUCCESS:", status);
}

void af_message_sent_handler(const ezsp_frame *frame)
{
    // type, destination, APS frame, tag, status, the message.
    uint8_t type, src_ep, dst_ep, aps_seq, tag, status, len;
    uint16_t dest, profile, cluster, options, group;
    uint8_t msg[255];
    if (!frame || ezsp_unpack("bhhhbbhhbbbl", frame->params, frame->len, &type, &dest, &profile, &cluster, &src_ep,
                              &dst_ep, &options, &group, &aps_seq, &tag, &status, &len, msg) < 0) {
        PR_WARN("messageSentHandler: short frame");
        return;
    }
    ember_aps_frame aps{profile, cluster, src_ep, dst_ep, options, group, aps_seq};
    af_message_sent_handle(type, dest, &aps, status);
    emberAfMessageSentCallback(type, dest, cluster, status);
}

void af_custom_frame_handler(const ezsp_frame *frame)
{
    if (!frame || frame->len < 1 || frame->params[0] > frame->len - 1) {
        PR_WARN("customFrameHandler: short frame");
        return;
    }
    ezspCustomFrameHandler(frame->params[0], frame->params + 1);
}

void af_stack_status_handler(const ezsp_frame *frame)
{
    if (!frame || frame->len < 1)
        return;
    uint8_t status = frame->params[0];
    PR_DEBUG("status = %d.\n", status);
    typedef int (*stack_status_fn)(uint8_t status);
    stack_status_fn s6 = (stack_status_fn)pal_zigbee_host_get_report_cbs()->slot[6];
    if (s6)
        s6(status);
    kora_dt_network_down(status, af_main_host_state_get()->network_state);
    nwkCreatorSecurityNetworkUp(status);
}

void af_key_establishment_handler(const ezsp_frame *frame)
{
    // The partner's EUI-64, then the key status.
    if (!frame || frame->len < 9) {
        PR_WARN("zigbeeKeyEstablishmentHandler: short frame");
        return;
    }
    nwkCreatorSecurityKeyVerification(frame->params, frame->params[8]);
    slabs_host_LPJ_tc_link_key_status(frame->params, frame->params[8]);
}

const af_callback_entry af_command_callbacks[] = {
    {EZSP_STACK_STATUS_HANDLER, af_stack_status_handler},
    {EZSP_INCOMING_MESSAGE_HANDLER, af_incoming_message_handler},
    {EZSP_MESSAGE_SENT_HANDLER, af_message_sent_handler},
    {EZSP_TRUST_CENTER_JOIN_HANDLER, af_trust_center_join_handler},
    {EZSP_CUSTOM_FRAME_HANDLER, af_custom_frame_handler},
    {EZSP_ZIGBEE_KEY_ESTABLISHMENT_HANDLER, af_key_establishment_handler},
    {EZSP_NETWORK_FOUND_HANDLER, z3_slabs_network_found_handler},
    {EZSP_SCAN_COMPLETE_HANDLER, z3_slabs_scan_complete_handler},
    {EZSP_MFGLIB_RX_HANDLER, af_mfglib_rx_handler},
    {EZSP_GPEP_INCOMING_MESSAGE_HANDLER, af_gpep_incoming_message_handler},
    {0, nullptr},
};
