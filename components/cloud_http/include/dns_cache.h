// Name-resolution cache of the cloud HTTP services.
#pragma once

// Clears the cache state, sets its priority to 2 and creates its mutex. 0, -1 when the cache
// already exists, or the error of creating the mutex.
int init_dns_cache(void);
