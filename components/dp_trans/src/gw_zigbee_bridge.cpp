// Bridge device-type rules of Zigbee devices.
#include "gw_zigbee_bridge.h"

#include "pal_log.h"

#include <string.h>

namespace {

// The vendor's light modules: the model id's first six characters give the light code.
const char *const kLightModels[] = {"VK0501", "VK0502", "VK0503", "VK0504", "VK0505"};

const char *subtype_kind_name(uint32_t kind)
{
    switch (kind) {
    case GW_BRIDGE_KIND_SOCKET:
        return "socket";
    case GW_BRIDGE_KIND_COVER_SWITCH:
        return "windown cover switch";
    case GW_BRIDGE_KIND_DIMMER_SWITCH:
        return "dimmer switch";
    case GW_BRIDGE_KIND_SCENE_SELECTOR:
        return "scene selector fh6";
    default:
        return nullptr;
    }
}

} // namespace

int gw_zigbee_bridge_light_type_set(const z3_dev_join_info *join, uint32_t *uddd2)
{
    if (!join || !uddd2)
        return -2;
    for (uint32_t code = 0; code < sizeof kLightModels / sizeof kLightModels[0]; code++)
        if (strncmp(join->modeId, kLightModels[code], 6) == 0) {
            *uddd2 |= code;
            break;
        }
    return 0;
}

int gw_zigbee_bridge_uddd2_set_by_uddd(const z3_dev_join_info *join, uint32_t uddd, uint32_t *uddd2)
{
    if (!join || !uddd2)
        return -2;
    const char *name = subtype_kind_name(uddd & GW_BRIDGE_KIND_MASK);
    if (!name)
        return -1;
    // Applied at join and again after the description read: the count is added once only.
    if (GW_BRIDGE_SUBTYPE(*uddd2) != 0) {
        PR_DEBUG("dp_engine %s uddd2type already set 0x%04X", name, *uddd2);
        return 0;
    }
    uint8_t count = join->ucEndNum;
    uint32_t n = count > Z3_JOIN_MAX_EP ? Z3_JOIN_MAX_EP : count;
    for (uint32_t i = 0; i < n; i++)
        if (join->endpoint[i] == GW_BRIDGE_GP_ENDPOINT)
            count--;
    *uddd2 += count;
    PR_DEBUG("dp_engine set %s uddd2type %d 0x%04X", name, count, *uddd2);
    return 0;
}

int gw_zigbee_bridge_uddd2_set(const z3_dev_join_info *join, const subdev_dev_if *dev, uint32_t *uddd2)
{
    if (!dev)
        return -2;
    return gw_zigbee_bridge_uddd2_set_by_uddd(join, dev->uddd, uddd2);
}

int gw_zigbee_bridge_type_of(uint32_t uddd, uint32_t uddd2, int *type)
{
    if (!type)
        return -2;
    const uint32_t kind = uddd & GW_BRIDGE_KIND_MASK;
    const uint32_t n = GW_BRIDGE_SUBTYPE(uddd2);
    *type = (int)kind;
    switch (kind) {
    case GW_BRIDGE_KIND_SOCKET:
        if (n == 0) {
            PR_DEBUG("dp_engine get zigbee device type fail. socket need get uddd2 type.");
            return -1;
        }
        *type = n <= 8 ? (int)(1055 + n) : 1065;
        return 0;
    case GW_BRIDGE_KIND_COVER_SWITCH:
        if (n == 0) {
            PR_DEBUG("dp_engine get zigbee device type fail. windwon cover switch need get uddd2 type.");
            return -1;
        }
        *type = n == 2 ? 2033 : 2032;
        return 0;
    case GW_BRIDGE_KIND_DIMMER_SWITCH:
        *type = n == 0 ? 752 : 753;
        return 0;
    case GW_BRIDGE_KIND_SCENE_SELECTOR:
        *type = (int)(2047 + n);
        return 0;
    default:
        if (kind >= GW_BRIDGE_KIND_LIGHT_FIRST && kind <= GW_BRIDGE_KIND_LIGHT_LAST)
            *type = n <= 3 ? (int)(3056 + n) : 3060;
        return 0;
    }
}

int gw_zigbee_bridge_type_get(const subdev_dev_if *dev, int *type)
{
    if (!dev) {
        if (type)
            *type = 0;
        return -2;
    }
    return gw_zigbee_bridge_type_of(dev->uddd, dev->uddd2, type);
}
