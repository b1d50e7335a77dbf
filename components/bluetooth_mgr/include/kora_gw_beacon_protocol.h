// Beacon frames: the v1 and v2 advertising layouts, XXTEA on one 16-byte block with big-endian
// words, CRC-8 (polynomial 0x07, no reflection, no final XOR), building and queueing the gateway's
// payloads, and the decrypt-and-check of received frames.
#pragma once

#include <stdint.h>

#define BEACON_V2_FRAME_LEN 26
#define BEACON_ADV_LEN 31
#define BEACON_V1_PAYLOAD_MAX 17
#define BEACON_V1_PACK_PAYLOAD 9

// v2 frame types (header bits 7..3).
#define BEACON_V2_TYPE_DATA 1
#define BEACON_V2_TYPE_GROUP 2
#define BEACON_V2_TYPE_PAIR_REQ 17
#define BEACON_V2_TYPE_PAIR_MSG 18
#define QX_BEACON_V2_CMD_PROV_RESULT 19

// v2 frame offsets.
#define BEACON_V2_OFF_SRC 1
#define BEACON_V2_OFF_DST 3
#define BEACON_V2_OFF_SN 5
#define BEACON_V2_OFF_SUB 7
#define BEACON_V2_OFF_BCRC 8
#define BEACON_V2_OFF_BODY 9
#define BEACON_V2_OFF_FCRC 25

// Default advertising timing of v2 frames, the pair message's and the short form's.
#define BEACON_ADV_INTV_MS 25
#define BEACON_ADV_DUR_MS 300
#define BEACON_PAIR_DUR_MS 500
#define BEACON_EX_INTV_MS 15
#define BEACON_EX_DUR_MS 75

uint8_t kora_gw_beacon_crc8(const uint8_t *data, uint32_t len);
void kora_gw_beacon_xxtea_encrypt(uint8_t block[16], const uint8_t key[16]);
void kora_gw_beacon_xxtea_decrypt(uint8_t block[16], const uint8_t key[16]);

int kora_gw_beacon_adv_send(const uint8_t frame[BEACON_V2_FRAME_LEN], uint16_t intv_ms, uint16_t dur_ms);
int kora_gw_beacon_v2_send_frame(uint16_t dst, uint8_t sub_cmd, const uint8_t *payload, uint32_t len,
                                 const uint8_t *key, const uint8_t *mask);
int kora_gw_beacon_v2_send_frame_ex(uint16_t dst, uint8_t sub_cmd, const uint8_t *payload, uint32_t len,
                                    const uint8_t *key, const uint8_t *mask, uint16_t intv_ms, uint16_t dur_ms);
int kora_gw_beacon_v2_group_frame(uint16_t group, uint8_t sub_cmd, const uint8_t *payload, uint32_t len,
                                  const uint8_t *gw_key);
int kora_gw_beacon_pair_msg_send(const uint8_t mac4[4], uint16_t node_addr, const uint8_t *key1,
                                 const uint8_t *gw_key, uint32_t key_len);

// A v1 message made ready to go out: its one or two encrypted advertising payloads, the repeat
// count of each, the passes over them and the pause after each payload. Built under the caller's
// lock (key and sequence number), sent after it is released.
typedef struct {
    uint8_t adv[2][BEACON_ADV_LEN];
    uint8_t packs;
    uint8_t count;
    uint8_t passes;
    uint32_t delay_ms;
} beacon_v1_msg;

// 0, -2 without payload or key or over 17 bytes. A length of 0 builds no packet.
int kora_gw_beacon_v1_build(const uint8_t target[6], uint8_t cmd, const uint8_t *payload, uint32_t len,
                            const uint8_t *key, uint32_t sn, beacon_v1_msg *out);
// The same from a send code (command in the high byte; command 3 carries the low byte alone).
int kora_gw_beacon_v1_build_code(const uint8_t target[6], uint16_t code, const uint8_t *payload, uint32_t len,
                                 const uint8_t *key, uint32_t sn, beacon_v1_msg *out);
// Queues every pass of the message, pausing after each payload on the gateway clock; 0.
int kora_gw_beacon_v1_msg_send(const beacon_v1_msg *m);
// Build and send: 0, -2.
int kora_gw_beacon_v1_send_frame(const uint8_t target[6], uint8_t cmd, const uint8_t *payload, uint32_t len,
                                 const uint8_t *key, uint32_t sn);
int kora_gw_beacon_v1_send_code(const uint8_t target[6], uint16_t code, const uint8_t *payload, uint32_t len,
                                const uint8_t *key, uint32_t sn);

// A queued v1 frame: its frame control byte and 16-byte block, and what the decryption yields.
typedef struct {
    uint8_t head;
    uint8_t block[16];
    uint32_t sn2;
    uint8_t params[10];
    uint8_t flag;
} beacon_v1_item;

// Body of a received v2 frame (mask already removed) decrypted in place: 0, -19 body CRC, -2.
int kora_gw_beacon_v2_frame_decrypt(uint8_t frame[BEACON_V2_FRAME_LEN], const uint8_t *key);
int kora_gw_beacon_v1_frame_decrypt(beacon_v1_item *item, const uint8_t *key);

// The pause of v1 sends: by default a wait on the gateway's monotonic clock; tests put their own.
typedef void (*KORA_BEACON_SLEEP_FN)(uint32_t ms);
void kora_gw_beacon_sleep_set(KORA_BEACON_SLEEP_FN fn);
void kora_gw_beacon_sleep_ms(uint32_t ms);
