// Built-in transition functions: the function table, numeric parameters with their value modes
// and the raw copy. The parameters of "MFmt" lie one after another, little-endian.
#include "kora_mt_trans_func.h"

#include "kora_mt_light.h"
#include "kora_mt_out.h"
#include "kora_mt_trans_priv.h"
#include "pal_system.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

// Rows are found by comparing id or name, not by index, so their order does not matter. Id 0 must
// stay unused, because the lookup treats it as a missing parameter.
const mt_trans_func_entry mt_trans_func_table[MT_TRANS_FUNC_NUM] = {
    {1, "kora_assignment_operation", kora_assignment_operation},
    {2, "kora_accuracy_1000_to_255", kora_accuracy_1000_to_255},
    {3, "kora_accuracy_255_to_1000", kora_accuracy_255_to_1000},
    {4, "kora_math_division_2", kora_math_division_2},
    {5, "kora_math_multiplication_2", kora_math_multiplication_2},
    {6, "kora_light_hsv", kora_light_hsv},
    {7, "kora_light_hs_v", kora_light_hs_v},
    {8, "kora_light_hs", kora_light_hs},
    {9, "kora_light_h", kora_light_h},
    {10, "kora_light_s", kora_light_s},
    {11, "kora_light_v", kora_light_v},
    {12, "kora_light_v_standard", kora_light_v_standard},
    {13, "kora_light_private_situation", kora_light_private_situation},
    {14, "kora_light_xy", kora_light_xy},
    {15, "kora_light_x", kora_light_x},
    {16, "kora_light_y", kora_light_y},
    {17, "kora_light_new_hs", kora_light_new_hs},
    {18, "kora_light_new_h", kora_light_new_h},
    {19, "kora_light_new_s", kora_light_new_s},
    {20, "kora_raw_copy", kora_raw_copy},
    {21, "qx_illum_attr_to_lux", qx_illum_attr_to_lux},
    {22, "qx_illum_lux_to_attr", qx_illum_lux_to_attr},
};

// Writes what the line holds and then keeps s in it, or writes s directly when it is longer than
// the whole buffer. With an empty s it is a plain flush, which is how several callers here use it.
void mt_line_flush_put(mt_line *l, const char *s, size_t len)
{
    mt_out_write(l->b, l->n);
    l->n = 0;
    if (len > sizeof(l->b)) {
        mt_out_write(s, len);
        return;
    }
    memcpy(l->b, s, len);
    l->n = len;
}

void mt_line_end(mt_line *l)
{
    MT_LINE_LIT(l, "\n");
    mt_out_write(l->b, l->n);
    l->n = 0;
}

// Id 0 prints a message, while an unknown id returns null without one.
static const mt_trans_func_entry *func_row(uint32_t id)
{
    if (id == 0) {
        mt_out_printf("Param is null.\n");
        return nullptr;
    }
    for (const mt_trans_func_entry &e : mt_trans_func_table) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

mt_trans_func mt_trans_func_get_by_id(uint32_t id)
{
    const mt_trans_func_entry *e = func_row(id);
    return e ? e->func : nullptr;
}

mt_trans_func mt_trans_func_get_by_name(const char *name)
{
    if (!name) {
        mt_out_printf("Param is null.\n");
        return nullptr;
    }
    for (const mt_trans_func_entry &e : mt_trans_func_table) {
        if (strcmp(e.name, name) == 0)
            return e.func;
    }
    return nullptr;
}

const char *mt_trans_func_name_get(uint32_t id)
{
    const mt_trans_func_entry *e = func_row(id);
    return e ? e->name : nullptr;
}

// The types whose value is kept as a 32-bit number at the start of value, and so may go through
// mt_dp_num_get and mt_dp_num_set.
bool mt_dp_is_num_type(uint8_t type)
{
    return type == PROP_BOOL || type == PROP_VALUE || type == PROP_ENUM || type == PROP_BITMAP;
}

int32_t mt_dp_num_get(const mt_obj_value *v)
{
    int32_t n;
    memcpy(&n, &v->value, sizeof n);
    return n;
}

void mt_dp_num_set(mt_obj_value *v, int32_t num)
{
    memcpy(&v->value, &num, sizeof num);
}

// v takes ownership of text and frees the one it had. text must come from the pal allocator,
// because the next replacement releases it with pal_free. Passing the current text back is allowed
// and frees nothing.
void mt_dp_text_replace(mt_obj_value *v, char *text)
{
    if (v->value.dp_str != text)
        pal_free(v->value.dp_str);
    v->value.dp_str = text;
}

int mt_hex_val(char c)
{
    return isxdigit((unsigned char)c) ? uni_hex_value(c) : -1;
}

// Reads up to n hexadecimal fields one after another and returns how many had at least one digit.
// Fields not reached keep what the caller put into vals, so defaults are set beforehand. Widths 4,
// 4, 4 over "00b403e8" give 180 and 1000, return 2 and leave the third value alone.
unsigned mt_read_hex_fields(const char *s, const unsigned *widths, unsigned n, uint32_t *vals)
{
    unsigned i = 0;
    for (; i < n; i++) {
        uint32_t v = 0;
        unsigned d = 0;
        // The terminator is not a hexadecimal digit either, so a short text ends the field and is
        // not read past.
        while (d < widths[i] && mt_hex_val(*s) >= 0) {
            v = (v << 4) | (uint32_t)mt_hex_val(*s++);
            d++;
        }
        if (d == 0)
            break;
        vals[i] = v;
    }
    return i;
}

// A payload need not contain a zero byte; without one the whole max bytes count as text.
uint32_t mt_bounded_strlen(const uint8_t *p, uint32_t max)
{
    if (!p)
        return 0;
    const void *z = memchr(p, 0, max);
    return z ? (uint32_t)((const uint8_t *)z - p) : max;
}

// Preconditions shared by the functions that work on object DPs. Prints the reason and returns -1
// on the first one that fails.
int mt_trans_args_check(const mt_trans_dp *dp, const mt_data *data, int direct, const char *fmt)
{
    if (!dp || !data || !fmt) {
        mt_out_printf("Param is error.\n");
        return -1;
    }
    if (dp->type != MT_TRANS_DP_OBJ) {
        mt_out_printf("Error: data type not obj_type:%d.\n", (int)dp->type);
        return -1;
    }
    if (!dp->mt_obj_dp) {
        mt_out_printf("Error: Param mt_obj_dp is error.\n");
        return -1;
    }
    // A payload is required only as input; towards the frame the functions allocate it themselves.
    if (direct == MATTER_TRANS_FRAME_TO_DP && (!data->payload || data->payload_len <= 0)) {
        mt_out_printf("Error: Param mt is error.\n");
        return -1;
    }
    return 0;
}

int mt_trans_str_args_check(const mt_trans_dp *dp, const mt_data *data, int direct, const char *fmt)
{
    if (mt_trans_args_check(dp, data, direct, fmt) != 0)
        return -1;
    if (dp->mt_obj_dp->type != PROP_STR) {
        mt_out_printf("Error: dp->mt_obj_dp->type:%d.\n", dp->mt_obj_dp->type);
        return -1;
    }
    return 0;
}

// Reads a JSON array of objects into out: L is the byte length and required, F and T become 0 when
// absent or not numbers. [{"L":1,"F":1,"T":4},{"L":2,"T":5}] gives num 2 and len 3, with F 0 in
// the second entry. quiet suppresses the messages but not the -1.
static int param_fmt_parse(const char *fmt, mt_param_fmt *out, bool quiet)
{
    // Cleared before any check, so that a failed parse cannot leave the identity of an earlier
    // format behind.
    if (out)
        out->text_id = 0;
    if (!fmt || !out) {
        if (!quiet)
            mt_out_printf("Param is error.\n");
        return -1;
    }
    cJSON *root = cJSON_Parse(fmt);
    if (!root) {
        if (!quiet)
            mt_out_printf("Json is null.\n");
        return -1;
    }
    int rc = 0;
    // Valid JSON that is not an array counts as no parameters and succeeds with num and len 0.
    int num = cJSON_IsArray(root) ? cJSON_GetArraySize(root) : 0;
    if (num > MATTER_FMT_PARAM_MAX) {
        if (!quiet)
            mt_out_printf("Param num is too big:%d.\n", num);
        rc = -1;
    }
    memset(out, 0, sizeof *out);
    for (int i = 0; rc == 0 && i < num; i++) {
        cJSON *item = cJSON_GetArrayItem(root, i);
        if (!cJSON_IsObject(item)) {
            if (!quiet)
                mt_out_printf("qx_cJSON_GetArrayItem error.\n");
            rc = -1;
            break;
        }
        cJSON *l = cJSON_GetObjectItem(item, "L");
        // L is stored in one byte and used to step through the payload, so a value that would be
        // cut is refused.
        if (!cJSON_IsNumber(l) || l->valuedouble < 0 || l->valuedouble > 255) {
            if (!quiet)
                mt_out_printf("qx_cJSON_GetObjectItem error,str:%s.\n", "L");
            rc = -1;
            break;
        }
        cJSON *f = cJSON_GetObjectItem(item, "F");
        cJSON *t = cJSON_GetObjectItem(item, "T");
        out->param[i].L = (uint8_t)l->valueint;
        out->param[i].F = cJSON_IsNumber(f) ? (uint8_t)f->valueint : 0;
        out->param[i].T = cJSON_IsNumber(t) ? (uint8_t)t->valueint : 0;
        // Parameters with another F than 1 count too, since they occupy their bytes in the
        // payload.
        out->len += out->param[i].L;
    }
    // num is set last and stays 0 after a failure, even if some entries were already filled.
    if (rc == 0)
        out->num = (uint32_t)num;
    cJSON_Delete(root);
    return rc;
}

int _mt_param_json_parse(const char *fmt, mt_param_fmt *out) { return param_fmt_parse(fmt, out, false); }

int mt_param_fmt_parse_quiet(const char *fmt, mt_param_fmt *out) { return param_fmt_parse(fmt, out, true); }

// A converted value must fit 32 bits (signed or unsigned); it is kept as its 32-bit pattern.
static int acc_store(double r, int32_t *out)
{
    // Written as a negated conjunction so that NaN fails as well. The lower bound is one below
    // INT32_MIN because the cast drops the fraction. 3000000000 passes and is kept as the pattern
    // of -1294967296.
    if (!(r > -2147483649.0 && r < 4294967296.0))
        return -1;
    *out = (int32_t)(uint32_t)(int64_t)r;
    return 0;
}

// Converts v by mode alone; the direction of the transfer plays no part. out is written only when
// 0 is returned.
int mt_acc_convert(int32_t v, int mode, int32_t *out)
{
    switch (mode) {
    case MT_ACC_ASSIGN:
        *out = v;
        return 0;
    case MT_ACC_1000_TO_254:
        // Adding 0.5 before the fraction is dropped rounds to nearest for values from 0 up: 1000
        // gives 254 and 500 gives 127.
        return acc_store((double)v / 1000.0 * 254.0 + 0.5, out);
    case MT_ACC_254_TO_1000:
        // 127 gives 500 and 254 gives 1000.
        return acc_store((double)v / 254.0 * 1000.0 + 0.5, out);
    case MT_ACC_DIV_2:
        *out = v / 2;
        return 0;
    case MT_ACC_MUL_2:
        // Doubled in 64 bits, so 1500000000 gives 3000000000, which still fits as unsigned,
        // instead of overflowing int32_t.
        return acc_store((double)((int64_t)v * 2), out);
    case MT_ACC_ILLUM_TO_LUX: {
        // Zigbee and Matter illuminance: measured value = 10000 * log10(lux) + 1.
        float e = (float)((int64_t)v - 1) / 10000.0f;
        // 20001 gives an exponent of 2 and so 100. An exponent of 10 is past 32 bits and is
        // refused by acc_store.
        return acc_store(pow(10.0, (double)e) + 0.5, out);
    }
    case MT_ACC_LUX_TO_ILLUM: {
        if (v <= 0)
            return -1; // no logarithm
        float lg = log10f((float)v);
        // 0.00005 times 10000 is the 0.5 for rounding: 100 has logarithm 2, giving 20001.5 and so
        // 20001.
        return acc_store(((double)lg + 0.00005) * 10000.0 + 1.0, out);
    }
    default:
        mt_out_printf("Eroor:Don't support acc_val type:%d.\n", mode);
        return -1;
    }
}

// Reads the DP's number, prints it with the caller's name and converts it. func and line come from
// __func__ and __LINE__ in the callers, so moving their code changes the printed text.
static int dp_value_converted(const mt_trans_dp *dp, int mode, const char *func, int line, int32_t *out)
{
    const mt_obj_value *v = dp->mt_obj_dp;
    if (!mt_dp_is_num_type(v->type)) {
        mt_out_printf("Don't support dp type:%d.\n", v->type);
        return -1;
    }
    int32_t val = mt_dp_num_get(v);
    mt_line l;
    l.n = 0;
    MT_LINE_LIT(&l, "[");
    mt_line_str(&l, func);
    MT_LINE_LIT(&l, ":");
    mt_line_int(&l, line);
    MT_LINE_LIT(&l, "] dp_val=");
    mt_line_int(&l, val);
    MT_LINE_LIT(&l, ", acc_val:");
    mt_line_int(&l, mode);
    MT_LINE_LIT(&l, ".");
    mt_line_end(&l);
    return mt_acc_convert(val, mode, out);
}

// Bytes above width are dropped without a message: 300 in one byte becomes 0x2c.
static void put_le(uint8_t *out, uint32_t v, int width)
{
    for (int i = 0; i < width; i++)
        out[i] = (uint8_t)(v >> (8 * i));
}

// This and the next two functions differ only in the number of bytes written. out must have room
// for them and stays untouched when the conversion fails.
int _dp_to_mt_param_num1(const mt_trans_dp *dp, uint8_t *out, int mode)
{
    int32_t v;
    if (dp_value_converted(dp, mode, __func__, __LINE__, &v) != 0)
        return -1;
    put_le(out, (uint32_t)v, 1);
    return 0;
}

int _dp_to_mt_param_num2(const mt_trans_dp *dp, uint8_t *out, int mode)
{
    int32_t v;
    if (dp_value_converted(dp, mode, __func__, __LINE__, &v) != 0)
        return -1;
    put_le(out, (uint32_t)v, 2);
    return 0;
}

int _dp_to_mt_param_num4(const mt_trans_dp *dp, uint8_t *out, int mode)
{
    int32_t v;
    if (dp_value_converted(dp, mode, __func__, __LINE__, &v) != 0)
        return -1;
    put_le(out, (uint32_t)v, 4);
    return 0;
}

// The result is zero-extended; the caller extends the sign when the type code asks for it.
static uint32_t get_le(const uint8_t *p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; i++)
        v |= (uint32_t)p[i] << (8 * i);
    return v;
}

// Adds the parameter's line to the line buffer.
static void put_param_line(mt_line *line, uint8_t L, uint8_t T, uint32_t payload_len)
{
    // "%s_%d len:%d type:%d total_len:%d": the function name and line number are fixed and go in
    // as one literal (the number the line has always carried, whatever edits move this one); the
    // line is written in place (it is made for every attribute).
    static const char head[] = "_mt_to_dp_param_handle_351 len:";
    // Upper bound of the line: the prefix, three digits each for the one-byte L and T, the two
    // labels of 6 and 11 characters, 11 characters for an int and the newline.
    char *p = mt_line_room(line, sizeof(head) + 3 + 6 + 3 + 11 + 11 + 1);
    memcpy(p, head, sizeof(head) - 1);
    p = mt_put_int(p + sizeof(head) - 1, L);
    memcpy(p, " type:", 6);
    p = mt_put_int(p + 6, T);
    memcpy(p, " total_len:", 11);
    p = mt_put_int(p + 11, (int)payload_len);
    *p++ = '\n';
    // The characters went straight into the buffer, so the length is taken from the end pointer.
    line->n = (size_t)(p - line->b);
}

static int to_dp_param_value(uint8_t L, uint8_t T, uint32_t payload_len, const uint8_t *param, uint32_t avail,
                             int mode, mt_trans_dp *dp);

// pending: a line not yet written that goes out in one write with this one (or null).
static int to_dp_param_handle(mt_line *pending, uint8_t L, uint8_t T, uint32_t payload_len, const uint8_t *param,
                              uint32_t avail, int mode, mt_trans_dp *dp)
{
    mt_line own;
    own.n = 0;
    mt_line &line = pending != nullptr ? *pending : own;
    put_param_line(&line, L, T, payload_len);
    mt_out_write(line.b, line.n);
    // Marks the pending line as written, so the caller does not write it a second time.
    line.n = 0;
    return to_dp_param_value(L, T, payload_len, param, avail, mode, dp);
}

// The parameter's value from its bytes into the DP side (after its line).
static int to_dp_param_value(uint8_t L, uint8_t T, uint32_t payload_len, const uint8_t *param, uint32_t avail,
                             int mode, mt_trans_dp *dp)
{
    mt_obj_value *v = dp->mt_obj_dp;
    // Length 0 means text. The DP must already own one; the general path below gives it an empty
    // text before it calls this.
    if (L == 0) {
        if (v->type != PROP_STR || !v->value.dp_str) {
            mt_out_printf("Error :Param is error.\n");
            return -1;
        }
        // The text after the first character, ended by a zero byte or the payload's end.
        uint32_t n = mt_bounded_strlen(param, avail);
        // The skipped character is the '0' that the opposite direction puts in front: "0abc" gives
        // "abc". An empty payload text gives an empty DP text.
        uint32_t tl = n > 0 ? n - 1 : 0;
        char *text = (char *)pal_calloc(tl + 1, 1);
        if (!text) {
            mt_out_printf("malloc is error.\n");
            return -1;
        }
        if (tl)
            memcpy(text, param + 1, tl);
        mt_dp_text_replace(v, text);
        return 0;
    }
    int width;
    bool is_signed;
    // Each length accepts its own type codes. Codes 0, 1 and 2 are read as signed, the others as
    // unsigned: the byte 0xff is -1 with type 0 and 255 with type 4.
    switch (L) {
    case 1:
        if (T != 0 && T != 4 && T != 8 && T != 9)
            goto bad_type;
        width = 1;
        is_signed = (T == 0);
        break;
    case 2:
        if (T != 1 && T != 5)
            goto bad_type;
        // A whole payload of one byte is accepted for a two-byte parameter. The sign is then taken
        // from that byte, so 0xff with type 1 is -1.
        width = payload_len == 1 ? 1 : 2;
        is_signed = (T == 1);
        break;
    case 4:
        if (T != 2 && T != 6)
            goto bad_type;
        // The same allowance for payloads of one or two bytes. Three bytes keep width 4 and fail
        // the length check below.
        width = payload_len == 1 ? 1 : (payload_len == 2 ? 2 : 4);
        is_signed = (T == 2);
        break;
    default:
        mt_out_printf("Error: param num is 1,but not support data len:%d.\n", L);
        return -1;
    }
    // param is null when the parameter starts at or past the end of the payload.
    if (!param || avail < (uint32_t)width) {
        mt_out_printf("Error: param past the payload, len:%d total_len:%d.\n", L, (int)payload_len);
        return -1;
    }
    {
        // The block keeps these variables out of the scope of bad_type, since C++ does not let a
        // goto jump past their initialisation.
        uint32_t raw = get_le(param, width);
        int32_t num;
        if (!is_signed)
            num = (int32_t)raw;
        else if (width == 1)
            num = (int8_t)raw;
        else if (width == 2)
            num = (int16_t)raw;
        else
            num = (int32_t)raw;
        int32_t conv;
        if (!mt_dp_is_num_type(v->type)) {
            mt_out_printf("Don't support dp type:%d.\n", v->type);
            return -1;
        }
        // The DP's number is set only after a successful conversion, so a failure leaves the old
        // one.
        if (mt_acc_convert(num, mode, &conv) != 0)
            return -1;
        mt_dp_num_set(v, conv);
        return 0;
    }
bad_type:
    mt_out_printf("Error: param len:%d not support data type:%d.\n", L, T);
    return -1;
}

// Entry for a single parameter with no line waiting. param points at its own bytes and avail
// counts those left from there, while payload_len is the length of the whole payload.
int _mt_to_dp_param_handle(uint8_t L, uint8_t T, uint32_t payload_len, const uint8_t *param, uint32_t avail,
                           int mode, mt_trans_dp *dp)
{
    return to_dp_param_handle(nullptr, L, T, payload_len, param, avail, mode, dp);
}

static void put_fmt_line(mt_line *l, const char *fmt)
{
    MT_LINE_LIT(l, "c_josn_str :");
    mt_line_str(l, fmt);
    MT_LINE_LIT(l, ".\n");
}

static void print_fmt_line(const char *fmt)
{
    mt_line l;
    l.n = 0;
    put_fmt_line(&l, fmt);
    mt_line_flush_put(&l, "", 0);
}

// For callers without a parsed format; the text is then parsed on each call.
int mt_param_trans(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt, int mode)
{
    return mt_param_trans_parsed(dp, data, direct, fmt, nullptr, mode);
}

// An attribute of one numeric parameter in a report: its format line and parameter line are those
// of the attribute before when they are made of the same (a report's attributes mostly share their
// format). The same lines, in the same order, as the general path below.
static int param_in_report(mt_out_hold *h, mt_trans_dp *dp, mt_data *data, const char *fmt, const mt_param &p,
                           uint64_t text_id, int mode)
{
    static const size_t head = sizeof("c_josn_str :") - 1;
    uint32_t plen = (uint32_t)data->payload_len; // above 0: the arguments were checked
    auto &m = h->last;
    // A non-zero text_id stands for the format text and spares the comparison. Otherwise the text
    // kept behind the prefix is compared, and the check for the terminator stops a longer format
    // with the same beginning from matching.
    bool same = m.n > 0 && m.L == p.L && m.T == p.T && m.payload_len == plen &&
                (text_id != 0 ? m.text_id == text_id
                              : strncmp(fmt, m.text + head, m.fmt_len) == 0 && fmt[m.fmt_len] == 0);
    if (!same) {
        // Marks the kept lines as invalid first, so the early return below leaves no mixture of
        // old and new fields.
        m.n = 0;
        mt_line l;
        l.n = 0;
        size_t flen = strlen(fmt);
        put_fmt_line(&l, fmt);
        // A length other than prefix, format and ".\n" shows that part of the line has already
        // gone out. In both cases nothing is kept and the usual handler writes the rest.
        if (head + flen + 2 != l.n || sizeof(m.text) - l.n < 64) // written already, or no room
            return to_dp_param_handle(&l, p.L, p.T, plen, data->payload, plen, mode, dp);
        put_param_line(&l, p.L, p.T, plen);
        memcpy(m.text, l.b, l.n);
        m.n = l.n;
        m.fmt_len = flen;
        m.text_id = text_id;
        m.L = p.L;
        m.T = p.T;
        m.payload_len = plen;
    }
    mt_out_write(m.text, m.n);
    // Only the text is reused; the value is converted anew for each attribute.
    return to_dp_param_value(p.L, p.T, plen, data->payload, plen, mode, dp);
}

// Converts one DP by a parameter list, in either direction. Parameters with F 1 carry the DP's
// value, the others only take up space. A total length of 0 means a text DP, any other length a
// numeric one. Towards the frame the result is a new buffer in data; towards the DP the value is
// replaced in place.
int mt_param_trans_parsed(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt, const mt_param_fmt *parsed,
                          int mode)
{
    if (mt_trans_args_check(dp, data, direct, fmt) != 0)
        return -1;
    mt_out_hold *h = t_mt_out_hold;
    // The short path needs a hold to keep its lines in and exactly one used parameter. A total
    // length other than 0 means that this parameter is not text.
    if (h != nullptr && parsed != nullptr && direct == MATTER_TRANS_FRAME_TO_DP && parsed->num == 1 &&
        parsed->param[0].F == 1 && parsed->len != 0 && dp->mt_obj_dp->type != PROP_STR)
        return param_in_report(h, dp, data, fmt, parsed->param[0], parsed->text_id, mode);
    // The format line is held back while nothing else is printed, so that it goes out in one
    // write with the first parameter's line.
    mt_line fl;
    fl.n = 0;
    put_fmt_line(&fl, fmt);
    mt_param_fmt own;
    if (parsed == nullptr) {
        mt_line_flush_put(&fl, "", 0); // the parser prints its own lines
        if (_mt_param_json_parse(fmt, &own) != 0) {
            mt_out_printf("_mt_param_json_parse error.\n");
            return -1;
        }
        parsed = &own;
    }
    const mt_param_fmt &pf = *parsed;
    mt_obj_value *v = dp->mt_obj_dp;
    bool is_str = v->type == PROP_STR;
    // In these cases other lines or an error may be printed before the first parameter's line, so
    // the format line has to go out now to keep the order.
    if (direct != MATTER_TRANS_FRAME_TO_DP || pf.len == 0 || is_str)
        mt_line_flush_put(&fl, "", 0);
    uint32_t n;
    if (pf.len == 0) {
        if (!is_str) {
            mt_out_printf("payload_len is no 0.\n");
            return -1;
        }
        if (direct == MATTER_TRANS_FRAME_TO_DP) {
            n = mt_bounded_strlen(data->payload, (uint32_t)data->payload_len);
            mt_out_printf("mt_to_dp strlen(mt_str)=%d\n", (int)n);
        } else {
            if (!v->value.dp_str) {
                mt_out_printf("Param is error.\n");
                return -1;
            }
            size_t sl = strlen(v->value.dp_str);
            // Keeps the length and its extra character within the signed 32-bit payload_len.
            if (sl >= 0x7FFFFFFF) {
                mt_out_printf("Param is error.\n");
                return -1;
            }
            // One more for the leading '0': "abc" is sent as the four bytes "0abc".
            n = (uint32_t)sl + 1;
            mt_out_printf("dp_tp_mt strlen(dp_str)=%d\n", (int)n);
        }
    } else {
        if (is_str) {
            mt_out_printf("Error:dp->mt_obj_dp->type:%d.\n", v->type);
            return -1;
        }
        n = pf.len;
    }

    int rc = 0;
    if (direct == MATTER_TRANS_DP_TO_FRAME) {
        // Zeroed, so bytes of parameters with another F than 1 go out as 0. The extra byte is not
        // counted in payload_len.
        uint8_t *payload = (uint8_t *)pal_calloc(n + 1, 1);
        if (!payload) {
            mt_out_printf("malloc is error.\n");
            return -1;
        }
        uint32_t off = 0;
        // off moves on in the loop header, so skipped parameters advance it as well. With lengths
        // 1 and 2 and only the second used, its value starts at offset 1 and byte 0 stays 0.
        for (uint32_t i = 0; i < pf.num && rc == 0; off += pf.param[i].L, i++) {
            const mt_param &p = pf.param[i];
            if (p.F != 1)
                continue;
            switch (p.L) {
            case 0: {
                if (!is_str || !v->value.dp_str) {
                    mt_out_printf("Param is error.\n");
                    rc = -1;
                    break;
                }
                size_t sl = strlen(v->value.dp_str);
                if (off + 1 + sl > n) {
                    mt_out_printf("Param is error.\n");
                    rc = -1;
                    break;
                }
                payload[off] = '0';
                memcpy(payload + off + 1, v->value.dp_str, sl);
                break;
            }
            case 1:
                rc = _dp_to_mt_param_num1(dp, payload + off, mode);
                break;
            case 2:
                rc = _dp_to_mt_param_num2(dp, payload + off, mode);
                break;
            case 4:
                rc = _dp_to_mt_param_num4(dp, payload + off, mode);
                break;
            default:
                mt_out_printf("Error: param num is 1,but not support data len:%d.\n", p.L);
                rc = -1;
                break;
            }
        }
        // data receives the buffer even when a parameter failed, and nothing here frees it.
        data->payload = payload;
        data->payload_len = (int32_t)n;
        return rc;
    }

    uint32_t plen = (uint32_t)data->payload_len;
    if (is_str) {
        // An empty text takes the old one's place before the loop, which gives the text parameter
        // something to replace. Without a parameter whose F is 1 the DP ends up with this empty
        // text.
        char *text = (char *)pal_calloc(n + 1, 1);
        if (!text) {
            mt_out_printf("malloc is error.\n");
            return -1;
        }
        mt_dp_text_replace(v, text);
    }
    uint32_t off = 0;
    for (uint32_t i = 0; i < pf.num && rc == 0; off += pf.param[i].L, i++) {
        const mt_param &p = pf.param[i];
        if (p.F != 1)
            continue;
        // Comparing before subtracting keeps the unsigned difference from wrapping when the list
        // is longer than the payload.
        uint32_t avail = off < plen ? plen - off : 0;
        // With several used parameters each one overwrites the DP's number, so the last one stays.
        // The first call also writes the format line held in fl.
        rc = to_dp_param_handle(&fl, p.L, p.T, plen, avail ? data->payload + off : nullptr, avail, mode, dp);
    }
    // Still held when no parameter had F 1, so it is written here on its own.
    if (fl.n > 0)
        mt_line_flush_put(&fl, "", 0);
    return rc;
}

int kora_assignment_operation(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return mt_param_trans(dp, data, direct, fmt, MT_ACC_ASSIGN);
}

// The scale ends at 254, not 255. The same mode runs in both directions, so direct does not turn
// 1000 to 254 into its inverse.
int kora_accuracy_1000_to_255(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return mt_param_trans(dp, data, direct, fmt, MT_ACC_1000_TO_254);
}

int kora_accuracy_255_to_1000(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return mt_param_trans(dp, data, direct, fmt, MT_ACC_254_TO_1000);
}

int kora_math_division_2(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return mt_param_trans(dp, data, direct, fmt, MT_ACC_DIV_2);
}

int kora_math_multiplication_2(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return mt_param_trans(dp, data, direct, fmt, MT_ACC_MUL_2);
}

// Uses the same formula for both directions; the reverse conversion is the separate function
// below.
int qx_illum_attr_to_lux(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return mt_param_trans(dp, data, direct, fmt, MT_ACC_ILLUM_TO_LUX);
}

int qx_illum_lux_to_attr(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return mt_param_trans(dp, data, direct, fmt, MT_ACC_LUX_TO_ILLUM);
}

// The numeric functions and their value modes, for callers that hand a parsed format.
static const struct {
    // Matched by address. A function missing here still runs, but without use of the parsed
    // format.
    mt_trans_func func;
    int mode;
} s_param_funcs[] = {
    {kora_assignment_operation, MT_ACC_ASSIGN},     {kora_accuracy_1000_to_255, MT_ACC_1000_TO_254},
    {kora_accuracy_255_to_1000, MT_ACC_254_TO_1000}, {kora_math_division_2, MT_ACC_DIV_2},
    {kora_math_multiplication_2, MT_ACC_MUL_2},      {qx_illum_attr_to_lux, MT_ACC_ILLUM_TO_LUX},
    {qx_illum_lux_to_attr, MT_ACC_LUX_TO_ILLUM},
};

// Runs f and spares the numeric functions a second parse when the caller has the parsed format.
// Other functions, and calls without a parsed format, go through the plain function pointer with
// the format text.
int mt_trans_func_run(mt_trans_func f, mt_trans_dp *dp, mt_data *data, int direct, const char *fmt,
                      const mt_param_fmt *parsed)
{
    if (parsed != nullptr) {
        for (const auto &p : s_param_funcs) {
            if (p.func == f)
                return mt_param_trans_parsed(dp, data, direct, fmt, parsed, p.mode);
        }
    }
    mt_out_flush(); // the light functions print on their own
    return f(dp, data, direct, fmt);
}

// Copies bytes unchanged between the payload and a raw DP. The format text is only printed, never
// parsed, and may be null. An empty payload is valid in both directions.
int kora_raw_copy(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    print_fmt_line(fmt ? fmt : "");
    if (!dp || !data || dp->type != MT_TRANS_DP_RAW) {
        mt_out_printf("Param is error.\n");
        return -1;
    }
    if (direct == MATTER_TRANS_FRAME_TO_DP) {
        if (data->payload_len < 0 || (data->payload_len > 0 && !data->payload)) {
            mt_out_printf("Param is error.\n");
            return -1;
        }
        // Header, data and one zero byte after the data, which blob->len does not count.
        mt_raw_blob *blob = (mt_raw_blob *)pal_malloc(sizeof(mt_raw_blob) + (size_t)data->payload_len + 1);
        if (!blob) {
            mt_out_printf("malloc is error.\n");
            return -1;
        }
        blob->len = data->payload_len;
        if (data->payload_len)
            memcpy(blob->data, data->payload, (size_t)data->payload_len);
        blob->data[data->payload_len] = 0;
        // The old blob is released only once the new one is complete, so a failed allocation
        // leaves the DP as it was.
        pal_free(dp->raw);
        dp->raw = blob;
        return 0;
    }
    if (!dp->raw || dp->raw->len < 0) {
        mt_out_printf("Param is error.\n");
        return -1;
    }
    // The extra byte holds a closing zero and keeps the request above 0 for an empty blob;
    // payload_len leaves it out.
    uint8_t *payload = (uint8_t *)pal_malloc((size_t)dp->raw->len + 1);
    if (!payload) {
        mt_out_printf("malloc is error.\n");
        return -1;
    }
    if (dp->raw->len)
        memcpy(payload, dp->raw->data, (size_t)dp->raw->len);
    payload[dp->raw->len] = 0;
    data->payload = payload;
    data->payload_len = dp->raw->len;
    return 0;
}
