// Device replacement: the stage of a running replacement as other modules query it. The
// replacement flow itself is not in this build; it sets the stage through dev_replace_stage_set.
#pragma once

#include <stdint.h>

// Stages 3, 4 and 5 move the replaced device's network data; 0: no replacement runs.
void dev_replace_stage_set(int stage);
// 0 while a replacement is in its stage 3, 4 or 5, else 1.
int dev_replace_stage_check(void);
