// Resolution of a logical path for the user-file calls.
#pragma once

#include <limits.h>

#include "pkl_root.h"

// Declares char name[PATH_MAX] holding the rooted form of logical; runs fail when the path is
// null or does not fit.
#define UF_PATH(name, logical, fail)                                                                   \
    char name[PATH_MAX];                                                                               \
    if (!(logical) || pkl_path((logical), name, sizeof name) != 0) {                                   \
        fail;                                                                                          \
    }
