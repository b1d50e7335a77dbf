// LAN control frame processing: the key of each frame, the heartbeat, the three-step handshake
// that gives a session its own key, the built-in commands and the command table.
#include "lan_pro_cntl.h"
#include "kora_svc_lan_ext.h"
#include "kora_svc_lan_priv.h"
#include "lan_crypto.h"
#include "lan_frame.h"
#include "lan_net_svr_key.h"

#include <string.h>

#include <mutex>

#include <cjson/cJSON.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>

#include "com_protocol.h"
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "smart_frame.h"

void lan_ext_cmd_param_set(const LAN_EXT_CMD_CTX *ctx);

namespace {

struct slot {
    int cmd;
    LAN_PRO_CNTL_CB cb;
};

std::mutex s_mtx;
slot s_tab[LAN_PRO_CNTL_SLOTS];

uint8_t s_preset_key[LAN_KEY_LEN];

#define LAN_REPLY_FAIL 1

const uint8_t *local_key(void) { return (const uint8_t *)get_gw_cntl()->gw_actv.lckey; }
size_t local_key_len(void) { return strnlen(get_gw_cntl()->gw_actv.lckey, sizeof get_gw_cntl()->gw_actv.lckey); }

void reply(lan_session *s, uint32_t cmd, uint32_t ret, const void *data, size_t len)
{
    lan_frame_send(s, cmd, ret, (const uint8_t *)data, (uint32_t)len);
}

void reply_err(lan_session *s, uint32_t cmd, const char *text) { reply(s, cmd, LAN_REPLY_FAIL, text, strlen(text)); }

void handshake_a(lan_session *s, const uint8_t *p, uint32_t len)
{
    if (len < LAN_RAND_LEN) {
        PR_ERR("len < RAND_LEN, len=%u", len);
        return;
    }
    memcpy(s->rand_a, p, LAN_RAND_LEN);
    s->have_a = 1;
    uint8_t out[LAN_RAND_LEN + LAN_HMAC_LEN];
    uint8_t r[LAN_RAND_LEN];
    if (lan_random_bytes(r, sizeof r) != 0) {
        PR_ERR("randB Malloc fail");
        s->have_a = 0;
        return;
    }
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < LAN_RAND_LEN; i++)
        s->rand_b[i] = (uint8_t)hex[r[i] % 16];
    s->have_b = 1;
    memcpy(out, s->rand_b, LAN_RAND_LEN);
    if (lan_hmac_sha256(local_key(), (uint32_t)local_key_len(), s->rand_a, LAN_RAND_LEN, out + LAN_RAND_LEN) != 0) {
        PR_ERR("randA_hmac Malloc fail");
        s->have_a = s->have_b = 0;
        return;
    }
    reply(s, LAN_CMD_HS_B, 0, out, sizeof out);
}

void handshake_c(lan_session *s, const uint8_t *p, uint32_t len)
{
    if (len < LAN_HMAC_LEN) {
        PR_ERR("len < HMAC_LEN, len=%u", len);
        return;
    }
    if (!s->have_a || !s->have_b) {
        PR_ERR("send type3 first");
        return;
    }
    uint8_t mac[LAN_HMAC_LEN];
    int r = lan_hmac_sha256(local_key(), (uint32_t)local_key_len(), s->rand_b, LAN_RAND_LEN, mac);
    if (r != 0 || !lan_mem_equal(mac, p, LAN_HMAC_LEN)) {
        PR_ERR("verify hmac randB ERROR");
        lan_session_set_fault(s);
        return;
    }
    uint8_t x[LAN_RAND_LEN], tag[LAN_GCM_TAG_LEN];
    for (int i = 0; i < LAN_RAND_LEN; i++)
        x[i] = s->rand_a[i] ^ s->rand_b[i];
    // The local key text is 16 characters; a shorter one is zero-padded to the cipher's length.
    uint8_t key[LAN_KEY_LEN] = {0};
    memcpy(key, local_key(), local_key_len() < LAN_KEY_LEN ? local_key_len() : LAN_KEY_LEN);
    r = lan_gcm_encrypt(key, LAN_KEY_LEN, s->rand_a, nullptr, 0, x, LAN_RAND_LEN, s->key, tag);
    memset(key, 0, sizeof key);
    memset(x, 0, sizeof x);
    if (r != 0) {
        PR_ERR("aes128_gcm_encode error:%d", r);
        lan_session_set_fault(s);
    } else {
        s->have_key = 1;
        s->established = 1;
    }
    memset(s->rand_a, 0, sizeof s->rand_a);
    memset(s->rand_b, 0, sizeof s->rand_b);
    s->have_a = s->have_b = 0;
}

void control(lan_session *s, uint32_t cmd, const uint8_t *p, uint32_t len)
{
    PR_DEBUG("Rev TP CMD %u", cmd);
    GW_CNTL_S *gw = get_gw_cntl();
    if (gw->ext_stat == GW_EXT_STAT_UPGRADE && !kora_devos_get_user_flag()) {
        PR_ERR("gw is upgrade %d", gw->ext_stat);
        reply_err(s, cmd, "device is upgrading...");
        PR_ERR("recv cmd and process err");
        return;
    }
    char *text = nullptr;
    int r = parse_data_with_cmd(0, p, (int32_t)len, &text);
    if (r != 0) {
        PR_ERR("Cmd Parse Fail:%d", r);
        reply_err(s, cmd, "parse data error");
        PR_ERR("recv cmd and process err");
        return;
    }
    PR_DEBUG("JSON string:%s", text);
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("Not Json Cmd Parse Fails, len:%u", (unsigned)strlen(text));
        pal_free(text);
        reply_err(s, cmd, "data format error");
        PR_ERR("recv cmd and process err");
        return;
    }
    pal_free(text);
    cJSON *data = cJSON_DetachItemFromObject(root, "data");
    cJSON_Delete(root);
    if (!data) {
        PR_ERR("NULL == data_json");
        PR_ERR("recv cmd and process err");
        return;
    }
    if (!cJSON_GetObjectItem(data, "dps")) {
        PR_ERR("Json Cmd Lack devId or dps");
        cJSON_Delete(data);
        reply_err(s, cmd, "data format error");
        PR_ERR("recv cmd and process err");
        return;
    }
    PR_DEBUG("Rev TP CMD. Send to User,Lan Ver %d", 8);
    sf_dp_cmd_desc desc = {0, data};
    r = sf_send_gw_dev_cmd(&desc);
    if (r != 0) {
        PR_ERR("send err:%d", r);
        PR_ERR("recv cmd and process err");
        return;
    }
    reply(s, cmd, 0, nullptr, 0);
}

void query_dev(lan_session *s, uint32_t cmd, const uint8_t *p)
{
    cJSON *root = cJSON_Parse((const char *)p);
    if (!root) {
        PR_ERR("Json err");
        reply_err(s, cmd, "data format error");
        return;
    }
    cJSON *cid = cJSON_GetObjectItem(root, "cid");
    DEV_CNTL_N_S *dev = cJSON_IsString(cid) ? get_dev_cntl(cid->valuestring) : get_gw_dev_cntl();
    cJSON_Delete(root);
    if (!dev) {
        PR_ERR("devId Not Find");
        reply_err(s, cmd, "devid not found");
        return;
    }
    char *out = sf_pack_local_obj_data(dev, (uint32_t)-1, 1, nullptr, 0, 1);
    if (!out) {
        PR_ERR("nothing to report");
        reply_err(s, cmd, "json obj data unvalid");
        return;
    }
    PR_DEBUG("Send Query To App:%s", out);
    reply(s, cmd, 0, out, strlen(out));
    pal_free(out);
}

void activate(lan_pro_cntl_s *c, lan_session *s, uint32_t cmd, const uint8_t *p)
{
    PR_DEBUG("Rev Data len:%zu", strlen((const char *)p)); // the text holds the pairing token
    if (c->act_ongoing.load()) {
        PR_ERR("active ongoing");
        reply_err(s, cmd, "active ongoing");
        return;
    }
    cJSON *root = cJSON_Parse((const char *)p);
    if (!root) {
        PR_ERR("Json err");
        reply_err(s, cmd, "data format error");
        return;
    }
    cJSON *token = cJSON_GetObjectItem(root, "token");
    if (!cJSON_IsString(token) || !token->valuestring) {
        PR_ERR("err:%d frame_type:%u cjson format err", -9, cmd);
        cJSON_Delete(root);
        reply_err(s, cmd, "data format error");
        return;
    }
    int r = kora_devos_user_token_bind(token->valuestring);
    cJSON_Delete(root);
    if (r != 0) {
        PR_ERR("err:%d frame_type:%u cjson format err", r, cmd);
        reply_err(s, cmd, "inner process failed");
        return;
    }
    reply(s, cmd, 0, nullptr, 0);
}

void query_dp(lan_session *s, uint32_t cmd, const uint8_t *p)
{
    PR_DEBUG("Rev Query Dp Data:%s", (const char *)p);
    cJSON *root = cJSON_Parse((const char *)p);
    if (!root) {
        PR_ERR("Json err");
        reply_err(s, cmd, "data format error");
        return;
    }
    int r = sf_respone_obj_dp_query(0, cJSON_GetObjectItem(root, "cid"), cJSON_GetObjectItem(root, "dpId"));
    cJSON_Delete(root);
    if (r != 0) {
        PR_ERR("respone err:%d", r);
        PR_ERR("recv query dp error");
        reply_err(s, cmd, "query dp failed");
        return;
    }
    reply(s, cmd, 0, nullptr, 0);
}

void dispatch(lan_session *s, uint32_t seq, uint32_t cmd, uint32_t len, const uint8_t *p)
{
    LAN_PRO_CNTL_CB cb = lan_pro_cntl_find_cb((int)cmd);
    if (!cb) {
        PR_ERR("unsupport frame type:%u", cmd);
        return;
    }
    LAN_EXT_CMD_CTX ctx = {s->sock, seq, cmd, len};
    lan_ext_cmd_param_set(&ctx);
    const char *err = nullptr;
    int r = cb((const char *)p, &err);
    if (r == LAN_EXT_ANSWERED || (r != 0 && !err))
        return;
    if (err)
        reply_err(s, cmd, err);
    else
        reply(s, cmd, 0, nullptr, 0);
}

int cmd64(const char *data, const char **err) { return kora_svc_lan_reqtype_handle(data, err); }

void frame_process(lan_pro_cntl_s *c, lan_session *s, uint32_t seq, uint32_t cmd, const uint8_t *p, uint32_t len)
{
    PR_TRACE("Process Data. FD:%d, Num:%u, Type:%u, Len:%u", s->sock, seq, cmd, len);
    switch (cmd) {
    case LAN_CMD_HS_A:
        handshake_a(s, p, len);
        break;
    case LAN_CMD_HS_C:
        handshake_c(s, p, len);
        break;
    case LAN_CMD_CTRL:
    case LAN_CMD_CTRL_NEW:
        control(s, cmd, p, len);
        break;
    case LAN_CMD_QUERY:
    case LAN_CMD_QUERY_NEW:
        query_dev(s, cmd, p);
        break;
    case LAN_CMD_ACTIVATE:
        activate(c, s, cmd, p);
        break;
    case LAN_CMD_QUERY_DP:
        query_dp(s, cmd, p);
        break;
    default:
        dispatch(s, seq, cmd, len, p);
        break;
    }
}

// The key of a frame from the session, or null when the frame is refused (the session closed).
const uint8_t *key_for_recv(lan_pro_cntl_s *c, lan_session *s, uint32_t cmd)
{
    if (!lan_gw_activated()) {
        if (cmd == LAN_CMD_APP) {
            PR_TRACE("use app key3");
            return lan_app_key3_get();
        }
        PR_TRACE("use netcfg key");
        return s_preset_key;
    }
    if (cmd == LAN_CMD_HS_A || cmd == LAN_CMD_HS_B || cmd == LAN_CMD_HS_C) {
        if (s->have_key) {
            PR_ERR("already have the session_key, reset session..");
            lan_session_close(c, s);
            return nullptr;
        }
        return local_key();
    }
    if (!s->have_key) {
        PR_ERR("ERROR, no session_key");
        lan_session_close(c, s);
        return nullptr;
    }
    PR_TRACE("use session_key");
    return s->key;
}

} // namespace

const uint8_t *lan_key_for_send(const lan_session *s, uint32_t cmd)
{
    if (lan_gw_activated())
        return s->have_key ? s->key : local_key();
    return cmd == LAN_CMD_APP ? lan_app_key3_get() : s_preset_key;
}

int lan_frame_intake(lan_pro_cntl_s *c, lan_session *s, const uint8_t *frame, uint32_t len)
{
    uint32_t cmd = lan_get_be32(frame + 10);
    const uint8_t *key = key_for_recv(c, s, cmd);
    if (!key)
        return -1;
    // Every frame's tag is verified before its sequence number counts, heartbeats included: a
    // forged frame neither closes the session nor keeps it alive.
    if (cmd != LAN_CMD_HEARTBEAT)
        PR_DEBUG("fd:%d, wk_stat = %d, type = %u", s->sock, get_gw_cntl()->gw_wsm.stat, cmd);
    lpv35_frame f = {};
    int r = lpv35_frame_parse(key, LAN_KEY_LEN, frame, len, &f);
    if (r != 0) {
        PR_ERR("lpv35_frame_parse fail:%d", r);
        return 0;
    }
    if (f.seq <= s->last_rx_seq) {
        PR_ERR("fd:%d, sequence error in:%u, pre:%u", s->sock, f.seq, s->last_rx_seq);
        PR_ERR("threshold:%u", g_lan_opt.seq_tolerance);
        pal_free(f.data);
        if (s->last_rx_seq - f.seq >= g_lan_opt.seq_tolerance) {
            lan_session_close(c, s);
            return -1;
        }
        return 0;
    }
    PR_TRACE("fr_num in:%u, pre:%u", f.seq, s->last_rx_seq);
    s->last_rx_seq = f.seq;
    s->last_act = lan_now_s();
    s->proved = 1;
    // Before activation a frame under the preset key is the whole admission.
    if (!lan_gw_activated())
        s->established = 1;
    if (cmd == LAN_CMD_HEARTBEAT) {
        int sr = lan_frame_send(s, LAN_CMD_HEARTBEAT, 0, nullptr, 0);
        PR_TRACE("lan heart beat:%d", sr);
    } else {
        frame_process(c, s, f.seq, cmd, f.data, f.data_len);
    }
    pal_free(f.data);
    return s->in_use ? 1 : -1;
}

void lan_preset_key_derive(void)
{
    GW_CNTL_S *gw = get_gw_cntl();
    const char *uuid = gw->gw_base.uuid, *auth = gw->gw_base.authkey;
    uint8_t out[LAN_KEY_LEN];
    int r = mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), (const uint8_t *)uuid, strlen(uuid),
                         (const uint8_t *)auth, strlen(auth), (const uint8_t *)"lan-preset", 10, out, sizeof out);
    if (r != 0) {
        PR_ERR("mbedtls_hkdf error:0x%x", -r);
        return;
    }
    memcpy(s_preset_key, out, sizeof out);
    memset(out, 0, sizeof out);
}

int lan_ext_cmd_register(void) { return lan_pro_cntl_register_cb(LAN_CMD_EXT, cmd64); }

int lan_pro_cntl_register_cb(int cmd, LAN_PRO_CNTL_CB handler)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    for (auto &t : s_tab)
        if (t.cb && t.cmd == cmd && t.cb == handler)
            return 0;
    for (auto &t : s_tab) {
        if (!t.cb) {
            t = {cmd, handler};
            return 0;
        }
    }
    return -24;
}

int lan_pro_cntl_unregister_cb(int cmd)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    for (auto &t : s_tab) {
        if (t.cb && t.cmd == cmd) {
            t = {0, nullptr};
            return 0;
        }
    }
    return -6;
}

LAN_PRO_CNTL_CB lan_pro_cntl_find_cb(int cmd)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    for (auto &t : s_tab)
        if (t.cb && t.cmd == cmd)
            return t.cb;
    return nullptr;
}

void lan_pro_cntl_clear(void)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    for (auto &t : s_tab)
        t = {0, nullptr};
}
