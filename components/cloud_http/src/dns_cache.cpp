// Name-resolution cache: its state and lock (the cache entries arrive with the resolver).
#include "dns_cache.h"

#include "pal_system.h"

namespace {
struct dns_cache {
    MUTEX_HANDLE mutex;
    int priority;
};
dns_cache s_dns;
} // namespace

int init_dns_cache(void) {
    if (s_dns.mutex) return -1;
    MUTEX_HANDLE m = nullptr;
    int ret = pal_mutex_create_init(&m);
    if (ret != 0) return ret;
    s_dns.priority = 2;
    s_dns.mutex = m;
    return 0;
}
