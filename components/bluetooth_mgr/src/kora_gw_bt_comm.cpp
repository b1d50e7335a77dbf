// Shared Bluetooth helpers: the configuration words, the codec of BT DP records, the JSON text
// escaper and the node-info lookup of the mesh side.
#include <atomic>
#include <stdio.h>
#include <string.h>

#include "kora_gw_bt_comm.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"

static std::atomic<uint32_t> s_rules, s_types;

void kora_gw_bt_config_set(const gs_bt_config *cfg)
{
    if (!cfg) {
        PR_ERR("%s is null!", "config");
        return;
    }
    s_rules = cfg->rules;
    s_types = cfg->types;
    PR_DEBUG("gs_bt_config.rules:%x,gs_bt_config.types:%x", cfg->rules, cfg->types);
}

uint32_t kora_gw_bt_rules_get(void) { return s_rules; }
uint32_t kora_gw_bt_types_get(void) { return s_types; }

// Wire type of a record: the DP property type plus one; raw is 0.
enum { WIRE_RAW = 0, WIRE_BOOL = 1, WIRE_VALUE = 2, WIRE_STR = 3, WIRE_ENUM = 4, WIRE_BITMAP = 5 };

static uint32_t be_num(const uint8_t *p, uint16_t len)
{
    uint32_t v = 0;
    for (uint16_t i = 0; i < len; i++)
        v = v << 8 | p[i];
    return v;
}

int kora_gw_bt_dp_decode(const uint8_t *rec, uint32_t avail, obj_dp_data *out)
{
    if (!rec || !out) {
        PR_ERR("invalid param");
        return -2;
    }
    if (avail < BT_DP_HEAD_LEN)
        return -9;
    uint8_t wire = rec[1];
    uint16_t len = (uint16_t)(rec[2] | rec[3] << 8);
    const uint8_t *data = rec + BT_DP_HEAD_LEN;
    memset(out, 0, sizeof(*out));
    out->dpid = rec[0];
    out->type = (uint8_t)(wire - 1);
    if (wire == WIRE_RAW || wire > WIRE_BITMAP) {
        PR_ERR("data type error：%d.", out->type);
        return -4;
    }
    if ((uint32_t)len > avail - BT_DP_HEAD_LEN)
        return -9;
    switch (wire) {
    case WIRE_BOOL:
    case WIRE_ENUM:
        if (len < 1)
            return -9;
        if (wire == WIRE_BOOL)
            out->value.dp_bool = data[0];
        else
            out->value.dp_enum = data[0];
        break;
    case WIRE_VALUE:
    case WIRE_BITMAP:
        if (len != 1 && len != 2 && len != 4) {
            PR_ERR(wire == WIRE_VALUE ? "val data len error:%d." : "bitmap data len error:%d.", len);
            return -1;
        }
        if (wire == WIRE_VALUE)
            out->value.dp_value = (int32_t)be_num(data, len);
        else
            out->value.dp_bitmap = be_num(data, len);
        break;
    case WIRE_STR: {
        char *s = (char *)pal_malloc((uint32_t)len + 1);
        if (!s) {
            PR_ERR("report str[%d] Malloc error.", len + 1);
            return -1;
        }
        memcpy(s, data, len);
        s[len] = 0;
        out->value.dp_str = s;
        break;
    }
    }
    return 0;
}

static void head_set(uint8_t *p, uint8_t dpid, uint8_t wire, uint16_t len)
{
    p[0] = dpid;
    p[1] = wire;
    p[2] = (uint8_t)len;
    p[3] = (uint8_t)(len >> 8);
}

// Data length of an object DP's record, or -1 for a type the records do not carry.
static int32_t obj_data_len(const obj_dp_data *dp)
{
    switch (dp->type) {
    case PROP_BOOL:
    case PROP_ENUM:
        return 1;
    case PROP_VALUE:
    case PROP_BITMAP:
        return 4;
    case PROP_STR:
        return dp->value.dp_str ? (int32_t)strnlen(dp->value.dp_str, 0x10000) : 0;
    default:
        PR_ERR("data type error：%d.", dp->type);
        return -1;
    }
}

int kora_gw_bt_obj_dp_encode(const obj_dp_data *dp, uint8_t **out, uint32_t *out_len)
{
    if (!dp || !out) {
        PR_ERR("invalid param");
        return -2;
    }
    int32_t len = obj_data_len(dp);
    if (len > 0xFFFF) { // a text the 16-bit length cannot carry
        PR_ERR("invalid param");
        return -2;
    }
    uint8_t *p = (uint8_t *)pal_malloc((uint32_t)(BT_DP_HEAD_LEN + (len > 0 ? len : 0)));
    if (!p) {
        PR_ERR("%s null", "p_com");
        return -3;
    }
    uint8_t *d = p + BT_DP_HEAD_LEN;
    switch (dp->type) {
    case PROP_BOOL:
        head_set(p, dp->dpid, WIRE_BOOL, 1);
        d[0] = dp->value.dp_bool ? 1 : 0;
        break;
    case PROP_ENUM:
        head_set(p, dp->dpid, WIRE_ENUM, 1);
        d[0] = (uint8_t)dp->value.dp_enum;
        break;
    case PROP_VALUE:
    case PROP_BITMAP: {
        uint32_t v = dp->type == PROP_VALUE ? (uint32_t)dp->value.dp_value : dp->value.dp_bitmap;
        head_set(p, dp->dpid, dp->type == PROP_VALUE ? WIRE_VALUE : WIRE_BITMAP, 4);
        d[0] = (uint8_t)(v >> 24);
        d[1] = (uint8_t)(v >> 16);
        d[2] = (uint8_t)(v >> 8);
        d[3] = (uint8_t)v;
        break;
    }
    case PROP_STR:
        head_set(p, dp->dpid, WIRE_STR, (uint16_t)len);
        if (len > 0)
            memcpy(d, dp->value.dp_str, (size_t)len);
        break;
    default:
        PR_ERR("data type error：%d.", dp->type);
        pal_free(p);
        return -4;
    }
    *out = p;
    if (out_len)
        *out_len = (uint32_t)(BT_DP_HEAD_LEN + len);
    return 0;
}

int kora_gw_bt_raw_dp_encode(const recv_raw_dp_cmd *cmd, uint8_t **out, uint32_t *out_len)
{
    if (!cmd || !out || cmd->len > 0xFFFF) {
        PR_ERR("invalid param");
        return -2;
    }
    uint8_t *p = (uint8_t *)pal_malloc(cmd->len + BT_DP_HEAD_LEN);
    if (!p) {
        PR_ERR("%s null", "p_com");
        return -3;
    }
    head_set(p, cmd->dpid, WIRE_RAW, (uint16_t)cmd->len);
    memcpy(p + BT_DP_HEAD_LEN, cmd->data, cmd->len);
    *out = p;
    if (out_len)
        *out_len = cmd->len + BT_DP_HEAD_LEN;
    return 0;
}

int kora_bt_trans_escaped_json_str(const char *in, char **out)
{
    if (!in || !out)
        return -2;
    size_t n = strlen(in);
    char *p = (char *)pal_malloc((uint32_t)(2 * n + 1));
    if (!p)
        return -3;
    char *w = p;
    for (size_t i = 0; i < n; i++) {
        if (in[i] == '\\' || in[i] == '"')
            *w++ = '\\';
        *w++ = in[i];
    }
    *w = 0;
    *out = p;
    return 0;
}

int kora_gw_bt_node_info_get(kora_gw_bt_node_info *node)
{
    if (!node) {
        PR_ERR("invalid param");
        return -2;
    }
    char id[8];
    snprintf(id, sizeof(id), "%04x", node->addr);
    subdev_dev_if *d = kora_iot_get_dev_if(id);
    if (!d) {
        PR_ERR("not find dev:%s", id);
        return -1;
    }
    kora_gw_bt_str_to_hex(node->mac, d->sm_mac, 6);
    kora_gw_bt_str_to_hex(node->dev_key, d->sm_dev_key, 16);
    return 0;
}
