// Host main of the framework: the one EZSP link, the main-loop pass with its NCP-reset flag, the
// EZSP error handler, callback dispatch by frame id and the cached network values.
#pragma once

#include "ezsp-host.h"
#include "uni_backoff.h"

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
    // Sends held while the NCP restarts: run at the end of every pass, with may_send true once the
    // NCP is ready and its network up (see af_main_host_sends_held).
    void (*held_sends)(bool may_send);
} af_main_host_hooks;

#define AF_INVALID_FRAME_LIMIT 10 // errors 0x31 tolerated before a re-initialisation

// NCP reset back-off: the first reset of a fault runs at once; a further one while the NCP has not
// run AF_RESET_QUIET_MS since the last waits 1 s, 2 s, 4 s ... at most 30 s after that reset.
#define AF_RESET_BACKOFF_MIN_MS 1000u
#define AF_RESET_BACKOFF_MAX_MS 30000u
#define AF_RESET_QUIET_MS 30000u

typedef uni_backoff af_reset_backoff;

// Milliseconds a reset asked for at now must still wait; steps the back-off.
uint32_t af_reset_backoff_delay(af_reset_backoff *b, uint64_t now);
// A reset ended at now.
void af_reset_backoff_mark(af_reset_backoff *b, uint64_t now);

typedef struct {
    bool ncp_reset;   // the next pass re-initialises the NCP
    bool ncp_ready;   // set by an ordinary pass, cleared by the error handler
    uint32_t reinit_count;
    uint32_t invalid_frames;
    uint16_t node_id, pan_id;
    uint8_t channel, network_state;
    // Network of the NCP since its last initialisation: networkInit's status (0xFF before it ran),
    // whether it resumed a network that has not come up yet, and whether the stack reported
    // NETWORK_UP since.
    uint8_t network_init_status;
    bool awaiting_up;
    bool network_up;
    bool reset_waiting;      // a reset waits out its back-off until reset_due_ms
    uint64_t reset_due_ms;
    af_reset_backoff backoff;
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
// networkInit's answer in an NCP initialisation (0 resumes a network that comes up later, 0x93 the
// NCP holds none).
void af_main_host_network_init_done(uint8_t status);
// True while gateway sends must wait: the NCP restarts, or its network was resumed and the stack
// has not reported NETWORK_UP yet. Always false without a held_sends hook.
bool af_main_host_sends_held(void);
// True while the NCP's resumed network is coming up (networkInit succeeded, no NETWORK_UP yet):
// a NETWORK_DOWN answer to a send then means "not yet", not a lost network.
bool af_main_host_network_coming_up(void);
// Milliseconds until the main loop's next pass has work: 0 for an NCP re-initialisation that is due
// or queued callbacks; until a reset's back-off ends (at most AF_RESET_WAIT_STEP_MS);
// AF_MAIN_PASS_MS while a tick hook is set (it runs every pass), the NCP link is down or sends are
// held; else until the next event is due (AF_EVENT_NONE: none armed).
#define AF_MAIN_PASS_MS 10
#define AF_RESET_WAIT_STEP_MS 1000u
uint32_t kora_af_main_idle_ms(void);
// EZSP error handler: 0x45 ignored; 0x31 tolerated ten times; anything else re-initialises.
void ezspErrorHandler(uint8_t status);
// Reads node id, PAN id, channel and network state from the NCP into the cache.
int af_refresh_network_cache(void);
