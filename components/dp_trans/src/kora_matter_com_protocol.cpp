// The common raw protocol: DP records {id, type + 1 (0 raw), length, value} in the payload of
// command 0 of cluster 0x125DFC01, endpoint 1. Records are bounded by their one length byte and by
// the frame's 300-byte payload buffer; anything longer is refused, never cut or overrun.
#include "kora_matter_com_protocol.h"

#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

#include <string.h>

#define COM_REC_HDR 3 // DP id, type, length
#define COM_TYPE_RAW 0

static uint32_t get_be(const uint8_t *p, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

int kora_matter_com_dp_encode(const obj_dp_data *obj, const recv_raw_dp_cmd *raw, int is_raw, uint8_t *buf,
                              uint32_t buf_size, uint32_t *pos)
{
    if (!buf || !pos || *pos > buf_size || (is_raw ? !raw : !obj)) {
        PR_ERR("Invalid param");
        return -2;
    }
    uint8_t id, type;
    size_t len;
    const uint8_t *bytes = nullptr;
    uint8_t num[4];
    if (is_raw) {
        id = raw->dpid;
        type = COM_TYPE_RAW;
        len = raw->len;
        bytes = raw->data;
    } else {
        id = obj->dpid;
        switch (obj->type) {
        case PROP_BOOL:
        case PROP_ENUM:
            num[0] = (uint8_t)obj->value.dp_value;
            len = 1;
            bytes = num;
            break;
        case PROP_VALUE:
        case PROP_BITMAP:
            uni_put_be32(num, (uint32_t)obj->value.dp_value);
            len = 4;
            bytes = num;
            break;
        case PROP_STR:
            bytes = (const uint8_t *)obj->value.dp_str;
            len = obj->value.dp_str ? strlen(obj->value.dp_str) : 0;
            break;
        default:
            PR_ERR("data type error:%d.", obj->type);
            return -4;
        }
        type = (uint8_t)(obj->type + 1);
    }
    if (len > MATTER_COM_VALUE_MAX || COM_REC_HDR + len > buf_size - *pos) {
        PR_ERR("dp_engine common_protocol dp[%d] len:%u does not fit", id, (unsigned)len);
        return -4;
    }
    uint8_t *p = buf + *pos;
    p[0] = id;
    p[1] = type;
    p[2] = (uint8_t)len;
    if (len)
        memcpy(p + COM_REC_HDR, bytes, len);
    *pos += COM_REC_HDR + (uint32_t)len;
    return 0;
}

int kora_matter_com_dp_decode(const uint8_t *payload, uint32_t payload_len, uint32_t pos, obj_dp_data *out)
{
    if (!payload || !out || pos > payload_len || payload_len - pos < COM_REC_HDR ||
        payload[pos + 2] > payload_len - pos - COM_REC_HDR) {
        PR_ERR("Invalid param");
        return -2;
    }
    const uint8_t *p = payload + pos;
    const uint8_t *v = p + COM_REC_HDR;
    uint32_t len = p[2];
    memset(out, 0, sizeof *out);
    out->dpid = p[0];
    out->type = (uint8_t)(p[1] - 1);
    switch (out->type) {
    case PROP_BOOL:
        if (len < 1 || v[0] > 1) {
            PR_ERR("invaild bool value");
            return -1;
        }
        out->value.dp_bool = v[0];
        break;
    case PROP_VALUE:
        if (len != 4) {
            PR_ERR("val data len error:%d.", (int)len);
            return -1;
        }
        out->value.dp_value = (int32_t)get_be(v, 4);
        break;
    case PROP_STR: {
        char *s = (char *)pal_malloc(len + 1);
        if (!s) {
            PR_ERR("report str[%d] Malloc error.", (int)len + 1);
            return -1;
        }
        if (len)
            memcpy(s, v, len);
        s[len] = '\0';
        out->value.dp_str = s;
        break;
    }
    case PROP_ENUM:
        if (len < 1) {
            PR_ERR("enum data len error:%d.", (int)len);
            return -1;
        }
        out->value.dp_enum = v[0];
        break;
    case PROP_BITMAP:
        if (len != 1 && len != 2 && len != 4) {
            PR_ERR("bitmap data len error:%d.", (int)len);
            return -1;
        }
        out->value.dp_bitmap = get_be(v, len);
        break;
    default:
        PR_ERR("data type error:%d.", p[1]);
        return -4;
    }
    out->time_stamp = 0;
    return 0;
}

int kora_matter_com_dp_to_frame(const obj_dp_data *obj, const recv_raw_dp_cmd *raw, int is_raw, uint32_t *count,
                                matter_frame **frames, uint32_t cap)
{
    if (!count || !frames || *count >= cap) {
        PR_ERR("Invalid param");
        return -2;
    }
    matter_frame *f = (matter_frame *)pal_calloc(1, sizeof *f);
    if (!f) {
        PR_ERR("Malloc fail");
        return -3;
    }
    f->subTp = MATTER_STYPE_COMMAND;
    f->cid = MATTER_COM_CID;
    f->action = 1;
    f->ep = MATTER_COM_EP;
    f->cmd = MATTER_COM_CMD;
    f->fmt = (char *)pal_calloc(1, MATTER_COM_FMT_SIZE);
    if (!f->fmt) {
        PR_ERR("Malloc fail");
        pal_free(f);
        return -3;
    }
    memcpy(f->fmt, MATTER_COM_FMT, sizeof MATTER_COM_FMT);
    f->msg = (uint8_t *)pal_calloc(1, MATTER_COM_MSG_SIZE);
    if (!f->msg) {
        pal_free(f->fmt);
        pal_free(f);
        return -3;
    }
    uint32_t pos = 0;
    int rc = kora_matter_com_dp_encode(obj, raw, is_raw, f->msg, MATTER_COM_MSG_SIZE, &pos);
    if (rc != 0) {
        pal_free(f->msg);
        pal_free(f->fmt);
        pal_free(f);
        return rc;
    }
    f->msg_len = (uint16_t)pos;
    frames[(*count)++] = f;
    return 0;
}

static void release_texts(obj_dp_data *dps, uint32_t from, uint32_t n)
{
    for (uint32_t i = from; i < n; i++) {
        if (dps[i].type == PROP_STR)
            pal_free(dps[i].value.dp_str);
    }
}

int kora_matter_com_frame_to_dp(const matter_frame *frame, obj_dp_data **objs, uint32_t *obj_cnt, uint32_t obj_cap,
                                mt_raw_dp_record **raws, uint32_t *raw_cnt, uint32_t raw_cap)
{
    if (!frame || !objs || !obj_cnt || !raws || !raw_cnt || (frame->msg_len && !frame->msg)) {
        PR_ERR("Invalid param");
        return -2;
    }
    const uint32_t total = frame->msg_len;
    const uint8_t *msg = frame->msg;
    PR_DEBUG("dp_engine common_protocol msg_len:%d", (int)total);
    obj_dp_data work[MATTER_COM_OBJ_MAX];
    uint32_t n = 0;
    uint32_t off = 0;
    while (total - off >= COM_REC_HDR) {
        uint32_t len = msg[off + 2];
        if (len > total - off - COM_REC_HDR) {
            PR_ERR("dp_engine len:%d sComData.len:%d error", (int)total, (int)len);
            release_texts(work, 0, n);
            return -2;
        }
        if (msg[off + 1] == COM_TYPE_RAW) {
            // A raw record ends the payload; object DPs before it are not reported.
            PR_DEBUG("dp_engine common_protocol raw_len:%d", (int)len);
            release_texts(work, 0, n);
            if (*raw_cnt >= raw_cap) {
                PR_ERR("dp_engine common_protocol raw list full");
                return 0;
            }
            mt_raw_dp_record *r = (mt_raw_dp_record *)pal_calloc(1, sizeof *r);
            uint8_t *d = (uint8_t *)pal_malloc(len ? len : 1);
            if (!r || !d) {
                PR_ERR("malloc fail");
                pal_free(r);
                pal_free(d);
                return -3;
            }
            if (len)
                memcpy(d, msg + off + COM_REC_HDR, len);
            r->dpid = msg[off];
            r->len = len;
            r->data = d;
            raws[(*raw_cnt)++] = r;
            return 0;
        }
        if (n == MATTER_COM_OBJ_MAX) {
            PR_ERR("dp_engine common_protocol more than %d dps", MATTER_COM_OBJ_MAX);
            release_texts(work, 0, n);
            return -2;
        }
        if (kora_matter_com_dp_decode(msg, total, off, &work[n]) != 0) {
            release_texts(work, 0, n);
            return -1;
        }
        n++;
        off += COM_REC_HDR + len;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (*obj_cnt >= obj_cap) {
            PR_ERR("dp_engine common_protocol dp list full");
            release_texts(work, i, n);
            break;
        }
        obj_dp_data *d = (obj_dp_data *)pal_malloc(sizeof *d);
        if (!d) {
            PR_ERR("Malloc fail");
            release_texts(work, i, n);
            break;
        }
        *d = work[i]; // a string record takes the text
        objs[(*obj_cnt)++] = d;
    }
    return 0;
}

static void com_frame_release(matter_frame *f)
{
    pal_free(f->dev_id);
    pal_free(f->fmt);
    pal_free(f->msg);
    pal_free(f);
}

int kora_matter_com_frames_filter(matter_frame_list *list, int mode)
{
    if (!list) {
        PR_ERR("Invalid param");
        return -2;
    }
    if (mode != MATTER_COM_FILTER_ZIGBEE)
        return 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list->matter_frame_num; i++) {
        matter_frame *f = list->frames[i];
        if (f && f->subTp == MATTER_STYPE_COMMAND && f->cid == MATTER_COM_CID && f->cmd == MATTER_COM_CMD) {
            com_frame_release(f);
            continue;
        }
        list->frames[kept++] = f;
    }
    for (uint32_t i = kept; i < list->matter_frame_num; i++)
        list->frames[i] = nullptr;
    list->matter_frame_num = kept;
    return 0;
}
