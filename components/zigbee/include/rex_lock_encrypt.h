// Zigbee gateway core: the rex lock line's frames on cluster 0x0FA0 (command 0, command type 3).
// Inner frame: command, second byte, data length n, 16, sequence (16 bits BE), UTC seconds (32
// bits BE), n data bytes. Request: kind, request type, payload length, payload (the inner frame,
// AES-128-ECB with PKCS#7 padding when the kind is 17). On the air a frame counter byte precedes
// the request. The session key's 8-character constant is a setting without built-in value
// ("rex_session_const" in /appconfigs/zigbee_lock.json); unset, the exchanges needing it stay off.
#pragma once

#include <stdint.h>

#define REX_CLUSTER 0x0FA0
#define REX_KIND_ENCRYPT 17
#define REX_REQ_BASE_KEY 5
#define REX_REQ_RANDOM_A 1
#define REX_REQ_CMD 3
#define REX_CMD_BASE_KEY 0x56
#define REX_CMD_RANDOM_A 0x55
#define REX_DATA_MAX 128
#define REX_REQUEST_MAX (3 + REX_DATA_MAX + 10 + 16)
#define REX_SETTINGS_FILE "/appconfigs/zigbee_lock.json"

// Base key: MD5 of the PAN id as 4 upper-case hex digits (low byte first), the last 8 bytes of the
// network key and the last 4 characters of the device address. 0, -2.
int rex_encrypt_gen_base_key(uint16_t pan_id, const uint8_t nwk_key[16], const char *addr, uint8_t out[16]);
// The line's sequence number: 2 first, 1 after 65000.
uint16_t rex_encrypt_next_seq(void);
// The air byte of a frame counter value (the counter wraps at 256, the byte is taken modulo 127).
uint8_t rex_encrypt_frame_byte(uint8_t counter);
// The next frame counter value.
uint8_t rex_encrypt_frame_counter_next(void);
// The request (kind, type, length, payload) into out (REX_REQUEST_MAX bytes): its length, or -2
// (bad argument or over 128 data bytes), -1 (encryption error). key: 16 bytes, used for kind 17.
int rex_encrypt_get_request(uint8_t kind, uint8_t type, uint8_t cmd, uint8_t second, const uint8_t *data, int n,
                            const uint8_t *key, uint16_t seq, uint32_t utc, uint8_t *out);
// The base-key request of a lock (type 5, encrypted with the upper-case address).
int rex_encrypt_base_key_request(const char *addr, const uint8_t base_key[16], uint16_t seq, uint32_t utc,
                                 uint8_t *out);
// Decrypts a payload with key (PKCS#7 checked): the plain length, or -1.
int rex_encrypt_decode(const uint8_t *in, int n, const uint8_t key[16], uint8_t *out);
// Session key = random A, random B, the 8-character constant: 0, or -1 while the setting is unset.
int rex_encrypt_session_key(const uint8_t ra[4], const uint8_t rb[4], uint8_t out[16]);
// Reads the setting file (logical path): 0 when the constant is set, -1 otherwise (logged).
int rex_encrypt_settings_load(const char *path);
