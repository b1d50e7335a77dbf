// The EZSP v7 frame table: each frame id with its name, its command and response parameter
// layouts and whether its parameters carry key material. Encoder and decoder read this one table.
//
// Layout letters: b u8, h u16, w u32, e EUI64 (8 bytes), k key (16 bytes), l u8 length + bytes,
// <n>s fixed block of n bytes, r the rest of the frame (raw). Integers are little-endian.
// A layout of null means "unknown"; "" means no parameters.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef struct {
    uint8_t id;
    const char *name;
    const char *command;  // host -> NCP
    const char *response; // NCP -> host (response or callback parameters)
    bool callback;        // sent by the NCP on its own
    bool secret;          // parameters carry keys: never traced
} ezsp_frame_info;

// The table row of a frame id, or null.
const ezsp_frame_info *ezsp_frame_find(uint8_t id);
const char *ezsp_frame_name(uint8_t id); // "unknown" for ids not in the table

// Packs values following layout into out (cap bytes); returns the length or -1.
// Arguments per letter: b/h/w unsigned int; e/k/<n>s const uint8_t *; l and r: int length then
// const uint8_t *.
int ezsp_pack(const char *layout, uint8_t *out, size_t cap, ...);
int ezsp_vpack(const char *layout, uint8_t *out, size_t cap, va_list ap);
// Unpacks in[0..len) following layout. Arguments per letter: b uint8_t *, h uint16_t *, w uint32_t *,
// e/k/<n>s uint8_t * (room for the block), l uint8_t *length then uint8_t *buf (room for 255),
// r size_t *length then const uint8_t **pointer. Returns the bytes read or -1 when short.
int ezsp_unpack(const char *layout, const uint8_t *in, size_t len, ...);
int ezsp_vunpack(const char *layout, const uint8_t *in, size_t len, va_list ap);
// Encodes a command's parameters by its table layout.
int ezsp_encode_command(uint8_t id, uint8_t *out, size_t cap, ...);
// Decodes a response's or callback's parameters by its table layout.
int ezsp_decode_response(uint8_t id, const uint8_t *in, size_t len, ...);
