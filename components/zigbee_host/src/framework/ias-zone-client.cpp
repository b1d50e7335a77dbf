#include "ias-zone-client.h"

#include "af-main-host-ncp.h"
#include "af-main-host.h"
#include "af-send.h"
#include "ezsp-protocol.h"
#include "pal_log.h"

#include <string.h>

#define IAS_PROFILE_HA 0x0104
#define IAS_SEND_OPTIONS 0x0140 // APS retry, route discovery
#define EZSP_LOOKUP_EUI64_BY_NODE_ID 0x61

namespace {

PAL_ZG_IAS_TABLE_S s_table[PAL_ZG_IAS_SIZE];
PAL_ZG_IAS_TABLE_S s_export[PAL_ZG_IAS_SIZE];
uint8_t s_endpoint = 1;
uint8_t s_state = IAS_IDLE;
uint8_t s_current = IAS_NONE;
uint8_t s_seq = 0;

const uint8_t k_free[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

const PAL_ZG_HOST_OPERATE_CBS_S *ops(void) { return pal_zigbee_host_get_operate_cbs(); }

void wr16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

void fill_free(void) { memset(s_table, 0xFF, sizeof(s_table)); }

// Waiting states and a new sensor in progress are saved; going idle is not.
void set_state(uint8_t state)
{
    s_state = state;
    if (state != IAS_IDLE)
        kora_ias_save();
}

void set_current(uint8_t index)
{
    s_current = index;
    kora_ias_save();
}

uint16_t profile_of_client(void)
{
    for (uint8_t i = 0; i < zcl_endpoint_count(); i++)
        if (zcl_endpoint_get(i)->endpoint == s_endpoint)
            return zcl_endpoint_get(i)->profile_id;
    return IAS_PROFILE_HA;
}

uint8_t send_zcl(uint8_t index, const uint8_t *frame, uint8_t len, uint16_t extra_options)
{
    PAL_ZG_IAS_TABLE_S *e = &s_table[index];
    ember_aps_frame aps = {profile_of_client(), IAS_ZONE_CLUSTER, s_endpoint, e->endpoint,
                           (uint16_t)(IAS_SEND_OPTIONS | extra_options), 0, 0};
    uint8_t st = af_send(EMBER_OUTGOING_DIRECT, e->node_id, &aps, 0, frame, len, AF_DEFAULT_RADIUS);
    PR_DEBUG("Sent IAS Zone Client Command to 0x%2X (%d -> %d) status: 0x%X", e->node_id, s_endpoint, e->endpoint, st);
    return st;
}

void write_cie_address(void)
{
    const uint8_t *eui = af_ncp_local_eui64();
    uint8_t f[3 + 11];
    f[0] = 0x00; // global, client to server, default response wanted
    f[1] = ++s_seq;
    f[2] = ZCL_WRITE_ATTRIBUTES;
    wr16(f + 3, IAS_ATTR_CIE_ADDRESS);
    f[5] = 0xF0; // IEEE address
    memcpy(f + 6, eui, 8);
    PR_DEBUG("Writing CIE Address to IAS Zone Server");
    if (send_zcl(s_current, f, sizeof(f), 0) != 0)
        s_state = IAS_IDLE;
    else
        set_state(IAS_WAIT_WRITE);
}

void read_attrs(const uint16_t *attrs, uint8_t n, uint8_t next_state)
{
    uint8_t f[3 + 8];
    f[0] = 0x00;
    f[1] = ++s_seq;
    f[2] = ZCL_READ_ATTRIBUTES;
    for (uint8_t i = 0; i < n; i++)
        wr16(f + 3 + 2 * i, attrs[i]);
    if (send_zcl(s_current, f, (uint8_t)(3 + 2 * n), 0) != 0)
        s_state = IAS_IDLE;
    else
        set_state(next_state);
}

bool lookup_eui64(uint16_t node_id, uint8_t eui64[8])
{
    uint8_t p[2], r[16];
    wr16(p, node_id);
    size_t n = 0;
    int st = ezsp_command(af_ezsp(), EZSP_LOOKUP_EUI64_BY_NODE_ID, p, 2, r, sizeof(r), &n);
    if (st == 0)
        st = n >= 9 ? r[0] : EZSP_ERROR_TRUNCATED;
    if (st != 0) {
        PR_ERR("emberLookupEui64ByNodeId exec fail:%d", st);
        return false;
    }
    memcpy(eui64, r + 1, 8);
    return true;
}

bool sender_is_current(uint16_t sender) { return s_current != IAS_NONE && s_table[s_current].node_id == sender; }

} // namespace

void kora_ias_init(uint8_t client_endpoint)
{
    fill_free();
    s_endpoint = client_endpoint;
    s_state = IAS_IDLE;
    s_current = IAS_NONE;
    zcl_core_set_ias_zone_hook(kora_ias_zone_cmd);
    kora_ias_load();
}

void kora_ias_save(void)
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < PAL_ZG_IAS_SIZE; i++)
        if (s_table[i].zone_id != IAS_NONE)
            s_export[n++] = s_table[i];
    if (ops()->iaszone_table_save)
        ops()->iaszone_table_save(s_export, n);
}

void kora_ias_load(void)
{
    if (!ops()->iaszone_table_load)
        return;
    PAL_ZG_IAS_TABLE_S *items = nullptr;
    uint16_t n = ops()->iaszone_table_load(&items);
    if (n && items) {
        fill_free();
        if (n > PAL_ZG_IAS_SIZE)
            n = PAL_ZG_IAS_SIZE;
        memcpy(s_table, items, n * sizeof(PAL_ZG_IAS_TABLE_S));
        for (uint16_t i = 0; i < n; i++)
            s_table[i].node_id = 0; // learnt again from the sensor's next message
        PR_DEBUG("iaszone table load number: %d", n);
    }
    if (items && ops()->iaszone_table_free)
        ops()->iaszone_table_free(items);
}

int kora_ias_delete(void) { return ops()->iaszone_table_delete ? ops()->iaszone_table_delete() : -1; }

uint8_t kora_ias_index_from_eui64(const uint8_t eui64[8])
{
    for (uint8_t i = 0; i < PAL_ZG_IAS_SIZE; i++)
        if (memcmp(s_table[i].eui64, eui64, 8) == 0 && memcmp(eui64, k_free, 8) != 0)
            return i;
    return IAS_NONE;
}

uint8_t kora_ias_index_from_node_id(uint16_t node_id)
{
    for (uint8_t i = 0; i < PAL_ZG_IAS_SIZE; i++)
        if (s_table[i].node_id == node_id && memcmp(s_table[i].eui64, k_free, 8) != 0)
            return i;
    uint8_t eui[8];
    if (!lookup_eui64(node_id, eui))
        return IAS_NONE;
    uint8_t i = kora_ias_index_from_eui64(eui);
    if (i != IAS_NONE)
        s_table[i].node_id = node_id;
    return i;
}

uint8_t kora_ias_add(uint16_t node_id, const uint8_t eui64[8])
{
    uint8_t i = kora_ias_index_from_eui64(eui64);
    if (i != IAS_NONE)
        return i;
    for (uint8_t j = 0; j < PAL_ZG_IAS_SIZE; j++)
        if (memcmp(s_table[j].eui64, k_free, 8) == 0) {
            i = j;
            break;
        }
    if (i == IAS_NONE)
        return IAS_NONE;
    memcpy(s_table[i].eui64, eui64, 8);
    s_table[i].node_id = node_id;
    s_table[i].endpoint = 0;
    kora_ias_save();
    return i;
}

void kora_ias_remove(const uint8_t eui64[8])
{
    uint8_t i = kora_ias_index_from_eui64(eui64);
    if (i == IAS_NONE)
        return;
    memset(&s_table[i], 0xFF, sizeof(s_table[i]));
    s_table[i].node_id = 0xFFFF;
    kora_ias_save();
}

const PAL_ZG_IAS_TABLE_S *kora_ias_entry(uint8_t index) { return index < PAL_ZG_IAS_SIZE ? &s_table[index] : nullptr; }

uint8_t kora_ias_state(void) { return s_state; }

void kora_ias_zdo_message(uint16_t sender, uint16_t cluster, const uint8_t *msg, uint16_t len)
{
    PR_DEBUG("Incoming ZDO, Cluster: 0x%2X", cluster);
    if (cluster == ZDO_DEVICE_ANNOUNCE && len >= 11) {
        uint16_t node = rd16(msg + 1);
        uint8_t i = kora_ias_add(node, msg + 3);
        if (i == IAS_NONE) {
            PR_ERR("Error: Could not add IAS Zone server.");
            return;
        }
        set_current(i);
        if (s_table[i].endpoint != 0 && s_table[i].endpoint != 0xFF) {
            PR_DEBUG("Node 0x%2X already known to IAS client", node);
            write_cie_address();
            return;
        }
        // Service discovery: who on the node serves the IAS zone cluster.
        uint8_t req[8];
        req[0] = ++s_seq;
        wr16(req + 1, node);
        wr16(req + 3, profile_of_client());
        req[5] = 1;
        wr16(req + 6, IAS_ZONE_CLUSTER);
        uint8_t zreq[9];
        memcpy(zreq, req, 8);
        zreq[8] = 0; // no output clusters
        ember_aps_frame aps = {0x0000, ZDO_MATCH_DESC_REQ, 0, 0, IAS_SEND_OPTIONS, 0, 0};
        if (af_send(EMBER_OUTGOING_DIRECT, node, &aps, 0, zreq, sizeof(zreq), AF_DEFAULT_RADIUS) != 0) {
            PR_ERR("Error: Failed to initiate service discovery for IAS Zone Server 0x%2X", node);
            s_state = IAS_IDLE;
        }
        return;
    }
    if (cluster == ZDO_MATCH_DESC_RSP) {
        // seq, status, node id, count, endpoints.
        if (len >= 6 && msg[1] == 0 && msg[4] >= 1 && len >= 5u + msg[4] && sender_is_current(rd16(msg + 2))) {
            s_table[s_current].endpoint = msg[5];
            kora_ias_save();
            PR_DEBUG("Device 0x%2X supports IAS Zone Server", sender);
            write_cie_address();
        } else {
            s_state = IAS_IDLE;
        }
    }
}

uint8_t kora_ias_zone_cmd(const zcl_command *cmd)
{
    uint16_t sender = cmd->in->source;
    if (cmd->f.cmd_id == 0x00) { // zone status change notification
        if (cmd->f.payload_len < 2)
            return ZCL_STATUS_MALFORMED_COMMAND;
        uint8_t i = kora_ias_index_from_node_id(sender);
        if (i == IAS_NONE)
            return 0x8B; // not found
        uint16_t old = s_table[i].zone_status;
        s_table[i].zone_status = rd16(cmd->f.payload);
        kora_ias_save();
        PR_DEBUG("Zone %d status change, 0x%2X from 0x%2X", s_table[i].zone_id, s_table[i].zone_status, old);
        return ZCL_STATUS_SUCCESS;
    }
    // zone enroll request
    uint8_t i = kora_ias_index_from_node_id(sender);
    uint8_t code = 2, zone = IAS_NONE; // no enroll permit
    if (i != IAS_NONE) {
        code = 0;
        zone = i;
        s_table[i].zone_id = i;
        kora_ias_save();
    }
    uint8_t f[5] = {0x11, cmd->f.seq, 0x00, code, zone};
    uint8_t st = 0xFF;
    if (i != IAS_NONE) {
        uint8_t keep = s_current;
        s_current = i;
        if (s_table[i].endpoint == 0 || s_table[i].endpoint == 0xFF)
            s_table[i].endpoint = cmd->in->src_endpoint;
        st = send_zcl(i, f, sizeof(f), IAS_APS_OPTION_EUI64);
        s_current = keep;
    } else {
        ember_aps_frame aps = {cmd->in->profile_id, IAS_ZONE_CLUSTER, cmd->in->dst_endpoint, cmd->in->src_endpoint,
                               IAS_SEND_OPTIONS, 0, 0};
        st = af_send(EMBER_OUTGOING_DIRECT, sender, &aps, 0, f, sizeof(f), AF_DEFAULT_RADIUS);
    }
    PR_DEBUG("Sent enroll response with responseCode: 0x%X, zoneId: 0x%X, status: 0x%X", code, zone, st);
    const_cast<zcl_command *>(cmd)->response_sent = 1;
    return ZCL_STATUS_SUCCESS;
}

void kora_ias_write_attr_rsp(uint16_t sender, uint16_t cluster, const uint8_t *payload, uint16_t len)
{
    if (cluster != IAS_ZONE_CLUSTER || s_state != IAS_WAIT_WRITE || !sender_is_current(sender))
        return;
    if (len >= 1 && payload[0] == ZCL_STATUS_SUCCESS) {
        const uint16_t a[1] = {IAS_ATTR_CIE_ADDRESS};
        read_attrs(a, 1, IAS_WAIT_CIE_READ);
    }
}

void kora_ias_read_attr_rsp(uint16_t sender, uint16_t cluster, const uint8_t *payload, uint16_t len)
{
    if (cluster != IAS_ZONE_CLUSTER || (s_state != IAS_WAIT_CIE_READ && s_state != IAS_WAIT_ATTRS) ||
        !sender_is_current(sender))
        return;
    PAL_ZG_IAS_TABLE_S *e = &s_table[s_current];
    uint16_t i = 0;
    while (i + 3 <= len) {
        uint16_t attr = rd16(payload + i);
        uint8_t status = payload[i + 2];
        i += 3;
        if (status != 0)
            continue;
        if (i + 1 > len)
            break;
        i++; // type
        if (attr == IAS_ATTR_ZONE_STATE && i + 1 <= len) {
            e->zone_state = payload[i];
            i += 1;
            kora_ias_save();
        } else if ((attr == IAS_ATTR_ZONE_TYPE || attr == IAS_ATTR_ZONE_STATUS) && i + 2 <= len) {
            (attr == IAS_ATTR_ZONE_TYPE ? e->zone_type : e->zone_status) = rd16(payload + i);
            i += 2;
            kora_ias_save();
        } else if (attr == IAS_ATTR_CIE_ADDRESS && i + 8 <= len) {
            if (memcmp(payload + i, af_ncp_local_eui64(), 8) != 0) {
                PR_ERR("CIE Address not set to mine, removing IAS zone server.");
                kora_ias_remove(e->eui64);
                s_state = IAS_IDLE;
                return;
            }
            const uint16_t a[2] = {IAS_ATTR_ZONE_STATE, IAS_ATTR_ZONE_TYPE};
            read_attrs(a, 2, IAS_WAIT_ATTRS);
            return;
        } else {
            break; // a value it cannot step over
        }
    }
    PR_DEBUG("Retrieved IAS Zone Server attributes from 0x%2X", sender);
    s_state = IAS_IDLE;
}

void kora_ias_timeout(void)
{
    PR_DEBUG("IAS Zone Client Timeout waiting for message response.");
    s_state = IAS_IDLE;
}
