// Green Power sink of the coordinator: commissioning mode, GPD frames from the NCP (EZSP
// gpepIncomingMessageHandler) turned into GP Notifications, the commissioning of a GPD into a
// pairing that adds a sink, the sink table, and the manufacturer data kept from the last
// commissioning frame for the admission check (report slot 20).
#pragma once

#include "ezsp-host.h"

#include <stdint.h>

#define EZSP_GPEP_INCOMING_MESSAGE_HANDLER 0xC5
#define GP_PROFILE 0xA1E0
#define GP_CLUSTER 0x0021
#define GP_ENDPOINT 242
#define GP_CMD_COMMISSIONING 0xE0
#define GP_CMD_DECOMMISSIONING 0xE1
#define GP_APP_SOURCE_ID 0
#define GP_APP_IEEE 2
#define GP_MFG_DATA_AREA 56
#define GP_MFG_DATA_LEN 16 // the length byte's value: manufacturer name 8, version 1, model 6, check 1
#define GP_SINK_TABLE 32
#define GP_SINK_MODE_ENTER 0x01
#define GP_SINK_MODE_INVOLVE_PROXIES 0x08
#define GP_NOTIFY_OPT_DELETE_BY_SOURCE_ID 0x54D0
#define GP_NOTIFY_OPT_DELETE_BY_IEEE 0x54D2

// EmberGpAddress as the host keeps it (and as report slot 20 takes it): the 8 identifier bytes
// (an IEEE address, or the 32-bit source id in the first 4, least significant byte first), the
// application id, the endpoint.
typedef struct {
    uint8_t id[8];
    uint8_t application_id;
    uint8_t endpoint;
} gp_address;
static_assert(sizeof(gp_address) == 10, "GPD address is 10 bytes");

typedef struct {
    bool used;
    gp_address addr;
    uint8_t device_id;
    uint32_t frame_counter;
} gp_sink_entry;

// Sink commissioning mode: options bit 0 enters (else exits). True when accepted.
bool emberAfGreenPowerClusterGpSinkCommissioningModeCallback(uint8_t options, uint16_t gpm_addr_security,
                                                             uint16_t gpm_addr_pairing, uint8_t sink_endpoint);
bool gp_sink_commissioning(void);
// A GPD frame as a GP Notification (options: application id in bits 0-2): commissioning adds a
// pairing when the sink is in commissioning mode; decommissioning removes it; every decommissioning
// and every frame of a paired GPD goes to report slot 4. True when taken.
bool emberAfGreenPowerClusterGpNotificationCallback(uint16_t options, const gp_address *addr, uint32_t frame_counter,
                                                    uint8_t cmd_id, const uint8_t *payload, uint8_t len,
                                                    uint16_t proxy, uint8_t distance);
// The host's hook after a GP Pairing: with option bit 3 (add sink) to report slot 20 with the kept
// manufacturer data, which is then cleared.
void gp_pairing_hook(uint32_t options, const gp_address *addr, uint8_t device_id);
// EZSP gpepIncomingMessageHandler (0xC5).
void af_gpep_incoming_message_handler(const ezsp_frame *frame);
const gp_sink_entry *gp_sink_find(const gp_address *addr);
const uint8_t *gp_mfg_data(void); // the 56-byte area: length byte, then the data
void gp_sink_reset(void);
// Registers the commissioning-window event: once at start, and again after af_event_reset.
void gp_sink_init(void);
