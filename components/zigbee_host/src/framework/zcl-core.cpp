/*
 * Parses incoming ZCL frames, answers them from a small attribute table, and builds or reads a few
 * ZDO messages. zcl_process_incoming drives the ZCL part: it parses the header into a zcl_command,
 * checks the endpoint, passes cluster-specific commands to zcl_pre_dispatch and zcl_dispatch and
 * global ones to global_command, then decides on a Default Response. Handlers queue their answers
 * with rsp_add and set response_sent, which holds back a Default Response for a success. The
 * attribute table and the hooks are state shared by all calls, and zcl_attr_reset must run before
 * the attributes hold their start values. The frame codec and the ZDO functions keep no state.
 */
#include "zcl-core.h"

#include "pal_log.h"
#include "zcl_data_type.h"

#include <string.h>

namespace {

// Puts the value together byte by byte, low byte first, so it works at odd addresses and on any
// host byte order: 34 12 gives 0x1234.
inline uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline void wr16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// ---- Endpoints ----

const uint16_t k_ep1_server[] = {0x0000, 0x0003, 0x0006, 0x0008, 0x000A, 0x0019, 0x001A, 0x0300, 0x0021};
// dispatch_to_client refuses a cluster missing from this list before it looks at the command, so a
// new client handler needs its cluster here too.
const uint16_t k_ep1_client[] = {0x0000, 0x0003, 0x0004, 0x0005, 0x0006, 0x0008, 0x0019, 0x0020,
                                 0x0300, 0x0400, 0x0402, 0x0405, 0x0406, 0x0500, 0x0702, 0x0B01,
                                 0x0B03, 0x0B04, 0xFC01, 0xFC02, 0x0021, 0xEB00};
const uint16_t k_ep242_server[] = {0x0021};
const uint16_t k_ep242_client[] = {0x0021};

// Counts the elements of a true array; a pointer would give a wrong count, and the cast limits a
// list to 255 entries.
#define N(a) ((uint8_t)(sizeof(a) / sizeof((a)[0])))
// The order is visible outside: zcl_endpoint_get hands these out by index.
const zcl_endpoint_desc k_endpoints[] = {
    {ZCL_EP_COORDINATOR, 0x0104, 0x0007, 0, k_ep1_server, N(k_ep1_server), k_ep1_client, N(k_ep1_client)},
    {ZCL_EP_GREEN_POWER, 0xA1E0, 0x0066, 0, k_ep242_server, N(k_ep242_server), k_ep242_client, N(k_ep242_client)},
};

const zcl_endpoint_desc *endpoint_find(uint8_t ep)
{
    for (const zcl_endpoint_desc &d : k_endpoints)
        if (d.endpoint == ep)
            return &d;
    return nullptr;
}

// ---- Attributes ----

typedef struct {
    uint8_t endpoint;
    uint16_t cluster;
    // Side of the cluster, 0 for server or ZCL_CLIENT_MASK for client. It is part of the key,
    // since one endpoint can hold the same cluster and attribute on both sides.
    uint8_t mask;
    uint16_t attr;
    // ZCL data type; zcl_attr_write refuses a value given with another type, and the type's fixed
    // size tells how many bytes of value count.
    uint8_t type;
    // Raw bytes in ZCL order, low byte first. The four bytes set the widest type that can be
    // stored; zcl_attr_write and zcl_attr_read refuse wider ones.
    uint8_t value[4];
} zcl_attr;

// Rows start at zero; the non-zero start values come from zcl_attr_reset.
#define ATTR_SRV(ep, c, a, t) {ep, c, 0, a, t, {0}}
// A client row holds only attribute 0xFFFD, the cluster revision, as a 16-bit unsigned value (type
// 0x21).
#define ATTR_CLI(c) {ZCL_EP_COORDINATOR, c, ZCL_CLIENT_MASK, 0xFFFD, 0x21, {0}}
zcl_attr s_attrs[] = {
    ATTR_SRV(1, 0x0000, 0x0000, 0x20), // ZCL version
    ATTR_SRV(1, 0x0000, 0x0007, 0x30), // power source
    ATTR_SRV(1, 0x0000, 0xFFFD, 0x21),
    ATTR_SRV(1, 0x0003, 0x0000, 0x21), // identify time
    ATTR_SRV(1, 0x0003, 0xFFFD, 0x21),
    ATTR_SRV(1, 0x0006, 0x0000, 0x10), // on/off
    ATTR_SRV(1, 0x0006, 0xFFFD, 0x21),
    ATTR_SRV(1, 0x0008, 0x0000, 0x20), // current level
    ATTR_SRV(1, 0x0008, 0xFFFD, 0x21),
    ATTR_SRV(1, 0x000A, 0x0000, 0xE2), // time
    ATTR_SRV(1, 0x000A, 0xFFFD, 0x21),
    ATTR_CLI(0x0000), ATTR_CLI(0x0003), ATTR_CLI(0x0006), ATTR_CLI(0x0008), ATTR_CLI(0x0001),
    ATTR_CLI(0x0004), ATTR_CLI(0x0005), ATTR_CLI(0x0102), ATTR_CLI(0x0300), ATTR_CLI(0x0402),
    ATTR_CLI(0x0405), ATTR_CLI(0x0406), ATTR_CLI(0x0500), ATTR_CLI(0x0502),
    ATTR_SRV(242, 0x0021, 0x0003, 0x18), // commissioning exit mode
    ATTR_SRV(242, 0x0021, 0x0004, 0x21), // commissioning window
};

// Returns the live row, so a write through the pointer changes the table. All four keys must
// match: 0xFFFD of cluster 0x0006 on endpoint 1 has a server row and a client row, told apart by
// mask alone.
zcl_attr *attr_find(uint8_t ep, uint16_t cluster, uint16_t attr, uint8_t mask)
{
    for (zcl_attr &a : s_attrs)
        if (a.endpoint == ep && a.cluster == cluster && a.attr == attr && a.mask == mask)
            return &a;
    return nullptr;
}

zcl_core_hooks s_hooks;
// Kept apart from s_hooks, so zcl_core_set_hooks neither sets nor clears it.
uint8_t (*s_ota_server)(const zcl_command *cmd) = nullptr;

// ---- Dispatch helpers ----

bool is_unicast(const zcl_command *cmd)
{
    return cmd->in->type == ZCL_INCOMING_UNICAST || cmd->in->type == ZCL_INCOMING_UNICAST_REPLY;
}

bool mfg_specific(const zcl_command *cmd) { return (cmd->f.frame_control & ZCL_FC_MANUFACTURER) != 0; }

// The manufacturer flag wins over cluster_present: such a command gets 0x83 even on a cluster the
// endpoint lacks. Otherwise the status is 0x81 for a present cluster and 0xC3 for an absent one.
uint8_t unhandled(const zcl_command *cmd, bool cluster_present)
{
    if (mfg_specific(cmd))
        return ZCL_STATUS_UNSUP_MANUF_CLUSTER_COMMAND;
    return cluster_present ? ZCL_STATUS_UNSUP_CLUSTER_COMMAND : ZCL_STATUS_UNSUPPORTED_CLUSTER;
}

// Adds a frame to the responses; false when there is no room.
uint8_t *rsp_add(zcl_command *cmd, uint8_t len)
{
    zcl_responses *r = cmd->rsp;
    // A command without a response buffer is treated like a full one, so handlers still return
    // their status but queue nothing.
    if (!r || r->count >= ZCL_RSP_MAX || len > ZCL_RSP_FRAME_MAX)
        return nullptr;
    // The slot is taken and its length fixed before any byte is written, so the caller must fill
    // all len bytes of the returned buffer.
    r->frame[r->count].len = len;
    return r->frame[r->count++].buf;
}

// Header of a cluster-specific answer to cmd (direction turned, no Default Response wanted).
int rsp_header(const zcl_command *cmd, uint8_t cmd_id, uint8_t *buf)
{
    // Example: a client's command with frame control 0x01 is answered with 0x19, that is
    // cluster-specific, server to client, Default Response disabled.
    uint8_t fc = (uint8_t)(ZCL_FC_CLUSTER_SPECIFIC | ZCL_FC_DISABLE_DEFAULT_RSP |
                           ((cmd->f.frame_control & ZCL_FC_SERVER_TO_CLIENT) ? 0 : ZCL_FC_SERVER_TO_CLIENT));
    int n = 0;
    buf[n++] = fc;
    // The answer repeats the manufacturer code, which makes the header 5 bytes instead of 3;
    // callers size their buffer for 5.
    if (mfg_specific(cmd)) {
        buf[0] |= ZCL_FC_MANUFACTURER;
        wr16(buf + n, cmd->f.manufacturer_code);
        n += 2;
    }
    buf[n++] = cmd->f.seq;
    buf[n++] = cmd_id;
    return n;
}

// Shortest payload of the commands the core reads (the rest need none).
typedef struct {
    uint16_t cluster;
    uint8_t to_client; // 1: a server's command to our client cluster
    uint8_t cmd_id;
    uint8_t min_len;
} zcl_min_len;

// The handlers index the payload without testing its length, so a command whose handler reads
// payload bytes needs a row here.
const zcl_min_len k_min_len[] = {
    {0x0003, 0, 0x00, 2}, // Identify: identify time
    {0x0003, 1, 0x00, 2}, // Identify Query Response: timeout
    {0x0008, 0, 0x00, 3}, // Move to Level: level, transition time
    {0x0008, 0, 0x04, 3}, // Move to Level with On/Off
    {0x0500, 1, 0x00, 6}, // Zone Status Change Notification
    {0x0500, 1, 0x01, 4}, // Zone Enroll Request
};

// Compares only the minimum: longer payloads pass, and so do commands without a row, whatever
// their length. The direction is part of the match because the same id means different commands on
// each side.
bool malformed(const zcl_command *cmd)
{
    uint8_t to_client = (cmd->f.frame_control & ZCL_FC_SERVER_TO_CLIENT) ? 1 : 0;
    for (const zcl_min_len &m : k_min_len)
        if (m.cluster == cmd->in->cluster_id && m.to_client == to_client && m.cmd_id == cmd->f.cmd_id)
            return cmd->f.payload_len < m.min_len;
    return false;
}

// ---- Server clusters of endpoint 1 ----

uint8_t identify_server(zcl_command *cmd)
{
    uint8_t ep = cmd->in->dst_endpoint;
    if (cmd->f.cmd_id == 0x00) { // Identify
        uint16_t t = rd16(cmd->f.payload);
        uint8_t v[2];
        wr16(v, t);
        zcl_attr_write(ep, 0x0003, 0x0000, 0, v, 0x21);
        // Called after the attribute is stored, so a hook that reads the identify time back sees
        // the new value.
        if (s_hooks.identify_time)
            s_hooks.identify_time(t);
        return ZCL_STATUS_SUCCESS;
    }
    if (cmd->f.cmd_id == 0x01) { // Identify Query: answered only while identifying
        // Starts at zero so that a failed read counts as not identifying.
        uint8_t v[2] = {0, 0};
        zcl_attr_read(ep, 0x0003, 0x0000, 0, v, sizeof(v), nullptr);
        uint16_t t = rd16(v);
        // No query response is queued here; since response_sent stays 0, a unicast sender that
        // wants one still gets a success Default Response.
        if (t == 0)
            return ZCL_STATUS_SUCCESS;
        uint8_t hdr[5];
        int n = rsp_header(cmd, 0x00, hdr);
        uint8_t *b = rsp_add(cmd, (uint8_t)(n + 2));
        if (b) {
            memcpy(b, hdr, (size_t)n);
            wr16(b + n, t);
            // Set only when the frame was really queued; it keeps zcl_process_incoming from adding
            // a success Default Response.
            cmd->response_sent = 1;
        }
        return ZCL_STATUS_SUCCESS;
    }
    return unhandled(cmd, true);
}

uint8_t on_off_server(zcl_command *cmd)
{
    uint8_t ep = cmd->in->dst_endpoint, v = 0;
    switch (cmd->f.cmd_id) {
    case 0x00:
    case 0x01:
        // The ids of Off (0x00) and On (0x01) are also the values to store.
        v = cmd->f.cmd_id;
        break;
    case 0x02:
        zcl_attr_read(ep, 0x0006, 0x0000, 0, &v, 1, nullptr);
        // Toggle: any non-zero stored value becomes 0, and 0 becomes 1.
        v = v ? 0 : 1;
        break;
    default:
        return unhandled(cmd, true);
    }
    // The write's status becomes the status of the command, so a failed write reaches the sender
    // as a failure.
    return zcl_attr_write(ep, 0x0006, 0x0000, 0, &v, 0x10);
}

uint8_t level_server(zcl_command *cmd)
{
    switch (cmd->f.cmd_id) {
    case 0x00:
    case 0x04: { // Move to Level (with On/Off): the transition is not timed, the level is set at once
        uint8_t level = cmd->f.payload[0];
        uint8_t st = zcl_attr_write(cmd->in->dst_endpoint, 0x0008, 0x0000, 0, &level, 0x20);
        // Only the variant with On/Off carries the level over to the on/off attribute: level 0
        // stores off, level 1 to 255 stores on. Plain Move to Level leaves on/off as it was.
        if (st == ZCL_STATUS_SUCCESS && cmd->f.cmd_id == 0x04) {
            uint8_t on = level ? 1 : 0;
            zcl_attr_write(cmd->in->dst_endpoint, 0x0006, 0x0000, 0, &on, 0x10);
        }
        return st;
    }
    case 0x03:
    case 0x07: // Stop: nothing is moving
        return ZCL_STATUS_SUCCESS;
    default:
        return unhandled(cmd, true);
    }
}

uint8_t basic_server(zcl_command *cmd)
{
    if (cmd->f.cmd_id == 0x00) { // Reset to Factory Defaults
        // Resets the whole table, so the attributes of endpoint 242 and the client rows go back to
        // their start values as well.
        zcl_attr_reset();
        return ZCL_STATUS_SUCCESS;
    }
    return unhandled(cmd, true);
}

uint8_t dispatch_to_server(zcl_command *cmd)
{
    uint16_t cluster = cmd->in->cluster_id;
    // Checked first so that an absent cluster is reported as 0xC3, while an unknown command on a
    // present one gives 0x81.
    if (!zcl_endpoint_has_cluster(cmd->in->dst_endpoint, cluster, 0))
        return unhandled(cmd, false);
    switch (cluster) {
    case 0x0000:
        return basic_server(cmd);
    case 0x0003:
        return identify_server(cmd);
    case 0x0006:
        return on_off_server(cmd);
    case 0x0008:
        return level_server(cmd);
    case 0x0019:
        return s_ota_server ? s_ota_server(cmd) : unhandled(cmd, true);
    default: // 0x000A, 0x001A present but unhandled; 0x0021 and 0x0300 have no command handled here
        return unhandled(cmd, true);
    }
}

uint8_t dispatch_to_client(zcl_command *cmd)
{
    uint16_t cluster = cmd->in->cluster_id;
    if (!zcl_endpoint_has_cluster(cmd->in->dst_endpoint, cluster, ZCL_CLIENT_MASK))
        return unhandled(cmd, false);
    switch (cluster) {
    case 0x0003: // Identify Query Response: taken
        return cmd->f.cmd_id == 0x00 ? ZCL_STATUS_SUCCESS : unhandled(cmd, true);
    case 0x0004:
    case 0x0005:
        // Every command id on these two clusters is accepted. The response is queued here and sets
        // response_sent, so the success returned below brings no second one.
        zcl_send_immediate_default_rsp(cmd, ZCL_STATUS_SUCCESS);
        return ZCL_STATUS_SUCCESS;
    case 0x0020: // Poll Control Check-in: answered with "no fast poll"
        if (cmd->f.cmd_id != 0x00)
            return unhandled(cmd, true);
        {
            // Room for the longest header rsp_header writes, with a manufacturer code.
            uint8_t hdr[5];
            int n = rsp_header(cmd, 0x00, hdr);
            uint8_t *b = rsp_add(cmd, (uint8_t)(n + 3));
            if (b) {
                memcpy(b, hdr, (size_t)n);
                // Payload of the Check-in Response: one byte for start fast polling (false), then
                // a 16-bit fast poll timeout of 0. With a plain 3-byte header the frame is 6 bytes
                // long.
                b[n] = 0;
                wr16(b + n + 1, 0);
                cmd->response_sent = 1;
            }
        }
        return ZCL_STATUS_SUCCESS;
    case 0x0500:
        if (cmd->f.cmd_id > 0x01)
            return unhandled(cmd, true);
        // The hook's status is passed on unchanged, so it decides whether the sender gets a
        // failure Default Response.
        return s_hooks.ias_zone_cmd ? s_hooks.ias_zone_cmd(cmd) : ZCL_STATUS_UNSUP_CLUSTER_COMMAND;
    case 0x0702: // metering client: responses of the meter are taken
        switch (cmd->f.cmd_id) {
        case 0x00:
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x0C:
            return ZCL_STATUS_SUCCESS;
        default:
            return unhandled(cmd, true);
        }
    case 0xEB00:
        PR_DEBUG("Enter special cluster:0x%04x && commandid:0x%02x process!", cluster, cmd->f.cmd_id);
        if (s_hooks.private_eb00_cmd)
            s_hooks.private_eb00_cmd(cmd);
        // The status does not depend on the hook: a unicast sender is told 0xC3, or 0x83 for a
        // manufacturer-specific command, even when the hook has used the data.
        return unhandled(cmd, false);
    case 0xED00:
    case 0xEF00:
        zcl_send_immediate_default_rsp(cmd, ZCL_STATUS_SUCCESS);
        return unhandled(cmd, false);
    default: // 0x0000, 0x0006, 0x0008, 0x0019, 0x0300, ... present but unhandled
        return unhandled(cmd, true);
    }
}

// ---- Global commands to the coordinator ----

uint8_t read_attributes(zcl_command *cmd)
{
    uint8_t out[ZCL_RSP_FRAME_MAX];
    int n = 0;
    // Bit 0 stays clear because this is a global command; rsp_header always sets it and so cannot
    // be used here.
    out[n++] = (uint8_t)(ZCL_FC_DISABLE_DEFAULT_RSP | ((cmd->f.frame_control & ZCL_FC_SERVER_TO_CLIENT)
                                                           ? 0 : ZCL_FC_SERVER_TO_CLIENT));
    if (mfg_specific(cmd)) {
        out[0] |= ZCL_FC_MANUFACTURER;
        wr16(out + n, cmd->f.manufacturer_code);
        n += 2;
    }
    out[n++] = cmd->f.seq;
    out[n++] = ZCL_READ_ATTRIBUTES_RSP;
    // A request sent from server to client asks for attributes of our client side, so the
    // direction bit picks the rows to search.
    uint8_t mask = (cmd->f.frame_control & ZCL_FC_SERVER_TO_CLIENT) ? ZCL_CLIENT_MASK : 0;
    // Walks the 16-bit attribute ids; an odd last byte is ignored, and an empty list yields an
    // answer of only the header.
    for (uint16_t i = 0; i + 1 < cmd->f.payload_len; i += 2) {
        uint16_t id = rd16(cmd->f.payload + i);
        uint8_t v[4], type = 0;
        uint8_t st = zcl_attr_read(cmd->in->dst_endpoint, cmd->in->cluster_id, id, mask, v, sizeof(v), &type);
        int size = st == ZCL_STATUS_SUCCESS ? zcl_type_size(type) : 0;
        // A record takes 3 bytes (id and status), plus the type byte and the value on success.
        // With a 3-byte header and 16-bit attributes, 15 records of 6 bytes fill 93 of the 96
        // bytes; a 16th would need 99, so the loop ends.
        if (n + 3 + (st == ZCL_STATUS_SUCCESS ? 1 + size : 0) > (int)sizeof(out))
            break; // the answer holds what fits
        wr16(out + n, id);
        out[n + 2] = st;
        n += 3;
        // A failed record ends after its status, for example 0x86 for an unknown attribute;
        // zcl_attr_find reads records by the same rule.
        if (st == ZCL_STATUS_SUCCESS) {
            out[n++] = type;
            memcpy(out + n, v, (size_t)size);
            n += size;
        }
    }
    uint8_t *b = rsp_add(cmd, (uint8_t)n);
    if (b) {
        memcpy(b, out, (size_t)n);
        cmd->response_sent = 1;
    }
    return ZCL_STATUS_SUCCESS;
}

uint8_t global_command(zcl_command *cmd)
{
    // Read Attributes is the one request served from the local table. Answers and reports are
    // accepted without looking at their payload, and other ids, writes included, are refused with
    // 0x82.
    switch (cmd->f.cmd_id) {
    case ZCL_READ_ATTRIBUTES:
        return read_attributes(cmd);
    case ZCL_READ_ATTRIBUTES_RSP:
    case ZCL_WRITE_ATTRIBUTES_RSP:
    case 0x07: // Configure Reporting Response
    case 0x09: // Read Reporting Configuration Response
    case ZCL_REPORT_ATTRIBUTES:
    case ZCL_DEFAULT_RSP:
    case 0x0D: // Discover Attributes Response
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x16:
        return ZCL_STATUS_SUCCESS; // answers and reports are the gateway's, taken here
    default:
        return ZCL_STATUS_UNSUP_GENERAL_COMMAND;
    }
}

} // namespace

// ---- Frame codec ----

int zcl_frame_parse(const uint8_t *buf, uint16_t len, zcl_frame *f)
{
    if (!buf || !f) {
        PR_DEBUG("ZCL: no frame (null)");
        return -1;
    }
    // Clears the result before the length test, so a short frame leaves no old fields behind and
    // manufacturer_code is 0 for plain frames.
    memset(f, 0, sizeof(*f));
    uint16_t need = 3;
    // The first byte decides the header length, so it may be read only once len is known to be at
    // least 1.
    if (len >= 1 && (buf[0] & ZCL_FC_MANUFACTURER))
        need = 5;
    if (len < need) {
        PR_DEBUG("ZCL: no frame (len %u)", (unsigned)len);
        return -1;
    }
    uint16_t n = 0;
    f->frame_control = buf[n++];
    if (f->frame_control & ZCL_FC_MANUFACTURER) {
        f->manufacturer_code = rd16(buf + n);
        n += 2;
    }
    f->seq = buf[n++];
    f->cmd_id = buf[n++];
    f->header_len = (uint8_t)n;
    // Points into buf, so the buffer must live and stay unchanged as long as the frame is used.
    // For a frame of header only, payload_len is 0 and the pointer must not be read.
    f->payload = buf + n;
    f->payload_len = (uint16_t)(len - n);
    return 0;
}

int zcl_header_build(uint8_t *buf, uint16_t cap, int cluster_specific, int want_default_rsp,
                     uint16_t manufacturer_code, uint8_t seq, uint8_t cmd_id)
{
    int need = manufacturer_code ? 5 : 3;
    if (!buf || cap < need)
        return -1;
    int n = 0;
    // The direction bit is never set, so these headers go from client to server. A
    // cluster-specific command that wants a Default Response has 0x01, and with a manufacturer
    // code 0x05.
    uint8_t fc = cluster_specific ? 0x11 : 0x10;
    if (want_default_rsp)
        fc &= (uint8_t)~ZCL_FC_DISABLE_DEFAULT_RSP;
    if (manufacturer_code)
        fc |= ZCL_FC_MANUFACTURER;
    buf[n++] = fc;
    if (manufacturer_code) {
        wr16(buf + n, manufacturer_code);
        n += 2;
    }
    buf[n++] = seq;
    buf[n++] = cmd_id;
    return n;
}

int zcl_default_rsp_build(const zcl_frame *f, uint8_t status, uint8_t *buf, uint16_t cap)
{
    // Tests f before reading it because the null check comes only on the next line. The 5 bytes
    // are the header of 3, the answered command id and the status; a manufacturer code adds 2.
    int need = (f && (f->frame_control & ZCL_FC_MANUFACTURER)) ? 7 : 5;
    if (!f || !buf || cap < need)
        return -1;
    int n = 0;
    buf[n++] = (uint8_t)(ZCL_FC_DISABLE_DEFAULT_RSP | (f->frame_control & ZCL_FC_MANUFACTURER) |
                         ((f->frame_control & ZCL_FC_SERVER_TO_CLIENT) ? 0 : ZCL_FC_SERVER_TO_CLIENT));
    if (f->frame_control & ZCL_FC_MANUFACTURER) {
        wr16(buf + n, f->manufacturer_code);
        n += 2;
    }
    buf[n++] = f->seq;
    buf[n++] = ZCL_DEFAULT_RSP;
    // The payload names the command being answered; the header's own command id is Default
    // Response.
    buf[n++] = f->cmd_id;
    buf[n++] = status;
    return n;
}

int zcl_type_size(uint8_t type)
{
    // Negative results of the table stand for strings and other types without a fixed size; all
    // become -1, so callers need only test the sign.
    int size = zcl_data_type_size(type);
    return size >= 0 ? size : -1;
}

// Size of the value at p (at most avail bytes), strings included; -1 when it cannot be stepped over.
static int value_size(uint8_t type, const uint8_t *p, uint16_t avail)
{
    int size = zcl_data_type_size(type);
    if (size >= 0)
        return size;
    // The length byte counts itself as one more: length 5 gives 6. A length of 0xFF marks an
    // invalid string with no characters, so only the length byte is stepped over. The result may
    // exceed avail; the caller has to compare.
    if (size == ZCL_TYPE_SIZE_STR) // octet / character string, one length byte
        return avail < 1 ? -1 : (p[0] == 0xFF ? 1 : 1 + p[0]);
    if (size == ZCL_TYPE_SIZE_LONG_STR) // long strings, two length bytes
        return avail < 2 ? -1 : (rd16(p) == 0xFFFF ? 2 : 2 + rd16(p));
    return -1;
}

int zcl_attr_find(uint8_t cmd_id, const uint8_t *payload, uint16_t len, uint16_t attr,
                  const uint8_t **value, uint16_t *value_len, uint8_t *type)
{
    if (!payload || (cmd_id != ZCL_REPORT_ATTRIBUTES && cmd_id != ZCL_READ_ATTRIBUTES_RSP))
        return -1;
    uint16_t i = 0;
    // Three bytes are the least a record can have: id and type in a report, id and status in a
    // read response.
    while (i + 3 <= len) {
        uint16_t id = rd16(payload + i);
        i += 2;
        if (cmd_id == ZCL_READ_ATTRIBUTES_RSP) {
            uint8_t st = payload[i++];
            if (st != ZCL_STATUS_SUCCESS)
                continue; // a failed record carries no value
            // A successful record needs a type byte after the status; the loop test covered only
            // the three bytes before it.
            if (i >= len)
                return -1;
        }
        uint8_t t = payload[i++];
        int size = value_size(t, payload + i, (uint16_t)(len - i));
        // Keeps both the returned value and the next step inside the payload. In a report, 00 00
        // 10 01 moves i from 0 to 2 past the id, 3 past the type and 4 past the one-byte boolean.
        if (size < 0 || size > len - i)
            return -1;
        if (id == attr) {
            // For strings the caller gets the characters without their length bytes: a type 0x42
            // value 03 61 62 63 has size 4, skip 1, and is returned as 3 bytes starting at 61. An
            // invalid string comes back with length 0.
            int skip = (t == 0x41 || t == 0x42) ? 1 : (t == 0x43 || t == 0x44) ? 2 : 0;
            // Each output may be null when the caller does not need it, and none is touched unless
            // the attribute is found.
            if (value)
                *value = payload + i + skip;
            if (value_len)
                *value_len = (uint16_t)(size - skip);
            if (type)
                *type = t;
            return 0;
        }
        i = (uint16_t)(i + size);
    }
    return -1;
}

// ---- Endpoints and attributes ----

const zcl_endpoint_desc *zcl_endpoint_get(uint8_t index)
{
    // Null past the last entry.
    return index < N(k_endpoints) ? &k_endpoints[index] : nullptr;
}

uint8_t zcl_endpoint_count(void) { return N(k_endpoints); }

int zcl_endpoint_has_cluster(uint8_t endpoint, uint16_t cluster, uint8_t mask)
{
    const zcl_endpoint_desc *d = endpoint_find(endpoint);
    if (!d)
        return 0;
    // Any non-zero mask selects the client list here, whereas the attribute lookup compares the
    // mask exactly.
    const uint16_t *list = mask ? d->client : d->server;
    uint8_t n = mask ? d->client_count : d->server_count;
    for (uint8_t i = 0; i < n; i++)
        if (list[i] == cluster)
            return 1;
    return 0;
}

// A null value is reported like a missing attribute (0x86). The number of bytes copied follows
// from type, so value must point to at least that many, low byte first.
uint8_t zcl_attr_write(uint8_t endpoint, uint16_t cluster, uint16_t attr, uint8_t mask, const uint8_t *value,
                       uint8_t type)
{
    zcl_attr *a = attr_find(endpoint, cluster, attr, mask);
    if (!a || !value)
        return ZCL_STATUS_UNSUPPORTED_ATTRIBUTE;
    int size = zcl_type_size(type);
    // A type of no fixed size, or wider than the stored value, is not written.
    if (a->type != type || size < 0 || (size_t)size > sizeof(a->value))
        return ZCL_STATUS_INVALID_DATA_TYPE;
    memcpy(a->value, value, (size_t)size);
    return ZCL_STATUS_SUCCESS;
}

// On any failure neither value nor type is written, so callers that ignore the status preset their
// variables. A null value or a cap below the type's size gives 0x8D; type may be null.
uint8_t zcl_attr_read(uint8_t endpoint, uint16_t cluster, uint16_t attr, uint8_t mask, uint8_t *value,
                      uint8_t cap, uint8_t *type)
{
    zcl_attr *a = attr_find(endpoint, cluster, attr, mask);
    if (!a)
        return ZCL_STATUS_UNSUPPORTED_ATTRIBUTE;
    int size = zcl_type_size(a->type);
    if (!value || size < 0 || (size_t)size > sizeof(a->value) || cap < size)
        return ZCL_STATUS_INVALID_DATA_TYPE;
    memcpy(value, a->value, (size_t)size);
    if (type)
        *type = a->type;
    return ZCL_STATUS_SUCCESS;
}

// Server side only: the mask is fixed at 0.
uint8_t emberAfWriteServerAttribute(uint8_t endpoint, uint16_t cluster, uint16_t attr, const uint8_t *value,
                                    uint8_t type)
{
    return zcl_attr_write(endpoint, cluster, attr, 0, value, type);
}

uint8_t emberAfReadServerAttribute(uint8_t endpoint, uint16_t cluster, uint16_t attr, uint8_t *value,
                                   uint8_t cap)
{
    return zcl_attr_read(endpoint, cluster, attr, 0, value, cap, nullptr);
}

int zcl_attr_reset(void)
{
    // Clearing first brings attributes without a start value, such as on/off, level and identify
    // time, back to zero.
    for (zcl_attr &a : s_attrs)
        memset(a.value, 0, sizeof(a.value));
    int failed = 0;
    const uint8_t zcl_version = 3, power_source = 4, exit_mode = 5;
    const uint8_t revision[2] = {0x00, 0x01}; // 0x0100
    const uint8_t window[2] = {170, 0};
    // Start values go through zcl_attr_write so that a row missing from the table or holding
    // another type shows up in the returned count; each failure adds 1.
    failed += zcl_attr_write(1, 0x0000, 0x0000, 0, &zcl_version, 0x20) != 0;
    failed += zcl_attr_write(1, 0x0000, 0x0007, 0, &power_source, 0x30) != 0;
    // Covers every cluster revision row on both sides, so a new row gets its revision without a
    // change here.
    for (zcl_attr &a : s_attrs)
        if (a.attr == 0xFFFD)
            failed += zcl_attr_write(a.endpoint, a.cluster, a.attr, a.mask, revision, 0x21) != 0;
    failed += zcl_attr_write(242, 0x0021, 0x0003, 0, &exit_mode, 0x18) != 0;
    failed += zcl_attr_write(242, 0x0021, 0x0004, 0, window, 0x21) != 0;
    return failed;
}

// ---- Dispatch ----

void zcl_core_set_hooks(const zcl_core_hooks *hooks)
{
    // The table is copied, so the caller's struct need not outlive the call. All slots are
    // replaced, so an IAS Zone hook set earlier is lost; zcl_core_set_ias_zone_hook has to come
    // after this call.
    if (hooks)
        s_hooks = *hooks;
    else
        memset(&s_hooks, 0, sizeof(s_hooks));
}

void zcl_core_set_ias_zone_hook(uint8_t (*fn)(const zcl_command *cmd)) { s_hooks.ias_zone_cmd = fn; }
void zcl_core_set_ota_server_hook(uint8_t (*fn)(const zcl_command *cmd)) { s_ota_server = fn; }

void zcl_send_immediate_default_rsp(zcl_command *cmd, uint8_t status)
{
    // Answering a Default Response with another could go on without end, and group or broadcast
    // commands must not make every receiver answer.
    if (!is_unicast(cmd) || (cmd->f.frame_control & ZCL_FC_DISABLE_DEFAULT_RSP) ||
        cmd->f.cmd_id == ZCL_DEFAULT_RSP)
        return;
    // The longest Default Response is 7 bytes, with a manufacturer code.
    uint8_t b[8];
    int n = zcl_default_rsp_build(&cmd->f, status, b, sizeof(b));
    uint8_t *dst = n > 0 ? rsp_add(cmd, (uint8_t)n) : nullptr;
    if (dst) {
        memcpy(dst, b, (size_t)n);
        cmd->response_sent = 1;
    }
}

// Runs before the endpoint's cluster lists are consulted, so the clusters handled here need not be
// listed. A return of 1 ends zcl_process_incoming with success and without its Default Response
// step, so any response has to be queued here.
int zcl_pre_dispatch(zcl_command *cmd)
{
    uint16_t cluster = cmd->in->cluster_id;
    if (cluster == 0x0501) {
        zcl_send_immediate_default_rsp(cmd, ZCL_STATUS_SUCCESS);
        return 1;
    }
    // This one command is left to the normal dispatch; it must be tested before the block below,
    // which finishes all others on the cluster.
    if (cluster == 0xEF00 && cmd->f.cmd_id == 0xF4)
        return 0;
    if (cluster == 0xEF00 || cluster == 0xED00 || cluster == 0x0006) {
        // Command 0xFE on cluster 0x0006 is finished without a response, even when the sender
        // wants one.
        if (!(cluster == 0x0006 && cmd->f.cmd_id == 0xFE) &&
            !(cmd->f.frame_control & ZCL_FC_DISABLE_DEFAULT_RSP))
            zcl_send_immediate_default_rsp(cmd, ZCL_STATUS_SUCCESS);
        return 1;
    }
    return 0;
}

uint8_t zcl_dispatch(zcl_command *cmd)
{
    // Comes before any handler, since they rely on the minimum payload lengths.
    if (malformed(cmd))
        return ZCL_STATUS_MALFORMED_COMMAND;
    // The direction bit names the sender's side: a frame from a server is meant for our client
    // cluster.
    if (cmd->f.frame_control & ZCL_FC_SERVER_TO_CLIENT)
        return dispatch_to_client(cmd);
    return dispatch_to_server(cmd);
}

int zcl_process_incoming(const zcl_incoming *in, zcl_responses *rsp)
{
    // Emptied before anything can fail, so a caller that reuses the buffer never sends frames of
    // an earlier command after a -1 or -2.
    if (rsp)
        rsp->count = 0;
    if (!in)
        return -1;
    zcl_command cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.in = in;
    cmd.rsp = rsp;
    if (zcl_frame_parse(in->msg, in->len, &cmd.f) != 0)
        return -1;
    // Tested after the header, so a broken frame gives -1 whatever its endpoint. An unknown
    // endpoint gets no Default Response.
    if (!endpoint_find(in->dst_endpoint)) {
        PR_DEBUG("ZCL: endpoint %u not on the coordinator", (unsigned)in->dst_endpoint);
        return -2;
    }
    int status;
    if (cmd.f.frame_control & ZCL_FC_CLUSTER_SPECIFIC) {
        if (zcl_pre_dispatch(&cmd))
            return ZCL_STATUS_SUCCESS;
        status = zcl_dispatch(&cmd);
    } else {
        status = global_command(&cmd);
    }
    // A Default Response: never to a Default Response or a non-unicast; always for a failure; for a
    // success only when the sender wants one and no other answer went out.
    bool want = status != ZCL_STATUS_SUCCESS ||
                (!cmd.response_sent && !(cmd.f.frame_control & ZCL_FC_DISABLE_DEFAULT_RSP));
    // Example: an unknown command sent to a group returns 0x81 to the caller but queues no frame,
    // while the same command as a unicast is answered even with Default Responses disabled.
    if (want && is_unicast(&cmd) && cmd.f.cmd_id != ZCL_DEFAULT_RSP) {
        uint8_t b[8];
        int n = zcl_default_rsp_build(&cmd.f, (uint8_t)status, b, sizeof(b));
        uint8_t *dst = n > 0 ? rsp_add(&cmd, (uint8_t)n) : nullptr;
        if (dst)
            memcpy(dst, b, (size_t)n);
    }
    return status;
}

// ---- ZDO ----

int zdo_active_ep_req_build(uint8_t *buf, uint8_t seq, uint16_t node_id)
{
    // The ZDO builders take no capacity: the caller must provide the bytes returned as length. The
    // leading byte is the ZDO sequence number.
    buf[0] = seq;
    wr16(buf + 1, node_id);
    return 3;
}

int zdo_simple_desc_req_build(uint8_t *buf, uint8_t seq, uint16_t node_id, uint8_t endpoint)
{
    buf[0] = seq;
    wr16(buf + 1, node_id);
    buf[3] = endpoint;
    return 4;
}

int zdo_bind_req_build(uint8_t *buf, uint8_t seq, const uint8_t src_eui64[8], uint8_t src_ep, uint16_t cluster,
                       const uint8_t dst_eui64[8], uint8_t dst_ep)
{
    buf[0] = seq;
    memcpy(buf + 1, src_eui64, 8);
    buf[9] = src_ep;
    wr16(buf + 10, cluster);
    // Address mode 3 announces a 64-bit address followed by an endpoint, which fixes the layout: 1
    // + 8 + 1 + 2 + 1 + 8 + 1 = 22 bytes.
    buf[12] = 0x03;
    memcpy(buf + 13, dst_eui64, 8);
    buf[21] = dst_ep;
    return 22;
}

int zdo_active_ep_rsp_parse(const uint8_t *msg, uint16_t len, zdo_active_ep_rsp *rsp)
{
    // The first 5 bytes are sequence number, status, node id and endpoint count; they must be
    // there before the count can be read.
    if (!msg || !rsp || len < 5 || msg[1] != 0x00)
        return -1;
    // A count of 3 needs a message of at least 8 bytes; extra bytes after the list are accepted.
    if (5u + msg[4] > len)
        return -1;
    rsp->seq = msg[0];
    rsp->node_id = rd16(msg + 2);
    rsp->count = msg[4];
    // Not copied: the list is valid only as long as the message buffer.
    rsp->endpoints = msg + 5;
    return 0;
}

int zdo_simple_desc_rsp_parse(const uint8_t *msg, uint16_t len, zdo_simple_desc_rsp *rsp)
{
    // seq, status, node id, descriptor length, then the descriptor: endpoint, profile, device,
    // version, input count and list, output count and list.
    if (!msg || !rsp || len < 5 || msg[1] != 0x00)
        return -1;
    // The lists are checked against the end of the descriptor, not of the message, so bytes after
    // it are never taken for clusters.
    uint16_t end = (uint16_t)(5 + msg[4]);
    // 8 bytes is a descriptor with two empty lists: endpoint, profile (2), device (2), version and
    // the two counts.
    if (end > len || msg[4] < 8)
        return -1;
    uint16_t i = 5;
    rsp->seq = msg[0];
    rsp->node_id = rd16(msg + 2);
    rsp->endpoint = msg[i];
    rsp->profile_id = rd16(msg + i + 1);
    rsp->device_id = rd16(msg + i + 3);
    // The version is the low four bits; the upper four are dropped.
    rsp->version = (uint8_t)(msg[i + 5] & 0x0F);
    rsp->in_count = msg[i + 6];
    i = (uint16_t)(i + 7);
    // The extra 1 is the output count after the input list. With 2 input clusters i is 12, so end
    // must be at least 17; one output cluster then needs 19, a descriptor length of 14. On a
    // failure from here on rsp is already partly filled, so it counts only when 0 is returned.
    if (i + 2u * rsp->in_count + 1 > end)
        return -1;
    rsp->in_clusters = msg + i;
    i = (uint16_t)(i + 2 * rsp->in_count);
    rsp->out_count = msg[i++];
    if (i + 2u * rsp->out_count > end)
        return -1;
    rsp->out_clusters = msg + i;
    return 0;
}

int zdo_device_announce_parse(const uint8_t *msg, uint16_t len, zdo_device_announce *ann)
{
    // An announcement has no status byte, unlike the answers above: sequence number, node id (2),
    // EUI-64 (8) and capability make 12 bytes.
    if (!msg || !ann || len < 12)
        return -1;
    ann->seq = msg[0];
    ann->node_id = rd16(msg + 1);
    memcpy(ann->eui64, msg + 3, 8);
    ann->capability = msg[11];
    return 0;
}

// Cluster lists stay as raw message bytes, possibly at an odd address, so they are read through
// here and not as a uint16_t array. The caller keeps i below the list's count.
uint16_t zdo_cluster_at(const uint8_t *list, uint8_t i) { return rd16(list + 2 * i); }
