// The lock a module's init and deinit take. Each module keeps its own in a function-local static
// (made once, thread-safe, on first use) and never frees it, so that init and deinit may run from
// any thread at any time.
#pragma once

#include "pal_system.h"

// A new mutex, or nullptr when none can be made.
inline MUTEX_HANDLE os_init_lock_new(void)
{
    MUTEX_HANDLE m = nullptr;
    pal_mutex_create_init(&m);
    return m;
}
