#include "af-main-host.h"

#include "af-event.h"
#include "ezsp-host-io.h"
#include "ezsp-frames.h"
#include "pal_log.h"

#include <string.h>

namespace {

#define EZSP_ERROR_IGNORED 0x45 // reported by the framework for frames it drops on purpose

ezsp_host s_ezsp;
af_main_host_hooks s_hooks;
af_main_host_state s_state;
bool s_inited = false; // the link is set up (af_main_host_init)

void on_ezsp_error(void *, uint8_t status) { ezspErrorHandler(status); }

void dispatch(void *, const ezsp_frame *f)
{
    if (f->id == EZSP_STACK_STATUS_HANDLER && f->len >= 1) {
        PR_NOTICE("stack status 0x%02x", f->params[0]);
        if (f->params[0] == EMBER_NETWORK_UP) {
            s_state.network_up = true;
            s_state.awaiting_up = false;
        } else if (f->params[0] == EMBER_NETWORK_DOWN) {
            // Also the end of a resumed network that did not come up: sends are no longer held
            // for it, and a network-down answer to one then means what it says.
            s_state.network_up = false;
            s_state.awaiting_up = false;
        }
        af_refresh_network_cache();
    }
    for (const af_callback_entry *e = s_hooks.callbacks; e && e->fn; e++) {
        if (e->id == f->id) {
            e->fn(f);
            return;
        }
    }
    if (f->id == EZSP_STACK_STATUS_HANDLER || (ezsp_frame_find(f->id) && ezsp_frame_find(f->id)->callback))
        return; // a known callback nobody above wants
    PR_WARN("ezsp: callback of unknown id 0x%02x", f->id);
    ezspErrorHandler(EZSP_ERROR_INVALID_FRAME_ID);
}

} // namespace

int af_main_host_init(const ash_serial_ops *io, const af_main_host_hooks *hooks)
{
    memset(&s_state, 0, sizeof(s_state));
    memset(&s_hooks, 0, sizeof(s_hooks));
    if (hooks)
        s_hooks = *hooks;
    ezsp_host_init(&s_ezsp, io, on_ezsp_error, nullptr);
    s_inited = true;
    s_state.node_id = 0xFFFF;
    s_state.pan_id = 0xFFFF;
    s_state.network_init_status = 0xFF;
    return 0;
}

void af_main_host_deinit(void)
{
    s_inited = false;
    ezsp_host_destroy(&s_ezsp);
}

ezsp_host *af_ezsp(void) { return &s_ezsp; }

const af_main_host_state *af_main_host_state_get(void) { return &s_state; }

int af_ncp_start(uint16_t *stack_version)
{
    uint8_t protocol = 0, stack = 0;
    uint16_t ver = 0;
    int st = ezsp_host_start(&s_ezsp, EZSP_PROTOCOL_VERSION, &protocol, &stack, &ver);
    if (st != EZSP_SUCCESS) {
        PR_ERR("ERROR: ezspInit failed 0x%x", st);
        return st;
    }
    if (stack_version)
        *stack_version = ver;
    if (stack != EZSP_STACK_TYPE_MESH) {
        PR_ERR("ERROR: stack type 0x%x is not expected!", stack);
        return -1;
    }
    if (protocol != EZSP_PROTOCOL_VERSION) {
        PR_ERR("ERROR: NCP EZSP protocol version of 0x%x does not match Host version 0x%x.", protocol,
               EZSP_PROTOCOL_VERSION);
        return -1;
    }
    PR_NOTICE("ezsp ver: 0x%x stack type :0x%x stack ver:[0x%2x]", protocol, stack, ver);
    return 0;
}

int af_refresh_network_cache(void)
{
    uint8_t r[32];
    size_t n = 0;
    int st = ezsp_command(&s_ezsp, EZSP_GET_NODE_ID, nullptr, 0, r, sizeof(r), &n);
    if (st == EZSP_SUCCESS)
        ezsp_decode_response(EZSP_GET_NODE_ID, r, n, &s_state.node_id);
    if (st == EZSP_SUCCESS)
        st = ezsp_command(&s_ezsp, EZSP_NETWORK_STATE, nullptr, 0, r, sizeof(r), &n);
    if (st == EZSP_SUCCESS)
        ezsp_decode_response(EZSP_NETWORK_STATE, r, n, &s_state.network_state);
    if (st == EZSP_SUCCESS)
        st = ezsp_command(&s_ezsp, EZSP_GET_NETWORK_PARAMETERS, nullptr, 0, r, sizeof(r), &n);
    if (st == EZSP_SUCCESS && n >= 22 && r[0] == EMBER_SUCCESS) {
        const uint8_t *p = r + 2; // status, node type, then the network parameters
        s_state.pan_id = (uint16_t)(p[8] | (p[9] << 8));
        s_state.channel = p[11];
    }
    return st;
}

uint32_t af_reset_backoff_delay(af_reset_backoff *b, uint64_t now)
{
    return uni_backoff_delay(b, now, AF_RESET_BACKOFF_MIN_MS, AF_RESET_BACKOFF_MAX_MS, AF_RESET_QUIET_MS);
}

void af_reset_backoff_mark(af_reset_backoff *b, uint64_t now) { uni_backoff_mark(b, now); }

void af_main_host_network_init_done(uint8_t status)
{
    s_state.network_init_status = status;
    s_state.network_up = false;
    s_state.awaiting_up = status == EMBER_SUCCESS;
}

bool af_main_host_network_coming_up(void) { return s_state.awaiting_up; }

bool af_main_host_holds_sends(void) { return s_hooks.held_sends != nullptr; }

bool af_main_host_sends_held(void)
{
    if (!s_hooks.held_sends)
        return false; // nothing would send them later
    return s_state.ncp_reset || !s_state.ncp_ready || !ezsp_host_is_up(&s_ezsp) || af_main_host_network_coming_up();
}

int kora_ncp_reset_request(void)
{
    PR_NOTICE("Will reset ncp.");
    s_state.ncp_reset = true;
    return 0;
}

void ezspErrorHandler(uint8_t status)
{
    PR_ERR("ERROR: ezspErrorHandler 0x%x", status);
    if (status == EZSP_ERROR_IGNORED)
        return;
    if (status == EZSP_ERROR_INVALID_FRAME_ID && ++s_state.invalid_frames <= AF_INVALID_FRAME_LIMIT)
        return;
    s_state.invalid_frames = 0;
    s_state.ncp_reset = true;
    s_state.ncp_ready = false;
    if (s_hooks.hard_reset_req)
        s_hooks.hard_reset_req();
}

namespace {

void held_sends_run(void)
{
    if (s_hooks.held_sends)
        s_hooks.held_sends(!af_main_host_sends_held());
}

// The NCP re-initialisation of a pass, after the back-off of its fault. A failed one is tried again
// on the same back-off: the link may be gone until the NCP or its line comes back.
void reinit_pass(void)
{
    uint64_t now = ash_now_ms();
    if (!s_state.reset_waiting) {
        uint32_t wait = af_reset_backoff_delay(&s_state.backoff, now);
        s_state.reset_due_ms = now + wait;
        s_state.reset_waiting = true;
        // While the serial line is gone its own log speaks (once a minute); the steps stay quiet.
        if (wait && !ezsp_io_line_lost())
            PR_NOTICE("NCP reset in %u ms (back-off)", wait);
        else if (wait)
            PR_DEBUG("NCP reset in %u ms (back-off)", wait);
    }
    if (now < s_state.reset_due_ms)
        return;
    s_state.reset_waiting = false;
    s_state.ncp_reset = false;
    s_state.ncp_ready = false;
    s_state.network_up = false;
    s_state.awaiting_up = false;
    s_state.network_init_status = 0xFF;
    s_state.reinit_count++; // counted first: the initialisation knows it is not the first start
    int rc = s_hooks.ncp_init ? s_hooks.ncp_init() : af_ncp_start(nullptr);
    af_reset_backoff_mark(&s_state.backoff, ash_now_ms());
    PR_NOTICE("emAfResetAndInitNCP:%u.", s_state.reinit_count);
    if (rc != 0 && !s_state.ncp_reset) {
        if (!ezsp_io_line_lost())
            PR_WARN("NCP initialisation failed (%d), tried again after the back-off", rc);
        s_state.ncp_reset = true;
    }
}

} // namespace

void kora_af_main_loop_pass(void)
{
    if (!s_state.ncp_reset) {
        ezsp_host_tick(&s_ezsp);
        ezsp_host_dispatch(&s_ezsp, dispatch, nullptr);
    }
    if (s_state.ncp_reset) {
        reinit_pass();
        held_sends_run();
        return;
    }
    af_run_events();
    if (s_hooks.tick)
        s_hooks.tick();
    if (!s_state.ncp_ready)
        s_state.ncp_ready = true;
    held_sends_run();
}

uint32_t kora_af_main_idle_ms(void)
{
    // Queued callbacks are dispatched at once. The NCP is held off (nRdy) only while callbacks are
    // queued, so its refresh needs no timer of its own: it rides on these passes' ticks and on the
    // ASH polls of the commands the callbacks run.
    if (__atomic_load_n(&s_ezsp.q_count, __ATOMIC_ACQUIRE) > 0)
        return 0;
    if (s_state.ncp_reset) {
        // A reset waiting out its back-off is due later: no pass before then (at most a second,
        // so that a clock moved ahead is seen soon).
        if (!s_state.reset_waiting)
            return 0;
        uint64_t now = ash_now_ms();
        if (s_state.reset_due_ms <= now)
            return 0;
        uint64_t left = s_state.reset_due_ms - now;
        return left < AF_RESET_WAIT_STEP_MS ? (uint32_t)left : AF_RESET_WAIT_STEP_MS;
    }
    // A tick hook runs every pass; a link that is down, and sends held with their deadlines, are
    // looked after pass by pass.
    if (s_hooks.tick || (s_inited && !ezsp_host_is_up(&s_ezsp)) || af_main_host_sends_held() ||
        (s_hooks.held_count && s_hooks.held_count() > 0))
        return AF_MAIN_PASS_MS;
    return af_event_next_ms();
}
