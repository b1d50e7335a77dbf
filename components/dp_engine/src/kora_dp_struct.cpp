// Struct data points, and the field codec that struct and array values share.
#include "kora_dp_cplx.h"
#include "kora_dp_cplx_priv.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

// Packs and unpacks struct data points and supplies the recursive codec that arrays use as well.
// Field order comes from the schema's ids, not from the order of the JSON, and basic fields have a
// width fixed by the schema, so no lengths or tags are written. Lengths are worked out first;
// encoding and decoding then advance a shared offset that is checked against the buffer size
// before a field is touched. The default hook paths need the descriptor left by a schema parse.
// s_struct holds the install flag, the byte order and an optional replacement for the command
// conversion.
struct {
    int installed;
    int big_endian;
    KORA_DP_STRUCT_CMD_CONV_CB alt_conv;
} s_struct;

// Null for a missing spec or a type that is not a string; callers have to test for that before
// comparing the text, since is_basic passes it straight to strcmp.
const char *type_of(const cJSON *spec)
{
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(spec, "type");
    return cJSON_IsString(t) ? t->valuestring : nullptr;
}

bool is_basic(const char *t)
{
    return !strcmp(t, "bool") || !strcmp(t, "value") || !strcmp(t, "enum") || !strcmp(t, "bitmap") ||
           !strcmp(t, "string");
}

// Takes 64 bits so that a sum or product can be tested before it is narrowed to int; zero is
// refused along with negative and oversized lengths.
int check_len(int64_t len)
{
    return len > 0 && len <= KORA_DP_CPLX_LEN_MAX ? (int)len : -2;
}

// Field names of a struct ordered by "id" (1..count, each once); the caller frees the list.
int sort_fields(const cJSON *properties, const cJSON ***out, int *cnt)
{
    int n = cJSON_GetArraySize(properties);
    *cnt = n;
    *out = nullptr;
    // An empty or missing field list is an error, so *out is non-null whenever 0 is returned.
    if (n <= 0)
        return -2;
    const cJSON **list = (const cJSON **)pal_calloc((size_t)n, sizeof(*list));
    if (!list) {
        PR_ERR("%s null", "struct_key_sort");
        return -3;
    }
    const cJSON *m;
    cJSON_ArrayForEach(m, properties)
    {
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(m, "id");
        int v = cJSON_IsNumber(id) ? id->valueint : 0;
        // With n entries, ids within 1..n and no slot taken twice, the list ends up without gaps.
        // For three fields, ids 1, 2, 2 fail on the second 2, and ids 1, 2, 4 fail because 4 > 3.
        if (v <= 0 || v > n || list[v - 1]) {
            PR_ERR("cloud num err %d, %d", v, n);
            pal_free(list);
            return -2;
        }
        // The entries point into the schema tree, so the list must not be used after that tree is
        // deleted.
        list[v - 1] = m;
    }
    *out = list;
    return 0;
}

// A non-null result has a type string, which is why callers use type_of on it without a further
// test.
const cJSON *spec_of(const cJSON *field)
{
    const cJSON *ts = cJSON_GetObjectItemCaseSensitive(field, "typeSpec");
    if (!cJSON_IsObject(ts) || !type_of(ts)) {
        PR_ERR("%s null", "typeSpec");
        return nullptr;
    }
    return ts;
}

// Leaves *v untouched on failure; callers that ignore the result preset *v to 0.
int num_key(const cJSON *spec, const char *key, int *v)
{
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(spec, key);
    if (!cJSON_IsNumber(n))
        return -1;
    *v = n->valueint;
    return 0;
}

// Checks a commanded basic value against its type; the 32-bit word to write for non-strings.
int basic_cmd_check(const cJSON *spec, const cJSON *v, uint32_t *word)
{
    const char *t = type_of(spec);
    if (!strcmp(t, "string")) {
        int maxlen = 0;
        num_key(spec, "maxlen", &maxlen);
        // The length is counted in bytes, and a text of exactly maxlen bytes is accepted although
        // no room is left for a terminator. Without a maxlen key only the empty string gets
        // through this test.
        if (!cJSON_IsString(v) || (int64_t)strlen(v->valuestring) > maxlen) {
            PR_ERR("ctrl str len err %s,%d", cJSON_IsString(v) ? v->valuestring : "", maxlen);
            return -2;
        }
        return 0;
    }
    // An enum travels as its position in range: with ["low","mid","high"], "mid" becomes 1.
    // Reordering the range therefore changes the meaning of bytes already stored or sent, and of
    // two equal entries the first one wins.
    if (!strcmp(t, "enum")) {
        const cJSON *range = cJSON_GetObjectItemCaseSensitive(spec, "range");
        if (!cJSON_IsArray(range)) {
            PR_ERR("enum range not exist");
            return -2;
        }
        int i = 0;
        const cJSON *r;
        cJSON_ArrayForEach(r, range)
        {
            if (cJSON_IsString(v) && cJSON_IsString(r) && !strcmp(r->valuestring, v->valuestring)) {
                *word = (uint32_t)i;
                return 0;
            }
            i++;
        }
        PR_ERR("enum value invaild :%d, %s", i, cJSON_IsString(v) ? v->valuestring : "");
        return -2;
    }
    if (!cJSON_IsNumber(v) && !cJSON_IsBool(v)) {
        PR_ERR("type invaild :%s", t);
        return -2;
    }
    // valueint drops the fraction, so a commanded 21.9 is checked and sent as 21.
    int iv = cJSON_IsBool(v) ? (cJSON_IsTrue(v) ? 1 : 0) : v->valueint;
    if (!strcmp(t, "bool")) {
        if (iv != 0 && iv != 1) {
            PR_ERR("bool value invaild %d", iv);
            return -2;
        }
    } else if (!strcmp(t, "value")) {
        // Both limits are required and inclusive: with min 0 and max 100, the values 0 and 100
        // pass and 101 is refused.
        int mn, mx;
        if (num_key(spec, "min", &mn) || num_key(spec, "max", &mx)) {
            PR_ERR("value min or max not exist");
            return -2;
        }
        if (iv < mn || iv > mx) {
            PR_ERR("value %d not suit to min %d or max %d", iv, mn, mx);
            return -2;
        }
    } else if (!strcmp(t, "bitmap")) {
        // The value is held in a signed int, so bit 31 cannot be used in a bitmap; bits 0 to 30
        // can.
        if (iv < 0) {
            PR_ERR("bitmap value invaild %d", iv);
            return -2;
        }
    } else {
        PR_ERR("type invaild :%s", t);
        return -2;
    }
    *word = (uint32_t)iv;
    return 0;
}

// Checks the value before the space, and moves *off only once the field has been written, so a
// failure leaves the offset at the start of the field.
int basic_encode(const cJSON *spec, const cJSON *v, uint8_t *buf, uint32_t cap, uint32_t *off)
{
    uint32_t word = 0;
    int rt = basic_cmd_check(spec, v, &word);
    if (rt != 0)
        return rt;
    int flen = kora_dp_basic_field_len(spec);
    if (flen < 0 || *off + (uint32_t)flen > cap)
        return -2;
    if (!strcmp(type_of(spec), "string")) {
        size_t n = strlen(v->valuestring);
        // The whole field is cleared first, as buf may hold earlier contents: "abc" in a field of
        // 8 bytes is stored as three letters and five zeros, with nothing left over from a longer
        // text.
        memset(buf + *off, 0, (size_t)flen);
        memcpy(buf + *off, v->valuestring, n);
        PR_DEBUG("string %s, offset:%d", v->valuestring, *off);
    } else {
        kora_dp_put_u32(buf + *off, word);
    }
    *off += (uint32_t)flen;
    return 0;
}

// Adds a basic value read at *off under name (null: appended to an array).
int basic_decode(const cJSON *spec, const uint8_t *buf, uint32_t len, uint32_t *off, const char *name, cJSON *out)
{
    const char *t = type_of(spec);
    int flen = kora_dp_basic_field_len(spec);
    // Tested before the first read, so a buffer that ends inside a field gives -2 instead of a
    // read past its end.
    if (flen < 0 || *off + (uint32_t)flen > len)
        return -2;
    cJSON *item = nullptr;
    if (!strcmp(t, "string")) {
        // A text that fills its field has no terminator in the buffer; strnlen stops at the field
        // width, and the copy gets its own zero.
        size_t n = strnlen((const char *)buf + *off, (size_t)flen);
        char *s = (char *)pal_malloc(n + 1);
        if (!s) {
            PR_ERR("array_string create failed");
            return -3;
        }
        memcpy(s, buf + *off, n);
        s[n] = 0;
        item = cJSON_CreateString(s);
        pal_free(s);
    } else {
        uint32_t w = kora_dp_get_u32(buf + *off);
        int32_t iv = (int32_t)w;
        if (!strcmp(t, "enum")) {
            const cJSON *range = cJSON_GetObjectItemCaseSensitive(spec, "range");
            if (!cJSON_IsArray(range)) {
                PR_ERR("enum range not exist");
                return -2;
            }
            int cnt = cJSON_GetArraySize(range);
            // The unsigned comparison also rejects words with the top bit set: 0xFFFFFFFF would be
            // -1 as an index, but here it is simply larger than cnt.
            const cJSON *r = w < (uint32_t)cnt ? cJSON_GetArrayItem(range, (int)w) : nullptr;
            if (!cJSON_IsString(r)) {
                PR_ERR("enum value err %d,%d", iv, cnt);
                return -2;
            }
            item = cJSON_CreateString(r->valuestring);
        } else {
            // A temporary number node on the stack lets a reported word go through the same checks
            // as a commanded one, so a report of 150 for a maximum of 100 fails too. The word
            // handed back is not needed.
            cJSON num;
            memset(&num, 0, sizeof num);
            num.type = cJSON_Number;
            num.valueint = iv;
            num.valuedouble = iv;
            uint32_t word;
            if (basic_cmd_check(spec, &num, &word) != 0)
                return -2;
            item = cJSON_CreateNumber(iv);
        }
    }
    if (!item) {
        PR_ERR("%s null", "array_value");
        return -3;
    }
    // From here the tree owns item, and deleting the root also frees it.
    if (name)
        cJSON_AddItemToObject(out, name, item);
    else
        cJSON_AddItemToArray(out, item);
    *off += (uint32_t)flen;
    return 0;
}

int struct_cmd_conv_default(const DP_PROP_CPLX_S *prop, const cJSON *value, KORA_DP_BIN_S *out)
{
    const KORA_DP_CPLX_DESC_S *d = (const KORA_DP_CPLX_DESC_S *)prop->desc;
    if (!d)
        return KORA_DP_CPLX_UNSUPPORTED;
    return kora_dp_struct_cmd_conv(d->schema, prop->len, d->buf, value, out);
}

// Types other than PROP_STRUCT go to the array hook. Both hooks look at their own install flag, so
// registering the table does not by itself enable both kinds.
int dev_cntl_parse(DP_CNTL_S *dp, const cJSON *property)
{
    if (dp->dp_desc.prop_tp == PROP_STRUCT)
        return kora_dp_struct_schema_hook(property, &dp->prop.prop_cplx, PROP_STRUCT);
    return kora_dp_array_schema_hook(property, &dp->prop.prop_cplx, PROP_ARRAY);
}

// Copies by parsing the schema again, which gives dst its own descriptor, schema text and zeroed
// buffer. The value text and the buffer contents of src are not carried over. The parse overwrites
// the pointers in dst without freeing them.
int dev_cntl_dup(DP_CNTL_S *dst, const DP_CNTL_S *src)
{
    const KORA_DP_CPLX_DESC_S *s = (const KORA_DP_CPLX_DESC_S *)src->prop.prop_cplx.desc;
    // A property without a descriptor has nothing to copy; this counts as success, and dst is left
    // as it is.
    if (!s)
        return 0;
    cJSON *schema = cJSON_Parse(s->schema);
    if (!schema)
        return -3;
    int rt;
    if (src->dp_desc.prop_tp == PROP_STRUCT) {
        // The struct parse takes the DP's whole "property"; rebuild it around the properties.
        cJSON *prop = cJSON_CreateObject();
        if (!prop) {
            cJSON_Delete(schema);
            return -3;
        }
        // prop now owns schema, so deleting prop below frees both.
        cJSON_AddItemToObject(prop, "properties", schema);
        rt = kora_dp_struct_schema_parse(prop, &dst->prop.prop_cplx);
        cJSON_Delete(prop);
    } else {
        // For arrays the descriptor keeps the whole property, not just a part of it, so the parsed
        // text can be used directly.
        rt = kora_dp_array_schema_parse(schema, &dst->prop.prop_cplx);
        cJSON_Delete(schema);
    }
    return rt;
}

void dev_cntl_release(DP_CNTL_S *dp)
{
    kora_dp_cplx_release(&dp->prop.prop_cplx);
}

void register_dev_cntl_hooks()
{
    // Static because only its address is handed over; the table has to outlive this call.
    static const DP_CPLX_HOOKS_S hooks = {dev_cntl_parse, dev_cntl_dup, dev_cntl_release};
    gw_dev_cntl_set_cplx_hooks(&hooks);
}

} // namespace


// The text is copied into pal_malloc memory because prop->value is later released with pal_free,
// whereas cJSON's own text goes back through cJSON_free.
int kora_dp_cplx_set_value(DP_PROP_CPLX_S *prop, const cJSON *node)
{
    char *text = cJSON_PrintUnformatted(node);
    if (!text)
        return -3;
    // The old value goes before the new block is requested, so after a failed allocation
    // prop->value is null rather than stale.
    pal_free(prop->value);
    prop->value = (char *)pal_malloc(strlen(text) + 1);
    int rt = -3;
    if (prop->value) {
        strcpy(prop->value, text);
        rt = 0;
    }
    cJSON_free(text);
    return rt;
}

// Builds the word byte by byte, so neither the alignment of p nor the byte order of the processor
// matters. 0x01020304 is stored as 04 03 02 01 by default and as 01 02 03 04 in big-endian mode.
void kora_dp_put_u32(uint8_t *p, uint32_t v)
{
    if (s_struct.big_endian) {
        p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
    } else {
        p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
    }
}

// Has to mirror kora_dp_put_u32; the casts keep a top byte of 0x80 or more from being shifted into
// the sign bit of an int.
uint32_t kora_dp_get_u32(const uint8_t *p)
{
    if (s_struct.big_endian)
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

int kora_dp_basic_field_len(const cJSON *spec)
{
    const char *t = type_of(spec);
    if (!t)
        return -2;
    // A bitmap must name its maxlen but still takes a 4-byte word; only for strings is maxlen the
    // field width.
    if (!strcmp(t, "string") || !strcmp(t, "bitmap")) {
        int maxlen = 0;
        if (num_key(spec, "maxlen", &maxlen)) {
            PR_ERR(t[0] == 's' ? "str has no key maxlen" : "bitmap has no key maxlen");
            return -2;
        }
        if (t[0] == 'b')
            return 4;
        if (check_len(maxlen) < 0)
            PR_ERR("str maxlen invalid %d", maxlen);
        return check_len(maxlen);
    }
    if (!strcmp(t, "bool") || !strcmp(t, "value") || !strcmp(t, "enum"))
        return 4;
    return -2;
}

// The length reserved is that of a full array, whatever a value holds: maxSize 5 with 4-byte
// elements gives 20 bytes. maxSize 0 is allowed and reserves nothing.
int kora_dp_struct_array_field_len(const cJSON *spec)
{
    int max_size;
    if (num_key(spec, "maxSize", &max_size)) {
        PR_ERR("%s null", "maxsize");
        return -2;
    }
    const cJSON *ets = cJSON_GetObjectItemCaseSensitive(spec, "elementTypeSpec");
    int each = kora_dp_array_elem_len(ets);
    if (each < 0)
        return each;
    if (max_size < 0)
        return -2;
    int64_t len = (int64_t)max_size * each;
    PR_DEBUG("array in struct len:%d", (int)len);
    return len <= KORA_DP_CPLX_LEN_MAX ? (int)len : -2;
}

// Adds up the fields, descending into nested structs. The order of the fields does not matter
// here, and ids are not examined until sort_fields runs during encoding or decoding.
int kora_dp_struct_len(const cJSON *properties)
{
    if (!cJSON_IsObject(properties))
        return -2;
    PR_DEBUG("struct dp num: %d", cJSON_GetArraySize(properties));
    int64_t total = 0;
    const cJSON *m;
    cJSON_ArrayForEach(m, properties)
    {
        const cJSON *ts = spec_of(m);
        if (!ts)
            return -2;
        const char *t = type_of(ts);
        int len;
        if (is_basic(t))
            len = kora_dp_basic_field_len(ts);
        else if (!strcmp(t, "array"))
            len = kora_dp_struct_array_field_len(ts);
        else if (!strcmp(t, "struct"))
            len = kora_dp_struct_len(cJSON_GetObjectItemCaseSensitive(ts, "properties"));
        else {
            PR_ERR("struct type invalid %s", t);
            return -2;
        }
        if (len < 0)
            return len;
        total += len;
        // Tested after each addition, so the sum cannot grow far past the limit however many
        // fields the schema lists.
        if (total > KORA_DP_CPLX_LEN_MAX)
            return -2;
    }
    PR_DEBUG("struct len:%d", (int)total);
    // An empty struct has no bytes: it would be an element of length 0.
    return check_len(total);
}

// Elements may be basic values or structs. An array directly inside an array is refused, though a
// struct element may itself contain one.
int kora_dp_array_elem_len(const cJSON *ets)
{
    const char *t = type_of(ets);
    if (!t) {
        PR_ERR("%s null", "elementTypeSpec");
        return -2;
    }
    int len;
    if (is_basic(t))
        len = kora_dp_basic_field_len(ets);
    else if (!strcmp(t, "struct"))
        len = kora_dp_struct_len(cJSON_GetObjectItemCaseSensitive(ets, "properties"));
    else {
        PR_ERR("array type invaild %s", t);
        return -2;
    }
    PR_DEBUG("array each len:%d", len);
    return len;
}

// Writes fields in id order and looks each value up by name, so the order of keys in the command
// is irrelevant. On failure buf may be partly written; kora_dp_struct_cmd_conv and
// kora_dp_array_cmd_conv discard it then.
int kora_dp_struct_encode(const cJSON *value, const cJSON *properties, uint8_t *buf, uint32_t cap, uint32_t *off)
{
    if (!value || !properties || !buf || !off) {
        PR_ERR("%s null", !value ? "dp_json" : !properties ? "schema_json" : !buf ? "struct_buf" : "offset");
        return -2;
    }
    PR_DEBUG("struct dp num: %d,%d", cJSON_GetArraySize(properties), cJSON_GetArraySize(value));
    // A command must carry the whole struct. The equal count rejects surplus keys, and the lookup
    // by name below catches a missing or misspelled one.
    if (!cJSON_IsObject(value) || cJSON_GetArraySize(value) != cJSON_GetArraySize(properties)) {
        PR_ERR("struct not complete");
        return -2;
    }
    const cJSON **fields;
    int n;
    int rt = sort_fields(properties, &fields, &n);
    if (rt != 0)
        return rt;
    for (int i = 0; i < n && rt == 0; i++) {
        const cJSON *ts = spec_of(fields[i]);
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(value, fields[i]->string);
        if (!ts || !v) {
            PR_ERR("struct not complete");
            rt = -2;
            break;
        }
        const char *t = type_of(ts);
        if (is_basic(t)) {
            rt = basic_encode(ts, v, buf, cap, off);
        } else if (!strcmp(t, "array")) {
            int flen = kora_dp_struct_array_field_len(ts);
            int max_size = 0;
            num_key(ts, "maxSize", &max_size);
            uint32_t start = *off;
            rt = flen < 0 ? flen
                          : kora_dp_array_encode(v, cJSON_GetObjectItemCaseSensitive(ts, "elementTypeSpec"), max_size,
                                                 buf, cap, off);
            // A short array still occupies its full room, so the next field keeps its place: two
            // 4-byte elements with maxSize 5 write 8 bytes, but the offset moves by 20. The
            // remaining 12 bytes keep what buf held before.
            if (rt == 0)
                *off = start + (uint32_t)flen;
        } else if (!strcmp(t, "struct")) {
            rt = kora_dp_struct_encode(v, cJSON_GetObjectItemCaseSensitive(ts, "properties"), buf, cap, off);
        } else {
            PR_ERR("type invaild :%s", t);
            rt = -2;
        }
    }
    pal_free(fields);
    return rt;
}

// The reverse walk of kora_dp_struct_encode, in the same id order. The bytes carry no field names,
// so a different schema would read them as different fields.
int kora_dp_struct_decode(const uint8_t *buf, uint32_t len, uint32_t *off, const cJSON *properties, cJSON *out)
{
    const cJSON **fields;
    int n;
    int rt = sort_fields(properties, &fields, &n);
    if (rt != 0)
        return rt;
    for (int i = 0; i < n && rt == 0; i++) {
        const cJSON *ts = spec_of(fields[i]);
        if (!ts) {
            rt = -2;
            break;
        }
        const char *t = type_of(ts);
        const char *name = fields[i]->string;
        if (is_basic(t)) {
            rt = basic_decode(ts, buf, len, off, name, out);
        } else if (!strcmp(t, "array")) {
            int max_size = 0;
            // No element count is stored in a struct, so maxSize elements are read, unused slots
            // included; this keeps the offset in step with the length the encoder reserved.
            num_key(ts, "maxSize", &max_size);
            cJSON *arr = cJSON_AddArrayToObject(out, name);
            rt = arr ? kora_dp_array_decode(buf, len, off, cJSON_GetObjectItemCaseSensitive(ts, "elementTypeSpec"),
                                            max_size, arr)
                     : -3;
        } else if (!strcmp(t, "struct")) {
            cJSON *child = cJSON_AddObjectToObject(out, name);
            if (!child) {
                PR_ERR("%s null", "struct_root_child");
                rt = -3;
            } else {
                // The child is already attached to out, so a failure further down leaves nothing
                // for this level to free.
                rt = kora_dp_struct_decode(buf, len, off, cJSON_GetObjectItemCaseSensitive(ts, "properties"), child);
            }
        } else {
            PR_ERR("type invaild :%s", t);
            rt = -2;
        }
    }
    pal_free(fields);
    return rt;
}

// Writes only the elements present, one after another and without a count. Room up to maxSize is
// the caller's concern: the struct encoder skips ahead, while a top-level array simply ends here.
int kora_dp_array_encode(const cJSON *value, const cJSON *ets, int max_size, uint8_t *buf, uint32_t cap,
                         uint32_t *off)
{
    int n = cJSON_GetArraySize(value);
    PR_DEBUG("array num %d", n);
    if (!cJSON_IsArray(value) || n > max_size) {
        PR_ERR("array size invaild %d, %d", n, max_size);
        return -1;
    }
    const char *t = type_of(ets);
    if (!t)
        return -2;
    const cJSON *e;
    cJSON_ArrayForEach(e, value)
    {
        int rt;
        if (is_basic(t))
            rt = basic_encode(ets, e, buf, cap, off);
        else if (!strcmp(t, "struct"))
            rt = kora_dp_struct_encode(e, cJSON_GetObjectItemCaseSensitive(ets, "properties"), buf, cap, off);
        else {
            PR_ERR("element type invaild %s", t);
            rt = -2;
        }
        if (rt != 0)
            return rt;
    }
    return 0;
}

// count has to come from the caller: the report length divided by the element length for a
// top-level array, or maxSize for an array inside a struct.
int kora_dp_array_decode(const uint8_t *buf, uint32_t len, uint32_t *off, const cJSON *ets, int count, cJSON *out)
{
    const char *t = type_of(ets);
    if (!t) {
        PR_ERR("%s null", "elementType");
        return -2;
    }
    for (int i = 0; i < count; i++) {
        int rt;
        if (is_basic(t)) {
            rt = basic_decode(ets, buf, len, off, nullptr, out);
        } else if (!strcmp(t, "struct")) {
            cJSON *o = cJSON_CreateObject();
            if (!o)
                return -3;
            // Attached before it is filled, so that the owner of out frees it if the decode below
            // fails.
            cJSON_AddItemToArray(out, o);
            rt = kora_dp_struct_decode(buf, len, off, cJSON_GetObjectItemCaseSensitive(ets, "properties"), o);
        } else {
            PR_ERR("element type invaild %s", t);
            rt = -2;
        }
        if (rt != 0)
            return rt;
    }
    return 0;
}

void kora_dp_cplx_release(DP_PROP_CPLX_S *prop)
{
    KORA_DP_CPLX_DESC_S *d = (KORA_DP_CPLX_DESC_S *)prop->desc;
    if (d) {
        // The schema text came from cJSON's printer and is returned through cJSON_free; the other
        // blocks were allocated with the pal functions.
        cJSON_free(d->schema);
        pal_free(d->buf);
        pal_free(d);
    }
    pal_free(prop->value);
    // Clearing the property removes the freed pointers, and hooks that run later find no
    // descriptor.
    memset(prop, 0, sizeof *prop);
}

// Keeps only the "properties" part as schema text, and allocates a zeroed buffer of the struct's
// full length. An earlier descriptor in prop is overwritten, not freed, so it must have been
// released before.
int kora_dp_struct_schema_parse(const cJSON *property, DP_PROP_CPLX_S *prop)
{
    const cJSON *props = cJSON_GetObjectItemCaseSensitive(property, "properties");
    if (!cJSON_IsObject(props)) {
        PR_ERR("%s null", "properties");
        return -2;
    }
    memset(prop, 0, sizeof *prop);
    KORA_DP_CPLX_DESC_S *d = (KORA_DP_CPLX_DESC_S *)pal_calloc(1, sizeof *d);
    int len = kora_dp_struct_len(props);
    if (d)
        d->schema = cJSON_PrintUnformatted(props);
    if (!d || !d->schema) {
        PR_ERR("%s null", "prop->properties");
    } else if (len > 0) {
        d->buf = (uint8_t *)pal_calloc(1, (size_t)len);
        if (!d->buf)
            PR_ERR("%s null", "prop->data");
    }
    if (!d || !d->schema || len <= 0 || !d->buf) {
        if (d) {
            cJSON_free(d->schema);
            pal_free(d->buf);
            pal_free(d);
        }
        // A schema error takes precedence over lack of memory: -3 is returned only if the length
        // itself was valid.
        return len <= 0 ? -2 : -3;
    }
    prop->desc = d;
    prop->len = (uint32_t)len;
    return 0;
}

int kora_dp_struct_cmd_conv(const char *schema, uint32_t len, const uint8_t *cur, const cJSON *value,
                            KORA_DP_BIN_S *out)
{
    if (!value || !out) {
        PR_ERR("%s null", !value ? "dp_json" : "serialize");
        return -2;
    }
    cJSON *props = schema ? cJSON_Parse(schema) : nullptr;
    // cJSON_Delete accepts null, so one exit serves both a schema that did not parse and a zero
    // length.
    if (!props || len == 0)
        return cJSON_Delete(props), -2;
    uint8_t *buf = (uint8_t *)pal_calloc(1, len);
    if (!buf) {
        PR_ERR("%s null", "serialize->data");
        cJSON_Delete(props);
        return -3;
    }
    // Starting from the current bytes matters for arrays shorter than maxSize, whose unused slots
    // are not written by the encoder. cur must hold at least len bytes; without it those slots are
    // zero.
    if (cur)
        memcpy(buf, cur, len);
    uint32_t off = 0;
    int rt = kora_dp_struct_encode(value, props, buf, len, &off);
    cJSON_Delete(props);
    if (rt != 0) {
        pal_free(buf);
        return rt;
    }
    out->len = len;
    out->data = buf;
    return 0;
}

int kora_dp_struct_rept_conv(const KORA_DP_BIN_S *in, DP_PROP_CPLX_S *prop)
{
    const KORA_DP_CPLX_DESC_S *d = (const KORA_DP_CPLX_DESC_S *)prop->desc;
    if (!in || !d)
        return -2;
    // A struct has one fixed size, so a report must match it exactly, unlike an array report,
    // which may be any number of whole elements.
    if (in->len != prop->len || !in->data) {
        PR_ERR("rept len err, serialize len %d, prop len %d", in->len, prop->len);
        return -2;
    }
    cJSON *props = cJSON_Parse(d->schema);
    if (!props) {
        PR_ERR("%s null", "properties");
        return -3;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        PR_ERR("%s null", "struct_root");
        cJSON_Delete(props);
        return -3;
    }
    uint32_t off = 0;
    int rt = kora_dp_struct_decode(in->data, in->len, &off, props, root);
    cJSON_Delete(props);
    // prop->value is replaced only after a complete decode; a failed one deletes the partial tree
    // and leaves the old text.
    if (rt == 0)
        rt = kora_dp_cplx_set_value(prop, root);
    cJSON_Delete(root);
    return rt;
}

void kora_dp_struct_hooks_install_table(void)
{
    register_dev_cntl_hooks();
}

void kora_dp_struct_hooks_install(void)
{
    s_struct.installed = 1;
    register_dev_cntl_hooks();
}

void kora_dp_complex_types_enable(void)
{
    kora_dp_struct_hooks_install();
    kora_dp_array_hooks_install();
}

// Passing null restores the built-in conversion, as kora_dp_struct_cmd_hook tests the pointer at
// each call.
void kora_dp_struct_set_cmd_conv(KORA_DP_STRUCT_CMD_CONV_CB conv)
{
    s_struct.alt_conv = conv;
}

// Applies to both structs and arrays, in both directions, as they share the word functions. Bytes
// written before the switch would be read back in the wrong order, so it belongs before the first
// conversion.
void kora_dp_struct_set_big_endian(void)
{
    s_struct.big_endian = 1;
}

int kora_dp_struct_is_big_endian(void)
{
    return s_struct.big_endian;
}

int kora_dp_struct_schema_hook(const cJSON *property, DP_PROP_CPLX_S *prop, uint8_t)
{
    return s_struct.installed ? kora_dp_struct_schema_parse(property, prop) : KORA_DP_CPLX_UNSUPPORTED;
}

int kora_dp_struct_cmd_hook(const DP_PROP_CPLX_S *prop, const cJSON *value, KORA_DP_BIN_S *out, int flag)
{
    if (!s_struct.installed)
        return KORA_DP_CPLX_UNSUPPORTED;
    // The replacement is used only for flag 0, and its return code is passed on unchanged. It
    // receives the descriptor's buffer, or null without a descriptor, and not out; any other flag
    // takes the built-in path.
    if (s_struct.alt_conv && flag == 0) {
        const KORA_DP_CPLX_DESC_S *d = (const KORA_DP_CPLX_DESC_S *)prop->desc;
        return s_struct.alt_conv(value, prop->len, d ? d->buf : nullptr);
    }
    return struct_cmd_conv_default(prop, value, out);
}

int kora_dp_struct_rept_hook(const KORA_DP_BIN_S *in, DP_PROP_CPLX_S *prop)
{
    return s_struct.installed ? kora_dp_struct_rept_conv(in, prop) : KORA_DP_CPLX_UNSUPPORTED;
}
