// The Zigbee transition's ZCL codec: frames of DP commands and the bind-time attribute requests
// into ZCL requests, received messages into frames.
#include "gw_zigbee_transition_codec.h"

#include "kora_z3_attr.h"
#include "kora_z3_msg.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"
#include "zcl_data_type.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// ZCL global command ids.
#define ZCL_READ_ATTRIBUTES 0x00
#define ZCL_READ_ATTRIBUTES_RSP 0x01
#define ZCL_WRITE_ATTRIBUTES 0x02
#define ZCL_CONFIGURE_REPORTING 0x06
#define ZCL_REPORT_ATTRIBUTES 0x0A
#define ZCL_TYPE_CHAR_STRING 0x42
#define CMD_TYPE_GLOBAL 1
#define CMD_TYPE_CLUSTER 2

// The fields every request shares.
void msg_base(z3_zcl_msg *m, const char *dev_id, uint32_t cluster, uint8_t ep, uint8_t cmd_type, uint8_t cmd_id)
{
    memset(m, 0, sizeof *m);
    for (int i = 0; i < 8 && dev_id[2 * i] && dev_id[2 * i + 1]; i++)
        m->eui64[7 - i] = (uint8_t)(uni_hex_value(dev_id[2 * i]) << 4 | uni_hex_value(dev_id[2 * i + 1]));
    m->profile_id = GW_ZT_PROFILE_HA;
    m->cluster_id = (uint16_t)(cluster & 0xFFFF);
    m->manufacturer_code = (uint16_t)(cluster >> 16);
    m->src_endpoint = GW_ZT_SRC_EP;
    m->dst_endpoint = ep;
    m->cmd_type = cmd_type;
    m->cmd_id = cmd_id;
    m->no_aps_retry = 1; // the first flag word
}

int send(z3_zcl_msg *m, uint8_t *payload, uint32_t len)
{
    m->data = payload;
    m->data_len = (uint16_t)len;
    return kora_z3_zcl_send(m);
}

void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

std::string hex_line(const uint8_t *p, uint32_t n, const char *fmt)
{
    std::string s;
    char b[8];
    for (uint32_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, fmt, p[i]);
        s += b;
    }
    return s;
}

// The command rule: a format of one element {"L":0,"T":...} drops the payload's first byte.
uint32_t command_skip(const char *fmt)
{
    PR_DEBUG("dp_engine command");
    cJSON *j = fmt ? cJSON_Parse(fmt) : nullptr;
    if (!j) {
        PR_DEBUG("command json param fail");
        return 0;
    }
    uint32_t skip = 0;
    if (cJSON_IsArray(j) && cJSON_GetArraySize(j) == 1) {
        const cJSON *e = cJSON_GetArrayItem(j, 0);
        const cJSON *l = cJSON_GetObjectItemCaseSensitive(e, "L");
        if (l && cJSON_GetObjectItemCaseSensitive(e, "T") && cJSON_IsNumber(l) && l->valuedouble == 0)
            skip = 1;
    }
    cJSON_Delete(j);
    return skip;
}

} // namespace

uint8_t gw_zigbee_transition_zcl_type(uint32_t atype)
{
    static const uint8_t kLow[] = {0x28, 0x29, 0x2B, 0x2F, 0x20, 0x21, 0x23, 0x27, 0x10, 0x10, 0x39, 0x3A, 0x42, 0x44};
    if (atype < sizeof kLow)
        return kLow[atype];
    switch (atype) {
    case 16:
        return 0x41;
    case 17:
        return 0x43;
    case 20:
        return 0x00;
    case 0x50:
        return 0x18;
    case 0x51:
        return 0x19;
    case 0x52:
        return 0x1B;
    case 0x60:
        return 0x30;
    case 0x61:
        return 0x31;
    default:
        return (uint8_t)atype;
    }
}

uint32_t gw_zigbee_transition_change_size(uint8_t type)
{
    // The types whose reports carry a change; its size is the type's value size.
    static const uint8_t kTypes[] = {0x08, 0x10, 0x18, 0x19, 0x1A, 0x1B, 0x1D, 0x1F, 0x20, 0x21, 0x22, 0x23,
                                     0x25, 0x26, 0x28, 0x29, 0x2A, 0x2B, 0x30, 0x31, 0x39, 0xE2, 0xF0, 0xF1};
    for (uint8_t t : kTypes)
        if (t == type)
            return (uint32_t)zcl_data_type_size(type);
    return 0;
}

bool gw_zigbee_transition_type_analog(uint8_t type)
{
    // (upper bound, analog) by the ZCL's classification of data types.
    static const struct {
        uint8_t bound;
        bool analog;
    } kClasses[] = {{0x07, false}, {0x1F, false}, {0x2F, true}, {0x37, false}, {0x3F, true},
                    {0x57, false}, {0xDF, false}, {0xE7, true}, {0xFF, false}};
    for (const auto &c : kClasses)
        if (type <= c.bound)
            return c.analog;
    return false;
}

uint32_t gw_zigbee_transition_hex_bytes(const char *hex, uint8_t *out, uint32_t size)
{
    uint32_t n = hex ? (uint32_t)strlen(hex) / 2 : 0;
    if (n > size)
        n = size;
    uni_hexstr2bytes(out, hex, n * 2);
    return n;
}

int gw_zigbee_transition_attr_parse(const uint8_t *payload, uint32_t len, uint8_t cmd_id, gw_zt_attr_record *out,
                                    uint32_t max)
{
    if (cmd_id != ZCL_READ_ATTRIBUTES_RSP && cmd_id != ZCL_REPORT_ATTRIBUTES) {
        PR_WARN("Don't support command :0x%x.", cmd_id);
        return -1;
    }
    if (!payload || !out)
        return -1;
    const bool rsp = cmd_id == ZCL_READ_ATTRIBUTES_RSP;
    uint32_t ofs = 0, n = 0;
    while (ofs < len && n < max) {
        if (len - ofs < 3)
            return -1;
        uint16_t id = (uint16_t)(payload[ofs] | payload[ofs + 1] << 8);
        if (rsp && payload[ofs + 2] != 0) {
            ofs += 3;
            continue;
        }
        uint32_t tp_ofs = ofs + (rsp ? 3 : 2);
        if (tp_ofs >= len)
            return -1;
        uint8_t type = payload[tp_ofs];
        uint8_t prefix = 0;
        int32_t total = attributer_analysis_function2(payload + tp_ofs + 1, (int32_t)(len - tp_ofs - 1), type, &prefix);
        if (total < 0) {
            if (kora_z3_attr_type_size(type) < 0) {
                PR_WARN(" Don't suspport data type: %d.\n", type);
                PR_WARN("Data type error");
            }
            return -1;
        }
        out[n].id = id;
        out[n].type = type;
        out[n].val = payload + tp_ofs + 1 + prefix;
        out[n].len = (uint16_t)(total - prefix);
        n++;
        ofs = tp_ofs + 1 + (uint32_t)total;
    }
    return n > 0 ? (int)n : -1;
}

int gw_zigbee_transition_read_attr_send(const char *dev_id, uint32_t cluster, uint8_t ep, const uint16_t *ids,
                                        uint8_t count)
{
    if (!dev_id || (!ids && count) || count > GW_ZT_READ_IDS_MAX) {
        PR_ERR("Invalid param");
        return -2;
    }
    uint8_t payload[GW_ZT_READ_IDS_MAX * 2];
    for (uint8_t i = 0; i < count; i++)
        put16(payload + 2 * i, ids[i]);
    z3_zcl_msg m;
    msg_base(&m, dev_id, cluster, ep, CMD_TYPE_GLOBAL, ZCL_READ_ATTRIBUTES);
    send(&m, payload, 2u * count);
    return 0;
}

int gw_zigbee_transition_write_attr_send(const char *dev_id, uint8_t ep, uint32_t cluster, uint16_t attr,
                                         uint8_t type, const char *hex)
{
    if (!dev_id || !hex) {
        PR_ERR("Invalid param");
        return -2;
    }
    if (strlen(hex) > GW_ZT_WRITE_HEX_MAX) {
        PR_ERR("Lua file send write attribute fail, write_val is too long.");
        return -1;
    }
    uint8_t payload[3 + GW_ZT_WRITE_HEX_MAX / 2];
    put16(payload, attr);
    payload[2] = type;
    uint32_t n = gw_zigbee_transition_hex_bytes(hex, payload + 3, sizeof payload - 3);
    PR_DEBUG("Change hex string to byte:%s --->", hex);
    PR_DEBUG("%s", hex_line(payload + 3, n, "%02x ").c_str());
    z3_zcl_msg m;
    msg_base(&m, dev_id, cluster, ep, CMD_TYPE_GLOBAL, ZCL_WRITE_ATTRIBUTES);
    send(&m, payload, 3 + n);
    return 0;
}

int gw_zigbee_transition_cfg_report_send(const char *dev_id, uint8_t ep, uint32_t cluster, uint16_t attr,
                                         uint16_t min_s, uint16_t max_s, uint8_t type, const char *change_hex)
{
    if (!dev_id) {
        PR_ERR("Invalid param");
        return -2;
    }
    uint8_t payload[8 + 16] = {0};
    payload[0] = 0x00; // reports sent by the device
    put16(payload + 1, attr);
    payload[3] = type;
    put16(payload + 4, min_s);
    put16(payload + 6, max_s);
    uint32_t len = 8;
    if (gw_zigbee_transition_type_analog(type)) {
        uint32_t size = gw_zigbee_transition_change_size(type);
        gw_zigbee_transition_hex_bytes(change_hex, payload + 8, size);
        len += size;
    }
    z3_zcl_msg m;
    msg_base(&m, dev_id, cluster, ep, CMD_TYPE_GLOBAL, ZCL_CONFIGURE_REPORTING);
    send(&m, payload, len);
    return 0;
}

int gw_zigbee_transition_frame_send(const recv_obj_dp_cmd *cmd, const matter_frame *frame, uint8_t *marks,
                                    uint32_t *mark_cnt, int dp_kind)
{
    (void)dp_kind;
    if (!cmd || !frame || !cmd->cid) {
        PR_ERR("Invalid param");
        return -2;
    }
    z3_zcl_msg m;
    uint8_t ep = (uint8_t)(frame->ep & 0xFF);
    msg_base(&m, cmd->cid, frame->cid, ep, 0, 0);
    if (cmd->dtt_tp == DTT_SCT_MNC) {
        uint32_t gi = GW_ZT_FRAME_GRP_INDEX(frame);
        uint16_t base = (uint16_t)strtoul(cmd->mb_id ? cmd->mb_id : "0", nullptr, 10);
        PR_DEBUG("zigbee down groupId:%d + %d.", base, (int)gi);
        m.group_id = (uint16_t)(base + gi);
        m.addr_mode = 1;
    }
    uint8_t payload[GW_ZT_PAYLOAD_MAX];
    uint32_t len = 0;
    if (frame->subTp == 1) {
        m.cmd_type = CMD_TYPE_CLUSTER;
        m.cmd_id = (uint8_t)(frame->cmd & 0xFF);
        uint32_t skip = command_skip(frame->fmt);
        uint32_t n = frame->msg_len > skip ? frame->msg_len - skip : 0;
        if (n > sizeof payload) {
            PR_ERR("zigbee down payload too long: %d > %d", (int)n, GW_ZT_PAYLOAD_MAX);
            return -1;
        }
        if (n)
            memcpy(payload, frame->msg + skip, n);
        len = n;
    } else if (frame->subTp == 2) {
        m.cmd_type = CMD_TYPE_GLOBAL;
        uint32_t num = frame->aNum > MATTER_FRAME_ATTR_MAX ? MATTER_FRAME_ATTR_MAX : frame->aNum;
        if (frame->action == 4) {
            m.cmd_id = ZCL_WRITE_ATTRIBUTES;
            PR_DEBUG("dp_engine write attribute num: %d", (int)num);
            uint32_t at = 0;
            for (uint32_t k = 0; k < num; k++) {
                uint8_t type = gw_zigbee_transition_zcl_type(frame->atype[k]);
                if (len + 3 + frame->alen[k] > sizeof payload || at + frame->alen[k] > frame->msg_len) {
                    PR_ERR("zigbee down payload too long: %d > %d", (int)(len + 3 + frame->alen[k]), GW_ZT_PAYLOAD_MAX);
                    return -1;
                }
                put16(payload + len, frame->aid[k]);
                payload[len + 2] = type;
                memcpy(payload + len + 3, frame->msg + at, frame->alen[k]);
                PR_DEBUG("dp_engine write attribute[%d]:0x%04X type:0x%02X-->0x%02X len:%d", (int)k,
                         (unsigned)frame->aid[k], (unsigned)frame->atype[k], type, (int)frame->alen[k]);
                len += 3 + frame->alen[k];
                at += frame->alen[k];
            }
            if (len == 0) {
                PR_ERR("dp_engine parse wirte zigbee attribute fail.");
                return -1;
            }
        } else if (frame->action == 3) {
            m.cmd_id = ZCL_READ_ATTRIBUTES;
            PR_DEBUG("dp_engine read attribute num: %d", (int)num);
            for (uint32_t k = 0; k < num; k++) {
                if (len + 2 > sizeof payload) {
                    PR_ERR("zigbee down payload too long: %d > %d", (int)(len + 2), GW_ZT_PAYLOAD_MAX);
                    return -1;
                }
                put16(payload + len, frame->aid[k]);
                PR_DEBUG("dp_engine read attribute[%d]:0x%04X ", (int)k, (unsigned)frame->aid[k]);
                len += 2;
            }
            if (len == 0) {
                PR_ERR("dp_engine parse read zigbee attribute fail.");
                return -1;
            }
        } else {
            PR_ERR("not support this commandId");
            return -1;
        }
    } else {
        PR_ERR("not support this sub type");
        return -1;
    }
    PR_DEBUG("zigbee down data generated by the script: commandType[0x%02X] commandId[0x%02X]", m.cmd_type, m.cmd_id);
    PR_DEBUG("%s", hex_line(payload, len, "0x%02x ").c_str());
    int r = send(&m, payload, len);
    if (r != 0)
        return r;
    if (marks && mark_cnt && *mark_cnt < GW_ZT_EP_MARKS_MAX)
        marks[(*mark_cnt)++] = ep;
    return 0;
}

int gw_zigbee_transition_report_to_frame(const z3_zcl_msg *msg, matter_frame *frame)
{
    if (!msg || !frame || (!msg->data && msg->data_len)) {
        PR_ERR("Invalid param");
        return -2;
    }
    PR_DEBUG("zigbee dev report node_id:0x%04X cluster_id:%04x manuCode:%04X ep:%02x cmdType:%d command:%02x msg_len:%d",
             msg->node_id, msg->cluster_id, msg->manufacturer_code, msg->src_endpoint, msg->cmd_type, msg->cmd_id,
             msg->data_len);
    frame->ep = msg->src_endpoint;
    frame->cid = (uint32_t)msg->manufacturer_code << 16 | msg->cluster_id;
    uint8_t *buf = (uint8_t *)pal_calloc(1, (size_t)msg->data_len + 1);
    if (!buf) {
        PR_ERR("Malloc fail");
        return -3;
    }
    if (msg->cmd_type == CMD_TYPE_GLOBAL) {
        gw_zt_attr_record recs[GW_ZT_ATTR_RECORDS_MAX];
        int n = gw_zigbee_transition_attr_parse(msg->data, msg->data_len, msg->cmd_id, recs, GW_ZT_ATTR_RECORDS_MAX);
        if (n <= 0) {
            PR_ERR("dp_trans_enigne not support this command id:0x%02X", msg->cmd_id);
            pal_free(buf);
            return -1;
        }
        // The values in record order; a character string goes as "0" and its characters. Each
        // record's value is at most its record's bytes, so the values fit the message's length + 1.
        uint32_t at = 0;
        for (int k = 0; k < n; k++) {
            frame->aid[k] = recs[k].id;
            if (recs[k].type == ZCL_TYPE_CHAR_STRING) {
                buf[at] = '0';
                memcpy(buf + at + 1, recs[k].val, recs[k].len);
                frame->alen[k] = recs[k].len + 1u;
            } else {
                memcpy(buf + at, recs[k].val, recs[k].len);
                frame->alen[k] = recs[k].len;
            }
            at += frame->alen[k];
        }
        frame->subTp = 2;
        frame->aNum = (uint32_t)n;
        frame->msg_len = (uint16_t)at;
    } else if (msg->cmd_type == CMD_TYPE_CLUSTER) {
        frame->subTp = 1;
        frame->cmd = msg->cmd_id;
        if (msg->data_len)
            memcpy(buf, msg->data, msg->data_len);
        frame->msg_len = msg->data_len;
    } else {
        PR_ERR("zigbee dev report don't support data type:%d.", msg->cmd_type);
        pal_free(buf);
        return -1;
    }
    pal_free(frame->msg);
    frame->msg = buf;
    PR_DEBUG("zigbee dev report unit_cnt:%d.", frame->subTp == 1 ? 1 : (int)frame->aNum);
    PR_DEBUG("zigbee payload start:");
    PR_DEBUG("%s", hex_line(buf, frame->msg_len, "0x%02X ").c_str());
    PR_DEBUG("zigbee payload stop");
    return 0;
}
