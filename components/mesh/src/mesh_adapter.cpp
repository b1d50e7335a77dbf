// Class words of a mesh sub-device: pk_type and uddd_ext are the low halves of its uddd and
// uddd2 words with the two bytes swapped.
#include "dp_control.h"
#include "group_manage.h"

#include "kora_mesh_utils.h"
#include "pal_log.h"
#include "subdev_sdk_api.h"
#include <string.h>

#include <stdio.h>

static uint16_t swap16(uint32_t w) { return (uint16_t)((w & 0xFF) << 8 | ((w >> 8) & 0xFF)); }

uint16_t mesh_adapter_pk_type_get(uint16_t addr, uint16_t *uddd_ext)
{
    char id[8];
    snprintf(id, sizeof(id), "%04x", addr);
    subdev_dev_if *r = kora_iot_get_dev_if(id);
    if (!r)
        return MESH_PK_TYPE_NONE;
    if (uddd_ext)
        *uddd_ext = swap16(r->uddd2);
    return swap16(r->uddd);
}

int mesh_adapter_dev_words_get(uint16_t addr, uint16_t *pk_type, uint16_t *uddd_ext)
{
    if (!pk_type) {
        PR_ERR("invalid param");
        return -2;
    }
    char id[8];
    snprintf(id, sizeof(id), "%04x", addr);
    subdev_dev_if *r = kora_iot_get_dev_if(id);
    if (!r) {
        PR_ERR("not find dev:%s", id);
        return -1;
    }
    *pk_type = swap16(r->uddd);
    if (uddd_ext)
        *uddd_ext = swap16(r->uddd2);
    return 0;
}

int mesh_dev_is_low_power(uint16_t pk_type)
{
    int cat = (pk_type >> 4) & 0x0F;
    return cat == 4 || cat == 5 || cat == 6 || (pk_type & 0x0400) || ((pk_type & 0x0800) && pk_type != 0xFFFF);
}

int mesh_adapter_low_power_get(const char *id, int *low_power, int *strong_tx)
{
    uint32_t addr = 0;
    if (id)
        kora_mesh_hex_str_to_u32(id, (uint32_t)strlen(id), &addr);
    uint16_t pk = mesh_adapter_pk_type_get((uint16_t)addr, nullptr);
    int lp = mesh_dev_is_low_power(pk);
    if (low_power)
        *low_power = lp;
    if (strong_tx)
        *strong_tx = (pk & 0x0800) && pk != 0xFFFF;
    return lp;
}

// A group subscription of a node added (0) or removed (1) by its hex texts, without a callback.
int mesh_adapter_group_op(int action, const char *node_id, const char *group_id)
{
    if (!node_id || !group_id)
        return -2;
    uint32_t node = 0, group = 0;
    kora_mesh_hex_str_to_u32(node_id, (uint32_t)strlen(node_id), &node);
    kora_mesh_hex_str_to_u32(group_id, (uint32_t)strlen(group_id), &group);
    return group_sub_add_del(action, (uint16_t)node, (uint16_t)group, nullptr, nullptr);
}

