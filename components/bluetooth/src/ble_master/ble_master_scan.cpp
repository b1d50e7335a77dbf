// Advertisement screening: the scan record of a device to connect, and the check of any
// advertisement for the kit's devices and their broadcast identity.
#include <string.h>

#include "ble_ad.h"
#include "ble_adv.h"
#include "ble_master.h"
#include "ble_master_owner.h"
#include "ble_master_scan.h"
#include "kora_bt_gw_svc.h"
#include "ble_master_log.h"
#include "pal_log.h"
#include "qx_blep.h"

static_assert(sizeof(ble_master_scan_info) == 192, "scan record layout");
static_assert(sizeof(ble_master_adv_check) == 24, "check record layout");


int kora_ble_master_cloud_check(uint16_t com_ability)
{
    if (!(com_ability & 0x40))
        return 0;
    return ble_master_cloud_stat_get() == 1 ? 0 : -5;
}

int kora_ble_master_scan_info_get(const ble_master_scan_report *rep, ble_master_scan_info *out)
{
    if (!rep || !out || rep->kind != 2 || !rep->data) {
        PR_TRACE("Wrong Parameters");
        return -2;
    }
    ble_broadcast_info b;
    if (kora_ble_broadcast_parse(&b, rep->data, rep->len) < 0 || b.kind != 16)
        return -1;
    uint8_t flags = (uint8_t)(b.kind | (rep->addr_type == 1 ? 0x40 : 0x80));
    PR_TRACE(MAC_FMT "ble server flag bond =%d, id_flag=%d", MAC_ARGS(rep->mac), (b.frame_ctrl >> 11) & 1,
             (b.frame_ctrl >> 8) & 1);
    if (b.id_type <= 5) {
        uint8_t plain[16];
        qx_blep_id_decrypt(b.service_data, b.sd_len, b.id, plain);
        memcpy(b.id, plain, 16);
    }
    if (b.service_uuid == BLE_UUID_KIT_FD50)
        memmove(b.service_data, b.service_data + 4, sizeof(b.service_data) - 4);
    if (b.com_ability == 0x40 && b.bond == 0) {
        PR_TRACE(MAC_FMT "binding is not supported by ble. com_ability:0x%x", MAC_ARGS(rep->mac), b.com_ability);
        return -4;
    }
    if (kora_ble_master_cloud_check(b.com_ability) != 0) {
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_DEBUG(MAC_FMT "ble device disable scan process, com_ablility=0x%x", MAC_ARGS(rep->mac), b.com_ability);
        return -5;
    }
    static const uint8_t zero[16] = {0};
    if (memcmp(b.id, zero, 16) == 0) {
        PR_ERR("uuid is 0!");
        return -2;
    }
    if (b.version <= 2) {
        PR_ERR("Not Support this ble version");
        return -2;
    }
    out->connectivity = b.connectivity;
    out->ext_flag = b.ext_flag;
    out->bond = b.bond;
    memcpy(out->mac, rep->mac, 6);
    out->adv_flags = flags;
    out->version = b.version;
    out->fc9_flag = b.fc9_flag;
    out->mf_bit2 = b.mf_bit2;
    out->id_type = b.id_type;
    memset(out->uuid, 0, sizeof(out->uuid));
    memcpy(out->uuid, b.id, 16);
    memcpy(out->pid, b.service_data, 8);
    out->com_ability = b.com_ability;
    out->safe_enc_flag = b.safe_enc_flag;
    out->safe_enc_use_flag = b.safe_enc_use_flag;
    return 0;
}

// The broadcast identity of a bound version-5 device, against the stored device: sets id_mismatch.
static void identity_check(const uint8_t *sd, uint32_t len, uint16_t fc, const uint8_t mac[6],
                           ble_master_adv_check *chk)
{
    ble_gw_dev_entry e;
    kora_bt_subdev_info dev;
    memset(&e, 0, sizeof(e));
    memset(&dev, 0, sizeof(dev));
    if (kora_ble_dev_get_by_mac(mac, &e) != 0)
        return;
    e.dev_id[sizeof(e.dev_id) - 1] = 0;
    if (kora_bt_svc_subdev_get(e.dev_id, &dev) != 0)
        return;
    uint8_t id_len = sd[3] & 0x1F;
    if (len <= 3 || id_len != 8 || !(id_len < len - 3))
        return;
    // The 16 characters of the device id from its sixth on.
    char tail[17] = {0};
    size_t idl = strnlen(e.dev_id, sizeof(e.dev_id));
    if (idl > 5)
        memcpy(tail, e.dev_id + 5, idl - 5 > 16 ? 16 : idl - 5);
    uint8_t key[16];
    if (fc & 0x08) {
        qx_blep_md5((const uint8_t *)dev.sm_sec_key, 16, key);
    } else {
        memcpy(key, dev.sm_dev_key, 6);
        memcpy(key + 6, tail, 10);
    }
    uint8_t enc[64];
    int ok = qx_blep_hex_ecb_enc(key, (const uint8_t *)tail, 16, enc) == 1;
    memset(key, 0, sizeof(key));
    memset(&dev, 0, sizeof(dev));
    int differ = !ok || memcmp(enc + 1, sd + 4, 8) != 0;
    if (kora_gw_ble_scan_debug_match(mac) == 1) {
        PR_DEBUG(MAC_FMT "sec use:%d.", MAC_ARGS(mac), (fc >> 3) & 1);
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO) {
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "uuid", 64, tail, 16);
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "enc_uuid", 64, enc + 1, 8);
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "rx enc_uuid", 64, sd + 4, 8);
        }
        if (differ)
            PR_DEBUG(MAC_FMT "uuid can decrypted not equal,id:%s.", MAC_ARGS(mac), e.dev_id);
    }
    if (differ)
        chk->id_mismatch = 1;
}

int kora_ble_master_adv_sec_check(const uint8_t *sd, uint32_t len, const uint8_t mac[6], ble_master_adv_check *chk)
{
    if (!sd || !chk || len <= 1)
        return 0;
    uint16_t fc = (uint16_t)(sd[0] << 8 | sd[1]);
    uint8_t ver = (uint8_t)(fc >> 12);
    if (ver < 3 || ver > 5)
        return 0;
    chk->adv_dp = (fc >> 7) & 1;
    chk->adv_bond = (fc >> 11) & 1;
    chk->ad_flags |= 0x02;
    uint8_t ext = 0;
    if (ver == 5) {
        if (len <= 2)
            return 0;
        ext = sd[2];
        if (ext & 0x40)
            chk->roaming = chk->forbid_conn = 1;
        if (!chk->adv_dp)
            chk->adv_dp = (ext >> 5) & 1;
    }
    if (((fc >> 5) & 3) == 2)
        chk->forbid_conn = 1;
    if (ver == 5 && (fc & 0x800) && (ext & 0x40) && (fc & 0x100) && mac)
        identity_check(sd, len, fc, mac, chk);
    return 1;
}

typedef struct {
    const ble_master_scan_report *rep;
    ble_master_adv_check *chk;
    bool rejected;
} adv_check_walk;

static int adv_check_reject(adv_check_walk *w)
{
    w->rejected = true;
    return 1;
}

// One AD structure of the advertisement (l: its length byte, type and data): stops the walk when
// it rejects the advertisement.
static int adv_check_visit(uint8_t type, const uint8_t *p, uint32_t dlen, void *arg)
{
    adv_check_walk *w = (adv_check_walk *)arg;
    ble_master_adv_check *chk = w->chk;
    uint32_t l = dlen + 1u;
    switch (type) {
    case 0x24: case 0x29: case 0x2A: case 0x2B:
        return adv_check_reject(w);
    case 0x02:
    case 0x03: {
        if (l < 3)
            return adv_check_reject(w);
        uint16_t u = (uint16_t)(p[0] | p[1] << 8);
        if (u != BLE_UUID_KIT_A201 && u != BLE_UUID_KIT_FD50)
            return adv_check_reject(w);
        chk->ad_flags |= 0x01;
        break;
    }
    case 0x16: {
        if (l < 4)
            return adv_check_reject(w);
        uint16_t u = (uint16_t)(p[0] | p[1] << 8);
        chk->svc_uuid = u;
        if (u == BLE_UUID_KIT_FD50) {
            if (kora_ble_master_adv_sec_check(p + 2, l - 3u, w->rep->mac, chk) != 1)
                return adv_check_reject(w);
        } else if (u != BLE_UUID_KIT_A201) {
            return adv_check_reject(w);
        }
        chk->ad_flags |= 0x02;
        break;
    }
    case 0xFF: {
        if (l < 3) {
            PR_ERR("rsp check error, i:%d", (int)(p - 2 - w->rep->data));
            return adv_check_reject(w);
        }
        if ((uint16_t)(p[0] | p[1] << 8) != BLE_COMPANY_KIT)
            return adv_check_reject(w);
        chk->mfr_bit = l >= 4 ? (p[2] >> 7) & 1 : 0;
        chk->ad_flags |= 0x04;
        break;
    }
    default:
        break;
    }
    return 0;
}

int kora_ble_master_adv_check(const ble_master_scan_report *rep, ble_master_adv_check *chk)
{
    if (!rep || !chk || !rep->data || rep->len > 192) {
        PR_ERR("adv_data is NULL or data_len[%d] is invalid!", rep ? rep->len : 0);
        return 0;
    }
    // A structure that runs past the data ends the walk and rejects the advertisement.
    adv_check_walk w = {rep, chk, false};
    if (ble_ad_walk(rep->data, rep->len, BLE_AD_ZERO_SKIP, adv_check_visit, &w) == BLE_AD_OVERRUN || w.rejected)
        return 0;
    return chk->ad_flags ? 1 : 0;
}
