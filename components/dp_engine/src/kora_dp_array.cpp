// Array data points: a list of basic values or structs of one element type.
#include "kora_dp_cplx.h"
#include "kora_dp_cplx_priv.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

// Converts array data points between cJSON values and packed bytes, driven by a schema text kept
// in the property's descriptor. Schema parsing checks the element length and the count limit and
// stores that text; command and report conversion parse it again and hand the elements to the
// codec shared with structs. The hook functions put these converters behind one install flag and
// answer KORA_DP_CPLX_UNSUPPORTED until it is set. Schema parsing has to come first, since the
// command and report hooks rely on the descriptor it creates.
int s_array_installed;

// Zero is an accepted limit and then admits only an empty array; a missing, non-numeric or
// negative one gives -2 and leaves *max_size untouched.
int max_size_of(const cJSON *property, int *max_size)
{
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(property, "maxSize");
    if (!cJSON_IsNumber(n) || n->valueint < 0) {
        PR_ERR("%s null", "maxsize");
        return -2;
    }
    *max_size = n->valueint;
    return 0;
}

} // namespace

int kora_dp_array_schema_parse(const cJSON *property, DP_PROP_CPLX_S *prop)
{
    memset(prop, 0, sizeof *prop);
    int max_size;
    int rt = max_size_of(property, &max_size);
    if (rt != 0)
        return rt;
    int each = kora_dp_array_elem_len(cJSON_GetObjectItemCaseSensitive(property, "elementTypeSpec"));
    if (each < 0)
        return each;
    // Multiplied in 64 bits because both factors come from the schema: 1073741824 elements of 4
    // bytes would wrap to 0 in 32 bits and pass the limit.
    if ((int64_t)max_size * each > KORA_DP_CPLX_LEN_MAX)
        return -2;
    PR_DEBUG("array max len %d", max_size * each);
    KORA_DP_CPLX_DESC_S *d = (KORA_DP_CPLX_DESC_S *)pal_calloc(1, sizeof *d);
    if (d)
        d->schema = cJSON_PrintUnformatted(property);
    if (!d || !d->schema) {
        PR_ERR("%s null", "prop->property");
        pal_free(d);
        return -3;
    }
    // prop->len stays 0 from the memset, as the byte length of an array varies with its element
    // count; reports are checked against the element length instead.
    prop->desc = d;
    return 0;
}

int kora_dp_array_cmd_conv(const char *schema, const cJSON *value, KORA_DP_BIN_S *out)
{
    if (!schema || !value || !out)
        return -2;
    cJSON *property = cJSON_Parse(schema);
    if (!property)
        return -2;
    const cJSON *ets = cJSON_GetObjectItemCaseSensitive(property, "elementTypeSpec");
    int max_size = 0;
    int each = kora_dp_array_elem_len(ets);
    int rt = each < 0 ? each : max_size_of(property, &max_size);
    int n = cJSON_GetArraySize(value);
    if (rt == 0) {
        PR_DEBUG("max array num %d", max_size);
        if (!cJSON_IsArray(value) || n > max_size) {
            PR_ERR("ctrl array num %d large than max %d", n, max_size);
            rt = -2;
        }
    }
    uint8_t *buf = nullptr;
    // Elements have one fixed length, so three elements of 4 bytes need 12 bytes and the encoder
    // ends exactly at len.
    uint32_t len = (uint32_t)n * (uint32_t)(each > 0 ? each : 0);
    if (rt == 0) {
        PR_DEBUG("ctrl array num :%d, array len:%d", n, len);
        PR_DEBUG("data buf len:%d", len);
        // An empty array is a valid value of no bytes; keep one byte so the entry has a buffer.
        buf = (uint8_t *)pal_calloc(1, len ? len : 1);
        if (!buf) {
            PR_ERR("%s null", "serialize->data");
            rt = -3;
        }
    }
    uint32_t off = 0;
    if (rt == 0)
        rt = kora_dp_array_encode(value, ets, max_size, buf, len, &off);
    cJSON_Delete(property);
    if (rt != 0) {
        pal_free(buf);
        return rt;
    }
    // out is written only on success, and from here on the buffer belongs to the caller.
    out->len = len;
    out->data = buf;
    return 0;
}

int kora_dp_array_rept_conv(const KORA_DP_BIN_S *in, DP_PROP_CPLX_S *prop)
{
    const KORA_DP_CPLX_DESC_S *d = (const KORA_DP_CPLX_DESC_S *)prop->desc;
    if (!in || !d || (in->len && !in->data))
        return -2;
    cJSON *property = cJSON_Parse(d->schema);
    if (!property) {
        PR_ERR("%s null", "property");
        return -3;
    }
    const cJSON *ets = cJSON_GetObjectItemCaseSensitive(property, "elementTypeSpec");
    int each = kora_dp_array_elem_len(ets);
    int max_size = 0;
    int rt = each <= 0 ? -2 : max_size_of(property, &max_size);
    cJSON *root = rt == 0 ? cJSON_CreateArray() : nullptr;
    if (rt == 0 && !root) {
        PR_ERR("%s null", "array_root");
        rt = -3;
    }
    if (rt == 0) {
        PR_DEBUG("each len %d, array len %d", each, in->len);
        int cnt = (int)(in->len / (uint32_t)each);
        PR_DEBUG("array_rpt_num:%d", cnt);
        // With 4-byte elements, 12 bytes are three items, while 10 bytes leave a remainder and are
        // refused; zero bytes give an empty array.
        if (cnt > max_size || in->len % (uint32_t)each) {
            PR_ERR("array size invaild %d, %d", cnt, max_size);
            rt = -1;
        } else {
            uint32_t off = 0;
            rt = kora_dp_array_decode(in->data, in->len, &off, ets, cnt, root);
        }
    }
    // The stored text is replaced only after the whole report decoded, so a bad report leaves the
    // previous value in place.
    if (rt == 0)
        rt = kora_dp_cplx_set_value(prop, root);
    cJSON_Delete(root);
    cJSON_Delete(property);
    return rt;
}

void kora_dp_array_hooks_install(void)
{
    // The flag comes first, so that array schemas are already accepted once the table is
    // registered.
    s_array_installed = 1;
    kora_dp_struct_hooks_install_table();
}

int kora_dp_array_schema_hook(const cJSON *property, DP_PROP_CPLX_S *prop, uint8_t)
{
    return s_array_installed ? kora_dp_array_schema_parse(property, prop) : KORA_DP_CPLX_UNSUPPORTED;
}

int kora_dp_array_cmd_hook(const DP_PROP_CPLX_S *prop, const cJSON *value, KORA_DP_BIN_S *out)
{
    if (!s_array_installed)
        return KORA_DP_CPLX_UNSUPPORTED;
    const KORA_DP_CPLX_DESC_S *d = (const KORA_DP_CPLX_DESC_S *)prop->desc;
    return d ? kora_dp_array_cmd_conv(d->schema, value, out) : KORA_DP_CPLX_UNSUPPORTED;
}

int kora_dp_array_rept_hook(const KORA_DP_BIN_S *in, DP_PROP_CPLX_S *prop)
{
    return s_array_installed ? kora_dp_array_rept_conv(in, prop) : KORA_DP_CPLX_UNSUPPORTED;
}
