// Expand rules: declarative translations named by a node's "EType", with their parameters in the
// node's "Data" JSON text (parsed anew on every run, never changed). A rule builds its output
// aside and writes the output side only once it has succeeded.
#include "kora_dp_trans_expand.h"

#include "kora_mt_math_expr.h"
#include "kora_mt_trans_func.h"
#include "kora_mt_trans_priv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#define EXP_MATH_TEXT_MAX 255 // an expression with its substitutions

namespace {

const char *k_dir_key[2] = {"1", "2"}; // math expressions: frame to DP, DP to frame

cJSON *parse_data(const transition_node *node, int direct)
{
    cJSON *root = cJSON_Parse(node->expand_data);
    if (node->expand_type != MATTER_EXP_MATH) {
        if (!root)
            PR_ERR("qx_cJson_Parse fail");
    } else if (!root) {
        PR_ERR("Json is null.");
    } else {
        PR_DEBUG("dp_engine expand str:%s direct:%d", node->expand_data, direct);
    }
    return root;
}

bool get_num(const cJSON *obj, const char *key, int32_t *out)
{
    const cJSON *it = cJSON_GetObjectItem(obj, key);
    if (!cJSON_IsNumber(it)) {
        PR_ERR("qx cJson get %s fail", key);
        return false;
    }
    *out = it->valueint;
    return true;
}

const cJSON *get_array(const cJSON *obj, const char *key)
{
    const cJSON *arr = cJSON_GetObjectItem(obj, key);
    if (!cJSON_IsArray(arr)) {
        PR_ERR("qx cJson get %s fail", key);
        return nullptr;
    }
    return arr;
}

// Finds the first element of the array key whose match_key equals want; 1 found (its other_key in
// *other), 0 none, -1 a bad element (which ends the search).
int find_pair(const cJSON *root, const char *key, const char *match_key, int32_t want, const char *other_key,
              int32_t *other)
{
    const cJSON *arr = get_array(root, key);
    if (!arr)
        return -1;
    const cJSON *el;
    cJSON_ArrayForEach(el, arr)
    {
        if (!cJSON_IsObject(el)) {
            PR_ERR("qx cJson get %s array fail", key);
            return -1;
        }
        int32_t m, o;
        if (!get_num(el, match_key, &m) || !get_num(el, other_key, &o))
            return -1;
        if (m == want) {
            *other = o;
            return 1;
        }
    }
    return 0;
}

bool dp_num(const mt_trans_dp *dp, int32_t *v)
{
    if (!dp || !dp->mt_obj_dp)
        return false;
    *v = mt_dp_num_get(dp->mt_obj_dp);
    return true;
}

void put_le(uint8_t *p, uint32_t v, unsigned width)
{
    for (unsigned i = 0; i < width; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

int enum_dp2mt(const cJSON *root, const mt_trans_dp *dp, mt_data *data)
{
    int32_t v, mt;
    if (!dp_num(dp, &v) || find_pair(root, "map", "dpV", v, "mtV", &mt) != 1)
        return -1;
    PR_DEBUG("The match is successful dpValue:%d", v);
    PR_DEBUG("do_engine expand enumMap dp2mt match successful dpValue:%d mtValue:%d", v, mt);
    if (mt == -1) {
        data->payload = nullptr;
        data->payload_len = 0;
        return 0;
    }
    unsigned n;
    if (mt < 0)
        n = mt >= -128 ? 1 : (mt >= -32768 ? 2 : 4);
    else
        n = mt < 256 ? 1 : (mt < 65536 ? 2 : 4);
    uint8_t *p = (uint8_t *)pal_malloc(n);
    if (!p) {
        PR_ERR("malloc fail.");
        return -1;
    }
    put_le(p, (uint32_t)mt, n);
    data->payload = p;
    data->payload_len = (int32_t)n;
    return 0;
}

int enum_mt2dp(const cJSON *root, const mt_data *data, mt_trans_dp *dp)
{
    if (!dp || !dp->mt_obj_dp)
        return -1;
    int32_t mt = (data->payload && data->payload_len > 0) ? data->payload[0] : -1;
    int32_t v;
    if (find_pair(root, "map", "mtV", mt, "dpV", &v) != 1)
        return -1;
    PR_DEBUG("do_engine expand enumMap mt2dp match successful mtValue:%d dpValue:%d", mt, v);
    mt_dp_num_set(dp->mt_obj_dp, v);
    return 0;
}

int bitmap_mt2dp(const cJSON *root, const mt_data *data, mt_trans_dp *dp)
{
    int32_t byte, bit;
    if (!dp || !dp->mt_obj_dp || !get_num(root, "byte", &byte) || !get_num(root, "bit", &bit))
        return -1;
    PR_DEBUG("BitMap get byte[%d]bit[%d]", byte, bit);
    if (!data->payload || byte < 1 || byte > data->payload_len)
        return -1;
    uint32_t mask = (bit >= 1 && bit <= 32) ? (1u << (bit - 1)) : 0;
    mt_dp_num_set(dp->mt_obj_dp, (int32_t)(data->payload[byte - 1] & mask));
    return 0;
}

int default_mt2dp(const cJSON *root, mt_trans_dp *dp)
{
    const cJSON *arr = get_array(root, "dp");
    if (!arr || !dp || !dp->mt_obj_dp)
        return -1;
    bool set = false;
    int32_t value = 0;
    const cJSON *el;
    cJSON_ArrayForEach(el, arr)
    {
        if (!cJSON_IsObject(el)) {
            PR_ERR("qx cJson get %s array fail", "dp");
            return -1;
        }
        int32_t t, v;
        if (!get_num(el, "t", &t) || !get_num(el, "v", &v))
            return -1;
        if (t == PROP_STR) {
            PR_ERR("dp_engine change mt_dp by expand not support default string");
            return -1;
        }
        if (t == PROP_BOOL || t == PROP_VALUE || t == PROP_ENUM || t == PROP_BITMAP) {
            value = v;
            set = true;
        }
    }
    if (set)
        mt_dp_num_set(dp->mt_obj_dp, value);
    return 0;
}

int submap_dp2mt(const cJSON *root, const mt_trans_dp *dp, mt_data *data)
{
    int32_t v, sub;
    if (!dp_num(dp, &v) || find_pair(root, "subMap", "dpV", v, "mtV", &sub) != 1)
        return -1;
    uint8_t *p = (uint8_t *)pal_malloc(4);
    if (!p) {
        PR_ERR("malloc fail.");
        return -1;
    }
    PR_DEBUG("dp_engine sub_map match successful dpValue:%d mtSubId %d", v, sub);
    memcpy(p, &sub, 4); // the sub id as the core reads it back
    data->payload = p;
    data->payload_len = MT_DATA_SUB_ID;
    return 0;
}

int hex_dp2mt(const cJSON *root, const mt_trans_dp *dp, mt_data *data)
{
    const cJSON *hex = cJSON_GetObjectItem(root, "HEX");
    if (!cJSON_IsObject(hex)) {
        PR_ERR("qx cJson get %s fail", "HEX");
        return -1;
    }
    const cJSON *in = cJSON_GetObjectItem(hex, "in");
    const cJSON *out = cJSON_GetObjectItem(hex, "out");
    if (!cJSON_IsString(in) || !cJSON_IsString(out)) {
        PR_ERR("qx cJson get %s fail", cJSON_IsString(in) ? "out" : "in");
        return -1;
    }
    if (!dp || dp->type != MT_TRANS_DP_OBJ || !dp->mt_obj_dp)
        return -1;
    const mt_obj_value *v = dp->mt_obj_dp;
    char head[16];
    bool equal;
    if (v->type == PROP_STR) {
        snprintf(head, sizeof head, "%02X", v->type);
        const char *s = v->value.dp_str ? v->value.dp_str : "";
        equal = strncmp(in->valuestring, head, 2) == 0 && strcmp(in->valuestring + 2, s) == 0;
    } else if (mt_dp_is_num_type(v->type)) {
        uint32_t num = (uint32_t)mt_dp_num_get(v);
        if (v->type == PROP_BOOL)
            num = num ? 1 : 0;
        snprintf(head, sizeof head, "%02X%08X", v->type, (unsigned)num);
        equal = strcmp(in->valuestring, head) == 0;
    } else {
        return -1;
    }
    if (!equal)
        return -1;
    PR_DEBUG("dp_engine hex match successful dp-hex:%s mt-hex %s", in->valuestring, out->valuestring);
    size_t len = strlen(out->valuestring);
    if (len % 2 != 0) {
        PR_ERR("Invalid hex string length.");
        data->payload = nullptr;
        data->payload_len = 0;
        return 0;
    }
    size_t n = len / 2;
    uint8_t *p = nullptr;
    if (n) {
        p = (uint8_t *)pal_malloc(n);
        if (!p) {
            PR_ERR("malloc fail.");
            return -1;
        }
        uni_hexstr2bytes(p, out->valuestring, (uint32_t)len); // other characters count as 0
    }
    data->payload = p;
    data->payload_len = (int32_t)n;
    return 0;
}

// The expression of the direction with every "num" replaced by value, into out (at most 255
// characters). 0, or -1 without "num" or when the result would be longer.
int math_substitute(const char *expr, int32_t value, char *out)
{
    if (!strstr(expr, "num")) {
        PR_ERR("dp_engine math_str error, %s", expr);
        PR_ERR("dp_engine math_str error.");
        return -1;
    }
    char num[16];
    int nl = snprintf(num, sizeof num, "%d", (int)value);
    size_t w = 0;
    for (const char *p = expr; *p;) {
        const char *piece = p;
        size_t pl = 1;
        if (strncmp(p, "num", 3) == 0) {
            piece = num;
            pl = (size_t)nl;
            p += 3;
        } else {
            p++;
        }
        if (w + pl > EXP_MATH_TEXT_MAX) {
            PR_ERR("dp_engine math_str too long, %s", expr);
            return -1;
        }
        memcpy(out + w, piece, pl);
        w += pl;
    }
    out[w] = '\0';
    return 0;
}

// Evaluates the expression and cuts the result to a 32-bit integer; NaN, infinity and values that
// do not fit 32 bits (signed or unsigned) fail.
int math_eval32(const char *text, int32_t *out)
{
    unsigned char res[8];
    int t = math_expr_eval(res, text, nullptr);
    double d;
    switch (t) {
    case MATH_EXPR_INT32: {
        int32_t v;
        memcpy(&v, res, 4);
        *out = v;
        return 0;
    }
    case MATH_EXPR_INT64: {
        int64_t v;
        memcpy(&v, res, 8);
        if (v < INT32_MIN || v > (int64_t)UINT32_MAX)
            return -1;
        *out = (int32_t)(uint32_t)v;
        return 0;
    }
    case MATH_EXPR_FLOAT: {
        float f;
        memcpy(&f, res, 4);
        d = f;
        break;
    }
    case MATH_EXPR_DOUBLE:
        memcpy(&d, res, 8);
        break;
    default:
        return -1;
    }
    if (!isfinite(d))
        return -1;
    d = trunc(d);
    if (d < (double)INT32_MIN || d > (double)UINT32_MAX)
        return -1;
    *out = (int32_t)(uint32_t)(int64_t)d;
    return 0;
}

const char *math_expr_of(const cJSON *root, int dir)
{
    const cJSON *e = cJSON_GetObjectItem(root, k_dir_key[dir]);
    return cJSON_IsString(e) ? e->valuestring : nullptr;
}

int math_mt2dp(const cJSON *root, const transition_node *node, const mt_data *data, mt_trans_dp *dp)
{
    const char *expr = math_expr_of(root, 0);
    if (!expr || !dp || !dp->mt_obj_dp)
        return -1;
    mt_param_fmt pf;
    if (node->MFmt_parsed)
        pf = node->MFmt_params;
    else if (_mt_param_json_parse(node->MFmt, &pf) != 0) {
        PR_ERR("_msg_format fail ");
        return -1;
    }
    uint32_t plen = (data->payload && data->payload_len > 0) ? (uint32_t)data->payload_len : 0;
    PR_DEBUG("mt_data_len = %d", (int)plen);
    if (plen)
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "mt_data", 64, data->payload, (int)plen);
    PR_DEBUG("param_s.num[%d]", (int)pf.num);
    uint32_t off = 0, i = 0;
    for (; i < pf.num; i++) {
        PR_DEBUG("param_s[%d].param_flag[%d].param_len[%d]", (int)i, pf.param[i].F, pf.param[i].L);
        if (pf.param[i].F == 1)
            break;
        off += pf.param[i].L;
    }
    if (i == pf.num)
        return -1;
    uint8_t T = pf.param[i].T;
    unsigned width = 0;
    bool is_signed = false;
    switch (T) {
    case 0:
        width = 1, is_signed = true;
        break;
    case 1:
        width = plen == 1 ? 1 : 2, is_signed = true;
        break;
    case 2:
        width = plen == 1 ? 1 : (plen == 2 ? 2 : 4), is_signed = true;
        break;
    case 4:
        width = 1;
        break;
    case 5:
        width = plen == 1 ? 1 : 2;
        break;
    case 6:
        width = plen == 1 ? 1 : (plen == 2 ? 2 : 4);
        break;
    default:
        if (T > 11)
            return -1;
        width = 0; // no width: the value reads as 0
        break;
    }
    int32_t in = 0;
    if (width) {
        if (off > plen || plen - off < width) {
            PR_ERR("dp_engine math value past the payload, offset:%d len:%d", (int)off, (int)plen);
            return -1;
        }
        uint32_t raw = 0;
        for (unsigned k = 0; k < width; k++)
            raw |= (uint32_t)data->payload[off + k] << (8 * k);
        if (is_signed && width == 1)
            in = (int8_t)raw;
        else if (is_signed && width == 2)
            in = (int16_t)raw;
        else
            in = (int32_t)raw;
    }
    char text[EXP_MATH_TEXT_MAX + 1];
    if (math_substitute(expr, in, text) != 0)
        return -1;
    int32_t r;
    if (math_eval32(text, &r) != 0) {
        PR_ERR("dp_engine mt2dp expandType: math, str:%s %s fail", node->expand_data, text);
        return -1;
    }
    PR_DEBUG("dp_engine mt2dp expandType: math, str:%s %s = %d", node->expand_data, text, r);
    if (!mt_dp_is_num_type(dp->mt_obj_dp->type))
        return -1;
    mt_dp_num_set(dp->mt_obj_dp, r);
    return 0;
}

int math_dp2mt(const cJSON *root, const transition_node *node, const mt_trans_dp *dp, mt_data *data)
{
    const char *expr = math_expr_of(root, 1);
    if (!expr || !dp || !dp->mt_obj_dp)
        return -1;
    if (!mt_dp_is_num_type(dp->mt_obj_dp->type)) {
        PR_ERR("dp_engine math dont support this dp_type:%d", dp->mt_obj_dp->type);
        return -1;
    }
    char text[EXP_MATH_TEXT_MAX + 1];
    if (math_substitute(expr, mt_dp_num_get(dp->mt_obj_dp), text) != 0)
        return -1;
    PR_DEBUG("math_str:%s", text);
    int32_t r;
    if (math_eval32(text, &r) != 0) {
        PR_ERR("dp_engine math trans fail.");
        return -1;
    }
    PR_DEBUG("dp_engine dp2mt expandType: math, str:%s %s = %d", node->expand_data, text, r);
    mt_param_fmt pf;
    if (node->MFmt_parsed)
        pf = node->MFmt_params;
    else if (_mt_param_json_parse(node->MFmt, &pf) != 0) {
        PR_ERR("dp_engine _msg_format fail ");
        return -1;
    }
    uint8_t *p = nullptr;
    if (pf.len) {
        p = (uint8_t *)pal_calloc(pf.len, 1);
        if (!p) {
            PR_ERR("malloc fail.");
            return -1;
        }
    }
    uint32_t off = 0;
    for (uint32_t i = 0; i < pf.num; off += pf.param[i].L, i++) {
        if (pf.param[i].F != 1)
            continue;
        unsigned L = pf.param[i].L;
        if (L == 1 || L == 2 || L == 4)
            put_le(p + off, (uint32_t)r, L);
        else
            PR_ERR("dp_engine matrh not support this len %d", (int)L);
    }
    PR_DEBUG("dp_engine math len:%d payload:", (int)pf.len);
    // The payload's bytes a row of 32 at a time, each row one write with its line end: bytes
    // written one by one let other threads' lines in between and left the last row open.
    char row[32 * 4 + 1];
    int used = 0;
    for (uint32_t i = 0; i < pf.len; i++) {
        used += snprintf(row + used, sizeof row - (size_t)used, " %02X ", p[i]);
        if ((i + 1) % 32 == 0 || i + 1 == pf.len) {
            PR_DEBUG_RAW("%s\r\n", row);
            used = 0;
        }
    }
    data->payload = p;
    data->payload_len = (int32_t)pf.len;
    return 0;
}

} // namespace

int kora_dp_trans_expand_dp2mt(const mt_trans_dp *dp, mt_data *data, const transition_node *node)
{
    if (!data || !node)
        return -1;
    uint32_t t = node->expand_type;
    if (t != MATTER_EXP_ENUM_MAP && t != MATTER_EXP_MATH && t != MATTER_EXP_SUB_MAP && t != MATTER_EXP_HEX) {
        PR_DEBUG("dp_engine change mt_data by expand not support type:%d", (int)t);
        return -1;
    }
    cJSON *root = parse_data(node, MATTER_TRANS_DP_TO_FRAME);
    if (!root)
        return -1;
    mt_data out = {nullptr, 0};
    int rc;
    switch (t) {
    case MATTER_EXP_ENUM_MAP:
        rc = enum_dp2mt(root, dp, &out);
        break;
    case MATTER_EXP_MATH:
        rc = math_dp2mt(root, node, dp, &out);
        break;
    case MATTER_EXP_SUB_MAP:
        rc = submap_dp2mt(root, dp, &out);
        break;
    default:
        rc = hex_dp2mt(root, dp, &out);
        break;
    }
    cJSON_Delete(root);
    if (rc == 0)
        *data = out;
    return rc;
}

int kora_dp_trans_expand_mt2dp(const mt_data *data, mt_trans_dp *dp, const transition_node *node)
{
    if (!data || !node)
        return -1;
    uint32_t t = node->expand_type;
    if (t == MATTER_EXP_SUB_MAP || t == MATTER_EXP_HEX)
        return -1;
    if (t != MATTER_EXP_ENUM_MAP && t != MATTER_EXP_BIT_MAP && t != MATTER_EXP_DP_DEFAULT && t != MATTER_EXP_MATH) {
        PR_DEBUG("dp_engine change mt_dp by expand not support type:%d", (int)t);
        return -1;
    }
    cJSON *root = parse_data(node, MATTER_TRANS_FRAME_TO_DP);
    if (!root)
        return -1;
    int rc;
    switch (t) {
    case MATTER_EXP_ENUM_MAP:
        rc = enum_mt2dp(root, data, dp);
        break;
    case MATTER_EXP_BIT_MAP:
        rc = bitmap_mt2dp(root, data, dp);
        break;
    case MATTER_EXP_DP_DEFAULT:
        rc = default_mt2dp(root, dp);
        break;
    default:
        rc = math_mt2dp(root, node, data, dp);
        break;
    }
    cJSON_Delete(root);
    return rc;
}
