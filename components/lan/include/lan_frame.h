// LAN frames: the authenticated 3.5 frame (AES-128-GCM, head 00 00 66 99) and the 3.x frames
// (AES-128-ECB payload closed by a CRC-32 or an HMAC-SHA256, head 00 00 55 AA).
//
// 3.5 wire frame, every integer big-endian:
//   head 00 00 66 99 | reserved 2 | seq 4 | cmd 4 | len 4 | nonce 12 | ciphertext n | tag 16 | tail 00 00 99 66
// len = 12 + n + 16; the frame is len + 22 bytes; the additional data are the 14 bytes at offset 4.
// 3.x wire frames: head 00 00 55 AA | seq 4 | cmd 4 | len 4, then
//   "3.3":        payload p | CRC-32 4 | tail 00 00 AA 55       (len p + 8)
//   "3.4":        payload p | HMAC-SHA256 32 | tail 00 00 AA 55 (len p + 36)
//   return code:  ret 4 | payload p | CRC-32 4 | tail            (len p + 12)
#pragma once

#include <stdint.h>

#define LPV35_FRAME_OVERHEAD 50
#define LPV35_FRAME_LEN_MIN 28 // len of an empty payload

#define LAN_FRAME_ERR_HEAD_TAIL (-912)

// A 3.5 frame in memory: the plaintext and its length.
typedef struct {
    uint32_t seq;
    uint32_t cmd;
    uint8_t *data;
    uint32_t data_len;
} lpv35_frame;

// A 3.5 frame whose plaintext starts with a 32-bit big-endian return code (data still points at
// the whole plaintext, return code included).
typedef struct {
    uint32_t seq;
    uint32_t cmd;
    uint32_t ret;
    uint8_t *data;
    uint32_t data_len;
} lpv35_ret_frame;

// What to pack: pv is "3.3", "3.4" or "3.5"; encrypt (3.x only) asks for the AES-128-ECB payload.
typedef struct {
    uint32_t seq;
    uint32_t cmd;
    const uint8_t *data;
    uint32_t len;
    uint32_t encrypt;
    const uint8_t *enc_key;
    const char *pv;
} lan_frame_pack_param;

// 3.5 codec.
uint32_t lpv35_frame_buffer_size(const lpv35_frame *frame);
// Writes the frame into out (lpv35_frame_buffer_size bytes): 0, -2, or the cipher's code.
int lpv35_frame_serialize(const uint8_t *key, uint32_t key_len, const lpv35_frame *frame, uint8_t *out,
                          uint32_t *out_len);
// Reads a frame: 0 with a new zero-terminated plaintext in frame->data (the caller frees it with
// pal_free); -2, -912, -1 (length), -3, or the cipher's code, with nothing to free.
int lpv35_frame_parse(const uint8_t *key, uint32_t key_len, const uint8_t *in, uint32_t in_len, lpv35_frame *frame);
// Reads a frame (key null: frame key 2) whose plaintext is JSON: the plaintext length with a new
// text cut after its last '}', or a negative code.
int lpv35_frame_parse_json(const uint8_t *in, uint32_t in_len, const uint8_t *key, char **out);
// A new frame of seq 0 (pal_free): 0, -2, -3 or the cipher's code.
int lpv35_frame_build(const uint8_t *payload, uint32_t len, uint8_t **out, uint32_t *out_len, const uint8_t *key,
                      uint32_t cmd);
// While set, lpv35_frame_serialize does not log its "PARAM ERROR" line.
void lpv35_frame_quiet_set(int quiet);

// The codec module.
typedef void (*LAN_FRAME_RELEASE_CB)(void *data);
int gw_qx_lan_frame_pack(const lan_frame_pack_param *param, uint8_t **out, uint32_t *out_len);
// 0 with the payload (release it with *release): a 3.x frame's decrypted payload with its padding,
// a 3.5 frame's plaintext after its return code (frame key 2). -2, -4 (unknown head) or a code.
int gw_qx_lan_frame_unpack(const uint8_t *in, uint32_t in_len, uint8_t **data, uint32_t *data_len,
                           LAN_FRAME_RELEASE_CB *release);
// As lpv35_frame_parse with a 16-byte key, and ret; a plaintext under 4 bytes gives -2.
int gw_qx_lan_frame_unpack35(const uint8_t *key, const uint8_t *in, uint32_t in_len, lpv35_ret_frame *frame);
int gw_qx_lan_frame_serialize35(const uint8_t *key, uint32_t key_len, const lpv35_frame *frame, uint8_t *out,
                                uint32_t *out_len);
// The 32-bit big-endian command of a LAN frame: at byte 10 of a frame that begins 00 00 66 99,
// at byte 8 of one that begins 00 00 55 AA. 0, or -2 for any other or too short frame.
int gw_qx_lan_frame_get_cmd(const uint8_t *frame, uint32_t len, uint32_t *cmd);
// The cluster's node-search frame (3.5, seq 1, cmd 37, frame key 2) of a zero-terminated text.
int gw_pack_pv35_search_msg(const char *search, uint8_t **out, uint32_t *out_len);
// The keep-alive and master-confirm frame in the gateway's LAN protocol version, under frame key 2.
int gw_qx_lan_frame_key2_pack(const uint8_t *payload, uint32_t len, uint8_t **out, uint32_t *out_len);
int gw_qx_lan_frame_is_v35(const uint8_t *bytes);
// AES-128-GCM without additional data, the tag dropped: 0 or the cipher's code.
int gw_qx_lan_frame_gcm_encrypt(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, uint32_t len, uint8_t *out,
                                uint32_t *out_len);

// The listen server's frame-key-2 frames (3.x with return code, seq 0, cmd 19).
int lan_encrpt_frame_key2(const uint8_t *payload, uint32_t len, uint8_t **out, uint32_t *out_len);
// 0 with the decrypted payload (padding kept, zero byte behind; pal_free), -2 or a decode code.
int lan_decrpt_frame_key2(const uint8_t *in, uint32_t in_len, uint8_t **data, uint32_t *data_len);
