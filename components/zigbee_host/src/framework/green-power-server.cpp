#include "green-power-server.h"

#include "af-event.h"
#include "af-send.h"
#include "callback-stub.h"
#include "ezsp-frames.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_zigbee_host.h"
#include "zcl-core.h"

#include <string.h>

namespace {

void wr16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }
void wr32(uint8_t *p, uint32_t v) { wr16(p, (uint16_t)v), wr16(p + 2, (uint16_t)(v >> 16)); }

gp_sink_entry s_sink[GP_SINK_TABLE];
uint8_t s_mfg[GP_MFG_DATA_AREA];
bool s_commissioning = false;
EmberEventControl s_window_event;
uint8_t s_gp_seq = 0;

#define GP_ATTR_EXIT_MODE 0x0003
#define GP_ATTR_WINDOW 0x0004
#define GP_PROXY_COMMISSIONING_MODE 0x02
#define GP_EXIT_ON_WINDOW 0x01

// GP Proxy Commissioning Mode to every proxy (broadcast to routers): options (action, exit mode),
// then the window when it ends the mode.
void proxies_commissioning(bool enter, uint8_t exit_mode, uint16_t window)
{
    uint8_t f[6] = {ZCL_FC_CLUSTER_SPECIFIC | ZCL_FC_DISABLE_DEFAULT_RSP, ++s_gp_seq, GP_PROXY_COMMISSIONING_MODE, 0};
    uint8_t n = 4;
    if (enter) {
        f[3] = (uint8_t)(0x01 | ((exit_mode & 0x07) << 1));
        if (exit_mode & GP_EXIT_ON_WINDOW) {
            wr16(f + 4, window);
            n = 6;
        }
    }
    ember_aps_frame aps = {GP_PROFILE, GP_CLUSTER, GP_ENDPOINT, GP_ENDPOINT, 0, 0, 0};
    uint8_t st = af_send(EMBER_OUTGOING_BROADCAST, 0xFFFD, &aps, 0, f, n, AF_DEFAULT_RADIUS);
    if (st != 0)
        PR_DEBUG("gp proxy commissioning mode: send status 0x%02x", st);
}

void window_expired(void)
{
    emberEventControlSetInactive(&s_window_event);
    PR_DEBUG("gp commissioning window over");
    emberAfGreenPowerClusterGpSinkCommissioningModeCallback(0, 0, 0, 1);
}

const EmberEventData k_events[] = {{&s_window_event, window_expired}, {nullptr, nullptr}};

typedef int (*gpd_join_fn)(const uint8_t *addr, uint8_t gpd_device_id, const uint8_t *mfg);

bool same(const gp_address *a, const gp_address *b)
{
    if (a->application_id != b->application_id)
        return false;
    if (a->application_id == GP_APP_SOURCE_ID)
        return memcmp(a->id, b->id, 4) == 0;
    return memcmp(a->id, b->id, 8) == 0; // the IEEE form: every endpoint of the GPD
}

gp_sink_entry *find(const gp_address *addr)
{
    for (gp_sink_entry &e : s_sink)
        if (e.used && same(&e.addr, addr))
            return &e;
    return nullptr;
}


// The GP Notification (cluster 0x0021, command 0x00) of the frame, to report slot 4.
void forward(uint16_t options, const gp_address *addr, uint32_t counter, uint8_t cmd_id, const uint8_t *payload,
             uint8_t len, uint16_t proxy, uint8_t distance)
{
    uint8_t f[3 + 2 + 9 + 4 + 1 + 1 + 255 + 3];
    uint16_t n = 0;
    f[n++] = ZCL_FC_CLUSTER_SPECIFIC | ZCL_FC_DISABLE_DEFAULT_RSP;
    f[n++] = 0;
    f[n++] = 0x00; // GP Notification
    wr16(f + n, options), n += 2;
    if (addr->application_id == GP_APP_IEEE) {
        memcpy(f + n, addr->id, 8), n += 8;
        f[n++] = addr->endpoint;
    } else {
        memcpy(f + n, addr->id, 4), n += 4;
    }
    wr32(f + n, counter), n += 4;
    f[n++] = cmd_id;
    f[n++] = len;
    if (len)
        memcpy(f + n, payload, len), n += len;
    wr16(f + n, proxy), n += 2;
    f[n++] = distance;
    zcl_incoming in{ZCL_INCOMING_UNICAST, proxy, GP_PROFILE, GP_CLUSTER, GP_ENDPOINT, GP_ENDPOINT, f, n};
    zcl_frame zf;
    if (zcl_frame_parse(f, n, &zf) == 0)
        emberAfPreCommandReceivedCallback(&in, &zf, 0xFF);
}

// Commissioning payload: device id, options, then the optional fields; a GPD of this system ends
// it with its application data (length byte 16 and 16 bytes), which is kept for the admission.
void keep_mfg_data(const uint8_t *payload, uint8_t len)
{
    if (len >= 2 + 1 + GP_MFG_DATA_LEN && payload[len - 1 - GP_MFG_DATA_LEN] == GP_MFG_DATA_LEN) {
        memset(s_mfg, 0, sizeof(s_mfg));
        memcpy(s_mfg, payload + len - 1 - GP_MFG_DATA_LEN, 1 + GP_MFG_DATA_LEN);
    }
}

} // namespace

bool emberAfGreenPowerClusterGpSinkCommissioningModeCallback(uint8_t options, uint16_t gpm_addr_security,
                                                             uint16_t gpm_addr_pairing, uint8_t sink_endpoint)
{
    (void)gpm_addr_security;
    (void)gpm_addr_pairing;
    bool was = s_commissioning;
    s_commissioning = (options & GP_SINK_MODE_ENTER) != 0;
    // Exit mode and window are the local Green Power attributes (exit mode 5: at the end of the
    // window, or when told).
    uint8_t exit_mode = GP_EXIT_ON_WINDOW, w[2] = {170, 0}, type = 0;
    zcl_attr_read(GP_ENDPOINT, GP_CLUSTER, GP_ATTR_EXIT_MODE, 0, &exit_mode, 1, &type);
    zcl_attr_read(GP_ENDPOINT, GP_CLUSTER, GP_ATTR_WINDOW, 0, w, 2, &type);
    uint16_t window = (uint16_t)(w[0] | (w[1] << 8));
    if (s_commissioning && (exit_mode & GP_EXIT_ON_WINDOW) && window)
        emberEventControlSetDelayMS(&s_window_event, (uint32_t)window * 1000u);
    else
        emberEventControlSetInactive(&s_window_event);
    if (options & GP_SINK_MODE_INVOLVE_PROXIES || (was && !s_commissioning))
        proxies_commissioning(s_commissioning, exit_mode, window);
    PR_DEBUG("gp sink commissioning mode %s (options 0x%02x, endpoint %u)", s_commissioning ? "entered" : "left",
             options, sink_endpoint);
    return true;
}

bool gp_sink_commissioning(void) { return s_commissioning; }

void gp_pairing_hook(uint32_t options, const gp_address *addr, uint8_t device_id)
{
    if (!addr || (addr->application_id != GP_APP_SOURCE_ID && addr->application_id != GP_APP_IEEE)) {
        PR_ERR("GPD Address is invalid, so drop the command");
        return;
    }
    if (!(options & 0x08))
        return;
    gpd_join_fn slot20 = (gpd_join_fn)pal_zigbee_host_get_report_cbs()->slot[20];
    if (slot20) {
        slot20((const uint8_t *)addr, device_id, s_mfg);
        memset(s_mfg, 0, sizeof(s_mfg));
    }
}

bool emberAfGreenPowerClusterGpNotificationCallback(uint16_t options, const gp_address *addr, uint32_t frame_counter,
                                                    uint8_t cmd_id, const uint8_t *payload, uint8_t len,
                                                    uint16_t proxy, uint8_t distance)
{
    if (!addr || (len && !payload))
        return false;
    PR_DEBUG("gp notification options 0x%04X cmd 0x%02X counter %u", options, cmd_id, (unsigned)frame_counter);
    gp_sink_entry *e = find(addr);
    if (cmd_id == GP_CMD_DECOMMISSIONING) {
        if (e)
            e->used = false;
        forward(options, addr, frame_counter, cmd_id, payload, len, proxy, distance);
        return true;
    }
    if (cmd_id == GP_CMD_COMMISSIONING) {
        if (!s_commissioning) {
            PR_DEBUG("gp commissioning outside commissioning mode, dropped");
            return false;
        }
        if (len < 2)
            return false;
        keep_mfg_data(payload, len);
        if (!e)
            for (gp_sink_entry &s : s_sink)
                if (!s.used) {
                    e = &s;
                    break;
                }
        if (!e) {
            PR_ERR("gp sink table full");
            return false;
        }
        e->used = true;
        e->addr = *addr;
        e->device_id = payload[0];
        e->frame_counter = frame_counter;
        // The sink's own pairing: add sink, application id from the address.
        gp_pairing_hook(0x08u | addr->application_id, addr, payload[0]);
        return true;
    }
    if (!e) {
        PR_DEBUG("gp frame of an unpaired GPD, dropped");
        return false;
    }
    e->frame_counter = frame_counter;
    forward(options, addr, frame_counter, cmd_id, payload, len, proxy, distance);
    return true;
}

void af_gpep_incoming_message_handler(const ezsp_frame *frame)
{
    // status, gpdLink, sequence, address (application id, 8 id bytes, endpoint), security level,
    // key type, auto-commissioning, bidirectional info, frame counter, command, MIC, proxy table
    // index, payload (LV).
    const uint8_t *p = frame ? frame->params : nullptr;
    if (!p || frame->len < 3 + 10 + 4 + 4 + 1 + 4 + 1 + 1) {
        PR_WARN("gpepIncomingMessageHandler: short frame");
        return;
    }
    gp_address a;
    a.application_id = p[3];
    memcpy(a.id, p + 4, 8);
    a.endpoint = p[12];
    const uint8_t *q = p + 13 + 4; // after security level, key type, auto-commissioning, bidirectional
    uint32_t counter = (uint32_t)q[0] | ((uint32_t)q[1] << 8) | ((uint32_t)q[2] << 16) | ((uint32_t)q[3] << 24);
    uint8_t cmd = q[4];
    uint8_t len = q[10];
    if ((size_t)(q + 11 - p) + len > frame->len) {
        PR_WARN("gpepIncomingMessageHandler: payload past the frame");
        return;
    }
    if (p[0] != 0)
        PR_DEBUG("gpepIncomingMessageHandler status 0x%02x", p[0]);
    emberAfGreenPowerClusterGpNotificationCallback(a.application_id, &a, counter, cmd, q + 11, len, 0x0000, 0xFF);
}

const gp_sink_entry *gp_sink_find(const gp_address *addr) { return addr ? find(addr) : nullptr; }
const uint8_t *gp_mfg_data(void) { return s_mfg; }

void gp_sink_init(void)
{
    if (emberTaskInit(k_events) < 0)
        PR_ERR("gp sink: no event task left for the commissioning window");
}

void gp_sink_reset(void)
{
    emberEventControlSetInactive(&s_window_event);
    memset(s_sink, 0, sizeof(s_sink));
    memset(s_mfg, 0, sizeof(s_mfg));
    s_commissioning = false;
}

