// The host API's operations on the radio and on the NCP itself: power, channel, CCA threshold,
// neighbours, many-to-one routes, counters, version, EUI-64, buffers, serial settings, the network
// backup, install-code keys and the misc controls.
#include "pal_zg_slabs_radio.h"

#include "pal_zg_slabs.h"

#include "framework/af-main-host-ncp.h"
#include "framework/af-main-host.h"
#include "framework/ezsp-host.h"
#include "framework/ezsp-protocol.h"
#include "framework/device-table.h"
#include "framework/mfglib-cli.h"
#include "framework/network-creator-security.h"
#include "framework/af-send.h"
#include "framework/ota-bootload-ncp.h"
#include "framework/ota-server.h"
#include "framework/ota-storage.h"
#include "framework/trust_center_swap_out_callbacks.h"
#include "kora_gw_host.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

namespace {

// Returned where an operation finds the NCP not ready, and by z3_slabs_get_ncp_ver for a null
// record. z3_slabs_network_scan answers 1 in that case instead.
#define SLABS_NOT_READY 255
#define EZSP_VALUE_FREE_BUFFERS 0x03
#define EZSP_CONFIG_KEY_TABLE_SIZE 0x1E
// Highest counter index accepted plus one; it bounds the caller's index, not the number of
// counters the NCP sends.
#define COUNTER_COUNT 40
// An input value from here up asks z3_slabs_Ota_DevsSilent to clear the counters as it reads them.
#define COUNTER_CLEAR_FROM 50001

// The last settings given to z3_slabs_uart_set, all zero until then. z3_slabs_uart_get hands out
// its address, so a later set changes what an earlier caller sees through the pointer.
ZG_HOST_UART_S s_uart;

// Custom frame 3: the NCP's CCA threshold. 0 on a 3-byte reply, else -1.
int custom_frame_cca(uint8_t threshold)
{
    // The leading 3 is the length of the custom payload that follows it, and the threshold is its
    // last byte.
    const uint8_t p[4] = {3, 0x03, 0x01, threshold};
    uint8_t rsp[40];
    size_t n = 0;
    int st = z3_slabs_ezsp_cmd(EZSP_CUSTOM_FRAME, p, sizeof(p), rsp, sizeof(rsp), &n);
    // The reply is a status, a length and the payload. A 3-byte payload therefore needs 5 bytes in
    // all, and its last byte is rsp[4].
    if (st != EZSP_SUCCESS || n < 5 || rsp[1] != 3) {
        PR_DEBUG("ezspCustomFrame error.");
        return -1;
    }
    PR_DEBUG("ezspCustomFrame cmd:%d status:%02x.", 3, rsp[4]);
    return 0;
}

} // namespace

int z3_slabs_set_radio_power(int8_t power)
{
    const uint8_t p[1] = {(uint8_t)power};
    int st = z3_slabs_ezsp_status(EZSP_SET_RADIO_POWER, p, sizeof(p));
    if (st != 0)
        PR_ERR("Error:emberSetRadioPower, ret = %d.", st);
    else
        PR_DEBUG("Success: emberSetRadioPower, power = %d.", power);
    // The read-back serves the log only: the returned status is that of the set command, even if
    // reading the parameters fails.
    const uint8_t phy[1] = {1};
    uint8_t r[8];
    size_t n = 0;
    if (z3_slabs_ezsp_cmd(EZSP_GET_RADIO_PARAMETERS, phy, sizeof(phy), r, sizeof(r), &n) == EZSP_SUCCESS && n >= 4 && r[0] == 0)
        PR_DEBUG("page [%d] chan [%d] pwr [%d].", r[2], r[3], (int8_t)r[1]);
    else
        PR_ERR("Get Tx radio power error.");
    return st;
}

int z3_slabs_set_channel(uint8_t channel)
{
    PR_DEBUG(" Change Radio Channel to %d.", channel);
    const uint8_t p[1] = {channel};
    int st = z3_slabs_ezsp_status(EZSP_SET_RADIO_CHANNEL, p, sizeof(p));
    // Callers get only 0 or -1; the NCP's own status appears in the log alone.
    if (st != 0) {
        PR_ERR(" Error: emberSetRadioChannel. Status: 0x%02x.", st);
        return -1;
    }
    return 0;
}

int z3_slabs_get_channel(uint8_t *channel)
{
    if (!channel) {
        PR_ERR(" Error: param is null. ");
        return -1;
    }
    // status, node type, EmberNetworkParameters (the channel after ext PAN id, PAN id, power)
    uint8_t r[32];
    size_t n = 0;
    // 22 bytes are the status, the node type and the 20-byte parameters. The channel sits at 2 + 8
    // + 2 + 1 = 13, and *channel is not written on failure.
    if (z3_slabs_ezsp_cmd(EZSP_GET_NETWORK_PARAMETERS, nullptr, 0, r, sizeof(r), &n) != EZSP_SUCCESS || n < 22 || r[0] != 0) {
        PR_ERR(" Error: ezspGetNetworkParameters error. ");
        return -1;
    }
    *channel = r[2 + 11];
    return 0;
}

int z3_slabs_set_ncp_cca(uint8_t threshold) { return custom_frame_cca(threshold); }

int z3_slabs_coo_neighbor_table_count_get(void)
{
    uint8_t r[4];
    size_t n = 0;
    // A failed query reads as an empty table, so loops over the count simply do nothing.
    if (z3_slabs_ezsp_cmd(EZSP_NEIGHBOR_COUNT, nullptr, 0, r, sizeof(r), &n) != EZSP_SUCCESS || n < 1)
        return 0;
    return r[0];
}

int z3_slabs_coo_neighbor_get(uint8_t index, PAL_ZG_NEIGHBOR_S *entry)
{
    if (!entry)
        return -1;
    const uint8_t p[1] = {index};
    uint8_t r[24];
    size_t n = 0;
    // 15 bytes are the status, the short id (2), four single-byte fields and the EUI-64 (8). The
    // entry is written only after this check, so a failure leaves it unchanged. The EUI-64 is
    // copied in the order the NCP sent it.
    if (z3_slabs_ezsp_cmd(EZSP_GET_NEIGHBOR, p, sizeof(p), r, sizeof(r), &n) != EZSP_SUCCESS || n < 15 || r[0] != 0)
        return -1;
    entry->short_id = (uint16_t)(r[1] | (r[2] << 8));
    entry->average_lqi = r[3];
    entry->in_cost = r[4];
    entry->out_cost = r[5];
    entry->age = r[6];
    memcpy(entry->eui64, r + 7, 8);
    return 0;
}

void z3_slabs_send_manytoone(void)
{
    // The concentrator type is 0xFFF9, sent low byte first. The command's status is dropped, as
    // the operation returns nothing.
    const uint8_t p[3] = {0xF9, 0xFF, 30}; // high-RAM concentrator, radius 30
    z3_slabs_ezsp_status(EZSP_SEND_MANY_TO_ONE_ROUTE_REQUEST, p, sizeof(p));
}

int z3_slabs_Ota_DevsSilent(uint8_t index, uint16_t *value)
{
    // value is both input and output: on entry it selects a plain or a clearing read, on return it
    // holds the count. Set it before each call, since a count of 50001 or more left in it would
    // make the next call clear. Here 1 means success, and 0 leaves *value alone.
    if (!value || index >= COUNTER_COUNT)
        return 0;
    // The clearing command resets the NCP's whole set of counters, not only the one at index.
    uint8_t id = *value >= COUNTER_CLEAR_FROM ? EZSP_READ_AND_CLEAR_COUNTERS : EZSP_READ_COUNTERS;
    uint8_t r[2 * 64];
    size_t n = 0;
    // The counters' number is the NCP's: take what came, by length.
    if (z3_slabs_ezsp_cmd(id, nullptr, 0, r, sizeof(r), &n) != EZSP_SUCCESS || n < 2u * index + 2u)
        return 0;
    *value = (uint16_t)(r[2 * index] | (r[2 * index + 1] << 8));
    return 1;
}

int z3_slabs_get_ncp_ver(PAL_ZG_NCP_VER_S *ver)
{
    if (!ver) {
        PR_ERR("Host is error.");
        return SLABS_NOT_READY;
    }
    uint8_t r[8];
    size_t n = 0;
    int st = z3_slabs_ezsp_cmd(EZSP_GET_XNCP_INFO, nullptr, 0, r, sizeof(r), &n);
    // Failure codes come from different places: the command's own status, 1 for a short reply, or
    // the status in the reply. ver is written only once these checks have passed.
    if (st != EZSP_SUCCESS)
        return st;
    if (n < 5)
        return 1;
    if (r[0] != 0)
        return r[0];
    uint16_t manu = (uint16_t)(r[1] | (r[2] << 8));
    uint16_t v = (uint16_t)(r[3] | (r[4] << 8));
    memset(ver, 0, sizeof(*ver));
    // The longest text, 15.15.255, takes 10 bytes with its terminator and so fits the 12 given.
    // Bytes 12 and 13 are not text: they carry the manufacturer code, low byte first.
    snprintf(ver->ver, 12, "%d.%d.%d", v >> 12, (v >> 8) & 0xF, v & 0xFF);
    ver->ver[12] = (char)(uint8_t)manu;
    ver->ver[13] = (char)(uint8_t)(manu >> 8);
    return 0;
}

int z3_slabs_set_ncp_mac(const char *eui64_str)
{
    uint8_t eui[8];
    // Text that does not parse ends the call before a frame is sent or a reset requested.
    if (kora_gw_host_eui_parse(eui64_str, eui) != 0) {
        PR_ERR("set ncp mac: bad EUI-64 text");
        return -1;
    }
    // The frame goes out before the reset is requested, and rc reports the frame, not the reset.
    int rc = kora_custom_frame_set_eui64(eui);
    kora_ncp_reset_request();
    return rc;
}

int z3_slabs_get_packet_buffer_free_count(void)
{
    const uint8_t p[1] = {EZSP_VALUE_FREE_BUFFERS};
    uint8_t r[8];
    size_t n = 0;
    // A getValue reply is a status, a value length and the value, so the count is at r[2]. A
    // failed query returns 0, which looks the same as no free buffers.
    if (z3_slabs_ezsp_cmd(EZSP_GET_VALUE, p, sizeof(p), r, sizeof(r), &n) != EZSP_SUCCESS || n < 3 || r[0] != 0)
        return 0;
    return r[2];
}

int z3_slabs_uart_set(const ZG_HOST_UART_S *cfg)
{
    if (!cfg) {
        PR_ERR(" Error: param is null. ");
        return -1;
    }
    // The struct is copied, so cfg itself need not outlive the call. The settings are only stored
    // here; no port is opened or changed.
    memcpy(&s_uart, cfg, sizeof(s_uart));
    return 0;
}

const ZG_HOST_UART_S *z3_slabs_uart_get(void) { return &s_uart; }

int z3_slabs_InstallInfo(const PAL_ZG_INSTALL_CODE_S *rec)
{
    if (!rec)
        return 1;
    char eui_text[17];
    // The record's text is taken as exactly 16 characters with no terminator needed; the local
    // copy adds one for the parser and the log lines.
    memcpy(eui_text, rec->eui64_str, 16);
    eui_text[16] = 0;
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(eui_text, eui) != 0) {
        PR_ERR("ERR: bad EUI-64 text");
        return 1;
    }
    uint8_t key[NCS_KEY_LEN];
    // The key is derived before the network is looked at, so a bad code gets its own status
    // whatever the network state. The full size of the code field is passed as its length.
    uint8_t st = emAfInstallCodeToKey(rec->code, sizeof(rec->code), key);
    if (st == NCS_IC_BAD_CRC) {
        PR_ERR("ERR: Calculated CRC does not match");
        return st;
    }
    if (st == NCS_IC_BAD_LENGTH) {
        PR_ERR("ERR: Install Code must be 8, 10, 14, or 18 bytes in length");
        return st;
    }
    if (st != NCS_IC_OK) {
        PR_ERR("ERR: AES-MMO hash failed: 0x%x", st);
        return st;
    }
    // The state and node id tested below come from the host's cache, which must be refreshed
    // first.
    af_refresh_network_cache();
    int rc = 0;
    // 2 is EMBER_JOINED_NETWORK; in other states no command is sent and the call returns 1.
    if (af_main_host_state_get()->network_state != 2) {
        rc = 1;
    } else if (af_main_host_state_get()->node_id == 0x0000) {
        // The command takes the EUI-64 first and the key directly after it.
        uint8_t p[8 + NCS_KEY_LEN];
        memcpy(p, eui, 8);
        memcpy(p + 8, key, NCS_KEY_LEN);
        rc = z3_slabs_ezsp_status(EZSP_ADD_TRANSIENT_LINK_KEY, p, sizeof(p));
        memset(p, 0, sizeof(p));
    }
    memset(key, 0, sizeof(key));
    if (rc == 0)
        PR_NOTICE("Success add dev:%s installcode key.", eui_text);
    else
        PR_ERR("Error add dev:%s installcode key, status:%x.", eui_text, rc);
    return rc;
}

// type selects the action, and value matters only for types 0 and 1. Type 5 returns the number of
// keys listed; the others return 0, unknown types included.
int z3_slabs_misc_control(int type, uint16_t value)
{
    switch (type) {
    case 0:
        af_ncp_set_key_table_size(value);
        return 0;
    case 1:
        af_ncp_set_transient_key_timeout(value);
        return 0;
    case 2:
        z3_slabs_set_install_code_only(1);
        return 0;
    case 3:
        z3_slabs_set_install_code_only(0);
        return 0;
    case 4:
        kora_ncp_reset_request();
        return 0;
    case 5: {
        PR_DEBUG("Index InFC TTL(s) Flag\tIEEE Address\t\tKey");
        int count = 0;
        // The bound is 0xFF rather than 256 because a uint8_t index would wrap to 0 and the loop
        // could run forever. It normally ends earlier, at the first entry the NCP refuses.
        for (uint8_t i = 0; i < 0xFF; i++) {
            // EmberTransientKeyData (v7): eui64, key, incoming frame counter, countdown in ms
            const uint8_t p[1] = {i};
            uint8_t r[40];
            size_t n = 0;
            // 33 bytes are the status, EUI-64 (8), key (16), frame counter (4) and countdown (4),
            // which puts the last two at offsets 25 and 29.
            if (z3_slabs_ezsp_cmd(EZSP_GET_TRANSIENT_KEY_TABLE_ENTRY, p, sizeof(p), r, sizeof(r), &n) != EZSP_SUCCESS || n < 33 ||
                r[0] != 0)
                break;
            char text[17];
            kora_gw_host_eui_text(r + 1, text);
            // The top byte is widened to uint32_t before its shift, since shifting it by 24 as an
            // int could reach the sign bit.
            uint32_t fc = (uint32_t)(r[25] | (r[26] << 8) | (r[27] << 16) | ((uint32_t)r[28] << 24));
            uint32_t ms = (uint32_t)(r[29] | (r[30] << 8) | (r[31] << 16) | ((uint32_t)r[32] << 24));
            // The reply contains the key, so it is overwritten once the wanted fields are out. The
            // step has to stay below the lines that read text, fc and ms.
            memset(r, 0, sizeof(r));
            PR_DEBUG("%d %u %u 0x%02x\t%s\t", i, fc, ms / 1000, 0, text);
            count++;
        }
        return count;
    }
    case 6: {
        uint8_t r[4];
        size_t n = 0;
        const uint8_t p[1] = {EZSP_CONFIG_KEY_TABLE_SIZE};
        uint16_t size = 0;
        // The size is wanted for the log line only; if the query fails it shows 0 and the clearing
        // goes on.
        if (z3_slabs_ezsp_cmd(EZSP_GET_CONFIGURATION_VALUE, p, 1, r, sizeof(r), &n) == EZSP_SUCCESS && n >= 3 && r[0] == 0)
            size = (uint16_t)(r[1] | (r[2] << 8));
        PR_DEBUG("Clear install code all keys(key table size: %d) first", size);
        af_refresh_network_cache();
        // Node id 0x0000 is the coordinator. On another node the clear command is not sent, and
        // the result is 0 either way.
        if (af_main_host_state_get()->node_id == 0x0000)
            z3_slabs_ezsp_status(EZSP_CLEAR_TRANSIENT_LINK_KEYS, nullptr, 0);
        return 0;
    }
    default:
        return 0;
    }
}

int z3_slabs_open_join(uint16_t seconds)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    return nwkCreatorSecurityOpenWithInstallCodes(seconds);
}

namespace {
// Set when the NCP accepts a scan, cleared by z3_slabs_scan_complete_handler or by a scan request
// made while the NCP is not ready.
bool s_scanning = false; // an active scan runs until its scanCompleteHandler
}

int z3_slabs_network_scan(uint32_t channel_mask)
{
    if (!z3_slabs_ncp_ready()) {
        PR_DEBUG("Host is error.");
        s_scanning = false; // a re-initialised NCP has no scan running
        return 1;
    }
    if (s_scanning)
        return 0x70; // EMBER_INVALID_CALL: a scan is running
    // active scan over the mask, duration 3 (about 138 ms per channel)
    const uint8_t p[6] = {1, (uint8_t)channel_mask, (uint8_t)(channel_mask >> 8), (uint8_t)(channel_mask >> 16),
                          (uint8_t)(channel_mask >> 24), 3};
    int st = z3_slabs_ezsp_status(EZSP_START_SCAN, p, sizeof(p));
    // Set only on status 0, so a refused start does not block the next request.
    if (st == 0)
        s_scanning = true;
    return st;
}

void z3_slabs_network_found_handler(const ezsp_frame *f)
{
    // EmberZigbeeNetwork: channel, PAN id, extended PAN id, allowing join, stack profile, update id;
    // then the last hop's LQI and RSSI.
    if (!f || f->len < 16) {
        PR_WARN("networkFoundHandler: short frame");
        return;
    }
    // The network record takes 14 bytes (1 + 2 + 8 + 1 + 1 + 1), which puts the LQI at 14 and the
    // RSSI at 15. The RSSI is a signed byte: 0xC4 means -60.
    uint8_t channel = f->params[0];
    uint16_t pan = (uint16_t)(f->params[1] | (f->params[2] << 8));
    uint8_t lqi = f->params[14];
    int8_t rssi = (int8_t)f->params[15];
    const ZG_HOST_REPORT_CBS_S *cbs = pal_zigbee_host_get_report_cbs();
    if (cbs->network_scan_cb)
        cbs->network_scan_cb(pan, channel, rssi, lqi);
}

void z3_slabs_scan_complete_handler(const ezsp_frame *f)
{
    if (!f || f->len < 2) {
        PR_WARN("scanCompleteHandler: short frame");
        return;
    }
    // Cleared before the callback runs, so the callback may start the next scan at once.
    s_scanning = false;
    // The first parameter is a channel; the scan's status is the second.
    uint8_t status = f->params[1];
    PR_DEBUG("Scan Result. Status: 0x%02x", status);
    const ZG_HOST_REPORT_CBS_S *cbs = pal_zigbee_host_get_report_cbs();
    if (cbs->network_scan_status)
        cbs->network_scan_status(status);
}

void z3_slabs_set_subdev_safemode(uint8_t mode) { ncs_set_safemode(mode != 0); }

void z3_slabs_print_host_device_table(void)
{
    PR_DEBUG("######### Host Device table #########");
    kora_dt_print();
}

void z3_slabs_print_ncp_all_info(void)
{
    uint8_t r[2 * 64];
    size_t n = 0;
    // This dump has a side effect: it clears the NCP's counters, so a later
    // z3_slabs_Ota_DevsSilent counts from here on.
    if (z3_slabs_ezsp_cmd(EZSP_READ_AND_CLEAR_COUNTERS, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS)
        for (size_t i = 0; i + 1 < n; i += 2)
            PR_DEBUG("counter %d: %u", (int)(i / 2), (unsigned)(r[i] | (r[i + 1] << 8)));
    PR_DEBUG("Buffs: %d / %d", z3_slabs_get_packet_buffer_free_count(), af_ncp_packet_buffer_count());
    z3_slabs_print_host_device_table();
    PR_DEBUG("######### Route table #########");
    for (uint8_t i = 0; i < 0xFF; i++) {
        const uint8_t p[1] = {i};
        // r and n are reused by the queries of this dump, so each reply must be printed before the
        // next command. This loop, like those for children and bindings, stops at the first failed
        // or short reply.
        if (z3_slabs_ezsp_cmd(EZSP_GET_ROUTE_TABLE_ENTRY, p, 1, r, sizeof(r), &n) != EZSP_SUCCESS || n < 9 || r[0] != 0)
            break;
        PR_DEBUG("%d: dest 0x%04X next 0x%04X status %d age %d", i, r[1] | (r[2] << 8), r[3] | (r[4] << 8), r[5],
                 r[6]);
    }
    PR_DEBUG("######### Source route table #########");
    int size = pal_zigbee_host_get_source_route_table_size(0);
    // The entry index is passed as a uint8_t, so the loop stops at 255 even if the table is
    // reported larger.
    for (int i = 0; i < size && i < 255; i++) {
        uint16_t dst = 0;
        uint8_t closer = 0xFF;
        if (pal_zigbee_host_get_source_route_table_entry(0, (uint8_t)i, &dst, &closer) != 0)
            break;
        PR_DEBUG("%d: dest 0x%04X closer %d", i, dst, closer);
    }
    PR_DEBUG("######### Neighbor table #########");
    int count = z3_slabs_coo_neighbor_table_count_get();
    for (int i = 0; i < count; i++) {
        PAL_ZG_NEIGHBOR_S e;
        if (z3_slabs_coo_neighbor_get((uint8_t)i, &e) != 0)
            break;
        char text[17];
        kora_gw_host_eui_text(e.eui64, text);
        PR_DEBUG("%d: 0x%04X lqi %d in %d out %d age %d %s", i, e.short_id, e.average_lqi, e.in_cost, e.out_cost,
                 e.age, text);
    }
    PR_DEBUG("######### Child table #########");
    for (uint8_t i = 0; i < 0xFF; i++) {
        // EmberChildData (v7): EUI-64, type, node id, phy, power, time-out
        const uint8_t p[1] = {i};
        // 15 bytes are the status, EUI-64 (8), type (1), node id (2), phy, power and time-out. The
        // type is therefore at 9 and the node id at 10.
        if (z3_slabs_ezsp_cmd(EZSP_GET_CHILD_DATA, p, 1, r, sizeof(r), &n) != EZSP_SUCCESS || n < 15 || r[0] != 0)
            break;
        char text[17];
        kora_gw_host_eui_text(r + 1, text);
        PR_DEBUG("%d: 0x%04X type %d %s", i, r[10] | (r[11] << 8), r[9], text);
    }
    PR_DEBUG("######### Net info #########");
    z3_net_info info;
    memset(&info, 0, sizeof(info));
    if (pal_zigbee_host_get_network_info(0, &info) == 0)
        PR_DEBUG("node 0x%04X pan 0x%04X channel %d", info.node_id, info.pan_id, info.channel);
    uint8_t ch = 0;
    if (z3_slabs_get_channel(&ch) == 0)
        PR_DEBUG("radio channel %d", ch);
    const uint8_t cca[1] = {0x15}; // EZSP_VALUE_CCA_THRESHOLD
    int st = z3_slabs_ezsp_cmd(EZSP_GET_VALUE, cca, 1, r, sizeof(r), &n);
    if (st == EZSP_SUCCESS && n >= 3 && r[0] == 0) {
        PR_DEBUG("valueLenght: %d ; value: 0x%2X .", r[1], r[2]);
        PR_DEBUG("cca_value %d", (int8_t)r[2]);
    } else {
        // Logs the most specific reason at hand: the command's status if it failed, else the
        // status in the reply, else 0 when the reply was empty.
        PR_DEBUG("ezspGet EZSP_VALUE_CCA_THRESHOLD fail. 0x%02X", st != EZSP_SUCCESS ? st : (n ? r[0] : 0));
    }
    PR_DEBUG("######### Bind table #########");
    for (uint8_t i = 0; i < 0xFF; i++) {
        // getBinding (0x2C): status, EmberBindingTableEntry
        const uint8_t p[1] = {i};
        if (z3_slabs_ezsp_cmd(0x2C, p, 1, r, sizeof(r), &n) != EZSP_SUCCESS || n < 15 || r[0] != 0)
            break;
        // An unused entry is skipped without ending the loop, because used ones may follow it.
        if (r[1] != 0) // not an unused entry
            PR_DEBUG("%d: type %d ep %d cluster 0x%04X remote ep %d", i, r[1], r[2], r[3] | (r[4] << 8), r[5]);
    }
}

namespace {

#define OTA_IMAGE_NOTIFY 0x00
#define OTA_NOTIFY_QUERY_JITTER_MFG_TYPE 2
#define OTA_NOTIFY_JITTER 1
// Node ids from 0xFFFC up are Zigbee broadcast addresses and need the broadcast send type.
#define BROADCAST_MIN 0xFFFC

// The image list taken again from the OTA directory, and its first image (null: none).
const ota_image *first_image(void)
{
    // Rescanning on each request picks up files added or removed since the last one. Fetch the
    // image anew for each operation instead of keeping the pointer across a rescan.
    ota_storage_rescan(kora_z3_host_get_storage()->zigbee_ota_dir);
    return ota_storage_get(0);
}

} // namespace

// Here 1 means that the bootload was started and 0 that it was not, the reverse of
// z3_slabs_start_ota_device, which returns 1 without an image and 2 without a matching endpoint.
int z3_slabs_start_ota_ncp(void)
{
    const ota_image *img = first_image();
    if (!img) {
        PR_ERR("Error1: no/invalid image at index %d.", 0);
        return 0;
    }
    uint32_t offset = 0, size = 0;
    // Only the tag's presence matters at this point; offset and size are not used further. An
    // image without it is turned down before the bootloader is involved.
    if (ota_image_tag_find(img, OTA_TAG_UPGRADE_IMAGE, &offset, &size) != 0) {
        PR_ERR("Image does not contain an Upgrade Image Tag (0x%2X). Skipping upgrade.", OTA_TAG_UPGRADE_IMAGE);
        return 0;
    }
    PR_NOTICE("Executing bootload callback.");
    return kora_ncp_bootload(OTA_TAG_UPGRADE_IMAGE) ? 1 : 0;
}

int z3_slabs_start_ota_device(const char *eui64_str)
{
    const ota_image *img = first_image();
    if (!img) {
        PR_ERR("Error: no/invalid image at index %d.", 0);
        return 1;
    }
    PAL_ZG_EP_QUERY_S q;
    memset(&q, 0, sizeof(q));
    snprintf(q.eui64_str, sizeof(q.eui64_str), "%s", eui64_str);
    // 0xFFFF is the wildcard profile, so the search goes by EUI-64 and the OTA cluster.
    q.profile_id = 0xFFFF;
    q.cluster_id = OTA_CLUSTER;
    PAL_ZG_EP_RESULT_S r;
    memset(&r, 0, sizeof(r));
    if (z3_slabs_FindEndpointByInfo(&q, &r) != 0) {
        PR_ERR("z3_slabs_FindEndpointByInfo error.");
        return 2;
    }
    PR_DEBUG("Will update dev nodeEuistr = %s.", q.eui64_str);
    PR_DEBUG("dest = 0x%x.", r.node_id);
    PR_DEBUG("endpoint = 0x%x.", r.endpoint);
    PR_DEBUG("payloadType = 0x%x.", OTA_NOTIFY_QUERY_JITTER_MFG_TYPE);
    PR_DEBUG("jitter = 0x%x.", OTA_NOTIFY_JITTER);
    PR_DEBUG("ota file manufacturerId = 0x%x.", img->header.manufacturer_id);
    PR_DEBUG("ota file imageTypeId = 0x%x.", img->header.image_type);
    PR_DEBUG("ota file firmwareVersion = 0x%x.", (unsigned)img->header.firmware_version);
    // The server learns the node before the notify goes out, as the device may answer it with an
    // image query straight away.
    ota_server_set_node(r.node_id);
    // Image Notify, server to client, no default response: payload type, jitter, manufacturer
    // code, image type.
    const uint16_t m = img->header.manufacturer_id, t = img->header.image_type;
    // 0x19 combines cluster-specific (0x01), server to client (0x08) and no default response
    // (0x10). The two 16-bit codes go low byte first: 0x1002 becomes 02 10.
    const uint8_t zcl[9] = {0x19, (uint8_t)z3_slabs_zcl_next_seq(), OTA_IMAGE_NOTIFY, OTA_NOTIFY_QUERY_JITTER_MFG_TYPE,
                            OTA_NOTIFY_JITTER, (uint8_t)m, (uint8_t)(m >> 8), (uint8_t)t, (uint8_t)(t >> 8)};
    ember_aps_frame aps;
    memset(&aps, 0, sizeof(aps));
    aps.profile_id = 0x0104;
    aps.cluster_id = OTA_CLUSTER;
    aps.source_endpoint = 1;
    aps.destination_endpoint = r.endpoint;
    uint8_t st;
    if (r.node_id < BROADCAST_MIN)
        st = af_send(EMBER_OUTGOING_DIRECT, r.node_id, &aps, 0, zcl, sizeof(zcl), AF_DEFAULT_RADIUS);
    else
        st = af_send(EMBER_OUTGOING_BROADCAST, r.node_id, &aps, 0, zcl, sizeof(zcl), AF_DEFAULT_RADIUS);
    if (st != 0)
        PR_ERR("Image Notify to 0x%04X, status 0x%02X", r.node_id, st);
    return 0;
}

void z3_slabs_start_rf_test(const z3_rf_test_info *rf)
{
    uint8_t r[4];
    size_t n = 0;
    if (z3_slabs_ezsp_cmd(EZSP_MFGLIB_GET_CHANNEL, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS && n >= 1)
        PR_DEBUG("current.channel = %d.", r[0]);
    if (z3_slabs_ezsp_cmd(EZSP_MFGLIB_GET_POWER, nullptr, 0, r, sizeof(r), &n) == EZSP_SUCCESS && n >= 1)
        PR_DEBUG("current.power = %d.", (int8_t)r[0]);
    PR_DEBUG("rfInfo.type = %d.", rf->type);
    PR_DEBUG("rfInfo.length = %d.", rf->length);
    PR_DEBUG("rfInfo.numPackets = %d.", rf->numPackets);
    PR_DEBUG("rfInfo.power = %d.", rf->power);
    PR_DEBUG("rfInfo.channel = %d.", rf->channel);
    // Each byte prints as five characters, such as "0x0a ", so 16 bytes and the terminator need
    // 81.
    char bytes[16 * 5 + 1];
    size_t at = 0;
    for (size_t i = 0; i < sizeof(rf->data); i++)
        at += (size_t)snprintf(bytes + at, sizeof(bytes) - at, "0x%02x ", rf->data[i]);
    PR_DEBUG("%s", bytes);
    // 0xFF stops a running test: the NCP leaves test mode instead of being started again.
    if (rf->type == 0xFF) {
        // A stop request without a running test does nothing.
        if (mfglib_test_mode())
            mfglibRfTestEnd();
        return;
    }
    // Test mode is entered first, because the channel and power settings below apply to a running
    // test.
    mfglibRfTestStart(rf->type != 0);
    mfglibRfTestSetChannel(rf->channel);
    mfglibRfTestSetPower(rf->power, 0);
}

int z3_slabs_send_rf_test_pack(const uint8_t *data, uint8_t len, uint16_t count)
{
    // Mind the order: the library call takes the length before the data.
    return mfglibRfTestSendMessage(len, data, count);
}

uint16_t z3_slabs_get_rf_test_result(void)
{
    uint16_t count = 0;
    // The count is read before the test ends, and ending it makes this a one-time read: a new
    // count needs a new z3_slabs_start_rf_test. count starts at 0 in case the call does not fill
    // it.
    mfglibRfTestGetCount(&count);
    mfglibRfTestEnd();
    return count;
}

void pal_zg_slabs_radio_ops_fill(KORA_HOST_API_OPS_S *ops)
{
    // Only the members named here are written, so this and pal_zg_slabs_network_ops_fill can fill
    // the same table in either order. Zero the table before these calls, not between them.
    ops->start_ota_ncp = z3_slabs_start_ota_ncp;
    ops->start_ota_device = z3_slabs_start_ota_device;
    ops->start_rf_test = z3_slabs_start_rf_test;
    ops->send_rf_test_pack = z3_slabs_send_rf_test_pack;
    ops->get_rf_test_result = z3_slabs_get_rf_test_result;
    ops->set_radio_power = z3_slabs_set_radio_power;
    ops->set_channel = z3_slabs_set_channel;
    ops->get_channel = z3_slabs_get_channel;
    ops->set_ncp_cca = z3_slabs_set_ncp_cca;
    ops->coo_neighbor_table_count_get = z3_slabs_coo_neighbor_table_count_get;
    ops->coo_neighbor_get = z3_slabs_coo_neighbor_get;
    ops->send_manytoone = z3_slabs_send_manytoone;
    ops->Ota_DevsSilent = z3_slabs_Ota_DevsSilent;
    ops->get_ncp_ver = z3_slabs_get_ncp_ver;
    ops->set_ncp_mac = z3_slabs_set_ncp_mac;
    ops->get_packet_buffer_free_count = z3_slabs_get_packet_buffer_free_count;
    ops->uart_set = z3_slabs_uart_set;
    ops->print_host_device_table = z3_slabs_print_host_device_table;
    ops->network_scan = z3_slabs_network_scan;
    ops->print_ncp_all_info = z3_slabs_print_ncp_all_info;
}
