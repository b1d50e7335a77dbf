// Beacon device services inside the beacon side: registration of the v1 and v2 service tables,
// the resend cache and the ping and link-quality records, stepped by the join step.
#pragma once

#include <stdint.h>

int kora_gw_beacon_svc_register(void);
int kora_gw_beacon_svc_init(void);
void kora_gw_beacon_svc_step(void);
void kora_gw_beacon_svc_reset(void);
// The group id text read as hexadecimal until its first other character.
uint32_t kora_gw_beacon_hex_u32(const char *text);
