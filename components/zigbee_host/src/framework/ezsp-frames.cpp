/*
 * Turns EZSP frame parameters into bytes and back, driven by short layout strings instead of one
 * hand-written routine per frame. A static table ties each frame id to its layouts; encoding or
 * decoding by id finds the row and hands its string to the same pack and unpack loops that callers
 * can also run with a layout of their own. Those loops walk the string letter by letter, take
 * matching arguments from the variable argument list and check the remaining room before touching
 * the buffer. The compiler cannot check the arguments against the string, so their number, order
 * and types must follow the layout exactly. Only parameters are handled here: the frame id is
 * never written to or read from the buffer.
 */
#include "ezsp-frames.h"

#include "ezsp-protocol.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Struct sizes in layouts: EmberApsFrame 11, EmberNetworkParameters 20, EmberZigbeeNetwork 14,
// EmberInitialSecurityState 43, EmberKeyStruct 36, EmberChildData 14, EmberNeighborTableEntry 14,
// EmberRouteTableEntry 8, EmberTransientKeyData 32, EmberAesMmoHashContext 20.
const ezsp_frame_info k_frames[] = {
    {EZSP_VERSION, "version", "b", "bbh", false, false},
    {EZSP_ADD_ENDPOINT, "addEndpoint", "bhhbbbr", "b", false, false},
    {EZSP_NOP, "nop", "", "", false, false},
    {EZSP_CALLBACK, "callback", "", "", false, false},
    {EZSP_NO_CALLBACKS, "noCallbacks", nullptr, "", false, false},
    {EZSP_GET_XNCP_INFO, "getXncpInfo", "", "bhh", false, false},
    {EZSP_SET_MANUFACTURER_CODE, "setManufacturerCode", "h", "", false, false},
    {EZSP_NETWORK_INIT, "networkInit", "h", "b", false, false},
    {EZSP_NETWORK_STATE, "networkState", "", "b", false, false},
    {EZSP_STACK_STATUS_HANDLER, "stackStatusHandler", nullptr, "b", true, false},
    {EZSP_START_SCAN, "startScan", "bwb", "b", false, false},
    {EZSP_NETWORK_FOUND_HANDLER, "networkFoundHandler", nullptr, "14sbb", true, false},
    {EZSP_SCAN_COMPLETE_HANDLER, "scanCompleteHandler", nullptr, "bb", true, false},
    {EZSP_FORM_NETWORK, "formNetwork", "20s", "b", false, false},
    {EZSP_LEAVE_NETWORK, "leaveNetwork", "", "b", false, false},
    {EZSP_PERMIT_JOINING, "permitJoining", "b", "b", false, false},
    {EZSP_CHILD_JOIN_HANDLER, "childJoinHandler", nullptr, "bbheb", true, false},
    {EZSP_TRUST_CENTER_JOIN_HANDLER, "trustCenterJoinHandler", nullptr, "hebbh", true, false},
    {EZSP_GET_EUI64, "getEui64", "", "e", false, false},
    {EZSP_GET_NODE_ID, "getNodeId", "", "h", false, false},
    {EZSP_GET_NETWORK_PARAMETERS, "getNetworkParameters", "", "bb20s", false, false},
    {EZSP_CLEAR_BINDING_TABLE, "clearBindingTable", "", "b", false, false},
    {EZSP_SEND_UNICAST, "sendUnicast", "bh11sbl", "bb", false, false},
    {EZSP_SEND_BROADCAST, "sendBroadcast", "h11sbbl", "bb", false, false},
    {EZSP_SEND_MULTICAST, "sendMulticast", "11sbbbl", "bb", false, false},
    {EZSP_MESSAGE_SENT_HANDLER, "messageSentHandler", nullptr, "bh11sbbl", true, false},
    {EZSP_SEND_MANY_TO_ONE_ROUTE_REQUEST, "sendManyToOneRouteRequest", "hb", "b", false, false},
    {EZSP_INCOMING_MESSAGE_HANDLER, "incomingMessageHandler", nullptr, "b11sbbhbbl", true, false},
    {EZSP_CUSTOM_FRAME, "customFrame", "l", "bl", false, false},
    {EZSP_ENERGY_SCAN_RESULT_HANDLER, "energyScanResultHandler", nullptr, "bb", true, false},
    {EZSP_GET_RANDOM_NUMBER, "getRandomNumber", "", "bh", false, true}, // key material
    {EZSP_GET_CHILD_DATA, "getChildData", "b", "b14s", false, false},
    {EZSP_GET_CONFIGURATION_VALUE, "getConfigurationValue", "b", "bh", false, false},
    {EZSP_SET_CONFIGURATION_VALUE, "setConfigurationValue", "bh", "b", false, false},
    {EZSP_CUSTOM_FRAME_HANDLER, "customFrameHandler", nullptr, "l", true, false},
    {EZSP_SET_POLICY, "setPolicy", "bb", "b", false, false},
    {EZSP_GET_POLICY, "getPolicy", "b", "bb", false, false},
    {EZSP_INVALID_COMMAND, "invalidCommand", nullptr, "b", false, false},
    {EZSP_INCOMING_ROUTE_RECORD_HANDLER, "incomingRouteRecordHandler", nullptr, "hebbr", true, false},
    {EZSP_SET_SOURCE_ROUTE, "setSourceRoute", "hbr", "b", false, false},
    {EZSP_LOOKUP_NODE_ID_BY_EUI64, "lookupNodeIdByEui64", "e", "h", false, false},
    {EZSP_LOOKUP_EUI64_BY_NODE_ID, "lookupEui64ByNodeId", "h", "be", false, false},
    {EZSP_INCOMING_SENDER_EUI64_HANDLER, "incomingSenderEui64Handler", nullptr, "e", true, false},
    {EZSP_READ_AND_CLEAR_COUNTERS, "readAndClearCounters", "", "r", false, false},
    {EZSP_SET_INITIAL_SECURITY_STATE, "setInitialSecurityState", "43s", "b", false, true},
    {EZSP_GET_KEY, "getKey", "b", "b36s", false, true},
    {EZSP_CLEAR_TRANSIENT_LINK_KEYS, "clearTransientLinkKeys", "", "", false, false},
    {EZSP_GET_TRANSIENT_KEY_TABLE_ENTRY, "getTransientKeyTableEntry", "b", "b32s", false, true},
    {EZSP_AES_MMO_HASH, "aesMmoHash", "20sbl", "b20s", false, true},
    {EZSP_GP_SINK_TABLE_INIT, "gpSinkTableInit", "", "", false, false},
    {EZSP_GET_NEIGHBOR, "getNeighbor", "b", "b14s", false, false},
    {EZSP_NEIGHBOR_COUNT, "neighborCount", "", "b", false, false},
    {EZSP_GET_ROUTE_TABLE_ENTRY, "getRouteTableEntry", "b", "b8s", false, false},
    {EZSP_ID_CONFLICT_HANDLER, "idConflictHandler", nullptr, "h", true, false},
    {EZSP_INCOMING_ROUTE_ERROR_HANDLER, "incomingRouteErrorHandler", nullptr, "bh", true, false},
    {EZSP_ECHO, "echo", "l", "l", false, false},
    {EZSP_LAUNCH_STANDALONE_BOOTLOADER, "launchStandaloneBootloader", "b", "b", false, false},
    {EZSP_SET_RADIO_POWER, "setRadioPower", "b", "b", false, false},
    {EZSP_SET_RADIO_CHANNEL, "setRadioChannel", "b", "b", false, false},
    {EZSP_ZIGBEE_KEY_ESTABLISHMENT_HANDLER, "zigbeeKeyEstablishmentHandler", nullptr, "eb", true, false},
    {EZSP_GET_VALUE, "getValue", "b", "bl", false, false},
    {EZSP_SET_VALUE, "setValue", "bl", "b", false, false},
    {EZSP_ADD_TRANSIENT_LINK_KEY, "addTransientLinkKey", "ek", "b", false, true},
    {EZSP_GP_SINK_TABLE_CLEAR_ALL, "gpSinkTableClearAll", "", "", false, false},
    {EZSP_READ_COUNTERS, "readCounters", "", "r", false, false},
    {EZSP_GET_RADIO_PARAMETERS, "getRadioParameters", "b", "bbbb", false, false},
};

// Size of the fixed block named at *p ("<n>s"); advances p past it.
size_t block_size(const char **p)
{
    // strtoul stops at the first non-digit, which tells where the number ends. For "11sbl" this
    // returns 11 and leaves p on 's', so the p++ of the caller's loop goes on to 'b'.
    char *end = nullptr;
    unsigned long n = strtoul(*p, &end, 10);
    *p = end; // at 's'
    return (size_t)n;
}

} // namespace

// Linear search in table order, so the first row wins if an id were listed twice. The row is
// static: the pointer stays valid and is not to be freed.
const ezsp_frame_info *ezsp_frame_find(uint8_t id)
{
    for (const ezsp_frame_info &f : k_frames)
        if (f.id == id)
            return &f;
    return nullptr;
}

const char *ezsp_frame_name(uint8_t id)
{
    const ezsp_frame_info *f = ezsp_frame_find(id);
    return f ? f->name : "unknown";
}

// Appends each value at n, which is both the write position and the length returned. On -1 the
// values before the failing one are already in out, so its content must then be discarded. An
// empty layout returns 0.
int ezsp_vpack(const char *layout, uint8_t *out, size_t cap, va_list ap)
{
    size_t n = 0;
    for (const char *p = layout; *p; p++) {
        size_t need = 0;
        const uint8_t *src = nullptr;
        unsigned v = 0;
        switch (*p) {
        // Integers are read as unsigned because small types are promoted when passed through
        // "...". Only the low byte is kept, without an error: 0x1FF goes out as 0xFF.
        case 'b': v = va_arg(ap, unsigned); if (n + 1 > cap) return -1; out[n++] = (uint8_t)v; continue;
        case 'h':
            v = va_arg(ap, unsigned);
            if (n + 2 > cap) return -1;
            // Low byte first whatever the host's byte order: 0x1234 becomes 34 12.
            out[n++] = (uint8_t)v; out[n++] = (uint8_t)(v >> 8);
            continue;
        case 'w':
            v = va_arg(ap, unsigned);
            if (n + 4 > cap) return -1;
            for (int i = 0; i < 4; i++) out[n++] = (uint8_t)(v >> (8 * i));
            continue;
        // From here the cases only set need and src; the check and the copy are shared below the
        // switch.
        case 'e': need = 8; src = va_arg(ap, const uint8_t *); break;
        case 'k': need = 16; src = va_arg(ap, const uint8_t *); break;
        case 'l': {
            int l = va_arg(ap, int);
            src = va_arg(ap, const uint8_t *);
            // The length has to fit its one-byte prefix, hence 255. The negative test comes first,
            // since a negative int cast to size_t would become huge. The prefix is counted here
            // too: 4 bytes of data need 5 free.
            if (l < 0 || l > 255 || n + 1 + (size_t)l > cap) return -1;
            out[n++] = (uint8_t)l;
            need = (size_t)l;
            break;
        }
        // No length prefix is written, so the receiver has to know the size from the end of the
        // frame; the 255 limit does not apply.
        case 'r': {
            int l = va_arg(ap, int);
            src = va_arg(ap, const uint8_t *);
            if (l < 0) return -1;
            need = (size_t)l;
            break;
        }
        default:
            if (*p >= '0' && *p <= '9') {
                need = block_size(&p);
                // A number must be followed by 's'. This also catches a layout that ends in
                // digits, where the loop's p++ would otherwise step over the terminator.
                if (*p != 's') return -1;
                src = va_arg(ap, const uint8_t *);
                break;
            }
            return -1;
        }
        if (n + need > cap) return -1;
        // An empty 'l' or 'r' skips the copy, so its pointer may be null.
        if (need) memcpy(out + n, src, need);
        n += need;
    }
    return (int)n;
}

int ezsp_pack(const char *layout, uint8_t *out, size_t cap, ...)
{
    va_list ap;
    va_start(ap, cap);
    int r = ezsp_vpack(layout, out, cap, ap);
    va_end(ap);
    return r;
}

// Reads the fields in order and returns how many bytes the layout used. Bytes left over are not an
// error, so a caller that needs an exact fit compares the result with len. Any output pointer may
// be null to skip that field, but it must still be passed to keep the arguments aligned. On -1 the
// fields before the short one have already been stored.
int ezsp_vunpack(const char *layout, const uint8_t *in, size_t len, va_list ap)
{
    size_t n = 0;
    for (const char *p = layout; *p; p++) {
        switch (*p) {
        case 'b': {
            uint8_t *o = va_arg(ap, uint8_t *);
            if (n + 1 > len) return -1;
            if (o) *o = in[n];
            n += 1;
            break;
        }
        case 'h': {
            uint16_t *o = va_arg(ap, uint16_t *);
            if (n + 2 > len) return -1;
            if (o) *o = (uint16_t)(in[n] | (in[n + 1] << 8));
            n += 2;
            break;
        }
        case 'w': {
            uint32_t *o = va_arg(ap, uint32_t *);
            if (n + 4 > len) return -1;
            // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more
            // shifted by 24 would not fit.
            if (o) *o = (uint32_t)in[n] | ((uint32_t)in[n + 1] << 8) | ((uint32_t)in[n + 2] << 16) |
                        ((uint32_t)in[n + 3] << 24);
            n += 4;
            break;
        }
        case 'l': {
            uint8_t *l = va_arg(ap, uint8_t *);
            uint8_t *o = va_arg(ap, uint8_t *);
            // The first test guards the read of in[n] in the second. With a length byte of 5 and 3
            // bytes in all, 0 + 1 + 5 > 3 gives -1 before anything is copied.
            if (n + 1 > len || n + 1 + in[n] > len) return -1;
            if (l) *l = in[n];
            if (o) memcpy(o, in + n + 1, in[n]);
            n += 1 + in[n];
            break;
        }
        // Nothing is copied: the pointer leads into in and is good only as long as that buffer.
        // With no bytes left the length is 0 and the field still succeeds. Since n jumps to len,
        // 'r' belongs at the end of a layout; a later letter that needs bytes would fail.
        case 'r': {
            size_t *l = va_arg(ap, size_t *);
            const uint8_t **o = va_arg(ap, const uint8_t **);
            if (l) *l = len - n;
            if (o) *o = in + n;
            n = len;
            break;
        }
        default: {
            size_t need = 0;
            if (*p == 'e') need = 8;
            else if (*p == 'k') need = 16;
            else if (*p >= '0' && *p <= '9') {
                need = block_size(&p);
                if (*p != 's') return -1;
            } else return -1;
            uint8_t *o = va_arg(ap, uint8_t *);
            if (n + need > len) return -1;
            if (o) memcpy(o, in + n, need);
            n += need;
            break;
        }
        }
    }
    return (int)n;
}

int ezsp_unpack(const char *layout, const uint8_t *in, size_t len, ...)
{
    va_list ap;
    va_start(ap, len);
    int r = ezsp_vunpack(layout, in, len, ap);
    va_end(ap);
    return r;
}

// Returns -1 for an unknown id and for rows with a null command, which include all the callbacks;
// a command without parameters returns 0. With layout "bh", the values 5 and 0x0102 give 05 02 01
// and the result 3.
int ezsp_encode_command(uint8_t id, uint8_t *out, size_t cap, ...)
{
    const ezsp_frame_info *f = ezsp_frame_find(id);
    if (!f || !f->command) return -1;
    va_list ap;
    va_start(ap, cap);
    int r = ezsp_vpack(f->command, out, cap, ap);
    va_end(ap);
    return r;
}

// Needs one set of output pointers for each letter of the row's response layout. A reply cut short
// after its first byte, such as one byte for "b14s", stores that byte and still returns -1,
// because 1 + 14 > 1.
int ezsp_decode_response(uint8_t id, const uint8_t *in, size_t len, ...)
{
    const ezsp_frame_info *f = ezsp_frame_find(id);
    if (!f || !f->response) return -1;
    va_list ap;
    va_start(ap, len);
    int r = ezsp_vunpack(f->response, in, len, ap);
    va_end(ap);
    return r;
}
