// Beacon device services: the v1 (BT type 3) and v2 (BT type 4) service tables, the sends to one
// device, a group or all devices, data-point commands and queries, delete and reset, heartbeat
// queries, change notices, pings and link-quality queries, the resend cache and "dev.fake.off".
// Entries are read under the beacon module mutex; v1 messages go out once it is released.
#include <atomic>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "gw_http_report_meta.h"
#include "kora_gw_base_event.h"
#include "kora_gw_beacon_priv.h"
#include "kora_gw_beacon_protocol.h"
#include "kora_gw_beacon_rpl.h"
#include "kora_gw_beacon_svc.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_subdev.h"
#include "kora_iot_dispatch.h"
#include "base_event.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_hb_ol.h"
#include "subdev_inner_api.h"
#include "uni_time.h"

#define CODE_DP 1792
#define CODE_PING 770
#define CODE_DELETE 771
#define CODE_CONFIRM 768
#define V2_SUB_CONTROL 1
#define V2_SUB_GROUP_DP 5
#define V2_SUB_DP 6
#define V2_SUB_QUERY 8
#define V2_CTRL_PING 1
#define V2_CTRL_DELETE 2
#define DP_GAP_MS 350
#define RAW_GAP_MS 500
#define RESEND_LIFE_S 2
#define LQI_PINGS 10
#define LQI_PING_GAP_MS 500
#define LQI_SPAN_MS 6000
#define DTT_GROUP 2

typedef struct {
    uint32_t stamp;
    std::string id;
    uint16_t code;
    std::vector<uint8_t> data;
} resend_rec;

// All three guarded by the beacon module mutex.
static std::vector<resend_rec> s_resend;
static struct {
    int on;
    uint8_t kind;
    uint8_t left;
    uint32_t stamp;
    char id[13];
} s_ping;
static struct {
    int on;
    uint32_t count;
    std::string id;
    uint8_t kind;
} s_lqi;
static uint32_t s_bc_sn;
static std::atomic<KORA_BEACON_CMD_SENDER> s_cmd_sender;

void kora_gw_beacon_cmd_sender_set(KORA_BEACON_CMD_SENDER sender) { s_cmd_sender = sender; }

uint32_t kora_gw_beacon_hex_u32(const char *text)
{
    uint32_t v = 0;
    for (; text && *text; text++) {
        char c = *text;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            break;
        v = v << 4 | (uint32_t)d;
    }
    return v;
}

static uint32_t sn_add(uint32_t sn, uint32_t n)
{
    sn += n;
    return sn > BEACON_SN_MAX ? sn - BEACON_SN_MAX - 1 : sn;
}

static void not_found(const char *id) { PR_WARN("kora_gw_beacon_send fail, no found dev %s", id ? id : ""); }

// ---- Sends ----

int kora_gw_beacon_send(const char *id, uint16_t code, const uint8_t *payload, uint32_t len)
{
    static const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t none = 0;
    if (!payload)
        payload = &none;
    beacon_v1_msg m;
    int r;
    kora_gw_beacon_lock();
    if (!id) {
        uint8_t key[16];
        if (kora_gw_beacon_gw_key(key) != 0) {
            kora_gw_beacon_unlock();
            return 0;
        }
        s_bc_sn = sn_add(s_bc_sn, 1 + pal_system_get_random(99));
        r = kora_gw_beacon_v1_build_code(all, code, payload, len, key, s_bc_sn, &m);
        memset(key, 0, sizeof key);
    } else {
        beacon_dev_node *d = kora_gw_beacon_dev_get(id);
        if (!d) {
            kora_gw_beacon_unlock();
            not_found(id);
            return 0;
        }
        d->sn = kora_gw_beacon_sn_next(d->sn);
        r = kora_gw_beacon_v1_build_code(d->auth_key.mac, code, payload, len, (const uint8_t *)d->key1, d->sn, &m);
        if (r == 0) {
            for (auto it = s_resend.begin(); it != s_resend.end(); ++it)
                if (it->id == id) {
                    s_resend.erase(it);
                    break;
                }
            resend_rec rec;
            rec.stamp = kora_gw_beacon_now();
            rec.id = id;
            rec.code = code;
            rec.data.assign(payload, payload + len);
            s_resend.push_back(rec);
        }
    }
    kora_gw_beacon_unlock();
    if (r != 0)
        return r;
    kora_gw_beacon_v1_msg_send(&m);
    return 0;
}

int kora_gw_beacon_group_send(const char *id, const char *grp_id, uint16_t code, const uint8_t *payload,
                              uint32_t len)
{
    if (!grp_id)
        return -2;
    uint8_t none = 0;
    if (!payload)
        payload = &none;
    uint8_t target[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, (uint8_t)kora_gw_beacon_hex_u32(grp_id)};
    uint8_t key[16];
    beacon_v1_msg m;
    kora_gw_beacon_lock();
    beacon_dev_node *d = kora_gw_beacon_dev_get(id);
    if (!d || kora_gw_beacon_gw_key(key) != 0) {
        kora_gw_beacon_unlock();
        not_found(id);
        return 0;
    }
    d->grp_sn = sn_add(d->grp_sn, pal_system_get_random(99));
    int r = kora_gw_beacon_v1_build_code(target, code, payload, len, key, d->grp_sn, &m);
    kora_gw_beacon_unlock();
    memset(key, 0, sizeof key);
    if (r != 0)
        return r;
    kora_gw_beacon_v1_msg_send(&m);
    return 0;
}

static int v2_send(const char *id, uint8_t sub, const uint8_t *payload, uint32_t len, uint16_t intv, uint16_t dur)
{
    uint8_t key[16];
    kora_gw_beacon_lock();
    beacon_dev_node *d = kora_gw_beacon_dev_get(id);
    if (!d || kora_gw_beacon_gw_key(key) != 0) {
        kora_gw_beacon_unlock();
        not_found(id);
        return 0;
    }
    // While a joined device pairs anew its new key is not known yet: it is sent to as joined.
    const char *k1 = !d->key1[0] && d->joined ? d->joined->key1 : d->key1;
    kora_gw_beacon_v2_send_frame_ex(d->node_addr, sub, payload, len, (const uint8_t *)k1, key, intv, dur);
    kora_gw_beacon_unlock();
    memset(key, 0, sizeof key);
    return 0;
}

int kora_gw_beacon_v2_send(const char *id, uint8_t sub_cmd, const uint8_t *payload, uint32_t len)
{
    return v2_send(id, sub_cmd, payload, len, 0, 0);
}

int kora_gw_beacon_v2_send_ex(const char *id, uint8_t sub_cmd, const uint8_t *payload, uint32_t len)
{
    return v2_send(id, sub_cmd, payload, len, BEACON_EX_INTV_MS, BEACON_EX_DUR_MS);
}

int kora_gw_beacon_v2_group_send(const char *grp_addr, uint8_t sub_cmd, const uint8_t *payload, uint32_t len)
{
    unsigned short g = 0;
    if (!grp_addr || sscanf(grp_addr, "%hx", &g) != 1)
        return -2;
    uint8_t key[16];
    if (kora_gw_beacon_gw_key(key) != 0)
        return -6;
    kora_gw_beacon_lock();
    int r = kora_gw_beacon_v2_group_frame(g, sub_cmd, payload, len, key);
    kora_gw_beacon_unlock();
    memset(key, 0, sizeof key);
    return r;
}

static int unicast(const char *id, uint8_t cmd, const uint8_t *payload, uint32_t len)
{
    beacon_v1_msg m;
    kora_gw_beacon_lock();
    beacon_dev_node *d = kora_gw_beacon_dev_get(id);
    if (!d) {
        kora_gw_beacon_unlock();
        not_found(id);
        return 0;
    }
    d->sn = kora_gw_beacon_sn_next(d->sn);
    int r = kora_gw_beacon_v1_build(d->auth_key.mac, cmd, payload, len, (const uint8_t *)d->key1, d->sn, &m);
    kora_gw_beacon_unlock();
    if (r != 0)
        return r;
    kora_gw_beacon_v1_msg_send(&m);
    return 0;
}

int kora_gw_beacon_send_cmd3(const char *id, const uint8_t *cmd, uint8_t len)
{
    if (!id || !cmd || !len)
        return -2;
    KORA_BEACON_CMD_SENDER s = s_cmd_sender;
    if (s)
        return s(id, cmd, len);
    if (!kora_gw_beacon_inited())
        return -23;
    return unicast(id, 3, cmd, len);
}

int kora_gw_beacon_resend(const char *id, uint16_t code, const uint8_t *payload, uint32_t len)
{
    uint8_t cmd = (uint8_t)(code >> 8), arg = (uint8_t)code;
    if (cmd == 3)
        return unicast(id, cmd, &arg, 1);
    uint8_t none = 0;
    return unicast(id, cmd, payload ? payload : &none, len);
}

int kora_gw_beacon_dp_resend(const char *id)
{
    if (!id)
        return -2;
    resend_rec rec;
    bool have = false;
    kora_gw_beacon_lock();
    for (auto it = s_resend.begin(); it != s_resend.end(); ++it)
        if (it->id == id) {
            rec = *it;
            s_resend.erase(it);
            have = true;
            break;
        }
    kora_gw_beacon_unlock();
    if (!have)
        return 0;
    PR_DEBUG("@@@@@@@@@@@@ Resend");
    return kora_gw_beacon_resend(id, rec.code, rec.data.data(), (uint32_t)rec.data.size());
}

// ---- Ping and link quality ----

static void ping_send(const char *id, uint8_t kind)
{
    if (kind) {
        uint8_t one = V2_CTRL_PING;
        kora_gw_beacon_v2_send(id, V2_SUB_CONTROL, &one, 1);
    } else {
        kora_gw_beacon_send(id, CODE_PING, nullptr, 0);
    }
}

int kora_gw_beacon_ping(const char *id, uint8_t kind)
{
    if (!id)
        return -2;
    if (kora_gw_bt_hb_strategy_get() == 0)
        kora_gw_subdev_fake_ol_check(id);
    kora_gw_beacon_lock();
    if (s_ping.on) {
        kora_gw_beacon_unlock();
        return 0;
    }
    s_ping.on = 1;
    s_ping.kind = kind;
    s_ping.left = 2;
    s_ping.stamp = kora_gw_beacon_now();
    snprintf(s_ping.id, sizeof s_ping.id, "%s", id);
    kora_gw_beacon_unlock();
    PR_DEBUG("PING send:%s", id);
    ping_send(id, kind);
    return 0;
}

int kora_gw_beacon_ping_resp(const char *id)
{
    if (!id)
        return -2;
    kora_gw_beacon_lock();
    if (s_ping.on && strcmp(s_ping.id, id) == 0) {
        s_ping.on = 0;
        kora_gw_beacon_unlock();
        PR_DEBUG("PING RESP:%s", id);
        return 0;
    }
    if (s_lqi.on && s_lqi.id == id)
        s_lqi.count++;
    kora_gw_beacon_unlock();
    static char ev_id[13];
    snprintf(ev_id, sizeof ev_id, "%s", id);
    qx_publish_event("bt.ping.rsp", ev_id);
    return 0;
}

static void lqi_job(void *arg)
{
    std::string *id = (std::string *)arg;
    uint8_t kind;
    kora_gw_beacon_lock();
    kind = s_lqi.kind;
    kora_gw_beacon_unlock();
    uint64_t start = uni_time_get_uptime_ms();
    for (int i = 1; i <= LQI_PINGS; i++) {
        PR_DEBUG("pack send num:%d", i);
        ping_send(id->c_str(), kind);
        kora_gw_beacon_sleep_ms(LQI_PING_GAP_MS);
    }
    uint64_t spent = uni_time_get_uptime_ms() - start;
    if (spent < LQI_SPAN_MS) {
        PR_DEBUG("wait time:%d ms", (int)(LQI_SPAN_MS - spent));
        kora_gw_beacon_sleep_ms((uint32_t)(LQI_SPAN_MS - spent));
    }
    uint32_t n;
    kora_gw_beacon_lock();
    n = s_lqi.count;
    kora_gw_beacon_unlock();
    PR_DEBUG("pack_rsp_num:%d", (int)n);
    kora_gw_bt_lqi_report(id->c_str(), (int8_t)(n > LQI_PINGS ? LQI_PINGS : n));
    kora_gw_beacon_lock();
    if (s_lqi.on) {
        s_lqi.on = 0;
        s_lqi.id.clear();
    } else {
        PR_TRACE("Pointer is null,do not free again.");
    }
    kora_gw_beacon_unlock();
    delete id;
}

int kora_gw_beacon_lqi_query(const char *id, uint8_t kind)
{
    if (!kora_gw_beacon_inited()) {
        PR_ERR("beacon mgmt not inited.");
        return -23;
    }
    if (!id || !id[0]) {
        PR_ERR("invalid param");
        return -2;
    }
    kora_gw_beacon_lock();
    if (s_lqi.on) {
        kora_gw_beacon_unlock();
        PR_WARN("lqi querying");
        return 0;
    }
    s_lqi.on = 1;
    s_lqi.count = 0;
    s_lqi.id = id;
    s_lqi.kind = kind;
    kora_gw_beacon_unlock();
    std::string *arg = new std::string(id);
    int r = kora_gw_bt_base_temp_run(lqi_job, arg);
    if (r != 0) {
        delete arg;
        kora_gw_beacon_lock();
        s_lqi.on = 0;
        kora_gw_beacon_unlock();
    }
    return r;
}

// ---- Timers of the join step ----

void kora_gw_beacon_svc_step(void)
{
    uint32_t now = kora_gw_beacon_now();
    char id[13] = {0};
    uint8_t kind = 0;
    bool again = false;
    kora_gw_beacon_lock();
    for (auto it = s_resend.begin(); it != s_resend.end();) {
        if (now < it->stamp)
            it->stamp = now;
        if (now != it->stamp && now != it->stamp + 1)
            it = s_resend.erase(it);
        else
            ++it;
    }
    if (s_ping.on) {
        if (now < s_ping.stamp)
            s_ping.stamp = now;
        if (now > s_ping.stamp) {
            again = true;
            memcpy(id, s_ping.id, sizeof id);
            kind = s_ping.kind;
            s_ping.stamp = now;
            if (s_ping.left)
                s_ping.left--;
            if (!s_ping.left)
                s_ping.on = 0;
        }
    }
    kora_gw_beacon_unlock();
    if (again) {
        PR_DEBUG("PING RESEND:%s", id);
        ping_send(id, kind);
    }
}

// ---- Data points ----

static void dp_wait(uint32_t ms) { kora_gw_beacon_sleep_ms(ms); }

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static int v1_dp_send(int kind, void *cmd)
{
    if (!cmd)
        return -2;
    if (kind == 0) {
        recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)cmd;
        for (uint32_t i = 0; i < c->dps_cnt; i++) {
            const obj_dp_data *dp = &c->dps[i];
            gw_subdev_dp_clear_flag(c->cid, dp->dpid);
            uint8_t enc[3 + 255];
            uint32_t vlen;
            switch (dp->type) {
            case 0: enc[3] = (uint8_t)dp->value.dp_bool; vlen = 1; break;
            case 3: enc[3] = (uint8_t)dp->value.dp_enum; vlen = 1; break;
            case 1:
            case 4:
                put_be32(enc + 3, dp->type == 1 ? (uint32_t)dp->value.dp_value : dp->value.dp_bitmap);
                vlen = 4;
                break;
            case 2: {
                size_t n = dp->value.dp_str ? strlen(dp->value.dp_str) : 0;
                if (n > 255)
                    n = 255;
                memcpy(enc + 3, dp->value.dp_str, n);
                vlen = (uint32_t)n;
                break;
            }
            default:
                PR_ERR("data type error：%d.", dp->type);
                PR_ERR("dp to com error: %d", -1);
                continue;
            }
            enc[0] = dp->dpid;
            enc[1] = (uint8_t)(dp->type + 1);
            enc[2] = (uint8_t)vlen;
            int r = c->dtt_tp == DTT_GROUP ? kora_gw_beacon_group_send(c->cid, c->mb_id, CODE_DP, enc, vlen + 3)
                                           : kora_gw_beacon_send(c->cid, CODE_DP, enc, vlen + 3);
            if (r != 0)
                PR_ERR("dp to com error: %d", r);
            dp_wait(DP_GAP_MS);
        }
        return 0;
    }
    recv_raw_dp_cmd *c = (recv_raw_dp_cmd *)cmd;
    gw_subdev_dp_clear_flag(c->cid, c->dpid);
    if (c->len > BEACON_V1_PAYLOAD_MAX - 3) {
        PR_ERR("raw dp to com error: %d", -2);
        return -2;
    }
    uint8_t enc[BEACON_V1_PAYLOAD_MAX];
    enc[0] = c->dpid;
    enc[1] = 0;
    enc[2] = (uint8_t)c->len;
    memcpy(enc + 3, c->data, c->len);
    bool grp = c->dtt_tp == DTT_GROUP;
    int r = grp ? kora_gw_beacon_group_send(c->cid, c->mb_id, CODE_DP, enc, c->len + 3)
                : kora_gw_beacon_send(c->cid, CODE_DP, enc, c->len + 3);
    if (r != 0)
        PR_ERR("raw dp to com error: %d", r);
    if (!grp)
        dp_wait(RAW_GAP_MS);
    return 0;
}

static int v2_dp_send(int kind, void *cmd)
{
    if (!cmd)
        return -2;
    if (kind == 0) {
        recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)cmd;
        for (uint32_t i = 0; i < c->dps_cnt; i++) {
            const obj_dp_data *dp = &c->dps[i];
            uint8_t p[16] = {0};
            p[0] = dp->dpid;
            switch (dp->type) {
            case 0: p[1] = 0x11; p[2] = dp->value.dp_bool ? 1 : 0; break;
            case 1: p[1] = 0x24; put_be32(p + 2, (uint32_t)dp->value.dp_value); break;
            case 2: {
                size_t n = dp->value.dp_str ? strlen(dp->value.dp_str) : 0;
                if (n > 14)
                    n = 14; // the body holds 14 value bytes; 0x3E keeps the string type
                p[1] = (uint8_t)(0x30 | n);
                memcpy(p + 2, dp->value.dp_str, n);
                break;
            }
            case 3: p[1] = 0x41; p[2] = (uint8_t)dp->value.dp_enum; break;
            case 4: p[1] = 0x54; put_be32(p + 2, dp->value.dp_bitmap); break;
            default: break;
            }
            if (c->dtt_tp == DTT_GROUP)
                kora_gw_beacon_v2_group_send(c->mb_id, V2_SUB_GROUP_DP, p, 16);
            else
                kora_gw_beacon_v2_send(c->cid, V2_SUB_DP, p, 16);
            if (i + 1 < c->dps_cnt)
                dp_wait(DP_GAP_MS);
        }
        return 0;
    }
    recv_raw_dp_cmd *c = (recv_raw_dp_cmd *)cmd;
    uint8_t p[16] = {0};
    uint32_t n = c->len > 14 ? 14 : c->len;
    p[0] = c->dpid;
    p[1] = (uint8_t)c->len;
    memcpy(p + 2, c->data, n);
    if (c->dtt_tp == DTT_GROUP)
        kora_gw_beacon_v2_group_send(c->mb_id, V2_SUB_GROUP_DP, p, 16);
    else
        kora_gw_beacon_v2_send(c->cid, V2_SUB_DP, p, 16);
    dp_wait(RAW_GAP_MS);
    return 0;
}

static bool query_ok(const recv_dp_query *q)
{
    if (q && q->cid)
        return true;
    PR_ERR("invalid param");
    return false;
}

static int v1_dp_query(const recv_dp_query *q, uint8_t cnt)
{
    if (!query_ok(q))
        return -2;
    PR_DEBUG("start beacon query, cid:%s cnt:%d", q->cid, cnt);
    return 0;
}

static int v2_dp_query(const recv_dp_query *q, uint8_t cnt)
{
    if (!query_ok(q))
        return -2;
    PR_DEBUG("start beacon_v2 query, cid:%s cnt:%d", q->cid, cnt);
    uint8_t p[16] = {0};
    uint32_t n = q->cnt < cnt ? q->cnt : cnt;
    memcpy(p, q->dpid, n > 15 ? 15 : n);
    return kora_gw_beacon_v2_send(q->cid, V2_SUB_QUERY, p, 16);
}

// ---- Table operations ----

static int v1_del(const char *id, int type)
{
    PR_DEBUG("will del beacon dev: %s type：%d", id ? id : "", type);
    if (type == 0)
        kora_gw_beacon_send(id, CODE_DELETE, nullptr, 0);
    return kora_gw_beacon_dev_remove(id);
}

static void v2_ctrl(const char *id, uint8_t c) { kora_gw_beacon_v2_send(id, V2_SUB_CONTROL, &c, 1); }

static int v2_del(const char *id, int type)
{
    PR_DEBUG("will delete beacon 2.0 dev: %s, typed :%d", id ? id : "", type);
    if (type == 0)
        v2_ctrl(id, V2_CTRL_DELETE);
    return kora_gw_beacon_dev_remove(id);
}

static int v1_reset(const char *id, int type)
{
    PR_DEBUG("beacon dev reset dev: %s, type: %d", id ? id : "", type);
    kora_gw_beacon_send(id, CODE_DELETE, nullptr, 0);
    return kora_gw_beacon_dev_remove(id);
}

static int v2_reset(const char *id, int type)
{
    PR_DEBUG("beacon_v2 dev reset dev: %s, type: %d", id ? id : "", type);
    v2_ctrl(id, V2_CTRL_DELETE);
    return kora_gw_beacon_dev_remove(id);
}

static int v1_bind_res(const char *id, int result)
{
    PR_DEBUG("beacon bind notify dev: %s, op_ret: %d", id ? id : "", result);
    return kora_gw_beacon_v1_bind_result(id, result);
}

static int v1_hb(const char *id)
{
    PR_DEBUG("dev_id: %s hb query", id ? id : "");
    return kora_gw_beacon_send(id, CODE_PING, nullptr, 0);
}

static int v2_hb(const char *id)
{
    PR_DEBUG("dev_id: %s hb query", id ? id : "");
    v2_ctrl(id, V2_CTRL_PING);
    return 0;
}

static int change(const char *id, int kind, int v2)
{
    PR_DEBUG(v2 ? "beacon v2 topo notify change: %d" : "beacon topo notify change: %d", kind);
    if (kind == 2)
        return kora_gw_beacon_dev_remove(id);
    if (kind != 1)
        return 0;
    int r = v2 ? kora_gw_beacon_v2_add_device(id, nullptr, 0) : kora_gw_beacon_add_device(id, nullptr, 0);
    kora_gw_beacon_rx_del(id);
    if (r != 0)
        return r;
    int o = kora_gw_bt_hb_strategy_get() ? kora_iot_dev_online_update(id, 1, 1)
                                         : kora_gw_subdev_dev_online_update(id, 1, 1);
    if (o != 0) {
        PR_ERR("ret:%d", o);
        return o;
    }
    if (!v2)
        kora_gw_beacon_send(id, CODE_CONFIRM, nullptr, 0);
    return 0;
}

static int v1_change(const char *id, int kind) { return change(id, kind, 0); }
static int v2_change(const char *id, int kind) { return change(id, kind, 1); }

static int v1_gw_stat(int stat)
{
    if (stat != 2)
        return stat;
    ble_beacon_rpl_sn_clear();
    return 0;
}

static int v1_ping(const char *id) { return kora_gw_beacon_ping(id, 0); }
static int v2_ping(const char *id) { return kora_gw_beacon_ping(id, 1); }
static int v1_lqi(const char *id) { return kora_gw_beacon_lqi_query(id, 0); }
static int v2_lqi(const char *id) { return kora_gw_beacon_lqi_query(id, 1); }

static int fake_off_cb(void *data)
{
    gw_fake_off_msg *m = (gw_fake_off_msg *)data;
    if (!m)
        return -2;
    if (m->kind == 4) {
        kora_gw_beacon_send(m->dev_id, CODE_PING, nullptr, 0);
    } else if (m->kind == 5) {
        uint8_t one = V2_CTRL_PING;
        if (m->dev_id)
            kora_gw_beacon_v2_send(m->dev_id, V2_SUB_CONTROL, &one, 1);
        else
            kora_gw_beacon_v2_group_send("FFFF", V2_SUB_CONTROL, &one, 1);
    }
    return 0;
}

static int debug_msg(cJSON *data) { return kora_gw_beacon_debug_msg(data); }

int kora_gw_beacon_svc_register(void)
{
    bt_adapter a;
    memset(&a, 0, sizeof a);
    a.bt_type = BT_TYPE_BEACON;
    a.dp_send = v1_dp_send;
    a.dp_query = v1_dp_query;
    a.dev_del = v1_del;
    a.group_action = kora_gw_beacon_group_action;
    a.bind_res = v1_bind_res;
    a.dev_reset = v1_reset;
    a.hb_query = v1_hb;
    a.change_notify = v1_change;
    a.gw_stat = v1_gw_stat;
    a.ping = v1_ping;
    a.lqi_query = v1_lqi;
    kora_gw_bt_adapter_register(&a);
    if (kora_gw_bt_hb_strategy_get() == 0) {
        int r = gw_event_subscribe(GW_EVT_DEV_FAKE_OFF, "bt_beacon", fake_off_cb, SUBSCRIBE_TYPE_NORMAL);
        if (r != 0) {
            PR_ERR("subscribe %s err:%d", GW_EVT_DEV_FAKE_OFF, r);
            return r;
        }
    }
    gw_http_report_meta_delay("supportAssistActive", "\"supportAssistActive\":true");
    int r = mqc_ng_reg_ext_proto("gw_beacon_velm_debug", debug_msg);
    if (r != 0)
        PR_ERR("ret:%d", r);
    memset(&a, 0, sizeof a);
    a.bt_type = BT_TYPE_BEACON_V2;
    a.dp_send = v2_dp_send;
    a.dp_query = v2_dp_query;
    a.dev_del = v2_del;
    a.group_action = kora_gw_beacon_v2_group_action;
    a.bind_res = kora_gw_beacon_v2_bind_result;
    a.dev_reset = v2_reset;
    a.hb_query = v2_hb;
    a.change_notify = v2_change;
    a.ping = v2_ping;
    a.lqi_query = v2_lqi;
    kora_gw_bt_adapter_register(&a);
    return 0;
}

int kora_gw_beacon_svc_init(void)
{
    kora_gw_beacon_lock();
    s_resend.clear();
    kora_gw_beacon_unlock();
    return 0;
}

void kora_gw_beacon_svc_reset(void)
{
    kora_gw_beacon_lock();
    s_resend.clear();
    s_ping.on = 0;
    s_lqi.on = 0;
    s_lqi.id.clear();
    s_bc_sn = 0;
    kora_gw_beacon_unlock();
}
