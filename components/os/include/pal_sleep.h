// CPU low power of the gateway layer: allowed once by the set-up, then switched on and off by a
// count of disables, so that nested users do not switch it back too early.
#pragma once

#include <stdint.h>

// Once only: a non-zero mode switches low power on and allows it.
void pal_cpu_lp_mode_setup(int mode);
// The allowed flag.
int pal_cpu_get_lp_mode(void);
// Leaves one disable; low power is switched on when the count is back at 0. -1 while not allowed.
int cpu_lp_enable(void);
// Adds one disable; low power is switched off when the count leaves 0. -1 while not allowed.
int kora_cpu_lp_disable(void);
