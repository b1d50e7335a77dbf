#include "call-command-handler.h"

#include "af-send.h"
#include "callback-stub.h"
#include "ezsp-frames.h"
#include "ezsp-protocol.h"
#include "pal_log.h"

#include <string.h>

namespace {

af_command_hooks s_hooks;

#define AF_RESPONSE_OPTIONS 0x0040 // APS retry

} // namespace

void af_command_set_hooks(const af_command_hooks *hooks)
{
    memset(&s_hooks, 0, sizeof(s_hooks));
    if (hooks)
        s_hooks = *hooks;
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
    if (profile == 0x0000 && dst_ep == 0x00) {
        if (emberAfPreZDOMessageReceivedCallback(&in, aps_seq, lqi))
            return;
        if (s_hooks.zdo_message)
            s_hooks.zdo_message(sender, msg, len, cluster, lqi);
        return;
    }
    zcl_frame f;
    if (zcl_frame_parse(msg, len, &f) != 0)
        return;
    emberAfPreCommandReceivedCallback(&in, &f, lqi);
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

const af_callback_entry af_command_callbacks[] = {
    {EZSP_INCOMING_MESSAGE_HANDLER, af_incoming_message_handler},
    {0, nullptr},
};
