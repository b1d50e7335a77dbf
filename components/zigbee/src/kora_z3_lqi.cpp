// Zigbee gateway core: the link-quality module.
#include "kora_z3_lqi.h"

int kora_z3_lqi_init(void) { return 0; }
