// The two table engines of the DP codecs. Downlink: a DP command through a codec's rows, one frame
// per DP, with the codec's policy for unknown DPs, wrong DP types, failed sends and the scene list.
// Uplink: the attributes of a report or read response through a family's rows into DP records.
#include "kora_z3_codec.h"

#include "pal_log.h"
#include "subdev_grp_scene.h"
#include "uni_utilities.h"

#include <string.h>

namespace {

int hexval(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
}

// The next row after (table t, row r) that holds the DP; null at the end.
const z3_dn_row *find_row(const z3_dn_codec *c, uint8_t dpid, uint8_t *t, const z3_dn_row *after)
{
    for (; *t < c->ntables; (*t)++) {
        const z3_dn_row *r = after ? after + 1 : c->tables[*t];
        after = nullptr;
        for (; r && r->dp_hi; r++)
            if (dpid >= r->dp_lo && dpid <= r->dp_hi)
                return r;
    }
    return nullptr;
}

// The device's group: the stored group-scene pairs walked until one repeats the one before.
uint16_t dev_group(const z3_zcl_msg *msg)
{
    char id[17];
    for (int i = 0; i < 8; i++)
        snprintf(id + 2 * i, 3, "%02x", msg->eui64[7 - i]);
    uint16_t g[64], s[64];
    int n = kora_iot_get_dev_group_scene(g, s, 64, id);
    uint16_t prev = 1, cur = 0;
    for (int i = 0; i < n; i++) {
        cur = g[i];
        if (cur == prev)
            break;
        prev = cur;
    }
    if (!cur)
        PR_ERR("can not find grp info:%s", id);
    return cur;
}

uint8_t level_of(int32_t v, uint32_t scale)
{
    if (v < 0)
        v = 0;
    uint64_t l = ((uint64_t)(uint32_t)v * scale * 2 + 1000) / 2000;
    return (uint8_t)(l > 0xFF ? 0xFF : l);
}

uint8_t sce_byte(const z3_dn_row *r, uint8_t dpid)
{
    switch (r->sce) {
    case Z3_SCE_DP:
        return dpid;
    case Z3_SCE_DP_MINUS:
        return (uint8_t)(dpid - r->sce_arg);
    default:
        return r->sce_arg;
    }
}

int send_frame(const z3_dn_codec *c, uint8_t send, uint8_t ep, uint8_t dpid, z3_zcl_msg *msg)
{
    msg->src_endpoint = 1;
    if (send == Z3_SEND_DEV_GROUP) {
        uint16_t g = dev_group(msg);
        if (!g)
            return -1;
        msg->group_id = g;
        msg->addr_mode = 1;
        msg->dst_endpoint = ep;
        send = Z3_SEND_DIRECT;
    }
    if (send == Z3_SEND_DIRECT)
        msg->dst_endpoint = ep;
    else if (kora_z3_set_apps_frame(dpid, msg) != 0) // endpoint first, for the frame log
        return -1;
    kora_z3_zcl_frame_print(msg, c->module);
    int r = send == Z3_SEND_DIRECT ? kora_z3_zcl_send(msg) : kora_z3_zcl_send_by_dp_group(dpid, msg);
    msg->data = nullptr;
    return r == 0 ? 0 : -1;
}

int run_raw(const z3_dn_codec *c, const recv_raw_dp_cmd *raw, z3_zcl_msg *msg)
{
    if (!c->raw) {
        PR_ERR("raw dp[%d] not taken", raw->dpid);
        return -1;
    }
    if (raw->len > Z3_BUF_MAX) {
        PR_ERR("data is too long, %d", (int)raw->len);
        return -1;
    }
    PR_DEBUG("RAW_DATA_TYPE");
    const z3_dn_raw_row *row = nullptr;
    for (uint8_t i = 0; i < c->nraw; i++)
        if (c->raw[i].dpid == raw->dpid)
            row = &c->raw[i];
    if (!row) {
        PR_ERR("unsupport this raw dp[%d]", raw->dpid);
        return -1;
    }
    uint8_t buf[Z3_BUF_MAX];
    memcpy(buf, raw->data, raw->len);
    msg->cluster_id = row->cluster;
    msg->cmd_type = 2;
    msg->cmd_id = row->cmd_id;
    msg->data = buf;
    msg->data_len = (uint16_t)raw->len;
    int r = send_frame(c, row->send, row->ep, raw->dpid, msg);
    if (r != 0 && c->fail_text)
        PR_ERR("%s", c->fail_text);
    return r;
}

// Whether a record of data type tp holds the row's value: the row's own type (strings of either
// kind alike), or for the device maker's attributes any type of the transform's width.
bool row_takes(uint8_t tp, const void *ctx)
{
    const z3_up_row *r = (const z3_up_row *)ctx;
    const int sz = kora_z3_attr_type_size(tp);
    const bool text = sz == Z3_ATTR_SIZE_STR && tp != 0x48; // an array is no text
    if (r->zt)
        return tp == r->zt || (text && kora_z3_attr_type_size(r->zt) == Z3_ATTR_SIZE_STR && r->zt != 0x48);
    switch (r->xf) {
    case Z3_UP_TEXT:
        return text;
    case Z3_UP_U16:
    case Z3_UP_S16:
        return sz == 2;
    case Z3_UP_U32:
    case Z3_UP_BE32:
        return sz == 4;
    case Z3_UP_ZERO:
    case Z3_UP_BIT:
        return sz >= 1 && sz <= 4;
    default:
        return sz == 1;
    }
}

} // namespace

int kora_z3_dn_row_send(const z3_dn_codec *c, const z3_dn_row *row, const obj_dp_data *dp, z3_zcl_msg *msg)
{
    if (row->dp_type != Z3_DT_ANY && dp->type != row->dp_type) {
        PR_ERR("the dp don't support the value type %d!\n", dp->type);
        return -4;
    }
    uint8_t buf[Z3_BUF_MAX];
    uint16_t n = 0;
    int32_t v = dp->value.dp_value;
    msg->cluster_id = row->cluster;
    msg->cmd_type = row->cmd_type;
    msg->cmd_id = row->cmd_id;
    switch (row->xf) {
    case Z3_DN_ONOFF:
        msg->cmd_id = v == 1 ? 0x01 : v == 0 ? 0x00 : 0x02;
        break;
    case Z3_DN_ONOFF_NZ:
        msg->cmd_id = v ? 0x01 : 0x00;
        break;
    case Z3_DN_CMD_BOOL:
        msg->cmd_id = v ? row->cmd_id : (uint8_t)row->arg;
        break;
    case Z3_DN_CMD_VALUE:
        msg->cmd_id = (uint8_t)v;
        break;
    case Z3_DN_CMD:
        break;
    case Z3_DN_TIMED_OR_READ:
        if (v == 43201) {
            msg->cmd_type = 1;
            msg->cmd_id = 0x00;
            const uint8_t rd[4] = {0x01, 0x40, 0x02, 0x40};
            memcpy(buf, rd, sizeof rd);
            n = sizeof rd;
            break;
        }
        // fall through
    case Z3_DN_TIMED_ON:
        msg->cmd_type = 2;
        msg->cmd_id = 0x42;
        buf[0] = 0x00;
        buf[1] = buf[3] = (uint8_t)v;
        buf[2] = buf[4] = (uint8_t)(v >> 8);
        n = 5;
        break;
    case Z3_DN_WRITE:
    case Z3_DN_WRITE_NOT:
    case Z3_DN_WRITE_LEVEL: {
        int32_t w = row->xf == Z3_DN_WRITE_NOT ? (v == 0) : row->xf == Z3_DN_WRITE_LEVEL ? level_of(v, 254) : v;
        if (row->xf == Z3_DN_WRITE && row->arg)
            w *= row->arg;
        buf[0] = (uint8_t)row->attr;
        buf[1] = (uint8_t)(row->attr >> 8);
        buf[2] = row->zcl_type;
        n = 3;
        // Value little-endian in the width of its type.
        uint8_t width = row->zcl_type == 0x21 || row->zcl_type == 0x29 ? 2 : row->zcl_type == 0x23 || row->zcl_type == 0x2B ? 4 : 1;
        for (uint8_t k = 0; k < width; k++)
            buf[n++] = (uint8_t)((uint32_t)w >> (8 * k));
        break;
    }
    case Z3_DN_WRITE_BIT15: {
        uint16_t w = v ? 0x8000 : 0;
        buf[0] = (uint8_t)row->attr;
        buf[1] = (uint8_t)(row->attr >> 8);
        buf[2] = row->zcl_type;
        buf[3] = (uint8_t)w;
        buf[4] = (uint8_t)(w >> 8);
        n = 5;
        break;
    }
    case Z3_DN_IDENTIFY:
        buf[0] = buf[1] = v ? 0xFF : 0x00;
        n = 2;
        break;
    case Z3_DN_MOVE_LEVEL:
        buf[0] = level_of(v, row->arg >> 8 ? row->arg >> 8 : 255);
        buf[1] = (uint8_t)row->arg;
        buf[2] = 0x00;
        n = 3;
        break;
    case Z3_DN_U8:
        buf[0] = (uint8_t)v;
        n = 1;
        break;
    case Z3_DN_PREFIX_U8:
        buf[0] = (uint8_t)row->arg;
        buf[1] = (uint8_t)v;
        n = 2;
        break;
    case Z3_DN_PREFIX_BE32:
        buf[0] = (uint8_t)row->arg;
        buf[1] = (uint8_t)((uint32_t)v >> 24);
        buf[2] = (uint8_t)((uint32_t)v >> 16);
        buf[3] = (uint8_t)((uint32_t)v >> 8);
        buf[4] = (uint8_t)v;
        n = 5;
        break;
    case Z3_DN_TEXT: {
        const char *s = dp->value.dp_str ? dp->value.dp_str : "";
        size_t l = strnlen(s, Z3_BUF_MAX);
        if (l == Z3_BUF_MAX) {
            PR_ERR("data is too long, %d", (int)l);
            return -1;
        }
        memcpy(buf, s, l);
        n = (uint16_t)l;
        break;
    }
    case Z3_DN_SKIP:
        PR_DEBUG("don't support the dpid.%d.", dp->dpid);
        return 1;
    case Z3_DN_IDENTIFY_SECS: {
        uint16_t t = v ? (uint16_t)v : 3;
        buf[0] = (uint8_t)t;
        buf[1] = (uint8_t)(t >> 8);
        n = 2;
        break;
    }
    case Z3_DN_IF_TRUE:
        if (v != 1)
            return 2;
        buf[0] = 0x00;
        n = 1;
        break;
    case Z3_DN_CMD_IF_VALUE:
        if (v != (int32_t)row->arg)
            return 2;
        break;
    case Z3_DN_START_WARNING:
        buf[0] = (uint8_t)v;
        buf[1] = buf[2] = 0x00; // warning duration
        buf[3] = (uint8_t)row->arg;
        buf[4] = 0x00; // strobe level
        n = 5;
        break;
    case Z3_DN_LEVEL_PCT:
        msg->cmd_id = 0x04;
        buf[0] = (uint8_t)(v * 252 / 100 + 2);
        buf[1] = buf[2] = 0x00; // transition time
        n = 3;
        break;
    case Z3_DN_LEVEL_DIR:
        if (v == 1) {
            msg->cmd_id = 0x03;
            break;
        }
        msg->cmd_id = 0x04;
        buf[0] = (uint8_t)((2 - v) * 126 + 2);
        buf[1] = buf[2] = 0x00;
        n = 3;
        break;
    case Z3_DN_U16_BE:
        buf[0] = (uint8_t)(v >> 8);
        buf[1] = (uint8_t)v;
        n = 2;
        break;
    case Z3_DN_U16_LE:
        buf[0] = (uint8_t)v;
        buf[1] = (uint8_t)(v >> 8);
        n = 2;
        break;
    case Z3_DN_HEX_TEXT: {
        const char *s = dp->value.dp_str ? dp->value.dp_str : "";
        size_t l = strnlen(s, 2 * Z3_BUF_MAX + 1);
        if (l > 2 * Z3_BUF_MAX) {
            PR_ERR("data is too long, %d", (int)l);
            return -1;
        }
        uni_hexstr2bytes(buf, s, (int)l);
        n = (uint16_t)((l + 1) / 2);
        if (l % 2)
            buf[n - 1] = (uint8_t)(hexval(s[l - 1]) << 4); // the last digit alone is its byte's high half
        break;
    }
    default:
        return -4;
    }
    msg->data = n ? buf : nullptr;
    msg->data_len = n;
    return send_frame(c, row->send, row->ep, dp->dpid, msg);
}

int kora_z3_sce_list_ep1(const recv_obj_dp_cmd *obj)
{
    if (obj->dtt_tp != DTT_SCT_SCENE)
        return 0;
    const uint8_t one = 1;
    int r = __update_sce_list(obj->cid, 1, &one);
    if (r != 0) {
        PR_ERR("__update_sce_list err:%d", r);
        return -1;
    }
    return 0;
}

int kora_z3_dn_run(const z3_dn_codec *c, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!c || !cmd || !*cmd || !msg)
        return -1;
    if (kind == 0)
        return run_raw(c, (const recv_raw_dp_cmd *)*cmd, msg);
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    const bool scene = obj->dtt_tp == DTT_SCT_SCENE;
    uint8_t sce[8];
    uint32_t nsce = 0;
    if (c->scene == Z3_SCE_EP1_FIRST && kora_z3_sce_list_ep1(obj) != 0)
        return -1;
    if (scene && c->scene == Z3_SCE_IDS_FIRST) {
        if (obj->dps_cnt > 8) {
            PR_ERR("dps cnt err dps_cnt:%d", (int)obj->dps_cnt);
            return -1;
        }
        for (uint32_t i = 0; i < obj->dps_cnt; i++)
            sce[i] = obj->dps[i].dpid;
        int r = __update_sce_list(obj->cid, obj->dps_cnt, sce);
        if (r != 0) {
            PR_ERR("__update_sce_list err:%d", r);
            return -1;
        }
    }
    int last = 0;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        uint8_t t = 0;
        const z3_dn_row *row = find_row(c, dp->dpid, &t, nullptr);
        if (!row) {
            if (c->unknown_dp == Z3_UNK_IGNORE)
                continue;
            PR_ERR("Don't support dpid:%d.\n", dp->dpid);
            if (c->unknown_dp == Z3_UNK_STOP)
                return -1;
            continue;
        }
        int r = kora_z3_dn_row_send(c, row, dp, msg);
        // A row of another DP type or value: the next row that holds the DP may take it.
        while (r == -4 || r == 2) {
            const z3_dn_row *next = find_row(c, dp->dpid, &t, row);
            if (!next)
                break;
            int r2 = kora_z3_dn_row_send(c, next, dp, msg);
            if (r2 == -4 || r2 == 2) {
                row = next;
                continue;
            }
            row = next;
            r = r2;
        }
        if (r == 1 || r == 2)
            continue;
        if (r == -4) {
            if (c->wrong_type == Z3_WT_UNSUPPORTED)
                return -4;
            continue;
        }
        if (r != 0) {
            if (c->fail_text)
                PR_ERR("%s", c->fail_text);
            if (c->send_fail == Z3_FAIL_STOP)
                return -1;
            last = c->send_fail == Z3_FAIL_LAST ? -1 : 0;
            continue;
        }
        last = 0;
        if (scene && c->scene == Z3_SCE_AFTER && row->sce != Z3_SCE_NONE && nsce < sizeof sce)
            sce[nsce++] = sce_byte(row, dp->dpid);
    }
    if (nsce) {
        int r = __update_sce_list(obj->cid, nsce, sce);
        if (r != 0) {
            PR_ERR("__update_sce_list err:%d", r);
            return -1;
        }
    }
    return c->send_fail == Z3_FAIL_LAST ? last : 0;
}

// ---- Uplink ----

int kora_z3_attr_u32(const z3_zcl_msg *msg, const uint8_t *payload, uint16_t attr, uint32_t *v, int32_t *vlen)
{
    z3_attr_item it;
    if (kora_z3_attr_find(payload, msg->data_len, msg->cmd_id, attr, nullptr, nullptr, &it, nullptr) != 0 || it.len > 64)
        return -1;
    uint32_t x = 0;
    for (uint16_t i = 0; i < it.len && i < 4; i++)
        x |= (uint32_t)it.val[i] << (8 * i);
    *v = x;
    if (vlen)
        *vlen = it.len;
    return 0;
}

void kora_z3_first_dp_check(const char *dev_id, uint8_t dpid)
{
    const DP_CNTL_S *d = sf_get_dp_cntl(dev_id, dpid);
    if (d && d->pv_stat == 0) {
        PR_DEBUG("First DP:%d report,", dpid);
        kora_z3_first_dp_report_set(1);
    }
}

int kora_z3_up_run(const z3_up_row *rows, size_t n, const z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload,
                   obj_dp_data *dps, uint32_t *cnt, uint32_t cap)
{
    int nrows = 0;
    bool prev = false;
    for (size_t i = 0; i < n; i++) {
        const z3_up_row *r = &rows[i];
        if (r->cluster != msg->cluster_id)
            continue;
        nrows++;
        if ((r->flags & Z3_UP_F_ALT_PREV) && prev)
            continue;
        prev = false;
        uint8_t b[64];
        z3_attr_item it;
        if (kora_z3_attr_find(payload, msg->data_len, msg->cmd_id, r->attr, row_takes, r, &it, nullptr) != 0 ||
            it.len > sizeof b)
            continue;
        const int32_t len = it.len;
        memcpy(b, it.val, it.len);
        prev = true;
        if ((r->flags & Z3_UP_F_EP1_ONLY) && msg->src_endpoint != 1)
            continue;
        int dp = r->dp_rule == Z3_UP_DP_FIXED     ? r->a
                 : r->dp_rule == Z3_UP_DP_EP_PLUS ? msg->src_endpoint + r->a
                                                  : msg->src_endpoint * r->a + r->b;
        int64_t v = 0;
        uint32_t u = 0;
        for (int32_t k = 0; k < len && k < 4; k++)
            u |= (uint32_t)b[k] << (8 * k);
        switch (r->xf) {
        case Z3_UP_BYTE:
            v = b[0];
            break;
        case Z3_UP_NOT_BYTE:
            v = b[0] == 0;
            break;
        case Z3_UP_U16:
            v = (uint16_t)u;
            break;
        case Z3_UP_S16:
            v = (int16_t)(uint16_t)u;
            break;
        case Z3_UP_U32:
            v = u;
            break;
        case Z3_UP_BE32:
            v = len >= 4 ? (uint32_t)(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]) : 0;
            break;
        case Z3_UP_LEVEL_1000:
            v = ((int64_t)b[0] * 1000 * 2 + 254) / 508;
            if (v < 10)
                v = 10;
            break;
        case Z3_UP_LEVEL_255:
            v = ((int64_t)b[0] * 1000 * 2 + 255) / 510;
            break;
        case Z3_UP_TEXT:
            break;
        case Z3_UP_NE:
            v = b[0] != (uint8_t)r->arg;
            break;
        case Z3_UP_ZERO:
            v = u == 0;
            break;
        case Z3_UP_BIT:
            v = (u >> r->arg) & 1;
            break;
        }
        if (*cnt >= cap) {
            PR_WARN("dp_datas to reach max %d", (int)cap);
            break;
        }
        if (r->xf == Z3_UP_TEXT) {
            if (len > 64)
                continue;
            kora_z3_dp_data_append((uint8_t)dp, r->dp_type, b, (uint32_t)len, 0, dps, cnt);
            continue;
        }
        if (r->mul)
            v *= r->mul;
        if (r->div)
            v /= r->div;
        int32_t w = (int32_t)v;
        kora_z3_dp_data_append((uint8_t)dp, r->dp_type, &w, 4, 0, dps, cnt);
        if (r->flags & Z3_UP_F_FIRST_DP)
            kora_z3_first_dp_check(dev_id, (uint8_t)dp);
    }
    return nrows;
}

void kora_z3_up_report(z3_zcl_msg *msg, const char *dev_id, obj_dp_data *dps, uint32_t cnt, int group_rule)
{
    if (group_rule && msg->group_id) {
        msg->dp_id = cnt ? dps[0].dpid : 0;
        PR_DEBUG("Group scene don't report.\n");
    } else if (cnt) {
        int r = kora_z3_dev_dp_report(dev_id, dps, cnt, (uint8_t)msg->read_mode);
        if (r != 0)
            PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
    }
    kora_z3_dp_data_free(dps, cnt);
}

bool kora_z3_up_onoff_shared(z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload)
{
    const uint16_t cl = msg->cluster_id;
    if (cl == 0x0006 && msg->cmd_id == 0x0B) {
        obj_dp_data dps[1];
        uint32_t cnt = 0;
        if (msg->data_len >= 1) {
            int32_t v = payload[0];
            kora_z3_dp_data_append(msg->src_endpoint, PROP_BOOL, &v, 4, 0, dps, &cnt);
        }
        kora_z3_up_report(msg, dev_id, dps, cnt, 1);
        return true;
    }
    if (cl != 0xE000)
        return false;
    static const struct {
        uint16_t attr;
        uint8_t dp;
    } raws[] = {{0xD001, 210}, {0xD002, 209}};
    for (const auto &r : raws) {
        uint8_t b[64];
        int32_t n = 0;
        if (kora_z3_GetAttributerVal(payload, msg->data_len, r.attr, b, sizeof b, &n, msg->cmd_id) == 0) {
            if (kora_z3_dev_dp_report_sync(dev_id, r.dp, b, (uint32_t)n, 3) != 0)
                PR_ERR("report_dev_dp_raw_sync op_ret:%d", -1);
            return true;
        }
    }
    return false;
}
