// Class words of a mesh sub-device: pk_type and uddd_ext are the low halves of its uddd and
// uddd2 words with the two bytes swapped.
#include "dp_control.h"

#include "subdev_sdk_api.h"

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
