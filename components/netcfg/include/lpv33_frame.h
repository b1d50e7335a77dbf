// The "3.3" inner frame of the engineering LAN commands and reports: a 15-byte head ("3.3", CRC
// slot 0, sequence number, source word 1, all big-endian) and the JSON text encrypted with
// AES-128-ECB and PKCS#7 padding under the gateway's local key.
#pragma once

#include <stdint.h>

#define LPV33_HEAD_LEN 15
#define LPV33_SRC_LAN 0

// Source 0 (LAN) only. 0 with a new zero-terminated text (pal_free), cut after its last '}';
// -2 null arguments or fewer than 15 bytes; -1 another source or no '}'; else the decryption's
// code (a ciphertext that is empty, not whole blocks, or badly padded is refused).
int lpv33_frame_parse(uint8_t src, const uint8_t *data, uint32_t len, char **out);
// Source 0 (LAN) only. Adds "t" (posix seconds) as the text's last member and builds the frame
// with the given sequence number: 0 with a new buffer (pal_free); -2 null arguments; -1 another
// source or a text without '}'; -3 no memory; else the cipher's code. protocol is not used.
int lpv33_frame_serialize(uint8_t src, const char *text, uint32_t protocol, uint32_t seq, uint8_t **out,
                          uint32_t *out_len);
