// Internal helpers shared by the data centre's source files.
#pragma once

#include <cjson/cJSON.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "nubra_assert.h"
#include "quarn_log.h"

namespace app {
namespace dc {

// JSON type of a value with true and false as one type; 0 for NULL.
inline int json_kind(const cJSON *v)
{
    if (!v)
        return 0;
    int t = v->type & 0xFF;
    return t == cJSON_True ? cJSON_False : t;
}

// Integer value of a JSON number, saturated; NaN counts as 0.
inline long long num_int(const cJSON *v)
{
    double d = v ? v->valuedouble : 0.0;
    if (isnan(d))
        return 0;
    if (d >= 9.2e18)
        return INT64_MAX;
    if (d <= -9.2e18)
        return INT64_MIN;
    return (long long)d;
}

// int range of a number (what the int accessors hand out).
inline int num_as_int(const cJSON *v)
{
    long long n = num_int(v);
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return (int)n;
}

} // namespace dc
} // namespace app
