// The gateway's message serial: one counter for the data-point reports, the MQTT publications and
// the cloud commands it packs; it starts at a random value below 65535 on the first draw.
#pragma once

#include <stdint.h>

// The next serial; any thread, also before the data-point engine is up.
uint32_t sf_get_serial_no(void);
