// Mix-light scenes: the compressor of raw DP 36 and the store of the last raw DP of each ceiling
// light. The store is written on the DP-command thread and read on the receive thread: one mutex
// is held across each save and each lookup, and a lookup hands out a copy, so no record is freed
// under its reader.
#include "kora_z3_mixlight.h"

#include "gw_ez_map.h"
#include "pal_log.h"
#include "pal_system.h"

#include <mutex>
#include <string.h>

namespace {

std::mutex s_mu;
GW_EZ_MAP_ID s_map;

void kora_z3_mixlight_value_free(void *v) { pal_free(v); }

// One section: header byte, then 1 + K bytes per unit. off is the section's flag byte in the input;
// on return, the next section's. Returns 0, 1 (stop with the length so far) or -22.
int zip_section(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t limit, uint32_t *off, uint32_t *o, bool first)
{
    uint32_t p = *off;
    if (p + 1 >= len || *o >= limit) { // the unit count lies beyond the input, or no room
        PR_ERR("Out of range for output buffer,data_offset %d,data_len %d,output_len %d,max_buf %d", (int)p,
               (int)len, (int)*o, (int)limit);
        return first ? -22 : 1;
    }
    uint8_t flag = in[p], n = in[p + 1];
    if (n == 0) {
        out[(*o)++] = 0;
        *off = p + 2;
        return 0;
    }
    if (p + 2 >= len) {
        PR_ERR("Out of range for output buffer,data_offset %d,data_len %d,output_len %d,max_buf %d", (int)p,
               (int)len, (int)*o, (int)limit);
        return first ? -22 : 1;
    }
    uint8_t k = in[p + 2];
    if (n > 15 || k < 1 || k > 5) { // the header holds 4 bits of unit count, 3 of value count
        PR_ERR("mixlight counts out of range: units %d, values %d", n, k);
        return -22;
    }
    out[(*o)++] = (uint8_t)((flag & 1) | n << 1 | k << 5);
    if (limit < (uint32_t)n * k + 3 || len < (uint32_t)n * k + 4) {
        PR_ERR("output buffer too short or input data too short,data_len %d,max_buf %d ", (int)len, (int)limit);
        return first ? -22 : 1;
    }
    p += 3;
    for (uint8_t u = 0; u < n; u++) {
        if (p + 3 + 2u * k > len || *o + 1 + k > limit) {
            PR_ERR("Buffer Out of range output_len %d ,max_buf %d .data_offset %d, data_len %d", (int)*o, (int)limit,
                   (int)p, (int)len);
            return -22;
        }
        out[(*o)++] = (uint8_t)(((in[p] >> 1) & 0x3F) | in[p + 2] << 6);
        for (uint8_t i = 0; i < k; i++) {
            uint32_t v = (uint32_t)(in[p + 3 + 2 * i] << 8 | in[p + 4 + 2 * i]);
            out[(*o)++] = (uint8_t)(k >= 3 && i == 0 ? v * 255 / 360 : v / 10);
        }
        p += 3 + 2u * k;
    }
    *off = p;
    return 0;
}

} // namespace

int zip_MixLight_SceneStr(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t limit)
{
    if (!in || !out || limit <= 2 || len <= 3) {
        PR_ERR("zip_MixLight_SceneStr parm is null!");
        return -1;
    }
    out[0] = in[0];
    out[1] = in[1];
    uint32_t o = 2, off = 2;
    int r = zip_section(in, len, out, limit, &off, &o, true);
    if (r < 0)
        return r;
    r = zip_section(in, len, out, limit, &off, &o, false);
    return r < 0 ? r : (int)o;
}

int kora_z3_ceilinglight_save_mixlight(const char *dev_id, const uint8_t *data, uint32_t len)
{
    if (!dev_id || !data || len > 0xFFFF)
        return -1;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_map) {
        GW_EZ_MAP_PARAM_S prm = {kora_z3_mixlight_value_free, 0};
        int r = gw_ez_map_create(&prm, &s_map);
        if (r != 0) {
            PR_ERR("kora_z3_ceilinglight_save_mixlight create map error: %d", r);
            s_map = nullptr;
            return r;
        }
    }
    int r = gw_ez_map_remove(s_map, dev_id);
    if (r != 0 && r != -6) {
        PR_ERR("kora_z3_ceilinglight_save_mixlight gw_ez_map_remove map error: %d", r);
        return r;
    }
    uint8_t *rec = (uint8_t *)pal_malloc(len + 2);
    if (!rec) {
        PR_ERR("kora_z3_ceilinglight_save_mixlight Malloc error");
        return -3;
    }
    rec[0] = (uint8_t)len;
    rec[1] = (uint8_t)(len >> 8);
    memcpy(rec + 2, data, len);
    r = gw_ez_map_put(s_map, dev_id, rec);
    if (r != 0)
        PR_ERR("kora_z3_ceilinglight_save_mixlight map put error: %d", r);
    return r;
}

int ceilinglight_get_mixlight(const char *dev_id, uint8_t **record)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!dev_id || !record || !s_map) {
        PR_ERR("ceilinglight_get_mixlight INVALID_PARM");
        return -2;
    }
    void *v = nullptr;
    int r = gw_ez_map_get(s_map, dev_id, &v);
    if (r != 0)
        return r;
    const uint8_t *rec = (const uint8_t *)v;
    uint32_t n = (uint32_t)(rec[0] | rec[1] << 8) + 2;
    uint8_t *copy = (uint8_t *)pal_malloc(n);
    if (!copy)
        return -3;
    memcpy(copy, rec, n);
    *record = copy;
    return 0;
}
