// Host main of the framework: the one EZSP link, the main-loop pass with its NCP-reset flag, the
// EZSP error handler, callback dispatch by frame id and the cached network values.
#pragma once

#include "ezsp-host.h"

#include <stdint.h>

typedef void (*af_callback_fn)(const ezsp_frame *frame);

typedef struct {
    uint8_t id;
    af_callback_fn fn;
} af_callback_entry;

// Filled by the layers above; an empty slot does nothing (ncp_init: the plain start below).
typedef struct {
    int (*ncp_init)(void);         // NCP (re)initialisation; 0 when the NCP is up
    void (*hard_reset_req)(void);  // asks the gateway side for a hard reset of the NCP
    void (*tick)(void);            // application and plug-in work of an ordinary pass
    const af_callback_entry *callbacks; // handlers by callback frame id, ended by fn null
} af_main_host_hooks;

#define AF_INVALID_FRAME_LIMIT 10 // errors 0x31 tolerated before a re-initialisation

typedef struct {
    bool ncp_reset;   // the next pass re-initialises the NCP
    bool ncp_ready;   // set by an ordinary pass, cleared by the error handler
    uint32_t reinit_count;
    uint32_t invalid_frames;
    uint16_t node_id, pan_id;
    uint8_t channel, network_state;
} af_main_host_state;

// Sets up the link over io (serial line) and the hooks. 0, or -1 when the lock cannot be made.
int af_main_host_init(const ash_serial_ops *io, const af_main_host_hooks *hooks);
void af_main_host_deinit(void);
ezsp_host *af_ezsp(void);
const af_main_host_state *af_main_host_state_get(void);

// The plain NCP start: ASH reset and version 7 with the mesh stack; 0, or the EzspStatus / -1.
int af_ncp_start(uint16_t *stack_version);
// One pass of the main loop: EZSP tick and callbacks, or the NCP re-initialisation when the reset
// flag is set; else the due events and the tick hook.
void kora_af_main_loop_pass(void);
int kora_ncp_reset_request(void);
// Milliseconds until the main loop's next pass has work: 0 for an NCP re-initialisation or queued
// callbacks, AF_MAIN_PASS_MS while a tick hook is set (it runs every pass) or the NCP link is
// down, else until the next event is due (AF_EVENT_NONE: none armed).
#define AF_MAIN_PASS_MS 10
uint32_t kora_af_main_idle_ms(void);
// EZSP error handler: 0x45 ignored; 0x31 tolerated ten times; anything else re-initialises.
void ezspErrorHandler(uint8_t status);
// Reads node id, PAN id, channel and network state from the NCP into the cache.
int af_refresh_network_cache(void);
