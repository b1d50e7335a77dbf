// Gateway MQTT frame codec: the cloud envelope packed with another gateway's protocol version and
// local key, so that a command sent through the cloud reaches that gateway in the form it reads.
//
// Versions "2.1", "2.2" and "2.3" are the envelopes of com_protocol.h (in "2.2" the source is 0);
// "2.0" is a JSON text:
//   {"data":"H","gwId":"I","protocol":P,"pv":"2.0","sign":"G","t":T}
// H the upper-case hex of AES-128-ECB(D), G the MD5 hex of
//   "data=" H "||gwId=" I "||protocol=" P' "||pv=2.0||t=" T "||" K.
// An extra text E (a sequence of JSON members, or null) is added to the body of "2.1" to "2.3".
//
// Results: 0, and the output (pal_malloc, the caller frees it with pal_free); or -1 (target not 1,
// unknown version, bad signature, no brace), -2 (null argument), -3 (no memory), -6 ("2.0" text
// that is not JSON or has no "data"), or the envelope readers' and the cipher's codes.
#pragma once

#include <stdint.h>

int gw_mq_frame_pack(uint8_t target, const char *ver, const char *data, const char *extra, int32_t protocol,
                     uint32_t seq, const char *gw_id, const char *key, uint8_t **out, int32_t *out_len);
int gw_mq_frame_unpack(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                       char **out);

// "2.0": gw_id at most 25 characters, key at most 16 are used.
int gw_mq_frame_pack_v20(const char *data, int32_t protocol, const char *gw_id, const char *key, uint8_t **out,
                         int32_t *out_len);
// The text {"data":<plaintext up to its last "}">,"gwId":..,"protocol":..,"sign":..,"t":..}.
int gw_mq_frame_unpack_v20(const uint8_t *data, int32_t len, const char *key, char **out);

int gw_mq_frame_pack_v21(const char *data, const char *extra, int32_t protocol, uint32_t seq, const char *key,
                         uint8_t **out, int32_t *out_len);
int gw_mq_frame_pack_v22(const char *data, const char *extra, int32_t protocol, uint32_t seq, const char *key,
                         uint8_t **out, int32_t *out_len);
int gw_mq_frame_pack_v23(const char *data, const char *extra, int32_t protocol, uint32_t seq, const char *key,
                         uint8_t **out, int32_t *out_len);

int gw_mq_frame_unpack_v21(const uint8_t *data, int32_t len, const char *key, char **out);
int gw_mq_frame_unpack_v22(const uint8_t *data, int32_t len, const char *key, char **out);
// Without the replay check: the same frame reads the same twice.
int gw_mq_frame_unpack_v23(const uint8_t *data, int32_t len, const char *key, char **out);

// Upper-case hex of len bytes in a new NUL-terminated text; null without memory.
char *gw_mq_frame_bin_to_hex(const uint8_t *bin, uint32_t len);
// (n + 1) / 2 bytes from n hex digits of either case (an odd last digit is the high half of the
// last byte); -2 for a null argument, -3 without memory.
int gw_mq_frame_hex_to_bin(const char *hex, uint8_t **out, uint32_t *out_len);
