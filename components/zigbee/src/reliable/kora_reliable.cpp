// Reliable private-cluster frame dispatch: the uplink by command id, lock records with duplicate
// suppression, time and network status for locks, remote passwords, the DP downlink through the
// encrypted command queue, the temporary-password cloud calls.
#include "kora_reliable.h"

#include "gw_cntl.h"
#include "iot_httpc.h"
#include "kora_encrypt.h"
#include "kora_reliable_fingerprint.h"
#include "kora_reliable_mcu.h"
#include "kora_reliable_trd_dev.h"
#include "kora_iot_com_api.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_core.h"
#include "kora_z3_hooks.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_z3_uplink.h"
#include "pal_log.h"
#include "uni_time.h"
#include "upload_notification.h"

#include <mbedtls/base64.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

std::mutex s_ops_mu;
// The transports' own modules behind the dispatch: the table's defaults.
int mcu_frame_default(subdev_dev_if *dev, uint8_t cmd, const uint8_t *d, uint32_t n)
{
    switch (cmd) {
    case 0x11:
        return kora_reliable_mcu_ver_report(dev, d, (int)n);
    case 0x13:
        return kora_reliable_mcu_block_request(dev, d, (int)n);
    case 0x15:
        return kora_reliable_mcu_update_result(dev, d, (int)n);
    default:
        return -4;
    }
}

int trd_frame_default(subdev_dev_if *dev, uint8_t cmd, const uint8_t *d, uint32_t n)
{
    if (cmd == 0x31)
        return kora_reliable_trd_dev_add(dev, d, (int)n);
    return cmd == 0x34 ? kora_reliable_trd_dev_del(dev, d, (int)n) : -4;
}

int finger_frame_default(subdev_dev_if *dev, uint8_t cmd, const uint8_t *d, uint32_t n)
{
    if (cmd == 0x51)
        return kora_reliable_finger_block_data_rep(dev, d, (int)n);
    return cmd == 0x53 ? finger_send_done(dev, d, (int)n) : -4;
}

int finger_task_default(uint32_t, const char *dev_id, const uint8_t *frame, uint16_t len)
{
    return finger_task_add_by_dp(dev_id, frame, len);
}

kora_reliable_ops s_ops = {mcu_frame_default, nullptr, trd_frame_default, finger_frame_default, finger_task_default,
                           nullptr};

kora_reliable_ops ops(void)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    return s_ops;
}

uint8_t sub_type(uint32_t uddd) { return (uint8_t)(uddd & 0xFF); }
bool self_encrypt(uint32_t uddd) { return (uddd & (1u << 26)) != 0; }
uint32_t kind_of(uint32_t uddd) { return self_encrypt(uddd) ? ENCRYPT_KIND_SESSION : ENCRYPT_KIND_PLAIN; }

void be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

kora_encrypt_cmd base_cmd(const char *dev_id, uint8_t zcl_cmd, uint32_t kind)
{
    kora_encrypt_cmd c;
    memset(&c, 0, sizeof c);
    snprintf(c.dev_addr, sizeof c.dev_addr, "%.16s", dev_id);
    c.cmd = zcl_cmd;
    c.zcl_cmd = zcl_cmd;
    c.kind = kind;
    c.result_kind = ENCRYPT_RESULT_NONE;
    return c;
}

// The Base64 text of a value.
std::string b64(const uint8_t *d, size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    size_t olen = 0;
    mbedtls_base64_encode((unsigned char *)&out[0], out.size(), &olen, d, n);
    out.resize(olen);
    return out;
}

int pwd_ack_json(const char *dev_id, uint8_t dpid, const uint8_t *val, size_t n)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "mac", dev_id);
    cJSON_AddNumberToObject(o, "dpId", dpid);
    cJSON_AddStringToObject(o, "result", b64(val, n).c_str());
    char *txt = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!txt)
        return -3;
    int rc = kora_lock_pwd_ack_req(txt);
    cJSON_free(txt);
    return rc;
}

} // namespace

void kora_reliable_set_ops(const kora_reliable_ops *o)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    if (o)
        s_ops = *o;
    else
        memset(&s_ops, 0, sizeof s_ops);
}

kora_reliable_ops kora_reliable_get_ops(void) { return ops(); }

int kora_reliable_cloud_post(const char *api, const char *ver, const char *json, cJSON **result)
{
    kora_reliable_ops o = ops();
    if (o.cloud_post)
        return o.cloud_post(api, ver, json, result);
    return iot_httpc_gw_common_post(api, ver, json, nullptr, result);
}

int kora_reliable_is_encrypt_lock(uint32_t uddd)
{
    return (uddd & (1u << 20)) && (uddd & (1u << 26)) && ((uddd >> 8) & 0xFF) == 9;
}

int kora_reliable_is_lock_dp(uint32_t uddd, uint8_t dpid)
{
    uint8_t st = sub_type(uddd);
    if (st == 4)
        return 0;
    if (st == 3)
        return dpid >= 2 && dpid <= 7;
    switch (dpid) {
    case 21: case 22: case 24: case 25: case 26: case 27: case 28: case 39: case 40:
        return 1;
    default:
        return 0;
    }
}

int kora_lock_pwd_ack_req(const char *json)
{
    if (!json)
        return -2;
    cJSON *ans = nullptr;
    int rc = kora_reliable_cloud_post("kora.device.zigbee.lock.temppwd.ack", "1.0", json, &ans);
    if (ans)
        cJSON_Delete(ans);
    return rc;
}

int kora_lock_pwd_confirm_list_req(cJSON **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    return kora_reliable_cloud_post("kora.device.zigbee.lock.temppwd.confirm.list", "1.0", nullptr, out);
}

// ---- Dispatch ----

namespace {

// Strip the 2-byte sequence number.
int strip_seq(uint8_t *buf, uint32_t *len)
{
    memmove(buf, buf + 2, *len - 2);
    *len -= 2;
    return RELIABLE_NOT_CONSUMED;
}

int encrypted_report(subdev_dev_if *dev, z3_zcl_msg *msg, uint8_t *buf, uint32_t *len)
{
    if (*len > RELIABLE_BUF_MIN) {
        PR_ERR("p_len:%d error", (int)*len);
        return -2;
    }
    kora_encrypt_node node;
    memset(&node, 0, sizeof node);
    int rc = encrypt_rept_process(dev, msg->cmd_id, buf, (uint16_t)*len, kora_encrypt_ctx_get(), &node);
    if (rc == RELIABLE_NOT_CONSUMED) {
        memcpy(buf, node.result, node.result_len);
        *len = node.result_len;
        memset(&node, 0, sizeof node);
    }
    if (msg->cmd_id == 0x05)
        msg->read_mode = 1;
    return rc;
}

int slot_call(int (*fn)(subdev_dev_if *, uint8_t, const uint8_t *, uint32_t), subdev_dev_if *dev, uint8_t cmd,
              const uint8_t *d, uint32_t n)
{
    return fn ? fn(dev, cmd, d, n) : -4;
}

} // namespace

int kora_reliable_frame_process(subdev_dev_if *dev, z3_zcl_msg *msg, uint8_t *buf, uint32_t *len)
{
    if (!dev || !msg || !buf || !len || *len <= 1)
        return -2;
    uint32_t uddd = dev->uddd;
    uint8_t cmd = msg->cmd_id;
    kora_reliable_ops o = ops();
    switch (cmd) {
    case 0x01: case 0x02: case 0x05: case 0x06: case 0x0A: case 0x0B: {
        if (*len <= 5) {
            PR_ERR("p_len:%d error", (int)*len);
            return -1;
        }
        uint8_t dpid = buf[2];
        bool enc = kora_reliable_is_encrypt_lock(uddd) && sub_type(uddd) != 4 && kora_reliable_is_lock_dp(uddd, dpid);
        PR_DEBUG("uddd:%x, dp:%d, %d", uddd, dpid, enc ? 1 : 0);
        if (enc)
            return encrypted_report(dev, msg, buf, len);
        return strip_seq(buf, len);
    }
    case 0x20: case 0x21: case 0x22: case 0x26: case 0x43:
        return encrypted_report(dev, msg, buf, len);
    case 0x11: case 0x13: case 0x15:
        return slot_call(o.mcu_frame, dev, cmd, buf, *len);
    case 0x23:
        return kora_reliable_record_process(msg, dev, buf, *len);
    case 0x24:
        return kora_reliable_sync_time(uddd, dev, buf, *len);
    case 0x25:
        return kora_send_reliable_net_stat(uddd, dev, buf, *len);
    case 0x31: case 0x34:
        return slot_call(o.trd_frame, dev, cmd, buf, *len);
    case 0x36:
        if (*len <= 5) {
            PR_ERR("p_len:%d error", (int)*len);
            return -1;
        }
        return strip_seq(buf, len);
    case 0x40:
        return encrypt_authkey_req(kora_encrypt_ctx_get(), uddd, dev, buf, *len);
    case 0x42:
        return encrypt_authkey_confirm(kora_encrypt_ctx_get(), uddd, dev, buf, *len);
    case 0x44:
        return kora_reliable_remote_pwd_create(uddd, dev, buf, *len);
    case 0x51: case 0x53:
        return slot_call(o.finger_frame, dev, cmd, buf, *len);
    case 0x60:
        return strip_seq(buf, len);
    default:
        PR_ERR("unknow command:%d", cmd);
        return -6;
    }
}

// ---- Lock records ----

int kora_reliable_record_ack(const char *dev_id, const reliable_record_hdr *hdr)
{
    if (!dev_id || !hdr)
        return -2;
    kora_encrypt_cmd c = base_cmd(dev_id, 0x23, ENCRYPT_KIND_SESSION);
    memcpy(c.data, hdr->raw, 7);
    c.data_len = 7;
    c.reply = 1;
    c.urgent = 1;
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

namespace {
void record_key(const reliable_record_hdr *hdr, uint16_t *rec, uint32_t *time)
{
    *rec = (uint16_t)(hdr->raw[0] << 8 | hdr->raw[1]);
    *time = hdr->raw[2] == 1 ? (uint32_t)hdr->raw[3] << 24 | hdr->raw[4] << 16 | hdr->raw[5] << 8 | hdr->raw[6] : 0;
}
} // namespace

int kora_reliable_record_report(const char *dev_id, const reliable_record_hdr *hdr, const uint8_t *raw,
                                const void *dps, uint32_t cnt)
{
    if (!dev_id || !hdr || (!raw && !dps))
        return -2;
    int rc = -1;
    for (int i = 0; i < 3; i++) {
        if (raw) {
            uint8_t dpid = raw[0];
            uint16_t n = (uint16_t)(raw[2] << 8 | raw[3]);
            if (dpid == 39) {
                rc = pwd_ack_json(dev_id, dpid, raw + 4, n);
            } else {
                if (i == 0)
                    kora_z3_lc_raw_dp_report(dev_id, dpid, raw + 4, n);
                rc = dev_report_dp_raw_sync(dev_id, dpid, raw + 4, n, 3, 0);
            }
        } else {
            if (i == 0)
                kora_z3_lc_dp_report(dev_id, (const obj_dp_data *)dps, cnt);
            rc = dev_report_dp_stat_sync_extend(dev_id, (const obj_dp_data *)dps, cnt, 3, 0);
        }
        if (rc == 0)
            break;
        PR_ERR("report error ret:%d retry:%d", rc, i);
    }
    if (rc != 0) {
        if (rc == -3585 || rc == -3586 || rc == -3588)
            kora_reliable_record_ack(dev_id, hdr);
        return rc;
    }
    uint16_t rec;
    uint32_t t;
    record_key(hdr, &rec, &t);
    encrypt_record_op(kora_encrypt_ctx_get(), dev_id, rec, t, ENCRYPT_RECORD_ADD);
    return kora_reliable_record_ack(dev_id, hdr);
}

int kora_reliable_record_process(const z3_zcl_msg *msg, subdev_dev_if *dev, const uint8_t *data, uint32_t len)
{
    if (!msg || !dev || !data || !kora_z3_com_pro_check(msg) || len < 7)
        return -2;
    reliable_record_hdr hdr;
    memcpy(hdr.raw, data, 7);
    uint16_t rec;
    uint32_t t;
    record_key(&hdr, &rec, &t);
    obj_dp_data dps[RELIABLE_RECORD_DP_MAX];
    memset(dps, 0, sizeof dps);
    uint32_t cnt = 0;
    uint32_t pos = 7;
    int rc = 0;
    bool checked = false;
    const uint8_t *raw = nullptr;
    while (len - pos >= 4) {
        z3_dp_entry e = {data[pos], data[pos + 1], (uint16_t)(data[pos + 2] << 8 | data[pos + 3])};
        if (e.len > len - pos - 4) {
            PR_ERR("len:%d sComData.len:%d error", e.len, (int)(len - pos - 4));
            rc = -2;
            break;
        }
        if (!checked) {
            int c = encrypt_record_op(kora_encrypt_ctx_get(), dev->id, rec, t, ENCRYPT_RECORD_CHECK);
            PR_DEBUG("check ret = %d", c);
            if (c != 0) {
                return kora_reliable_record_ack(dev->id, &hdr); // nothing parsed yet
            }
            checked = true;
        }
        if (e.wire_type == 0) {
            raw = data + pos;
            break;
        }
        if (cnt >= RELIABLE_RECORD_DP_MAX) {
            PR_ERR("the dp_data is more than the max num %d", RELIABLE_RECORD_DP_MAX);
            rc = -1;
            break;
        }
        int r = kora_z3_com_pro_dp_parse(data, (int)pos + 4, &e, &dps[cnt]);
        if (r != 0) {
            rc = r;
            break;
        }
        if (hdr.raw[2] == 1)
            dps[cnt].time_stamp = t;
        cnt++;
        pos += 4 + e.len;
    }
    if (rc == 0 && checked) {
        if (raw)
            rc = kora_reliable_record_report(dev->id, &hdr, raw, nullptr, 0);
        else if (cnt)
            rc = kora_reliable_record_report(dev->id, &hdr, nullptr, dps, cnt);
    } else if (rc == 0 && !checked) {
        rc = kora_reliable_record_ack(dev->id, &hdr); // a record without entries
    }
    for (uint32_t i = 0; i < cnt; i++)
        if (dps[i].type == PROP_STR)
            free(dps[i].value.dp_str);
    return rc;
}

// ---- Time, network status, remote password ----

int kora_reliable_sync_time(uint32_t uddd, subdev_dev_if *dev, const uint8_t *req, uint32_t req_len)
{
    if (!dev || (req && req_len <= 1))
        return -2;
    int zone = 0;
    if (uni_time_zone_check_status() != 0 || uni_get_time_zone_seconds(&zone) != 0) {
        PR_ERR("Time zone is not synchronized");
        return -1;
    }
    if (uni_time_check_status() != 0) {
        PR_ERR("Time is not synchronized");
        return -1;
    }
    uint32_t utc = uni_time_get_posix();
    uint32_t local = (uint32_t)((int64_t)uni_sum_time_get_posix() + zone);
    PR_DEBUG("time:%u, time_local:%u, time_zone:%d", utc, local, zone);
    kora_encrypt_cmd c = base_cmd(dev->id, 0x24, kind_of(uddd));
    if (req) {
        c.data[0] = req[0];
        c.data[1] = req[1];
        c.reply = 1;
    } else {
        c.fill_seq = 1;
    }
    be32(c.data + 2, utc);
    be32(c.data + 6, local);
    c.data_len = 10;
    c.urgent = 1;
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

int kora_send_reliable_net_stat(uint32_t uddd, subdev_dev_if *dev, const uint8_t *req, uint32_t req_len)
{
    if (!dev || (req && req_len <= 1))
        return -2;
    uint8_t st = kora_z3_get_nw_stat() == 1 ? 1 : 0;
    PR_DEBUG("net_stat:%d", st);
    kora_encrypt_cmd c = base_cmd(dev->id, 0x25, kind_of(uddd));
    if (req) {
        c.data[0] = req[0];
        c.data[1] = req[1];
        c.reply = 1;
    } else {
        c.fill_seq = 1;
        c.max_sends = 5;
    }
    c.data[2] = st;
    c.data_len = 3;
    int rc = gw_process_cmd(&c, kora_encrypt_ctx_get());
    kora_reliable_ops o = ops();
    if (dev->attr_num > 0 && !strncmp(dev->attr[0].ver, "4.0.0", 5) && kora_reliable_is_encrypt_lock(uddd) &&
        sub_type(uddd) == 0 && o.mcu_fw_ver_get && o.mcu_fw_ver_get(dev->id) >= 88)
        kora_reliable_mcu_ver_query(dev->id);
    return rc;
}

namespace {
int net_stat_one(subdev_dev_if *dev, void *arg)
{
    int *last = (int *)arg;
    if (dev->tp != 3 || !dev->bind || !kora_reliable_is_encrypt_lock(dev->uddd))
        return 0;
    int rc = kora_send_reliable_net_stat(dev->uddd, dev, nullptr, 0);
    if (rc != 0)
        PR_ERR("kora_send_reliable_net_stat ret:%d", rc);
    *last = rc;
    return 0;
}
} // namespace

int kora_send_reliable_net_stat_all(void)
{
    int last = 0;
    subdev_core_traverse(net_stat_one, &last);
    return last;
}

int kora_reliable_remote_pwd_create(uint32_t uddd, subdev_dev_if *dev, const uint8_t *req, uint32_t len)
{
    (void)uddd;
    if (!dev || !req || len <= 1)
        return -2;
    const char *gw = get_gw_dev_id();
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "mac", dev->id);
    cJSON_AddStringToObject(o, "meshId", gw ? gw : "");
    char *txt = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    int rc = -3;
    if (txt) {
        cJSON *ans = nullptr;
        rc = kora_reliable_cloud_post("kora.device.lock.remotepwd.create", "1.0", txt, &ans);
        if (ans)
            cJSON_Delete(ans);
        cJSON_free(txt);
    }
    kora_encrypt_cmd c = base_cmd(dev->id, 0x44, ENCRYPT_KIND_SESSION);
    c.data[0] = req[0];
    c.data[1] = req[1];
    c.data[2] = 0;
    c.data[3] = rc == 0 ? 0 : 1;
    c.data_len = 4;
    c.reply = 1;
    c.urgent = 1;
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

// ---- Downlink ----

int kora_reliable_lock_dp_send(uint32_t uddd, const uint8_t *frame, uint16_t len, const uint8_t eui64[8])
{
    // Up to 120 bytes of entries, so that the command with its sequence number fits a request.
    if (!frame || !eui64 || len < 4 || len > ENCRYPT_CMD_SEND_MAX - 2)
        return -2;
    char id[17];
    kora_z3_eui_to_id(eui64, id);
    uint8_t dpid = frame[0];
    if (kora_reliable_is_encrypt_lock(uddd) && sub_type(uddd) == 3 && dpid == 44) {
        kora_reliable_ops o = ops();
        return o.finger_task ? o.finger_task(uddd, id, frame, len) : -4;
    }
    kora_encrypt_cmd c = base_cmd(id, 0, kind_of(uddd));
    memcpy(c.data + 2, frame, len);
    c.data_len = (uint16_t)(len + 2);
    c.cmd = dpid;
    c.fill_seq = 1;
    c.urgent = 1;
    if (kora_reliable_is_encrypt_lock(uddd)) {
        uint8_t st = sub_type(uddd);
        struct {
            bool urgent;
            uint8_t max;
            uint32_t result, zcl;
        } p = {true, 0, ENCRYPT_RESULT_NONE, 0};
        bool set = true;
        if (dpid >= 91 && dpid <= 100)
            p = {false, 2, ENCRYPT_RESULT_NONE, 4};
        else if ((st == 4 || st == 3) && dpid == 8)
            p = {false, 0, ENCRYPT_RESULT_NONE, 4};
        else if (st == 3 && dpid >= 2 && dpid <= 7)
            p = {false, 3, ENCRYPT_RESULT_ACK, 0};
        else if (st != 3 && st != 4 && (dpid == 21 || dpid == 40))
            p = {true, 2, ENCRYPT_RESULT_DP, 0};
        else if (st != 3 && st != 4 && (dpid == 22 || (dpid >= 24 && dpid <= 28) || dpid == 39))
            p = {false, 3, ENCRYPT_RESULT_ACK, 0};
        else
            set = false;
        if (set) {
            c.urgent = p.urgent;
            c.max_sends = p.max;
            c.result_kind = p.result;
            c.zcl_cmd = p.zcl;
        }
    }
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

// ---- Start ----

namespace {

int uplink_decode(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *data, uint32_t len, uint8_t **out,
                  uint32_t *out_len)
{
    return encrypt_decode(msg, dev_id, data, len, kora_encrypt_ctx_get(), out, out_len);
}

int dp_send(uint32_t uddd, const uint8_t *data, uint16_t len, z3_zcl_msg *msg, int)
{
    return msg ? kora_reliable_lock_dp_send(uddd, data, len, msg->eui64) : -2;
}

int seq_next(uint16_t *seq)
{
    if (!seq)
        return -2;
    *seq = encrypt_next_seq();
    return 0;
}

} // namespace

void kora_reliable_init(void)
{
    z3_uplink_ops u = kora_z3_uplink_get_ops();
    u.encrypt_frame_decode = uplink_decode;
    u.reliable_frame_process = kora_reliable_frame_process;
    kora_z3_uplink_set_ops(&u);
    z3_com_pro_ops c = kora_z3_com_pro_get_ops();
    c.reliable_dp_send = dp_send;
    c.encrypt_seq_next = seq_next;
    kora_z3_com_pro_set_ops(&c);
    kora_reliable_trd_ops_fill();
}
