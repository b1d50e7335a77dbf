// Data-point endpoint layouts: the Lua manager's hooks first, then the built-in table. The table is
// constant, so its texts are parsed once into plain records; lookups take no lock.
#include "kora_z3_dp_layout.h"

#include "dev_cntl.h"
#include "kora_iot_com_api.h"
#include "kora_z3_msg.h"
#include "kora_z3_uddd.h"
#include "kora_zigbee_api.h"
#include "pal_log.h"
#include "subdev_sdk_api.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

namespace {

#define LAY_EL_MAX 16
#define LAY_DP_MAX 64

typedef struct {
    uint8_t ep;
    int32_t grp;
    uint32_t dp_num;
    uint8_t dpids[LAY_DP_MAX];
} lay_el;

typedef struct {
    int rc; // 0 parsed, -1 malformed (every lookup on it fails)
    uint32_t num;
    lay_el el[LAY_EL_MAX];
} lay;

lay s_lay[Z3_DP_LAYOUT_NUM];

int parse_el(const cJSON *e, lay_el *out)
{
    const cJSON *ep = cJSON_GetObjectItem(e, "endpoint");
    const cJSON *g = cJSON_GetObjectItem(e, "grp_indx");
    const cJSON *dps = cJSON_GetObjectItem(e, "dpids");
    if (!cJSON_IsNumber(ep)) {
        PR_ERR("param is no correct");
        return -1;
    }
    if (!cJSON_IsNumber(g)) {
        PR_ERR("grp_indx is no correct");
        return -1;
    }
    if (!cJSON_IsArray(dps)) {
        PR_ERR("can't find dpids");
        return -1;
    }
    int n = cJSON_GetArraySize(dps);
    if (n <= 0 || n > LAY_DP_MAX) {
        PR_ERR("dpids_num is no correct");
        return -1;
    }
    out->ep = (uint8_t)ep->valueint;
    out->grp = g->valueint;
    out->dp_num = 0;
    for (int i = 0; i < n; i++) {
        const cJSON *d = cJSON_GetObjectItem(cJSON_GetArrayItem(dps, i), "dpid");
        if (!cJSON_IsNumber(d)) {
            PR_ERR("dpid is no correct");
            return -1;
        }
        out->dpids[out->dp_num++] = (uint8_t)d->valueint;
    }
    return 0;
}

int parse_layout(const char *text, lay *out)
{
    memset(out, 0, sizeof *out);
    out->rc = -1;
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("cJSON_Parse err");
        return -1;
    }
    const cJSON *eps = cJSON_GetObjectItem(root, "eps");
    int n = cJSON_IsArray(eps) ? cJSON_GetArraySize(eps) : -1;
    if (n < 0)
        PR_ERR("can't find eps");
    else if (n == 0 || n > LAY_EL_MAX)
        PR_ERR("eps is no correct");
    else {
        int i = 0;
        for (; i < n && parse_el(cJSON_GetArrayItem(eps, i), &out->el[i]) == 0; i++)
            ;
        if (i == n) {
            out->num = (uint32_t)n;
            out->rc = 0;
        }
    }
    cJSON_Delete(root);
    return out->rc;
}

// The layout of the first entry matching uddd on the low 22 bits; null without a match or when
// that entry's layout is malformed.
const lay *layout_of(uint32_t uddd)
{
    static const bool parsed = [] {
        for (int i = 0; i < Z3_DP_LAYOUT_NUM; i++)
            parse_layout(kora_z3_dp_layout_table[i].layout, &s_lay[i]);
        return true;
    }();
    (void)parsed;
    // Every DP of every command looks its model up: the thread's last match is tried first, then
    // the table with the model test of kora_z3_uddd_same_model (low 22 bits) inline.
    static thread_local uint32_t last_key = 0xFFFFFFFFu;
    static thread_local int last_i = -1;
    if (last_i >= 0 && ((last_key ^ uddd) & 0x3FFFFFu) == 0)
        return s_lay[last_i].rc == 0 ? &s_lay[last_i] : nullptr;
    for (int i = 0; i < Z3_DP_LAYOUT_NUM; i++)
        if (((kora_z3_dp_layout_table[i].key ^ uddd) & 0x3FFFFFu) == 0) {
            last_key = uddd;
            last_i = i;
            return s_lay[i].rc == 0 ? &s_lay[i] : nullptr;
        }
    return nullptr;
}

subdev_dev_if *dev_of(const char *dev_id)
{
    subdev_dev_if *dev = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!dev)
        PR_ERR("do not found device dev_id:%s", dev_id ? dev_id : "");
    return dev;
}

// The device of the command this thread is dispatching (kora_z3_cmd_dev_begin): every frame of a
// command looks up its endpoint and group index, and each of those would otherwise ask the device
// registry again for the same uddd.
thread_local z3_cmd_dev t_cmd_dev;

// The device's uddd: the dispatched command's copy for its own device, else the registry's.
int uddd_of(const char *dev_id, uint32_t *uddd)
{
    if (t_cmd_dev.set && dev_id && (dev_id == t_cmd_dev.id || strcmp(dev_id, t_cmd_dev.id) == 0)) {
        *uddd = t_cmd_dev.uddd;
        return 0;
    }
    subdev_dev_if *dev = dev_of(dev_id);
    if (!dev)
        return -1;
    *uddd = dev->uddd;
    return 0;
}

const lay_el *el_of_dp(const lay *l, uint8_t dpid)
{
    for (uint32_t i = 0; i < l->num; i++)
        if (memchr(l->el[i].dpids, dpid, l->el[i].dp_num))
            return &l->el[i];
    return nullptr;
}

void eui_to_id(const uint8_t eui[8], char id[17])
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++) {
        id[2 * i] = hex[eui[7 - i] >> 4];
        id[2 * i + 1] = hex[eui[7 - i] & 0xF];
    }
    id[16] = '\0';
}

// The device id text of the record's EUI-64; the dispatched command's own text when the EUI-64 is
// its device's.
const char *msg_dev_id(const z3_zcl_msg *msg, char buf[17])
{
    if (t_cmd_dev.set && t_cmd_dev.by_eui && memcmp(msg->eui64, t_cmd_dev.eui64, 8) == 0)
        return t_cmd_dev.id;
    eui_to_id(msg->eui64, buf);
    return buf;
}

int dp_group_indexs(uint8_t dpid, const z3_zcl_msg *msg, uint32_t idx[32], uint32_t *cnt)
{
    char buf[17];
    const char *id = msg_dev_id(msg, buf);
    uint32_t uddd = 0;
    int32_t g = 0;
    if (uddd_of(id, &uddd) != 0 || kora_z3_get_grp_index_by_dp(uddd, dpid, &g) != 0)
        return -1;
    idx[0] = (uint32_t)g;
    *cnt = 1;
    return 0;
}

} // namespace

int kora_z3_get_dp_endpoint(const char *dev_id, uint8_t dpid, uint8_t *ep)
{
    if (!dev_id || !ep)
        return -1;
    if (kora_zigbee_lc_get_dp_eps(dev_id, dpid, ep) == 0) {
        PR_DEBUG("Get ep from lua_file success. %s", dev_id);
        return 0;
    }
    uint32_t uddd = 0;
    if (uddd_of(dev_id, &uddd) != 0)
        return -1;
    const lay *l = layout_of(uddd);
    const lay_el *e = l ? el_of_dp(l, dpid) : nullptr;
    if (!e)
        return -1;
    *ep = e->ep;
    return 0;
}

void kora_z3_cmd_dev_begin(const char *dev_id, uint32_t uddd, z3_cmd_dev *prev)
{
    if (prev)
        *prev = t_cmd_dev;
    size_t n = dev_id ? strnlen(dev_id, sizeof t_cmd_dev.id) : sizeof t_cmd_dev.id;
    t_cmd_dev.set = n < sizeof t_cmd_dev.id;
    if (!t_cmd_dev.set)
        return;
    memcpy(t_cmd_dev.id, dev_id, n + 1);
    t_cmd_dev.uddd = uddd;
    // Frames name their device by EUI-64, whose text is lower-case: only such an id is matched so.
    t_cmd_dev.by_eui = n == 16;
    uint8_t nib[16];
    for (size_t i = 0; i < n && t_cmd_dev.by_eui; i++) {
        char c = dev_id[i];
        t_cmd_dev.by_eui = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        nib[i] = (uint8_t)(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (t_cmd_dev.by_eui)
        for (int i = 0; i < 8; i++)
            t_cmd_dev.eui64[7 - i] = (uint8_t)(nib[2 * i] << 4 | nib[2 * i + 1]);
}

void kora_z3_cmd_dev_end(const z3_cmd_dev *prev)
{
    if (prev)
        t_cmd_dev = *prev;
    else
        t_cmd_dev.set = 0;
}

int kora_z3_set_apps_frame(uint8_t dpid, z3_zcl_msg *msg)
{
    if (!msg)
        return -1;
    char buf[17];
    const char *id = msg_dev_id(msg, buf);
    uint8_t ep = 0;
    if (kora_z3_get_dp_endpoint(id, dpid, &ep) != 0) {
        PR_ERR("device:%s dpid[%d] can't find the ep.", id, dpid);
        if (subdev_dev_if *dev = kora_iot_get_dev_if(id))
            PR_ERR("uddd:%08x", dev->uddd);
        return -1;
    }
    msg->dst_endpoint = ep;
    PR_DEBUG("find the ep.:%d .", ep);
    return 0;
}

int kora_z3_get_grp_eps(const char *dev_id, uint32_t *cnt, uint8_t *eps)
{
    if (!dev_id || !cnt || !eps)
        return -1;
    uint32_t n = Z3_GRP_EP_MAX;
    uint8_t tmp[Z3_GRP_EP_MAX] = {0};
    if (kora_zigbee_lc_get_grp_eps(dev_id, tmp, &n) == 0) {
        PR_DEBUG("Get grp_eps from lua_file success. %s", dev_id);
        *cnt = n > Z3_GRP_EP_MAX ? Z3_GRP_EP_MAX : n;
        memcpy(eps, tmp, *cnt);
        return 0;
    }
    subdev_dev_if *dev = dev_of(dev_id);
    const lay *l = dev ? layout_of(dev->uddd) : nullptr;
    if (!l)
        return -1;
    uint32_t c = 0;
    for (uint32_t i = 0; i < l->num && c < Z3_GRP_EP_MAX; i++) {
        if (l->el[i].grp < 0 || memchr(eps, l->el[i].ep, c))
            continue;
        eps[c++] = l->el[i].ep;
    }
    *cnt = c;
    return 0;
}

int kora_z3_get_endpoints_by_devid(const char *dev_id, uint32_t *cnt, uint8_t *eps)
{
    if (!dev_id || !cnt || !eps) {
        PR_ERR("parm is null");
        return -2;
    }
    subdev_dev_if *dev = dev_of(dev_id);
    if (!dev)
        return -1;
    if (kora_z3_uddd_is_private_dp(dev->uddd) || kora_z3_uddd2_default_group(dev->uddd2)) {
        PR_DEBUG("deivce add defult group");
        eps[0] = 1;
        *cnt = 1;
        return 0;
    }
    uint8_t grp_eps[Z3_GRP_EP_MAX] = {0};
    uint32_t g = 0;
    if (kora_z3_get_grp_eps(dev_id, &g, grp_eps) != 0) {
        PR_ERR("can't find endpoints by devid");
        return -1;
    }
    DEV_CNTL_N_S *dps = kora_iot_get_dev_dp_list(dev_id);
    if (!dps) {
        PR_ERR("dev ctl is null");
        return -1;
    }
    uint32_t c = 0;
    for (uint32_t i = 0; i < dps->dp_num && c < g && c < Z3_GRP_EP_MAX; i++) {
        uint8_t ep = 0;
        if (kora_z3_get_dp_endpoint(dev_id, dps->dp[i].dp_desc.id, &ep) != 0) {
            PR_DEBUG("find ep by dp err. dpip = %d", dps->dp[i].dp_desc.id);
            continue;
        }
        if (!memchr(eps, ep, c))
            eps[c++] = ep;
    }
    if (c == 0) {
        eps[0] = 1;
        c = 1;
    }
    *cnt = c;
    return 0;
}

int get_grpindexs_by_enpoint(const char *dev_id, uint8_t ep, int32_t *idx, uint32_t *cnt)
{
    if (!dev_id || !idx || !cnt)
        return -1;
    uint8_t tmp[Z3_GRP_INDEX_MAX] = {0};
    uint32_t n = Z3_GRP_INDEX_MAX;
    if (kora_zigbee_lc_get_grp_indexs(dev_id, ep, tmp, &n) == 0) {
        PR_DEBUG("Get grpIndexs from lua_file success. %s", dev_id);
        *cnt = n > Z3_GRP_INDEX_MAX ? Z3_GRP_INDEX_MAX : n;
        for (uint32_t i = 0; i < *cnt; i++)
            idx[i] = tmp[i];
        return 0;
    }
    subdev_dev_if *dev = dev_of(dev_id);
    if (!dev)
        return -1;
    if (kora_z3_uddd_is_private_dp(dev->uddd)) {
        idx[0] = 0;
        *cnt = 1;
        return 0;
    }
    const lay *l = layout_of(dev->uddd);
    if (!l)
        return -1;
    uint32_t c = 0;
    for (uint32_t i = 0; i < l->num && c < Z3_GRP_INDEX_MAX; i++)
        if (l->el[i].ep == ep && l->el[i].grp >= 0)
            idx[c++] = l->el[i].grp;
    *cnt = c;
    return 0;
}

int kora_z3_get_grp_index_by_dp(uint32_t uddd, uint8_t dpid, int32_t *idx)
{
    const lay *l = idx ? layout_of(uddd) : nullptr;
    if (!l)
        return -1;
    for (uint32_t i = 0; i < l->num; i++) {
        if (l->el[i].grp < 0)
            continue; // a DP of an ungrouped endpoint is looked for in the later elements
        for (uint32_t j = 0; j < l->el[i].dp_num; j++)
            if (l->el[i].dpids[j] == dpid) {
                *idx = l->el[i].grp;
                return 0;
            }
    }
    return -1;
}

int kora_z3_get_ep_by_grp_index(uint32_t uddd, uint16_t gid, uint8_t *ep)
{
    const lay *l = ep ? layout_of(uddd) : nullptr;
    if (!l)
        return -1;
    for (uint32_t i = 0; i < l->num; i++)
        if (l->el[i].grp >= 0 && l->el[i].grp == gid % 10) {
            *ep = l->el[i].ep;
            return 0;
        }
    PR_ERR("Don't find ep.");
    return -1;
}

int kora_z3_dp_layout_init(void)
{
    z3_dp_group_ops ops = {};
    ops.set_apps_frame = kora_z3_set_apps_frame;
    ops.get_grp_indexs = dp_group_indexs;
    kora_z3_zcl_dp_group_set_ops(&ops);
    return 0;
}
