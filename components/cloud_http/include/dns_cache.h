// Name-resolution cache of the cloud HTTP services.
//
// Lookup order of unw_gethostbyname: a dotted IPv4 text is used as it is; then the dynamic cache
// (the first entry whose host text contains the name); then the static table of the settings
// ("dns_static" of the cloud settings, exact names); then the system resolver, whose answer is
// added to the dynamic cache.
#pragma once

#include <stdint.h>

// Dynamic entries the cache holds.
#define DNS_CACHE_SLOTS 11

// Clears the cache state, sets its priority to 2 and creates its mutex. 0, -1 when the cache
// already exists, or the error of creating the mutex.
int init_dns_cache(void);

// 0 with the IPv4 address in host order; -2 bad arguments, -5 the name was not resolved.
int unw_gethostbyname(const char *host, uint32_t *addr);
// Adds or updates a dynamic entry: 0; -2 without a name or with address 0; -24 when the cache is
// full; -3 without memory; -1 before the cache exists.
int uni_dns_cache_add(const char *host, uint32_t addr);
// Frees the first dynamic entry whose host text contains text: 0, -1 without cache or text.
int uni_dns_cache_del(const char *text);
// Frees every dynamic entry: 0, -1 before the cache exists.
int uni_dns_cache_clear(void);
// Switches the priority between 2 and 0; the new priority.
int lower_dns_cache_priority(void);
