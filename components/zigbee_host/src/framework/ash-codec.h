// ASH codec: CRC, randomisation, byte stuffing, frame building and parsing. No I/O.
#pragma once

#include "ash-protocol.h"

#include <stddef.h>
#include <stdint.h>

typedef enum {
    ASH_FRAME_NONE = 0, // not a frame (too short, bad CRC, bad length, unknown control)
    ASH_FRAME_DATA,
    ASH_FRAME_ACK,
    ASH_FRAME_NAK,
    ASH_FRAME_RST,
    ASH_FRAME_RSTACK,
    ASH_FRAME_ERROR,
} ASH_FRAME_TYPE_E;

typedef struct {
    ASH_FRAME_TYPE_E type;
    uint8_t control;
    uint8_t frm_num;  // DATA
    uint8_t ack_num;  // DATA, ACK, NAK
    uint8_t retx;     // DATA
    uint8_t nrdy;     // ACK, NAK
    uint8_t version;  // RSTACK, ERROR
    uint8_t code;     // RSTACK, ERROR: reset or error code
    uint8_t data[ASH_MAX_EZSP_LEN]; // DATA: the EZSP frame, de-randomised
    uint16_t data_len;
} ash_frame;

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF).
uint16_t ash_crc16(const uint8_t *data, size_t len);
uint16_t ash_crc16_update(uint16_t crc, uint8_t byte);
// XORs data with the LFSR sequence from seed 0x42 (the same call de-randomises).
void ash_randomize(uint8_t *data, size_t len);
// Stuffs in[0..len) into out (room for 2*len); returns the stuffed length.
size_t ash_stuff(const uint8_t *in, size_t len, uint8_t *out);
bool ash_is_reserved(uint8_t byte);

// Builds a whole wire frame (stuffed, CRC, flag) from a control byte and an already randomised
// data field; returns its length, 0 when the data is too long.
size_t ash_build_raw(uint8_t control, const uint8_t *data, size_t len, uint8_t *out);
size_t ash_build_data(uint8_t frm_num, uint8_t ack_num, bool retx, const uint8_t *ezsp, size_t len,
                      uint8_t *out);
size_t ash_build_ack(uint8_t ack_num, bool nrdy, uint8_t *out);
size_t ash_build_nak(uint8_t ack_num, bool nrdy, uint8_t *out);
size_t ash_build_rst(uint8_t *out);

// Parses one unstuffed frame (control .. CRC, without the flag). Returns the frame's type;
// ASH_FRAME_NONE (with a debug line) for anything that is not a valid frame.
ASH_FRAME_TYPE_E ash_parse(const uint8_t *raw, size_t len, ash_frame *out);

// Receive-side deframer: feeds wire bytes, gives unstuffed frames at each flag.
typedef struct {
    uint8_t buf[ASH_MAX_FRAME_LEN + 8];
    size_t len;
    bool escape;
    bool discard;  // after Substitute or an overlong frame: drop up to the next flag
} ash_deframer;

void ash_deframer_reset(ash_deframer *d);
// Feeds one byte; returns true when a frame ended (its bytes in d->buf[0..*len)). Cancel, wake,
// XON/XOFF and empty frames are handled here.
bool ash_deframer_push(ash_deframer *d, uint8_t byte, size_t *len);
