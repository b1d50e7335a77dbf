// Cloud and LAN message envelope.
//
// Every message body is the JSON text {"protocol":P,"t":T,"data":D}, built as text (D is copied
// verbatim) and wrapped in a binary envelope chosen by a protocol version text:
//   "2.3" cloud: version(3) seq(4, BE) src(4, BE) reserved(1) nonce(12) AES-128-GCM(body) tag(16);
//         the first 12 bytes are the additional authenticated data, the nonce is the GCM IV.
//   "3.5" LAN:   version(3) zero(4) seq(4, BE) src(4, BE) body, plain (the LAN frame around it is
//         encrypted and authenticated by the LAN service).
// and two older forms still spoken by some peers:
//   "2.1"/"3.1" signed: version(3) signature(16 hex) Base64(AES-128-ECB(body + "s")).
//   "2.2" CRC:   version(3) CRC-32(4, BE, cloud only) seq(4) src(4) AES-128-ECB(body).
// The key is the first 16 bytes of the local key text (a shorter text is padded with zeros).
//
// Every function returns 0 or a negative code; on success the output buffer comes from pal_malloc
// and belongs to the caller (pal_free). On failure the output is null and nothing stays allocated.
#pragma once

#include <stdint.h>

// Targets of an envelope (command sources of the data-point engine).
#define DP_CMD_LAN 0 // LAN service
#define DP_CMD_MQ 1  // cloud MQTT link

// Result codes besides -1 (version or target mismatch, signature mismatch, no brace),
// -2 (null or too short input) and -3 (no memory, "2.3" frame shorter than 40 bytes).
#define COM_PROTOCOL_ERR_CRC (-768)        // CRC form: CRC mismatch
#define COM_PROTOCOL_ERR_FRAME (-912)      // "2.3": other version or non-zero reserved byte
#define COM_PROTOCOL_ERR_REPLAY (-5888)    // replayed (source, sequence)
// Codes of the cipher pass through: MBEDTLS_ERR_CIPHER_AUTH_FAILED (-0x6300) for a tag that does
// not verify (tampered frame or wrong key); -2 for an ECB text that is not whole blocks.

// The envelope of the gateway's own version for the target ("pv" of the description for the
// cloud, "lpv" for the LAN), keyed with the gateway's local key.
int pack_data_with_cmd(uint8_t target, const char *data, int32_t protocol, uint32_t seq, uint8_t **out,
                       int32_t *out_len);
// The NUL-terminated body of an envelope of the gateway's own version for the target.
int parse_data_with_cmd(uint8_t target, const uint8_t *data, int32_t len, char **out);

// The version switch behind the two: target 1 takes only "2.3", target 0 only "3.5".
int com_protocol_pack_by_ver(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                             const char *key, uint8_t **out, int32_t *out_len);
int com_protocol_parse_by_ver(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                              char **out);

// "2.3": the reader checks the tag before anything else of the frame is believed, then the
// replay check on (source, sequence).
int com_protocol_pack_v23(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                          const char *key, uint8_t **out, int32_t *out_len);
int com_protocol_parse_v23(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                           char **out);

// "3.5": the key is taken and not used. Both readers run the replay check: for target 0 (LAN)
// always, for the cloud target only while the time-check switch is on.
int com_protocol_pack_v35(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                          const char *key, uint8_t **out, int32_t *out_len);
int com_protocol_parse_v35(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                           char **out);

// Signed form. Cloud body {"protocol":P,"t":T,"data":D,"s":S}; LAN body: the object D with "t"
// and "s" added. The reader checks the signature against the expected version ver and hands on
// the plaintext with its block padding.
int com_protocol_pack_v21(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                          const char *key, uint8_t **out, int32_t *out_len);
int com_protocol_parse_v21(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                           char **out);

// CRC form. Cloud body {"protocol":P,"t":T,"data":D}; LAN body: the object D with "t" added and
// 0 in place of the CRC. The reader hands on the plaintext cut after its last "}"; sequence and
// source are not checked.
int com_protocol_pack_v22(uint8_t target, const char *ver, const char *data, int32_t protocol, uint32_t seq,
                          uint32_t src, const char *key, uint8_t **out, int32_t *out_len);
int com_protocol_parse_v22(uint8_t target, const char *ver, const uint8_t *data, int32_t len, const char *key,
                           char **out);

// The replay check of the readers (mqc_seq_check, mqc_seq_ring_check) belongs to the cloud MQTT
// layer, which keeps the ring.
#include "mqc_app.h"
