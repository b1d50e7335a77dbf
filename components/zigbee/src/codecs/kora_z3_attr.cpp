// ZCL attribute parsers. Every read stays inside the payload handed in: a record's type byte and
// value are read only when they lie wholly before the payload's end.
#include "kora_z3_attr.h"

#include "pal_system.h"
#include "zcl_data_type.h"

#include <stdio.h>
#include <string.h>

// Walks the records of ZCL read responses (command 0x01) and attribute reports (0x0A), which
// differ by one status byte. A shared size classifier tells fixed values from length-prefixed
// strings, and a bounds-checking length function builds on it; the single-value copier and the
// list builder step from record to record with that function, while the filtered search does the
// same checks inline. The list builder and the search hand out pointers into the caller's payload,
// so that buffer must outlive the results. The copier writes into the caller's buffer instead.
// Small helpers for comparing, printing and quote escaping follow.
#define Z3_WARN(...)                                                                                                   \
    do {                                                                                                               \
        printf(__VA_ARGS__);                                                                                           \
        fflush(stdout);                                                                                                \
    } while (0)

namespace {

// Size of a fixed-size type, 0 for no data, -10/-11 for short/long strings (an array is read as
// a short string), -1 unsupported.
int type_size(uint8_t tp)
{
    // Folds the table's special sizes into small negative codes, so callers test for -10 and -11
    // to pick a one-byte or two-byte length prefix, and -1 ends their walk.
    switch (int size = zcl_data_type_size(tp)) {
    case ZCL_TYPE_SIZE_STR:
    case ZCL_TYPE_SIZE_ARRAY:
        return -10;
    case ZCL_TYPE_SIZE_LONG_STR:
        return -11;
    default:
        return size < 0 ? -1 : size;
    }
}

// Only these two commands carry the record layouts parsed here; any other command is refused
// before a byte is read.
bool cmd_ok(uint8_t cmd) { return cmd == 0x01 || cmd == 0x0A; }

} // namespace

// Copies one value to dst and says how many payload bytes it took. It has no length argument, so
// the caller must have checked the bounds with attributer_analysis_function2 first, and dst must
// hold Z3_ATTR_VAL_MAX bytes for strings.
void attributer_analysis_function(const uint8_t *p, uint8_t tp, uint8_t *dst, int32_t *consumed, uint8_t *kind)
{
    int sz = type_size(tp);
    // A type without data leaves consumed and kind untouched, so the caller has to preset both to
    // 0.
    if (sz == 0)
        return;
    if (sz > 0) {
        // The kind is the size itself, except that a 16-byte value is reported as kind 9; kinds 10
        // and 11 mark short and long strings.
        memcpy(dst, p, (size_t)sz);
        *consumed = sz;
        *kind = sz == 16 ? 9 : (uint8_t)sz;
        return;
    }
    if (sz == -10 || sz == -11) {
        // The long string's length is little-endian: bytes 2C 01 give 300.
        uint32_t n = sz == -10 ? p[0] : (uint32_t)(p[0] | p[1] << 8);
        uint32_t pre = sz == -10 ? 1 : 2;
        // Checked before the copy, since a long string may announce up to 65535 bytes and dst has
        // a fixed size.
        if (n > Z3_ATTR_VAL_MAX) {
            Z3_WARN("Warning[%s:%d]: String lenth err: %d.\n", __func__, __LINE__, tp);
            *kind = Z3_ATTR_KIND_ERR;
            return;
        }
        // Only the text goes to dst, but consumed counts the prefix too: a short string of 5
        // characters gives 6.
        memcpy(dst, p + pre, n);
        *consumed = (int32_t)(n + pre);
        *kind = (uint8_t)(sz == -10 ? 10 : 11);
        return;
    }
    Z3_WARN("Warning[%s:%d]: Don't suspport data type: %d.\n", __func__, __LINE__, tp);
    *kind = Z3_ATTR_KIND_ERR;
}

// Gives the bytes a value occupies, length prefix included, or -1 when it does not fit into remain
// or has an unsupported type. A short string starting with 05 needs remain of at least 6 and gives
// 6 with prefix 1; with remain 5 it gives -1.
int32_t attributer_analysis_function2(const uint8_t *p, int32_t remain, uint8_t tp, uint8_t *prefix)
{
    int sz = type_size(tp);
    if (prefix)
        *prefix = 0;
    if (sz >= 0)
        return sz <= remain ? sz : -1;
    if (sz == -10 || sz == -11) {
        int32_t pre = sz == -10 ? 1 : 2;
        // The prefix itself must lie inside the payload before it is read.
        if (remain < pre)
            return -1;
        int32_t n = sz == -10 ? p[0] : (p[0] | p[1] << 8);
        if (prefix)
            *prefix = (uint8_t)pre;
        return n + pre <= remain ? n + pre : -1;
    }
    Z3_WARN("Warning[%s:%d]: Don't suspport data type: %d.\n", __func__, __LINE__, tp);
    return -1;
}

// Copies the first successful record of attr_id into dst. It returns -1 when the attribute is
// absent, when a record before it is malformed, or when the value exceeds dst_size; out_len is
// written only on success.
int kora_z3_GetAttributerVal(const uint8_t *payload, uint16_t len, uint16_t attr_id, uint8_t *dst, int32_t dst_size,
                             int32_t *out_len, uint8_t cmd_id)
{
    if (!cmd_ok(cmd_id)) {
        Z3_WARN("[%s:%d]Waring:Don't support command :0x%x.\n", "kora_z3_GetAttributerVal", __LINE__, cmd_id);
        return -1;
    }
    if (!payload || !dst || !out_len)
        return -1;
    const bool rsp = cmd_id == 0x01;
    int32_t ofs = 0;
    while (ofs < (int32_t)len) {
        // Three bytes are the shortest record in both layouts: id and status, or id and type.
        // Fewer left over means a cut payload.
        if (ofs + 2 >= (int32_t)len) {
            Z3_WARN("[%s:%d] Len is error.%d:%d\n", "kora_z3_GetAttributerVal", __LINE__, ofs + 3, len);
            return -1;
        }
        uint16_t id = (uint16_t)(payload[ofs] | payload[ofs + 1] << 8);
        uint8_t status = rsp ? payload[ofs + 2] : 0;
        // A failed record in a read response ends after its status, with no type or value, so the
        // next one starts 3 bytes on.
        if (status) {
            ofs += 3;
            continue;
        }
        int32_t tp_ofs = ofs + (rsp ? 3 : 2);
        if (tp_ofs >= (int32_t)len) {
            Z3_WARN("[%s:%d]Waring:data type error\n", "kora_z3_GetAttributerVal", __LINE__);
            return -1;
        }
        uint8_t tp = payload[tp_ofs];
        const uint8_t *val = payload + tp_ofs + 1;
        int32_t remain = (int32_t)len - (tp_ofs + 1);
        uint8_t prefix = 0;
        // Bounds first: a value (or a string's length prefix and text) must lie inside the payload.
        int32_t need = attributer_analysis_function2(val, remain, tp, &prefix);
        uint8_t scratch[Z3_ATTR_VAL_MAX];
        int32_t consumed = 0;
        uint8_t kind = 0;
        if (need < 0) {
            Z3_WARN("[%s:%d]Waring:data type error\n", "kora_z3_GetAttributerVal", __LINE__);
            return -1;
        }
        attributer_analysis_function(val, tp, scratch, &consumed, &kind);
        // A string that fits the payload but exceeds the scratch buffer ends the whole search
        // here, even when it belongs to another attribute.
        if (kind == Z3_ATTR_KIND_ERR) {
            Z3_WARN("[%s:%d]Waring:data type error\n", "kora_z3_GetAttributerVal", __LINE__);
            return -1;
        }
        if (id == attr_id) {
            // Takes the prefix off again, so out_len is the text length alone.
            int32_t cp = kind == 10 ? consumed - 1 : kind == 11 ? consumed - 2 : consumed;
            // An empty string (nothing to copy, yet a prefix consumed) is an error, whereas a type
            // without data consumes 0 and succeeds with out_len 0.
            if ((cp == 0 && consumed != 0) || cp > dst_size) {
                Z3_WARN("[%s:%d]Error:string tmp_iLen = %d iLen = %d valbufLen = %d.\n", "kora_z3_GetAttributerVal",
                        __LINE__, cp, consumed, dst_size);
                return -1;
            }
            memcpy(dst, scratch, (size_t)cp);
            *out_len = cp;
            return 0;
        }
        // Steps over the type byte and the whole value, prefix included; consumed must therefore
        // not be reduced to the text length.
        ofs = tp_ofs + 1 + consumed;
    }
    return -1;
}

// Collects up to cap successful records without copying their values. Records beyond cap are
// silently left out, a malformed record fails the whole call, and count is set only when at least
// one record was found.
int kora_z3_GetAttributerList(const uint8_t *payload, uint16_t len, uint8_t cmd_id, z3_attr_item *items, int32_t cap,
                              int32_t *count)
{
    if (!cmd_ok(cmd_id)) {
        Z3_WARN("[%s:%d]Waring:Don't support command :0x%x.\n", "kora_z3_GetAttributerList", __LINE__, cmd_id);
        return -1;
    }
    if (!payload || !items || !count || cap <= 0)
        return -1;
    const bool rsp = cmd_id == 0x01;
    int32_t ofs = 0, n = 0;
    while (ofs < (int32_t)len && n < cap) {
        if (ofs + 2 >= (int32_t)len)
            return -1;
        uint16_t id = (uint16_t)(payload[ofs] | payload[ofs + 1] << 8);
        if (rsp && payload[ofs + 2]) {
            ofs += 3;
            continue;
        }
        // Offset of the value: 4 bytes into a response record (id, status, type), 3 into a report
        // record. The type byte is the one just before it.
        int64_t vofs = (int64_t)ofs + (rsp ? 4 : 3);
        if (vofs > (int64_t)len) { // the type byte itself lies outside
            Z3_WARN("[%s:%d]Waring:data type error\n", "kora_z3_GetAttributerList", __LINE__);
            return -1;
        }
        uint8_t prefix = 0;
        int32_t r = attributer_analysis_function2(payload + vofs, (int32_t)(len - vofs), payload[vofs - 1], &prefix);
        if (r < 0) {
            Z3_WARN("[%s:%d]Waring:data type error\n", "kora_z3_GetAttributerList", __LINE__);
            return -1;
        }
        items[n].attr_id = id;
        // The item describes the bare text or value; the prefix is skipped in val and taken off
        // len.
        items[n].len = (uint16_t)(r - prefix);
        items[n].val = payload + vofs + prefix;
        n++;
        ofs = (int32_t)(vofs + r);
    }
    if (!n)
        return -1;
    *count = n;
    return 0;
}

// Both string kinds become one code; 0 still means no data and -1 unsupported.
int kora_z3_attr_type_size(uint8_t tp)
{
    int sz = type_size(tp);
    return sz < -1 ? Z3_ATTR_SIZE_STR : sz;
}

// Finds the first record of attr_id that holds data and that the optional take filter accepts by
// its type. Unlike kora_z3_GetAttributerVal it goes on past an empty or refused record, so a later
// record with the same id can still match.
int kora_z3_attr_find(const uint8_t *payload, uint16_t len, uint8_t cmd_id, uint16_t attr_id, z3_attr_take_fn take,
                      const void *ctx, z3_attr_item *out, uint8_t *out_type)
{
    if (!payload || !out || !cmd_ok(cmd_id))
        return -1;
    const bool rsp = cmd_id == 0x01;
    int32_t ofs = 0;
    // Records before the one asked for are walked over whatever their type; a record that cannot be
    // walked over (unsupported type, value past the end) ends the search.
    while (ofs + 2 < (int32_t)len) {
        uint16_t id = (uint16_t)(payload[ofs] | payload[ofs + 1] << 8);
        if (rsp && payload[ofs + 2]) {
            ofs += 3;
            continue;
        }
        int32_t tp_ofs = ofs + (rsp ? 3 : 2);
        if (tp_ofs >= (int32_t)len)
            break;
        uint8_t tp = payload[tp_ofs];
        const uint8_t *val = payload + tp_ofs + 1;
        int32_t remain = (int32_t)len - (tp_ofs + 1);
        int sz = type_size(tp);
        int32_t pre = sz == -10 ? 1 : sz == -11 ? 2 : 0;
        // Total size with prefix. It stays -1 when too few bytes remain for the prefix, so the
        // length bytes are not read beyond the payload.
        int32_t need = sz >= 0 ? sz : pre && remain >= pre ? pre + (pre == 1 ? val[0] : (val[0] | val[1] << 8)) : -1;
        if (sz == -1 || need < 0 || need > remain) {
            if (id == attr_id)
                Z3_WARN("attr 0x%04x: type 0x%02x %s, record skipped\n", id, tp,
                        sz == -1 ? "not supported" : "runs past the frame");
            return -1;
        }
        // Moved on before the filters below, so that each continue lands on the next record
        // instead of looping on this one.
        ofs = tp_ofs + 1 + need;
        if (id != attr_id)
            continue;
        // True for types without data and for empty strings, whose size is just the prefix.
        if (need == pre) {
            Z3_WARN("attr 0x%04x: type 0x%02x holds no data, record skipped\n", id, tp);
            continue;
        }
        if (take && !take(tp, ctx)) {
            Z3_WARN("attr 0x%04x: type 0x%02x not taken, record skipped\n", id, tp);
            continue;
        }
        out->attr_id = id;
        out->val = val + pre;
        out->len = (uint16_t)(need - pre);
        if (out_type)
            *out_type = tp;
        return 0;
    }
    return -1;
}

// Gives the first match as a pointer into items, or null when there is none or the list is null.
const z3_attr_item *kora_z3_attr_list_find(const z3_attr_item *items, int32_t count, uint16_t attr_id)
{
    if (!items)
        return nullptr;
    for (int32_t i = 0; i < count; i++)
        if (items[i].attr_id == attr_id)
            return &items[i];
    return nullptr;
}

// Two null pointers count as equal; null and a text do not.
int kora_z3_str_equal(const char *a, const char *b)
{
    if (!a || !b)
        return !a && !b;
    return strcmp(a, b) == 0;
}

int kora_z3_u16_list_contains(const uint16_t *list, uint8_t count, uint16_t v)
{
    if (!list)
        return 0;
    for (uint8_t i = 0; i < count; i++)
        if (list[i] == v)
            return 1;
    return 0;
}

void kora_z3_hex_print(const uint8_t *p, uint16_t count)
{
    // A null pointer prints no bytes, only the closing blank line.
    for (uint16_t i = 0; p && i < count; i++)
        printf("%02x ", p[i]);
    printf("\n\n");
    fflush(stdout);
}

// Puts a backslash before each double quote in a new buffer that the caller owns and frees with
// pal_free. out becomes null for a null text, without memory, or with 64 quotes or more.
void kora_z3_str_escape_quotes(const char *text, char **out)
{
    if (!out)
        return;
    *out = nullptr;
    if (!text)
        return;
    size_t n = strlen(text);
    char *b = (char *)pal_malloc(n + 64);
    if (!b)
        return;
    // The zeroed buffer also supplies the terminator, as the loop does not write one.
    memset(b, 0, n + 64);
    size_t q = 0, j = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '"') {
            // At most 63 quotes are escaped: n + 63 bytes of text leave exactly one of the n + 64
            // for the terminator.
            if (++q >= 64) {
                pal_free(b);
                return;
            }
            b[j++] = '\\';
        }
        b[j++] = text[i];
    }
    *out = b;
}
