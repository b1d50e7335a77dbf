// The host API's network operations on the NCP: leave, network state, forming through the network
// creator (security state, then the formation), and the network information record.
#include "pal_zg_slabs_network.h"
#include "pal_zg_slabs.h"

#include "framework/af-main-host.h"
#include "framework/device-table.h"
#include "framework/ezsp-host.h"
#include "framework/ezsp-protocol.h"
#include "framework/network-creator-security.h"
#include "pal_log.h"

#include <stdio.h>
#include <string.h>

namespace {

// Shared "not up" answer of the operations here. Each checks z3_slabs_ncp_ready() before it sends
// a command, so 255 means that nothing was changed on the NCP, except in
// z3_slabs_get_network_status, where a failed query gives 255 too.
#define SLABS_NOT_READY 255
#define EMBER_CURRENT_NETWORK_KEY 0x03
#define AUTO_TX_POWER 3
// Channels the own choice takes from: those least shared with 2.4 GHz Wi-Fi.
const uint8_t k_auto_channels[] = {11, 15, 20, 25};

int random_bytes(uint8_t *out, size_t len)
{
    // One command yields a status byte and two random bytes, so the loop steps by two. With len 3
    // it runs twice and drops the second byte of the last reply, which keeps the write inside out.
    for (size_t i = 0; i < len; i += 2) {
        uint8_t r[8];
        size_t n = 0;
        int st = z3_slabs_ezsp_cmd(EZSP_GET_RANDOM_NUMBER, nullptr, 0, r, sizeof(r), &n);
        if (st != EZSP_SUCCESS)
            return st;
        if (n < 3 || r[0] != 0)
            return n ? r[0] : 1;
        out[i] = r[1];
        if (i + 1 < len)
            out[i + 1] = r[2];
    }
    return 0;
}

void eui_text(const uint8_t eui[8], char out[17])
{
    // The NCP sends an EUI-64 lowest byte first while the text form starts with the highest, hence
    // the reversed indices. out needs 16 hex digits and the terminator.
    snprintf(out, 17, "%02x%02x%02x%02x%02x%02x%02x%02x", eui[7], eui[6], eui[5], eui[4], eui[3], eui[2], eui[1],
             eui[0]);
}

// The Green Power sink table and the NCP's binding table start empty in a new network.
void clear_tables(void)
{
    z3_slabs_ezsp_cmd(EZSP_GP_SINK_TABLE_CLEAR_ALL, nullptr, 0, nullptr, 0, nullptr);
    z3_slabs_ezsp_status(EZSP_CLEAR_BINDING_TABLE, nullptr, 0);
}

int form(bool centralized, uint16_t pan_id, int8_t tx_power, uint8_t channel)
{
    // Security goes to the NCP before the formation, since a network forms with the security state
    // set by then. A nonzero status ends the sequence before EZSP_FORM_NETWORK is sent.
    int st = nwkCreatorSecurityStart(centralized);
    if (st != 0)
        return st;
    // EmberNetworkParameters: extended PAN id, PAN id, tx power, channel, join method, network
    // manager, update id, channel mask.
    uint8_t p[20] = {0};
    st = random_bytes(p, 8);
    if (st != 0)
        return st;
    // Multi-byte fields go low byte first: PAN id 0x1234 becomes 34 12. Bytes 12 to 15 (join
    // method, network manager, update id) stay zero from the initialiser.
    p[8] = (uint8_t)pan_id;
    p[9] = (uint8_t)(pan_id >> 8);
    p[10] = (uint8_t)tx_power;
    p[11] = channel;
    // The mask holds just the chosen channel: 15 gives 0x00008000. The shift relies on a channel
    // below 32, which both callers ensure.
    uint32_t mask = 1u << channel;
    memcpy(p + 16, &mask, 4);
    st = z3_slabs_ezsp_status(EZSP_FORM_NETWORK, p, sizeof(p));
    PR_NOTICE("form network pan 0x%04x channel %u power %d: 0x%x", pan_id, channel, tx_power, st);
    return st;
}

} // namespace

int z3_slabs_leave_network(int keep)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    // The flag is in place before the NCP is told to leave; a nonzero keep counts as true.
    kora_dt_fault_replace_set(keep != 0);
    return z3_slabs_ezsp_status(EZSP_LEAVE_NETWORK, nullptr, 0);
}

int z3_slabs_get_network_status(void)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    uint8_t r[4];
    size_t n = 0;
    if (z3_slabs_ezsp_cmd(EZSP_NETWORK_STATE, nullptr, 0, r, sizeof(r), &n) != EZSP_SUCCESS || n < 1)
        return SLABS_NOT_READY;
    return r[0];
}

int z3_slabs_create_network(int centralized, uint16_t pan_id, int8_t tx_power, uint8_t channel)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    // Checked ahead of clear_tables(), so a bad channel leaves the sink and binding tables as they
    // were.
    if (channel < 11 || channel > 26) {
        PR_ERR("invalid channel %u", channel);
        return 0x02; // EMBER_BAD_ARGUMENT
    }
    clear_tables();
    return form(centralized != 0, pan_id, tx_power, channel);
}

int z3_slabs_auto_create_network(void)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    clear_tables();
    uint8_t r[3] = {0};
    int st = random_bytes(r, 3);
    if (st != 0)
        return st;
    // PAN ids 0x0000 and 0xFFFF are not valid; 0xFFFF also means "any" to the stack.
    uint16_t pan = (uint16_t)(r[0] | (r[1] << 8));
    if (pan == 0x0000 || pan == 0xFFFF)
        pan = 0x1A62;
    // r[2] picks the channel: 6 % 4 = 2 gives channel 20. sizeof equals the number of entries
    // because they are single bytes, and 256 divides evenly by 4, so each channel is equally
    // likely.
    return form(true, pan, AUTO_TX_POWER, k_auto_channels[r[2] % sizeof(k_auto_channels)]);
}

int z3_slabs_get_network_info(z3_net_info *info)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    // After the readiness check, so a call with a null info only tells whether the NCP is up.
    if (!info)
        return 0;
    // The four fields below are read from the host's cached state, so the refresh has to come
    // first.
    af_refresh_network_cache();
    const af_main_host_state *s = af_main_host_state_get();
    info->node_id = s->node_id;
    info->pan_id = s->pan_id;
    info->channel = s->channel;
    info->net_status = s->network_state;
    uint8_t r[48];
    size_t n = 0;
    // A failed query leaves its field untouched, here and for the extended PAN id, version and
    // radio power. The caller should therefore zero the record beforehand.
    if (z3_slabs_ezsp_cmd(EZSP_GET_EUI64, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS && n >= 8)
        eui_text(r, info->node_eui_str);
    if (z3_slabs_ezsp_cmd(EZSP_GET_NETWORK_PARAMETERS, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS && n >= 10 && r[0] == 0)
        eui_text(r + 2, info->ext_pan_id);
    // EmberKeyStruct: bitmask, type, key, counters, sequence, partner; the key never goes to a log.
    const uint8_t kt = EMBER_CURRENT_NETWORK_KEY;
    // The key starts at offset 4, after status (1), bitmask (2) and type (1), so 20 bytes must
    // have come. On failure the field is filled with 0xFF instead of keeping old content.
    if (z3_slabs_ezsp_cmd(EZSP_GET_KEY, &kt, 1, r, sizeof(r), &n) == EZSP_SUCCESS && n >= 20 && r[0] == 0)
        memcpy(info->network_key, r + 4, 16);
    else
        memset(info->network_key, 0xFF, 16);
    memset(r, 0, sizeof(r));
    if (z3_slabs_ezsp_cmd(EZSP_GET_XNCP_INFO, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS && n >= 5 && r[0] == 0) {
        uint16_t manu = (uint16_t)(r[1] | (r[2] << 8));
        uint16_t v = (uint16_t)(r[3] | (r[4] << 8));
        // The version word packs 4, 4 and 8 bits: 0x7A03 prints as 7.10.3.
        snprintf(info->ver, sizeof(info->ver), "%d.%d.%d", v >> 12, (v >> 8) & 0xF, v & 0xFF);
        info->manufacturer_id = manu;
    }
    PR_NOTICE("nodeEuiStr = %s.", info->node_eui_str);
    PR_NOTICE("nodeId = 0x%04x.", info->node_id);
    PR_NOTICE("panId = 0x%04x.", info->pan_id);
    PR_NOTICE("channel = 0x%02x.", info->channel);
    PR_NOTICE("ver = %s.", info->ver);
    PR_NOTICE("netStatus = 0x%02x.", (unsigned)info->net_status);
    PR_NOTICE("extendedPanId: %s", info->ext_pan_id);
    PR_NOTICE("manufacturer_code: 0x%04x", info->manufacturer_id);
    const uint8_t phy = 1;
    if (z3_slabs_ezsp_cmd(EZSP_GET_RADIO_PARAMETERS, &phy, 1, r, sizeof(r), &n) != EZSP_SUCCESS || n < 4 || r[0] != 0) {
        PR_ERR("Get Tx radio power error.");
    } else {
        info->radio_tx_power = (int8_t)r[1];
        PR_NOTICE("Get radion info: page [%d] chan [%d] pwr [%d].", r[2], r[3], (int8_t)r[1]);
    }
    return 0;
}

void pal_zg_slabs_network_ops_fill(KORA_HOST_API_OPS_S *ops)
{
    ops->leave_network = z3_slabs_leave_network;
    ops->get_network_status = z3_slabs_get_network_status;
    ops->create_network = z3_slabs_create_network;
    ops->auto_create_network = z3_slabs_auto_create_network;
    ops->get_network_info = z3_slabs_get_network_info;
}
