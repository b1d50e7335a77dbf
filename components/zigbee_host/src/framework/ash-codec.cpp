/*
 * Turns control bytes and EZSP payloads into wire frames and received wire bytes back into checked
 * frames. On the way out the payload is randomised, the CRC is taken over control and randomised
 * data, and stuffing comes last, before the closing flag. The way in undoes this in reverse:
 * ash_deframer_push unstuffs byte by byte, then ash_parse checks the CRC and de-randomises. The
 * caller's ash_deframer is the only state kept between calls.
 */
#include "ash-codec.h"

#include "pal_log.h"

#include <string.h>

uint16_t ash_crc16_update(uint16_t crc, uint8_t byte)
{
    crc ^= (uint16_t)byte << 8;
    // Each pass handles one bit, top first. From crc 0, byte 0x01 gives 0x0100, which is 0x8000
    // after seven shifts and 0x1021 after the eighth.
    for (int i = 0; i < 8; i++)
        crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    return crc;
}

uint16_t ash_crc16(const uint8_t *data, size_t len)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++)
        crc = ash_crc16_update(crc, data[i]);
    return crc;
}

void ash_randomize(uint8_t *data, size_t len)
{
    uint8_t reg = ASH_LFSR_SEED;
    for (size_t i = 0; i < len; i++) {
        data[i] ^= reg;
        // The register steps from its own value, not from the data, so both directions see the
        // same sequence: 0x42 is even and gives 0x21, which is odd and folds in the polynomial.
        reg = (reg & 1) ? (uint8_t)((reg >> 1) ^ ASH_LFSR_POLY) : (uint8_t)(reg >> 1);
    }
}

bool ash_is_reserved(uint8_t b)
{
    return b == ASH_FLAG || b == ASH_ESC || b == ASH_XON || b == ASH_XOFF || b == ASH_SUBSTITUTE ||
           b == ASH_CANCEL;
}

// out must not overlap in, since each escaped byte puts the output further ahead of the input.
size_t ash_stuff(const uint8_t *in, size_t len, uint8_t *out)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (ash_is_reserved(in[i])) {
            out[n++] = ASH_ESC;
            out[n++] = in[i] ^ ASH_FLIP;
        } else {
            out[n++] = in[i];
        }
    }
    return n;
}

size_t ash_build_raw(uint8_t control, const uint8_t *data, size_t len, uint8_t *out)
{
    if (len > ASH_MAX_EZSP_LEN)
        return 0;
    uint8_t frame[ASH_MAX_FRAME_LEN];
    frame[0] = control;
    if (len)
        memcpy(frame + 1, data, len);
    uint16_t crc = ash_crc16(frame, len + 1);
    frame[len + 1] = (uint8_t)(crc >> 8);
    frame[len + 2] = (uint8_t)crc;
    size_t n = ash_stuff(frame, len + 3, out);
    // Added after stuffing, so it stays a bare flag. The most written is 2 * (len + 3) + 1 bytes,
    // 7 for a frame without data.
    out[n++] = ASH_FLAG;
    return n;
}

size_t ash_build_data(uint8_t frm_num, uint8_t ack_num, bool retx, const uint8_t *ezsp, size_t len,
                      uint8_t *out)
{
    if (len < ASH_MIN_DATA_LEN - 1 || len > ASH_MAX_EZSP_LEN)
        return 0;
    uint8_t data[ASH_MAX_EZSP_LEN];
    // Randomising works in place, so a copy keeps the caller's frame intact for a later
    // retransmission.
    memcpy(data, ezsp, len);
    ash_randomize(data, len);
    // Frame 3 with ackNum 5, not resent, gives 0x35.
    uint8_t control = (uint8_t)(((frm_num & 7) << 4) | (retx ? ASH_RETX_BIT : 0) | (ack_num & 7));
    return ash_build_raw(control, data, len, out);
}

size_t ash_build_ack(uint8_t ack_num, bool nrdy, uint8_t *out)
{
    return ash_build_raw((uint8_t)(ASH_CONTROL_ACK | (nrdy ? ASH_NRDY_BIT : 0) | (ack_num & 7)), nullptr, 0, out);
}

size_t ash_build_nak(uint8_t ack_num, bool nrdy, uint8_t *out)
{
    return ash_build_raw((uint8_t)(ASH_CONTROL_NAK | (nrdy ? ASH_NRDY_BIT : 0) | (ack_num & 7)), nullptr, 0, out);
}

size_t ash_build_rst(uint8_t *out)
{
    return ash_build_raw(ASH_CONTROL_RST, nullptr, 0, out);
}

ASH_FRAME_TYPE_E ash_parse(const uint8_t *raw, size_t len, ash_frame *out)
{
    memset(out, 0, sizeof(*out) - sizeof(out->data));
    out->type = ASH_FRAME_NONE;
    // Control and CRC take three bytes; a shorter input would wrap the lengths computed below.
    if (len < 3) {
        PR_DEBUG("ash: no frame, %u bytes", (unsigned)len);
        return ASH_FRAME_NONE;
    }
    uint16_t crc = (uint16_t)((raw[len - 2] << 8) | raw[len - 1]);
    if (ash_crc16(raw, len - 2) != crc) {
        PR_DEBUG("ash: no frame, bad CRC (control 0x%02x, %u bytes)", raw[0], (unsigned)len);
        return ASH_FRAME_NONE;
    }
    uint8_t c = raw[0];
    size_t body = len - 3; // bytes after the control, before the CRC
    out->control = c;
    ASH_FRAME_TYPE_E t = ASH_FRAME_NONE;
    if ((c & 0x80) == 0) {
        // The upper bound also keeps the copy within out->data.
        if (body + 1 < ASH_MIN_DATA_LEN || body > ASH_MAX_EZSP_LEN) {
            PR_DEBUG("ash: no frame, DATA of %u bytes", (unsigned)body);
            return ASH_FRAME_NONE;
        }
        out->frm_num = (c >> 4) & 7;
        out->retx = (c & ASH_RETX_BIT) ? 1 : 0;
        out->ack_num = c & 7;
        memcpy(out->data, raw + 1, body);
        ash_randomize(out->data, body);
        out->data_len = (uint16_t)body;
        t = ASH_FRAME_DATA;
    } else if ((c & 0xE0) == ASH_CONTROL_ACK || (c & 0xE0) == ASH_CONTROL_NAK) {
        if (body != 0) {
            PR_DEBUG("ash: no frame, ACK/NAK with %u data bytes", (unsigned)body);
            return ASH_FRAME_NONE;
        }
        out->ack_num = c & 7;
        out->nrdy = (c & ASH_NRDY_BIT) ? 1 : 0;
        t = (c & 0xE0) == ASH_CONTROL_ACK ? ASH_FRAME_ACK : ASH_FRAME_NAK;
    } else if (c == ASH_CONTROL_RST && body == 0) {
        t = ASH_FRAME_RST;
    } else if ((c == ASH_CONTROL_RSTACK || c == ASH_CONTROL_ERROR) && body == 2) {
        out->version = raw[1];
        out->code = raw[2];
        t = c == ASH_CONTROL_RSTACK ? ASH_FRAME_RSTACK : ASH_FRAME_ERROR;
    } else {
        PR_DEBUG("ash: no frame, control 0x%02x with %u data bytes", c, (unsigned)body);
        return ASH_FRAME_NONE;
    }
    out->type = t;
    return t;
}

void ash_deframer_reset(ash_deframer *d)
{
    d->len = 0;
    d->escape = false;
    d->discard = false;
}

bool ash_deframer_push(ash_deframer *d, uint8_t b, size_t *len)
{
    switch (b) {
    case ASH_FLAG: {
        bool had = d->len > 0 && !d->discard;
        size_t n = d->len;
        bool esc = d->escape;
        // Length and escape were saved first because this clears them. The bytes stay in d->buf
        // only until the next push stores over them.
        ash_deframer_reset(d);
        if (!had)
            return false;
        if (esc) {
            PR_DEBUG("ash: no frame, escape before flag");
            return false;
        }
        *len = n;
        return true;
    }
    case ASH_CANCEL:
        ash_deframer_reset(d);
        return false;
    case ASH_SUBSTITUTE:
        d->len = 0;
        d->escape = false;
        d->discard = true;
        return false;
    // Dropped without touching the escape, so one arriving between an escape and its byte does no
    // harm.
    case ASH_XON:
    case ASH_XOFF:
        return false;
    case ASH_WAKE:
        if (d->len == 0 && !d->escape)
            return false; // wake byte between frames
        break;
    case ASH_ESC:
        d->escape = true;
        return false;
    default:
        break;
    }
    if (d->discard)
        return false;
    // The switch saw the byte still flipped, so an escaped flag value becomes data instead of
    // ending the frame.
    if (d->escape) {
        b ^= ASH_FLIP;
        d->escape = false;
    }
    if (d->len >= sizeof(d->buf)) {
        PR_DEBUG("ash: no frame, longer than %u bytes", (unsigned)sizeof(d->buf));
        d->len = 0;
        d->discard = true;
        return false;
    }
    d->buf[d->len++] = b;
    return false;
}
