// The row engine of the kit type 6 codecs. Downlink: one frame per DP of an object command, built
// by kora_z3_dn_row_send from the row's frame and the DP's value after its transform (and, where the
// codec asks, a read of the written attribute). Uplink: the attributes of a report or read
// response, in table or frame order, through the family's rows.
#include "kora_z3_thermostat.h"

#include "kora_z3_dev_status.h"
#include "pal_log.h"
#include "subdev_grp_scene.h"

#include <string.h>

namespace {

bool cond_fits(uint8_t cond, uint16_t cv, uint32_t uddd)
{
    const uint8_t sub = kora_z3_uddd_subtype(uddd);
    const uint8_t base = sub & 0x7F;
    switch (cond) {
    case Z3_TS_C_ANY:
        return true;
    case Z3_TS_C_BIT7:
        return (sub & 0x80) != 0;
    case Z3_TS_C_BASE:
        return base == (cv & 0xFF) || ((cv >> 8) && base == (cv >> 8));
    case Z3_TS_C_SUBMASK:
        return (cv >> (sub & 0x1F)) & 1;
    case Z3_TS_C_DEV:
        return (uddd & 0xFFFFF) == cv;
    default:
        return false;
    }
}

// 0 with *out, 1 for no DP, 2 when the frame must be dropped.
int map_value(const z3_ts_map *m, int32_t v, int32_t *out)
{
    for (uint8_t i = 0; i < m->n; i++)
        if (m->from[i] == v) {
            if (m->to[i] == Z3_TS_NO_DP)
                return 1;
            *out = m->to[i];
            return 0;
        }
    if (m->miss_text)
        PR_ERR(m->miss_text, v);
    switch (m->kind) {
    case Z3_TS_MAP_KEEP:
        *out = v;
        return 0;
    case Z3_TS_MAP_CONST:
        *out = m->dflt;
        return 0;
    case Z3_TS_MAP_PLUS1:
        *out = v + 1;
        return 0;
    case Z3_TS_MAP_MINUS1:
        *out = v - 1;
        return 0;
    case Z3_TS_MAP_DROP:
        return 2;
    default:
        return 1;
    }
}

const z3_ts_dn_row *dn_row_of(const z3_ts_dn_codec *c, uint8_t dpid, uint32_t uddd, bool *has_rows)
{
    *has_rows = false;
    for (size_t i = 0; i < c->nrows; i++) {
        const z3_ts_dn_row *r = &c->rows[i];
        if (r->dpid != dpid)
            continue;
        *has_rows = true;
        if (cond_fits(r->cond, r->cv, uddd))
            return r;
    }
    return nullptr;
}

// 0 sent, 1 nothing to send, -1 failed.
int dn_send(const z3_ts_dn_codec *c, const z3_ts_dn_row *r, const obj_dp_data *dp, z3_zcl_msg *msg)
{
    int32_t v = dp->value.dp_value;
    int32_t w = v;
    switch (r->vx) {
    case Z3_TS_V_X100:
        w = v * 100;
        break;
    case Z3_TS_V_NIB_LO:
        w = 0xF0 | (v & 0x0F);
        break;
    case Z3_TS_V_NIB_HI:
        w = (v & 0x0F) << 4 | 0x0F;
        break;
    case Z3_TS_V_NOT:
        w = v == 0;
        break;
    case Z3_TS_V_MAP:
        if (map_value(r->map, v, &w) != 0)
            return 1;
        break;
    default:
        break;
    }
    z3_dn_row row;
    memset(&row, 0, sizeof row);
    row.dp_lo = row.dp_hi = dp->dpid;
    row.send = Z3_SEND_DIRECT;
    row.ep = 1;
    row.sce = Z3_SCE_NONE;
    row.dp_type = Z3_DT_ANY;
    obj_dp_data d = *dp;
    if (r->frame == Z3_TS_F_WRITE) {
        row.cluster = r->cluster;
        row.cmd_type = 1;
        row.cmd_id = 0x02;
        row.xf = Z3_DN_WRITE;
        row.attr = r->attr;
        row.zcl_type = r->zcl_type;
        d.value.dp_value = w;
    } else {
        row.cluster = r->frame == Z3_TS_F_ONOFF ? 0x0006 : 0x0000;
        row.cmd_type = 2;
        row.xf = Z3_DN_ONOFF_NZ;
        d.value.dp_value = w == 1;
    }
    z3_dn_codec e;
    memset(&e, 0, sizeof e);
    e.module = c->module;
    return kora_z3_dn_row_send(&e, &row, &d, msg) == 0 ? 0 : -1;
}

// The thermostat reports a written attribute only when asked: reading it back makes the DP
// reported as the device now holds it (which also confirms the command to the DP engine).
// Group commands are not read back.
void dn_read_back(const z3_ts_dn_row *r, z3_zcl_msg *msg)
{
    if (msg->addr_mode == 1)
        return;
    const uint16_t attr = r->attr;
    if (kora_z3_zcl_read_attr(r->cluster, 1, &attr, 1, msg) != 0)
        PR_ERR("read back of 0x%04x/0x%04x not sent", r->cluster, r->attr);
}

} // namespace

int kora_z3_ts_scene_update(const void *cmd, uint8_t kind)
{
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)cmd;
    const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)cmd;
    if ((kind ? obj->dtt_tp : raw->dtt_tp) != DTT_SCT_SCENE)
        return 0;
    const uint8_t one = 1;
    int r = __update_sce_list(kind ? obj->cid : raw->cid, 1, &one);
    if (r != 0) {
        PR_ERR("__update_sce_list err:%d", r);
        return -1;
    }
    return 0;
}

int kora_z3_ts_dn_run(const z3_ts_dn_codec *c, uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!c || !cmd || !*cmd || !msg)
        return -1;
    PR_DEBUG("%s", c->banner);
    if (kind == 0) {
        PR_ERR("Don't support raw dpid:%d.", ((const recv_raw_dp_cmd *)*cmd)->dpid);
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    if (kora_z3_ts_scene_update(obj, kind) != 0)
        return -1;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        PR_DEBUG("dpid=%d", dp->dpid);
        bool has_rows = false;
        const z3_ts_dn_row *r = dn_row_of(c, dp->dpid, uddd, &has_rows);
        if (!has_rows) {
            if (c->unknown_dp == Z3_UNK_IGNORE)
                continue;
            PR_ERR("Don't support dpid:%d.\n", dp->dpid);
            if (c->unknown_dp == Z3_UNK_STOP)
                return -1;
            continue;
        }
        if (!r) {
            if (c->nomatch_uddd)
                PR_ERR(c->nomatch, uddd);
            else
                PR_WARN(c->nomatch, kora_z3_uddd_subtype(uddd));
            continue;
        }
        if (r->frame == Z3_TS_F_NOTHING)
            continue;
        int s = dn_send(c, r, dp, msg);
        if (s == 0 && c->read_back && r->frame == Z3_TS_F_WRITE)
            dn_read_back(r, msg);
        if (s >= 0)
            continue;
        if (r->frame == Z3_TS_F_ONOFF) {
            if (c->cmd_fail_free)
                continue;
            if (c->onoff_fail)
                PR_ERR(c->onoff_fail, s);
        } else if (r->frame == Z3_TS_F_BASIC && c->basic_fail) {
            PR_ERR(c->basic_fail, s);
        }
        return -1;
    }
    return 0;
}

// ---- Uplink ----

namespace {

// The DP records of one attribute's rows (rows[0..n)): 0, or 2 when the frame must be dropped.
int up_group(const z3_ts_up_codec *c, const z3_ts_up_row *rows, size_t n, uint32_t uddd, const uint8_t *b,
             int32_t len, obj_dp_data *dps, uint32_t *cnt)
{
    uint32_t u = 0;
    for (int32_t k = 0; k < len && k < 4; k++)
        u |= (uint32_t)b[k] << (8 * k);
    const uint8_t byte = len > 0 ? b[0] : 0;
    bool fitted = false, gave = false;
    for (size_t i = 0; i < n; i++) {
        const z3_ts_up_row *r = &rows[i];
        if (!cond_fits(r->cond, r->cv, uddd))
            continue;
        fitted = true;
        if ((r->flags & Z3_TS_UF_ELSE) && gave)
            continue;
        int32_t v = 0;
        switch (r->xf) {
        case Z3_TS_X_BYTE:
            v = byte;
            break;
        case Z3_TS_X_U16:
            v = (uint16_t)u;
            break;
        case Z3_TS_X_S16:
            v = (int16_t)(uint16_t)u;
            if (r->arg > 1)
                v /= r->arg;
            break;
        case Z3_TS_X_NE0:
            v = u != 0;
            break;
        case Z3_TS_X_EQ0:
            v = byte == 0;
            break;
        case Z3_TS_X_BIT:
            v = (u >> r->arg) & 1;
            break;
        case Z3_TS_X_BITS2:
            v = (u >> r->arg) & 3;
            break;
        case Z3_TS_X_NIB_LO:
            v = (byte & 0x0F) == 0x0F ? r->arg : byte & 0x0F;
            break;
        case Z3_TS_X_NIB_HI:
            v = (byte >> 4) == 0x0F ? r->arg : byte >> 4;
            break;
        case Z3_TS_X_SWING:
            v = ((byte & 0x0F) != 0x0F) | ((byte >> 4) != 0x0F) << 1;
            break;
        case Z3_TS_X_MAP: {
            int m = map_value(r->map, byte, &v);
            if (m == 2)
                return 2;
            if (m == 1)
                continue;
            break;
        }
        case Z3_TS_X_CONST:
            v = r->arg;
            break;
        case Z3_TS_X_ZERO_TO:
            v = byte == 0 ? r->arg : 1;
            break;
        default:
            continue;
        }
        if (*cnt >= Z3_DP_REPORT_MAX) {
            PR_WARN("dp_datas to reach max %d", Z3_DP_REPORT_MAX);
            return 0;
        }
        kora_z3_dp_data_append(r->dpid, r->dp_type, &v, 4, 0, dps, cnt);
        gave = true;
    }
    if (!fitted && c->nomatch)
        PR_WARN(c->nomatch, kora_z3_uddd_subtype(uddd));
    return 0;
}

// The rows of the attribute (consecutive in the table): first row and count.
size_t group_of(const z3_ts_up_codec *c, uint16_t cluster, uint16_t attr, size_t from, size_t *n)
{
    for (size_t i = from; i < c->nrows; i++)
        if (c->rows[i].cluster == cluster && c->rows[i].attr == attr) {
            size_t j = i;
            while (j < c->nrows && c->rows[j].cluster == cluster && c->rows[j].attr == attr)
                j++;
            *n = j - i;
            return i;
        }
    *n = 0;
    return c->nrows;
}

} // namespace

void kora_z3_ts_up_run(const z3_ts_up_codec *c, z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                       const uint8_t *payload)
{
    if (!c || !msg || !dev_id || (msg->data_len && !payload))
        return;
    PR_DEBUG("%s", c->banner);
    const uint16_t cl = msg->cluster_id;
    obj_dp_data dps[Z3_DP_REPORT_MAX];
    uint32_t cnt = 0;
    z3_attr_item items[20];
    int32_t nitems = 0;
    if (c->frame_order &&
        kora_z3_GetAttributerList(payload, msg->data_len, msg->cmd_id, items, 20, &nitems) != 0) {
        PR_ERR("get attr list error.");
        return;
    }
    bool known = false;
    for (size_t i = 0; i < c->nrows && !known; i++)
        known = c->rows[i].cluster == cl;
    if (!known) {
        if (c->cluster_text_err)
            PR_ERR(c->cluster_text, cl);
        else
            PR_WARN(c->cluster_text, cl);
        return;
    }
    if (c->frame_order) {
        for (int32_t k = 0; k < nitems; k++) {
            size_t n = 0;
            size_t g = group_of(c, cl, items[k].attr_id, 0, &n);
            if (!n) {
                PR_WARN("don't support attribute ID 0x%04X.", items[k].attr_id);
                continue;
            }
            if (up_group(c, &c->rows[g], n, uddd, items[k].val, items[k].len, dps, &cnt) == 2)
                return;
        }
    } else if (cl == 0x0006 && c->onoff_rsp_dp && msg->cmd_id == 0x0B) {
        if (msg->data_len < 1)
            return;
        int32_t v = payload[0];
        kora_z3_dp_data_append(c->onoff_rsp_dp, PROP_BOOL, &v, 4, 0, dps, &cnt);
    } else {
        bool prev_gave = false;
        for (size_t i = 0; i < c->nrows;) {
            const z3_ts_up_row *r = &c->rows[i];
            size_t n = 1;
            while (i + n < c->nrows && c->rows[i + n].cluster == r->cluster && c->rows[i + n].attr == r->attr)
                n++;
            if (r->cluster == cl && !((r->flags & Z3_TS_UF_ALT) && prev_gave)) {
                uint8_t b[32];
                int32_t len = 0;
                uint32_t before = cnt;
                if (kora_z3_GetAttributerVal(payload, msg->data_len, r->attr, b, sizeof b, &len, msg->cmd_id) == 0) {
                    if (up_group(c, r, n, uddd, b, len, dps, &cnt) == 2)
                        return;
                }
                prev_gave = cnt > before;
            }
            i += n;
        }
    }
    if (cnt) {
        int r = kora_z3_dev_dp_report(dev_id, dps, cnt, (uint8_t)msg->read_mode);
        if (r != 0)
            PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
    }
}
