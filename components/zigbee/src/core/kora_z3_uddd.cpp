// Device-type words of a Zigbee sub-device: the bit tests.
#include "kora_z3_uddd.h"

namespace {
// n must lie between 0 and 31, since a shift by the full width is undefined.
inline int bit(uint32_t w, int n) { return (int)((w >> n) & 1u); }
} // namespace

int kora_z3_uddd_is_private_dp(uint32_t uddd) { return bit(uddd, 20); }
int kora_z3_uddd_is_authkey_dev(uint32_t uddd) { return bit(uddd, 31); }
int kora_z3_uddd2_default_group(uint32_t uddd2) { return bit(uddd2, 29); }
int kora_z3_uddd2_block_transfer(uint32_t uddd2) { return bit(uddd2, 28); }
int kora_z3_uddd_is_self_encrypt(uint32_t uddd) { return bit(uddd, 26); }
// A three-bit number, 0 to 7, from bits 27 to 29: 0x18000000 gives 3.
int kora_z3_uddd_reliable_kind(uint32_t uddd) { return (int)((uddd >> 27) & 7u); }
int kora_z3_uddd_mcu_update_support(uint32_t uddd) { return bit(uddd, 23); }
int kora_z3_uddd2_any_endpoint(uint32_t uddd2) { return bit(uddd2, 30); }
int kora_z3_uddd2_scene_e000_support(uint32_t uddd2) { return bit(uddd2, 27); }
// Bit 27 is also the lowest bit of the reliable kind, so for such a device
// kora_z3_uddd_reliable_kind is never 0.
int kora_z3_uddd_is_std_reliable(uint32_t uddd) { return bit(uddd, 21) && bit(uddd, 27) && bit(uddd, 30); }
int kora_z3_uddd_is_private_std_query(uint32_t uddd, uint32_t uddd2) { return bit(uddd, 20) && bit(uddd2, 26); }

int kora_z3_uddd_is_self_encrypt_lock(uint32_t uddd)
{
    return bit(uddd, 20) && bit(uddd, 26) && Z3_UDDD_DEV_TYPE(uddd) == Z3_DEV_TYPE_DOOR_LOCK;
}

int kora_z3_uddd_is_ir_blaster(uint32_t uddd) { return bit(uddd, 0); }
int kora_z3_uddd_ir_variant2(uint32_t uddd) { return bit(uddd, 1); }
int kora_z3_uddd_is_sleeper(uint32_t uddd) { return bit(uddd, 24); }
// Compares bits 0 to 21 only: 0x01000001 and 0x00000001 count as the same model.
int kora_z3_uddd_same_model(uint32_t a, uint32_t b) { return ((a ^ b) & 0x3FFFFFu) == 0; }

int kora_z3_dpid_is_private_range(uint32_t uddd, uint8_t dpid)
{
    if (dpid < 81 || dpid > 199)
        return 0;
    uint32_t tp = Z3_UDDD_DEV_TYPE(uddd);
    // Exception within 81 to 199: with profile kind 0 and type 11 or 12, ids 89 to 92 are not
    // private, so 90 gives 0 while 88 gives 1.
    if (Z3_UDDD_PROFILE_KIND(uddd) == 0 && (tp == 11 || tp == 12) && dpid >= 89 && dpid <= 92)
        return 0;
    return 1;
}
