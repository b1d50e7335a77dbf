// The framework's processing of incomingMessageHandler: ZDO messages to the ZDO hooks, ZCL
// frames through the pre-command override and the ZCL core, whose answers are sent back.
#pragma once

#include "af-main-host.h"

typedef struct {
    // ZDO messages the overrides did not consume (the device table's ZDO handling).
    void (*zdo_message)(uint16_t sender, const uint8_t *msg, uint16_t len, uint16_t cluster_id, uint8_t lqi);
} af_command_hooks;
void af_command_set_hooks(const af_command_hooks *hooks); // null empties the table

// EZSP incomingMessageHandler (0x45).
void af_incoming_message_handler(const ezsp_frame *frame);
// Callback table of the host's main loop for the frames above, ended by an empty entry.
extern const af_callback_entry af_command_callbacks[];
