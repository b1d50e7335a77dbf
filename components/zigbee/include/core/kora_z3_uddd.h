// Device-type words of a Zigbee sub-device (uddd, uddd2) and the tests that read them.
//
// uddd: bits 0-7 sub-type, 8-15 kit device type, 16-19 profile kind (0 home automation, 1 ZLL,
// 2 child device of another maker, 3 Green Power), 20 private-cluster data points, 21 standard DP
// mapping, 23 updatable MCU, 24 sleeping device, 26 own encryption, 27-29 reliable-transport kind,
// 30 standard reliable (with 21 and 27), 31 joins with an authentication key.
// uddd2: 26 private DPs queried as standard ones, 27 scene cluster 0xE000, 28 block transfer,
// 29 default group at join, 30 address looked up with any endpoint.
#pragma once

#include <stdint.h>

#define Z3_UDDD_DEV_TYPE(u) (((u) >> 8) & 0xFFu)
#define Z3_UDDD_PROFILE_KIND(u) (((u) >> 16) & 0xFu)
#define Z3_DEV_TYPE_DOOR_LOCK 9

int kora_z3_uddd_is_private_dp(uint32_t uddd);
int kora_z3_uddd_is_authkey_dev(uint32_t uddd);
int kora_z3_uddd2_default_group(uint32_t uddd2);
int kora_z3_uddd2_block_transfer(uint32_t uddd2);
int kora_z3_uddd_is_self_encrypt(uint32_t uddd);
int kora_z3_uddd_reliable_kind(uint32_t uddd); // 0..7
int kora_z3_uddd_mcu_update_support(uint32_t uddd);
int kora_z3_uddd2_any_endpoint(uint32_t uddd2);
int kora_z3_uddd2_scene_e000_support(uint32_t uddd2);
int kora_z3_uddd_is_std_reliable(uint32_t uddd);
int kora_z3_uddd_is_private_std_query(uint32_t uddd, uint32_t uddd2);
int kora_z3_uddd_is_self_encrypt_lock(uint32_t uddd);
int kora_z3_uddd_is_ir_blaster(uint32_t uddd);
int kora_z3_uddd_ir_variant2(uint32_t uddd);
int kora_z3_uddd_is_sleeper(uint32_t uddd);
// The low 22 bits of both words are equal.
int kora_z3_uddd_same_model(uint32_t a, uint32_t b);
// 81..199, except 89..92 for home-automation devices of types 11 and 12.
int kora_z3_dpid_is_private_range(uint32_t uddd, uint8_t dpid);
