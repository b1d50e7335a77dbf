// Bridge device-type rules of Zigbee devices: the rules that complete a joining device's uddd2
// word for the kinds whose uddd alone cannot pick a translation file (outlet count of sockets,
// cover switches, dimmer switches and scene selectors; light code of the vendor's light modules),
// and the bridge device type, the number that names the translation file all devices of a kind
// share. Pure functions: no lock, no allocation.
#pragma once

#include "subdev_core.h"
#include "z3_dev_join_info.h"

#include <stdint.h>

// Kinds (uddd & 0x1FFFF: sub-type, gateway device type, low bit of the profile kind).
#define GW_BRIDGE_KIND_MASK 0x1FFFFu
#define GW_BRIDGE_KIND_DIMMER_SWITCH 530u  // 0x212
#define GW_BRIDGE_KIND_SOCKET 1065u        // 0x429
#define GW_BRIDGE_KIND_COVER_SWITCH 1795u  // 0x703
#define GW_BRIDGE_KIND_SCENE_SELECTOR 2197u // 0x895
#define GW_BRIDGE_KIND_LIGHT_FIRST 2821u   // 0xB05
#define GW_BRIDGE_KIND_LIGHT_LAST 2823u    // 0xB07
#define GW_BRIDGE_GP_ENDPOINT 242u         // Green Power endpoint, not an application endpoint
// The sub-type code: outlet or button count, or the light code.
#define GW_BRIDGE_SUBTYPE(uddd2) ((uddd2) & 0xFu)

#ifdef __cplusplus
extern "C" {
#endif

// ORs the light code of the model id's first six characters ("VK0501" 0 ... "VK0505" 4) into
// *uddd2; other models leave it. 0 (-2 for a missing argument).
int gw_zigbee_bridge_light_type_set(const z3_dev_join_info *join, uint32_t *uddd2);
// The sub-type rule of the kind of uddd: for sockets, cover switches, dimmer switches and scene
// selectors adds the number of application endpoints (all but 242) to *uddd2, once: a word whose
// sub-type code is already set is left as it is (the rule runs at join and again after the
// description read). 0 for those four kinds, -1 (and no change) for any other.
int gw_zigbee_bridge_uddd2_set_by_uddd(const z3_dev_join_info *join, uint32_t uddd, uint32_t *uddd2);
// The same keyed by the sub-device record's stored uddd.
int gw_zigbee_bridge_uddd2_set(const z3_dev_join_info *join, const subdev_dev_if *dev, uint32_t *uddd2);
// The bridge device type of a sub-device from its uddd and uddd2, always written to *type; -1
// when a socket or cover switch has no sub-type code yet (*type is then the kind itself).
int gw_zigbee_bridge_type_get(const subdev_dev_if *dev, int *type);
// The same from the two words.
int gw_zigbee_bridge_type_of(uint32_t uddd, uint32_t uddd2, int *type);

#ifdef __cplusplus
}
#endif
