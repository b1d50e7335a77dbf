// Data-point engine: the serial numbers of messages (data-point reports and every cloud message).
#pragma once

#include <stdint.h>

// The next serial; the first one of the process is a random value in 0..65534.
uint32_t sf_get_serial_no(void);
