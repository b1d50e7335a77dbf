// The NCP serial line's speed probe, for the application before the host starts.
#pragma once

#include <stdint.h>

// Tries {115200 bit/s, RTS/CTS} then {57600 bit/s, no flow control} on dev: 0 with the speed at
// which the NCP answered an ASH reset and the EZSP version command, else -1. Leaves no port open.
int ezsp_io_probe_speed(const char *dev, uint32_t *speed);
