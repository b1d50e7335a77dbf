// Beacon frames: building, encrypting and queueing the gateway's v1 and v2 advertising payloads,
// and the decrypt-and-check of received frames. No lock of its own: callers hold the beacon module
// mutex while they read a device's key and numbers, and v1 messages are built under it and sent
// after it is released (their pauses reach 500 ms per payload).
#include <atomic>
#include <string.h>

#include <mbedtls/base64.h>

#include "ble_master_owner.h"
#include "kora_gw_beacon_protocol.h"
#include "kora_gw_beacon_rpl.h"
#include "kora_gw_bt_mesh_ops.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wake.h"
#include "uni_time.h"

// Turns commands into advertising payloads, and received blocks back into checked plain bytes. The
// v2 calls fill a frame, add CRCs, encrypt and pass it to kora_gw_beacon_adv_send; the v1 calls
// build a beacon_v1_msg first and then play it out with pauses. Both ways end in adv_queue. The
// decrypt functions return 0, or -19 when the CRC over the plain bytes differs.
#define XXTEA_DELTA 0x9E3779B9u
#define V2_FLAGS_SENT 3
#define V1_DELAY_STEP_MS 25

// ---- CRC-8 and XXTEA ----

uint8_t kora_gw_beacon_crc8(const uint8_t *data, uint32_t len)
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < len; i++) {
        crc ^= data[i];
        // Polynomial 0x07, highest bit first, no final XOR: the single byte 0x01 gives 0x07. As
        // crc starts at 0, leading zero bytes do not change the result.
        for (int b = 0; b < 8; b++)
            crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Words are read highest byte first on any CPU: bytes 01 02 03 04 become 0x01020304. words_put
// must mirror this.
static void words_get(uint32_t w[4], const uint8_t *b)
{
    for (int i = 0; i < 4; i++)
        w[i] = (uint32_t)b[4 * i] << 24 | (uint32_t)b[4 * i + 1] << 16 | (uint32_t)b[4 * i + 2] << 8 | b[4 * i + 3];
}

static void words_put(uint8_t *b, const uint32_t w[4])
{
    for (int i = 0; i < 4; i++) {
        b[4 * i] = (uint8_t)(w[i] >> 24);
        b[4 * i + 1] = (uint8_t)(w[i] >> 16);
        b[4 * i + 2] = (uint8_t)(w[i] >> 8);
        b[4 * i + 3] = (uint8_t)w[i];
    }
}

// Reads y, z, sum, k, e and p from the surrounding function. The step after the inner loop uses
// the p that the loop left behind, 3 when encrypting and 0 when decrypting, so p must stay
// untouched there.
#define XXTEA_MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z)))

void kora_gw_beacon_xxtea_encrypt(uint8_t block[16], const uint8_t key[16])
{
    uint32_t v[4], k[4];
    words_get(v, block);
    words_get(k, key);
    const uint32_t n = 4;
    uint32_t rounds = 6 + 52 / n, sum = 0, z = v[n - 1], y, e, p;
    while (rounds--) {
        sum += XXTEA_DELTA;
        e = sum >> 2 & 3;
        for (p = 0; p < n - 1; p++) {
            y = v[p + 1];
            z = v[p] += XXTEA_MX;
        }
        y = v[0];
        z = v[n - 1] += XXTEA_MX;
    }
    words_put(block, v);
}

void kora_gw_beacon_xxtea_decrypt(uint8_t block[16], const uint8_t key[16])
{
    uint32_t v[4], k[4];
    words_get(v, block);
    words_get(k, key);
    const uint32_t n = 4;
    // Starts from the sum encryption ended with, 19 rounds times the delta modulo 2^32, and undoes
    // the words from last to first.
    uint32_t rounds = 6 + 52 / n, sum = rounds * XXTEA_DELTA, y = v[0], z, e, p;
    while (rounds--) {
        e = sum >> 2 & 3;
        for (p = n - 1; p > 0; p--) {
            z = v[p - 1];
            y = v[p] -= XXTEA_MX;
        }
        z = v[n - 1];
        y = v[0] -= XXTEA_MX;
        sum -= XXTEA_DELTA;
    }
    words_put(block, v);
}

// ---- Pauses ----

static void clock_wait(uint32_t ms) { pal_clock_sleep_ms(ms); }

static std::atomic<KORA_BEACON_SLEEP_FN> s_sleep{clock_wait};

void kora_gw_beacon_sleep_set(KORA_BEACON_SLEEP_FN fn) { s_sleep = fn ? fn : clock_wait; }

void kora_gw_beacon_sleep_ms(uint32_t ms) { s_sleep.load()(ms); }

static bool dumps_on(void) { return kora_gw_bt_log_level_get() > 3; }

// ---- v2 ----

static int adv_queue(const uint8_t adv[BEACON_ADV_LEN], uint8_t count)
{
    kora_gw_bt_adv_req r;
    memset(&r, 0, sizeof r);
    r.count = count;
    r.intv_steps = 1;
    r.len = BEACON_ADV_LEN;
    r.data = adv;
    return kora_gw_bt_mesh_beacon_send(&r);
}

int kora_gw_beacon_adv_send(const uint8_t frame[BEACON_V2_FRAME_LEN], uint16_t intv_ms, uint16_t dur_ms)
{
    if (!frame)
        return -2;
    if (!intv_ms || !dur_ms) {
        intv_ms = BEACON_ADV_INTV_MS;
        dur_ms = BEACON_ADV_DUR_MS;
    }
    // Flags element (02 01 06), then an element of 0x1B = 27 bytes: its type 0x03 and the 26 frame
    // bytes. With the length byte that is 3 + 1 + 27 = 31, a full legacy advertisement.
    uint8_t adv[BEACON_ADV_LEN] = {0x02, 0x01, 0x06, 0x1B, 0x03};
    memcpy(adv + 5, frame, BEACON_V2_FRAME_LEN);
    // count holds the repeats after the first send: 100 ms at 20 ms gives 5 sends, so 4. A
    // duration shorter than the interval gives 0, one send.
    uint32_t reps = dur_ms / intv_ms;
    uint8_t count = (uint8_t)(reps ? reps - 1 : 0);
    if (dumps_on())
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "beacon send enc", 64, adv, sizeof adv);
    return adv_queue(adv, count);
}

// The order of steps is part of the format: CRC over the plain body, encryption, frame CRC, mask,
// and last the two low bits of byte 0. A receiver has to clear those bits and lift the mask before
// checking the frame CRC. Each call takes one number from the gateway's counter.
int kora_gw_beacon_v2_send_frame_ex(uint16_t dst, uint8_t sub_cmd, const uint8_t *payload, uint32_t len,
                                    const uint8_t *key, const uint8_t *mask, uint16_t intv_ms, uint16_t dur_ms)
{
    if (!payload || !key || !mask)
        return -2;
    PR_DEBUG("node_addr:0x%04x,sub_cmd:0x%02x", dst, sub_cmd);
    if (dumps_on())
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "beacon send origin", 64, payload, len);
    uint16_t src = 0, sn = 0;
    if (ble_beacon_src_sn_get(&src, &sn, 1) != 0) {
        PR_ERR("can not get beacon source id.");
        return -1;
    }
    PR_DEBUG("source beacon sn:0x%04x", sn);
    uint8_t f[BEACON_V2_FRAME_LEN];
    memset(f, 0, sizeof f);
    uint8_t type = (dst >> 8) == 0xFF ? BEACON_V2_TYPE_GROUP : BEACON_V2_TYPE_DATA;
    f[0] = (uint8_t)(type << 3);
    f[BEACON_V2_OFF_SRC] = (uint8_t)(src >> 8);
    f[BEACON_V2_OFF_SRC + 1] = (uint8_t)src;
    f[BEACON_V2_OFF_DST] = (uint8_t)(dst >> 8);
    f[BEACON_V2_OFF_DST + 1] = (uint8_t)dst;
    f[BEACON_V2_OFF_SN] = (uint8_t)(sn >> 8);
    f[BEACON_V2_OFF_SN + 1] = (uint8_t)sn;
    f[BEACON_V2_OFF_SUB] = sub_cmd;
    uint8_t *body = f + BEACON_V2_OFF_BODY;
    // Longer payloads are cut at 16 bytes; shorter ones keep the zeros of the memset, which count
    // in the CRC.
    memcpy(body, payload, len < 16 ? len : 16);
    f[BEACON_V2_OFF_BCRC] = kora_gw_beacon_crc8(body, 16);
    kora_gw_beacon_xxtea_encrypt(body, key);
    f[BEACON_V2_OFF_FCRC] = kora_gw_beacon_crc8(f, BEACON_V2_OFF_FCRC);
    for (int i = 0; i < 16; i++)
        body[i] ^= mask[i];
    f[0] |= V2_FLAGS_SENT;
    return kora_gw_beacon_adv_send(f, intv_ms, dur_ms);
}

int kora_gw_beacon_v2_send_frame(uint16_t dst, uint8_t sub_cmd, const uint8_t *payload, uint32_t len,
                                 const uint8_t *key, const uint8_t *mask)
{
    return kora_gw_beacon_v2_send_frame_ex(dst, sub_cmd, payload, len, key, mask, 0, 0);
}

// Just the low byte of group is kept, so 5 becomes destination 0xFF05. The gateway key is both
// cipher key and mask.
int kora_gw_beacon_v2_group_frame(uint16_t group, uint8_t sub_cmd, const uint8_t *payload, uint32_t len,
                                  const uint8_t *gw_key)
{
    return kora_gw_beacon_v2_send_frame((uint16_t)(0xFF00 | (group & 0xFF)), sub_cmd, payload, len, gw_key, gw_key);
}

// Hands the gateway key to a device, encrypted with 16 bytes of key1. Unlike a data frame it takes
// no number from the counter, is not masked and leaves the low bits of byte 0 clear.
int kora_gw_beacon_pair_msg_send(const uint8_t mac4[4], uint16_t node_addr, const uint8_t *key1,
                                 const uint8_t *gw_key, uint32_t key_len)
{
    if (!mac4 || !key1 || !gw_key || key_len != 16)
        return -2;
    uint8_t f[BEACON_V2_FRAME_LEN];
    memset(f, 0, sizeof f);
    f[0] = BEACON_V2_TYPE_PAIR_MSG << 3;
    memcpy(f + 1, mac4, 4);
    f[6] = (uint8_t)(node_addr >> 8);
    f[7] = (uint8_t)node_addr;
    f[8] = kora_gw_beacon_crc8(gw_key, 16);
    memcpy(f + 9, gw_key, 16);
    kora_gw_beacon_xxtea_encrypt(f + 9, key1);
    f[BEACON_V2_OFF_FCRC] = kora_gw_beacon_crc8(f, BEACON_V2_OFF_FCRC);
    return kora_gw_beacon_adv_send(f, BEACON_ADV_INTV_MS, BEACON_PAIR_DUR_MS);
}

// Decrypts the body in place, after the caller has lifted the mask. The body is overwritten on -19
// too, so a frame cannot be tried again with another key.
int kora_gw_beacon_v2_frame_decrypt(uint8_t frame[BEACON_V2_FRAME_LEN], const uint8_t *key)
{
    if (!frame || !key)
        return -2;
    kora_gw_beacon_xxtea_decrypt(frame + BEACON_V2_OFF_BODY, key);
    return kora_gw_beacon_crc8(frame + BEACON_V2_OFF_BODY, 16) == frame[BEACON_V2_OFF_BCRC] ? 0 : -19;
}

// ---- v1 ----

int kora_gw_beacon_v1_build(const uint8_t target[6], uint8_t cmd, const uint8_t *payload, uint32_t len,
                            const uint8_t *key, uint32_t sn, beacon_v1_msg *out)
{
    if (!target || !payload || !key || !out || len > BEACON_V1_PAYLOAD_MAX)
        return -2;
    memset(out, 0, sizeof *out);
    // Rounded up to whole packets. An empty payload gives 0 packets, and sending that message does
    // nothing.
    out->packs = (uint8_t)((len + BEACON_V1_PACK_PAYLOAD - 1) / BEACON_V1_PACK_PAYLOAD);
    uint8_t work[2 * BEACON_V1_PACK_PAYLOAD] = {0};
    memcpy(work, payload, len);

    // Repeats after the first send. Later tests win over earlier ones: a ping (command 3, argument
    // 2) gets 3 even for a broadcast target.
    uint8_t count = 11;
    if (memcmp(target, "\xFF\xFF\xFF\xFF\xFF", 5) == 0 || cmd == 8)
        count = 19;
    if (cmd == 3 && len && payload[0] == 2)
        count = 3;
    if (cmd == 2)
        count = 7;
    uint8_t passes = 1;
    // Two packets alternate instead of being repeated one after the other: count 11 becomes 12
    // passes, each sending both packets once with a 25 ms pause.
    if (out->packs == 2) {
        passes = (uint8_t)(count + 1);
        count = 0;
    }
    out->count = count;
    out->passes = passes;
    out->delay_ms = (uint32_t)(count + 1) * V1_DELAY_STEP_MS;

    char name[12];
    size_t olen = 0;
    mbedtls_base64_encode((unsigned char *)name, sizeof name, &olen, target, 6);
    bool ping = cmd == 3 && len && payload[0] == 2;
    if (!ping && dumps_on())
        PR_DEBUG("MAC: %02x:%02x:%02x:%02x:%02x:%02x beacon send len:%d LocalName:%s sn:%d send_times:%d,count:%d,"
                 "interval_steps:%d,delay:%d",
                 target[0], target[1], target[2], target[3], target[4], target[5], (int)len, name, (int)sn,
                 (int)passes, (int)count, 1, (int)out->delay_ms);
    uint8_t tcrc = kora_gw_beacon_crc8(target, 6);
    for (uint8_t i = 0; i < out->packs; i++) {
        uint8_t p[16];
        memset(p, 0, sizeof p);
        // Each packet has its own number, so a two-packet message uses up sn and sn + 1. The low
        // 24 bits are sent.
        uint32_t s = sn + i;
        p[0] = cmd;
        p[1] = tcrc;
        p[2] = (uint8_t)(s >> 16);
        p[3] = (uint8_t)(s >> 8);
        p[4] = (uint8_t)s;
        memcpy(p + 5, work + BEACON_V1_PACK_PAYLOAD * i, BEACON_V1_PACK_PAYLOAD);
        // Byte 13 of a second packet is a CRC over the whole payload, tying both halves together.
        // It must be in place before the packet CRC, which covers bytes 1 to 13.
        if (out->packs == 2 && i == 1)
            p[13] = kora_gw_beacon_crc8(payload, len);
        p[14] = kora_gw_beacon_crc8(p + 1, 13);
        p[15] = (uint8_t)(i + 1 < out->packs);
        // The key command's plain packets are the gateway beacon key itself: never dumped.
        if (!ping && cmd != 2 && dumps_on())
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "beacon send origin", 64, p, sizeof p);
        kora_gw_beacon_xxtea_encrypt(p, key);
        if (!ping && dumps_on())
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "beacon send", 64, p, sizeof p);
        // Flags, the base64 MAC as name (8 characters and type 0x09) and a 128-bit UUID element
        // (type 0x07) carrying the encrypted packet: 3 + 10 + 18 = 31 bytes.
        uint8_t *a = out->adv[i];
        static const uint8_t head[3] = {0x02, 0x01, 0x06};
        memcpy(a, head, 3);
        a[3] = 0x09;
        a[4] = 0x09;
        memcpy(a + 5, name, 8);
        a[13] = 0x11;
        a[14] = 0x07;
        memcpy(a + 15, p, 16);
    }
    return 0;
}

// The high byte is the command. Command 3 sends the low byte as its whole payload and ignores
// payload: 0x0302 is the ping. Other commands drop the low byte.
int kora_gw_beacon_v1_build_code(const uint8_t target[6], uint16_t code, const uint8_t *payload, uint32_t len,
                                 const uint8_t *key, uint32_t sn, beacon_v1_msg *out)
{
    uint8_t cmd = (uint8_t)(code >> 8);
    if (cmd == 3) {
        uint8_t arg = (uint8_t)code;
        return kora_gw_beacon_v1_build(target, cmd, &arg, 1, key, sn, out);
    }
    return kora_gw_beacon_v1_build(target, cmd, payload, len, key, sn, out);
}

// Blocks for passes * packs * delay_ms: 300 ms for one packet with count 11, 600 ms for a pair in
// 12 passes. Returning 0 means played through, whatever the queue answered.
int kora_gw_beacon_v1_msg_send(const beacon_v1_msg *m)
{
    if (!m)
        return -2;
    for (uint8_t pass = 0; pass < m->passes; pass++)
        for (uint8_t i = 0; i < m->packs; i++) {
            adv_queue(m->adv[i], m->count);
            kora_gw_beacon_sleep_ms(m->delay_ms);
        }
    return 0;
}

int kora_gw_beacon_v1_send_frame(const uint8_t target[6], uint8_t cmd, const uint8_t *payload, uint32_t len,
                                 const uint8_t *key, uint32_t sn)
{
    beacon_v1_msg m;
    int r = kora_gw_beacon_v1_build(target, cmd, payload, len, key, sn, &m);
    return r ? r : kora_gw_beacon_v1_msg_send(&m);
}

int kora_gw_beacon_v1_send_code(const uint8_t target[6], uint16_t code, const uint8_t *payload, uint32_t len,
                                const uint8_t *key, uint32_t sn)
{
    beacon_v1_msg m;
    int r = kora_gw_beacon_v1_build_code(target, code, payload, len, key, sn, &m);
    return r ? r : kora_gw_beacon_v1_msg_send(&m);
}

// Works on a copy, so item->block stays as received. The CRC covers the 4-byte number and 10
// parameter bytes, not the flag. The fields are filled even on -19, so use them only after a 0.
int kora_gw_beacon_v1_frame_decrypt(beacon_v1_item *item, const uint8_t *key)
{
    if (!item || !key)
        return -2;
    uint8_t b[16];
    memcpy(b, item->block, 16);
    kora_gw_beacon_xxtea_decrypt(b, key);
    item->sn2 = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    memcpy(item->params, b + 4, 10);
    item->flag = b[15];
    return kora_gw_beacon_crc8(b, 14) == b[14] ? 0 : -19;
}
