// Forwarder of the hal family to the base utilities.
#include "pal_system.h"
#include "uni_utilities.h"

uint32_t kora_hal_random_range(uint32_t range)
{
    return uni_random_range(range);
}
