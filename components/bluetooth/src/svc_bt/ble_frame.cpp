// Frame check, the service's own answers (device information, pairing) and packaging.
#include "ble_frame.h"

#include "ble_mtp.h"
#include "ble_svc_ctrl.h"
#include "ble_svc_state.h"
#include "kora_svc_netmgr_linkage.h"
#include "mesh_gw_uart.h"
#include "pal_log.h"
#include "uni_utilities.h"

#include <stdlib.h>
#include <string.h>

namespace {

uint32_t get_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t get_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

thread_local bool s_time_req_due;
thread_local bool s_drop_due; // a refused PAIR_REQ: drop the phone after its answer

bool connected(int st) { return st == BLE_CONN_UNBOUND_CONN || st == BLE_CONN_READY; }

// Commands an unpaired phone may send.
bool pre_pair_cmd(uint16_t cmd)
{
    return cmd == BLE_CMD_DEV_INFO || cmd == BLE_CMD_PAIR_REQ || cmd == BLE_CMD_PRE_PAIR_4 ||
           cmd == BLE_CMD_PRE_PAIR_12 || cmd == BLE_CMD_NETCFG;
}

uint8_t *answer_buf(ble_cmd *out, const ble_cmd *req, uint16_t len)
{
    out->sn = req->sn;
    out->cmd = req->cmd;
    out->mode = req->mode;
    out->len = len;
    out->data = (uint8_t *)calloc(1, len);
    return out->data;
}

} // namespace

int ble_frame_check(ble_cmd *out, const uint8_t *env, uint32_t len, uint8_t version)
{
    ble_conf_param *c = ble_conf_get();
    if (len > BLE_FRAME_MAX) {
        PR_ERR("qx_ble_rx_proc size too large");
        return -2;
    }
    if (version <= 1) {
        PR_ERR("qx_ble_rx_proc version not compatibility!");
        return -2;
    }
    if (len == 0)
        return -2;
    if (c->bound_flag.load() && env[0] == BLE_ENC_NONE) {
        PR_ERR("qx_ble_rx_proc data encrypt mode err since bound_flag == 1.");
        return -2;
    }
    static thread_local uint8_t plain[BLE_FRAME_MAX];
    uint32_t plen = 0;
    ble_key_src src = ble_conf_key_src();
    int r = ble_frame_decrypt(&src, env, len, &plen, plain);
    if (r != 0) {
        PR_ERR("ble recv data decrypt err:%d", r);
        return -2;
    }
    if (plen < BLE_FRAME_OVERHEAD) {
        PR_ERR("ble recv data len err:%u", plen);
        return -2;
    }
    uint32_t n = get_be16(plain + 10);
    // The frame must lie inside what was decrypted, so no byte of an earlier message is read.
    if (n > BLE_FRAME_DATA_MAX || n + BLE_FRAME_OVERHEAD > plen) {
        PR_ERR("ble recv data len err:%u", n + BLE_FRAME_OVERHEAD);
        return -2;
    }
    uint16_t got = get_be16(plain + 12 + n);
    uint16_t crc = ncp_crc16_modbus(plain, 12 + n);
    if (got != crc) {
        PR_ERR("ble recv data crc check err:0x%04x, 0x%04x", got, crc);
        return -2;
    }
    uint32_t sn = get_be32(plain);
    uint32_t last = c->last_rx_sn.load();
    if (sn <= last) {
        PR_ERR("ble recv SN err");
        if (c->ops.disconnect)
            c->ops.disconnect();
        return -2;
    }
    c->last_rx_sn.store(sn);
    uint16_t cmd = get_be16(plain + 8);
    if (c->conn_stat.load() != BLE_CONN_READY && !pre_pair_cmd(cmd)) {
        PR_ERR("ble is not bound. ignore cmd:%d", cmd);
        return -2;
    }
    out->sn = sn;
    out->cmd = cmd;
    out->len = (uint16_t)n;
    out->mode = env[0];
    out->data = nullptr;
    if (n) {
        out->data = (uint8_t *)malloc(n);
        if (!out->data) {
            PR_ERR("malloc err");
            return -3;
        }
        memcpy(out->data, plain + 12, n);
    }
    return 0;
}

int qx_ble_rx_proc(ble_cmd *out, const uint8_t *in, uint32_t len)
{
    if (!out || !in)
        return MTP_INVALID_PARAM;
    BLE_SVC_DUMP("bt_rev_raw", in, len);
    int r = ble_rx_init();
    if (r != 0)
        return r;
    r = ble_data_unpack(in, len);
    if (r == MTP_CONTINUE) {
        PR_DEBUG("ble data pkg is multi-pack, receive...");
        return r;
    }
    if (r != 0) {
        PR_ERR("ble_data_unpack err:%d", r);
        return r;
    }
    ble_rx_buf_t *b = ble_rx_buf_get();
    BLE_SVC_DUMP("ble rev data", b->data, b->total > BLE_FRAME_MAX ? BLE_FRAME_MAX : b->total);
    return ble_frame_check(out, b->data, b->total, ble_mtp_ctx_version(ble_rx_ctx_get()));
}

int kora_ble_handle_dev_infor_req(const ble_cmd *req, ble_cmd *out)
{
    ble_conf_param *c = ble_conf_get();
    uint8_t bound = c->bound_flag.load();
    PR_DEBUG("kora_ble_handle_dev_infor_req state:%d, pkg_len:%d", bound, (int)ble_mtp_sub_len_get());
    uint8_t *d = answer_buf(out, req, BLE_DEV_INFO_LEN);
    if (!d) {
        PR_ERR("malloc err");
        return -3;
    }
    uni_random_bytes(c->pair_rand, BLE_RAND_LEN);
    c->pair_rand_valid.store(1);
    d[0] = (uint8_t)((c->ver_a >> 16) & 0x0F);
    d[1] = (uint8_t)((c->ver_a >> 8) & 0x0F);
    d[2] = 3;
    d[3] = 3;
    d[4] = 5;
    d[5] = bound ? 1 : 0;
    memcpy(d + 6, c->pair_rand, BLE_RAND_LEN);
    d[12] = (uint8_t)((c->ver_b >> 16) & 0x0F);
    d[13] = (uint8_t)((c->ver_b >> 8) & 0x0F);
    ble_regist_key_make(d + 14, c->auth_key);
    put_be16(d + 52, netmgr_linkage_is_up(NETMGR_LINK_WIRED) ? 0x020C : 0x000C);
    memcpy(d + 55, c->ext_field, sizeof c->ext_field);
    d[83] = 1;
    return 0;
}

int ble_pair_req_handle(const ble_cmd *req, ble_cmd *out)
{
    ble_conf_param *c = ble_conf_get();
    uint8_t rt;
    if (req->len < sizeof c->dev_id || !req->data || memcmp(req->data, c->dev_id, sizeof c->dev_id) != 0) {
        PR_ERR("PAIR_REQ devid not match");
        rt = 1;
    } else {
        if (c->ops.conn_monitor_stop)
            c->ops.conn_monitor_stop();
        if (c->bound_flag.load()) {
            PR_NOTICE("PAIR_REQ already bound!");
            rt = 2;
        } else {
            c->conn_stat.store(BLE_CONN_READY);
            rt = 0;
            PR_NOTICE("PAIR_REQ ok:%d", rt);
        }
        if (c->ops.netstat_force)
            c->ops.netstat_force();
    }
    uint8_t *d = answer_buf(out, req, 1);
    if (d)
        d[0] = rt;
    // The time query follows the answer out (ble_rev_package sends it once the answer is queued).
    if (rt == 0 || rt == 2 || (rt == 1 && req->mode == BLE_ENC_LOGIN_PAIR))
        s_time_req_due = true;
    if (rt == 1) {
        PR_ERR("UUID invalid.");
        // The ids are the pairing credential: only the received length is logged.
        PR_DEBUG("PAIR_REQ id len:%d", req->len);
        // The phone is dropped once the answer 1 is out (ble_rev_package queues the drop behind
        // it); dropped here, the answer would never reach it.
        s_drop_due = true;
    }
    return 0;
}

bool ble_time_req_take_due(void)
{
    bool due = s_time_req_due;
    s_time_req_due = false;
    return due;
}

bool ble_drop_take_due(void)
{
    bool due = s_drop_due;
    s_drop_due = false;
    return due;
}

int ble_cmd_default_handle(const ble_cmd *req, ble_cmd *out)
{
    PR_DEBUG("Parse BT Cmd:0x%x ", req->cmd);
    out->data = nullptr;
    out->len = 0;
    switch (req->cmd) {
    case BLE_CMD_DEV_INFO:
        return kora_ble_handle_dev_infor_req(req, out);
    case BLE_CMD_PAIR_REQ:
        return ble_pair_req_handle(req, out);
    case BLE_CMD_DP_REPORT:
        return 0;
    default:
        PR_DEBUG("BT Cmd:%d Has No def operate", req->cmd);
        return 0;
    }
}

int ble_data_pkg(const ble_cmd *cmd, ble_pkg **out)
{
    ble_conf_param *c = ble_conf_get();
    *out = nullptr;
    if (!connected(c->conn_stat.load())) {
        PR_ERR("ble_data_pkg err, for ble not in connect stat");
        ble_pair_rand_clear();
        return -2;
    }
    if (cmd->mode > BLE_ENC_MODE_MAX) {
        PR_ERR("no support encrypt mode:%d", cmd->mode);
        return -2;
    }
    uint32_t h = cmd->mode == BLE_ENC_NONE ? 1 : 1 + BLE_IV_LEN;
    uint32_t body = (uint32_t)cmd->len + BLE_FRAME_OVERHEAD;
    uint32_t filled = cmd->mode == BLE_ENC_NONE ? body : (body + 15) / 16 * 16;
    if (h + filled > BLE_FRAME_MAX || (cmd->len && !cmd->data)) {
        PR_ERR("len exceed");
        return -1;
    }
    uint8_t plain[BLE_FRAME_MAX];
    put_be32(plain, c->tx_sn.fetch_add(1));
    put_be32(plain + 4, cmd->sn);
    put_be16(plain + 8, cmd->cmd);
    put_be16(plain + 10, cmd->len);
    if (cmd->len)
        memcpy(plain + 12, cmd->data, cmd->len);
    put_be16(plain + 12 + cmd->len, ncp_crc16_modbus(plain, 12 + cmd->len));

    ble_pkg *p = (ble_pkg *)malloc(sizeof(ble_pkg) + h + filled);
    if (!p) {
        PR_ERR("malloc err");
        return -1;
    }
    p->data[0] = cmd->mode;
    if (h > 1)
        uni_random_bytes(p->data + 1, BLE_IV_LEN);
    uint32_t elen = 0;
    ble_key_src src = ble_conf_key_src();
    if (ble_frame_encrypt(&src, cmd->mode, p->data + 1, plain, body, &elen, p->data + h) != 0) {
        PR_ERR("ble_data_pkg encrypt err");
        free(p);
        return -1;
    }
    p->len = h + elen;
    *out = p;
    return 0;
}
