// Parsing of the kit's advertising data and the broadcast data points.
#include <mbedtls/ccm.h>
#include <stdio.h>
#include <string.h>

#include "ble_ad.h"
#include "ble_adv.h"
#include "ble_master_cbs.h"
#include "kora_bt_gw_svc.h"
#include "ble_master_log.h"
#include "pal_log.h"
#include "qx_blep.h"

// Turns raw advertising bytes into two kinds of result: a device description filled by
// kora_ble_broadcast_parse, and data points delivered by kora_ble_master_adv_report. Both walk the
// AD structures through ad_walk with a visitor of their own. The description gathers fields across
// several structures, so their order in the packet matters. The data-point path goes from finding
// the service data, through splitting the frame in ble_adv, to the device lookup, decryption and
// counter check in kora_ble_master_adv_dp_proc, and ends at the registered callback.
#define AD_FLAGS 0x01
#define AD_UUID16_INCOMPLETE 0x02
#define AD_UUID16_COMPLETE 0x03
#define AD_NAME_COMPLETE 0x09
#define AD_SERVICE_DATA16 0x16
#define AD_MANUFACTURER 0xFF


static uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Service data (UUID first), len bytes.
static int parse_service_data(ble_broadcast_info *b, const uint8_t *d, uint32_t len)
{
    if (len < 2) {
        PR_WARN("unknown servic id:%d", 0);
        return -1;
    }
    b->service_uuid = le16(d);
    if (b->service_uuid == BLE_UUID_KIT_A201) {
        // The byte after the UUID selects the payload size: 0 needs 8 bytes (2 + 1 + 8 = 11 in
        // all), 1 needs 16 (2 + 1 + 16 = 19). Other combinations are refused, so sd_len below is 8
        // or 16.
        int ok = 0;
        if (len < 11)
            PR_TRACE("Invalid pid or product key,data_len:%d.", (int)len);
        else if ((d[2] == 0 && len == 11) || (d[2] == 1 && len == 19))
            ok = 1;
        else
            PR_TRACE("Invalid pid/pkey:%d,data_len:%d.", d[2], (int)len);
        if (!ok) {
            if (kora_gw_bt_log_level_get() > LOG_LEVEL_DEBUG)
                PR_HEX_DUMP(LOG_LEVEL_TRACE, "service data:", 64, d, (int)len);
            return -1;
        }
        // Unlike the FD50 branch, which keeps its frame control bytes in service_data, this one
        // drops the selector byte along with the UUID.
        b->sd_len = (uint8_t)(len - 3);
        memcpy(b->service_data, d + 3, b->sd_len);
        return 1;
    }
    if (b->service_uuid == BLE_UUID_KIT_FD50) {
        if (len < 4 || len > 31) {
            PR_TRACE("Invalid element record,data_len:%d.", (int)len);
            return -1;
        }
        b->sd_len = (uint8_t)(len - 2);
        memcpy(b->service_data, d + 2, b->sd_len);
        uint16_t fc = be16(d + 2);
        uint8_t ver = (uint8_t)(fc >> 12);
        uint8_t ext = 0;
        // Only version 5 carries an extension byte after the frame control, so a 4-byte record of
        // that version is too short; for the others ext stays 0.
        if (ver == 5) {
            if (len == 4)
                return -1;
            ext = d[4];
        }
        // The flags come from the unmasked word. For fc 0x5808 the version is 5, bond (bit 11) is
        // 1, safe_enc_use_flag (bit 3) is 1, and safe_enc_flag (bit 2) and fc9_flag are 0.
        b->frame_ctrl = fc & 0xFFFC;
        b->ext = ext & 0xE0;
        b->safe_enc_flag = (fc >> 2) & 1;
        b->safe_enc_use_flag = (fc >> 3) & 1;
        b->bond = (fc >> 11) & 1;
        b->fc9_flag = (fc >> 9) & 1;
        b->version = ver;
        if (ext & 0x40)
            b->connectivity = 1;
        uint8_t f65 = (fc >> 5) & 3;
        b->ext_flag = (f65 == 2 || ver > 5 || ver < 3 || (ext & 0x40)) ? 1 : 0;
        PR_TRACE("connectivity:%d,version:%d,roaming:%d", (ext >> 6) & 1, f65, ver);
        return 1;
    }
    PR_WARN("unknown servic id:%d", b->service_uuid);
    return -1;
}

// Picks the layout by service_uuid, so a UUID list or service data of the kit must have come
// earlier in the packet. Foreign or very short data answers 1 and does not end the walk; malformed
// kit data answers -1, which does. Fields already written stay in the record on failure.
static int parse_manufacturer(ble_broadcast_info *b, const uint8_t *d, uint32_t len)
{
    if (len < 2)
        return 1;
    b->company_id = le16(d);
    if (b->company_id != BLE_COMPANY_KIT)
        return 1; // foreign manufacturer data
    uint8_t flags;
    if (b->service_uuid == BLE_UUID_KIT_A201) {
        if (len != 24)
            return -1;
        b->com_ability = be16(d + 5);
        flags = d[2];
        b->bond = flags >> 7 & 1;
        b->fc9_flag = flags & 1;
        b->safe_enc_flag = flags >> 5 & 1;
        b->safe_enc_use_flag = flags >> 6 & 1;
        b->version = d[3];
        b->id_type = d[4];
        memcpy(b->id, d + 8, 16);
    } else if (b->service_uuid == BLE_UUID_KIT_FD50) {
        if (len <= 11) {
            PR_DEBUG("data_len:%d", (int)len);
            return -1;
        }
        b->com_ability = be16(d + 3);
        b->id_type = d[2];
        flags = d[5];
        // A 6-byte id fills only part of the field; clearing it first leaves zeros behind the id.
        memset(b->id, 0, sizeof(b->id));
        // Type 6 carries a zero byte and six raw bytes, stored as 12 upper-case hex characters:
        // 0x4F becomes '4' then 'F'. Types 0 to 5 are copied as they are, 6 bytes for length 12
        // and 16 for length 22.
        if (b->id_type == 6) {
            if (len != 13 || d[6] != 0)
                return -1;
            static const char hx[] = "0123456789ABCDEF";
            for (int i = 0; i < 6; i++) {
                b->id[2 * i] = (uint8_t)hx[d[7 + i] >> 4];
                b->id[2 * i + 1] = (uint8_t)hx[d[7 + i] & 15];
            }
        } else if (b->id_type <= 5 && (len == 12 || len == 22)) {
            memcpy(b->id, d + 6, len - 6);
        } else {
            return -1;
        }
    } else {
        return -1;
    }
    b->mf_bit2 = flags >> 2 & 1;
    if (b->com_ability != 1 && b->com_ability != 0x40)
        return -1;
    // Matters for the A201 layout, which takes id_type unchecked; the FD50 branch has already
    // refused types above 6.
    if (b->id_type > 6)
        return -1;
    return 1;
}

typedef int (*ad_visit)(uint8_t type, const uint8_t *d, uint32_t len, void *arg);

typedef struct {
    ad_visit visit;
    void *arg;
    int last;
} ad_walk_arg;

static int ad_walk_step(uint8_t type, const uint8_t *d, uint32_t len, void *arg)
{
    ad_walk_arg *w = (ad_walk_arg *)arg;
    // Each visit overwrites last, so when nothing stops the walk early the caller gets the answer
    // for the final structure, not a summary of all of them.
    w->last = w->visit(type, d, len, w->arg);
    return w->last < 0 || w->last == 2;
}

// Walks the AD structures, skipping zero lengths and stopping before one that runs past the data.
// Returns the visitor's last result, its first negative one, or -1 when none was visited; a
// visitor result of 2 stops the walk with 2.
static int ad_walk(const uint8_t *data, uint32_t len, ad_visit visit, void *arg)
{
    ad_walk_arg w = {visit, arg, -1};
    ble_ad_walk(data, len, BLE_AD_ZERO_SKIP, ad_walk_step, &w);
    return w.last;
}

// Only the first UUID of a list is read. kind follows the latest structure that sets it: a
// complete list with some other UUID puts it back to 0, and manufacturer data after that is passed
// over with 1.
static int broadcast_visit(uint8_t type, const uint8_t *d, uint32_t len, void *arg)
{
    ble_broadcast_info *b = (ble_broadcast_info *)arg;
    switch (type) {
    case AD_UUID16_INCOMPLETE:
        if (len >= 2) {
            b->service_uuid = le16(d);
            b->kind = (b->service_uuid == BLE_UUID_KIT_A201 || b->service_uuid == BLE_UUID_KIT_FD50) ? 16 : 0;
        }
        return 0;
    case AD_UUID16_COMPLETE:
        if (len >= 2) {
            b->list_uuid = le16(d);
            b->kind = b->list_uuid == BLE_UUID_MESH_PROV ? 18 : b->list_uuid == BLE_UUID_MESH_PROXY ? 20 : 0;
        }
        return 0;
    case AD_SERVICE_DATA16:
        b->kind = 16;
        return parse_service_data(b, d, len);
    case AD_MANUFACTURER:
        return b->kind == 16 ? parse_manufacturer(b, d, len) : 1;
    default: // flags, name and the rest
        return 0;
    }
}

int kora_ble_broadcast_parse(ble_broadcast_info *info, const uint8_t *data, uint32_t len)
{
    if (!info || !data) {
        printf("len: %d\n", (int)len);
        return -1;
    }
    memset(info, 0, sizeof(*info));
    int r = ad_walk(data, len, broadcast_visit, info);
    if (r == -1 && len == 0)
        printf("len: %d\n", (int)len);
    return r;
}

// Splits one service data record, whose first two bytes (the UUID) are skipped unchecked. A result
// of 0 does not prove that data points were found: a record that ends early at a field boundary
// also gives 0 and leaves frame untouched, so callers must clear frame beforehand.
int ble_adv(const uint8_t *sd, uint32_t len, ble_adv_frame *frame)
{
    if (!sd || !frame || len < 4)
        return -2;
    uint32_t pos = 2;
    uint16_t fc = be16(sd + pos);
    pos += 2;
    // Bit 8 announces an id: one byte that is not read, a length byte, then the id itself. It is
    // only stepped over; with an 8-byte id pos goes from 4 to 14.
    if (fc & 0x100) {
        if (pos + 2 > len)
            return -2;
        uint8_t id_len = sd[pos + 1];
        if (id_len != 8 && id_len != 16) {
            PR_ERR("Invalid id len:%d", id_len);
            return -2;
        }
        pos += 2u + id_len;
        if (pos > len)
            return -2;
    }
    uint8_t ext = 0;
    if ((fc >> 12) == 5) {
        if (pos >= len)
            return 0;
        ext = sd[pos++];
    }
    int b7 = (fc >> 7) & 1, b5 = (ext >> 5) & 1;
    // Exactly one of frame control bit 7 and extension bit 5 must be set. Without an extension
    // byte ext is 0, so bit 7 has to be 1.
    if (b7 == b5) {
        PR_ERR("dp flag err:%d,%d", b7, b5);
        return -1;
    }
    if (pos == len)
        return 0;
    if (len - pos < 5)
        return -2;
    // Five bytes precede the data points: the encryption type in the top three bits of the first,
    // then a big-endian 32-bit counter.
    uint8_t enc = sd[pos] >> 5;
    uint32_t counter = (uint32_t)sd[pos + 1] << 24 | (uint32_t)sd[pos + 2] << 16 | (uint32_t)sd[pos + 3] << 8 | sd[pos + 4];
    pos += 5;
    PR_TRACE("[ble_adv] encrypt_type:%d\r\n", enc);
    if (pos == len)
        return 0;
    uint32_t rest = len - pos, dp_len = rest;
    // An encrypted record ends with a 4-byte MIC and needs at least one data byte before it. With
    // len 20 and pos 10, rest is 10, dp_len is 6 and the MIC starts at offset 16.
    if (enc != 0) {
        if (rest < 5) {
            PR_WARN("No mic data.");
            return -2;
        }
        dp_len = rest - 4;
    }
    if (dp_len > BLE_ADV_DP_MAX)
        return -2;
    frame->encrypt_type = enc;
    // The unmasked word is kept because the nonce is built from all 16 bits; fc loses the low two.
    frame->fc_raw = fc;
    frame->fc = fc & 0xFFFC;
    frame->ext = ext & 0xE0;
    frame->counter = counter;
    memcpy(frame->dp, sd + pos, dp_len);
    frame->dp_len = (uint8_t)dp_len;
    if (enc != 0)
        memcpy(frame->mic, sd + len - 4, 4);
    return 0;
}

typedef struct {
    ble_adv_frame *frame;
    int result;
} find_arg;

static int find_visit(uint8_t type, const uint8_t *d, uint32_t len, void *arg)
{
    if (type != AD_SERVICE_DATA16)
        return 0;
    find_arg *f = (find_arg *)arg;
    f->result = ble_adv(d, len, f->frame);
    // Ends the walk at the first service data record, whatever its UUID. The parse code travels in
    // result, since the walk's own return value only tells that a record was met.
    return 2;
}

int kora_ble_adv_frame_find(const uint8_t *data, uint8_t len, ble_adv_frame *frame)
{
    find_arg f = {frame, -6};
    if (!data || !frame)
        return -6;
    if (ad_walk(data, len, find_visit, &f) != 2)
        return -6;
    return f.result;
}

// AES-128-CCM under the MD5 of the material, without associated data. Returns 0 or the mbedtls
// code, and on failure clears out so that no unverified plaintext remains.
int qx_blep_adv_decrypt(const uint8_t *material, uint32_t mlen, uint16_t fc, uint32_t counter, const uint8_t *in,
                        uint32_t len, uint8_t *out, const uint8_t *mic, uint32_t mic_len)
{
    uint8_t key[16], nonce[12];
    qx_blep_md5(material, mlen, key);
    // The 12-byte nonce is frame control and counter, big-endian, written twice: fc 0x5080 and
    // counter 1 give 50 80 00 00 00 01 two times. A change to either value therefore makes the MIC
    // check fail.
    for (int k = 0; k < 2; k++) {
        nonce[6 * k] = (uint8_t)(fc >> 8);
        nonce[6 * k + 1] = (uint8_t)fc;
        nonce[6 * k + 2] = (uint8_t)(counter >> 24);
        nonce[6 * k + 3] = (uint8_t)(counter >> 16);
        nonce[6 * k + 4] = (uint8_t)(counter >> 8);
        nonce[6 * k + 5] = (uint8_t)counter;
    }
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    int r = mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (r == 0)
        r = mbedtls_ccm_auth_decrypt(&ctx, len, nonce, sizeof(nonce), nullptr, 0, in, out, mic, mic_len);
    mbedtls_ccm_free(&ctx);
    memset(key, 0, sizeof(key));
    if (r != 0 && len)
        memset(out, 0, len);
    return r;
}

// Returns 0 both for a delivered frame and for one dropped because the device is roaming or its
// counter is not accepted; neither drop changes the stored counter.
int kora_ble_master_adv_dp_proc(const uint8_t mac[6], ble_adv_frame *frame)
{
    if (!mac || !frame)
        return -2;
    if (frame->dp_len > BLE_ADV_DP_MAX) {
        PR_ERR("Invalid dp len:%d.", frame->dp_len);
        return -2;
    }
    PR_TRACE("encrypt_type:%d,frame_ctrl:0x%04x,frame_counter:0x%08x", frame->encrypt_type, frame->fc_raw,
             frame->counter);
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_DEBUG)
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "adv data:", 64, frame->dp, frame->dp_len);
    ble_gw_dev_entry e;
    memset(&e, 0, sizeof(e));
    int r = kora_ble_dev_get_by_mac(mac, &e);
    if (r != 0) {
        PR_ERR(MAC_FMT "failed,rt:%d.", MAC_ARGS(mac), r);
        return r;
    }
    if (e.is_roam) {
        PR_DEBUG(MAC_FMT "roaming dev dp,do not process,is_roam:%d.", MAC_ARGS(mac), e.is_roam);
        return 0;
    }
    e.dev_id[sizeof(e.dev_id) - 1] = 0;
    uint8_t material[16];
    uint32_t mlen = 0;
    if (frame->encrypt_type == 1) {
        kora_bt_subdev_info dev;
        memset(&dev, 0, sizeof(dev));
        if (kora_bt_svc_subdev_get(e.dev_id, &dev) != 0) {
            PR_ERR("uuid: %s not exist.", e.dev_id);
            return -1;
        }
        dev.sm_dev_key[sizeof(dev.sm_dev_key) - 1] = 0;
        size_t klen = strlen(dev.sm_dev_key);
        if (klen == 0) {
            PR_ERR("uuid:%s login key not exist.", e.dev_id);
            return -1;
        }
        // The key text's characters are used directly, not decoded from hex. Frame control bit 3
        // selects 16 or 6 of them, and a shorter text is filled up with zeros.
        mlen = (frame->fc_raw & 0x08) ? 16 : 6;
        memset(material, 0, sizeof(material));
        memcpy(material, dev.sm_dev_key, klen < mlen ? klen : mlen);
        memset(&dev, 0, sizeof(dev));
    } else if (frame->encrypt_type == 2) {
        r = gw_beacon_key_get(material, sizeof(material));
        if (r != 0)
            return r;
        mlen = 16;
    } else if (frame->encrypt_type != 0) {
        return -4;
    }
    uint8_t dp[BLE_ADV_DP_MAX];
    // Unencrypted frames are reported from this copy; decryption overwrites it and leaves the
    // caller's frame as it was.
    memcpy(dp, frame->dp, frame->dp_len);
    if (frame->encrypt_type != 0) {
        r = qx_blep_adv_decrypt(material, mlen, frame->fc_raw, frame->counter, frame->dp, frame->dp_len, dp,
                                frame->mic, 4);
        memset(material, 0, sizeof(material));
        if (r != 0) {
            PR_ERR("ret:%d", r);
            return r;
        }
    }
    // Checked only after decryption, so an encrypted frame with a bad MIC never reaches the
    // counter functions.
    if (kora_ble_dev_seq_check(mac, frame->counter) != 1)
        return 0; // replayed or old frame
    PR_DEBUG(MAC_FMT "vaild frame_counter:%d", MAC_ARGS(mac), (int)frame->counter);
    ble_master_cbs cbs = ble_master_cbs_get();
    if (cbs.adv_dp_report_cb)
        cbs.adv_dp_report_cb(&e, dp, frame->dp_len, (frame->ext >> 5) & 1);
    // Stored after the callback returns, and also when no callback is registered.
    kora_ble_dev_seq_set(mac, frame->counter);
    return 0;
}

int kora_ble_master_adv_report(const uint8_t mac[6], const uint8_t *data, uint8_t len)
{
    ble_adv_frame f;
    // Needed because the search can return 0 without filling the frame; it then goes on as type 0
    // with counter 0 and no data instead of stack contents.
    memset(&f, 0, sizeof(f));
    int r = kora_ble_adv_frame_find(data, len, &f);
    if (r != 0)
        return r;
    return kora_ble_master_adv_dp_proc(mac, &f);
}
