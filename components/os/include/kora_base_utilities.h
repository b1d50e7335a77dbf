// Start-up of the base services of the gateway layer, and the shared helpers.
#pragma once

#include "uni_utilities.h"

// Once: log manager (level 4, 1024-byte lines, standard output), name-resolution cache, wall clock.
int kora_base_utilities_init(void);
