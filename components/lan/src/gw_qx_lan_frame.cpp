// The LAN frame codec module: packs a frame by version text, unpacks one by its head, reads its
// command, and builds the cluster's search, keep-alive and confirm frames. Every frame it builds
// or reads without a key of the caller's is under frame key 2.
#include "lan_frame.h"
#include "lan_frame_priv.h"

#include <string.h>

#include "gw_cntl.h"
#include "lan_crypto.h"
#include "lan_net_svr_key.h"
#include "pal_log.h"
#include "pal_system.h"

namespace {

#define LAN_V3_HEAD_LEN 16
#define LAN_V3_FRAME_MAX 512
#define LAN_LOG_EVERY 720
#define LAN_CMD_KEEP_ALIVE 19
#define LAN_CMD_KEEP_ALIVE_34 35
#define LAN_CMD_NODE_SEARCH 37

uint32_t s_v3_fail_cnt;
uint32_t s_v35_fail_cnt;

// The first failure and then every 720th is logged.
bool log_due(uint32_t *counter) { return (*counter)++ % LAN_LOG_EVERY == 0; }

void release_plain(void *data) { pal_free(data); }

// A 3.5 plaintext handed out four bytes in, after its return code.
void release_after_ret(void *data)
{
    if (data)
        pal_free((uint8_t *)data - 4);
}

bool null_args(const lan_frame_pack_param *p, uint8_t **out, uint32_t *out_len)
{
    const char *what = !p ? "pack_param" : !p->pv ? "pack_param->pv" : !out ? "out_frame" : !out_len ? "out_frame_len" : nullptr;
    if (what)
        PR_ERR("%s null", what);
    return what != nullptr;
}

int pack35(const lan_frame_pack_param *p, int with_ret, uint8_t **out, uint32_t *out_len)
{
    if (!p->enc_key) {
        PR_ERR("%s null", "pack_param->enc_key");
        return -2;
    }
    if (!p->data && p->len) {
        PR_ERR("%s null", "pack_param->data");
        return -2;
    }
    uint32_t n = p->len + (with_ret ? 4 : 0);
    if (p->len > UINT32_MAX - LPV35_FRAME_OVERHEAD - 4)
        return -2;
    uint8_t *buf = (uint8_t *)pal_malloc((size_t)n + LPV35_FRAME_OVERHEAD);
    if (!buf) {
        PR_ERR("send_buf malloc fail");
        return -3;
    }
    const uint8_t *plain = p->data;
    uint8_t *tmp = nullptr;
    if (with_ret) {
        // The return code leads the plaintext: it is written into the frame's data area and
        // encrypted in place there.
        tmp = buf + 30;
        memset(tmp, 0, 4);
        if (p->len)
            memcpy(tmp + 4, p->data, p->len);
        plain = tmp;
    }
    int ret = lpv35_write(p->enc_key, LAN_KEY_LEN, p->seq, p->cmd, plain, n, buf, out_len, 1);
    if (ret != 0) {
        PR_ERR("lpv35_frame_serialize fail:%d", ret);
        pal_free(buf);
        return ret;
    }
    *out = buf;
    return 0;
}

int pack_common(const lan_frame_pack_param *p, int with_ret, uint8_t **out, uint32_t *out_len)
{
    if (null_args(p, out, out_len))
        return -2;
    const uint8_t *enc = p->encrypt && p->len ? p->enc_key : nullptr;
    int v33 = !strcmp(p->pv, "3.3"), v34 = !strcmp(p->pv, "3.4");
    if (v33 || v34) {
        if ((p->encrypt || v34) && !p->enc_key) {
            PR_ERR("%s null", "pack_param->enc_key");
            return -2;
        }
        // The return-code variant closes "3.4" frames by a CRC as well.
        const uint8_t *hmac = v34 && !with_ret ? p->enc_key : nullptr;
        int ret = lan_v3_frame_build(p->seq, p->cmd, with_ret, 0, p->data, p->len, enc, hmac, out, out_len);
        if (ret == -3)
            PR_ERR("Create Send Buf Fails");
        return ret;
    }
    if (!strcmp(p->pv, "3.5"))
        return pack35(p, with_ret, out, out_len);
    PR_ERR("pv %s not support", p->pv);
    return -4;
}

} // namespace

int lan_v3_frame_build(uint32_t seq, uint32_t cmd, int with_ret, uint32_t ret_code, const uint8_t *payload,
                       uint32_t len, const uint8_t *enc_key, const uint8_t *hmac_key, uint8_t **out, uint32_t *out_len)
{
    if (!payload && len)
        return -2;
    if (len > LAN_V3_FRAME_MAX * 1024u * 1024u)
        return -2;
    uint32_t p = enc_key ? lan_ecb_padded_len(len) : len;
    uint32_t pre = LAN_V3_HEAD_LEN + (with_ret ? 4 : 0);
    uint32_t mac = hmac_key ? LAN_HMAC_LEN : 4;
    uint32_t total = pre + p + mac + 4;
    uint8_t *f = (uint8_t *)pal_malloc(total);
    if (!f) {
        PR_ERR("Malloc Fails %d", (int)total);
        return -3;
    }
    memcpy(f, kHead3x, 4);
    lan_put_be32(f + 4, seq);
    lan_put_be32(f + 8, cmd);
    lan_put_be32(f + 12, total - LAN_V3_HEAD_LEN);
    if (with_ret)
        lan_put_be32(f + 16, ret_code);
    int ret = 0;
    if (enc_key)
        ret = lan_ecb_encrypt(enc_key, payload, len, f + pre);
    else if (len)
        memcpy(f + pre, payload, len);
    if (ret != 0) {
        PR_ERR("aes128_ecb_encode error:%d", ret);
        pal_free(f);
        return ret;
    }
    if (hmac_key) {
        ret = lan_hmac_sha256(hmac_key, LAN_KEY_LEN, f, pre + p, f + pre + p);
        if (ret != 0) {
            pal_free(f);
            return ret;
        }
    } else {
        lan_put_be32(f + pre + p, lan_crc32(f, pre + p));
    }
    memcpy(f + total - 4, kTail3x, 4);
    *out = f;
    *out_len = total;
    return 0;
}

int lan_v3_frame_read(const uint8_t *in, uint32_t in_len, const uint8_t *key, uint8_t **data, uint32_t *data_len,
                      uint32_t *counter, int listen_server)
{
    if (!in || !data || !data_len)
        return -2;
    int ret = -2;
    if (in_len < LAN_V3_HEAD_LEN || memcmp(in, kHead3x, 4)) {
        if (log_due(counter))
            PR_WARN("recv frame first2byte %x", in_len >= 4 ? lan_get_be32(in) : 0);
        return -2;
    }
    uint64_t frame_len = (uint64_t)lan_get_be32(in + 12) + LAN_V3_HEAD_LEN;
    if (frame_len > LAN_V3_FRAME_MAX) {
        if (log_due(counter))
            PR_WARN("recv huge frame %u", (uint32_t)frame_len);
        return -2;
    }
    // Nothing is read past what came, and the frame holds at least its return code, CRC and tail.
    if (frame_len > in_len || frame_len < 28) {
        if (log_due(counter))
            PR_WARN("recv short frame %u of %u", (uint32_t)frame_len, in_len);
        return -2;
    }
    if (memcmp(in + frame_len - 4, kTail3x, 4)) {
        if (log_due(counter))
            PR_WARN("recv tail:0x%x", lan_get_be32(in + frame_len - 4));
        return -2;
    }
    uint32_t n = (uint32_t)frame_len - 28;
    PR_TRACE("recv master confirm frame_len[%d] data_len[%d]", (int)frame_len, (int)n);
    uint8_t *buf = (uint8_t *)pal_malloc((size_t)n + 1);
    if (!buf)
        return -3;
    ret = lan_ecb_decrypt(key, in + 20, n, buf);
    if (ret != 0) {
        if (log_due(counter)) {
            if (listen_server)
                PR_WARN("decrpt_lan_msg error %u", (unsigned)ret);
            else
                PR_WARN("decrpt_lan_msg error %d", ret);
        }
        pal_free(buf);
        return ret;
    }
    buf[n] = 0;
    *data = buf;
    *data_len = n;
    return 0;
}

int gw_qx_lan_frame_pack(const lan_frame_pack_param *param, uint8_t **out, uint32_t *out_len)
{
    return pack_common(param, 0, out, out_len);
}

int gw_qx_lan_frame_unpack35(const uint8_t *key, const uint8_t *in, uint32_t in_len, lpv35_ret_frame *frame)
{
    const char *what = !key ? "dec_key" : !in ? "input" : !frame ? "output" : nullptr;
    if (what) {
        PR_ERR("%s null", what);
        return -2;
    }
    if (!in_len) {
        PR_ERR("PARAM ERROR");
        return -2;
    }
    frame->data = nullptr;
    uint8_t *plain = nullptr;
    uint32_t n = 0;
    int ret = lpv35_read(key, LAN_KEY_LEN, in, in_len, &frame->seq, &frame->cmd, &plain, &n, 1);
    if (ret != 0)
        return ret;
    if (n < 4) {
        PR_ERR("no return code, length:%u", n);
        pal_free(plain);
        return -2;
    }
    frame->ret = lan_get_be32(plain);
    frame->data = plain;
    frame->data_len = n;
    return 0;
}

int gw_qx_lan_frame_unpack(const uint8_t *in, uint32_t in_len, uint8_t **data, uint32_t *data_len,
                           LAN_FRAME_RELEASE_CB *release)
{
    if (!in || !data || !data_len || !release || in_len < 4)
        return -2;
    lan_net_svr_key_once();
    if (!memcmp(in, kHead3x, 4)) {
        int ret = lan_v3_frame_read(in, in_len, lan_net_svr_key_get(), data, data_len, &s_v3_fail_cnt, 0);
        if (ret == 0)
            *release = release_plain;
        return ret;
    }
    if (!memcmp(in, kHead35, 4)) {
        lpv35_ret_frame f = {};
        int ret = gw_qx_lan_frame_unpack35(lan_net_svr_key_get(), in, in_len, &f);
        if (ret != 0) {
            if (log_due(&s_v35_fail_cnt))
                PR_WARN("gw_qx_lan_frame_unpack35 error %u", (unsigned)ret);
            return ret;
        }
        *data = f.data + 4;
        *data_len = f.data_len - 4;
        *release = release_after_ret;
        return 0;
    }
    return -4;
}

int gw_qx_lan_frame_serialize35(const uint8_t *key, uint32_t key_len, const lpv35_frame *frame, uint8_t *out,
                                uint32_t *out_len)
{
    if (!frame) {
        PR_ERR("PARAM ERROR");
        return -2;
    }
    return lpv35_write(key, key_len, frame->seq, frame->cmd, frame->data, frame->data_len, out, out_len, 1);
}

int gw_qx_lan_frame_get_cmd(const uint8_t *frame, uint32_t len, uint32_t *cmd)
{
    if (!frame || !cmd) {
        PR_ERR("%s null", !frame ? "data" : "ret_type");
        return -2;
    }
    // The length is checked although callers need not give it: nothing is read past the frame.
    if (len >= 14 && !memcmp(frame, kHead35, 4)) {
        *cmd = lan_get_be32(frame + 10);
        return 0;
    }
    if (len >= 12 && !memcmp(frame, kHead3x, 4)) {
        *cmd = lan_get_be32(frame + 8);
        return 0;
    }
    return -2;
}

int gw_pack_pv35_search_msg(const char *search, uint8_t **out, uint32_t *out_len)
{
    const char *what = !search ? "search_data" : !out ? "ret_data" : !out_len ? "ret_len" : nullptr;
    if (what) {
        PR_ERR("%s null", what);
        return -2;
    }
    lan_net_svr_key_once();
    lan_frame_pack_param p = {1, LAN_CMD_NODE_SEARCH, (const uint8_t *)search, (uint32_t)strlen(search) + 1, 1,
                              lan_net_svr_key_get(), "3.5"};
    int ret = gw_qx_lan_frame_pack(&p, out, out_len);
    if (ret != 0)
        PR_ERR("gw_qx_lan_frame_pack error %u", (unsigned)ret);
    return ret;
}

int gw_qx_lan_frame_key2_pack(const uint8_t *payload, uint32_t len, uint8_t **out, uint32_t *out_len)
{
    lan_net_svr_key_once();
    GW_CNTL_S *gw = get_gw_cntl();
    if (!gw) {
        PR_ERR("gw_cntl is NULL");
        return -2;
    }
    const char *lpv = gw->gw_if.lpv;
    lan_frame_pack_param p = {0, !strcmp(lpv, "3.4") ? (uint32_t)LAN_CMD_KEEP_ALIVE_34 : (uint32_t)LAN_CMD_KEEP_ALIVE,
                              payload, len, 1, lan_net_svr_key_get(), lpv};
    return pack_common(&p, 1, out, out_len);
}

int gw_qx_lan_frame_is_v35(const uint8_t *bytes)
{
    return bytes && !memcmp(bytes, kHead35, 4) ? 1 : 0;
}

int gw_qx_lan_frame_gcm_encrypt(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, uint32_t len, uint8_t *out,
                                uint32_t *out_len)
{
    if (!key || !nonce || (!in && len) || !out || !out_len)
        return -2;
    uint8_t tag[LAN_GCM_TAG_LEN];
    int ret = lan_gcm_encrypt(key, LAN_KEY_LEN, nonce, nullptr, 0, in, len, out, tag);
    if (ret == 0)
        *out_len = len;
    return ret;
}
