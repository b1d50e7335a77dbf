// The fast-provisioning network: the network and application keys every mesh device of the
// product family knows. One definition serves the mesh host, which fixes the NCP's IV index at 0
// while that network key is in force, and the fast-provisioning service, which puts the NCP's node
// on that network.
#pragma once

#include <stdint.h>

// The keys in force: "net_key" and "app_key" (32 hex digits each) of /appconfigs/mesh_fp.json,
// else the build's values (KORA_FP_NET_KEY, KORA_FP_APP_KEY). Never logged.
void kora_fp_keys_get(uint8_t net_key[16], uint8_t app_key[16]);
// True when key is the fast-provisioning network key in force.
bool kora_fp_net_key_is(const uint8_t key[16]);
