#include "timeUtils.h"

#include "nubra_assert.h"

#include <sys/time.h>

int64_t timeUtils_getTickUs(void)
{
    struct timeval _tv;
    NUBRA_ASSERT(!gettimeofday(&_tv, NULL));
    // Computed in double precision, as the board's 32-bit toolchain did.
    return (int64_t)((double)_tv.tv_sec * 1000000.0 + (double)_tv.tv_usec);
}
