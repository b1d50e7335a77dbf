// Sending and receiving V4 frames on a central link: sub-packet writes, session data frames, and
// the receive path (reassembly, decryption by link state, dispatch by command).
#include <string.h>

#include "ble_master.h"
#include "ble_master_advc.h"
#include "ble_master_log.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#define SEND_PAUSE_EVERY 16
#define SEND_PAUSE_MS 80
#define SESSION_OUT_MAX 2048
#define SESSION_DATA_MAX 2002

#define CMD_DEV_INFO 0x0000
#define CMD_PAIR 0x0001
#define CMD_CERT_1 0x0015
#define CMD_CERT_2 0x0016
#define CMD_CERT_3 0x0017

static ble_master_send_hook s_send_hook;

void kora_ble_master_send_hook_set(ble_master_send_hook hook)
{
    ble_master_lock();
    s_send_hook = hook;
    ble_master_unlock();
}

static pal_ble_peer peer_of(const ble_link_node *n)
{
    pal_ble_peer p;
    memset(&p, 0xFF, offsetof(pal_ble_peer, svc_flags));
    p.svc_flags = p.skip_discovery = p.svc_count = 0;
    memset(p.services, 0, sizeof(p.services));
    p.conn_handle = (uint16_t)n->conn_handle;
    p.addr_type = (uint8_t)n->addr_type;
    memcpy(p.addr, n->mac, 6);
    p.spare2 = 0;
    return p;
}

int kora_ble_send_data(const ble_link_node *node, const uint8_t *frame, int32_t len, uint16_t pkt_size)
{
    if (!node || !frame || len <= 0) {
        PR_ERR("invalid param");
        return -2;
    }
    if (pkt_size == 0)
        pkt_size = QX_BLEP_PKT_DEFAULT;
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO) {
        PR_DEBUG(MAC_FMT "ble_send,total len:%d,mtu_size:%d", MAC_ARGS(node->mac), (int)len, pkt_size);
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "ble_send data", 64, frame, (int)len);
    }
    pal_ble_peer p = peer_of(node);
    p.write_handle = node->char_handles[0];
    PR_ERR("peer.conn_handle:%d,peer.char_handle:%d.", p.conn_handle, p.write_handle);
    qx_blep_subpkg st;
    memset(&st, 0, sizeof(st));
    uint32_t count = 0;
    int r;
    do {
        r = qx_blep_subpkg_encode(&st, QX_BLEP_TX_VERSION, frame, (uint32_t)len, pkt_size);
        if (r != QX_SUBPKG_DONE && r != QX_SUBPKG_MORE) {
            PR_ERR("pack encode error");
            return r;
        }
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "ble_send split_pack data", 64, st.pkt, st.pkt_len);
        pal_ble_data d = {st.pkt_len, st.pkt};
        if (pal_ble_client_write(p, &d) != 0) {
            PR_ERR("write data error!");
            return -1;
        }
        if (++count % SEND_PAUSE_EVERY == 0)
            pal_system_sleep(SEND_PAUSE_MS); // keeps the radio's queue from overflowing
    } while (r == QX_SUBPKG_MORE);
    return 0;
}

int kora_ble_master_data_send(const uint8_t mac[6], uint32_t ack, uint16_t cmd, const uint8_t *data, uint32_t len,
                              void *ctx)
{
    if (!mac) {
        PR_ERR("%s null", "pmac");
        return -2;
    }
    ble_master_lock();
    ble_link_node *n = nullptr;
    if (kora_ble_master_node_get(mac, &n) != 0) {
        ble_master_unlock();
        PR_ERR("not find dev");
        return -6;
    }
    if (n->link_kind == 2) {
        ble_link_node copy = *n;
        ble_master_unlock();
        pal_ble_peer p = peer_of(&copy);
        p.write_handle = copy.char_handles[0];
        p.notify_handle = copy.char_handles[1];
        p.read_handle = copy.char_handles[2];
        p.h_2b12 = copy.char_handles[4];
        pal_ble_data d = {(uint16_t)len, (uint8_t *)data};
        return pal_ble_client_write(p, &d);
    }
    if (len > SESSION_DATA_MAX || (!data && len)) {
        ble_master_unlock();
        return -1;
    }
    uint8_t *out = (uint8_t *)pal_malloc(SESSION_OUT_MAX);
    if (!out) {
        ble_master_unlock();
        PR_ERR("malloc error");
        return -3;
    }
    n->tx_seq++;
    uint8_t head[QX_BLEP_HEAD_LEN];
    qx_blep_head_set(head, n->tx_seq, ack, cmd, (uint16_t)len);
    uint32_t olen = SESSION_OUT_MAX;
    int r = qx_blep_pack_session(head, data, len, out, &olen, n->sec->session_key, n->sec->sec_pair);
    if (r != 0) {
        ble_master_unlock();
        pal_free(out);
        return -1;
    }
    if (s_send_hook)
        s_send_hook(ctx, mac, cmd, n->tx_seq);
    r = kora_ble_send_data(n, out, (int32_t)olen, n->mtu_size);
    ble_master_unlock();
    pal_free(out);
    return r;
}

int kora_master_dev_info_set(const uint8_t mac[6])
{
    if (!mac) {
        PR_ERR("invalid param");
        return -2;
    }
    PR_DEBUG("kora_master_dev_info_set");
    uint8_t buf[BLE_MASTER_REQ_BUF];
    ble_master_lock();
    ble_link_node *n = nullptr;
    if (kora_ble_master_node_get(mac, &n) != 0) {
        ble_master_unlock();
        return -6;
    }
    int len = ble_master_info_req_build(n, buf, sizeof(buf));
    ble_link_node copy = *n;
    ble_master_unlock();
    if (len <= 0)
        return -1;
    return kora_ble_send_data(&copy, buf, len, copy.mtu_size) < 0 ? -1 : 0;
}

static void info_rsp_parse(ble_link_node *n, const uint8_t *d, uint32_t len)
{
    ble_node_sec *s = n->sec;
    uint8_t a[88];
    memset(a, 0, sizeof(a));
    memcpy(a, d, len < sizeof(a) ? len : sizeof(a)); // a short answer reads as zeros past its end
    uint8_t flags = a[4];
    s->soft_ver = (flags & 0x04) ? 0x01000000u + a[46] * 65536u + a[47] * 256u + a[48] : a[0] * 256u + a[1];
    memcpy(s->dev_rand, a + 6, 6);
    s->proto_ver = (uint16_t)(a[2] << 8 | a[3]);
    if (s->proto_ver <= 0x0302)
        memcpy(s->info_key, a + 14, 32);
    memcpy(s->mcu_ver, a + 77, 3);
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO) {
        PR_DEBUG("inf soft ver %x", (unsigned)s->soft_ver);
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "info mcu ver", 64, s->mcu_ver, 3);
    }
    ble_master_cbs c = ble_master_cbs_get();
    if (n->bound && n->mesh_node != 1 && c.version_update_cb) {
        PR_DEBUG("ble dev version update!");
        c.version_update_cb(n->mac, s->soft_ver, s->mcu_ver);
    }
    if (a[2] == 4 || a[2] == 5) {
        if ((flags & 0x02) && (!n->bound || (flags & 0x08))) {
            n->advc_enc = 1;
            ble_master_advc_stat_set(n, n->bound ? BLE_ADVC_GET_CERT_1 : BLE_ADVC_GET_CERT_0);
        }
        if (flags & 0x10)
            n->en_beacon_key = 1;
        memcpy(s->extra_ver, a + 85, 3);
    }
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "get info rsp version: %02x protocol version:%02x,advc_enc:%d,advc_enc_stat:%d,"
                 "en_beacon_key:%d",
                 MAC_ARGS(n->mac), a[2], a[3], n->advc_enc, (int)n->advc_enc_stat, n->en_beacon_key);
}

static int cert_rsp(ble_link_node *n, uint16_t cmd, const uint8_t *d, uint32_t len)
{
    ble_node_sec *s = n->sec;
    uint8_t status = len ? d[0] : 0xFF;
    if (cmd == CMD_CERT_1) {
        if (status != 0 || len < 7) {
            PR_ERR("get_cert1 fail.");
            return -1;
        }
        PR_DEBUG("get_cert1 success.");
        memcpy(s->cert_rand, d + 1, 6);
        ble_master_advc_stat_set(n, BLE_ADVC_GET_CERT_2);
        return 0;
    }
    if (cmd == CMD_CERT_2) {
        if (status != 0) {
            PR_ERR("get_cert2 fail.");
            return -1;
        }
        PR_DEBUG("get_cert2 success.");
        if (len < 256) {
            PR_DEBUG("len:%d no cert", (int)len);
        } else {
            PR_DEBUG("len:%d have cert", (int)len);
            if (s->dev_cert) {
                PR_DEBUG("cert aready allocated, should free first.");
                pal_free(s->dev_cert);
                s->dev_cert = nullptr;
                s->dev_cert_len = 0;
            }
            s->dev_cert = (uint8_t *)pal_malloc(len - 2);
            if (!s->dev_cert) {
                PR_ERR("Malloc err.");
                return -3;
            }
            memcpy(s->dev_cert, d + 2, len - 2);
            s->dev_cert_len = (uint16_t)(len - 2);
        }
        ble_master_advc_stat_set(n, BLE_ADVC_GET_CERT_3);
        return 0;
    }
    if (status != 0) {
        PR_ERR("get_cert3 fail.");
        return -1;
    }
    PR_DEBUG("get_cert3 success.");
    if (len != 65) {
        PR_ERR("cert3 len:%d invalid.", (int)len);
        return -2;
    }
    if (s->enc_rand) {
        PR_DEBUG("enc_rand aready allocated, should free first.");
        pal_free(s->enc_rand);
        s->enc_rand = nullptr;
        s->enc_rand_len = 0;
    }
    s->enc_rand = (uint8_t *)pal_malloc(64);
    if (!s->enc_rand) {
        PR_ERR("Malloc err.");
        return -3;
    }
    memcpy(s->enc_rand, d + 1, 64);
    s->enc_rand_len = 64;
    ble_master_advc_stat_set(n, BLE_ADVC_GET_CERT_4);
    return 0;
}

int kora_ble_master_rx_handle(const ble_master_rx_evt *evt, const uint8_t *data, uint32_t len)
{
    if (!evt) {
        PR_ERR("%s null", "peer");
        return -2;
    }
    ble_master_lock();
    ble_link_node *n = nullptr;
    if (kora_ble_master_node_get_by_handle(evt->conn_handle, &n) != 0) {
        ble_master_unlock();
        PR_ERR("not find dev");
        return -6;
    }
    if (evt->char_handle != n->char_handles[1]) {
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_DEBUG(MAC_FMT "ble rx class err peer handle = %x, p_node handle = %x", MAC_ARGS(n->mac),
                     evt->char_handle, n->char_handles[1]);
        ble_master_unlock();
        return -1;
    }
    PR_DEBUG("ble data rx char_handle=%d", evt->char_handle);
    uint8_t mac[6];
    memcpy(mac, n->mac, 6);
    uint8_t bound = n->bound;
    uint16_t pkt = n->mtu_size;
    if (pkt == 0) {
        PR_INFO("Use defaut mtu size.");
        pkt = QX_BLEP_PKT_DEFAULT;
    }
    int r = qx_blep_rx_split(n->rx_buf, &n->rx_pkt, data, len, pkt);
    if (r != 0) {
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_DEBUG(MAC_FMT "ble process packet ret: %d", MAC_ARGS(mac), r);
        ble_master_unlock();
        return r;
    }
    qx_blep_head h;
    memset(&h, 0, sizeof(h));
    n->rx_plain_len = QX_BLEP_RX_MAX;
    r = 0;
    if (n->stat == BLE_LINK_WAIT_GET_INFO || n->stat == BLE_LINK_WAIT_PAIR)
        r = qx_blep_unpack_cmd(&h, n->rx_buf, n->rx_plain, &n->rx_plain_len, n->sec->gen_key);
    else if (n->stat == BLE_LINK_SESSION_OPEN)
        r = qx_blep_unpack(&h, n->rx_buf, n->rx_plain, &n->rx_plain_len, n->sec->session_key);
    else
        n->rx_plain_len = 0;
    if (r != 0) {
        PR_ERR("qx_blep_unpack failed ret: %d,stat: %s", r, kora_ble_master_stat_str(n->stat));
        ble_master_unlock();
        return r;
    }
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "stat: %s fcode: 0x%x", MAC_ARGS(mac), kora_ble_master_stat_str(n->stat), h.cmd);
    uint8_t *copy = nullptr;
    uint32_t copy_len = 0;
    ble_master_dev_evt_info *info = nullptr;
    bool paired = false;
    switch (h.cmd) {
    case CMD_DEV_INFO:
        if (n->stat == BLE_LINK_WAIT_GET_INFO) {
            info_rsp_parse(n, n->rx_plain, n->rx_plain_len);
            if (!n->advc_enc)
                ble_master_stat_set(n, BLE_LINK_GET_LOGIN_KEY);
        } else {
            PR_ERR("Incorrect info resp data.");
        }
        break;
    case CMD_PAIR:
        ble_master_stat_set(n, BLE_LINK_SESSION_OPEN);
        paired = true;
        info = (ble_master_dev_evt_info *)pal_malloc(sizeof(*info));
        if (!info) {
            PR_ERR("Malloc err.");
        } else {
            memset(info, 0, sizeof(*info));
            memcpy(info->pid, n->sec->pid, 8);
            memcpy(info->extra_ver, n->sec->extra_ver, 3);
            info->soft_ver = n->sec->soft_ver;
            memcpy(info->mcu_ver, n->sec->mcu_ver, 3);
        }
        break;
    case CMD_CERT_1:
    case CMD_CERT_2:
    case CMD_CERT_3:
        cert_rsp(n, h.cmd, n->rx_plain, n->rx_plain_len);
        break;
    default:
        if (ble_master_cbs_get().data_recv_cb) {
            copy = (uint8_t *)pal_malloc(QX_BLEP_RX_MAX);
            if (!copy)
                PR_ERR("malloc error");
            else {
                memcpy(copy, n->rx_plain, QX_BLEP_RX_MAX);
                copy_len = n->rx_plain_len;
            }
        }
        break;
    }
    ble_master_unlock();
    ble_master_cbs c = ble_master_cbs_get();
    if (copy) {
        if (c.data_recv_cb && copy_len >= 2)
            c.data_recv_cb(mac, (uint16_t)(copy[0] << 8 | copy[1]), h.seq, h.ack, copy + 2, copy_len - 2);
        pal_free(copy);
    }
    if (paired) {
        if (c.link_event_cb)
            c.link_event_cb(mac, bound ? BLE_MASTER_EVT_SESSION_OPEN : BLE_MASTER_EVT_SESSION_NEW, 0, info);
        if (info)
            pal_free(info);
        else
            PR_TRACE("Pointer is null,do not free again.");
    }
    return 0;
}
