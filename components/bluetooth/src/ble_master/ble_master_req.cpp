// The two requests the central sends itself: device information (command 0) and pairing
// (command 1), and the fetch of a device's cloud keys. Callers hold the node-list mutex.
#include <string.h>

#include "ble_master.h"
#include "kora_bt_gw_svc.h"
#include "pal_log.h"
#include "uni_time.h"

#define BLE_CMD_DEV_INFO 0x0000
#define BLE_CMD_PAIR 0x0001

int kora_ble_master_sec_key_get(ble_link_node *node)
{
    kora_bt_dev_keys k;
    memset(&k, 0, sizeof(k));
    int r = kora_bt_svc_dev_keys_get(node->sec->uuid, &k);
    if (r != 0) {
        PR_ERR("create_get_login_key fail.");
        return r;
    }
    memcpy(node->sec->sec_key, k.sec_key, 16);
    memcpy(node->sec->login_key, k.local_key, 16);
    memcpy(node->sec->sign4, k.sign, 4);
    memset(&k, 0, sizeof(k));
    return 0;
}

int ble_master_info_req_build(ble_link_node *node, uint8_t *buf, uint32_t len)
{
    if (!node || !buf || len < BLE_MASTER_REQ_BUF)
        return -1;
    uint8_t data[2];
    uint16_t dlen = 0;
    if (node->ble_ver == 4 || node->ble_ver == 5 || node->mesh_node) {
        uint16_t size = node->mtu_size;
        if (size == 0) {
            uint32_t now = (uint32_t)(uni_time_get_uptime_ms() / 1000);
            if (node->mtu_wait_since == 0 || now < node->mtu_wait_since) {
                node->mtu_wait_since = now ? now : 1;
                return -1;
            }
            if (now - node->mtu_wait_since <= 2)
                return -1;
            size = QX_BLEP_PKT_DEFAULT;
        }
        data[0] = (uint8_t)(size >> 8);
        data[1] = (uint8_t)size;
        dlen = 2;
    }
    node->tx_seq++;
    uint8_t head[QX_BLEP_HEAD_LEN];
    qx_blep_head_set(head, node->tx_seq, 0, BLE_CMD_DEV_INFO, dlen);
    int safe_join = kora_gw_ble_safe_v2_get();
    uint8_t mode;
    if (!node->bound)
        mode = (node->safe_enc && safe_join == 1) ? 11 : 1;
    else
        mode = (node->safe_enc && node->safe_enc_use) ? 14 : 4;
    if (mode == 14 && !ble_master_key16_set(node->sec->sec_key)) {
        int r = kora_ble_master_sec_key_get(node);
        if (r != 0) {
            PR_ERR("ret:%d", r);
            return -1;
        }
    }
    // Only whether the keys are set, never their bytes.
    PR_DEBUG("enc_mode:%d,bind:%d,safe_enc_flag:%d,safe_enc_use_flag:%d,sec_key:%d,secret_key_11:%d,"
             "support_safe_join:%d",
             mode, node->bound, node->safe_enc, node->safe_enc_use, ble_master_key16_set(node->sec->sec_key),
             ble_master_key16_set(node->sec->secret_key_11), safe_join);
    uint32_t out = 0;
    if (qx_blep_pack_encrypt(head, data, dlen, buf, &out, mode, node->sec) != 0)
        return -1;
    return (int)out;
}

int ble_master_pair_req_build(ble_link_node *node, uint8_t *buf, uint32_t len)
{
    if (!node || !buf || len < BLE_MASTER_REQ_BUF)
        return 0;
    ble_node_sec *s = node->sec;
    int safe_join = kora_gw_ble_safe_v2_get();
    int secure;
    uint8_t mode;
    if (node->bound) {
        secure = node->safe_enc && node->safe_enc_use;
        mode = secure ? 15 : 5;
    } else {
        secure = node->safe_enc && safe_join == 1;
        mode = secure ? 12 : 2;
    }
    PR_DEBUG("virt_id:%.*s.", (int)sizeof(s->virt_id), (const char *)s->virt_id);
    uint8_t payload[128];
    uint32_t plen = 0;
    const uint8_t *uuid = (const uint8_t *)s->uuid;
    if (node->ble_ver == 4 || node->ble_ver == 5) {
        uint8_t bk[16];
        const uint8_t *bkp = nullptr;
        if (node->en_beacon_key) {
            if (gw_beacon_key_get(bk, sizeof(bk)) != 0) {
                PR_ERR("can not get beacon key");
                return 0;
            }
            bkp = bk;
        }
        if (secure)
            qx_blep_pair_pack_sec_bk(payload, &plen, uuid, s->login_key, s->virt_id, bkp, s->sec_key, s->sign4);
        else
            qx_blep_pair_pack_bk(payload, &plen, uuid, s->login_key, s->virt_id, bkp);
        memset(bk, 0, sizeof(bk));
    } else if (secure) {
        qx_blep_pair_pack_sec(payload, &plen, uuid, s->login_key, s->virt_id, s->sec_key, s->sign4);
    } else {
        qx_blep_pair_pack(payload, &plen, uuid, s->login_key, s->virt_id);
    }
    node->tx_seq++;
    uint8_t head[QX_BLEP_HEAD_LEN];
    qx_blep_head_set(head, node->tx_seq, 0, BLE_CMD_PAIR, (uint16_t)plen);
    uint32_t out = 0;
    int r = qx_blep_pack_encrypt(head, payload, plen, buf, &out, mode, s);
    memset(payload, 0, sizeof(payload));
    if (r != 0)
        return 0;
    s->sec_pair = secure ? 1 : 0;
    if (secure && !ble_master_key16_set(s->sec_key)) {
        PR_ERR("err:sec_key is null.");
        return 0;
    }
    if (qx_blep_gen_key(secure ? 15 : 5, s) != 1)
        return 0;
    memcpy(s->session_key, s->gen_key, 16);
    return (int)out;
}
