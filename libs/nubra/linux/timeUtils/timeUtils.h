// Wall-clock ticks of the panel application.
#pragma once

#include <stdint.h>

// Microseconds since the epoch from gettimeofday. Aborts when the clock cannot be read.
int64_t timeUtils_getTickUs(void);
