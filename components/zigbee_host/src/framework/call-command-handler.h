// The framework's processing of incomingMessageHandler: ZDO messages to the ZDO hooks, ZCL
// frames through the pre-command override and the ZCL core, whose answers are sent back.
#pragma once

#include "af-main-host.h"
#include "af-send.h"

// EZSP stackStatusHandler: report slot 6, the device table's network-down handling and the trust
// centre's network-up security.
void af_stack_status_handler(const ezsp_frame *frame);
// EZSP zigbeeKeyEstablishmentHandler (0x9B): the trust centre's key verification outcome.
void af_key_establishment_handler(const ezsp_frame *frame);
// EZSP customFrameHandler: to the custom-frame override.
void af_custom_frame_handler(const ezsp_frame *frame);
// EZSP trustCenterJoinHandler (0x24): to the device-table discovery.
void af_trust_center_join_handler(const ezsp_frame *frame);
// EZSP incomingMessageHandler (0x45): ZDO messages not consumed go to the device-table discovery.
void af_incoming_message_handler(const ezsp_frame *frame);

// Send-failure state of the message-sent handling: failed sends since the last success and the
// POSIX time of the run's first failure. More than three failures over at least 240 s reset the NCP.
#define AF_SEND_FAIL_RESET_S 240
typedef struct {
    uint32_t count;
    uint32_t first_time;
} af_send_fail_state;
const af_send_fail_state *af_send_fail_get(void);
void af_send_fail_reset(void);
// The host's part of a completed send (before the framework's own and emberAfMessageSentCallback).
void af_message_sent_handle(uint8_t type, uint16_t destination, const ember_aps_frame *aps, uint8_t status);
// EZSP messageSentHandler (0x3F).
void af_message_sent_handler(const ezsp_frame *frame);
// Callback table of the host's main loop for the frames above, ended by an empty entry.
extern const af_callback_entry af_command_callbacks[];
